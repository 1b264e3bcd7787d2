// SVG fragments of planar ports.

#include "base/config_settings.h"
#include "design/port.h"
#include "technology/port_spec.h"
#include "viewport/port_label_svg.h"
#include "viewport/svg_text.h"

namespace lumo {

std::string Port::to_svg(const std::string& name, bool own, const ConfigSettings& settings) const {
    // Own ports and ports of references have separate switches. When the switch is off the name is
    // dropped too, whatever the name settings say.
    if (!(own ? settings.svg_ports : settings.svg_reference_ports)) return std::string();
    const double x = from_database(center.x), y = from_database(center.y);
    // A port without a spec counts as width 0, so its line shrinks to a point.
    const double hw = from_database(spec ? spec->width : 0) * 0.5;
    std::string out;
    out += "<g transform=\"";
    append_translate_rotate(out, x, y, input_direction);
    out += "\">";
    if (own) {
        // Drawn in the port's turned frame, the line runs across the direction: a width of 0.5
        // gives "M 0,-0.25 V 0.25".
        out += "<path class=\"port\" d=\"M 0,";
        append_fixed(out, -hw);
        out += " V ";
        append_fixed(out, hw);
        out += "\" /><use href=\"#port-symbol\" />";
        // The sign of the radius picks the end of the line that carries the bend symbol; zero
        // means no bend.
        if (bend_radius != 0) {
            out += "<g transform=\"translate(0 ";
            append_fixed(out, bend_radius < 0 ? -hw : hw);
            out += ")\"><use href=\"#port-bend-symbol\" /></g>";
        }
        out += "</g>";
    } else {
        out += "<use href=\"#ref-port-symbol\" /></g>";
    }
    // Added outside the rotated group, so the label takes untransformed coordinates.
    if (!name.empty() && (own ? settings.svg_port_names : settings.svg_reference_port_names))
        append_port_label(out, name, x, y, input_direction, settings.svg_label_scaling);
    return out;
}

}  // namespace lumo
