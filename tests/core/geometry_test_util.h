#pragma once

#include <ostream>

#include "base/config_settings.h"
#include "base/units.h"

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
