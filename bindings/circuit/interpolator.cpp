// The Interpolator type: sampled data handed out by other objects (port impedances). Construction from
// Python and evaluation come with the network matrices.

#include "bindings/circuit/interpolator.h"

#include <cstring>

#include "base/deep_copy.h"
#include "bindings/base/converters.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"

namespace lumo::py {

PyObject* complex_vector_to_numpy(const std::vector<std::complex<double>>& values) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    PyObject* array = PyArray_SimpleNew(1, dims, NPY_COMPLEX128);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    if (!values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values.data(),
                    values.size() * sizeof(std::complex<double>));
    return array;
}

PyObject* interpolator_value_to_numpy(const InterpolatorValue& value) {
    if (!value.real) return complex_vector_to_numpy(value.samples);
    std::vector<double> real;
    real.reserve(value.samples.size());
    for (const auto& z : value.samples) real.push_back(z.real());
    return doubles_to_array(real);
}

namespace {

Interpolator& interpolator_of(PyObject* self) { return core_of<Interpolator>(self); }

PyObject* interpolator_copy(PyObject* self) {
    DeepCopyMap map;
    return to_python(interpolator_of(self).copy(map));
}

PyObject* interpolator_deepcopy(PyObject* self, PyObject*) { return interpolator_copy(self); }

PyObject* interpolator_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &python_type<Interpolator>()))
        Py_RETURN_NOTIMPLEMENTED;
    const bool equal = interpolator_of(self) == interpolator_of(other);
    return PyBool_FromLong((op == Py_EQ) == equal);
}

PyObject* interpolator_get_x(PyObject* self) {
    const Interpolator& in = interpolator_of(self);
    const npy_intp n = npy_intp(in.sample_count());
    const npy_intp d = npy_intp(in.dimension());
    npy_intp dims[2] = {n, d};
    PyObject* array = PyArray_SimpleNew(d == 1 ? 1 : 2, dims, NPY_DOUBLE);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    // Column-major grid: the parameters of one sample are adjacent, as in a row of the array.
    if (in.x.size() > 0)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), in.x.data(),
                    std::size_t(in.x.size()) * sizeof(double));
    return array;
}

PyObject* interpolator_get_y(PyObject* self) {
    const Interpolator& in = interpolator_of(self);
    if (in.scalar_value && !in.y.empty()) return interpolator_value_to_numpy(in.y[0]);
    PyRef list(PyList_New(Py_ssize_t(in.y.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < in.y.size(); i++) {
        PyObject* item = interpolator_value_to_numpy(in.y[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
    }
    return list.release();
}

PyObject* interpolator_get_method(PyObject* self) {
    return utf8_to_python(interpolator_method_name(interpolator_of(self).method));
}

PyObject* interpolator_get_coords(PyObject* self) {
    return utf8_to_python(interpolator_coords_name(interpolator_of(self).coords));
}

PyObject* interpolator_get_extrapolation(PyObject* self) {
    return utf8_to_python(interpolator_extrapolation_name(interpolator_of(self).extrapolation));
}

PyObject* interpolator_get_parameter_names(PyObject* self) {
    const auto& names = interpolator_of(self).parameter_names;
    if (names.empty()) Py_RETURN_NONE;
    PyRef tuple(PyTuple_New(Py_ssize_t(names.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < names.size(); i++) {
        PyObject* name = utf8_to_python(names[i]);
        if (!name) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), Py_ssize_t(i), name);
    }
    return tuple.release();
}

PyMethodDef interpolator_methods[] = {
    LUMORA_METHOD("copy", interpolator_copy,
                  "copy(self)\n--\n\nCreate a copy of this interpolator.\n\nReturns:\n    Interpolator: New copy."),
    LUMORA_METHOD("__copy__", interpolator_copy, nullptr),
    {"__deepcopy__", LUMORA_SLOT(interpolator_deepcopy), METH_VARARGS | METH_KEYWORDS, nullptr},
    LUMORA_TABLE_END,
};

PyGetSetDef interpolator_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_READONLY_ATTRIBUTE("x", interpolator_get_x, "ndarray: Independent variable values (read-only)."),
    LUMORA_READONLY_ATTRIBUTE("y", interpolator_get_y,
                              "ndarray or list of ndarray: Dependent variable values (read-only)."),
    LUMORA_READONLY_ATTRIBUTE("method", interpolator_get_method, "str: Interpolation method (read-only)."),
    LUMORA_READONLY_ATTRIBUTE("coords", interpolator_get_coords,
                              "str: Interpolation coordinate system for complex values (read-only)."),
    LUMORA_READONLY_ATTRIBUTE("extrapolation", interpolator_get_extrapolation,
                              "str: Extrapolation strategy for out-of-range query points (read-only)."),
    LUMORA_READONLY_ATTRIBUTE("parameter_names", interpolator_get_parameter_names,
                              "tuple of str or None: Names for each parameter in x."),
    LUMORA_ATTRIBUTES_END,
};

const char* const INTERPOLATOR_DOC =
    "Interpolator(x, y, method=\"linear\", coords=\"real_imag\", extrapolation=\"extrapolate\", "
    "parameter_names=None)\n--\n\n"
    "Sampled data over a grid of parameters with its interpolation settings.";

}  // namespace

template <>
PyTypeObject& python_type<Interpolator>() {
    static PyTypeObject type = make_wrapper_type("lumora.Interpolator", INTERPOLATOR_DOC, interpolator_methods,
                                                 interpolator_getset, nullptr, nullptr,
                                                 LUMORA_SLOT(interpolator_richcompare));
    return type;
}

}  // namespace lumo::py
