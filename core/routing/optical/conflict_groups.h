#pragma once

// Between two routing passes of the batch router: which routed nets stand in the way of the failed ones,
// how failed nets and their blockers form groups, and in which order each group is routed again. Pure
// computations over the batch router's data and the grid's owner queries; nothing here changes the grid.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "routing/optical/router_results.h"

namespace lumo {

struct BatchNet;
class OpticalRouter;

enum class ConflictKind : uint8_t {
    access = 0,     // the blocker occupies cells of the failed net's target access region
    blocking = 1,   // in the failed result's blocking nets
    violating = 2,  // in its violating nets
};

struct ConflictPair {
    uint64_t failed = 0;
    uint64_t blocker = 0;
    ConflictKind kind = ConflictKind::access;
    uint64_t list_position = 0;  // of the blocker in the failed net's list of that kind
};

struct AccessBlocker {
    uint64_t key = 0;
    int32_t distance = 0;  // cells from the target access point outward
    int32_t offset = 0;    // cells across
    uint64_t hits = 0;     // cells of the access region the net occupies
};

struct ConflictGroup {
    std::vector<uint64_t> members;  // by position in the routing order
    std::vector<uint64_t> order;    // the rip-up order
    bool access_only = false;       // every pair inside the group is an access conflict
};

using NetPositions = std::unordered_map<uint64_t, std::size_t>;

// Registered nets with marks in the target access region of the failed net (widened across by half a
// crossing), nearest first: by distance, offset, more hits, key.
std::vector<AccessBlocker> find_access_blockers(const BatchNet& net, const OpticalRouter& router,
                                                const NetPositions& net_index, const std::vector<uint8_t>& registered);
// The keys of registered nets among the list, each once, ascending.
std::vector<uint64_t> registered_keys(const std::vector<uint64_t>& keys, const NetPositions& net_index,
                                      const std::vector<uint8_t>& registered);
// Nets crossed by the route that also blocked the crossing-free attempt, each once in path order, when
// registered and not moved.
std::vector<uint64_t> swap_candidates(const OpticalRouterResult& route, const OpticalRouterResult& attempt,
                                      const NetPositions& net_index, const std::vector<uint8_t>& registered,
                                      const std::vector<uint8_t>& moved);
NetPositions position_index(const std::vector<uint64_t>& keys);
// Connected components of the conflict graph holding a failed net, in the order their first key appears.
std::vector<ConflictGroup> conflict_groups(const std::vector<ConflictPair>& pairs, const std::vector<uint64_t>& failed,
                                           const std::vector<uint64_t>& keys);
// Failed nets first, then blockers as they become free: a topological order with a priority.
std::vector<uint64_t> rip_up_order(const std::vector<uint64_t>& members, const std::vector<ConflictPair>& pairs,
                                   const std::vector<uint64_t>& failed, const NetPositions& positions);
// Moves every group, in its rip-up order, to the place of its earliest member in `keys`; the nets to rip
// up, in routing order.
std::vector<uint64_t> plan_rip_up(std::vector<uint64_t>& keys, const std::vector<ConflictGroup>& groups);

}  // namespace lumo
