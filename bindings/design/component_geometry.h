#pragma once

// Component methods that measure, query and rewrite the planar contents through the hierarchy (those
// returning bool return the component itself).

#include "base/error_handler.h"
#include "bindings/base/frame.h"
#include "bindings/design/conversions.h"

namespace lumo {
class Component;
}

namespace lumo::py {

PyObject* component_bounds(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
// Bounds of the component with the two flags `include_ports` and `include_labels` (no layer filter), the
// arguments read with `format`; false with the error.
bool flagged_bounds(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, IntBox& box,
                    ErrorHandler& error);
constexpr auto component_center = box_method<flagged_bounds, box_center_to_python, "|pp:center">;
constexpr auto component_size = box_method<flagged_bounds, box_size_to_python, "|pp:size">;
PyObject* component_structure_count(const Component& component);
PyObject* component_label_count(const Component& component);
PyObject* component_convex_hull(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* component_get_structures(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* component_get_labels(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* component_dependencies(const Component& component);
PyObject* component_detect_dependency_cycle(Component& component);
bool component_replace_technology(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* component_layers(PyObject* self, PyObject* args, PyObject* kwargs);
bool component_remap_layers(PyObject* self, PyObject* args, PyObject* kwargs);
bool component_remap_label_layers(PyObject* self, PyObject* args, PyObject* kwargs);
bool component_filter_layers(PyObject* self, PyObject* args, PyObject* kwargs);
bool component_filter_label_layers(PyObject* self, PyObject* args, PyObject* kwargs);
bool component_flatten(Component& component, ErrorHandler& error);
PyObject* component_slice_profile(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
bool component_set_bounds(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);

}  // namespace lumo::py
