#pragma once

#include <memory>

#include "base/interpolator.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// The Python object of a core interpolator (its existing wrapper or a new one).
PyObject* interpolator_to_python(std::shared_ptr<Interpolator> interpolator);

}  // namespace lumo::py
