#pragma once

// What the rasteriser's files (raster*.cpp) share: the inline helpers of its hot paths, its frame and summary
// records and the small members that every part inlines. Private to those files.
//
// The helpers keep internal linkage (an unnamed namespace), as they had when the rasteriser was one file: every
// call stays direct and each file inlines them as before.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "viewport/requests/placement_bins.h"
#include "viewport/requests/query_state.h"
#include "viewport/requests/raster.h"
#include "viewport/requests/visibility.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

constexpr uint64_t NPOS = VIEWPORT_NPOS;
constexpr double TWO_TO_MINUS_52 = 2.220446049250313e-16;

// std::floor and std::ceil for the sample ranges, without a library call where the value fits int64.
[[gnu::always_inline]] inline double floor_of(double v) {
    if (!(std::fabs(v) < 4503599627370496.0)) return std::floor(v);
    const double t = double(int64_t(v));
    return t > v ? t - 1 : t;
}
[[gnu::always_inline]] inline double ceil_of(double v) {
    if (!(std::fabs(v) < 4503599627370496.0)) return std::ceil(v);
    const double t = double(int64_t(v));
    return t < v ? t + 1 : t;
}

// Set bits of a word, inline (std::popcount becomes a library call without the instruction set's own);
// `instruction` is cpu_counts_bits().
inline uint32_t bit_count(uint32_t v, [[maybe_unused]] bool instruction) {
#if defined(__x86_64__)
    if (instruction) {
        uint32_t n;
        asm("popcntl %1, %0" : "=r"(n) : "rm"(v));
        return n;
    }
#endif
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// Set bits of a 64-bit word, inline.
[[gnu::always_inline]] inline uint64_t bit_count64(uint64_t v, [[maybe_unused]] bool instruction) {
#if defined(__x86_64__)
    if (instruction) {
        uint64_t n;
        asm("popcntq %1, %0" : "=r"(n) : "rm"(v));
        return n;
    }
#endif
    v = v - ((v >> 1) & 0x5555555555555555u);
    v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
    return (((v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu) * 0x0101010101010101u) >> 56;
}

// Bits [from, to) of a 32-bit word (from < to <= 32).
[[gnu::always_inline]] inline uint32_t word_mask(uint64_t from, uint64_t to) {
    return (to == 32 ? ~0u : (1u << to) - 1) & ~((1u << from) - 1);
}

// std::round (halves away from zero) without a library call.
inline double round_half_away(double v) {
    if (!(std::fabs(v) < 4503599627370496.0)) return v;
    const double t = double(int64_t(v));
    const double r = v - t;
    if (r >= 0.5) return t + 1;
    if (r <= -0.5) return t - 1;
    return t;
}

inline bool finite_point(const DoublePoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

inline bool finite_ordered(const DoubleBox& b) {
    return finite_point(b.min) && finite_point(b.max) && b.min.x <= b.max.x && b.min.y <= b.max.y;
}

// An exact integer sum or difference as a double: through int64 where it fits (the same value, so the same
// rounding), else through 128 bits.
inline double exact_sum(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_add_overflow(a, b, &r) ? double(__int128(a) + b) : double(r);
}
inline double exact_difference(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_sub_overflow(a, b, &r) ? double(__int128(a) - b) : double(r);
}

// The midpoint of integer bounds in user units, the sums taken exactly.
inline DoublePoint geometry_bounds_center(const IntBox& b) {
    return {exact_sum(b.min.x, b.max.x) / 200000.0, exact_sum(b.min.y, b.max.y) / 200000.0};
}

// Columns and rows non-zero, every step in use longer than the rounding of its components, and two steps in
// use not parallel.
inline bool has_independent_steps(const ViewportPlacement& P) {
    if (P.columns == 0 || P.rows == 0) return false;
    const bool use_columns = P.columns > 1, use_rows = P.rows > 1;
    double k = 1;
    if (use_columns) k = std::max({k, std::fabs(P.column_step.x), std::fabs(P.column_step.y)});
    if (use_rows) k = std::max({k, std::fabs(P.row_step.x), std::fabs(P.row_step.y)});
    if (use_columns && !(std::hypot(P.column_step.x, P.column_step.y) > TWO_TO_MINUS_52 * k)) return false;
    if (use_rows && !(std::hypot(P.row_step.x, P.row_step.y) > TWO_TO_MINUS_52 * k)) return false;
    if (use_columns && use_rows) {
        const double det = P.column_step.x * P.row_step.y - P.column_step.y * P.row_step.x;
        if (!(std::fabs(det) > TWO_TO_MINUS_52 * k * k)) return false;
    }
    return true;
}

// floor(2 q) for the quotient q = d / units as the division rounds it (the pixel floor(q) doubled plus the
// half it falls in); the reciprocal decides unless the product lies within its rounding of an integer.
// False when q is not finite.
inline bool doubled_floor(double d, double units, double inverse, double& out) {
    const double s = 2 * (d * inverse);
    if (std::fabs(s) < 1e8) {
        const double k = floor_of(s);
        if (s - k > 1e-6 && k + 1 - s > 1e-6) {
            out = k;
            return true;
        }
    }
    const double q = d / units;
    if (!std::isfinite(q)) return false;
    out = floor_of(2 * q);
    return true;
}

// The corners that triangles a and b over the points of a box leave out, for point 0 at corner `first` and its
// side to point 1 along x (next 1) or y (next 2), as sample_box_halves gives them; false when either is not
// three of the corners.
inline bool halves_missing(unsigned first, unsigned next, const ViewportTriangle& a, const ViewportTriangle& b,
                           uint64_t base, unsigned (&missing)[2]) {
    const unsigned corner[4] = {first, first ^ next, first ^ 3, first ^ next ^ 3};
    const ViewportTriangle* halves[2] = {&a, &b};
    for (unsigned h = 0; h < 2; h++) {
        const ViewportTriangle& t = *halves[h];
        const uint64_t l0 = t[0] - base, l1 = t[1] - base, l2 = t[2] - base;
        if ((l0 | l1 | l2) >= 4) return false;
        const unsigned c0 = corner[l0], c1 = corner[l1], c2 = corner[l2];
        missing[h] = 6 - c0 - c1 - c2;
        if (missing[h] > 3 || ((1u << c0) | (1u << c1) | (1u << c2) | (1u << missing[h])) != 15) return false;
    }
    return true;
}

// Whether p are the corners of a box of some extent in ring order (sides 0-1 and 2-3 along one axis, 1-2 and 3-0
// along the other): then the box's bounds in x and y, `along_x` when side 0-1 runs along x, and point 0's
// corner (bit 0 when its x is the larger, bit 1 its y); point 2 is the opposite one.
inline bool box_corners(const DoublePoint (&p)[4], double (&x)[2], double (&y)[2], bool& along_x,
                        unsigned& corner) {
    // Which coordinates of two points agree: bit 0 for x, bit 1 for y.
    unsigned agree01, agree12, agree23, agree30, agree02;
#if defined(__SSE2__)
    {
        const __m128d p0 = _mm_loadu_pd(&p[0].x), p1 = _mm_loadu_pd(&p[1].x);
        const __m128d p2 = _mm_loadu_pd(&p[2].x), p3 = _mm_loadu_pd(&p[3].x);
        agree01 = unsigned(_mm_movemask_pd(_mm_cmpeq_pd(p0, p1)));
        agree12 = unsigned(_mm_movemask_pd(_mm_cmpeq_pd(p1, p2)));
        agree23 = unsigned(_mm_movemask_pd(_mm_cmpeq_pd(p2, p3)));
        agree30 = unsigned(_mm_movemask_pd(_mm_cmpeq_pd(p3, p0)));
        agree02 = unsigned(_mm_movemask_pd(_mm_cmpeq_pd(p0, p2)));
    }
#else
    const auto agree = [&](unsigned i, unsigned j) {
        return unsigned(p[i].x == p[j].x) + 2 * unsigned(p[i].y == p[j].y);
    };
    agree01 = agree(0, 1), agree12 = agree(1, 2), agree23 = agree(2, 3), agree30 = agree(3, 0), agree02 = agree(0, 2);
#endif
    // Opposite corners 0 and 2 apart both ways; then sides along x, y, x, y agree in y, x, y, x only (pattern
    // 0x66), or along y, x, y, x in x, y, x, y only (0x99).
    const unsigned sides = agree01 | agree12 << 2 | agree23 << 4 | agree30 << 6;
    if (agree02 != 0 || (sides != 0x66 && sides != 0x99)) return false;
    const bool high_x = p[0].x > p[2].x, high_y = p[0].y > p[2].y;
    x[0] = high_x ? p[2].x : p[0].x, x[1] = high_x ? p[0].x : p[2].x;
    y[0] = high_y ? p[2].y : p[0].y, y[1] = high_y ? p[0].y : p[2].y;
    along_x = sides == 0x66;
    corner = unsigned(high_x) + 2 * unsigned(high_y);
    return true;
}

// The first four mapped points in samples, as to_samples gives them; false when one of them is not finite.
inline bool four_samples(const ViewportRasterParams& params, const double* mapped_x, const double* mapped_y,
                         DoublePoint (&samples)[4]) {
#if defined(__SSE2__)
    const __m128d ox = _mm_set1_pd(params.image.min.x), oy = _mm_set1_pd(params.image.min.y);
    const __m128d kx = _mm_set1_pd(params.samples_per_unit_x), ky = _mm_set1_pd(params.samples_per_unit_y);
    // v - v is 0 for a finite v and NaN otherwise.
    __m128d finite = _mm_setzero_pd();
    for (unsigned k = 0; k < 4; k += 2) {
        const __m128d vx = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(&mapped_x[k]), ox), kx);
        const __m128d vy = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(&mapped_y[k]), oy), ky);
        _mm_storeu_pd(&samples[k].x, _mm_unpacklo_pd(vx, vy));
        _mm_storeu_pd(&samples[k + 1].x, _mm_unpackhi_pd(vx, vy));
        finite = _mm_add_pd(finite, _mm_add_pd(_mm_sub_pd(vx, vx), _mm_sub_pd(vy, vy)));
    }
    return _mm_movemask_pd(_mm_cmpeq_pd(finite, _mm_setzero_pd())) == 3;
#else
    bool sampled = true;
    for (unsigned k = 0; k < 4; k++) {
        samples[k] = {(mapped_x[k] - params.image.min.x) * params.samples_per_unit_x,
                      (mapped_y[k] - params.image.min.y) * params.samples_per_unit_y};
        sampled = sampled && finite_point(samples[k]);
    }
    return sampled;
#endif
}

}  // namespace

struct ViewportRasterizer::Frame {
    uint64_t cell = 0;
    uint64_t node = 0;
    ViewportTransform transform;
    DoubleBox clip{};
    uint64_t depth = 0;
    uint64_t next_placement = 0;
    uint64_t placement_end = 0;
    ViewportPlacement placement;
    uint64_t child_node = NPOS;
    ViewportTransform linear;
    DoubleBox child_box{};
    // The frame's transform composed with the placement's linear part, and the child's bounds through it
    // before the translation (the same for every instance of the placement).
    ViewportTransform composed_linear;
    DoubleBox child_world{};
    bool composed_invertible = false;
    IndexRange columns, rows;
    uint64_t column = 0, row = 0;
    uint64_t offset_cursor = 0;
    // The last memo lookup of the placement's subtree summary that hit: replayed (same probes, same answer)
    // while the memo is unchanged.
    uint64_t summary_generation = NPOS;
    uint64_t summary_probes = 0;
    int64_t summary_top = -1;
    bool summary_filtered = false;
    // Serial of the axis tables built for the placement; 0 before, NPOS when there are none.
    uint64_t tables = 0;
    // The words [first, end) of the tables' column mask that hold samples.
    uint64_t mask_first = 0, mask_end = 0;
    bool initialised = false;
    bool iterating = false;
    // With binned placements: the ones to walk (ascending) and the next of them; the others pass with their step.
    bool listed = false;
    uint64_t listed_next = 0;
    std::vector<uint64_t> walk;
    uint64_t walk_bytes = 0;  // charged to the budget for `walk`
};

struct ViewportRasterizer::Summary {
    uint64_t cell = NPOS;
    uint64_t node = 0;
    uint64_t budget = 0;
    int64_t top = -1;
    bool filtered = false;
};

struct ViewportRasterizer::SummaryEntry {
    uint64_t cell = 0;
    uint64_t node = 0;
    uint64_t budget = 0;
    uint64_t next_placement = 0;
    uint64_t placement_end = 0;
    int64_t top = -1;
    bool filtered = false;
    bool initialised = false;
};

inline bool ViewportRasterizer::account(uint64_t amount) {
    if (memory_used <= RASTER_MEMORY_BUDGET && RASTER_MEMORY_BUDGET - memory_used >= amount) {
        memory_used += amount;
        return true;
    }
    return fail_with(RASTER_FAILED);
}

template <class T>
bool ViewportRasterizer::grow(std::vector<T>& stack, uint64_t needed, uint64_t element_bytes) {
    const uint64_t capacity = stack.capacity();
    if (needed <= capacity) return true;
    const uint64_t next = std::max(needed, capacity + std::max<uint64_t>(1, capacity / 2));
    const auto refuse = [&] {
        std::vector<T>().swap(stack);
        release(capacity * element_bytes);
        return fail_with(RASTER_FAILED);
    };
    if (next > RASTER_MEMORY_BUDGET / element_bytes) return refuse();
    const uint64_t bytes = next * element_bytes;
    if (!(memory_used <= RASTER_MEMORY_BUDGET && RASTER_MEMORY_BUDGET - memory_used >= bytes)) return refuse();
    try {
        stack.reserve(next);
    } catch (const std::bad_alloc&) {
        return refuse();
    }
    memory_used = memory_used - std::min(memory_used, capacity * element_bytes) + bytes;
    return true;
}

inline bool ViewportRasterizer::fills_count(uint64_t layer) const {
    if (mode_ == RasterDisplayMode::filled) return true;
    return mode_ == RasterDisplayMode::hatched && layer < scene_.layers.size() && scene_.layers[layer].pattern != 1;
}

}  // namespace lumo
