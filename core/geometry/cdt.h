#pragma once

// Constrained Delaunay triangulation of planar point sets with exact predicates.
//
// Points are doubles; every orientation and in-circle decision is exact (a floating-point filter backed
// by exact integer evaluation of the dyadic coordinates). Vertices are inserted in a randomised
// spatially sorted order with a point-location walk; constraint edges are then inserted either as
// constrained edges (crossed edges are removed and the two sides retriangulated) or as conforming edges
// (an edge that is not a triangle edge is split at its midpoint, recursively).

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/units.h"

namespace lumo::cdt {

constexpr uint32_t NONE = 0xFFFFFFFFu;

// Sign of the orientation of (a, b, c): +1 counter-clockwise, -1 clockwise, 0 collinear. Exact.
int orientation(const DoublePoint& a, const DoublePoint& b, const DoublePoint& c);

// +1 when d lies strictly inside the circle through the counter-clockwise triangle (a, b, c), -1 when
// strictly outside, 0 on the circle. Exact.
int in_circle(const DoublePoint& a, const DoublePoint& b, const DoublePoint& c, const DoublePoint& d);

// Removes exactly repeated points (the first occurrence stays, the order is kept) and remaps the edge
// endpoints to the remaining indices. Returns the original index of every remaining point.
std::vector<uint32_t> remove_duplicates(std::vector<DoublePoint>& points,
                                        std::vector<std::pair<uint32_t, uint32_t>>& edges);

// Multiplicities of edges by key, in one open-addressing array (no allocation per edge); keys are never
// all ones.
class EdgeCounts {
public:
    bool empty() const { return size_ == 0; }
    // The count of the key, 0 when absent.
    uint32_t count(uint64_t key) const;
    void add(uint64_t key, uint32_t count);

private:
    static constexpr uint64_t EMPTY = ~uint64_t(0);
    std::vector<std::pair<uint64_t, uint32_t>> slots_;
    std::size_t size_ = 0;
};

// A triangle: counter-clockwise vertices; n[i] is the neighbour across the edge v[i] -> v[(i + 1) % 3].
struct Triangle {
    std::array<uint32_t, 3> v;
    std::array<uint32_t, 3> n;
};

class Triangulator {
public:
    // The points must be distinct and finite.
    explicit Triangulator(std::vector<DoublePoint> points);

    // Delaunay triangulation of all points. False (with an error text) when they are all collinear or
    // fewer than 3.
    bool insert_vertices();

    // Inserts the edges (pairs of vertex indices; a pair with equal ends is ignored) in order. Conforming:
    // an edge that is not a triangle edge is split at its midpoint, recursively, the new vertices being
    // appended to the points. Otherwise the edge is made a triangle edge by retriangulation. In both modes
    // an edge is split at any vertex lying on it, and an edge crossing an earlier one is an error.
    // An edge inserted several times counts with its multiplicity. False with an error text on failure.
    bool insert_edges(const std::vector<std::pair<uint32_t, uint32_t>>& edges, bool conforming);

    // Keeps the triangles at odd depth (an odd number of constraint crossings, counted with multiplicity,
    // from outside the convex hull). Afterwards triangles() holds only the kept triangles, compacted, with
    // NONE as neighbour across the edges of the kept region.
    void erase_outer_and_holes();
    // Keeps every finite triangle (the Delaunay or constrained triangulation of the convex hull).
    void erase_hull_exterior();

    const std::vector<DoublePoint>& points() const { return points_; }
    const std::vector<Triangle>& triangles() const { return triangles_; }
    // Multiplicity of the constraint edge joining a and b (0 for an unconstrained edge).
    uint32_t constraint_count(uint32_t a, uint32_t b) const;
    const std::string& error() const { return error_; }

private:
    static constexpr uint32_t GHOST = 0xFFFFFFFEu;

    struct BoundaryEdge {
        uint32_t a, b, outside;
    };

    std::vector<DoublePoint> points_;
    std::vector<Triangle> triangles_;
    std::vector<uint32_t> free_;          // reusable slots of deleted triangles
    std::vector<uint32_t> vertex_triangle_;  // one triangle incident to each vertex
    EdgeCounts constraints_;
    std::vector<uint32_t> mark_;
    uint32_t stamp_ = 0;
    std::vector<uint32_t> fan_start_;
    uint32_t hint_ = NONE;
    uint64_t random_state_ = 0x9E3779B97F4A7C15ull;
    std::string error_;
    // Scratch lists, kept to avoid reallocation.
    std::vector<uint32_t> cavity_, stack_, created_;
    std::vector<BoundaryEdge> boundary_;

    static uint64_t edge_key(uint32_t a, uint32_t b) {
        return a < b ? (uint64_t(a) << 32 | b) : (uint64_t(b) << 32 | a);
    }
    bool is_ghost(uint32_t t) const {
        const auto& v = triangles_[t].v;
        return v[0] == GHOST || v[1] == GHOST || v[2] == GHOST;
    }
    bool is_constrained(uint32_t a, uint32_t b) const;
    int orient(uint32_t a, uint32_t b, uint32_t c) const {
        return orientation(points_[a], points_[b], points_[c]);
    }
    uint32_t random_below(uint32_t n);
    uint32_t new_triangle(uint32_t a, uint32_t b, uint32_t c);
    void delete_triangle(uint32_t t);
    void set_neighbour(uint32_t t, uint32_t a, uint32_t b, uint32_t neighbour);
    void next_stamp();
    bool in_conflict(uint32_t t, uint32_t p) const;
    uint32_t locate(uint32_t p, uint32_t start);
    bool insert_delaunay(uint32_t p);
    void fill_cavity(uint32_t p);
    void legalize(uint32_t p);
    void flip(uint32_t t, int i);
    bool insert_point_on_segment(uint32_t p, const std::vector<uint32_t>& crossed);
    bool retriangulate(uint32_t a, uint32_t b, const std::vector<uint32_t>& crossed,
                       const std::vector<uint32_t>& left, const std::vector<uint32_t>& right);
    enum class Walk { EdgeExists, VertexOnEdge, Crosses, Failed };
    Walk walk(uint32_t a, uint32_t b, std::vector<uint32_t>& crossed, std::vector<uint32_t>& left,
              std::vector<uint32_t>& right, uint32_t& on_edge);
    void add_constraint(uint32_t a, uint32_t b, uint32_t count);
    void compact(const std::vector<char>& keep);
    std::string point_text(uint32_t v) const;
};

}  // namespace lumo::cdt
