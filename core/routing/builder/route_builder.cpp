/*
 * Turns router results, each a list of path events with placed references, into route components.
 * Crossings are first inserted into the events of the nets they cross, then each successful result
 * is walked from source to target. The walk carries the exit pose of one event to the entry of the
 * next, has direct_section fill the gap between them, and hands the placed parts to a sink that
 * either builds components or just lists them. Failures travel through the ErrorHandler, because a
 * null section without an error means that the two ports already meet.
 */
#include "routing/builder/route_builder.h"

#include <array>
#include <cmath>
#include <locale>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "base/number_format.h"
#include "design/component.h"
#include "design/model.h"
#include "design/port.h"
#include "design/reference.h"
#include "routing/optical/optical_router.h"

namespace lumo {

namespace {

// The classic locale keeps numbers in messages independent of the global locale: 1234.5 stays
// 1234.5 and never gains grouping or a decimal comma.
std::ostringstream message_stream() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

// Reads only center and input_direction, so it takes a Port or a PortPose. The position is written
// in user units, followed on request by the direction, as in (90°).
template <class P>
void write_port_position(std::ostream& out, const P& port, bool with_direction) {
    write_vector2(out, from_database(port.center));
    if (with_direction) out << "(" << port.input_direction << "°)";
}

}  // namespace

// Pieces at or below 0 get no suffix: net key 7 gives route_auto_7 for piece -1 and piece 0, and
// route_auto_7_2 for piece 2.
std::string route_component_name(uint64_t net_key, int64_t piece) {
    std::string name = "route_auto_" + std::to_string(net_key);
    if (piece > 0) name += "_" + std::to_string(piece);
    return name;
}

// A crossing is passed straight through, on ports 0 and 1 or on ports 2 and 3, and opposite
// directions swap the two indices: 0 degrees gives 1, 0 and 180 degrees gives 0, 1. Inexact or
// diagonal directions return a default CrossingPorts, so callers test valid before they index the
// port names.
CrossingPorts crossing_port_indices(double direction) {
    const GridDirection d = angle_to_direction(direction);
    CrossingPorts result;
    if (!d.exact) return result;
    switch (d.angle) {
        case 0: return {true, 1, 0};
        case 90: return {true, 3, 2};
        case 180: return {true, 0, 1};
        case 270: return {true, 2, 3};
        default: return result;
    }
}

// A 45-degree bend joins an axis direction to a diagonal one, so arriving along a diagonal means
// running through the same bend backwards, with the port indices swapped. Both cases set valid,
// which is why callers index with the result directly.
CrossingPorts bend45_port_indices(double direction) {
    const GridDirection d = angle_to_direction(direction);
    return is_axis(d.angle) ? CrossingPorts{true, 0, 1} : CrossingPorts{true, 1, 0};
}

// A false return always comes with an error that gives both positions in user units, so callers
// can return at once without adding a message.
bool check_ports_connected(const Port& a, const Port& b, ErrorHandler& error) {
    if (a.is_connected_to(b)) return true;
    std::ostringstream out = message_stream();
    out << "Ports at ";
    write_vector2(out, from_database(a.center));
    out << " and ";
    write_vector2(out, from_database(b.center));
    out << " are not connected.";
    error.set_error(out.str());
    return false;
}

// Empty whenever event_pose is: no reference or component, an empty repetition, or no port of that
// name.
std::optional<Port> event_port(const PathEvent& event, const std::string& name, const GeometryContext& context) {
    // The first element's port, as `Reference::get_port` places it.
    const std::optional<PortPose> pose = event_pose(event, name, context);
    if (!pose) return std::nullopt;
    return pose->port(context);
}

// The port from which the path leaves its first section: a section at rotation 0 gives direction
// 180. Both first.reference and result.source_port are dereferenced here, so they must be set
// before the call.
Port route_start_port(const PathEvent& first, const OpticalRouterResult& result, const GeometryContext& context) {
    const Port& source = *result.source_port;
    return Port(first.reference->origin, first.reference->rotation + 180, 0, source.spec, true, !source.inverted,
                context);
}

// Remembers the last port found in two slots, one for entries and one for exits, so that the
// alternating lookups of a walk do not evict each other. The slots hold plain pointers: the
// component and its ports must stay unchanged while the lookup is in use.
const Port* EventPortLookup::find(const Component& component, const std::string& name, bool exit) {
    Slot& slot = slots_[exit ? 1 : 0];
    // The name is compared by address, not by text. Callers must pass strings with a stable
    // address, such as the router's port name arrays; a temporary string could reuse an address
    // and match a stale slot.
    if (slot.component != &component || slot.name != &name) {
        const auto found = component.ports.find(name);
        // A missing port is kept as a null pointer, so asking for it again does not search either.
        slot = {&component, &name, found == component.ports.end() ? nullptr : found->second.get()};
    }
    return slot.port;
}

// Places the named port of the event's component with the reference's own transformation. With a
// lookup, `exit` picks the slot to use; without one the port map is searched each time and `exit`
// has no effect.
std::optional<PortPose> event_pose(const PathEvent& event, const std::string& name, const GeometryContext& context,
                                   EventPortLookup* lookup, bool exit) {
    const Reference* reference = event.reference.get();
    // A repetition with a count of 0 places no copy at all, so there is no port to return.
    if (!reference || !reference->component || reference->repetition.count() == 0) return std::nullopt;
    const Port* port;
    if (lookup) {
        port = lookup->find(*reference->component, name, exit);
        if (!port) return std::nullopt;
    } else {
        const auto found = reference->component->ports.find(name);
        if (found == reference->component->ports.end()) return std::nullopt;
        port = found->second.get();
    }
    return placed_pose(*port, reference->origin, reference->rotation, reference->scaling, reference->x_reflection,
                       context);
}

// The pose at which the path arrives at an event. `direction` is the input direction of the pose
// the path comes from; it matters for 45-degree bends and crossings, whose entry port depends on
// the way they are passed.
std::optional<PortPose> event_entry_pose(const PathEvent& event, const OpticalRouterResult& result,
                                         const OpticalRouter& router, double direction, EventPortLookup* lookup) {
    const GeometryContext& context = router.context;
    switch (event.kind) {
        // A section event has no ports to look up: its reference's origin and rotation are the
        // pose itself. It is read here as an arrival at the target, with the target's PortSpec and
        // the opposite inversion, so result.target_port must be set.
        case PathEventKind::section: {
            const Port& target = *result.target_port;
            return PortPose(event.reference->origin, event.reference->rotation, 0, target.spec, true, !target.inverted,
                            context);
        }
        case PathEventKind::bend90: return event_pose(event, router.bend90_ports[0], context, lookup);
        case PathEventKind::bend45:
            return event_pose(event, router.bend45_ports[std::size_t(bend45_port_indices(direction).entry)], context,
                              lookup);
        case PathEventKind::crossing: {
            const CrossingPorts indices = crossing_port_indices(direction);
            if (!indices.valid) return std::nullopt;
            return event_pose(event, router.crossing_ports[std::size_t(indices.entry)], context, lookup);
        }
        case PathEventKind::s_bend: return event_pose(event, router.s_bend_ports[0], context, lookup);
    }
    return std::nullopt;
}

// The counterpart of event_entry_pose for leaving an event; both must get the same direction, or a
// 45-degree bend or crossing could yield the same port twice. Sections have no exit and give an
// empty result.
std::optional<PortPose> event_exit_pose(const PathEvent& event, const OpticalRouter& router, double direction,
                                        EventPortLookup* lookup) {
    const GeometryContext& context = router.context;
    switch (event.kind) {
        case PathEventKind::bend90: return event_pose(event, router.bend90_ports[1], context, lookup, true);
        case PathEventKind::bend45:
            return event_pose(event, router.bend45_ports[std::size_t(bend45_port_indices(direction).exit)], context,
                              lookup, true);
        case PathEventKind::crossing: {
            const CrossingPorts indices = crossing_port_indices(direction);
            if (!indices.valid) return std::nullopt;
            return event_pose(event, router.crossing_ports[std::size_t(indices.exit)], context, lookup, true);
        }
        case PathEventKind::s_bend: return event_pose(event, router.s_bend_ports[1], context, lookup, true);
        default: return std::nullopt;
    }
}

// Of `current`, just the input direction is used; its position plays no part in choosing the port.
std::optional<Port> event_entry_port(const PathEvent& event, const OpticalRouterResult& result,
                                     const OpticalRouter& router, const Port& current) {
    const std::optional<PortPose> pose = event_entry_pose(event, result, router, current.input_direction);
    if (!pose) return std::nullopt;
    return pose->port(router.context);
}

std::optional<Port> event_exit_port(const PathEvent& event, const OpticalRouter& router, const Port& current) {
    const std::optional<PortPose> pose = event_exit_pose(event, router, current.input_direction);
    if (!pose) return std::nullopt;
    return pose->port(router.context);
}

// Gives both poses of one event. Each may come back empty, and the caller has to test both before
// going on.
void event_poses(const PathEvent& event, const OpticalRouterResult& result, const OpticalRouter& router,
                 double direction, EventPortLookup& lookup, EventPoseMemo* memo, std::optional<PortPose>& entry,
                 std::optional<PortPose>& exit) {
    // The memo serves 90-degree bends and S-bends because their entry is always the first port
    // name and their exit the second. The ports of 45-degree bends and crossings depend on the
    // direction of travel, so one reference could need different poses.
    const bool kept =
        memo && event.reference && (event.kind == PathEventKind::bend90 || event.kind == PathEventKind::s_bend);
    if (!kept) {
        entry = event_entry_pose(event, result, router, direction, &lookup);
        exit = event_exit_pose(event, router, direction, &lookup);
        return;
    }
    if (const EventPoseMemo::Entry* found = memo->find(event.reference.get())) {
        entry = found->entry;
        exit = found->exit;
        return;
    }
    // The first and second ports of a bend or S-bend, as `event_entry_pose` and `event_exit_pose` read them.
    const std::array<std::string, 2>& names =
        event.kind == PathEventKind::bend90 ? router.bend90_ports : router.s_bend_ports;
    entry = memo->placed_port(event, names[0], router.context, lookup, false);
    exit = memo->placed_port(event, names[1], router.context, lookup, true);
    // Empty poses are stored too, so a reference that lacks a port is not tried again.
    memo->add(event.reference, entry, exit);
}

// Routes place the same few bends many times, so the port is turned once per component, name,
// quarter turn and reflection, and then just moved. A port at (100, 0) turned by 90 degrees is
// kept as (0, 100); a reference at (5000, 2000) then puts it at (5000, 2100), which the PortPose
// constructor snaps.
std::optional<PortPose> EventPoseMemo::placed_port(const PathEvent& event, const std::string& name,
                                                   const GeometryContext& context, EventPortLookup& lookup,
                                                   bool exit) {
    const Reference* reference = event.reference.get();
    if (!reference || !reference->component || reference->repetition.count() == 0) return std::nullopt;
    const int quarter = axis_quarter(reference->rotation);
    // Rotations off the quarter turns and scaled references need the general transformation, so
    // they bypass the table.
    if (quarter < 0 || reference->scaling != 1.0) return event_pose(event, name, context, &lookup, exit);
    const Component* component = reference->component.get();
    const bool reflection = reference->x_reflection;
    const Turned* turned = nullptr;
    // A linear search is enough because the table stops at 64 entries. As in EventPortLookup, the
    // name is matched by address.
    for (const Turned& t : turned_)
        if (t.component.get() == component && t.name == &name && t.quarter == quarter && t.reflection == reflection) {
            turned = &t;
            break;
        }
    if (!turned) {
        const Port* port = lookup.find(*component, name, exit);
        if (!port) return std::nullopt;
        // A full table is not an error: further combinations are placed the direct way, with the
        // same result.
        if (turned_.size() >= 64) return event_pose(event, name, context, &lookup, exit);
        Turned made{reference->component, &name, quarter, reflection, false, {0, 0}, std::nullopt};
        // The unsnapped centre is kept apart from the pose, whose centre is already snapped at the
        // origin. Moving that one and snapping again could differ from snapping once after the
        // move.
        made.usable = quarter_turned_center(*port, reference->rotation, reflection, made.center);
        made.pose = placed_pose(*port, {0, 0}, reference->rotation, 1.0, reflection, context);
        turned_.push_back(std::move(made));
        // Taken after the push_back, which may reallocate the table; the pointer is not kept
        // beyond this call.
        turned = &turned_.back();
    }
    IntPoint at;
    // If the turned centre or the sum leaves the 64-bit range, event_pose takes over, and its
    // general transformation handles such values.
    if (!turned->usable || __builtin_add_overflow(reference->origin.x, turned->center.x, &at.x) ||
        __builtin_add_overflow(reference->origin.y, turned->center.y, &at.y))
        return event_pose(event, name, context, &lookup, exit);
    const PortPose& pose = *turned->pose;
    return PortPose(at, pose.input_direction, pose.bend_radius, pose.spec, pose.extended, pose.inverted, context);
}

// Returns the slot that holds the reference, or the empty slot where it belongs. The probing ends
// only because a free slot exists, which `add` ensures by keeping at least half of the table
// empty.
std::size_t EventPoseMemo::slot_of(const Reference* reference) const {
    // Fibonacci hashing of the address (its low bits are alignment); linear probing from there.
    const uint64_t mixed = uint64_t(reinterpret_cast<uintptr_t>(reference)) * 0x9E3779B97F4A7C15ull;
    // Works as a mask because the table size is a power of two: 256 at first, then doubled.
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = std::size_t(mixed >> 32) & mask;
    while (slots_[slot] != 0 && entries_[slots_[slot] - 1].reference.get() != reference) slot = (slot + 1) & mask;
    return slot;
}

const EventPoseMemo::Entry* EventPoseMemo::find(const Reference* reference) const {
    // Without this test slot_of would index into an empty table.
    if (slots_.empty()) return nullptr;
    // Slots hold the entry's index plus 1, so that 0 can mean empty.
    const uint32_t at = slots_[slot_of(reference)];
    return at == 0 ? nullptr : &entries_[at - 1];
}

// Records the poses of a reference. Pointers returned by `find` lose their validity when the table
// grows, so they should be read before the next call.
void EventPoseMemo::add(const std::shared_ptr<const Reference>& reference, const std::optional<PortPose>& entry,
                        const std::optional<PortPose>& exit) {
    // Grows before the table would be more than half full: the 129th entry needs 258 > 256 slots,
    // so the table goes to 512. Slot positions depend on the mask, hence all entries are entered
    // again.
    if (2 * (entries_.size() + 1) > slots_.size()) {
        // Room for the entries up to the next growth, so that they move only when the table grows.
        slots_.assign(std::max<std::size_t>(256, 2 * slots_.size()), 0);
        entries_.reserve(slots_.size() / 2);
        for (std::size_t i = 0; i < entries_.size(); i++) slots_[slot_of(entries_[i].reference.get())] = uint32_t(i + 1);
    }
    const std::size_t slot = slot_of(reference.get());
    // A reference that is already present keeps its first poses.
    if (slots_[slot] != 0) return;
    entries_.emplace_back(reference, entry, exit);
    // The size after the insertion is the new entry's index plus 1, which is the value the slots
    // store.
    slots_[slot] = uint32_t(entries_.size());
}

// A negative collision offset is raised to 0; everything else is taken over as given.
RouteBuilder::RouteBuilder(std::shared_ptr<Model> model, StraightFactory straight, SBendFactory s_bend,
                           std::vector<Polygon> obstacle_polygons, std::vector<Layer> layers, int64_t offset,
                           bool refine, const GeometryContext& geometry_context)
    : inner_model(std::move(model)),
      straight_factory(std::move(straight)),
      s_bend_factory(std::move(s_bend)),
      obstacles(std::move(obstacle_polygons)),
      collision_layers(std::move(layers)),
      collision_offset(std::max<int64_t>(0, offset)),
      refine_routes(refine),
      context(geometry_context) {}

std::shared_ptr<Reference> RouteBuilder::direct_section(const Port& from, const Port& to, ErrorHandler& error) {
    return direct_section(PortPose(from), PortPose(to), error);
}

// Three outcomes: a placed section, null with an error, or null without an error when the ports
// already meet. Callers therefore check the error and not the pointer to learn whether the
// connection succeeded.
std::shared_ptr<Reference> RouteBuilder::direct_section(const PortPose& from, const PortPose& to,
                                                        ErrorHandler& error) {
    const auto offset = facing_offset(from, to);
    const auto describe = [&](const char* tail) {
        std::ostringstream out = message_stream();
        out << "Ports at ";
        write_port_position(out, from, true);
        out << " and ";
        write_port_position(out, to, true);
        out << tail;
        error.set_error(out.str());
    };
    if (!offset) {
        describe(" have non-supported input directions for direct connection.");
        return nullptr;
    }
    // With no distance along the travel direction there is no section to build: either the ports
    // are connected as they are, or the check reports that they are not.
    if (offset->along == 0) {
        check_poses_connected(from, to, context, error);
        return nullptr;
    }
    // A lateral shift needs an S-bend, which has to advance; it cannot join a port that lies
    // behind.
    if (offset->lateral != 0 && offset->along < 0) {
        describe(" cannot be connected.");
        return nullptr;
    }
    // The S-bend factory gets distances relative to the facing direction and the PortSpec of
    // `from`; the straight factory gets the vector between the centres and the PortSpec of `to`.
    std::shared_ptr<Component> section =
        offset->lateral != 0 ? s_bend_factory(offset->along, offset->lateral, from.spec, error)
                             : straight_factory(to.center - from.center, to.spec, error);
    if (!section) {
        // Callers tell a joined pair from a failure by the error alone.
        if (error.ok()) error.set_error("Route section factory failed.");
        return nullptr;
    }
    // Exactly two ports are required because the map order of their names decides their roles: the
    // first is attached to `from`, the second has to land on `to`.
    if (section->ports.size() != 2) {
        std::ostringstream out = message_stream();
        out << "Straight and S bends must have 2 ports for routing. Component '" << section->name << "' has "
            << section->ports.size() << ".";
        error.set_error(out.str());
        return nullptr;
    }
    auto reference = make_reference(section);
    if (!place_section(*reference, section, from, error)) return nullptr;
    // The section is placed once (no repetition): its exit port as `Reference::get_port` places it.
    const PortPose exit = placed_pose(*std::next(section->ports.begin())->second, reference->origin,
                                      reference->rotation, reference->scaling, reference->x_reflection, context);
    // The factory's result is not taken on trust: a section of the wrong length or shape fails
    // here, since its second port then misses `to`.
    if (!check_poses_connected(exit, to, context, error)) return nullptr;
    return reference;
}

// Attaches the first port of the section to `from`, reusing an earlier placement where possible.
// The placement is stored relative to `from`: an origin 50 below it is kept as shift (0, -50), so
// `from` at (3000, 200) later gives (3000, 150). The section itself is not part of the key, so
// straights of different lengths share an entry when their first ports agree.
bool RouteBuilder::place_section(Reference& reference, const std::shared_ptr<Component>& section,
                                 const PortPose& from, ErrorHandler& error) {
    const std::shared_ptr<Port>& own = section->ports.begin()->second;
    // A NaN direction never equals itself, so a key containing one could not be found again; such
    // ports are connected without the table.
    const bool keyed = own && std::isfinite(from.input_direction) && std::isfinite(own->input_direction);
    const SectionPlacementKey key =
        keyed ? SectionPlacementKey{own->center.x,   own->center.y,       own->input_direction, own->inverted,
                                    own->spec.get(), from.input_direction, from.inverted,        from.spec.get()}
              : SectionPlacementKey{};
    if (keyed) {
        auto found = section_placements.find(key);
        IntPoint origin;
        if (found != section_placements.end() &&
            !__builtin_add_overflow(from.center.x, found->second.shift.x, &origin.x) &&
            !__builtin_add_overflow(from.center.y, found->second.shift.y, &origin.y)) {
            reference.origin = origin;
            reference.rotation = found->second.rotation;
            reference.scaling = found->second.scaling;
            reference.x_reflection = found->second.x_reflection;
            return true;
        }
    }
    // A connection that reports anything is not kept: its reports are passed on each time.
    ErrorHandler reports;
    // The reports go to a local handler first, to tell a silent connection from one with messages,
    // whatever `error` already holds.
    reference.connect(section->ports.begin()->first, from.port(context), 0, context, reports);
    if (reports.ok() && reports.warnings.empty()) {
        IntPoint shift;
        // The entry also holds both PortSpecs, since the key contains just their addresses: while
        // the entry lives, no other PortSpec can take over one of them. A shift that overflows is
        // not stored, but the placement remains valid.
        if (keyed && !__builtin_sub_overflow(reference.origin.x, from.center.x, &shift.x) &&
            !__builtin_sub_overflow(reference.origin.y, from.center.y, &shift.y))
            section_placements.emplace(key, SectionPlacement{own->spec, from.spec, shift, reference.rotation,
                                                             reference.scaling, reference.x_reflection});
        return true;
    }
    for (std::string& warning : reports.warnings) error.warning(std::move(warning));
    if (!reports.ok()) error.set_error(reports.message);
    // Warnings alone do not make the placement fail.
    return error.ok();
}

// Returns true without adding anything when the two ports already meet.
bool RouteBuilder::connect_direct(Component& component, const Port& from, const Port& to, ErrorHandler& error) {
    std::shared_ptr<Reference> section = direct_section(from, to, error);
    if (section) component.references.push_back(std::move(section));
    return error.ok();
}

namespace {

// Builds route components into a container.
struct ComponentSink {
    Component& container;
    const std::shared_ptr<Model>& inner_model;
    uint64_t net_key;
    // Null until `start` is called, so `start` must come before `add` and `end`.
    std::shared_ptr<Component> current;

    // Opens a new piece. Its reference goes into the container while the piece is still empty; the
    // parts added later appear there because both share the component. The port is reversed so
    // that it faces the one it connects to.
    void start(const Port& start, int64_t piece) {
        current = std::make_shared<Component>(route_component_name(net_key, piece), container.technology);
        container.references.push_back(make_reference(current));
        if (inner_model) current->add_model(inner_model, current->new_model_name(inner_model, true, false), true, false);
        current->new_port_name(start.reversed());
    }
    void add(std::shared_ptr<Reference> reference) { current->references.push_back(std::move(reference)); }
    void end(const Port& end) { current->new_port_name(end.reversed()); }
};

// Lists the placed parts only.
struct PartSink {
    // Held by reference, so the list must outlive the sink. The pieces of a route with crossings
    // run together in it, as `start` and `end` do nothing.
    std::vector<std::shared_ptr<Reference>>& parts;

    void start(const Port&, int64_t) {}
    void add(std::shared_ptr<Reference> reference) { parts.push_back(std::move(reference)); }
    void end(const Port&) {}
};

}  // namespace

// One walk serves both sinks, so listed parts and built components cannot drift apart. After a
// failure the sink keeps what it received up to that point.
template <class Sink>
bool RouteBuilder::walk_route(const OpticalRouterResult& result, const OpticalRouter& router, Sink& sink,
                              ErrorHandler& error) {
    const auto& events = result.path_events;
    if (events.size() < 2 || events.front().kind != PathEventKind::section ||
        events.back().kind != PathEventKind::section) {
        error.set_error("Invalid route: must have at least 2 sections.");
        return false;
    }
    if (!result.source_port || !result.target_port) {
        error.set_error("Invalid route: missing endpoint ports.");
        return false;
    }
    const Port& source = *result.source_port;
    const Port& target = *result.target_port;
    // Pieces are counted 0, 1, 2 when the route has crossings; -1 stands for a route in one piece.
    // Both starting values give the plain component name.
    int64_t piece = result.num_crossings > 0 ? 0 : -1;
    bool started = false;
    // The pose the route has reached so far, facing the way it goes on; set by the first section
    // and replaced by the exit of each later event.
    std::optional<PortPose> current;
    EventPortLookup lookup;
    const auto connect = [&](const PortPose& from, const PortPose& to) {
        std::shared_ptr<Reference> section = direct_section(from, to, error);
        if (section) sink.add(std::move(section));
        return error.ok();
    };
    for (const PathEvent& event : events) {
        if (!event.reference) {
            error.set_error("Invalid route: must have at least 2 sections.");
            return false;
        }
        switch (event.kind) {
            case PathEventKind::section: {
                const PortPose at(event.reference->origin, event.reference->rotation, 0, source.spec, true,
                                  !source.inverted, context);
                if (!started) {
                    started = true;
                    sink.start(source, piece);
                    if (!connect(PortPose(source), at)) return false;
                    // The first section is a point on the path: the route arrives at it from the
                    // source and leaves from the same place facing the other way.
                    current.emplace(at.turned());
                    break;
                }
                // The second section event closes the route: the path arrives there, turns the
                // pose around and goes on to the target. The walk returns here, before looking at
                // later events.
                if (!connect(*current, at)) return false;
                if (!connect(at.turned(), PortPose(target))) return false;
                sink.end(target);
                return true;
            }
            case PathEventKind::bend90:
            case PathEventKind::bend45:
            case PathEventKind::s_bend: {
                if (!started) break;
                sink.add(event.reference);
                std::optional<PortPose> entry, exit;
                // The poses must be read while `current` still holds the arriving direction, which
                // selects the ports of a 45-degree bend.
                event_poses(event, result, router, current->input_direction, lookup, pose_memo, entry, exit);
                if (!entry || !exit) {
                    error.set_error("Route reconstruction did not reach goal.");
                    return false;
                }
                if (!connect(*current, *entry)) return false;
                current = std::move(exit);
                break;
            }
            // A crossing cuts the route: the current piece ends at its entry port and the next one
            // starts at its exit port. The crossing is not passed to the sink, because two nets
            // share it; add_crossing_references puts it into the container.
            case PathEventKind::crossing: {
                if (!started) break;
                const CrossingPorts indices = crossing_port_indices(current->input_direction);
                if (!indices.valid) {
                    error.set_error("Invalid connection to crossing.");
                    return false;
                }
                const std::optional<PortPose> entry =
                    event_pose(event, router.crossing_ports[std::size_t(indices.entry)], context);
                std::optional<PortPose> exit =
                    event_pose(event, router.crossing_ports[std::size_t(indices.exit)], context);
                if (!entry || !exit) {
                    error.set_error("Invalid connection to crossing.");
                    return false;
                }
                if (!connect(*current, *entry)) return false;
                sink.end(entry->port(context));
                current = std::move(exit);
                piece++;
                sink.start(current->port(context), piece);
                break;
            }
        }
    }
    error.set_error("Route reconstruction did not reach goal.");
    return false;
}

// Gives the container the two outer ports of the route, then builds the pieces inside it. The
// conditions match the first checks of walk_route, so an invalid result adds no ports and the walk
// reports the error.
bool RouteBuilder::reconstruct_route(Component& container, const OpticalRouterResult& result,
                                     const OpticalRouter& router, ErrorHandler& error) {
    const auto& events = result.path_events;
    if (events.size() >= 2 && events.front().kind == PathEventKind::section &&
        events.back().kind == PathEventKind::section && result.source_port && result.target_port) {
        container.new_port_name(result.source_port->reversed());
        container.new_port_name(result.target_port->reversed());
    }
    ComponentSink sink{container, inner_model, result.net_key, nullptr};
    return walk_route(result, router, sink, error);
}

// Appends to `parts` without clearing it; on failure the list may hold the beginning of the route.
bool RouteBuilder::route_parts(const OpticalRouterResult& result, const OpticalRouter& router,
                               std::vector<std::shared_ptr<Reference>>& parts, ErrorHandler& error) {
    PartSink sink{parts};
    return walk_route(result, router, sink, error);
}

// The router notes a crossing just in the net that makes it, with the key of the net being
// crossed. For each such crossing this finds the gap in the crossed net's path that runs through
// its centre and inserts the same reference there, so that both nets are split at it.
bool insert_route_crossings(std::vector<OpticalRouterResult>& results, const OpticalRouter& router,
                            ErrorHandler& error) {
    // Collected completely before anything is inserted; otherwise the inserted events would be
    // gathered as new crossings for the first net.
    std::unordered_map<uint64_t, std::vector<std::shared_ptr<Reference>>> crossings;
    for (const OpticalRouterResult& result : results) {
        if (!result.success || result.num_crossings <= 0) continue;
        for (const PathEvent& event : result.path_events)
            if (event.kind == PathEventKind::crossing) crossings[uint64_t(event.crossed_net)].push_back(event.reference);
    }
    if (crossings.empty()) return true;
    const GeometryContext& context = router.context;
    for (OpticalRouterResult& result : results) {
        if (!result.success) continue;
        auto listed = crossings.find(result.net_key);
        if (listed == crossings.end()) continue;
        for (const std::shared_ptr<Reference>& crossing : listed->second) {
            // A temporary event that lets event_port place the crossing's ports; its net key of 0
            // is not read.
            const PathEvent probe{crossing, PathEventKind::crossing, 0};
            const std::optional<Port> south = event_port(probe, router.crossing_ports[2], context);
            const std::optional<Port> west = event_port(probe, router.crossing_ports[0], context);
            const auto failed = [&] {
                error.set_error("Invalid route crossing insertion path.");
                return false;
            };
            if (!south || !west || result.path_events.size() < 2 || !result.source_port || !result.target_port)
                return failed();
            // Ports 2 and 3 lie on the vertical line and ports 0 and 1 on the horizontal one, so
            // one port of each gives the centre: (500, 450) and (450, 500) meet at (500, 500).
            const IntPoint centre{south->center.x, west->center.y};
            auto& events = result.path_events;
            // The search starts from the beginning for each crossing, because an earlier insertion
            // may have split the gap in which the next one lies.
            std::optional<Port> a(route_start_port(events.front(), result, context));
            bool inserted = false;
            for (std::size_t s = 1; s < events.size(); s++) {
                const std::optional<Port> b = event_entry_port(events[s], result, router, *a);
                if (!b) return failed();
                const IntPoint p = a->center, q = b->center;
                // The comparisons are strict, so the centre must lie inside the gap: from (500, 0)
                // to (500, 1000) the point (500, 500) counts, but (500, 0) does not. Gaps that are
                // not parallel to an axis never match.
                const bool on_vertical = p.x == q.x && p.x == centre.x && std::min(p.y, q.y) < centre.y &&
                                         centre.y < std::max(p.y, q.y);
                const bool on_horizontal = p.y == q.y && p.y == centre.y && std::min(p.x, q.x) < centre.x &&
                                           centre.x < std::max(p.x, q.x);
                if (on_vertical || on_horizontal) {
                    // Inserted before event s, that is, between the two ends of the gap. This
                    // invalidates iterators into the events, so the search stops right after it.
                    events.insert(events.begin() + std::ptrdiff_t(s),
                                  PathEvent{crossing, PathEventKind::crossing, int64_t(result.net_key)});
                    // Must be raised with the insertion: walk_route numbers its pieces by it, and
                    // add_crossing_references skips results where it is 0.
                    result.num_crossings++;
                    inserted = true;
                    break;
                }
                // The last event has no exit, and no gap follows it.
                if (s + 1 < events.size()) {
                    const std::optional<Port> exit = event_exit_port(events[s], router, *a);
                    if (!exit) return failed();
                    a.emplace(*exit);
                }
            }
            if (!inserted) {
                std::ostringstream out = message_stream();
                out << "Could not find successful route crossing (" << from_database(crossing->origin.x) << ", "
                    << from_database(crossing->origin.y) << ").";
                error.set_error(out.str());
                return false;
            }
        }
    }
    return true;
}

// After the insertion both nets list the same Reference object, so the set of addresses ensures
// that each crossing enters the container once.
void add_crossing_references(Component& container, const std::vector<OpticalRouterResult>& results) {
    std::unordered_set<const Reference*> seen;
    for (const OpticalRouterResult& result : results) {
        if (!result.success || result.num_crossings <= 0) continue;
        for (const PathEvent& event : result.path_events)
            if (event.kind == PathEventKind::crossing && event.reference && seen.insert(event.reference.get()).second)
                container.references.push_back(event.reference);
    }
}

// The clean-up sits here and not in build_listed_routes, so that it also runs after each of that
// method's early returns.
void RouteBuilder::build_routes(Component& container, std::vector<OpticalRouterResult>& results,
                                const OpticalRouter& router, ErrorHandler& error, bool no_matching) {
    build_listed_routes(container, results, router, error, no_matching);
    // The kept parts were for these results only; the placements hold PortSpecs alive.
    kept_parts.clear();
    section_placements.clear();
}

// Stops at the first error, leaving the routes built so far in the container. Unsuccessful results
// are skipped without an error.
void RouteBuilder::build_listed_routes(Component& container, std::vector<OpticalRouterResult>& results,
                                       const OpticalRouter& router, ErrorHandler& error, bool no_matching) {
    if (!straight_factory) {
        error.set_error("Straight route section requires a straight factory.");
        return;
    }
    if (!s_bend_factory) {
        error.set_error("S-bend route section requires an S-bend factory.");
        return;
    }
    // Must run first: the refinement and the walks have to see the crossings as part of the path.
    if (!insert_route_crossings(results, router, error)) return;
    if (refine_routes && no_matching) refine_route_ends(results, router, error);
    if (!error.ok()) return;
    add_crossing_references(container, results);
    for (std::size_t i = 0; i < results.size(); i++) {
        const OpticalRouterResult& result = results[i];
        if (!result.success || result.path_events.size() < 2) continue;
        // Kept parts belong to results by index, and the list may be shorter than the results;
        // parts_of then checks that they still describe this result.
        const RouteParts* kept = i < kept_parts.size() ? kept_parts[i].parts_of(result) : nullptr;
        // Kept parts are used just for routes in one piece whose ends are not refined: refinement
        // can change the path, and a crossing needs separate components. Everything else is walked
        // again.
        if (kept && result.source_port && result.target_port && !(refine_routes && no_matching) && !has_crossing(result)) {
            place_route(container, result, *kept);
            continue;
        }
        if (!reconstruct_route(container, result, router, error)) return;
    }
}

// Records the net key, both end ports and the event references from which the parts were made, for
// parts_of to compare later.
KeptParts::KeptParts(const OpticalRouterResult& result, std::shared_ptr<const RouteParts> listed)
    : parts(std::move(listed)),
      net_key(result.net_key),
      source_port(result.source_port),
      target_port(result.target_port) {
    events.reserve(result.path_events.size());
    for (const PathEvent& event : result.path_events) events.push_back(event.reference);
}

namespace {

// Both absent, or both present with the same values and the same PortSpec object (exact; no tolerance).
bool same_end_port(const PortSlot& a, const PortSlot& b) {
    // Two absent ports count as equal, one absent port does not.
    if (!a || !b) return !a && !b;
    return a->center == b->center && a->input_direction == b->input_direction && a->bend_radius == b->bend_radius &&
           a->extended == b->extended && a->inverted == b->inverted && a->spec == b->spec;
}

}  // namespace

// Returns the parts only if net key, end ports and the sequence of events are unchanged, otherwise
// null. Events are compared by the identity of their references, not by their placement.
const RouteParts* KeptParts::parts_of(const OpticalRouterResult& result) const {
    if (!parts || result.net_key != net_key || result.path_events.size() != events.size() ||
        !same_end_port(result.source_port, source_port) || !same_end_port(result.target_port, target_port))
        return nullptr;
    for (std::size_t i = 0; i < events.size(); i++)
        if (result.path_events[i].reference != events[i]) return nullptr;
    return parts.get();
}

// The events are searched as well, so a crossing is found even where the count is 0.
bool has_crossing(const OpticalRouterResult& result) {
    if (result.num_crossings != 0) return true;
    for (const PathEvent& event : result.path_events)
        if (event.kind == PathEventKind::crossing) return true;
    return false;
}

// Builds the component from kept parts without placing or checking any section again. Both end
// ports are dereferenced, so the caller must have tested them.
void RouteBuilder::place_route(Component& container, const OpticalRouterResult& result, const RouteParts& parts) {
    // As `reconstruct_route` builds a route without crossings: one component from the source to the target.
    const Port& source = *result.source_port;
    const Port& target = *result.target_port;
    container.new_port_name(source.reversed());
    container.new_port_name(target.reversed());
    ComponentSink sink{container, inner_model, result.net_key, nullptr};
    // Piece -1 gives the same name that walk_route uses for a route without crossings.
    sink.start(source, -1);
    sink.current->references.reserve(sink.current->references.size() + parts.size());
    for (const auto& part : parts) sink.add(part);
    sink.end(target);
}

}  // namespace lumo
