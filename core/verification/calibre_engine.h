#pragma once

// Calibre as a DRC engine: discovery of the executable, one run of a prepared copy of the SVRF rule deck,
// the explanation of a refused run from Calibre's console output, and the reading of its ASCII results
// database.

#include <cstdint>
#include <string>

#include "base/error_handler.h"
#include "verification/request.h"
#include "verification/work_dir.h"

namespace lumo {

constexpr const char* CALIBRE_EXECUTABLE_NAME = "calibre";

// The configured executable (which must exist), else "calibre" on PATH, in $CALIBRE_HOME/bin or in
// $MGC_HOME/bin; empty with an error reported.
std::string find_calibre_executable(const std::string& setting, ErrorHandler& error);

// One Calibre DRC run; true when Calibre ran without a refusal or error, its database was read and the copy
// to results_file (when asked for) was made.
bool run_calibre_drc(const VerificationRequest& request, const WorkDir& work_dir, const ProcessRunner& runner,
                     VerificationResult& result, ErrorHandler& error);

// True when the console output shows a successful run; otherwise the reason is reported.
bool interpret_calibre_output(const ProcessOutput& output, bool encrypted, uint64_t header_lines,
                              ErrorHandler& error);

// The request's "max_results" macro variable (0: no limit).
uint64_t max_results_variable(const VerificationRequest& request);

}  // namespace lumo
