#pragma once

// Closed solids between two planar faces that are offsets of the same mask at two heights. Each face is
// organised as a tree of rings (islands, their holes, islands inside those holes, ...); two faces of the
// same topology have equal root signatures, and their islands and rings pair up one to one.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/geometry_context.h"
#include "geometry/polygon.h"
#include "geometry/triangulation.h"
#include "solid/extruded.h"
#include "solid/polyhedron.h"

namespace lumo {

// Triangulations of the islands of a tree, in the depth-first order of RingTree::triangulate.
using TriangulationList = std::vector<Triangulation>;

class RingTree {
public:
    // Database units; empty for the root. Islands are counter-clockwise, holes clockwise.
    Ring ring;
    // The root's children are islands, an island's children its holes, a hole's children the islands
    // inside it, and so on.
    std::vector<std::unique_ptr<RingTree>> children;
    // Topology fingerprint of the subtree (see compute_signature); set on the root by build.
    std::vector<int32_t> signature;

    RingTree() = default;
    RingTree(RingTree&&) noexcept = default;
    RingTree& operator=(RingTree&&) noexcept = default;
    // Releases deep trees without recursion.
    ~RingTree();

    // Deep copy: rings, children in the same order, signatures.
    RingTree copy() const;

    // The tree of the polygons' rings: outer rings of positive area become islands (others are skipped),
    // their holes of non-zero area its holes; islands are filed under the smallest hole containing them.
    // Children are sorted by centroid and the root's signature is computed.
    static RingTree build(const std::vector<Polygon>& polygons);

    // Orders every node's children by the integer centroid of their rings (x, then y).
    void sort_children();
    // Sets this node's signature: its own flag (0 for fewer than 3 points, -1 for a ring that turns both
    // ways, else 1), then the values of every descendant in depth-first order, pushed one step away from
    // zero per level below this node.
    void compute_signature();

    // Triangulations of every island (ring and holes), depth first: an island, then the islands inside
    // its holes, then the next island.
    std::shared_ptr<const TriangulationList> triangulate(const GeometryContext& context) const;

    // One Extruded per island (face: the island with its holes), islands inside holes before their
    // container, appended to `out`.
    void to_extruded(const std::array<int64_t, 2>& limits, const std::array<int64_t, 2>& dilations,
                     ExtrusionAxis axis, const std::shared_ptr<Medium>& medium, const GeometryContext& context,
                     std::vector<std::shared_ptr<Structure3D>>& out) const;

    // True when the root has no island.
    bool empty() const { return children.empty(); }
};

// Closed solids between a lower face (tree and triangulations at height zl) and an upper face (at zu),
// one per island pair, in the order of the triangulation lists. `offset_difference` is the upper face's
// offset minus the lower one's (database units): 0 gives prisms. Empty when the faces do not match
// (different topology, a wall that cannot be triangulated) or when zl = zu.
//
// Layout of each solid: the lower triangulation's vertices at zl, then the upper one's at zu; triangles:
// the bottom cap (lower triangles reversed), the top cap, then the walls.
std::vector<std::shared_ptr<Polyhedron>> solids_between_faces(const RingTree& lower, const RingTree& upper,
                                                              const TriangulationList& lower_list,
                                                              const TriangulationList& upper_list, int64_t zl,
                                                              int64_t zu, int64_t offset_difference,
                                                              const std::shared_ptr<Medium>& medium,
                                                              const GeometryContext& context);

// The triangulated wall between two nested rings of a solid's vertex table (index lists into it): wall
// triangles with a vertex on each ring, oriented outwards for a solid whose upper face is larger (`flip`)
// or smaller. Empty when the region between the rings cannot be triangulated that way.
std::vector<Triangle> wall_triangles(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b,
                                     const std::vector<IntPoint3>& vertices, bool flip,
                                     const GeometryContext& context);

}  // namespace lumo
