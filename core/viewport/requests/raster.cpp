// The viewport rasteriser: budgeted bit planes per layer, the scan conversion of points, boxes, triangles and
// outline strokes, and the hierarchy walk on explicit stacks that draws every visible instance meeting the
// tile (arrays only over the index ranges that can meet it, sub-pixel instances as one sample).

#include "viewport/requests/raster.h"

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
#include "viewport/requests/visibility.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

constexpr uint64_t NPOS = VIEWPORT_NPOS;
constexpr double TWO_TO_MINUS_52 = 2.220446049250313e-16;
constexpr double TWO_TO_MINUS_47 = 7.105427357601002e-15;
constexpr uint64_t FRAME_BYTES = 456;
constexpr uint64_t SUMMARY_ENTRY_BYTES = 48;
constexpr uint64_t MEMO_ENTRY_BYTES = 40;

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

// Whether the processor counts bits in one instruction (the build does not assume it); the rasteriser asks
// once and passes the answer to the counts below.
bool cpu_counts_bits() {
#if defined(__x86_64__)
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("popcnt") != 0;
    }();
    return available;
#else
    return false;
#endif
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

// Sets sample i of a row of 32-bit words; returns 1 if it was not set before, else 0.
[[gnu::always_inline]] inline uint64_t set_row_sample(uint32_t* row, uint64_t i) {
    const uint32_t bit = 1u << (i % 32);
    uint32_t& word = row[i / 32];
    const uint64_t added = (word & bit) == 0;
    word |= bit;
    return added;
}

// Sets samples [first, last] (first <= last) of a row of 32-bit words; returns how many were not set before.
[[gnu::always_inline]] inline uint64_t set_sample_run(uint32_t* row, int64_t first, int64_t last,
                                                    bool instruction) {
    if (uint64_t(first) / 32 == uint64_t(last) / 32) {
        // Within one word.
        const uint32_t mask = word_mask(uint64_t(first) % 32, uint64_t(last) % 32 + 1);
        uint32_t& word = row[uint64_t(first) / 32];
        const uint64_t added = uint64_t(bit_count(mask & ~word, instruction));
        word |= mask;
        return added;
    }
    uint64_t added = 0;
    for (uint64_t w = uint64_t(first) / 32; w <= uint64_t(last) / 32; w++) {
        const uint64_t from = std::max(uint64_t(first), 32 * w) - 32 * w;
        const uint64_t to = std::min(uint64_t(last) + 1, 32 * w + 32) - 32 * w;
        const uint32_t mask = word_mask(from, to);
        added += uint64_t(bit_count(mask & ~row[w], instruction));
        row[w] |= mask;
    }
    return added;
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
DoublePoint geometry_bounds_center(const IntBox& b) {
    return {exact_sum(b.min.x, b.max.x) / 200000.0, exact_sum(b.min.y, b.max.y) / 200000.0};
}

// Columns and rows non-zero, every step in use longer than the rounding of its components, and two steps in
// use not parallel.
bool has_independent_steps(const ViewportPlacement& P) {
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

// Indices [ceil a, floor b] widened by p on both sides within [0, n - 1]; false when they cannot be had.
bool raster_index_range(double a, double b, uint64_t n, double p, IndexRange& out) {
    if (!std::isfinite(a) || !std::isfinite(b) || !(p <= 4096)) return false;
    a = ceil_of(a);
    b = floor_of(b);
    const double last = double(n) - 1;
    if (b + p < 0 || a - p > last) {
        out = {0, -1};
        return true;
    }
    out = {int64_t(std::max(a - p, 0.0)), int64_t(std::min(b + p, last))};
    return true;
}

}  // namespace

namespace {

[[gnu::always_inline]] inline SampleSpan span_open(double a, double b, uint64_t n) {
    if (!std::isfinite(a) || !std::isfinite(b) || !(a < b)) return {};
    const double lo = ceil_of(a - 0.5), hi = ceil_of(b - 0.5), size = double(n);
    if (hi <= 0 || lo >= size) return {};
    return {int64_t(std::clamp(lo, 0.0, size)), int64_t(std::clamp(hi, 0.0, size))};
}

[[gnu::always_inline]] inline SampleSpan span_closed(double a, double b, uint64_t n) {
    if (!std::isfinite(a) || !std::isfinite(b) || !(a <= b) || n == 0) return {};
    const double lo = ceil_of(a - 0.5), hi = floor_of(b - 0.5), last = double(n) - 1;
    if (hi < 0 || lo > last) return {};
    const int64_t first = int64_t(std::clamp(lo, 0.0, last)), final = int64_t(std::clamp(hi, 0.0, last));
    return {first, final + 1};
}

#if defined(__SSE2__)
// span_closed of [x[0], x[1]] over n columns and of [y[0], y[1]] over m rows at once (x in lane 0, y in lane 1),
// for finite bounds in order and n, m below 2^30. ceil(a - 0.5) and floor(b - 0.5) are taken of the values
// clamped to [-1, n], which clamps the integers alike and keeps them in int32; a span is then
// [max(lo, 0), min(hi, n - 1) + 1), empty exactly when span_closed's is and else the same.
[[gnu::always_inline]] inline void box_spans(const double (&x)[2], const double (&y)[2], uint64_t n, uint64_t m,
                                             SampleSpan& columns, SampleSpan& rows) {
    const __m128d size = _mm_set_pd(double(int64_t(m)), double(int64_t(n)));
    const __m128d half = _mm_set1_pd(0.5), below = _mm_set1_pd(-1.0);
    const __m128d a = _mm_max_pd(_mm_min_pd(_mm_sub_pd(_mm_set_pd(y[0], x[0]), half), size), below);
    const __m128d b = _mm_max_pd(_mm_min_pd(_mm_sub_pd(_mm_set_pd(y[1], x[1]), half), size), below);
    const __m128i ta = _mm_cvttpd_epi32(a), tb = _mm_cvttpd_epi32(b);
    // The truncations, plus one below a (ceil) and less one above b (floor): lane masks moved to int32 lanes.
    const __m128i up =
        _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmplt_pd(_mm_cvtepi32_pd(ta), a)), _MM_SHUFFLE(3, 3, 2, 0));
    const __m128i down =
        _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpgt_pd(_mm_cvtepi32_pd(tb), b)), _MM_SHUFFLE(3, 3, 2, 0));
    const uint64_t lo = uint64_t(_mm_cvtsi128_si64(_mm_sub_epi32(ta, up)));
    const uint64_t hi = uint64_t(_mm_cvtsi128_si64(_mm_add_epi32(tb, down)));
    columns = {std::max<int64_t>(int32_t(uint32_t(lo)), 0),
               std::min<int64_t>(int32_t(uint32_t(hi)), int64_t(n) - 1) + 1};
    rows = {std::max<int64_t>(int32_t(uint32_t(lo >> 32)), 0),
            std::min<int64_t>(int32_t(uint32_t(hi >> 32)), int64_t(m) - 1) + 1};
}
#endif

// A triangle with a horizontal and a vertical edge (half of an axis-aligned box), in samples and counter-clockwise,
// over at most 32 columns: every sample is tested as fill_triangle tests it, each edge function formed the same
// way, but its row and column terms are formed once per row and per column. The horizontal edge's column term and
// the vertical edge's row term are zeros, which leave the other term's verdict as it is.
struct AxisHalf {
    static constexpr uint64_t MOST_COLUMNS = 32;
    // Up to this many columns, a row's leading columns are found at once rather than walked.
    static constexpr uint64_t FEW_COLUMNS = 2;
    // Plain members, set by set_edges and set_columns before any use.
    // Of an edge a -> b, what the tests read: the horizontal edge's b.x - a.x and a.y, the vertical edge's a.x
    // and b.y - a.y, the slanted edge's a and b - a.
    double h_dx, h_y, v_x, v_dy, s_x, s_y, s_dx, s_dy;
    bool horizontal_tie, vertical_tie, slanted_tie;
    uint64_t width, shift;
    uint64_t column_inside;  // the columns inside the vertical edge, as bits from the first column
    // The slanted edge's column terms from entry 1 on (column c at c + 1), between two bounds (see mask).
    std::array<double, MOST_COLUMNS + 2> column_terms;
    // How many columns led the last row that mask looked at (see there).
    uint64_t lead;

    [[gnu::always_inline]] static bool inside(double e, bool t) { return e > 0 || (e == 0 && t); }

    // The edges p[k] -> p[k + 1] with their tie rules; false unless one is horizontal and another vertical.
    [[gnu::always_inline]] bool set_edges(const DoublePoint& p0, const DoublePoint& p1, const DoublePoint& p2,
                                          const bool (&ties)[3]) {
        const DoublePoint* starts[3] = {&p0, &p1, &p2};
        const DoublePoint* ends[3] = {&p1, &p2, &p0};
        int horizontal = -1, vertical = -1;
        for (int k = 0; k < 3; k++) {
            if (starts[k]->y == ends[k]->y) horizontal = k;
            else if (starts[k]->x == ends[k]->x) vertical = k;
        }
        if (horizontal < 0 || vertical < 0) return false;
        const int slanted = 3 - horizontal - vertical;
        h_dx = ends[horizontal]->x - starts[horizontal]->x, h_y = starts[horizontal]->y;
        v_x = starts[vertical]->x, v_dy = ends[vertical]->y - starts[vertical]->y;
        s_x = starts[slanted]->x, s_y = starts[slanted]->y;
        s_dx = ends[slanted]->x - s_x, s_dy = ends[slanted]->y - s_y;
        horizontal_tie = ties[horizontal], vertical_tie = ties[vertical], slanted_tie = ties[slanted];
        return true;
    }

    // The edges of the half of box [x[0], x[1]] x [y[0], y[1]] that leaves out corner `missing` (bit 0 for
    // x[1], bit 1 for y[1]), as set_edges sets them from its corners: counter-clockwise by the area's sign.
    // dx = x[1] - x[0] and dy = y[1] - y[0]; the differences the other way are their negations, exactly.
    //   missing 0: horizontal (x1, y1) -> (x0, y1), vertical (x1, y0) -> (x1, y1), slanted (x0, y1) -> (x1, y0)
    //   missing 1: horizontal (x1, y1) -> (x0, y1), vertical (x0, y1) -> (x0, y0), slanted (x0, y0) -> (x1, y1)
    //   missing 2: horizontal (x0, y0) -> (x1, y0), vertical (x1, y0) -> (x1, y1), slanted (x1, y1) -> (x0, y0)
    //   missing 3: horizontal (x0, y0) -> (x1, y0), vertical (x0, y1) -> (x0, y0), slanted (x1, y0) -> (x0, y1)
    // An edge takes ties when it goes down, or left when level.
    [[gnu::always_inline]] void set_box_half(const double (&x)[2], const double (&y)[2], double dx, double dy,
                                             unsigned missing) {
        const bool high_x = missing & 1, high_y = missing & 2;
        h_dx = high_y ? dx : -dx, h_y = high_y ? y[0] : y[1];
        v_x = high_x ? x[0] : x[1], v_dy = high_x ? -dy : dy;
        s_x = high_y ? x[1] : x[0], s_y = high_x ? y[0] : y[1];
        s_dx = high_y ? -dx : dx, s_dy = high_x ? dy : -dy;
        horizontal_tie = !high_y, vertical_tie = high_x, slanted_tie = !high_x;
    }

    // The columns [first, first + columns) (at most MOST_COLUMNS) of halves h[0], h[1], ... as bits of a 64-bit
    // window from bit `bit`, in one pass; one tie rule per half (its vertical edge's, as a constant).
    template <class... Ties>
    [[gnu::always_inline]] static void set_columns(AxisHalf* h, int64_t first, uint64_t columns, uint64_t bit,
                                                   Ties...) {
        constexpr size_t N = sizeof...(Ties);
        constexpr bool tie[N] = {Ties::value...};
        uint64_t inside_bits[N] = {};
#if defined(__SSE2__)
        // Two columns per step, as below; the centres X step by 2 exactly, and a lane past the columns is
        // dropped from the bits and its term overwritten.
        const double first_centre = double(first) + 0.5;
        __m128d X = _mm_set_pd(first_centre + 1, first_centre);
        const __m128d two = _mm_set1_pd(2.0), zero = _mm_setzero_pd(), sign = _mm_set1_pd(-0.0);
        __m128d vx[N], vy[N], sx[N], sy[N];
        for (size_t n = 0; n < N; n++) {
            vx[n] = _mm_set1_pd(h[n].v_x), vy[n] = _mm_set1_pd(h[n].v_dy);
            sx[n] = _mm_set1_pd(h[n].s_x), sy[n] = _mm_set1_pd(h[n].s_dy);
        }
        for (uint64_t c = 0; c < columns; c += 2, X = _mm_add_pd(X, two))
#pragma GCC unroll 2
            for (size_t n = 0; n < N; n++) {
                const __m128d e = _mm_xor_pd(_mm_mul_pd(_mm_sub_pd(X, vx[n]), vy[n]), sign);
                const int m = _mm_movemask_pd(tie[n] ? _mm_cmpge_pd(e, zero) : _mm_cmpgt_pd(e, zero));
                inside_bits[n] |= uint64_t(m) << (bit + c);
                _mm_storeu_pd(&h[n].column_terms[c + 1], _mm_mul_pd(_mm_sub_pd(X, sx[n]), sy[n]));
            }
#else
        for (uint64_t c = 0; c < columns; c++) {
            const double X = double(first + int64_t(c)) + 0.5;
            for (size_t n = 0; n < N; n++) {
                const AxisHalf& a = h[n];
                if (inside(-((X - a.v_x) * a.v_dy), tie[n])) inside_bits[n] |= uint64_t(1) << (bit + c);
                h[n].column_terms[c + 1] = (X - a.s_x) * a.s_dy;
            }
        }
#endif
        const uint64_t columns_bits = ((uint64_t(1) << columns) - 1) << bit;
        for (size_t n = 0; n < N; n++) {
            h[n].width = columns;
            h[n].shift = bit;
            h[n].column_inside = (inside_bits[n] & columns_bits) >> bit;
            // The terms are (x - s_x) s_dy rounded: monotonic in x, falling when the slanted edge goes down
            // (s_dy < 0, never 0 for a half with some area), which is when it takes ties. The bounds
            // before and after them: see mask.
            const bool descending = h[n].slanted_tie;
            h[n].column_terms[0] = descending ? INFINITY : -INFINITY;
            const double after = descending ? -INFINITY : INFINITY;
            for (uint64_t c = columns + 1; c <= FEW_COLUMNS; c++) h[n].column_terms[c] = after;
            h[n].column_terms[columns + 1] = after;
            h[n].lead = 0;
        }
    }

    // The samples inside some of halves h[0], h[1], ... (of the same columns) in row Y, as bits of the window;
    // one tie rule per half (its slanted edge's, as a constant).
    template <class... Ties>
    [[gnu::always_inline]] static uint64_t mask(AxisHalf* h, double Y, Ties...) {
        constexpr size_t N = sizeof...(Ties);
        constexpr bool tie[N] = {Ties::value...};
        bool in[N];
        bool any = false;
        for (size_t n = 0; n < N; n++) {
            in[n] = inside(h[n].h_dx * (Y - h[n].h_y), h[n].horizontal_tie);
            any |= in[n];
        }
        if (!any) return 0;
        const uint64_t all = (uint64_t(1) << h[0].width) - 1;
        uint64_t out = 0;
#pragma GCC unroll 2
        for (size_t n = 0; n < N; n++) {
            if (!in[n]) continue;
            // A sample passes the slanted edge when row term - column term > 0 (>= 0 on a tie edge): the
            // difference of finite doubles rounds to the sign of the exact one, so when the column term is below
            // the row term (at most it). The terms being monotonic, the passing columns lead the row (rising
            // terms) or close it (falling ones, on a tie edge): `leads` holds for the columns before the count
            // and fails after it, and for the bounds below and above the columns. The count is walked from the
            // last row's.
            const double term = h[n].s_dx * (Y - h[n].s_y);
            const double* const terms = h[n].column_terms.data() + 1;
            const auto leads = [&](double v) __attribute__((always_inline)) { return tie[n] ? v > term : v < term; };
            uint64_t first;
#if defined(__SSE2__)
            if (h[0].width <= FEW_COLUMNS) {
                // The leading columns' bits at once, one pair (the entries past the columns fail): the same
                // leading run as the walk below, as `leads` holds for a prefix.
                const __m128d v = _mm_set1_pd(term);
                first = 0;
                for (size_t c = 0; c < FEW_COLUMNS; c += 2) {
                    const __m128d t = _mm_loadu_pd(&terms[c]);
                    first |= uint64_t(_mm_movemask_pd(tie[n] ? _mm_cmpgt_pd(t, v) : _mm_cmplt_pd(t, v))) << c;
                }
            } else
#endif
            {
                // The halves of a box cross a row at about the same column: the second walks from the first's.
                int64_t lead = int64_t(n == 1 && in[0] ? h[0].lead : h[n].lead);
                while (leads(terms[lead])) lead++;
                while (!leads(terms[lead - 1])) lead--;
                h[n].lead = uint64_t(lead);
                first = (uint64_t(1) << lead) - 1;
            }
            out |= (tie[n] ? all ^ first : first) & h[n].column_inside;
        }
        return out << h[0].shift;
    }
};

// Rows [first, end) of halves h[0], h[1], ... (one slanted edge's tie rule each, as constants) ORed into a fill
// plane whose row j holds the halves' window at word j * words_per_row + w0; returns the samples added, with
// `drawn` set once some row has any.
template <class... Ties>
[[gnu::always_inline]] inline uint64_t fill_half_rows(AxisHalf* h, uint32_t* plane, uint64_t words_per_row,
                                                      uint64_t w0, int64_t first, int64_t end, bool instruction,
                                                      bool& drawn, Ties... ties) {
    const bool second = h[0].shift + h[0].width > 32;
    uint64_t added = 0;
    for (int64_t j = first; j < end; j++) {
        const uint64_t mask = AxisHalf::mask(h, double(j) + 0.5, ties...);
        if (!mask) continue;
        drawn = true;
        uint32_t* row = plane + uint64_t(j) * words_per_row + w0;
        const uint64_t bits = uint64_t(row[0]) | (second ? uint64_t(row[1]) << 32 : 0);
        added += bit_count64(mask & ~bits, instruction);
        row[0] |= uint32_t(mask);
        if (second) row[1] |= uint32_t(mask >> 32);
    }
    return added;
}

#if defined(__SSE2__)
// Lane masks (half 0 low, half 1 high) of the corner that each half of a box leaves out (set_box_half's
// `missing`): bit 0 for the high x, bit 1 for the high y; entry missing[0] + 4 missing[1].
struct MissingLanes {
    alignas(16) uint64_t high_x[2];
    alignas(16) uint64_t high_y[2];
};
constexpr std::array<MissingLanes, 16> make_missing_lanes() {
    std::array<MissingLanes, 16> t{};
    for (unsigned k = 0; k < 16; k++)
        for (unsigned n = 0; n < 2; n++) {
            const unsigned m = n == 0 ? k % 4 : k / 4;
            t[k].high_x[n] = m & 1 ? ~uint64_t(0) : 0;
            t[k].high_y[n] = m & 2 ? ~uint64_t(0) : 0;
        }
    return t;
}
constexpr std::array<MissingLanes, 16> MISSING_LANES = make_missing_lanes();

// The rows [first_row, end_row) of the halves of box [x[0], x[1]] x [y[0], y[1]] (dx, dy its sides, both
// positive) over columns [first, first + width), width at most 2 PAIRS, as fill_half_rows draws them from
// set_box_half and set_columns, with every term in registers. Written out per half (high_x, high_y its missing
// corner's bits), with p0 = (X - x0) dy and p1 = (X - x1) dy per column and q0 = (Y - y0) dx, q1 = (Y - y1) dx
// per row, each rounded once as there:
//   - the vertical edge takes the column when p0 >= 0 (high_x) or p1 < 0;
//   - the horizontal edge takes the row when q0 > 0 (high_y) or -q1 >= 0;
//   - the slanted edge's column term is p1 (high_y) or p0, its row term r = q0 (high_x) or q1, negated when
//     high_x == high_y, and the sample passes when column term < r (high_x) or not (a tie edge, negated terms).
// A row outside a half's horizontal edge gets r = -inf (high_x) or +inf, which no column passes.
template <unsigned PAIRS>
[[gnu::always_inline]] inline uint64_t narrow_box_rows(const double (&x)[2], const double (&y)[2], double dx,
                                                       double dy, const unsigned (&missing)[2], int64_t first,
                                                       uint64_t width, uint64_t shift, uint32_t* plane,
                                                       uint64_t words_per_row, uint64_t w0, int64_t first_row,
                                                       int64_t end_row, bool instruction, bool& drawn) {
    static_assert(PAIRS % 2 == 0);
    const MissingLanes& lanes = MISSING_LANES[(missing[0] & 3) + 4 * (missing[1] & 3)];
    const __m128d hx = _mm_load_pd(reinterpret_cast<const double*>(lanes.high_x));
    const __m128d hy = _mm_load_pd(reinterpret_cast<const double*>(lanes.high_y));
    const unsigned hx_bits = unsigned(_mm_movemask_pd(hx)), hy_bits = unsigned(_mm_movemask_pd(hy));
    const __m128d zero = _mm_setzero_pd(), sign = _mm_set1_pd(-0.0);
    const __m128d xs = _mm_loadu_pd(x), ys = _mm_loadu_pd(y);
    const __m128d x0 = _mm_unpacklo_pd(xs, xs), x1 = _mm_unpackhi_pd(xs, xs);
    const __m128d y0 = _mm_unpacklo_pd(ys, ys), y1 = _mm_unpackhi_pd(ys, ys);
    const __m128d DX = _mm_set1_pd(dx), DY = _mm_set1_pd(dy);
    const auto pick = [](__m128d m, __m128d a, __m128d b) __attribute__((always_inline)) {
        return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
    };
    __m128d p0[PAIRS], p1[PAIRS];
    uint64_t in0 = 0, in1 = 0;
    __m128d X = _mm_add_pd(_mm_set1_pd(double(first)), _mm_set_pd(1.5, 0.5));
    for (unsigned p = 0; p < PAIRS; p++, X = _mm_add_pd(X, _mm_set1_pd(2.0))) {
        p0[p] = _mm_mul_pd(_mm_sub_pd(X, x0), DY);
        p1[p] = _mm_mul_pd(_mm_sub_pd(X, x1), DY);
        in0 |= uint64_t(_mm_movemask_pd(_mm_cmple_pd(zero, p0[p]))) << (2 * p);
        in1 |= uint64_t(_mm_movemask_pd(_mm_cmplt_pd(p1[p], zero))) << (2 * p);
    }
    // Per half: its column terms, the columns its vertical edge takes, and those of them to flip (tie edge).
    const uint64_t columns_bits = (uint64_t(1) << width) - 1;
    __m128d terms[2][PAIRS];
    uint64_t taken[2], flipped[2];
    for (unsigned n = 0; n < 2; n++) {
        const bool high_x = hx_bits >> n & 1, high_y = hy_bits >> n & 1;
        const __m128d m = high_y ? _mm_castsi128_pd(_mm_set1_epi32(-1)) : zero;
        for (unsigned p = 0; p < PAIRS; p++) terms[n][p] = pick(m, p1[p], p0[p]);
        taken[n] = (high_x ? in0 : in1) & columns_bits;
        flipped[n] = high_x ? 0 : taken[n];
    }
    // Per row, in lanes: the horizontal edge's term (Y - hc) hd and the slanted edge's row term (Y - c) d.
    const __m128d hc = pick(hy, y0, y1), hd = _mm_xor_pd(DX, _mm_andnot_pd(hy, sign));
    const __m128d c = pick(hx, y0, y1), d = _mm_xor_pd(DX, _mm_andnot_pd(_mm_xor_pd(hx, hy), sign));
    const __m128d none = _mm_xor_pd(_mm_set1_pd(INFINITY), _mm_and_pd(hx, sign));
    const bool second = shift + width > 32;
    uint64_t added = 0, any = 0;
    __m128d Y = _mm_set1_pd(double(first_row) + 0.5);
    for (int64_t j = first_row; j < end_row; j++, Y = _mm_add_pd(Y, _mm_set1_pd(1.0))) {
        const __m128d e = _mm_mul_pd(_mm_sub_pd(Y, hc), hd);
        const __m128d in = _mm_or_pd(_mm_cmpgt_pd(e, zero), _mm_andnot_pd(hy, _mm_cmpeq_pd(e, zero)));
        const __m128d r = pick(in, _mm_mul_pd(_mm_sub_pd(Y, c), d), none);
        uint64_t out = 0;
        for (unsigned n = 0; n < 2; n++) {
            const __m128d v = n == 0 ? _mm_unpacklo_pd(r, r) : _mm_unpackhi_pd(r, r);
            uint64_t bits = 0;
            for (unsigned p = 0; p < PAIRS; p += 2)
                bits |= uint64_t(_mm_movemask_ps(_mm_shuffle_ps(_mm_castpd_ps(_mm_cmplt_pd(terms[n][p], v)),
                                                                _mm_castpd_ps(_mm_cmplt_pd(terms[n][p + 1], v)),
                                                                _MM_SHUFFLE(2, 0, 2, 0))))
                        << (2 * p);
            out |= (bits & taken[n]) ^ flipped[n];
        }
        const uint64_t mask = out << shift;
        any |= mask;
        uint32_t* const words = plane + uint64_t(j) * words_per_row + w0;
        const uint64_t before = uint64_t(words[0]) | (second ? uint64_t(words[1]) << 32 : 0);
        added += bit_count64(mask & ~before, instruction);
        words[0] |= uint32_t(mask);
        if (second) words[1] |= uint32_t(mask >> 32);
    }
    if (any) drawn = true;
    return added;
}
#endif

// Calls f with a flag as std::true_type or std::false_type, so that each value gets code of its own.
template <class F>
[[gnu::always_inline]] inline void with_flag(bool a, F&& f) {
    if (a) {
        f(std::true_type{});
    } else {
        f(std::false_type{});
    }
}

// Calls f with two flags as std::true_type or std::false_type, so that each pair of values gets code of its own.
template <class F>
[[gnu::always_inline]] inline void with_flags(bool a, bool b, F&& f) {
    if (a && b) {
        f(std::true_type{}, std::true_type{});
    } else if (a) {
        f(std::true_type{}, std::false_type{});
    } else if (b) {
        f(std::false_type{}, std::true_type{});
    } else {
        f(std::false_type{}, std::false_type{});
    }
}

}  // namespace

SampleSpan sample_span(double a, double b, uint64_t n) { return span_open(a, b, n); }

SampleSpan sample_span_closed(double a, double b, uint64_t n) { return span_closed(a, b, n); }

uint32_t layer_opacity(uint32_t alpha, double k) {
    const double value = std::lround(255.0 * k * std::pow(double(alpha) / 255.0, 0.3));
    return uint32_t(std::clamp(value, 0.0, 255.0));
}

namespace {

double smooth_step_down(double s) {
    s = std::clamp(s, 0.0, 1.0);
    return 1 - (3 - 2 * s) * s * s;
}

// A layer's fill pattern: period, line width and phases, evaluated at device pixel centres (gx, gy).
struct HatchPattern {
    uint32_t pattern;
    double P, w, px, py;
    // Squared dot distances (in periods) beyond this give no coverage.
    double dot_reach;

    HatchPattern(uint32_t pattern_, uint32_t layer, uint32_t datatype, double dpr) : pattern(pattern_) {
        const double q = 16 * dpr;
        P = pattern % 2 == 1 ? 0.6 * q : q;
        w = std::max(q / 10, 1.0);
        px = double((7u * layer + 13u * datatype) % 17u) * P / 17;
        py = double((11u * layer + 3u * datatype) % 19u) * P / 19;
        // At a distance of w + 0.75 pixels the step is down; the margins dwarf the roundings of dot().
        const double edge = (w + 0.75 + 1e-6) / P;
        dot_reach = edge * edge * (1 + 1e-9);
    }
    bool dots() const { return pattern >= 14 && pattern <= 15; }
    // Offsets within the dot pattern's period, squared, for a pixel's column and row.
    double dot_column(double gx) const {
        const double dx = gx / P - floor_of(gx / P) - 0.5;
        return dx * dx;
    }
    double dot_row(double gy) const { return dot_column(gy); }
    // Coverage of the dot pattern from squared offsets.
    double dot(double dxx, double dyy) const {
        const double s = dxx + dyy;
        if (s > dot_reach) return 0;
        const double d = std::sqrt(s) * P;
        return smooth_step_down((d - (w - 0.75)) / 1.5);
    }
    double gx(uint32_t pixel_x, uint64_t x) const { return double(pixel_x) + double(x / 2) - 0.5 - px; }
    double gy(uint32_t pixel_y, uint64_t y) const { return double(pixel_y) + double(y / 2) - 0.5 - py; }
    double stripe(double v) const {
        const double f = v / P - floor_of(v / P);
        return smooth_step_down((std::fabs(f - 0.5) * P - (w / 2 - 0.75)) / 1.5);
    }
    // Patterns 2 to 15.
    double at(double gx, double gy) const {
        switch (pattern) {
            case 2:
            case 3:
                return stripe(gx + gy);
            case 4:
            case 5:
                return stripe(gx - gy);
            case 6:
            case 7:
                return stripe(gx);
            case 8:
            case 9:
                return stripe(gy);
            case 10:
            case 11:
                return std::max(stripe(gx - gy), stripe(gx + gy));
            case 12:
            case 13:
                return std::max(stripe(gy), stripe(gx));
            default:
                return dot(dot_column(gx), dot_row(gy));
        }
    }
};

}  // namespace

double hatch_coverage(uint32_t pattern, uint32_t layer, uint32_t datatype, double dpr, uint32_t pixel_x,
                      uint32_t pixel_y, uint64_t x, uint64_t y) {
    if (pattern == 0) return 1;
    if (pattern == 1 || pattern > 15) return 0;
    const HatchPattern hatch(pattern, layer, datatype, dpr);
    return hatch.at(hatch.gx(pixel_x, x), hatch.gy(pixel_y, y));
}

// ---- rasteriser state ----

inline uint64_t ViewportRasterizer::row_bits(const std::vector<uint32_t>& plane, uint64_t j, uint64_t first,
                                      uint64_t end) const {
    const uint32_t* row = plane.data() + j * words_per_row_;
    if (first / 32 == (end - 1) / 32) {
        // Within one word.
        return uint64_t(
            bit_count(row[first / 32] & word_mask(first % 32, (end - 1) % 32 + 1), bit_instruction_));
    }
    uint64_t n = 0;
    for (uint64_t w = first / 32; w <= (end - 1) / 32; w++) {
        const uint64_t from = std::max(first, 32 * w) - 32 * w, to = std::min(end, 32 * w + 32) - 32 * w;
        n += uint64_t(bit_count(row[w] & word_mask(from, to), bit_instruction_));
    }
    return n;
}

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

namespace {

// inverse_transform_box_finite, inline: the same quotients, checks and extremes.
[[gnu::always_inline]] inline bool frame_clip(const ViewportTransform& T, const DoubleBox& box, DoubleBox& out) {
    if (T.a == 1 && T.d == 1 && T.b == 0 && T.c == 0) {
        // Determinant 1: each quotient is its corner moved by -t (x * 1 and the division by 1 are exact, and
        // the other term a zero, which changes at most the sign of a zero result; no comparison tells them
        // apart). Finite exactly when the moved coordinates are.
        const double x0 = box.min.x - T.tx, x1 = box.max.x - T.tx, y0 = box.min.y - T.ty, y1 = box.max.y - T.ty;
        if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) return false;
        out = {{min_of(x0, x1), min_of(y0, y1)}, {max_of(x0, x1), max_of(y0, y1)}};
        return true;
    }
    const double det = T.a * T.d - T.b * T.c;
    if (std::fabs(det) <= TWO_TO_MINUS_52) return false;
    const DoublePoint corners[4] = {box.min, {box.max.x, box.min.y}, box.max, {box.min.x, box.max.y}};
    DoubleBox result;
    for (int k = 0; k < 4; k++) {
        const double x = corners[k].x - T.tx, y = corners[k].y - T.ty;
        const DoublePoint p{(x * T.d - y * T.b) / det, (y * T.a - x * T.c) / det};
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
        if (k == 0) {
            result = {p, p};
            continue;
        }
        // The points are finite: min_of / max_of pick as std::fmin / std::fmax do, without the calls.
        result.min.x = min_of(result.min.x, p.x);
        result.min.y = min_of(result.min.y, p.y);
        result.max.x = max_of(result.max.x, p.x);
        result.max.y = max_of(result.max.y, p.y);
    }
    out = result;
    return true;
}

// The least integer n with double(n) * 1e-5 (user_box's scaling, which never decreases as n grows) at or
// beyond c (past c when `strict`), for |c| <= 1e9; false when c is larger or not a number.
bool least_scaled_reaching(double c, bool strict, int64_t& out) {
    if (!(std::fabs(c) <= 1e9)) return false;
    const auto reaches = [&](int64_t n) {
        const double v = double(n) * 1e-5;
        return strict ? v > c : v >= c;
    };
    // The estimate lies within a unit or two of the answer.
    int64_t n = int64_t(ceil_of(c * 1e5));
    for (int k = 0; k < 8 && !reaches(n); k++) n++;
    for (int k = 0; k < 8 && reaches(n - 1); k++) n--;
    if (!reaches(n) || reaches(n - 1)) return false;
    out = n;
    return true;
}

// Clips within the limit the binned placements' boxes allow for.
bool raster_clip_binnable(const DoubleBox& clip) {
    const double limit = RASTER_BINNED_CLIP_LIMIT / 100000.0;
    for (double v : {clip.min.x, clip.min.y, clip.max.x, clip.max.y})
        if (!(std::fabs(v) <= limit)) return false;
    return true;
}

}  // namespace

ViewportRasterizer::ViewportRasterizer(const ViewportScene& scene, const ViewportVisibilityState& visibility,
                                       const ViewportRasterParams& params, uint32_t display_mode,
                                       const std::vector<uint64_t>& hidden_layer_keys)
    : scene_(scene), visibility_(visibility), params_(params), mode_(display_mode),
      bit_instruction_(cpu_counts_bits()) {
    hidden_keys_.reserve(hidden_layer_keys.size());
    for (uint64_t key : hidden_layer_keys) hidden_keys_.push_back({uint32_t(key), uint32_t(key >> 32)});
    std::stable_sort(hidden_keys_.begin(), hidden_keys_.end());
    hidden_keys_.erase(std::unique(hidden_keys_.begin(), hidden_keys_.end()), hidden_keys_.end());
    if (!hidden_keys_.empty())
        for (uint64_t i = 0; i < scene_.layers.size() && !any_layer_hidden_; i++) any_layer_hidden_ = is_layer_hidden(i);
    sample_width_ = 2 * uint64_t(params_.image_width);
    sample_height_ = 2 * uint64_t(params_.image_height);
    words_per_row_ = (sample_width_ + 31) / 32;
    words_per_plane_ = words_per_row_ * sample_height_;
    slots_.reserve(RASTER_MAX_LAYER_SLOTS);
    in_memory_chain_ = !scene_.mapped.grid_entries && !scene_.mapped.geometry;
    in_memory_ = !scene_.mapped.geometry && !scene_.validation;
    layer_count_ = scene_.layers.size();
    inverse_units_x_ = 1 / params_.units_per_pixel_x;
    inverse_units_y_ = 1 / params_.units_per_pixel_y;
    below_pixel_possible_ = true;
    for (int axis = 0; axis < 2; axis++) {
        // The size test of plot_below_pixel grows with the extent: up to the largest extent that passes it,
        // every extent passes. Found by halving, when the reciprocal is finite and some extent passes.
        const double inverse = axis == 0 ? inverse_units_x_ : inverse_units_y_;
        const auto below = [&](uint64_t extent) { return double(extent) * 1e-5 * inverse < 1 - 1e-12; };
        if (!std::isfinite(inverse) || !(inverse > 0) || !below(0)) {
            below_pixel_possible_ = false;
            continue;
        }
        uint64_t low = 0, high = ~uint64_t(0);
        if (below(high)) low = high;
        while (high - low > 1) {
            const uint64_t middle = low + (high - low) / 2;
            (below(middle) ? low : high) = middle;
        }
        below_pixel_most_[size_t(axis)] = low;
    }
    placement_index_ = scene_.cached_raster_placement_index();
    if (in_memory_chain_) geometry_lists_ = scene_.cached_raster_geometry_lists();
}

ViewportRasterizer::~ViewportRasterizer() = default;

bool ViewportRasterizer::account(uint64_t amount) {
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

inline bool ViewportRasterizer::valid() const { return in_memory_ || scene_.is_valid(); }

bool ViewportRasterizer::is_layer_hidden(uint64_t layer) const {
    if (layer >= scene_.layers.size() || hidden_keys_.empty()) return false;
    const Layer& record = scene_.layers[layer].layer;
    return std::binary_search(hidden_keys_.begin(), hidden_keys_.end(),
                              std::pair<uint32_t, uint32_t>{record.layer, record.datatype});
}

bool ViewportRasterizer::fills_count(uint64_t layer) const {
    if (mode_ == 1) return true;
    return mode_ == 2 && layer < scene_.layers.size() && scene_.layers[layer].pattern != 1;
}

ViewportRasterLayerSlot* ViewportRasterizer::find_layer_slot(uint64_t layer) {
    for (ViewportRasterLayerSlot& slot : slots_)
        if (slot.layer == layer) return last_slot_ = &slot;
    if (layer >= scene_.layers.size() || slots_.size() >= RASTER_MAX_LAYER_SLOTS) {
        flags |= RASTER_FAILED;
        return nullptr;
    }
    const uint64_t bytes = 8 * words_per_plane_;
    if (!account(bytes)) return nullptr;
    try {
        ViewportRasterLayerSlot slot;
        slot.layer = layer;
        slot.fill.assign(words_per_plane_, 0);
        slot.stroke.assign(words_per_plane_, 0);
        slots_.push_back(std::move(slot));
    } catch (const std::bad_alloc&) {
        release(bytes);
        flags |= RASTER_FAILED;
        return nullptr;
    }
    return last_slot_ = &slots_.back();
}

DoublePoint ViewportRasterizer::to_samples(const DoublePoint& p) const {
    return {(p.x - params_.image.min.x) * params_.samples_per_unit_x,
            (p.y - params_.image.min.y) * params_.samples_per_unit_y};
}

bool ViewportRasterizer::plot_point(ViewportRasterLayerSlot& slot, const DoublePoint& p, bool fill, bool stroke) {
    return plot(slot, p.x, p.y, fill, stroke);
}

namespace {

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

}  // namespace

inline bool ViewportRasterizer::plot(ViewportRasterLayerSlot& slot, double x, double y, bool fill, bool stroke) {
    double u2, w2;
    if (!doubled_floor(x - params_.world.min.x, params_.units_per_pixel_x, inverse_units_x_, u2) ||
        !doubled_floor(y - params_.world.min.y, params_.units_per_pixel_y, inverse_units_y_, w2))
        return fail_with(RASTER_FAILED);
    if (std::fabs(u2) < 4503599627370496.0 && std::fabs(w2) < 4503599627370496.0) {
        // Whole numbers below 2^52: the sample is u2 - 2 pixel_x + 2 (the pixel floor(u2 / 2) - pixel_x + 1
        // doubled plus its half), inside exactly when the pixel is; the same integers as the steps below.
        const int64_t i = int64_t(u2) - 2 * int64_t(params_.pixel_x) + 2;
        const int64_t j = int64_t(w2) - 2 * int64_t(params_.pixel_y) + 2;
        if (i < 0 || uint64_t(i) >= 2 * uint64_t(params_.image_width) || j < 0 ||
            uint64_t(j) >= 2 * uint64_t(params_.image_height))
            return true;
        if (fill && !set_sample(slot.fill, uint64_t(i), uint64_t(j))) return false;
        if (stroke && !set_sample(slot.stroke, uint64_t(i), uint64_t(j))) return false;
        return true;
    }
    const double gu = floor_of(0.5 * u2), hw = floor_of(0.5 * w2);
    const double g = gu - double(params_.pixel_x) + 1, h = hw - double(params_.pixel_y) + 1;
    if (g < 0 || g >= double(params_.image_width) || h < 0 || h >= double(params_.image_height)) return true;
    const uint64_t i = 2 * uint64_t(g) + uint64_t(u2 - 2 * gu);
    const uint64_t j = 2 * uint64_t(h) + uint64_t(w2 - 2 * hw);
    if (fill && !set_sample(slot.fill, i, j)) return false;
    if (stroke && !set_sample(slot.stroke, i, j)) return false;
    return true;
}

bool ViewportRasterizer::fill_box(ViewportRasterLayerSlot& slot, const DoubleBox& box, bool& drawn) {
    const DoublePoint a = to_samples(box.min), b = to_samples(box.max);
    if (!finite_point(a) || !finite_point(b)) return fail_with(RASTER_FAILED);
    const SampleSpan columns = span_open(a.x, b.x, sample_width_), rows = span_open(a.y, b.y, sample_height_);
    if (columns.empty() || rows.empty()) return true;
    drawn = true;
    const uint64_t lo = uint64_t(columns.first), hi = uint64_t(columns.end);
    for (uint64_t j = uint64_t(rows.first); j < uint64_t(rows.end); j++)
        for (uint64_t w = lo / 32; w <= (hi - 1) / 32; w++) {
            if (!count(sample_writes_, SAMPLE_WRITE_LIMIT, RASTER_TEST_LIMIT)) return false;
            const uint64_t from = std::max(lo, 32 * w) - 32 * w, to = std::min(hi, 32 * w + 32) - 32 * w;
            slot.fill[j * words_per_row_ + w] |= word_mask(from, to);
        }
    return true;
}

bool ViewportRasterizer::fill_triangle(ViewportRasterLayerSlot& slot, DoublePoint p0, DoublePoint p1, DoublePoint p2,
                                       bool& drawn) {
    p0 = to_samples(p0);
    p1 = to_samples(p1);
    p2 = to_samples(p2);
    if (!finite_point(p0) || !finite_point(p1) || !finite_point(p2)) return fail_with(RASTER_FAILED);
    const double area = (p2.y - p0.y) * (p1.x - p0.x) - (p1.y - p0.y) * (p2.x - p0.x);
    if (!std::isfinite(area)) return fail_with(RASTER_FAILED);
    if (area == 0) return true;
    if (area < 0) std::swap(p1, p2);
    const SampleSpan columns = span_closed(std::min({p0.x, p1.x, p2.x}), std::max({p0.x, p1.x, p2.x}),
                                                  sample_width_);
    const SampleSpan rows = span_closed(std::min({p0.y, p1.y, p2.y}), std::max({p0.y, p1.y, p2.y}),
                                               sample_height_);
    if (columns.empty() || rows.empty()) return true;
    const auto tie = [](const DoublePoint& a, const DoublePoint& b) {
        return (b.y - a.y < 0) || (b.y == a.y && b.x - a.x < 0);
    };
    const bool t01 = tie(p0, p1), t12 = tie(p1, p2), t20 = tie(p2, p0);
    const auto inside = [](double e, bool t) { return e > 0 || (e == 0 && t); };
    // The three edge functions at sample (X, Y), and whether all three take the sample.
    const auto edges = [&](double X, double Y) __attribute__((always_inline)) {
        return std::array<double, 3>{(p1.x - p0.x) * (Y - p0.y) - (X - p0.x) * (p1.y - p0.y),
                                     (p2.x - p1.x) * (Y - p1.y) - (X - p1.x) * (p2.y - p1.y),
                                     (p0.x - p2.x) * (Y - p2.y) - (X - p2.x) * (p0.y - p2.y)};
    };
    const auto covers = [&](const std::array<double, 3>& e) __attribute__((always_inline)) {
        return inside(e[0], t01) && inside(e[1], t12) && inside(e[2], t20);
    };
    const uint64_t box_samples = uint64_t(columns.end - columns.first) * uint64_t(rows.end - rows.first);
    // Every sample of the box counted as a test, and the samples set as writes.
    const auto account = [&](uint64_t added) {
        triangle_tests_ += box_samples;
        sample_writes_ += added;
        add_work(box_samples + added);
        return true;
    };
    const double extent = std::max({std::fabs(p0.x), std::fabs(p0.y), std::fabs(p1.x), std::fabs(p1.y),
                                    std::fabs(p2.x), std::fabs(p2.y)});
    if (triangle_tests_ + box_samples <= TRIANGLE_TEST_LIMIT && sample_writes_ + box_samples <= SAMPLE_WRITE_LIMIT &&
        extent <= 1e12) {
        // Half of an axis-aligned box, narrow: its rows by windows of column bits, a word's columns at a time
        // when wider than a window.
        const uint64_t width = uint64_t(columns.end - columns.first);
        AxisHalf half;
        if (width <= 2 * AxisHalf::MOST_COLUMNS && half.set_edges(p0, p1, p2, {t01, t12, t20})) {
            uint64_t added = 0;
            const auto fill_columns = [&](int64_t first, uint64_t count) __attribute__((always_inline)) {
                // The columns as bits of a 64-bit window from the word holding the first.
                const uint64_t w0 = uint64_t(first) / 32, shift = uint64_t(first) % 32;
                with_flag(half.vertical_tie, [&](auto rule) __attribute__((always_inline)) {
                    AxisHalf::set_columns(&half, first, count, shift, rule);
                });
                with_flag(half.slanted_tie, [&](auto rule) __attribute__((always_inline)) {
                    added += fill_half_rows(&half, slot.fill.data(), words_per_row_, w0, rows.first, rows.end,
                                            bit_instruction_, drawn, rule);
                });
            };
            if (width <= AxisHalf::MOST_COLUMNS) {
                fill_columns(columns.first, width);
            } else {
                for (int64_t first = columns.first; first < columns.end;) {
                    const int64_t end = std::min<int64_t>(columns.end, (first / 32 + 1) * 32);
                    fill_columns(first, uint64_t(end - first));
                    first = end;
                }
            }
            return account(added);
        }
        if (box_samples <= 16) {
            // A small box: every sample tested, as below, without the row windows' set-up.
            uint64_t added = 0;
            for (int64_t j = rows.first; j < rows.end; j++) {
                const double Y = double(j) + 0.5;
                uint32_t* row = &slot.fill[uint64_t(j) * words_per_row_];
                for (int64_t i = columns.first; i < columns.end; i++) {
                    const double X = double(i) + 0.5;
                    if (!covers(edges(X, Y))) continue;
                    drawn = true;
                    added += set_row_sample(row, uint64_t(i));
                }
            }
            return account(added);
        }
        // Every sample of the box costs a test, as below; only the samples near the triangle's span of each
        // row, widened by a sample, are evaluated.
        const DoublePoint* corners[3] = {&p0, &p1, &p2};
        // The window of each row only needs to hold the samples that can be inside (it is a sample wider on
        // both sides), so the edge parameters may come from reciprocals.
        double reciprocal[3];
        for (int k = 0; k < 3; k++) reciprocal[k] = 1 / (corners[(k + 1) % 3]->y - corners[k]->y);
        uint64_t added = 0;
        for (int64_t j = rows.first; j < rows.end; j++) {
            const double Y = double(j) + 0.5;
            double xl = INFINITY, xr = -INFINITY;
            for (int k = 0; k < 3; k++) {
                const DoublePoint& a = *corners[k];
                const DoublePoint& b = *corners[(k + 1) % 3];
                double lo = 0, hi = 1;
                if (a.y == b.y) {
                    if (std::fabs(a.y - Y) > 1) continue;
                } else {
                    const double t1 = (Y - 1 - a.y) * reciprocal[k], t2 = (Y + 1 - a.y) * reciprocal[k];
                    lo = std::max(0.0, std::min(t1, t2));
                    hi = std::min(1.0, std::max(t1, t2));
                    if (!(lo <= hi)) continue;
                }
                const double xa = a.x + lo * (b.x - a.x), xb = a.x + hi * (b.x - a.x);
                xl = std::min({xl, xa, xb});
                xr = std::max({xr, xa, xb});
            }
            if (!(xl <= xr)) continue;
            const int64_t first = std::max<int64_t>(columns.first, int64_t(ceil_of(xl - 1.5)));
            const int64_t last = std::min<int64_t>(columns.end - 1, int64_t(floor_of(xr + 0.5)));
            // The samples of the row certainly inside all three edges form one run, set by words; the others
            // are tested one by one.
            int64_t run_first = last + 1, run_last = last;
            if (last - first >= 8) {
                double lo = double(first) + 0.5, hi = double(last) + 0.5;
                bool row_inside = true;
                for (int k = 0; k < 3 && row_inside; k++) {
                    const DoublePoint& a = *corners[k];
                    const DoublePoint& b = *corners[(k + 1) % 3];
                    // The edge function as computed below, a_ (Y - a.y) - (X - a.x) d_, differs from its linear
                    // form in X by at most `error` over the row (X within the image).
                    const double ax = b.x - a.x, d = b.y - a.y, ab = ax * (Y - a.y);
                    const double error = 8 * TWO_TO_MINUS_52 *
                                         (std::fabs(ab) + (double(sample_width_) + 1 + std::fabs(a.x)) * std::fabs(d)) +
                                         1e-300;
                    if (d == 0) {
                        row_inside = ab > error;
                    } else if (d > 0) {
                        hi = std::min(hi, a.x + (ab - error) / d - 1);
                    } else {
                        lo = std::max(lo, a.x + (ab - error) / d + 1);
                    }
                }
                if (row_inside && lo <= hi) {
                    run_first = std::max(first, int64_t(ceil_of(lo - 0.5)));
                    run_last = std::min(last, int64_t(floor_of(hi - 0.5)));
                }
            }
            if (run_first <= run_last) {
                drawn = true;
                added += set_sample_run(&slot.fill[uint64_t(j) * words_per_row_], run_first, run_last,
                                        bit_instruction_);
            }
            for (int64_t i = first; i <= last; i++) {
                if (i == run_first && run_first <= run_last) i = run_last + 1;
                if (i > last) break;
                const double X = double(i) + 0.5;
                if (!covers(edges(X, Y))) continue;
                drawn = true;
                uint32_t& word = slot.fill[uint64_t(j) * words_per_row_ + uint64_t(i) / 32];
                const uint32_t bit = 1u << (uint64_t(i) % 32);
                if (!(word & bit)) {
                    word |= bit;
                    added++;
                }
            }
        }
        return account(added);
    }
    for (int64_t j = rows.first; j < rows.end; j++) {
        const double Y = double(j) + 0.5;
        for (int64_t i = columns.first; i < columns.end; i++) {
            if (!count(triangle_tests_, TRIANGLE_TEST_LIMIT, RASTER_TEST_LIMIT)) return false;
            const double X = double(i) + 0.5;
            const std::array<double, 3> e = edges(X, Y);
            if (!std::isfinite(e[0]) || !std::isfinite(e[1]) || !std::isfinite(e[2])) return fail_with(RASTER_FAILED);
            if (covers(e)) {
                drawn = true;
                if (!set_sample(slot.fill, uint64_t(i), uint64_t(j))) return false;
            }
        }
    }
    return true;
}

bool ViewportRasterizer::fill_box_halves(ViewportRasterLayerSlot& slot, const DoublePoint* corners, bool& drawn) {
    // Each half as fill_triangle's axis-half path draws it; the halves share the box's sample span, so their rows
    // are walked together and each row is written once (fill_sample_box).
    // The six corners in samples, as to_samples gives them; any of them not finite refuses the pair. Then
    // each half's box and the corner of it each point is (bit 0 for the high x, bit 1 for the high y), or 4
    // for a point that is no corner of it.
    double x[2], y[2];
    unsigned corner[6];
    bool same_box;
#if defined(__SSE2__)
    {
        const __m128d origin = _mm_setr_pd(params_.image.min.x, params_.image.min.y);
        const __m128d scale = _mm_setr_pd(params_.samples_per_unit_x, params_.samples_per_unit_y);
        __m128d v[6];
        // v - v is 0 for a finite v and NaN otherwise.
        __m128d finite = _mm_setzero_pd();
        for (unsigned k = 0; k < 6; k++) {
            v[k] = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(&corners[k].x), origin), scale);
            finite = _mm_add_pd(finite, _mm_sub_pd(v[k], v[k]));
        }
        if (_mm_movemask_pd(_mm_cmpeq_pd(finite, _mm_setzero_pd())) != 3) return false;
        __m128d low[2], high[2];
        for (unsigned h = 0; h < 2; h++) {
            low[h] = _mm_min_pd(_mm_min_pd(v[3 * h], v[3 * h + 1]), v[3 * h + 2]);
            high[h] = _mm_max_pd(_mm_max_pd(v[3 * h], v[3 * h + 1]), v[3 * h + 2]);
            for (unsigned k = 3 * h; k < 3 * h + 3; k++) {
                const __m128d at_high = _mm_cmpeq_pd(v[k], high[h]);
                const bool on = _mm_movemask_pd(_mm_or_pd(_mm_cmpeq_pd(v[k], low[h]), at_high)) == 3;
                corner[k] = on ? unsigned(_mm_movemask_pd(at_high)) : 4;
            }
        }
        same_box = _mm_movemask_pd(_mm_and_pd(_mm_cmpeq_pd(low[0], low[1]), _mm_cmpeq_pd(high[0], high[1]))) == 3 &&
                   _mm_movemask_pd(_mm_cmplt_pd(low[0], high[0])) == 3;
        _mm_storel_pd(&x[0], low[0]);
        _mm_storeh_pd(&y[0], low[0]);
        _mm_storel_pd(&x[1], high[0]);
        _mm_storeh_pd(&y[1], high[0]);
    }
#else
    {
        DoublePoint q[6];
        for (unsigned k = 0; k < 6; k++) {
            q[k] = to_samples(corners[k]);
            if (!finite_point(q[k])) return false;
        }
        double low[2][2], high[2][2];
        for (unsigned h = 0; h < 2; h++) {
            const DoublePoint* p = q + 3 * h;
            low[h][0] = std::min({p[0].x, p[1].x, p[2].x}), high[h][0] = std::max({p[0].x, p[1].x, p[2].x});
            low[h][1] = std::min({p[0].y, p[1].y, p[2].y}), high[h][1] = std::max({p[0].y, p[1].y, p[2].y});
            for (unsigned k = 0; k < 3; k++) {
                const bool high_x = p[k].x == high[h][0], high_y = p[k].y == high[h][1];
                const bool on = (high_x || p[k].x == low[h][0]) && (high_y || p[k].y == low[h][1]);
                corner[3 * h + k] = on ? unsigned(high_x) + 2 * unsigned(high_y) : 4;
            }
        }
        same_box = low[0][0] == low[1][0] && low[0][1] == low[1][1] && high[0][0] == high[1][0] &&
                   high[0][1] == high[1][1] && low[0][0] < high[0][0] && low[0][1] < high[0][1];
        x[0] = low[0][0], y[0] = low[0][1], x[1] = high[0][0], y[1] = high[0][1];
    }
#endif
    // Each half three distinct corners of the same box of some extent (a half's area is then the product of
    // the box's sides, up to sign): what leaves set_edges an axis edge of each kind and both halves the same
    // bounds. The corner a half leaves out is 6 less the three it has.
    unsigned missing[2];
    for (unsigned h = 0; h < 2; h++) {
        const unsigned* c = corner + 3 * h;
        missing[h] = 6 - c[0] - c[1] - c[2];
        if (missing[h] > 3 || ((1u << c[0]) | (1u << c[1]) | (1u << c[2]) | (1u << missing[h])) != 15) return false;
    }
    if (!same_box) return false;
    return fill_sample_box(slot, x, y, missing, drawn);
}

namespace {

// Whether the processor has the VEX encodings (the build does not assume them); asked once, as the library loads.
#if defined(__x86_64__) && defined(__GNUC__)
const bool cpu_encodes_vex = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();
#endif

}  // namespace

bool ViewportRasterizer::fill_sample_box(ViewportRasterLayerSlot& slot, const double (&x)[2], const double (&y)[2],
                                         const unsigned (&missing)[2], bool& drawn) {
    // The body, compiled twice as stroke_narrow_samples' is: the second with the VEX encodings, the same
    // operations in the same order (no fused multiply-add), so the same results.
    const auto body = [&]() __attribute__((always_inline)) -> bool {
        const double dx = x[1] - x[0], dy = y[1] - y[0], area = dx * dy;
        if (!std::isfinite(area) || area == 0) return false;
        // The largest magnitude of a corner: that of a bound.
        const double extent = std::max({std::fabs(x[0]), std::fabs(y[0]), std::fabs(x[1]), std::fabs(y[1])});
        SampleSpan columns, rows;
#if defined(__SSE2__)
        // Finite here (their differences are); out of order they span nothing.
        if (!(x[0] <= x[1] && y[0] <= y[1])) return true;
        if ((sample_width_ | sample_height_) < (uint64_t(1) << 30)) {
            box_spans(x, y, sample_width_, sample_height_, columns, rows);
        } else
#endif
        {
            columns = span_closed(x[0], x[1], sample_width_);
            rows = span_closed(y[0], y[1], sample_height_);
        }
        if (columns.empty() || rows.empty()) return true;
        const uint64_t width = uint64_t(columns.end - columns.first);
        const uint64_t box_samples = width * uint64_t(rows.end - rows.first);
        if (!(width <= AxisHalf::MOST_COLUMNS && triangle_tests_ + 2 * box_samples <= TRIANGLE_TEST_LIMIT &&
              sample_writes_ + 2 * box_samples <= SAMPLE_WRITE_LIMIT && extent <= 1e12))
            return false;
        const uint64_t w0 = uint64_t(columns.first) / 32, shift = uint64_t(columns.first) % 32;
        // The samples the halves add, drawn one after the other: those of their union not set before.
        uint64_t added = 0;
#if defined(__SSE2__)
        if (width <= 8) {
            if (width <= 4)
                added = narrow_box_rows<2>(x, y, dx, dy, missing, columns.first, width, shift, slot.fill.data(),
                                           words_per_row_, w0, rows.first, rows.end, bit_instruction_, drawn);
            else
                added = narrow_box_rows<4>(x, y, dx, dy, missing, columns.first, width, shift, slot.fill.data(),
                                           words_per_row_, w0, rows.first, rows.end, bit_instruction_, drawn);
        } else
#endif
        {
            AxisHalf halves[2];
            halves[0].set_box_half(x, y, dx, dy, missing[0]);
            halves[1].set_box_half(x, y, dx, dy, missing[1]);
            const auto set_columns = [&](auto tie0, auto tie1) __attribute__((always_inline)) {
                AxisHalf::set_columns(halves, columns.first, width, shift, tie0, tie1);
            };
            with_flags(halves[0].vertical_tie, halves[1].vertical_tie, set_columns);
            const auto draw_rows = [&](auto tie0, auto tie1) __attribute__((always_inline)) {
                added = fill_half_rows(halves, slot.fill.data(), words_per_row_, w0, rows.first, rows.end,
                                       bit_instruction_, drawn, tie0, tie1);
            };
            with_flags(halves[0].slanted_tie, halves[1].slanted_tie, draw_rows);
        }
        // Accounted as the two halves one after the other: each tests the box, and between them they set `added`.
        triangle_tests_ += 2 * box_samples;
        sample_writes_ += added;
        add_work(2 * box_samples + added);
        return true;
    };
#if defined(__x86_64__) && defined(__GNUC__)
    if (cpu_encodes_vex) return [&]() __attribute__((target("avx"))) { return body(); }();
#endif
    // Out of line as well, so that the choice above keeps a small frame.
    return [&]() __attribute__((noinline)) { return body(); }();
}

namespace {

// Liang-Barsky on [-r, W + r] x [-r, H + r]: 0 outside, 1 clipped, 2 not finite.
int clip_segment(DoublePoint& p0, DoublePoint& p1, double r, double W, double H) {
    const double dx = p1.x - p0.x, dy = p1.y - p0.y;
    if (!std::isfinite(dx) || !std::isfinite(dy)) return 2;
    // Both ends well inside: every entering parameter is at most 0 and every leaving one at least 1 (the
    // margin dwarfs the rounding of the quotients), so the clip keeps [0, 1].
    const double lo_x = -r + 1e-6, hi_x = W + r - 1e-6, lo_y = -r + 1e-6, hi_y = H + r - 1e-6;
    if (p0.x > lo_x && p0.x < hi_x && p1.x > lo_x && p1.x < hi_x && p0.y > lo_y && p0.y < hi_y && p1.y > lo_y &&
        p1.y < hi_y) {
        const DoublePoint start = p0;
        p0 = {start.x + 0 * dx, start.y + 0 * dy};
        p1 = {start.x + dx, start.y + dy};
        return 1;
    }
    double t0 = 0, t1 = 1;
    const double edges[4][2] = {{-dx, p0.x + r}, {dx, r + W - p0.x}, {-dy, p0.y + r}, {dy, r + H - p0.y}};
    for (const auto& [p, q] : edges) {
        if (!std::isfinite(p) || !std::isfinite(q)) return 2;
        if (p == 0) {
            if (q < 0) return 0;
            continue;
        }
        const double t = q / p;
        if (!std::isfinite(t)) return 2;
        if (p < 0) {
            if (t > t1) return 0;
            t0 = std::max(t0, t);
        } else {
            if (t < t0) return 0;
            t1 = std::min(t1, t);
        }
    }
    if (t1 < t0) return 0;
    const DoublePoint start = p0;
    p0 = {start.x + t0 * dx, start.y + t0 * dy};
    p1 = {start.x + t1 * dx, start.y + t1 * dy};
    return finite_point(p0) && finite_point(p1) ? 1 : 2;
}

// Where the samples are tested from against a segment (dx, dy) of squared length A > 0 on a layer whose fills
// count: moved across it, by more along an axis in the positive direction.
[[gnu::always_inline]] inline DoublePoint stroke_offset(double dpr, double dx, double dy, double A) {
    double F = std::clamp(dpr - 1, 0.0, 1.0) * 0.25;
    if ((dx > 0 && dy == 0) || (dy > 0 && dx == 0)) F = F * 0.5 + 0.25;
    const double s = F / std::sqrt(A);
    return {-dy * s, dx * s};
}

// The parameter in [0, 1] of a segment's point nearest to a sample, from num = (sample - p0) . (dx, dy) and
// A = dx * dx + dy * dy > 0; the quotient clamps to 0 or 1 without being taken when num lies outside (0, A).
[[gnu::always_inline]] inline double nearest_t(double num, double A) {
    return num <= 0 ? 0.0 : num >= A ? 1.0 : std::clamp(num / A, 0.0, 1.0);
}

}  // namespace

bool ViewportRasterizer::stroke_segment(ViewportRasterLayerSlot& slot, const DoublePoint& a, const DoublePoint& b) {
    DoublePoint p0 = to_samples(a), p1 = to_samples(b);
    if (!finite_point(p0) || !finite_point(p1)) return fail_with(RASTER_FAILED);
    const double r = std::max(0.5, params_.effective_dpr);
    const int clipped = clip_segment(p0, p1, r, double(sample_width_), double(sample_height_));
    if (clipped == 0) return true;
    if (clipped == 2) return fail_with(RASTER_FAILED);
    const double margin = r + 0.375;
    const SampleSpan columns =
        span_closed(std::min(p0.x, p1.x) - margin, std::max(p0.x, p1.x) + margin, sample_width_);
    const SampleSpan rows =
        span_closed(std::min(p0.y, p1.y) - margin, std::max(p0.y, p1.y) + margin, sample_height_);
    if (columns.empty() || rows.empty()) return true;
    const double dx = p1.x - p0.x, dy = p1.y - p0.y, A = dx * dx + dy * dy;
    if (!std::isfinite(A)) return fail_with(RASTER_FAILED);
    DoublePoint o{0, 0};
    if (A > 0 && fills_count(slot.layer)) o = stroke_offset(params_.effective_dpr, dx, dy, A);
    // The parameter in [0, 1] of the segment's point nearest to sample (sx, sy).
    const auto nearest = [&](double sx, double sy) __attribute__((always_inline)) {
        if (!(A > 0)) return 0.0;
        return nearest_t((sx - p0.x) * dx + (sy - p0.y) * dy, A);
    };
    const double r2 = r * r;
    const uint64_t area = uint64_t(columns.end - columns.first) * uint64_t(rows.end - rows.first);
    if (stroke_tests_ + area <= STROKE_TEST_LIMIT && sample_writes_ + 2 * area <= SAMPLE_WRITE_LIMIT) {
        // Every sample of the box costs a test or (its bit already set) a write, as below; only the samples
        // within reach of the segment, widened by a sample, are evaluated.
        const double reach = r + 1;
        // Samples farther than this from an axis-aligned segment's line or beyond its ends fail the radius
        // (the clamped point lies within rounding of the segment); only nearer ones are evaluated.
        const double along = r + 1e-6;
        uint64_t already = 0, added = 0;
        // The exact test of one sample, as below.
        const auto test = [&](int64_t i, int64_t j, double y) __attribute__((always_inline)) {
            uint32_t& word = slot.stroke[uint64_t(j) * words_per_row_ + uint64_t(i) / 32];
            const uint32_t bit = 1u << (uint64_t(i) % 32);
            if (word & bit) return;
            const double sx = double(i) + 0.5 + o.x, sy = y;
            const double t = nearest(sx, sy);
            const double ex = sx - (p0.x + t * dx), ey = sy - (p0.y + t * dy);
            if (ex * ex + ey * ey <= r2) {
                word |= bit;
                added++;
            }
        };
        // Sets samples [ra, rb] of row j at once.
        const auto set_run = [&](int64_t from_sample, int64_t to_sample, int64_t j) __attribute__((always_inline)) {
            added += set_sample_run(&slot.stroke[uint64_t(j) * words_per_row_], from_sample, to_sample,
                                    bit_instruction_);
        };
        // Along an axis, a sample strictly between the ends (by more than this) projects inside the segment
        // and its distance along it rounds to below 1e-12 (clipped coordinates stay within 2^11); its distance
        // across decides alone unless it lies within this of the radius.
        constexpr double inner = 1e-9;
        if (A > 0 && dy == 0) {
            const double lo = std::min(p0.x, p1.x), hi = std::max(p0.x, p1.x);
            // The columns within reach, and those strictly between the ends, are the same in every row.
            const int64_t first = std::max<int64_t>(columns.first, int64_t(ceil_of(lo - along - 0.5 - o.x)));
            const int64_t last = std::min<int64_t>(columns.end - 1, int64_t(floor_of(hi + along - 0.5 - o.x)));
            int64_t between_first = first, between_last = last;
            while (between_first <= between_last && !(double(between_first) + 0.5 + o.x > lo + inner))
                between_first++;
            while (between_last >= between_first && !(double(between_last) + 0.5 + o.x < hi - inner))
                between_last--;
            for (int64_t j = rows.first; j < rows.end; j++) {
                already += row_bits(slot.stroke, uint64_t(j), uint64_t(columns.first), uint64_t(columns.end));
                const double y = double(j) + 0.5 + o.y;
                if (std::fabs(y - p0.y) > reach) continue;
                const double ey = y - (p0.y + 0.5 * dy), ey2 = ey * ey;
                // Every sample of the row is at least this far from the segment.
                if (ey2 > r2) continue;
                int64_t ra = between_first, rb = between_last;
                if (!(ey2 < r2 - inner)) {
                    ra = last + 1;
                    rb = last;
                }
                for (int64_t i = first; i < ra; i++) test(i, j, y);
                if (ra <= rb) set_run(ra, rb, j);
                for (int64_t i = std::max(ra, rb + 1); i <= last; i++) test(i, j, y);
            }
        } else if (A > 0 && dx == 0) {
            const double lo = std::min(p0.y, p1.y), hi = std::max(p0.y, p1.y);
            const int64_t first = std::max<int64_t>(columns.first, int64_t(ceil_of(p0.x - along - 0.5 - o.x)));
            const int64_t last = std::min<int64_t>(columns.end - 1, int64_t(floor_of(p0.x + along - 0.5 - o.x)));
            // Within the segment's rows the columns split the same way in every row: the certain ones form
            // one run (the distance across grows away from the segment), the undecided ones are tested.
            int64_t ra = last + 1, rb = last;
            std::array<int64_t, 8> undecided;  // the first undecided_count are set
            size_t undecided_count = 0;
            bool simple = true;
            for (int64_t i = first; i <= last; i++) {
                const double ex = double(i) + 0.5 + o.x - (p0.x + 0.5 * dx), ex2 = ex * ex;
                if (ex2 > r2) continue;
                if (ex2 < r2 - inner) {
                    if (ra > last) ra = i;
                    else if (i != rb + 1) simple = false;
                    rb = i;
                } else if (undecided_count < undecided.size()) {
                    undecided[undecided_count++] = i;
                } else {
                    simple = false;
                }
            }
            for (int64_t j = rows.first; j < rows.end; j++) {
                already += row_bits(slot.stroke, uint64_t(j), uint64_t(columns.first), uint64_t(columns.end));
                const double y = double(j) + 0.5 + o.y;
                if (!(simple && y > lo + inner && y < hi - inner)) {
                    // The ends: every sample of a row within reach, as below (rows farther than `along` from
                    // the segment's span fail the radius; a micro-unit more is left for rounding).
                    if (y < lo - along - 1e-6 || y > hi + along + 1e-6) continue;
                    for (int64_t i = first; i <= last; i++) test(i, j, y);
                    continue;
                }
                if (ra <= rb) set_run(ra, rb, j);
                for (size_t k = 0; k < undecided_count; k++) test(undecided[k], j, y);
            }
        } else {
            // The window of a row is a sample wider than the band on both sides, so a reciprocal will do.
            const double inverse_dy = 1 / dy;
            for (int64_t j = rows.first; j < rows.end; j++) {
                already += row_bits(slot.stroke, uint64_t(j), uint64_t(columns.first), uint64_t(columns.end));
                const double y = double(j) + 0.5 + o.y;
                double xl, xr;
                if (dy != 0) {
                    const double t1 = (y - reach - p0.y) * inverse_dy, t2 = (y + reach - p0.y) * inverse_dy;
                    const double lo = std::max(0.0, std::min(t1, t2)), hi = std::min(1.0, std::max(t1, t2));
                    if (!(lo <= hi)) continue;
                    const double xa = p0.x + lo * dx, xb = p0.x + hi * dx;
                    xl = std::min(xa, xb) - reach;
                    xr = std::max(xa, xb) + reach;
                } else {
                    if (std::fabs(y - p0.y) > reach) continue;
                    xl = std::min(p0.x, p1.x) - reach;
                    xr = std::max(p0.x, p1.x) + reach;
                }
                const int64_t first = std::max<int64_t>(columns.first, int64_t(ceil_of(xl - 0.5 - o.x)));
                const int64_t last = std::min<int64_t>(columns.end - 1, int64_t(floor_of(xr - 0.5 - o.x)));
                for (int64_t i = first; i <= last; i++) test(i, j, y);
            }
        }
        stroke_tests_ += area - already;
        sample_writes_ += already + added;
        add_work(area + added);
        return true;
    }
    for (int64_t j = rows.first; j < rows.end; j++)
        for (int64_t i = columns.first; i < columns.end; i++) {
            const uint64_t word = uint64_t(j) * words_per_row_ + uint64_t(i) / 32;
            const uint32_t bit = 1u << (uint64_t(i) % 32);
            if (slot.stroke[word] & bit) {
                if (!count(sample_writes_, SAMPLE_WRITE_LIMIT, RASTER_TEST_LIMIT)) return false;
                continue;
            }
            if (!count(stroke_tests_, STROKE_TEST_LIMIT, RASTER_TEST_LIMIT)) return false;
            const double sx = double(i) + 0.5 + o.x, sy = double(j) + 0.5 + o.y;
            const double t = nearest(sx, sy);
            const double ex = sx - (p0.x + t * dx), ey = sy - (p0.y + t * dy);
            const double D2 = ex * ex + ey * ey;
            if (!std::isfinite(D2)) return fail_with(RASTER_FAILED);
            if (D2 <= r2 && !set_sample(slot.stroke, uint64_t(i), uint64_t(j))) return false;
        }
    return true;
}

bool ViewportRasterizer::stroke_ring(ViewportRasterLayerSlot& slot, const DoublePoint (&corners)[4]) {
    if (stroke_narrow_segments(slot, corners, nullptr, 4)) return true;
    for (unsigned k = 0; k < 4; k++)
        if (!stroke_segment(slot, corners[k], corners[(k + 1) % 4])) return false;
    return true;
}

bool ViewportRasterizer::stroke_narrow_segments(ViewportRasterLayerSlot& slot, const DoublePoint* from,
                                                const DoublePoint* to, unsigned count) {
    // The ends in samples, as to_samples gives them; an end equal to the next segment's start is converted once
    // (stroke_narrow_samples checks the starts). Without `to` the segments close a ring.
    if (count > 4) return false;
    DoublePoint starts[4], ends[4];
#if defined(__SSE2__)
    {
        const __m128d origin = _mm_setr_pd(params_.image.min.x, params_.image.min.y);
        const __m128d scale = _mm_setr_pd(params_.samples_per_unit_x, params_.samples_per_unit_y);
        for (unsigned k = 0; k < count; k++)
            _mm_storeu_pd(&starts[k].x, _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(&from[k].x), origin), scale));
    }
#else
    for (unsigned k = 0; k < count; k++) starts[k] = to_samples(from[k]);
#endif
    if (!to) return stroke_narrow_samples(slot, starts, nullptr, count);
    const double r = std::max(0.5, params_.effective_dpr);
    if (!(r <= 4)) return false;
    const double W = double(sample_width_), H = double(sample_height_);
    const double lo_x = -r + 1e-6, hi_x = W + r - 1e-6, lo_y = -r + 1e-6, hi_y = H + r - 1e-6;
    const auto same = [](const DoublePoint& a, const DoublePoint& b) {
        return std::bit_cast<uint64_t>(a.x) == std::bit_cast<uint64_t>(b.x) &&
               std::bit_cast<uint64_t>(a.y) == std::bit_cast<uint64_t>(b.y);
    };
    for (unsigned k = 0; k < count; k++) {
        const unsigned next = k + 1 == count ? 0 : k + 1;
        if (same(to[k], from[next])) {
            ends[k] = starts[next];
        } else {
            const DoublePoint q = to_samples(to[k]);
            if (!(q.x > lo_x && q.x < hi_x && q.y > lo_y && q.y < hi_y)) return false;
            ends[k] = q;
        }
    }
    return stroke_narrow_samples(slot, starts, ends, count);
}

bool ViewportRasterizer::stroke_narrow_samples(ViewportRasterLayerSlot& ring_slot, const DoublePoint* ring_starts,
                                               const DoublePoint* ring_ends, unsigned ring_count) {
    // The body, compiled twice: as the rest of the file and, where the processor has them, with the VEX
    // encodings (three operands, so fewer register copies). The operations and their order are the same, and
    // no fused multiply-add is enabled, so both give the same results.
    const auto body = [this](ViewportRasterLayerSlot& slot, const DoublePoint* starts, const DoublePoint* given_ends,
                             unsigned count) __attribute__((always_inline)) -> bool {
        // Along an axis the parameter of the nearest point, and so the distance along the segment, depends on one
        // coordinate of the sample and the distance across on the other: every test of stroke_segment is the sum
        // of a column term and a row term.
        // The sides made, field by field (entry k: side k), so that a pair of sides is stored as it is formed.
        // Plain members, left unset until a side is made (only the sides made are read).
        struct Sides {
            alignas(16) double x0[4], y0[4], dx[4], dy[4], A[4], ox[4], oy[4];
            alignas(16) int32_t column_first[4], column_end[4], row_first[4], row_end[4];
        };
        Sides s;
        const double r = std::max(0.5, params_.effective_dpr), r2 = r * r, margin = r + 0.375;
        // Ends within a few samples of the image keep `span` below in int64; a wider (or NaN) radius is left to
        // stroke_segment.
        if (!(r <= 4)) return false;
        // A side's rows beyond one end: those of centres within the margin of it, and one for rounding.
        const int64_t reach_rows = int64_t(margin) + 1;
        if (count > 4) return false;
        const double W = double(sample_width_), H = double(sample_height_);
        const double lo_x = -r + 1e-6, hi_x = W + r - 1e-6, lo_y = -r + 1e-6, hi_y = H + r - 1e-6;
        const bool fills = fills_count(slot.layer);
        // The starts well inside the clip rectangle (the ends are starts, or checked by the caller).
#if defined(__SSE2__)
        {
            const __m128d low = _mm_setr_pd(lo_x, lo_y), high = _mm_setr_pd(hi_x, hi_y);
            __m128d within = _mm_castsi128_pd(_mm_set1_epi32(-1));
            for (unsigned k = 0; k < count; k++) {
                const __m128d q = _mm_loadu_pd(&starts[k].x);
                within = _mm_and_pd(within, _mm_and_pd(_mm_cmpgt_pd(q, low), _mm_cmplt_pd(q, high)));
            }
            if (_mm_movemask_pd(within) != 3) return false;
        }
#else
        for (unsigned k = 0; k < count; k++)
            if (!(starts[k].x > lo_x && starts[k].x < hi_x && starts[k].y > lo_y && starts[k].y < hi_y)) return false;
#endif
        // Side k's end: the given one, or the next start around the ring.
        const auto end_at = [&](unsigned k) __attribute__((always_inline)) -> const DoublePoint& {
            return given_ends ? given_ends[k] : starts[k + 1 == count ? 0 : k + 1];
        };
        // The samples whose centres lie in [a, b] (a <= b, both finite and, as r <= 4, well within int64), as
        // span_closed.
        const auto span = [](double a, double b, int64_t n) __attribute__((always_inline)) {
            const double va = a - 0.5, vb = b - 0.5;
            const double ta = double(int64_t(va)), tb = double(int64_t(vb));
            const int64_t lo = int64_t(ta < va ? ta + 1 : ta), hi = int64_t(tb > vb ? tb - 1 : tb);
            if (hi < 0 || lo > n - 1) return SampleSpan{};
            return SampleSpan{std::max<int64_t>(lo, 0), std::min<int64_t>(hi, n - 1) + 1};
        };
        unsigned used = 0;
        // 1: made, 0: left to the loop below, -1: a side neither horizontal nor vertical.
        int paired = 0;
        // The sides' window (first and end column) and area (samples of their boxes), as the loop below forms them.
        int64_t window_first = INT64_MAX, window_end = 0;
        uint64_t area = 0;
#if defined(__SSE2__)
        // Four sides as two pairs (k, k + 1), each lane formed as the loop below forms its side. A side whose span
        // is empty (at the image's edge) leaves all four to the loop.
        const auto make_pairs = [&]() __attribute__((always_inline)) {
            const __m128d zero = _mm_setzero_pd(), half = _mm_set1_pd(0.5), one = _mm_set1_pd(1.0);
            const __m128d reach = _mm_set1_pd(margin), sign = _mm_set1_pd(-0.0);
            const __m128d last_x = _mm_set1_pd(W - 1), last_y = _mm_set1_pd(H - 1);
            // The spans' first and final samples per lane, as `span`: a - 0.5 and b - 0.5 truncated (within
            // int32: the ends lie within a few samples of the image), rounded up and down.
            const auto bounds = [&](__m128d lo, __m128d hi, __m128d last, __m128d& first, __m128d& final)
                                    __attribute__((always_inline)) {
                const __m128d va = _mm_sub_pd(_mm_sub_pd(lo, reach), half);
                const __m128d vb = _mm_sub_pd(_mm_add_pd(hi, reach), half);
                const __m128d ta = _mm_cvtepi32_pd(_mm_cvttpd_epi32(va)), tb = _mm_cvtepi32_pd(_mm_cvttpd_epi32(vb));
                const __m128d up = _mm_add_pd(ta, _mm_and_pd(_mm_cmplt_pd(ta, va), one));
                const __m128d down = _mm_sub_pd(tb, _mm_and_pd(_mm_cmpgt_pd(tb, vb), one));
                first = _mm_max_pd(up, zero);
                final = _mm_min_pd(down, last);
                // Not empty: down >= 0, up <= last and final >= first.
                return _mm_movemask_pd(_mm_and_pd(_mm_and_pd(_mm_cmpge_pd(down, zero), _mm_cmple_pd(up, last)),
                                                  _mm_cmpge_pd(final, first)));
            };
            double F0 = 0;
            if (fills) F0 = std::clamp(params_.effective_dpr - 1, 0.0, 1.0) * 0.25;
            const __m128d base_f = _mm_set1_pd(F0), along_f = _mm_set1_pd(F0 * 0.5 + 0.25);
            // Whole numbers of a few thousand at most: their sums and products are exact.
            __m128d lowest = _mm_set1_pd(INFINITY), highest = zero, samples = zero;
            for (unsigned k = 0; k < 4; k += 2) {
                const __m128d s0 = _mm_loadu_pd(&starts[k].x), s1 = _mm_loadu_pd(&starts[k + 1].x);
                const __m128d e0 = _mm_loadu_pd(&end_at(k).x), e1 = _mm_loadu_pd(&end_at(k + 1).x);
                const __m128d sx = _mm_unpacklo_pd(s0, s1), sy = _mm_unpackhi_pd(s0, s1);
                const __m128d cx = _mm_sub_pd(_mm_unpacklo_pd(e0, e1), sx);
                const __m128d cy = _mm_sub_pd(_mm_unpackhi_pd(e0, e1), sy);
                // The start plus 0 times the difference, as the loop below forms it, is the start: the sum differs
                // at most in the sign of a zero, which no test or product below tells apart.
                const __m128d p0x = sx, p0y = sy;
                const __m128d p1x = _mm_add_pd(sx, cx), p1y = _mm_add_pd(sy, cy);
                const __m128d dx = _mm_sub_pd(p1x, p0x), dy = _mm_sub_pd(p1y, p0y);
                const __m128d flat_x = _mm_cmpeq_pd(dx, zero), flat_y = _mm_cmpeq_pd(dy, zero);
                if (_mm_movemask_pd(_mm_xor_pd(flat_x, flat_y)) != 3) return -1;
                __m128d cf, cl, rf, rl;
                if ((bounds(_mm_min_pd(p0x, p1x), _mm_max_pd(p0x, p1x), last_x, cf, cl) &
                     bounds(_mm_min_pd(p0y, p1y), _mm_max_pd(p0y, p1y), last_y, rf, rl)) != 3)
                    return 0;
                const __m128d A = _mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy));
                __m128d ox = zero, oy = zero;
                if (fills) {
                    // stroke_offset: F / sqrt(A), by more along an axis in the positive direction.
                    const __m128d forward = _mm_or_pd(_mm_and_pd(_mm_cmpgt_pd(dx, zero), flat_y),
                                                      _mm_and_pd(_mm_cmpgt_pd(dy, zero), flat_x));
                    const __m128d F = _mm_or_pd(_mm_and_pd(forward, along_f), _mm_andnot_pd(forward, base_f));
                    const __m128d q = _mm_div_pd(F, _mm_sqrt_pd(A));
                    ox = _mm_mul_pd(_mm_xor_pd(dy, sign), q);
                    oy = _mm_mul_pd(dx, q);
                }
                _mm_store_pd(&s.x0[k], p0x);
                _mm_store_pd(&s.y0[k], p0y);
                _mm_store_pd(&s.dx[k], dx);
                _mm_store_pd(&s.dy[k], dy);
                _mm_store_pd(&s.A[k], A);
                _mm_store_pd(&s.ox[k], ox);
                _mm_store_pd(&s.oy[k], oy);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(&s.column_first[k]), _mm_cvttpd_epi32(cf));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(&s.column_end[k]), _mm_cvttpd_epi32(_mm_add_pd(cl, one)));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(&s.row_first[k]), _mm_cvttpd_epi32(rf));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(&s.row_end[k]), _mm_cvttpd_epi32(_mm_add_pd(rl, one)));
                const __m128d column_end = _mm_add_pd(cl, one);
                lowest = _mm_min_pd(lowest, cf);
                highest = _mm_max_pd(highest, column_end);
                samples =
                    _mm_add_pd(samples, _mm_mul_pd(_mm_sub_pd(column_end, cf), _mm_sub_pd(_mm_add_pd(rl, one), rf)));
            }
            lowest = _mm_min_pd(lowest, _mm_unpackhi_pd(lowest, lowest));
            highest = _mm_max_pd(highest, _mm_unpackhi_pd(highest, highest));
            samples = _mm_add_pd(samples, _mm_unpackhi_pd(samples, samples));
            window_first = int64_t(_mm_cvtsd_f64(lowest));
            window_end = int64_t(_mm_cvtsd_f64(highest));
            area = uint64_t(_mm_cvtsd_f64(samples));
            used = 4;
            return 1;
        };
        if (count == 4) paired = make_pairs();
        if (paired < 0) return false;
#endif
        for (unsigned k = paired ? count : 0; k < count; k++) {
            // clip_segment keeps both ends of a segment well inside, moved as it moves them.
            const DoublePoint start = starts[k];
            const double cx = end_at(k).x - start.x, cy = end_at(k).y - start.y;
            const DoublePoint p0{start.x + 0 * cx, start.y + 0 * cy}, p1{start.x + cx, start.y + cy};
            const double dx = p1.x - p0.x, dy = p1.y - p0.y;
            if ((dx == 0) == (dy == 0)) return false;
            const SampleSpan columns = span(std::min(p0.x, p1.x) - margin, std::max(p0.x, p1.x) + margin,
                                            int64_t(sample_width_));
            const SampleSpan rows = span(std::min(p0.y, p1.y) - margin, std::max(p0.y, p1.y) + margin,
                                         int64_t(sample_height_));
            if (columns.empty() || rows.empty()) continue;
            const unsigned m = used++;
            s.x0[m] = p0.x;
            s.y0[m] = p0.y;
            s.dx[m] = dx;
            s.dy[m] = dy;
            s.A[m] = dx * dx + dy * dy;
            s.column_first[m] = int32_t(columns.first);
            s.column_end[m] = int32_t(columns.end);
            s.row_first[m] = int32_t(rows.first);
            s.row_end[m] = int32_t(rows.end);
            s.ox[m] = s.oy[m] = 0;
            if (fills) {
                const DoublePoint o = stroke_offset(params_.effective_dpr, dx, dy, s.A[m]);
                s.ox[m] = o.x;
                s.oy[m] = o.y;
            }
        }
        if (used == 0) return true;
        for (unsigned k = paired > 0 ? used : 0; k < used; k++) {
            window_first = std::min<int64_t>(window_first, s.column_first[k]);
            window_end = std::max<int64_t>(window_end, s.column_end[k]);
            area += uint64_t(s.column_end[k] - s.column_first[k]) * uint64_t(s.row_end[k] - s.row_first[k]);
        }
        const uint64_t base = uint64_t(window_first) / 32 * 32;
        if (uint64_t(window_end) > base + 64) return false;
        if (!(stroke_tests_ + area <= STROKE_TEST_LIMIT && sample_writes_ + 2 * area <= SAMPLE_WRITE_LIMIT))
            return false;
        const uint64_t w0 = base / 32;
        // Whether the window's second word lies in the row; else the window is the row's last word alone.
        const bool second = w0 + 1 < words_per_row_;
        uint32_t* const plane = slot.stroke.data() + w0;
        const uint64_t per_row = words_per_row_;
        uint64_t already = 0, added = 0;
        // The sides are drawn one after another, each over its own rows: a side reads and writes only its rows
        // within its box, so every row meets each side after the sides before it, as in stroke_segment's order.
#if defined(__SSE2__)
        // The lanes of two pair compares as bits 0-3: a lane is all ones or all zeros, so either half tells it.
        const auto quad_mask = [](__m128d low, __m128d high) __attribute__((always_inline)) {
            return _mm_movemask_ps(_mm_shuffle_ps(_mm_castpd_ps(low), _mm_castpd_ps(high), 0x88));
        };
#endif
        // The columns [a, b) of a side's terms whose sum with ey2 lies within the radius, as bits from its first
        // column.
        const auto test_columns = [&](const double* side_terms, int64_t a, int64_t b, double ey2)
                                      __attribute__((always_inline)) {
            uint64_t mask = 0;
#if defined(__SSE2__)
            // Two columns per step; a lane past b tests a column of the side exactly, or the entry past the
            // columns, which fails.
            const __m128d e = _mm_set1_pd(ey2), limit = _mm_set1_pd(r2);
            for (int64_t c = a; c < b; c += 2) {
                const __m128d sum = _mm_add_pd(_mm_loadu_pd(&side_terms[c]), e);
                mask |= uint64_t(_mm_movemask_pd(_mm_cmple_pd(sum, limit))) << uint64_t(c);
            }
#else
            for (int64_t c = a; c < b; c++) mask |= uint64_t(side_terms[c] + ey2 <= r2) << uint64_t(c);
#endif
            return mask;
        };
        // Row j of a side with box `box` lit by `mask` (bits of the window).
        const auto draw_row = [&](int64_t j, uint64_t box, uint64_t mask, auto wide, auto instruction)
                                  __attribute__((always_inline)) {
            uint32_t* const row = plane + uint64_t(j) * per_row;
            uint64_t bits;
            if constexpr (wide && std::endian::native == std::endian::little) {
                std::memcpy(&bits, row, 8);
            } else if constexpr (wide) {
                bits = uint64_t(row[0]) | uint64_t(row[1]) << 32;
            } else {
                bits = row[0];
            }
            already += bit_count64(bits & box, instruction);
            added += bit_count64(mask & ~bits, instruction);
            bits |= mask;
            if constexpr (wide && std::endian::native == std::endian::little) {
                std::memcpy(row, &bits, 8);
            } else {
                row[0] = uint32_t(bits);
                if constexpr (wide) row[1] = uint32_t(bits >> 32);
            }
        };
        const auto draw_side = [&](unsigned k, auto wide, auto instruction) __attribute__((always_inline)) {
            const int64_t n = s.column_end[k] - s.column_first[k];
            const uint64_t shift = uint64_t(s.column_first[k]) - base;
            // A side has 1 to 64 columns.
            const uint64_t box = ~uint64_t(0) >> (64 - n) << shift;
            const double x0 = s.x0[k], y0 = s.y0[k], oy = s.oy[k];
            // Per column, two more past the columns, which no sample meets.
            alignas(16) double side_terms[66];
            const double first_centre = double(s.column_first[k]) + 0.5;
            if (s.dy[k] == 0) {
                // A horizontal side's term: 0 where the nearest point lies between the ends, else the squared
                // distance along to the nearer end (t = 0 or 1: x0 + 0 dx = x0, x0 + 1 dx = x0 + dx). Between them
                // the quotient t puts it within rounding of sx (ends within 2^11 samples: |ex| < 1e-12), so ex * ex
                // < 1e-23 lies below the spacing of doubles at r2 >= 0.25 and a zero term decides every row's sum
                // the same way. The offset across is a zero here, so the centres are the samples.
                const double dx = s.dx[k], x1 = x0 + dx, A = s.A[k];
                // The parameter grows or shrinks with the column, so the terms fall to a run of zeros and rise
                // after it (a zero beyond the ends only where the distance is exactly 0, next to the run): the columns
                // whose sum lies within the radius form one run in every row. Every term is formed and every column
                // tested, with selects rather than branches on the data.
#if defined(__SSE2__)
                {
                    __m128d centre = _mm_set_pd(first_centre + 1, first_centre);
                    const __m128d two = _mm_set1_pd(2.0), zero = _mm_setzero_pd(), vx0 = _mm_set1_pd(x0);
                    const __m128d vx1 = _mm_set1_pd(x1), vdx = _mm_set1_pd(dx), vA = _mm_set1_pd(A);
                    // The terms of the next two columns.
                    const auto next_terms = [&]() __attribute__((always_inline)) {
                        const __m128d before = _mm_sub_pd(centre, vx0), past = _mm_sub_pd(centre, vx1);
                        const __m128d num = _mm_mul_pd(before, vdx);
                        const __m128d low = _mm_cmple_pd(num, zero), high = _mm_cmpge_pd(num, vA);
                        centre = _mm_add_pd(centre, two);
                        return _mm_or_pd(_mm_and_pd(low, _mm_mul_pd(before, before)),
                                         _mm_andnot_pd(low, _mm_and_pd(high, _mm_mul_pd(past, past))));
                    };
                    const __m128d limit = _mm_set1_pd(r2);
                    if (n <= 8) {
                        // Eight columns' terms held across the rows as four pairs; the bits past the columns are
                        // dropped.
                        __m128d t[4];
                        for (size_t p = 0; p < 4; p++) t[p] = next_terms();
                        const uint64_t columns_bits = ~uint64_t(0) >> (64 - n);
                        for (int64_t j = s.row_first[k]; j < s.row_end[k]; j++) {
                            const double ey = double(j) + 0.5 + oy - y0;
                            const __m128d e = _mm_set1_pd(ey * ey);
                            __m128d hit[4];
                            for (size_t p = 0; p < 4; p++) hit[p] = _mm_cmple_pd(_mm_add_pd(t[p], e), limit);
                            const uint64_t mask =
                                uint64_t(quad_mask(hit[0], hit[1])) | uint64_t(quad_mask(hit[2], hit[3])) << 4;
                            draw_row(j, box, (mask & columns_bits) << shift, wide, instruction);
                        }
                        return;
                    }
                    for (int64_t c = 0; c < n; c += 2) _mm_store_pd(&side_terms[c], next_terms());
                    side_terms[n] = INFINITY;
                }
#else
                for (int64_t c = 0; c < n; c++) {
                    const double sx = first_centre + double(c), before = sx - x0, num = before * dx, past = sx - x1;
                    side_terms[c] = num <= 0 ? before * before : num >= A ? past * past : 0.0;
                }
                side_terms[n] = INFINITY;
#endif
                for (int64_t j = s.row_first[k]; j < s.row_end[k]; j++) {
                    const double ey = double(j) + 0.5 + oy - y0;
                    draw_row(j, box, test_columns(side_terms, 0, n, ey * ey) << shift, wide, instruction);
                }
                return;
            }
#if defined(__SSE2__)
            // The first four columns' terms stay in registers. A side of at most four columns (every vertical
            // side while r <= 1.625) tests them all in every row and stores no terms: a column outside the run
            // below fails every row, as its term alone exceeds r2 and ey2 is not negative.
            const bool few = n <= 4;
            __m128d centre = _mm_set_pd(first_centre + 1, first_centre);
            const __m128d two = _mm_set1_pd(2.0), offset = _mm_set1_pd(s.ox[k]), vx0 = _mm_set1_pd(x0);
            const __m128d ex0 = _mm_sub_pd(_mm_add_pd(centre, offset), vx0);
            centre = _mm_add_pd(centre, two);
            const __m128d ex1 = _mm_sub_pd(_mm_add_pd(centre, offset), vx0);
            const __m128d near0 = _mm_mul_pd(ex0, ex0), near1 = _mm_mul_pd(ex1, ex1), limit = _mm_set1_pd(r2);
            const uint64_t few_bits = ~uint64_t(0) >> (64 - n);
            const auto few_mask = [&](__m128d e) __attribute__((always_inline)) {
                return uint64_t(quad_mask(_mm_cmple_pd(_mm_add_pd(near0, e), limit),
                                          _mm_cmple_pd(_mm_add_pd(near1, e), limit))) &
                       few_bits;
            };
            if (!few) {
                _mm_store_pd(&side_terms[0], near0);
                _mm_store_pd(&side_terms[2], near1);
                centre = _mm_add_pd(centre, two);
                for (int64_t c = 4; c < n; c += 2, centre = _mm_add_pd(centre, two)) {
                    const __m128d ex = _mm_sub_pd(_mm_add_pd(centre, offset), vx0);
                    _mm_store_pd(&side_terms[c], _mm_mul_pd(ex, ex));
                }
                side_terms[n] = side_terms[n + 1] = INFINITY;
            }
            // The rows whose nearest point lies strictly between the ends (ey2 = 0, see below) all take this mask,
            // the columns [fixed_first, fixed_end): the terms fall to the side and rise past it, so the columns
            // within the radius form one run, and with ey2 > 0 a run within it.
            const uint64_t run = few ? few_mask(_mm_setzero_pd()) : test_columns(side_terms, 0, n, 0.0);
#else
            for (int64_t c = 0; c < n; c++) {
                const double ex = double(s.column_first[k] + c) + 0.5 + s.ox[k] - x0;
                side_terms[c] = ex * ex;
            }
            side_terms[n] = side_terms[n + 1] = INFINITY;
            // The rows whose nearest point lies strictly between the ends (ey2 = 0, see below) all take this mask,
            // the columns [fixed_first, fixed_end): the terms fall to the side and rise past it, so the columns
            // within the radius form one run, and with ey2 > 0 a run within it.
            const uint64_t run = test_columns(side_terms, 0, n, 0.0);
#endif
            const uint64_t fixed = run << shift;
            const int64_t fixed_first = run ? std::countr_zero(run) : 0;
            const int64_t fixed_end = run ? 64 - std::countl_zero(run) : 0;
            const double dy = s.dy[k], A = s.A[k];
            // Beyond the ends the nearest point is an end (nearest_t gives 0 or 1). In a row whose nearest point
            // lies strictly between them the distance along the side squares to below 1e-23 (ends within 2^11
            // samples: raster_packet's MAX_CONTENT of 512 pixels gives at most 1028), less than the spacing of
            // doubles at r2 >= 0.25: the row's sums fall on the same side of r2 as the terms alone.
            // The distance along the side's line, (sy - y0) dy: the across part, 0 dx, could only change the
            // sign of a zero, which no comparison below tells apart. It grows or shrinks with the row, so the rows
            // between the ends form one run.
            // Rows [from, to) with their masks formed, with selects rather than branches on the data: within the fixed
            // run, the columns whose sum with the row's ey2 lies within the radius (ey2 = 0 between the ends gives the
            // run itself; beyond r2 nothing, as the terms are not negative).
            const auto draw_formed = [&](int64_t from, int64_t to) __attribute__((always_inline)) {
#if defined(__SSE2__)
                // Two rows at a time, one per lane; t is 0 or 1 as num > 0.
                const bool fixed_pair = fixed_end - fixed_first <= 2;
                // The run's first pair, read once (row writes may alias it as far as the compiler knows).
                const __m128d run_pair = few ? near0 : _mm_loadu_pd(&side_terms[fixed_first]);
                const auto mask_of = [&](__m128d e) __attribute__((always_inline)) {
                    if (few) return few_mask(e) << shift;
                    if (fixed_pair)
                        return uint64_t(_mm_movemask_pd(_mm_cmple_pd(_mm_add_pd(run_pair, e), limit)))
                               << (shift + uint64_t(fixed_first));
                    return test_columns(side_terms, fixed_first, fixed_end, _mm_cvtsd_f64(e)) << shift;
                };
                const __m128d half = _mm_set1_pd(0.5), lift = _mm_set1_pd(oy), vy0 = _mm_set1_pd(y0);
                const __m128d vdy = _mm_set1_pd(dy), vA = _mm_set1_pd(A), one = _mm_set1_pd(1.0);
                const __m128d zero = _mm_setzero_pd();
                __m128d rows = _mm_set_pd(double(from + 1), double(from));
                for (int64_t j = from; j < to; j += 2, rows = _mm_add_pd(rows, _mm_set1_pd(2.0))) {
                    const __m128d sy = _mm_add_pd(_mm_add_pd(rows, half), lift);
                    const __m128d num = _mm_mul_pd(_mm_sub_pd(sy, vy0), vdy);
                    const __m128d past = _mm_cmpgt_pd(num, zero), between = _mm_and_pd(past, _mm_cmplt_pd(num, vA));
                    const __m128d ey = _mm_sub_pd(sy, _mm_add_pd(vy0, _mm_mul_pd(_mm_and_pd(past, one), vdy)));
                    const __m128d ey2 = _mm_andnot_pd(between, _mm_mul_pd(ey, ey));
                    draw_row(j, box, mask_of(_mm_unpacklo_pd(ey2, ey2)), wide, instruction);
                    if (j + 1 < to) draw_row(j + 1, box, mask_of(_mm_unpackhi_pd(ey2, ey2)), wide, instruction);
                }
#else
                for (int64_t j = from; j < to; j++) {
                    const double sy = double(j) + 0.5 + oy;
                    const double num = (sy - y0) * dy;
                    const double t = num <= 0 ? 0.0 : 1.0;
                    const double ey = sy - (y0 + t * dy);
                    const double ey2 = num > 0 && num < A ? 0.0 : ey * ey;
                    draw_row(j, box, test_columns(side_terms, fixed_first, fixed_end, ey2) << shift, wide, instruction);
                }
#endif
            };
            const auto between = [&](int64_t j) __attribute__((always_inline)) {
                const double num = (double(j) + 0.5 + oy - y0) * dy;
                return num > 0 && num < A;
            };
            const int64_t first = s.row_first[k], end = s.row_end[k];
            // The rows beyond an end lie within `reach_rows` of the side's first or last row; when the rows between
            // those stretches are all between the ends (their first and last are, as they form one run), they take
            // the fixed run, else every row is formed.
            const int64_t head = std::min(end, first + reach_rows), tail = std::max(head, end - reach_rows);
            // A short side (at most two rows between the stretches) forms every row in one pass.
            if (end - first <= 2 * reach_rows + 2 || !(between(head) && between(tail - 1))) {
                draw_formed(first, end);
                return;
            }
            draw_formed(first, head);
            for (int64_t j = head; j < tail; j++) draw_row(j, box, fixed, wide, instruction);
            draw_formed(tail, end);
        };
        const auto draw_all = [&](auto wide, auto instruction) __attribute__((always_inline)) {
            for (unsigned k = 0; k < used; k++) draw_side(k, wide, instruction);
        };
        with_flags(second, bit_instruction_, draw_all);
        stroke_tests_ += area - already;
        sample_writes_ += already + added;
        add_work(area + added);
        return true;
    };
#if defined(__x86_64__) && defined(__GNUC__)
    // Neither copy is inlined here, so this stays a few instructions: the arguments pass on in registers.
    if (cpu_encodes_vex)
        return [body](ViewportRasterLayerSlot& slot, const DoublePoint* starts, const DoublePoint* given_ends,
                      unsigned count) __attribute__((target("avx"))) { return body(slot, starts, given_ends, count); }(
            ring_slot, ring_starts, ring_ends, ring_count);
#endif
    return [body](ViewportRasterLayerSlot& slot, const DoublePoint* starts, const DoublePoint* given_ends,
                  unsigned count) __attribute__((noinline)) { return body(slot, starts, given_ends, count); }(
        ring_slot, ring_starts, ring_ends, ring_count);
}
bool ViewportRasterizer::centre_doubled(int axis, int64_t sum, double& out) const {
    // As geometry_bounds_center and plot() take it.
    const double centre = double(sum) / 200000.0;
    return axis == 0 ? doubled_floor(centre + 0.0 - params_.world.min.x, params_.units_per_pixel_x, inverse_units_x_, out)
                     : doubled_floor(centre + 0.0 - params_.world.min.y, params_.units_per_pixel_y, inverse_units_y_, out);
}

bool ViewportRasterizer::build_centre_tables() {
    // centre_doubled never decreases as the sum grows (each of its steps is monotonic), so the least sum
    // reaching a doubled pixel is found by bracketing from an estimate and halving the bracket.
    constexpr int64_t limit = int64_t(1) << 61;
    std::array<std::vector<int64_t>, 2> tables;
    for (int axis = 0; axis < 2; axis++) {
        const uint64_t size = axis == 0 ? params_.image_width : params_.image_height;
        const int64_t first = 2 * int64_t(axis == 0 ? params_.pixel_x : params_.pixel_y) - 2;
        const double units = axis == 0 ? params_.units_per_pixel_x : params_.units_per_pixel_y;
        const double low = axis == 0 ? params_.world.min.x : params_.world.min.y;
        std::vector<int64_t>& least = tables[size_t(axis)];
        least.resize(2 * size + 1);
        for (uint64_t m = 0; m <= 2 * size; m++) {
            const double k = double(first + int64_t(m));
            bool reached = false;
            const auto reaches = [&](int64_t sum) {
                double doubled;
                if (!centre_doubled(axis, sum, doubled)) return false;
                reached = doubled >= k;
                return true;
            };
            const double guess = std::ceil((low + k * 0.5 * units) * 200000.0);
            if (!(std::fabs(guess) < double(limit))) return false;
            int64_t below = int64_t(guess), above = below;
            if (!reaches(above)) return false;
            for (int64_t step = 1; reached; step *= 2) {
                if (step > limit) return false;
                below = above - step;
                if (!reaches(below)) return false;
                if (reached) above = below;
            }
            if (below == above) {
                // The guess does not reach: step up until a sum does.
                for (int64_t step = 1;; step *= 2) {
                    if (step > limit) return false;
                    above = below + step;
                    if (!reaches(above)) return false;
                    if (reached) break;
                    below = above;
                }
            }
            while (above - below > 1) {
                const int64_t middle = below + (above - below) / 2;
                if (!reaches(middle)) return false;
                (reached ? above : below) = middle;
            }
            least[m] = above;
        }
        centre_steps_[size_t(axis)] = 1 / (100000.0 * units);
        if (!std::isfinite(centre_steps_[size_t(axis)])) return false;
    }
    // Buckets of 2^shift sums from the first least sum, no wider than the closest two least sums, so that a
    // bucket holds at most one of them: each gives the last entry at or below its start.
    std::array<std::vector<uint32_t>, 2> buckets;
    std::array<unsigned, 2> shifts{};
    for (size_t axis = 0; axis < 2; axis++) {
        const std::vector<int64_t>& least = tables[axis];
        const uint64_t last = least.size() - 1;
        uint64_t gap = ~uint64_t(0);
        for (uint64_t m = 0; m < last; m++)
            gap = least[m + 1] < least[m] ? 0 : std::min(gap, uint64_t(least[m + 1]) - uint64_t(least[m]));
        if (gap == 0 || gap == ~uint64_t(0)) continue;
        const unsigned shift = unsigned(63 - std::countl_zero(gap));
        const uint64_t range = uint64_t(least[last]) - uint64_t(least[0]);
        const uint64_t count = ((range - 1) >> shift) + 1;
        if (count > 4 * (last + 1)) continue;
        std::vector<uint32_t>& bucket = buckets[axis];
        bucket.resize(count);
        uint64_t m = 0;
        for (uint64_t b = 0; b < count; b++) {
            while (uint64_t(least[m + 1]) - uint64_t(least[0]) <= b << shift) m++;
            bucket[b] = uint32_t(m);
        }
        shifts[axis] = shift;
    }
    centre_least_ = std::move(tables);
    centre_buckets_ = std::move(buckets);
    centre_shifts_ = shifts;
    return true;
}

inline bool ViewportRasterizer::centre_sample(int64_t sx, int64_t sy, uint64_t& i, uint64_t& j) const {
    const auto find = [&](size_t axis, int64_t sum, uint64_t& out) __attribute__((always_inline)) {
        const std::vector<int64_t>& least = centre_least_[axis];
        const uint64_t last = least.size() - 1;
        if (sum < least[0] || sum >= least[last]) return false;
        // least[0] <= sum, so the unsigned difference is exact.
        const uint64_t offset = uint64_t(sum) - uint64_t(least[0]);
        const std::vector<uint32_t>& buckets = centre_buckets_[axis];
        uint64_t m;
        if (!buckets.empty()) {
            // The bucket's entry, then at most one step.
            m = buckets[offset >> centre_shifts_[axis]];
        } else {
            // An estimate from the even spacing of the sums, then the exact entry.
            const double estimate = double(offset) * centre_steps_[axis];
            m = estimate > 0 ? estimate < double(last - 1) ? uint64_t(estimate) : last - 1 : 0;
            while (sum < least[m]) m--;
        }
        while (sum >= least[m + 1]) m++;
        out = m;
        return true;
    };
    return find(0, sx, i) && find(1, sy, j);
}

inline bool ViewportRasterizer::plot_below_pixel(const ViewportGeometry& G, ViewportRasterLayerSlot& slot,
                                                 bool& plotted) {
    // The size in pixels through products: within 1e-15 of the quotients of draw_geometry (relative), so well
    // below a pixel both ways they agree that it is smaller than one (and finite, not negative).
    // (The extents of ordered bounds, exact in 64 bits, against the largest extents that pass.)
    if (!(below_pixel_possible_ && uint64_t(G.bounds.max.x) - uint64_t(G.bounds.min.x) <= below_pixel_most_[0] &&
          uint64_t(G.bounds.max.y) - uint64_t(G.bounds.min.y) <= below_pixel_most_[1]))
        return false;
    // Within the image the centre's sample comes from the tables, once made (as plot() lights it).
    int64_t sx, sy;
    uint64_t i, j;
    if (!centre_least_[0].empty() && !__builtin_add_overflow(G.bounds.min.x, G.bounds.max.x, &sx) &&
        !__builtin_add_overflow(G.bounds.min.y, G.bounds.max.y, &sy) && centre_sample(sx, sy, i, j)) {
        plotted = (mode_ != 1 || set_sample(slot.fill, i, j)) && set_sample(slot.stroke, i, j);
        return true;
    }
    if (!centre_tables_tried_ && ++centre_plots_ >= 4096) {
        centre_tables_tried_ = true;
        build_centre_tables();
    }
    const DoublePoint centre = geometry_bounds_center(G.bounds);
    plotted = plot(slot, centre.x + 0.0, centre.y + 0.0, mode_ == 1, true);
    return true;
}

namespace {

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

// Triangles a and b over points p (vertex base + k at p[k]) as fill_box_halves classifies them, when p are the
// corners of a box of some extent in ring order (sides 0-1 and 2-3 along one axis, 1-2 and 3-0 along the other)
// and each triangle has three of them: the box, and the corner each half leaves out (bit 0 for x[1], bit 1 for
// y[1]). Three distinct corners of a box have its bounds, so each half's box is this one. False otherwise (the
// pair may still be halves of a box: fill_box_halves decides).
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

bool sample_box_halves(const DoublePoint (&p)[4], const ViewportTriangle& a, const ViewportTriangle& b,
                       uint64_t base, double (&x)[2], double (&y)[2], unsigned (&missing)[2]) {
    bool along_x;
    unsigned corner;
    if (!box_corners(p, x, y, along_x, corner)) return false;
    // Points 1 and 3 differ from point 0 in x (sides 0-1 along x) or in y.
    return halves_missing(corner, along_x ? 1 : 2, a, b, base, missing);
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

bool ViewportRasterizer::draw_geometry(uint64_t, const ViewportGeometry& G, const ViewportTransform& T,
                                       const DoubleBox& clip) {
    if (G.layer >= layer_count_) return fail_with(RASTER_FAILED);
    if (any_layer_hidden_ && is_layer_hidden(G.layer)) return true;
    const DoubleBox bounds = user_box(G.bounds);
    if (!boxes_meet(bounds, clip)) return true;
    const bool shift = T.a == 1 && T.b == 0 && T.c == 0 && T.d == 1;
    const bool identity = shift && T.tx == 0 && T.ty == 0;
    // Through a translation the corners of ordered bounds come back moved (their order kept), and through the
    // identity as they are, a zero as a positive one; the corners' extremes are then the moved bounds (but
    // for the sign of a zero, which nothing below tells apart).
    const bool ordered = G.bounds.min.x <= G.bounds.max.x && G.bounds.min.y <= G.bounds.max.y;
    const bool plain = identity && ordered;
    const DoubleBox world = shift && ordered ? DoubleBox{{bounds.min.x + T.tx, bounds.min.y + T.ty},
                                                         {bounds.max.x + T.tx, bounds.max.y + T.ty}}
                                             : transform_box(bounds, T);
    if (!plain && !finite_ordered(world)) return fail_with(RASTER_FAILED);
    ViewportRasterLayerSlot* slot = layer_slot(G.layer);
    if (!slot) return false;
    if (plain) {
        bool plotted;
        if (plot_below_pixel(G, *slot, plotted)) return plotted;
    } else if (!identity) {
        // The size in pixels through products, as plot_below_pixel takes it.
        const double wa = (world.max.x - world.min.x) * inverse_units_x_;
        const double ha = (world.max.y - world.min.y) * inverse_units_y_;
        if (wa < 1 - 1e-12 && ha < 1 - 1e-12) {
            const DoublePoint centre = geometry_bounds_center(G.bounds);
            return plot_point(*slot, T.apply(centre.x, centre.y), mode_ == 1, true);
        }
    }
    return draw_sized_geometry(G, T, world, *slot, identity, plain);
}

bool ViewportRasterizer::draw_sized_geometry(const ViewportGeometry& G, const ViewportTransform& T,
                                             const DoubleBox& world, ViewportRasterLayerSlot& slot, bool identity,
                                             bool plain) {
    double w, h;
    if (identity) {
        w = exact_difference(G.bounds.max.x, G.bounds.min.x) / 100000.0;
        h = exact_difference(G.bounds.max.y, G.bounds.min.y) / 100000.0;
    } else {
        w = world.max.x - world.min.x;
        h = world.max.y - world.min.y;
    }
    w /= params_.units_per_pixel_x;
    h /= params_.units_per_pixel_y;
    if (!std::isfinite(w) || !std::isfinite(h) || w < 0 || h < 0) return fail_with(RASTER_FAILED);
    if (w < 1 && h < 1) {
        const DoublePoint centre = geometry_bounds_center(G.bounds);
        if (plain) return plot(slot, centre.x + 0.0, centre.y + 0.0, mode_ == 1, true);
        return plot_point(slot, T.apply(centre.x, centre.y), mode_ == 1, true);
    }
    // The mesh vertices of a small in-memory record are mapped once; triangles and edges share them.
    const uint64_t base = G.mesh_vertex_range.start, held = G.mesh_vertex_range.count;
    // Coordinates apart, so that nothing is written before the vertices are.
    constexpr uint64_t most_held = 16;
    double mapped_x[most_held], mapped_y[most_held];
    const bool cached = !scene_.mapped.geometry && !G.implicit_rectangle && held <= most_held &&
                        base <= scene_.mesh_vertices.size() && held <= scene_.mesh_vertices.size() - base;
    if (cached) {
        uint64_t k = 0;
#if defined(__SSE2__)
        // Two vertices at a time, one per lane, as T.apply forms them.
        const __m128d unit = _mm_set1_pd(100000.0), a = _mm_set1_pd(T.a), b = _mm_set1_pd(T.b);
        const __m128d c = _mm_set1_pd(T.c), d = _mm_set1_pd(T.d), tx = _mm_set1_pd(T.tx), ty = _mm_set1_pd(T.ty);
        for (; k + 1 < held; k += 2) {
            const __m128d m0 = _mm_loadu_pd(&scene_.mesh_vertices[base + k].x);
            const __m128d m1 = _mm_loadu_pd(&scene_.mesh_vertices[base + k + 1].x);
            const __m128d x = _mm_div_pd(_mm_unpacklo_pd(m0, m1), unit), y = _mm_div_pd(_mm_unpackhi_pd(m0, m1), unit);
            _mm_storeu_pd(&mapped_x[k], _mm_add_pd(_mm_add_pd(_mm_mul_pd(a, x), _mm_mul_pd(b, y)), tx));
            _mm_storeu_pd(&mapped_y[k], _mm_add_pd(_mm_add_pd(_mm_mul_pd(c, x), _mm_mul_pd(d, y)), ty));
        }
#endif
        for (; k < held; k++) {
            const DoublePoint m = scene_.mesh_vertices[base + k];
            const DoublePoint p = T.apply(m.x / 100000.0, m.y / 100000.0);
            mapped_x[k] = p.x;
            mapped_y[k] = p.y;
        }
    }
    const auto vertex = [&](uint64_t index) __attribute__((always_inline)) {
        if (cached && index - base < held) return DoublePoint{mapped_x[index - base], mapped_y[index - base]};
        const DoublePoint m = scene_.mesh_vertex(index);
        return T.apply(m.x / 100000.0, m.y / 100000.0);
    };
    // A record of four vertices (as a rectangle is meshed: two triangles and a ring of four edges over them) has
    // them in samples once, as to_samples gives them, for the box fill and the ring's stroke; `sampled` when all
    // are finite.
    DoublePoint samples[4];
    bool sampled = false;
    if (cached && held == 4) sampled = four_samples(params_, mapped_x, mapped_y, samples);
    if (fills_count(G.layer)) {
        bool drawn = false;
        if (G.implicit_rectangle && ((T.b == 0 && T.c == 0) || (T.a == 0 && T.d == 0))) {
            if (!fill_box(slot, world, drawn)) return false;
        } else {
            const uint64_t end = G.triangle_range.start + G.triangle_range.count;
            uint64_t t = G.triangle_range.start;
            if (in_memory_ && G.triangle_range.count == 2 && t < scene_.triangles.size() &&
                scene_.triangles.size() - t >= 2) {
                // Two triangles: as a pair when they are the halves of one box.
                const ViewportTriangle a = scene_.triangles[t], b = scene_.triangles[t + 1];
                double x[2], y[2];
                unsigned missing[2];
                if (sampled && sample_box_halves(samples, a, b, base, x, y, missing)) {
                    if (fill_sample_box(slot, x, y, missing, drawn)) t = end;
                } else {
                    const DoublePoint corners[6] = {vertex(a[0]), vertex(a[1]), vertex(a[2]),
                                                    vertex(b[0]), vertex(b[1]), vertex(b[2])};
                    if (fill_box_halves(slot, corners, drawn)) t = end;
                }
            }
            for (; t < end; t++) {
                const ViewportTriangle tri = in_memory_ && t < scene_.triangles.size() ? scene_.triangles[t]
                                                                                       : scene_.triangle(t);
                const DoublePoint v0 = vertex(tri[0]), v1 = vertex(tri[1]), v2 = vertex(tri[2]);
                if (!valid()) return false;
                if (!fill_triangle(slot, v0, v1, v2, drawn)) return false;
            }
        }
        if (!drawn) {
            const DoublePoint centre = geometry_bounds_center(G.bounds);
            if (!plot_point(slot, T.apply(centre.x, centre.y), true, false)) return false;
        }
    }
    if (G.implicit_rectangle) {
        DoublePoint corners[4];
        for (unsigned k = 0; k < 4; k++) {
            const IntPoint c = box_corner(G.bounds, k);
            corners[k] = T.apply(double(c.x) * 1e-5, double(c.y) * 1e-5);
        }
        return stroke_ring(slot, corners);
    }
    const uint64_t end = G.edge_range.start + G.edge_range.count;
    uint64_t e = G.edge_range.start;
    if (in_memory_ && e <= scene_.edges.size() && G.edge_range.count <= scene_.edges.size() - e) {
        // Up to four edges at a time through the narrow path, the others one by one.
        for (; e + 4 <= end; e += 4) {
            const ViewportEdge* edges = scene_.edges.data() + e;
            if (end - e == 4 && edges[0][1] == edges[1][0] && edges[1][1] == edges[2][0] &&
                edges[2][1] == edges[3][0] && edges[3][1] == edges[0][0]) {
                // A ring of four edges: each ends where the next starts.
                if (sampled && edges[0][0] == base && edges[1][0] == base + 1 && edges[2][0] == base + 2 &&
                    edges[3][0] == base + 3) {
                    // The vertices in their own order.
                    if (stroke_narrow_samples(slot, samples, nullptr, 4)) continue;
                } else if (sampled && ((edges[0][0] - base) | (edges[1][0] - base) | (edges[2][0] - base) |
                                       (edges[3][0] - base)) < 4) {
                    const DoublePoint starts[4] = {samples[edges[0][0] - base], samples[edges[1][0] - base],
                                                   samples[edges[2][0] - base], samples[edges[3][0] - base]};
                    if (stroke_narrow_samples(slot, starts, nullptr, 4)) continue;
                }
                const DoublePoint from[4] = {vertex(edges[0][0]), vertex(edges[1][0]), vertex(edges[2][0]),
                                             vertex(edges[3][0])};
                if (!stroke_ring(slot, from)) return false;
                continue;
            }
            // Built in place (no zeroed arrays first).
            const DoublePoint from[4] = {vertex(edges[0][0]), vertex(edges[1][0]), vertex(edges[2][0]),
                                         vertex(edges[3][0])};
            const DoublePoint to[4] = {vertex(edges[0][1]), vertex(edges[1][1]), vertex(edges[2][1]),
                                       vertex(edges[3][1])};
            if (stroke_narrow_segments(slot, from, to, 4)) continue;
            for (unsigned k = 0; k < 4; k++)
                if (!stroke_segment(slot, from[k], to[k])) return false;
        }
    }
    for (; e < end; e++) {
        const ViewportEdge edge = in_memory_ && e < scene_.edges.size() ? scene_.edges[e] : scene_.edge(e);
        const DoublePoint v0 = vertex(edge[0]), v1 = vertex(edge[1]);
        if (!valid()) return false;
        if (!stroke_segment(slot, v0, v1)) return false;
    }
    return true;
}

// ---- hierarchy walk ----

bool ViewportRasterizer::push_frame(uint64_t cell, uint64_t node, const ViewportTransform& T, uint64_t depth,
                                    bool counted) {
    if (counted && !step()) return false;
    if (!grow(stack_, stack_.size() + 1, FRAME_BYTES)) return false;
    Frame frame;
    frame.cell = cell;
    frame.node = node;
    frame.transform = T;
    frame.depth = depth;
    stack_.push_back(frame);
    return true;
}

inline bool ViewportRasterizer::placement_summary(Frame& f, uint64_t budget, int64_t& top, bool& filtered) {
    if (f.summary_generation == memo_generation_) {
        for (uint64_t k = 0; k < f.summary_probes; k++)
            if (!step()) return false;
        top = f.summary_top;
        filtered = f.summary_filtered;
        return true;
    }
    return lookup_summary(f, budget, top, filtered);
}

bool ViewportRasterizer::lookup_summary(Frame& f, uint64_t budget, int64_t& top, bool& filtered) {
    const uint64_t generation = memo_generation_, before = traversal_steps_;
    if (!subtree_top_layer(f.placement.child_cell, f.child_node, budget, top, filtered)) return false;
    // Unchanged memo: the answer was a hit, found after this many probes.
    if (memo_generation_ == generation) {
        f.summary_generation = generation;
        f.summary_probes = traversal_steps_ - before;
        f.summary_top = top;
        f.summary_filtered = filtered;
    }
    return true;
}

ViewportRasterizer::InstanceResult ViewportRasterizer::visit_instance(Frame& f, uint32_t column, uint32_t row,
                                                                    uint64_t instance) {
    const ViewportPlacement& P = f.placement;
    const ViewportTransform& F = f.transform;
    IntPoint origin;
    if (!scene_.placement_element_origin(P, column, row, instance, origin)) {
        if (scene_.is_valid()) fail_with(RASTER_FAILED);
        return InstanceResult::stop;
    }
    const DoublePoint offset = user_point(origin);
    const DoubleBox instance_box = box_translated(f.child_box, offset);
    if (!finite_ordered(instance_box)) return failed_instance();
    if (!boxes_meet(instance_box, f.clip)) return InstanceResult::next;
    const uint64_t budget = max_depth_ != 0 ? max_depth_ - f.depth - 1 : 0;
    int64_t top_layer = -1;
    bool filtered = false, summarised = false;
    if (any_layer_hidden_ || visibility_.filtered) {
        if (!placement_summary(f, budget, top_layer, filtered)) return InstanceResult::stop;
        summarised = true;
        if (top_layer < 0) return InstanceResult::next;
    }
    // The translation of compose_instance_transform(F, linear, offset); the linear part is the frame's.
    const double tx = F.a * offset.x + F.b * offset.y + F.tx, ty = F.c * offset.x + F.d * offset.y + F.ty;
    if (!f.composed_invertible || !std::isfinite(tx) || !std::isfinite(ty))
        return failed_instance();
    // The corners through T differ from those through its linear part by (tx, ty) alone, and adding it keeps
    // the order of the rounded sums: the box equals transform_box(bounds, T).
    const DoubleBox world{{f.child_world.min.x + tx, f.child_world.min.y + ty},
                          {f.child_world.max.x + tx, f.child_world.max.y + ty}};
    if (!finite_ordered(world)) return failed_instance();
    const double w = (world.max.x - world.min.x) / params_.units_per_pixel_x;
    const double h = (world.max.y - world.min.y) / params_.units_per_pixel_y;
    if (!std::isfinite(w) || !std::isfinite(h) || w < 0 || h < 0) return failed_instance();
    if (w < 1 && h < 1) {
        if (!summarised) {
            if (!placement_summary(f, budget, top_layer, filtered)) return InstanceResult::stop;
            if (top_layer < 0) return InstanceResult::next;
        }
        if (!filtered) {
            ViewportRasterLayerSlot* slot = layer_slot(uint64_t(top_layer));
            if (!slot || !plot(*slot, 0.5 * world.min.x + 0.5 * world.max.x, 0.5 * world.min.y + 0.5 * world.max.y,
                               mode_ == 1, true))
                return InstanceResult::stop;
            return InstanceResult::next;
        }
    }
    return enter_instance(f, compose_instance_transform(F, f.linear, offset));
}

ViewportRasterizer::InstanceResult ViewportRasterizer::enter_instance(Frame& f, const ViewportTransform& T) {
    const uint64_t cell = f.placement.child_cell;
    const ViewportCell& child = scene_.cells[cell];
    // f refers into the stack, which the push may move.
    if (child.placement_range.count != 0 || stack_.size() >= stack_.capacity())
        return push_frame(cell, f.child_node, T, f.depth + 1, true) ? InstanceResult::pushed : InstanceResult::stop;
    // A child without placements is drawn here, with the step and the cell visit that run() gives its frame
    // (the stack has room for it, so the push would have taken no memory).
    if (!step()) return InstanceResult::stop;
    DoubleBox clip;
    if (visit_cell(cell, T, clip) == CellVisit::stop || flags != 0) return InstanceResult::stop;
    return InstanceResult::next;
}

inline ViewportRasterizer::CellVisit ViewportRasterizer::visit_cell(uint64_t cell, const ViewportTransform& T,
                                                                    DoubleBox& clip) {
    const ViewportCell& record = scene_.cells[cell];
    if (visibility_.hidden.test(cell) || !record.bounds_valid) return CellVisit::skip;
    // A translation is invertible when its shift is finite (its determinant is 1).
    const bool invertible = T.a == 1 && T.b == 0 && T.c == 0 && T.d == 1
                                ? std::isfinite(T.tx) && std::isfinite(T.ty)
                                : T.is_invertible();
    if (!invertible || !frame_clip(T, params_.stroke, clip)) {
        flags |= RASTER_FAILED;
        return CellVisit::stop;
    }
    if (!boxes_meet(user_box(record.bounds), clip)) return CellVisit::skip;
    return draw_cell_geometry(cell, T, clip) ? CellVisit::drawn : CellVisit::stop;
}

bool ViewportRasterizer::build_axis_tables(Frame& f) {
    const ViewportPlacement& P = f.placement;
    const ViewportTransform& F = f.transform;
    const uint64_t columns = f.columns.size(), rows = f.rows.size();
    if (P.explicit_offsets || !f.composed_invertible || F.b != 0 || F.c != 0 || P.column_step.y != 0 ||
        P.row_step.x != 0 || columns > 16384 || rows > 16384)
        return false;
    constexpr double limit = 9223372036854775808.0;
    // Axis k: every step of an instance's handling that depends only on its column (x) or its row (y).
    const auto fill = [&](int k, int64_t first, uint64_t count, std::vector<AxisSample>& out) {
        const double step = k == 0 ? P.column_step.x : P.row_step.y, start = k == 0 ? P.grid_origin.x : P.grid_origin.y;
        const double scale = k == 0 ? F.a : F.d, shift = k == 0 ? F.tx : F.ty;
        const double box_lo = k == 0 ? f.child_box.min.x : f.child_box.min.y;
        const double box_hi = k == 0 ? f.child_box.max.x : f.child_box.max.y;
        const double clip_lo = k == 0 ? f.clip.min.x : f.clip.min.y, clip_hi = k == 0 ? f.clip.max.x : f.clip.max.y;
        const double world_lo = k == 0 ? f.child_world.min.x : f.child_world.min.y;
        const double world_hi = k == 0 ? f.child_world.max.x : f.child_world.max.y;
        // Everything else the entries depend on is the tile's.
        constexpr uint64_t most_cached = 64, cache_slots = 512;
        std::array<uint64_t, 12> key;
        const double inputs[10] = {step, start, scale, shift, box_lo, box_hi, clip_lo, clip_hi, world_lo, world_hi};
        for (int i = 0; i < 10; i++) key[size_t(i)] = std::bit_cast<uint64_t>(inputs[i]);
        key[10] = uint64_t(first);
        key[11] = 2 * count + uint64_t(k);
        uint64_t hash = 0;
        for (uint64_t v : key) hash = (hash ^ v) * 0x9E3779B97F4A7C15ull;
        AxisTableEntry* entry = nullptr;
        if (count <= most_cached) {
            if (axis_cache_.empty()) {
                try {
                    axis_cache_.resize(cache_slots);
                } catch (const std::bad_alloc&) {
                }
            }
            if (!axis_cache_.empty()) entry = &axis_cache_[(hash >> 32) % cache_slots];
        }
        if (entry && entry->used && entry->key == key) {
            out.assign(entry->table.begin(), entry->table.end());
            return;
        }
        out.resize(count);
        const double units = k == 0 ? params_.units_per_pixel_x : params_.units_per_pixel_y;
        const double inverse = k == 0 ? inverse_units_x_ : inverse_units_y_;
        const double view = k == 0 ? params_.world.min.x : params_.world.min.y;
        const double pixel = double(k == 0 ? params_.pixel_x : params_.pixel_y);
        const double size = double(k == 0 ? params_.image_width : params_.image_height);
        for (uint64_t n = 0; n < count; n++) {
            AxisSample& a = out[n];
            a = AxisSample{};
            const double v = round_half_away(double(uint64_t(first) + n) * step + start);
            if (!(v >= -limit && v < limit)) continue;
            a.origin = int64_t(v);
            const double offset = double(a.origin) / 100000.0;
            const double lo = box_lo + offset, hi = box_hi + offset;
            if (!(std::isfinite(lo) && std::isfinite(hi) && lo <= hi)) continue;
            a.meets = lo <= clip_hi && clip_lo <= hi;
            const double t = scale * offset + shift;
            const double wlo = world_lo + t, whi = world_hi + t;
            if (!(std::isfinite(t) && std::isfinite(wlo) && std::isfinite(whi) && wlo <= whi)) continue;
            if ((whi - wlo) * inverse < 0.999) {
                a.small = true;
            } else {
                const double extent = (whi - wlo) / units;
                if (!(std::isfinite(extent) && extent >= 0)) continue;
                a.small = extent < 1;
            }
            double doubled;
            if (!doubled_floor(0.5 * wlo + 0.5 * whi - view, units, inverse, doubled)) continue;
            const double half = floor_of(0.5 * doubled), g = half - pixel + 1;
            a.inside = g >= 0 && g < size;
            if (a.inside) a.sample = uint32_t(2 * uint64_t(g) + uint64_t(doubled - 2 * half));
            a.good = true;
        }
        if (entry) {
            try {
                entry->table.assign(out.begin(), out.end());
                entry->key = key;
                entry->used = true;
            } catch (const std::bad_alloc&) {
                entry->used = false;
            }
        }
    };
    try {
        fill(0, f.columns.first, columns, column_table_);
        fill(1, f.rows.first, rows, row_table_);
        column_mask_.assign(words_per_row_, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    columns_good_ = meeting_small_ = true;
    meeting_columns_ = 0;
    for (const AxisSample& x : column_table_) {
        columns_good_ = columns_good_ && x.good;
        if (!x.good || !x.meets) continue;
        meeting_columns_++;
        meeting_small_ = meeting_small_ && x.small;
        if (x.inside) column_mask_[x.sample / 32] |= 1u << (x.sample % 32);
    }
    f.mask_first = f.mask_end = 0;
    for (uint64_t w = 0; w < words_per_row_; w++)
        if (column_mask_[w]) {
            if (f.mask_first == f.mask_end) f.mask_first = w;
            f.mask_end = w + 1;
        }
    f.tables = ++table_serial_;
    return true;
}

// A whole row of a tabled array at once: allowed when each of its instances only counts its step and its
// replayed summary and lights its sample, and no limit can trip within the row, so counts and bits come out
// as instance by instance. False (nothing done) when the row must be walked instance by instance.
bool ViewportRasterizer::bulk_row(Frame& f, const AxisSample& y) {
    if (!columns_good_ || !y.good) return false;
    uint64_t steps = f.columns.size(), writes = 0;
    ViewportRasterLayerSlot* slot = nullptr;
    if (y.meets && meeting_columns_ > 0) {
        if (!meeting_small_ || !y.small || f.summary_generation != memo_generation_ || f.summary_filtered)
            return false;
        if (f.summary_probes > TRAVERSAL_STEP_LIMIT) return false;
        steps += meeting_columns_ * f.summary_probes;
        if (f.summary_top >= 0) {
            for (ViewportRasterLayerSlot& s : slots_)
                if (s.layer == uint64_t(f.summary_top)) slot = &s;
            // A new slot is made (or refused) by the instance that first needs it.
            if (!slot) return false;
        }
    }
    if (steps > TRAVERSAL_STEP_LIMIT - traversal_steps_) return false;
    uint32_t* fill = nullptr;
    uint32_t* stroke = nullptr;
    if (slot && y.inside) {
        fill = mode_ == 1 ? &slot->fill[y.sample * words_per_row_] : nullptr;
        stroke = &slot->stroke[y.sample * words_per_row_];
        // The other words of the mask are zeros, which change nothing.
        for (uint64_t w = f.mask_first; w < f.mask_end; w++) {
            if (fill) writes += uint64_t(bit_count(column_mask_[w] & ~fill[w], bit_instruction_));
            writes += uint64_t(bit_count(column_mask_[w] & ~stroke[w], bit_instruction_));
        }
        if (writes > SAMPLE_WRITE_LIMIT - sample_writes_) return false;
        for (uint64_t w = f.mask_first; w < f.mask_end; w++) {
            if (fill) fill[w] |= column_mask_[w];
            stroke[w] |= column_mask_[w];
        }
    }
    traversal_steps_ += steps;
    sample_writes_ += writes;
    add_work(steps + writes);
    return true;
}

namespace {

// What the instances of a leaf cell (one without placements) share when each is drawn under a translation, as
// visit_cell, draw_cell_geometry and draw_grid_list take them: the cell's bounds, its seen bits' words and the
// records its grid lists give, each once, in the lists' order.
struct LeafRecord {
    const ViewportGeometry* record;
    DoubleBox bounds;    // user_box of the record's bounds
    DoublePoint centre;  // geometry_bounds_center of them
    bool shown;          // on a layer that is not hidden
    // A box as draw_sized_geometry meets it in memory: four mesh vertices (here in user units), two triangles
    // over them and a ring of four edges over them in their order.
    bool box;
    std::array<double, 4> x, y;
    ViewportTriangle halves[2];
    // Per pattern of the samples as sample_box_halves reads it (bit 2: sides 0x99, bit 1: high y, bit 0: high x),
    // its missing corners (bits 0-1 and 2-3) with bit 4 set, or 0 where it fails.
    std::array<uint8_t, 8> missing;
};
struct LeafPlan {
    static constexpr uint32_t most = 8;
    bool usable = false;
    // A single bin, met whatever the clip; else every bin, taken only by clips that hold the bounds.
    bool single = false;
    DoubleBox bounds{};
    uint64_t words = 0;
    uint32_t count = 0;
    std::array<LeafRecord, most> records;
};

}  // namespace

bool ViewportRasterizer::visit_instances(Frame& f) {
    const ViewportPlacement& P = f.placement;
    const uint64_t budget = max_depth_ != 0 ? max_depth_ - f.depth - 1 : 0;
    const bool summarise_all = any_layer_hidden_ || visibility_.filtered;
    // Made at the first instance entered: usable for a listed leaf child of at most eight records whose records
    // all pass draw_grid_list's front (ordered bounds on a scene layer), under a placement that leaves each
    // instance a translation. Its instances then take the same steps, visits, accounting and draws as through
    // enter_instance, without the lookups.
    LeafPlan plan;
    bool planned = false;
    const auto make_plan = [&] {
        planned = true;
        const uint64_t cell = P.child_cell;
        const ViewportCell& child = scene_.cells[cell];
        const ViewportRange& range = child.geometry_range;
        const ViewportTransform& L = f.composed_linear;
        if (!(L.a == 1 && L.b == 0 && L.c == 0 && L.d == 1) || child.placement_range.count != 0 ||
            visibility_.hidden.test(cell) || !child.bounds_valid || range.count == 0 || !geometry_lists_ ||
            cell >= geometry_lists_->first.size() || cell >= scene_.cell_grids.size())
            return;
        const uint64_t listed = geometry_lists_->first[cell];
        const ViewportCellGrid& grid = scene_.cell_grids[cell];
        plan.words = (range.count + 63) / 64;
        plan.bounds = user_box(child.bounds);
        plan.single = grid.columns == 1 && grid.rows == 1;
        const bool spread = plan.bounds.min.x < plan.bounds.max.x && plan.bounds.min.y < plan.bounds.max.y &&
                            grid.columns != 0 && grid.rows != 0;
        if (listed == ViewportRasterGeometryLists::none || grid.bin_count == 0 || (!plan.single && !spread) ||
            plan.words > 8)
            return;
        const uint64_t* starts = geometry_lists_->starts.data() + listed;
        const uint32_t* entries = geometry_lists_->entries.data();
        const ViewportGeometry* records = scene_.geometry_records.data() + range.start;
        uint64_t seen[8] = {};
        for (uint64_t list = 0; list <= grid.bin_count; list++)
            for (uint64_t at = starts[list]; at < starts[list + 1]; at++) {
                const uint64_t k = entries[at];
                if (seen[k / 64] >> (k % 64) & 1) continue;
                seen[k / 64] |= uint64_t(1) << (k % 64);
                const ViewportGeometry& G = records[k];
                if (plan.count == LeafPlan::most || G.layer >= layer_count_ ||
                    !(G.bounds.min.x <= G.bounds.max.x && G.bounds.min.y <= G.bounds.max.y))
                    return;
                LeafRecord& r = plan.records[plan.count++];
                r.record = &G;
                r.bounds = user_box(G.bounds);
                r.centre = geometry_bounds_center(G.bounds);
                r.shown = !(any_layer_hidden_ && is_layer_hidden(G.layer));
                // The conditions under which draw_sized_geometry maps the vertices once, pairs the triangles and
                // strokes the ring from the same samples.
                const uint64_t base = G.mesh_vertex_range.start, t = G.triangle_range.start, e = G.edge_range.start;
                const ViewportEdge* edges = scene_.edges.data() + e;
                r.box = in_memory_ && !G.implicit_rectangle && G.mesh_vertex_range.count == 4 &&
                        base <= scene_.mesh_vertices.size() && scene_.mesh_vertices.size() - base >= 4 &&
                        G.triangle_range.count == 2 && t < scene_.triangles.size() &&
                        scene_.triangles.size() - t >= 2 && G.edge_range.count == 4 && e <= scene_.edges.size() &&
                        scene_.edges.size() - e >= 4 && edges[0][1] == edges[1][0] && edges[1][1] == edges[2][0] &&
                        edges[2][1] == edges[3][0] && edges[3][1] == edges[0][0] && edges[0][0] == base &&
                        edges[1][0] == base + 1 && edges[2][0] == base + 2 && edges[3][0] == base + 3;
                if (!r.box) continue;
                for (unsigned v = 0; v < 4; v++) {
                    r.x[v] = scene_.mesh_vertices[base + v].x / 100000.0;
                    r.y[v] = scene_.mesh_vertices[base + v].y / 100000.0;
                }
                r.halves[0] = scene_.triangles[t];
                r.halves[1] = scene_.triangles[t + 1];
                for (const ViewportTriangle& half : r.halves)
                    for (uint64_t index : half) r.box = r.box && index - base < 4;
                for (unsigned pattern = 0; pattern < 8; pattern++) {
                    unsigned missing[2];
                    r.missing[pattern] = halves_missing(pattern & 3, pattern & 4 ? 2 : 1, r.halves[0], r.halves[1],
                                                        base, missing)
                                             ? uint8_t(16 | missing[0] | missing[1] << 2)
                                             : 0;
                }
            }
        plan.usable = true;
    };
    // draw_sized_geometry for a box of the plan: the same steps and draws, its vertices mapped from the plan's.
    const auto draw_box = [&](const LeafRecord& r, const ViewportTransform& T, const DoubleBox& world,
                              ViewportRasterLayerSlot& slot, double wa, double ha) {
        const ViewportGeometry& G = *r.record;
        // Either product well beyond a pixel (and both finite, not negative) leaves the quotients as finite and
        // not below a pixel both ways; anything else takes them.
        const bool large = (wa >= 1 + 1e-9 && wa <= 1e300 && ha >= 0 && ha <= 1e300) ||
                           (ha >= 1 + 1e-9 && ha <= 1e300 && wa >= 0 && wa <= 1e300);
        if (!large) {
            const double w = (world.max.x - world.min.x) / params_.units_per_pixel_x;
            const double h = (world.max.y - world.min.y) / params_.units_per_pixel_y;
            if (!std::isfinite(w) || !std::isfinite(h) || w < 0 || h < 0) return fail_with(RASTER_FAILED);
            if (w < 1 && h < 1) return plot_point(slot, T.apply(r.centre.x, r.centre.y), mode_ == 1, true);
        }
        double mapped_x[4], mapped_y[4];
        // Written below before any read (left unset here, without the zeroing of a default-initialised array).
        union Samples {
            Samples() {}
            DoublePoint at[4];
        } written;
        DoublePoint(&samples)[4] = written.at;
#if defined(__SSE2__)
        {
            const __m128d a = _mm_set1_pd(T.a), b = _mm_set1_pd(T.b), c = _mm_set1_pd(T.c), d = _mm_set1_pd(T.d);
            const __m128d tx = _mm_set1_pd(T.tx), ty = _mm_set1_pd(T.ty);
            for (unsigned k = 0; k < 4; k += 2) {
                const __m128d x = _mm_loadu_pd(&r.x[k]), y = _mm_loadu_pd(&r.y[k]);
                _mm_storeu_pd(&mapped_x[k], _mm_add_pd(_mm_add_pd(_mm_mul_pd(a, x), _mm_mul_pd(b, y)), tx));
                _mm_storeu_pd(&mapped_y[k], _mm_add_pd(_mm_add_pd(_mm_mul_pd(c, x), _mm_mul_pd(d, y)), ty));
            }
        }
#else
        for (unsigned k = 0; k < 4; k++) {
            const DoublePoint p = T.apply(r.x[k], r.y[k]);
            mapped_x[k] = p.x;
            mapped_y[k] = p.y;
        }
#endif
        const bool sampled = four_samples(params_, mapped_x, mapped_y, samples);
        const uint64_t base = G.mesh_vertex_range.start;
        const auto vertex = [&](uint64_t index) { return DoublePoint{mapped_x[index - base], mapped_y[index - base]}; };
        if (fills_count(G.layer)) {
            bool drawn = false, filled = false;
            const ViewportTriangle& a = r.halves[0];
            const ViewportTriangle& b = r.halves[1];
            double x[2], y[2];
            unsigned missing[2];
            // sample_box_halves, its corners' part taken from the plan.
            unsigned code = 0;
            bool along_x;
            unsigned corner;
            if (sampled && box_corners(samples, x, y, along_x, corner)) {
                code = r.missing[corner + (along_x ? 0 : 4)];
                missing[0] = code & 3;
                missing[1] = code >> 2 & 3;
            }
            if (code != 0) {
                filled = fill_sample_box(slot, x, y, missing, drawn);
            } else {
                const DoublePoint corners[6] = {vertex(a[0]), vertex(a[1]), vertex(a[2]),
                                                vertex(b[0]), vertex(b[1]), vertex(b[2])};
                filled = fill_box_halves(slot, corners, drawn);
            }
            if (!filled)
                for (const ViewportTriangle& half : r.halves)
                    if (!fill_triangle(slot, vertex(half[0]), vertex(half[1]), vertex(half[2]), drawn)) return false;
            if (!drawn) {
                const DoublePoint centre = geometry_bounds_center(G.bounds);
                if (!plot_point(slot, T.apply(centre.x, centre.y), true, false)) return false;
            }
        }
        if (sampled && stroke_narrow_samples(slot, samples, nullptr, 4)) return true;
        const DoublePoint from[4] = {vertex(base), vertex(base + 1), vertex(base + 2), vertex(base + 3)};
        return stroke_ring(slot, from);
    };
    // enter_instance for a child without placements, through the plan: T a translation with a shift. False
    // (nothing done) for a clip that the plan does not cover, or none.
    const auto draw_leaf = [&](const ViewportTransform& T, InstanceResult& result) {
        DoubleBox clip;
        if (!std::isfinite(T.tx) || !std::isfinite(T.ty) || !frame_clip(T, params_.stroke, clip)) return false;
        const DoubleBox& bounds = plan.bounds;
        const bool meets = boxes_meet(bounds, clip);
        if (meets && !plan.single &&
            !(clip.min.x <= bounds.min.x && clip.min.y <= bounds.min.y && bounds.max.x <= clip.max.x &&
              bounds.max.y <= clip.max.y))
            return false;
        result = InstanceResult::stop;
        if (!step()) return true;
        if (!meets) {
            if (flags == 0) result = InstanceResult::next;
            return true;
        }
        if (!account(8 * plan.words)) return true;
        bool ok = true;
        for (uint32_t n = 0; ok && n < plan.count; n++) {
            const LeafRecord& r = plan.records[n];
            if (!count(geometry_visits_, 5000000, RASTER_GEOMETRY_LIMIT)) {
                ok = false;
                break;
            }
            if (!r.shown || !boxes_meet(r.bounds, clip)) continue;
            const DoubleBox world{{r.bounds.min.x + T.tx, r.bounds.min.y + T.ty},
                                  {r.bounds.max.x + T.tx, r.bounds.max.y + T.ty}};
            const double wa = (world.max.x - world.min.x) * inverse_units_x_;
            const double ha = (world.max.y - world.min.y) * inverse_units_y_;
            ViewportRasterLayerSlot* slot = layer_slot(r.record->layer);
            if (!slot)
                ok = false;
            else if (wa < 1 - 1e-12 && ha < 1 - 1e-12)
                ok = plot_point(*slot, T.apply(r.centre.x, r.centre.y), mode_ == 1, true);
            else if (r.box)
                ok = draw_box(r, T, world, *slot, wa, ha);
            else
                ok = draw_sized_geometry(*r.record, T, world, *slot, false, false);
        }
        release(8 * plan.words);
        if (ok && flags == 0) result = InstanceResult::next;
        return true;
    };
    // Tables of a regular, axis-aligned array, built once for the placement; lost (and not rebuilt) when a
    // frame pushed below built its own.
    if (!P.explicit_offsets && f.tables == 0 && !build_axis_tables(f)) f.tables = NPOS;
    const bool tabled = f.tables != 0 && f.tables == table_serial_;
    while (true) {
        if (tabled && int64_t(f.row) <= f.rows.last && f.column == uint64_t(f.columns.first) &&
            bulk_row(f, row_table_[f.row - uint64_t(f.rows.first)])) {
            f.row++;
            continue;
        }
        uint32_t column = 0, row = 0;
        uint64_t instance = 0;
        if (P.explicit_offsets) {
            if (f.offset_cursor >= P.offset_range.count) {
                f.iterating = false;
                return true;
            }
            instance = f.offset_cursor++;
        } else {
            if (int64_t(f.row) > f.rows.last) {
                f.iterating = false;
                return true;
            }
            column = uint32_t(f.column);
            row = uint32_t(f.row);
            instance = uint64_t(row) * P.columns + column;
            if (int64_t(++f.column) > f.columns.last) {
                f.column = uint64_t(f.columns.first);
                f.row++;
            }
        }
        if (!step()) return false;
        if (tabled) {
            const AxisSample& x = column_table_[column - uint64_t(f.columns.first)];
            const AxisSample& y = row_table_[row - uint64_t(f.rows.first)];
            if (x.good && y.good) {
                if (!x.meets || !y.meets) continue;
                int64_t top_layer = -1;
                bool filtered = false, summarised = false;
                if (summarise_all) {
                    if (!placement_summary(f, budget, top_layer, filtered)) return false;
                    summarised = true;
                    if (top_layer < 0) continue;
                }
                if (x.small && y.small) {
                    if (!summarised) {
                        if (!placement_summary(f, budget, top_layer, filtered)) return false;
                        if (top_layer < 0) continue;
                    }
                    if (!filtered) {
                        ViewportRasterLayerSlot* slot = layer_slot(uint64_t(top_layer));
                        if (!slot) return false;
                        if (x.inside && y.inside) {
                            if (mode_ == 1 && !set_sample(slot->fill, x.sample, y.sample)) return false;
                            if (!set_sample(slot->stroke, x.sample, y.sample)) return false;
                        }
                        continue;
                    }
                }
                if (!planned) make_plan();
                // compose_instance_transform's: with the plan its linear part is the composed one, the same
                // products of the same factors.
                const DoublePoint offset = user_point(IntPoint{x.origin, y.origin});
                const ViewportTransform& F = f.transform;
                const ViewportTransform& L = f.composed_linear;
                const ViewportTransform T =
                    plan.usable ? ViewportTransform{L.a, L.b, L.c, L.d, F.a * offset.x + F.b * offset.y + F.tx,
                                                    F.c * offset.x + F.d * offset.y + F.ty}
                                : compose_instance_transform(F, f.linear, offset);
                // The identity goes through draw_grid_list's own paths; a full stack through the push.
                InstanceResult entered;
                if (!(plan.usable && (T.tx != 0 || T.ty != 0) && stack_.size() < stack_.capacity() &&
                      draw_leaf(T, entered)))
                    entered = enter_instance(f, T);
                if (entered == InstanceResult::stop) return false;
                if (entered == InstanceResult::pushed) return true;
                continue;
            }
        }
        const InstanceResult result = visit_instance(f, column, row, instance);
        if (result == InstanceResult::stop) return false;
        if (result == InstanceResult::pushed) return true;
    }
}

bool ViewportRasterizer::run(uint64_t top, uint64_t max_depth) {
    max_depth_ = max_depth;
    const uint64_t n = scene_.cells.size();
    if (!push_frame(top, 0, ViewportTransform{}, 0, false)) return false;
    while (!stack_.empty() && flags == 0) {
        Frame& f = stack_.back();
        if (!f.initialised) {
            if (f.cell >= n) return fail_with(RASTER_FAILED);
            const CellVisit visit = visit_cell(f.cell, f.transform, f.clip);
            if (visit == CellVisit::stop) return false;
            if (visit == CellVisit::skip) {
                stack_.pop_back();
                continue;
            }
            const ViewportCell& cell = scene_.cells[f.cell];
            const ViewportRange& range = cell.placement_range;
            if (range.start > std::numeric_limits<uint64_t>::max() - range.count) return fail_with(RASTER_FAILED);
            f.initialised = true;
            f.next_placement = range.start;
            f.placement_end = range.start + range.count;
            if (max_depth != 0 && f.depth + 1 >= max_depth) f.next_placement = f.placement_end;
            if (placement_index_ && f.next_placement < f.placement_end) {
                if (const ViewportPlacementBins::Cell* binned = placement_index_->find(f.cell)) {
                    try {
                        f.listed = raster_clip_binnable(f.clip) && placement_index_->candidates(*binned, f.clip, f.walk);
                    } catch (const std::bad_alloc&) {
                        f.listed = false;
                    }
                    f.listed_next = 0;
                    if (!f.listed) std::vector<uint64_t>().swap(f.walk);
                    const uint64_t bytes = f.walk.capacity() * sizeof(uint64_t);
                    if (bytes != 0 && !account(bytes)) return false;
                    f.walk_bytes = bytes;
                }
            }
            continue;
        }
        if (f.iterating) {
            if (!visit_instances(f)) return false;
            continue;
        }
        if (f.next_placement >= f.placement_end) {
            release(f.walk_bytes);
            stack_.pop_back();
            continue;
        }
        if (f.listed) {
            // The placements before the next listed one take their step and nothing else: counted at once
            // unless the step limit falls among them (then one by one, so that it trips at the same one).
            const uint64_t next = f.listed_next < f.walk.size() ? f.walk[f.listed_next] : f.placement_end;
            if (f.next_placement < next) {
                const uint64_t passed = next - f.next_placement;
                if (passed <= TRAVERSAL_STEP_LIMIT - traversal_steps_) {
                    traversal_steps_ += passed;
                    add_work(passed);
                    f.next_placement = next;
                    continue;
                }
            } else {
                f.listed_next++;
            }
        }
        if (!step()) return false;
        const uint64_t p = f.next_placement++;
        f.placement = scene_.placement(p);
        if (!scene_.is_valid()) return false;
        const ViewportPlacement& P = f.placement;
        if (P.child_cell >= n) return fail_with(RASTER_FAILED);
        f.child_node = f.node == NPOS ? NPOS : visibility_.child_node(f.node, p);
        if (visibility_.node_hidden(f.child_node)) continue;
        const ViewportCell& child = scene_.cells[P.child_cell];
        if (!child.bounds_valid || P.instance_count() == 0) continue;
        // Placements mostly repeat their rotation, scaling and steps: the last answers are kept.
        const std::array<uint64_t, 3> linear_key{std::bit_cast<uint64_t>(P.rotation), std::bit_cast<uint64_t>(P.scaling),
                                                 uint64_t(P.x_reflection)};
        if (linear_key != last_linear_key_ || !has_last_linear_) {
            last_linear_ = placement_linear(P);
            last_linear_key_ = linear_key;
            has_last_linear_ = true;
            last_linear_invertible_ = last_linear_.is_invertible();
            last_linear_identity_ = last_linear_.a == 1 && last_linear_.b == 0 && last_linear_.c == 0 &&
                                    last_linear_.d == 1 && last_linear_.tx == 0 && last_linear_.ty == 0;
        }
        f.linear = last_linear_;
        if (!last_linear_invertible_) return fail_with(RASTER_FAILED);
        if (last_linear_identity_) {
            // Through the identity the corners come back as they are (a negative zero as a positive one).
            const DoubleBox b = user_box(child.bounds);
            f.child_box = {{b.min.x + 0.0, b.min.y + 0.0}, {b.max.x + 0.0, b.max.y + 0.0}};
        } else {
            f.child_box = transform_box(user_box(child.bounds), f.linear);
        }
        if (!finite_ordered(f.child_box)) return fail_with(RASTER_FAILED);
        // What the instances share; made once the placement has instances in view.
        const auto prepare_instances = [&] {
            f.composed_linear = compose_instance_transform(f.transform, f.linear, {0, 0});
            f.composed_linear.tx = f.composed_linear.ty = 0;
            f.composed_invertible = f.composed_linear.is_invertible();
            f.child_world = transform_box(user_box(child.bounds), f.composed_linear);
        };
        f.offset_cursor = 0;
        f.summary_generation = NPOS;
        f.tables = 0;
        if (P.explicit_offsets) prepare_instances();
        if (!P.explicit_offsets) {
            const std::array<uint64_t, 6> steps_key{
                std::bit_cast<uint64_t>(P.column_step.x), std::bit_cast<uint64_t>(P.column_step.y),
                std::bit_cast<uint64_t>(P.row_step.x),    std::bit_cast<uint64_t>(P.row_step.y),
                uint64_t(P.columns),                      uint64_t(P.rows)};
            if (steps_key != last_steps_key_) {
                if (!has_independent_steps(P)) return fail_with(RASTER_FAILED);
                last_steps_key_ = steps_key;
            }
            if (!raster_grid_ranges(P, f.clip, f.child_box, f.columns, f.rows)) {
                if (P.instance_count() > 4096) return fail_with(RASTER_FAILED);
                f.columns = {0, int64_t(P.columns) - 1};
                f.rows = {0, int64_t(P.rows) - 1};
            }
            if (f.columns.empty() || f.rows.empty()) continue;
            f.column = uint64_t(f.columns.first);
            f.row = uint64_t(f.rows.first);
            prepare_instances();
        }
        f.iterating = true;
    }
    return flags == 0 && scene_.is_valid();
}

inline bool ViewportRasterizer::draw_record(uint64_t index, const ViewportTransform& T, const DoubleBox& clip) {
    if (!scene_.mapped.geometry && index < scene_.geometry_records.size())
        return draw_geometry(index, scene_.geometry_records[index], T, clip);
    const ViewportGeometry copy = scene_.geometry(index);
    return scene_.is_valid() && draw_geometry(index, copy, T, clip);
}

bool ViewportRasterizer::draw_cell_geometry(uint64_t cell, const ViewportTransform& T, const DoubleBox& clip) {
    const ViewportCell& record = scene_.cells[cell];
    const ViewportRange& range = record.geometry_range;
    if (range.count == 0) return true;
    // In memory the grid is read in place (and the scene stays valid).
    ViewportCellGrid read;
    const bool in_place = cell < scene_.cell_grids.size();
    if (!in_place) read = scene_.cell_grid(cell);
    const ViewportCellGrid& grid = in_place ? scene_.cell_grids[cell] : read;
    if (!valid()) return false;
    if (grid.bin_count == 0) {
        for (uint64_t g = range.start; g < range.start + range.count; g++) {
            if (!count(geometry_visits_, 5000000, RASTER_GEOMETRY_LIMIT)) return false;
            if (!draw_record(g, T, clip)) return false;
        }
        return true;
    }
    const uint64_t words = (range.count + 63) / 64;
    if (!account(8 * words)) return false;
    // The bits of small cells live on the stack (accounted all the same).
    std::array<uint64_t, 8> local{};
    std::vector<uint64_t> held;
    uint64_t* seen = local.data();
    if (words > local.size()) {
        try {
            held.assign(words, 0);
        } catch (const std::bad_alloc&) {
            release(8 * words);
            return fail_with(RASTER_FAILED);
        }
        seen = held.data();
    }
    // A single bin (small cells) is the one met, whatever the clip.
    const bool single = grid.columns == 1 && grid.rows == 1;
    uint32_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
    if (!single) {
        const DoubleBox bounds = user_box(record.bounds);
        // A clip that holds bounds of some extent meets every bin: grid_bin_index gives 0 at or below the low end
        // and the last bin at or above the high end.
        const bool whole = clip.min.x <= bounds.min.x && clip.min.y <= bounds.min.y && bounds.max.x <= clip.max.x &&
                           bounds.max.y <= clip.max.y && bounds.min.x < bounds.max.x && bounds.min.y < bounds.max.y &&
                           grid.columns != 0 && grid.rows != 0;
        // A single bin on an axis is bin 0 without the call.
        const auto bin_of = [](double v, double low, double high, uint32_t n) {
            return n < 2 ? 0u : grid_bin_index(v, low, high, n);
        };
        c0 = whole ? 0 : bin_of(clip.min.x, bounds.min.x, bounds.max.x, grid.columns);
        c1 = whole ? grid.columns - 1 : bin_of(clip.max.x, bounds.min.x, bounds.max.x, grid.columns);
        r0 = whole ? 0 : bin_of(clip.min.y, bounds.min.y, bounds.max.y, grid.rows);
        r1 = whole ? grid.rows - 1 : bin_of(clip.max.y, bounds.min.y, bounds.max.y, grid.rows);
    }
    const uint64_t listed = geometry_lists_ && cell < geometry_lists_->first.size() ? geometry_lists_->first[cell]
                                                                                  : ViewportRasterGeometryLists::none;
    bool ok;
    if (listed != ViewportRasterGeometryLists::none) {
        const uint64_t* starts = geometry_lists_->starts.data() + listed;
        const uint32_t* entries = geometry_lists_->entries.data();
        // List k (empty ones skipped).
        const auto walk = [&](uint64_t k) {
            return starts[k] == starts[k + 1] ||
                   draw_grid_list(cell, T, clip, seen, entries + starts[k], entries + starts[k + 1]);
        };
        ok = walk(0);
        if (single) {
            ok = ok && walk(1);
        } else {
            for (uint32_t row = r0; ok && row <= r1; row++)
                for (uint32_t column = c0; ok && column <= c1; column++)
                    ok = walk(1 + uint64_t(row) * grid.columns + column);
        }
    } else if (const ChainOrder* order = c0 == 0 && r0 == 0 && c1 + 1 == grid.columns && r1 + 1 == grid.rows
                                             ? chain_order(cell, grid)
                                             : nullptr) {
        // Every bin: the records as the chains below would give them.
        ok = true;
        for (uint32_t n = 0; ok && n < order->count; n++) {
            const uint64_t g = range.start + order->offsets[n];
            ok = count(geometry_visits_, 5000000, RASTER_GEOMETRY_LIMIT) && draw_record(g, T, clip);
        }
    } else {
        ok = draw_grid_chain(cell, T, clip, seen, uint64_t(grid.large_list_head));
        for (uint32_t row = r0; ok && row <= r1; row++)
            for (uint32_t column = c0; ok && column <= c1; column++) {
                const int64_t head = scene_.grid_bin(grid.bin_start + uint64_t(row) * grid.columns + column);
                ok = scene_.is_valid() && draw_grid_chain(cell, T, clip, seen, uint64_t(head));
            }
    }
    release(8 * words);
    return ok;
}

const ViewportRasterizer::ChainOrder* ViewportRasterizer::chain_order(uint64_t cell, const ViewportCellGrid& grid) {
    constexpr uint64_t slots = 256;
    if (chain_orders_.empty()) {
        try {
            chain_orders_.resize(slots);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    ChainOrder& order = chain_orders_[cell % slots];
    if (order.cell == cell) return order.sound ? &order : nullptr;
    order.cell = cell;
    order.sound = false;
    order.count = 0;
    const ViewportRange& range = scene_.cells[cell].geometry_range;
    const std::vector<uint64_t>& bins = scene_.grid_bins;
    if (!in_memory_chain_ || scene_.mapped.grid_bins || range.count > order.offsets.size() ||
        grid.bin_count != uint64_t(grid.columns) * grid.rows || grid.bin_start > bins.size() ||
        grid.bin_count > bins.size() - grid.bin_start)
        return nullptr;
    // As draw_grid_chain follows a chain; false where it would fail.
    const uint64_t longest = std::max<uint64_t>(scene_.grid_entries.size(), scene_.mapped.grid_entry_count);
    uint64_t seen = 0;
    const auto follow = [&](uint64_t entry) {
        for (uint64_t followed = 0; entry != VIEWPORT_NO_ENTRY; followed++) {
            if (followed > longest || entry >= scene_.grid_entries.size()) return false;
            const ViewportGridEntry& e = scene_.grid_entries[entry];
            if (e.geometry < range.start || e.geometry - range.start >= range.count) return false;
            const uint64_t k = e.geometry - range.start;
            entry = e.next;
            if (seen >> k & 1) continue;
            seen |= uint64_t(1) << k;
            order.offsets[order.count++] = uint32_t(k);
        }
        return true;
    };
    bool sound = follow(uint64_t(grid.large_list_head));
    for (uint64_t b = 0; sound && b < grid.bin_count; b++) sound = follow(bins[grid.bin_start + b]);
    order.sound = sound;
    return sound ? &order : nullptr;
}

bool ViewportRasterizer::draw_grid_list(uint64_t cell, const ViewportTransform& T, const DoubleBox& clip,
                                        uint64_t* seen, const uint32_t* list, const uint32_t* end) {
    const uint64_t start = scene_.cells[cell].geometry_range.start;
    const ViewportGeometry* records = scene_.geometry_records.data() + start;
    // Under a translation, a record smaller than a pixel both ways is drawn here as draw_geometry draws it (the
    // same steps in the same order), and of any other that passes its front the front's results are kept for
    // draw_sized_geometry. 0: to draw_geometry; 1: drawn here, `result` being draw_geometry's; 2: `world` and
    // `sized` set.
    const bool shift = T.a == 1 && T.b == 0 && T.c == 0 && T.d == 1;
    const bool identity = shift && T.tx == 0 && T.ty == 0;
    DoubleBox world;
    ViewportRasterLayerSlot* sized = nullptr;
    const auto small = [&](const ViewportGeometry& G, bool& result) __attribute__((always_inline)) {
        if (G.layer >= layer_count_) return 0;
        result = true;
        if (any_layer_hidden_ && is_layer_hidden(G.layer)) return 1;
        const DoubleBox bounds = user_box(G.bounds);
        if (!boxes_meet(bounds, clip)) return 1;
        if (!(G.bounds.min.x <= G.bounds.max.x && G.bounds.min.y <= G.bounds.max.y)) return 0;
        // Moved by the translation (the order of ordered bounds kept), as draw_geometry moves them.
        const auto move = [&] __attribute__((always_inline)) {
            world = {{bounds.min.x + T.tx, bounds.min.y + T.ty}, {bounds.max.x + T.tx, bounds.max.y + T.ty}};
        };
        if (identity) {
            sized = layer_slot(G.layer);
            if (!sized) {
                result = false;
                return 1;
            }
            if (plot_below_pixel(G, *sized, result)) return 1;
            move();
            return 2;
        }
        move();
        // draw_geometry reports a failure of it. Ordered integer bounds come out of user_box finite and ordered,
        // and a finite shift keeps them so (the sums are monotone and far below the largest double).
        if (!(std::isfinite(T.tx) && std::isfinite(T.ty)) && !finite_ordered(world)) return 0;
        const double wa = (world.max.x - world.min.x) * inverse_units_x_;
        const double ha = (world.max.y - world.min.y) * inverse_units_y_;
        // Taken before the size, as draw_geometry takes it.
        sized = layer_slot(G.layer);
        if (!sized) {
            result = false;
            return 1;
        }
        if (!(wa < 1 - 1e-12 && ha < 1 - 1e-12)) return 2;
        const DoublePoint centre = geometry_bounds_center(G.bounds);
        result = plot_point(*sized, T.apply(centre.x, centre.y), mode_ == 1, true);
        return 1;
    };
    // When the whole list stays below the visit limit, its visits are counted here and added (to the visits and
    // the work) before any return: the same sums, as nothing in between reads them.
    const bool below_limit =
        geometry_visits_ < 5000000 && uint64_t(end - list) <= 5000000 - geometry_visits_;
    uint64_t visited = 0;
    // The quick path's sample writes likewise, while `room` more stay below the write limit; given to the
    // counts (and the room taken again) before anything else draws or reads them.
    uint64_t written = 0, room = 0;
    const auto give_writes = [&] __attribute__((always_inline)) {
        sample_writes_ += written;
        add_work(written);
        written = 0;
    };
    const auto take_room = [&] __attribute__((always_inline)) {
        room = sample_writes_ < SAMPLE_WRITE_LIMIT ? SAMPLE_WRITE_LIMIT - sample_writes_ : 0;
    };
    const auto settle = [&](bool result) {
        give_writes();
        geometry_visits_ += visited;
        add_work(visited);
        return result;
    };
    // Under the identity, a record on the last slot's layer (shown) that misses the clip, or is smaller than a
    // pixel with its centre's sums within the bucketed centre tables, is handled here with the clip, tables and
    // planes held in locals: the same tests, samples and counts as `small` gives it. Any other goes there, after
    // which the locals are taken again (a slot or the tables may have been made).
    // Set by the clip and take_quick before any use (the walk without them never reads them).
    struct Quick {
        bool on;
        // What the locals were taken from: taken again only when the slot or the tables changed.
        const ViewportRasterLayerSlot* from_slot;
        const int64_t* from_tables;
        uint64_t layer;
        uint32_t* fill;
        uint32_t* stroke;
        // Records smaller than a pixel may take the bucketed tables (which both exist).
        bool below;
        std::array<const int64_t*, 2> least;
        // A sum s is within the tables when s - low, unsigned, is below span (0 for empty tables).
        std::array<uint64_t, 2> low, span;
        std::array<const uint32_t*, 2> buckets;
        std::array<unsigned, 2> shifts;
        // Integer bounds meet the clip exactly when the user_box of them does: max.x >= reach_x, min.x < past_x
        // and the same in y.
        int64_t reach_x, past_x, reach_y, past_y;
    } quick;
    const bool clip_integral = identity && least_scaled_reaching(clip.min.x, false, quick.reach_x) &&
                               least_scaled_reaching(clip.max.x, true, quick.past_x) &&
                               least_scaled_reaching(clip.min.y, false, quick.reach_y) &&
                               least_scaled_reaching(clip.max.y, true, quick.past_y);
    const auto take_quick = [&] {
        ViewportRasterLayerSlot* slot = last_slot_;
        if (slot == quick.from_slot && centre_least_[0].data() == quick.from_tables) return;
        quick.from_slot = slot;
        quick.from_tables = centre_least_[0].data();
        quick.on = slot && slot->layer < layer_count_ && !(any_layer_hidden_ && is_layer_hidden(slot->layer));
        if (!quick.on) return;
        quick.layer = slot->layer;
        quick.fill = slot->fill.data();
        quick.stroke = slot->stroke.data();
        for (size_t axis = 0; axis < 2; axis++) {
            const std::vector<int64_t>& least = centre_least_[axis];
            const std::vector<uint32_t>& buckets = centre_buckets_[axis];
            quick.least[axis] = least.data();
            quick.low[axis] = least.empty() ? 0 : uint64_t(least.front());
            quick.span[axis] = least.empty() || least.back() <= least.front() ? 0 : uint64_t(least.back()) - quick.low[axis];
            quick.buckets[axis] = buckets.empty() ? nullptr : buckets.data();
            quick.shifts[axis] = centre_shifts_[axis];
        }
        quick.below = below_pixel_possible_ && quick.buckets[0] && quick.buckets[1];
    };
    const bool fill_too = mode_ == 1;
    const uint64_t row_words = words_per_row_;
    // centre_sample's bucket path.
    const auto quick_find = [&](size_t axis, int64_t sum, uint64_t& out) __attribute__((always_inline)) {
        const uint64_t offset = uint64_t(sum) - quick.low[axis];
        if (offset >= quick.span[axis]) return false;
        const int64_t* least = quick.least[axis];
        // The bucket's entry, then at most one step (buckets are no wider than the closest two least sums).
        const uint64_t m = quick.buckets[axis][offset >> quick.shifts[axis]];
        out = m + uint64_t(sum >= least[m + 1]);
        return true;
    };
    // The walk, with the quick records (std::true_type) or without.
    const auto walk = [&](auto with_quick) __attribute__((always_inline)) {
        constexpr bool quick_path = decltype(with_quick)::value;
        for (; list != end; list++) {
            if (end - list > 8) {
                const char* ahead = reinterpret_cast<const char*>(records + list[8]);
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + 64);
                __builtin_prefetch(ahead + sizeof(ViewportGeometry) - 1);
            }
            const uint64_t k = *list;
            if (seen[k / 64] >> (k % 64) & 1) continue;
            seen[k / 64] |= uint64_t(1) << (k % 64);
            if (below_limit)
                visited++;
            else if (!count(geometry_visits_, 5000000, RASTER_GEOMETRY_LIMIT))
                return false;
            const ViewportGeometry& G = records[k];
            if constexpr (quick_path) {
                if (quick.on && G.layer == quick.layer) {
                    if (!(G.bounds.max.x >= quick.reach_x && G.bounds.min.x < quick.past_x &&
                          G.bounds.max.y >= quick.reach_y && G.bounds.min.y < quick.past_y))
                        continue;
                    int64_t sx, sy;
                    uint64_t i, j;
                    if (quick.below && G.bounds.min.x <= G.bounds.max.x && G.bounds.min.y <= G.bounds.max.y &&
                        uint64_t(G.bounds.max.x) - uint64_t(G.bounds.min.x) <= below_pixel_most_[0] &&
                        uint64_t(G.bounds.max.y) - uint64_t(G.bounds.min.y) <= below_pixel_most_[1] &&
                        !__builtin_add_overflow(G.bounds.min.x, G.bounds.max.x, &sx) &&
                        !__builtin_add_overflow(G.bounds.min.y, G.bounds.max.y, &sy) && quick_find(0, sx, i) &&
                        quick_find(1, sy, j)) {
                        const uint64_t word = j * row_words + i / 32;
                        const uint32_t bit = 1u << (i % 32);
                        if (fill_too && !(quick.fill[word] & bit)) {
                            if (written >= room) return settle(fail_with(RASTER_TEST_LIMIT));
                            written++;
                            quick.fill[word] |= bit;
                        }
                        if (!(quick.stroke[word] & bit)) {
                            if (written >= room) return settle(fail_with(RASTER_TEST_LIMIT));
                            written++;
                            quick.stroke[word] |= bit;
                        }
                        continue;
                    }
                }
            }
            if constexpr (quick_path) give_writes();
            bool drawn;
            if (shift) {
                if (const int way = small(G, drawn)) {
                    if (way == 2) drawn = draw_sized_geometry(G, T, world, *sized, identity, identity);
                    if (!drawn) return settle(false);
                    if constexpr (quick_path) {
                        take_quick();
                        take_room();
                    }
                    continue;
                }
            }
            if (!draw_geometry(start + k, G, T, clip)) return settle(false);
            if constexpr (quick_path) {
                take_quick();
                take_room();
            }
        }
        return settle(true);
    };
    if (!clip_integral) return walk(std::false_type{});
    quick.from_slot = nullptr;
    quick.from_tables = nullptr;
    quick.on = false;
    take_quick();
    take_room();
    return walk(std::true_type{});
}

// ---- flat geometry lists ----

ViewportRasterGeometryLists ViewportRasterGeometryLists::build(const ViewportScene& scene) {
    ViewportRasterGeometryLists lists;
    // Every cell with entries is listed (small cells too: a list costs less to walk than a chain), while the
    // lists stay within these sizes.
    constexpr uint64_t most_entries = uint64_t(1) << 24, most_starts = uint64_t(1) << 23;
    if (scene.mapped.grid_entries || scene.mapped.geometry || scene.mapped.grid_bins ||
        scene.cell_grids.size() != scene.cells.size())
        return lists;
    lists.first.assign(scene.cells.size(), none);
    const uint64_t longest = scene.grid_entries.size();
    for (uint64_t c = 0; c < scene.cells.size(); c++) {
        const ViewportCellGrid& grid = scene.cell_grids[c];
        const ViewportRange& range = scene.cells[c].geometry_range;
        if (grid.bin_count == 0 || grid.entry_count == 0 || range.count == 0 ||
            range.count > uint64_t(UINT32_MAX) || range.start > scene.geometry_records.size() ||
            range.count > scene.geometry_records.size() - range.start ||
            grid.bin_count != uint64_t(grid.columns) * grid.rows || grid.bin_start > scene.grid_bins.size() ||
            grid.bin_count > scene.grid_bins.size() - grid.bin_start ||
            lists.starts.size() + grid.bin_count + 2 > most_starts ||
            lists.entries.size() + grid.entry_count > most_entries)
            continue;
        const uint64_t first = lists.starts.size(), used = lists.entries.size();
        // A chain as the raster follows it: false when it loops or leaves the cell's range (the walk then
        // meets that itself).
        const auto append = [&](uint64_t entry) {
            for (uint64_t followed = 0; entry != VIEWPORT_NO_ENTRY; followed++) {
                if (followed > longest || entry >= scene.grid_entries.size()) return false;
                const ViewportGridEntry& e = scene.grid_entries[entry];
                if (e.geometry < range.start || e.geometry - range.start >= range.count) return false;
                if (lists.entries.size() - used >= grid.entry_count) return false;
                lists.entries.push_back(uint32_t(e.geometry - range.start));
                entry = e.next;
            }
            return true;
        };
        lists.starts.push_back(used);
        bool good = append(uint64_t(grid.large_list_head));
        for (uint64_t b = 0; good && b < grid.bin_count; b++) {
            lists.starts.push_back(lists.entries.size());
            good = append(scene.grid_bins[grid.bin_start + b]);
        }
        if (!good) {
            lists.starts.resize(first);
            lists.entries.resize(used);
            continue;
        }
        lists.starts.push_back(lists.entries.size());
        lists.first[c] = first;
    }
    return lists;
}

std::shared_ptr<const ViewportRasterGeometryLists> ViewportScene::cached_raster_geometry_lists() const {
    if (validation || mapped.grid_entries || mapped.geometry) return nullptr;
    std::lock_guard<std::mutex> lock(raster_lists_mutex_);
    if (!raster_lists_)
        raster_lists_ = std::make_shared<const ViewportRasterGeometryLists>(ViewportRasterGeometryLists::build(*this));
    return raster_lists_;
}

inline void ViewportRasterizer::prefetch_ahead(uint64_t& ahead) const {
    if (ahead >= scene_.grid_entries.size()) return;
    const ViewportGridEntry& e = scene_.grid_entries[ahead];
    if (e.geometry < scene_.geometry_records.size()) {
        const char* record = reinterpret_cast<const char*>(&scene_.geometry_records[e.geometry]);
        __builtin_prefetch(record);
        __builtin_prefetch(record + 63);
    }
    ahead = e.next;
}

bool ViewportRasterizer::draw_grid_chain(uint64_t cell, const ViewportTransform& T, const DoubleBox& clip,
                                         uint64_t* seen, uint64_t entry) {
    const ViewportRange& range = scene_.cells[cell].geometry_range;
    // A consistent chain is no longer than the entry table; a longer one loops.
    const uint64_t longest = std::max<uint64_t>(scene_.grid_entries.size(), scene_.mapped.grid_entry_count);
    // In memory, the records a few entries further down the chain are fetched while this one is drawn.
    uint64_t ahead = in_memory_chain_ ? entry : VIEWPORT_NO_ENTRY;
    for (int k = 0; k < 8; k++) prefetch_ahead(ahead);
    for (uint64_t followed = 0; entry != VIEWPORT_NO_ENTRY; followed++) {
        if (followed > longest) return fail_with(RASTER_FAILED);
        const ViewportGridEntry e = scene_.grid_entry(entry);
        if (!scene_.is_valid()) return false;
        if (e.geometry < range.start || e.geometry - range.start >= range.count) return fail_with(RASTER_FAILED);
        const uint64_t k = e.geometry - range.start;
        entry = e.next;
        prefetch_ahead(ahead);
        if (seen[k / 64] >> (k % 64) & 1) continue;
        seen[k / 64] |= uint64_t(1) << (k % 64);
        if (!count(geometry_visits_, 5000000, RASTER_GEOMETRY_LIMIT)) return false;
        if (!draw_record(e.geometry, T, clip)) return false;
    }
    return true;
}

// ---- subtree summaries ----

namespace {

uint64_t memo_hash(uint64_t cell, uint64_t node, uint64_t budget) {
    uint64_t h = cell * 0x9e3779b185ebca87ull;
    for (uint64_t v : {node, budget}) h ^= (h >> 2) + v + (h << 6) + 0x9e3779b97f4a7c15ull;
    return h;
}

}  // namespace

bool ViewportRasterizer::memo_find(uint64_t cell, uint64_t node, uint64_t budget, int64_t& top, bool& filtered,
                                   bool& found) {
    found = false;
    if (memo_.empty()) return true;
    const uint64_t mask = memo_.size() - 1;
    for (uint64_t i = memo_hash(cell, node, budget) & mask;; i = (i + 1) & mask) {
        if (!step()) return false;
        const Summary& s = memo_[i];
        if (s.cell == NPOS) return true;
        if (s.cell == cell && s.node == node && s.budget == budget) {
            top = s.top;
            filtered = s.filtered;
            found = true;
            return true;
        }
    }
}

bool ViewportRasterizer::memo_store(uint64_t cell, uint64_t node, uint64_t budget, int64_t top, bool filtered) {
    memo_generation_++;
    const auto insert = [&](std::vector<Summary>& table, const Summary& entry) {
        const uint64_t mask = table.size() - 1;
        for (uint64_t i = memo_hash(entry.cell, entry.node, entry.budget) & mask;; i = (i + 1) & mask) {
            if (!step()) return false;
            if (table[i].cell == NPOS || (table[i].cell == entry.cell && table[i].node == entry.node &&
                                          table[i].budget == entry.budget)) {
                table[i] = entry;
                return true;
            }
        }
    };
    const auto allocate = [&](std::vector<Summary>& table, uint64_t capacity) {
        if (!account(capacity * MEMO_ENTRY_BYTES)) return false;
        try {
            table.assign(capacity, Summary{});
        } catch (const std::bad_alloc&) {
            release(capacity * MEMO_ENTRY_BYTES);
            return fail_with(RASTER_FAILED);
        }
        return true;
    };
    if (memo_.empty() && !allocate(memo_, 16)) return false;
    if (memo_count_ + 1 > memo_.size() / 2) {
        std::vector<Summary> bigger;
        if (memo_.size() > RASTER_MEMORY_BUDGET / MEMO_ENTRY_BYTES || !allocate(bigger, 2 * memo_.size()))
            return fail_with(RASTER_FAILED);
        for (const Summary& s : memo_)
            if (s.cell != NPOS && !insert(bigger, s)) return false;
        release(memo_.size() * MEMO_ENTRY_BYTES);
        memo_.swap(bigger);
    }
    if (!insert(memo_, Summary{cell, node, budget, top, filtered})) return false;
    memo_count_++;
    return true;
}

bool ViewportRasterizer::subtree_top_layer(uint64_t cell, uint64_t node, uint64_t budget, int64_t& top,
                                           bool& filtered) {
    bool found = false;
    if (!memo_find(cell, node, budget, top, filtered, found)) return false;
    if (found) return true;
    const uint64_t n = scene_.cells.size();
    summary_stack_.clear();
    if (!step() || !grow(summary_stack_, 1, SUMMARY_ENTRY_BYTES)) return false;
    summary_stack_.push_back({cell, node, budget, 0, 0, -1, false, false});
    const auto merge = [](SummaryEntry& into, int64_t t, bool f) {
        into.top = std::max(into.top, t);
        into.filtered = into.filtered || f;
    };
    while (true) {
        SummaryEntry& e = summary_stack_.back();
        if (!e.initialised) {
            if (e.cell >= n) return fail_with(RASTER_FAILED);
            const ViewportCell& record = scene_.cells[e.cell];
            const ViewportRange& range = record.placement_range;
            if (range.start > std::numeric_limits<uint64_t>::max() - range.count) return fail_with(RASTER_FAILED);
            e.top = -1;
            e.filtered = e.node != NPOS && visibility_.filtered;
            e.next_placement = range.start;
            e.placement_end = range.start + range.count;
            if (visibility_.hidden.test(e.cell)) {
                e.filtered = visibility_.filtered;
                e.next_placement = e.placement_end;
            } else {
                if (e.cell < scene_.cell_layer_lists.size())
                    for (uint64_t layer : scene_.cell_layer_lists[e.cell]) {
                        if (!step()) return false;
                        if (layer >= scene_.layers.size()) return fail_with(RASTER_FAILED);
                        if (!is_layer_hidden(layer)) e.top = std::max(e.top, int64_t(layer));
                    }
                if (e.budget == 1) e.next_placement = e.placement_end;
            }
            e.initialised = true;
            continue;
        }
        if (e.next_placement < e.placement_end) {
            const uint64_t p = e.next_placement++;
            if (!step()) return false;
            const ViewportPlacement P = scene_.placement(p);
            if (!scene_.is_valid()) return false;
            if (P.child_cell >= n) return fail_with(RASTER_FAILED);
            if (P.instance_count() == 0 || !scene_.cells[P.child_cell].bounds_valid) continue;
            const uint64_t child_node = e.node == NPOS ? NPOS : visibility_.child_node(e.node, p);
            if (visibility_.node_hidden(child_node)) {
                e.filtered = true;
                continue;
            }
            if (!placement_linear(P).is_invertible() || (!P.explicit_offsets && !has_independent_steps(P)))
                return fail_with(RASTER_FAILED);
            const uint64_t child_budget = e.budget == 0 ? 0 : e.budget - 1;
            int64_t t = -1;
            bool f = false, hit = false;
            if (!memo_find(P.child_cell, child_node, child_budget, t, f, hit)) return false;
            if (hit) {
                merge(summary_stack_.back(), t, f);
                continue;
            }
            if (!step() || !grow(summary_stack_, summary_stack_.size() + 1, SUMMARY_ENTRY_BYTES)) return false;
            summary_stack_.push_back({P.child_cell, child_node, child_budget, 0, 0, -1, false, false});
            continue;
        }
        const SummaryEntry done = e;
        summary_stack_.pop_back();
        if (!memo_store(done.cell, done.node, done.budget, done.top, done.filtered)) return false;
        if (summary_stack_.empty()) {
            top = done.top;
            filtered = done.filtered;
            return true;
        }
        merge(summary_stack_.back(), done.top, done.filtered);
    }
}

// ---- array ranges ----

bool ViewportRasterizer::raster_grid_ranges(const ViewportPlacement& P, const DoubleBox& clip_user,
                                            const DoubleBox& child_user, IndexRange& columns, IndexRange& rows) {
    const double u = 100000.0;
    const double clip_lo[2] = {clip_user.min.x * u, clip_user.min.y * u};
    const double clip_hi[2] = {clip_user.max.x * u, clip_user.max.y * u};
    const double child_lo[2] = {child_user.min.x * u, child_user.min.y * u};
    const double child_hi[2] = {child_user.max.x * u, child_user.max.y * u};
    const double origin[2] = {P.grid_origin.x, P.grid_origin.y};
    const double cs[2] = {P.column_step.x, P.column_step.y}, rs[2] = {P.row_step.x, P.row_step.y};
    double t[2], low[2], high[2];
    for (int k = 0; k < 2; k++) {
        t[k] = (std::fabs(cs[k]) * double(P.columns - 1) + std::fabs(origin[k]) + std::fabs(rs[k]) * double(P.rows - 1) +
                std::fabs(clip_lo[k]) + std::fabs(clip_hi[k]) + std::fabs(child_lo[k]) + std::fabs(child_hi[k]) + 1) *
                   TWO_TO_MINUS_47 +
               0.5;
        low[k] = clip_lo[k] - child_hi[k] - origin[k] - t[k];
        high[k] = clip_hi[k] - child_lo[k] - origin[k] + t[k];
        if (!std::isfinite(low[k]) || !std::isfinite(high[k]) || low[k] > high[k]) return false;
    }
    const double T = std::max(t[0], t[1]);
    const auto step_range = [&](const double* s, uint64_t n, IndexRange& out) {
        double lo = 0, hi = double(n) - 1;
        for (int k = 0; k < 2; k++) {
            if (s[k] != 0) {
                const double q1 = low[k] / s[k], q2 = high[k] / s[k];
                lo = std::max(lo, std::min(q1, q2));
                hi = std::min(hi, std::max(q1, q2));
            } else if (low[k] > 0 || high[k] < 0) {
                out = {0, -1};
                return true;
            }
        }
        double pad = 0;
        if (n != 1) {
            const double longest = std::max(std::fabs(s[0]), std::fabs(s[1]));
            if (longest == 0) return false;
            pad = T / longest + 32 * TWO_TO_MINUS_52 * double(n);
            if (!std::isfinite(pad) || pad > 4094) return false;
        }
        return raster_index_range(lo, hi, n, ceil_of(pad) + 2, out);
    };
    if (P.rows == 1) {
        rows = {0, 0};
        return step_range(cs, P.columns, columns);
    }
    if (P.columns == 1) {
        columns = {0, 0};
        return step_range(rs, P.rows, rows);
    }
    const double det = cs[0] * rs[1] - rs[0] * cs[1];
    if (!std::isfinite(det) || det == 0) return false;
    const double k = std::max({std::fabs(cs[0]), std::fabs(cs[1]), std::fabs(rs[0]), std::fabs(rs[1]), 1.0});
    const double a = std::fabs(det);
    {
        // Most placements lie far from the clip: the corners and pads through the reciprocal of the
        // determinant (within 1e-9 of the quotients; the pads rounded up) show it without the divisions. The
        // pads are then below the limit, both index ranges come out finite and one of them empty, as below.
        const double inverse = 1 / det, inverse_a = std::fabs(inverse);
        const double cp = (std::fabs(rs[1]) + std::fabs(rs[0])) * T * inverse_a +
                          double(P.columns) * 64 * TWO_TO_MINUS_52 * k * k * inverse_a;
        const double rp = (std::fabs(cs[1]) + std::fabs(cs[0])) * T * inverse_a +
                          double(P.rows) * 64 * TWO_TO_MINUS_52 * k * k * inverse_a;
        double a_min = 0, a_max = 0, b_min = 0, b_max = 0;
        bool first = true;
        for (double X : {low[0], high[0]})
            for (double Y : {low[1], high[1]}) {
                const double i = (X * rs[1] - Y * rs[0]) * inverse, j = (Y * cs[0] - X * cs[1]) * inverse;
                a_min = first ? i : std::min(a_min, i);
                a_max = first ? i : std::max(a_max, i);
                b_min = first ? j : std::min(b_min, j);
                b_max = first ? j : std::max(b_max, j);
                first = false;
            }
        const double bound = 1e300;
        if (cp >= 0 && cp <= 4000 && rp >= 0 && rp <= 4000 && std::fabs(a_min) < bound && std::fabs(a_max) < bound &&
            std::fabs(b_min) < bound && std::fabs(b_max) < bound) {
            const double slack = 1e-9 * (std::fabs(a_min) + std::fabs(a_max) + std::fabs(b_min) + std::fabs(b_max)) + 1;
            const double pc = ceil_of(cp * (1 + 1e-12) + 1e-12) + 2, pr = ceil_of(rp * (1 + 1e-12) + 1e-12) + 2;
            const bool no_columns = a_max + slack + pc < 0 || a_min - slack - pc > double(P.columns) - 1;
            const bool no_rows = b_max + slack + pr < 0 || b_min - slack - pr > double(P.rows) - 1;
            if (no_columns || no_rows) {
                columns = {0, -1};
                rows = {0, -1};
                if (!no_columns) columns = {0, 0};
                if (!no_rows) rows = {0, 0};
                return true;
            }
        }
    }
    const double column_pad = (std::fabs(rs[1]) + std::fabs(rs[0])) * T / a + double(P.columns) * 64 * TWO_TO_MINUS_52 * k * k / a;
    const double row_pad = (std::fabs(cs[1]) + std::fabs(cs[0])) * T / a + double(P.rows) * 64 * TWO_TO_MINUS_52 * k * k / a;
    if (!std::isfinite(column_pad) || !std::isfinite(row_pad) || column_pad > 4094 || row_pad > 4094) return false;
    double i_min = 0, i_max = 0, j_min = 0, j_max = 0;
    bool first = true;
    for (double X : {low[0], high[0]})
        for (double Y : {low[1], high[1]}) {
            const double i = (X * rs[1] - Y * rs[0]) / det, j = (Y * cs[0] - X * cs[1]) / det;
            i_min = first ? i : std::min(i_min, i);
            i_max = first ? i : std::max(i_max, i);
            j_min = first ? j : std::min(j_min, j);
            j_max = first ? j : std::max(j_max, j);
            first = false;
        }
    return raster_index_range(i_min, i_max, P.columns, ceil_of(column_pad) + 2, columns) &&
           raster_index_range(j_min, j_max, P.rows, ceil_of(row_pad) + 2, rows);
}

// ---- placement bins ----

namespace {

// The box (user units) outside which a clip leaves both of the walk's index ranges of the placement (an
// axis-aligned array) empty, computed as raster_grid_ranges does with the largest pads and margins any clip
// within the limit can give; false when the placement does not qualify (it is then walked for every clip).
bool passable_box(const ViewportPlacement& P, const ViewportCell& child, DoubleBox& out) {
    if (P.explicit_offsets || P.columns < 2 || P.rows < 2 || P.column_step.y != 0 || P.row_step.x != 0) return false;
    const ViewportTransform L = placement_linear(P);
    if (!L.is_invertible()) return false;
    const DoubleBox Bc = transform_box(user_box(child.bounds), L);
    if (!finite_ordered(Bc) || !has_independent_steps(P)) return false;
    const double u = 100000.0, C = RASTER_BINNED_CLIP_LIMIT;
    const double sx = P.column_step.x, sy = P.row_step.y;
    const double det = sx * sy;
    if (!std::isfinite(det) || det == 0) return false;
    const double lo[2] = {Bc.min.x * u, Bc.min.y * u}, hi[2] = {Bc.max.x * u, Bc.max.y * u};
    const double origin[2] = {P.grid_origin.x, P.grid_origin.y};
    const double span[2] = {sx * double(P.columns - 1), sy * double(P.rows - 1)};
    double S = 0;
    for (int k = 0; k < 2; k++)
        S = std::max(S, std::fabs(span[k]) + std::fabs(origin[k]) + std::fabs(lo[k]) + std::fabs(hi[k]) + 1);
    const double t = (S + 2 * C) * TWO_TO_MINUS_47 * (1 + 1e-9) + 0.5;
    const double k2 = std::max({std::fabs(sx), std::fabs(sy), 1.0});
    const double a = std::fabs(det);
    const double pads[2] = {
        (std::fabs(sy) * t / a + double(P.columns) * 64 * TWO_TO_MINUS_52 * k2 * k2 / a) * (1 + 1e-9) + 1e-9,
        (std::fabs(sx) * t / a + double(P.rows) * 64 * TWO_TO_MINUS_52 * k2 * k2 / a) * (1 + 1e-9) + 1e-9};
    const double steps[2] = {std::fabs(sx), std::fabs(sy)};
    double box_lo[2], box_hi[2];
    for (int k = 0; k < 2; k++) {
        if (!(pads[k] <= 4000)) return false;
        const double grow = (std::ceil(pads[k]) + 5) * steps[k] + t;
        const double margin = 1e-12 * (std::fabs(origin[k]) + std::fabs(lo[k]) + std::fabs(hi[k]) +
                                       std::fabs(span[k]) + grow + C) + 1;
        box_lo[k] = (origin[k] + lo[k] + std::min(0.0, span[k]) - grow - margin) / u;
        box_hi[k] = (origin[k] + hi[k] + std::max(0.0, span[k]) + grow + margin) / u;
    }
    out = {{box_lo[0], box_lo[1]}, {box_hi[0], box_hi[1]}};
    return finite_ordered(out);
}

// The raster walk passes a binned placement with its one counted step whenever the clip misses its box;
// placements that do not qualify are walked for every clip.
ViewportPlacementBins::Reach raster_box(const ViewportScene&, const ViewportPlacement& P, const ViewportCell& child,
                                        DoubleBox& box) {
    return passable_box(P, child, box) ? ViewportPlacementBins::Reach::box : ViewportPlacementBins::Reach::always;
}

}  // namespace

std::shared_ptr<const ViewportPlacementBins> ViewportScene::cached_raster_placement_index() const {
    return cached_placement_bins(PlacementBinsUse::raster,
                                 [](const ViewportScene& scene) { return ViewportPlacementBins::build(scene, raster_box); });
}

// ---- compositing ----

bool ViewportRasterizer::reserve_budgeted(ViewportBytes& bytes, uint64_t target, uint64_t allowance) {
    const auto beyond = [&](uint64_t v) { return v > allowance ? v - allowance : 0; };
    const uint64_t old = beyond(bytes.capacity()), wanted = beyond(target);
    if (memory_used > RASTER_MEMORY_BUDGET || (wanted > old && wanted - old > RASTER_MEMORY_BUDGET - memory_used))
        return fail_with(RASTER_FAILED);
    const auto refuse = [&] {
        ViewportBytes().swap(bytes);
        release(old);
        return fail_with(RASTER_FAILED);
    };
    try {
        bytes.reserve(target);
    } catch (const std::bad_alloc&) {
        return refuse();
    } catch (const std::length_error&) {
        return refuse();
    }
    const uint64_t obtained = beyond(bytes.capacity());
    if (obtained <= old) return true;
    if (memory_used > RASTER_MEMORY_BUDGET || obtained - old > RASTER_MEMORY_BUDGET - memory_used) return refuse();
    memory_used += obtained - old;
    return true;
}

bool ViewportRasterizer::account_budgeted(uint64_t target, uint64_t allowance) {
    const uint64_t wanted = target > allowance ? target - allowance : 0;
    if (memory_used > RASTER_MEMORY_BUDGET || wanted > RASTER_MEMORY_BUDGET - memory_used)
        return fail_with(RASTER_FAILED);
    memory_used += wanted;
    return true;
}

void ViewportRasterizer::release_budgeted(ViewportBytes& bytes, uint64_t allowance) {
    if (bytes.capacity() > allowance) release(bytes.capacity() - allowance);
    ViewportBytes().swap(bytes);
}

bool ViewportRasterizer::has_visible_samples() const {
    const auto any = [](const std::vector<uint32_t>& plane) {
        return std::any_of(plane.begin(), plane.end(), [](uint32_t w) { return w != 0; });
    };
    for (const ViewportRasterLayerSlot& slot : slots_)
        if (any(slot.stroke) || (fills_count(slot.layer) && any(slot.fill))) return true;
    return false;
}

void ViewportRasterizer::write_section_header(uint8_t* at, uint32_t status) const {
    const DoubleBox& b = params_.image;
    for (double v : {b.min.x, b.min.y, b.max.x, b.max.y}) {
        store_le(at, std::bit_cast<uint64_t>(v));
        at += 8;
    }
    for (uint32_t v : {params_.image_width, params_.image_height, params_.image_width * 4, 1u, 1u, 1u,
                       params_.content_width, params_.content_height, mode_, status}) {
        store_le(at, v);
        at += 4;
    }
    store_le(at, work_count);
}

void ViewportRasterizer::write_section_header(ViewportBytes& out, uint32_t status) const {
    const size_t at = out.size();
    out.resize(at + 80);
    write_section_header(out.data() + at, status);
}

namespace {

using u8x8 = uint8_t __attribute__((vector_size(8)));
using u16x8 = uint16_t __attribute__((vector_size(16)));
using u32x4 = uint32_t __attribute__((vector_size(16)));

// Samples 4q to 4q + 3 of a word of sample bits as lanes, all ones where the bit is set.
[[gnu::always_inline]] inline u32x4 sample_lanes(uint32_t bits, unsigned q) {
    // Each lane's mask has one bit: equal to it exactly where that bit is set.
    const u32x4 lanes = u32x4{1, 2, 4, 8} << (4 * q);
    return (u32x4)((bits & lanes) == lanes);
}

// The four channels of a pixel value, one per 16-bit lane.
[[gnu::always_inline]] inline uint64_t channel_lanes(uint32_t v) {
    uint64_t q = v;
    q = (q | (q << 16)) & 0x0000FFFF0000FFFFull;
    return (q | (q << 8)) & 0x00FF00FF00FF00FFull;
}

// The pixel value of channel lanes summed over four samples: (sum + 2) / 4 each.
[[gnu::always_inline]] inline uint32_t average_lanes(uint64_t sum) {
    uint64_t q = ((sum + 0x0002000200020002ull) >> 2) & 0x00FF00FF00FF00FFull;
    q = (q | (q >> 8)) & 0x0000FFFF0000FFFFull;
    return uint32_t(q | (q >> 16));
}

// Bit w set for each of the first `count` (at most 64) words where row a or row b (when given), or row c or row
// d (when given), has a set bit.
[[gnu::always_inline]] inline uint64_t live_words(const uint32_t* a, const uint32_t* b, uint64_t count,
                                                  const uint32_t* c = nullptr, const uint32_t* d = nullptr) {
    uint64_t live = 0, w = 0;
#if defined(__SSE2__)
    // Four words at a time: the sign bits of their "is zero" lanes.
    for (const __m128i zero = _mm_setzero_si128(); w + 4 <= count; w += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + w));
        if (b) v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + w)));
        if (c) v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + w)));
        if (d) v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + w)));
        const int empty = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, zero)));
        live |= uint64_t(~empty & 15) << w;
    }
#endif
    for (; w < count; w++)
        live |= uint64_t((a[w] | (b ? b[w] : 0) | (c ? c[w] : 0) | (d ? d[w] : 0)) != 0) << w;
    return live;
}

void blend_over(uint8_t* s, const std::array<uint8_t, 4>& colour, uint32_t a) {
    for (int c = 0; c < 3; c++)
        s[c] = uint8_t(std::min<uint32_t>(255, (colour[c] * a + 127) / 255 + (s[c] * (255 - a) + 127) / 255));
    s[3] = uint8_t(std::min<uint32_t>(255, a + (s[3] * (255 - a) + 127) / 255));
}

}  // namespace

bool ViewportRasterizer::render_section(ViewportBytes& out, uint8_t* image) {
    // The written-word masks below hold one bit per word of a sample row.
    if (words_per_row_ > 64) return fail_with(RASTER_FAILED);
    // The whole sample image is accounted for; it is composited two sample rows (one pixel row) at a time.
    const uint64_t sample_bytes = sample_width_ * sample_height_ * 4;
    if (!account(sample_bytes)) return false;
    const uint64_t row_bytes = 4 * sample_width_;
    const uint64_t W = params_.image_width, H = params_.image_height;
    std::vector<uint8_t> samples;
    std::vector<int32_t> coverage;
    // Hatched, first layer: per pixel of the row whose coverage is known, its colour over zero.
    std::vector<uint32_t> hatch_values;
    try {
        samples.assign(2 * row_bytes, 0);
        if (mode_ == 2) {
            coverage.assign(W, -1);
            hatch_values.assign(16 * words_per_row_, 0);
        }
    } catch (const std::bad_alloc&) {
        release(sample_bytes);
        return fail_with(RASTER_FAILED);
    }
    if (image ? !account_budgeted(80 + W * H * 4, 80) : !reserve_budgeted(out, 80 + W * H * 4, 80)) {
        release(sample_bytes);
        release_budgeted(out, 80);
        return false;
    }
    std::sort(slots_.begin(), slots_.end(),
              [](const ViewportRasterLayerSlot& a, const ViewportRasterLayerSlot& b) { return a.layer < b.layer; });
    last_slot_ = nullptr;
    struct Style {
        const ViewportLayer* layer;
        std::array<uint8_t, 4> colour;
        uint32_t fill_opacity, hatch_opacity;
        bool fills;
        HatchPattern hatch;
        // The stroke colour, and the fill over zero, as pixel values.
        uint32_t stroke_value, fill_value;
        // Hatched dots: the squared column offset of each pixel, and per word of a sample row the samples of
        // pixels whose column lies within the dots' reach (the others have no coverage in any row).
        std::vector<double> dot_columns;
        std::vector<uint32_t> dot_reached;
        // The stroke colour as 16-bit channel lanes, and the pixel value of a layer alone over zeros by
        // 5 strokes + fills of its four samples (its fills over zero; hatched fills come apart).
        uint64_t stroke_lanes;
        std::array<uint32_t, 25> by_counts;
        // Two neighbouring pixels' values (the even one in the low half) by their counts: entry
        // 5 strokes + fills of the even pixel plus 25 times that of the odd one.
        std::array<uint64_t, 625> by_pairs;
        // The colour at opacity B over a zero pixel, by B, once made (bit B of over_zero_made).
        mutable std::array<uint32_t, 256> over_zero_values;
        mutable std::array<uint64_t, 4> over_zero_made;
    };
    std::vector<Style> styles;
    // Several layers: per layer and sample row of the pixel row, the words where it has a set bit.
    std::vector<uint64_t> layer_words;
    try {
        styles.reserve(slots_.size());
        layer_words.resize(2 * slots_.size());
        for (const ViewportRasterLayerSlot& slot : slots_) {
            const ViewportLayer& layer = scene_.layers[slot.layer];
            const HatchPattern hatch(layer.pattern, layer.layer.layer, layer.layer.datatype, params_.effective_dpr);
            const uint32_t fill_opacity = layer_opacity(layer.color[3], 1.0);
            const std::array<uint8_t, 4> stroke_bytes = {layer.color[0], layer.color[1], layer.color[2], 255};
            std::array<uint8_t, 4> fill_bytes{};
            blend_over(fill_bytes.data(), layer.color, fill_opacity);
            uint32_t stroke_value, fill_value;
            std::memcpy(&stroke_value, stroke_bytes.data(), 4);
            std::memcpy(&fill_value, fill_bytes.data(), 4);
            styles.push_back({&layer, layer.color, fill_opacity,
                              layer.pattern == 0 ? 77 : layer_opacity(layer.color[3], 0.65), fills_count(slot.layer),
                              hatch, stroke_value, fill_value, {}, {}, channel_lanes(stroke_value), {}, {}, {}, {}});
            // Channels as 16-bit lanes: (strokes S + fills F + 2) / 4 each, as the averaging takes them.
            const uint64_t fill_lanes = channel_lanes(fill_value);
            for (uint64_t strokes = 0; strokes <= 4; strokes++)
                for (uint64_t fills = 0; strokes + fills <= 4; fills++)
                    styles.back().by_counts[5 * strokes + fills] =
                        average_lanes(strokes * styles.back().stroke_lanes + fills * fill_lanes);
            for (uint64_t pair = 0; pair < 625; pair++)
                styles.back().by_pairs[pair] = styles.back().by_counts[pair % 25] |
                                               uint64_t(styles.back().by_counts[pair / 25]) << 32;
            if (mode_ == 2 && styles.back().fills && hatch.dots()) {
                std::vector<double>& columns = styles.back().dot_columns;
                std::vector<uint32_t>& reached = styles.back().dot_reached;
                columns.resize(W);
                reached.assign(words_per_row_, 0);
                for (uint64_t p = 0; p < W; p++) {
                    columns[p] = hatch.dot_column(hatch.gx(params_.pixel_x, 2 * p));
                    if (columns[p] <= hatch.dot_reach && 2 * p < 32 * words_per_row_)
                        reached[p / 16] |= 3u << (2 * (p % 16));
                }
            }
        }
    } catch (const std::bad_alloc&) {
        release(sample_bytes);
        release_budgeted(out, 80);
        if (image) release_accounted(80 + W * H * 4, 80);
        return fail_with(RASTER_FAILED);
    }
    // A hatched pixel's fill opacity in pixel row gy (dots: dot_row its row term): the pattern's coverage (solid:
    // full, hollow or unknown: none) times the hatch opacity.
    const auto hatch_opacity = [this](const Style& style, uint64_t p, double gy, double dot_row) {
        const HatchPattern& hatch = style.hatch;
        const uint32_t pattern = style.layer->pattern;
        const double c = !style.dot_columns.empty()     ? hatch.dot(style.dot_columns[p], dot_row)
                         : pattern >= 2 && pattern <= 15 ? hatch.at(hatch.gx(params_.pixel_x, 2 * p), gy)
                         : pattern == 0                  ? 1.0
                                                         : 0.0;
        return int32_t(round_half_away(c * double(style.hatch_opacity)));
    };
    // The layer's colour at opacity B (0 to 255) over a zero pixel.
    const auto over_zero = [](const Style& style, int32_t B) {
        const auto blended = [&] {
            std::array<uint8_t, 4> bytes{};
            if (B != 0) blend_over(bytes.data(), style.colour, uint32_t(B));
            uint32_t value;
            std::memcpy(&value, bytes.data(), 4);
            return value;
        };
        if (uint32_t(B) > 255) return blended();
        uint64_t& made = style.over_zero_made[uint32_t(B) / 64];
        const uint64_t bit = uint64_t(1) << (uint32_t(B) % 64);
        if (!(made & bit)) {
            style.over_zero_values[uint32_t(B)] = blended();
            made |= bit;
        }
        return style.over_zero_values[uint32_t(B)];
    };
    if (image)
        write_section_header(image, RASTER_STATUS_IMAGE);
    else
        write_section_header(out, RASTER_STATUS_IMAGE);
    // The pixels grow a row at a time (within the capacity reserved above), each row zeroed just before it is
    // drawn rather than the whole image up front.
    uint8_t* pixel = nullptr;
    const auto start_row = [&](uint64_t row) {
        if (image) {
            pixel = image + 80 + 4 * W * row;
            std::memset(pixel, 0, 4 * W);
            return;
        }
        out.resize(80 + 4 * W * (row + 1));
        pixel = out.data() + 80 + 4 * W * row;
    };
    // The OR of every pixel written (alpha in bytes 3 and 7).
    uint64_t drawn = 0;
#if defined(__SSE2__)
    // The same for pixels written two at a time in SSE registers; taken into `drawn` at the end.
    __m128i drawn_lanes = _mm_setzero_si128();
#endif
    // Whether some entry of `coverage` was set since it was last cleared.
    bool coverage_set = false;
    // The words of each sample row of the pixel row that layers wrote into (bit w for word w, at most 33 of
    // them); the other words hold samples of earlier rows.
    uint64_t written[2] = {0, 0};
    // Bytes of word w of a sample row.
    const auto word_bytes = [&](uint64_t w) { return std::min<uint64_t>(4 * 32, row_bytes - 4 * 32 * w); };
    // Pixels of word w of a pixel row (sample rows s0, s1 of strokes, f0, f1 of fills or null) where only this
    // layer drew: its samples meet zeros only, so a pixel is the average of its stroked samples (the stroke
    // colour), its filled ones (the fill over zero, or its hatch colour over zero) and zeros, and depends only on
    // how many of each it has. Pixels without samples are left as they are (zero).
    // Per pair of samples (pixel) of a word, 2-bit counts; even and odd pixels apart in 4-bit fields.
    const auto pair_counts = [](uint32_t v) { return (v & 0x55555555u) + ((v >> 1) & 0x55555555u); };
    const uint64_t last_word = words_per_row_ - 1;
    const uint32_t last_bits = sample_width_ % 32 == 0 ? ~0u : (1u << (sample_width_ % 32)) - 1;
    // Hatched: per word of a sample row of a pixel row, the fill samples whose pixels may have coverage (none in
    // a row of dots beyond their reach, those of columns within it in the others).
    static constexpr std::array<uint32_t, 64> no_reach{};
    static constexpr std::array<uint32_t, 64> all_reach = [] {
        std::array<uint32_t, 64> words{};
        words.fill(~0u);
        return words;
    }();
    const auto fill_reach = [&](const Style& style, bool bare) {
        return bare ? no_reach.data() : !style.dot_columns.empty() ? style.dot_reached.data() : all_reach.data();
    };
    // `hatched` (the mode) and `with_fills` (f0 and f1 given) may be constants of the caller; so may `whole`: the
    // word's 16 pixels lie in the row (all its bits are samples) and one of its four rows has a set bit.
    const auto one_layer_word = [&](const Style& style, const uint32_t* s0, const uint32_t* s1, const uint32_t* f0,
                                    const uint32_t* f1, uint64_t w, double gy, double dot_row, const uint32_t* reach,
                                    uint8_t* cursor, auto hatched, auto with_fills,
                                    auto whole) __attribute__((always_inline)) {
        const uint32_t keep = whole ? ~0u : w == last_word ? last_bits : ~0u;
        const uint32_t a0 = s0[w] & keep, a1 = s1[w] & keep;
        uint32_t b0 = with_fills ? f0[w] & ~a0 & keep : 0, b1 = with_fills ? f1[w] & ~a1 & keep : 0;
        const uint64_t count = whole ? 16 : std::min<uint64_t>(16, W - 16 * w);
        // Fills without coverage add zeros: in rows and columns beyond the dots' reach.
        if (hatched) {
            b0 &= reach[w];
            b1 &= reach[w];
        }
        // A whole word has a set bit (its caller lists only such words), so unless hatched fills were dropped above
        // only a partial word can be empty here.
        if ((!whole || hatched) && (a0 | a1 | b0 | b1) == 0) {
            // Zero pixels, as the row's resize left them.
            return;
        }
        if (count == 16 && ((a0 & a1) == ~0u || ((a0 | a1) == 0 && (b0 & b1) == ~0u && !hatched))) {
            // Every pixel of the word alike: four strokes, or four fills.
            const uint32_t value = a0 == ~0u ? style.by_counts[20] : style.by_counts[4];
            const u32x4 values = {value, value, value, value};
            for (unsigned q = 0; q < 4; q++) std::memcpy(cursor + 16 * q, &values, 16);
            drawn |= value;
            return;
        }
#if defined(__SSE2__)
        // Whole words with strokes (or, not hatched, fills) two pixels at a time.
        const bool paired = count == 16 && (!hatched || (a0 | a1) != 0);
        if (paired) {
            // Per pair of pixels q (samples 4q to 4q + 3 of both rows) its by_pairs entry 5 X + Y: X the strokes of
            // the even pixel plus 25 times those of the odd one, Y the same of the fills (hatched: none, their
            // fills come below). Lanes: a0, b0, a1, b1.
            const __m128i v = _mm_unpacklo_epi64(
                _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(a0)), _mm_cvtsi32_si128(hatched ? 0 : int(b0))),
                _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(a1)), _mm_cvtsi32_si128(hatched ? 0 : int(b1))));
            const __m128i ones = _mm_set1_epi32(0x55555555), twos = _mm_set1_epi32(0x33333333);
            const __m128i nibbles = _mm_set1_epi8(0x0F), by25 = _mm_set1_epi16(25);
            // 2-bit counts per pixel; per pair of pixels the even and the odd one's in 4-bit fields, both rows added
            // (lane 0 strokes, lane 1 fills; at most 4 each).
            const __m128i c = _mm_add_epi32(_mm_and_si128(v, ones), _mm_and_si128(_mm_srli_epi32(v, 1), ones));
            __m128i even = _mm_and_si128(c, twos), odd = _mm_and_si128(_mm_srli_epi32(c, 2), twos);
            even = _mm_add_epi32(even, _mm_srli_si128(even, 8));
            odd = _mm_add_epi32(odd, _mm_srli_si128(odd, 8));
            // Fields to bytes (byte k: pair 2k, then pair 2k + 1): even + 25 odd, at most 104, so no byte carries
            // into the next (the multiply is per 16-bit lane).
            const __m128i low =
                _mm_add_epi8(_mm_and_si128(even, nibbles), _mm_mullo_epi16(_mm_and_si128(odd, nibbles), by25));
            const __m128i high = _mm_add_epi8(_mm_and_si128(_mm_srli_epi32(even, 4), nibbles),
                                              _mm_mullo_epi16(_mm_and_si128(_mm_srli_epi32(odd, 4), nibbles), by25));
            // Bytes 0 to 7: X of pairs 0 to 7; bytes 8 to 15: Y.
            const __m128i both = _mm_unpacklo_epi8(low, high), zero = _mm_setzero_si128();
            const __m128i index = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(both, zero), _mm_set1_epi16(5)),
                                                _mm_unpackhi_epi8(both, zero));
            alignas(16) uint16_t entries[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(entries), index);
            for (unsigned q = 0; q < 8; q += 2) {
                __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&style.by_pairs[entries[q]]));
                two = _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(two),
                                                    reinterpret_cast<const double*>(&style.by_pairs[entries[q + 1]])));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(cursor + 8 * q), two);
                drawn_lanes = _mm_or_si128(drawn_lanes, two);
            }
            if (!hatched || (b0 | b1) == 0) return;
        }
#endif
        const uint32_t sa = pair_counts(a0), sb = pair_counts(a1);
        const uint32_t fa = pair_counts(b0), fb = pair_counts(b1);
        // 4-bit fields: pixel 2i in field i of the even sums, pixel 2i + 1 in field i of the odd ones.
        const uint32_t strokes_even = (sa & 0x33333333u) + (sb & 0x33333333u);
        const uint32_t strokes_odd = ((sa >> 2) & 0x33333333u) + ((sb >> 2) & 0x33333333u);
        const uint32_t fills_even = (fa & 0x33333333u) + (fb & 0x33333333u);
        const uint32_t fills_odd = ((fa >> 2) & 0x33333333u) + ((fb >> 2) & 0x33333333u);
        const auto counted = [](uint32_t even, uint32_t odd, uint64_t i) {
            return ((i % 2 ? odd : even) >> unsigned(4 * (i / 2))) & 15;
        };
        // Hatched fills are left out here and added below, pixel by pixel, with their coverage.
        uint8_t* word_pixels = cursor;
        // Hatched, without strokes: the pixels stay zero (as the row's resize left them) until their fills below.
        const bool stroked = !hatched || (a0 | a1) != 0;
#if defined(__SSE2__)
        if (!stroked || paired) {
        } else {
#else
        if (!stroked) {
        } else if (count == 16) {
            // Two pixels at a time: per pair of pixels its by_pairs entry, from 16-bit fields of the counts
            // (each field's sums stay below 625, so no field carries into the next).
            const auto widen = [](uint32_t fields) __attribute__((always_inline)) {
                uint64_t u = fields & 0xFFFFu;
                u = (u | u << 24) & 0x000000FF000000FFull;
                return (u | u << 12) & 0x000F000F000F000Full;
            };
            for (unsigned half = 0; half < 2; half++) {
                const unsigned from = 16 * half;
                uint64_t index = 5 * widen(strokes_even >> from) + 125 * widen(strokes_odd >> from);
                if (!hatched) index += widen(fills_even >> from) + 25 * widen(fills_odd >> from);
                for (unsigned q = 0; q < 4; q++) {
                    const uint64_t value = style.by_pairs[(index >> (16 * q)) & 0xFFFF];
                    std::memcpy(cursor + 8 * q, &value, 8);
                    drawn |= value;
                }
                cursor += 32;
            }
        } else {
#endif
            for (uint64_t i = 0; i < count; i++) {
                const uint32_t strokes = counted(strokes_even, strokes_odd, i);
                const uint32_t fills = hatched ? 0 : counted(fills_even, fills_odd, i);
                const uint32_t value = style.by_counts[5 * strokes + fills];
                std::memcpy(cursor, &value, 4);
                cursor += 4;
                drawn |= value;
            }
        }
        if (!hatched) return;
        // Pixels with a filled sample; none past the row's last pixel (the bits beyond were dropped).
        for (uint32_t pairs = ((b0 | b1) | (b0 | b1) >> 1) & 0x55555555u; pairs; pairs &= pairs - 1) {
            const uint64_t i = uint64_t(__builtin_ctz(pairs)) / 2, p = 16 * w + i;
            const uint32_t strokes = counted(strokes_even, strokes_odd, i);
            const uint32_t fills = counted(fills_even, fills_odd, i);
            const int32_t B = hatch_opacity(style, p, gy, dot_row);
            // Without coverage the fills add zeros: the pixel keeps its strokes' value.
            if (B == 0) continue;
            const uint32_t hatch_value = over_zero(style, B);
            // A stroked pixel's alpha was in `drawn` already, an unstroked one's was zero. Four fills average to
            // the colour over zero itself.
            const uint32_t value = fills == 4 ? hatch_value
                                              : average_lanes(strokes * style.stroke_lanes +
                                                              fills * channel_lanes(hatch_value));
            std::memcpy(word_pixels + 4 * i, &value, 4);
            drawn |= value;
        }
    };
    if (slots_.size() == 1) {
        const ViewportRasterLayerSlot& slot = slots_[0];
        const Style& style = styles[0];
        const HatchPattern& hatch = style.hatch;
        const bool dots = !style.dot_columns.empty();
        const bool whole_last = last_bits == ~0u && W - 16 * last_word >= 16;
        for (uint64_t row = 0; row < H; row++) {
            start_row(row);
            const uint64_t j = 2 * row;
            const uint32_t* s0 = &slot.stroke[j * words_per_row_];
            const uint32_t* s1 = s0 + words_per_row_;
            const uint32_t* f0 = style.fills ? &slot.fill[j * words_per_row_] : nullptr;
            const uint32_t* f1 = f0 ? f0 + words_per_row_ : nullptr;
            const double gy = hatch.gy(params_.pixel_y, j);
            const double dot_row = dots ? hatch.dot_row(gy) : 0;
            const bool bare = dots && dot_row > hatch.dot_reach;
            const uint32_t* reach = fill_reach(style, bare);
            // Only words with a set bit in one of the four rows (in a row of dots beyond their reach, of the strokes:
            // the fills add zeros there); the others stay zero pixels.
            uint64_t live =
                f0 && !bare ? live_words(s0, s1, words_per_row_, f0, f1) : live_words(s0, s1, words_per_row_);
            // The last word, when it reaches beyond the row, apart.
            const uint64_t part = whole_last ? 0 : live & uint64_t(1) << last_word;
            live &= ~part;
            const auto words = [&](auto hatched, auto fills) __attribute__((always_inline)) {
                for (; live != 0; live &= live - 1) {
                    const uint64_t w = uint64_t(std::countr_zero(live));
                    one_layer_word(style, s0, s1, f0, f1, w, gy, dot_row, reach, pixel + 64 * w, hatched, fills,
                                   std::true_type{});
                }
                if (part)
                    one_layer_word(style, s0, s1, f0, f1, last_word, gy, dot_row, reach, pixel + 64 * last_word,
                                   hatched, fills, std::false_type{});
            };
            if (mode_ == 2)
                f0 ? words(std::true_type{}, std::true_type{}) : words(std::true_type{}, std::false_type{});
            else
                f0 ? words(std::false_type{}, std::true_type{}) : words(std::false_type{}, std::false_type{});
        }
    } else {
        for (uint64_t row = 0; row < H; row++) {
            start_row(row);
            written[0] = written[1] = 0;
            // Words where one layer alone has set bits are that layer's pixels over zeros (as for a single
            // layer); the others are composited sample by sample below.
            uint64_t once = 0, more = 0;
            for (uint64_t k = 0; k < slots_.size(); k++) {
                const uint32_t* strokes = slots_[k].stroke.data() + 2 * row * words_per_row_;
                const uint32_t* fills = styles[k].fills ? slots_[k].fill.data() + 2 * row * words_per_row_ : nullptr;
                layer_words[2 * k] = live_words(strokes, fills, words_per_row_);
                layer_words[2 * k + 1] =
                    live_words(strokes + words_per_row_, fills ? fills + words_per_row_ : nullptr, words_per_row_);
                const uint64_t words = layer_words[2 * k] | layer_words[2 * k + 1];
                more |= once & words;
                once |= words;
            }
            const uint64_t alone = once & ~more;
            for (uint64_t k = 0; alone != 0 && k < slots_.size(); k++) {
                const Style& style = styles[k];
                const uint32_t* s0 = slots_[k].stroke.data() + 2 * row * words_per_row_;
                const uint32_t* f0 = style.fills ? slots_[k].fill.data() + 2 * row * words_per_row_ : nullptr;
                const double gy = style.hatch.gy(params_.pixel_y, 2 * row);
                const double dot_row = style.dot_columns.empty() ? 0 : style.hatch.dot_row(gy);
                const bool bare = !style.dot_columns.empty() && dot_row > style.hatch.dot_reach;
                for (uint64_t words = (layer_words[2 * k] | layer_words[2 * k + 1]) & alone; words != 0;
                     words &= words - 1) {
                    const uint64_t w = uint64_t(std::countr_zero(words));
                    one_layer_word(style, s0, s0 + words_per_row_, f0, f0 ? f0 + words_per_row_ : nullptr, w, gy,
                                   dot_row, fill_reach(style, bare), pixel + 64 * w, mode_ == 2, f0 != nullptr,
                                   std::false_type{});
                }
            }
            for (uint64_t k = 0; k < slots_.size(); k++) {
                const ViewportRasterLayerSlot& slot = slots_[k];
                const Style& style = styles[k];
                const std::array<uint8_t, 4>& colour = style.colour;
                const HatchPattern& hatch = style.hatch;
                // Hatch opacity per pixel of this row (both sample rows and columns of a pixel share it).
                if (coverage_set) {
                    std::memset(coverage.data(), 0xFF, coverage.size() * sizeof(int32_t));
                    coverage_set = false;
                }
                const double gy = hatch.gy(params_.pixel_y, 2 * row);
                const bool dots = !style.dot_columns.empty();
                const double dot_row = dots ? hatch.dot_row(gy) : 0;
                // A row of dots beyond their reach: every pixel's coverage is zero (the column's square only adds).
                const bool bare = dots && dot_row > hatch.dot_reach;
                // The last blend: equal samples under equal opacity blend alike.
                uint32_t blended_from = 0, blended_to = 0, blended_opacity = ~0u;
                const uint32_t stroke_value = style.stroke_value, fill_value = style.fill_value;
                for (uint64_t half = 0; half < 2; half++) {
                    const uint64_t j = 2 * row + half;
                    uint8_t* line = samples.data() + half * row_bytes;
                    const uint32_t* stroke_row = slot.stroke.data() + j * words_per_row_;
                    const uint32_t* fill_row = style.fills ? slot.fill.data() + j * words_per_row_ : nullptr;
                    // The words of the sample row with a set bit (bit w for word w), taken in order.
                    uint64_t live = layer_words[2 * k + half] & ~alone;
                    for (; live != 0; live &= live - 1) {
                        const uint64_t w = uint64_t(std::countr_zero(live));
                        const uint32_t fill = fill_row ? fill_row[w] : 0, stroke = stroke_row[w];
                        uint32_t bits = fill | stroke;
                        if (!(written[half] >> w & 1)) {
                            written[half] |= uint64_t(1) << w;
                            // The first layer's whole words set every sample; anything else blends over zeros.
                            if (!(k == 0 && 32 * w + 32 <= sample_width_)) std::memset(line + 4 * 32 * w, 0, word_bytes(w));
                        }
                        if (k == 0) {
                            // The first layer meets zero samples only: a stroked sample takes the stroke colour, a
                            // filled one the fill over zero (hatched: its pixel's opacity over zero, made once per
                            // pixel and row), the others stay zero.
                            uint8_t* s = line + 4 * 32 * w;
                            const bool hatched = mode_ == 2;
                            if (hatched && !bare) {
                                coverage_set = true;
                                // The pixels (even samples) with a filled sample that is not stroked.
                                // Beyond the dots' reach the colour over zero stays zero (never written).
                                const uint32_t filled = fill & ~stroke & (dots ? style.dot_reached[w] : ~0u);
                                for (uint32_t pairs = (filled | filled >> 1) & 0x55555555u; pairs; pairs &= pairs - 1) {
                                    const uint64_t x = 32 * w + unsigned(__builtin_ctz(pairs));
                                    if (x >= sample_width_) break;
                                    int32_t& B = coverage[x / 2];
                                    if (B >= 0) continue;
                                    B = hatch_opacity(style, x / 2, gy, dot_row);
                                    hatch_values[x / 2] = over_zero(style, B);
                                }
                            }
                            if (32 * w + 32 <= sample_width_ &&
                                (stroke == ~0u || (stroke == 0 && (hatched ? bare : fill == ~0u)))) {
                                // One value for the whole word: all stroked, all filled, or filled without coverage.
                                const uint32_t v = stroke != 0 ? stroke_value : hatched ? 0 : fill_value;
                                const u32x4 value = {v, v, v, v};
                                for (unsigned q = 0; q < 8; q++) std::memcpy(s + 16 * q, &value, 16);
                            } else if (32 * w + 32 <= sample_width_) {
                                const uint32_t* pixel_values = hatch_values.data() + 16 * w;
                                for (unsigned q = 0; q < 8; q++) {
                                    const u32x4 stroked = sample_lanes(stroke, q), filled = sample_lanes(fill, q);
                                    u32x4 fills = {fill_value, fill_value, fill_value, fill_value};
                                    if (hatched)
                                        fills = bare ? u32x4{0, 0, 0, 0}
                                                     : u32x4{pixel_values[2 * q], pixel_values[2 * q],
                                                             pixel_values[2 * q + 1], pixel_values[2 * q + 1]};
                                    const u32x4 value = (stroked & stroke_value) | (~stroked & filled & fills);
                                    std::memcpy(s + 16 * q, &value, 16);
                                }
                            } else {
                                for (uint32_t rest = bits; rest; rest &= rest - 1) {
                                    const unsigned b = unsigned(__builtin_ctz(rest));
                                    if (32 * w + b >= sample_width_) break;
                                    const uint32_t value = stroke >> b & 1 ? stroke_value
                                                           : hatched   ? (bare ? 0 : hatch_values[16 * w + b / 2])
                                                                       : fill_value;
                                    std::memcpy(s + 4 * b, &value, 4);
                                }
                            }
                            continue;
                        }
                        if (bits == ~0u && stroke == 0 && mode_ != 2 && 32 * w + 32 <= sample_width_) {
                            // A word of fill alone: the same blends, sample after sample, without the bit walk; 32
                            // equal samples blend alike, once.
                            uint8_t* s = line + 4 * 32 * w;
                            uint32_t front;
                            std::memcpy(&front, s, 4);
                            const u32x4 equal = {front, front, front, front};
                            u32x4 differ = {0, 0, 0, 0};
                            for (int q = 0; q < 8; q++) {
                                u32x4 v;
                                std::memcpy(&v, s + 16 * q, 16);
                                differ |= v ^ equal;
                            }
                            if ((differ[0] | differ[1] | differ[2] | differ[3]) == 0) {
                                if (front != blended_from || style.fill_opacity != blended_opacity) {
                                    blended_from = front;
                                    blended_opacity = style.fill_opacity;
                                    blend_over(s, colour, style.fill_opacity);
                                    std::memcpy(&blended_to, s, 4);
                                }
                                const u32x4 result = {blended_to, blended_to, blended_to, blended_to};
                                for (int q = 0; q < 8; q++) std::memcpy(s + 16 * q, &result, 16);
                                continue;
                            }
                            for (int b = 0; b < 32; b++, s += 4) {
                                uint32_t current;
                                std::memcpy(&current, s, 4);
                                if (current != blended_from || style.fill_opacity != blended_opacity) {
                                    blended_from = current;
                                    blended_opacity = style.fill_opacity;
                                    blend_over(s, colour, style.fill_opacity);
                                    std::memcpy(&blended_to, s, 4);
                                } else {
                                    std::memcpy(s, &blended_to, 4);
                                }
                            }
                            continue;
                        }
                        // Each sample is blended on its own: the stroked ones take the colour, the others the fill.
                        if (stroke == ~0u && 32 * w + 32 <= sample_width_) {
                            // Every sample of the word stroked: the stroke colour alone.
                            uint8_t* s = line + 4 * 32 * w;
                            const u32x4 colour_lanes = {stroke_value, stroke_value, stroke_value, stroke_value};
                            for (unsigned q = 0; q < 8; q++) std::memcpy(s + 16 * q, &colour_lanes, 16);
                            continue;
                        } else if (stroke != 0 && 32 * w + 32 <= sample_width_ &&
                                   bit_count(stroke, bit_instruction_) > 12) {
                            // A whole word of many strokes: the stroke colour selected into the stroked samples,
                            // four at a time (a few are stored one by one below).
                            uint8_t* s = line + 4 * 32 * w;
                            const u32x4 colour_lanes = {stroke_value, stroke_value, stroke_value, stroke_value};
                            for (unsigned q = 0; q < 8; q++) {
                                const u32x4 stroked = sample_lanes(stroke, q);
                                u32x4 value;
                                std::memcpy(&value, s + 16 * q, 16);
                                value = (stroked & colour_lanes) | (~stroked & value);
                                std::memcpy(s + 16 * q, &value, 16);
                            }
                        } else if (32 * w + 32 <= sample_width_) {
                            for (uint32_t strokes = stroke; strokes; strokes &= strokes - 1)
                                std::memcpy(line + 4 * (32 * w + unsigned(__builtin_ctz(strokes))), &stroke_value, 4);
                        } else {
                            for (uint32_t strokes = stroke; strokes; strokes &= strokes - 1) {
                                const uint64_t x = 32 * w + unsigned(__builtin_ctz(strokes));
                                if (x >= sample_width_) break;
                                std::memcpy(line + 4 * x, &stroke_value, 4);
                            }
                        }
                        bits &= ~stroke;
                        // Zero coverage blends nothing.
                        if (bare) continue;
                        if (dots) bits &= style.dot_reached[w];
                        if (mode_ == 2) coverage_set = true;
                        while (bits) {
                            const unsigned b = unsigned(__builtin_ctz(bits));
                            bits &= bits - 1;
                            const uint64_t x = 32 * w + b;
                            if (x >= sample_width_) break;
                            uint8_t* s = line + 4 * x;
                            uint32_t opacity = style.fill_opacity;
                            if (mode_ == 2) {
                                int32_t& B = coverage[x / 2];
                                if (B < 0) B = hatch_opacity(style, x / 2, gy, dot_row);
                                if (B == 0) continue;
                                opacity = uint32_t(B);
                            }
                            uint32_t current;
                            std::memcpy(&current, s, 4);
                            if (current != blended_from || opacity != blended_opacity) {
                                blended_from = current;
                                blended_opacity = opacity;
                                blend_over(s, colour, opacity);
                                std::memcpy(&blended_to, s, 4);
                            } else {
                                std::memcpy(s, &blended_to, 4);
                            }
                        }
                    }
                }
            }
            // A word written in one sample row only is zeros in the other; pixels of words written in neither
            // average four zero samples.
            const uint64_t any = written[0] | written[1];
            for (uint64_t rest = any ^ written[0]; rest; rest &= rest - 1)
                std::memset(samples.data() + 4 * 32 * uint64_t(std::countr_zero(rest)), 0,
                            word_bytes(uint64_t(std::countr_zero(rest))));
            for (uint64_t rest = any ^ written[1]; rest; rest &= rest - 1)
                std::memset(samples.data() + row_bytes + 4 * 32 * uint64_t(std::countr_zero(rest)), 0,
                            word_bytes(uint64_t(std::countr_zero(rest))));
            uint64_t x = 0;
            for (uint64_t rest = any; rest;) {
                // The next run of written words.
                const uint64_t run_first = uint64_t(std::countr_zero(rest));
                const uint64_t run_end = run_first + uint64_t(std::countr_one(rest >> run_first));
                rest = run_end >= 64 ? 0 : rest & (~uint64_t(0) << run_end);
                const uint64_t from = std::min(16 * run_first, W), dirty_pixels_end = std::min(16 * run_end, W);
                // Pixels between runs: zero as the resize left them, or drawn by one layer alone above.
                pixel += 4 * (from - x);
                x = from;
                const uint8_t* lower = samples.data() + 8 * x;
                const uint8_t* upper = lower + row_bytes;
                // Two pixels at a time, one channel per 16-bit lane: (sum of the four samples + 2) / 4 each.
    #if defined(__SSE2__)
                const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
                // Four at a time first: the two pairs' sums packed into one store, their bits kept in `ored`.
                __m128i ored = zero;
                for (; x + 4 <= dirty_pixels_end; x += 4, lower += 32, upper += 32, pixel += 16) {
                    const auto pair_sums = [&](const uint8_t* l, const uint8_t* u) __attribute__((always_inline)) {
                        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l));
                        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
                        const __m128i first = _mm_add_epi16(_mm_unpacklo_epi8(low, zero), _mm_unpacklo_epi8(high, zero));
                        const __m128i second = _mm_add_epi16(_mm_unpackhi_epi8(low, zero), _mm_unpackhi_epi8(high, zero));
                        return _mm_add_epi16(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second));
                    };
                    const __m128i left = _mm_srli_epi16(_mm_add_epi16(pair_sums(lower, upper), two), 2);
                    const __m128i right = _mm_srli_epi16(_mm_add_epi16(pair_sums(lower + 16, upper + 16), two), 2);
                    const __m128i packed = _mm_packus_epi16(left, right);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel), packed);
                    ored = _mm_or_si128(ored, packed);
                }
                {
                    uint64_t halves[2];
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), ored);
                    drawn |= halves[0] | halves[1];
                }
                for (; x + 2 <= dirty_pixels_end; x += 2, lower += 16, upper += 16, pixel += 8) {
                    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower));
                    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper));
                    // Samples 0 and 1 (then 2 and 3) of both rows, widened and added.
                    const __m128i first = _mm_add_epi16(_mm_unpacklo_epi8(low, zero), _mm_unpacklo_epi8(high, zero));
                    const __m128i second = _mm_add_epi16(_mm_unpackhi_epi8(low, zero), _mm_unpackhi_epi8(high, zero));
                    const __m128i sums = _mm_add_epi16(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second));
                    const __m128i value = _mm_srli_epi16(_mm_add_epi16(sums, two), 2);
                    const __m128i packed = _mm_packus_epi16(value, value);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(pixel), packed);
                    uint64_t written_value;
                    std::memcpy(&written_value, pixel, 8);
                    drawn |= written_value;
                }
    #else
                for (; x + 2 <= dirty_pixels_end; x += 2, lower += 16, upper += 16, pixel += 8) {
                    u8x8 lower_first, lower_second, upper_first, upper_second;
                    std::memcpy(&lower_first, lower, 8);
                    std::memcpy(&lower_second, lower + 8, 8);
                    std::memcpy(&upper_first, upper, 8);
                    std::memcpy(&upper_second, upper + 8, 8);
                    const u16x8 first = __builtin_convertvector(lower_first, u16x8) + __builtin_convertvector(upper_first, u16x8);
                    const u16x8 second =
                        __builtin_convertvector(lower_second, u16x8) + __builtin_convertvector(upper_second, u16x8);
                    const u16x8 sums = __builtin_shufflevector(first, second, 0, 1, 2, 3, 8, 9, 10, 11) +
                                       __builtin_shufflevector(first, second, 4, 5, 6, 7, 12, 13, 14, 15);
                    const u8x8 value = __builtin_convertvector((sums + 2) >> 2, u8x8);
                    std::memcpy(pixel, &value, 8);
                    uint64_t written_value;
                    std::memcpy(&written_value, &value, 8);
                    drawn |= written_value;
                }
    #endif
                for (; x < dirty_pixels_end; x++, lower += 8, upper += 8, pixel += 4) {
                    uint64_t a, b;
                    std::memcpy(&a, lower, 8);
                    std::memcpy(&b, upper, 8);
                    if ((a | b) == 0) {
                        std::memset(pixel, 0, 4);
                        continue;
                    }
                    // The four channels at once, one per 16-bit lane: (sum of the four samples + 2) / 4 each.
                    const uint32_t value = average_lanes(channel_lanes(uint32_t(a)) + channel_lanes(uint32_t(a >> 32)) +
                                                         channel_lanes(uint32_t(b)) + channel_lanes(uint32_t(b >> 32)));
                    std::memcpy(pixel, &value, 4);
                    drawn |= value;
                }
            }
        }
    }
#if defined(__SSE2__)
    {
        uint64_t halves[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), drawn_lanes);
        drawn |= halves[0] | halves[1];
    }
#endif
    // Alpha is byte 3 of a pixel: bytes 3 and 7 of the OR of pixels taken in memory order.
    uint8_t drawn_bytes[8];
    std::memcpy(drawn_bytes, &drawn, 8);
    if ((drawn_bytes[3] | drawn_bytes[7]) == 0) {
        if (!image) out.resize(80);
        for (int k = 0; k < 4; k++) (image ? image : out.data())[68 + k] = uint8_t(RASTER_STATUS_EMPTY >> (8 * k));
    }
    std::vector<uint8_t>().swap(samples);
    release(sample_bytes);
    return true;
}

}  // namespace lumo
