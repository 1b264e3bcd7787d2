/*
 * Checks the geometry behind routes with horizontal and vertical segments: the corners of a path,
 * the direction chosen at a waypoint, the quadrant of a port, the summing of lengths, and the
 * regions where routes come too close to obstacles or to each other. Paths, directions and
 * quadrants are compared with tables. Collision regions are compared first with areas worked out
 * by hand, then with the result of growing each route and intersecting it through the general
 * offset and boolean operations, on random and on deliberately tight shapes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "design/port.h"
#include "geometry/boolean.h"
#include "geometry/exact.h"
#include "geometry/polygon.h"
#include "routing/builder/manhattan_path.h"
#include "routing/builder/manhattan_route.h"
#include "routing/builder/route_collisions.h"
#include "routing/builder/route_length.h"
#include "technology/port_spec.h"

using namespace lumo;

namespace {

constexpr int64_t UM = 100000;

// Rounds to the nearest unit, because a decimal such as -0.2 has no exact double and plain
// truncation could lose a unit.
IntPoint um(double x, double y) { return {int64_t(std::llround(x * UM)), int64_t(std::llround(y * UM))}; }

Polygon box(double x0, double y0, double x1, double y1) {
    return Polygon({um(x0, y0), um(x1, y0), um(x1, y1), um(x0, y1)}, GeometryContext{});
}

// Adds absolute areas, so orientation doesn't matter, but a region listed twice counts twice.
// Dividing by UM for each dimension gives the units of box(): box(0, 0, 10, 1) has area 10.
double area(const std::vector<Polygon>& polygons) {
    ErrorHandler error;
    double total = 0;
    for (const Polygon& polygon : polygons) total += std::fabs(double(polygon.area(GeometryContext{}, error)));
    return total / double(UM) / double(UM);
}

}  // namespace

struct PathCase {
    const char* name;
    // In the table the two integers after the end points are the axes of the first and last
    // segment: 0 for x, 1 for y, -1 for free. The flag selects whether single coordinates or whole
    // points guide the path.
    ManhattanPathRequest request;
    std::vector<IntPoint> vertices;
    // Vertices dropped because the path doubled back over them, in contrast to the ones it keeps.
    std::vector<IntPoint> skipped;
};

class ManhattanPathCases : public ::testing::TestWithParam<PathCase> {};

TEST_P(ManhattanPathCases, Vertices) {
    const PathCase& c = GetParam();
    const ManhattanPath path = manhattan_path(c.request);
    EXPECT_EQ(path.vertices, c.vertices);
    EXPECT_EQ(path.skipped, c.skipped);
}

// In "value" the path starts along y, so 3 is a y coordinate: up to (0, 3), across to x = 10, then
// up to the end. In "skipped" it runs along x to 5, moves by nothing in y, then goes back to x =
// 2. The corner at (5, 0) would be a spike, so it is reported and the path becomes one straight
// segment.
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
    // Coordinates are divided by 100000 and printed with six significant digits: -12.34567 becomes
    // -12.3457, and 1.5 gets no trailing zeros.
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
    // The port's angle points against the travel: 180 here means that the route leaves along +x,
    // which is direction 0 in the table.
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

// The quadrant is the port's angle turned by 180 degrees, in steps of 90, whole turns removed. So
// -90 gives 1, and 810, two turns and 90, gives 3. An angle of 30, a huge value and NaN have no
// quadrant; the last two can't be converted to an integer without undefined behaviour, so they
// must be turned down first.
TEST(ManhattanRoute, EndsOffTheAxesAreNotManhattan) {
    auto spec = std::make_shared<PortSpec>(50000, std::array<int64_t, 2>{-100000, 100000});
    int quadrant = -1;
    for (const auto& [direction, expected] : std::vector<std::pair<double, int>>{
             {180, 0}, {-90, 1}, {0, 2}, {90, 3}, {-180, 0}, {810, 3}, {30, -1}, {1e300, -1}, {NAN, -1}}) {
        const Port end({0, 0}, direction, 0, spec, true, false, GeometryContext{});
        const bool manhattan = travel_quadrant(end, quadrant);
        EXPECT_EQ(manhattan, expected >= 0) << direction;
        // The quadrant is compared only on success; on failure nothing is expected of it.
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
    // A plain sum gives 0, since both ones vanish next to 1e100. Classic Kahan summation loses
    // them as well, because here the new term is larger than the running sum; the correction has
    // to cover that case too.
    for (double value : {1.0, 1e100, 1.0, -1e100}) sum.add(value);
    EXPECT_EQ(sum.value(), 2.0);
}

TEST(RouteCollisions, GrownRoutesMeetObstaclesAndEarlierRoutesOnce) {
    // Three parallel strips 1 apart; the clearance 0.3 reaches only the neighbours' edges when grown.
    const std::vector<std::vector<Polygon>> routes = {
        {box(0, 0, 10, 1)}, {box(0, 1.5, 10, 2.5)}, {box(0, 3, 10, 4)}, {}};
    // The first obstacle ends 0.2 below route 0 and the third 0.5 below it, on either side of the
    // clearance of 0.3. The second is far from all routes. Among the routes, the empty last one
    // has to be tolerated.
    const std::vector<Polygon> obstacles = {box(4, -2, 5, -0.2), box(20, 0, 21, 1), box(6, -1, 7, -0.5)};
    ErrorHandler error;
    const CollisionRegions regions = route_collision_regions(routes, obstacles, 30000, GeometryContext{}, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Route 0 grown reaches 0.1 into the first obstacle; the third lies beyond the clearance.
    EXPECT_NEAR(area(regions.obstacles), 0.1, 1e-9);
    // Routes 1 and 2 reach 0.3 - 0.5 < 0 into their earlier neighbours: nothing; with 0.6 each pair once.
    EXPECT_TRUE(regions.routes.empty());
    // The gaps between strips are 0.5, so a clearance of 0.6 overlaps each earlier neighbour by
    // 0.1 along its length of 10. Only the later route of a pair is grown: growing both would
    // deepen the overlap.
    const CollisionRegions wide = route_collision_regions(routes, obstacles, 60000, GeometryContext{}, error);
    EXPECT_NEAR(area(wide.routes), 2 * 10 * 0.1, 1e-9);
    // A clearance that shrinks the routes leaves only overlaps deeper than it.
    const CollisionRegions shrunk = route_collision_regions({{box(0, 0, 10, 1)}, {box(0, 0.5, 10, 1.5)}}, {}, -10000,
                                                            GeometryContext{}, error);
    // The second route shrinks by 0.1 on every side to 9.8 by 0.8, and its lower 0.4 lies in the
    // first route: 9.8 * 0.4 = 3.92.
    EXPECT_NEAR(area(shrunk.routes), 10.0 * 0.4 - 0.2 * 0.4, 1e-6);
}

namespace {

// Each polygon as text: its outer ring, then its holes, each ring's corners sorted. (Collinear vertices
// drop out: an operation with slanted edges in it keeps some where other edges cross.)
std::vector<std::string> shapes(const std::vector<Polygon>& polygons) {
    // Turns a ring into text that doesn't depend on its first vertex or its orientation, by
    // listing the sorted corners.
    auto text = [](const Ring& vertices) {
        Ring ring;
        for (std::size_t i = 0, n = vertices.size(); i < n; i++) {
            // Adding n before subtracting 1 keeps the unsigned index from wrapping below zero at i
            // = 0.
            const IntPoint& a = vertices[(i + n - 1) % n];
            const IntPoint& b = vertices[i];
            const IntPoint& c = vertices[(i + 1) % n];
            // The cross product of the edges before and after b is zero when b lies on a straight
            // line or repeats a neighbour. Casting one factor makes the whole product 128 bits
            // wide, so large coordinates don't overflow.
            if (Int128(b.x - a.x) * (c.y - b.y) != Int128(b.y - a.y) * (c.x - b.x)) ring.push_back(b);
        }
        std::sort(ring.begin(), ring.end(), [](const IntPoint& a, const IntPoint& b) {
            return a.x < b.x || (a.x == b.x && a.y < b.y);
        });
        std::string result = "(";
        for (const IntPoint& p : ring) result += std::to_string(p.x) + " " + std::to_string(p.y) + ", ";
        return result + ")";
    };
    std::vector<std::string> result;
    for (const Polygon& polygon : polygons) {
        std::vector<std::string> holes;
        for (const Ring& hole : polygon.holes) holes.push_back(text(hole));
        std::sort(holes.begin(), holes.end());
        std::string shape = text(polygon.vertices);
        for (const std::string& hole : holes) shape += " hole " + hole;
        result.push_back(shape);
    }
    // The order of polygons doesn't count, but duplicates stay: a region reported twice differs
    // from one reported once.
    std::sort(result.begin(), result.end());
    return result;
}

// Takes corners in multiples of step, so all edges fall on a lattice coarser than the unit grid
// and shapes often share edges.
Polygon grid_rectangle(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t step) {
    return Polygon({{x0 * step, y0 * step}, {x1 * step, y0 * step}, {x1 * step, y1 * step}, {x0 * step, y1 * step}},
                   GeometryContext{});
}

// The regions must be those that growing each route and intersecting it with the obstacles and the
// earlier routes give.
void expect_regions_of_the_operations(const std::vector<std::vector<Polygon>>& routes, const std::vector<Polygon>& obstacles,
                                      int64_t clearance, const std::string& what) {
    const GeometryContext context;
    ErrorHandler error;
    const CollisionRegions found = route_collision_regions(routes, obstacles, clearance, context, error);
    // A fatal assertion leaves only this function, so a caller's loop goes on with its next case.
    ASSERT_TRUE(error.ok()) << error.message;
    std::vector<Polygon> obstacle_regions, route_regions;
    for (std::size_t k = 0; k < routes.size(); k++) {
        // Each route is grown by itself. Joined first, routes close to one another would merge and
        // the regions could no longer be told apart by pair.
        const std::vector<Polygon> grown = offset_polygons(routes[k], clearance, false, context, error);
        for (Polygon& p : polygon_boolean(grown, obstacles, BooleanOperation::Intersection, context, error))
            obstacle_regions.push_back(std::move(p));
        // Only earlier routes are visited, and as they were before growing, so each pair counts
        // once and the later route carries the clearance.
        for (std::size_t j = 0; j < k; j++)
            for (Polygon& p : polygon_boolean(grown, routes[j], BooleanOperation::Intersection, context, error))
                route_regions.push_back(std::move(p));
    }
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(shapes(found.obstacles), shapes(obstacle_regions)) << what << ", clearance " << clearance;
    EXPECT_EQ(shapes(found.routes), shapes(route_regions)) << what << ", clearance " << clearance;
}

}  // namespace

TEST(RouteCollisions, RegionsEqualThoseOfTheOffsetAndBooleanOperations) {
    // Random routes: unions of rectangles and thin bars (notches, steps, combs, C shapes, several polygons,
    // holes) and some triangles; rectangle obstacles (some overlapping, some crossing the grown outlines)
    // and now and then a triangle; clearances around the size of the features.
    const int64_t grid = GeometryContext{}.grid, step = grid * 10;
    // The fixed seed repeats the same rounds with a given standard library. The distribution's
    // algorithm is left to the implementation, so another library may draw other shapes.
    std::mt19937 random(50);
    auto uniform = [&](int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(random); };
    auto rectangle = [&](int64_t x, int64_t y, int64_t extent) {
        const int64_t x0 = x + uniform(0, extent), y0 = y + uniform(0, extent);
        if (uniform(0, 1) == 0) return grid_rectangle(x0, y0, x0 + uniform(1, extent), y0 + uniform(1, extent), step);
        // A bar one step thick.
        return uniform(0, 1) ? grid_rectangle(x0, y0, x0 + 1, y0 + uniform(1, extent), step)
                             : grid_rectangle(x0, y0, x0 + uniform(1, extent), y0 + 1, step);
    };
    // Its long side falls 4 steps over 9, which gives the edge neither along an axis nor at 45
    // degrees that the rectangles lack.
    auto triangle = [&](int64_t x, int64_t y) {
        return Polygon({{x * step, y * step}, {(x + 9) * step, y * step}, {x * step, (y + 4) * step}}, GeometryContext{});
    };
    for (int round = 0; round < 300; round++) {
        ErrorHandler error;
        std::vector<std::vector<Polygon>> routes;
        for (int k = 0, count = int(uniform(1, 5)); k < count; k++) {
            const int64_t x = uniform(0, 30), y = uniform(0, 30);
            if (uniform(0, 5) == 0) {
                routes.push_back({triangle(x, y)});
                continue;
            }
            std::vector<Polygon> pieces;
            // All pieces of a route start within 8 steps of one point, so they often overlap and
            // their union gets notches and holes, while some stay apart as separate polygons.
            for (int p = 0, parts = int(uniform(1, 6)); p < parts; p++) pieces.push_back(rectangle(x, y, 8));
            routes.push_back(polygon_boolean(pieces, {}, BooleanOperation::Union, GeometryContext{}, error));
        }
        std::vector<Polygon> obstacles;
        for (int i = 0, count = int(uniform(0, 30)); i < count; i++) obstacles.push_back(rectangle(uniform(0, 40), uniform(0, 40), 6));
        if (uniform(0, 3) == 0) obstacles.push_back(triangle(uniform(0, 30), uniform(0, 30)));
        // One round in ten uses no clearance, one in ten a negative one, the rest 1 to 40 grid
        // units. A bar is one step, 10 units, thick, so shrinking by 5 or more makes it vanish.
        const int64_t choice = uniform(0, 9);
        const int64_t clearance = choice == 0 ? 0 : choice == 1 ? -grid * uniform(1, 6) : grid * uniform(1, 40);
        expect_regions_of_the_operations(routes, obstacles, clearance, "round " + std::to_string(round));
    }
}

TEST(RouteCollisions, TightShapesGrowAsTheOffsetDoes) {
    // Outlines whose grown edges meet without any edge turning round: the tips of a C pointing at each other
    // (gap 4 grid steps), a slot (6 wide) and a comb; clearances below, at and above half the gaps.
    const int64_t g = GeometryContext{}.grid;
    // Points are given in grid units, so the gaps below can be read straight from the numbers.
    auto ring = [&](std::vector<std::pair<int64_t, int64_t>> points) {
        Ring vertices;
        for (auto [x, y] : points) vertices.push_back({x * g, y * g});
        return Polygon(vertices, GeometryContext{});
    };
    const std::vector<std::pair<const char*, Polygon>> shapes_ = {
        {"C with tips", ring({{0, 0}, {60, 0}, {60, 28}, {50, 28}, {50, 10}, {10, 10}, {10, 50}, {50, 50}, {50, 32},
                              {60, 32}, {60, 60}, {0, 60}})},
        {"slot", ring({{0, 0}, {40, 0}, {40, 30}, {23, 30}, {23, 10}, {17, 10}, {17, 30}, {0, 30}})},
        {"comb", ring({{0, 0}, {50, 0}, {50, 30}, {45, 30}, {45, 10}, {35, 10}, {35, 30}, {30, 30}, {30, 10},
                       {20, 10}, {20, 30}, {15, 30}, {15, 10}, {5, 10}, {5, 30}, {0, 30}})},
    };
    // The first obstacle covers 0 to 70 grid units both ways and so contains each shape whole. Its
    // intersection shows nearly the entire grown outline, including gaps that have closed.
    const std::vector<Polygon> obstacles = {grid_rectangle(0, 0, 7, 7, 10 * g), grid_rectangle(4, 2, 5, 4, 10 * g),
                                            grid_rectangle(-3, 2, 2, 3, 10 * g)};
    // Half the gaps are 2 grid units for the C, 3 for the slot and 5 for the comb, so the
    // clearances fall on both sides of each. The second route starts at 80, at least 20 from every
    // shape, and doesn't reach them even when grown by 12.
    for (const auto& [name, shape] : shapes_)
        for (int64_t clearance : {g, 2 * g, 3 * g, 4 * g, 5 * g, 12 * g})
            expect_regions_of_the_operations({{shape}, {grid_rectangle(8, 0, 9, 6, 10 * g)}}, obstacles, clearance, name);
}
