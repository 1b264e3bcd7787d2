#pragma once

#include <memory>
#include <span>

#include "bindings/base/frame.h"
#include "technology/technology.h"

namespace lumo::py {

// A Technology's core object; None (or null) gives the configured default technology, made by
// basic_technology() with a RuntimeWarning when none is configured. TypeError "Argument 'technology'
// must be a Technology instance or None." for other objects. Empty with the Python error set on failure.
std::shared_ptr<Technology> technology_from_python(PyObject* object);

// basic_technology, frequency_classification and the mesh-refinement helpers.
std::span<const PyMethodDef> technology_functions();

// Makes the strings every basic_technology call uses (at module start-up, so that the first call does not);
// false with the Python error set.
bool prepare_basic_technology();

// The example technology made from its defaults (the module's basic_technology called without
// arguments): a new reference, or null with the Python error set.
PyObject* make_default_basic_technology();

}  // namespace lumo::py
