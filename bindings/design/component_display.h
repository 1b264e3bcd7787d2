#pragma once

#include "base/error_handler.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// Component.tree_view(*args, **kwargs): the package's tree view of the component.
PyObject* component_tree_view(PyObject* self, PyObject* args, PyObject* kwargs);
// Component._repr_mimebundle_(*args, **kwargs): the notebook viewer's bundle, or None.
PyObject* component_repr_mimebundle(PyObject* self, PyObject* args, PyObject* kwargs);
// Component._repr_svg_(partial=False, light_page=False): the component's SVG document.
PyObject* component_repr_svg(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);

}  // namespace lumo::py
