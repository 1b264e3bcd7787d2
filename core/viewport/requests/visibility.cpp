// The per-call visibility state, the hidden-layer mask and the first visible layer of a cell.

#include "viewport/requests/visibility.h"

#include <unordered_set>

#include "viewport/scene/viewport_scene.h"

namespace lumo {

// Turns a request's visibility filters into lookup structures and finds the first layer a cell
// shows. build_visibility checks the filters against the scene, then fills a trie of hidden
// reference paths, a bit per hidden cell and a bit per cell from which a hidden one can be
// reached. child_node descends that trie one placement at a time and answers npos for npos, so a
// walk that has left the trie stays outside it. first_visible_layer tests layers against a mask
// from hidden_layer_mask, and cached_first_layers keeps its answers for the empty mask. Both
// hierarchy walks use an explicit stack and skip placements without instances.
uint64_t ViewportVisibilityState::child_node(uint64_t node, uint64_t placement) const {
    if (node == VIEWPORT_NPOS || node >= path_nodes.size()) return VIEWPORT_NPOS;
    const auto& children = path_nodes[node].children;
    const auto found = children.find(placement);
    return found == children.end() ? VIEWPORT_NPOS : found->second;
}

// The mask is sized to the layer table even without keys, because first_visible_layer passes over
// layers at or beyond mask.size. Layer 5 with datatype 2 has the key 5 + 2 * 2^32 = 8589934597; a
// key that matches no table entry is ignored.
ViewportBits hidden_layer_mask(const ViewportScene& scene, const std::vector<uint64_t>& keys) {
    ViewportBits mask;
    mask.reset(scene.layers.size());
    if (keys.empty()) return mask;
    const std::unordered_set<uint64_t> hidden(keys.begin(), keys.end());
    for (uint64_t i = 0; i < scene.layers.size(); i++) {
        const Layer& layer = scene.layers[i].layer;
        if (hidden.count(uint64_t(layer.layer) | uint64_t(layer.datatype) << 32)) mask.set(i);
    }
    return mask;
}

// Expects a freshly constructed state, whose path_nodes holds just the root. On failure the state
// may be partly filled.
bool ViewportScene::build_visibility(const ViewportVisibility& visibility, ViewportVisibilityState& state,
                                     ErrorHandler& error) const {
    const auto failed = [&](const char* message) {
        error.set_error(message);
        return false;
    };
    if (visibility.hidden_cells.size() > VIEWPORT_MAX_HIDDEN_ITEMS ||
        visibility.hidden_references.size() > VIEWPORT_MAX_HIDDEN_ITEMS)
        return failed("Viewport visibility contains too many filters.");
    state.filtered = !visibility.hidden_cells.empty() || !visibility.hidden_references.empty();
    const uint64_t n = cells.size();
    if (!visibility.hidden_cells.empty()) state.hidden.reset(n);
    for (uint64_t cell : visibility.hidden_cells) {
        // Must precede set(), which does not check its index.
        if (cell >= n) return failed("Viewport visibility contains an invalid cell ID.");
        state.hidden.set(cell);
    }
    uint64_t total = 0;
    for (const std::vector<uint64_t>& path : visibility.hidden_references) {
        if (path.empty()) return failed("Viewport visibility contains an empty reference path.");
        // total never exceeds the limit, so the subtraction cannot wrap: with 65000 IDs counted, a
        // path of 600 is refused because 536 are left.
        if (path.size() > VIEWPORT_MAX_HIDDEN_ITEMS || path.size() > VIEWPORT_MAX_PATH_IDS - total)
            return failed("Viewport visibility contains too many reference path IDs.");
        total += path.size();
        uint64_t cell = top_cell, node = 0;
        for (uint64_t p : path) {
            if (cell >= n) return failed("Viewport visibility contains an invalid reference path.");
            const ViewportRange& range = cells[cell].placement_range;
            if (p < range.start || p - range.start >= range.count)
                return failed("Viewport visibility contains an invalid reference path.");
            const ViewportPlacement placement = this->placement(p);
            if (!is_valid() || placement.child_cell >= n)
                return failed("Viewport visibility contains an invalid reference path.");
            cell = placement.child_cell;
            // Paths with a common prefix share its nodes: {4, 7} and {4, 9} give the root, one
            // node for 4 and two below it. Nodes are addressed by index because growing path_nodes
            // may move them.
            const auto found = state.path_nodes[node].children.find(p);
            if (found != state.path_nodes[node].children.end()) {
                node = found->second;
                continue;
            }
            if (state.path_nodes.size() > VIEWPORT_MAX_PATH_IDS)
                return failed("Viewport visibility contains too many reference path IDs.");
            const uint64_t created = state.path_nodes.size();
            state.path_nodes[node].children.emplace(p, created);
            state.path_nodes.emplace_back();
            node = created;
        }
        // Only the end of a path is hidden; its prefixes stay visible unless another path ends
        // there.
        state.path_nodes[node].hidden = true;
    }
    if (visibility.hidden_cells.empty()) return true;
    state.hidden_below.reset(n);

    // Depth first over every cell with an explicit stack of (cell, next placement).
    std::vector<uint8_t> marks(n, 0);
    std::vector<std::pair<uint64_t, uint64_t>> stack;
    // Marks are 0 for unseen, 1 for on the stack and 2 for finished. A hidden cell also counts as
    // hidden below itself.
    const auto push = [&](uint64_t cell) {
        marks[cell] = 1;
        if (state.hidden.test(cell)) state.hidden_below.set(cell);
        stack.push_back({cell, cells[cell].placement_range.start});
    };
    for (uint64_t root = 0; root < n; root++) {
        if (marks[root] != 0) continue;
        push(root);
        while (!stack.empty()) {
            auto& [cell, next] = stack.back();
            const ViewportRange& range = cells[cell].placement_range;
            if (next >= range.start + range.count) {
                marks[cell] = 2;
                // Read before the pop, since cell refers into the popped entry.
                const bool below = state.hidden_below.test(cell);
                stack.pop_back();
                if (below && !stack.empty()) state.hidden_below.set(stack.back().first);
                continue;
            }
            // next advances before the child is pushed, so the parent resumes at the following
            // placement.
            const ViewportPlacement placement = this->placement(next++);
            if (!is_valid() || placement.child_cell >= n)
                return failed("Viewport visibility cannot inspect the scene hierarchy.");
            if (placement.instance_count() == 0) continue;
            const uint64_t child = placement.child_cell;
            if (marks[child] == 1) return failed("Viewport visibility cannot traverse a cyclic hierarchy.");
            // A finished child is not pushed again, so its bit has to be copied here; the pop
            // above informs only the parent that first reached it.
            if (marks[child] == 2) {
                if (state.hidden_below.test(child)) state.hidden_below.set(cell);
                continue;
            }
            push(child);
        }
    }
    return true;
}

// Null for validating or mapped scenes, so callers need another route there. The lock is held
// while the table is built, so concurrent callers wait and share one result.
std::shared_ptr<const std::vector<int64_t>> ViewportScene::cached_first_layers() const {
    if (validation || mapped.placements) return nullptr;
    std::lock_guard<std::mutex> lock(first_layers_mutex_);
    if (!first_layers_) {
        const ViewportBits none = hidden_layer_mask(*this, {});
        std::vector<int64_t> memo(cells.size(), -2), first(cells.size());
        for (uint64_t c = 0; c < cells.size(); c++) first[c] = first_visible_layer(c, none, memo);
        first_layers_ = std::make_shared<const std::vector<int64_t>>(std::move(first));
    }
    return first_layers_;
}

// A memo belongs to one mask and starts filled with -2 (unknown); -1 means no visible layer. A
// cell's own list is tried before its children, which follow in placement order.
int64_t ViewportScene::first_visible_layer(uint64_t cell, const ViewportBits& mask, std::vector<int64_t>& memo) const {
    if (!is_valid() || cell >= cells.size() || cell >= memo.size()) return -1;
    if (memo[cell] != -2) return memo[cell] == -3 ? -1 : memo[cell];
    // -3 marks a cell whose answer is being looked for (a cycle then finds nothing there).
    const auto own = [&](uint64_t c) -> int64_t {
        if (c < cell_layer_lists.size())
            for (uint64_t layer : cell_layer_lists[c])
                if (layer < mask.size && !mask.test(layer)) return int64_t(layer);
        return -1;
    };
    struct Frame {
        uint64_t cell;
        uint64_t next;
    };
    std::vector<Frame> stack;
    int64_t result = own(cell);
    if (result >= 0) return memo[cell] = result;
    memo[cell] = -3;
    stack.push_back({cell, cells[cell].placement_range.start});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const ViewportRange& range = cells[frame.cell].placement_range;
        // Once a layer is found, every open cell is closed with it, since each reaches it through
        // the frame above. If A places B and B places C, whose own layer is 3, all three store 3.
        if (result >= 0 || frame.next >= range.start + range.count) {
            // Done: the child's result (or none) answers this cell.
            memo[frame.cell] = result >= 0 ? result : -1;
            stack.pop_back();
            continue;
        }
        const ViewportPlacement placement = this->placement(frame.next++);
        if (!is_valid() || placement.child_cell >= cells.size() || placement.child_cell >= memo.size()) {
            // Open cells return to unknown so that a later call does not take -3 for an answer;
            // finished cells keep theirs.
            for (const Frame& open : stack) memo[open.cell] = -2;
            return -1;
        }
        if (placement.instance_count() == 0) continue;
        const uint64_t child = placement.child_cell;
        if (memo[child] == -3) continue;
        if (memo[child] != -2) {
            if (memo[child] >= 0) result = memo[child];
            continue;
        }
        const int64_t found = own(child);
        if (found >= 0) {
            memo[child] = found;
            result = found;
            continue;
        }
        memo[child] = -3;
        stack.push_back({child, cells[child].placement_range.start});
    }
    return memo[cell];
}

}  // namespace lumo
