// One net across an L x L square with one wall, on a grid of 1 um: the grid router's search (footprints,
// bends as templates, four directions per cell) against a plain grid A* on the same occupancy bitmap
// (4-connected, Manhattan heuristic, binary heap, no footprints). Run by bench/routing.py; prints one JSON
// line per case.
//
// Usage: grid_astar_bench L [repeat]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <queue>
#include <vector>

#include "design/component.h"
#include "design/port.h"
#include "geometry/polygon.h"
#include "routing/optical/optical_router.h"
#include "technology/port_spec.h"

using namespace lumo;

namespace {

// One grid cell in database units. It is also the router's grid_size below, so cell (x, y) lies at
// (x * UM, y * UM).
constexpr int64_t UM = DATABASE_UNIT;
const Layer LAYER{1, 0};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The corners run counterclockwise from the lower left, provided that x0 < x1 and y0 < y1.
Polygon box(int64_t x0, int64_t y0, int64_t x1, int64_t y1, const GeometryContext& context) {
    return Polygon(Ring{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, context);
}

// `iterations` counts queue pops, outdated entries included, and `nodes` counts distinct cells
// reached, the start included. `length` is in cell steps and means something only when `found` is
// true.
struct AStarResult {
    bool found = false;
    int64_t iterations = 0;
    int64_t nodes = 0;
    int64_t length = 0;
};

// Plain A* over the cells of [0, n) x [0, n): blocked cells from the bitmap.
AStarResult plain_astar(const std::vector<uint8_t>& blocked, int32_t n, int32_t sx, int32_t sy, int32_t gx, int32_t gy) {
    // `g` is kept beside `f` so that a popped entry can be compared with the best cost now known
    // for its cell.
    struct Entry {
        int64_t f;
        int64_t g;
        int32_t cell;
        // Compares by `f` alone, so entries with equal `f` leave the queue in no promised order.
        // Together with std::greater it puts the smallest `f` on top.
        bool operator>(const Entry& o) const { return f > o.f; }
    };
    // INT64_MAX marks a cell not reached yet; the node count below relies on it.
    std::vector<int64_t> best(std::size_t(n) * n, INT64_MAX);
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    // With unit steps in four directions the Manhattan distance never exceeds the true remaining
    // length, and it changes by exactly 1 per step. From (0, 50) to (100, 50) it is 100, and a
    // wall can only make the route longer.
    const auto h = [&](int32_t x, int32_t y) { return int64_t(std::abs(x - gx) + std::abs(y - gy)); };
    AStarResult result;
    best[std::size_t(sy) * n + sx] = 0;
    queue.push({h(sx, sy), 0, sy * n + sx});
    result.nodes = 1;
    static constexpr int32_t DX[4] = {1, -1, 0, 0}, DY[4] = {0, 0, 1, -1};
    while (!queue.empty()) {
        const Entry e = queue.top();
        queue.pop();
        result.iterations++;
        // The heap cannot lower the cost of an entry, so a better route to a cell pushes a second
        // one. The older entry then has a `g` above `best` and is skipped here, after being
        // counted as an iteration.
        if (e.g > best[std::size_t(e.cell)]) continue;
        // Undoes y * n + x: with n = 101, cell 5050 is x = 0, y = 50.
        const int32_t x = e.cell % n, y = e.cell / n;
        // The goal is accepted when it is popped, not when it is pushed, because only then can no
        // queued entry lead to a shorter route.
        if (x == gx && y == gy) {
            result.found = true;
            result.length = e.g;
            break;
        }
        for (int k = 0; k < 4; k++) {
            const int32_t nx = x + DX[k], ny = y + DY[k];
            // Must come before the index is computed: x = -1 would otherwise name the last cell of
            // the row below.
            if (nx < 0 || ny < 0 || nx >= n || ny >= n) continue;
            const std::size_t c = std::size_t(ny) * n + nx;
            // Equal costs are dropped too, so a cell is pushed again only for a strictly shorter
            // route.
            if (blocked[c] || e.g + 1 >= best[c]) continue;
            // Has to precede the assignment to `best`, which erases the mark of an unreached cell.
            if (best[c] == INT64_MAX) result.nodes++;
            best[c] = e.g + 1;
            queue.push({e.g + 1 + h(nx, ny), e.g + 1, int32_t(c)});
        }
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: grid_astar_bench L [repeat]\n");
        return 2;
    }
    const int32_t L = std::atoi(argv[1]);
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
    GeometryContext context;
    context.threads = 1;
    const int64_t radius = 5 * UM;
    auto spec = std::make_shared<PortSpec>(UM / 2, std::array<int64_t, 2>{-UM, UM});
    auto bend = std::make_shared<Component>("bend", nullptr);
    // A filled box stands in for the bend's outline: it spans from P0 at the origin to P1 at
    // (radius, radius), with a quarter of a micrometre added below and to the right.
    bend->structures[LAYER].push_back(std::make_shared<Polygon>(box(0, -UM / 4, radius + UM / 4, radius, context)));
    bend->add_port(std::make_shared<Port>(IntPoint{0, 0}, 0.0, 0, spec, true, false, context), "P0");
    bend->add_port(std::make_shared<Port>(IntPoint{radius, radius}, 270.0, 0, spec, true, false, context), "P1");

    // The wall: 10 um wide across the middle 60 % of the square.
    const int64_t mid = int64_t(L) * UM / 2;
    // For L = 100 the wall covers x from 45 to 55 um and y from 20 to 80 um. It cuts the straight
    // line between the ports at y = 50 um and leaves a way round at either end.
    const Polygon wall = box(mid - 5 * UM, int64_t(L) * UM / 5, mid + 5 * UM, int64_t(L) * UM * 4 / 5, context);
    const Port source(IntPoint{0, mid}, 180.0, 0, spec, true, false, context);
    const Port target(IntPoint{int64_t(L) * UM, mid}, 0.0, 0, spec, true, false, context);

    double router_time = 1e300;
    OpticalRouterResult routed;
    // Both edges of the square are grid positions, hence L + 1 cells a side: L = 100 gives 101 x
    // 101 = 10 201.
    std::vector<uint8_t> blocked(std::size_t(L + 1) * (L + 1), 0);
    for (int i = 0; i < repeat; i++) {
        ErrorHandler error;
        // Each repeat builds a new router and adds the wall before the clock starts, so the time
        // covers route() alone and no repeat inherits the state of another.
        OpticalRouter router({.bend90 = bend,
                              .straight_cost = 1.0,
                              .bend90_cost = 20.0,
                              .bend45_cost = 20.0,
                              .crossing_cost = 20.0,
                              .grid_size = UM,
                              .max_iterations = int64_t(1) << 40,
                              .collision_layers = {LAYER},
                              .search_margin = 0},
                             context, error);
        router.add_obstacle(wall, error);
        if (!error.ok()) {
            std::fprintf(stderr, "%s\n", error.message.c_str());
            return 1;
        }
        const auto start = std::chrono::steady_clock::now();
        routed = router.route(source, target, source, target, SBendFactory(), 0, true, nullptr);
        router_time = std::min(router_time, seconds_since(start));
        // Copies the router's own occupancy after the first route, outside the timed part, so that
        // both searches meet the same blocked cells. The index is row by row, as plain_astar
        // expects.
        if (i == 0)
            for (int32_t y = 0; y <= L; y++)
                for (int32_t x = 0; x <= L; x++) blocked[std::size_t(y) * (L + 1) + x] = router.grid.cell_state({x, y}).blocked;
    }
    double astar_time = 1e300;
    AStarResult plain;
    for (int i = 0; i < repeat; i++) {
        const auto start = std::chrono::steady_clock::now();
        // Start and goal are the cells of the two ports: for L = 100, row 50 at x = 0 and x = 100.
        plain = plain_astar(blocked, L + 1, 0, L / 2, L, L / 2);
        astar_time = std::min(astar_time, seconds_since(start));
    }
    // Fingerprint of the route found, so that changes to the search that must keep its routes can be checked.
    uint64_t path_hash = 1469598103934665603ull;
    // The exclusive or comes before the multiplication, so the order of the points matters as well
    // as their values. The unsigned product wraps modulo 2^64, and an empty path leaves the
    // starting value.
    for (const GridPoint& p : routed.grid_path)
        for (int64_t v : {int64_t(p.x), int64_t(p.y), int64_t(p.direction)}) path_hash = (path_hash ^ uint64_t(v)) * 1099511628211ull;
    // The two times are the best over the repeats, while the other figures come from the last
    // repeat.
    std::printf("{\"L\": %d, \"router_time\": %.6f, \"router_search_us\": %lld, \"router_success\": %s, "
                "\"router_iterations\": %d, \"router_nodes\": %lld, \"router_bends\": %d, \"router_cost\": %.17g, \"router_path\": \"%016llx\", "
                "\"router_stale\": %lld, \"router_pushes\": %lld, \"astar_time\": %.6f, "
                "\"astar_success\": %s, \"astar_iterations\": %lld, \"astar_nodes\": %lld, \"astar_length\": %lld}\n",
                L, router_time, (long long)routed.search_time_us, routed.success ? "true" : "false", routed.iterations,
                (long long)routed.graph_nodes, routed.num_bends_90, routed.total_cost, (unsigned long long)path_hash,
                (long long)routed.stale_queue_pops, (long long)routed.queue_pushes, astar_time, plain.found ? "true" : "false",
                (long long)plain.iterations, (long long)plain.nodes, (long long)plain.length);
    return 0;
}
