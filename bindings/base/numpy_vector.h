#pragma once

// The values of a one-dimensional numeric numpy array, copied into a vector.

#include "bindings/base/converters.h"
#include "bindings/base/numpy_api.h"

namespace lumo::py {

// `object` converted by as_numpy_array to `typenum` with one dimension (`typenum` must match the vector's
// values) into `out`: true. False, leaving `out` as it was, for anything as_numpy_array does not convert.
template <class Vector>
bool numpy_vector(PyObject* object, int typenum, Vector& out) {
    PyRef array(as_numpy_array(object, typenum, 1));
    if (!array) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    const auto* data = static_cast<const typename Vector::value_type*>(PyArray_DATA(a));
    out.assign(data, data + PyArray_DIM(a, 0));
    return true;
}

}  // namespace lumo::py
