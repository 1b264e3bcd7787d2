// Name-pattern queries of ports and terminals through a hierarchy.

#include <unordered_map>

#include "base/deep_copy.h"
#include "design/component.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/query.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/structure.h"

namespace lumo {

void Component::query(const QueryStep* first, const QueryStep* last, QueryResults& results,
                      const GeometryContext& context, ErrorHandler& error) const {
    if (first == last) return;
    const HierarchyLevel level;
    if (first->any_depth()) {
        // The rest of the path at this level, then at every level below.
        query(first + 1, last, results, context, error);
        for (const auto& reference : references)
            if (reference) reference->query(first, last, results, context, error);
        return;
    }
    std::unordered_map<std::string, uint64_t> counts;
    const QueryStep& step = *first;
    if (first + 1 == last) {
        auto take = [&](const std::string& entry_name) {
            if (!query_name_matches(entry_name, step)) return false;
            uint64_t& count = counts[entry_name];
            const bool selected = step.index < 0 || uint64_t(step.index) == count;
            count++;
            return selected;
        };
        for (const auto& [port_name, port] : ports)
            if (take(port_name)) {
                DeepCopyMap map;
                results.ports.push_back(port->copy(map, context));
            }
        for (const auto& [port_name, port] : ports3d)
            if (take(port_name)) {
                DeepCopyMap map;
                results.ports3d.push_back(port->copy(map, context));
            }
        for (const auto& [terminal_name, terminal] : terminals)
            if (take(terminal_name)) {
                DeepCopyMap map;
                results.terminals.push_back(terminal->copy(map, context));
            }
        return;
    }
    for (const auto& reference : references) {
        if (!reference) continue;
        const std::string component_name = reference->component_name();
        if (!query_name_matches(component_name, step)) continue;
        uint64_t& count = counts[component_name];
        const uint64_t elements = reference->repetition.count();
        if (step.index < 0) {
            reference->query(first + 1, last, results, context, error);
        } else if (count <= uint64_t(step.index) && uint64_t(step.index) - count < elements) {
            const Reference element = reference->get_repetition_element(uint64_t(step.index) - count, error);
            element.query(first + 1, last, results, context, error);
        }
        count += elements;
    }
}

void Reference::query(const QueryStep* first, const QueryStep* last, QueryResults& results,
                      const GeometryContext& context, ErrorHandler& error) const {
    if (!component) return;
    QueryResults found;
    component->query(first, last, found, context, error);
    if (found.ports.empty() && found.ports3d.empty() && found.terminals.empty()) return;
    for (const IntPoint& offset : repetition.offsets()) {
        const IntPoint translation = origin + offset;
        for (const auto& port : found.ports) {
            DeepCopyMap map;
            auto placed = port->copy(map, context);
            placed->transform(translation, rotation, scaling, x_reflection, context);
            results.ports.push_back(std::move(placed));
        }
        for (const auto& port : found.ports3d) {
            DeepCopyMap map;
            auto placed = port->copy(map, context);
            placed->transform(translation, rotation, scaling, x_reflection);
            results.ports3d.push_back(std::move(placed));
        }
        for (const auto& terminal : found.terminals) {
            DeepCopyMap map;
            auto placed = terminal->copy(map, context);
            if (placed->structure)
                placed->structure->transform(translation, rotation, scaling, x_reflection, context, error);
            results.terminals.push_back(std::move(placed));
        }
    }
}

}  // namespace lumo
