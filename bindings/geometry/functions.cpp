// Module functions on polygon sets, triangulation and rectangle packing.

#include <cstring>
#include <optional>
#include <string>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/module_state.h"
#include "bindings/base/none_refusal.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/text_enum.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/geometry/functions.h"
#include "bindings/geometry/structure.h"
#include "geometry/boolean.h"
#include "geometry/packing.h"
#include "geometry/polygon.h"
#include "geometry/polygon_sets.h"
#include "geometry/rectangle.h"
#include "geometry/triangulation.h"

namespace lumo::py {

namespace {

using SharedPolygons = std::vector<std::shared_ptr<Polygon>>;

// Appends the polygon of one planar structure.
bool append_structure(PyObject* object, const char* name, SharedPolygons& polygons) {
    // Gathered while the interpreter lock is held, as this function runs during argument
    // conversion.
    const GeometryContext context = geometry_context();
    auto structure = structure_from_python(object);
    if (!structure) {
        PyErr_Format(PyExc_TypeError,
                     "'%s' must be an instance of Polygon, Path, Reference, Component, or an iterable of those.", name);
        return false;
    }
    ErrorHandler error;
    // The result is a new polygon even when the structure is already one, so the later computation
    // does not share data with the Python object while the lock is released.
    auto polygon = std::make_shared<Polygon>(structure->to_polygon(context, error));
    // Conversion problems are gathered in the handler and become a Python exception here; the
    // polygon is then dropped, not appended.
    if (raise_errors(error)) return false;
    polygons.push_back(std::move(polygon));
    return true;
}

// An operand of the geometry functions: one structure, or the items of an iterable of them.
// TypeError "'name' cannot be 'None'." and "'name' must be an instance of Polygon, ...".
struct OperandArg {
    // A borrowed pointer, set from string literals in this code, that gives error messages the
    // argument's name.
    const char* name;
    SharedPolygons polygons;
};

// The items of an iterable operand, or the operand itself when it is not iterable, each added to `polygons` by
// `append`; 0 with the Python error when one is refused.
template <class Polygons>
int append_each(PyObject* object, const char* name, Polygons& polygons,
                bool (*append)(PyObject*, const char*, Polygons&)) {
    // Iteration is tried first and goes one level deep: an item is handed to `append` as it is, so
    // a list inside a list is refused as not being a structure.
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) {
        // PyObject_GetIter left an exception for the object that cannot be iterated. It must be
        // cleared before the object is tried as a single structure, or a success would return with
        // an error pending.
        PyErr_Clear();
        return append(object, name, polygons) ? 1 : 0;
    }
    // PyIter_Next gives a new reference, which PyRef releases after each pass.
    while (PyRef item{PyIter_Next(iterator.get())})
        if (!append(item.get(), name, polygons)) return 0;
    // The loop ends on a null item both at the end and when the iterator raises; the pending
    // exception tells them apart. An empty iterable is accepted and leaves `polygons` empty.
    return PyErr_Occurred() ? 0 : 1;
}

// Has the signature of an "O&" converter: 1 for success, 0 with an exception set. intersects
// passes it to the argument parser, while envelope calls it directly after its other checks.
int operand_arg(PyObject* object, void* holder) {
    auto& arg = *static_cast<OperandArg*>(holder);
    if (refuse_none(object, arg.name)) return 0;
    return append_each(object, arg.name, arg.polygons, append_structure);
}

// An operand of the polygon-set operations, its rings gathered into one list without a polygon object each.
struct ListOperandArg {
    const char* name;
    PolygonList polygons;
};

// The core polygon of a Polygon object, or null for other objects.
const Polygon* polygon_of(PyObject* object) {
    // Subclasses of the Python Polygon type are accepted too. The returned pointer is borrowed and
    // valid only while the wrapper keeps that polygon.
    if (!PyObject_TypeCheck(object, &python_type<Polygon>())) return nullptr;
    return static_cast<const Polygon*>(reinterpret_cast<Wrapper*>(object)->object.get());
}

// Tries the cheapest route first: a Polygon object is read in place, a structure whose core is a
// polygon follows, and anything else is converted. In each case the exterior and its holes are
// added as one polygon.
bool append_rings(PyObject* object, const char* name, PolygonList& polygons) {
    if (const Polygon* polygon = polygon_of(object)) {
        polygons.add(polygon->vertices, polygon->holes);
        return true;
    }
    auto structure = structure_from_python(object);
    if (!structure) {
        PyErr_Format(PyExc_TypeError,
                     "'%s' must be an instance of Polygon, Path, Reference, Component, or an iterable of those.", name);
        return false;
    }
    // Catches structures whose core object is a polygon although the Python object is not of the
    // Polygon type, saving a conversion.
    if (auto polygon = std::dynamic_pointer_cast<Polygon>(structure)) {
        polygons.add(polygon->vertices, polygon->holes);
        return true;
    }
    ErrorHandler error;
    // The context is fetched on this path because reading an existing polygon does not need it.
    const Polygon polygon = structure->to_polygon(geometry_context(), error);
    if (raise_errors(error)) return false;
    polygons.add(polygon.vertices, polygon.holes);
    return true;
}

// The counterpart of operand_arg for functions that take a PolygonList. It is called after
// argument parsing rather than by the parser.
int list_operand_arg(PyObject* object, void* holder) {
    auto& arg = *static_cast<ListOperandArg*>(holder);
    if (refuse_none(object, arg.name)) return 0;
    // Exact types only, since a subclass may define its own iteration, and the macros below read
    // the list or tuple storage directly. Other iterables, such as generators, are not counted
    // because that would use them up.
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        // Room for the points of the polygons among the items, so that the buffer grows once.
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(object);
        PyObject** items = PySequence_Fast_ITEMS(object);
        std::size_t points = 0, rings = 0;
        for (Py_ssize_t i = 0; i < count; i++)
            if (const Polygon* polygon = polygon_of(items[i])) {
                // A polygon with 4 exterior vertices and one hole of 3 counts as 7 points and 2
                // rings. Items of other types add nothing here, as their size is unknown before
                // conversion, so the buffers may still grow for them.
                points += polygon->vertices.size();
                for (const auto& hole : polygon->holes) points += hole.size();
                rings += 1 + polygon->holes.size();
            }
        arg.polygons.points.reserve(points);
        arg.polygons.ring_ends.reserve(rings);
        // One entry per item, whatever its type, because each accepted item adds one polygon.
        arg.polygons.polygon_ends.reserve(std::size_t(count));
    }
    // The items are visited a second time through the ordinary iterator, where wrong types are
    // refused.
    return append_each(object, arg.name, arg.polygons, append_rings);
}

PyObject* shared_result_list(std::vector<std::shared_ptr<Polygon>>& result, const ErrorHandler& error) {
    // Returns null without setting a Python exception: the reason stays in `error`, which belongs
    // to the caller of the module function.
    if (!error.ok()) return nullptr;
    return list_of(result, [](const std::shared_ptr<Polygon>& polygon) { return structure_to_python(polygon); });
}

// The documented type of every operand: a structure or an iterable of structures.
#define OPERAND_TYPES                                                                                          \
    "(Rectangle | Circle | Polygon | Path | Component | Reference | Iterable[Rectangle | Circle | Polygon | " \
    "Path | Component | Reference])"

// OPERAND_TYPES is a string literal, joined to its neighbours at compile time, so the operand
// description is kept in one place.
const char* const BOOLEAN_DOC =
    "boolean(operand1, operand2, operation)\n--\n\n"
    "Compute the boolean operation between 2 sets of polygons.\n\n"
    "Args:\n"
    "    operand1 " OPERAND_TYPES ": First operand.\n"
    "    operand2 " OPERAND_TYPES ": Second operand.\n"
    "    operation (str): One of '+' (union), '*' (intersection), '-' (difference) or '^' (symmetric "
    "difference).\n\n"
    "Returns:\n    list[Polygon]: Result of the operation.\n\n"
    "Example:\n"
    "    >>> a = lm.Rectangle(center=(0, 0), size=(2, 2))\n"
    "    >>> b = lm.Circle(radius=1, center=(1, 1))\n"
    "    >>> result = lm.boolean(a, b, \"-\")";

// Works in three stages: arguments are read with the interpreter lock held, the core computes
// without it, and the Python list is built once it is held again. heal and offset follow the same
// pattern.
PyObject* boolean_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    PyObject *operand1, *operand2;
    const char* operation_text = nullptr;
    if (!parse_arguments(args, kwargs, "OOs:boolean", {"operand1", "operand2", "operation"}, &operand1, &operand2,
                         &operation_text))
        return nullptr;
    std::optional<BooleanOperation> operation;
    // Accepts exactly one character. The first test guards the second, since for an empty text
    // index 1 would lie beyond the terminator.
    if (operation_text[0] != '\0' && operation_text[1] == '\0') {
        switch (operation_text[0]) {
            case '+': operation = BooleanOperation::Union; break;
            case '*': operation = BooleanOperation::Intersection; break;
            case '-': operation = BooleanOperation::Difference; break;
            case '^': operation = BooleanOperation::SymmetricDifference; break;
        }
    }
    // Still empty for a text of the wrong length, such as "+-", and for an unknown character.
    // Checked before the operands are read, so a wrong operator costs no conversions.
    if (!operation) {
        PyErr_SetString(PyExc_ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'.");
        return nullptr;
    }
    ListOperandArg a{"operand1"}, b{"operand2"};
    // Evaluated left to right, so when both operands are wrong the message names operand1.
    if (!list_operand_arg(operand1, &a) || !list_operand_arg(operand2, &b)) return nullptr;
    std::vector<std::shared_ptr<Polygon>> result;
    // The operands were gathered beforehand and nothing in the lambda needs Python; `error`
    // carries any refusal back out.
    without_interpreter_lock([&] { result = polygon_list_boolean(a.polygons, b.polygons, *operation, context, error); });
    return shared_result_list(result, error);
}

const char* const INTERSECTS_DOC =
    "intersects(operand1, operand2)\n--\n\n"
    "Check whether 2 sets of polygons share any point.\n\n"
    "Args:\n"
    "    operand1 " OPERAND_TYPES ": First operand.\n"
    "    operand2 " OPERAND_TYPES ": Second operand.\n\n"
    "Returns:\n    bool: True when the operands touch or overlap.";

PyObject* intersects_function(PyObject*, PyObject* args, PyObject* kwargs) {
    // The names are set before parsing because the converters use them in their messages. This
    // function takes no error handler: a bad operand raises during parsing, and the core test
    // returns a plain answer.
    OperandArg a{"operand1"}, b{"operand2"};
    if (!parse_arguments(args, kwargs, "O&O&:intersects", {"operand1", "operand2"}, operand_arg, &a, operand_arg, &b))
        return nullptr;
    bool intersect = false;
    without_interpreter_lock([&] { intersect = polygon_sets_intersect(a.polygons, b.polygons); });
    return PyBool_FromLong(intersect);
}

const char* const HEAL_DOC =
    "heal(operand, feature_size)\n--\n\n"
    "Heal a set of polygons by removing small features.\n\n"
    "Args:\n"
    "    operand " OPERAND_TYPES ": Polygons to heal.\n"
    "    feature_size (float): Features and gaps smaller than this are removed. Positive values remove small "
    "features before closing small gaps; negative values do the reverse.\n\n"
    "Returns:\n    list[Polygon]: Healed polygons.";

PyObject* heal_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    PyObject* operand;
    double feature_size = 0;
    if (!parse_arguments(args, kwargs, "Od:heal", {"operand", "feature_size"}, &operand, &feature_size)) return nullptr;
    int64_t size = 0;
    // The signed value is kept, because the sign selects whether features or gaps are treated
    // first.
    if (!length_to_database(feature_size, "feature_size", size)) return nullptr;
ListOperandArg polygons{"operand"};
    // Read after the size has been accepted, so a bad number is reported before any structure is
    // converted.
    if (!list_operand_arg(operand, &polygons)) return nullptr;
    std::vector<std::shared_ptr<Polygon>> result;
    without_interpreter_lock([&] { result = heal_polygon_list(polygons.polygons, size, context, error); });
    return shared_result_list(result, error);
}

const char* const OFFSET_DOC =
    "offset(operand, distance, round_joins=False, trim_x_min=False, trim_x_max=False, trim_y_min=False, "
    "trim_y_max=False)\n--\n\n"
    "Dilate or erode a set of polygons.\n\n"
    "Args:\n"
    "    operand " OPERAND_TYPES ": Polygons to offset.\n"
    "    distance (float): Offset distance. Positive values dilate, negative values erode.\n"
    "    round_joins (bool): Use rounded joins in convex corners instead of mitred ones.\n"
    "    trim_x_min (bool): Keep the original lower x extent when dilating.\n"
    "    trim_x_max (bool): Keep the original upper x extent when dilating.\n"
    "    trim_y_min (bool): Keep the original lower y extent when dilating.\n"
    "    trim_y_max (bool): Keep the original upper y extent when dilating.\n\n"
    "Returns:\n    list[Polygon]: Offset polygons.";

PyObject* offset_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    PyObject* operand;
    double distance = 0;
    // Int because the "p" format writes ints; they become bool where they are used.
    int round_joins = 0, x_min = 0, x_max = 0, y_min = 0, y_max = 0;
    if (!parse_arguments(args, kwargs, "Od|ppppp:offset",
                         {"operand", "distance", "round_joins", "trim_x_min", "trim_x_max", "trim_y_min", "trim_y_max"},
                         &operand, &distance, &round_joins, &x_min, &x_max, &y_min, &y_max))
        return nullptr;
    int64_t d = 0;
    if (!length_to_database(distance, "distance", d)) return nullptr;
    ListOperandArg polygons{"operand"};
    if (!list_operand_arg(operand, &polygons)) return nullptr;
    // Filled by position: lower x, upper x, lower y, upper y. Swapping two entries would compile
    // and trim the wrong side.
    const BoxSides trim{x_min != 0, x_max != 0, y_min != 0, y_max != 0};
    std::vector<std::shared_ptr<Polygon>> result;
    without_interpreter_lock(
        [&] { result = offset_polygon_list(polygons.polygons, d, round_joins != 0, trim, context, error); });
    return shared_result_list(result, error);
}

const char* const ENVELOPE_DOC =
    "envelope(operand, offset=0, trim_x_min=False, trim_x_max=False, trim_y_min=False, trim_y_max=False, "
    "round_joins=False, use_box=False)\n--\n\n"
    "Create an envelope for the given structures.\n\n"
    "Args:\n"
    "    operand " OPERAND_TYPES ": Structures to envelop.\n"
    "    offset (float): Non-negative distance between the structures and the envelope.\n"
    "    trim_x_min (bool): Do not extend the envelope beyond the lower x bound.\n"
    "    trim_x_max (bool): Do not extend the envelope beyond the upper x bound.\n"
    "    trim_y_min (bool): Do not extend the envelope beyond the lower y bound.\n"
    "    trim_y_max (bool): Do not extend the envelope beyond the upper y bound.\n"
    "    round_joins (bool): Round the corners of the envelope.\n"
    "    use_box (bool): Envelop the bounding box instead of the convex hull.\n\n"
    "Returns:\n    Rectangle | Polygon: The envelope.";

PyObject* envelope_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    PyObject* operand;
    double offset = 0;
    int x_min = 0, x_max = 0, y_min = 0, y_max = 0, round_joins = 0, use_box = 0;
    // The trim flags come before round_joins here, while offset takes round_joins first. The
    // keyword list, the pointers and the docstring must keep this order, or positional calls
    // change meaning.
    if (!parse_arguments(args, kwargs, "O|dpppppp:envelope",
                         {"operand", "offset", "trim_x_min", "trim_x_max", "trim_y_min", "trim_y_max", "round_joins",
                          "use_box"}, &operand, &offset, &x_min, &x_max, &y_min, &y_max, &round_joins, &use_box))
        return nullptr;
    // Refused on the user's value, before conversion, so that the message can name the rule. Zero
    // is allowed and is the default.
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "The envelope 'offset' cannot be negative.");
        return nullptr;
    }
    int64_t d = 0;
    if (!length_to_database(offset, "offset", d)) return nullptr;
    // Uses polygon objects rather than the flat list of the other operations, since
    // polygon_envelope takes them in that form.
    OperandArg polygons{"operand"};
    if (!operand_arg(operand, &polygons)) return nullptr;
    const BoxSides trim{x_min != 0, x_max != 0, y_min != 0, y_max != 0};
    Envelope envelope;
    without_interpreter_lock(
        [&] { envelope = polygon_envelope(polygons.polygons, d, trim, round_joins != 0, use_box != 0, context, error); });
    if (!error.ok()) return nullptr;
    // The core reports whether the envelope is a plain box, and the Python type follows from that:
    // a Rectangle for a box, otherwise a Polygon. One object is returned, not a list.
    if (envelope.is_box) return to_python(std::make_shared<Rectangle>(envelope.box, 0.0));
    return to_python(std::make_shared<Polygon>(std::move(envelope.polygon)));
}

const char* const TRIANGULATE_DOC =
    "_triangulate(vertices, ring_ends)\n--\n\n"
    "Triangulate one polygon from an exterior ring and optional hole rings.\n\n"
    "Args:\n"
    "    vertices (ndarray): Concatenated ring vertices, shape (N, 2).\n"
    "    ring_ends (ndarray): Cumulative exclusive end index of each ring. The first ring is the exterior, the "
    "others are holes.\n\n"
    "Returns:\n    ndarray: Triangle corners, shape (T, 3, 2).";

// Copies both arrays into C++ vectors, triangulates without the interpreter lock and copies the
// corners into a new array.
PyObject* triangulate_function(PyObject*, PyObject* args, ErrorHandler& error) {
    PyObject *vertices_object, *ring_ends_object;
    if (!PyArg_ParseTuple(args, "OO:_triangulate", &vertices_object, &ring_ends_object)) return nullptr;
    std::vector<DoublePoint> vertices;
    {
        // The inner scope releases the converted array as soon as its points are copied.
        PyRef array(real_array(vertices_object, NPY_DOUBLE, "vertices"));
        if (!array) return nullptr;
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        // The number of dimensions is tested first because asking a one-dimensional array for its
        // second extent would read past its shape.
        if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 1) != 2) {
            PyErr_SetString(PyExc_ValueError, "'vertices' must have shape (N, 2).");
            return nullptr;
        }
        // Reads each row of two doubles as one DoublePoint, so an array of shape (5, 2) gives 5
        // points. This relies on DoublePoint being just two adjacent doubles.
        const auto* data = static_cast<const DoublePoint*>(PyArray_DATA(a));
        vertices.assign(data, data + PyArray_DIM(a, 0));
    }
    // Ends are cumulative and exclusive: an exterior of 4 vertices followed by a hole of 3 is
    // given as [4, 7].
    std::vector<uint64_t> ring_ends;
    {
        PyRef array(real_array(ring_ends_object, NPY_UINT64, "ring_ends"));
        if (!array) return nullptr;
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        if (PyArray_NDIM(a) != 1) {
            PyErr_SetString(PyExc_ValueError, "'ring_ends' must be one-dimensional.");
            return nullptr;
        }
        const auto* data = static_cast<const uint64_t*>(PyArray_DATA(a));
        ring_ends.assign(data, data + PyArray_DIM(a, 0));
    }
    std::vector<DoublePoint> triangles;
    without_interpreter_lock([&] { triangulate_rings(vertices, ring_ends, triangles, error); });
    if (!error.ok()) return nullptr;
    // The corners come as a flat list, three per triangle: 6 points make 2 triangles and the shape
    // (2, 3, 2).
    npy_intp dims[3] = {static_cast<npy_intp>(triangles.size() / 3), 3, 2};
    PyObject* result = PyArray_SimpleNew(3, dims, NPY_DOUBLE);
    if (!result) return nullptr;
    // The new array is uninitialised, so the copy has to cover it fully: 2 triangles take 2 * 3
    // points. With no triangles the copy is skipped, as the vector's data pointer may be null, and
    // an array of shape (0, 3, 2) is returned.
    if (!triangles.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)), triangles.data(),
                    static_cast<std::size_t>(dims[0]) * 3 * sizeof(DoublePoint));
    return result;
}

const char* const PACK_RECTANGLES_DOC = "_pack_rectangles(*args)\n--\n\nInternal use.";

PyObject* pack_rectangles_function(PyObject*, PyObject* args, ErrorHandler& error) {
    // The exact count must be settled first, because PyTuple_GET_ITEM does not check its index.
    if (PyTuple_GET_SIZE(args) != 7) return fail_with(PyExc_RuntimeError, "Expected 7 positional arguments.");
    const std::vector<DoublePoint> size_points = parse_points(PyTuple_GET_ITEM(args, 0), "sizes", true);
    if (PyErr_Occurred()) return nullptr;
    std::vector<IntPoint> sizes;
    if (!points_to_database(size_points, "sizes", sizes)) return nullptr;

    const char* const method_error = "Argument 'method' must be one of 'blsf', 'bssf', 'baf', 'bl', or 'cp'.";
    std::string method_text;
    // The same text serves a value that is not a string and, below, a name that is not known.
    if (!str_argument(PyTuple_GET_ITEM(args, 1), method_error, method_text)) return nullptr;
    PackingMethod method;
    if (method_text == "bssf") method = PackingMethod::BestShortSideFit;
    else if (method_text == "blsf") method = PackingMethod::BestLongSideFit;
    else if (method_text == "baf") method = PackingMethod::BestAreaFit;
    else if (method_text == "bl") method = PackingMethod::BottomLeft;
    else if (method_text == "cp") method = PackingMethod::ContactPoint;
    else {
        PyErr_SetString(PyExc_TypeError, method_error);
        return nullptr;
    }

    const DoublePoint max_point = parse_vector2(PyTuple_GET_ITEM(args, 2), "max_size", true);
    if (PyErr_Occurred()) return nullptr;
    IntPoint max_size;
    if (!point_to_database(max_point, "max_size", max_size)) return nullptr;
    const double aspect_ratio = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 3));
    if (aspect_ratio == -1.0 && PyErr_Occurred()) return nullptr;
    const double growth_factor = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 4));
    if (growth_factor == -1.0 && PyErr_Occurred()) return nullptr;
    // PyObject_IsTrue returns -1 when the object's truth test raises, so the result stays an int
    // until that has been ruled out.
    const int in_order = PyObject_IsTrue(PyTuple_GET_ITEM(args, 5));
    if (in_order < 0) return nullptr;
    const int allow_rotation = PyObject_IsTrue(PyTuple_GET_ITEM(args, 6));
    if (allow_rotation < 0) return nullptr;

    // Runs with the interpreter lock held, unlike the polygon operations above.
    const auto packed = pack_rectangles(sizes, method, max_size, aspect_ratio, growth_factor, in_order != 0,
                                              allow_rotation != 0, error);
    if (!error.ok()) return nullptr;
    // Each placement becomes a tuple (index, position, rotated), where the index is the one the
    // packer reports and the position is converted back to user units.
    return list_of(packed, [](const auto& placed) -> PyObject* {
        PyRef position(vector2_to_array(to_user_point({placed.x, placed.y})));
        if (!position) return nullptr;
        // "O" takes its own reference, so the tuple keeps the array after `position` releases its
        // one. The cast gives "K" the exact argument width it expects.
        return Py_BuildValue("(KOO)", static_cast<unsigned long long>(placed.index), position.get(),
                             placed.rotated ? Py_True : Py_False);
    });
}

const char* const POLYGON_SET_OPTIONS_DOC =
    "_polygon_set_options(threads=None, partition=None)\n--\n\n"
    "Internal use: sets the worker threads of polygon-set operations and path outlines (0 for every core) "
    "and whether polygon-set operands are split into groups that do not interact; None keeps a value. Returns "
    "the previous values.";

PyObject* polygon_set_options_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *threads = Py_None, *partition = Py_None;
    if (!parse_arguments(args, kwargs, "|OO:_polygon_set_options", {"threads", "partition"}, &threads, &partition))
        return nullptr;
    // A reference to shared state: the values set here apply to later operations, not just to one
    // call.
    ModuleState& state = module_state();
    // Built before anything changes, so the caller gets the old pair, which can be passed back to
    // restore it. If building it fails, the settings stay as they are.
    PyRef previous(Py_BuildValue("(IO)", state.geometry_threads, state.geometry_partition ? Py_True : Py_False));
    if (!previous) return nullptr;
    unsigned new_threads = state.geometry_threads;
    if (threads != Py_None) {
        const long value = PyLong_AsLong(threads);
        if (value == -1 && PyErr_Occurred()) return nullptr;
        // Accepts 0 to 4096. Negative values must be stopped before the conversion to unsigned,
        // which would make them huge.
        if (value < 0 || value > 4096) {
            PyErr_SetString(PyExc_ValueError, "'threads' is out of range.");
            return nullptr;
        }
        new_threads = unsigned(value);
    }
    int new_partition = state.geometry_partition;
    if (partition != Py_None) {
        new_partition = PyObject_IsTrue(partition);
        if (new_partition < 0) return nullptr;
    }
    // Assigned together after both arguments are accepted: threads=4 with a partition whose truth
    // test raises changes neither.
    state.geometry_threads = new_threads;
    state.geometry_partition = new_partition != 0;
    // Hands the reference to the caller; returning get() instead would let PyRef free the tuple on
    // exit.
    return previous.release();
}

}  // namespace

// Documented functions and underscored internal ones are kept in separate tables. LUMORA_METHOD is
// given functions with and without keyword arguments or an error handler.
LUMORA_FUNCTION_TABLE(geometry_functions,
    LUMORA_METHOD("boolean", boolean_function, BOOLEAN_DOC),
    LUMORA_METHOD("intersects", intersects_function, INTERSECTS_DOC),
    LUMORA_METHOD("offset", offset_function, OFFSET_DOC),
    LUMORA_METHOD("heal", heal_function, HEAL_DOC),
    LUMORA_METHOD("envelope", envelope_function, ENVELOPE_DOC))

LUMORA_FUNCTION_TABLE(internal_geometry_functions,
    LUMORA_METHOD("_pack_rectangles", pack_rectangles_function, PACK_RECTANGLES_DOC),
    LUMORA_METHOD("_polygon_set_options", polygon_set_options_function, POLYGON_SET_OPTIONS_DOC),
    LUMORA_METHOD("_triangulate", triangulate_function, TRIANGULATE_DOC))

}  // namespace lumo::py
