// Placement transforms, box mapping and the visible ranges of repetition grids.

#include "viewport/requests/transforms.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

// Maps points and boxes back through affine transforms and works out which elements of a repeated
// placement can touch a view box. Visible elements are found in two ways: as independent column
// and row ranges, or through a LatticeWindow, which clips the index rectangle once to get
// candidate rows and then solves the columns of a row on demand. The range solvers turn box limits
// into fractional indices, round them inwards with ceil and floor, and clamp them to the grid
// before casting to integers. Bounds of whole placements go the other way, from indices to origins
// to a union of moved boxes.
constexpr double EPSILON = 2.220446049250313e-16;
constexpr double QUARTER_MAX = 4.4942328371557893e307;

// Grows the box to include p; the first point replaces whatever the box held. Because fmin and
// fmax return the other operand when one is NaN, a NaN coordinate does not stick once a numeric
// one arrives.
void add_point(DoubleBox& box, bool& first, const DoublePoint& p) {
    if (first) {
        box = {p, p};
        first = false;
        return;
    }
    box.min.x = std::fmin(box.min.x, p.x);
    box.min.y = std::fmin(box.min.y, p.y);
    box.max.x = std::fmax(box.max.x, p.x);
    box.max.y = std::fmax(box.max.y, p.y);
}

// Origin of grid instance (column, row) in user units; false when it cannot be computed.
bool element_origin(const ViewportScene& scene, const ViewportPlacement& placement, uint32_t column, uint32_t row,
                    uint64_t instance, DoublePoint& out) {
    IntPoint origin;
    if (!scene.placement_element_origin(placement, column, row, instance, origin)) return false;
    out = user_point(origin);
    return true;
}

}  // namespace

// Undoes x' = a x + b y + tx, y' = c x + d y + ty by removing the translation and applying the
// adjugate over the determinant. Returns false and leaves out untouched when the determinant is
// too small. A NaN determinant passes this test, so non-finite results are possible; is_invertible
// and inverse_transform_box_finite are the stricter checks.
bool ViewportTransform::inverse_apply(const DoublePoint& p, DoublePoint& out) const {
    const double det = a * d - b * c;
    if (std::fabs(det) <= EPSILON) return false;
    const double x = p.x - tx, y = p.y - ty;
    out = {(x * d - y * b) / det, (y * a - x * c) / det};
    return true;
}

bool ViewportTransform::is_invertible() const {
    for (double v : {a, b, c, d, tx, ty})
        if (!std::isfinite(v)) return false;
    // Finite coefficients can still overflow in the products, so the determinant is tested for
    // finiteness as well.
    const double det = a * d - b * c;
    return std::isfinite(det) && std::fabs(det) > EPSILON;
}

// Computes the origin of one grid element and rounds it to whole units. Returns false, with out
// unchanged, for explicit offsets, an index outside the grid, or a coordinate that does not fit
// int64.
bool grid_element_origin(const ViewportPlacement& P, uint32_t column, uint32_t row, IntPoint& out) {
    constexpr double limit = 9223372036854775808.0;
    const auto round = [](double v) {  // halves away from zero, as std::round
        // From 2^52 up doubles are already whole, so they pass through and the cast below stays in
        // range. NaN fails both comparisons and is also returned, to be refused by the limit test.
        if (!(v > -4503599627370496.0 && v < 4503599627370496.0)) return v;
        // The fraction is split off instead of adding 0.5, which could itself round up:
        // 0.49999999999999994 + 0.5 gives 1, while here it goes to 0. 2.5 splits into 2 and 0.5
        // and becomes 3; -2.5 becomes -3.
        const double t = double(int64_t(v)), r = v - t;
        return r >= 0.5 ? t + 1 : r <= -0.5 ? t - 1 : t;
    };
    const double x = round(double(column) * P.column_step.x + P.grid_origin.x + double(row) * P.row_step.x);
    const double y = round(double(column) * P.column_step.y + P.grid_origin.y + double(row) * P.row_step.y);
    // The limit is 2^63, which is itself not an int64, hence the strict upper bound. The
    // comparisons are negated so that NaN is refused too, and all of this must precede the casts.
    if (P.explicit_offsets || column >= P.columns || row >= P.rows || !(x >= -limit && x < limit) ||
        !(y >= -limit && y < limit))
        return false;
    out = {int64_t(x), int64_t(y)};
    return true;
}

// Builds the placement's linear part, with zero translation, from a rotation in degrees.
// Reflection negates y before the rotation is applied: with scaling 2, reflection and 90 degrees,
// (1, 0) goes to about (0, 2) and (0, 1) to about (2, 0).
ViewportTransform placement_linear(const ViewportPlacement& placement) {
    const double t = placement.rotation * 3.141592653589793 / 180.0;
    const double m = placement.scaling;
    const double r = placement.x_reflection ? -m : m;
    // cos(+-0) is 1 and sin(+-0) its argument, exactly: the common unrotated placement skips libm.
    const double cosine = t == 0 ? 1.0 : std::cos(t), sine = t == 0 ? t : std::sin(t);
    return {m * cosine, -r * sine, m * sine, r * cosine, 0, 0};
}

// Bounding box of the four corners mapped back through T. Under rotation or shear it is larger
// than the true preimage.
DoubleBox inverse_transform_box(const ViewportTransform& T, const DoubleBox& box) {
    DoublePoint p;
    // A singular T has no preimage box, so the answer is an everything box. Its limits are a
    // quarter of the largest double, so its width and height remain finite.
    if (!T.inverse_apply(box.min, p)) return {{-QUARTER_MAX, -QUARTER_MAX}, {QUARTER_MAX, QUARTER_MAX}};
    DoubleBox out{p, p};
    // The box is already seeded with the first corner, so add_point must extend it and not restart
    // it.
    bool first = false;
    const DoublePoint rest[3] = {{box.max.x, box.min.y}, box.max, {box.min.x, box.max.y}};
    for (const DoublePoint& corner : rest)
        if (T.inverse_apply(corner, p)) add_point(out, first, p);
    return out;
}

// Strict counterpart of inverse_transform_box: a singular transform or a non-finite corner gives
// false instead of a huge box, and out is written only after all four corners succeed.
bool inverse_transform_box_finite(const ViewportTransform& T, const DoubleBox& box, DoubleBox& out) {
    const DoublePoint corners[4] = {box.min, {box.max.x, box.min.y}, box.max, {box.min.x, box.max.y}};
    DoubleBox result;
    bool first = true;
    for (const DoublePoint& corner : corners) {
        DoublePoint p;
        if (!T.inverse_apply(corner, p) || !std::isfinite(p.x) || !std::isfinite(p.y)) return false;
        add_point(result, first, p);
    }
    out = result;
    return true;
}

// True when columns move only in x, rows only in y, and origin and steps are whole. Each axis can
// then be solved alone, and rounding element origins moves nothing.
bool is_integral_axis_grid(const ViewportPlacement& P) {
    if (P.explicit_offsets) return false;
    if (P.column_step.y != 0.0 || P.row_step.x != 0.0) return false;
    // As std::round(v) == v: doubles from 2^52 up are whole, as are the infinities; NaN is not.
    const auto whole = [](double v) {
        // The magnitude test comes first because casting a larger double to int64 may be
        // undefined; v == v is false only for NaN.
        return std::fabs(v) < 4503599627370496.0 ? double(int64_t(v)) == v : v == v;
    };
    return whole(P.grid_origin.x) && whole(P.grid_origin.y) && whole(P.column_step.x) && whole(P.row_step.y);
}

// Whole indices within [lo, hi], clamped to 0..count - 1. The 1e-9 tolerance keeps an index that
// division pushed just past a limit: lo = 2.0000000001 still starts at 2.
IndexRange index_range_in(double lo, double hi, uint32_t count) {
    if (count == 0 || hi < 0 || lo > double(count) - 1) return {};
    const double first = std::max(std::ceil(lo - 1e-9), 0.0);
    const double last = std::min(std::floor(hi + 1e-9), double(count) - 1);
    // Negated so that a NaN limit, which max and min pass on here, ends as an empty range and
    // never reaches the casts.
    if (!(first <= last)) return {};
    return {int64_t(first), int64_t(last)};
}

// Finds the elements k whose interval from origin + k * step + cell_lo to origin + k * step +
// cell_hi meets [lo, hi], touching included. With lo 25, hi 47, origin 0, cell 0..4, step 10 and
// count 10, the limits are 2.1 and 4.7, giving 3..4.
IndexRange axis_grid_range(double lo, double hi, double origin, double cell_lo, double cell_hi, double step,
                           uint32_t count) {
    if (count == 0) return {};
    // With a single element or a zero step everything stands in one place, so the answer is all or
    // nothing, and the divisions below never see a zero step.
    if (count == 1 || step == 0.0) {
        if (lo <= origin + cell_hi && hi >= origin + cell_lo) return {0, int64_t(count) - 1};
        return {};
    }
    // A negative step is solved from the far end with a positive one, so the recursion is one
    // level deep, and the indices are then mirrored. For count 5, a reversed range 1..2 becomes
    // 2..3.
    if (step < 0) {
        const IndexRange r =
            axis_grid_range(lo, hi, origin + double(count - 1) * step, cell_lo, cell_hi, -step, count);
        if (r.empty()) return {};
        return {int64_t(count) - 1 - r.last, int64_t(count) - 1 - r.first};
    }
    const double n = double(count);
    // Both limits are clamped as doubles before the casts. A start past the end becomes n and an
    // end before the start becomes -1, so either one fails g >= f and yields the empty range.
    double f = std::ceil((lo - origin - cell_hi) / step);
    if (!(f > 0)) f = 0;
    else if (f >= n) f = n;
    double g = std::floor((hi - origin - cell_lo) / step);
    if (!(g >= 0)) g = -1;
    else if (g >= n) g = n - 1;
    if (g >= f) return {int64_t(f), int64_t(g)};
    return {};
}

namespace {

// Indices t in 0..n - 1 for which t * s lies between lo and hi in both x and y, found by
// intersecting one interval per axis. For s = (10, 0), lo = (-5, -1) and hi = (25, 1), x allows
// -0.5..2.5 and the result is 0..2.
IndexRange one_axis(const DoublePoint& lo, const DoublePoint& hi, const DoublePoint& s, uint32_t n) {
    double t_lo = 0, t_hi = double(n) - 1;
    const double l[2] = {lo.x, lo.y}, h[2] = {hi.x, hi.y}, step[2] = {s.x, s.y};
    for (int k = 0; k < 2; k++) {
        if (step[k] != 0) {
            const double u = l[k] / step[k], v = h[k] / step[k];
            // A negative step component swaps the two quotients, so they are ordered here before
            // intersecting.
            t_lo = std::max(t_lo, std::min(u, v));
            t_hi = std::min(t_hi, std::max(u, v));
        } else if (l[k] > 0 || h[k] < 0) {
            return {};
        }
    }
    if (n == 0 || t_hi < 0 || t_lo > double(n) - 1) return {};
    const double first = std::max(std::ceil(t_lo - 1e-9), 0.0);
    const double last = std::min(std::floor(t_hi + 1e-9), double(n) - 1);
    if (!(first <= last)) return {};
    return {int64_t(first), int64_t(last)};
}

}  // namespace

// Gives column and row ranges that cover the visible elements, with view and cell in user units.
// False means no ranges were produced, for explicit offsets or nearly parallel steps, and the
// outputs are untouched. On true either range may still be empty, so both need testing.
bool regular_grid_ranges(const ViewportPlacement& P, const DoubleBox& view, const DoubleBox& cell,
                         IndexRange& columns, IndexRange& rows) {
    if (P.explicit_offsets) return false;
    const DoublePoint origin{P.grid_origin.x / DBU_PER_USER_UNIT, P.grid_origin.y / DBU_PER_USER_UNIT};
    const DoublePoint cs{P.column_step.x / DBU_PER_USER_UNIT, P.column_step.y / DBU_PER_USER_UNIT};
    const DoublePoint rs{P.row_step.x / DBU_PER_USER_UNIT, P.row_step.y / DBU_PER_USER_UNIT};
    if (is_integral_axis_grid(P)) {
        columns = axis_grid_range(view.min.x, view.max.x, origin.x, cell.min.x, cell.max.x, cs.x, P.columns);
        rows = axis_grid_range(view.min.y, view.max.y, origin.y, cell.min.y, cell.max.y, rs.y, P.rows);
        return true;
    }
    // The offsets from the grid origin at which an element's cell touches the view: the view grown
    // by the cell's extent, mirrored.
    const DoublePoint lo{view.min.x - cell.max.x - origin.x, view.min.y - cell.max.y - origin.y};
    const DoublePoint hi{view.max.x - cell.min.x - origin.x, view.max.y - cell.min.y - origin.y};
    if (P.rows == 1) {
        columns = one_axis(lo, hi, cs, P.columns);
        rows = {0, 0};
        return true;
    }
    if (P.columns == 1) {
        columns = {0, 0};
        rows = one_axis(lo, hi, rs, P.rows);
        return true;
    }
    const double s = std::max({std::fabs(cs.x), std::fabs(cs.y), std::fabs(rs.x), std::fabs(rs.y), 1.0});
    const double det = cs.x * rs.y - cs.y * rs.x;
    // The determinant is judged relative to the squared step size, as nearly parallel steps make
    // the inverse meaningless. Multiplying by EPSILON between the two factors keeps s * s from
    // overflowing.
    if (s * EPSILON * s >= std::fabs(det)) return false;
    double i_min = 0, i_max = 0, j_min = 0, j_max = 0;
    bool first = true;
    for (double x : {lo.x, hi.x})
        for (double y : {lo.y, hi.y}) {
            // Each corner of the offset box is solved for its index pair, and the bounding ranges
            // are taken, so pairs outside the view can be included. With steps (10, 0) and (5, 10)
            // and offsets 0..20 on both axes, columns and rows both come out as 0..2, yet pair (2,
            // 2) sits at (30, 20).
            const double i = (x * rs.y - y * rs.x) / det, j = (y * cs.x - x * cs.y) / det;
            if (first) {
                i_min = i_max = i;
                j_min = j_max = j;
                first = false;
            } else {
                i_min = std::min(i_min, i);
                i_max = std::max(i_max, i);
                j_min = std::min(j_min, j);
                j_max = std::max(j_max, j);
            }
        }
    columns = index_range_in(i_min, i_max, P.columns);
    rows = index_range_in(j_min, j_max, P.rows);
    return true;
}

namespace {

// Index slack of the rounded solutions: the coordinates carry the margins, this only covers the division.
double index_slack(double t) { return 1e-9 + 1e-12 * std::fabs(t); }

// Like index_range_in, but the slack grows with the index, since the error of a quotient grows
// with its size. Crossed or NaN limits give an empty range.
IndexRange index_span(double lo, double hi, uint32_t count) {
    if (count == 0 || !(lo <= hi)) return {};
    const double first = std::max(std::ceil(lo - index_slack(lo)), 0.0);
    const double last = std::min(std::floor(hi + index_slack(hi)), double(count) - 1);
    if (!(first <= last)) return {};
    return {int64_t(first), int64_t(last)};
}

// A convex polygon in index space (i, j): four corners clipped by four half-planes have at most eight
// vertices; rounding may add some, and a polygon that outgrows the room is given up (`lost`).
struct IndexPolygon {
    static constexpr int ROOM = 16;
    std::array<DoublePoint, ROOM> points;
    int size = 0;
    bool lost = false;

    // Keeps the part where a i + b j <= bound.
    void clip(double a, double b, double bound) {
        std::array<DoublePoint, ROOM> out;
        int count = 0;
        const auto put = [&](const DoublePoint& p) {
            if (count == ROOM) lost = true;
            else out[count++] = p;
        };
        for (int k = 0; k < size; k++) {
            const DoublePoint& p = points[k];
            const DoublePoint& q = points[(k + 1) % size];
            const double gp = a * p.x + b * p.y - bound, gq = a * q.x + b * q.y - bound;
            if (gp <= 0) put(p);
            // Strict signs on both sides mean that a vertex lying on the line is not emitted
            // twice, and that gp - gq cannot be zero. With gp = -2 and gq = 6 the crossing is at t
            // = 0.25.
            if ((gp < 0 && gq > 0) || (gp > 0 && gq < 0)) {
                const double t = gp / (gp - gq);
                put({p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)});
            }
        }
        points = out;
        size = count;
    }
};

}  // namespace

// Prepares a search for lattice elements whose origin lies in the box, grown by a positive margin
// or shrunk by a negative one. Empty grids and non-finite input return before usable_ is set.
LatticeWindow::LatticeWindow(const DoublePoint& origin, const DoublePoint& column_step, const DoublePoint& row_step,
                             uint32_t columns, uint32_t rows, const DoubleBox& box, double margin)
    : origin_(origin), column_step_(column_step), row_step_(row_step), columns_(columns),
      count_(uint64_t(columns) * rows) {
    if (columns == 0 || rows == 0) return;
    const double n = double(columns) - 1, m = double(rows) - 1;
    // The sum of all magnitudes bounds every coordinate met later, so a small fraction of it
    // covers the rounding errors.
    const double scale = std::fabs(origin.x) + std::fabs(origin.y) +
                         n * (std::fabs(column_step.x) + std::fabs(column_step.y)) +
                         m * (std::fabs(row_step.x) + std::fabs(row_step.y)) + std::fabs(box.min.x) +
                         std::fabs(box.min.y) + std::fabs(box.max.x) + std::fabs(box.max.y) + std::fabs(margin);
    if (!std::isfinite(scale)) return;
    // Shrunk, the box keeps only elements inside for certain: the arithmetic's margin then also covers the
    // slack of the index rounding.
    const double grow = margin >= 0 ? margin + 1e-9 * scale : margin - 2e-9 * scale;
    box_ = {{box.min.x - grow, box.min.y - grow}, {box.max.x + grow, box.max.y + grow}};
    usable_ = true;
    // The rows of the index rectangle's part that maps into the box.
    IndexPolygon polygon;
    polygon.points[0] = {0, 0};
    polygon.points[1] = {n, 0};
    polygon.points[2] = {n, m};
    polygon.points[3] = {0, m};
    polygon.size = 4;
    const double o[2] = {origin.x, origin.y}, c[2] = {column_step.x, column_step.y}, r[2] = {row_step.x, row_step.y};
    const double lo[2] = {box_.min.x, box_.min.y}, hi[2] = {box_.max.x, box_.max.y};
    for (int k = 0; k < 2 && polygon.size > 0 && !polygon.lost; k++) {
        // The lower limit o + c i + r j >= lo is negated to fit clip's "at most" form; the next
        // call adds the upper limit.
        polygon.clip(-c[k], -r[k], o[k] - lo[k]);
        polygon.clip(c[k], r[k], hi[k] - o[k]);
    }
    if (polygon.lost) {
        // Without a reliable polygon every row stays a candidate, which costs time but loses
        // nothing, because columns() tests each row itself.
        rows_ = {0, int64_t(rows) - 1};
        return;
    }
    if (polygon.size == 0) return;
    double j_min = polygon.points[0].y, j_max = j_min;
    for (int k = 1; k < polygon.size; k++) {
        j_min = std::min(j_min, polygon.points[k].y);
        j_max = std::max(j_max, polygon.points[k].y);
    }
    rows_ = index_span(j_min, j_max, rows);
}

// Solves one row for the columns whose origins fall in the box. The row is not checked against
// rows_ or the grid height; that is up to the caller.
IndexRange LatticeWindow::columns(int64_t row) const {
    if (!usable_) return {};
    const double j = double(row);
    double t_lo = 0, t_hi = double(columns_) - 1;
    const double o[2] = {origin_.x, origin_.y}, c[2] = {column_step_.x, column_step_.y};
    const double r[2] = {row_step_.x, row_step_.y};
    const double lo[2] = {box_.min.x, box_.min.y}, hi[2] = {box_.max.x, box_.max.y};
    for (int k = 0; k < 2; k++) {
        const double at = o[k] + j * r[k];
        if (c[k] != 0) {
            const double u = (lo[k] - at) / c[k], v = (hi[k] - at) / c[k];
            t_lo = std::max(t_lo, std::min(u, v));
            t_hi = std::min(t_hi, std::max(u, v));
        } else if (at < lo[k] || at > hi[k]) {
            return {};
        }
    }
    return index_span(t_lo, t_hi, columns_);
}

// Returns the first element index at or after k that lies in the window, counting row by row, or
// count_ when none is left. Passing the last result plus one therefore walks the window in order.
uint64_t LatticeWindow::next_element(uint64_t k) const {
    // The k >= count_ test also protects the division below, as count_ is zero when there are no
    // columns.
    if (!usable_ || rows_.empty() || k >= count_) return count_;
    uint64_t row = k / columns_, column = k % columns_;
    if (int64_t(row) < rows_.first) {
        row = uint64_t(rows_.first);
        column = 0;
    }
    for (; int64_t(row) <= rows_.last; row++, column = 0) {
        const IndexRange c = columns(int64_t(row));
        // A row can have no hit, or only hits before the starting column. With 10 columns, k = 27
        // and hits in columns 3..5 of rows 2 and 3, row 2 is passed over and the result is 33.
        if (c.empty() || int64_t(column) > c.last) continue;
        return row * columns_ + std::max(column, uint64_t(c.first));
    }
    return count_;
}

bool grid_origins_in_range(const ViewportPlacement& P) {
    if (P.explicit_offsets || P.columns == 0 || P.rows == 0) return false;
    constexpr double limit = 4611686018427387904.0;  // 2^62: rounding and summation stay inside int64
    const double n = double(P.columns) - 1, m = double(P.rows) - 1;
    // Origins are linear in column and row, so their extremes fall on the four corner elements and
    // checking those covers the grid.
    for (double i : {0.0, n})
        for (double j : {0.0, m}) {
            const double x = P.grid_origin.x + i * P.column_step.x + j * P.row_step.x;
            const double y = P.grid_origin.y + i * P.column_step.y + j * P.row_step.y;
            if (!(std::fabs(x) < limit) || !(std::fabs(y) < limit)) return false;
        }
    return true;
}

// Window over the elements whose cell, moved to its origin, may touch the view. It yields nullopt
// for explicit offsets, empty grids, and origins or boxes too large or not finite.
std::optional<LatticeWindow> grid_window(const ViewportPlacement& P, const DoubleBox& cell, const DoubleBox& view) {
    if (!grid_origins_in_range(P)) return std::nullopt;
    // In database units; rounded origins stand up to half a unit off the lattice.
    const double u = DBU_PER_USER_UNIT;
    const DoubleBox reach{{(view.min.x - cell.max.x) * u, (view.min.y - cell.max.y) * u},
                          {(view.max.x - cell.min.x) * u, (view.max.y - cell.min.y) * u}};
    // The margin of 1.0 exceeds the half unit of origin rounding, so a visible element is not
    // missed, though some just outside may be reported.
    LatticeWindow window(P.grid_origin, P.column_step, P.row_step, P.columns, P.rows, reach, 1.0);
    if (!window.usable()) return std::nullopt;
    return window;
}

// Union of the box moved to the element origins, without the placement's rotation or scaling.
// Explicit offsets are visited one by one, and the first origin that cannot be computed ends the
// walk with the union so far; a grid needs only its corners, but any failure there gives the
// default box.
DoubleBox placement_instances_bounds(const ViewportScene& scene, const ViewportPlacement& P, const DoubleBox& box) {
    DoubleBox out{};
    bool first = true;
    DoublePoint o;
    if (P.explicit_offsets) {
        for (uint64_t i = 0; i < P.offset_range.count; i++) {
            if (!element_origin(scene, P, 0, 0, i, o)) break;
            const DoubleBox moved = box_translated(box, o);
            out = first ? moved : box_union(out, moved);
            first = false;
        }
        return first ? DoubleBox{} : out;
    }
    // Must come before the loops, where columns - 1 or rows - 1 would wrap for zero.
    if (P.columns == 0 || P.rows == 0) return {};
    for (uint32_t column : {0u, P.columns - 1})
        for (uint32_t row : {0u, P.rows - 1}) {
            if (!element_origin(scene, P, column, row, 0, o)) return {};
            const DoubleBox moved = box_translated(box, o);
            out = first ? moved : box_union(out, moved);
            first = false;
        }
    return out;
}

// Same walk as placement_instances_bounds, but each instance's box passes through the placement's
// linear part, its origin and T before joining the union.
DoubleBox placement_instances_world_bounds(const ViewportScene& scene, const ViewportPlacement& P,
                                           const DoubleBox& box, const ViewportTransform& T) {
    const ViewportTransform L = placement_linear(P);
    DoubleBox out{};
    bool first = true;
    DoublePoint o;
    if (P.explicit_offsets) {
        for (uint64_t i = 0; i < P.offset_range.count; i++) {
            if (!element_origin(scene, P, 0, 0, i, o)) break;
            const DoubleBox moved = transform_box(box, compose_instance_transform(T, L, o));
            out = first ? moved : box_union(out, moved);
            first = false;
        }
        return first ? DoubleBox{} : out;
    }
    if (P.columns == 0 || P.rows == 0) return {};
    for (uint32_t column : {0u, P.columns - 1})
        for (uint32_t row : {0u, P.rows - 1}) {
            if (!element_origin(scene, P, column, row, 0, o)) return {};
            const DoubleBox moved = transform_box(box, compose_instance_transform(T, L, o));
            out = first ? moved : box_union(out, moved);
            first = false;
        }
    // Corner elements bound the inner ones only up to the rounding of origins to whole units, so
    // the box is widened by a 5e-6 shift per axis carried through T. For a = 2 and b = 0 that is
    // 1e-5 in x. The explicit path visits every instance and needs no such allowance.
    const double wx = (std::fabs(T.a) + std::fabs(T.b)) * 5e-6, wy = (std::fabs(T.c) + std::fabs(T.d)) * 5e-6;
    return {{out.min.x - wx, out.min.y - wy}, {out.max.x + wx, out.max.y + wy}};
}

}  // namespace lumo
