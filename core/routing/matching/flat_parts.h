#pragma once

// The polygons of the parts routes place (straights, bends), flattened in their own frame. Most new parts
// are straights of one segment: their outline is a rectangle, made here without sampling the path.

#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "geometry/polygon.h"

namespace lumo {

class Component;
class Layer;
class Path;

// The outline of a path of one axis-parallel segment (of unit size) with constant width and offset, flat
// ends without extensions, a positive even width and every corner on the grid, as `Path::to_polygon` gives
// it (same vertices in the same order, properties copied). False, with `out` untouched, for any other path.
bool straight_path_outline(const Path& path, const GeometryContext& context, Polygon& out);

// `Polygon::assign_transformed_rings(item, at, 90 * turns, 1, reflection)` for an item without holes whose
// coordinates, and the translation's, stay below 2^61: the same points in the same order, in place of
// `placed`'s rings; a counter-clockwise item's area and moved bounds are kept. False, with `placed`
// untouched, for other items.
bool place_quarter_turned(const Polygon& item, const IntPoint& at, int64_t turns, bool reflection,
                          const GeometryContext& context, ErrorHandler& error, Polygon& placed);
// Whether `place_quarter_turned` places the item at `at` (else it returns false).
bool quarter_turn_placeable(const Polygon& item, const IntPoint& at);

// When every polygon `flat_part_polygons` gives for a component is a straight's outline and
// `place_quarter_turned` places each at `at` (turns, reflection): merges the bounds they then have into
// `box`, without making them, and gives true. Else false with `box` unchanged.
bool placed_straights_box(const Component& component, const Layer* layer, const GeometryContext& context,
                          const IntPoint& at, int64_t turns, bool reflection, IntBox& box);
// The same bounds one by one, appended in the order of the polygons (nothing appended when false).
bool placed_straight_boxes(const Component& component, const Layer* layer, const GeometryContext& context,
                           const IntPoint& at, int64_t turns, bool reflection, std::vector<IntBox>& boxes);

// `Component::get_polygons(layer, -1, {}, ...)` for a component: the same polygons in the same order.
// Straights of a component without references take `straight_path_outline`. True when every polygon was
// made so (on the grid, no vertex repeated: snapping would change none).
bool flat_part_polygons(const Component& component, const Layer* layer, const GeometryContext& context,
                        ErrorHandler& error, std::vector<Polygon>& out);

}  // namespace lumo
