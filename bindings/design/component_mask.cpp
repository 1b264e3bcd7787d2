/*
 * Turns Python arguments into integer database lengths and core values, runs a mask evaluation or
 * a 3D extrusion on the wrapped component, and returns the result as a Python list. Both entry
 * points parse first and return null with a Python error set before any core work starts. Both
 * hand the caller's error handler on to the core. They differ in locking: the mask path collects
 * its sources under the interpreter lock and evaluates without it, while the extrusion holds the
 * lock throughout.
 */
#include "bindings/design/component_mask.h"

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/design/component.h"
#include "bindings/design/parsed_core.h"
#include "bindings/geometry/structure.h"
#include "bindings/technology/layers.h"
#include "design/component.h"
#include "design/mask_evaluation.h"
#include "bindings/solid/structure3d.h"
#include "solid/component_extrusion.h"
#include "solid/structure3d.h"
#include "technology/extrusion_spec.h"
#include "technology/medium.h"

namespace lumo::py {

// Accepts either a MaskSpec or anything that parses as a layer against the component's technology;
// a bare layer becomes a MaskSpec of that layer alone.
PyObject* component_build_mask(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PyObject* mask_object = nullptr;
    PyObject* heal_object = nullptr;
    const Component* component = parsed_core<Component>(self, args, kwargs, "O|O:build_mask", {"mask_spec", "heal"},
                                                        &mask_object, &heal_object);
    if (!component) return nullptr;

    MaskSpec mask;
    Layer layer;
    if (PyObject_TypeCheck(mask_object, &python_type<MaskSpec>())) {
        mask = core_of<MaskSpec>(mask_object);
    } else if (try_parse_layer(mask_object, component->technology.get(), layer)) {
        mask = MaskSpec(layer);
    } else {
        // A layer parse that raised keeps its own, more precise error; the general TypeError is
        // only for objects rejected silently.
        if (PyErr_Occurred()) return nullptr;
        PyErr_SetString(PyExc_TypeError, "Argument 'mask_spec' must be an instance of MaskSpec or layer.");
        return nullptr;
    }

    const GeometryContext& context = geometry_context();
    int64_t heal = 0;
    // Booleans are tested before numbers because a Python bool also converts to a float: True
    // would otherwise become the length 1.0 instead of the configured tolerance.
    if (heal_object && PyBool_Check(heal_object)) {
        heal = heal_object == Py_True ? context.tolerance : 0;
    } else if (heal_object) {
        const double value = PyFloat_AsDouble(heal_object);
        // PyFloat_AsDouble returns -1.0 for a failure and for a real -1.0, so the pending error
        // decides.
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        if (!length_to_database(value, "heal", heal)) return nullptr;
    }

    // The hierarchy is read with the interpreter lock held; the evaluation runs without it.
    const MaskSources sources = gather_mask_sources(*component, mask, context, error);
    std::vector<Polygon> polygons;
    // Nothing in this lambda may touch a Python object. The polygons are converted after it
    // returns, with the lock held again.
    without_interpreter_lock([&] {
        MaskCache cache;
        polygons = evaluate_mask(mask, sources, heal, cache, context, error);
    });
    return polygons_to_list(polygons);
}

PyObject* component_extrude(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    double port_extension_value = 0.0;
    PyObject* heal_object = nullptr;
    double tolerance_value = 0.0;
    const char* classification_text = "optical";
    PyObject* used_object = nullptr;
    const Component* component = parsed_core<Component>(self, args, kwargs, "|dOdsO:extrude", {"port_extension", "heal",
                                                        "extrusion_tolerance", "classification", "used_extrusions"},
                                                        &port_extension_value, &heal_object, &tolerance_value,
                                                        &classification_text, &used_object);
    if (!component) return nullptr;
    const GeometryContext& context = geometry_context();

    int64_t heal = 0;
    // Here only a Python float is a length. Other objects count by truth value, so True or a
    // nonempty list gives the context tolerance and None gives 0.
    if (heal_object && PyFloat_Check(heal_object)) {
        const double value = PyFloat_AsDouble(heal_object);
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        if (!length_to_database(value, "heal", heal)) return nullptr;
    } else if (heal_object) {
        const int truth = PyObject_IsTrue(heal_object);
        if (truth < 0) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Unable to get truth value from 'heal'.");
            return nullptr;
        }
        heal = truth ? context.tolerance : 0;
    }
    int64_t port_extension = 0;
    int64_t tolerance = 0;
    if (!length_to_database(port_extension_value, "port_extension", port_extension) ||
        !length_to_database(tolerance_value, "extrusion_tolerance", tolerance))
        return nullptr;
    // Tested after conversion, so the default 0, a negative value and a positive one that converts
    // to 0 database units all fall back to the context tolerance.
    if (tolerance <= 0) tolerance = context.tolerance;
    unsigned classification = OpticalMedium;
    if (!parse_classification(classification_text, classification)) return nullptr;

    // Python objects are not touched by the core work, but the hierarchy is read as it runs, so the
    // interpreter lock stays held.
    std::vector<std::shared_ptr<ExtrusionSpec>> used;
    const std::vector<std::shared_ptr<Structure3D>> solids =
        extrude_component(*component, port_extension, heal, tolerance, classification, used, context, error);

    // An output argument: the specs are appended after what the caller's list already holds.
    // Objects that are not lists, None included, are ignored. PyList_Append takes its own
    // reference, so the PyRef still releases ours.
    if (used_object && PyList_Check(used_object)) {
        for (const auto& spec : used) {
            PyRef item(to_python(spec));
            if (!item || PyList_Append(used_object, item.get()) < 0) return nullptr;
        }
    }
    return list_of(solids, [](const std::shared_ptr<Structure3D>& solid) { return structure3d_to_python(solid); });
}

}  // namespace lumo::py
