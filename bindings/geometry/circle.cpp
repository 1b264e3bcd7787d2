#include <climits>
#include <cmath>

#include "bindings/base/numpy_api.h"
#include "bindings/geometry/structure.h"
#include "geometry/circle.h"

namespace lumo::py {

namespace {

const char* const INNER_NOT_INSIDE = "Inner radius larger or equal to outer radius.";

Circle& circle_of(PyObject* self) { return structure_of<Circle>(self); }

// A radius: one number for both semi-axes, or a pair. None is refused. Database units.
bool parse_radius(PyObject* value, const char* name, IntPoint& out) {
    if (!value || value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    DoublePoint radius;
    if (PyNumber_Check(value) && !PyArray_Check(value)) {
        const double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return false;
        }
        radius = {v, v};
    } else {
        radius = parse_vector2(value, name, true);
        if (PyErr_Occurred()) return false;
    }
    return point_to_database(radius, name, out);
}

// Writes a changed copy back when the circle stays inside the coordinate range; otherwise ValueError
// "'name' is out of range." and the circle is unchanged.
template <class Change>
bool change_circle(PyObject* self, const char* name, Change change) {
    Circle& circle = circle_of(self);
    Circle changed(circle.radius, circle.inner_radius, circle.center, circle.sector, circle.rotation, circle.min_evals);
    change(changed);
    if (!changed.fits()) {
        PyErr_Format(PyExc_ValueError, "'%s' is out of range.", name);
        return false;
    }
    circle.set_radius(changed.radius);
    circle.set_inner_radius(changed.inner_radius);
    circle.set_center(changed.center);
    return true;
}

bool inside(const IntPoint& inner, const IntPoint& outer) {
    if (inner.x < outer.x && inner.y < outer.y) return true;
    PyErr_SetString(PyExc_ValueError, INNER_NOT_INSIDE);
    return false;
}

// Angles in degrees, both finite.
bool parse_sector(PyObject* value, bool required, DoublePoint& out) {
    const DoublePoint sector = parse_vector2(value, "sector", required);
    if (PyErr_Occurred()) return false;
    if (!check_finite(sector.x, "sector") || !check_finite(sector.y, "sector")) return false;
    out = sector;
    return true;
}

int circle_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"radius", "center", "inner_radius", "sector", "rotation", "min_evals", nullptr};
    PyObject *radius_object = nullptr, *center_object = nullptr, *inner_object = nullptr, *sector_object = nullptr;
    double rotation = 0.0;
    int min_evals = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOdi:Circle", const_cast<char**>(keywords), &radius_object,
                                     &center_object, &inner_object, &sector_object, &rotation, &min_evals))
        return -1;
    IntPoint radius{}, center{}, inner{};
    if (!parse_radius(radius_object, "radius", radius)) return -1;
    const DoublePoint center_value = parse_vector2(center_object, "center", false);
    if (PyErr_Occurred() || !point_to_database(center_value, "center", center)) return -1;
    if (inner_object && inner_object != Py_None && !parse_radius(inner_object, "inner_radius", inner)) return -1;
    DoublePoint sector{};
    if (!parse_sector(sector_object, false, sector)) return -1;
    if (!check_finite(rotation, "rotation")) return -1;
    if (!inside(inner, radius)) return -1;
    auto circle = std::make_shared<Circle>(radius, inner, center, sector, rotation,
                                                 static_cast<uint32_t>(min_evals < 0 ? 0 : min_evals));
    if (!circle->fits()) {
        PyErr_SetString(PyExc_ValueError, "'center' is out of range.");
        return -1;
    }
    wrapper_set_object(self, std::move(circle));
    return 0;
}

PyObject* radius_to_python(const IntPoint& radius) {
    if (radius.x == radius.y) return PyFloat_FromDouble(from_database(radius.x));
    return vector2_to_array(to_user_point(radius));
}

PyObject* circle_get_radius(PyObject* self) { return radius_to_python(circle_of(self).radius); }

bool circle_set_radius(PyObject* self, PyObject* value) {
    IntPoint radius;
    if (!parse_radius(value, "radius", radius)) return false;
    if (!inside(circle_of(self).inner_radius, radius)) return false;
    return change_circle(self, "radius", [&](Circle& c) { c.radius = radius; });
}

PyObject* circle_get_inner_radius(PyObject* self) { return radius_to_python(circle_of(self).inner_radius); }

bool circle_set_inner_radius(PyObject* self, PyObject* value) {
    IntPoint inner;
    if (!parse_radius(value, "inner_radius", inner)) return false;
    if (!inside(inner, circle_of(self).radius)) return false;
    return change_circle(self, "inner_radius", [&](Circle& c) { c.inner_radius = inner; });
}

PyObject* circle_get_center(PyObject* self) {
    const IntPoint& c = circle_of(self).center;
    return vector2_to_array(to_user_point(c));
}

bool circle_set_center(PyObject* self, PyObject* value) {
    const DoublePoint point = parse_vector2(value, "center", true);
    IntPoint center;
    if (PyErr_Occurred() || !point_to_database(point, "center", center)) return false;
    return change_circle(self, "center", [&](Circle& c) { c.center = center; });
}

PyObject* circle_get_sector(PyObject* self) { return vector2_to_array(circle_of(self).sector); }

bool circle_set_sector(PyObject* self, PyObject* value) {
    DoublePoint sector;
    if (!parse_sector(value, true, sector)) return false;
    circle_of(self).set_sector(sector);
    return true;
}

PyObject* circle_get_rotation(PyObject* self) { return PyFloat_FromDouble(circle_of(self).rotation); }

bool circle_set_rotation(PyObject* self, PyObject* value) {
    double rotation = 0.0;
    if (!attribute_finite(value, "rotation", rotation)) return false;
    circle_of(self).set_rotation(rotation);
    return true;
}

PyObject* circle_get_min_evals(PyObject* self) { return PyLong_FromUnsignedLong(circle_of(self).min_evals); }

bool circle_set_min_evals(PyObject* self, PyObject* value) {
    if (refuse_deletion(value, "min_evals")) return false;
    const long count = PyLong_AsLong(value);
    if (count == -1 && PyErr_Occurred()) return false;
    if (count > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
        return false;
    }
    if (count < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
        return false;
    }
    circle_of(self).set_min_evals(static_cast<uint32_t>(count < 0 ? 0 : count));
    return true;
}

// The mid attributes follow the centre, not the bounds.
template <int Axis>
PyObject* circle_get_mid(PyObject* self) {
    const IntPoint& c = circle_of(self).center;
    return PyFloat_FromDouble(from_database(Axis ? c.y : c.x));
}

template <int Axis>
bool circle_set_mid(PyObject* self, PyObject* value) {
    const char* name = Axis ? "y_mid" : "x_mid";
    int64_t coordinate = 0;
    if (!attribute_length(value, name, coordinate)) return false;
    return change_circle(self, name, [&](Circle& c) { (Axis ? c.center.y : c.center.x) = coordinate; });
}

// An object made without its initialiser holds a circle of radius 0 rather than nothing.
PyObject* circle_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = wrapper_alloc(type);
    if (!self) return nullptr;
    const IntPoint zero{0, 0};
    wrapper_set_object(self, std::make_shared<Circle>(zero, zero, zero, DoublePoint{0, 0}, 0.0, 0));
    return self;
}

PyMethodDef circle_methods[] = {
    LUMORA_ADD_GDS_PROPERTY_METHOD,
    LUMORA_STRUCTURE_COPY_METHODS("Circle"),
    LUMORA_STRUCTURE_MEASURE_METHODS("Circle"),
    LUMORA_STRUCTURE_TRANSFORM_METHODS("Circle", "Sequence[float, float] | complex"),
    LUMORA_STRUCTURE_SVG_METHOD,
    LUMORA_TABLE_END,
};

PyGetSetDef circle_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_STRUCTURE_BOUND_ATTRIBUTES,
    LUMORA_ATTRIBUTE("radius", circle_get_radius, circle_set_radius, "ndarray: Circle radius."),
    LUMORA_ATTRIBUTE("center", circle_get_center, circle_set_center, "ndarray: Center of the circle."),
    LUMORA_ATTRIBUTE("inner_radius", circle_get_inner_radius, circle_set_inner_radius,
                     "ndarray: Inner radius of a ring."),
    LUMORA_ATTRIBUTE("sector", circle_get_sector, circle_set_sector,
                     "ndarray: Initial and final angles of a circular sector."),
    LUMORA_ATTRIBUTE("rotation", circle_get_rotation, circle_set_rotation,
                     "float: Rotation angle of an elliptical shape (in degrees)."),
    LUMORA_ATTRIBUTE("min_evals", circle_get_min_evals, circle_set_min_evals,
                     "int: Minimal number of points used to convert arcs in this shape to polygonal lines."),
    LUMORA_ATTRIBUTE("x_mid", circle_get_mid<0>, circle_set_mid<0>, "float: Bounding box center in the x axis."),
    LUMORA_ATTRIBUTE("y_mid", circle_get_mid<1>, circle_set_mid<1>, "float: Bounding box center in the y axis."),
    LUMORA_ATTRIBUTES_END,
};

const char* const CIRCLE_DOC =
    "Circle(radius, center=(0, 0), inner_radius=None, sector=(0, 0), rotation=0, min_evals=0)\n--\n\n"
    "Circular primitives including circles, ellipses, rings and sectors.\n\n"
    "Args:\n"
    "    radius (float | Sequence[float]): Circle radius. A pair of values creates an ellipse.\n"
    "    center (Sequence[float] | complex): Circle center.\n"
    "    inner_radius (float | Sequence[float] | None): Inner radius, creating a ring.\n"
    "    sector (Sequence[float] | complex): Initial and final angles (in degrees) of a circular sector.\n"
    "    rotation (float): Rotation angle of the main axis of the ellipse (in degrees).\n"
    "    min_evals (int): Minimal number of points used to convert arcs to polygonal lines. The number is\n"
    "      increased where needed to enforce ``config.tolerance``.\n\n"
    "Examples:\n"
    "    >>> disc = lm.Circle(5, (0, 0))\n"
    "    >>> ring = lm.Circle(radius=(10, 8), inner_radius=(8, 6))\n"
    "    >>> half_ring = lm.Circle(10, inner_radius=6, sector=(0, 180), rotation=45)";

}  // namespace

template <>
PyTypeObject& python_type<Circle>() {
    static PyTypeObject type =
        make_wrapper_type("lumora.Circle", CIRCLE_DOC, circle_methods, circle_getset, LUMORA_SLOT(circle_init),
                          LUMORA_SLOT(circle_new), LUMORA_SLOT(structure_richcompare));
    return type;
}

}  // namespace lumo::py
