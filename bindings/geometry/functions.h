#pragma once

// Module functions of the geometry area, in their order in the module.

#include <span>

#include "bindings/base/frame.h"

namespace lumo::py {

std::span<const PyMethodDef> grid_functions();
std::span<const PyMethodDef> geometry_functions();
std::span<const PyMethodDef> text_functions();
std::span<const PyMethodDef> shape_functions();
std::span<const PyMethodDef> grating_functions();
std::span<const PyMethodDef> mark_functions();
std::span<const PyMethodDef> internal_geometry_functions();

}  // namespace lumo::py
