#pragma once

#include "bindings/base/frame.h"

namespace lumo::py {

// The _CircuitKernel type (placed after Terminal in the module).
extern PyTypeObject circuit_kernel_type;

}  // namespace lumo::py
