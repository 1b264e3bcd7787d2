/*
 * Provides the ways a component shows itself in Python: a text tree, a notebook bundle and an SVG
 * drawing. The tree and the bundle are handed to Python helpers, and the SVG is drawn by the core
 * with the current settings. For the drawing, a callback is first placed in the symbol map,
 * through which the core can ask for the nodes of net members.
 */
#include "bindings/design/component_display.h"

#include <exception>
#include <new>

#include "bindings/base/config.h"
#include "bindings/base/module_state.h"
#include "bindings/design/component.h"
#include "bindings/design/parsed_core.h"
#include "design/component.h"
#include "netlist/connectivity.h"
#include "viewport/reference_svg.h"

namespace lumo::py {

void attach_net_member_nodes(SvgSymbolMap& symbols, const ConfigSettings& settings) {
    const GeometryContext context = settings.geometry();
    // The context is captured by value, so the callback does not depend on `settings` staying
    // alive.
    symbols.net_member_nodes = [context](const Component& component) -> SvgNetNodes {
        // An extraction that fails only leaves the members ungrouped.
        try {
            return physical_net_index(component, context);
        } catch (const std::bad_alloc&) {
            // Running out of memory is passed on; the handler below would otherwise hide it as an
            // empty result.
            throw;
        } catch (const std::exception&) {
            return {};
        }
    };
}

PyObject* component_tree_view(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!module_state().package_helpers.tree && !import_package_helpers()) return nullptr;
    const Py_ssize_t count = args ? PyTuple_GET_SIZE(args) : 0;
    PyRef arguments(PyTuple_New(count + 1));
    if (!arguments) return nullptr;
    // PyTuple_SET_ITEM takes over a reference, hence the new one made for `self` and for each
    // argument.
    PyTuple_SET_ITEM(arguments.get(), 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < count; i++) PyTuple_SET_ITEM(arguments.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    return PyObject_Call(module_state().package_helpers.tree, arguments.get(), kwargs);
}

PyObject* component_repr_mimebundle(PyObject* self, PyObject*, PyObject*) {
    PyRef module(PyImport_ImportModule("lumora._live_viewer.notebook"));
    PyRef bundle_function(module ? PyObject_GetAttrString(module.get(), "notebook_bundle") : nullptr);
    PyObject* result = bundle_function ? PyObject_CallOneArg(bundle_function.get(), self) : nullptr;
    if (!result) {
        // Any failure, even a missing module, becomes None, which lets the notebook fall back to
        // other representations.
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return result;
}

PyObject* component_repr_svg(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    int partial = 0, light_page = 0;
    const Component* component = parsed_core<Component>(self, args, kwargs, "|pp:_repr_svg_", {"partial", "light_page"},
                                                        &partial, &light_page);
    if (!component) return nullptr;
    const ConfigSettings& config = settings();
    SvgSymbolMap symbols;
    attach_net_member_nodes(symbols, config);
    std::string svg;
    component->to_svg(svg, symbols, partial != 0, false, true, true, config.svg_reference_depth, light_page != 0,
                      config, error);
    if (!error.ok()) return nullptr;
    return utf8_to_python(svg);
}

}  // namespace lumo::py
