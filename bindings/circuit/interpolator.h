#pragma once

#include <complex>
#include <vector>

#include "base/interpolator.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// New numpy arrays of a value's samples: float64 real parts for a real value, else complex128;
// MemoryError "Unable to create return array." when numpy fails.
PyObject* interpolator_value_to_numpy(const InterpolatorValue& value);
PyObject* complex_vector_to_numpy(const std::vector<std::complex<double>>& values);

}  // namespace lumo::py
