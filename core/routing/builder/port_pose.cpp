#include "routing/builder/port_pose.h"

#include <cmath>
#include <limits>

#include "design/port.h"
#include "geometry/transform.h"
#include "routing/builder/route_builder.h"
#include "technology/port_spec.h"

namespace lumo {

namespace {

int64_t negated(int64_t value) {
    return value == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -value;
}

// Rounded to nearest, halves away from zero, clamped to the 64-bit range (as ports scale their radius).
int64_t round_length(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return std::llround(value);
}

// `transform_point` for a rotation of exactly 0, 90, 180 or 270 degrees at scale 1, in 64-bit arithmetic;
// false for any other rotation and when a value leaves the range (the exact path then clamps it).
bool turned_point(const IntPoint& p, const IntPoint& t, double rotation, bool x_reflection, IntPoint& out) {
    const int quarter = axis_quarter(rotation);
    if (quarter < 0) return false;
    int64_t y = p.y;
    if (x_reflection && __builtin_sub_overflow(int64_t(0), p.y, &y)) return false;
    int64_t dx = p.x, dy = y;
    bool overflow = false;
    switch (quarter) {
        case 1:
            overflow = __builtin_sub_overflow(int64_t(0), y, &dx);
            dy = p.x;
            break;
        case 2:
            overflow = __builtin_sub_overflow(int64_t(0), p.x, &dx) || __builtin_sub_overflow(int64_t(0), y, &dy);
            break;
        case 3:
            dx = y;
            overflow = __builtin_sub_overflow(int64_t(0), p.x, &dy);
            break;
        default: break;
    }
    return !overflow && !__builtin_add_overflow(t.x, dx, &out.x) && !__builtin_add_overflow(t.y, dy, &out.y);
}

// Directions exactly half a turn apart, give or take whole turns (the usual case needs no remainder).
bool half_turn_apart(double a, double b) {
    const double apart = std::fabs(a - 180.0 - b);
    return apart == 0.0 || std::fmod(apart, 360.0) == 0.0;
}

// `Port::snapped_center`, the axis directions of one turn told apart first.
IntPoint snapped(const IntPoint& point, double direction, const GeometryContext& context) {
    const int64_t grid = context.grid;
    if (direction == 0.0 || direction == 180.0) return {snap_coordinate(point.x, grid), snap_coordinate(point.y, grid / 2)};
    if (direction == 90.0 || direction == 270.0) return {snap_coordinate(point.x, grid / 2), snap_coordinate(point.y, grid)};
    // Other whole quarter turns (beyond one turn, or negative): even ones face along x, odd ones along y.
    if (direction > -1e12 && direction < 1e12) {
        const double quarters = direction / 90.0;
        const int64_t whole = int64_t(quarters);
        if (double(whole) == quarters && double(whole) * 90.0 == direction) {
            if (whole % 2 == 0) return {snap_coordinate(point.x, grid), snap_coordinate(point.y, grid / 2)};
            return {snap_coordinate(point.x, grid / 2), snap_coordinate(point.y, grid)};
        }
    }
    return Port::snapped_center(point, direction, context);
}

// Radii within 2^53 survive the conversion to double and back unchanged.
constexpr int64_t WHOLE_DOUBLE = int64_t(1) << 53;

}  // namespace

PortPose::PortPose(const IntPoint& point, double direction, int64_t radius, std::shared_ptr<PortSpec> port_spec,
                   bool port_extended, bool port_inverted, const GeometryContext& context)
    : center(snapped(point, direction, context)),
      input_direction(direction),
      bend_radius(radius),
      spec(std::move(port_spec)),
      extended(port_extended),
      inverted(port_inverted) {}

PortPose::PortPose(const Port& port)
    : center(port.center),
      input_direction(port.input_direction),
      bend_radius(port.bend_radius),
      spec(port.spec),
      extended(port.extended),
      inverted(port.inverted) {}

Port PortPose::port(const GeometryContext& context) const {
    Port result(center, input_direction, bend_radius, spec, extended, inverted, context);
    result.center = center;
    return result;
}

PortPose PortPose::turned() const {
    PortPose result(*this);
    result.input_direction += 180.0;
    result.inverted = !result.inverted;
    return result;
}

PortPose placed_pose(const Port& port, const IntPoint& translation, double rotation, double magnification,
                     bool x_reflection, const GeometryContext& context) {
    const int64_t own = x_reflection ? negated(port.bend_radius) : port.bend_radius;
    const int64_t radius =
        magnification == 1.0 && own > -WHOLE_DOUBLE && own < WHOLE_DOUBLE ? own : round_length(double(own) * magnification);
    const double direction = rotation + (x_reflection ? -port.input_direction : port.input_direction);
    IntPoint placed;
    if (magnification != 1.0 || !turned_point(port.center, translation, rotation, x_reflection, placed))
        placed = transform_point(port.center, translation, rotation, magnification, x_reflection);
    return PortPose(placed, direction, radius, port.spec, port.extended, port.inverted != x_reflection, context);
}

bool quarter_turned_center(const Port& port, double rotation, bool x_reflection, IntPoint& out) {
    return turned_point(port.center, IntPoint{0, 0}, rotation, x_reflection, out);
}

bool check_poses_connected(const PortPose& a, const PortPose& b, const GeometryContext& context,
                           ErrorHandler& error) {
    // The first way `Port::is_connected_to` finds a connection, with directions exactly half a turn apart;
    // anything else asks the ports themselves (and reports as they do).
    if (a.center == b.center && a.spec && b.spec && a.spec->is_electrical() == b.spec->is_electrical() &&
        half_turn_apart(a.input_direction, b.input_direction) &&
        (a.inverted != b.inverted || a.spec->symmetric()) && a.spec->profile_matches(b.spec))
        return true;
    return check_ports_connected(a.port(context), b.port(context), error);
}

}  // namespace lumo
