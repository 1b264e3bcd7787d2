#pragma once

// Exact integer predicates shared by the geometry sources. Intermediate values may exceed
// 128 bits for coordinates near the 64-bit limits; those rare cases fall back to wider
// arithmetic inside exact.cpp, so this header stays light.

#include <cstddef>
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

// What measure_ring needs of consecutive ring points, taken where they were made (while they are in that
// thread's cache), so that a ring laid out from such parts is measured without reading it again.
struct RingPart {
    std::size_t size = 0;
    IntPoint first{};
    IntPoint last{};
    IntPoint before_last{};        // the first point when there is only one
    IntBox box = IntBox::empty();  // of every point but the last
    unsigned __int128 sum = 0;     // shoelace terms of neighbouring points, modulo 2^128
    unsigned __int128 last_term = 0;  // the term of the last two points
    std::size_t repeat = SIZE_MAX;    // first i with points[i] == points[i + 1]
};
RingPart measure_part(const IntPoint* points, std::size_t count);

// measure_ring of a ring laid out from measured parts, in the order they are added.
class RingMeasure {
public:
    // The part's points follow the points added before, without its first point when `skip_first` (which
    // must then repeat the last point added before; not for the first points added) and without its last
    // when `skip_last`.
    void add(const RingPart& part, bool skip_first = false, bool skip_last = false);
    // Points added so far.
    std::size_t size() const { return size_; }
    // measure_ring's twice area and bounds of `ring`, which holds the points added, with its repeats dropped.
    Int128 finish(std::vector<IntPoint>& ring, IntBox& bounds) const;

private:
    std::size_t size_ = 0;
    IntPoint first_{}, last_{};
    IntBox box_ = IntBox::empty();
    unsigned __int128 sum_ = 0;
    std::size_t repeat_ = SIZE_MAX;
};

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
