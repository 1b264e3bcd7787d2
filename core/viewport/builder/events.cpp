// Layout events into the scene builder: names, scaling, snapping, circles, paths, labels, placements and
// repetitions (kept as grids or offset lists of one staged element).

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/circle.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/transform.h"
#include "layout/exact_rational.h"
#include "viewport/builder/scene_builder.h"
#include "viewport/scene/viewport_triangulation.h"

namespace lumo {

namespace {

using Int128 = __int128;
// The limits are held in 128 bits so that sums and products can be compared with them before being
// narrowed.
constexpr Int128 INT64_LOW = std::numeric_limits<int64_t>::min();
constexpr Int128 INT64_HIGH = std::numeric_limits<int64_t>::max();

// Rounds half away from zero and tells whether the value lies in [-2^63, 2^63).
bool rounded_fits(double value, double& rounded) {
    if (!std::isfinite(value)) return false;
    rounded = std::round(value);
    // The upper bound is exclusive because 2^63 is a double but not an int64_t; the lower bound
    // -2^63 is both.
    return rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0;
}

}  // namespace

ViewportSceneBuilder::ViewportSceneBuilder(std::shared_ptr<Technology> technology_value,
                                           std::optional<std::string> top_cell_value, const GeometryContext& context_value,
                                           ErrorHandler* error_value)
    : technology(std::move(technology_value)),
      top_cell(std::move(top_cell_value)),
      error(error_value),
      context(context_value) {
    // A placeholder ratio. units() replaces it and derives the other forms of the scale, so it has
    // to run before coordinates are scaled.
    scale.numerator = 0;
    scale.denominator = 1;
}

ViewportSceneBuilder::~ViewportSceneBuilder() {
    // The background staging job uses the builder's batch and files; what it has not encoded yet is dropped.
    if (staging_job_.valid()) {
        // Abandoning comes first so that the wait covers only work already under way, and the wait
        // ends before the members used by the job are destroyed.
        abandon_tasks(batch_);
        staging_job_.wait();
    }
}

// Stores the ratio in several forms, from a whole-number approximation to the exact fraction, so
// that most coordinates avoid arbitrary precision. Returns false when the scale as a double is not
// finite and positive.
bool ViewportSceneBuilder::units(const layout::ExactRational& ratio) {
    scale = ratio;
    scale_value = layout::rational_to_double(ratio);
    int64_t numerator = 0, denominator = 0;
    const bool small = layout::big_int_to_int64(ratio.numerator, numerator) &&
                       layout::big_int_to_int64(ratio.denominator, denominator) && denominator > 0;
    // A denominator of 0 tells scale_coordinate_exactly() that the 64-bit and 128-bit routes
    // cannot be used.
    scale_numerator = small ? numerator : 0;
    scale_denominator = small ? denominator : 0;
    near_whole = 0;
    // The range stays -1 when the ratio is not positive, or when its nearest whole number is 0 or
    // too large for 64 bits.
    near_range = -1;
    if (ratio.numerator > 0 && ratio.denominator > 0) {
        // Finds the largest magnitude for which multiplying by the whole number W gives the
        // correctly rounded result. For 1000001/1000, W is 1000, off is 1 and the range is 999 / 2
        // = 499: 499 scales to 499000.499, which rounds to 499 * 1000, while 500 scales to
        // 500000.5, which rounds to 500001.
        const layout::BigInt whole = layout::big_int_divide_rounded(ratio.numerator, ratio.denominator);
        const layout::BigInt off = boost::multiprecision::abs(ratio.numerator - whole * ratio.denominator);
        int64_t w = 0;
        if (whole > 0 && layout::big_int_to_int64(whole, w)) {
            // R * 2|n - W d| < d, that is R = (d - 1) / (2|n - W d|).
            const layout::BigInt range = off == 0 ? layout::BigInt(std::numeric_limits<int64_t>::max())
                                                  : (ratio.denominator - 1) / (2 * off);
            near_whole = w;
            // An exact whole scale has no error to bound, and a tiny one gives a huge bound; both
            // are capped at the int64_t maximum.
            near_range = range >= std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                                       : range.convert_to<int64_t>();
        }
    }
    // For a ratio whose terms exceed 64 bits, the scale is kept as a whole part and a fraction in
    // units of 2^-64. The fraction is truncated, so it is low by less than one unit, which the
    // interval test in scale_coordinate_exactly() takes into account.
    scale_split = false;
    if (!small && ratio.numerator >= 0 && ratio.denominator > 0) {
        const layout::BigInt whole = ratio.numerator / ratio.denominator;
        const layout::BigInt fraction = ((ratio.numerator % ratio.denominator) << 64) / ratio.denominator;
        if (whole <= layout::BigInt(std::numeric_limits<uint64_t>::max())) {
            scale_whole = whole.convert_to<uint64_t>();
            scale_fraction = fraction.convert_to<uint64_t>();
            scale_split = true;
        }
    }
    return std::isfinite(scale_value) && scale_value > 0;
}

// The first cell called A keeps its name and the next ones become A_DUPLICATE_1 and A_DUPLICATE_2.
// A candidate already taken is skipped. The counter is kept for each name, so a later duplicate
// does not search from 1 again.
std::string ViewportSceneBuilder::unique_cell_name(const std::string& name) {
    uint64_t& count = duplicate_counts[name];
    if (count == 0 && !used_names.contains(name)) {
        used_names.insert(name);
        return name;
    }
    while (true) {
        count++;
        std::string candidate = name + "_DUPLICATE_" + std::to_string(count);
        if (!used_names.contains(candidate)) {
            used_names.insert(candidate);
            return candidate;
        }
    }
}

// A synthetic cell name no cell uses yet: a file cell that already carries the next name keeps it and the
// counter moves on, so that the two never share a name.
std::string ViewportSceneBuilder::synthetic_name(const char* prefix) {
    // The counter is shared by all prefixes and advances even when a name is taken, so the loop
    // ends at the first free number.
    while (true) {
        std::string name = prefix + std::to_string(synthetic_count++);
        if (!used_names.contains(name)) {
            used_names.insert(name);
            return name;
        }
    }
}

// Returns the index that the geometry, label and placement calls expect as their cell. Cells are
// only appended, so an index stays valid while references into the vector may not.
uint64_t ViewportSceneBuilder::begin_cell(const std::string& name) {
    ViewportBuilderCell cell;
    cell.name = name;
    cell.unique_name = unique_cell_name(name);
    const uint64_t index = cells.size();
    // The first cell with a given file name keeps this entry; later ones of the same name are
    // reachable through their unique name.
    cell_by_name.try_emplace(name, index);
    cell_by_unique_name[cell.unique_name] = index;
    cells.push_back(std::move(cell));
    return index;
}

// Tries 64-bit, 128-bit, split and arbitrary-precision arithmetic in that order. Each route either
// yields the value rounded half away from zero or passes on to the next, so the choice affects
// speed and not the result.
bool ViewportSceneBuilder::scale_coordinate_exactly(int64_t value, const char* label, int64_t& result) {
    int64_t small_product;
    if (scale_denominator > 0 && !__builtin_mul_overflow(value, scale_numerator, &small_product)) {
        // The same rounding in 64 bits when the product fits (the usual case).
        int64_t quotient = small_product / scale_denominator;
        // Division truncates toward zero, so the quotient moves one away from zero when the
        // remainder is at least half the denominator. With scale 3/2, the value 5 gives 15 / 2 = 7
        // remainder 1 and becomes 8, and -5 becomes -8. Doubling the magnitude fits in uint64_t
        // because the remainder is smaller than a positive int64_t.
        const int64_t remainder = small_product % scale_denominator;
        const uint64_t magnitude = remainder < 0 ? uint64_t(0) - uint64_t(remainder) : uint64_t(remainder);
        if (2 * magnitude >= uint64_t(scale_denominator)) quotient += small_product < 0 ? -1 : 1;
        result = quotient;
        return true;
    }
    if (scale_denominator > 0) {
        // value * numerator / denominator, rounded half away from zero, in 128 bits.
        const Int128 product = Int128(value) * scale_numerator;
        Int128 quotient = product / scale_denominator;
        const Int128 remainder = product % scale_denominator;
        if (2 * (remainder < 0 ? -remainder : remainder) >= scale_denominator) quotient += product < 0 ? -1 : 1;
        // A quotient out of range is not reported here; it falls through to the last route, which
        // sets the error.
        if (quotient >= INT64_LOW && quotient <= INT64_HIGH) {
            result = int64_t(quotient);
            return true;
        }
    }
    if (scale_split) {
        // |value| * scale = |value| * whole + f with f * 2^64 in [F, F + |value|], F = |value| * fraction; the
        // rounded f is known when both ends give the same whole number.
        using UInt128 = unsigned __int128;
        // Negating in unsigned arithmetic also handles the lowest int64_t, whose magnitude has no
        // signed counterpart.
        const uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
        // Adding 2^63, half a unit of the whole part, turns the later shift by 64 into rounding.
        // Working on the magnitude makes halves go away from zero for both signs.
        const UInt128 low = UInt128(magnitude) * scale_fraction + (UInt128(1) << 63);
        const UInt128 high = low + magnitude;
        // The two ends differ only when the true value lies very close to a half; the exact route
        // then decides.
        if (low >> 64 == high >> 64) {
            const UInt128 total = UInt128(magnitude) * scale_whole + uint64_t(low >> 64);
            // A negative result may have magnitude 2^63, one more than a positive one.
            const UInt128 limit = UInt128(uint64_t(INT64_HIGH)) + (value < 0 ? 1 : 0);
            if (total <= limit) {
                result = value < 0 ? int64_t(uint64_t(0) - uint64_t(total)) : int64_t(uint64_t(total));
                return true;
            }
        }
    }
    // Arbitrary precision, which also words the error of a value out of range.
    return layout::scale_to_int64(value, scale, result, *error, label);
}

// The whole bounding square has to fit, not just the center: a center 5 below the maximum accepts
// radius 5 and rejects 6. The sums are formed in 128 bits so that the test itself cannot overflow.
bool ViewportSceneBuilder::check_circle_bounds(const IntPoint& center, int64_t radius) {
    for (const int64_t c : {center.x, center.y})
        if (Int128(c) - radius < INT64_LOW || Int128(c) + radius > INT64_HIGH) {
            error->set_error("layout circle bounds exceed the coordinate range");
            return false;
        }
    return true;
}

// Scales, snaps and cleans the ring, then classifies it as a circle, a box or a general polygon.
// It consumes the caller's points. False means failure, while a ring that collapses below three
// vertices is only warned about and returns true.
bool ViewportSceneBuilder::polygon(uint64_t cell, bool is_box, Layer layer, std::vector<IntPoint>& points,
                                   const layout::LayoutRepetition& repetition, const std::shared_ptr<Properties>&,
                                   uint64_t offset) {
    if (cell >= cells.size()) return false;
    // The element takes the reader's points, scaled in place; the reader gets the list of an element staged
    // before, so that neither side allocates one per element.
    std::vector<IntPoint> ring = std::move(points);
    points.clear();
    if (!spare_rings_.empty()) {
        points.swap(spare_rings_.back());
        spare_rings_.pop_back();
    }
    bool near = true;  // every value scaled by the nearest whole number
    for (IntPoint& p : ring)
        for (int64_t* v : {&p.x, &p.y})
            if (!scale_coordinate(*v, "layout area coordinate", *v, near)) return false;
    const int64_t g = context.grid;
    // Multiples of a whole scale that is a multiple of the grid lie on it.
    if (g > 1 && !(near && near_whole % g == 0)) {
        // Snaps to the nearest multiple of the grid, halves going up. With a grid of 10, 14
        // becomes 10 and 15 becomes 20, while -15 becomes -10 and -16 becomes -20. The sign needs
        // two formulas because the remainder follows the sign of the dividend.
        const Int128 h = g / 2;
        for (IntPoint& p : ring)
            for (int64_t* v : {&p.x, &p.y}) {
                if (*v % g == 0) continue;
                const Int128 s = *v > 0 ? Int128(*v) + h : Int128(*v) + 1 - h;
                const Int128 snapped = s - s % g;
                if (snapped < INT64_LOW || snapped > INT64_HIGH) {
                    error->set_error("layout area snapping exceeds the coordinate range");
                    return false;
                }
                *v = int64_t(snapped);
            }
    }
    // Runs after snapping, since both scaling and snapping can merge neighboring vertices. Boxes
    // skip this cleanup and the circle test.
    if (!is_box) {
        remove_repeated_vertices(ring);
        if (ring.size() < 3) {
            add_warning("layout polygon with fewer than three vertices was skipped");
            return true;
        }
    }
    ViewportBuilderElement element;
    element.layer = layer;
    // The type starts as a general polygon, 2, and is replaced by 1 for a recognized circle or 0
    // for a suitable box; path() uses 3.
    element.source_type = 2;
    element.source_offset = offset;
    IntPoint centre;
    int64_t radius = 0;
    if (!is_box && ring_as_circle(ring, context, centre, radius)) {
        // The circle recognized from the vertices may reach beyond them, so its own bounds are
        // checked separately.
        if (!check_circle_bounds(centre, radius)) return false;
        element.source_type = 1;
        element.is_circle = true;
        element.center = centre;
        element.radius = radius;
        // Keeps the vertex count the circle was recognized from, capped to 32 bits. It is read
        // before the ring is moved away below.
        element.min_evals = uint32_t(std::min<std::size_t>(ring.size(), std::numeric_limits<uint32_t>::max()));
    } else {
        IntBox box;
        // An even width and height put the box center on whole coordinates: 0 to 10 has center 5,
        // but 0 to 11 has 5.5 and stays a general polygon. The differences are taken in 128 bits
        // because two valid coordinates can lie farther apart than int64_t can hold.
        if (ring_as_box(ring, box) && ring.size() == 4 && (Int128(box.max.x) - box.min.x) % 2 == 0 &&
            (Int128(box.max.y) - box.min.y) % 2 == 0)
            element.source_type = 0;
    }
    element.ring = std::move(ring);
    return add_element(cell, std::move(element), repetition);
}

// Keeps both the scaled center and radius and a polygon outline built from them, so the element
// has the same fields as a circle recognized by polygon().
bool ViewportSceneBuilder::circle(uint64_t cell, Layer layer, IntPoint center, int64_t radius,
                                  const layout::LayoutRepetition& repetition, const std::shared_ptr<Properties>&,
                                  uint64_t offset) {
    if (cell >= cells.size()) return false;
    IntPoint c;
    if (!scale_coordinate(center.x, "OASIS circle center", c.x) ||
        !scale_coordinate(center.y, "OASIS circle center", c.y))
        return false;
    if (radius < 0) {
        error->set_error("OASIS circle radius exceeds the supported range");
        return false;
    }
    int64_t r = 0;
    if (!scale_coordinate(radius, "OASIS circle radius", r) || !check_circle_bounds(c, r)) return false;
    Circle shape(IntPoint{r, r}, IntPoint{0, 0}, c, DoublePoint{0.0, 0.0}, 0.0, 0u);
    Polygon outline = shape.to_polygon(context, *error);
    // The outline conversion reports failure through the error handler, so its level is checked
    // before the vertices are used.
    if (error->level >= 2) return false;
    ViewportBuilderElement element;
    element.layer = layer;
    element.source_type = 1;
    element.ring = std::move(outline.vertices);
    element.is_circle = true;
    element.center = c;
    element.radius = r;
    element.source_offset = offset;
    return add_element(cell, std::move(element), repetition);
}

// Scales the center line, proves that the outline fits the coordinate range and the grid, and only
// then builds a Path and turns it into a polygon. The range checks come first because the later
// steps work on plain 64-bit points.
bool ViewportSceneBuilder::path(uint64_t cell, Layer layer, std::vector<IntPoint>& points, int64_t file_width,
                                bool scale_profile, int32_t path_type, int64_t file_begin, int64_t file_end,
                                const layout::LayoutRepetition& repetition, const std::shared_ptr<Properties>&,
                                uint64_t offset) {
    if (cell >= cells.size()) return false;
    int64_t width = 0, begin_extension = 0, end_extension = 0;
    if (!scale_coordinate(file_width, "layout path width", width)) return false;
    std::vector<IntPoint> scaled(points.size());
    for (std::size_t k = 0; k < points.size(); k++)
        if (!scale_coordinate(points[k].x, "layout path coordinate", scaled[k].x) ||
            !scale_coordinate(points[k].y, "layout path coordinate", scaled[k].y))
            return false;
    // The first point is used below as the start of the path, so an empty list has to stop here.
    if (scaled.empty()) {
        error->set_error("layout path has no coordinates");
        return false;
    }
    // Only type 4 carries explicit extensions; for the other types the file values are ignored and
    // both stay 0.
    if (path_type == 4 && (!scale_coordinate(file_begin, "layout path begin extension", begin_extension) ||
                           !scale_coordinate(file_end, "layout path end extension", end_extension)))
        return false;
    // A generous bound on how far the outline may extend from the center line: the full width plus
    // the larger extension. Width 100 with extensions 30 and 50 gives 150.
    const Int128 margin = Int128(width) + (path_type == 4 ? std::max(begin_extension, end_extension) : 0);
    for (int axis = 0; axis < 2; axis++) {
        Int128 low = INT64_HIGH, high = INT64_LOW;
        for (const IntPoint& p : scaled) {
            const Int128 v = axis == 0 ? p.x : p.y;
            low = std::min(low, v);
            high = std::max(high, v);
        }
        // The extent along each axis must itself fit in int64_t, since differences between points
        // can exceed the range even when the points do not.
        if (high - low > INT64_HIGH || low - margin < INT64_LOW || high + margin > INT64_HIGH) {
            error->set_error("layout path geometry exceeds the coordinate range");
            return false;
        }
    }
    // Both steps are at least 1, which avoids a modulo by zero; a grid of 1 would otherwise give a
    // half grid of 0. With a grid of 10, the width must be a multiple of 10 and the coordinates
    // and extensions multiples of 5.
    const int64_t g1 = std::max<int64_t>(1, context.grid), g2 = std::max<int64_t>(1, context.grid / 2);
    if (width % g1 != 0 || (path_type == 4 && (begin_extension % g2 != 0 || end_extension % g2 != 0))) {
        error->set_error("layout path width or extension is not representable on the configured Path grid");
        return false;
    }
    for (const IntPoint& p : scaled)
        if (p.x % g2 != 0 || p.y % g2 != 0) {
            error->set_error("layout path coordinate is not representable on the configured Path grid");
            return false;
        }
    std::array<double, 2> caps{0.0, 0.0};
    std::array<bool, 2> round{false, false};
    // Caps are given as fractions of the width: type 2 extends by half of it, and a type 4
    // extension of 30 on width 100 becomes 0.3. Type 1 uses round ends and other types stay flat.
    // A zero width keeps the caps at 0, since there is nothing to divide by.
    if (path_type == 1)
        round = {true, true};
    else if (path_type == 2)
        caps = {0.5, 0.5};
    else if (path_type == 4 && width != 0)
        caps = {double(begin_extension) / double(width), double(end_extension) / double(width)};
    std::shared_ptr<Path> shape = make_path(scaled[0], width, 0, context, caps, round, scale_profile);
    // The path already starts at the first point, so only the remaining ones are added, and a
    // single point adds no segment.
    if (scaled.size() > 1) {
        std::vector<IntPoint> rest(scaled.begin() + 1, scaled.end());
        shape->segment(std::move(rest), false, 1.0, false, 0, 10000, nullptr, nullptr, context, *error);
    }
    if (error->level >= 2) return false;
    Polygon outline = shape->to_polygon(context, *error);
    if (error->level >= 2) return false;
    ViewportBuilderElement element;
    element.layer = layer;
    element.source_type = 3;
    element.ring = std::move(outline.vertices);
    element.source_offset = offset;
    return add_element(cell, std::move(element), repetition);
}

// A single element is staged directly in its cell. A repeated one is staged once in a synthetic
// cell, and one placement in the parent carries the repetition, so the geometry is not copied for
// each instance.
bool ViewportSceneBuilder::add_element(uint64_t cell, ViewportBuilderElement element,
                                       const layout::LayoutRepetition& repetition) {
    // Consecutive elements often share a layer, and remembering the last one saves a set lookup
    // for each.
    if (last_layer_ != element.layer) {
        layers.insert(element.layer);
        last_layer_ = element.layer;
    }
    if (repetition.kind == layout::LayoutRepetition::None) return stage_geometry(cell, std::move(element), 0);
    ViewportBuilderCell synthetic;
    synthetic.name = synthetic.unique_name = synthetic_name("_LUMORA_VIEWPORT_");
    synthetic.synthetic = true;
    const uint64_t index = cells.size();
    // Synthetic cells are entered only under their unique name, so a lookup by file name cannot
    // find them.
    cell_by_unique_name[synthetic.unique_name] = index;
    cells.push_back(std::move(synthetic));
    // Read before the element is moved into the staging call.
    const uint64_t source_offset = element.source_offset;
    if (!stage_geometry(index, std::move(element), 1)) return false;
    ViewportBuilderPlacement placement;
    // The child is known by index here, unlike in placement(), which records only a name.
    placement.child = index;
    placement.parent = cell;
    placement.source_offset = source_offset;
    // The ring already holds its position, so the repetition starts at the origin; another offset
    // would shift the element twice.
    if (!apply_repetition({0, 0}, repetition, placement)) return false;
    // The parent is looked up again by index because appending the synthetic cell may have moved
    // the vector's storage.
    cells[cell].placements.push_back(std::move(placement));
    return true;
}

// Fills the origin and either a list of offsets or a grid of columns and rows. The caller appends
// the placement only on success, so a failed one does not enter the cell.
bool ViewportSceneBuilder::apply_repetition(const IntPoint& origin, const layout::LayoutRepetition& repetition,
                                            ViewportBuilderPlacement& placement) {
    if (!scale_coordinate(origin.x, "layout placement coordinate", placement.origin.x) ||
        !scale_coordinate(origin.y, "layout placement coordinate", placement.origin.y))
        return false;
    // The unrounded origin is kept beside the rounded one so that grid positions can be computed
    // without adding up rounding errors.
    placement.grid_origin = {double(origin.x) * scale_value, double(origin.y) * scale_value};
    if (repetition.kind == layout::LayoutRepetition::Explicit) {
        const std::vector<IntPoint>& displacements = repetition.displacements();
        if (displacements.size() > std::numeric_limits<uint32_t>::max()) return false;
        placement.explicit_offsets = true;
        placement.columns = uint32_t(displacements.size());
        placement.rows = 1;
        placement.offsets.reserve(displacements.size());
        for (const IntPoint& d : displacements) {
            // Origin and displacement are added in file units and scaled together, so each
            // position is rounded once. With scale 1/2, origin 1 and displacement 1, the position
            // 2 scales to 1 and the origin to 1, giving offset 0; scaling the displacement alone
            // would give 1 and put the instance at 2.
            const Int128 x = Int128(origin.x) + d.x, y = Int128(origin.y) + d.y;
            if (x < INT64_LOW || x > INT64_HIGH || y < INT64_LOW || y > INT64_HIGH) return false;
            IntPoint at;
            if (!scale_coordinate(int64_t(x), "layout repeated placement coordinate", at.x) ||
                !scale_coordinate(int64_t(y), "layout repeated placement coordinate", at.y))
                return false;
            placement.offsets.push_back({at.x - placement.origin.x, at.y - placement.origin.y});
        }
        return true;
    }
    placement.explicit_offsets = false;
    placement.columns = repetition.kind == layout::LayoutRepetition::None ? 1 : repetition.count_a;
    placement.rows = repetition.kind == layout::LayoutRepetition::None ? 1 : repetition.count_b;
    if (repetition.kind == layout::LayoutRepetition::Lattice) {
        // Lattice steps are fractions: a step of 10 with divisor 4 is a pitch of 2.5 before
        // scaling. The lower limit of 1 prevents division by zero.
        const double da = double(std::max<uint32_t>(1, repetition.divisor_a));
        const double db = double(std::max<uint32_t>(1, repetition.divisor_b));
        placement.column_step = {double(repetition.step_a.x) * scale_value / da,
                                 double(repetition.step_a.y) * scale_value / da};
        placement.row_step = {double(repetition.step_b.x) * scale_value / db,
                              double(repetition.step_b.y) * scale_value / db};
    }
    // Positions change linearly with column and row, so the extremes lie at the four corners and
    // no other instance needs testing. Five columns test 0 and 4, and a count of 0 is treated as
    // index 0 to avoid wrapping around.
    for (const uint32_t column : {0u, placement.columns == 0 ? 0u : placement.columns - 1})
        for (const uint32_t row : {0u, placement.rows == 0 ? 0u : placement.rows - 1}) {
            double rounded;
            if (!rounded_fits(placement.grid_origin.x + column * placement.column_step.x + row * placement.row_step.x,
                              rounded) ||
                !rounded_fits(placement.grid_origin.y + column * placement.column_step.y + row * placement.row_step.y,
                              rounded)) {
                error->set_error("layout repetition endpoint exceeds the coordinate range");
                return false;
            }
        }
    // Whole-number spacing is set only when columns run along x and rows along y; a skewed or
    // rotated grid is described by its steps alone.
    if (placement.column_step.y == 0.0 && placement.row_step.x == 0.0) {
        double x, y;
        if (rounded_fits(placement.column_step.x, x) && rounded_fits(placement.row_step.y, y))
            placement.spacing = {int64_t(x), int64_t(y)};
    }
    return true;
}

// Without a repetition, each position yields its own label in the cell. With one, a single label
// at the origin of a synthetic cell is placed once for each position, and each placement carries
// the repetition.
bool ViewportSceneBuilder::label(uint64_t cell, Layer layer, std::vector<IntPoint>& positions, const std::string& text,
                                 int32_t anchor, double rotation, double magnification, bool x_reflection,
                                 const layout::LayoutRepetition& repetition, const std::shared_ptr<Properties>&,
                                 uint64_t offset) {
    if (cell >= cells.size()) return false;
    layers.insert(layer);
    ViewportBuilderLabel made{layer, cell, text, {0, 0}, rotation, magnification, uint32_t(anchor), x_reflection, offset};
    // An empty position list also takes this branch, so it adds no label and creates no unused
    // synthetic cell.
    if (repetition.kind == layout::LayoutRepetition::None || positions.empty()) {
        for (const IntPoint& position : positions) {
            if (!scale_coordinate(position.x, "layout label coordinate", made.origin.x) ||
                !scale_coordinate(position.y, "layout label coordinate", made.origin.y))
                return false;
            cells[cell].labels.push_back(made);
        }
        return true;
    }
    ViewportBuilderCell synthetic;
    synthetic.name = synthetic.unique_name = synthetic_name("_LUMORA_VIEWPORT_LABEL_");
    synthetic.synthetic = true;
    const uint64_t index = cells.size();
    cell_by_unique_name[synthetic.unique_name] = index;
    // The label now belongs to the synthetic cell, so its cell index has to change from the
    // parent's before it is stored.
    made.cell = index;
    synthetic.labels.push_back(made);
    cells.push_back(std::move(synthetic));
    for (const IntPoint& position : positions) {
        ViewportBuilderPlacement placement;
        placement.child = index;
        placement.parent = cell;
        placement.source_offset = offset;
        // The position goes into the placement, which is why the label itself stays at 0, 0.
        if (!apply_repetition(position, repetition, placement)) return false;
        cells[cell].placements.push_back(std::move(placement));
    }
    return true;
}

// Records the child by name without looking it up, so the cell it refers to may be defined later.
// Rotation, magnification and reflection are passed on unchanged.
bool ViewportSceneBuilder::placement(layout::LayoutPlacement p) {
    if (p.cell >= cells.size()) return false;
    ViewportBuilderPlacement placement;
    placement.cell_name = std::move(p.name);
    placement.parent = p.cell;
    placement.rotation = p.rotation;
    placement.scaling = p.magnification;
    placement.x_reflection = p.x_reflection;
    placement.source_offset = p.offset;
    if (!apply_repetition(p.origin, p.repetition, placement)) return false;
    cells[p.cell].placements.push_back(std::move(placement));
    return true;
}

// Properties are dropped here, just as the geometry and label calls ignore theirs.
void ViewportSceneBuilder::cell_properties(uint64_t, std::shared_ptr<Properties>) {}

// Cell names and the placements that refer to them have to be renamed together, or references
// would still carry the old names. Synthetic cells keep their names, but labels inside them are
// renamed as well. The indexes are rebuilt last because their keys come from the names.
void ViewportSceneBuilder::finish(const std::unordered_map<std::string, std::string>& renames) {
    // Each name is looked up once, so renames do not chain: with A to B and B to C, A becomes B.
    const auto rename = [&](std::string& name) {
        const auto found = renames.find(name);
        if (found != renames.end()) name = found->second;
    };
    for (ViewportBuilderCell& cell : cells) {
        if (!cell.synthetic) rename(cell.name);
        for (ViewportBuilderLabel& label : cell.labels) rename(label.text);
        for (ViewportBuilderPlacement& placement : cell.placements) rename(placement.cell_name);
    }
    rebuild_name_indexes();
}

// Synthetic names first: file cells then take names that no synthetic cell holds.
void ViewportSceneBuilder::rebuild_name_indexes() {
    // The counters and used names are cleared too, so duplicate numbering starts afresh from the
    // renamed cells.
    cell_by_name.clear();
    cell_by_unique_name.clear();
    duplicate_counts.clear();
    used_names.clear();
    for (uint64_t i = 0; i < cells.size(); i++)
        if (cells[i].synthetic) {
            used_names.insert(cells[i].unique_name);
            cell_by_unique_name[cells[i].unique_name] = i;
        }
    for (uint64_t i = 0; i < cells.size(); i++) {
        ViewportBuilderCell& cell = cells[i];
        if (cell.synthetic) continue;
        // Two cells renamed to the same X become X and X_DUPLICATE_1 in cell order, which keeps
        // the result repeatable.
        cell.unique_name = unique_cell_name(cell.name);
        // As in begin_cell(), the first cell with a name keeps the entry.
        cell_by_name.try_emplace(cell.name, i);
        cell_by_unique_name[cell.unique_name] = i;
    }
}

}  // namespace lumo
