#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "geometry/polygon_set_engine.h"
#include "geometry_test_util.h"

using namespace lumo;
using engine::Group;

namespace {

struct SweepCase {
    std::string name;
    std::vector<Ring> a, b;
    unsigned threads = 1;
    // The walk gives only the result's boundary pieces, swept as one union.
    Group::Route route = Group::Route::arrangement;
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }

const engine::Frame FRAME{engine::Scale{1}, engine::Shift{}};

std::vector<Polygon> run(const SweepCase& c, BooleanOperation operation, Group::Sweep sweep) {
    Group group(FRAME, c.threads);
    const std::vector<Ring> no_holes;
    for (const auto& ring : c.a) group.add(PolygonRings{&ring, &no_holes}, 0);
    for (const auto& ring : c.b) group.add(PolygonRings{&ring, &no_holes}, 1);
    group.set_route(c.route);
    group.set_sweep(sweep);
    engine::PolygonSink sink(false);
    group.run(operation, true, sink);
    EXPECT_EQ(group.walked(), c.route == Group::Route::walk);
    return std::move(sink.polygons);
}

// Random vertices on a small lattice: upright and level edges, vertices on other edges, shared and
// overlapping edges, rings crossing themselves.
Ring lattice_ring(std::mt19937& random, int vertices, int64_t size, int64_t x0 = 0, int64_t y0 = 0) {
    std::uniform_int_distribution<int64_t> coordinate(0, size);
    Ring ring;
    while (int(ring.size()) < vertices) {
        const IntPoint p{x0 + coordinate(random), y0 + coordinate(random)};
        if (ring.empty() || !(ring.back() == p)) ring.push_back(p);
    }
    if (ring.front() == ring.back()) ring.pop_back();
    return ring;
}

// Regular polygons of random size and turn, placed densely: many crossings rounded to the grid.
std::vector<Ring> dense_polygons(std::mt19937& random, int count, int sides, double extent) {
    std::uniform_real_distribution<double> position(0, extent), radius(400, 900), turn(0, 1);
    std::vector<Ring> rings;
    for (int i = 0; i < count; i++) {
        const double x = position(random), y = position(random), r = radius(random), t = turn(random);
        Ring ring;
        for (int k = 0; k < sides; k++) {
            const double angle = t + 2 * M_PI * k / sides;
            const IntPoint p{std::llround(x + r * std::cos(angle)), std::llround(y + r * std::sin(angle))};
            if (ring.empty() || !(ring.back() == p)) ring.push_back(p);
        }
        rings.push_back(ring);
    }
    return rings;
}

class WindingSweep : public ::testing::TestWithParam<SweepCase> {};

// The boundary found from the windings on either side of each piece gives the same polygons, vertex for
// vertex, as the general sweep, for every operation.
TEST_P(WindingSweep, GivesTheGeneralSweepsPolygons) {
    for (const auto operation : {BooleanOperation::Union, BooleanOperation::Intersection, BooleanOperation::Difference,
                                 BooleanOperation::SymmetricDifference}) {
        SCOPED_TRACE(int(operation));
        const auto windings = run(GetParam(), operation, Group::Sweep::windings);
        const auto general = run(GetParam(), operation, Group::Sweep::general);
        ASSERT_EQ(windings.size(), general.size());
        for (std::size_t i = 0; i < windings.size(); i++) {
            EXPECT_EQ(windings[i].vertices, general[i].vertices) << i;
            EXPECT_EQ(windings[i].holes, general[i].holes) << i;
        }
    }
}

std::vector<SweepCase> sweep_cases() {
    std::vector<SweepCase> cases = {
        // Shared upright edges, an upright edge on a longer one, and a ring inside a hole of the other.
        {"upright_edges_shared_and_nested",
         {square(0, 0, 4, 4), square(4, 0, 8, 2), square(10, 0, 20, 10), reversed(square(12, 2, 18, 8))},
         {square(2, -2, 6, 6), square(13, 3, 17, 7), square(4, 2, 8, 4)}},
        // Equal rings in both operands, one of them twice and once reversed.
        {"equal_rings", {{{0, 0}, {8, 3}, {5, 9}}, {{0, 0}, {8, 3}, {5, 9}}}, {{{0, 0}, {8, 3}, {5, 9}}, {{5, 9}, {8, 3}, {0, 0}}}},
        // Fans of edges from one point, upright and level ones among them.
        {"fans_from_one_point", {{{0, 0}, {6, -6}, {6, 0}, {6, 6}, {0, 6}, {-6, 6}, {-6, 0}}},
         {{{0, 0}, {6, -3}, {6, 3}}, {{0, 0}, {0, -6}, {3, -6}}, square(-3, -3, 0, 0)}},
        // Corners at the ends of the coordinate range, crossings far from the origin.
        {"range_ends",
         {square(-2147483647, -2147483647, 2147483647, 2147483647),
          {{-2147483647, 0}, {2147483647, -2147483647}, {2147483646, 2147483647}}},
         {{{-2147483647, 2147483647}, {3, -2147483647}, {2147483647, 2147483646}},
          reversed(square(-1000000007, -999999999, 1000000001, 1000000003))}},
    };
    for (unsigned seed = 1; seed <= 6; seed++) {
        std::mt19937 random(seed);
        SweepCase c{"lattice_" + std::to_string(seed)};
        for (int i = 0; i < 4; i++) c.a.push_back(lattice_ring(random, 16, 12, 3 * i, 0));
        for (int i = 0; i < 3; i++) c.b.push_back(lattice_ring(random, 10, 12, 0, 4 * i));
        cases.push_back(c);
    }
    // Enough pieces to be swept in bands of x on several threads.
    for (unsigned seed = 1; seed <= 2; seed++) {
        std::mt19937 random(seed);
        cases.push_back({"dense_64_gons_" + std::to_string(seed), dense_polygons(random, 300, 64, 12000),
                         dense_polygons(random, 300, 64, 12000), 4});
    }
    // The walk's boundary pieces, on one thread and on several.
    for (unsigned threads : {1u, 4u}) {
        std::mt19937 random(7);
        cases.push_back({"walk_" + std::to_string(threads) + "_threads", dense_polygons(random, 60, 64, 4000),
                         dense_polygons(random, 60, 64, 4000), threads, Group::Route::walk});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, WindingSweep, ::testing::ValuesIn(sweep_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
