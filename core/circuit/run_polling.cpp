/*
 * Composes the texts for malformed, unknown and failed run statuses and runs the loop that waits
 * for a computation. The loop reads a status through the host, returns unless the message is
 * "running", and otherwise pauses and asks again. It sets no time limit: it ends on a final status
 * or when the host reports a failure.
 */
#include "circuit/run_polling.h"

#include <algorithm>

namespace lumo {

std::string run_status_fault_text(RunStatusFault fault, const std::string& owner) {
    switch (fault) {
        case RunStatusFault::NotDictionary: return owner + " status must be a dictionary.";
        case RunStatusFault::MissingKeys:
            return owner + " status dictionary must contain keys 'message' and 'progress'.";
        case RunStatusFault::Progress: return owner + " status 'progress' must be a number in the range 0-100.";
        case RunStatusFault::Message: break;
    }
    return owner + " status 'message' must be one of 'success', 'error', or 'running'.";
}

bool refuse_run_status(RunStatusFault fault, const std::string& owner, ErrorHandler& error) {
    const bool wrong_type = fault == RunStatusFault::NotDictionary || fault == RunStatusFault::Progress;
    return error.refuse(wrong_type ? ErrorKind::type : ErrorKind::runtime, run_status_fault_text(fault, owner));
}

std::string run_unknown_status_text(const std::string& owner, const std::string& message) {
    std::string text = run_status_fault_text(RunStatusFault::Message, owner);
    // Drops the final period so that the found message can follow; the composed text must
    // therefore keep ending in one.
    text.pop_back();
    return text + " (found '" + message + "').";
}

std::string run_error_text(const std::string& prefix, const std::string* error,
                           const std::vector<RunTaskError>& task_errors) {
    if (error) return prefix + ": " + *error;
    if (task_errors.empty()) return prefix + ".";
    std::string text = prefix + ": ";
    for (const RunTaskError& task : task_errors) text += "\nError from task " + task.task + ": " + task.error;
    return text;
}

std::string run_progress_line(double progress, char spinner) {
    // The negated test sends NaN to 0 along with the negatives. Clamping comes before the cast
    // because converting a double outside the range of int is undefined. 99.9 shows as 99.
    const int percent = !(progress > 0) ? 0 : progress >= 100 ? 100 : static_cast<int>(progress);
    return "Progress: " + std::to_string(percent) + "% " + spinner + "\r";
}

RunPollResult poll_run(RunPollHost& host, const RunPollPolicy& policy, std::string& message) {
    unsigned spinner = 0;
    auto interval = policy.doubling_interval ? std::chrono::milliseconds(1) : RUN_POLL_PERIOD;
    while (true) {
        double progress = 0;
        // Cleared on each turn, so a host that leaves the message unset yields Ended rather than a
        // stale "running".
        message.clear();
        if (!host.status(message, progress)) return RunPollResult::Failed;
        if (message == "success") {
            if (policy.show_progress) host.write("Progress: 100% \n");
            return RunPollResult::Success;
        }
        if (message != "running") {
            if (policy.show_progress) host.write("Progress: error\n");
            return RunPollResult::Ended;
        }
        std::string line;
        if (policy.show_progress) {
            spinner = (spinner + 1) % 4;
            line = run_progress_line(progress, policy.spinner[spinner]);
        }
        // Called even without progress output, with an empty line, because the wait itself is
        // still needed.
        if (!host.pause(line, interval)) return RunPollResult::Failed;
        // Doubling from 1 ms gives 1, 2, 4 and so on up to 256, then 300. The fixed interval
        // starts at the cap and stays there.
        interval = std::min(interval * 2, RUN_POLL_PERIOD);
    }
}

}  // namespace lumo
