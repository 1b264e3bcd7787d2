#pragma once

// The order in which a route search takes up its states: the path cost so far plus an estimate of the cost
// still to come, and among states of the same order the one that has turned least, then the one nearest
// its goal.
//
// The estimate is a lower bound of the cost from a state to the goal when every move pays at least the
// straight cost per cell of distance it covers: the distance to the goal (Manhattan, or octile with
// 45-degree bends) times the straight cost, plus the distance by which the bends still needed must go
// beyond the goal and back, less the most that an S-bend into the goal (and crossings that pay less, within
// the crossing limit) can save. Otherwise (bends that pay less, a negative weight) the search uses the plain
// distance times the straight cost, and takes ties in the queue's own order.
//
// Ties matter as much as the bound: a grid holds many routes of one cost (bends whose cost equals the
// distance they cover turn anywhere at no extra cost), and a search that takes them in no particular order
// visits every cell between its ends. Taking the state with fewer bends first, then the one nearest the
// goal, follows one route to the goal and turns as late as the cost allows.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "routing/optical/routing_grid.h"

namespace lumo {

enum class EstimateMetric : uint8_t {
    manhattan,  // axis moves only
    octile,     // 45-degree moves as well
    euclidean,  // the plain estimate with S-bends
};

struct SearchEstimate {
    Cell goal{};
    int32_t goal_direction = 0;
    EstimateMetric metric = EstimateMetric::manhattan;
    // The estimate is the bound of the file comment and states of equal order are taken as it says. False:
    // the plain distance times `scale`, ties in the queue's own order.
    bool bounded = false;
    double scale = 1.0;
    // Added per bend to the tie order: more than any one move can change the estimate, so that a state with
    // fewer bends comes first among states of one order.
    double bend_weight = 0.0;

    // Axis moves only: a 90-degree bend moves `bend_entry` cells along its entry direction and `bend_exit`
    // along its exit direction, so a state that must still turn into the goal's direction needs room ahead.
    bool turns = false;
    int64_t bend_entry = 0;
    int64_t bend_exit = 0;

    // S-bends into the goal that the grid admits: what they save below `scale` times the distance they cover.
    // `saving` is the largest; `room_savings[r]` the largest that a route with r cells left before the goal
    // can take (going back for a start further out costs two cells of distance per cell); `lateral_savings`
    // the largest for a cell at least `far_along` cells behind the goal, by its lateral offset from the
    // goal's line (index offset + `lateral_reach`, wider offsets clamped), less the detour to an S-bend on the
    // other side of the line or wider than the offset. `s_bend_lateral` is the widest lateral offset of an
    // admitted S-bend (0 for none).
    double saving = 0.0;
    int64_t s_bend_lateral = 0;
    std::vector<double> room_savings;
    int64_t far_along = 0;
    int64_t lateral_reach = 0;
    std::vector<double> lateral_savings;

    double distance(const Cell& c) const;
    // The estimate for a state at `c` travelling in `direction` (degrees).
    double estimate(const Cell& c, int32_t direction) const;
    // The queue priority of such a state reached at `cost` with `bends` bends of either kind.
    double priority(const Cell& c, int32_t direction, double cost, int32_t bends) const;
};

constexpr double OCTILE_DIAGONAL = 0.41421356237309515;  // sqrt(2) - 1

// Costs within this step of each other count as one order, so that rounding differences between sums of
// the same costs in another order do not decide; the tie order lives below the step.
constexpr double PRIORITY_STEP = 1.0 / (1 << 20);
// Above this, costs are not rounded to the step (the step would fall below the precision of a double).
constexpr double PRIORITY_ROUNDING_LIMIT = double(int64_t(1) << 32);
// Relative rounding allowed when a move's cost is compared with the straight cost of the distance it covers.
constexpr double PRICE_TOLERANCE = 1e-9;
// S-bend offsets whose saving is looked up for the estimate at most (each needs its template); a router
// with more (a fine grid) uses the plain estimate.
constexpr int64_t ESTIMATE_S_BEND_OFFSETS = 128;

inline double estimate_distance(EstimateMetric metric, double dx, double dy) {
    switch (metric) {
    case EstimateMetric::manhattan: return dx + dy;
    case EstimateMetric::octile: return std::min(dx, dy) * OCTILE_DIAGONAL + std::max(dx, dy);
    case EstimateMetric::euclidean: return std::hypot(dx, dy);
    }
    return 0.0;
}

// Inline: called for every move pushed.
inline double SearchEstimate::distance(const Cell& c) const {
    return estimate_distance(metric, std::fabs(double(c.x) - goal.x), std::fabs(double(c.y) - goal.y));
}

inline double SearchEstimate::estimate(const Cell& c, int32_t direction) const {
    if (!bounded) return scale * distance(c);
    double s = saving, overshoot = 0.0;
    if (turns || !lateral_savings.empty()) {
        const Cell ahead = rotate_into_frame(goal_direction, goal - c);
        const int64_t a = ahead.x, l = ahead.y;
        if (!lateral_savings.empty() && a >= far_along)
            s = std::min(s, lateral_savings[std::size_t(std::clamp(l, -lateral_reach, lateral_reach) + lateral_reach)]);
        // The last bend into the goal's direction moves `bend_exit` cells ahead, and the route goes on ahead
        // from there: a state that must still make it needs that much room, or goes back for it.
        const int32_t turn = ((direction - goal_direction) % 360 + 360) % 360;
        int64_t needed = -1;
        if (turns && (turn == 90 || turn == 270)) needed = bend_exit;
        // Travelling in the goal's direction beside its line, wider than an S-bend covers: two bends.
        if (turns && turn == 0 && std::llabs(l) > s_bend_lateral) needed = bend_entry + bend_exit;
        if (needed >= 0) {
            overshoot = double(a >= 0 ? 2 * std::max<int64_t>(0, needed - a) : 2 * needed);
            if (a >= needed && !room_savings.empty())
                s = std::min(s, room_savings[std::size_t(std::min<int64_t>(a - needed, int64_t(room_savings.size()) - 1))]);
        }
    }
    return std::max(0.0, scale * (distance(c) + overshoot) - s);
}

inline double SearchEstimate::priority(const Cell& c, int32_t direction, double cost, int32_t bends) const {
    const double h = estimate(c, direction);
    const double f = cost + h;
    if (!bounded || !(std::fabs(f) < PRIORITY_ROUNDING_LIMIT)) return f;
    // The tie order, in [0, 1): fewer bends first, then nearer the goal.
    const double tie = h + bend_weight * double(bends);
    return std::floor(f / PRIORITY_STEP + 0.5) * PRIORITY_STEP + 0.5 * PRIORITY_STEP * (tie / (1.0 + tie));
}

}  // namespace lumo
