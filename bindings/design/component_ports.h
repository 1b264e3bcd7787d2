#pragma once

// Component methods that add, remove, rename and select ports and terminals (those returning bool return
// the component itself).

#include "base/error_handler.h"
#include "bindings/base/frame.h"

namespace lumo::py {

PyObject* component_add_port(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_remove_port(PyObject* self, PyObject* args, PyObject* kwargs);
bool component_rename_port(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_select_ports(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_add_terminal(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_remove_terminal(PyObject* self, PyObject* args, PyObject* kwargs);
bool component_rename_terminal(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_detect_ports(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);

}  // namespace lumo::py
