#include "base/number_format.h"

#include <cmath>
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
    if (value.real() == 0.0) {
        out << value.imag() << 'j';
        return;
    }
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

}  // namespace lumo
