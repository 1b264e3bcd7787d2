#pragma once

// The steps the readers of sequences of numbers share (parse_doubles, parse_int64s, complex sequences).

#include <cstddef>
#include <vector>

#include "bindings/base/converters.h"
#include "bindings/base/numpy_vector.h"

namespace lumo::py {

// Item `index` of the number sequence `name` that is an array of one or more dimensions: true with
// RuntimeError "Cannot convert array 'name[index]' to <number>." (`number` "number" or "complex number").
inline bool refuse_array_item(PyObject* item, const char* name, std::size_t index, const char* number) {
    if (!PyArray_Check(item) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(item)) < 1) return false;
    PyErr_Format(PyExc_RuntimeError, "Cannot convert array '%s[%zu]' to %s.", name, index, number);
    return true;
}

// A 1-D numeric array (converted to `typenum`) or a sequence of numbers, text refused, as values of `T`.
// What differs between the readers comes as functions: `exact(object, values)` reads a list or tuple in
// place (false, values empty, when it does not apply); `items(object, accepted, message, name)` takes the
// items of a sequence (see checked_sequence_items); `number(item, name, index, value)` reads one (false with
// the Python error set). None gives TypeError "'name' cannot be 'None'." when `required` (no values either
// way), an item that is an array of one or more dimensions RuntimeError "Cannot convert array 'name[i]' to
// number.". Empty on failure.
template <class T, auto exact, auto items_of, auto number>
std::vector<T> parse_number_sequence(PyObject* object, const char* name, bool required, int typenum) {
    std::vector<T> result;
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return result;
    }
    if (numpy_vector(object, typenum, result) || exact(object, result)) return result;
    PyRef items(items_of(object, PySequence_Check(object) && !PyUnicode_Check(object),
                         "'%s' must be a sequence of numbers.", name));
    if (!items) return result;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    result.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        T value;
        if (refuse_array_item(item, name, std::size_t(i), "number") || !number(item, name, std::size_t(i), value))
            return {};
        result.push_back(value);
    }
    return result;
}

// Appends the items of a sequence, read by index, as complex numbers: RuntimeError "Cannot convert array
// 'name[i]' to complex number." for an array item, `failure(name, i)` for an item that does not convert.
// False with the Python error set (errors of the sequence itself are kept as they are).
template <class Values>
bool append_complex_items(PyObject* sequence, const char* name, Values& out,
                          Failure (*failure)(const char*, std::size_t)) {
    const Py_ssize_t size = PySequence_Size(sequence);
    if (size < 0) return false;
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; i++) {
        PyRef item(PySequence_GetItem(sequence, i));
        if (!item || refuse_array_item(item.get(), name, std::size_t(i), "complex number")) return false;
        const Py_complex value = PyComplex_AsCComplex(item.get());
        if (value.real == -1.0 && PyErr_Occurred()) return failure(name, std::size_t(i));
        out.emplace_back(value.real, value.imag);
    }
    return true;
}

}  // namespace lumo::py
