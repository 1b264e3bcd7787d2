/*
 * Routes a batch of nets one after another on a shared router, then improves the outcome in
 * rounds. Nets are added, ordered and routed in that sequence; ordering follows the last add
 * because adding clears the index from net keys to positions. Routing reserves access regions,
 * registers each found route on the router and may trade places between a crossing net and one in
 * its way. Later rounds take failed nets together with routes that block them and route them again
 * in a planned order. The router's marks, the per-net flags and the index describe the same nets,
 * so they have to change together.
 */
#include "routing/optical/batch_router.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>

#include "design/reference.h"
#include "routing/optical/conflict_groups.h"
#include "technology/mask_spec.h"

namespace lumo {

namespace {

// Read from the steady clock, so a change of the system time cannot disturb a duration; only
// differences between two readings mean anything.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A port turned to the nearest axis direction exactly (within 1e-16).
bool axis_direction(double angle) {
    const GridDirection d = angle_to_direction(angle);
    return d.exact && is_axis(d.angle);
}

// Iterations of the search that tells whether access regions close a failed net's way: a base and a share
// per cell of the distance between the net's ends.
constexpr int64_t LIFTED_SEARCH_BASE = 4096;
constexpr int64_t LIFTED_SEARCH_PER_CELL = 16;

// Every net's route (or failure): equal hashes for equal outcomes of a round.
uint64_t outcome_hash(const std::vector<OpticalRouterResult>& results, const std::vector<uint8_t>& routed) {
    // Costs and blocking nets are left out of the hash: two rounds count as the same when the
    // flags and the grid paths agree.
    uint64_t seed = fnv1a_value(uint64_t(results.size()));
    for (std::size_t i = 0; i < results.size(); i++) {
        const OpticalRouterResult& r = results[i];
        // Bit 0 says routed and bit 1 success: a routed net that succeeded gives 3, one that
        // failed gives 1, and one not reached gives 0.
        seed = hash_combine(seed, fnv1a_value(uint64_t(routed[i]) | (uint64_t(r.success) << 1)));
        for (const GridPoint& g : r.grid_path)
            seed = hash_combine(seed, fnv1a_value((uint64_t(uint32_t(g.x)) << 32 | uint32_t(g.y)) ^ uint64_t(g.direction)));
    }
    return seed;
}

// Failed nets and the total cost of the routed ones after a round.
struct RoundOutcome {
    std::size_t failed = 0;
    double cost = 0.0;

    // Fewer failed nets, or as many at a lower cost.
    bool better_than(const RoundOutcome& other) const {
        // The cost decides only between equal failure counts: 1 failed net at cost 900 beats 2
        // failed nets at cost 100. Equal outcomes are not better than each other, which the round
        // loop uses to let a later tie win.
        return failed != other.failed ? failed < other.failed : cost < other.cost;
    }
};

// A net that was never reached counts as failed, so a stopped round cannot look better through the
// nets it left out.
RoundOutcome round_outcome(const std::vector<OpticalRouterResult>& results, const std::vector<uint8_t>& routed) {
    RoundOutcome outcome;
    for (std::size_t i = 0; i < results.size(); i++) {
        if (routed[i] && results[i].success) outcome.cost += results[i].total_cost;
        else outcome.failed++;
    }
    return outcome;
}

// A sum can overflow only when both terms have the same sign, so the sign of b alone tells which
// bound to return.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

}  // namespace

// The reference is hashed by its address, so two separate instances with the same contents are
// different ends.
std::size_t ReferencePortHash::operator()(const ReferencePort& end) const noexcept {
    uint64_t seed = fnv1a_value(reinterpret_cast<uintptr_t>(end.reference.get()));
    seed = hash_combine(seed, fnv1a64(end.port_name.data(), end.port_name.size()));
    seed = hash_combine(seed, fnv1a_value(end.repetition_index));
    return std::size_t(seed);
}

// A tie goes to the route without crossings: at 50 against 50 the crossing-free one is taken,
// while a crossing route at 40 against 50 is kept.
bool prefer_crossing_free(const OpticalRouterResult& crossing, const OpticalRouterResult& crossing_free) {
    return crossing_free.success && crossing.total_cost >= crossing_free.total_cost;
}

// The access ports start as copies of the resolved ports. Searches run between the access ports
// and are handed the resolved ports as well.
BatchNet::BatchNet(uint64_t net_key, const ReferencePort& source, const ReferencePort& target,
                   const Port& source_resolved, const Port& target_resolved)
    : key(net_key),
      source_end(source),
      target_end(target),
      source_port(source_resolved),
      target_port(target_resolved),
      source_access(source_resolved),
      target_access(target_resolved) {}

// Only a pointer to the router is kept, so the router must outlive the batch.
BatchRouter::BatchRouter(OpticalRouter& grid_router, int64_t crossings, int32_t rounds, double history,
                         SBendFactory factory, BatchProgressCallback progress_callback)
    : router(&grid_router),
      max_crossings(crossings),
      max_reroute_rounds(rounds),
      reroute_history_cost(history),
      s_bend_factory(std::move(factory)),
      progress(std::move(progress_callback)) {}

// Adds a net only after its checks have passed; a refused net leaves the batch unchanged and uses
// up no key. Each call compares both ends with those of the nets already present, so a port may
// not serve as source of one net and target of another either.
bool BatchRouter::add_net(const ReferencePort& source, const ReferencePort& target, ErrorHandler& error) {
    bool used = source == target;
    for (const BatchNet& net : nets)
        used = used || source == net.source_end || source == net.target_end || target == net.source_end ||
               target == net.target_end;
    if (used) {
        error.set_error("Reference port may only appear in one routed net.");
        return false;
    }
    const std::optional<Port> source_port = resolve_reference_port(source, router->context, error);
    const std::optional<Port> target_port = resolve_reference_port(target, router->context, error);
    if (!source_port || !target_port) return false;
    // Source ports: d from llround(theta / 45), compared with theta modulo 360.
    if (!axis_direction(source_port->input_direction)) {
        error.set_error("Optical routing currently requires axis-aligned source port orientations.");
        return false;
    }
    if (!axis_direction(target_port->input_direction)) {
        error.set_error("Optical routing currently requires axis-aligned target port orientations.");
        return false;
    }
    // Keys rise in the order of adding, so sorting by key brings that order back. The new net
    // makes the earlier preparation and index stale, and both are reset here.
    nets.emplace_back(next_key++, source, target, *source_port, *target_port);
    prepared = false;
    net_index.clear();
    return true;
}

// Positions in the index are also positions in the vectors of the routing state, so the index has
// to be rebuilt whenever the nets change places.
void BatchRouter::rebuild_index() {
    net_index.clear();
    net_index.reserve(nets.size());
    for (std::size_t i = 0; i < nets.size(); i++) net_index[nets[i].key] = i;
}

// Sets the order in which nets are first routed. Without reordering this is the order of adding.
// With it, groups of nets that share a target side are taken by their shortest source-to-target
// distance, and inside a group the nets whose targets lie nearest to the group's mean source go
// first.
void BatchRouter::order_nets(bool net_reorder) {
    // Nets hold ports, which cannot be assigned: the order is applied by moving into a new vector.
    const auto apply = [this](const std::vector<std::size_t>& order) {
        // Entry i of the order names the present position of the net that becomes the i-th. For
        // the order {2, 0, 1} the third net comes first. The moved-from nets end with the local
        // vector after the swap.
        std::vector<BatchNet> sorted;
        sorted.reserve(nets.size());
        for (std::size_t i : order) sorted.push_back(std::move(nets[i]));
        nets.swap(sorted);
        rebuild_index();
    };
    std::vector<std::size_t> order(nets.size());
    for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
    if (!net_reorder) {
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return nets[a].key < nets[b].key; });
        apply(order);
        return;
    }
    // A failed preparation keeps the order; route_all prepares again and reports it on every net.
    ErrorHandler discarded;
    if (!prepare(discarded)) return;

    // Nets arriving at one side of one target instance form a group.
    struct GroupKey {
        int32_t side;
        int64_t repetition;
        const Reference* reference;
        // Comparing addresses can give the map another sequence in another run. That does not
        // reach the routing order, since the final sort looks only at distances and keys.
        bool operator<(const GroupKey& o) const {
            return std::tie(side, repetition, reference) < std::tie(o.side, o.repetition, o.reference);
        }
    };
    struct Summary {
        long double sum_x = 0, sum_y = 0;
        int64_t count = 0;
        IntPoint mean_source{0, 0};
        double min_distance = std::numeric_limits<double>::max();
        uint64_t min_key = std::numeric_limits<uint64_t>::max();
    };
    // The side is the target's input direction turned by 180 degrees, so an input direction of 90
    // gives side 270.
    const auto group_key = [](const BatchNet& net) {
        return GroupKey{angle_to_direction(net.target_access.input_direction + 180).angle,
                        net.target_end.repetition_index, net.target_end.reference.get()};
    };
    std::map<GroupKey, Summary> groups;
    for (const BatchNet& net : nets) {
        Summary& g = groups[group_key(net)];
        g.sum_x += (long double)net.source_access.center.x;
        g.sum_y += (long double)net.source_access.center.y;
        g.count++;
        const double dx = double(net.source_access.center.x - net.target_access.center.x);
        const double dy = double(net.source_access.center.y - net.target_access.center.y);
        // Squared distances are enough for comparing: offsets of 3 and 4 give 25, and no root is
        // taken.
        g.min_distance = std::min(g.min_distance, dx * dx + dy * dy);
        g.min_key = std::min(g.min_key, net.key);
    }
    // The mean is cut toward zero, so a sum of -7 over 2 nets gives -3. A group exists only once a
    // net has been put in it, so the count is at least 1.
    for (auto& [key, g] : groups)
        g.mean_source = {int64_t(std::trunc(g.sum_x / g.count)), int64_t(std::trunc(g.sum_y / g.count))};

    struct Entry {
        const Summary* group;
        int64_t approach;  // Manhattan distance of the target access from the group's mean source
        uint64_t key;
    };
    std::vector<Entry> entries;
    entries.reserve(nets.size());
    for (const BatchNet& net : nets) {
        // The first pass has created this group, so the lookup inserts nothing. Entries may keep
        // its address because elements of a std::map stay where they are.
        const Summary& g = groups[group_key(net)];
        const IntPoint t = net.target_access.center;
        // Worked out in long double, since the sum of two large integer distances could overflow
        // int64_t, and limited before it is converted back.
        const int64_t approach = int64_t(std::min<long double>(
            std::fabs((long double)t.x - g.mean_source.x) + std::fabs((long double)t.y - g.mean_source.y),
            (long double)INT64_MAX));
        entries.push_back({&g, approach, net.key});
    }
    // Distance and smallest key belong to the group, and keys are unique, so two groups at equal
    // distance do not mix their nets. With groups at 25 and 100, each net of the first precedes
    // those of the second, even one whose own distance is larger.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t ia, std::size_t ib) {
        const Entry& a = entries[ia];
        const Entry& b = entries[ib];
        if (a.group->min_distance != b.group->min_distance) return a.group->min_distance < b.group->min_distance;
        if (a.group->min_key != b.group->min_key) return a.group->min_key < b.group->min_key;
        if (a.approach != b.approach) return a.approach < b.approach;
        return a.key < b.key;
    });
    apply(order);
}

// The number left is held at zero or above, and without a callback the call does nothing.
void BatchRouter::report(int32_t round, int32_t done, int32_t total, bool finished) const {
    if (!progress) return;
    progress({round, done, total, std::max(0, total - done), finished});
}

// Registers a route on the router or takes it off again. The removal must be given the same result
// as the registration, so callers take a route off before they overwrite its stored result.
void BatchRouter::commit_route(const OpticalRouterResult& result, bool add) {
    router->mark_grid_path(result.grid_path, add, result.net_key);
    router->mark_end_connections(result, add, s_bend_factory);
    router->mark_crossing_bodies(result, add);
}

// Searches one net and leaves the outcome to the caller, who must register a successful route. The
// net's own access region is released for the search; it stays released after a success and is
// reserved again after a failure if it was reserved before. A route with crossings is weighed
// against a second search that allows none.
void BatchRouter::route_net(OpticalRouterResult& out, BatchNet& net, uint8_t& reserved, bool more_rounds,
                            OpticalRouterResult* attempt, const SearchHeartbeat& heartbeat) {
    out = OpticalRouterResult();
    out.net_key = net.key;
    if (attempt) *attempt = OpticalRouterResult();
    // A net already marked with an error is not searched, and its reservation stays as it is.
    if (!net.error.empty()) {
        out.failure_message = net.error;
        out.failure_rule = FailureRule::port_congestion;
        out.source_port = net.source_port;
        out.target_port = net.target_port;
        return;
    }
    const bool was_reserved = reserved != 0;
    release_access(*router, net, reserved);
    const auto search = [&](int64_t crossings, bool strict) {
        return router->route(net.source_access, net.target_access, net.source_port, net.target_port, s_bend_factory,
                             crossings, strict, heartbeat);
    };
    out = search(max_crossings, true);
    // The second search is useful only if the first route has crossings; with a limit of 0 it
    // would repeat the first.
    if (out.success && out.num_crossings > 0 && max_crossings != 0 && !stopped()) {
        OpticalRouterResult plain = search(0, true);
        if (prefer_crossing_free(out, plain)) {
            out = std::move(plain);
        } else if (!plain.success && attempt) {
            // The attempt is filled only when the crossing-free search fails, and its message is
            // what later leads to a swap. If a crossing-free route exists but costs 55 against 40,
            // the crossing route stays and no swap is tried.
            plain.net_key = net.key;
            plain.source_port = net.source_port;
            plain.target_port = net.target_port;
            *attempt = std::move(plain);
        }
    }
    out.net_key = net.key;
    out.source_port = net.source_port;
    out.target_port = net.target_port;
    if (!out.success && more_rounds && !stopped()) {
        // Only the nets in the way are kept from the relaxed search.
        OpticalRouterResult relaxed = search(max_crossings, false);
        out.violating_nets = std::move(relaxed.violating_nets);
        // Blocking nets named by the strict search have precedence; those of the relaxed search
        // only fill an empty list.
        if (out.blocking_nets.empty()) out.blocking_nets = std::move(relaxed.blocking_nets);
    }
    if (!out.success && was_reserved) reserve_access(*router, net, reserved);
}

// Tries to free net p from its crossings by moving one registered net q: q's route comes off, p is
// routed without crossings, then q is routed around it. On true both routes are registered and
// stored, so the caller must not register p again. On false each candidate tried has been put back
// and p is unregistered, with its crossing route still to be registered by the caller.
bool BatchRouter::try_swap(std::size_t p, const OpticalRouterResult& crossing_route, const OpticalRouterResult& attempt,
                           RoutingState& state, const SearchHeartbeat& heartbeat) {
    BatchNet& net = nets[p];
    for (uint64_t candidate : swap_candidates(crossing_route, attempt, net_index, state.registered, state.moved)) {
        if (stopped()) return false;
        const std::size_t q = net_index.at(candidate);
        // A net that a third route crosses is not moved, because that route's crossing would then
        // refer to a path that is gone.
        if (q == p || q >= state.results.size() || !state.routed[q] || !state.results[q].success ||
            !state.registered[q] || crossed_by_others(state, q, p))
            continue;
        OpticalRouterResult old = state.results[q];
        const bool old_reserved = state.reserved[q] != 0;
        // The failed reroute may have reserved the candidate's region again, so it is released
        // before the old route returns. The reservation comes back only if there was one at the
        // start.
        const auto restore_candidate = [&] {
            release_access(*router, nets[q], state.reserved[q]);
            commit_route(old, true);
            state.registered[q] = 1;
            if (old_reserved) reserve_access(*router, nets[q], state.reserved[q]);
        };
        commit_route(old, false);
        state.registered[q] = 0;
        // The candidate's access region is reserved while p is searched, so that p's new route has
        // to reckon with the ends the candidate still needs.
        reserve_access(*router, nets[q], state.reserved[q]);

        OpticalRouterResult new_route = router->route(net.source_access, net.target_access, net.source_port,
                                                      net.target_port, s_bend_factory, 0, true, heartbeat);
        new_route.net_key = net.key;
        new_route.source_port = net.source_port;
        new_route.target_port = net.target_port;
        if (!new_route.success) {
            restore_candidate();
            continue;
        }
        commit_route(new_route, true);
        state.registered[p] = 1;
        OpticalRouterResult moved_route;
        route_net(moved_route, nets[q], state.reserved[q], false, nullptr, heartbeat);
        // Both nets are judged together: an old route at 100 and a crossing one at 80 give way to
        // 110 and 60, since 170 is not above 180. An equal sum is accepted too, because net p
        // loses its crossings.
        if (moved_route.success &&
            old.total_cost + crossing_route.total_cost >= moved_route.total_cost + new_route.total_cost) {
            commit_route(moved_route, true);
            // Only a swap that is kept adds the old path to the history; rejected trials leave
            // none.
            router->add_path_history(old);
            state.moved[q] = state.registered[q] = state.routed[q] = 1;
            state.results[q] = std::move(moved_route);
            state.routed[p] = 1;
            state.results[p] = std::move(new_route);
            return true;
        }
        commit_route(new_route, false);
        state.registered[p] = 0;
        restore_candidate();
    }
    return false;
}

// Finds why a net failed by ruling out causes in a fixed order: the iteration limit, access
// regions of other nets, obstacles, the crossing limit, and last the nets routed earlier. Trial
// searches change reservations and the router's limit only for a time and put them back, so the
// state is the same after the call.
FailureRule BatchRouter::failure_rule(std::size_t p, const OpticalRouterResult& failed, RoutingState& state,
                                      const SearchHeartbeat& heartbeat) {
    if (stopped() || !failed.path_events.empty()) return FailureRule::other;
    if (int64_t(failed.iterations) >= std::min<int64_t>(router->max_iterations, INT32_MAX))
        return FailureRule::iteration_limit;
    BatchNet& net = nets[p];
    // The net's search again with one rule lifted; a search that finds its way then finds it soon, and one
    // that does not is not followed to the end (it tells nothing either way).
    const auto search_without = [&](int64_t crossings) {
        const bool own = state.reserved[p] != 0;
        release_access(*router, net, state.reserved[p]);
        const int64_t limit = router->max_iterations;
        const IntPoint span = net.target_access.center - net.source_access.center;
        const int64_t cells = (std::llabs(span.x) + std::llabs(span.y)) / std::max<int64_t>(router->grid_size, 1);
        // With 300 cells between the ends the limit is 4096 + 16 * 300 = 8896 iterations, or the
        // router's own if that is lower. The cell count is capped first so that the product cannot
        // overflow.
        router->max_iterations =
            std::min(limit, LIFTED_SEARCH_BASE + LIFTED_SEARCH_PER_CELL * std::min<int64_t>(cells, INT32_MAX));
        const OpticalRouterResult result = router->route(net.source_access, net.target_access, net.source_port,
                                                         net.target_port, s_bend_factory, crossings, true, heartbeat);
        // The limit belongs to the shared router and must return before another search uses it.
        router->max_iterations = limit;
        if (own) reserve_access(*router, net, state.reserved[p]);
        return result.success;
    };
    // The access regions of the other unrouted nets lifted.
    std::vector<std::size_t> lifted;
    for (std::size_t q = 0; q < nets.size(); q++)
        if (q != p && state.reserved[q]) {
            release_access(*router, nets[q], state.reserved[q]);
            lifted.push_back(q);
        }
    // If no region was lifted the search would only repeat the failed one, so it is skipped.
    const bool free_of_regions = !lifted.empty() && search_without(max_crossings);
    for (std::size_t q : lifted) reserve_access(*router, nets[q], state.reserved[q]);
    if (free_of_regions) return FailureRule::access_regions;
    // A stop can end the trial search early, and its failure then proves nothing about the cause.
    if (stopped()) return FailureRule::other;
    // With no registered net among those reported in the way, there is no route left to blame.
    if (registered_keys(failed.blocking_nets, net_index, state.registered).empty() &&
        registered_keys(failed.violating_nets, net_index, state.registered).empty())
        return FailureRule::obstacles;
    // Routed nets in the way: crossing them, without the crossing limit.
    const bool crossing = router->crossing_stamp.size != Cell{0, 0};
    // A negative limit already means no limit, so lifting it could change nothing; the trial
    // passes -1 for that reason.
    if (crossing && max_crossings >= 0 && search_without(-1)) return FailureRule::crossing_limit;
    return stopped() ? FailureRule::other : FailureRule::first_come;
}

// Net p is passed over because it is the one being rerouted, and q because its own route is about
// to go.
bool BatchRouter::crossed_by_others(const RoutingState& state, std::size_t q, std::size_t p) const {
    const int64_t key = int64_t(nets[q].key);
    for (std::size_t r = 0; r < state.results.size(); r++) {
        if (r == p || r == q || !state.registered[r]) continue;
        for (const PathEvent& event : state.results[r].path_events)
            if (event.kind == PathEventKind::crossing && event.crossed_net == key) return true;
    }
    return false;
}

// If net 3 crosses net 2 and net 2 crosses net 1, ripping up net 1 adds net 2 and through it net
// 3.
void BatchRouter::add_crossing_nets(const RoutingState& state, std::vector<uint64_t>& rip_up) const {
    // A route that crosses a ripped-up net would keep a crossing that is no longer on the crossed route:
    // the nets crossing it go too, and those crossing them, routed after the list in routing order.
    std::unordered_map<uint64_t, std::vector<uint64_t>> crossers;
    for (std::size_t r = 0; r < state.results.size(); r++) {
        if (!state.registered[r]) continue;
        for (const PathEvent& event : state.results[r].path_events)
            if (event.kind == PathEventKind::crossing && event.crossed_net >= 0 && uint64_t(event.crossed_net) != nets[r].key)
                crossers[uint64_t(event.crossed_net)].push_back(nets[r].key);
    }
    if (crossers.empty()) return;
    // A net enters the pending list from the loop only on its first insertion here, so nets that
    // cross each other cannot keep the loop going.
    std::unordered_set<uint64_t> ripped(rip_up.begin(), rip_up.end());
    std::unordered_set<uint64_t> added;
    std::vector<uint64_t> pending(rip_up);
    while (!pending.empty()) {
        const uint64_t k = pending.back();
        pending.pop_back();
        auto found = crossers.find(k);
        if (found == crossers.end()) continue;
        for (uint64_t c : found->second)
            if (ripped.insert(c).second) {
                added.insert(c);
                pending.push_back(c);
            }
    }
    // Walking the keys in routing order makes the additions independent of the order of the hash
    // containers.
    for (uint64_t k : state.keys)
        if (added.count(k)) rip_up.push_back(k);
}

// Routes the listed nets in turn, registering each success before the next search so that later
// nets see it. A negative failure limit means none. False means the failures went over the limit;
// a stop returns true, with the remaining nets left as they were.
bool BatchRouter::route_keys(const std::vector<uint64_t>& keys, RoutingState& state, bool more_rounds, int32_t round,
                             int64_t failure_limit) {
    int32_t done = 0;
    const int32_t total = int32_t(std::min<std::size_t>(keys.size(), INT32_MAX));
    int64_t failures = 0;
    for (uint64_t key : keys) {
        if (stopped()) return true;
        // With a limit of 2, the third failure ends the list before the next key. If that failure
        // is the last key, the return statement catches it.
        if (failure_limit >= 0 && failures > failure_limit) return false;
        auto found = net_index.find(key);
        if (found == net_index.end()) {
            // A key without a net still counts as done, so the progress can reach its total.
            done++;
            report(round, done, total, false);
            continue;
        }
        const std::size_t p = found->second;
        // Without a progress callback the heartbeat stays empty. Otherwise it reads the count by
        // reference and repeats the current numbers during a long search.
        SearchHeartbeat heartbeat;
        if (progress)
            heartbeat = [this, round, &done, total](int32_t) { report(round, done, total, false); };
        OpticalRouterResult out, attempt;
        route_net(out, nets[p], state.reserved[p], more_rounds, &attempt, heartbeat);
        if (out.success) {
            // A successful swap has already registered and stored both routes, so the steps below
            // must be skipped for this net.
            if (!attempt.failure_message.empty() && out.num_crossings > 0 && try_swap(p, out, attempt, state, heartbeat)) {
                done++;
                report(round, done, total, false);
                continue;
            }
            commit_route(out, true);
            state.registered[p] = 1;
        } else {
            state.registered[p] = 0;
            failures++;
            // A rule set earlier, such as port congestion, is kept; the trial searches run only
            // for failures without one.
            if (out.failure_rule == FailureRule::none) out.failure_rule = failure_rule(p, out, state, heartbeat);
        }
        state.routed[p] = 1;
        state.results[p] = std::move(out);
        done++;
        report(round, done, total, false);
    }
    return failure_limit < 0 || failures <= failure_limit;
}

// Runs one round of ripping up and rerouting. It returns nothing, before touching the router, if
// no failed net has a registered net in its way; otherwise it says whether the round ran to its
// end or was cut off. After a cut-off the state mixes old and new routes, so the caller has to
// fall back on its saved best results.
BatchRouter::RoundEnd BatchRouter::reroute_round(RoutingState& state, int32_t round, bool more_rounds,
                                                 std::size_t best_failed) {
    // Conflicts of the failed nets with the registered nets in their way; one pair per (failed, blocker)
    // with the smallest (kind, position).
    std::vector<uint64_t> failed;
    std::vector<ConflictPair> pairs;
    std::unordered_map<uint64_t, std::unordered_map<uint64_t, std::size_t>> pair_index;
    const auto record = [&](uint64_t k, uint64_t blocker, ConflictKind kind, uint64_t position) {
        if (blocker == k) return;
        // The index holds the pair's position in the list, so a second sighting of the same
        // blocker updates that pair and adds none.
        auto [at, created] = pair_index[k].try_emplace(blocker, pairs.size());
        if (created) {
            pairs.push_back({k, blocker, kind, position});
            return;
        }
        ConflictPair& pair = pairs[at->second];
        if (std::make_pair(uint8_t(kind), position) < std::make_pair(uint8_t(pair.kind), pair.list_position)) {
            pair.kind = kind;
            pair.list_position = position;
        }
    };
    for (uint64_t k : state.keys) {
        auto found = net_index.find(k);
        if (found == net_index.end()) continue;
        const std::size_t p = found->second;
        if (!state.routed[p] || state.results[p].success) continue;
        failed.push_back(k);
        const OpticalRouterResult& result = state.results[p];
        const std::vector<AccessBlocker> access = find_access_blockers(nets[p], *router, net_index, state.registered);
        for (std::size_t j = 0; j < access.size(); j++) record(k, access[j].key, ConflictKind::access, j);
        const std::vector<uint64_t> blocking = registered_keys(result.blocking_nets, net_index, state.registered);
        for (std::size_t j = 0; j < blocking.size(); j++) record(k, blocking[j], ConflictKind::blocking, j);
        const std::vector<uint64_t> violating = registered_keys(result.violating_nets, net_index, state.registered);
        for (std::size_t j = 0; j < violating.size(); j++) record(k, violating[j], ConflictKind::violating, j);
    }
    if (failed.empty() || pairs.empty()) return RoundEnd::nothing;
    const std::vector<ConflictGroup> groups = conflict_groups(pairs, failed, state.keys);
    if (groups.empty()) return RoundEnd::nothing;
    std::vector<uint64_t> rip_up = plan_rip_up(state.keys, groups);
    // This must come before the releases below, so that the added nets go through the same steps
    // as the planned ones.
    add_crossing_nets(state, rip_up);

    for (uint64_t k : rip_up) {
        const std::size_t p = net_index.at(k);
        release_access(*router, nets[p], state.reserved[p]);
    }
    // Nets still reserved (failed, outside every group) give back their blocks before their regions are
    // restored, so that the blocks released later are the ones placed.
    std::vector<std::size_t> kept;
    for (std::size_t p = 0; p < nets.size(); p++)
        if (state.reserved[p]) {
            release_access(*router, nets[p], state.reserved[p]);
            kept.push_back(p);
        }
    restore_access_regions(nets);
    for (std::size_t p : kept) reserve_access(*router, nets[p], state.reserved[p]);
    // Failed nets of a group of access conflicts get longer access regions, the first routed the longest.
    const int64_t step = router->grid_size * int64_t(std::max(router->bend90_stamp.size.x, router->bend90_stamp.size.y));
    for (const ConflictGroup& group : groups) {
        if (!group.access_only) continue;
        const std::size_t n = group.order.size();
        for (std::size_t i = 0; i < n; i++) {
            const int64_t reach = int64_t(std::min<long double>((long double)(n - 1 - i) * step, (long double)(INT64_MAX / 4)));
            if (reach <= 0) continue;
            BatchNet& net = nets[net_index.at(group.order[i])];
            IntBox& region = net.access_region[1];
            // Starting from the prepared region keeps the extra lengths of successive rounds from
            // adding up.
            region = net.access_region_prepared[1];
            // The region grows only on the side the target faces, opposite to its input direction.
            switch (angle_to_direction(net.target_access.input_direction + 180).angle) {
                case 0: region.max.x = saturating_add(region.max.x, reach); break;
                case 90: region.max.y = saturating_add(region.max.y, reach); break;
                case 180: region.min.x = saturating_add(region.min.x, -reach); break;
                case 270: region.min.y = saturating_add(region.min.y, -reach); break;
                default: break;
            }
            // The cells follow from the region and must be renewed before the reservation below
            // uses them.
            update_access_cells(net, *router);
        }
    }
    for (uint64_t k : rip_up) {
        const std::size_t p = net_index.at(k);
        reserve_access(*router, nets[p], state.reserved[p]);
    }
    // The old routes of the whole list come off before the first search, so no net of the round is
    // hindered by a route that is itself to be redone.
    for (uint64_t k : rip_up) {
        const std::size_t p = net_index.at(k);
        if (!state.registered[p]) continue;
        commit_route(state.results[p], false);
        state.registered[p] = 0;
    }
    // Nets left out of the round keep their outcome: the round can beat the best outcome only while its own
    // failures stay within what the best leaves over them.
    std::vector<uint8_t> in_round(nets.size(), 0);
    for (uint64_t k : rip_up) in_round[net_index.at(k)] = 1;
    std::size_t failed_outside = 0;
    for (std::size_t p = 0; p < nets.size(); p++)
        if (!in_round[p] && !(state.routed[p] && state.results[p].success)) failed_outside++;
    // If the best outcome has 3 failures and 1 failed net is outside the round, 2 failures are
    // allowed: the total of 3 can still win on cost.
    const int64_t limit = best_failed >= failed_outside ? int64_t(best_failed - failed_outside) : -1;
    // A negative value must end the round here, because route_keys would take it as no limit at
    // all.
    if (limit < 0) return RoundEnd::cut_off;
    return route_keys(rip_up, state, more_rounds, round, limit) ? RoundEnd::routed : RoundEnd::cut_off;
}

// Routes the whole batch and fills the statistics with one result per net. Failures appear as
// results with a message and a rule, not as errors. The first round takes the nets in order, later
// rounds reroute conflicts, and the best outcome seen is reported.
void BatchRouter::route_all(BatchRouterStats& out) {
    const int64_t start = now_ns();
    out = BatchRouterStats();
    out.total_nets = int32_t(std::min<std::size_t>(nets.size(), INT32_MAX));
    int32_t round = 0;

    ErrorHandler planning;
    const int64_t prepare_start = now_ns();
    const bool planned = prepare(planning);
    out.prepare_time_us = (now_ns() - prepare_start) / 1000;

    // If the preparation fails no search is run: each net gets the same message, and the round
    // number stays 0.
    if (!planned) {
        for (const BatchNet& net : nets) {
            OpticalRouterResult failed;
            failed.net_key = net.key;
            failed.failure_message = planning.message;
            failed.failure_rule = FailureRule::other;
            out.routes.push_back(std::move(failed));
            out.failed_nets++;
        }
    } else {
        // Access points are free of obstacles out to their instance's edge.
        for (const BatchNet& net : nets) {
            if (!net.error.empty()) continue;
            for (int end = 0; end < 2; end++) {
                const Port& access = end == 0 ? net.source_access : net.target_access;
                IntBox box{access.center, access.center};
                const IntBox& bounds = net.instance_bounds[std::size_t(end)];
                const int64_t w = router->collision_offset;
                const GridDirection d = angle_to_direction(access.input_direction + 180);
                switch (d.angle) {
                    // For direction 0, an access point at (1000, 500), an instance edge at x =
                    // 1200 and an offset of 50, the cleared box runs from (1000, 450) to (1200,
                    // 550).
                    case 0: box.max.x = std::max(box.max.x, bounds.max.x), box.min.y -= w, box.max.y += w; break;
                    case 90: box.max.y = std::max(box.max.y, bounds.max.y), box.min.x -= w, box.max.x += w; break;
                    case 180: box.min.x = std::min(box.min.x, bounds.min.x), box.min.y -= w, box.max.y += w; break;
                    case 270: box.min.y = std::min(box.min.y, bounds.min.y), box.min.x -= w, box.max.x += w; break;
                    default: break;
                }
                router->grid.clear_box(router->box_to_cells(box));
            }
        }
        const double history_before = router->history_cost;
        // A history cost the router already has takes precedence over the batch's own. The former
        // value is put back once the routing is done.
        if (router->history_cost == 0) router->history_cost = reroute_history_cost;

        restore_access_regions(nets);
        RoutingState state;
        const std::size_t n = nets.size();
        state.reserved.assign(n, 0);
        // The regions are reserved for the whole batch before the first search, so that early
        // routes have to reckon with the ends of nets still to come.
        for (std::size_t i = 0; i < n; i++) reserve_access(*router, nets[i], state.reserved[i]);
        state.results.assign(n, OpticalRouterResult());
        state.routed.assign(n, 0);
        state.registered.assign(n, 0);
        state.moved.assign(n, 0);
        for (const BatchNet& net : nets) state.keys.push_back(net.key);

        round = 1;
        const int64_t first_start = now_ns();
        route_keys(state.keys, state, max_reroute_rounds > 0, round, -1);
        out.initial_route_time_us = (now_ns() - first_start) / 1000;

        // Rounds end early when one changes nothing or brings back an earlier outcome: the rest would repeat.
        // A round can leave more nets failed than an earlier one: the best outcome seen is the one reported,
        // and a round ends (and with it the rounds) as soon as its failures show that it cannot beat it.
        std::unordered_set<uint64_t> outcomes{outcome_hash(state.results, state.routed)};
        RoundOutcome best = round_outcome(state.results, state.routed);
        std::vector<OpticalRouterResult> best_results;
        std::vector<uint8_t> best_routed;
        bool current_is_best = true;
        for (int32_t i = 0; i < max_reroute_rounds && !stopped(); i++) {
            const int64_t round_start = now_ns();
            // The best results are copied before the round overwrites them; if the current state
            // is not the best, the earlier copy remains valid.
            if (current_is_best) {
                best_results = state.results;
                best_routed = state.routed;
            }
            // The first pass of this loop is round 2. In the last one no further round follows, so
            // failed nets are spared the relaxed search that only serves rerouting.
            const RoundEnd end = reroute_round(state, i + 2, i + 1 < max_reroute_rounds, best.failed);
            if (end != RoundEnd::nothing) round = i + 2;
            if (end == RoundEnd::cut_off) {
                current_is_best = false;
                out.reroute_time_us += (now_ns() - round_start) / 1000;
                break;
            }
            const RoundOutcome outcome = round_outcome(state.results, state.routed);
            // An equal outcome replaces the best, so on a tie the newer routes are reported.
            current_is_best = !best.better_than(outcome);
            if (current_is_best) best = outcome;
            out.reroute_time_us += (now_ns() - round_start) / 1000;
            if (end == RoundEnd::nothing || !outcomes.insert(outcome_hash(state.results, state.routed)).second) break;
        }
        if (!current_is_best) {
            state.results = std::move(best_results);
            state.routed = std::move(best_routed);
        }

        for (uint64_t key : state.keys) {
            auto found = net_index.find(key);
            OpticalRouterResult result;
            // A net not reached before a stop has no outcome of its own and is reported as failed,
            // which keeps one result per key.
            if (found != net_index.end() && state.routed[found->second]) {
                result = std::move(state.results[found->second]);
            } else {
                result.net_key = key;
                result.failure_message = "Net was not routed.";
                result.failure_rule = FailureRule::other;
            }
            if (result.success) {
                out.successful_nets++;
                out.total_crossings += result.num_crossings;
                out.total_cost += result.total_cost;
                out.worst_net_cost = std::max(out.worst_net_cost, result.total_cost);
            } else {
                out.failed_nets++;
            }
            out.routes.push_back(std::move(result));
        }

        const int64_t cleanup_start = now_ns();
        // Regions still reserved, as those of failed nets may be, are given back so that the
        // router does not keep them after the batch.
        for (std::size_t i = 0; i < n; i++) release_access(*router, nets[i], state.reserved[i]);
        router->history_cost = history_before;
        out.cleanup_time_us = (now_ns() - cleanup_start) / 1000;
    }

    out.route_all_time_us = (now_ns() - start) / 1000;
    // Results are handed out by key, which is the order of adding, whatever order the nets were
    // routed in.
    std::sort(out.routes.begin(), out.routes.end(),
              [](const OpticalRouterResult& a, const OpticalRouterResult& b) { return a.net_key < b.net_key; });
    report(round, out.successful_nets + out.failed_nets, out.total_nets, true);
}

}  // namespace lumo
