// Polling of the runners returned by Python models.

#include "bindings/circuit/model_runner.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "circuit/s_matrix.h"

namespace lumo::py {

namespace {

// Instances of SMatrix subclasses pass too. read_runner_status falls back on this test when its
// caller gives no `is_result`.
bool is_s_matrix(PyObject* object) { return PyObject_TypeCheck(object, &python_type<SMatrix>()); }

// str(object) as UTF-8 text.
bool text_of(PyObject* object, std::string& text) {
    PyRef str(PyObject_Str(object));
    return str && python_to_utf8(str.get(), text);
}

// Raises the error of a malformed status.
bool fail_status(RunStatusFault fault, const char* owner) {
    // An exception left by a failed conversion, such as the OverflowError of PyFloat_AsDouble for
    // the int 10**400, is dropped here so that the refusal's own text reaches the caller.
    PyErr_Clear();
    ErrorHandler refusal;
    refuse_run_status(fault, owner, refusal);
    return fail_from(refusal);
}

}  // namespace

// Writes to the C stream, so a replaced sys.stdout does not receive the text. The explicit length
// keeps embedded NULs.
void write_progress(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool pause_run(const std::string& text, std::chrono::milliseconds interval) {
    // Up to the matching end macro no Python object may be touched, because other Python threads
    // can run meanwhile. The text and the interval are plain C++ values, and the signal check
    // waits until the lock is held again.
    Py_BEGIN_ALLOW_THREADS
    if (!text.empty()) write_progress(text);
    std::this_thread::sleep_for(interval);
    Py_END_ALLOW_THREADS
    return PyErr_CheckSignals() == 0;
}

bool read_runner_status(PyObject* runner, std::string* message, double* progress, PyObject** tasks,
                        const char* owner, bool (*is_result)(PyObject*)) {
    // Cleared before the first return, so a caller finds null on the failing paths as well.
    if (tasks) *tasks = nullptr;
    if ((is_result ? is_result : is_s_matrix)(runner)) {
        if (message) *message = "success";
        if (progress) *progress = 100;
        return true;
    }
    PyRef status(PyObject_GetAttrString(runner, "status"));
    if (!status) return false;
    if (!PyDict_Check(status.get())) return fail_status(RunStatusFault::NotDictionary, owner);
    // Both lookups give borrowed references, valid only while `status` holds the dict.
    PyObject* message_value = PyDict_GetItemString(status.get(), "message");
    PyObject* progress_value = PyDict_GetItemString(status.get(), "progress");
    if (!message_value || !progress_value) return fail_status(RunStatusFault::MissingKeys, owner);
    if (progress) {
        // PyNumber_Check also accepts complex numbers, which have no float value, so they are
        // refused separately.
        if (!PyNumber_Check(progress_value) || PyComplex_Check(progress_value))
            return fail_status(RunStatusFault::Progress, owner);
        *progress = PyFloat_AsDouble(progress_value);
        // A progress of -1 converts to -1.0 as well; only the pending exception tells a failed
        // conversion from that value.
        if (*progress == -1.0 && PyErr_Occurred()) return fail_status(RunStatusFault::Progress, owner);
    }
    if (message && (!PyUnicode_Check(message_value) || !python_to_utf8(message_value, *message)))
        return fail_status(RunStatusFault::Message, owner);
    if (tasks) {
        *tasks = PyDict_GetItemString(status.get(), "tasks");
        // The borrowed entry could disappear with `status` on return, so the caller gets a
        // reference of its own; null stays null.
        Py_XINCREF(*tasks);
    }
    return true;
}

PyObject* runner_s_matrix(PyObject* runner) {
    if (is_s_matrix(runner)) {
        Py_INCREF(runner);
        return runner;
    }
    PyRef result(PyObject_GetAttrString(runner, "s_matrix"));
    if (!result) return nullptr;
    if (!is_s_matrix(result.get()))
        return fail_with(PyExc_TypeError, "Attribute 's_matrix' from model result is not an SMatrix instance.");
    return result.release();
}

// Adapts the runner to poll_run: `status` reads the Python object, `pause` sleeps without the
// lock, and poll_run decides when to call them.
bool wait_for_runner(PyObject* runner, const RunnerWait& wait) {
    struct Host : RunPollHost {
        PyObject* runner;
        const RunnerWait& wait;
        Host(PyObject* r, const RunnerWait& w) : runner(r), wait(w) {}
        bool status(std::string& message, double& progress) override {
            return read_runner_status(runner, &message, wait.needs_progress ? &progress : nullptr, nullptr,
                                      wait.kind->owner, wait.is_result);
        }
        bool pause(const std::string& text, std::chrono::milliseconds interval) override {
            return pause_run(text, interval);
        }
        void write(const std::string& text) override { write_progress(text); }
    } host(runner, wait);
    std::string message;
    const RunPollResult result = poll_run(host, wait.kind->policy(wait.show_progress), message);
    // Ended is the one outcome whose Python error is still to be raised; a failed status or pause
    // has already left one pending.
    if (result == RunPollResult::Ended) return fail_runner(runner, message, wait);
    return result == RunPollResult::Success;
}

bool fail_runner(PyObject* runner, const std::string& message, const RunnerWait& wait) {
    if (message != "error")
        return fail_with(PyExc_RuntimeError, run_unknown_status_text(wait.kind->unknown_owner, message).c_str());
    // An exception that is already pending is kept as the more specific report.
    if (PyErr_Occurred()) return false;
    const char* prefix = wait.kind->error_prefix;
    PyRef status(PyObject_GetAttrString(runner, "status"));
    PyObject* held = status && PyDict_Check(status.get()) ? status.get() : nullptr;
    // An unreadable status must not hide the failure of the run, so the text falls back to the
    // prefix alone.
    if (!held) PyErr_Clear();
    // The run's own error as Python formats it: embedded NULs and lone surrogates are kept.
    if (PyObject* error = held ? PyDict_GetItemString(held, "error") : nullptr)
        return fail_with_format(PyExc_RuntimeError, "%s: %S", prefix, error);
    std::vector<RunTaskError> errors;
    PyObject* tasks = held && wait.kind->task_errors ? PyDict_GetItemString(held, "tasks") : nullptr;
    // Tasks without a dict entry or without an "error" are skipped. A text that cannot be
    // converted stops the loop, and its own Python error is returned.
    if (tasks && PyDict_Check(tasks) && !for_each_dict_item(tasks, [&](PyObject* task, PyObject* entry) -> bool {
            PyObject* task_error = PyDict_Check(entry) ? PyDict_GetItemString(entry, "error") : nullptr;
            if (!task_error) return true;
            RunTaskError& added = errors.emplace_back();
            return text_of(task, added.task) && text_of(task_error, added.error);
        }))
        return false;
    return fail_with(PyExc_RuntimeError, run_error_text(prefix, nullptr, errors).c_str());
}

}  // namespace lumo::py
