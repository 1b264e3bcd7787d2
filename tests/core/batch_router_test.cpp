/*
 * Checks batch routing of optical nets, from grouping conflicts up to printing progress. Shared
 * helpers build block devices and a router with one bend cell; the routing tests add nets between
 * device ports, call order_nets, run route_all and read the outcome from the stats. The callback
 * installed by batch() collects progress in the file-level vector `reports`, which the next call
 * of batch() clears, so a test has to check its reports before it builds another batch. The tests
 * for conflicts, cost ties and the progress line route nothing and compare prepared inputs with
 * expected results.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "geometry/polygon.h"
#include "routing/optical/batch_router.h"
#include "routing/optical/conflict_groups.h"
#include "routing/optical/optical_router.h"
#include "routing/optical/route_progress.h"
#include "technology/port_spec.h"

#include "router_fixtures.h"

using namespace lumo;

namespace {

const Layer LAYER{1, 0};
const GeometryContext CONTEXT{10, 50};

// Makes a new object on every call, so two devices never share a spec pointer: a net here joins
// ports whose specs are equal in content but are separate objects.
std::shared_ptr<PortSpec> spec() { return std::make_shared<PortSpec>(50000, std::array<int64_t, 2>{-100000, 100000}); }

Polygon rectangle(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return router_fixtures::rectangle(x0, y0, x1, y1, CONTEXT);
}

std::shared_ptr<Component> part(const std::string& name, const std::vector<Polygon>& polygons,
                                const router_fixtures::PortPlacements& ports) {
    return router_fixtures::part(name, polygons, ports, LAYER, spec(), CONTEXT);
}

// The bend leads from (0, 0) to (500, 500), which makes its radius 500 units, or 5 cells of the
// 100-unit grid. The caller has to look at `error` to learn whether the router could be set up.
std::unique_ptr<OpticalRouter> make_router(ErrorHandler& error, int64_t offset = 0) {
    auto bend = part("bend", {rectangle(0, -50, 550, 500)}, {{"P0", {0, 0}, 0.0}, {"P1", {500, 500}, 270.0}});
    return std::make_unique<OpticalRouter>(OpticalRouterOptions{.bend90 = bend,
                                                                .bend90_cost = 5.0,
                                                                .bend45_cost = 5.0,
                                                                .crossing_cost = 5.0,
                                                                .grid_size = 100,
                                                                .max_iterations = 200000,
                                                                .collision_layers = {LAYER},
                                                                .collision_offset = offset},
                                           CONTEXT, error);
}

// A block with ports on its +x face ("P0", "P1", ... at the given y) or, with `facing_left`, on its -x face.
std::shared_ptr<Reference> device(IntPoint at, const std::vector<int64_t>& port_ys, bool facing_left) {
    // Both limits start at 0, so the block covers y = 0 even when no port sits there. Ports at 0,
    // 2000 and 4000 give a block from -200 to 4200.
    int64_t y0 = 0, y1 = 0;
    std::vector<std::tuple<std::string, IntPoint, double>> ports;
    for (std::size_t i = 0; i < port_ys.size(); i++) {
        // A port's angle points into its block: 0 on the -x face, where the block lies at x > 0,
        // and 180 on the +x face.
        ports.push_back({"P" + std::to_string(i), {0, port_ys[i]}, facing_left ? 0.0 : 180.0});
        y0 = std::min(y0, port_ys[i]), y1 = std::max(y1, port_ys[i]);
    }
    const Polygon block = facing_left ? rectangle(0, y0 - 200, 1000, y1 + 200) : rectangle(-1000, y0 - 200, 0, y1 + 200);
    return std::make_shared<Reference>(part("device", {block}, ports), at, 0.0, 1.0, false);
}

std::vector<BatchRouterProgress> reports;

// Empties `reports` before the new batch can add to it. The batch works on the caller's router,
// not on a copy, so the router has to outlive it and a stop_requested set afterwards still takes
// effect.
BatchRouter batch(OpticalRouter& router, int32_t rounds) {
    reports.clear();
    return BatchRouter(router, -1, rounds, 0.0, SBendFactory(),
                       [](const BatchRouterProgress& p) { reports.push_back(p); });
}

// Compares these five fields and nothing else; a field added to BatchRouterProgress stays
// unchecked until it is listed on both sides here.
bool same(const BatchRouterProgress& a, const BatchRouterProgress& b) {
    return std::tie(a.round, a.done, a.total, a.remaining, a.finished) ==
           std::tie(b.round, b.done, b.total, b.remaining, b.finished);
}

}  // namespace

TEST(ConflictGroups, GroupsOrdersAndRipUp) {
    using K = ConflictKind;
    // `pairs`, `failed` and `keys` are the input. `orders` and `access_only` run in parallel, one
    // entry per expected group, while `new_keys` is the net order after plan_rip_up and `rip_up`
    // is what that call returns.
    struct Case {
        const char* name;
        std::vector<ConflictPair> pairs;
        std::vector<uint64_t> failed;
        std::vector<uint64_t> keys;
        std::vector<std::vector<uint64_t>> orders;  // per group
        std::vector<bool> access_only;
        std::vector<uint64_t> new_keys;
        std::vector<uint64_t> rip_up;
    };
    // In "mixed", net 5 has an access blocker of rank 0 and net 7 has none, so 5 leads 7, and the
    // blockers 2 and 3 follow. The group then moves as one run to the place of its earliest
    // member, net 2: 1 stays in front, 5, 7, 2, 3 come next, and 4 and 6 close the list.
    const std::vector<Case> cases{
        // Failed nets first (best access rank first), then blockers as they become free, nearest first.
        {"mixed", {{5, 2, K::access, 0}, {5, 3, K::access, 1}, {7, 3, K::blocking, 0}}, {5, 7}, {1, 2, 3, 4, 5, 6, 7},
         {{5, 7, 2, 3}}, {false}, {1, 5, 7, 2, 3, 4, 6}, {5, 7, 2, 3}},
        // Two groups keep their places; a group of access conflicts only is marked.
        {"two groups", {{6, 4, K::violating, 0}, {2, 1, K::access, 0}}, {2, 6}, {1, 2, 3, 4, 5, 6},
         {{2, 1}, {6, 4}}, {true, false}, {2, 1, 3, 6, 4, 5}, {2, 1, 6, 4}},
        // Equal priorities (keys missing from the order) fall back to the key.
        {"ties by key", {{9, 12, K::blocking, 0}, {9, 11, K::blocking, 1}}, {9}, {9}, {{9, 11, 12}}, {false},
         {9, 11, 12}, {9, 11, 12}},
        // Pairs without a failed net form no group.
        {"no failed net", {{3, 4, K::access, 0}}, {}, {3, 4}, {}, {}, {3, 4}, {}},
        // A failed net's rank is 2i for its nearest access blocker i, that blocker's 2i + 1.
        {"ranks", {{8, 1, K::access, 2}, {9, 2, K::access, 0}, {8, 3, K::blocking, 0}}, {8, 9}, {1, 2, 3, 8, 9},
         {{8, 1, 3}, {9, 2}}, {false, true}, {8, 1, 3, 9, 2}, {8, 1, 3, 9, 2}},
    };
    for (const Case& c : cases) {
        const std::vector<ConflictGroup> groups = conflict_groups(c.pairs, c.failed, c.keys);
        // Has to stop the test on a mismatch, since the loop below indexes the expected vectors by
        // group number.
        ASSERT_EQ(groups.size(), c.orders.size()) << c.name;
        for (std::size_t i = 0; i < groups.size(); i++) {
            EXPECT_EQ(groups[i].order, c.orders[i]) << c.name;
            EXPECT_EQ(groups[i].access_only, c.access_only[i]) << c.name;
        }
        // plan_rip_up rewrites the list it is given, so it gets a copy and the constant case stays
        // intact.
        std::vector<uint64_t> keys = c.keys;
        EXPECT_EQ(plan_rip_up(keys, groups), c.rip_up) << c.name;
        EXPECT_EQ(keys, c.new_keys) << c.name;
    }
    // Cycles between nets that did not fail are broken in priority order.
    const std::vector<ConflictPair> cycle{{1, 2, ConflictKind::blocking, 0}, {2, 1, ConflictKind::blocking, 0}};
    // Nets 1 and 2 block each other, so neither ever becomes free. The order {2, 1} gives net 2
    // the better priority, and it is taken first.
    EXPECT_EQ(rip_up_order({2, 1}, cycle, {}, position_index({2, 1})), (std::vector<uint64_t>{2, 1}));
}

TEST(ConflictGroups, AccessBlockersAndSwapCandidates) {
    ErrorHandler error;
    auto router = make_router(error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Target access at the origin facing -x: the region lies at x > 0.
    const Port access({0, 0}, 180, 0, spec(), true, false, CONTEXT);
    BatchNet net(1, {}, {}, access, access);
    net.access_region[1] = {{101, 0}, {799, 0}};
    for (const auto& [x, y, key] : std::vector<std::tuple<int32_t, int32_t, uint64_t>>{
             {5, 0, 7}, {6, 0, 7}, {3, 1, 8}, {3, -1, 9}, {3, 0, 10}, {2, 0, 1}, {-1, 0, 11}, {4, 0, 12}})
        router->grid.add_owner({x, y}, 0, key);
    // Maps a net key to its index in `registered` and `moved`. Net 1, the one being examined, and
    // net 12 have the flag 0, so net 12 is left out although it owns a cell inside the region.
    const NetPositions index{{1, 0}, {7, 1}, {8, 2}, {9, 3}, {10, 4}, {11, 5}, {12, 6}};
    const std::vector<uint8_t> registered{0, 1, 1, 1, 1, 1, 0};
    std::vector<uint64_t> keys;
    for (const AccessBlocker& b : find_access_blockers(net, *router, index, registered)) keys.push_back(b.key);
    // Nearest first, then across; the net itself, cells behind the access point and unregistered nets
    // do not count.
    EXPECT_EQ(keys, (std::vector<uint64_t>{10, 8, 9, 7}));

    OpticalRouterResult route, attempt;
    for (int64_t crossed : {9, -1, 7, 9, 8, 10})
        route.path_events.push_back({nullptr, PathEventKind::crossing, crossed});
    attempt.blocking_nets = {7, 8, 9};
    std::vector<uint8_t> moved(7, 0);
    // Index 2 is net 8, which counts as already moved and may not be chosen again.
    moved[2] = 1;
    // Candidates come in the order in which the route crosses them, without repeats. Net 10 drops
    // out because it does not block the attempt, net 8 because it has moved, and -1 because it
    // names no net.
    EXPECT_EQ(swap_candidates(route, attempt, index, registered, moved), (std::vector<uint64_t>{9, 7}));
    // Repeats, the unregistered net 12 and the unknown key 100 are dropped, and the rest comes
    // back in ascending order.
    EXPECT_EQ(registered_keys({12, 9, 7, 9, 100}, index, registered), (std::vector<uint64_t>{7, 9}));
}

TEST(BatchRouter, EmptyBatchesRoundsAndAddingOrder) {
    ErrorHandler error;
    auto router = make_router(error);
    ASSERT_TRUE(error.ok()) << error.message;
    {
        BatchRouter empty = batch(*router, 3);
        empty.order_nets(true);
        BatchRouterStats stats;
        empty.route_all(stats);
        EXPECT_EQ(stats.total_nets, 0);
        EXPECT_TRUE(stats.routes.empty());
        ASSERT_EQ(reports.size(), 1u);
        // Even a batch without nets sends one final report, so a listener always learns that it
        // has ended.
        EXPECT_TRUE(same(reports[0], {1, 0, 0, 0, true}));
    }
    // Three nets added far to near: reordering routes the shortest approach first; results stay in adding
    // order; no re-routing round is needed.
    auto sources = device({0, 0}, {0, 2000, 4000}, false);
    // Every target lies straight across from its source port, at distances of 9000, 6000 and 3000,
    // so the shortest net is the one added last.
    auto far = device({9000, 0}, {0}, true), middle = device({6000, 2000}, {0}, true),
         near = device({3000, 4000}, {0}, true);
    for (int32_t rounds : {0, 5}) {
        // A new router for each pass gives it an empty grid, so routes from the pass with 0 rounds
        // cannot get in the way of the pass with 5.
        auto grid = make_router(error);
        BatchRouter b = batch(*grid, rounds);
        ASSERT_TRUE(b.add_net({sources, "P0", 0}, {far, "P0", 0}, error));
        ASSERT_TRUE(b.add_net({sources, "P1", 0}, {middle, "P0", 0}, error));
        ASSERT_TRUE(b.add_net({sources, "P2", 0}, {near, "P0", 0}, error));
        b.order_nets(true);
        // Keys are numbered from 0 in adding order and stay with their nets, so sorting by
        // distance brings key 2 to the front. The results below are still indexed by key.
        EXPECT_EQ(b.nets[0].key, 2u);
        EXPECT_EQ(b.nets[2].key, 0u);
        BatchRouterStats stats;
        b.route_all(stats);
        ASSERT_EQ(stats.routes.size(), 3u);
        for (uint64_t k = 0; k < 3; k++) {
            EXPECT_EQ(stats.routes[k].net_key, k);
            EXPECT_TRUE(stats.routes[k].success) << stats.routes[k].failure_message;
        }
        EXPECT_EQ(stats.successful_nets, 3);
        // One report follows each of the three nets, and the closing one makes four.
        ASSERT_EQ(reports.size(), 4u);
        EXPECT_TRUE(same(reports[0], {1, 1, 3, 2, false}));
        EXPECT_TRUE(same(reports.back(), {1, 3, 3, 0, true})) << "all routed: no second round";
    }
    BatchRouter plain = batch(*router, 0);
    ASSERT_TRUE(plain.add_net({sources, "P0", 0}, {far, "P0", 0}, error));
    ASSERT_TRUE(plain.add_net({sources, "P2", 0}, {near, "P0", 0}, error));
    plain.order_nets(false);
    EXPECT_EQ(plain.nets[0].key, 0u);
}

TEST(BatchRouter, CongestedPortsAreNotSearched) {
    // Two ports 5 database units apart in one cell; the router's pitch (collision offset 1500, grid 100) is
    // 16 cells, so the second port would move by more than twice the bend radius.
    ErrorHandler error;
    // Both ports share a 100-unit cell, so the second would have to shift by 16 cells, or 1600
    // units, while twice the bend radius is 1000.
    auto router = make_router(error, 1500);
    ASSERT_TRUE(error.ok()) << error.message;
    auto sources = device({1234570, 0}, {1000, 1005}, false);
    auto a = device({1264570, 1000}, {0}, true), b = device({1264570, 60000}, {0}, true);
    BatchRouter congested = batch(*router, 2);
    ASSERT_TRUE(congested.add_net({sources, "P0", 0}, {a, "P0", 0}, error));
    ASSERT_TRUE(congested.add_net({sources, "P1", 0}, {b, "P0", 0}, error));
    congested.order_nets(false);
    BatchRouterStats stats;
    congested.route_all(stats);
    ASSERT_EQ(stats.routes.size(), 2u);
    EXPECT_TRUE(stats.routes[0].success) << stats.routes[0].failure_message;
    // The message gives coordinates divided by 100000: x = 1234570 becomes 12.3457 and y = 1005
    // becomes 0.01005.
    EXPECT_EQ(stats.routes[1].failure_message,
              "Port congestion avoidance for port P1 at (12.3457, 0.01005) requires an offset larger than 2 * "
              "radius, which leads to access collisions. Please separate neighboring ports manually, decrease the "
              "collision offset, or increase the routing radius.");
    // Zero iterations show that the net was turned down before any search, yet its result still
    // carries the target port.
    EXPECT_EQ(stats.routes[1].iterations, 0);
    EXPECT_TRUE(stats.routes[1].target_port.has_value());
    EXPECT_EQ(stats.failed_nets, 1);
}

TEST(BatchRouter, AStopRequestEndsTheBatch) {
    ErrorHandler error;
    auto router = make_router(error);
    auto sources = device({0, 0}, {0, 2000}, false);
    auto t0 = device({5000, 0}, {0}, true), t1 = device({5000, 2000}, {0}, true);
    int searches = 0;
    // With this many rounds allowed, it is the stop request that has to end the batch, not the
    // round limit.
    BatchRouter b = batch(*router, 1 << 30);
    router->stop_requested = [&] { return searches > 0; };
    ASSERT_TRUE(b.add_net({sources, "P0", 0}, {t0, "P0", 0}, error));
    ASSERT_TRUE(b.add_net({sources, "P1", 0}, {t1, "P0", 0}, error));
    b.order_nets(false);
    // Replaces the callback from batch(), so `reports` stays empty here. The first net's report
    // raises `searches` to 1, which makes stop_requested true before the second net is tried; the
    // final report is not counted.
    b.progress = [&](const BatchRouterProgress& p) { searches += p.finished ? 0 : 1; };
    BatchRouterStats stats;
    b.route_all(stats);
    EXPECT_TRUE(stats.routes[0].success);
    // A net that was never tried still has an entry in the results, with this message as its
    // reason.
    EXPECT_EQ(stats.routes[1].failure_message, "Net was not routed.");
}

TEST(BatchRouter, CrossingFreeRoutesWinCostTies) {
    OpticalRouterResult crossing, plain;
    crossing.success = plain.success = true;
    crossing.num_crossings = 1;
    // The crossing-free route is kept if it succeeded and costs no more than the other, so 10
    // against 10 keeps it and 10.5 does not. A failed route loses even at a cost of 1.
    for (const auto& [with, without, ok, keep] : std::vector<std::tuple<double, double, bool, bool>>{
             {10, 10, true, true}, {10, 9.5, true, true}, {10, 10.5, true, false}, {10, 1, false, false}}) {
        crossing.total_cost = with;
        plain.total_cost = without;
        plain.success = ok;
        EXPECT_EQ(prefer_crossing_free(crossing, plain), keep) << with << " " << without;
    }
}

TEST(RouteProgress, SpinnerWidthsAndTheFinalLine) {
    // The four running lines are equally spaced in time and show four different spinner
    // characters.
    RouteProgressPrinter printer(0);
    EXPECT_EQ(printer.line({1, 2, 8, 6, false}, 1000000000), "\rRouting: round 1, 2/8 nets (6 remaining) \\");
    EXPECT_EQ(printer.line({1, 3, 8, 5, false}, 1500000000), "\rRouting: round 1, 3/8 nets (5 remaining) |");
    EXPECT_EQ(printer.line({2, 3, 8, 5, false}, 2000000000), "\rRouting: round 2, 3/8 nets (5 remaining) /");
    // Counts that overshoot are limited for display: 9 of 8 is printed as 8/8 and -1 remaining as
    // 0.
    EXPECT_EQ(printer.line({2, 9, 8, -1, false}, 2500000000), "\rRouting: round 2, 8/8 nets (0 remaining) -");
    // The last line prints a blank where the spinner stood, because the carriage return alone
    // would leave the old character visible, and then ends the line.
    EXPECT_EQ(printer.line({2, 8, 8, 0, true}, 2600000000), "\rRouting: round 2, 8/8 nets (0 remaining)  \n");
}
