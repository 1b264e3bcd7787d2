#pragma once

// Module functions of the circuit area, in their order in the module.

#include <span>

#include "bindings/base/frame.h"

namespace lumo::py {

std::span<const PyMethodDef> circuit_functions();

}  // namespace lumo::py
