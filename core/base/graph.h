#pragma once

// Small graph algorithms over nodes numbered 0..n-1: strongly connected components, reachability and
// shortest path lengths of a graph given by successor lists, and disjoint sets (union-find). The walks are
// iterative.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace lumo {

// Successor lists: successors[v] holds the nodes v has an edge to.
using SuccessorLists = std::vector<std::vector<std::size_t>>;

// Strongly connected components in topological order (a component after the ones that feed it); each
// component's nodes in the order the depth-first search first visited them.
std::vector<std::vector<std::size_t>> strongly_connected_components(const SuccessorLists& successors);

// Whether `target` is reachable from `start` along at least one edge (a node reaches itself only on a cycle).
bool reaches(const SuccessorLists& successors, std::size_t start, std::size_t target);

// Weighted successor lists: (node, non-negative weight) pairs.
using WeightedSuccessorLists = std::vector<std::vector<std::pair<std::size_t, int64_t>>>;
// The distance of a node no path reaches.
constexpr int64_t UNREACHED_DISTANCE = std::numeric_limits<int64_t>::max();

// Shortest path lengths from `source` to every node into `distance` (resized to the node count;
// UNREACHED_DISTANCE where there is no path), by Dijkstra's method.
void shortest_distances(const WeightedSuccessorLists& edges, std::size_t source, std::vector<int64_t>& distance);

// Disjoint sets of the elements 0..n-1. A set is named by its root, always its smallest element, so that
// the names do not depend on the order of the unions.
class DisjointSets {
public:
    explicit DisjointSets(std::size_t count);

    // The root of the element's set (halving the paths it walks).
    std::size_t find(std::size_t element);
    // Joins the sets of a and b; false when they were one set already.
    bool unite(std::size_t a, std::size_t b);
    // Makes the element a set of its own again. Only for an element no other element's path runs through
    // (as when every element of its set is made single).
    void isolate(std::size_t element) { parent_[element] = element; }
    std::size_t size() const { return parent_.size(); }

private:
    std::vector<std::size_t> parent_;
};

}  // namespace lumo
