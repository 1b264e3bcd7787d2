// The strategies of geometric matching: U-shifts of parametric routes, nested detours of clusters, census
// inserts and bus rides for groups whose routes must end with equal bends.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "routing/matching/geometric_matching.h"
#include "routing/matching/match_bus.h"
#include "routing/matching/match_census.h"
#include "routing/builder/route_length.h"

namespace lumo {

namespace {

// The buffer bounds the text at 63 characters; a longer number is cut off.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string route_note(uint64_t index, const std::string& suffix) { return "r" + std::to_string(index) + suffix; }

// (along, across) to (x, y).
DoublePoint point_on(int axis, double along, double across) {
    return axis == 0 ? DoublePoint{along, across} : DoublePoint{across, along};
}

// A box given by ranges along and across an axis.
DoubleBox axis_box(int axis, double along_lo, double along_hi, double across_lo, double across_hi) {
    DoubleBox box = DoubleBox::empty();
    box.add(point_on(axis, along_lo, across_lo));
    box.add(point_on(axis, along_hi, across_hi));
    return box;
}

// Overlap with positive area.
bool overlaps_strictly(const DoubleBox& a, const DoubleBox& b) {
    return a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y;
}

// Touching counts.
bool touches(const DoubleBox& a, const DoubleBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

// For a slanted segment this is the whole rectangle around it, so tests built on it may report a
// contact the segment itself does not make, but do not miss one.
DoubleBox segment_box(const DoublePoint& a, const DoublePoint& b) {
    DoubleBox box = DoubleBox::empty();
    box.add(a);
    box.add(b);
    return box;
}

// A box that merely shares an edge with an obstacle is not blocked, whereas touches_line already
// counts an edge contact with a route.
bool blocked_by_obstacles(const DoubleBox& box, const std::vector<DoubleBox>& obstacles) {
    for (const DoubleBox& obstacle : obstacles)
        if (overlaps_strictly(box, obstacle)) return true;
    return false;
}

// A line of fewer than two points has no segment and touches nothing; writing the bound as i + 1
// avoids the unsigned wrap of size() - 1.
bool touches_line(const DoubleBox& box, const CentreLine& line) {
    for (std::size_t i = 0; i + 1 < line.size(); i++)
        if (touches(box, segment_box(line[i], line[i + 1]))) return true;
    return false;
}

// False for a NaN value, since the comparison fails.
bool close_enough(double value, double target, double tolerance) { return std::abs(target - value) <= tolerance; }

// The route's length, or NaN once the caller asked to stop (ends every search).
double measured(const SpliceContext& context, const std::shared_ptr<Component>& route) {
    if (interrupted(context)) return NAN;
    return context.measure_length(route);
}

// The geometric length of a component: the largest of its layer lengths; 0 when it cannot be measured. Only
// the bend geometry of a cluster is estimated from it (its measure callback takes no handler), so the report
// is not passed on.
double geometric_length(const std::shared_ptr<Component>& component, const GeometryContext& geometry) {
    ErrorHandler error;
    const double length = measure_route_length(*component, std::nullopt, geometry, error);
    return error.ok() ? length : 0.0;
}

}  // namespace

// Lengthens a route by pushing the base of one of its U shapes outwards, which stretches both arms
// and adds no corner to the centre line. Runs are tried in order; one that fits is moved and
// measured until the target is met. On success the route stays reshaped and entry.polyline follows
// it. On false, a route that was probed has been reverted and entry.polyline is unchanged.
bool u_shift(SpliceEntry& entry, const std::vector<DoubleBox>& obstacles, const std::vector<CentreLine>& others,
             const SpliceContext& context) {
    const CentreLine& line = entry.polyline;
    for (const LineRun& run : centre_line_runs(line)) {
        const std::size_t k = run.segment;
        // The run needs a segment on both sides to serve as arms; this also keeps line[k - 1] and
        // line[k + 2] in range.
        if (k == 0 || k + 2 >= line.size()) continue;
        const int axis = int(run.axis);
        // The arms stretch across the run, so a run along y is weighted with the x index and a run
        // along x with the y index.
        const double e = axis == 1 ? context.straight_index.x : context.straight_index.y;
        const DoublePoint previous = line[k] - line[k - 1];
        const DoublePoint next = line[k + 2] - line[k + 1];
        // The two arms must be equal and opposite, as (0, 30) and (0, -30), whose sum is zero.
        // Arms of 30 and 20, or a Z shape, leave a remainder and are skipped.
        if (std::hypot(previous.x + next.x, previous.y + next.y) > 1e-6) continue;
        const double across_leg = axis_coordinate(previous, 1 - axis);
        // The side the first arm heads for, which is away from the opening of the U, so the move
        // stretches the arms.
        const double s = across_leg < 0 ? -1.0 : 1.0;
        const double length = measured(context, entry.route);
        if (!std::isfinite(length)) return false;
        // Moving the base by w stretches two arms, each worth e per μm. With 100 missing and e =
        // 2.5, w is 100 / 5 = 20.
        const double w = (entry.target - length) / (2 * e);
        const double far = run.offset + s * (w + 5);
        // The strip the base sweeps, with 5 μm more beyond its new place and past both ends. It is
        // tested before the route is touched, so a blocked run costs no rebuild.
        const DoubleBox box = axis_box(axis, run.lo - 5, run.hi + 5, std::min(run.offset, far), std::max(run.offset, far));
        if (blocked_by_obstacles(box, obstacles)) continue;
        bool blocked = false;
        for (const CentreLine& other : others) blocked = blocked || touches_line(box, other);
        if (blocked) continue;

        CentreLine shifted;
        // Starts from the unmoved line each time, so v is the whole displacement and repeated
        // probes do not add up.
        const auto shift = [&](double v) {
            shifted = line;
            for (std::size_t m : {k, k + 1}) {
                if (axis == 0) shifted[m].y += s * std::abs(v);
                else shifted[m].x += s * std::abs(v);
            }
        };
        // Reshapes the real route and returns its measured length. NaN stands for a stop or
        // refused waypoints and ends the search.
        const auto probe = [&](double v) {
            shift(v);
            if (interrupted(context) ||
                !context.apply_waypoints(entry.route, centre_line_waypoints(shifted, 20, context.geometry)))
                return double(NAN);
            return measured(context, entry.route);
        };
        double v = std::abs(w);
        double value = NAN;
        // The estimate leaves out whatever the rebuilt route does differently, so the remaining
        // error is fed back. If 1096 is measured for a target of 1100 with e = 2.5, v grows by 4 /
        // 5 = 0.8. After ten probes without a match the run is given up.
        for (int evaluation = 0; evaluation < 10; evaluation++) {
            value = probe(v);
            if (!std::isfinite(value) || close_enough(value, entry.target, context.tolerance)) break;
            v += (entry.target - value) / (2 * e);
        }
        if (std::isfinite(value) && close_enough(value, entry.target, context.tolerance)) {
            // The loop breaks before correcting v, so v is still the displacement the route was
            // built with.
            shift(v);
            entry.polyline = shifted;
            return true;
        }
        // The last probe is still applied, so the route has to be restored before another run is
        // tried or the function returns. NaN then ends the whole search, while a mere miss goes on
        // to the next run.
        context.revert_route(entry.index);
        if (!std::isfinite(value)) return false;
    }
    return false;
}

namespace {

// A straight stretch of one route, as the window tests see it: its level across the axis, the
// range [lo, hi] it covers along it and the length it still lacks. The index finds the same route
// in SpliceState::polylines.
struct Lane {
    uint64_t index = 0;
    double offset = 0.0;
    // Zero for settled routes, which makes window_passes leave them where they are.
    double deficit = 0.0;
    // Difference between the across offsets at the two ends; it widens the band in which a segment
    // still counts as the lane's own.
    double skew = 0.0;
    int32_t axis = 0;
    double lo = 0.0;
    double hi = 0.0;
};

// What a cluster's window is planned in: the stretch [lo, hi] along `axis` that every net's cell shares, the
// largest bend radius and deficit of the cluster and the widths of windows of 1 to 4 nested loops.
struct ClusterFrame {
    double gap = 0.0;
    int axis = 0;
    // The infinities are neutral starts: lo and hi shrink to the intersection of the cells, which
    // may come out empty (lo above hi). match_cluster then finds no room and gives up.
    double rc = 0.0, lo = -INFINITY, hi = INFINITY, dmax = -INFINITY;
    bool any_small = false;
    double margin = 0.0, pitch = 0.0, n = 0.0;

    // A deficit too small for a trombone: the net takes a bump.
    bool is_small(const SpliceEntry& entry) const { return entry.deficit < 2 * rc + 2; }
    // w loops of one pitch each with w - 1 spaces of one pitch between them. With a pitch of 25,
    // two loops take 3 * 25 = 75.
    double span_of(int w) const { return (2 * w - 1) * pitch; }
    double width_of(int w) const {
        // The outermost of n nested nets is wider than the innermost by one gap on each side per
        // net inside it. At one loop, a cluster with a small deficit also gets room for bumps,
        // whose span in solve_bump is 4 * rc + 4 wider than a loop.
        return span_of(w) + 2 * gap * (n - 1) + (any_small && w == 1 ? 4 * rc + 34 : 0.0);
    }
};

ClusterFrame cluster_frame(const std::vector<uint64_t>& cluster, const std::vector<SpliceEntry>& entries,
                           const SpliceContext& context) {
    ClusterFrame frame;
    frame.gap = std::max(context.min_gap, context.spacing);
    // Taken from the first net alone, so the cluster must not be empty and its cells must share
    // one axis.
    frame.axis = entries[cluster.front()].cell.axis;
    for (uint64_t k : cluster) {
        const SpliceEntry& entry = entries[k];
        frame.rc = std::max(frame.rc, entry.bend_radius);
        frame.lo = std::max(frame.lo, entry.cell.lo);
        frame.hi = std::min(frame.hi, entry.cell.hi);
        frame.dmax = std::max(frame.dmax, entry.deficit);
    }
    // Needs its own pass: is_small compares with rc, which is final only after the loop above.
    for (uint64_t k : cluster) frame.any_small = frame.any_small || frame.is_small(entries[k]);
    const double rc = frame.rc;
    // The margin at each end drops to 2 when the stretch cannot hold one loop with full margins.
    // With rc = 10 and gap = 5 that takes 24 + 20 + 5 = 49, so a stretch of 40 gets 2 and one of
    // 60 gets 12.
    frame.margin = 2 * (rc + 2) + 2 * rc + frame.gap > frame.hi - frame.lo ? 2.0 : rc + 2;
    frame.pitch = 2 * rc + frame.gap;
    frame.n = double(cluster.size());
    return frame;
}

// The lanes a window moves or must clear: the cluster's nets and the settled routes running through the
// middle of its stretch nearby, by offset; with the range of offsets the cluster's cells cover.
struct ClusterLanes {
    std::vector<Lane> lanes;
    double low_end = INFINITY, high_end = -INFINITY;
    // Length a pair of bends loses against the straight it replaces.
    double pair_loss = 0.0;
};

// Leaves pair_loss at zero; match_cluster fills it in once the bend geometry is measured and
// before the window search reads it.
ClusterLanes cluster_lanes(const std::vector<uint64_t>& cluster, const std::vector<SpliceEntry>& entries,
                           const SpliceState& state, const ClusterFrame& frame) {
    ClusterLanes found;
    std::vector<Lane>& lanes = found.lanes;
    double smallest_offset = INFINITY, largest_offset = -INFINITY;
    for (uint64_t k : cluster) {
        const SpliceCell& cell = entries[k].cell;
        lanes.push_back({entries[k].index, cell.offset, entries[k].deficit, std::abs(cell.lo_offset - cell.hi_offset),
                         cell.axis, cell.lo, cell.hi});
        smallest_offset = std::min(smallest_offset, cell.offset);
        largest_offset = std::max(largest_offset, cell.offset);
        // Both ends of each cell count, so a slanted cell widens the range by its whole slant.
        found.low_end = std::min({found.low_end, cell.lo_offset, cell.hi_offset});
        found.high_end = std::max({found.high_end, cell.lo_offset, cell.hi_offset});
    }
    const double middle = (frame.lo + frame.hi) / 2;
    for (const auto& [index, line] : state.settled) {
        for (const LineRun& run : centre_line_runs(line)) {
            // A settled route becomes a lane if a run along the same axis passes the middle of the
            // stretch, no more than 100 μm outside the cluster's own offsets. Its other segments
            // are still tested against the window box in window_passes.
            if (int(run.axis) != frame.axis || !(run.lo < middle && middle < run.hi) ||
                !(smallest_offset - 100 < run.offset && run.offset < largest_offset + 100))
                continue;
            lanes.push_back(
                {index, run.offset, 0.0, std::abs(run.lo_offset - run.hi_offset), frame.axis, run.lo, run.hi});
            // One lane per settled route: the first run that qualifies.
            break;
        }
    }
    // window_passes compares each lane with the one before it, so they must be in order of offset.
    // On equal offsets the cluster's nets stay ahead of the settled routes.
    std::stable_sort(lanes.begin(), lanes.end(), [](const Lane& a, const Lane& b) { return a.offset < b.offset; });
    return found;
}

// Whether a window of `w` loops and `width` centred at `p` on side `s` keeps the lanes apart and clears the
// obstacles and the other routes (a lane's own route only outside its stretch).
bool window_passes(const ClusterFrame& frame, const ClusterLanes& found, const SpliceState& state,
                   const SpliceContext& context, double s, double p, int w, double width) {
    const int axis = frame.axis;
    const double gap = frame.gap;
    const std::vector<Lane>& lanes = found.lanes;
    double previous = -INFINITY;
    for (const Lane& lane : lanes) {
        // A net lacking length is judged at the level its loops would reach: a deficit of 120 over
        // two loops is shared by four depth legs, 30 each before the bend term. A net within
        // tolerance stays at its offset.
        const double moved = lane.deficit > context.tolerance
                                 ? lane.offset + s * (lane.deficit / (2 * w) + found.pair_loss / 2)
                                 : lane.offset;
        // The order is that of the unmoved lanes, so a lane pushed past its neighbour gives a
        // negative distance and is refused too.
        if (previous != -INFINITY && moved - previous < gap) return false;
        previous = moved;
    }
    const double reach = frame.dmax / (2 * w) + 2 * frame.rc;
    // Only the side the loops grow towards is extended by their reach; the other side gets just
    // the gap.
    const double across_lo = (s < 0 ? found.low_end - reach : found.low_end) - gap;
    const double across_hi = (s > 0 ? found.high_end + reach : found.high_end) + gap;
    const DoubleBox box = axis_box(axis, p - width / 2, p + width / 2, across_lo, across_hi);
    if (blocked_by_obstacles(box, state.obstacles)) return false;
    for (const auto& [index, line] : state.polylines) {
        const auto lane = std::find_if(lanes.begin(), lanes.end(), [&](const Lane& l) { return l.index == index; });
        // A route without a lane has no reason to be inside the window, so a contact by any of its
        // segments refuses it.
        if (lane == lanes.end()) {
            if (touches_line(box, line)) return false;
            continue;
        }
        for (std::size_t i = 0; i + 1 < line.size(); i++) {
            const double a = axis_coordinate(line[i], 1 - axis), b = axis_coordinate(line[i + 1], 1 - axis);
            const double u = axis_coordinate(line[i], axis), v = axis_coordinate(line[i + 1], axis);
            const double slack = lane->skew / 2 + 3;
            // A segment is the lane's own if both its ends lie near the lane's level and inside
            // its stretch with 12 μm to spare. A skew of 4 allows 2 + 3 = 5 μm of level
            // difference. Other parts of the same route that come back through the window still
            // block it.
            const bool own = std::abs(a - lane->offset) <= slack && std::abs(b - lane->offset) <= slack &&
                             std::min(u, v) >= lane->lo - 12 && std::max(u, v) <= lane->hi + 12;
            if (!own && touches(box, segment_box(line[i], line[i + 1]))) return false;
        }
    }
    return true;
}

// The window of a cluster: the fewest loops (1 to 4) for which some place and side passes; level 0 when none.
struct ClusterWindow {
    int level = 0;
    double side = 0.0, centre = 0.0;
};

// Fewer loops win over a better place: all places and both sides are tried for one loop before two
// are considered. Within a place the negative side comes first.
ClusterWindow find_window(const ClusterFrame& frame, const ClusterLanes& found, const SpliceState& state,
                          const SpliceContext& context) {
    ClusterWindow window;
    for (int w = 1; w <= 4; w++) {
        const double width = frame.width_of(w);
        const double first = frame.lo + frame.margin + width / 2, last = frame.hi - frame.margin - width / 2;
        // Half the width is kept inside the margins on both sides. A width that does not fit ends
        // the search with level 0.
        if (first > last) return window;
        for (double p : sort_by_distance(linspace(first, last, 15), (first + last) / 2))
            for (const double s : {-1.0, 1.0})
                if (window_passes(frame, found, state, context, s, p, w, width)) return {w, s, p};
    }
    return window;
}

// The bump height (μm, at most the cap) that brings the net to its target; `value` is the length reached.
double solve_bump(SpliceEntry& entry, const ClusterFrame& frame, const ClusterWindow& window, double span,
                  const SpliceContext& context, double& value) {
    const double rc = frame.rc, s = window.side;
    const DoublePoint start = from_database(entry.cell.start_port->center);
    const DoublePoint end = from_database(entry.cell.end_port->center);
    // The bump gets 2 * rc + 2 more than the loop span on each side.
    const double bump_span = 2 * (2 * rc + 2) + span;
    const auto probe = [&](double h) {
        // The solver may try heights that are negative or too large. The magnitude is capped and
        // the side comes from the window alone, so a probe cannot flip the bump over.
        const double height = s * std::min(2 * rc - 0.2, std::abs(h));
        const CentreLine points = snap_points_to_grid(
            bump_points(start, end, window.centre, bump_span, height, frame.axis == 1), context.geometry);
        if (interrupted(context) || !context.apply_waypoints(entry.inserted, points)) return double(NAN);
        return measured(context, entry.route);
    };
    // Heights above the cap all give the same bump: both start values stay below it.
    const double cap = 2 * rc - 0.2;
    // The first height is kept between 3 and 12, the second is 4 higher if that stays under the
    // cap, else half the first. With rc = 10 (cap 19.8) and deficit 10 they are 10 and 14; with rc
    // = 5 (cap 9.8) they are 9.8 and 4.9.
    const double a0 = std::min(12.0, std::max(3.0, entry.deficit / 2 + 5));
    const double x0 = std::min(a0, cap);
    const double x = solve_parameter(entry.target, probe, x0, a0 + 4 < cap ? a0 + 4 : x0 / 2, context.tolerance,
                                     context.grid_step(), value);
    // Same cap as in the probe, so the caller draws the outline at the height that was built.
    return std::min(2 * rc - 0.2, std::abs(x));
}

// The depth (μm) of the nested trombone of `window.level` loops that brings the net to its target; `value` is
// the length reached.
double solve_trombone(SpliceEntry& entry, const ClusterFrame& frame, const ClusterWindow& window, double span,
                      const BendGeometry& geometry, const SpliceContext& context, double& value) {
    const int w = window.level;
    const double s = window.side;
    const DoublePoint start = from_database(entry.cell.start_port->center);
    const DoublePoint end = from_database(entry.cell.end_port->center);
    // The closed-form depth is only a start value; the solver corrects it against the measured
    // length of the whole route.
    const double h0 = insert_depth(false, entry.deficit, w, geometry);
    const auto probe = [&](double h) {
        const CentreLine points =
            centre_line_waypoints(trombone_points_um(start, end, window.centre, span, s * std::abs(h), frame.axis, w,
                                                     frame.pitch, context.geometry),
                                  2 * frame.rc, context.geometry);
        if (interrupted(context) || !context.apply_waypoints(entry.inserted, points)) return double(NAN);
        return measured(context, entry.route);
    };
    // The probe ignores the sign of h, so the result is returned as a magnitude. The step is
    // divided by w because trombones round the running total of their depths: on a grid of 1 with
    // four loops, 0.25 more depth already adds one grid step in total.
    return std::abs(
        solve_parameter(entry.target, probe, h0, 1.2 * h0 + 2, context.tolerance, context.grid_step() / w, value));
}

// The entry's centre line with the loop of `span` and depth `x` put into its run through the window.
CentreLine with_loop(const SpliceEntry& entry, int axis, const ClusterWindow& window, double span, double x) {
    const double s = window.side, p = window.centre;
    // Works on a copy, which comes back unchanged if no run matches the cell's offset within 3 μm
    // and contains the window centre.
    CentreLine outline = entry.polyline;
    for (const LineRun& run : centre_line_runs(outline)) {
        if (int(run.axis) != axis || !(std::abs(run.offset - entry.cell.offset) < 3) || !(run.lo <= p && p <= run.hi))
            continue;
        // All loops of a net are drawn as one rectangle over the whole span, which outlines the
        // area they occupy.
        const double r = span / 2, top = run.offset + s * x;
        const DoublePoint inserted[4] = {point_on(axis, p - r, run.offset), point_on(axis, p - r, top),
                                         point_on(axis, p + r, top), point_on(axis, p + r, run.offset)};
        // Along the segment's own direction.
        const bool forward =
            axis_coordinate(outline[run.segment], axis) <= axis_coordinate(outline[run.segment + 1], axis);
        // The four corners go between the two ends of the segment. When it runs towards lower
        // coordinates they are inserted in reverse, otherwise the line would double back on
        // itself.
        if (forward) outline.insert(outline.begin() + std::ptrdiff_t(run.segment) + 1, inserted, inserted + 4);
        else outline.insert(outline.begin() + std::ptrdiff_t(run.segment) + 1, std::rbegin(inserted), std::rend(inserted));
        // The insertion shifts the later segment numbers, so the remaining runs no longer describe
        // the outline.
        break;
    }
    return outline;
}

}  // namespace

// Lengthens neighbouring nets together by nesting their loops in one shared window. A frame and
// the lanes are derived from the cells, one window is chosen for the whole cluster, then each net
// is solved inside it. Nets succeed or fail one by one, so the returned count can be below the
// cluster size. The numbers in `cluster` and state.unplaced are positions in `entries`, not route
// indices.
int32_t match_cluster(const std::vector<uint64_t>& cluster, std::vector<SpliceEntry>& entries, SpliceState& state,
                      const SpliceContext& context) {
    const ClusterFrame frame = cluster_frame(cluster, entries, context);
    const auto give_up = [&] {
        for (uint64_t k : cluster) state.unplaced.push_back(k);
        return 0;
    };
    // The same room test find_window makes for one loop, made here first so that a hopeless
    // cluster does not cost a bend measurement.
    if (frame.lo + frame.margin + frame.width_of(1) / 2 > frame.hi - frame.margin - frame.width_of(1) / 2)
        return give_up();

    ClusterLanes found = cluster_lanes(cluster, entries, state, frame);
    std::vector<std::shared_ptr<Component>> members;
    for (uint64_t k : cluster) members.push_back(entries[k].route);
    // Measured with straight indices of 1, as plain geometry. It feeds pair_loss and the trombone
    // start depth; whether a net is matched is decided by context.measure_length.
    const BendGeometry geometry = measure_bend_geometry(
        members, [&](const std::shared_ptr<Component>& c) { return geometric_length(c, context.geometry); }, frame.rc,
        {1.0, 1.0}, context.geometry);
    // Must be set before find_window, which reads it. For R = 10 and a bend length of 15.7 it is 2
    // * (20 - 15.7) = 8.6.
    found.pair_loss = 2 * (2 * geometry.bend_radius - geometry.bend_length);

    const ClusterWindow window = find_window(frame, found, state, context);
    if (window.level == 0) return give_up();

    const int w = window.level;
    const double s = window.side;
    std::vector<uint64_t> order = cluster;
    // Sorts by how far out each loop will end on the window's side, innermost first, because later
    // nets get wider spans and must pass around the earlier ones. On the plus side with one loop,
    // a net at 0 lacking 100 ends near 50 and a net at 10 lacking 40 near 30, so the second goes
    // inside.
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        return s * entries[a].cell.offset + entries[a].deficit / (2 * w) <
               s * entries[b].cell.offset + entries[b].deficit / (2 * w);
    });
    int32_t matched = 0;
    for (std::size_t i = 0; i < order.size(); i++) {
        SpliceEntry& entry = entries[order[i]];
        // The span follows the rank in the order, so a net that fails leaves its place empty and
        // the others keep their spacing.
        const double span = frame.span_of(w) + 2 * frame.gap * double(i);
        if (interrupted(context) || !insert_stub(entry, context)) {
            // A stop is not noted as a failure; after one, the remaining nets fall through the
            // same branch.
            if (!interrupted(context)) state.notes.push_back(route_note(entry.index, ": stub not built"));
            continue;
        }
        double value = NAN;
        const double x = frame.is_small(entry) ? solve_bump(entry, frame, window, span, context, value)
                                               : solve_trombone(entry, frame, window, span, geometry, context, value);
        if (std::isfinite(value) && close_enough(value, entry.target, context.tolerance)) {
            entry.polyline = with_loop(entry, frame.axis, window, span, x);
            // The shared polyline is replaced as well, so that later window searches see the new
            // loop and not the old straight run.
            state.polylines[entry.index] = entry.polyline;
            matched++;
        } else {
            // Only this net is taken back; loops already placed for the others stay.
            remove_stub(entry);
            state.unplaced.push_back(order[i]);
        }
    }
    state.notes.push_back("cluster[" + std::to_string(cluster.size()) + "] axis" + std::to_string(frame.axis) + " " +
                          (s > 0 ? "+" : "-") + " @ " + fixed(window.centre, 0));
    return matched;
}

namespace {

// Takes back a bus: parametric routes restored, fixed ones given their saved references again.
void take_back_bus(std::vector<SpliceEntry>& entries, const std::vector<std::vector<std::shared_ptr<Reference>>>& saved,
                   const SpliceContext& context) {
    // May be called half way through: a fixed route that has not been swapped yet has no inserted
    // stub and is left alone. Resetting the stub also makes a second call harmless for it.
    for (std::size_t k = 0; k < entries.size(); k++) {
        SpliceEntry& entry = entries[k];
        if (entry.parametric) {
            context.revert_route(entry.index);
        } else if (entry.inserted) {
            entry.route->references = saved[k];
            entry.inserted.reset();
        }
    }
}

}  // namespace

// Replaces the whole group by a bus in which each route has exactly four bends. Ports are turned
// into a fan, the plan gives risers, rides and one common target, fixed routes are swapped for
// stubs, and each ride is then solved to that target. It is all or nothing: from the first swap
// on, each failing exit goes through take_back_bus. bus_target is written as soon as the plan
// holds, so it may have changed even when false is returned.
bool match_ride_bus(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                    double& bus_target, ErrorHandler& error) {
    std::vector<CensusEntry> records;
    double rmax = 0.0;
    for (const SpliceEntry& entry : entries) {
        const auto start = entry.route->ports.find("P0");
        const auto end = entry.route->ports.find("P1");
        if (start == entry.route->ports.end() || end == entry.route->ports.end()) return false;
        CensusEntry record;
        record.start = start->second->center;
        record.end = end->second->center;
        records.push_back(record);
        rmax = std::max(rmax, entry.bend_radius);
    }
    BusFan fan;
    if (!describe_fan(records, fan)) return false;
    // max_element on an empty list returns the end iterator, which must not be dereferenced.
    if (context.targets.empty()) return false;
    const BendGeometry geometry =
        measure_bend_geometry(context.routes, context.measure_length, rmax, context.insert_index, context.geometry);
    if (interrupted(context)) return false;
    const double t0 = *std::max_element(context.targets.begin(), context.targets.end());
    // A positive min_gap replaces the spacing here, even if it is smaller; clusters and the census
    // take the larger of the two.
    const double gap = context.min_gap > 0 ? context.min_gap : context.spacing;
    const RidePlan plan = plan_ride(fan, records, t0, gap, geometry, {}, context.geometry);
    // Rides are matched to entries by position from here on, so the counts have to agree.
    if (!plan.ok || plan.rides.size() != entries.size()) return false;
    bus_target = plan.target;

    const int axis = fan.axis;
    std::vector<std::vector<std::shared_ptr<Reference>>> saved(entries.size());
    for (std::size_t k = 0; k < entries.size(); k++) {
        SpliceEntry& entry = entries[k];
        // A parametric route is reshaped directly by its waypoints and needs no stub.
        if (entry.parametric) continue;
        const auto& ports = entry.route->ports;
        const DoublePoint a = point_on(axis, fan.source, fan.source_levels[k]);
        const DoublePoint b = point_on(axis, fan.goal, fan.goal_levels[k]);
        // The two ports face opposite ways: 180 and 0 degrees for a fan along x, 270 and 90 along
        // y.
        Port port_a({nearest_database(a.x), nearest_database(a.y)}, std::fmod(180.0 + (axis == 1 ? 90.0 : 0.0), 360.0), 0,
                    ports.at("P0")->spec, true, false, context.geometry);
        Port port_b({nearest_database(b.x), nearest_database(b.y)}, axis == 1 ? 90.0 : 0.0, 0, ports.at("P1")->spec,
                    true, false, context.geometry);
        std::shared_ptr<Component> stub = interrupted(context) ? nullptr : context.make_stub(port_a, port_b, entry.bend_radius);
        if (!stub) {
            take_back_bus(entries, saved, context);
            check_interrupt(context, error);
            return false;
        }
        // Saved before the removal for two reasons: take_back_bus puts the list back, and the
        // shared pointers keep the references alive while the set below holds raw pointers to
        // them.
        saved[k] = entry.route->references;
        ReferenceSet all;
        for (const auto& reference : saved[k]) all.insert(reference.get());
        entry.route->remove_references(all);
        entry.route->references.push_back(make_reference(stub));
        entry.inserted = std::move(stub);
    }

    // The band that holds all source and goal levels. Rides are placed outwards from its edges,
    // above for rising nets and below for falling ones.
    double low = INFINITY, high = -INFINITY;
    for (std::size_t k = 0; k < entries.size(); k++) {
        low = std::min({low, fan.source_levels[k], fan.goal_levels[k]});
        high = std::max({high, fan.source_levels[k], fan.goal_levels[k]});
    }
    const double grid = context.grid_step();
    // Without a grid the ride levels are rounded to whole μm.
    const double rounding = grid > 0 ? grid : 1.0;
    int32_t up = 0, down = 0;
    for (std::size_t k = 0; k < entries.size(); k++) {
        SpliceEntry& entry = entries[k];
        // A net with equal levels counts as rising and rides above the band.
        const bool rising = fan.goal_levels[k] >= fan.source_levels[k];
        (rising ? up : down)++;
        const double u = rising ? high : low;
        const double s = rising ? 1.0 : -1.0;
        const std::shared_ptr<Component>& shaped = entry.parametric ? entry.route : entry.inserted;
        const auto probe = [&](double x) {
            // The ride level is measured outwards from the band edge and rounded. With the edge at
            // 100, a falling net, x = 7.3 and a grid of 0.5, 92.7 becomes 92.5.
            const double lane = std::nearbyint((u + s * std::abs(x)) / rounding) * rounding;
            // Out to the source riser, along it to the lane, along the lane and back by the goal
            // riser: four corners, which the bend test below counts on.
            const CentreLine points = {point_on(axis, fan.source, fan.source_levels[k]),
                                       point_on(axis, plan.source_risers[k], fan.source_levels[k]),
                                       point_on(axis, plan.source_risers[k], lane),
                                       point_on(axis, plan.goal_risers[k], lane),
                                       point_on(axis, plan.goal_risers[k], fan.goal_levels[k]),
                                       point_on(axis, fan.goal, fan.goal_levels[k])};
            if (interrupted(context) ||
                !context.apply_waypoints(shaped, centre_line_waypoints(points, 2 * rmax, context.geometry)))
                return double(NAN);
            return measured(context, entry.route);
        };
        // Starts at the planned ride's distance from the band edge. The solver's result is not
        // kept, since no outline is stored here; the length it reports decides.
        const double x0 = std::abs(plan.rides[k] - u);
        double value = NAN;
        solve_parameter(bus_target, probe, x0, x0 + 0.3, context.tolerance, grid, value);
        bool accepted = std::isfinite(value) && close_enough(value, bus_target, context.tolerance);
        if (accepted) {
            const BendCensusList census = route_bend_census(*shaped, context.geometry);
            // Exactly one kind of bend, its name beginning with "bend90", used four times. A route
            // that has the right length by other bends would break the equal count and is refused.
            accepted = census.size() == 1 && census[0].second == 4 && census[0].first.rfind("bend90", 0) == 0;
        }
        if (!accepted || check_interrupt(context, error)) {
            take_back_bus(entries, saved, context);
            return false;
        }
    }

    std::vector<bool> collisions, spacing;
    group_check_flags(context, error, collisions, spacing);
    // The sizes are compared before the flags are indexed, so an incomplete answer from the check
    // counts as a failure.
    bool clear = error.ok() && collisions.size() == entries.size() && spacing.size() == entries.size();
    for (std::size_t k = 0; clear && k < entries.size(); k++) clear = !collisions[k] && !spacing[k];
    if (!clear) {
        take_back_bus(entries, saved, context);
        return false;
    }
    state.notes.push_back("ride_bus T=" + fixed(bus_target, 2) + " up=" + std::to_string(up) +
                          " down=" + std::to_string(down));
    return true;
}

namespace {

// The census of a group: its lengths, bend geometry and the bends each route must receive to end with the same
// count, with the common target `q` every receiving route can reach.
struct CensusPlan {
    double gap = 0.0;
    double rmax = 0.0;
    // Lengths before any insert, in entry order; the depth of each insert is computed from the
    // difference to q.
    std::vector<double> lengths;
    BendGeometry geometry;
    BendCensus census;
    double q = 0.0;
};

// Fills `plan`; false when interrupted (reported) or the census refuses the group (its note in `report`).
bool plan_census(const std::vector<SpliceEntry>& entries, const SpliceContext& context, CensusPlan& plan,
                 SpliceReport& report, ErrorHandler& error) {
    plan.gap = std::max(context.min_gap, context.spacing);
    for (const SpliceEntry& entry : entries) plan.rmax = std::max(plan.rmax, entry.bend_radius);
    std::vector<CensusEntry> records;
    for (const SpliceEntry& entry : entries) {
        CensusEntry record;
        record.length = measured(context, entry.route);
        // Clamped while still 64 bits wide, so the narrowing cannot wrap to a negative count.
        record.bends = int32_t(std::min<uint64_t>(count_route_bends(*entry.route, context.geometry), INT32_MAX));
        plan.lengths.push_back(record.length);
        records.push_back(record);
    }
    // A stop shows up as NaN lengths in the records, so it must be caught before they are used.
    if (check_interrupt(context, error)) return false;
    std::vector<std::shared_ptr<Component>> routes;
    for (const SpliceEntry& entry : entries) routes.push_back(entry.route);
    plan.geometry =
        measure_bend_geometry(routes, context.measure_length, plan.rmax, context.insert_index, context.geometry);
    if (check_interrupt(context, error)) return false;
    plan.census = bend_count(records, plan.geometry, context.tolerance);
    if (!plan.census.ok || plan.census.added_bends.size() != entries.size()) {
        report.notes = plan.census.notes;
        return false;
    }
    // The census target suits inserts of the least depth; q is raised until each receiving route
    // can take a depth of 2 * rmax + gap. With rmax = 10, gap = 5, e = -4 and h = 1 one trombone
    // then adds -16 + 50 = 34, so a route of length 1000 needs q to be at least 1034.
    plan.q = plan.census.target;
    for (std::size_t i = 0; i < entries.size(); i++) {
        const int32_t a = plan.census.added_bends[i];
        if (a == 0) continue;
        plan.q = std::max(plan.q, plan.lengths[i] + insert_added_length(a % 4 != 0, 2 * plan.rmax + plan.gap,
                                                                         std::max(a / 4, 1), plan.geometry));
    }
    return true;
}

// `unplaced` lets match_census go on to the next net, so its notes cover them all; `stopped` ends
// the group at once.
enum class CensusInsert { placed, unplaced, stopped };

// Places the census insert of entry `k` (a trombone for a multiple of 4 bends, else a staircase) at the first
// place and side along its cell that clears the obstacles and the other routes and reaches the target with
// the census's bend count; the placed insert's box becomes an obstacle. `stopped`: interrupted (reported) or
// its stub could not be built.
CensusInsert place_census_insert(SpliceEntry& entry, std::size_t k, const CensusPlan& plan, SpliceState& state,
                                 const SpliceContext& context, ErrorHandler& error) {
    const double gap = plan.gap, rmax = plan.rmax, q = plan.q;
    const int32_t a = plan.census.added_bends[k];
    entry.cell = find_insert_cell(*entry.route, 2 * rmax + gap, rmax + 2, context.geometry);
    if (!entry.cell.valid) {
        state.notes.push_back(route_note(entry.index, ": no insert cell"));
        return CensusInsert::unplaced;
    }
    const SpliceCell& cell = entry.cell;
    const bool trombone = a % 4 == 0;
    const int32_t count = std::max(a / 4, 1);
    // With rmax = 10 and gap = 5 a single trombone spans 25 and a staircase 4 * 10 + 5 = 45.
    const double span = trombone ? (2 * rmax + gap) * count : 4 * rmax + gap;
    // The insert keeps rmax + 2 free at both ends of the cell. In a cell from 0 to 100 with rmax =
    // 10 and span 25 the centre may lie from 24.5 to 75.5.
    const double first = cell.lo + rmax + 2 + span / 2, last = cell.hi - (rmax + 2) - span / 2;
    if (first > last) {
        state.notes.push_back(route_note(entry.index, ": cell too short for census insert"));
        return CensusInsert::unplaced;
    }
    const int axis = cell.axis;
    const double index = axis == 1 ? context.insert_index.x : context.insert_index.y;
    const DoublePoint start = from_database(cell.start_port->center);
    const DoublePoint end = from_database(cell.end_port->center);
    BendGeometry across = plan.geometry;
    // The depth legs run across the cell, so the depth is computed with that direction's index
    // instead of the one chosen for the plan. The plan is shared by all nets, hence the copy.
    across.index_axis = 1 - axis;
    const double h0 = insert_depth(!trombone, q - plan.lengths[k], count, across);
    const double grid = context.grid_step();
    for (double p : sort_by_distance(linspace(first, last, 11), (first + last) / 2)) {
        for (const double s : {-1.0, 1.0}) {
            const double d = s * ((q - plan.lengths[k]) / ((trombone ? 2 : 4) * index) + 2 * rmax);
            const double low_offset = std::min(cell.lo_offset, cell.hi_offset);
            const double high_offset = std::max(cell.lo_offset, cell.hi_offset);
            const DoubleBox box =
                axis_box(axis, p - span / 2 - gap, p + span / 2 + gap, std::min(high_offset + d, low_offset) - gap,
                         std::max(low_offset + d, high_offset) + gap);
            // The obstacles include the boxes of inserts placed earlier for this group.
            if (blocked_by_obstacles(box, state.obstacles)) continue;
            bool blocked = false;
            for (const auto& [index_other, line] : state.polylines)
                if (index_other != entry.index) blocked = blocked || touches_line(box, line);
            if (blocked) continue;
            // The stub goes in only after the clearance tests, so a blocked place leaves the route
            // untouched.
            if (!insert_stub(entry, context)) return CensusInsert::stopped;
            const auto probe = [&](double h) {
                CentreLine points;
                if (trombone) {
                    points = centre_line_waypoints(trombone_points_um(start, end, p, span, s * std::abs(h), axis,
                                                                      count, 2 * rmax + gap, context.geometry),
                                                   2 * rmax, context.geometry);
                } else {
                    // staircase_points takes database units, so the ends are converted here and
                    // its result is turned back into user points.
                    const IntPoint from{nearest_database(start.x), nearest_database(start.y)};
                    const IntPoint to{nearest_database(end.x), nearest_database(end.y)};
                    points = centre_line_waypoints(
                        to_user_points(staircase_points(from, to, p, span, s * std::max(2 * rmax, std::abs(h)), axis,
                                                        context.geometry)),
                        rmax, context.geometry);
                }
                if (interrupted(context) || !context.apply_waypoints(entry.inserted, points)) return double(NAN);
                return measured(context, entry.route);
            };
            double value = NAN;
            solve_parameter(q, probe, h0, 1.2 * h0 + 2, context.tolerance, grid, value);
            // Length alone is not enough: the route must also end with the common bend count, or
            // the group would not be equal.
            if (std::isfinite(value) && close_enough(value, q, context.tolerance) &&
                count_route_bends(*entry.route, context.geometry) == uint64_t(plan.census.bend_count)) {
                // The polylines still show the route without its insert, so this box is what keeps
                // later nets of the group away from it.
                state.obstacles.push_back(box);
                state.notes.push_back(route_note(entry.index, ": +" + std::to_string(a) + " bends (" +
                                                                  (trombone ? "trombone" : "staircase") + ")"));
                return CensusInsert::placed;
            }
            // Taken out before the next place is tried and before the stop test, so a route that
            // is not placed goes back without a stub.
            remove_stub(entry);
            if (check_interrupt(context, error)) return CensusInsert::stopped;
        }
    }
    state.notes.push_back(route_note(entry.index, ": bend-count insert unplaced"));
    return CensusInsert::unplaced;
}

}  // namespace

// Brings a group to one length and one bend count with inserts. The plan fixes both, the centre
// lines of all routes are recovered, then inserts are placed net by net and the group is checked
// as a whole. It is all or nothing: each exit after the first insert removes the stubs, except the
// last, which alone sets `handled`.
SpliceReport match_census(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                          ErrorHandler& error) {
    SpliceReport report;
    CensusPlan plan;
    if (!plan_census(entries, context, plan, report, error)) return report;
    state.notes.push_back("bend_count K=" + std::to_string(plan.census.bend_count) + " T=" + fixed(plan.q, 2));
    // All lines are recovered before the first insert, because each placement is tested against
    // the routes of the whole group. A failure here returns with no stub in place.
    for (SpliceEntry& entry : entries) {
        if (!route_centre_line(*entry.route, entry.polyline, context.geometry)) {
            report.notes = "bend_count: r" + std::to_string(entry.index) + " recovery failed";
            return report;
        }
        state.polylines[entry.index] = entry.polyline;
    }

    // Lists successes alone; place_census_insert removes the stubs of its own failed attempts.
    std::vector<std::size_t> placed;
    const auto remove_placed = [&] {
        for (std::size_t k : placed) remove_stub(entries[k]);
    };
    std::size_t served = 0;
    for (std::size_t k = 0; k < entries.size(); k++) {
        if (check_interrupt(context, error)) {
            remove_placed();
            report.notes = join_notes(state.notes);
            return report;
        }
        // A net already at the common bend count needs no insert but counts as served, so that the
        // total can reach the group size.
        if (plan.census.added_bends[k] == 0) {
            served++;
            continue;
        }
        const CensusInsert outcome = place_census_insert(entries[k], k, plan, state, context, error);
        if (outcome == CensusInsert::stopped) {
            remove_placed();
            report.notes = join_notes(state.notes);
            return report;
        }
        if (outcome == CensusInsert::placed) {
            placed.push_back(k);
            served++;
        }
    }
    // One net left out would spoil the equal bend count, so the inserts of the others are removed
    // as well.
    if (served != entries.size()) {
        remove_placed();
        report.notes = join_notes(state.notes) + "; REVERTED (group incomplete)";
        return report;
    }
    std::vector<bool> collisions, spacing;
    group_check_flags(context, error, collisions, spacing);
    if (!error.ok() || collisions.size() != entries.size() || spacing.size() != entries.size()) {
        remove_placed();
        return report;
    }
    const bool collides = std::find(collisions.begin(), collisions.end(), true) != collisions.end();
    const bool crowded = std::find(spacing.begin(), spacing.end(), true) != spacing.end();
    if (collides || crowded) {
        remove_placed();
        // When both kinds of flag are set, the note names the collision.
        report.notes = join_notes(state.notes) + (collides ? "; REVERTED (collision)" : "; REVERTED (spacing floor)");
        return report;
    }
    report.handled = true;
    report.notes = join_notes(state.notes);
    // The two lists are indexed differently: targets by position in `entries`, changed by route
    // index in context.routes.
    report.targets.assign(entries.size(), plan.q);
    report.changed.assign(context.routes.size(), 0);
    for (std::size_t k : placed) report.changed[entries[k].index] = 1;
    return report;
}

}  // namespace lumo
