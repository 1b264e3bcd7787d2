/*
 * Reads a verification engine from a Python str, raising TypeError with the caller's message for
 * other objects and ValueError with the parser's message for a refused name.
 */
#include "bindings/base/verification_engine.h"

namespace lumo::py {

bool engine_from_python(PyObject* value, const char* type_message, VerificationEngine& engine) {
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, type_message);
        return false;
    }
    std::string name;
    if (!python_to_utf8(value, name)) return false;
    ErrorHandler error;
    if (!parse_verification_engine(name, engine, error)) {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return false;
    }
    return true;
}

}  // namespace lumo::py
