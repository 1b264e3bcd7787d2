// Route metal, the obstacle check of routes, the conflict finder and route smoothing.

#include <algorithm>
#include <memory>

#include "base/points_box.h"
#include "geometry/boolean.h"
#include "geometry/path.h"
#include "geometry/rectangle.h"
#include "routing/electrical/electrical_router.h"

namespace lumo {

namespace {

// Merging starts from the empty box, so an empty list returns that empty box and callers need no
// special case.
IntBox polygons_box(const std::vector<Polygon>& polygons) {
    IntBox box = IntBox::empty();
    for (const Polygon& polygon : polygons) box.merge(polygon.box());
    return box;
}

}  // namespace

// Draws the run as a path at the layer's rule width, starting at the first point and adding one
// segment for each later point. Fewer than two points give an empty polygon without an error,
// while a failure gives an empty polygon with the error set, so callers have to look at the error
// to tell the two apart.
Polygon ElectricalRouter::run_polygon(const std::vector<IntPoint>& run, int64_t layer, ErrorHandler& error) const {
    if (run.size() < 2) return Polygon();
    const GeometryContext& ctx = context();
    std::shared_ptr<Path> path = make_path(run[0], rule(layer).width, 0, ctx);
    for (std::size_t i = 1; i < run.size(); i++) path->segment_to(run[i], false, 1.1, 0, 10000, nullptr, nullptr, ctx, error);
    if (!error.ok()) return Polygon();
    return path->to_polygon(ctx, error);
}

// The result holds one polygon list for each rule, indexed by layer position, with run metal ahead
// of via metal. `run_layers` is parallel to `runs`. When a run fails, the lists come back empty
// but still in full number, so indexing by layer stays valid.
LayerMetal ElectricalRouter::route_geometry(const ElectricalRoute& route, ErrorHandler& error) const {
    const GeometryContext& ctx = context();
    LayerMetal metal(mesh->rules.size());
    for (std::size_t r = 0; r < route.runs.size(); r++) {
        if (route.runs[r].size() < 2) continue;
        const int64_t layer = route.run_layers[r];
        Polygon polygon = run_polygon(route.runs[r], layer, error);
        if (!error.ok()) return LayerMetal(mesh->rules.size());
        metal[std::size_t(layer)].push_back(std::move(polygon));
    }
    for (const auto& [point, type] : route.vias) {
        const ViaSpec& via = vias[std::size_t(type)];
        for (std::size_t l = 0; l < mesh->rules.size(); l++) {
            // `metal_layers` is a bit mask over layer positions: a value of 5 (binary 101) puts a
            // rectangle on layers 0 and 2.
            if (!((via.metal_layers >> l) & 1u)) continue;
            // The rectangle takes its centre and full size, so half sizes are doubled: a `half_x`
            // of 50 gives metal 100 wide around the via point.
            const Rectangle rectangle(point, IntPoint{2 * via.half_x, 2 * via.half_y}, 0.0);
            metal[l].push_back(rectangle.to_polygon(ctx, error));
        }
    }
    return metal;
}

// The net's own metal is appended after the route metal, and run_is_clear depends on that order to
// tell the two apart by position. Own metal on a negative or unknown layer is dropped.
LayerMetal ElectricalRouter::net_metal(const ElectricalNet& net, const ElectricalRoute& route,
                                       ErrorHandler& error) const {
    LayerMetal metal = route_geometry(route, error);
    if (!error.ok()) return {};
    for (const auto& [layer, polygon] : net.own_metal)
        if (layer >= 0 && std::size_t(layer) < metal.size()) metal[std::size_t(layer)].push_back(polygon);
    return metal;
}

namespace {

// The own metal of a group on a layer whose boxes strictly overlap `box`.
std::vector<Polygon> group_metal(const ElectricalRouter& router, int64_t layer, int64_t group, const IntBox& box) {
    std::vector<Polygon> found;
    // A layer without recorded metal yields nothing to subtract, which callers treat the same as
    // no own metal nearby.
    if (std::size_t(layer) >= router.layer_metal.size()) return found;
    const auto& boxes = router.layer_metal_boxes[std::size_t(layer)];
    for (std::size_t i = 0; i < boxes.size(); i++)
        if (router.layer_metal_groups[std::size_t(layer)][i] == group && boxes_overlap(boxes[i], box))
            found.push_back(router.layer_metal[std::size_t(layer)][i]);
    return found;
}

}  // namespace

// Grows each run by the layer's spacing and returns where it overlaps obstacles, so an empty
// result means the runs keep their distance. Failure also returns an empty list, hence the error
// must be checked before the result is trusted. Vias of the route take no part in this test.
std::vector<Polygon> ElectricalRouter::obstacle_hits(const ElectricalRoute& route, int64_t group,
                                                     ErrorHandler& error) const {
    const GeometryContext& ctx = context();
    std::vector<Polygon> hits;
    for (std::size_t r = 0; r < route.runs.size(); r++) {
        const auto& run = route.runs[r];
        if (run.size() < 2) continue;
        const int64_t layer = route.run_layers[r];
        const RoutingRule& rl = rule(layer);
        Polygon polygon = run_polygon(run, layer, error);
        if (!error.ok()) return {};
        // The points box covers just the centre line. Metal reaches half a width to each side and
        // the spacing beyond that, so growing by the full width leaves a margin: width 100 and
        // spacing 50 need 100 at the sides and get 150.
        const IntBox reach = grow_box(points_box(run), rl.width + rl.spacing);
        // The marks are fresh for each run, so an obstacle close to two runs is tested against
        // both.
        std::vector<bool> seen(mesh->obstacles[std::size_t(layer)].size(), false);
        std::vector<Polygon> candidates;
        mesh->collect_obstacles(std::size_t(layer), reach, seen, candidates);
        if (candidates.empty()) continue;
        std::vector<Polygon> grown = offset_polygons({polygon}, rl.spacing, false, ctx, error);
        std::vector<Polygon> overlap = polygon_boolean(grown, candidates, BooleanOperation::Intersection, ctx, error);
        if (!error.ok()) return {};
        if (!overlap.empty()) {
            // The overlap may come from a stretch of the run that lies inside metal of its own
            // group, such as a pad already standing close to an obstacle. That stretch adds no new
            // metal, so it is cut away and only the remainder is grown and tested again. Doing
            // this after a first hit spares the extra booleans for runs that are clear anyway.
            const std::vector<Polygon> own = group_metal(*this, layer, group, reach);
            if (!own.empty()) {
                const std::vector<Polygon> bare = polygon_boolean({polygon}, own, BooleanOperation::Difference, ctx, error);
                grown = offset_polygons(bare, rl.spacing, false, ctx, error);
                overlap = polygon_boolean(grown, candidates, BooleanOperation::Intersection, ctx, error);
                if (!error.ok()) return {};
            }
        }
        for (Polygon& p : overlap) hits.push_back(std::move(p));
    }
    return hits;
}

// A net without an entry in `net_groups` takes its own index as its group, so with no groups given
// each net stands alone.
int64_t ConflictFinder::group_of(std::size_t i) const {
    return i < router_.net_groups.size() ? router_.net_groups[i] : int64_t(i);
}

// Fills the cached shapes of net `i`, which must already have a slot in all four caches. `metal_`
// receives route and own metal, while `grown_` receives only route metal, less what its group
// already covers, grown by the spacing. This difference is why a pair of nets has to be compared
// in both directions.
bool ConflictFinder::net_metal(std::size_t i, const ElectricalRoute& route) {
    const GeometryContext& ctx = router_.context();
    const std::size_t layers = router_.mesh->rules.size();
    const LayerMetal geometry = router_.route_geometry(route, error_);
    if (!error_.ok()) return false;
    LayerMetal& metal = metal_[i];
    metal = geometry;
    if (i < nets_.size())
        for (const auto& [layer, polygon] : nets_[i].own_metal)
            if (layer >= 0 && std::size_t(layer) < layers) metal[std::size_t(layer)].push_back(polygon);
    // Resetting all layers first clears what an earlier route left behind; layers without route
    // metal keep an empty `grown_` list, which conflict skips.
    metal_boxes_[i].assign(layers, IntBox::empty());
    grown_[i].assign(layers, {});
    grown_boxes_[i].assign(layers, IntBox::empty());
    for (std::size_t l = 0; l < layers; l++) {
        if (!metal[l].empty()) metal_boxes_[i][l] = polygons_box(metal[l]);
        if (geometry[l].empty()) continue;
        std::vector<Polygon> bare = geometry[l];
        const std::vector<Polygon> own = group_metal(router_, int64_t(l), group_of(i), polygons_box(bare));
        // Subtraction comes before growing, otherwise the spacing zone around metal the group
        // already owns would be reported as a conflict of the route.
        if (!own.empty()) bare = polygon_boolean(bare, own, BooleanOperation::Difference, ctx, error_);
        grown_[i][l] = offset_polygons(bare, router_.mesh->rules[l].spacing, false, ctx, error_);
        if (!error_.ok()) return false;
        grown_boxes_[i][l] = polygons_box(grown_[i][l]);
    }
    return true;
}

// The return value says whether the computation worked and `found` says whether the nets clash.
// The test is one-sided, grown `a` against plain `b`, and stops at the first layer with an
// overlap, so one call yields at most one record.
bool ConflictFinder::conflict(std::size_t a, std::size_t b, NetConflict& record, bool& found) {
    found = false;
    for (std::size_t l = 0; l < grown_[a].size(); l++) {
        if (grown_[a][l].empty() || metal_[b][l].empty()) continue;
        // Comparing the cached boxes first avoids a polygon boolean for nets that are far apart.
        if (!boxes_overlap(grown_boxes_[a][l], metal_boxes_[b][l])) continue;
        const std::vector<Polygon> overlap =
            polygon_boolean(grown_[a][l], metal_[b][l], BooleanOperation::Intersection, router_.context(), error_);
        if (!error_.ok()) return false;
        if (overlap.empty()) continue;
        const IntBox box = overlap[0].box();
        // The reported point is the middle of the first overlap's box: a box from (0, 0) to (10,
        // 4) gives (5, 2). For a bent overlap it can lie outside the shape, so it marks a place
        // and is not a point on the metal.
        record = {int64_t(a), int64_t(b), {(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2}};
        found = true;
        return true;
    }
    return true;
}

// Refreshes the caches of one net after rerouting; find_conflicts must have sized them for that
// index beforehand.
bool ConflictFinder::replace_route(std::size_t i, const ElectricalRoute& route) { return net_metal(i, route); }

// Rebuilds the caches for all routes before comparing, since conflict reads the shapes of both
// nets. Records are appended to `conflicts` without clearing it, and a false return can leave some
// already added.
bool ConflictFinder::find_conflicts(const std::vector<ElectricalRoute>& routes, std::vector<NetConflict>& conflicts) {
    const std::size_t n = routes.size();
    metal_.assign(n, {});
    grown_.assign(n, {});
    metal_boxes_.assign(n, {});
    grown_boxes_.assign(n, {});
    for (std::size_t i = 0; i < n; i++)
        if (!net_metal(i, routes[i])) return false;
    for (std::size_t i = 0; i < n; i++) {
        for (std::size_t j = i + 1; j < n; j++) {
            if (group_of(i) == group_of(j)) continue;
            // Both directions are needed because own metal is never grown: a route of `i` too
            // close to a pad of `j` shows up only when `i` is the grown side. Two routes too close
            // to each other can therefore give two records, (i, j) and (j, i).
            for (const auto& [a, b] : {std::pair{i, j}, std::pair{j, i}}) {
                NetConflict record;
                bool found = false;
                if (!conflict(a, b, record, found)) return false;
                if (found) conflicts.push_back(record);
            }
        }
    }
    return true;
}

// ---- Smoothing ----

namespace {

// `changes_end` is set when the replacement alters the orientation of the run's first or last
// segment; it decides between candidates of equal cost.
struct CornerCandidate {
    double cost;
    bool changes_end;
    std::vector<IntPoint> points;
};

}  // namespace

// Checks a trial run against obstacles and then against the metal of nets in other groups. `metal`
// must hold the current net_metal result of each net. False means either blocked or failed, so the
// caller checks the error to know which.
bool ElectricalRouter::run_is_clear(const std::vector<IntPoint>& points, int64_t layer, std::size_t net,
                                    const std::vector<ElectricalNet>& nets, const std::vector<int64_t>& groups,
                                    const std::vector<LayerMetal>& metal, ErrorHandler& error) const {
    // The points are wrapped in a route of one run and no vias, so the trial has metal on `layer`
    // alone.
    ElectricalRoute trial;
    trial.runs.push_back(points);
    trial.run_layers.push_back(layer);
    if (!obstacle_hits(trial, groups[net], error).empty() || !error.ok()) return false;
    const LayerMetal geometry = route_geometry(trial, error);
    if (!error.ok()) return false;
    const std::vector<Polygon> grown =
        offset_polygons(geometry[std::size_t(layer)], rule(layer).spacing, false, context(), error);
    if (!error.ok()) return false;
    const IntBox box = polygons_box(grown);
    for (std::size_t other = 0; other < metal.size(); other++) {
        if (other == net || groups[other] == groups[net] || std::size_t(layer) >= metal[other].size()) continue;
        const std::vector<Polygon>& pieces = metal[other][std::size_t(layer)];
        // The other net's route metal comes first, its own metal (pads) after it.
        std::size_t own = 0;
        // Counts the own pieces at the tail of the list. With 5 pieces and `own` 2, indices 0 to 2
        // are route metal and are tested both ways, while 3 and 4 are tested only against the
        // grown run.
        if (other < nets.size())
            for (const auto& piece : nets[other].own_metal) own += piece.first == layer ? 1 : 0;
        for (std::size_t k = 0; k < pieces.size(); k++) {
            const Polygon& polygon = pieces[k];
            if (!boxes_overlap(polygon.box(), box)) continue;
            std::vector<Polygon> overlap =
                polygon_boolean(grown, {polygon}, BooleanOperation::Intersection, context(), error);
            if (!error.ok() || !overlap.empty()) return false;
            // Spacing is measured per axis from either side: the other route's metal grown by the spacing
            // must keep off the run too (a via's grown corner reaches further than a slanted run's grown side).
            if (k + own >= pieces.size()) continue;
            const std::vector<Polygon> other_grown =
                offset_polygons({polygon}, rule(layer).spacing, false, context(), error);
            if (!error.ok()) return false;
            overlap = polygon_boolean(other_grown, geometry[std::size_t(layer)], BooleanOperation::Intersection,
                                      context(), error);
            if (!error.ok() || !overlap.empty()) return false;
        }
    }
    return true;
}

// Shortens runs greedily by replacing corners, and repeats over all nets until a full pass changes
// nothing, because one shortened route can make room for another. Nets flagged in `joined_into`
// keep their routes, yet their metal still blocks others. On an error it returns at once, leaving
// the replacements made so far in `routes`.
void ElectricalRouter::smooth_routes(const std::vector<ElectricalNet>& nets, std::vector<ElectricalRoute>& routes,
                                     const std::vector<bool>& joined_into, ErrorHandler& error) {
    const std::vector<int64_t> groups = group_nets_by_metal(nets);
    std::vector<LayerMetal> metal(nets.size());
    for (std::size_t i = 0; i < nets.size(); i++) {
        metal[i] = net_metal(nets[i], routes[i], error);
        if (!error.ok()) return;
    }
    bool changed = true;
    std::vector<CornerCandidate> candidates;
    std::vector<IntPoint> replacement;
    while (changed) {
        changed = false;
        for (std::size_t i = 0; i < nets.size(); i++) {
            if (i < joined_into.size() && joined_into[i]) continue;
            for (std::size_t r = 0; r < routes[i].runs.size(); r++) {
                std::size_t l = 0;
                // A cut works on three consecutive segments, so four points from `l` onward are
                // needed; shorter runs are left alone.
                while (l + 3 < routes[i].runs[r].size()) {
                    const std::vector<IntPoint>& run = routes[i].runs[r];
                    const int64_t layer = routes[i].run_layers[r];
                    const int64_t o[3] = {segment_orientation(run[l], run[l + 1]),
                                          segment_orientation(run[l + 1], run[l + 2]),
                                          segment_orientation(run[l + 2], run[l + 3])};
                    candidates.clear();
                    std::vector<std::pair<int64_t, int64_t>> tried;
                    for (int64_t b : o) {
                        for (int64_t c : o) {
                            // A pair of equal orientations is passed over, and `tried` drops
                            // repeats: orientations 0, 1, 0 leave just (0, 1) and (1, 0) out of
                            // nine combinations.
                            if (b > 3 || c > 3 || b == c) continue;
                            if (std::find(tried.begin(), tried.end(), std::pair{b, c}) != tried.end()) continue;
                            tried.push_back({b, c});
                            if (!cut_corner(run, l, b, c, mesh->bounds, replacement)) continue;
                            candidates.push_back({route_length(replacement),
                                                  (l == 0 && b != o[0]) || (l + 4 == run.size() && c != o[2]),
                                                  replacement});
                        }
                    }
                    // Sorting by length lets the first clear candidate win, so the costly
                    // clearance test runs no more often than needed. At equal length the one that
                    // keeps the run's end directions goes first, and the stable sort keeps the
                    // order of trial for full ties.
                    std::stable_sort(candidates.begin(), candidates.end(),
                                     [](const CornerCandidate& a, const CornerCandidate& b) {
                                         if (a.cost != b.cost) return a.cost < b.cost;
                                         return !a.changes_end && b.changes_end;
                                     });
                    bool replaced = false;
                    for (CornerCandidate& candidate : candidates) {
                        const bool clear = run_is_clear(candidate.points, layer, i, nets, groups, metal, error);
                        if (!error.ok()) return;
                        if (!clear) continue;
                        routes[i].runs[r] = std::move(candidate.points);
                        // The cached metal has to follow the new run at once, since later nets are
                        // tested against it.
                        metal[i] = net_metal(nets[i], routes[i], error);
                        if (!error.ok()) return;
                        replaced = true;
                        break;
                    }
                    if (replaced) {
                        changed = true;
                        // The new points may allow a cut further forward in the run, so the scan
                        // starts over from its first segment.
                        l = 0;
                    } else {
                        l++;
                    }
                }
            }
        }
    }
}

}  // namespace lumo
