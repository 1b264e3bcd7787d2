// The multi-pass driver: nets routed one after another in negotiated passes until nets of different groups
// keep their spacing, then smoothed and checked.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>

#include "base/graph.h"
#include "geometry/boolean.h"
#include "routing/electrical/electrical_router.h"

namespace lumo {

std::string net_message(std::size_t net_count, std::size_t net, const std::string& text) {
    if (net_count == 1) return text;
    return "Net " + std::to_string(net) + ": " + text;
}

void RoutedMetal::reset(const IntBox& bounds, std::size_t layers) {
    origin_ = bounds.min;
    pitch_ = std::max<int64_t>(1, (bounds.max.x - bounds.min.x + SIDE - 1) / SIDE);
    shapes_.clear();
    // Only the buckets that hold shapes need clearing.
    for (std::size_t b = 0; b < occupied_.size(); b++)
        for (uint64_t bits = occupied_[b]; bits != 0; bits &= bits - 1)
            buckets_[b * 64 + std::size_t(__builtin_ctzll(bits))].clear();
    buckets_.resize(layers * SIDE * SIDE);
    occupied_.assign((buckets_.size() + 63) / 64, 0);
}

void RoutedMetal::add(int64_t layer, const std::vector<IntPoint>& shape, int64_t group) {
    if (layer < 0 || std::size_t(layer + 1) * SIDE * SIDE > buckets_.size() || shape.empty()) return;
    const Shape s{Projections(shape), group};
    const uint32_t index = uint32_t(shapes_.size());
    shapes_.push_back(s);
    for (int64_t r = cell(s.lo[1] - origin_.y); r <= cell(s.hi[1] - origin_.y); r++)
        for (int64_t c = cell(s.lo[0] - origin_.x); c <= cell(s.hi[0] - origin_.x); c++) {
            const std::size_t b = std::size_t((layer * SIDE + r) * SIDE + c);
            buckets_[b].push_back(index);
            occupied_[b / 64] |= uint64_t(1) << (b % 64);
        }
}

int64_t RoutedMetal::count_others(int64_t layer, const IntBox& box, int64_t group) const {
    if (shapes_.empty() || layer < 0 || std::size_t(layer + 1) * SIDE * SIDE > buckets_.size()) return 0;
    const Projections query(box);
    const int64_t c0 = cell(box.min.x - origin_.x), c1 = cell(box.max.x - origin_.x);
    const int64_t r0 = cell(box.min.y - origin_.y), r1 = cell(box.max.y - origin_.y);
    // A shape in several buckets is counted in the first bucket of the query that holds it.
    int64_t count = 0;
    for (int64_t r = r0; r <= r1; r++)
        for (int64_t c = c0; c <= c1; c++) {
            const std::size_t b = std::size_t((layer * SIDE + r) * SIDE + c);
            if ((occupied_[b / 64] >> (b % 64) & 1u) == 0) continue;
            for (uint32_t index : buckets_[b]) {
                const Shape& s = shapes_[index];
                if (s.group == group) continue;
                if (!s.overlaps(query)) continue;
                if (std::max(r0, cell(s.lo[1] - origin_.y)) != r || std::max(c0, cell(s.lo[0] - origin_.x)) != c)
                    continue;
                count++;
            }
        }
    return count;
}

namespace {

// Tracks filed per layer in a square grid of buckets by a box of each (their outline's box), so that the
// tracks a shape reaches are found without a scan of all tracks.
class TrackIndex {
public:
    TrackIndex(const IntBox& bounds, std::size_t layers, const std::vector<IntBox>& boxes,
               const std::vector<int64_t>& track_layers)
        : origin_(bounds.min), boxes_(boxes) {
        pitch_ = std::max<int64_t>(1, (bounds.max.x - bounds.min.x + SIDE - 1) / SIDE);
        buckets_.assign(layers * SIDE * SIDE, {});
        for (std::size_t t = 0; t < boxes.size(); t++) {
            const auto [c0, c1, r0, r1] = range(boxes[t]);
            for (int64_t r = r0; r <= r1; r++)
                for (int64_t c = c0; c <= c1; c++)
                    buckets_[std::size_t(track_layers[t]) * SIDE * SIDE + std::size_t(r * SIDE + c)].push_back(t);
        }
    }
    // Each track of the layer whose box strictly overlaps the query box, possibly more than once.
    template <class Visitor>
    void visit(std::size_t layer, const IntBox& query, Visitor&& visitor) const {
        const auto [c0, c1, r0, r1] = range(query);
        for (int64_t r = r0; r <= r1; r++)
            for (int64_t c = c0; c <= c1; c++)
                for (std::size_t t : buckets_[layer * SIDE * SIDE + std::size_t(r * SIDE + c)])
                    if (boxes_overlap(boxes_[t], query)) visitor(t);
    }

private:
    static constexpr int64_t SIDE = 64;
    int64_t cell(int64_t offset) const { return offset < 0 ? 0 : std::min<int64_t>(offset / pitch_, SIDE - 1); }
    std::array<int64_t, 4> range(const IntBox& box) const {
        return {cell(box.min.x - origin_.x), cell(box.max.x - origin_.x), cell(box.min.y - origin_.y),
                cell(box.max.y - origin_.y)};
    }
    IntPoint origin_;
    int64_t pitch_ = 1;
    const std::vector<IntBox>& boxes_;
    std::vector<std::vector<std::size_t>> buckets_;
};

void add_group(std::vector<int32_t>& list, int64_t group) {
    if (std::find(list.begin(), list.end(), int32_t(group)) == list.end()) list.push_back(int32_t(group));
}

// Adds the group to every track that the net's metal, grown by its layer's spacing, reaches: each segment of
// a run as a square-ended band, each via and each piece of own metal as its box. Shapes and track outlines
// are compared on the axes x, y, x - y and x + y, so a run that bends marks only the tracks beside its
// segments, not every track in its bounding box.
void mark_reached_tracks(const ElectricalRouter& router, const TrackIndex& index, const std::vector<Projections>& outlines,
                         const ElectricalNet& net, const ElectricalRoute& route, int64_t group,
                         std::vector<std::vector<int32_t>>& track_groups) {
    const std::size_t layers = router.mesh->rules.size();
    const auto mark = [&](int64_t layer, const std::vector<IntPoint>& shape) {
        const Projections p(shape);
        index.visit(std::size_t(layer), p.box(), [&](std::size_t t) {
            if (outlines[t].overlaps(p)) add_group(track_groups[t], group);
        });
    };
    for (std::size_t r = 0; r < route.runs.size(); r++) {
        const auto& run = route.runs[r];
        const RoutingRule& rule = router.rule(route.run_layers[r]);
        for (std::size_t s = 0; s + 1 < run.size(); s++)
            mark(route.run_layers[r], segment_outline(run[s], run[s + 1], rule.width / 2 + rule.spacing));
    }
    for (const auto& [point, type] : route.vias) {
        const ViaSpec& via = router.vias[std::size_t(type)];
        const IntBox metal = via.footprint(point);
        for (std::size_t l = 0; l < layers; l++)
            if ((via.metal_layers >> l) & 1u) mark(int64_t(l), box_corners(grow_box(metal, router.mesh->rules[l].spacing)));
    }
    for (const auto& [layer, polygon] : net.own_metal)
        if (layer >= 0 && std::size_t(layer) < layers)
            mark(layer, box_corners(grow_box(polygon.box(), router.rule(layer).spacing)));
}

// Files a route's metal (segments with their width, vias with their footprint) under its group.
void add_routed_metal(const ElectricalRouter& router, const ElectricalRoute& route, int64_t group,
                      RoutedMetal& metal) {
    for (std::size_t r = 0; r < route.runs.size(); r++) {
        const auto& run = route.runs[r];
        const int64_t half = router.rule(route.run_layers[r]).width / 2;
        for (std::size_t s = 0; s + 1 < run.size(); s++)
            metal.add(route.run_layers[r], segment_outline(run[s], run[s + 1], half), group);
    }
    for (const auto& [point, type] : route.vias) {
        const ViaSpec& via = router.vias[std::size_t(type)];
        const IntBox box = via.footprint(point);
        for (std::size_t l = 0; l < router.mesh->rules.size(); l++)
            if ((via.metal_layers >> l) & 1u) metal.add(int64_t(l), box_corners(box), group);
    }
}

// Drop mode after the passes: leaves out, one at a time, the net with the most conflict records (the lowest
// index among equals) and every net whose route joined the metal of a net left out, until no records remain.
// Leaving a net out changes only the records that name it, so only those are worked out again.
bool leave_out_conflicting_nets(const ElectricalRouter& router, const std::vector<ElectricalNet>& nets,
                                int32_t iterations, std::vector<ElectricalRoute>& routes,
                                const std::vector<std::vector<int64_t>>& joined, std::vector<bool>& left_out,
                                ErrorHandler& error) {
    const std::size_t n = nets.size();
    ConflictFinder finder(router, nets, error);
    std::vector<NetConflict> found;
    if (!finder.find_conflicts(routes, found)) return false;
    // Keyed so that the records keep the order in which the finder lists them: by the lower net, the higher
    // net, and the direction (from the lower first).
    using Key = std::tuple<int64_t, int64_t, bool>;
    const auto key = [](const NetConflict& r) { return Key{std::min(r.net, r.other), std::max(r.net, r.other), r.net > r.other}; };
    std::map<Key, NetConflict> records;
    for (const NetConflict& record : found) records.emplace(key(record), record);
    std::vector<bool> newly(n, false);
    std::vector<std::size_t> counts(n);
    while (!records.empty()) {
        std::fill(counts.begin(), counts.end(), 0);
        for (const auto& [_, record] : records) counts[std::size_t(record.net)]++;
        std::size_t c = 0;
        for (std::size_t i = 1; i < n; i++)
            if (counts[i] > counts[c]) c = i;
        const NetConflict* r = nullptr;
        for (const auto& [_, record] : records)
            if (!r && std::size_t(record.net) == c) r = &record;
        error.warning(net_message(n, c,
                                  "could not be kept apart from net " + std::to_string(r->other) + " near " +
                                      routing_point_text(r->position) + " in the best of " +
                                      std::to_string(iterations) + " passes."));
        std::vector<std::size_t> out = {c};
        routes[c] = ElectricalRoute();
        left_out[c] = true;
        for (bool again = true; again;) {
            again = false;
            for (std::size_t i = 0; i < n; i++) {
                if (left_out[i]) continue;
                for (int64_t d : joined[i]) {
                    if (!left_out[std::size_t(d)]) continue;
                    error.warning(net_message(n, i, "joined net " + std::to_string(d) + ", which was left out."));
                    routes[i] = ElectricalRoute();
                    left_out[i] = true;
                    out.push_back(i);
                    again = true;
                    break;
                }
            }
        }
        for (std::size_t i : out) {
            newly[i] = true;
            if (!finder.replace_route(i, routes[i])) return false;
        }
        // A net left out has no route metal to grow, so its own records go; records that meet its metal
        // are tested again against what is left of it (its pads).
        for (auto it = records.begin(); it != records.end();) {
            NetConflict& record = it->second;
            bool keep = !left_out[std::size_t(record.net)];
            if (keep && newly[std::size_t(record.other)] &&
                !finder.conflict(std::size_t(record.net), std::size_t(record.other), record, keep))
                return false;
            it = keep ? std::next(it) : records.erase(it);
        }
        for (std::size_t i : out) newly[i] = false;
    }
    return true;
}

// What the passes of `route_nets` share: the nets by group in routing order, the tracks' outlines and their
// index, the routes of the current pass and of the best one so far, and in join mode the clusters of
// terminals whose pads touch.
struct NetPasses {
    NetPasses(ElectricalRouter& r, const std::vector<ElectricalNet>& routed_nets, bool join_mode, ErrorHandler& e)
        : router(r), nets(routed_nets), n(routed_nets.size()), join(join_mode), error(e) {}

    ElectricalRouter& router;
    const std::vector<ElectricalNet>& nets;
    const std::size_t n;
    const bool join;
    ErrorHandler& error;

    // Nets per group, longest first; the groups in the order they are routed.
    std::map<int64_t, std::vector<std::size_t>> group_nets;
    std::vector<int64_t> group_order;
    // Shapes that tracks are matched against when marking which groups' metal reaches them.
    std::vector<Projections> outlines;
    std::vector<IntBox> index_boxes;
    std::optional<TrackIndex> track_index;
    // Join mode: terminals 2i (start of net i) and 2i + 1 (end), their pads, the terminal standing for each
    // cluster of touching pads and the pads of that cluster; then, during a pass, the clusters that the
    // group's routes have joined, with their pads and nets.
    std::vector<std::vector<std::pair<int64_t, const Polygon*>>> terminal_pads;
    std::vector<std::size_t> representative;
    std::vector<std::vector<std::pair<int64_t, Polygon>>> initial_pads;
    DisjointSets cluster_sets{0};
    std::vector<std::vector<std::pair<int64_t, Polygon>>> cluster_pads;
    std::vector<std::vector<int64_t>> cluster_nets;
    // Per net: its route, the tracks it used, the nets whose metal it joined, whether its search failed
    // (for good) and why in this pass, whether drop mode left it out.
    std::vector<ElectricalRoute> routes;
    std::vector<std::vector<int64_t>> used, joined;
    std::vector<bool> failed, left_out;
    std::vector<std::string> failure;
    // Per track: the group that used it last in the current group's routing (NO_GROUP for none).
    std::vector<int64_t> owner;
    std::vector<NetConflict> pairs, best_pairs, records;
    std::vector<ElectricalRoute> best_routes;
    std::vector<std::vector<int64_t>> best_joined;

    void order_groups();
    void prepare_tracks();
    void cluster_terminals();
    void begin_passes();
    void begin_pass(int32_t k);
    bool route_group(int64_t g);
    bool report_failures(bool drop);
    bool find_pairs(std::vector<NetConflict>& out);
    void keep_best(int32_t k);
    void charge_conflicts();
    bool settle_conflicts(int32_t iterations, bool drop);
    bool finish();
};

// Nets longest first (by the Manhattan distance of their ends), grouped by touching own metal.
void NetPasses::order_groups() {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; i++) order[i] = i;
    const auto manhattan = [&](std::size_t i) {
        return std::llabs(nets[i].end.x - nets[i].start.x) + std::llabs(nets[i].end.y - nets[i].start.y);
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return manhattan(a) > manhattan(b); });

    router.net_groups = group_nets_by_metal(nets);
    for (std::size_t i : order) {
        auto& list = group_nets[router.net_groups[i]];
        if (list.empty()) group_order.push_back(router.net_groups[i]);
        list.push_back(i);
    }
}

// Lays the tracks through the net ends, classifies the nets' metal, and indexes the tracks' outlines.
void NetPasses::prepare_tracks() {
    router.set_net_metal(nets);
    router.lay_net_tracks(nets);
    router.classify_net_metal(nets);
    const std::size_t track_count = router.tracks.size();
    outlines.reserve(track_count);
    index_boxes.resize(track_count);
    std::vector<int64_t> track_layers(track_count);
    for (std::size_t t = 0; t < track_count; t++) {
        const RoutingTrack& track = router.tracks[t];
        track_layers[t] = track.layer;
        outlines.emplace_back(track.outline(router.rule(track.layer).width / 2, router.context()));
        index_boxes[t] = outlines.back().box();
    }
    track_index.emplace(router.mesh->bounds, router.mesh->rules.size(), index_boxes, track_layers);
}

// Join mode: the terminals of one group whose pads touch form a cluster, standing for one another.
void NetPasses::cluster_terminals() {
    terminal_pads.resize(2 * n);
    representative.resize(2 * n);
    initial_pads.resize(2 * n);
    cluster_sets = DisjointSets(2 * n);
    cluster_pads.resize(2 * n);
    cluster_nets.resize(2 * n);
    for (std::size_t i = 0; i < n; i++) {
        for (int end = 0; end < 2; end++) {
            const IntPoint& point = end == 0 ? nets[i].start : nets[i].end;
            const int64_t layer = end == 0 ? nets[i].start_layer : nets[i].end_layer;
            for (const auto& [pad_layer, polygon] : nets[i].own_metal)
                if (pad_layer == layer && point_in_ring_of(point, polygon.vertices))
                    terminal_pads[2 * i + std::size_t(end)].push_back({pad_layer, &polygon});
        }
    }
    DisjointSets touching_pads(2 * n);
    for (const int64_t g : group_order) {
        std::vector<std::size_t> terminals;
        for (std::size_t i : group_nets[g]) terminals.push_back(2 * i), terminals.push_back(2 * i + 1);
        std::sort(terminals.begin(), terminals.end());
        for (std::size_t a = 0; a < terminals.size(); a++)
            for (std::size_t b = a + 1; b < terminals.size(); b++) {
                bool touching = false;
                for (const auto& [la, pa] : terminal_pads[terminals[a]])
                    for (const auto& [lb, pb] : terminal_pads[terminals[b]])
                        if (!touching && la == lb && polygons_intersect(*pa, *pb)) touching = true;
                if (touching) touching_pads.unite(terminals[a], terminals[b]);
            }
    }
    for (std::size_t t = 0; t < 2 * n; t++) {
        representative[t] = touching_pads.find(t);
        for (const auto& [layer, polygon] : terminal_pads[t]) initial_pads[representative[t]].push_back({layer, *polygon});
    }
}

void NetPasses::begin_passes() {
    const std::size_t track_count = router.tracks.size();
    router.track_history.assign(track_count, 0);
    router.crossing_history.assign(track_count, 0);
    router.track_groups.clear();
    routes.resize(n);
    used.resize(n);
    joined.resize(n);
    failed.assign(n, false);
    left_out.assign(n, false);
    failure.resize(n);
    owner.assign(track_count, NO_GROUP);
}

// A pass starts with no track used and no metal routed; the charge per use doubles every second pass.
void NetPasses::begin_pass(int32_t k) {
    const std::size_t track_count = router.tracks.size();
    router.penalty_factor = k < 12 ? int32_t(1) << (k / 2) : 64;
    router.track_use.assign(track_count, 0);
    router.crossing_use.assign(track_count, 0);
    router.routed_metal.reset(router.mesh->bounds, router.mesh->rules.size());
    router.reached_groups.assign(track_count, {});
}

// Routes the nets of one group in turn; in join mode a net whose ends the group's routes already joined
// gets no route, and a net may end on the metal of its cluster. False after an error.
bool NetPasses::route_group(int64_t g) {
    router.current_group = g;
    std::vector<int64_t> touched;
    const std::vector<std::size_t>& members = group_nets[g];
    const bool clusters = join && members.size() >= 2;
    if (clusters)
        for (std::size_t i : members)
            for (std::size_t t : {2 * i, 2 * i + 1}) {
                const std::size_t r = representative[t];
                cluster_sets.isolate(r);
                cluster_pads[r] = initial_pads[r];
                cluster_nets[r].clear();
            }
    for (std::size_t i : members) {
        joined[i].clear();
        if (failed[i]) continue;
        ElectricalNet copy = nets[i];
        std::size_t a = 0, b = 0;
        if (clusters) {
            a = cluster_sets.find(representative[2 * i]);
            b = cluster_sets.find(representative[2 * i + 1]);
            if (a == b) {
                routes[i] = ElectricalRoute();
                used[i].clear();
                joined[i] = cluster_nets[a];
                continue;
            }
            for (int end = 0; end < 2; end++) {
                const std::size_t c = end == 0 ? a : b;
                if (cluster_nets[c].empty()) continue;
                const int64_t layer = end == 0 ? copy.start_layer : copy.end_layer;
                auto& conductor = end == 0 ? copy.start_conductor : copy.end_conductor;
                for (const auto& [pad_layer, polygon] : cluster_pads[c])
                    if (pad_layer == layer) conductor.push_back(polygon);
                joined[i].insert(joined[i].end(), cluster_nets[c].begin(), cluster_nets[c].end());
            }
        }
        ErrorHandler search_error;
        routes[i] = router.route_net(copy, used[i], search_error);
        if (!search_error.ok()) {
            failed[i] = true;
            failure[i] = search_error.message;
            joined[i].clear();
            continue;
        }
        for (int64_t t : used[i]) {
            if (owner[std::size_t(t)] != g) touched.push_back(t);
            owner[std::size_t(t)] = g;
        }
        // The nets routed later in this pass see this route's metal at once.
        mark_reached_tracks(router, *track_index, outlines, nets[i], routes[i], g, router.reached_groups);
        add_routed_metal(router, routes[i], g, router.routed_metal);
        if (clusters) {
            const LayerMetal geometry = router.route_geometry(routes[i], error);
            if (!error.ok()) return false;
            a = cluster_sets.find(a);
            b = cluster_sets.find(b);
            // The joined cluster is named by the smaller root, as the union names it.
            std::size_t e = std::min(a, b), o = std::max(a, b);
            if (cluster_sets.unite(a, b)) {
                cluster_pads[e].insert(cluster_pads[e].end(), cluster_pads[o].begin(), cluster_pads[o].end());
                cluster_nets[e].insert(cluster_nets[e].end(), cluster_nets[o].begin(), cluster_nets[o].end());
            }
            cluster_nets[e].push_back(int64_t(i));
            for (std::size_t l = 0; l < geometry.size(); l++)
                for (const Polygon& polygon : geometry[l]) cluster_pads[e].push_back({int64_t(l), polygon});
        }
    }
    for (int64_t t : touched) {
        router.track_use[std::size_t(t)]++;
        for (int64_t s : router.crossings[std::size_t(t)]) router.crossing_use[std::size_t(s)]++;
        owner[std::size_t(t)] = NO_GROUP;
    }
    router.current_group = NO_GROUP;
    return true;
}

// The searches that failed in this pass: warnings in drop mode, else one error naming them all (false).
bool NetPasses::report_failures(bool drop) {
    std::string combined;
    for (std::size_t i = 0; i < n; i++) {
        if (failure[i].empty()) continue;
        if (drop) {
            error.warning(net_message(n, i, failure[i]));
        } else {
            if (!combined.empty()) combined += " ";
            combined += net_message(n, i, failure[i]);
        }
        failure[i].clear();
    }
    if (combined.empty()) return true;
    error.set_error(combined);
    return false;
}

// The pairs of nets in conflict (the lower net first), each once, with the position of its first record.
bool NetPasses::find_pairs(std::vector<NetConflict>& out) {
    records.clear();
    ConflictFinder finder(router, nets, error);
    if (!finder.find_conflicts(routes, records)) return false;
    out.clear();
    for (const NetConflict& record : records) {
        const int64_t a = std::min(record.net, record.other), b = std::max(record.net, record.other);
        bool listed = false;
        for (const NetConflict& pair : out) listed = listed || (pair.net == a && pair.other == b);
        if (!listed) out.push_back({a, b, record.position});
    }
    return true;
}

void NetPasses::keep_best(int32_t k) {
    if (k == 0 || pairs.size() < best_pairs.size()) {
        best_pairs = pairs;
        best_routes = routes;
        best_joined = joined;
    }
}

// Prepares the next pass after one that ended in conflicts: every track reached by a group's metal is
// charged to the other groups, the groups in conflict go first, and the tracks used more than once and
// those of nets that conflict without sharing a track gain history.
void NetPasses::charge_conflicts() {
    const std::size_t track_count = router.tracks.size();
    router.track_groups.assign(track_count, {});
    for (std::size_t i = 0; i < n; i++)
        mark_reached_tracks(router, *track_index, outlines, nets[i], routes[i], router.net_groups[i],
                            router.track_groups);

    std::vector<bool> in_pair(n, false);
    for (const NetConflict& pair : pairs) in_pair[std::size_t(pair.net)] = in_pair[std::size_t(pair.other)] = true;
    std::vector<int64_t> front, back;
    for (const int64_t g : group_order) {
        bool involved = false;
        for (std::size_t i : group_nets[g]) involved = involved || in_pair[i];
        (involved ? front : back).push_back(g);
    }
    group_order = front;
    group_order.insert(group_order.end(), back.begin(), back.end());

    std::vector<int32_t>& track_history = router.track_history;
    std::vector<int32_t>& crossing_history = router.crossing_history;
    for (std::size_t t = 0; t < track_count; t++) {
        if (router.track_use[t] > 1) track_history[t] += router.track_use[t] - 1;
        if (router.crossing_use[t] > 1) crossing_history[t] += router.crossing_use[t] - 1;
    }
    for (const NetConflict& pair : pairs) {
        const auto& ua = used[std::size_t(pair.net)];
        const auto& ub = used[std::size_t(pair.other)];
        bool shared = false;
        for (int64_t t : ua) shared = shared || std::find(ub.begin(), ub.end(), t) != ub.end();
        if (shared) continue;
        for (const auto* list : {&ua, &ub})
            for (int64_t t : *list) {
                track_history[std::size_t(t)]++;
                for (int64_t s : router.crossings[std::size_t(t)]) crossing_history[std::size_t(s)]++;
            }
    }
}

// Conflicts left after the last pass: an error naming the best pass's pairs, or in drop mode the best
// pass's routes with the conflicting nets left out. False after an error.
bool NetPasses::settle_conflicts(int32_t iterations, bool drop) {
    if (!drop) {
        std::string text = "Electrical routing could not keep " + std::to_string(best_pairs.size()) +
                           " pair(s) of nets apart in its best of " + std::to_string(iterations) + " passes:";
        for (std::size_t p = 0; p < best_pairs.size(); p++)
            text += (p == 0 ? " nets " : "; nets ") + std::to_string(best_pairs[p].net) + " and " +
                    std::to_string(best_pairs[p].other) + " near " + routing_point_text(best_pairs[p].position);
        error.set_error(text + ".");
        return false;
    }
    routes = best_routes;
    joined = best_joined;
    return leave_out_conflicting_nets(router, nets, iterations, routes, joined, left_out, error);
}

// Smooths the routes and checks them against the obstacles. False after an error.
bool NetPasses::finish() {
    std::vector<bool> joined_into(n, false);
    for (std::size_t i = 0; i < n; i++)
        if (!left_out[i])
            for (int64_t d : joined[i]) joined_into[std::size_t(d)] = true;
    router.smooth_routes(nets, routes, joined_into, error);
    if (!error.ok()) return false;
    for (std::size_t i = 0; i < n; i++) {
        const std::vector<Polygon> hits = router.obstacle_hits(routes[i], router.net_groups[i], error);
        if (!error.ok()) return false;
        if (!hits.empty()) {
            error.set_error(
                "Electrical route collides with an obstacle its plan reported as clear. This is a routing-mesh "
                "defect, not a layout one.");
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<ElectricalRoute> ElectricalRouter::route_nets(const std::vector<ElectricalNet>& nets, int32_t iterations,
                                                          bool drop, bool join, ErrorHandler& error) {
    if (nets.empty()) return {};
    if (iterations < 1) {
        error.set_error("Electrical routing needs at least one iteration.");
        return {};
    }
    NetPasses passes(*this, nets, join, error);
    passes.order_groups();
    passes.prepare_tracks();
    if (join) passes.cluster_terminals();
    passes.begin_passes();

    bool unresolved = false;
    for (int32_t k = 0; k < iterations; k++) {
        passes.begin_pass(k);
        for (const int64_t g : passes.group_order)
            if (!passes.route_group(g)) return {};
        if (!passes.report_failures(drop)) return {};
        if (!passes.find_pairs(passes.pairs)) return {};
        unresolved = !passes.pairs.empty();
        if (!unresolved) break;
        passes.keep_best(k);
        passes.charge_conflicts();
    }
    if (unresolved && !passes.settle_conflicts(iterations, drop)) return {};
    if (!passes.finish()) return {};
    return std::move(passes.routes);
}

}  // namespace lumo
