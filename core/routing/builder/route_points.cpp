/*
 * Treats a route as a list of integer points and a line as an orientation code plus one constant.
 * segment_orientation gives the code, line_position the constant, and line_intersection_x2 turns
 * two such pairs back into a point, doubled so that it stays an integer. cut_corner chains them:
 * it crosses two lines, tests the crossing, then simplifies the shortened list and compares route
 * lengths. No state is kept between calls.
 */
#include "routing/builder/route_points.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace lumo {

int64_t line_position(int64_t orientation, const IntPoint& point) {
    switch (orientation) {
        case HORIZONTAL: return point.y;
        case VERTICAL: return point.x;
        case RISING: return point.x - point.y;
        default: return point.x + point.y;
    }
}

int64_t segment_orientation(const IntPoint& p, const IntPoint& q) {
    const int64_t dx = q.x - p.x;
    const int64_t dy = q.y - p.y;
    if (dy == 0) return HORIZONTAL;
    if (dx == 0) return VERTICAL;
    if (dx == dy) return RISING;
    if (dx == -dy) return FALLING;
    return OBLIQUE;
}

// Sorting by code leaves six pairs to solve, each from the line constants alone. The codes must
// differ, as parallel lines have no crossing. For x - y = 1 and x + y = 4 the result is (5, 3),
// which stands for (2.5, 1.5).
IntPoint line_intersection_x2(int64_t o1, int64_t q1, int64_t o2, int64_t q2) {
    if (o1 > o2) {
        std::swap(o1, o2);
        std::swap(q1, q2);
    }
    if (o2 <= VERTICAL) return {2 * q2, 2 * q1};
    if (o1 >= RISING) return {q1 + q2, q2 - q1};
    if (o2 == RISING) {
        if (o1 == HORIZONTAL) return {2 * (q1 + q2), 2 * q1};
        return {2 * q1, 2 * (q1 - q2)};
    }
    if (o1 == HORIZONTAL) return {2 * (q2 - q1), 2 * q1};
    return {2 * q1, 2 * (q2 - q1)};
}

bool dot_not_negative(const IntPoint& u, const IntPoint& v) {
    const __int128 sum = __int128(u.x) * v.x + __int128(u.y) * v.y;
    return sum >= 0;
}

namespace {

bool collinear(const IntPoint& p, const IntPoint& q, const IntPoint& r) {
    const __int128 cross = __int128(q.x - p.x) * (r.y - q.y) - __int128(q.y - p.y) * (r.x - q.x);
    return cross == 0;
}

}  // namespace

void simplify_points(std::vector<IntPoint>& points) {
    // An erase leaves i where it is and never steps back, so an earlier triple can become
    // removable; passes repeat until one removes nothing.
    bool removed = true;
    while (removed) {
        removed = false;
        std::size_t i = 2;
        while (i < points.size()) {
            const IntPoint& p = points[i - 2];
            const IntPoint& q = points[i - 1];
            const IntPoint& r = points[i];
            if (q == p || q == r || collinear(p, q, r)) {
                points.erase(points.begin() + std::ptrdiff_t(i - 1));
                removed = true;
            } else {
                i++;
            }
        }
    }
    // Two equal points on their own make no triple, so the loop above cannot merge them.
    points.erase(std::unique(points.begin(), points.end()), points.end());
}

double route_length(const std::vector<IntPoint>& points) {
    double straight = 0.0;
    double diagonal = 0.0;
    for (std::size_t i = 1; i < points.size(); i++) {
        const int64_t dx = points[i].x - points[i - 1].x;
        const int64_t dy = points[i].y - points[i - 1].y;
        if (dx == 0 || dy == 0)
            straight += double(std::llabs(dx)) + double(std::llabs(dy));
        else
            diagonal += double(std::llabs(dx));
    }
    return diagonal * SQRT2 + straight;
}

bool cut_corner(const std::vector<IntPoint>& points, std::size_t i, int64_t first, int64_t last, const IntBox& box,
                std::vector<IntPoint>& out) {
    if (first == last) return false;
    const IntPoint x2 = line_intersection_x2(first, line_position(first, points[i]), last,
                                             line_position(last, points[i + 3]));
    // An odd doubled coordinate means a crossing halfway between two database units.
    if ((x2.x & 1) != 0 || (x2.y & 1) != 0) return false;
    const IntPoint x{x2.x / 2, x2.y / 2};
    if (x.x < box.min.x || x.x > box.max.x || x.y < box.min.y || x.y > box.max.y) return false;
    // The first segment of the stretch that runs in orientation `first` fixes the direction the
    // new leg must keep; a stretch without one is not tested.
    for (std::size_t k = i; k < i + 3; k++) {
        if (segment_orientation(points[k], points[k + 1]) != first) continue;
        if (!dot_not_negative(x - points[i], points[k + 1] - points[k])) return false;
        break;
    }
    for (std::size_t k = i + 3; k > i; k--) {
        if (segment_orientation(points[k - 1], points[k]) != last) continue;
        if (!dot_not_negative(points[i + 3] - x, points[k] - points[k - 1])) return false;
        break;
    }
    out = points;
    out[i + 1] = x;
    out.erase(out.begin() + std::ptrdiff_t(i + 2));
    simplify_points(out);
    return route_length(points) >= route_length(out);
}

}  // namespace lumo
