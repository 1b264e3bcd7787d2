// SVG elements of circles.

#include "geometry/circle.h"
#include "viewport/structure_svg.h"
#include "viewport/svg_document.h"
#include "viewport/svg_text.h"

namespace lumo {

// The test here must stay the same as in the element body below. That body sends sectors and rings
// back to this method, which passes them on to the outline polygon, so the two do not call each
// other without end.
std::string Circle::to_svg(const std::string& class_name, bool element_only, const GeometryContext& context,
                           ErrorHandler& error) const {
    if (!is_full() || has_hole()) return outline(context, error).to_svg(class_name, element_only, context, error);
    std::string out;
    append_structure_svg<Circle>(out, *this, class_name, context, error);
    if (element_only) return out;
    // The bounds are computed only for a whole document; a bare element needs none.
    return make_svg_document(out, bounds(context, error));
}

}  // namespace lumo

LUMORA_STRUCTURE_SVG(Circle) {
    const auto& self = static_cast<const Circle&>(structure);
    // Sectors and rings are drawn through their outline polygon.
    if (!self.is_full() || self.has_hole()) {
        out += self.to_svg(std::string(class_name), true, context, error);
        return;
    }
    const double cx = from_database(self.center.x), cy = from_database(self.center.y);
    // The radii are compared as stored, before any conversion. Equal ones give a circle with a
    // single r, others an ellipse with rx and ry.
    out += self.radius.x == self.radius.y ? "<circle class=\"" : "<ellipse class=\"";
    out += class_name;
    out += "\" cx=\"";
    append_fixed(out, cx);
    out += "\" cy=\"";
    append_fixed(out, cy);
    if (self.radius.x == self.radius.y) {
        out += "\" r=\"";
        append_user_units(out, self.radius.x);
    } else {
        out += "\" rx=\"";
        append_user_units(out, self.radius.x);
        out += "\" ry=\"";
        append_user_units(out, self.radius.y);
    }
    // The last radius value is still unquoted here; the closing text below ends whichever
    // attribute is open.
    append_svg_rotation(out, cx, cy, self.rotation);
    out += "\" />";
}
