#pragma once

// A counted reference to a Python object held by a core object. The core may drop its objects with the
// interpreter lock released (or from another thread), so releasing takes the lock first.

#include <atomic>

#include "bindings/base/frame.h"

namespace lumo::py {

// Set when the interpreter shuts down; held references are then left alone.
extern std::atomic<bool> interpreter_finalizing;

// Releases one reference, taking the interpreter lock for it (nothing once the interpreter is going away).
void release_held_reference(PyObject* object) noexcept;

// A core object (Base: a BaseType) holding one Python object with a counted reference in its `peer`, released
// as above with it.
template <class Base>
class HoldingPeer : public Base {
public:
    HoldingPeer() = default;
    // Takes a new reference to `object` (may be null).
    explicit HoldingPeer(PyObject* object) {
        Py_XINCREF(object);
        this->peer = script_handle(object);
    }
    HoldingPeer(const HoldingPeer&) = delete;
    ~HoldingPeer() override {
        PyObject* object = held();
        this->peer = nullptr;
        release_held_reference(object);
    }

    PyObject* held() const { return python_of(this->peer); }

protected:
    // The held object (a new reference when asked); RuntimeError `missing` when none.
    PyObject* held_or_fail(bool new_reference, const char* missing) const {
        PyObject* object = held();
        if (!object) return fail_with(PyExc_RuntimeError, missing);
        if (new_reference) Py_INCREF(object);
        return object;
    }
};

// Holds the interpreter lock for its scope, taking it when the thread does not hold it already: core work
// run with the lock released calls back into Python through this.
class InterpreterLock {
public:
    InterpreterLock() : state_(PyGILState_Ensure()) {}
    ~InterpreterLock() { PyGILState_Release(state_); }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace lumo::py
