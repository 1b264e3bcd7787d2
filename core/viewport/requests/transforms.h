#pragma once

// Placement transforms of the viewport traversals: instance transforms, box mapping both ways, the rows
// and columns of a repetition grid that can meet a view, and unions of a box over a placement's instances.
// Lengths in user units.

#include <cstdint>
#include <optional>

#include "base/units.h"

namespace lumo {

class ViewportScene;
struct ViewportPlacement;

// (x, y) -> (a x + b y + tx, c x + d y + ty).
struct ViewportTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    DoublePoint apply(double x, double y) const { return {a * x + b * y + tx, c * x + d * y + ty}; }
    // False for a (near) singular matrix.
    bool inverse_apply(const DoublePoint& p, DoublePoint& out) const;
    // Finite with a determinant inverse_apply accepts.
    bool is_invertible() const;
};

// Inclusive index range; empty when last < first.
struct IndexRange {
    int64_t first = 0;
    int64_t last = -1;
    bool empty() const { return last < first; }
    uint64_t size() const { return empty() ? 0 : uint64_t(last - first) + 1; }
};

// Minimum and maximum as std::fmin / std::fmax give them: a NaN argument yields the other; of equal
// arguments the second.
inline double min_of(double a, double b) { return (a < b || b != b) ? a : b; }
inline double max_of(double a, double b) { return (a > b || b != b) ? a : b; }

inline bool boxes_meet(const DoubleBox& a, const DoubleBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}
inline DoubleBox box_union(const DoubleBox& a, const DoubleBox& b) {
    return {{min_of(a.min.x, b.min.x), min_of(a.min.y, b.min.y)}, {max_of(a.max.x, b.max.x), max_of(a.max.y, b.max.y)}};
}
inline DoubleBox box_translated(const DoubleBox& box, const DoublePoint& by) {
    return {{box.min.x + by.x, box.min.y + by.y}, {box.max.x + by.x, box.max.y + by.y}};
}
inline DoubleBox user_box(const IntBox& box) {
    return {{double(box.min.x) * 1e-5, double(box.min.y) * 1e-5}, {double(box.max.x) * 1e-5, double(box.max.y) * 1e-5}};
}
// Database units per user unit. Coordinates are converted by dividing by it: x / 100000.0 and x * 1e-5 may
// differ in the last bit.
constexpr double DBU_PER_USER_UNIT = 100000.0;

inline DoublePoint user_point(const IntPoint& p) {
    return {double(p.x) / DBU_PER_USER_UNIT, double(p.y) / DBU_PER_USER_UNIT};
}

// Instance (column, row) of a regular grid, rounded to database units as ViewportScene::placement_element_origin
// places it (without reading the scene); false where that reports a failure (outside the grid or int64).
bool grid_element_origin(const ViewportPlacement& P, uint32_t column, uint32_t row, IntPoint& out);

ViewportTransform placement_linear(const ViewportPlacement& placement);
// p -> T(L p + offset) (inline: the traversals call it per instance).
inline ViewportTransform compose_instance_transform(const ViewportTransform& T, const ViewportTransform& L,
                                                    const DoublePoint& o) {
    return {T.a * L.a + T.b * L.c, T.a * L.b + T.b * L.d, T.c * L.a + T.d * L.c, T.c * L.b + T.d * L.d,
            T.a * o.x + T.b * o.y + T.tx, T.c * o.x + T.d * o.y + T.ty};
}
// The extremes of the four corners mapped (inline: the raster calls it per instance).
inline DoubleBox transform_box(const DoubleBox& box, const ViewportTransform& T) {
    const DoublePoint p[4] = {T.apply(box.min.x, box.min.y), T.apply(box.max.x, box.min.y),
                              T.apply(box.max.x, box.max.y), T.apply(box.min.x, box.max.y)};
    DoubleBox out{p[0], p[0]};
    for (int k = 1; k < 4; k++) {
        out.min.x = min_of(out.min.x, p[k].x);
        out.min.y = min_of(out.min.y, p[k].y);
        out.max.x = max_of(out.max.x, p[k].x);
        out.max.y = max_of(out.max.y, p[k].y);
    }
    return out;
}
// The box mapped back; a quarter of the largest double on every side when the transform is singular.
DoubleBox inverse_transform_box(const ViewportTransform& transform, const DoubleBox& box);
bool inverse_transform_box_finite(const ViewportTransform& transform, const DoubleBox& box, DoubleBox& out);

bool is_integral_axis_grid(const ViewportPlacement& placement);
IndexRange index_range_in(double lo, double hi, uint32_t count);
// The instances k whose [origin + k step + cell_lo, origin + k step + cell_hi] meets [lo, hi].
IndexRange axis_grid_range(double lo, double hi, double origin, double cell_lo, double cell_hi, double step,
                           uint32_t count);
// The grid rows and columns whose translated `cell` box can meet `view` (both in the parent's frame); false
// for explicit offsets and degenerate lattices.
bool regular_grid_ranges(const ViewportPlacement& placement, const DoubleBox& view, const DoubleBox& cell,
                         IndexRange& columns, IndexRange& rows);

// The elements origin + i column_step + j row_step (0 <= i < columns, 0 <= j < rows) of a lattice that can lie in
// a box: the rows that can hold one and, within a row, the columns, solved for from the box (any two step
// vectors: skewed, mirrored, parallel or zero). The box is grown by `margin` (the caller's rounding) and by a
// relative margin for the arithmetic, so every element inside is listed and a few near the edges may be;
// callers test the listed ones exactly. A negative `margin` shrinks it by both instead: the listed elements
// then lie inside for certain. Not usable when an input or the lattice's extent is not finite.
class LatticeWindow {
public:
    LatticeWindow(const DoublePoint& origin, const DoublePoint& column_step, const DoublePoint& row_step,
                  uint32_t columns, uint32_t rows, const DoubleBox& box, double margin);
    bool usable() const { return usable_; }
    IndexRange rows() const { return rows_; }
    IndexRange columns(int64_t row) const;
    // The first listed element from k on in row-major order (k = row x columns + column); columns x rows
    // when there is none.
    uint64_t next_element(uint64_t k) const;

private:
    DoublePoint origin_, column_step_, row_step_;
    uint32_t columns_ = 0;
    uint64_t count_ = 0;
    DoubleBox box_{};
    bool usable_ = false;
    IndexRange rows_;
};

// Every instance origin of a grid placement can be computed (finite and well inside int64 before rounding):
// the grid is affine, so its four corner instances bound the rest.
bool grid_origins_in_range(const ViewportPlacement& placement);

// The window of a grid placement's elements whose `cell` box (parent frame, user units) moved to the element's
// origin can meet `view` (same frame); none when an origin may fail (so the caller must walk every element
// and meet the failures as before) or the window is not usable.
std::optional<LatticeWindow> grid_window(const ViewportPlacement& placement, const DoubleBox& cell,
                                         const DoubleBox& view);

// Union of `box` moved to every instance origin (parent frame); the zero box without instances or when an
// origin cannot be computed (grids).
DoubleBox placement_instances_bounds(const ViewportScene& scene, const ViewportPlacement& placement,
                                     const DoubleBox& box);
// Union of `box` under every instance transform composed with `parent`.
DoubleBox placement_instances_world_bounds(const ViewportScene& scene, const ViewportPlacement& placement,
                                           const DoubleBox& box, const ViewportTransform& parent);

}  // namespace lumo
