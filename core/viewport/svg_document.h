#pragma once

#include <string>

#include "base/units.h"

namespace lumo {

// A complete SVG document around a body drawn in user units with y up: the view box is the bounds
// widened by 5% of their larger side, the body is flipped by a "scale(1 -1)" group, and the style
// block and symbol definitions are followed by the extra ones given.
std::string make_svg_document(const std::string& body, const DoubleBox& bounds, double scale,
                              const std::string& extra_style, const std::string& extra_definitions);

// The document of one planar structure: bounds in database units, scale 1, no extra rules.
std::string make_svg_document(const std::string& body, const IntBox& bounds);

}  // namespace lumo
