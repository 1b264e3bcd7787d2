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
// The same with the ring's bounds known (the box of all its points).
Int128 ring_double_area(const std::vector<IntPoint>& ring, const IntBox& box);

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

}  // namespace lumo
