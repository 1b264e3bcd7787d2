/*
 * Exercises the operations that reshape or cut a polygon: rounding corners with fillet and
 * intersecting with an axis-parallel line through slice. Both take the context and report through
 * the fixture's ErrorHandler. Fillet edits the polygon in place and puts it back if its holes
 * would become invalid; slice normalises the polygon first and returns sorted intervals along the
 * line. The lower-level ring_cross_section is called directly for a ring that crosses itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "geometry/polygon.h"
#include "geometry/transform.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {



// On a grid of 1 rounding moves a point by at most about 0.71, which is what lets the arc checks
// use a tolerance of 1.
class ShapeTest : public GeometryTest<1> {};

TEST_F(ShapeTest, FilletSquareQuarterArcs) {
    const int64_t side = 1000000, r = 100000;
    Polygon p(square(0, 0, side, side), context);
    p.fillet(r, context, error);
    EXPECT_TRUE(error.ok());
    // The expected count comes from the same tolerance that fillet uses. A corner is replaced by
    // its arc points, so no original corner adds to the total.
    const uint64_t per_arc = arc_segment_count(std::numbers::pi / 2, double(r), context.tolerance);
    EXPECT_EQ(p.vertices.size(), 4 * per_arc);
    // Straight edges of 800000 remain between the arcs.
    std::size_t long_edges = 0;
    for (std::size_t i = 0; i < p.vertices.size(); i++) {
        const IntPoint& a = p.vertices[i];
        // The index wraps round to include the closing edge from the last vertex to the first.
        const IntPoint& b = p.vertices[(i + 1) % p.vertices.size()];
        // A straight edge keeps 1000000 - 2 * 100000 = 800000, while no chord of a quarter arc
        // exceeds about 141421, so 700000 separates the two kinds.
        if (std::hypot(double(b.x - a.x), double(b.y - a.y)) > 700000) {
            EXPECT_NEAR(std::hypot(double(b.x - a.x), double(b.y - a.y)), 800000, 1);
            long_edges++;
        }
    }
    EXPECT_EQ(long_edges, 4u);
    // Every arc point lies on a circle of radius r centred r inside a corner.
    for (const auto& v : p.vertices) {
        const double cx = v.x < side / 2 ? r : side - r, cy = v.y < side / 2 ? r : side - r;
        // The strict comparisons leave out the tangent points, such as (100000, 0), where an arc
        // meets a straight edge.
        const bool on_arc = (v.x < r || v.x > side - r) && (v.y < r || v.y > side - r);
        if (on_arc) {
            EXPECT_NEAR(std::hypot(v.x - cx, v.y - cy), double(r), 1.0);
        }
    }
    const double exact = double(side) * side - (4 - std::numbers::pi) * double(r) * r;
    // The four arcs together are 2 * pi * r long; the allowance corresponds to an average gap of
    // 500 units between the arcs and their chords.
    EXPECT_NEAR(double(p.area(context, error)), exact, 2 * std::numbers::pi * r * 500.0);
}

TEST_F(ShapeTest, FilletRadiusLimitedByEdges) {
    const int64_t side = 1000000;
    Polygon p(square(0, 0, side, side), context);
    p.fillet(2000000, context, error);
    // The radius is cut down to half a side, 500000, which turns the square into a circle about
    // its centre. Neighbouring arcs then meet at the middle of a side, such as (500000, 0).
    for (const auto& v : p.vertices) EXPECT_NEAR(std::hypot(v.x - 500000.0, v.y - 500000.0), 500000, 1.0);
    EXPECT_NE(std::find(p.vertices.begin(), p.vertices.end(), IntPoint{500000, 0}), p.vertices.end());
}

struct SharpCase {
    const char* name;
    Ring ring;
    int64_t radius;
    Ring expected;
};

class FilletSharp : public ShapeTest, public ::testing::WithParamInterface<SharpCase> {};

TEST_P(FilletSharp, KeepsCorners) {
    Polygon p(GetParam().ring, context);
    p.fillet(GetParam().radius, context, error);
    EXPECT_EQ(p.vertices, GetParam().expected);
}

// Half of a 900 side allows a radius of 450, which is too small to be used, so the corners stay. A
// zero radius leaves even the collinear point in place. Otherwise collinear points are dropped
// first, except in a ring of three points: three in a line stay as they are, four shrink to two.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilletSharp,
    ::testing::Values(SharpCase{"short_edges", square(0, 0, 900, 900), 100000, square(0, 0, 900, 900)},
                      SharpCase{"zero_radius", {{0, 0}, {5000, 0}, {10000, 0}, {10000, 10000}}, 0,
                                {{0, 0}, {5000, 0}, {10000, 0}, {10000, 10000}}},
                      SharpCase{"collinear_removed", {{0, 0}, {500, 0}, {900, 0}, {900, 900}, {0, 900}}, 100000,
                                square(0, 0, 900, 900)},
                      SharpCase{"three_collinear_kept", {{0, 0}, {500, 0}, {900, 0}}, 100000, {{0, 0}, {500, 0}, {900, 0}}},
                      SharpCase{"four_collinear_reduced", {{0, 0}, {500, 0}, {900, 0}, {1300, 0}}, 100000, {{0, 0}, {1300, 0}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ShapeTest, FilletKeepsCornerWhoseReducedRadiusIsTooSmall) {
    // The acute corner at (10000, 0) can only hold a radius of about 375.
    Polygon p({{0, 0}, {10000, 0}, {0, 1500}}, context);
    // Half of the 10000 edge times the tangent of half the 8.5 degree angle gives about 5000 *
    // 0.0746 = 373. The right angle at (0, 0) can hold half of 1500, a radius of 750, and is
    // rounded.
    p.fillet(100000, context, error);
    EXPECT_NE(std::find(p.vertices.begin(), p.vertices.end(), IntPoint{10000, 0}), p.vertices.end());
    EXPECT_EQ(std::find(p.vertices.begin(), p.vertices.end(), IntPoint{0, 0}), p.vertices.end());
}

TEST_F(ShapeTest, FilletNegativeRadiusDoesNotEvenSnap) {
    Polygon p(square(0, 0, 1050, 1050), context);
    // The vertices were built on a grid of 1. Snapping now would move 1050 to 1100, so unchanged
    // vertices show that fillet left before that step.
    context.grid = 100;
    p.fillet(-5, context, error);
    EXPECT_EQ(p.vertices, square(0, 0, 1050, 1050));
}

TEST_F(ShapeTest, FilletRoundsHolesTooAndOrientationSurvives) {
    Polygon p(square(0, 0, 1000000, 1000000), {reversed(square(300000, 300000, 700000, 700000))}, context);
    p.fillet(50000, context, error);
    EXPECT_TRUE(error.ok());
    ASSERT_EQ(p.holes.size(), 1u);
    EXPECT_GT(p.holes[0].size(), 4u);
    EXPECT_GT(ring_signed_area(p.vertices), 0);
    EXPECT_LT(ring_signed_area(p.holes[0]), 0);
}

TEST_F(ShapeTest, FilletThatInvalidatesHolesIsUndone) {
    // Rounding the ends of the bar makes the hole cut off the left cap.
    Polygon p(square(0, 0, 4000000, 1000000), {reversed(square(100000, 100000, 200000, 900000))}, context);
    const Polygon before(p);
    // At x = 150000 the rounded cap would span y from about 142900 to 857100, while the hole there
    // reaches from 100000 to 900000 and so cuts right through.
    p.fillet(500000, context, error);
    EXPECT_EQ(error.level, 1);
    EXPECT_EQ(error.message, "Fillet radius invalidated polygon holes; polygon unchanged.");
    EXPECT_TRUE(p == before);
}

struct SliceCase {
    const char* name;
    Axis axis;
    // The axis names the coordinate that is held fixed: Axis::X with 500 is the line x = 500, and
    // the intervals are ranges of y on it.
    int64_t position;
    std::vector<Interval> expected;
};

class SquareSlice : public ShapeTest, public ::testing::WithParamInterface<SliceCase> {};

TEST_P(SquareSlice, Intervals) {
    Polygon p(square(0, 0, 1000, 1000), context);
    EXPECT_EQ(p.slice(GetParam().axis, GetParam().position, context, error), GetParam().expected);
    Polygon clockwise(reversed(square(0, 0, 1000, 1000)), context);
    EXPECT_EQ(clockwise.slice(GetParam().axis, GetParam().position, context, error), GetParam().expected);
    EXPECT_TRUE(error.ok());
}

INSTANTIATE_TEST_SUITE_P(Cases, SquareSlice,
                         ::testing::Values(SliceCase{"middle", Axis::X, 500, {{0, 1000}}}, SliceCase{"left_edge", Axis::X, 0, {{0, 1000}}},
                                           SliceCase{"right_edge", Axis::X, 1000, {{0, 1000}}},
                                           SliceCase{"outside", Axis::X, 1001, {}}, SliceCase{"horizontal", Axis::Y, 500, {{0, 1000}}},
                                           SliceCase{"bottom_edge", Axis::Y, 0, {{0, 1000}}}, SliceCase{"top_edge", Axis::Y, 1000, {{0, 1000}}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class HoledSlice : public ShapeTest, public ::testing::WithParamInterface<SliceCase> {};

TEST_P(HoledSlice, Intervals) {
    Polygon p(square(0, 0, 1000, 1000), {square(300, 300, 700, 700)}, context);
    EXPECT_EQ(p.slice(GetParam().axis, GetParam().position, context, error), GetParam().expected);
    EXPECT_TRUE(error.ok()) << error.message;
}

// A line along a hole's edge only touches the hole, so it is not interrupted: x = 300 gives the
// full 0 to 1000, x = 500 gives two pieces.
INSTANTIATE_TEST_SUITE_P(Cases, HoledSlice,
                         ::testing::Values(SliceCase{"through_hole", Axis::X, 500, {{0, 300}, {700, 1000}}},
                                           SliceCase{"hole_left_edge", Axis::X, 300, {{0, 1000}}},
                                           SliceCase{"hole_right_edge", Axis::X, 700, {{0, 1000}}},
                                           SliceCase{"horizontal", Axis::Y, 500, {{0, 300}, {700, 1000}}},
                                           SliceCase{"hole_bottom_edge", Axis::Y, 300, {{0, 1000}}},
                                           SliceCase{"hole_top_edge", Axis::Y, 700, {{0, 1000}}},
                                           SliceCase{"below_hole", Axis::Y, 200, {{0, 1000}}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ShapeTest, SliceTouchingVertexAddsNothing) {
    Polygon triangle({{0, 0}, {1000, 0}, {500, 1000}}, context);
    // The line meets the triangle in its apex alone; an interval of zero length is left out.
    EXPECT_EQ(triangle.slice(Axis::Y, 1000, context, error), std::vector<Interval>{});
    EXPECT_EQ(triangle.slice(Axis::Y, 500, context, error), (std::vector<Interval>{{250, 750}}));
    EXPECT_EQ(triangle.slice(Axis::X, 500, context, error), (std::vector<Interval>{{0, 1000}}));
    Polygon notched({{0, 0}, {1000, 0}, {1000, 1000}, {500, 500}, {0, 1000}}, context);
    EXPECT_EQ(notched.slice(Axis::Y, 750, context, error), (std::vector<Interval>{{0, 250}, {750, 1000}}));
    // At the bottom of the notch the pieces 0 to 500 and 500 to 1000 share an end and come back
    // joined, whereas at 750 they are separate.
    EXPECT_EQ(notched.slice(Axis::Y, 500, context, error), (std::vector<Interval>{{0, 1000}}));
    EXPECT_TRUE(error.ok());
}

TEST_F(ShapeTest, SliceNormalisesAndRejectsEmpty) {
    Polygon clockwise(reversed(square(0, 0, 1000, 1000)), context);
    EXPECT_EQ(clockwise.slice(Axis::X, 500, context, error), (std::vector<Interval>{{0, 1000}}));
    // The slice changed the polygon itself: its outer ring is now counter-clockwise.
    EXPECT_GT(ring_signed_area(clockwise.vertices), 0);
    Polygon flat({{0, 0}, {500, 0}, {1000, 0}}, context);
    EXPECT_TRUE(flat.slice(Axis::X, 500, context, error).empty());
}

TEST_F(ShapeTest, CrossSectionOfSelfIntersectingRingReports) {
    // Figure-eight ring: on one side the crossings come in the wrong order.
    const Ring ring = {{0, 0}, {1000, 1000}, {1000, 0}, {0, 1000}};
    // At x = 250 the two diagonals are met at y = 250 and y = 750. At x = 750 they have swapped
    // places, and that is what gets reported.
    EXPECT_EQ(ring_cross_section(ring, Axis::X, 250, false, error), (std::vector<Interval>{{250, 750}}));
    EXPECT_TRUE(error.ok());
    ErrorHandler inconsistent;
    ring_cross_section(ring, Axis::X, 750, false, inconsistent);
    EXPECT_EQ(inconsistent.message,
              "Inconsistency detected in cross-section results for polygonal ring [(0, 0), (0.01, 0.01), (0.01, 0), (0, 0.01)]");
}

TEST_F(ShapeTest, SliceFarFromOrigin) {
    const int64_t base = INT64_MAX - 10000;
    Polygon p(square(base - 5000, base - 5000, base, base), context);
    // Crossings are computed in double precision: far out they are close, not exact.
    const auto high = p.slice(Axis::X, base - 1000, context, error);
    ASSERT_EQ(high.size(), 1u);
    // Just below 2^63 neighbouring doubles are 1024 apart, so an error of several such steps is
    // allowed.
    EXPECT_NEAR(double(high[0].first), double(base - 5000), 1e4);
    EXPECT_NEAR(double(high[0].second), double(base), 1e4);
    Polygon low(square(INT64_MIN, INT64_MIN, INT64_MIN + 1000, INT64_MIN + 1000), context);
    const auto bottom = low.slice(Axis::Y, INT64_MIN + 500, context, error);
    ASSERT_EQ(bottom.size(), 1u);
    // INT64_MIN is a power of two and exact as a double, so this end can be compared exactly.
    EXPECT_EQ(bottom[0].first, INT64_MIN);
}

}  // namespace
