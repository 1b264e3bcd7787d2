// The estimate of the cost still to come in a route search and the order of states of equal priority.

#include "routing/optical/search_estimate.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "routing/optical/optical_router.h"
#include "routing/optical/search_state.h"

namespace lumo {

namespace {

double covered(EstimateMetric metric, const Cell& v) {
    return estimate_distance(metric, std::fabs(double(v.x)), std::fabs(double(v.y)));
}

// False for NaN as well.
bool not_negative(double v) { return v >= 0; }

// The cells of a box that no move may cover, read from the grid once: blocked, or in strict mode marked by
// a net (the test of a move's footprint against the grid).
class ClosedCells {
public:
    ClosedCells(const OccupancyGrid& grid, const TilePresence* tiles, const CellBox& box, bool strict) : box_(box) {
        if (box.is_empty() || !grid_may_meet(grid, tiles, box)) return;
        width_ = int64_t(box.max.x) - box.min.x + 1;
        closed_.assign(std::size_t(width_ * (int64_t(box.max.y) - box.min.y + 1)), 0);
        TileLookupCache cache;
        for (int32_t y = box.min.y; y <= box.max.y; y++)
            for (int32_t x = box.min.x; x <= box.max.x; x++) {
                const CellState state = grid.cell_state_cached({x, y}, cache);
                closed_[index({x, y})] = state.blocked || (strict && state.mask != 0);
            }
    }
    // The footprint placed at `at`, which must lie inside the box, covers no closed cell.
    bool admits(const CellFootprint& footprint, const Cell& at) const {
        if (closed_.empty()) return true;
        for (const Cell& c : footprint.cells)
            if (closed_[index(at + c)]) return false;
        return true;
    }

private:
    std::size_t index(const Cell& c) const {
        return std::size_t((int64_t(c.y) - box_.min.y) * width_ + (int64_t(c.x) - box_.min.x));
    }
    CellBox box_;
    int64_t width_ = 0;
    std::vector<uint8_t> closed_;
};

}  // namespace

SearchEstimate OpticalRouter::search_estimate(const Cell& goal, int32_t goal_direction, const CellBox& bounds,
                                              bool strict, int64_t max_crossings, const SearchContext& search) {
    const bool s_bends = allow_s_bends && bool(s_bend_factory);
    SearchEstimate plain;
    plain.goal = goal;
    plain.goal_direction = goal_direction;
    plain.metric = s_bends ? EstimateMetric::euclidean : has_bend45 ? EstimateMetric::octile : EstimateMetric::manhattan;
    plain.scale = straight_cost;

    // Every cost term must be non-negative for the distance to bound the cost.
    if (!(std::isfinite(straight_cost) && straight_cost > 0) || !not_negative(proximity_cost) ||
        !not_negative(crossing_clearance_cost) || !not_negative(history_cost))
        return plain;
    const bool crossings = max_crossings != 0 && crossing_stamp.size != Cell{0, 0};
    // Relaxed searches pay multiples of the crossing cost for passing other nets.
    if ((crossings || !strict) && !not_negative(crossing_stamp.cost)) return plain;

    SearchEstimate bound;
    bound.goal = goal;
    bound.goal_direction = goal_direction;
    bound.metric = has_bend45 ? EstimateMetric::octile : EstimateMetric::manhattan;
    // The bound holds when every move pays at least the straight cost per cell of distance it covers
    // (diagonal steps pay sqrt(2) times it over an octile distance of sqrt(2)). Bends that pay less make a
    // route of many bends cheaper than its distance says: the plain estimate then. Crossings that pay less
    // save at most their shortfall each, as many times as the crossing limit allows.
    const double scale = straight_cost;
    const auto pays = [&](double cost, double d) { return cost >= scale * d * (1.0 - PRICE_TOLERANCE); };
    double widest = 0.0;
    // 90-degree bends are made from the axis directions only, 45-degree bends from all eight.
    for (std::size_t k = 0; k < 16; k++) {
        for (const ComponentStamp<2>* stamp : {&bend90_stamp, &bend45_stamp}) {
            if (stamp == &bend90_stamp ? (k / 2) % 2 != 0 : !has_bend45) continue;
            const double d = covered(bound.metric, stamp->clearances[k].origin);
            if (d <= 0) continue;
            if (!pays(stamp->cost, d)) return plain;
            widest = std::max(widest, d);
        }
    }
    double crossing_saving = 0.0;
    if (crossings)
        for (const CrossingPassage& p : crossing_passages) {
            const double d = covered(bound.metric, p.passage);
            widest = std::max(widest, d);
            if (pays(crossing_stamp.cost, d)) continue;
            if (max_crossings < 0) return plain;
            crossing_saving = std::max(crossing_saving, (scale * d - crossing_stamp.cost) * double(max_crossings));
        }
    if (!std::isfinite(widest) || !std::isfinite(crossing_saving)) return plain;
    bound.scale = scale;
    // A move changes the estimate by at most the distance it covers plus one diagonal step away from the goal.
    bound.bend_weight = scale * (widest + 2.0);
    // The least a 90-degree bend moves along its entry and its exit direction (the footprints' exit offsets
    // in the frame of their entry direction), when every move keeps to the axes.
    if (!has_bend45 && is_axis(goal_direction)) {
        int64_t entry = INT64_MAX, exit = INT64_MAX;
        for (int32_t d = 0; d < 360; d += 90)
            for (int32_t sense = 0; sense < 2; sense++) {
                const Cell moved = rotate_into_frame(d, bend90_stamp.clearances[turn_index(d, sense == 1)].origin);
                entry = std::min<int64_t>(entry, moved.x);
                exit = std::min<int64_t>(exit, std::llabs(moved.y));
            }
        if (entry > 0 && exit > 0) {
            bound.turns = true;
            bound.bend_entry = entry;
            bound.bend_exit = exit;
        }
    }
    if (s_bends && !final_s_bend_savings(goal, goal_direction, bounds, strict, search, bound)) return plain;
    if (crossing_saving > 0) {
        // Crossings anywhere on the route: a saving beside the S-bend's, wherever the cell lies.
        bound.saving += crossing_saving;
        bound.room_savings.clear();
        bound.lateral_savings.clear();
    }
    bound.bounded = true;
    return bound;
}

bool OpticalRouter::final_s_bend_savings(const Cell& goal, int32_t goal_direction, const CellBox& bounds, bool strict,
                                         const SearchContext& search, SearchEstimate& estimate) {
    // S-bends are offered only in the goal's own axis direction.
    if (!is_axis(goal_direction)) return true;
    const int64_t g = grid_size, h = g / 2;
    const int64_t offsets = bend_radius > 0 ? (2 * bend_radius - 1) / g : 0;  // |k| g < 2 radius
    if (offsets > ESTIMATE_S_BEND_OFFSETS) return false;
    const int64_t reach = int64_t(std::floor((4.0 * double(bend_radius) + double(h)) / double(g)));

    // Every S-bend into the goal starts at most `reach` cells before the goal, `k` cells beside its line, and
    // ends on the line. One admitted by the grid somewhere on that approach counts, at the start nearest the
    // goal (the path searched and the access regions, which rule out more, are left aside).
    struct Admitted {
        double saving;
        int64_t lateral;  // of the goal from the S-bend's start, as the search measures it
        int64_t ahead;    // cells from the start to the goal along its direction
    };
    struct Candidate {
        double saving;
        const CellFootprint* clearance;
        Cell moved;  // the S-bend's exit offset along and across the goal's direction
    };
    std::vector<Candidate> candidates;
    for (int64_t k = 1; k <= offsets; k++) {
        const ComponentStamp<2>* stamp = s_bend_stamp(k * g);
        if (!stamp) continue;
        for (std::size_t sense = 0; sense < 2; sense++) {
            const CellFootprint& clearance = stamp->clearances[turn_index(goal_direction, sense == 1)];
            const double saving = estimate.scale * covered(estimate.metric, clearance.origin) - stamp->cost;
            const Cell moved = rotate_into_frame(goal_direction, clearance.origin);
            if (saving > 0 && moved.x > 0 && moved.x <= reach) candidates.push_back({saving, &clearance, moved});
        }
    }
    // The start of an S-bend `behind` cells short of the goal, when it can be a state of the search.
    const Cell step = direction_step(goal_direction);
    const auto start_of = [&](const Candidate& c, int64_t behind, Cell& start) {
        const int64_t x = int64_t(goal.x) - behind * step.x - c.clearance->origin.x;
        const int64_t y = int64_t(goal.y) - behind * step.y - c.clearance->origin.y;
        if (!state_packable(x) || !state_packable(y)) return false;
        start = {int32_t(x), int32_t(y)};
        return c.clearance->fits_in_bounds(start, bounds);
    };
    // Every placement lies between the first and the last start of its S-bend.
    CellBox zone = CellBox::empty();
    for (const Candidate& c : candidates)
        for (const int64_t behind : {int64_t(0), reach - c.moved.x}) {
            Cell start;
            if (start_of(c, behind, start))
                zone.merge({c.clearance->bounds.min + start, c.clearance->bounds.max + start});
        }
    const ClosedCells closed(grid, search.tiles, zone, strict);
    std::vector<Admitted> admitted;
    for (const Candidate& c : candidates)
        for (int64_t behind = 0; behind + c.moved.x <= reach; behind++) {
            Cell start;
            if (!start_of(c, behind, start) || !closed.admits(*c.clearance, start)) continue;
            admitted.push_back({c.saving, int64_t(c.moved.y), behind + c.moved.x});
            break;
        }
    estimate.s_bend_lateral = 0;
    estimate.saving = 0.0;
    estimate.room_savings.assign(std::size_t(reach + 1), 0.0);
    std::vector<double>& room = estimate.room_savings;
    for (const Admitted& a : admitted) {
        estimate.saving = std::max(estimate.saving, a.saving);
        estimate.s_bend_lateral = std::max<int64_t>(estimate.s_bend_lateral, std::llabs(a.lateral));
        for (int64_t r = a.ahead; r <= reach; r++) room[std::size_t(r)] = std::max(room[std::size_t(r)], a.saving);
    }
    // A route may go back for more room: each cell back costs two of distance.
    for (int64_t r = reach; r-- > 0;)
        room[std::size_t(r)] = std::max(room[std::size_t(r)], room[std::size_t(r + 1)] - 2.0 * estimate.scale);
    if (admitted.empty() || estimate.metric != EstimateMetric::manhattan) return true;
    // Cells behind every start: reaching an S-bend from lateral offset l costs |l - k| + |k| - |l| more cells
    // than the distance to the goal.
    estimate.far_along = reach;
    estimate.lateral_reach = offsets + 1;
    estimate.lateral_savings.assign(std::size_t(2 * estimate.lateral_reach + 1), 0.0);
    for (int64_t l = -estimate.lateral_reach; l <= estimate.lateral_reach; l++) {
        double& best = estimate.lateral_savings[std::size_t(l + estimate.lateral_reach)];
        for (const Admitted& a : admitted) {
            const double detour = double(std::llabs(l - a.lateral) + std::llabs(a.lateral) - std::llabs(l));
            best = std::max(best, a.saving - estimate.scale * detour);
        }
    }
    return true;
}

}  // namespace lumo
