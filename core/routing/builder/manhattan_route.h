#pragma once

// Manhattan routes between the two ports of a route component, optionally through waypoints: straights,
// 90-degree bends and S-bends chosen by a few geometric cases, added until the two ends meet. No search
// and no obstacle avoidance are involved.
//
// A route end is a port facing back into the route built so far: sections attached to it extend in its
// travel quadrant, the direction opposite to the one it faces (0 = +x, 1 = +y, 2 = -x, 3 = -y).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"
#include "routing/builder/route_sections.h"

namespace lumo {

class Component;
class Port;

enum class ManhattanStatus {
    Ok,
    // The error is reported (a maker may also have left its own exception pending).
    Failed,
    // An end is not at a multiple of 90 degrees; NON_MANHATTAN_MESSAGE is reported as the error.
    NotManhattan,
};

constexpr const char* NON_MANHATTAN_MESSAGE = "Internal routing received non-manhattan port direction.";
// Sections are added in at most this many rounds per stretch; beyond it the route cannot close (bends
// that do not turn, or of another radius).
constexpr int MAX_MANHATTAN_ROUNDS = 64;
// Radius, waypoints and route ends stay within this many database units of the origin (about 1.15e13
// user units), so that the case arithmetic cannot overflow.
constexpr int64_t MANHATTAN_COORDINATE_LIMIT = int64_t(1) << 60;

// A point the route passes through (database units) and the direction of its port there (degrees, as
// an input direction: 90 * q for a route passing in quadrant q); a negative direction is chosen by
// waypoint_direction.
struct ManhattanWaypoint {
    IntPoint point{};
    double direction = -1.0;
};

// The bends of one route, made once: angle 90 (left) and -90 (right).
struct ManhattanBends {
    std::shared_ptr<Component> left;
    std::shared_ptr<Component> right;
};

// The travel quadrant of a route end; false when its direction is not within 1e-16 of a multiple of 90
// degrees.
bool travel_quadrant(const Port& end, int& quadrant);
// Components of a vector along a quadrant and 90 degrees counter-clockwise from it.
int64_t along_quadrant(int quadrant, const IntPoint& vector);
int64_t left_of_quadrant(int quadrant, const IntPoint& vector);

// Joins `start` to `end` (both route ends), attaching sections at `start` forward and at `end` reversed;
// on success the final ends are written to the outputs. `top_level` (a route without waypoints) lets the
// cases that turn back set the `extended` flags of the component's ports.
ManhattanStatus route_manhattan(const RouteTarget& route, ManhattanSectionMaker& maker, const ManhattanBends& bends,
                                Port start, Port end, int64_t radius, bool top_level, Port& final_start,
                                Port& final_end, const GeometryContext& context, ErrorHandler& error);

// The direction (degrees, not reduced) for a waypoint at `point` reached from `start`, `next` being the
// point after it.
ManhattanStatus waypoint_direction(const Port& start, const IntPoint& point, const IntPoint& next, int64_t radius,
                                   int64_t grid, double& direction, ErrorHandler& error);

// Fills the component (exactly two ports) with the sections of the route between its ports through the
// waypoints. Stretches that do not close are passed to the maker's warn (disconnection_message).
ManhattanStatus route_through_waypoints(Component& component, const std::vector<ManhattanWaypoint>& waypoints,
                                        int64_t radius, ManhattanSectionMaker& maker, const GeometryContext& context,
                                        ErrorHandler& error);

// "Routing unable to connect the required ports. Disconnection between ports at (x1, y1) and (x2, y2)."
// in user units with six significant digits.
std::string disconnection_message(const Port& first, const Port& second);

}  // namespace lumo
