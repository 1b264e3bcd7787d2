#pragma once

// Lengths of routed nets along their path events, in the units of the caller's measure: placed sections
// (bends, 45-degree bends, S-bends) are measured by a length callable, straight connections between them
// by their length times the straight index of their axis. The walk also records the legs between events,
// where inserts may lengthen the route.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/error_handler.h"
#include "design/port.h"
#include "routing/matching/geometric_matching.h"
#include "routing/builder/port_pose.h"
#include "routing/optical/router_results.h"
#include "routing/builder/section_factories.h"

namespace lumo {

class Component;
class OpticalRouter;
struct EventPoseMemo;

// The length of a section component in the caller's units; false when it could not be measured (the
// caller's own failure, which then stops the matching).
using SectionLength = std::function<bool(const std::shared_ptr<Component>&, double&)>;

struct SectionMeasurer {
    SectionLength length;
    double x_index = 1.0;
    double y_index = 1.0;
    // Section component -> its copy turned by 90 degrees, made once per group.
    std::map<const Component*, std::shared_ptr<Component>> turned;
    // While set, measures read and add the poses of bend and S-bend events here.
    EventPoseMemo* poses = nullptr;
};

// A connection between two consecutive ports of a walk where no event lies.
struct MeasuredLeg {
    double length = 0.0;
    // Index in RouteMeasure::ports of its first port; it ends at the next one.
    std::size_t port = 0;
    // Index of the path event it leads into; the number of events for the last leg.
    std::size_t event = 0;
    // The total before this leg was added, and the event's own length added after it (`owned`): the
    // steps of the sum in their order, so that a walk sharing them can add them again.
    double before = 0.0;
    double own = 0.0;
    bool owned = false;
};

struct RouteMeasure {
    double total = 0.0;
    // bend90 events.
    int32_t bends = 0;
    // The source port, the entry and exit port of every event, the target port.
    std::vector<PortPose> ports;
    // The first and the last leg are the access connections; only the others may host inserts.
    std::vector<MeasuredLeg> legs;
};

// Walks the result from its source to its target port and appends to `measure`. Failures are reported
// ("Cannot measure a route ...") and give false, or give false silently when the length callable failed.
bool measure_route(const OpticalRouterResult& result, const OpticalRouter& router, SectionMeasurer& measurer,
                   const SBendFactory& sbend_factory, const StraightIndex& index, RouteMeasure& measure,
                   ErrorHandler& error);
// The total and the bend90 count that `measure_route` gives for `changed`: the measured result with
// `added` events inserted before the event that leg `leg` of its measure leads into (a bend90 or S-bend,
// or its last section). Only the connections and events around the inserted ones are walked; the other
// steps are read from the measure and added in the same order, so the sum is the same. False (without a
// report) when the result does not have that shape or holds crossings; false with a report as
// `measure_route` fails.
bool measure_insert(const OpticalRouterResult& changed, const RouteMeasure& measure, std::size_t leg,
                    std::size_t added, const OpticalRouter& router, SectionMeasurer& measurer,
                    const SBendFactory& sbend_factory, const StraightIndex& index, double& total, int32_t& bends,
                    ErrorHandler& error);
// The length of the connection from port `from` to port `to` (facing each other).
bool measure_connection(const Port& from, const Port& to, SectionMeasurer& measurer, const SBendFactory& sbend_factory,
                        const StraightIndex& index, double& length, ErrorHandler& error);
bool measure_connection(const PortPose& from, const PortPose& to, SectionMeasurer& measurer,
                        const SBendFactory& sbend_factory, const StraightIndex& index, double& length,
                        ErrorHandler& error);
// The length of one section; axis 1 means that it runs along y, and with different indices its copy
// turned by 90 degrees is measured instead. An empty component measures 0.
bool measure_section(SectionMeasurer& measurer, const std::shared_ptr<Component>& component, int axis, double& length);

}  // namespace lumo
