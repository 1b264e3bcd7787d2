#pragma once

// Auto-routing of many optical nets of one component: the router with its templates and obstacles, the
// batch of nets, and the route components added to the component.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "geometry/polygon.h"
#include "routing/optical/batch_router.h"
#include "routing/optical/optical_router.h"
#include "routing/matching/route_matching.h"
#include "routing/builder/section_factories.h"
#include "technology/layer.h"

namespace lumo {

class Component;
class Model;

// The router's options (its templates, costs and limits) and what the batch and the route build need.
struct AutoRouteRequest : OpticalRouterOptions {
    std::vector<std::pair<ReferencePort, ReferencePort>> nets;
    StraightFactory straight_factory;
    SBendFactory s_bend_factory;
    std::vector<Polygon> obstacles;
    int64_t max_crossings = -1;  // negative: no limit
    bool net_reorder = false;
    std::shared_ptr<Model> inner_model;
    int32_t max_reroute_rounds = 0;
    double reroute_history_cost = 0.0;
    bool refine_routes = false;
    BatchProgressCallback progress;  // may be empty
    // Groups matched on the results before the routes are built, in order; may be empty.
    std::vector<RouteMatchingGroup> matching;
};

// What the caller sees between the steps of a call.
class AutoRouteHooks {
public:
    virtual ~AutoRouteHooks() = default;
    // Passes on what the collector holds (each warning once); false to stop the call.
    virtual bool checkpoint(const ErrorHandler& error) = 0;
    // Asked during routing: true ends the batch at once (a callback has failed).
    virtual bool stop_requested() { return false; }
    // A matching group names a net that is the key of no result; the call then stops.
    virtual void unknown_group_net(int64_t net) { (void)net; }
};

// Routes the nets, matches the groups of the request (one report each, in order) and adds the route
// components to the component. False when the call stopped: an error reported, or a checkpoint refused to
// go on. Nothing is built when matching stops the call; routes built before a failure of the last step stay.
bool auto_route(Component& component, const AutoRouteRequest& request, AutoRouteHooks& hooks, BatchRouterStats& stats,
                std::vector<RouteMatchingReport>& reports, const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo
