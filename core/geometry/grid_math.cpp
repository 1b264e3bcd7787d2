/*
 * Rounds database coordinates to grid multiples and computes S bend lengths, using 128-bit
 * integers where a product could leave the 64-bit range.
 */
#include "geometry/grid_math.h"

#include <cmath>

#include "base/units.h"

namespace lumo {

namespace {

// Multiple of step rounded down (or up), brought back into the 64-bit range when it leaves it.
int64_t round_to_step(int64_t value, int64_t step, bool up) {
    const __int128 v = value;
    __int128 q = v / step;
    // Division truncates toward zero, so only one direction needs a correction for each sign: -7
    // with step 5 has q = -1, which gives -5 rounded up and, after the correction, -10 rounded
    // down.
    if (v % step != 0) q += up ? (v > 0 ? 1 : 0) : (v < 0 ? -1 : 0);
    const __int128 result = q * step;
    if (result > INT64_MAX) return static_cast<int64_t>(result - step);
    if (result < INT64_MIN) return static_cast<int64_t>(result + step);
    return static_cast<int64_t>(result);
}

}  // namespace

int64_t grid_floor_value(int64_t value, int64_t step) { return round_to_step(value, step, false); }

int64_t grid_ceil_value(int64_t value, int64_t step) { return round_to_step(value, step, true); }

int64_t ideal_s_bend_length(int64_t offset, int64_t radius, bool meander, int64_t grid) {
    const __int128 two_r = static_cast<__int128>(radius) * 2;
    if (offset >= two_r && (!meander || offset >= 2 * two_r))
        return two_r > INT64_MAX ? INT64_MAX : static_cast<int64_t>(two_r);
    const double a = double(offset), r = double(radius);
    // Two equal arcs span sqrt(4ra - a^2): r = 10 and a = 4 give 12, which a grid of 5 turns into
    // 15.
    const double length = std::sqrt((4 * r - a) * a);
    const double steps = std::ceil(length / double(grid));
    if (steps * double(grid) >= 9.2e18) return INT64_MAX;
    return static_cast<int64_t>(steps) * grid;
}

}  // namespace lumo
