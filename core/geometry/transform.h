#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/geometry_context.h"
#include "base/units.h"

namespace lumo {

class ErrorHandler;

// True when a and b differ by a whole number of periods p.
bool equal_modulo(double a, double b, double period);

// True when the angle (degrees) is a whole number of quarter turns, given in `count` (llround(angle / 90),
// within 1e-16 of the angle).
bool quarter_turns(double angle, int64_t& count);

// Reflection about x (y -> -y), magnification, counter-clockwise rotation (degrees), translation.
// Exact in integers when the magnification is 1 and the rotation a multiple of 90 degrees;
// otherwise rounded half away from zero (results beyond the 64-bit range are clamped).
std::vector<IntPoint> transform_points(const std::vector<IntPoint>& points, const IntPoint& translation,
                                       double rotation, double magnification, bool x_reflection);
IntPoint transform_point(const IntPoint& point, const IntPoint& translation, double rotation,
                         double magnification, bool x_reflection);
// The same, setting `overflow` when the result left the 64-bit range.
IntPoint transform_point(const IntPoint& point, const IntPoint& translation, double rotation,
                         double magnification, bool x_reflection, bool& overflow);
std::vector<DoublePoint> transform_double_points(const std::vector<DoublePoint>& points, const DoublePoint& origin,
                                                 double rotation, double magnification);
// Reflection, magnification and rotation (degrees) prepared once for many double points: `apply` gives
// what transform_double_point gives for the same arguments.
struct DoubleTransform {
    double c = 1.0, s = 0.0, m = 1.0;
    int quarter = 0;
    bool exact = true;
    bool x_reflection = false;
    DoubleTransform() = default;
    DoubleTransform(double rotation, double magnification, bool reflection);
    DoublePoint apply(const DoublePoint& point, const DoublePoint& origin) const {
        if (exact) {
            // Quarter turns move coordinates without rounding.
            const double x = point.x;
            const double y = x_reflection ? -point.y : point.y;
            switch (quarter) {
                case 0: return {origin.x + x, origin.y + y};
                case 1:
                case -3: return {origin.x - y, origin.y + x};
                case 2:
                case -2: return {origin.x - x, origin.y - y};
                default: return {origin.x + y, origin.y - x};
            }
        }
        // The arithmetic of GeneralTransform::apply.
        const double X = point.x * m;
        const double Y = x_reflection ? point.y * (-m) : point.y * m;
        return {(X * c + origin.x) - Y * s, (X * s + origin.y) + Y * c};
    }
};
DoublePoint transform_double_point(const DoublePoint& point, const DoublePoint& origin, double rotation,
                                   double magnification, bool x_reflection);

// Like transform_points; returns false (and clamped points) when a coordinate left the 64-bit range.
bool transform_points_checked(const std::vector<IntPoint>& points, std::vector<IntPoint>& result,
                              const IntPoint& translation, double rotation, double magnification,
                              bool x_reflection);

// Convex hull vertices, counter-clockwise. Fewer than 4 points come back unchanged; collinear input
// gives its two end points.
std::vector<IntPoint> convex_hull(const std::vector<IntPoint>& points);

// Largest vertex count of an outline made from arcs (circles, sectors, fillets, round offsets): far above
// any real layout; a larger outline is reported as an error before anything is allocated.
constexpr uint64_t MAX_OUTLINE_POINTS = uint64_t(1) << 24;
// "Outline would have more than 16777216 vertices."
void report_outline_limit(ErrorHandler& error);

// Number of chords for an arc of the given span (radians) and radius (database units) so that the
// chords stay within the tolerance of the arc.
uint64_t arc_segment_count(double span, double radius, int64_t tolerance);

// Ellipse ring centred at the origin, starting on the positive x axis.
std::vector<IntPoint> ellipse_points(const IntPoint& radii, uint32_t min_count, bool clockwise, int64_t tolerance);
// Circular arc with both end points included.
std::vector<IntPoint> arc_points(double radius, double start_angle, double end_angle, const DoublePoint& centre,
                                 int64_t tolerance);
// Elliptical arc centred at the origin, both ends included.
std::vector<IntPoint> elliptical_arc_points(double rx, double ry, double start_angle, double end_angle,
                                            uint32_t min_count, int64_t tolerance);
// Parametric angle of the ellipse point that lies on the ray at a polar angle.
double ellipse_angle_to_parameter(double angle, double a, double b);

// Recognises a 4-point axis-aligned rectangle ring.
bool ring_as_box(const std::vector<IntPoint>& ring, IntBox& box);
// Recognises a ring that approximates a full circle at the context's tolerance and grid.
bool ring_as_circle(std::span<const IntPoint> ring, const GeometryContext& context, IntPoint& centre,
                    int64_t& radius);
inline bool ring_as_circle(const std::vector<IntPoint>& ring, const GeometryContext& context, IntPoint& centre,
                           int64_t& radius) {
    return ring_as_circle(std::span<const IntPoint>(ring), context, centre, radius);
}

std::vector<IntPoint> copy_points(const IntPoint* begin, const IntPoint* end);

}  // namespace lumo
