#pragma once

// The runner protocol of Python models: `start` returns an SMatrix or a runner whose `status` dict holds
// "message" ("running", "success" or "error") and "progress" (0 to 100), optionally "tasks" and "error";
// the result is read from the runner's `s_matrix` attribute. Runners are polled every 300 ms with the
// interpreter lock released around the progress output and the sleep; signals are checked after each
// sleep, so a keyboard interrupt ends the wait. Time steppers poll from 1 ms, doubling up to 300 ms.

#include <chrono>
#include <string>

#include "bindings/base/frame.h"
#include "circuit/run_polling.h"

namespace lumo::py {

// Writes text to the process's standard output and flushes it (callable without the interpreter lock).
void write_progress(const std::string& text);

// Writes `text` (nothing when empty) and sleeps for `interval`, with the interpreter lock released; false
// with the Python error when a signal handler raised meanwhile (a keyboard interrupt ends the wait).
bool pause_run(const std::string& text, std::chrono::milliseconds interval);

// Reads a runner's status: an SMatrix is "success" at 100 with no tasks. "message" must be a str only
// when asked for, "progress" a number only when asked for; `tasks` gets a new reference (or null). False
// with a Python error when the status is malformed.
// `owner` names the model kind in messages ("Model", "LumpedModel"); `is_result` recognises a finished
// result in place of a runner (an SMatrix when null).
bool read_runner_status(PyObject* runner, std::string* message, double* progress, PyObject** tasks,
                        const char* owner = "Model", bool (*is_result)(PyObject*) = nullptr);

// The runner itself when it is an SMatrix, else its `s_matrix` attribute, which must be an SMatrix; a new
// reference or null with a Python error.
PyObject* runner_s_matrix(PyObject* runner);

struct RunnerWait {
    // The texts of the errors and the poll intervals.
    const RunKind* kind = &MODEL_RUN;
    // Progress lines on the process's standard output.
    bool show_progress = true;
    // Whether "progress" must be a number (it must be present in any case).
    bool needs_progress = true;
    // Recognises a finished result in place of a runner (an SMatrix when null).
    bool (*is_result)(PyObject*) = nullptr;
};

// False with the error of a runner whose status message is neither "success" nor "running": for "error" the
// run's own, RuntimeError "<prefix>: <error>" from its status (its "error", or with the kind's task errors
// the errors of its tasks) or "<prefix>." when there is none; else the unknown-status RuntimeError.
bool fail_runner(PyObject* runner, const std::string& message, const RunnerWait& wait);

// Polls until the runner reports success (true) or an error, a malformed status or an interrupt (false
// with a Python error).
bool wait_for_runner(PyObject* runner, const RunnerWait& wait);

}  // namespace lumo::py
