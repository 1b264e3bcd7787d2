#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "design/port.h"
#include "geometry/polygon.h"
#include "routing/manhattan_path.h"
#include "routing/manhattan_route.h"
#include "routing/route_collisions.h"
#include "routing/route_length.h"
#include "technology/port_spec.h"

using namespace lumo;

namespace {

constexpr int64_t UM = 100000;

IntPoint um(double x, double y) { return {int64_t(std::llround(x * UM)), int64_t(std::llround(y * UM))}; }

Polygon box(double x0, double y0, double x1, double y1) {
    return Polygon({um(x0, y0), um(x1, y0), um(x1, y1), um(x0, y1)}, GeometryContext{});
}

double area(const std::vector<Polygon>& polygons) {
    ErrorHandler error;
    double total = 0;
    for (const Polygon& polygon : polygons) total += std::fabs(double(polygon.area(GeometryContext{}, error)));
    return total / double(UM) / double(UM);
}

}  // namespace

struct PathCase {
    const char* name;
    ManhattanPathRequest request;
    std::vector<IntPoint> vertices;
    std::vector<IntPoint> skipped;
};

class ManhattanPathCases : public ::testing::TestWithParam<PathCase> {};

TEST_P(ManhattanPathCases, Vertices) {
    const PathCase& c = GetParam();
    const ManhattanPath path = manhattan_path(c.request);
    EXPECT_EQ(path.vertices, c.vertices);
    EXPECT_EQ(path.skipped, c.skipped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManhattanPathCases,
    ::testing::Values(
        PathCase{"free", {um(0, 0), um(10, 5)}, {um(0, 0), um(10, 0), um(10, 5)}, {}},
        PathCase{"vertical", {um(3, 0), um(3, 5)}, {um(3, 0), um(3, 5)}, {}},
        PathCase{"value", {um(0, 0), um(10, 5), 1, -1, false, {3 * UM}}, {um(0, 0), um(0, 3), um(10, 3), um(10, 5)}, {}},
        // The end axis adds a corner halfway, so that the last segment runs along it.
        PathCase{"end_axis", {um(0, 0), um(10, 5), 1, 0}, {um(0, 0), um(0, 5), um(10, 5)}, {}},
        // Built from the end: start free, end fixed.
        PathCase{"backward", {um(0, 0), um(10, 5), -1, 1, false, {4 * UM}}, {um(0, 0), um(0, 4), um(10, 4), um(10, 5)},
                 {}},
        PathCase{"points", {um(0, 0), um(10, 5), -1, -1, true, {}, {um(4, 0), um(4, 8)}},
                 {um(0, 0), um(4, 0), um(4, 8), um(10, 8), um(10, 5)}, {}},
        // Doubling back along the current axis: the vertex reached last is skipped.
        PathCase{"skipped", {um(0, 0), um(10, 0), 0, -1, false, {5 * UM, 0, 2 * UM}}, {um(0, 0), um(10, 0)},
                 {um(5, 0)}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ManhattanPath, SkippedPointMessage) {
    EXPECT_EQ(skipped_point_message({150000, -1234567}), "Skipped point (1.5, -12.3457) from route");
}

struct DirectionCase {
    IntPoint point;
    IntPoint next;
    double direction;
};

class WaypointDirections : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(WaypointDirections, FromStartTravellingAlongX) {
    const DirectionCase& c = GetParam();
    auto spec = std::make_shared<PortSpec>(50000, std::array<int64_t, 2>{-100000, 100000});
    const Port start({0, 0}, 180, 0, spec, true, false, GeometryContext{});
    ErrorHandler error;
    double direction = 0;
    ASSERT_EQ(waypoint_direction(start, c.point, c.next, 5 * UM, 100, direction, error), ManhattanStatus::Ok);
    EXPECT_EQ(direction, c.direction);
}

INSTANTIATE_TEST_SUITE_P(Rows, WaypointDirections,
                         ::testing::Values(DirectionCase{um(20, 0), um(40, 0), 0},      // straight line: keep
                                           DirectionCase{um(20, 2), um(25, 4), 90},     // close, same side: turn
                                           DirectionCase{um(20, 20), um(40, 20), 90},   // far to the side: turn
                                           DirectionCase{um(20, -8), um(40, -8), 0},    // S-bend room: keep
                                           DirectionCase{um(-10, 20), um(-10, 40), 90}, // behind, far aside: turn
                                           DirectionCase{um(-10, 5), um(-20, 5), 180}));  // behind: back

TEST(ManhattanRoute, EndsOffTheAxesAreNotManhattan) {
    auto spec = std::make_shared<PortSpec>(50000, std::array<int64_t, 2>{-100000, 100000});
    int quadrant = -1;
    for (const auto& [direction, expected] : std::vector<std::pair<double, int>>{
             {180, 0}, {-90, 1}, {0, 2}, {90, 3}, {-180, 0}, {810, 3}, {30, -1}, {1e300, -1}, {NAN, -1}}) {
        const Port end({0, 0}, direction, 0, spec, true, false, GeometryContext{});
        const bool manhattan = travel_quadrant(end, quadrant);
        EXPECT_EQ(manhattan, expected >= 0) << direction;
        if (manhattan) {
            EXPECT_EQ(quadrant, expected) << direction;
        }
    }
    const Port start({0, 0}, 45, 0, spec, true, false, GeometryContext{});
    ErrorHandler error;
    double direction;
    EXPECT_EQ(waypoint_direction(start, {0, 0}, {0, 0}, 0, 100, direction, error), ManhattanStatus::NotManhattan);
    EXPECT_EQ(error.message, NON_MANHATTAN_MESSAGE);
}

TEST(RouteLength, CompensatedSumKeepsSmallTerms) {
    CompensatedSum sum;
    for (double value : {1.0, 1e100, 1.0, -1e100}) sum.add(value);
    EXPECT_EQ(sum.value(), 2.0);
}

TEST(RouteCollisions, GrownRoutesMeetObstaclesAndEarlierRoutesOnce) {
    // Three parallel strips 1 apart; the clearance 0.3 reaches only the neighbours' edges when grown.
    const std::vector<std::vector<Polygon>> routes = {
        {box(0, 0, 10, 1)}, {box(0, 1.5, 10, 2.5)}, {box(0, 3, 10, 4)}, {}};
    const std::vector<Polygon> obstacles = {box(4, -2, 5, -0.2), box(20, 0, 21, 1), box(6, -1, 7, -0.5)};
    ErrorHandler error;
    const CollisionRegions regions = route_collision_regions(routes, obstacles, 30000, GeometryContext{}, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Route 0 grown reaches 0.1 into the first obstacle; the third lies beyond the clearance.
    EXPECT_NEAR(area(regions.obstacles), 0.1, 1e-9);
    // Routes 1 and 2 reach 0.3 - 0.5 < 0 into their earlier neighbours: nothing; with 0.6 each pair once.
    EXPECT_TRUE(regions.routes.empty());
    const CollisionRegions wide = route_collision_regions(routes, obstacles, 60000, GeometryContext{}, error);
    EXPECT_NEAR(area(wide.routes), 2 * 10 * 0.1, 1e-9);
    // A clearance that shrinks the routes leaves only overlaps deeper than it.
    const CollisionRegions shrunk = route_collision_regions({{box(0, 0, 10, 1)}, {box(0, 0.5, 10, 1.5)}}, {}, -10000,
                                                            GeometryContext{}, error);
    EXPECT_NEAR(area(shrunk.routes), 10.0 * 0.4 - 0.2 * 0.4, 1e-6);
}
