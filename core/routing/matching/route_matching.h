#pragma once

// Length matching of groups of routed nets on the router's results, before the route components are
// built: every group is measured with the caller's measure, its targets resolved, and its short nets
// lengthened by a bus ride (bend contract `equal`), a shared window of nested trombones or one insert per
// net. A change is kept only when it collides with nothing and keeps the group's spacing floor; a group
// that does not end matched is put back as the router left it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "routing/matching/insert_placement.h"
#include "routing/matching/path_length_matching.h"
#include "routing/builder/route_measure.h"
#include "routing/optical/router_results.h"
#include "routing/builder/section_factories.h"
#include "technology/layer.h"

namespace lumo {

class Component;
class Model;
class OpticalRouter;
class RouteBuilder;
struct CachedRoutes;

// What the matcher of one group reads.
struct MatchContext {
    OpticalRouter* router = nullptr;
    RouteBuilder* builder = nullptr;
    // Collision offset of half the group's min_gap; absent without a spacing floor.
    RouteBuilder* spacing_builder = nullptr;
    SectionMeasurer measurer;
    SBendFactory sbend_factory;
    BendGeometry geometry;
    // The group's min_gap when above 0, else 5.
    double gap = 5.0;
    // Kept by the spacing gate between its calls: the group it last saw and, by position, results that
    // hold only the success of that group's routes, which is copied again only at the positions its last
    // call changed (`spacing_stale`; the results change only there between calls).
    std::vector<std::size_t> spacing_group;
    // By position: whether `spacing_group` names it.
    std::vector<char> spacing_member;
    std::vector<OpticalRouterResult> spacing_old, spacing_new;
    std::vector<uint64_t> spacing_stale;

    bool complete() const { return router && builder; }
};

struct MatchOutcome {
    bool handled = false;
    // Joined by "; ".
    std::string notes;
    std::vector<double> targets;
    std::vector<double> lengths;
    std::vector<double> residuals;
    std::vector<int32_t> added_bends;
    // Per net: its events other than end sections, counted by the name of their component.
    std::vector<std::map<std::string, int32_t>> census;
};

// The result's events other than sections, counted by the name of their component ("" for an event that has
// none).
std::map<std::string, int32_t> event_census(const OpticalRouterResult& result);

// Whether the candidates of the changed positions collide with nothing new (obstacles, other routes,
// crossings); `cache` holds the polygons of every result by position. Candidates are read at the changed
// positions only. False also on an error.
// The polygons of the candidates go to `polygons` when given; `cached` may describe the results and the cache
// and `known` may hold candidates' polygons made before (`RouteBuilder::find_route_collisions`).
bool routes_clear(const std::vector<OpticalRouterResult>& results, const std::vector<OpticalRouterResult>& candidates,
                  const std::vector<uint64_t>& changed, const std::vector<std::vector<Polygon>>& cache,
                  MatchContext& context, ErrorHandler& error,
                  std::vector<std::pair<uint64_t, std::vector<Polygon>>>* polygons = nullptr,
                  const CachedRoutes* cached = nullptr,
                  const std::vector<std::pair<uint64_t, std::vector<Polygon>>>* known = nullptr);
// Whether the group's candidates keep the spacing floor to the group's old routes and to each other.
// Candidates are read at the changed positions only. `spacing_cache` holds the polygons of the group's
// current results by position (built here with the spacing builder when its size differs from the results';
// the polygons do not depend on the collision offset, so the route builder's may be given). True at once without a spacing
// builder; false also on an error. `known` may hold the candidates' polygons by position (the collision
// gate's), which are then not made again; `group_routes` may describe a given `spacing_cache` for the
// group: the boxes of its entries and the group's routed positions, with no crossings listed.
bool spacing_clear(const std::vector<OpticalRouterResult>& results, const std::vector<OpticalRouterResult>& candidates,
                   const std::vector<std::size_t>& group, const std::vector<uint64_t>& changed,
                   std::vector<std::vector<Polygon>>& spacing_cache, MatchContext& context, ErrorHandler& error,
                   const std::vector<std::pair<uint64_t, std::vector<Polygon>>>* known = nullptr,
                   const CachedRoutes* group_routes = nullptr);

// A dip of two S-bends for a deficit below the smallest trombone: the grid offset whose added length is
// nearest to it.
InsertPlan plan_shallow_insert(const RouteMeasure& measure, double target, MatchContext& context);

// Matches one group (positions into `results`, which change in place). Refusals are notes with handled
// false; hard failures (measuring, targets, polygons, placing) are reported and stop the group.
void ride_bus(MatchOutcome& outcome, std::vector<OpticalRouterResult>& results, const std::vector<std::size_t>& group,
              const PathLengthMatching& spec, MatchContext& context, ErrorHandler& error);

// One group of a routing call: its key, specification, straight index and the caller's measure.
struct RouteMatchingGroup {
    uint64_t key = 0;
    std::shared_ptr<PathLengthMatching> group;
    StraightIndex index;
    SectionLength measure;
};

struct RouteMatchingReport {
    uint64_t key = 0;
    MatchOutcome outcome;
};

// What a routing call lends the group matcher.
struct RouteMatchingSetup {
    std::shared_ptr<Component> bend;
    OpticalRouter* router = nullptr;
    RouteBuilder* builder = nullptr;
    std::shared_ptr<Model> inner_model;
    StraightFactory straight_factory;
    SBendFactory s_bend_factory;
    std::vector<Layer> collision_layers;
    bool refine_routes = false;
};

enum class RouteMatchingStatus : uint8_t { done, unknown_net, failed };

// Matches the groups one after another on the same results (a later group sees the changes of the
// earlier ones), each with its own memo of measured components. `unknown_net` names a group net that is
// the key of no result; `failed` follows a reported error or a failed measure (the results may then hold
// the changes of earlier groups).
RouteMatchingStatus match_route_groups(std::vector<OpticalRouterResult>& results,
                                       const std::vector<RouteMatchingGroup>& groups, const RouteMatchingSetup& setup,
                                       std::vector<RouteMatchingReport>& reports, int64_t& unknown_net,
                                       ErrorHandler& error);

}  // namespace lumo
