#pragma once

// An attribute holding one of a set of named values (an enum the core names and parses).

#include <string>

#include "bindings/base/attributes.h"

namespace lumo::py {

// Read as its name (`Name(value)`); set from a str that `Parse(text, out)` accepts, ValueError `Refusal` for
// one it refuses. A deletion is refused.
template <class Value, auto Name, auto Parse, AttributeName Refusal>
struct NamedChoice {
    static PyObject* get(Value value) { return utf8_to_python(Name(value)); }
    static bool set(PyObject* value, const char* name, Value& out) {
        if (refuse_deletion(value, name)) return false;
        std::string text;
        if (!python_to_utf8(value, text)) return false;
        if (Parse(text, out)) return true;
        PyErr_SetString(PyExc_ValueError, Refusal.text);
        return false;
    }
};

}  // namespace lumo::py
