#pragma once

// Values of one-dimensional numpy arrays copied into vectors (see as_numpy_array in converters.h).

#include <vector>

#include "bindings/base/converters.h"
#include "bindings/base/numpy_api.h"

namespace lumo::py {

// The values of a one-dimensional numeric array converted (safely) to `typenum`, the element type of T, in
// `out`; false without an error for anything else (out left as it was).
template <class T>
bool copy_array_values(PyObject* object, int typenum, std::vector<T>& out) {
    PyRef array(as_numpy_array(object, typenum, 1));
    if (!array) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    const auto* data = static_cast<const T*>(PyArray_DATA(a));
    out.assign(data, data + PyArray_DIM(a, 0));
    return true;
}

}  // namespace lumo::py
