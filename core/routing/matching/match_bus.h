#pragma once

// Riding a bus: a group whose sources lie on one line and whose goals lie on a parallel line further along,
// in the same order at both ends (an ordered fan), is re-routed as arms of four 90-degree bends. Each arm
// climbs a riser to its own lane, runs sideways to its ride coordinate, along the bus, and back; the ride
// coordinate sets the arm's length. Coordinates in μm; lengths in objective units.

#include <cstdint>
#include <string>
#include <vector>

#include "base/geometry_context.h"
#include "base/units.h"
#include "routing/matching/match_census.h"
#include "routing/matching/match_inserts.h"

namespace lumo {

struct BusFan {
    // 0: sources and goals differ in x; 1: in y.
    int32_t axis = 0;
    // Along coordinate shared by all sources, and by all goals (greater than source).
    double source = 0.0;
    double goal = 0.0;
    // Across coordinate of each net's source and goal, in group order.
    std::vector<double> source_levels;
    std::vector<double> goal_levels;
};

struct RidePlan {
    bool ok = false;
    // Reason when not ok ("ride_bus: ...").
    std::string notes;
    // Common length of all arms.
    double target = 0.0;
    // Per net: across coordinate of its run along the bus, along coordinates of its lanes near the sources
    // and near the goals. Empty when the plan failed.
    std::vector<double> rides;
    std::vector<double> source_risers;
    std::vector<double> goal_risers;
};

// Whether the entries (start and end of each net's arm) form an ordered fan of at least three nets, tried
// along x first, then along y.
bool describe_fan(const std::vector<CensusEntry>& entries, BusFan& fan);

// The rides and lanes that give every arm one common length: at least the requested target and the
// longest shortest arm (plus 0.05), tuned so that the rides snap to the grid with the least error. `gap` not
// above 0 means 5. `base` holds the length of each net that the arm does not replace (empty: 0 for all).
RidePlan plan_ride(const BusFan& fan, const std::vector<CensusEntry>& entries, double target, double gap,
                   const BendGeometry& geometry, const std::vector<double>& base, const GeometryContext& context);

// The six points of the arm of the net at a position (database units; the ride rounded to the grid), or
// none for a position outside the plan.
std::vector<IntPoint> arm_points(const BusFan& fan, const RidePlan& plan, std::size_t position,
                                 const GeometryContext& context);

}  // namespace lumo
