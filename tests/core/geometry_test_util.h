#pragma once

#include <algorithm>
#include <ostream>

#include <gtest/gtest.h>

#include "base/geometry_context.h"
#include "base/error_handler.h"
#include "base/units.h"
#include "geometry/polygon.h"

namespace lumo {

template <class T>
void PrintTo(const Vector<T, 2>& p, std::ostream* out) {
    *out << "(" << p.x << ", " << p.y << ")";
}

template <class T>
void PrintTo(const Box<T, 2>& b, std::ostream* out) {
    *out << "[(" << b.min.x << ", " << b.min.y << "), (" << b.max.x << ", " << b.max.y << ")]";
}

}  // namespace lumo

// Axis-aligned square ring, counter-clockwise.
inline lumo::Ring square(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

inline lumo::Ring reversed(lumo::Ring ring) {
    std::reverse(ring.begin(), ring.end());
    return ring;
}

// Runs each test on the given grid with the default tolerance (a test may change its `context`).
template <int64_t Grid>
class GeometryTest : public ::testing::Test {
protected:
    lumo::GeometryContext context{Grid, 500};
    lumo::ErrorHandler error;
};
