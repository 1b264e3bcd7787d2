#pragma once

// Wrapper objects: a Python object header followed by one shared pointer to the core object. A core
// object points back at its one live wrapper (uncounted, in `peer`); the wrapper owns the core
// object. Every wrapper type has this layout, whatever the class it wraps.

#include <memory>
#include <stdexcept>
#include <type_traits>

#include "base/base_type.h"
#include "bindings/base/frame.h"
#include "bindings/base/guard.h"

namespace lumo::py {

struct Wrapper {
    PyObject_HEAD
    std::shared_ptr<BaseType> object;
};

template <class T = BaseType>
T& core_of(PyObject* self) {
    return static_cast<T&>(*reinterpret_cast<Wrapper*>(self)->object);
}

// RuntimeError "Invalid object.": a wrapper made without its initialiser holds no core object.
[[gnu::cold]] Failure set_invalid_object();

// The core of an initialised wrapper; null with RuntimeError "Invalid object." for one whose initialiser
// never ran.
template <class T = BaseType>
T* initialised_core(PyObject* self) {
    BaseType* object = reinterpret_cast<Wrapper*>(self)->object.get();
    if (!object) [[unlikely]]
        set_invalid_object();
    return static_cast<T*>(object);
}

// The core of an initialised wrapper, for bodies run under the guard: one whose initialiser never ran throws
// std::runtime_error "Invalid object." (raised by the guard as RuntimeError).
template <class T = BaseType>
T& valid_core(PyObject* self) {
    BaseType* object = reinterpret_cast<Wrapper*>(self)->object.get();
    if (!object) [[unlikely]]
        throw std::runtime_error("Invalid object.");
    return static_cast<T&>(*object);
}

// Entry bodies taking the wrapped object in place of self (see guard.h): valid_core's refusal first.
template <class T, class R, class... A, R (*Body)(T&, A...)>
    requires(!std::is_same_v<std::remove_cv_t<T>, PyObject>)
struct EntryBody<Body> {
    static R call(PyObject* self, A... args) { return Body(valid_core<std::remove_cv_t<T>>(self), args...); }
};

template <class T = BaseType>
std::shared_ptr<T> shared_core_of(PyObject* self) {
    return std::static_pointer_cast<T>(reinterpret_cast<Wrapper*>(self)->object);
}

// Allocates a wrapper without running the type's creation slot or initialiser.
PyObject* wrapper_alloc(PyTypeObject* type);
// The cached wrapper of a core object, or a new one of the type; RuntimeError "Invalid object." for none.
PyObject* wrap_object(std::shared_ptr<BaseType> object, PyTypeObject* type);
// Installs a new core object in a wrapper (from its initialiser or creation slot).
void wrapper_set_object(PyObject* self, std::shared_ptr<BaseType> object);

// The creation slot of types whose objects made without the initialiser hold no core object (every method
// and attribute refuses them), and of types whose objects hold what `Make()` gives (a default object).
PyObject* wrapper_new(PyTypeObject* type, PyObject*, PyObject*);
template <auto Make>
PyObject* wrapper_new_holding(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = wrapper_alloc(type);
    if (self) wrapper_set_object(self, Make());
    return self;
}

template <class T>
std::shared_ptr<T> default_object() {
    return std::make_shared<T>();
}

// A wrapper type with the shared deallocation, str and repr; no hash, no subclassing. The creation
// slot must install a core object.
PyTypeObject make_wrapper_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                               initproc init, newfunc create, richcmpfunc compare);

// The type as made, or after `finish(type)` has set its own slots and flags (see LUMORA_WRAPPER_TYPE).
inline PyTypeObject finished_type(PyTypeObject type) { return type; }
template <class Finish>
PyTypeObject finished_type(PyTypeObject type, Finish&& finish) {
    finish(type);
    return type;
}

// Shared attributes and methods of the wrapped objects.
PyObject* get_properties(BaseType& object);
bool set_properties(BaseType& object, PyObject* value);
PyObject* get_id(BaseType& object);
bool set_id(BaseType& object, PyObject* value);
PyObject* add_gds_property(BaseType& object, PyObject* args, PyObject* kwargs);

// Makes a parametric object again: the function registered under `function` in `registry` called with
// `args` and the keyword arguments `stored` updated with `kwargs` and use_parametric_cache=False. `kind`
// names the registry and the object in the messages (RuntimeError "<Kind> registry is invalid.",
// "Missing parametric data in <kind>." for no function or arguments, "Parametric <kind> function not
// found in <kind> registry."); a result that is not a `type` instance raises TypeError "Updated object
// returned by parametric function '<function>' is not a '<type_name>' instance.". New reference, or null
// with the Python error.
PyObject* call_parametric_function(PyObject* registry, const char* kind, PyTypeObject* type, const char* type_name,
                                   PyObject* function, PyObject* stored, PyObject* args, PyObject* kwargs);

}  // namespace lumo::py

// Defines python_type<Class>() (inside namespace lumo::py): the type make_wrapper_type makes from the
// arguments, the three slot bodies guarded (LUMORA_SLOT), made once and finished where a trailing callable
// taking PyTypeObject& is given.
#define LUMORA_WRAPPER_TYPE(Class, name, doc, methods, getset, init, create, compare, ...)                     \
    template <>                                                                                                \
    PyTypeObject& python_type<Class>() {                                                                       \
        static PyTypeObject type = ::lumo::py::finished_type(                                                  \
            ::lumo::py::make_wrapper_type(name, doc, methods, getset, LUMORA_SLOT(init), LUMORA_SLOT(create),  \
                                          LUMORA_SLOT(compare)) __VA_OPT__(, ) __VA_ARGS__);                   \
        return type;                                                                                           \
    }

// The `properties` and `_id` entries of an attribute table.
#define LUMORA_BASE_ATTRIBUTES                                                                        \
    LUMORA_ATTRIBUTE("properties", ::lumo::py::get_properties, ::lumo::py::set_properties,            \
                     "Properties: Object properties."),                                               \
        LUMORA_ATTRIBUTE("_id", ::lumo::py::get_id, ::lumo::py::set_id, "Internal object ID.")

#define LUMORA_ADD_GDS_PROPERTY_METHOD                                                                 \
    LUMORA_METHOD("add_gds_property", ::lumo::py::add_gds_property,                                    \
                  "add_gds_property(self, attribute, value)\n--\n\nAdd a custom property to this object " \
                  "compatible with GDSII files.\n\nArgs:\n    attribute (int): Property attribute number.\n" \
                  "    value (str): Property value.\n\nReturns:\n    None.")
