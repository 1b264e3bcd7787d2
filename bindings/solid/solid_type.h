#pragma once

// What the wrappers of Polyhedron, Extruded and ConstructiveSolid are made of alike: the Orvix conversion
// method, the copy methods, the `medium` attribute, and what finishes the type (the solid operators + - * ^;
// each type is defined by LUMORA_WRAPPER_TYPE with equality through the solid's `equals`).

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

// Finishes a solid type (LUMORA_WRAPPER_TYPE): the solid operators + - * ^.
inline void with_solid_operators(PyTypeObject& type) { type.tp_as_number = structure3d_number_methods(); }

}  // namespace lumo::py

// copy (through `copy`, documented by `copy_doc`), __copy__, __deepcopy__ and to_orvix of the solid type `Class`.
#define LUMORA_STRUCTURE3D_METHODS(Class, copy, copy_doc, to_orvix_doc)                                          \
    LUMORA_COPY_METHODS(copy, ::lumo::py::structure3d_shallow_copy, ::lumo::py::structure3d_deepcopy, copy_doc), \
        LUMORA_METHOD("to_orvix", ::lumo::py::solid_to_orvix<Class>, to_orvix_doc)

// properties, _id and medium.
#define LUMORA_STRUCTURE3D_ATTRIBUTES(medium_doc) \
    LUMORA_BASE_ATTRIBUTES,                       \
        LUMORA_FIELD("medium", ::lumo::Structure3D, medium, ::lumo::py::SolidMedium, medium_doc)

