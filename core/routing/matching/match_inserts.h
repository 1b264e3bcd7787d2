#pragma once

// Closed-form geometry of the rectangular inserts that lengthen a routed net: the trombone (a U of four
// 90-degree bends; several may sit side by side on one leg) and the staircase (six bends climbing in two
// steps). Lengths are in the objective's units (μm of length or effective length), depths and widths in μm,
// polylines in database units.

#include <cstdint>
#include <vector>

#include "base/geometry_context.h"
#include "base/units.h"
#include "routing/builder/point_axis.h"

namespace lumo {

// Trombones on one leg beyond this count are refused by the callers (each adds four corners).
constexpr int32_t MAX_INSERT_COUNT = 1 << 16;

enum class InsertKind : uint8_t { Trombone = 0, Staircase = 1, Shallow = 2 };

// A 90-degree bend and the straights it joins, for insert arithmetic.
struct BendGeometry {
    // Weighted length of one 90-degree bend (objective units).
    double bend_length = 0.0;
    // Extent of the bend along each of its two arms (μm).
    double bend_radius = 0.0;
    // Straight index along x and along y.
    double x_index = 1.0;
    double y_index = 1.0;
    // Index weighting the depth legs of an insert: -1 the mean of both, 0 x_index, positive y_index.
    int32_t index_axis = -1;

    // What one bend adds over the two straight pieces of length R it replaces:
    // bend_length - (x_index + y_index) * bend_radius.
    double excess() const { return bend_length - (x_index + y_index) * bend_radius; }
    // The index selected by index_axis.
    double depth_index() const {
        if (index_axis == 0) return x_index;
        if (index_axis > 0) return y_index;
        return (x_index + y_index) / 2;
    }
};

// v rounded to the nearest integer, halves away from zero (as std::round, but inline: the matchers round
// every ride of a group sixteen times). NaN, infinities and values beyond 2^52 (already whole) pass through.
inline double nearest(double v) {
    if (!(v < 4503599627370496.0 && v > -4503599627370496.0)) return v;
    const double whole = double(int64_t(v));
    const double rest = v - whole;  // exact below 2^52
    if (rest >= 0.5) return whole + 1;
    if (rest <= -0.5) return whole - 1;
    return whole;
}
// A length in μm to database units, rounded to the nearest unit (halves away from zero). Saturates at
// +-2^62 and gives 0 for NaN, so that values out of range never reach an integer conversion.
int64_t nearest_database(double value);


// Length added by an insert of depth D: m trombones (a count not above 0 counts as one) add
// f * 4e + f * 2|D|h; a staircase adds 6e + 4|D|h.
double insert_added_length(bool staircase, double depth, int32_t count, const BendGeometry& geometry);
// The depth that adds `added`, never below 2R (a shallower detour cannot be built). NaN stays NaN.
double insert_depth(bool staircase, double added, int32_t count, const BendGeometry& geometry);
// Smallest length an insert carrying K added bends adds: 0 for none, K/4 trombones at depth 2R for a
// positive multiple of 4, one staircase at depth 2R for 6, -1 for every other count (and negative ones).
double min_added_length(uint32_t added_bends, const BendGeometry& geometry);
// The two lengths min_added_length builds on: one trombone at depth 2R (4e + 4Rh) and one staircase at
// depth 2R (6e + 8Rh).
struct LeastInsertLengths {
    double per_trombone = 0.0;
    double staircase = 0.0;
};
LeastInsertLengths least_insert_lengths(const BendGeometry& geometry);

// The polyline of a leg from `from` to `to` carrying `count` trombones (a count not above 0 counts as one)
// of total width `width`, depth `depth` (its sign picks the side) and `gap` between neighbours, centred at
// along coordinate `centre` (μm). Axis 0: the leg runs along x. Each trombone's depth is chosen so that the
// running total of depths stays on the grid. Starts with `from`, ends with `to`.
std::vector<IntPoint> trombone_points(const IntPoint& from, const IntPoint& to, double centre, double width,
                                      double depth, int axis, int32_t count, double gap,
                                      const GeometryContext& context);
// The eight-point polyline of a leg carrying one staircase (steps of depth and twice the depth, on the grid).
std::vector<IntPoint> staircase_points(const IntPoint& from, const IntPoint& to, double centre, double width,
                                       double depth, int axis, const GeometryContext& context);

}  // namespace lumo
