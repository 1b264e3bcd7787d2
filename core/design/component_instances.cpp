// Instances of a component, virtual connections between them and virtual nets.

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>

#include "base/number_format.h"
#include "design/component.h"
#include "design/element_origin.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"

namespace lumo {

// Translates between a running instance number and a pair of reference and repetition element, and
// manages the virtual connections and nets of a component that are stored as such pairs.
// InstanceNumbering is a snapshot: it counts through the references once when built and does not
// follow later changes, so the component methods here build a fresh one per call. Connections and
// nets hold the pair, not the number, and so survive a reordering of the references. Resolving
// goes from the pair to the instance and then to the named port. The remaining functions write
// descriptions and compare boxes and points.
bool VirtualNetMember::operator==(const VirtualNetMember& other) const {
    return reference == other.reference && repetition_index == other.repetition_index &&
           terminal_name == other.terminal_name && port_name == other.port_name;
}

// Works in two steps: look up the terminal or port by name in the component that owns it, then
// move it to where the reference places it. A null result covers unknown names, an index out of
// range and a failed placement alike.
std::shared_ptr<const Terminal> resolve_net_member(const Component& component, const VirtualNetMember& member,
                                                   const GeometryContext& context) {
    // The index is checked below; a member whose terminal cannot be placed resolves to nothing, as an unknown one.
    ErrorHandler quiet;
    // A member without a reference names a terminal or port of the component itself, which needs
    // no placing; its repetition index is then not looked at.
    const Component* owner = member.reference ? member.reference->component.get() : &component;
    if (!owner) return nullptr;
    std::shared_ptr<const Terminal> terminal;
    std::shared_ptr<const Port> port;
    if (member.port_name.empty()) {
        auto it = owner->terminals.find(member.terminal_name);
        if (it == owner->terminals.end()) return nullptr;
        terminal = it->second;
    } else {
        auto it = owner->ports.find(member.port_name);
        if (it == owner->ports.end() || !it->second) return nullptr;
        port = it->second;
    }
    if (member.reference) {
        const Reference& reference = *member.reference;
        const Repetition& repetition = reference.repetition;
        // Must come before the offset is computed. An empty repetition has a count of 0, so every
        // index is refused here.
        if (member.repetition_index >= repetition.count()) return nullptr;
        const IntPoint at = element_origin(reference, repetition.offset(member.repetition_index, quiet));
        if (port) {
            port = port->transformed(at, reference.rotation, reference.scaling, reference.x_reflection, context);
        } else if (terminal) {
            terminal = terminal->transformed(at, reference.rotation, reference.scaling, reference.x_reflection,
                                             context, quiet);
        }
    }
    // The port is asked for its terminal only after it has been transformed, so the terminal comes
    // out already in place and needs no second transformation.
    if (port) terminal = port->terminal(member.terminal_name, context, quiet);
    return quiet.ok() ? terminal : nullptr;
}

// Gives each reference a contiguous range of numbers in the order of the list. Repetition counts
// of 2, 0 and 3 yield ranges starting at 0, 2 and 2, with 5 instances in total. Null references
// and those without a component take no numbers.
InstanceNumbering::InstanceNumbering(const Component& component) {
    entries_.reserve(component.references.size());
    positions_.reserve(component.references.size());
    for (const auto& reference : component.references) {
        if (!reference || !reference->component) continue;
        const uint64_t count = reference->repetition.count();
        // A reference held twice keeps the numbers of its first position.
        positions_.emplace(reference.get(), entries_.size());
        // Stored even for a repeated reference, so its second position still takes up numbers of
        // its own, although find() answers with the first.
        entries_.push_back({reference, total_, count});
        // Written as a subtraction because total_ + count could wrap around before it was
        // compared.
        if (count > std::numeric_limits<uint64_t>::max() - total_) throw std::bad_alloc();
        total_ += count;
    }
}

// On failure instance_index is left as it was. Pointer identity decides the match: an equal but
// separate reference is not found.
bool InstanceNumbering::find(const Reference* reference, uint64_t repetition_index, uint64_t& instance_index) const {
    auto it = positions_.find(reference);
    if (it == positions_.end()) return false;
    const Entry& entry = entries_[it->second];
    if (repetition_index >= entry.count) return false;
    instance_index = entry.first + repetition_index;
    return true;
}

// Inverse of find(), except for a reference held twice: a number from its second range gives back
// the same pair as one from the first. The outputs are written only on success.
bool InstanceNumbering::at(uint64_t instance_index, std::shared_ptr<Reference>& reference,
                           uint64_t& repetition_index) const {
    if (instance_index >= total_) return false;
    // The last entry starting at or before the index; entries of no elements are passed over.
    auto it = std::upper_bound(entries_.begin(), entries_.end(), instance_index,
                               [](uint64_t index, const Entry& entry) { return index < entry.first; });
    while (true) {
        --it;
        if (instance_index - it->first < it->count) break;
    }
    reference = it->reference;
    repetition_index = instance_index - it->first;
    return true;
}

namespace {

// "reference [#<element> ]to '<component>'", the element written for arrays only. Texts are built by
// appending throughout (GCC 12 warns falsely about concatenations of temporaries at -O3).
void append_end(std::string& text, const ConnectionEnd& end) {
    text += "reference ";
    if (end.reference && end.reference->repetition.count() > 1) {
        text += '#';
        text += std::to_string(end.repetition_index);
        text += ' ';
    }
    text += "to '";
    if (end.reference) text += end.reference->component_name();
    text += '\'';
}

// "Virtual connection to reference ... [at port 'P' ]ignored (<reason>)."
std::string end_warning(const ConnectionEnd& end, bool with_port, const char* reason) {
    std::string text = "Virtual connection to ";
    append_end(text, end);
    if (with_port) {
        text += " at port '";
        text += end.port_name;
        text += '\'';
    }
    text += " ignored (";
    text += reason;
    text += ").";
    return text;
}

}  // namespace

// Fills the port only when both the instance and the port name are found; on failure it is left
// untouched. Reports through the handler only if warn is set.
bool ConnectionEnd::resolve(const InstanceNumbering& instances, InstancePort& port, bool warn,
                            ErrorHandler& error) const {
    uint64_t instance = 0;
    if (!reference || !instances.find(reference.get(), repetition_index, instance)) {
        if (warn) error.report(1, end_warning(*this, false, "invalid reference"));
        return false;
    }
    // Placing a port changes neither its presence nor its number of modes.
    const Component& component = *reference->component;
    uint32_t modes = 0;
    bool found = false;
    // Planar ports are searched first, so a planar port hides a 3D port of the same name.
    if (auto planar = component.ports.find(port_name); planar != component.ports.end()) {
        modes = planar->second->num_modes();
        found = true;
    } else if (auto spatial = component.ports3d.find(port_name); spatial != component.ports3d.end()) {
        modes = spatial->second->num_modes();
        found = true;
    }
    if (!found) {
        if (warn) error.report(1, end_warning(*this, true, "port not found"));
        return false;
    }
    port.instance_index = instance;
    port.port_name = port_name;
    port.num_modes = modes;
    return true;
}

// The second end is not resolved once the first has failed, so a bad connection gives at most one
// warning. The first port may already be filled in when the result is false.
bool VirtualConnection::validate(const InstanceNumbering& instances, InstancePort& first_port,
                                 InstancePort& second_port, bool warn, ErrorHandler& error) const {
    if (!first.resolve(instances, first_port, warn, error) || !second.resolve(instances, second_port, warn, error))
        return false;
    if (first_port.num_modes == second_port.num_modes) return true;
    if (warn) {
        std::string text = "Virtual connection between ";
        append_end(text, first);
        text += " at port '";
        text += first.port_name;
        text += "' and ";
        append_end(text, second);
        text += " at port '";
        text += second.port_name;
        text += "' ignored (ports with different numbers of modes).";
        error.report(1, text);
    }
    return false;
}

// Skips the same references and counts in the same order as InstanceNumbering, so a position in
// the list is the instance number. For a reference held twice the list has both ranges, while the
// map keeps the first because emplace does not replace an existing key.
void Component::instance_maps(InstanceMap& map, InstanceList& list) const {
    map.clear();
    list.clear();
    const InstanceNumbering numbering(*this);
    // Checked before the loop, as a huge repetition count would otherwise be expanded element by
    // element until memory ran out.
    if (numbering.size() > list.max_size() || numbering.size() > map.max_size()) throw std::bad_alloc();
    list.reserve(numbering.size());
    map.reserve(numbering.size());
    for (const auto& reference : references) {
        if (!reference || !reference->component) continue;
        const uint64_t count = reference->repetition.count();
        for (uint64_t k = 0; k < count; k++) {
            map.emplace(std::make_pair(reference.get(), k), list.size());
            list.emplace_back(reference, k);
        }
    }
}

// Expands each reference into one entry per element, with the map leading from the pair to the
// position in the result. The map should come in empty, as keys already present keep their old
// values.
std::vector<Reference> Component::instances(InstanceMap& map) const {
    const InstanceNumbering numbering(*this);
    std::vector<Reference> result;
    if (numbering.size() > result.max_size() || numbering.size() > map.max_size()) throw std::bad_alloc();
    result.reserve(numbering.size());
    map.reserve(numbering.size());
    for (const auto& reference : references) {
        if (!reference || !reference->component) continue;
        const std::size_t first = result.size();
        reference->get_repetition(result);
        // Goes by what get_repetition() actually appended, from first to the new end, so the map
        // matches the result without relying on the count.
        for (std::size_t k = 0; first + k < result.size(); k++) map.emplace(std::make_pair(reference.get(), k), first + k);
    }
    return result;
}

// Only the instance numbers are checked here. Port names and mode counts are stored as given and
// are judged later by VirtualConnection::validate().
bool Component::add_virtual_connection_by_instance(uint64_t first_instance, const std::string& first_port,
                                                   uint64_t second_instance, const std::string& second_port,
                                                   ErrorHandler& error) {
    const InstanceNumbering numbering(*this);
    VirtualConnection connection;
    // The ends are filled in a local connection, so nothing is stored if the second number turns
    // out to be invalid.
    if (!numbering.at(first_instance, connection.first.reference, connection.first.repetition_index) ||
        !numbering.at(second_instance, connection.second.reference, connection.second.repetition_index)) {
        std::string text = "Virtual connection between instances ";
        text += std::to_string(first_instance);
        text += " and ";
        text += std::to_string(second_instance);
        text += " is invalid for component with ";
        text += std::to_string(numbering.size());
        text += " valid instances.";
        error.report(1, text);
        return false;
    }
    connection.first.port_name = first_port;
    connection.second.port_name = second_port;
    virtual_connections.push_back(std::move(connection));
    return true;
}

bool Component::remove_virtual_connection(const ConnectionEnd& end) {
    const std::size_t before = virtual_connections.size();
    // The end may be one of the connections' own: compare against a copy.
    const ConnectionEnd key = end;
    // A match at either end is enough, so one call can remove several connections.
    std::erase_if(virtual_connections, [&](const VirtualConnection& c) { return c.first == key || c.second == key; });
    return virtual_connections.size() != before;
}

bool Component::remove_virtual_connection_by_instance(uint64_t instance, const std::string& port_name) {
    ConnectionEnd end;
    // The temporary numbering ends with this statement, but the end then shares ownership of the
    // reference and stays usable.
    if (!InstanceNumbering(*this).at(instance, end.reference, end.repetition_index)) return false;
    end.port_name = port_name;
    return remove_virtual_connection(end);
}

// Connections with an end that has no instance number are left out, so positions in the result
// need not match those in virtual_connections. Ports are not checked.
std::vector<std::pair<std::pair<uint64_t, std::string>, std::pair<uint64_t, std::string>>>
Component::virtual_connections_by_instance() const {
    const InstanceNumbering numbering(*this);
    std::vector<std::pair<std::pair<uint64_t, std::string>, std::pair<uint64_t, std::string>>> result;
    for (const VirtualConnection& c : virtual_connections) {
        uint64_t a = 0, b = 0;
        if (!c.first.reference || !c.second.reference ||
            !numbering.find(c.first.reference.get(), c.first.repetition_index, a) ||
            !numbering.find(c.second.reference.get(), c.second.repetition_index, b))
            continue;
        result.push_back({{a, c.first.port_name}, {b, c.second.port_name}});
    }
    return result;
}

std::vector<VirtualConnection> Component::invalid_virtual_connections() const {
    const InstanceNumbering numbering(*this);
    std::vector<VirtualConnection> result;
    // The connections that fail validation are the result; why each fails is not asked.
    ErrorHandler quiet;
    for (const VirtualConnection& c : virtual_connections) {
        InstancePort a, b;
        if (!c.validate(numbering, a, b, false, quiet)) result.push_back(c);
    }
    return result;
}

bool Component::remove_virtual_net(const VirtualNetMember& member) {
    // Copied because the member may live in one of the nets, which erase_if moves or destroys
    // while the comparison is still going on.
    const VirtualNetMember key = member;
    const std::size_t before = virtual_nets.size();
    std::erase_if(virtual_nets, [&](const std::vector<VirtualNetMember>& net) {
        return std::find(net.begin(), net.end(), key) != net.end();
    });
    return virtual_nets.size() != before;
}

// Takes the member out of every net that holds it, then drops nets left with fewer than two
// members, since they join nothing. Removing A turns {A, B, C} into {B, C}, while {A, B}
// disappears.
bool Component::remove_virtual_net_member(const VirtualNetMember& member) {
    const VirtualNetMember key = member;
    bool removed = false;
    for (auto& net : virtual_nets) removed |= std::erase(net, key) != 0;
    std::erase_if(virtual_nets, [](const std::vector<VirtualNetMember>& net) { return net.size() < 2; });
    // Tells whether the member was found, not whether a net was dropped.
    return removed;
}

// Reaches only members that belong to a reference; one of the component's own terminals has no
// instance number and has to go through remove_virtual_net(). An empty port name selects a
// terminal held directly by the referenced component.
bool Component::remove_virtual_net_by_instance(uint64_t instance, const std::string& terminal_name,
                                               const std::string& port_name) {
    VirtualNetMember member;
    if (!InstanceNumbering(*this).at(instance, member.reference, member.repetition_index)) return false;
    member.terminal_name = terminal_name;
    member.port_name = port_name;
    return remove_virtual_net(member);
}

// The instances must be numbered as by Component::instances(), because the port's index is used
// directly as a position in them. An index beyond the end gives the quoted port name alone.
void describe_instance_port(std::ostream& out, const std::vector<Reference>& instances, const InstancePort& port,
                            const GeometryContext& context) {
    out << '\'' << port.port_name << '\'';
    if (port.instance_index < instances.size()) {
        const Reference& instance = instances[port.instance_index];
        if (instance.component) {
            const Component& component = *instance.component;
            // Same order of search as in ConnectionEnd::resolve(), so the position written is that
            // of the port which was resolved.
            if (auto planar = component.ports.find(port.port_name); planar != component.ports.end()) {
                const IntPoint placed = instance.get_port(port.port_name, context).front().center;
                out << " at ";
                write_vector2(out, from_database(placed));
            } else if (auto spatial = component.ports3d.find(port.port_name); spatial != component.ports3d.end()) {
                const IntPoint3 placed = instance.get_port3d(port.port_name).front().center;
                out << " at ";
                write_vector3(out, {from_database(placed.x), from_database(placed.y), from_database(placed.z)});
            }
        }
        out << " from reference to '" << instance.component_name() << '\'';
    }
}

void describe_terminal(std::ostream& out, const Component& component, const TerminalRecord& terminal) {
    out << '\'' << terminal.terminal_name << '\'';
    if (!terminal.port_name.empty()) out << " of port '" << terminal.port_name << '\'';
    // OWN is a marker rather than a position, so it is tested before the index is used. Other
    // values index the reference list itself, not the instances, and one past its end adds no
    // origin to the text.
    if (terminal.reference_index == TerminalRecord::OWN)
        out << " from component '" << component.name << '\'';
    else if (terminal.reference_index < component.references.size())
        out << " from reference to '" << component.references[terminal.reference_index]->component_name() << '\'';
}

// Returns 0 for no overlap, 1 if the boxes overlap and both flags are set, and 2 if they overlap
// otherwise.
int classify_box_overlap(const IntBox& a, bool a_flag, const IntBox& b, bool b_flag, bool touching) {
    const int64_t lo_x = std::max(a.min.x, b.min.x), hi_x = std::min(a.max.x, b.max.x);
    const int64_t lo_y = std::max(a.min.y, b.min.y), hi_y = std::min(a.max.y, b.max.y);
    if (lo_x > hi_x || lo_y > hi_y) return 0;
    // An intersection without width or height is mere contact. Boxes spanning 0 to 10 and 10 to 20
    // in x give lo_x = hi_x = 10, which counts only when touching is set.
    if (!touching && (lo_x == hi_x || lo_y == hi_y)) return 0;
    return a_flag && b_flag ? 1 : 2;
}

// The length in front keeps joined keys distinct: "ab" then "c" would otherwise equal "a" then
// "bc".
void append_sized_string(std::string& key, const std::string& text) {
    uint64_t length = text.size();
    // Lowest byte first and always eight bytes, whatever the byte order of the machine; a length
    // of 300 begins with the bytes 44 and 1.
    for (int i = 0; i < 8; i++) key.push_back(char((length >> (8 * i)) & 0xff));
    key.append(text);
}

// Orders by x, then by y: (1, 5) comes before (2, 0) and after (1, 2). Coordinates must not be
// NaN, or the order is no longer consistent for sorting.
bool point_less(const DoublePoint& a, const DoublePoint& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

// The first differing point decides; a list that is the beginning of a longer one comes before it.
bool point_list_less(const std::vector<DoublePoint>& a, const std::vector<DoublePoint>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), point_less);
}

}  // namespace lumo
