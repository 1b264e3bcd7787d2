#pragma once

// Native steps as Python sees them: the binding record with the Python objects that keep its pointers
// valid, the tuple form (address, context, state, cstate), the array checks and the failure report.

#include <cstddef>
#include <memory>
#include <span>

#include "bindings/base/frame.h"
#include "base/base_type.h"
#include "timedomain/native_step.h"

namespace lumo::py {

// A step function with its context and state arrays, holding references to the arrays (or None) and to
// the Python object the context points into. Not bound while `step.function` is null.
struct NativeBinding {
    NativeStep step;
    PyObject* context_owner = nullptr;
    // The core object the context points to, kept even if its Python object is initialised again.
    std::shared_ptr<BaseType> context_core;
    PyObject* state_array = nullptr;
    PyObject* cstate_array = nullptr;

    bool bound() const { return step.function != nullptr; }
    // Releases the references and empties the record.
    void clear();
    // Moves the record's contents into `target`, which is cleared first.
    void move_to(NativeBinding& target);
    int traverse(visitproc visit, void* arg) const;
};

// A binding for the length of a scope: what it still holds at the end is released.
struct ScopedNativeBinding : NativeBinding {
    ScopedNativeBinding() = default;
    ScopedNativeBinding(const ScopedNativeBinding&) = delete;
    ScopedNativeBinding& operator=(const ScopedNativeBinding&) = delete;
    ~ScopedNativeBinding() { clear(); }
};

// None (a null pointer) or a 1-D, C-contiguous, aligned, writeable, not big-endian float64 array (complex128
// for cstate); TypeError "Native step '<name>' must be None or a contiguous 1-D <type> array." otherwise.
bool native_state_array(PyObject* value, const char* name, bool complex_values, void*& data, std::size_t& size);

// The tuple form into a record holding new references to the arrays and to a context that is not a plain
// int (its owner); TypeError
// "'_native_step' must be a tuple (address, context, state, cstate)." or the messages of the checks.
bool parse_native_step(PyObject* value, NativeBinding& binding);
// A context integer (an int subclass) holding a reference to `owner`, which keeps the object the pointer
// points into alive while the integer lives; parse_native_step and bind_native keep such a context.
PyObject* owned_context(void* pointer, PyObject* owner);
// The tuple form of a bound record.
PyObject* native_step_tuple(const NativeBinding& binding);

// ValueError with the problem when a built-in kernel's slots do not fit the arrays and key count.
bool check_native_binding(const NativeStep& step, std::size_t keys);

// The data of an inputs or outputs array of one complex128 value per key; the messages of the step array
// check (TypeError or ValueError naming `name`).
NativeComplex* checked_step_array(PyObject* array, const char* name, std::size_t keys);

// checked_step_array of the inputs, then of the outputs; false (outputs unset) with the error of the first
// array refused.
inline bool checked_step_arrays(PyObject* inputs_array, PyObject* outputs_array, std::size_t keys,
                                NativeComplex*& inputs, NativeComplex*& outputs) {
    inputs = checked_step_array(inputs_array, "inputs", keys);
    outputs = inputs ? checked_step_array(outputs_array, "outputs", keys) : nullptr;
    return outputs != nullptr;
}

// The arguments of step_single(inputs, outputs, time_index, update_state, shutdown); `format` tells which are
// optional, and `update_state` holds its default until parsed.
struct StepSingleArguments {
    PyObject* inputs = nullptr;
    PyObject* outputs = nullptr;
    long long time_index = 0;
    int update_state = 0;
    int shutdown = 0;

    bool parse(PyObject* args, PyObject* kwargs, const char* format) {
        return parse_arguments(args, kwargs, format, {"inputs", "outputs", "time_index", "update_state", "shutdown"},
                               &inputs, &outputs, &time_index, &update_state, &shutdown);
    }
};

// Raises RuntimeError for a failed native step (unless an error is already set): "<Type>: native step
// failed with code <code> at time index <index>." for a stepper, "Native step failed ..." without one,
// with the stepper's `_native_error` and, for code -2, the package's note appended.
void report_native_failure(PyObject* stepper, int64_t code, int64_t time_index);

// Calls the stepper's `_after_native_run` when it has one; false with the error of a failing call.
bool call_after_native_run(PyObject* stepper);

// Position in the method resolution order of the object's class of the first class whose own dictionary
// defines `name`; -1 for none.
Py_ssize_t mro_position(PyObject* object, const char* name);
// The binding a simulator should use for a stepper (its `_native_step`), or None when a class below the
// one providing `_native_step` defines `step_single`; a new reference.
PyObject* native_entry(PyObject* stepper);

// The module functions _native_entry, _native_step_call, _prbs7, _prbs15 and _prbs31.
std::span<const PyMethodDef> timedomain_functions();

}  // namespace lumo::py
