#pragma once

// Boxes for Boost.Geometry R-trees over integer boxes. The trees' packing adds coordinates (box centres),
// which overflows int64 near the ends of the coordinate range, so the index holds the boxes widened to
// doubles; a hit of a query is a candidate, to be checked against the exact boxes with boxes_touch.
// Include only from sources (Boost.Geometry headers).

#include <cmath>
#include <limits>

#include <boost/geometry/core/cs.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>

#include "base/units.h"

namespace lumo {

using IndexPoint = boost::geometry::model::point<double, 2, boost::geometry::cs::cartesian>;
using IndexBox = boost::geometry::model::box<IndexPoint>;

// A double box that contains `box`.
inline IndexBox index_box(const IntBox& box) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return {IndexPoint(std::nextafter(double(box.min.x), -inf), std::nextafter(double(box.min.y), -inf)),
            IndexPoint(std::nextafter(double(box.max.x), inf), std::nextafter(double(box.max.y), inf))};
}

// Closed boxes that share at least a point.
inline bool boxes_touch(const IntBox& a, const IntBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

}  // namespace lumo
