/*
 * Answers Python calls that ask what a reference shows once it is placed, and also connects it or
 * expands one of its elements. In these functions, parsed_core first reads the arguments and
 * yields the C++ reference, and a null from it ends the call at once. The work is then done by the
 * Reference or by a query object, under the settings given by geometry_context(), and the result
 * is converted to Python objects. Failures inside the design code go to the ErrorHandler where one
 * is passed, while argument and conversion failures return null or false. Only reference_connect
 * takes the reference as non-const.
 */
#include "bindings/design/reference_queries.h"

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/design/conversions.h"
#include "bindings/design/layer_queries.h"
#include "bindings/design/parsed_core.h"
#include "bindings/geometry/structure.h"
#include "bindings/technology/layers.h"
#include "design/component.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

// The shared argument handling of get_structures and get_labels: a layer of the referenced component's
// technology (or none for all layers) and a depth.
template <class Query>
PyObject* placed_query(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const Query& query) {
    PyObject* layer_object = nullptr;
    // Stays -1 when the caller gives no depth, the same value reference_convex_hull passes for its
    // own walk.
    int depth = -1;
    const Reference* reference = parsed_core<Reference>(self, args, kwargs, format, {"layer", "depth"}, &layer_object,
                                                        &depth);
    if (!reference) return nullptr;
    // Both objects are local to the call, so nothing found or skipped in one query carries over
    // into the next.
    HierarchyWalk walk;
    const NameSet skip;
    // An omitted layer leaves the pointer null and an explicit None arrives as Py_None. Both
    // select the query overload without a layer, so get_labels() and get_labels(None) do the same.
    if (!layer_object || layer_object == Py_None) return query(*reference, depth, skip, walk);
    // Layer names are looked up in the technology of the referenced component. A reference without
    // a component gives a null technology here, and parse_layer receives that null.
    const Technology* technology = reference->component ? reference->component->technology.get() : nullptr;
    Layer layer;
    if (!parse_layer(layer_object, technology, "layer", layer)) return nullptr;
    return query(*reference, layer, depth, skip, walk);
}


}  // namespace

PyObject* reference_get_structures(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return placed_query(self, args, kwargs, "|Oi:get_structures", StructuresQuery{geometry_context(), error});
}

PyObject* reference_get_labels(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return placed_query(self, args, kwargs, "|Oi:get_labels", LabelsQuery{error});
}

bool placed_box(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, IntBox& box,
                ErrorHandler& error) {
    // An int and not a bool, because the "p" format writes a C int through the pointer. It keeps
    // the value 1 when the argument is omitted.
    int include_labels = 1;
    const Reference* reference = parsed_core<Reference>(self, args, kwargs, format, {"include_labels"},
                                                        &include_labels);
    if (!reference) return false;
    box = reference->bounding_box(include_labels, nullptr, geometry_context(), error);
    return true;
}

PyObject* reference_convex_hull(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    int include_labels = 1;
    const Reference* reference = parsed_core<Reference>(self, args, kwargs, "|p:convex_hull", {"include_labels"},
                                                        &include_labels);
    if (!reference) return nullptr;
    HierarchyWalk walk;
    return grid_points_to_array(reference->convex_hull(include_labels, nullptr, -1, walk, geometry_context(), error));
}

// With a name the result is one list, without a name it is a dict from port name to list.
PyObject* reference_get_ports(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* name = nullptr;
    const Reference* reference = parsed_core<Reference>(self, args, kwargs, "|z:get_ports", {"port_name"}, &name);
    if (!reference) return nullptr;
    const GeometryContext context = geometry_context();
    if (name) {
        // Planar ports are tried first, and the 3D ports are looked up only when no planar port
        // has that name. A name found in neither goes through the 3D conversion with whatever
        // get_port3d returned for it.
        const std::vector<Port> ports = reference->get_port(name, context);
        if (!ports.empty()) return ports_to_list(ports);
        return ports3d_to_list(reference->get_port3d(name));
    }
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // Takes over the reference to value, which may be null after a failed conversion: the key is
    // then not made and the result is false. PyDict_SetItem adds its own references, so both local
    // ones must be released here, as PyRef does.
    auto insert = [&](const std::string& key, PyObject* value) {
        PyRef held(value);
        PyRef text(held ? utf8_to_python(key) : nullptr);
        return text && PyDict_SetItem(dict.get(), text.get(), held.get()) == 0;
    };
    for (const auto& [port_name, ports] : reference->get_ports(context))
        if (!insert(port_name, ports_to_list(ports))) return nullptr;
    for (const auto& [port_name, ports] : reference->get_ports3d())
        if (!insert(port_name, ports3d_to_list(ports))) return nullptr;
    return dict.release();
}

PyObject* reference_get_terminals(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const char* name = nullptr;
    const Reference* reference = parsed_core<Reference>(self, args, kwargs, "|z:get_terminals", {"terminal_name"},
                                                        &name);
    if (!reference) return nullptr;
    const GeometryContext context = geometry_context();
    if (name) return terminals_to_list(reference->get_terminal(name, context, error));
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // The list is made before the key, and a failed list leaves the key null, so one test covers
    // both conversions. On failure the partly filled dict is released by its PyRef.
    for (const auto& [terminal_name, terminals] : reference->get_terminals(context, error)) {
        PyRef list(terminals_to_list(terminals));
        PyRef key(list ? utf8_to_python(terminal_name) : nullptr);
        if (!key || PyDict_SetItem(dict.get(), key.get(), list.get()) < 0) return nullptr;
    }
    return dict.release();
}

bool reference_connect(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const char* port_name = nullptr;
    PyObject* to_port = nullptr;
    long long index = 0;
    Reference* reference = parsed_core<Reference>(self, args, kwargs, "sO|L:connect", {"port_name", "to_port",
                                                  "repetition_index"}, &port_name, &to_port, &index);
    if (!reference) return false;
    // The "O" format accepts any object, so the type is checked before a Port core is taken from
    // it.
    if (!PyObject_TypeCheck(to_port, &python_type<Port>()))
        return fail_with(PyExc_TypeError, "'to_port' must be an instance of Port");
    // Holding the shared pointer keeps the port alive until connect has finished, whatever happens
    // to the Python object.
    const std::shared_ptr<Port> target = shared_core_of<Port>(to_port);
    if (!target) return fail_with(PyExc_RuntimeError, "Invalid object.");
    reference->connect(port_name, *target, static_cast<uint64_t>(index), geometry_context(), error);
    return true;
}

PyObject* reference_transformed_component(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const char* name = nullptr;
    long long index = 0;
    const Reference* reference = parsed_core<Reference>(self, args, kwargs, "s|L:transformed_component", {"name",
                                                        "repetition_index"}, &name, &index);
    if (!reference) return nullptr;
    // Must come before the cast below: as an unsigned 64-bit number, -1 would become
    // 18446744073709551615 and ask for an element far out of range.
    if (index < 0) return fail_with(PyExc_ValueError, "'repetition_index' cannot be negative.");
    std::shared_ptr<Component> result =
        reference->transformed_component(name, static_cast<uint64_t>(index), geometry_context(), error);
    if (!result) return nullptr;
    return to_python(result);
}

}  // namespace lumo::py
