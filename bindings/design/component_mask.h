#pragma once

#include "base/error_handler.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// Component.build_mask(mask_spec, heal=False).
PyObject* component_build_mask(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);

// Component.extrude(port_extension=0, heal=False, extrusion_tolerance=0, classification="optical",
// used_extrusions=None).
PyObject* component_extrude(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);

}  // namespace lumo::py
