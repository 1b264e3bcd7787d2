#pragma once

// Wrapper types whose core objects are implemented by Python subclasses (models, time steppers): the
// core holds a counted reference to its Python object, which keeps the shared pointer to the core. The
// cyclic collector sees that reference while the wrapper is the core's only holder, so a pair that
// nothing else holds is freed; a core still held elsewhere (a component's model) keeps its object.

#include <memory>
#include <string>

#include "base/base_type.h"
#include "bindings/base/wrapper.h"

namespace lumo::py {

// Installs a new core in the object, the core taking a reference to the object.
void attach_backed_core(PyObject* self, std::shared_ptr<BaseType> core);
// Drops the core's reference to its Python object (from the core's destructor; nothing once the
// interpreter is going away).
void release_backing_reference(BaseType& core) noexcept;

// Type slots for such wrapper types (with Py_TPFLAGS_HAVE_GC and Py_TPFLAGS_BASETYPE).
int backed_traverse(PyObject* self, visitproc visit, void* arg);
int backed_clear(PyObject* self);
void backed_dealloc(PyObject* self);
// A wrapper type as make_wrapper_type builds it, subclassable, with the slots above and the generic
// allocation (the initialiser creates the core).
PyTypeObject make_backed_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                              initproc init, richcmpfunc compare);

// The __name__ of an object's class; false with RuntimeError "Unable to get class from <what>." or
// "Unable to get attribute '__name__' from <what> class.".
bool python_class_name(PyObject* object, const char* what, std::string& name);

// "<Class>(key=repr, ...)" from a keyword dict; RuntimeError with the owner's texts ("Invalid <what>
// class name.", "Invalid 'parametric_kwargs' in <what>.", "Invalid 'parametric_kwargs' key in <what>.",
// "Invalid value repr.").
PyObject* keyword_repr(PyObject* self, PyObject* kwargs, const char* what);

}  // namespace lumo::py
