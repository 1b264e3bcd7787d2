#pragma once

// The topmost visible geometry under a point of the top cell, and the composed occurrence transforms of
// a cell below the top cell.

#include <cstdint>
#include <vector>

#include "base/units.h"
#include "viewport/requests/transforms.h"

namespace lumo {

class ErrorHandler;
class ViewportScene;
struct ViewportCell;
struct ViewportPlacement;

struct ViewportPickResult {
    uint64_t cell = 0;
    uint64_t geometry = 0;
    uint64_t layer = 0;
    // Placements between the top cell and the hit cell instance.
    uint64_t depth = 0;
    // The geometry's bounds mapped to top-cell coordinates (user units).
    DoubleBox aabb{};
    std::vector<uint64_t> placement_path;
    // Per level: the explicit offset's index, or row x columns + column.
    std::vector<uint64_t> repetition_path;
};

// The box, in the parent's user units, outside which no instance of a grid placement can hold a point: the
// box of the grid's origins grown by the child's reach (the largest distance of its bounds from its origin,
// times the scaling) and a rounding margin.
DoubleBox grid_reach_box(const ViewportPlacement& placement, const ViewportCell& child);

// Points on an edge or a vertex are inside; a shared edge splits exactly between its two triangles.
bool point_in_triangle(const DoublePoint& p, const DoublePoint& a0, const DoublePoint& a1, const DoublePoint& a2);

// Most occurrence transforms composed per list.
constexpr uint64_t VIEWPORT_MAX_OCCURRENCES = 2000;

// `transforms` each followed by every instance of `placement` (linear part, then the instance origin), at
// most 2000; `overflow` (when given) is set when more were due. False when an instance origin fails.
bool compose_placement_transforms(const ViewportScene& scene, const std::vector<ViewportTransform>& transforms,
                                  const ViewportPlacement& placement, std::vector<ViewportTransform>& out,
                                  bool* overflow);

// The transforms of the first 2000 occurrences of `cell` below the top cell (the identity for the top cell
// itself, none for a cell it does not reach), in placement order; false after reporting an error.
bool cell_occurrence_transforms(const ViewportScene& scene, uint64_t cell, std::vector<ViewportTransform>& out,
                                ErrorHandler& error);

}  // namespace lumo
