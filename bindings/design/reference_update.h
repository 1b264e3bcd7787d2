#pragma once

#include "bindings/base/frame.h"

namespace lumo::py {

// Reference.update(technology_updates={}, component_updates={}, model_updates={},
// chain_technology_updates=True, classification="optical").
PyObject* reference_update(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace lumo::py
