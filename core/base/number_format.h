#pragma once

#include <complex>
#include <iosfwd>
#include <string>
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

// "[a, b, ...]" in the stream's current number format.
void print_double_vector(std::ostream& out, const std::vector<double>& values);
// "[0j, 1j, -2-1j, 3+0j]": a value with a zero real part as its imaginary part and "j", any other as
// real part, sign of the imaginary part ("-" only below zero or NaN) and its magnitude with "j".
void print_complex(std::ostream& out, const std::complex<double>& value);
void print_complex_vector(std::ostream& out, const std::vector<std::complex<double>>& values);

// The text Python's repr gives a float: the shortest digits that read back the same value, in positional
// form ("0.0001", "100.0") for decimal exponents from -4 to 15, else as "1e-05" or "1.5e+16"; "nan", "inf".
std::string python_float_text(double value);

}  // namespace lumo
