// The geometric matching driver: which routes need length, the strategies in order, the collision and
// spacing passes, and the undo of a group that cannot be matched completely.

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "design/component.h"
#include "routing/matching/geometric_matching.h"

namespace lumo {

namespace {

// `index` is the position in `context.routes`, not in the entry vector: route 3 with ": unmatched"
// gives "r3: unmatched".
std::string route_note(uint64_t index, const char* suffix) { return "r" + std::to_string(index) + suffix; }

// Takes one entry back in the checks: its stub out, or the parametric route restored.
void take_back(SpliceEntry& entry, const SpliceContext& context) {
    if (entry.inserted) {
        remove_stub(entry);
    } else if (entry.parametric) {
        context.revert_route(entry.index);
        // Clearing the flag keeps a later `revert_all` from restoring the same route a second
        // time.
        entry.applied = false;
    }
}

// Fills what the context alone decides. Target, centre line, cell and deficit are left at their
// defaults; `match_geometry` sets them before an entry joins its vector.
SpliceEntry make_entry(const SpliceContext& context, uint64_t i) {
    SpliceEntry entry;
    entry.index = i;
    entry.route = context.routes[i];
    entry.parametric = i < context.parametric.size() && context.parametric[i] != 0;
    const double radius = i < context.radius.size() ? context.radius[i] : 0.0;
    entry.bend_radius = route_bend_radius(*entry.route, radius, context.geometry);
    return entry;
}

// Clusters of entries whose parallel cells overlap and lie close together (positions in the entry vector).
std::vector<std::vector<uint64_t>> form_clusters(const std::vector<SpliceEntry>& entries) {
    std::vector<uint64_t> order;
    for (uint64_t k = 0; k < entries.size(); k++)
        if (entries[k].cell.valid) order.push_back(k);
    // Sorting by offset brings neighbours together before the greedy pass below. The stable sort
    // keeps entry order among equal offsets, so the same input gives the same clusters.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint64_t a, uint64_t b) { return entries[a].cell.offset < entries[b].cell.offset; });
    std::vector<std::vector<uint64_t>> clusters;
    for (uint64_t k : order) {
        const SpliceCell& cell = entries[k].cell;
        bool joined = false;
        for (std::vector<uint64_t>& cluster : clusters) {
            // The first member stands for the whole cluster, since a cell joins only where this
            // axis agrees.
            if (entries[cluster.front()].cell.axis != cell.axis) continue;
            bool overlapping = true;
            double q = entries[k].bend_radius;
            double d = INFINITY;
            for (uint64_t m : cluster) {
                const SpliceCell& other = entries[m].cell;
                const double overlap = std::min(other.hi, cell.hi) - std::max(other.lo, cell.lo);
                // The overlap must exceed half the shorter cell with every member, not just the
                // nearest. For two cells 100 long, 0..100 and 40..140 share 60 and pass; 0..100
                // and 60..160 share 40 and fail. Disjoint cells give a negative overlap and fail
                // too.
                if (!(overlap > std::min(other.length, cell.length) / 2)) overlapping = false;
                q = std::max(q, entries[m].bend_radius);
                d = std::min(d, std::abs(cell.offset - other.offset));
            }
            // `d` is the distance to the nearest member, so a cluster can grow wider than the
            // limit. With radii of 10 the limit is max(30, 60) + 1 = 61: offsets 0, 50 and 100
            // chain into one cluster. With a radius of 25 it is 76. The first cluster that fits
            // takes the entry, so no entry lands in two.
            if (overlapping && d < std::max(3 * q, 60.0) + 1) {
                cluster.push_back(k);
                joined = true;
                break;
            }
        }
        if (!joined) clusters.push_back({k});
    }
    return clusters;
}

// The bus ride is tried first and settles the whole group with one common target. If it declines
// without an error, the census strategy continues with the same entries and state.
SpliceReport match_equal_bends(const SpliceContext& context, ErrorHandler& error) {
    std::vector<SpliceEntry> entries;
    for (uint64_t i = 0; i < context.routes.size(); i++) entries.push_back(make_entry(context, i));
    SpliceState state;
    state.obstacles = context.obstacle_boxes;
    double bus_target = 0.0;
    if (match_ride_bus(entries, state, context, bus_target, error)) {
        SpliceReport report;
        report.handled = true;
        report.notes = join_notes(state.notes);
        report.targets.assign(entries.size(), bus_target);
        report.changed.assign(entries.size(), 1);
        return report;
    }
    // An error ends the attempt here instead of falling through to the census; the empty report
    // has `handled` false.
    if (!error.ok()) return {};
    // Notes from the declined bus ride would otherwise show up in the census report.
    state.notes.clear();
    return match_census(entries, state, context, error);
}

}  // namespace

void revert_all(std::vector<SpliceEntry>& entries, const SpliceContext& context) {
    for (SpliceEntry& entry : entries) {
        // Each branch leaves its marker cleared, so calling this again on the same entries changes
        // nothing.
        if (entry.inserted) {
            remove_stub(entry);
        } else if (entry.applied) {
            context.revert_route(entry.index);
            entry.applied = false;
        }
    }
}

// Measures each route, lengthens those that are short (clusters first, then u-shifts), then checks
// the changed geometry and undoes what collides. Errors and interrupts return an empty report,
// after `revert_all` once routes may have changed. Entry positions (`k`, `unplaced`, clusters) and
// route indices (`polylines`, notes, flags) are different numberings; `live` links them.
SpliceReport match_geometry(const SpliceContext& context, ErrorHandler& error) {
    if (context.contract() == BendContract::Equal) return match_equal_bends(context, error);

    const std::size_t count = context.routes.size();
    std::vector<double> targets = context.targets;
    if (targets.size() < count) {
        // The binding refuses this; the engine does not read beyond the targets.
        error.set_error("Matching targets must have one value per route.");
        return {};
    }
    if (context.contract() == BendContract::EqualAdded) {
        double largest = 0.0;
        for (uint64_t i = 0; i < count; i++) {
            const double radius = i < context.radius.size() ? context.radius[i] : 0.0;
            largest = std::max(largest, route_bend_radius(*context.routes[i], radius, context.geometry));
        }
        // One amount, from the largest radius in the group, is added to all targets, so their
        // differences stay. A largest radius of 10 adds 26.5. The report returns these raised
        // targets.
        for (double& target : targets) target += 2.35 * largest + 3;
    }

    SpliceState state;
    state.obstacles = context.obstacle_boxes;
    std::vector<SpliceEntry> entries;
    for (uint64_t i = 0; i < count; i++) {
        SpliceEntry entry = make_entry(context, i);
        entry.target = targets[i];
        if (!route_centre_line(*entry.route, entry.polyline, context.geometry)) {
            state.notes.push_back(route_note(i, ": polyline recovery failed"));
            // The route is neither an entry nor settled, so `matched` cannot reach `count` and the
            // whole group is undone at the end.
            continue;
        }
        state.polylines[i] = entry.polyline;
        // With radius 10 and spacing 2 this asks for a length of 22 and a margin of 12.
        entry.cell = find_insert_cell(*entry.route, 2 * entry.bend_radius + context.spacing, entry.bend_radius + 2,
                                      context.geometry);
        // A detour in a cell along x gains its length along y, so the index across the cell
        // applies; without a cell the mean is used. A route 10 short at index 2 has a deficit of
        // 5. The tolerance is compared with this divided value.
        const double divisor = entry.cell.valid ? (entry.cell.axis == 0 ? context.straight_index.y
                                                                        : context.straight_index.x)
                                                : (context.straight_index.x + context.straight_index.y) / 2;
        const double length = context.measure_length(entry.route);
        entry.deficit = (entry.target - length) / divisor;
        if (entry.deficit > context.tolerance) {
            entries.push_back(std::move(entry));
            if (check_interrupt(context, error)) return {};
        } else if (entry.deficit < -context.tolerance) {
            // Length can be added here but not removed, so such a route also keeps the group
            // incomplete.
            state.notes.push_back(route_note(i, ": target below current length"));
        } else if (check_interrupt(context, error)) {
            // A failed measure looks settled: stop before anything is changed.
            return {};
        } else {
            state.matched++;
            state.settled.emplace_back(i, entry.polyline);
        }
    }

    const std::vector<std::vector<uint64_t>> clusters = form_clusters(entries);
    for (uint64_t k = 0; k < entries.size(); k++)
        if (!entries[k].cell.valid) state.unplaced.push_back(k);
    for (const std::vector<uint64_t>& cluster : clusters) {
        if (check_interrupt(context, error)) {
            revert_all(entries, context);
            return {};
        }
        state.matched += match_cluster(cluster, entries, state, context);
    }
    // Catches a stop that came during the last cluster, which the check at the top of the loop
    // cannot see.
    if (check_interrupt(context, error)) {
        revert_all(entries, context);
        return {};
    }

    for (std::size_t u = 0; u < state.unplaced.size(); u++) {
        if (check_interrupt(context, error)) {
            revert_all(entries, context);
            return {};
        }
        SpliceEntry& entry = entries[state.unplaced[u]];
        // Gathered anew for each entry, so a shift sees the lines of routes shifted before it.
        std::vector<CentreLine> others;
        for (const auto& [index, line] : state.polylines)
            if (index != entry.index) others.push_back(line);
        if (entry.parametric && u_shift(entry, state.obstacles, others, context)) {
            entry.applied = true;
            state.polylines[entry.index] = entry.polyline;
            state.matched++;
            state.notes.push_back(route_note(entry.index, ": u-shift"));
        } else {
            // A u-shift cut short by an interrupt also gives false; it must end the call rather
            // than be noted as unmatched.
            if (check_interrupt(context, error)) {
                revert_all(entries, context);
                return {};
            }
            state.notes.push_back(route_note(entry.index, ": unmatched"));
        }
    }

    // Route index to entry position, in index order. Settled routes are absent, so a flag on one
    // of them is passed over and the changed route it touches is the one taken back.
    std::map<uint64_t, uint64_t> live;
    for (uint64_t k = 0; k < entries.size(); k++) live[entries[k].index] = k;
    // Taking a route back changes the geometry, so the flags are computed again until a pass finds
    // nothing.
    for (int pass = 0; pass < 3; pass++) {
        std::vector<bool> collisions, spacing;
        group_check_flags(context, error, collisions, spacing);
        if (!error.ok() || collisions.size() != count || spacing.size() != count) {
            if (error.ok()) error.set_error("Route collision checks failed.");
            revert_all(entries, context);
            return {};
        }
        // Collected first because erasing from `live` inside the range loop would invalidate its
        // iterator.
        std::vector<uint64_t> flagged;
        for (const auto& [index, position] : live)
            if (collisions[index] || spacing[index]) flagged.push_back(index);
        if (flagged.empty()) break;
        for (uint64_t index : flagged) {
            take_back(entries[live[index]], context);
            live.erase(index);
            state.matched--;
            state.notes.push_back(route_note(index, collisions[index] ? ": REVERTED (collision)"
                                                                      : ": REVERTED (spacing floor)"));
        }
        // Still flagged in the third pass: the remaining entries are taken back too, without
        // another check.
        if (pass == 2) {
            for (const auto& [index, position] : live) {
                take_back(entries[position], context);
                state.matched--;
                state.notes.push_back(route_note(index, ": REVERTED (global cleanup)"));
            }
            live.clear();
        }
    }

    // All or nothing: with 4 routes, 1 settled and 3 lengthened, one taken back leaves `matched`
    // at 3, and the other two are undone as well.
    if (state.matched != int32_t(count)) {
        revert_all(entries, context);
        state.notes.push_back("REVERTED (group incomplete)");
    }
    SpliceReport report;
    report.handled = state.matched == int32_t(count);
    report.notes = join_notes(state.notes);
    if (report.notes.empty()) report.notes = "ok";
    report.targets = std::move(targets);
    report.changed.assign(count, 0);
    // `live` may still hold entries undone just above; their cleared markers leave the flag at 0.
    for (const auto& [index, position] : live)
        if (entries[position].inserted || entries[position].applied) report.changed[index] = 1;
    return report;
}

}  // namespace lumo
