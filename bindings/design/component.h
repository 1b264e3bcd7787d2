#pragma once

#include <memory>

#include "bindings/base/frame.h"

namespace lumo {
class Component;
}

namespace lumo::py {

// The core of an initialised Component object; RuntimeError "Invalid object." for one whose initialiser
// never ran.
lumo::Component* component_of(PyObject* self);
// The core component of a Component object; empty (no error) for any other object.
std::shared_ptr<lumo::Component> component_from_python(PyObject* object);

}  // namespace lumo::py
