#pragma once

#include <algorithm>
#include <ostream>

#include <gtest/gtest.h>

#include "base/config_settings.h"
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

// Restores the grid and tolerance after a test changes them.
struct ConfigGuard {
    int64_t grid = lumo::config.grid;
    int64_t tolerance = lumo::config.tolerance;
    ~ConfigGuard() {
        lumo::config.grid = grid;
        lumo::config.tolerance = tolerance;
    }
};

// Axis-aligned square ring, counter-clockwise.
inline lumo::Ring square(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

inline lumo::Ring reversed(lumo::Ring ring) {
    std::reverse(ring.begin(), ring.end());
    return ring;
}

// Runs each test on the given grid with the default tolerance, restoring both afterwards.
template <int64_t Grid>
class GeometryTest : public ::testing::Test {
protected:
    ConfigGuard guard;
    lumo::ErrorHandler error;
    void SetUp() override {
        lumo::config.grid = Grid;
        lumo::config.tolerance = 500;
    }
};
