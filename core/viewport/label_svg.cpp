// SVG elements of labels.

#include <cmath>

#include "geometry/label.h"
#include "technology/layer.h"
#include "viewport/svg_text.h"

namespace lumo {

namespace {

// Text alignment of an anchor code (4 * row + column); empty texts for codes outside the nine.
void anchor_alignment(Anchor anchor, const char*& text_anchor, const char*& baseline) {
    static const char* const COLUMNS[3] = {"start", "middle", "end"};
    static const char* const ROWS[3] = {"text-before-edge", "central", "text-after-edge"};
    const int32_t code = static_cast<int32_t>(anchor);
    // Code 5 gives row 1 and column 1, hence middle and central. Code 3 gives column 3, which lies
    // outside the table.
    const int32_t row = code / 4, column = code % 4;
    // A negative code would give negative indices, so it is turned away together with too large
    // rows and columns.
    if (code < 0 || row > 2 || column > 2) {
        text_anchor = baseline = "";
        return;
    }
    text_anchor = COLUMNS[column];
    baseline = ROWS[row];
}

}  // namespace

std::string Label::to_svg(const Layer& layer, double label_scaling) const {
    std::string out;
    // SVG applies the rightmost transform first: the text is scaled, reflected and rotated about
    // its anchor at (0, 0), then moved to the origin.
    out += "<g transform=\"translate(";
    append_user_point(out, origin.x, origin.y, ' ');
    out += ')';
    if (rotation != 0.0) {
        out += " rotate(";
        append_fixed(out, rotation);
        out += ')';
    }
    if (x_reflection) out += " scale(1 -1)";
    const double s = label_scaling;
    // A positive setting multiplies the label's own scaling, a negative one replaces it by its
    // absolute value, and zero writes no scale. With scaling 0.5, a setting of 2 gives 1 and is
    // left out, while -3 gives scale 3.
    if ((s > 0.0 && s * scaling != 1.0) || (s < 0.0 && s != -1.0)) {
        out += " scale(";
        append_fixed(out, s > 0.0 ? s * scaling : std::fabs(s));
        out += ')';
    }
    const char *text_anchor, *baseline;
    anchor_alignment(anchor, text_anchor, baseline);
    out += "\"><text class=\"label label_";
    out += std::to_string(layer.layer);
    out += '_';
    out += std::to_string(layer.datatype);
    out += "\" text-anchor=\"";
    out += text_anchor;
    out += "\" dominant-baseline=\"";
    out += baseline;
    out += "\" x=\"0\" y=\"0\">";
    append_escaped(out, text);
    out += "</text></g>";
    return out;
}

}  // namespace lumo
