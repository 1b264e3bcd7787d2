#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"

namespace lumo {

class Polygon;
struct PolygonTreeNode;

// Triangles of a polygon with holes.
struct Triangulation {
    // Database units: the polygon's distinct vertices, then any vertices added on its edges.
    std::vector<IntPoint> vertices;
    // Counter-clockwise index triples into vertices.
    std::vector<std::array<uint64_t, 3>> triangles;
    // Closed rings of vertex indices tracing every boundary edge of the triangulated region once, with
    // the region on the left.
    std::vector<std::vector<uint64_t>> boundary;
    // Factor from database units to grid-relative coordinates (0.001 / grid of the context).
    double scale = 0.0;
};

// Triangulates the polygon's outer ring with its holes (see triangulate_polygon_rings).
Triangulation triangulate_polygon(const Polygon& polygon, const GeometryContext& context);

// Triangulates the region inside outer and outside the holes (even-odd rule). Ring edges that are not
// Delaunay edges are split at added vertices, which are rounded to database units. A failure (fewer
// than 3 distinct vertices, crossing edges) gives empty lists; nothing is reported.
Triangulation triangulate_polygon_rings(const IntRing& outer, const std::vector<IntRing>& holes,
                                        const GeometryContext& context);

// The same for a node of the polygon tree: its outer ring and its hole rings in list order.
Triangulation triangulate_polygon_node(const PolygonTreeNode& node, const GeometryContext& context);

// Common core of the two: triangulates the region bounded by the closed chains of edges (index pairs
// into vertices). The scale of the result is left 0.
Triangulation triangulate_points(const std::vector<IntPoint>& vertices,
                                 const std::vector<std::array<uint64_t, 2>>& edges);

// Triangulates one polygon in user units: ring_ends holds the end (one past the last vertex) of every
// ring, the first ring being the exterior and the others holes. Ring edges appear unchanged. triangles
// receives three corner points per triangle; errors go to error and leave triangles empty.
void triangulate_rings(const std::vector<DoublePoint>& vertices, const std::vector<uint64_t>& ring_ends,
                       std::vector<DoublePoint>& triangles, ErrorHandler& error);

}  // namespace lumo
