// Ports, 3D ports, terminals and models of a component by name, their automatic names and renaming.

#include "design/component.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/terminal.h"
#include "geometry/structure.h"

namespace lumo {

namespace {

// The first of prefix + n, prefix + (n + 1), ... that `taken` refuses.
template <class Taken>
std::string next_free_name(const char* prefix, uint64_t n, Taken taken) {
    // Gaps below the starting number are not filled: with terminals T0 and T2 the search starts at
    // 2, finds T2 taken and gives T3, though T1 is free.
    for (;; n++) {
        std::string candidate = prefix;
        candidate += std::to_string(n);
        if (!taken(candidate)) return candidate;
    }
}

// The given name once `add(name)` stored the object under it, or, without one, the automatic name
// `add_new()` chose.
template <class Add, class AddNew>
std::string placed_name(const char* given, Add&& add, AddNew&& add_new) {
    // Only a null name asks for an automatic one; an empty string counts as given. Exactly one of
    // the two callbacks runs, which is why callers may move the same pointer in both.
    if (!given) return add_new();
    add(std::string(given));
    return given;
}

// Moves the entry of `from` to `to`, or exchanges the two entries when `to` is taken.
template <class Map>
void move_or_exchange(Map& map, const std::string& from, const std::string& to) {
    // `from` must be in the map, since its entry is used without a check; callers test for it
    // first.
    auto source = map.find(from);
    auto target = map.find(to);
    if (target != map.end()) {
        // Only the objects change places; both keys stay where they are.
        std::swap(source->second, target->second);
        return;
    }
    // The object is moved out first, because erasing the entry destroys what it still holds.
    auto object = std::move(source->second);
    map.erase(source);
    map.emplace(to, std::move(object));
}

}  // namespace

// Planar and 3D ports share one set of names. Storing a port replaces the planar port of that name
// and drops a 3D port of that name, so a name is in at most one of the two maps.
void Component::add_port(std::shared_ptr<Port> port, const std::string& port_name) {
    ports[port_name] = std::move(port);
    ports3d.erase(port_name);
}

void Component::add_port3d(std::shared_ptr<Port3D> port, const std::string& port_name) {
    ports3d[port_name] = std::move(port);
    ports.erase(port_name);
}

std::string Component::new_port_name(std::shared_ptr<Port> port) {
    // Read before the port is moved into the map; the port must not be null.
    const bool electrical = port->is_electrical();
    std::string chosen = next_free_name(electrical ? "E" : "P", port_count(electrical), [&](const std::string& n) {
        return ports.count(n) != 0 || ports3d.count(n) != 0;
    });
    // `emplace` would leave an existing entry alone, but the chosen name is free in both maps, so
    // the port is stored.
    ports.emplace(chosen, std::move(port));
    return chosen;
}

std::string Component::place_port(std::shared_ptr<Port> port, const char* given) {
    return placed_name(given, [&](const std::string& chosen) { add_port(std::move(port), chosen); },
                       [&] { return new_port_name(std::move(port)); });
}

std::string Component::place_port3d(std::shared_ptr<Port3D> port, const char* given) {
    return placed_name(given, [&](const std::string& chosen) { add_port3d(std::move(port), chosen); },
                       [&] { return new_port3d_name(std::move(port)); });
}

std::string Component::place_terminal(std::shared_ptr<Terminal> terminal, const char* given, bool add_structure,
                                      const Layer& layer) {
    return placed_name(
        given, [&](const std::string& chosen) { add_terminal(std::move(terminal), chosen, add_structure, layer); },
        [&] { return new_terminal_name(std::move(terminal), add_structure, layer); });
}

std::string Component::place_model(std::shared_ptr<Model> model, const char* given, bool set_optical,
                                   bool set_electrical) {
    return placed_name(
        given, [&](const std::string& chosen) { add_model(std::move(model), chosen, set_optical, set_electrical); },
        [&] { return new_model_name(std::move(model), set_optical, set_electrical); });
}

// Removes the port from whichever map has the name and hands it over as the common base type. The
// result is null when neither map has it.
std::shared_ptr<BaseType> Component::take_port(const std::string& port_name) {
    std::shared_ptr<BaseType> taken;
    if (auto it = ports.find(port_name); it != ports.end()) {
        taken = std::move(it->second);
        ports.erase(it);
    } else if (auto it3 = ports3d.find(port_name); it3 != ports3d.end()) {
        taken = std::move(it3->second);
        ports3d.erase(it3);
    }
    return taken;
}

// The map returned is new but shares its ports with the component: changing a port shows in both,
// adding or erasing entries does not.
std::map<std::string, std::shared_ptr<Port>> Component::planar_ports(bool electrical) const {
    std::map<std::string, std::shared_ptr<Port>> selected;
    for (const auto& [key, port] : ports)
        if (port->is_electrical() == electrical) selected.emplace(key, port);
    return selected;
}

std::string Component::new_port3d_name(std::shared_ptr<Port3D> port) {
    // Uses the same prefix as non-electrical planar ports, so a candidate has to be free in both
    // maps.
    std::string chosen = next_free_name("P", port_count(false), [&](const std::string& n) {
        return ports.count(n) != 0 || ports3d.count(n) != 0;
    });
    ports3d.emplace(chosen, std::move(port));
    return chosen;
}

// Renames within the names shared by both maps; an unknown old name changes nothing. When the new
// name is taken, the two ports exchange names, even if one is planar and the other 3D: renaming
// planar P0 to P1, held by a 3D port, leaves the planar port as P1 and the 3D port as P0.
void Component::rename_port(const std::string& old_name, const std::string& new_name) {
    if (old_name == new_name) return;
    if (auto planar = ports.find(old_name); planar != ports.end()) {
        if (ports.count(new_name)) {
            move_or_exchange(ports, old_name, new_name);
            return;
        }
        auto port = std::move(planar->second);
        ports.erase(planar);
        // The planar map has no `new_name` here, so only a 3D port can hold it. That port takes
        // the old name and stays in its own map.
        if (auto other = ports3d.find(new_name); other != ports3d.end()) {
            auto port3d = std::move(other->second);
            ports3d.erase(other);
            ports3d.emplace(old_name, std::move(port3d));
        }
        ports.emplace(new_name, std::move(port));
        return;
    }
    if (auto spatial = ports3d.find(old_name); spatial != ports3d.end()) {
        if (ports3d.count(new_name)) {
            move_or_exchange(ports3d, old_name, new_name);
            return;
        }
        auto port3d = std::move(spatial->second);
        ports3d.erase(spatial);
        // The mirror case: a planar port holding the new name takes the old one.
        if (auto other = ports.find(new_name); other != ports.end()) {
            auto port = std::move(other->second);
            ports.erase(other);
            ports.emplace(old_name, std::move(port));
        }
        ports3d.emplace(new_name, std::move(port3d));
    }
}

void Component::add_terminal(std::shared_ptr<Terminal> terminal, const std::string& terminal_name, bool add_structure,
                             const Layer& layer) {
    // The pointer is copied into the map, not moved, because it is needed again below.
    auto [it, inserted] = terminals.emplace(terminal_name, terminal);
    if (!inserted) {
        // The structure of the replaced terminal has to be taken out while the entry still points
        // to that terminal. Without `add_structure` the component's structures are left as they
        // are.
        if (add_structure && it->second && it->second->structure) remove_structures({it->second->structure.get()});
        it->second = terminal;
    }
    // The layer's list and the terminal share one structure, so a change through either is seen by
    // both.
    if (add_structure && terminal->structure) structures[layer].push_back(terminal->structure);
}

std::string Component::new_terminal_name(std::shared_ptr<Terminal> terminal, bool add_structure, const Layer& layer) {
    std::string chosen =
        next_free_name("T", terminals.size(), [&](const std::string& n) { return terminals.count(n) != 0; });
    // Must come before the terminal is moved into the map, which leaves the local pointer null.
    if (add_structure && terminal->structure) structures[layer].push_back(terminal->structure);
    terminals.emplace(chosen, std::move(terminal));
    return chosen;
}

void Component::rename_terminal(const std::string& old_name, const std::string& new_name) {
    if (old_name == new_name || !terminals.count(old_name)) return;
    if (terminals.count(new_name)) {
        move_or_exchange(terminals, old_name, new_name);
        return;
    }
    // The new name is free at this point, so this moves the entry. The virtual nets refer to
    // terminals by name and have to follow.
    move_or_exchange(terminals, old_name, new_name);
    // Matches members that name a terminal directly, with neither a reference nor a port. Others
    // keep their terminal name even if it reads the same.
    auto boundary_of = [](const VirtualNetMember& m, const std::string& terminal) {
        return !m.reference && m.port_name.empty() && m.terminal_name == terminal;
    };
    // A net may already list the new name, so plain renaming could list it twice. Renaming T0 to
    // T1 in a net of T0 and T1 drops the T0 member and leaves T1 alone; repeated members of the
    // old name collapse into one the same way.
    for (auto& net : virtual_nets) {
        bool has_new = false;
        for (const VirtualNetMember& m : net)
            if (boundary_of(m, new_name)) has_new = true;
        std::vector<VirtualNetMember> kept;
        kept.reserve(net.size());
        for (VirtualNetMember& m : net) {
            if (boundary_of(m, old_name)) {
                if (has_new) continue;
                m.terminal_name = new_name;
                has_new = true;
            }
            kept.push_back(std::move(m));
        }
        net = std::move(kept);
    }
    // Dropping members can leave a net with a single one, which connects nothing, so nets with
    // fewer than two are removed.
    std::erase_if(virtual_nets, [](const std::vector<VirtualNetMember>& net) { return net.size() < 2; });
}

void Component::add_model(std::shared_ptr<Model> model, const std::string& model_name, bool set_optical,
                          bool set_electrical) {
    // The active models are kept by name: replacing the model under an active name makes the new
    // one active, even with both flags off.
    models[model_name] = std::move(model);
    if (set_optical) active_optical_model_name = model_name;
    if (set_electrical) active_electrical_model_name = model_name;
}

std::string Component::new_model_name(std::shared_ptr<Model> model, bool set_optical, bool set_electrical) {
    const std::string base = model->class_name();
    std::string chosen = base;
    // The bare class name is tried first, then suffixes from 1, taking the first gap: if M and M2
    // exist, the result is M1.
    for (uint64_t n = 1; models.count(chosen); n++) {
        chosen = base;
        chosen += std::to_string(n);
    }
    add_model(std::move(model), chosen, set_optical, set_electrical);
    return chosen;
}

void Component::rename_model(const std::string& old_name, const std::string& new_name) {
    if (old_name != new_name && models.count(old_name)) move_or_exchange(models, old_name, new_name);
    // An active name equal to the old name is changed too, so that `active_model()` looks under
    // the new key.
    if (active_optical_model_name == old_name) active_optical_model_name = new_name;
    if (active_electrical_model_name == old_name) active_electrical_model_name = new_name;
}

std::shared_ptr<Model> Component::remove_model(const std::string& model_name) {
    auto it = models.find(model_name);
    if (it == models.end()) return nullptr;
    std::shared_ptr<Model> model = std::move(it->second);
    models.erase(it);
    // Clearing the name keeps a model added later under the same name from becoming active
    // unasked.
    if (active_optical_model_name == model_name) active_optical_model_name.clear();
    if (active_electrical_model_name == model_name) active_electrical_model_name.clear();
    return model;
}

// Classification 0 selects the optical model and any other value the electrical one. The result is
// null when no model is stored under the active name.
std::shared_ptr<Model> Component::active_model(int classification) const {
    auto it = models.find(classification == 0 ? active_optical_model_name : active_electrical_model_name);
    return it == models.end() ? nullptr : it->second;
}

}  // namespace lumo
