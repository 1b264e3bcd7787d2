/*
 * Checks the graph helpers on tiny graphs whose answers can be worked out by hand. The component
 * and reachability tests share one constant graph with a cycle, a self loop and a lone node;
 * shortest distances and disjoint sets build their own data.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/graph.h"

using namespace lumo;

// 0 -> 1 -> 2 -> 0 is a cycle fed by 3 and feeding 4; 5 has a self loop; 6 stands alone.
const SuccessorLists GRAPH = {{1}, {2}, {0, 4}, {1}, {}, {5}, {}};

TEST(Graph, ComponentsComeInTopologicalOrder) {
    const auto components = strongly_connected_components(GRAPH);
    // The cycle 0, 1, 2 is one component; 3, 4, 5 and 6 stand alone.
    ASSERT_EQ(components.size(), 5u);
    std::vector<std::size_t> position(GRAPH.size());
    for (std::size_t c = 0; c < components.size(); c++)
        for (std::size_t node : components[c]) position[node] = c;
    // Every edge leads to the same component or a later one.
    for (std::size_t v = 0; v < GRAPH.size(); v++)
        for (std::size_t w : GRAPH[v]) EXPECT_LE(position[v], position[w]) << v << " -> " << w;
    // The cycle in the order the search met it.
    EXPECT_EQ(components[position[0]], (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(components[position[5]], (std::vector<std::size_t>{5}));
}

TEST(Graph, ReachesAlongAtLeastOneEdge) {
    struct Case {
        std::size_t start, target;
        bool expected;
    };
    // A node reaches itself only through an edge: 0 by its cycle, 5 by its loop, 6 not at all.
    for (const Case& c : {Case{3, 4, true}, Case{4, 3, false}, Case{0, 0, true}, Case{5, 5, true}, Case{6, 6, false},
                          Case{1, 5, false}})
        EXPECT_EQ(reaches(GRAPH, c.start, c.target), c.expected) << c.start << " -> " << c.target;
}

TEST(Graph, ShortestDistancesTakeTheLightestPath) {
    // 0 -> 1 (5), 0 -> 2 (1), 2 -> 1 (1), 1 -> 3 (0); 4 unreached.
    const WeightedSuccessorLists edges = {{{1, 5}, {2, 1}}, {{3, 0}}, {{1, 1}}, {}, {}};
    // Stale and too short on purpose: the call has to resize and overwrite it.
    std::vector<int64_t> distance = {7, 7};
    shortest_distances(edges, 0, distance);
    EXPECT_EQ(distance, (std::vector<int64_t>{0, 2, 1, 2, UNREACHED_DISTANCE}));
}

TEST(Graph, DisjointSetsAreNamedByTheirSmallestElement) {
    DisjointSets sets(6);
    EXPECT_TRUE(sets.unite(4, 2));
    EXPECT_TRUE(sets.unite(5, 4));
    // 2 and 5 were already joined through 4, so nothing changes.
    EXPECT_FALSE(sets.unite(2, 5));
    EXPECT_TRUE(sets.unite(3, 1));
    const std::vector<std::size_t> roots = {0, 1, 2, 1, 2, 2};
    for (std::size_t e = 0; e < sets.size(); e++) EXPECT_EQ(sets.find(e), roots[e]) << e;
}
