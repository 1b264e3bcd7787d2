#pragma once

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "circuit/s_matrix.h"
#include "bindings/base/converters.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// The wrapper of a core S matrix (its existing Python object or a new one).
PyObject* s_matrix_to_python(std::shared_ptr<SMatrix> matrix);

// The core S matrix of an SMatrix object; null with TypeError "'<name>' must be an SMatrix instance."
// for other objects and RuntimeError for an object whose initialiser never ran.
std::shared_ptr<SMatrix> s_matrix_from_python(PyObject* object, const char* name);

// An element key from a sequence of exactly two str (input, output); TypeError "Keys in 'elements' must be
// sequences of 2 strings: input, output." otherwise.
bool parse_element_key(PyObject* object, ElementKey& key);

// A numpy complex128 array of the given shape that takes over the values (no copy); MemoryError
// "Unable to create return array." on failure.
PyObject* adopt_complex_array(std::vector<std::complex<double>>&& values, int ndim, const Py_ssize_t* dims);

}  // namespace lumo::py
