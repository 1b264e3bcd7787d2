#include "circuit/run_polling.h"

#include <algorithm>

namespace lumo {

std::string run_progress_line(double progress, char spinner) {
    const int percent = !(progress > 0) ? 0 : progress >= 100 ? 100 : static_cast<int>(progress);
    return "Progress: " + std::to_string(percent) + "% " + spinner + "\r";
}

RunPollResult poll_run(RunPollHost& host, const RunPollPolicy& policy, std::string& message) {
    unsigned spinner = 0;
    auto interval = policy.doubling_interval ? std::chrono::milliseconds(1) : RUN_POLL_PERIOD;
    while (true) {
        double progress = 0;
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
        if (!host.pause(line, interval)) return RunPollResult::Failed;
        interval = std::min(interval * 2, RUN_POLL_PERIOD);
    }
}

}  // namespace lumo
