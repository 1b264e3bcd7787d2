#pragma once

// User lengths checked on their way into database units, with the refusals reported to the collector.

#include <cstdint>

#include "base/error_handler.h"

namespace lumo {

// A refused value "'name' must be finite." for NaN and infinities; false with it.
bool checked_finite(double value, const char* name, ErrorHandler& error);
// to_database with the checks of a user length: a refused value "'name' must be finite." or "'name' is out of
// range." (beyond about 9.2e13 user units); false with the refusal, out unset.
bool checked_to_database(double value, const char* name, int64_t& out, ErrorHandler& error);

}  // namespace lumo
