#pragma once

// The outcome of routing one net with the grid router: the placed parts along the route, the searched
// grid path, the nets in the way and the statistics of the search.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "design/port.h"

namespace lumo {

class Reference;

enum class PathEventKind : uint8_t { section = 0, bend90 = 1, bend45 = 2, crossing = 3, s_bend = 4 };

// "Route section", "90° bend", "45° bend", "Crossing", "S bend".
const char* path_event_part_name(PathEventKind kind);

// One placed part of a route. Sections hold a reference without component at the grid point (origin,
// rotation = direction of travel); the others hold a placed copy of their template.
struct PathEvent {
    std::shared_ptr<Reference> reference;
    PathEventKind kind = PathEventKind::section;
    // Key of the crossed net for crossings; -1 for bends and S-bends; 0 for sections.
    int64_t crossed_net = 0;
};

// A point of the searched path: a router cell and the direction of travel there (degrees).
struct GridPoint {
    int32_t x = 0;
    int32_t y = 0;
    int32_t direction = 0;
};

// Kinds of search moves; they index the candidate and accepted counters.
enum class MoveKind : int32_t { straight = 0, long_straight = 1, bend90 = 2, bend45 = 3, crossing = 4, s_bend = 5 };
constexpr std::size_t MOVE_KINDS = 6;

// The routing rule that left a net unrouted, as the batch router finds it when the net's search fails.
enum class FailureRule : uint8_t {
    none = 0,         // routed, or never searched by a batch
    port_congestion,  // its port would move more than twice the bend radius to make room on its side
    iteration_limit,  // the search ran out of iterations
    access_regions,   // the reserved access regions of nets not yet routed close its way: without them it routes
    first_come,       // the routes of nets routed before it close its way
    crossing_limit,   // as first_come, and it routes when it may cross them without the crossing limit
    obstacles,        // the obstacles close its way, no routed net in it
    other,            // the route could not be rebuilt, the batch was stopped, or its planning failed
};

// "", "port_congestion", "iteration_limit", "access_regions", "first_come", "crossing_limit", "obstacles",
// "other".
const char* failure_rule_name(FailureRule rule);

// An optional port with assignment (ports themselves have none): assigning replaces a present port.
class PortSlot {
public:
    PortSlot() = default;
    PortSlot(const PortSlot&) = default;
    PortSlot(PortSlot&&) noexcept = default;
    PortSlot& operator=(const PortSlot& other);
    PortSlot& operator=(PortSlot&& other) noexcept;
    PortSlot& operator=(const Port& port);

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return value_.has_value(); }
    const Port& operator*() const { return *value_; }
    Port& operator*() { return *value_; }
    const Port* operator->() const { return &*value_; }
    Port* operator->() { return &*value_; }
    void reset() { value_.reset(); }

private:
    std::optional<Port> value_;
};

struct OpticalRouterResult {
    bool success = false;
    uint64_t net_key = 0;
    PortSlot source_port;
    PortSlot target_port;
    std::vector<PathEvent> path_events;
    std::vector<GridPoint> grid_path;
    std::vector<uint64_t> blocking_nets;   // ascending
    std::vector<uint64_t> violating_nets;  // ascending
    int32_t iterations = 0;
    int32_t num_crossings = 0;
    int32_t num_bends_90 = 0;
    int32_t num_bends_45 = 0;
    double total_cost = 0.0;
    int64_t route_time_us = 0;
    int64_t setup_time_us = 0;
    int64_t search_time_us = 0;
    int64_t reconstruct_time_us = 0;
    int64_t graph_nodes = 0;
    int64_t queue_pushes = 0;
    int64_t max_queue_size = 0;
    int64_t stale_queue_pops = 0;
    int64_t dominated_candidates = 0;
    int64_t crossing_limit_candidates = 0;
    std::array<int64_t, MOVE_KINDS> candidates{};  // by MoveKind
    std::array<int64_t, MOVE_KINDS> accepted{};    // by MoveKind
    std::string failure_message;
    FailureRule failure_rule = FailureRule::none;

    int64_t candidates_generated() const;
    int64_t candidates_accepted() const;
};

}  // namespace lumo
