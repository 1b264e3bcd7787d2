#include "viewport/svg_document.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace lumo {

std::string make_svg_document(const std::string& body, const DoubleBox& bounds, double scale,
                              const std::string& extra_style, const std::string& extra_definitions) {
    const double width = bounds.max.x - bounds.min.x;
    const double height = bounds.max.y - bounds.min.y;
    const double margin = 0.05 * std::max(width, height);
    const double view_height = height + 2 * margin;
    const double u = view_height * 0.01 / scale;

    std::ostringstream out;
    out << std::fixed << std::setprecision(6);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" height=\""
        << 10.0 * scale << "rem\" viewBox=\"" << bounds.min.x - margin << ' ' << -bounds.max.y - margin << ' '
        << width + 2 * margin << ' ' << view_height << "\">";
    out << "<style>";
    for (const char* shape : {"path", "rect", "circle", "ellipse"})
        out << shape << "{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:" << u << ";}";
    out << ".reference{fill:none;stroke:#221f20;stroke-width:" << 0.7 * u << ";}"
        << ".label{transform:scale(1,-1);fill:#221f20;font-weight:bold;font-size:" << 8 * u << "px;}"
        << ".terminal{fill:none;stroke:#805080;stroke-width:" << u << ";}"
        << ".dashed{stroke-dasharray:" << 5 * u << ',' << 3 * u << ";}"
        << ".port{fill:none;stroke:#805080;stroke-width:" << 2 * u << ";}"
        << ".virtual-connection{fill:none;stroke:#907090;stroke-width:" << 1.5 * u << ";}" << extra_style
        << "</style>";
    out << "<defs>"
        << "<path id=\"port-symbol\" class=\"port\" d=\"M 0," << -4 * u << " L " << 6 * u << ",0 0," << 4 * u
        << "\" />"
        << "<path id=\"ref-port-symbol\" class=\"port\" style=\"stroke-opacity:0.33;\" d=\"M 0," << -3 * u << " C "
        << 4 * u << ',' << -3 * u << ' ' << 4 * u << ',' << 3 * u << " 0," << 3 * u << "\" />"
        << "<circle id=\"port-bend-symbol\" style=\"stroke-width:0;stroke:none;fill:#805080;fill-opacity:1;\" "
        << "cx=\"0\" cy=\"0\" r=\"" << 1.8 * u << "\" />"
        << "<circle id=\"connection-symbol\" style=\"stroke-width:0;stroke:none;fill:#907090;fill-opacity:1;\" "
        << "cx=\"0\" cy=\"0\" r=\"" << 2.1 * u << "\" />" << extra_definitions << "</defs>";
    out << "<g transform=\"scale(1 -1)\">" << body << "</g></svg>";
    return out.str();
}

std::string make_svg_document(const std::string& body, const IntBox& bounds) {
    const DoubleBox user{{from_database(bounds.min.x), from_database(bounds.min.y)},
                         {from_database(bounds.max.x), from_database(bounds.max.y)}};
    return make_svg_document(body, user, 1.0, "", "");
}

void write_svg_rotation(std::ostream& out, double cx, double cy, double rotation) {
    if (rotation == 0.0) return;
    out << "\" transform=\"translate(" << cx << ' ' << cy << ") rotate(" << rotation << ") translate(" << -cx << ' '
        << -cy << ")";
}

}  // namespace lumo
