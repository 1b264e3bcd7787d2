#pragma once

// Visibility filters of the viewport requests: hidden layers (keys layer | datatype << 32), hidden cells
// and hidden reference paths (placement indices from the top cell), and the per-call state built from
// them: hidden bits per cell, the cells a hidden cell can be reached from, and the trie of hidden paths.

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace lumo {

class ViewportScene;

constexpr uint64_t VIEWPORT_NPOS = ~uint64_t(0);
// Limits of the filters.
constexpr uint64_t VIEWPORT_MAX_HIDDEN_ITEMS = 1024;
constexpr uint64_t VIEWPORT_MAX_PATH_IDS = 65536;

struct ViewportVisibility {
    std::vector<uint64_t> hidden_cells;
    std::vector<std::vector<uint64_t>> hidden_references;
};

// Bit i of word i / 32.
struct ViewportBits {
    std::vector<uint32_t> words;
    uint64_t size = 0;

    void reset(uint64_t n) {
        size = n;
        words.assign((n + 31) / 32, 0);
    }
    bool test(uint64_t i) const { return i < size && (words[i / 32] >> (i % 32)) & 1u; }
    void set(uint64_t i) { words[i / 32] |= 1u << (i % 32); }
};

struct ViewportPathNode {
    std::unordered_map<uint64_t, uint64_t> children;
    bool hidden = false;
};

struct ViewportVisibilityState {
    ViewportBits hidden;
    ViewportBits hidden_below;
    std::vector<ViewportPathNode> path_nodes;
    bool filtered = false;

    ViewportVisibilityState() : path_nodes(1) {}
    // The child of `node` through placement `placement`, or npos.
    uint64_t child_node(uint64_t node, uint64_t placement) const;
    bool node_hidden(uint64_t node) const { return node != VIEWPORT_NPOS && path_nodes[node].hidden; }
};

// One bit per layer of the scene's table, set for the layers the keys name.
ViewportBits hidden_layer_mask(const ViewportScene& scene, const std::vector<uint64_t>& keys);

}  // namespace lumo
