/*
 * Makes tapers, MMIs and measuring marks for Python callers. Each function takes the geometry
 * context, lets O& converters fill small holder structs, and passes the converted values to a
 * make_ function. The result goes back as one polygon or None, a list of structures, or a pair of
 * lists. A failing converter sets a Python error and returns 0, which ends the parse, so the make_
 * functions run only on converted arguments. The ruler and the Vernier scale also collect errors
 * in an ErrorHandler, which is checked before their results are wrapped.
 */
#include <cmath>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/none_refusal.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/type_registry.h"
#include "bindings/geometry/functions.h"
#include "bindings/geometry/structure.h"
#include "geometry/shapes.h"

namespace lumo::py {

namespace {

// One length for both values or a pair of lengths, in database units: a number that is not a complex
// number or an array gives both values (RuntimeError "Unable to get value from 'name'." when it does not
// convert), anything else is read as by PointArg, with its messages. `given` tells a converted value from a
// kept default.
struct LengthPairArg {
    const char* name;
    // Stays (0, 0) when None is kept, which the value alone cannot tell from a converted zero.
    IntPoint value{};
    // When true, None is accepted and acts like an omitted argument; when false, None goes on to
    // parse_vector2 as a required pair.
    bool none_keeps = false;
    bool given = false;
};

// Converter for the O& format: `holder` is the address that follows this function in the argument
// list. It returns 1 on success and 0 with a Python error set.
int length_pair_arg(PyObject* object, void* holder) {
    auto& arg = *static_cast<LengthPairArg*>(holder);
    if (object == Py_None && arg.none_keeps) return 1;
    DoublePoint pair;
    // Complex numbers and arrays can also pass PyNumber_Check, so they are picked out first;
    // otherwise 1+2j would be tried as a single length instead of being read as a pair.
    if (PyArray_Check(object) || PyComplex_Check(object) || !PyNumber_Check(object)) {
        pair = parse_vector2(object, arg.name, true);
        if (PyErr_Occurred()) return 0;
    } else {
        const double value = PyFloat_AsDouble(object);
        // -1.0 is both a legal result and the failure mark of PyFloat_AsDouble, so the error state
        // decides. A real -1.0 goes on to the conversion, while a failure has its error replaced
        // by one that names the argument.
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return fail_with_format(PyExc_RuntimeError, "Unable to get value from '%s'.", arg.name);
        }
        pair = {value, value};
    }
    // `given` is set only after the conversion to database units succeeds, so it never marks a
    // value that was refused.
    if (!point_to_database(pair, arg.name, arg.value)) return 0;
    arg.given = true;
    return 1;
}

// Keeps the order, x first and y second, which the callers use as start and end or as left and
// right.
IntPair pair_of(const LengthPairArg& arg) { return {arg.value.x, arg.value.y}; }

// The made polygon, or None when there is none.
PyObject* polygon_or_none(std::shared_ptr<Polygon> polygon) {
    // An empty pointer is a normal outcome here and becomes None without an error being set.
    if (!polygon) Py_RETURN_NONE;
    return to_python(std::move(polygon));
}

// Port counts for both sides or one per side: an integer, a complex number (parts truncated toward zero)
// or a sequence of 2 integers.
struct PortCountsArg {
    const char* name;
    // Entry 0 is the count for the left side and entry 1 the count for the right side.
    IntPair value{};
};

// O& converter like length_pair_arg, but for plain counts, so no unit conversion takes place. Its
// three branches are tried in order: complex number, single integer, then sequence.
int port_counts_arg(PyObject* object, void* holder) {
    auto& arg = *static_cast<PortCountsArg*>(holder);
    if (refuse_none(object, arg.name)) return 0;
    // This test must come before the PyNumber_Check branch, which a complex number would also
    // enter and then fail in as an integer.
    if (PyComplex_Check(object)) {
        const double real = PyComplex_RealAsDouble(object), imag = PyComplex_ImagAsDouble(object);
        // The bound lies just under 2^63 (about 9.22e18), so both casts below are defined. Writing
        // the test as a negated "less than" also refuses NaN, for which every such comparison is
        // false. A value of 3.7+2j passes and gives (3, 2).
        if (!(std::fabs(real) < 9.2e18 && std::fabs(imag) < 9.2e18)) {
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", arg.name);
            return 0;
        }
        arg.value = {int64_t(real), int64_t(imag)};
        return 1;
    }
    // Arrays can pass PyNumber_Check too; keeping them out sends an array of two counts to the
    // sequence branch.
    if (!PyArray_Check(object) && PyNumber_Check(object)) {
        const long long value = PyLong_AsLongLong(object);
        // -1 may be a real value or a failure, so the error state is checked as well. An integer
        // too large for 64 bits also ends here, its overflow error replaced by the message with
        // the argument name.
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", arg.name);
            return 0;
        }
        arg.value = {value, value};
        return 1;
    }
    // The callback returns true for a good item; item_parse_failure runs only when the item gave
    // -1 with an error set, and its result then becomes the callback's.
    return read_items_of_count(object, arg.name, 2, [&](PyObject* item, std::size_t i) {
        arg.value[i] = PyLong_AsLongLong(item);
        return !(arg.value[i] == -1 && PyErr_Occurred()) || item_parse_failure(arg.name, i);
    });
}

const char* const CROSS_DOC =
    "cross(arm_length, arm_width)\n--\n\n"
    "Create an equal-armed cross.\n\n"
    "Args:\n"
    "    arm_length (float): Distance from the center to the tip of each arm.\n"
    "    arm_width (float): Width of the arms.\n\n"
    "Returns:\n"
    "    Polygon: Cross polygon.";

// Both lengths are already in database units when make_cross gets them, and a missing polygon is
// returned as None.
PyObject* cross_function(PyObject*, PyObject* args, PyObject* kwargs) {
    const GeometryContext context = geometry_context();
    LengthArg arm_length{"arm_length"}, arm_width{"arm_width"};
    if (!parse_arguments(args, kwargs, "O&O&:cross", {"arm_length", "arm_width"}, length_arg, &arm_length, length_arg,
                         &arm_width))
        return nullptr;
    return polygon_or_none(make_cross(arm_length.value, arm_width.value, context));
}

const char* const LINEAR_TAPER_DOC =
    "linear_taper(length, widths)\n--\n\n"
    "Create a linear taper.\n\n"
    "Args:\n"
    "    length (float): Taper length along the x axis.\n"
    "    widths (float | Sequence[float] | complex): Widths at the start (x = 0) and at the end (x = length); "
    "a single number for both.\n\n"
    "Returns:\n"
    "    Polygon: Taper polygon.";

// The first width belongs to x = 0 and the second to x = length; a single number gives both ends
// the same width.
PyObject* linear_taper_function(PyObject*, PyObject* args, PyObject* kwargs) {
    const GeometryContext context = geometry_context();
    LengthArg length{"length"};
    LengthPairArg widths{"widths"};
    if (!parse_arguments(args, kwargs, "O&O&:linear_taper", {"length", "widths"}, length_arg, &length, length_pair_arg,
                         &widths))
        return nullptr;
    return polygon_or_none(make_linear_taper(length.value, pair_of(widths), context));
}

const char* const RULER_DOC =
    "ruler(unit, minor_marker_length, marker_width, num_markers=11, medium_marker_steps=5, medium_marker_length=0, "
    "major_marker_steps=10, major_marker_length=0, triangular_marker=False)\n--\n\n"
    "Create a ruler.\n\n"
    "Args:\n"
    "    unit (float): Distance between markers.\n"
    "    minor_marker_length (float): Length of the minor markers.\n"
    "    marker_width (float): Width of all markers.\n"
    "    num_markers (int): Number of marker positions.\n"
    "    medium_marker_steps (int): Positions between medium markers (0 for none).\n"
    "    medium_marker_length (float): Length of the medium markers; 0 means 1.5 times the minor length.\n"
    "    major_marker_steps (int): Positions between major markers (0 for none).\n"
    "    major_marker_length (float): Length of the major markers; 0 means twice the minor length.\n"
    "    triangular_marker (bool): Use triangles instead of rectangles.\n\n"
    "Returns:\n"
    "    list[Rectangle | Polygon]: Ruler markers.";

PyObject* ruler_function(PyObject*, PyObject* args, PyObject* kwargs) {
    const GeometryContext context = geometry_context();
    LengthArg unit{"unit"}, marker_width{"marker_width"};
    // The marker lengths stay in user units during the parse, unlike unit and marker_width,
    // because the defaults below are multiples of the minor length. Converting first would apply
    // the factor 1.5 to an already rounded number.
    FiniteArg minor{"minor_marker_length"}, medium{"medium_marker_length"}, major{"major_marker_length"};
    int num_markers = 11, medium_steps = 5, major_steps = 10, triangular = 0;
    if (!parse_arguments(args, kwargs, "O&O&O&|iiO&iO&p:ruler",
                         {"unit", "minor_marker_length", "marker_width", "num_markers", "medium_marker_steps",
                          "medium_marker_length", "major_marker_steps", "major_marker_length", "triangular_marker"},
                         length_arg, &unit, finite_arg, &minor, length_arg, &marker_width, &num_markers, &medium_steps,
                         finite_arg, &medium, &major_steps, finite_arg, &major, &triangular))
        return nullptr;
    // Unset lengths follow the minor one, in user units.
    if (medium.value == 0.0) medium.value = 1.5 * minor.value;
    // The tests look at the value, so an explicit 0 acts like an omitted argument. A minor length
    // of 2 gives 3 for the medium and 4 for the major markers.
    if (major.value == 0.0) major.value = 2.0 * minor.value;
    int64_t major_length, medium_length, minor_length;
    // Conversion waits until the defaults are filled in, so a derived length is checked like a
    // given one. A failure is reported under the name of the length that failed, even if the
    // caller left it out.
    if (!length_to_database(major.value, major.name, major_length) ||
        !length_to_database(medium.value, medium.name, medium_length) ||
        !length_to_database(minor.value, minor.name, minor_length))
        return nullptr;
    ErrorHandler error;
    // Steps and lengths go major first, then medium, then minor, the reverse of the Python
    // signature. They are neighbouring integers, so the compiler would not notice a swap.
    const Structures markers = make_ruler(unit.value, num_markers, major_steps, medium_steps, major_length,
                                          medium_length, minor_length, marker_width.value, triangular > 0, context,
                                          error);
    // Errors from make_ruler sit in `error` and not in the Python state, so they must be raised
    // here before a list is built.
    if (raise_errors(error)) return nullptr;
    return structures_to_list(markers);
}

const char* const VERNIER_SCALE_DOC =
    "vernier_scale(unit, marker_length, marker_width, divider=10, gap=0, triangular_marker=False)\n--\n\n"
    "Create a Vernier scale.\n\n"
    "The main scale lies above the x axis with markers every ``unit``; the secondary scale lies below it with "
    "markers every ``unit * (divider - 1) / divider``, so the scale resolves ``unit / divider``.\n\n"
    "Args:\n"
    "    unit (float): Marker pitch of the main scale.\n"
    "    marker_length (float): Length of every marker.\n"
    "    marker_width (float): Width of every marker.\n"
    "    divider (int): Resolution divider.\n"
    "    gap (float): Distance between the two scales.\n"
    "    triangular_marker (bool): Use triangles instead of rectangles.\n\n"
    "Returns:\n"
    "    tuple[list[Rectangle | Polygon], list[Rectangle | Polygon]]: Main and secondary scale markers.";

// Unlike in the ruler, every length is converted during the parse, since none is derived from
// another. A gap that is left out keeps the holder's default.
PyObject* vernier_scale_function(PyObject*, PyObject* args, PyObject* kwargs) {
    const GeometryContext context = geometry_context();
    LengthArg unit{"unit"}, marker_length{"marker_length"}, marker_width{"marker_width"}, gap{"gap"};
    int divider = 10, triangular = 0;
    if (!parse_arguments(args, kwargs, "O&O&O&|iO&p:vernier_scale",
                         {"unit", "marker_length", "marker_width", "divider", "gap", "triangular_marker"}, length_arg,
                         &unit, length_arg, &marker_length, length_arg, &marker_width, &divider, length_arg, &gap,
                         &triangular))
        return nullptr;
    ErrorHandler error;
    const VernierMarkers markers =
        make_vernier_scale(unit.value, divider, marker_length.value, marker_width.value, gap.value, triangular > 0,
                           context, error);
    if (raise_errors(error)) return nullptr;
    PyRef result(PyTuple_New(2));
    if (!result) return nullptr;
    // Slot 0 takes the main scale and slot 1 the secondary one, the order that callers unpack.
    for (Py_ssize_t i = 0; i < 2; i++) {
        PyObject* list = structures_to_list(i == 0 ? markers.main : markers.secondary);
        // `result` still owns the tuple, so an early return also frees a list already stored in
        // it.
        if (!list) return nullptr;
        // PyTuple_SET_ITEM takes over the reference to the list, so it must not be released here
        // as well.
        PyTuple_SET_ITEM(result.get(), i, list);
    }
    return result.release();
}

const char* const MMI_DOC =
    "mmi(length, width, num_ports, port_length, port_width, tapered_width=None, port_separation=None)\n--\n\n"
    "Create an MxN MMI.\n\n"
    "Arguments ``num_ports``, ``port_separation``, ``port_length``, ``port_width`` and ``tapered_width`` accept "
    "a sequence of 2 values (for the left and right sides) or a single value (for both sides).\n\n"
    "Args:\n"
    "    length (float): Length of the multimode section along the x axis.\n"
    "    width (float): Width of the multimode section.\n"
    "    num_ports (int | Sequence[int]): Number of ports on each side.\n"
    "    port_length (float | Sequence[float]): Length of the port sections.\n"
    "    port_width (float | Sequence[float]): Width of the ports at their outer end.\n"
    "    tapered_width (float | Sequence[float] | None): Width of the port sections at the multimode section; "
    "``None`` means equal to ``port_width``.\n"
    "    port_separation (float | Sequence[float] | None): Distance between port centers; ``None`` spaces the "
    "ports by ``width / num_ports``.\n\n"
    "Returns:\n"
    "    list[Rectangle | Polygon]: MMI structures.";

PyObject* mmi_function(PyObject*, PyObject* args, PyObject* kwargs) {
    const GeometryContext context = geometry_context();
    LengthArg length{"length"}, width{"width"};
    PortCountsArg counts{"num_ports"};
    LengthPairArg port_length{"port_length"}, port_width{"port_width"};
    // Only these two pairs accept None; for the other pairs it is parsed as a value.
    LengthPairArg tapered_width{"tapered_width", {}, true}, separation{"port_separation", {}, true};
    if (!parse_arguments(args, kwargs, "O&O&O&O&O&|O&O&:mmi",
                         {"length", "width", "num_ports", "port_length", "port_width", "tapered_width",
                          "port_separation"}, length_arg, &length, length_arg, &width, port_counts_arg, &counts,
                         length_pair_arg, &port_length, length_pair_arg, &port_width, length_pair_arg, &tapered_width,
                         length_pair_arg, &separation))
        return nullptr;
    // The choice rests on `given` and not on the value, so an explicit 0 is passed on as 0. With
    // port_width (2, 3) and no tapered_width, the tapered widths are (2, 3) too.
    const IntPair tapered = tapered_width.given ? pair_of(tapered_width) : pair_of(port_width);
    // A separation that is None or left out arrives as (0, 0), the same as an explicit 0, so
    // make_mmi cannot tell these apart.
    return structures_to_list(make_mmi(length.value, width.value, counts.value, pair_of(port_length),
                                       pair_of(port_width), tapered, pair_of(separation), context));
}

}  // namespace

// Each row ties a Python name to its function and help text. The same name follows the colon in
// that function's format string, where argument errors take it from, so a rename has to change
// both.
LUMORA_FUNCTION_TABLE(shape_functions,
    LUMORA_METHOD("linear_taper", linear_taper_function, LINEAR_TAPER_DOC),
    LUMORA_METHOD("mmi", mmi_function, MMI_DOC))

LUMORA_FUNCTION_TABLE(mark_functions,
    LUMORA_METHOD("cross", cross_function, CROSS_DOC),
    LUMORA_METHOD("vernier_scale", vernier_scale_function, VERNIER_SCALE_DOC),
    LUMORA_METHOD("ruler", ruler_function, RULER_DOC))

}  // namespace lumo::py
