#pragma once

// Values named by a text, converted from a Python str.

#include <string>

#include "bindings/base/frame.h"

namespace lumo::py {

// The UTF-8 text of a Python str; TypeError `type_message` for any other object.
inline bool str_argument(PyObject* value, const char* type_message, std::string& text) {
    if (PyUnicode_Check(value)) return python_to_utf8(value, text);
    PyErr_SetString(PyExc_TypeError, type_message);
    return false;
}

// The value a Python str names, read by `Parse(text, out)`: TypeError for objects that are not str (as
// python_to_utf8 gives), ValueError `refusal` for a text that Parse refuses.
template <class E, bool (*Parse)(const std::string&, E&)>
bool named_value_from_python(PyObject* value, const char* refusal, E& out) {
    std::string text;
    if (!python_to_utf8(value, text)) return false;
    if (Parse(text, out)) return true;
    PyErr_SetString(PyExc_ValueError, refusal);
    return false;
}

}  // namespace lumo::py
