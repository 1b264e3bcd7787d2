#pragma once

// What the three solid types Polyhedron, Extruded and ConstructiveSolid share: conversion between core
// solids and Python objects, conversion to sister-package geometry and structures, the copy methods, the
// `medium` attribute and the solid operators + - * ^.

#include <memory>

#include "bindings/base/frame.h"
#include "solid/structure3d.h"

namespace lumo {
class Polyhedron;
class Extruded;
class ConstructiveSolid;
}  // namespace lumo

namespace lumo::py {

// The core solid of a Polyhedron, Extruded or ConstructiveSolid object; empty (no error) for others.
std::shared_ptr<Structure3D> structure3d_from_python(PyObject* object);
// The Python object of a core solid (new reference).
PyObject* structure3d_to_python(const std::shared_ptr<Structure3D>& solid);
// A new list of the members in set order.
PyObject* structure3d_set_to_list(const Structure3DSet& set);

// Sister-package geometry of a solid (new reference), or null with the Python error.
PyObject* structure3d_to_orvix_geometry(const std::shared_ptr<Structure3D>& solid);
// The geometry of a one-member set, or a GeometryGroup of the members' geometries.
PyObject* structure3d_set_to_orvix_geometry(const Structure3DSet& set);
PyObject* polyhedron_to_orvix_geometry(const Polyhedron& polyhedron);
PyObject* constructive_solid_to_orvix_geometry(const ConstructiveSolid& solid);
// The most specific geometry of an extruded solid: a Box, a Cylinder, slabs (ComplexPolySlabBase, holes
// subtracted), or triangulated solids when the sister package refuses the slabs.
PyObject* extruded_to_orvix_geometry(const Extruded& extruded);
// A keyword-only call of a sister-package callable; the keyword dictionary is stolen (null passes an
// error through).
PyObject* call_orvix_keywords(PyObject* callable, PyObject* keywords);
// Structure(geometry=..., medium=...) of the sister package; null for a null geometry (its error stays),
// RuntimeError "Missing base model." without a model object.
PyObject* make_orvix_structure(PyObject* geometry, const std::shared_ptr<Medium>& medium);

// Operand sets of ConstructiveSolid: a solid, or an iterable of solids. With a medium slot, an empty slot
// takes the medium of the first solid that has a model object.
bool parse_structure3d_operand(PyObject* object, const char* name, std::shared_ptr<Medium>* medium,
                               Structure3DSet& set);

// Shared methods and attributes.
PyObject* structure3d_copy(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error);
PyObject* structure3d_shallow_copy(PyObject* self, ErrorHandler& error);
PyObject* structure3d_deepcopy(PyObject* self, PyObject* args, ErrorHandler& error);

// The medium as an attribute (see attributes.h): any object is taken as the model object; a deletion leaves
// the solid without a medium.
struct SolidMedium {
    static PyObject* get(const std::shared_ptr<Medium>& medium);
    static bool set(PyObject* value, const char* name, std::shared_ptr<Medium>& out);
};
PyNumberMethods* structure3d_number_methods();

}  // namespace lumo::py
