/*
 * Turns two end points and a list of waypoints into the vertices of an axis-parallel polyline.
 * Waypoints given as single coordinates are first expanded into corners, and walk then joins the
 * corners with moves along alternating axes, merging straight runs and dropping reversals. A path
 * whose end axis alone is fixed is walked from the end and reversed, so that the fixed axis always
 * belongs to the first move tried.
 */
#include "routing/builder/manhattan_path.h"

#include <algorithm>
#include <locale>
#include <sstream>

#include "base/number_format.h"

namespace lumo {

namespace {

int64_t& coordinate(IntPoint& point, int axis) { return axis ? point.y : point.x; }
int64_t coordinate(const IntPoint& point, int axis) { return axis ? point.y : point.x; }

// Corners from coordinates: starting at `origin` on `axis`, each value moves along the current axis and
// the axes alternate; the last corner lines up with `target` on the axis reached.
std::vector<IntPoint> value_corners(const IntPoint& origin, const IntPoint& target, int axis,
                                    const std::vector<int64_t>& values) {
    // With origin (0, 0), target (10, 20), axis 0 and the value 4 the corners are (4, 0) and (4,
    // 20). Without values the only corner is (10, 0).
    std::vector<IntPoint> corners;
    corners.reserve(values.size() + 1);
    IntPoint corner = origin;
    for (int64_t value : values) {
        coordinate(corner, axis) = value;
        corners.push_back(corner);
        axis ^= 1;
    }
    coordinate(corner, axis) = coordinate(target, axis);
    corners.push_back(corner);
    return corners;
}

int direction_of(int64_t from, int64_t to) { return from < to ? 1 : (from > to ? -1 : 0); }

// Visits the corners from the path's single vertex, starting along `axis`: each corner is reached by a
// move along the current axis and then one along the other, which becomes the current axis.
void walk(std::vector<IntPoint>& path, const std::vector<IntPoint>& corners, int axis,
          std::vector<IntPoint>& skipped) {
    IntPoint point = path.back();
    int sign = 0;  // of the last move along `axis`
    // A corner equal to the current point adds nothing, so duplicate waypoints do no harm.
    for (const IntPoint& corner : corners) {
        const int other = axis ^ 1;
        if (coordinate(point, axis) != coordinate(corner, axis)) {
            const int d = direction_of(coordinate(point, axis), coordinate(corner, axis));
            // A sign of 0 cannot match, because d is 1 or -1 here. After a move from (0, 0) to
            // (10, 0), the corner (4, 5) gives the vertices (10, 5) and (4, 5).
            if (d == -sign && coordinate(point, other) != coordinate(corner, other)) {
                // Doubling back: step aside first.
                coordinate(point, other) = coordinate(corner, other);
                path.push_back(point);
                coordinate(point, axis) = coordinate(corner, axis);
                path.push_back(point);
                sign = d;
            } else if (d == -sign) {
                // The corner lies back on the same line, so the last vertex is pulled in to it:
                // (0, 0), (10, 0) and the corner (4, 0) leave (0, 0), (4, 0).
                skipped.push_back(path.back());
                coordinate(point, axis) = coordinate(corner, axis);
                path.back() = point;
                // Taken afresh from the vertex before, since the pull may have stopped short of
                // it, reached it or passed it.
                sign = path.size() < 2 ? 0
                                       : direction_of(coordinate(path[path.size() - 2], axis), coordinate(point, axis));
            } else {
                coordinate(point, axis) = coordinate(corner, axis);
                // Going straight on moves the last vertex instead of adding one, but the path's
                // first vertex has to stay.
                if (path.size() == 1)
                    path.push_back(point);
                else
                    path.back() = point;
                sign = d;
            }
        }
        if (coordinate(point, other) != coordinate(corner, other)) {
            sign = direction_of(coordinate(point, other), coordinate(corner, other));
            coordinate(point, other) = coordinate(corner, other);
            path.push_back(point);
            axis = other;
        }
    }
}

}  // namespace

// Equal ends without waypoints give a single vertex.
ManhattanPath manhattan_path(const ManhattanPathRequest& request) {
    const IntPoint& from = request.from;
    const IntPoint& to = request.to;
    int start_axis = request.start_axis < 0 ? -1 : std::min(request.start_axis, 1);
    const int end_axis = request.end_axis < 0 ? -1 : std::min(request.end_axis, 1);

    std::vector<IntPoint> corners;
    if (request.point_waypoints) {
        corners = request.points;
    } else {
        const std::vector<int64_t>& values = request.values;
        // With both axes free, a first value equal to from.y is read as a y coordinate. It then
        // causes no move, and the next value is an x coordinate.
        if (start_axis < 0 && end_axis < 0)
            start_axis = (values.empty() ? from.x == to.x : from.y == values.front()) ? 1 : 0;
        if (start_axis >= 0) {
            corners = value_corners(from, to, start_axis, values);
        } else {
            // Built from the end.
            corners = value_corners(to, from, end_axis, std::vector<int64_t>(values.rbegin(), values.rend()));
            // Back in order from start to end, as points would be given.
            std::reverse(corners.begin(), corners.end());
        }
    }

    ManhattanPath result;
    std::vector<IntPoint>& path = result.vertices;
    if (start_axis >= 0 || end_axis < 0) {
        path.push_back(from);
        if (end_axis >= 0) {
            // A corner halfway that makes the last segment run along the end axis.
            const IntPoint& last = corners.empty() ? from : corners.back();
            IntPoint middle = to;
            // For end axis 0, a last corner (0, 0) and the target (10, 6) this gives (5, 6), so
            // the path arrives along x. The wider type keeps the sum from overflowing.
            coordinate(middle, end_axis) =
                int64_t((__int128(coordinate(last, end_axis)) + coordinate(to, end_axis)) / 2);
            corners.push_back(middle);
        }
        corners.push_back(to);
        // The target was appended above, so there is a first corner even without waypoints.
        const int axis = start_axis >= 0 ? start_axis : (from.x == corners.front().x ? 1 : 0);
        walk(path, corners, axis, result.skipped);
    } else {
        path.push_back(to);
        std::reverse(corners.begin(), corners.end());
        corners.push_back(from);
        walk(path, corners, end_axis, result.skipped);
        std::reverse(path.begin(), path.end());
    }
    return result;
}

std::string skipped_point_message(const IntPoint& vertex) {
    std::ostringstream out;
    // Keeps the decimal point independent of the global locale.
    out.imbue(std::locale::classic());
    out << "Skipped point ";
    write_vector2(out, from_database(vertex));
    out << " from route";
    return out.str();
}

}  // namespace lumo
