#pragma once

#include <vector>

#include "bindings/base/frame.h"
#include "technology/mask_spec.h"

namespace lumo::py {

// A copy of a MaskSpec's specification (properties included), or the Layer specification of a layer (a
// pair of non-negative integers or a name of the configured default technology). False with a Python
// error otherwise.
bool mask_spec_from_python(PyObject* object, MaskSpec& mask);

// One operand (as above) or an iterable of them; false with TypeError "Operands must be either a layer, a
// MaskSpec, or an iterable of those." or "All items in 'operands' must be MaskSpec instances or layers.".
bool mask_spec_list_from_python(PyObject* object, std::vector<MaskSpec>& list);

}  // namespace lumo::py
