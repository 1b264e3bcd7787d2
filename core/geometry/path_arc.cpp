// Arc and Euler path sections, and the Fresnel integrals of the Euler spiral.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <locale>
#include <new>
#include <numbers>
#include <sstream>
#include <type_traits>

#include "geometry/path_sampler.h"
#include "geometry/transform.h"

namespace lumo {

using namespace path_detail;

namespace {

constexpr double DEGREE = std::numbers::pi / 180.0;

std::ostringstream text_stream() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

void print_pair(std::ostream& out, const DoublePoint& p) { out << '(' << p.x << ", " << p.y << ')'; }

DoublePoint to_double(const IntPoint& p) { return {double(p.x), double(p.y)}; }

DoublePoint rotated(const DoublePoint& p, double c, double s) { return {p.x * c - p.y * s, p.x * s + p.y * c}; }

// Rotation about the origin by an angle in degrees (exact for multiples of 90).
DoublePoint rotated_degrees(const DoublePoint& p, double angle) {
    return transform_double_point(p, {0.0, 0.0}, angle, 1.0, false);
}

uint32_t arc_multiplier(double initial, double final, double radius, int64_t tolerance) {
    const uint64_t count = arc_segment_count((final - initial) * DEGREE, radius, tolerance);
    return count > UINT32_MAX ? UINT32_MAX : uint32_t(count);
}

// Maclaurin coefficients of C(x) / x and S(x) / x^3 in powers of x^4, to ten significant digits.
constexpr double SERIES_C[12] = {1.000000000e+00,  -2.467401100e-01, 2.818550088e-02,  -1.604883136e-03,
                                 5.407413381e-05,  -1.200097256e-06, 1.884349912e-08,  -2.202276925e-10,
                                 1.989685792e-12,  -1.430918973e-14, 8.384729705e-17,  -4.079981449e-19};
constexpr double SERIES_S[12] = {5.235987756e-01,  -9.228058536e-02, 7.244784204e-03,  -3.121169424e-04,
                                 8.444272884e-06,  -1.564714450e-07, 2.108212193e-09,  -2.157430681e-11,
                                 1.733410209e-13,  -1.122324479e-15, 5.980053239e-18,  -2.667871363e-20};
// Auxiliary functions of the asymptotic form, polynomials in 1 / x^2.
constexpr double ASYMPTOTIC_P[12] = {0.318309844, 9.34626e-8,   -0.09676631, 6.06222e-4,   0.325539361, 0.325206461,
                                     -7.450551455, 32.20380908, -78.8035274, 118.5343352, -102.4339798, 39.06207702};
constexpr double ASYMPTOTIC_Q[12] = {0.0,          0.101321519, -4.07292e-5,  -0.152068115, -0.046292605, 1.622793598,
                                     -5.199186089, 7.477942354, -0.695291507, -15.10996796, 22.28401942,  -10.89968491};

// The Fresnel integrals take their series up to this argument and the far form beyond.
constexpr double FRESNEL_SERIES_LIMIT = 1.6;

double horner(const double (&coefficients)[12], double x) {
    double sum = 0.0;
    for (int i = 11; i >= 0; i--) sum = sum * x + coefficients[i];
    return sum;
}


// Both coordinates of a point side by side, or a pair of series.
typedef double Pair __attribute__((vector_size(16)));

// Sine and cosine of r (|r| <= 0.125 plus rounding) by their series to r^7 and r^8, as sin(r) / r and
// cos(r) side by side (the caller multiplies by r where that is shorter): the next terms are below 2.1e-14
// and 2.6e-16, times the offsets they turn. Those lie within a quick edge's `reach`, so this stays below 3%
// of its slack (1e-12 of `reach` or more); an Euler edge's lie within 8 times the extent, so it also stays
// below 20% of the margin of its same-branch slack (1e-12 of the extent).
[[gnu::always_inline]] inline Pair short_sin_cos(double r) {
    constexpr double S3 = -1.0 / 6.0, S5 = 1.0 / 120.0, S7 = -1.0 / 5040.0;
    constexpr double C2 = -0.5, C4 = 1.0 / 24.0, C6 = -1.0 / 720.0, C8 = 1.0 / 40320.0;
    const double r2 = r * r, r4 = r2 * r2;
    const Pair low = Pair{1.0, 1.0} + Pair{S3, C2} * r2, high = Pair{S5, C4} + Pair{S7, C6} * r2;
    return low + r4 * (high + Pair{0.0, C8} * r4);
}

// Cosines and sines of reference angles a spacing apart (at most 0.25), asked for in order: every eighth
// from the library, those between by turning the one before by the spacing (within a few units in the last
// place of the exact cosine and sine of the turned angle, which may differ from the rounded angle asked for
// by more; far below the quick edges' slack). The spacing's own cosine and sine come from their series to
// x^12 and x^13, whose next terms are below 1e-19 (within a unit in the last place of the library's). The
// first angle's may be given.
struct ReferenceTurns {
    double turn_cos, turn_sin;
    double c = 1.0, s = 0.0;
    // The first angle's cosine and sine when known (within a few units in the last place).
    bool given = false;
    double start_cos = 1.0, start_sin = 0.0;
    // With the spacing's cosine and sine as this constructor computes them.
    ReferenceTurns(double cosine, double sine) : turn_cos(cosine), turn_sin(sine) {}
    explicit ReferenceTurns(double spacing) {
        const double x2 = spacing * spacing;
        double sine = 1.0, cosine = 1.0;
        for (int k = 12; k >= 2; k -= 2) {
            sine = 1.0 - x2 * (1.0 / double(k * (k + 1))) * sine;
            cosine = 1.0 - x2 * (1.0 / double(k * (k - 1))) * cosine;
        }
        turn_sin = spacing * sine;
        turn_cos = cosine;
    }
    // Moves to the k-th angle, `angle`.
    void next(unsigned k, double angle) {
        if (k == 0 && given) {
            c = start_cos;
            s = start_sin;
            return;
        }
        if (k % 8 == 0) {
            if (angle == 0.0) {  // the spirals' first reference: no library call
                c = 1.0;
                s = angle;
                return;
            }
            c = std::cos(angle);
            s = std::sin(angle);
            return;
        }
        const double turned = c * turn_cos - s * turn_sin;
        s = s * turn_cos + c * turn_sin;
        c = turned;
    }
};

// The coefficients of the Fresnel series C(x) / x and S(x) / x^3 side by side.
constexpr Pair series_pair(unsigned i) { return Pair{SERIES_C[i], SERIES_S[i]}; }

// The Fresnel series C(s) / s and S(s) / s^3 side by side at y = s^4, of their first `TERMS` (6, 8 or 12)
// terms, by pairs of terms (fewer roundings in a row than Horner's form, each within a few units in the last
// place of the largest term).
template <unsigned TERMS>
[[gnu::always_inline]] inline Pair paired_series(double y) {
    static_assert(TERMS == 6 || TERMS == 8 || TERMS == 12);
    const double y2 = y * y, y4 = y2 * y2;
    const Pair b0 = series_pair(0) + series_pair(1) * y, b1 = series_pair(2) + series_pair(3) * y;
    const Pair b2 = series_pair(4) + series_pair(5) * y;
    if constexpr (TERMS == 6) return (b0 + b1 * y2) + b2 * y4;
    const Pair b3 = series_pair(6) + series_pair(7) * y;
    if constexpr (TERMS == 8) return (b0 + b1 * y2) + (b2 + b3 * y2) * y4;
    const double y8 = y4 * y4;
    const Pair b4 = series_pair(8) + series_pair(9) * y, b5 = series_pair(10) + series_pair(11) * y;
    return ((b0 + b1 * y2) + (b2 + b3 * y2) * y4) + (b4 + b5 * y2) * y8;
}

// The same of the first 8 or 12 terms (`terms`), out of line: inline, the compiler worked out all twelve
// terms before choosing.
[[gnu::noinline]] Pair long_fresnel_series(double s4, unsigned terms) {
    return terms == 8 ? paired_series<8>(s4) : paired_series<12>(s4);
}

// The same of the first `terms` (6, 8 or 12) terms.
[[gnu::always_inline]] inline Pair fresnel_series(double s4, unsigned terms) {
    if (terms == 6) [[likely]]
        return paired_series<6>(s4);
    return long_fresnel_series(s4, terms);
}

// Terms of the Fresnel series that spirals no longer than `spiral` need: those left out add up to less
// than 1e-14 at every normalised length s <= spiral (s |c_k| s^4k + s^3 |s_k| s^4k over the terms left out).
inline unsigned series_terms(double spiral) { return spiral <= 0.55 ? 6 : spiral <= 0.84 ? 8 : 12; }

// What the quick edges share: the exact line to fall back on, the snapping, and the last position. A quick
// position within `slack` of the exact one keeps the exact point when it keeps `slack` from every snapping
// boundary.
template <class Exact>
struct QuickEdge {
    Exact& exact;
    double slack = 0.0;
    Snapper snap;
    DoublePoint position{};  // of the last point, before snapping
    double settled = 0.0;    // slack kept by `position` from the snapping boundaries (0 when not checked)
    DoublePoint grid{};      // the last point, as doubles
    // Set when every quick position is one for which `Snapper::robust` comes down to `Snapper::settle`, with
    // the allowance `reach` of the largest such position.
    bool direct = false;
    double reach = 0.0;

    QuickEdge(Exact& exact_line, int64_t step) : exact(exact_line), snap(step) {}

    // Sets `direct` for quick positions within `bound` of the origin in each coordinate: `Snapper::near` holds
    // for them, and the slack exceeds the rounding that `Snapper::settle` allows for.
    void check_direct(double bound) {
        direct = snap.step > 1 && snap.step < 100000000 && bound < 1e14 &&
                 slack >= 1e-15 * (2.0 * bound + double(snap.step));
        reach = snap.settle_reach(slack, 2.0 * bound);
    }

    // Whether a quick position settles its point.
    [[gnu::always_inline]] bool accept(const DoublePoint& at, IntPoint& point) {
        if (direct) {
            if (!snap.settle_within(at, reach, point, grid)) return false;
        } else {
            if (!snap.robust(at, slack, point)) return false;
            grid = {double(point.x), double(point.y)};
        }
        position = at;
        settled = slack;
        return true;
    }

    bool exact_point(double t, IntPoint& point, DoublePoint& gradient) {
        if (!exact(t, point, gradient)) return false;
        position = exact.position;
        settled = 0.0;
        grid = {double(point.x), double(point.y)};
        return true;
    }
};

// What the chords of a circular arc's edge with constant profiles (CircleChords) take from the edge: the
// exact line to fall back on, the snapping, the circle's moving centre, and the slack within which a
// position keeps the exact evaluation's point. Edge sampling reads no gradients: none is written.
template <class Exact>
struct CircleEdge : QuickEdge<Exact> {
    static constexpr double LONGEST_SPAN = 64.0;  // radians
    DoublePoint center, drift;
    bool usable = false;

    CircleEdge(Exact& exact_line, double t0, double t1, double size, double edge_radius, double arc_radius,
               const DoublePoint& circle_center, const DoublePoint& line_drift, int64_t step)
        : QuickEdge<Exact>(exact_line, step), center(circle_center), drift(line_drift) {
        const double span = std::fabs(t1 - t0);
        const double extent = std::fabs(center.x) + std::fabs(center.y) + std::fabs(edge_radius) + arc_radius +
                              (std::fabs(drift.x) + std::fabs(drift.y)) * size;
        if (!(span > 0.0) || !(span <= LONGEST_SPAN) || !(extent < 1e14) || size != 1.0) return;
        usable = true;
        // Far above the rounding of the exact evaluation and of the turned positions (a few units in the last
        // place of the extent, and of the angle times the radii), so that distance from the origin costs no
        // exact evaluations.
        this->slack = 1e-12 * extent +
                      1e-15 * (std::fabs(t0) + std::fabs(t1)) * (std::fabs(edge_radius) + arc_radius) + 1e-6;
        // Each coordinate of a turned position is within the extent, give or take its rounding.
        this->check_direct(1.001 * extent);
    }

    bool ready() const { return usable; }
};

// The chords of EdgeChords::run over a CircleEdge, with a chord's other points found from its start: the
// end by turning the start's offset from the moving centre by the chord's angle, the midpoint as the
// bisector of the ends' offsets, the first third by turning the start by a third of the angle. Each point is
// accepted as the quick edges accept their positions (every position within the slack snaps to the point), and
// the turns keep within a small share of that slack: each moves an offset by a few units in the last place
// of the radius, and the chord angles' sines and cosines (also those from halved angles) lie within about
// ten units in the last place of the exact ones, so that `MOST_TURNS` turns in a row stay below 1e-13 of the
// radius, a tenth of the slack (1e-12 of the edge's extent, which exceeds the radius). A point turned from
// points turned that often is evaluated instead. The tests and the oracle's answers are those of
// EdgeChords::run (with the oracle's verdicts by chord angle), so the chords are the same.
template <class Exact>
class CircleChords {
public:
    CircleChords(CircleEdge<Exact>& edge, CircleOracle& oracle, double rate, double size)
        : edge_(edge), oracle_(oracle), center_{edge.center.x, edge.center.y}, drift_{edge.drift.x, edge.drift.y},
          sign_(rate < 0.0 ? -1.0 : 1.0), size_(size), close_(4.0 * std::numeric_limits<double>::epsilon() * size) {}

    bool run(const GeometryContext& context, double start, double end, const ChordOptions& options,
             std::vector<IntPoint>& points, PathSectionSamples& samples, ErrorHandler& error,
             const PathRangeEnds& ends) {
        // The chord's start, end and midpoint, and the end of the chord halved last (t NaN when none or used),
        // as in EdgeChords::run.
        Point records[4];
        Point *p0 = &records[0], *p1 = &records[1], *pm = &records[2], *spare = &records[3];
        spare->t = std::numeric_limits<double>::quiet_NaN();
        Point third;
        if (ends.start.known)
            given(start, ends.start, *p0);
        else if (!evaluate(start, *p0))
            return false;
        const double tol2 = double(context.tolerance) * double(context.tolerance);
        const double h0 = options.longest_step;
        double step = h0, a = start;
        uint32_t budget = options.budget;
        const Turn* turn = nullptr;
        bool inside = false;  // the chord lies within the section (the oracle answers only then)
        // The oracle's answer, by the verdicts of the chord angle (CircleOracle::passes for edges).
        auto passes = [&](bool midpoint) __attribute__((always_inline)) {
            if (p0->point == p1->point) return true;
            return inside && (midpoint ? turn->midpoint : turn->third);
        };
        auto set_step = [&]() __attribute__((always_inline)) {
            turn = &turns(step);
            inside = a >= 0.0 && a + step <= size_;
        };
        // Whether the chord p0-p1 strays at its midpoint (in *pm) or, when that passes, at its first third.
        auto measure = [&](bool& exceeded) __attribute__((always_inline)) -> bool {
            exceeded = strays(p0->grid(), p1->grid(), pm->grid(), tol2);
            if (!exceeded && p1->point != p0->point) {
                if (passes(false)) return true;
                if (!turned(a + step / 3.0, *p0, turn->usable, turn->third_turn, third)) return false;
                exceeded = strays(p0->grid(), p1->grid(), third.grid(), tol2);
            }
            return true;
        };
        // The midpoint into *pm, or the spare's, which is then used up.
        auto midpoint = [&]() __attribute__((always_inline)) -> bool {
            const double t = a + step * 0.5;
            if (reuses(t, *spare)) {
                std::swap(pm, spare);
                spare->t = std::numeric_limits<double>::quiet_NaN();
                return true;
            }
            const unsigned chain = std::max(p0->turns, p1->turns);
            if (!turn->usable || chain >= MOST_TURNS) return evaluate(t, *pm);
            return place(t, (p0->offset + p1->offset) * turn->bisector, chain + 1, *pm);
        };

        const bool by_blocks = !samples.recorded;
        PointBlock block(points);
        bool ask_first = true;
        if (budget > 0 && end > start) {
            while (true) {
                step = std::min(h0, step);
                if (a + step > end) step = end - a;
                set_step();
                const double t1 = a + step;
                if (t1 == end && ends.end.known)
                    given(t1, ends.end, *p1);
                else if (!turned(t1, *p0, turn->usable, turn->whole, *p1))
                    return false;
                bool halved = false;
                if (!(ask_first && passes(true))) {
                    bool exceeded = false;
                    if (!midpoint() || !measure(exceeded)) return false;
                    while (exceeded) {
                        halved = true;
                        step *= 0.5;
                        // Halved to nothing: the chord's ends are two points at one parameter (past the
                        // section's ends the turned points follow the circle, the evaluated ones the
                        // tangent), so no chord can pass and the line stops here.
                        if (!(step > 0.0)) return reached_end(a, end, p0->point, error);
                        set_step();
                        // The end halved away becomes the spare, the midpoint the end.
                        std::swap(spare, p1);
                        std::swap(p1, pm);
                        if (passes(true)) break;
                        if (!midpoint() || !measure(exceeded)) return false;
                    }
                }
                if (by_blocks)
                    block.add(p0->point);
                else
                    record_sample(points, samples, options.base + a, p0->point);
                ask_first = !halved;
                std::swap(p0, p1);
                a += step;
                step *= 2.0;
                budget--;
                if (budget == 0 || !(a < end)) break;
            }
        }
        return reached_end(a, end, p0->point, error);
    }

private:
    static constexpr unsigned MOST_TURNS = 32;
    // Both coordinates side by side.
    typedef double Pair __attribute__((vector_size(16)));
    // A point (with its coordinates as doubles, for the chord tests) and its offset from the moving centre
    // (its position less the centre and the drift); `turns` counts the turns it came from in a row, `kept`
    // the slack its position keeps from the snapping boundaries (0 when not checked).
    struct Point {
        Pair offset;
        Pair doubles;
        IntPoint point;
        double t;
        double kept;
        unsigned turns;
        DoublePoint grid() const { return {doubles[0], doubles[1]}; }
    };
    // The cosine and sine of a turn, as the factors of a pair and of the pair swapped.
    struct Rotation {
        Pair cosines{1.0, 1.0}, sines{0.0, 0.0};
    };
    // What chords of one step take: the turns of the whole chord and of its first third, the factor from
    // the sum of the ends' offsets to the midpoint's, and the oracle's verdicts (a certain pass).
    struct Turn {
        double step = -1.0;
        bool usable = false;
        bool midpoint = false, third = false;
        Rotation whole, third_turn;
        double bisector = 0.5;
    };

    CircleEdge<Exact>& edge_;
    CircleOracle& oracle_;
    Pair center_, drift_;
    double sign_;  // of the angle's rate
    double size_;
    double close_;  // parameters this close count as nearby (as in EdgeChords)
    Turn cache_[2];
    unsigned next_ = 0;
    DoublePoint gradient_;  // written by exact evaluations, never read

    [[gnu::always_inline]] const Turn& turns(double step) {
        if (cache_[0].step == step) return cache_[0];
        if (cache_[1].step == step) return cache_[1];
        return fill(step);
    }
    // The turns of chords of `step`, from the sines and cosines of the oracle's chord angle (its half and
    // sixth, within a few units in the last place).
    [[gnu::noinline]] const Turn& fill(double step) {
        Turn& turn = cache_[next_];
        next_ ^= 1;
        turn.step = step;
        const auto& angle = oracle_.angle(step);
        turn.midpoint = angle.midpoint == CircleOracle::PASS;
        turn.third = angle.third == CircleOracle::PASS;
        turn.usable = angle.phi > 0.0 && angle.phi <= 1.0;
        if (!turn.usable) return turn;
        const double* cs = angle.trig;
        turn.whole = rotation(1.0 - 2.0 * cs[1] * cs[1], sign_ * 2.0 * cs[0] * cs[1]);
        turn.third_turn = rotation(1.0 - 2.0 * cs[3] * cs[3], sign_ * 2.0 * cs[2] * cs[3]);
        turn.bisector = 0.5 / cs[0];
        return turn;
    }
    static Rotation rotation(double c, double s) { return {Pair{c, c}, Pair{-s, s}}; }

    Pair centre(double t) const { return center_ + drift_ * t; }

    void given(double t, const PathLinePoint& known, Point& p) const {
        p.point = known.point;
        p.doubles = Pair{double(known.point.x), double(known.point.y)};
        p.offset = Pair{known.position.x, known.position.y} - centre(t);
        p.t = t;
        p.kept = 0.0;
        p.turns = 0;
    }

    // Whether the earlier point, at a parameter within `close_` of t, is the point at t (as in EdgeChords).
    [[gnu::always_inline]] bool reuses(double t, const Point& known) const {
        if (!(std::fabs(t - known.t) <= close_)) return false;
        const Pair position = centre(known.t) + known.offset;
        return gives_point(edge_, t, -1, DoublePoint{position[0], position[1]}, known.point, known.kept, edge_.slack,
                           edge_.slack);
    }

    // The exact evaluation at t, which a chain of turns starts from.
    [[gnu::noinline]] bool evaluate(double t, Point& p) {
        if (!edge_.exact_point(t, p.point, gradient_)) return false;
        p.doubles = Pair{edge_.grid.x, edge_.grid.y};
        p.offset = Pair{edge_.position.x, edge_.position.y} - centre(t);
        p.t = t;
        p.kept = edge_.settled;
        p.turns = 0;
        return true;
    }

    // The point at t whose offset from the moving centre is `u`, from `chain` turns in a row.
    [[gnu::always_inline]] bool place(double t, Pair u, unsigned chain, Point& p) {
        const Pair sum = centre(t) + u;
        const DoublePoint at{sum[0], sum[1]};
        DoublePoint grid;
        if (edge_.direct) {
            if (!edge_.snap.settle_within(at, edge_.reach, p.point, grid)) [[unlikely]]
                return evaluate(t, p);
        } else {
            if (!edge_.accept(at, p.point)) return evaluate(t, p);
            grid = edge_.grid;
        }
        p.doubles = Pair{grid.x, grid.y};
        p.offset = u;
        p.t = t;
        p.kept = edge_.slack;
        p.turns = chain;
        return true;
    }

    // The point at t turned by `r` from `from` when `usable`, else evaluated.
    [[gnu::always_inline]] bool turned(double t, const Point& from, bool usable, const Rotation& r, Point& p) {
        if (!usable || from.turns >= MOST_TURNS) [[unlikely]]
            return evaluate(t, p);
        const Pair swapped = __builtin_shuffle(from.offset, (__attribute__((vector_size(16))) int64_t){1, 0});
        return place(t, from.offset * r.cosines + swapped * r.sines, from.turns + 1, p);
    }
};

// Edge points of an Euler bend with constant profiles, like CircleEdge. In the normalised bend the spine
// is P(s) with unit tangent g(s) at the spine's length s; each half of the bend maps it by an affine map
// (mirror, reflection, scale, rotation; the second half's mirror turns the gradient too), and the edge,
// moved along the normal by `side`, is the map of P + sigma rot90(g) with sigma = side det / |scale| (det,
// the sign of the map's determinant before the mirror, is -1 for clockwise bends), plus the drift t `delta`.
// On the spirals P = (C(s), S(s)) (the Fresnel series, for s <= 1.6) and g = (cos q, sin q) with
// q = pi s^2 / 2; on the middle arc P = c + R w(a), w(a) = (sin a, -cos a), rot90(g) = -w(a), with a
// linear in s. Both take their angle from the nearest of a few reference angles: the map of the offset
// that turns with the angle (sigma rot90(g), or (R - sigma) w(a)) is the map of its offset at the
// reference turned by the rest r, `along` cos r + `across` sin r, with r's sine and cosine by short series.
// The spirals add the map of P; the arc's centre is in its base. Points of the far branch of the Fresnel
// integrals, or within `slack` of a snapping boundary, are left to the exact evaluation.
template <class Exact>
struct EulerEdge : QuickEdge<Exact> {
    static constexpr double SPACING = 0.25;  // reference angles at most this far apart (radians)
    static constexpr unsigned MOST = 64;
    static constexpr unsigned ARC = MOST + 1;  // index of the arc's first reference angle
    static constexpr bool repeatable = true;  // for EdgeChords: the point at t depends on t alone
    // For EdgeChords: an evaluation's branch is branch(t) of its parameter, which its record need not keep.
    static constexpr bool branch_by_parameter = true;
    double length = 0.0, spiral = 0.0, spiral_angle = 0.0, sigma = 0.0;
    Pair delta{0.0, 0.0};
    // The last reference and the inverse of their spacing, of the spirals and of the middle arc (0 where
    // the formula is left to the exact evaluation), and the spirals' terms of each Fresnel series.
    unsigned spiral_last = 0, arc_last = 0;
    // From the parameter's distance u from the nearer end: the tangent angle q = spiral_rate u^2 on the
    // spirals, the angle from the spirals' end arc_rate u + arc_offset on the arc, and the positions among
    // the references (in spacings, plus a half) alongside, so that the nearest is found without waiting for
    // the angle.
    double spiral_rate = 0.0, arc_rate = 0.0, arc_offset = 0.0;
    double spiral_index_rate = 0.0, arc_index_rate = 0.0, arc_index_offset = 0.0;
    unsigned spiral_terms = 12;
    // The tables are left unset until filled (they would be zeroed for every edge). Per half: the base
    // point of the spirals and of the arc, and the map of the normalised axes.
    Pair base[2][2], map_x[2], map_y[2];
    // The reference angles (the spirals' tangent angles, then from ARC the arc's angles from the spirals'
    // end), and per half the maps of the turning offset at each.
    double angles[2 * ARC];
    Pair along[2][2 * ARC], across[2][2 * ARC];

    EulerEdge(Exact& exact_line, int64_t step) : QuickEdge<Exact>(exact_line, step) {}

    bool ready() const { return spiral_last > 0 || arc_last > 0; }

    // Each half's map of the normalised axes: the map of a vector (x, y) is x map_x + y map_y, within the
    // rounding of the map itself (far below the edge's slack).
    void set_axes(const Pair (&x)[2], const Pair (&y)[2]) {
        for (unsigned half = 0; half < 2; half++) {
            map_x[half] = x[half];
            map_y[half] = y[half];
        }
    }

    // The middle arc: `last` + 1 reference angles `spacing` apart from the spirals' end (`turns` of that
    // spacing), the edge's radius and each half's map of the circle's centre. After set_axes, `length` and set_spirals (where the spirals
    // are tabulated, their end gives the first reference's cosine and sine). The points measure their angle
    // from the spirals' end too, (s - spiral) / R; the references' sines and cosines are those of the angle
    // from the bend's start. The roundings of both (a few units in the last place of at most 16 radians)
    // turn the offsets by far less than the slack.
    void set_arc(double inverse, unsigned last, double spacing, ReferenceTurns turns, double edge_radius,
                 const Pair (&centres)[2]) {
        arc_rate = length * inverse;
        arc_offset = -spiral * inverse;
        arc_last = last;
        arc_index_rate = arc_rate / spacing;
        arc_index_offset = arc_offset / spacing + 0.5;
        if (spiral_last > 0) {
            // The spirals' last tangent angle, their turn, is spiral_angle give or take a few roundings.
            turns.given = true;
            turns.start_cos = end_cos;
            turns.start_sin = end_sin;
        }
        for (unsigned k = 0; k <= last; k++) {
            angles[ARC + k] = double(k) * spacing;
            turns.next(k, spiral_angle + angles[ARC + k]);
            const double c = turns.c * edge_radius, sn = turns.s * edge_radius;
            for (unsigned half = 0; half < 2; half++) {
                along[half][ARC + k] = map_x[half] * sn - map_y[half] * c;
                across[half][ARC + k] = map_x[half] * c + map_y[half] * sn;
            }
        }
        for (unsigned half = 0; half < 2; half++) base[half][1] = centres[half];
    }

    // The spirals: `last` + 1 reference tangent angles `spacing` apart from 0 (`turns` of that spacing), the
    // terms of the Fresnel series and each half's map of the normalised origin. After set_axes and `length`.
    void set_spirals(unsigned last, double spacing, ReferenceTurns turns, unsigned terms, const Pair (&origins)[2]) {
        spiral_rate = std::numbers::pi / 2.0 * length * length;
        spiral_last = last;
        spiral_index_rate = spiral_rate / spacing;
        spiral_terms = terms;
        for (unsigned k = 0; k <= last; k++) {
            const double angle = double(k) * spacing;
            angles[k] = angle;
            turns.next(k, angle);
            end_cos = turns.c;
            end_sin = turns.s;
            const double c = turns.c * sigma, sn = turns.s * sigma;
            for (unsigned half = 0; half < 2; half++) {
                along[half][k] = map_y[half] * c - map_x[half] * sn;
                across[half][k] = -(map_x[half] * c + map_y[half] * sn);
            }
        }
        for (unsigned half = 0; half < 2; half++) base[half][0] = origins[half];
    }

    // Which formula the exact evaluation uses at t (half of the bend; arc, or spiral by the series or by the
    // far form of the Fresnel integrals), by its own arithmetic; -1 outside the bend, where it extends the
    // end along the gradient.
    int branch(double t) const {
        if (!(t >= 0.0 && t <= 1.0)) return -1;
        return branch(t <= 0.5 ? 0 : 1, t <= 0.5 ? length * t : length * (1.0 - t));
    }
    // The same within the bend, by its half and the normalised distance s from the nearer end.
    int branch(unsigned half, double s) const {
        return int(3 * half) + (s > spiral ? 0 : s <= FRESNEL_SERIES_LIMIT ? 1 : 2);
    }

    int evaluated_branch = -1;  // branch(t) of the last evaluation

    bool operator()(double t, IntPoint& point, DoublePoint& gradient) {
        if (!(t >= 0.0 && t <= 1.0)) {
            evaluated_branch = -1;
            return this->exact_point(t, point, gradient);
        }
        // The branch of the exact evaluation, by its own arithmetic. The angles take fewer steps from u.
        const double u = t <= 0.5 ? t : 1.0 - t;
        const double s = length * u;
        const unsigned half = t <= 0.5 ? 0 : 1;
        evaluated_branch = branch(half, s);
        Pair at;
        if (!quick(t, u, s, half, at)) return this->exact_point(t, point, gradient);
        return this->accept(DoublePoint{at[0], at[1]}, point) || this->exact_point(t, point, gradient);
    }

    // The same written straight into a sampler's record `k` (its t, point, grid, position, kept and
    // evaluated; not the branch, which is branch(t)), as the edge's own last point would be copied there.
    template <class Record>
    [[gnu::always_inline]] bool evaluate_into(double t, Record& k) {
        k.t = t;
        k.evaluated = true;
        if (!(t >= 0.0 && t <= 1.0)) return exact_into(t, k);
        const double u = t <= 0.5 ? t : 1.0 - t;
        const double s = length * u;
        const unsigned half = t <= 0.5 ? 0 : 1;
        Pair at;
        if (!quick(t, u, s, half, at)) return exact_into(t, k);
        if (this->direct) {
            if (!settles(at, k.point, k.grid)) return exact_into(t, k);
        } else {
            if (!this->snap.robust(DoublePoint{at[0], at[1]}, this->slack, k.point)) return exact_into(t, k);
            k.grid = {double(k.point.x), double(k.point.y)};
        }
        k.position = {at[0], at[1]};
        k.kept = this->slack;
        return true;
    }

    // QuickEdge::check_direct, also keeping the allowance for both coordinates.
    void check_direct(double bound) {
        QuickEdge<Exact>::check_direct(bound);
        reaches = Pair{this->reach, this->reach};
    }

private:
    double end_cos = 1.0, end_sin = 0.0;  // of the spirals' last reference angle
    Pair reaches{0.0, 0.0};               // `reach` for both coordinates

    // The quick position at t in the bend (u from the nearer end, s = length u, on `half`), or false where
    // the formula is left to the exact evaluation.
    [[gnu::always_inline]] bool quick(double t, double u, double s, unsigned half, Pair& at) const {
        if (s > spiral) {
            if (arc_last == 0) return false;
            const double angle = u * arc_rate + arc_offset;
            const unsigned k = ARC + std::min(unsigned(u * arc_index_rate + arc_index_offset), arc_last);
            const double r = angle - angles[k];
            const Pair turn = short_sin_cos(r);  // sin(r) / r, cos(r)
            at = ((base[half][1] + delta * t) + along[half][k] * turn[1]) + (across[half][k] * r) * turn[0];
            return true;
        }
        if (spiral_last == 0) return false;
        const double u2 = u * u, q = spiral_rate * u2;
        const unsigned k = std::min(unsigned(u2 * spiral_index_rate + 0.5), spiral_last);
        const double r = q - angles[k];
        const Pair turn = short_sin_cos(r);
        const double s2 = s * s;
        const Pair fresnel = fresnel_series(s2 * s2, spiral_terms) * Pair{s, s * s2};
        const Pair fixed = (base[half][0] + delta * t) + (map_x[half] * fresnel[0] + map_y[half] * fresnel[1]);
        at = (fixed + along[half][k] * turn[1]) + (across[half][k] * r) * turn[0];
        return true;
    }

    // Snapper::settle_within on a direct edge's position as a pair, with the edge's allowance: the same
    // arithmetic and the same answers (the point and, as doubles, `cell`), without forming the position and
    // the allowance again per call.
    [[gnu::always_inline]] bool settles(Pair at, IntPoint& point, DoublePoint& cell) const {
#if defined(__SSE2__)
        constexpr __m128d rounder = {6755399441055744.0, 6755399441055744.0}, sign = {-0.0, -0.0}, one = {1.0, 1.0};
        const Snapper& snapper = this->snap;
        const __m128d u = _mm_mul_pd(_mm_add_pd(__m128d(at), snapper.shifts), snapper.inverses);
        const __m128d nearest = _mm_sub_pd(_mm_add_pd(u, rounder), rounder);
        const __m128d distance = _mm_sub_pd(u, nearest);
        const __m128d magnitude = _mm_andnot_pd(sign, distance);
        if (_mm_movemask_pd(_mm_cmpgt_pd(magnitude, __m128d(reaches))) != 3) return false;
        const __m128d below = _mm_and_pd(_mm_cmplt_pd(distance, _mm_setzero_pd()), one);
        const __m128d snapped = _mm_mul_pd(_mm_sub_pd(nearest, below), snapper.steps);
        _mm_storeu_pd(&cell.x, snapped);
        const __m128d lifted = _mm_add_pd(snapped, rounder);
        const __m128i whole = _mm_sub_epi64(_mm_castpd_si128(lifted), _mm_castpd_si128(rounder));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&point), whole);
        return true;
#else
        return this->snap.settle_within(DoublePoint{at[0], at[1]}, this->reach, point, cell);
#endif
    }

    // The exact evaluation at t into the record.
    template <class Record>
    [[gnu::noinline]] bool exact_into(double t, Record& k) {
        DoublePoint gradient;  // not read by edge sampling
        if (!this->exact(t, k.point, gradient)) return false;
        k.grid = {double(k.point.x), double(k.point.y)};
        k.position = this->exact.position;
        k.kept = 0.0;
        return true;
    }
};

// The line (wf, of) of a section with constant profiles, calling the section's own spine directly.
template <class Section>
auto constant_line(const Section& section, double wf, double of, double width_value, double offset_value,
                   int64_t step, ErrorHandler& error) {
    auto spine_point = [&section, &error](double t, DoublePoint& p, DoublePoint& g) {
        section.Section::spine(t, p, g, error);
        return true;
    };
    return ConstantLine(spine_point, section.size, wf, of, width_value, offset_value, step);
}

// Answers the chord tests of an edge of an Euler bend with constant profiles without evaluating the tested
// points. Along the spine's length s, the edge (the spine moved by o along its unit normal, o positive towards
// the inside of the bend) lies at the distance d(s) from a chord through two of its points, s0 and s0 + l
// apart, with d'' = k w cos(e) - o k' sin(e): k the spine's curvature, w = 1 - k o the edge's length per
// spine length, and e the angle between the tangent and the chord, at most the tangent's turn along the
// chord. With d zero at the chord's ends, d(x) is the integral of G(x, s) d''(s) over the chord, where
// G >= 0 is the Green's function of the interval, of integral x (l - x) / 2 and G-weighted mean of s at
// (l + x) / 3: halfway for the midpoint (integral l^2 / 8), 4/9 of the way for the first third (l^2 / 9).
// The bound on the spine's curvature is concave along the bend (it rises on a spiral, stays on the middle
// arc and falls on the other spiral), so that by Jensen's inequality the curvature term comes to at most
// the largest w times the bound at that mean; the other term stays below |o| times the growth of the
// curvature on the spirals times the turn. The computed spine differs from the exact bend by the rounding of
// the Fresnel integrals' coefficients (below 1e-7 of the normalised curve, mirrored about an apex with the
// same error), and the endpoint correction adds t `drift`, which moves the tested point against the chord
// through its ends by at most twice |drift| times the step.
// A chord that the allowance for any snapping moves fails is tested again from the moves its ends made,
// when the sampler gives their unsnapped positions (see `detailed`).
struct EulerOracle {
    // The bound on the spine's curvature (database units) at the parameter distance u from the nearer end of
    // the bend is min(arc_bound, rise u + base): with spirals, base 0 and the rise along them; without,
    // arc_bound throughout. Both come with a relative margin of 1e-9 for their rounding.
    double rise = 0.0;
    double base = 0.0;
    double arc_bound = 0.0;
    double speed = 0.0;           // spine length per unit of t (database units)
    double inner = 0.0;           // distance of the edge from the spine towards the inside of the bend, or 0
    double outer = 0.0;           // the same towards the outside
    double slope = 0.0;           // |o| times the bound's growth per spine length on the spirals (0 without)
    double drift = 0.0;           // a bound on the length of the endpoint correction
    double fixed = 0.0;           // snapping moves, the Fresnel error and the rounding of the positions
    double limit = -1.0;          // the tolerance, less a relative margin for the rounding of the test
    double snap_error = 0.0;      // largest snapping move per coordinate (0: no test from the ends' positions)
    // The Fresnel error at the tested point and at the chord's ends, how far a recorded position may lie
    // from the exact evaluation at its parameter, and the rounding.
    double unsnapped = 0.0;

    // Where the bound is arc_bound throughout (u from the nearer end at least `flat_from`; 0 without spirals,
    // above 0.5 when the bound never gets there), a chord's bound depends on its step alone: the last one
    // computed there for each test (the first third's, the midpoint's) is kept by its step.
    double flat_from = 1.0;
    struct Flat {
        double step = std::numeric_limits<double>::quiet_NaN();
        double bound = 0.0;
    } flat[2];

    // Where arc_bound inner < 1, no curvature the bound allows (at most arc_bound) takes the edge past the
    // centre of curvature, and no chord needs that check.
    bool inside_clear = false;
    double twice_drift = 0.0;

    // Sets `flat_from`, `inside_clear` and `twice_drift` (after the fields above).
    void prepare() {
        inside_clear = arc_bound * inner < 1.0;
        twice_drift = 2.0 * drift;
        if (!(rise > 0.0)) {
            flat_from = base >= arc_bound ? 0.0 : 1.0;
            return;
        }
        // The bound is arc_bound from the first u whose rise u + base reaches it (rounding is monotonic in u).
        double u = arc_bound / rise * (1.0 + 1e-12);
        for (int i = 0; i < 4 && !(rise * u + base >= arc_bound); i++) u *= 1.0 + 1e-12;
        flat_from = rise * u + base >= arc_bound && u <= 0.5 ? u : 1.0;
    }

    // The test by the curvature bound alone (the ends' positions unknown).
    [[gnu::always_inline]] bool passes(double a, double step, const IntPoint& p0, const IntPoint& p1, bool midpoint) {
        return passes_from(a, step, p0, p1, midpoint,
                           [](double, double, DoublePoint&, DoublePoint&) { return false; });
    }

    // The same with the unsnapped positions `pa`, `pb` of the chord's ends at hand.
    [[gnu::always_inline]] bool passes(double a, double step, const IntPoint& p0, const IntPoint& p1,
                                       const DoublePoint& pa, const DoublePoint& pb, bool midpoint) {
        return passes_from(a, step, p0, p1, midpoint, [&](double, double, DoublePoint& qa, DoublePoint& qb) {
            qa = pa;
            qb = pb;
            return true;
        });
    }

    // `positions(ta, tb, pa, pb)` gives the unsnapped positions of the chord's ends, or false. The tested
    // point is the midpoint of the step or its first third.
    template <class Positions>
    [[gnu::always_inline]] bool passes_from(double a, double step, const IntPoint& p0, const IntPoint& p1,
                                            bool midpoint, Positions&& positions) {
        if (p0 == p1) return true;  // a collapsed chord passes both tests
        const double ta = a, tb = a + step;
        // A chord within the flat part: each of its points and the tested point (between ta and tb) lie at
        // least flat_from from either end, which also keeps ta and tb within [0, 1].
        const bool on_flat = ta >= flat_from && 1.0 - tb >= flat_from;
        Flat& kept = flat[midpoint ? 1 : 0];
        double bound;
        if (on_flat && step == kept.step) {
            bound = kept.bound;
        } else {
            bound = curvature_bound(ta, tb, step, midpoint);
            if (on_flat) {
                kept.step = step;
                kept.bound = bound;
            }
        }
        if (bound + fixed <= limit) return true;
        // The snapping of the tested point alone may move it by snap_error along any normal.
        if (!(snap_error > 0.0) || !(bound + snap_error + unsnapped <= limit)) return false;
        DoublePoint pa, pb;
        return positions(ta, tb, pa, pb) && detailed(bound, p0, p1, pa, pb);
    }

    // The bound on the tested point's distance from the chord through the ends' exact positions, or infinity
    // when the chord is not one the bound holds for.
    [[gnu::always_inline]] double curvature_bound(double ta, double tb, double step, bool midpoint) const {
        constexpr double NONE = std::numeric_limits<double>::infinity();
        // ta >= 0 and tb <= 1 (1 - tb rounds below 0 exactly where tb > 1; a NaN tb comes with a NaN ta or step).
        const double rest = 1.0 - tb;
        if (!(std::min(ta, rest) >= 0.0) || !(step > 0.0)) return NONE;
        // The curvature bound is largest where the chord comes closest to the middle of the bend.
        const double k_max = curvature(std::min(std::min(tb, 1.0 - ta), 0.5));
        const double line = speed * step;  // the spine's length along the chord
        // A chord whose edge turns by less than 0.5 radians: every point lies beside the chord, where the
        // snapping moves of its ends move the chord by no more than those moves.
        if (!(k_max * line <= 0.5)) return NONE;
        if (!inside_clear && !(k_max * inner < 1.0)) return NONE;  // the edge would pass the centre of curvature
        // w is at most 1 inside the bend and 1 + |o| k_max outside; the G-weighted mean of the tested point.
        const double mean = ta + step * (midpoint ? 0.5 : 4.0 / 9.0);
        const double second =
            (1.0 + outer * k_max) * curvature(std::min(mean, 1.0 - mean)) + slope * k_max * line;
        const double share = midpoint ? 0.125 : 1.0 / 9.0;
        return second * line * line * (share * (1.0 + 1e-6)) + twice_drift * step;
    }

    [[gnu::always_inline]] double curvature(double u) const { return std::min(arc_bound, rise * u + base); }

    // With the chord ends' unsnapped positions pa, pb and their snapping moves ea = p0 - pa, eb = p1 - pb:
    // a point m of the line between them is m - pa = mu (pb - pa) + d plus the drift's share, with d
    // within `bound` of the chord pa-pb and mu in [0, 1] (the line turns by less than 0.5 radians, so it
    // advances along the chord). Against the snapped chord's unit normal n, n . (pb - pa) = n . (ea - eb),
    // so n . (m - p0) = n . d - n . ((1 - mu) ea + mu eb), at most |n . d| + max(|n . ea|, |n . eb|); the
    // snapping of m adds at most snap_error (|n.x| + |n.y|). Both terms are taken along the chord times its
    // length and compared in squares with the room left times that length: no root, no division.
    [[gnu::always_inline]] bool detailed(double bound, const IntPoint& p0, const IntPoint& p1,
                                         const DoublePoint& pa, const DoublePoint& pb) const {
        const DoublePoint chord = difference(p1, p0);
        const double length2 = chord.x * chord.x + chord.y * chord.y;
        if (!(length2 > 0.0) || !(length2 < 1e22)) return false;
        const DoublePoint ea = DoublePoint{double(p0.x), double(p0.y)} - pa;
        const DoublePoint eb = DoublePoint{double(p1.x), double(p1.y)} - pb;
        const double moved = std::max(std::fabs(chord.x * ea.y - chord.y * ea.x),
                                      std::fabs(chord.x * eb.y - chord.y * eb.x));
        const double along = moved + snap_error * (std::fabs(chord.x) + std::fabs(chord.y));
        const double room = limit - bound - unsnapped;
        return room > 0.0 && along * along <= room * room * length2;
    }
};

}  // namespace

void fresnel_integrals(double x, double& s, double& c, double& sin_q, double& cos_q) {
    if (x == 0.0) {
        // The series at zero (each sum comes to its first coefficient), signed like x: the ends of every
        // bend, which the joins and the builders evaluate.
        sin_q = 0.0;
        cos_q = 1.0;
        c = x * SERIES_C[0];
        s = x * x * x * SERIES_S[0];
        return;
    }
    const double q = std::numbers::pi * x * x / 2.0;
    sin_q = std::sin(q);
    cos_q = std::cos(q);
    if (std::fabs(x) <= FRESNEL_SERIES_LIMIT) {
        const double x4 = x * x * x * x;
        c = x * horner(SERIES_C, x4);
        s = x * x * x * horner(SERIES_S, x4);
        return;
    }
    const double r = 1.0 / x;
    const double e = r * r;
    const double f = r * horner(ASYMPTOTIC_P, e);
    const double g = r * horner(ASYMPTOTIC_Q, e);
    const double half = std::copysign(0.5, x);
    c = half + f * sin_q - g * cos_q;
    s = half - f * cos_q - g * sin_q;
}

ArcPathSection::ArcPathSection(const IntPoint& start, const IntPoint& radii, double initial, double final,
                               double axis_rotation, uint32_t evals, uint32_t evals_limit,
                               std::shared_ptr<PathInterpolator> width_profile,
                               std::shared_ptr<PathInterpolator> offset_profile, int64_t tolerance)
    : PathSection(ArcSectionKind, 1.0,
                  arc_multiplier(initial, final, double(std::max(radii.x, radii.y)), tolerance), evals_limit,
                  std::move(width_profile), std::move(offset_profile)),
      endpoint_delta{0.0, 0.0}, radius(to_double(radii)), center{0.0, 0.0}, initial_angle(initial),
      final_angle(final), rotation(axis_rotation) {
    min_evals = std::max(min_evals, evals);
    update_angles();
    center = to_double(start) - rotated(ellipse_point(t0_), cos_, sin_);
}

ArcPathSection::ArcPathSection(const IntPoint& end, const IntPoint& start, const IntPoint& radii, double initial,
                               double final, double axis_rotation, uint32_t evals, uint32_t evals_limit,
                               std::shared_ptr<PathInterpolator> width_profile,
                               std::shared_ptr<PathInterpolator> offset_profile, int64_t tolerance)
    : ArcPathSection(start, radii, initial, final, axis_rotation, evals, evals_limit, std::move(width_profile),
                     std::move(offset_profile), tolerance) {
    endpoint_delta = to_double(end) - (center + rotated(ellipse_point(t1_), cos_, sin_));
}

ArcPathSection::ArcPathSection(const DoublePoint& delta, const DoublePoint& radii, const DoublePoint& centre,
                               double initial, double final, double axis_rotation, uint32_t evals,
                               uint32_t evals_limit, std::shared_ptr<PathInterpolator> width_profile,
                               std::shared_ptr<PathInterpolator> offset_profile)
    : PathSection(ArcSectionKind, 1.0, 1, evals_limit, std::move(width_profile), std::move(offset_profile)),
      endpoint_delta(delta), radius(radii), center(centre), initial_angle(initial), final_angle(final),
      rotation(axis_rotation) {
    min_evals = evals;
    update_angles();
}

void ArcPathSection::update_angles() {
    // No rotation (+0 exactly, the builders' value) has the cosine 1 and the sine +0.
    const bool unrotated = std::bit_cast<uint64_t>(rotation) == 0;
    cos_ = unrotated ? 1.0 : std::cos(rotation * DEGREE);
    sin_ = unrotated ? 0.0 : std::sin(rotation * DEGREE);
    t0_ = (initial_angle - rotation) * DEGREE;
    t1_ = (final_angle - rotation) * DEGREE;
    if (radius.x != radius.y) {
        t0_ = ellipse_angle_to_parameter(t0_, radius.x, radius.y);
        t1_ = ellipse_angle_to_parameter(t1_, radius.x, radius.y);
    }
    end_cos_[0] = std::cos(t0_);
    end_sin_[0] = std::sin(t0_);
    end_cos_[1] = std::cos(t1_);
    end_sin_[1] = std::sin(t1_);
}

void ArcPathSection::angle_cos_sin(double a, double& c, double& s) const {
    const uint64_t bits = std::bit_cast<uint64_t>(a);
    for (unsigned k = 0; k < 2; k++)
        if (bits == std::bit_cast<uint64_t>(k == 0 ? t0_ : t1_)) {
            c = end_cos_[k];
            s = end_sin_[k];
            return;
        }
    c = std::cos(a);
    s = std::sin(a);
}

DoublePoint ArcPathSection::ellipse_point(double a) const {
    double c = 0.0, s = 0.0;
    angle_cos_sin(a, c, s);
    return {radius.x * c, radius.y * s};
}

bool ArcPathSection::is_circular() const {
    return std::fabs(radius.x - radius.y) < 1e-16 && std::fabs(endpoint_delta.x) < 1e-16 &&
           std::fabs(endpoint_delta.y) < 1e-16;
}

std::shared_ptr<PathSection> ArcPathSection::clone() const {
    return std::make_shared<ArcPathSection>(endpoint_delta, radius, center, initial_angle, final_angle, rotation,
                                            min_evals, max_evals, width->clone(), offset->clone());
}

void ArcPathSection::spine(double t, DoublePoint& position, DoublePoint& gradient, ErrorHandler& error) const {
    const double a = (1.0 - t) * t0_ + t * t1_;
    double ca = 0.0, sa = 0.0;
    angle_cos_sin(a, ca, sa);
    position = center + rotated({radius.x * ca, radius.y * sa}, cos_, sin_) + endpoint_delta * t;
    gradient = rotated({-radius.x * sa, radius.y * ca}, cos_, sin_) * (t1_ - t0_);
}

void ArcPathSection::sample_constant(std::vector<IntPoint>& points, double start, double end, double wf, double of,
                                     double width_value, double offset_value, bool first, bool last,
                                     PathSectionSamples& samples, const GeometryContext& context,
                                     ErrorHandler& error, const PathRangeEnds& ends) const {
    const int64_t step = wf == 0.0 ? context.grid / 2 : context.grid;
    auto line = constant_line(*this, wf, of, width_value, offset_value, step, error);
    const double rate = t1_ - t0_;
    // A circle whose lines are circles about the same centre: the normal points away from the centre
    // when the arc turns clockwise, towards it otherwise.
    const double line_radius = radius.x - std::copysign(1.0, rate) * (of * offset_value + wf * width_value);
    if (radius.x == radius.y && radius.x > 0.0 && std::isfinite(radius.x) && rate != 0.0 && std::isfinite(rate)) {
        LineHistory history;
        CircleOracle oracle(history, center, endpoint_delta, line_radius, rate, std::fabs(t0_) + std::fabs(t1_), size,
                            double(context.tolerance), step);
        oracle.snapped_ends = wf != 0.0;
        if (wf != 0.0) {
            CircleEdge edge(line, t0_, t1_, size, line_radius, radius.x, center, endpoint_delta, step);
            if (edge.ready()) {
                // The chords of sample_line (an edge has no start or end refinement).
                CircleChords chords(edge, oracle, rate, size);
                chords.run(context, start, end, line_options(*this), points, samples, error, ends);
                return;
            }
        }
        line.history = &history;
        return sample_line(*this, line, oracle, points, start, end, wf, first, last, samples, context, error);
    }
    NoOracle none;
    sample_line(*this, line, none, points, start, end, wf, first, last, samples, context, error);
}

void ArcPathSection::transform(const IntPoint& translation, double rotation_angle, double magnification,
                               bool x_reflection, const GeometryContext& context, ErrorHandler& error) {
    DoublePoint end, g;
    spine(1.0, end, g, error);
    if (x_reflection) {
        end.y = -end.y;
        initial_angle = -initial_angle;
        final_angle = -final_angle;
        rotation = -rotation;
        center.y = -center.y;
    }
    if (magnification != 1.0) {
        end = end * magnification;
        center = center * magnification;
        radius = radius * magnification;
        const uint64_t count = arc_segment_count((final_angle - initial_angle) * DEGREE,
                                                 std::max(radius.x, radius.y), context.tolerance);
        if (count > min_evals) min_evals = count > UINT32_MAX ? UINT32_MAX : uint32_t(count);
    }
    if (rotation_angle != 0.0) {
        center = rotated_degrees(center, rotation_angle);
        end = rotated_degrees(end, rotation_angle);
        initial_angle += rotation_angle;
        final_angle += rotation_angle;
        rotation += rotation_angle;
    }
    if (translation.x != 0 || translation.y != 0) {
        center += to_double(translation);
        end += to_double(translation);
    }
    update_angles();
    endpoint_delta = end - (center + rotated(ellipse_point(t1_), cos_, sin_));
}

std::string ArcPathSection::print() const {
    std::ostringstream out = text_stream();
    out << "ArcPathSection(";
    print_pair(out, endpoint_delta);
    out << ", ";
    print_pair(out, radius);
    out << ", ";
    print_pair(out, center);
    out << ", " << initial_angle << ", " << final_angle << ", " << rotation;
    return out.str() + print_tail();
}

void EulerPathSection::shape_point(double t, DoublePoint& p, DoublePoint& g) const {
    const double s = t <= 0.5 ? length_ * t : length_ * (1.0 - t);
    if (s <= spiral_length_) {
        double sin_q = 0.0, cos_q = 1.0;
        fresnel_integrals(s, p.y, p.x, sin_q, cos_q);
        g = {cos_q, sin_q};
    } else {
        const double a = (s - spiral_length_) / arc_radius_ + spiral_angle_;
        g = {std::cos(a), std::sin(a)};
        p = arc_base_ + DoublePoint{std::sin(a), 1.0 - std::cos(a)} * arc_radius_;
    }
    if (t > 0.5) {
        // The second half mirrors the first about the line through the apex at the mirror angle.
        const DoublePoint q = unmirror_.apply(p - apex_, {0.0, 0.0});
        p = mirror_.apply(q, apex_);
        const DoublePoint h = unmirror_.apply(g, {0.0, 0.0});
        g = -mirror_.apply(h, {0.0, 0.0});
    }
}

void EulerPathSection::spine(double t, DoublePoint& position, DoublePoint& gradient, ErrorHandler& error) const {
    DoublePoint p, g;
    if (std::bit_cast<uint64_t>(t) == 0) {  // +0 exactly
        p = start_point_;
        g = start_gradient_;
    } else if (t == 1.0) {
        p = end_point_;
        g = end_gradient_;
    } else {
        shape_point(t, p, g);
    }
    if (clockwise_) {
        p.y = -p.y;
        g.y = -g.y;
    }
    position = origin + rotated(p * scale_, direction_cos_, direction_sin_) + endpoint_delta * t;
    gradient = rotated(g * (scale_ * length_), direction_cos_, direction_sin_);
}

// sample_constant's set-up from the shape alone: each half's map of the normalised axes, the maps of the apex
// by the first and the second half, of the circle's centre by the first half and of its offset from the apex
// by the second; the magnitude times the shape's own part of the edges' reach; of the spirals and of the
// middle arc the last reference (0: not tabulated), the spacing and its cosine and sine (ReferenceTurns), the
// spirals' terms of the Fresnel series and 1 / the arc's radius.
struct EulerPathSection::LineSetup {
    Pair map_x[2], map_y[2], apex[2], centre[2];
    double reach = 0.0;
    unsigned spiral_last = 0, arc_last = 0, spiral_terms = 12;
    double spiral_spacing = 0.0, spiral_cos = 1.0, spiral_sin = 0.0;
    double arc_spacing = 0.0, arc_cos = 1.0, arc_sin = 0.0, arc_inverse = 0.0;

    // The set-up of a section whose scale has this magnitude, for edges of type Edge (whose reference
    // spacing and count bound the tabulated turns).
    template <class Edge>
    static LineSetup make(const EulerPathSection& s, double magnitude) {
        LineSetup setup;
        // The maps of the spine's normalised points and vectors, as spine() applies them, for each half.
        auto vector = [&](DoublePoint v, unsigned half) {
            if (half == 1) v = s.mirror_.apply(s.unmirror_.apply(v, {0.0, 0.0}), {0.0, 0.0});
            if (s.clockwise_) v.y = -v.y;
            const DoublePoint mapped = rotated(v * s.scale_, s.direction_cos_, s.direction_sin_);
            return Pair{mapped.x, mapped.y};
        };
        for (unsigned half = 0; half < 2; half++) {
            setup.map_x[half] = vector({1.0, 0.0}, half);
            setup.map_y[half] = vector({0.0, 1.0}, half);
        }
        // The spirals, within the near branch of the Fresnel integrals.
        if (s.spiral_length_ > 0.0 && s.spiral_length_ <= 1.6 && s.spiral_angle_ <= Edge::MOST * Edge::SPACING) {
            const double turn = std::numbers::pi * s.spiral_length_ * s.spiral_length_ / 2.0;
            const unsigned count = std::max(1u, unsigned(std::ceil(turn / Edge::SPACING)));
            setup.spiral_last = count;
            setup.spiral_spacing = turn / double(count);
            // The series' terms left out move a normalised point by less than 1e-14, a point of the edge by
            // less than 1e-14 of the magnitude: far below the slack (above 8e-12 of the magnitude).
            setup.spiral_terms = series_terms(s.spiral_length_);
            const ReferenceTurns turns(setup.spiral_spacing);
            setup.spiral_cos = turns.turn_cos;
            setup.spiral_sin = turns.turn_sin;
        }
        // The middle arc, where there is one of a radius not far beyond the bend's length (the rounding of the
        // circle's centre grows with it).
        const double middle = (0.5 * s.length_ - s.spiral_length_) / s.arc_radius_;  // angle of each half's arc
        if (s.spiral_length_ < 0.5 * s.length_ && s.arc_radius_ <= 8.0 * (s.length_ + 1.0) && middle > 0.0 &&
            middle <= Edge::MOST * Edge::SPACING) {
            const unsigned count = unsigned(std::ceil(middle / Edge::SPACING));
            setup.arc_last = count;
            setup.arc_spacing = middle / double(count);
            setup.arc_inverse = 1.0 / s.arc_radius_;
            const ReferenceTurns turns(setup.arc_spacing);
            setup.arc_cos = turns.turn_cos;
            setup.arc_sin = turns.turn_sin;
        }
        const DoublePoint centre = s.arc_base_ + DoublePoint{0.0, s.arc_radius_};
        if (setup.spiral_last > 0 || setup.arc_last > 0) setup.apex[0] = vector(s.apex_, 0);
        if (setup.spiral_last > 0) setup.apex[1] = vector(s.apex_, 1);
        if (setup.arc_last > 0) {
            setup.centre[0] = vector(centre, 0);
            setup.centre[1] = vector(centre - s.apex_, 1);
        }
        setup.reach = magnitude * (std::fabs(centre.x) + std::fabs(centre.y) + std::fabs(s.apex_.x) +
                                  std::fabs(s.apex_.y) + 2.0 * s.arc_radius_ + 8.0);
        return setup;
    }
};

void EulerPathSection::sample_constant(std::vector<IntPoint>& points, double start, double end, double wf, double of,
                                       double width_value, double offset_value, bool first, bool last,
                                       PathSectionSamples& samples, const GeometryContext& context,
                                       ErrorHandler& error, const PathRangeEnds& ends) const {
    const int64_t step = wf == 0.0 ? context.grid / 2 : context.grid;
    auto line = constant_line(*this, wf, of, width_value, offset_value, step, error);
    if (wf == 0.0) {
        // Lines with width fraction 0 may move their first chord's end (start refinement): no answers.
        NoOracle none;
        return sample_line(*this, line, none, points, start, end, wf, first, last, samples, context, error);
    }
    EulerOracle oracle;
    double slack = -1.0, same_branch_slack = -1.0, edge_speed = 0.0;
    const double magnitude = std::fabs(scale_);
    const double side = of * offset_value + wf * width_value;  // to the left of the spine
    const double extent = std::fabs(origin.x) + std::fabs(origin.y) + magnitude * (length_ + 1.0) + std::fabs(side) +
                          std::fabs(endpoint_delta.x) + std::fabs(endpoint_delta.y);
    // A normalised middle arc of huge radius (a nearly straight bend) rounds beyond the margin.
    if (magnitude > 0.0 && extent < 1e14 && length_ > 0.0 && arc_radius_ > 0.0 &&
        (euler_fraction == 0.0 || arc_radius_ < 1e6)) {
        // The spine's curvature is pi s / magnitude at the normalised length s <= spiral_length_ from either
        // end, and 1 / (arc_radius_ magnitude) beyond: the two agree where the spirals end.
        const double spiral_rate = std::numbers::pi / magnitude * (1.0 + 1e-9);
        const bool spirals = spiral_length_ > 0.0;
        oracle.arc_bound = 1.0 / (arc_radius_ * magnitude) * (1.0 + 1e-9);
        oracle.rise = spirals ? spiral_rate * length_ : 0.0;
        oracle.base = spirals ? 0.0 : oracle.arc_bound;
        oracle.speed = magnitude * length_;
        const double inside = clockwise_ ? -side : side;
        oracle.inner = std::max(inside, 0.0);
        oracle.outer = std::max(-inside, 0.0);
        oracle.slope = spirals ? std::fabs(side) * spiral_rate / magnitude : 0.0;
        oracle.drift = std::fabs(endpoint_delta.x) + std::fabs(endpoint_delta.y);
        oracle.prepare();
        const double snap_error = 0.5 * double(step) + 0.5;
        const double margin = 1e-12 * extent + 1e-6;
        oracle.fixed = 2.0 * std::sqrt(2.0) * snap_error * (1.0 + 1e-12) + 8e-7 * magnitude + margin;
        oracle.limit = double(context.tolerance) * (1.0 - 1e-6);
        // Evaluations a few roundings of t apart differ by the speed of the edge (at most the spine's
        // speed times 1 + |side| times the largest curvature, plus the drift) times that distance, by the
        // Fresnel error where they fall on two sides of a branch of the spine, and by the rounding.
        const double curvature = std::max(std::numbers::pi * spiral_length_, 1.0 / arc_radius_) / magnitude;
        edge_speed = oracle.speed * (1.0 + curvature * std::fabs(side)) + oracle.drift;
        same_branch_slack = 64.0 * std::numeric_limits<double>::epsilon() * edge_speed + margin;
        slack = same_branch_slack + 8e-7 * magnitude;
    }
    if (!(slack > 0.0 && std::isfinite(slack)))
        return sample_line(*this, line, oracle, points, start, end, wf, first, last, samples, context, error);
    using Edge = EulerEdge<decltype(line)>;
    Edge edge(line, step);
    edge.length = length_;
    edge.spiral = spiral_length_;
    edge.spiral_angle = spiral_angle_;
    edge.delta = Pair{endpoint_delta.x, endpoint_delta.y};
    edge.sigma = side * (clockwise_ ? -1.0 : 1.0) / magnitude;
    // What the shape alone gives: kept by the first line, computed here for the others when another thread
    // is still writing it.
    static_assert(sizeof(LineSetup) <= LINE_SETUP_BYTES && alignof(LineSetup) <= 16 &&
                  std::is_trivially_copyable_v<LineSetup>);
    LineSetup made;
    const LineSetup* shape = &made;
    std::atomic_ref<uint32_t> state(line_setup_state_);
    if (state.load(std::memory_order_acquire) == 2) {
        shape = std::launder(reinterpret_cast<const LineSetup*>(line_setup_));
    } else {
        made = LineSetup::make<Edge>(*this, magnitude);
        uint32_t empty = 0;
        if (state.compare_exchange_strong(empty, 1, std::memory_order_acquire)) {
            new (line_setup_) LineSetup(made);
            state.store(2, std::memory_order_release);
        }
    }
    edge.set_axes(shape->map_x, shape->map_y);
    const Pair placed{origin.x, origin.y};
    // The spirals first: the arc starts from their end.
    if (shape->spiral_last > 0) {
        const Pair origins[2] = {placed, (placed + shape->apex[0]) - shape->apex[1]};
        edge.set_spirals(shape->spiral_last, shape->spiral_spacing,
                         ReferenceTurns(shape->spiral_cos, shape->spiral_sin), shape->spiral_terms, origins);
    }
    if (shape->arc_last > 0) {
        const Pair centres[2] = {placed + shape->centre[0], (placed + shape->centre[1]) + shape->apex[0]};
        edge.set_arc(shape->arc_inverse, shape->arc_last, shape->arc_spacing,
                     ReferenceTurns(shape->arc_cos, shape->arc_sin), arc_radius_ - edge.sigma, centres);
    }
    if (edge.ready()) {
        // Far above the rounding of either evaluation (units in the last place of the extent, here with the
        // circle's centre and radius, and of the terms of the Fresnel series).
        const double reach = extent + shape->reach;
        edge.slack = 1e-12 * reach + 1e-6;
        // Each coordinate of a quick position is within that reach, give or take the rounding of the series.
        edge.check_direct(1.001 * reach);
        // The chords of sample_line (an edge has no start or end refinement).
        EdgeChords chords(edge, slack, same_branch_slack, size);
        // The chord tests from the positions of the chord's ends: each lies within the edge's slack of the
        // exact evaluation at its parameter or, for a point found nearby, at a parameter at most `close()`
        // away, whose exact position lies within the edge's speed times that of the one at the parameter.
        oracle.snap_error = 0.5 * double(step) + 0.5;
        oracle.unsnapped =
            2.0 * 8e-7 * magnitude + edge.slack + edge_speed * chords.close() + 1e-12 * extent + 1e-6;
        chords.run(context, oracle, start, end, line_options(*this), points, samples, error, ends);
        return;
    }
    NearbyReuse reuse(line, slack, size);
    sample_line(*this, reuse, oracle, points, start, end, wf, first, last, samples, context, error);
}

std::shared_ptr<PathSection> EulerPathSection::clone() const {
    // The values are this section's own, which its constructor already accepted.
    ErrorHandler ignored;
    return std::make_shared<EulerPathSection>(endpoint_delta, origin, radius, initial_angle, final_angle,
                                              euler_fraction, min_evals, max_evals, width->clone(), offset->clone(),
                                              ignored);
}

void EulerPathSection::transform(const IntPoint& translation, double rotation, double magnification,
                                 bool x_reflection, const GeometryContext& context, ErrorHandler& error) {
    // A scaled or turned shape may differ in its last bits from the one computed for the new values.
    shaped_ = false;
    line_setup_state_ = 0;
    DoublePoint end, g;
    spine(1.0, end, g, error);
    if (x_reflection) {
        end.y = -end.y;
        initial_angle = -initial_angle;
        final_angle = -final_angle;
        origin.y = -origin.y;
        direction_sin_ = -direction_sin_;
        clockwise_ = !clockwise_;
    }
    if (magnification != 1.0) {
        end = end * magnification;
        origin = origin * magnification;
        const double scaled = double(radius) * magnification;
        radius = std::fabs(scaled) < 9.2e18 ? int64_t(scaled) : 0;
        scale_ *= magnification;
    }
    if (rotation != 0.0) {
        initial_angle += rotation;
        final_angle += rotation;
        origin = rotated_degrees(origin, rotation);
        end = rotated_degrees(end, rotation);
        const double direction = std::atan2(direction_sin_, direction_cos_) + rotation * DEGREE;
        direction_sin_ = std::sin(direction);
        direction_cos_ = std::cos(direction);
    }
    if (translation.x != 0 || translation.y != 0) {
        origin += to_double(translation);
        end += to_double(translation);
    }
    endpoint_delta = {0.0, 0.0};
    DoublePoint p;
    spine(1.0, p, g, error);
    endpoint_delta = end - p;
}

std::string EulerPathSection::print() const {
    std::ostringstream out = text_stream();
    out << "EulerPathSection(";
    print_pair(out, endpoint_delta);
    out << ", ";
    print_pair(out, origin);
    out << ", ";
    print_pair(out, arc_base_);
    out << ", ";
    print_pair(out, apex_);
    out << ", " << scale_ << ", " << arc_radius_ << ", (" << length_ << ", " << spiral_length_ << "), "
        << spiral_angle_ / DEGREE << ", " << std::atan2(direction_sin_, direction_cos_) / DEGREE << ", "
        << mirror_angle_ << ", " << (clockwise_ ? 1 : 0);
    return out.str() + print_tail();
}

}  // namespace lumo
