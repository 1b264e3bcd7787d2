/*
 * Builds a complete SVG text by appending to one string in document order: frame, style rules,
 * symbol definitions, then the caller's body inside a flipped group. One length, worked out from
 * the view box height and the scale, sizes the fixed strokes, dashes, label font and symbols, so
 * they keep their proportion to the picture whatever the drawing measures. Bodies and extra texts
 * go in unchanged, so they must already be valid SVG in the same user units as the bounds. The
 * rotation helper instead continues an element that its caller has begun and not closed.
 */
#include "viewport/svg_document.h"

#include <algorithm>
#include <initializer_list>

#include "viewport/svg_text.h"

namespace lumo {

namespace {

// A text followed by a length of `factor` times the document's unit.
struct ScaledPiece {
    const char* text;
    double factor;
};

// Each text comes before its number, so the output ends on a number and the caller must append
// whatever closes the last rule or attribute.
void append_scaled(std::string& out, double unit, std::initializer_list<ScaledPiece> pieces) {
    for (const ScaledPiece& piece : pieces) {
        out += piece.text;
        append_fixed(out, piece.factor * unit);
    }
}

}  // namespace

std::string make_svg_document(const std::string& body, const DoubleBox& bounds, double scale,
                              const std::string& extra_style, const std::string& extra_definitions) {
    const double width = bounds.max.x - bounds.min.x;
    const double height = bounds.max.y - bounds.min.y;
    // For bounds 100 wide and 50 high the margin is 5 on each side, the view box is 110 by 60 and
    // `u` is 0.6 at scale 1.
    const double margin = 0.05 * std::max(width, height);
    const double view_height = height + 2 * margin;
    const double u = view_height * 0.01 / scale;

    // The frame without the caller's texts is under 2 kB.
    std::string out;
    out.reserve(2048 + body.size() + extra_style.size() + extra_definitions.size());
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" height=\"";
    // The height grows with the scale while `u` shrinks by it, so a length of `u` shows as 0.1 rem
    // at any scale.
    append_fixed(out, 10.0 * scale);
    out += "rem\" viewBox=\"";
    append_fixed(out, bounds.min.x - margin);
    out += ' ';
    // The flip maps y to -y, so the top edge of the view box is the negated largest y: bounds from
    // 10 to 40 fill -40 to -10 before the margin.
    append_fixed(out, -bounds.max.y - margin);
    out += ' ';
    append_fixed(out, width + 2 * margin);
    out += ' ';
    append_fixed(out, view_height);
    out += "\"><style>";
    for (const char* shape : {"path", "rect", "circle", "ellipse"}) {
        out += shape;
        out += "{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:";
        append_fixed(out, u);
        out += ";}";
    }
    append_scaled(out, u,
                  {{".reference{fill:none;stroke:#221f20;stroke-width:", 0.7},
                   {";}.label{transform:scale(1,-1);fill:#221f20;font-weight:bold;font-size:", 8},
                   {"px;}.terminal{fill:none;stroke:#805080;stroke-width:", 1},
                   {";}.dashed{stroke-dasharray:", 5},
                   {",", 3},
                   {";}.port{fill:none;stroke:#805080;stroke-width:", 2},
                   {";}.virtual-connection{fill:none;stroke:#907090;stroke-width:", 1.5}});
    out += ";}";
    // Placed after the fixed rules because CSS lets the later of two equally specific rules win;
    // the caller can so override a default.
    out += extra_style;
    out += "</style><defs>";
    append_scaled(out, u,
                  {{"<path id=\"port-symbol\" class=\"port\" d=\"M 0,", -4},
                   {" L ", 6},
                   {",0 0,", 4},
                   {"\" /><path id=\"ref-port-symbol\" class=\"port\" style=\"stroke-opacity:0.33;\" d=\"M 0,", -3},
                   {" C ", 4},
                   {",", -3},
                   {" ", 4},
                   {",", 3},
                   {" 0,", 3},
                   {"\" /><circle id=\"port-bend-symbol\" "
                    "style=\"stroke-width:0;stroke:none;fill:#805080;fill-opacity:1;\" cx=\"0\" cy=\"0\" r=\"",
                    1.8},
                   {"\" /><circle id=\"connection-symbol\" "
                    "style=\"stroke-width:0;stroke:none;fill:#907090;fill-opacity:1;\" cx=\"0\" cy=\"0\" r=\"",
                    2.1}});
    out += "\" />";
    out += extra_definitions;
    out += "</defs><g transform=\"scale(1 -1)\">";
    out += body;
    out += "</g></svg>";
    return out;
}

std::string make_svg_document(const std::string& body, const IntBox& bounds) {
    return make_svg_document(body, from_database(bounds), 1.0, "", "");
}

void append_svg_rotation(std::string& out, double cx, double cy, double rotation) {
    if (rotation == 0.0) return;
    // The leading quote ends the attribute the caller left open, and the transform attribute is
    // left open in turn, so the caller's next quote closes it.
    out += "\" transform=\"";
    append_translate_rotate(out, cx, cy, rotation);
    // SVG applies the rightmost transform first: the centre moves to the origin, the rotation
    // follows, and the first translate moves it back.
    out += " translate(";
    append_fixed(out, -cx);
    out += ' ';
    append_fixed(out, -cy);
    out += ')';
}

}  // namespace lumo
