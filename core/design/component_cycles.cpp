/*
 * Tells whether a new reference would close a loop, by searching downwards from the added
 * component for the one that receives it. The quick answers come first, and a set of seen
 * components keeps shared ones from being walked twice and ends the walk on any loop.
 */
#include "design/component_cycles.h"

#include <unordered_set>
#include <vector>

#include "design/component.h"
#include "design/reference.h"

namespace lumo {

bool adding_creates_cycle(const Component& component, bool shared, const std::shared_ptr<Component>& added) {
    if (!added) return false;
    // Tested before the shared flag, because a component placed in itself is a cycle even when
    // nothing else holds it.
    if (added.get() == &component) return true;
    if (!shared) return false;
    std::unordered_set<const Component*> seen{added.get()};
    std::vector<const Component*> pending{added.get()};
    while (!pending.empty()) {
        const Component* current = pending.back();
        pending.pop_back();
        for (const auto& reference : current->references) {
            const Component* child = reference ? reference->component.get() : nullptr;
            if (child == &component) return true;
            if (child && seen.insert(child).second) pending.push_back(child);
        }
    }
    return false;
}

}  // namespace lumo
