// The builder's finish: top cell, reachable cells breadth first, cycles, the scene tables, subtree bounds
// and depth. Every walk over the hierarchy keeps its own stack, however deep the file nests.

#include <algorithm>
#include <cmath>
#include <limits>

#include "viewport/builder/scene_builder.h"
#include "viewport/scene/scene_summaries.h"

namespace lumo {

namespace {

// Turns the builder's collected cells into a ViewportScene whose tables refer to each other by
// index. build_scene drives it: it flushes staging, picks a top cell, lists the cells reached from
// it and rejects cycles, and only then starts emptying the builder's cells into the scene. Two
// numberings meet here, the builder's cell index and the scene's cell index; resolve_child yields
// the first, and the position map in build_scene converts it to the second. Subtree bounds and
// depth come after all tables are filled, because they read children through the scene's own
// placements.
constexpr const char* CYCLE_MESSAGE = "Viewport scene component hierarchy contains a cycle.";

// Converts with saturation, since casting an out-of-range double to an integer is undefined. The
// upper test is against 2^63, which a double holds exactly while 2^63 - 1 is not representable.
// The negated comparisons also catch NaN, which fails the first test and becomes the minimum.
int64_t to_int64(double value) {
    if (!(value > -9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
    if (!(value < 9223372036854775808.0)) return std::numeric_limits<int64_t>::max();
    return int64_t(value);
}

}  // namespace

// A valid child index wins over the name; the default child of all ones is never a valid index, so
// such placements are looked up by cell_name. The result equals cells.size() when nothing matches,
// so callers must test it before indexing.
uint64_t ViewportSceneBuilder::resolve_child(const ViewportBuilderPlacement& placement) const {
    if (placement.child < cells.size()) return placement.child;
    const auto found = cell_by_name.find(placement.cell_name);
    return found == cell_by_name.end() ? cells.size() : found->second;
}

// Returns a builder index, or cells.size() when there is no top cell; an error is set only when a
// requested name is not found. Synthetic cells are refused in both branches.
uint64_t ViewportSceneBuilder::select_top_cell() {
    const uint64_t n = cells.size();
    if (top_cell) {
        const auto found = cell_by_unique_name.find(*top_cell);
        if (found != cell_by_unique_name.end() && !cells[found->second].synthetic) return found->second;
        error->set_error("Viewport top cell '" + *top_cell + "' was not found in the layout.");
        return n;
    }
    std::vector<uint8_t> referenced(n, 0);
    for (const ViewportBuilderCell& cell : cells)
        for (const ViewportBuilderPlacement& placement : cell.placements) {
            const uint64_t child = resolve_child(placement);
            if (child < n) referenced[child] = 1;
        }
    uint64_t best = n;
    // The first pass takes only cells that no placement refers to. The second accepts referenced
    // ones too, for a layout where every ordinary cell is placed somewhere, as in a cycle. Ties go
    // to the smallest unique name, so the choice does not depend on the order of cells.
    for (const bool any : {false, true}) {
        for (uint64_t i = 0; i < n; i++) {
            if (cells[i].synthetic || (!any && referenced[i])) continue;
            if (best == n || cells[i].unique_name < cells[best].unique_name) best = i;
        }
        if (best < n) return best;
    }
    return n;
}

// State is 0 for unvisited, 1 for on the current path and 2 for finished without a cycle. Callers
// pass the same vector for successive starts, so finished subtrees are not walked again. After a
// true result, cells on the path are left at 1, so the vector must not be reused.
bool ViewportSceneBuilder::cycle_from(uint64_t start, std::vector<uint8_t>& state,
                                      const std::function<bool(uint64_t)>& include) const {
    if (state[start] == 2) return false;
    if (state[start] == 1) return true;
    // Frames of (cell, next placement).
    std::vector<std::pair<uint64_t, std::size_t>> stack{{start, 0}};
    state[start] = 1;
    while (!stack.empty()) {
        // These references point into the stack's last frame and dangle after a push or pop. That
        // is why next is advanced before push_back, and state[u] is written before pop_back.
        auto& [u, next] = stack.back();
        const auto& placements = cells[u].placements;
        if (next == placements.size()) {
            state[u] = 2;
            stack.pop_back();
            continue;
        }
        const uint64_t child = resolve_child(placements[next++]);
        if (child >= cells.size() || !include(child) || state[child] == 2) continue;
        if (state[child] == 1) return true;
        state[child] = 1;
        stack.push_back({child, 0});
    }
    return false;
}

bool ViewportSceneBuilder::has_dependency_cycle() const {
    std::vector<uint8_t> state(cells.size(), 0);
    for (uint64_t i = 0; i < cells.size(); i++)
        if (cycle_from(i, state, [](uint64_t) { return true; })) return true;
    return false;
}

// Looks only at cells reached from the top, so a cycle elsewhere in the layout does not stop the
// build; has_dependency_cycle covers all cells.
bool ViewportSceneBuilder::selected_cycle(const std::vector<uint64_t>& order,
                                          const std::unordered_map<uint64_t, uint64_t>& position) const {
    std::vector<uint8_t> state(cells.size(), 0);
    const auto include = [&](uint64_t cell) { return position.contains(cell); };
    for (const uint64_t cell : order)
        if (cycle_from(cell, state, include)) return true;
    return false;
}

// Expects each cell's bounds to hold its own geometry and labels already, and grows them by the
// placed children in post-order. A child is therefore complete before a parent reads it, and a
// shared child is computed once.
bool ViewportSceneBuilder::finish_bounds(ViewportScene& scene) {
    const uint64_t n = scene.cells.size();
    std::vector<uint8_t> state(n, 0);
    std::vector<uint64_t> depth(n, 0);
    std::vector<std::pair<uint64_t, uint64_t>> stack;
    for (uint64_t root = 0; root < n; root++) {
        if (state[root] == 2) continue;
        state[root] = 1;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            auto& [u, next] = stack.back();
            const ViewportRange range = scene.cells[u].placement_range;
            if (next < range.count) {
                const uint64_t v = scene.placements[range.start + next++].child_cell;
                // A child in state 1 is still on the path, which means a cycle; an index outside
                // the table is rejected with the same message.
                if (v >= n || state[v] == 1) {
                    error->set_error(CYCLE_MESSAGE);
                    return false;
                }
                if (state[v] == 0) {
                    state[v] = 1;
                    stack.push_back({v, 0});
                }
                continue;
            }
            // Every child is done: unite their placed boxes.
            ViewportCell& cell = scene.cells[u];
            for (uint64_t k = 0; k < range.count; k++) {
                const ViewportPlacement& q = scene.placements[range.start + k];
                const uint64_t v = q.child_cell;
                // Depth is updated before the skip below, so a child with no bounds or no
                // instances still counts as a level. A cell without placements has depth 0, and
                // its parent at least 1.
                depth[u] = std::max(depth[u], depth[v] + 1);
                const ViewportCell& child = scene.cells[v];
                if (!child.bounds_valid || q.instance_count() == 0) continue;
                const double a = q.rotation * 3.141592653589793 / 180.0;
                // Reflection negates y before the rotation. With scaling 2, rotation 90 and no
                // reflection, a child box from (0,0) to (10,5) becomes (-10,0) to (0,20), apart
                // from tiny cosine residue.
                const double m = q.scaling, r = q.x_reflection ? -m : m;
                const double ca = std::cos(a), sa = std::sin(a);
                double tx0 = INFINITY, ty0 = INFINITY, tx1 = -INFINITY, ty1 = -INFINITY;
                for (unsigned c = 0; c < 4; c++) {
                    const IntPoint p = box_corner(child.bounds, c);
                    const double x = double(p.x), y = double(p.y);
                    const double px = m * ca * x - r * sa * y, py = m * sa * x + r * ca * y;
                    tx0 = std::min(tx0, px);
                    ty0 = std::min(ty0, py);
                    tx1 = std::max(tx1, px);
                    ty1 = std::max(ty1, py);
                }
                // All instances share one transform and differ only in origin, so the box of the
                // origins plus the transformed child box covers them all. Origins from x 100 to
                // 300 with a child spanning -10 to 0 give 90 to 300.
                double ox0 = INFINITY, oy0 = INFINITY, ox1 = -INFINITY, oy1 = -INFINITY;
                const auto add_origin = [&](double x, double y) {
                    ox0 = std::min(ox0, x);
                    oy0 = std::min(oy0, y);
                    ox1 = std::max(ox1, x);
                    oy1 = std::max(oy1, y);
                };
                if (q.explicit_offsets) {
                    for (uint64_t j = 0; j < q.offset_range.count; j++) {
                        const IntPoint d = scene.placement_offsets[q.offset_range.start + j];
                        // The sum is made in 128 bits because origin plus offset can overflow 64
                        // bits.
                        add_origin(double(__int128(q.origin.x) + d.x), double(__int128(q.origin.y) + d.y));
                    }
                } else {
                    // Positions are linear in column and row, so the extremes lie at the grid's
                    // four corners and the inner instances need no visit. Three columns with a
                    // step of 10 from 0 give 0 and 20.
                    for (const uint32_t column : {0u, q.columns - 1})
                        for (const uint32_t row : {0u, q.rows - 1})
                            add_origin(std::round(q.grid_origin.x + column * q.column_step.x + row * q.row_step.x),
                                       std::round(q.grid_origin.y + column * q.column_step.y + row * q.row_step.y));
                }
                // Rounding goes outward, so fractional corners stay inside the box, and
                // coordinates beyond 64 bits saturate.
                const IntBox placed{{to_int64(std::floor(ox0 + tx0)), to_int64(std::floor(oy0 + ty0))},
                                    {to_int64(std::ceil(ox1 + tx1)), to_int64(std::ceil(oy1 + ty1))}};
                grow_bounds(cell.bounds, cell.bounds_valid, placed);
            }
            state[u] = 2;
            stack.pop_back();
        }
    }
    scene.hierarchy_depth = n ? depth[scene.top_cell] : 0;
    return true;
}

std::shared_ptr<ViewportScene> ViewportSceneBuilder::build_scene(bool materialize) {
    // Staging must be flushed first: queued elements reach the cells' counters and bounds only
    // when their batch is taken in.
    if (!flush_staging() || cells.empty()) return nullptr;
    const uint64_t top = select_top_cell();
    if (top >= cells.size()) return nullptr;
    // The list is both the breadth-first queue and the final scene order, so it is walked by index
    // while it grows. If top cell 5 places 2, 7 and 2 again, order becomes 5, 2, 7 with positions
    // 0, 1, 2.
    std::vector<uint64_t> order{top};
    std::unordered_map<uint64_t, uint64_t> position{{top, 0}};
    for (std::size_t i = 0; i < order.size(); i++)
        for (const ViewportBuilderPlacement& placement : cells[order[i]].placements) {
            const uint64_t child = resolve_child(placement);
            if (child >= cells.size()) {
                add_warning("cell '" + placement.cell_name + "' missing in layout");
                continue;
            }
            if (position.try_emplace(child, order.size()).second) order.push_back(child);
        }
    // Checked before anything is released, so a cycle leaves the builder's labels and placements
    // intact. Past this point they are given up, and a second build would not find them.
    if (selected_cycle(order, position)) {
        error->set_error(CYCLE_MESSAGE);
        return nullptr;
    }
    auto scene = std::make_shared<ViewportScene>();
    cell_order = order;
    layer_index.clear();
    for (const Layer& layer : layers) {
        layer_index[layer] = scene->layers.size();
        scene->layers.push_back(make_viewport_layer(layer, technology.get()));
    }
    for (uint64_t i = 0; i < cells.size(); i++)
        if (!position.contains(i)) {
            // Swapping with an empty vector releases the memory, which clear would keep as
            // capacity.
            std::vector<ViewportBuilderLabel>().swap(cells[i].labels);
            std::vector<ViewportBuilderPlacement>().swap(cells[i].placements);
        }
    uint64_t geometry_before = 0;
    for (uint64_t p = 0; p < order.size(); p++) {
        ViewportBuilderCell& c = cells[order[p]];
        ViewportCell cell;
        cell.name = c.unique_name;
        cell.bounds = c.geometry_bounds;
        cell.bounds_valid = c.geometry_bounds_valid;
        cell.geometry_slot = -1;
        if (materialize) {
            const uint64_t first = scene->geometry_records.size();
            // A closed staging file is acceptable only for a chunk without records. The consumer's
            // false, as for a layer missing from layer_index, ends the replay as a failure.
            const bool ok = replay_cell(
                c, [](const ViewportStagedChunk& chunk) { return chunk.records == 0; },
                [&](const StagedGeometry& g) {
                    const auto found = layer_index.find(g.layer);
                    return found != layer_index.end() && append_staged_geometry(*scene, p, found->second, g);
                });
            if (!ok) {
                error->set_error("Unable to read back staged viewport geometry.");
                return nullptr;
            }
            cell.geometry_range = {first, scene->geometry_records.size() - first};
        } else {
            // Records stay staged, so ranges are assigned as if they were laid out in scene order:
            // counts 3, 0 and 5 give starts 0, 3 and 3.
            cell.geometry_range = {geometry_before, c.geometry_count};
            geometry_before += c.geometry_count;
        }
        const uint64_t placements_before = scene->placements.size();
        for (ViewportBuilderPlacement& q : c.placements) {
            const uint64_t child = resolve_child(q);
            if (child >= cells.size()) continue;
            ViewportPlacement placement;
            placement.parent_cell = p;
            // The lookup cannot fail, because the breadth-first walk entered every child that
            // resolves.
            placement.child_cell = position.at(child);
            placement.origin = q.origin;
            placement.rotation = q.rotation;
            placement.scaling = q.scaling;
            placement.x_reflection = q.x_reflection;
            placement.columns = q.columns;
            placement.rows = q.rows;
            placement.spacing = q.spacing;
            placement.explicit_offsets = q.explicit_offsets;
            placement.grid_origin = q.grid_origin;
            placement.column_step = q.column_step;
            placement.row_step = q.row_step;
            // Must be taken before the insert below, while the table's size is still this
            // placement's first offset.
            placement.offset_range = {scene->placement_offsets.size(), q.offsets.size()};
            placement.source_offset = q.source_offset;
            scene->placement_offsets.insert(scene->placement_offsets.end(), q.offsets.begin(), q.offsets.end());
            const uint64_t instances = placement.instance_count();
            // The total saturates instead of wrapping. It adds each placement's own instances
            // without multiplying through the hierarchy.
            scene->instance_count = instances > std::numeric_limits<uint64_t>::max() - scene->instance_count
                                        ? std::numeric_limits<uint64_t>::max()
                                        : scene->instance_count + instances;
            scene->placements.push_back(placement);
        }
        cell.placement_range = {placements_before, scene->placements.size() - placements_before};
        std::vector<ViewportBuilderPlacement>().swap(c.placements);
        const uint64_t labels_before = scene->labels.size();
        for (ViewportBuilderLabel& l : c.labels) {
            ViewportLabel label;
            label.cell = p;
            // Throws unless the label's layer is in layers.
            label.layer = layer_index.at(l.layer);
            label.text = std::move(l.text);
            label.origin = l.origin;
            label.rotation = l.rotation;
            label.scaling = l.scaling;
            label.anchor = l.anchor;
            label.x_reflection = l.x_reflection;
            label.source_offset = l.source_offset;
            // A label adds just its origin point to the bounds, not the extent of its text.
            grow_bounds(cell.bounds, cell.bounds_valid, {l.origin, l.origin});
            scene->labels.push_back(std::move(label));
        }
        cell.label_range = {labels_before, scene->labels.size() - labels_before};
        std::vector<ViewportBuilderLabel>().swap(c.labels);
        scene->cells.push_back(std::move(cell));
    }
    if (!finish_bounds(*scene)) return nullptr;
    if (materialize) {
        scene->assign_geometry_slots();
    } else {
        // Without records in memory, slots are decided from the builder's counters. The number
        // advances only when a slot is taken, so slots stay consecutive while refused cells get
        // -1.
        uint64_t budget = GEOMETRY_SLOT_BUDGET, slot = 0;
        for (uint64_t p = 0; p < order.size(); p++) {
            const ViewportBuilderCell& c = cells[order[p]];
            const uint64_t n = c.geometry_count, r = c.layer_runs, t = c.triangle_total, e = c.edge_total;
            scene->cells[p].geometry_slot = take_geometry_slot(n, r, t, e, budget) ? int64_t(slot++) : -1;
        }
    }
    if (materialize) {
        scene->build_grid_index();
        scene->build_cell_layer_lists();
    }
    std::vector<uint8_t> marks(scene->cells.size(), 0);
    for (uint64_t cell = 0; cell < scene->cells.size(); cell++)
        accumulate_effective_counts(cell, scene->cells, scene->placements, marks);
    return scene;
}

}  // namespace lumo
