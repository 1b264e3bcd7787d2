// Scan conversion into a layer's bit planes: points (one sample), boxes, triangles, and outline segments and
// rings stroked to a radius, with narrow paths for the boxes and rings that most records are.

#include "viewport/requests/raster_internal.h"

namespace lumo {

namespace {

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

DoublePoint ViewportRasterizer::to_samples(const DoublePoint& p) const {
    return {(p.x - params_.image.min.x) * params_.samples_per_unit_x,
            (p.y - params_.image.min.y) * params_.samples_per_unit_y};
}

bool ViewportRasterizer::plot(ViewportRasterLayerSlot& slot, double x, double y, bool fill, bool stroke) {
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

// Three ways to one result, kept side by side so that their tests and counts visibly agree: half of an
// axis-aligned box by windows of column bits, a row's certain run set by words with the rest tested, and (near a
// limit) every sample of the box tested and counted one by one.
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

// The horizontal, vertical and slanted paths share one exact test of a sample (`test`) and one accounting, and
// the last loop is the same test counted sample by sample near a limit: kept together for that reason.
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

// One body compiled twice (below), so its steps are lambdas within it that both copies inline: make_pairs
// (four sides formed as two SSE pairs), the loop forming the others, test_columns and draw_row (a row's bits),
// draw_side (one side's rows: a horizontal side by its column terms, a vertical one by a fixed run between two
// formed stretches) and draw_all. Member functions would be compiled once, without the VEX encodings.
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

}  // namespace lumo
