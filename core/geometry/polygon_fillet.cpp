// Rounding polygon corners with circular arcs.

#include <cmath>
#include <numbers>

#include "geometry/exact.h"
#include "geometry/polygon.h"
#include "geometry/transform.h"

namespace lumo {

// Works corner by corner on a copy without collinear vertices; `ring` is assigned only on the
// successful exits. Each corner becomes either its own vertex or a run of arc points from the
// incoming edge to the outgoing one.
bool fillet_ring(Ring& ring, double radius, const GeometryContext& context) {
    Ring input = ring;
    remove_collinear_vertices(input);
    const std::size_t n = input.size();
    if (n < 3) {
        ring = std::move(input);
        return true;
    }
    const double tolerance = double(context.tolerance);
    Ring output;
    output.reserve(4 * n);
    for (std::size_t i = 0; i < n; i++) {
        const IntPoint& a = input[(i + n - 1) % n];
        const IntPoint& p = input[i];
        const IntPoint& b = input[(i + 1) % n];
        // The differences are taken in 128 bits because two far-apart 64-bit coordinates could
        // overflow when subtracted.
        const double in_x = double(Int128(p.x) - a.x), in_y = double(Int128(p.y) - a.y);
        const double out_x = double(Int128(b.x) - p.x), out_y = double(Int128(b.y) - p.y);
        const double l_in = std::sqrt(in_x * in_x + in_y * in_y);
        const double l_out = std::sqrt(out_x * out_x + out_y * out_y);
        if (l_in < 2 * tolerance || l_out < 2 * tolerance) {
            output.push_back(p);
            continue;
        }
        const DoublePoint u{in_x / l_in, in_y / l_in};
        const DoublePoint w{out_x / l_out, out_y / l_out};
        const double q = u.x * w.x + u.y * w.y;
        // q is the cosine of the turn. Near 1 or -1 the edges are parallel, and the divisor
        // `scale` below would approach zero.
        if (1.0 - std::fabs(q) < 1e-10) {
            output.push_back(p);
            continue;
        }
        const double theta = std::acos(q);
        const double t = std::tan(theta / 2);
        double r = radius;
        // An arc uses t * r of each edge, and a corner may take at most half an edge, so
        // neighbouring arcs cannot overlap. With a right angle (t = 1), radius 10 and edges of 12
        // and 8, r drops to 6 here and to 4 on the next line.
        if (t * radius > l_in / 2) r = (l_in / 2) / t;
        if (std::min(t * radius, l_in / 2) > l_out / 2) r = (l_out / 2) / t;
        if (r < tolerance) {
            output.push_back(p);
            continue;
        }
        const double bx = w.x - u.x, by = w.y - u.y;
        const double scale = std::sqrt(bx * bx + by * by) * std::cos(theta / 2);
        // Has length 1 / cos(theta / 2), so r times it reaches the centre of the circle touching
        // both edges.
        const DoublePoint bisector{bx / scale, by / scale};
        const DoublePoint centre{double(p.x) + r * bisector.x, double(p.y) + r * bisector.y};
        const double a0 = std::atan2(-u.y * t - bisector.y, -u.x * t - bisector.x);
        double a1 = std::atan2(w.y * t - bisector.y, w.x * t - bisector.x);
        // Takes the short way round, so the sweep's sign follows the turn and reflex corners work
        // too.
        if (a1 - a0 > std::numbers::pi)
            a1 -= 2 * std::numbers::pi;
        else if (a1 - a0 < -std::numbers::pi)
            a1 += 2 * std::numbers::pi;
        const double sweep = a1 - a0;
        uint64_t k = arc_segment_count(sweep, r, context.tolerance);
        // Both tangent points are needed, and k - 1 divides below.
        if (k < 2) k = 2;
        if (k > MAX_OUTLINE_POINTS - output.size()) return false;
        for (uint64_t j = 0; j < k; j++) {
            const double alpha = double(j) * sweep / double(k - 1) + a0;
            output.push_back({round_to_int64(std::cos(alpha) * r + centre.x), round_to_int64(std::sin(alpha) * r + centre.y)});
        }
    }
    // Arcs that each take half of a shared edge meet at its midpoint and produce that point twice.
    remove_repeated_vertices(output);
    ring = std::move(output);
    return true;
}

void Polygon::fillet(int64_t radius, const GeometryContext& context, ErrorHandler& error) {
    if (radius <= 0) return;
    // Kept for rollback: the outer ring may already be rounded when a hole fails.
    Ring kept_outer = vertices;
    std::vector<Ring> kept_holes = holes;
    bool within_limit = fillet_ring(vertices, double(radius), context);
    for (auto& hole : holes) within_limit = within_limit && fillet_ring(hole, double(radius), context);
    if (!within_limit) {
        vertices = std::move(kept_outer);
        holes = std::move(kept_holes);
        clear_cache();
        report_outline_limit(error);
        return;
    }
    if (holes.empty()) {
        snap_to_grid(context.grid);
        return;
    }
    clear_cache();
    // A rounded outer corner can cut into a nearby hole, so the rings are combined again before
    // they are accepted.
    if (normalize(context)) {
        snap_to_grid(context.grid);
        return;
    }
    vertices = std::move(kept_outer);
    holes = std::move(kept_holes);
    clear_cache();
    error.warning("Fillet radius invalidated polygon holes; polygon unchanged.");
}

}  // namespace lumo
