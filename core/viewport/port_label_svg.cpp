/*
 * Writes the text element that names a port, with the anchor and baseline chosen by the quadrant
 * the port faces. Port::to_svg and Port3D::to_svg append it after closing their rotated symbol
 * group, so it receives the plain position and the angle separately.
 */
#include "viewport/port_label_svg.h"

#include <cmath>

#include "viewport/svg_text.h"

namespace lumo {

void append_port_label(std::string& out, const std::string& name, double x, double y, double angle,
                       double label_scaling) {
    const double s = std::fabs(label_scaling);
    if (s != 1.0) {
        out += "<g transform=\"scale(";
        append_fixed(out, s);
        out += ")\">";
    }
    // Quadrant of the direction: the truncated quotient by 90, remainder by 4 with the dividend's sign,
    // moved on by 3 for negative directions.
    double quadrant = std::fmod(std::trunc(angle / 90.0), 4.0);
    // An angle of 100 gives quadrant 1. An angle of -100 truncates to -1 and moves to 2; -45
    // truncates to zero and moves to 3.
    if (angle < 0) quadrant += 3.0;
    out += "<text class=\"label\" ";
    if (quadrant == 0.0)
        out += "text-anchor=\"start\" dominant-baseline=\"text-after-edge\"";
    else if (quadrant == 1.0)
        out += "text-anchor=\"end\" dominant-baseline=\"text-after-edge\"";
    else if (quadrant == 2.0)
        out += "text-anchor=\"end\" dominant-baseline=\"text-before-edge\"";
    else if (quadrant == 3.0)
        out += "text-anchor=\"start\" dominant-baseline=\"text-before-edge\"";
    out += " x=\"";
    append_fixed(out, x);
    out += "\" y=\"";
    // Only y changes sign here; callers pass the port's y as it is.
    append_fixed(out, -y);
    out += "\">";
    append_escaped(out, name);
    out += "</text>";
    if (s != 1.0) out += "</g>";
}

}  // namespace lumo
