#pragma once

// Reference methods that read what a reference shows in its parent, connect it and expand one element.

#include "base/error_handler.h"
#include "bindings/base/frame.h"

namespace lumo::py {

PyObject* reference_get_structures(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* reference_get_labels(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* reference_bounds(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* reference_center(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* reference_size(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* reference_convex_hull(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* reference_get_ports(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reference_get_terminals(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
// Returns the reference itself.
bool reference_connect(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* reference_transformed_component(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);

}  // namespace lumo::py
