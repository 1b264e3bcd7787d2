#pragma once

// Adaptive chord sampling of one line of a path section, shared by the section kinds. A line is
// given as a function point(x, p, g) -> bool that writes the snapped point and the gradient at the
// local parameter x and answers false once the handler holds an error.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "geometry/exact.h"
#include "geometry/path_section.h"

namespace lumo::path_detail {

inline double distance(const IntPoint& a, const IntPoint& b) {
    const double dx = double(a.x) - double(b.x), dy = double(a.y) - double(b.y);
    return std::sqrt(dx * dx + dy * dy);
}

inline double squared_distance(const IntPoint& a, const IntPoint& b) {
    const double dx = double(a.x) - double(b.x), dy = double(a.y) - double(b.y);
    return dx * dx + dy * dy;
}

inline DoublePoint difference(const IntPoint& a, const IntPoint& b) {
    return {double(a.x) - double(b.x), double(a.y) - double(b.y)};
}

inline double cross(const DoublePoint& a, const DoublePoint& b) { return a.x * b.y - a.y * b.x; }

// Writes a point with one 16-byte store: a later copy of the whole point then takes it from that store
// instead of waiting for two halves to reach the cache.
[[gnu::always_inline]] inline void store_point(IntPoint& target, int64_t x, int64_t y) {
    typedef int64_t Pair __attribute__((vector_size(16)));
    static_assert(sizeof(IntPoint) == sizeof(Pair));
    const Pair pair = {x, y};
    std::memcpy(static_cast<void*>(&target), &pair, sizeof pair);
}

// Below this magnitude doubles hold every integer and the sums in snap_value stay exact.
constexpr double EXACT_SNAP_RANGE = 1e15;

// round_to_int64 followed by snap_coordinate (halfway to the larger multiple). In the common range the
// quotient is estimated with the reciprocal of the step and corrected by its remainder.
inline int64_t snap_value(double value, int64_t step, double inverse) {
    if (!(std::fabs(value) < EXACT_SNAP_RANGE) || step <= 1 || step >= int64_t(EXACT_SNAP_RANGE))
        return snap_coordinate(round_to_int64(value), step);
    // Halves away from zero: the largest double below one half keeps 0.49999999999999994 from rounding up.
    const int64_t rounded = int64_t(value + std::copysign(0.49999999999999994, value));
    return snap_coordinate_by_inverse(rounded, step, inverse);
}

// Snapping to one step, with its reciprocal computed once.
struct Snapper {
    int64_t step;
    double inverse;
    double shift;  // of `settle_within`
#if defined(__SSE2__)
    // The step, inverse and shift for both coordinates at once.
    __m128d steps, inverses, shifts;
#endif
    explicit Snapper(int64_t snap_step)
        : step(snap_step), inverse(snap_step > 0 ? 1.0 / double(snap_step) : 0.0), shift(double(snap_step / 2) + 0.5) {
#if defined(__SSE2__)
        steps = _mm_set1_pd(double(step));
        inverses = _mm_set1_pd(inverse);
        shifts = _mm_set1_pd(shift);
#endif
    }
    IntPoint operator()(const DoublePoint& p) const { return {snap_value(p.x, step, inverse), snap_value(p.y, step, inverse)}; }

    // Whether a value snaps no higher than `snapped` (a snapped value): rounded half away from zero, it
    // stays below the first whole number that snaps to the next multiple.
    bool below_next_cell(double value, int64_t snapped) const {
        if (step <= 1) return value < double(snapped) + 0.5;
        return value < double(snapped + step - step / 2) - 0.5;
    }
    // The snapped point when every position within `slack` of `p` (per coordinate) snaps to it.
    [[gnu::always_inline]] bool robust(const DoublePoint& p, double slack, IntPoint& point) const {
        if (near(p) && slack >= 1e-15 * (std::fabs(p.x) + std::fabs(p.y) + double(step))) return settle(p, slack, point);
        return robust_far(p, slack, point);
    }
    // operator(), by the rounding of the test in `settle` when that decides both cells.
    [[gnu::always_inline]] void snap_into(const DoublePoint& p, IntPoint& point) const {
        if (near(p) && settle(p, 0.0, point)) return;
        store_point(point, snap_value(p.x, step, inverse), snap_value(p.y, step, inverse));
    }
    // Where the sums in `settle` stay within the rounding it allows for.
    bool near(const DoublePoint& p) const {
        return step > 1 && step < (int64_t(1) << 31) && std::fabs(p.x) < EXACT_SNAP_RANGE &&
               std::fabs(p.y) < EXACT_SNAP_RANGE;
    }
    [[gnu::always_inline]] bool settle(const DoublePoint& p, double slack, IntPoint& point) const {
        return settle_within(p, settle_reach(slack, std::fabs(p.x) + std::fabs(p.y)), point);
    }
    // What `settle` allows for, in steps, at positions whose coordinates' magnitudes add up to `magnitude`
    // (or less: a larger magnitude only leaves more points undecided).
    double settle_reach(double slack, double magnitude) const {
        return (slack + 5e-16 * (magnitude + double(step))) * inverse;
    }
    [[gnu::always_inline]] bool settle_within(const DoublePoint& p, double reach, IntPoint& point) const {
        DoublePoint unused;
        return settle_within(p, reach, point, unused);
    }
    // The same, also giving the point as doubles (`grid`).
    [[gnu::always_inline]] bool settle_within(const DoublePoint& p, double reach, IntPoint& point,
                                              DoublePoint& grid) const {
        // The reals that round (half away from zero) to the whole numbers of the cell of k step are those
        // with v + step / 2 + 1/2 in [k step, (k + 1) step), give or take the halfway points. The quotient
        // u below is within 4.5e-16 (|v| + step) / step of the exact one; |u| < 2^50, so adding and taking
        // away 1.5 * 2^52 rounds it to the nearest whole number, and its distance from that is exact. A
        // distance beyond the slack and that rounding settles the cell of the whole neighbourhood.
        constexpr double ROUNDER = 6755399441055744.0;
        // Callers hold `near(p)` (a NaN aside, which fails below): |k step| < 1e15 + 2^31 < 2^51.
        assert(step > 1 && step < (int64_t(1) << 31) && !(std::fabs(p.x) >= EXACT_SNAP_RANGE) &&
               !(std::fabs(p.y) >= EXACT_SNAP_RANGE));
#if defined(__SSE2__)
        // Both coordinates side by side. k step stays below 2^51 (see the assertion above), so that its sum
        // with 1.5 * 2^52 holds it in the low bits: the integer is the difference of the two doubles' bits.
        constexpr __m128d rounder = {ROUNDER, ROUNDER}, sign = {-0.0, -0.0}, one = {1.0, 1.0};
        const __m128d u = _mm_mul_pd(_mm_add_pd(_mm_set_pd(p.y, p.x), shifts), inverses);
        const __m128d nearest = _mm_sub_pd(_mm_add_pd(u, rounder), rounder);
        const __m128d distance = _mm_sub_pd(u, nearest);
        const __m128d magnitude = _mm_andnot_pd(sign, distance);
        if (_mm_movemask_pd(_mm_cmpgt_pd(magnitude, _mm_set1_pd(reach))) != 3) return false;
        const __m128d below = _mm_and_pd(_mm_cmplt_pd(distance, _mm_setzero_pd()), one);
        const __m128d snapped = _mm_mul_pd(_mm_sub_pd(nearest, below), steps);
        _mm_storeu_pd(&grid.x, snapped);
        const __m128d lifted = _mm_add_pd(snapped, rounder);
        const __m128i whole = _mm_sub_epi64(_mm_castpd_si128(lifted), _mm_castpd_si128(rounder));
        static_assert(sizeof(IntPoint) == sizeof(__m128i) && sizeof(DoublePoint) == sizeof(__m128d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&point), whole);
        return true;
#else
        auto cell = [&](double v, int64_t& k) {
            const double u = (v + shift) * inverse;
            const double nearest = (u + ROUNDER) - ROUNDER;
            const double distance = u - nearest;
            k = int64_t(nearest) - int64_t(distance < 0.0);
            return std::fabs(distance) > reach;
        };
        int64_t x = 0, y = 0;
        if (!cell(p.x, x) || !cell(p.y, y)) return false;
        store_point(point, x * step, y * step);
        grid = {double(x * step), double(y * step)};
        return true;
#endif
    }
    // The same far from the origin, where the sums in the test above could round.
    [[gnu::noinline]] bool robust_far(const DoublePoint& p, double slack, IntPoint& point) const {
        const int64_t x = snap_value(p.x - slack, step, inverse);
        const int64_t y = snap_value(p.y - slack, step, inverse);
        if (!below_next_cell(p.x + slack, x) || !below_next_cell(p.y + slack, y)) return false;
        store_point(point, x, y);
        return true;
    }
};


inline double norm(const DoublePoint& v) { return std::sqrt(v.x * v.x + v.y * v.y); }

// The vector scaled to a length (left as it is when shorter than 1e-16), rounded to whole units.
inline IntPoint scaled_rounded(const DoublePoint& v, double length) {
    const double n = norm(v);
    const double f = n < 1e-16 ? 1.0 : length / n;
    return {round_to_int64(v.x * f), round_to_int64(v.y * f)};
}

// p + v scaled to a length (v or -v when shorter than 1e-16), rounded (clamped to the 64-bit range).
inline IntPoint moved_along(const IntPoint& p, const DoublePoint& v, double length) {
    const double n = norm(v);
    const double f = n < 1e-16 ? std::copysign(1.0, length) : length / n;
    return {round_to_int64(double(p.x) + v.x * f), round_to_int64(double(p.y) + v.y * f)};
}

// Two directions at the scale of a width agree when their difference is below one grid unit.
inline bool directions_agree(const IntPoint& a, const IntPoint& b, int64_t grid) {
    return round_to_int64(distance(a, b)) < grid;
}

// Adds the final entry of a line with width fraction 0: the end parameter and the distance of the end
// point from the last output point (the point itself is supplied by the next section or the path).
inline void finish_line(std::vector<IntPoint>& points, PathSectionSamples& samples, double end, const IntPoint& p) {
    if (!samples.recorded) return;
    if (!samples.parameters.empty() && !points.empty()) {
        if (!(end > samples.parameters.back()) || p == points.back()) return;
    }
    samples.parameters.push_back(end);
    samples.lengths.push_back(samples.lengths.empty() || points.empty() ? 0.0 : distance(p, points.back()));
}

[[gnu::always_inline]] inline void record_sample(std::vector<IntPoint>& points, PathSectionSamples& samples,
                                                 double parameter, const IntPoint& p) {
    if (!samples.recorded) {
        points.push_back(p);
        return;
    }
    samples.parameters.push_back(parameter);
    samples.lengths.push_back(samples.lengths.empty() || points.empty() ? 0.0 : distance(p, points.back()));
    points.push_back(p);
}

// Points appended to a line a block at a time: a call to append each point cost about as much as the rest
// of the sampler's work for it. Whatever is held goes to the line when the block is destroyed, unless an
// exception thrown since its construction is unwinding the stack: appending could throw again then.
class PointBlock {
public:
    explicit PointBlock(std::vector<IntPoint>& line) : line_(line), exceptions_(std::uncaught_exceptions()) {}
    PointBlock(const PointBlock&) = delete;
    PointBlock& operator=(const PointBlock&) = delete;
    ~PointBlock() noexcept(false) {
        if (std::uncaught_exceptions() == exceptions_) flush();
    }

    [[gnu::always_inline]] void add(const IntPoint& p) {
        if (count_ == SIZE) [[unlikely]]
            flush();
        store_point(held_[count_++], p.x, p.y);
    }
    void flush() {
        if (count_ == 0) return;
        line_.insert(line_.end(), held_, held_ + count_);
        count_ = 0;
    }

private:
    static constexpr unsigned SIZE = 64;
    std::vector<IntPoint>& line_;
    int exceptions_;
    unsigned count_ = 0;
    // Left unset until written (a union member is not constructed).
    union {
        IntPoint held_[SIZE];
    };
};

// Points of a circular arc for a round join or cap, or false (with the maximal-evaluations error at the
// centre) when the arc would need more than 2^20 points: a radius beyond any layout (or not finite).
bool bounded_arc_points(double radius, double start_angle, double end_angle, const DoublePoint& centre,
                        std::vector<IntPoint>& points, const GeometryContext& context, ErrorHandler& error);

struct ChordOptions {
    double longest_step = 1.0;
    uint32_t budget = 0;            // most chords accepted
    double base = 0.0;              // recorded parameter = base + local parameter
    bool refine_start = false;      // keep the start direction at local parameter 0
    bool refine_collapsed = false;  // also when the first chord collapsed on the grid
    double start_width = 0.0;       // the scale at which directions are compared
    uint32_t max_evals = 0;         // refinements try max_evals / 10 times
};

// Whether m lies farther than the tolerance (its square `tol2`) from the line through p0 and p1; never when
// p1 equals p0.
[[gnu::always_inline]] inline bool strays(const DoublePoint& p0, const DoublePoint& p1, const DoublePoint& m,
                                          double tol2) {
    const DoublePoint chord = p1 - p0;
    const double c = cross(m - p0, chord);
    return c * c > tol2 * (chord.x * chord.x + chord.y * chord.y);
}

// The same for grid points, converted here (the doubles hold them exactly below 2^53).
[[gnu::always_inline]] inline bool strays(const IntPoint& p0, const IntPoint& p1, const IntPoint& m, double tol2) {
    return strays(DoublePoint{double(p0.x), double(p0.y)}, DoublePoint{double(p1.x), double(p1.y)},
                  DoublePoint{double(m.x), double(m.y)}, tol2);
}

// False, with the maximal-evaluations error at the last chord end `p0`, when the chords stopped at `a`
// before `end`.
inline bool reached_end(double a, double end, const IntPoint& p0, ErrorHandler& error) {
    if (!(a < end)) return true;
    error.set_error("Maximal number of path evaluations performed around " + user_point_text(p0) +
                    " before reaching desired tolerance.");
    return false;
}

// An oracle may answer that both tests of a chord (midpoint and first third, or the third alone) certainly
// pass without evaluating those points; answering false only costs the evaluations.
struct NoOracle {
    bool passes(double, double, const IntPoint&, const IntPoint&, bool) { return false; }
};

// Samples [start, end] into chords within the tolerance. `chord_start` receives the local start of the
// last accepted chord (NaN when none). False when the handler holds an error.
template <class Point, class Oracle>
bool sample_chords(const GeometryContext& context, Point&& point, Oracle& oracle, double start, double end,
                   const ChordOptions& options, std::vector<IntPoint>& points, PathSectionSamples& samples,
                   double& chord_start, ErrorHandler& error) {
    const double tolerance = double(context.tolerance);
    const double tol2 = tolerance * tolerance;
    chord_start = std::numeric_limits<double>::quiet_NaN();

    IntPoint p0, p1, pm, pt;
    DoublePoint g0, g;
    if (!point(start, p0, g0)) return false;
    const double h0 = options.longest_step;
    double step = h0;
    double a = start;
    uint32_t budget = options.budget;

    // Whether the chord p0-p1 strays beyond the tolerance at its midpoint or, when that passes, at its first
    // third. A collapsed chord (p1 equal to p0) counts as within the tolerance.
    auto measure = [&](bool& exceeded) -> bool {
        exceeded = strays(p0, p1, pm, tol2);
        if (!exceeded && p1 != p0) {
            if (oracle.passes(a, step, p0, p1, false)) return true;
            if (!point(a + step / 3.0, pt, g)) return false;
            exceeded = strays(p0, p1, pt, tol2);
        }
        return true;
    };

    // A chord end, from a line that can skip its search for nearby earlier evaluations (the point is the
    // same either way).
    auto chord_end = [&](double t) {
        if constexpr (requires { point.chord_end(t, p1, g); })
            return point.chord_end(t, p1, g);
        else
            return point(t, p1, g);
    };

    // Lines that record no parameters and read no earlier point take their points by blocks.
    const bool by_blocks = !samples.recorded && !options.refine_start;
    PointBlock block(points);

    // After a chord that had to be halved the doubled step seldom passes: its tests go straight to the
    // points (an oracle only spares evaluations, so the chords are the same either way).
    bool ask_first = true;
    if (budget > 0 && end > start) {
        while (true) {
            step = std::min(h0, step);
            if (a + step > end) step = end - a;
            if (!chord_end(a + step)) return false;
            bool halved = false;
            if (!(ask_first && oracle.passes(a, step, p0, p1, true))) {
                bool exceeded = false;
                if (!point(a + step * 0.5, pm, g) || !measure(exceeded)) return false;
                while (exceeded) {
                    halved = true;
                    step *= 0.5;
                    p1 = pm;
                    if (oracle.passes(a, step, p0, p1, true)) break;
                    if (!point(a + step * 0.5, pm, g) || !measure(exceeded)) return false;
                }
            }

            if (by_blocks)
                block.add(p0);
            else
                record_sample(points, samples, options.base + a, p0);

            if (options.refine_start && a == 0.0 && step > 0.0) {
                const IntPoint last = points.back();
                const uint32_t tries = options.max_evals / 10;
                if (p1 != p0) {
                    const IntPoint d = scaled_rounded(g0, options.start_width);
                    if (!directions_agree(d, scaled_rounded(difference(p1, last), options.start_width), context.grid)) {
                        bool found = false;
                        double v = 0.5;
                        for (uint32_t k = 0; k < tries; k++, v *= 0.5) {
                            const double x = v * (a + step);
                            IntPoint q;
                            if (!point(x, q, g)) return false;
                            if (directions_agree(d, scaled_rounded(difference(q, last), options.start_width),
                                                 context.grid)) {
                                record_sample(points, samples, options.base + x, q);
                                found = true;
                                break;
                            }
                        }
                        if (!found)
                            error.warning("Unable to guarantee starting gradient at " + user_point_text(last) + ".");
                    }
                } else if (options.refine_collapsed) {
                    // The first chord collapsed on the grid: aim the next sample along the start direction.
                    const IntPoint target = moved_along(p0, g0, std::sqrt(2.0) * tolerance);
                    int64_t r = round_to_int64(distance(target, p0));
                    for (uint32_t k = 0; k < tries; k++) {
                        const double x = a + step;
                        IntPoint q;
                        if (!point(x, q, g)) return false;
                        const int64_t d = round_to_int64(distance(target, q));
                        if (d < r) {
                            a = x;
                            r = d;
                        } else if (x == a) {
                            step *= 2.0;
                        } else {
                            break;
                        }
                    }
                    p1 = target;
                }
            }

            ask_first = !halved;
            chord_start = a;
            p0 = p1;
            a += step;
            step *= 2.0;
            budget--;
            if (budget == 0 || !(a < end)) break;
        }
    }
    return reached_end(a, end, p0, error);
}

template <class Point>
bool sample_chords(const GeometryContext& context, Point&& point, double start, double end, const ChordOptions& options,
                   std::vector<IntPoint>& points, PathSectionSamples& samples, double& chord_start,
                   ErrorHandler& error) {
    NoOracle none;
    return sample_chords(context, point, none, start, end, options, points, samples, chord_start, error);
}

// Keeps the end direction of a line with width fraction 0: `end` and `chord_start` are local parameters
// (the end of the section and the start of its last chord).
template <class Point>
bool refine_end(const GeometryContext& context, Point&& point, double end, double chord_start, double base,
                double end_width, uint32_t max_evals, std::vector<IntPoint>& points, PathSectionSamples& samples,
                ErrorHandler& error) {
    if (points.empty()) return true;
    const IntPoint last = points.back();
    IntPoint pe;
    DoublePoint ge, g;
    if (!point(end, pe, ge)) return false;
    const IntPoint d = scaled_rounded(ge, end_width);
    if (pe == last) {
        if (points.size() < 2) return true;
        if (directions_agree(d, scaled_rounded(difference(pe, points[points.size() - 2]), end_width), context.grid))
            return true;
        const IntPoint q = moved_along(pe, ge, -std::sqrt(2.0) * double(context.tolerance));
        points.insert(points.end() - 1, q);
        return true;
    }
    if (directions_agree(d, scaled_rounded(difference(pe, last), end_width), context.grid)) return true;
    const uint32_t tries = max_evals / 10;
    double v = 0.5;
    for (uint32_t k = 0; k < tries; k++, v *= 0.5) {
        const double x = (1.0 - v) * end + v * chord_start;
        IntPoint q;
        if (!point(x, q, g)) return false;
        if (directions_agree(d, scaled_rounded(difference(pe, q), end_width), context.grid)) {
            record_sample(points, samples, base + x, q);
            return true;
        }
    }
    error.warning("Unable to guarantee end gradient at " + user_point_text(pe) + ".");
    return true;
}

// Value of a profile that is the same bits everywhere (a constant, or a slice of one), whose evaluation
// gives that value and derivative 0.
inline bool exact_constant(const PathInterpolator& profile, double& value) {
    if (profile.kind == ConstantInterpolatorKind) return profile.constant_value(value);
    if (profile.kind == SliceInterpolatorKind) {
        const auto& slice = static_cast<const SlicePathInterpolator&>(profile);
        return std::isfinite(slice.end() - slice.start()) && exact_constant(slice.base(), value);
    }
    return false;
}

// The last few evaluated line positions by parameter (before snapping).
struct LineHistory {
    static constexpr unsigned SIZE = 8;
    double parameters[SIZE];
    DoublePoint positions[SIZE];
    unsigned count = 0;
    void add(double t, const DoublePoint& p) {
        parameters[count % SIZE] = t;
        positions[count % SIZE] = p;
        count++;
    }
    bool find(double t, DoublePoint& p) const {
        const unsigned n = count < SIZE ? count : SIZE;
        for (unsigned k = 1; k <= n; k++) {
            const unsigned i = (count - k) % SIZE;
            if (parameters[i] == t) {
                p = positions[i];
                return true;
            }
        }
        return false;
    }
};

// Grid points of the line (wf, of) of a section with constant profiles: the arithmetic of
// PathSection::evaluate and grid_point with the profile values fixed, so the points are the same.
// `spine(t, p, g)` answers false once the handler holds an error.
template <class Spine>
struct ConstantLine {
    Spine spine;
    double size;
    double offset_term;  // of * offset
    double width_term;   // wf * width
    double slope_term;   // wf * (width derivative 0) / size
    Snapper snap;
    LineHistory* history = nullptr;
    DoublePoint position{};  // of the last point, before snapping

    ConstantLine(Spine spine_function, double section_size, double wf, double of, double width, double offset,
                 int64_t step)
        : spine(std::move(spine_function)), size(section_size), offset_term(of * offset), width_term(wf * width),
          slope_term(wf * 0.0 / section_size), snap(step) {}

    bool operator()(double t, IntPoint& point, DoublePoint& gradient) {
        const double tc = std::clamp(t, 0.0, size);
        const double excess = t - tc;
        DoublePoint p, g;
        if (!spine(tc, p, g)) return false;
        const double length = norm(g);
        DoublePoint n{-g.y, g.x};
        if (length >= 1e-16) n = {n.x / length, n.y / length};
        const DoublePoint gw = g + n * slope_term;
        const DoublePoint at = p + n * offset_term + n * width_term + gw * excess;
        gradient = gw;
        snap.snap_into(at, point);
        if (history) history->add(t, at);
        position = at;
        return true;
    }
};

// Whether an earlier evaluation of `line` (on its branch `branch`, negative when unknown; at `position`,
// snapped to `point` and keeping `kept` from the snapping boundaries) gives the point at a parameter t a few
// roundings away: every evaluation within the slack of it gets that point. Two parameters on one branch of
// the line need only `same_branch`.
template <class Line>
[[gnu::always_inline]] inline bool gives_point(const Line& line, double t, int branch, const DoublePoint& position,
                                               const IntPoint& point, double kept, double slack, double same_branch) {
    double needed = slack;
    if constexpr (requires { line.branch(t); }) {
        if (branch >= 0 && branch == line.branch(t)) needed = same_branch;
    }
    IntPoint q;
    return kept >= needed || (line.snap.robust(position, needed, q) && q == point);
}

// A line whose evaluations at parameters a few roundings apart are answered by the earlier one. The
// sampler asks for a + step / 2 right after a previous chord's a' + step', the same number up to the
// rounding of the sums. `slack` bounds how far the exact evaluations there can lie apart; an earlier
// position farther than `slack` from every snapping boundary then snaps to the same point as the new one.
// The line exposes `position` (its last position before snapping) and `snap`, and may expose `settled`: the
// slack from every snapping boundary its last position was found to keep (0 when not checked), and
// `branch(t)`: which formula its exact evaluation uses at t (negative when unknown), with `evaluated_branch`
// holding it for the last evaluation when the line exposes that. Two parameters on one
// branch need only the slack `same_branch`. For edges, whose gradients the sampler never reads (no start or
// end refinement): a reused point leaves the gradient as it is.
template <class Line>
struct NearbyReuse {
    Line& line;
    double slack;
    double same_branch;
    double close;  // parameters this close count as nearby
    static constexpr unsigned RECENT = 4;
    double ts[RECENT];
    IntPoint points[RECENT];
    DoublePoint positions[RECENT];
    double kept[RECENT];  // slack the position is known to keep from the snapping boundaries
    int branches[RECENT];
    unsigned next = 0;

    NearbyReuse(Line& base, double position_slack, double size)
        : line(base), slack(position_slack), same_branch(position_slack),
          close(4.0 * std::numeric_limits<double>::epsilon() * size) {
        for (unsigned i = 0; i < RECENT; i++) {
            ts[i] = std::numeric_limits<double>::quiet_NaN();
            kept[i] = 0.0;
            branches[i] = -1;
        }
    }

    bool operator()(double t, IntPoint& point, DoublePoint& gradient) {
        // The sampler's midpoints are mostly the chord end evaluated before the last one: that first.
        static constexpr unsigned ORDER[RECENT] = {2, 1, 3, 4};
        for (const unsigned k : ORDER) {
            const unsigned i = (next - k) % RECENT;
            if (!(std::fabs(t - ts[i]) <= close)) continue;
            if (!gives_point(line, t, branches[i], positions[i], points[i], kept[i], slack, same_branch)) break;
            store_point(point, points[i].x, points[i].y);
            return true;
        }
        return fresh(t, point, gradient);
    }

    // A chord end, evaluated without the search: its point is the same either way, and chord ends mostly lie
    // beyond every earlier evaluation.
    bool chord_end(double t, IntPoint& point, DoublePoint& gradient) { return fresh(t, point, gradient); }

    // The evaluation without looking for a nearby one, remembered for the next calls.
    bool fresh(double t, IntPoint& point, DoublePoint& gradient) {
        // Stored field by field from registers: a wide load of the point just stored in two halves would
        // wait for those stores.
        IntPoint q;
        if (!line(t, q, gradient)) return false;
        const unsigned i = next++ % RECENT;
        ts[i] = t;
        points[i] = q;
        positions[i] = line.position;
        kept[i] = 0.0;
        if constexpr (requires { line.settled; }) kept[i] = line.settled;
        if constexpr (requires { line.evaluated_branch; })
            branches[i] = line.evaluated_branch;
        else if constexpr (requires { line.branch(t); })
            branches[i] = line.branch(t);
        store_point(point, q.x, q.y);
        return true;
    }
};

// Sine and cosine of r in [0, 0.5] by their Taylor polynomials (the first terms left out are below 1e-22),
// within a few units in the last place.
inline void series_sin_cos(double r, double& sr, double& cr) {
    const double r2 = r * r;
    double s = 1.0 / 355687428096000.0, c = -1.0 / 6402373705728000.0;  // 1 / 17!, -1 / 18!
    constexpr double SINES[8] = {-1.0 / 1307674368000.0, 1.0 / 6227020800.0, -1.0 / 39916800.0, 1.0 / 362880.0,
                                 -1.0 / 5040.0,          1.0 / 120.0,        -1.0 / 6.0,        1.0};
    constexpr double COSINES[8] = {1.0 / 20922789888000.0, -1.0 / 87178291200.0, 1.0 / 479001600.0,
                                   -1.0 / 3628800.0,       1.0 / 40320.0,        -1.0 / 720.0,
                                   1.0 / 24.0,             -0.5};
    for (const double k : SINES) s = s * r2 + k;
    for (const double k : COSINES) c = c * r2 + k;
    sr = r * s;
    cr = 1.0 + r2 * c;
}

// Answers the chord tests of a line that is a circle of radius `radius` about `center` plus the drift
// t * `drift`, with the polar angle linear in t at `rate` radians per unit, from the unsnapped chord ends.
// The untested point lies on the circle at a known offset from the chord; its snapping moves it by at most
// half the step plus one half in each coordinate, which the answer allows for.
struct CircleOracle {
    const LineHistory& history;
    DoublePoint center;
    DoublePoint drift;
    double radius;
    double rate;
    double size;
    double limit;        // the tolerance, less a relative margin for the rounding of the test itself
    double snap_error;   // largest snapping move per coordinate
    double margin;       // rounding of the positions
    double drift_length;
    // With chord ends that are snapped line points (no start refinement moved them), each end and the
    // tested point lie within a snapping move of the circle: a shorter test than the one below.
    bool snapped_ends = false;
    double crude = 0.0;
    // Per recent chord angle: cosines and sines of its half and sixth, the offsets of the midpoint and the
    // third from the chord, and what the tests of a chord of that angle come to before its positions count.
    enum Verdict : uint8_t { NO, PASS, DETAIL };
    struct Angle {
        double phi = -1.0;
        double trig[6] = {};
        Verdict midpoint = NO, third = NO;
    };
    static constexpr unsigned CACHE = 4;
    Angle cache[CACHE];
    unsigned last = 0, other = 1, next = 0;  // the angles asked for last and before (the sampler alternates)

    CircleOracle(const LineHistory& line_history, const DoublePoint& circle_center, const DoublePoint& line_drift,
                 double circle_radius, double angle_rate, double angle_extent, double section_size, double tolerance,
                 int64_t step)
        : history(line_history), center(circle_center), drift(line_drift), radius(std::fabs(circle_radius)),
          rate(std::fabs(angle_rate)), size(section_size), limit(tolerance * (1.0 - 1e-6)),
          snap_error(0.5 * double(step) + 0.5), drift_length(norm(line_drift)) {
        const double extent = std::fabs(center.x) + std::fabs(center.y) + radius +
                              (std::fabs(drift.x) + std::fabs(drift.y)) * size;
        // Far above the rounding of the positions (units in the last place of the extent, and of the largest
        // angle `angle_extent` times the radius) and of the chord angle.
        margin = 1e-12 * extent + 1e-14 * radius * rate + 1e-15 * radius * angle_extent + 1e-6;
        // Far from the origin the snapping clamps instead of rounding: no answers there.
        if (!(extent < 1e14) || !std::isfinite(margin)) limit = -1.0;
        crude = 2.0 * std::sqrt(2.0) * snap_error * (1.0 + 1e-12) + margin;
    }

    // The verdicts of a chord angle `phi`, worked out once per angle.
    [[gnu::noinline]] const Angle& fill(double phi) {
        // The sampler halves its steps: an angle of exactly twice phi is mostly at hand, and the half-angle
        // formulas cos(x / 2) = sqrt((1 + cos x) / 2), sin(x / 2) = sin x / (2 cos(x / 2)) give this angle's
        // values from its own within a few units in the last place per halving (the margin is far above).
        bool halved = false;
        double parent[4];
        if (phi > 0.0 && phi <= 0.5) {
            for (unsigned k = 0; k < CACHE; k++)
                if (cache[k].phi == 2.0 * phi) {
                    std::memcpy(parent, cache[k].trig, sizeof parent);
                    halved = true;
                    break;
                }
        }
        const unsigned i = next++ % CACHE;
        Angle& e = cache[i];
        other = last;
        last = i;
        e.phi = phi;
        e.midpoint = e.third = NO;
        if (!(phi > 0.0 && phi <= 1.0)) return e;
        double* cs = e.trig;
        if (halved) {
            cs[0] = std::sqrt(0.5 * (1.0 + parent[0]));
            cs[1] = parent[1] / (2.0 * cs[0]);
            cs[2] = std::sqrt(0.5 * (1.0 + parent[2]));
            cs[3] = parent[3] / (2.0 * cs[2]);
        } else {
            series_sin_cos(phi / 2.0, cs[1], cs[0]);
            series_sin_cos(phi / 6.0, cs[3], cs[2]);
        }
        cs[4] = radius * (1.0 - cs[0]);
        // Both differences are below 1 and above 1e-150 or too small to matter: the plain root neither overflows
        // nor loses them, and stays within a unit or two in the last place of the exact length.
        const double dx = cs[2] - cs[0], dy = cs[1] / 3.0 - cs[3];
        cs[5] = radius * std::sqrt(dx * dx + dy * dy);
        // The snapped ends move the chord by less than this allows back: beyond it no answer can be given.
        const double reach = limit + 0.5 * snap_error;
        if (radius * (cs[2] - cs[0]) > reach) return e;
        e.third = DETAIL;
        e.midpoint = radius * (1.0 - cs[0]) > reach ? NO : DETAIL;
        // Each snapped point is within sqrt(2) snap_error of the curve; the offsets of the unsnapped points
        // from the unsnapped chord are cs[4] and cs[5].
        if (snapped_ends && cs[5] + crude <= limit) {
            e.third = PASS;
            if (e.midpoint == DETAIL && cs[4] + crude <= limit) e.midpoint = PASS;
        }
        return e;
    }

    [[gnu::always_inline]] bool passes(double a, double step, const IntPoint& p0, const IntPoint& p1, bool midpoint) {
        return passes_from(a, step, p0, p1, midpoint, [&](double ta, double tb, DoublePoint& pa, DoublePoint& pb) {
            return history.find(ta, pa) && history.find(tb, pb);
        });
    }

    // For edges, whose chord ends' positions are at hand: the verdicts of the chord angle alone. The test
    // from the ends' positions certified too few of the edge chords it was asked about to pay for itself
    // (none of the midpoints and about a sixth of the thirds of chained bends, at a tolerance of 5 grid
    // steps): without it edges took fewer instructions at every tolerance tried, from 1.5 to 30 grid steps.
    [[gnu::always_inline]] bool passes(double a, double step, const IntPoint& p0, const IntPoint& p1,
                                       const DoublePoint&, const DoublePoint&, bool midpoint) {
        return passes_from(a, step, p0, p1, midpoint, [](double, double, DoublePoint&, DoublePoint&) { return false; });
    }

    // `positions(ta, tb, pa, pb)` gives the unsnapped positions of the chord's ends, or false.
    template <class Positions>
    [[gnu::always_inline]] bool passes_from(double a, double step, const IntPoint& p0, const IntPoint& p1,
                                            bool midpoint, Positions&& positions) {
        if (p0 == p1) return true;  // a collapsed chord passes both tests
        const double ta = a, tb = a + step;
        if (!(ta >= 0.0) || !(tb <= size)) return false;
        const Angle& e = angle(step);
        const Verdict verdict = midpoint ? e.midpoint : e.third;
        if (verdict != DETAIL) return verdict == PASS;
        DoublePoint pa, pb;
        if (!positions(ta, tb, pa, pb)) return false;
        return detailed(ta, tb, step, p0, p1, pa, pb, midpoint, e.trig);
    }

    // The verdicts of the chord angle of a step. The chord's angle by its step rather than by tb - ta (they
    // differ by a rounding of the parameter, which the margin covers), so that chords of one step share them.
    [[gnu::always_inline]] const Angle& angle(double step) {
        const double phi = rate * step;
        const Angle* e = &cache[last];
        if (e->phi != phi) {
            e = nullptr;
            if (cache[other].phi == phi) {
                std::swap(last, other);
                e = &cache[last];
            } else {
                for (unsigned i = 0; i < CACHE; i++)
                    if (cache[i].phi == phi) {
                        other = last;
                        last = i;
                        e = &cache[i];
                        break;
                    }
            }
            if (!e) e = &fill(phi);
        }
        return *e;
    }

    // The test from the unsnapped chord ends pa, pb and the snapped ones.
    [[gnu::noinline]] bool detailed(double ta, double tb, double step, const IntPoint& p0, const IntPoint& p1,
                                    const DoublePoint& pa, const DoublePoint& pb, bool midpoint,
                                    const double* cs) const {
        if (midpoint && cs[4] * 0.999 + margin > limit) {
            // The test below moves the midpoint's offset cs[4] by the snapping moves, which `bound` takes back,
            // and tilts it by the angle between the snapped chord and the circle's chord: with a chord 64
            // times longer than the drift and the moves, that leaves more than 0.999 of it, so it fails.
            const DoublePoint chord = difference(p1, p0);
            const double moves = drift_length * step + 2.0 * std::sqrt(2.0) * snap_error;
            if (chord.x * chord.x + chord.y * chord.y > 4096.0 * moves * moves) return false;
        }
        // Chord frame: x from the centre through the middle of the chord, y along the chord.
        const DoublePoint ca = pa - center - drift * ta, cb = pb - center - drift * tb;
        const DoublePoint sum = ca + cb, along = cb - ca;
        const double ls = norm(sum), la = norm(along);
        const DoublePoint chord = difference(p1, p0);
        const double lc = norm(chord);
        // Beyond 1e11 the rounding of the test's cross product could reach the relative margin of `limit`.
        if (!(ls > 0.0) || !(la > 0.0) || !(lc > 0.0) || !(lc < 1e11)) return false;
        const DoublePoint x = sum * (1.0 / ls), y = along * (1.0 / la);
        const DoublePoint normal{-chord.y / lc, chord.x / lc};
        const DoublePoint ea = difference(p0, {0, 0}) - pa, eb = difference(p1, {0, 0}) - pb;
        const double bound = snap_error * (std::fabs(normal.x) + std::fabs(normal.y)) + margin;
        // Distance from the snapped chord of the point at the fraction `lambda`, whose offset from the
        // unsnapped chord is radius (dx x + dy y).
        auto within = [&](double lambda, double dx, double dy) {
            const DoublePoint k = x * (radius * dx) + y * (radius * dy) - ea * (1.0 - lambda) - eb * lambda;
            return std::fabs(normal.x * k.x + normal.y * k.y) + bound <= limit;
        };
        if (midpoint && !within(0.5, 1.0 - cs[0], 0.0)) return false;
        return within(1.0 / 3.0, cs[2] - cs[0], cs[1] / 3.0 - cs[3]);
    }
};

// The longest step and the budget of PathSection::sample for a section's lines.
inline ChordOptions line_options(const PathSection& section) {
    ChordOptions options;
    options.longest_step = section.size / double(std::max<uint32_t>(section.min_evals, 2) - 1);
    options.budget = section.max_evals;
    return options;
}

// sample_chords for an edge line (no start refinement) whose quick points expose their unsnapped `position`
// and the slack `settled` it keeps from the snapping boundaries, and an oracle that takes the unsnapped
// positions of a chord's ends: the same tests and points, with every point's position at hand instead of a
// history. Of the earlier evaluations it keeps the one that the chords ask for again: the end of the chord
// halved last, which is the next chord's midpoint (or its end, where both are cut back to the section's end).
// An evaluation a few roundings from it takes its point when every evaluation within the slack gets that
// point, as in NearbyReuse: `slack` bounds how far evaluations at parameters a few roundings apart can lie
// apart, `same_branch` the same for two on one branch (when the edge exposes `branch(t)` and
// `evaluated_branch`).
template <class Edge>
class EdgeChords {
public:
    EdgeChords(Edge& edge_line, double position_slack, double same_branch_slack, double size)
        : edge_(edge_line), slack_(position_slack), same_branch_(same_branch_slack),
          close_(4.0 * std::numeric_limits<double>::epsilon() * size) {}

    // Parameters this close count as nearby: a point taken from an earlier evaluation was evaluated at most
    // this far from the parameter asked for.
    double close() const { return close_; }

    // Samples [start, end] into chords as sample_chords does, taking the points at start and end from `ends`
    // where known; false when the handler holds an error.
    template <class Oracle>
    bool run(const GeometryContext& context, Oracle& oracle, double start, double end, const ChordOptions& options,
             std::vector<IntPoint>& points, PathSectionSamples& samples, ErrorHandler& error,
             const PathRangeEnds& ends = {}) {
        // The chord's start, end and midpoint, and the end of the chord halved last: four records that change
        // roles instead of being copied. Each keeps its last evaluation (t NaN when none).
        Known records[4];
        Known *k0 = &records[0], *k1 = &records[1], *km = &records[2], *spare = &records[3];
        for (Known& record : records) record.t = std::numeric_limits<double>::quiet_NaN();
        Known third;
        if (ends.start.known)
            given(start, ends.start, *k0);
        else if (!fresh(start, *k0))
            return false;
        const double tol2 = double(context.tolerance) * double(context.tolerance);
        const double h0 = options.longest_step;
        double step = h0, a = start;
        uint32_t budget = options.budget;

        auto measure = [&](bool& exceeded) __attribute__((always_inline)) -> bool {
            exceeded = strays(k0->grid, k1->grid, km->grid, tol2);
            if (!exceeded && k1->point != k0->point) {
                if (oracle.passes(a, step, k0->point, k1->point, k0->position, k1->position, false)) return true;
                if (!fresh(a + step / 3.0, third)) return false;
                exceeded = strays(k0->grid, k1->grid, third.grid, tol2);
            }
            return true;
        };
        // The point at t into *k: a chord's end, its midpoint, or the midpoint after a halving. An earlier
        // evaluation at the very same t is taken where the chords come back to one: the spare is the next
        // chord's midpoint, and the end dropped by a double halving stays in the midpoint's record until
        // the next midpoint is evaluated (the chords come back to it within a few steps). Records at
        // parameters other than the line's start and end were all evaluated here.
        enum Role { END, MIDPOINT, HALVED };
        auto take = [&](double t, Known*& k, Role role) __attribute__((always_inline)) -> bool {
            constexpr bool repeatable = requires { requires Edge::repeatable; };
            if (role == HALVED) {
                // The spare is the end just halved away, never this midpoint.
                if (repeatable && km->t == t) return true;
                return fresh(t, *k);
            }
            if (role == END) {
                if (repeatable && km->t == t) {
                    std::swap(k, km);
                    return true;
                }
                // Chord ends before the section's end lie beyond the spare (the next chord's midpoint at most).
                if (t != end) return end_point(t, *k);
            }
            if (reuses(t, *spare)) {
                std::swap(k, spare);
                return true;
            }
            if (role == END && ends.end.known) {
                given(t, ends.end, *k);
                return true;
            }
            return role == END ? end_point(t, *k) : fresh(t, *k);
        };

        const bool by_blocks = !samples.recorded;
        PointBlock block(points);
        bool ask_first = true;
        if (budget > 0 && end > start) {
            while (true) {
                step = std::min(h0, step);
                if (a + step > end) step = end - a;
                if (!take(a + step, k1, END)) return false;
                bool halved = false;
                if (!(ask_first && oracle.passes(a, step, k0->point, k1->point, k0->position, k1->position, true))) {
                    bool exceeded = false;
                    if (!take(a + step * 0.5, km, MIDPOINT) || !measure(exceeded)) return false;
                    while (exceeded) {
                        halved = true;
                        step *= 0.5;
                        // The end halved away becomes the spare, the midpoint the end.
                        std::swap(spare, k1);
                        std::swap(k1, km);
                        if (oracle.passes(a, step, k0->point, k1->point, k0->position, k1->position, true)) break;
                        if (!take(a + step * 0.5, km, HALVED) || !measure(exceeded)) return false;
                    }
                }
                if (by_blocks)
                    block.add(k0->point);
                else
                    record_sample(points, samples, options.base + a, k0->point);
                ask_first = !halved;
                std::swap(k0, k1);
                a += step;
                step *= 2.0;
                budget--;
                if (budget == 0 || !(a < end)) break;
            }
        }
        return reached_end(a, end, k0->point, error);
    }

private:
    // An evaluation: its parameter, point (also as doubles, for the chord tests) and unsnapped position, the
    // slack that position keeps from the snapping boundaries, the edge's branch there (-1 when unknown; left
    // unset by edges that find it from the parameter), and whether it was evaluated here (a point given from
    // outside is only known to snap like the evaluation).
    struct Known {
        double t;
        IntPoint point;
        DoublePoint grid;
        DoublePoint position;
        double kept;
        int branch;
        bool evaluated;
    };
    Edge& edge_;
    double slack_;
    double same_branch_;
    double close_;        // parameters this close count as nearby
    DoublePoint gradient_;  // written by exact evaluations, never read (edges have no end refinement)

    // Whether the earlier evaluation, at a parameter within `close_` of t, gives the point at t.
    // An edge that declares `repeatable` (its evaluation depends on t alone) gives the point of an evaluation
    // at the very same parameter without that test.
    [[gnu::always_inline]] bool reuses(double t, const Known& known) const {
        if constexpr (requires { requires Edge::repeatable; }) {
            if (t == known.t && known.evaluated) return true;
        }
        if (!(std::fabs(t - known.t) <= close_)) return false;
        return gives_point(edge_, t, branch_of(known), known.position, known.point, known.kept, slack_, same_branch_);
    }

    // The edge's branch at the record's point, kept in the record unless the edge finds it from the parameter.
    int branch_of(const Known& known) const {
        if constexpr (requires { requires Edge::branch_by_parameter; })
            return edge_.branch(known.t);
        else
            return known.branch;
    }

    [[gnu::noinline]] bool fresh(double t, Known& k) { return evaluate(t, k); }

    // A point evaluated before sampling, recorded as the exact evaluation at t.
    void given(double t, const PathLinePoint& known, Known& k) const {
        k.t = t;
        k.point = known.point;
        k.grid = {double(known.point.x), double(known.point.y)};
        k.position = known.position;
        k.kept = 0.0;
        k.branch = -1;
        k.evaluated = false;
        if constexpr (requires { edge_.branch(t); }) k.branch = edge_.branch(t);
    }

    // A chord end, the most frequent evaluation: inline for edges whose points take one formula (a
    // branching edge's evaluation is too long to gain from it).
    [[gnu::always_inline]] bool end_point(double t, Known& k) {
        if constexpr (requires { edge_.branch(t); })
            return fresh(t, k);
        else
            return evaluate(t, k);
    }

    [[gnu::always_inline]] bool evaluate(double t, Known& k) {
        // An edge that fills a record itself writes its point there directly, not through its own members.
        if constexpr (requires { edge_.evaluate_into(t, k); }) return edge_.evaluate_into(t, k);
        if (!edge_(t, k.point, gradient_)) return false;
        k.t = t;
        if constexpr (requires { edge_.grid; })
            k.grid = edge_.grid;
        else
            k.grid = {double(k.point.x), double(k.point.y)};
        k.position = edge_.position;
        k.kept = edge_.settled;
        k.branch = -1;
        k.evaluated = true;
        if constexpr (requires { edge_.evaluated_branch; }) k.branch = edge_.evaluated_branch;
        return true;
    }
};

// PathSection::sample over [start, end] of the line (wf, of) with a grid-point function and an oracle.
template <class Point, class Oracle>
void sample_line(const PathSection& section, Point&& point, Oracle& oracle, std::vector<IntPoint>& points,
                 double start, double end, double wf, bool first, bool last, PathSectionSamples& samples,
                 const GeometryContext& context, ErrorHandler& error) {
    ChordOptions options = line_options(section);
    options.refine_start = first && wf == 0.0;
    options.refine_collapsed = true;
    options.max_evals = section.max_evals;
    double d = 0.0;
    if (options.refine_start) {
        section.width->evaluate(0.0, options.start_width, d, error);
        if (!error.ok()) return;
    }
    double chord_start = 0.0;
    if (!sample_chords(context, point, oracle, start, end, options, points, samples, chord_start, error)) return;
    if (wf != 0.0) return;
    if (last && end == section.size) {
        const double ap = std::isnan(chord_start) ? 1.0 : chord_start;
        if (ap < section.size) {
            double end_width = 0.0;
            section.width->evaluate(1.0, end_width, d, error);
            if (!error.ok()) return;
            if (!refine_end(context, point, section.size, ap, 0.0, end_width, section.max_evals, points, samples,
                            error))
                return;
        }
    }
    IntPoint p;
    DoublePoint g;
    if (!point(end, p, g)) return;
    finish_line(points, samples, end, p);
}

}  // namespace lumo::path_detail
