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
