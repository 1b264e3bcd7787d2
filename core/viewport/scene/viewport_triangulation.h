#pragma once

// Fill meshes and outlines of scene geometry. Both routes append to the scene-wide buffers: mesh vertices
// (doubles, database units), triangles and edges (absolute indices into the mesh vertices). Nothing is
// taken back on failure; the caller abandons its build.

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "geometry/polygon.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

// Largest coordinate magnitude the fallback hands to the clipping engine: 2^61 - 1.
constexpr int64_t VIEWPORT_FALLBACK_LIMIT = 2305843009213693951;

// Meshes of polygons by shape. The constrained triangulation works relative to the centre of a polygon's
// bounds, so a polygon that is another moved by whole units gets that one's mesh moved alike: a polygon
// without holes, of up to 64 vertices, whose mesh adds no vertex (new vertices round by absolute position),
// is triangulated once per shape. Holds up to 256 shapes (then starts over); one per thread.
class ViewportTriangulationMemo {
public:
    struct Shape {
        IntRing ring;                               // relative to the centre
        std::vector<IntPoint> vertices;             // relative to the centre
        std::vector<std::array<uint32_t, 3>> triangles;
        std::vector<std::array<uint32_t, 2>> edges;
    };
    // The remembered shape of `ring` relative to `centre`, or null.
    const Shape* find(const IntRing& ring, const IntPoint& centre, uint64_t hash) const;
    void remember(Shape shape, uint64_t hash);
    // Whether `polygon` may be remembered; the centre of its bounds and the hash of its shape.
    static bool key(const Polygon& polygon, IntPoint& centre, uint64_t& hash);

private:
    std::unordered_multimap<uint64_t, Shape> shapes_;
};

// Any shape but a circle. The constrained triangulation of the polygon, its vertices shared by triangles and
// outline edges (each boundary loop closed). When it yields no triangle (self-touching or crossing rings)
// the fallback re-centres the polygon, scales it by grid^2 so that merging stays exact, merges its rings
// (even-odd), splits rings that touch themselves (a loop turning against its ring is a hole pinched into
// it), gives each hole to the smallest piece containing it and triangulates the pieces. A shape without area appends nothing and succeeds. False after "Unable to
// triangulate viewport polygon." at level 2.
bool triangulate_viewport_polygon(const Polygon& polygon, const GeometryContext& context,
                                  std::vector<DoublePoint>& mesh_vertices, std::vector<ViewportTriangle>& triangles,
                                  std::vector<ViewportEdge>& edges, ErrorHandler& error);
// The same, taking and keeping meshes of shapes in `memo` (none when null): the result is the same.
bool triangulate_viewport_polygon(const Polygon& polygon, const GeometryContext& context,
                                  ViewportTriangulationMemo* memo, std::vector<DoublePoint>& mesh_vertices,
                                  std::vector<ViewportTriangle>& triangles, std::vector<ViewportEdge>& edges,
                                  ErrorHandler& error);

// A circle's outline: its ring vertices with closed chains of edges, then the ring triangulation's
// triangles, each with three vertices of its own. An outline of fewer than 3 points keeps only its
// vertices and edges; other failures pass the ring triangulation's message on and give false.
bool triangulate_viewport_rings(const Polygon& polygon, std::vector<DoublePoint>& mesh_vertices,
                                std::vector<ViewportTriangle>& triangles, std::vector<ViewportEdge>& edges,
                                ErrorHandler& error);

// The fallback's frame: the centre of the bounding box of every ring (rounded toward zero) and the polygon
// with each point p turned into (p - centre) * factor, exactly. False when a coordinate would leave
// [-VIEWPORT_FALLBACK_LIMIT, VIEWPORT_FALLBACK_LIMIT].
bool center_and_scale_polygon(const Polygon& polygon, __int128 factor, int64_t grid, IntPoint& center,
                              Polygon& scaled);

// Simple rings of a ring that visits a vertex more than once: each loop between two visits is cut out
// (the ring keeps the vertex once). Rings of fewer than 3 points are dropped.
std::vector<IntRing> split_ring_at_repeated_vertices(IntRing ring);

}  // namespace lumo
