/*
 * Exposes lumo::Rectangle to Python as `lumora.Rectangle`. The constructor reduces the accepted
 * mixes of corners, center and size to two opposite corners, checks them against the 64-bit range
 * and builds the rectangle from their box and the rotation. From then on the shape is described by
 * center, size and rotation, and the setters write those fields directly once the new value has
 * parsed, so a failed assignment changes nothing. Lengths become integer database units on the way
 * in and user units again on the way out.
 */
#include <cmath>

#include "conversions.h"
#include "structures.h"
#include "geometry/exact.h"
#include "geometry/rectangle.h"

namespace {

lumo::Rectangle& rectangle_of(PyObject* self) { return structure_of<lumo::Rectangle>(self); }

// An argument left out arrives as a null pointer, an explicit None as Py_None; both count as not
// given.
bool given(PyObject* object) { return object && object != Py_None; }

// A pair argument in database units; None reads as (0, 0) unless required.
bool parse_length_pair(PyObject* object, const char* name, bool required, lumo::IntPoint& out) {
    const lumo::DoublePoint point = parse_vector2(object, name, required);
    // The returned point carries no sign of failure, so the Python error state is checked before
    // it is converted.
    if (PyErr_Occurred()) return false;
    return point_to_database(point, name, out);
}

using Point128 = std::pair<lumo::Int128, lumo::Int128>;

// Widening comes before any arithmetic, because sums and doublings of 64-bit coordinates may not
// fit in 64 bits.
Point128 wide(const lumo::IntPoint& p) { return {p.x, p.y}; }

int rectangle_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"corner1", "corner2", "center", "size", "rotation", nullptr};
    PyObject *corner1_object = nullptr, *corner2_object = nullptr, *center_object = nullptr, *size_object = nullptr;
    double rotation = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOd:Rectangle", const_cast<char**>(keywords), &corner1_object,
                                     &corner2_object, &center_object, &size_object, &rotation))
        return -1;
    // An omitted centre reads as the origin.
    const bool has_corner1 = given(corner1_object), has_corner2 = given(corner2_object), has_size = given(size_object);
    // A center alone fixes no extent, so it does not count as enough.
    if (!has_size && !has_corner1 && !has_corner2) {
        PyErr_SetString(PyExc_ValueError,
                        "Not enough arguments for 'Rectangle': please provide at least one corner or 'size'.");
        return -1;
    }
    lumo::IntPoint p1{}, p2{}, m{}, s{};
    if (!parse_length_pair(corner1_object, "corner1", false, p1) ||
        !parse_length_pair(corner2_object, "corner2", false, p2) ||
        !parse_length_pair(center_object, "center", false, m) || !parse_length_pair(size_object, "size", false, s))
        return -1;
    if (!check_finite(rotation, "rotation")) return -1;
    // A negative size is read as its magnitude, so (-2, 1) means (2, 1). The halving below relies
    // on sizes not being negative.
    s = {lumo::magnitude(s.x), lumo::magnitude(s.y)};

    // The two corners, in 128 bits; the box is checked against the coordinate range below.
    Point128 a, b;
    const Point128 P1 = wide(p1), P2 = wide(p2), M = wide(m), S = wide(s);
    // The order of the branches sets which arguments win. With a size, corner1 comes before
    // corner2 and corner2 before the center; with two corners and no size, the center is not used.
    if (has_size && has_corner1) {
        a = P1;
        b = {P1.first + S.first, P1.second + S.second};
    } else if (has_size && has_corner2) {
        a = {P2.first - S.first, P2.second - S.second};
        b = P2;
    } else if (has_size) {
        // The lower side takes the rounded-up half, so an odd size keeps its full extent: size 5
        // around 0 gives -3 and 2, whereas plain halving on both sides would give -2 and 2.
        a = {M.first - (S.first + 1) / 2, M.second - (S.second + 1) / 2};
        b = {M.first + S.first / 2, M.second + S.second / 2};
    } else if (has_corner1 && has_corner2) {
        a = P1;
        b = P2;
    } else if (has_corner1) {
        a = P1;
        // The missing corner is the given one mirrored through the center: corner 1 and center 3
        // give 2 * 3 - 1 = 5. An omitted center mirrors through the origin.
        b = {2 * M.first - P1.first, 2 * M.second - P1.second};
    } else {
        a = {2 * M.first - P2.first, 2 * M.second - P2.second};
        b = P2;
    }
    constexpr lumo::Int128 low = INT64_MIN, high = INT64_MAX;
    // Mirroring can leave the 64-bit range even when each input fits, so all four values are
    // tested before the narrowing casts below.
    for (const lumo::Int128 v : {a.first, a.second, b.first, b.second}) {
        if (v < low || v > high) {
            PyErr_SetString(PyExc_ValueError, "Rectangle corners are out of range.");
            return -1;
        }
    }
    // The corners may come in any order, since each axis is sorted by itself: (2, 0) and (0, 1)
    // give the box from (0, 0) to (2, 1).
    const lumo::IntBox box{{int64_t(std::min(a.first, b.first)), int64_t(std::min(a.second, b.second))},
                           {int64_t(std::max(a.first, b.first)), int64_t(std::max(a.second, b.second))}};
    auto rectangle = std::make_shared<lumo::Rectangle>(box, rotation);
    wrapper_set_object<StructureObject>(self, std::shared_ptr<lumo::Structure>(std::move(rectangle)));
    return 0;
}

PyObject* rectangle_get_center(PyObject* self, void*) {
    const lumo::IntPoint& c = rectangle_of(self).center;
    return vector2_to_array(to_user_point(c));
}

int rectangle_set_center(PyObject* self, PyObject* value, void*) {
    lumo::IntPoint center;
    // Here the value is required, so None is an error and not the origin as in the constructor.
    if (!parse_length_pair(value, "center", true, center)) return -1;
    rectangle_of(self).center = center;
    return 0;
}

PyObject* rectangle_get_size(PyObject* self, void*) {
    const lumo::IntPoint& s = rectangle_of(self).size;
    return vector2_to_array(to_user_point(s));
}

int rectangle_set_size(PyObject* self, PyObject* value, void*) {
    lumo::IntPoint size;
    if (!parse_length_pair(value, "size", true, size)) return -1;
    rectangle_of(self).size = {lumo::magnitude(size.x), lumo::magnitude(size.y)};
    return 0;
}

PyObject* rectangle_get_rotation(PyObject* self, void*) { return PyFloat_FromDouble(rectangle_of(self).rotation); }

int rectangle_set_rotation(PyObject* self, PyObject* value, void*) {
    // Python calls a setter with a null value when the attribute is deleted.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "Attribute 'rotation' cannot be deleted.");
        return -1;
    }
    if (!PyNumber_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'rotation' must be a number.");
        return -1;
    }
    const double rotation = PyFloat_AsDouble(value);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid angle, so the error state
    // decides.
    if ((rotation == -1.0 && PyErr_Occurred()) || !check_finite(rotation, "rotation")) return -1;
    rectangle_of(self).rotation = rotation;
    return 0;
}

PyObject* rectangle_get_mid(PyObject* self, void* closure) {
    const lumo::IntPoint& c = rectangle_of(self).center;
    // The closure selects the axis, null for x and anything else for y. A rotated rectangle's
    // bounding box stays centered on the rectangle, so the center answers at any rotation.
    return PyFloat_FromDouble(double(closure ? c.y : c.x) / 100000.0);
}

int rectangle_set_mid(PyObject* self, PyObject* value, void* closure) {
    int64_t coordinate = 0;
    if (!attribute_length(value, closure ? "y_mid" : "x_mid", coordinate)) return -1;
    // Only the chosen coordinate changes, which moves the rectangle along one axis.
    lumo::IntPoint& center = rectangle_of(self).center;
    (closure ? center.y : center.x) = coordinate;
    return 0;
}

PyObject* rectangle_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &rectangle_type)) Py_RETURN_NOTIMPLEMENTED;
    const bool equal = rectangle_of(self) == rectangle_of(other);
    // The comparison of flags gives the answer for `==` and its opposite for `!=`.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// An object made without its initialiser holds an empty rectangle rather than nothing.
PyObject* rectangle_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = wrapper_alloc<StructureObject>(type);
    if (self)
        wrapper_set_object<StructureObject>(self, std::shared_ptr<lumo::Structure>(std::make_shared<lumo::Rectangle>(
                                                      lumo::IntPoint{0, 0}, lumo::IntPoint{0, 0}, 0.0)));
    return self;
}

PyMethodDef rectangle_methods[] = {
    LUMORA_ADD_GDS_PROPERTY_METHOD(StructureObject),
    LUMORA_STRUCTURE_COPY_METHODS("Rectangle"),
    LUMORA_STRUCTURE_MEASURE_METHODS("Rectangle"),
    LUMORA_STRUCTURE_TRANSFORM_METHODS("Rectangle", "Sequence[float] | complex"),
    LUMORA_STRUCTURE_SVG_METHOD,
    {nullptr, nullptr, 0, nullptr},
};

// x_mid and y_mid have their own entries here, sharing one getter and setter; the last field of
// each entry is the closure that tells them apart.
PyGetSetDef rectangle_getset[] = {
    LUMORA_BASE_GETSET(StructureObject),
    LUMORA_STRUCTURE_BOUND_GETSET,
    {"center", rectangle_get_center, rectangle_set_center, "ndarray: Center of the rectangle.", nullptr},
    {"size", rectangle_get_size, rectangle_set_size, "ndarray: Size of the rectangle.", nullptr},
    {"rotation", rectangle_get_rotation, rectangle_set_rotation, "float: Rotation angle of rectangle (in degrees).",
     nullptr},
    {"x_mid", rectangle_get_mid, rectangle_set_mid, "float: Bounding box center in the x axis.", nullptr},
    {"y_mid", rectangle_get_mid, rectangle_set_mid, "float: Bounding box center in the y axis.",
     reinterpret_cast<void*>(1)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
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

PyTypeObject rectangle_type = make_wrapper_type<StructureObject>(
    "lumora.Rectangle", RECTANGLE_DOC, rectangle_methods, rectangle_getset, rectangle_init, rectangle_new, rectangle_richcompare);

REGISTER_STRUCTURE_TYPE(lumo::RectangleKind, rectangle_type);

// Takes the pointer by value and moves it on, so a caller that keeps its own copy still shares the
// rectangle.
PyObject* rectangle_to_python(std::shared_ptr<lumo::Rectangle> rectangle) {
    return structure_to_python(std::move(rectangle));
}
