#pragma once

// Verification engine names from Python.

#include "bindings/base/frame.h"
#include "verification/engine.h"

namespace lumo::py {

// The engine a Python str names: TypeError `type_message` for any other object, ValueError with the engine
// parser's message for an unknown name.
bool engine_from_python(PyObject* value, const char* type_message, VerificationEngine& engine);

}  // namespace lumo::py
