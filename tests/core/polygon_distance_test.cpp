#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "design/component.h"
#include "geometry/boolean.h"
#include "geometry/polygon.h"
#include "geometry/polygon_distance.h"
#include "routing/matching/geometric_matching.h"
#include "routing/builder/route_collisions.h"

using namespace lumo;

namespace {

constexpr int64_t UM = 100000;
const GeometryContext CONTEXT{};

IntPoint um(double x, double y) { return {int64_t(std::llround(x * UM)), int64_t(std::llround(y * UM))}; }

Polygon rectangle(double x0, double y0, double x1, double y1) {
    return Polygon({um(x0, y0), um(x1, y0), um(x1, y1), um(x0, y1)}, CONTEXT);
}

Polygon ring(std::vector<std::pair<double, double>> points) {
    Ring vertices;
    for (const auto& [x, y] : points) vertices.push_back(um(x, y));
    return Polygon(vertices, CONTEXT);
}

// A band between radii r0 < r1 about (cx, cy), from angle a0 to a1 (degrees), in 24 chords a side.
Polygon arc_band(double cx, double cy, double r0, double r1, double a0, double a1) {
    Ring vertices;
    constexpr int STEPS = 24;
    for (int k = 0; k <= STEPS; k++) {
        const double a = (a0 + (a1 - a0) * k / STEPS) * M_PI / 180;
        vertices.push_back(um(cx + r1 * std::cos(a), cy + r1 * std::sin(a)));
    }
    for (int k = STEPS; k >= 0; k--) {
        const double a = (a0 + (a1 - a0) * k / STEPS) * M_PI / 180;
        vertices.push_back(um(cx + r0 * std::cos(a), cy + r0 * std::sin(a)));
    }
    return Polygon(vertices, CONTEXT);
}

// A 45-degree bar of width w from (x, y) running up and right for length l.
Polygon diagonal_bar(double x, double y, double l, double w) {
    const double s = w / std::sqrt(2.0) / 2, t = l / std::sqrt(2.0);
    return ring({{x + s, y - s}, {x + t + s, y + t - s}, {x + t - s, y + t + s}, {x - s, y + s}});
}

// A U-turn detour of width 0.5 centred on radius r about (cx, 0): two legs of height h and a half-ring.
std::vector<Polygon> u_turn(double cx, double r, double h) {
    return {rectangle(cx - r - 0.25, -h, cx - r + 0.25, 0), arc_band(cx, 0, r - 0.25, r + 0.25, 0, 180),
            rectangle(cx + r - 0.25, -h, cx + r + 0.25, 0)};
}

bool engine_overlap(const Polygon& a, const Polygon& b, int64_t distance, bool round_joins) {
    ErrorHandler error;
    const std::vector<Polygon> grown = offset_polygons({a}, distance, round_joins, CONTEXT, error);
    const std::vector<Polygon> hits = polygon_boolean(grown, {b}, BooleanOperation::Intersection, CONTEXT, error);
    EXPECT_TRUE(error.ok());
    return !hits.empty();
}

struct ApartCase {
    std::string name;
    Polygon a, b;
    double distance;  // µm
    bool round_joins;
    bool apart;       // what the cheap test must answer
};

class PolygonsApart : public testing::TestWithParam<ApartCase> {};

TEST_P(PolygonsApart, OnlyWhenTheGrownPolygonMissesTheOther) {
    const ApartCase& c = GetParam();
    const int64_t distance = std::llround(c.distance * UM);
    const bool apart = polygons_apart(c.a, c.b, growth_reach(c.a, distance, c.round_joins, CONTEXT.grid));
    EXPECT_EQ(apart, c.apart);
    // Never apart where the engines find an overlap.
    if (apart) {
        EXPECT_FALSE(engine_overlap(c.a, c.b, distance, c.round_joins));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolygonsApart,
    testing::Values(
        ApartCase{"far", rectangle(0, 0, 10, 1), rectangle(0, 6, 10, 7), 1, false, true},
        ApartCase{"touching_at_the_clearance", rectangle(0, 0, 10, 1), rectangle(0, 2, 10, 3), 1, false, false},
        // Square corners may reach sqrt(2) times the clearance: nearer than that stays undecided.
        ApartCase{"within_the_corner_reach", rectangle(0, 0, 10, 1), rectangle(0, 2.3, 10, 3), 1, false, false},
        ApartCase{"beyond_the_corner_reach", rectangle(0, 0, 10, 1), rectangle(0, 2.45, 10, 3), 1, false, true},
        // Farther than the clearance, but inside the reach of the mitred corner (overlaps); with round joins
        // the same corner stays clear.
        ApartCase{"corner_within_the_mitre", rectangle(-5, -5, 0, 0), rectangle(0.8, 0.8, 5, 5), 1, false, false},
        ApartCase{"corner_beyond_the_mitre", rectangle(-5, -5, 0, 0), rectangle(1.5, 1.5, 5, 5), 1, false, true},
        ApartCase{"round_corner", rectangle(-5, -5, 0, 0), rectangle(0.8, 0.8, 5, 5), 1, true, true},
        ApartCase{"nested_arcs", arc_band(0, 0, 4.75, 5.25, 0, 90), arc_band(0, 0, 6.75, 7.25, 0, 90), 1, false, true},
        ApartCase{"nested_arcs_touching", arc_band(0, 0, 4.75, 5.25, 0, 90), arc_band(0, 0, 6.75, 7.25, 0, 90), 1.5,
                  false, false},
        ApartCase{"inner_arc_grown", arc_band(0, 0, 6.75, 7.25, 0, 90), arc_band(0, 0, 4.75, 5.25, 0, 90), 1, false,
                  true},
        ApartCase{"diagonal_bars", diagonal_bar(0, 0, 10, 0.5), diagonal_bar(0, 3.5, 10, 0.5), 1, false, true},
        ApartCase{"diagonal_bar_on_a_box", diagonal_bar(0, 0, 10, 0.5), rectangle(4, 0, 9, 3.5), 0.5, false, false},
        // A sharp spike reaches far when mitred: the test allows for the mitre limit.
        ApartCase{"spike_within_the_limit", ring({{0, 0}, {10, 0.4}, {0, 0.8}}), rectangle(13, -2, 15, 2), 1, false,
                  false},
        ApartCase{"spike_beyond_the_limit", ring({{0, 0}, {10, 0.4}, {0, 0.8}}), rectangle(16, -2, 18, 2), 1, false,
                  true},
        ApartCase{"inside", rectangle(2, 2, 3, 3), rectangle(0, 0, 10, 10), 0, false, false},
        ApartCase{"around", rectangle(0, 0, 10, 10), rectangle(2, 2, 3, 3), 0, false, false},
        ApartCase{"crossing", rectangle(0, 4, 10, 5), rectangle(4, 0, 5, 10), 0, false, false},
        ApartCase{"holes_undecided", Polygon({um(0, 0), um(4, 0), um(4, 4), um(0, 4)},
                                             {{um(1, 1), um(1, 3), um(3, 3), um(3, 1)}}, CONTEXT),
                  rectangle(10, 0, 12, 4), 1, false, false}),
    [](const testing::TestParamInfo<ApartCase>& param) { return param.param.name; });

// Teeth of width 0.5 hanging from (or standing on) a bar at height y, one every `pitch` from x.
Polygon comb(double x, double y, int teeth, double pitch, double length, bool down) {
    const double s = down ? -1 : 1;
    std::vector<std::pair<double, double>> points{{x, y}, {x, y - s}};
    for (int k = 0; k < teeth; k++) {
        const double x0 = x + k * pitch;
        points.push_back({x0, y - s});
        points.push_back({x0, y - s - s * length});
        points.push_back({x0 + 0.5, y - s - s * length});
        points.push_back({x0 + 0.5, y - s});
    }
    points.push_back({x + teeth * pitch, y - s});
    points.push_back({x + teeth * pitch, y});
    if (down) std::reverse(points.begin(), points.end());
    return ring(points);
}

// The least distance between an edge of one polygon and an edge of the other, over every pair.
double least_edge_distance(const Polygon& a, const Polygon& b) {
    const auto to_segment = [](const IntPoint& p, const IntPoint& u, const IntPoint& v) {
        const double ux = double(v.x - u.x), uy = double(v.y - u.y), px = double(p.x - u.x), py = double(p.y - u.y);
        const double t = std::clamp((px * ux + py * uy) / (ux * ux + uy * uy), 0.0, 1.0);
        return std::hypot(px - t * ux, py - t * uy);
    };
    const Ring &p = a.vertices, &q = b.vertices;
    double least = INFINITY;
    for (std::size_t i = 0; i < p.size(); i++)
        for (std::size_t j = 0; j < q.size(); j++) {
            const IntPoint &a0 = p[i], &a1 = p[(i + 1) % p.size()], &b0 = q[j], &b1 = q[(j + 1) % q.size()];
            least = std::min({least, to_segment(a0, b0, b1), to_segment(a1, b0, b1), to_segment(b0, a0, a1),
                              to_segment(b1, a0, a1)});
        }
    return least;
}

struct PairCase {
    std::string name;
    Polygon a, b;
};

class EdgePairs : public testing::TestWithParam<PairCase> {};

// Disjoint outlines, neither inside the other: apart exactly when the reach stays short of the nearest pair
// of edges, wherever along the rings that pair lies.
TEST_P(EdgePairs, ApartOnlyShortOfTheNearestPair) {
    const PairCase& c = GetParam();
    const double least = least_edge_distance(c.a, c.b);
    ASSERT_GT(least, 0);
    for (const double share : {0.0, 0.5, 0.99, 1.01, 2.0}) {
        const double reach = least * share;
        EXPECT_EQ(polygons_apart(c.a, c.b, reach), share < 1) << "reach " << reach;
        EXPECT_EQ(polygons_apart(c.b, c.a, reach), share < 1) << "reach " << reach << ", swapped";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgePairs,
    testing::Values(
        // Teeth interleaved from above and below: every edge of one overlaps many of the other in x.
        PairCase{"interleaved_combs", comb(0, 10, 12, 2, 8, true), comb(1, 0, 12, 2, 8.5, false)},
        PairCase{"combs_nearest_at_the_end", comb(0, 10, 12, 2, 8, true),
                 ring({{0, 0}, {30, 0}, {30, 0.5}, {23.2, 0.5}, {23.2, 1.4}, {0, 1}})},
        PairCase{"arcs_side_by_side", arc_band(0, 0, 4.75, 5.25, 0, 90), arc_band(0.3, 0.2, 5.75, 6.25, 0, 90)},
        PairCase{"arc_about_a_spike", arc_band(0, 0, 4.75, 5.25, -60, 240), ring({{-0.2, -3}, {0.3, 4.1}, {0.6, -3}})},
        PairCase{"diagonal_bars", diagonal_bar(0, 0, 10, 0.5), diagonal_bar(0.4, 2.9, 10, 0.5)},
        // Nearest where the edges' x ranges are apart.
        PairCase{"side_by_side", rectangle(0, 0, 5, 5), ring({{5.6, 1}, {9, 0}, {9, 6}, {5.8, 4}})}),
    [](const testing::TestParamInfo<PairCase>& param) { return param.param.name; });

std::shared_ptr<Component> holder(const std::vector<Polygon>& polygons) {
    auto c = std::make_shared<Component>("route", nullptr);
    for (const Polygon& p : polygons) c->structures[Layer{1, 0}].push_back(std::make_shared<Polygon>(p));
    return c;
}

struct FlagsCase {
    std::string name;
    std::vector<std::vector<Polygon>> routes;
    std::vector<Polygon> obstacles;
};

class CollisionFlags : public testing::TestWithParam<FlagsCase> {};

// The flags equal the engines' answer for each route against everything else, at clearances on both sides
// of the gaps in the layout.
TEST_P(CollisionFlags, EqualTheEnginesOnEveryPair) {
    const FlagsCase& c = GetParam();
    SpliceContext context;
    for (const auto& polygons : c.routes) context.routes.push_back(holder(polygons));
    context.obstacle_polygons = c.obstacles;
    for (const double clearance : {0.0, 0.5, 0.75, 1.0, 1.25, 1.5, 2.5}) {
        for (const bool routes_only : {false, true}) {
            ErrorHandler error;
            const std::vector<bool> flags = route_collision_flags(context, error, clearance, routes_only);
            ASSERT_TRUE(error.ok());
            std::vector<bool> expected;
            for (std::size_t i = 0; i < c.routes.size(); i++) {
                std::vector<Polygon> others = routes_only ? std::vector<Polygon>{} : c.obstacles;
                for (std::size_t j = 0; j < c.routes.size(); j++)
                    if (j != i) others.insert(others.end(), c.routes[j].begin(), c.routes[j].end());
                const CollisionRegions regions =
                    route_collision_regions({c.routes[i]}, others, std::llround(clearance * UM), CONTEXT, error);
                expected.push_back(!regions.obstacles.empty() || !regions.routes.empty());
            }
            EXPECT_EQ(flags, expected) << "clearance " << clearance << (routes_only ? ", routes only" : "");
        }
    }
    // Both checks from one collection of the polygons give the flags of each alone.
    for (const double gap : {0.0, 1.0, 2.0, 3.0}) {
        context.min_gap = gap;
        ErrorHandler error;
        std::vector<bool> collisions, spacing;
        ASSERT_TRUE(group_check_flags(context, error, collisions, spacing));
        EXPECT_EQ(collisions, route_collision_flags(context, error, 0, false));
        EXPECT_EQ(spacing, spacing_flags(context, error)) << "minimal gap " << gap;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CollisionFlags,
    testing::Values(
        // Detours nested 1.5 µm apart edge to edge (the outer one 1.25 µm from a box).
        FlagsCase{"nested_u_turns", {u_turn(20, 5, 10), u_turn(20, 7, 10), u_turn(20, 9, 10)},
                  {rectangle(10, 10.5, 30, 12)}},
        // Straights exactly 1 µm apart and a box touching the second at 0.5 µm.
        FlagsCase{"touching", {{rectangle(0, 0, 20, 0.5)}, {rectangle(0, 1.5, 20, 2)}, {rectangle(0, 3.25, 20, 3.75)}},
                  {rectangle(5, 2.5, 6, 3)}},
        FlagsCase{"diagonal_pieces",
                  {{diagonal_bar(0, 0, 10, 0.5), rectangle(7.07, 6.82, 20, 7.32)},
                   {diagonal_bar(0, 2.2, 10, 0.5), rectangle(7.07, 9.02, 20, 9.52)}},
                  {rectangle(9, 3, 12, 5), diagonal_bar(12, 0, 4, 0.5)}}),
    [](const testing::TestParamInfo<FlagsCase>& param) { return param.param.name; });

}  // namespace
