#pragma once

// Layout files from Python: load_layout, write_layout, find_top_level, set_unique_names and the
// Component.write_gds and Component.write_oas methods.

#include <memory>
#include <span>

#include "base/error_handler.h"
#include "bindings/base/frame.h"
#include "layout/export_preparation.h"

namespace lumo {
class Component;
}

namespace lumo::py {

std::span<const PyMethodDef> layout_functions();

// Calls the callable with the component's Python object; false when that raised (the exception stays set).
bool call_component_callback(PyObject* callable, const std::shared_ptr<lumo::Component>& component);

// The pre_export_function argument of the export functions: a callback that calls it with each component
// (none for None); TypeError "'pre_export_function' must be callable." for anything else not callable.
bool pre_export_argument(PyObject* object, layout::PreExportCallback& out);

// Component.write_gds(filename="", paths_to_polygons=True, fracture_limit=0, pre_export_function=None).
PyObject* component_write_gds(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
extern const char* const COMPONENT_WRITE_GDS_DOC;

// Component.write_oas(filename="", paths_to_polygons=True, compression_level=9, library_properties=None,
// pre_export_function=None).
PyObject* component_write_oas(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
extern const char* const COMPONENT_WRITE_OAS_DOC;

}  // namespace lumo::py
