// Module functions on polygon sets, triangulation and rectangle packing.

#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>

#include "conversions.h"
#include "functions.h"
#include "numpy_api.h"
#include "structures.h"
#include "geometry/boolean.h"
#include "geometry/packing.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "geometry/transform.h"
#include "geometry/triangulation.h"

namespace {

using SharedPolygons = std::vector<std::shared_ptr<lumo::Polygon>>;

// Gathers an operand: one structure, or the items of an iterable of them.
bool gather_operand(PyObject* object, const char* name, SharedPolygons& polygons) {
    // None is refused before the iteration test. It is not iterable, so it would otherwise be
    // handed on as if it were a single structure.
    if (object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // Failing to get an iterator is how a single structure is recognised. The exception that
    // Python set for it must be cleared, or the check after `parse_polygons` would take it for a
    // conversion failure.
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) {
        PyErr_Clear();
        parse_polygons(object, name, polygons);
        return !PyErr_Occurred();
    }
    // `PyIter_Next` returns null both at the end and when the iterator raises, so the loop cannot
    // tell them apart; the final `PyErr_Occurred` does. An empty iterable is accepted and adds no
    // polygons.
    while (PyRef item{PyIter_Next(iterator.get())}) {
        parse_polygons(item.get(), name, polygons);
        if (PyErr_Occurred()) return false;
    }
    return !PyErr_Occurred();
}

// Common exit for the functions that return polygons: an error held by the collector becomes the
// Python exception and the computed polygons are dropped, otherwise they are converted to a list.
PyObject* result_list(const std::vector<lumo::Polygon>& result, const lumo::ErrorHandler& error) {
    if (raise_error_handler(error)) return nullptr;
    return polygons_to_list(result);
}

bool parse_length(double value, const char* name, int64_t& out) { return length_to_database(value, name, out); }

}  // namespace

const char* const boolean_function_doc =
    "boolean(operand1, operand2, operation)\n--\n\n"
    "Compute the boolean operation between 2 sets of polygons.\n\n"
    "Args:\n"
    "    operand1 (Rectangle | Circle | Polygon | Path | Component | Reference | Iterable[Rectangle | Circle | "
    "Polygon | Path | Component | Reference]): First operand.\n"
    "    operand2 (Rectangle | Circle | Polygon | Path | Component | Reference | Iterable[Rectangle | Circle | "
    "Polygon | Path | Component | Reference]): Second operand.\n"
    "    operation (str): One of '+' (union), '*' (intersection), '-' (difference) or '^' (symmetric "
    "difference).\n\n"
    "Returns:\n    list[Polygon]: Result of the operation.\n\n"
    "Example:\n"
    "    >>> a = lm.Rectangle(center=(0, 0), size=(2, 2))\n"
    "    >>> b = lm.Circle(radius=1, center=(1, 1))\n"
    "    >>> result = lm.boolean(a, b, \"-\")";

// Maps the operator text to an operation code, gathers the two operands and hands them to the
// boolean engine. The operand pointers are borrowed from the argument tuple and are not released
// here.
PyObject* boolean_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand1", "operand2", "operation", nullptr};
    PyObject *operand1, *operand2;
    const char* operation_text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOs:boolean", const_cast<char**>(keywords), &operand1, &operand2,
                                     &operation_text))
        return nullptr;
    // -1 stands for an unrecognised operator, so the operation constants must not be negative.
    int operation = -1;
    // Accepts exactly one character. The first test stops at a zero-length text before the second
    // character is read, and "+-" fails the second test because its second character is not the
    // terminator.
    if (operation_text[0] != '\0' && operation_text[1] == '\0') {
        switch (operation_text[0]) {
            case '+': operation = lumo::BOOLEAN_UNION; break;
            case '*': operation = lumo::BOOLEAN_INTERSECTION; break;
            case '-': operation = lumo::BOOLEAN_DIFFERENCE; break;
            case '^': operation = lumo::BOOLEAN_XOR; break;
        }
    }
    if (operation < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'.");
        return nullptr;
    }
    SharedPolygons a, b;
    if (!gather_operand(operand1, "operand1", a) || !gather_operand(operand2, "operand2", b)) return nullptr;
    lumo::ErrorHandler error;
    // The order of the operands matters for '-', which takes `b` away from `a`.
    const auto result = lumo::polygon_boolean(lumo::make_boolean_polygons_shared(a),
                                              lumo::make_boolean_polygons_shared(b), operation, error);
    return result_list(result, error);
}

const char* const intersects_function_doc =
    "intersects(operand1, operand2)\n--\n\n"
    "Check whether 2 sets of polygons share any point.\n\n"
    "Args:\n"
    "    operand1 (Rectangle | Circle | Polygon | Path | Component | Reference | Iterable[Rectangle | Circle | "
    "Polygon | Path | Component | Reference]): First operand.\n"
    "    operand2 (Rectangle | Circle | Polygon | Path | Component | Reference | Iterable[Rectangle | Circle | "
    "Polygon | Path | Component | Reference]): Second operand.\n\n"
    "Returns:\n    bool: True when the operands touch or overlap.";

// Tests pairs of polygons until one pair meets. The bounding boxes serve as a cheap filter ahead
// of the exact test, and an operand without polygons gives False because the loops have nothing to
// compare.
PyObject* intersects_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand1", "operand2", nullptr};
    PyObject *operand1, *operand2;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:intersects", const_cast<char**>(keywords), &operand1,
                                     &operand2))
        return nullptr;
    SharedPolygons a, b;
    if (!gather_operand(operand1, "operand1", a) || !gather_operand(operand2, "operand2", b)) return nullptr;
    lumo::ErrorHandler ignored;
    std::vector<lumo::IntBox> b_bounds;
    // The boxes of `b` are computed once here instead of inside the nested loop. With 100 polygons
    // in each operand that is 200 box computations rather than 10,100.
    b_bounds.reserve(b.size());
    for (const auto& polygon : b) b_bounds.push_back(polygon->bounds(ignored));
    for (const auto& pa : a) {
        const lumo::IntBox box = pa->bounds(ignored);
        for (std::size_t j = 0; j < b.size(); j++) {
            const lumo::IntBox& other = b_bounds[j];
            // The comparisons include equality, so boxes that merely touch still reach the exact
            // test: x ranges 0 to 10 and 10 to 20 pass because 10 >= 10. Strict comparisons would
            // lose operands that share just an edge or a corner.
            if (other.max.x >= box.min.x && box.max.x >= other.min.x && other.max.y >= box.min.y &&
                box.max.y >= other.min.y && lumo::polygons_intersect(*pa, *b[j]))
                Py_RETURN_TRUE;
        }
    }
    Py_RETURN_FALSE;
}

const char* const heal_function_doc =
    "heal(operand, feature_size)\n--\n\n"
    "Heal a set of polygons by removing small features.\n\n"
    "Args:\n"
    "    operand (Rectangle | Circle | Polygon | Path | Component | Reference | Iterable[Rectangle | Circle | "
    "Polygon | Path | Component | Reference]): Polygons to heal.\n"
    "    feature_size (float): Features and gaps smaller than this are removed. Positive values remove small "
    "features before closing small gaps; negative values do the reverse.\n\n"
    "Returns:\n    list[Polygon]: Healed polygons.";

// Converts the size to database units and then heals the gathered polygons. The sign is kept
// through the conversion because it selects whether small features or small gaps are treated
// first.
PyObject* heal_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand", "feature_size", nullptr};
    PyObject* operand;
    double feature_size = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od:heal", const_cast<char**>(keywords), &operand, &feature_size))
        return nullptr;
    int64_t size = 0;
    if (!parse_length(feature_size, "feature_size", size)) return nullptr;
    SharedPolygons polygons;
    if (!gather_operand(operand, "operand", polygons)) return nullptr;
    lumo::ErrorHandler error;
    std::vector<lumo::Polygon> result;
    // The test is on the converted integer, so the plain union also serves a nonzero size that
    // converts to 0 database units. The union with an empty second operand still merges the
    // polygons, as a caller would expect from healing.
    if (size != 0)
        result = lumo::heal_shared_polygons(polygons, size, error);
    else
        result = lumo::polygon_boolean(lumo::make_boolean_polygons_shared(polygons), {}, lumo::BOOLEAN_UNION, error);
    return result_list(result, error);
}

namespace {

// Union of the bounds of the polygons; false with a Python error when the collector holds one.
template <class Polygons>
bool union_bounds(const Polygons& polygons, lumo::IntBox& box) {
    // The collector is examined once after the loop, so `box` has been written even when the
    // function returns false and must not be used then. Without polygons the box stays at the
    // empty value, which is why callers check for an empty set first.
    lumo::ErrorHandler error;
    box = lumo::IntBox::empty();
    for (const auto& polygon : polygons) {
        // Operands hold shared pointers while results hold polygons by value; the compile-time
        // branch lets one template serve the two containers.
        if constexpr (std::is_same_v<Polygons, SharedPolygons>)
            box.merge(polygon->bounds(error));
        else
            box.merge(polygon.bounds(error));
    }
    return !raise_error_handler(error);
}

// The fields are `int` rather than `bool` because the `p` format of the argument parser writes an
// `int` through the pointer it is given.
struct TrimFlags {
    int x_min = 0, x_max = 0, y_min = 0, y_max = 0;
    bool any() const { return x_min || x_max || y_min || y_max; }
};

// Moves the sides whose flag equals `flagged` by d: outwards for sign +1, inwards for -1.
void move_sides(lumo::IntBox& box, int64_t d, const TrimFlags& flags, bool flagged, int sign) {
    // `flagged` selects which group of sides moves, so the same helper can grow the untrimmed
    // sides or pull back the trimmed ones. Take x from 0 to 100, d = 10 and only `x_min` set:
    // (false, +1) gives 0 to 110, while (true, -1) gives 10 to 100.
    if (bool(flags.x_min) == flagged) box.min.x -= sign * d;
    if (bool(flags.x_max) == flagged) box.max.x += sign * d;
    if (bool(flags.y_min) == flagged) box.min.y -= sign * d;
    if (bool(flags.y_max) == flagged) box.max.y += sign * d;
}

// The clip rectangle of a box as a polygon; false with a Python error when the collector holds one.
bool box_polygon(const lumo::IntBox& box, lumo::Polygon& polygon) {
    lumo::ErrorHandler error;
    polygon = lumo::Rectangle(box, 0.0).to_polygon(error);
    return !raise_error_handler(error);
}

}  // namespace

const char* const offset_function_doc =
    "offset(operand, distance, round_joins=False, trim_x_min=False, trim_x_max=False, trim_y_min=False, "
    "trim_y_max=False)\n--\n\n"
    "Dilate or erode a set of polygons.\n\n"
    "Args:\n"
    "    operand (Rectangle | Circle | Polygon | Path | Component | Reference | Iterable[Rectangle | Circle | "
    "Polygon | Path | Component | Reference]): Polygons to offset.\n"
    "    distance (float): Offset distance. Positive values dilate, negative values erode.\n"
    "    round_joins (bool): Use rounded joins in convex corners instead of mitred ones.\n"
    "    trim_x_min (bool): Keep the original lower x extent when dilating.\n"
    "    trim_x_max (bool): Keep the original upper x extent when dilating.\n"
    "    trim_y_min (bool): Keep the original lower y extent when dilating.\n"
    "    trim_y_max (bool): Keep the original upper y extent when dilating.\n\n"
    "Returns:\n    list[Polygon]: Offset polygons.";

// Offsets the gathered polygons and, when dilating with trim flags, cuts the result back on the
// flagged sides. The cut is an intersection with a rectangle derived from the bounds of the
// result, not from the operand.
PyObject* offset_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand",    "distance",   "round_joins", "trim_x_min",
                                     "trim_x_max", "trim_y_min", "trim_y_max",  nullptr};
    PyObject* operand;
    double distance_value = 0;
    int round_joins = 0;
    TrimFlags trim;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od|ppppp:offset", const_cast<char**>(keywords), &operand,
                                     &distance_value, &round_joins, &trim.x_min, &trim.x_max, &trim.y_min,
                                     &trim.y_max))
        return nullptr;
    int64_t d = 0;
    if (!parse_length(distance_value, "distance", d)) return nullptr;
    SharedPolygons polygons;
    if (!gather_operand(operand, "operand", polygons)) return nullptr;
    lumo::ErrorHandler error;
    std::vector<lumo::Polygon> result = lumo::offset_shared_polygons(polygons, d, round_joins != 0, error);
    // Raised before the trimming step, so that the bounds and the clip are not computed from a
    // failed offset. The same collector is used again for the intersection and is examined a last
    // time in `result_list`.
    if (raise_error_handler(error)) return nullptr;
    // Trimming applies to dilation alone, as erosion does not push the extents outwards. An empty
    // result is skipped because it has no bounds to build a clip from.
    if (d > 0 && trim.any() && !result.empty()) {
        lumo::IntBox box;
        if (!union_bounds(result, box)) return nullptr;
        // Flagged sides move inwards by d, and the others stay on the bounds of the result, where
        // they cut nothing. A rectangle from x = 0 to 100 dilated by 10 spans -10 to 110; with
        // `x_min` set the clip runs from 0 to 110, which restores the lower edge.
        move_sides(box, d, trim, true, -1);
        lumo::Polygon clip;
        if (!box_polygon(box, clip)) return nullptr;
        result = lumo::polygon_boolean(lumo::make_boolean_polygons(result),
                                       lumo::make_boolean_polygons(std::vector<lumo::Polygon>{clip}),
                                       lumo::BOOLEAN_INTERSECTION, error);
    }
    return result_list(result, error);
}

const char* const envelope_function_doc =
    "envelope(operand, offset=0, trim_x_min=False, trim_x_max=False, trim_y_min=False, trim_y_max=False, "
    "round_joins=False, use_box=False)\n--\n\n"
    "Create an envelope for the given structures.\n\n"
    "Args:\n"
    "    operand (Rectangle | Circle | Polygon | Path | Component | Reference | Iterable[Rectangle | Circle | "
    "Polygon | Path | Component | Reference]): Structures to envelop.\n"
    "    offset (float): Non-negative distance between the structures and the envelope.\n"
    "    trim_x_min (bool): Do not extend the envelope beyond the lower x bound.\n"
    "    trim_x_max (bool): Do not extend the envelope beyond the upper x bound.\n"
    "    trim_y_min (bool): Do not extend the envelope beyond the lower y bound.\n"
    "    trim_y_max (bool): Do not extend the envelope beyond the upper y bound.\n"
    "    round_joins (bool): Round the corners of the envelope.\n"
    "    use_box (bool): Envelop the bounding box instead of the convex hull.\n\n"
    "Returns:\n    Rectangle | Polygon: The envelope.";

// Builds one outline around the operands in one of two ways. A box with sharp corners is computed
// directly and returned as a Rectangle; the other cases start from the box or the convex hull as a
// polygon, grow it by the offset, trim it and return a Polygon.
PyObject* envelope_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand",    "offset",      "trim_x_min", "trim_x_max", "trim_y_min",
                                     "trim_y_max", "round_joins", "use_box",    nullptr};
    PyObject* operand;
    double offset_value = 0;
    TrimFlags trim;
    int round_joins = 0, use_box = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|dpppppp:envelope", const_cast<char**>(keywords), &operand,
                                     &offset_value, &trim.x_min, &trim.x_max, &trim.y_min, &trim.y_max,
                                     &round_joins, &use_box))
        return nullptr;
    if (offset_value < 0) {
        PyErr_SetString(PyExc_ValueError, "The envelope 'offset' cannot be negative.");
        return nullptr;
    }
    int64_t d = 0;
    if (!parse_length(offset_value, "offset", d)) return nullptr;
    SharedPolygons polygons;
    if (!gather_operand(operand, "operand", polygons)) return nullptr;
    // An operand such as an empty list converts without error but leaves nothing to enclose, and
    // neither the bounds nor the hull would have a point to start from.
    if (polygons.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "No valid operands found.");
        return nullptr;
    }

    // With sharp corners the box can be enlarged by moving its sides, so no polygon operations are
    // needed. Only the unflagged sides move outwards: for x from 0 to 100, d = 10 and `x_min` set,
    // the result runs from 0 to 110.
    if (use_box && !round_joins) {
        lumo::IntBox box;
        if (!union_bounds(polygons, box)) return nullptr;
        if (d > 0) move_sides(box, d, trim, false, 1);
        return rectangle_to_python(std::make_shared<lumo::Rectangle>(box, 0.0));
    }

    lumo::Polygon envelope;
    // Rounded corners cannot be expressed by moving sides, so here the box becomes a polygon and
    // goes through the same offset step as the hull.
    if (use_box) {
        lumo::IntBox box;
        if (!union_bounds(polygons, box) || !box_polygon(box, envelope)) return nullptr;
    } else {
        std::vector<lumo::IntPoint> points;
        // The vertices of the polygons are pooled, so the hull encloses the operands together
        // rather than one by one.
        for (const auto& polygon : polygons)
            points.insert(points.end(), polygon->vertices.begin(), polygon->vertices.end());
        envelope = lumo::Polygon(lumo::convex_hull(points));
    }
    // With a zero offset the outline is returned as it is. The trim flags then have no effect,
    // since there is no growth to undo.
    if (d > 0) {
        lumo::ErrorHandler error;
        std::vector<lumo::Polygon> grown = lumo::offset_polygons({envelope}, d, round_joins != 0, error);
        if (raise_error_handler(error)) return nullptr;
        // The function returns a single outline, and the first element is moved out below, so any
        // count other than one is reported as an error instead of being indexed.
        if (grown.size() != 1) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid envelope offset result.");
            return nullptr;
        }
        envelope = std::move(grown[0]);
        if (trim.any()) {
            lumo::IntBox box = envelope.bounds(error);
            // Works like the trimming in `offset_function`: the box starts at the grown bounds and
            // its flagged sides are pulled back by d. Intersecting with it then cuts off the
            // growth on those sides.
            move_sides(box, d, trim, true, -1);
            lumo::Polygon clip;
            // The collector may already hold an error from `bounds`, so it is examined before the
            // box is turned into a clip polygon.
            if (raise_error_handler(error) || !box_polygon(box, clip)) return nullptr;
            std::vector<lumo::Polygon> trimmed =
                lumo::polygon_pair_boolean(envelope, clip, lumo::BOOLEAN_INTERSECTION, error);
            if (raise_error_handler(error)) return nullptr;
            // As after the offset, exactly one piece must remain before the first element is
            // taken.
            if (trimmed.size() != 1) {
                PyErr_SetString(PyExc_RuntimeError, "Invalid boolean result.");
                return nullptr;
            }
            envelope = std::move(trimmed[0]);
        }
    }
    return polygon_to_python(std::make_shared<lumo::Polygon>(envelope));
}

const char* const triangulate_function_doc =
    "_triangulate(vertices, ring_ends)\n--\n\n"
    "Triangulate one polygon from an exterior ring and optional hole rings.\n\n"
    "Args:\n"
    "    vertices (ndarray): Concatenated ring vertices, shape (N, 2).\n"
    "    ring_ends (ndarray): Cumulative exclusive end index of each ring. The first ring is the exterior, the "
    "others are holes.\n\n"
    "Returns:\n    ndarray: Triangle corners, shape (T, 3, 2).";

// Copies the two arrays into C++ vectors, triangulates without holding the interpreter lock, and
// copies the corners into a new array. For an exterior ring of 4 vertices followed by a hole of 3,
// `vertices` has 7 rows and `ring_ends` is [4, 7].
PyObject* triangulate_function(PyObject*, PyObject* args) {
    PyObject *vertices_object, *ring_ends_object;
    if (!PyArg_ParseTuple(args, "OO:_triangulate", &vertices_object, &ring_ends_object)) return nullptr;
    std::vector<lumo::DoublePoint> vertices;
    {
        // The flags ask for an aligned, C-contiguous array of doubles, converting the input where
        // needed. That layout is what allows the data to be read below as consecutive points,
        // which also relies on a point being exactly two doubles.
        PyRef array(PyArray_FROMANY(vertices_object, NPY_DOUBLE, 0, 0, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
        if (!array) return nullptr;
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        // The shape is tested before the cast to points; a different second dimension would pair
        // up the wrong numbers.
        if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 1) != 2) {
            PyErr_SetString(PyExc_ValueError, "'vertices' must have shape (N, 2).");
            return nullptr;
        }
        const auto* data = static_cast<const lumo::DoublePoint*>(PyArray_DATA(a));
        // The points are copied so that the array can be released at the end of this block, and so
        // that the work done without the interpreter lock touches no Python memory.
        vertices.assign(data, data + PyArray_DIM(a, 0));
    }
    std::vector<uint64_t> ring_ends;
    {
        PyRef array(PyArray_FROMANY(ring_ends_object, NPY_UINT64, 0, 0, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
        if (!array) return nullptr;
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        if (PyArray_NDIM(a) != 1) {
            PyErr_SetString(PyExc_ValueError, "'ring_ends' must be one-dimensional.");
            return nullptr;
        }
        const auto* data = static_cast<const uint64_t*>(PyArray_DATA(a));
        ring_ends.assign(data, data + PyArray_DIM(a, 0));
    }
    std::vector<lumo::DoublePoint> triangles;
    lumo::ErrorHandler error;
    // Declared outside the macro pair below because `Py_BEGIN_ALLOW_THREADS` opens a scope that
    // `Py_END_ALLOW_THREADS` closes.
    std::exception_ptr failure;
    // Between the two macros this thread does not hold the interpreter lock, so no Python function
    // may be called there. A C++ exception must not leave the block either, as it would skip the
    // code that takes the lock back; it is stored and handled afterwards.
    Py_BEGIN_ALLOW_THREADS
    try {
        lumo::triangulate_rings(vertices, ring_ends, triangles, error);
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) {
        // The lock is held again, so the stored exception can be rethrown to find its type and set
        // the matching Python error: MemoryError for a failed allocation, RuntimeError for the
        // rest.
        try {
            std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        } catch (const std::exception& exception) {
            PyErr_SetString(PyExc_RuntimeError, exception.what());
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "Unable to triangulate polygon.");
        }
        return nullptr;
    }
    if (raise_error_handler(error)) return nullptr;
    // Three consecutive points form a triangle, so 6 points give the shape (2, 3, 2). The copy
    // length is computed from this rounded count, which keeps it within both buffers.
    npy_intp dims[3] = {static_cast<npy_intp>(triangles.size() / 3), 3, 2};
    PyObject* result = PyArray_SimpleNew(3, dims, NPY_DOUBLE);
    if (!result) return nullptr;
    // With no triangles the result is an array of shape (0, 3, 2). The copy is skipped because the
    // data pointer of an empty vector may be null.
    if (!triangles.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)), triangles.data(),
                    static_cast<std::size_t>(dims[0]) * 3 * sizeof(lumo::DoublePoint));
    return result;
}

const char* const pack_rectangles_function_doc = "_pack_rectangles(*args)\n--\n\nInternal use.";

// Unpacks seven positional values (sizes, method, maximum size, aspect ratio, growth factor, in
// order, allow rotation), runs the packing and returns a list of (index, position, rotated)
// tuples. Positions are converted back to user units.
PyObject* pack_rectangles_function(PyObject*, PyObject* args) {
    // The count must be verified first, because `PyTuple_GET_ITEM` performs no bounds check.
    if (PyTuple_GET_SIZE(args) != 7) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 7 positional arguments.");
        return nullptr;
    }
    const std::vector<lumo::DoublePoint> size_points = parse_points(PyTuple_GET_ITEM(args, 0), "sizes", true);
    // `parse_points` returns its points by value, so a failure shows only in the Python error
    // state. The same holds for `parse_vector2` further down.
    if (PyErr_Occurred()) return nullptr;
    std::vector<lumo::IntPoint> sizes;
    if (!points_to_database(size_points, "sizes", sizes)) return nullptr;

    // Shared by the two checks below; a value that is not a string and an unknown method name
    // raise the same TypeError.
    const char* const method_error = "Argument 'method' must be one of 'blsf', 'bssf', 'baf', 'bl', or 'cp'.";
    PyObject* method_object = PyTuple_GET_ITEM(args, 1);
    if (!PyUnicode_Check(method_object)) {
        PyErr_SetString(PyExc_TypeError, method_error);
        return nullptr;
    }
    std::string method_text;
    if (!python_to_utf8(method_object, method_text)) return nullptr;
    lumo::PackingMethod method;
    if (method_text == "bssf") method = lumo::PackingMethod::BestShortSideFit;
    else if (method_text == "blsf") method = lumo::PackingMethod::BestLongSideFit;
    else if (method_text == "baf") method = lumo::PackingMethod::BestAreaFit;
    else if (method_text == "bl") method = lumo::PackingMethod::BottomLeft;
    else if (method_text == "cp") method = lumo::PackingMethod::ContactPoint;
    else {
        PyErr_SetString(PyExc_TypeError, method_error);
        return nullptr;
    }

    const lumo::DoublePoint max_point = parse_vector2(PyTuple_GET_ITEM(args, 2), "max_size", true);
    if (PyErr_Occurred()) return nullptr;
    lumo::IntPoint max_size;
    if (!point_to_database(max_point, "max_size", max_size)) return nullptr;
    const double aspect_ratio = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 3));
    // -1.0 is a valid float as well as the error value of `PyFloat_AsDouble`, so the error state
    // has to confirm the failure.
    if (aspect_ratio == -1.0 && PyErr_Occurred()) return nullptr;
    const double growth_factor = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 4));
    if (growth_factor == -1.0 && PyErr_Occurred()) return nullptr;
    // Any object with a truth value is accepted. -1 means that evaluating it raised an exception.
    const int in_order = PyObject_IsTrue(PyTuple_GET_ITEM(args, 5));
    if (in_order < 0) return nullptr;
    const int allow_rotation = PyObject_IsTrue(PyTuple_GET_ITEM(args, 6));
    if (allow_rotation < 0) return nullptr;

    lumo::ErrorHandler error;
    const auto packed = lumo::pack_rectangles(sizes, method, max_size, aspect_ratio, growth_factor, in_order != 0,
                                              allow_rotation != 0, error);
    if (raise_error_handler(error)) return nullptr;
    // The list is created at its final length with empty slots, which the loop fills. If a later
    // step fails, `PyRef` releases the partly filled list, and Python tolerates the slots that are
    // still null.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(packed.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < packed.size(); i++) {
        PyRef position(vector2_to_array(to_user_point({packed[i].x, packed[i].y})));
        if (!position) return nullptr;
        // `O` makes the tuple take its own references, so `position` still releases its own at the
        // end of the pass. The cast to `unsigned long long` is required because `K` reads exactly
        // that type from the variadic arguments.
        PyObject* item = Py_BuildValue("(KOO)", static_cast<unsigned long long>(packed[i].index), position.get(),
                                       packed[i].rotated ? Py_True : Py_False);
        if (!item) return nullptr;
        // `PyList_SET_ITEM` takes over the reference to `item`, so it must not be released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}
