#pragma once

// Sections of a route component placed one after the other. A section is a component with two ports
// named like the route component's two ports (name_a, name_b); it is entered through name_a and left
// through name_b when the route grows from its first port, the other way round when it grows from its
// second port.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error_handler.h"
#include "base/geometry_context.h"

namespace lumo {

class Component;
class Port;

// The caller's makers of the sections of a Manhattan route (database units, degrees). A failure gives an
// empty pointer with the error reported (a maker backed by another language may also leave that
// language's exception pending); the route stops at the first failure.
class ManhattanSectionMaker {
public:
    virtual ~ManhattanSectionMaker() = default;
    virtual std::shared_ptr<Component> straight(int64_t length, ErrorHandler& error) = 0;
    // Turns by the angle, positive to the left.
    virtual std::shared_ptr<Component> bend(double angle, ErrorHandler& error) = 0;
    // Shifts by the offset, positive to the left, over the length.
    virtual std::shared_ptr<Component> s_bend(int64_t length, int64_t offset, ErrorHandler& error) = 0;
    // Passes a warning on to the caller; false when the caller made it a failure (reported).
    virtual bool warn(const std::string& message, ErrorHandler& error) = 0;
};

// The route component and the names of its two ports (name_a < name_b).
struct RouteTarget {
    Component& component;
    std::string name_a;
    std::string name_b;
};

// Copies centre, direction, bend radius, specification and flags (ports have no copy assignment).
void assign_route_end(Port& to, const Port& from);

// Appends a reference to the section whose entry port (name_b when `reverse`, else name_a) connects to
// `end`, and moves `end` to the section's exit port. False with the error reported when the connection
// fails or the exit port is missing; the reference stays appended.
bool attach_route_section(const RouteTarget& route, std::shared_ptr<Component> section, bool reverse, Port& end,
                          const GeometryContext& context, ErrorHandler& error);

// False with "Route section maker failed." reported unless an error is held: for a maker that gave
// nothing.
bool made_nothing(ErrorHandler& error);

// Makes and attaches a straight or an S-bend (never reversed); a length of 0 or less adds nothing.
bool add_route_straight(const RouteTarget& route, int64_t length, ManhattanSectionMaker& maker, bool reverse,
                        Port& end, const GeometryContext& context, ErrorHandler& error);
bool add_route_s_bend(const RouteTarget& route, int64_t length, int64_t offset, ManhattanSectionMaker& maker,
                      Port& end, const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo
