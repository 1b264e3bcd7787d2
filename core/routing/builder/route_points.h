#pragma once

// Octilinear point lists of electrical routes: router lines, exact turn tests, clean-up, length and the
// replacement of a corner by the crossing of its neighbouring segments. Integer coordinates (database
// units) within +-2^52, so that sums and doubled values stay exact.

#include <cstdint>
#include <vector>

#include "base/units.h"

namespace lumo {

// Orientation codes of router lines and route segments; the position (line constant) of a point (x, y)
// is y, x, x - y and x + y for the first four.
constexpr int64_t HORIZONTAL = 0;
constexpr int64_t VERTICAL = 1;
constexpr int64_t RISING = 2;
constexpr int64_t FALLING = 3;
constexpr int64_t OBLIQUE = 4;

constexpr double SQRT2 = 1.4142135623730951;

// The position of a point on a line of the orientation (0 to 3).
int64_t line_position(int64_t orientation, const IntPoint& point);
// Orientation of the segment p -> q: 0 for equal y (a zero-length segment included), 1 for equal x, 2 and 3
// for the diagonals, 4 otherwise.
int64_t segment_orientation(const IntPoint& p, const IntPoint& q);
// Twice the crossing point of two lines of different orientations (exact at half-integer crossings).
IntPoint line_intersection_x2(int64_t o1, int64_t q1, int64_t o2, int64_t q2);
// u . v >= 0, exact.
bool dot_not_negative(const IntPoint& u, const IntPoint& v);
// Removes repeated points, collinear interior points and doubling-back points (the ends stay).
void simplify_points(std::vector<IntPoint>& points);
// Straight segments count |dx| + |dy|, all others |dx| * sqrt(2).
double route_length(const std::vector<IntPoint>& points);
// Replaces points i + 1 and i + 2 by the crossing of the line of orientation `first` through point i and
// the line of orientation `last` through point i + 3 (inside `box`, edges included, on whole numbers,
// without reversing the stretch's segments of those orientations). `out` holds the simplified new list
// once the crossing passes those tests; true when it is not longer than `points`.
bool cut_corner(const std::vector<IntPoint>& points, std::size_t i, int64_t first, int64_t last, const IntBox& box,
                std::vector<IntPoint>& out);

}  // namespace lumo
