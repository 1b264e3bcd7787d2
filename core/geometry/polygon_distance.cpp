#include "geometry/polygon_distance.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/points_box.h"
#include "geometry/exact.h"

namespace lumo {

namespace {

// Coordinates below this magnitude keep their differences and squared lengths well inside double precision.
constexpr int64_t RANGE = int64_t(1) << 46;
// Grid steps added to a reach for the rounding of grown vertices and of the set operations that follow.
constexpr double ROUNDING_STEPS = 4.0;

bool in_range(const IntBox& box) {
    return -RANGE < box.min.x && box.max.x < RANGE && -RANGE < box.min.y && box.max.y < RANGE;
}

// Distance between two boxes along the axes, squared (0 when they meet).
double box_gap_squared(const IntBox& a, const IntBox& b) {
    const double dx = double(std::max({int64_t(0), b.min.x - a.max.x, a.min.x - b.max.x}));
    const double dy = double(std::max({int64_t(0), b.min.y - a.max.y, a.min.y - b.max.y}));
    return dx * dx + dy * dy;
}

// Whether the box of segment ab, widened by r, meets the box.
bool segment_near_box(const IntPoint& a, const IntPoint& b, const IntBox& box, double r) {
    return double(std::min(a.x, b.x)) - r <= double(box.max.x) && double(box.min.x) <= double(std::max(a.x, b.x)) + r &&
           double(std::min(a.y, b.y)) - r <= double(box.max.y) && double(box.min.y) <= double(std::max(a.y, b.y)) + r;
}

// Squared distance from p to segment ab (coordinates in range: the differences are exact doubles).
double point_segment_squared(const IntPoint& p, const IntPoint& a, const IntPoint& b) {
    const double ux = double(b.x - a.x), uy = double(b.y - a.y);
    const double px = double(p.x - a.x), py = double(p.y - a.y);
    const double length = ux * ux + uy * uy;
    double t = length > 0 ? (px * ux + py * uy) / length : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    const double dx = px - t * ux, dy = py - t * uy;
    return dx * dx + dy * dy;
}

bool segments_within(const IntPoint& a, const IntPoint& b, const IntPoint& c, const IntPoint& d, double r2) {
    if (segments_meet(a, b, c, d)) return true;
    return point_segment_squared(a, c, d) <= r2 || point_segment_squared(b, c, d) <= r2 ||
           point_segment_squared(c, a, b) <= r2 || point_segment_squared(d, a, b) <= r2;
}

void add_turn_factors(const Ring& ring, double& factor) {
    // Unit directions of the edges of non-zero length, in order.
    std::vector<std::pair<double, double>> directions;
    directions.reserve(ring.size());
    for (std::size_t i = 0, n = ring.size(); i < n; i++) {
        const IntPoint& a = ring[i];
        const IntPoint& b = ring[i + 1 == n ? 0 : i + 1];
        if (a == b) continue;
        const double dx = double(b.x) - double(a.x), dy = double(b.y) - double(a.y);
        const double length = std::hypot(dx, dy);
        directions.emplace_back(dx / length, dy / length);
    }
    const double limit = OFFSET_MITRE_LIMIT;
    for (std::size_t i = 0, n = directions.size(); i < n; i++) {
        const auto& [ux, uy] = directions[i == 0 ? n - 1 : i - 1];
        const auto& [vx, vy] = directions[i];
        // A mitre ends at sqrt(2 / (1 + cos turn)) times the distance; beyond the limit the corner is squared.
        const double c = 1.0 + ux * vx + uy * vy;
        const double f = c * limit * limit > 2.0 ? std::sqrt(2.0 / c) : limit;
        factor = std::max(factor, std::min(f, limit));
    }
}

}  // namespace

double growth_reach(const Polygon& polygon, int64_t distance, bool round_joins, int64_t grid) {
    const double d = std::fabs(double(distance));
    double factor = 1.0;
    if (!round_joins && d > 0) {
        add_turn_factors(polygon.vertices, factor);
        for (const Ring& hole : polygon.holes) add_turn_factors(hole, factor);
        // Directions and cosines carry rounding of a few units in the last place.
        factor *= 1.0 + 1e-9;
    }
    return factor * d + ROUNDING_STEPS * double(std::max<int64_t>(grid, 1)) + ROUNDING_STEPS;
}

bool polygons_apart(const Polygon& a, const Polygon& b, double reach, const IntBox* a_box, const IntBox* b_box) {
    const Ring& p = a.vertices;
    const Ring& q = b.vertices;
    if (!a.holes.empty() || !b.holes.empty() || p.size() < 3 || q.size() < 3 || !(reach >= 0) || !std::isfinite(reach))
        return false;
    const IntBox pb = a_box ? *a_box : points_box(p), qb = b_box ? *b_box : points_box(q);
    if (!in_range(pb) || !in_range(qb)) return false;
    const double r2 = reach * reach;
    if (box_gap_squared(pb, qb) > r2) return true;
    // The edges of each ring that come near the other's box, then the pairs of those whose x ranges
    // (the first ones' widened a little beyond the reach) overlap, found by a sweep in x.
    struct Span {
        double lo, hi;
        std::size_t edge;
        bool first;
    };
    const double margin = reach + 1.0 + reach * 1e-9;
    std::vector<Span> spans;
    bool any_first = false, any_second = false;
    for (std::size_t i = 0, n = p.size(); i < n; i++) {
        const IntPoint& a0 = p[i];
        const IntPoint& a1 = p[i + 1 == n ? 0 : i + 1];
        if (!segment_near_box(a0, a1, qb, reach)) continue;
        spans.push_back({double(std::min(a0.x, a1.x)) - margin, double(std::max(a0.x, a1.x)) + margin, i, true});
        any_first = true;
    }
    for (std::size_t j = 0, m = q.size(); j < m; j++) {
        const IntPoint& b0 = q[j];
        const IntPoint& b1 = q[j + 1 == m ? 0 : j + 1];
        if (!segment_near_box(b0, b1, pb, reach)) continue;
        spans.push_back({double(std::min(b0.x, b1.x)), double(std::max(b0.x, b1.x)), j, false});
        any_second = true;
    }
    if (any_first && any_second) {
        std::sort(spans.begin(), spans.end(), [](const Span& u, const Span& v) { return u.lo < v.lo; });
        // Whether edge i of p and edge j of q come within the reach.
        const auto close = [&](std::size_t i, std::size_t j) {
            const IntPoint& a0 = p[i];
            const IntPoint& a1 = p[i + 1 == p.size() ? 0 : i + 1];
            const IntPoint& b0 = q[j];
            const IntPoint& b1 = q[j + 1 == q.size() ? 0 : j + 1];
            IntBox edge = IntBox::empty();
            edge.add(a0);
            edge.add(a1);
            return segment_near_box(b0, b1, edge, reach) && segments_within(a0, a1, b0, b1, r2);
        };
        // Spans of each side begun and possibly not yet ended.
        std::vector<const Span*> open_first, open_second;
        for (const Span& span : spans) {
            std::vector<const Span*>& others = span.first ? open_second : open_first;
            std::size_t kept = 0;
            for (const Span* other : others) {
                if (other->hi < span.lo) continue;
                others[kept++] = other;
                if (span.first ? close(span.edge, other->edge) : close(other->edge, span.edge)) return false;
            }
            others.resize(kept);
            (span.first ? open_first : open_second).push_back(&span);
        }
    }
    // The outlines are apart: one lies inside the other, or they are disjoint.
    return !point_in_ring(q[0], p) && !point_in_ring(p[0], q);
}

}  // namespace lumo
