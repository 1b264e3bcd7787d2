#pragma once

// numpy's C API, taken from the "_ARRAY_API" capsule at start-up. Include only where arrays are used.

#include "bindings/base/frame.h"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL lumora_ARRAY_API
#ifndef LUMORA_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace lumo::py {

// Loads the array API; false with ImportError set on failure.
bool import_numpy();

}  // namespace lumo::py
