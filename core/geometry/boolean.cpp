#include "geometry/boolean.h"

#include <algorithm>
#include <limits>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <boost/polygon/polygon.hpp>

#include "geometry/exact.h"

namespace lumo {

namespace bp = boost::polygon;
namespace bg = boost::geometry;

namespace {

using Coordinate = long long;
using EnginePoint = bp::point_data<Coordinate>;
using EnginePolygon = bp::polygon_with_holes_data<Coordinate>;
using EngineRing = bp::polygon_data<Coordinate>;
using EngineSet = bp::polygon_set_data<Coordinate>;

// The engine's slope comparisons multiply coordinate differences in 64 bits, so they are exact only
// while every difference stays below 2^32. Inputs further out are shifted towards the origin.
constexpr Int128 ENGINE_LIMIT = (Int128(1) << 31) - 1;

struct Shift {
    Int128 x = 0, y = 0;
};

// Bounding box over all rings of both operands; false when there are no points.
bool operand_bounds(const std::vector<BooleanPolygon>& a, const std::vector<BooleanPolygon>& b, IntBox& box) {
    box = IntBox::empty();
    auto add_ring = [&box](const Ring& ring) {
        for (const auto& p : ring) box.add(p);
    };
    for (const auto* list : {&a, &b})
        for (const auto& polygon : *list) {
            add_ring(polygon.outer);
            for (const auto& hole : polygon.holes) add_ring(hole);
        }
    return !box.is_empty();
}

// Picks a shift that brings the operands into the exact range; false when their spread is too large.
bool engine_shift(const IntBox& box, Shift& shift) {
    auto axis = [](int64_t low, int64_t high, Int128& offset) {
        if (low >= -ENGINE_LIMIT && high <= ENGINE_LIMIT) {
            offset = 0;
            return true;
        }
        const Int128 extent = Int128(high) - low;
        if (extent > 2 * ENGINE_LIMIT) return false;
        offset = Int128(low) + extent / 2;
        return true;
    };
    return axis(box.min.x, box.max.x, shift.x) && axis(box.min.y, box.max.y, shift.y);
}

EngineRing to_engine_ring(const Ring& ring, const Shift& shift) {
    std::vector<EnginePoint> points;
    points.reserve(ring.size());
    for (const auto& p : ring)
        points.emplace_back(static_cast<Coordinate>(p.x - shift.x), static_cast<Coordinate>(p.y - shift.y));
    EngineRing result;
    result.set(points.begin(), points.end());
    return result;
}

void insert_operand(EngineSet& set, const std::vector<BooleanPolygon>& polygons, const Shift& shift) {
    for (const auto& polygon : polygons) {
        EnginePolygon engine_polygon;
        const EngineRing outer = to_engine_ring(polygon.outer, shift);
        engine_polygon.set(outer.begin(), outer.end());
        std::vector<EngineRing> holes;
        holes.reserve(polygon.holes.size());
        for (const auto& hole : polygon.holes) holes.push_back(to_engine_ring(hole, shift));
        engine_polygon.set_holes(holes.begin(), holes.end());
        set.insert(engine_polygon);
    }
}

Ring from_engine_ring(const EngineRing& ring, const Shift& shift) {
    Ring result;
    result.reserve(ring.size());
    bool overflow = false;
    for (auto it = ring.begin(); it != ring.end(); ++it)
        result.push_back({clamp_to_int64(Int128(it->x()) + shift.x, overflow), clamp_to_int64(Int128(it->y()) + shift.y, overflow)});
    return result;
}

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
                                                 ErrorHandler& error) {
    std::vector<BooleanPolygon> result;
    IntBox box;
    if (!operand_bounds(a, b, box)) return result;
    Shift shift;
    if (!engine_shift(box, shift)) {
        error.set_error("Polygon coordinates span too large a range for boolean operations.");
        return result;
    }

    EngineSet set_a, set_b;
    insert_operand(set_a, a, shift);
    insert_operand(set_b, b, shift);
    using namespace bp::operators;
    EngineSet combined;
    switch (operation) {
        case BooleanOperation::Union: combined = set_a | set_b; break;
        case BooleanOperation::Intersection: combined = set_a & set_b; break;
        case BooleanOperation::Difference: combined = set_a - set_b; break;
        case BooleanOperation::SymmetricDifference: combined = set_a ^ set_b; break;
    }
    std::vector<EnginePolygon> output;
    combined.get(output);

    result.reserve(output.size());
    for (const auto& engine_polygon : output) {
        BooleanPolygon polygon;
        EngineRing outer;
        outer.set(engine_polygon.begin(), engine_polygon.end());
        polygon.outer = from_engine_ring(outer, shift);
        for (auto it = engine_polygon.begin_holes(); it != engine_polygon.end_holes(); ++it)
            polygon.holes.push_back(from_engine_ring(*it, shift));
        result.push_back(std::move(polygon));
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
    const std::vector<BooleanPolygon> output = boolean_polygon_sets(a, b, operation, error);
    std::vector<Polygon> result;
    result.reserve(output.size());
    for (const auto& polygon : output) result.push_back(polygon_from_boolean(polygon, context));
    return result;
}

std::vector<Polygon> polygon_boolean(const std::vector<Polygon>& a, const std::vector<Polygon>& b,
                                     BooleanOperation operation, const GeometryContext& context, ErrorHandler& error) {
    return polygon_boolean(make_boolean_polygons(a), make_boolean_polygons(b), operation, context, error);
}

std::vector<Polygon> polygon_pair_boolean(const Polygon& a, const Polygon& b, BooleanOperation operation,
                                          const GeometryContext& context, ErrorHandler& error) {
    return polygon_boolean(std::vector<BooleanPolygon>{make_boolean_polygon(a)},
                           std::vector<BooleanPolygon>{make_boolean_polygon(b)}, operation, context, error);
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
    using IndexPoint = bg::model::point<int64_t, 2, bg::cs::cartesian>;
    using IndexBox = bg::model::box<IndexPoint>;
    using Entry = std::pair<IndexBox, std::size_t>;
    auto index_box = [](const Polygon& polygon) {
        const IntBox box = outer_bounds(polygon);
        return IndexBox(IndexPoint(box.min.x, box.min.y), IndexPoint(box.max.x, box.max.y));
    };
    std::vector<Entry> entries;
    entries.reserve(b.size());
    for (std::size_t j = 0; j < b.size(); j++)
        if (b[j] && !b[j]->vertices.empty()) entries.emplace_back(index_box(*b[j]), j);
    if (entries.empty()) return false;
    // The packing constructor builds the tree in O(n log n).
    const bgi::rtree<Entry, bgi::rstar<16>> tree(entries.begin(), entries.end());
    for (const auto& polygon : a) {
        if (!polygon || polygon->vertices.empty()) continue;
        for (auto it = tree.qbegin(bgi::intersects(index_box(*polygon))); it != tree.qend(); ++it)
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
