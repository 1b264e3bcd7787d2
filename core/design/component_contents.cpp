// Removal of contents, counts, dependencies and dependency cycles of components.

#include <algorithm>

#include "design/component.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// Erases the listed objects from the layer's vector, keeping the order of the rest; true when the vector is
// empty afterwards.
template <class T>
bool erase_listed(std::vector<std::shared_ptr<T>>& objects, const ObjectSet& removed) {
    // Objects are matched by address, so an equal but distinct object stays in the list.
    std::erase_if(objects, [&](const std::shared_ptr<T>& object) { return removed.count(object.get()) != 0; });
    return objects.empty();
}

// Hands the list's underlying vector to the overload above, so structures and labels can share the
// two layer helpers below.
bool erase_listed(StructureList& objects, const ObjectSet& removed) {
    return erase_listed(objects.objects(), removed);
}

// Goes over every layer and drops a layer once its list is empty, so no key is left pointing at
// nothing. With objects a and b on one layer and c on another, removing a and c keeps the first
// layer with b and erases the second.
template <class Map>
void remove_from_layers(Map& map, const ObjectSet& removed) {
    // The step forward depends on the result: erase hands back the next valid iterator, while
    // advancing an iterator that was just erased would be undefined.
    for (auto it = map.begin(); it != map.end();)
        it = erase_listed(it->second, removed) ? map.erase(it) : std::next(it);
}

// Touches one layer only: a listed object that sits on another layer stays there, and a layer
// missing from the map leaves everything as it is.
template <class Map>
void remove_from_layer(Map& map, const ObjectSet& removed, const Layer& layer) {
    auto it = map.find(layer);
    if (it != map.end() && erase_listed(it->second, removed)) map.erase(it);
}

// A net needs two members to join anything, so one left with a single member or none is dropped as
// a whole.
void erase_small_nets(std::vector<std::vector<VirtualNetMember>>& nets) {
    std::erase_if(nets, [](const std::vector<VirtualNetMember>& net) { return net.size() < 2; });
}

}  // namespace

void Component::remove_structures(const ObjectSet& removed) { remove_from_layers(structures, removed); }

void Component::remove_structures(const ObjectSet& removed, const Layer& layer) {
    remove_from_layer(structures, removed, layer);
}

void Component::remove_labels(const ObjectSet& removed) { remove_from_layers(labels, removed); }

void Component::remove_labels(const ObjectSet& removed, const Layer& layer) { remove_from_layer(labels, removed, layer); }

// Both steps compare addresses only and do not look inside the listed references, so it does not
// matter if erasing from the list releases the last owner of one before the links are cleaned.
void Component::remove_references(const ReferenceSet& removed) {
    std::erase_if(references, [&](const std::shared_ptr<Reference>& r) { return removed.count(r.get()) != 0; });
    remove_reference_links(removed);
}

// A null layer means all layers. The layer narrows structures and labels but not references, which
// sit on no layer. Empty sets are skipped, so a call that lists nothing of a kind does not walk
// that map.
void Component::remove(const ObjectSet& removed_structures, const ObjectSet& removed_labels,
                       const ReferenceSet& removed_references, const Layer* layer) {
    if (!removed_structures.empty()) {
        if (layer) remove_structures(removed_structures, *layer);
        else remove_structures(removed_structures);
    }
    if (!removed_labels.empty()) {
        if (layer) remove_labels(removed_labels, *layer);
        else remove_labels(removed_labels);
    }
    if (!removed_references.empty()) remove_references(removed_references);
}

// A port, a 3D port and a terminal may share one name because each kind has its own map, so the
// result holds up to three items, in that order. It is empty when the name is unknown.
std::vector<std::shared_ptr<BaseType>> Component::named_items(const std::string& item_name) const {
    std::vector<std::shared_ptr<BaseType>> items;
    if (auto it = ports.find(item_name); it != ports.end()) items.push_back(it->second);
    if (auto it = ports3d.find(item_name); it != ports3d.end()) items.push_back(it->second);
    if (auto it = terminals.find(item_name); it != terminals.end()) items.push_back(it->second);
    return items;
}

// The two kinds of link react differently. A connection has exactly two ends and goes as soon as
// either one is removed, while a net only loses the members concerned. A net of three members that
// loses one lives on with two; if it loses two, the last step drops it.
void Component::remove_reference_links(const ReferenceSet& removed) {
    std::erase_if(virtual_connections, [&](const VirtualConnection& c) {
        return removed.count(c.first.reference.get()) != 0 || removed.count(c.second.reference.get()) != 0;
    });
    // A member without a reference is not tied to any removed object, so it stays whatever the set
    // holds.
    for (auto& net : virtual_nets)
        std::erase_if(net, [&](const VirtualNetMember& m) { return m.reference && removed.count(m.reference.get()) != 0; });
    erase_small_nets(virtual_nets);
}

// The map is both the result and the record of what was visited. A component already in it is not
// entered again, so a map filled by an earlier call also cuts this walk short. The starting
// component is not added on its own account; it appears only if a reference below leads back to
// it.
void Component::collect_dependencies(DependencyMap& dependencies) const {
    // Depth-first without recursion: hierarchies may be deep.
    std::vector<const Component*> pending{this};
    while (!pending.empty()) {
        const Component* component = pending.back();
        pending.pop_back();
        // The stack hands back the last pushed child first, so pushing in reverse makes the walk
        // descend into the first reference first.
        for (auto it = component->references.rbegin(); it != component->references.rend(); ++it) {
            const auto& child = (*it) ? (*it)->component : nullptr;
            // The insertion succeeds once per component. That keeps a component shared by several
            // parents from being walked repeatedly, and it ends the walk when the hierarchy has a
            // cycle.
            if (child && dependencies.emplace(child.get(), child).second) pending.push_back(child.get());
        }
    }
}

DependencyMap Component::dependencies() const {
    DependencyMap result;
    collect_dependencies(result);
    return result;
}

// Names need not be unique, so the whole map is searched rather than stopping at the first match.
// Matches are added to what the set already holds, and the result tells whether this map had a
// match, even if the set contained it before.
bool Component::add_named(const DependencyMap& dependencies, const std::string& wanted,
                          std::unordered_set<std::shared_ptr<Component>>& found) {
    bool any = false;
    for (const auto& [address, dependency] : dependencies)
        if (dependency && dependency->name == wanted) {
            found.insert(dependency);
            any = true;
        }
    return any;
}

namespace {

// The children of a component that have a component, in reference order.
std::vector<std::shared_ptr<Component>> children_of(const Component& component) {
    // The list holds shared pointers of its own, and a component referenced several times is
    // listed as many times.
    std::vector<std::shared_ptr<Component>> children;
    children.reserve(component.references.size());
    for (const auto& reference : component.references)
        if (reference && reference->component) children.push_back(reference->component);
    return children;
}

// The components reachable from the start (itself included) that reach themselves: members of a strongly
// connected component of several members, or with a reference to themselves (iterative Tarjan).
std::unordered_set<const Component*> components_on_cycles(const Component* start) {
    // The index is the order of discovery, starting at 1. The low value is the smallest index
    // known to be reachable within the open group, and a node is on the stack until its group is
    // closed.
    struct NodeState {
        uint64_t index = 0;
        uint64_t low = 0;
        bool on_stack = false;
    };
    // One level of the walk, taking the place of a recursive call: the component, its children and
    // the position of the next child to look at.
    struct Frame {
        const Component* component;
        std::vector<std::shared_ptr<Component>> children;
        std::size_t next = 0;
    };
    std::unordered_map<const Component*, NodeState> states;
    std::unordered_set<const Component*> result;
    std::vector<const Component*> stack;
    std::vector<Frame> frames;
    uint64_t counter = 0;

    // Adding a frame may move the whole frame vector, so any reference to a frame held by the loop
    // is invalid after this call. The loop therefore goes straight on to its next round after
    // entering a child.
    auto enter = [&](const Component* component) {
        NodeState& state = states[component];
        state.index = state.low = ++counter;
        state.on_stack = true;
        stack.push_back(component);
        frames.push_back({component, children_of(*component), 0});
    };
    enter(start);
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next < frame.children.size()) {
            const Component* child = frame.children[frame.next++].get();
            // A component that refers to itself forms a group of one, which the size test at the
            // end would miss, so it is recorded here.
            if (child == frame.component) result.insert(child);
            auto it = states.find(child);
            if (it == states.end()) {
                enter(child);
            } else if (it->second.on_stack) {
                // A child still on the stack belongs to a group that is not closed yet, so this
                // component can reach back to it. A child already off the stack is in a finished
                // group and must not lower the value.
                NodeState& state = states[frame.component];
                state.low = std::min(state.low, it->second.index);
            }
            continue;
        }
        // The pointer is taken out before the frame is popped, because the frame reference dies
        // with it.
        const Component* component = frame.component;
        frames.pop_back();
        NodeState& state = states[component];
        // This is what a recursive version does after its call returns: the parent can reach
        // whatever its finished child can reach.
        if (!frames.empty()) {
            NodeState& parent = states[frames.back().component];
            parent.low = std::min(parent.low, state.low);
        }
        // A node that reaches nothing older than itself is the root of its group, and everything
        // above it on the stack belongs to it. For A to B, B to C and C to B the indices are 1, 2
        // and 3; C gets low 2, B closes with C as a group of two, and A is left alone and not
        // recorded.
        if (state.low == state.index) {
            std::vector<const Component*> members;
            const Component* member = nullptr;
            do {
                member = stack.back();
                stack.pop_back();
                states[member].on_stack = false;
                members.push_back(member);
            } while (member != component);
            if (members.size() > 1) result.insert(members.begin(), members.end());
        }
    }
    return result;
}

}  // namespace

std::shared_ptr<Component> Component::detect_dependency_cycle() {
    // Reaching oneself is decided once for the whole hierarchy; the depth-first walk then stops at the
    // first such component. A component met again was already found to lead to none.
    const auto on_cycle = components_on_cycles(this);
    if (on_cycle.empty()) return nullptr;
    // On a cycle, this component is held by a reference of one of its dependencies.
    if (on_cycle.count(this)) return dependencies().at(this);
    // Starting with this component in the set is enough to keep the walk from entering it again.
    std::unordered_set<const Component*> visited{this};
    struct Frame {
        std::vector<std::shared_ptr<Component>> children;
        std::size_t next = 0;
    };
    std::vector<Frame> frames{{children_of(*this), 0}};
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next == frame.children.size()) {
            frames.pop_back();
            continue;
        }
        // The child is copied out of the frame because the push below may move the frames while it
        // is still needed.
        std::shared_ptr<Component> child = frame.children[frame.next++];
        if (!visited.insert(child.get()).second) continue;
        if (on_cycle.count(child.get())) return child;
        frames.push_back({children_of(*child), 0});
    }
    return nullptr;
}

// A null old technology means replace everywhere. Otherwise only components holding that very
// object are switched, compared by pointer and not by content. Dependencies are changed in place,
// so other components that refer to them see the new technology too.
void Component::replace_technology(const std::shared_ptr<Technology>& new_technology,
                                   const std::shared_ptr<Technology>& old_technology) {
    if (!old_technology || technology == old_technology) technology = new_technology;
    for (const auto& [address, component] : dependencies())
        if (!old_technology || component->technology == old_technology) component->technology = new_technology;
}

// Counts what this component itself holds; structures of referenced components are not included.
uint64_t Component::structure_count() const {
    uint64_t count = 0;
    for (const auto& [layer, objects] : structures) count += objects.size();
    return count;
}

uint64_t Component::label_count() const {
    uint64_t count = 0;
    for (const auto& [layer, objects] : labels) count += objects.size();
    return count;
}

// 3D ports count as not electrical. With three ports, one of them electrical, and two 3D ports,
// the electrical count is 1 and the other count is 4.
uint64_t Component::port_count(bool electrical) const {
    uint64_t count = 0;
    for (const auto& entry : ports)
        if (entry.second->is_electrical() == electrical) count++;
    if (!electrical) count += ports3d.size();
    return count;
}

}  // namespace lumo
