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
    // Threads for polygon-set operations and path outlines; 0 uses every core the process may run on.
    unsigned threads = 0;
    // Polygon-set operations work on groups of polygons that do not interact, one sweep per group.
    // The result is the same geometry either way; off runs one sweep over everything.
    bool partition = true;
};

}  // namespace lumo
