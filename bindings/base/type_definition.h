#pragma once

// A one-statement definition of python_type<Class>() (inside namespace lumo::py): the type is made by the
// given expression on first use and kept for the life of the process.
//     LUMORA_PYTHON_TYPE(Circle, make_wrapper_type("lumora.Circle", CIRCLE_DOC, ...))

#include "bindings/base/type_registry.h"

#define LUMORA_PYTHON_TYPE(Class, ...)          \
    template <>                                 \
    PyTypeObject& python_type<Class>() {        \
        static PyTypeObject type = __VA_ARGS__; \
        return type;                            \
    }

// LUMORA_PYTHON_TYPE for a wrapper type: make_wrapper_type's type from the arguments, the three slot bodies
// guarded (LUMORA_SLOT), finished where a trailing callable taking PyTypeObject& is given (see finished_type).
#define LUMORA_WRAPPER_TYPE(Class, name, doc, methods, getset, init, create, compare, ...)                     \
    LUMORA_PYTHON_TYPE(Class, ::lumo::py::finished_type(                                                      \
                                  ::lumo::py::make_wrapper_type(name, doc, methods, getset, LUMORA_SLOT(init), \
                                                                LUMORA_SLOT(create), LUMORA_SLOT(compare))     \
                                      __VA_OPT__(, ) __VA_ARGS__))
