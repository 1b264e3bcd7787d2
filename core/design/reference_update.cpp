#include "design/reference_update.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "design/component.h"
#include "design/reference.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// Makes again, deepest first and each once, every component below `top` that holds `technology` and was
// made by a parametric function; one changed since it was made is left alone with a warning. Iterative:
// hierarchies may be deep.
bool rebuild_dependents(const Component& top, const Technology* technology, ReferenceUpdater& updater,
                        ErrorHandler& error) {
    std::unordered_set<const Component*> visited;
    // (component, index of its next reference); a component is handled once its references are done.
    std::vector<std::pair<std::shared_ptr<Component>, std::size_t>> stack;
    const auto handle = [&](const std::shared_ptr<Component>& child) {
        if (child->technology.get() != technology || !updater.made_by_function(*child)) return true;
        bool unchanged = false;
        if (!updater.is_unchanged(child, unchanged, error)) return false;
        if (!unchanged) return updater.warn_modified(*child, error);
        return updater.rebuild_dependent(child, error);
    };
    const auto next_child = [&](const Component& parent, std::size_t& index) -> std::shared_ptr<Component> {
        while (index < parent.references.size()) {
            const std::shared_ptr<Reference>& reference = parent.references[index++];
            const std::shared_ptr<Component> child = reference ? reference->component : nullptr;
            if (child && visited.insert(child.get()).second) return child;
        }
        return nullptr;
    };
    std::size_t top_index = 0;
    while (true) {
        std::shared_ptr<Component> child;
        if (stack.empty()) {
            child = next_child(top, top_index);
            if (!child) return true;
        } else {
            auto& [component, index] = stack.back();
            child = next_child(*component, index);
            if (!child) {
                const std::shared_ptr<Component> done = std::move(component);
                stack.pop_back();
                if (!handle(done)) return false;
                continue;
            }
        }
        stack.emplace_back(std::move(child), 0);
    }
}

}  // namespace

bool update_reference(const Reference& reference, const ReferenceUpdateOptions& options, ReferenceUpdater& updater,
                      ErrorHandler& error) {
    const std::shared_ptr<Component> component = reference.component;
    if (!component) return true;

    bool technology_updated = false;
    if (updater.has_technology_updates()) {
        const std::shared_ptr<Technology> technology = component->technology;
        if (!updater.update_technology(technology, error)) return false;
        if (options.chain_technology_updates && !rebuild_dependents(*component, technology.get(), updater, error))
            return false;
        technology_updated = true;
    }

    const bool given = updater.has_component_updates();
    bool rebuild = given;
    if (!given && technology_updated && options.chain_technology_updates && updater.made_by_function(*component)) {
        // Made again with the updated technology unless it was changed after it was made.
        if (!updater.is_unchanged(component, rebuild, error)) return false;
        if (!rebuild && !updater.warn_modified(*component, error)) return false;
    }
    if (rebuild && !updater.rebuild_referenced(component, error)) return false;

    return updater.update_model(component, options.electrical, error);
}

}  // namespace lumo
