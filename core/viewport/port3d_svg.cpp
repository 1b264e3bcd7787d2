// SVG fragments of 3D ports.

#include <cmath>
#include <numbers>

#include "base/config_settings.h"
#include "design/port3d.h"
#include "viewport/port_label_svg.h"
#include "viewport/svg_text.h"

namespace lumo {

std::string Port3D::to_svg(const std::string& name, bool own, const ConfigSettings& settings) const {
    const double x = from_database(center.x), y = from_database(center.y);
    // The angle lies between -180 and 180 degrees, so append_port_label must handle negative
    // values. A zero vector gives 0.
    const double angle = std::atan2(input_vector.y, input_vector.x) * 180.0 / std::numbers::pi;
    std::string out;
    out += "<g transform=\"";
    append_translate_rotate(out, x, y, angle);
    out += own ? "\"><use href=\"#port-symbol\" /></g>" : "\"><use href=\"#ref-port-symbol\" /></g>";
    // The label follows the closed group, so it is not turned with the symbol; ports of references
    // get none.
    if (own && !name.empty()) append_port_label(out, name, x, y, angle, settings.svg_label_scaling);
    return out;
}

}  // namespace lumo
