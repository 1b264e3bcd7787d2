#include "bindings/technology/orvix.h"

#include <initializer_list>

#include "bindings/base/module_state.h"
#include "bindings/base/python_holder.h"

namespace lumo::py {

namespace {

PyObject* attribute_path(PyObject* root, std::initializer_list<const char*> names) {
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

bool import_orvix() {
    OrvixHandles& orvix = module_state().orvix;
    if (!(orvix.empty_tuple = PyTuple_New(0))) return false;
    if (!(orvix.module = PyImport_ImportModule("orvix"))) return false;
    if (!(orvix.trimesh = PyImport_ImportModule("trimesh"))) return false;
    PyRef copy(PyImport_ImportModule("copy"));
    if (!copy || !(orvix.deepcopy = PyObject_GetAttrString(copy.get(), "deepcopy"))) return false;
    if (!(orvix.base_model = attribute_path(orvix.module, {"components", "base", "OrvixBaseModel"}))) return false;
    return true;
}

OrvixBaseModel::OrvixBaseModel(PyObject* model) {
    Py_XINCREF(model);
    python_object = reinterpret_cast<_object*>(model);
}

OrvixBaseModel::~OrvixBaseModel() {
    PyObject* held_model = held();
    python_object = nullptr;
    release_held_reference(held_model);
}

PyObject* OrvixBaseModel::model(bool new_reference) const {
    PyObject* o = held();
    if (!o) {
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
        return nullptr;
    }
    if (new_reference) Py_INCREF(o);
    return o;
}

std::shared_ptr<OrvixBaseModel> make_orvix_base_model(PyObject* model) {
    return std::make_shared<OrvixBaseModel>(model);
}

bool is_orvix_model(PyObject* object) {
    ModuleState* state = find_module_state();
    if (!state || !state->orvix.base_model || !object) return false;
    const int result = PyObject_IsInstance(object, state->orvix.base_model);
    if (result < 0) PyErr_Clear();
    return result == 1;
}

}  // namespace lumo::py
