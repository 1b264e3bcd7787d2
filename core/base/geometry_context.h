#pragma once

#include <cstdint>

namespace lumo {

// The grid and tolerance a geometric operation works with (database units). The bindings snapshot
// them from the configuration for each call; the core never reads the configuration itself.
struct GeometryContext {
    // Coordinates of new geometry are snapped to multiples of the grid.
    int64_t grid = 100;
    // Largest distance between a curve and the polygonal line that replaces it.
    int64_t tolerance = 500;
};

}  // namespace lumo
