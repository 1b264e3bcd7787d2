#pragma once

#include <iosfwd>
#include <vector>

#include "base/units.h"

namespace lumo {

// Writes "(x, y)" in the stream's current number format.
void write_vector2(std::ostream& out, const DoublePoint& point);
// Writes "(x, y, z)" in the stream's current number format.
void write_vector3(std::ostream& out, const Vector<double, 3>& vector);
// "[(x, y), ...]" in the stream's current number format.
void print_points(std::ostream& out, const std::vector<DoublePoint>& points);
// "(x, y)" and "[(x, y), ...]" of integer points (database units).
void print_point(std::ostream& out, const IntPoint& point);
void print_points(std::ostream& out, const std::vector<IntPoint>& points);

}  // namespace lumo
