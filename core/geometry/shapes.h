#pragma once

// Parametric shapes built from a few numbers: cross, linear taper, ruler, vernier scale and MMI. Lengths
// are database units; polygons are snapped to the configured grid, rectangles are not. Dimensions that
// cannot form a shape give an empty result, not an error.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/polygon.h"

namespace lumo {

using Structures = std::vector<std::shared_ptr<Structure>>;
// One value per side or end: index 0 the left side (or start), index 1 the right side (or end).
using IntPair = std::array<int64_t, 2>;

// Equal-armed cross centred on the origin, reaching +-arm_length along both axes; null unless
// 0 < arm_width div 2 < arm_length.
std::shared_ptr<Polygon> make_cross(int64_t arm_length, int64_t arm_width, const GeometryContext& context);

// Taper along x from width widths[0] at x = 0 to widths[1] at x = length; a zero width gives a triangle.
// Null for a non-positive length, a negative width or two zero widths.
std::shared_ptr<Polygon> make_linear_taper(int64_t length, const IntPair& widths, const GeometryContext& context);

// Markers standing on y = 0 at x = i * unit: major every major_steps positions (from 0), else medium every
// medium_steps, else minor; a step count of 0 disables that kind. Triangles (apex on the baseline) or
// rectangles; a kind with a non-positive length leaves its positions empty. A marker outside the coordinate
// range refuses the whole ruler (ValueError "'unit' is out of range.").
Structures make_ruler(int64_t unit, int32_t num_markers, int32_t major_steps, int32_t medium_steps,
                      int64_t major_length, int64_t medium_length, int64_t minor_length, int64_t marker_width,
                      bool triangular, const GeometryContext& context, ErrorHandler& error);

struct VernierMarkers {
    Structures main;       // above the axis, pitch unit
    Structures secondary;  // below the axis, pitch unit * (divider - 1) / divider
};

VernierMarkers make_vernier_scale(int64_t unit, int32_t divider, int64_t marker_length, int64_t marker_width,
                                  int64_t gap, bool triangular, const GeometryContext& context,
                                  ErrorHandler& error);

// MMI: the multimode section (length x width, centred on the origin) and columns of ports on its left and
// right sides, each port tapering from port_widths at its outer end to tapered_widths at the section. A
// separation of 0 or less spaces the ports by width / count. Order: section, left ports, right ports, each
// column from bottom to top.
Structures make_mmi(int64_t length, int64_t width, const IntPair& port_counts, const IntPair& port_lengths,
                    const IntPair& port_widths, const IntPair& tapered_widths, IntPair port_separations,
                    const GeometryContext& context);

}  // namespace lumo
