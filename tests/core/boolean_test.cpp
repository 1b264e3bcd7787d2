/*
 * Checks polygon booleans, the intersection predicate, and merging, offsetting and healing of
 * polygon lists. The tests compare areas, bounds, vertex counts and ring directions with values
 * worked out by hand or with identities that hold for any two regions. The fixture supplies
 * `context`, which holds the grid and tolerance, and `error`, where failures are recorded; gtest
 * builds a new fixture for each test, so changes to either do not carry over. Inputs range from
 * plain squares to degenerate rings and coordinates near the 64-bit limit, where an operation must
 * either be exact or return nothing and set error level 2.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "geometry/boolean.h"
#include "geometry/transform.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {



// The number of points follows from the default tolerance, so this is a polygon close to a circle
// and its area is not exactly pi * r * r.
Ring circle(int64_t cx, int64_t cy, int64_t r) {
    GeometryContext context;
    Ring ring = ellipse_points({r, r}, 64, false, context.tolerance);
    for (auto& p : ring) p += IntPoint{cx, cy};
    return ring;
}

// Adds the areas up without looking for overlaps, so a result whose pieces cover each other comes
// out too large and breaks the identities below. Errors in here stay in a local handler; callers
// check their own `error` for the operation itself.
Int128 total_area(const std::vector<Polygon>& polygons) {
    GeometryContext context;
    ErrorHandler error;
    Int128 sum = 0;
    for (const auto& p : polygons) sum += p.area(context, error);
    return sum;
}

class BooleanTest : public GeometryTest<1> {};

// The name becomes part of the gtest name, so it has to be unique within the suite and made of
// letters, digits and underscores.
struct PairCase {
    const char* name;
    Polygon a;
    Polygon b;
    double relative_tolerance;  // 0 for exact (rectilinear) inputs
};

class BooleanIdentities : public BooleanTest, public ::testing::WithParamInterface<PairCase> {};

// Uses relations between the five results instead of known areas. For overlapping_squares, A and B
// are 1000000 each, the union is 1750000, the intersection 250000, each difference 750000 and the
// exclusive part 1500000, so A + B = 1750000 + 250000 and the union = 1500000 + 250000.
TEST_P(BooleanIdentities, AreasAddUp) {
    // Works on copies because normalize changes the polygon and the test parameter is constant.
    Polygon a = GetParam().a, b = GetParam().b;
    ASSERT_TRUE(a.normalize(context));
    ASSERT_TRUE(b.normalize(context));
    const double area_a = double(a.area(context, error)), area_b = double(b.area(context, error));
    const auto unite = polygon_pair_boolean(a, b, BooleanOperation::Union, context, error);
    const auto intersect = polygon_pair_boolean(a, b, BooleanOperation::Intersection, context, error);
    const auto a_minus_b = polygon_pair_boolean(a, b, BooleanOperation::Difference, context, error);
    const auto b_minus_a = polygon_pair_boolean(b, a, BooleanOperation::Difference, context, error);
    const auto exclusive = polygon_pair_boolean(a, b, BooleanOperation::SymmetricDifference, context, error);
    ASSERT_TRUE(error.ok()) << error.message;
    const double u = double(total_area(unite)), i = double(total_area(intersect));
    const double ab = double(total_area(a_minus_b)), ba = double(total_area(b_minus_a));
    const double x = double(total_area(exclusive));
    // Scales with the input areas. At a relative tolerance of 0 the slack is 0 as well, and
    // EXPECT_NEAR then demands equal values.
    const double slack = GetParam().relative_tolerance * (area_a + area_b);
    EXPECT_NEAR(area_a + area_b, u + i, slack);
    EXPECT_NEAR(x, ab + ba, slack);
    EXPECT_NEAR(area_a, ab + i, slack);
    EXPECT_NEAR(u, x + i, slack);
    // A ^ B covers exactly (A - B) u (B - A).
    std::vector<Polygon> pieces = a_minus_b;
    pieces.insert(pieces.end(), b_minus_a.begin(), b_minus_a.end());
    // The symmetric difference of two equal regions is empty, so this compares the shapes
    // themselves, where the sums above compare just their areas.
    const auto same = polygon_boolean(exclusive, pieces, BooleanOperation::SymmetricDifference, context, error);
    EXPECT_NEAR(double(total_area(same)), 0.0, slack);
    // Outer rings have to run counter-clockwise, giving a positive signed area, and holes
    // clockwise, giving a negative one.
    for (const auto& list : {unite, intersect, a_minus_b, exclusive})
        for (const auto& p : list) {
            EXPECT_GT(ring_signed_area(p.vertices), 0);
            for (const auto& hole : p.holes) EXPECT_LT(ring_signed_area(hole), 0);
        }
}

// Axis-parallel sides cross at whole coordinates, so those cases use tolerance 0; slanted sides
// cross between grid points and the rounding shifts the area slightly. In with_hole, A is 1000000
// - 360000 = 640000 and the strip B is 120000. They share two pieces of 100 x 200, or 40000, which
// leaves 600000 for A - B and 80000 for B - A.
INSTANTIATE_TEST_SUITE_P(
    Cases, BooleanIdentities,
    ::testing::Values(
        PairCase{"overlapping_squares", Polygon(square(0, 0, 1000, 1000), GeometryContext{}), Polygon(square(500, 500, 1500, 1500), GeometryContext{}), 0},
        PairCase{"shared_edge", Polygon(square(0, 0, 1000, 1000), GeometryContext{}), Polygon(square(1000, 0, 2000, 1000), GeometryContext{}), 0},
        PairCase{"nested", Polygon(square(0, 0, 1000, 1000), GeometryContext{}), Polygon(square(200, 200, 300, 300), GeometryContext{}), 0},
        PairCase{"disjoint", Polygon(square(0, 0, 1000, 1000), GeometryContext{}), Polygon(square(2000, 0, 3000, 1000), GeometryContext{}), 0},
        PairCase{"identical", Polygon(square(0, 0, 1000, 1000), GeometryContext{}), Polygon(reversed(square(0, 0, 1000, 1000)), GeometryContext{}), 0},
        PairCase{"with_hole", Polygon(square(0, 0, 1000, 1000), {square(200, 200, 800, 800)}, GeometryContext{}),
                 Polygon(square(500, -100, 600, 1100), GeometryContext{}), 0},
        PairCase{"l_shape", Polygon({{0, 0}, {2000, 0}, {2000, 500}, {500, 500}, {500, 2000}, {0, 2000}}, GeometryContext{}),
                 Polygon(square(300, 300, 1200, 1200), GeometryContext{}), 0},
        PairCase{"circles", Polygon(circle(0, 0, 100000), GeometryContext{}), Polygon(circle(70000, 30000, 80000), GeometryContext{}), 1e-4},
        PairCase{"circle_square", Polygon(circle(0, 0, 100000), GeometryContext{}), Polygon(square(0, 0, 200000, 50000), GeometryContext{}), 1e-4},
        PairCase{"triangles", Polygon({{0, 0}, {100000, 0}, {0, 100000}}, GeometryContext{}), Polygon({{30000, -10000}, {70000, 90000}, {-20000, 50000}}, GeometryContext{}),
                 1e-4},
        // Spread over nearly the whole 32-bit engine range, down to -2^31 + 16.
        PairCase{"full_engine_range",
                 Polygon({{-2147483632, -2147483632}, {2147483632, -2147483632}, {-2147483632, 2147483632}}, GeometryContext{}),
                 Polygon({{-1073741816, -2147483632}, {2147483632, -715827877}, {715827877, 2147483632}, {-2147483632, 1073741816}},
                         GeometryContext{}),
                 1e-9}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BooleanTest, SharedEdge) {
    Polygon a(square(0, 0, 1000, 1000), context), b(square(1000, 0, 2000, 1000), context);
    const auto unite = polygon_pair_boolean(a, b, BooleanOperation::Union, context, error);
    // The common side has to disappear, leaving one polygon and not two that touch.
    ASSERT_EQ(unite.size(), 1u);
    EXPECT_EQ(unite[0].area(context, error), 2000000);
    // The squares have just a line in common, and a region without area is not returned as a
    // polygon.
    EXPECT_TRUE(polygon_pair_boolean(a, b, BooleanOperation::Intersection, context, error).empty());
}

// Guards against swapped operands: small minus big leaves nothing, while big minus small leaves
// the large square with a hole of 200 x 200.
TEST_F(BooleanTest, DifferenceIsNotSymmetric) {
    Polygon small(square(200, 200, 400, 400), context), big(square(0, 0, 1000, 1000), context);
    EXPECT_TRUE(polygon_pair_boolean(small, big, BooleanOperation::Difference, context, error).empty());
    const auto ring = polygon_pair_boolean(big, small, BooleanOperation::Difference, context, error);
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0].holes.size(), 1u);
    EXPECT_EQ(ring[0].area(context, error), 1000000 - 40000);
}

TEST_F(BooleanTest, ResultsAreSnapped) {
    context.grid = 100;
    Polygon a({{0, 0}, {1000, 0}, {0, 1000}}, context);
    Polygon b({{0, 0}, {1000, 0}, {1000, 700}}, context);
    context.grid = 1;
    a.vertices = {{0, 0}, {1000, 0}, {0, 1000}};
    b.vertices = {{0, 0}, {1000, 0}, {1000, 700}};
    context.grid = 100;
    // All input corners are multiples of 100, but the slanted sides x + y = 1000 and y = 0.7x
    // cross near (588.2, 411.8). That corner has to be moved to the grid, to (600, 400).
    const auto result = polygon_pair_boolean(a, b, BooleanOperation::Intersection, context, error);
    ASSERT_EQ(result.size(), 1u);
    for (const auto& p : result[0].vertices) {
        EXPECT_EQ(p.x % 100, 0);
        EXPECT_EQ(p.y % 100, 0);
    }
}

TEST_F(BooleanTest, FarFromOriginIsShiftedAndExact) {
    // Leaves room for 10000000 units before the 64-bit limit; the largest coordinate used below is
    // base + 5000000. The coordinates themselves do not fit a 32-bit engine, but the spread of the
    // two shapes does once they are shifted.
    const int64_t base = std::numeric_limits<int64_t>::max() - 10000000;
    Polygon a({{base, base}, {base + 3000000, base}, {base, base + 3000000}}, context);
    Polygon b(square(base + 1000000, base - 1000000, base + 5000000, base + 5000000), context);
    const auto i = polygon_pair_boolean(a, b, BooleanOperation::Intersection, context, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(i.size(), 1u);
    // The square cuts off the triangle's first 1000000 units in x, leaving a right triangle with
    // legs of 2000000.
    EXPECT_EQ(i[0].area(context, error), Int128(2000000) * 2000000 / 2);
    const auto u = polygon_pair_boolean(a, b, BooleanOperation::Union, context, error);
    ASSERT_EQ(u.size(), 1u);
    // The square is 4000000 wide and 6000000 high. The part of the triangle to its left is 1000000
    // wide and falls from 3000000 to 2000000 in height, 2500000 on average.
    EXPECT_EQ(u[0].area(context, error), Int128(4000000) * 6000000 + Int128(2500000) * 1000000);
}

TEST_F(BooleanTest, SpreadBeyondEngineRangeIsAnError) {
    // The shapes lie about 2^41 apart, so no common shift can bring both into 32 bits.
    const int64_t far = int64_t(1) << 40;
    Polygon a(square(-far, -far, -far + 1000, -far + 1000), context), b(square(far, far, far + 1000, far + 1000), context);
    EXPECT_TRUE(polygon_pair_boolean(a, b, BooleanOperation::Union, context, error).empty());
    EXPECT_EQ(error.level, 2);
    // Normalisation with such holes fails cleanly instead of returning garbage.
    Polygon big(square(-far, -far, far, far), {square(0, 0, 1000, 1000)}, context);
    EXPECT_FALSE(big.normalize(context));
}

// None of these operands is a proper polygon except after clean-up: a flat line, a single point, a
// square with repeated corners, a ring that crosses itself and an empty polygon. The loops run
// every ordered pair, including each operand with itself, through all four operations and ask just
// that no error is set.
TEST_F(BooleanTest, DegenerateOperands) {
    Polygon line({{0, 0}, {1000, 0}, {2000, 0}}, context);
    Polygon point({{5, 5}}, context);
    Polygon repeated({{0, 0}, {0, 0}, {1000, 0}, {1000, 1000}, {1000, 1000}, {0, 1000}}, context);
    Polygon bowtie({{0, 0}, {1000, 1000}, {1000, 0}, {0, 1000}}, context);
    Polygon empty;
    const std::vector<Polygon> all = {line, point, repeated, bowtie, empty};
    for (const auto& a : all)
        for (const auto& b : all)
            for (BooleanOperation op : {BooleanOperation::Union, BooleanOperation::Intersection,
                                        BooleanOperation::Difference, BooleanOperation::SymmetricDifference})
                polygon_pair_boolean(a, b, op, context, error);
    EXPECT_TRUE(error.ok());
    // The line adds no area and the repeated corners change nothing, so the plain 1000 x 1000
    // square remains.
    EXPECT_EQ(total_area(polygon_pair_boolean(line, repeated, BooleanOperation::Union, context, error)), 1000000);
    // The two triangles of the bow tie have 250000 each, which makes 500000 the upper bound
    // whichever of them a fill rule keeps.
    EXPECT_LE(total_area(polygon_pair_boolean(bowtie, empty, BooleanOperation::Union, context, error)), 500000);
}

struct IntersectCase {
    const char* name;
    Polygon a;
    Polygon b;
    bool expected;
};

class PolygonsIntersect : public BooleanTest, public ::testing::WithParamInterface<IntersectCase> {};

// The polygons go in as built, without normalize, so the predicate has to cope with clockwise
// outer rings and counter-clockwise holes. Asking in both orders shows that the answer does not
// depend on which operand comes first.
TEST_P(PolygonsIntersect, Answers) {
    EXPECT_EQ(polygons_intersect(GetParam().a, GetParam().b), GetParam().expected);
    EXPECT_EQ(polygons_intersect(GetParam().b, GetParam().a), GetParam().expected);
}

const int64_t HUGE_BASE = std::numeric_limits<int64_t>::max() - 100000;
const int64_t W = 1000000000000, W3 = 3 * W;
// With a grid of 1, corners that are a single unit off an edge keep that distance when the polygon
// is built.
const GeometryContext UNIT_GRID{1};

// Touching counts as intersecting, at a corner, along a hole's edge or at a vertex on a side,
// while a shape strictly inside a hole does not intersect. In boxes_overlap_only the triangles
// satisfy x + y <= 10000 and x + y >= 16000, so just their bounding boxes meet. In wide_touch the
// long edge is y = x / 3 and the vertex (1.5W, 0.5W) lies on it; products such as 3e12 * 0.5e12 =
// 1.5e24 far exceed the 64-bit limit of about 9.2e18.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolygonsIntersect,
    ::testing::Values(
        IntersectCase{"corner_touch", Polygon(square(0, 0, 10000, 10000), GeometryContext{}), Polygon(square(10000, 10000, 20000, 20000), GeometryContext{}), true},
        IntersectCase{"inside", Polygon(square(0, 0, 10000, 10000), GeometryContext{}), Polygon(square(2000, 2000, 3000, 3000), GeometryContext{}), true},
        IntersectCase{"in_hole", Polygon(square(0, 0, 10000, 10000), {reversed(square(1000, 1000, 9000, 9000))}, GeometryContext{}),
                      Polygon(square(2000, 2000, 3000, 3000), GeometryContext{}), false},
        IntersectCase{"hole_given_ccw", Polygon(square(0, 0, 10000, 10000), {square(1000, 1000, 9000, 9000)}, GeometryContext{}),
                      Polygon(square(2000, 2000, 3000, 3000), GeometryContext{}), false},
        IntersectCase{"touches_hole_edge", Polygon(square(0, 0, 10000, 10000), {reversed(square(1000, 1000, 9000, 9000))}, GeometryContext{}),
                      Polygon(square(2000, 2000, 9000, 3000), GeometryContext{}), true},
        IntersectCase{"clockwise_outer", Polygon(reversed(square(0, 0, 10000, 10000)), GeometryContext{}), Polygon(square(5000, 5000, 15000, 15000), GeometryContext{}), true},
        IntersectCase{"apart", Polygon(square(0, 0, 10000, 10000), GeometryContext{}), Polygon(square(10100, 0, 20000, 10000), GeometryContext{}), false},
        IntersectCase{"boxes_overlap_only", Polygon({{0, 0}, {10000, 0}, {0, 10000}}, GeometryContext{}), Polygon({{10000, 10000}, {6000, 10000}, {10000, 6000}}, GeometryContext{}), false},
        IntersectCase{"far_out", Polygon(square(HUGE_BASE, HUGE_BASE, HUGE_BASE + 100, HUGE_BASE + 100), GeometryContext{}),
                      Polygon(square(HUGE_BASE + 50, HUGE_BASE + 100, HUGE_BASE + 60, HUGE_BASE + 110), GeometryContext{}), true},
        IntersectCase{"empty", Polygon(), Polygon(square(0, 0, 1000, 1000), GeometryContext{}), false},
        // Differences of 1e12: their products leave 64 bits. A vertex on a long edge, then one unit off it.
        IntersectCase{"wide_touch", Polygon({{0, 0}, {W3, W}, {0, W}}, UNIT_GRID),
                      Polygon({{W3 / 2, W / 2}, {W3 / 2, -W / 2}, {W3 - W / 2, -W / 2}}, UNIT_GRID), true},
        IntersectCase{"wide_apart", Polygon({{0, 0}, {W3, W}, {0, W}}, UNIT_GRID),
                      Polygon({{W3 / 2, W / 2 - 1}, {W3 / 2, -W / 2}, {W3 - W / 2, -W / 2}}, UNIT_GRID), false},
        IntersectCase{"wide_inside_hole", Polygon(square(-W, -W, W, W), {square(-W3 / 4, -W3 / 4, W3 / 4, W3 / 4)}, UNIT_GRID),
                      Polygon({{-W3 / 4 + 1, W3 / 4 - 1}, {-W3 / 4 + 1, 0}, {W3 / 4 - 1, W3 / 4 - 1}}, UNIT_GRID), false},
        // Disjoint triangles that the predicate, its products wrapped, found to intersect.
        IntersectCase{"wrapped_1e12",
                      Polygon({{-780011442640, -584375194234}, {207134238521, -121372114613},
                               {-688060562059, -766817892240}}, UNIT_GRID),
                      Polygon({{34383744315, -202397653548}, {367845472616, 800750309434},
                               {841936777919, 673060286567}}, UNIT_GRID),
                      false},
        IntersectCase{"wrapped_1e14",
                      Polygon({{-39911712706919, 67883462353473}, {83849326117753, 16723243536257},
                               {-6121786404954, 68727262835367}}, UNIT_GRID),
                      Polygon({{2785845687594, 50233186861533}, {46507544875531, -89867216410046},
                               {-43758584904326, 63576200798472}}, UNIT_GRID),
                      false},
        IntersectCase{"wide_inside", Polygon(square(-W, -W, W, W), UNIT_GRID),
                      Polygon({{-W3 / 4 + 1, W3 / 4 - 1}, {-W3 / 4 + 1, 0}, {W3 / 4 - 1, W3 / 4 - 1}}, UNIT_GRID), true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An area covered twice counts as outside. The strip from x = 500 to 1000 therefore drops out,
// leaving two pieces of 500 x 1000, where a union would give 1500000.
TEST_F(BooleanTest, MergeIsEvenOdd) {
    const auto merged = merge_polygons({Polygon(square(0, 0, 1000, 1000), context), Polygon(square(500, 0, 1500, 1000), context)}, context, error);
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(merged.size(), 2u);
    EXPECT_EQ(total_area(merged), 1000000);
    Polygon holed(square(0, 0, 1000, 1000), {reversed(square(200, 200, 800, 800))}, context);
    // A polygon with a hole has to survive the merge as one polygon, its hole still attached.
    const auto same = merge_polygons({holed}, context, error);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].holes.size(), 1u);
    EXPECT_EQ(same[0].area(context, error), holed.area(context, error));
}

// Fixes the order of the result list: the polygon lying inside a hole comes ahead of the one that
// surrounds it. The island has 200 x 200 = 40000 and the frame 1000000 - 600 * 600.
TEST_F(BooleanTest, IslandComesBeforeSurroundingPolygon) {
    Polygon holed(square(0, 0, 1000, 1000), {reversed(square(200, 200, 800, 800))}, context);
    Polygon island(square(400, 400, 600, 600), context);
    const auto merged = merge_polygons({holed, island}, context, error);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].area(context, error), 40000);
    EXPECT_EQ(merged[1].area(context, error), 1000000 - 360000);
    // Growing by 10 makes the island 220 wide and narrows the hole from 600 to 580, so the two
    // stay apart and the order can be checked again.
    const auto grown = offset_polygons({holed, island}, 10, false, context, error);
    ASSERT_EQ(grown.size(), 2u);
    EXPECT_EQ(grown[0].area(context, error), 220 * 220);
}

// Even at distance 0 the overlap is filled: the result is one shape of 1500 x 1000, unlike the
// even-odd result of merge_polygons for the same squares.
TEST_F(BooleanTest, OffsetZeroIsUnion) {
    const auto result = offset_polygons({Polygon(square(0, 0, 1000, 1000), context), Polygon(square(500, 0, 1500, 1000), context)}, 0, false, context, error);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].area(context, error), 1500000);
}

TEST_F(BooleanTest, ShrinkActsOnUnion) {
    const auto result = offset_polygons({Polygon(square(0, 0, 1000, 1000), context), Polygon(square(500, 0, 1500, 1000), context)}, -100, false, context, error);
    ASSERT_EQ(result.size(), 1u);
    // The union is 1500 x 1000 and loses 100 on every side. Had the overlap been cut out first,
    // two strips of 300 x 800 would be left.
    EXPECT_EQ(result[0].area(context, error), 1300 * 800);
}

// With rounding off, the corners extend to sharp points, so bounds and area are those of a square
// of side 1200 without any loss.
TEST_F(BooleanTest, GrowMitredIsExactSquare) {
    const auto result = offset_polygons({Polygon(square(0, 0, 1000, 1000), context)}, 100, false, context, error);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].bounds(context, error), (IntBox{{-100, -100}, {1100, 1100}}));
    EXPECT_EQ(result[0].area(context, error), 1200 * 1200);
}

struct RoundOffsetCase {
    int64_t tolerance;
    int64_t distance;
};

class RoundOffset : public BooleanTest, public ::testing::WithParamInterface<RoundOffsetCase> {};

TEST_P(RoundOffset, AreaWithinToleranceBound) {
    context.tolerance = GetParam().tolerance;
    const int64_t d = GetParam().distance, side = 1000000;
    const auto result = offset_shared_polygons({std::make_shared<Polygon>(square(0, 0, side, side), context)}, d, true, context, error);
    ASSERT_EQ(result.size(), 1u);
    // Area of a square grown with round corners: the square, four side strips and four quarter
    // circles. For d = 100000 that is 1e12 + 4e11 + about 3.14e10.
    const double exact = double(side) * side + 4.0 * side * d + std::numbers::pi * double(d) * d;
    const double area = double(result[0].area(context, error));
    // Chords cut inside the true arcs by at most the tolerance along the arc length.
    EXPECT_LE(area, exact + 1e-6 * exact);
    // The four arcs together are one full circle of length 2 * pi * d, and the loss is at most
    // that length times the tolerance. The term 4 * side leaves about one unit along each side for
    // rounded coordinates.
    EXPECT_GE(area, exact - 2.0 * std::numbers::pi * d * double(GetParam().tolerance) - 4.0 * side);
    // One straight cut per corner would give exactly 8 vertices, so more than that proves real
    // arcs.
    EXPECT_GT(result[0].vertices.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundOffset,
                         ::testing::Values(RoundOffsetCase{500, 100000}, RoundOffsetCase{50, 100000},
                                           RoundOffsetCase{500, 1000000}));

// The depth of a chord grows with the square of its angle, so a tolerance 100 times smaller needs
// about 10 times as many points. At this distance a quarter turn takes about 8 steps at 500 and 79
// at 5; the factor 5 leaves room for rounding.
TEST_F(BooleanTest, RoundJoinPointCountFollowsTolerance) {
    context.tolerance = 500;
    const auto coarse = offset_polygons({Polygon(square(0, 0, 1000000, 1000000), context)}, 100000, true, context, error);
    context.tolerance = 5;
    const auto fine = offset_polygons({Polygon(square(0, 0, 1000000, 1000000), context)}, 100000, true, context, error);
    ASSERT_EQ(coarse.size(), 1u);
    ASSERT_EQ(fine.size(), 1u);
    EXPECT_GT(fine[0].vertices.size(), 5 * coarse[0].vertices.size());
}

// Distance from a point to the nearest side of a ring.
double distance_to_ring(const IntPoint& p, const Ring& ring) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < ring.size(); i++) {
        const IntPoint& a = ring[i];
        // The index wraps around so that the side from the last point back to the first is
        // measured too.
        const IntPoint& b = ring[(i + 1) % ring.size()];
        const double ux = double(b.x - a.x), uy = double(b.y - a.y), wx = double(p.x - a.x), wy = double(p.y - a.y);
        // Position of the nearest point along the side, held between its ends. For the side (0, 0)
        // to (100, 0) and the point (130, 40), 1.3 is limited to 1 and the distance is hypot(30,
        // 40) = 50.
        const double t = std::clamp((ux * wx + uy * wy) / (ux * ux + uy * uy), 0.0, 1.0);
        best = std::min(best, std::hypot(wx - t * ux, wy - t * uy));
    }
    return best;
}

// `distance` may be negative to shrink. `min_vertices` is a lower bound on the outer-ring vertices
// of all result polygons together, which catches arcs that are too coarse.
struct ArcCase {
    const char* name;
    Ring ring;
    int64_t distance, tolerance;
    std::size_t min_vertices;
};

class RoundOffsetVertices : public BooleanTest, public ::testing::WithParamInterface<ArcCase> {};

TEST_P(RoundOffsetVertices, LieOnTheTrueOutline) {
    // Every vertex of the result is |distance| from the input's sides, up to the rounding of its coordinates,
    // or closer where a chord of an arc meets another side; no side cuts in deeper than a chord may. Arcs
    // take a whole number of steps, the last up to 1.5 steps wide: its chord cuts in up to 2.25 tolerances.
    const ArcCase& c = GetParam();
    context.tolerance = c.tolerance;
    const auto result = offset_polygons({Polygon(c.ring, context)}, c.distance, true, context, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_FALSE(result.empty());
    std::size_t vertices = 0;
    const double d = std::fabs(double(c.distance));
    // The 2.25 is the square of 1.5, as a chord's depth grows with the square of its step. For
    // distance 30000 and tolerance 5 the limit is 30000 - 11.25 - 1.5 = 29987.25. A tolerance of 0
    // is counted as 1.
    const double deepest = d - 2.25 * double(std::max<int64_t>(c.tolerance, 1)) - 1.5;
    for (const auto& polygon : result) {
        vertices += polygon.vertices.size();
        const Ring& ring = polygon.vertices;
        for (std::size_t i = 0; i < ring.size(); i++) {
            const IntPoint& p = ring[i];
            const IntPoint& q = ring[(i + 1) % ring.size()];
            const double r = distance_to_ring(p, c.ring);
            // Stops at the first bad vertex and prints it, since an outline may have many
            // thousands.
            ASSERT_LE(r, d + 1.5) << p.x << ", " << p.y;
            ASSERT_GE(r, deepest) << p.x << ", " << p.y;
            // A chord lies deepest at its middle, so testing the vertices alone would miss a step
            // that is too wide.
            const IntPoint middle{p.x + (q.x - p.x) / 2, p.y + (q.y - p.y) / 2};
            ASSERT_GE(distance_to_ring(middle, c.ring), deepest) << p.x << ", " << p.y;
        }
    }
    EXPECT_GE(vertices, c.min_vertices);
}

// The vertex minimums sit a little below what the tolerance calls for. GrownSquare needs steps of
// about 0.0365 radians, which is 43 per corner and 176 vertices in all, against a minimum of 170.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundOffsetVertices,
    ::testing::Values(
        ArcCase{"GrownSquare", square(0, 0, 100000, 100000), 30000, 5, 170},
        // Concave corners of an L: arcs while shrinking, chords meeting sides while growing.
        ArcCase{"ShrunkL", {{0, 0}, {60000, 0}, {60000, 20000}, {20000, 20000}, {20000, 60000}, {0, 60000}}, -5000, 5, 20},
        ArcCase{"GrownL", {{0, 0}, {60000, 0}, {60000, 20000}, {20000, 20000}, {20000, 60000}, {0, 60000}}, 15000, 5, 150},
        ArcCase{"ClockwiseSpike", reversed({{0, 0}, {100000, 0}, {100000, 20000}, {50000, 20000}, {49000, 90000}, {48000, 20000}, {0, 20000}}), 8000, 2, 200},
        // A sharp tip turns by almost half a turn in more steps than the shared arc table keeps (no
        // tolerance: the finest arcs).
        ArcCase{"FineArcsOfASharpTip", {{0, 0}, {1000000, 0}, {0, 3000}}, 1000000000, 0, 65536}),
    [](const ::testing::TestParamInfo<ArcCase>& param) { return std::string(param.param.name); });

TEST_F(BooleanTest, HealRemovesNarrowFeaturesAndClosesGaps) {
    // Rectangle with a narrow spike on top: removed.
    Polygon spiked({{0, 0}, {10000, 0}, {10000, 5000}, {5100, 5000}, {5100, 9000}, {5000, 9000}, {5000, 5000}, {0, 5000}}, context);
    // The spike is 100 wide, less than the feature size of 1000, so its full height of 4000 goes
    // and the 10000 x 5000 base remains.
    auto healed = heal_polygons({spiked}, 1000, context, error);
    ASSERT_EQ(healed.size(), 1u);
    EXPECT_EQ(healed[0].area(context, error), 50000000);
    // Two rectangles with a narrow slot between them: joined.
    healed = heal_polygons({Polygon(square(0, 0, 5000, 5000), context), Polygon(square(5200, 0, 10000, 5000), context)}, 1000, context, error);
    ASSERT_EQ(healed.size(), 1u);
    EXPECT_EQ(healed[0].area(context, error), 50000000);
    // A wide rectangle is kept.
    healed = heal_shared_polygons({std::make_shared<Polygon>(square(0, 0, 5000, 3000), context)}, 1000, context, error);
    ASSERT_EQ(healed.size(), 1u);
    EXPECT_EQ(healed[0].area(context, error), 15000000);
    // Feature size is not validated.
    EXPECT_EQ(heal_polygons({Polygon(square(0, 0, 5000, 3000), context)}, 0, context, error).size(), 1u);
    EXPECT_EQ(heal_polygons({Polygon(square(0, 0, 5000, 3000), context)}, -100, context, error).size(), 1u);
    EXPECT_TRUE(error.ok());
}

TEST_F(BooleanTest, ClippingOutOfRangeIsAnError) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    Polygon far(square(-max, -max, max, max), context);
    // Separate handlers let each function prove its own failure; with a shared one, the first
    // error would hide a missing second or third.
    ErrorHandler merge_error, offset_error, heal_error;
    EXPECT_TRUE(merge_polygons({far}, context, merge_error).empty());
    EXPECT_EQ(merge_error.level, 2);
    EXPECT_TRUE(offset_polygons({Polygon(square(0, 0, 100, 100), context)}, max, false, context, offset_error).empty());
    EXPECT_EQ(offset_error.level, 2);
    EXPECT_TRUE(heal_polygons({Polygon(square(0, 0, 100, 100), context)}, max, context, heal_error).empty());
    EXPECT_EQ(heal_error.level, 2);
}

// The position near the 64-bit limit is no obstacle as long as the result itself can be expressed:
// the square and its copy grown by 100 are exact.
TEST_F(BooleanTest, ClippingFarFromOriginWorks) {
    const int64_t base = std::numeric_limits<int64_t>::max() - 1000000;
    const auto merged = merge_polygons({Polygon(square(base, base, base + 1000, base + 1000), context)}, context, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].bounds(context, error), (IntBox{{base, base}, {base + 1000, base + 1000}}));
    EXPECT_EQ(merged[0].area(context, error), 1000000);
    const auto grown = offset_polygons({Polygon(square(base, base, base + 1000, base + 1000), context)}, 100, false, context, error);
    ASSERT_EQ(grown.size(), 1u);
    EXPECT_EQ(grown[0].area(context, error), 1200 * 1200);
    // The right side would end at base + 1000 + 2000000, which is 1001000 beyond the largest
    // 64-bit value. This step comes last because it leaves `error` set for the rest of the test.
    const auto pushed = offset_polygons({Polygon(square(base, base, base + 1000, base + 1000), context)}, 2000000, false, context, error);
    EXPECT_TRUE(pushed.empty());
    EXPECT_EQ(error.level, 2);
}

// The results are dropped on purpose. What counts is that flat, single-point, empty and
// self-crossing input passes through merging, growing, shrinking and healing without an error.
TEST_F(BooleanTest, ClippingDegenerateInput) {
    const std::vector<Polygon> input = {Polygon({{0, 0}, {1000, 0}, {2000, 0}}, context), Polygon({{5, 5}}, context), Polygon(),
                                        Polygon({{0, 0}, {1000, 1000}, {1000, 0}, {0, 1000}}, context)};
    merge_polygons(input, context, error);
    offset_polygons(input, 100, true, context, error);
    offset_polygons(input, -100, false, context, error);
    heal_polygons(input, 100, context, error);
    EXPECT_TRUE(error.ok()) << error.message;
}

}  // namespace
