// _manhatan_path: vertices of an axis-parallel polyline through waypoints.

#include <climits>
#include <vector>

#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/routing/functions.h"
#include "routing/builder/manhattan_path.h"

namespace lumo::py {

namespace {

// A C int, with the messages of the "i" argument format.
bool int_argument(PyObject* object, int& out) {
    const long value = PyLong_AsLong(object);
    // PyLong_AsLong returns -1 both for a failure and for a real -1, so the error state decides
    // between them.
    if (value == -1 && PyErr_Occurred()) return false;
    // Needed where long is wider than int: 2147483648 converts without error there, yet would not
    // survive the cast to int below.
    if (value > INT_MAX || value < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError,
                        value > INT_MAX ? "signed integer is greater than maximum" : "signed integer is less than minimum");
        return false;
    }
    out = int(value);
    return true;
}

// Conversion errors of parse_doubles, after which the waypoints are read as points.
bool conversion_error() {
    // RecursionError derives from RuntimeError, so it is excluded by name; it and errors such as
    // MemoryError reach the caller instead of starting a second parse.
    return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
           (PyErr_ExceptionMatches(PyExc_RuntimeError) && !PyErr_ExceptionMatches(PyExc_RecursionError));
}

const char* const MANHATTAN_PATH_DOC = "_manhatan_path(*args)\n--\n\nInternal use.";

// _manhatan_path(center1, center2, start_axis, end_axis, waypoints): the (N, 2) vertices.
PyObject* manhattan_path_function(PyObject*, PyObject* args) {
    // PyTuple_GET_ITEM does no bounds check, so the size must be settled before an item is read.
    if (PyTuple_GET_SIZE(args) != 5) return fail_with(PyExc_RuntimeError, "Expected 5 arguments.");
    ManhattanPathRequest request;
    const DoublePoint from = parse_vector2(PyTuple_GET_ITEM(args, 0), "center1", true);
    // The parser returns a plain point, so only the error state shows that it failed; it is tested
    // before the point is converted.
    if (PyErr_Occurred() || !point_to_database(from, "center1", request.from)) return nullptr;
    const DoublePoint to = parse_vector2(PyTuple_GET_ITEM(args, 1), "center2", true);
    if (PyErr_Occurred() || !point_to_database(to, "center2", request.to)) return nullptr;
    if (!int_argument(PyTuple_GET_ITEM(args, 2), request.start_axis) ||
        !int_argument(PyTuple_GET_ITEM(args, 3), request.end_axis))
        return nullptr;

    PyObject* waypoints = PyTuple_GET_ITEM(args, 4);
    // Flat numbers are tried first. The error of a failed attempt must be cleared before
    // parse_points runs, or the check after that call would take the old error for a new one.
    std::vector<double> values = parse_doubles(waypoints, "waypoints", false);
    if (PyErr_Occurred()) {
        if (!conversion_error()) return nullptr;
        PyErr_Clear();
        const std::vector<DoublePoint> points = parse_points(waypoints, "waypoints", false);
        if (PyErr_Occurred() || !points_to_database(points, "waypoints", request.points)) return nullptr;
        // Tells the builder that the waypoints are in request.points; on the other branch they are
        // in request.values, one entry per number.
        request.point_waypoints = true;
    } else {
        request.values.resize(values.size());
        for (std::size_t i = 0; i < values.size(); i++)
            if (!length_to_database(values[i], "waypoints", request.values[i])) return nullptr;
    }

    const ManhattanPath path = manhattan_path(request);
    // PyErr_WarnEx returns -1 when a warnings filter turns the warning into an exception; the
    // finished path is then dropped and the exception raised. Level 2 attributes the warning to
    // the caller of the Python code that called this function.
    for (const IntPoint& vertex : path.skipped)
        if (PyErr_WarnEx(PyExc_RuntimeWarning, skipped_point_message(vertex).c_str(), 2) < 0) return nullptr;
    return grid_points_to_array(path.vertices);
}

}  // namespace

LUMORA_FUNCTION_TABLE(manhattan_path_functions,
    LUMORA_METHOD("_manhatan_path", manhattan_path_function, MANHATTAN_PATH_DOC))

}  // namespace lumo::py
