// Text forms of polygons.

#include <sstream>

#include "base/number_format.h"
#include "geometry/polygon.h"

namespace lumo {

namespace {

// Converts a ring from database units to the user units that the text forms print, keeping the
// point order.
std::vector<DoublePoint> user_points(const Ring& ring) {
    std::vector<DoublePoint> points;
    points.reserve(ring.size());
    for (const auto& p : ring) points.push_back({from_database(p.x), from_database(p.y)});
    return points;
}

}  // namespace

// The repr form writes out the coordinates of the outer ring and of each hole, while the short
// form gives counts only; its vertex count covers the outer ring without the holes.
std::string Polygon::str(bool repr) const {
    std::ostringstream out;
    if (repr) {
        out << "Polygon(vertices=";
        print_points(out, user_points(vertices));
        out << ", holes=[";
        for (std::size_t i = 0; i < holes.size(); i++) {
            if (i > 0) out << ", ";
            print_points(out, user_points(holes[i]));
        }
        out << "])";
    } else {
        out << "Polygon with " << static_cast<uint64_t>(vertices.size()) << " vertices and "
            << static_cast<uint64_t>(holes.size()) << " holes";
    }
    return out.str();
}

}  // namespace lumo
