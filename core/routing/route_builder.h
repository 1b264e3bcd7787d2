#pragma once

// Router results turned into layout: one route component per stretch of a routed net (between its ends
// and its crossings), gaps between placed parts filled by straights and S-bends made by the section
// factories, crossings held once by the container. Also the collision questions asked of changed routes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "geometry/polygon.h"
#include "routing/router_results.h"
#include "routing/section_factories.h"
#include "technology/layer.h"

namespace lumo {

class Component;
class Model;
class OpticalRouter;
class Reference;

class RouteBuilder {
public:
    std::shared_ptr<Model> inner_model;  // active optical model of every route component; may be empty
    StraightFactory straight_factory;
    SBendFactory s_bend_factory;
    std::vector<Polygon> obstacles;
    std::vector<Layer> collision_layers;  // empty: every layer
    int64_t collision_offset = 0;
    bool refine_routes = false;
    GeometryContext context;

    RouteBuilder(std::shared_ptr<Model> inner_model, StraightFactory straight_factory, SBendFactory s_bend_factory,
                 std::vector<Polygon> obstacles, std::vector<Layer> collision_layers, int64_t collision_offset,
                 bool refine_routes, const GeometryContext& context);

    // Builds the routes of every successful result into the container; stops at the first failure (routes
    // built before stay). Crossings are first copied into the routes they cross.
    void build_routes(Component& container, std::vector<OpticalRouterResult>& results, const OpticalRouter& router,
                      ErrorHandler& error, bool no_matching);
    bool reconstruct_route(Component& container, const OpticalRouterResult& result, const OpticalRouter& router,
                           ErrorHandler& error);
    // Joins a back-facing port to a forward-facing one by a straight or an S-bend in the component.
    bool connect_direct(Component& component, const Port& from, const Port& to, ErrorHandler& error);

    // ---- collision checks ----
    std::vector<Polygon> collision_polygons(const Component& component, ErrorHandler& error) const;
    std::vector<Polygon> reference_collision_polygons(const Reference& reference, ErrorHandler& error) const;
    // The route's polygons on the collision layers as reconstruction builds it (crossings left out).
    std::vector<Polygon> refinement_polygons(const OpticalRouterResult& result, const OpticalRouter& router,
                                             ErrorHandler& error);
    // Whether the candidates at the changed positions collide anew with obstacles, unchanged routes or
    // crossings; true also when an error was reported.
    bool find_route_collisions(const std::vector<OpticalRouterResult>& results,
                               const std::vector<OpticalRouterResult>& candidates, const std::vector<uint64_t>& changed,
                               const std::vector<std::shared_ptr<Reference>>& removed_crossings,
                               const std::vector<std::shared_ptr<Reference>>& added_crossings,
                               const OpticalRouter& router, const std::vector<std::vector<Polygon>>& cache,
                               ErrorHandler& error,
                               std::vector<std::pair<uint64_t, std::vector<Polygon>>>* output = nullptr);
    // Whether two routes of the group (one of them changed) come closer than the clearance; true also on
    // an error.
    bool find_group_overlaps(const std::vector<OpticalRouterResult>& results, const std::vector<uint64_t>& group,
                             const std::vector<uint64_t>& changed, const OpticalRouter& router, ErrorHandler& error);
};

// "route_auto_<key>", and "_<piece>" for a piece above 0.
std::string route_component_name(uint64_t net_key, int64_t piece);

struct CrossingPorts {
    bool valid = false;
    int entry = 0;
    int exit = 0;
};
// Entry and exit of the crossing (west 0, east 1, south 2, north 3) for the current back-facing direction.
CrossingPorts crossing_port_indices(double direction);
// Entry and exit port of the 45-degree bend for the current direction.
CrossingPorts bend45_port_indices(double direction);

bool check_ports_connected(const Port& a, const Port& b, ErrorHandler& error);
// Copies each crossing into the route it crosses, on the straight run through its centre.
bool insert_route_crossings(std::vector<OpticalRouterResult>& results, const OpticalRouter& router,
                            ErrorHandler& error);
// Adds each crossing reference to the container once.
void add_crossing_references(Component& container, const std::vector<OpticalRouterResult>& results);

std::optional<Port> event_port(const PathEvent& event, const std::string& name, const GeometryContext& context);
Port route_start_port(const PathEvent& first, const OpticalRouterResult& result, const GeometryContext& context);
std::optional<Port> event_entry_port(const PathEvent& event, const OpticalRouterResult& result,
                                     const OpticalRouter& router, const Port& current);
std::optional<Port> event_exit_port(const PathEvent& event, const OpticalRouter& router, const Port& current);

// Whether the new polygons, grown by the clearance, meet the others where the old ones did not.
bool introduces_collision(const std::vector<Polygon>& old_polygons, const std::vector<Polygon>& new_polygons,
                          const std::vector<Polygon>& others, int64_t clearance, const GeometryContext& context,
                          ErrorHandler& error);

}  // namespace lumo
