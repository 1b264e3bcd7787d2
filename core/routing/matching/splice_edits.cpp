// Edits of route components during geometric matching (stubs in and out), the collision and spacing
// checks, interruption, notes and the parameter search of the strategies.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "design/box_index.h"
#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "geometry/polygon_distance.h"
#include "routing/matching/geometric_matching.h"
#include "routing/builder/route_collisions.h"

namespace lumo {

namespace {

const char* const INTERRUPTED = "Path-length matching was interrupted by its caller.";

// A grown route reaches at most this many times the clearance beyond its box (mitred corners).
constexpr int64_t GROWTH_REACH = int64_t(OFFSET_MITRE_LIMIT);
// The integer cast above cuts off any fraction. With a fractional limit the reach would come out
// too short and neighbours within the growth would never be tested, so such a limit must fail the
// build.
static_assert(double(GROWTH_REACH) == OFFSET_MITRE_LIMIT, "the mitre limit is a whole number");

IntBox widened(IntBox box, int64_t by) {
    box.min.x -= by;
    box.min.y -= by;
    box.max.x += by;
    box.max.y += by;
    return box;
}

// Closed boxes that share a point (as the box index's queries count them).
bool boxes_meet(const IntBox& a, const IntBox& b) {
    // The comparisons include equality, so boxes that merely touch along an edge or at a corner
    // count as meeting.
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

// How far a route's polygons are searched for neighbours at a clearance: a grown route reaches at most the
// mitre limit times the clearance beyond its box, and a grid step for rounding.
int64_t search_reach(int64_t distance, const GeometryContext& geometry) {
    // The absolute value keeps the reach positive for a negative clearance. At clearance 0 one
    // grid step remains, so polygons that just touch are still found.
    return std::abs(distance) * GROWTH_REACH + geometry.grid;
}

}  // namespace

// Swaps the cell's straight section for a component built by `make_stub` between the section's two
// ends. Each check that can fail comes before the first change, so a false return leaves the route
// and the entry as they were.
bool insert_stub(SpliceEntry& entry, const SpliceContext& context) {
    const SpliceCell& cell = entry.cell;
    if (!cell.valid || !cell.start_port || !cell.end_port || !entry.route || !context.make_stub) return false;
    const IntPoint p = cell.start_port->center, q = cell.end_port->center;
    double theta = std::atan2(double(q.y - p.y), double(q.x - p.x)) * 180 / M_PI;
    if (theta < 0) theta += 360;
    // The stub's ports lie along the line from start to end, and the first faces backwards. For an
    // end straight to the right, theta is 0 and the ports get 180 and 0. For an end straight
    // below, atan2 gives -90, theta becomes 270 and the first port gets 450 reduced to 90.
    Port a({0, 0}, std::fmod(theta + 180, 360.0), 0, cell.start_port->spec, true, false, context.geometry);
    a.set_center(p, context.geometry);
    Port b({0, 0}, theta, 0, cell.end_port->spec, true, false, context.geometry);
    b.set_center(q, context.geometry);
    std::shared_ptr<Component> stub = context.make_stub(a, b, entry.bend_radius);
    if (!stub) return false;
    entry.replaced = cell.section_reference;
    // `entry.replaced` shares ownership of the section's reference, so the section outlives its
    // removal from the route and `remove_stub` can put it back.
    entry.route->remove_references({entry.replaced.get()});
    // The stub goes to the end of the list, so the order of the references no longer follows the
    // path. `route_sections` copes with this because it chains sections by where their ports meet.
    entry.route->references.push_back(make_reference(stub));
    entry.inserted = std::move(stub);
    return true;
}

// Undoes `insert_stub`. Without an inserted stub it does nothing, so a second call is harmless.
// The cell stays untouched, which lets the same entry take another stub afterwards. The old
// section returns at the end of the list, not at its former place.
void remove_stub(SpliceEntry& entry) {
    if (!entry.inserted) return;
    ReferenceSet removed;
    // The stub is recognised by component identity, since the entry keeps the component and not
    // its reference. Matches are gathered first because removing them inside the loop would change
    // the list being walked.
    for (const std::shared_ptr<Reference>& reference : entry.route->references)
        if (reference && reference->component == entry.inserted) removed.insert(reference.get());
    entry.route->remove_references(removed);
    if (entry.replaced) entry.route->references.push_back(entry.replaced);
    entry.inserted.reset();
}

namespace {

// Every polygon of the routes and the obstacles in one list, with its owner (-1 for an obstacle), and for
// each route polygon the polygons of others (obstacles too) whose boxes meet its box widened by a reach.
struct GroupPolygons {
    // `polygons`, `owners`, `boxes` and `near` share one index, with routes first and obstacles
    // after them, while `own` is indexed by route. `near` and `own` hold positions in `polygons`,
    // so nothing may be inserted or reordered once they are filled.
    std::vector<Polygon> polygons;
    std::vector<int64_t> owners;
    std::vector<IntBox> boxes;
    std::vector<std::vector<std::size_t>> own;  // each route's polygons
    std::vector<std::vector<std::size_t>> near;
};

// Gathers the polygons once so that several clearances can be checked on them. The reach must be
// at least the largest one `group_flags` will use later, because a neighbour missing from `near`
// is never looked at again.
bool collect_polygons(const SpliceContext& context, bool with_obstacles, int64_t reach, GroupPolygons& group,
                      ErrorHandler& error) {
    const std::size_t count = context.routes.size();
    for (std::size_t i = 0; i < count; i++) {
        if (!context.routes[i]) continue;
        HierarchyWalk walk;
        context.routes[i]->get_polygons(nullptr, -1, {}, walk, context.geometry, error, group.polygons);
        if (!error.ok()) return false;
        // Resizing fills only the new tail, so each polygon gets the route that just added it. If
        // route 0 yields three polygons and route 1 two, the owners are 0, 0, 0, 1, 1. A null
        // route adds nothing but keeps its index.
        group.owners.resize(group.polygons.size(), int64_t(i));
    }
    if (with_obstacles) {
        group.polygons.insert(group.polygons.end(), context.obstacle_polygons.begin(), context.obstacle_polygons.end());
        group.owners.resize(group.polygons.size(), -1);
    }
    std::vector<BoxIndexEntry> entries;
    group.boxes.assign(group.polygons.size(), IntBox::empty());
    for (std::size_t k = 0; k < group.polygons.size(); k++) {
        // A polygon without vertices keeps its empty box and stays out of the index, so it can
        // neither look for neighbours nor be found as one.
        if (group.polygons[k].vertices.empty()) continue;
        group.boxes[k] = group.polygons[k].box();
        entries.push_back({group.boxes[k], int64_t(k)});
    }
    const BoxIndex index = build_box_index(entries);
    group.own.assign(count, {});
    group.near.assign(group.polygons.size(), {});
    for (std::size_t k = 0; k < group.polygons.size(); k++) {
        const int64_t owner = group.owners[k];
        // Obstacles appear only as neighbours of routes. They get no neighbour list of their own,
        // so obstacles are not checked against each other.
        if (owner < 0 || group.boxes[k].is_empty()) continue;
        group.own[std::size_t(owner)].push_back(k);
        query_box_index(index, widened(group.boxes[k], reach), [&](const BoxIndexEntry& entry) {
            // Polygons of the same route are left out, because its sections touch where they join
            // and would otherwise count as collisions.
            if (group.owners[std::size_t(entry.index)] != owner) group.near[k].push_back(std::size_t(entry.index));
        });
    }
    return true;
}

// The flags of the collected routes at one clearance; obstacles take part unless `routes_only`.
std::vector<bool> group_flags(const GroupPolygons& group, const SpliceContext& context, double clearance,
                              bool routes_only, ErrorHandler& error) {
    const std::size_t count = context.routes.size();
    const std::vector<Polygon>& polygons = group.polygons;
    const std::vector<int64_t>& owners = group.owners;
    const int64_t distance = nearest_database(clearance);
    // This reach belongs to the clearance at hand and can be smaller than the one used for
    // collecting. That is why the stored neighbours are filtered again by box below.
    const int64_t reach = search_reach(distance, context.geometry);
    std::vector<bool> flags(count, false);
    std::vector<char> taken(polygons.size(), 0);
    // How far each route polygon's growth can reach, when asked.
    std::vector<double> reaches(polygons.size(), -1.0);
    for (std::size_t i = 0; i < count; i++) {
        // Only the route's polygons that something else comes near, and what comes near them, are tested:
        // a polygon left out lies beyond the reach of the growth of those kept.
        std::vector<std::size_t> near_own, marked;
        // `taken` keeps a neighbour from being listed twice when several polygons of the route are
        // near it. Only the entries in `marked` are reset afterwards, which avoids clearing the
        // whole array for each route.
        for (std::size_t k : group.own[i]) {
            bool near = false;
            const IntBox box = widened(group.boxes[k], reach);
            for (std::size_t other : group.near[k]) {
                if ((routes_only && owners[other] < 0) || !boxes_meet(group.boxes[other], box)) continue;
                near = true;
                if (!taken[other]) {
                    taken[other] = 1;
                    marked.push_back(other);
                }
            }
            if (near) near_own.push_back(k);
        }
        for (std::size_t other : marked) taken[other] = 0;
        if (near_own.empty()) continue;
        // When every pair lies further apart than the growth reaches, the engine would find nothing.
        bool apart = distance >= 0;
        // A cheap distance test that may spare the region computation. A single pair that is not
        // clearly apart ends it and leaves the decision to the engine. For a negative distance
        // `apart` starts false, so the engine is always asked.
        for (std::size_t k : near_own) {
            if (!apart) break;
            if (reaches[k] < 0) reaches[k] = growth_reach(polygons[k], distance, false, context.geometry.grid);
            const IntBox box = widened(group.boxes[k], reach);
            for (std::size_t other : group.near[k]) {
                if ((routes_only && owners[other] < 0) || !boxes_meet(group.boxes[other], box)) continue;
                if (!polygons_apart(polygons[k], polygons[other], reaches[k], &group.boxes[k], &group.boxes[other])) {
                    apart = false;
                    break;
                }
            }
        }
        if (apart) continue;
        std::vector<Polygon> near_route, others;
        for (std::size_t k : near_own) near_route.push_back(polygons[k]);
        // Sorting puts the neighbours back into collection order, so the engine's input does not
        // depend on the order in which they were discovered.
        std::sort(marked.begin(), marked.end());
        for (std::size_t other : marked) others.push_back(polygons[other]);
        // The route's near polygons go in as a single group, while polygons of other routes and
        // obstacles go in together as the second argument. A region of either kind sets the flag.
        const CollisionRegions regions =
            route_collision_regions({std::move(near_route)}, others, distance, context.geometry, error);
        // On an error the result is empty instead of holding one flag per route, so callers have
        // to check the error before indexing it.
        if (!error.ok()) return {};
        flags[i] = !regions.obstacles.empty() || !regions.routes.empty();
    }
    return flags;
}

}  // namespace

// Checks a single clearance and returns one flag per route in the order of `context.routes`, with
// false for a null route. With `routes_only` the obstacles are not even collected, which keeps the
// index smaller.
std::vector<bool> route_collision_flags(const SpliceContext& context, ErrorHandler& error, double clearance,
                                        bool routes_only) {
    GroupPolygons group;
    if (!collect_polygons(context, !routes_only, search_reach(nearest_database(clearance), context.geometry), group,
                          error))
        return {};
    return group_flags(group, context, clearance, routes_only, error);
}

std::vector<bool> spacing_flags(const SpliceContext& context, ErrorHandler& error) {
    // Half the gap is passed as the clearance, so a gap of 3 is checked at 1.5. Without a positive
    // gap no polygons are gathered and every flag is false.
    if (context.min_gap > 0) return route_collision_flags(context, error, context.min_gap / 2, true);
    return std::vector<bool>(context.routes.size(), false);
}

// Runs the collision and the spacing check on one collection of polygons. Collisions use clearance
// 0 and include obstacles; spacing uses half the gap and compares routes only. After a false
// return the vectors may be empty, or only `collisions` may be filled.
bool group_check_flags(const SpliceContext& context, ErrorHandler& error, std::vector<bool>& collisions,
                       std::vector<bool>& spacing) {
    GroupPolygons group;
    collisions.clear();
    spacing.clear();
    const int64_t gap_distance = context.min_gap > 0 ? nearest_database(context.min_gap / 2) : 0;
    // The neighbour lists serve both checks, so they are gathered with the larger reach.
    // `group_flags` narrows them again for the collision check.
    const int64_t reach = std::max(search_reach(0, context.geometry), search_reach(gap_distance, context.geometry));
    if (!collect_polygons(context, true, reach, group, error)) return false;
    collisions = group_flags(group, context, 0.0, false, error);
    if (!error.ok()) return false;
    spacing = context.min_gap > 0 ? group_flags(group, context, context.min_gap / 2, true, error)
                                  : std::vector<bool>(context.routes.size(), false);
    return error.ok();
}

// A context without a callback is never interrupted.
bool interrupted(const SpliceContext& context) { return context.is_interrupted && context.is_interrupted(); }

bool check_interrupt(const SpliceContext& context, ErrorHandler& error) {
    if (!interrupted(context)) return false;
    // An error recorded earlier is kept, but the function still returns true so that the caller
    // stops.
    if (error.ok()) error.set_error(INTERRUPTED);
    return true;
}

std::string join_notes(const std::vector<std::string>& notes) {
    std::string joined;
    for (std::size_t i = 0; i < notes.size(); i++) {
        if (i > 0) joined += "; ";
        joined += notes[i];
    }
    return joined;
}

// Secant search for the parameter at which `probe` returns the target. Probing also changes the
// geometry, so each return path leaves the last probe at the returned parameter, with `value` as
// its result. The search is bounded: one first probe, up to 30 secant steps, up to four neighbours
// and one final restoring probe.
double solve_parameter(double target, const std::function<double(double)>& probe, double x0, double x1,
                       double tolerance, double step, double& value) {
    value = probe(x0);
    if (!std::isfinite(value)) return x0;
    if (std::abs(value - target) <= tolerance) return x0;
    double best = x0, error = std::abs(value - target);
    double previous_x = x0, previous_r = value - target;
    double last = x0;
    double x = x1;
    for (int evaluation = 0; evaluation < 30; evaluation++) {
        value = probe(x);
        last = x;
        // A non-finite value ends the search at once. The parameter returned is the one that
        // failed, so the caller has to test `value` before using the result.
        if (!std::isfinite(value)) return x;
        const double r = value - target;
        if (std::abs(r) < error) {
            best = x;
            error = std::abs(r);
        }
        if (std::abs(r) <= tolerance) return x;
        // Two nearly equal residuals would make the secant's divisor vanish, so the search moves
        // on to the neighbours of the best parameter.
        if (std::abs(r - previous_r) < 1e-12) break;
        // With target 100, probes of 90 at x = 10 and 94 at x = 12 leave residuals of -10 and -6,
        // and the next x is 12 - 2 * (-6) / 4 = 15. The absolute value turns a negative guess
        // positive, and the clamp bounds the jump when the curve is nearly flat.
        const double next = std::clamp(std::abs(x - (x - previous_x) * r / (r - previous_r)), 0.1, 1000.0);
        previous_x = x;
        previous_r = r;
        x = next;
    }
    // The offsets are taken from the current best, which may move during the loop. With best 10
    // and step 1 the first probe is at 8; if that is better, the next one is at 7, not 9.
    // Parameters that are not positive are skipped.
    for (const int k : {-2, -1, 1, 2}) {
        const double p = best + k * step;
        if (!(p > 0)) continue;
        value = probe(p);
        last = p;
        if (!std::isfinite(value)) return p;
        if (std::abs(value - target) < error) {
            best = p;
            error = std::abs(value - target);
        }
        if (std::abs(value - target) <= tolerance) return p;
    }
    // Leave the geometry at the best parameter.
    if (best != last) value = probe(best);
    return best;
}

}  // namespace lumo
