// Offsets trimmed to the original extent, and envelopes of polygon sets.

#include <limits>

#include "geometry/boolean.h"
#include "geometry/polygon_sets.h"
#include "geometry/rectangle.h"
#include "geometry/transform.h"

namespace lumo {

namespace {

// Gives the empty box when there are no polygons.
IntBox union_bounds(const std::vector<Polygon>& polygons, const GeometryContext& context, ErrorHandler& error) {
    IntBox box = IntBox::empty();
    for (const auto& polygon : polygons) box.merge(polygon.bounds(context, error));
    return box;
}

IntBox union_bounds(const std::vector<std::shared_ptr<Polygon>>& polygons, const GeometryContext& context,
                    ErrorHandler& error) {
    IntBox box = IntBox::empty();
    for (const auto& polygon : polygons) box.merge(polygon->bounds(context, error));
    return box;
}

// Moves the sides whose flag equals `flagged` by d: outwards for sign +1, inwards for -1.
// False (and the box unchanged) when a side or the box's width or height would leave the coordinate
// range.
bool move_sides(IntBox& box, int64_t d, const BoxSides& sides, bool flagged, int sign) {
    // Works in 128 bits so that the sums cannot wrap before the range check. With sign -1 and d =
    // 10 the step is -10, so a min side at 0 moves to 10 and a max side at 100 to 90.
    const Int128 step = Int128(sign) * d;
    const Int128 x0 = sides.x_min == flagged ? box.min.x - step : Int128(box.min.x);
    const Int128 x1 = sides.x_max == flagged ? box.max.x + step : Int128(box.max.x);
    const Int128 y0 = sides.y_min == flagged ? box.min.y - step : Int128(box.min.y);
    const Int128 y1 = sides.y_max == flagged ? box.max.y + step : Int128(box.max.y);
    constexpr Int128 low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    // The width and height are checked too: sides at -2^63 and 1 both fit 64 bits, but their
    // difference does not.
    for (const Int128 v : {x0, x1, y0, y1, x1 - x0, y1 - y0})
        if (v < low || v > high) return false;
    box = {{int64_t(x0), int64_t(y0)}, {int64_t(x1), int64_t(y1)}};
    return true;
}

// Turns the failure into an error, so callers may either test the result or rely on the handler.
bool move_sides(IntBox& box, int64_t d, const BoxSides& sides, bool flagged, int sign, ErrorHandler& error) {
    if (move_sides(box, d, sides, flagged, sign)) return true;
    error.set_error("Envelope coordinates are out of range.");
    return false;
}

Polygon box_polygon(const IntBox& box, const GeometryContext& context, ErrorHandler& error) {
    return Rectangle(box, 0.0).to_polygon(context, error);
}

}  // namespace

// A failed offset is noticed in trim_offset, through the error handler both calls share.
std::vector<Polygon> offset_trimmed(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t distance,
                                    bool round_joins, const BoxSides& trim, const GeometryContext& context, ErrorHandler& error) {
    return trim_offset(offset_shared_polygons(polygons, distance, round_joins, context, error), distance, trim, context,
                       error);
}

// Cuts off the growth on the flagged sides by intersecting with the result's own bounds, pulled in
// by the distance there. A square from 0 to 100 grown by 10 spans -10 to 110; with only x_min
// flagged the clip starts at x = 0 and the other three sides keep their growth.
std::vector<Polygon> trim_offset(std::vector<Polygon>&& result, int64_t distance, const BoxSides& trim,
                                 const GeometryContext& context, ErrorHandler& error) {
    if (!error.ok() || distance <= 0 || !trim.any() || result.empty()) return std::move(result);
    IntBox box = union_bounds(result, context, error);
    if (!move_sides(box, distance, trim, true, -1, error)) return {};
    const Polygon clip = box_polygon(box, context, error);
    if (!error.ok()) return {};
    return polygon_boolean(make_boolean_polygons(result), {make_boolean_polygon(clip)}, BooleanOperation::Intersection, context, error);
}

// Builds either a plain box or a polygon, as is_box tells. On failure the envelope holds whatever
// was reached so far, so the error handler must be checked before using it.
Envelope polygon_envelope(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t offset, const BoxSides& trim,
                          bool round_joins, bool use_box, const GeometryContext& context, ErrorHandler& error) {
    Envelope envelope;
    if (polygons.empty()) {
        error.set_error("No valid operands found.");
        return envelope;
    }
    // Without round joins a grown box is still a box, so moving the unflagged sides outwards gives
    // growth and trimming in one step, with no polygon offset or boolean. A negative offset counts
    // as zero.
    if (use_box && !round_joins) {
        envelope.is_box = true;
        envelope.box = union_bounds(polygons, context, error);
        move_sides(envelope.box, offset > 0 ? offset : 0, trim, false, 1, error);
        return envelope;
    }
    if (use_box) {
        envelope.polygon = box_polygon(union_bounds(polygons, context, error), context, error);
    } else {
        std::vector<IntPoint> points;
        // One hull is taken over the vertices of all polygons together, so it also spans the gaps
        // between them.
        for (const auto& polygon : polygons) points.insert(points.end(), polygon->vertices.begin(), polygon->vertices.end());
        envelope.polygon = Polygon(convex_hull(points), context);
    }
    if (offset <= 0 || !error.ok()) return envelope;
    std::vector<Polygon> grown = offset_polygons({envelope.polygon}, offset, round_joins, context, error);
    if (!error.ok()) return envelope;
    // Growing one convex outline gives one polygon, so any other count is treated as a failure.
    if (grown.size() != 1) {
        error.set_error("Invalid envelope offset result.");
        return envelope;
    }
    envelope.polygon = std::move(grown[0]);
    if (!trim.any()) return envelope;
    IntBox box = envelope.polygon.bounds(context, error);
    // Here the flagged sides are pulled back in after the growth, whereas the box path above never
    // moves them out.
    if (!move_sides(box, offset, trim, true, -1, error)) return envelope;
    const Polygon clip = box_polygon(box, context, error);
    if (!error.ok()) return envelope;
    std::vector<Polygon> trimmed = polygon_pair_boolean(envelope.polygon, clip, BooleanOperation::Intersection, context, error);
    if (!error.ok()) return envelope;
    // A convex polygon cut by a box stays in one piece; an empty or split result is reported, and
    // the untrimmed polygon stays in the envelope.
    if (trimmed.size() != 1) {
        error.set_error("Invalid boolean result.");
        return envelope;
    }
    envelope.polygon = std::move(trimmed[0]);
    return envelope;
}

}  // namespace lumo
