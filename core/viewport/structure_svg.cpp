// SVG elements of planar structures of any kind.

#include "geometry/circle.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "geometry/structure.h"

namespace lumo {

std::string Structure::to_svg(const std::string& class_name, bool element_only, ErrorHandler& error) const {
    switch (kind) {
        case RectangleKind: return static_cast<const Rectangle&>(*this).to_svg(class_name, element_only, error);
        case CircleKind: return static_cast<const Circle&>(*this).to_svg(class_name, element_only, error);
        case PolygonKind: return static_cast<const Polygon&>(*this).to_svg(class_name, element_only, error);
        default: return to_polygon(error).to_svg(class_name, element_only, error);
    }
}

}  // namespace lumo
