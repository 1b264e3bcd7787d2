#pragma once

// What the 3D port types FiberPort and GaussianPort share: their core object, vector arguments, the copy,
// comparison and reflection methods, the common attributes, and the frequency and medium arguments.

#include <vector>

#include "bindings/base/frame.h"
#include "design/port3d.h"

namespace lumo::py {

// The core of an initialised object; RuntimeError "Invalid object." for an object whose initialiser
// never ran.
Port3D* port3d_of(PyObject* self);

// Three numbers: TypeError "'name' cannot be 'None'." for None or a missing value, TypeError "'name' must
// be a sequence of 3 numbers." for anything else, RuntimeError "Error parsing item 'name[i]'.".
bool parse_vector3(PyObject* object, const char* name, DoubleVector3& out);
// A centre in database units (rounded), not yet snapped.
bool parse_center3(PyObject* object, IntPoint3& out);
// An input vector; ValueError "Argument 'input_vector' must have non-negligible length." for a vector
// shorter than 1e-16.
bool parse_input_vector(PyObject* object, DoubleVector3& out);

// An instance of Port, FiberPort or GaussianPort.
bool is_port_object(PyObject* object);

// The medium argument as one relative permittivity per frequency.
bool read_permittivities(PyObject* medium, const std::vector<double>& frequencies, std::vector<double>& out);
// ValueError "Frequencies must be positive." and "Permittivities must be positive." for values that are not
// (they would give a beam without Rayleigh range).
bool check_beam_arguments(const std::vector<double>& frequencies, const std::vector<double>& permittivities);

// A new float array of three values.
PyObject* vector3_to_array(const DoubleVector3& value);

// Shared methods.
PyObject* port3d_copy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* port3d_shallow_copy(PyObject* self);
PyObject* port3d_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* port3d_reflected(PyObject* self, ErrorHandler& error);
// matches and is_connected_to against instances of `type`: False for the other port classes, TypeError
// for anything else.
PyObject* port3d_matches(PyObject* self, PyObject* args, PyObject* kwargs, PyTypeObject* type);
PyObject* port3d_is_connected_to(PyObject* self, PyObject* args, PyObject* kwargs, PyTypeObject* type,
                                 ErrorHandler& error);
// == and != with instances of `type`; NotImplemented otherwise.
PyObject* port3d_richcompare(PyObject* self, PyObject* other, int op, PyTypeObject* type);

// Shared attributes.
PyObject* port3d_get_classification(PyObject* self);
PyObject* port3d_get_center(PyObject* self);
bool port3d_set_center(PyObject* self, PyObject* value);
PyObject* port3d_get_input_vector(PyObject* self);
bool port3d_set_input_vector(PyObject* self, PyObject* value);

}  // namespace lumo::py
