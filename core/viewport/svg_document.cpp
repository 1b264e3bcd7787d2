#include "viewport/svg_document.h"

#include <algorithm>
#include <sstream>

namespace lumo {

std::string make_svg_document(const std::string& body, const DoubleBox& bounds, double scale,
                              const std::string& extra_style, const std::string& extra_definitions) {
    const double width = bounds.max.x - bounds.min.x;
    const double height = bounds.max.y - bounds.min.y;
    double size = std::max(width, height);
    if (!(size > 0.0)) size = 1.0;
    const double margin = 0.05 * size;
    const double stroke = size / 500.0 / (scale > 0.0 ? scale : 1.0);

    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" height=\""
        << 10.0 * scale << "rem\" viewBox=\"" << bounds.min.x - margin << ' ' << -(bounds.max.y + margin) << ' '
        << width + 2 * margin << ' ' << height + 2 * margin << "\">\n";
    out << "<style>\n"
        << "path, rect, circle, ellipse { stroke-width: " << stroke << "; vector-effect: non-scaling-stroke; }\n"
        << ".reference { fill: none; stroke: #808080; stroke-width: " << stroke << "; }\n"
        << ".label { font-family: sans-serif; fill: #000000; }\n"
        << ".terminal { fill: none; stroke: #d02020; stroke-width: " << stroke << "; }\n"
        << ".dashed { fill: none; stroke-dasharray: " << 4 * stroke << ' ' << 2 * stroke << "; }\n"
        << ".port { fill: none; stroke: #2060d0; stroke-width: " << stroke << "; }\n"
        << ".virtual-connection { fill: none; stroke: #20a040; stroke-width: " << stroke << "; }\n"
        << extra_style << "</style>\n";
    const double mark = 10.0 * stroke;
    out << "<defs>\n"
        << "<symbol id=\"port-symbol\" overflow=\"visible\"><path d=\"M 0,0 L " << -mark << ',' << mark << " M 0,0 L "
        << -mark << ',' << -mark << "\" /></symbol>\n"
        << "<symbol id=\"ref-port-symbol\" overflow=\"visible\"><path d=\"M 0,0 L " << mark << ',' << mark
        << " M 0,0 L " << mark << ',' << -mark << "\" /></symbol>\n"
        << "<symbol id=\"port-bend-symbol\" overflow=\"visible\"><circle cx=\"0\" cy=\"0\" r=\"" << mark / 2
        << "\" /></symbol>\n"
        << "<symbol id=\"connection-symbol\" overflow=\"visible\"><rect x=\"" << -mark / 2 << "\" y=\"" << -mark / 2
        << "\" width=\"" << mark << "\" height=\"" << mark << "\" /></symbol>\n"
        << extra_definitions << "</defs>\n";
    out << "<g transform=\"scale(1 -1)\">\n" << body << "\n</g>\n</svg>\n";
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
