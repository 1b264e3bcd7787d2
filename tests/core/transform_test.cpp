/*
 * Checks the integer geometry helpers: point transformations, convex hulls, arc and ellipse
 * sampling, and the recognition of rings as boxes or circles. Tables of named cases pin exact
 * results, while loops over many inputs compare a fast routine with a simpler calculation of the
 * same answer. Tolerance and grid come from a GeometryContext set up inside the tests, and the
 * tolerance decides how many vertices a curve needs. The circle tests build on this link: rings
 * are sampled with a chosen vertex count, shifted or dented, and then handed to the recogniser.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "geometry/transform.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {

// One row of the table below. The expected points fix the order of the steps: reflection negates y
// first, then come magnification, counter-clockwise rotation in degrees, and translation last. For
// example (3, 5) reflected is (3, -5), and a turn by 90 degrees takes it to (5, 3); turning first
// would give (-5, -3).
struct TransformCase {
    const char* name;
    IntPoint point;
    IntPoint translation;
    double rotation;
    double magnification;
    bool reflection;
    IntPoint expected;
};

class TransformPoints : public ::testing::TestWithParam<TransformCase> {};

TEST_P(TransformPoints, MapsPoint) {
    const auto& c = GetParam();
    EXPECT_EQ(transform_point(c.point, c.translation, c.rotation, c.magnification, c.reflection), c.expected);
    // The list version must agree with the single-point one, so both run on the same case.
    const auto list = transform_points({c.point, c.point}, c.translation, c.rotation, c.magnification, c.reflection);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], c.expected);
}

// Doubles of this size are 512 apart, so a detour through floating point would lose the final 1.
constexpr int64_t BIG = 4000000000000000001;  // beyond double precision

// Quarter turns with magnification 1 must be exact. The "general" rows leave that path by a
// slightly different angle or scale, and their results are rounded with halves going away from
// zero: 5 * 0.5 = 2.5 gives 3, and -2.5 gives -3. At radius 100000 the extra 0.000001 degrees
// shifts x by only about 0.002, which rounds to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransformPoints,
    ::testing::Values(
        TransformCase{"r90", {1, 0}, {10, 20}, 90, 1, false, {10, 21}},
        TransformCase{"r180", {3, 5}, {0, 0}, 180, 1, false, {-3, -5}},
        TransformCase{"rminus90", {3, 5}, {0, 0}, -90, 1, false, {5, -3}},
        TransformCase{"r270", {3, 5}, {0, 0}, 270, 1, false, {5, -3}},
        TransformCase{"r450", {1, 0}, {10, 20}, 450, 1, false, {10, 21}},
        TransformCase{"reflect", {3, 5}, {7, 7}, 0, 1, true, {10, 2}},
        TransformCase{"reflect90", {3, 5}, {0, 0}, 90, 1, true, {5, 3}},
        TransformCase{"reflect_minus270", {3, 5}, {0, 0}, -270, 1, true, {5, 3}},
        // Exact integers where doubles would round.
        TransformCase{"exact_big", {BIG, -BIG}, {1, 1}, 90, 1, false, {BIG + 1, BIG + 1}},
        TransformCase{"general_rounds", {100000, 0}, {0, 0}, 90.000001, 1, false, {0, 100000}},
        TransformCase{"general_magnification", {3, 0}, {0, 0}, 0, 1.0000001, false, {3, 0}},
        TransformCase{"general_half_away", {5, 0}, {0, 0}, 0, 0.5, false, {3, 0}},
        TransformCase{"general_half_away_negative", {-5, 0}, {0, 0}, 0, 0.5, false, {-3, 0}},
        TransformCase{"rotation45", {1000000, 0}, {0, 0}, 45, 1, false, {707107, 707107}},
        TransformCase{"negative_magnification", {3, 5}, {0, 0}, 0, -2, false, {-6, -10}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TransformPoints, GeneralPathTakenJustOffNinetyDegrees) {
    // 90.000001 degrees turns (1e9, 0) visibly away from the y axis.
    const IntPoint p = transform_point({1000000000, 0}, {0, 0}, 90.000001, 1, false);
    // The shift is about -17.45 here, so x is -17. A quarter-turn test with too wide a margin
    // would treat the angle as 90 degrees and give 0.
    EXPECT_EQ(p.x, std::llround(std::cos(90.000001 / 180 * std::numbers::pi) * 1e9));
    EXPECT_NE(p.x, 0);
}

// Leaving the 64-bit range gives the nearest end of the range and a false return, whether
// translation or magnification causes it. Landing exactly on the end, as max - 10 + 10 does, is
// still in range.
TEST(TransformPoints, OverflowIsClampedAndReported) {
    std::vector<IntPoint> result;
    const int64_t max = std::numeric_limits<int64_t>::max();
    EXPECT_FALSE(transform_points_checked({{max, 0}}, result, {10, 0}, 0, 1, false));
    EXPECT_EQ(result[0].x, max);
    EXPECT_FALSE(transform_points_checked({{max, 0}}, result, {0, 0}, 0, 4, false));
    EXPECT_EQ(result[0].x, max);
    EXPECT_TRUE(transform_points_checked({{max - 10, 0}}, result, {10, 0}, 0, 1, false));
    EXPECT_EQ(result[0].x, max);
}

// A ring turned by quarter turns gives, point by point, what the single-point transformation gives, and
// reports leaving the range exactly when one of them does: points at the ends of the range, reflected,
// with translations that push them out or bring a reflected end back in.
TEST(TransformPoints, QuarterTurnRingsAgreeWithSinglePointsAtTheRangeEnds) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    // Negating min gives max + 1, which does not fit. Yet (0, min) reflected and then moved by
    // (min, min) has y = max + 1 + min = 0, so whether a point leaves the range depends on the
    // final sum and not on a step before it.
    const std::vector<IntPoint> points{{0, 0}, {3, -5}, {max, 0}, {0, max}, {min, 0}, {0, min}, {min, min},
                                       {max, min}, {-max, 7}, {max / 2, -(max / 2)}};
    const IntPoint translations[] = {{0, 0}, {10, -10}, {-1, 1}, {max, max}, {min, min}, {max, min}, {min, 0}};
    // Negative angles and 450 are included because they must reduce to the same quarter turns as
    // their equivalents between 0 and 270.
    for (const double rotation : {0.0, 90.0, 180.0, 270.0, -90.0, -180.0, -270.0, 450.0}) {
        for (const bool reflection : {false, true}) {
            for (const IntPoint& t : translations) {
                std::vector<IntPoint> ring;
                const bool ok = transform_points_checked(points, ring, t, rotation, 1.0, reflection);
                ASSERT_EQ(ring.size(), points.size());
                bool any_out = false;
                for (std::size_t i = 0; i < points.size(); i++) {
                    // Starts as false for each point, so that a flag from one point cannot be
                    // counted for another.
                    bool out = false;
                    const IntPoint one = transform_point(points[i], t, rotation, 1.0, reflection, out);
                    any_out = any_out || out;
                    EXPECT_EQ(ring[i], one) << rotation << " " << reflection << " point " << i << " by (" << t.x
                                            << ", " << t.y << ")";
                }
                // A single point out of range is enough to make the whole ring report false.
                EXPECT_EQ(ok, !any_out) << rotation << " " << reflection << " by (" << t.x << ", " << t.y << ")";
            }
        }
    }
}

TEST(TransformDouble, ReflectionOnlyInSinglePoint) {
    // Reflected to (1.5, -2), turned to (2, 1.5), then moved to (3, 2.5). The list version below
    // takes no reflection: (1.5, 2) doubled is (3, 4), turned is (-4, 3), and moved is (-3, 4).
    const DoublePoint p = transform_double_point({1.5, 2.0}, {1, 1}, 90, 1, true);
    EXPECT_DOUBLE_EQ(p.x, 3.0);
    EXPECT_DOUBLE_EQ(p.y, 2.5);
    const auto list = transform_double_points({{1.5, 2.0}}, {1, 1}, 90, 2);
    EXPECT_DOUBLE_EQ(list[0].x, -3.0);
    EXPECT_DOUBLE_EQ(list[0].y, 4.0);
}

// Two values are equal when their difference is a whole number of periods, whatever their signs:
// 90 - 450 is -360, and -90 - 270 is -360 too.
TEST(EqualModulo, Periods) {
    EXPECT_TRUE(equal_modulo(90, 450, 360));
    EXPECT_TRUE(equal_modulo(-90, 270, 360));
    EXPECT_FALSE(equal_modulo(90, 91, 360));
}

// The expected ring is compared element by element, so a row fixes the starting point and the
// direction as well as the set of vertices.
struct HullCase {
    const char* name;
    std::vector<IntPoint> input;
    std::vector<IntPoint> expected;
};

class ConvexHull : public ::testing::TestWithParam<HullCase> {};

TEST_P(ConvexHull, Vertices) { EXPECT_EQ(convex_hull(GetParam().input), GetParam().expected); }

// Rotates a ring so that its lexicographically smallest point comes first.
std::vector<IntPoint> canonical(std::vector<IntPoint> ring) {
    // Turns the ring without reversing it, so comparing two canonical rings still tells clockwise
    // from counter-clockwise.
    std::rotate(ring.begin(), std::min_element(ring.begin(), ring.end()), ring.end());
    return ring;
}

// The two- and three-point inputs come back as they were, with the duplicate and the clockwise
// order kept. Longer inputs on one line shrink to their two end points, the lexicographically
// smaller first, whatever the slope or input order.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvexHull,
    ::testing::Values(
        HullCase{"three_clockwise", {{0, 0}, {0, 10}, {10, 0}}, {{0, 0}, {0, 10}, {10, 0}}},
        HullCase{"two_with_duplicate", {{5, 5}, {5, 5}}, {{5, 5}, {5, 5}}},
        HullCase{"negative_slope", {{0, 30}, {10, 20}, {20, 10}, {30, 0}}, {{0, 30}, {30, 0}}},
        HullCase{"positive_slope", {{20, 20}, {0, 0}, {10, 10}, {30, 30}}, {{0, 0}, {30, 30}}},
        HullCase{"horizontal", {{5, 7}, {1, 7}, {9, 7}, {3, 7}}, {{1, 7}, {9, 7}}},
        HullCase{"vertical", {{2, 5}, {2, -1}, {2, 9}, {2, 0}}, {{2, -1}, {2, 9}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The centre, the inner point and (500000, 0), which lies in the middle of an edge, must all
// disappear: only true corners are vertices. The hull may start at any corner, hence the canonical
// form.
TEST(ConvexHullShapes, SquareWithCentreAndEdgePointsIsCounterClockwise) {
    const std::vector<IntPoint> input = {{0, 0}, {500000, 500000}, {1000000, 0}, {1000000, 1000000},
                                         {0, 1000000}, {500000, 0}, {300000, 700000}};
    const auto hull = canonical(convex_hull(input));
    const std::vector<IntPoint> expected = {{0, 0}, {1000000, 0}, {1000000, 1000000}, {0, 1000000}};
    EXPECT_EQ(hull, expected);
}

TEST(ConvexHullShapes, RandomCloudHullContainsAllPoints) {
    std::vector<IntPoint> points;
    uint64_t state = 12345;
    for (int i = 0; i < 2000; i++) {
        // A linear congruential step that relies on unsigned wrap-around. The fixed seed gives the
        // same cloud on every run, and the upper bits are used because the low bits of such a
        // generator repeat after short periods.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves 24 bits, and the remainder minus 1000000 puts the coordinate between
        // -1000000 and 999999.
        const int64_t x = int64_t(state >> 40) % 2000000 - 1000000;
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const int64_t y = int64_t(state >> 40) % 2000000 - 1000000;
        points.push_back({x, y});
    }
    const auto hull = convex_hull(points);
    // The loop below would prove nothing for an empty hull, so a real polygon is required first.
    ASSERT_GE(hull.size(), 3u);
    for (std::size_t i = 0; i < hull.size(); i++) {
        const IntPoint& a = hull[i];
        const IntPoint& b = hull[(i + 1) % hull.size()];
        for (const auto& p : points) {
            // Twice the signed area of the triangle a, b, p. In a counter-clockwise hull the
            // inside lies to the left of each edge, so the value is positive for inner points and
            // 0 for points on the edge.
            const __int128 cross = __int128(b.x - a.x) * (p.y - a.y) - __int128(b.y - a.y) * (p.x - a.x);
            ASSERT_GE(cross, 0) << "point outside hull edge " << i;
        }
    }
}

// Span is in radians and may be negative; radius is in the same units as the tolerance.
struct SegmentCountCase {
    double span;
    double radius;
    uint64_t expected;
};

class ArcSegmentCount : public ::testing::TestWithParam<SegmentCountCase> {};

TEST_P(ArcSegmentCount, AtDefaultTolerance) {
    GeometryContext context;
    context.tolerance = 500;
    EXPECT_EQ(arc_segment_count(GetParam().span, GetParam().radius, context.tolerance), GetParam().expected);
}

constexpr double TWO_PI = 2 * std::numbers::pi;

// The full-turn counts match pi / acos(1 - tolerance / radius), rounded to nearest. For radius
// 100000 that is pi / acos(0.995) = 31.4, so 31, and a quarter of it is 7.85, so 8. Radius 500
// gives pi / (pi / 2) = 2, and radius 250 gives pi / pi = 1. A zero radius still yields one
// segment and a zero span none, while the sign of the span has no effect.
INSTANTIATE_TEST_SUITE_P(Cases, ArcSegmentCount,
                         ::testing::Values(SegmentCountCase{TWO_PI, 100000, 31}, SegmentCountCase{TWO_PI, 1000000, 99},
                                           SegmentCountCase{TWO_PI, 500, 2}, SegmentCountCase{TWO_PI, 250, 1},
                                           SegmentCountCase{TWO_PI, 0, 1}, SegmentCountCase{-TWO_PI, 100000, 31},
                                           SegmentCountCase{std::numbers::pi / 2, 100000, 8},
                                           SegmentCountCase{0, 100000, 0}));

TEST(ArcSegmentCount, FollowsTolerance) {
    GeometryContext context;
    context.tolerance = 5;
    // pi / sqrt(2 * tolerance / r) for r much larger than the tolerance
    EXPECT_NEAR(double(arc_segment_count(TWO_PI, 1e6, context.tolerance)), std::numbers::pi / std::sqrt(2 * 5 / 1e6), 1.0);
}

TEST(ArcPoints, CountFollowsToleranceAndEndsAreIncluded) {
    GeometryContext context;
    context.tolerance = 500;
    const auto points = arc_points(100000, 0, std::numbers::pi / 2, {1000, 2000}, context.tolerance);
    // The count is a number of points with both ends included, so these eight points bound seven
    // chords.
    ASSERT_EQ(points.size(), 8u);
    EXPECT_EQ(points.front(), (IntPoint{101000, 2000}));
    EXPECT_EQ(points.back(), (IntPoint{1000, 102000}));
    // Rounding moves a coordinate by at most half a unit, which changes the distance to the centre
    // by less than 1.
    for (const auto& p : points) EXPECT_NEAR(std::hypot(p.x - 1000.0, p.y - 2000.0), 100000, 1.0);
    // A radius far below the tolerance still gives the two end points.
    EXPECT_EQ(arc_points(10, 0, 0.1, {0, 0}, context.tolerance).size(), 2u);
    context.tolerance = 50;
    EXPECT_EQ(arc_points(100000, 0, std::numbers::pi / 2, {0, 0}, context.tolerance).size(), arc_segment_count(std::numbers::pi / 2, 100000, context.tolerance));
}

TEST(EllipsePoints, CountsAndDirection) {
    GeometryContext context;
    context.tolerance = 500;
    // A vertex count of 0 asks for one derived from the tolerance, and three is the least
    // returned, even for an ellipse of no size.
    EXPECT_EQ(ellipse_points({0, 0}, 0, false, context.tolerance).size(), 3u);
    // The larger half axis sets the count: 31 is what radius 100000 needs, while 50000 would need
    // only 22. A non-zero count, as on the next line, takes precedence over the tolerance.
    EXPECT_EQ(ellipse_points({100000, 50000}, 0, false, context.tolerance).size(), 31u);
    EXPECT_EQ(ellipse_points({100000, 50000}, 40, false, context.tolerance).size(), 40u);
    const auto ccw = ellipse_points({100000, 50000}, 4, false, context.tolerance);
    EXPECT_EQ(ccw[0], (IntPoint{100000, 0}));
    EXPECT_GT(ccw[1].y, 0);
    // The flag reverses the direction, which the sign of the second vertex's y reveals: a quarter
    // turn from (100000, 0) goes up when counter-clockwise and down when clockwise.
    const auto cw = ellipse_points({100000, 50000}, 4, true, context.tolerance);
    EXPECT_LT(cw[1].y, 0);
}

TEST(EllipticalArc, ParameterKeepsTurnsAndEnds) {
    GeometryContext context;
    EXPECT_DOUBLE_EQ(ellipse_angle_to_parameter(0.3, 2, 2), 0.3);
    // The parameter of an ellipse is not its polar angle. With half axes 2 and 1, tan t = 2 *
    // tan(45 degrees) = 2, so t is about 1.107 and not 0.785. On a circle, as in the line above,
    // the two are the same.
    const double t = ellipse_angle_to_parameter(std::numbers::pi / 4, 2, 1);
    // The point (2 cos t, sin t) lies on the 45 degree ray.
    EXPECT_NEAR(2 * std::cos(t), std::sin(t), 1e-12);
    // A full turn added to the angle must come through as a full turn in the parameter; a bare
    // arctangent would drop it, and arcs of more than one turn would lose their length.
    EXPECT_NEAR(ellipse_angle_to_parameter(std::numbers::pi / 4 + TWO_PI, 2, 1), t + TWO_PI, 1e-12);
    const auto arc = elliptical_arc_points(200000, 100000, 0, std::numbers::pi / 2, 0, context.tolerance);
    EXPECT_EQ(arc.front(), (IntPoint{200000, 0}));
    EXPECT_EQ(arc.back(), (IntPoint{0, 100000}));
    // With an explicit count of 5, the tolerance no longer decides, even for this tiny arc.
    EXPECT_EQ(elliptical_arc_points(10, 10, 0, 0.1, 5, context.tolerance).size(), 5u);
}

// The box field has meaning only in rows where accepted is true; the test ignores it otherwise.
struct BoxCase {
    const char* name;
    std::vector<IntPoint> ring;
    bool accepted;
    IntBox box;
};

class RingAsBox : public ::testing::TestWithParam<BoxCase> {};

TEST_P(RingAsBox, Recognises) {
    IntBox box{};
    EXPECT_EQ(ring_as_box(GetParam().ring, box), GetParam().accepted);
    if (GetParam().accepted) {
        EXPECT_EQ(box, GetParam().box);
    }
}

// A box is exactly four points, in either direction and from any corner, and it may have zero
// size. Repeating the first point to close the ring makes five points and is refused, as is a
// four-point ring with slanted sides.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingAsBox,
    ::testing::Values(BoxCase{"ccw", {{0, 0}, {10, 0}, {10, 5}, {0, 5}}, true, {{0, 0}, {10, 5}}},
                      BoxCase{"cw", {{10, 5}, {10, 0}, {0, 0}, {0, 5}}, true, {{0, 0}, {10, 5}}},
                      BoxCase{"degenerate", {{3, 3}, {3, 3}, {3, 3}, {3, 3}}, true, {{3, 3}, {3, 3}}},
                      BoxCase{"five_points", {{0, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}}, false, {}},
                      BoxCase{"rhombus", {{0, 0}, {10, 5}, {0, 10}, {-10, 5}}, false, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RingAsCircle, RecognisesAndRejects) {
    GeometryContext context;
    context.tolerance = 500;
    context.grid = 100;
    std::vector<IntPoint> ring = ellipse_points({1000000, 1000000}, 0, false, context.tolerance);
    // Moves the ring off the origin, so that the centre has to be found from the vertices.
    for (auto& p : ring) p += IntPoint{300000, -200000};
    IntPoint centre{};
    int64_t radius = 0;
    ASSERT_TRUE(ring_as_circle(ring, context, centre, radius));
    EXPECT_NEAR(double(centre.x), 300000, 2);
    EXPECT_NEAR(double(centre.y), -200000, 2);
    EXPECT_NEAR(double(radius), 1000000, 300);

    std::vector<IntPoint> dented = ring;
    // Pulls one vertex 1 % towards the centre. That is about 10000 units against a tolerance of
    // 500, so one bad vertex must be enough for refusal.
    dented[5] = {(dented[5].x - 300000) * 99 / 100 + 300000, (dented[5].y + 200000) * 99 / 100 - 200000};
    EXPECT_FALSE(ring_as_circle(dented, context, centre, radius));

    std::vector<IntPoint> sparse;
    // Every second vertex still lies on the circle, but half the count is too coarse for this
    // radius at the given tolerance.
    for (std::size_t i = 0; i < ring.size(); i += 2) sparse.push_back(ring[i]);
    EXPECT_FALSE(ring_as_circle(sparse, context, centre, radius));

    EXPECT_FALSE(ring_as_circle({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, context, centre, radius));
    // Points on one line determine no circle, so the fit has no solution and must be refused
    // rather than divided out.
    EXPECT_FALSE(ring_as_circle({{0, 0}, {10, 0}, {20, 0}, {30, 0}, {40, 0}}, context, centre, radius));
}

// Regular rings with exactly the vertex count their radius needs are circles; one vertex fewer is not.
TEST(RingAsCircle, VertexCountThreshold) {
    GeometryContext context;
    context.tolerance = 500;
    context.grid = 100;
    int checked = 0;
    // Integer growth by a quarter: 3000, 3750, 4687 and so on, which covers small and large vertex
    // counts in a few dozen steps.
    for (int64_t r = 3000; r < 20000000; r = r * 5 / 4) {
        const uint64_t n = arc_segment_count(2.0 * std::numbers::pi, double(r), context.tolerance);
        // Radii whose neighbourhood needs the same count, so that the fitted radius cannot change it.
        if (n < 6 || arc_segment_count(2.0 * std::numbers::pi, double(r - 3), context.tolerance) != n ||
            arc_segment_count(2.0 * std::numbers::pi, double(r + 3), context.tolerance) != n)
            continue;
        for (const uint64_t count : {n, n - 1}) {
            // The huge tolerance has no part in the result, because the explicit count sets the
            // number of vertices; the next line makes sure of that.
            std::vector<IntPoint> ring = ellipse_points({r, r}, uint32_t(count), false, int64_t(1) << 40);
            ASSERT_EQ(ring.size(), count);
            for (auto& p : ring) p += IntPoint{-700000, 4100000};
            IntPoint centre{};
            int64_t radius = 0;
            EXPECT_EQ(ring_as_circle(ring, context, centre, radius), count == n) << "r " << r << " count " << count;
            if (count == n) {
                EXPECT_NEAR(double(radius), double(r), 3) << r;
            }
        }
        checked++;
    }
    // Guards against the filter above skipping so many radii that the loop would pass without
    // testing anything.
    EXPECT_GT(checked, 10);
}


// The circle test in its plain form: the least-squares centre from running sums, the mean distance as the
// radius, then every vertex within the tolerance of it (by its root) and no edge longer than a chord.
bool plain_ring_as_circle(const std::vector<IntPoint>& ring, const GeometryContext& context, IntPoint& centre,
                          int64_t& radius) {
    const std::size_t n = ring.size();
    // Four points are refused outright, otherwise the corners of a square or rectangle would fit a
    // circle exactly.
    if (n < 5) return false;
    double mx = 0, my = 0;
    for (const auto& p : ring) mx += double(p.x), my += double(p.y);
    mx /= double(n);
    my /= double(n);
    double suu = 0, svv = 0, suv = 0, su = 0, sv = 0;
    for (const auto& p : ring) {
        // Working relative to the mean makes the sums of u and v vanish, which removes the
        // constant term from the fit, and it keeps the squares small when the ring lies far from
        // the origin.
        const double u = double(p.x) - mx, v = double(p.y) - my, q = u * u + v * v;
        // Sums for the least-squares fit of 2au + 2bv + c = u² + v², where (a, b) is the centre
        // relative to the mean. They form two linear equations: a * suu + b * suv = su and a * suv
        // + b * svv = sv.
        suu += 4 * u * u, svv += 4 * v * v, suv += 4 * u * v, su += 2 * u * q, sv += 2 * v * q;
    }
    const double d = svv * suu - suv * suv;
    // The determinant is compared with the size of its own terms, so the test does not depend on
    // scale. For points on a slanted line the two products nearly cancel, and on a horizontal or
    // vertical line both are 0, which the first condition catches before the division.
    if (std::fabs(suv * suv) + std::fabs(svv * suu) == 0 || (std::fabs(suv * suv) + std::fabs(svv * suu)) * 1e-8 >= std::fabs(d))
        return false;
    // Cramer's rule for the two equations, with the mean added back to return to the original
    // coordinates.
    const double cx = (su * svv - sv * suv) / d + mx, cy = (sv * suu - su * suv) / d + my;
    double r = 0;
    for (const auto& p : ring) r += std::sqrt((double(p.x) - cx) * (double(p.x) - cx) + (double(p.y) - cy) * (double(p.y) - cy));
    const int64_t ir = std::llround(std::round(r / double(n)));
    const IntPoint c{std::llround(std::round(cx)), std::llround(std::round(cy))};
    // The vertex count is judged against the rounded radius, the same value that is returned.
    if (ir <= 0 || double(n) < double(arc_segment_count(2 * std::numbers::pi, double(ir), context.tolerance)))
        return false;
    // The side of a regular n-sided ring of this radius, plus two grid steps for snapped vertices.
    // For radius 100000, n = 31 and grid 100 it is about 20234 + 200. It refuses rings that have
    // enough vertices but bunch them together and leave a long gap.
    const double e = 2.0 * double(ir) * std::sin(std::numbers::pi / double(n)) + 2.0 * double(context.grid);
    // Starting from the last vertex makes the closing edge go through the length check too.
    const IntPoint* previous = &ring.back();
    for (const auto& p : ring) {
        const double dx = double(p.x) - double(c.x), dy = double(p.y) - double(c.y);
        // Distances are taken from the rounded centre, so that the verdict matches the centre and
        // radius handed back.
        if (std::fabs(std::sqrt(dx * dx + dy * dy) - double(ir)) > double(context.tolerance)) return false;
        const double ex = double(p.x) - double(previous->x), ey = double(p.y) - double(previous->y);
        if (ex * ex + ey * ey > e * e) return false;
        previous = &p;
    }
    // The outputs are written only on acceptance, which is why the comparison below looks at them
    // only then.
    centre = c;
    radius = ir;
    return true;
}

// Rings with vertices moved to about the tolerance from the circle, near the origin (exact integer
// shortcuts) and far from it (doubles throughout): the test decides as its plain form does.
TEST(RingAsCircle, DecidesAsThePlainForm) {
    GeometryContext context;
    context.tolerance = 500;
    context.grid = 100;
    uint64_t state = 12345;
    // Gives a value from 0 to range - 1, taken from the upper 31 bits of the state.
    const auto next = [&](uint64_t range) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % range;
    };
    int accepted = 0, refused = 0;
    for (const int64_t offset : {int64_t(0), int64_t(3) << 24, int64_t(1) << 40}) {
        for (int k = 0; k < 3000; k++) {
            const int64_t r = 2000 + int64_t(next(200000));
            // At least as many vertices as the radius needs, plus up to 29 more, so refusals come
            // mostly from the moved vertices and not from the count.
            const std::size_t n =
                std::max<std::size_t>(10, arc_segment_count(2 * std::numbers::pi, double(r), 500)) + next(30);
            // One or two vertices moved by about the tolerance, in or out.
            const std::size_t moved[] = {next(n), next(3) == 0 ? next(n) : n};
            std::vector<IntPoint> ring;
            for (std::size_t i = 0; i < n; i++) {
                const double a = 2 * std::numbers::pi * double(i) / double(n);
                double d = double(r);
                // The shift is between 440 and 559, on both sides of the tolerance of 500. The
                // fitted centre and radius shift with the vertex as well, so the verdict cannot be
                // read from the shift alone and is left to the plain form.
                if (i == moved[0] || i == moved[1]) d += (440.0 + double(next(120))) * (next(2) ? 1 : -1);
                ring.push_back({offset + std::llround(d * std::cos(a)), -offset + std::llround(d * std::sin(a))});
            }
            IntPoint c1{}, c2{};
            int64_t r1 = 0, r2 = 0;
            const bool plain = plain_ring_as_circle(ring, context, c1, r1);
            ASSERT_EQ(ring_as_circle(ring, context, c2, r2), plain) << "offset " << offset << " ring " << k;
            if (plain) {
                EXPECT_EQ(c2, c1);
                EXPECT_EQ(r2, r1);
            }
            (plain ? accepted : refused)++;
        }
    }
    // Of the 9000 rings, both verdicts must be frequent; agreement would mean little if nearly all
    // rings fell on one side.
    EXPECT_GT(accepted, 1500);
    EXPECT_GT(refused, 1500);
}

}  // namespace
