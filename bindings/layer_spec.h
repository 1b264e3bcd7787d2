#pragma once

#include "wrapper.h"
#include "technology/layer_spec.h"

using LayerSpecObject = PyWrapper<lumo::LayerSpec>;

extern PyTypeObject layer_spec_type;

// The cached wrapper of a core layer specification, or a new one.
PyObject* layer_spec_to_python(std::shared_ptr<lumo::LayerSpec> spec);
