// SVG elements of polygons.

#include "geometry/polygon.h"
#include "viewport/structure_svg.h"
#include "viewport/svg_document.h"
#include "viewport/svg_text.h"

namespace lumo {

namespace {

// Points after M need no command, as SVG reads them as line targets: a triangle becomes "M 0,0 1,0
// 0,1 z". An empty ring would leave a lone z, so callers skip it.
void append_ring(std::string& out, const Ring& ring) {
    for (std::size_t i = 0; i < ring.size(); i++) {
        out += i == 0 ? "M " : " ";
        append_user_point(out, ring[i].x, ring[i].y, ',');
    }
    out += " z";
}

}  // namespace

std::string Polygon::to_svg(const std::string& class_name, bool element_only, const GeometryContext& context,
                            ErrorHandler& error) const {
    std::string out;
    append_structure_svg<Polygon>(out, *this, class_name, context, error);
    // The bounds matter only to the document, so a bare element returns first.
    if (element_only) return out;
    return make_svg_document(out, bounds(context, error));
}

}  // namespace lumo

LUMORA_STRUCTURE_SVG(Polygon) {
    const auto& self = static_cast<const Polygon&>(structure);
    out += "<path class=\"";
    out += class_name;
    out += "\" d=\"";
    if (!self.vertices.empty()) append_ring(out, self.vertices);
    // Holes are further subpaths of the same path, so the fill rule decides whether they are cut
    // out; separate elements would be painted over the polygon.
    for (const auto& hole : self.holes) {
        if (hole.empty()) continue;
        out += ' ';
        append_ring(out, hole);
    }
    out += "\" />";
}
