#pragma once

// Geometric path-length matching of finished route components: detour stubs spliced into straight
// sections, parametric routes rebuilt through waypoints (U-shifts, nested detours of clusters, census
// inserts, bus rides), collision and spacing checks, and the undo of every change a group cannot keep.
// Coordinates and lengths are doubles in μm (database units divided by 100000) unless a name says otherwise;
// measured lengths and targets are in the units of the matching objective.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"
#include "geometry/polygon.h"
#include "routing/matching/match_inserts.h"
#include "routing/matching/path_length_matching.h"

namespace lumo {

class Component;
class Port;
class Reference;

using CentreLine = std::vector<DoublePoint>;

// Modal index of straight waveguides running along x and along y.
struct StraightIndex {
    double x = 1.0;
    double y = 1.0;
};

// What one call matches and how: read only during the call.
struct SpliceContext {
    // The group; a route's position here is its index in entries, notes and reports.
    std::vector<std::shared_ptr<Component>> routes;
    std::vector<double> targets;
    // Per route; a missing value counts as 0 (bend radius measured from the route).
    std::vector<double> radius;
    // Per route: rebuilt through `apply_waypoints`; a missing value counts as false.
    std::vector<uint8_t> parametric;
    std::vector<DoubleBox> obstacle_boxes;
    // Database units.
    std::vector<Polygon> obstacle_polygons;

    std::function<double(const std::shared_ptr<Component>&)> measure_length;
    // Null on failure.
    std::function<std::shared_ptr<Component>(const Port&, const Port&, double)> make_stub;
    std::function<bool(const std::shared_ptr<Component>&, const CentreLine&)> apply_waypoints;
    std::function<bool(uint64_t)> revert_route;
    // May be empty.
    std::function<bool()> is_interrupted;

    double tolerance = 0.0;
    DoublePoint straight_index{1.0, 1.0};
    double spacing = 0.0;
    // Not above 0: no spacing floor.
    double min_gap = 0.0;
    // The bend contract's stored value (`BendContract`): 0 free, 1 equal_added, 2 equal.
    uint8_t bends = 0;
    DoublePoint insert_index{1.0, 1.0};
    GeometryContext geometry;

    BendContract contract() const { return static_cast<BendContract>(bends); }
    // The configured grid in μm.
    double grid_step() const { return from_database(geometry.grid); }
};

// A straight section of a route where a detour can be placed.
struct SpliceCell {
    bool valid = false;
    uint64_t section = 0;
    // 0 along x, 1 along y.
    int32_t axis = 0;
    double offset = 0.0;
    double lo = 0.0;
    double hi = 0.0;
    double length = 0.0;
    double lo_offset = 0.0;
    double hi_offset = 0.0;
    // The section's ports in chain order; null when absent.
    std::shared_ptr<Port> start_port;
    std::shared_ptr<Port> end_port;
    std::shared_ptr<Reference> section_reference;
};

// A route that needs length (made by the driver only).
struct SpliceEntry {
    uint64_t index = 0;
    std::shared_ptr<Component> route;
    CentreLine polyline;
    double target = 0.0;
    // (target - current length) / straight index across the cell axis.
    double deficit = 0.0;
    double bend_radius = 10.0;
    bool parametric = false;
    SpliceCell cell;
    // The stub placed into the route; set exactly while one is in place.
    std::shared_ptr<Component> inserted;
    // The section reference the stub replaced.
    std::shared_ptr<Reference> replaced;
    // Rebuilt through the waypoint callback and not reverted.
    bool applied = false;
};

// Working state of one call, shared by the strategies.
struct SpliceState {
    std::map<uint64_t, CentreLine> polylines;
    // Routes at their target before any change.
    std::vector<std::pair<uint64_t, CentreLine>> settled;
    std::vector<DoubleBox> obstacles;
    std::vector<std::string> notes;
    // Entry positions left for the u-shift.
    std::vector<uint64_t> unplaced;
    int32_t matched = 0;
};

struct SpliceReport {
    bool handled = false;
    std::string notes;
    std::vector<double> targets;
    // One per route in completed reports; empty otherwise.
    std::vector<uint8_t> changed;
};

// ---- Route sections and bends ----

struct RouteSection {
    // Placed copies of the section's ports where the chain enters and leaves it.
    std::shared_ptr<Port> entry;
    std::shared_ptr<Port> exit;
    std::shared_ptr<Reference> reference;
};

// Bend names and counts in order of first appearance.
using BendCensusList = std::vector<std::pair<std::string, uint64_t>>;

// Exactly two planar ports and no 3D port: their names in name order.
bool two_port_names(const Component& component, std::string& first, std::string& second);
// Apart along both axes and not opposed (a 90-degree bend; an S-bend is not a corner).
bool is_corner(const Port& a, const Port& b);
// Parametric data with a function name.
bool is_parametric_component(const Component& component);
// The route's sections ordered from "P0" to "P1"; false when they do not chain.
bool route_sections(const Component& route, std::vector<RouteSection>& chain, const GeometryContext& context);
// Corner sections, counting the inner corners of parametric detours.
uint64_t count_route_bends(const Component& route, const GeometryContext& context);
void census_add(BendCensusList& census, const std::string& name, uint64_t amount);
// Bends named "bend90_r<r>" and "s_bend_dy<dy>" over the references in stored order.
BendCensusList route_bend_census(const Component& route, const GeometryContext& context);
// The radius when above 0, else the largest radius of the route's corners, else 10.
double route_bend_radius(const Component& route, double radius, const GeometryContext& context);
// The first measurable corner of the routes, else a quarter circle of radius R at the mean index.
BendGeometry measure_bend_geometry(const std::vector<std::shared_ptr<Component>>& routes,
                                   const std::function<double(const std::shared_ptr<Component>&)>& measure,
                                   double radius, const DoublePoint& index, const GeometryContext& context);

// ---- Centre lines and insert cells ----

struct LineRun {
    uint64_t segment = 0;
    uint64_t axis = 0;
    double offset = 0.0;
    double lo = 0.0;
    double hi = 0.0;
    double length = 0.0;
    double lo_offset = 0.0;
    double hi_offset = 0.0;
};

// "P0", one point per bend (two per S-bend), "P1"; false when the sections do not chain.
bool route_centre_line(const Component& route, CentreLine& line, const GeometryContext& context);
// The segments running along x or y (across drift at most a third of the length).
std::vector<LineRun> centre_line_runs(const CentreLine& line);
// The longest straight section at least 2b + a long (b = `margin`, then 2); not valid when none.
SpliceCell find_insert_cell(const Component& route, double length, double margin, const GeometryContext& context);
CentreLine snap_points_to_grid(const CentreLine& points, const GeometryContext& context);
// Grid-snapped midpoints of the segments at least `minimum` long.
CentreLine centre_line_waypoints(const CentreLine& points, double minimum, const GeometryContext& context);
CentreLine to_user_points(const std::vector<IntPoint>& points);
CentreLine trombone_points_um(const DoublePoint& from, const DoublePoint& to, double centre, double width,
                              double depth, int axis, int32_t count, double gap, const GeometryContext& context);
// Lead-in, ramp foot, plateau (two points), ramp foot, lead-out of a bump of `height` centred at along `centre`.
CentreLine bump_points(const DoublePoint& from, const DoublePoint& to, double centre, double width, double height,
                       bool along_y);
std::vector<double> linspace(double a, double b, std::size_t count);
// Stable: nearest to x first.
std::vector<double> sort_by_distance(std::vector<double> values, double x);

// ---- Splice edits and checks ----

// Replaces the cell's section by a stub between its ports; false (nothing changed) when none is made.
bool insert_stub(SpliceEntry& entry, const SpliceContext& context);
void remove_stub(SpliceEntry& entry);
// One flag per route: its polygons (grown by the clearance) overlap the obstacles (unless `routes_only`)
// or another route. Empty after an error.
std::vector<bool> route_collision_flags(const SpliceContext& context, ErrorHandler& error, double clearance,
                                        bool routes_only);
// Routes closer than `min_gap` to another route (clearance min_gap / 2); all clear without a floor.
std::vector<bool> spacing_flags(const SpliceContext& context, ErrorHandler& error);
// Both of the above (collisions at clearance 0, spacing at half the minimal gap) from one collection of the
// routes' polygons; false (and both empty) after an error.
bool group_check_flags(const SpliceContext& context, ErrorHandler& error, std::vector<bool>& collisions,
                       std::vector<bool>& spacing);
// The caller asked to stop: recorded as an error (the first error stays).
bool check_interrupt(const SpliceContext& context, ErrorHandler& error);
// Asked without recording.
bool interrupted(const SpliceContext& context);
std::string join_notes(const std::vector<std::string>& notes);
// A parameter x with |F(x) - target| within the tolerance, by secant steps from x0 and x1 and probes of
// +-1, +-2 steps around the best; `value` holds the last evaluation (the probe leaves the geometry in that
// state). A value that is not finite (an interrupted probe) ends the search.
double solve_parameter(double target, const std::function<double(double)>& probe, double x0, double x1,
                       double tolerance, double step, double& value);

// ---- Obstacle boxes ----

// The bounds of the component's own structures (layer order, stored order), or its whole bounding box when
// it has none; stops at an error with what was gathered.
std::vector<DoubleBox> component_obstacle_boxes(const Component& component, const GeometryContext& context,
                                                ErrorHandler& error);
// The obstacle boxes of the components the container references directly, placed by each reference (every
// element of a repetition), skipping references to the routes and to components holding a route.
std::vector<DoubleBox> host_obstacle_boxes(const Component& container,
                                           const std::vector<std::shared_ptr<Component>>& routes,
                                           const GeometryContext& context, ErrorHandler& error);

// ---- Strategies and the driver ----

// Takes back every stub and every applied rebuild (matched counts stay).
void revert_all(std::vector<SpliceEntry>& entries, const SpliceContext& context);
bool u_shift(SpliceEntry& entry, const std::vector<DoubleBox>& obstacles, const std::vector<CentreLine>& others,
             const SpliceContext& context);
int32_t match_cluster(const std::vector<uint64_t>& cluster, std::vector<SpliceEntry>& entries, SpliceState& state,
                      const SpliceContext& context);
bool match_ride_bus(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                    double& bus_target, ErrorHandler& error);
SpliceReport match_census(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                          ErrorHandler& error);
SpliceReport match_geometry(const SpliceContext& context, ErrorHandler& error);

}  // namespace lumo
