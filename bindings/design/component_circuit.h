/*
 * Declares the functions that the Python component type calls for its circuit methods. Those that
 * take `args` and `kwargs` parse and check them on their own, while the others get a component
 * that is already resolved. A null or false result means failure. Where an ErrorHandler is passed,
 * the caller has to look at it as well as at Python's own error state after the call.
 */
#pragma once

// Component methods on the circuit side: virtual connections and nets, models,
// evaluation through the active model and the in-place rebuild of parametric components (those returning
// bool return the component itself).

#include "base/error_handler.h"
#include "bindings/base/frame.h"

namespace lumo {
// A forward declaration is enough, since the type appears here only by reference.
class Component;
}

namespace lumo::py {

bool component_add_virtual_connection(PyObject* self, PyObject* args, PyObject* kwargs);
bool component_add_virtual_connection_by_instance(PyObject* self, PyObject* args, PyObject* kwargs,
                                                  ErrorHandler& error);
PyObject* component_remove_virtual_connection(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_remove_virtual_connection_by_instance(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_invalid_virtual_connections(Component& component);
bool component_add_virtual_net(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* component_remove_virtual_net(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_remove_virtual_net_member(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_remove_virtual_net_by_instance(PyObject* self, PyObject* args, PyObject* kwargs);

// Returns the stored name as a str, or a list of names when a sequence of models is given.
PyObject* component_add_model(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_remove_model(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_activate_model(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_select_active_model(PyObject* self, PyObject* args, PyObject* kwargs);
bool component_rename_model(PyObject* self, PyObject* args, PyObject* kwargs);

PyObject* component_s_matrix(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* component_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
// Changes the contents of `component` and keeps the object itself, so references to it stay valid.
bool component_update(lumo::Component& component, PyObject* args, PyObject* kwargs);

}  // namespace lumo::py
