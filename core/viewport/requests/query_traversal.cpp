// The main and overlay traversals of a viewport query, each an explicit stack of cell instances.

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "viewport/requests/geometry_walk.h"
#include "viewport/requests/memo_walk.h"
#include "viewport/requests/packet.h"
#include "viewport/requests/placement_bins.h"
#include "viewport/requests/query_state.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

// Doubles as the ceiling of the saturating arithmetic below and, in skip_runs, as the marker that
// a frame has no placement left.
constexpr uint64_t U64_MAX = ~uint64_t(0);
// A visible block with more elements than this is not recorded as an atlas block; place_block
// falls back to a single box for it.
constexpr uint64_t MAX_BLOCK_ELEMENTS = 9007199254740991ull;
constexpr uint64_t MAX_BLOCKS = 65536;
// Used twice in place_instances: a level-3 placement with more instances is shown as one box
// instead of being listed, and the proxy room left is counted against the smaller of this and
// max_instances.
constexpr uint64_t MAX_PROXY_INSTANCES = 4096;
// Longer instance lists that also exceed the remaining budget are replaced by one box rather than
// walked, which bounds the time spent on a single placement.
constexpr uint64_t MAX_SUMMARISED_LIST = 1000000;

// The comparison is made before the addition so that nothing wraps: with a = U64_MAX - 1 and b =
// 3, a is above U64_MAX - 3 and the result is U64_MAX. Counts thus stick at the top instead of
// turning small and passing a budget test.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }
// Tests by division because the product itself could wrap. The a != 0 check comes first to keep
// the division defined; with a = 0 the product is plainly 0.
uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && b > U64_MAX / a ? U64_MAX : a * b; }

// Sizes on screen are measured with the translation dropped, so they depend on scale and rotation
// but not on where the cell lies.
ViewportTransform linear_part(const ViewportTransform& T) { return {T.a, T.b, T.c, T.d, 0, 0}; }

// Calls visit(origin in user units) for every instance in order (explicit offsets in list order, grids row
// by row); ends at the first origin that cannot be computed or when visit returns false.
template <class Visit>
void for_each_instance(const ViewportScene& scene, const ViewportPlacement& P, Visit&& visit) {
    // A failed origin ends the walk without a return value, so a caller has to ask
    // scene.is_valid() afterwards before it uses what visit collected.
    IntPoint origin;
    if (P.explicit_offsets) {
        for (uint64_t i = 0; i < P.offset_range.count; i++) {
            if (!scene.placement_element_origin(P, 0, 0, i, origin) || !visit(user_point(origin))) return;
        }
        return;
    }
    // Rows are the outer loop, which gives the same order as the index k = row * columns + column
    // that instance_origin takes apart.
    for (uint32_t row = 0; row < P.rows; row++)
        for (uint32_t column = 0; column < P.columns; column++)
            if (!scene.placement_element_origin(P, column, row, 0, origin) || !visit(user_point(origin))) return;
}

// Origin of instance k in walk order (user units).
bool instance_origin(const ViewportScene& scene, const ViewportPlacement& P, uint64_t k, DoublePoint& out) {
    // For a grid, k is split by the column count: with 4 columns, k = 6 is column 2 of row 1. A
    // grid needs a nonzero column count here, and `out` keeps its old value when the origin cannot
    // be computed.
    IntPoint origin;
    const bool ok = P.explicit_offsets
                        ? scene.placement_element_origin(P, 0, 0, k, origin)
                        : scene.placement_element_origin(P, uint32_t(k % P.columns), uint32_t(k / P.columns), 0, origin);
    if (ok) out = user_point(origin);
    return ok;
}

// Origins (user units) of the corner instances of a block: first and last column with first and last row,
// in that order. False at the first that cannot be computed, which the scene's call then reports as before.
bool block_corners(const ViewportScene& scene, const ViewportPlacement& P, const IndexRange& columns,
                   const IndexRange& rows, DoublePoint (&out)[4]) {
    // The cheaper grid_element_origin is tried first and the scene's call is made only when that
    // one declines. A block of one column or one row yields repeated corners, which do no harm in
    // a union.
    int k = 0;
    for (int64_t column : {columns.first, columns.last})
        for (int64_t row : {rows.first, rows.last}) {
            IntPoint at;
            if (!grid_element_origin(P, uint32_t(column), uint32_t(row), at) &&
                !scene.placement_element_origin(P, uint32_t(column), uint32_t(row), 0, at))
                return false;
            out[k++] = user_point(at);
        }
    return true;
}

// Union of `box` under the corner instances of a block (zero box when an origin cannot be computed).
DoubleBox corner_union(bool corners_known, const DoublePoint (&corners)[4], const DoubleBox& box,
                       const ViewportTransform* parent, const ViewportTransform& linear) {
    // Origins are linear in column and row, so the extremes of the whole block lie at its corner
    // instances and four boxes are enough. Without `parent` the box must already carry the
    // placement's linear part and is merely shifted, `linear` being ignored; with `parent` the box
    // is in the child's own coordinates and gets the full composed transform.
    if (!corners_known) return {};
    DoubleBox out{};
    for (int k = 0; k < 4; k++) {
        const DoubleBox moved = parent ? transform_box(box, compose_instance_transform(*parent, linear, corners[k]))
                                       : box_translated(box, corners[k]);
        // The first box replaces the zero box instead of joining it, as a union would stretch the
        // result to the origin.
        out = k == 0 ? moved : box_union(out, moved);
    }
    return out;
}

// Gives query_placement_box the signature that the bins' build takes; the scene is not needed for
// the computation.
ViewportPlacementBins::Reach query_box(const ViewportScene&, const ViewportPlacement& P, const ViewportCell& child,
                                       DoubleBox& out) {
    return query_placement_box(P, child, out);
}

}  // namespace

// Bounds all instances of an axis-aligned grid in the parent cell's coordinates, widened by a
// slack. Whatever cannot be bounded this way, such as other lattices, empty grids or non-finite
// results, is answered with Reach::always, so that the placement stays a candidate for every view
// instead of being lost.
ViewportPlacementBins::Reach query_placement_box(const ViewportPlacement& P, const ViewportCell& child,
                                                 DoubleBox& out) {
    using Reach = ViewportPlacementBins::Reach;
    if (!is_integral_axis_grid(P) || P.columns == 0 || P.rows == 0) return Reach::always;
    const DoubleBox Sl = transform_box(user_box(child.bounds), placement_linear(P));
    const double u = DBU_PER_USER_UNIT;
    const double ox = P.grid_origin.x / u, oy = P.grid_origin.y / u;
    const double sx = P.column_step.x / u, sy = P.row_step.y / u;
    // Signed distance from the first to the last element, so a negative step extends the box to
    // the other side. With 5 columns and sx = -2, cx is -8: the left edge moves by -8 and the
    // right edge by 0.
    const double cx = sx * double(P.columns - 1), ry = sy * double(P.rows - 1);
    const double x0 = ox + std::min(0.0, cx) + Sl.min.x, x1 = ox + std::max(0.0, cx) + Sl.max.x;
    const double y0 = oy + std::min(0.0, ry) + Sl.min.y, y1 = oy + std::max(0.0, ry) + Sl.max.y;
    // Widens by a whole step along both axes, plus a part relative to every magnitude involved and
    // a small absolute part. The box may be too large but must not be too small: a placement
    // missing from the candidates would not be looked at by the traversal at all.
    const double slack = std::fabs(sx) + std::fabs(sy) +
                         1e-9 * (std::fabs(x0) + std::fabs(x1) + std::fabs(y0) + std::fabs(y1) + std::fabs(ox) +
                                 std::fabs(oy) + std::fabs(cx) + std::fabs(ry) + std::fabs(Sl.min.x) +
                                 std::fabs(Sl.max.x) + std::fabs(Sl.min.y) + std::fabs(Sl.max.y)) +
                         1e-9;
    out = {{x0 - slack, y0 - slack}, {x1 + slack, y1 + slack}};
    for (double v : {out.min.x, out.min.y, out.max.x, out.max.y})
        if (!std::isfinite(v)) return Reach::always;
    if (!(out.min.x <= out.max.x) || !(out.min.y <= out.max.y)) return Reach::always;
    return Reach::box;
}

std::shared_ptr<const ViewportPlacementBins> ViewportScene::cached_query_placement_index() const {
    return cached_placement_bins(PlacementBinsUse::query,
                                 [](const ViewportScene& scene) { return ViewportPlacementBins::build(scene, query_box); });
}

namespace {

using Run = ViewportPlacementRuns::Run;

// Cells with fewer placements than this get no runs; their frames look at the placements one by
// one.
constexpr uint64_t RUN_PLACEMENTS = 64;

// One placement as a run: usable when it is an integral axis-aligned grid of a child with bounds and
// instances whose full corner instances can be placed, and a view holding `need` gives all its columns and
// rows. The values are those the traversal computes under the identity transform.
Run placement_run(const ViewportScene& scene, const ViewportPlacement& P, const ViewportBits& no_hidden_layers,
                  std::vector<int64_t>& memo) {
    // Early returns hand back a run that is not marked usable, and merged_runs passes that on to
    // every larger run containing it. The traversal then takes those placements one at a time.
    Run run;
    if (P.child_cell >= scene.cells.size()) return run;
    const ViewportCell& child = scene.cells[P.child_cell];
    if (!child.bounds_valid || child.effective_instance_count == 0 || P.columns == 0 || P.rows == 0 ||
        !is_integral_axis_grid(P))
        return run;
    const ViewportTransform I{};
    const DoubleBox bounds = user_box(child.bounds);
    const ViewportTransform Lp = placement_linear(P);
    const DoubleBox Sl = transform_box(bounds, Lp);
    // Mirrors the size computation in detail_level with the identity as the parent transform. The
    // two have to stay in step, because skip_runs compares these sizes with the level-3 threshold
    // in place of calling detail_level.
    const DoubleBox on_screen = transform_box(bounds, compose_instance_transform(linear_part(I), Lp, {0, 0}));
    run.width = on_screen.max.x - on_screen.min.x;
    run.height = on_screen.max.y - on_screen.min.y;
    const IndexRange columns{0, int64_t(P.columns) - 1}, rows{0, int64_t(P.rows) - 1};
    DoublePoint corners[4];
    int k = 0;
    for (int64_t column : {columns.first, columns.last})
        for (int64_t row : {rows.first, rows.last}) {
            IntPoint at;
            // Unlike block_corners, this does not fall back to the scene's call. A grid whose
            // corner fails here just becomes unusable, and the ordinary walk deals with its
            // origins when it gets there.
            if (!grid_element_origin(P, uint32_t(column), uint32_t(row), at)) return {};
            corners[k++] = user_point(at);
        }
    run.box = corner_union(true, corners, bounds, &I, Lp);
    run.count = sat_mul(sat_mul(columns.size(), rows.size()), child.effective_instance_count);
    const int64_t layer = scene.first_visible_layer(P.child_cell, no_hidden_layers, memo);
    // Without a visible layer, or with a box that is flat in x or y, the run still adds its count
    // but has no box to merge.
    run.has_box = layer >= 0 && uint64_t(layer) < scene.layers.size() && run.box.min.x < run.box.max.x &&
                  run.box.min.y < run.box.max.y;
    // Sums the magnitudes of all values that enter the range computation, starting at 1 so that
    // the slack is at least 1e-9. A sum of 1000 beyond that start gives a slack of about 1e-6. Any
    // infinite or NaN value makes the placement unusable.
    double size = 1;
    for (double v : {run.width, run.height, run.box.min.x, run.box.min.y, run.box.max.x, run.box.max.y, Sl.min.x,
                     Sl.min.y, Sl.max.x, Sl.max.y, P.grid_origin.x / DBU_PER_USER_UNIT,
                     P.grid_origin.y / DBU_PER_USER_UNIT, P.column_step.x / DBU_PER_USER_UNIT * P.columns,
                     P.row_step.y / DBU_PER_USER_UNIT * P.rows}) {
        if (!std::isfinite(v)) return {};
        size += std::fabs(v);
    }
    // Box unions pick one of equal values: a signed zero would make the merged bytes depend on the order.
    if (run.has_box)
        for (double v : {run.box.min.x, run.box.min.y, run.box.max.x, run.box.max.y})
            if (v == 0) return {};
    const double slack = 1e-9 * size;
    run.need = {{run.box.min.x - slack, run.box.min.y - slack}, {run.box.max.x + slack, run.box.max.y + slack}};
    // The grid ranges only widen as the view grows, so the test at `need` holds for every view holding it.
    IndexRange c, r;
    if (!regular_grid_ranges(P, run.need, Sl, c, r) || c.first != columns.first || c.last != columns.last ||
        r.first != rows.first || r.last != rows.last)
        return {};
    run.usable = true;
    return run;
}

Run merged_runs(const Run& a, const Run& b) {
    if (!a.usable || !b.usable) return {};
    Run out;
    out.usable = true;
    out.need = box_union(a.need, b.need);
    out.has_box = a.has_box || b.has_box;
    // A part without a box must not take part in the union, since its box values carry no meaning
    // for the display.
    out.box = !b.has_box ? a.box : !a.has_box ? b.box : box_union(a.box, b.box);
    out.width = std::max(a.width, b.width);
    out.height = std::max(a.height, b.height);
    out.count = sat_add(a.count, b.count);
    return out;
}

// Stricter than ==, which takes -0.0 and 0.0 as equal: the signs are compared too. The runs are
// computed under the exact identity, and a differing zero sign could show up in the results.
bool is_identity(const ViewportTransform& T) {
    const ViewportTransform I{};
    for (auto [v, w] : {std::pair{T.a, I.a}, {T.b, I.b}, {T.c, I.c}, {T.d, I.d}, {T.tx, I.tx}, {T.ty, I.ty}})
        if (v != w || std::signbit(v) != std::signbit(w)) return false;
    return true;
}

}  // namespace

ViewportPlacementRuns ViewportPlacementRuns::build(const ViewportScene& scene) {
    ViewportPlacementRuns out;
    const uint64_t n = scene.cells.size(), total = scene.placements.size();
    const ViewportBits no_hidden_layers = hidden_layer_mask(scene, {});
    std::vector<int64_t> memo(n, -2);
    for (uint64_t c = 0; c < n; c++) {
        const ViewportRange& range = scene.cells[c].placement_range;
        // The start is checked first so that total - range.start cannot wrap, and the count is
        // compared with the difference rather than adding start and count. A range reaching
        // outside the placement table gets no runs.
        if (range.count < RUN_PLACEMENTS || range.start > total || range.count > total - range.start) continue;
        Cell cell;
        cell.cell = c;
        cell.first = range.start;
        cell.count = range.count;
        // The smallest runs from the placements, each larger size from the one below.
        cell.start[2] = out.runs.size();
        // Steps through the cell's placements in groups of SIZES[2]; the last group may be
        // shorter. Groups start at multiples of the size counted from the cell's first placement,
        // which is what lets skip_runs find a run by dividing.
        for (uint64_t k = 0; k < range.count; k += SIZES[2]) {
            Run run = placement_run(scene, scene.placements[range.start + k], no_hidden_layers, memo);
            for (uint64_t i = k + 1; i < std::min(k + SIZES[2], range.count); i++)
                run = merged_runs(run, placement_run(scene, scene.placements[range.start + i], no_hidden_layers, memo));
            out.runs.push_back(run);
        }
        // Level 2 is the finest and level 0 the coarsest. The number of runs below is everything
        // from cell.start[level + 1] to the end of out.runs, which holds only because the finer
        // level was the last thing appended; the levels must be built in this order.
        for (int level = 1; level >= 0; level--) {
            const uint64_t below = cell.start[level + 1], factor = SIZES[level] / SIZES[level + 1];
            const uint64_t count = out.runs.size() - below;
            cell.start[level] = out.runs.size();
            for (uint64_t k = 0; k < count; k += factor) {
                // Taken by copy, because the push_back that follows can move the storage of
                // out.runs.
                Run run = out.runs[below + k];
                for (uint64_t i = k + 1; i < std::min(k + factor, count); i++) run = merged_runs(run, out.runs[below + i]);
                out.runs.push_back(run);
            }
        }
        out.cells.push_back(cell);
    }
    return out;
}

const ViewportPlacementRuns::Cell* ViewportPlacementRuns::find(uint64_t cell) const {
    return find_cell_entry(cells, cell);
}

std::shared_ptr<const ViewportPlacementRuns> ViewportScene::cached_query_placement_runs() const {
    // The runs are built by indexing the scene's placement table directly, so no runs are offered
    // while validation is set or the placements are mapped. A null result makes the traversal go
    // without them.
    if (validation || mapped.placements) return nullptr;
    // The lock is held through the build, so concurrent queries wait for one result instead of
    // each building their own. The shared pointer keeps the runs alive for a query after the lock
    // is released.
    std::lock_guard<std::mutex> lock(placement_runs_mutex_);
    if (!placement_runs_) placement_runs_ = std::make_shared<const ViewportPlacementRuns>(ViewportPlacementRuns::build(*this));
    return placement_runs_;
}

// Estimates how many of n instances spread evenly over B fall into V and compares that with the
// budget r. For B from 0 to 10 and V from 0 to 5 on both axes, n = 1000 gives 1000 * 0.5 * 0.5 =
// 250, so r = 300 fits and r = 200 does not. An empty budget never fits, even when the estimate is
// 0.
bool budget_fits(const DoubleBox& B, const DoubleBox& V, uint64_t n, uint64_t r) {
    if (r == 0) return false;
    const auto fraction = [](double lo, double hi, double vlo, double vhi) {
        const double width = hi - lo;
        // A flat or NaN extent counts as fully visible, which avoids the division by zero and errs
        // towards the larger estimate.
        if (!(width > 0)) return 1.0;
        return std::max(0.0, std::min(hi, vhi) - std::max(lo, vlo)) / width;
    };
    const double fx = fraction(B.min.x, B.max.x, V.min.x, V.max.x);
    const double fy = fraction(B.min.y, B.max.y, V.min.y, V.max.y);
    return double(r) >= double(n) * fx * fy;
}

// One entered cell instance whose placements are being walked. T maps the cell into the view's
// frame, L2 is the view mapped back into the cell's coordinates, and W is the cell's bounds in the
// view's frame.
struct ViewportQueryState::Frame {
    uint64_t cell = 0, node = 0, depth = 0;
    ViewportTransform T;
    DoubleBox L2{}, W{};
    // Placement indices of the scene while `listed` is false. With `listed` set, `next` is a
    // position in `walk` and `end` is not consulted.
    uint64_t next = 0, end = 0;
    // With bins: the placements that may meet the view, ascending (the others produce nothing).
    bool listed = false;
    std::vector<uint64_t> walk;
    // Runs of this cell's placements, under the identity transform only.
    const ViewportPlacementRuns::Cell* runs = nullptr;
    // Instance loop of the current placement: 0 none, 1 the visible block of a grid, 2 every instance.
    int loop = 0;
    // From here on the fields describe the placement being looped over. begin_loop copies them in,
    // and they mean something only while `loop` is not 0.
    ViewportPlacement P;
    uint64_t child = 0, child_node = 0;
    ViewportCellSummary S;
    ViewportTransform Lp;
    DoubleBox Sl{};
    IndexRange columns, rows;
    // The next element to visit, already moved on before a child is entered.
    int64_t row = 0, column = 0;
    // Of a grid that is not axis-aligned: the elements that can meet the view; the columns of the current row
    // to visit (all of the block's without a window).
    std::optional<LatticeWindow> window;
    IndexRange row_columns;
    // The elements whose box holds the whole view, once looked for (see take_covering_run).
    std::optional<LatticeWindow> covering;
    bool covering_known = false;
    uint64_t instance = 0, instance_end = 0;
    // Instances that did not fit the budget are gathered in `A`, a union in the cell's
    // coordinates, and emitted as one box when the instance loop ends. `A` is meaningful only once
    // `summarised` is set.
    bool summarised = false;
    DoubleBox A{};
};

namespace {

// Moves the block walk of a query frame to the first row from `row` on with columns to visit (past the
// block when none).
template <class Frame>
void seek_block_row(Frame& f, int64_t row) {
    // Each row's columns are the window's solution cut to the block, and rows where nothing is
    // left are skipped. When no row remains, f.row ends beyond rows.last, which step_block reads
    // as the end of the block.
    for (f.row = row; f.row <= f.rows.last; f.row++) {
        f.row_columns = f.columns;
        if (f.window) {
            const IndexRange c = f.window->columns(f.row);
            f.row_columns = {std::max(c.first, f.columns.first), std::min(c.last, f.columns.last)};
        }
        if (!f.row_columns.empty()) {
            f.column = f.row_columns.first;
            return;
        }
    }
}

// The elements of a grid placed under T by where their instance box lands in the view's frame: the box is
// W0 + T(o) (W0 the box of the element at origin 0, T(o) the origin mapped by T's linear part), so the lattice
// is mapped by T and solved against `reach` for T(o), grown by the origins' rounding (half a database unit
// mapped by T) or, with `inner`, shrunk by it. None when origins may fail, which a walk must then meet in order.
std::optional<LatticeWindow> mapped_window(const ViewportPlacement& P, const ViewportTransform& T,
                                           const DoubleBox& reach, bool inner) {
    if (!grid_origins_in_range(P) || !T.is_invertible()) return std::nullopt;
    // Applies only the linear part of T. The translation is already contained in W0, from which
    // the callers derive `reach`, and adding it here would count it twice.
    const auto lin = [&](const DoublePoint& v) {
        const double x = v.x / DBU_PER_USER_UNIT, y = v.y / DBU_PER_USER_UNIT;
        return DoublePoint{T.a * x + T.b * y, T.c * x + T.d * y};
    };
    const double rounding = 1e-5 * (std::fabs(T.a) + std::fabs(T.b) + std::fabs(T.c) + std::fabs(T.d));
    LatticeWindow window(lin(P.grid_origin), lin(P.column_step), lin(P.row_step), P.columns, P.rows, reach,
                         inner ? -rounding : rounding);
    if (!window.usable()) return std::nullopt;
    return window;
}

// The elements whose instance box (the child's `bounds` under T, Lp and the origin) can meet `view`.
std::optional<LatticeWindow> meeting_window(const ViewportPlacement& P, const ViewportTransform& T,
                                            const ViewportTransform& Lp, const DoubleBox& bounds,
                                            const DoubleBox& view) {
    // A box W0 shifted by t touches the view when t lies between view.min - W0.max and view.max -
    // W0.min. For a view from 0 to 10 and W0 from 2 to 5 that is -5 to 8: the shifted box then
    // ends at 0 or starts at 10.
    const DoubleBox W0 = transform_box(bounds, compose_instance_transform(T, Lp, {0, 0}));
    const DoubleBox reach{{view.min.x - W0.max.x, view.min.y - W0.max.y},
                          {view.max.x - W0.min.x, view.max.y - W0.min.y}};
    return mapped_window(P, T, reach, false);
}

// The elements whose instance box holds all of `view`, each of them for certain.
std::optional<LatticeWindow> covering_window(const ViewportPlacement& P, const ViewportTransform& T,
                                             const ViewportTransform& Lp, const DoubleBox& bounds,
                                             const DoubleBox& view) {
    // A box W0 shifted by t holds the view when t lies between view.max - W0.max and view.min -
    // W0.min. For a view from 0 to 10 and W0 from -5 to 20 that is -10 to 5. If W0 is narrower
    // than the view the interval comes out reversed, as no shift can then cover it.
    const DoubleBox W0 = transform_box(bounds, compose_instance_transform(T, Lp, {0, 0}));
    const DoubleBox reach{{view.max.x - W0.max.x, view.max.y - W0.max.y},
                          {view.min.x - W0.min.x, view.min.y - W0.min.y}};
    return mapped_window(P, T, reach, true);
}

// Once no instance budget and no room for boxes are left, an element of a block whose child is drawn whole
// from its slot only adds its count and its box, clipped to the view, to the overflow box: a run of a row
// whose elements each hold the whole view adds the count of the run and the view at once (what the elements
// would add one by one, in any order). The elements near the view's edges are still visited one by one.
// True when a run was taken.
template <class Frame>
bool take_covering_run(ViewportQueryState& q, Frame& f) {
    // The shortcut is valid only in the state where further elements merge into the overflow box.
    // With budget left, an element would become an atlas instance of its own and has to go through
    // enter().
    if (q.filtered || q.overflow_box < 0 || q.remaining_budget() > 0) return false;
    if (!f.covering_known) {
        // Set before the checks below, so a block that does not qualify is asked only once;
        // place_block clears it for the next block.
        f.covering_known = true;
        const ViewportScene& scene = *q.scene;
        // Admits just the children that enter() would finish at its out-of-budget box: own visible
        // content, nothing filtered, and a geometry slot. Others may draw inline geometry or need
        // their placements walked.
        if (f.S.own_layer < 0 || f.S.filtered || f.child == scene.top_cell || scene.cells[f.child].geometry_slot < 0)
            return false;
        f.covering = covering_window(f.P, f.T, f.Lp, f.S.bounds, q.box);
    }
    if (!f.covering) return false;
    const IndexRange run = f.covering->columns(f.row);
    if (f.column < run.first || f.column > run.last) return false;
    // The run may reach past the columns to visit in this row, so it is cut to them. From column 7
    // to a last column of 11 the count is 5.
    const int64_t last = std::min(run.last, f.row_columns.last);
    const uint64_t count = uint64_t(last - f.column) + 1;
    // Matches enter(), which adds 1 and then instance_count - 1 for each such element: 20 elements
    // with an instance count of 3 add 60. The maximum with 1 covers a summary count of 0, where
    // enter() still adds 1.
    q.represented_count = sat_add(q.represented_count, sat_mul(count, std::max<uint64_t>(f.S.instance_count, 1)));
    q.emit_box(uint32_t(f.child), f.S.first_layer, q.box, 1);
    f.column = last;
    if (++f.column > f.row_columns.last) seek_block_row(f, f.row + 1);
    return true;
}

}  // namespace

// Draws or summarises the own content of one cell instance and pushes a frame if its placements
// must be walked too, returning true only then. False covers both rejected and completely handled
// instances; the callers ignore the result. T must not refer into `stack`, because the push can
// move the frames.
bool ViewportQueryState::enter(uint64_t a, uint64_t b, const ViewportTransform& T, uint64_t depth,
                               std::vector<Frame>& stack) {
    if (stopped || !scene->is_valid() || a >= scene->cells.size()) return false;
    const ViewportCellSummary S = summary(a, b, depth);
    if (!S.has_bounds) return false;
    const DoubleBox W = transform_box(S.bounds, T);
    if (!boxes_meet(W, box)) return false;
    // The depth limit spares the top cell, so that a query shows its root whatever the limit.
    if (max_depth != 0 && depth >= max_depth && a != scene->top_cell) return false;
    const ViewportCell& cell = scene->cells[a];
    if (S.own_layer >= 0) {
        // When this succeeds the cell is dealt with in full, and neither its own geometry nor its
        // placements are looked at again.
        if (inline_flat_cell(a, T, W)) return false;
        if (cell.geometry_slot >= 0) {
            // Counts the cell itself. If its whole subtree ends up as one box, the branch below
            // adds the rest: a summary of 8 instances gives 1 + 7.
            represented_count = sat_add(represented_count, 1);
            if (remaining_budget() > 0) {
                const uint64_t slot = uint64_t(cell.geometry_slot);
                add_atlas_instance(slot, slot == last_atlas_slot ? DoublePoint{} : box_center_user_units(cell), T);
            } else if (!S.filtered) {
                represented_count = sat_add(represented_count, S.instance_count > 0 ? S.instance_count - 1 : 0);
                emit_box(uint32_t(a), S.first_layer, W, 1);
                return false;
            } else if (S.has_own_bounds) {
                emit_box(uint32_t(a), S.own_layer, transform_box(S.own_bounds, T), 0);
            }
        } else if (cell.geometry_range.count > 0) {
            // The geometry search runs in the cell's own coordinates, so the view is mapped back
            // through T instead of mapping every shape forward.
            const DoubleBox L = inverse_transform_box(T, box);
            bool walked = false, complete = true;
            if (!geometry_exhausted) {
                walked = true;
                // The visitor returns false to end the search, on an invalid scene, a layer beyond
                // the mask or an append that reports false, and true to go on past shapes that are
                // hidden or outside the view.
                complete = visit_geometry_in_box(*scene, a, L, [&](uint64_t g) {
                    const ViewportGeometry geometry = scene->geometry(g);
                    if (!scene->is_valid()) return false;
                    if (geometry.layer >= hidden_layer_mask.size) return false;
                    if (hidden_layer_mask.test(geometry.layer)) return true;
                    if (!boxes_meet(user_box(geometry.bounds), L)) return true;
                    represented_count = sat_add(represented_count, 1);
                    return append_inline_geometry(geometry, T, W);
                });
            }
            if (!scene->is_valid()) return false;
            // If the geometry was not walked, or the walk was cut short, a box over the cell's own
            // bounds stands for what is missing. W, the larger box, serves when no own bounds are
            // known.
            if (!walked || !complete || geometry_exhausted)
                emit_box(uint32_t(a), S.own_layer, S.has_own_bounds ? transform_box(S.own_bounds, T) : W, 0);
        }
    }
    // With a depth limit of 2, cells at depth 1 draw themselves but get no frame, as their
    // children would lie at depth 2.
    if ((max_depth != 0 && depth + 1 >= max_depth) || cell.placement_range.count == 0) return false;
    Frame frame;
    frame.cell = a;
    frame.node = b;
    frame.depth = depth;
    frame.T = T;
    frame.L2 = inverse_transform_box(T, box);
    frame.W = W;
    frame.next = cell.placement_range.start;
    frame.end = cell.placement_range.start + cell.placement_range.count;
    // If the bins can list candidates for this view, the frame walks that list and `next` restarts
    // at 0 as a position in it. Otherwise it keeps the cell's plain placement range.
    if (placement_bins)
        if (const ViewportPlacementBins::Cell* binned = placement_bins->find(a))
            if ((frame.listed = placement_bins->candidates(*binned, frame.L2, frame.walk))) frame.next = 0;
    // The runs hold values computed with no hidden layers, no depth limit and the identity
    // transform, so they are attached only when the query matches all of that. The pixel scales
    // must be positive for the size test in skip_runs to mean anything.
    if (placement_runs && !filtered && !has_hidden_layers && max_depth == 0 && min_cell_pixels > 0 &&
        pixels_per_unit_x > 0 && pixels_per_unit_y > 0 && is_identity(T))
        frame.runs = placement_runs->find(a);
    stack.push_back(std::move(frame));
    return true;
}

// The explicit stack replaces recursion: enter() pushes a cell instance, and step() advances the
// topmost frame until it is popped, so children are finished before their parent continues. After
// `stopped` is set the step functions stop producing children and the stack drains frame by frame.
void ViewportQueryState::traverse() {
    std::vector<Frame> stack;
    enter(scene->top_cell, 0, ViewportTransform{}, 0, stack);
    while (!stack.empty()) step(stack);
}

// The placement a frame looks at, with what its detail level and its representation in the atlas need.
struct ViewportQueryState::ChildPlacement {
    // Filled by step_placement for one placement and then read by detail_level, place_instances,
    // place_block and begin_loop. It lives only for that step; what a loop needs later is copied
    // into the frame.
    ViewportPlacement P;
    uint64_t ch = 0, node = 0;
    ViewportCellSummary S;
    uint64_t n = 0;  // instances
    ViewportTransform Lp;
    DoubleBox Sl{};  // the child's bounds under the placement's linear part
    // 0 drawn, 1 to 3 smaller on screen than min_cell_pixels, 1.6 and 0.4 pixels.
    int level = 0;
    bool planned = false;
    uint32_t slot = 0, representation = 0, tile = 0;
};

namespace {

// Destroys the top frame, so a caller holding a reference to it must return at once. That is why
// it hands back the false that step() reports for a frame that was left.
template <class Frame>
bool leave(std::vector<Frame>& stack) {
    stack.pop_back();
    return false;
}

}  // namespace

// One step of the main traversal: the next element of the frame's block or instance loop, else its next
// placement. False when the frame was left.
bool ViewportQueryState::step(std::vector<Frame>& stack) {
    // The reference stays good only until something is pushed to or popped from the stack, so the
    // step functions finish their work on `f` before calling enter() or leave().
    Frame& f = stack.back();
    if (f.loop == 1) return step_block(stack, f);
    if (f.loop == 2) return step_instances(stack, f);
    return step_placement(stack, f);
}

bool ViewportQueryState::step_block(std::vector<Frame>& stack, Frame& f) {
    if (stopped) return leave(stack);
    // The block is done, but the frame stays: the next step goes on with the cell's next
    // placement.
    if (f.row > f.rows.last) {
        f.loop = 0;
        return true;
    }
    if (take_covering_run(*this, f)) return true;
    IntPoint at;
    if (!grid_element_origin(f.P, uint32_t(f.column), uint32_t(f.row), at) &&
        !scene->placement_element_origin(f.P, uint32_t(f.column), uint32_t(f.row), 0, at))
        return leave(stack);
    const ViewportTransform child_transform = compose_instance_transform(f.T, f.Lp, user_point(at));
    // The walk is moved on before enter(), which may push a frame and move the stack's storage.
    // After that `f` can no longer be used, hence also the copies taken on the next line.
    if (++f.column > f.row_columns.last) seek_block_row(f, f.row + 1);
    const uint64_t child = f.child, node = f.child_node, depth = f.depth + 1;
    enter(child, node, child_transform, depth, stack);
    return true;
}

bool ViewportQueryState::step_instances(std::vector<Frame>& stack, Frame& f) {
    DoublePoint o;
    if (!stopped && f.instance < f.instance_end && instance_origin(*scene, f.P, f.instance, o)) {
        f.instance = f.window ? f.window->next_element(f.instance + 1) : f.instance + 1;
        // A cheap test in the cell's coordinates, done before the child's transform is composed.
        // Sl already has the placement's linear part applied, so a shift by the origin is enough.
        const DoubleBox ib = box_translated(f.Sl, o);
        if (!boxes_meet(ib, f.L2)) return true;
        const uint64_t k = f.S.instance_count;
        const uint64_t r = remaining_budget();
        // Filtered children are always entered, because a summary box would cover hidden content.
        // Others are entered when the budget covers their whole subtree or the share of it
        // estimated to be in view.
        if (f.S.filtered || r >= k || budget_fits(ib, f.L2, k, r)) {
            const ViewportTransform child_transform = compose_instance_transform(f.T, f.Lp, o);
            const uint64_t child = f.child, node = f.child_node, depth = f.depth + 1;
            enter(child, node, child_transform, depth, stack);
            return true;
        }
        represented_count = sat_add(represented_count, k);
        f.A = f.summarised ? box_union(f.A, ib) : ib;
        f.summarised = true;
        return true;
    }
    // Reached after the last instance, on a stop, or when an origin failed. An invalid scene drops
    // the frame without emitting; otherwise the gathered box is mapped by f.T into the view's
    // frame and emitted once.
    f.loop = 0;
    if (!scene->is_valid()) return leave(stack);
    if (f.summarised) emit_box(uint32_t(f.child), f.S.first_layer, transform_box(f.A, f.T), 1);
    return true;
}

bool ViewportQueryState::step_placement(std::vector<Frame>& stack, Frame& f) {
    // Has to come before the end test, since skipping runs can use up the frame's remaining
    // placements.
    if (f.runs && level3_grids_merge()) skip_runs(f);
    uint64_t p;
    if (f.listed) {
        if (f.next >= f.walk.size() || stopped) return leave(stack);
        p = f.walk[f.next++];
    } else {
        if (f.next >= f.end || stopped) return leave(stack);
        p = f.next++;
    }
    ChildPlacement c;
    c.P = scene->placement(p);
    if (!scene->is_valid() || c.P.child_cell >= scene->cells.size()) return leave(stack);
    c.ch = c.P.child_cell;
    // Once a node is VIEWPORT_NPOS, it is handed on unchanged to everything below, and the
    // visibility tree is not asked for a child.
    c.node = f.node == VIEWPORT_NPOS ? VIEWPORT_NPOS : visibility->child_node(f.node, p);
    if (visibility->node_hidden(c.node)) return true;
    c.S = summary(c.ch, c.node, f.depth + 1);
    if (!c.S.has_bounds) return true;
    c.n = c.P.instance_count();
    if (c.n == 0) return true;
    c.Lp = placement_linear(c.P);
    c.Sl = transform_box(c.S.bounds, c.Lp);
    const ViewportCell& child_cell = scene->cells[c.ch];
    c.level = detail_level(f, c, child_cell);
    c.planned = atlas_plan && c.ch < atlas_plan->cells.size() && atlas_plan->cells[c.ch].atlas_ready;
    // All bits set marks a child without a geometry slot.
    c.slot = child_cell.geometry_slot < 0 ? 0xFFFFFFFFu : uint32_t(child_cell.geometry_slot);
    // Level 1 asks for representation 1, with the tile flag if the child has a slot; the smaller
    // levels use representation 2 without a tile. Both are used only where the placement becomes
    // proxies or an atlas block.
    c.representation = c.level == 1 ? 1 : 2;
    c.tile = c.level == 1 && child_cell.geometry_slot >= 0 ? 1 : 0;
    IndexRange columns, rows;
    // When the visible columns and rows can be solved for, only that block is handled. Otherwise
    // the placement is treated as a list of instances.
    if (!regular_grid_ranges(c.P, f.L2, c.Sl, columns, rows)) return place_instances(stack, f, c);
    return place_block(stack, f, c, columns, rows);
}

// Detail level from the child's size on screen.
int ViewportQueryState::detail_level(const Frame& f, const ChildPlacement& c, const ViewportCell& child_cell) const {
    int level = 0;
    // A child stays at level 0 when its whole picture is not what would be shown: layers hidden,
    // content filtered, or placements below it subject to a depth limit. Without positive pixel
    // scales no size can be judged either.
    if (!has_hidden_layers && !c.S.filtered && !(max_depth != 0 && child_cell.placement_range.count > 0) &&
        min_cell_pixels > 0 && pixels_per_unit_x > 0 && pixels_per_unit_y > 0) {
        const DoubleBox on_screen =
            transform_box(c.S.bounds, compose_instance_transform(linear_part(f.T), c.Lp, {0, 0}));
        const double w = (on_screen.max.x - on_screen.min.x) * pixels_per_unit_x;
        const double h = (on_screen.max.y - on_screen.min.y) * pixels_per_unit_y;
        // Both width and height must be below a threshold, so a long thin cell is not dropped to a
        // coarse level by its short side alone.
        if (min_cell_pixels > w && min_cell_pixels > h) {
            level = 1;
            // The thresholds are capped so they never exceed min_cell_pixels. With min_cell_pixels
            // = 4, a child of 3 by 3 pixels is level 1, 1 by 1 is level 2, 0.3 by 0.3 is level 3,
            // and 0.3 by 2 is level 1. With min_cell_pixels = 1 both first tests coincide, and the
            // result is 2 or 3.
            const double t1 = std::min(min_cell_pixels, 1.6), t2 = std::min(t1, 0.4);
            if (t1 > w && t1 > h) level = 2;
            if (t2 > w && t2 > h) level = 3;
        }
    }
    return level;
}

// Starts the frame's block (1) or instance (2) loop over the placement's instances.
void ViewportQueryState::begin_loop(Frame& f, int loop, const ChildPlacement& c) {
    // Copies what the later steps need, since `c` ends with the current step. The caller must
    // still set the state of the chosen loop: the rows, columns and covering fields for a block,
    // or the instance range, window and `summarised` for an instance loop.
    f.loop = loop;
    f.P = c.P;
    f.child = c.ch;
    f.child_node = c.node;
    f.S = c.S;
    f.Lp = c.Lp;
    f.Sl = c.Sl;
}

// A placement of explicit offsets or a grid whose ranges are not solved for: shown whole as a box, as
// proxies or density splats by its detail level, else its instances are walked.
bool ViewportQueryState::place_instances(std::vector<Frame>& stack, Frame& f, const ChildPlacement& c) {
    const ViewportPlacement& P = c.P;
    const ViewportCellSummary& S = c.S;
    const uint64_t ch = c.ch, n = c.n;
    const int level = c.level;
    if (S.instance_count == 0) return true;
    const uint64_t total = sat_mul(n, S.instance_count);
    const auto whole_box = [&] {
        // For an explicit list the parent's bounds in the view's frame serve as the box, which
        // avoids visiting the offsets. A grid gets the bounds of its own instances.
        const DoubleBox b = P.explicit_offsets ? f.W : placement_instances_world_bounds(*scene, P, S.bounds, f.T);
        if (boxes_meet(b, box)) {
            represented_count = sat_add(represented_count, total);
            emit_box(uint32_t(ch), S.first_layer, b, 1);
        }
    };
    if (level == 3 && n > MAX_PROXY_INSTANCES) {
        whole_box();
    } else if (level == 3) {
        std::vector<DoubleBox> boxes;
        for_each_instance(*scene, P, [&](const DoublePoint& o) {
            if (boxes_meet(box_translated(c.Sl, o), f.L2))
                boxes.push_back(transform_box(S.bounds, compose_instance_transform(f.T, c.Lp, o)));
            return true;
        });
        // The walk may have ended at a failed origin with only part of the boxes collected, so
        // validity is settled before anything is counted or drawn.
        if (!scene->is_valid()) return leave(stack);
        if (boxes.empty()) return true;
        // The count covers all instances of the placement, although only those meeting the view
        // were collected.
        represented_count = sat_add(represented_count, total);
        // When the splats are refused, one box around the collected instances takes their place.
        if (!splat_boxes(ch, boxes)) {
            DoubleBox all = boxes.front();
            for (const DoubleBox& b : boxes) all = box_union(all, b);
            emit_box(uint32_t(ch), S.first_layer, all, 1);
        }
    } else if (level >= 1 && c.planned) {
        const uint64_t limit = std::min(max_instances, MAX_PROXY_INSTANCES);
        // Proxies share their room with atlas instances. With a limit of 4096 and 4000 used, 96
        // are left and a placement of 100 instances becomes one box; the test uses all n
        // instances, not just those in view.
        const uint64_t used = sat_add(atlas_proxies.size(), atlas_instance_count);
        const uint64_t r = limit > used ? limit - used : 0;
        if (n > r) {
            whole_box();
        } else {
            // The transforms are collected first and turned into proxies after the validity check,
            // so a walk that fails halfway leaves no partial set of proxies behind.
            std::vector<ViewportTransform> transforms;
            for_each_instance(*scene, P, [&](const DoublePoint& o) {
                if (boxes_meet(box_translated(c.Sl, o), f.L2))
                    transforms.push_back(compose_instance_transform(f.T, c.Lp, o));
                return true;
            });
            if (!scene->is_valid()) return leave(stack);
            if (transforms.empty()) return true;
            for (const ViewportTransform& t : transforms)
                atlas_proxies.push_back({uint32_t(ch), c.representation, c.slot, c.tile, t});
            represented_count = sat_add(represented_count, total);
        }
    } else if (level >= 1) {
        whole_box();
    } else {
        const DoubleBox U = placement_instances_bounds(*scene, P, c.Sl);
        if (!scene->is_valid()) return leave(stack);
        if (!boxes_meet(U, f.L2)) return true;
        // A very long list that exceeds the budget is not worth testing instance by instance: its
        // full count and one box around all of it are recorded instead. Filtered children are
        // exempt, as their box would include hidden content.
        if (!S.filtered && n > MAX_SUMMARISED_LIST && total > remaining_budget()) {
            represented_count = sat_add(represented_count, total);
            emit_box(uint32_t(ch), S.first_layer, transform_box(U, f.T), 1);
            return true;
        }
        begin_loop(f, 2, c);
        // Instances whose box cannot meet the view add nothing: a grid's are solved for, not walked.
        f.window = P.explicit_offsets ? std::nullopt : grid_window(P, c.Sl, f.L2);
        // Starts at the first element of the window, and step_instances asks the window again
        // after each visit, so elements outside it are passed over.
        f.instance = f.window ? f.window->next_element(0) : 0;
        f.instance_end = n;
        f.summarised = false;
    }
    return true;
}

// The visible block (`columns` by `rows`) of a grid: a box, atlas block or density splats by its detail
// level and the instance budget, else its elements are walked.
bool ViewportQueryState::place_block(std::vector<Frame>& stack, Frame& f, const ChildPlacement& c,
                                     const IndexRange& columns, const IndexRange& rows) {
    const ViewportPlacement& P = c.P;
    const ViewportCellSummary& S = c.S;
    const uint64_t ch = c.ch;
    const ViewportTransform& Lp = c.Lp;
    const int level = c.level;
    if (columns.empty() || rows.empty()) return true;
    // `v` counts the visible elements and `vt` the instances they stand for. Both saturate, so an
    // enormous grid fails the budget and block limits rather than slipping under them.
    const uint64_t v = sat_mul(columns.size(), rows.size());
    if (v == 0 || S.instance_count == 0) return true;
    const uint64_t vt = sat_mul(v, S.instance_count);
    if (vt == 0) return true;
    const uint64_t r = remaining_budget();
    DoublePoint corners[4];
    const bool corners_known = block_corners(*scene, P, columns, rows, corners);
    // In the cell's coordinates, because it is compared with f.L2 in the budget test. grid_box
    // computes its own box in the view's frame from the same corners.
    const DoubleBox B = corner_union(corners_known, corners, c.Sl, nullptr, Lp);
    if (!scene->is_valid()) return leave(stack);
    // Records the visible block as one entry: the linear part shared by all elements, the mapped
    // position of the first visible element, and the mapped steps. Element (i, j) then lies at
    // position + i * column_step + j * row_step. It returns false when the first origin cannot be
    // computed, and the caller leaves the frame.
    const auto block = [&](uint32_t rep, uint32_t tile_flag) {
        IntPoint first;
        if (!scene->placement_element_origin(P, uint32_t(columns.first), uint32_t(rows.first), 0, first)) return false;
        const ViewportTransform M = compose_instance_transform(linear_part(f.T), Lp, {0, 0});
        const DoublePoint position = f.T.apply(user_point(first).x, user_point(first).y);
        ViewportAtlasBlock record;
        record.cell = uint32_t(ch);
        record.representation = rep;
        record.geometry_slot = c.slot;
        record.tile = tile_flag;
        record.columns = uint32_t(columns.size());
        record.rows = uint32_t(rows.size());
        record.transform = {M.a, M.b, M.c, M.d, position.x, position.y};
        const auto lin = [&](const DoublePoint& step) {
            const double x = step.x / DBU_PER_USER_UNIT, y = step.y / DBU_PER_USER_UNIT;
            return DoublePoint{f.T.a * x + f.T.b * y, f.T.c * x + f.T.d * y};
        };
        record.column_step = lin(P.column_step);
        record.row_step = lin(P.row_step);
        atlas_blocks.push_back(record);
        return true;
    };
    const auto grid_box = [&] {
        emit_box(uint32_t(ch), S.first_layer, corner_union(corners_known, corners, S.bounds, &f.T, Lp), 1);
    };
    if (level == 3) {
        represented_count = sat_add(represented_count, vt);
        // Splats are tried only for a grid whose steps run along the axes. If they are refused or
        // the grid is skewed, a single box is drawn; the count was added beforehand in either
        // case.
        if (!P.explicit_offsets && P.column_step.y == 0 && P.row_step.x == 0 &&
            splat_grid(ch, P, Lp, f.T, S, columns, rows))
            return true;
        grid_box();
        return true;
    }
    if (level >= 1) {
        represented_count = sat_add(represented_count, vt);
        // Falls back to a box when the child has no atlas plan, the block has too many elements,
        // or the list of blocks is full.
        if (c.planned && v <= MAX_BLOCK_ELEMENTS && atlas_blocks.size() < MAX_BLOCKS) {
            if (!block(c.representation, c.tile)) return leave(stack);
        } else {
            grid_box();
        }
        return true;
    }
    // The block is walked if all its instances fit the budget, or if the share of B inside the
    // view does. With vt = 1000, r = 300 and a quarter of B in view, 250 are expected and the walk
    // goes ahead.
    if (!S.filtered && vt > r && !budget_fits(B, f.L2, vt, r)) {
        represented_count = sat_add(represented_count, vt);
        if (min_cell_pixels > 0 && !has_hidden_layers && max_depth == 0 && is_integral_axis_grid(P) && c.planned &&
            v <= MAX_BLOCK_ELEMENTS && atlas_blocks.size() < MAX_BLOCKS) {
            if (!block(2, 0)) return leave(stack);
        } else {
            emit_box(uint32_t(ch), S.first_layer, transform_box(B, f.T), 1);
        }
        return true;
    }
    begin_loop(f, 1, c);
    f.columns = columns;
    f.rows = rows;
    // The block of a lattice that is not axis-aligned bounds the elements meeting the view loosely; those
    // that do not meet it would add nothing, so only the rows and columns solved for are visited.
    f.window = is_integral_axis_grid(P) ? std::nullopt : meeting_window(P, f.T, Lp, S.bounds, box);
    if (f.window) {
        const IndexRange solved = f.window->rows();
        // Cuts the solved rows to the block. If nothing is left, rows.first exceeds rows.last,
        // seek_block_row leaves f.row beyond the end, and the next step closes the loop.
        f.rows = {std::max(rows.first, solved.first), std::min(rows.last, solved.last)};
    }
    // The covering window belongs to the previous block's placement, and keeping it would let
    // take_covering_run count elements of the wrong lattice.
    f.covering.reset();
    f.covering_known = false;
    seek_block_row(f, f.rows.first);
    return true;
}

// Takes the runs from the frame's next placement on whose placements would each be a level-3 grid shown
// whole: they add their counts and merge their boxes into the overflow box (sums and unions, the same in any
// grouping), so a whole-view frame does not look at each placement.
void ViewportQueryState::skip_runs(Frame& f) {
    // The same threshold that detail_level uses for level 3. The two must agree, or a run would be
    // merged although its placements would be shown differently one by one.
    const double t2 = std::min(std::min(min_cell_pixels, 1.6), 0.4);
    // The view, in the cell's coordinates, must hold all of `need`, which ensures that every grid
    // in the run shows its full columns and rows and the stored counts and boxes apply unchanged.
    const auto shown = [&](const Run& run) {
        return run.usable && t2 > run.width * pixels_per_unit_x && t2 > run.height * pixels_per_unit_y &&
               f.L2.min.x <= run.need.min.x && f.L2.min.y <= run.need.min.y && f.L2.max.x >= run.need.max.x &&
               f.L2.max.y >= run.need.max.y;
    };
    for (;;) {
        const uint64_t p = f.listed ? (f.next < f.walk.size() ? f.walk[f.next] : U64_MAX) : (f.next < f.end ? f.next : U64_MAX);
        if (p == U64_MAX || p < f.runs->first) return;
        const uint64_t o = p - f.runs->first;
        bool taken = false;
        // Tries the coarsest run first and goes finer only when that one does not apply. A run can
        // be taken only from its own start: with an offset that is no multiple of the size, a
        // larger run would include placements already handled.
        for (int level = 0; level < 3 && !taken; level++) {
            const uint64_t size = ViewportPlacementRuns::SIZES[level];
            if (o % size != 0 || o >= f.runs->count) continue;
            const uint64_t length = std::min(size, f.runs->count - o);
            const Run& run = placement_runs->runs[f.runs->start[level] + o / size];
            if (!shown(run)) continue;
            // A listed walk must hold the whole run (it does for runs in view; anything else takes the long way).
            if (f.listed && (f.walk.size() - f.next < length || f.walk[f.next + length - 1] != p + length - 1)) continue;
            represented_count = sat_add(represented_count, run.count);
            if (run.has_box) {
                // overflow_box serves as an index here, so it must not be negative; step_placement
                // asks level3_grids_merge() before calling.
                ViewportCellBox& merged = cell_boxes[uint64_t(overflow_box)];
                merged.box = box_union(merged.box, run.box);
            }
            // Works for both kinds of walk: in a listed one the run's placements were just found
            // to be consecutive entries, so the position moves by the same number.
            f.next += length;
            run_placements += length;
            taken = true;
        }
        // The next placement belongs to no usable run, so step_placement looks at it by itself. A
        // later call can pick up runs again at the next aligned offset.
        if (!taken) return;
    }
}

// ---- overlay traversal ----

OverlayQueryState::OverlayQueryState(const ViewportScene& scene_, const ViewportVisibilityState& visibility_,
                                     ViewportQueryState& query_, const DoubleBox& box_, uint64_t max_instances_,
                                     uint64_t max_depth_, double viewport_width, double viewport_height,
                                     double min_cell_pixels_, const std::vector<uint64_t>& hidden_layers)
    : scene(&scene_),
      visibility(&visibility_),
      query(&query_),
      box(box_),
      max_instances(max_instances_),
      max_depth(max_depth_),
      min_cell_pixels(min_cell_pixels_),
      hidden_layer_mask(lumo::hidden_layer_mask(scene_, hidden_layers)) {
    // The pixel scales are set only for a positive viewport and view size. Otherwise they keep
    // their initial values, and traverse() skips its size test unless both are positive.
    const double bw = box.max.x - box.min.x, bh = box.max.y - box.min.y;
    if (viewport_width > 0 && bw > 0) pixels_per_unit_x = viewport_width / bw;
    if (viewport_height > 0 && bh > 0) pixels_per_unit_y = viewport_height / bh;
    // The per-cell tables only when there is anything to place.
    if (scene->labels.empty() && scene->ports.empty() && scene->connections.empty()) return;
    const uint64_t n = scene->cells.size();
    placements_by_cell.resize(n);
    local_bounds.assign(n, DoubleBox{});
    has_local_bounds.reset(n);
    local_bounds_known.reset(n);
}

// Covers only the cell's own labels, ports and connections; overlay_bounds adds those of the
// children. `out` is written only when at least one point was found.
bool local_overlay_bounds(const OverlayQueryState& state, uint64_t a, DoubleBox& out) {
    const ViewportScene& scene = *state.scene;
    const ViewportCell& cell = scene.cells[a];
    DoubleBox b{};
    bool any = false;
    const auto add = [&](double x, double y) {
        // The first point starts the box, so the zero box does not pull in the origin. Later
        // points go through fmin and fmax, which ignore a NaN operand when the other is a number.
        if (!any) {
            b = {{x, y}, {x, y}};
            any = true;
            return;
        }
        b.min.x = std::fmin(b.min.x, x);
        b.min.y = std::fmin(b.min.y, y);
        b.max.x = std::fmax(b.max.x, x);
        b.max.y = std::fmax(b.max.y, y);
    };
    // Compares the count with the room after the start, which cannot wrap. With start 5, count 10
    // and size 12 there is room for 7, so the range is skipped as a whole rather than cut.
    const auto in = [](const ViewportRange& range, uint64_t size) {
        return range.start <= size && range.count <= size - range.start;
    };
    if (in(cell.label_range, scene.labels.size()))
        for (uint64_t i = cell.label_range.start; i < cell.label_range.start + cell.label_range.count; i++) {
            const ViewportLabel& label = scene.labels[i];
            if (state.hidden_layer_mask.test(label.layer)) continue;
            add(double(label.origin.x) * 1e-5, double(label.origin.y) * 1e-5);
        }
    if (in(cell.port_range, scene.ports.size()))
        for (uint64_t i = cell.port_range.start; i < cell.port_range.start + cell.port_range.count; i++) {
            const ViewportPort& port = scene.ports[i];
            const double x = double(port.center[0]) / DBU_PER_USER_UNIT, y = double(port.center[1]) / DBU_PER_USER_UNIT;
            add(x, y);
            // A planar port with a width is bounded by a square around its center, whatever its
            // direction. Two opposite corners are enough to include it.
            if (port.kind == ViewportPortKind::Planar && port.width != 0) {
                const double h = std::fabs(double(port.width) / DBU_PER_USER_UNIT) * 0.5;
                add(x - h, y - h);
                add(x + h, y + h);
            }
        }
    if (in(cell.connection_range, scene.connections.size()))
        for (uint64_t i = cell.connection_range.start; i < cell.connection_range.start + cell.connection_range.count;
             i++) {
            const ViewportConnection& c = scene.connections[i];
            const double x0 = c.centers[0] / DBU_PER_USER_UNIT, y0 = c.centers[1] / DBU_PER_USER_UNIT;
            const double x1 = c.centers[2] / DBU_PER_USER_UNIT, y1 = c.centers[3] / DBU_PER_USER_UNIT;
            add(x0, y0);
            add(x1, y1);
            // Adds a point a sixth of the connection's length from each end, against that end's
            // normal: for ends 6 units apart the points lie 1 unit away with unit normals.
            // Coinciding ends have no length and add nothing more.
            if (x0 != x1 || y0 != y1) {
                const double L = std::hypot(x0 - x1, y0 - y1) / 6;
                add(x0 - L * c.normals[0], y0 - L * c.normals[1]);
                add(x1 - L * c.normals[2], y1 - L * c.normals[3]);
            }
        }
    if (any) out = b;
    return any;
}

// Computes a cell's own overlay bounds on first use. The known bit is set even if there are none,
// so an empty cell is not scanned again.
bool OverlayQueryState::local(uint64_t a) {
    if (!local_bounds_known.test(a)) {
        if (local_overlay_bounds(*this, a, local_bounds[a])) has_local_bounds.set(a);
        local_bounds_known.set(a);
    }
    return has_local_bounds.test(a);
}

OverlayQueryState::Bounds OverlayQueryState::overlay_bounds(uint64_t a, uint64_t b, uint64_t depth) {
    // The union of the overlay bounds of the cell instance and of those below it.
    struct BoundsWalk {
        OverlayQueryState& state;

        static Bounds unreachable() { return {}; }
        bool own(const ViewportMemoKey& key, const ViewportCell&, Bounds& result) {
            if (state.local(key.cell)) result = {state.local_bounds[key.cell], true};
            return false;
        }
        static void hidden_child(Bounds&) {}
        bool add_child(Bounds& result, const ViewportPlacement& placement, const Bounds& K) {
            // A child with no overlay in or below it adds nothing, and its empty box must not
            // enter the union.
            if (!K.has) return true;
            return add_placed_child_bounds(*state.scene, placement, K.box, result.box, result.has);
        }
    };
    BoundsWalk walk{*this};
    // Results are remembered per cell, node and depth. The depth belongs to the key because the
    // limit max_depth can cut the same cell's subtree at different places.
    return memoised_hierarchy_walk<Bounds>(*scene, *visibility, bounds_memo, {a, b, depth}, max_depth, walk);
}

// The overlay counterpart of the query frame: L is the view in the cell's coordinates and V the
// child's overlay bounds under the placement's linear part. `loop` is 0 for none, 1 for an
// axis-aligned block and 2 for an instance walk.
struct OverlayQueryState::Frame {
    uint64_t cell = 0, node = 0, depth = 0;
    ViewportTransform T;
    DoubleBox L{};
    uint64_t next = 0, end = 0;
    int loop = 0;
    ViewportPlacement P;
    uint64_t child = 0, child_node = 0;
    ViewportTransform Lp;
    DoubleBox V{};
    IndexRange columns, rows;
    int64_t row = 0, column = 0;
    std::optional<LatticeWindow> window;  // of a grid: the instances that can meet the view
    uint64_t instance = 0, instance_end = 0;
};

// Works like the main traversal, but instead of drawing it records, per cell, the transform of
// each visible instance with overlays of its own. Subtrees without overlays in view are cut by
// overlay_bounds before a frame is pushed.
void OverlayQueryState::traverse() {
    std::vector<Frame> stack;
    const uint64_t n = scene->cells.size();
    const auto enter = [&](uint64_t a, uint64_t b, const ViewportTransform& T, uint64_t depth) {
        if (truncated || !scene->is_valid() || a >= n) return;
        const Bounds B = overlay_bounds(a, b, depth);
        if (!B.has || !boxes_meet(transform_box(B.box, T), box)) return;
        if (max_depth != 0 && depth >= max_depth && a != scene->top_cell) return;
        // The subtree may meet the view only through its children, so the cell's own overlay is
        // tested separately before its transform is recorded.
        if (local(a) && boxes_meet(transform_box(local_bounds[a], T), box)) {
            // Exactly max_instances transforms are kept. With a limit of 100, the 101st visible
            // instance sets `truncated`, after which nothing is entered and the remaining frames
            // are popped.
            if (placement_count >= max_instances) {
                truncated = true;
                return;
            }
            placements_by_cell[a].push_back(T);
            placement_count++;
        }
        if (max_depth != 0 && depth + 1 >= max_depth) return;
        Frame frame;
        frame.cell = a;
        frame.node = b;
        frame.depth = depth;
        frame.T = T;
        frame.L = inverse_transform_box(T, box);
        const ViewportRange& range = scene->cells[a].placement_range;
        frame.next = range.start;
        frame.end = range.start + range.count;
        stack.push_back(std::move(frame));
    };
    enter(scene->top_cell, 0, ViewportTransform{}, 0);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (truncated) {
            stack.pop_back();
            continue;
        }
        if (f.loop == 1) {
            if (f.row > f.rows.last) {
                f.loop = 0;
                continue;
            }
            // Only placements with steps along the axes reach this loop, so the column moves just
            // x and the row just y.
            const DoublePoint o{(f.P.grid_origin.x + double(f.column) * f.P.column_step.x) / DBU_PER_USER_UNIT,
                                (f.P.grid_origin.y + double(f.row) * f.P.row_step.y) / DBU_PER_USER_UNIT};
            // As in the main traversal, the position advances before enter(), whose push can move
            // the stack and leave `f` dangling.
            if (++f.column > f.columns.last) {
                f.column = f.columns.first;
                f.row++;
            }
            const ViewportTransform t = compose_instance_transform(f.T, f.Lp, o);
            const uint64_t child = f.child, node = f.child_node, depth = f.depth + 1;
            enter(child, node, t, depth);
            continue;
        }
        if (f.loop == 2) {
            DoublePoint o;
            if (f.instance < f.instance_end && instance_origin(*scene, f.P, f.instance, o)) {
                f.instance = f.window ? f.window->next_element(f.instance + 1) : f.instance + 1;
                if (!boxes_meet(box_translated(f.V, o), f.L)) continue;
                const ViewportTransform t = compose_instance_transform(f.T, f.Lp, o);
                const uint64_t child = f.child, node = f.child_node, depth = f.depth + 1;
                enter(child, node, t, depth);
                continue;
            }
            f.loop = 0;
            // The loop also ends when an origin fails; an invalid scene then drops the frame
            // instead of going on to the next placement.
            if (!scene->is_valid()) stack.pop_back();
            continue;
        }
        if (f.next >= f.end) {
            stack.pop_back();
            continue;
        }
        const uint64_t p = f.next++;
        const ViewportPlacement P = scene->placement(p);
        if (!scene->is_valid() || P.child_cell >= n) {
            stack.pop_back();
            continue;
        }
        const uint64_t ch = P.child_cell;
        const uint64_t node = f.node == VIEWPORT_NPOS ? VIEWPORT_NPOS : visibility->child_node(f.node, p);
        if (visibility->node_hidden(node)) continue;
        const Bounds K = overlay_bounds(ch, node, f.depth + 1);
        if (!K.has || P.instance_count() == 0) continue;
        const ViewportTransform Lp = placement_linear(P);
        const ViewportCellSummary S = query->summary(ch, node, f.depth + 1);
        // Overlays of a child whose drawing is below min_cell_pixels in both directions are left
        // out with its whole subtree. The test needs valid bounds and a visible layer, so a child
        // that has overlays but nothing drawn is still walked.
        if (!S.filtered && scene->cells[ch].bounds_valid && S.first_layer >= 0 && min_cell_pixels > 0 &&
            pixels_per_unit_x > 0 && pixels_per_unit_y > 0) {
            const DoubleBox on_screen =
                transform_box(S.bounds, compose_instance_transform(linear_part(f.T), Lp, {0, 0}));
            if ((on_screen.max.x - on_screen.min.x) * pixels_per_unit_x < min_cell_pixels &&
                (on_screen.max.y - on_screen.min.y) * pixels_per_unit_y < min_cell_pixels)
                continue;
        }
        const DoubleBox V = transform_box(K.box, Lp);
        const auto whole = [](double v) { return std::round(v) == v; };
        // Stored before it is known whether a loop starts. That is harmless, as `loop` stays 0 on
        // the paths that give up on the placement and the next one overwrites the fields.
        f.P = P;
        f.child = ch;
        f.child_node = node;
        f.Lp = Lp;
        f.V = V;
        if (!P.explicit_offsets && P.column_step.y == 0 && P.row_step.x == 0 && whole(P.grid_origin.x) &&
            whole(P.grid_origin.y) && whole(P.column_step.x) && whole(P.row_step.y)) {
            // Solves each axis by itself for the elements whose overlay box can meet the view, so
            // a large grid costs only its visible part.
            f.columns = axis_grid_range(f.L.min.x, f.L.max.x, P.grid_origin.x / DBU_PER_USER_UNIT, V.min.x, V.max.x,
                                        P.column_step.x / DBU_PER_USER_UNIT, P.columns);
            f.rows = axis_grid_range(f.L.min.y, f.L.max.y, P.grid_origin.y / DBU_PER_USER_UNIT, V.min.y, V.max.y,
                                     P.row_step.y / DBU_PER_USER_UNIT, P.rows);
            if (f.columns.empty() || f.rows.empty()) continue;
            f.loop = 1;
            f.row = f.rows.first;
            f.column = f.columns.first;
            continue;
        }
        // Explicit lists and all other grids come here. One test of the bounds of all instances
        // rejects the placement before any of them is visited.
        const DoubleBox U = placement_instances_bounds(*scene, P, V);
        if (!boxes_meet(U, f.L)) continue;
        f.loop = 2;
        f.window = P.explicit_offsets ? std::nullopt : grid_window(P, V, f.L);
        f.instance = f.window ? f.window->next_element(0) : 0;
        f.instance_end = P.instance_count();
    }
}

}  // namespace lumo
