// SVG elements of rectangles.

#include <iomanip>
#include <sstream>

#include "geometry/rectangle.h"
#include "viewport/structure_svg.h"
#include "viewport/svg_document.h"

namespace lumo {

std::string Rectangle::to_svg(const std::string& class_name, bool element_only, const GeometryContext& context, ErrorHandler& error) const {
    const double cx = from_database(center.x), cy = from_database(center.y);
    const double w = from_database(size.x), h = from_database(size.y);
    std::ostringstream out;
    out << std::fixed << std::setprecision(6);
    out << "<rect class=\"" << class_name << "\" x=\"" << cx - 0.5 * w << "\" y=\"" << cy - 0.5 * h << "\" width=\""
        << w << "\" height=\"" << h;
    write_svg_rotation(out, cx, cy, rotation);
    out << "\" />";
    if (element_only) return out.str();
    return make_svg_document(out.str(), bounds(context, error));
}

}  // namespace lumo

LUMORA_STRUCTURE_SVG(Rectangle)
