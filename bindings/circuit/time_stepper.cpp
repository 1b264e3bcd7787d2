// The TimeStepper type: time steppers written as Python subclasses, copied, compared, stored, set up for a
// component and reset. Their native steps and runs are in bindings/timedomain.

#include "bindings/circuit/time_stepper.h"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/script_hooks.h"
#include "bindings/base/guard.h"
#include "bindings/base/module_state.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/type_slots.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/model_runner.h"
#include "bindings/circuit/python_backed.h"
#include "design/component.h"
#include "storage/content_bytes.h"
#include "storage/lmx_stream.h"

namespace lumo::py {

// Connects the core TimeStepper with steppers written as Python subclasses, in both directions.
// Python's setup checks its arguments and calls the core's setup, which for a Python-backed
// stepper calls the subclass's setup_state and waits for any runner it returns. Copying, printing
// and updating work from the keyword arguments stored by the base initialiser, so a subclass must
// call it before those methods or setup are used. The object also owns an instance dictionary, a
// native step binding, path delays and delay lines, which the garbage collection functions must
// visit and release.
std::shared_ptr<TimeStepper> time_stepper_from_registry(const std::string& name, const PyParametricData* data) {
    return rebuild_python_backed<TimeStepper>(TIME_STEPPER_CLASS, module_state().time_stepper_registry,
                                              &python_type<TimeStepper>(), name, data, time_stepper_from_python);
}

// Calls setup_state with a single keyword dictionary, then records the configuration on the Python
// object. Each step returns false at the first failure, so the recorded attributes change only
// after setup_state and its runner have succeeded.
bool PyTimeStepper::setup(const std::shared_ptr<Component>& component, double time_step, double carrier_frequency,
                          bool show_progress, ScriptObject* kwargs, ErrorHandler& error) {
    return captured(error, [&]() -> bool {
        // Both ends need a Python object, the stepper to call its method on and the component to
        // pass as an argument. A null component is reported with the same fault.
        PyObject* self = held_object(*this);
        PyObject* component_object = component ? held_object(*component) : nullptr;
        if (!component_object || !self) return fail_call(BackedCallFault::UndefinedComponent);
        // The format holds four pairs of a name and a value, where O is an object and d a double,
        // and must match the arguments one for one, since the compiler does not check it. The
        // dictionary takes its own references to the component and the bool.
        PyRef arguments(Py_BuildValue("{sOsdsdsO}", "component", component_object, "time_step", time_step,
                                      "carrier_frequency", carrier_frequency, "show_progress",
                                      show_progress ? Py_True : Py_False));
        if (!arguments) return false;
        if (PyObject* extra = python_of(kwargs)) {
            if (!PyDict_Check(extra)) return fail_call(BackedCallFault::StepperKwargsNotDictionary);
            // The final 0 keeps entries that are already present, so extra keywords cannot replace
            // the four standard ones. With a time step of 1e-12, extras of {"time_step": 2e-12,
            // "gain": 3} add gain and leave time_step at 1e-12.
            if (PyDict_Merge(arguments.get(), extra, 0) < 0) return false;
        }
        PyRef result(call_method(self, "setup_state", arguments.get()));
        if (!result) return false;
        // None means that the preparation is already finished, as with the default setup_state.
        // Anything else is treated as a runner and waited for, and a failed wait fails the setup.
        if (result.get() != Py_None && !wait_for_runner(result.get(), {&TIME_STEPPER_SETUP_RUN, show_progress}))
            return false;
        // Read by the Verilog-A export.
        PyRef step(PyFloat_FromDouble(time_step));
        // Skipped when the first float could not be created, so no further Python call is made
        // with an exception pending. The && chain below stops at the first failure for the same
        // reason.
        PyRef carrier(step ? PyFloat_FromDouble(carrier_frequency) : nullptr);
        // The attribute holds its own reference to the component, so the stepper keeps the
        // component alive after setup. If the component leads back to the stepper, only the
        // garbage collector can free the two.
        return carrier && PyObject_SetAttrString(self, "_verilog_a_component", component_object) == 0 &&
               PyObject_SetAttrString(self, "_verilog_a_time_step", step.get()) == 0 &&
               PyObject_SetAttrString(self, "_verilog_a_carrier_frequency", carrier.get()) == 0;
    });
}

bool is_time_stepper(PyObject* object) { return PyObject_TypeCheck(object, &python_type<TimeStepper>()); }

std::shared_ptr<TimeStepper> time_stepper_from_python(PyObject* object) { return family_object<TimeStepper>(object); }

PyObject* time_stepper_to_python(const std::shared_ptr<TimeStepper>& stepper) {
    return held_object_reference(stepper.get(), TIME_STEPPER_CLASS.missing_class);
}

// The cast tells a Python-backed stepper from a purely native one, and the copy needs to know
// which it has. The pointer must not be null, as it is dereferenced in the next call.
PyObject* copied_time_stepper_python_object(const std::shared_ptr<TimeStepper>& stepper) {
    const bool backed = dynamic_cast<PyTimeStepper*>(stepper.get());
    return copied_object_reference(*stepper, backed, TIME_STEPPER_CLASS.missing_class);
}

// The Python type.

namespace {

// The stored parametric data, or RuntimeError "Missing parametric data in time stepper.".
PyParametricData* stored(PyObject* self, bool needs_function = false) {
    // Only update asks for the function, because it runs it again; printing and copying need just
    // the stored keyword arguments.
    return stored_data(backed_core<TimeStepper>(self), TIME_STEPPER_CLASS, needs_function);
}

PyObject* time_stepper_repr(PyObject* self) {
    PyParametricData* data = stored(self);
    return data ? keyword_repr(self, data->kwargs, TIME_STEPPER_CLASS) : nullptr;
}

// Calls the object's own class with the stored keyword arguments instead of copying fields, so a
// subclass must pass to the base initialiser everything needed to rebuild it.
PyObject* time_stepper_copy(PyObject* self) {
    PyParametricData* data = stored(self);
    return data ? call_own_class(self, data->kwargs, TIME_STEPPER_CLASS) : nullptr;
}

// The memo is parsed first, and a failure there skips the data lookup so that its exception is the
// one reported. The memo then goes along to the rebuild, which lets objects shared inside the
// arguments be copied once.
PyObject* time_stepper_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef memo(parse_deepcopy_memo(args, kwargs));
    PyParametricData* data = memo ? stored(self) : nullptr;
    return data ? call_own_class(self, data->kwargs, TIME_STEPPER_CLASS, memo.get()) : nullptr;
}

// Needs a stored parametric function as well as the data, and runs it again on this same object,
// not on a new one.
PyObject* time_stepper_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyParametricData* data = stored(self, true);
    return data ? rerun_parametric_function(self, *data, args, kwargs) : nullptr;
}

// Lets a subclass without any preparation leave the method out: the None result tells
// PyTimeStepper::setup that there is nothing to wait for.
PyObject* time_stepper_setup_state(PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }

// Argument `index` of a call, else the keyword `name` taken out of `extra`; RuntimeError "Missing required
// argument '<name>'." when neither is given.
PyObject* required_argument(PyObject* args, Py_ssize_t index, PyObject* extra, const char* name) {
    // Both paths give the caller a new reference. The tuple only lends its items, so this one is
    // counted up, while a popped keyword already belongs to the caller.
    if (PyTuple_GET_SIZE(args) > index) return Py_NewRef(PyTuple_GET_ITEM(args, index));
    PyObject* value = pop_keyword(extra, name);
    // A null without a pending exception means that the keyword was not given, which leads to the
    // missing argument error. A null with one is a failure of the lookup itself and is passed on
    // as it is.
    if (value || PyErr_Occurred()) return value;
    return fail_call(BackedCallFault::MissingArgument, name);
}

// Takes the named arguments out of a copy of the keywords one at a time; whatever is left over is
// handed to setup_state. All arguments are checked before the core is touched.
bool time_stepper_setup(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    // Popping from a copy leaves the caller's dictionary unchanged. Python passes a null kwargs
    // when there are no keywords, hence the empty dictionary.
    PyRef extra(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!extra) return false;
    PyRef carrier(pop_keyword(extra.get(), "carrier_frequency"));
    const double carrier_frequency = carrier ? PyFloat_AsDouble(carrier.get()) : 0;
    // PyFloat_AsDouble reports failure as -1, which is also a valid number, so the pending
    // exception decides. The same test catches a failed pop, where the 0 default would otherwise
    // hide the error.
    if (PyErr_Occurred() || !check_carrier_frequency(carrier_frequency, error)) return false;
    PyRef progress(pop_keyword(extra.get(), "show_progress"));
    // Absent means true. PyObject_IsTrue returns -1 when the object's truth test raises, so the
    // result stays an int until that has been checked.
    const int show_progress = progress ? PyObject_IsTrue(progress.get()) : 1;
    if (show_progress < 0 || PyErr_Occurred()) return false;
    // For setup(c, 1e-12) the tuple has two items and item 1 is used. For setup(c,
    // time_step=1e-12) it has one, so the value is popped from the keywords and does not reach
    // setup_state twice.
    PyRef time_step_object(required_argument(args, 1, extra.get(), "time_step"));
    const double time_step = time_step_object ? PyFloat_AsDouble(time_step_object.get()) : 0;
    if (PyErr_Occurred() || !check_time_step(time_step, error)) return false;
    PyRef component(required_argument(args, 0, extra.get(), "component"));
    if (!component) return false;
    if (!PyObject_TypeCheck(component.get(), &python_type<Component>()))
        return fail_call(BackedCallFault::SetupComponentNotComponent);
    // The core is null when a subclass has not called the base initialiser; this is reported as
    // missing data.
    TimeStepper* stepper = backed_core<TimeStepper>(self);
    if (!stepper) return fail_class(TIME_STEPPER_CLASS, ScriptClassFault::MissingData);
    // The error handler is checked even after a true result, so an error recorded along the way
    // still fails the call.
    if (!stepper->setup(shared_core_of<Component>(component.get()), time_step, carrier_frequency,
                        show_progress != 0, script_handle(extra.get()), error) ||
        !error.ok())
        return false;
    // Runs only after a successful setup, so that values delayed in an earlier run do not enter
    // the next one. A failed setup leaves the delay lines alone.
    clear_delay_lines(stepper_object(self));
    return true;
}

// Python references of the object beyond the wrapper's.
int time_stepper_traverse(PyObject* self, visitproc visit, void* arg) {
    // The collector can find a cycle only through references reported here, for example from the
    // dictionary through the stored component back to this object. A new Python reference in
    // TimeStepperObject must be visited here and released in both functions below.
    const TimeStepperObject& stepper = stepper_object(self);
    Py_VISIT(stepper.dict);
    // A nonzero result asks the traversal to stop and must be returned unchanged, which Py_VISIT
    // does by itself for the plain fields.
    if (int result = stepper.native.traverse(visit, arg)) return result;
    Py_VISIT(stepper.state_copy);
    Py_VISIT(stepper.cstate_copy);
    Py_VISIT(stepper.body);
    Py_VISIT(stepper.path_delays);
    return backed_traverse(self, visit, arg);
}

// Breaks cycles while the object still exists. Py_CLEAR sets each field to null before releasing
// it, so code run by the release does not see a stale pointer and the later deallocation can
// repeat these calls.
int time_stepper_clear(PyObject* self) {
    TimeStepperObject& stepper = stepper_object(self);
    clear_native_binding(stepper);
    Py_CLEAR(stepper.path_delays);
    Py_CLEAR(stepper.dict);
    return backed_clear(self);
}

void time_stepper_dealloc(PyObject* self) {
    // Must come first: the releases below can run Python code and start a collection, which must
    // not traverse a half-cleared object.
    PyObject_GC_UnTrack(self);
    TimeStepperObject& stepper = stepper_object(self);
    clear_native_binding(stepper);
    Py_CLEAR(stepper.path_delays);
    // Subclasses use this dictionary too, so their deallocation leaves it to this one.
    Py_CLEAR(stepper.dict);
    // The delay lines are part of this object, so they have to go before backed_dealloc, after
    // which the object must not be used.
    clear_delay_lines(stepper);
    backed_dealloc(self);
}

// The default setup_state is listed here so that the call by name in PyTimeStepper::setup finds a
// method even when the subclass defines none.
PyMethodDef time_stepper_methods[] = {
    LUMORA_METHOD("__copy__", time_stepper_copy, "__copy__(self)\n--\n\nShallow copy."),
    LUMORA_METHOD("__deepcopy__", time_stepper_deepcopy, "__deepcopy__(self, memo=None)\n--\n\nDeep copy."),
    LUMORA_METHOD("update", time_stepper_update,
                  "update(self, *args, **kwargs)\n--\n\nUpdate this time stepper by running its parametric function "
                  "again with updated keyword arguments.\n\nReturns:\n    TimeStepper: This time stepper."),
    LUMORA_METHOD("setup", time_stepper_setup,
                  "setup(self, component, time_step, *, carrier_frequency=0, show_progress=True, **kwargs)\n--\n\n"
                  "Prepare this time stepper for a component.\n\nArgs:\n"
                  "    component (Component): Component to simulate.\n    time_step (float): Time step (s).\n"
                  "    carrier_frequency (float): Carrier frequency (Hz).\n"
                  "    show_progress (bool): Print progress while the preparation runs.\n"
                  "    **kwargs: Passed on to 'setup_state'.\n\nReturns:\n    TimeStepper: This time stepper."),
    LUMORA_METHOD("reset", time_stepper_reset,
                  "reset(self)\n--\n\nBring the delay lines and a bound native state back to their initial "
                  "values."),
    LUMORA_METHOD("step", time_stepper_step,
                  "step(self, inputs=None, steps=0, time_step=0, show_progress=True)\n--\n\n"
                  "Run this time stepper over a time series.\n\nArgs:\n"
                  "    inputs (TimeSeries): Inputs, one value per key and time step; None for zero inputs.\n"
                  "    steps (int): Number of time steps when there are no inputs.\n"
                  "    time_step (float): Time step when there are no inputs.\n"
                  "    show_progress (bool): Print progress.\n\nReturns:\n    TimeSeries: The outputs."),
    LUMORA_METHOD("step_single", time_stepper_step_single,
                  "step_single(self, inputs, outputs, time_index, update_state, shutdown)\n--\n\n"
                  "Advance one time step, writing the outputs in place (through the bound native step unless "
                  "overridden).\n\nArgs:\n    inputs (ndarray): Complex inputs, one per key.\n"
                  "    outputs (ndarray): Complex outputs, one per key.\n    time_index (int): Time index.\n"
                  "    update_state (bool): Whether the state advances.\n"
                  "    shutdown (bool): Whether this is the last step of a run."),
    LUMORA_METHOD("bind_native", time_stepper_bind_native,
                  "bind_native(self, step, keys, state=None, cstate=None, context=None)\n--\n\n"
                  "Bind a compiled step function.\n\nArgs:\n"
                  "    step (str | int | object): Built-in kernel name, function address or compiled function "
                  "(with an 'address' attribute).\n    keys (Sequence[str]): Keys in input and output order.\n"
                  "    state (ndarray | None): Contiguous float64 state.\n"
                  "    cstate (ndarray | None): Contiguous complex128 state.\n"
                  "    context (Expression | TimeDomainModel | int | None): Context passed to the function."),
    LUMORA_METHOD("write_verilog_a", time_stepper_write_verilog_a,
                  "write_verilog_a(self, path, *, backend=\"openvaf\", port_convention=\"travelling_wave\", "
                  "module_name=None, z0=50.0, field_impedance=None)\n--\n\n"
                  "Write this configured time stepper as one Verilog-A module.\n\n"
                  "The time stepper must first be configured with :func:`setup` or\n"
                  ":func:`Component.setup_time_stepper`. The writer creates source only; it\n"
                  "does not compile the model or create a simulator deck.\n\n"
                  "Args:\n"
                  "    path (str | os.PathLike): Destination `.va` file.\n"
                  "    backend (Literal[\"openvaf\", \"spectre\"]): Compiler capability target\n"
                  "      recorded in the source.\n"
                  "    port_convention (Literal[\"travelling_wave\", \"gf_45spclo_npe\"]):\n"
                  "      External optical port convention. GF packed ports require the\n"
                  "      Spectre backend.\n"
                  "    module_name (str | None): Module identifier derived from `path` when\n"
                  "      omitted.\n"
                  "    z0 (float): Travelling-wave optical reference impedance.\n"
                  "    field_impedance (float | None): GF electric-field scaling.\n\n"
                  "Returns:\n"
                  "    pathlib.Path: Absolute destination path."),
    LUMORA_METHOD("setup_state", time_stepper_setup_state,
                  "setup_state(self, *, component, time_step, carrier_frequency, show_progress, **kwargs)\n--\n\n"
                  "Prepare the state of this time stepper for a component (nothing by default)."),
    LUMORA_TABLE_END,
};

// The _verilog_a_ values written by PyTimeStepper::setup have no entry here; they are ordinary
// attributes in the instance dictionary.
PyGetSetDef time_stepper_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_PARAMETRIC_ATTRIBUTES("str: Function used to update the time stepper.",
                                 "dict[str, object]: Keyword arguments used to update the time stepper.",
                                 "list[RandomVariable]: Random variables associated to the time stepper's "
                                 "parameters."),
    LUMORA_ATTRIBUTE("_native_step", time_stepper_get_native_step, time_stepper_set_native_step,
                     "tuple | None: Bound native step (address, context, state, cstate)."),
    LUMORA_READONLY_ATTRIBUTE("_native_state", time_stepper_get_native_state,
                              "tuple | None: Bound state arrays (state, cstate)."),
    LUMORA_READONLY_ATTRIBUTE("_native_body", time_stepper_get_native_body,
                              "object: Compiled function given to 'bind_native'."),
    LUMORA_ATTRIBUTE("path_delays", time_stepper_get_path_delays, time_stepper_set_path_delays,
                     "dict[tuple[str, str], int] | None: Delay in time steps from each input key to each output "
                     "key that it reaches (None: every input reaches every output within one step)."),
    LUMORA_ATTRIBUTES_END,
};

const char* const TIME_STEPPER_DOC =
    "TimeStepper(**kwargs)\n--\n\nBase class of time steppers.\n\n"
    "Derived classes call 'super().__init__(**kwargs)' with the keyword arguments that rebuild them.";

// The instance dictionary follows the backed wrapper's fields (the object is no standard layout).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr Py_ssize_t DICT_OFFSET = offsetof(TimeStepperObject, dict);
#pragma GCC diagnostic pop

}  // namespace

// The size and dictionary offset both describe TimeStepperObject and must change along with it.
// Without the offset, instances of the base type would have no dictionary for setup to store its
// attributes in.
LUMORA_PYTHON_TYPE(TimeStepper,
                   with_slots(make_backed_type(
                                  "lumora.TimeStepper", TIME_STEPPER_DOC, time_stepper_methods, time_stepper_getset,
                                  LUMORA_SLOT((init_backed<TimeStepper, PyTimeStepper, TIME_STEPPER_CLASS>)),
                                  LUMORA_SLOT((compare_backed<TimeStepper, TimeStepper, true>)),
                                  LUMORA_SLOT(time_stepper_repr)),
                              {.size = sizeof(TimeStepperObject),
                               .dict_offset = DICT_OFFSET,
                               .dealloc = time_stepper_dealloc,
                               .traverse = time_stepper_traverse,
                               .clear = time_stepper_clear}))

}  // namespace lumo::py
