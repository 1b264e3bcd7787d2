#pragma once

// Obstacles given to the routing functions: planar structures, components, references, or sequences of
// those nested to any depth (up to MAX_OBSTACLE_NESTING).

#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "bindings/base/frame.h"
#include "geometry/polygon.h"
#include "technology/layer.h"

namespace lumo::py {

constexpr std::size_t MAX_OBSTACLE_NESTING = 256;

// Appends the obstacles' polygons, in order: a structure's polygon form whatever the layers, the polygons of
// a component or a placed reference on the layers (every layer when the list is empty). False with a
// Python error set (TypeError "Obstacles must be 2D structures, components, references, or sequences of
// those." for another object; RecursionError beyond the nesting limit) or with the error reported; what
// was appended before stays.
bool parse_obstacles(PyObject* object, const std::vector<Layer>& layers, std::vector<Polygon>& out,
                     const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo::py
