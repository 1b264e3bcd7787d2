#pragma once

#include <cstdint>

namespace lumo {

// Largest multiple of step not above value, and smallest not below it (step > 0).
int64_t grid_floor_value(int64_t value, int64_t step);
int64_t grid_ceil_value(int64_t value, int64_t step);

// Straight length of an S bend of two opposite arcs of radius r shifting sideways by a (database units),
// rounded up to the grid; at most 2r.
int64_t ideal_s_bend_length(int64_t offset, int64_t radius, bool meander, int64_t grid);

}  // namespace lumo
