/*
 * Answers geometric queries about a disc, ellipse, ring or sector, from closed forms where they
 * exist and from a polygon outline otherwise. The outline is built on demand, after range and
 * point-count checks, and kept in cached_outline until a change to the shape drops it. Sector and
 * rotation are held in degrees and become radians only inside a calculation. Transforming and
 * translating work on a temporary circle and write back only if it fits, so a failed call leaves
 * the shape unchanged.
 */
#include "geometry/circle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <sstream>

#include "geometry/exact.h"
#include "geometry/transform.h"
#include "base/number_format.h"

namespace lumo {

namespace {

// Spans are computed as y - x, so the smaller angle must come first. {270, 90} becomes {90, 270},
// which is the arc through 180, not the one through 0.
DoublePoint ordered(const DoublePoint& sector) {
    return sector.x > sector.y ? DoublePoint{sector.y, sector.x} : sector;
}

// Truncates toward zero, clamping to the 128-bit range (NaN gives 0).
Int128 truncate_to_int128(double value) {
    // The largest 128-bit integer has no exact double, so the bound is the power of two just above
    // it and is tested with >=. Every double that passes both range tests can be cast.
    constexpr double limit = 170141183460469231731687303715884105728.0;  // 2^127
    if (!(value == value)) return 0;
    if (value >= limit) return INT128_MAX_VALUE;
    if (value <= -limit) return INT128_MIN_VALUE;
    return static_cast<Int128>(value);
}

int64_t truncate_to_int64(double value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // Only NaN differs from itself. It would fail both comparisons below and reach the cast, which
    // is undefined for it.
    if (!(value == value)) return 0;
    if (value >= limit) return std::numeric_limits<int64_t>::max();
    if (value <= -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// Two 64-bit values cannot overflow a 128-bit sum, so clamping sees the true result. The overflow
// flag is dropped, and the caller gets only the clamped value.
int64_t clamped_sum(int64_t a, int64_t b) {
    bool overflow = false;
    return clamp_to_int64(Int128(a) + Int128(b), overflow);
}

int64_t clamped_difference(int64_t a, int64_t b) {
    bool overflow = false;
    return clamp_to_int64(Int128(a) - Int128(b), overflow);
}

// Copies the bytes of the value as they lie in memory, so T must be trivially copyable and free of
// padding; otherwise equal values could give different keys.
template <class T>
void append_raw(std::string& key, const T& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

}  // namespace

Circle::Circle(const IntPoint& radius_, const IntPoint& inner_radius_, const IntPoint& center_,
               const DoublePoint& sector_, double rotation_, uint32_t min_evals_)
    : Structure(CircleType, CircleKind),
      radius(radius_),
      inner_radius(inner_radius_),
      center(center_),
      sector(ordered(sector_)),
      rotation(rotation_),
      min_evals(min_evals_) {}

// The outline is owned through a unique pointer, so a copy gets its own polygon and either circle
// can later drop its cache without affecting the other.
Circle::Circle(const Circle& other)
    : Structure(other),
      radius(other.radius),
      inner_radius(other.inner_radius),
      center(other.center),
      sector(other.sector),
      rotation(other.rotation),
      min_evals(other.min_evals),
      cached_outline(other.cached_outline ? std::make_unique<Polygon>(*other.cached_outline) : nullptr) {}

Circle::~Circle() = default;

// Destroys the cached polygon, so a reference obtained earlier from outline() must not be used
// after this. It is const because the cache is not part of the circle's value.
void Circle::clear_cache() const { cached_outline.reset(); }

void Circle::set_radius(const IntPoint& value) {
    // The outline depends on each field that has a setter, so every setter drops it; a new one
    // that affects the outline must do the same.
    clear_cache();
    radius = value;
}

void Circle::set_inner_radius(const IntPoint& value) {
    clear_cache();
    inner_radius = value;
}

void Circle::set_center(const IntPoint& value) {
    clear_cache();
    center = value;
}

void Circle::set_sector(const DoublePoint& value) {
    clear_cache();
    // Keeps the ordering set up by the constructor, on which the span calculations rely.
    sector = ordered(value);
}

void Circle::set_rotation(double value) {
    clear_cache();
    rotation = value;
}

void Circle::set_min_evals(uint32_t value) {
    clear_cache();
    min_evals = value;
}

bool Circle::is_circular() const {
    const IntPoint hole = hole_radius();
    return radius.x == radius.y && hole.x == hole.y;
}

// Takes the largest semi-axis as the reach in both directions, so the answer holds for any
// rotation. The work is in 128 bits because negating the lowest 64-bit value, or adding the reach
// to a far centre, would overflow.
bool Circle::fits() const {
    auto size = [](int64_t v) { return v < 0 ? -Int128(v) : Int128(v); };
    const Int128 reach = std::max({size(radius.x), size(radius.y), size(inner_radius.x), size(inner_radius.y)});
    constexpr Int128 low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    for (const int64_t c : {center.x, center.y})
        if (c - reach < low || c + reach > high) return false;
    return true;
}

// Predicts the outline size without building it, so that outline() can refuse before allocating.
// Sums saturate, since a wrapped total could slip under the limit. If min_evals is 64 and the
// tolerance asks for fewer, a full disc counts 64, a ring 128 and a plain sector 64 + 1 for the
// centre.
uint64_t Circle::outline_point_count(const GeometryContext& context) const {
    auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    auto count = [&](double span, const IntPoint& r, uint64_t least) {
        return std::max<uint64_t>({arc_segment_count(span, double(std::max(r.x, r.y)), context.tolerance),
                                   uint64_t(min_evals), least});
    };
    if (is_full()) {
        const uint64_t n = count(2.0 * std::numbers::pi, radius, 3);
        return has_hole() ? add(n, count(2.0 * std::numbers::pi, inner_radius, 3)) : n;
    }
    const double span = ((sector.y / 180.0) * std::numbers::pi) - ((sector.x / 180.0) * std::numbers::pi);
    const uint64_t n = count(span, radius, 2);
    return add(n, has_hole() ? count(span, inner_radius, 2) : 1);
}

// Points are generated around the origin, then rotated and moved to the centre in one step. A full
// shape keeps its hole as a separate ring; a sector is always a single ring.
Polygon Circle::compute_outline(const GeometryContext& context) const {
    if (is_full()) {
        auto place = [&](const Ring& ring) { return transform_points(ring, center, rotation, 1.0, false); };
        Ring outer = place(ellipse_points(radius, min_evals, false, context.tolerance));
        std::vector<Ring> holes;
        if (has_hole()) holes.push_back(place(ellipse_points(inner_radius, min_evals, true, context.tolerance)));
        return Polygon(std::move(outer), std::move(holes), context);
    }
    const double a0 = (sector.x / 180.0) * std::numbers::pi;
    const double a1 = (sector.y / 180.0) * std::numbers::pi;
    Ring ring = elliptical_arc_points(double(radius.x), double(radius.y), a0, a1, min_evals, context.tolerance);
    if (has_hole()) {
        // The inner arc runs back from a1 to a0. Appended to the outer arc, it makes the two joins
        // the radial edges; in the same direction the joins would cross the shape.
        const Ring inner =
            elliptical_arc_points(double(inner_radius.x), double(inner_radius.y), a1, a0, min_evals, context.tolerance);
        ring.insert(ring.end(), inner.begin(), inner.end());
    } else {
        // Without a hole both radial edges meet at the centre, which is still the origin here.
        ring.push_back({0, 0});
    }
    return Polygon(transform_points(ring, center, rotation, 1.0, false), context);
}

// The returned reference belongs to the circle and lasts until the cache is dropped or the circle
// destroyed. On failure it refers to a shared empty polygon and nothing is cached, so a later call
// checks again.
const Polygon& Circle::outline(const GeometryContext& context, ErrorHandler& error) const {
    if (cached_outline && !cached_outline->vertices.empty()) return *cached_outline;
    static const Polygon empty;
    if (!fits()) {
        error.set_error("Circle coordinates are out of range.");
        return empty;
    }
    if (outline_point_count(context) > MAX_OUTLINE_POINTS) {
        report_outline_limit(error);
        return empty;
    }
    cached_outline = std::make_unique<Polygon>(compute_outline(context));
    return *cached_outline;
}

std::shared_ptr<Structure> Circle::clone(const GeometryContext&) const {
    auto copy = std::make_shared<Circle>(radius, inner_radius, center, sector, rotation, min_evals);
    copy->copy_properties(*this);
    return copy;
}

Polygon Circle::to_polygon(const GeometryContext& context, ErrorHandler& error) const {
    Polygon result(outline(context, error));
    // The properties come from the circle itself, so they are put on the copy and the cached
    // polygon stays as it is.
    result.copy_properties(*this);
    return result;
}

Int128 Circle::area(const GeometryContext& context, ErrorHandler& error) const {
    // A hole needs both semi-axes positive; otherwise the outline has none and neither does the formula.
    const IntPoint hole = hole_radius();
    // With radius 100 and hole 50 this is 7500 pi, about 23561.9, returned as 23561 for the full
    // ring. A 90 degree sector takes a quarter, 5890.
    const double full = (double(radius.y) * double(radius.x) - double(hole.y) * double(hole.x)) * std::numbers::pi;
    if (is_full()) return truncate_to_int128(full);
    if (is_circular()) return truncate_to_int128(full * (sector.y - sector.x) / 360.0);
    // In an ellipse the swept area is not proportional to the angle, so the sector is measured on
    // its outline.
    return outline(context, error).area(context, error);
}

// Only circular shapes have a closed form here. For radius 100, hole 50 and a 90 degree sector,
// the arcs give 235.6, rounded to 236, and the two radial edges add 2 * 50, making 336.
int64_t Circle::perimeter(const GeometryContext& context, ErrorHandler& error) const {
    if (!is_circular()) return outline(context, error).perimeter(context, error);
    const int64_t r = radius.x, ir = hole_radius().x;
    const double h = (double(r) + double(ir)) * 2.0 * std::numbers::pi;
    if (is_full()) return truncate_to_int64(h + 0.5);
    // The two arcs and the two radial edges.
    const int64_t arcs = truncate_to_int64((sector.y - sector.x) * h / 360.0 + 0.5);
    bool overflow = false;
    return clamp_to_int64(Int128(arcs) + 2 * (Int128(r) - Int128(ir)), overflow);
}

namespace {

// Adds the bounds of the elliptical arc (rx cos t, ry sin t), t0 <= t <= t1, turned by the rotation
// whose cosine and sine are c and s: its end points and the extremes of x and y inside the range.
void add_arc_bounds(double rx, double ry, double t0, double t1, double c, double s, DoubleBox& box) {
    auto add = [&](double t) {
        const double x = rx * std::cos(t), y = ry * std::sin(t);
        box.add({x * c - y * s, x * s + y * c});
    };
    // The end points are needed because a short arc may contain no extreme at all.
    add(t0);
    add(t1);
    constexpr double pi = std::numbers::pi;
    const bool full = t1 - t0 >= 2.0 * pi;
    // x' = 0 at atan2(-ry s, rx c) + k pi, y' = 0 at atan2(ry c, rx s) + k pi.
    for (const double base : {std::atan2(-ry * s, rx * c), std::atan2(ry * c, rx * s)}) {
        if (full) {
            add(base);
            add(base + pi);
            continue;
        }
        // Starts at the first extreme not before t0. With base pi/2, t0 = pi and t1 = 2 pi, the
        // ceiling of 0.5 is 1, so t = 3 pi/2 is added and the next step passes t1.
        for (double t = base + std::ceil((t0 - base) / pi) * pi; t <= t1; t += pi) add(t);
    }
}

}  // namespace

// Closed forms: the outline is not needed (it may be large, or beyond the vertex limit).
IntBox Circle::bounds(const GeometryContext&, ErrorHandler& error) const {
    if (!fits()) {
        error.set_error("Circle coordinates are out of range.");
        return {center, center};
    }
    const double turns = rotation / 90.0;
    // The magnitude test keeps llround within its range; a NaN rotation fails it and takes the
    // general path.
    if (is_full() && std::fabs(turns) < 9.0e18) {
        const long long k = std::llround(turns);
        if (std::fabs(double(k) * 90.0 - rotation) < 1e-16) {
            // At quarter turns the box comes from integers alone, avoiding the rounding of large
            // coordinates in doubles. An odd count swaps the axes: radius {30, 10} at 90 degrees
            // gives half sizes {10, 30}. Comparing with != 0 also covers negative odd counts,
            // whose remainder is -1.
            const IntPoint half = k % 2 != 0 ? IntPoint{radius.y, radius.x} : radius;
            return {{clamped_difference(center.x, half.x), clamped_difference(center.y, half.y)},
                    {clamped_sum(center.x, half.x), clamped_sum(center.y, half.y)}};
        }
    }
    // The exact shape, relative to the centre.
    const double theta = (rotation / 180.0) * std::numbers::pi;
    const double c = std::cos(theta), s = std::sin(theta);
    DoubleBox box = DoubleBox::empty();
    const double rx = double(radius.x), ry = double(radius.y);
    if (is_full()) {
        add_arc_bounds(rx, ry, 0.0, 2.0 * std::numbers::pi, c, s, box);
    } else {
        const double a0 = (sector.x / 180.0) * std::numbers::pi;
        const double a1 = (sector.y / 180.0) * std::numbers::pi;
        add_arc_bounds(rx, ry, ellipse_angle_to_parameter(a0, rx, ry), ellipse_angle_to_parameter(a1, rx, ry), c, s,
                       box);
        if (has_hole()) {
            const double irx = double(inner_radius.x), iry = double(inner_radius.y);
            // The same sector angles map to different parameters on the inner ellipse when its
            // proportions differ, so they are converted again with its own axes.
            add_arc_bounds(irx, iry, ellipse_angle_to_parameter(a0, irx, iry),
                           ellipse_angle_to_parameter(a1, irx, iry), c, s, box);
        } else {
            // The centre is a corner of a sector without a hole. For radius 10 from 30 to 60
            // degrees, the arc alone would start at x = 5.
            box.add({0.0, 0.0});
        }
    }
    // Within the range: fits() bounds every coordinate by the centre plus the largest semi-axis.
    return {{clamped_sum(center.x, round_to_int64(box.min.x)), clamped_sum(center.y, round_to_int64(box.min.y))},
            {clamped_sum(center.x, round_to_int64(box.max.x)), clamped_sum(center.y, round_to_int64(box.max.y))}};
}

bool Circle::is_empty(const GeometryContext& context, ErrorHandler&) const { return radius.x == 0 || radius.y == 0; }

void Circle::transform(const IntPoint& translation, double angle, double magnification, bool x_reflection,
                       const GeometryContext& context, ErrorHandler& error) {
    bool overflow = false;
    const double m = std::fabs(magnification);
    auto scaled = [&](const IntPoint& r) {
        return IntPoint{round_to_int64(double(r.x) * m, overflow), round_to_int64(double(r.y) * m, overflow)};
    };
    Circle moved(scaled(radius), scaled(inner_radius),
                 transform_point(center, translation, angle, magnification, x_reflection, overflow), sector, rotation,
                 min_evals);
    // A negative magnification turns the shape by half a turn about the origin, like its outline.
    if (x_reflection) {
        // Mirroring turns each angle a into -a, which reverses the sector, hence the reordering.
        // The rotation is negated before the new angle is added, because reflection comes first:
        // sector {0, 90} at rotation 30, reflected and turned by 45, becomes {-90, 0} at 15.
        moved.sector = ordered({-sector.x, -sector.y});
        moved.rotation = -rotation;
    }
    moved.rotation += angle;
    if (magnification < 0.0) moved.rotation += 180.0;
    if (overflow || !moved.fits()) {
        error.set_error("Transformed circle coordinates are out of range.");
        return;
    }
    clear_cache();
    radius = moved.radius;
    inner_radius = moved.inner_radius;
    center = moved.center;
    sector = moved.sector;
    rotation = moved.rotation;
}

void Circle::translate(const IntPoint& offset, const GeometryContext& context, ErrorHandler& error) {
    bool overflow = false;
    // The temporary circle is needed for fits(): a centre can stay in range while the edge of the
    // shape leaves it.
    Circle moved(radius, inner_radius,
                 {clamp_to_int64(Int128(center.x) + offset.x, overflow), clamp_to_int64(Int128(center.y) + offset.y, overflow)},
                 sector, rotation, min_evals);
    if (overflow || !moved.fits()) {
        error.set_error("Translated circle coordinates are out of range.");
        return;
    }
    clear_cache();
    center = moved.center;
}

std::vector<Interval> Circle::slice(Axis cut, int64_t position, const GeometryContext& context, ErrorHandler& error) {
    const int axis = static_cast<int>(cut);
    // A full circle or ring looks the same at any rotation, so its slices follow from the radii
    // alone.
    if (is_full() && is_circular()) {
        const double r = double(radius.x), ir = double(hole_radius().x);
        const int64_t c = axis == 0 ? center.x : center.y;
        const int64_t q = axis == 0 ? center.y : center.x;
        // Subtracting in 128 bits first keeps small distances exact even when both coordinates are
        // too large for a double to hold exactly.
        const double d = std::fabs(double(Int128(position) - Int128(c)));
        // A line that only touches the circle, with d equal to r, yields no interval.
        if (!(d < r)) return {};
        const int64_t h = round_to_int64(std::sqrt(r * r - d * d));
        if (d < ir) {
            const int64_t o = round_to_int64(std::sqrt(ir * ir - d * d));
            // The line crosses the hole, leaving one piece on each side. With r = 20, ir = 13 and
            // d = 12, h is 16 and o is 5, so around q = 0 the pieces are -16 to -5 and 5 to 16.
            return {{clamped_difference(q, h), clamped_difference(q, o)}, {clamped_sum(q, o), clamped_sum(q, h)}};
        }
        return {{clamped_difference(q, h), clamped_sum(q, h)}};
    }
    Polygon copy = outline(context, error);
    return copy.slice(cut, position, context, error);
}

// The kind comes first, then the fields one by one in a fixed order. Keys compare bit for bit and
// include min_evals, so they are stricter than operator==, which tolerates tiny angle differences
// and ignores min_evals.
bool Circle::append_key(std::string& key, KeyMap&) const {
    append_raw(key, static_cast<uint32_t>(kind));
    append_raw(key, radius.x);
    append_raw(key, radius.y);
    append_raw(key, inner_radius.x);
    append_raw(key, inner_radius.y);
    append_raw(key, center.x);
    append_raw(key, center.y);
    append_raw(key, sector.x);
    append_raw(key, sector.y);
    append_raw(key, rotation);
    append_raw(key, min_evals);
    return true;
}

std::string Circle::str(bool repr) const {
    // Lengths are printed in user units, while the sector and rotation are printed as stored, in
    // degrees.
    auto user = [](const IntPoint& p) { return DoublePoint{from_database(p.x), from_database(p.y)}; };
    std::ostringstream out;
    if (repr) {
        out << "Circle(radius=";
        write_vector2(out, user(radius));
        out << ", inner_radius=";
        write_vector2(out, user(inner_radius));
        out << ", center=";
        write_vector2(out, user(center));
        out << ", sector=";
        write_vector2(out, sector);
        out << ", rotation=" << rotation << ", min_evals=" << min_evals << ')';
    } else {
        out << "Circle at ";
        write_vector2(out, user(center));
    }
    return out.str();
}

bool Circle::operator==(const Circle& other) const {
    if (this == &other) return true;
    if (center != other.center || radius != other.radius || inner_radius != other.inner_radius) return false;
    // Written as a negated less-than so that a NaN angle compares as different.
    if (!(std::fabs(sector.x - other.sector.x) < 1e-16) || !(std::fabs(sector.y - other.sector.y) < 1e-16))
        return false;
    // Equal sector ends mean there is no cut to orient. A circular shape then matches at any
    // rotation, and an ellipse repeats every half turn, so 30 and 210 are equal. A real sector
    // repeats only after a whole turn.
    if (std::fabs(sector.x - sector.y) < 1e-16) {
        if (is_circular()) return true;
        return equal_modulo(rotation, other.rotation, 180.0);
    }
    return equal_modulo(rotation, other.rotation, 360.0);
}

}  // namespace lumo
