#include "routing/matching/flat_parts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "design/component.h"
#include "geometry/exact.h"
#include "geometry/path.h"
#include "geometry/path_interpolator.h"
#include "geometry/path_section.h"

namespace lumo {

namespace {

// Coordinates, widths and offsets below this magnitude keep the outline's double sums exact.
constexpr int64_t EXACT_RANGE = int64_t(1) << 50;
// Coordinates below this magnitude move by a translation below it without overflow.
constexpr int64_t PLACE_RANGE = int64_t(1) << 61;

bool whole(double value, int64_t& out) {
    if (!(std::fabs(value) < double(EXACT_RANGE)) || value != std::trunc(value)) return false;
    out = int64_t(value);
    return true;
}

// Whether every snapping of the outline (the caps' and the first edge point's) leaves the value as it is:
// a multiple of the grid, in range.
bool on_grid(int64_t value, int64_t grid) {
    return value > -EXACT_RANGE && value < EXACT_RANGE && (grid <= 1 || value % grid == 0);
}

// The corners of the outline `straight_path_outline` makes, in its order, with the segment's length
// (signed) and the width; false when it makes none.
bool straight_corners(const Path& path, const GeometryContext& context, IntPoint (&corners)[4], int64_t& length,
                      int64_t& width) {
    if (path.path_sections.size() != 1 || context.grid < 1) return false;
    if (path.round_caps[0] || path.round_caps[1] || path.cap_extensions[0] != 0.0 || path.cap_extensions[1] != 0.0)
        return false;
    const PathSection& section = *path.path_sections.front();
    if (section.kind != SegmentSectionKind || section.size != 1.0 || !section.width || !section.offset ||
        section.width->kind != ConstantInterpolatorKind || section.offset->kind != ConstantInterpolatorKind)
        return false;
    const auto& segment = static_cast<const SegmentPathSection&>(section);
    if (segment.vertices.size() != 2) return false;
    int64_t offset = 0;
    if (!whole(static_cast<const ConstantPathInterpolator&>(*section.width).value, width) ||
        !whole(static_cast<const ConstantPathInterpolator&>(*section.offset).value, offset))
        return false;
    if (width <= 0 || width % 2 != 0) return false;
    const IntPoint a = segment.vertices[0], b = segment.vertices[1];
    if (a == b || (a.x != b.x && a.y != b.y)) return false;
    for (const IntPoint& p : {a, b})
        if (!(p.x > -EXACT_RANGE && p.x < EXACT_RANGE && p.y > -EXACT_RANGE && p.y < EXACT_RANGE)) return false;
    // The unit normal to the left of the segment: exactly one of (0, ±1), (±1, 0).
    const int64_t nx = a.y == b.y ? 0 : (b.y > a.y ? -1 : 1), ny = a.y == b.y ? (b.x > a.x ? 1 : -1) : 0;
    const int64_t left = offset + width / 2, right = offset - width / 2;
    const auto at = [&](const IntPoint& p, int64_t across) { return IntPoint{p.x + nx * across, p.y + ny * across}; };
    corners[0] = at(a, right);
    corners[1] = at(b, right);
    corners[2] = at(b, left);
    corners[3] = at(a, left);
    for (const IntPoint& p : corners)
        if (!on_grid(p.x, context.grid) || !on_grid(p.y, context.grid)) return false;
    length = (b.x - a.x) + (b.y - a.y);
    return true;
}

// The bounds of those corners: those of the two ends' opposite corners.
IntBox corners_box(const IntPoint (&corners)[4]) {
    return {{std::min(corners[0].x, corners[2].x), std::min(corners[0].y, corners[2].y)},
            {std::max(corners[0].x, corners[2].x), std::max(corners[0].y, corners[2].y)}};
}

bool inside_place_range(int64_t v) { return v > -PLACE_RANGE && v < PLACE_RANGE; }

}  // namespace

bool straight_path_outline(const Path& path, const GeometryContext& context, Polygon& out) {
    IntPoint corners[4];
    int64_t length = 0, width = 0;
    if (!straight_corners(path, context, corners, length, width)) return false;
    // The right edge's first point, the end cap (right to left) and the start cap without its last point, as
    // the outline of a straight is laid out. Made in `out` itself: its rings, measures and properties are
    // all replaced.
    out.holes.clear();
    out.clear_cache();
    out.vertices.assign(std::begin(corners), std::end(corners));
    // The ring runs counter-clockwise (out along the right edge, back along the left one): twice its area is
    // twice the length times the width, and its bounds are those of the two ends' corners.
    const Int128 double_area = Int128(2) * (length < 0 ? -length : length) * width;
    if (!out.normalize_ring(corners_box(corners), double_area)) {
        out.vertices.clear();
        out.clear_cache();
    }
    out.copy_properties(path);
    return true;
}

bool quarter_turn_placeable(const Polygon& item, const IntPoint& at) {
    if (!item.holes.empty() || item.vertices.empty()) return false;
    const IntBox box = item.box();
    const auto inside = inside_place_range;
    return inside(box.min.x) && inside(box.min.y) && inside(box.max.x) && inside(box.max.y) && inside(at.x) &&
           inside(at.y);
}

namespace {

// Hands `add` the placed bounds of each straight outline `flat_part_polygons` gives, in order; false as
// soon as one is not such an outline.
template <class Add>
bool each_placed_straight(const Component& component, const Layer* layer, const GeometryContext& context,
                          const IntPoint& at, int64_t turns, bool reflection, Add&& add) {
    if (!component.references.empty() || !inside_place_range(at.x) || !inside_place_range(at.y)) return false;
    const auto add_items = [&](const std::vector<std::shared_ptr<Structure>>& items) {
        for (const auto& structure : items) {
            IntPoint corners[4];
            int64_t length = 0, width = 0;
            if (structure->kind != PathKind ||
                !straight_corners(static_cast<const Path&>(*structure), context, corners, length, width))
                return false;
            // Counter-clockwise with an area (the segment has a length, the width is positive), as made.
            const IntBox bounds = corners_box(corners);
            if (!inside_place_range(bounds.min.x) || !inside_place_range(bounds.min.y) ||
                !inside_place_range(bounds.max.x) || !inside_place_range(bounds.max.y))
                return false;
            add(quarter_turned_box(bounds, turns, reflection, at));
        }
        return true;
    };
    if (layer) {
        if (auto it = component.structures.find(*layer); it != component.structures.end() && !add_items(it->second))
            return false;
    } else {
        for (const auto& [key, items] : component.structures)
            if (!add_items(items)) return false;
    }
    return true;
}

}  // namespace

bool placed_straights_box(const Component& component, const Layer* layer, const GeometryContext& context,
                          const IntPoint& at, int64_t turns, bool reflection, IntBox& box) {
    IntBox placed = box;
    if (!each_placed_straight(component, layer, context, at, turns, reflection,
                              [&](const IntBox& bounds) { placed.merge(bounds); }))
        return false;
    box = placed;
    return true;
}

bool placed_straight_boxes(const Component& component, const Layer* layer, const GeometryContext& context,
                           const IntPoint& at, int64_t turns, bool reflection, std::vector<IntBox>& boxes) {
    const std::size_t first = boxes.size();
    if (each_placed_straight(component, layer, context, at, turns, reflection,
                             [&](const IntBox& bounds) { boxes.push_back(bounds); }))
        return true;
    boxes.resize(first);
    return false;
}

bool place_quarter_turned(const Polygon& item, const IntPoint& at, int64_t turns, bool reflection,
                          const GeometryContext& context, ErrorHandler& error, Polygon& placed) {
    if (!quarter_turn_placeable(item, at)) return false;
    const IntBox box = item.box();
    // The item's points are copied in (a reflection reverses the ring's order, so that it keeps its
    // orientation) and moved where they lie: no pass of zeros over a fresh ring first.
    if (reflection)
        placed.vertices.assign(item.vertices.rbegin(), item.vertices.rend());
    else
        placed.vertices.assign(item.vertices.begin(), item.vertices.end());
    const std::size_t n = placed.vertices.size();
    IntPoint* to = placed.vertices.data();
    const int64_t tx = at.x, ty = at.y;
    const auto lay = [&](auto move) {
        if (reflection) {
            for (std::size_t i = 0; i < n; i++) to[i] = move(to[i].x, -to[i].y);
        } else {
            for (std::size_t i = 0; i < n; i++) to[i] = move(to[i].x, to[i].y);
        }
    };
    switch (((turns % 4) + 4) % 4) {
        case 0: lay([&](int64_t x, int64_t y) { return IntPoint{tx + x, ty + y}; }); break;
        case 1: lay([&](int64_t x, int64_t y) { return IntPoint{tx - y, ty + x}; }); break;
        case 2: lay([&](int64_t x, int64_t y) { return IntPoint{tx - x, ty - y}; }); break;
        default: lay([&](int64_t x, int64_t y) { return IntPoint{tx + y, ty - x}; }); break;
    }
    // A counter-clockwise ring stays so (a reflection is undone by the reversal): its area, and its bounds
    // moved with it, are kept as the item's.
    const Int128 area = item.area(context, error);
    if (area > 0) placed.normalize_ring(quarter_turned_box(box, turns, reflection, at), 2 * area);
    return true;
}

bool flat_part_polygons(const Component& component, const Layer* layer, const GeometryContext& context,
                        ErrorHandler& error, std::vector<Polygon>& out) {
    if (!component.references.empty()) {
        HierarchyWalk walk;
        component.get_polygons(layer, -1, {}, walk, context, error, out);
        return false;
    }
    bool direct = true;
    const auto add = [&](const std::vector<std::shared_ptr<Structure>>& items) {
        for (const auto& structure : items) {
            if (structure->kind == PathKind) {
                // Made in its place in the list; taken back when the path is not such a straight.
                if (straight_path_outline(static_cast<const Path&>(*structure), context, out.emplace_back()))
                    continue;
                out.pop_back();
            }
            direct = false;
            out.push_back(structure->to_polygon(context, error));
        }
    };
    if (layer) {
        if (auto it = component.structures.find(*layer); it != component.structures.end()) add(it->second);
    } else {
        for (const auto& [key, items] : component.structures) add(items);
    }
    return direct;
}

}  // namespace lumo
