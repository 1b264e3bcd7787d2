/*
 * Runs KLayout in batch mode and turns what it writes into the JSON dump. run_klayout checks the
 * request's files and names, runs the rules to produce a database in the working directory, and
 * hands that to dump_klayout_results, which starts KLayout again with a macro that writes the
 * database as JSON. load_klayout_results skips the first run and dumps an existing database. Both
 * check the KLayout version first; processes are started through the ProcessRunner passed in, and
 * failures are reported and returned as false.
 */
#include "verification/klayout_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "verification/dump_macros.h"
#include "verification/rule_deck.h"

namespace lumo {

namespace fs = std::filesystem;

namespace {

// Largest results JSON read back from a dump macro (bytes).
constexpr uint64_t MAX_DUMP_BYTES = uint64_t(1) << 36;

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

std::string extension(const std::string& path) { return fs::path(path).extension().string(); }

}  // namespace

// A variable set to the empty string counts as unset and gives the fallback.
std::string getenv_utf8(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::vector<std::string> path_directories() {
    std::vector<std::string> directories;
    const std::string path = getenv_utf8("PATH", "");
    std::size_t start = 0;
    // An entry with no colon after it runs to the end of the text. "/usr/bin::bin:/opt" gives
    // "/usr/bin" and "/opt": the empty and the relative entry are dropped.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // Relative entries would make the choice depend on the current directory.
        if (end > start && path[start] == '/') directories.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return directories;
}

std::string find_on_path(const std::string& name) {
    for (const std::string& directory : path_directories()) {
        const std::string candidate = (fs::path(directory) / name).string();
        if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

std::string find_klayout_executable(const std::string& setting, ErrorHandler& error) {
    if (!setting.empty()) {
        // A configured path is final: when it is not a file, the search stops with an error
        // instead of falling back to PATH and picking another KLayout.
        if (is_regular_file(setting)) return setting;
        error.set_error("KLayout executable '" + setting + "' (the 'klayout_executable' setting) does not exist.");
        return std::string();
    }
    std::string found = find_on_path(KLAYOUT_EXECUTABLE_NAME);
    if (found.empty())
        error.set_error(
            "KLayout not found. Install it, add it to PATH, or set 'klayout_executable' in lumora's configuration.");
    return found;
}

std::string output_tail(const ProcessOutput& output, const std::string& name) {
    const std::string& text = output.output;
    if (text.empty()) return name + "'s output: (none)";
    std::vector<std::size_t> starts;
    // Records where each line begins. A line feed at the very end starts no further line, so
    // "a\nb\n" gives offsets 0 and 2, two lines.
    for (std::size_t start = 0; start < text.size();) {
        starts.push_back(start);
        const std::size_t feed = text.find('\n', start);
        if (feed == std::string::npos) break;
        start = feed + 1;
    }
    const std::size_t total = starts.size();
    std::string tail;
    std::size_t first = 0;
    if (total <= OUTPUT_TAIL_LINES) {
        tail = name + "'s output:";
    } else {
        first = total - OUTPUT_TAIL_LINES;
        tail = name + "'s output, last " + std::to_string(OUTPUT_TAIL_LINES) + " of " + std::to_string(total) +
               " lines:";
    }
    for (std::size_t k = first; k < total; k++) {
        // A line ends just before the feed that precedes the next start; the last one ends at its
        // own feed, or at the end of the text without one.
        std::size_t end = k + 1 < total ? starts[k + 1] - 1 : text.find('\n', starts[k]);
        if (end == std::string::npos) end = text.size();
        tail += '\n';
        tail.append(text, starts[k], end - starts[k]);
    }
    return tail;
}

bool check_klayout_version(const std::string& executable, const ProcessRunner& runner, double timeout,
                           std::string& version, ErrorHandler& error) {
    ProcessOutput output;
    if (!runner({executable, "-b", "-v"}, "KLayout version", std::string(), timeout, output, error)) return false;
    const std::string& text = output.output;
    const std::size_t found = text.find("KLayout ");
    int numbers[3] = {0, 0, 0};
    int read = 0;
    // Searching for the name lets other output come before the version line. sscanf gives the
    // number of fields read, and fewer than two means no usable version, so "KLayout 0.30" is
    // accepted as 0.30.0.
    if (output.exit_code == 0 && text.size() >= 8 && found != std::string::npos) {
        const std::string from = text.substr(found);
        read = std::sscanf(from.c_str(), "KLayout %d.%d.%d", &numbers[0], &numbers[1], &numbers[2]);
    }
    if (read < 2) {
        error.set_error("Unable to read the KLayout version from '" + executable + " -b -v'.\n" +
                        output_tail(output, "KLayout"));
        return false;
    }
    if (read < 3) numbers[2] = 0;
    version = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
    // The first component that differs decides. Against a minimum of 0.29.12, 0.30.1 passes at 30
    // > 29, and the break keeps 1 from being compared with 12; an equal version runs through the
    // loop and passes.
    for (int k = 0; k < 3; k++) {
        if (numbers[k] == KLAYOUT_MIN_VERSION[k]) continue;
        if (numbers[k] < KLAYOUT_MIN_VERSION[k]) {
            error.set_error("KLayout " + version + " at '" + executable +
                            "' is older than 0.29.12, the oldest version Lumora supports. Install a newer KLayout "
                            "or point 'klayout_executable' at one.");
            return false;
        }
        break;
    }
    return true;
}

bool parse_dump(const std::string& text, DumpJson& dump) {
    // With exceptions turned off, a syntax error comes back as a discarded value, and `dump` is
    // left unchanged.
    DumpJson parsed = DumpJson::parse(text, nullptr, false);
    if (parsed.is_discarded()) return false;
    dump = std::move(parsed);
    return true;
}

bool dump_klayout_results(const VerificationRequest& request, const std::string& database, const WorkDir& work_dir,
                          const ProcessRunner& runner, VerificationResult& result, ErrorHandler& error) {
    const bool lvs = request.check == VerificationCheck::LVS;
    const std::string macro = work_dir.file(lvs ? "dump_lvs.py" : "dump_drc.py");
    if (!write_run_file(macro, std::string(lvs ? DUMP_LVS_MACRO : DUMP_DRC_MACRO), error)) return false;
    const std::string json_path = work_dir.file("results.json");
    std::vector<std::string> command{request.executable, "-b", "-r", macro, "-rd", "input=" + database,
                                     "-rd", "output=" + json_path};
    for (const auto& [name, value] : request.macro_variables) {
        command.push_back("-rd");
        command.push_back(runset_assignment(name, value));
    }
    ProcessOutput output;
    if (!runner(command, "Reading results", std::string(), request.timeout, output, error)) return false;
    if (output.exit_code != 0 || !is_regular_file(json_path)) {
        error.set_error(std::string("Reading the KLayout ") + check_name(request.check) + " results failed (exit code " +
                        std::to_string(output.exit_code) + ").\n" + output_tail(output, "KLayout"));
        return false;
    }
    std::string text;
    DumpJson dump;
    // parse_dump runs only after a successful read. Everything goes into locals first, so
    // `result.dump` changes only on success.
    if (read_text_file(json_path, text, MAX_DUMP_BYTES) != TextFileStatus::Ok || !parse_dump(text, dump)) {
        error.set_error(std::string("The KLayout ") + check_name(request.check) + " results could not be decoded.");
        return false;
    }
    result.dump = std::move(dump);
    return true;
}

bool run_klayout(const VerificationRequest& request, const WorkDir& work_dir, const ProcessRunner& runner,
                 VerificationResult& result, ErrorHandler& error) {
    const bool lvs = request.check == VerificationCheck::LVS;
    const std::string check = check_name(request.check);
    const std::string rules = absolute_path(request.rules);
    const std::string rules_extension = extension(rules);
    // The extension is compared exactly, so ".DRC" is refused. This and the input checks below
    // come before any process is started, so a bad request costs no run.
    if (lvs ? (rules_extension != ".lvs" && rules_extension != ".lylvs")
            : (rules_extension != ".drc" && rules_extension != ".lydrc")) {
        error.set_error(lvs ? "KLayout LVS rules must be a '.lvs' or '.lylvs' file, not '" + file_name(rules) + "'."
                            : "KLayout DRC rules must be a '.drc' or '.lydrc' file, not '" + file_name(rules) + "'.");
        return false;
    }
    const std::string layout = absolute_path(request.layout);
    const std::string schematic = lvs ? absolute_path(request.schematic) : std::string();
    if (!require_input_file(rules, "Rules file", error) || !require_input_file(layout, "Layout", error) ||
        (lvs && !require_input_file(schematic, "Schematic", error)))
        return false;
    RunsetVariables variables;
    if (!resolve_runset_variables(request, variables, error)) return false;
    std::string destination;
    if (!check_results_file(request.results_file, {layout, schematic, rules}, destination, error)) return false;
    // The database is written in the working directory even when a destination is given, and
    // copied there last. The prefix keeps the user's file name from clashing with files made here:
    // a destination ending in "results.json" becomes "database_results.json", apart from the
    // dump's own "results.json".
    const std::string database =
        destination.empty() ? work_dir.file(lvs ? "results.lvsdb" : "results.lyrdb")
                            : work_dir.file("database_" + fs::path(destination).filename().string());

    std::vector<std::string> command{request.executable, "-b", "-r", rules,
                                     "-rd", runset_assignment(variables.layout, layout),
                                     "-rd", runset_assignment(variables.results, database)};
    if (lvs) {
        command.push_back("-rd");
        command.push_back(runset_assignment(variables.schematic, schematic));
    }
    for (const auto& [name, value] : request.args) {
        command.push_back("-rd");
        command.push_back(runset_assignment(strip_variable_sigil(name), value));
    }

    std::string version;
    if (!check_klayout_version(request.executable, runner, request.timeout, version, error)) return false;
    ProcessOutput output;
    if (!runner(command, "KLayout " + check, std::string(), request.timeout, output, error)) return false;
    // Stored before the exit code is judged, so the log and code are available to the caller even
    // when the run is rejected.
    result.log = output.output;
    result.exit_code = output.exit_code;

    const bool written = is_regular_file(database);
    // For LVS a non-zero exit is accepted when a database was written, and the results are read as
    // usual. For DRC it is an error even then, because a runset that stopped early may not have
    // reported all its checks.
    if (output.exit_code != 0 && !(lvs && written)) {
        std::string message = "KLayout " + check + " exited with code " + std::to_string(output.exit_code) +
                              ": the runset ended in an error";
        if (lvs)
            message += " before compare, and wrote no results.\n";
        else if (written)
            message += " before its end, so its results are incomplete.\n";
        else
            message += " and wrote no results.\n";
        error.set_error(message + output_tail(output, "KLayout"));
        return false;
    }
    // Reached with exit code 0 when the runset ran through but left no file at the database path
    // it was given.
    if (!written) {
        error.set_error("KLayout " + check + " wrote no results file. KLayout writes it only when the runset calls " +
                        (lvs ? "report_lvs" : "report") + "(...) with $" + variables.results +
                        "; if the runset uses another variable name, set it with 'variable_names'.\n" +
                        output_tail(output, "KLayout"));
        return false;
    }
    if (!dump_klayout_results(request, database, work_dir, runner, result, error)) return false;
    // Copied only after the database was decoded, so results that cannot be read do not reach the
    // destination.
    return copy_results_file(database, destination, error);
}

bool load_klayout_results(const VerificationRequest& request, const WorkDir& work_dir, const ProcessRunner& runner,
                          VerificationResult& result, ErrorHandler& error) {
    // Here `results_file` names the input database, whereas run_klayout treats it as the place to
    // copy results to.
    const std::string database = absolute_path(request.results_file);
    if (!is_regular_file(database)) {
        error.set_error("Results database '" + database + "' not found.");
        return false;
    }
    // No rules are run here, so the log is emptied and the exit code set to 0 rather than left
    // from an earlier use of `result`.
    result.log.clear();
    result.exit_code = 0;
    std::string version;
    return check_klayout_version(request.executable, runner, request.timeout, version, error) &&
           dump_klayout_results(request, database, work_dir, runner, result, error);
}

}  // namespace lumo
