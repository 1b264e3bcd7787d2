// Edits of route components during geometric matching (stubs in and out), the collision and spacing
// checks, interruption, notes and the parameter search of the strategies.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "routing/geometric_matching.h"
#include "routing/route_collisions.h"

namespace lumo {

namespace {

const char* const INTERRUPTED = "Path-length matching was interrupted by its caller.";

// A grown route reaches at most this many times the clearance beyond its box (mitred corners).
constexpr int64_t GROWTH_REACH = 5;

bool boxes_meet(const IntBox& a, const IntBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

IntBox widened(IntBox box, int64_t by) {
    box.min.x -= by;
    box.min.y -= by;
    box.max.x += by;
    box.max.y += by;
    return box;
}

}  // namespace

// Replaces the section of the entry's cell by a stub built between the cell's two ports. The
// direction theta runs from start to end, and the new ports get theta + 180 and theta: from (0, 0)
// to (0, -10) atan2 gives -90, so theta is 270 and the first port gets 90. The route stays as it
// was when something needed is missing or make_stub returns null.
bool insert_stub(SpliceEntry& entry, const SpliceContext& context) {
    const SpliceCell& cell = entry.cell;
    if (!cell.valid || !cell.start_port || !cell.end_port || !entry.route || !context.make_stub) return false;
    const IntPoint p = cell.start_port->center, q = cell.end_port->center;
    double theta = std::atan2(double(q.y - p.y), double(q.x - p.x)) * 180 / M_PI;
    if (theta < 0) theta += 360;
    Port a({0, 0}, std::fmod(theta + 180, 360.0), 0, cell.start_port->spec, true, false, context.geometry);
    a.set_center(p, context.geometry);
    Port b({0, 0}, theta, 0, cell.end_port->spec, true, false, context.geometry);
    b.set_center(q, context.geometry);
    std::shared_ptr<Component> stub = context.make_stub(a, b, entry.bend_radius);
    if (!stub) return false;
    // The removed reference is kept in the entry, since remove_stub puts it back from there.
    entry.replaced = cell.section_reference;
    entry.route->remove_references({entry.replaced.get()});
    entry.route->references.push_back(make_reference(stub));
    entry.inserted = std::move(stub);
    return true;
}

// Undoes insert_stub, and does nothing when no stub is in. References are matched by component and
// gathered first, as removing them changes the list being walked. The old section goes to the end
// of the list, so its index may differ from before.
void remove_stub(SpliceEntry& entry) {
    if (!entry.inserted) return;
    ReferenceSet removed;
    for (const std::shared_ptr<Reference>& reference : entry.route->references)
        if (reference && reference->component == entry.inserted) removed.insert(reference.get());
    entry.route->remove_references(removed);
    if (entry.replaced) entry.route->references.push_back(entry.replaced);
    entry.inserted.reset();
}

// Gives one flag per route, true when the route grown by the clearance meets another route or,
// unless routes_only is set, an obstacle. Null routes and routes without polygons get false. On an
// error the vector is empty, so check the handler before indexing.
std::vector<bool> route_collision_flags(const SpliceContext& context, ErrorHandler& error, double clearance,
                                        bool routes_only) {
    const std::size_t count = context.routes.size();
    std::vector<std::vector<Polygon>> polygons(count);
    std::vector<IntBox> boxes(count, IntBox::empty());
    for (std::size_t i = 0; i < count; i++) {
        if (!context.routes[i]) continue;
        HierarchyWalk walk;
        context.routes[i]->get_polygons(nullptr, -1, {}, walk, context.geometry, error, polygons[i]);
        if (!error.ok()) return {};
        for (const Polygon& polygon : polygons[i])
            if (!polygon.vertices.empty()) boxes[i].merge(polygon.box());
    }
    const int64_t distance = nearest_database(clearance);
    const int64_t reach = std::abs(distance) * GROWTH_REACH + context.geometry.grid;
    std::vector<bool> flags(count, false);
    for (std::size_t i = 0; i < count; i++) {
        if (boxes[i].is_empty()) continue;
        // Only what can meet the grown route takes part in its test.
        const IntBox near = widened(boxes[i], reach);
        std::vector<Polygon> others;
        if (!routes_only)
            for (const Polygon& polygon : context.obstacle_polygons)
                if (!polygon.vertices.empty() && boxes_meet(near, polygon.box())) others.push_back(polygon);
        for (std::size_t j = 0; j < count; j++) {
            if (j == i || boxes[j].is_empty() || !boxes_meet(near, boxes[j])) continue;
            for (const Polygon& polygon : polygons[j])
                if (!polygon.vertices.empty() && boxes_meet(near, polygon.box())) others.push_back(polygon);
        }
        if (others.empty()) continue;
        // Routes are tested one at a time with their neighbours passed as obstacles, so a hit is
        // charged to the route under test and a pair is looked at from both sides.
        const CollisionRegions regions = route_collision_regions({polygons[i]}, others, distance, context.geometry, error);
        if (!error.ok()) return {};
        flags[i] = !regions.obstacles.empty() || !regions.routes.empty();
    }
    return flags;
}

std::vector<bool> spacing_flags(const SpliceContext& context, ErrorHandler& error) {
    if (context.min_gap > 0) return route_collision_flags(context, error, context.min_gap / 2, true);
    return std::vector<bool>(context.routes.size(), false);
}

bool interrupted(const SpliceContext& context) { return context.is_interrupted && context.is_interrupted(); }

// An error set earlier keeps its message; the interruption is still returned.
bool check_interrupt(const SpliceContext& context, ErrorHandler& error) {
    if (!interrupted(context)) return false;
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

// Looks for the x at which probe gives target: secant steps from x0 and x1, then up to four trials
// around the best x. With probe(x) = 2x, target 10, x0 = 1 and x1 = 2 the residuals are -8 and -6,
// and the next x is 2 + 1 * 6 / 2 = 5, a hit. On return, value belongs to the returned x. A value
// that isn't finite ends the search at once, so callers must test for it.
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
        if (!std::isfinite(value)) return x;
        const double r = value - target;
        if (std::abs(r) < error) {
            best = x;
            error = std::abs(r);
        }
        if (std::abs(r) <= tolerance) return x;
        if (std::abs(r - previous_r) < 1e-12) break;
        // A step below zero is mirrored to the positive side, and the clamp keeps x within 0.1 to
        // 1000.
        const double next = std::clamp(std::abs(x - (x - previous_x) * r / (r - previous_r)), 0.1, 1000.0);
        previous_x = x;
        previous_r = r;
        x = next;
    }
    for (const int k : {-2, -1, 1, 2}) {
        // The offset counts from the best x so far, so an improvement moves the trials that
        // follow.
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
