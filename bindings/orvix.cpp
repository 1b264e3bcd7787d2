/*
 * Looks up the Python objects that the bindings need from the `orvix`, `trimesh` and `copy`
 * modules and keeps them in the shared `orvix_api`.
 */
#include "orvix.h"

OrvixApi orvix_api;

namespace {

PyObject* attribute_path(PyObject* root, std::initializer_list<const char*> names) {
    // The extra reference is the one `current` gives up, so the caller's root keeps its count.
    Py_INCREF(root);
    PyRef current(root);
    for (const char* name : names) {
        PyRef next(PyObject_GetAttrString(current.get(), name));
        if (!next) return nullptr;
        current = std::move(next);
    }
    return current.release();
}

}  // namespace

bool OrvixApi::import_orvix() {
    if (!(empty_tuple = PyTuple_New(0))) return false;
    if (!(module = PyImport_ImportModule("orvix"))) return false;
    if (!(trimesh = PyImport_ImportModule("trimesh"))) return false;
    PyRef copy(PyImport_ImportModule("copy"));
    if (!copy || !(deepcopy = PyObject_GetAttrString(copy.get(), "deepcopy"))) return false;
    if (!(base_model = attribute_path(module, {"components", "base", "OrvixBaseModel"}))) return false;
    return true;
}
