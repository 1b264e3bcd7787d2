#include <cmath>

#include "bindings/base/config.h"
#include "bindings/base/numpy_api.h"
#include "bindings/geometry/structure_tables.h"
#include "geometry/polygon.h"

namespace lumo::py {

namespace {

const char* const CREATED_INVALID =
    "Created polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and that all holes "
    "are inside the exterior boundary.";
const char* const SET_INVALID =
    "Polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and that all holes are "
    "inside the exterior boundary.";

Polygon& polygon_of(PyObject* self) { return structure_of<Polygon>(self); }

// to_database with its common case inline: the rounded product decides unless it lies half-way between
// two integers (then the product's rounding error does). Below 2^51, adding and taking away 1.5 * 2^52
// rounds it to an integer.
bool direct_coordinate(double value, int64_t& out) {
    if (!database_representable(value)) return false;
    const double p = value * double(DATABASE_UNIT);
    if (std::fabs(p) < 2251799813685248.0) {
        constexpr double shift = 6755399441055744.0;
        const double r = (p + shift) - shift;
        const double delta = p - r;
        if (delta != 0.5 && delta != -0.5) {
            out = static_cast<int64_t>(r);
            return true;
        }
    }
    out = to_database(value);
    return true;
}

// The common forms of a point list read straight into database units in one pass: a C-contiguous
// float64 (N, 2) array, or a list or tuple of [x, y] lists or tuples of floats and ints. False, with no
// error set and `out` unspecified, for any other form or a value that is not finite or out of range, so
// that parse_points and points_to_database then give the value and its message.
bool direct_points_to_database(PyObject* object, std::vector<IntPoint>& out) {
    if (!object) return false;
    if (PyArray_Check(object)) {
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        if (PyArray_NDIM(array) != 2 || PyArray_DIM(array, 1) != 2 || PyArray_TYPE(array) != NPY_DOUBLE ||
            !PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISNOTSWAPPED(array) || !PyArray_ISALIGNED(array))
            return false;
        const auto* data = static_cast<const double*>(PyArray_DATA(array));
        out.resize(static_cast<std::size_t>(PyArray_DIM(array, 0)));
        for (std::size_t i = 0; i < out.size(); i++)
            if (!direct_coordinate(data[2 * i], out[i].x) || !direct_coordinate(data[2 * i + 1], out[i].y)) return false;
        return true;
    }
    const bool list = PyList_CheckExact(object);
    if (!list && !PyTuple_CheckExact(object)) return false;
    const Py_ssize_t n = list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object);
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* point = list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
        PyObject *x, *y;
        if (PyList_CheckExact(point) && PyList_GET_SIZE(point) == 2) {
            x = PyList_GET_ITEM(point, 0);
            y = PyList_GET_ITEM(point, 1);
        } else if (PyTuple_CheckExact(point) && PyTuple_GET_SIZE(point) == 2) {
            x = PyTuple_GET_ITEM(point, 0);
            y = PyTuple_GET_ITEM(point, 1);
        } else {
            return false;
        }
        double vx, vy;
        if (!plain_number(x, vx) || !plain_number(y, vy)) return false;
        IntPoint& target = out[static_cast<std::size_t>(i)];
        if (!direct_coordinate(vx, target.x) || !direct_coordinate(vy, target.y)) return false;
    }
    return true;
}

// Exterior ring: an (N, 2) numeric array, or a sequence of points.
Ring parse_outer_ring(PyObject* value) {
    Ring ring;
    if (direct_points_to_database(value, ring)) return ring;
    ring.clear();
    const std::vector<DoublePoint> points = parse_points(value, "vertices", true);
    if (!PyErr_Occurred()) points_to_database(points, "vertices", ring);
    return ring;
}

// None (or nothing) gives no holes; a sequence gives one ring per item.
std::vector<Ring> parse_holes(PyObject* value) {
    std::vector<Ring> holes;
    if (!value || value == Py_None) return holes;
    if (!PySequence_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence type object.", "holes");
        return holes;
    }
    PyRef items(sequence_items(value));
    if (!items) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence type object.", "holes");
        return holes;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    holes.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        Ring direct;
        if (direct_points_to_database(PyTuple_GET_ITEM(items.get(), i), direct)) {
            holes.push_back(std::move(direct));
            continue;
        }
        const std::vector<DoublePoint> points = parse_points(PyTuple_GET_ITEM(items.get(), i), "", true);
        if (PyErr_Occurred()) {
            item_parse_failure("holes", std::size_t(i));
            return {};
        }
        Ring ring;
        if (!points_to_database(points, "holes", ring)) return {};
        holes.push_back(std::move(ring));
    }
    return holes;
}

int polygon_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    const GeometryContext context = geometry_context();
    PyObject* vertices = nullptr;
    PyObject* holes_object = nullptr;
    if (!parse_arguments(args, kwargs, "O|O:Polygon", {"vertices", "holes"}, &vertices, &holes_object)) return -1;
    Ring outer = parse_outer_ring(vertices);
    if (PyErr_Occurred()) return -1;
    std::vector<Ring> holes = parse_holes(holes_object);
    if (PyErr_Occurred()) return -1;
    auto polygon = std::make_shared<Polygon>(std::move(outer), std::move(holes), context);
    Polygon& core = *polygon;
    wrapper_set_object(self, std::move(polygon));
    if (!core.normalize(context)) return fail_with(PyExc_RuntimeError, CREATED_INVALID).status();
    return 0;
}

// Replaces the rings only when the new polygon is valid; otherwise the polygon is left as it was.
bool replace_rings(Polygon& polygon, Ring outer, std::vector<Ring> holes) {
    const GeometryContext context = geometry_context();
    Polygon candidate(std::move(outer), std::move(holes), context);
    if (!candidate.normalize(context)) {
        PyErr_SetString(PyExc_RuntimeError, SET_INVALID);
        return false;
    }
    polygon.vertices = std::move(candidate.vertices);
    polygon.holes = std::move(candidate.holes);
    polygon.clear_cache();
    return true;
}

// The exterior ring, read as an (N, 2) array; set as parse_outer_ring reads it.
struct OuterRing {
    static PyObject* get(const Ring& ring) { return grid_points_to_array(ring); }
    static bool set(PyObject* value, const char*, Ring& out) {
        out = parse_outer_ring(value);
        return !PyErr_Occurred();
    }
};

// The holes, read as a tuple of (N, 2) arrays; set as parse_holes reads them (a deletion removes them).
struct HoleRings {
    static PyObject* get(const std::vector<Ring>& holes) {
        return tuple_of(holes, [](const Ring& hole) { return grid_points_to_array(hole); });
    }
    static bool set(PyObject* value, const char*, std::vector<Ring>& out) {
        out = parse_holes(value);
        return !PyErr_Occurred();
    }
};

// Either ring set is stored only when the polygon with it is valid.
struct Outline : Field<&Polygon::vertices> {
    static bool set(Polygon& polygon, Ring outer, const char*, ErrorHandler&) {
        return replace_rings(polygon, std::move(outer), polygon.holes);
    }
};

struct Holes : Field<&Polygon::holes> {
    static bool set(Polygon& polygon, std::vector<Ring> holes, const char*, ErrorHandler&) {
        return replace_rings(polygon, polygon.vertices, std::move(holes));
    }
};

bool polygon_remove_collinear(PyObject* self) {
    polygon_of(self).remove_collinear();
    return true;
}

bool polygon_fillet(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    double radius = 0;
    if (!parse_arguments(args, kwargs, "d:fillet", {"radius"}, &radius)) return false;
    int64_t r = 0;
    if (!length_to_database(radius, "radius", r)) return false;
    polygon_of(self).fillet(r, context, error);
    return true;
}

PyMethodDef polygon_methods[] = {
    LUMORA_STRUCTURE_LEADING_METHODS("Polygon"),
    LUMORA_STRUCTURE_TRANSFORM_METHODS("Polygon", "Sequence[float, float] | complex"),
    LUMORA_METHOD("remove_collinear", polygon_remove_collinear,
                  "remove_collinear(self)\n--\n\nRemove internal vertices from straight segments in the polygon "
                  "contours.\n\nReturns:\n    Polygon: This polygon."),
    LUMORA_METHOD("fillet", polygon_fillet,
                  "fillet(self, radius)\n--\n\nRound all corners of this polygon with circular arcs.\n\n"
                  "Args:\n    radius (float): Fillet radius.\n\nReturns:\n    Polygon: This polygon."),
    LUMORA_STRUCTURE_SVG_METHOD,
    LUMORA_TABLE_END,
};

PyGetSetDef polygon_getset[] = {
    LUMORA_STRUCTURE_LEADING_ATTRIBUTES,
    LUMORA_STRUCTURE_MID_ATTRIBUTES,
    LUMORA_ACCESS("vertices", Polygon, Outline, OuterRing,
                  "ndarray: Vertices of the exterior boundary of the polygon (read-only)."),
    LUMORA_ACCESS("holes", Polygon, Holes, HoleRings, "list[ndarray]: List of polygon holes (read-only)."),
    LUMORA_ATTRIBUTES_END,
};

const char* const POLYGON_DOC =
    "Polygon(vertices, holes=None)\n--\n\n"
    "Polygonal geometric object.\n\n"
    "Args:\n"
    "    vertices (Sequence[Sequence[float] | complex]): Vertices of the exterior boundary.\n"
    "    holes (Sequence[Sequence[Sequence[float] | complex]] | None): Boundaries of the holes.\n\n"
    "Examples:\n"
    "    >>> polygon = lm.Polygon([(0, 0), (2, 0), (2, 1), (0, 1)])\n"
    "    >>> frame = lm.Polygon(\n"
    "    ...     [(-1, -2), (3, -2), (3, 2), (-1, 2)],\n"
    "    ...     holes=[[(0, -1), (1, -1), (0, 0)], [(2, 1), (1, 1), (2, 0)]],\n"
    "    ... )";

}  // namespace

LUMORA_WRAPPER_TYPE(Polygon, "lumora.Polygon", POLYGON_DOC, polygon_methods, polygon_getset, polygon_init,
                    wrapper_new_holding<default_object<Polygon>>, structure_richcompare)

}  // namespace lumo::py
