// Atlas recipe plan, cell recipes and the atlas section.

#include "viewport/requests/atlas.h"

#include <algorithm>
#include <cmath>

#include "viewport/requests/transforms.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

// Decides which cells can be composed from their children in an atlas, and writes that plan with a
// summary of each cell. atlas_recipe_plan walks the placement graph depth first under fixed
// budgets, and cached_atlas_plan keeps its result with the scene. write_atlas_section takes the
// cached plan, adds a dominant layer and coverage for each cell from atlas_cell_recipe, and then
// writes placements and their inlined offsets. A cell that is not planned still gets a record,
// without placements.
constexpr uint64_t PLAN_MAX_PLACEMENTS = 4096;
constexpr uint64_t PLAN_BUDGET = 65536;
constexpr uint64_t EXPAND_MAX_OFFSETS = 4096;
constexpr uint64_t EXPAND_BUDGET = 65536;

// Coordinates become doubles before the subtraction, so wide boxes cannot overflow an integer. An
// inverted box has area 0, even when both sides are negative.
double box_area(const IntBox& box) {
    const double w = double(box.max.x) - double(box.min.x), h = double(box.max.y) - double(box.min.y);
    return std::max(0.0, w) * std::max(0.0, h);
}

}  // namespace

// Picks the layer with the largest summed bounding-box area: 30 on layer 2 loses to 20 + 25 on
// layer 5. A cell without geometry, a failed read or a layer index outside the table gives a
// default recipe; the caller has to check the scene to recognise a failed read.
AtlasCellRecipe atlas_cell_recipe(const ViewportScene& scene, const ViewportCell& cell) {
    const uint64_t n = cell.geometry_range.count;
    if (n == 0) return {};
    // A cell without a slot is judged by its first 256 geometry records, which bounds the reads;
    // one with a slot is read in full.
    const uint64_t k = cell.geometry_slot < 0 && n > 256 ? 256 : n;
    std::vector<double> weight;
    double sum = 0;
    for (uint64_t j = 0; j < k; j++) {
        const ViewportGeometry g = scene.geometry(cell.geometry_range.start + j);
        if (!scene.is_valid()) return {};
        if (g.layer >= scene.layers.size()) return {};
        if (weight.size() <= g.layer) weight.resize(g.layer + 1, 0.0);
        const double area = box_area(g.bounds);
        // A shape of zero area still counts as 1 towards its layer, so a cell of degenerate shapes
        // gets a layer. The coverage sum does not include that 1.
        weight[g.layer] += area > 0 ? area : 1;
        sum += area;
    }
    uint64_t best = 0;
    // The strict comparison gives a tie to the lower layer index.
    for (uint64_t i = 1; i < weight.size(); i++)
        if (weight[i] > weight[best]) best = i;
    if (!scene.is_valid() || weight.empty() || best >= scene.layers.size()) return {};
    AtlasCellRecipe recipe;
    recipe.layer = scene.layers[best].layer.layer;
    recipe.datatype = scene.layers[best].layer.datatype;
    recipe.truncated = k != n;
    const double cell_area = box_area(cell.bounds);
    // Overlapping shapes are counted more than once, hence the cap: 30 + 50 in a box of 100 gives
    // 0.8, while 150 gives 1. A truncated sum would understate the cell, so it gets 1 as well.
    if (!recipe.truncated && cell.bounds_valid && cell_area > 0)
        recipe.coverage = float(std::min(sum / cell_area, 1.0));
    else
        recipe.coverage = 1;
    return recipe;
}

// A cell is planned only if each of its children is planned. The search keeps its own stack, so
// deep hierarchies do not consume call stack.
AtlasRecipePlan atlas_recipe_plan(const ViewportScene& scene) {
    AtlasRecipePlan plan;
    const uint64_t n = scene.cells.size();
    plan.cells.assign(n, {});
    // 0 not visited, 1 on the stack, 2 planned, 3 rejected.
    std::vector<uint8_t> state(n, 0);
    const auto plan_cell = [&](uint64_t c) {
        state[c] = 2;
        plan.cells[c].planned = plan.cells[c].atlas_ready = true;
    };
    // Settles the cells that need no search. Leaves are tested first, so a top cell without
    // placements is still planned.
    for (uint64_t c = 0; c < n; c++) {
        const uint64_t e = scene.cells[c].placement_range.count;
        if (e == 0)
            plan_cell(c);
        else if (c == scene.top_cell || e > PLAN_MAX_PLACEMENTS)
            state[c] = 3;
    }
    // b1 is what remains for the placement lists of planned cells and is charged when a cell
    // completes. b2 is what remains for placement reads and is charged even when the cell is
    // rejected later.
    uint64_t b1 = PLAN_BUDGET, b2 = PLAN_BUDGET;
    struct Frame {
        uint64_t cell;
        uint64_t next;
        uint64_t child;
    };
    std::vector<Frame> stack;
    // May reject the cell instead of stacking it. Callers notice this through its state, not
    // through a return value.
    const auto push = [&](uint64_t x) {
        const uint64_t e = scene.cells[x].placement_range.count;
        if (e > b1 || e > b2) {
            state[x] = 3;
            return;
        }
        state[x] = 1;
        stack.push_back({x, 0, VIEWPORT_NO_ENTRY});
    };
    bool stopped = false;
    for (uint64_t r = 0; r < n && !stopped; r++) {
        if (state[r] != 0) continue;
        push(r);
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const uint64_t x = frame.cell;
            // A cell still on the stack can be rejected from below, when a descendant turns out to
            // place it again.
            if (state[x] == 3) {
                stack.pop_back();
                continue;
            }
            if (frame.child != VIEWPORT_NO_ENTRY) {
                if (state[frame.child] != 2) {
                    state[x] = 3;
                    stack.pop_back();
                    continue;
                }
                frame.child = VIEWPORT_NO_ENTRY;
            }
            const uint64_t e = scene.cells[x].placement_range.count;
            if (frame.next == e) {
                // Tested again because the children planned since this cell was pushed have drawn
                // on the same budget.
                if (e > b1) {
                    state[x] = 3;
                } else {
                    b1 -= e;
                    plan_cell(x);
                }
                stack.pop_back();
                continue;
            }
            // Gives up as soon as the rest of the cell can no longer be paid for, saving reads for
            // other cells.
            if (e > b1 || e - frame.next > b2) {
                state[x] = 3;
                stack.pop_back();
                continue;
            }
            b2 -= 1;
            const ViewportPlacement placement = scene.placement(scene.cells[x].placement_range.start + frame.next);
            if (!scene.is_valid()) {
                stopped = true;
                break;
            }
            frame.next += 1;
            const uint64_t y = placement.child_cell;
            if (y >= n) {
                state[x] = 3;
                stack.pop_back();
                continue;
            }
            if (state[y] == 0) {
                // The child is recorded before the push, which may reallocate the stack and leave
                // `frame` dangling.
                frame.child = y;
                push(y);
            } else if (state[y] == 1) {
                // The child is on the stack, so the placements form a cycle. For A, B, C and back
                // to A, C rejects A and itself, B then finds C rejected, and A is popped on its
                // next turn.
                state[y] = 3;
                state[x] = 3;
                stack.pop_back();
            } else if (state[y] == 3) {
                state[x] = 3;
                stack.pop_back();
            }
        }
    }
    if (stopped) {
        // A reader failed: cells still on the search stack are not planned; no placement lists.
        return plan;
    }
    // b1 was reduced by exactly the placements of planned cells, so the difference is the final
    // length.
    plan.placements.reserve(PLAN_BUDGET - b1);
    for (uint64_t c = 0; c < n; c++) {
        AtlasPlanEntry& entry = plan.cells[c];
        entry.first = plan.placements.size();
        const ViewportRange& range = scene.cells[c].placement_range;
        if (entry.planned && range.count > 0) {
            entry.count = range.count;
            // Stores indices into the scene's placements, grouped by cell in cell order rather
            // than in search order.
            for (uint64_t p = range.start; p < range.start + range.count; p++) plan.placements.push_back(p);
        }
    }
    return plan;
}

ViewportBytes write_atlas_section(const ViewportScene& scene, ErrorHandler& error) {
    const uint64_t nc = scene.cells.size();
    if (nc > 0xFFFFFFFFull) {
        error.set_error("Viewport atlas recipe count exceeds the packet limit.");
        return {};
    }
    const std::shared_ptr<const AtlasRecipePlan> shared = scene.cached_atlas_plan();
    if (!scene.report_validation(error)) return {};
    const AtlasRecipePlan& plan = *shared;
    const uint64_t np = plan.placements.size();
    std::vector<uint8_t> expanded(np, 0);
    uint64_t sum = 0;
    for (uint64_t j = 0; j < np; j++) {
        const ViewportPlacement p = scene.placement(plan.placements[j]);
        if (!scene.report_validation(error)) return {};
        const uint64_t offsets = p.explicit_offsets ? p.offset_range.count : 0;
        if (p.child_cell > 0xFFFFFFFFull || offsets > 0xFFFFFFFFull) {
            error.set_error("Viewport atlas placement exceeds the packet limit.");
            return {};
        }
        // Offset lists are inlined first come, first served. With 65000 used, a list of 600 is
        // passed over but a later one of 500 fits. The sum never exceeds the budget, so the
        // subtraction cannot wrap.
        if (p.explicit_offsets && offsets <= EXPAND_MAX_OFFSETS && offsets <= EXPAND_BUDGET - sum) {
            expanded[j] = 1;
            sum += offsets;
        }
    }
    const uint64_t ne = sum;
    ViewportBytes out;
    out.reserve(40 + 72 * nc + 112 * np + 16 * ne);
    // The last four words repeat the plan and expansion limits as literals, so they have to change
    // together with the constants.
    for (uint32_t v : {uint32_t(nc), uint32_t(np), uint32_t(ne), 72u, 112u, 16u, 4096u, 65536u, 4096u, 65536u})
        append_u32(out, v);
    for (uint64_t c = 0; c < nc; c++) {
        const ViewportCell& cell = scene.cells[c];
        if (cell.geometry_slot >= int64_t(0xFFFFFFFFll)) {
            error.set_error("Viewport atlas cell range exceeds the packet limit.");
            return {};
        }
        const AtlasCellRecipe recipe = atlas_cell_recipe(scene, cell);
        if (!scene.report_validation(error)) return {};
        const auto box = cell.bounds_valid ? box_to_user_units(cell.bounds) : std::array<double, 4>{0, 0, 0, 0};
        for (double v : box) append_f64(out, v);
        append_u32(out, cell.geometry_slot < 0 ? 0xFFFFFFFFu : uint32_t(cell.geometry_slot));
        append_u32(out, recipe.layer);
        append_u32(out, recipe.datatype);
        const AtlasPlanEntry& entry = plan.cells[c];
        // A planned cell with valid bounds, geometry and a slot, not truncated, gives 1 + 2 + 4 +
        // 16 = 23.
        const uint32_t flags = (cell.bounds_valid ? 1u : 0u) | (cell.geometry_range.count > 0 ? 2u : 0u) |
                               (cell.geometry_slot >= 0 ? 4u : 0u) | (recipe.truncated ? 8u : 0u) |
                               (entry.planned ? 16u : 0u);
        append_u32(out, flags);
        append_u32(out, uint32_t(entry.first));
        append_u32(out, uint32_t(entry.count));
        append_u64(out, cell.geometry_range.count);
        append_f32(out, recipe.coverage);
        append_u32(out, 0);
    }
    // Running start in the offset table. It matches only because the last loop visits the expanded
    // placements in this same order; lists of 3 and 5 start at 0 and 3.
    uint64_t first_expanded = 0;
    for (uint64_t j = 0; j < np; j++) {
        const ViewportPlacement p = scene.placement(plan.placements[j]);
        if (!scene.report_validation(error)) return {};
        const uint64_t count = expanded[j] ? p.offset_range.count : 0;
        append_u32(out, uint32_t(p.child_cell));
        append_u32(out, p.explicit_offsets ? 1 : 0);
        // The value 2 marks an explicit list that was not inlined. Its full length is still
        // written below, next to an inlined count of 0.
        append_u32(out, p.explicit_offsets && !expanded[j] ? 2 : 1);
        append_u32(out, uint32_t(expanded[j] ? first_expanded : 0));
        append_u32(out, uint32_t(count));
        append_u32(out, uint32_t(p.explicit_offsets ? p.offset_range.count : 0));
        append_u32(out, p.columns);
        append_u32(out, p.rows);
        const ViewportTransform L = placement_linear(p);
        for (double v : {L.a, L.c, L.b, L.d}) append_f64(out, v);
        if (p.explicit_offsets) {
            append_f64(out, double(p.origin.x) * 1e-5);
            append_f64(out, double(p.origin.y) * 1e-5);
        } else {
            append_f64(out, p.grid_origin.x / DBU_PER_USER_UNIT);
            append_f64(out, p.grid_origin.y / DBU_PER_USER_UNIT);
        }
        for (double v : {p.column_step.x, p.column_step.y, p.row_step.x, p.row_step.y})
            append_f64(out, v / DBU_PER_USER_UNIT);
        first_expanded += count;
    }
    for (uint64_t j = 0; j < np; j++) {
        if (!expanded[j]) continue;
        const ViewportPlacement p = scene.placement(plan.placements[j]);
        for (uint64_t l = 0; l < p.offset_range.count; l++) {
            IntPoint origin;
            // The computed origin is discarded: the call only tests that the element's position
            // can be formed, while the packet receives the plain offset.
            if (!scene.placement_element_origin(p, 0, 0, l, origin)) {
                if (scene.report_validation(error))
                    error.set_error("Viewport atlas placement exceeds the packet limit.");
                return {};
            }
            const IntPoint offset = scene.placement_offset(p.offset_range.start + l);
            append_f64(out, double(offset.x) / DBU_PER_USER_UNIT);
            append_f64(out, double(offset.y) / DBU_PER_USER_UNIT);
        }
    }
    if (!scene.report_validation(error)) return {};
    return out;
}

// The lock is held while planning, so simultaneous callers wait and share one plan. The planner
// must not call back into this method, since the mutex is not recursive.
std::shared_ptr<const AtlasRecipePlan> ViewportScene::cached_atlas_plan() const {
    std::lock_guard<std::mutex> lock(atlas_plan_mutex_);
    if (atlas_plan_) return atlas_plan_;
    auto plan = std::make_shared<AtlasRecipePlan>(atlas_recipe_plan(*this));
    // A plan cut short by a failed reader is not kept.
    if (is_valid()) atlas_plan_ = plan;
    return plan;
}

}  // namespace lumo
