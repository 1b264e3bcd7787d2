#pragma once

#include "bindings/base/frame.h"

namespace lumo::py {

// Component.tree_view(*args, **kwargs): the package's tree view of the component.
PyObject* component_tree_view(PyObject* self, PyObject* args, PyObject* kwargs);
// Component._repr_mimebundle_(*args, **kwargs): the notebook viewer's bundle, or None.
PyObject* component_repr_mimebundle(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace lumo::py
