/*
 * Works out which routed nets obstruct failed ones and in what order to route them again. Three
 * lookups pick out obstructing nets from grid owners, key lists or a route's crossings. Given
 * failed-blocker pairs, conflict_groups collects connected nets and has rip_up_order sort each
 * group; plan_rip_up then splices those orders into the routing list. NetPositions gives a net's
 * place in a key list, and the registered and moved flags are read at that same place, so all must
 * come from one list. Hash containers serve for lookup only: result order comes from the input
 * lists or from sorting, so equal input gives equal order.
 */
#include "routing/optical/conflict_groups.h"

#include <algorithm>
#include <limits>
#include <queue>
#include <tuple>
#include <unordered_set>

#include "routing/optical/batch_router.h"
#include "routing/optical/optical_router.h"

namespace lumo {

namespace {

// A key missing from the index, or placed past the end of the flags, counts as not registered.
bool is_registered(uint64_t key, const NetPositions& net_index, const std::vector<uint8_t>& registered) {
    auto found = net_index.find(key);
    return found != net_index.end() && found->second < registered.size() && registered[found->second] != 0;
}

}  // namespace

std::vector<AccessBlocker> find_access_blockers(const BatchNet& net, const OpticalRouter& router,
                                                const NetPositions& net_index, const std::vector<uint8_t>& registered) {
    const int64_t g = router.grid_size;
    CellBox box = router.box_to_cells(net.access_region[1]);
    const int64_t m = std::max(router.crossing_stamp.size.x, router.crossing_stamp.size.y);
    // Half the larger crossing side in cells, rounded up and at least 1: with g = 10, m = 5 gives
    // (19 + 50) / 20 = 3, and m = 0 gives (19 + 10) / 20 = 1.
    const int64_t w = (2 * g - 1 + std::max(g, g * m)) / (2 * g);
    const int32_t d = angle_to_direction(net.target_access.input_direction + 180).angle;
    const auto widen = [&](int32_t& low, int32_t& high) {
        low = int32_t(std::max<int64_t>(int64_t(low) - w, INT32_MIN));
        high = int32_t(std::min<int64_t>(int64_t(high) + w, INT32_MAX));
    };
    // Widens across the access direction. Diagonal directions take the else branch and, in the
    // switch below, are measured along x like direction 0.
    if (d == 90 || d == 270) widen(box.min.x, box.max.x);
    else widen(box.min.y, box.max.y);
    const Cell reference = clamped_cell(net.target_access.center, g);

    std::vector<AccessBlocker> blockers;
    std::unordered_map<uint64_t, std::size_t> found;
    NetSet owners;
    // The counters are 64-bit because widen may clamp a bound to INT32_MAX, where a 32-bit counter
    // would overflow on its last step.
    for (int64_t y = box.min.y; y <= box.max.y; y++) {
        for (int64_t x = box.min.x; x <= box.max.x; x++) {
            int64_t u = 0, offset = 0;
            switch (d) {
                case 0: u = x - reference.x, offset = std::abs(y - reference.y); break;
                case 90: u = y - reference.y, offset = std::abs(x - reference.x); break;
                case 180: u = reference.x - x, offset = std::abs(y - reference.y); break;
                case 270: u = reference.y - y, offset = std::abs(x - reference.x); break;
                default: u = x - reference.x, offset = std::abs(y - reference.y); break;
            }
            // Cells behind the access point do not count; its own row or column (u = 0) does.
            if (u < 0) continue;
            owners.clear();
            router.grid.all_owners(Cell{int32_t(x), int32_t(y)}, owners);
            for (uint64_t owner : owners) {
                if (owner == net.key || !is_registered(owner, net_index, registered)) continue;
                const int32_t distance = int32_t(std::min<int64_t>(u, INT32_MAX));
                const int32_t across = int32_t(std::min<int64_t>(offset, INT32_MAX));
                auto [at, created] = found.try_emplace(owner, blockers.size());
                if (created) {
                    blockers.push_back({owner, distance, across, 1});
                    continue;
                }
                AccessBlocker& blocker = blockers[at->second];
                blocker.hits++;
                // Keeps the nearest cell, distance before offset: cells at (3, 0), (2, 4) and (2,
                // 1) leave distance 2, offset 1 and 3 hits.
                if (distance < blocker.distance || (distance == blocker.distance && across < blocker.offset)) {
                    blocker.distance = distance;
                    blocker.offset = across;
                }
            }
        }
    }
    // The hits of a and b are swapped between the tuples so that more hits sort first; the key
    // settles the remaining ties.
    std::sort(blockers.begin(), blockers.end(), [](const AccessBlocker& a, const AccessBlocker& b) {
        return std::make_tuple(a.distance, a.offset, b.hits, a.key) < std::make_tuple(b.distance, b.offset, a.hits, b.key);
    });
    return blockers;
}

std::vector<uint64_t> registered_keys(const std::vector<uint64_t>& keys, const NetPositions& net_index,
                                      const std::vector<uint8_t>& registered) {
    std::vector<uint64_t> out;
    for (uint64_t key : keys)
        if (is_registered(key, net_index, registered)) out.push_back(key);
    // unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<uint64_t> swap_candidates(const OpticalRouterResult& route, const OpticalRouterResult& attempt,
                                      const NetPositions& net_index, const std::vector<uint8_t>& registered,
                                      const std::vector<uint8_t>& moved) {
    const std::unordered_set<uint64_t> blocking(attempt.blocking_nets.begin(), attempt.blocking_nets.end());
    std::unordered_set<uint64_t> seen;
    std::vector<uint64_t> out;
    for (const PathEvent& event : route.path_events) {
        if (event.kind != PathEventKind::crossing || event.crossed_net == -1) continue;
        const uint64_t key = uint64_t(event.crossed_net);
        if (!blocking.count(key) || !seen.insert(key).second) continue;
        auto found = net_index.find(key);
        // The position is checked against moved only, so registered must be at least as long.
        if (found == net_index.end() || found->second >= moved.size()) continue;
        if (registered[found->second] && !moved[found->second]) out.push_back(key);
    }
    return out;
}

NetPositions position_index(const std::vector<uint64_t>& keys) {
    NetPositions positions;
    positions.reserve(keys.size());
    // emplace keeps the first entry, so a repeated key has its earliest position.
    for (std::size_t i = 0; i < keys.size(); i++) positions.emplace(keys[i], i);
    return positions;
}

std::vector<ConflictGroup> conflict_groups(const std::vector<ConflictPair>& pairs, const std::vector<uint64_t>& failed,
                                           const std::vector<uint64_t>& keys) {
    const std::unordered_set<uint64_t> failed_set(failed.begin(), failed.end());
    const NetPositions positions = position_index(keys);
    std::unordered_map<uint64_t, std::vector<uint64_t>> adjacent;
    // Links go both ways, so a group also joins failed nets that merely share a blocker.
    for (const ConflictPair& pair : pairs) {
        adjacent[pair.failed].push_back(pair.blocker);
        adjacent[pair.blocker].push_back(pair.failed);
    }
    const auto position = [&](uint64_t key) {
        auto found = positions.find(key);
        return found == positions.end() ? std::numeric_limits<std::size_t>::max() : found->second;
    };

    std::vector<ConflictGroup> groups;
    std::unordered_set<uint64_t> visited;
    std::vector<uint64_t> stack;
    // Starting from the routing list fixes the group order. Nets without a conflict are skipped,
    // and a component with no net in the list is not reported. Marking nets as visited when pushed
    // keeps each one in the component once.
    for (uint64_t start : keys) {
        if (!adjacent.count(start) || !visited.insert(start).second) continue;
        std::vector<uint64_t> component;
        stack.assign(1, start);
        while (!stack.empty()) {
            const uint64_t key = stack.back();
            stack.pop_back();
            component.push_back(key);
            for (uint64_t next : adjacent[key])
                if (visited.insert(next).second) stack.push_back(next);
        }
        if (std::none_of(component.begin(), component.end(), [&](uint64_t k) { return failed_set.count(k) > 0; }))
            continue;
        ConflictGroup group;
        group.members = std::move(component);
        std::stable_sort(group.members.begin(), group.members.end(),
                         [&](uint64_t a, uint64_t b) { return position(a) < position(b); });
        const std::unordered_set<uint64_t> inside(group.members.begin(), group.members.end());
        bool any_access = false, other = false;
        for (const ConflictPair& pair : pairs) {
            if (!inside.count(pair.failed) || !inside.count(pair.blocker)) continue;
            if (pair.kind == ConflictKind::access) any_access = true;
            else other = true;
        }
        group.access_only = any_access && !other;
        group.order = rip_up_order(group.members, pairs, failed, positions);
        groups.push_back(std::move(group));
    }
    return groups;
}

// Topological sort in which each failed net points to its blockers. A repeated pair adds both an
// edge and a degree, so the counts still match. The members must be distinct, since the main loop
// runs until as many nets are placed as there are members.
std::vector<uint64_t> rip_up_order(const std::vector<uint64_t>& members, const std::vector<ConflictPair>& pairs,
                                   const std::vector<uint64_t>& failed, const NetPositions& positions) {
    constexpr uint64_t NO_RANK = std::numeric_limits<uint64_t>::max();
    const std::unordered_set<uint64_t> failed_set(failed.begin(), failed.end());
    struct Node {
        uint64_t in_degree = 0;
        uint64_t rank = NO_RANK;
        std::vector<uint64_t> edges;
    };
    std::unordered_map<uint64_t, Node> nodes;
    for (uint64_t key : members) nodes.try_emplace(key);
    for (const ConflictPair& pair : pairs) {
        auto from = nodes.find(pair.failed), to = nodes.find(pair.blocker);
        if (from == nodes.end() || to == nodes.end()) continue;
        from->second.edges.push_back(pair.blocker);
        to->second.in_degree++;
        if (pair.kind == ConflictKind::access) {
            // Ranks stay below NO_RANK: list positions are far below 2^62.
            const uint64_t p = std::min<uint64_t>(pair.list_position, uint64_t(1) << 62);
            // A failed net ranks just before its blocker, and earlier list positions come first:
            // position 3 gives ranks 6 and 7. The minimum keeps a net's best rank over its pairs.
            from->second.rank = std::min(from->second.rank, 2 * p);
            to->second.rank = std::min(to->second.rank, 2 * p + 1);
        }
    }
    // Failed first, then smaller rank, routing position, key.
    const auto priority = [&](uint64_t key) {
        auto found = positions.find(key);
        const std::size_t p = found == positions.end() ? std::numeric_limits<std::size_t>::max() : found->second;
        return std::make_tuple(failed_set.count(key) ? 0 : 1, nodes[key].rank, p, key);
    };
    // The queue puts its greatest element on top, so the comparison is reversed to bring up the
    // smallest tuple. Ranks must be final before the first push.
    const auto later = [&](uint64_t a, uint64_t b) { return priority(a) > priority(b); };
    std::priority_queue<uint64_t, std::vector<uint64_t>, decltype(later)> ready(later);
    for (uint64_t key : members)
        if (nodes[key].in_degree == 0) ready.push(key);

    std::vector<uint64_t> order;
    std::unordered_set<uint64_t> emitted;
    while (order.size() < members.size()) {
        // No free net is left, so the rest form or hang on a cycle, as when two failed nets block
        // each other. All are offered and the best one goes first; nets queued twice this way are
        // skipped when popped again.
        if (ready.empty())
            for (uint64_t key : members)
                if (!emitted.count(key)) ready.push(key);
        const uint64_t key = ready.top();
        ready.pop();
        if (!emitted.insert(key).second) continue;
        order.push_back(key);
        for (uint64_t next : nodes[key].edges) {
            Node& target = nodes[next];
            // A net placed to break a cycle may still have incoming edges, hence the check that it
            // is not already emitted.
            if (target.in_degree > 0 && --target.in_degree == 0 && !emitted.count(next)) ready.push(next);
        }
    }
    return order;
}

// Nets outside the groups keep their relative order. With keys 1, 2, 3, 4, 5 and a group order of
// 4, 2, the group goes in when 2 is met and 4 is skipped later: keys become 1, 4, 2, 3, 5 and the
// result is 4, 2.
std::vector<uint64_t> plan_rip_up(std::vector<uint64_t>& keys, const std::vector<ConflictGroup>& groups) {
    std::unordered_map<uint64_t, std::size_t> group_of;
    for (std::size_t i = 0; i < groups.size(); i++)
        for (uint64_t key : groups[i].members) group_of.emplace(key, i);
    std::vector<uint8_t> placed(groups.size(), 0);
    std::vector<uint64_t> order, rip_up;
    order.reserve(keys.size());
    for (uint64_t key : keys) {
        auto found = group_of.find(key);
        if (found == group_of.end()) {
            order.push_back(key);
            continue;
        }
        if (placed[found->second]) continue;
        placed[found->second] = 1;
        const std::vector<uint64_t>& group_order = groups[found->second].order;
        order.insert(order.end(), group_order.begin(), group_order.end());
        rip_up.insert(rip_up.end(), group_order.begin(), group_order.end());
    }
    keys = std::move(order);
    return rip_up;
}

}  // namespace lumo
