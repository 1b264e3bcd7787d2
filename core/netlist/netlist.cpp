// Netlists of components: instances, port connectivity, electrical nets, exported terminals, virtual
// connections and nets; and the reference-port operations built on them.

#include <algorithm>
#include <map>
#include <sstream>

#include "base/deep_copy.h"
#include "base/number_format.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/terminal.h"
#include "geometry/boolean.h"
#include "geometry/structure.h"
#include "netlist/connectivity.h"

namespace lumo {

// Plain terminals sort before port terminals, then by instance, terminal and port. The instance is
// compared unsigned, so the boundary's -1 becomes the largest value and sorts after instance 0, 1
// and so on. The port name counts only for port terminals: two plain terminals that differ only in
// that field are equivalent keys in an ordered map.
bool operator<(const InstanceTerminal& a, const InstanceTerminal& b) {
    if (a.from_port != b.from_port) return !a.from_port;
    if (a.instance != b.instance) return uint64_t(a.instance) < uint64_t(b.instance);
    if (a.terminal != b.terminal) return a.terminal < b.terminal;
    return a.from_port && a.port < b.port;
}

// Doubling the instance leaves the lowest bit of that summand free for from_port, so a plain and a
// port terminal with equal names differ in hash. The boundary's -1 wraps around as an unsigned
// value, which is well defined.
std::size_t InstanceTerminalHash::operator()(const InstanceTerminal& t) const noexcept {
    std::size_t h = std::hash<std::string>()(t.terminal);
    h = h * 1000003u ^ std::hash<std::string>()(t.port);
    return h * 31 + std::size_t(t.instance) * 2 + (t.from_port ? 1 : 0);
}

namespace {

// Identifies a port by instance and name alone, without the mode count that InstancePort also
// carries. Net members know only these two values, so this key lets them be compared with the
// ports of wave connections.
struct PortKey {
    uint64_t instance;
    std::string port;
    bool operator==(const PortKey& other) const = default;
};
struct PortKeyHash {
    std::size_t operator()(const PortKey& key) const noexcept {
        return std::hash<std::string>()(key.port) * 1000003u ^ key.instance;
    }
};
using PortKeySet = std::unordered_set<PortKey, PortKeyHash>;

// Notes (instance, port) of every port terminal whose net holds a member other than that port's terminals.
void mark_ports_with_terminal_nets(const std::vector<InstanceTerminal>& net, PortKeySet& noted) {
    for (const InstanceTerminal& member : net) {
        // Plain terminals have no port to note, and a boundary member's -1 must not reach the
        // unsigned cast below, where it would turn into a huge instance index.
        if (!member.from_port || member.instance < 0) continue;
        for (const InstanceTerminal& other : net) {
            if (other.from_port && other.instance == member.instance) continue;
            noted.insert({uint64_t(member.instance), member.port});
            break;
        }
    }
}

// The instance's terminal (or its port's terminal) in the component's frame.
std::shared_ptr<Terminal> resolve_reference_terminal(const Reference& instance, const InstanceTerminal& member,
                                                     const GeometryContext& context, ErrorHandler& error) {
    // A null result means the member cannot be resolved: no component, no such name, or an empty
    // entry. The caller treats it as no match.
    if (!instance.component) return nullptr;
    const Component& placed = *instance.component;
    if (member.from_port) {
        auto it = placed.ports.find(member.port);
        if (it == placed.ports.end() || !it->second) return nullptr;
        // The port is moved first and its terminal taken from the moved copy, so the terminal
        // comes out already in the parent's frame and needs no second transformation.
        auto moved = it->second->transformed(instance.origin, instance.rotation, instance.scaling, instance.x_reflection,
                                             context);
        return moved->terminal(member.terminal, context, error);
    }
    auto it = placed.terminals.find(member.terminal);
    if (it == placed.terminals.end() || !it->second) return nullptr;
    return it->second->transformed(instance.origin, instance.rotation, instance.scaling, instance.x_reflection, context,
                                   error);
}

bool terminals_geometry_equal(const Terminal& a, const Terminal& b, const GeometryContext& context) {
    if (a.routing_layer != b.routing_layer) return false;
    // Two terminals without a structure count as equal, while one with and one without do not.
    // Past this line both pointers can be dereferenced.
    if (!a.structure || !b.structure) return !a.structure && !b.structure;
    // A comparison that fails counts as different geometry.
    ErrorHandler quiet;
    // The error state is read after the comparison because && evaluates left to right; swapping
    // the operands would test it before anything could fail.
    return a.structure->same_geometry(*b.structure, context, quiet) && quiet.ok();
}

void describe_netlist_terminal(std::ostream& out, const std::vector<Reference>& instances, const InstanceTerminal& t) {
    out << '\'' << t.terminal << '\'';
    if (t.from_port) out << " of port '" << t.port << '\'';
    // The negative case is tested before the cast to unsigned. An index beyond the instances adds
    // no origin to the text instead of reading out of range.
    if (t.instance < 0)
        out << " from the component boundary";
    else if (uint64_t(t.instance) < instances.size())
        out << " from reference to '" << instances[t.instance].component_name() << '\'';
}

void warn_unconnected_ports(const std::vector<Reference>& instances, const InstancePortSet& unconnected,
                            const PortKeySet& noted, const GeometryContext& context, ErrorHandler& error) {
    // Holds pointers into the caller's set, which stays unmodified while this function runs, so
    // the entries need no copying.
    std::vector<const InstancePort*> listed;
    for (const InstancePort& port : unconnected)
        if (!noted.contains({port.instance_index, port.port_name})) listed.push_back(&port);
    if (listed.empty()) return;
    // Sorting by instance and then by port name makes the message independent of the set's
    // iteration order.
    std::sort(listed.begin(), listed.end(), [](const InstancePort* a, const InstancePort* b) {
        return a->instance_index != b->instance_index ? a->instance_index < b->instance_index
                                                      : a->port_name < b->port_name;
    });
    std::ostringstream text;
    if (listed.size() == 1) {
        text << "Port ";
        describe_instance_port(text, instances, *listed[0], context);
        text << " is not connected and will be ignored.";
    } else {
        text << "These ports are not connected and will be ignored: ";
        for (std::size_t i = 0; i < listed.size(); i++) {
            if (i) text << ", ";
            describe_instance_port(text, instances, *listed[i], context);
        }
        text << '.';
    }
    error.warning(text.str());
}

void warn_dangling_netlist_terminals(const Netlist& netlist, ErrorHandler& error) {
    // Maps each terminal to the size of the largest net it appears in. A terminal alone in an
    // extracted net but also in a virtual net of three gets max(1, 3) = 3 and is not dangling. A
    // terminal that appears in no net and no export gets no entry, so it is not reported.
    std::map<InstanceTerminal, std::size_t> sizes;
    auto count = [&](const std::vector<std::vector<InstanceTerminal>>& nets) {
        for (const auto& net : nets)
            for (const InstanceTerminal& member : net) {
                std::size_t& size = sizes[member];
                size = std::max(size, net.size());
            }
    };
    count(netlist.nets);
    count(netlist.virtual_nets);
    // An export pairs a reference terminal with a boundary terminal, so both ends count as members
    // of a net of two, even if each was alone in its extracted net.
    for (const auto& [member, name] : netlist.terminals) {
        std::size_t& size = sizes[member];
        size = std::max<std::size_t>(size, 2);
        std::size_t& boundary = sizes[{-1, name, std::string(), false}];
        boundary = std::max<std::size_t>(boundary, 2);
    }
    std::vector<const InstanceTerminal*> dangling;
    // Port terminals are left out here because an idle port is reported as a whole by
    // warn_unconnected_ports. The stored pointers refer to map keys, which stay in place while the
    // map lives.
    for (const auto& [member, size] : sizes)
        if (size < 2 && !member.from_port) dangling.push_back(&member);
    if (dangling.empty()) return;
    std::ostringstream text;
    if (dangling.size() == 1) {
        text << "Terminal ";
        describe_netlist_terminal(text, netlist.instances, *dangling[0]);
        text << " is dangling: it forms a net with no other terminal.";
    } else {
        text << "These terminals are dangling, each forming a net with no other terminal: ";
        for (std::size_t i = 0; i < dangling.size(); i++) {
            if (i) text << ", ";
            describe_netlist_terminal(text, netlist.instances, *dangling[i]);
        }
        text << '.';
    }
    error.warning(text.str());
}

// Hashes all four corner coordinates in turn, in keeping with BoxEqual, which needs both corners
// to match exactly. Boxes that differ by a single database unit are different keys.
struct BoxHash {
    std::size_t operator()(const IntBox& box) const noexcept {
        std::size_t h = std::hash<int64_t>()(box.min.x);
        for (int64_t v : {box.min.y, box.max.x, box.max.y}) h = h * 1000003u ^ std::hash<int64_t>()(v);
        return h;
    }
};
struct BoxEqual {
    bool operator()(const IntBox& a, const IntBox& b) const noexcept { return a.min == b.min && a.max == b.max; }
};

// What the steps of get_netlist share: the netlist being built and the names and ports they note.
struct NetlistBuild {
    // The first three members are references, so the build must not outlive the arguments of
    // get_netlist. That function fills this struct by position, which makes the order of the
    // fields matter.
    const Component& component;
    const GeometryContext& context;
    Netlist& netlist;
    // Leads from a reference pointer and repetition index to the position in netlist.instances.
    // The steps below use it to turn members into instance numbers.
    InstanceMap instance_map;
    // Ports whose terminal nets hold other members (no unconnected-port warning for them).
    PortKeySet noted;
    // Boundary terminals met in an extracted net, and those exported by a net of two or more members.
    std::unordered_set<std::string> seen_in_net, exported_by_net;
};

// Virtual connections between ports that no wave connection uses: they join `used` and leave `unconnected`.
void add_virtual_connections(NetlistBuild& build, InstancePortSet& used, InstancePortSet& unconnected,
                             ErrorHandler& error) {
    const InstanceNumbering numbering(build.component);
    for (const VirtualConnection& connection : build.component.virtual_connections) {
        InstancePort a, b;
        // validate fills a and b with the two ends; a connection it rejects is skipped and the
        // rest are still handled.
        if (!connection.validate(numbering, a, b, true, error)) continue;
        // One occupied end is enough to drop the connection. Since accepted ends join the set at
        // once, the earlier declaration wins: after A-B is accepted, B-C is skipped and C stays in
        // the unconnected set.
        if (used.contains(a) || used.contains(b)) continue;
        unconnected.erase(a);
        unconnected.erase(b);
        used.insert(a);
        used.insert(b);
        // The ends are moved from only here, after both sets have been updated with them.
        build.netlist.virtual_connections.emplace_back(std::move(a), std::move(b));
    }
}

// Names each boundary terminal of an extracted net after one of the net's reference terminals: the first
// unchosen one with the same geometry, else the first unchosen one (plain terminals before port terminals).
void export_boundary_terminals(NetlistBuild& build, const std::vector<std::string>& boundary,
                               const std::vector<InstanceTerminal>& candidates) {
    // Each candidate can be given to one boundary name at most within this net. With names P, Q
    // and candidates a, b, if P matches the shape of b it takes b, and Q, matching nothing, falls
    // back to a.
    std::vector<bool> chosen(candidates.size(), false);
    for (const std::string& name : boundary) {
        auto own = build.component.terminals.find(name);
        std::size_t pick = candidates.size();
        // A name without a usable terminal in the component has no geometry to compare and goes
        // straight to the fallback.
        if (own != build.component.terminals.end() && own->second) {
            for (std::size_t c = 0; c < candidates.size() && pick == candidates.size(); c++) {
                if (chosen[c]) continue;
                // A terminal that cannot be resolved is no match; the fallback below still takes it.
                ErrorHandler quiet;
                // Indexing with the instance is valid because the candidates come from reference
                // members only, never from the boundary with its -1.
                auto resolved = resolve_reference_terminal(build.netlist.instances[candidates[c].instance],
                                                           candidates[c], build.context, quiet);
                if (resolved && quiet.ok() && terminals_geometry_equal(*resolved, *own->second, build.context))
                    pick = c;
            }
        }
        for (std::size_t c = 0; c < candidates.size() && pick == candidates.size(); c++)
            if (!chosen[c]) pick = c;
        // Reached when the net has more boundary names than reference terminals; the surplus names
        // get no export from this net.
        if (pick == candidates.size()) continue;
        chosen[pick] = true;
        build.netlist.terminals.emplace(candidates[pick], name);
    }
}

// The nets of the electrical extraction as instance terminals, with the boundary terminals they export.
// False when the cached extraction does not fit the component (error reported).
bool add_extracted_nets(NetlistBuild& build, const ExtractionResult& extraction, const PortKeySet& wave_connected,
                        ErrorHandler& error) {
    const Component& component = build.component;
    for (const auto& net : extraction.nets) {
        std::vector<InstanceTerminal> converted;
        std::vector<std::string> boundary;
        std::vector<InstanceTerminal> plain_candidates, port_candidates;
        for (const ExtractedTerminal& member : net) {
            // A negative ordinal marks a member of the component itself. Terminals of the
            // component's own ports are skipped, and only its plain terminals become boundary
            // members with instance -1.
            if (member.reference_ordinal < 0) {
                if (!member.port.empty()) continue;
                converted.push_back({-1, member.terminal, std::string(), false});
                build.seen_in_net.insert(member.terminal);
                // The size is that of the extracted net, before any member is filtered out. A
                // boundary terminal alone in its net is only marked as seen:
                // match_boundary_terminals still tries it by geometry but gives no warning if that
                // fails.
                if (net.size() > 1) build.exported_by_net.insert(member.terminal);
                boundary.push_back(member.terminal);
                continue;
            }
            // The ordinal indexes the references directly below, so it must be checked first. Nets
            // added before the failure stay in the netlist.
            if (uint64_t(member.reference_ordinal) >= component.references.size()) {
                error.set_error("Cached connectivity contains an invalid root reference ordinal.");
                return false;
            }
            auto it = build.instance_map.find(
                {component.references[member.reference_ordinal].get(), member.repetition_index});
            if (it == build.instance_map.end()) continue;
            const int64_t instance = int64_t(it->second);
            if (member.port.empty()) {
                InstanceTerminal terminal{instance, member.terminal, std::string(), false};
                converted.push_back(terminal);
                plain_candidates.push_back(std::move(terminal));
            } else {
                InstanceTerminal terminal{instance, member.terminal, member.port, true};
                // Terminals of a port already used by a connection stay out of the net, since the
                // port connection stands for them. They remain candidates for naming a boundary
                // terminal.
                if (!wave_connected.contains({uint64_t(instance), member.port})) converted.push_back(terminal);
                port_candidates.push_back(std::move(terminal));
            }
        }
        // A net made up only of terminals of connected ports ends up empty and is not stored. The
        // ports are noted before the move, which empties the vector.
        if (!converted.empty()) {
            mark_ports_with_terminal_nets(converted, build.noted);
            build.netlist.nets.push_back(std::move(converted));
        }
        if (boundary.empty()) continue;
        // Plain terminals go first because the fallback in export_boundary_terminals takes the
        // first free candidate.
        std::vector<InstanceTerminal> candidates = std::move(plain_candidates);
        candidates.insert(candidates.end(), port_candidates.begin(), port_candidates.end());
        export_boundary_terminals(build, boundary, candidates);
    }
    return true;
}

// Boundary terminals no net exported, matched to a reference terminal shape of the same layer and
// geometry; with `warn`, a warning for each one that matches none and met no net.
void match_boundary_terminals(NetlistBuild& build, const PortConnectivitySummary& summary,
                              const OrderedLayerSet& conductive, bool extraction_active, bool warn,
                              ErrorHandler& error) {
    const GeometryContext& context = build.context;
    // Groups shapes by bounding box, so the costly polygon comparison runs only on shapes whose
    // box equals that of the terminal. The index is built when the first eligible terminal needs
    // it.
    std::unordered_map<IntBox, std::vector<std::size_t>, BoxHash, BoxEqual> shapes_by_box;
    bool shapes_indexed = false;
    std::vector<bool> shape_used;
    for (const auto& [name, terminal] : build.component.terminals) {
        if (!terminal || !terminal->structure || build.exported_by_net.contains(name)) continue;
        // With extraction active, only terminals on conductive layers are considered. If the
        // option is set but the effective layer set is empty, this skips every terminal.
        if (extraction_active && !conductive.contains(terminal->routing_layer)) continue;
        if (!shapes_indexed) {
            for (std::size_t s = 0; s < summary.terminal_shapes.size(); s++)
                shapes_by_box[summary.terminal_shapes[s].box].push_back(s);
            shape_used.assign(summary.terminal_shapes.size(), false);
            shapes_indexed = true;
        }
        // A terminal whose shape cannot be made matches nothing and is warned about as such.
        ErrorHandler quiet;
        const Polygon polygon = terminal->structure->to_polygon(context, quiet);
        const IntBox box = polygon.box();
        bool found = false;
        // The lookup counts only if the polygon was made without error; otherwise a box from a
        // failed conversion could find a shape by chance.
        if (auto it = shapes_by_box.find(box); quiet.ok() && it != shapes_by_box.end()) {
            for (std::size_t s : it->second) {
                const TerminalShape& shape = summary.terminal_shapes[s];
                // A shape serves one boundary terminal. Two boundary terminals with identical
                // geometry therefore need two matching shapes to be exported both.
                if (shape_used[s] || shape.layer != terminal->routing_layer) continue;
                // A shape whose comparison fails is no match.
                ErrorHandler boolean_error;
                // Two polygons cover the same area when their symmetric difference is empty. The
                // error state is tested as well, because a failed operation may also return
                // nothing.
                if (!polygon_pair_boolean(shape.polygon, polygon, BooleanOperation::SymmetricDifference, context,
                                          boolean_error)
                         .empty() ||
                    !boolean_error.ok())
                    continue;
                shape_used[s] = true;
                build.netlist.terminals.emplace(
                    InstanceTerminal{int64_t(shape.instance), shape.terminal, shape.port, shape.from_port}, name);
                found = true;
                break;
            }
        }
        if (!found && warn && !build.seen_in_net.contains(name)) {
            const IntBox bounds = terminal->structure->bounds(context, quiet);
            std::ostringstream text;
            text << "Terminal '" << name << "' at ";
            // The centre is computed with a 128-bit sum, as adding two large 64-bit coordinates
            // could overflow. Division truncates towards zero: bounds 3 and 6 give 4.
            write_vector2(text, from_database(IntPoint{int64_t((Int128(bounds.min.x) + bounds.max.x) / 2),
                                                       int64_t((Int128(bounds.min.y) + bounds.max.y) / 2)}));
            text << " from component '" << build.component.name
                 << "' does not match any reference terminals and will be ignored.";
            error.warning(text.str());
        }
    }
}

// The declared virtual nets as instance terminals; a net naming a missing reference or a repeated
// boundary terminal is left out (error reported).
void add_virtual_nets(NetlistBuild& build, ErrorHandler& error) {
    const Component& component = build.component;
    for (const auto& declared : component.virtual_nets) {
        std::vector<InstanceTerminal> net;
        bool abandoned = false;
        for (const VirtualNetMember& member : declared) {
            const bool from_port = !member.port_name.empty();
            // A member without a reference belongs to the component boundary and gets instance -1.
            // In both cases a non-empty port name is what makes it a port terminal.
            if (member.reference) {
                auto it = build.instance_map.find({member.reference.get(), member.repetition_index});
                if (it == build.instance_map.end()) {
                    error.set_error("A net references a Reference that is not present in component '" +
                                    component.name + "'.");
                    abandoned = true;
                    break;
                }
                net.push_back({int64_t(it->second), member.terminal_name, member.port_name, from_port});
            } else {
                if (member.repetition_index != 0) {
                    error.set_error("A component boundary terminal cannot have a repetition index.");
                    abandoned = true;
                    break;
                }
                net.push_back({-1, member.terminal_name, member.port_name, from_port});
            }
        }
        // Only the faulty net is dropped; the loop goes on with the next declaration although an
        // error has been set.
        if (abandoned) continue;
        mark_ports_with_terminal_nets(net, build.noted);
        build.netlist.virtual_nets.push_back(std::move(net));
    }
}

}  // namespace

// Builds the netlist in steps whose order matters. The instances come first, as every later step
// maps members to them. Virtual connections extend the used ports before the nets are converted,
// and the extracted nets record which boundary terminals they export before the rest are matched
// by shape. Warnings come last, when all nets are known. An early return leaves the netlist with
// whatever was filled in up to that point.
void get_netlist(const Component& component, Netlist& netlist, ErrorHandler& error, bool warn,
                 bool include_virtual_connections, const ConnectivityOptions& options, const GeometryContext& context,
                 bool* uncached) {
    netlist = Netlist();
    NetlistBuild build{component, context, netlist, {}, {}, {}, {}};
    // Also fills the instance map in the build, so it must run before any step that looks up a
    // reference.
    netlist.instances = component.instances(build.instance_map);

    std::string port_key;
    const bool keyed = port_connectivity_cache_key(component, context, port_key);
    // The key is handed over only when it could be made; otherwise a null pointer is passed in its
    // place.
    auto summary = cached_port_connectivity(component, netlist.instances, context, error, uncached,
                                            keyed ? &port_key : nullptr);
    if (!summary) return;

    const OrderedLayerSet conductive = effective_conductive_layers(component, options);
    std::shared_ptr<const ExtractionResult> extraction;
    if (!conductive.empty()) {
        extraction = cached_electrical_connectivity(component, options, context, error, warn, uncached);
        if (!extraction) return;
    }
    // Also true when the caller sets the layers explicitly and none are effective, so that
    // boundary matching then honours that choice instead of accepting every layer.
    const bool extraction_active = options.conductive_layers.has_value() || !conductive.empty();

    netlist.ports = summary->ports;
    netlist.connections = summary->connections;
    netlist.butt_couplings = summary->butt_couplings;
    // These are copies because add_virtual_connections changes both sets, while the summary comes
    // from the cache and must keep its content.
    InstancePortSet used = summary->used_ports;
    InstancePortSet unconnected = summary->unconnected_ports;

    // Messages that are not suppressible are issued even when the caller has turned warnings off.
    for (const ConnectivityMessage& message : summary->messages)
        if (!message.suppressible || warn) error.warning(message.text);

    if (include_virtual_connections && !component.virtual_connections.empty())
        add_virtual_connections(build, used, unconnected, error);

    // Taken after the virtual connections were added, so it also holds the ports they join. The
    // mode count is dropped because extracted terminals do not carry one.
    PortKeySet wave_connected;
    for (const InstancePort& port : used) wave_connected.insert({port.instance_index, port.port_name});

    if (extraction && !add_extracted_nets(build, *extraction, wave_connected, error)) return;
    match_boundary_terminals(build, *summary, conductive, extraction_active, warn, error);
    if (include_virtual_connections) add_virtual_nets(build, error);

    if (warn) {
        warn_unconnected_ports(netlist.instances, unconnected, build.noted, context, error);
        warn_dangling_netlist_terminals(netlist, error);
    }
}

std::map<PhysicalNetKey, uint64_t> physical_net_index(const Component& component, const GeometryContext& context) {
    std::map<PhysicalNetKey, uint64_t> index;
    // Without virtual nets the extraction is skipped altogether, and the empty index is returned.
    if (component.virtual_nets.empty()) return index;
    // Without an extraction the index is empty: callers then find no physical net for any member.
    ErrorHandler quiet;
    const auto nets = extract_connectivity(component, ConnectivityOptions(), context, quiet, nullptr);
    if (!quiet.ok()) return index;
    // The value is the position of the net in the extraction. Two members with equal index values
    // lie on the same physical net.
    for (uint64_t i = 0; i < nets.size(); i++)
        for (const VirtualNetMember& member : nets[i])
            index[{member.reference.get(), member.repetition_index, member.terminal_name, member.port_name}] = i;
    return index;
}

void disconnected_reference_ports(const Component& component, std::vector<std::shared_ptr<Port>>& ports,
                                  std::vector<std::shared_ptr<Port3D>>& ports3d, const GeometryContext& context,
                                  ErrorHandler& error) {
    if (component.references.empty()) return;
    Netlist netlist;
    // Runs without optional warnings but with virtual connections, so ports joined only virtually
    // count as connected below.
    get_netlist(component, netlist, error, false, true, ConnectivityOptions(), context, nullptr);
    // Stops on an error set before the call as well, leaving both lists as they were.
    if (!error.ok()) return;
    InstancePortSet connected;
    for (const auto* pairs : {&netlist.connections, &netlist.butt_couplings, &netlist.virtual_connections})
        for (const auto& [a, b] : *pairs) {
            connected.insert(a);
            connected.insert(b);
        }
    // Ports that the component already exports are treated as connected, so they are not offered a
    // second time.
    for (const auto& [port, name] : netlist.ports) connected.insert(port);
    for (uint64_t i = 0; i < netlist.instances.size(); i++) {
        const Reference& instance = netlist.instances[i];
        // The lookup key includes the mode count, so instance, name and mode count must all agree
        // for a port to count as connected. Ports that are kept are copied and do not depend on
        // the instance.
        for (auto& [name, placed] : instance.get_ports(context))
            for (const Port& port : placed)
                if (!connected.contains({i, name, port.num_modes()})) ports.push_back(std::make_shared<Port>(port));
        for (auto& [name, placed] : instance.get_ports3d())
            for (const Port3D& port : placed)
                if (!connected.contains({i, name, port.num_modes()})) ports3d.push_back(std::make_shared<Port3D>(port));
    }
}

void add_reference_ports(const std::shared_ptr<Component>& component, std::vector<std::string>& names,
                         bool include_dependencies, const std::shared_ptr<Model>& model,
                         std::set<const Component*>& handled, const GeometryContext& context, ErrorHandler& error) {
    const HierarchyLevel level;
    Component& k = *component;
    if (include_dependencies) {
        for (const auto& reference : k.references) {
            // Each component is handled once, however many references lead to it; the insertion
            // before the recursion also ends any cycle.
            if (!reference || !reference->component || !handled.insert(reference->component.get()).second) continue;
            std::vector<std::string> dropped;
            // Dependencies come first, so the ports they gain already exist when this component
            // collects those of its references. Their new names are discarded, and the caller
            // receives only the names added to the top component.
            add_reference_ports(reference->component, dropped, true, model, handled, context, error);
        }
    }
    DeepCopyMap map(error);
    if (model) {
        auto electrical = k.models.find(k.active_electrical_model_name);
        const bool has_electrical = electrical != k.models.end() && electrical->second;
        // The model is added only where neither an electrical nor an active model exists, so
        // existing ones are kept. Each component gets its own copy instead of sharing the
        // argument.
        if (!has_electrical && !k.active_model(0)) {
            std::shared_ptr<Model> copy = model->copy(true, map);
            if (!copy) {
                error.set_error("Error copying model.");
                return;
            }
            k.new_model_name(copy, true, true);
        }
    }
    std::vector<std::shared_ptr<Port>> planar;
    std::vector<std::shared_ptr<Port3D>> spatial;
    disconnected_reference_ports(k, planar, spatial, context, error);
    // Names are given out in this order: by x, then by y. Ports with equal centres keep the order
    // of their instances, thanks to the stable sort.
    std::stable_sort(planar.begin(), planar.end(), [](const auto& a, const auto& b) {
        return a->center.x != b->center.x ? a->center.x < b->center.x : a->center.y < b->center.y;
    });
    std::stable_sort(spatial.begin(), spatial.end(), [](const auto& a, const auto& b) {
        if (a->center.x != b->center.x) return a->center.x < b->center.x;
        if (a->center.y != b->center.y) return a->center.y < b->center.y;
        return a->center.z < b->center.z;
    });
    // Merges the two sorted lists so that planar and spatial ports are named in one common order
    // of position.
    std::size_t i = 0, j = 0;
    while (i < planar.size() && j < spatial.size()) {
        const IntPoint3 b = spatial[j]->center;
        const IntPoint a = planar[i]->center;
        // A planar port is taken to lie at z = 0 and wins a tie. Against a planar port at (5, 2),
        // a spatial one at (5, 2, -1) is named first, but one at (5, 2, 0) comes after it.
        const bool spatial_first = b.x != a.x ? b.x < a.x : b.y != a.y ? b.y < a.y : b.z < 0;
        if (spatial_first)
            names.push_back(k.new_port3d_name(spatial[j++]));
        else
            names.push_back(k.new_port_name(planar[i++]));
    }
    while (i < planar.size()) names.push_back(k.new_port_name(planar[i++]));
    while (j < spatial.size()) names.push_back(k.new_port3d_name(spatial[j++]));
}

}  // namespace lumo
