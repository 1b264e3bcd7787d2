/*
 * Routes a batch of nets one after another on a shared grid router, each net joining two reference
 * ports. add_net resolves and checks a pair of ends and gives it a rising key, and order_nets
 * sorts the nets by that key and rebuilds the index. route_all prepares the batch, clears the
 * access points, reserves the access of the nets and hands their keys to route_keys. Each
 * successful path is committed before the next search starts, so the order of the keys affects the
 * result. The routing state is held in vectors parallel to the nets, reached from a key through
 * net_index.
 */
#include "routing/batch_router.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "design/reference.h"
#include "technology/mask_spec.h"

namespace lumo {

namespace {

// The steady clock cannot be set back, so the differences taken in route_all are never negative.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A port turned to the nearest axis direction exactly (within 1e-16).
bool axis_direction(double angle) {
    const GridDirection d = angle_to_direction(angle);
    // Both tests are needed: a port at 45 degrees can match its nearest direction exactly and
    // still not lie along an axis.
    return d.exact && is_axis(d.angle);
}

}  // namespace

// The reference is hashed by address, not by content. Ends that compare equal must agree in all
// three parts, or an unordered container would miss them.
std::size_t ReferencePortHash::operator()(const ReferencePort& end) const noexcept {
    uint64_t seed = fnv1a_value(reinterpret_cast<uintptr_t>(end.reference.get()));
    seed = hash_combine(seed, fnv1a(end.port_name.data(), end.port_name.size()));
    seed = hash_combine(seed, fnv1a_value(end.repetition_index));
    return std::size_t(seed);
}

// The access ports start as copies of the resolved ports. The two are kept apart because the
// search takes both, while results report the resolved ones.
BatchNet::BatchNet(uint64_t net_key, const ReferencePort& source, const ReferencePort& target,
                   const Port& source_resolved, const Port& target_resolved)
    : key(net_key),
      source_end(source),
      target_end(target),
      source_port(source_resolved),
      target_port(target_resolved),
      source_access(source_resolved),
      target_access(target_resolved) {}

// Only a pointer to the grid router is kept, so the router must outlive this object.
BatchRouter::BatchRouter(OpticalRouter& grid_router, int64_t crossings, int32_t rounds, double history,
                         SBendFactory factory, BatchProgressCallback progress_callback)
    : router(&grid_router),
      max_crossings(crossings),
      max_reroute_rounds(rounds),
      reroute_history_cost(history),
      s_bend_factory(std::move(factory)),
      progress(std::move(progress_callback)) {}

bool BatchRouter::add_net(const ReferencePort& source, const ReferencePort& target, ErrorHandler& error) {
    // A net from a port to itself is refused in the same way as a port that another net already
    // uses.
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
    // The key is taken only once every check has passed, so refused pairs use up no key and keys
    // rise in adding order.
    nets.emplace_back(next_key++, source, target, *source_port, *target_port);
    // The new net makes earlier preparation stale. With the index emptied, route_keys finds no net
    // until it is rebuilt.
    prepared = false;
    net_index.clear();
    return true;
}

void BatchRouter::rebuild_index() {
    net_index.clear();
    net_index.reserve(nets.size());
    for (std::size_t i = 0; i < nets.size(); i++) net_index[nets[i].key] = i;
}

void BatchRouter::order_nets(bool net_reorder) {
    if (net_reorder) {
        // The planning is done now so that routing uses it; the order itself stays the adding order.
        ErrorHandler discarded;
        // When planning fails the nets keep their present order. The message can be dropped here
        // because route_all calls prepare again and reports its error.
        if (!prepare(discarded)) return;
    }
    std::vector<std::size_t> order(nets.size());
    for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
    // Positions are sorted instead of the nets, so that each net is moved just once afterwards.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return nets[a].key < nets[b].key; });
    std::vector<BatchNet> sorted;
    sorted.reserve(nets.size());
    for (std::size_t i : order) sorted.push_back(std::move(nets[i]));
    nets.swap(sorted);
    // The index stores positions, which the sort has just changed.
    rebuild_index();
}

void BatchRouter::report(int32_t round, int32_t done, int32_t total, bool finished) const {
    if (!progress) return;
    progress({round, done, total, std::max(0, total - done), finished});
}

void BatchRouter::commit_route(const OpticalRouterResult& result, bool add) {
    router->mark_grid_path(result.grid_path, add, result.net_key);
    router->mark_end_connections(result, add, s_bend_factory);
}

void BatchRouter::route_net(OpticalRouterResult& out, BatchNet& net, uint8_t& reserved, bool more_rounds,
                            OpticalRouterResult* attempt, const SearchHeartbeat& heartbeat) {
    out = OpticalRouterResult();
    out.net_key = net.key;
    if (attempt) *attempt = OpticalRouterResult();
    // A net that already carries an error fails with that message, without a search and without
    // touching its reservation.
    if (!net.error.empty()) {
        out.failure_message = net.error;
        out.source_port = net.source_port;
        out.target_port = net.target_port;
        return;
    }
    // Read before release_access, which is handed the same flag.
    const bool was_reserved = reserved != 0;
    // The net gives up its own reservation for the search. It gets it back below only if the
    // search fails; after a success the caller marks the path instead.
    release_access(*router, net, reserved);
    out = router->route(net.source_access, net.target_access, net.source_port, net.target_port, s_bend_factory,
                        max_crossings, true, heartbeat);
    // The assignment above replaced the whole result, so the key and ports have to be written
    // again. commit_route marks the grid with this key.
    out.net_key = net.key;
    out.source_port = net.source_port;
    out.target_port = net.target_port;
    if (!out.success && was_reserved) reserve_access(*router, net, reserved);
}

void BatchRouter::route_keys(const std::vector<uint64_t>& keys, RoutingState& state, bool more_rounds, int32_t round) {
    int32_t done = 0;
    const int32_t total = int32_t(std::min<std::size_t>(keys.size(), INT32_MAX));
    for (uint64_t key : keys) {
        auto found = net_index.find(key);
        if (found == net_index.end()) {
            // Unknown keys count as done, so that the progress still reaches the total.
            done++;
            report(round, done, total, false);
            continue;
        }
        const std::size_t p = found->second;
        SearchHeartbeat heartbeat;
        // The count is captured by reference, so a report sent during a search shows the nets
        // finished so far. The heartbeat must therefore not be kept beyond this call.
        if (progress)
            heartbeat = [this, round, &done, total](int32_t) { report(round, done, total, false); };
        OpticalRouterResult out;
        route_net(out, nets[p], state.reserved[p], more_rounds, nullptr, heartbeat);
        if (out.success) {
            // Must come before the result is moved into the state below, since it reads the grid
            // path.
            commit_route(out, true);
            state.registered[p] = 1;
        } else {
            state.registered[p] = 0;
        }
        // Set after a failed search too: it means that the result is valid, while registered means
        // that the path is marked on the grid.
        state.routed[p] = 1;
        state.results[p] = std::move(out);
        done++;
        report(round, done, total, false);
    }
}

void BatchRouter::route_all(BatchRouterStats& out) {
    const int64_t start = now_ns();
    out = BatchRouterStats();
    out.total_nets = int32_t(std::min<std::size_t>(nets.size(), INT32_MAX));
    int32_t round = 0;

    ErrorHandler planning;
    const int64_t prepare_start = now_ns();
    const bool planned = prepare(planning);
    out.prepare_time_us = (now_ns() - prepare_start) / 1000;

    if (!planned) {
        // Each net still gets a result, all with the same planning message.
        for (const BatchNet& net : nets) {
            OpticalRouterResult failed;
            failed.net_key = net.key;
            failed.failure_message = planning.message;
            out.routes.push_back(std::move(failed));
            out.failed_nets++;
        }
    } else {
        // Access points are free of obstacles out to their instance's edge.
        for (const BatchNet& net : nets) {
            if (!net.error.empty()) continue;
            for (int end = 0; end < 2; end++) {
                const Port& access = end == 0 ? net.source_access : net.target_access;
                // The box starts as the access point alone and grows towards the instance's edge,
                // with the collision offset added on both sides. For a point (100, 50), direction
                // 0, an edge at x = 300 and offset 10 it becomes (100, 40) to (300, 60).
                IntBox box{access.center, access.center};
                const IntBox& bounds = net.instance_bounds[std::size_t(end)];
                const int64_t w = router->collision_offset;
                const GridDirection d = angle_to_direction(access.input_direction + 180);
                switch (d.angle) {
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
        // A cost already set on the router wins over the batch's own. The old value is put back
        // after routing.
        if (router->history_cost == 0) router->history_cost = reroute_history_cost;

        restore_access_regions(nets);
        RoutingState state;
        const std::size_t n = nets.size();
        state.reserved.assign(n, 0);
        // All nets are reserved before the first search, so that early nets meet the reservations
        // of later ones.
        for (std::size_t i = 0; i < n; i++) reserve_access(*router, nets[i], state.reserved[i]);
        state.results.assign(n, OpticalRouterResult());
        state.routed.assign(n, 0);
        state.registered.assign(n, 0);
        state.moved.assign(n, 0);
        for (const BatchNet& net : nets) state.keys.push_back(net.key);

        round = 1;
        const int64_t first_start = now_ns();
        route_keys(state.keys, state, max_reroute_rounds > 0, round);
        out.initial_route_time_us = (now_ns() - first_start) / 1000;

        // Results are moved out of the state, which works because keys are unique. A key without
        // an index entry or a finished search becomes a failure, so the counts add up to the
        // number of nets.
        for (uint64_t key : state.keys) {
            auto found = net_index.find(key);
            OpticalRouterResult result;
            if (found != net_index.end() && state.routed[found->second]) {
                result = std::move(state.results[found->second]);
            } else {
                result.net_key = key;
                result.failure_message = "Net was not routed.";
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
        // Failed nets still hold their reservations here. Committed paths stay marked on the
        // router.
        for (std::size_t i = 0; i < n; i++) release_access(*router, nets[i], state.reserved[i]);
        router->history_cost = history_before;
        out.cleanup_time_us = (now_ns() - cleanup_start) / 1000;
    }

    out.route_all_time_us = (now_ns() - start) / 1000;
    // Callers get the results in adding order, whatever order the nets were routed in.
    std::sort(out.routes.begin(), out.routes.end(),
              [](const OpticalRouterResult& a, const OpticalRouterResult& b) { return a.net_key < b.net_key; });
    report(round, out.successful_nets + out.failed_nets, out.total_nets, true);
}

}  // namespace lumo
