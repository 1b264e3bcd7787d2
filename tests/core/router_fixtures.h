// Small layouts for the router tests: rectangles and components with named ports on one layer.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "design/component.h"
#include "design/port.h"
#include "geometry/polygon.h"
#include "technology/port_spec.h"

namespace lumo::router_fixtures {

using PortPlacements = std::vector<std::tuple<std::string, IntPoint, double>>;

inline Polygon rectangle(int64_t x0, int64_t y0, int64_t x1, int64_t y1, const GeometryContext& context) {
    return Polygon(Ring{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, context);
}

// A component with the polygons on the layer and named ports (centre, input direction) of the specification.
inline std::shared_ptr<Component> part(const std::string& name, const std::vector<Polygon>& polygons,
                                       const PortPlacements& ports, const Layer& layer,
                                       const std::shared_ptr<PortSpec>& spec, const GeometryContext& context) {
    auto c = std::make_shared<Component>(name, nullptr);
    for (const Polygon& p : polygons) c->structures[layer].push_back(std::make_shared<Polygon>(p));
    for (const auto& [port_name, centre, direction] : ports)
        c->add_port(std::make_shared<Port>(centre, direction, 0, spec, true, false, context), port_name);
    return c;
}

}  // namespace lumo::router_fixtures
