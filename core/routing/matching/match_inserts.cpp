/*
 * Computes, in closed form, the shape and length of the detours put into one leg of a route. The
 * length functions share one model: a bend adds excess() and a depth leg adds its depth times
 * depth_index(), so insert_depth inverts insert_added_length, and least_insert_lengths is the same
 * formula at depth 2R. The polyline builders work in along and across coordinates through Leg and
 * go back to database units through nearest_database. Nothing is kept between calls.
 */
#include "routing/matching/match_inserts.h"

#include <cmath>

namespace lumo {

namespace {

// A leg from A to B in (along, across) coordinates, in μm.
struct Leg {
    double a_along, a_across, b_along, b_across;
    int axis;

    Leg(const IntPoint& from, const IntPoint& to, int leg_axis) : axis(leg_axis) {
        const DoublePoint a = from_database(from);
        const DoublePoint b = from_database(to);
        a_along = axis == 0 ? a.x : a.y;
        a_across = axis == 0 ? a.y : a.x;
        b_along = axis == 0 ? b.x : b.y;
        b_across = axis == 0 ? b.y : b.x;
    }

    // Multiplies the along offsets, so corners come out in travel order from A to B whichever way
    // the leg runs. A leg without extent counts as -1.
    double direction() const { return b_along > a_along ? 1.0 : -1.0; }

    // Across coordinate of the leg at an along position: on the line through A and B, or A's level when
    // the leg has no extent along.
    double across(double p) const {
        // A slanted leg gets its corners on its own line, so the straights beside an insert keep
        // the slope. The 1e-9 bound keeps the division away from zero.
        if (std::fabs(b_along - a_along) >= 1e-9) return a_across + (b_across - a_across) * (p - a_along) / (b_along - a_along);
        return a_across;
    }

    IntPoint point(double along, double across_value) const {
        const int64_t u = nearest_database(along);
        const int64_t v = nearest_database(across_value);
        return axis == 0 ? IntPoint{u, v} : IntPoint{v, u};
    }
};

// g * nearest(v / g), or v itself without a grid.
double on_grid(double v, double grid) { return grid > 0 ? grid * nearest(v / grid) : v; }

}  // namespace

int64_t nearest_database(double value) {
    constexpr double LIMIT = 4611686018427387904.0;  // 2^62
    const double scaled = nearest(value * double(DATABASE_UNIT));
    // NaN and the limits are sorted out before the cast, because converting a NaN or out-of-range
    // double to int64_t is undefined.
    if (std::isnan(scaled)) return 0;
    if (scaled >= LIMIT) return int64_t(1) << 62;
    if (scaled <= -LIMIT) return -(int64_t(1) << 62);
    return int64_t(scaled);
}

double insert_added_length(bool staircase, double depth, int32_t count, const BendGeometry& geometry) {
    const double e = geometry.excess();
    const double h = geometry.depth_index();
    // The climbs are D and D and the return is 2D, which makes the 4|D|. With e = -4, h = 1 and D
    // = 20 a staircase adds -24 + 80 = 56, and one trombone adds -16 + 40 = 24.
    if (staircase) return 6 * e + 4 * std::fabs(depth) * h;
    const double f = count > 0 ? count : 1;
    return f * 4 * e + f * 2 * std::fabs(depth) * h;
}

double insert_depth(bool staircase, double added, int32_t count, const BendGeometry& geometry) {
    const double e = geometry.excess();
    const double h = geometry.depth_index();
    double depth;
    if (staircase) {
        depth = (added - 6 * e) / (4 * h);
    } else {
        const double f = count > 0 ? count : 1;
        depth = (added - 4 * f * e) / (2 * f * h);
    }
    const double least = 2 * geometry.bend_radius;
    // Written so that a NaN depth fails the comparison and is returned as it is.
    return depth < least ? least : depth;
}

LeastInsertLengths least_insert_lengths(const BendGeometry& geometry) {
    const double e = geometry.excess();
    const double h = geometry.depth_index();
    const double r = geometry.bend_radius;
    return {4 * e + 4 * r * h, 6 * e + 8 * r * h};
}

double min_added_length(uint32_t added_bends, const BendGeometry& geometry) {
    if (added_bends == 0) return 0;
    // Must come before the multiple-of-4 test: -4 passed as unsigned is also divisible by 4.
    if (static_cast<int32_t>(added_bends) < 0) return -1;
    if (added_bends % 4 == 0) return double(added_bends / 4) * least_insert_lengths(geometry).per_trombone;
    if (added_bends == 6) return least_insert_lengths(geometry).staircase;
    return -1;
}

std::vector<IntPoint> trombone_points(const IntPoint& from, const IntPoint& to, double centre, double width,
                                      double depth, int axis, int32_t count, double gap,
                                      const GeometryContext& context) {
    const Leg leg(from, to, axis);
    const double grid = from_database(context.grid);
    const double s = leg.direction();
    const int64_t n = count > 0 ? count : 1;
    const int64_t k = count > 0 ? count - 1 : 0;
    // The width left after k gaps is shared equally: width 30 with two trombones and gap 10 gives
    // 10 each, with centres 10 before and 10 after `centre`.
    const double w = (width - double(k) * gap) / double(n);
    std::vector<IntPoint> points;
    points.reserve(std::size_t(4 * n + 2));
    points.push_back(from);
    double total = 0.0;
    for (int64_t i = 0; i < n; i++) {
        // Rounding the running total instead of each depth keeps the error from adding up. Depth
        // 10.3 on a 0.5 grid gives totals 10.5, 20.5 and 31.0, so the depths are 10.5, 10.0 and
        // 10.5.
        const double d = on_grid(double(i + 1) * depth, grid) - total;
        total += d;
        const double c = (double(i) - double(k) / 2) * (w + gap) * s + centre;
        const double p = c - s * w / 2;
        const double q = c + s * w / 2;
        const double at_p = leg.across(p);
        const double at_q = leg.across(q);
        points.push_back(leg.point(p, at_p));
        points.push_back(leg.point(p, at_p + d));
        points.push_back(leg.point(q, at_q + d));
        points.push_back(leg.point(q, at_q));
    }
    points.push_back(to);
    return points;
}

std::vector<IntPoint> staircase_points(const IntPoint& from, const IntPoint& to, double centre, double width,
                                       double depth, int axis, const GeometryContext& context) {
    const Leg leg(from, to, axis);
    const double grid = from_database(context.grid);
    // Each level is rounded by itself, so both lie on the grid but the steps may differ: depth
    // 10.3 on a 0.5 grid gives levels 10.5 and 20.5, a second step of 10.0.
    const double d1 = on_grid(depth, grid);
    const double d2 = on_grid(2 * depth, grid);
    const double s = leg.direction();
    const double p = centre - s * width / 2;
    const double q = centre + s * width / 2;
    const double at_p = leg.across(p);
    const double at_x = leg.across(centre);
    const double at_q = leg.across(q);
    return {from,
            leg.point(p, at_p),
            leg.point(p, at_p + d1),
            leg.point(centre, at_x + d1),
            leg.point(centre, at_x + d2),
            leg.point(q, at_q + d2),
            leg.point(q, at_q),
            to};
}

}  // namespace lumo
