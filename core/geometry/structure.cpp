/*
 * Supplies the behaviour that planar shapes share, resting on what each kind provides itself:
 * measures go through to_polygon and movements through transform. Rotation and scaling about a
 * centre off the origin, and mirroring, need several transforms, so they are rehearsed on a clone
 * before the structure itself is touched.
 */
#include "geometry/structure.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "base/deep_copy.h"
#include "geometry/boolean.h"
#include "geometry/exact.h"
#include "geometry/polygon.h"

namespace lumo {

Structure::Structure(Structure&& other) noexcept : BaseType(other.type_id), kind(other.kind) {
    properties = std::move(other.properties);
}

namespace {

// The lowest int64 has no positive counterpart, so it maps to the highest value, one unit off,
// instead of overflowing.
IntPoint negated(const IntPoint& p) {
    constexpr int64_t low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    return {p.x == low ? high : -p.x, p.y == low ? high : -p.y};
}

}  // namespace

// Polygon needs its own version of this and of the other measures that go through to_polygon,
// since inheriting them would recurse without end.
Int128 Structure::area(const GeometryContext& context, ErrorHandler& error) const { return to_polygon(context, error).area(context, error); }

int64_t Structure::perimeter(const GeometryContext& context, ErrorHandler& error) const { return to_polygon(context, error).perimeter(context, error); }

IntBox Structure::bounds(const GeometryContext& context, ErrorHandler& error) const { return to_polygon(context, error).bounds(context, error); }

bool Structure::is_empty(const GeometryContext& context, ErrorHandler& error) const {
    const IntBox box = bounds(context, error);
    // A flat box settles the question without computing the area. The area is still needed for
    // outlines such as a diagonal line there and back, whose box is not flat.
    if (box.min.x == box.max.x || box.min.y == box.max.y) return true;
    return area(context, error) == 0;
}

void Structure::translate(const IntPoint& offset, const GeometryContext& context, ErrorHandler& error) { transform(offset, 0.0, 1.0, false, context, error); }

namespace {

// Runs several steps on a copy first, so that the structure changes only when every step keeps it in
// the coordinate range; otherwise the failing step's error is reported.
template <class Steps>
void apply_all_or_none(Structure& structure, const GeometryContext& context, Steps steps, ErrorHandler& error) {
    // The steps run twice, first on the clone with a private handler. A failure shows up there, so
    // the structure is not left with only its first move done.
    const std::shared_ptr<Structure> trial = structure.clone(context);
    ErrorHandler trial_error;
    if (!steps(*trial, trial_error)) {
        error.set_error(trial_error.message);
        return;
    }
    steps(structure, error);
}

}  // namespace

void Structure::rotate(double rotation, const IntPoint& centre, const GeometryContext& context, ErrorHandler& error) {
    if (centre.x == 0 && centre.y == 0) {
        transform(centre, rotation, 1.0, false, context, error);
        return;
    }
    apply_all_or_none(*this, context, [&](Structure& s, ErrorHandler& e) {
        // Brings the centre to the origin, then rotates and moves back in one transform. Rotating
        // (3, 1) by 90 degrees about (1, 1) goes through (2, 0) and (0, 2) to (1, 3).
        s.transform(negated(centre), 0.0, 1.0, false, context, e);
        if (e.ok()) s.transform(centre, rotation, 1.0, false, context, e);
        return e.ok();
    }, error);
}

void Structure::scale(double factor, const IntPoint& centre, const GeometryContext& context, ErrorHandler& error) {
    if (centre.x == 0 && centre.y == 0) {
        transform(centre, 0.0, factor, false, context, error);
        return;
    }
    apply_all_or_none(*this, context, [&](Structure& s, ErrorHandler& e) {
        // Same scheme as rotate: with factor 2 and centre (1, 1), the point (4, 1) goes through
        // (3, 0) and (6, 0) to (7, 1).
        s.transform(negated(centre), 0.0, 1.0, false, context, e);
        if (e.ok()) s.transform(centre, 0.0, factor, false, context, e);
        return e.ok();
    }, error);
}

void Structure::mirror(const IntPoint& axis_end, const IntPoint& axis_origin, const GeometryContext& context, ErrorHandler& error) {
    if (axis_end == axis_origin) return;
    const IntPoint minus_origin = negated(axis_origin);
    apply_all_or_none(*this, context, [&](Structure& s, ErrorHandler& e) {
        s.translate(minus_origin, context, e);
        // Turns the axis onto the x axis, then reflects, turns back and moves back in one
        // transform. For a vertical axis through the origin, (3, 2) becomes (2, -3), (2, 3) and
        // finally (-3, 2). A horizontal axis needs no turn.
        if (axis_end.y != axis_origin.y) {
            const double angle =
                axis_end.x == axis_origin.x ? 90.0 : axis_angle(axis_end, axis_origin) * 180.0 / std::numbers::pi;
            if (e.ok()) s.rotate(-angle, IntPoint{0, 0}, context, e);
            if (e.ok()) s.transform(axis_origin, angle, 1.0, true, context, e);
        } else if (e.ok()) {
            s.transform(axis_origin, 0.0, 1.0, true, context, e);
        }
        return e.ok();
    }, error);
}

std::vector<Interval> Structure::slice(Axis cut, int64_t position, const GeometryContext& context, ErrorHandler& error) {
    return to_polygon(context, error).slice(cut, position, context, error);
}

bool Structure::operator==(const Structure& other) const {
    if (this == &other) return true;
    // The kinds are compared first because equals expects an object of the same kind.
    return kind == other.kind && equals(other);
}

bool Structure::same_geometry(const Structure& other, const GeometryContext& context, ErrorHandler& error) const {
    if (this == &other) return true;
    const bool empty = is_empty(context, error);
    if (empty != other.is_empty(context, error)) return false;
    // Empty shapes have no region to compare, so their boxes decide: points at (0, 0) and (5, 5)
    // differ.
    if (empty) return boxes_equal(bounds(context, error), other.bounds(context, error));
    const Polygon b = other.to_polygon(context, error);
    const Polygon a = to_polygon(context, error);
    // A separate handler keeps an error already present in the caller's from looking like a failed
    // boolean. A failure returns false, so the result means "different" only when error is clear.
    ErrorHandler boolean_error;
    const std::vector<Polygon> difference = polygon_pair_boolean(a, b, BooleanOperation::SymmetricDifference, context, boolean_error);
    if (!boolean_error.ok()) {
        error.set_error(boolean_error.message);
        return false;
    }
    return difference.empty();
}

std::shared_ptr<Structure> Structure::copy(const std::shared_ptr<Structure>& structure, DeepCopyMap& map,
                                           const GeometryContext& context) {
    if (!structure) return nullptr;
    // Looking up before cloning lets structures that share one source go on sharing one copy.
    if (auto existing = map.find<Structure>(structure.get())) return existing;
    std::shared_ptr<Structure> result = structure->clone(context);
    map.record(structure.get(), result);
    return result;
}

}  // namespace lumo
