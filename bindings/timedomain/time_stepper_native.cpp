// The native-step interface of TimeStepper: binding a compiled or built-in step function, calling it one
// sample at a time, exposing or clearing the binding, the declared path delays and the reset of a run's
// state.

#include <string>

#include "base/expression.h"
#include "timedomain/time_domain_model.h"
#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/time_stepper.h"
#include "bindings/timedomain/native_step.h"

namespace lumo::py {

namespace {

// The function address given to bind_native: a kernel name, an integer, or a compiled function object
// (its `address`, or that of the package's guarded wrapper of it when it carries `_pyfunc`).
bool step_address(PyObject* step, void*& address, const NativeStepEntry*& kernel) {
    // Stays null for every form but a kernel name. step_context and bind_native use it to tell a
    // built-in kernel from a plain address.
    kernel = nullptr;
    if (PyUnicode_Check(step)) {
        std::string name;
        if (!python_to_utf8(step, name)) return false;
        kernel = find_native_kernel(name);
        if (!kernel) {
            PyErr_Format(PyExc_ValueError, "Unknown native step '%s'.", name.c_str());
            return false;
        }
        address = reinterpret_cast<void*>(kernel->function);
        return true;
    }
    if (PyLong_Check(step)) {
        address = PyLong_AsVoidPtr(step);
        // A null result is ambiguous: the integer 0 converts to null without an error, while a
        // failed conversion returns null with one. Only the latter fails here; bind_native refuses
        // the null address itself.
        return !PyErr_Occurred();
    }
    PyRef source(Py_NewRef(step));
    const int guarded_body = PyObject_HasAttrString(step, "_pyfunc");
    if (guarded_body) {
        PyRef module(PyImport_ImportModule("lumora.time_steppers.generated"));
        PyRef result(module ? PyObject_CallMethod(module.get(), "_guarded_body", "O", step) : nullptr);
        if (!result) return false;
        // None from _guarded_body leaves `source` as the step itself, so its own `address` is read
        // below.
        if (result.get() != Py_None) source = std::move(result);
    }
    PyRef value(PyObject_GetAttrString(source.get(), "address"));
    if (!value) return false;
    address = PyLong_AsVoidPtr(value.get());
    return !PyErr_Occurred();
}

// The context given to bind_native: an Expression or a TimeDomainModel (its core), None, or an integer.
bool step_context(PyObject* context, const NativeStepEntry* kernel, NativeBinding& binding) {
    if (context == Py_None) return true;
    if (PyObject_TypeCheck(context, &python_type<Expression>()) ||
        PyObject_TypeCheck(context, &python_type<TimeDomainModel>())) {
        // The binding holds both the core, whose raw pointer becomes the step's context, and the
        // Python object around it.
        binding.context_core = shared_core_of<BaseType>(context);
        binding.context_owner = Py_NewRef(context);
        binding.step.context = binding.context_core.get();
        // The type is checked only for built-in kernels that declare one. VoidType accepts either
        // kind of object, and a step given by address has no declared type to compare.
        if (kernel && kernel->context_type != VoidType && kernel->context_type != binding.context_core->type_id) {
            PyErr_Format(PyExc_ValueError, "Native step '%s' needs a %s as context.", kernel->name,
                         type_name(kernel->context_type).c_str());
            return false;
        }
        return true;
    }
    if (!PyLong_Check(context)) {
        PyErr_SetString(PyExc_TypeError, "Native step context must be an Expression, a TimeDomainModel, an integer or None.");
        return false;
    }
    binding.step.context = PyLong_AsVoidPtr(context);
    if (PyErr_Occurred()) return false;
    // An owning context integer keeps what it points into alive as long as the binding.
    if (!PyLong_CheckExact(context)) binding.context_owner = Py_NewRef(context);
    // A plain int is only a number and leaves context_owner unset; an instance of an int subclass
    // may carry the memory's owner, so it is referenced.
    return true;
}

// A copy of a state array for reset, or null for None.
bool state_copy(PyObject* array, PyRef& copy) {
    // None succeeds with `copy` left empty, which later becomes a null saved copy and tells reset
    // there is nothing to restore.
    if (array == Py_None) return true;
    // The cast needs a real array, so bind_native calls this only after native_state_array has
    // accepted the object.
    copy.reset(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(array), NPY_CORDER));
    return bool(copy);
}

// The number of the stepper's keys, len(self.keys).
bool key_count(PyObject* self, std::size_t& count) {
    PyRef keys(PyObject_GetAttrString(self, "keys"));
    // A failed attribute read and a failed len() both end up as -1, so one test covers them, with
    // the Python error already set.
    const Py_ssize_t size = keys ? PyObject_Size(keys.get()) : -1;
    if (size < 0) return false;
    count = static_cast<std::size_t>(size);
    return true;
}

}  // namespace

// Builds the whole binding in a local object and touches the stepper only once every check has
// passed, so a rejected call leaves the previous native binding in place.
PyObject* time_stepper_bind_native(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject *step, *keys, *state = Py_None, *cstate = Py_None, *context = Py_None;
    if (!parse_arguments(args, kwargs, "OO|OOO:bind_native", {"step", "keys", "state", "cstate", "context"}, &step,
                         &keys, &state, &cstate, &context))
        return nullptr;
    ScopedNativeBinding binding;
    void* address = nullptr;
    const NativeStepEntry* kernel = nullptr;
    // The order matters: step_address finds the kernel that step_context then checks the context
    // type against.
    if (!step_address(step, address, kernel) || !step_context(context, kernel, binding)) return nullptr;
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "Native step address cannot be null.");
        return nullptr;
    }
    binding.step.function = reinterpret_cast<NativeStepFunction>(address);
    void *state_data = nullptr, *cstate_data = nullptr;
    // The flag selects complex elements for cstate and real ones for state. Each call also fills
    // in the data pointer and the size that the step function will receive.
    if (!native_state_array(state, "state", false, state_data, binding.step.state_size) ||
        !native_state_array(cstate, "cstate", true, cstate_data, binding.step.cstate_size))
        return nullptr;
    binding.step.state = static_cast<double*>(state_data);
    binding.step.cstate = static_cast<NativeComplex*>(cstate_data);
    // With no array given this is a reference to None, not null, which is why time_stepper_reset
    // tests for both.
    binding.state_array = Py_NewRef(state);
    binding.cstate_array = Py_NewRef(cstate);
    PyRef key_tuple(PySequence_Tuple(keys));
    if (!key_tuple) return nullptr;
    PyRef state_saved, cstate_saved;
    // The copies hold the values at binding time; time_stepper_reset writes them back before a new
    // run.
    if (!state_copy(state, state_saved) || !state_copy(cstate, cstate_saved)) return nullptr;
    // Built-in kernels read sizes and indices from their slots: the arrays must hold what those name.
    if (!check_native_binding(binding.step, static_cast<std::size_t>(PyTuple_GET_SIZE(key_tuple.get())))) return nullptr;
    // This is the last step that can fail, so it comes before the old binding is dropped. The keys
    // are stored as the tuple whose length was just checked, not as the caller's object.
    if (PyObject_SetAttrString(self, "keys", key_tuple.get()) < 0) return nullptr;

    TimeStepperObject& stepper = stepper_object(self);
    clear_native_binding(stepper);
    binding.move_to(stepper.native);
    stepper.state_copy = state_saved.release();
    stepper.cstate_copy = cstate_saved.release();
    // Only a function object is kept as the body; a kernel name or an integer leaves it null. The
    // object is the one passed in, even when the address came from its guarded wrapper.
    stepper.body = kernel || PyLong_Check(step) ? nullptr : Py_NewRef(step);
    Py_RETURN_NONE;
}

// Runs one sample through the bound function. Subclasses that bind nothing and do not override the
// method get NotImplementedError.
PyObject* time_stepper_step_single(PyObject* self, PyObject* args, PyObject* kwargs) {
    StepSingleArguments arguments;
    if (!arguments.parse(args, kwargs, "OOLpp:step_single")) return nullptr;
    const long long time_index = arguments.time_index;
    TimeStepperObject& stepper = stepper_object(self);
    if (!stepper.native.bound()) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "Classes derived from TimeStepper must implement a 'step_single' method or bind a native step.");
        return nullptr;
    }
    std::size_t keys = 0;
    if (!key_count(self, keys)) return nullptr;
    NativeComplex *inputs, *outputs;
    const bool arrays = checked_step_arrays(arguments.inputs, arguments.outputs, keys, inputs, outputs);
    // Reading `keys` may have run code that changed the binding: check it again.
    if (!arrays || !stepper.native.bound() || !check_native_binding(stepper.native.step, keys)) {
        // Three failures meet here. A helper that set its own error keeps it; a binding that
        // vanished while `keys` was read sets none and gets this message.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_NotImplementedError, "Classes derived from TimeStepper must implement a "
                                                       "'step_single' method or bind a native step.");
        return nullptr;
    }
    // The arrays stay alive through the call even if the function rebinds the stepper.
    PyRef state(Py_XNewRef(stepper.native.state_array)), cstate(Py_XNewRef(stepper.native.cstate_array));
    PyRef context(Py_XNewRef(stepper.native.context_owner));
    // A local copy, so the function pointer and data pointers of this call do not change if the
    // stepper is rebound during it.
    const NativeStep step = stepper.native.step;
    const int64_t code = step.call(inputs, outputs, time_index, arguments.update_state != 0, arguments.shutdown != 0);
    if (code != 0) {
        report_native_failure(self, code, time_index);
        return nullptr;
    }
    // Runs only after a shutdown step that succeeded; a nonzero code has already returned above.
    if (arguments.shutdown && !call_after_native_run(self)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* time_stepper_get_native_step(PyObject* self) {
    const NativeBinding& native = stepper_object(self).native;
    if (!native.bound()) Py_RETURN_NONE;
    return native_step_tuple(native);
}

// Clearing is the only change allowed. A null value, as in an attribute deletion, differs from
// None and is refused too.
bool time_stepper_set_native_step(PyObject* self, PyObject* value) {
    if (value != Py_None) {
        PyErr_SetString(PyExc_AttributeError, "'_native_step' can only be cleared by assigning None; use bind_native.");
        return false;
    }
    clear_native_binding(stepper_object(self));
    return true;
}

// Returns the live arrays the step works on, not the saved copies; an entry is None where no array
// was bound.
PyObject* time_stepper_get_native_state(PyObject* self) {
    const NativeBinding& native = stepper_object(self).native;
    if (!native.bound()) Py_RETURN_NONE;
    return PyTuple_Pack(2, native.state_array, native.cstate_array);
}

PyObject* time_stepper_get_native_body(PyObject* self) {
    const TimeStepperObject& stepper = stepper_object(self);
    if (!stepper.native.bound() || !stepper.body) Py_RETURN_NONE;
    return Py_NewRef(stepper.body);
}

// Drops the saved copies and the body together with the binding they belong to, so reset cannot
// write an old binding's values into a new one's arrays.
void clear_native_binding(TimeStepperObject& stepper) {
    stepper.native.clear();
    Py_CLEAR(stepper.state_copy);
    Py_CLEAR(stepper.cstate_copy);
    Py_CLEAR(stepper.body);
}

void clear_delay_lines(TimeStepperObject& stepper) { stepper.delay_lines.reset(); }

// Works without a native binding as well: the delay lines are emptied in place, and each state
// array is restored only if a copy was saved for it.
PyObject* time_stepper_reset(PyObject* self) {
    TimeStepperObject& stepper = stepper_object(self);
    if (stepper.delay_lines) stepper.delay_lines->clear();
    const NativeBinding& native = stepper.native;
    // Values are copied into the existing array rather than replacing it, because the bound step
    // keeps the raw data pointer obtained at binding time.
    if (stepper.state_copy && native.state_array && native.state_array != Py_None &&
        PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(native.state_array),
                         reinterpret_cast<PyArrayObject*>(stepper.state_copy)) < 0)
        return nullptr;
    if (stepper.cstate_copy && native.cstate_array && native.cstate_array != Py_None &&
        PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(native.cstate_array),
                         reinterpret_cast<PyArrayObject*>(stepper.cstate_copy)) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* time_stepper_get_path_delays(PyObject* self) {
    PyObject* value = stepper_object(self).path_delays;
    return Py_NewRef(value ? value : Py_None);
}

// The dict is checked in full before it is stored, so a bad entry leaves the earlier value in
// place. The dict itself is kept, not a copy. A null value counts as None.
bool time_stepper_set_path_delays(PyObject* self, PyObject* value) {
    if (!value) value = Py_None;
    if (value != Py_None) {
        if (!PyDict_Check(value))
            return fail_with(PyExc_TypeError, "'path_delays' must be None or a dict mapping (input key, output key) "
                                              "tuples to delays in time steps.");
        Py_ssize_t position = 0;
        PyObject *key, *delay;
        while (PyDict_Next(value, &position, &key, &delay)) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(key, 0)) ||
                !PyUnicode_Check(PyTuple_GET_ITEM(key, 1))) {
                return fail_with(PyExc_TypeError, "'path_delays' keys must be (input key, output key) tuples.");
            }
            const long long steps = PyLong_AsLongLong(delay);
            // -1 is also a legal conversion result: a delay of -1 sets no error here and falls
            // through to the ValueError below, while a non-integer returns with its conversion
            // error. 0 is accepted.
            if (steps == -1 && PyErr_Occurred()) return false;
            if (steps < 0) return fail_with(PyExc_ValueError, "'path_delays' values cannot be negative.");
        }
    }
    Py_XSETREF(stepper_object(self).path_delays, Py_NewRef(value));
    return true;
}

}  // namespace lumo::py
