// _route_length and _route_collisions: measures of finished route components.

#include <cmath>
#include <optional>
#include <vector>

#include "bindings/base/config.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/design/component.h"
#include "bindings/geometry/structure.h"
#include "bindings/routing/arguments.h"
#include "bindings/routing/functions.h"
#include "bindings/routing/obstacles.h"
#include "bindings/technology/layers.h"
#include "design/component.h"
#include "routing/builder/manhattan_route.h"
#include "routing/builder/route_collisions.h"
#include "routing/builder/route_length.h"
#include "technology/port_spec.h"

namespace lumo::py {

namespace {

// CPython reads the part before the "--" line as the call signature shown by help() and inspect,
// and the rest as the docstring.
const char* const ROUTE_LENGTH_DOC = "_route_length(*args)\n--\n\nInternal use.";

// _route_length(component, layer, port_spec): the length of the route's paths on one layer (user units).
PyObject* route_length_function(PyObject*, PyObject* args, ErrorHandler& error) {
    // The layer is settled before anything is measured: an explicit layer wins, then the central
    // profile of the given port_spec, then that of the spec found for the component. port_spec is
    // looked at only when layer is None.
    PyObject *component_object, *layer_object, *spec_object;
    if (!PyArg_ParseTuple(args, "OOO:_route_length", &component_object, &layer_object, &spec_object)) return nullptr;
    auto component = component_from_python(component_object);
    if (!component) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    std::optional<Layer> layer;
    if (layer_object != Py_None) {
        // A layer that cannot be parsed shows only as a pending Python exception, so the exception
        // state is tested and not the returned value.
        layer = parse_layer(layer_object, &technology_or_default(component.get()), "layer", true);
        if (PyErr_Occurred()) return nullptr;
    } else {
        std::shared_ptr<PortSpec> spec;
        if (spec_object != Py_None) {
            if (!PyObject_TypeCheck(spec_object, &python_type<PortSpec>())) {
                PyErr_SetString(PyExc_TypeError, "Argument 'port_spec' must be a PortSpec instance.");
                return nullptr;
            }
            spec = shared_core_of<PortSpec>(spec_object);
        } else {
            spec = route_port_spec(*component);
        }
        // When no spec is found either, layer stays empty and is handed to the measurement that
        // way.
        if (spec) layer = central_profile_layer(*spec);
    }

    // The component's own paths are measured in place (a few operations each): the lock stays held.
    const double length = measure_route_length(*component, layer, geometry_context(), error);
    // The failure stays in the caller's handler; no Python exception is set at this point.
    if (!error.ok()) return nullptr;
    return PyFloat_FromDouble(length);
}

const char* const ROUTE_COLLISIONS_DOC = "_route_collisions(*args)\n--\n\nInternal use.";

// _route_collisions(routes, obstacles, collision_layers, clearance): (obstacle regions, route regions).
PyObject* route_collisions_function(PyObject*, PyObject* args) {
    PyObject *routes_object, *obstacles_object, *layers_object;
    double clearance_value;
    if (!PyArg_ParseTuple(args, "OOOd:_route_collisions", &routes_object, &obstacles_object, &layers_object,
                          &clearance_value))
        return nullptr;
    // The clearance is converted to an integer and checked against the Manhattan coordinate limit
    // before any route is read, so a bad value fails early.
    int64_t clearance;
    if (!routing_length(clearance_value, "clearance", MANHATTAN_COORDINATE_LIMIT, clearance)) return nullptr;

    // PySequence_Fast returns a list or tuple as it is and copies other iterables into a list. The
    // items read from it are borrowed, so this reference must live as long as the loops below.
    PyRef routes(PySequence_Fast(routes_object, "'routes' must be a sequence of components."));
    if (!routes) return nullptr;
    const Py_ssize_t route_count = PySequence_Fast_GET_SIZE(routes.get());
    // Only the first route chooses the technology used to parse the layers. An empty sequence, or
    // a first item that is no component, gives null here; the TypeError for a wrong item comes
    // later, from the loop over the routes.
    auto first = route_count > 0 ? component_from_python(PySequence_Fast_GET_ITEM(routes.get(), 0)) : nullptr;
    const Technology& technology = technology_or_default(first.get());

    // None and an empty sequence both leave this vector empty, so the calls below cannot tell them
    // apart.
    std::vector<Layer> layers;
    if (layers_object != Py_None) {
        PyRef items(PySequence_Fast(layers_object, "'collision_layers' must be a sequence."));
        if (!items) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); i++) {
            layers.push_back(parse_layer(PySequence_Fast_GET_ITEM(items.get(), i), &technology, "collision_layers", true));
            if (PyErr_Occurred()) return nullptr;
        }
    }

    // One collector for the whole call; each of its warnings is issued once.
    const GeometryContext context = geometry_context();
    ErrorHandler error;
    // Passed to each pass_collected call along with the collector; resetting it between calls
    // would lose track of which warnings have already gone out.
    std::size_t issued = 0;
    std::vector<std::vector<Polygon>> route_polygons;
    route_polygons.reserve(std::size_t(route_count));
    for (Py_ssize_t i = 0; i < route_count; i++) {
        auto route = component_from_python(PySequence_Fast_GET_ITEM(routes.get(), i));
        if (!route) {
            PyErr_SetString(PyExc_TypeError, "Each route must be a Component instance.");
            return nullptr;
        }
        route_polygons.push_back(component_layer_polygons(*route, layers, context, error));
        if (pass_collected(error, issued)) return nullptr;
    }
    std::vector<Polygon> obstacles;
    // A refusal arrives in one of two ways: as a Python exception, which is kept, or only as a
    // message in the collector, which becomes a RuntimeError.
    if (!parse_obstacles(obstacles_object, layers, obstacles, context, error)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
        return nullptr;
    }
    if (pass_collected(error, issued)) return nullptr;

    CollisionRegions regions;
    // The lambda works on C++ values only. Python objects must not be touched inside it, which is
    // why the routes and obstacles were converted beforehand and the warnings wait until the lock
    // is held again.
    without_interpreter_lock(
        [&] { regions = route_collision_regions(route_polygons, obstacles, clearance, context, error); });
    if (pass_collected(error, issued)) return nullptr;
    PyRef obstacle_regions(polygons_to_list(regions.obstacles));
    if (!obstacle_regions) return nullptr;
    PyRef route_regions(polygons_to_list(regions.routes));
    if (!route_regions) return nullptr;
    // PyTuple_Pack takes its own references, so both lists are still released by their PyRef
    // holders. Obstacle regions come first in the pair.
    return PyTuple_Pack(2, obstacle_regions.get(), route_regions.get());
}

}  // namespace

LUMORA_FUNCTION_TABLE(route_query_functions,
    LUMORA_METHOD("_route_length", route_length_function, ROUTE_LENGTH_DOC),
    LUMORA_METHOD("_route_collisions", route_collisions_function, ROUTE_COLLISIONS_DOC))

}  // namespace lumo::py
