/*
 * Adds up the length of a routed connection, each part weighted by the index of the axis it mainly
 * runs along or measured by the SectionMeasurer's callback. measure_route walks the path events
 * from the source port to the target port and records a leg into each event, the event's own
 * length and the running total. Gaps between poses go through measure_connection, which treats
 * them as a straight or an s-bend, and components go through measure_section. measure_insert
 * relies on the legs and ports of an earlier measure_route to re-measure only the stretch where
 * events were inserted, so that record must belong to the result before the insertion.
 */
#include "routing/builder/route_measure.h"

#include <cmath>
#include <cstdlib>

#include "base/units.h"
#include "design/component.h"
#include "design/reference.h"
#include "routing/optical/optical_router.h"
#include "routing/builder/route_builder.h"
#include "routing/optical/routing_grid.h"

namespace lumo {

namespace {

// 1 when the displacement runs mainly along y.
int displacement_axis(const IntPoint& a, const IntPoint& b) {
    // Converted to double before subtracting, so distant coordinates cannot overflow the integer
    // type. Equal displacements count as x.
    const double dx = std::fabs(double(b.x) - double(a.x));
    const double dy = std::fabs(double(b.y) - double(a.y));
    return dx < dy ? 1 : 0;
}

}  // namespace

// Measures a component lying along the given axis. A null component has length 0 and counts as
// success. An empty length callback gives false without a message, since no ErrorHandler is passed
// in.
bool measure_section(SectionMeasurer& measurer, const std::shared_ptr<Component>& component, int axis, double& length) {
    length = 0.0;
    if (!component) return true;
    std::shared_ptr<Component> measured = component;
    // The direction matters only if the two indices differ. In that case a component along y is
    // measured through a wrapper that places it turned by 90 degrees.
    if (axis == 1 && !(measurer.x_index == measurer.y_index)) {
        // Wrappers are cached by the component's address, so repeated measures reuse one object.
        // The wrapper's reference is built from the shared pointer to that same component.
        auto found = measurer.turned.find(component.get());
        if (found == measurer.turned.end()) {
            auto turned = std::make_shared<Component>(component->name + "_TURNED", component->technology);
            turned->references.push_back(std::make_shared<Reference>(component, IntPoint{0, 0}, 90.0, 1.0, false));
            found = measurer.turned.emplace(component.get(), std::move(turned)).first;
        }
        measured = found->second;
    }
    if (!measurer.length) return false;
    return measurer.length(measured, length);
}

bool measure_connection(const Port& from, const Port& to, SectionMeasurer& measurer, const SBendFactory& sbend_factory,
                        const StraightIndex& index, double& length, ErrorHandler& error) {
    return measure_connection(PortPose(from), PortPose(to), measurer, sbend_factory, index, length, error);
}

// Measures the gap between two poses that face each other: no lateral offset means a straight, any
// other offset an s-bend from the factory. A false result from the checks here comes with an error
// message.
bool measure_connection(const PortPose& from, const PortPose& to, SectionMeasurer& measurer,
                        const SBendFactory& sbend_factory, const StraightIndex& index, double& length,
                        ErrorHandler& error) {
    const std::optional<FacingOffset> facing = facing_offset(from, to);
    // A negative distance means the target lies behind the start. Zero is accepted, and without
    // lateral offset gives a length of 0.
    if (!facing || facing->along < 0) {
        error.set_error("Cannot measure a route: unconnectable path events.");
        return false;
    }
    const int axis = displacement_axis(from.center, to.center);
    if (facing->lateral == 0) {
        // A straight needs no component: 10 user units along x at an index of 2.4 give 24.
        length = from_database(facing->along) * (axis == 0 ? index.x : index.y);
        return true;
    }
    if (!sbend_factory) {
        error.set_error("Cannot measure a route: offset connection without an s-bend.");
        return false;
    }
    // The s-bend is built just to be measured, with the specification of the pose it starts from.
    // The axis taken from the two centers decides whether it is measured turned.
    std::shared_ptr<Component> s_bend = sbend_factory(facing->along, facing->lateral, from.spec, error);
    if (!s_bend || !error.ok()) return false;
    return measure_section(measurer, s_bend, axis, length);
}

// Appends ports and legs to measure and adds to its total and bends, so a failure midway leaves
// the part already walked in it. For the events section, bend, section it records four legs:
// source to first section, to the bend, to the last section, and on to the target.
bool measure_route(const OpticalRouterResult& result, const OpticalRouter& router, SectionMeasurer& measurer,
                   const SBendFactory& sbend_factory, const StraightIndex& index, RouteMeasure& measure,
                   ErrorHandler& error) {
    const std::vector<PathEvent>& events = result.path_events;
    if (events.size() < 2 || events.front().kind != PathEventKind::section ||
        events.back().kind != PathEventKind::section) {
        error.set_error("Cannot measure a route without both endpoint events.");
        return false;
    }
    if (!result.source_port || !result.target_port) {
        error.set_error("Cannot measure a route with missing endpoint ports.");
        return false;
    }
    const Port& source = *result.source_port;
    // At most two ports per event besides the ends, and one leg more than there are events.
    measure.ports.reserve(measure.ports.size() + 2 * events.size() + 2);
    measure.legs.reserve(measure.legs.size() + events.size() + 1);
    measure.ports.emplace_back(source);
    // The current port is kept as an index, since measure.ports grows during the walk.
    std::size_t current = measure.ports.size() - 1;
    // The first section's port turned back, where the walk leaves from after it.
    std::optional<PortPose> turned_section;
    EventPortLookup lookup;
    const auto add_leg = [&](const PortPose& from, std::size_t from_index, const PortPose& to, std::size_t event) {
        double length = 0.0;
        if (!measure_connection(from, to, measurer, sbend_factory, index, length, error)) return false;
        // Stores the total before this leg, which lets measure_insert resume the sum from here.
        // The own length stays 0 until the event has been measured.
        measure.legs.push_back({length, from_index, event, measure.total, 0.0, false});
        measure.total += length;
        return true;
    };
    for (std::size_t i = 0; i < events.size(); i++) {
        const PathEvent& event = events[i];
        if (event.kind == PathEventKind::section) {
            if (!event.reference) {
                error.set_error("Cannot measure a route: unresolved path event ports.");
                return false;
            }
            // A section event has no port of its own here, so its pose is made from the
            // reference's origin and rotation, with the source's specification and the opposite
            // inversion.
            PortPose section(event.reference->origin, event.reference->rotation, 0, source.spec, true,
                             !source.inverted, router.context);
            // This may refer to an element of measure.ports, so the leg is measured before
            // anything is pushed.
            const PortPose& from = turned_section ? *turned_section : measure.ports[current];
            if (!add_leg(from, current, section, i)) return false;
            // Facing back from the section's centre, with the same inversion.
            PortPose back = section;
            // The walk arrives at the section in one direction and leaves it in the other.
            back.input_direction += 180;
            const std::size_t section_index = measure.ports.size();
            measure.ports.push_back(std::move(section));
            // The stored port keeps the arriving direction and only turned_section holds the
            // leaving one. measure_insert depends on this and turns the stored port itself.
            if (i == 0) {
                turned_section.emplace(std::move(back));
                current = section_index;
                continue;
            }
            // Any section after the first ends the walk. The leg to the target uses events.size()
            // as its event index, one past the last event.
            if (!add_leg(back, section_index, PortPose(*result.target_port), events.size())) return false;
            measure.ports.emplace_back(*result.target_port);
            return true;
        }
        // The direction the walk leaves in is passed on for resolving which pose of the event is
        // its entry and which its exit.
        const double direction =
            turned_section ? turned_section->input_direction : measure.ports[current].input_direction;
        std::optional<PortPose> entry, exit;
        event_poses(event, result, router, direction, lookup, measurer.poses, entry, exit);
        if (!entry || !exit) {
            error.set_error("Cannot measure a route: unresolved path event ports.");
            return false;
        }
        const PortPose& from = turned_section ? *turned_section : measure.ports[current];
        if (!add_leg(from, current, *entry, i)) return false;
        // Copied out because entry is moved into measure.ports before the axis is computed.
        const IntPoint entry_center = entry->center;
        measure.ports.push_back(std::move(*entry));
        double own = 0.0;
        const int axis = displacement_axis(entry_center, exit->center);
        // A crossing counts as the straight distance between its poses, weighted by the index of
        // the dominant axis: dx = 3 and dy = 4 give 5 times index.y.
        if (event.kind == PathEventKind::crossing) {
            const double dx = from_database(exit->center.x - entry_center.x);
            const double dy = from_database(exit->center.y - entry_center.y);
            own = std::hypot(dx, dy) * (std::fabs(dx) >= std::fabs(dy) ? index.x : index.y);
        } else {
            // An event without a reference passes a null component and so adds nothing of its own.
            if (!measure_section(measurer, event.reference ? event.reference->component : nullptr, axis, own))
                return false;
            if (event.kind == PathEventKind::bend90) measure.bends++;
        }
        measure.total += own;
        // The last leg is the one add_leg just recorded, which led into this event. Setting owned
        // separates a measured length of 0 from no own length.
        measure.legs.back().own = own;
        measure.legs.back().owned = true;
        measure.ports.push_back(std::move(*exit));
        current = measure.ports.size() - 1;
        // From here the walk leaves from the exit just stored, no longer from the first section.
        turned_section.reset();
    }
    error.set_error("Cannot measure a route: the walk did not reach the goal.");
    return false;
}

namespace {

// The reference is required as well, because measure_insert reads the component through it without
// another check.
bool bend_or_s_bend(const PathEvent& event) {
    return event.reference && (event.kind == PathEventKind::bend90 || event.kind == PathEventKind::s_bend);
}

}  // namespace

// Computes the total and bends after `added` events were inserted at index `leg`, reusing the
// stored lengths before and after that place. False without an error means the shortcut does not
// apply; false with an error means measuring failed. total and bends are written only on success.
bool measure_insert(const OpticalRouterResult& changed, const RouteMeasure& measure, std::size_t leg,
                    std::size_t added, const OpticalRouter& router, SectionMeasurer& measurer,
                    const SBendFactory& sbend_factory, const StraightIndex& index, double& total, int32_t& bends,
                    ErrorHandler& error) {
    // The record must fit the changed result: one measured with 5 events needs 7 here when added
    // is 2. The first leg, out of the source port, and the last, into the target, cannot be split.
    const std::vector<PathEvent>& events = changed.path_events;
    // One leg into every event of the measured result and one to the target: no crossings.
    if (added == 0 || leg == 0 || leg + 1 >= measure.legs.size() || measure.legs.back().event + added != events.size() ||
        measure.legs.size() != measure.legs.back().event + 1 || measure.legs[leg].event != leg ||
        measure.legs[leg].port + 1 >= measure.ports.size() || !changed.source_port || !changed.target_port ||
        events.front().kind != PathEventKind::section || events.back().kind != PathEventKind::section ||
        !events.front().reference || !events.back().reference || has_crossing(changed))
        return false;
    const MeasuredLeg& split = measure.legs[leg];
    // With leg = 2 and added = 1, event 2 is new and the event formerly at 2 now sits at 3.
    const std::size_t into = leg + added;  // the event the leg led into, within `changed`
    const bool last = into + 1 == events.size();
    if (!last && !bend_or_s_bend(events[into])) return false;
    // The event before the split supplies the starting pose. For leg 1 that is the first section,
    // which needs no such check.
    if (leg > 1 && !bend_or_s_bend(events[leg - 1])) return false;
    for (std::size_t j = leg; j < into; j++)
        if (!bend_or_s_bend(events[j])) return false;

    // Already includes the own length of the event before the split, as measure_route adds it
    // before starting the next leg.
    double sum = split.before;
    // Starts from the full count, since an insertion removes no bend.
    int32_t count = measure.bends;
    // Where the walk leaves from: the first section's centre facing back, else the exit of the event before.
    PortPose from = measure.ports[split.port];
    // The first section is stored facing the way it was entered, so it is turned to face the way
    // the walk leaves.
    if (leg == 1) from.input_direction += 180;
    EventPortLookup lookup;
    std::optional<PortPose> entry, exit;
    const auto add_leg = [&](const PortPose& to) {
        double length = 0.0;
        if (!measure_connection(from, to, measurer, sbend_factory, index, length, error)) return false;
        sum += length;
        return true;
    };
    // The poses of event j and the leg into it.
    const auto add_leg_into = [&](std::size_t j) {
        event_poses(events[j], changed, router, from.input_direction, lookup, measurer.poses, entry, exit);
        if (!entry || !exit) {
            error.set_error("Cannot measure a route: unresolved path event ports.");
            return false;
        }
        return add_leg(*entry);
    };
    // Each inserted event adds the leg leading into it and its own length, then hands its exit on
    // as the next start.
    for (std::size_t j = leg; j < into; j++) {
        const PathEvent& event = events[j];
        if (!add_leg_into(j)) return false;
        double own = 0.0;
        if (!measure_section(measurer, event.reference->component, displacement_axis(entry->center, exit->center),
                             own))
            return false;
        if (event.kind == PathEventKind::bend90) count++;
        sum += own;
        from = std::move(*exit);
    }
    // The closing section gets its pose as in measure_route, from its reference and the source
    // port, and has no own length to add.
    if (last) {
        const Port& source = *changed.source_port;
        const PortPose section(events[into].reference->origin, events[into].reference->rotation, 0, source.spec,
                               true, !source.inverted, router.context);
        if (!add_leg(section)) return false;
    } else if (!add_leg_into(into)) {
        return false;
    }
    // The rest as the measure added it.
    if (split.owned) sum += split.own;
    // Length and own length are added one at a time, in measure_route's order, because
    // floating-point sums depend on the order of the additions.
    for (std::size_t l = leg + 1; l < measure.legs.size(); l++) {
        sum += measure.legs[l].length;
        if (measure.legs[l].owned) sum += measure.legs[l].own;
    }
    total = sum;
    bends = count;
    return true;
}

}  // namespace lumo
