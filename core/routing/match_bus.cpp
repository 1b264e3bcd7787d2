/*
 * Turns a group of nets whose starts line up on one coordinate and whose ends line up on another
 * into detours of equal length. describe_fan checks that layout and records its axis and levels,
 * plan_ride picks one target length and solves for how far sideways each net must run to reach it,
 * and arm_points draws the route of one net. Index j means the same net in the entries, the fan,
 * the base lengths and the plan, so the group must keep its order between calls. A refused plan
 * has a reason in notes and no rides, and arm_points then returns no points.
 */
#include "routing/match_bus.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace lumo {

namespace {

// (along, across) of a point in μm for a fan axis.
double along_of(const IntPoint& p, int axis) { return from_database(axis == 0 ? p.x : p.y); }
double across_of(const IntPoint& p, int axis) { return from_database(axis == 0 ? p.y : p.x); }

// Reads entries[0] unconditionally, so the group must not be empty; describe_fan sees to that. The
// fan is written only on success, which lets a failed try on one axis be followed by the other.
bool fits_axis(const std::vector<CensusEntry>& entries, int axis, BusFan& fan) {
    const std::size_t n = entries.size();
    // Database units convert monotonically, so the spreads come from the integer extremes.
    auto along = [axis](const IntPoint& p) { return axis == 0 ? p.x : p.y; };
    int64_t start_low = along(entries[0].start), start_high = start_low;
    int64_t end_low = along(entries[0].end), end_high = end_low;
    for (const CensusEntry& entry : entries) {
        const int64_t s = along(entry.start);
        const int64_t e = along(entry.end);
        start_low = std::min(start_low, s);
        start_high = std::max(start_high, s);
        end_low = std::min(end_low, e);
        end_high = std::max(end_high, e);
    }
    const double source = along_of(entries[0].start, axis);
    const double goal = along_of(entries[0].end, axis);
    if (from_database(start_high) - from_database(start_low) > 0.001 ||
        from_database(end_high) - from_database(end_low) > 0.001 || !(source < goal))
        return false;

    std::vector<double> sources(n), goals(n);
    bool sorted = true;
    for (std::size_t i = 0; i < n; i++) {
        sources[i] = across_of(entries[i].start, axis);
        goals[i] = across_of(entries[i].end, axis);
        if (i > 0 && sources[i] < sources[i - 1]) sorted = false;
    }
    // Nets already in source order keep their order under the stable sort.
    std::vector<std::size_t> order;
    if (!sorted) {
        order.resize(n);
        std::iota(order.begin(), order.end(), std::size_t(0));
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return sources[a] < sources[b]; });
    }
    // Walked in source order, both source and goal levels must rise by more than 1e-6, so nets
    // that cross or share a level fail: sources 0, 10, 20 with goals 5, 3, 30 stop at 3 - 5 = -2.
    for (std::size_t i = 1; i < n; i++) {
        const std::size_t previous = sorted ? i - 1 : order[i - 1];
        const std::size_t current = sorted ? i : order[i];
        if (!(sources[current] - sources[previous] > 1e-6) || !(goals[current] - goals[previous] > 1e-6)) return false;
    }
    fan.axis = axis;
    fan.source = source;
    fan.goal = goal;
    // Stored in the order of the entries, not in sorted order, so that positions still match the
    // caller's list.
    fan.source_levels = std::move(sources);
    fan.goal_levels = std::move(goals);
    return true;
}

// Positions first .. last of lanes ordered by key, stably: descending when descending is set, else
// ascending. Runs of numbers already in that order, or strictly in the opposite one, need no sort.
void order_lanes(std::vector<std::size_t>& lanes, std::size_t first, std::size_t last,
                 const std::vector<double>& key, bool descending) {
    auto before = [&](std::size_t a, std::size_t b) { return descending ? key[a] > key[b] : key[a] < key[b]; };
    bool in_order = true, reversed = true;
    // Equal neighbours clear reversed, because reversing them would swap ties and break stability.
    // An empty or single-element range leaves in_order set and is returned untouched.
    for (std::size_t i = first; i < last && (in_order || reversed); i++) {
        if (std::isnan(key[lanes[i]])) in_order = reversed = false;
        else if (i == first) continue;
        else if (before(lanes[i], lanes[i - 1])) in_order = false;
        else reversed = false;
    }
    const auto begin = lanes.begin() + std::ptrdiff_t(first);
    const auto end = lanes.begin() + std::ptrdiff_t(last);
    if (in_order) return;
    if (reversed) std::reverse(begin, end);
    else std::stable_sort(begin, end, before);
}

RidePlan refused(const char* notes) {
    RidePlan plan;
    plan.notes = notes;
    return plan;
}

}  // namespace

bool describe_fan(const std::vector<CensusEntry>& entries, BusFan& fan) {
    if (entries.size() < 3) return false;
    return fits_axis(entries, 0, fan) || fits_axis(entries, 1, fan);
}

RidePlan plan_ride(const BusFan& fan, const std::vector<CensusEntry>& entries, double target, double gap,
                   const BendGeometry& geometry, const std::vector<double>& base, const GeometryContext& context) {
    const std::size_t n = entries.size();
    // An empty base means zero for each net; otherwise it needs one length per net, as base_of
    // indexes it directly.
    if (n == 0 || fan.source_levels.size() != n || fan.goal_levels.size() != n || (!base.empty() && base.size() != n))
        return refused("ride_bus: fan does not describe this group");

    if (!(gap > 0)) gap = 5.0;
    double x_index = geometry.x_index;
    double y_index = geometry.y_index;
    // One index that is not positive replaces both, which keeps the two weights consistent and
    // side_weight fit to divide by in side_of.
    if (!(x_index > 0) || !(y_index > 0)) x_index = y_index = 1.0;
    const double along_weight = fan.axis == 0 ? x_index : y_index;
    const double side_weight = fan.axis == 0 ? y_index : x_index;
    // The six points of an arm have four corners between them, hence four times the excess.
    const double bends = 4 * geometry.excess();
    const double run = fan.goal - fan.source;
    auto base_of = [&](std::size_t j) { return base.empty() ? 0.0 : base[j]; };

    std::vector<char> up(n);
    double top = fan.source_levels[0], bottom = top;
    bool any_up = false, any_down = false;
    double lowest_up = 0.0, highest_down = 0.0;
    for (std::size_t j = 0; j < n; j++) {
        const double src = fan.source_levels[j];
        const double dst = fan.goal_levels[j];
        // A net with equal levels counts as up. Up nets detour above the whole group and down nets
        // below it.
        up[j] = dst >= src;
        top = std::max({top, src, dst});
        bottom = std::min({bottom, src, dst});
        const double low = std::min(src, dst);
        const double high = std::max(src, dst);
        if (up[j]) {
            lowest_up = any_up ? std::min(lowest_up, low) : low;
            any_up = true;
        } else {
            highest_down = any_down ? std::max(highest_down, high) : high;
            any_down = true;
        }
    }
    // An up riser climbs past everything above its net, so it would cut through a down net lying
    // there. With an up net 10 to 20 and a down net 15 to 5, lowest_up 10 is below highest_down 15
    // and the plan is refused; touching bands pass.
    if (any_up && any_down && lowest_up < highest_down)
        return refused("ride_bus: up/down groups share a transverse band");

    double longest = 0.0;
    for (std::size_t j = 0; j < n; j++) {
        const double sum = fan.source_levels[j] + fan.goal_levels[j];
        // The smallest sideways run that puts the ride gap + 1 beyond the outermost level. With
        // top 30, gap 5 and levels 10 and 20, side is 2 * 36 - 30 = 42: 26 up to a ride at 36 and
        // 16 back down.
        double side = up[j] ? 2 * (top + gap + 1) - sum : sum - 2 * (bottom - gap - 1);
        side = std::max(side, 2 * gap);
        const double arm = bends + base_of(j) + side * side_weight + run * along_weight;
        if (j == 0 || arm > longest) longest = arm;
    }
    RidePlan plan;
    // No net's minimum arm exceeds the target, so the rides solved from it keep their clearance
    // from the group. Later raises only add to it.
    plan.target = std::max(longest, target) + 0.05;

    std::vector<double> sums(n);
    for (std::size_t j = 0; j < n; j++) sums[j] = fan.source_levels[j] + fan.goal_levels[j];
    // The sideways run of net j for an arm length; without base lengths it is the same for every net.
    auto side_of = [&](std::size_t j, double length) {
        return (length - base_of(j) - bends - run * along_weight) / side_weight;
    };
    // Both risers together measure side, so the ride lies half of it beyond the mean level: levels
    // 10 and 20 with side 100 give 65, that is 55 up and 45 down.
    auto ride_of = [&](std::size_t j, double side) { return up[j] ? (sums[j] + side) / 2 : (sums[j] - side) / 2; };

    // The rides are rounded to the grid when the arms are drawn: of 16 small raises of the target, keep
    // the one whose worst rounding error over the nets is least.
    const double grid = from_database(context.grid);
    if (grid > 0) {
        const double inverse = 1.0 / grid;
        // nearest(r / grid) from a product when the product is clearly away from a half-way point (it is
        // within a few units in the last place of the quotient); the division otherwise.
        auto grid_steps = [&](double r) {
            const double t = r * inverse;
            // From 2^52 on doubles have no fractional part to test. The bounds also keep the cast
            // within int64_t and send a NaN to the division.
            if (t < 4503599627370496.0 && t > -4503599627370496.0) {
                const double rest = std::fabs(t - double(static_cast<int64_t>(t)));
                if (std::fabs(rest - 0.5) > std::fabs(t) * 1e-15 + 1e-300) return nearest(t);
            }
            return nearest(r / grid);
        };
        double best_raise = 0.0, best_error = 0.0;
        for (int step = 0; step < 16; step++) {
            // With side_weight 1 a ride moves by half the raise, so sixteen steps of grid / 8
            // sweep one whole grid step of the ride.
            const double raise = step * grid / 8;
            const double length = plan.target + raise;
            const double shared = base.empty() ? side_of(0, length) : 0.0;
            double worst = 0.0;
            for (std::size_t j = 0; j < n; j++) {
                const double r = ride_of(j, base.empty() ? shared : side_of(j, length));
                // Rounding a ride lengthens or shortens both of its risers, so the error counts
                // twice in the arm length.
                const double error = 2 * side_weight * std::fabs(grid * grid_steps(r) - r);
                if (error > worst) {
                    worst = error;
                    // This raise can no longer be the least.
                    if (step > 0 && !(worst < best_error)) break;
                }
            }
            // The strict comparison keeps the smaller raise on a tie, and also rejects a raise
            // whose scan was cut short.
            if (step == 0 || worst < best_error) {
                best_error = worst;
                best_raise = raise;
            }
        }
        plan.target += best_raise;
    }

    plan.rides.resize(n);
    // Rides stay unrounded here; arm_points snaps them to the grid.
    for (std::size_t j = 0; j < n; j++) plan.rides[j] = ride_of(j, side_of(j, plan.target));

    // Lanes: up nets outermost (highest ride) first, then down nets outermost (lowest ride) first.
    std::vector<std::size_t> lanes;
    lanes.reserve(n);
    for (std::size_t j = 0; j < n; j++)
        if (up[j]) lanes.push_back(j);
    const auto split = lanes.size();
    for (std::size_t j = 0; j < n; j++)
        if (!up[j]) lanes.push_back(j);
    // The outermost net turns off first, nearest the ends. Were an inner net to turn first, its
    // riser would cross the straight run of the nets outside it.
    order_lanes(lanes, 0, split, plan.rides, true);
    order_lanes(lanes, split, n, plan.rides, false);
    plan.source_risers.resize(n);
    plan.goal_risers.resize(n);
    const double first = geometry.bend_radius + 2;
    const double pitch = gap + 1.5;
    double highest_source = 0.0, lowest_goal = 0.0;
    for (std::size_t i = 0; i < n; i++) {
        const std::size_t j = lanes[i];
        // Lane numbers run on from the up nets into the down nets, so no two nets share a riser.
        // With source 0, goal 200, bend radius 10 and gap 5, the third lane has risers at 12 + 2 *
        // 6.5 = 25 and 175.
        plan.source_risers[j] = fan.source + first + double(i) * pitch;
        plan.goal_risers[j] = fan.goal - first - double(i) * pitch;
        if (i == 0 || plan.source_risers[j] > highest_source) highest_source = plan.source_risers[j];
        if (i == 0 || plan.goal_risers[j] < lowest_goal) lowest_goal = plan.goal_risers[j];
    }
    // The innermost risers must stay more than gap apart: in that example a goal of 55 would put
    // them at 25 and 30, and the plan is refused.
    if (!(lowest_goal > highest_source + gap)) {
        plan.notes = "ride_bus: x budget exhausted (riser blocks overlap)";
        plan.rides.clear();
        plan.source_risers.clear();
        plan.goal_risers.clear();
        return plan;
    }
    plan.ok = true;
    return plan;
}

std::vector<IntPoint> arm_points(const BusFan& fan, const RidePlan& plan, std::size_t position,
                                 const GeometryContext& context) {
    if (position >= plan.rides.size() || position >= fan.source_levels.size() ||
        position >= fan.goal_levels.size() || position >= plan.source_risers.size() ||
        position >= plan.goal_risers.size())
        return {};
    const double grid = from_database(context.grid);
    const double r = plan.rides[position];
    const double ride = grid > 0 ? grid * nearest(r / grid) : r;
    const double src = fan.source_levels[position];
    const double dst = fan.goal_levels[position];
    const double low_lane = plan.source_risers[position];
    const double high_lane = plan.goal_risers[position];
    auto point = [&](double across, double along) {
        const int64_t a = nearest_database(across);
        const int64_t b = nearest_database(along);
        return fan.axis == 1 ? IntPoint{a, b} : IntPoint{b, a};
    };
    // Runs from start to end: along the source level, over to the ride on the source riser, along
    // the ride, back on the goal riser and out at the goal level.
    return {point(src, fan.source), point(src, low_lane), point(ride, low_lane),
            point(ride, high_lane), point(dst, high_lane), point(dst, fan.goal)};
}

}  // namespace lumo
