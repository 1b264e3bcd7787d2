/*
 * Gathers the components reachable from the top ones, each once, and settles the names they are
 * written under. Without a callback the sources themselves are tried first, and copies are made if
 * a name is empty or repeated. With a callback copies are always made, so the callback and the
 * renaming act on them and not on the sources. set_unique_names is the counterpart that renames in
 * place, sharing the same traversal and naming rule.
 */
#include "layout/export_preparation.h"

#include <unordered_set>

#include "base/deep_copy.h"
#include "design/component.h"
#include "design/reference.h"

namespace lumo::layout {

void collect_export_components(Component* component, PreparedComponents& components, PreparationMap& map) {
    // Depth-first pre-order without recursion: (component, next reference) pairs.
    std::vector<std::pair<Component*, std::size_t>> stack;
    const auto visit = [&](Component* c) {
        if (!c || map.count(c)) return;
        // The empty deleter makes this pointer non-owning, so the source must outlive the prepared
        // list and map.
        std::shared_ptr<Component> borrowed(c, [](Component*) {});
        map.emplace(c, borrowed);
        components.push_back(std::move(borrowed));
        stack.emplace_back(c, 0);
    };
    visit(component);
    while (!stack.empty()) {
        auto& [current, next] = stack.back();
        if (next == current->references.size()) {
            stack.pop_back();
            continue;
        }
        // The index advances before visit, because a push there can reallocate the stack and leave
        // `current` and `next` dangling. Neither may be used after the call.
        Component* target = current->references[next++]->component.get();
        visit(target);
    }
}

bool collect_export_copies(Component* component, PreparedComponents& components, PreparationMap& map,
                           DeepCopyMap& copies, const PreExportCallback& callback, const GeometryContext& context) {
    // Depth-first pre-order over the copies, whose references still target the sources.
    std::vector<std::pair<std::shared_ptr<Component>, std::size_t>> stack;
    const auto visit = [&](Component* source) {
        // The map is keyed by source, so a component reached by several paths is copied and shown
        // to the callback once. A null target counts as success.
        if (!source || map.count(source)) return true;
        const std::shared_ptr<Component> borrowed(source, [](Component*) {});
        std::shared_ptr<Component> copy = Component::copy(borrowed, false, false, copies, context);
        // The callback runs before the copy's references are walked, so the traversal follows the
        // references as the callback left them.
        if (!copy || (callback && !callback(copy, copies.error))) return false;
        map.emplace(source, copy);
        components.push_back(copy);
        stack.emplace_back(std::move(copy), 0);
        return true;
    };
    if (!visit(component)) return false;
    while (!stack.empty()) {
        auto& [current, next] = stack.back();
        if (next == current->references.size()) {
            stack.pop_back();
            continue;
        }
        Component* target = current->references[next++]->component.get();
        if (!visit(target)) return false;
    }
    return true;
}

bool prepare_layout_export(const std::vector<Component*>& top, PreparedComponents& components, PreparationMap& map,
                           const PreExportCallback& callback, const GeometryContext& context, ErrorHandler& error) {
    if (!callback) {
        for (Component* component : top) collect_export_components(component, components, map);
        std::unordered_set<std::string> names;
        bool sound = true;
        for (const auto& component : components)
            if (component->name.empty() || !names.insert(component->name).second) {
                sound = false;
                break;
            }
        if (sound) return true;
        // The failed attempt must be wiped: sources still in the map would count as visited and no
        // copies would be made.
        components.clear();
        map.clear();
    }
    DeepCopyMap copies(error);
    for (Component* component : top)
        if (!collect_export_copies(component, components, map, copies, callback, context)) return false;
    NameMap names;
    std::string renamed;
    for (const auto& component : components) {
        std::string name = unique_component_name(names, *component);
        if (name == component->name) continue;
        // Builds the inside of a quoted list, 'A_1', 'A_2'; the last quote is added in the message
        // below.
        renamed += renamed.empty() ? "'" : "', '";
        renamed += name;
        component->name = std::move(name);
    }
    if (!renamed.empty())
        error.report(1, "The following components have been renamed in the layout because all names must be "
                        "non-empty and unique: " + renamed + "'.");
    return true;
}

std::vector<std::shared_ptr<Component>> set_unique_names(const std::vector<std::shared_ptr<Component>>& components) {
    NameMap names;
    std::vector<std::shared_ptr<Component>> result;
    const auto treat = [&](const std::shared_ptr<Component>& component) {
        std::string name = unique_component_name(names, *component);
        if (name == component->name) return;
        component->name = std::move(name);
        result.push_back(component);
    };
    for (const auto& component : components) {
        if (!component) continue;
        treat(component);
        // Dependencies in depth-first pre-order, a fixed order.
        const DependencyMap dependencies = component->dependencies();
        PreparedComponents walk;
        PreparationMap seen;
        collect_export_components(component.get(), walk, seen);
        // Entry 0 is the component itself, treated above. The walk holds non-owning pointers, so
        // the result takes the owning ones from the dependency map.
        for (std::size_t k = 1; k < walk.size(); k++) {
            const auto found = dependencies.find(walk[k].get());
            if (found != dependencies.end()) treat(found->second);
        }
    }
    return result;
}

std::string unique_component_name(NameMap& names, const Component& component) {
    const std::string& name = component.name;
    std::string candidate = name.empty() ? "C_0" : name;
    const auto found = names.find(candidate);
    if (found == names.end()) {
        names.emplace(candidate, &component);
        return candidate;
    }
    // A component met again keeps the name it already holds, so a dependency shared by several
    // components is not renamed twice.
    if (found->second == &component) return candidate;
    const std::string base = name.empty() ? "C" : name;
    for (uint64_t k = 1;; k++) {
        // Three components named A become A, A_1 and A_2. If a later one is really named A_1, that
        // name is taken and it becomes A_1_1.
        candidate = base + "_" + std::to_string(k);
        if (names.emplace(candidate, &component).second) return candidate;
    }
}

std::string default_layout_file_name(const std::string& name) {
    std::string file;
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        // "a/b:c" gives "abc.gds", while a name of nothing but dropped characters gives
        // "component.gds".
        if (u >= 0x20 && u <= 0x7E && c != '/' && c != ':' && c != '\\') file.push_back(c);
    }
    if (file.empty()) file = "component";
    return file + ".gds";
}

}  // namespace lumo::layout
