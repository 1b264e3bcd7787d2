#pragma once

// KLayout as a verification engine: discovery of the executable, its version, DRC and LVS runs of a runset
// in batch mode, and the dump of its results databases through the dump macros. Every process starts
// through the runner the caller passes in.

#include <string>
#include <vector>

#include "base/error_handler.h"
#include "verification/request.h"
#include "verification/work_dir.h"

namespace lumo {

// The executable name searched for on PATH.
constexpr const char* KLAYOUT_EXECUTABLE_NAME = "klayout";

// The oldest version supported (major, minor, patch).
constexpr int KLAYOUT_MIN_VERSION[3] = {0, 29, 12};

// Lines of a tool's output shown in a message.
constexpr std::size_t OUTPUT_TAIL_LINES = 50;

// The environment variable, or `fallback` when it is unset or empty.
std::string getenv_utf8(const char* name, const std::string& fallback);

// The absolute directories of PATH in order (split at ':'; empty and relative entries skipped).
std::vector<std::string> path_directories();

// The first executable regular file named `name` in the PATH directories; empty when there is none.
std::string find_on_path(const std::string& name);

// The configured executable (which must exist), else the first on PATH; empty with an error reported.
std::string find_klayout_executable(const std::string& setting, ErrorHandler& error);

// Runs "<executable> -b -v" and checks the version against KLAYOUT_MIN_VERSION; `version` receives
// "major.minor.patch".
bool check_klayout_version(const std::string& executable, const ProcessRunner& runner, double timeout,
                           std::string& version, ErrorHandler& error);

// One DRC or LVS run of the request's runset followed by the dump of its results.
bool run_klayout(const VerificationRequest& request, const WorkDir& work_dir, const ProcessRunner& runner,
                 VerificationResult& result, ErrorHandler& error);

// The dump of an earlier results database (the request's results_file).
bool load_klayout_results(const VerificationRequest& request, const WorkDir& work_dir, const ProcessRunner& runner,
                          VerificationResult& result, ErrorHandler& error);

// Runs the dump macro on the database and reads its JSON into `result.dump`.
bool dump_klayout_results(const VerificationRequest& request, const std::string& database, const WorkDir& work_dir,
                          const ProcessRunner& runner, VerificationResult& result, ErrorHandler& error);

// "<name>'s output: (none)", "<name>'s output:\n<lines>" or "<name>'s output, last 50 of <n> lines:\n<lines>".
std::string output_tail(const ProcessOutput& output, const std::string& name);

// Parses a JSON document written by a dump macro; false when it is no valid JSON.
bool parse_dump(const std::string& text, DumpJson& dump);

}  // namespace lumo
