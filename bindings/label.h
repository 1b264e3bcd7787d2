#pragma once

#include "wrapper.h"
#include "geometry/label.h"

using LabelObject = PyWrapper<lumo::Label>;

extern PyTypeObject label_type;

// The cached wrapper of a core label, or a new one.
PyObject* label_to_python(std::shared_ptr<lumo::Label> label);
