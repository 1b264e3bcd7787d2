#pragma once

// Argument conversions shared by the routing functions.

#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "base/units.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// A length in user units to database units within +-limit: ValueError "Argument 'name' must be finite." or
// "Argument 'name' is out of range.".
bool routing_length(double value, const char* name, int64_t limit, int64_t& out);

// A coordinate in database units as user units, by one division (from_database corrects the rounding of
// values beyond 2^53; these results keep the plain quotient).
inline double user_coordinate(int64_t value) { return double(value) / double(DATABASE_UNIT); }

// Turns what the collector holds into Python state: its error as RuntimeError, or the warnings not issued
// yet (`issued` counts them) as RuntimeWarning, each once. True when a Python exception is set.
bool pass_collected(const ErrorHandler& error, std::size_t& issued);

// A new list of one int per element, in order; null with the Python error set on failure.
PyObject* u64_vector_to_list(const std::vector<uint64_t>& values);

}  // namespace lumo::py
