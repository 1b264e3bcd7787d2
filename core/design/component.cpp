/*
 * Covers a component's lifetime, content exchange and emptiness test, along with the per-thread
 * depth guard for recursive hierarchy walks. Components own references that own further
 * components, so both destruction and walking could recurse as deep as the design. Destruction
 * avoids this with a per-thread work list, while the emptiness walk opens one guarded level per
 * component.
 */
#include "design/component.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "design/model.h"
#include "design/reference.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "technology/technology.h"

namespace lumo {

bool ConnectionEnd::operator==(const ConnectionEnd& other) const {
    // References are compared by pointer, so two distinct references to the same component give
    // different ends.
    return this == &other || (reference == other.reference && repetition_index == other.repetition_index &&
                              port_name == other.port_name);
}

Component::Component(std::string component_name, std::shared_ptr<Technology> component_technology)
    : BaseType(ComponentType), name(std::move(component_name)), technology(std::move(component_technology)) {}

namespace {

thread_local std::size_t open_hierarchy_levels = 0;

}  // namespace

HierarchyTooDeep::HierarchyTooDeep()
    : std::runtime_error("Component hierarchy deeper than " + std::to_string(HIERARCHY_MAX_DEPTH) + " levels.") {}

HierarchyLevel::HierarchyLevel() {
    // The test comes before the increment because a throwing constructor runs no destructor: the
    // count must not include a level that never opened. With 1000 levels open, the next one
    // throws.
    if (open_hierarchy_levels >= HIERARCHY_MAX_DEPTH) throw HierarchyTooDeep();
    open_hierarchy_levels++;
}

HierarchyLevel::~HierarchyLevel() { open_hierarchy_levels--; }

namespace {

// References handed over by components destroyed while an outer component destructor releases its own: the
// chain component -> reference -> component is unwound by that outer destructor, not by recursion.
thread_local std::vector<std::shared_ptr<Reference>>* released_references = nullptr;

}  // namespace

Component::~Component() {
    if (references.empty()) return;
    if (released_references) {
        // Runs inside an outer destructor's loop: the references move to its list, so this call
        // returns without destroying anything further down.
        for (auto& reference : references) released_references->push_back(std::move(reference));
        return;
    }
    std::vector<std::shared_ptr<Reference>> pending = std::move(references);
    released_references = &pending;
    while (!pending.empty()) {
        // The reference leaves the list before it is released, since its release may append to the
        // same list and reallocate it. For a chain A to B to C, releasing B only queues its
        // reference to C, which the next pass takes.
        std::shared_ptr<Reference> reference = std::move(pending.back());
        pending.pop_back();
        reference.reset();
    }
    // Must be cleared before the local list goes out of scope, or the next component destroyed on
    // this thread would write to a dead vector.
    released_references = nullptr;
}

std::string Component::identifier() { return pda_id.empty() ? id_text() : pda_id; }

void Component::swap(Component& other) {
    if (this == &other) return;
    name.swap(other.name);
    references.swap(other.references);
    structures.swap(other.structures);
    labels.swap(other.labels);
    ports.swap(other.ports);
    ports3d.swap(other.ports3d);
    terminals.swap(other.terminals);
    models.swap(other.models);
    // Connections and nets point to reference objects, so they have to travel with the reference
    // list exchanged above.
    virtual_connections.swap(other.virtual_connections);
    virtual_nets.swap(other.virtual_nets);
    active_optical_model_name.swap(other.active_optical_model_name);
    active_electrical_model_name.swap(other.active_electrical_model_name);
    technology.swap(other.technology);
    parametric_data.swap(other.parametric_data);
    properties.swap(other.properties);
}

namespace {

// Each component is decided once per call; one met again while it is being decided (a cycle) adds
// nothing and counts as empty.
bool is_empty_memo(const Component& component, std::unordered_map<const Component*, bool>& memo) {
    auto [it, inserted] = memo.emplace(&component, true);
    if (!inserted) return it->second;
    // Opened after the memo lookup, so a component already decided uses no level.
    const HierarchyLevel level;
    bool empty = true;
    for (const auto& [layer, structures] : component.structures)
        if (!structures.empty()) empty = false;
    for (const auto& [layer, labels] : component.labels)
        if (!labels.empty()) empty = false;
    for (std::size_t i = 0; empty && i < component.references.size(); i++) {
        const auto& reference = component.references[i];
        if (reference && reference->component && !is_empty_memo(*reference->component, memo)) empty = false;
    }
    // Looked up afresh because the recursive calls insert into the map, and a rehash would
    // invalidate the iterator.
    memo[&component] = empty;
    return empty;
}

}  // namespace

std::string Component::str(bool repr) const {
    if (repr)
        return "Component(name=\"" + name + "\", technology=" + (technology ? technology->str(true) : "None") + ")";
    return name.empty() ? "Unnamed Component" : "Component \"" + name + "\"";
}

bool Component::is_empty() const {
    std::unordered_map<const Component*, bool> memo;
    return is_empty_memo(*this, memo);
}

}  // namespace lumo
