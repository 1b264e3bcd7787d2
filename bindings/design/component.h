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

// Whether calling the component's registered parametric function with `args` and its stored keyword
// arguments gives a component equal to it (active model names taken over first). False without parametric
// data, a registered function or a component result; a raising call leaves its error set.
bool parametric_result_matches(const std::shared_ptr<lumo::Component>& component, PyObject* args);

}  // namespace lumo::py
