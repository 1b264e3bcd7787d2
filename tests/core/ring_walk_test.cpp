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

// Operands as lists of rings, each ring one polygon.
struct WalkCase {
    std::string name;
    std::vector<Ring> a, b;
};

void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

const engine::Frame FRAME{engine::Scale{1}, engine::Shift{}};

std::vector<Polygon> run(const std::vector<Ring>& a, const std::vector<Ring>& b, BooleanOperation operation,
                         Group::Route route, bool* walked = nullptr) {
    Group group(FRAME, 1);
    const std::vector<Ring> no_holes;
    for (const auto& ring : a) group.add(PolygonRings{&ring, &no_holes}, 0);
    for (const auto& ring : b) group.add(PolygonRings{&ring, &no_holes}, 1);
    group.set_route(route);
    engine::PolygonSink sink(false);
    group.run(operation, true, sink);
    if (walked) *walked = group.walked();
    return std::move(sink.polygons);
}

// The symmetric difference of two results, swept as a whole arrangement.
std::vector<Polygon> difference_of(const std::vector<Polygon>& first, const std::vector<Polygon>& second) {
    Group group(FRAME, 1);
    for (const auto& rings : rings_of(first)) group.add(rings, 0);
    for (const auto& rings : rings_of(second)) group.add(rings, 1);
    group.set_route(Group::Route::arrangement);
    engine::PolygonSink sink(false);
    group.run(BooleanOperation::SymmetricDifference, true, sink);
    return std::move(sink.polygons);
}

// A ring of random vertices on a small lattice: vertices on other edges, overlapping edges and vertices
// visited twice are common.
Ring lattice_ring(unsigned seed, int vertices, int64_t size) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> coordinate(0, size);
    Ring ring;
    while (int(ring.size()) < vertices) {
        const IntPoint p{coordinate(random), coordinate(random)};
        if (ring.empty() || !(ring.back() == p)) ring.push_back(p);
    }
    if (ring.front() == ring.back()) ring.pop_back();
    return ring;
}

double perimeter(const std::vector<Polygon>& polygons) {
    double length = 0;
    auto add = [&](const Ring& ring) {
        for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
            length += std::hypot(double(ring[i].x - ring[j].x), double(ring[i].y - ring[j].y));
    };
    for (const auto& p : polygons) {
        add(p.vertices);
        for (const auto& hole : p.holes) add(hole);
    }
    return length;
}

Int128 area_of(const std::vector<Polygon>& polygons) {
    GeometryContext context;
    ErrorHandler error;
    Int128 area = 0;
    for (const auto& p : polygons) area += p.area(context, error);
    return area;
}

class RingWalk : public ::testing::TestWithParam<WalkCase> {};

// The walk across the crossings, with ties broken by the perturbation, covers the region of the whole
// arrangement, for every operation. Both round new crossings to the grid, the arrangement through more
// of them, so the two may differ by less than a grid step along the outline (inputs are scaled up to
// make that small).
TEST_P(RingWalk, CoversWhatTheArrangementCovers) {
    constexpr int64_t SCALE = 1000;
    auto scaled = [](std::vector<Ring> rings) {
        for (auto& ring : rings)
            for (auto& p : ring) p = {p.x * SCALE, p.y * SCALE};
        return rings;
    };
    const std::vector<Ring> a = scaled(GetParam().a), b = scaled(GetParam().b);
    for (const auto operation : {BooleanOperation::Union, BooleanOperation::Intersection, BooleanOperation::Difference,
                                 BooleanOperation::SymmetricDifference}) {
        SCOPED_TRACE(int(operation));
        bool walked = false;
        const auto walk = run(a, b, operation, Group::Route::walk, &walked);
        const auto whole = run(a, b, operation, Group::Route::arrangement);
        EXPECT_TRUE(walked);
        const double slack = 1.5 * (perimeter(walk) + perimeter(whole));
        EXPECT_LE(double(area_of(difference_of(walk, whole))), slack);
        EXPECT_NEAR(double(area_of(walk)), double(area_of(whole)), slack);
    }
}

std::vector<WalkCase> walk_cases() {
    std::vector<WalkCase> cases = {
        // A vertex on another edge of its own ring (the ring touches itself without crossing).
        {"vertex_on_own_edge", {{{0, 0}, {8, 0}, {8, 8}, {4, 0}, {0, 8}}}, {square(2, -2, 6, 2)}},
        // A ring through one point twice, crossing itself there.
        {"vertex_visited_twice", {{{0, 0}, {4, 4}, {8, 0}, {8, 8}, {4, 4}, {0, 8}}}, {square(3, 1, 5, 7)}},
        // An edge running along part of another edge of the same ring, and a self-crossing.
        {"overlapping_own_edge", {{{0, 0}, {6, 0}, {6, 4}, {2, 4}, {2, 0}, {4, 0}, {4, -4}, {0, 4}}}, {square(1, -1, 5, 1)}},
        // An edge along another and past its end (they cross there under the perturbation).
        {"edge_along_edge_past_its_end", {{{0, 0}, {6, 0}, {6, -2}, {4, 0}, {8, 0}, {8, 4}, {0, 4}}}, {square(2, -1, 7, 1)}},
        // The lowest vertex of one operand on an edge of the other, edges along edges.
        {"lowest_vertex_on_other_edge", {square(0, 0, 4, 4)}, {square(-2, 0, 2, 2), {{2, 4}, {6, 2}, {6, 6}}}},
        // Two operands crossing at vertices only.
        {"crossing_at_vertices", {{{0, 0}, {4, 4}, {0, 8}, {-4, 4}}}, {{{4, 4}, {0, 0}, {8, 0}, {8, 8}}, square(0, 4, 4, 8)}},
        // Twisted ring: crosses itself at its vertices and along edges.
        {"star_through_vertices", {{{0, 0}, {6, 6}, {6, 0}, {0, 6}, {3, -3}, {3, 9}}}, {square(0, 0, 6, 6)}},
    };
    for (unsigned seed = 1; seed <= 6; seed++)
        cases.push_back({"lattice_" + std::to_string(seed), {lattice_ring(seed, 24, 16)},
                         {lattice_ring(100 + seed, 12, 16), square(4, 4, 12, 12)}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, RingWalk, ::testing::ValuesIn(walk_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
