// SVG elements of polygons.

#include <iomanip>
#include <sstream>

#include "geometry/polygon.h"
#include "viewport/structure_svg.h"
#include "viewport/svg_document.h"

namespace lumo {

namespace {

void write_path(std::ostream& out, const Ring& ring) {
    for (std::size_t i = 0; i < ring.size(); i++) {
        out << (i == 0 ? "M " : " ") << from_database(ring[i].x) << ',' << from_database(ring[i].y);
    }
    out << " z";
}

}  // namespace

std::string Polygon::to_svg(const std::string& class_name, bool element_only, const GeometryContext& context, ErrorHandler& error) const {
    std::ostringstream out;
    out << std::fixed << std::setprecision(6);
    out << "<path class=\"" << class_name << "\" d=\"";
    if (!vertices.empty()) write_path(out, vertices);
    for (const auto& hole : holes) {
        if (hole.empty()) continue;
        out << ' ';
        write_path(out, hole);
    }
    out << "\" />";
    if (element_only) return out.str();
    return make_svg_document(out.str(), bounds(context, error));
}

}  // namespace lumo

LUMORA_STRUCTURE_SVG(Polygon)
