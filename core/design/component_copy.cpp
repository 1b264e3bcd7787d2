// Copies of components and references through one copy map.

#include "base/deep_copy.h"
#include "base/parametric_data.h"
#include "design/component.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "design/update_kwargs.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// The copy of a reference made in this operation, or none (the lookup records nothing).
std::shared_ptr<Reference> copied_reference(const std::shared_ptr<Reference>& reference, const DeepCopyMap& map) {
    return reference ? map.find<Reference>(reference.get()) : nullptr;
}

}  // namespace

// With deep set the referenced components are copied as well, otherwise the new references point
// at the same components as before. A null result means that some part could not be copied; the
// map then still holds the unfinished copy recorded at the start.
std::shared_ptr<Component> Component::copy(const std::shared_ptr<Component>& source, bool deep, bool copy_technology,
                                           DeepCopyMap& map, const GeometryContext& context) {
    if (auto existing = map.find<Component>(source.get())) return existing;
    const HierarchyLevel level;
    const Component& s = *source;
    // Recorded before anything is copied, so that a cycle leading back here finds the copy.
    auto c = std::make_shared<Component>(s.name, s.technology);
    map.record(source.get(), c);
    // Without this flag the copy shares the source's technology, which the constructor call above
    // already passed on.
    if (copy_technology && s.technology) {
        c->technology = s.technology->copy(map);
        if (!c->technology) return nullptr;
    }
    c->references.reserve(s.references.size());
    // One reference that is null or has no component makes the whole copy fail, since the
    // reference copy then returns null.
    for (const auto& reference : s.references) {
        auto copied = reference ? Reference::copy(reference, deep, copy_technology, map, context) : nullptr;
        if (!copied) return nullptr;
        c->references.push_back(std::move(copied));
    }
    for (const auto& [layer, objects] : s.structures) {
        // The entry is created even when the source list is empty, so both components end up with
        // the same layers.
        auto& target = c->structures[layer];
        target.reserve(objects.size());
        for (const auto& structure : objects) target.push_back(Structure::copy(structure, map, context));
    }
    for (const auto& [layer, objects] : s.labels) {
        auto& target = c->labels[layer];
        target.reserve(objects.size());
        for (const auto& label : objects) target.push_back(label->copy(map));
    }
    // Links come after the references because they are redirected through the map, which by now
    // knows each copied reference. Names and repetition indices come along with the plain copy of
    // the struct; only the pointers are replaced, and a link to a reference that was not copied
    // here gets a null one.
    c->virtual_connections.reserve(s.virtual_connections.size());
    for (const VirtualConnection& connection : s.virtual_connections) {
        VirtualConnection copied = connection;
        copied.first.reference = copied_reference(connection.first.reference, map);
        copied.second.reference = copied_reference(connection.second.reference, map);
        c->virtual_connections.push_back(std::move(copied));
    }
    c->virtual_nets.reserve(s.virtual_nets.size());
    for (const auto& net : s.virtual_nets) {
        std::vector<VirtualNetMember> copied = net;
        for (VirtualNetMember& member : copied) member.reference = copied_reference(member.reference, map);
        c->virtual_nets.push_back(std::move(copied));
    }
    for (const auto& [name, port] : s.ports) c->add_port(port->copy(map, context), name);
    for (const auto& [name, port] : s.ports3d) c->add_port3d(port->copy(map, context), name);
    for (const auto& [name, terminal] : s.terminals) c->terminals[name] = terminal->copy(map, context);
    // A name held with a null model is carried over as such and is not a failure.
    for (const auto& [name, model] : s.models) {
        std::shared_ptr<Model> copied = model ? map.find<Model>(model.get()) : nullptr;
        if (model && !copied) {
            // Models are always copied deeply; one held under two names is copied once.
            copied = model->copy(true, map);
            if (!copied) return nullptr;
            // Recorded before the move below, which leaves the local pointer empty.
            map.record(model.get(), copied);
        }
        c->models[name] = std::move(copied);
    }
    c->active_optical_model_name = s.active_optical_model_name;
    c->active_electrical_model_name = s.active_electrical_model_name;
    if (s.parametric_data) {
        c->parametric_data = s.parametric_data->copy(deep, map);
        if (!c->parametric_data) return nullptr;
    }
    c->copy_properties(s);
    return c;
}

// A reference without a component cannot be copied and gives null. The copy keeps the placement
// and the repetition of the source.
std::shared_ptr<Reference> Reference::copy(const std::shared_ptr<Reference>& source, bool deep, bool copy_technology,
                                           DeepCopyMap& map, const GeometryContext& context) {
    const Reference& s = *source;
    if (!s.component) return nullptr;
    if (auto existing = map.find<Reference>(source.get())) return existing;
    // Say reference r points to B, B refers to A, and A holds r. Copying r copies B, then A, then
    // meets r again; B is already in the map by then, so r is copied and recorded there. Back at
    // the outer call the second lookup returns that copy instead of making another.
    std::shared_ptr<Component> component =
        deep ? Component::copy(s.component, deep, copy_technology, map, context) : s.component;
    if (!component) return nullptr;
    // A cycle through the component may have copied this reference meanwhile.
    if (auto existing = map.find<Reference>(source.get())) return existing;
    auto r = std::make_shared<Reference>(std::move(component), s.origin, s.rotation, s.scaling, s.x_reflection,
                                         s.repetition);
    map.record(source.get(), r);
    // These are copied deeply even when the component is shared, so changing them on one reference
    // does not reach the other.
    if (s.update_kwargs) {
        r->update_kwargs = s.update_kwargs->copy(true, map);
        if (!r->update_kwargs) return nullptr;
    }
    r->copy_properties(s);
    return r;
}

}  // namespace lumo
