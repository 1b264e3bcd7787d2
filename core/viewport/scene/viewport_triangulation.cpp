/*
 * Turns integer polygons into triangles and outline edges, appended to buffers that may already
 * hold other meshes, so each append takes the current vertex count as the base for its indices. A
 * polygon tries the routes in turn: plain rectangle, remembered shape, constrained triangulation,
 * and last a fallback that rescales, merges and splits it. A route that declines has appended
 * nothing, so the next starts from unchanged buffers, while a failing fallback may leave finished
 * pieces behind. The ring route stands apart: it writes the outline first and then gives each
 * triangle three vertices of its own.
 */
#include "viewport/scene/viewport_triangulation.h"

#include <algorithm>
#include <unordered_map>

#include "geometry/boolean.h"
#include "geometry/triangulation.h"

namespace lumo {

namespace {

const char* const TRIANGULATION_ERROR = "Unable to triangulate viewport polygon.";

// Hashes a point for the vertex lookup in split_ring_at_repeated_vertices. The final shift folds
// high bits into the low ones, which matter when a table picks its bucket from them. Collisions
// cost time but not correctness, since the map still compares the points themselves.
struct PointHash {
    std::size_t operator()(const IntPoint& p) const noexcept {
        const uint64_t h = uint64_t(p.x) * 0x9E3779B97F4A7C15ull ^ (uint64_t(p.y) + 0x632BE59BD9B4E019ull);
        return std::size_t(h ^ (h >> 29));
    }
};

// Vertices (x * scale + offset), triangles and the closed boundary loops as edges, all indices shifted
// past the vertices already in the buffer.
void append_triangulation(const Triangulation& result, const IntPoint& offset, double scale,
                          std::vector<DoublePoint>& mesh_vertices, std::vector<ViewportTriangle>& triangles,
                          std::vector<ViewportEdge>& edges) {
    // Must be read before the vertices are appended: the triangulation numbers its vertices from
    // 0, and this is where its vertex 0 lands.
    const uint64_t base = mesh_vertices.size();
    const double ox = double(offset.x), oy = double(offset.y);
    mesh_vertices.reserve(base + result.vertices.size());
    for (const IntPoint& v : result.vertices) mesh_vertices.push_back({double(v.x) * scale + ox, double(v.y) * scale + oy});
    triangles.reserve(triangles.size() + result.triangles.size());
    for (const auto& t : result.triangles) triangles.push_back({base + t[0], base + t[1], base + t[2]});
    for (const auto& loop : result.boundary) {
        const std::size_t n = loop.size();
        // The modulo closes the loop: with n = 4 the edges are 0-1, 1-2, 2-3 and 3-0.
        for (std::size_t k = 0; k < n; k++) edges.push_back({base + loop[k], base + loop[(k + 1) % n]});
    }
}

// An axis-aligned rectangle with area and no holes, meshed directly: its four corners, two counter-clockwise
// triangles and the outline counter-clockwise (the constrained triangulation's mesh, up to the choice of
// diagonal). False for any other polygon.
bool append_rectangle(const Polygon& polygon, std::vector<DoublePoint>& mesh_vertices,
                      std::vector<ViewportTriangle>& triangles, std::vector<ViewportEdge>& edges) {
    const IntRing& r = polygon.vertices;
    if (!polygon.holes.empty() || r.size() != 4) return false;
    // Two patterns are needed because the ring may start along either axis. They can both hold
    // only for a ring without width or height, which the corner test below turns away.
    const bool horizontal_first = r[0].y == r[1].y && r[1].x == r[2].x && r[2].y == r[3].y && r[3].x == r[0].x;
    const bool vertical_first = r[0].x == r[1].x && r[1].y == r[2].y && r[2].x == r[3].x && r[3].y == r[0].y;
    if (!horizontal_first && !vertical_first) return false;
    // Opposite corners must differ on both axes, or the area is zero. This is the last refusal,
    // and it comes before the first append, so a false result leaves the buffers untouched.
    if (r[0].x == r[2].x || r[0].y == r[2].y) return false;
    const uint64_t base = mesh_vertices.size();
    for (const IntPoint& p : r) mesh_vertices.push_back({double(p.x), double(p.y)});
    // Order of the corners counter-clockwise, starting at the first.
    const bool counter_clockwise =
        horizontal_first ? (r[1].x > r[0].x) == (r[2].y > r[1].y) : (r[1].y > r[0].y) != (r[2].x > r[1].x);
    // Swapping corners 1 and 3 reverses the direction while corner 0 stays first. For (0,0),
    // (0,2), (4,2), (4,0) the first edge is vertical and both comparisons are true, so the ring is
    // clockwise and the order becomes 0, 3, 2, 1; the first triangle is then (0,0), (4,0), (4,2),
    // counter-clockwise.
    const uint64_t order[4] = {0, counter_clockwise ? 1u : 3u, 2, counter_clockwise ? 3u : 1u};
    triangles.push_back({base + order[0], base + order[1], base + order[2]});
    triangles.push_back({base + order[0], base + order[2], base + order[3]});
    for (int k = 0; k < 4; k++) edges.push_back({base + order[k], base + order[(k + 1) % 4]});
    return true;
}

// Meshes a polygon for which the direct triangulation gave no triangle. The work is done in a
// centred, enlarged frame, and append_triangulation brings the vertices back with the inverse
// scale and the centre. Pieces are appended as they are finished, so a later failure leaves the
// earlier ones in the buffers.
bool fallback(const Polygon& polygon, const GeometryContext& context, std::vector<DoublePoint>& mesh_vertices,
              std::vector<ViewportTriangle>& triangles, std::vector<ViewportEdge>& edges, ErrorHandler& error) {
    const int64_t grid = context.grid;
    // A grid of 1 or less counts as 1, so that the factor is never zero and the inverse scale
    // stays finite. With grid 5 the factor is 25: a point 3 units from the centre becomes 75, and
    // 75 / 25 gives the 3 back.
    const __int128 d = grid > 1 ? grid : 1;
    const __int128 factor = d * d;
    IntPoint center;
    Polygon scaled;
    if (!center_and_scale_polygon(polygon, factor, grid, center, scaled)) {
        error.set_error(TRIANGULATION_ERROR);
        return false;
    }
    // The clipping engine reports rings without area (lines, points, nothing) as a failure with an empty
    // result; the scaled coordinates are within its range, so an empty result means no area.
    ErrorHandler merge_error;
    // merge_error is kept apart from the caller's error and is not read afterwards: an empty
    // result is a success here and must not leave a message behind.
    const std::vector<Polygon> merged = merge_polygons({scaled}, context, merge_error);
    if (merged.empty()) return true;
    const double scale = 1.0 / double(factor);
    // The buffer may already hold triangles of other polygons, so the check at the end compares
    // against this count instead of zero.
    const std::size_t first_triangle = triangles.size();
    for (const Polygon& piece : merged) {
        // The clipping engine may give a hole as a loop of the outer ring pinched at a vertex (and an
        // island as a loop of a hole): after splitting, loops turning against their ring are of the other
        // kind.
        std::vector<IntRing> outers, inners;
        // Sorts the loops of one ring by direction. A loop turning like its ring keeps the ring's
        // kind; one turning the other way changes it. So an opposite loop in an outer ring becomes
        // a hole, and an opposite loop in a hole becomes an outer piece, an island.
        const auto sort_loops = [&](const IntRing& ring, bool outer) {
            const bool positive = ring_signed_area(ring) > 0;
            for (IntRing& loop : split_ring_at_repeated_vertices(ring)) {
                if (((ring_signed_area(loop) > 0) == positive) == outer)
                    outers.push_back(std::move(loop));
                else
                    inners.push_back(std::move(loop));
            }
        };
        sort_loops(piece.vertices, true);
        for (const IntRing& hole : piece.holes) sort_loops(hole, false);
        std::vector<Int128> areas;
        for (const IntRing& outer : outers) {
            // The sign gives only the direction, so it is dropped to compare sizes. The areas have
            // to be taken here, before the rings are moved into their parts below.
            const Int128 area = ring_signed_area(outer);
            areas.push_back(area < 0 ? -area : area);
        }
        // Each hole goes to the smallest outer piece holding all its points (boundary points count as inside).
        std::vector<std::vector<IntRing>> holes(outers.size());
        for (IntRing& h : inners) {
            // The count of outer pieces stands for "no owner yet".
            std::size_t owner = outers.size();
            for (std::size_t p = 0; p < outers.size(); p++) {
                // A piece that is not smaller than the present owner is skipped before the costly
                // point test. With areas 100, 40 and 60 and a hole inside the first two, the owner
                // goes from 0 to 1 and the third is not tested; equal areas keep the earlier
                // piece.
                if (owner < outers.size() && areas[p] >= areas[owner]) continue;
                if (std::all_of(h.begin(), h.end(), [&](const IntPoint& point) { return point_in_ring(point, outers[p]); }))
                    owner = p;
            }
            if (owner == outers.size()) {
                error.set_error(TRIANGULATION_ERROR);
                return false;
            }
            holes[owner].push_back(std::move(h));
        }
        // outers and holes run in parallel: holes[p] belongs to outers[p], and both are moved from
        // here, so neither can be used after its turn.
        for (std::size_t p = 0; p < outers.size(); p++) {
            Polygon part;
            part.vertices = std::move(outers[p]);
            part.holes = std::move(holes[p]);
            part.snap_to_grid(grid);
            const Triangulation result = triangulate_polygon(part, context);
            if (result.triangles.empty()) {
                error.set_error(TRIANGULATION_ERROR);
                return false;
            }
            append_triangulation(result, center, scale, mesh_vertices, triangles, edges);
        }
    }
    // Reached without triangles when splitting left no outer loop of at least three points. The
    // merge did return something, so this is an error, unlike the empty merge above.
    if (triangles.size() == first_triangle) {
        error.set_error(TRIANGULATION_ERROR);
        return false;
    }
    return true;
}

}  // namespace

bool center_and_scale_polygon(const Polygon& polygon, __int128 factor, int64_t grid, IntPoint& center,
                              Polygon& scaled) {
    IntBox box = IntBox::empty();
    for (const IntPoint& p : polygon.vertices) box.add(p);
    for (const IntRing& hole : polygon.holes)
        for (const IntPoint& p : hole) box.add(p);
    // The sums are formed in 128 bits because two large int64 bounds can overflow. With no points
    // at all the centre is the origin.
    center = box.is_empty() ? IntPoint{0, 0}
                            : IntPoint{int64_t((__int128(box.min.x) + box.max.x) / 2),
                                       int64_t((__int128(box.min.y) + box.max.y) / 2)};
    constexpr __int128 limit = VIEWPORT_FALLBACK_LIMIT;
    bool fits = true;
    const auto place = [&](const IntRing& ring) {
        IntRing out;
        out.reserve(ring.size());
        for (const IntPoint& p : ring) {
            // The difference of two int64 values can need 65 bits, hence the wider type. A zero
            // offset fits whatever the factor is, as its product stays zero.
            const __int128 dx = __int128(p.x) - center.x, dy = __int128(p.y) - center.y;
            // |d| <= limit / factor keeps |d * factor| <= limit without forming a product that overflows.
            const auto fits_scaled = [&](__int128 v) { return v == 0 || (factor <= limit && (v < 0 ? -v : v) <= limit / factor); };
            if (!fits_scaled(dx) || !fits_scaled(dy)) {
                fits = false;
                return out;
            }
            out.push_back({int64_t(dx * factor), int64_t(dy * factor)});
        }
        return out;
    };
    Polygon result;
    result.vertices = place(polygon.vertices);
    for (const IntRing& hole : polygon.holes) {
        if (!fits) break;
        result.holes.push_back(place(hole));
    }
    // `scaled` is written only on success, but `center` has already been set by the time this can
    // fail.
    if (!fits) return false;
    result.snap_to_grid(grid);
    scaled = std::move(result);
    return true;
}

// Works through a stack of rings, cutting each at its first repeated vertex and putting both parts
// back until no repeat is left. Both parts are shorter than the ring they came from, so this ends.
// The parts keep the direction of travel, which the fallback relies on to tell holes from pieces.
std::vector<IntRing> split_ring_at_repeated_vertices(IntRing ring) {
    std::vector<IntRing> stack, output;
    stack.push_back(std::move(ring));
    std::unordered_map<IntPoint, std::size_t, PointHash> first_seen;
    while (!stack.empty()) {
        IntRing r = std::move(stack.back());
        stack.pop_back();
        first_seen.clear();
        bool cut = false;
        for (std::size_t i = 0; i < r.size(); i++) {
            const auto [it, inserted] = first_seen.try_emplace(r[i], i);
            if (inserted) continue;
            const std::size_t h = it->second;
            // For A B C D B E F the repeat is found at i = 4 with h = 1. The loop takes B C D, and
            // the erase below removes C D B, leaving A B E F. The loop must be copied before the
            // erase shifts the points.
            IntRing loop(r.begin() + std::ptrdiff_t(h), r.begin() + std::ptrdiff_t(i));
            r.erase(r.begin() + std::ptrdiff_t(h) + 1, r.begin() + std::ptrdiff_t(i) + 1);
            if (loop.size() >= 3) stack.push_back(std::move(loop));
            if (r.size() >= 3) stack.push_back(std::move(r));
            cut = true;
            break;
        }
        // After a cut, r may have been moved to the stack, so it must not be output here.
        if (!cut && r.size() >= 3) output.push_back(std::move(r));
    }
    return output;
}

namespace {

constexpr std::size_t MEMO_VERTICES = 64;
// On reaching this count the whole memo is emptied; no single entry is picked for removal.
constexpr std::size_t MEMO_SHAPES = 256;
// Largest extent of a remembered shape per axis, so that points minus the centre stay far inside int64.
constexpr __int128 MEMO_EXTENT = __int128(1) << 61;

// The mesh of a triangulation relative to `centre`, when every mesh vertex is a vertex of the ring (a new
// vertex where rings cross is rounded with regard to its absolute position).
bool shape_of(const Triangulation& direct, const IntRing& ring, const IntPoint& centre,
              ViewportTriangulationMemo::Shape& shape) {
    // Checked before anything is written, so a refusal leaves `shape` empty. The search is linear
    // for each mesh vertex, which stays affordable because key() limits the ring's length.
    for (const IntPoint& v : direct.vertices)
        if (std::find(ring.begin(), ring.end(), v) == ring.end()) return false;
    shape.ring.reserve(ring.size());
    // Cannot overflow: key() has already bounded the extent on both axes, and the centre lies
    // within the bounds.
    for (const IntPoint& p : ring) shape.ring.push_back({p.x - centre.x, p.y - centre.y});
    shape.vertices.reserve(direct.vertices.size());
    for (const IntPoint& v : direct.vertices) shape.vertices.push_back({v.x - centre.x, v.y - centre.y});
    for (const auto& t : direct.triangles) shape.triangles.push_back({uint32_t(t[0]), uint32_t(t[1]), uint32_t(t[2])});
    for (const auto& loop : direct.boundary) {
        const std::size_t n = loop.size();
        for (std::size_t k = 0; k < n; k++) shape.edges.push_back({uint32_t(loop[k]), uint32_t(loop[(k + 1) % n])});
    }
    return true;
}

void append_shape(const ViewportTriangulationMemo::Shape& shape, const IntPoint& centre,
                  std::vector<DoublePoint>& mesh_vertices, std::vector<ViewportTriangle>& triangles,
                  std::vector<ViewportEdge>& edges) {
    const uint64_t base = mesh_vertices.size();
    // The centre is added back as integers and only then converted, so a vertex gets the same
    // double as in the direct route. Adding after the conversion could round differently for large
    // coordinates.
    for (const IntPoint& v : shape.vertices) mesh_vertices.push_back({double(v.x + centre.x), double(v.y + centre.y)});
    for (const auto& t : shape.triangles) triangles.push_back({base + t[0], base + t[1], base + t[2]});
    for (const auto& e : shape.edges) edges.push_back({base + e[0], base + e[1]});
}

}  // namespace

bool ViewportTriangulationMemo::key(const Polygon& polygon, IntPoint& centre, uint64_t& hash) {
    const IntRing& ring = polygon.vertices;
    if (!polygon.holes.empty() || ring.size() < 3 || ring.size() > MEMO_VERTICES) return false;
    IntBox box = IntBox::empty();
    for (const IntPoint& p : ring) box.add(p);
    // Tested in 128 bits before the subtractions below, which are done in int64 and depend on this
    // limit.
    if (__int128(box.max.x) - box.min.x >= MEMO_EXTENT || __int128(box.max.y) - box.min.y >= MEMO_EXTENT) return false;
    // The shift rounds down, also below zero, so the centre moves exactly with the polygon. Bounds
    // -3..0 give -2, and moved by 3 they give 1. Division would round -1.5 to -1, and the moved
    // polygon would no longer match its remembered shape.
    centre = {int64_t((__int128(box.min.x) + box.max.x) >> 1), int64_t((__int128(box.min.y) + box.max.y) >> 1)};
    hash = 0xCBF29CE484222325ull;
    for (const IntPoint& p : ring)
        for (const int64_t v : {p.x - centre.x, p.y - centre.y}) hash = (hash ^ uint64_t(v)) * 0x100000001B3ull;
    return true;
}

// The hash only narrows the search; the points are compared one by one, so a collision cannot
// return the wrong mesh. The comparison is by position, so the same outline started at another
// vertex is a different shape. The pointer is valid until remember() clears the map.
const ViewportTriangulationMemo::Shape* ViewportTriangulationMemo::find(const IntRing& ring, const IntPoint& centre,
                                                                        uint64_t hash) const {
    const auto [first, last] = shapes_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        const IntRing& known = it->second.ring;
        if (known.size() != ring.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < ring.size() && same; k++)
            same = known[k].x == ring[k].x - centre.x && known[k].y == ring[k].y - centre.y;
        if (same) return &it->second;
    }
    return nullptr;
}

// Does not look for an equal shape already stored; the caller comes here only after find()
// returned null.
void ViewportTriangulationMemo::remember(Shape shape, uint64_t hash) {
    if (shapes_.size() >= MEMO_SHAPES) shapes_.clear();
    shapes_.emplace(hash, std::move(shape));
}

bool triangulate_viewport_polygon(const Polygon& polygon, const GeometryContext& context,
                                  std::vector<DoublePoint>& mesh_vertices, std::vector<ViewportTriangle>& triangles,
                                  std::vector<ViewportEdge>& edges, ErrorHandler& error) {
    return triangulate_viewport_polygon(polygon, context, nullptr, mesh_vertices, triangles, edges, error);
}

bool triangulate_viewport_polygon(const Polygon& polygon, const GeometryContext& context,
                                  ViewportTriangulationMemo* memo, std::vector<DoublePoint>& mesh_vertices,
                                  std::vector<ViewportTriangle>& triangles, std::vector<ViewportEdge>& edges,
                                  ErrorHandler& error) {
    if (append_rectangle(polygon, mesh_vertices, triangles, edges)) return true;
    IntPoint centre;
    uint64_t hash = 0;
    // centre and hash are meaningful only when this is true. Rectangles were handled above and so
    // take no place in the memo.
    const bool keyed = memo && ViewportTriangulationMemo::key(polygon, centre, hash);
    if (keyed) {
        if (const ViewportTriangulationMemo::Shape* shape = memo->find(polygon.vertices, centre, hash)) {
            append_shape(*shape, centre, mesh_vertices, triangles, edges);
            return true;
        }
    }
    const Triangulation direct = triangulate_polygon(polygon, context);
    if (!direct.triangles.empty()) {
        append_triangulation(direct, {0, 0}, 1.0, mesh_vertices, triangles, edges);
        ViewportTriangulationMemo::Shape shape;
        // Stored after the mesh has been appended, so a shape that cannot be remembered costs only
        // the reuse. Results of the fallback are not remembered, and such polygons are worked out
        // anew on each call.
        if (keyed && shape_of(direct, polygon.vertices, centre, shape)) memo->remember(std::move(shape), hash);
        return true;
    }
    return fallback(polygon, context, mesh_vertices, triangles, edges, error);
}

bool triangulate_viewport_rings(const Polygon& polygon, std::vector<DoublePoint>& mesh_vertices,
                                std::vector<ViewportTriangle>& triangles, std::vector<ViewportEdge>& edges,
                                ErrorHandler& error) {
    std::vector<DoublePoint> vertices;
    std::vector<uint64_t> ring_ends;
    const auto append_ring_points = [&](const IntRing& ring) {
        for (const IntPoint& p : ring) vertices.push_back({double(p.x), double(p.y)});
        // Ends are running totals: an outline of 4 points and a hole of 3 give 4 and 7, so each
        // ring starts where the one before it ended.
        ring_ends.push_back(vertices.size());
    };
    append_ring_points(polygon.vertices);
    for (const IntRing& hole : polygon.holes) append_ring_points(hole);

    const uint64_t base = mesh_vertices.size();
    mesh_vertices.insert(mesh_vertices.end(), vertices.begin(), vertices.end());
    uint64_t start = 0;
    for (const uint64_t end : ring_ends) {
        // An empty ring has its end at its start and adds no edge; without this test the closing
        // edge would refer to vertices outside the ring.
        if (end > start) {
            for (uint64_t k = start + 1; k < end; k++) edges.push_back({base + k - 1, base + k});
            edges.push_back({base + end - 1, base + start});
        }
        start = end;
    }

    std::vector<DoublePoint> corners;
    ErrorHandler ring_error;
    triangulate_rings(vertices, ring_ends, corners, ring_error);
    if (!ring_error.ok()) {
        // The error stays local until this point, so a short outline succeeds without a message,
        // its vertices and edges already appended.
        if (polygon.vertices.size() < 3) return true;
        error.set_error(ring_error.message);
        return false;
    }
    mesh_vertices.reserve(mesh_vertices.size() + corners.size());
    triangles.reserve(triangles.size() + corners.size() / 3);
    // Corners come in threes, and the bound ignores an incomplete group at the end: 7 corners
    // would give two triangles.
    for (std::size_t i = 0; i + 2 < corners.size(); i += 3) {
        const uint64_t n = mesh_vertices.size();
        mesh_vertices.push_back(corners[i]);
        mesh_vertices.push_back(corners[i + 1]);
        mesh_vertices.push_back(corners[i + 2]);
        triangles.push_back({n, n + 1, n + 2});
    }
    return true;
}

}  // namespace lumo
