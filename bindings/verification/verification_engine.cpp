/*
 * Turns a Python str into an engine value in two steps, text first and then the core parser, whose
 * collected message becomes a ValueError.
 */
#include "bindings/verification/verification_engine.h"

#include "bindings/base/text_enum.h"

namespace lumo::py {

bool engine_from_python(PyObject* value, const char* type_message, VerificationEngine& engine) {
    std::string name;
    if (!str_argument(value, type_message, name)) return false;
    ErrorHandler error;
    if (!parse_verification_engine(name, engine, error)) {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return false;
    }
    return true;
}

}  // namespace lumo::py
