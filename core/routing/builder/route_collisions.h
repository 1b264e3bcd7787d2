#pragma once

// Where route components come closer than a clearance to obstacles or to each other.

#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "geometry/polygon.h"
#include "technology/layer.h"

namespace lumo {

class Component;
class Reference;
class Technology;

// The component's technology, or (no component, or one without a technology) one empty technology of
// the process, in which no layer name resolves.
const Technology& technology_or_default(const Component* component);

// Polygons through every level of the hierarchy on the layers (in layer order), or on every layer when
// the list is empty; none when a query reported an error. The reference's placement is applied.
std::vector<Polygon> component_layer_polygons(const Component& component, const std::vector<Layer>& layers,
                                              const GeometryContext& context, ErrorHandler& error);
std::vector<Polygon> reference_layer_polygons(const Reference& reference, const std::vector<Layer>& layers,
                                              const GeometryContext& context, ErrorHandler& error);

struct CollisionRegions {
    // Where a route grown by the clearance overlaps an obstacle.
    std::vector<Polygon> obstacles;
    // Where a route grown by the clearance overlaps an earlier route (each pair once).
    std::vector<Polygon> routes;
};

// The routes' polygons grown by the clearance (mitred joins; a negative clearance shrinks them), each
// intersected with the obstacles and the earlier routes whose boxes meet its box (database units).
CollisionRegions route_collision_regions(const std::vector<std::vector<Polygon>>& routes,
                                         const std::vector<Polygon>& obstacles, int64_t clearance,
                                         const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo
