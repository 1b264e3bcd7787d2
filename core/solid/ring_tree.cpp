/*
 * Arranges polygons into a tree in which islands hold their holes and holes hold the islands lying
 * inside them, then turns that tree into solids. Building sorts siblings by centroid and records a
 * signature, so that the trees of two similar faces can be matched position by position.
 * Triangulating gives one entry per island in depth-first order, and the joining of two faces
 * walks both trees in that same order with a running counter. Each pair of islands becomes a prism
 * when the faces are alike, or two caps with triangulated walls when one is offset. When a pair
 * cannot be joined, the whole result comes back empty.
 */
#include "solid/ring_tree.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/points_box.h"
#include "design/box_index.h"
#include "geometry/cdt.h"
#include "geometry/exact.h"

namespace lumo {

namespace {

using NodeList = std::vector<std::unique_ptr<RingTree>>;

// Shared sides count as inside. It serves as a cheap test before the point-by-point one.
bool box_inside(const IntBox& inner, const IntBox& outer) {
    return outer.min.x <= inner.min.x && inner.max.x <= outer.max.x && outer.min.y <= inner.min.y &&
           inner.max.y <= outer.max.y;
}

// Every point of `points` inside `ring` (boundary inside); an empty list is inside.
bool ring_contains(std::span<const IntPoint> ring, std::span<const IntPoint> points) {
    for (const IntPoint& p : points)
        if (!point_in_ring(p, ring)) return false;
    return true;
}

Int128 magnitude(Int128 value) { return value < 0 ? -value : value; }

// Centroid key: coordinate sums divided by the point count (truncating); the smallest key when empty.
IntPoint centroid_key(const Ring& ring) {
    if (ring.empty()) return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()};
    // The sums are 128 bits wide, since adding many 64-bit coordinates could overflow. Division
    // rounds towards zero: a sum of -7 over 3 points gives -2.
    Int128 x = 0, y = 0;
    for (const IntPoint& p : ring) {
        x += p.x;
        y += p.y;
    }
    const auto n = static_cast<Int128>(ring.size());
    return {static_cast<int64_t>(x / n), static_cast<int64_t>(y / n)};
}

// Orders by x, then by y: (3, 2) comes before (3, 9), and both before (4, 0).
bool key_less(const IntPoint& a, const IntPoint& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

// 0 for fewer than 3 points, -1 for a ring that turns both ways, else 1.
int32_t ring_flag(const Ring& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return 0;
    int sign = 0;
    // Walk from the first point with the edge (last - second to last) as the previous edge.
    for (std::size_t i = 0; i < n; i++) {
        const IntPoint& before = ring[(i + n - 1) % n];
        const IntPoint& earlier = ring[(i + n - 2) % n];
        const IntPoint& point = ring[i];
        // Turn at `before`: previous edge (before - earlier), new edge (point - before).
        const int turn = orientation_sign(earlier, before, point);
        // Collinear points have no say, so a ring whose points all lie on one line returns 1. The
        // first real turn sets the sign that the others must match, and a ring turning steadily
        // gives 1 in either direction.
        if (turn == 0) continue;
        if (sign != 0 && turn != sign) return -1;
        sign = turn;
    }
    return 1;
}

// Moves the flag away from zero by the depth, so the sign still tells the kind of ring: at depth 2
// a flag of 1 becomes 3 and -1 becomes -3, while 0 stays 0.
int32_t shifted(int32_t value, int32_t depth) {
    if (value == 0) return 0;
    return value > 0 ? value + depth : value - depth;
}

// Islands below a node (its children, or the children of its holes) in depth-first order: an island,
// then the islands inside its holes, then the next island.
template <class Visit>
void visit_islands_depth_first(const RingTree& container, Visit&& visit) {
    // Children are pushed last to first, so that the first one is popped first. An island's inner
    // islands go on top of its waiting siblings and are therefore visited before them.
    std::vector<const RingTree*> stack;
    for (auto it = container.children.rbegin(); it != container.children.rend(); ++it) stack.push_back(it->get());
    while (!stack.empty()) {
        const RingTree* island = stack.back();
        stack.pop_back();
        visit(*island);
        for (auto hole = island->children.rbegin(); hole != island->children.rend(); ++hole)
            for (auto it = (*hole)->children.rbegin(); it != (*hole)->children.rend(); ++it)
                stack.push_back(it->get());
    }
}

Triangulation island_triangulation(const RingTree& island, const GeometryContext& context) {
    std::vector<IntRing> holes;
    holes.reserve(island.children.size());
    // Islands inside a hole are left out here, as each gets a triangulation of its own.
    for (const auto& hole : island.children) holes.push_back(hole->ring);
    return triangulate_polygon_rings(island.ring, holes, context);
}

std::shared_ptr<Polyhedron> make_polyhedron(const std::shared_ptr<Medium>& medium) {
    return std::make_shared<Polyhedron>(medium);
}

// Puts the lower layer at indices 0 to n - 1 and the upper one from n on; the callers rely on this
// when they add n to reach the upper layer. A null upper face repeats the lower outline at both
// heights.
void append_layers(const Triangulation& lower, const Triangulation* upper, int64_t zl, int64_t zu,
                   Polyhedron& solid) {
    const Triangulation& top = upper ? *upper : lower;
    solid.vertices.reserve(lower.vertices.size() + top.vertices.size());
    for (const IntPoint& p : lower.vertices) solid.vertices.push_back({p.x, p.y, zl});
    for (const IntPoint& p : top.vertices) solid.vertices.push_back({p.x, p.y, zu});
}

std::shared_ptr<Polyhedron> prism_between_faces(const Triangulation& face, int64_t zl, int64_t zu,
                                                const std::shared_ptr<Medium>& medium) {
    const uint64_t n = face.vertices.size();
    if (n == 0) return nullptr;
    auto solid = make_polyhedron(medium);
    append_layers(face, nullptr, zl, zu, *solid);
    auto& triangles = solid->triangles;
    // Two caps, and two wall triangles for each boundary vertex.
    triangles.reserve(2 * face.triangles.size() + 2 * n);
    for (const auto& t : face.triangles) {
        // The lower cap is listed in reverse so that it faces down while the upper cap keeps its
        // order and faces up; a triangle (0, 1, 2) with n = 4 gives (2, 1, 0) and (4, 5, 6).
        triangles.push_back({t[2], t[1], t[0]});
        triangles.push_back({t[0] + n, t[1] + n, t[2] + n});
    }
    for (const auto& ring : face.boundary) {
        if (ring.empty()) continue;
        // Starting from the last vertex makes the first wall panel the one that closes the ring.
        uint64_t q = ring.back();
        for (const uint64_t r : ring) {
            // Each boundary edge from q to r gives two triangles. With q = 0, r = 1 and n = 4 they
            // are (5, 4, 0) and (0, 1, 5): they run 0 to 1 below and 5 to 4 above, opposite to the
            // caps, as a closed mesh requires.
            triangles.push_back({r + n, q + n, q});
            triangles.push_back({q, r, r + n});
            q = r;
        }
    }
    return solid;
}

// Integer centroid of a ring's vertices (truncating).
IntPoint ring_centroid(const std::vector<uint64_t>& ring, const std::vector<IntPoint3>& vertices) {
    Int128 x = 0, y = 0;
    for (const uint64_t i : ring) {
        x += vertices[i].x;
        y += vertices[i].y;
    }
    // An empty ring divides by one and gets the centroid (0, 0).
    const auto n = static_cast<Int128>(std::max<std::size_t>(ring.size(), 1));
    return {static_cast<int64_t>(x / n), static_cast<int64_t>(y / n)};
}

// The ring of largest bounding-box extent first (the outer ring), the others by centroid.
void order_rings(std::vector<std::vector<uint64_t>>& rings, const std::vector<IntPoint3>& vertices) {
    // The two faces list their boundary rings in their own orders, while walls are built between
    // rings of equal position. Sorting both lists by the same rule makes the positions correspond.
    if (rings.size() < 2) return;
    std::size_t largest = 0;
    // Starting below zero lets a ring of zero extent be chosen too; on a tie the earlier ring
    // stays.
    Int128 largest_extent = -1;
    for (std::size_t i = 0; i < rings.size(); i++) {
        IntBox box = IntBox::empty();
        for (const uint64_t v : rings[i]) box.add({vertices[v].x, vertices[v].y});
        if (box.is_empty()) continue;
        const Int128 extent = std::max(Int128(box.max.x) - box.min.x, Int128(box.max.y) - box.min.y);
        if (extent > largest_extent) {
            largest_extent = extent;
            largest = i;
        }
    }
    std::swap(rings[0], rings[largest]);
    // With two rings, finding the outer one has already settled the place of the other.
    if (rings.size() > 2) {
        std::vector<std::pair<IntPoint, std::vector<uint64_t>>> keyed;
        keyed.reserve(rings.size() - 1);
        for (std::size_t i = 1; i < rings.size(); i++)
            keyed.emplace_back(ring_centroid(rings[i], vertices), std::move(rings[i]));
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
        for (std::size_t i = 1; i < rings.size(); i++) rings[i] = std::move(keyed[i - 1].second);
    }
}

Ring planar_ring(const std::vector<uint64_t>& ring, const std::vector<IntPoint3>& vertices) {
    Ring out;
    out.reserve(ring.size());
    for (const uint64_t v : ring) out.push_back({vertices[v].x, vertices[v].y});
    return out;
}

std::shared_ptr<Polyhedron> solid_between_faces(const Triangulation& lower, const Triangulation& upper, int64_t zl,
                                                int64_t zu, int64_t offset_difference,
                                                const std::shared_ptr<Medium>& medium,
                                                const GeometryContext& context) {
    const uint64_t n = lower.vertices.size();
    // Faces with different numbers of rings leave some ring without a partner. The null result
    // makes the caller give up the whole set of solids.
    if (n == 0 || lower.boundary.size() != upper.boundary.size()) return nullptr;
    auto solid = make_polyhedron(medium);
    append_layers(lower, &upper, zl, zu, *solid);
    auto& triangles = solid->triangles;
    triangles.reserve(lower.triangles.size() + upper.triangles.size() + 2 * (n + upper.vertices.size()));
    for (const auto& t : lower.triangles) triangles.push_back({t[2], t[1], t[0]});
    for (const auto& t : upper.triangles) triangles.push_back({t[0] + n, t[1] + n, t[2] + n});

    // Copies, because the rings are reordered, and the upper ones renumbered, without touching the
    // triangulations.
    std::vector<std::vector<uint64_t>> lower_rings = lower.boundary;
    std::vector<std::vector<uint64_t>> upper_rings = upper.boundary;
    // The upper rings must point into the solid's joint vertex list before they are sorted,
    // because the sorting looks up their coordinates there.
    for (auto& ring : upper_rings)
        for (uint64_t& v : ring) v += n;
    order_rings(lower_rings, solid->vertices);
    order_rings(upper_rings, solid->vertices);

    const bool grows = offset_difference > 0;
    for (std::size_t i = 0; i < lower_rings.size(); i++) {
        const Ring lower_ring = planar_ring(lower_rings[i], solid->vertices);
        const Ring upper_ring = planar_ring(upper_rings[i], solid->vertices);
        // The outer ring of the larger face, and the hole of the smaller one, contain their partners.
        const bool lower_contains = grows == (i != 0);
        if (lower_contains ? !ring_contains(lower_ring, upper_ring) : !ring_contains(upper_ring, lower_ring))
            return nullptr;
        std::vector<Triangle> wall = wall_triangles(lower_rings[i], upper_rings[i], solid->vertices, grows, context);
        if (wall.empty()) return nullptr;
        triangles.insert(triangles.end(), wall.begin(), wall.end());
    }
    // A wall that meets the caps badly (a constraint split by a vertex of the other ring) leaves holes.
    if (!solid->is_valid()) return nullptr;
    return solid;
}

}  // namespace

RingTree::~RingTree() {
    // Children are released from an explicit list, so that deeply nested trees do not recurse.
    NodeList pending = std::move(children);
    while (!pending.empty()) {
        std::unique_ptr<RingTree> node = std::move(pending.back());
        pending.pop_back();
        for (auto& child : node->children) pending.push_back(std::move(child));
        // Moving the children out leaves null pointers behind. The node's own destructor runs at
        // the end of this pass and would follow them if the list were not cleared.
        node->children.clear();
    }
}

RingTree RingTree::copy() const {
    RingTree result;
    result.ring = ring;
    result.signature = signature;
    std::vector<std::pair<const RingTree*, RingTree*>> stack{{this, &result}};
    while (!stack.empty()) {
        auto [source, target] = stack.back();
        stack.pop_back();
        target->children.reserve(source->children.size());
        for (const auto& child : source->children) {
            auto node = std::make_unique<RingTree>();
            node->ring = child->ring;
            node->signature = child->signature;
            // The plain pointer is taken before ownership moves into the parent's list; the node
            // itself stays where it is on the heap, so the pointer remains good.
            stack.push_back({child.get(), node.get()});
            target->children.push_back(std::move(node));
        }
    }
    return result;
}

RingTree RingTree::build(const std::vector<Polygon>& polygons) {
    RingTree root;
    NodeList islands;
    std::vector<IntBox> island_boxes;
    // Holes of every island, indexed by bounding box so that an island meets only the holes around it.
    std::vector<RingTree*> holes;
    std::vector<Int128> hole_areas;
    std::vector<std::size_t> hole_island;
    std::vector<BoxIndexEntry> entries;
    for (const Polygon& polygon : polygons) {
        // A polygon whose outline has no positive signed area is dropped together with its holes.
        if (ring_double_area(polygon.vertices) <= 0) continue;
        auto island = std::make_unique<RingTree>();
        island->ring = polygon.vertices;
        for (const Ring& hole_ring : polygon.holes) {
            const Int128 area = ring_double_area(hole_ring);
            // Holes may run in either direction, as their area is stored without its sign; those
            // of zero area are left out.
            if (area == 0) continue;
            auto hole = std::make_unique<RingTree>();
            hole->ring = hole_ring;
            // The entry carries the hole's position, which is shared by holes, hole_areas and
            // hole_island, so these three must grow together.
            entries.push_back({points_box(hole_ring), static_cast<int64_t>(holes.size())});
            holes.push_back(hole.get());
            hole_areas.push_back(magnitude(area));
            // The island is appended after its holes, so the present size of the list is the
            // position it will take.
            hole_island.push_back(islands.size());
            island->children.push_back(std::move(hole));
        }
        island_boxes.push_back(points_box(island->ring));
        islands.push_back(std::move(island));
    }
    const BoxIndex index = build_box_index(entries);

    // Each island goes under the smallest hole that contains it (the innermost of a nested chain), which
    // is where a descent from the root through containing holes ends.
    std::vector<RingTree*> parents(islands.size(), &root);
    if (!index.empty()) {
        for (std::size_t i = 0; i < islands.size(); i++) {
            const Ring& ring = islands[i]->ring;
            int64_t best = -1;
            query_box_index(index, island_boxes[i], [&](const BoxIndexEntry& entry) {
                const auto h = static_cast<std::size_t>(entry.index);
                // An island is not a candidate for its own holes, and a hole whose box does not
                // enclose the island's box cannot contain it.
                if (hole_island[h] == i || !box_inside(island_boxes[i], entry.box)) return;
                // The area is compared before the costlier containment test. With containing holes
                // of area 400 and 100 the island ends under the 100, in whichever order the index
                // reports them.
                if (best >= 0 && hole_areas[h] >= hole_areas[static_cast<std::size_t>(best)]) return;
                if (ring_contains(holes[h]->ring, ring)) best = entry.index;
            });
            if (best >= 0) parents[i] = holes[static_cast<std::size_t>(best)];
        }
    }
    // Attaching waits until the searches are over, because they read the outlines through the
    // islands list, which this loop empties. The parent pointers stay good, as the nodes
    // themselves do not move.
    for (std::size_t i = 0; i < islands.size(); i++) parents[i]->children.push_back(std::move(islands[i]));

    // Sorting comes first because the signature follows the order of the children.
    root.sort_children();
    root.compute_signature();
    return root;
}

void RingTree::sort_children() {
    std::vector<RingTree*> stack{this};
    while (!stack.empty()) {
        RingTree* node = stack.back();
        stack.pop_back();
        if (node->children.size() > 1) {
            std::vector<std::pair<IntPoint, std::unique_ptr<RingTree>>> keyed;
            keyed.reserve(node->children.size());
            // The key is computed once per child and carried along with it, instead of being
            // worked out again in each comparison.
            for (auto& child : node->children) keyed.emplace_back(centroid_key(child->ring), std::move(child));
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
            for (std::size_t i = 0; i < keyed.size(); i++) node->children[i] = std::move(keyed[i].second);
        }
        for (auto& child : node->children) stack.push_back(child.get());
    }
}

void RingTree::compute_signature() {
    signature.clear();
    // The root has depth 0 and, when it comes from build, an empty ring that gives 0. One convex
    // island with one convex hole makes the signature 0, 2, 3.
    std::vector<std::pair<const RingTree*, int32_t>> stack{{this, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        signature.push_back(shifted(ring_flag(node->ring), depth));
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
            stack.push_back({it->get(), depth + 1});
    }
}

std::shared_ptr<const TriangulationList> RingTree::triangulate(const GeometryContext& context) const {
    auto list = std::make_shared<TriangulationList>();
    // The position in the list is the link to the island: joining two faces takes entries in this
    // order and stores no other reference.
    visit_islands_depth_first(*this, [&](const RingTree& island) { list->push_back(island_triangulation(island, context)); });
    return list;
}

void RingTree::to_extruded(const std::array<int64_t, 2>& limits, const std::array<int64_t, 2>& dilations,
                           ExtrusionAxis axis, const std::shared_ptr<Medium>& medium,
                           const GeometryContext& context, std::vector<std::shared_ptr<Structure3D>>& out) const {
    // Islands inside an island's holes come out before it: the reverse of a depth-first walk that takes
    // children last to first.
    std::vector<const RingTree*> order;
    std::vector<const RingTree*> stack;
    // Take islands A and C, where a hole of A holds B. C is popped first, then A, then B, and
    // reading that order backwards gives B, A, C.
    for (const auto& island : children) stack.push_back(island.get());
    while (!stack.empty()) {
        const RingTree* island = stack.back();
        stack.pop_back();
        order.push_back(island);
        for (const auto& hole : island->children)
            for (const auto& inner : hole->children) stack.push_back(inner.get());
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const RingTree& island = **it;
        std::vector<Ring> hole_rings;
        hole_rings.reserve(island.children.size());
        for (const auto& hole : island.children) hole_rings.push_back(hole->ring);
        auto face = std::make_shared<Polygon>(island.ring, std::move(hole_rings), context);
        out.push_back(std::make_shared<Extruded>(std::move(face), limits, dilations, axis, medium));
    }
}

std::vector<std::shared_ptr<Polyhedron>> solids_between_faces(const RingTree& lower, const RingTree& upper,
                                                              const TriangulationList& lower_list,
                                                              const TriangulationList& upper_list, int64_t zl,
                                                              int64_t zu, int64_t offset_difference,
                                                              const std::shared_ptr<Medium>& medium,
                                                              const GeometryContext& context) {
    std::vector<std::shared_ptr<Polyhedron>> solids;
    // Equal heights enclose no volume, so the result is empty here as well as on failure.
    if (zl == zu) return solids;
    // Island pairs in the depth-first order of the triangulation lists.
    std::vector<std::pair<const RingTree*, const RingTree*>> stack;
    auto push_islands = [&](const RingTree& a, const RingTree& b) {
        if (a.children.size() != b.children.size()) return false;
        // Pairs are pushed last to first, to come off the stack in the order in which the
        // triangulations were listed.
        for (std::size_t i = a.children.size(); i-- > 0;) stack.push_back({a.children[i].get(), b.children[i].get()});
        return true;
    };
    if (!push_islands(lower, upper)) return {};
    std::size_t next = 0;
    while (!stack.empty()) {
        auto [a, b] = stack.back();
        stack.pop_back();
        if (next >= lower_list.size() || next >= upper_list.size()) return {};
        const Triangulation& bottom = lower_list[next];
        const Triangulation& top = upper_list[next];
        next++;
        // With no offset the lower triangulation serves both heights, and the walls are plain
        // panels without a triangulation of their own.
        auto solid = offset_difference == 0
                         ? prism_between_faces(bottom, zl, zu, medium)
                         : solid_between_faces(bottom, top, zl, zu, offset_difference, medium, context);
        if (!solid) return {};
        solids.push_back(std::move(solid));
        if (a->children.size() != b->children.size()) return {};
        // Holes are taken last to first, so that the islands inside the first hole end on top of
        // the stack and are handled next.
        for (std::size_t h = a->children.size(); h-- > 0;) {
            const RingTree& hole_a = *a->children[h];
            const RingTree& hole_b = *b->children[h];
            if ((!hole_a.children.empty() || !hole_b.children.empty()) && !push_islands(hole_a, hole_b)) return {};
        }
    }
    // Triangulations left over show that the lists do not belong to these trees.
    if (next != lower_list.size() || next != upper_list.size()) return {};
    return solids;
}

std::vector<Triangle> wall_triangles(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b,
                                     const std::vector<IntPoint3>& vertices, bool flip,
                                     const GeometryContext& context) {
    const std::size_t na = a.size();
    const std::size_t nb = b.size();
    // The upper limit lets the local point numbers fit in 32 bits.
    if (na < 2 || nb < 2 || na + nb < 3 || na + nb >= (std::size_t(1) << 31)) return {};
    // Grid-relative planar coordinates about the first point (exact doubles for nearby points); the
    // mirror image reverses every triangle for a face that grows upwards.
    const double scale = 0.001 / static_cast<double>(std::max<int64_t>(context.grid, 1));
    const IntPoint3& origin = vertices[a[0]];
    std::vector<DoublePoint> points;
    points.reserve(na + nb);
    auto add = [&](uint64_t v) {
        // The difference is taken in 128 bits, so distant coordinates do not overflow, and is
        // converted to a double afterwards.
        const double x = static_cast<double>(Int128(vertices[v].x) - origin.x) * scale;
        const double y = static_cast<double>(Int128(vertices[v].y) - origin.y) * scale;
        points.push_back({x, flip ? -y : y});
    };
    for (const uint64_t v : a) add(v);
    for (const uint64_t v : b) add(v);

    const auto n_a = static_cast<uint32_t>(na);
    const auto n_all = static_cast<uint32_t>(na + nb);
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    edges.reserve(na + nb);
    // Local numbers run through ring A and then ring B, and each ring is closed on itself. With 4
    // and 3 points the edges are 3-0, 0-1, 1-2, 2-3 and 6-4, 4-5, 5-6.
    edges.push_back({n_a - 1, 0});
    for (uint32_t i = 0; i + 1 < n_a; i++) edges.push_back({i, i + 1});
    edges.push_back({n_all - 1, n_a});
    for (uint32_t i = n_a; i + 1 < n_all; i++) edges.push_back({i, i + 1});

    {
        // Coinciding points of the two rings cannot be told apart by the triangulation.
        std::vector<DoublePoint> unique_points = points;
        std::vector<std::pair<uint32_t, uint32_t>> no_edges;
        if (cdt::remove_duplicates(unique_points, no_edges).size() != points.size()) return {};
    }
    cdt::Triangulator triangulator(std::move(points));
    if (!triangulator.insert_vertices() || !triangulator.insert_edges(edges, false)) return {};
    // The numbers are translated back to the two rings at the end, so a changed number of points
    // would leave some without a counterpart.
    if (triangulator.points().size() != n_all) return {};
    triangulator.erase_outer_and_holes();
    const std::vector<cdt::Triangle>& triangles = triangulator.triangles();
    if (triangles.empty()) return {};

    const auto on_a = [&](uint32_t v) { return v < n_a; };
    std::vector<std::array<uint32_t, 3>> result;
    result.reserve(triangles.size());
    // Entry t of the result belongs to triangle t; the loop below overwrites entries in place and
    // leaves triangles that already join the rings as they are.
    for (const auto& t : triangles) result.push_back(t.v);

    // Triangles with all corners on one ring lie flat in a cap plane: each connected group of them, with
    // the triangle that closes the group towards the other ring, becomes a fan from that triangle's apex
    // over the ring vertices the group spans.
    std::vector<char> rewritten(triangles.size(), 0);
    // Marks hold the number of the triangle that started the group, so they need no clearing
    // between groups.
    std::vector<uint32_t> group_mark(triangles.size(), cdt::NONE);
    std::vector<uint32_t> group, stack;
    for (uint32_t t = 0; t < triangles.size(); t++) {
        if (rewritten[t]) continue;
        const auto& v = triangles[t].v;
        const bool ring_a = on_a(v[0]);
        if (on_a(v[1]) != ring_a || on_a(v[2]) != ring_a) continue;
        group.assign(1, t);
        stack.assign(1, t);
        group_mark[t] = t;
        uint32_t apex = cdt::NONE, start = cdt::NONE, end = cdt::NONE;
        while (!stack.empty()) {
            const uint32_t u = stack.back();
            stack.pop_back();
            const auto& w = triangles[u].v;
            // A triangle with a corner on the other ring closes the group: that corner is the
            // apex, and the next two in its order are start and end. Corners 7, 2, 4 with a
            // 5-point ring A give apex 7, start 2 and end 4. The search does not spread beyond
            // such a triangle, though it stays in the group.
            int last_other = -1;
            for (int k = 0; k < 3; k++)
                if (on_a(w[k]) != ring_a) last_other = k;
            if (last_other >= 0) {
                apex = w[last_other];
                start = w[(last_other + 1) % 3];
                end = w[(last_other + 2) % 3];
                continue;
            }
            for (const uint32_t neighbour : triangles[u].n) {
                if (neighbour == cdt::NONE || group_mark[neighbour] == t || rewritten[neighbour]) continue;
                group_mark[neighbour] = t;
                group.push_back(neighbour);
                stack.push_back(neighbour);
            }
        }
        // Gives up when the group reached no closing triangle, or when that triangle has just one
        // corner on the group's ring and so no span to fill.
        if (apex == cdt::NONE || on_a(start) != ring_a || on_a(end) != ring_a) return {};
        const uint32_t first = ring_a ? 0 : n_a;
        const uint32_t size = ring_a ? n_a : n_all - n_a;
        // The ring is walked forwards on A and backwards on B; the other direction when that one does not
        // reach the end vertex (the walk then covers the same region).
        auto walk = [&](bool forwards) {
            uint32_t current = start - first;
            // One step per triangle of the group. A flat triangle 2, 3, 4 and its closing triangle
            // make two steps, from 2 through 3 to 4. Adding size - 1 steps backwards without going
            // below zero.
            for (std::size_t k = 0; k < group.size(); k++) current = forwards ? (current + 1) % size : (current + size - 1) % size;
            return current + first == end;
        };
        bool forwards = ring_a;
        if (!walk(forwards)) {
            forwards = !forwards;
            if (!walk(forwards)) return {};
        }
        uint32_t current = start - first;
        for (const uint32_t g : group) {
            const uint32_t next = forwards ? (current + 1) % size : (current + size - 1) % size;
            // Each triangle takes the next ring edge, so the example gives (2, 3, 7) and (3, 4,
            // 7). It does not matter which triangle gets which edge, as there are as many edges as
            // triangles; the corner order matches that of the closing triangle.
            result[g] = {current + first, next + first, apex};
            rewritten[g] = 1;
            current = next;
        }
    }

    std::vector<Triangle> wall;
    wall.reserve(result.size());
    // Turns local numbers into the caller's vertex indices: with 4 points in ring A, number 5 is
    // b[1].
    const auto map = [&](uint32_t v) { return v < n_a ? a[v] : b[v - n_a]; };
    for (const auto& t : result) wall.push_back({map(t[0]), map(t[1]), map(t[2])});
    return wall;
}

}  // namespace lumo
