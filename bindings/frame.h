#pragma once

// Shared by every binding file: the Python API, the process-wide slots made at start-up and
// the translation of collected errors into Python exceptions and warnings.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>

#include "base/error_handler.h"

// Raised by the interpreter-exit callback; bridge destructors stop touching Python objects.
extern bool interpreter_finalizing;

// Objects of the Python package `lumora`, fetched on first use by import_package_helpers.
struct PackageHelpers {
    PyObject* tree = nullptr;
    PyObject* layer_table = nullptr;
    PyObject* extrusion_table = nullptr;
    PyObject* port_spec_table = nullptr;
    PyObject* technology_html = nullptr;
    PyObject* orvix_from_bytes = nullptr;
    PyObject* orvix_to_bytes = nullptr;
    PyObject* orvix_to_str = nullptr;
};
extern PackageHelpers package_helpers;
bool import_package_helpers();

extern PyObject* config_object;
extern PyObject* model_registry;
extern PyObject* time_stepper_registry;
extern PyObject* component_registry;
extern PyObject* technology_registry;
extern PyObject* re_pattern_type;
extern PyObject* re_compile;

// RuntimeError for an error, one RuntimeWarning per warning; true when an exception is set.
bool raise_error_handler(const lumo::ErrorHandler& error);

// Owned reference that releases itself.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* object) : object_(object) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(other.release()) {}
    PyRef& operator=(PyRef&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() {
        PyObject* o = object_;
        object_ = nullptr;
        return o;
    }
    void reset(PyObject* object = nullptr) {
        PyObject* old = object_;
        object_ = object;
        Py_XDECREF(old);
    }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

// UTF-8 text of a Python str; sets TypeError for anything else.
bool python_to_utf8(PyObject* object, std::string& text);
