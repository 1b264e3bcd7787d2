#pragma once

// Wrapper objects: a Python object header followed by one shared pointer to the core object.
// A core object points back at its one live wrapper (uncounted); the wrapper owns the core object.

#include <new>

#include "frame.h"
#include "base/base_type.h"
#include "base/properties.h"

template <class T>
struct PyWrapper {
    PyObject_HEAD
    std::shared_ptr<T> object;
};

template <class Obj>
inline Obj* as_wrapper(PyObject* self) {
    return reinterpret_cast<Obj*>(self);
}

// Allocates a wrapper without running the type's creation slot or initialiser.
template <class Obj>
PyObject* wrapper_alloc(PyTypeObject* type) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&as_wrapper<Obj>(self)->object) decltype(Obj::object)();
    return self;
}

template <class Obj>
PyObject* wrapper_new(PyTypeObject* type, PyObject*, PyObject*) {
    return wrapper_alloc<Obj>(type);
}

// The cached wrapper of a core object, or a new one.
template <class Obj, class T>
PyObject* wrap_object(std::shared_ptr<T> object, PyTypeObject* type) {
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
        return nullptr;
    }
    if (object->python_object) {
        PyObject* existing = reinterpret_cast<PyObject*>(object->python_object);
        Py_INCREF(existing);
        return existing;
    }
    PyObject* self = wrapper_alloc<Obj>(type);
    if (!self) return nullptr;
    object->python_object = reinterpret_cast<_object*>(self);
    as_wrapper<Obj>(self)->object = std::move(object);
    return self;
}

// Installs a new core object in a wrapper from its __init__.
template <class Obj, class T>
void wrapper_set_object(PyObject* self, std::shared_ptr<T> object) {
    auto& slot = as_wrapper<Obj>(self)->object;
    if (slot) slot->python_object = nullptr;
    object->python_object = reinterpret_cast<_object*>(self);
    slot = std::move(object);
}

template <class Obj>
void object_dealloc(PyObject* self) {
    auto& slot = as_wrapper<Obj>(self)->object;
    if (slot) slot->python_object = nullptr;
    using Pointer = decltype(Obj::object);
    Pointer released = std::move(slot);
    slot.~Pointer();
    released.reset();
    Py_TYPE(self)->tp_free(self);
}

template <class Obj>
lumo::BaseType* base_of(PyObject* self) {
    return as_wrapper<Obj>(self)->object.get();
}

PyObject* base_str(lumo::BaseType* object, bool repr);

template <class Obj>
PyObject* object_str(PyObject* self) {
    return base_str(base_of<Obj>(self), false);
}

template <class Obj>
PyObject* object_repr(PyObject* self) {
    return base_str(base_of<Obj>(self), true);
}

PyObject* base_get_properties(lumo::BaseType* object);
int base_set_properties(lumo::BaseType* object, PyObject* value);
PyObject* base_get_id(lumo::BaseType* object);
int base_set_id(lumo::BaseType* object, PyObject* value);

template <class Obj>
PyObject* object_get_properties(PyObject* self, void*) {
    return base_get_properties(base_of<Obj>(self));
}

template <class Obj>
int object_set_properties(PyObject* self, PyObject* value, void*) {
    return base_set_properties(base_of<Obj>(self), value);
}

template <class Obj>
PyObject* object_get_id(PyObject* self, void*) {
    return base_get_id(base_of<Obj>(self));
}

template <class Obj>
int object_set_id(PyObject* self, PyObject* value, void*) {
    return base_set_id(base_of<Obj>(self), value);
}

// The `properties` and `_id` entries of a type's attribute table.
// A wrapper type with the shared deallocation, str and repr; no hash, no subclassing.
template <class Obj>
PyTypeObject make_wrapper_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                               initproc init, newfunc create, richcmpfunc compare) {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = sizeof(Obj);
    t.tp_dealloc = object_dealloc<Obj>;
    t.tp_repr = object_repr<Obj>;
    t.tp_str = object_str<Obj>;
    t.tp_hash = PyObject_HashNotImplemented;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = doc;
    t.tp_richcompare = compare;
    t.tp_methods = methods;
    t.tp_getset = getset;
    t.tp_init = init;
    t.tp_new = create;
    return t;
}

#define LUMORA_BASE_GETSET(Obj)                                                                    \
    {"properties", object_get_properties<Obj>, object_set_properties<Obj>,                         \
     "Properties: Object properties.", nullptr},                                                   \
    {"_id", object_get_id<Obj>, object_set_id<Obj>, "Internal object ID.", nullptr}

// Python object for any core object, by kind; null without an exception for unhandled kinds.
PyObject* base_type_to_python(std::shared_ptr<lumo::BaseType> object);

// Properties wrapper (defined with the Properties type).
extern PyTypeObject properties_type;
using PropertiesObject = PyWrapper<lumo::Properties>;
PyObject* properties_to_python(std::shared_ptr<lumo::Properties> properties);

// add_gds_property(attribute, value) shared by the planar types and references.
PyObject* base_add_gds_property(lumo::BaseType* object, PyObject* args, PyObject* kwargs);

template <class Obj>
PyObject* object_add_gds_property(PyObject* self, PyObject* args, PyObject* kwargs) {
    return base_add_gds_property(base_of<Obj>(self), args, kwargs);
}

#define LUMORA_ADD_GDS_PROPERTY_METHOD(Obj)                                                        \
    {"add_gds_property",                                                                           \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(object_add_gds_property<Obj>)),    \
     METH_VARARGS | METH_KEYWORDS,                                                                 \
     "add_gds_property(self, attribute, value)\n--\n\nAdd a custom property to this object "     \
     "compatible with GDSII files.\n\nArgs:\n    attribute (int): Property attribute number.\n" \
     "    value (str): Property value.\n\nReturns:\n    None."}
