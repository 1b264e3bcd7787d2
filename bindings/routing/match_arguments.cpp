#include "bindings/routing/match_arguments.h"

#include "bindings/base/converters.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/number_sequence.h"
#include "bindings/base/numpy_vector.h"
#include "routing/matching/geometric_matching.h"

namespace lumo::py {

bool parse_straight_index(PyObject* object, StraightIndex& index) {
    if (PyNumber_Check(object)) {
        const double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) return false;
        index.x = index.y = value;
        return true;
    }
    double x = 0, y = 0;
    if (PyTuple_Check(object) && PyArg_ParseTuple(object, "dd", &x, &y)) {
        index.x = x;
        index.y = y;
        return true;
    }
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "A straight index must be a number or a pair of numbers (x, y).");
    return false;
}

namespace {

// The value of a plain int of at most one digit.
bool compact_int(PyObject* object, long long& value) {
#if PY_VERSION_HEX >= 0x030C0000
    auto* number = reinterpret_cast<PyLongObject*>(object);
    if (!PyUnstable_Long_IsCompact(number)) return false;
    value = PyUnstable_Long_CompactValue(number);
    return true;
#else
    const Py_ssize_t size = Py_SIZE(object);
    if (size < -1 || size > 1) return false;
    value = size == 0 ? 0 : size * static_cast<long long>(reinterpret_cast<PyLongObject*>(object)->ob_digit[0]);
    return true;
#endif
}

// A list or tuple of plain ints that fit 64 bits, read in place (such items run no Python code). False
// (values left empty, no error set) when an item is anything else; the general path then reports it.
bool exact_int64s(PyObject* object, std::vector<int64_t>& values) {
    if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(object);
    PyObject** items = PySequence_Fast_ITEMS(object);
    values.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        long long value = -1;
        if (PyLong_CheckExact(items[i]) && !compact_int(items[i], value)) value = PyLong_AsLongLong(items[i]);
        if (value == -1 && (!PyLong_CheckExact(items[i]) || PyErr_Occurred())) {
            PyErr_Clear();
            values.clear();
            return false;
        }
        values[std::size_t(i)] = value;
    }
    return true;
}

// An item of parse_int64s: errors other than a failed conversion (MemoryError) are kept.
bool read_int64(PyObject* item, const char* name, std::size_t index, int64_t& value) {
    value = PyLong_AsLongLong(item);
    return !(value == -1 && PyErr_Occurred()) || item_value_failure(name, index);
}

}  // namespace

std::vector<int64_t> parse_int64s(PyObject* object, const char* name, bool required) {
    // Errors other than a TypeError from the items are kept too.
    return parse_number_sequence<int64_t, exact_int64s, checked_sequence_items, read_int64>(object, name, required,
                                                                                             NPY_INT64);
}

bool parse_int32s(PyObject* object, const char* name, std::vector<int32_t>& values, Py_ssize_t& wide) {
    wide = -1;
    // Plain ints of one digit (30 bits) always fit.
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(object);
        PyObject** items = PySequence_Fast_ITEMS(object);
        values.resize(static_cast<std::size_t>(n));
        Py_ssize_t i = 0;
        for (long long value = 0; i < n && PyLong_CheckExact(items[i]) && compact_int(items[i], value); i++)
            values[std::size_t(i)] = static_cast<int32_t>(value);
        if (i == n) return true;
    }
    auto narrow = [&](const int64_t* data, std::size_t n) {
        values.resize(n);
        int32_t* out = values.data();
        bool fits = true;
        for (std::size_t i = 0; i < n; i++) {
            const int64_t value = data[i];
            out[i] = static_cast<int32_t>(value);
            fits &= value == static_cast<int32_t>(value);
        }
        if (fits) return;
        for (std::size_t i = 0; i < n; i++)
            if (values[i] != data[i]) {
                if (wide < 0) wide = Py_ssize_t(i);
                values[i] = 0;
            }
    };
    PyRef array(as_numpy_array(object, NPY_INT64, 1));
    if (array) {
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        narrow(static_cast<const int64_t*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)));
        return true;
    }
    const std::vector<int64_t> wide_values = parse_int64s(object, name, true);
    if (PyErr_Occurred()) return false;
    narrow(wide_values.data(), wide_values.size());
    return true;
}

std::vector<double> parse_match_values(PyObject* object, const char* name) {
    if (!object || object == Py_None) return {};
    // Arrays pass the number check; they are read as sequences.
    if (!PyArray_Check(object) && PyNumber_Check(object)) {
        const double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) return {};
        return {value};
    }
    return parse_doubles(object, name, false);
}

PyObject* doubles_to_tuple(const std::vector<double>& values) { return tuple_of(values, PyFloat_FromDouble); }

}  // namespace lumo::py
