#pragma once

#include <string>

#include "bindings/base/frame.h"
#include "bindings/base/guard.h"
#include "bindings/base/module_state.h"

using namespace lumo::py;

// Evaluates a Python expression in a namespace that knows numpy, re, lumora and the stand-in sister package.
inline PyObject* eval(const char* expression) {
    PyRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    for (const char* name : {"numpy", "re", "lumora", "orvix"}) {
        PyRef module(PyImport_ImportModule(name));
        if (module) PyDict_SetItemString(globals.get(), name, module.get());
    }
    PyObject* result = PyRun_String(expression, Py_eval_input, globals.get(), globals.get());
    if (!result) PyErr_Print();
    return result;
}

// "Type: message" of the pending exception, which is cleared; empty when none is set.
inline std::string error_text() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef t(type), v(value), tb(traceback);
    if (!type) return "";
    PyRef text(PyObject_Str(value ? value : type));
    std::string name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    return name + ": " + (text ? PyUnicode_AsUTF8(text.get()) : "?");
}

// "Type: message" of the failure the collector holds, raised as the bindings raise it (or of an exception
// already pending); both are cleared.
inline std::string error_text(lumo::ErrorHandler& error) {
    if (!PyErr_Occurred()) lumo::py::raise_errors(error);
    error = lumo::ErrorHandler();
    return error_text();
}

inline bool python_equal(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_EQ) == 1; }
