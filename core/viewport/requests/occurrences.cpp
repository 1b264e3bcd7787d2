// Occurrence transforms of a cell below the top cell, composed placement by placement on an explicit stack.

#include <cmath>

#include "base/error_handler.h"
#include "viewport/requests/pick.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

// Lists every transform under which a target cell appears below the top cell, up to
// VIEWPORT_MAX_OCCURRENCES. A reverse flood over parent links first marks the cells that lead to
// the target; a depth-first walk from the top then enters only those. Each level multiplies its
// list of transforms by the instances of the next placement, and lists that arrive at the target
// are appended to the result. Reaching the limit ends the work quietly and still counts as
// success.
bool compose_placement_transforms(const ViewportScene& scene, const std::vector<ViewportTransform>& transforms,
                                  const ViewportPlacement& placement, std::vector<ViewportTransform>& out,
                                  bool* overflow) {
    out.clear();
    const ViewportTransform L = placement_linear(placement);
    const uint64_t n = placement.instance_count();
    // Dividing the limit keeps the product from wrapping, and n > 0 guards the division. With a
    // limit of 10 and n = 3 the quotient is 3, so four transforms overflow (12) and three do not
    // (9).
    if (overflow) *overflow = n > 0 && uint64_t(transforms.size()) > VIEWPORT_MAX_OCCURRENCES / n;
    for (const ViewportTransform& p : transforms)
        for (uint64_t i = 0; i < n && out.size() < VIEWPORT_MAX_OCCURRENCES; i++) {
            // Grid instances are numbered row by row: with 3 columns, i = 5 is column 2, row 1.
            // Explicit offsets are addressed by i alone.
            const uint32_t column = placement.explicit_offsets ? 0 : uint32_t(i % placement.columns);
            const uint32_t row = placement.explicit_offsets ? 0 : uint32_t(i / placement.columns);
            IntPoint origin;
            if (!scene.placement_element_origin(placement, column, row, i, origin)) {
                out.clear();
                return false;
            }
            out.push_back(compose_instance_transform(p, L, user_point(origin)));
        }
    return true;
}

bool cell_occurrence_transforms(const ViewportScene& scene, uint64_t target, std::vector<ViewportTransform>& out,
                                ErrorHandler& error) {
    out.clear();
    const uint64_t n = scene.cells.size();
    if (target >= n || scene.top_cell >= n) return true;
    // Parents per cell, once per placement.
    std::vector<std::vector<uint64_t>> parents(n);
    for (uint64_t a = 0; a < n; a++) {
        const ViewportRange& range = scene.cells[a].placement_range;
        for (uint64_t p = range.start; p < range.start + range.count; p++) {
            const ViewportPlacement P = scene.placement(p);
            if (P.child_cell < n) parents[P.child_cell].push_back(a);
        }
    }
    if (!scene.report_validation(error)) return false;
    // The cells that reach the target.
    std::vector<uint8_t> reaches(n, 0);
    std::vector<uint64_t> work{target};
    reaches[target] = 1;
    while (!work.empty()) {
        const uint64_t cell = work.back();
        work.pop_back();
        for (uint64_t parent : parents[cell])
            if (!reaches[parent]) {
                // Marked when queued, so repeated parent entries and cycles cannot queue a cell
                // twice.
                reaches[parent] = 1;
                work.push_back(parent);
            }
    }
    parents.clear();
    parents.shrink_to_fit();

    struct Frame {
        uint64_t cell;
        std::vector<ViewportTransform> transforms;
        uint64_t next;  // placement index
    };
    std::vector<uint8_t> on_path(n, 0);
    std::vector<Frame> stack;
    const auto enter = [&](uint64_t cell, std::vector<ViewportTransform>&& transforms) {
        if (out.size() >= VIEWPORT_MAX_OCCURRENCES || !reaches[cell]) return;
        if (cell == target) {
            for (const ViewportTransform& t : transforms) {
                if (out.size() >= VIEWPORT_MAX_OCCURRENCES) break;
                out.push_back(t);
            }
            return;
        }
        // Only cells on the current path are refused; a cell shared by several parents is entered
        // again for each path, since each gives different occurrences.
        if (on_path[cell]) return;  // a cycle
        on_path[cell] = 1;
        stack.push_back({cell, std::move(transforms), scene.cells[cell].placement_range.start});
    };
    enter(scene.top_cell, {ViewportTransform{}});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const ViewportRange& range = scene.cells[frame.cell].placement_range;
        if (frame.next >= range.start + range.count || out.size() >= VIEWPORT_MAX_OCCURRENCES) {
            on_path[frame.cell] = 0;
            stack.pop_back();
            continue;
        }
        // Advanced before the child is entered, so the walk resumes at the following placement
        // once the child's frame is popped.
        const ViewportPlacement P = scene.placement(frame.next++);
        if (!scene.report_validation(error)) return false;
        if (P.child_cell >= n || !reaches[P.child_cell]) continue;
        std::vector<ViewportTransform> composed;
        if (!compose_placement_transforms(scene, frame.transforms, P, composed, nullptr)) {
            // A scene that is still valid has reported nothing itself, so the failure needs its
            // own message.
            if (scene.report_validation(error))
                error.set_error("Unable to compute an instance origin of a cell occurrence.");
            return false;
        }
        enter(P.child_cell, std::move(composed));
    }
    return scene.report_validation(error);
}

}  // namespace lumo
