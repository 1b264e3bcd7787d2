/*
 * Turns a polygon with holes into triangles by way of a constrained Delaunay triangulator, along
 * two paths. The integer path gathers ring edges, works relative to the centre of the bounds and
 * returns index triples plus boundary rings; failure leaves the lists empty. The double path,
 * triangulate_rings, checks its rings beforehand, compares the triangle area with the ring area
 * afterwards and reports through the error handler. Both drop duplicate points, insert the
 * vertices, then the edges, and last erase what lies outside. Boundary rings come from cancelling
 * shared triangle edges, grouping the rest by start vertex and walking them.
 */
#include "geometry/triangulation.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "geometry/cdt.h"
#include "geometry/polygon.h"
#include "geometry/polygon_tree.h"

namespace lumo {

namespace {

// Means that boundary_rings has not yet found the edge that leaves the current vertex.
constexpr uint32_t NONE_PAIR = 0xFFFFFFFFu;

// Edge from a to b of one triangle. A cancelled edge stays in its list with `present` cleared, so
// the indices held by EdgeSlots remain valid.
struct DirectedEdge {
    uint32_t a, b, triangle;
    bool present;
};

// Directed edges to entry indices, open addressing in one array (no allocation per entry). Erased slots
// keep a tombstone so that probe chains stay intact.
class EdgeSlots {
public:
    // The capacity is a power of two, which the mask needs, and at least twice the number of
    // insertions. Half the slots therefore stay EMPTY, and that is what ends a probe for a missing
    // key. For 10 triangles the count is 30 and the capacity 64.
    explicit EdgeSlots(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < 2 * count) capacity *= 2;
        slots_.assign(capacity, {EMPTY, 0});
        mask_ = capacity - 1;
    }
    // The entry of the key, or NONE.
    uint32_t find(uint64_t key) const {
        for (std::size_t i = start(key);; i = (i + 1) & mask_) {
            if (slots_[i].first == key) return slots_[i].second;
            if (slots_[i].first == EMPTY) return NONE;
        }
    }
    void erase(uint64_t key) {
        for (std::size_t i = start(key);; i = (i + 1) & mask_) {
            if (slots_[i].first == key) {
                slots_[i].first = TOMBSTONE;
                return;
            }
            if (slots_[i].first == EMPTY) return;
        }
    }
    // Inserts the key with `entry` unless present; gives the entry held and whether it was inserted.
    std::pair<uint32_t, bool> try_emplace(uint64_t key, uint32_t entry) {
        // The table size stands for "no tombstone seen". The first tombstone is only remembered,
        // because the key may still sit further along the chain; it is reused once an EMPTY slot
        // proves the key absent.
        std::size_t free = slots_.size();
        for (std::size_t i = start(key);; i = (i + 1) & mask_) {
            if (slots_[i].first == key) return {slots_[i].second, false};
            if (slots_[i].first == TOMBSTONE && free == slots_.size()) free = i;
            if (slots_[i].first == EMPTY) {
                slots_[free == slots_.size() ? i : free] = {key, entry};
                return {entry, true};
            }
        }
    }

    static constexpr uint32_t NONE = 0xFFFFFFFFu;

private:
    // Both marks have 0xFFFFFFFF in their upper half, the place of the start vertex, so an edge
    // from a lower vertex index cannot collide with them.
    static constexpr uint64_t EMPTY = ~uint64_t(0);
    static constexpr uint64_t TOMBSTONE = ~uint64_t(0) - 1;
    // Multiplicative hash. The shift drops the lowest bits of the product, which depend only on
    // the lowest bits of the end vertex.
    std::size_t start(uint64_t key) const { return std::size_t((key * 0x9E3779B97F4A7C15ull) >> 17) & mask_; }
    std::vector<std::pair<uint64_t, uint32_t>> slots_;
    std::size_t mask_ = 0;
};

// Directed boundary edges of the kept triangles, with the region on their left, each with its triangle,
// in insertion order. An edge met in both directions is interior and cancels.
std::vector<DirectedEdge> boundary_edge_map(const std::vector<cdt::Triangle>& triangles) {
    std::vector<DirectedEdge> entries;
    entries.reserve(3 * triangles.size());
    EdgeSlots slot(3 * triangles.size());
    auto key = [](uint32_t a, uint32_t b) { return uint64_t(a) << 32 | b; };
    for (uint32_t t = 0; t < triangles.size(); t++) {
        const auto& v = triangles[t].v;
        for (int i = 0; i < 3; i++) {
            const uint32_t a = v[i], b = v[(i + 1) % 3];
            // Neighbouring triangles of equal orientation run through their shared edge in
            // opposite directions. For (0,1,2) and (0,2,3) the edge 0->2 of the second finds 2->0
            // of the first and neither survives, which leaves 0->1, 1->2, 2->3, 3->0.
            const uint32_t reverse = slot.find(key(b, a));
            if (reverse != EdgeSlots::NONE) {
                entries[reverse].present = false;
                slot.erase(key(b, a));
                continue;
            }
            // A directed edge met twice keeps its first place in the order but takes the later
            // triangle.
            const auto [entry, inserted] = slot.try_emplace(key(a, b), uint32_t(entries.size()));
            if (inserted)
                entries.push_back({a, b, t, true});
            else
                entries[entry].triangle = t;
        }
    }
    // Cancelled entries are still in the list; group_boundary_edges skips them by their flag.
    return entries;
}

// Boundary edges grouped by start vertex: the (end vertex, triangle) pairs of vertex v are
// pairs[first[v] .. first[v + 1]), in edge order, each taken at most once; `order` lists the vertices in
// the order of their first edge, and present[v] stays set until v's last pair is taken.
struct GroupedEdges {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    // One element longer than the vertex count, so that first[v + 1] also exists for the last
    // vertex.
    std::vector<uint32_t> first;
    // Pairs of v not taken yet. At 1 the walk has no choice to make and needs no turning.
    std::vector<uint32_t> remaining;
    std::vector<uint8_t> taken;
    std::vector<uint32_t> order;
    std::vector<char> present;
};

// Vertex indices are 32-bit.
GroupedEdges group_boundary_edges(const std::vector<DirectedEdge>& edges, uint32_t vertex_count) {
    GroupedEdges grouped;
    // Counting sort by start vertex: one pass counts, the prefix sums give the ranges, a second
    // pass fills them.
    grouped.first.assign(std::size_t(vertex_count) + 1, 0);
    grouped.remaining.assign(vertex_count, 0);
    grouped.present.assign(vertex_count, 0);
    for (const auto& e : edges) {
        if (!e.present) continue;
        if (!grouped.present[e.a]) {
            grouped.present[e.a] = 1;
            grouped.order.push_back(e.a);
        }
        grouped.remaining[e.a]++;
    }
    // Counts of 2, 0 and 1 give first = 0, 2, 2, 3; the vertex without edges gets an empty range.
    for (uint32_t v = 0; v < vertex_count; v++) grouped.first[v + 1] = grouped.first[v] + grouped.remaining[v];
    grouped.pairs.resize(grouped.first[vertex_count]);
    grouped.taken.assign(grouped.pairs.size(), 0);
    // Moving write positions, one per vertex. A copy is used because `first` must keep the range
    // starts.
    std::vector<uint32_t> fill = grouped.first;
    for (const auto& e : edges)
        if (e.present) grouped.pairs[fill[e.a]++] = {e.b, e.triangle};
    return grouped;
}

// Walks the grouped edges into closed rings. Where the boundary touches itself at a vertex, the edge
// leaving it is the one reached by turning clockwise around the vertex from the arriving edge's
// triangle. False when such a turn leaves the region.
bool boundary_rings(GroupedEdges& grouped, const std::vector<cdt::Triangle>& triangles,
                    std::vector<std::vector<uint64_t>>& rings) {
    // The first pair of v not taken yet.
    const auto front = [&](uint32_t v) {
        // Needs an untaken pair of v, or the scan would leave v's range. The callers make sure of
        // it through present[v] or remaining[v] == 1.
        uint32_t k = grouped.first[v];
        while (grouped.taken[k]) k++;
        return k;
    };
    // The cursor only moves forward: a vertex whose flag was cleared does not get it back.
    std::size_t cursor = 0;
    while (true) {
        while (cursor < grouped.order.size() && !grouped.present[grouped.order[cursor]]) cursor++;
        if (cursor == grouped.order.size()) return true;
        // This edge is read to find the starting vertex but not taken yet; the walk takes it when
        // it comes round. The edges 0->1, 1->2, 2->3, 3->0 start at vertex 1 and give the ring 2,
        // 3, 0, 1.
        const auto [first_end, first_triangle] = grouped.pairs[front(grouped.order[cursor])];
        std::vector<uint64_t> ring;
        uint32_t v = first_end;
        uint32_t current = first_triangle;
        while (grouped.present[v]) {
            uint32_t found = NONE_PAIR;
            // The last edge of a vertex also clears its flag, and arriving at a vertex without the
            // flag is what closes the ring.
            if (grouped.remaining[v] == 1) {
                found = front(v);
                grouped.present[v] = 0;
            } else {
                // Several edges leave v, so the triangles around it are crossed one by one until
                // one owns an untaken edge from v. Taking just the first free edge could join
                // parts of the boundary that merely touch at v.
                std::size_t turns = 0;
                while (true) {
                    for (uint32_t k = grouped.first[v]; k < grouped.first[v + 1]; k++)
                        if (!grouped.taken[k] && grouped.pairs[k].second == current) {
                            found = k;
                            break;
                        }
                    if (found != NONE_PAIR) break;
                    const auto& tr = triangles[current];
                    const int i = tr.v[0] == v ? 0 : (tr.v[1] == v ? 1 : 2);
                    const uint32_t neighbour = tr.n[i];
                    // The turn count stops an endless circle around a vertex whose triangles close
                    // up without offering an edge.
                    if (neighbour == cdt::NONE || ++turns > triangles.size()) return false;
                    current = neighbour;
                }
            }
            grouped.taken[found] = 1;
            grouped.remaining[v]--;
            const auto [end, triangle] = grouped.pairs[found];
            ring.push_back(end);
            current = triangle;
            v = end;
        }
        rings.push_back(std::move(ring));
    }
}

// offset + m rounded to the nearest integer, halves away from zero.
int64_t round_with_offset(double m, int64_t offset) {
    // The offset is added as an integer, since a large one would lose its low digits in a double.
    const double whole = std::floor(m);
    const double fraction = m - whole;
    const int64_t base = offset + static_cast<int64_t>(whole);
    if (fraction > 0.5) return base + 1;
    if (fraction < 0.5) return base;
    // Exact half. With m = 2.5 an offset of 10 gives 12.5 and so 13, while an offset of -10 gives
    // -7.5, whose floor -8 is already the value away from zero.
    return base >= 0 ? base + 1 : base;
}

void add_ring(const IntRing& ring, std::vector<IntPoint>& vertices, std::vector<std::array<uint64_t, 2>>& edges) {
    // Indices continue after the vertices present already. A ring of 4 added after 10 vertices
    // gives the edges 10-13, 10-11, 11-12 and 12-13.
    const uint64_t first = vertices.size();
    const uint64_t k = ring.size();
    vertices.insert(vertices.end(), ring.begin(), ring.end());
    // Must come before the closing edge, where k - 1 would wrap around for an empty ring.
    if (k == 0) return;
    edges.push_back({first, first + k - 1});
    for (uint64_t i = 0; i + 1 < k; i++) edges.push_back({first + i, first + i + 1});
}

// A grid of 5 gives 0.0002.
double grid_scale(const GeometryContext& context) { return 0.001 / static_cast<double>(context.grid); }

}  // namespace

Triangulation triangulate_points(const std::vector<IntPoint>& vertices,
                                 const std::vector<std::array<uint64_t, 2>>& edges) {
    Triangulation result;
    const std::size_t n = vertices.size();
    if (n < 3 || n >= (std::size_t(1) << 31)) return result;

    // Work relative to the centre of the bounds, where the coordinates are exact doubles.
    IntBox box = IntBox::empty();
    for (const auto& p : vertices) box.add(p);
    // The sum of two 64-bit bounds can need 65 bits. The shift rounds down: bounds -3 and 0 give
    // -2.
    const IntPoint centre{static_cast<int64_t>((static_cast<__int128>(box.min.x) + box.max.x) >> 1),
                          static_cast<int64_t>((static_cast<__int128>(box.min.y) + box.max.y) >> 1)};
    std::vector<DoublePoint> points(n);
    for (std::size_t i = 0; i < n; i++)
        points[i] = {static_cast<double>(vertices[i].x - centre.x), static_cast<double>(vertices[i].y - centre.y)};
    std::vector<std::pair<uint32_t, uint32_t>> constraint_edges;
    constraint_edges.reserve(edges.size());
    for (const auto& e : edges) {
        // An edge to a vertex that does not exist refuses the whole input before the index is
        // narrowed to 32 bits.
        if (e[0] >= n || e[1] >= n) return result;
        constraint_edges.push_back({static_cast<uint32_t>(e[0]), static_cast<uint32_t>(e[1])});
    }

    // kept[i] is the input index of remaining point i. It lets the result take those vertices from
    // the integer input instead of rounding them back.
    const std::vector<uint32_t> kept = cdt::remove_duplicates(points, constraint_edges);
    if (points.size() < 3) return result;
    cdt::Triangulator triangulator(std::move(points));
    // The true lets edges be split at added vertices; triangulate_rings passes false to keep its
    // edges whole.
    if (!triangulator.insert_vertices() || !triangulator.insert_edges(constraint_edges, true)) return result;
    // Has to follow the edges, since they are what separates inside from outside.
    triangulator.erase_outer_and_holes();
    const auto& triangles = triangulator.triangles();
    const auto& final_points = triangulator.points();

    // Sized by the final points, because added vertices can lie on the boundary too.
    GroupedEdges grouped = group_boundary_edges(boundary_edge_map(triangles), uint32_t(final_points.size()));
    // The rings found before the failure are in `result` already, so a fresh empty one is
    // returned.
    if (!boundary_rings(grouped, triangles, result.boundary)) return Triangulation{};

    result.vertices.reserve(final_points.size());
    for (const uint32_t original : kept) result.vertices.push_back(vertices[original]);
    // Points after the kept ones were added by the triangulator and exist only relative to the
    // centre.
    for (std::size_t i = kept.size(); i < final_points.size(); i++)
        result.vertices.push_back({round_with_offset(final_points[i].x, centre.x),
                                   round_with_offset(final_points[i].y, centre.y)});
    result.triangles.reserve(triangles.size());
    for (const auto& t : triangles) result.triangles.push_back({t.v[0], t.v[1], t.v[2]});
    return result;
}

Triangulation triangulate_polygon_rings(const IntRing& outer, const std::vector<IntRing>& holes,
                                        const GeometryContext& context) {
    const double scale = grid_scale(context);
    std::vector<IntPoint> vertices;
    std::vector<std::array<uint64_t, 2>> edges;
    add_ring(outer, vertices, edges);
    for (const auto& hole : holes) add_ring(hole, vertices, edges);
    Triangulation result = triangulate_points(vertices, edges);
    // Set on failure too, so an empty result still carries the scale.
    result.scale = scale;
    return result;
}

Triangulation triangulate_polygon(const Polygon& polygon, const GeometryContext& context) {
    return triangulate_polygon_rings(polygon.vertices, polygon.holes, context);
}

Triangulation triangulate_polygon_node(const PolygonTreeNode& node, const GeometryContext& context) {
    const double scale = grid_scale(context);
    std::vector<IntPoint> vertices;
    std::vector<std::array<uint64_t, 2>> edges;
    add_ring(node.outer, vertices, edges);
    for (const auto& hole : node.holes) add_ring(hole.ring, vertices, edges);
    Triangulation result = triangulate_points(vertices, edges);
    result.scale = scale;
    return result;
}

void triangulate_rings(const std::vector<DoublePoint>& vertices, const std::vector<uint64_t>& ring_ends,
                       std::vector<DoublePoint>& triangles, ErrorHandler& error) {
    triangles.clear();
    const std::size_t n = vertices.size();
    // The last end must equal the vertex count, so that no vertex is left outside the rings.
    if (ring_ends.empty() || ring_ends.back() != n) {
        error.set_error("Ring ends must terminate at the vertex count.");
        return;
    }
    double largest = 0.0;
    for (const auto& v : vertices) {
        if (!std::isfinite(v.x) || !std::isfinite(v.y)) {
            error.set_error("Triangulation vertices must be finite.");
            return;
        }
        largest = std::max({largest, std::fabs(v.x), std::fabs(v.y)});
    }
    // Products of two coordinates must stay within the range of a double: 1e200 squared overflows
    // and 1e-200 squared becomes 0. Ordinary input is divided by 1.0 and keeps its exact values.
    const double working_scale = (largest > 1e100 || (largest > 0.0 && largest < 1e-100)) ? largest : 1.0;
    std::vector<DoublePoint> points(n);
    for (std::size_t i = 0; i < n; i++) points[i] = {vertices[i].x / working_scale, vertices[i].y / working_scale};

    std::vector<std::pair<uint32_t, uint32_t>> edges;
    edges.reserve(n);
    double region_area = 0.0;
    uint64_t m = 0;
    for (std::size_t r = 0; r < ring_ends.size(); r++) {
        const uint64_t e = ring_ends[r];
        // The order matters: with e <= m ruled out first, the unsigned e - m cannot wrap.
        if (e <= m || e - m < 3 || e > n) {
            error.set_error("Each triangulation ring must contain at least 3 vertices.");
            return;
        }
        double total = 0.0;
        for (uint64_t i = m; i < e; i++) {
            const uint64_t j = (i + 1 < e) ? i + 1 : m;
            if (points[i] == points[j]) {
                error.set_error("Triangulation rings cannot contain consecutive duplicate vertices.");
                return;
            }
            edges.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(j)});
            // Shoelace sum, twice the signed area. Its absolute value is used below, so rings may
            // run in either direction.
            total += points[i].x * points[j].y - points[j].x * points[i].y;
        }
        if (total == 0.0) {
            error.set_error("Triangulation rings must have nonzero area.");
            return;
        }
        // The exterior counts positive and holes negative: a 10 x 10 square with a 2 x 2 hole
        // gives 100 - 4 = 96.
        region_area += (r == 0 ? 0.5 : -0.5) * std::fabs(total);
        m = e;
    }
    // Written as a negation so that a NaN area is refused as well.
    if (!(region_area > 0.0)) {
        error.set_error("Hole area must be smaller than the exterior area.");
        return;
    }
    if (n >= (std::size_t(1) << 31)) {
        error.set_error("Unable to triangulate polygon: too many vertices.");
        return;
    }

    // Exceptions from here on become an error message instead of reaching the caller.
    try {
        cdt::remove_duplicates(points, edges);
        if (points.size() < 3) {
            error.set_error("Triangulation requires at least 3 distinct vertices.");
            return;
        }
        cdt::Triangulator triangulator(std::move(points));
        if (!triangulator.insert_vertices() || !triangulator.insert_edges(edges, false)) {
            error.set_error("Unable to triangulate polygon: " + triangulator.error());
            return;
        }
        triangulator.erase_outer_and_holes();
        const auto& kept = triangulator.triangles();
        const auto& p = triangulator.points();
        double sum = 0.0;
        for (const auto& t : kept) {
            const DoublePoint& p0 = p[t.v[0]];
            const DoublePoint& p1 = p[t.v[1]];
            const DoublePoint& p2 = p[t.v[2]];
            sum += std::fabs((p2.y - p0.y) * (p1.x - p0.x) - (p1.y - p0.y) * (p2.x - p0.x)) * 0.5;
        }
        // Detects misplaced holes by area. If the 2 x 2 hole lay beside the 10 x 10 square, the
        // even-odd region would cover 104 instead of the expected 96. The tolerance is relative,
        // to allow for rounding in the sums.
        if (std::fabs(sum - region_area) > std::max(sum, region_area) * 1e-10) {
            error.set_error("Hole rings must be disjoint and contained by the exterior ring.");
            return;
        }
        triangles.reserve(3 * kept.size());
        for (const auto& t : kept)
            for (const uint32_t v : t.v) triangles.push_back({p[v].x * working_scale, p[v].y * working_scale});
    } catch (const std::exception& e) {
        // The list may be partly filled when the exception arrives.
        triangles.clear();
        error.set_error(std::string("Unable to triangulate polygon: ") + e.what());
    } catch (...) {
        triangles.clear();
        error.set_error("Unable to triangulate polygon.");
    }
}

}  // namespace lumo
