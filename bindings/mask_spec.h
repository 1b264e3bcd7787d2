#pragma once

#include <vector>

#include "wrapper.h"
#include "technology/mask_spec.h"

using MaskSpecObject = PyWrapper<lumo::MaskSpec>;

extern PyTypeObject mask_spec_type;

// The cached wrapper of a core mask specification, or a new one.
PyObject* mask_spec_to_python(std::shared_ptr<lumo::MaskSpec> mask);

// A copy of a MaskSpec's specification, or the Layer specification of a layer (a pair of non-negative
// integers or a name of the configured default technology). False with a Python error otherwise.
bool mask_spec_from_python(PyObject* object, lumo::MaskSpec& mask);

// One operand (as above) or an iterable of them; false with TypeError "Operands must be either a layer, a
// MaskSpec, or an iterable of those." or "All items in 'operands' must be MaskSpec instances or layers.".
bool mask_spec_list_from_python(PyObject* object, std::vector<lumo::MaskSpec>& list);
