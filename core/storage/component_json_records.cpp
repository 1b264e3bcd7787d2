// The component's object-store record.

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/parametric_data.h"
#include "base/properties.h"
#include "base/script_hooks.h"
#include "design/component.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "storage/script_errors.h"
#include "storage/json_records.h"
#include "storage/record_helpers.h"
#include "storage/store.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// [[layer, datatype], [items...]] per layer, in layer order.
template <class Map, class Write>
nlohmann::json layers_to_json(const Map& map, Write write) {
    nlohmann::json result = nlohmann::json::array();
    for (const auto& [layer, items] : map) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& item : items) list.push_back(write(item));
        // The layer pair starts with a number, so the library's brace rule makes arrays here; it
        // would make an object only if each element were a pair starting with a string. Layer 1,
        // datatype 0 with items a and b gives [[1, 0], [a, b]].
        result.push_back({nlohmann::json{layer.layer, layer.datatype}, std::move(list)});
    }
    return result;
}

// Reads an index into the component's references and clears `ok`, with `what` and the index
// reported, when it is out of range. With 3 references, 0 to 2 pass. A negative number wraps to a
// huge unsigned value and is refused by the same test; a value that is not a number throws.
uint64_t reference_index(const nlohmann::json& value, std::size_t count, const char* what, ErrorHandler& error,
                         bool& ok) {
    const uint64_t index = value.get<uint64_t>();
    ok = index < count;
    if (!ok) error.set_error(what + std::to_string(index));
    return index;
}

}  // namespace

// Builds the lists first and assembles the record at the end, so any failure returns a JSON null
// and not a partial record. References keep their order, because connections and nets name them by
// position in that list.
nlohmann::json Component::to_json(Store& store, const std::shared_ptr<Component>& component, ErrorHandler& error) {
    const Component& c = *component;
    nlohmann::json references = nlohmann::json::array();
    for (const auto& reference : c.references) {
        nlohmann::json item = Reference::to_json(store, reference, error);
        if (!error.ok()) return nullptr;
        references.push_back(std::move(item));
    }
    nlohmann::json structures = layers_to_json(c.structures, [](const auto& s) { return Structure::to_json(s); });
    nlohmann::json labels = layers_to_json(c.labels, [](const auto& l) { return Label::to_json(l); });

    // Maps each spec object of the technology back to its name. The key is the pointer, so a port
    // whose spec merely equals a technology spec is not found. If two names share one object, the
    // name visited last is kept.
    std::unordered_map<const PortSpec*, std::string> spec_names;
    if (c.technology)
        for (const auto& [spec_name, spec] : c.technology->ports) spec_names[spec.get()] = spec_name;
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& [port_name, port] : c.ports) {
        nlohmann::json item = Port::to_json(port, error);
        auto named = spec_names.find(port->spec.get());
        // A spec owned by the technology is stored as its name, replacing whatever Port::to_json
        // put there; from_json tells the two forms apart by whether "spec" is a string.
        if (named != spec_names.end()) item["spec"] = named->second;
        ports.push_back({port_name, std::move(item)});
    }
    // Both kinds of port share one list; from_json sorts them again by the "type" of each item.
    for (const auto& [port_name, port] : c.ports3d) ports.push_back({port_name, Port3D::to_json(port, error)});
    nlohmann::json terminals = nlohmann::json::array();
    for (const auto& [terminal_name, terminal] : c.terminals)
        terminals.push_back({terminal_name, Terminal::to_json(terminal, error)});
    nlohmann::json models = nlohmann::json::array();
    for (const auto& [model_name, model] : c.models) models.push_back({model_name, Model::to_json(store, model, error)});
    // The loops over ports, terminals and models run on after an error; this single check stops
    // the record for all of them.
    if (!error.ok()) return nullptr;

    // Turns reference pointers into list positions, the form in which connections and nets are
    // stored. A reference listed twice gets its later position, since the second assignment
    // replaces the first.
    std::unordered_map<const Reference*, uint64_t> indices;
    for (uint64_t i = 0; i < c.references.size(); i++) indices[c.references[i].get()] = i;
    nlohmann::json connections = nlohmann::json::array();
    for (const VirtualConnection& connection : c.virtual_connections) {
        nlohmann::json ends = nlohmann::json::array();
        // The ends are written in the order first, second and carry no label, so from_json
        // restores them by position.
        for (const ConnectionEnd* end : {&connection.first, &connection.second}) {
            auto found = indices.find(end->reference.get());
            // Dropping the connection would lose it without a word: the record fails instead.
            if (found == indices.end()) {
                error.set_error("A virtual connection references a Reference that is not present in component '" +
                                c.name + "'.");
                return nullptr;
            }
            ends.push_back({{"reference", found->second},
                            {"port_name", end->port_name},
                            {"repetition_index", end->repetition_index}});
        }
        connections.push_back(std::move(ends));
    }
    nlohmann::json nets = nlohmann::json::array();
    for (const auto& net : c.virtual_nets) {
        nlohmann::json members = nlohmann::json::array();
        for (const VirtualNetMember& member : net) {
            nlohmann::json item = {{"terminal_name", member.terminal_name}};
            // A member may belong to a reference or stand without one. Only the first kind gets
            // "reference" and "repetition_index"; the reader takes the absence of "reference" as
            // the second kind.
            if (member.reference) {
                auto found = indices.find(member.reference.get());
                if (found == indices.end()) {
                    error.set_error("A net references a Reference that is not present in component '" + c.name +
                                    "'.");
                    return nullptr;
                }
                item["reference"] = found->second;
                item["repetition_index"] = member.repetition_index;
            }
            // An empty port name is left out and comes back as an empty string through the
            // reader's default.
            if (!member.port_name.empty()) item["port_name"] = member.port_name;
            members.push_back(std::move(item));
        }
        nets.push_back(std::move(members));
    }
    // Remains null for a component without parametric data, and from_json then skips that part.
    nlohmann::json parametric = nullptr;
    if (c.parametric_data && !c.parametric_data->to_json(parametric, &store, error)) {
        error.set_error("Error serializing component parametric data.");
        return nullptr;
    }
    // The technology itself is not embedded: the record keeps only the string returned by the
    // store, which from_json passes to `store.get`.
    const std::string technology = store.put(c.technology, error);
    if (!error.ok()) return nullptr;
    return {
        {"type", static_cast<int>(ComponentType)},
        {"type_version", "0.0"},
        {"name", c.name},
        {"technology", technology},
        {"references", std::move(references)},
        {"structures", std::move(structures)},
        {"labels", std::move(labels)},
        {"ports", std::move(ports)},
        {"terminals", std::move(terminals)},
        {"models", std::move(models)},
        {"virtual_connections", std::move(connections)},
        {"virtual_nets", std::move(nets)},
        {"active_optical_model_name", c.active_optical_model_name},
        {"active_electrical_model_name", c.active_electrical_model_name},
        {"parametric_data", std::move(parametric)},
        {"properties", properties_json(c.properties)},
    };
}

// Rebuilds the component in dependency order: the technology before the ports that look up specs
// in it, and the references before the connections and nets that index them. A part that fails to
// load gives null and drops the component built so far; required members that are absent throw the
// JSON library's exception.
std::shared_ptr<Component> Component::from_json(Store& store, const nlohmann::json& json,
                                                const GeometryContext& context, ErrorHandler& error) {
    if (!expect_json_type(json, ComponentType, error)) return nullptr;
    std::shared_ptr<Technology> technology = store.get<Technology>(json.at("technology").get<std::string>(), error);
    const std::string name = json.at("name").get<std::string>();
    if (!technology) return nullptr;
    auto component = std::make_shared<Component>(name, technology);
    component->active_optical_model_name = json.at("active_optical_model_name").get<std::string>();
    component->active_electrical_model_name = json.at("active_electrical_model_name").get<std::string>();

    for (const nlohmann::json& item : json.at("references")) {
        auto reference = Reference::from_json(store, item, error);
        if (!reference) return nullptr;
        component->references.push_back(std::move(reference));
    }
    for (const nlohmann::json& entry : json.at("structures")) {
        // `operator[]` creates the layer's list even when it has no items, and a layer that
        // appears in two entries has its items appended to the same list.
        auto& list = component->structures[layer_from_json(entry.at(0))];
        for (const nlohmann::json& item : entry.at(1)) {
            auto structure = Structure::from_json(item, context, error);
            if (!structure) return nullptr;
            list.push_back(std::move(structure));
        }
    }
    for (const nlohmann::json& entry : json.at("labels")) {
        auto& list = component->labels[layer_from_json(entry.at(0))];
        for (const nlohmann::json& item : entry.at(1)) {
            auto label = Label::from_json(item, error);
            if (!label) return nullptr;
            list.push_back(std::move(label));
        }
    }
    for (const nlohmann::json& entry : json.at("ports")) {
        const std::string port_name = entry.at(0).get<std::string>();
        const nlohmann::json& item = entry.at(1);
        // Any type other than PortType goes to the Port3D reader.
        if (json_type_id(item.at("type")) == PortType) {
            const nlohmann::json& spec = item.at("spec");
            std::shared_ptr<Port> port;
            if (spec.is_string()) {
                const std::string spec_name = spec.get<std::string>();
                auto found = technology->ports.find(spec_name);
                // A name can be present with an empty pointer, which must be refused too because
                // the spec is dereferenced when it is embedded below.
                if (found == technology->ports.end() || !found->second) {
                    error.set_error("Port spec '" + spec_name + "' not found in technology.");
                    return nullptr;
                }
                // Port::from_json is given a spec in its full form, so the name is replaced by the
                // technology's spec in a copy of the item; the input JSON is const and stays as it
                // was.
                nlohmann::json embedded = item;
                embedded["spec"] = PortSpec::to_json(found->second);
                port = Port::from_json(embedded, context, error);
                // The port is pointed at the technology's own spec object, not the one parsed from
                // the embedded copy. Ports then share that object, and to_json, which compares
                // pointers, can write the name again.
                if (port) port->spec = found->second;
            } else {
                port = Port::from_json(item, context, error);
            }
            if (!port) return nullptr;
            // Assignment by name means that a repeated port name keeps the last port. Flat and 3D
            // ports live in separate maps, so a name used once in each does not collide here.
            component->ports[port_name] = std::move(port);
        } else {
            auto port = Port3D::from_json(item, context, error);
            if (!port) return nullptr;
            component->ports3d[port_name] = std::move(port);
        }
    }
    for (const nlohmann::json& entry : json.at("terminals")) {
        const std::string terminal_name = entry.at(0).get<std::string>();
        auto terminal = Terminal::from_json(entry.at(1), context, error);
        if (!terminal) return nullptr;
        component->terminals[terminal_name] = std::move(terminal);
    }
    for (const nlohmann::json& entry : json.at("models")) {
        const std::string model_name = entry.at(0).get<std::string>();
        auto model = Model::from_json(store, entry.at(1), error);
        if (!model) return nullptr;
        component->models[model_name] = std::move(model);
    }
    // Taken once the reference list is complete; the list does not change below, so the bound
    // holds for connections and nets alike.
    const std::size_t count = component->references.size();
    for (const nlohmann::json& item : json.at("virtual_connections")) {
        VirtualConnection connection;
        // Exactly two ends are read: `at` throws if the array is shorter, and further elements are
        // ignored.
        for (int i = 0; i < 2; i++) {
            const nlohmann::json& end_json = item.at(i);
            bool ok = false;
            const uint64_t index = reference_index(end_json.at("reference"), count,
                                                   "Virtual connection reference index out of range: ", error, ok);
            if (!ok) return nullptr;
            ConnectionEnd& end = i == 0 ? connection.first : connection.second;
            // The end shares ownership of the component's own Reference object. That identity is
            // what lets to_json find its index again.
            end.reference = component->references[index];
            end.port_name = end_json.at("port_name").get<std::string>();
            end.repetition_index = end_json.at("repetition_index").get<uint64_t>();
        }
        component->virtual_connections.push_back(std::move(connection));
    }
    // Records without this member are accepted and give a component with no nets, unlike
    // "virtual_connections", which is required.
    if (json.contains("virtual_nets")) {
        for (const nlohmann::json& net_json : json.at("virtual_nets")) {
            std::vector<VirtualNetMember> net;
            for (const nlohmann::json& member_json : net_json) {
                VirtualNetMember member;
                member.terminal_name = member_json.at("terminal_name").get<std::string>();
                // Without "reference" the pointer stays empty, which marks a member that belongs
                // to no reference. Index 0 is a valid reference, so it cannot stand for "none".
                if (member_json.contains("reference")) {
                    bool ok = false;
                    const uint64_t index = reference_index(member_json.at("reference"), count,
                                                           "Net reference index out of range: ", error, ok);
                    if (!ok) return nullptr;
                    member.reference = component->references[index];
                }
                // The defaults match what to_json leaves out: a member stored as only a terminal
                // name loads with repetition index 0 and an empty port name.
                member.repetition_index = member_json.value("repetition_index", uint64_t(0));
                member.port_name = member_json.value("port_name", std::string());
                net.push_back(std::move(member));
            }
            component->virtual_nets.push_back(std::move(net));
        }
    }
    const nlohmann::json& parametric = json.at("parametric_data");
    if (!parametric.is_null()) {
        // Data that is present must be restored: with no prototype installed the pointer is null,
        // and loading fails instead of returning a component stripped of its parametric data.
        component->parametric_data =
            script_hooks().parametric_data ? script_hooks().parametric_data->from_json(parametric, &store, error) : nullptr;
        if (!component->parametric_data) {
            override_script_error(error, "Error parsing component parametric data.");
            return nullptr;
        }
    }
    read_json_properties(json, *component, error);
    return component;
}

}  // namespace lumo
