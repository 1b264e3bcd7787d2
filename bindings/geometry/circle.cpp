/*
 * Makes the core Circle usable from Python: a constructor, checked attributes and the type object.
 * The constructor and the attribute setters go through the same parsers, which turn lengths into
 * integer database units and refuse bad input with a Python exception. The rule that the inner
 * radius lies inside the outer one is kept from both sides, in the constructor and whenever either
 * radius is assigned. The constructor installs its circle only after the last check.
 */
#include <climits>
#include <cmath>

#include "bindings/base/none_refusal.h"
#include "bindings/base/numpy_api.h"
#include "bindings/geometry/structure_tables.h"
#include "geometry/circle.h"

namespace lumo::py {

namespace {

const char* const INNER_NOT_INSIDE = "Inner radius larger or equal to outer radius.";

// A radius: one number for both semi-axes, or a pair. None is refused. Database units.
bool parse_radius(PyObject* value, const char* name, IntPoint& out) {
    // The constructor tests for None before calling this for the inner radius, so None there means
    // no ring. Assigning None to the attribute is refused here.
    if (refuse_none(value, name)) return false;
    DoublePoint radius;
    // A NumPy array also passes PyNumber_Check and must be excluded to be read as a pair. A
    // complex value counts as a number, fails the conversion to double and gets the RuntimeError,
    // so it cannot stand for two semi-axes.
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

// Both semi-axes must be strictly smaller: (8, 6) fits in (10, 8), but (8, 8) does not because 8 <
// 8 fails. With no inner radius the constructor passes (0, 0), so this test also demands an outer
// radius above zero.
bool inside(const IntPoint& inner, const IntPoint& outer) {
    if (inner.x < outer.x && inner.y < outer.y) return true;
    PyErr_SetString(PyExc_ValueError, INNER_NOT_INSIDE);
    return false;
}

// Angles in degrees, both finite.
bool parse_sector(PyObject* value, bool required, DoublePoint& out) {
    const DoublePoint sector = parse_vector2(value, "sector", required);
    // parse_vector2 returns by value, so the pending exception is its one sign of failure.
    if (PyErr_Occurred()) return false;
    if (!check_finite(sector.x, "sector") || !check_finite(sector.y, "sector")) return false;
    // Written after both angles pass, so a refused value leaves the caller's sector unchanged.
    out = sector;
    return true;
}

int circle_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject *radius_object = nullptr, *center_object = nullptr, *inner_object = nullptr, *sector_object = nullptr;
    double rotation = 0.0;
    int min_evals = 0;
    if (!parse_arguments(args, kwargs, "O|OOOdi:Circle",
                         {"radius", "center", "inner_radius", "sector", "rotation", "min_evals"}, &radius_object,
                         &center_object, &inner_object, &sector_object, &rotation, &min_evals))
        return -1;
    // The zeroed `inner` is what remains when the inner radius is omitted or None, giving a full
    // disc.
    IntPoint radius{}, center{}, inner{};
    if (!parse_radius(radius_object, "radius", radius)) return -1;
    const DoublePoint center_value = parse_vector2(center_object, "center", false);
    if (PyErr_Occurred() || !point_to_database(center_value, "center", center)) return -1;
    if (inner_object && inner_object != Py_None && !parse_radius(inner_object, "inner_radius", inner)) return -1;
    DoublePoint sector{};
    if (!parse_sector(sector_object, false, sector)) return -1;
    if (!check_finite(rotation, "rotation")) return -1;
    // Compared after conversion, so two radii that differ as floats but land on the same database
    // integer are refused.
    if (!inside(inner, radius)) return -1;
    // Negative counts are clamped before the cast, which would otherwise turn -1 into 4294967295.
    auto circle = std::make_shared<Circle>(radius, inner, center, sector, rotation,
                                                 static_cast<uint32_t>(min_evals < 0 ? 0 : min_evals));
    // The range test is asked of the finished circle, before the wrapper receives it.
    if (!circle->fits()) return fail_with(PyExc_ValueError, "'center' is out of range.").status();
    wrapper_set_object(self, std::move(circle));
    return 0;
}

// A radius as one float for a circle, an array of two for an ellipse; set as parse_radius reads it.
struct Radius {
    static PyObject* get(const IntPoint& radius) {
        // The form depends on the values, not on how they were set: a radius assigned as (5, 5)
        // reads back as one float, while (10, 8) reads back as an array.
        if (radius.x == radius.y) return PyFloat_FromDouble(from_database(radius.x));
        return vector2_to_array(to_user_point(radius));
    }
    static bool set(PyObject* value, const char* name, IntPoint& out) { return parse_radius(value, name, out); }
};

// Sector angles (degrees), both finite.
struct Sector {
    static PyObject* get(const DoublePoint& sector) { return vector2_to_array(sector); }
    // The value is required here, whereas the constructor passes false because its sector may be
    // omitted.
    static bool set(PyObject* value, const char*, DoublePoint& out) { return parse_sector(value, true, out); }
};

// An int (OverflowError beyond the C int range); negative counts read as 0.
struct EvalCount {
    static PyObject* get(uint32_t count) { return PyLong_FromUnsignedLong(count); }
    static bool set(PyObject* value, const char* name, uint32_t& out) {
        long count = 0;
        if (!Long::set(value, name, count)) return false;
        // The limits and messages match those of the "i" format that the constructor uses for the
        // same argument. Where long is as narrow as int, neither test can be true.
        if (count > INT_MAX) {
            PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
            return false;
        }
        if (count < INT_MIN) {
            PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
            return false;
        }
        out = static_cast<uint32_t>(count < 0 ? 0 : count);
        return true;
    }
};

// These two check a new radius against the one already held, so the order of assignments matters.
// To shrink a ring from 10 and 6 to 5 and 3, set the inner radius first, since an outer radius of
// 5 is refused while the inner is 6.
bool holds_inner(const Circle& circle, const IntPoint& radius) { return inside(circle.inner_radius, radius); }
bool inside_outer(const Circle& circle, const IntPoint& inner) { return inside(inner, circle.radius); }

// Radii and centre are checked against the coordinate range; the mid attributes follow the centre.
using OuterRadius = Ruled<InRange<SetterField<&Circle::radius, &Circle::set_radius>>, holds_inner>;
using InnerRadius = Ruled<InRange<SetterField<&Circle::inner_radius, &Circle::set_inner_radius>>, inside_outer>;
using Center = InRange<SetterField<&Circle::center, &Circle::set_center>>;
using CenterX = InRange<Coordinate<&Circle::center, 0, &Circle::set_center>>;
using CenterY = InRange<Coordinate<&Circle::center, 1, &Circle::set_center>>;
using SectorField = SetterField<&Circle::sector, &Circle::set_sector>;
using RotationField = SetterField<&Circle::rotation, &Circle::set_rotation>;
using EvalsField = SetterField<&Circle::min_evals, &Circle::set_min_evals>;

// An object made without its initialiser holds a circle of radius 0 rather than nothing.
std::shared_ptr<Circle> empty_circle() {
    const IntPoint zero{0, 0};
    // Built directly, without the radius test, which zero inside zero would fail.
    return std::make_shared<Circle>(zero, zero, zero, DoublePoint{0, 0}, 0.0, 0);
}

PyMethodDef circle_methods[] = {
    LUMORA_STRUCTURE_METHODS("Circle", "Sequence[float, float] | complex"),
    LUMORA_TABLE_END,
};

// Each entry of the circle's own fields names an access rule, which checks and stores the value,
// and a converter between it and its Python form.
PyGetSetDef circle_getset[] = {
    LUMORA_STRUCTURE_LEADING_ATTRIBUTES,
    LUMORA_ACCESS("radius", Circle, OuterRadius, Radius, "ndarray: Circle radius."),
    LUMORA_ACCESS("center", Circle, Center, UserPoint, "ndarray: Center of the circle."),
    LUMORA_ACCESS("inner_radius", Circle, InnerRadius, Radius, "ndarray: Inner radius of a ring."),
    LUMORA_ACCESS("sector", Circle, SectorField, Sector,
                  "ndarray: Initial and final angles of a circular sector."),
    LUMORA_ACCESS("rotation", Circle, RotationField, FiniteNumber,
                  "float: Rotation angle of an elliptical shape (in degrees)."),
    LUMORA_ACCESS("min_evals", Circle, EvalsField, EvalCount,
                  "int: Minimal number of points used to convert arcs in this shape to polygonal lines."),
    LUMORA_CENTER_MID_ATTRIBUTES(Circle, CenterX, CenterY),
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

// The `new` slot fills the wrapper from empty_circle, so methods find a circle even if a subclass
// skips the initialiser.
LUMORA_WRAPPER_TYPE(Circle, "lumora.Circle", CIRCLE_DOC, circle_methods, circle_getset, circle_init,
                    wrapper_new_holding<empty_circle>, structure_richcompare)

}  // namespace lumo::py
