// What the walk asks of a placement: the top layer its subtree shows (memoised), the index ranges of an array
// that can meet a clip, and the boxes by which binned placements are passed.

#include "viewport/requests/raster_internal.h"

namespace lumo {

namespace {

// 32 times TWO_TO_MINUS_52; it scales the rounding slack of the array ranges with the size of
// their coordinates.
constexpr double TWO_TO_MINUS_47 = 7.105427357601002e-15;
// An array's index ranges are widened by at most MOST_INDEX_PAD indices each side: its pads, rounded up, and
// two more. The quick test of raster_grid_ranges takes pads up to MOST_QUICK_PAD, far enough below that the
// quotients' pads (within 1e-9 of its reciprocal's) stay within MOST_INDEX_PAD too; binned placements are
// passed only where that test decides.
constexpr double MOST_INDEX_PAD = 4096;
// Leaves room for the 2 that callers add after rounding up: ceil(4094) + 2 is exactly
// MOST_INDEX_PAD.
constexpr double MOST_PAD = MOST_INDEX_PAD - 2;
constexpr double MOST_QUICK_PAD = 4000;

// Indices [ceil a, floor b] widened by p on both sides within [0, n - 1]; false when they cannot be had.
bool raster_index_range(double a, double b, uint64_t n, double p, IndexRange& out) {
    // False means that the range is unknown, not that it is empty. The negated test also turns
    // away a NaN pad.
    if (!std::isfinite(a) || !std::isfinite(b) || !(p <= MOST_INDEX_PAD)) return false;
    a = ceil_of(a);
    b = floor_of(b);
    const double last = double(n) - 1;
    if (b + p < 0 || a - p > last) {
        out = {0, -1};
        return true;
    }
    // For a = 2.3, b = 5.8, n = 10 and p = 2 the bounds round to 3 and 5 and widen to 1 and 7.
    // Crossed bounds can stay crossed: a = 100 and b = 0 with n = 200 give {98, 2}, so an empty
    // range is not always {0, -1}.
    out = {int64_t(std::max(a - p, 0.0)), int64_t(std::min(b + p, last))};
    return true;
}

}  // namespace

// ---- subtree summaries ----

namespace {

uint64_t memo_hash(uint64_t cell, uint64_t node, uint64_t budget) {
    uint64_t h = cell * 0x9e3779b185ebca87ull;
    for (uint64_t v : {node, budget}) h ^= (h >> 2) + v + (h << 6) + 0x9e3779b97f4a7c15ull;
    return h;
}

}  // namespace

// Probes linearly from the hash and stops at the key or at a free slot, whose cell is NPOS. The
// search ends because memo_store keeps at least half of the slots free. The return value tells
// only whether the steps sufficed: a key that is not stored gives true with `found` false.
bool ViewportRasterizer::memo_find(uint64_t cell, uint64_t node, uint64_t budget, int64_t& top, bool& filtered,
                                   bool& found) {
    found = false;
    if (memo_.empty()) return true;
    // memo_store starts with 16 slots and doubles them, so the size is a power of two and size - 1
    // works as a mask.
    const uint64_t mask = memo_.size() - 1;
    for (uint64_t i = memo_hash(cell, node, budget) & mask;; i = (i + 1) & mask) {
        if (!step()) return false;
        const Summary& s = memo_[i];
        if (s.cell == NPOS) return true;
        if (s.cell == cell && s.node == node && s.budget == budget) {
            top = s.top;
            filtered = s.filtered;
            found = true;
            return true;
        }
    }
}

bool ViewportRasterizer::memo_store(uint64_t cell, uint64_t node, uint64_t budget, int64_t top, bool filtered) {
    // Moves on before the table is touched, so a lookup that a frame keeps for replay under the
    // old generation no longer counts.
    memo_generation_++;
    const auto insert = [&](std::vector<Summary>& table, const Summary& entry) {
        const uint64_t mask = table.size() - 1;
        for (uint64_t i = memo_hash(entry.cell, entry.node, entry.budget) & mask;; i = (i + 1) & mask) {
            if (!step()) return false;
            if (table[i].cell == NPOS || (table[i].cell == entry.cell && table[i].node == entry.node &&
                                          table[i].budget == entry.budget)) {
                table[i] = entry;
                return true;
            }
        }
    };
    const auto allocate = [&](std::vector<Summary>& table, uint64_t capacity) {
        // The charge comes before the allocation and is returned if that throws.
        if (!account(capacity * sizeof(Summary))) return false;
        try {
            table.assign(capacity, Summary{});
        } catch (const std::bad_alloc&) {
            release(capacity * sizeof(Summary));
            return fail_with(RASTER_FAILED);
        }
        return true;
    };
    if (memo_.empty() && !allocate(memo_, 16)) return false;
    // Half full is the limit: with 16 slots the ninth store moves the table to 32.
    if (memo_count_ + 1 > memo_.size() / 2) {
        std::vector<Summary> bigger;
        if (memo_.size() > RASTER_MEMORY_BUDGET / sizeof(Summary) || !allocate(bigger, 2 * memo_.size()))
            return fail_with(RASTER_FAILED);
        for (const Summary& s : memo_)
            if (s.cell != NPOS && !insert(bigger, s)) return false;
        // The old table's charge is returned only after its entries have moved, so growing from 16
        // to 32 slots needs budget for 48 in between.
        release(memo_.size() * sizeof(Summary));
        memo_.swap(bigger);
    }
    if (!insert(memo_, Summary{cell, node, budget, top, filtered})) return false;
    memo_count_++;
    return true;
}

// Finds the highest layer index shown by a cell and its descendants, -1 when there is none, by a
// post-order walk over an explicit stack. An entry takes its own layers first, then its children,
// and is memoised when done. A budget of 0 sets no depth limit; otherwise it drops by one a level,
// and 1 means the cell's own layers only: 3 gives children 2 and grandchildren 1, whose placements
// are left out. False means that the walk failed or was stopped.
bool ViewportRasterizer::subtree_top_layer(uint64_t cell, uint64_t node, uint64_t budget, int64_t& top,
                                           bool& filtered) {
    bool found = false;
    if (!memo_find(cell, node, budget, top, filtered, found)) return false;
    if (found) return true;
    const uint64_t n = scene_.cells.size();
    summary_stack_.clear();
    if (!step() || !grow(summary_stack_, 1, sizeof(SummaryEntry))) return false;
    summary_stack_.push_back({cell, node, budget, 0, 0, -1, false, false});
    const auto merge = [](SummaryEntry& into, int64_t t, bool f) {
        into.top = std::max(into.top, t);
        into.filtered = into.filtered || f;
    };
    while (true) {
        // The reference lasts only until the stack grows or shrinks, so later code goes through
        // back() again or uses a copy.
        SummaryEntry& e = summary_stack_.back();
        if (!e.initialised) {
            if (e.cell >= n) return fail_with(RASTER_FAILED);
            const ViewportCell& record = scene_.cells[e.cell];
            const ViewportRange& range = record.placement_range;
            // start + count must not wrap, or placement_end would fall before the start.
            if (range.start > std::numeric_limits<uint64_t>::max() - range.count) return fail_with(RASTER_FAILED);
            e.top = -1;
            e.filtered = e.node != NPOS && visibility_.filtered;
            e.next_placement = range.start;
            e.placement_end = range.start + range.count;
            // A hidden cell adds no layers and no children: top stays -1 and the cursor goes
            // straight to the end.
            if (visibility_.hidden.test(e.cell)) {
                e.filtered = visibility_.filtered;
                e.next_placement = e.placement_end;
            } else {
                if (e.cell < scene_.cell_layer_lists.size())
                    for (uint64_t layer : scene_.cell_layer_lists[e.cell]) {
                        if (!step()) return false;
                        if (layer >= scene_.layers.size()) return fail_with(RASTER_FAILED);
                        if (!is_layer_hidden(layer)) e.top = std::max(e.top, int64_t(layer));
                    }
                if (e.budget == 1) e.next_placement = e.placement_end;
            }
            e.initialised = true;
            continue;
        }
        if (e.next_placement < e.placement_end) {
            // Advanced before a child is pushed, so the entry resumes with the next placement once
            // the child is done.
            const uint64_t p = e.next_placement++;
            if (!step()) return false;
            const ViewportPlacement P = scene_.placement(p);
            if (!scene_.is_valid()) return false;
            if (P.child_cell >= n) return fail_with(RASTER_FAILED);
            // Such a placement adds nothing, and it is skipped before the transform checks, so a
            // singular transform here does not fail the walk.
            if (P.instance_count() == 0 || !scene_.cells[P.child_cell].bounds_valid) continue;
            const uint64_t child_node = e.node == NPOS ? NPOS : visibility_.child_node(e.node, p);
            // A hidden child adds no layer but still marks the parent's answer as filtered.
            if (visibility_.node_hidden(child_node)) {
                e.filtered = true;
                continue;
            }
            // A singular transform or parallel steps fail the whole run. Explicit offsets replace
            // the steps, so those are not tested then.
            if (!placement_linear(P).is_invertible() || (!P.explicit_offsets && !has_independent_steps(P)))
                return fail_with(RASTER_FAILED);
            const uint64_t child_budget = e.budget == 0 ? 0 : e.budget - 1;
            int64_t t = -1;
            bool f = false, hit = false;
            // A subtree placed many times under the same key is walked once; later placements
            // merge the stored answer.
            if (!memo_find(P.child_cell, child_node, child_budget, t, f, hit)) return false;
            if (hit) {
                merge(summary_stack_.back(), t, f);
                continue;
            }
            if (!step() || !grow(summary_stack_, summary_stack_.size() + 1, sizeof(SummaryEntry))) return false;
            summary_stack_.push_back({P.child_cell, child_node, child_budget, 0, 0, -1, false, false});
            continue;
        }
        // Copied because pop_back ends the entry that e refers to.
        const SummaryEntry done = e;
        summary_stack_.pop_back();
        if (!memo_store(done.cell, done.node, done.budget, done.top, done.filtered)) return false;
        if (summary_stack_.empty()) {
            top = done.top;
            filtered = done.filtered;
            return true;
        }
        merge(summary_stack_.back(), done.top, done.filtered);
    }
}

// ---- array ranges ----

bool ViewportRasterizer::raster_grid_ranges(const ViewportPlacement& P, const DoubleBox& clip_user,
                                            const DoubleBox& child_user, IndexRange& columns, IndexRange& rows) {
    // Works in user units times DBU_PER_USER_UNIT. An instance at i * column_step + j * row_step
    // can meet the clip only if that offset lies between low and high on both axes: the clip less
    // the child's box and the grid origin, widened by t. The ranges may include indices that miss
    // the clip. False means that no range could be had, which is not the same as an empty one.
    const double u = DBU_PER_USER_UNIT;
    const double clip_lo[2] = {clip_user.min.x * u, clip_user.min.y * u};
    const double clip_hi[2] = {clip_user.max.x * u, clip_user.max.y * u};
    const double child_lo[2] = {child_user.min.x * u, child_user.min.y * u};
    const double child_hi[2] = {child_user.max.x * u, child_user.max.y * u};
    const double origin[2] = {P.grid_origin.x, P.grid_origin.y};
    const double cs[2] = {P.column_step.x, P.column_step.y}, rs[2] = {P.row_step.x, P.row_step.y};
    double t[2], low[2], high[2];
    for (int k = 0; k < 2; k++) {
        // Rounding slack: half a unit plus a share of the coordinates' size. With magnitudes
        // adding up to 1e9 that share is only about 7e-6.
        t[k] = (std::fabs(cs[k]) * double(P.columns - 1) + std::fabs(origin[k]) + std::fabs(rs[k]) * double(P.rows - 1) +
                std::fabs(clip_lo[k]) + std::fabs(clip_hi[k]) + std::fabs(child_lo[k]) + std::fabs(child_hi[k]) + 1) *
                   TWO_TO_MINUS_47 +
               0.5;
        low[k] = clip_lo[k] - child_hi[k] - origin[k] - t[k];
        high[k] = clip_hi[k] - child_lo[k] - origin[k] + t[k];
        if (!std::isfinite(low[k]) || !std::isfinite(high[k]) || low[k] > high[k]) return false;
    }
    const double T = std::max(t[0], t[1]);
    // Index range along a single step: the window divided by the step bounds the index on each
    // axis, and the two are intersected. Take a step of (20, 0), 100 columns, clip 0 to 100 and
    // child 0 to 10 in x, origin 0, t 0.5 and an overlap in y: x gives -0.525 to 5.025, clamped
    // and rounded to 0 and 5. The pad of 0.025 becomes 3, so the result is 0 to 8.
    const auto step_range = [&](const double* s, uint64_t n, IndexRange& out) {
        double lo = 0, hi = double(n) - 1;
        for (int k = 0; k < 2; k++) {
            if (s[k] != 0) {
                const double q1 = low[k] / s[k], q2 = high[k] / s[k];
                lo = std::max(lo, std::min(q1, q2));
                hi = std::min(hi, std::max(q1, q2));
            } else if (low[k] > 0 || high[k] < 0) {
                // The step does not move along this axis, so a window without 0 is missed by the
                // whole array.
                out = {0, -1};
                return true;
            }
        }
        double pad = 0;
        if (n != 1) {
            const double longest = std::max(std::fabs(s[0]), std::fabs(s[1]));
            if (longest == 0) return false;
            pad = T / longest + 32 * TWO_TO_MINUS_52 * double(n);
            if (!std::isfinite(pad) || pad > MOST_PAD) return false;
        }
        return raster_index_range(lo, hi, n, ceil_of(pad) + 2, out);
    };
    // A single row or column needs no determinant, so its unused step may be zero or parallel to
    // the other.
    if (P.rows == 1) {
        rows = {0, 0};
        return step_range(cs, P.columns, columns);
    }
    if (P.columns == 1) {
        columns = {0, 0};
        return step_range(rs, P.rows, rows);
    }
    const double det = cs[0] * rs[1] - rs[0] * cs[1];
    if (!std::isfinite(det) || det == 0) return false;
    const double k = std::max({std::fabs(cs[0]), std::fabs(cs[1]), std::fabs(rs[0]), std::fabs(rs[1]), 1.0});
    const double a = std::fabs(det);
    {
        // Most placements lie far from the clip: the corners and pads through the reciprocal of the
        // determinant (within 1e-9 of the quotients; the pads rounded up) show it without the divisions. The
        // pads are then below the limit, both index ranges come out finite and one of them empty, as below.
        const double inverse = 1 / det, inverse_a = std::fabs(inverse);
        const double cp = (std::fabs(rs[1]) + std::fabs(rs[0])) * T * inverse_a +
                          double(P.columns) * 64 * TWO_TO_MINUS_52 * k * k * inverse_a;
        const double rp = (std::fabs(cs[1]) + std::fabs(cs[0])) * T * inverse_a +
                          double(P.rows) * 64 * TWO_TO_MINUS_52 * k * k * inverse_a;
        double a_min = 0, a_max = 0, b_min = 0, b_max = 0;
        bool first = true;
        // The index is linear in the offset, so its extremes over the window lie at the four
        // corners.
        for (double X : {low[0], high[0]})
            for (double Y : {low[1], high[1]}) {
                const double i = (X * rs[1] - Y * rs[0]) * inverse, j = (Y * cs[0] - X * cs[1]) * inverse;
                a_min = first ? i : std::min(a_min, i);
                a_max = first ? i : std::max(a_max, i);
                b_min = first ? j : std::min(b_min, j);
                b_max = first ? j : std::max(b_max, j);
                first = false;
            }
        const double bound = 1e300;
        // A NaN fails these comparisons and goes on to the divisions below, as do pads and corners
        // beyond the limits.
        if (cp >= 0 && cp <= MOST_QUICK_PAD && rp >= 0 && rp <= MOST_QUICK_PAD && std::fabs(a_min) < bound &&
            std::fabs(a_max) < bound && std::fabs(b_min) < bound && std::fabs(b_max) < bound) {
            const double slack = 1e-9 * (std::fabs(a_min) + std::fabs(a_max) + std::fabs(b_min) + std::fabs(b_max)) + 1;
            const double pc = ceil_of(cp * (1 + 1e-12) + 1e-12) + 2, pr = ceil_of(rp * (1 + 1e-12) + 1e-12) + 2;
            const bool no_columns = a_max + slack + pc < 0 || a_min - slack - pc > double(P.columns) - 1;
            const bool no_rows = b_max + slack + pr < 0 || b_min - slack - pr > double(P.rows) - 1;
            if (no_columns || no_rows) {
                columns = {0, -1};
                rows = {0, -1};
                // {0, 0} only marks the other range as not empty. It is not the real range, which
                // no longer matters once one of the two is empty.
                if (!no_columns) columns = {0, 0};
                if (!no_rows) rows = {0, 0};
                return true;
            }
        }
    }
    // An error of T in both offset components moves the column index by at most (|row_step.x| +
    // |row_step.y|) * T / |det|. The second term allows for rounding that grows with the count.
    const double column_pad = (std::fabs(rs[1]) + std::fabs(rs[0])) * T / a + double(P.columns) * 64 * TWO_TO_MINUS_52 * k * k / a;
    const double row_pad = (std::fabs(cs[1]) + std::fabs(cs[0])) * T / a + double(P.rows) * 64 * TWO_TO_MINUS_52 * k * k / a;
    if (!std::isfinite(column_pad) || !std::isfinite(row_pad) || column_pad > MOST_PAD || row_pad > MOST_PAD)
        return false;
    double i_min = 0, i_max = 0, j_min = 0, j_max = 0;
    bool first = true;
    for (double X : {low[0], high[0]})
        for (double Y : {low[1], high[1]}) {
            const double i = (X * rs[1] - Y * rs[0]) / det, j = (Y * cs[0] - X * cs[1]) / det;
            i_min = first ? i : std::min(i_min, i);
            i_max = first ? i : std::max(i_max, i);
            j_min = first ? j : std::min(j_min, j);
            j_max = first ? j : std::max(j_max, j);
            first = false;
        }
    // With skewed steps the window maps to a parallelogram of indices, so the two ranges together
    // can cover instances outside the clip.
    return raster_index_range(i_min, i_max, P.columns, ceil_of(column_pad) + 2, columns) &&
           raster_index_range(j_min, j_max, P.rows, ceil_of(row_pad) + 2, rows);
}

// ---- placement bins ----

namespace {

// The box (user units) outside which a clip leaves both of the walk's index ranges of the placement (an
// axis-aligned array) empty, computed as raster_grid_ranges does with the largest pads and margins any clip
// within the limit can give; false when the placement does not qualify (it is then walked for every clip).
bool passable_box(const ViewportPlacement& P, const ViewportCell& child, DoubleBox& out) {
    // With steps along their own axes the determinant is the product of the two, and each index
    // depends on one coordinate, so a plain box can describe the reach. The pads follow those of
    // raster_grid_ranges and must change with them.
    if (P.explicit_offsets || P.columns < 2 || P.rows < 2 || P.column_step.y != 0 || P.row_step.x != 0) return false;
    const ViewportTransform L = placement_linear(P);
    if (!L.is_invertible()) return false;
    const DoubleBox Bc = transform_box(user_box(child.bounds), L);
    if (!finite_ordered(Bc) || !has_independent_steps(P)) return false;
    const double u = DBU_PER_USER_UNIT, C = RASTER_BINNED_CLIP_LIMIT;
    const double sx = P.column_step.x, sy = P.row_step.y;
    const double det = sx * sy;
    if (!std::isfinite(det) || det == 0) return false;
    const double lo[2] = {Bc.min.x * u, Bc.min.y * u}, hi[2] = {Bc.max.x * u, Bc.max.y * u};
    const double origin[2] = {P.grid_origin.x, P.grid_origin.y};
    const double span[2] = {sx * double(P.columns - 1), sy * double(P.rows - 1)};
    double S = 0;
    for (int k = 0; k < 2; k++)
        S = std::max(S, std::fabs(span[k]) + std::fabs(origin[k]) + std::fabs(lo[k]) + std::fabs(hi[k]) + 1);
    // S is the larger total of the two axes, as raster_grid_ranges takes the larger t, and 2 * C
    // stands for the clip's two edges.
    const double t = (S + 2 * C) * TWO_TO_MINUS_47 * (1 + 1e-9) + 0.5;
    const double k2 = std::max({std::fabs(sx), std::fabs(sy), 1.0});
    const double a = std::fabs(det);
    const double pads[2] = {
        (std::fabs(sy) * t / a + double(P.columns) * 64 * TWO_TO_MINUS_52 * k2 * k2 / a) * (1 + 1e-9) + 1e-9,
        (std::fabs(sx) * t / a + double(P.rows) * 64 * TWO_TO_MINUS_52 * k2 * k2 / a) * (1 + 1e-9) + 1e-9};
    const double steps[2] = {std::fabs(sx), std::fabs(sy)};
    double box_lo[2], box_hi[2];
    for (int k = 0; k < 2; k++) {
        // With a larger pad the quick test of raster_grid_ranges would not decide. A NaN pad is
        // refused here too.
        if (!(pads[k] <= MOST_QUICK_PAD)) return false;
        // raster_grid_ranges adds 2 to the rounded pad and a slack of about 1, so 5 steps leave
        // room beyond both. A pad of 0.03 with a step of 20 and t of 0.5 gives (1 + 5) * 20 + 0.5
        // = 120.5.
        const double grow = (std::ceil(pads[k]) + 5) * steps[k] + t;
        const double margin = 1e-12 * (std::fabs(origin[k]) + std::fabs(lo[k]) + std::fabs(hi[k]) +
                                       std::fabs(span[k]) + grow + C) + 1;
        // A negative step puts the last instance lowest, so the span counts here only when
        // negative, and in box_hi only when positive.
        box_lo[k] = (origin[k] + lo[k] + std::min(0.0, span[k]) - grow - margin) / u;
        box_hi[k] = (origin[k] + hi[k] + std::max(0.0, span[k]) + grow + margin) / u;
    }
    out = {{box_lo[0], box_lo[1]}, {box_hi[0], box_hi[1]}};
    return finite_ordered(out);
}

// The raster walk passes a binned placement with its one counted step whenever the clip misses its box;
// placements that do not qualify are walked for every clip.
ViewportPlacementBins::Reach raster_box(const ViewportScene&, const ViewportPlacement& P, const ViewportCell& child,
                                        DoubleBox& box) {
    return passable_box(P, child, box) ? ViewportPlacementBins::Reach::box : ViewportPlacementBins::Reach::always;
}

}  // namespace

// Kept under a use of their own, because the boxes include the pads of the raster walk.
std::shared_ptr<const ViewportPlacementBins> ViewportScene::cached_raster_placement_index() const {
    return cached_placement_bins(PlacementBinsUse::raster,
                                 [](const ViewportScene& scene) { return ViewportPlacementBins::build(scene, raster_box); });
}

}  // namespace lumo
