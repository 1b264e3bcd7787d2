/*
 * Drives poll_run with a scripted host in place of a real run, and checks the texts and error
 * kinds for bad statuses and failed runs. The loop reads a status, writes or pauses through the
 * host, and ends on success, on another final text, on an unreadable status or on an interrupt.
 * The host logs writes and pauses in one list, so a comparison with the expected log covers text,
 * interval and order together, and no test really waits.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <utility>
#include <vector>

#include "circuit/run_polling.h"

using namespace lumo;

namespace {

// A host that replays statuses and records what the loop does: "write:<text>", "pause:<ms>:<text>".
struct ScriptedHost : RunPollHost {
    std::vector<std::pair<std::string, double>> statuses;  // an empty message with -1 fails the read
    std::size_t next = 0;
    int interrupt_at = -1;  // pause number that reports an interrupt
    std::vector<std::string> log;

    // Hands out the next scripted status. at() throws when the loop reads past the script, so
    // polling on after a final status fails the test instead of running on. A failed read leaves
    // both outputs untouched.
    bool status(std::string& message, double& progress) override {
        const auto& [text, value] = statuses.at(next++);
        if (text.empty() && value < 0) return false;
        message = text;
        progress = value;
        return true;
    }
    bool pause(const std::string& text, std::chrono::milliseconds interval) override {
        log.push_back("pause:" + std::to_string(interval.count()) + ":" + text);
        // The entry's position in the log is compared with interrupt_at, so writes made earlier
        // would count too; the interrupted case has none before its pause. Positions start at 0,
        // so -1 never matches and means no interrupt.
        return int(log.size()) - 1 != interrupt_at;
    }
    void write(const std::string& text) override { log.push_back("write:" + text); }
};

struct PollCase {
    const char* name;
    std::vector<std::pair<std::string, double>> statuses;
    RunPollPolicy policy;
    int interrupt_at;
    RunPollResult result;
    std::string message;
    std::vector<std::string> log;
};

}  // namespace

TEST(RunPolling, StatusesGiveLinesPausesAndTheResult) {
    // The first flag turns the progress text on or off and the last one makes intervals start at 1
    // ms and double. The string holds the spinner signs, which are shown from the second one on:
    // "-/|\\" gives / first and - fourth.
    const RunPollPolicy quiet{false, "-\\|/", false};
    const RunPollPolicy doubling{true, "-/|\\", true};
    // Progress is cut to a whole number and held within 0 to 100: 12.9 shows 12, -3 shows 0, 250
    // shows 100 and 99.99 shows 99. Success writes 100% even where its own status says 0. Doubling
    // goes 1, 2, 4 up to 256 and then stays at 300, as 512 would pass the period. Statuses are
    // matched by exact text, so "Running" ends the run just as "error" does. A quiet run still
    // pauses, with empty text, and writes nothing at its end.
    const std::vector<PollCase> cases = {
        {"done at once", {{"success", 0}}, {}, -1, RunPollResult::Success, "success", {"write:Progress: 100% \n"}},
        {"running then done",
         {{"running", 12.9}, {"running", -3}, {"running", 250}, {"running", 99.99}, {"success", 0}},
         {},
         -1,
         RunPollResult::Success,
         "success",
         {"pause:300:Progress: 12% \\\r", "pause:300:Progress: 0% |\r", "pause:300:Progress: 100% /\r",
          "pause:300:Progress: 99% -\r", "write:Progress: 100% \n"}},
        {"quiet", {{"running", 50}, {"success", 0}}, quiet, -1, RunPollResult::Success, "success",
         {"pause:300:"}},
        {"doubling intervals up to the period",
         {{"running", 1}, {"running", 1}, {"running", 1}, {"running", 1}, {"running", 1}, {"running", 1},
          {"running", 1}, {"running", 1}, {"running", 1}, {"running", 1}, {"success", 0}},
         doubling,
         -1,
         RunPollResult::Success,
         "success",
         {"pause:1:Progress: 1% /\r", "pause:2:Progress: 1% |\r", "pause:4:Progress: 1% \\\r",
          "pause:8:Progress: 1% -\r", "pause:16:Progress: 1% /\r", "pause:32:Progress: 1% |\r",
          "pause:64:Progress: 1% \\\r", "pause:128:Progress: 1% -\r", "pause:256:Progress: 1% /\r",
          "pause:300:Progress: 1% |\r", "write:Progress: 100% \n"}},
        {"error", {{"running", 5}, {"error", 5}}, {}, -1, RunPollResult::Ended, "error",
         {"pause:300:Progress: 5% \\\r", "write:Progress: error\n"}},
        {"unknown text", {{"Running", 5}}, {}, -1, RunPollResult::Ended, "Running", {"write:Progress: error\n"}},
        {"unknown text quietly", {{"", 5}}, quiet, -1, RunPollResult::Ended, "", {}},
        {"unreadable status", {{"running", 5}, {"", -1}}, {}, -1, RunPollResult::Failed, "",
         {"pause:300:Progress: 5% \\\r"}},
        {"interrupted", {{"running", 5}, {"running", 6}}, {}, 1, RunPollResult::Failed, "running",
         {"pause:300:Progress: 5% \\\r", "pause:300:Progress: 6% |\r"}},
    };
    for (const PollCase& c : cases) {
        ScriptedHost host;
        host.statuses = c.statuses;
        host.interrupt_at = c.interrupt_at;
        // Filled beforehand so that a message the loop fails to set is noticed: an unreadable
        // status must leave it empty, while an interrupt keeps the last text read.
        std::string message = "stale";
        EXPECT_EQ(poll_run(host, c.policy, message), c.result) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(host.log, c.log) << c.name;
        // The whole script must be used up, which shows that the loop did not stop early.
        EXPECT_EQ(host.next, c.statuses.size()) << c.name;
    }
}

TEST(RunPolling, StatusFaultsAndRunErrorsReadAsMessages) {
    // Wrong types (TypeError in Python) and wrong contents.
    const std::tuple<RunStatusFault, const char*, ErrorKind> faults[] = {
        {RunStatusFault::NotDictionary, "LumpedModel status must be a dictionary.", ErrorKind::type},
        {RunStatusFault::MissingKeys, "LumpedModel status dictionary must contain keys 'message' and 'progress'.",
         ErrorKind::runtime},
        {RunStatusFault::Progress, "LumpedModel status 'progress' must be a number in the range 0-100.",
         ErrorKind::type},
        {RunStatusFault::Message, "LumpedModel status 'message' must be one of 'success', 'error', or 'running'.",
         ErrorKind::runtime},
    };
    // Refusing a status returns false and fills the handler with the same text that
    // run_status_fault_text gives, so the two cannot drift apart. Level 2 goes with each of these
    // faults; only the kind differs.
    for (const auto& [fault, text, kind] : faults) {
        EXPECT_EQ(run_status_fault_text(fault, "LumpedModel"), text);
        ErrorHandler error;
        EXPECT_FALSE(refuse_run_status(fault, "LumpedModel", error));
        EXPECT_EQ(error.level, 2);
        EXPECT_EQ(error.kind, kind) << text;
        EXPECT_EQ(error.message, text);
    }
    // Unlike the fixed fault texts, this one also quotes the status that was found.
    EXPECT_EQ(run_unknown_status_text("Time stepper", "paused"),
              "Time stepper status 'message' must be one of 'success', 'error', or 'running' (found 'paused').");

    struct ErrorCase {
        const char* name;
        // Null means that the status reported no error, which is not the same as an empty text:
        // the first gives "Run failed." and the second "Run failed: ".
        const char* error;
        std::vector<RunTaskError> tasks;
        std::string text;
    };
    const std::vector<ErrorCase> cases = {
        {"nothing reported", nullptr, {}, "Run failed."},
        {"the status's error", "bad", {}, "Run failed: bad"},
        {"an empty error text", "", {}, "Run failed: "},
        // The status's own error wins over task errors.
        {"error and tasks", "bad", {{"a", "boom"}}, "Run failed: bad"},
        {"task errors in order", nullptr, {{"b", "late"}, {"a", "boom"}},
         "Run failed: \nError from task b: late\nError from task a: boom"},
    };
    for (const ErrorCase& c : cases) {
        // A string must not be built from a null pointer, so null is replaced here and passed on
        // as null below. Task errors are listed in the order given, b before a, and not sorted.
        const std::string error = c.error ? c.error : "";
        EXPECT_EQ(run_error_text("Run failed", c.error ? &error : nullptr, c.tasks), c.text) << c.name;
    }
}
