#include "bindings/design/component_mask.h"

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/design/component.h"
#include "bindings/geometry/structure.h"
#include "bindings/technology/layers.h"
#include "design/component.h"
#include "design/mask_evaluation.h"

namespace lumo::py {

PyObject* component_build_mask(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    static const char* keywords[] = {"mask_spec", "heal", nullptr};
    PyObject* mask_object = nullptr;
    PyObject* heal_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:build_mask", const_cast<char**>(keywords), &mask_object,
                                     &heal_object))
        return nullptr;
    const Component* component = component_of(self);
    if (!component) return nullptr;

    MaskSpec mask;
    Layer layer;
    if (PyObject_TypeCheck(mask_object, &python_type<MaskSpec>())) {
        mask = core_of<MaskSpec>(mask_object);
    } else if (try_parse_layer(mask_object, component->technology.get(), layer)) {
        mask = MaskSpec(layer);
    } else {
        if (PyErr_Occurred()) return nullptr;
        PyErr_SetString(PyExc_TypeError, "Argument 'mask_spec' must be an instance of MaskSpec or layer.");
        return nullptr;
    }

    const GeometryContext& context = geometry_context();
    int64_t heal = 0;
    if (heal_object && PyBool_Check(heal_object)) {
        heal = heal_object == Py_True ? context.tolerance : 0;
    } else if (heal_object) {
        const double value = PyFloat_AsDouble(heal_object);
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        if (!length_to_database(value, "heal", heal)) return nullptr;
    }

    // The hierarchy is read with the interpreter lock held; the evaluation runs without it.
    const MaskSources sources = gather_mask_sources(*component, mask, context, error);
    std::vector<Polygon> polygons;
    without_interpreter_lock([&] {
        MaskCache cache;
        polygons = evaluate_mask(mask, sources, heal, cache, context, error);
    });
    return polygons_to_list(polygons);
}

}  // namespace lumo::py
