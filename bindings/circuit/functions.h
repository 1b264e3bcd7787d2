#pragma once

// Module functions of the circuit area and of the areas built on it (netlist, fitting: their bindings are in
// bindings/netlist and bindings/fitting), in their order in the module.

#include <span>

#include "bindings/base/frame.h"

namespace lumo::py {

std::span<const PyMethodDef> circuit_functions();
// Conversions between S, Y and Z matrices and the joining of instance S matrices.
std::span<const PyMethodDef> network_functions();
std::span<const PyMethodDef> monte_carlo_functions();
// The netlist caches: clear, bound and inspect.
std::span<const PyMethodDef> netlist_functions();
// Fitting of pole-residue matrices to S matrices.
std::span<const PyMethodDef> fitting_functions();

}  // namespace lumo::py
