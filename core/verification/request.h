#pragma once

// One verification run: what it checks (request), what it gives back (result), and the one way it starts
// an outside process (a runner supplied by the caller).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error_handler.h"
#include "verification/engine.h"

namespace lumo {

class MarkerSink;

// Results dumps keep their keys in the order they were written.
using DumpJson = nlohmann::ordered_json;

using StringPairs = std::vector<std::pair<std::string, std::string>>;

struct VerificationRequest {
    VerificationCheck check = VerificationCheck::DRC;
    // Executable of the engine (UTF-8); empty when a Calibre database is only read.
    std::string executable;
    // Layout to check: the source file, or "layout.gds" in the working directory.
    std::string layout;
    // LVS: the schematic netlist given, or "schematic.cir" in the working directory.
    std::string schematic;
    // Runset or rule deck.
    std::string rules;
    // Where the native results database is copied after a run; for a load, the database read. Empty when
    // not given.
    std::string results_file;
    // The top_level argument, else the name of the exported top component, else empty.
    std::string top_cell;
    // Placements recorded by the schematic writer; null when no schematic was written.
    DumpJson schematic_placements;
    // Runset file-variable names by file ("gdsfile", "resultsfile", "schematicfile").
    std::map<std::string, std::string> variable_names;
    // KLayout runset variables, in the order given.
    StringPairs args;
    // Calibre command-line arguments, in the order given.
    std::vector<std::string> calibre_args;
    // Variables of the dump macro ("max_results" or "load_shapes").
    StringPairs macro_variables;
    // Seconds allowed for each process; 0 for no limit.
    double timeout = 0;
};

struct VerificationResult {
    DumpJson dump;
    // The engine's console output; empty for loads.
    std::string log;
    // The engine's exit code; 0 for loads.
    int32_t exit_code = 0;
    // When set, a Calibre results database hands its markers to it instead of the dump.
    MarkerSink* marker_sink = nullptr;
};

struct ProcessOutput {
    int32_t exit_code = 0;
    // Standard output and standard error together, UTF-8.
    std::string output;
};

// Runs one outside process: arguments (executable first), the phase name shown to the user, the working
// directory (empty: the caller's), the time-out in seconds (0: none). False after reporting why; a failure of
// the embedding language behind it is the collector's script error, and nothing is left pending.
using ProcessRunner = std::function<bool(const std::vector<std::string>& arguments, const std::string& name,
                                         const std::string& working_directory, double timeout,
                                         ProcessOutput& output, ErrorHandler& error)>;

}  // namespace lumo
