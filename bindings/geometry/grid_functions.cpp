/*
 * Rounds Python values to a grid and computes S bend lengths for the bindings. Three thin entry
 * points pass a rounding mode to one shared function, which turns the grid argument or the
 * configured grid into a step in integer database units, then tries the value as points, as
 * numbers and as a scalar. Rounding happens on integers, and results go back to user units as a
 * float or an array. The S bend function shares the length check with the grid argument and reads
 * the same configured grid.
 */
#include <cmath>

#include "base/config_settings.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "bindings/geometry/functions.h"
#include "geometry/grid_math.h"

namespace lumo::py {

namespace {

enum class Rounding { Nearest, Down, Up };

// Rounds one user value to a multiple of the step (database units). Values that cannot be expressed
// in 64-bit database units (infinities, NaN, beyond about 9.2e13) are returned unchanged.
double round_value(double value, int64_t step, Rounding rounding) {
    // A double outside the 64-bit range has no defined conversion to an integer, so this test has
    // to come before to_database.
    if (!database_representable(value)) return value;
    const int64_t units = to_database(value);
    // With a step of 5 units, a value of 12 units gives 10 for Nearest and Down and 15 for Up; -12
    // gives -15 for Down and -10 for Up.
    int64_t result = 0;
    switch (rounding) {
        case Rounding::Nearest: result = snap_coordinate(units, step); break;
        case Rounding::Down: result = grid_floor_value(units, step); break;
        case Rounding::Up: result = grid_ceil_value(units, step); break;
    }
    return from_database(result);
}

// Points: an (N, 2) array, a one-dimensional complex array or a sequence of complex numbers and pairs.
// False (with or without an error) for anything else, such as a one-dimensional real array.
bool parse_point_form(PyObject* value, std::vector<DoublePoint>& points) {
    // A real array such as [1.0, 2.0] is turned away before parse_points, so the caller reads it
    // as two numbers and not as one point.
    if (PyArray_Check(value) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) == 1 &&
        !is_complex_array(value))
        return false;
    // parse_points returns its list by value, so the Python error indicator is the only sign that
    // it failed.
    points = parse_points(value, "value", true);
    return !PyErr_Occurred();
}

// A length in user units of at least half a database unit, in database units: ValueError `too_small` below that,
// OverflowError "'name' is too large." beyond the database range.
bool step_length(PyObject* object, const char* name, const char* too_small, int64_t& out) {
    const double value = PyFloat_AsDouble(object);
    // -1.0 is both a legal float and the failure result of PyFloat_AsDouble; only a pending
    // exception tells them apart.
    if (value == -1.0 && PyErr_Occurred()) return false;
    // The comparison is negated so that NaN fails it too. Infinity passes here and is caught by
    // the range check below.
    if (!(value * double(DATABASE_UNIT) >= 0.5)) {
        PyErr_SetString(PyExc_ValueError, too_small);
        return false;
    }
    if (!database_representable(value)) {
        PyErr_Format(PyExc_OverflowError, "'%s' is too large.", name);
        return false;
    }
    out = to_database(value);
    return true;
}

// Arguments are checked in the order grid, multiple, product, and only then is the value looked
// at, so a bad grid is reported before a bad value.
PyObject* grid_function(PyObject* args, PyObject* kwargs, const char* format, Rounding rounding) {
    PyObject* value = nullptr;
    PyObject* grid_object = Py_None;
    int multiple = 1;
    if (!parse_arguments(args, kwargs, format, {"value", "grid", "multiple"}, &value, &grid_object, &multiple))
        return nullptr;
    // The configured grid is already in database units, while the argument is in user units and
    // goes through step_length, which overwrites this default only on success.
    int64_t grid = settings().grid;
    if (grid_object != Py_None && !step_length(grid_object, "grid", "'grid' must be greater than 0.", grid))
        return nullptr;
    if (multiple <= 0) {
        PyErr_SetString(PyExc_ValueError, "'multiple' must be greater than 0.");
        return nullptr;
    }
    // The 128-bit product cannot wrap: a grid of 2^62 units times 4 is 2^64, which 64 bits would
    // reduce to 0, but here it exceeds INT64_MAX and raises.
    const __int128 step128 = static_cast<__int128>(grid) * multiple;
    if (step128 > INT64_MAX) {
        PyErr_SetString(PyExc_OverflowError, "'grid' times 'multiple' is too large.");
        return nullptr;
    }
    const int64_t step = static_cast<int64_t>(step128);

    std::vector<DoublePoint> points;
    if (parse_point_form(value, points)) {
        for (auto& p : points) {
            p.x = round_value(p.x, step, rounding);
            p.y = round_value(p.y, step, rounding);
        }
        return points_to_array(points);
    }
    // The failed attempt may leave an exception pending. It has to be cleared, or the next attempt
    // would take it for its own failure.
    PyErr_Clear();
    std::vector<double> numbers;
    if (parse_doubles(value, "value", numbers)) {
        for (auto& v : numbers) v = round_value(v, step, rounding);
        return doubles_to_array(numbers);
    }
    PyErr_Clear();
    // None and a lone complex number skip the scalar attempt and end in the TypeError below.
    if (value != Py_None && !PyComplex_Check(value)) {
        const double scalar = PyFloat_AsDouble(value);
        if (!(scalar == -1.0 && PyErr_Occurred())) return PyFloat_FromDouble(round_value(scalar, step, rounding));
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_TypeError,
                    "Argument 'value' must be a scalar, sequence of scalars, or sequence of 2D coordinates.");
    return nullptr;
}

#define GRID_ARGS_DOC                                                                                 \
    "Args:\n"                                                                                         \
    "    value (float | Sequence[float] | Sequence[Sequence[float]]): Values or points to snap.\n"   \
    "    grid (float | None): Grid dimension. If None, the current grid is used.\n"                 \
    "    multiple (int): Snap to multiples of the grid.\n\n"                                         \
    "Returns:\n"                                                                                      \
    "    float | ndarray: Snapped value or values."

// CPython splits the text before the "--" line off as the signature shown by inspect and help; the
// rest becomes the docstring.
const char* const SNAP_TO_GRID_DOC =
    "snap_to_grid(value, grid=None, multiple=1)\n--\n\nSnap the value to the current grid.\n\n" GRID_ARGS_DOC;
const char* const GRID_FLOOR_DOC =
    "grid_floor(value, grid=None, multiple=1)\n--\n\nSnap the value to the current grid rounding towards "
    ":math:`-\\infty`.\n\n" GRID_ARGS_DOC;
const char* const GRID_CEIL_DOC =
    "grid_ceil(value, grid=None, multiple=1)\n--\n\nSnap the value to the current grid rounding towards "
    ":math:`+\\infty`.\n\n" GRID_ARGS_DOC;
const char* const S_BEND_LENGTH_DOC =
    "s_bend_length(offset, radius=None, meander=True)\n--\n\n"
    "Compute the ideal S bend length for a given offset and radius.\n\n"
    "Args:\n"
    "    offset (float): Lateral offset of the S bend.\n"
    "    radius (float | None): Bend radius. If None, ``config.default_kwargs[\"radius\"]`` is used.\n"
    "    meander (bool): Allow arcs above 90° for offsets between 2 and 4 radii.\n\n"
    "Returns:\n"
    "    float: Length of the S bend, rounded up to the grid.";

PyObject* snap_to_grid_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return grid_function(args, kwargs, "O|Oi:snap_to_grid", Rounding::Nearest);
}

PyObject* grid_floor_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return grid_function(args, kwargs, "O|Oi:grid_floor", Rounding::Down);
}

PyObject* grid_ceil_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return grid_function(args, kwargs, "O|Oi:grid_ceil", Rounding::Up);
}

PyObject* s_bend_length_function(PyObject*, PyObject* args, PyObject* kwargs) {
    double offset = 0;
    PyObject* radius_object = Py_None;
    int meander = 1;
    if (!parse_arguments(args, kwargs, "d|Op:s_bend_length", {"offset", "radius", "meander"}, &offset, &radius_object,
                         &meander))
        return nullptr;
    // Only the magnitude of the offset counts, so -3 and 3 give the same length. The limit lies
    // just under INT64_MAX, about 9.223e18, and NaN fails the negated comparison as well.
    if (!(std::fabs(offset) * double(DATABASE_UNIT) < 9.2e18)) {
        PyErr_SetString(PyExc_OverflowError, "'offset' is too large.");
        return nullptr;
    }
    const int64_t a = to_database(std::fabs(offset));
    // Owns the configured radius until the function returns, because radius_object only borrows
    // it.
    PyRef radius_default;
    if (radius_object == Py_None) {
        radius_default.reset(get_default_kwarg("radius", nullptr, true));
        if (!radius_default) return nullptr;
        radius_object = radius_default.get();
    }
    int64_t r = 0;
    // A radius below half a database unit gets the message about a positive radius, just like zero
    // or a negative one.
    if (!step_length(radius_object, "radius", "Arc radius must be positive.", r)) return nullptr;
    return PyFloat_FromDouble(from_database(ideal_s_bend_length(a, r, meander != 0, settings().grid)));
}

}  // namespace

LUMORA_FUNCTION_TABLE(grid_functions,
    LUMORA_METHOD("snap_to_grid", snap_to_grid_function, SNAP_TO_GRID_DOC),
    LUMORA_METHOD("grid_floor", grid_floor_function, GRID_FLOOR_DOC),
    LUMORA_METHOD("grid_ceil", grid_ceil_function, GRID_CEIL_DOC),
    LUMORA_METHOD("s_bend_length", s_bend_length_function, S_BEND_LENGTH_DOC))

}  // namespace lumo::py
