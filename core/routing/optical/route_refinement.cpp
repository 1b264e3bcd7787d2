// Refinement of route ends: end S-bends that join a route to its device ports are merged with an S-bend
// of the router next to the end, or the end of the route slides sideways so that the end is straight.
// Every change works on a copy of the results and is kept only when it adds no collision.

#include <unordered_map>

#include "design/reference.h"
#include "routing/optical/optical_router.h"
#include "routing/builder/route_builder.h"

namespace lumo {

namespace {

// Without a lateral offset the end is already straight, and with a negative `along` the two ports
// have passed each other, so neither case is worked on.
bool needs_end_s_bend(const std::optional<FacingOffset>& a) { return a && a->lateral != 0 && a->along >= 0; }

// What a direct connection can join.
bool connectable(const std::optional<FacingOffset>& a) {
    // Ports that touch, with `along` 0, can be joined only when they are in line, since a sideways
    // step needs some length.
    return a && a->along >= 0 && (a->along > 0 || a->lateral == 0);
}

// The shift that makes the lateral offset of an end seen in direction b zero.
IntPoint lateral_shift(int32_t b, int64_t lateral) {
    // This is the shift for the first port given to facing_offset; to move the second port
    // instead, callers negate it. Directions off the axes give no shift.
    switch (b) {
        case 0: return {0, -lateral};
        case 90: return {lateral, 0};
        case 180: return {0, lateral};
        case 270: return {-lateral, 0};
        default: return {0, 0};
    }
}

void move_origin(Reference& reference, const IntPoint& d) { reference.origin = reference.origin + d; }

}  // namespace

// Compares the device port with a port placed on the outermost event, both given in the direction
// of travel. At the target the event's port is turned by 180 to look back along the route. Empty
// when an event, a reference or a port is missing, or when facing_offset finds no offset.
std::optional<FacingOffset> endpoint_alignment(const OpticalRouterResult& result, bool at_end,
                                               const GeometryContext& context) {
    const auto& events = result.path_events;
    if (events.empty() || !result.source_port || !result.target_port) return std::nullopt;
    const PathEvent& event = at_end ? events.back() : events.front();
    if (!event.reference) return std::nullopt;
    if (!at_end) {
        const Port at(event.reference->origin, event.reference->rotation, 0, result.source_port->spec, true, false,
                      context);
        return facing_offset(*result.source_port, at);
    }
    const Port at(event.reference->origin, event.reference->rotation + 180, 0, result.target_port->spec, true, false,
                  context);
    return facing_offset(at, *result.target_port);
}

// Walks the route from exit port to entry port and demands that each gap is a straight of zero or
// more length. Callers use it after moving an element, since a shift that straightens one end can
// put the next gap out of line.
bool gaps_are_straight(const OpticalRouterResult& result, const OpticalRouter& router) {
    const auto& events = result.path_events;
    if (events.empty() || !events.front().reference || !result.source_port || !result.target_port) return false;
    std::optional<Port> a;
    a.emplace(route_start_port(events.front(), result, router.context));
    for (std::size_t i = 1; i < events.size(); i++) {
        if (!events[i].reference) return false;
        const std::optional<Port> b = event_entry_port(events[i], result, router, *a);
        if (!b) return false;
        const std::optional<FacingOffset> gap = facing_offset(*a, *b);
        if (!gap || gap->along < 0 || gap->lateral != 0) return false;
        // The last event has nothing after it, so its exit port is not needed.
        if (i + 1 == events.size()) break;
        const std::optional<Port> exit = event_exit_port(events[i], router, *a);
        if (!exit) return false;
        a.emplace(*exit);
    }
    return true;
}

// Copying the results alone would share the references, and moving one would change the original.
// Each reference is copied once and the copy used wherever the original was, so a crossing shared
// by two routes is still one object and moves for both.
std::vector<OpticalRouterResult> clone_results(const std::vector<OpticalRouterResult>& results) {
    std::vector<OpticalRouterResult> copy = results;
    std::unordered_map<const Reference*, std::shared_ptr<Reference>> copies;
    for (OpticalRouterResult& result : copy)
        for (PathEvent& event : result.path_events) {
            if (!event.reference) continue;
            auto [at, created] = copies.try_emplace(event.reference.get());
            if (created) at->second = std::make_shared<Reference>(*event.reference);
            event.reference = at->second;
        }
    return copy;
}

// Drops the S-bend next to an end and pulls the end section over its far side, so that the end
// connection takes up both offsets. On false the candidate may be missing or half changed and must
// not be used.
bool remove_end_s_bend(const std::vector<OpticalRouterResult>& results, std::size_t i, bool at_end,
                       const OpticalRouter& router, std::vector<OpticalRouterResult>& candidate) {
    const auto& events = results[i].path_events;
    // An element between the two end sections needs at least three events.
    if (events.size() < 3) return false;
    const std::size_t e = at_end ? events.size() - 2 : 1;
    if (events[e].kind != PathEventKind::s_bend) return false;
    candidate = clone_results(results);
    OpticalRouterResult& route = candidate[i];
    auto& moved = route.path_events;
    std::optional<Port> current;
    current.emplace(route_start_port(moved.front(), route, router.context));
    if (!at_end) {
        const std::optional<Port> exit = event_exit_port(moved[1], router, *current);
        if (!exit) return false;
        // The start section takes the place where the S-bend let the route out. An exit port's
        // input direction points back into the element, hence the half turn to get the direction
        // of travel.
        moved.front().reference->origin = exit->center;
        moved.front().reference->rotation = exit->input_direction - 180;
    } else {
        // The entry port of the S-bend depends on what comes before it, so the ports are followed
        // from the start of the route. An entry port's input direction is already the direction of
        // travel.
        for (std::size_t j = 1; j <= e; j++) {
            const std::optional<Port> entry = event_entry_port(moved[j], route, router, *current);
            if (!entry) return false;
            if (j == e) {
                moved.back().reference->origin = entry->center;
                moved.back().reference->rotation = entry->input_direction;
                break;
            }
            const std::optional<Port> exit = event_exit_port(moved[j], router, *current);
            if (!exit) return false;
            current.emplace(*exit);
        }
    }
    // Erased only now, because the steps above still read the S-bend's ports.
    moved.erase(moved.begin() + std::ptrdiff_t(e));
    return connectable(endpoint_alignment(route, at_end, router.context)) && gaps_are_straight(route, router);
}

// Moves the end section and the element next to it by the same amount, so the gap between them is
// kept and the end connection becomes straight. The gap on the element's other side has to stay
// straight, which limits this to moves along that gap. `changed` is cleared here, but the two
// crossing lists are only added to, so they should come in empty.
bool shift_end_element(const std::vector<OpticalRouterResult>& results, std::size_t i, bool at_end,
                       const FacingOffset& alignment, const OpticalRouter& router,
                       std::vector<OpticalRouterResult>& candidate, std::vector<uint64_t>& changed,
                       std::vector<std::shared_ptr<Reference>>& removed_crossings,
                       std::vector<std::shared_ptr<Reference>>& added_crossings) {
    const auto& events = results[i].path_events;
    if (events.size() < 3) return false;
    const std::size_t e = at_end ? events.size() - 2 : 1;
    candidate = clone_results(results);
    auto& moved = candidate[i].path_events;
    IntPoint d = lateral_shift(alignment.direction, alignment.lateral);
    // At the start the section is the second port of the alignment, so the shift is reversed.
    if (!at_end) d = IntPoint{-d.x, -d.y};
    move_origin(*(at_end ? moved.back() : moved.front()).reference, d);
    move_origin(*moved[e].reference, d);
    const Reference* element = moved[e].reference.get();
    changed.clear();
    for (std::size_t p = 0; p < candidate.size(); p++) {
        if (!candidate[p].success) continue;
        // The clone keeps shared references shared, so comparing pointers finds the other route
        // through a moved crossing, which has to be checked as well.
        for (const PathEvent& event : candidate[p].path_events)
            if (event.reference.get() == element) {
                changed.push_back(p);
                break;
            }
    }
    for (uint64_t p : changed)
        if (!gaps_are_straight(candidate[p], router)) return false;
    const std::optional<FacingOffset> end = endpoint_alignment(candidate[i], at_end, router.context);
    if (!end || end->along < 0 || end->lateral != 0) return false;
    if (moved[e].kind == PathEventKind::crossing) {
        // `events` still belongs to the untouched results, so this is the crossing at its old
        // place and the next line the one at its new place.
        removed_crossings.push_back(events[e].reference);
        added_crossings.push_back(moved[e].reference);
    }
    return true;
}

// For a route of just two sections with an offset at both ends: slides the whole route sideways
// until one end is straight, leaving the other to take up the full offset. `at_end` names the end
// that keeps its S-bend, and that end is the one tested for being connectable.
bool shift_straight_route(const std::vector<OpticalRouterResult>& results, std::size_t i, bool at_end,
                          const OpticalRouter& router, std::vector<OpticalRouterResult>& candidate) {
    const OpticalRouterResult& route = results[i];
    const auto& events = route.path_events;
    if (events.size() != 2 || events[0].kind != PathEventKind::section || events[1].kind != PathEventKind::section)
        return false;
    const std::optional<FacingOffset> s = endpoint_alignment(route, false, router.context);
    const std::optional<FacingOffset> e = endpoint_alignment(route, true, router.context);
    if (!s || !e || s->lateral == 0 || e->lateral == 0 || s->along <= 0 || e->along <= 0) return false;
    candidate = clone_results(results);
    IntPoint d{0, 0};
    if (!at_end) {
        d = lateral_shift(e->direction, e->lateral);
    } else {
        const IntPoint t = lateral_shift(s->direction, s->lateral);
        d = {-t.x, -t.y};
    }
    auto& moved = candidate[i].path_events;
    move_origin(*moved.front().reference, d);
    // Both sections may share one reference, which must not be moved twice.
    if (moved.back().reference != moved.front().reference) move_origin(*moved.back().reference, d);
    return connectable(endpoint_alignment(candidate[i], at_end, router.context)) &&
           gaps_are_straight(candidate[i], router);
}

// Goes through the routes in order and tries, for each end, first to remove the neighbouring
// S-bend and then to shift the end element. Later routes are checked against the changes already
// accepted. On an error it returns at once, and the changes accepted so far stay in `results`.
void RouteBuilder::refine_route_ends(std::vector<OpticalRouterResult>& results, const OpticalRouter& router,
                                     ErrorHandler& error) {
    // Polygons by route position, kept in step with `results`, because the collision checks read
    // them. Failed routes have an empty entry.
    std::vector<std::vector<Polygon>> cache(results.size());
    for (std::size_t i = 0; i < results.size(); i++) {
        if (!results[i].success) continue;
        cache[i] = refinement_polygons(results[i], router, error);
        if (!error.ok()) return;
    }
    using Output = std::vector<std::pair<uint64_t, std::vector<Polygon>>>;
    // Takes the candidate and refreshes the polygons of the changed routes; false on an error.
    const auto accept = [&](std::vector<OpticalRouterResult>& candidate, const std::vector<uint64_t>& changed,
                            const Output& output) {
        results = std::move(candidate);
        for (uint64_t p : changed) {
            if (p >= results.size() || !results[p].success) continue;
            bool found = false;
            for (const auto& [position, polygons] : output)
                if (position == p) {
                    cache[p] = polygons;
                    found = true;
                    break;
                }
            // Routes for which the collision check gave no polygons are computed anew, from the
            // results just taken over.
            if (!found) cache[p] = refinement_polygons(results[p], router, error);
            if (!error.ok()) return false;
        }
        return true;
    };
    std::vector<OpticalRouterResult> candidate;
    for (std::size_t i = 0; i < results.size(); i++) {
        if (!results[i].success) continue;
        for (bool at_end : {false, true}) {
            if (results[i].path_events.size() < 3) continue;
            std::optional<FacingOffset> alignment = endpoint_alignment(results[i], at_end, context);
            if (!needs_end_s_bend(alignment)) continue;
            Output output;
            if (remove_end_s_bend(results, i, at_end, router, candidate) &&
                !find_route_collisions(results, candidate, {i}, {}, {}, router, cache, error, &output)) {
                if (!accept(candidate, {i}, output)) return;
                if (results[i].path_events.size() < 3) continue;
                // Removing the S-bend changed the offset, so the shift below must not use the old
                // one. If the removal was turned down, the first alignment still holds.
                alignment = endpoint_alignment(results[i], at_end, context);
                if (!needs_end_s_bend(alignment)) continue;
            }
            if (!error.ok()) return;
            std::vector<uint64_t> changed;
            std::vector<std::shared_ptr<Reference>> removed, added;
            // Polygons from a rejected removal must not reach the cache through a later accept.
            output.clear();
            if (shift_end_element(results, i, at_end, *alignment, router, candidate, changed, removed, added) &&
                !find_route_collisions(results, candidate, changed, removed, added, router, cache, error, &output)) {
                if (!accept(candidate, changed, output)) return;
            }
            if (!error.ok()) return;
        }
        for (bool at_end : {false, true}) {
            Output output;
            const bool shifted = shift_straight_route(results, i, at_end, router, candidate) &&
                                 !find_route_collisions(results, candidate, {i}, {}, {}, router, cache, error, &output);
            if (!error.ok()) return;
            if (shifted) {
                if (!accept(candidate, {i}, output)) return;
                // One accepted slide has made an end straight; trying the other end would have
                // nothing left to gain.
                break;
            }
        }
    }
}

}  // namespace lumo
