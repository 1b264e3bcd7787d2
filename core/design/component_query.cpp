// Name-pattern queries of ports and terminals through a hierarchy.

#include <deque>
#include <optional>
#include <unordered_map>

#include "base/deep_copy.h"
#include "design/component.h"
#include "design/element_origin.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/query.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/structure.h"

namespace lumo {

namespace {

// A component being queried with the steps from `first` on. A component reached through a reference keeps
// what it finds in `found` until its walk is done; the reference then places it into `out`. The walk keeps
// its frames on the heap (a frame per level, as many levels as HIERARCHY_MAX_DEPTH).
struct QueryFrame {
    QueryFrame(const Component& frame_component, const QueryStep* frame_first, QueryResults& frame_out,
               const Reference* frame_placement, bool deeper)
        : component(frame_component), first(frame_first), out(frame_out), placement(frame_placement) {
        if (deeper) level.emplace();
    }

    QueryResults& results() { return placement ? found : out; }

    // Empty for the rest of an any-depth path at the same component, which is no level deeper.
    std::optional<HierarchyLevel> level;
    const Component& component;
    const QueryStep* first;
    QueryResults& out;
    // The reference (or `element` of one) placing the results, or null when they go to `out` as they are.
    const Reference* placement;
    std::optional<Reference> element;
    QueryResults found;
    // Whether the rest of an any-depth path was queried at this level, the next reference to visit and the
    // instances of each component name met so far.
    bool rest_queried = false;
    std::size_t next = 0;
    std::unordered_map<std::string, uint64_t> counts;
};

// Copies of the ports, 3D ports and terminals the last step selects at the component.
void take_matches(const Component& component, const QueryStep& step, QueryResults& results,
                  const GeometryContext& context) {
    std::unordered_map<std::string, uint64_t> counts;
    auto take = [&](const std::string& entry_name) {
        if (!query_name_matches(entry_name, step)) return false;
        uint64_t& count = counts[entry_name];
        const bool selected = step.index < 0 || uint64_t(step.index) == count;
        count++;
        return selected;
    };
    for (const auto& [port_name, port] : component.ports)
        if (take(port_name)) {
            DeepCopyMap map;
            results.ports.push_back(port->copy(map, context));
        }
    for (const auto& [port_name, port] : component.ports3d)
        if (take(port_name)) {
            DeepCopyMap map;
            results.ports3d.push_back(port->copy(map, context));
        }
    for (const auto& [terminal_name, terminal] : component.terminals)
        if (take(terminal_name)) {
            DeepCopyMap map;
            results.terminals.push_back(terminal->copy(map, context));
        }
}

// Appends what a reference's component found, placed once per element, element-major.
void place_found(const Reference& reference, const QueryResults& found, QueryResults& results,
                 const GeometryContext& context, ErrorHandler& error) {
    if (found.ports.empty() && found.ports3d.empty() && found.terminals.empty()) return;
    for (const IntPoint& offset : reference.repetition.offsets()) {
        const IntPoint translation = element_origin(reference, offset);
        for (const auto& port : found.ports) {
            DeepCopyMap map;
            auto placed = port->copy(map, context);
            placed->transform(translation, reference.rotation, reference.scaling, reference.x_reflection, context);
            results.ports.push_back(std::move(placed));
        }
        for (const auto& port : found.ports3d) {
            DeepCopyMap map;
            auto placed = port->copy(map, context);
            placed->transform(translation, reference.rotation, reference.scaling, reference.x_reflection);
            results.ports3d.push_back(std::move(placed));
        }
        for (const auto& terminal : found.terminals) {
            DeepCopyMap map;
            auto placed = terminal->copy(map, context);
            if (placed->structure)
                placed->structure->transform(translation, reference.rotation, reference.scaling,
                                             reference.x_reflection, context, error);
            results.terminals.push_back(std::move(placed));
        }
    }
}

// Takes the frame's next step: pushes the query of the rest of its path or of one reference below (true),
// or, when nothing is left to visit, takes the last step's matches (false: the frame is done).
bool advance(QueryFrame& frame, std::deque<QueryFrame>& stack, const QueryStep* last, const GeometryContext& context,
             ErrorHandler& error) {
    const QueryStep* first = frame.first;
    const auto& references = frame.component.references;
    if (first->any_depth()) {
        // The rest of the path at this level, then the whole path at every level below.
        if (!frame.rest_queried) {
            frame.rest_queried = true;
            if (first + 1 != last) {
                stack.emplace_back(frame.component, first + 1, frame.results(), nullptr, false);
                return true;
            }
        }
        while (frame.next < references.size()) {
            const Reference* reference = references[frame.next++].get();
            if (!reference || !reference->component) continue;
            stack.emplace_back(*reference->component, first, frame.results(), reference, true);
            return true;
        }
        return false;
    }
    const QueryStep& step = *first;
    if (first + 1 == last) {
        take_matches(frame.component, step, frame.results(), context);
        return false;
    }
    while (frame.next < references.size()) {
        const Reference* reference = references[frame.next++].get();
        if (!reference) continue;
        const std::string component_name = reference->component_name();
        if (!query_name_matches(component_name, step)) continue;
        uint64_t& count = frame.counts[component_name];
        const uint64_t elements = reference->repetition.count();
        const uint64_t before = count;
        count += elements;
        if (step.index < 0) {
            if (!reference->component) continue;
            stack.emplace_back(*reference->component, first + 1, frame.results(), reference, true);
            return true;
        }
        if (before <= uint64_t(step.index) && uint64_t(step.index) - before < elements) {
            Reference element = reference->get_repetition_element(uint64_t(step.index) - before, error);
            if (!element.component) continue;
            QueryFrame& child = stack.emplace_back(*element.component, first + 1, frame.results(), nullptr, true);
            child.placement = &child.element.emplace(std::move(element));
            return true;
        }
    }
    return false;
}

// Runs the walk from the frame on the stack; frames whose component was reached through a reference place
// their results when they are done.
void run_query(std::deque<QueryFrame>& stack, const QueryStep* last, const GeometryContext& context,
               ErrorHandler& error) {
    while (!stack.empty()) {
        QueryFrame& frame = stack.back();
        if (advance(frame, stack, last, context, error)) continue;
        if (frame.placement) place_found(*frame.placement, frame.found, frame.out, context, error);
        stack.pop_back();
    }
}

}  // namespace

void Component::query(const QueryStep* first, const QueryStep* last, QueryResults& results,
                      const GeometryContext& context, ErrorHandler& error) const {
    if (first == last) return;
    std::deque<QueryFrame> stack;
    stack.emplace_back(*this, first, results, nullptr, true);
    run_query(stack, last, context, error);
}

void Reference::query(const QueryStep* first, const QueryStep* last, QueryResults& results,
                      const GeometryContext& context, ErrorHandler& error) const {
    if (!component || first == last) return;
    std::deque<QueryFrame> stack;
    stack.emplace_back(*component, first, results, this, true);
    run_query(stack, last, context, error);
}

}  // namespace lumo
