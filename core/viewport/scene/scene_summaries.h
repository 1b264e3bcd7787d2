#pragma once

// Passes over the finished tables of an in-memory scene: layer display records, bounds flags, effective
// counts and levels propagated through the placements, geometry slots, the per-cell grid index and the
// cell layer lists (the last three are ViewportScene members).
//
// The propagation passes walk the placement hierarchy depth first with an explicit stack, however deep.
// Each pass has its own visit marks, one byte per cell (0 new, 1 in progress, 2 done), all 0 at its start;
// a cell met again is not walked again.

#include <cstdint>
#include <memory>
#include <vector>

#include "viewport/scene/viewport_scene.h"

namespace lumo {

class Technology;

// Largest grid of one cell, in bins.
constexpr uint64_t MAX_CELL_GRID_BINS = 131072;
// Resident mesh budget of the geometry slots, in bytes, and the largest cell that may hold a slot.
constexpr uint64_t GEOMETRY_SLOT_BUDGET = 25165808;
constexpr uint64_t MAX_SLOT_GEOMETRY = 4096;
// The resident mesh of a slot: bytes per triangle, edge and run of one layer, and a fixed part; its triangles
// and edges take at most SLOT_MESH_BYTES.
constexpr uint64_t SLOT_TRIANGLE_BYTES = 60;
constexpr uint64_t SLOT_EDGE_BYTES = 40;
constexpr uint64_t SLOT_RUN_BYTES = 16;
constexpr uint64_t SLOT_FIXED_BYTES = 68;
constexpr uint64_t SLOT_MESH_BYTES = 0x800000;

// Takes the cost of a geometry slot from `budget` for a cell of `geometry_count` records in `layer_runs` runs
// of one layer, with `triangles` triangles and `edges` edges. False, the budget unchanged, when such a cell
// holds no slot or the budget is short.
bool take_geometry_slot(uint64_t geometry_count, uint64_t layer_runs, uint64_t triangles, uint64_t edges,
                        uint64_t& budget);

// The display record of a layer: the first of the technology's layer specifications (in name order) with
// the same layer and datatype gives name, description, colour and pattern; without one (or without a
// technology) the name and description are empty, the colour is the layer's generated colour and the
// pattern a hatching (|layer - datatype| mod 14) + 2.
ViewportLayer make_viewport_layer(const Layer& layer, const Technology* technology);

// The cell's bounds_valid after raising it for every child that has content and at least one instance.
bool propagate_bounds_valid(uint64_t cell, std::vector<ViewportCell>& cells,
                            const std::vector<ViewportPlacement>& placements, std::vector<uint8_t>& marks);

// Fills the effective geometry and instance counts of the cell and of every cell below it.
void accumulate_effective_counts(uint64_t cell, std::vector<ViewportCell>& cells,
                                 const std::vector<ViewportPlacement>& placements, std::vector<uint8_t>& marks);

// 0 for a cell without placements, else 1 + the greatest level of its children (instances not counted).
uint64_t cell_level(uint64_t cell, const std::vector<ViewportCell>& cells,
                    const std::vector<ViewportPlacement>& placements, std::vector<uint64_t>& levels,
                    std::vector<uint8_t>& marks);

// The bin of `value` along an axis of `count` bins over [lo, hi] (doubles throughout): 0 for fewer than 2
// bins, an empty axis or a value at or below lo; count - 1 at or above hi.
uint32_t viewport_grid_bin(double value, double lo, double hi, uint32_t count);

// The grid shape of a cell of `geometry_count` records over bounds of width w and height h: about 64
// records per bin, at most MAX_CELL_GRID_BINS bins.
void viewport_grid_shape(uint64_t geometry_count, double w, double h, uint32_t& columns, uint32_t& rows);

}  // namespace lumo
