/*
 * Grows a route component section by section, while one port, `end`, marks how far the route has
 * got. The two add functions ask the maker for a section and hand it to attach_route_section,
 * which references it in the component, connects it to `end` and then moves `end` to its far port.
 * Sections must therefore be added in route order, and on failure that last move is not made.
 */
#include "routing/builder/route_sections.h"

#include <utility>
#include <vector>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"

namespace lumo {

// Keeps the maker's own error if it reported one; the constant false lets callers return the
// result directly.
bool made_nothing(ErrorHandler& error) {
    if (error.ok()) error.set_error("Route section maker failed.");
    return false;
}

void assign_route_end(Port& to, const Port& from) {
    to.center = from.center;
    to.input_direction = from.input_direction;
    to.bend_radius = from.bend_radius;
    to.spec = from.spec;
    to.extended = from.extended;
    to.inverted = from.inverted;
}

bool attach_route_section(const RouteTarget& route, std::shared_ptr<Component> section, bool reverse, Port& end,
                          const GeometryContext& context, ErrorHandler& error) {
    auto reference = make_reference(std::move(section));
    route.component.references.push_back(reference);
    const std::string& entry = reverse ? route.name_b : route.name_a;
    const std::string& exit = reverse ? route.name_a : route.name_b;
    // Warnings of a successful connection (mismatched specifications) are not passed on.
    ErrorHandler connection;
    if (!reference->connect(entry, end, 0, context, connection)) {
        error.set_error(connection.message);
        return false;
    }
    // The lookup gives a list, so a section where the name matches no port or several ports is
    // refused.
    std::vector<Port> exits = reference->get_port(exit, context);
    if (exits.size() != 1) {
        error.set_error("Expected a port with name '" + exit + "' in route section.");
        return false;
    }
    assign_route_end(end, exits.front());
    return true;
}

bool add_route_straight(const RouteTarget& route, int64_t length, ManhattanSectionMaker& maker, bool reverse,
                        Port& end, const GeometryContext& context, ErrorHandler& error) {
    if (length <= 0) return true;
    auto section = maker.straight(length, error);
    if (!section) return made_nothing(error);
    return attach_route_section(route, std::move(section), reverse, end, context, error);
}

bool add_route_s_bend(const RouteTarget& route, int64_t length, int64_t offset, ManhattanSectionMaker& maker,
                      Port& end, const GeometryContext& context, ErrorHandler& error) {
    if (length <= 0) return true;
    auto section = maker.s_bend(length, offset, error);
    if (!section) return made_nothing(error);
    return attach_route_section(route, std::move(section), false, end, context, error);
}

}  // namespace lumo
