#pragma once

// The walk over the geometries of a cell that its spatial grid places in a box.

#include <unordered_set>

#include "viewport/requests/query_state.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

// Calls visit(g) for the geometries of `cell` that its grid places in `box` (cell coordinates, user
// units), each once; false when the scene failed or the visitor asked to stop.
template <class Visit>
bool visit_geometry_in_box(const ViewportScene& scene, uint64_t cell, const DoubleBox& box, Visit&& visit) {
    if (!scene.is_valid() || cell >= scene.cells.size()) return false;
    const ViewportCell& record = scene.cells[cell];
    const ViewportRange& range = record.geometry_range;
    if (range.count == 0) return true;
    const ViewportCellGrid grid = scene.cell_grid(cell);
    if (!scene.is_valid()) return false;
    if (grid.bin_count == 0) {
        for (uint64_t g = range.start; g < range.start + range.count; g++)
            if (!visit(g)) return false;
        return true;
    }
    const DoubleBox bounds = user_box(record.bounds);
    const uint32_t c0 = grid_bin_index(box.min.x, bounds.min.x, bounds.max.x, grid.columns);
    const uint32_t c1 = grid_bin_index(box.max.x, bounds.min.x, bounds.max.x, grid.columns);
    const uint32_t r0 = grid_bin_index(box.min.y, bounds.min.y, bounds.max.y, grid.rows);
    const uint32_t r1 = grid_bin_index(box.max.y, bounds.min.y, bounds.max.y, grid.rows);
    std::unordered_set<uint64_t> seen;
    const auto walk = [&](uint64_t entry) {
        while (entry != VIEWPORT_NO_ENTRY) {
            const ViewportGridEntry e = scene.grid_entry(entry);
            if (!scene.is_valid()) return false;
            if (seen.insert(e.geometry).second && !visit(e.geometry)) return false;
            entry = e.next;
        }
        return true;
    };
    if (!walk(uint64_t(grid.large_list_head))) return false;
    for (uint32_t row = r0; row <= r1; row++)
        for (uint32_t column = c0; column <= c1; column++) {
            const int64_t head = scene.grid_bin(grid.bin_start + uint64_t(row) * grid.columns + column);
            if (!scene.is_valid()) return false;
            if (!walk(uint64_t(head))) return false;
        }
    return true;
}

}  // namespace lumo
