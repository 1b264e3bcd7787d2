// Picking: a depth-first search from the top cell, later placements and elements first, then the cell's own
// geometry from the highest index, each tested exactly against its triangles. The levels live on an
// explicit stack, so a deep hierarchy cannot overflow the call stack.

#include "viewport/requests/pick.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>

#include "base/error_handler.h"
#include "viewport/requests/geometry_walk.h"
#include "viewport/requests/placement_bins.h"
#include "viewport/requests/transforms.h"
#include "viewport/requests/visibility.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

bool box_contains(const DoubleBox& box, const DoublePoint& p) {
    return box.min.x <= p.x && p.x <= box.max.x && box.min.y <= p.y && p.y <= box.max.y;
}

bool lexicographic_less(const DoublePoint& a, const DoublePoint& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
}

int edge_sign(const DoublePoint& p, const DoublePoint& a, const DoublePoint& b) {
    const bool swapped = lexicographic_less(b, a);
    const DoublePoint& u = swapped ? b : a;
    const DoublePoint& w = swapped ? a : b;
    const double value = (w.x - u.x) * (p.y - u.y) - (w.y - u.y) * (p.x - u.x);
    const int sign = value > 0 ? 1 : (value < 0 ? -1 : 0);
    return swapped ? -sign : sign;
}

// The instances of one placement of a searched cell, produced one at a time from the last: explicit offsets
// from the last, grids row by row from the last row and within a row from the last column. Integral
// axis-aligned grids walk the rectangle of rows and columns that can hold the point, other grids the rows and
// columns their lattice solves to; each instance is tested against its box.
struct PickInstances {
    enum class Walk { none, axis, lattice, offsets };
    Walk walk = Walk::none;
    uint64_t placement = 0;
    ViewportPlacement P;
    ViewportTransform L;
    DoubleBox Bc{};  // the child's bounds under L (user units)
    uint64_t node = VIEWPORT_NPOS;
    IndexRange rows, columns;  // axis: the candidates; lattice: the candidate rows, the current row's columns
    int64_t row = 0, column = 0;  // the next instance to try
    uint64_t offsets_left = 0;
    std::optional<LatticeWindow> window;
};

// A cell instance being searched: the placements not yet looked at (from `next_placement` down to the
// range start) and the instances of the current placement still to try.
struct PickFrame {
    uint64_t cell;
    ViewportTransform transform;
    uint64_t depth;
    uint64_t node;
    DoublePoint point;  // in the cell's coordinates
    uint64_t remaining_placements;
    PickInstances instances;
    // With binned placements: those that may hold the point, ascending (the next is at
    // remaining_placements - 1); else every placement of the cell.
    bool listed = false;
    std::vector<uint64_t> placements;
};

// The next instance of a placement to search: its transform and repetition index.
struct PickCandidate {
    ViewportTransform transform;
    uint64_t repetition;
};

class PickSearch {
public:
    PickSearch(const ViewportScene& scene, const ViewportVisibilityState& visibility, const ViewportBits& mask,
               uint64_t max_depth, DoublePoint point, ViewportPickResult& result)
        : scene_(scene), visibility_(visibility), mask_(mask), max_depth_(max_depth), point_(point),
          result_(result) {
        index_ = scene.cached_placement_index();
    }

    // True on a hit; `aborted_` tells a failed scene from a miss.
    bool run() {
        if (!enter(scene_.top_cell, ViewportTransform{}, 0, 0)) return false;
        while (!stack_.empty()) {
            PickFrame& frame = stack_.back();
            if (frame.instances.walk != PickInstances::Walk::none) {
                PickCandidate next;
                if (!next_instance(frame, next)) {
                    if (aborted_) return false;
                    frame.instances.walk = PickInstances::Walk::none;
                    continue;
                }
                const uint64_t child = frame.instances.P.child_cell, node = frame.instances.node;
                const uint64_t depth = frame.depth + 1;
                placement_path_.push_back(frame.instances.placement);
                repetition_path_.push_back(next.repetition);
                // `frame` may move when a frame is pushed.
                if (!enter(child, next.transform, depth, node)) leave_path();
                continue;
            }
            if (frame.remaining_placements > 0) {
                if (!start_placement(frame)) return false;
                continue;
            }
            if (own_geometry(frame)) return true;
            if (aborted_) return false;
            stack_.pop_back();
            if (!stack_.empty()) leave_path();
        }
        return false;
    }

private:
    void leave_path() {
        placement_path_.pop_back();
        repetition_path_.pop_back();
    }

    // Pushes a frame for cell a when the point can lie in it.
    bool enter(uint64_t a, const ViewportTransform& T, uint64_t depth, uint64_t node) {
        if (!scene_.is_valid() || a >= scene_.cells.size() || visibility_.hidden.test(a)) return false;
        const ViewportCell& cell = scene_.cells[a];
        if (!cell.bounds_valid) return false;
        DoublePoint p;
        if (!T.inverse_apply(point_, p)) return false;
        if (!box_contains(user_box(cell.bounds), p)) return false;
        if (max_depth_ != 0 && depth >= max_depth_ && a != scene_.top_cell) return false;
        const bool children = max_depth_ == 0 || depth + 1 < max_depth_;
        stack_.push_back({a, T, depth, node, p, children ? cell.placement_range.count : 0, {}, false, {}});
        if (children && index_) {
            if (const ViewportPlacementBins::Cell* binned = index_->find(a)) {
                PickFrame& frame = stack_.back();
                index_->candidates(*binned, p, frame.placements);
                frame.listed = true;
                frame.remaining_placements = frame.placements.size();
            }
        }
        return true;
    }

    // Takes the next placement (from the last) and sets up the walk over its instances that can hold the
    // point; false when the scene failed.
    bool start_placement(PickFrame& frame) {
        const ViewportCell& cell = scene_.cells[frame.cell];
        frame.remaining_placements--;
        const uint64_t p = frame.listed ? frame.placements[frame.remaining_placements]
                                        : cell.placement_range.start + frame.remaining_placements;
        const ViewportPlacement P = scene_.placement(p);
        if (!scene_.is_valid() || P.child_cell >= scene_.cells.size()) return abort();
        uint64_t node = VIEWPORT_NPOS;
        if (frame.node != VIEWPORT_NPOS) node = visibility_.child_node(frame.node, p);
        if (visibility_.node_hidden(node)) return true;
        const ViewportCell& child = scene_.cells[P.child_cell];
        if (!child.bounds_valid || P.instance_count() == 0) return true;
        if (!P.explicit_offsets && !grid_may_hold(P, child, frame.point)) return true;
        PickInstances& w = frame.instances;
        w.placement = p;
        w.P = P;
        w.L = placement_linear(P);
        w.Bc = transform_box(user_box(child.bounds), w.L);
        w.node = node;
        const DoublePoint q = frame.point;
        if (P.explicit_offsets) {
            w.walk = PickInstances::Walk::offsets;
            w.offsets_left = P.offset_range.count;
            return true;
        }
        if (is_integral_axis_grid(P)) {
            // The ranges come from divisions, which may round an element whose edge passes through the point
            // out: they are taken for the point grown by the arithmetic's error, and each element then tested
            // against its box.
            const double u = DBU_PER_USER_UNIT;
            const auto grown = [](double v, double origin, double lo, double hi) {
                return 1e-9 * (std::fabs(v) + std::fabs(origin) + std::fabs(lo) + std::fabs(hi));
            };
            const double gx = grown(q.x, P.grid_origin.x / u, w.Bc.min.x, w.Bc.max.x);
            const double gy = grown(q.y, P.grid_origin.y / u, w.Bc.min.y, w.Bc.max.y);
            w.columns = axis_grid_range(q.x - gx, q.x + gx, P.grid_origin.x / u, w.Bc.min.x, w.Bc.max.x,
                                        P.column_step.x / u, P.columns);
            w.rows = axis_grid_range(q.y - gy, q.y + gy, P.grid_origin.y / u, w.Bc.min.y, w.Bc.max.y,
                                     P.row_step.y / u, P.rows);
            if (w.columns.empty() || w.rows.empty()) return true;
            w.walk = PickInstances::Walk::axis;
            w.row = w.rows.last;
            w.column = w.columns.last;
            return true;
        }
        w.walk = PickInstances::Walk::lattice;
        // Without a window (origins that may fail) every instance is tried, as the failures must be met.
        w.window = grid_window(P, w.Bc, {q, q});
        w.rows = w.window ? w.window->rows() : IndexRange{0, int64_t(P.rows) - 1};
        w.row = w.rows.last;
        w.columns = w.window && !w.rows.empty() ? w.window->columns(w.row) : IndexRange{0, int64_t(P.columns) - 1};
        w.column = w.columns.last;
        return true;
    }

    // The next instance of the frame's placement whose box can hold the point; false when there is none
    // left or the scene failed (`aborted_`).
    bool next_instance(PickFrame& frame, PickCandidate& out) {
        PickInstances& w = frame.instances;
        const DoublePoint q = frame.point;
        const auto candidate = [&](const DoublePoint& o, uint64_t repetition) {
            out = {compose_instance_transform(frame.transform, w.L, o), repetition};
        };
        // An instance at `origin` (or none when it cannot be placed): true when its box holds the point.
        const auto holds = [&](bool placed, const IntPoint& origin) {
            return placed && box_contains(box_translated(w.Bc, user_point(origin)), q);
        };
        switch (w.walk) {
        case PickInstances::Walk::none:
            return false;
        case PickInstances::Walk::offsets:
            while (w.offsets_left > 0) {
                const uint64_t k = --w.offsets_left;
                IntPoint origin;
                const bool placed = scene_.placement_element_origin(w.P, 0, 0, k, origin);
                if (!placed && !scene_.is_valid()) return abort();
                if (!holds(placed, origin)) continue;
                candidate(user_point(origin), k);
                return true;
            }
            return false;
        case PickInstances::Walk::axis:
            while (w.row >= w.rows.first) {
                const int64_t i = w.column, j = w.row;
                if (--w.column < w.columns.first) {
                    w.column = w.columns.last;
                    w.row--;
                }
                const double u = DBU_PER_USER_UNIT;
                const DoublePoint o{(w.P.grid_origin.x + double(i) * w.P.column_step.x) / u,
                                    (w.P.grid_origin.y + double(j) * w.P.row_step.y) / u};
                if (!box_contains(box_translated(w.Bc, o), q)) continue;
                candidate(o, uint64_t(j) * w.P.columns + uint64_t(i));
                return true;
            }
            return false;
        case PickInstances::Walk::lattice:
            while (w.row >= w.rows.first) {
                if (w.column < w.columns.first) {
                    if (--w.row < w.rows.first) break;
                    w.columns = w.window ? w.window->columns(w.row) : IndexRange{0, int64_t(w.P.columns) - 1};
                    w.column = w.columns.last;
                    continue;
                }
                const uint32_t i = uint32_t(w.column--), j = uint32_t(w.row);
                const uint64_t repetition = uint64_t(j) * w.P.columns + i;
                IntPoint origin;
                const bool placed = scene_.placement_element_origin(w.P, i, j, repetition, origin);
                if (!placed && !scene_.is_valid()) return abort();
                if (!holds(placed, origin)) continue;
                candidate(user_point(origin), repetition);
                return true;
            }
            return false;
        }
        return false;
    }

    // A cheap test before the exact ones: whether the point lies within the child's reach of the grid.
    static bool grid_may_hold(const ViewportPlacement& P, const ViewportCell& child, const DoublePoint& q) {
        const DoubleBox b = grid_reach_box(P, child);
        // NaN anywhere keeps the placement for the exact tests.
        return !(q.x < b.min.x || q.x > b.max.x || q.y < b.min.y || q.y > b.max.y);
    }

    bool own_geometry(const PickFrame& frame) {
        const DoublePoint q = frame.point;
        std::vector<uint64_t> candidates;
        if (!visit_geometry_in_box(scene_, frame.cell, DoubleBox{q, q}, [&](uint64_t g) {
                candidates.push_back(g);
                return true;
            }))
            return false;
        std::sort(candidates.begin(), candidates.end(), std::greater<>());
        for (uint64_t g : candidates) {
            const ViewportGeometry G = scene_.geometry(g);
            if (!scene_.is_valid()) return false;
            if (G.layer >= mask_.size) {
                aborted_ = true;
                return false;
            }
            if (mask_.test(G.layer) || !box_contains(user_box(G.bounds), q)) continue;
            const uint64_t end = G.triangle_range.start + G.triangle_range.count;
            for (uint64_t t = G.triangle_range.start; t < end; t++) {
                const ViewportTriangle tri = scene_.triangle(t);
                DoublePoint v[3];
                for (int k = 0; k < 3; k++) {
                    const DoublePoint m = scene_.mesh_vertex(tri[k]);
                    v[k] = {m.x / DBU_PER_USER_UNIT, m.y / DBU_PER_USER_UNIT};
                }
                if (!scene_.is_valid()) return false;
                if (!point_in_triangle(q, v[0], v[1], v[2])) continue;
                result_.cell = frame.cell;
                result_.geometry = g;
                result_.layer = G.layer;
                result_.depth = frame.depth;
                result_.aabb = transform_box(user_box(G.bounds), frame.transform);
                result_.placement_path = placement_path_;
                result_.repetition_path = repetition_path_;
                return true;
            }
        }
        return false;
    }

    bool abort() {
        aborted_ = true;
        return false;
    }

    const ViewportScene& scene_;
    const ViewportVisibilityState& visibility_;
    const ViewportBits& mask_;
    const uint64_t max_depth_;
    const DoublePoint point_;
    ViewportPickResult& result_;
    std::shared_ptr<const ViewportPlacementBins> index_;
    std::vector<PickFrame> stack_;
    std::vector<uint64_t> placement_path_;
    std::vector<uint64_t> repetition_path_;
    bool aborted_ = false;
};

bool finite_box(const DoubleBox& b) {
    return std::isfinite(b.min.x) && std::isfinite(b.min.y) && std::isfinite(b.max.x) && std::isfinite(b.max.y) &&
           b.min.x <= b.max.x && b.min.y <= b.max.y;
}

// The union of the instance boxes of explicit offsets as the search tests them; false when none has an
// origin.
bool offsets_box(const ViewportScene& scene, const ViewportPlacement& P, const ViewportCell& child, DoubleBox& out) {
    const DoubleBox Bc = transform_box(user_box(child.bounds), placement_linear(P));
    bool any = false;
    for (uint64_t k = 0; k < P.offset_range.count; k++) {
        IntPoint origin;
        if (!scene.placement_element_origin(P, 0, 0, k, origin)) continue;
        const DoubleBox b = box_translated(Bc, user_point(origin));
        out = any ? box_union(out, b) : b;
        any = true;
    }
    return any;
}

// A placement can hold a point only inside its instances' reach.
ViewportPlacementBins::Reach pick_box(const ViewportScene& scene, const ViewportPlacement& P, const ViewportCell& child,
                                      DoubleBox& box) {
    if (P.explicit_offsets) {
        if (!offsets_box(scene, P, child, box)) return ViewportPlacementBins::Reach::never;
    } else {
        box = grid_reach_box(P, child);
    }
    return finite_box(box) ? ViewportPlacementBins::Reach::box : ViewportPlacementBins::Reach::always;
}

}  // namespace

DoubleBox grid_reach_box(const ViewportPlacement& P, const ViewportCell& child) {
    const double u = DBU_PER_USER_UNIT;
    const IntBox& b = child.bounds;
    const double reach = std::fabs(P.scaling) *
                         (std::max(std::fabs(double(b.min.x)), std::fabs(double(b.max.x))) +
                          std::max(std::fabs(double(b.min.y)), std::fabs(double(b.max.y)))) / u;
    const double cx = double(P.columns - 1) * P.column_step.x, cy = double(P.columns - 1) * P.column_step.y;
    const double rx = double(P.rows - 1) * P.row_step.x, ry = double(P.rows - 1) * P.row_step.y;
    const double x0 = (P.grid_origin.x + std::min(0.0, cx) + std::min(0.0, rx)) / u;
    const double x1 = (P.grid_origin.x + std::max(0.0, cx) + std::max(0.0, rx)) / u;
    const double y0 = (P.grid_origin.y + std::min(0.0, cy) + std::min(0.0, ry)) / u;
    const double y1 = (P.grid_origin.y + std::max(0.0, cy) + std::max(0.0, ry)) / u;
    const double slack = 1e-9 * (reach + std::fabs(x0) + std::fabs(x1) + std::fabs(y0) + std::fabs(y1)) + 1e-9;
    const double r = reach + slack;
    return {{x0 - r, y0 - r}, {x1 + r, y1 + r}};
}

std::shared_ptr<const ViewportPlacementBins> ViewportScene::cached_placement_index() const {
    return cached_placement_bins(PlacementBinsUse::pick,
                                 [](const ViewportScene& scene) { return ViewportPlacementBins::build(scene, pick_box); });
}

bool point_in_triangle(const DoublePoint& p, const DoublePoint& a0, const DoublePoint& a1, const DoublePoint& a2) {
    const int s0 = edge_sign(p, a0, a1), s1 = edge_sign(p, a1, a2), s2 = edge_sign(p, a2, a0);
    const bool negative = s0 < 0 || s1 < 0 || s2 < 0;
    const bool positive = s0 > 0 || s1 > 0 || s2 > 0;
    return !(negative && positive);
}

bool ViewportScene::pick(double x, double y, uint64_t max_depth, const std::vector<uint64_t>& hidden_layers,
                         const ViewportVisibility& visibility, ViewportPickResult& result, ErrorHandler& error) const {
    if (!report_validation(error)) return false;
    ViewportVisibilityState state;
    if (!build_visibility(visibility, state, error)) return false;
    const ViewportBits mask = hidden_layer_mask(*this, hidden_layers);
    result = ViewportPickResult{};
    PickSearch search(*this, state, mask, max_depth, {x, y}, result);
    const bool hit = search.run();
    if (!report_validation(error)) return false;
    return hit;
}

}  // namespace lumo
