#pragma once

// Exact integer predicates shared by the geometry sources. Intermediate values may exceed
// 128 bits for coordinates near the 64-bit limits; those rare cases fall back to wider
// arithmetic inside exact.cpp, so this header stays light.

#include <cstdint>
#include <limits>
#include <vector>

#include "base/units.h"

namespace lumo {

using Int128 = __int128;

constexpr Int128 INT128_MAX_VALUE = static_cast<Int128>((~static_cast<unsigned __int128>(0)) >> 1);
constexpr Int128 INT128_MIN_VALUE = -INT128_MAX_VALUE - 1;

// Sign (-1, 0, 1) of the cross product (a - o) x (b - o), exact for all 64-bit inputs.
int orientation_sign(const IntPoint& o, const IntPoint& a, const IntPoint& b);

// Whether the closed segments ab and cd share a point, exact for all 64-bit inputs.
bool segments_meet(const IntPoint& a, const IntPoint& b, const IntPoint& c, const IntPoint& d);

// Twice the signed area of a ring (sum of the fan cross products about the first point),
// exact; saturates to the 128-bit range when the true value lies outside it.
Int128 ring_double_area(const std::vector<IntPoint>& ring);

// Twice the signed area (as ring_double_area) and the bounds of a ring, with its repeated vertices dropped
// afterwards (as remove_repeated_vertices). The ring is read in `chunks` parts, on as many threads.
Int128 measure_ring(std::vector<IntPoint>& ring, IntBox& bounds, unsigned chunks);

// Sign of the ring's signed area, exact for all inputs.
int ring_area_sign(const std::vector<IntPoint>& ring);

// Rounds half away from zero to a 64-bit integer, clamping at the ends of the range (NaN gives 0).
// Sets `overflow` when clamping happened.
int64_t round_to_int64(double value, bool& overflow);
inline int64_t round_to_int64(double value) {
    bool overflow = false;
    return round_to_int64(value, overflow);
}

// Clamps a 128-bit value to the 64-bit range, setting `overflow` when it does.
inline int64_t clamp_to_int64(Int128 value, bool& overflow) {
    if (value > std::numeric_limits<int64_t>::max()) {
        overflow = true;
        return std::numeric_limits<int64_t>::max();
    }
    if (value < std::numeric_limits<int64_t>::min()) {
        overflow = true;
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

// Converts an exact 128-bit integer to the nearest double.
double int128_to_double(Int128 value);

// Direction (radians, as atan2) of the line from `origin` to `end`, from the exact difference.
double axis_angle(const IntPoint& end, const IntPoint& origin);

// A side of a box, or its middle along one axis.
enum class BoxSide { min_x, min_y, max_x, max_y, mid_x, mid_y };

// The coordinate of a side, or of a middle rounded toward zero to a whole unit, exactly.
inline Int128 box_side(const IntBox& box, BoxSide side) {
    switch (side) {
        case BoxSide::min_x: return box.min.x;
        case BoxSide::min_y: return box.min.y;
        case BoxSide::max_x: return box.max.x;
        case BoxSide::max_y: return box.max.y;
        case BoxSide::mid_x: return (Int128(box.min.x) + box.max.x) / 2;
        default: return (Int128(box.min.y) + box.max.y) / 2;
    }
}

}  // namespace lumo
