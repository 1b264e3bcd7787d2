// SVG fragments of 3D ports.

#include <cmath>
#include <iomanip>
#include <numbers>
#include <sstream>

#include "base/config_settings.h"
#include "design/port3d.h"
#include "viewport/port_label_svg.h"

namespace lumo {

std::string Port3D::to_svg(const std::string& name, bool own, const ConfigSettings& settings) const {
    const double x = from_database(center.x), y = from_database(center.y);
    const double angle = std::atan2(input_vector.y, input_vector.x) * 180.0 / std::numbers::pi;
    std::ostringstream out;
    out << std::fixed << std::setprecision(6);
    out << "<g transform=\"translate(" << x << ' ' << y << ") rotate(" << angle << ")\">"
        << (own ? "<use href=\"#port-symbol\" /></g>" : "<use href=\"#ref-port-symbol\" /></g>");
    if (own && !name.empty()) write_port_label(out, name, x, y, angle, settings.svg_label_scaling);
    return out.str();
}

}  // namespace lumo
