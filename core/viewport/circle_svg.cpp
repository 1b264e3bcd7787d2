// SVG elements of circles.

#include <iomanip>
#include <sstream>

#include "geometry/circle.h"
#include "viewport/structure_svg.h"
#include "viewport/svg_document.h"

namespace lumo {

std::string Circle::to_svg(const std::string& class_name, bool element_only, const GeometryContext& context, ErrorHandler& error) const {
    if (!is_full() || has_hole()) return outline(context, error).to_svg(class_name, element_only, context, error);
    const double cx = from_database(center.x), cy = from_database(center.y);
    const double rx = from_database(radius.x), ry = from_database(radius.y);
    std::ostringstream out;
    out << std::fixed << std::setprecision(6);
    if (radius.x == radius.y)
        out << "<circle class=\"" << class_name << "\" cx=\"" << cx << "\" cy=\"" << cy << "\" r=\"" << rx;
    else
        out << "<ellipse class=\"" << class_name << "\" cx=\"" << cx << "\" cy=\"" << cy << "\" rx=\"" << rx
            << "\" ry=\"" << ry;
    write_svg_rotation(out, cx, cy, rotation);
    out << "\" />";
    if (element_only) return out.str();
    return make_svg_document(out.str(), bounds(context, error));
}

}  // namespace lumo

LUMORA_STRUCTURE_SVG(Circle)
