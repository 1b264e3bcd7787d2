// SVG elements of labels.

#include <cmath>
#include <iomanip>
#include <sstream>

#include "base/text_encoding.h"
#include "geometry/label.h"
#include "technology/layer.h"

namespace lumo {

namespace {

// Text alignment of an anchor code (4 * row + column); empty texts for codes outside the nine.
void anchor_alignment(Anchor anchor, const char*& text_anchor, const char*& baseline) {
    static const char* const COLUMNS[3] = {"start", "middle", "end"};
    static const char* const ROWS[3] = {"text-before-edge", "central", "text-after-edge"};
    const int32_t code = static_cast<int32_t>(anchor);
    const int32_t row = code / 4, column = code % 4;
    if (code < 0 || row > 2 || column > 2) {
        text_anchor = baseline = "";
        return;
    }
    text_anchor = COLUMNS[column];
    baseline = ROWS[row];
}

}  // namespace

std::string Label::to_svg(const Layer& layer, double label_scaling) const {
    std::ostringstream out;
    out << std::fixed << std::setprecision(6);
    out << "<g transform=\"translate(" << from_database(origin.x) << ' ' << from_database(origin.y) << ')';
    if (rotation != 0.0) out << " rotate(" << rotation << ')';
    if (x_reflection) out << " scale(1 -1)";
    const double s = label_scaling;
    if (s > 0.0) {
        if (s * scaling != 1.0) out << " scale(" << s * scaling << ')';
    } else if (s < 0.0 && s != -1.0) {
        out << " scale(" << std::fabs(s) << ')';
    }
    const char *text_anchor, *baseline;
    anchor_alignment(anchor, text_anchor, baseline);
    out << "\"><text class=\"label label_" << layer.layer << '_' << layer.datatype << "\" text-anchor=\""
        << text_anchor << "\" dominant-baseline=\"" << baseline << "\" x=\"0\" y=\"0\">";
    write_xml_escaped(text, out);
    out << "</text></g>";
    return out.str();
}

}  // namespace lumo
