#include "geometry/exact.h"

#include "base/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>

namespace lumo {

namespace {

using Wide = boost::multiprecision::int256_t;

Wide to_wide(Int128 v) {
    const bool negative = v < 0;
    unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    Wide result = static_cast<uint64_t>(magnitude >> 64);
    result <<= 64;
    result += static_cast<uint64_t>(magnitude);
    return negative ? Wide(-result) : result;
}

Int128 saturate(const Wide& v) {
    if (v > to_wide(INT128_MAX_VALUE)) return INT128_MAX_VALUE;
    if (v < to_wide(INT128_MIN_VALUE)) return INT128_MIN_VALUE;
    const bool negative = v < 0;
    Wide magnitude = negative ? Wide(-v) : v;
    const uint64_t low = static_cast<uint64_t>(magnitude & Wide(std::numeric_limits<uint64_t>::max()));
    const uint64_t high = static_cast<uint64_t>(magnitude >> 64);
    const unsigned __int128 u = (static_cast<unsigned __int128>(high) << 64) | low;
    return negative ? static_cast<Int128>(-u) : static_cast<Int128>(u);
}

int sign_of(const Wide& v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Cross product of (a - o) and (b - o) in 128 bits; false when an intermediate overflows.
bool cross_128(const IntPoint& o, const IntPoint& a, const IntPoint& b, Int128& result) {
    const Int128 ax = Int128(a.x) - o.x, ay = Int128(a.y) - o.y;
    const Int128 bx = Int128(b.x) - o.x, by = Int128(b.y) - o.y;
    Int128 p, q;
    if (__builtin_mul_overflow(ax, by, &p)) return false;
    if (__builtin_mul_overflow(ay, bx, &q)) return false;
    return !__builtin_sub_overflow(p, q, &result);
}

Wide cross_wide(const IntPoint& o, const IntPoint& a, const IntPoint& b) {
    const Wide ax = Wide(a.x) - o.x, ay = Wide(a.y) - o.y;
    const Wide bx = Wide(b.x) - o.x, by = Wide(b.y) - o.y;
    return ax * by - ay * bx;
}

Wide ring_double_area_wide(const std::vector<IntPoint>& ring) {
    Wide sum = 0;
    for (std::size_t i = 1; i + 1 < ring.size(); i++) sum += cross_wide(ring[0], ring[i], ring[i + 1]);
    return sum;
}

// Sum of the fan terms `term(a - o, b - o)` over consecutive points a, b after the first point o (ring of at
// least two points); the caller picks a term that cannot overflow for the ring's coordinate range.
template <class Term>
Int128 fan_sum(const std::vector<IntPoint>& ring, Term term) {
    const IntPoint& o = ring[0];
    Int128 total = 0;
    int64_t ax = ring[1].x - o.x, ay = ring[1].y - o.y;
    for (std::size_t i = 2; i < ring.size(); i++) {
        const int64_t bx = ring[i].x - o.x, by = ring[i].y - o.y;
        total += term(ax, ay, bx, by);
        ax = bx;
        ay = by;
    }
    return total;
}

// Twice the area in 128 bits; false on overflow. The coordinate ranges `box` (of every point of the ring)
// choose the arithmetic.
bool ring_double_area_128(const std::vector<IntPoint>& ring, const IntBox& box, Int128& sum) {
    const int64_t low_x = box.min.x, high_x = box.max.x, low_y = box.min.y, high_y = box.max.y;
    const std::size_t n = ring.size();
    // Summed in a local: through the reference every step would be stored (it could alias the ring).
    Int128 total = 0;
    auto done = [&](bool ok) {
        sum = total;
        return ok;
    };
    // Coordinates below 2^30: the shoelace terms fit 64 bits and their sum is the fan's.
    constexpr int64_t small = int64_t(1) << 30;
    if (low_x > -small && high_x < small && low_y > -small && high_y < small) {
        for (std::size_t i = 0; i < n; i++) {
            const IntPoint& a = ring[i];
            const IntPoint& b = ring[i + 1 == n ? 0 : i + 1];
            total += Int128(a.x * b.y - b.x * a.y);
        }
        return done(true);
    }
    const IntPoint& o = ring[0];
    // Differences from the first point below 2^31: each fan term (two products below 2^62) fits 64 bits.
    constexpr uint64_t near = uint64_t(1) << 31;
    if (uint64_t(high_x) - uint64_t(low_x) < near && uint64_t(high_y) - uint64_t(low_y) < near) {
        total = fan_sum(ring, [](int64_t ax, int64_t ay, int64_t bx, int64_t by) { return Int128(ax * by - ay * bx); });
        return done(true);
    }
    // Differences below 2^40: each fan term is below 2^81 in magnitude and no ring in memory has the 2^46
    // of them that could overflow the sum.
    constexpr uint64_t wide = uint64_t(1) << 40;
    if (uint64_t(high_x) - uint64_t(low_x) < wide && uint64_t(high_y) - uint64_t(low_y) < wide) {
        total = fan_sum(ring, [](int64_t ax, int64_t ay, int64_t bx, int64_t by) { return Int128(ax) * by - Int128(ay) * bx; });
        return done(true);
    }
    // With every difference from the first point inside (-2^63, 2^63) no product or cross term overflows.
    const Int128 int64_low = std::numeric_limits<int64_t>::min(), int64_high = std::numeric_limits<int64_t>::max();
    const bool narrow = Int128(high_x) - o.x <= int64_high && Int128(low_x) - o.x > int64_low &&
                        Int128(high_y) - o.y <= int64_high && Int128(low_y) - o.y > int64_low;
    if (narrow) {
        for (std::size_t i = 1; i + 1 < n; i++) {
            const IntPoint &a = ring[i], &b = ring[i + 1];
            const Int128 c = Int128(a.x - o.x) * (b.y - o.y) - Int128(a.y - o.y) * (b.x - o.x);
            if (__builtin_add_overflow(total, c, &total)) return done(false);
        }
        return done(true);
    }
    for (std::size_t i = 1; i + 1 < ring.size(); i++) {
        Int128 c;
        if (!cross_128(ring[0], ring[i], ring[i + 1], c)) return done(false);
        if (__builtin_add_overflow(total, c, &total)) return done(false);
    }
    return done(true);
}

bool ring_double_area_128(const std::vector<IntPoint>& ring, Int128& sum) {
    IntBox box = IntBox::empty();
    for (const IntPoint& p : ring) box.add(p);
    return ring_double_area_128(ring, box, sum);
}

// ring_double_area with the ring's bounds known. The box must cover every point of the ring: a smaller one
// sends it to 64-bit arithmetic that overflows, so only the callers here, which find the box themselves, pass it.
Int128 ring_double_area(const std::vector<IntPoint>& ring, const IntBox& box) {
    if (ring.size() < 3) return 0;
    Int128 sum;
    if (ring_double_area_128(ring, box, sum)) return sum;
    return saturate(ring_double_area_wide(ring));
}

}  // namespace

int orientation_sign(const IntPoint& o, const IntPoint& a, const IntPoint& b) {
    Int128 c;
    if (cross_128(o, a, b, c)) return c > 0 ? 1 : (c < 0 ? -1 : 0);
    return sign_of(cross_wide(o, a, b));
}

namespace {

// p lies in the box of segment ab.
bool in_segment_box(const IntPoint& p, const IntPoint& a, const IntPoint& b) {
    return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
           p.y <= std::max(a.y, b.y);
}

}  // namespace

bool segments_meet(const IntPoint& a, const IntPoint& b, const IntPoint& c, const IntPoint& d) {
    const int o1 = orientation_sign(a, b, c), o2 = orientation_sign(a, b, d);
    const int o3 = orientation_sign(c, d, a), o4 = orientation_sign(c, d, b);
    if (o1 * o2 < 0 && o3 * o4 < 0) return true;
    return (o1 == 0 && in_segment_box(c, a, b)) || (o2 == 0 && in_segment_box(d, a, b)) ||
           (o3 == 0 && in_segment_box(a, c, d)) || (o4 == 0 && in_segment_box(b, c, d));
}

Int128 ring_double_area(const std::vector<IntPoint>& ring) {
    IntBox box = IntBox::empty();
    for (const IntPoint& p : ring) box.add(p);
    return ring_double_area(ring, box);
}

namespace {

// Term of the shoelace sum about the origin, modulo 2^128 (each product of two 64-bit values is exact).
[[gnu::always_inline]] inline unsigned __int128 shoelace_term(const IntPoint& a, const IntPoint& b) {
    return static_cast<unsigned __int128>(Int128(a.x) * b.y) - static_cast<unsigned __int128>(Int128(a.y) * b.x);
}

// Whether the twice area is the shoelace sum modulo 2^128 read as a signed value: with every point within
// 2^40 of every other in each coordinate the sum equals the fan about the first point, whose terms are below
// 2^81, and no ring in memory has the 2^46 of them that could take it beyond 2^127.
bool shoelace_exact(const IntBox& box) {
    constexpr uint64_t wide = uint64_t(1) << 40;
    return uint64_t(box.max.x) - uint64_t(box.min.x) < wide && uint64_t(box.max.y) - uint64_t(box.min.y) < wide;
}

}  // namespace

Int128 measure_ring(std::vector<IntPoint>& ring, IntBox& bounds, unsigned chunks) {
    const std::size_t n = ring.size();
    chunks = unsigned(std::clamp<std::size_t>(chunks, 1, std::max<std::size_t>(n, 1)));
    bounds = IntBox::empty();
    if (n == 0) return 0;
    IntPoint* points = ring.data();
    // Repeated vertices add nothing to the shoelace sum (a term of a point and its repeat is zero), so it is
    // summed as the ring comes, modulo 2^128: exact when the bounds found alongside allow for it. It starts
    // with the closing term, zero when the last point repeats the first.
    unsigned __int128 sum = shoelace_term(points[n - 1], points[0]);
    if (chunks == 1) {
        // One pass drops the repeats, finds the bounds and sums the shoelace. Up to the first repeat nothing
        // moves. From there a point's predecessor in the ring as it came equals the last point kept, and a
        // repeat changes neither the bounds nor the sum: it is skipped, every other point is written after
        // the kept ones.
        IntBox box = IntBox::empty();
        box.add(points[0]);
        const IntPoint* const end = points + n;
        const IntPoint* p = points + 1;
        for (; p != end; ++p) {
            const IntPoint a = p[-1], b = *p;
            if (b == a) break;
            box.add(b);
            sum += shoelace_term(a, b);
        }
        IntPoint* kept_end = points + (p - points);
        IntPoint last = p[-1];
        for (; p != end; ++p) {
            const IntPoint b = *p;
            if (b == last) [[unlikely]]
                continue;
            *kept_end++ = b;
            box.add(b);
            sum += shoelace_term(last, b);
            last = b;
        }
        const std::size_t kept = std::size_t(kept_end - points);
        ring.resize(kept);
        // A closing point equal to the first leaves the box as it is.
        if (kept >= 2 && ring.back() == ring.front()) ring.pop_back();
        bounds = box;
    } else {
        struct Part {
            IntBox box = IntBox::empty();
            unsigned __int128 sum = 0;
            std::size_t repeat = SIZE_MAX;  // first i with a repeat at i + 1
        };
        std::vector<Part> parts(chunks);
        auto measure = [&](std::size_t c) {
            const std::size_t begin = n * c / chunks, end = n * (c + 1) / chunks;
            Part& part = parts[c];
            IntBox box = IntBox::empty();
            unsigned __int128 part_sum = 0;
            std::size_t repeat = SIZE_MAX;
            const std::size_t stop = std::min(end, n - 1);
            for (std::size_t i = begin; i < stop; i++) {
                const IntPoint a = points[i];
                box.add(a);
                const IntPoint b = points[i + 1];
                if (a == b && repeat == SIZE_MAX) [[unlikely]]
                    repeat = i;
                part_sum += shoelace_term(a, b);
            }
            if (end == n) box.add(points[n - 1]);
            part.box = box;
            part.sum = part_sum;
            part.repeat = repeat;
        };
        parallel_for(chunks, chunks, measure);
        std::size_t repeat = SIZE_MAX;
        for (const Part& part : parts) {
            bounds.merge(part.box);
            sum += part.sum;
            repeat = std::min(repeat, part.repeat);
        }
        // Drops the repeats from the first one on (with none inside, only a closing repeat).
        remove_repeated_vertices(ring, repeat);
    }
    if (ring.size() < 3) return 0;
    if (shoelace_exact(bounds)) return static_cast<Int128>(sum);
    return ring_double_area(ring, bounds);
}

RingPart measure_part(const IntPoint* points, std::size_t count) {
    RingPart part;
    part.size = count;
    if (count == 0) return part;
    part.first = points[0];
    part.last = points[count - 1];
    part.before_last = points[count >= 2 ? count - 2 : 0];
    IntBox box = IntBox::empty();
    unsigned __int128 sum = 0;
    std::size_t repeat = SIZE_MAX;
    for (std::size_t i = 0; i + 1 < count; i++) {
        const IntPoint a = points[i], b = points[i + 1];
        box.add(a);
        if (a == b && repeat == SIZE_MAX) [[unlikely]]
            repeat = i;
        sum += shoelace_term(a, b);
    }
    part.box = box;
    part.sum = sum;
    part.repeat = repeat;
    if (count >= 2) part.last_term = shoelace_term(points[count - 2], points[count - 1]);
    return part;
}

void RingMeasure::add(const RingPart& part, bool skip_first, bool skip_last) {
    const std::size_t skipped = std::size_t(skip_first) + std::size_t(skip_last);
    if (part.size <= skipped) return;
    // A skipped first point equals the last one before, so the part's first pair is the ring's pair across.
    unsigned __int128 sum = part.sum;
    IntBox box = part.box;
    std::size_t repeat = part.repeat;
    IntPoint last = part.last;
    if (skip_last) {
        sum -= part.last_term;
        if (repeat == part.size - 2) repeat = SIZE_MAX;
        last = part.before_last;
    } else {
        box.add(part.last);
    }
    // Ring index of part point k is size_ + k - skip_first; a repeat at k names the pair (k, k + 1).
    if (repeat != SIZE_MAX) repeat_ = std::min(repeat_, size_ + repeat - std::size_t(skip_first));
    if (size_ == 0) {
        first_ = part.first;
    } else if (!skip_first) {
        sum += shoelace_term(last_, part.first);
        if (last_ == part.first) repeat_ = std::min(repeat_, size_ - 1);
    }
    box_.merge(box);
    sum_ += sum;
    size_ += part.size - skipped;
    last_ = last;
}

Int128 RingMeasure::finish(std::vector<IntPoint>& ring, IntBox& bounds) const {
    bounds = box_;
    if (size_ == 0) return 0;
    const unsigned __int128 sum = sum_ + shoelace_term(last_, first_);
    remove_repeated_vertices(ring, repeat_);
    if (ring.size() < 3) return 0;
    if (shoelace_exact(bounds)) return static_cast<Int128>(sum);
    return ring_double_area(ring, bounds);
}

int ring_area_sign(const std::vector<IntPoint>& ring) {
    if (ring.size() < 3) return 0;
    Int128 sum;
    if (ring_double_area_128(ring, sum)) return sum > 0 ? 1 : (sum < 0 ? -1 : 0);
    return sign_of(ring_double_area_wide(ring));
}

int64_t round_to_int64(double value, bool& overflow) {
    if (std::isnan(value)) {
        overflow = true;
        return 0;
    }
    // 2^63 is exactly representable; every double below it rounds into range.
    if (value >= 9223372036854775808.0) {
        overflow = true;
        return std::numeric_limits<int64_t>::max();
    }
    if (value < -9223372036854775808.0) {
        overflow = true;
        return std::numeric_limits<int64_t>::min();
    }
    const double r = std::round(value);
    if (r >= 9223372036854775808.0) {
        overflow = true;
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(r);
}

double int128_to_double(Int128 value) {
    // The high part carries the magnitude; the low part is added with a single rounding
    // step only when it can still matter.
    const bool negative = value < 0;
    unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1
                                           : static_cast<unsigned __int128>(value);
    const double result = static_cast<double>(magnitude);  // correctly rounded by the compiler runtime
    return negative ? -result : result;
}

double axis_angle(const IntPoint& end, const IntPoint& origin) {
    return std::atan2(double(Int128(end.y) - origin.y), double(Int128(end.x) - origin.x));
}

}  // namespace lumo
