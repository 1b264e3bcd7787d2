/*
 * Writes a component and the components below it as SPICE subcircuits and records where each
 * instance is placed. write_spice_subcircuit walks the references depth-first and calls
 * write_component_body once a component's children are done, so a subcircuit stands in the text
 * before its first use. For each body the extracted netlist is turned into joined sets of pins,
 * and each set gets one net name. The SpiceWriter carries the shared state: the prepared
 * components, the set of those written, the names taken, the text and the placements.
 */
#include "verification/spice_writer.h"

#include <cmath>
#include <functional>
#include <map>

#include "base/parametric_data.h"
#include "base/units.h"
#include "design/component.h"
#include "design/reference.h"
#include "netlist/connectivity.h"

namespace lumo {

namespace {

// Pins of one subcircuit and its instances, joined into nets: key (instance, pin), instance -1 for the
// component's own pins.
class SpiceNetNames {
public:
    explicit SpiceNetNames(std::unordered_set<std::string> reserved_names) : reserved_(std::move(reserved_names)) {}

    // All joins have to be made before the first call of name(), because a net's name is stored
    // under the root its set has at that moment.
    void unite(int64_t a_instance, const std::string& a_pin, int64_t b_instance, const std::string& b_pin) {
        const std::size_t a = find(a_instance, a_pin);
        const std::size_t b = find(b_instance, b_pin);
        if (a != b) parent_[a] = b;
    }

    // A net is named when first asked for: the component's own pin lends its name, other nets get
    // N1, N2 and so on. write_component_body therefore asks for its own pins first, or a net that
    // reaches a port would carry a number.
    const std::string& name(int64_t instance, const std::string& pin) {
        const std::size_t root = find(instance, pin);
        std::string& net = names_[root];
        if (!net.empty()) return net;
        if (instance == -1) net = pin;
        while (net.empty()) {
            // Appended, not "N" + text: GCC 12 reports a false overlap for that at -O3 (bug 105651).
            std::string candidate(1, 'N');
            candidate += std::to_string(++counter_);
            // The reserved names are in upper case, so a pin "n1" blocks N1 as well and the net
            // becomes N2.
            if (!reserved_.contains(candidate)) net = std::move(candidate);
        }
        return net;
    }

private:
    struct KeyHash {
        std::size_t operator()(const std::pair<int64_t, std::string>& key) const noexcept {
            return std::hash<std::string>()(key.second) * 1000003u ^ std::hash<int64_t>()(key.first);
        }
    };

    // An unknown key becomes a set of its own, so a pin that was never joined still gets a net.
    std::size_t find(int64_t instance, const std::string& pin) {
        auto [it, added] = index_.try_emplace({instance, pin}, parent_.size());
        if (added) parent_.push_back(it->second);
        std::size_t element = it->second;
        while (parent_[element] != element) {
            // Shortens the path on the way up, which keeps later searches fast.
            parent_[element] = parent_[parent_[element]];
            element = parent_[element];
        }
        return element;
    }

    std::unordered_map<std::pair<int64_t, std::string>, std::size_t, KeyHash> index_;
    std::vector<std::size_t> parent_;
    std::unordered_map<std::size_t, std::string> names_;
    std::unordered_set<std::string> reserved_;
    uint64_t counter_ = 0;
};

// Gives the component made ready for export in place of the referenced one. Null means the error
// is already set and the caller only has to stop.
const Component* prepared_component(SpiceWriter& writer, const Component* component) {
    auto it = writer.prepared.find(component);
    if (it == writer.prepared.end() || !it->second) {
        writer.errors.set_error("Component '" + (component ? component->name : std::string()) +
                                "' was not prepared for export.");
        return nullptr;
    }
    return it->second.get();
}

bool is_subcircuit_name_character(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    for (char allowed : std::string_view("_.:,!+$/&\\#[]|<>"))
        if (c == allowed) return true;
    return false;
}

std::string subcircuit_name(const std::string& name) {
    for (char c : name)
        if (!is_subcircuit_name_character(c)) return "\"" + name + "\"";
    return name;
}

// Writes one component whose references were written before (steps from the pins onwards).
bool write_component_body(SpiceWriter& writer, const Component& component) {
    const std::vector<std::string> pins = pin_names(component);
    std::unordered_set<std::string> reserved;
    for (const std::string& pin : pins) {
        if (!check_spice_name(pin, "Port or terminal '" + pin + "' of component '" + component.name + "'",
                              writer.errors))
            return false;
        // SPICE does not distinguish case, so pins "in" and "IN" would become one net. A port and
        // a terminal of the same name are refused here too.
        if (!reserved.insert(to_upper_ascii(pin)).second) {
            writer.errors.set_error("Component '" + component.name + "' has ports or terminals named '" + pin +
                                    "' that differ only in case.");
            return false;
        }
    }

    Netlist netlist;
    if (!component.references.empty()) {
        // Warnings of the extraction are not the schematic's concern; its error is.
        ErrorHandler extraction;
        get_netlist(component, netlist, extraction, false, true, ConnectivityOptions(), writer.context, nullptr);
        if (!extraction.ok()) {
            writer.errors.set_error(std::move(extraction.message));
            return false;
        }
    }

    SpiceNetNames nets(reserved);
    for (const auto* pairs : {&netlist.connections, &netlist.butt_couplings, &netlist.virtual_connections})
        for (const auto& [a, b] : *pairs) nets.unite(int64_t(a.instance_index), a.port_name, int64_t(b.instance_index), b.port_name);
    for (const auto& [port, name] : netlist.ports) nets.unite(-1, name, int64_t(port.instance_index), port.port_name);
    for (const auto& [terminal, name] : netlist.terminals)
        if (!terminal.from_port) nets.unite(-1, name, terminal.instance, terminal.terminal);
    for (const auto* list : {&netlist.nets, &netlist.virtual_nets})
        for (const auto& net : *list) {
            // Members are joined to the first one that is not a port; ports are skipped in this
            // step.
            const InstanceTerminal* first = nullptr;
            for (const InstanceTerminal& member : net) {
                if (member.from_port) continue;
                if (!first)
                    first = &member;
                else
                    nets.unite(member.instance, member.terminal, first->instance, first->terminal);
            }
        }
    std::vector<bool> route(netlist.instances.size(), false);
    for (std::size_t k = 0; k < netlist.instances.size(); k++) {
        const Component* child = netlist.instances[k].component.get();
        if (!child || !is_route_component(*child)) continue;
        // A route acts as a wire: it gets no instance line, and joining all its pins puts whatever
        // it links on one net. Instance pins at its two ends then carry the same net name.
        route[k] = true;
        const std::vector<std::string> route_pins = pin_names(*child);
        for (std::size_t p = 1; p < route_pins.size(); p++)
            nets.unite(int64_t(k), route_pins[p], int64_t(k), route_pins[0]);
    }

    std::string header = ".SUBCKT " + subcircuit_name(component.name);
    for (const std::string& pin : pins) {
        header += ' ';
        header += nets.name(-1, pin);
    }
    std::string body;
    DumpJson instance_placements = DumpJson::array();
    for (std::size_t k = 0; k < netlist.instances.size(); k++) {
        // Pushed before any skip so that element k stays with instance k; a route or a child
        // without pins keeps null.
        instance_placements.push_back(nullptr);
        if (route[k]) continue;
        const Reference& instance = netlist.instances[k];
        const Component* child = prepared_component(writer, instance.component.get());
        if (!child) return false;
        const std::vector<std::string> child_pins = pin_names(*child);
        if (child_pins.empty()) continue;
        instance_placements.back() = placement_to_json(instance);
        body += 'X';
        body += std::to_string(k);
        for (const std::string& pin : child_pins) {
            body += ' ';
            body += nets.name(int64_t(k), pin);
        }
        body += ' ';
        body += child->name;
        body += '\n';
    }
    // With neither pins nor instance lines there is nothing to write, and the name is not checked.
    // Parents skip such a child because it has no pins.
    if (pins.empty() && body.empty()) return true;

    if (!check_spice_name(component.name, "Component name '" + component.name + "'", writer.errors)) return false;
    auto [stored, added] = writer.upper_names.try_emplace(to_upper_ascii(component.name), component.name);
    if (!added && stored->second != component.name) {
        writer.errors.set_error("Components '" + stored->second + "' and '" + component.name +
                                "' differ only in case, which SPICE schematics do not distinguish.");
        return false;
    }
    // The text grows only after every check has passed, so a failing component leaves no partial
    // subcircuit behind.
    writer.text += header;
    writer.text += '\n';
    writer.text += body;
    writer.text += ".ENDS\n";
    writer.placements[component.name] = std::move(instance_placements);
    return true;
}

}  // namespace

// Ports come first, then terminals. The .SUBCKT line and the X lines both take their order from
// here, and SPICE connects nets by position, so the order must be the same for both.
std::vector<std::string> pin_names(const Component& component) {
    std::vector<std::string> names;
    names.reserve(component.ports.size() + component.terminals.size());
    for (const auto& [name, port] : component.ports) names.push_back(name);
    for (const auto& [name, terminal] : component.terminals) names.push_back(name);
    return names;
}

// Compares only the beginning of the function name, so longer names with this prefix count as
// routes too.
bool is_route_component(const Component& component) {
    return component.parametric_data && component.parametric_data->function_name().starts_with("lumora.parametric.route");
}

bool check_spice_name(const std::string& name, const std::string& description, ErrorHandler& error) {
    // Names are written bare between blanks: whitespace would split one in two and '=' would read
    // as a parameter. A '*' or ';' is refused only in first place, so "a*b" passes.
    bool valid = !name.empty() && name[0] != '*' && name[0] != ';';
    for (char c : name)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '=' || c == '"' ||
            c == '\'')
            valid = false;
    if (!valid)
        error.set_error(description +
                        " cannot be written to a SPICE schematic: names must be non-empty, without whitespace, '=', "
                        "'\"' or \"'\", and must not start with '*' or ';'.");
    return valid;
}

std::string to_upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// Removes the noise of binary fractions: 0.30000000000000004 becomes 0.3.
double round9(double value) { return std::round(value * 1e9) / 1e9; }

DumpJson placement_to_json(const Reference& instance) {
    DumpJson placement = DumpJson::object();
    placement["x"] = round9(double(instance.origin.x) / double(DATABASE_UNIT));
    placement["y"] = round9(double(instance.origin.y) / double(DATABASE_UNIT));
    // The second fmod brings negative angles into the range too: -90 gives 270 and 450 gives 90.
    placement["rotation"] = round9(std::fmod(std::fmod(instance.rotation, 360.0) + 360.0, 360.0));
    placement["mirror"] = instance.x_reflection;
    placement["scale"] = round9(instance.scaling);
    return placement;
}

bool write_spice_subcircuit(SpiceWriter& writer, const Component& component) {
    // Depth-first, children before parents, without recursion: each frame holds the next reference to visit.
    struct Frame {
        const Component* component;
        std::size_t next = 0;
    };
    // The set lives in the writer, so a component shared by several calls is written once.
    if (!writer.written.insert(&component).second) return true;
    std::vector<Frame> stack{{&component}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const Component* current = frame.component;
        if (frame.next < current->references.size()) {
            const std::shared_ptr<Reference>& reference = current->references[frame.next++];
            const Component* target = reference ? reference->component.get() : nullptr;
            if (!target || is_route_component(*target)) continue;
            const Component* child = prepared_component(writer, target);
            if (!child) return false;
            // Marked when pushed, not when written, so a child used by several parents is visited
            // only once. The push may move the stack, so `frame` must not be used after it.
            if (writer.written.insert(child).second) stack.push_back({child});
            continue;
        }
        stack.pop_back();
        if (!write_component_body(writer, *current)) return false;
    }
    return true;
}

}  // namespace lumo
