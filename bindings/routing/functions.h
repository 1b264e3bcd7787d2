#pragma once

// Module functions of the routing area, in their order in the module.

#include <span>

#include "bindings/base/frame.h"

namespace lumo::py {

// _route
std::span<const PyMethodDef> manhattan_route_functions();
// _manhatan_path
std::span<const PyMethodDef> manhattan_path_functions();
// _route_length, _route_collisions
std::span<const PyMethodDef> route_query_functions();
// _route_auto
std::span<const PyMethodDef> route_auto_functions();
// _match_resolve_targets, _match_corners, _match_insert, _match_census_plan, _match_ride_bus
std::span<const PyMethodDef> match_functions();
// _electrical_mesh, _electrical_route
std::span<const PyMethodDef> electrical_route_functions();

}  // namespace lumo::py
