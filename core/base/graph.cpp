/*
 * Walks graphs given as successor lists with explicit stacks and queues, so a long chain of nodes
 * costs heap memory instead of call stack. The component search, the reachability test and the
 * shortest paths keep their working state in local containers, while the disjoint sets hold one
 * parent array that lookups shorten and unions link. Node numbers index these vectors unchecked,
 * so each successor must be smaller than the number of lists.
 */
#include "base/graph.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace lumo {

std::vector<std::vector<std::size_t>> strongly_connected_components(const SuccessorLists& successors) {
    const std::size_t n = successors.size();
    constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> index(n, NONE), low(n, 0);
    std::vector<bool> on_stack(n, false);
    std::vector<std::size_t> stack;
    std::vector<std::vector<std::size_t>> components;
    // Frames of the iterative depth-first search: node and position in its successor list.
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    std::size_t counter = 0;
    for (std::size_t root = 0; root < n; root++) {
        if (index[root] != NONE) continue;
        frames.push_back({root, 0});
        index[root] = low[root] = counter++;
        stack.push_back(root);
        on_stack[root] = true;
        while (!frames.empty()) {
            // Both names refer into the top frame, and pushing a frame may move the vector, so
            // neither is used after the push below.
            auto& [node, next] = frames.back();
            if (next < successors[node].size()) {
                const std::size_t w = successors[node][next++];
                if (index[w] == NONE) {
                    index[w] = low[w] = counter++;
                    stack.push_back(w);
                    on_stack[w] = true;
                    frames.push_back({w, 0});
                } else if (on_stack[w]) {
                    low[node] = std::min(low[node], index[w]);
                }
                continue;
            }
            const std::size_t v = node;
            frames.pop_back();
            if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[v]);
            // Equality means nothing in v's subtree leads to an older node still on the stack, so
            // v and all above it form one component. With edges 0-1, 1-0 and 1-2, node 2 closes
            // alone first, then 1 and 0 come off together and are sorted to 0, 1.
            if (low[v] != index[v]) continue;
            std::vector<std::size_t> component;
            std::size_t w;
            do {
                w = stack.back();
                stack.pop_back();
                on_stack[w] = false;
                component.push_back(w);
            } while (w != v);
            std::sort(component.begin(), component.end(),
                      [&](std::size_t a, std::size_t b) { return index[a] < index[b]; });
            components.push_back(std::move(component));
        }
    }
    // A component closes after those it leads to, so the list is built backwards.
    std::reverse(components.begin(), components.end());
    return components;
}

bool reaches(const SuccessorLists& successors, std::size_t start, std::size_t target) {
    std::vector<bool> visited(successors.size(), false);
    // Starting from the successors, not from start itself, is what makes a node need a cycle to
    // reach itself.
    std::vector<std::size_t> stack(successors[start].begin(), successors[start].end());
    while (!stack.empty()) {
        const std::size_t v = stack.back();
        stack.pop_back();
        if (v == target) return true;
        if (visited[v]) continue;
        visited[v] = true;
        stack.insert(stack.end(), successors[v].begin(), successors[v].end());
    }
    return false;
}

void shortest_distances(const WeightedSuccessorLists& edges, std::size_t source, std::vector<int64_t>& distance) {
    distance.assign(edges.size(), UNREACHED_DISTANCE);
    using Entry = std::pair<int64_t, std::size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    distance[source] = 0;
    heap.push({0, source});
    while (!heap.empty()) {
        const auto [d, v] = heap.top();
        heap.pop();
        // Entries are not updated in place; one that a shorter path has overtaken no longer
        // matches the distance and is dropped.
        if (d != distance[v]) continue;
        for (const auto& [w, weight] : edges[v]) {
            const int64_t candidate = d + weight;
            if (candidate < distance[w]) {
                distance[w] = candidate;
                heap.push({candidate, w});
            }
        }
    }
}

DisjointSets::DisjointSets(std::size_t count) : parent_(count) {
    for (std::size_t i = 0; i < count; i++) parent_[i] = i;
}

std::size_t DisjointSets::find(std::size_t element) {
    while (parent_[element] != element) {
        // With parents 3-2-1-0, find(3) links 3 to 1, steps to 1 and then reaches root 0.
        parent_[element] = parent_[parent_[element]];
        element = parent_[element];
    }
    return element;
}

bool DisjointSets::unite(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return false;
    if (a < b) parent_[b] = a;
    else parent_[a] = b;
    return true;
}

}  // namespace lumo
