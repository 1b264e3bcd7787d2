#pragma once

// Reference methods that read what a reference shows in its parent, connect it and expand one element.

#include "base/error_handler.h"
#include "bindings/base/frame.h"
#include "bindings/design/conversions.h"

namespace lumo::py {

PyObject* reference_get_structures(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* reference_get_labels(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
// The reference's bounding box (labels included unless the flag `include_labels` is false), the arguments
// read with `format`; false with the error.
bool placed_box(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, IntBox& box,
                ErrorHandler& error);
constexpr auto reference_bounds = box_method<placed_box, box_corners_to_python, "|p:bounds">;
constexpr auto reference_center = box_method<placed_box, box_center_to_python, "|p:center">;
constexpr auto reference_size = box_method<placed_box, box_size_to_python, "|p:size">;
PyObject* reference_convex_hull(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* reference_get_ports(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reference_get_terminals(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
// Returns the reference itself.
bool reference_connect(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* reference_transformed_component(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);

}  // namespace lumo::py
