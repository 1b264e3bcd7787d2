#pragma once

// The memoised walk of a query over the cell hierarchy below one (cell, visibility node, depth): each cell
// instance's result from its own part and its children's, bottom-up with an explicit stack however deep the
// hierarchy is. A cell below itself (a cyclic hierarchy) contributes nothing instead of recursing forever.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "viewport/requests/query_state.h"
#include "viewport/requests/visibility.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

// Adds the instances of a child whose bounds are `child` under `placement` to `box` (none yet while `has` is
// false); false when the scene failed.
inline bool add_placed_child_bounds(const ViewportScene& scene, const ViewportPlacement& placement,
                                    const DoubleBox& child, DoubleBox& box, bool& has) {
    const DoubleBox E = transform_box(child, placement_linear(placement));
    const DoubleBox R = placement_instances_bounds(scene, placement, E);
    if (!scene.is_valid()) return false;
    box = has ? box_union(box, R) : R;
    has = true;
    return true;
}

template <class Result>
using ViewportMemo = std::unordered_map<ViewportMemoKey, Result, ViewportMemoHash>;

// Fills memo[root] and the entries of the instances below it that are not there yet, and returns memo[root].
// `max_depth` (0: none) ends the walk at the instances of depth max_depth - 1. The walk supplies:
// - Result unreachable(): the result of an instance of an invalid scene, an unknown cell or a hidden cell;
// - bool own(const ViewportMemoKey&, const ViewportCell&, Result&): the instance's own part, true when that
//   is its whole result (its placements are not looked at);
// - void hidden_child(Result&): a placement whose visibility node is hidden;
// - bool add_child(Result&, const ViewportPlacement&, const Result& child): false ends the placement loop.
template <class Result, class Walk>
Result memoised_hierarchy_walk(const ViewportScene& scene, const ViewportVisibilityState& visibility,
                               ViewportMemo<Result>& memo, const ViewportMemoKey& root, uint64_t max_depth, Walk& walk) {
    {
        const auto found = memo.find(root);
        if (found != memo.end()) return found->second;
    }
    struct Frame {
        ViewportMemoKey key;
        Result result;
        uint64_t next = 0;
        uint64_t end = 0;
        // The placement whose child result is awaited.
        bool waiting = false;
        ViewportPlacement placement;
        uint64_t child_node = VIEWPORT_NPOS;
    };
    const uint64_t cell_count = scene.cells.size();
    std::vector<Frame> stack;
    // Stores the result when the instance has no placements to walk (true), else pushes its frame (false).
    const auto start = [&](const ViewportMemoKey& key) {
        if (!scene.is_valid() || key.cell >= cell_count || visibility.hidden.test(key.cell)) {
            memo[key] = walk.unreachable();
            return true;
        }
        const ViewportCell& record = scene.cells[key.cell];
        Result result;
        if (walk.own(key, record, result) || (max_depth != 0 && key.depth + 1 >= max_depth)) {
            memo[key] = result;
            return true;
        }
        Frame frame;
        frame.key = key;
        frame.result = result;
        frame.next = record.placement_range.start;
        frame.end = record.placement_range.start + record.placement_range.count;
        stack.push_back(std::move(frame));
        return false;
    };
    if (start(root)) return memo[root];
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.waiting) {
            f.waiting = false;
            const Result child = memo[{f.placement.child_cell, f.child_node, f.key.depth + 1}];
            if (!walk.add_child(f.result, f.placement, child)) f.next = f.end;
        }
        if (f.next >= f.end) {
            memo[f.key] = f.result;
            stack.pop_back();
            continue;
        }
        const uint64_t p = f.next++;
        const ViewportPlacement placement = scene.placement(p);
        if (!scene.is_valid() || placement.child_cell >= cell_count) {
            f.next = f.end;
            continue;
        }
        if (placement.instance_count() == 0) continue;
        const uint64_t node = f.key.node == VIEWPORT_NPOS ? VIEWPORT_NPOS : visibility.child_node(f.key.node, p);
        if (visibility.node_hidden(node)) {
            walk.hidden_child(f.result);
            continue;
        }
        f.placement = placement;
        f.child_node = node;
        const ViewportMemoKey child{placement.child_cell, node, f.key.depth + 1};
        const auto found = memo.find(child);
        if (found != memo.end()) {
            const Result known = found->second;
            if (!walk.add_child(f.result, f.placement, known)) f.next = f.end;
            continue;
        }
        if (stack.size() > cell_count) continue;
        f.waiting = true;
        start(child);
    }
    return memo[root];
}

}  // namespace lumo
