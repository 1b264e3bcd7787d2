#include "geometry/boolean.h"

#include <algorithm>
#include <limits>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "geometry/exact.h"
#include "geometry/index_box.h"
#include "geometry/polygon_sets.h"

namespace lumo {

namespace bg = boost::geometry;

namespace {

using Coordinate = long long;

struct Shift {
    Int128 x = 0, y = 0;
};

}  // namespace

BooleanPolygon make_boolean_polygon(const Polygon& polygon) { return {polygon.vertices, polygon.holes}; }

std::vector<BooleanPolygon> make_boolean_polygons(const std::vector<Polygon>& polygons) {
    std::vector<BooleanPolygon> result;
    result.reserve(polygons.size());
    for (const auto& polygon : polygons) result.push_back(make_boolean_polygon(polygon));
    return result;
}

std::vector<BooleanPolygon> make_boolean_polygons_shared(const std::vector<std::shared_ptr<Polygon>>& polygons) {
    std::vector<BooleanPolygon> result;
    result.reserve(polygons.size());
    for (const auto& polygon : polygons)
        if (polygon) result.push_back(make_boolean_polygon(*polygon));
    return result;
}

std::vector<BooleanPolygon> boolean_polygon_sets(const std::vector<BooleanPolygon>& a,
                                                 const std::vector<BooleanPolygon>& b, BooleanOperation operation,
                                                 const GeometryContext& context, ErrorHandler& error) {
    std::vector<BooleanPolygon> result;
    const auto ring_a = rings_of(a), ring_b = rings_of(b);
    std::vector<Polygon> polygons = polygon_set_boolean(ring_a, ring_b, operation, context, error);
    result.reserve(polygons.size());
    // Engine rings are closed: the last point repeats the first.
    auto closed = [](Ring ring) {
        if (!ring.empty()) ring.push_back(ring.front());
        return ring;
    };
    for (auto& polygon : polygons) {
        BooleanPolygon engine_polygon;
        engine_polygon.outer = closed(std::move(polygon.vertices));
        for (auto& hole : polygon.holes) engine_polygon.holes.push_back(closed(std::move(hole)));
        result.push_back(std::move(engine_polygon));
    }
    return result;
}

namespace {

// Engine rings repeat their first point at the end; the polygon's rings start at the second point.
Ring open_ring(const Ring& ring) {
    if (ring.size() >= 2 && ring.front() == ring.back()) return Ring(ring.begin() + 1, ring.end());
    return ring;
}

}  // namespace

Polygon polygon_from_boolean(const BooleanPolygon& polygon, const GeometryContext& context) {
    std::vector<Ring> holes;
    holes.reserve(polygon.holes.size());
    for (const auto& hole : polygon.holes) holes.push_back(open_ring(hole));
    return Polygon(open_ring(polygon.outer), std::move(holes), context);
}

std::vector<Polygon> polygon_boolean(const std::vector<BooleanPolygon>& a, const std::vector<BooleanPolygon>& b,
                                     BooleanOperation operation, const GeometryContext& context, ErrorHandler& error) {
    const auto ring_a = rings_of(a), ring_b = rings_of(b);
    return polygon_set_boolean(ring_a, ring_b, operation, context, error);
}

std::vector<Polygon> polygon_boolean(const std::vector<Polygon>& a, const std::vector<Polygon>& b,
                                     BooleanOperation operation, const GeometryContext& context, ErrorHandler& error) {
    const auto ring_a = rings_of(a), ring_b = rings_of(b);
    return polygon_set_boolean(ring_a, ring_b, operation, context, error);
}

std::vector<Polygon> polygon_boolean_shared(const std::vector<std::shared_ptr<Polygon>>& a,
                                            const std::vector<std::shared_ptr<Polygon>>& b, BooleanOperation operation,
                                            const GeometryContext& context, ErrorHandler& error) {
    const auto ring_a = rings_of(a), ring_b = rings_of(b);
    return polygon_set_boolean(ring_a, ring_b, operation, context, error);
}

std::vector<Polygon> polygon_pair_boolean(const Polygon& a, const Polygon& b, BooleanOperation operation,
                                          const GeometryContext& context, ErrorHandler& error) {
    const PolygonRings ring_a{&a.vertices, &a.holes}, ring_b{&b.vertices, &b.holes};
    return polygon_set_boolean({&ring_a, 1}, {&ring_b, 1}, operation, context, error);
}

namespace {

using GeometryPoint = bg::model::d2::point_xy<Coordinate>;
// Counter-clockwise outer rings, clockwise holes, closed.
using GeometryPolygon = bg::model::polygon<GeometryPoint, false, true>;
using GeometryRing = GeometryPolygon::ring_type;

GeometryRing ring_to_geometry_ring(const Ring& ring, bool is_hole, const Shift& shift) {
    GeometryRing result;
    result.reserve(ring.size() + 1);
    for (const auto& p : ring)
        result.push_back(GeometryPoint(static_cast<Coordinate>(p.x - shift.x), static_cast<Coordinate>(p.y - shift.y)));
    if (!ring.empty()) result.push_back(result.front());
    const int sign = ring_area_sign(ring);
    if (is_hole ? sign > 0 : sign <= 0) std::reverse(result.begin(), result.end());
    return result;
}

GeometryPolygon make_geometry_polygon(const Polygon& polygon, const Shift& shift) {
    GeometryPolygon result;
    result.outer() = ring_to_geometry_ring(polygon.vertices, false, shift);
    for (const auto& hole : polygon.holes) result.inners().push_back(ring_to_geometry_ring(hole, true, shift));
    return result;
}

// Largest magnitude for which the predicate engine's products stay exact.
constexpr Int128 GEOMETRY_LIMIT = Int128(1) << 61;

IntBox outer_bounds(const Polygon& polygon) {
    IntBox box = IntBox::empty();
    for (const auto& p : polygon.vertices) box.add(p);
    return box;
}

}  // namespace

bool polygons_intersect(const Polygon& a, const Polygon& b) {
    if (a.vertices.empty() || b.vertices.empty()) return false;
    // Holes lie inside the outer rings, so disjoint boxes settle the question exactly.
    const IntBox box_a = outer_bounds(a), box_b = outer_bounds(b);
    if (box_a.max.x < box_b.min.x || box_b.max.x < box_a.min.x || box_a.max.y < box_b.min.y ||
        box_b.max.y < box_a.min.y)
        return false;
    IntBox box = box_a;
    box.merge(box_b);
    Shift shift;
    auto axis = [](int64_t low, int64_t high, Int128& offset) {
        offset = (low >= -GEOMETRY_LIMIT && high <= GEOMETRY_LIMIT) ? 0 : Int128(low) + (Int128(high) - low) / 2;
    };
    axis(box.min.x, box.max.x, shift.x);
    axis(box.min.y, box.max.y, shift.y);
    return !bg::disjoint(make_geometry_polygon(a, shift), make_geometry_polygon(b, shift));
}

bool polygon_sets_intersect(const std::vector<std::shared_ptr<Polygon>>& a,
                            const std::vector<std::shared_ptr<Polygon>>& b) {
    namespace bgi = boost::geometry::index;
    using Entry = std::pair<IndexBox, std::size_t>;
    std::vector<Entry> entries;
    entries.reserve(b.size());
    for (std::size_t j = 0; j < b.size(); j++)
        if (b[j] && !b[j]->vertices.empty()) entries.emplace_back(index_box(outer_bounds(*b[j])), j);
    if (entries.empty()) return false;
    // The packing constructor builds the tree in O(n log n).
    const bgi::rtree<Entry, bgi::rstar<16>> tree(entries.begin(), entries.end());
    for (const auto& polygon : a) {
        if (!polygon || polygon->vertices.empty()) continue;
        for (auto it = tree.qbegin(bgi::intersects(index_box(outer_bounds(*polygon)))); it != tree.qend(); ++it)
            if (polygons_intersect(*polygon, *b[it->second])) return true;
    }
    return false;
}

ClipPaths polygons_to_paths(const std::vector<Polygon>& polygons) {
    ClipPaths paths;
    for (const auto& polygon : polygons) polygon.append_paths(paths);
    return paths;
}

ClipPaths shared_polygons_to_paths(const std::vector<std::shared_ptr<Polygon>>& polygons) {
    ClipPaths paths;
    for (const auto& polygon : polygons)
        if (polygon) polygon->append_paths(paths);
    return paths;
}

}  // namespace lumo
