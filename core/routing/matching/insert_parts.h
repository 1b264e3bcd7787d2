#pragma once

// The parts and polygons of a result lengthened by an insert, made from those listed for the result it
// copies: the result differs only on the leg that holds the insert, so the parts before and after that leg
// (the same references, placed the same) and their polygons are taken over, and only the inserted events
// and the connections next to them are walked, placed and flattened. The outcome is what
// `RouteBuilder::route_parts` and `RouteBuilder::refinement_polygons` (with a placed-polygon memo) give for
// the lengthened result.

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

#include "base/error_handler.h"
#include "geometry/polygon.h"
#include "routing/builder/port_pose.h"
#include "routing/builder/route_builder.h"
#include "routing/builder/route_measure.h"
#include "routing/optical/router_results.h"

namespace lumo {

class OpticalRouter;

// Where a result made by an insert comes from: the measure of the result it copies, the leg of that
// measure that holds the insert, and the number of events inserted before the event the leg leads into.
struct InsertOrigin {
    const RouteMeasure* measure = nullptr;
    std::size_t leg = 0;
    std::size_t added = 0;
};

// How the listed parts carry over: parts [0, head) stay in front, [head, head + held) (the event the leg
// leads into, unless that is the last section) follow the inserted events, [tail, end) stay at the end;
// the connection into that event ([head + held, tail)) is made again. Per collision layer (in the order of
// `refinement_polygons`): where its polygons start and how many belong to the front, the held event, the
// connection and the end.
struct InsertReuse {
    std::size_t head = 0;
    std::size_t held = 0;
    std::size_t tail = 0;
    bool last = false;
    // The walk's pose where the leg starts (facing forward).
    PortPose start;
    std::vector<std::array<std::size_t, 5>> blocks;
};

// Whether the lengthened result `changed` can be made from the listed parts and polygons of the result it
// copies (no crossings; the events around the insert bends or S-bends; every part's polygons in the
// builder's memo; the listing of the expected shape). Nothing is made or reported.
bool plan_insert_reuse(const RouteBuilder& builder, const OpticalRouterResult& changed, const InsertOrigin& origin,
                       const RouteParts& listed, const std::vector<Polygon>& listed_polygons, InsertReuse& reuse);
// The same from the number of polygons of each listed part on each layer (layer by layer, `listed.size()`
// a layer): the copied polygons may be unmade and the parts need no memo entry.
bool plan_insert_reuse(const RouteBuilder& builder, const OpticalRouterResult& changed, const InsertOrigin& origin,
                       const RouteParts& listed, const std::vector<std::size_t>& part_counts, InsertReuse& reuse);

// What `make_insert_polygons` places for the parts `make_insert_parts` made: the blocks of the copied
// result's polygons (`InsertReuse::blocks`) around the new parts [head, made_end) and [gap_begin, gap_end),
// and, when the polygons were left unmade, their box (`route_polygons_box` of them).
struct InsertPolygons {
    bool unmade = false;
    std::vector<std::array<std::size_t, 5>> blocks;
    std::size_t head = 0;
    std::size_t made_end = 0;
    std::size_t gap_begin = 0;
    std::size_t gap_end = 0;
    IntBox box = IntBox::empty();
};

// The copied result's polygons while they are unmade: the box of each (as many as it holds, in order) and
// what makes them, into the vector given as the copied polygons, when they are read.
struct UnmadeListed {
    const std::vector<IntBox>* boxes = nullptr;
    std::function<bool()> make;
};

// The parts and polygons of `changed` after a successful plan. False with the walk's or the placement's
// report on a failure. With `later`, the polygons are left unmade when every new part is placed exactly
// (`RouteBuilder::part_box`): `later` then holds what makes them and their box (`polygons` stays empty).
// With `unmade`, the copied polygons are read through it.
bool make_insert_parts(RouteBuilder& builder, const OpticalRouter& router, const OpticalRouterResult& changed,
                       const InsertOrigin& origin, const InsertReuse& reuse, const RouteParts& listed,
                       const std::vector<Polygon>& listed_polygons, RouteParts& parts, std::vector<Polygon>& polygons,
                       ErrorHandler& error, InsertPolygons* later = nullptr, const UnmadeListed* unmade = nullptr);

// The polygons `make_insert_parts` makes, from its parts, its plan and the copied result's polygons (the
// builder's memo as it left it); appended. False with the placement's report (nothing appended).
bool make_insert_polygons(RouteBuilder& builder, const RouteParts& parts, const InsertPolygons& plan,
                          const std::vector<Polygon>& listed_polygons, std::vector<Polygon>& polygons,
                          ErrorHandler& error);

}  // namespace lumo
