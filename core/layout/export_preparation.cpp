#include "layout/export_preparation.h"

#include "design/component.h"
#include "design/reference.h"

namespace lumo::layout {

void collect_export_components(Component* component, PreparedComponents& components, PreparationMap& map) {
    // Depth-first pre-order without recursion: (component, next reference) pairs.
    std::vector<std::pair<Component*, std::size_t>> stack;
    const auto visit = [&](Component* c) {
        if (!c || map.count(c)) return;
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
        Component* target = current->references[next++]->component.get();
        visit(target);
    }
}

std::string unique_component_name(NameMap& names, const Component& component) {
    const std::string& name = component.name;
    std::string candidate = name.empty() ? "C_0" : name;
    const auto found = names.find(candidate);
    if (found == names.end()) {
        names.emplace(candidate, &component);
        return candidate;
    }
    if (found->second == &component) return candidate;
    const std::string base = name.empty() ? "C" : name;
    for (uint64_t k = 1;; k++) {
        candidate = base + "_" + std::to_string(k);
        if (names.emplace(candidate, &component).second) return candidate;
    }
}

std::string default_layout_file_name(const std::string& name) {
    std::string file;
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u <= 0x7E && c != '/' && c != ':' && c != '\\') file.push_back(c);
    }
    if (file.empty()) file = "component";
    return file + ".gds";
}

}  // namespace lumo::layout
