// The estimate that orders a route search: never above the cost of a route the search finds, and, with
// bends that cost what their distance costs, a search that follows one route instead of every route of one
// cost.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "design/component.h"
#include "design/port.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "routing/optical/optical_router.h"
#include "routing/optical/search_estimate.h"
#include "routing/optical/search_state.h"
#include "technology/port_spec.h"

#include "router_fixtures.h"

using namespace lumo;

namespace {

const Layer LAYER{1, 0};
const GeometryContext CONTEXT{10, 50};
constexpr int64_t GRID = 100;
constexpr int64_t RADIUS = 500;  // 5 cells
// A bend covers 2 * RADIUS / GRID cells of distance and pays as much.
constexpr double BEND_COST = 10.0;

std::shared_ptr<PortSpec> spec() { return std::make_shared<PortSpec>(50000, std::array<int64_t, 2>{-100000, 100000}); }

Polygon rectangle(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return router_fixtures::rectangle(x0, y0, x1, y1, CONTEXT);
}

// A left turn from (0, 0) travelling +x to (RADIUS, RADIUS) travelling +y, drawn as a block.
std::shared_ptr<Component> bend90() {
    return router_fixtures::part("bend", {rectangle(0, -RADIUS / 10, RADIUS + RADIUS / 10, RADIUS)},
                                 {{"P0", {0, 0}, 0.0}, {"P1", {RADIUS, RADIUS}, 270.0}}, LAYER, spec(), CONTEXT);
}

// S-bends of two arcs of radius RADIUS: their spines, which they pay, are shorter than the distance they cover.
OffsetSBendFactory arc_s_bends() {
    return [](int64_t offset, ErrorHandler& error) -> std::shared_ptr<Component> {
        const int64_t o = std::llabs(offset);
        const double shortest = std::sqrt(double(4 * RADIUS - o) * double(o));
        const int64_t length = GRID * int64_t(std::ceil(shortest / double(GRID)));
        auto path = std::make_shared<Path>(IntPoint{0, 0}, 50, 0, std::array<double, 2>{0, 0},
                                           std::array<bool, 2>{false, false}, true);
        path->s_bend({length, o}, true, 0, nullptr, 0, 10000, nullptr, nullptr, CONTEXT, error);
        auto c = std::make_shared<Component>("s_bend", nullptr);
        c->structures[LAYER].push_back(path);
        c->add_port(std::make_shared<Port>(IntPoint{0, 0}, 0, 0, spec(), true, false, CONTEXT), "a");
        c->add_port(std::make_shared<Port>(IntPoint{length, o}, 180, 0, spec(), true, false, CONTEXT), "b");
        return c;
    };
}

std::unique_ptr<OpticalRouter> make_router(bool s_bends, ErrorHandler& error) {
    return std::make_unique<OpticalRouter>(
        OpticalRouterOptions{.bend90 = bend90(),
                             .offset_s_bend_factory = s_bends ? arc_s_bends() : OffsetSBendFactory(),
                             .bend90_cost = BEND_COST,
                             .bend45_cost = 5.0,
                             .crossing_cost = 5.0,
                             .grid_size = GRID,
                             .max_iterations = 1000000,
                             .collision_layers = {LAYER},
                             .allow_s_bends = s_bends},
        CONTEXT, error);
}

// The terminal of a route end at the cell, the route leaving (or arriving) in `direction`.
Port terminal(const Cell& cell, int32_t direction, bool source) {
    return Port({int64_t(cell.x) * GRID, int64_t(cell.y) * GRID}, double(source ? direction + 180 : direction), 0,
                spec(), true, false, CONTEXT);
}

// The estimate the search from `start` makes: its bounds as the search takes them (the grid's occupied
// tiles, both ends and the automatic margin).
SearchEstimate estimate_of(OpticalRouter& router, const Cell& start, const Cell& goal, int32_t goal_direction) {
    CellBox box{start, start};
    box.merge(CellBox{goal, goal});
    const CellBox occupied = router.grid.occupied_bounds();
    if (!occupied.is_empty()) box.merge(occupied);
    const int32_t span = std::max(std::abs(goal.x - start.x), std::abs(goal.y - start.y));
    const int32_t margin = span / 2 + 4 * std::max(router.bend90_stamp.size.x, router.bend90_stamp.size.y);
    const CellBox bounds{{box.min.x - margin, box.min.y - margin}, {box.max.x + margin, box.max.y + margin}};
    SearchContext search;
    return router.search_estimate(goal, goal_direction, bounds, true, 0, search);
}

std::string corners(const OpticalRouterResult& result) {
    std::string text;
    for (std::size_t i = 0; i < result.grid_path.size(); i++) {
        const GridPoint& p = result.grid_path[i];
        if (i > 0 && i + 1 < result.grid_path.size() && p.direction == result.grid_path[i - 1].direction) continue;
        text += std::to_string(p.x) + "," + std::to_string(p.y) + "," + std::to_string(p.direction) + " ";
    }
    return text;
}

}  // namespace

// Random walls, ends and directions, with and without S-bends into the goal: the estimate at the start is
// never above the cost of the route found (which is at least the cheapest), and zero at the goal itself.
TEST(SearchEstimate, NeverAboveTheCostOfARouteFound) {
    std::mt19937_64 random(107);
    const auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };
    int routed = 0, with_saving = 0;
    for (int trial = 0; trial < 120; trial++) {
        ErrorHandler error;
        const bool s_bends = trial % 2 == 0;
        auto router = make_router(s_bends, error);
        ASSERT_TRUE(error.ok()) << error.message;
        const Cell goal{int32_t(pick(20, 40)), int32_t(pick(-10, 10))};
        const int32_t goal_direction = int32_t(pick(0, 3) * 90);
        for (int w = 0; w < 3; w++) {
            const int64_t x = pick(-10, 50) * GRID, y = pick(-30, 30) * GRID;
            router->add_obstacle(rectangle(x, y, x + pick(1, 12) * GRID, y + pick(1, 12) * GRID), error);
        }
        const Cell start{int32_t(pick(-20, 60)), int32_t(pick(-30, 30))};
        const int32_t direction = int32_t(pick(0, 3) * 90);
        const Port source = terminal(start, direction, true), target = terminal(goal, goal_direction, false);
        const OpticalRouterResult result = router->route(source, target, source, target, SBendFactory(), 0, true, nullptr);
        if (!result.success) continue;
        routed++;
        const SearchEstimate estimate = estimate_of(*router, start, goal, goal_direction);
        ASSERT_TRUE(estimate.bounded) << trial;
        with_saving += estimate.saving > 0;
        EXPECT_LE(estimate.estimate(start, direction), result.total_cost + 1e-9)
            << trial << ": from " << start.x << "," << start.y << "," << direction << " " << corners(result);
        EXPECT_EQ(estimate.estimate(goal, goal_direction), 0.0) << trial;
    }
    EXPECT_GE(routed, 60);
    EXPECT_GE(with_saving, 20);
}

// Bends that pay the distance they cover make every staircase between the ends cost the same: the search
// follows one route, turning as late as it can, instead of visiting the field between them (a staircase of
// 40 bends after 4737 iterations before; 375477 iterations with S-bends).
TEST(RouteSearch, RoutesOfOneCostAreNotAllVisited) {
    struct Case {
        bool s_bends;
        std::string corners;
        double cost;
        int32_t most_iterations;
    };
    // 300 cells across and 200 up: two bends, or two bends and an S-bend of 9 cells into the goal.
    for (const Case& c : {Case{false, "0,0,0 295,5,90 300,200,0 ", 500.0, 1000},
                          Case{true, "0,0,0 285,5,90 290,191,0 300,200,0 ", 0.0, 1000}}) {
        ErrorHandler error;
        auto router = make_router(c.s_bends, error);
        ASSERT_TRUE(error.ok()) << error.message;
        const Port source = terminal({0, 0}, 0, true), target = terminal({300, 200}, 0, false);
        const OpticalRouterResult result = router->route(source, target, source, target, SBendFactory(), 0, true, nullptr);
        ASSERT_TRUE(result.success) << result.failure_message;
        EXPECT_EQ(corners(result), c.corners) << c.s_bends;
        if (c.cost > 0) {
            EXPECT_DOUBLE_EQ(result.total_cost, c.cost);
        }
        EXPECT_LT(result.iterations, c.most_iterations) << c.s_bends;
    }
}
