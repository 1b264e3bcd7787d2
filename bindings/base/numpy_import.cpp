/*
 * Loads numpy's C function table into PyArray_API and turns away a numpy whose ABI, API level or
 * byte order does not fit. The macro must come before the include: it keeps NO_IMPORT_ARRAY
 * undefined, so the table pointer is defined here and only declared elsewhere. import_numpy has to
 * succeed before other array calls, which go through that table.
 */
#define LUMORA_NUMPY_IMPORT
#include "bindings/base/numpy_api.h"

namespace lumo::py {

namespace {

// Steps of the array import; false with a Python error set.
bool load_array_api() {
    PyObject* module = PyImport_ImportModule("numpy._core._multiarray_umath");
    // numpy 2 renamed numpy.core to numpy._core, so the older path is tried, but only when the
    // module was not found; other import errors go to the caller.
    if (!module && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        module = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    if (!module) return false;
    PyObject* capsule = PyObject_GetAttrString(module, "_ARRAY_API");
    Py_DECREF(module);
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule)) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        Py_DECREF(capsule);
        return false;
    }
    PyArray_API = reinterpret_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
    Py_DECREF(capsule);
    if (!PyArray_API) return fail_with(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
    const unsigned abi = PyArray_GetNDArrayCVersion();
    // A higher ABI number is refused and a lower one accepted: 0x2000001 fails, 0x2000000 passes.
    if (abi > 0x2000000u) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     0x2000000u, abi);
        return false;
    }
    // Stored, not just compared, because numpy's own headers read this variable at run time.
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    if (PyArray_RUNTIME_VERSION < 0x10) {
        PyErr_Format(PyExc_RuntimeError,
                     "module was compiled against NumPy C-API version 0x%x (NumPy 1.23) but the running NumPy has "
                     "C-API version 0x%x. Check the section C-API incompatibility at the Troubleshooting ImportError "
                     "section at https://numpy.org/devdocs/user/troubleshooting-importerror.html"
                     "#c-api-incompatibility for indications on how to solve this problem.",
                     0x10, PyArray_RUNTIME_VERSION);
        return false;
    }
    const int endianness = PyArray_GetEndianness();
    if (endianness == NPY_CPU_UNKNOWN_ENDIAN)
        return fail_with(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
    if (endianness != NPY_CPU_LITTLE)
        return fail_with(PyExc_RuntimeError,
                         "FATAL: module compiled as little endian, but detected different endianness at runtime");
    return true;
}

}  // namespace

bool import_numpy() {
    if (load_array_api()) return true;
    // Prints the cause and clears it, since the general ImportError set next would otherwise hide
    // it.
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    return false;
}

}  // namespace lumo::py
