#include "geometry/boolean.h"

#include <algorithm>
#include <limits>

#include <boost/geometry/index/rtree.hpp>

#include "geometry/exact.h"
#include "geometry/index_box.h"
#include "geometry/polygon_sets.h"

namespace lumo {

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

IntBox outer_bounds(const Polygon& polygon) {
    IntBox box = IntBox::empty();
    for (const auto& p : polygon.vertices) box.add(p);
    return box;
}

// An edge of one operand whose box touches the other operand's box.
struct EdgeSpan {
    IntBox box;
    const IntPoint* a;
    const IntPoint* b;
    bool first;
};

// Appends the edges of every ring of `polygon` whose boxes touch `other` (the other operand's box).
void add_edge_spans(const Polygon& polygon, const IntBox& other, bool first, std::vector<EdgeSpan>& spans) {
    auto add_ring = [&](const Ring& ring) {
        for (std::size_t i = 0, n = ring.size(); i < n; i++) {
            const IntPoint& a = ring[i];
            const IntPoint& b = ring[i + 1 == n ? 0 : i + 1];
            const IntBox box{{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)}};
            if (boxes_touch(box, other)) spans.push_back({box, &a, &b, first});
        }
    };
    add_ring(polygon.vertices);
    for (const Ring& hole : polygon.holes) add_ring(hole);
}

bool edges_meet(const EdgeSpan& u, const EdgeSpan& v) {
    return boxes_touch(u.box, v.box) && segments_meet(*u.a, *u.b, *v.a, *v.b);
}

// Pairs of edges below this count are compared directly; more are swept in x.
constexpr std::size_t DIRECT_EDGE_PAIRS = 64;

// Whether a ring of `a` shares a point with a ring of `b` (exact): the edges of each near the other's box,
// then the pairs of those whose x ranges overlap, found by a sweep in x.
bool boundaries_meet(const Polygon& a, const IntBox& box_a, const Polygon& b, const IntBox& box_b) {
    std::vector<EdgeSpan> spans;
    add_edge_spans(a, box_b, true, spans);
    const std::size_t first_count = spans.size();
    if (first_count == 0) return false;
    add_edge_spans(b, box_a, false, spans);
    const std::size_t second_count = spans.size() - first_count;
    if (second_count == 0) return false;
    if (first_count * second_count <= DIRECT_EDGE_PAIRS) {
        for (std::size_t i = 0; i < first_count; i++)
            for (std::size_t j = first_count; j < spans.size(); j++)
                if (edges_meet(spans[i], spans[j])) return true;
        return false;
    }
    // The spans in order of their left ends, as (left end, index) pairs: sorting those is cheaper.
    std::vector<std::pair<int64_t, std::size_t>> order(spans.size());
    for (std::size_t k = 0; k < spans.size(); k++) order[k] = {spans[k].box.min.x, k};
    std::sort(order.begin(), order.end());
    // Spans of each operand begun and possibly not yet ended.
    std::vector<const EdgeSpan*> open_first, open_second;
    for (const auto& [left, index] : order) {
        const EdgeSpan& span = spans[index];
        std::vector<const EdgeSpan*>& others = span.first ? open_second : open_first;
        std::size_t kept = 0;
        for (const EdgeSpan* other : others) {
            if (other->box.max.x < span.box.min.x) continue;
            others[kept++] = other;
            if (edges_meet(span, *other)) return true;
        }
        others.resize(kept);
        (span.first ? open_first : open_second).push_back(&span);
    }
    return false;
}

// Whether `p` lies inside the polygon or on its outer ring: inside or on the outer ring and inside no hole
// (nor on one: a point on a hole's ring is false, though it touches the polygon).
bool inside_polygon(const IntPoint& p, const Polygon& polygon, const IntBox& box) {
    if (p.x < box.min.x || p.x > box.max.x || p.y < box.min.y || p.y > box.max.y) return false;
    if (!point_in_ring(p, polygon.vertices)) return false;
    for (const Ring& hole : polygon.holes)
        if (point_in_ring(p, hole)) return false;
    return true;
}

}  // namespace

bool polygons_intersect(const Polygon& a, const Polygon& b) {
    if (a.vertices.empty() || b.vertices.empty()) return false;
    // Holes lie inside the outer rings, so disjoint boxes settle the question.
    const IntBox box_a = outer_bounds(a), box_b = outer_bounds(b);
    if (!boxes_touch(box_a, box_b)) return false;
    // A first vertex inside the other polygon (or on its boundary) settles it at once. Otherwise, with
    // boundaries apart, one polygon would hold a vertex of the other; they are disjoint (a polygon inside a
    // hole of the other holds none of its vertices).
    if (inside_polygon(a.vertices.front(), b, box_b) || inside_polygon(b.vertices.front(), a, box_a)) return true;
    return boundaries_meet(a, box_a, b, box_b);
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
