#pragma once

#include <complex>
#include <memory>
#include <vector>

#include "base/interpolator.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// The Python object of a core interpolator (its existing wrapper or a new one).
PyObject* interpolator_to_python(std::shared_ptr<Interpolator> interpolator);

// A new numpy array of a value's samples: float64 real parts for a real value, else complex128;
// MemoryError "Unable to create return array." when numpy fails.
PyObject* interpolator_value_to_numpy(const InterpolatorValue& value);

// One value from a sequence of real numbers (real) or of complex numbers, read under the name "y".
bool parse_interpolator_value(PyObject* object, InterpolatorValue& value);

// The scipy.interpolate object evaluating the interpolator (a new reference), or null with the error set.
PyObject* make_scipy_interpolator(const Interpolator& interpolator);

}  // namespace lumo::py
