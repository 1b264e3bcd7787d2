#pragma once

#include "wrapper.h"
#include "technology/extrusion_spec.h"

using ExtrusionSpecObject = PyWrapper<lumo::ExtrusionSpec>;

extern PyTypeObject extrusion_spec_type;

// The cached wrapper of a core extrusion specification, or a new one.
PyObject* extrusion_spec_to_python(std::shared_ptr<lumo::ExtrusionSpec> spec);
