/*
 * Binds C++ functions to the names and docstrings under which Python sees them: the macro at the
 * end is a list of entries, each pairing a Python name with its function and help text. The two
 * parsers turn Python arguments into core sets, so a layer pair or component given twice counts
 * once. Functions that receive an ErrorHandler have it as a second channel for failures, besides
 * the Python error. A function's signature, its entry and its docstring have to change together.
 */
#pragma once

// Component methods of connectivity extraction, netlists and reference ports.

#include <memory>
#include <set>
#include <unordered_set>

#include "base/error_handler.h"
#include "bindings/base/frame.h"
#include "technology/technology.h"

namespace lumo {
// A forward declaration is enough because Component is only passed by reference or named inside
// std::shared_ptr, which accepts an incomplete type. Code that uses its members has to include
// design/component.h itself.
class Component;
}

namespace lumo::py {

// Pairs of layers (names of the technology or tuples), smaller layer first; false with the Python error set.
bool parse_layer_pairs(PyObject* object, const lumo::Technology* technology, const char* name,
                       std::set<lumo::LayerConnection>& pairs);
// Components given as objects or names of the component's dependencies; false with the Python error set.
bool parse_component_set(PyObject* object, const lumo::Component& component, const char* name,
                         std::unordered_set<std::shared_ptr<lumo::Component>>& components);

PyObject* component_extract_connectivity(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
// The docstrings give this function, component_extract_connectivity and component_get_netlist the
// same layer and component options with the same defaults, so an option added to one belongs in
// all three.
PyObject* component_extract_net_conductors(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* component_get_netlist(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
// Takes the component itself because there are no Python arguments to read. The two documented
// results are inverses: when the dict maps (1, 0) to 3, entry 3 of the list is (1, 0).
PyObject* component_get_instance_maps(Component& component);
PyObject* component_disconnected_reference_ports(Component& component, ErrorHandler& error);
PyObject* component_add_reference_ports(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);

}  // namespace lumo::py

// The entries are separated by commas with none after the last, so the list fits inside an
// initializer and the user adds the comma before further entries. Names are fully qualified so
// that it can expand in any namespace, and LUMORA_METHOD is looked up only at that point. CPython
// splits a docstring at "\n--\n\n" into signature and help only when it starts with the method's
// name and a parenthesis. Every line but the last needs its backslash, and a // comment inside
// would swallow the lines after it.
#define LUMORA_COMPONENT_NETLIST_METHODS                                                                          \
    LUMORA_METHOD("extract_connectivity", ::lumo::py::component_extract_connectivity,                             \
                  "extract_connectivity(*, conductive_layers=None, connected_layers=None, device_layers=None, "     \
                  "excluded_layers=(), excluded_layer_connections=(), connect_by_abutment=True, black_boxes=(), "  \
                  "conductive_components=())\n--\n\nExtract the electrical nets of the layout: terminals of this " \
                  "component and of its references joined by conductor geometry.\n\nReturns:\n    list[list["     \
                  "tuple]]: Nets of (Reference or None, terminal or (port, terminal), repetition index)."),       \
        LUMORA_METHOD("_extract_net_conductors", ::lumo::py::component_extract_net_conductors,                    \
                      "_extract_net_conductors(self, *, conductive_layers=None, connected_layers=None, "           \
                      "device_layers=None, excluded_layers=(), excluded_layer_connections=(), "                    \
                      "connect_by_abutment=True, black_boxes=(), conductive_components=())\n--\n\nConductor "      \
                      "polygons of each net of extract_connectivity with the same options."),                     \
        LUMORA_METHOD("get_netlist", ::lumo::py::component_get_netlist,                                          \
                      "get_netlist(self, include_virtual_connections=True, *, conductive_layers=None, "            \
                      "connected_layers=None, device_layers=None, excluded_layers=(), "                            \
                      "excluded_layer_connections=(), connect_by_abutment=True, black_boxes=(), "                  \
                      "conductive_components=(), suppress_warnings=False)\n--\n\nNetlist of this component: "      \
                      "instances, ports, terminals, connections, butt couplings, virtual connections, nets and "   \
                      "virtual nets.\n\nReturns:\n    dict: The netlist."),                                       \
        LUMORA_METHOD("get_instance_maps", ::lumo::py::component_get_instance_maps,                               \
                      "get_instance_maps(self)\n--\n\nInstances of the references, repetitions expanded.\n\n"    \
                      "Returns:\n    tuple[dict, list]: {(reference index, repetition index): instance index} "  \
                      "and the (reference index, repetition index) of every instance."),                          \
        LUMORA_METHOD("disconnected_reference_ports", ::lumo::py::component_disconnected_reference_ports,         \
                      "disconnected_reference_ports(self)\n--\n\nPorts of the references that nothing "            \
                      "connects.\n\nReturns:\n    list[Port | FiberPort | GaussianPort]: Copies of the ports."),   \
        LUMORA_METHOD("add_reference_ports", ::lumo::py::component_add_reference_ports,                           \
                      "add_reference_ports(self, include_dependencies=False, add_model=None)\n--\n\nAdd the "      \
                      "unconnected reference ports as ports of this component.\n\nArgs:\n    "                    \
                      "include_dependencies (bool): Do the same for every dependency first.\n    add_model "      \
                      "(Model | None): Model copied into components that have no active model.\n\nReturns:\n    " \
                      "list[str]: Names of the ports added.")
