#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "geometry/path.h"
#include "geometry/path_sampler.h"
#include "geometry/transform.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {

using Profile = std::shared_ptr<PathInterpolator>;

Profile constant(double value) { return std::make_shared<ConstantPathInterpolator>(value); }

constexpr double PI = std::numbers::pi;

DoublePoint spine_at(const PathSection& section, double t) {
    ErrorHandler error;
    DoublePoint p, g;
    section.spine(t, p, g, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return p;
}

DoublePoint gradient_at(const PathSection& section, double t) {
    ErrorHandler error;
    DoublePoint p, g;
    section.spine(t, p, g, error);
    return g;
}

void expect_near(const DoublePoint& a, const DoublePoint& b, double tolerance) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
}

// (x, S(x), C(x)) from scipy.special.fresnel.
struct FresnelValue {
    double x, s, c;
};
const FresnelValue FRESNEL[] = {
        {-5.0, -0.49919138191711687, -0.56363118870401219},
        {-4.75, -0.54321579288204835, -0.44882726502533665},
        {-4.5, -0.4342729750487036, -0.52602591505353868},
        {-4.25, -0.57459586571658672, -0.49397314947167315},
        {-4.0, -0.42051575424692844, -0.49842603303817762},
        {-3.75, -0.58453320215047266, -0.49359046264602496},
        {-3.5, -0.41524801197243755, -0.53257243502800089},
        {-3.25, -0.56422119956714134, -0.42633865559802075},
        {-3.0, -0.49631299896737502, -0.60572078929768569},
        {-2.75, -0.41399090147578199, -0.42326379628366273},
        {-2.5, -0.61918175581959289, -0.45741300964177706},
        {-2.25, -0.50530222682369375, -0.64012420994655461},
        {-2.0, -0.34341567836369824, -0.48825340607534073},
        {-1.75, -0.49938467459067454, -0.32193504614953783},
        {-1.5, -0.69750496008209295, -0.44526117603982157},
        {-1.25, -0.65865551163667913, -0.68009074107545509},
        {-1.0, -0.43825914739035471, -0.77989340037682298},
        {-0.75, -0.20887711123338357, -0.69352599078713595},
        {-0.5, -0.064732432859999287, -0.49234422587144638},
        {-0.25, -0.0081756002357777566, -0.2497591503565432},
        {0.0, 0, 0},
        {0.25, 0.0081756002357777566, 0.2497591503565432},
        {0.5, 0.064732432859999287, 0.49234422587144638},
        {0.75, 0.20887711123338357, 0.69352599078713595},
        {1.0, 0.43825914739035471, 0.77989340037682298},
        {1.25, 0.65865551163667913, 0.68009074107545509},
        {1.5, 0.69750496008209295, 0.44526117603982157},
        {1.75, 0.49938467459067454, 0.32193504614953783},
        {2.0, 0.34341567836369824, 0.48825340607534073},
        {2.25, 0.50530222682369375, 0.64012420994655461},
        {2.5, 0.61918175581959289, 0.45741300964177706},
        {2.75, 0.41399090147578199, 0.42326379628366273},
        {3.0, 0.49631299896737502, 0.60572078929768569},
        {3.25, 0.56422119956714134, 0.42633865559802075},
        {3.5, 0.41524801197243755, 0.53257243502800089},
        {3.75, 0.58453320215047266, 0.49359046264602496},
        {4.0, 0.42051575424692844, 0.49842603303817762},
        {4.25, 0.57459586571658672, 0.49397314947167315},
        {4.5, 0.4342729750487036, 0.52602591505353868},
        {4.75, 0.54321579288204835, 0.44882726502533665},
        {5.0, 0.49919138191711687, 0.56363118870401219},
        {1.6, 0.63888768350938063, 0.36546168344048763},
        {1.6000001, 0.63888760645804066, 0.36546161969810814},
        {-1.6000001, -0.63888760645804066, -0.36546161969810814},
        {1.59, 0.64642975198598673, 0.37202645922223937},
        {1.61, 0.6310253086563824, 0.35928415347323511},
        {0.05, 6.5449774855615438e-05, 0.049999922893770664},
        {3.3, 0.51928608498206308, 0.40569440370625848},
};

// The series is good to 1e-8 up to the switch at 1.6; the polynomials of the asymptotic form beyond it carry
// errors up to 2.5e-8.
TEST(Fresnel, MatchesReferenceValues) {
    for (const FresnelValue& v : FRESNEL) {
        double s = 0, c = 0, sin_q = 0, cos_q = 0;
        fresnel_integrals(v.x, s, c, sin_q, cos_q);
        const double tolerance = std::fabs(v.x) <= 1.6 ? 1e-8 : 2.5e-8;
        EXPECT_NEAR(s, v.s, tolerance) << v.x;
        EXPECT_NEAR(c, v.c, tolerance) << v.x;
        EXPECT_DOUBLE_EQ(sin_q, std::sin(PI * v.x * v.x / 2));
        EXPECT_DOUBLE_EQ(cos_q, std::cos(PI * v.x * v.x / 2));
    }
    double s = 1, c = 1, sin_q = 1, cos_q = 0;
    fresnel_integrals(0, s, c, sin_q, cos_q);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(cos_q, 1);
    // Both forms meet at the switch.
    double s1, c1, s2, c2;
    fresnel_integrals(1.6, s1, c1, sin_q, cos_q);
    fresnel_integrals(std::nextafter(1.6, 2.0), s2, c2, sin_q, cos_q);
    EXPECT_NEAR(c1, 0.36546, 1e-5);
    EXPECT_NEAR(s1, 0.63889, 1e-5);
    EXPECT_NEAR(c2, c1, 2.5e-8);
    EXPECT_NEAR(s2, s1, 2.5e-8);
}

// At zero (both ends of every bend) each series comes to its first coefficient: the integrals are zeros
// signed like the argument, the quarter-turn angle a positive zero.
TEST(Fresnel, ZeroKeepsItsSign) {
    for (const double x : {0.0, -0.0}) {
        double s = 1, c = 1, sin_q = 1, cos_q = 0;
        fresnel_integrals(x, s, c, sin_q, cos_q);
        EXPECT_EQ(s, 0.0);
        EXPECT_EQ(c, 0.0);
        EXPECT_EQ(std::signbit(s), std::signbit(x)) << x;
        EXPECT_EQ(std::signbit(c), std::signbit(x)) << x;
        EXPECT_EQ(sin_q, 0.0);
        EXPECT_FALSE(std::signbit(sin_q));
        EXPECT_EQ(cos_q, 1.0);
    }
    // The smallest arguments beside zero take the series as before.
    double s, c, sin_q, cos_q;
    fresnel_integrals(std::numeric_limits<double>::denorm_min(), s, c, sin_q, cos_q);
    EXPECT_EQ(c, std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(cos_q, 1.0);
}

class PathCurveTest : public GeometryTest<100> {};

TEST_F(PathCurveTest, CircularArc) {
    const ArcPathSection arc(IntPoint{0, 0}, IntPoint{1000000, 1000000}, 0, 90, 0, 0, 10000, constant(0),
                             constant(0), context.tolerance);
    expect_near(arc.center, {-1000000, 0}, 1e-6);
    expect_near(spine_at(arc, 1), {-1000000, 1000000}, 1e-6);
    expect_near(arc.endpoint_delta, {0, 0}, 1e-9);
    expect_near(gradient_at(arc, 0), {0, 1000000 * PI / 2}, 1e-6);
    EXPECT_TRUE(arc.is_circular());
    EXPECT_EQ(arc.min_evals, arc_segment_count(PI / 2, 1000000, context.tolerance));
    // The corrected form ends exactly at the requested point.
    const ArcPathSection corrected(IntPoint{-999000, 1000500}, IntPoint{0, 0}, IntPoint{1000000, 1000000}, 0, 90, 0,
                                   0, 10000, constant(0), constant(0), context.tolerance);
    expect_near(spine_at(corrected, 1), {-999000, 1000500}, 1e-6);
    EXPECT_FALSE(corrected.is_circular());
}

TEST_F(PathCurveTest, EllipticalArcStartsOnItsRotatedAxis) {
    const ArcPathSection arc(IntPoint{100, 200}, IntPoint{2000000, 1000000}, 30, 120, 30, 0, 10000, constant(0),
                             constant(0), context.tolerance);
    const DoublePoint axis{2000000 * std::cos(PI / 6), 2000000 * std::sin(PI / 6)};
    expect_near(arc.center + axis, {100, 200}, 1e-6);
    // At 120 degrees (90 from the rotated x axis) the point lies on the rotated y axis.
    const DoublePoint end = spine_at(arc, 1) - arc.center;
    EXPECT_NEAR(std::hypot(end.x, end.y), 1000000, 1e-3);
}

TEST_F(PathCurveTest, ArcTransformsRoundTrip) {
    ArcPathSection arc(IntPoint{-999000, 1000500}, IntPoint{0, 0}, IntPoint{1000000, 700000}, 10, 100, 20, 0, 10000,
                       constant(0), constant(0), context.tolerance);
    const DoublePoint start = spine_at(arc, 0), end = spine_at(arc, 1);
    const DoublePoint delta = arc.endpoint_delta;
    arc.transform({0, 0}, 0, 1, true, context, error);
    expect_near(spine_at(arc, 1), {end.x, -end.y}, 1e-6);
    arc.transform({0, 0}, 0, 1, true, context, error);
    expect_near(arc.endpoint_delta, delta, 1e-6);
    EXPECT_EQ(arc.initial_angle, 10);
    EXPECT_EQ(arc.rotation, 20);
    // Rotation and scaling move both ends with the plane.
    arc.transform({500, -500}, 90, 2, false, context, error);
    expect_near(spine_at(arc, 0), {-2 * start.y + 500, 2 * start.x - 500}, 1e-6);
    expect_near(spine_at(arc, 1), {-2 * end.y + 500, 2 * end.x - 500}, 1e-6);
    EXPECT_TRUE(error.ok());
}

// Rebuilds an Euler bend independently: integrates the tangent of the curvature profile (linear ramp of the
// normalised spiral, constant middle arc, ramp down) and scales it so that the tangents meet where those of
// a circular arc of the same radius and turn would.
std::vector<DoublePoint> integrated_euler(double radius, double turn, double fraction, int steps) {
    const double theta = turn / 2;
    const double b = fraction;
    const double d = 1 / std::sqrt(2 * PI * b * theta);
    const double f = std::sqrt(b * theta * 2 / PI);
    const double length = 2 * (d * theta * (1 - b) + f);
    auto curvature = [&](double s) {
        const double from_end = std::min(s, length - s);
        return from_end < f ? PI * from_end : 1 / d;
    };
    std::vector<DoublePoint> points{{0, 0}};
    double angle = 0, x = 0, y = 0;
    const double h = length / steps;
    for (int i = 0; i < steps; i++) {
        // Midpoint rule for the angle, then for the position.
        const double mid_angle = angle + curvature((i + 0.25) * h) * h / 2;
        x += std::cos(mid_angle) * h;
        y += std::sin(mid_angle) * h;
        angle += curvature((i + 0.5) * h) * h;
        points.push_back({x, y});
    }
    const DoublePoint apex = points[steps / 2];
    const double scale = radius / (apex.x / std::tan(theta) + apex.y);
    for (DoublePoint& p : points) p = p * scale;
    return points;
}

TEST_F(PathCurveTest, EulerSpineMatchesAnIntegratedClothoid) {
    for (const double fraction : {0.3, 0.5, 1.0}) {
        const int steps = 200000;
        const std::vector<DoublePoint> reference = integrated_euler(1000000, PI / 2, fraction, steps);
        // Start at the origin heading +x: initial angle -90, turning left by 90 degrees.
        const EulerPathSection euler(IntPoint{0, 0}, 1000000, -90, 0, fraction, 0, 10000, constant(0), constant(0),
                                     error);
        ASSERT_TRUE(error.ok());
        for (int k = 0; k <= 10; k++) {
            const double t = k / 10.0;
            const DoublePoint expected = reference[std::size_t(std::lround(t * steps))];
            expect_near(spine_at(euler, t), expected, 20);
        }
        // A 90-degree Euler bend of radius r ends where the circular one does.
        expect_near(spine_at(euler, 1), {1000000, 1000000}, 1e-3);
        const DoublePoint g = gradient_at(euler, 1);
        EXPECT_NEAR(g.x / std::hypot(g.x, g.y), 0, 1e-9);
    }
}

TEST_F(PathCurveTest, EulerShapes) {
    // Fraction 0 is the circular arc.
    const EulerPathSection circle(IntPoint{0, 0}, 1000000, -90, 0, 0, 0, 10000, constant(0), constant(0), error);
    EXPECT_EQ(circle.scale(), 1);
    EXPECT_NEAR(circle.total_length(), 2 * 1000000 * PI / 4, 1e-6);
    expect_near(spine_at(circle, 0.5), {1000000 * std::sin(PI / 4), 1000000 * (1 - std::cos(PI / 4))}, 1e-6);
    // Fraction 1 has no middle arc; its apex lies at the spiral end.
    const EulerPathSection spiral(IntPoint{0, 0}, 1000000, -90, 0, 1, 0, 10000, constant(0), constant(0), error);
    EXPECT_NEAR(spiral.total_length(), 2 * spiral.spiral_length(), 1e-12);
    double s = 0, c = 0, sin_q = 0, cos_q = 0;
    fresnel_integrals(spiral.spiral_length(), s, c, sin_q, cos_q);
    expect_near(spiral.apex(), {c, s}, 1e-12);
    // A clockwise bend mirrors the counter-clockwise one in its own frame.
    const EulerPathSection left(IntPoint{0, 0}, 1000000, -90, 0, 0.5, 0, 10000, constant(0), constant(0), error);
    const EulerPathSection right(IntPoint{0, 0}, 1000000, 90, 0, 0.5, 0, 10000, constant(0), constant(0), error);
    EXPECT_TRUE(right.clockwise());
    for (const double t : {0.2, 0.5, 0.9}) {
        const DoublePoint a = spine_at(left, t), b = spine_at(right, t);
        EXPECT_NEAR(a.x, b.x, 1e-6);
        EXPECT_NEAR(a.y, -b.y, 1e-6);
    }
    EXPECT_TRUE(error.ok());
}

TEST_F(PathCurveTest, EulerAngleTooLargeFallsBackToCircle) {
    const EulerPathSection bend(IntPoint{0, 0}, 1000000, -90, 270, 1, 0, 10000, constant(0), constant(0), error);
    EXPECT_EQ(error.message,
              "Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value.");
    EXPECT_EQ(bend.euler_fraction, 0);
    EXPECT_EQ(bend.scale(), 1);
    // A radius that is not positive cannot be rebuilt: one error, and the construction ends.
    for (const auto& [radius, fraction] : {std::pair<int64_t, double>{0, 1.0}, std::pair<int64_t, double>{-5, 0.0}}) {
        ErrorHandler stored;
        const EulerPathSection degenerate(DoublePoint{0, 0}, DoublePoint{0, 0}, radius, 0, 270, fraction, 5, 100,
                                          constant(0), constant(0), stored);
        EXPECT_EQ(stored.message, error.message);
        EXPECT_EQ(degenerate.euler_fraction, 0);
    }
}

TEST_F(PathCurveTest, EulerTransformsMoveTheEnds) {
    EulerPathSection euler(IntPoint{1000, 0}, IntPoint{0, 0}, 1000000, -90, 0, 0.5, 0, 10000, constant(0), constant(0),
                           error);
    expect_near(spine_at(euler, 1), {1000, 0}, 1e-6);
    EulerPathSection other(IntPoint{0, 0}, 1000000, -90, 0, 0.5, 0, 10000, constant(0), constant(0), error);
    const DoublePoint start = spine_at(other, 0), middle = spine_at(other, 0.5), end = spine_at(other, 1);
    other.transform({100, 200}, 90, 2, true, context, error);
    for (const auto& [t, p] : {std::pair{0.0, start}, std::pair{0.5, middle}, std::pair{1.0, end}})
        expect_near(spine_at(other, t), {2 * p.y + 100, 2 * p.x + 200}, 1e-3);
    EXPECT_TRUE(other.clockwise());
    EXPECT_TRUE(error.ok());
}

// A bend built with the shape of another (the second half of an S bend) is the bend built alone: the same
// text form, spine and report, whether it can take that shape or has to compute its own.
struct EulerLikeCase {
    const char* name;
    int64_t like_radius;
    double like_initial, like_final, like_fraction;
    double like_magnification;  // a scaled `like` keeps a shape its new radius would not compute
    int64_t radius;
    double initial, final, fraction;
};

class EulerLike : public PathCurveTest, public ::testing::WithParamInterface<EulerLikeCase> {};

TEST_P(EulerLike, BuildsTheBendItsAnglesGive) {
    const EulerLikeCase& c = GetParam();
    ErrorHandler like_error;
    EulerPathSection like(IntPoint{70000, -20000}, IntPoint{0, 0}, c.like_radius, c.like_initial, c.like_final,
                          c.like_fraction, 0, 10000, constant(0), constant(0), like_error);
    if (c.like_magnification != 1.0) like.transform({0, 0}, 0.0, c.like_magnification, false, context, like_error);
    ErrorHandler alone_error, taken_error;
    const EulerPathSection alone(IntPoint{150000, 30000}, IntPoint{70000, -20000}, c.radius, c.initial, c.final,
                                 c.fraction, 0, 10000, constant(0), constant(0), alone_error);
    const EulerPathSection taken(IntPoint{150000, 30000}, IntPoint{70000, -20000}, c.radius, c.initial, c.final,
                                 c.fraction, 0, 10000, constant(0), constant(0), like, taken_error);
    EXPECT_EQ(taken.print(), alone.print());
    EXPECT_EQ(taken_error.message, alone_error.message);
    EXPECT_EQ(taken.euler_fraction, alone.euler_fraction);
    for (const double t : {0.0, 0.2, 0.5, 0.7, 1.0}) {
        const DoublePoint a = spine_at(alone, t), b = spine_at(taken, t);
        EXPECT_EQ(b.x, a.x) << t;
        EXPECT_EQ(b.y, a.y) << t;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EulerLike,
    ::testing::Values(
        // The halves of an S bend: the second turns back by the same angle.
        EulerLikeCase{"SBendHalves", 1000000, -90.0, -30.0, 0.5, 1.0, 1000000, 150.0, 90.0, 0.5},
        EulerLikeCase{"OtherTurn", 1000000, -90.0, -30.0, 0.5, 1.0, 1000000, 150.0, 80.0, 0.5},
        // Halves whose half turns are a last bit apart (the second's angles are the first's plus 180) and
        // whose angles of the mirror line are not.
        EulerLikeCase{"SBendHalvesBitApart", 1000000, -90.0, -48.7, 0.5, 1.0, 1000000, 131.3, 90.0, 0.5},
        EulerLikeCase{"OtherRadius", 1000000, -90.0, -30.0, 0.5, 1.0, 1200000, 150.0, 90.0, 0.5},
        EulerLikeCase{"OtherFraction", 1000000, -90.0, -30.0, 0.5, 1.0, 1000000, 150.0, 90.0, 0.3},
        // A fraction above 1 is taken as 1.
        EulerLikeCase{"ClampedFraction", 1000000, -90.0, -30.0, 1.5, 1.0, 1000000, 150.0, 90.0, 1.0},
        // A shape that failed is not taken: the bend reports for itself (a radius that is not positive), or
        // computes the circle the failed one fell back to.
        EulerLikeCase{"FailedShape", -5, -90.0, 270.0, 0.0, 1.0, -5, 270.0, -90.0, 0.0},
        EulerLikeCase{"FallenBackShape", 1000000, -90.0, 270.0, 1.0, 1.0, 1000000, 270.0, -90.0, 0.0},
        EulerLikeCase{"ScaledShape", 400000, -90.0, -30.0, 0.5, 2.5, 1000000, 150.0, 90.0, 0.5}),
    [](const ::testing::TestParamInfo<EulerLikeCase>& test) { return std::string(test.param.name); });

// Bernstein form of a Bezier curve.
DoublePoint bernstein(const std::vector<IntPoint>& controls, double t) {
    const std::size_t n = controls.size() - 1;
    DoublePoint sum{0, 0};
    for (std::size_t i = 0; i <= n; i++) {
        double binomial = 1;
        for (std::size_t k = 0; k < i; k++) binomial = binomial * double(n - k) / double(k + 1);
        const double b = binomial * std::pow(t, double(i)) * std::pow(1 - t, double(n - i));
        sum = sum + DoublePoint{double(controls[i].x), double(controls[i].y)} * b;
    }
    return sum;
}

TEST_F(PathCurveTest, BezierCurves) {
    const BezierPathSection quadratic({{0, 0}, {0, 1000}, {1000, 1000}}, 0, 10000, constant(0), constant(0));
    EXPECT_EQ(quadratic.derivative_controls, (std::vector<IntPoint>{{0, 2000}, {2000, 0}}));
    expect_near(spine_at(quadratic, 0.5), {250, 750}, 1e-9);
    expect_near(gradient_at(quadratic, 0.5), {1000, 1000}, 1e-9);
    const BezierPathSection line({{0, 0}, {3000, 4000}}, 0, 10000, constant(0), constant(0));
    expect_near(spine_at(line, 0.25), {750, 1000}, 1e-9);
    expect_near(gradient_at(line, 0.8), {3000, 4000}, 1e-9);
    // Degrees 3 to 6 against the Bernstein form.
    std::vector<IntPoint> controls = {{0, 0}, {1000, 3000}, {2000, -1000}};
    for (const IntPoint next : {IntPoint{4000, 2000}, IntPoint{5000, 5000}, IntPoint{7000, 0}, IntPoint{8000, 9}}) {
        controls.push_back(next);
        const BezierPathSection curve(controls, 0, 10000, constant(0), constant(0));
        EXPECT_EQ(curve.min_evals, controls.size());
        for (const double t : {0.0, 0.3, 0.5, 0.77, 1.0}) expect_near(spine_at(curve, t), bernstein(controls, t), 1e-6);
        // The gradient is the derivative of the position.
        const DoublePoint numeric = (spine_at(curve, 0.4 + 1e-6) - spine_at(curve, 0.4 - 1e-6)) * (1 / 2e-6);
        expect_near(gradient_at(curve, 0.4), numeric, 1e-2);
    }
}

// x = c, y = 0, dx = 1 (and dy = 0 when complete).
Expression curve_expression(bool complete) {
    Expression e({"u"});
    if (complete) e.add_value("c", 1);
    e.add_expression("x", complete ? "c" : "1");
    e.add_expression("y", "0");
    e.add_expression("dx", "1");
    if (complete) e.add_expression("dy", "0");
    return e;
}

TEST_F(PathCurveTest, ParametricSections) {
    ParametricPathSection section(curve_expression(true), {1000, 0}, 90, 2, false, 0, 10000, constant(0), constant(0));
    ASSERT_TRUE(section.valid());
    expect_near(spine_at(section, 0.3), {1000, 200000}, 1e-9);
    expect_near(gradient_at(section, 0.3), {0, 200000}, 1e-9);
    section.transform({0, 0}, 90, 1, false, context, error);
    section.transform({0, 0}, -90, 1, false, context, error);
    EXPECT_EQ(section.origin, (DoublePoint{1000, 0}));
    EXPECT_NEAR(section.rotation, 90, 1e-12);
    // Reflection composes with the curve's own placement.
    section.transform({0, 0}, 0, 1, true, context, error);
    expect_near(spine_at(section, 0.3), {1000, -200000}, 1e-9);
    EXPECT_TRUE(section.x_reflection);

    const ParametricPathSection invalid(curve_expression(false), {0, 0}, 0, 1, false, 0, 10000, constant(0),
                                        constant(0));
    EXPECT_FALSE(invalid.valid());
    DoublePoint p{7, 7}, g;
    invalid.spine(0.5, p, g, error);
    EXPECT_EQ(error.message, "Invalid parametric expression.");
    EXPECT_EQ(p, (DoublePoint{7, 7}));
}

TEST_F(PathCurveTest, TextForms) {
    const BezierPathSection bezier({{0, 0}, {0, 1000}, {1000, 1000}}, 0, 10000, constant(0), constant(0));
    EXPECT_EQ(bezier.print(),
              "BezierPathSection([(0, 0), (0, 1000), (1000, 1000)], [(0, 2000), (2000, 0)], size=1, min_evals=3, "
              "max_evals=10000, width=ConstantPathInterpolator(0, min_evals=1), "
              "offset=ConstantPathInterpolator(0, min_evals=1))");
    const ArcPathSection arc(DoublePoint{0, 0}, DoublePoint{1000, 1000}, DoublePoint{-1000, 0}, 0, 90, 0, 3, 100,
                             constant(0), constant(0));
    EXPECT_EQ(arc.print().substr(0, 66), "ArcPathSection((0, 0), (1000, 1000), (-1000, 0), 0, 90, 0, size=1,");
    const ParametricPathSection parametric(curve_expression(true), {1000, 0}, 90, 2, true, 0, 100, constant(0),
                                           constant(0));
    EXPECT_EQ(parametric.print().substr(0, 82),
              "ParametricPathSection(c = 1\nx = c\ny = 0\ndx = 1\ndy = 0, (1000, 0), 90, 2, 1, size=1");
    const EulerPathSection euler(IntPoint{0, 0}, 1000000, -90, 0, 0, 0, 100, constant(0), constant(0), error);
    EXPECT_EQ(euler.print().substr(0, 17), "EulerPathSection(");
}

// Samples the line (wf, of) of `section` over [start, end] as the section does and with the plain evaluation
// of every point: the messages, the points (at least `fewest` of them) and the records must agree. A recorded
// line is also sampled keeping only its points, which must be the same.
void expect_same_as_plain(const PathSection& section, double wf, double of, double start, double end, bool first,
                          bool last, bool recorded, std::size_t fewest, const GeometryContext& ctx) {
    ErrorHandler fast_error, plain_error;
    std::vector<IntPoint> fast, plain;
    PathSectionSamples fast_samples{{}, {}, recorded}, plain_samples{{}, {}, recorded};
    section.sample(fast, start, end, wf, of, first, last, fast_samples, ctx, fast_error);
    auto point = [&](double t, IntPoint& p, DoublePoint& g) {
        double w, o;
        section.grid_point(t, wf, of, p, g, w, o, nullptr, ctx, plain_error);
        return plain_error.ok();
    };
    path_detail::NoOracle none;
    path_detail::sample_line(section, point, none, plain, start, end, wf, first, last, plain_samples, ctx,
                             plain_error);
    EXPECT_EQ(fast_error.message, plain_error.message);
    EXPECT_GE(plain.size(), fewest);
    EXPECT_EQ(fast, plain);
    EXPECT_EQ(fast_samples.parameters, plain_samples.parameters);
    EXPECT_EQ(fast_samples.lengths, plain_samples.lengths);
    if (!recorded) return;
    ErrorHandler bare_error;
    std::vector<IntPoint> bare;
    PathSectionSamples bare_samples{{}, {}, false};
    section.sample(bare, start, end, wf, of, first, last, bare_samples, ctx, bare_error);
    EXPECT_EQ(bare_error.message, fast_error.message);
    EXPECT_EQ(bare, fast);
}

}  // namespace

// Sections with constant profiles sample through a shortcut (skipping chord tests that provably pass); the
// points, parameters and lengths must be those of the plain evaluation.
TEST_F(PathCurveTest, ConstantProfileSamplingMatchesPlainEvaluation) {
    const auto slice = [](double value, double start, double end) {
        return std::make_shared<SlicePathInterpolator>(ConstantPathInterpolator(value), start, end);
    };
    ErrorHandler build;
    const std::vector<std::shared_ptr<PathSection>> sections = {
        // Quarter turn, clockwise turns with endpoint corrections, a rotated circle, an ellipse.
        std::make_shared<ArcPathSection>(IntPoint{0, 0}, IntPoint{500000, 500000}, 0, 90, 0, 0, 10000,
                                         constant(50000), constant(0), context.tolerance),
        std::make_shared<ArcPathSection>(IntPoint{123457, -98765}, IntPoint{0, 0}, IntPoint{2000000, 2000000}, 90,
                                         -20, 0, 0, 10000, constant(50000), slice(30000, 0, 0.5), context.tolerance),
        std::make_shared<ArcPathSection>(IntPoint{1234567, 7654321}, IntPoint{100000, 100000}, 10, 370, 17, 0, 10000,
                                         slice(300000, 0.5, 1), constant(-20000), context.tolerance),
        std::make_shared<ArcPathSection>(IntPoint{-5000000, 3000000}, IntPoint{700000, 700000}, -45, -170, 0, 3, 10000,
                                         constant(1500000), constant(0), context.tolerance),
        std::make_shared<ArcPathSection>(IntPoint{0, 0}, IntPoint{300000, 900000}, 0, 120, 30, 0, 10000,
                                         constant(50000), constant(0), context.tolerance),
        std::make_shared<EulerPathSection>(IntPoint{1000, 2000}, 800000, 0, 75, 0.4, 0, 10000, constant(50000),
                                           constant(10000), build),
        // Euler bends: clockwise without a middle arc, corrected to an end point, wide against the radius
        // (the inner edge near the centre of curvature), fraction 0, and a turn of 300 degrees.
        std::make_shared<EulerPathSection>(IntPoint{-300000, 700000}, 2500000, 90, -60, 1.0, 0, 10000,
                                           constant(50000), constant(0), build),
        std::make_shared<EulerPathSection>(IntPoint{2301234, 1698765}, IntPoint{0, 0}, 2000000, -90, 0, 0.5, 0,
                                           10000, constant(50000), constant(-7000), build),
        std::make_shared<EulerPathSection>(IntPoint{0, 0}, 100000, 0, 120, 0.3, 0, 10000, constant(150000),
                                           slice(20000, 0, 1), build),
        std::make_shared<EulerPathSection>(IntPoint{5000, -5000}, 400000, 30, -150, 0, 0, 10000, constant(60000),
                                           constant(0), build),
        std::make_shared<EulerPathSection>(IntPoint{0, 0}, 3000000, 0, 300, 0.15, 0, 10000, constant(250000),
                                           constant(0), build),
        // Far from the origin (coordinates of 3e10), and polar angles of ten turns.
        std::make_shared<ArcPathSection>(IntPoint{30000012345, -20000006789}, IntPoint{1500000, 1500000}, 20, 110,
                                         0, 0, 10000, constant(50000), constant(3000), context.tolerance),
        std::make_shared<EulerPathSection>(IntPoint{-29999987654, 31234567890}, 4000000, 10, 95, 0.5, 0, 10000,
                                           constant(50000), constant(0), build),
        std::make_shared<ArcPathSection>(IntPoint{777, -555}, IntPoint{900000, 900000}, 3600, 3520, 0, 0, 10000,
                                         constant(40000), constant(0), context.tolerance),
        // Budgets of four chords, spent before the end: the error names the same point.
        std::make_shared<ArcPathSection>(IntPoint{0, 0}, IntPoint{500000, 500000}, 0, 90, 0, 0, 4, constant(50000),
                                         constant(0), context.tolerance),
        std::make_shared<EulerPathSection>(IntPoint{1000, 2000}, 800000, 0, 75, 0.4, 0, 4, constant(50000),
                                           constant(10000), build),
    };
    ASSERT_TRUE(build.ok());
    const std::pair<double, double> lines[] = {{0, 0}, {0, 1}, {0.5, 1}, {-0.5, 1}};
    const std::pair<double, double> ranges[] = {{0, 1}, {0.137, 0.861}};
    for (const GeometryContext& ctx : {GeometryContext{100, 500}, GeometryContext{100, 50}, GeometryContext{1, 5000},
                                       GeometryContext{10, 20}}) {
        for (std::size_t i = 0; i < sections.size(); i++) {
            const PathSection& section = *sections[i];
            for (const auto& [wf, of] : lines) {
                for (const auto& [start, end] : ranges) {
                    SCOPED_TRACE(testing::Message() << "section " << i << " line (" << wf << ", " << of << ") range "
                                                    << start << " grid " << ctx.grid << " tolerance "
                                                    << ctx.tolerance);
                    expect_same_as_plain(section, wf, of, start, end, start == 0, true, true, 3, ctx);
                }
            }
        }
    }
}

namespace {

// Edges of many generated bends at the usual grid and tolerance (radii 5 to 50 um, turns of 20 to 160
// degrees either way, widths 0.2 to 3 um, Euler fractions 0.1 to 1): the points must be those of the plain
// evaluation. `make(radius, start, turn, fraction, width, origin, build)` builds a shared bend, reporting to
// the handler `build`.
template <class Make>
void expect_generated_bends_match_plain(Make&& make) {
    const GeometryContext ctx{100, 500};
    uint64_t state = 12345;
    auto uniform = [&state](double low, double high) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return low + (high - low) * double(state >> 11) * 0x1.0p-53;
    };
    for (int bend = 0; bend < 600; bend++) {
        const int64_t radius = int64_t(uniform(5e5, 5e6));
        const double turn = uniform(20, 160) * (bend % 2 ? -1 : 1);
        const double start = uniform(-180, 180);
        const double fraction = uniform(0.1, 1.0);
        const double width = uniform(20000, 300000);
        const IntPoint origin{int64_t(uniform(-1e7, 1e7)), int64_t(uniform(-1e7, 1e7))};
        ErrorHandler build;
        const auto section = make(radius, start, turn, fraction, width, origin, build);
        ASSERT_TRUE(build.ok());
        for (const double wf : {0.5, -0.5}) {
            SCOPED_TRACE(testing::Message() << "bend " << bend << " radius " << radius << " turn " << turn
                                            << " fraction " << fraction << " width " << width << " edge " << wf);
            expect_same_as_plain(*section, wf, 1, 0, 1, false, false, false, 5, ctx);
        }
    }
}

}  // namespace

// Edges of many Euler bends, where the edge chords' tests are often decided from the snapping moves of their
// ends and the side of the chords on which the bend lies; every third bend is reflected afterwards (which
// turns it the other way) and every fifth is magnified by -1.
TEST_F(PathCurveTest, EulerEdgeChordsMatchPlainEvaluation) {
    const GeometryContext ctx{100, 500};
    int made = 0;
    expect_generated_bends_match_plain([&](int64_t radius, double start, double turn, double fraction, double width,
                                           const IntPoint& origin, ErrorHandler& build) {
        auto bend = std::make_shared<EulerPathSection>(origin, radius, start, start + turn, fraction, 0, 10000,
                                                       constant(width), constant(0), build);
        const int k = made++;
        if (k % 3 == 1 || k % 5 == 2)
            bend->transform(IntPoint{0, 0}, 0.0, k % 5 == 2 ? -1.0 : 1.0, k % 3 == 1, ctx, build);
        return bend;
    });
}

// Bends sampled before a change of their shape (reflection, magnification by -1 or 1.5, rotation, translation)
// sample as the plain evaluation of the changed shape after it: what sampling keeps of a shape for its lines
// must not outlive the shape.
TEST_F(PathCurveTest, EulerEdgesSampledBeforeATransformMatchPlainEvaluationAfterIt) {
    const GeometryContext ctx{100, 500};
    struct Change {
        IntPoint translation;
        double rotation, magnification;
        bool reflection;
    };
    const Change changes[] = {{{0, 0}, 0.0, 1.0, true},
                              {{0, 0}, 0.0, -1.0, false},
                              {{0, 0}, 0.0, 1.5, false},
                              {{0, 0}, 37.0, 1.0, false},
                              {{250000, -120000}, 0.0, 1.0, false}};
    struct Bend {
        int64_t radius;
        double start, end, fraction;
    };
    const Bend bends[] = {{2000000, 30, -140, 0.6}, {800000, -45, 75, 0.25}, {1200000, 90, 30, 1.0}};
    for (const Change& c : changes) {
        for (const Bend& b : bends) {
            SCOPED_TRACE(testing::Message() << "bend " << b.start << " to " << b.end << " rotation " << c.rotation
                                            << " magnification " << c.magnification << " reflection "
                                            << c.reflection);
            ErrorHandler build;
            EulerPathSection bend(IntPoint{1234, -5678}, b.radius, b.start, b.end, b.fraction, 0, 10000,
                                  constant(60000), constant(0), build);
            std::vector<IntPoint> before;
            PathSectionSamples samples{{}, {}, false};
            bend.sample(before, 0, 1, 0.5, 1, false, false, samples, ctx, build);
            bend.transform(c.translation, c.rotation, c.magnification, c.reflection, ctx, build);
            ASSERT_TRUE(build.ok());
            for (const double wf : {0.5, -0.5}) expect_same_as_plain(bend, wf, 1, 0, 1, false, false, false, 5, ctx);
        }
    }
}

// Euler bends' edges at tolerances of 1.5 to 30 grid steps, on both sides of the spine and beside it: the
// chords whose first third the bend's curvature bound certifies without evaluating it must be those the
// plain evaluation accepts.
TEST_F(PathCurveTest, EulerEdgeThirdsMatchPlainEvaluationAcrossTolerances) {
    struct Bend {
        int64_t radius;
        double start, end, fraction;
    };
    const Bend bends[] = {{500000, 0, 90, 1.0}, {2000000, 30, -140, 0.6}, {800000, -45, 75, 0.25},
                          {5000000, 10, 170, 0.9}, {1200000, 90, 30, 0.5}};
    const double offsets[] = {-150000, -40000, 0, 40000, 150000};
    const double grid_steps[] = {1.5, 2, 3, 5, 8, 15, 30};
    for (const int64_t grid : {int64_t(10), int64_t(100)}) {
        for (const double steps : grid_steps) {
            const GeometryContext ctx{grid, int64_t(steps * double(grid))};
            for (std::size_t i = 0; i < std::size(bends); i++) {
                const Bend& b = bends[i];
                for (const double offset : offsets) {
                    ErrorHandler build;
                    const EulerPathSection bend(IntPoint{1234, -5678}, b.radius, b.start, b.end, b.fraction, 0, 10000,
                                                constant(60000), constant(offset), build);
                    ASSERT_TRUE(build.ok());
                    for (const double wf : {0.5, -0.5}) {
                        SCOPED_TRACE(testing::Message() << "bend " << i << " offset " << offset << " edge " << wf
                                                        << " grid " << grid << " tolerance " << ctx.tolerance);
                        expect_same_as_plain(bend, wf, 1, 0, 1, true, true, false, 3, ctx);
                    }
                }
            }
        }
    }
}

// Edges far from the spine of tight Euler bends (up to 0.8 of the radius on either side) at loose
// tolerances: long chords on the spirals, where the edge's distance from a chord also grows with the turn of
// the tangent times the growth of the curvature. The chords certified without evaluating their tested points
// must be those the plain evaluation accepts.
TEST_F(PathCurveTest, EulerEdgesFarFromTheSpineMatchPlainEvaluation) {
    struct Bend {
        int64_t radius;
        double start, end, fraction;
    };
    const Bend bends[] = {{100000, 0, 90, 1.0}, {100000, 20, -130, 0.5}, {300000, -60, 60, 0.8},
                          {250000, 45, 170, 0.25}, {150000, 90, -45, 0.95}};
    const double reaches[] = {-0.8, -0.5, -0.2, 0.2, 0.5, 0.8};  // the edge's distance over the radius
    for (const int64_t tolerance : {int64_t(300), int64_t(1500), int64_t(6000)}) {
        const GeometryContext ctx{100, tolerance};
        for (std::size_t i = 0; i < std::size(bends); i++) {
            const Bend& b = bends[i];
            for (const double reach : reaches) {
                ErrorHandler build;
                const EulerPathSection bend(IntPoint{-4321, 8765}, b.radius, b.start, b.end, b.fraction, 0, 10000,
                                            constant(20000), constant(reach * double(b.radius)), build);
                ASSERT_TRUE(build.ok());
                for (const double wf : {0.5, -0.5}) {
                    SCOPED_TRACE(testing::Message() << "bend " << i << " reach " << reach << " edge " << wf
                                                    << " tolerance " << tolerance);
                    expect_same_as_plain(bend, wf, 1, 0, 1, false, false, false, 3, ctx);
                }
            }
        }
    }
}

// Edges of many circular arcs, whose chord tests work out each chord angle's sines and cosines once (halved
// angles from the doubled ones) and whose quick points turn reference points by a fixed angle.
TEST_F(PathCurveTest, CircularEdgeChordsMatchPlainEvaluation) {
    const GeometryContext ctx{100, 500};
    expect_generated_bends_match_plain([&ctx](int64_t radius, double start, double turn, double, double width,
                                              const IntPoint& origin, ErrorHandler&) {
        return std::make_shared<ArcPathSection>(origin, IntPoint{radius, radius}, start, start + turn, 0, 0, 10000,
                                                constant(width), constant(0), ctx.tolerance);
    });
}

// Circular edges of thousands of chords, whose points are turned from the ones before in long runs: over
// whole turns either way, with an end correction, a wide edge near the centre, and far from the origin.
TEST_F(PathCurveTest, CircularEdgeChordsMatchPlainEvaluationOverLongRuns) {
    struct Case {
        GeometryContext context;
        IntPoint start, end_shift;
        int64_t radius;
        double initial, final, width, offset;
    };
    const Case cases[] = {
        {{1, 5}, {0, 0}, {0, 0}, 50000000, 0, 350, 200000, 0},
        {{10, 20}, {123456, -654321}, {37, -53}, 20000000, 90, -260, 4000000, 15000},
        {{100, 500}, {4000000000000, -3000000000000}, {0, 0}, 300000000, 10, 100, 50000, 0},
        {{100, 500}, {-777, 555}, {2300, 1700}, 2000000, 0, 270, 3900000, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        const ArcPathSection plain(c.start, IntPoint{c.radius, c.radius}, c.initial, c.final, 0, 0, 100000,
                                   constant(c.width), constant(c.offset), c.context.tolerance);
        const IntPoint end = snap_double_point(spine_at(plain, 1.0), c.context.grid) + c.end_shift;
        const ArcPathSection arc(end, c.start, IntPoint{c.radius, c.radius}, c.initial, c.final, 0, 0, 100000,
                                 constant(c.width), constant(c.offset), c.context.tolerance);
        for (const double wf : {0.5, -0.5}) {
            for (const auto& [from, to] : {std::pair{0.0, 1.0}, std::pair{0.2, 0.9}}) {
                SCOPED_TRACE(testing::Message() << "case " << i << " edge " << wf << " range " << from);
                expect_same_as_plain(arc, wf, 1, from, to, false, false, false, 50, c.context);
            }
        }
    }
}
