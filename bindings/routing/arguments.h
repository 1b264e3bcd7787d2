#pragma once

// Argument conversions shared by the routing functions.

#include <cstdint>

#include "bindings/base/frame.h"

namespace lumo::py {

// A length in user units to database units within +-limit: ValueError "Argument 'name' must be finite." or
// "Argument 'name' is out of range.".
bool routing_length(double value, const char* name, int64_t limit, int64_t& out);

}  // namespace lumo::py
