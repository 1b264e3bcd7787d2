#pragma once

#include <memory>
#include <string>

#include "bindings/base/frame.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/python_backed.h"
#include "bindings/timedomain/native_step.h"
#include "design/time_stepper.h"
#include "timedomain/delay_line.h"
#include "timedomain/time_series.h"

namespace lumo::py {

// Calls the registered class named `name` with the record's keyword arguments; empty with a Python error.
std::shared_ptr<TimeStepper> time_stepper_from_registry(const std::string& name, const PyParametricData* data);

// A time stepper implemented by a Python subclass of TimeStepper: every operation calls the Python
// object, to which the core holds a counted reference.
class PyTimeStepper : public PythonBacked<TimeStepper, BackedKind<TimeStepper, TimeStepper, TIME_STEPPER_CLASS,
                                                                   time_stepper_from_registry>> {
public:
    bool setup(const std::shared_ptr<Component>& component, double time_step, double carrier_frequency,
               bool show_progress, ScriptObject* kwargs, ErrorHandler& error) override;
};

// The Python object of a TimeStepper: the wrapper, then the native binding, the copies of its state arrays
// that `reset` restores, the body given to bind_native, `path_delays` and the delay lines of its runs.
// Created zero-filled by the generic allocation (an all-zero shared pointer is an empty one, as for the
// wrapper's own).
struct TimeStepperObject : Wrapper {
    // Instance attributes (`keys`, the attributes setup stores), also for instances of TimeStepper itself.
    PyObject* dict;
    NativeBinding native;
    PyObject* state_copy;
    PyObject* cstate_copy;
    PyObject* body;
    PyObject* path_delays;
    // Shared with a run in progress, which a body that sets the stepper up again must not pull away.
    std::shared_ptr<StepperDelayLines> delay_lines;
};

inline TimeStepperObject& stepper_object(PyObject* self) { return *reinterpret_cast<TimeStepperObject*>(self); }

// Drops the native binding with its copies and body.
void clear_native_binding(TimeStepperObject& stepper);
// Drops the delay lines (the next run rebuilds them from the declared delays).
void clear_delay_lines(TimeStepperObject& stepper);

// Methods and attributes of the native-step interface and the run (bindings/timedomain).
PyObject* time_stepper_bind_native(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* time_stepper_step_single(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* time_stepper_get_native_step(PyObject* self);
bool time_stepper_set_native_step(PyObject* self, PyObject* value);
PyObject* time_stepper_get_native_state(PyObject* self);
PyObject* time_stepper_get_native_body(PyObject* self);
PyObject* time_stepper_step(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* time_stepper_reset(PyObject* self);
PyObject* time_stepper_get_path_delays(PyObject* self);
bool time_stepper_set_path_delays(PyObject* self, PyObject* value);
// The Verilog-A export (bindings/verilog_a).
PyObject* time_stepper_write_verilog_a(PyObject* self, PyObject* args, PyObject* kwargs);
// The run of a stepper (or of another object offering `keys` and `_native_step`, without delay lines)
// over a series; the output series or null with an error.
PyObject* run_time_stepper(PyObject* self, std::shared_ptr<TimeSeries> series, bool show_progress);
// The arguments of `step(inputs=None, steps=0, time_step=0, show_progress=True)`, shared by the steppers and
// the time-domain models.
struct StepArguments {
    PyObject* inputs = Py_None;
    long long steps = 0;
    double time_step = 0;
    int show_progress = 1;
};
// Python error set and false on failure.
bool parse_step_arguments(PyObject* args, PyObject* kwargs, StepArguments& arguments);
// The series a step runs on: `inputs` itself, or `steps` samples of zero inputs when it is None (Python error
// set and null on failure; `inputs_message` when `inputs` is neither).
std::shared_ptr<TimeSeries> step_inputs(PyObject* inputs, long long steps, double time_step,
                                        const char* inputs_message);
// run_time_stepper over the series a step runs on: `inputs` itself, or `steps` samples of zero inputs when it
// is None (Python error set and null on failure; `inputs_message` when `inputs` is neither).
PyObject* run_steps(PyObject* self, const StepArguments& arguments, const char* inputs_message);

// An instance of TimeStepper (any subclass).
bool is_time_stepper(PyObject* object);
// The core stepper of a TimeStepper instance; empty for other objects and before its base initialiser ran.
std::shared_ptr<TimeStepper> time_stepper_from_python(PyObject* object);
// A new reference to a stepper's Python object; RuntimeError "Missing time stepper class." when it has none.
PyObject* time_stepper_to_python(const std::shared_ptr<TimeStepper>& stepper);
// The Python object of a stepper made by a copy: its own, or for a Python-backed stepper
// time_stepper_to_python's error; null without an error for other kinds.
PyObject* copied_time_stepper_python_object(const std::shared_ptr<TimeStepper>& stepper);

}  // namespace lumo::py
