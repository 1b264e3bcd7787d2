#pragma once

// Cheap clearance questions on polygon pairs, answered from their edges: they let collision checks skip the
// offset and boolean engines for pairs that are plainly far apart.

#include <cstdint>

#include "geometry/polygon.h"

namespace lumo {

// The mitre limit of grown polygons: a mitred corner ends within this many times the growth distance.
constexpr double OFFSET_MITRE_LIMIT = 5.0;

// How far beyond the polygon its outline grown by `distance` (database units, not negative) can reach:
// edges move out by the distance, mitred corners by the distance over the cosine of half their turn (at
// most the mitre limit; a squared corner by at most sqrt(2) times), round joins by the distance. Includes
// the rounding of the grown vertices and of later set operations on a grid of `grid` database units.
double growth_reach(const Polygon& polygon, int64_t distance, bool round_joins, int64_t grid);

// Whether two polygons are further apart than `reach` (database units): no edge of one comes within
// `reach` of an edge of the other and neither lies inside the other. False whenever it is not certain
// (holes, fewer than three vertices, coordinates beyond 2^46). The boxes of the outer rings may be given.
bool polygons_apart(const Polygon& a, const Polygon& b, double reach, const IntBox* a_box = nullptr,
                    const IntBox* b_box = nullptr);

}  // namespace lumo
