#pragma once

// A port as a route walk reads it (centre, input direction, bend radius, PortSpec, extension, inversion)
// held as plain values. A walk places a few of them at every event and gap; a Port would also build and
// drop its object part each time. Each operation here gives what the same operation on Ports gives.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"
#include "routing/optical/routing_grid.h"

namespace lumo {

class Port;
class PortSpec;

// 0 to 3 for a rotation of exactly 0, 90, 180 or 270 degrees; -1 for any other (the general tests apply).
inline int axis_quarter(double rotation) {
    return rotation == 0.0 ? 0 : rotation == 90.0 ? 1 : rotation == 180.0 ? 2 : rotation == 270.0 ? 3 : -1;
}

struct PortPose {
    IntPoint center{0, 0};
    double input_direction = 0.0;
    int64_t bend_radius = 0;
    std::shared_ptr<PortSpec> spec;
    bool extended = true;
    bool inverted = false;

    PortPose() = default;
    // The centre is snapped as the Port constructor snaps it.
    PortPose(const IntPoint& point, double direction, int64_t radius, std::shared_ptr<PortSpec> port_spec,
             bool port_extended, bool port_inverted, const GeometryContext& context);
    explicit PortPose(const Port& port);

    // A Port of these values, the centre as it is.
    Port port(const GeometryContext& context) const;
    // Facing the other way with the inverted flag toggled (`Port::reversed`).
    PortPose turned() const;
};

// The centre `placed_pose` gives for a placement of exactly 0, 90, 180 or 270 degrees at scale 1 before it
// is moved and snapped: `placed_pose` at a translation t is the pose at this point plus t (the placed values
// otherwise as at the origin) whenever the sum stays in range. False for other rotations or out of range.
bool quarter_turned_center(const Port& port, double rotation, bool x_reflection, IntPoint& out);

// The port placed by a reference (`Port::transformed_port`).
PortPose placed_pose(const Port& port, const IntPoint& translation, double rotation, double magnification,
                     bool x_reflection, const GeometryContext& context);

inline std::optional<FacingOffset> facing_offset(const PortPose& p, const PortPose& q) {
    return facing_offset(p.center, p.input_direction, q.center, q.input_direction);
}

// `check_ports_connected` of the two ports: false with the same report when they are not connected.
bool check_poses_connected(const PortPose& a, const PortPose& b, const GeometryContext& context,
                           ErrorHandler& error);

}  // namespace lumo
