#pragma once

// Router results turned into layout: one route component per stretch of a routed net (between its ends
// and its crossings), gaps between placed parts filled by straights and S-bends made by the section
// factories, crossings held once by the container. Also the collision questions asked of changed routes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "geometry/polygon.h"
#include "routing/builder/port_pose.h"
#include "routing/optical/router_results.h"
#include "routing/optical/routing_grid.h"
#include "routing/builder/section_factories.h"
#include "technology/layer.h"

namespace lumo {

class Component;
class Model;
class OpticalRouter;
class PortSpec;
class Reference;

// The polygons of the components that routes place (sections, bends), flattened in their own frame, by
// component and collision layer (index; 0 when every layer counts). Each entry keeps its component alive so
// that its address names it. Set on a builder while the same routes are rebuilt many times over.
struct PlacedPolygonMemo {
    struct Entry {
        std::shared_ptr<Component> component;
        std::vector<Polygon> polygons;
        // Every point on the grid and no vertex repeated: snapping would change none of them.
        bool snapped = false;
    };
    using Key = std::pair<const Component*, std::size_t>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<const Component*>()(key.first) ^ (key.second * 0x9E3779B97F4A7C15ull);
        }
    };
    std::unordered_map<Key, Entry, KeyHash> entries;
};

// The placed parts of one route, as `RouteBuilder::route_parts` lists them.
using RouteParts = std::vector<std::shared_ptr<Reference>>;
// The entry and exit poses of 90-degree bend and S-bend events by their reference, made once while the same
// events are walked again and again (the length matcher). An entry holds its reference, so that its address
// names it; the references are taken as unchanged while the memo is in use.
// The entries lie in one list, found through an open-addressed table of their positions.
class EventPortLookup;

class EventPoseMemo {
public:
    struct Entry {
        std::shared_ptr<const Reference> reference;
        std::optional<PortPose> entry;
        std::optional<PortPose> exit;
    };

    const Entry* find(const Reference* reference) const;
    // Adds the poses of a reference not held yet.
    void add(const std::shared_ptr<const Reference>& reference, const std::optional<PortPose>& entry,
             const std::optional<PortPose>& exit);
    std::size_t size() const { return entries_.size(); }
    // `event_pose` of a placed port: for a reference turned by whole quarter turns at scale 1 from the port
    // turned once per component, name and orientation, then moved to the reference's origin.
    std::optional<PortPose> placed_port(const PathEvent& event, const std::string& name,
                                        const GeometryContext& context, EventPortLookup& lookup, bool exit);

private:
    std::size_t slot_of(const Reference* reference) const;

    // A port of a component placed at the origin by one orientation; `usable` when its turned centre is in
    // range (else the general placement answers).
    struct Turned {
        std::shared_ptr<const Component> component;
        const std::string* name = nullptr;
        int quarter = 0;
        bool reflection = false;
        bool usable = false;
        IntPoint center{0, 0};
        std::optional<PortPose> pose;
    };
    // Few: the orientations of the bends and S-bends of one group. Not added past a bound.
    std::vector<Turned> turned_;

    std::vector<Entry> entries_;
    // Position in `entries_` plus one; 0 for a free slot. Its size is a power of two, at least twice the entries.
    std::vector<uint32_t> slots_;
};

// Parts listed by `refinement_polygons` while a log is set, with the address of the result they belong to.
using RoutePartsLog = std::vector<std::pair<const OpticalRouterResult*, std::shared_ptr<const RouteParts>>>;

// The parts listed for one result, with what names that result: its net, its end ports and the references
// of its events (held, so that their addresses cannot be taken by other references).
struct KeptParts {
    std::shared_ptr<const RouteParts> parts;
    uint64_t net_key = 0;
    PortSlot source_port;
    PortSlot target_port;
    std::vector<std::shared_ptr<const Reference>> events;

    KeptParts() = default;
    KeptParts(const OpticalRouterResult& result, std::shared_ptr<const RouteParts> listed);
    // The parts, when they were listed for this result (same net, same end ports, same event references);
    // else none.
    const RouteParts* parts_of(const OpticalRouterResult& result) const;
};

// Kept by a caller that asks many collision questions of the same results (the length matcher), by position
// into them: the box of each cached polygon entry (`route_polygons_box`), the successful positions and the
// positions whose results hold crossings, both ascending. A question then reads the unchanged routes by their
// boxes alone and walks the events of the changed results and of those with crossings only.
struct CachedRoutes {
    std::vector<IntBox> boxes;
    std::vector<uint64_t> routed;
    std::vector<uint64_t> crossed;

    // The routed positions with boxes ordered by the lower edge of their boxes along one axis (0: x, 1: y),
    // with the widest of those boxes along it (never lowered) and the routed positions without a box apart.
    // Made by `assign` and `index`, kept up by `set`; a question then reads only the boxes whose lower edge
    // lies within its reach.
    std::vector<std::pair<int64_t, uint64_t>> by_edge;
    std::vector<uint64_t> boxless;
    uint64_t widest = 0;
    int axis = 0;
    bool indexed = false;
    // The boxes of the polygons a question is given for its changed positions (`known`), in their order; read
    // instead of measuring those polygons again while there are as many. Set and emptied by the caller.
    std::vector<IntBox> known_boxes;
    // Set by a caller that leaves polygons unmade until a question reads them: `fill` makes the cache entry of
    // a position whose polygons are still unmade (its box is kept already), `fill_known` every given entry
    // (`known`) still unmade (with `known_boxes`, the boxes of all). Both may report.
    std::function<void(uint64_t)> fill;
    std::function<void()> fill_known;

    // Every field from the results and their cached polygons (of the same size).
    void assign(const std::vector<OpticalRouterResult>& results, const std::vector<std::vector<Polygon>>& cache);
    // The fields of one position within the boxes: the box of its polygons, whether its result is routed and
    // whether it holds crossings.
    void set(uint64_t position, const std::vector<Polygon>& polygons, bool is_routed, bool has_crossings);
    void set_box(uint64_t position, const IntBox& box, bool is_routed, bool has_crossings);
    // Orders the routed positions by their boxes (after `boxes` and `routed` were filled directly).
    void index();
    // Appends the routed positions (within the boxes) whose boxes meet `reach` or are empty, ascending.
    void near(const IntBox& reach, std::vector<uint64_t>& positions) const;
};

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
    // While set, `refinement_polygons` reads the placed components' polygons from here (and adds them).
    PlacedPolygonMemo* placed_memo = nullptr;
    // While set (with `placed_memo`), `refinement_polygons` adds the parts it lists here.
    RoutePartsLog* parts_log = nullptr;
    // While set, walks read and add the poses of bend and S-bend events here.
    EventPoseMemo* pose_memo = nullptr;
    // By position in the results `build_routes` receives: the parts listed for a result (kept by the length
    // matcher for the changes it accepts). A result they name, without crossings, is built from them instead
    // of being walked again; the others are walked. Cleared when `build_routes` ends.
    std::vector<KeptParts> kept_parts;
    // Where `Reference::connect` puts a section joined to a port, relative to that port's centre. It depends
    // only on the section's first port (centre, direction, inversion, PortSpec) and the joined port's
    // direction, inversion and PortSpec, so each such case is connected once. An entry keeps both PortSpecs
    // alive so that their addresses name them. PortSpecs are taken as unchanged from the start of a matching
    // to the end of the `build_routes` that follows it; the entries are dropped at both.
    struct SectionPlacement {
        std::shared_ptr<PortSpec> own_spec, spec;
        IntPoint shift{};
        double rotation = 0.0;
        double scaling = 1.0;
        bool x_reflection = false;
    };
    using SectionPlacementKey =
        std::tuple<int64_t, int64_t, double, bool, const PortSpec*, double, bool, const PortSpec*>;
    std::map<SectionPlacementKey, SectionPlacement> section_placements;

    RouteBuilder(std::shared_ptr<Model> inner_model, StraightFactory straight_factory, SBendFactory s_bend_factory,
                 std::vector<Polygon> obstacles, std::vector<Layer> collision_layers, int64_t collision_offset,
                 bool refine_routes, const GeometryContext& context);

    // Builds the routes of every successful result into the container; stops at the first failure (routes
    // built before stay). Crossings are first copied into the routes they cross.
    void build_routes(Component& container, std::vector<OpticalRouterResult>& results, const OpticalRouter& router,
                      ErrorHandler& error, bool no_matching);
    bool reconstruct_route(Component& container, const OpticalRouterResult& result, const OpticalRouter& router,
                           ErrorHandler& error);
    // The route of a result without crossings built from its listed parts, as `reconstruct_route` builds it.
    void place_route(Component& container, const OpticalRouterResult& result, const RouteParts& parts);
    // Removes end S-bends where an S-bend of the router next to the end can absorb them or the end can
    // slide sideways, when that adds no collision; changes the results in place.
    void refine_route_ends(std::vector<OpticalRouterResult>& results, const OpticalRouter& router, ErrorHandler& error);
    // The placed parts of the route in the order reconstruction adds them (bends and sections of every
    // piece; crossings left out), without building its components.
    bool route_parts(const OpticalRouterResult& result, const OpticalRouter& router,
                     std::vector<std::shared_ptr<Reference>>& parts, ErrorHandler& error);
    // Joins a back-facing port to a forward-facing one by a straight or an S-bend in the component.
    bool connect_direct(Component& component, const Port& from, const Port& to, ErrorHandler& error);
    // The straight or S-bend that joins them, placed; none when they already meet or on an error.
    std::shared_ptr<Reference> direct_section(const Port& from, const Port& to, ErrorHandler& error);
    std::shared_ptr<Reference> direct_section(const PortPose& from, const PortPose& to, ErrorHandler& error);

    // ---- collision checks ----
    std::vector<Polygon> collision_polygons(const Component& component, ErrorHandler& error) const;
    std::vector<Polygon> reference_collision_polygons(const Reference& reference, ErrorHandler& error) const;
    // The route's polygons on the collision layers as reconstruction builds it (crossings left out).
    std::vector<Polygon> refinement_polygons(const OpticalRouterResult& result, const OpticalRouter& router,
                                             ErrorHandler& error);
    // The placed polygons of one part, as `refinement_polygons` adds them for a collision layer (its index;
    // 0 and none when every layer counts), read through `placed_memo` (which must be set) and appended.
    void part_polygons(const Reference& part, const Layer* layer, std::size_t layer_index, std::vector<Polygon>& out,
                       ErrorHandler& error);
    // The box of the polygons `part_polygons` adds, merged into `box`, when it places them exactly (one
    // placement by quarter turns and whole grid steps, every item with a positive area): their bounds are
    // then their items' boxes moved. False, with `box` unchanged, otherwise or after a report (the memo entry
    // is made as `part_polygons` makes it).
    bool part_box(const Reference& part, const Layer* layer, std::size_t layer_index, IntBox& box,
                  ErrorHandler& error);
    // The box of each polygon `part_polygons` adds, appended in its order, when it places them exactly (as
    // `part_box`, which it follows for the memo entry). False, with nothing appended, otherwise or after a
    // report.
    bool placed_boxes(const Reference& part, const Layer* layer, std::size_t layer_index, std::vector<IntBox>& boxes,
                      ErrorHandler& error);
    // Whether the candidates at the changed positions collide anew with obstacles, unchanged routes or
    // crossings; true also when an error was reported. `known` may hold the candidates' polygons made
    // before (by position); the others are made here and go to `output`. `cached`, when its boxes are of the
    // cache's size, describes the results and the cache as `CachedRoutes::assign` makes it (and its
    // `known_boxes`, when as many as `known`, the boxes of those polygons).
    bool find_route_collisions(const std::vector<OpticalRouterResult>& results,
                               const std::vector<OpticalRouterResult>& candidates, const std::vector<uint64_t>& changed,
                               const std::vector<std::shared_ptr<Reference>>& removed_crossings,
                               const std::vector<std::shared_ptr<Reference>>& added_crossings,
                               const OpticalRouter& router, const std::vector<std::vector<Polygon>>& cache,
                               ErrorHandler& error,
                               std::vector<std::pair<uint64_t, std::vector<Polygon>>>* output = nullptr,
                               const std::vector<std::pair<uint64_t, std::vector<Polygon>>>* known = nullptr,
                               const CachedRoutes* cached = nullptr);
    // Whether two routes of the group (one of them changed) come closer than the clearance; true also on
    // an error. Polygons made before may come in `known` (changed positions) and `cache` (the others, by
    // position); the rest are made from the results. `cached`, with boxes of the cache's size and
    // `known_boxes` as many as `known`, gives their boxes, and its hooks make those left unmade when a pair
    // comes near.
    bool find_group_overlaps(const std::vector<OpticalRouterResult>& results, const std::vector<uint64_t>& group,
                             const std::vector<uint64_t>& changed, const OpticalRouter& router, ErrorHandler& error,
                             const std::vector<std::vector<Polygon>>* cache = nullptr,
                             const std::vector<std::pair<uint64_t, std::vector<Polygon>>>* known = nullptr,
                             const CachedRoutes* cached = nullptr);

private:
    // The work of `build_routes`, before it drops the kept parts and the placements.
    void build_listed_routes(Component& container, std::vector<OpticalRouterResult>& results,
                             const OpticalRouter& router, ErrorHandler& error, bool no_matching);
    // Places a fresh reference of the section (its first port joined to `from`) as `Reference::connect`
    // does, from `section_placements` when it holds the case.
    bool place_section(Reference& reference, const std::shared_ptr<Component>& section, const PortPose& from,
                       ErrorHandler& error);
    // Walks the route's events, handing its pieces and placed parts to the sink.
    template <class Sink>
    bool walk_route(const OpticalRouterResult& result, const OpticalRouter& router, Sink& sink, ErrorHandler& error);
};

// Bounding box of the non-empty polygons; empty when there are none.
IntBox route_polygons_box(const std::vector<Polygon>& polygons);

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

// Whether the route holds or crosses a crossing (its components are then split at each crossing).
bool has_crossing(const OpticalRouterResult& result);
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
// The ports of event components by name, for one walk (whose events hold their components): the last
// component and name asked for as an entry and as an exit. Names are told apart by their address.
class EventPortLookup {
public:
    const Port* find(const Component& component, const std::string& name, bool exit);

private:
    struct Slot {
        const Component* component = nullptr;
        const std::string* name = nullptr;
        const Port* port = nullptr;
    };
    Slot slots_[2];
};

// The same ports as poses; `direction` is the input direction of the current port.
std::optional<PortPose> event_pose(const PathEvent& event, const std::string& name, const GeometryContext& context,
                                   EventPortLookup* lookup = nullptr, bool exit = false);
std::optional<PortPose> event_entry_pose(const PathEvent& event, const OpticalRouterResult& result,
                                         const OpticalRouter& router, double direction,
                                         EventPortLookup* lookup = nullptr);
std::optional<PortPose> event_exit_pose(const PathEvent& event, const OpticalRouter& router, double direction,
                                        EventPortLookup* lookup = nullptr);
// Both, read from the memo (when given) for bend and S-bend events, whose poses depend on their reference
// alone.
void event_poses(const PathEvent& event, const OpticalRouterResult& result, const OpticalRouter& router,
                 double direction, EventPortLookup& lookup, EventPoseMemo* memo, std::optional<PortPose>& entry,
                 std::optional<PortPose>& exit);

// ---- refinement of route ends (route_refinement.cpp) ----

// The offset of the device port from the route's first (start) or last (end) grid point; none for
// directions that do not face each other.
std::optional<FacingOffset> endpoint_alignment(const OpticalRouterResult& result, bool at_end,
                                               const GeometryContext& context);
// Every gap between consecutive placed parts is a straight run.
bool gaps_are_straight(const OpticalRouterResult& result, const OpticalRouter& router);
// A copy whose events hold copies of the references; a reference shared by events stays shared.
std::vector<OpticalRouterResult> clone_results(const std::vector<OpticalRouterResult>& results);
// The candidates: the router's S-bend next to the end removed; the element next to the end slid so that
// the end is straight (with the routes holding that element as `changed`); a two-section route slid so
// that only the end named by `at_end` keeps an S-bend.
bool remove_end_s_bend(const std::vector<OpticalRouterResult>& results, std::size_t i, bool at_end,
                       const OpticalRouter& router, std::vector<OpticalRouterResult>& candidate);
bool shift_end_element(const std::vector<OpticalRouterResult>& results, std::size_t i, bool at_end,
                       const FacingOffset& alignment, const OpticalRouter& router,
                       std::vector<OpticalRouterResult>& candidate, std::vector<uint64_t>& changed,
                       std::vector<std::shared_ptr<Reference>>& removed_crossings,
                       std::vector<std::shared_ptr<Reference>>& added_crossings);
bool shift_straight_route(const std::vector<OpticalRouterResult>& results, std::size_t i, bool at_end,
                          const OpticalRouter& router, std::vector<OpticalRouterResult>& candidate);

// Whether the new polygons, grown by the clearance, meet the others where the old ones did not.
bool introduces_collision(const std::vector<Polygon>& old_polygons, const std::vector<Polygon>& new_polygons,
                          const std::vector<Polygon>& others, int64_t clearance, const GeometryContext& context,
                          ErrorHandler& error);

}  // namespace lumo
