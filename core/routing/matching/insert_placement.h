#pragma once

// Inserts that lengthen a routed net on one of its legs (trombones, staircases and shallow S-bend dips):
// their planning on a measured route, their placement as new path events of a copy of the router result,
// shared windows of nested trombones over several nets, and arms of a bus ride rebuilt as results.
// Along and across coordinates, widths and depths in μm; lengths in the units of the caller's measure.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/units.h"
#include "routing/matching/match_inserts.h"
#include "routing/builder/route_measure.h"
#include "routing/optical/router_results.h"

namespace lumo {

class OpticalRouter;

struct InsertPlan {
    bool planned = false;
    // Why planning failed ("insert: ..."); empty when planned.
    std::string notes;
    // Index of the leg in RouteMeasure::legs.
    std::size_t leg = 0;
    InsertKind kind = InsertKind::Trombone;
    // Trombones side by side (1 for the other kinds).
    int32_t count = 1;
    // Signed by side; for a shallow insert the lateral offset of its S-bends.
    double depth = 0.0;
    double centre = 0.0;
    // Along coordinates of the leg's ends, lo <= hi.
    double lo = 0.0;
    double hi = 0.0;
    // R + 2: straight kept free at each end of the leg.
    double margin = 0.0;
    // Across coordinate of the leg at its first end.
    double level = 0.0;
    double width = 0.0;
    // Between neighbouring trombones; for a shallow insert the straight between its two S-bends.
    double spacing = 0.0;
    // 0 along x, 1 along y.
    int32_t axis = 0;
};

// The longest axis-aligned leg between the router's own events (never an access leg) that holds the
// insert with the margins, and for trombones and staircases the depth on the grid whose added length is
// nearest to the deficit (at least 2R). `count` at least 1.
InsertPlan plan_insert(const RouteMeasure& measure, double deficit, InsertKind kind, int32_t count, double width,
                       const BendGeometry& geometry, double gap, const GeometryContext& context);
// One trombone reaching the target.
InsertPlan plan_trombone(const RouteMeasure& measure, double target, const BendGeometry& geometry, double gap,
                         const GeometryContext& context);
// An insert carrying exactly `bends` bends: bends/4 trombones for a positive multiple of 4, a staircase
// for 6, none otherwise ("insert: no insert carries K bends").
InsertPlan plan_insert_with_bends(const RouteMeasure& measure, double target, int32_t bends,
                                  const BendGeometry& geometry, double gap, const GeometryContext& context);

// The 90-degree bends at the interior points of an axis-aligned polyline (database units), appended to
// `events`; false at a slanted segment, a point without a turn, or a bend that cannot be placed.
bool corner_events(const std::vector<IntPoint>& points, const OpticalRouter& router, std::vector<PathEvent>& events);

// What a dip of two S-bends of a lateral offset (database units) adds to a leg along the axis (1: y,
// negative: mean index), and its span along the leg in μm. False without an S-bend for that offset.
bool dip_added_length(OpticalRouter& router, SectionMeasurer& measurer, int64_t offset, const BendGeometry& geometry,
                      int axis, double& added, double& span);

// A copy of the source result with the insert's events before the event its leg leads into. Reports
// ("Cannot apply an insert that was not planned.", "Cannot open the access connection of a route.",
// "Cannot place an insert corner.", "Cannot place a shallow insert.") and leaves the output alone on
// failure.
bool apply_insert(const OpticalRouterResult& source, const RouteMeasure& measure, const InsertPlan& plan,
                  OpticalRouter& router, OpticalRouterResult& output, ErrorHandler& error);

struct WindowPlan {
    bool planned = false;
    std::string notes;
    // One plan per net, in input order.
    std::vector<InsertPlan> inserts;
};

// Nested trombones at one along position for the short nets of a bundle: the net furthest towards the
// side (+1 or -1) gets the widest one. `gap` is the group's gap (5 when not set). `nets`, when given, keeps
// the nets' own trombones (which do not depend on the side) for a call on the same nets and targets: they
// are planned and kept there when it is empty, else read from it.
WindowPlan plan_shared_window(const std::vector<RouteMeasure>& measures, const std::vector<double>& targets,
                              const BendGeometry& geometry, double gap, double side, const GeometryContext& context,
                              std::vector<InsertPlan>* nets = nullptr);

// A copy of the source result re-routed along the points (database units; the first and last replaced by
// the origins of its end sections): the end sections and the bends of the polyline. False when the result
// or the points do not allow it.
bool rebuild_arm(const OpticalRouterResult& source, std::vector<IntPoint> points, const OpticalRouter& router,
                 OpticalRouterResult& output);

}  // namespace lumo
