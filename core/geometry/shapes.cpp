/*
 * Builds outlines from a few integer dimensions. The cross, the taper and the MMI compute their
 * corners directly, while the ruler and the vernier scale make one prototype per marker kind and
 * then clone and shift it along x. A shift that fails discards every marker collected so far.
 * Shapes drawn from a half width truncate it, so an odd width comes out one unit narrower.
 */
#include "geometry/shapes.h"

#include <cmath>
#include <utility>

#include "geometry/exact.h"
#include "geometry/rectangle.h"

namespace lumo {

std::shared_ptr<Polygon> make_cross(int64_t arm_length, int64_t arm_width, const GeometryContext& context) {
    const int64_t L = arm_length;
    const int64_t h = arm_width / 2;
    // The half width is truncated: arm_width 5 gives h = 2, so arms 4 wide, and arm_width 1 gives
    // no shape. At L = h the corners would fold into a plain square, hence the strict test.
    if (L <= 0 || h <= 0 || L <= h) return nullptr;
    return std::make_shared<Polygon>(Ring{{-L, -h}, {-h, -h}, {-h, -L}, {h, -L}, {h, -h}, {L, -h}, {L, h}, {h, h},
                                          {h, L}, {-h, L}, {-h, h}, {-L, h}}, context);
}

std::shared_ptr<Polygon> make_linear_taper(int64_t length, const IntPair& widths, const GeometryContext& context) {
    const auto [w0, w1] = widths;
    if (length <= 0 || w0 < 0 || w1 < 0 || (w0 == 0 && w1 == 0)) return nullptr;
    // A zero width puts two corners on one point: widths {10, 0} give (length, 0) twice. Removing
    // the repeat leaves a proper three-corner ring.
    Ring ring{{0, -(w0 / 2)}, {length, -(w1 / 2)}, {length, w1 / 2}, {0, w0 / 2}};
    remove_repeated_vertices(ring);
    return std::make_shared<Polygon>(std::move(ring), context);
}

namespace {

// A marker of the given length on the baseline, pointing up (or down for a negative direction), with its
// base (rectangle) or apex (triangle) at y = offset.
std::shared_ptr<Structure> marker(int64_t half_width, int64_t length, int64_t offset, int64_t direction,
                                  bool triangular, const GeometryContext& context) {
    // Multiplying x as well as y by direction turns the triangle round instead of mirroring it, so
    // its corners stay counter-clockwise. With half_width 5, length 20, offset 3 and direction -1,
    // the apex is at y = -3 and the base at y = -23; the rectangle is centred at y = -13 and
    // covers the same range.
    if (triangular)
        return std::make_shared<Polygon>(Ring{{0, direction * offset},
                                              {direction * half_width, direction * (length + offset)},
                                              {-direction * half_width, direction * (length + offset)}}, context);
    return std::make_shared<Rectangle>(IntPoint{0, direction * (length / 2 + offset)},
                                       IntPoint{magnitude(2 * half_width), magnitude(length)}, 0.0);
}

// A copy of the marker at x = position, or ValueError "'unit' is out of range." where that position or the
// moved marker leaves the coordinate range.
bool append_moved(Structures& list, const Structure& original, Int128 position, const GeometryContext& context,
                  ErrorHandler& error) {
    bool overflow = false;
    const int64_t x = clamp_to_int64(position, overflow);
    // The shift reports into its own handler, so the caller gets the 'unit' message instead of the
    // shift's own.
    ErrorHandler moved;
    std::shared_ptr<Structure> copy;
    if (!overflow) {
        copy = original.clone(context);
        copy->translate({x, 0}, context, moved);
    }
    if (overflow || !moved.ok()) return error.refuse(ErrorKind::value, "'unit' is out of range.");
    list.push_back(std::move(copy));
    return true;
}

}  // namespace

Structures make_ruler(int64_t unit, int32_t num_markers, int32_t major_steps, int32_t medium_steps,
                      int64_t major_length, int64_t medium_length, int64_t minor_length, int64_t marker_width,
                      bool triangular, const GeometryContext& context, ErrorHandler& error) {
    Structures result;
    const int64_t h = marker_width / 2;
    if (num_markers <= 0 || h <= 0) return result;
    std::shared_ptr<Structure> minor, medium, major;
    if (minor_length > 0) minor = marker(h, minor_length, 0, 1, triangular, context);
    if (medium_steps > 0 && medium_length > 0) medium = marker(h, medium_length, 0, 1, triangular, context);
    if (major_steps > 0 && major_length > 0) major = marker(h, major_length, 0, 1, triangular, context);
    for (int32_t i = 0; i < num_markers; i++) {
        const Structure* chosen;
        // Major wins where both fit: with major_steps 10 and medium_steps 5, positions 0 and 10
        // are major, 5 and 15 medium, the rest minor. Testing the medium pointer first keeps a
        // medium_steps of 0 out of the remainder.
        if (major_steps != 0 && i % major_steps == 0)
            chosen = major.get();
        else if (medium && i % medium_steps == 0)
            chosen = medium.get();
        else
            chosen = minor.get();
        if (chosen && !append_moved(result, *chosen, Int128(i) * unit, context, error)) return {};
    }
    return result;
}

VernierMarkers make_vernier_scale(int64_t unit, int32_t divider, int64_t marker_length, int64_t marker_width,
                                  int64_t gap, bool triangular, const GeometryContext& context,
                                  ErrorHandler& error) {
    VernierMarkers result;
    const int64_t h = marker_width / 2;
    if (unit <= 0 || divider <= 1 || marker_length <= 0 || h <= 0) return result;
    const int64_t g = gap / 2;
    result.main.push_back(marker(h, marker_length, g, 1, triangular, context));
    result.secondary.push_back(marker(h, marker_length, g, -1, triangular, context));
    // Each secondary position is rounded from k times the unrounded pitch, so rounding errors do
    // not add up. Unit 100 and divider 3 give 67, 133 and 200, one unit short of the main scale's
    // 300.
    const double secondary_pitch = double(Int128(divider - 1) * unit) / double(divider);
    for (int32_t k = 1; k <= divider; k++) {
        // The reference taken through front() is to the marker itself, not to the list entry, so
        // it stays valid when push_back reallocates the list.
        if (!append_moved(result.main, *result.main.front(), Int128(k) * unit, context, error) ||
            !append_moved(result.secondary, *result.secondary.front(), std::llround(double(k) * secondary_pitch),
                          context, error))
            return {};
    }
    return result;
}

Structures make_mmi(int64_t length, int64_t width, const IntPair& port_counts, const IntPair& port_lengths,
                    const IntPair& port_widths, const IntPair& tapered_widths, IntPair port_separations,
                    const GeometryContext& context) {
    Structures result;
    const int64_t L = length;
    const int64_t W = width;
    if (L > 0 && W > 0) result.push_back(std::make_shared<Rectangle>(IntPoint{0, 0}, IntPoint{L, W}, 0.0));
    for (int e = 0; e < 2; e++) {
        const int64_t n = port_counts[e];
        const int64_t p = port_lengths[e];
        const int64_t a = port_widths[e];
        const int64_t b = tapered_widths[e];
        int64_t s = port_separations[e];
        if (n <= 0 || (a <= 0 && b <= 0) || p <= 0) continue;
        if (s <= 0) s = std::llround(double(W) / double(n));
        // Centres the column on y = 0. A width of 12000 with 3 ports and no separation gives s =
        // 4000 and ports at -4000, 0 and 4000.
        const int64_t y0 = -(((n - 1) * s) / 2);
        const int64_t sigma = 2 * e - 1;
        for (int64_t k = 0; k < n; k++) {
            const int64_t y = y0 + k * s;
            if (b == a) {
                const int64_t x = sigma * ((p + L) / 2);
                result.push_back(std::make_shared<Rectangle>(IntPoint{x, y}, IntPoint{p, magnitude(a)}, 0.0));
            } else {
                const int64_t outer = (p + L / 2) * sigma;
                const int64_t inner = (sigma * L) / 2;
                // The half widths change sign with the side, which keeps the ring
                // counter-clockwise on both the left and the right although outer and inner swap
                // places.
                const int64_t ha = (a * (1 - 2 * e)) / 2;
                const int64_t hb = (b * (1 - 2 * e)) / 2;
                result.push_back(std::make_shared<Polygon>(
                    Ring{{outer, y - ha}, {inner, y - hb}, {inner, y + hb}, {outer, y + ha}}, context));
            }
        }
    }
    return result;
}

}  // namespace lumo
