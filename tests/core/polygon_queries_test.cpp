/*
 * Pins down the answers of point, edge and clean-up queries on rings and on whole polygons.
 * Parameterised fixtures feed one case at a time to a free function such as points_collinear or
 * point_in_ring, while other tests build a Polygon to see that holes take part and that cached
 * measures follow a change. A point on the outer boundary belongs to the polygon, but a point on a
 * hole's boundary does not.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "geometry/polygon.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {



struct CollinearCase {
    IntPoint p, q, r;
    bool expected;
};

class PointsCollinear : public ::testing::TestWithParam<CollinearCase> {};

TEST_P(PointsCollinear, Exact) { EXPECT_EQ(points_collinear(GetParam().p, GetParam().q, GetParam().r), GetParam().expected); }

// M - (-M) is 2^64 - 2, which no signed 64-bit integer holds. In double precision M and M - 1 both
// round to 2^63, so the last two collinearity cases can be told apart with exact wide products but
// not with floating point.
constexpr int64_t M = INT64_MAX;

INSTANTIATE_TEST_SUITE_P(Cases, PointsCollinear,
                         ::testing::Values(CollinearCase{{0, 0}, {5, 5}, {10, 10}, true},
                                           CollinearCase{{0, 0}, {10, 0}, {5, 0}, true},
                                           CollinearCase{{0, 0}, {0, 0}, {3, 7}, true},
                                           CollinearCase{{0, 0}, {10, 0}, {10, 1}, false},
                                           // Differences beyond 64 bits.
                                           CollinearCase{{-M, -M}, {0, 0}, {M, M}, true},
                                           CollinearCase{{-M, -M}, {0, 0}, {M, M - 1}, false}));

struct InRingCase {
    IntPoint point;
    bool expected;
};

class PointInRing : public ::testing::TestWithParam<InRingCase> {};

TEST_P(PointInRing, BoundaryIncludedEitherOrientation) {
    const Ring ring = square(0, 0, 10, 10);
    EXPECT_EQ(point_in_ring(GetParam().point, ring), GetParam().expected);
    EXPECT_EQ(point_in_ring_of(GetParam().point, reversed(ring)), GetParam().expected);
}

// The points (0, 10) and (-1, 10) are both level with the top edge, one on it and one beside it,
// so a horizontal scan that runs along an edge must still separate them.
INSTANTIATE_TEST_SUITE_P(Cases, PointInRing,
                         ::testing::Values(InRingCase{{5, 5}, true}, InRingCase{{0, 0}, true}, InRingCase{{10, 5}, true},
                                           InRingCase{{5, 10}, true}, InRingCase{{0, 10}, true}, InRingCase{{11, 5}, false},
                                           InRingCase{{-1, -1}, false}, InRingCase{{5, 11}, false},
                                           InRingCase{{-1, 10}, false}));

TEST(PointInRingShapes, ConcaveAndEmpty) {
    const Ring l_shape = {{0, 0}, {20, 0}, {20, 10}, {10, 10}, {10, 20}, {0, 20}};
    EXPECT_TRUE(point_in_ring({5, 15}, l_shape));
    EXPECT_FALSE(point_in_ring({15, 15}, l_shape));
    // (15, 10) lies on the inner edge from (20, 10) to (10, 10) and counts as inside; (15, 15)
    // above it is in the notch.
    EXPECT_TRUE(point_in_ring({15, 10}, l_shape));
    EXPECT_FALSE(point_in_ring({0, 0}, Ring{}));
    const Ring triangle = {{0, 0}, {10, 0}, {0, 10}};
    EXPECT_TRUE(point_in_ring({5, 5}, triangle));
    EXPECT_FALSE(point_in_ring({6, 5}, triangle));
}

TEST(PolygonContains, HoleBoundaryIsOutside) {
    GeometryContext context;
    // Set before the polygon is built, because the constructor snaps to this grid: on a grid of
    // 100 the corners 3, 7 and 10 would all collapse to 0.
    context.grid = 1;
    Polygon p(square(0, 0, 10, 10), {reversed(square(3, 3, 7, 7))}, context);
    ErrorHandler error;
    EXPECT_TRUE(p.contains({1, 1}, error));
    EXPECT_TRUE(p.contains({0, 5}, error));
    EXPECT_FALSE(p.contains({5, 5}, error));
    EXPECT_FALSE(p.contains({3, 5}, error));
    EXPECT_FALSE(p.contains({11, 5}, error));
    EXPECT_TRUE(p.in_hole({5, 5}));
    EXPECT_FALSE(p.in_hole({1, 1}));
    const auto boxes = p.bounds_of_holes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], (IntBox{{3, 3}, {7, 7}}));
    p.holes.push_back({});
    // The boxes were already asked for once with a single hole. The at(1) call throws unless the
    // new, empty hole shows up without a clear_cache.
    EXPECT_EQ(p.bounds_of_holes().at(1), IntBox{});
}

struct CollinearRemovalCase {
    const char* name;
    Ring input;
    Ring expected;
    std::size_t removed;
};

class RemoveCollinear : public ::testing::TestWithParam<CollinearRemovalCase> {};

TEST_P(RemoveCollinear, Removes) {
    Ring ring = GetParam().input;
    EXPECT_EQ(remove_collinear_vertices(ring), GetParam().removed);
    EXPECT_EQ(ring, GetParam().expected);
}

// The ring is treated as cyclic: in "first" the starting vertex (0, 5) goes because it lies
// between (0, 10) and (0, 0). Removal stops at two points, as "all_collinear" shows, and a spike
// that runs to (20, 0) and back loses both its tip and one of the doubled points.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveCollinear,
    ::testing::Values(
        CollinearRemovalCase{"interior", {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, square(0, 0, 10, 10), 1},
        CollinearRemovalCase{"triangle", {{0, 0}, {10, 0}, {0, 10}}, {{0, 0}, {10, 0}, {0, 10}}, 0},
        CollinearRemovalCase{"last", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 5}}, square(0, 0, 10, 10), 1},
        CollinearRemovalCase{"first", {{0, 5}, {0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 1},
        CollinearRemovalCase{"all_collinear", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, {{0, 0}, {3, 0}}, 2},
        CollinearRemovalCase{"spike", {{0, 0}, {10, 0}, {20, 0}, {10, 0}, {10, 10}}, {{0, 0}, {10, 0}, {10, 10}}, 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PolygonRemoveCollinear, AllRingsAndCacheDiscarded) {
    GeometryContext context;
    context.grid = 1;
    Polygon p({{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, {{{2, 2}, {2, 8}, {8, 8}, {8, 5}, {8, 2}}}, context);
    ErrorHandler error;
    // 40 around the outer ring plus 24 around the hole; asking here also fills the cache that
    // later steps must not be misled by.
    EXPECT_EQ(p.perimeter(context, error), 64);
    EXPECT_EQ(p.remove_collinear(), 2u);
    EXPECT_EQ(p.vertices.size(), 4u);
    EXPECT_EQ(p.holes[0].size(), 4u);
    p.vertices = square(0, 0, 20, 20);  // cache must not hide this change after the call above
    p.clear_cache();
    EXPECT_EQ(p.perimeter(context, error), 104);
}

TEST(StraightEdges, SquareWithExtraPoint) {
    Ring ring = square(0, 0, 10, 10);
    std::vector<Segment> segments;
    ring_straight_edges(ring, 45, segments);
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[0], (Segment{{0, 0}, {10, 0}}));
    std::vector<Segment> with_extra;
    // The point (5, 0) does not split the bottom edge: one segment from (0, 0) to (10, 0) comes
    // back.
    ring_straight_edges({{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, 45, with_extra);
    EXPECT_EQ(with_extra, segments);
    std::vector<Segment> all;
    ring_straight_edges(ring, 0, all);
    EXPECT_EQ(all.size(), 4u);
    std::vector<Segment> none;
    ring_straight_edges({{0, 0}, {1, 0}}, 45, none);
    EXPECT_TRUE(none.empty());
}

TEST(StraightEdges, PolygonalCircleHasNone) {
    Ring circle;
    for (int i = 0; i < 64; i++) {
        const double a = 2 * std::numbers::pi * i / 64;
        circle.push_back({std::llround(1e6 * std::cos(a)), std::llround(1e6 * std::sin(a))});
    }
    std::vector<Segment> segments;
    // Neighbouring edges of a 64-gon turn by 360 / 64 = 5.625 degrees. That is below a limit of
    // 10, so no edge counts as straight, and above a limit of 5, so all 64 do.
    ring_straight_edges(circle, 10, segments);
    EXPECT_TRUE(segments.empty());
    ring_straight_edges(circle, 5, segments);
    EXPECT_EQ(segments.size(), 64u);
}

TEST(StraightEdges, PolygonCollectsHoles) {
    GeometryContext context;
    context.grid = 1;
    Polygon p(square(0, 0, 100, 100), {reversed(square(10, 10, 20, 20))}, context);
    EXPECT_EQ(p.straight_edges(45).size(), 8u);
}

}  // namespace
