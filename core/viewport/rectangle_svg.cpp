// SVG elements of rectangles.

#include <iomanip>
#include <sstream>

#include "geometry/rectangle.h"
#include "viewport/structure_svg.h"
#include "viewport/svg_document.h"

namespace lumo {

std::string Rectangle::to_svg(const std::string& class_name, bool element_only, ErrorHandler& error) const {
    const double cx = double(center.x) * 1e-5, cy = double(center.y) * 1e-5;
    const double w = double(size.x) * 1e-5, h = double(size.y) * 1e-5;
    std::ostringstream out;
    out << std::fixed << std::setprecision(6);
    out << "<rect class=\"" << class_name << "\" x=\"" << cx - 0.5 * w << "\" y=\"" << cy - 0.5 * h << "\" width=\""
        << w << "\" height=\"" << h;
    write_svg_rotation(out, cx, cy, rotation);
    out << "\" />";
    if (element_only) return out.str();
    return make_svg_document(out.str(), bounds(error));
}

}  // namespace lumo

LUMORA_STRUCTURE_SVG(Rectangle)
