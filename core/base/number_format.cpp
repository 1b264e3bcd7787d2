/*
 * Writes points, number lists and complex numbers as Python-like text, and gives doubles the text
 * of Python's repr. The stream functions leave the stream's precision and flags alone, so the
 * caller's settings decide the digits. `python_float_text` uses no stream: it takes the shortest
 * digits and the exponent from to_chars and lays them out anew.
 */
#include "base/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ostream>

namespace lumo {

void write_vector2(std::ostream& out, const DoublePoint& point) { out << '(' << point.x << ", " << point.y << ')'; }

void write_vector3(std::ostream& out, const Vector<double, 3>& vector) {
    out << '(' << vector.x << ", " << vector.y << ", " << vector.z << ')';
}

void print_points(std::ostream& out, const std::vector<DoublePoint>& points) {
    out << '[';
    for (std::size_t i = 0; i < points.size(); i++) {
        if (i > 0) out << ", ";
        write_vector2(out, points[i]);
    }
    out << ']';
}

void print_point(std::ostream& out, const IntPoint& point) { out << '(' << point.x << ", " << point.y << ')'; }

void print_points(std::ostream& out, const std::vector<IntPoint>& points) {
    out << '[';
    for (std::size_t i = 0; i < points.size(); i++) {
        if (i > 0) out << ", ";
        print_point(out, points[i]);
    }
    out << ']';
}

void print_double_vector(std::ostream& out, const std::vector<double>& values) {
    out << '[';
    for (std::size_t i = 0; i < values.size(); i++) {
        if (i > 0) out << ", ";
        out << values[i];
    }
    out << ']';
}

void print_complex(std::ostream& out, const std::complex<double>& value) {
    // A real part of -0.0 also equals 0.0, so it is dropped together with its sign.
    if (value.real() == 0.0) {
        out << value.imag() << 'j';
        return;
    }
    // The sign is chosen here and the magnitude printed without one; otherwise -2-1j would read
    // -2+-1j. An imaginary part of -0.0 passes the test and gets '+'.
    out << value.real() << (value.imag() >= 0.0 ? '+' : '-') << std::fabs(value.imag()) << 'j';
}

void print_complex_vector(std::ostream& out, const std::vector<std::complex<double>>& values) {
    out << '[';
    for (std::size_t i = 0; i < values.size(); i++) {
        if (i > 0) out << ", ";
        print_complex(out, values[i]);
    }
    out << ']';
}

std::string python_float_text(double value) {
    // NaN and infinity leave first, since their text has no exponent for the search below to find.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    const std::string text(buffer, written.ptr);
    const std::size_t e = text.find('e');
    const bool negative = text[0] == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; i++)
        if (text[i] != '.') digits += text[i];
    // The value is now d.ddd times ten to `exponent`: -125.0 gives "-1.25e+02", hence digits "125"
    // and exponent 2.
    const int exponent = std::atoi(text.c_str() + e + 1);
    // Appended piece by piece: GCC 12 reports false overlaps in concatenations of temporaries at -O3.
    std::string result = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        result.append(digits, 0, 1);
        if (digits.size() > 1) {
            result += '.';
            result.append(digits, 1, std::string::npos);
        }
        const int magnitude = std::abs(exponent);
        result += exponent < 0 ? "e-" : "e+";
        // Python pads the exponent to two digits: 1e-05, but 1e+16 and 1e-300 as they are.
        if (magnitude < 10) result += '0';
        result += std::to_string(magnitude);
        return result;
    }
    if (exponent < 0) {
        result += "0.";
        // For 0.00025 the digits are "25" and the exponent -4, so three zeros go between the point
        // and the digits.
        result.append(std::size_t(-exponent - 1), '0');
        result += digits;
        return result;
    }
    // Count of digits before the point. 250.0 has digits "25" and exponent 2, so `whole` is 3 and
    // one zero is added before ".0"; 123.75 has "12375" and is split after the third digit.
    const std::size_t whole = std::size_t(exponent) + 1;
    if (digits.size() <= whole) {
        result += digits;
        result.append(whole - digits.size(), '0');
        result += ".0";
        return result;
    }
    result.append(digits, 0, whole);
    result += '.';
    result.append(digits, whole, std::string::npos);
    return result;
}

}  // namespace lumo
