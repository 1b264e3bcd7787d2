#pragma once

#include "base/error_handler.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// Reference.update(technology_updates={}, component_updates={}, model_updates={},
// chain_technology_updates=True, classification="optical").
PyObject* reference_update(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);

// Reference._repr_svg_(): the reference's SVG document.
PyObject* reference_repr_svg(PyObject* self, ErrorHandler& error);

}  // namespace lumo::py
