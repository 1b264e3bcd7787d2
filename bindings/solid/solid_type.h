#pragma once

// What the wrappers of Polyhedron, Extruded and ConstructiveSolid are made of alike: the Orvix conversion
// method, the copy methods, the `medium` attribute, and the type itself (equality through the solid's
// `equals`, the solid operators + - * ^).

#include "bindings/base/attributes.h"
#include "bindings/base/type_definition.h"
#include "bindings/solid/structure3d.h"
#include "solid/constructive_solid.h"
#include "solid/extruded.h"
#include "solid/polyhedron.h"

namespace lumo::py {

inline PyObject* orvix_geometry(const Polyhedron& solid) { return polyhedron_to_orvix_geometry(solid); }
inline PyObject* orvix_geometry(const Extruded& solid) { return extruded_to_orvix_geometry(solid); }
inline PyObject* orvix_geometry(const ConstructiveSolid& solid) { return constructive_solid_to_orvix_geometry(solid); }

// to_orvix(): the solid's geometry filled with its medium.
template <class T>
PyObject* solid_to_orvix(PyObject* self) {
    const T& solid = core_of<T>(self);
    PyRef geometry(orvix_geometry(solid));
    return make_orvix_structure(geometry.get(), solid.medium);
}

template <class T>
PyTypeObject structure3d_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                              initproc init, newfunc create) {
    PyTypeObject t = make_wrapper_type(name, doc, methods, getset, init, create, LUMORA_SLOT(equality_richcompare<T>));
    t.tp_as_number = structure3d_number_methods();
    return t;
}

}  // namespace lumo::py

// copy (through `copy`, documented by `copy_doc`), __copy__, __deepcopy__ and to_orvix of the solid type `Class`.
#define LUMORA_STRUCTURE3D_METHODS(Class, copy, copy_doc, to_orvix_doc)                   \
    LUMORA_METHOD("copy", copy, copy_doc),                                                 \
        LUMORA_METHOD("__copy__", ::lumo::py::structure3d_shallow_copy, nullptr),          \
        LUMORA_METHOD("__deepcopy__", ::lumo::py::structure3d_deepcopy, nullptr),          \
        LUMORA_METHOD("to_orvix", ::lumo::py::solid_to_orvix<Class>, to_orvix_doc)

// properties, _id and medium.
#define LUMORA_STRUCTURE3D_ATTRIBUTES(medium_doc) \
    LUMORA_BASE_ATTRIBUTES,                       \
        LUMORA_FIELD("medium", ::lumo::Structure3D, medium, ::lumo::py::SolidMedium, medium_doc)

// python_type<Class>() of a solid type (see structure3d_type).
#define LUMORA_STRUCTURE3D_TYPE(Class, ...) LUMORA_PYTHON_TYPE(Class, ::lumo::py::structure3d_type<Class>(__VA_ARGS__))
