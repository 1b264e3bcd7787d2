#pragma once

// Component methods that add, remove, rename and select ports and terminals (those returning bool return
// the component itself).

#include "base/error_handler.h"
#include "bindings/base/frame.h"

namespace lumo {
class Component;
}

namespace lumo::py {

// The component and its argument `classification` read with `format` (see parse_classification); null with
// the Python error.
lumo::Component* classified_component(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                                      unsigned& kind);

PyObject* component_add_port(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_remove_port(PyObject* self, PyObject* args, PyObject* kwargs);
bool component_rename_port(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_select_ports(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_add_terminal(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_remove_terminal(PyObject* self, PyObject* args, PyObject* kwargs);
bool component_rename_terminal(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_detect_ports(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);

}  // namespace lumo::py
