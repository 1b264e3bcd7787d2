#pragma once

// A found grid path rebuilt into grid points and placed parts (Part of the route search).

#include <cstdint>

#include "routing/optical/router_results.h"

namespace lumo {

class OpticalRouter;
class StateMap;

// Fills the result's grid path and path events from the records between the start and the goal record.
// False with the failure message set when an S-bend of the path cannot be made; what was built stays.
bool rebuild_path(OpticalRouter& router, const StateMap& states, uint32_t start, uint32_t goal,
                  OpticalRouterResult& result);

}  // namespace lumo
