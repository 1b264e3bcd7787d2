#pragma once

#include <string>

#include "base/units.h"

namespace lumo {

// A complete one-line SVG document around a body drawn in user units with y up: the view box is the
// bounds widened by 5% of their larger side, the body is flipped by a "scale(1 -1)" group, and the fixed
// style rules (widths in hundredths of the view box height over the scale; labels flipped back) and port
// and connection symbols are followed by the extra ones given. Numbers fixed with six decimals.
std::string make_svg_document(const std::string& body, const DoubleBox& bounds, double scale,
                              const std::string& extra_style, const std::string& extra_definitions);

// Appends `" transform="translate(cx cy) rotate(r) translate(-cx -cy)` for a rotation about (cx, cy),
// closing the attribute before it; nothing for no rotation.
void append_svg_rotation(std::string& out, double cx, double cy, double rotation);

// The document of one planar structure: bounds in database units, scale 1, no extra rules.
std::string make_svg_document(const std::string& body, const IntBox& bounds);

}  // namespace lumo
