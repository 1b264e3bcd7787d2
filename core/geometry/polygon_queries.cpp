// Point and edge queries on polygon rings.

#include <cmath>

#include "geometry/exact.h"
#include "geometry/polygon.h"
#include "geometry/polygon_cache.h"

namespace lumo {

// Exact test. Three points on one line count whichever way they run, so a vertex where the ring
// doubles back on itself is collinear too.
bool points_collinear(const IntPoint& p, const IntPoint& q, const IntPoint& r) {
    // (q - p) x (r - q) = (q - p) x (r - p)
    return orientation_sign(p, q, r) == 0;
}

// Nonzero winding number, counted along a ray from x towards larger x. Points on an edge or vertex
// return true, so callers get the closed region.
bool point_in_ring(const IntPoint& x, std::span<const IntPoint> ring) {
    if (ring.empty()) return false;
    const IntPoint* a = &ring.back();
    if (x == *a) return true;
    int winding = 0;
    for (const IntPoint& b : ring) {
        if (b.y == x.y) {
            if (b.x == x.x) return true;
            // Equal x needs no care here: b was compared just above, and a was compared as the
            // previous b or before the loop.
            if (a->y == x.y && (a->x < x.x) == (b.x > x.x)) return true;
        }
        // Half-open rule: an end level with x counts as not below, so a ray through a vertex
        // counts once. With x.y = 5, edge 0 to 5 counts and edge 5 to 10 does not.
        if ((a->y < x.y) != (b.y < x.y)) {
            const bool up = b.y > a->y;
            bool crossing = false;
            if (a->x >= x.x) {
                if (b.x > x.x) {
                    // Both ends lie to the right, so the sign test can be skipped.
                    crossing = true;
                } else {
                    const int d = orientation_sign(x, *a, b);
                    if (d == 0) return true;
                    // An upward edge passes right of x when x, a, b turn left, a downward one when
                    // they turn right.
                    crossing = (d > 0) == up;
                }
            } else if (b.x > x.x) {
                const int d = orientation_sign(x, *a, b);
                if (d == 0) return true;
                crossing = (d > 0) == up;
            }
            if (crossing) winding += up ? 1 : -1;
        }
        a = &b;
    }
    return winding != 0;
}

bool point_in_ring_of(const IntPoint& point, const Ring& ring) { return point_in_ring(point, ring); }

std::size_t remove_collinear_vertices(Ring& ring) {
    const std::size_t n = ring.size();
    if (n <= 3) return 0;
    std::size_t removed = 0;
    // Compacts in place: ring[j - 1 - removed] is the last vertex kept, so a run of collinear
    // vertices is judged from its real start. For (0,0) (1,0) (2,0) (2,2) (0,2), j = 1 is dropped
    // and (2,0) moves to index 1.
    for (std::size_t j = 1; j + 1 < n; j++) {
        if (points_collinear(ring[j - 1 - removed], ring[j], ring[j + 1]))
            removed++;
        else
            ring[j - removed] = ring[j];
    }
    if (removed > 0) {
        ring[n - 1 - removed] = ring[n - 1];
        ring.resize(n - removed);
    }
    // The loop never tests the two vertices at the seam. The last goes first, since the test of
    // the front vertex needs the final last one.
    if (ring.size() > 3 && points_collinear(ring[ring.size() - 2], ring.back(), ring.front())) {
        ring.pop_back();
        removed++;
    }
    if (ring.size() > 3 && points_collinear(ring.back(), ring.front(), ring[1])) {
        ring.erase(ring.begin());
        removed++;
    }
    return removed;
}

std::size_t Polygon::remove_collinear() {
    std::size_t removed = remove_collinear_vertices(vertices);
    for (auto& hole : holes) removed += remove_collinear_vertices(hole);
    // Needed after the edits: bounds_of_holes checks kept boxes by hole count alone, which
    // removing vertices leaves unchanged.
    clear_cache();
    return removed;
}

namespace {

std::vector<IntBox> hole_boxes(const std::vector<Ring>& holes) {
    std::vector<IntBox> boxes;
    boxes.reserve(holes.size());
    for (const auto& hole : holes) {
        IntBox box{};
        if (!hole.empty()) {
            box = IntBox::empty();
            for (const auto& p : hole) box.add(p);
        }
        // Empty holes get a box too, keeping boxes[i] paired with holes[i].
        boxes.push_back(box);
    }
    return boxes;
}

}  // namespace

std::vector<IntBox> Polygon::bounds_of_holes() const {
    Cache& cache = this->cache();
    // Kept boxes of another hole count are stale (holes changed directly): computed afresh, not kept.
    if (cache.ready(Cache::HoleBounds) && cache.hole_bounds.size() == holes.size()) return cache.hole_bounds;
    std::vector<IntBox> boxes = hole_boxes(holes);
    if (cache.claim(Cache::HoleBounds)) {
        cache.hole_bounds = boxes;
        // Published only after the assignment, because readers use hole_bounds once ready() holds.
        cache.publish(Cache::HoleBounds);
    }
    return boxes;
}

namespace {

bool in_box(const IntBox& box, const IntPoint& p) {
    return p.x >= box.min.x && p.x <= box.max.x && p.y >= box.min.y && p.y <= box.max.y;
}

}  // namespace

bool Polygon::in_hole(const IntPoint& point) const {
    if (holes.empty()) return false;
    Cache& cache = this->cache();
    std::vector<IntBox> computed;
    const std::vector<IntBox>* boxes = &cache.hole_bounds;
    // The readiness test must come first, as it guards reading the size. Pointing at the kept
    // boxes avoids a copy per query.
    if (!cache.ready(Cache::HoleBounds) || boxes->size() != holes.size()) {
        computed = bounds_of_holes();
        boxes = &computed;
    }
    for (std::size_t i = 0; i < holes.size(); i++)
        if (in_box((*boxes)[i], point) && point_in_ring(point, holes[i])) return true;
    return false;
}

bool Polygon::contains(const IntPoint& point, ErrorHandler& error) const {
    if (!in_box(box(), point)) return false;
    if (!point_in_ring(point, vertices)) return false;
    // A point on a hole's edge counts as in the hole, so it is not contained, while one on the
    // outer ring is.
    return !in_hole(point);
}

namespace {

DoublePoint unit(double x, double y) {
    const double length = std::sqrt(x * x + y * y);
    if (length < 1e-16) return {x, y};
    return {x / length, y / length};
}

}  // namespace

void ring_straight_edges(const Ring& ring, double angle, std::vector<Segment>& segments) {
    const std::size_t n = ring.size();
    if (n < 3) return;
    const double k = angle > 0 ? std::cos(angle * 3.14159265358979323846 / 180.0) : 2.0;
    std::vector<int> marks(n, 0);
    for (std::size_t i = 0; i < n; i++) {
        const IntPoint& previous = ring[(i + n - 1) % n];
        const IntPoint& vertex = ring[i];
        const IntPoint& next = ring[(i + 1) % n];
        if (orientation_sign(previous, vertex, next) == 0) continue;  // no turn
        // e1 = vertex - previous, e2 = next - vertex
        const DoublePoint e1 = unit(double(Int128(vertex.x) - previous.x), double(Int128(vertex.y) - previous.y));
        const DoublePoint e2 = unit(double(Int128(next.x) - vertex.x), double(Int128(next.y) - vertex.y));
        // The dot product is the cosine of the turn, so 1 marks turns of at least `angle` degrees.
        // At 30, k is about 0.866: a square corner (0) gets 1, a 10 degree turn (0.985) gets -1.
        // Without a positive angle, k = 2 marks every turn.
        marks[i] = k >= e1.x * e2.x + e1.y * e2.y ? 1 : -1;
    }
    std::size_t start = 0;
    while (start < n && marks[start] == 0) start++;
    if (start == n) return;
    std::size_t current = start;
    do {
        std::size_t next = (current + 1) % n;
        while (marks[next] == 0) next = (next + 1) % n;
        // Vertices marked 0 were skipped, so a side split by collinear points comes out as one
        // segment.
        if (marks[current] == 1 && marks[next] == 1) segments.emplace_back(ring[current], ring[next]);
        current = next;
    } while (current != start);
}

std::vector<Segment> Polygon::straight_edges(double angle) const {
    // Each vertex starts at most one segment, so this bounds the result.
    std::size_t total = vertices.size();
    for (const auto& hole : holes) total += hole.size();
    std::vector<Segment> segments;
    segments.reserve(total);
    ring_straight_edges(vertices, angle, segments);
    for (const auto& hole : holes) ring_straight_edges(hole, angle, segments);
    return segments;
}

}  // namespace lumo
