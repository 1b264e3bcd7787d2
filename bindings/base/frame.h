#pragma once

// Shared by every binding file: the Python API, owned references and UTF-8 text.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace lumo {
struct ScriptObject;
}

namespace lumo::py {

// The core's opaque handles of Python objects, and back.
inline ScriptObject* script_handle(PyObject* object) { return reinterpret_cast<ScriptObject*>(object); }
inline PyObject* python_of(ScriptObject* handle) { return reinterpret_cast<PyObject*>(handle); }

// Owned reference that releases itself (the interpreter lock must be held).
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

// A new str from UTF-8 text (invalid bytes are an error).
PyObject* utf8_to_python(const std::string& text);

}  // namespace lumo::py
