/*
 * Finds the convex hull of integer points, leaving the general case to Qhull, which works in
 * doubles. Small inputs come back as they are, oversized ones are halved and the hulls of the
 * halves combined, and exactly collinear ones reduce to two end points. The rest goes through a
 * Qhull context local to the call, and a singular result falls back to the same two end points.
 */
#include <algorithm>
#include <cstdio>

extern "C" {
#include <libqhull_r/qhull_ra.h>
}

#include "geometry/exact.h"
#include "geometry/transform.h"

namespace lumo {

namespace {

// Largest number of points handed to the hull library in one call.
constexpr std::size_t MAX_HULL_POINTS = 2147483631;

// The two end points of collinear input, as the hull of a segment.
std::vector<IntPoint> segment_hull(const std::vector<IntPoint>& points) {
    IntBox box = IntBox::empty();
    for (const auto& p : points) box.add(p);
    // A rising line has points on the min and max corners of its box, a falling one on neither.
    // For (0,5), (2,3), (5,0) the box is (0,0) to (5,5), so the other diagonal is returned.
    const bool touches_corner =
        std::any_of(points.begin(), points.end(), [&](const IntPoint& p) { return p == box.min || p == box.max; });
    if (touches_corner) return {box.min, box.max};
    return {{box.min.x, box.max.y}, {box.max.x, box.min.y}};
}

// Exactly collinear input (the hull library rejects axis-parallel lines as input errors).
bool all_collinear(const std::vector<IntPoint>& points) {
    const IntPoint& first = points[0];
    // A repeat of the first point would give orientation zero with everything, so the line needs a
    // distinct second point.
    auto other = std::find_if(points.begin(), points.end(), [&](const IntPoint& p) { return p != first; });
    if (other == points.end()) return true;
    const IntPoint second = *other;
    return std::all_of(points.begin(), points.end(),
                       [&](const IntPoint& p) { return orientation_sign(first, second, p) == 0; });
}

std::vector<IntPoint> qhull_hull(const std::vector<IntPoint>& points) {
    const std::size_t n = points.size();
    std::vector<coordT> coordinates(2 * n);
    for (std::size_t i = 0; i < n; i++) {
        coordinates[2 * i] = from_database(points[i].x);
        coordinates[2 * i + 1] = from_database(points[i].y);
    }

    QHULL_LIB_CHECK
    qhT context;
    qhT* qh = &context;
    qh_zero(qh, stderr);
    char command[] = "qhull";
    const int exit_code = qh_new_qhull(qh, 2, static_cast<int>(n), coordinates.data(), False, command, nullptr, stderr);

    std::vector<IntPoint> result;
    if (exit_code == 0) {
        const int count = qh->num_vertices;
        result.reserve(count);
        facetT* facet = qh->facet_list;
        vertexT* vertex = nullptr;
        // The facets form a closed cycle, so the vertex count ends the walk.
        for (int i = 0; i < count && facet; i++) {
            facet = qh_nextfacet2d(facet, &vertex);
            if (!vertex) break;
            result.push_back({to_database(vertex->point[0]), to_database(vertex->point[1])});
        }
    } else if (exit_code == qh_ERRsingular) {
        result = segment_hull(points);
    } else {
        result = points;
    }

    // Frees the long memory first, then the short; the vertices must have been copied out by now.
    qh_freeqhull(qh, !qh_ALL);
    int pieces = 0, bytes = 0;
    qh_memfreeshort(qh, &pieces, &bytes);
    if (pieces || bytes)
        std::fprintf(stderr, "Qhull internal warning: did not free %d bytes of long memory (%d pieces)\n", bytes, pieces);
    return result;
}

}  // namespace

std::vector<IntPoint> convex_hull(const std::vector<IntPoint>& points) {
    const std::size_t n = points.size();
    if (n < 4) return points;
    if (n > MAX_HULL_POINTS) {
        const std::size_t half = n / 2;
        std::vector<IntPoint> first = convex_hull(std::vector<IntPoint>(points.begin(), points.begin() + half));
        std::vector<IntPoint> second = convex_hull(std::vector<IntPoint>(points.begin() + half, points.end()));
        first.insert(first.end(), second.begin(), second.end());
        return convex_hull(first);
    }
    if (all_collinear(points)) return segment_hull(points);
    return qhull_hull(points);
}

}  // namespace lumo
