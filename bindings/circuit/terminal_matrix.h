#pragma once

// The YMatrix, ZMatrix and MNAMatrix types share one implementation; each type's own file builds its
// type object from it.

#include <memory>

#include "circuit/network_arguments.h"
#include "circuit/terminal_matrix.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// The wrapper of a core matrix (its existing Python object or a new one).
PyObject* y_matrix_to_python(std::shared_ptr<YMatrix> matrix);
PyObject* z_matrix_to_python(std::shared_ptr<ZMatrix> matrix);
PyObject* mna_matrix_to_python(std::shared_ptr<MNAMatrix> matrix);

// The core matrix of an object of the kind's type (SMatrix, YMatrix, ZMatrix, MNAMatrix); null with the
// refusal of `argument` for other objects and RuntimeError "Invalid object." for an object whose
// initialiser never ran.
template <class Kind>
std::shared_ptr<Kind> matrix_from_python(PyObject* object, NetworkArgument argument);

// The inverse of a Y matrix (a ZMatrix object) or of a Z matrix (a YMatrix object), computed on a copy with
// the interpreter lock released; null after the inversion reported its failure in `error`.
template <class Kind>
PyObject* inverse_to_python(const Kind& matrix, ErrorHandler& error);

// The type object of a kind, made once (defined with the shared implementation).
template <class Kind>
PyTypeObject& terminal_matrix_type();

}  // namespace lumo::py
