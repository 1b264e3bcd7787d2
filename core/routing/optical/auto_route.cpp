/*
 * Runs one auto-routing call from a request to built route components. Obstacles go into the
 * router first, then the nets into a batch, which orders and routes them and leaves its results in
 * the caller's statistics. Groups to be matched then alter those results in place, and the builder
 * turns a copy of them into components. The hooks are asked after the main steps, and a refusal or
 * a reported error ends the call with false.
 */
#include "routing/optical/auto_route.h"

#include "design/component.h"
#include "routing/optical/optical_router.h"
#include "routing/builder/route_builder.h"

namespace lumo {

bool auto_route(Component& component, const AutoRouteRequest& request, AutoRouteHooks& hooks, BatchRouterStats& stats,
                std::vector<RouteMatchingReport>& reports, const GeometryContext& context, ErrorHandler& error) {
    OpticalRouter router(request, context, error);
    if (!hooks.checkpoint(error) || !error.ok()) return false;
    // The callback holds the hooks by reference, so they must outlive the router, which is local
    // to this call.
    router.stop_requested = [&hooks] { return hooks.stop_requested(); };
    for (const Polygon& obstacle : request.obstacles) {
        router.add_obstacle(obstacle, error);
        if (!hooks.checkpoint(error) || !error.ok()) return false;
    }
    BatchRouter batch(router, request.max_crossings, request.max_reroute_rounds, request.reroute_history_cost,
                      request.s_bend_factory, request.progress);
    for (const auto& [source, target] : request.nets) {
        batch.add_net(source, target, error);
        if (!hooks.checkpoint(error) || !error.ok()) return false;
    }
    // Ordering must follow the last add_net, because each add clears the batch's index of net
    // positions and ordering rebuilds it.
    batch.order_nets(request.net_reorder);
    batch.route_all(stats);
    if (!hooks.checkpoint(error) || !error.ok()) return false;
    RouteBuilder builder(request.inner_model, request.straight_factory, request.s_bend_factory, request.obstacles,
                         request.collision_layers, request.collision_offset, request.refine_routes, context);
    const bool matching = !request.matching.empty();
    // Matching changes the routes that the statistics report: it works on them in place, and the build
    // takes its own copy after it (the build adds crossings to the routes it receives).
    if (matching) {
        std::vector<OpticalRouterResult>& results = stats.routes;
        if (request.refine_routes) {
            builder.refine_route_ends(results, router, error);
            if (!hooks.checkpoint(error) || !error.ok()) return false;
        }
        RouteMatchingSetup setup;
        setup.bend = request.bend90;
        setup.router = &router;
        setup.builder = &builder;
        setup.inner_model = request.inner_model;
        setup.straight_factory = request.straight_factory;
        setup.s_bend_factory = request.s_bend_factory;
        setup.collision_layers = request.collision_layers;
        setup.refine_routes = request.refine_routes;
        int64_t unknown = 0;
        const RouteMatchingStatus status = match_route_groups(results, request.matching, setup, reports, unknown, error);
        // An unknown net goes to the caller through its own hook and not through the error
        // handler, so false can come back with no error set.
        if (status == RouteMatchingStatus::unknown_net) {
            hooks.unknown_group_net(unknown);
            return false;
        }
        if (!hooks.checkpoint(error) || !error.ok() || status != RouteMatchingStatus::done) return false;
    }
    std::vector<OpticalRouterResult> results = stats.routes;
    builder.build_routes(component, results, router, error, !matching);
    return hooks.checkpoint(error) && error.ok();
}

}  // namespace lumo
