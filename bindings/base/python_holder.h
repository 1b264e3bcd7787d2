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
