// A component holding one element of a reference as the parent sees it, one level deep.

#include "base/deep_copy.h"
#include "design/component.h"
#include "design/element_origin.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "geometry/label.h"
#include "geometry/structure.h"

namespace lumo {

// One translation, taken from the offset of element `index`, is applied with the reference's
// rotation, scaling and reflection to copies of the source's direct content, so the source stays
// as it was. Returns null when the offset fails or there is no component; an error set by a later
// transform stays in `error` while the result is still returned.
std::shared_ptr<Component> Reference::transformed_component(const std::string& new_name, uint64_t index,
                                                            const GeometryContext& context,
                                                            ErrorHandler& error) const {
    const IntPoint offset = repetition.offset(index, error);
    if (!error.ok()) return nullptr;
    if (!component) {
        error.set_error("Reference is missing a component.");
        return nullptr;
    }
    const Component& source = *component;
    const IntPoint translation = element_origin(*this, offset);
    auto result = std::make_shared<Component>(new_name, source.technology);
    // Pairs source objects with their copies across the loops below, so that an object met twice
    // is placed once and net members can be led to the new references.
    DeepCopyMap map;
    for (const auto& sub : source.references) {
        if (!sub) continue;
        auto copy = std::make_shared<Reference>(*sub);
        copy->transform(translation, rotation, scaling, x_reflection);
        map.record(sub.get(), copy);
        result->references.push_back(std::move(copy));
    }
    for (const auto& [layer, items] : source.structures) {
        // Indexing creates the layer even when its list is empty, so the result has the same
        // layers as the source.
        auto& target = result->structures[layer];
        for (const auto& structure : items) {
            auto placed = structure->clone(context);
            placed->transform(translation, rotation, scaling, x_reflection, context, error);
            target.push_back(std::move(placed));
        }
    }
    for (const auto& [layer, items] : source.labels) {
        auto& target = result->labels[layer];
        for (const auto& label : items) {
            // Looked up before copy(), which is handed the map. Transforming a label that was
            // already there would move it twice, by 20 instead of 10, say.
            const bool fresh = !map.find<Label>(label.get());
            auto copy = label->copy(map);
            if (fresh) copy->transform(translation, rotation, scaling, x_reflection, error);
            target.push_back(std::move(copy));
        }
    }
    for (const auto& [port_name, port] : source.ports) {
        // A port listed under two names must likewise be transformed once.
        const bool fresh = !map.find<Port>(port.get());
        auto copy = port->copy(map, context);
        if (fresh) copy->transform(translation, rotation, scaling, x_reflection, context);
        result->ports.emplace(port_name, std::move(copy));
    }
    for (const auto& [port_name, port] : source.ports3d) {
        const bool fresh = !map.find<Port3D>(port.get());
        auto copy = port->copy(map, context);
        if (fresh) copy->transform(translation, rotation, scaling, x_reflection);
        result->ports3d.emplace(port_name, std::move(copy));
    }
    // Models take no transform, and they keep their names because the active model names are
    // copied as they are.
    for (const auto& [model_name, model] : source.models) result->models.emplace(model_name, model);
    result->active_optical_model_name = source.active_optical_model_name;
    result->active_electrical_model_name = source.active_electrical_model_name;
    for (const auto& [first, second] : source.virtual_connections_by_instance())
        result->add_virtual_connection_by_instance(first.first, first.second, second.first, second.second, error);
    for (const auto& net : source.virtual_nets) {
        std::vector<VirtualNetMember> members;
        for (const auto& member : net) {
            VirtualNetMember copy = member;
            // Leads the member to the copy recorded in the first loop, so that the net does not
            // point back into the source; a member without a reference stays without one.
            copy.reference = member.reference ? map.find<Reference>(member.reference.get()) : nullptr;
            members.push_back(std::move(copy));
        }
        result->virtual_nets.push_back(std::move(members));
    }
    return result;
}

}  // namespace lumo
