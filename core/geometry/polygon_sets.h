#pragma once

// Polygon-set operations on borrowed rings: the boolean engine behind polygon_boolean, offsets and
// healing. Light header; the engines stay inside the sources.

#include <span>
#include <vector>

#include "geometry/boolean.h"

namespace lumo {

// The rings of one operand polygon, borrowed for the duration of a call.
struct PolygonRings {
    const Ring* outer = nullptr;
    const std::vector<Ring>* holes = nullptr;
};

std::vector<PolygonRings> rings_of(const std::vector<Polygon>& polygons);
std::vector<PolygonRings> rings_of(const std::vector<BooleanPolygon>& polygons);
std::vector<PolygonRings> rings_of(const std::vector<std::shared_ptr<Polygon>>& polygons);

// A op B on the grid: every operand vertex is taken to the nearest grid point and the engine works in
// grid steps, so its results are valid polygons on the grid (outer rings counter-clockwise, holes
// clockwise). With `islands_first`, a polygon inside the hole of another comes before it.
std::vector<Polygon> polygon_set_boolean(std::span<const PolygonRings> a, std::span<const PolygonRings> b,
                                         BooleanOperation operation, const GeometryContext& context,
                                         ErrorHandler& error, bool islands_first = false);

}  // namespace lumo
