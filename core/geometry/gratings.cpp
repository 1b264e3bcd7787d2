/*
 * Builds the tooth shapes of linear and elliptical gratings and returns them in order outward,
 * after an optional taper. The two linear builders place rectangles in whole database units. The
 * two focused builders compute a pair of ellipses per tooth in user units, which tooth() joins
 * into one Circle sector and rounds to database units. They check their arguments first and, with
 * an error set, return an empty list.
 */
#include "geometry/gratings.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/math_constants.h"
#include "geometry/circle.h"
#include "geometry/rectangle.h"

namespace lumo {

namespace {

// Rounds to an integer; false for values without one (NaN, infinities, beyond the 64-bit range).
bool round_to_int64(double value, int64_t& out) {
    // The negated comparison also rejects NaN, and the limit lies just under 2^63 (about
    // 9.223e18), so llround stays within its defined range.
    if (!(std::fabs(value) < 9.2e18)) return false;
    out = std::llround(value);
    return true;
}

// The fill factor at u: the value of the Expression's last entry after evaluating it.
double fill_factor_at(Expression& fill_factor, double u) {
    fill_factor.evaluate(u);
    const double* value = fill_factor.value(-1);
    return value ? *value : 0.0;
}

bool single_parameter(const Expression& fill_factor, ErrorHandler& error) {
    if (fill_factor.parameter_count == 1) return true;
    error.set_error("Expression 'fill_factor' must have a single parameter.");
    return false;
}

// An empty list stays empty, having no last element to repeat, so callers must cope with that. A
// count below the current size would cut the list.
template <class T>
void extend_to(std::vector<T>& values, std::size_t count) {
    if (!values.empty()) values.resize(count, values.back());
}

// A tooth boundary: an ellipse centred at (x, 0) with semi-axes a (along x) and b, one focus at the
// origin, and the half opening angle of the tooth in degrees.
struct Ellipse {
    double x, a, b, half_angle;
};

// Without a given angle this is asin(h / b) in degrees, the ellipse parameter at which the height
// reaches h: h = 5 and b = 10 give atan2(5, 8.66) = 30. An ellipse no higher than h takes 90,
// which also keeps the square root real.
double half_angle(double b, double h, bool angle_given) {
    if (angle_given) return h;
    if (h >= b) return 90.0;
    return std::atan2(h, b * std::sqrt(1.0 - (h / b) * (h / b))) / PI * 180.0;
}

// The ellipse crossing the positive x axis at q periods, for a = wavelength / n, o = n_sin / n, t = 1 - o^2.
Ellipse focused_tooth_ellipse(double a, double o, double t, double q, double h, bool angle_given) {
    // (A * o)^2 equals A^2 - B^2, which puts a focus on the origin. With wavelength 1, period 0.5
    // and n_sin 1, n is 3, a and o are 1/3 and t is 8/9; q = 4 then gives A = 1.5 and a crossing
    // at 0.5 + 1.5 = 2, or 4 periods.
    const double p = q * a;
    const double A = p / t;
    const double B = p / std::sqrt(t);
    return {A * o, A, B, half_angle(B, h, angle_given)};
}

// The ellipse crossing the positive x axis at distance d, for index n, r = n_sin / n and t = 1 - r^2.
Ellipse apodized_tooth_ellipse(double d, double n, double n_sin, double r, double t, double h, bool angle_given) {
    // Chosen so that the crossing, p / (1 - r), comes out as d itself.
    const double p = (n - n_sin) * d / n;
    const double A = p / t;
    const double B = p / std::sqrt(t);
    return {A * r, A, B, half_angle(B, h, angle_given)};
}

IntPoint database_pair(double x, double y) { return {to_database(x), to_database(y)}; }

// The two ellipses have different centres but a Circle takes one, so their midpoint serves both.
// Only the outer half_angle is read; the inner one may stay 0.
std::shared_ptr<Circle> tooth(const Ellipse& inner, const Ellipse& outer) {
    const double theta = std::fabs(outer.half_angle);
    return std::make_shared<Circle>(database_pair(outer.a, outer.b), database_pair(inner.a, inner.b),
                                    IntPoint{to_database((inner.x + outer.x) * 0.5), 0}, DoublePoint{-theta, theta},
                                    0.0, 0);
}

// The sector of the end ellipse with its apex replaced by a segment of the input width on the y axis.
void append_input_taper(Structures& result, const Ellipse& end, double input_width, const GeometryContext& context) {
    const double theta = std::fabs(end.half_angle);
    const int64_t xd = to_database(end.x);
    const Circle sector(database_pair(end.a, end.b), {0, 0}, {xd, 0}, {-theta, theta}, 0.0, 0);
    ErrorHandler ignored;
    Ring ring = sector.to_polygon(context, ignored).vertices;
    if (ring.size() < 3) return;
    auto distance = [xd](const IntPoint& p) {
        const Int128 dx = Int128(p.x) - xd;
        return dx * dx + Int128(p.y) * p.y;
    };
    // The apex is the sector's centre (xd, 0), so it is found as the vertex nearest to that point.
    std::size_t apex = ring.size() - 1;
    for (std::size_t i = 0; i + 1 < ring.size(); i++)
        if (distance(ring[i]) < distance(ring[apex])) apex = i;
    // The two parts add up to the full width even when it is odd: 5 gives y = -2 and y = 3. A zero
    // width leaves one vertex at the origin instead of two equal ones.
    const int64_t f = to_database(input_width);
    ring[apex] = {0, -(f / 2)};
    if (f > 0) ring.insert(ring.begin() + std::ptrdiff_t(apex), IntPoint{0, (f + 1) / 2});
    result.push_back(std::make_shared<Polygon>(std::move(ring), context));
}

// |n_sin| >= n leaves the ellipses without a real solution (and n = 0 divides by zero).
bool index_above_n_sin(double n, double n_sin, ErrorHandler& error) {
    if (std::fabs(n_sin) < n) return true;
    error.set_error("'n_sin' must be smaller than the effective index.");
    return false;
}

}  // namespace

Structures make_grating(int64_t period, int64_t num_periods, int64_t width, Expression& fill_factor,
                        int64_t taper_length, int64_t taper_width, const GeometryContext& context,
                        ErrorHandler& error) {
    Structures result;
    if (width <= 0) return result;
    if (!single_parameter(fill_factor, error)) return result;
    if (auto taper = make_linear_taper(taper_length, {taper_width, width}, context)) result.push_back(std::move(taper));
    if (num_periods <= 0) return result;
    // u runs from 0 to 1: 5 periods give 0, 0.25, 0.5, 0.75 and 1. A single period would divide by
    // zero here; it is evaluated at u = 0.
    const double step = num_periods >= 2 ? 1.0 / double(num_periods - 1) : 1.0;
    for (int64_t i = 0; i < num_periods; i++) {
        int64_t w;
        if (!round_to_int64(double(period) * fill_factor_at(fill_factor, double(i) * step), w) || w <= 0) continue;
        // Each tooth ends with its period, and a skipped one does not move the others. With period
        // 1000, fill factor 0.5 and no taper, the first tooth is centred at 750 and covers 500 to
        // 1000.
        const int64_t end = taper_length + (i + 1) * period;
        result.push_back(std::make_shared<Rectangle>(IntPoint{end - w / 2, 0}, IntPoint{w, width}, 0.0));
    }
    return result;
}

Structures make_apodized_grating(std::vector<int64_t>&& gaps, std::vector<int64_t>&& widths, int64_t width,
                                 int64_t taper_length, int64_t taper_width, const GeometryContext& context) {
    Structures result;
    const std::size_t count = std::max(gaps.size(), widths.size());
    extend_to(gaps, count);
    extend_to(widths, count);
    if (auto taper = make_linear_taper(taper_length, {taper_width, width}, context)) result.push_back(std::move(taper));
    int64_t x = taper_length;
    // The size checks stop the loop when one list was empty. Gaps {100} and widths {200, 300} with
    // taper_length 0 give teeth from 100 to 300 and from 400 to 700.
    for (std::size_t i = 0; i < count && i < gaps.size() && i < widths.size(); i++) {
        x += gaps[i];
        const int64_t w = widths[i];
        if (w > 0)
            result.push_back(std::make_shared<Rectangle>(IntPoint{x + w / 2, 0}, IntPoint{w, magnitude(width)}, 0.0));
        x += w;
    }
    return result;
}

Structures make_focused_grating(double wavelength, double period, double n_sin, double focal_length, double length,
                                double size, bool angle_given, double input_width, bool input_given,
                                Expression& fill_factor, const GeometryContext& context, ErrorHandler& error) {
    Structures result;
    if (wavelength <= 0) {
        error.set_error("'wavelength' must be positive.");
    } else if (period <= 0) {
        error.set_error("'period' must be positive.");
    } else if (focal_length < 0) {
        error.set_error("'focal_length' must be non-negative.");
    } else if (length < 0) {
        error.set_error("'grating_length' must be non-negative.");
    } else if (size <= 0) {
        error.set_error("'width' and 'angle' must be positive.");
    } else if (input_width < 0) {
        error.set_error("'input_width' must be non-negative.");
    } else if (single_parameter(fill_factor, error)) {
        index_above_n_sin(wavelength / period + n_sin, n_sin, error);
    }
    if (!error.ok()) return result;

    // With this index neighbouring ellipses cross the x axis one period apart. Teeth are numbered
    // in whole periods from the origin: period 0.5, focal_length 10.2 and length 5 give m = 20 and
    // last = 30, so 11 teeth.
    const double n = wavelength / period + n_sin;
    const int64_t m = std::llround(focal_length / period);
    const int64_t last = std::llround((focal_length + length) / period);
    const double h = size * 0.5;
    const double a = wavelength / n;
    const double o = n_sin / n;
    const double t = 1.0 - o * o;

    // The taper stops where a tooth numbered m - 1 would end, which keeps a gap before the first
    // tooth: m = 20 and v = 0.5 end it at 19.5 periods.
    if (m > 0 && input_given) {
        const double v = fill_factor_at(fill_factor, 0.0);
        append_input_taper(result, focused_tooth_ellipse(a, o, t, std::max(v, 0.0) + double(m - 1), h, angle_given),
                           input_width, context);
    }
    if (last < m) return result;
    const double step = last > m ? 1.0 / double(last - m) : 1.0;
    for (int64_t i = m; i <= last; i++) {
        const double v = fill_factor_at(fill_factor, double(i - m) * step);
        // A positive fill factor widens the tooth outward from its period mark and a negative one
        // inward: at i = 20, 0.5 covers 20 to 20.5 periods and -0.3 covers 19.7 to 20.
        const double p_in = (double(i) + std::min(v, 0.0)) * a;
        const double a_in = p_in / t;
        const Ellipse inner{a_in * o, a_in, p_in / std::sqrt(t), 0.0};
        result.push_back(tooth(inner, focused_tooth_ellipse(a, o, t, double(i) + std::max(v, 0.0), h, angle_given)));
    }
    return result;
}

Structures make_apodized_focused_grating(std::vector<double>&& gaps, std::vector<double>&& widths,
                                         std::vector<double>&& indices, double n_sin, double focal_length,
                                         double size, bool angle_given, double input_width, bool input_given,
                                         const GeometryContext& context, ErrorHandler& error) {
    Structures result;
    if (std::any_of(indices.begin(), indices.end(), [](double n) { return n <= 0; })) {
        error.set_error("'n_eff' must be a positive value.");
    } else if (focal_length < 0) {
        error.set_error("'focal_length' must be non-negative.");
    } else if (size <= 0) {
        error.set_error("'width' and 'angle' must be positive.");
    } else if (input_width < 0) {
        error.set_error("'input_width' must be non-negative.");
    } else {
        for (const double n : indices)
            if (!index_above_n_sin(n, n_sin, error)) break;
    }
    // An empty list cannot be extended, so it gives an empty result without an error.
    if (!error.ok() || gaps.empty() || widths.empty() || indices.empty()) return result;

    const std::size_t count = std::max({gaps.size(), widths.size(), indices.size()});
    extend_to(gaps, count);
    extend_to(widths, count);
    extend_to(indices, count);
    const double h = size * 0.5;

    if (input_given) {
        const double n = indices[0];
        const double r = n_sin / n;
        const double t = 1.0 - r * r;
        append_input_taper(result, apodized_tooth_ellipse(focal_length - gaps[0], n, n_sin, r, t, h, angle_given),
                           input_width, context);
    }
    // Starting one gap early lets the loop treat the first gap like the others. With focal_length
    // 10, gaps {0.4} and widths {0.3, 0.3}, f starts at 9.6 and the teeth cover 10 to 10.3 and
    // 10.7 to 11.
    double f = focal_length - gaps[0];
    for (std::size_t i = 0; i < count; i++) {
        f += gaps[i];
        const double g = f + widths[i];
        if (g > f) {
            const double n = indices[i];
            const double r = n_sin / n;
            const double t = 1.0 - r * r;
            const Ellipse inner = apodized_tooth_ellipse(f, n, n_sin, r, t, h, angle_given);
            result.push_back(tooth(inner, apodized_tooth_ellipse(g, n, n_sin, r, t, h, angle_given)));
        }
        f += widths[i];
    }
    return result;
}

}  // namespace lumo
