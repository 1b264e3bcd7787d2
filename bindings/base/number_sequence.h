#pragma once

// The steps every reader of a sequence of numbers takes (parse_doubles, parse_int64s).

#include <cstddef>
#include <vector>

#include "bindings/base/converters.h"
#include "bindings/base/numpy_vector.h"

namespace lumo::py {

// A 1-D numeric array (converted to `typenum`) or a sequence of numbers, text refused, as values of `T`.
// What differs between the readers comes as functions: `exact(object, values)` reads a list or tuple in
// place (false, values empty, when it does not apply); `items(object, accepted, message, name)` takes the
// items of a sequence (see checked_sequence_items); `number(item, name, index, value)` reads one (false with
// the Python error set). None gives TypeError "'name' cannot be 'None'." when `required` (no values either
// way), an item that is an array of one or more dimensions RuntimeError "Cannot convert array 'name[i]' to
// number.". Empty on failure.
template <class T, class Exact, class Items, class Number>
std::vector<T> parse_number_sequence(PyObject* object, const char* name, bool required, int typenum, Exact exact,
                                     Items items_of, Number number) {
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

}  // namespace lumo::py
