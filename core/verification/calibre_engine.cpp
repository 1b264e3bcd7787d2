/*
 * Runs a design-rule check by launching Calibre on a rewritten copy of the user's rule deck and
 * turning its console text and results database into a result or an error. The request is checked
 * first, then the deck is inspected and copied into the work directory with its layout and output
 * statements set for this run. The console text decides whether the run counts as successful
 * before the database is read. The steps share the database path and the count of added header
 * lines, so the deck must be written before the run is started or interpreted. A failing step ends
 * the run with false.
 */
#include "verification/calibre_engine.h"

#include <charconv>
#include <filesystem>
#include <set>

#include "verification/calibre_results.h"
#include "verification/klayout_engine.h"
#include "verification/rule_deck.h"

namespace lumo {

namespace fs = std::filesystem;

namespace {

// Changes a to z alone, independent of locale, and leaves other bytes as they are, so the result
// has the same length as the input.
std::string upper_ascii(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return result;
}

// "ALL <word> LICENSES ARE IN USE", one word without blanks between.
bool all_licenses_in_use(const std::string& upper) {
    // d is the blank that ends the word and a + 4 is where the word begins, so the first blank
    // from there must be d itself. "ALL 12 LICENSES ARE IN USE" gives a = 0 and d = 6 and matches;
    // "ALL OF THE LICENSES ARE IN USE" has d = 10 but its first blank at 6, and does not.
    const std::size_t d = upper.find(" LICENSES ARE IN USE");
    if (d == std::string::npos) return false;
    const std::size_t a = upper.rfind("ALL ", d);
    if (a == std::string::npos) return false;
    return upper.find(' ', a + 4) == d;
}

}  // namespace

// A non-empty setting is final: if it names no regular file the search fails instead of falling
// back to another installation.
std::string find_calibre_executable(const std::string& setting, ErrorHandler& error) {
    if (!setting.empty()) {
        if (is_regular_file(setting)) return setting;
        error.set_error("Calibre executable '" + setting + "' (the 'calibre_executable' setting) does not exist.");
        return std::string();
    }
    // PATH wins over both variables, and CALIBRE_HOME over MGC_HOME, because the loop stops as
    // soon as a path is found.
    std::string found = find_on_path(CALIBRE_EXECUTABLE_NAME);
    for (const char* variable : {"CALIBRE_HOME", "MGC_HOME"}) {
        if (!found.empty()) break;
        const std::string home = getenv_utf8(variable, "");
        if (home.empty()) continue;
        const std::string candidate = (fs::path(home) / "bin" / CALIBRE_EXECUTABLE_NAME).string();
        if (is_regular_file(candidate)) found = candidate;
    }
    if (found.empty())
        error.set_error("Calibre not found. Source the installation's environment script (for example 'source "
                        "/opt/siemens/calibre/calibre_env.sh') so that 'calibre' is on PATH, or set "
                        "'calibre_executable' in lumora's configuration.");
    return found;
}

// The first entry of that name decides, even if a later one is valid. The whole value must parse:
// "250" gives 250, while "250x", "-5", an empty value or one beyond 64 bits gives 0, which means
// no limit.
uint64_t max_results_variable(const VerificationRequest& request) {
    for (const auto& [name, value] : request.macro_variables) {
        if (name != "max_results") continue;
        uint64_t limit = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
        return ec == std::errc() && end == value.data() + value.size() ? limit : 0;
    }
    return 0;
}

// License refusals outrank rule deck errors, and both outrank the exit code: a run that exits with
// 0 still fails if its text holds either. The exit code counts when neither was found.
bool interpret_calibre_output(const ProcessOutput& output, bool encrypted, uint64_t header_lines,
                              ErrorHandler& error) {
    std::vector<std::string> refusals, errors;
    bool superfluous = false;
    const std::string& text = output.output;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        const std::string upper = upper_ascii(line);
        if (upper.find("UNABLE TO ACQUIRE THE FIRST LICENSE") != std::string::npos ||
            upper.find("COULD NOT BE LICENSED SUFFICIENTLY") != std::string::npos || all_licenses_in_use(upper)) {
            // Skipping the rest of the loop keeps a refusal out of the error list, even when the
            // line also holds "ERROR:".
            refusals.emplace_back(trim_blanks(line));
            continue;
        }
        std::string_view rest;
        if (line.find("ERROR:") != std::string_view::npos && match_keyword(line, "ERROR:", rest)) {
            errors.emplace_back(trim_blanks(rest));
            // Tested on the upper-case copy of the whole line, so the case of the message does not
            // matter. One such error is enough to add the hint about encrypted blocks below.
            if (!superfluous && (upper.find("SPC1") != std::string::npos ||
                                 upper.find("SUPERFLUOUS") != std::string::npos))
                superfluous = true;
        }
        if (end == text.size()) break;
    }
    std::string message;
    if (!refusals.empty()) {
        message = "The license server turned this Calibre run away:";
        for (const std::string& line : refusals) message += "\n  " + line;
        message += "\nInstallations are seat-limited, and a hierarchical run checks out two features. Try again when "
                   "a seat frees up, or pass '-wait <minutes>' in 'args' to wait for one.\n";
    } else if (errors.empty()) {
        if (output.exit_code == 0) return true;
        message = "Calibre DRC exited with code " + std::to_string(output.exit_code) + ".\n";
    } else {
        message = "Calibre refused the rule deck:";
        for (const std::string& line : errors) message += "\n  " + line;
        message += "\nLine numbers count the " + std::to_string(header_lines) +
                   " lines Lumora added at the top of its copy.";
        if (encrypted && superfluous)
            message += " A statement inside an encrypted block cannot be inspected, so a deck that declares one "
                       "there is reported as superfluous (SPC1).";
        message += "\n";
    }
    error.set_error(message + output_tail(output, "Calibre"));
    return false;
}

bool run_calibre_drc(const VerificationRequest& request, const WorkDir& work_dir, const ProcessRunner& runner,
                     VerificationResult& result, ErrorHandler& error) {
    if (request.check == VerificationCheck::LVS) {
        error.set_error("Calibre runs DRC only; use KLayout for LVS.");
        return false;
    }
    if (!request.variable_names.empty()) {
        error.set_error("'variable_names' applies to KLayout runsets. Lumora finds the statements of a Calibre rule "
                        "deck in the deck itself.");
        return false;
    }
    // Compares whole arguments, since the command built below already starts with this option.
    for (const std::string& argument : request.calibre_args)
        if (argument == "-drc") {
            error.set_error("Calibre's 'args' must not contain '-drc': Lumora passes it.");
            return false;
        }
    // Made absolute because the layout path is written into a deck that lies in another directory,
    // the work directory.
    const std::string rules = absolute_path(request.rules);
    const std::string layout = absolute_path(request.layout);
    if (!require_input_file(rules, "Rules file", error) || !require_input_file(layout, "Layout", error)) return false;

    // The extension alone picks the format, in any case: "chip.Gds" is GDSII, while "chip.gds.gz"
    // yields ".GZ" and is refused.
    const std::string layout_extension = upper_ascii(fs::path(layout).extension().string());
    std::string system;
    if (layout_extension == ".OAS" || layout_extension == ".OASIS")
        system = "OASIS";
    else if (layout_extension == ".GDS" || layout_extension == ".GDSII")
        system = "GDSII";
    if (system.empty()) {
        error.set_error("Calibre reads GDSII (.gds, .gdsii) or OASIS (.oas, .oasis) layouts, not '" +
                        fs::path(layout).filename().string() + "'.");
        return false;
    }
    std::string destination;
    // Checked before the run, so an unusable destination is reported without spending a Calibre
    // run on it.
    if (!check_results_file(request.results_file, {layout, rules}, destination, error)) return false;

    RuleDeckInspection inspection;
    std::set<std::string> visited;
    inspect_rule_deck(rules, rules, inspection, visited, error);

    const std::string database = work_dir.file("results.db");
    const fs::path rules_path(rules);
    // "drc.svrf" becomes "drc.prepared.svrf" in the work directory.
    const std::string prepared =
        work_dir.file(rules_path.stem().string() + ".prepared" + rules_path.extension().string());
    const std::string summary = work_dir.file("summary.rep");
    // These four values go between double quotes in the deck, where a quote or line break would
    // end the string early and change the statement.
    for (const std::string* value : {&layout, &request.top_cell, &database, &summary})
        if (!quotable_in_deck(*value)) {
            error.set_error("'" + *value + "' holds a double quote or a line break and cannot be written to a rule "
                            "deck.");
            return false;
        }
    // Without a named cell, LAYOUT PRIMARY is given "*" and its last flag is false, unlike when
    // the request names one.
    const bool top = !request.top_cell.empty();
    const std::vector<DeckSetting> settings{
        {"LAYOUT PATH", double_quote(layout), "", true, true},
        {"LAYOUT SYSTEM", system, "", true, true},
        {"LAYOUT PRIMARY", double_quote(top ? request.top_cell : "*"), "", true, top},
        {"DRC RESULTS DATABASE", double_quote(database), "ASCII", true, true},
        {"DRC CELL NAME", "YES", "CELL SPACE XFORM", true, false},
        {"DRC SUMMARY REPORT", double_quote(summary), "", false, true},
    };
    uint64_t header_lines = 0;
    if (!write_prepared_deck(rules, inspection, settings, prepared, header_lines, error)) return false;

    // The user's arguments stand between the option and the deck, which must stay the last
    // argument.
    std::vector<std::string> command{request.executable, "-drc"};
    command.insert(command.end(), request.calibre_args.begin(), request.calibre_args.end());
    command.push_back(prepared);
    ProcessOutput output;
    if (!runner(command, "Calibre DRC", work_dir.text(), request.timeout, output, error)) return false;
    // Stored before the output is judged, so a refused run still leaves its log and exit code with
    // the caller.
    result.log = output.output;
    result.exit_code = output.exit_code;
    if (!interpret_calibre_output(output, inspection.encrypted, header_lines, error)) return false;
    // A run can pass the console test and still leave no file. Treating that as zero violations
    // would report an unchecked layout as passing.
    if (!is_regular_file(database)) {
        error.set_error("Calibre wrote no results database, so there is nothing to read back: this is not a clean "
                        "layout.\n" +
                        output_tail(output, "Calibre"));
        return false;
    }
    // Reading comes before copying, so a database that cannot be read never reaches the
    // destination. The limit goes to the reader alone; the copy is made from the database file
    // itself.
    if (!read_calibre_results(database, max_results_variable(request), result, error)) return false;
    return copy_results_file(database, destination, error);
}

}  // namespace lumo
