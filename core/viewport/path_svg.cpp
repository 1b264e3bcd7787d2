// SVG elements of paths: their outline polygons.

#include "geometry/path.h"
#include "viewport/structure_svg.h"

namespace lumo {

// The polygon handles both modes, so a whole document takes its bounds from the outline.
std::string Path::to_svg(const std::string& class_name, bool element_only, const GeometryContext& context,
                         ErrorHandler& error) const {
    return to_polygon(context, error).to_svg(class_name, element_only, context, error);
}

}  // namespace lumo

LUMORA_STRUCTURE_SVG(Path) {
    const auto& self = static_cast<const Path&>(structure);
    // The temporary polygon lives until the call returns, so it can be passed on directly.
    append_structure_svg<Polygon>(out, self.to_polygon(context, error), class_name, context, error);
}
