#pragma once

#include "base/config_settings.h"
#include "base/error_handler.h"
#include "bindings/base/frame.h"

namespace lumo {
struct SvgSymbolMap;
}

namespace lumo::py {

// Lets the drawing group the members of virtual nets by the electrical nodes of the connectivity
// extraction, run with the grid and tolerance of `settings`.
void attach_net_member_nodes(SvgSymbolMap& symbols, const ConfigSettings& settings);

// Component.tree_view(*args, **kwargs): the package's tree view of the component.
PyObject* component_tree_view(PyObject* self, PyObject* args, PyObject* kwargs);
// Component._repr_mimebundle_(*args, **kwargs): the notebook viewer's bundle, or None.
PyObject* component_repr_mimebundle(PyObject* self, PyObject* args, PyObject* kwargs);
// Component._repr_svg_(partial=False, light_page=False): the component's SVG document.
PyObject* component_repr_svg(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);

}  // namespace lumo::py
