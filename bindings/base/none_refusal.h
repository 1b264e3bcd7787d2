#pragma once

// The refusal of None (or an absent argument) where a value is required.

#include "bindings/base/frame.h"

namespace lumo::py {

// TypeError "'name' cannot be 'None'." for None or null; true when refused.
inline bool refuse_none(PyObject* object, const char* name) {
    if (object && object != Py_None) return false;
    PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
    return true;
}

}  // namespace lumo::py
