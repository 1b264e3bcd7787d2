#pragma once

// Vertices of an axis-parallel polyline from one point to another through waypoints (database units).
// Nothing is placed; the vertices are for the caller to draw along.

#include <cstdint>
#include <string>
#include <vector>

#include "base/units.h"

namespace lumo {

struct ManhattanPathRequest {
    IntPoint from{};
    IntPoint to{};
    // Axis of the first and of the last segment: 0 x, 1 y (larger values count as 1), negative free.
    int start_axis = -1;
    int end_axis = -1;
    // Waypoints as coordinates taken alternately along the axes (`values`), or as points.
    bool point_waypoints = false;
    std::vector<int64_t> values;
    std::vector<IntPoint> points;
};

struct ManhattanPath {
    // From `from` to `to`; consecutive vertices differ along one axis.
    std::vector<IntPoint> vertices;
    // A waypoint that would make the polyline double back on itself is left out: the path's last vertex
    // at that moment, once per waypoint left out, in order.
    std::vector<IntPoint> skipped;
};

ManhattanPath manhattan_path(const ManhattanPathRequest& request);

// "Skipped point (x, y) from route" in user units with six significant digits.
std::string skipped_point_message(const IntPoint& vertex);

}  // namespace lumo
