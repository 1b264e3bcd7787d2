#pragma once

// Adaptive chord sampling of one line of a path section, shared by the section kinds. A line is
// given as a function point(x, p, g) -> bool that writes the snapped point and the gradient at the
// local parameter x and answers false once the handler holds an error.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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
    if (!samples.parameters.empty() && !points.empty()) {
        if (!(end > samples.parameters.back()) || p == points.back()) return;
    }
    samples.parameters.push_back(end);
    samples.lengths.push_back(samples.lengths.empty() || points.empty() ? 0.0 : distance(p, points.back()));
}

inline void record_sample(std::vector<IntPoint>& points, PathSectionSamples& samples, double parameter,
                          const IntPoint& p) {
    samples.parameters.push_back(parameter);
    samples.lengths.push_back(samples.lengths.empty() || points.empty() ? 0.0 : distance(p, points.back()));
    points.push_back(p);
}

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

// Samples [start, end] into chords within the tolerance. `chord_start` receives the local start of the
// last accepted chord (NaN when none). False when the handler holds an error.
template <class Point>
bool sample_chords(const GeometryContext& context, Point&& point, double start, double end, const ChordOptions& options,
                   std::vector<IntPoint>& points, PathSectionSamples& samples, double& chord_start,
                   ErrorHandler& error) {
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
    auto strays = [&](const IntPoint& m) {
        const DoublePoint chord = difference(p1, p0);
        const double c = cross(difference(m, p0), chord);
        return c * c > tol2 * (chord.x * chord.x + chord.y * chord.y);
    };
    auto measure = [&](bool& exceeded) -> bool {
        exceeded = strays(pm);
        if (!exceeded && p1 != p0) {
            if (!point(a + step / 3.0, pt, g)) return false;
            exceeded = strays(pt);
        }
        return true;
    };

    if (budget > 0 && end > start) {
        while (true) {
            step = std::min(h0, step);
            if (a + step > end) step = end - a;
            if (!point(a + step, p1, g) || !point(a + step * 0.5, pm, g)) return false;
            bool exceeded = false;
            if (!measure(exceeded)) return false;
            while (exceeded) {
                step *= 0.5;
                p1 = pm;
                if (!point(a + step * 0.5, pm, g) || !measure(exceeded)) return false;
            }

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

            chord_start = a;
            p0 = p1;
            a += step;
            step *= 2.0;
            budget--;
            if (budget == 0 || !(a < end)) break;
        }
    }
    if (a < end) {
        error.set_error("Maximal number of path evaluations performed around " + user_point_text(p0) +
                        " before reaching desired tolerance.");
        return false;
    }
    return true;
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

}  // namespace lumo::path_detail
