#include <cmath>

#include "bindings/base/converters.h"
#include "bindings/geometry/functions.h"
#include "bindings/base/numpy_api.h"
#include "bindings/geometry/structure.h"
#include "geometry/shapes.h"

namespace lumo::py {

namespace {

// Both values of a length pair in database units.
bool pair_to_database(const lumo::DoublePoint& pair, const char* name, lumo::IntPair& out) {
    return length_to_database(pair.x, name, out[0]) && length_to_database(pair.y, name, out[1]);
}

// A port count for both sides or one per side: an integer, a complex number or a sequence of 2 integers.
lumo::IntPair parse_port_counts(PyObject* object, const char* name) {
    if (object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return {0, 0};
    }
    if (PyComplex_Check(object)) {
        const double real = PyComplex_RealAsDouble(object), imag = PyComplex_ImagAsDouble(object);
        if (!(std::fabs(real) < 9.2e18 && std::fabs(imag) < 9.2e18)) {
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return {0, 0};
        }
        return {int64_t(real), int64_t(imag)};
    }
    if (!PyArray_Check(object) && PyNumber_Check(object)) {
        const long long value = PyLong_AsLongLong(object);
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return {0, 0};
        }
        return {value, value};
    }
    if (!PySequence_Check(object) || PySequence_Size(object) != 2) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, std::size_t(2));
        return {0, 0};
    }
    lumo::IntPair counts{0, 0};
    for (Py_ssize_t i = 0; i < 2; i++) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item) return {0, 0};
        counts[i] = PyLong_AsLongLong(item.get());
        if (counts[i] == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zu]'.", name, std::size_t(i));
            return {0, 0};
        }
    }
    return counts;
}

}  // namespace

const char* const cross_function_doc =
    "cross(arm_length, arm_width)\n--\n\n"
    "Create an equal-armed cross.\n\n"
    "Args:\n"
    "    arm_length (float): Distance from the center to the tip of each arm.\n"
    "    arm_width (float): Width of the arms.\n\n"
    "Returns:\n"
    "    Polygon: Cross polygon.";

PyObject* cross_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"arm_length", "arm_width", nullptr};
    double arm_length = 0.0, arm_width = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dd:cross", const_cast<char**>(keywords), &arm_length, &arm_width))
        return nullptr;
    int64_t length, width;
    if (!length_to_database(arm_length, "arm_length", length) || !length_to_database(arm_width, "arm_width", width))
        return nullptr;
    auto polygon = lumo::make_cross(length, width);
    if (!polygon) Py_RETURN_NONE;
    return to_python(std::move(polygon));
}

const char* const linear_taper_function_doc =
    "linear_taper(length, widths)\n--\n\n"
    "Create a linear taper.\n\n"
    "Args:\n"
    "    length (float): Taper length along the x axis.\n"
    "    widths (float | Sequence[float] | complex): Widths at the start (x = 0) and at the end (x = length); "
    "a single number for both.\n\n"
    "Returns:\n"
    "    Polygon: Taper polygon.";

PyObject* linear_taper_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"length", "widths", nullptr};
    double length_value = 0.0;
    PyObject* widths_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dO:linear_taper", const_cast<char**>(keywords), &length_value,
                                     &widths_object))
        return nullptr;
    const lumo::DoublePoint widths_value = parse_scalar_or_vector2(widths_object, "widths", true);
    if (PyErr_Occurred()) return nullptr;
    lumo::IntPair widths;
    int64_t length;
    if (!pair_to_database(widths_value, "widths", widths) || !length_to_database(length_value, "length", length))
        return nullptr;
    auto polygon = lumo::make_linear_taper(length, widths);
    if (!polygon) Py_RETURN_NONE;
    return to_python(std::move(polygon));
}

const char* const ruler_function_doc =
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
    static const char* keywords[] = {"unit",
                                     "minor_marker_length",
                                     "marker_width",
                                     "num_markers",
                                     "medium_marker_steps",
                                     "medium_marker_length",
                                     "major_marker_steps",
                                     "major_marker_length",
                                     "triangular_marker",
                                     nullptr};
    double unit = 0.0, minor_length = 0.0, marker_width = 0.0, medium_length = 0.0, major_length = 0.0;
    int num_markers = 11, medium_steps = 5, major_steps = 10, triangular = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddd|iididp:ruler", const_cast<char**>(keywords), &unit,
                                     &minor_length, &marker_width, &num_markers, &medium_steps, &medium_length,
                                     &major_steps, &major_length, &triangular))
        return nullptr;
    if (medium_length == 0.0) medium_length = 1.5 * minor_length;
    if (major_length == 0.0) major_length = 2.0 * minor_length;
    int64_t width, major, medium, minor, pitch;
    if (!length_to_database(marker_width, "marker_width", width) ||
        !length_to_database(major_length, "major_marker_length", major) ||
        !length_to_database(medium_length, "medium_marker_length", medium) ||
        !length_to_database(minor_length, "minor_marker_length", minor) || !length_to_database(unit, "unit", pitch))
        return nullptr;
    return structures_to_list(
        lumo::make_ruler(pitch, num_markers, major_steps, medium_steps, major, medium, minor, width, triangular > 0));
}

const char* const vernier_scale_function_doc =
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

PyObject* vernier_scale_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"unit", "marker_length", "marker_width", "divider", "gap", "triangular_marker",
                                     nullptr};
    double unit = 0.0, marker_length = 0.0, marker_width = 0.0, gap = 0.0;
    int divider = 10, triangular = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddd|idp:vernier_scale", const_cast<char**>(keywords), &unit,
                                     &marker_length, &marker_width, &divider, &gap, &triangular))
        return nullptr;
    PyRef result(PyTuple_New(2));
    if (!result) return nullptr;
    int64_t gap_units, width, length, pitch;
    if (!length_to_database(gap, "gap", gap_units) || !length_to_database(marker_width, "marker_width", width) ||
        !length_to_database(marker_length, "marker_length", length) || !length_to_database(unit, "unit", pitch))
        return nullptr;
    const lumo::VernierMarkers markers =
        lumo::make_vernier_scale(pitch, divider, length, width, gap_units, triangular > 0);
    for (Py_ssize_t i = 0; i < 2; i++) {
        PyObject* list = structures_to_list(i == 0 ? markers.main : markers.secondary);
        if (!list) return nullptr;
        PyTuple_SET_ITEM(result.get(), i, list);
    }
    return result.release();
}

const char* const mmi_function_doc =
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
    static const char* keywords[] = {"length",     "width",         "num_ports",       "port_length",
                                     "port_width", "tapered_width", "port_separation", nullptr};
    double length_value = 0.0, width_value = 0.0;
    PyObject *counts_object, *length_object, *width_object, *tapered_object = Py_None, *separation_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddOOO|OO:mmi", const_cast<char**>(keywords), &length_value,
                                     &width_value, &counts_object, &length_object, &width_object, &tapered_object,
                                     &separation_object))
        return nullptr;
    const lumo::IntPair counts = parse_port_counts(counts_object, "num_ports");
    if (PyErr_Occurred()) return nullptr;
    const lumo::DoublePoint port_length = parse_scalar_or_vector2(length_object, "port_length", true);
    if (PyErr_Occurred()) return nullptr;
    const lumo::DoublePoint port_width = parse_scalar_or_vector2(width_object, "port_width", true);
    if (PyErr_Occurred()) return nullptr;
    const lumo::DoublePoint tapered_width =
        tapered_object == Py_None ? port_width : parse_scalar_or_vector2(tapered_object, "tapered_width", true);
    if (PyErr_Occurred()) return nullptr;
    const lumo::DoublePoint separation = parse_scalar_or_vector2(separation_object, "port_separation", false);
    if (PyErr_Occurred()) return nullptr;
    lumo::IntPair lengths, widths, tapered, separations;
    int64_t width, length;
    if (!pair_to_database(port_length, "port_length", lengths) || !pair_to_database(port_width, "port_width", widths) ||
        !pair_to_database(tapered_width, "tapered_width", tapered) ||
        !pair_to_database(separation, "port_separation", separations) ||
        !length_to_database(width_value, "width", width) || !length_to_database(length_value, "length", length))
        return nullptr;
    return structures_to_list(lumo::make_mmi(length, width, counts, lengths, widths, tapered, separations));
}

std::span<const PyMethodDef> shape_functions() {
    static const PyMethodDef functions[] = {
        LUMORA_METHOD("linear_taper", linear_taper_function, linear_taper_function_doc),
        LUMORA_METHOD("mmi", mmi_function, mmi_function_doc),
        LUMORA_METHOD("cross", cross_function, cross_function_doc),
        LUMORA_METHOD("vernier_scale", vernier_scale_function, vernier_scale_function_doc),
        LUMORA_METHOD("ruler", ruler_function, ruler_function_doc),
    };
    return functions;
}

}  // namespace lumo::py
