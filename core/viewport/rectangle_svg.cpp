// SVG elements of rectangles.

#include "geometry/rectangle.h"
#include "viewport/structure_svg.h"
#include "viewport/svg_document.h"
#include "viewport/svg_text.h"

namespace lumo {

// The element is written first and is the whole result for element_only; otherwise it becomes the
// body of a document sized by the rectangle's bounds.
std::string Rectangle::to_svg(const std::string& class_name, bool element_only, const GeometryContext& context,
                              ErrorHandler& error) const {
    std::string out;
    append_structure_svg<Rectangle>(out, *this, class_name, context, error);
    if (element_only) return out;
    return make_svg_document(out, bounds(context, error));
}

}  // namespace lumo

LUMORA_STRUCTURE_SVG(Rectangle) {
    const auto& self = static_cast<const Rectangle&>(structure);
    const double cx = from_database(self.center.x), cy = from_database(self.center.y);
    const double w = from_database(self.size.x), h = from_database(self.size.y);
    out += "<rect class=\"";
    out += class_name;
    out += "\" x=\"";
    // SVG places a rectangle by its corner, so half the size is taken off the centre: centre 10
    // and width 4 give x = 8.
    append_fixed(out, cx - 0.5 * w);
    out += "\" y=\"";
    append_fixed(out, cy - 0.5 * h);
    out += "\" width=\"";
    append_fixed(out, w);
    out += "\" height=\"";
    append_fixed(out, h);
    // The corner above belongs to the unrotated rectangle, so the rotation has to be about the
    // centre.
    append_svg_rotation(out, cx, cy, self.rotation);
    out += "\" />";
}
