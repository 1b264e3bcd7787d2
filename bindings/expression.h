#pragma once

#include "wrapper.h"
#include "base/expression.h"

// The wrapper header, the shared core Expression, then the object's own call entry.
struct ExpressionObject {
    PyObject_HEAD
    std::shared_ptr<lumo::Expression> object;
    vectorcallfunc vectorcall;
};

extern PyTypeObject expression_type;

// The cached wrapper of a core Expression, or a new one.
PyObject* expression_to_python(std::shared_ptr<lumo::Expression> expression);
