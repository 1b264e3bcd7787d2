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

DoublePoint ordered(const DoublePoint& sector) {
    return sector.x > sector.y ? DoublePoint{sector.y, sector.x} : sector;
}

// Truncates toward zero, clamping to the 128-bit range (NaN gives 0).
Int128 truncate_to_int128(double value) {
    constexpr double limit = 170141183460469231731687303715884105728.0;  // 2^127
    if (!(value == value)) return 0;
    if (value >= limit) return INT128_MAX_VALUE;
    if (value <= -limit) return INT128_MIN_VALUE;
    return static_cast<Int128>(value);
}

int64_t truncate_to_int64(double value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!(value == value)) return 0;
    if (value >= limit) return std::numeric_limits<int64_t>::max();
    if (value <= -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

int64_t clamped_sum(int64_t a, int64_t b) {
    bool overflow = false;
    return clamp_to_int64(Int128(a) + Int128(b), overflow);
}

int64_t clamped_difference(int64_t a, int64_t b) {
    bool overflow = false;
    return clamp_to_int64(Int128(a) - Int128(b), overflow);
}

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

void Circle::clear_cache() const {
    cached_outline.vertices.clear();
    cached_outline.holes.clear();
    cached_outline.clear_cache();
}

void Circle::set_radius(const IntPoint& value) {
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
        const Ring inner =
            elliptical_arc_points(double(inner_radius.x), double(inner_radius.y), a1, a0, min_evals, context.tolerance);
        ring.insert(ring.end(), inner.begin(), inner.end());
    } else {
        ring.push_back({0, 0});
    }
    return Polygon(transform_points(ring, center, rotation, 1.0, false), context);
}

const Polygon& Circle::outline(const GeometryContext& context) const {
    if (cached_outline.vertices.empty()) cached_outline = compute_outline(context);
    return cached_outline;
}

std::shared_ptr<Structure> Circle::clone(const GeometryContext&) const {
    auto copy = std::make_shared<Circle>(radius, inner_radius, center, sector, rotation, min_evals);
    copy->copy_properties(*this);
    return copy;
}

Polygon Circle::to_polygon(const GeometryContext& context, ErrorHandler&) const {
    outline(context);
    cached_outline.copy_properties(*this);
    return cached_outline;
}

Int128 Circle::area(const GeometryContext& context, ErrorHandler& error) const {
    // A hole needs both semi-axes positive; otherwise the outline has none and neither does the formula.
    const IntPoint hole = hole_radius();
    const double full = (double(radius.y) * double(radius.x) - double(hole.y) * double(hole.x)) * std::numbers::pi;
    if (is_full()) return truncate_to_int128(full);
    if (is_circular()) return truncate_to_int128(full * (sector.y - sector.x) / 360.0);
    return outline(context).area(context, error);
}

int64_t Circle::perimeter(const GeometryContext& context, ErrorHandler& error) const {
    if (!is_circular()) return outline(context).perimeter(context, error);
    const int64_t r = radius.x, ir = hole_radius().x;
    const double h = (double(r) + double(ir)) * 2.0 * std::numbers::pi;
    if (is_full()) return truncate_to_int64(h + 0.5);
    // The two arcs and the two radial edges.
    const int64_t arcs = truncate_to_int64((sector.y - sector.x) * h / 360.0 + 0.5);
    bool overflow = false;
    return clamp_to_int64(Int128(arcs) + 2 * (Int128(r) - Int128(ir)), overflow);
}

IntBox Circle::bounds(const GeometryContext& context, ErrorHandler& error) const {
    if (is_full()) {
        const double turns = rotation / 90.0;
        if (std::fabs(turns) < 9.0e18) {
            const long long k = std::llround(turns);
            if (std::fabs(double(k) * 90.0 - rotation) < 1e-16) {
                const IntPoint half = k % 2 != 0 ? IntPoint{radius.y, radius.x} : radius;
                return {{clamped_difference(center.x, half.x), clamped_difference(center.y, half.y)},
                        {clamped_sum(center.x, half.x), clamped_sum(center.y, half.y)}};
            }
        }
    }
    return outline(context).bounds(context, error);
}

bool Circle::is_empty(const GeometryContext& context, ErrorHandler&) const { return radius.x == 0 || radius.y == 0; }

void Circle::transform(const IntPoint& translation, double angle, double magnification, bool x_reflection,
                       const GeometryContext& context, ErrorHandler&) {
    clear_cache();
    center = transform_point(center, translation, angle, magnification, x_reflection);
    const double m = std::fabs(magnification);
    radius = {round_to_int64(double(radius.x) * m), round_to_int64(double(radius.y) * m)};
    inner_radius = {round_to_int64(double(inner_radius.x) * m), round_to_int64(double(inner_radius.y) * m)};
    // A negative magnification turns the shape by half a turn about the origin, like its outline.
    if (x_reflection) {
        sector = ordered({-sector.x, -sector.y});
        rotation = -rotation;
    }
    rotation += angle;
    if (magnification < 0.0) rotation += 180.0;
}

void Circle::translate(const IntPoint& offset, const GeometryContext& context, ErrorHandler&) {
    clear_cache();
    center = {clamped_sum(center.x, offset.x), clamped_sum(center.y, offset.y)};
}

std::vector<Interval> Circle::slice(Axis cut, int64_t position, const GeometryContext& context, ErrorHandler& error) {
    const int axis = static_cast<int>(cut);
    if (is_full() && is_circular()) {
        const double r = double(radius.x), ir = double(hole_radius().x);
        const int64_t c = axis == 0 ? center.x : center.y;
        const int64_t q = axis == 0 ? center.y : center.x;
        const double d = std::fabs(double(Int128(position) - Int128(c)));
        if (!(d < r)) return {};
        const int64_t h = round_to_int64(std::sqrt(r * r - d * d));
        if (d < ir) {
            const int64_t o = round_to_int64(std::sqrt(ir * ir - d * d));
            return {{clamped_difference(q, h), clamped_difference(q, o)}, {clamped_sum(q, o), clamped_sum(q, h)}};
        }
        return {{clamped_difference(q, h), clamped_sum(q, h)}};
    }
    Polygon copy = outline(context);
    return copy.slice(cut, position, context, error);
}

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
    if (!(std::fabs(sector.x - other.sector.x) < 1e-16) || !(std::fabs(sector.y - other.sector.y) < 1e-16))
        return false;
    if (std::fabs(sector.x - sector.y) < 1e-16) {
        if (is_circular()) return true;
        return equal_modulo(rotation, other.rotation, 180.0);
    }
    return equal_modulo(rotation, other.rotation, 360.0);
}

}  // namespace lumo
