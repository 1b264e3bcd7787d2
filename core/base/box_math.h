#pragma once

// Small operations on boxes (minimum corner, then maximum corner).

#include <algorithm>

#include "base/units.h"

namespace lumo {

// (a + b) / 2 truncated toward zero, without overflow.
constexpr int64_t truncated_midpoint(int64_t a, int64_t b) {
    return static_cast<int64_t>((static_cast<__int128>(a) + b) / 2);
}

// The integer centre of a box, each coordinate halved toward zero.
constexpr IntPoint box_center(const IntBox& box) {
    return {truncated_midpoint(box.min.x, box.max.x), truncated_midpoint(box.min.y, box.max.y)};
}

// The box spanned by two corners given in any order.
constexpr IntBox box_from_corners(const IntPoint& a, const IntPoint& b) {
    return {{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)}};
}

// Each corner coordinate times the factor; a negative factor exchanges the corners so that the
// minimum comes first again.
inline DoubleBox scale_box(const IntBox& box, double factor) {
    const DoublePoint low{double(box.min.x) * factor, double(box.min.y) * factor};
    const DoublePoint high{double(box.max.x) * factor, double(box.max.y) * factor};
    if (factor < 0) return {high, low};
    return {low, high};
}

}  // namespace lumo
