/*
 * Builds the Python wrapper of a box with a rotation, kept in integer database units. The
 * initialiser reduces several argument combinations to two opposite corners, checks them in
 * 128-bit arithmetic and only then narrows them to 64 bits. Later changes to centre, size and
 * rotation go through the attribute table, where each setter is wrapped in InRange.
 */
#include <cmath>

#include "bindings/geometry/structure_tables.h"
#include "geometry/exact.h"
#include "geometry/rectangle.h"

namespace lumo::py {

namespace {

// An omitted argument arrives as a null pointer and an explicit None as Py_None; both count as not
// given.
bool given(PyObject* object) { return object && object != Py_None; }

// A pair argument in database units; None reads as (0, 0) unless required.
bool parse_length_pair(PyObject* object, const char* name, bool required, IntPoint& out) {
    const DoublePoint point = parse_vector2(object, name, required);
    // A failed parse shows only in the Python error state, so it is tested before the point is
    // converted.
    if (PyErr_Occurred()) return false;
    return point_to_database(point, name, out);
}

using Point128 = std::pair<Int128, Int128>;

// Widening comes before the corner arithmetic, so sums and doubled centres of 64-bit coordinates
// cannot overflow.
Point128 wide(const IntPoint& p) { return {p.x, p.y}; }

int rectangle_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject *corner1_object = nullptr, *corner2_object = nullptr, *center_object = nullptr, *size_object = nullptr;
    double rotation = 0.0;
    if (!parse_arguments(args, kwargs, "|OOOOd:Rectangle", {"corner1", "corner2", "center", "size", "rotation"},
                         &corner1_object, &corner2_object, &center_object, &size_object, &rotation))
        return -1;
    // An omitted centre reads as the origin.
    const bool has_corner1 = given(corner1_object), has_corner2 = given(corner2_object), has_size = given(size_object);
    // A centre alone gives no extent, so it does not count here.
    if (!has_size && !has_corner1 && !has_corner2)
        return fail_with(PyExc_ValueError,
                         "Not enough arguments for 'Rectangle': please provide at least one corner or "
                         "'size'.").status();
    IntPoint p1{}, p2{}, m{}, s{};
    if (!parse_length_pair(corner1_object, "corner1", false, p1) ||
        !parse_length_pair(corner2_object, "corner2", false, p2) ||
        !parse_length_pair(center_object, "center", false, m) || !parse_length_pair(size_object, "size", false, s))
        return -1;
    if (!check_finite(rotation, "rotation")) return -1;
    // The sign of a size is dropped, so (-2, 1) gives the same box as (2, 1); the halving below
    // relies on non-negative values.
    s = {magnitude(s.x), magnitude(s.y)};

    // The two corners, in 128 bits; the box is checked against the coordinate range below.
    Point128 a, b;
    const Point128 P1 = wide(p1), P2 = wide(p2), M = wide(m), S = wide(s);
    // A size takes precedence over a second corner: with size and corner1 given, corner2 is parsed
    // but does not affect the box.
    if (has_size && has_corner1) {
        a = P1;
        b = {P1.first + S.first, P1.second + S.second};
    } else if (has_size && has_corner2) {
        a = {P2.first - S.first, P2.second - S.second};
        b = P2;
    } else if (has_size) {
        // An odd size cannot be halved evenly, so the extra unit goes to the low side and the full
        // size is kept: centre 0 and size 5 give -3 and 2.
        a = {M.first - (S.first + 1) / 2, M.second - (S.second + 1) / 2};
        b = {M.first + S.first / 2, M.second + S.second / 2};
    } else if (has_corner1 && has_corner2) {
        a = P1;
        b = P2;
    } else if (has_corner1) {
        a = P1;
        // The missing corner is the given one reflected through the centre: centre 5 and corner 2
        // give 8. With no centre the reflection is through the origin, so 2 gives -2.
        b = {2 * M.first - P1.first, 2 * M.second - P1.second};
    } else {
        a = {2 * M.first - P2.first, 2 * M.second - P2.second};
        b = P2;
    }
    constexpr Int128 low = INT64_MIN, high = INT64_MAX;
    // The corners, and the width and height (which the rectangle keeps), are 64-bit values.
    const Int128 width = a.first > b.first ? a.first - b.first : b.first - a.first;
    const Int128 height = a.second > b.second ? a.second - b.second : b.second - a.second;
    // Corners that fit may still lie too far apart: -6e18 and 6e18 are 64-bit values, but their
    // distance of 12e18 is not. The casts below depend on this check.
    for (const Int128 v : {a.first, a.second, b.first, b.second, width, height}) {
        if (v < low || v > high) return fail_with(PyExc_ValueError, "Rectangle corners are out of range.").status();
    }
    // The corners may come in any order: (2, 0) and (0, 1) give the box from (0, 0) to (2, 1).
    const IntBox box{{int64_t(std::min(a.first, b.first)), int64_t(std::min(a.second, b.second))},
                           {int64_t(std::max(a.first, b.first)), int64_t(std::max(a.second, b.second))}};
    auto rectangle = std::make_shared<Rectangle>(box, rotation);
    // Every error return comes before this line, so rejected arguments leave the wrapper's current
    // object in place.
    wrapper_set_object(self, std::move(rectangle));
    return 0;
}

// A size: a point in user units, each coordinate taken by its magnitude.
struct Extent : UserPoint {
    // Matches the initialiser, so assigning a size of (-2, 1) is read as (2, 1).
    static bool set(PyObject* value, const char* name, IntPoint& out) {
        if (!UserPoint::set(value, name, out)) return false;
        out = {magnitude(out.x), magnitude(out.y)};
        return true;
    }
};

// Every change is checked against the coordinate range. The mid attributes follow the centre, not the bounds.
using CenterX = InRange<Coordinate<&Rectangle::center, 0>>;
using CenterY = InRange<Coordinate<&Rectangle::center, 1>>;

// An object made without its initialiser holds an empty rectangle rather than nothing.
std::shared_ptr<Rectangle> empty_rectangle() {
    return std::make_shared<Rectangle>(IntPoint{0, 0}, IntPoint{0, 0}, 0.0);
}

PyMethodDef rectangle_methods[] = {
    LUMORA_STRUCTURE_METHODS("Rectangle", "Sequence[float] | complex"),
    LUMORA_TABLE_END,
};

PyGetSetDef rectangle_getset[] = {
    LUMORA_STRUCTURE_LEADING_ATTRIBUTES,
    LUMORA_ACCESS("center", Rectangle, InRange<Field<&Rectangle::center>>, UserPoint,
                  "ndarray: Center of the rectangle."),
    LUMORA_ACCESS("size", Rectangle, InRange<Field<&Rectangle::size>>, Extent, "ndarray: Size of the rectangle."),
    LUMORA_ACCESS("rotation", Rectangle, InRange<Field<&Rectangle::rotation>>, FiniteNumber,
                  "float: Rotation angle of rectangle (in degrees)."),
    LUMORA_CENTER_MID_ATTRIBUTES(Rectangle, CenterX, CenterY),
    LUMORA_ATTRIBUTES_END,
};

const char* const RECTANGLE_DOC =
    "Rectangle(corner1=None, corner2=None, center=None, size=None, rotation=0)\n--\n\n"
    "Rectangular geometric object.\n\n"
    "Args:\n"
    "    corner1 (Sequence[float] | complex | None): First rectangle corner.\n"
    "    corner2 (Sequence[float] | complex | None): Second rectangle corner.\n"
    "    center (Sequence[float] | complex | None): Rectangle center.\n"
    "    size (Sequence[float] | complex | None): Rectangle size.\n"
    "    rotation (float): Rotation around the center (in degrees).\n\n"
    "Examples:\n"
    "    >>> rectangle = lm.Rectangle((0, 0), (2, 1))\n"
    "    >>> same = lm.Rectangle(center=(1, 0.5), size=(2, 1))";

}  // namespace

LUMORA_WRAPPER_TYPE(Rectangle, "lumora.Rectangle", RECTANGLE_DOC, rectangle_methods, rectangle_getset, rectangle_init,
                    wrapper_new_holding<empty_rectangle>, structure_richcompare)

}  // namespace lumo::py
