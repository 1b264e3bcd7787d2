// The single-net search over the router's tracks.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "routing/electrical_router.h"

namespace lumo {

namespace {

// Finds a low-cost path for one net, where a search state is a point on a track and a step is a
// junction to a neighbouring track. The search first gathers the tracks that reach each end, then
// takes states from a queue ordered by cost so far plus an estimate of the distance left. Each
// track keeps only the states that no other state on it beats. Once a finished entry leaves the
// queue, parent links are followed back to the start and turned into runs of points, with a new
// run after each via. Failures go to the error handler with an empty route.
constexpr uint64_t GOAL_BIT = uint64_t(1) << 63;

// Distance on one axis from v to the interval lo..hi, zero inside it: v = 3 against 5..9 gives 2.
int64_t chebyshev_gap(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo - v : (v > hi ? v - hi : 0); }

// On a 45 degree line |dx| equals |dy|, so dx alone gives the length. It rounds up, dx = 10
// costing 15, while the octile estimate rounds down, so rounding does not push the estimate above
// the real cost.
int64_t diagonal_distance(int64_t dx) { return int64_t(std::ceil(double(std::llabs(dx)) * SQRT2)); }

// On a diagonal track both points must lie on the track, since only x is looked at. On the others
// the sum also counts the step across from a point that lies off the centre line.
int64_t along_distance(const RoutingTrack& track, const IntPoint& a, const IntPoint& b) {
    if (track.diagonal()) return diagonal_distance(b.x - a.x);
    return std::llabs(b.x - a.x) + std::llabs(b.y - a.y);
}

bool on_centre_line(const RoutingTrack& track, const IntPoint& p) {
    return line_position(track.orientation, p) == track.position;
}

// States are appended and never erased during a search, so an index into their vector stays valid
// as parent link and queue index. A parent of -1 marks a start, a via of -1 a step without via,
// and a cost of -1 a state that a better one replaced.
struct SearchState {
    int64_t track;
    IntPoint point;
    int64_t cost;
    int64_t parent;
    int64_t via;
};

// g is the state's cost at the time of the push. Comparing it with the state's present cost later
// shows whether the entry is stale.
struct QueueEntry {
    int64_t f;
    int64_t g;
    uint64_t index;
    // Taken first: the smaller f, then the larger g, then the smaller index.
    bool before(const QueueEntry& o) const {
        if (f != o.f) return f < o.f;
        if (g != o.g) return g > o.g;
        return index < o.index;
    }
};

// A four-way heap of entries: half the levels of a binary heap, so fewer cache misses on the large
// queues of a search. Entries are all distinct, so they leave in one definite order.
class EntryQueue {
public:
    bool empty() const { return heap_.empty(); }
    // The children of slot i are 4i+1 to 4i+4, so the parent is (i-1)/4: slots 5 to 8 all lead to
    // slot 1. Parents slide down into the gap and the entry is written once, at its final slot.
    void push(const QueueEntry& entry) {
        std::size_t i = heap_.size();
        heap_.push_back(entry);
        while (i > 0) {
            const std::size_t parent = (i - 1) / 4;
            if (!entry.before(heap_[parent])) break;
            heap_[i] = heap_[parent];
            i = parent;
        }
        heap_[i] = entry;
    }
    // The queue must not be empty. The last entry is taken out and sinks from the root, with the
    // best of up to four children moving up at each level.
    QueueEntry pop() {
        const QueueEntry top = heap_.front();
        const QueueEntry last = heap_.back();
        heap_.pop_back();
        const std::size_t n = heap_.size();
        // The only entry was the top itself; going on would write to slot 0 of an empty vector.
        if (n == 0) return top;
        std::size_t i = 0;
        for (;;) {
            const std::size_t first = 4 * i + 1;
            if (first >= n) break;
            std::size_t best = first;
            for (std::size_t c = first + 1; c < std::min(first + 4, n); c++)
                if (heap_[c].before(heap_[best])) best = c;
            if (!heap_[best].before(last)) break;
            heap_[i] = heap_[best];
            i = best;
        }
        heap_[i] = last;
        return top;
    }

private:
    std::vector<QueueEntry> heap_;
};

}  // namespace

// Distance from the nearest part of box to the nearest of targets, or to the point target when
// there are none. Boxes that touch or overlap give 0.
int64_t estimate_distance(const IntBox& box, const IntPoint& target, const std::vector<IntBox>& targets, bool octile) {
    const auto combine = [octile](int64_t dx, int64_t dy) {
        // Octile distance: the shorter leg is covered diagonally, the rest straight. For dx = 3
        // and dy = 10 it is floor(1.24) + 10 = 11, against 13 without diagonals.
        if (octile) return int64_t(std::floor(double(std::min(dx, dy)) * 0.41421356237309515)) + std::max(dx, dy);
        return dx + dy;
    };
    if (targets.empty())
        return combine(chebyshev_gap(target.x, box.min.x, box.max.x), chebyshev_gap(target.y, box.min.y, box.max.y));
    int64_t best = 0;
    bool first = true;
    for (const IntBox& t : targets) {
        const int64_t dx = std::max<int64_t>({0, t.min.x - box.max.x, box.min.x - t.max.x});
        const int64_t dy = std::max<int64_t>({0, t.min.y - box.max.y, box.min.y - t.max.y});
        const int64_t d = combine(dx, dy);
        if (first || d < best) best = d;
        first = false;
    }
    return best;
}

// Lists the usable tracks on the layer that a bare endpoint can join. A straight track may run
// beside the point if a short stub across to it is clear; a diagonal track has to pass exactly
// through it.
std::vector<int64_t> ElectricalRouter::endpoint_tracks(const IntPoint& point, int64_t layer) const {
    std::vector<int64_t> result;
    const RoutingRule& r = rule(layer);
    const int64_t h = r.width / 2;
    for (std::size_t t = 0; t < tracks.size(); t++) {
        const RoutingTrack& track = tracks[t];
        if (track.layer != layer || !track_usable(t)) continue;
        if (!track.diagonal()) {
            const int64_t along_axis = track.orientation == HORIZONTAL ? 0 : 1;
            const int64_t along = along_axis == 0 ? point.x : point.y;
            const int64_t across = along_axis == 0 ? point.y : point.x;
            // With an entry orientation set, only straight tracks of another orientation whose
            // centre line runs through the point qualify, so no sideways stub can occur.
            if (entry_orientation >= 0 && (track.orientation == entry_orientation || across != track.position))
                continue;
            const int64_t lo = along_axis == 0 ? track.bounds.min.x : track.bounds.min.y;
            const int64_t hi = along_axis == 0 ? track.bounds.max.x : track.bounds.max.y;
            if (along < lo || along > hi) continue;
            if (std::llabs(across - track.position) > r.width + r.spacing) continue;
            // The stub covers the point and the centre line, widened by half the wire width. With
            // width 10, a point at (100, 50) and a horizontal track at y = 60, it spans (95, 45)
            // to (105, 65).
            const int64_t c0 = std::min(track.position, across) - h, c1 = std::max(track.position, across) + h;
            const IntBox stub = along_axis == 0 ? IntBox{{along - h, c0}, {along + h, c1}}
                                                : IntBox{{c0, along - h}, {c1, along + h}};
            if (!box_clear(stub, layer)) continue;
            bool foreign = false;
            const std::vector<IntPoint> corners = {stub.min, {stub.max.x, stub.min.y}, stub.max, {stub.min.x, stub.max.y}};
            // Metal of the net's own group may touch the stub. For other groups the cheap box
            // overlap comes first, and the exact shape test runs only on what is left.
            for (const NetMetal& piece : metal_pieces) {
                if (piece.layer != layer || int64_t(piece.group) == current_group || !boxes_overlap(piece.bounds, stub))
                    continue;
                if (piece.touches(corners, context())) {
                    foreign = true;
                    break;
                }
            }
            if (foreign) continue;
        } else {
            if (entry_orientation >= 0) continue;
            if (!on_centre_line(track, point) || !box_contains(track.bounds, point)) continue;
        }
        result.push_back(int64_t(t));
    }
    return result;
}

// Names the nearest obstacle or foreign net metal around the point for the error message. The text
// is empty when nothing lies within reach, and the caller then words the error differently.
std::string ElectricalRouter::describe_blocker(const IntPoint& point, int64_t layer) const {
    const RoutingRule& r = rule(layer);
    const int64_t reach = r.width + 2 * r.spacing;
    const IntBox search{{point.x - reach, point.y - reach}, {point.x + reach, point.y + reach}};
    // One more than reach, so a shape exactly at reach still counts.
    int64_t best = reach + 1;
    std::string text;
    const auto offer = [&](const IntBox& box, const char* prefix) {
        const int64_t d =
            std::max(chebyshev_gap(point.x, box.min.x, box.max.x), chebyshev_gap(point.y, box.min.y, box.max.y));
        // On equal distance the earlier offer stays, so obstacles win over net metal, which is
        // offered after them.
        if (d >= best) return;
        best = d;
        text = prefix + std::string(" at ") + routing_point_text(box.min) + " to " + routing_point_text(box.max);
    };
    mesh->visit_obstacles(std::size_t(layer), search, [&](uint32_t i) {
        // The box is shrunk by the spacing before it is offered, so both the measured distance and
        // the corners in the text belong to the shrunk box.
        offer(grow_box(mesh->obstacle_boxes[std::size_t(layer)][i], -r.spacing), "the obstacle");
        return false;
    });
    for (const NetMetal& piece : metal_pieces) {
        if (piece.layer != layer || int64_t(piece.group) == current_group || !boxes_overlap(piece.bounds, search))
            continue;
        const std::string prefix = "net " + std::to_string(piece.group) + "'s metal";
        offer(grow_box(piece.bounds, -r.spacing), prefix.c_str());
    }
    return text;
}

// used_tracks is emptied first and filled only after the search succeeds, so it is empty after
// each error return. On success it holds the track of each state on the path, from start to end.
ElectricalRoute ElectricalRouter::route_net(const ElectricalNet& net, std::vector<int64_t>& used_tracks,
                                            ErrorHandler& error) {
    used_tracks.clear();
    const int64_t layers = int64_t(mesh->rules.size());
    if (net.start_layer < 0 || net.start_layer >= layers || net.end_layer < 0 || net.end_layer >= layers) {
        error.set_error("Routing layer index is out of range.");
        return {};
    }
    const GeometryContext& ctx = context();
    std::vector<IntBox> end_boxes;
    for (const Polygon& polygon : net.end_conductor) end_boxes.push_back(polygon.box());

    // An end with a conductor may use any usable track on its layer that has a join point with
    // that conductor; an end without one goes through the stub test of endpoint_tracks.
    const auto candidates = [&](const IntPoint& point, int64_t layer, const std::vector<Polygon>& conductor) {
        if (conductor.empty()) return endpoint_tracks(point, layer);
        std::vector<int64_t> found;
        IntPoint join;
        for (std::size_t t = 0; t < tracks.size(); t++)
            if (tracks[t].layer == layer && track_usable(t) &&
                tracks[t].conductor_join_point(conductor, point, join, ctx))
                found.push_back(int64_t(t));
        return found;
    };
    const std::vector<int64_t> starts = candidates(net.start, net.start_layer, net.start_conductor);
    // Skipped when no start track exists, since the search cannot run anyway; the error below then
    // speaks of the start.
    const std::vector<int64_t> ends = starts.empty() ? std::vector<int64_t>{}
                                                     : candidates(net.end, net.end_layer, net.end_conductor);
    if (starts.empty() || ends.empty()) {
        const bool start_side = starts.empty();
        const std::vector<Polygon>& conductor = start_side ? net.start_conductor : net.end_conductor;
        if (!conductor.empty()) {
            error.set_error("No track reaches the conductor this route was to join.");
        } else {
            const IntPoint& point = start_side ? net.start : net.end;
            const std::string blocker = describe_blocker(point, start_side ? net.start_layer : net.end_layer);
            error.set_error("Routing endpoint " + routing_point_text(point) + " cannot be reached: " +
                            (blocker.empty() ? std::string("no track runs through it.")
                                             : "no track leaves it clear of " + blocker + "."));
        }
        return {};
    }

    std::vector<bool> goal(tracks.size(), false);
    for (int64_t t : ends) goal[std::size_t(t)] = true;
    // Usability and the congestion charge of entering a track do not change during one search: worked out
    // once per track, when first needed.
    enum : int8_t { UNKNOWN = 0, USABLE = 1, UNUSABLE = 2 };
    std::vector<int8_t> usable(tracks.size(), UNKNOWN);
    std::vector<int64_t> charge(tracks.size(), -1);
    const auto is_usable = [&](std::size_t t) {
        if (usable[t] == UNKNOWN) usable[t] = track_usable(t) ? USABLE : UNUSABLE;
        return usable[t] == USABLE;
    };
    // With width 10, use 2, penalty factor 3, history 1 and one other group, the charge is 10 *
    // (2*3 + 2*1 + 4*1) = 120. A track beyond the end of a table counts as zero there, and -1
    // marks a charge not yet worked out.
    const auto charge_of = [&](std::size_t u) {
        if (charge[u] >= 0) return charge[u];
        int64_t others = 0;
        if (u < track_groups.size())
            for (int32_t group : track_groups[u])
                if (int64_t(group) != current_group) others++;
        const int64_t use = u < track_use.size() ? int64_t(track_use[u] + crossing_use[u]) : 0;
        const int64_t history = u < track_history.size() ? int64_t(track_history[u] + crossing_history[u]) : 0;
        charge[u] = rule(tracks[u].layer).width * (use * penalty_factor + 2 * history + 4 * others);
        return charge[u];
    };

    std::vector<SearchState> states;
    // Per track, its live states as (position along the track, state index), sorted by position; states at
    // one position keep their insertion order.
    using Indexed = std::pair<int64_t, int64_t>;
    std::vector<std::vector<Indexed>> index(tracks.size());
    EntryQueue queue;

    // Adds a state unless one on the same track makes it pointless. A state is dominated when
    // another reaches its point, by moving along the track, at no greater cost.
    const auto push_state = [&](int64_t t, const IntPoint& x, int64_t g, int64_t parent, int64_t via) {
        const RoutingTrack& track = tracks[std::size_t(t)];
        std::vector<Indexed>& states_on = index[std::size_t(t)];
        const int64_t pos = track.along(x);
        const auto below = [](const Indexed& e, int64_t p) { return e.first < p; };
        const std::size_t first = std::size_t(std::lower_bound(states_on.begin(), states_on.end(), pos, below) -
                                              states_on.begin());
        // Upward from the first state at or beyond pos, then downward from there. States the new one
        // dominates are marked and leave the index in one compaction, also when the new state turns out
        // to be dominated itself.
        bool removed = false, dominated = false;
        const auto visit = [&](std::size_t k) {
            SearchState& e = states[std::size_t(states_on[k].second)];
            const int64_t d = along_distance(track, x, e.point);
            // With an old state of cost 10 at distance 30, a new cost of 40 or more is dropped.
            // Equality counts, so of two equal states the older one stays.
            if (g >= e.cost + d) {
                dominated = true;
                return false;
            }
            // The mark also retires the old state's queue entry, whose g no longer matches the
            // cost.
            if (e.cost >= g + d) {
                e.cost = -1;
                removed = true;
                return true;
            }
            // The scan may stop at a surviving state on the centre line: distances past it add up
            // through it, so, rounding aside, a state farther on that beat the new one would be
            // beaten by this one too. An off-centre state does not lie on the way to the others,
            // so the scan passes it.
            return !on_centre_line(track, e.point);
        };
        for (std::size_t k = first; k < states_on.size() && visit(k); k++) {
        }
        if (!dominated)
            for (std::size_t k = first; k-- > 0 && visit(k);) {
            }
        if (removed)
            states_on.erase(std::remove_if(states_on.begin(), states_on.end(),
                                           [&](const Indexed& i) { return states[std::size_t(i.second)].cost < 0; }),
                            states_on.end());
        if (dominated) return;
        const int64_t state_index = int64_t(states.size());
        states.push_back({t, x, g, parent, via});
        // Searched afresh because the compaction above may have shifted the positions.
        const auto after = std::upper_bound(states_on.begin(), states_on.end(), pos,
                                            [](int64_t p, const Indexed& e) { return p < e.first; });
        states_on.insert(after, {pos, state_index});
        // Without diagonals the whole track's bounds are measured, so states on one track share
        // the same estimate and differ in f only by their cost.
        const IntBox box = diagonal ? IntBox{x, x} : track.bounds;
        queue.push({g + estimate_distance(box, net.end, end_boxes, diagonal), g, uint64_t(state_index)});
    };

    for (int64_t t : starts) {
        if (!is_usable(std::size_t(t))) continue;
        // One extra unit for a sideways stub at the start, so that between otherwise equal routes
        // a track through the point wins. No congestion charge is added for start tracks.
        const int64_t cost = net.start_conductor.empty() && !on_centre_line(tracks[std::size_t(t)], net.start) ? 1 : 0;
        push_state(t, net.start, cost, -1, -1);
    }

    int64_t goal_state = -1;
    while (!queue.empty()) {
        const QueueEntry entry = queue.pop();
        // Tested before the state lookup, because with the bit set the index would point far
        // outside the vector.
        if (entry.index & GOAL_BIT) {
            goal_state = int64_t(entry.index & ~GOAL_BIT);
            break;
        }
        // A copy, not a reference: push_state below appends to states, which may move the storage.
        const SearchState state = states[std::size_t(entry.index)];
        if (entry.g != state.cost) continue;
        const std::size_t t = std::size_t(state.track);
        const RoutingTrack& track = tracks[t];
        const int64_t g = state.cost;
        // Reaching a goal track does not end the search, since the last leg to the end still costs
        // something. The state goes back into the queue with its full total, and still expands to
        // its neighbours, so a cheaper finish elsewhere can come out first.
        if (goal[t]) {
            int64_t total;
            if (!net.end_conductor.empty()) {
                IntPoint join = state.point;
                track.conductor_join_point(net.end_conductor, state.point, join, ctx);
                total = g + std::llabs(state.point.y - join.y) + std::llabs(state.point.x - join.x);
            } else if (!track.diagonal()) {
                total = g + estimate_distance({state.point, state.point}, net.end, {}, diagonal) +
                        (on_centre_line(track, net.end) ? 0 : 1);
            } else {
                total = g + diagonal_distance(state.point.x - net.end.x);
            }
            // The bit tells this finished entry from the plain entry of the same state; the low
            // bits keep the state index for the walk back.
            queue.push({total, total, uint64_t(entry.index) | GOAL_BIT});
        }
        for (std::size_t k = 0; k < neighbours[t].size(); k++) {
            const std::size_t u = std::size_t(neighbours[t][k]);
            if (!is_usable(u)) continue;
            if (t < junction_groups.size()) {
                // A junction marked with a group is open to that group alone, and -1 leaves it
                // open to all.
                const int32_t jg = junction_groups[t][k];
                if (jg != -1 && int64_t(jg) != current_group) continue;
            }
            const RoutingTrack& next = tracks[u];
            const IntPoint z = junction_point(t, k);
            // The window limits only steps that change orientation, and both its limits are
            // allowed positions.
            if (bend_window && next.orientation != track.orientation) {
                const int64_t c = bend_axis == 0 ? z.x : z.y;
                if (c < bend_low || c > bend_high) continue;
            }
            const int64_t via = junction_vias[t][k];
            // A junction 30 along from a state of cost 100, with a turn, no via and a charge of
            // 120, gives 100 + 30 + 1 + 120 = 251. The single unit for a turn mainly decides
            // between routes of equal length.
            int64_t cost = g + along_distance(track, state.point, z);
            if (next.orientation != track.orientation) cost += 1;
            if (via != -1) cost += net.via_cost;
            cost += charge_of(u);
            push_state(int64_t(u), z, cost, entry.index, via);
        }
    }
    if (goal_state < 0) {
        error.set_error("No electrical route found between the given endpoints.");
        return {};
    }

    std::vector<int64_t> chain;
    // Parent links run from the end to the start, whose parent is -1, hence the reversal
    // afterwards.
    for (int64_t s = goal_state; s >= 0; s = states[std::size_t(s)].parent) chain.push_back(s);
    std::reverse(chain.begin(), chain.end());
    for (int64_t s : chain) used_tracks.push_back(states[std::size_t(s)].track);

    ElectricalRoute route;
    // h is the point the drawn path has reached so far; it starts on the start conductor when a
    // join point is found there.
    IntPoint h = net.start;
    const RoutingTrack& first_track = tracks[std::size_t(states[std::size_t(chain[0])].track)];
    if (!net.start_conductor.empty()) {
        IntPoint join;
        if (first_track.conductor_join_point(net.start_conductor, net.start, join, ctx)) h = join;
    }
    // runs and run_layers grow together, so each run's layer sits at the same index.
    route.runs.push_back({h});
    route.run_layers.push_back(net.start_layer);
    for (std::size_t j = 0; j < chain.size(); j++) {
        const SearchState& state = states[std::size_t(chain[j])];
        const RoutingTrack& track = tracks[std::size_t(state.track)];
        // Projects the start onto the first track's centre line, which draws the stub: from (100,
        // 50) to a horizontal track at y = 60 the next point is (100, 60).
        if (j == 0) {
            if (!track.diagonal()) {
                if (track.orientation == HORIZONTAL)
                    h.y = track.position;
                else
                    h.x = track.position;
            }
        } else {
            const RoutingTrack& previous = tracks[std::size_t(states[std::size_t(chain[j - 1])].track)];
            // Passing to a track of the same orientation and layer is no corner, so h stays and a
            // later turn or the end supplies the next point.
            if (!(previous.orientation == track.orientation && previous.layer == track.layer)) h = state.point;
        }
        if (route.runs.back().back() != h) route.runs.back().push_back(h);
        // The via belongs to the step into this state, so the current run closes at h and the next
        // opens at the same point on the new track's layer.
        if (state.via >= 0) {
            route.vias.push_back({h, state.via});
            route.runs.push_back({h});
            route.run_layers.push_back(track.layer);
        }
    }
    const RoutingTrack& last_track = tracks[std::size_t(states[std::size_t(chain.back())].track)];
    auto& run = route.runs.back();
    if (net.end_conductor.empty()) {
        if (!last_track.diagonal()) {
            // When h shares neither x nor y with the end, a corner is needed: from (20, 60) on a
            // horizontal track to (80, 50), the path goes through (80, 60).
            if (h.x != net.end.x && h.y != net.end.y) {
                if (last_track.orientation == HORIZONTAL)
                    h.x = net.end.x;
                else
                    h.y = net.end.y;
                run.push_back(h);
            }
        }
        if (net.end != h) run.push_back(net.end);
    } else {
        IntPoint join;
        if (last_track.conductor_join_point(net.end_conductor, h, join, ctx)) run.push_back(join);
    }
    // Neighbouring equal points are dropped, but no run is removed even if it shrinks to one
    // point, so runs stay in step with run_layers and the vias between them.
    for (auto& points : route.runs) {
        simplify_points(points);
        points.erase(std::unique(points.begin(), points.end()), points.end());
    }
    return route;
}

}  // namespace lumo
