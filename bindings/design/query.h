#pragma once

// The query methods of Component and Reference: ports and terminals anywhere below by name patterns.

#include "base/error_handler.h"
#include "bindings/base/frame.h"

namespace lumo::py {

PyObject* component_query(PyObject* self, PyObject* args, ErrorHandler& error);
PyObject* reference_query(PyObject* self, PyObject* args, ErrorHandler& error);

}  // namespace lumo::py
