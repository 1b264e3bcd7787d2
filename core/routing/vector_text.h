#pragma once

#include <iosfwd>

#include "base/units.h"

namespace lumo {

// Writes "(x, y)" in the stream's current number format.
void write_vector2(std::ostream& out, const DoublePoint& point);

}  // namespace lumo
