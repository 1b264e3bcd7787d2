#pragma once

// Waiting for a computation that reports its status: the poll loop, its progress lines and the intervals
// between polls. The computation is reached through a RunPollHost, which reads the status, writes text and
// sleeps (a host embedding a language releases its interpreter around the sleep and reports an interrupt).

#include <chrono>
#include <string>
#include <vector>

#include "base/error_handler.h"

namespace lumo {

// The longest wait between two polls.
constexpr std::chrono::milliseconds RUN_POLL_PERIOD{300};

class RunPollHost {
public:
    virtual ~RunPollHost() = default;

    // The status message ("success", "running", "error" or anything else) and the progress in percent;
    // false when the status cannot be read (the host keeps the failure).
    virtual bool status(std::string& message, double& progress) = 0;
    // Writes `text` (nothing when empty), then waits for `interval`; false when the wait is interrupted.
    virtual bool pause(const std::string& text, std::chrono::milliseconds interval) = 0;
    // Writes a progress line.
    virtual void write(const std::string& text) = 0;
};

struct RunPollPolicy {
    // Progress lines through the host.
    bool show_progress = true;
    // Four spinner characters, each drawn after advancing the index (so the second is drawn first).
    const char* spinner = "-\\|/";
    // Poll intervals: every RUN_POLL_PERIOD, or doubling from 1 ms up to it.
    bool doubling_interval = false;
};

// A kind of computation waited for: the names and texts of its errors and how it is polled.
struct RunKind {
    // Names the kind in the messages of a malformed status, and of a status message that is none of
    // "success", "running" and "error".
    const char* owner;
    const char* unknown_owner;
    // Prefix of the error of a run that reports "error"; with `task_errors` that error lists the errors
    // of the run's tasks.
    const char* error_prefix;
    bool task_errors;
    // As in RunPollPolicy.
    const char* spinner;
    bool doubling_interval;

    RunPollPolicy policy(bool show_progress) const { return {show_progress, spinner, doubling_interval}; }
};

// A model's S-matrix computation, a lumped model's MNA computation and the set-up of a time stepper.
constexpr RunKind MODEL_RUN{"Model", "Model", "Model run resulted in error", true, "-\\|/", false};
constexpr RunKind LUMPED_MODEL_RUN{"LumpedModel", "LumpedModel", "LumpedModel run resulted in error", false,
                                   "-\\|/", false};
constexpr RunKind TIME_STEPPER_SETUP_RUN{"Model", "Time stepper", "Time stepper setup resulted in error", true,
                                         "-/|\\", true};

enum class RunPollResult {
    Success,
    // The status could not be read or the wait was interrupted.
    Failed,
    // The status message was neither "success" nor "running" (the message is handed back).
    Ended,
};

// What is wrong with a status a host read, in the order the host checks it.
enum class RunStatusFault { NotDictionary, MissingKeys, Progress, Message };

// The message of a fault of a run of `owner` ("Model", "LumpedModel"): "<owner> status must be a
// dictionary.", "<owner> status dictionary must contain keys 'message' and 'progress'.", "<owner> status
// 'progress' must be a number in the range 0-100." or "<owner> status 'message' must be one of 'success',
// 'error', or 'running'.". NotDictionary and Progress are wrong types, the others wrong contents.
std::string run_status_fault_text(RunStatusFault fault, const std::string& owner);
// Refuses a fault with that message: NotDictionary and Progress as values of the wrong type
// (ErrorKind::type), the others as runtime errors. Returns false.
bool refuse_run_status(RunStatusFault fault, const std::string& owner, ErrorHandler& error);

// The message of a status message other than "success", "running" and "error": "<owner> status 'message'
// must be one of 'success', 'error', or 'running' (found '<message>').".
std::string run_unknown_status_text(const std::string& owner, const std::string& message);

// A task of a run and the error text its status reports.
struct RunTaskError {
    std::string task;
    std::string error;
};

// The message of a run whose status says "error": "<prefix>: <error>" when the status holds an error
// text, else "<prefix>: " followed by "\nError from task <task>: <error>" per task error in order, else
// "<prefix>.".
std::string run_error_text(const std::string& prefix, const std::string* error,
                           const std::vector<RunTaskError>& task_errors);

// "Progress: <percent>% <spinner>\r" with the progress truncated toward zero and clamped to 0..100.
std::string run_progress_line(double progress, char spinner);

// Polls until the status is "success" (writing "Progress: 100% \n") or anything but "running" (writing
// "Progress: error\n" and handing back the message); each "running" status is followed by a pause with
// the progress line. Lines are written only when the policy shows progress.
RunPollResult poll_run(RunPollHost& host, const RunPollPolicy& policy, std::string& message);

}  // namespace lumo
