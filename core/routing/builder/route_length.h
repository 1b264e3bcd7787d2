#pragma once

// Length of a route component: the sum of the lengths of the paths that make it up on one layer (user
// units). Paths with the same two end points count once, by their mean length, so that the measure
// follows the route and not the number of outlines drawn along it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "technology/layer.h"

namespace lumo {

class Component;
class Path;
class PortSpec;
class Structure;

// Neumaier's compensated sum.
class CompensatedSum {
public:
    void add(double value);
    double value() const { return sum_ + correction_; }

private:
    double sum_ = 0.0;
    double correction_ = 0.0;
};

// The specification of the route's ends: of the first of exactly two optical ports (name order), else
// of the first of exactly two electrical ports, else none.
std::shared_ptr<PortSpec> route_port_spec(const Component& component);

// The layer of the most central path profile of the specification: smallest absolute offset, then
// smallest width, then lower layer and datatype, then the first in name order; none without profiles.
std::optional<Layer> central_profile_layer(const PortSpec& spec);

// The component's structures through every level: on one layer, or on each layer (one list per layer, in
// layer order). The component's own come first and are its own objects; those of references are placed
// copies.
std::vector<std::shared_ptr<Structure>> route_layer_structures(const Component& component, const Layer& layer,
                                                               const GeometryContext& context, ErrorHandler& error);
std::vector<std::vector<std::shared_ptr<Structure>>> route_structures_by_layer(const Component& component,
                                                                               const GeometryContext& context,
                                                                               ErrorHandler& error);

// The length of a path's spine (database units): in closed form for polylines and circular arcs, else
// as Path::length samples it.
double path_spine_length(const Path& path, const GeometryContext& context, ErrorHandler& error);

// The length of the paths among the structures (user units): paths grouped by their two end points
// snapped to the grid (in either order), each group counted by its mean. 0 after an error.
double paths_route_length(const std::vector<std::shared_ptr<Structure>>& structures, const GeometryContext& context,
                          ErrorHandler& error);
// The length on a layer (empty: the largest of the lengths on each layer). 0 after an error.
double measure_route_length(const Component& component, const std::optional<Layer>& layer,
                            const GeometryContext& context, ErrorHandler& error);
// The largest of the lengths of the lists (0 for none); 0 after an error.
double largest_route_length(const std::vector<std::vector<std::shared_ptr<Structure>>>& layers,
                            const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo
