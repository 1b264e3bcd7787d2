/*
 * Implements a rectangle kept as centre, size and rotation, deriving corners, bounds and
 * cross-sections on demand. Rotations by whole quarter turns are handled in integer arithmetic for
 * bounds and slices; other angles go through the rounded corners and a Polygon. Sums are formed in
 * 128 bits and clamped to 64, with an overflow flag where the caller must know. Transforming and
 * translating build a temporary rectangle and copy its fields back only once it is known to fit,
 * so a failed move leaves the object as it was.
 */
#include "geometry/rectangle.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>

#include "geometry/exact.h"
#include "geometry/transform.h"
#include "base/number_format.h"

namespace lumo {

namespace {

// For results where saturating at the 64-bit limits is acceptable: the overflow flag is dropped.
int64_t clamped(Int128 value) {
    bool overflow = false;
    return clamp_to_int64(value, overflow);
}

// Appends the object's bytes as they lie in memory, so T must be trivially copyable and without
// padding for equal values to give equal keys.
template <class T>
void append_raw(std::string& key, const T& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

}  // namespace

// Negating the most negative value would overflow, hence the separate case.
int64_t magnitude(int64_t value) {
    if (value == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
    return value < 0 ? -value : value;
}

Rectangle::Rectangle(const IntPoint& center_, const IntPoint& size_, double rotation_)
    : Structure(RectangleType, RectangleKind), center(center_), size(size_), rotation(rotation_) {}

Rectangle::Rectangle(const IntBox& box, double rotation_)
    : Structure(RectangleType, RectangleKind),
      center{clamped((Int128(box.min.x) + box.max.x) / 2), clamped((Int128(box.min.y) + box.max.y) / 2)},
      size{clamped(Int128(box.max.x) - box.min.x), clamped(Int128(box.max.y) - box.min.y)},
      rotation(rotation_) {
    // A box with its corners swapped gives negative differences; from x = 8 to x = 2 the size is
    // -6 and becomes 6, while the centre 5 is unaffected.
    size = {magnitude(size.x), magnitude(size.y)};
}

// k is written only on success. The local int64_t is needed because that type may differ from long
// long, and a reference cannot bind across the two.
bool Rectangle::quarter_turns(long long& k) const {
    int64_t count;
    if (!lumo::quarter_turns(rotation, count)) return false;
    k = count;
    return true;
}

// Built from the fields, so the properties have to be copied separately; negative sides are made
// positive on the way.
std::shared_ptr<Structure> Rectangle::clone(const GeometryContext&) const {
    auto copy = std::make_shared<Rectangle>(center, IntPoint{magnitude(size.x), magnitude(size.y)}, rotation);
    copy->copy_properties(*this);
    return copy;
}

// Each corner is the centre plus or minus two half-side vectors u and v. For centre (10, 10) and
// size 6 by 4 without rotation, u = (3, 0) and v = (0, 2), so the first corner is (13, 12). When
// the result is false, out still holds clamped values.
bool Rectangle::corners(IntPoint (&out)[4]) const {
    const int64_t w = size.x, h = size.y;
    IntPoint u, v;
    long long k = 0;
    if (quarter_turns(k)) {
        if (k % 2 == 0) {
            u = {w / 2, 0};
            v = {0, h / 2};
        } else {
            u = {-(h / 2), 0};
            v = {0, w / 2};
        }
    } else {
        const double theta = (rotation / 180.0) * std::numbers::pi;
        const double c = std::cos(theta), s = std::sin(theta);
        // Rounding the two vectors once, rather than each corner, keeps opposite corners symmetric
        // about the centre.
        u = {round_to_int64(double(w) * 0.5 * c), round_to_int64(double(w) * 0.5 * s)};
        v = {round_to_int64(-s * (double(h) * 0.5)), round_to_int64(double(h) * 0.5 * c)};
    }
    bool overflow = false;
    auto corner = [&](int su, int sv) {
        return IntPoint{clamp_to_int64(Int128(center.x) + su * Int128(u.x) + sv * Int128(v.x), overflow),
                        clamp_to_int64(Int128(center.y) + su * Int128(u.y) + sv * Int128(v.y), overflow)};
    };
    out[0] = corner(1, 1);
    out[1] = corner(-1, 1);
    out[2] = corner(-1, -1);
    out[3] = corner(1, -1);
    return !overflow;
}

// An odd number of turns swaps width and height. The test is against zero because a negative odd k
// leaves a remainder of -1. With centre 10 and size 5 the range is 7 to 12; with size 4 it is 8 to
// 12.
bool Rectangle::quarter_turn_bounds(long long k, IntBox& box) const {
    const IntPoint s = k % 2 != 0 ? IntPoint{size.y, size.x} : size;
    // For an odd size the extra unit lies on the low side.
    bool overflow = false;
    box = {{clamp_to_int64(Int128(center.x) - (Int128(s.x) + 1) / 2, overflow),
            clamp_to_int64(Int128(center.y) - (Int128(s.y) + 1) / 2, overflow)},
           {clamp_to_int64(Int128(center.x) + s.x / 2, overflow), clamp_to_int64(Int128(center.y) + s.y / 2, overflow)}};
    return !overflow;
}

bool Rectangle::fits() const {
    long long k = 0;
    IntBox box;
    // The bounds are tested instead of the corners because, for an odd size, they reach one unit
    // further on the low side.
    if (quarter_turns(k)) return quarter_turn_bounds(k, box);
    IntPoint points[4];
    return corners(points);
}

Polygon Rectangle::to_polygon(const GeometryContext& context, ErrorHandler& error) const {
    IntPoint points[4];
    // Out-of-range corners set the error and give an empty polygon, not a clamped one.
    if (!corners(points)) {
        error.set_error("Rectangle coordinates are out of range.");
        return Polygon();
    }
    Polygon polygon(Ring(std::begin(points), std::end(points)), context);
    polygon.normalize(context);
    polygon.copy_properties(*this);
    return polygon;
}

// The leading Int128 factor makes the whole product 128 bits wide; multiplying the sizes first
// could overflow.
Int128 Rectangle::area(const GeometryContext& context, ErrorHandler&) const { return Int128(1) * size.x * size.y; }

int64_t Rectangle::perimeter(const GeometryContext& context, ErrorHandler&) const { return clamped(2 * (Int128(size.x) + size.y)); }

IntBox Rectangle::bounds(const GeometryContext& context, ErrorHandler& error) const {
    long long k = 0;
    if (!quarter_turns(k)) return to_polygon(context, error).bounds(context, error);
    IntBox box;
    // After the error the clamped box is still returned.
    if (!quarter_turn_bounds(k, box)) error.set_error("Rectangle coordinates are out of range.");
    return box;
}

bool Rectangle::is_empty(const GeometryContext& context, ErrorHandler&) const { return size.x == 0 || size.y == 0; }

// The size scales by the absolute magnification. A reflection negates the rotation before the
// angle is added, so 30 degrees reflected and turned by 90 becomes 60.
void Rectangle::transform(const IntPoint& translation, double angle, double magnification, bool x_reflection,
                          const GeometryContext& context, ErrorHandler& error) {
    bool overflow = false;
    const double m = std::fabs(magnification);
    Rectangle moved(transform_point(center, translation, angle, magnification, x_reflection, overflow),
                    {round_to_int64(double(size.x) * m, overflow), round_to_int64(double(size.y) * m, overflow)},
                    (x_reflection ? -rotation : rotation) + angle);
    // A negative magnification turns the rectangle by half a turn about the origin.
    if (magnification < 0.0) moved.rotation += 180.0;
    // The centre and size may be representable while a corner is not, so the whole rectangle is
    // checked before any field changes.
    if (overflow || !moved.fits()) {
        error.set_error("Transformed rectangle coordinates are out of range.");
        return;
    }
    center = moved.center;
    size = moved.size;
    rotation = moved.rotation;
}

void Rectangle::translate(const IntPoint& offset, const GeometryContext& context, ErrorHandler& error) {
    bool overflow = false;
    Rectangle moved({clamp_to_int64(Int128(center.x) + offset.x, overflow),
                     clamp_to_int64(Int128(center.y) + offset.y, overflow)},
                    size, rotation);
    if (overflow || !moved.fits()) {
        error.set_error("Translated rectangle coordinates are out of range.");
        return;
    }
    // Only the centre moves; size and rotation were passed through unchanged.
    center = moved.center;
}

std::vector<Interval> Rectangle::slice(Axis cut, int64_t position, const GeometryContext& context, ErrorHandler& error) {
    const int axis = static_cast<int>(cut);
    long long k = 0;
    if (!quarter_turns(k)) return to_polygon(context, error).slice(cut, position, context, error);
    const int64_t along_size = axis == 0 ? size.x : size.y;
    const int64_t across_size = axis == 0 ? size.y : size.x;
    int64_t along = along_size / 2, across = across_size / 2;
    // After an odd quarter turn the sides trade places. With centre (10, 20), size 6 by 4 and a
    // cut at x = 12, the result is y from 18 to 22 unrotated and 17 to 23 after one turn.
    if (k % 2 != 0) std::swap(along, across);
    const int64_t c = axis == 0 ? center.x : center.y;
    const int64_t p = axis == 0 ? center.y : center.x;
    const Int128 a = Int128(position) - c;
    // A line exactly on an edge still counts as a cut.
    if (Int128(along) < (a < 0 ? -a : a)) return {};
    return {{clamped(Int128(p) - across), clamped(Int128(p) + across)}};
}

// Fields follow one another without separators, which works because each has a fixed width. The
// rotation enters bit for bit, not modulo 180 degrees.
bool Rectangle::append_key(std::string& key, KeyMap&) const {
    append_raw(key, static_cast<uint32_t>(kind));
    append_raw(key, center.x);
    append_raw(key, center.y);
    append_raw(key, size.x);
    append_raw(key, size.y);
    append_raw(key, rotation);
    return true;
}

std::string Rectangle::str(bool repr) const {
    std::ostringstream out;
    out << (repr ? "Rectangle(center=" : "Rectangle at ");
    write_vector2(out, {from_database(center.x), from_database(center.y)});
    if (repr) {
        out << ", size=";
        write_vector2(out, {from_database(size.x), from_database(size.y)});
        out << ", rotation=" << rotation << ')';
    }
    return out.str();
}

bool Rectangle::operator==(const Rectangle& other) const {
    if (this == &other) return true;
    // A half turn maps a rectangle onto itself, so 0 and 180 degrees match. A quarter turn with
    // width and height swapped does not, even though it covers the same area.
    return center == other.center && size == other.size && equal_modulo(rotation, other.rotation, 180.0);
}

}  // namespace lumo
