#pragma once

#include <ostream>
#include <string>

#include "technology/layer_spec.h"

namespace lumo {

// "#rrggbb" (lower case, alpha not written).
std::string color_to_hex(const LayerColor& color);
// The colour darkened for display on a light page: unchanged up to luminance 0.5, scaled down smoothly
// to 45% at luminance 0.9 and above; alpha unchanged.
LayerColor light_page_color(const LayerColor& color);
// The lines (or the dot) of one hatch tile of size `tile`, in colour `color` with stroke width `width`.
void write_pattern_shapes(std::ostream& out, FillPattern pattern, double tile, const std::string& color, double width);

}  // namespace lumo
