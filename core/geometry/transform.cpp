/*
 * Moves points by reflection, magnification, rotation and translation, turns ellipses and arcs
 * into vertex lists, and recognises rectangles and circles in existing rings. A transform first
 * tests for magnification 1 with a whole number of quarter turns: integer points then stay in
 * integer arithmetic, and the rest go through GeneralTransform in doubles and are rounded at the
 * end. The curve builders take their vertex count from arc_segment_count. ring_as_circle uses that
 * same count the other way round, to turn down rings too coarse for their radius. Nothing is kept
 * between calls, and overflow travels through reference parameters.
 */
#include "geometry/transform.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/error_handler.h"
#include "geometry/exact.h"

namespace lumo {

// The remainder lies in [0, period), so a near-multiple can show up at either end and both ends
// are tested. With a = 0, b = 720 and period 360 the remainder is 0 and the result is true.
bool equal_modulo(double a, double b, double period) {
    const double d = std::fmod(std::fabs(a - b), period);
    return d < 1e-16 || period - d < 1e-16;
}

bool quarter_turns(double angle, int64_t& count) {
    const double turns = angle / 90.0;
    // Written as a negated comparison so that NaN fails too. The bound keeps llround inside the
    // 64-bit range.
    if (!(std::fabs(turns) < 9.0e18)) return false;
    const int64_t k = std::llround(turns);
    // The tolerance is far below the spacing of doubles near 90, so there only an exact multiple
    // counts; an angle within 1e-16 of zero counts as 0 turns.
    if (!(std::fabs(double(k) * 90.0 - angle) < 1e-16)) return false;
    count = k;
    return true;
}

namespace {

// Quarter turns of an exact rotation, or false when the general path applies.
bool quarter_turns(double rotation, double magnification, int& quarter) {
    int64_t k;
    if (magnification != 1.0 || !lumo::quarter_turns(rotation, k)) return false;
    // The remainder keeps the sign of k: 450 degrees gives 1, but -90 gives -1 and -270 gives -3.
    // Users of `quarter` must accept -3 to 3.
    quarter = static_cast<int>(k % 4);
    return true;
}

// Works in 128 bits, so neither negating the smallest 64-bit value nor adding the translation can
// wrap; the range is checked only on the final sums. With r = 1 the point (10, 0) becomes t + (0,
// 10).
IntPoint exact_point(const IntPoint& p, const IntPoint& t, int r, bool x_reflection, bool& overflow) {
    const Int128 x = p.x;
    const Int128 y = x_reflection ? -Int128(p.y) : Int128(p.y);
    Int128 rx, ry;
    switch (r) {
        case 0:
            rx = t.x + x;
            ry = t.y + y;
            break;
        case 1:
        case -3:
            rx = t.x - y;
            ry = t.y + x;
            break;
        case 2:
        case -2:
            rx = t.x - x;
            ry = t.y - y;
            break;
        // Only 3 and -1 are left here, given r in -3 to 3.
        default:
            rx = t.x + y;
            ry = t.y - x;
            break;
    }
    return {clamp_to_int64(rx, overflow), clamp_to_int64(ry, overflow)};
}

// The points turned by `Quarter` quarter turns after the optional reflection, in 64-bit arithmetic; a point that
// leaves the range takes the exact path, which clamps it. One loop for each case.
template <int Quarter, bool Reflect>
void turn_points(const std::vector<IntPoint>& points, IntPoint* out, const IntPoint& t, int r, bool& overflow) {
    // `out` must already have room for `count` points, as they are written by index.
    const std::size_t count = points.size();
    for (std::size_t i = 0; i < count; i++) {
        const IntPoint& p = points[i];
        int64_t y = p.y, rx = 0, ry = 0;
        bool out_of_range = false;
        // Negation overflows only for the smallest 64-bit value. The additions below are then
        // skipped and rx, ry stay 0, which does no harm because exact_point computes the point
        // again.
        if constexpr (Reflect) out_of_range = __builtin_sub_overflow(int64_t(0), p.y, &y);
        if constexpr (Quarter == 0)
            out_of_range = out_of_range || __builtin_add_overflow(t.x, p.x, &rx) || __builtin_add_overflow(t.y, y, &ry);
        else if constexpr (Quarter == 1)
            out_of_range = out_of_range || __builtin_sub_overflow(t.x, y, &rx) || __builtin_add_overflow(t.y, p.x, &ry);
        else if constexpr (Quarter == 2)
            out_of_range = out_of_range || __builtin_sub_overflow(t.x, p.x, &rx) || __builtin_sub_overflow(t.y, y, &ry);
        else
            out_of_range = out_of_range || __builtin_add_overflow(t.x, y, &rx) || __builtin_sub_overflow(t.y, p.x, &ry);
        // Taking the exact path does not by itself mean overflow: y = -2^63 reflected is 2^63, and
        // with t.y = -1 the sum fits again. `r` has to be the same turn as `Quarter`, though it
        // may be its negative form.
        out[i] = out_of_range ? exact_point(p, t, r, Reflect, overflow) : IntPoint{rx, ry};
    }
}

struct GeneralTransform {
    double c, s, m;
    bool x_reflection;
    GeneralTransform(double rotation, double magnification, bool reflection)
        : m(magnification), x_reflection(reflection) {
        const double theta = (rotation / 180.0) * std::numbers::pi;
        c = std::cos(theta);
        s = std::sin(theta);
    }
    DoublePoint apply(double x, double y, double tx, double ty) const {
        const double X = x * m;
        const double Y = x_reflection ? y * (-m) : y * m;
        // The grouping of the additions decides the rounding. DoubleTransform::apply repeats this
        // expression term by term, so a change here must be made there as well or the two drift
        // apart in the last bits.
        return {(X * c + tx) - Y * s, (X * s + ty) + Y * c};
    }
};

}  // namespace

bool transform_points_checked(const std::vector<IntPoint>& points, std::vector<IntPoint>& result,
                              const IntPoint& translation, double rotation, double magnification,
                              bool x_reflection) {
    bool overflow = false;
    // `result` must not be the same vector as `points`, since this would empty the input before it
    // is read.
    result.clear();
    result.reserve(points.size());
    int r = 0;
    if (quarter_turns(rotation, magnification, r)) {
        result.resize(points.size());
        IntPoint* out = result.data();
        // Maps the signed turn to 0-3 and adds 4 for a reflection. For r = -1 this gives (-1 + 4)
        // % 4 = 3, and 7 with reflection, which is the default case.
        switch (((r % 4) + 4) % 4 + (x_reflection ? 4 : 0)) {
            case 0: turn_points<0, false>(points, out, translation, r, overflow); break;
            case 1: turn_points<1, false>(points, out, translation, r, overflow); break;
            case 2: turn_points<2, false>(points, out, translation, r, overflow); break;
            case 3: turn_points<3, false>(points, out, translation, r, overflow); break;
            case 4: turn_points<0, true>(points, out, translation, r, overflow); break;
            case 5: turn_points<1, true>(points, out, translation, r, overflow); break;
            case 6: turn_points<2, true>(points, out, translation, r, overflow); break;
            default: turn_points<3, true>(points, out, translation, r, overflow); break;
        }
    } else {
        const GeneralTransform g(rotation, magnification, x_reflection);
        const double tx = double(translation.x), ty = double(translation.y);
        for (const auto& p : points) {
            const DoublePoint q = g.apply(double(p.x), double(p.y), tx, ty);
            result.push_back({round_to_int64(q.x, overflow), round_to_int64(q.y, overflow)});
        }
    }
    return !overflow;
}

std::vector<IntPoint> transform_points(const std::vector<IntPoint>& points, const IntPoint& translation,
                                       double rotation, double magnification, bool x_reflection) {
    std::vector<IntPoint> result;
    // The overflow result is dropped, so callers that must notice clamped points need
    // transform_points_checked.
    transform_points_checked(points, result, translation, rotation, magnification, x_reflection);
    return result;
}

IntPoint transform_point(const IntPoint& point, const IntPoint& translation, double rotation,
                         double magnification, bool x_reflection) {
    bool overflow = false;
    return transform_point(point, translation, rotation, magnification, x_reflection, overflow);
}

IntPoint transform_point(const IntPoint& point, const IntPoint& translation, double rotation,
                         double magnification, bool x_reflection, bool& overflow) {
    int r = 0;
    // Chooses between the paths just as transform_points_checked does, so a point gets the same
    // result alone or in a list.
    if (quarter_turns(rotation, magnification, r)) return exact_point(point, translation, r, x_reflection, overflow);
    const GeneralTransform g(rotation, magnification, x_reflection);
    const DoublePoint q = g.apply(double(point.x), double(point.y), double(translation.x), double(translation.y));
    return {round_to_int64(q.x, overflow), round_to_int64(q.y, overflow)};
}

std::vector<DoublePoint> transform_double_points(const std::vector<DoublePoint>& points, const DoublePoint& origin,
                                                 double rotation, double magnification) {
    std::vector<DoublePoint> result;
    result.reserve(points.size());
    // The points turn about (0, 0); `origin` is added afterwards as a translation, not used as the
    // pivot.
    for (const auto& p : points) result.push_back(transform_double_point(p, origin, rotation, magnification, false));
    return result;
}

DoubleTransform::DoubleTransform(double rotation, double magnification, bool reflection)
    : x_reflection(reflection) {
    exact = quarter_turns(rotation, magnification, quarter);
    // c, s and m keep their defaults here, because apply reads only `quarter` and the reflection
    // flag when `exact` is set.
    if (exact) return;
    const GeneralTransform g(rotation, magnification, reflection);
    c = g.c;
    s = g.s;
    m = g.m;
}

DoublePoint transform_double_point(const DoublePoint& point, const DoublePoint& origin, double rotation,
                                   double magnification, bool x_reflection) {
    return DoubleTransform(rotation, magnification, x_reflection).apply(point, origin);
}

void report_outline_limit(ErrorHandler& error) {
    error.set_error("Outline would have more than " + std::to_string(MAX_OUTLINE_POINTS) + " vertices.");
}

uint64_t arc_segment_count(double span, double radius, int64_t tolerance) {
    const double q = 1.0 - std::fabs(double(tolerance) / radius);
    // A tolerance above twice the radius leaves the domain of acos, so beta stops at half a turn
    // and a full circle counts as 1. Callers raise such counts to their own minimum.
    const double beta = q < -1.0 ? std::numbers::pi : std::acos(q);
    const double count = std::fabs(span) * 0.5 / beta + 0.5;
    if (!(count >= 0.0)) return 0;  // NaN span or radius
    // The literal rounds to 2^64 as a double. A zero tolerance makes beta 0 and the count
    // infinite, which ends here rather than in an undefined conversion.
    if (count >= 18446744073709551615.0) return UINT64_MAX;
    // Values from 2^63 up do not fit the signed conversion, so 2^63 is taken off first and added
    // back as an integer.
    if (count >= 9223372036854775808.0)
        return static_cast<uint64_t>(static_cast<int64_t>(count - 9223372036854775808.0)) + (uint64_t(1) << 63);
    return static_cast<uint64_t>(count);
}

std::vector<IntPoint> ellipse_points(const IntPoint& radii, uint32_t min_count, bool clockwise, int64_t tolerance) {
    uint64_t n = arc_segment_count(2.0 * std::numbers::pi, double(std::max(radii.x, radii.y)), tolerance);
    // The larger radius sets the count, and three vertices are the least that enclose an area.
    n = std::max<uint64_t>({n, min_count, 3});
    const double f = (clockwise ? -1.0 : 1.0) / double(n);
    std::vector<IntPoint> result;
    // No upper limit is applied to n, so a caller has to compare the count with MAX_OUTLINE_POINTS
    // beforehand.
    result.reserve(n);
    for (uint64_t i = 0; i < n; i++) {
        // The sign of f sets the direction: with n = 4 and clockwise, i = 1 gives -pi / 2, the
        // lowest point. The angle stops one step short of a full turn, so the first vertex is not
        // repeated.
        const double a = ((2.0 * double(i)) * std::numbers::pi) * f;
        result.push_back({round_to_int64(std::cos(a) * double(radii.x)), round_to_int64(std::sin(a) * double(radii.y))});
    }
    return result;
}

std::vector<IntPoint> arc_points(double radius, double start_angle, double end_angle, const DoublePoint& centre,
                                 int64_t tolerance) {
    uint64_t n = arc_segment_count(end_angle - start_angle, radius, tolerance);
    // n counts points here, and two are needed for both ends and to keep n - 1 from being zero.
    if (n <= 1) n = 2;
    std::vector<IntPoint> result;
    result.reserve(n);
    const double step = 1.0 / double(n - 1);
    for (uint64_t i = 0; i < n; i++) {
        const double t = step * double(i);
        // Blending the two angles also handles an end angle below the start, which runs clockwise.
        const double a = (1.0 - t) * start_angle + t * end_angle;
        result.push_back({round_to_int64(std::cos(a) * radius + centre.x), round_to_int64(std::sin(a) * radius + centre.y)});
    }
    return result;
}

std::vector<IntPoint> elliptical_arc_points(double rx, double ry, double start_angle, double end_angle,
                                            uint32_t min_count, int64_t tolerance) {
    uint64_t n = arc_segment_count(end_angle - start_angle, std::max(rx, ry), tolerance);
    n = std::max<uint64_t>({n, min_count, 2});
    // The steps are even in the ellipse parameter, not in the polar angle, so both ends are
    // converted first. Converting only one would put the arc's end off its ray.
    const double p0 = ellipse_angle_to_parameter(start_angle, rx, ry);
    const double p1 = ellipse_angle_to_parameter(end_angle, rx, ry);
    const double g = 1.0 / double(n - 1);
    std::vector<IntPoint> result;
    result.reserve(n);
    for (uint64_t i = 0; i < n; i++) {
        const double t = (1.0 - double(i) * g) * p0 + (double(i) * g) * p1;
        result.push_back({round_to_int64(std::cos(t) * rx), round_to_int64(std::sin(t) * ry)});
    }
    return result;
}

double ellipse_angle_to_parameter(double angle, double a, double b) {
    // Pi has to return early: w would be 0 and the wrapped angle -pi while atan2 gives +pi, adding
    // up to 3 pi.
    if (angle == 0.0 || angle == std::numbers::pi || a == b) return angle;
    double w = std::fmod(angle + std::numbers::pi, 2.0 * std::numbers::pi);
    // fmod keeps the sign of its first argument, so negative angles are moved up into the range.
    if (w < 0.0) w += 2.0 * std::numbers::pi;
    // atan2 loses whole turns, and the last term restores them so that long spans survive. With a
    // = 2, b = 1 and angle 2.25 pi, w is 1.25 pi, atan2 gives 1.107 and 2 pi is added back.
    return std::atan2(std::sin(angle) * a, std::cos(angle) * b) + (angle - (w - std::numbers::pi));
}

bool ring_as_box(const std::vector<IntPoint>& ring, IntBox& box) {
    if (ring.size() != 4) return false;
    const IntPoint &p0 = ring[0], &p1 = ring[1], &p2 = ring[2], &p3 = ring[3];
    // `first` is a ring whose first edge is vertical, `second` one whose first edge is horizontal;
    // either may run in both directions. Rings of zero width or height also match.
    const bool first = p0.x == p1.x && p1.y == p2.y && p2.x == p3.x && p3.y == p0.y;
    const bool second = p0.y == p1.y && p1.x == p2.x && p2.y == p3.y && p3.x == p0.x;
    if (!first && !second) return false;
    // p0 and p2 are opposite corners in both cases, so they alone give the box.
    box.min = {std::min(p0.x, p2.x), std::min(p0.y, p2.y)};
    box.max = {std::max(p0.x, p2.x), std::max(p0.y, p2.y)};
    return true;
}

namespace {

// Whether a full circle of `radius` needs more than `n` vertices at `tolerance` (radius > 0). Since
// acos(1 - t) >= sqrt(2 t), the count stays below pi / sqrt(2 t) + 1.5: acos is needed only near n.
bool too_few_vertices(std::size_t n, double radius, int64_t tolerance) {
    // With radius 1000 and tolerance 10 the bound is 23.7, so 24 vertices pass without acos, while
    // 20 go on to the exact count of 22 and are too few.
    if (double(n) >= std::numbers::pi / std::sqrt(2.0 * double(tolerance) / radius) + 1.5) return false;
    return n < arc_segment_count(2.0 * std::numbers::pi, radius, tolerance);
}

}  // namespace

// Fits a circle by least squares, rounds its centre and radius to integers, then checks each
// vertex and edge against the rounded circle. The outputs are written only on success.
bool ring_as_circle(std::span<const IntPoint> ring, const GeometryContext& context, IntPoint& centre,
                    int64_t& radius) {
    const std::size_t n = ring.size();
    // Five points at the least keep rectangles out and make ring[0] and ring.back() valid. A
    // positive tolerance is needed for a finite vertex count.
    if (n < 5 || context.tolerance <= 0) return false;
    uint64_t sum_x = 0, sum_y = 0;  // wrapping; used only where no partial sum leaves 2^53
    int64_t xmin = ring[0].x, xmax = xmin, ymin = ring[0].y, ymax = ymin;
    for (const auto& p : ring) {
        sum_x += uint64_t(p.x);
        sum_y += uint64_t(p.y);
        xmin = std::min(xmin, p.x);
        xmax = std::max(xmax, p.x);
        ymin = std::min(ymin, p.y);
        ymax = std::max(ymax, p.y);
    }
    // Unsigned negation gives 2^63 for the smallest 64-bit value, where a signed one would
    // overflow.
    const auto magnitude = [](int64_t v) { return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v); };
    const uint64_t largest = std::max({magnitude(xmin), magnitude(xmax), magnitude(ymin), magnitude(ymax)});
    double mx = 0.0, my = 0.0;
    if (largest <= (uint64_t(1) << 53) / n) {
        // Every partial sum is an integer of at most 2^53: the running sums in doubles are these, exactly.
        mx = double(int64_t(sum_x));
        my = double(int64_t(sum_y));
    } else {
        for (const auto& p : ring) {
            mx += double(p.x);
            my += double(p.y);
        }
    }
    // A ring that passes the checks below has every point within the tolerance of the rounded radius, so
    // that radius is at least half the larger span less the tolerance (less a margin for the rounding of
    // the distances, exact below 2^52). The vertex count the radius needs grows with it: too few vertices
    // for that bound are too few for the fitted radius.
    constexpr int64_t exact = int64_t(1) << 52;
    // These limits also keep xmax - xmin and ymax - ymin from overflowing.
    if (xmin > -exact && xmax < exact && ymin > -exact && ymax < exact && context.tolerance < exact) {
        const double span = double(std::max(xmax - xmin, ymax - ymin));
        const double low = 0.5 * span * (1.0 - 1e-12) - double(context.tolerance) - 1.0;
        // Spares most of the work for coarse rings: 5 points spanning 100000 at tolerance 10 give
        // a bound of about 49989, which needs 157 vertices.
        if (low > 0.0 && too_few_vertices(n, low, context.tolerance)) return false;
    }
    mx /= double(n);
    my /= double(n);
    double suu = 0, svv = 0, suv = 0, su = 0, sv = 0;
    for (const auto& p : ring) {
        // Measured from the mean, u and v sum to zero, which removes the constant term and leaves
        // a 2 by 2 system for the centre.
        const double u = double(p.x) - mx, v = double(p.y) - my, q = u * u + v * v;
        suu += 4 * u * u;
        svv += 4 * v * v;
        suv += 4 * u * v;
        su += 2 * u * q;
        sv += 2 * v * q;
    }
    const double l = std::fabs(suv * suv) + std::fabs(svv * suu);
    const double d = svv * suu - suv * suv;
    // `l` is the size of the two products in the determinant. When they nearly cancel, the points
    // are close to collinear and fix no centre; l is 0 when all points coincide.
    if (l == 0.0 || l * 1e-8 >= std::fabs(d)) return false;
    // Cramer's rule gives the centre relative to the mean, which is then added back.
    const double cx = (su * svv - sv * suv) / d + mx;
    const double cy = (sv * suu - su * suv) / d + my;
    if (!std::isfinite(cx) || !std::isfinite(cy)) return false;
    double r = 0.0;
    // sqrt of the sum of squares: no overflow for 64-bit coordinates, and much cheaper than hypot.
    for (const auto& p : ring) {
        const double dx = double(p.x) - cx, dy = double(p.y) - cy;
        r += std::sqrt(dx * dx + dy * dy);
    }
    r /= double(n);
    const double rr = std::round(r), rcx = std::round(cx), rcy = std::round(cy);
    constexpr double limit = 9223372036854775808.0;
    // Values outside the 64-bit range must be turned away before the casts below. 2^63 itself does
    // not fit, while -2^63 does, hence the uneven comparisons for the centre.
    if (!std::isfinite(rr) || rr <= 0.0 || rr >= limit) return false;
    if (rcx < -limit || rcx >= limit || rcy < -limit || rcy >= limit) return false;
    const IntPoint c{static_cast<int64_t>(rcx), static_cast<int64_t>(rcy)};
    const int64_t ir = static_cast<int64_t>(rr);
    // Needed even after the earlier test, which used only a lower bound for the radius and may
    // have been skipped.
    if (too_few_vertices(n, double(ir), context.tolerance)) return false;
    const double tolerance = double(context.tolerance);
    // The longest edge allowed is that of a regular n-gon plus two grid steps. For radius 1000 and
    // n = 24 that is 261 plus the grid part, so a half circle closed by its diameter of 2000 fails
    // although its vertices fit.
    const double e = 2.0 * double(ir) * std::sin(std::numbers::pi / double(n)) + 2.0 * double(context.grid);
    // With coordinates, centre and radius within 2^25 the squared distances below are exact integers
    // (at most 2^53), and so are the squares of ir -+ (tolerance +- 1). A squared distance in
    // [(ir - tolerance + 1)^2, (ir + tolerance - 1)^2] has its rounded root within tolerance - 1 of ir
    // and passes; one beyond (ir - tolerance - 1)^2 or (ir + tolerance + 1)^2 fails. Only distances in
    // between need the root.
    constexpr int64_t small = int64_t(1) << 25;
    const bool exact_squares = largest <= uint64_t(small) && c.x >= -small && c.x <= small && c.y >= -small &&
                               c.y <= small && ir <= small && context.tolerance <= small;
    double pass_low = 0.0, pass_high = 0.0, fail_low = 0.0, fail_high = 0.0;
    if (exact_squares) {
        const int64_t tol = context.tolerance;
        const auto square = [](int64_t v) { return double(v) * double(v); };
        // -1 switches a lower bound off when the tolerance reaches the centre. For ir = 1000 and
        // tol = 10, squares from 991^2 to 1009^2 pass, those below 989^2 or above 1011^2 fail, and
        // the rest take the root.
        pass_low = ir - tol + 1 <= 0 ? -1.0 : square(ir - tol + 1);
        pass_high = square(ir + tol - 1);
        fail_low = ir - tol - 1 < 0 ? -1.0 : square(ir - tol - 1);
        fail_high = square(ir + tol + 1);
    }
    // Starting from the last vertex makes the closing edge the first one checked.
    const IntPoint* previous = &ring.back();
    for (const auto& p : ring) {
        const double dx = double(p.x) - double(c.x), dy = double(p.y) - double(c.y);
        const double d2 = dx * dx + dy * dy;
        if (exact_squares && d2 >= pass_low && d2 <= pass_high) {
            // Within the tolerance.
        } else if (exact_squares && (d2 > fail_high || d2 < fail_low)) {
            return false;
        } else if (std::fabs(std::sqrt(d2) - double(ir)) > tolerance) {
            return false;
        }
        const double ex = double(p.x) - double(previous->x), ey = double(p.y) - double(previous->y);
        if (ex * ex + ey * ey > e * e) return false;
        previous = &p;
    }
    centre = c;
    radius = ir;
    return true;
}

// The range is half-open: `end` is not copied, and equal pointers give an empty vector.
std::vector<IntPoint> copy_points(const IntPoint* begin, const IntPoint* end) { return std::vector<IntPoint>(begin, end); }

}  // namespace lumo
