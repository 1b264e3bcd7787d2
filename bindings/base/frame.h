#pragma once

// Shared by every binding file: the Python API, owned references and UTF-8 text.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <memory>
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

// Holds the Python exception pending at its start, if any, and sets it again at its end in place of what
// the work in between left pending: work that may run on an error path leaves that error as it found it.
class KeptPythonError {
public:
    KeptPythonError() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~KeptPythonError() {
        if (type_) PyErr_Restore(type_, value_, traceback_);
    }
    KeptPythonError(const KeptPythonError&) = delete;
    KeptPythonError& operator=(const KeptPythonError&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// The failure value of the caller's return type: null (a pointer, shared or not) or false (0 as an int).
// Slots that return an int status (initialisers, setters) take status(): `return fail_with(...).status();`.
struct Failure {
    int status() const { return -1; }
    template <class T>
    operator T*() const {
        return nullptr;
    }
    template <class T>
    operator std::shared_ptr<T>() const {
        return nullptr;
    }
    operator bool() const { return false; }
};

// Sets a Python exception and gives the failure value: `if (bad) return fail_with(PyExc_ValueError, "...");`.
inline Failure fail_with(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return {};
}

// The same with PyErr_Format's format and arguments.
template <class... Args>
Failure fail_with_format(PyObject* type, const char* format, Args... args) {
    PyErr_Format(type, format, args...);
    return {};
}

// The same, keeping a Python exception already set instead.
inline Failure fail_unless_raised(PyObject* type, const char* message) {
    if (!PyErr_Occurred()) PyErr_SetString(type, message);
    return {};
}

// UTF-8 text of a Python str; sets TypeError for anything else.
bool python_to_utf8(PyObject* object, std::string& text);

// A new str from UTF-8 text (invalid bytes are an error).
PyObject* utf8_to_python(const std::string& text);

// PyArg_ParseTupleAndKeywords with the keyword names written in place:
//     if (!parse_arguments(args, kwargs, "s|p:remove", {"name", "deep"}, &name, &deep)) return nullptr;
template <std::size_t N, class... Out>
bool parse_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* const (&names)[N],
                     Out... out) {
    const char* list[N + 1];
    std::copy_n(names, N, list);
    list[N] = nullptr;
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(list), out...) != 0;
}

}  // namespace lumo::py
