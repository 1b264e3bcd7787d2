/*
 * Works out what a viewer needs per layer and per cell from scene tables that are already filled.
 * Three passes give callbacks to walk_cells, which ends a child it descends into before the parent
 * adds it up, so results rise from the leaves; marks kept between calls let a later start reuse
 * ended cells. The ViewportScene members instead loop over the cells in order and read records
 * through geometry(). Slots draw on one budget, so cell order decides who gets them, and the grid
 * bins of the cells are heads of linked lists in one shared entry array.
 */
#include "viewport/scene/scene_summaries.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "technology/layer_spec.h"
#include "technology/technology.h"

namespace lumo {

namespace {

constexpr uint64_t SATURATED = std::numeric_limits<uint64_t>::max();

// The test uses SATURATED - b, which cannot wrap, because a + b would already have wrapped by the
// time it could be compared.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > SATURATED - b ? SATURATED : a + b; }

uint64_t saturating_multiply(uint64_t a, uint64_t b) {
    // Zero is answered first, since the next test divides by b.
    if (a == 0 || b == 0) return 0;
    return a > SATURATED / b ? SATURATED : a * b;
}

// Unlike saturating_add, an overflow leaves `sum` as it was and is reported, so the caller can
// give up on the cell.
bool checked_add(uint64_t& sum, uint64_t value) {
    if (sum > SATURATED - value) return false;
    sum += value;
    return true;
}

// One cell on the walk's stack: its next placement, the end of its placements and what the pass adds up.
struct WalkFrame {
    uint64_t cell;
    uint64_t next;
    uint64_t end;
    // Each pass gives these two its own meaning: a bounds flag, a geometry and an instance count,
    // or a level in `first` alone. They start at 0 and reach the cell table only when `leave`
    // runs.
    uint64_t first;
    uint64_t second;
};

// Depth first below `start`, iteratively. `enter(frame)` starts a cell (mark 1). For each placement in
// order, a child whose mark is 0 is walked first when `descend(placement)` allows it; then
// `edge(frame, placement)` runs. `leave(frame)` ends the cell (mark 2). Children outside the cell table
// are passed over.
template <class Descend, class Enter, class Edge, class Leave>
void walk_cells(uint64_t start, const std::vector<ViewportCell>& cells, const std::vector<ViewportPlacement>& placements,
                std::vector<uint8_t>& marks, Descend descend, Enter enter, Edge edge, Leave leave) {
    std::vector<WalkFrame> stack;
    const auto push = [&](uint64_t cell) {
        marks[cell] = 1;
        const ViewportRange& range = cells[cell].placement_range;
        // Start and count are both clamped to the placement table, so a range that runs past its
        // end is shortened and one that starts beyond it is empty.
        const uint64_t first = std::min<uint64_t>(range.start, placements.size());
        WalkFrame frame{cell, first, first + std::min<uint64_t>(range.count, placements.size() - first), 0, 0};
        enter(frame);
        stack.push_back(frame);
    };
    push(start);
    while (!stack.empty()) {
        WalkFrame& frame = stack.back();
        if (frame.next < frame.end) {
            const ViewportPlacement& placement = placements[frame.next];
            const uint64_t child = placement.child_cell;
            if (child >= cells.size()) {
                frame.next++;
                continue;
            }
            if (marks[child] == 0 && descend(placement)) {
                // The placement is not advanced here: once the child has ended, the same placement
                // comes up again with mark 2 and goes on to `edge`. The push may also reallocate
                // the stack, so `frame` must not be touched after it.
                push(child);
                continue;
            }
            // Also reached for a child still in progress (mark 1), when placements form a cycle.
            // The walk then ends instead of looping, and `edge` sees what the tables hold for that
            // child so far.
            edge(frame, placement);
            frame.next++;
            continue;
        }
        marks[frame.cell] = 2;
        leave(frame);
        stack.pop_back();
    }
}

}  // namespace

ViewportLayer make_viewport_layer(const Layer& layer, const Technology* technology) {
    ViewportLayer result;
    // The generated colour and pattern are set first and stay unless a specification matches; null
    // specifications are skipped.
    result.layer = layer;
    result.color = make_layer_color(layer, -1);
    result.pattern = uint32_t(random_fill_pattern(layer));
    if (technology)
        for (const auto& [name, spec] : technology->layers)
            if (spec && spec->layer == layer) {
                result.name = name;
                result.description = spec->description;
                result.color = spec->color;
                result.pattern = uint32_t(spec->pattern);
                break;
            }
    return result;
}

// Placements without instances neither raise the flag nor lead the walk into their child, so such
// a child keeps mark 0 until another placement or a later call reaches it.
bool propagate_bounds_valid(uint64_t cell, std::vector<ViewportCell>& cells,
                            const std::vector<ViewportPlacement>& placements, std::vector<uint8_t>& marks) {
    if (marks[cell] == 2) return cells[cell].bounds_valid;
    walk_cells(
        cell, cells, placements, marks, [](const ViewportPlacement& p) { return p.instance_count() > 0; },
        [&](WalkFrame& frame) { frame.first = cells[frame.cell].bounds_valid; },
        [&](WalkFrame& frame, const ViewportPlacement& p) {
            if (p.instance_count() > 0 && cells[p.child_cell].bounds_valid) frame.first = 1;
        },
        [&](WalkFrame& frame) { cells[frame.cell].bounds_valid = frame.first != 0; });
    return cells[cell].bounds_valid;
}

// A cell with geometry of its own counts as one instance of itself. For example, a cell of 5
// records that places a leaf of 10 records 6 times gets 5 + 6 * 10 = 65 records and 1 + 6 * 1 = 7
// instances. Sums and products stick at the 64-bit maximum.
void accumulate_effective_counts(uint64_t cell, std::vector<ViewportCell>& cells,
                                 const std::vector<ViewportPlacement>& placements, std::vector<uint8_t>& marks) {
    if (marks[cell] == 2) return;
    walk_cells(
        cell, cells, placements, marks, [](const ViewportPlacement&) { return true; },
        [&](WalkFrame& frame) {
            frame.first = cells[frame.cell].geometry_range.count;
            frame.second = frame.first > 0 ? 1 : 0;
        },
        [&](WalkFrame& frame, const ViewportPlacement& p) {
            const uint64_t m = p.instance_count();
            const ViewportCell& child = cells[p.child_cell];
            frame.first = saturating_add(frame.first, saturating_multiply(m, child.effective_geometry_count));
            frame.second = saturating_add(frame.second, saturating_multiply(m, child.effective_instance_count));
        },
        [&](WalkFrame& frame) {
            cells[frame.cell].effective_geometry_count = frame.first;
            cells[frame.cell].effective_instance_count = frame.second;
        });
}

// `levels` needs an entry for each cell, as the walk writes there as cells end. A placement with
// no instances still raises the level, because only the link to the child matters.
uint64_t cell_level(uint64_t cell, const std::vector<ViewportCell>& cells,
                    const std::vector<ViewportPlacement>& placements, std::vector<uint64_t>& levels,
                    std::vector<uint8_t>& marks) {
    if (marks[cell] == 2) return levels[cell];
    walk_cells(
        cell, cells, placements, marks, [](const ViewportPlacement&) { return true; }, [](WalkFrame&) {},
        [&](WalkFrame& frame, const ViewportPlacement& p) {
            frame.first = std::max(frame.first, saturating_add(levels[p.child_cell], 1));
        },
        [&](WalkFrame& frame) { levels[frame.cell] = frame.first; });
    return levels[cell];
}

uint32_t viewport_grid_bin(double value, double lo, double hi, uint32_t count) {
    // Written as !(hi > lo) so that a NaN limit gives bin 0 too; the test on t below does the same
    // for a NaN value.
    if (count < 2 || !(hi > lo)) return 0;
    const double t = (value - lo) / (hi - lo);
    if (!(t > 0.0)) return 0;
    if (t >= 1.0) return count - 1;
    // For example, 25 on an axis from 0 to 100 with 8 bins gives t = 0.25 and bin 2.
    return std::min(count - 1, uint32_t(double(count) * t));
}

// The columns follow the aspect ratio and the rows are then rounded up to reach the target. For
// example, 6400 records over 200 by 100 want 100 bins: sqrt(200) rounds up to 15 columns, and 100
// / 15 to 7 rows. h must be above 0, which build_grid_index ensures by passing at least 1.
void viewport_grid_shape(uint64_t geometry_count, double w, double h, uint32_t& columns, uint32_t& rows) {
    const uint64_t target = std::min<uint64_t>(MAX_CELL_GRID_BINS, std::max<uint64_t>(1, (geometry_count + 63) / 64));
    // Beyond 2^40 columns the row count is 1 and the reduction below ends at the same width.
    const double wanted = std::ceil(std::sqrt(w * double(target) / h));
    uint64_t c = wanted >= 1099511627776.0 ? 1099511627776ull : std::max<uint64_t>(1, uint64_t(wanted > 1 ? wanted : 1));
    uint64_t r = std::max<uint64_t>(1, (target + c - 1) / c);
    // Taking one bin off the shorter side (columns when they are not fewer) at a time until the grid fits,
    // done in jumps: each jump ends where single steps would change sides or fit.
    while (c * r > MAX_CELL_GRID_BINS) {
        // For example, a square cell with the full target of 131072 starts at 363 by 362, which is
        // 131406 bins; one jump takes the columns to 362, and 131044 bins fit.
        if (c < r)
            r = std::max(MAX_CELL_GRID_BINS / c, c);
        else
            c = std::max(MAX_CELL_GRID_BINS / r, r - 1);
    }
    columns = uint32_t(c);
    rows = uint32_t(r);
}

// The triangle limit is tested before the edge limit subtracts the triangle bytes, so that
// subtraction cannot wrap, and both limits keep the cost far from overflow. One rectangle with 2
// triangles, 4 edges and 1 run costs 120 + 160 + 16 + 68 = 364 bytes.
bool take_geometry_slot(uint64_t n, uint64_t runs, uint64_t t, uint64_t e, uint64_t& budget) {
    if (n == 0 || n > MAX_SLOT_GEOMETRY || runs < 1 || runs > n || t > SLOT_MESH_BYTES / SLOT_TRIANGLE_BYTES ||
        e > (SLOT_MESH_BYTES - SLOT_TRIANGLE_BYTES * t) / SLOT_EDGE_BYTES)
        return false;
    const uint64_t cost = SLOT_TRIANGLE_BYTES * t + SLOT_EDGE_BYTES * e + SLOT_RUN_BYTES * runs + SLOT_FIXED_BYTES;
    if (cost > budget) return false;
    budget -= cost;
    return true;
}

void ViewportScene::assign_geometry_slots() {
    uint64_t budget = GEOMETRY_SLOT_BUDGET;
    int64_t next = 0;
    // First come, first served: a cell that does not fit gets -1 and takes nothing, so a smaller
    // one after it may still get a slot. Slot numbers are consecutive over the cells that hold
    // one.
    for (ViewportCell& cell : cells) {
        cell.geometry_slot = -1;
        const uint64_t n = cell.geometry_range.count;
        if (n == 0 || n > MAX_SLOT_GEOMETRY) continue;
        uint64_t t = 0, e = 0, runs = 0, previous_layer = 0;
        bool fits = true;
        for (uint64_t j = 0; j < n && fits; j++) {
            const ViewportGeometry record = geometry(cell.geometry_range.start + j);
            fits = checked_add(t, record.triangle_range.count) && checked_add(e, record.edge_range.count);
            // A run is a stretch of neighbouring records on one layer, so layers 3, 3, 5, 3 make
            // three runs.
            if (j == 0 || record.layer != previous_layer) runs++;
            previous_layer = record.layer;
        }
        if (!fits || !take_geometry_slot(n, runs, t, e, budget)) continue;
        cell.geometry_slot = next++;
    }
}

void ViewportScene::build_grid_index() {
    cell_grids.clear();
    grid_bins.clear();
    grid_entries.clear();
    cell_grids.reserve(cells.size());
    for (const ViewportCell& cell : cells) {
        const uint64_t n = cell.geometry_range.count;
        ViewportCellGrid grid;
        grid.bin_start = grid_bins.size();
        grid.entry_start = grid_entries.size();
        if (n == 0) {
            // Empty cells get a grid too, so that cell_grids stays indexed by cell.
            cell_grids.push_back(grid);
            continue;
        }
        const IntBox& box = cell.bounds;
        const double lo_x = double(box.min.x), hi_x = double(box.max.x);
        const double lo_y = double(box.min.y), hi_y = double(box.max.y);
        // The extents are raised to 1 for the shape only. The bins below use the true limits, so
        // on a flat axis viewport_grid_bin puts all records in bin 0.
        viewport_grid_shape(n, std::max(1.0, hi_x - lo_x), std::max(1.0, hi_y - lo_y), grid.columns, grid.rows);
        grid.bin_count = uint64_t(grid.columns) * grid.rows;
        grid_bins.resize(grid_bins.size() + grid.bin_count, VIEWPORT_NO_ENTRY);
        uint64_t large = VIEWPORT_NO_ENTRY;
        for (uint64_t j = cell.geometry_range.start; j < cell.geometry_range.start + n; j++) {
            const IntBox bounds = geometry(j).bounds;
            const uint32_t c0 = viewport_grid_bin(double(bounds.min.x), lo_x, hi_x, grid.columns);
            const uint32_t c1 = viewport_grid_bin(double(bounds.max.x), lo_x, hi_x, grid.columns);
            const uint32_t r0 = viewport_grid_bin(double(bounds.min.y), lo_y, hi_y, grid.rows);
            const uint32_t r1 = viewport_grid_bin(double(bounds.max.y), lo_y, hi_y, grid.rows);
            // A record is listed in every bin its bounds touch while that is at most 4, which
            // limits the entries per record. One across 5 columns and 1 row goes once to the
            // cell's large list, which has to be searched besides the bins.
            if (uint64_t(c1 - c0 + 1) * uint64_t(r1 - r0 + 1) <= 4) {
                for (uint32_t row = r0; row <= r1; row++)
                    for (uint32_t column = c0; column <= c1; column++) {
                        uint64_t& head = grid_bins[grid.bin_start + uint64_t(row) * grid.columns + column];
                        // The new entry links to the old head and then becomes the head, so a list
                        // runs from the highest record to the lowest. Links are positions in the
                        // whole of grid_entries, not relative to entry_start.
                        grid_entries.push_back({j, head});
                        head = grid_entries.size() - 1;
                    }
            } else {
                grid_entries.push_back({j, large});
                large = grid_entries.size() - 1;
            }
        }
        grid.entry_count = grid_entries.size() - grid.entry_start;
        grid.large_list_head = int64_t(large);
        cell_grids.push_back(grid);
    }
}

void ViewportScene::build_cell_layer_lists() {
    cell_layer_lists.assign(cells.size(), {});
    // The cell that last listed each layer, so every layer is kept once per cell.
    std::vector<uint64_t> listed_by(layers.size(), VIEWPORT_NO_ENTRY);
    // Layers are listed in the order in which the cell's records first use them.
    for (uint64_t c = 0; c < cells.size(); c++) {
        const ViewportRange& range = cells[c].geometry_range;
        for (uint64_t j = range.start; j < range.start + range.count; j++) {
            const uint64_t layer = geometry(j).layer;
            // Layer numbers outside the layer table have no slot in `listed_by`, so the cell's own
            // list is searched for them.
            if (layer < listed_by.size()) {
                if (listed_by[layer] == c) continue;
                listed_by[layer] = c;
            } else if (std::find(cell_layer_lists[c].begin(), cell_layer_lists[c].end(), layer) !=
                       cell_layer_lists[c].end()) {
                continue;
            }
            cell_layer_lists[c].push_back(layer);
        }
    }
}

}  // namespace lumo
