#include "base/number_format.h"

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

}  // namespace lumo
