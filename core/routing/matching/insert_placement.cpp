/*
 * Lengthens a routed net by choosing one of its straight legs and putting extra bends there.
 * Planning reads only a RouteMeasure and gives an InsertPlan in μm, in coordinates along and
 * across the leg; apply_insert turns that plan into path events in database units inside a copy of
 * the router result. A plan refers to its leg by index, so it must be applied with the measure it
 * was made from. plan_shared_window widens one trombone per net into a nest around a common
 * centre. rebuild_arm stands apart: it keeps a result's end sections and replaces whatever lies
 * between them.
 */
#include "routing/matching/insert_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "design/component.h"
#include "design/reference.h"
#include "routing/optical/optical_router.h"

namespace lumo {

namespace {

// Axis 0 runs along x and axis 1 along y; across is the other coordinate.
double along_of(const IntPoint& p, int axis) { return from_database(axis == 0 ? p.x : p.y); }
double across_of(const IntPoint& p, int axis) { return from_database(axis == 0 ? p.y : p.x); }

IntPoint leg_point(double along, double across, int axis) {
    return axis == 0 ? IntPoint{nearest_database(along), nearest_database(across)}
                     : IntPoint{nearest_database(across), nearest_database(along)};
}

// Direction of a segment: 0, 90, 180 or 270; 45 for a slanted one.
int32_t segment_direction(const IntPoint& a, const IntPoint& b) {
    // The tests are exact, so a segment one database unit off the axis counts as slanted.
    if (a.y == b.y) return b.x > a.x ? 0 : 180;
    if (a.x == b.x) return b.y > a.y ? 90 : 270;
    return 45;
}

// Fields filled before the refusal stay in the returned plan, so test planned before reading a leg
// or depth.
InsertPlan refused(InsertPlan plan, std::string notes) {
    plan.planned = false;
    plan.notes = std::move(notes);
    return plan;
}

}  // namespace

// Picks the host leg first, then solves the added length for the depth. A shallow insert leaves
// here with depth 0, and apply_insert reads that depth, so it has to be set in between.
InsertPlan plan_insert(const RouteMeasure& measure, double deficit, InsertKind kind, int32_t count, double width,
                       const BendGeometry& geometry, double gap, const GeometryContext& context) {
    InsertPlan plan;
    // Written as a negation so that a NaN deficit is refused too.
    if (!(deficit > 0)) return refused(plan, "insert: the route already reaches the target");
    if (measure.legs.size() < 3) return refused(plan, "insert: the route has no leg outside its access regions");
    const double R = geometry.bend_radius;
    plan.kind = kind;
    plan.count = count;
    plan.width = width;
    plan.spacing = 2 * R + gap;
    double best = -1.0;
    // The first and last legs are the access connections and are skipped, hence the minimum of
    // three legs.
    for (std::size_t l = 1; l + 1 < measure.legs.size(); l++) {
        const std::size_t p = measure.legs[l].port;
        if (p + 1 >= measure.ports.size()) continue;
        const IntPoint a = measure.ports[p].center, b = measure.ports[p + 1].center;
        int axis;
        if (a.y == b.y) axis = 0;
        else if (a.x == b.x) axis = 1;
        else continue;
        const double lo = std::min(along_of(a, axis), along_of(b, axis));
        const double hi = std::max(along_of(a, axis), along_of(b, axis));
        const double t = hi - lo;
        // With R = 5 and width 15 a leg needs at least 2 * 7 + 15 = 29. The strict comparison with
        // best keeps the earliest of equally long legs.
        if (!(t >= 2 * (R + 2) + width) || !(t > best)) continue;
        best = t;
        plan.leg = l;
        plan.axis = axis;
        plan.level = across_of(a, axis);
        plan.lo = lo;
        plan.hi = hi;
        plan.centre = (lo + hi) / 2;
        plan.margin = R + 2;
    }
    if (best < 0) return refused(plan, "insert: no leg is long enough to host the insert");
    if (kind != InsertKind::Shallow) {
        const bool staircase = kind == InsertKind::Staircase;
        // The depth runs across the leg, so a leg along x is lengthened at the y index.
        const double h = plan.axis == 0 ? geometry.y_index : geometry.x_index;
        const double e = geometry.excess();
        const double f = count > 0 ? double(count) : 1.0;
        // A trombone adds four bend excesses and two depths, a staircase six and four. For one
        // trombone with deficit 100, h = 2 and e = 1 the depth is (100 - 4) / 4 = 24.
        double exact = staircase ? (deficit - 6 * e) / (4 * h) : (deficit - 4 * f * e) / (2 * f * h);
        // A small deficit is overshot: with R = 5, h = 2, e = 1 and deficit 30, one trombone's 6.5
        // is raised to 10 and adds 44.
        exact = std::max(exact, 2 * R);
        const double grid = from_database(context.grid);
        // One step changes the added length by 2 * grid * h whatever the kind or count, because
        // the step shrinks as more depths share it.
        const double step = staircase ? grid / 2 : grid / f;
        const auto added = [&](double d) {
            return staircase ? 6 * e + 4 * std::fabs(d) * h : 4 * f * e + 2 * f * std::fabs(d) * h;
        };
        const double d0 = std::floor(exact / step) * step;
        const double d1 = d0 + step;
        // Takes whichever neighbouring step adds a length nearer to the deficit; a tie goes to the
        // shallower one.
        double depth = std::fabs(added(d0) - deficit) <= std::fabs(added(d1) - deficit) ? d0 : d1;
        depth = std::max(depth, 2 * R);
        // A zero grid, for example, ends up here as NaN. std::max returns its first argument when
        // the comparison is false, so the limits above let a NaN through.
        if (!std::isfinite(depth)) return refused(plan, "insert: no leg is long enough to host the insert");
        plan.depth = depth;
    }
    plan.planned = true;
    return plan;
}

InsertPlan plan_trombone(const RouteMeasure& measure, double target, const BendGeometry& geometry, double gap,
                         const GeometryContext& context) {
    return plan_insert(measure, target - measure.total, InsertKind::Trombone, 1, 2 * geometry.bend_radius + gap,
                       geometry, gap, context);
}

InsertPlan plan_insert_with_bends(const RouteMeasure& measure, double target, int32_t bends,
                                  const BendGeometry& geometry, double gap, const GeometryContext& context) {
    const double deficit = target - measure.total;
    const double h = 2 * geometry.bend_radius + gap;
    if (bends > 0 && bends % 4 == 0) {
        const int32_t count = bends / 4;
        // There are count trombones of width h with gaps of h between them: 8 bends give two
        // trombones and width 3h, which is 45 for R = 5 and gap 5.
        return plan_insert(measure, deficit, InsertKind::Trombone, count, (2.0 * count - 1) * h, geometry, gap,
                           context);
    }
    if (bends == 6)
        return plan_insert(measure, deficit, InsertKind::Staircase, 1, 4 * geometry.bend_radius + gap, geometry, gap,
                           context);
    InsertPlan plan;
    plan.notes = "insert: no insert carries " + std::to_string(bends) + " bends";
    return plan;
}

// A failure midway leaves the bends already placed in events; both callers here pass a local
// vector and drop it.
bool corner_events(const std::vector<IntPoint>& points, const OpticalRouter& router, std::vector<PathEvent>& events) {
    // Must come before the reserve, where the unsigned subtraction could wrap round for fewer than
    // two points.
    if (points.size() < 2) return true;
    events.reserve(events.size() + points.size() - 2);
    for (std::size_t i = 1; i + 1 < points.size(); i++) {
        const int32_t incoming = segment_direction(points[i - 1], points[i]);
        const int32_t outgoing = segment_direction(points[i], points[i + 1]);
        if (incoming == 45 || outgoing == 45 || incoming == outgoing) return false;
        auto reference = place_bend_reference(router.bend90_stamp.reference, incoming, outgoing, points[i - 1],
                                              points[i + 1], true, router.context);
        if (!reference) return false;
        events.push_back({std::move(reference), PathEventKind::bend90, -1});
    }
    return true;
}

// Measures one S-bend and compares it with the straight it replaces. The span is written before
// the measuring, so it may be set even when the result is false.
bool dip_added_length(OpticalRouter& router, SectionMeasurer& measurer, int64_t offset, const BendGeometry& geometry,
                      int axis, double& added, double& span) {
    // The smallest int64 has no positive counterpart, so negating it would overflow.
    if (!router.s_bend_factory || offset == std::numeric_limits<int64_t>::min()) return false;
    const int64_t magnitude = offset < 0 ? -offset : offset;
    // A probe: an offset the factory cannot make only rules this dip out (the caller notes it), so its
    // report is not passed on.
    ErrorHandler own;
    std::shared_ptr<Component> s_bend = router.s_bend_factory(magnitude, own);
    if (!s_bend || s_bend->ports.size() != 2) return false;
    const Port& a = *s_bend->ports.begin()->second;
    const Port& b = *std::next(s_bend->ports.begin())->second;
    // The ports may come in either order, so both signs of the offset are accepted; 128 bits keep
    // the difference from overflowing.
    const __int128 dy = __int128(b.center.y) - a.center.y;
    if (a.center.x == b.center.x || (dy != magnitude && dy != -__int128(magnitude))) return false;
    span = std::fabs(from_database(b.center.x - a.center.x));
    double length = 0.0;
    double index;
    if (axis == 1 && !(measurer.x_index == measurer.y_index)) {
        if (!measure_section(measurer, s_bend, 1, length)) return false;
        index = geometry.y_index;
    } else {
        if (!measure_section(measurer, s_bend, 0, length)) return false;
        index = axis == 0 ? geometry.x_index : axis > 0 ? geometry.y_index : (geometry.x_index + geometry.y_index) / 2;
    }
    // With length 50, index 2 and span 20 each S-bend gains 50 - 40 = 10, so the dip adds 20.
    added = 2 * (length - index * span);
    return true;
}

// Output may be the source itself, since it is first touched after the events are placed.
// Afterwards the measure no longer fits the output: events from leg.event on have moved back by
// the number inserted.
bool apply_insert(const OpticalRouterResult& source, const RouteMeasure& measure, const InsertPlan& plan,
                  OpticalRouter& router, OpticalRouterResult& output, ErrorHandler& error) {
    if (!plan.planned || plan.leg >= measure.legs.size() || measure.legs[plan.leg].port + 1 >= measure.ports.size()) {
        error.set_error("Cannot apply an insert that was not planned.");
        return false;
    }
    const MeasuredLeg& leg = measure.legs[plan.leg];
    if (leg.event >= source.path_events.size()) {
        error.set_error("Cannot open the access connection of a route.");
        return false;
    }
    const IntPoint start = measure.ports[leg.port].center, end = measure.ports[leg.port + 1].center;
    const int axis = plan.axis;
    std::vector<PathEvent> events;
    if (plan.kind == InsertKind::Shallow) {
        // The route may run against the axis, so s mirrors the positions about the centre. With u
        // = 100, w = 60 and gap 10 the S-bends run 70 to 95 and 105 to 130 for s = 1, but 130 to
        // 105 and 95 to 70 for s = -1.
        const double s = along_of(end, axis) > along_of(start, axis) ? 1.0 : -1.0;
        const int32_t direction = axis == 0 ? (s > 0 ? 0 : 180) : (s > 0 ? 90 : 270);
        const double level = across_of(start, axis);
        const double u = plan.centre, w = plan.width, gap = plan.spacing, d = plan.depth;
        const int64_t offset = nearest_database(d);
        auto first = router.make_s_bend_reference(direction, offset, leg_point(u - s * w / 2, level, axis),
                                                  leg_point(u - s * gap / 2, level + d, axis));
        // The opposite offset brings the route back to the leg's level.
        auto second = router.make_s_bend_reference(direction, -offset, leg_point(u + s * gap / 2, level + d, axis),
                                                   leg_point(u + s * w / 2, level, axis));
        if (!first || !second) {
            error.set_error("Cannot place a shallow insert.");
            return false;
        }
        events.push_back({std::move(first), PathEventKind::s_bend, -1});
        events.push_back({std::move(second), PathEventKind::s_bend, -1});
    } else {
        const std::vector<IntPoint> points =
            plan.kind == InsertKind::Staircase
                ? staircase_points(start, end, plan.centre, plan.width, plan.depth, axis, router.context)
                : trombone_points(start, end, plan.centre, plan.width, plan.depth, axis, plan.count, plan.spacing,
                                  router.context);
        if (!corner_events(points, router, events)) {
            error.set_error("Cannot place an insert corner.");
            return false;
        }
    }
    const int32_t bends = plan.kind == InsertKind::Shallow ? 0 : int32_t(events.size());
    // Room for the inserted events first: the copy then fills it and the insertion moves within it.
    output.path_events.reserve(source.path_events.size() + events.size());
    if (&output != &source) output = source;
    output.path_events.insert(output.path_events.begin() + std::ptrdiff_t(leg.event),
                              std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    output.num_bends_90 += bends;
    return true;
}

WindowPlan plan_shared_window(const std::vector<RouteMeasure>& measures, const std::vector<double>& targets,
                              const BendGeometry& geometry, double gap, double side, const GeometryContext& context,
                              std::vector<InsertPlan>* nets) {
    WindowPlan window;
    const std::size_t n = measures.size();
    if (n < 2 || targets.size() != n) {
        window.notes = "window: a shared window needs at least two nets";
        return window;
    }
    const double R = geometry.bend_radius;
    const double h = 2 * R + gap;
    std::vector<InsertPlan> plans;
    if (nets && nets->size() == n) {
        plans = *nets;
    } else {
        plans.reserve(n);
        for (std::size_t k = 0; k < n; k++) {
            InsertPlan plan = plan_insert(measures[k], targets[k] - measures[k].total, InsertKind::Trombone, 1, h,
                                          geometry, gap, context);
            if (!plan.planned) {
                window.notes = "window: " + plan.notes;
                return window;
            }
            plans.push_back(std::move(plan));
        }
        // Kept before centre, width and depth are changed below, so a call for the other side
        // starts from the nets' own trombones.
        if (nets) *nets = plans;
    }
    for (const InsertPlan& plan : plans) {
        if (plan.axis != plans.front().axis) {
            window.notes = "window: the group's legs do not share an axis";
            return window;
        }
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    // Sorts indices rather than plans, so the inserts can be returned in input order. The first
    // index becomes the outermost trombone; equal levels keep their input order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return side > 0 ? plans[a].level > plans[b].level : plans[a].level < plans[b].level;
    });
    // Half the outermost width, applied to every net. Three nets with h = 15 and width 15 give (60
    // + 15) / 2 = 37.5.
    const double half = (double(n - 1) * 2 * h + plans[order.front()].width) / 2;
    double lowest = -INFINITY, highest = INFINITY;
    for (const InsertPlan& plan : plans) {
        // Intersects the ranges of centres that the legs allow, so one centre fits them all.
        lowest = std::max(lowest, plan.lo + half + plan.margin);
        highest = std::min(highest, plan.hi - half - plan.margin);
    }
    if (!(highest >= lowest)) {
        window.notes = "window: the group has no leg span wide enough to share";
        return window;
    }
    const double centre = (lowest + highest) / 2;
    double previous = 0.0;
    for (std::size_t k = 0; k < n; k++) {
        InsertPlan& plan = plans[order[k]];
        plan.centre = centre;
        // Each place inward is 2h narrower, leaving h on either side between neighbours: 75, 45
        // and 15 for three nets with h = 15.
        plan.width += double(n - 1 - k) * 2 * h;
        // The side scales the depth as well as signing it, so it must be +1 or -1.
        plan.depth = std::fabs(plan.depth) * side;
        const double crossbar = plan.level + plan.depth;
        // Going inward, each crossbar must lie at least gap behind the one before. For side -1,
        // -40 followed by -33 gives 7, which passes a gap of 5.
        if (k > 0 && !((previous - crossbar) * side >= gap)) {
            window.notes = "window: the group's crossbars would cross";
            return window;
        }
        previous = crossbar;
    }
    window.planned = true;
    window.inserts = std::move(plans);
    return window;
}

bool rebuild_arm(const OpticalRouterResult& source, std::vector<IntPoint> points, const OpticalRouter& router,
                 OpticalRouterResult& output) {
    const std::vector<PathEvent>& events = source.path_events;
    // Three points are the least that contain a corner.
    if (points.size() < 3 || events.size() < 2 || events.front().kind != PathEventKind::section ||
        events.back().kind != PathEventKind::section || !events.front().reference || !events.back().reference)
        return false;
    points.front() = events.front().reference->origin;
    points.back() = events.back().reference->origin;
    // Moving the ends onto the section origins can tilt the first or last segment, so alignment is
    // checked after that.
    for (std::size_t i = 1; i < points.size(); i++)
        if (points[i].x != points[i - 1].x && points[i].y != points[i - 1].y) return false;
    std::vector<PathEvent> bends;
    if (!corner_events(points, router, bends)) return false;
    // Copying the source keeps its other fields. Output is assigned last, so a failure leaves it
    // alone and it may be the source itself.
    OpticalRouterResult rebuilt = source;
    rebuilt.path_events.clear();
    rebuilt.path_events.reserve(bends.size() + 2);
    rebuilt.path_events.push_back(events.front());
    for (PathEvent& bend : bends) rebuilt.path_events.push_back(std::move(bend));
    rebuilt.path_events.push_back(events.back());
    // The old bends and crossings are gone, so the counters are set afresh, not adjusted.
    rebuilt.num_bends_90 = int32_t(bends.size());
    rebuilt.num_bends_45 = 0;
    rebuilt.num_crossings = 0;
    output = std::move(rebuilt);
    return true;
}

}  // namespace lumo
