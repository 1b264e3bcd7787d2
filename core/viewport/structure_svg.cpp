// SVG elements of planar structures of any registered kind.

#include "geometry/polygon.h"
#include "geometry/structure.h"
#include "viewport/structure_svg.h"
#include "viewport/svg_document.h"

namespace lumo {

// Turns a structure into SVG by its runtime type id: the visitor supplies the registered class,
// whose own writer is called, and a kind without a writer in the Structure family is converted to
// a polygon first. The family is tested at compile time, so no writer call is instantiated for
// other families.
void append_svg_element(std::string& out, const Structure& structure, std::string_view class_name,
                        const GeometryContext& context, ErrorHandler& error) {
    bool written = false;
    visit_registered(structure.type_id, [&]<class E>() {
        if constexpr (std::is_same_v<typename E::Family, Structure>) {
            append_structure_svg<typename E::Class>(out, structure, class_name, context, error);
            written = true;
        }
    });
    if (!written) append_structure_svg<Polygon>(out, structure.to_polygon(context, error), class_name, context, error);
}

std::string Structure::to_svg(const std::string& class_name, bool element_only, const GeometryContext& context,
                              ErrorHandler& error) const {
    // Kept apart from `svg` so that an empty text from the class's writer is returned as it is and
    // does not trigger the polygon fallback.
    bool written = false;
    std::string svg;
    visit_registered(type_id, [&]<class E>() {
        if constexpr (std::is_same_v<typename E::Family, Structure>) {
            // Ends in the class's own to_svg; a class that merely inherited this one would recurse
            // without end.
            svg = structure_svg<typename E::Class>(*this, class_name, element_only, context, error);
            written = true;
        }
    });
    return written ? svg : to_polygon(context, error).to_svg(class_name, element_only, context, error);
}

}  // namespace lumo
