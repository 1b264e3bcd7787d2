#pragma once

// The one entry of every method, attribute and module function. A body runs inside a guard that turns
// std::bad_alloc into MemoryError and any other C++ exception into RuntimeError; the error collector the
// body receives is translated afterwards (its error as RuntimeError, its warnings as RuntimeWarning).
//
// Bodies (the ErrorHandler parameter is optional everywhere):
//   methods    PyObject* body(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler&)  keywords
//              PyObject* body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
//                             ErrorHandler&)                      keywords, vector call (no tuple or dict)
//              PyObject* body(PyObject* self, PyObject* args, ErrorHandler&)                     positional
//              PyObject* body(PyObject* self, ErrorHandler&)                                     no arguments
//              A body returning bool returns the object itself when true ("return self").
//   getters    PyObject* body(PyObject* self, ErrorHandler&)
//   setters    bool body(PyObject* self, PyObject* value, ErrorHandler&)   value is null for a deletion
//   Any of these may take the wrapped object (`T&` or `const T&`) in place of self: the entry passes
//   valid_core(self), which refuses a wrapper whose initialiser never ran (RuntimeError "Invalid object.")
//   before anything else (see wrapper.h).
// Tables use LUMORA_METHOD(name, body, doc) and LUMORA_ATTRIBUTE(name, getter, setter, doc); module
// functions are methods whose self is the module.

#include <exception>
#include <type_traits>

#include "base/error_handler.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// Raises the collector's error (a captured Python exception again, a refused value as ValueError, a
// value of the wrong type as TypeError, any other error as RuntimeError) and its warnings as
// RuntimeWarning; true when a Python exception is set afterwards.
bool raise_errors(const ErrorHandler& error);

// raise_errors for the entries: an empty collector (the common case) only checks for a pending exception.
inline bool raise_collected(const ErrorHandler& error) {
    return error.level == 0 ? PyErr_Occurred() != nullptr : raise_errors(error);
}

// Raises the collector's error as above and gives the failure value (see fail_with).
inline Failure fail_from(const ErrorHandler& error) {
    raise_errors(error);
    return {};
}

// Moves the pending Python exception, if any, into the collector as a script error; true when there was
// one. Python-backed implementations of core interfaces call it before they return to core code.
bool capture_python_error(ErrorHandler& error);
// The same with a message of the bindings' own for readers of the collector (the exception, raised again at
// the edge, keeps its text).
bool capture_python_error(ErrorHandler& error, std::string text);

// Whether the pending exception is one a message of the bindings may replace: an Exception other than
// MemoryError. KeyboardInterrupt, SystemExit and MemoryError reach the caller as themselves.
bool replaceable_python_error();

// The result of Python-backed work for core code, with a Python exception it left pending captured.
template <class Work>
decltype(auto) captured(ErrorHandler& error, Work&& work) {
    decltype(auto) result = work();
    capture_python_error(error);
    return result;
}

// Sets the Python exception for the C++ exception being handled.
void set_exception_from_current() noexcept;

// Runs body() and turns an escaping C++ exception into a Python exception, giving `failed`.
template <class Body, class R>
R guarded(Body&& body, R failed) noexcept {
    try {
        return body();
    } catch (...) {
        set_exception_from_current();
        return failed;
    }
}

// Runs core work with the interpreter lock released. The work must not touch Python objects (copy the
// inputs out first), with one exception: it may fill the buffer of a fresh bytes object that nothing else
// references yet, through a pointer taken with the lock held. An exception it throws is rethrown once the
// lock is held again, for the guard.
template <class Work>
void without_interpreter_lock(Work&& work) {
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
}

// Bodies taking the wrapped object: EntryBody<Body>::call, an adapter from self (wrapper.h); other bodies
// are called directly.
template <auto Body>
struct EntryBody {};

template <auto Body>
concept TakesCore = requires { &EntryBody<Body>::call; };

namespace guard_detail {

template <auto Body, class... Args>
decltype(auto) invoke(ErrorHandler& error, Args... args) {
    if constexpr (TakesCore<Body>)
        return invoke<&EntryBody<Body>::call>(error, args...);
    else if constexpr (std::is_invocable_v<decltype(Body), Args..., ErrorHandler&>)
        return Body(args..., error);
    else
        return Body(args...);
}

template <auto Body, class... Args>
constexpr bool accepts() {
    if constexpr (TakesCore<Body>)
        return accepts<&EntryBody<Body>::call, Args...>();
    else
        return std::is_invocable_v<decltype(Body), Args..., ErrorHandler&> ||
               std::is_invocable_v<decltype(Body), Args...>;
}

// The result of a method body, with the collector translated; bool bodies give self.
template <class R>
PyObject* finish(PyObject* self, R result, const ErrorHandler& error) {
    if constexpr (std::is_same_v<R, bool>) {
        if (!result) {
            if (!PyErr_Occurred() && !raise_errors(error))
                PyErr_SetString(PyExc_RuntimeError, "Operation failed.");
            return nullptr;
        }
        if (raise_errors(error)) return nullptr;
        Py_INCREF(self);
        return self;
    } else {
        static_assert(std::is_same_v<R, PyObject*>, "method bodies return PyObject* or bool");
        if (!result) {
            if (!PyErr_Occurred() && !raise_errors(error))
                PyErr_SetString(PyExc_RuntimeError, "Operation failed.");
            return nullptr;
        }
        if (raise_errors(error)) {
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    }
}

template <auto Body, class... Args>
PyObject* run(PyObject* self, Args... args) noexcept {
    return guarded(
        [&]() -> PyObject* {
            ErrorHandler error;
            return finish(self, invoke<Body>(error, self, args...), error);
        },
        static_cast<PyObject*>(nullptr));
}

template <auto Body>
PyObject* keywords_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    return run<Body, PyObject*, PyObject*>(self, args, kwargs);
}

template <auto Body>
PyObject* vector_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<Body, PyObject* const*, Py_ssize_t, PyObject*>(self, args, nargs, kwnames);
}

template <auto Body>
PyObject* positional_entry(PyObject* self, PyObject* args) {
    return run<Body, PyObject*>(self, args);
}

template <auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    return run<Body>(self);
}

}  // namespace guard_detail

// The PyMethodDef function and flags of a method body.
template <auto Body>
constexpr PyCFunction method_function() {
    using namespace guard_detail;
    if constexpr (accepts<Body, PyObject*, PyObject* const*, Py_ssize_t, PyObject*>())
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&vector_entry<Body>));
    else if constexpr (accepts<Body, PyObject*, PyObject*, PyObject*>())
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&keywords_entry<Body>));
    else if constexpr (accepts<Body, PyObject*, PyObject*>())
        return &positional_entry<Body>;
    else
        return &noargs_entry<Body>;
}

template <auto Body>
constexpr int method_flags() {
    using namespace guard_detail;
    if constexpr (accepts<Body, PyObject*, PyObject* const*, Py_ssize_t, PyObject*>())
        return METH_FASTCALL | METH_KEYWORDS;
    else if constexpr (accepts<Body, PyObject*, PyObject*, PyObject*>())
        return METH_VARARGS | METH_KEYWORDS;
    else if constexpr (accepts<Body, PyObject*, PyObject*>())
        return METH_VARARGS;
    else
        return METH_NOARGS;
}

template <auto Body>
PyObject* getter_entry(PyObject* self, void*) {
    return guarded(
        [&]() -> PyObject* {
            ErrorHandler error;
            PyObject* result = guard_detail::invoke<Body>(error, self);
            if (!result) return nullptr;
            if (raise_collected(error)) {
                Py_DECREF(result);
                return nullptr;
            }
            return result;
        },
        static_cast<PyObject*>(nullptr));
}

template <auto Body>
int setter_entry(PyObject* self, PyObject* value, void*) {
    return guarded(
        [&]() -> int {
            ErrorHandler error;
            const bool ok = guard_detail::invoke<Body>(error, self, value);
            if (raise_collected(error) || !ok) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Operation failed.");
                return -1;
            }
            return 0;
        },
        -1);
}

// Any other slot of a type (initialiser, creation, comparison, mapping, iteration): the same guard, with
// -1 or null for a failure. Use LUMORA_SLOT(body).
template <auto Body>
struct SlotCall;

template <class R, class... A, R (*Body)(A...)>
struct SlotCall<Body> {
    static R call(A... args) noexcept {
        if constexpr (std::is_pointer_v<R>)
            return guarded([&]() -> R { return Body(args...); }, static_cast<R>(nullptr));
        else
            return guarded([&]() -> R { return Body(args...); }, static_cast<R>(-1));
    }
};

template <auto Body>
struct Slot : SlotCall<Body> {};

template <auto Body>
    requires TakesCore<Body>
struct Slot<Body> : SlotCall<&EntryBody<Body>::call> {};

// TypeError "Attribute 'name' cannot be deleted." for a deletion (null value); true when refused.
bool refuse_deletion(PyObject* value, const char* name);

}  // namespace lumo::py

#define LUMORA_METHOD(name, body, doc) \
    { name, ::lumo::py::method_function<body>(), ::lumo::py::method_flags<body>(), doc }
#define LUMORA_ATTRIBUTE(name, getter, setter, doc) \
    { name, &::lumo::py::getter_entry<getter>, &::lumo::py::setter_entry<setter>, doc, nullptr }
#define LUMORA_READONLY_ATTRIBUTE(name, getter, doc) \
    { name, &::lumo::py::getter_entry<getter>, nullptr, doc, nullptr }
#define LUMORA_SLOT(body) (&::lumo::py::Slot<body>::call)
#define LUMORA_TABLE_END \
    { nullptr, nullptr, 0, nullptr }
#define LUMORA_ATTRIBUTES_END \
    { nullptr, nullptr, nullptr, nullptr, nullptr }
