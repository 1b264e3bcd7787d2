#pragma once

// Many two-ended optical nets routed one after another on one router grid: every net end gets an access
// point outside its device instance, the access regions of unrouted nets are reserved, and each routed
// net is committed to the grid so that later nets avoid or cross it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error_handler.h"
#include "design/port.h"
#include "routing/optical/optical_router.h"

namespace lumo {

class Reference;

// One end of a net: a port of one element of a reference of the routed component.
struct ReferencePort {
    std::shared_ptr<Reference> reference;
    std::string port_name;
    int64_t repetition_index = 0;

    // The same reference object, element and port name.
    bool operator==(const ReferencePort& other) const {
        return reference == other.reference && repetition_index == other.repetition_index &&
               port_name == other.port_name;
    }
};

struct ReferencePortHash {
    std::size_t operator()(const ReferencePort& end) const noexcept;
};

struct BatchNet {
    uint64_t key = 0;
    ReferencePort source_end;
    ReferencePort target_end;
    Port source_port;    // resolved, in the routed component's frame
    Port target_port;
    Port source_access;  // the source port moved to its access point: the search starts here
    Port target_access;  // the search ends here
    std::array<IntBox, 2> instance_bounds{};  // source end, target end
    std::array<IntBox, 2> access_region{};
    std::array<IntBox, 2> access_region_prepared{};
    std::array<CellBox, 2> access_cells{};
    std::array<CellBox, 2> access_cells_prepared{};
    std::array<std::vector<uint64_t>, 2> stub_cells;  // packed cells of the stub from each device port
    std::array<int64_t, 2> access_cell_count{};
    std::array<int64_t, 2> access_cell_count_prepared{};
    std::string error;  // planning error; such a net is never searched

    BatchNet(uint64_t net_key, const ReferencePort& source, const ReferencePort& target, const Port& source_resolved,
             const Port& target_resolved);
};

struct BatchRouterStats {
    std::vector<OpticalRouterResult> routes;  // by ascending net key
    int32_t total_nets = 0;
    int32_t successful_nets = 0;
    int32_t failed_nets = 0;
    int32_t total_crossings = 0;
    double total_cost = 0.0;
    double worst_net_cost = 0.0;
    int64_t route_all_time_us = 0;
    int64_t prepare_time_us = 0;
    int64_t initial_route_time_us = 0;
    int64_t reroute_time_us = 0;
    int64_t cleanup_time_us = 0;
};

struct BatchRouterProgress {
    int32_t round = 0;  // 0 when planning failed, 1 for the first pass, 2 and up for re-routing rounds
    int32_t done = 0;
    int32_t total = 0;
    int32_t remaining = 0;
    bool finished = false;
};

using BatchProgressCallback = std::function<void(const BatchRouterProgress&)>;

class BatchRouter {
public:
    OpticalRouter* router;
    int64_t max_crossings;
    int32_t max_reroute_rounds;
    double reroute_history_cost;
    SBendFactory s_bend_factory;
    BatchProgressCallback progress;
    std::vector<BatchNet> nets;
    std::unordered_map<uint64_t, std::size_t> net_index;
    uint64_t next_key = 0;
    bool prepared = false;

    BatchRouter(OpticalRouter& router, int64_t max_crossings, int32_t max_reroute_rounds, double reroute_history_cost,
                SBendFactory s_bend_factory, BatchProgressCallback progress);

    // Checks and appends a net (errors: an end used twice, an unresolved end, a port not at a multiple of 90
    // degrees); false with the error reported.
    bool add_net(const ReferencePort& source, const ReferencePort& target, ErrorHandler& error);
    // Fixes the routing order: the adding order without `net_reorder`; with it, nets arriving at the same
    // side of the same instance form a group, groups with the shortest approach first, and inside a group
    // the nets whose target access lies nearest the group's sources first.
    void order_nets(bool net_reorder);
    // Routes every net; problems end as failure messages of the nets' results.
    void route_all(BatchRouterStats& out);
    // Access planning of every net end; true at once when done already.
    bool prepare(ErrorHandler& error);
    void rebuild_index();

protected:
    // Per net position, for one route_all call.
    struct RoutingState {
        std::vector<OpticalRouterResult> results;
        std::vector<uint8_t> routed;
        std::vector<uint8_t> registered;
        std::vector<uint8_t> reserved;
        std::vector<uint8_t> moved;
        std::vector<uint64_t> keys;  // the routing order
    };

    // One routing pass over the keys; with a failure limit (not negative) it stops once more nets than that
    // have failed and returns false.
    bool route_keys(const std::vector<uint64_t>& keys, RoutingState& state, bool more_rounds, int32_t round,
                    int64_t failure_limit);
    // Searches one net: strict, then crossing-free when the route crosses (the failed crossing-free search
    // goes to `attempt`), then relaxed for the blockers of a failure when rounds follow.
    void route_net(OpticalRouterResult& out, BatchNet& net, uint8_t& reserved, bool more_rounds,
                   OpticalRouterResult* attempt, const SearchHeartbeat& heartbeat);
    // Makes the net at position p crossing-free by re-routing one of the nets it crosses; true when both
    // results are stored and committed.
    bool try_swap(std::size_t p, const OpticalRouterResult& crossing_route, const OpticalRouterResult& attempt,
                  RoutingState& state, const SearchHeartbeat& heartbeat);
    // The rule that left the net at position p unrouted, by the failed search and the nets on the grid: its
    // search is made again with the other nets' access regions lifted, and with the crossing limit lifted
    // when routed nets are in its way.
    FailureRule failure_rule(std::size_t p, const OpticalRouterResult& failed, RoutingState& state,
                             const SearchHeartbeat& heartbeat);
    // Whether a committed route other than p's crosses the net at q: moving q would leave that crossing
    // off its route.
    bool crossed_by_others(const RoutingState& state, std::size_t q, std::size_t p) const;
    // Appends to the rip-up list the registered nets whose routes cross a net of the list, transitively.
    void add_crossing_nets(const RoutingState& state, std::vector<uint64_t>& rip_up) const;
    enum class RoundEnd : uint8_t {
        nothing,  // no failed net with a conflict: nothing was re-routed
        routed,   // the rip-up list was routed again
        cut_off,  // stopped once it had more failed nets than `best_failed`: it cannot beat that outcome
    };
    // One re-routing round, against the best outcome so far (its number of failed nets).
    RoundEnd reroute_round(RoutingState& state, int32_t round, bool more_rounds, std::size_t best_failed);
    // Whether the caller asked the batch to end (an exception pending in a callback).
    bool stopped() const { return router->stop_requested && router->stop_requested(); }
    // Marks the route and its end connections under the net's key (or removes them).
    void commit_route(const OpticalRouterResult& result, bool add);
    void report(int32_t round, int32_t done, int32_t total, bool finished) const;
};

// Whether a successful crossing-free search replaces a route with crossings: when it costs no more.
bool prefer_crossing_free(const OpticalRouterResult& crossing, const OpticalRouterResult& crossing_free);

// ---- port access (port_access.cpp) ----

// The port of an end, placed in the routed component's frame; none with the error reported.
std::optional<Port> resolve_reference_port(const ReferencePort& end, const GeometryContext& context,
                                           ErrorHandler& error);
// Recomputes the cell boxes and counts of both ends from the access regions.
void update_access_cells(BatchNet& net, const OpticalRouter& router);
// Blocks the access regions and marks the stubs of an unrouted net; the number of cells touched.
int64_t reserve_access(OpticalRouter& router, BatchNet& net, uint8_t& reserved);
int64_t release_access(OpticalRouter& router, BatchNet& net, uint8_t& reserved);
void restore_access_regions(std::vector<BatchNet>& nets);

}  // namespace lumo
