// SVG elements of planar structures of any registered kind.

#include "geometry/polygon.h"
#include "geometry/structure.h"
#include "viewport/structure_svg.h"

namespace lumo {

std::string Structure::to_svg(const std::string& class_name, bool element_only, const GeometryContext& context, ErrorHandler& error) const {
    std::string svg;
    bool written = false;
    visit_registered(type_id, [&]<class E>() {
        if constexpr (std::is_same_v<typename E::Family, Structure>) {
            svg = structure_svg<typename E::Class>(*this, class_name, element_only, context, error);
            written = true;
        }
    });
    return written ? svg : to_polygon(context, error).to_svg(class_name, element_only, context, error);
}

}  // namespace lumo
