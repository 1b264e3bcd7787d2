#pragma once

// Python side of the type registry (base/type_registry.h): the Python type of every registered class,
// conversion of core objects to their wrappers, and the module's registration of the types.

#include <initializer_list>
#include <memory>

#include "base/base_type.h"
#include "base/deep_copy.h"
#include "bindings/base/wrapper.h"

namespace lumo::py {

// Defined in the class's binding file: template <> PyTypeObject& python_type<Class>() { ... }.
template <class T>
PyTypeObject& python_type();

#define LUMORA_DECLARE_PYTHON_TYPE(name, family) \
    template <>                                 \
    PyTypeObject& python_type<name>();
LUMORA_REGISTERED_TYPES(LUMORA_DECLARE_PYTHON_TYPE)
#undef LUMORA_DECLARE_PYTHON_TYPE

// The Python object of a core object: the wrapper of a registered class (made when needed) or the
// object held by a bridge (Native, Medium); null without an exception for other kinds and for none.
PyObject* to_python(std::shared_ptr<BaseType> object);
// The same, with RuntimeError "Invalid object." where to_python gives null without an exception.
PyObject* object_to_python(std::shared_ptr<BaseType> object);

// `copy` and `__deepcopy__` of objects whose copies are always deep: the object's copy through a fresh
// copy map (the memo is not used).
template <class T>
PyObject* copied(const T& object) {
    DeepCopyMap map;
    return to_python(object.copy(map));
}

template <class T>
PyObject* copied_ignoring_memo(const T& object, PyObject*, PyObject*) {
    return copied(object);
}

// `copy` and `__copy__` (not deep) and `__deepcopy__` (deep, its arguments ignored) of objects copied by
// `Copy(self, deep)`; `copy` takes the flag as its keyword `deep` (default False).
template <auto Copy>
PyObject* copy_taking_deep(PyObject* self, PyObject* args, PyObject* kwargs) {
    int deep = 0;
    if (!parse_arguments(args, kwargs, "|p:copy", {"deep"}, &deep)) return nullptr;
    return Copy(self, deep != 0);
}

template <auto Copy>
PyObject* copy_not_deep(PyObject* self) {
    return Copy(self, false);
}

template <auto Copy>
PyObject* copy_deep_ignoring_memo(PyObject* self, PyObject*, PyObject*) {
    return Copy(self, true);
}

// `__deepcopy__(memo)` of objects copied by `Copy(self)`, whose copies are always deep: the memo is not used.
template <auto Copy>
PyObject* copy_ignoring_memo(PyObject* self, PyObject*, PyObject*) {
    return Copy(self);
}

// The Python type of a registered class by type id, or null.
PyTypeObject* registered_python_type(unsigned type_id);

// The core object of a wrapper whose class belongs to the family, or null (no exception).
template <class Family>
std::shared_ptr<Family> family_object(PyObject* object) {
    if (!object) return nullptr;
    std::shared_ptr<Family> result;
    for_each_registered([&]<class E>() {
        if constexpr (std::is_same_v<typename E::Family, Family>)
            if (!result && PyObject_TypeCheck(object, &python_type<typename E::Class>()))
                result = shared_core_of<Family>(object);
    });
    return result;
}

// A type of the module that is no registered class, added right after the registered class `after`.
struct ModuleOnlyType {
    ObjectTypeId after;
    const char* name;
    PyTypeObject* type;
};

// Readies every registered type and adds it to the module under its class name, in registry order, with
// the module's other types placed among them.
bool add_registered_types(PyObject* module, std::initializer_list<ModuleOnlyType> others);

}  // namespace lumo::py

// The `copy`, `__copy__` and `__deepcopy__` entries of a method table (the dunder methods undocumented).
#define LUMORA_COPY_METHODS(copy, shallow, deep, doc)                                                         \
    LUMORA_METHOD("copy", copy, doc), LUMORA_METHOD("__copy__", shallow, nullptr),                            \
        LUMORA_METHOD("__deepcopy__", deep, nullptr)
// The same for objects whose copies are always deep (copied<Class>).
#define LUMORA_VALUE_COPY_METHODS(Class, doc)                                                                  \
    LUMORA_COPY_METHODS(::lumo::py::copied<Class>, ::lumo::py::copied<Class>,                                 \
                        ::lumo::py::copied_ignoring_memo<Class>, doc)
// The same for objects copied by `copy(self, deep)` (copy_taking_deep).
#define LUMORA_DEEP_FLAG_COPY_METHODS(copy, doc)                                                               \
    LUMORA_COPY_METHODS(::lumo::py::copy_taking_deep<copy>, ::lumo::py::copy_not_deep<copy>,                  \
                        ::lumo::py::copy_deep_ignoring_memo<copy>, doc)
// The same for objects copied by `copy(self)`, always deep (copy_ignoring_memo).
#define LUMORA_DEEP_COPY_METHODS(copy, doc) \
    LUMORA_COPY_METHODS(copy, copy, ::lumo::py::copy_ignoring_memo<copy>, doc)
