/*
 * Converts core objects to Python objects by their type id and adds the registered types to the
 * module. Native and medium objects give back the Python object they hold, models and time
 * steppers go through their own copying functions, and the rest get a wrapper of their registered
 * type.
 */
#include "bindings/base/type_registry.h"

#include "bindings/base/py_native.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/time_stepper.h"
#include "bindings/technology/orvix.h"

namespace lumo::py {

PyTypeObject* registered_python_type(unsigned type_id) {
    PyTypeObject* type = nullptr;
    visit_registered(type_id, [&]<class E>() { type = &python_type<typename E::Class>(); });
    return type;
}

PyObject* to_python(std::shared_ptr<BaseType> object) {
    if (!object) return nullptr;
    switch (object->type_id) {
        case NativeType: {
            // A Native of another class fails the cast and gives null without an exception, while
            // a PyNative that holds nothing raises RuntimeError.
            auto native = std::dynamic_pointer_cast<PyNative>(object);
            return native ? native->object(true) : nullptr;
        }
        // Python-backed objects are their Python objects.
        case ModelType: return copied_model_python_object(std::static_pointer_cast<Model>(object));
        case TimeStepperType: return copied_time_stepper_python_object(std::static_pointer_cast<TimeStepper>(object));
        case MediumType: {
            auto medium = std::dynamic_pointer_cast<OrvixBaseModel>(object);
            return medium ? medium->model(true) : nullptr;
        }
        default: {
            // The type is looked up before the move below, which empties `object`.
            PyTypeObject* type = registered_python_type(object->type_id);
            return type ? wrap_object(std::move(object), type) : nullptr;
        }
    }
}

PyObject* object_to_python(std::shared_ptr<BaseType> object) {
    PyObject* item = to_python(std::move(object));
    // An exception already set, such as "Missing base object.", is kept.
    if (!item && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
    return item;
}

namespace {

bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
    if (PyType_Ready(type) < 0) return false;
    // PyModule_AddObject takes over this reference only when it succeeds, so the failure path has
    // to drop it.
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}

}  // namespace

bool add_registered_types(PyObject* module, std::initializer_list<ModuleOnlyType> others) {
    bool ok = true;
    for_each_registered([&]<class E>() {
        // The visit goes on over the remaining classes after a failure, so each one returns early
        // and the first exception stays set.
        if (!ok) return;
        ok = add_type(module, type_name(E::id).c_str(), &python_type<typename E::Class>());
        for (const ModuleOnlyType& other : others)
            if (ok && other.after == E::id) ok = add_type(module, other.name, other.type);
    });
    return ok;
}

}  // namespace lumo::py
