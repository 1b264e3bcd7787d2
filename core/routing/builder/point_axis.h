#pragma once

// The coordinate of a point on one axis (0 for x, 1 for y), for any point type with x and y members.

#include <cstdint>

namespace lumo {

template <class Point>
constexpr auto axis_coordinate(const Point& point, int64_t axis) {
    return axis == 0 ? point.x : point.y;
}

// The coordinate as a reference that can be assigned.
template <class Point>
constexpr auto& axis_coordinate(Point& point, int64_t axis) {
    return axis == 0 ? point.x : point.y;
}

}  // namespace lumo
