// SVG elements of paths: their outline polygons.

#include "geometry/path.h"
#include "viewport/structure_svg.h"

namespace lumo {

std::string Path::to_svg(const std::string& class_name, bool element_only, ErrorHandler& error) const {
    return to_polygon(error).to_svg(class_name, element_only, error);
}

}  // namespace lumo

LUMORA_STRUCTURE_SVG(Path)
