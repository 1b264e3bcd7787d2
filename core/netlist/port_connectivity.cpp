// Which ports of a netlist's instances face each other, which stand for the component's own ports, and
// every instance terminal in the component's frame.

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

#include "base/number_format.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/terminal.h"
#include "geometry/structure.h"
#include "netlist/connectivity.h"
#include "netlist/netlist_cache.h"

namespace lumo {

// Mixes the name with the instance index and mode count. Instance 2 with 1 mode contributes 63,
// and so does instance 1 with 32 modes; such a clash only costs an extra comparison in the hash
// table.
std::size_t InstancePortHash::operator()(const InstancePort& port) const noexcept {
    return std::hash<std::string>()(port.port_name) * 1000003u ^ (port.instance_index * 31 + port.num_modes);
}

namespace {

// True when the two angles, in degrees, differ by half a turn, counted modulo 360. For 90 and 270
// the difference is 360, which leaves 0 and passes; for 0 and 0 it is 180 and fails.
bool opposite_directions(double a, double b) {
    const double r = std::fmod(std::fabs(a - 180.0 - b), 360.0);
    return r < 1e-16 || 360.0 - r < 1e-16;
}

// An instance port together with its copy moved into the component's frame, so positions and
// directions can be compared directly. The key keeps the identity that goes into the summary.
struct Registered2 {
    InstancePort key;
    std::shared_ptr<Port> port;
};
struct Registered3 {
    InstancePort key;
    std::shared_ptr<Port3D> port;
};

struct PointHash {
    std::size_t operator()(const IntPoint& p) const noexcept {
        return std::hash<int64_t>()(p.x) * 1000003u ^ std::hash<int64_t>()(p.y);
    }
};
struct Point3Hash {
    std::size_t operator()(const IntPoint3& p) const noexcept {
        return (std::hash<int64_t>()(p.x) * 1000003u ^ std::hash<int64_t>()(p.y)) * 1000003u ^ std::hash<int64_t>()(p.z);
    }
};

// Groups of registered ports by position, in the order positions were first met.
template <class Point, class Hash, class Item>
struct PositionGroups {
    // Maps to an index rather than a pointer, because `groups` may move its elements when it
    // grows.
    std::unordered_map<Point, std::size_t, Hash> positions;
    std::vector<std::vector<Item>> groups;

    void add(const Point& point, Item item) {
        // The index offered is the current group count, which becomes valid once the new group is
        // appended on the next line. For a known position emplace changes nothing and returns the
        // existing index.
        auto [it, fresh] = positions.emplace(point, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(std::move(item));
    }
    // The returned pointer holds only until the next add, which may reallocate `groups`. A group
    // can be empty once its ports have been claimed.
    std::vector<Item>* find(const Point& point) {
        auto it = positions.find(point);
        return it == positions.end() ? nullptr : &groups[it->second];
    }
};

// Pairs a component port with the first instance port at its position that matches it; the pair is
// recorded and the instance port leaves its group. False when none matches.
template <class Groups, class RootPort, class Name>
bool claim_instance_port(Groups& groups, const RootPort& root_port, const Name& name, PortConnectivitySummary& summary) {
    auto* group = groups.find(root_port.center);
    if (!group) return false;
    for (auto it = group->begin(); it != group->end(); ++it) {
        if (!root_port.matches(*it->port)) continue;
        // The key is copied into the summary before the erase destroys it. Erasing also keeps a
        // second component port from claiming the same instance port and keeps it out of the later
        // pairing.
        summary.ports.emplace(it->key, name);
        summary.used_ports.insert(it->key);
        group->erase(it);
        return true;
    }
    return false;
}

// Warnings of a local handler become non-suppressible messages; its error goes to the caller's handler.
bool take_messages(ErrorHandler& local, PortConnectivitySummary& summary, ErrorHandler& error) {
    for (std::string& text : local.warnings) summary.messages.push_back({std::move(text), false});
    // The same local handler may be passed in again, as in the terminal loop, so its warnings are
    // cleared to avoid reporting them twice.
    local.warnings.clear();
    if (!local.ok()) {
        // An error already held by the caller is kept; a later one does not replace it.
        if (error.ok()) error.set_error(local.message);
        return false;
    }
    return true;
}

// Appends the terminal's polygon and bounding box to the summary. A terminal without a structure
// is skipped and counts as success; on a failed conversion nothing is appended and the error stays
// in `local`, where the callers pick it up through take_messages.
bool add_terminal_shape(PortConnectivitySummary& summary, uint64_t instance, const std::string& name,
                        const std::string& port, bool from_port, const Terminal& terminal,
                        const GeometryContext& context, ErrorHandler& local) {
    if (!terminal.structure) return true;
    TerminalShape shape;
    shape.instance = instance;
    shape.terminal = name;
    shape.port = port;
    shape.from_port = from_port;
    shape.layer = terminal.routing_layer;
    shape.polygon = terminal.structure->to_polygon(context, local);
    if (!local.ok()) return false;
    shape.box = shape.polygon.box();
    summary.terminal_shapes.push_back(std::move(shape));
    return true;
}

}  // namespace

// Works in three steps whose order matters: move the ports and terminals of the instances into the
// component's frame, let the component's own ports claim matching instance ports, then pair what
// remains at each position. A port claimed in the second step can no longer be connected in the
// third. Most failures return an empty summary, dropping partial results, but callers must check
// `error` in any case.
PortConnectivitySummary compute_port_connectivity(const Component& component, const std::vector<Reference>& instances,
                                                  const GeometryContext& context, ErrorHandler& error) {
    PortConnectivitySummary summary;
    PositionGroups<IntPoint, PointHash, Registered2> planar;
    PositionGroups<IntPoint3, Point3Hash, Registered3> spatial;

    for (uint64_t h = 0; h < instances.size(); h++) {
        const Reference& instance = instances[h];
        // Skipped entries still use up their index, so `h` remains the position in `instances`.
        // The others are placed once at their origin, whatever their repetition count.
        if (!instance.component || instance.repetition.count() == 0) continue;
        const Component& placed = *instance.component;
        for (const auto& [name, port] : placed.ports) {
            if (!port) continue;
            auto moved = port->transformed(instance.origin, instance.rotation, instance.scaling, instance.x_reflection,
                                           context);
            planar.add(moved->center, {{h, name, moved->num_modes()}, moved});
            ErrorHandler local;
            auto built = moved->terminals(context, local);
            if (!take_messages(local, summary, error)) return {};
            // Sorting by name gives the terminal shapes an order that does not depend on how the
            // container returned by terminals iterates.
            std::vector<std::pair<std::string, std::shared_ptr<Terminal>>> sorted(built.begin(), built.end());
            std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [terminal_name, terminal] : sorted) {
                if (!terminal) continue;
                add_terminal_shape(summary, h, terminal_name, name, true, *terminal, context, local);
                if (!take_messages(local, summary, error)) return {};
            }
        }
        for (const auto& [name, port] : placed.ports3d) {
            // Pairing later calls through the mode of each grouped port, so ports without one must
            // not enter the groups.
            if (!port || !port->mode) continue;
            auto moved = port->transformed(instance.origin, instance.rotation, instance.scaling, instance.x_reflection);
            spatial.add(moved->center, {{h, name, moved->num_modes()}, moved});
        }
        for (const auto& [name, terminal] : placed.terminals) {
            if (!terminal || !terminal->structure) continue;
            ErrorHandler local;
            auto moved = terminal->transformed(instance.origin, instance.rotation, instance.scaling,
                                               instance.x_reflection, context, local);
            // An empty port name and a false flag mark a terminal that belongs to the placed
            // component itself rather than to one of its ports.
            if (local.ok() && moved) add_terminal_shape(summary, h, name, std::string(), false, *moved, context, local);
            if (!take_messages(local, summary, error)) return {};
        }
    }

    for (const auto& [name, root_port] : component.ports) {
        if (!root_port) continue;
        if (!claim_instance_port(planar, *root_port, name, summary)) {
            std::ostringstream text;
            text << "Port '" << name << "' at ";
            write_vector2(text, from_database(root_port->center));
            text << " from component '" << component.name << "' does not match any reference ports and will be ignored.";
            // Unlike the messages taken from handlers, this one is marked suppressible. An
            // unmatched port is not an error, and the computation goes on.
            summary.messages.push_back({text.str(), true});
        }
    }

    for (const auto& [name, root_port] : component.ports3d) {
        if (!root_port || !root_port->mode) continue;
        if (!claim_instance_port(spatial, *root_port, name, summary)) {
            std::ostringstream text;
            text << "Port3D '" << name << "' at ";
            write_vector3(text, {from_database(root_port->center.x), from_database(root_port->center.y),
                                 from_database(root_port->center.z)});
            text << " from component '" << component.name << "' does not match any reference ports and will be ignored.";
            summary.messages.push_back({text.str(), true});
        }
    }

    // Real connections are sought across the whole group before any butt coupling, so a looser
    // match cannot take a port that has a proper partner. With A, B and C at one point and A
    // connected to C, the pair A-C is recorded and B goes on to the second pass.
    for (auto& group : planar.groups) {
        std::vector<Registered2> leftovers;
        while (!group.empty()) {
            // The port is moved out before the erase, which would otherwise destroy it, and it can
            // then no longer be found as its own partner.
            Registered2 u = std::move(group.front());
            group.erase(group.begin());
            auto partner = std::find_if(group.begin(), group.end(),
                                        [&](const Registered2& v) { return u.port->is_connected_to(*v.port); });
            if (partner == group.end()) {
                leftovers.push_back(std::move(u));
                continue;
            }
            summary.used_ports.insert(u.key);
            summary.used_ports.insert(partner->key);
            summary.connections.emplace_back(u.key, partner->key);
            group.erase(partner);
        }
        while (!leftovers.empty()) {
            Registered2 u = std::move(leftovers.front());
            leftovers.erase(leftovers.begin());
            auto partner = std::find_if(leftovers.begin(), leftovers.end(), [&](const Registered2& v) {
                // The looser rule asks only for the same centre, the same electrical or
                // non-electrical kind and opposed directions. Ports that fail this too are
                // reported as unconnected.
                return u.port->center == v.port->center && u.port->is_electrical() == v.port->is_electrical() &&
                       opposite_directions(u.port->input_direction, v.port->input_direction);
            });
            if (partner == leftovers.end()) {
                summary.unconnected_ports.insert(u.key);
                continue;
            }
            summary.used_ports.insert(u.key);
            summary.used_ports.insert(partner->key);
            summary.butt_couplings.emplace_back(u.key, partner->key);
            leftovers.erase(partner);
        }
    }

    // Spatial ports get a single pass with no butt-coupling fallback, so a port without a match is
    // unconnected at once.
    for (auto& group : spatial.groups) {
        while (!group.empty()) {
            Registered3 u = std::move(group.front());
            group.erase(group.begin());
            auto partner = group.end();
            for (auto it = group.begin(); it != group.end(); ++it) {
                ErrorHandler local;
                auto inverse_mode = it->port->mode->inverted(context, local);
                if (!take_messages(local, summary, error)) return {};
                if (!inverse_mode) continue;
                // Two ports face each other when one matches the other turned around, so a
                // candidate is rebuilt at the same centre with its input vector negated and its
                // mode inverted. A vector of (0, 0, 1) becomes (0, 0, -1).
                const Port3D reversal(it->port->center,
                                      {-it->port->input_vector.x, -it->port->input_vector.y, -it->port->input_vector.z},
                                      inverse_mode, context);
                // Here `error` is passed directly instead of a local handler, so an error raised
                // by the comparison does not end the loop and is seen only by a caller that checks
                // afterwards.
                if (u.port->matches(reversal, error)) {
                    partner = it;
                    break;
                }
            }
            if (partner == group.end()) {
                summary.unconnected_ports.insert(u.key);
                continue;
            }
            summary.used_ports.insert(u.key);
            summary.used_ports.insert(partner->key);
            summary.connections.emplace_back(u.key, partner->key);
            group.erase(partner);
        }
    }
    return summary;
}

// Returns the summary from the cache or computes it, and null on failure. A key from
// port_connectivity_cache_key covers the component and context but not `instances`, so these must
// follow from the component. `uncached` is set to true when there is no key and otherwise left
// untouched, so the caller has to initialise it.
std::shared_ptr<const PortConnectivitySummary> cached_port_connectivity(const Component& component,
                                                                        const std::vector<Reference>& instances,
                                                                        const GeometryContext& context,
                                                                        ErrorHandler& error, bool* uncached,
                                                                        const std::string* key) {
    auto& cache = port_connectivity_cache();
    std::optional<NetlistCacheKey> cache_key;
    // The generation is read before the lookup and the computation. If the cache is cleared in
    // between, put sees a different number and hands the value back without storing it.
    const uint64_t snapshot = cache.generation();
    if (key) {
        cache_key.emplace(*key);
        if (auto hit = cache.lookup(*cache_key)) return hit;
    } else if (uncached) {
        *uncached = true;
    }
    // A separate handler shows whether this computation failed, even if `error` already held
    // something. Failures return before put, so they are not cached and the next call tries again.
    ErrorHandler local;
    auto value = std::make_shared<const PortConnectivitySummary>(compute_port_connectivity(component, instances, context, local));
    if (!local.ok()) {
        if (error.ok()) error.set_error(local.message);
        return nullptr;
    }
    if (!cache_key) return value;
    // If another thread stored a result under this key in the meantime, that one is returned and
    // the value computed here is dropped, so both callers share one object.
    return cache.put(*cache_key, std::move(value), snapshot);
}

}  // namespace lumo
