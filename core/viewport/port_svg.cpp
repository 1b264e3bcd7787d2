// SVG fragments of planar ports.

#include <iomanip>
#include <sstream>

#include "base/config_settings.h"
#include "design/port.h"
#include "technology/port_spec.h"
#include "viewport/port_label_svg.h"

namespace lumo {

std::string Port::to_svg(const std::string& name, bool own, const ConfigSettings& settings) const {
    if (!(own ? settings.svg_ports : settings.svg_reference_ports)) return std::string();
    const double x = from_database(center.x), y = from_database(center.y);
    const double hw = from_database(spec ? spec->width : 0) * 0.5;
    std::ostringstream out;
    out << std::fixed << std::setprecision(6);
    out << "<g transform=\"translate(" << x << ' ' << y << ") rotate(" << input_direction << ")\">";
    if (own) {
        out << "<path class=\"port\" d=\"M 0," << -hw << " V " << hw << "\" /><use href=\"#port-symbol\" />";
        if (bend_radius != 0)
            out << "<g transform=\"translate(0 " << (bend_radius < 0 ? -hw : hw)
                << ")\"><use href=\"#port-bend-symbol\" /></g>";
        out << "</g>";
    } else {
        out << "<use href=\"#ref-port-symbol\" /></g>";
    }
    if (!name.empty() && (own ? settings.svg_port_names : settings.svg_reference_port_names))
        write_port_label(out, name, x, y, input_direction, settings.svg_label_scaling);
    return out.str();
}

}  // namespace lumo
