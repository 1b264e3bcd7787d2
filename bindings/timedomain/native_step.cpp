// Native steps from Python: the binding record, the tuple form, checks, failure reports and the module
// functions that call steps and shift PRBS registers.

#include "bindings/timedomain/native_step.h"

#include <string>

#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "timedomain/prbs.h"

namespace lumo::py {

// Resets `step` first, so bound() is already false if dropping a reference runs Python code that
// looks at this record again. Py_CLEAR nulls each field before its decref for the same reason.
// Null fields are skipped, so clearing an empty record does nothing.
void NativeBinding::clear() {
    step = NativeStep{};
    context_core.reset();
    Py_CLEAR(context_owner);
    Py_CLEAR(state_array);
    Py_CLEAR(cstate_array);
}

// References change hands without their counts changing: the pointers are copied, then nulled
// here, so a later clear() of this record does not release what the target now owns.
// `context_core` needs no reset because std::move leaves it empty. The target must be another
// record, since it is cleared first and would take this one's contents with it.
void NativeBinding::move_to(NativeBinding& target) {
    target.clear();
    target.step = step;
    target.context_owner = context_owner;
    target.context_core = std::move(context_core);
    target.state_array = state_array;
    target.cstate_array = cstate_array;
    step = NativeStep{};
    context_owner = state_array = cstate_array = nullptr;
}

// Shows the garbage collector the Python references held. `context_core` is left out because it is
// a C++ shared pointer, which the collector cannot follow. A new PyObject field has to be added
// here as well as in clear() and move_to().
int NativeBinding::traverse(visitproc visit, void* arg) const {
    Py_VISIT(context_owner);
    Py_VISIT(state_array);
    Py_VISIT(cstate_array);
    return 0;
}

bool native_state_array(PyObject* value, const char* name, bool complex_values, void*& data, std::size_t& size) {
    data = nullptr;
    size = 0;
    if (value == Py_None) return true;
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    // PyArray_Check must come first: the macros after it read array fields, and short-circuiting
    // keeps them off other objects. Byte order gets its own test because the type number is the
    // same for either order.
    if (!PyArray_Check(value) || PyArray_NDIM(array) != 1 ||
        PyArray_TYPE(array) != (complex_values ? NPY_CDOUBLE : NPY_DOUBLE) || !PyArray_ISCARRAY(array) ||
        PyArray_DESCR(array)->byteorder == '>') {
        PyErr_Format(PyExc_TypeError, "Native step '%s' must be None or a contiguous 1-D %s array.", name,
                     complex_values ? "complex128" : "float64");
        return false;
    }
    data = PyArray_DATA(array);
    // The size counts elements, not doubles: a complex128 array of 4 entries gives 4. None has
    // already returned with a null pointer and size 0, which counts as success.
    size = static_cast<std::size_t>(PyArray_DIM(array, 0));
    return true;
}

namespace {

// A pointer from a Python integer; TypeError for other objects.
bool pointer_of(PyObject* value, void*& pointer) {
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'_native_step' must be a tuple (address, context, state, cstate).");
        return false;
    }
    pointer = PyLong_AsVoidPtr(value);
    // PyLong_AsVoidPtr returns null both for the integer 0 and for a failure, so only the error
    // indicator tells them apart. A null pointer therefore passes here; parse_native_step refuses
    // it for the address but accepts it for the context.
    return !PyErr_Occurred();
}

// The state and cstate checks into a record's step; new references on success.
bool take_arrays(PyObject* state, PyObject* cstate, NativeBinding& binding) {
    void* state_data = nullptr;
    void* cstate_data = nullptr;
    // Both checks finish before a reference is taken, so a refused cstate leaves nothing to undo.
    // The array fields are later overwritten without a release, which relies on the record having
    // been cleared by parse_native_step. None is stored like an array, with a reference of its
    // own.
    if (!native_state_array(state, "state", false, state_data, binding.step.state_size) ||
        !native_state_array(cstate, "cstate", true, cstate_data, binding.step.cstate_size))
        return false;
    binding.step.state = static_cast<double*>(state_data);
    binding.step.cstate = static_cast<NativeComplex*>(cstate_data);
    Py_INCREF(state);
    Py_INCREF(cstate);
    binding.state_array = state;
    binding.cstate_array = cstate;
    return true;
}

}  // namespace

bool parse_native_step(PyObject* value, NativeBinding& binding) {
    binding.clear();
    PyObject *address, *context, *state, *cstate;
    if (!PyTuple_Check(value) || !PyArg_ParseTuple(value, "OOOO:_native_step", &address, &context, &state, &cstate)) {
        // A value that is not a tuple arrives with no error set, a tuple of the wrong length with
        // a TypeError; both end in the same message. Other errors, such as MemoryError, pass
        // through unchanged.
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "'_native_step' must be a tuple (address, context, state, cstate).");
        }
        return false;
    }
    void *function = nullptr, *context_pointer = nullptr;
    if (!pointer_of(address, function) || !pointer_of(context, context_pointer)) return false;
    if (!function) {
        PyErr_SetString(PyExc_ValueError, "Native step address cannot be null.");
        return false;
    }
    if (!take_arrays(state, cstate, binding)) return false;
    // Stored only after the last check that can fail, so bound() stays false for a refused tuple.
    binding.step.function = reinterpret_cast<NativeStepFunction>(function);
    binding.step.context = context_pointer;
    // An owning context (an int subclass such as owned_context's) keeps what it points to alive.
    if (!PyLong_CheckExact(context)) binding.context_owner = Py_NewRef(context);
    return true;
}

PyObject* owned_context(void* pointer, PyObject* owner) {
    static PyObject* type = nullptr;
    // Builds the int subclass on first use and keeps it for the life of the process. A plain int
    // takes no attributes, while instances of this subclass have a dictionary that can hold
    // `_owner`.
    if (!type) {
        type = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){ss}", "_NativeContext",
                                     reinterpret_cast<PyObject*>(&PyLong_Type), "__module__", "lumora");
        if (!type) return nullptr;
    }
    PyRef value(PyLong_FromVoidPtr(pointer));
    PyRef context(value ? PyObject_CallOneArg(type, value.get()) : nullptr);
    if (!context || PyObject_SetAttrString(context.get(), "_owner", owner) < 0) return nullptr;
    return context.release();
}

PyObject* native_step_tuple(const NativeBinding& binding) {
    // An unbound record would give address 0 here, which parse_native_step refuses, so bind the
    // record before asking for its tuple.
    PyRef address(PyLong_FromVoidPtr(reinterpret_cast<void*>(binding.step.function)));
    // An owning context integer is handed on, so that the tuple keeps its object alive too.
    PyRef context(!address                                                             ? nullptr
                  : binding.context_owner && PyLong_Check(binding.context_owner) ? Py_NewRef(binding.context_owner)
                                                                                  : PyLong_FromVoidPtr(binding.step.context));
    if (!context) return nullptr;
    return PyTuple_Pack(4, address.get(), context.get(), binding.state_array ? binding.state_array : Py_None,
                        binding.cstate_array ? binding.cstate_array : Py_None);
}

bool check_native_binding(const NativeStep& step, std::size_t keys) {
    std::string problem;
    if (check_native_layout(step, keys, problem)) return true;
    PyErr_SetString(PyExc_ValueError, problem.c_str());
    return false;
}

NativeComplex* checked_step_array(PyObject* value, const char* name, std::size_t keys) {
    if (!PyArray_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' must be a numpy array.", name);
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_NDIM(array) != 1) {
        PyErr_Format(PyExc_ValueError, "Array '%s' must be 1-dimensional.", name);
        return nullptr;
    }
    // Reading the dimension is valid only after the rank check above. Size is tested before type,
    // so a float array of 2 entries for 3 keys is reported as a size mismatch (2 against 3), not
    // as a wrong type.
    const npy_intp size = PyArray_DIM(array, 0);
    if (static_cast<std::size_t>(size) != keys) {
        PyErr_Format(PyExc_ValueError, "Array '%s' size (%zd) must match the number of keys (%zu).", name,
                     static_cast<Py_ssize_t>(size), keys);
        return nullptr;
    }
    // Nothing is converted on the caller's behalf: the step writes through the returned pointer,
    // and results written to a converted copy would not reach the caller's array.
    if (PyArray_TYPE(array) != NPY_CDOUBLE || PyArray_DESCR(array)->byteorder == '>') {
        PyErr_Format(PyExc_TypeError, "Array '%s' must be complex (np.complex128). Use array.astype(complex).", name);
        return nullptr;
    }
    // Written by the step: it must also be aligned and writeable.
    if (!PyArray_ISCARRAY(array)) {
        PyErr_Format(PyExc_ValueError, "Array '%s' must be contiguous.", name);
        return nullptr;
    }
    return static_cast<NativeComplex*>(PyArray_DATA(array));
}

namespace {

// Clears an ordinary exception (a failed lookup or call of an optional hook); true when none is left.
bool clear_ordinary_error() {
    if (!PyErr_Occurred()) return true;
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they stay set and the
    // caller must return at once.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// "<message> <str(note)>" when the note is given; the message unchanged otherwise.
PyObject* with_note(PyObject* message, PyObject* note) {
    // Both paths return a new reference, so the caller can replace its message with the result
    // without telling them apart. The result is null when str(note) raises.
    if (!note || note == Py_None) {
        Py_INCREF(message);
        return message;
    }
    return PyUnicode_FromFormat("%U %S", message, note);
}

}  // namespace

void report_native_failure(PyObject* stepper, int64_t code, int64_t time_index) {
    // An exception the step itself raised is kept, as it says more than the code does.
    if (PyErr_Occurred()) return;
    PyRef message;
    if (stepper) {
        PyRef name(PyType_GetName(Py_TYPE(stepper)));
        if (!name) return;
        message.reset(PyUnicode_FromFormat("%U: native step failed with code %lld at time index %lld.", name.get(),
                                           static_cast<long long>(code), static_cast<long long>(time_index)));
    } else {
        message.reset(PyUnicode_FromFormat("Native step failed with code %lld at time index %lld.",
                                           static_cast<long long>(code), static_cast<long long>(time_index)));
    }
    if (!message) return;
    if (stepper) {
        PyRef note(PyObject_GetAttrString(stepper, "_native_error"));
        if (!clear_ordinary_error()) return;
        if (note && note.get() != Py_None) {
            const int truth = PyObject_IsTrue(note.get());
            // A note whose truth test raises an ordinary exception is dropped and the report goes
            // on without it. An empty string is false and adds nothing.
            if (truth < 0 && !clear_ordinary_error()) return;
            if (truth > 0) message.reset(with_note(message.get(), note.get()));
            if (!message) return;
        }
        if (code == -2) {
            PyRef module(PyImport_ImportModule("lumora.time_steppers.native"));
            // Code -2 gets a second note from the Python package, after any `_native_error` text.
            // A failed import or call only loses this note; the RuntimeError is still raised with
            // the message built so far.
            PyRef raised(module ? PyObject_CallMethod(module.get(), "_raised_note", "OL", stepper,
                                                      static_cast<long long>(code))
                                : nullptr);
            if (!clear_ordinary_error()) return;
            if (raised) message.reset(with_note(message.get(), raised.get()));
            if (!message) return;
        }
    }
    PyErr_SetObject(PyExc_RuntimeError, message.get());
}

bool call_after_native_run(PyObject* stepper) {
    PyRef hook(PyObject_GetAttrString(stepper, "_after_native_run"));
    if (!hook) {
        // Only the lookup may fail quietly. An AttributeError raised inside the hook comes from
        // the call below and reaches the caller as a failure.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    PyRef result(PyObject_CallNoArgs(hook.get()));
    return bool(result);
}

Py_ssize_t mro_position(PyObject* object, const char* name) {
    PyObject* mro = Py_TYPE(object)->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        // Reads each class's own dictionary instead of using getattr, which would find inherited
        // names and hide which class defines them. Attributes set on the instance do not count.
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict && PyDict_GetItemString(dict, name)) return i;
    }
    return -1;
}

PyObject* native_entry(PyObject* stepper) {
    const Py_ssize_t body = mro_position(stepper, "step_single");
    const Py_ssize_t native = mro_position(stepper, "_native_step");
    // A lower position is a more derived class. If one class defines both names, the positions are
    // equal and the native step is used. If a subclass at position 0 overrides step_single while
    // `_native_step` sits at 1, then 0 < 1 and None is returned, so the override is not bypassed.
    // A missing step_single gives -1 and also ends in None.
    if (native < 0 || body < native) Py_RETURN_NONE;
    PyObject* result = PyObject_GetAttrString(stepper, "_native_step");
    if (!result && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return result;
}

namespace {

PyObject* native_entry_function(PyObject*, PyObject* args) {
    PyObject* stepper;
    if (!PyArg_ParseTuple(args, "O:_native_entry", &stepper)) return nullptr;
    return native_entry(stepper);
}

PyObject* native_step_call_function(PyObject*, PyObject* args) {
    PyObject *native, *inputs_object, *outputs_object;
    Py_ssize_t size = 0;
    long long time_index = 0;
    int update_state = 0, shutdown = 0;
    if (!PyArg_ParseTuple(args, "OnOOLpp:_native_step_call", &native, &size, &inputs_object, &outputs_object,
                          &time_index, &update_state, &shutdown))
        return nullptr;
    // Must precede the cast to std::size_t below, where -1 would become a huge key count.
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'size' cannot be negative.");
        return nullptr;
    }
    // Holds its own references to the arrays and the owning context until the function returns, on
    // the error paths too.
    ScopedNativeBinding binding;
    if (!parse_native_step(native, binding)) return nullptr;
    const std::size_t keys = static_cast<std::size_t>(size);
    NativeComplex* inputs = checked_step_array(inputs_object, "inputs", keys);
    // The outputs are checked only if the inputs passed, so the first error is the one raised. The
    // layout check comes last, before the step is given raw pointers.
    NativeComplex* outputs = inputs ? checked_step_array(outputs_object, "outputs", keys) : nullptr;
    if (!outputs || !check_native_binding(binding.step, keys)) return nullptr;
    const int64_t code = binding.step.call(inputs, outputs, time_index, update_state != 0, shutdown != 0);
    if (code != 0) {
        report_native_failure(nullptr, code, time_index);
        return nullptr;
    }
    Py_RETURN_NONE;
}

template <uint64_t (*Next)(uint64_t)>
PyObject* prbs_function(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 1) return fail_with(PyExc_RuntimeError, "Expected 1 positional argument.");
    const unsigned long long state = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(args, 0));
    // The largest 64-bit value is both a valid state and the error return, so the error indicator
    // decides. Negative and oversized integers fail here with OverflowError.
    if (state == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLongLong(Next(state));
}

const char* const PRBS_DOC = "_prbs(*args)\n--\n\nInternal use.";

}  // namespace

LUMORA_FUNCTION_TABLE(timedomain_functions,
    LUMORA_METHOD("_native_entry", native_entry_function,
                  "_native_entry(time_stepper)\n--\n\nThe native step a simulator should use for a time stepper, or "
                  "None."),
    LUMORA_METHOD("_native_step_call", native_step_call_function,
                  "_native_step_call(native, size, inputs, outputs, time_index, update_state, shutdown)\n--\n\n"
                  "Call a native step (address, context, state, cstate) once.\n\nArgs:\n"
                  "    native (tuple): Native step.\n    size (int): Number of keys.\n"
                  "    inputs (ndarray): Complex inputs, one per key.\n"
                  "    outputs (ndarray): Complex outputs, one per key (written).\n"
                  "    time_index (int): Time index of the sample.\n"
                  "    update_state (bool): Whether the step may change its state.\n"
                  "    shutdown (bool): Whether this is the last call of a run."),
    LUMORA_METHOD("_prbs7", prbs_function<prbs7_next>, PRBS_DOC),
    LUMORA_METHOD("_prbs15", prbs_function<prbs15_next>, PRBS_DOC),
    LUMORA_METHOD("_prbs31", prbs_function<prbs31_next>, PRBS_DOC))

}  // namespace lumo::py
