/*
 * Exposes lumo::Polygon to Python as `lumora.Polygon`. The constructor and the two setters send
 * their input through the same parsers, which turn user points into integer rings in database
 * units, and both paths raise RuntimeError when normalize() rejects the result. The parsers return
 * plain values and report failure through the Python error state, so their callers check
 * PyErr_Occurred() after each one. remove_collinear and fillet change the polygon in place and
 * return the same Python object.
 */
#include <cmath>

#include "conversions.h"
#include "numpy_api.h"
#include "structures.h"
#include "geometry/polygon.h"

namespace {

const char* const CREATED_INVALID =
    "Created polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and that all holes "
    "are inside the exterior boundary.";
const char* const SET_INVALID =
    "Polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and that all holes are "
    "inside the exterior boundary.";

lumo::Polygon& polygon_of(PyObject* self) { return structure_of<lumo::Polygon>(self); }

// Exterior ring: an (N, 2) numeric array, or a sequence of points.
lumo::Ring parse_outer_ring(PyObject* value) {
    const std::vector<lumo::DoublePoint> points = parse_points(value, "vertices", true);
    lumo::Ring ring;
    // The conversion is skipped once parsing has failed, so the first exception survives. The ring
    // returned then is no result; callers must look at the error state before using it.
    if (!PyErr_Occurred()) points_to_database(points, "vertices", ring);
    return ring;
}

// None (or nothing) gives no holes; a sequence gives one ring per item.
std::vector<lumo::Ring> parse_holes(PyObject* value) {
    std::vector<lumo::Ring> holes;
    if (!value || value == Py_None) return holes;
    if (!PySequence_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence type object.", "holes");
        return holes;
    }
    PyRef items(PySequence_Fast(value, ""));
    if (!items) {
        // An object can pass PySequence_Check and still fail when its items are read. Its own
        // exception is dropped so that both cases raise the same TypeError.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence type object.", "holes");
        return holes;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    holes.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        const std::vector<lumo::DoublePoint> points = parse_points(PySequence_Fast_GET_ITEM(items.get(), i), "", true);
        if (PyErr_Occurred()) {
            // The detailed error gives way to one that names the position: a bad third hole is
            // reported as 'holes[2]'.
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", "holes", i);
            return {};
        }
        lumo::Ring ring;
        // An empty vector is also what None gives, so only the error state set on the way tells
        // failure from "no holes".
        if (!points_to_database(points, "holes", ring)) return {};
        holes.push_back(std::move(ring));
    }
    return holes;
}

int polygon_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"vertices", "holes", nullptr};
    PyObject* vertices = nullptr;
    PyObject* holes_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:Polygon", const_cast<char**>(keywords), &vertices,
                                     &holes_object))
        return -1;
    lumo::Ring outer = parse_outer_ring(vertices);
    if (PyErr_Occurred()) return -1;
    std::vector<lumo::Ring> holes = parse_holes(holes_object);
    if (PyErr_Occurred()) return -1;
    auto polygon = std::make_shared<lumo::Polygon>(std::move(outer), std::move(holes));
    // The shared pointer is moved into the wrapper on the next line, so this reference, taken
    // first, is how the polygon is reached afterwards. The wrapper keeps it alive.
    lumo::Polygon& core = *polygon;
    wrapper_set_object<StructureObject>(self, std::shared_ptr<lumo::Structure>(std::move(polygon)));
    if (!core.normalize()) {
        PyErr_SetString(PyExc_RuntimeError, CREATED_INVALID);
        return -1;
    }
    return 0;
}

// Replaces the rings only when the new polygon is valid; otherwise the polygon is left as it was.
int replace_rings(PyObject* self, lumo::Ring outer, std::vector<lumo::Ring> holes) {
    lumo::Polygon candidate(std::move(outer), std::move(holes));
    if (!candidate.normalize()) {
        PyErr_SetString(PyExc_RuntimeError, SET_INVALID);
        return -1;
    }
    // Only the rings are moved into the existing polygon, so its other data and its identity for
    // anyone sharing it are kept.
    lumo::Polygon& polygon = polygon_of(self);
    polygon.vertices = std::move(candidate.vertices);
    polygon.holes = std::move(candidate.holes);
    // The rings were assigned straight to the fields, so anything cached from the old ones has to
    // be dropped here.
    polygon.clear_cache();
    return 0;
}

PyObject* polygon_get_vertices(PyObject* self, void*) { return grid_points_to_array(polygon_of(self).vertices); }

int polygon_set_vertices(PyObject* self, PyObject* value, void*) {
    lumo::Ring outer = parse_outer_ring(value);
    if (PyErr_Occurred()) return -1;
    // The current holes are passed by value, so the candidate works on a copy and a rejected outer
    // ring cannot disturb them. The new outer ring is checked together with the old holes.
    return replace_rings(self, std::move(outer), polygon_of(self).holes);
}

PyObject* polygon_get_holes(PyObject* self, void*) {
    const auto& holes = polygon_of(self).holes;
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(holes.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < holes.size(); i++) {
        PyObject* array = grid_points_to_array(holes[i]);
        // On failure the tuple is released with the arrays already placed in it; slots not yet
        // filled are null, which Python accepts when it frees a tuple.
        if (!array) return nullptr;
        // The macro takes over the reference to the array, so it is not released here.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), array);
    }
    return tuple.release();
}

int polygon_set_holes(PyObject* self, PyObject* value, void*) {
    // None, or deleting the attribute, parses to an empty list and so removes the holes.
    std::vector<lumo::Ring> holes = parse_holes(value);
    if (PyErr_Occurred()) return -1;
    return replace_rings(self, polygon_of(self).vertices, std::move(holes));
}

PyObject* polygon_remove_collinear(PyObject* self, PyObject*) {
    polygon_of(self).remove_collinear();
    // The method returns the object itself so that calls can be chained, and a returned object
    // must carry a new reference.
    Py_INCREF(self);
    return self;
}

PyObject* polygon_fillet(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"radius", nullptr};
    double radius = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d:fillet", const_cast<char**>(keywords), &radius)) return nullptr;
    lumo::ErrorHandler error;
    int64_t r = 0;
    // The radius is converted before the polygon is touched, so a value that cannot be converted
    // leaves the shape alone.
    if (!length_to_database(radius, "radius", r)) return nullptr;
    polygon_of(self).fillet(r, error);
    if (raise_error_handler(error)) return nullptr;
    Py_INCREF(self);
    return self;
}

PyObject* polygon_richcompare(PyObject* self, PyObject* other, int op) {
    // Ordering operators and foreign types return NotImplemented, which lets Python try the other
    // operand or fall back to its default.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &polygon_type)) Py_RETURN_NOTIMPLEMENTED;
    const bool equal = polygon_of(self) == polygon_of(other);
    // One expression serves both operators: for two equal polygons `==` gives true == true, so
    // True, and `!=` gives false == true, so False.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// An object made without its initialiser holds an empty polygon rather than nothing.
PyObject* polygon_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = wrapper_alloc<StructureObject>(type);
    if (self) wrapper_set_object<StructureObject>(self, std::shared_ptr<lumo::Structure>(std::make_shared<lumo::Polygon>()));
    return self;
}

// Python reads this array up to the entry of nulls, so new methods must go before it.
PyMethodDef polygon_methods[] = {
    LUMORA_ADD_GDS_PROPERTY_METHOD(StructureObject),
    LUMORA_STRUCTURE_COPY_METHODS("Polygon"),
    LUMORA_STRUCTURE_MEASURE_METHODS("Polygon"),
    LUMORA_STRUCTURE_TRANSFORM_METHODS("Polygon", "Sequence[float, float] | complex"),
    {"remove_collinear", polygon_remove_collinear, METH_NOARGS,
     "remove_collinear(self)\n--\n\nRemove internal vertices from straight segments in the polygon contours.\n\n"
     "Returns:\n    Polygon: This polygon."},
    LUMORA_KEYWORD_METHOD("fillet", polygon_fillet,
                          "fillet(self, radius)\n--\n\nRound all corners of this polygon with circular arcs.\n\n"
                          "Args:\n    radius (float): Fillet radius.\n\nReturns:\n    Polygon: This polygon."),
    LUMORA_STRUCTURE_SVG_METHOD,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef polygon_getset[] = {
    LUMORA_BASE_GETSET(StructureObject),
    LUMORA_STRUCTURE_BOUND_GETSET,
    LUMORA_STRUCTURE_MID_GETSET,
    {"vertices", polygon_get_vertices, polygon_set_vertices,
     "ndarray: Vertices of the exterior boundary of the polygon (read-only).", nullptr},
    {"holes", polygon_get_holes, polygon_set_holes, "list[ndarray]: List of polygon holes (read-only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python takes the part before the "--" line as the call signature, provided it starts with the
// type's name. Keep it in step with the keywords of polygon_init.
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

PyTypeObject polygon_type = make_wrapper_type<StructureObject>(
    "lumora.Polygon", POLYGON_DOC, polygon_methods, polygon_getset, polygon_init, polygon_new, polygon_richcompare);

REGISTER_STRUCTURE_TYPE(lumo::PolygonKind, polygon_type);
