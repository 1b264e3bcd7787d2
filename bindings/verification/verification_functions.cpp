/*
 * Runs DRC and LVS checks from Python and loads saved results databases. run_check and
 * load_results share one path: parse arguments, choose an engine and its executable, create a
 * working directory, call run_engine, and let finish_run turn the outcome into a results object or
 * an exception. External processes go through a Python helper, so failures can arrive as a pending
 * exception or as a message in an ErrorHandler; finish_run gives the pending exception precedence.
 * Calibre markers go straight into a PythonMarkerList during reading, while the other results pass
 * through the JSON dump.
 */
#include "bindings/verification/verification_functions.h"

#include <chrono>
#include <cmath>
#include <optional>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/verification/verification_engine.h"
#include "bindings/layout/layout_functions.h"
#include "bindings/verification/dump_objects.h"
#include "bindings/verification/run_files.h"
#include "verification/calibre_engine.h"
#include "verification/calibre_results.h"
#include "verification/klayout_engine.h"
#include "verification/placements.h"
#include "verification/rule_deck.h"

namespace lumo::py {

namespace {

constexpr const char* VERIFICATION_MODULE = "lumora.verification";

// Seconds allowed for "<klayout> -b -v" by _klayout_version.
constexpr double VERSION_QUERY_TIMEOUT = 10.0;

// Decodes with the file system's encoding and error handler, the counterpart of path_from_python,
// so a path whose bytes are not valid text still survives the round trip.
PyObject* fs_text(const std::string& text) {
    return PyUnicode_DecodeFSDefaultAndSize(text.data(), Py_ssize_t(text.size()));
}

// Starts one outside process through lumora.verification._run_process. A failure is reported with the
// Python exception behind it, which leaves nothing pending for the core.
bool run_process(const std::vector<std::string>& arguments, const std::string& name,
                 const std::string& working_directory, double timeout, bool progress, ProcessOutput& output,
                 ErrorHandler& error) {
    // The early returns below go through here, so the caller finds a message in `error` whichever
    // step failed. For arguments that start with "klayout" it reads "'klayout' could not be run."
    auto failed = [&]() {
        std::string message = "'" + (arguments.empty() ? std::string() : arguments.front()) + "' could not be run.";
        if (!capture_python_error(error, message)) error.set_error(std::move(message));
        return false;
    };
    PyRef module(PyImport_ImportModule(VERIFICATION_MODULE));
    if (!module) return failed();
    PyRef list(list_of(arguments, fs_text));
    if (!list) return failed();
    // An empty directory and a zero time-out mean "not given", and the Python helper gets None for
    // them. A time-out of 2.5 is passed as the float 2.5.
    PyRef directory(working_directory.empty() ? Py_NewRef(Py_None) : fs_text(working_directory));
    PyRef limit(timeout > 0 ? PyFloat_FromDouble(timeout) : Py_NewRef(Py_None));
    if (!directory || !limit) return failed();
    PyRef result(PyObject_CallMethod(module.get(), "_run_process", "OsOOO", list.get(), name.c_str(),
                                     directory.get(), limit.get(), progress ? Py_True : Py_False));
    if (!result) return failed();
    int exit_code = 0;
    PyObject* text = nullptr;
    // The size is tested before parsing so that a wrong shape gets the message below, while an
    // exception PyArg_ParseTuple set itself, such as for an exit code that is no int, is kept.
    // `text` is borrowed from `result`, which has to stay alive until the output is copied.
    if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2 ||
        !PyArg_ParseTuple(result.get(), "iO", &exit_code, &text) || !PyUnicode_Check(text)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_run_process must return (exit code, output).");
        return failed();
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so it is copied. A str with lone surrogates has no
    // UTF-8 form and counts as a failure; `output` is filled only after this last check.
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return failed();
    output.exit_code = exit_code;
    output.output.assign(data, std::size_t(size));
    return true;
}

// Binds the progress flag by value, so the runner matches the callable the engines expect and
// holds no reference to the caller's locals.
ProcessRunner process_runner(bool progress) {
    return [progress](const std::vector<std::string>& arguments, const std::string& name,
                      const std::string& working_directory, double timeout, ProcessOutput& output,
                      ErrorHandler& error) {
        return run_process(arguments, name, working_directory, timeout, progress, output, error);
    };
}

// A tool setting: None is empty, a str its file-system bytes.
bool setting_text(const char* name, std::string& text) {
    // Only str is accepted here, although path_from_python would take bytes and path-like objects
    // too. `text` is cleared first, so None leaves it empty, which choose_engine reads as "no
    // setting".
    PyRef value(get_config_setting(name));
    if (!value) return false;
    text.clear();
    if (value.get() == Py_None) return true;
    if (!PyUnicode_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a str or None.", name);
        return false;
    }
    return path_from_python(value.get(), text);
}

bool parse_engine_argument(PyObject* value, VerificationEngine& engine) {
    return engine_from_python(value, "'engine' must be a str or None.", engine);
}

std::string find_executable(VerificationEngine engine, const std::string& setting, ErrorHandler& error) {
    return engine == VerificationEngine::Calibre ? find_calibre_executable(setting, error)
                                                 : find_klayout_executable(setting, error);
}

const char* setting_name(VerificationEngine engine) {
    return engine == VerificationEngine::Calibre ? "calibre_executable" : "klayout_executable";
}

// Raises what discovery collected (an error, or failing that a generic one).
bool raise_discovery(const ErrorHandler& error) {
    // The result is false in every case, so choose_engine can return it directly with an exception
    // pending: the collected error, one already there, or the generic text.
    if (!raise_errors(error) && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Executable not found.");
    return false;
}

// Settles the engine by the argument, else the configured default, else a search. An explicit
// "calibre" is refused for LVS, whereas a Calibre default is passed over. `engine` and
// `executable` are set only when it returns true; otherwise an exception is pending.
bool choose_engine(PyObject* argument, VerificationCheck check, bool load_only, VerificationEngine& engine,
                   std::string& executable) {
    const bool lvs = check == VerificationCheck::LVS;
    std::optional<VerificationEngine> chosen;
    if (argument == Py_None) {
        PyRef setting(get_config_setting("default_drc_lvs_engine"));
        if (!setting) return false;
        if (setting.get() != Py_None) {
            VerificationEngine configured;
            if (!parse_engine_argument(setting.get(), configured)) return false;
            // A Calibre default does not apply to LVS: KLayout is searched instead.
            if (!(lvs && configured == VerificationEngine::Calibre)) chosen = configured;
        }
    } else {
        VerificationEngine given;
        if (!parse_engine_argument(argument, given)) return false;
        if (lvs && given == VerificationEngine::Calibre) {
            PyErr_SetString(PyExc_ValueError, "Calibre runs DRC only; use engine='klayout' for lvs_check.");
            return false;
        }
        chosen = given;
    }
    // run_engine reads saved Calibre results without starting Calibre, so no executable is
    // searched. An empty `chosen` compares unequal, so this applies only to an engine named by
    // argument or default.
    if (load_only && chosen == VerificationEngine::Calibre) {
        engine = VerificationEngine::Calibre;
        executable.clear();
        return true;
    }
    std::vector<VerificationEngine> candidates;
    if (chosen)
        candidates.push_back(*chosen);
    else if (lvs)
        candidates.push_back(VerificationEngine::KLayout);
    else
        candidates = {VerificationEngine::KLayout, VerificationEngine::Calibre};
    for (VerificationEngine candidate : candidates) {
        std::string setting;
        if (!setting_text(setting_name(candidate), setting)) return false;
        ErrorHandler error;
        std::string path = find_executable(candidate, setting, error);
        if (!path.empty()) {
            engine = candidate;
            executable = std::move(path);
            return true;
        }
        // A discovery error ends the search when the engine was named or its path was set;
        // otherwise the message is dropped and the next candidate is tried. With no settings and
        // only Calibre on PATH, a DRC run passes over KLayout's failure and picks Calibre.
        if (chosen || !setting.empty()) return raise_discovery(error);
    }
    PyErr_SetString(PyExc_RuntimeError,
                    lvs ? "No LVS engine found. Install KLayout and add it to PATH, or set 'klayout_executable' or "
                          "'default_drc_lvs_engine' in lumora's configuration."
                        : "No DRC engine found. Install KLayout or Calibre and add it to PATH, or set "
                          "'klayout_executable', 'calibre_executable' or 'default_drc_lvs_engine' in lumora's "
                          "configuration.");
    return false;
}

// Appends one pair per item in the dict's order. Keys have to be str, while values go through
// str(), so {"width": 0.5} gives ("width", "0.5"). None adds nothing, and after a failure `pairs`
// may hold the items converted so far.
bool parse_str_dict(PyObject* value, const char* name, StringPairs& pairs) {
    if (value == Py_None) return true;
    if (!PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a dict with str keys.", name);
        return false;
    }
    Py_ssize_t position = 0;
    PyObject *key, *item;
    while (PyDict_Next(value, &position, &key, &item)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "'%s' must be a dict with str keys.", name);
            return false;
        }
        // str() may run Python code; the key and value stay alive while it does.
        PyRef held_key(Py_NewRef(key)), held_item(Py_NewRef(item));
        std::string key_text, value_text;
        PyRef text(PyObject_Str(item));
        if (!text || !python_to_utf8(key, key_text) || !python_to_utf8(text.get(), value_text)) return false;
        pairs.emplace_back(std::move(key_text), std::move(value_text));
    }
    return true;
}

bool parse_calibre_args(PyObject* value, std::vector<std::string>& arguments) {
    if (value == Py_None) return true;
    // A str is itself a sequence, and "-hier" would turn into the five arguments "-", "h", "i",
    // "e" and "r", so text is refused by type. Items inside the sequence may be of other types:
    // ('-turbo', 4) gives "-turbo" and "4".
    if (PyUnicode_Check(value) || PyBytes_Check(value) || PyDict_Check(value) || !PySequence_Check(value)) {
        PyErr_SetString(PyExc_TypeError,
                        "Calibre's 'args' must be a sequence of command-line arguments, one per item, such as "
                        "('-hier', '-turbo', '4').");
        return false;
    }
    PyRef items(PySequence_Fast(value, "Calibre's 'args' must be a sequence."));
    if (!items) return false;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(items.get()); k++) {
        PyRef text(PyObject_Str(PySequence_Fast_GET_ITEM(items.get(), k)));
        std::string argument;
        if (!text || !python_to_utf8(text.get(), argument)) return false;
        arguments.push_back(std::move(argument));
    }
    return true;
}

// Turns the check's loading option into a text variable for the request: load_shapes for LVS as
// "1" or "0" by Python truth, max_results for DRC as a decimal number. A `max_results` of None
// adds no entry.
bool parse_macro_variables(bool lvs, PyObject* value, StringPairs& pairs) {
    if (lvs) {
        const int truth = PyObject_IsTrue(value);
        if (truth < 0) return false;
        pairs.emplace_back("load_shapes", truth ? "1" : "0");
        return true;
    }
    if (value == Py_None) return true;
    const long long limit = PyLong_AsLongLong(value);
    // -1 is both a possible value and the error mark, so the pending exception tells them apart: a
    // value that is no integer or does not fit a long long keeps its own exception, and a real -1
    // falls to the range test below.
    if (limit == -1 && PyErr_Occurred()) return false;
    if (limit <= 0) {
        PyErr_SetString(PyExc_ValueError, "'max_results' must be a positive integer.");
        return false;
    }
    pairs.emplace_back("max_results", std::to_string(limit));
    return true;
}

bool parse_timeout(PyObject* value, double& timeout) {
    // 0 is the internal form of "no limit", which run_process passes on as None. None and infinity
    // both end there, while a given 0 is refused.
    timeout = 0;
    if (value == Py_None) return true;
    const double seconds = PyFloat_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) return false;
    // The negated comparison refuses NaN as well: NaN > 0 is false, but so is NaN <= 0.
    if (!(seconds > 0)) {
        PyErr_SetString(PyExc_ValueError, "'timeout' must be positive.");
        return false;
    }
    // An infinite time-out is no limit.
    timeout = std::isinf(seconds) ? 0 : seconds;
    return true;
}

// Dispatches to the run or load function of the engine and prints progress around it. `ok` stays
// false for an engine without a branch, which finish_run turns into an exception.
bool run_engine(VerificationEngine engine, bool load_only, const VerificationRequest& request,
                const WorkDir& work_dir, bool progress, const char* label, VerificationResult& result,
                ErrorHandler& error) {
    if (progress) PySys_WriteStdout("Starting\xe2\x80\xa6\r");
    const auto start = std::chrono::steady_clock::now();
    const ProcessRunner runner = process_runner(progress);
    bool ok = false;
    if (engine == VerificationEngine::KLayout) {
        ok = load_only ? load_klayout_results(request, work_dir, runner, result, error)
                       : run_klayout(request, work_dir, runner, result, error);
    } else if (engine == VerificationEngine::Calibre) {
        if (load_only) {
            // This branch starts no process, so the log and exit code are set to an empty text and
            // 0 here. The marker limit comes from the request's macro variables, and the markers
            // go to the sink set by the caller.
            result.log.clear();
            result.exit_code = 0;
            ok = read_calibre_results(request.results_file, max_results_variable(request), result, error);
        } else {
            ok = run_calibre_drc(request, work_dir, runner, result, error);
        }
    }
    if (progress) {
        // The "Starting" line ends in a carriage return, so the final line overwrites it. After a
        // failure only a line break is written, which keeps later output off that line. Seconds
        // are rounded: 12.6 prints as "13 s".
        if (!ok || PyErr_Occurred()) {
            PySys_WriteStdout("\n");
        } else {
            const double seconds =
                double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                           .count()) /
                1e9;
            PySys_WriteStdout("\r%s finished in %.0f s\n", label, seconds);
        }
    }
    return ok;
}

// Consumes `result.dump` and hands the dict, the log and the exit code to `_from_dump` of the
// class that fits the check. `markers` is null for KLayout, whose converted dump is passed on
// unchanged.
PyObject* results_to_python(VerificationCheck check, VerificationResult& result, PythonMarkerList* markers) {
    PyRef dump(dump_to_python(std::move(result.dump)));
    if (!dump) return nullptr;
    if (markers) {
        // Made while the database was read; the dump's own list is empty.
        PyRef list(markers->take());
        if (!list || !PyDict_Check(dump.get()) || PyDict_SetItemString(dump.get(), "markers", list.get()) < 0)
            return nullptr;
    }
    // The log may hold bytes that are not UTF-8; "replace" turns them into U+FFFD, so a stray byte
    // does not cost the user the results.
    PyRef log(PyUnicode_DecodeUTF8(result.log.data(), Py_ssize_t(result.log.size()), "replace"));
    if (!log) return nullptr;
    PyRef module(PyImport_ImportModule(VERIFICATION_MODULE));
    if (!module) return nullptr;
    PyRef type(PyObject_GetAttrString(module.get(), check == VerificationCheck::LVS ? "LVSResults" : "DRCResults"));
    if (!type) return nullptr;
    return PyObject_CallMethod(type.get(), "_from_dump", "OOi", dump.get(), log.get(), int(result.exit_code));
}

// The outcome of a run: a pending exception, else the collected error and warnings, else the results.
PyObject* finish_run(bool ok, VerificationCheck check, VerificationResult& result, ErrorHandler& error,
                     PythonMarkerList* markers) {
    // Tested before the collected errors, since raising those would replace the exception that is
    // already pending. raise_errors also handles warnings, so a successful run passes through it
    // too.
    if (PyErr_Occurred()) return nullptr;
    if (raise_errors(error)) return nullptr;
    // Issued already: the guard must not issue them again.
    error = ErrorHandler();
    if (!ok) {
        PyErr_SetString(PyExc_RuntimeError, "Verification failed.");
        return nullptr;
    }
    return results_to_python(check, result, markers);
}

// A Calibre run writes these values between double quotes in its rule deck.
bool check_deck_text(const char* what, const std::string& text) {
    if (quotable_in_deck(text)) return true;
    PyRef value(fs_text(text));
    if (!value) return false;
    PyErr_Format(PyExc_ValueError,
                 "%s %R cannot be written to a Calibre rule deck: it holds a double quote, a line break or a NUL "
                 "character.",
                 what, value.get());
    return false;
}

// Carries one check from arguments to results. The engine is chosen before 'args' is read, because
// the form of 'args' depends on it, and most argument checks come before the export, so a wrong
// argument costs no layout writing. The texts for a Calibre deck are tested after the export,
// which decides some of them.
PyObject* run_check(VerificationCheck check, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const bool lvs = check == VerificationCheck::LVS;
    PyObject *source = nullptr, *rules = nullptr, *schematic = Py_None, *engine_object = Py_None, *runset_args = Py_None,
             *variable_names = Py_None, *results_file = Py_None, *max_results = Py_None, *load_shapes = Py_True,
             *timeout_object = Py_None, *pre_export = Py_None, *top_level = Py_None;
    int show_progress = 1;
    if (lvs) {
        // The format letters, the keyword names and the addresses go by position, so a new option
        // has to be added at the same place in all three. After "$" come keyword-only options, and
        // "p" writes an int, which is why show_progress is no bool.
        if (!parse_arguments(args, kwargs, "OO|$OOOOOOOOp:lvs_check",
                             {"source", "rules", "schematic", "engine", "args", "variable_names", "results_file",
                              "load_shapes", "timeout", "pre_export_function", "show_progress"}, &source, &rules,
                             &schematic, &engine_object, &runset_args, &variable_names, &results_file, &load_shapes,
                             &timeout_object, &pre_export, &show_progress))
            return nullptr;
    } else {
        if (!parse_arguments(args, kwargs, "OO|$OOOOOOOOp:drc_check",
                             {"source", "rules", "engine", "args", "variable_names", "results_file", "max_results",
                              "timeout", "pre_export_function", "top_level", "show_progress"}, &source, &rules,
                             &engine_object, &runset_args, &variable_names, &results_file, &max_results,
                             &timeout_object, &pre_export, &top_level, &show_progress))
            return nullptr;
    }
    layout::PreExportCallback callback;
    if (!pre_export_argument(pre_export, callback)) return nullptr;
    VerificationRequest request;
    request.check = check;
    VerificationEngine engine = VerificationEngine::KLayout;
    if (!choose_engine(engine_object, check, false, engine, request.executable)) return nullptr;
    const bool calibre = engine == VerificationEngine::Calibre;
    if (top_level != Py_None) {
        if (!PyUnicode_Check(top_level)) {
            PyErr_SetString(PyExc_TypeError, "'top_level' must be a str or None.");
            return nullptr;
        }
        if (!calibre) {
            PyErr_SetString(PyExc_ValueError,
                            "'top_level' sets Calibre's LAYOUT PRIMARY. A KLayout runset chooses its own top cell, "
                            "for example with source($gdsfile, $topcell) and the name in 'args'.");
            return nullptr;
        }
    }
    if (!path_from_python(rules, request.rules)) return nullptr;
    if (results_file != Py_None && !path_from_python(results_file, request.results_file)) return nullptr;
    // The same argument has two shapes: a sequence of command-line words for Calibre, a dict of
    // runset variables for KLayout. Each goes to a request field of its own.
    if (calibre ? !parse_calibre_args(runset_args, request.calibre_args)
                : !parse_str_dict(runset_args, "args", request.args))
        return nullptr;
    StringPairs names;
    if (!parse_str_dict(variable_names, "variable_names", names)) return nullptr;
    if (!parse_timeout(timeout_object, request.timeout)) return nullptr;
    if (!parse_macro_variables(lvs, lvs ? load_shapes : max_results, request.macro_variables)) return nullptr;
    for (auto& [name, value] : names) request.variable_names.try_emplace(std::move(name), std::move(value));
    // Tested on the merged names, so None and an empty dict are both accepted with Calibre.
    if (calibre && !request.variable_names.empty()) {
        PyErr_SetString(PyExc_ValueError,
                        "'variable_names' applies to KLayout runsets. Lumora finds the statements of a Calibre rule "
                        "deck in the deck itself.");
        return nullptr;
    }

    // The directory object lives to the end of the function, since the files exported by
    // prepare_run_files lie in it and the engine works with it.
    WorkDir work_dir = make_work_dir(error);
    if (work_dir.empty()) return nullptr;
    if (!prepare_run_files(source, lvs ? schematic : nullptr, std::move(callback), work_dir, request))
        return nullptr;
    // Set after prepare_run_files, which writes the exported component's name to the same field: a
    // component named "ring" with top_level="chip" has to end as "chip". In the other order the
    // argument would be lost.
    if (top_level != Py_None && !python_to_utf8(top_level, request.top_cell)) return nullptr;
    // The paths as the prepared deck will hold them: absolute.
    if (calibre && (!check_deck_text("Layout path", absolute_path(request.layout)) ||
                    !check_deck_text("Top cell", request.top_cell) ||
                    !check_deck_text("Rules file", absolute_path(request.rules)) ||
                    !check_deck_text("Working directory", work_dir.text())))
        return nullptr;

    VerificationResult result;
    std::optional<PythonMarkerList> markers;
    // The list is made for Calibre alone, since it pauses the garbage collector as long as it
    // lives. `result` keeps a bare pointer to it, so `markers` must stay in place until finish_run
    // has taken the list.
    if (calibre) result.marker_sink = &markers.emplace();
    const char* label = calibre ? "Calibre DRC" : lvs ? "KLayout LVS" : "KLayout DRC";
    const bool ok = run_engine(engine, false, request, work_dir, show_progress != 0, label, result, error);
    // prepare_run_files recorded the placements while it wrote the SPICE file. They are added only
    // after a run without an error or pending exception, and before finish_run consumes the dump.
    if (ok && lvs && !PyErr_Occurred() && error.ok())
        attach_schematic_placements(result.dump, request.schematic_placements);
    return finish_run(ok, check, result, error, markers ? &*markers : nullptr);
}

// Takes the same route as run_check without exporting anything: the given path becomes
// `results_file`, and run_engine is called in its loading mode.
PyObject* load_results(VerificationCheck check, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const bool lvs = check == VerificationCheck::LVS;
    PyObject *path = nullptr, *engine_object = Py_None, *max_results = Py_None, *load_shapes = Py_True,
             *timeout_object = Py_None;
    int show_progress = 1;
    if (lvs) {
        if (!parse_arguments(args, kwargs, "O|$OOOp:load_lvs_results",
                             {"path", "engine", "load_shapes", "timeout", "show_progress"}, &path, &engine_object,
                             &load_shapes, &timeout_object, &show_progress))
            return nullptr;
    } else {
        if (!parse_arguments(args, kwargs, "O|$OOOp:load_drc_results",
                             {"path", "engine", "max_results", "timeout", "show_progress"}, &path, &engine_object,
                             &max_results, &timeout_object, &show_progress))
            return nullptr;
    }
    VerificationRequest request;
    request.check = check;
    VerificationEngine engine = VerificationEngine::KLayout;
    // Loading mode lets a named Calibre engine pass without an executable. With neither an
    // argument nor a default the search applies here too, so the engine follows from what is
    // installed and not from the file's content.
    if (!choose_engine(engine_object, check, true, engine, request.executable)) return nullptr;
    if (!path_from_python(path, request.results_file)) return nullptr;
    if (!parse_timeout(timeout_object, request.timeout)) return nullptr;
    if (!parse_macro_variables(lvs, lvs ? load_shapes : max_results, request.macro_variables)) return nullptr;

    WorkDir work_dir = make_work_dir(error);
    if (work_dir.empty()) return nullptr;
    VerificationResult result;
    std::optional<PythonMarkerList> markers;
    if (engine == VerificationEngine::Calibre) result.marker_sink = &markers.emplace();
    const char* label = engine == VerificationEngine::Calibre ? "Calibre DRC results"
                        : lvs                                 ? "KLayout LVS results"
                                                              : "KLayout DRC results";
    const bool ok = run_engine(engine, true, request, work_dir, show_progress != 0, label, result, error);
    return finish_run(ok, check, result, error, markers ? &*markers : nullptr);
}

// The four entries below differ only in the check and the shared function they name. `error` comes
// from the guard around them, which is why finish_run empties it after its warnings were issued.
PyObject* drc_check_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return run_check(VerificationCheck::DRC, args, kwargs, error);
}

PyObject* lvs_check_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return run_check(VerificationCheck::LVS, args, kwargs, error);
}

PyObject* load_drc_results_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return load_results(VerificationCheck::DRC, args, kwargs, error);
}

PyObject* load_lvs_results_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return load_results(VerificationCheck::LVS, args, kwargs, error);
}

// Uses the same setting and finder as choose_engine but for one engine, and raises the finder's
// own error instead of trying another.
PyObject* find_tool(VerificationEngine engine) {
    std::string setting;
    if (!setting_text(setting_name(engine), setting)) return nullptr;
    ErrorHandler error;
    const std::string path = find_executable(engine, setting, error);
    if (raise_errors(error)) return nullptr;
    return fs_text(path);
}

PyObject* find_klayout_function(PyObject*) { return find_tool(VerificationEngine::KLayout); }

PyObject* find_calibre_function(PyObject*) { return find_tool(VerificationEngine::Calibre); }

PyObject* klayout_version_function(PyObject*, PyObject* args) {
    std::string path;
    PyObject* path_object = nullptr;
    if (!PyArg_ParseTuple(args, "O:_klayout_version", &path_object) || !path_from_python(path_object, path))
        return nullptr;
    ErrorHandler error;
    std::string version;
    // The return value is not used: the outcome is read from `error`, which run_process also fills
    // when the process cannot be started.
    check_klayout_version(path, process_runner(false), VERSION_QUERY_TIMEOUT, version, error);
    if (!raise_errors(error)) return utf8_to_python(version);
    // The collected message stands for an ordinary exception of the process start.
    if (error.script_error && replaceable_python_error()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
    }
    return nullptr;
}

// The first line, closed by "--" and a blank line, is CPython's form for a signature: it is cut
// from the help text and served to inspect.signature. The defaults in it are only text, so they
// have to be kept equal to those in run_check by hand.
constexpr const char* DRC_CHECK_DOC =
    "drc_check(source, rules, *, engine=None, args=None, variable_names=None, results_file=None, max_results=None, "
    "timeout=None, pre_export_function=None, top_level=None, show_progress=True)\n--\n\n"
    "Run a design rule check with KLayout or Calibre.\n\n"
    "The run works in a private temporary directory that is removed afterwards.\n\n"
    "Args:\n"
    "    source (Component, str or path): Component (exported as GDSII with its dependencies) or layout file.\n"
    "    rules (str or path): KLayout DRC runset ('.drc' or '.lydrc') or Calibre SVRF rule deck.\n"
    "    engine (str): 'klayout' or 'calibre'; None uses 'default_drc_lvs_engine' or the first engine found.\n"
    "    args (dict or sequence): KLayout runset variables (dict, passed with -rd) or Calibre command-line\n"
    "        arguments (sequence).\n"
    "    variable_names (dict): Runset variable names of the files ('gdsfile', 'resultsfile').\n"
    "    results_file (str or path): Where to keep the engine's results database.\n"
    "    max_results (int): Largest number of markers loaded.\n"
    "    timeout (float): Seconds allowed for each process.\n"
    "    pre_export_function (callable): Called with a copy of every exported component.\n"
    "    top_level (str): Calibre's top cell (LAYOUT PRIMARY).\n"
    "    show_progress (bool): Print progress.\n\n"
    "Returns:\n"
    "    DRCResults.";

constexpr const char* LVS_CHECK_DOC =
    "lvs_check(source, rules, *, schematic=None, engine=None, args=None, variable_names=None, results_file=None, "
    "load_shapes=True, timeout=None, pre_export_function=None, show_progress=True)\n--\n\n"
    "Run a layout-versus-schematic check with KLayout.\n\n"
    "A component given as schematic is written as a SPICE netlist, one subcircuit per cell.\n\n"
    "Args:\n"
    "    source (Component, str or path): Component (exported as GDSII with its dependencies) or layout file.\n"
    "    rules (str or path): KLayout LVS runset ('.lvs' or '.lylvs').\n"
    "    schematic (Component, str or path): Design intent; None uses 'source' when it is a component.\n"
    "    engine (str): 'klayout' (the only LVS engine) or None.\n"
    "    args (dict): Runset variables, passed with -rd.\n"
    "    variable_names (dict): Runset variable names of the files ('gdsfile', 'resultsfile',\n"
    "        'schematicfile').\n"
    "    results_file (str or path): Where to keep the LVS database.\n"
    "    load_shapes (bool): Load net and terminal shapes.\n"
    "    timeout (float): Seconds allowed for each process.\n"
    "    pre_export_function (callable): Called with a copy of every exported component.\n"
    "    show_progress (bool): Print progress.\n\n"
    "Returns:\n"
    "    LVSResults.";

constexpr const char* LOAD_DRC_RESULTS_DOC =
    "load_drc_results(path, *, engine=None, max_results=None, timeout=None, show_progress=True)\n--\n\n"
    "Load a KLayout report database or a Calibre ASCII results database.\n\n"
    "Args:\n"
    "    path (str or path): Results database.\n"
    "    engine (str): 'klayout' or 'calibre' (read without Calibre); None as for drc_check.\n"
    "    max_results (int): Largest number of markers loaded.\n"
    "    timeout (float): Seconds allowed for KLayout.\n"
    "    show_progress (bool): Print progress.\n\n"
    "Returns:\n"
    "    DRCResults.";

// choose_engine refuses 'calibre' for LVS even when loading, so KLayout is the one engine named
// here.
constexpr const char* LOAD_LVS_RESULTS_DOC =
    "load_lvs_results(path, *, engine=None, load_shapes=True, timeout=None, show_progress=True)\n--\n\n"
    "Load a KLayout LVS database.\n\n"
    "Args:\n"
    "    path (str or path): LVS database.\n"
    "    engine (str): 'klayout' or None.\n"
    "    load_shapes (bool): Load net and terminal shapes.\n"
    "    timeout (float): Seconds allowed for KLayout.\n"
    "    show_progress (bool): Print progress.\n\n"
    "Returns:\n"
    "    LVSResults.";

constexpr const char* FIND_KLAYOUT_DOC =
    "_find_klayout()\n--\n\n"
    "Path of the KLayout executable: the 'klayout_executable' setting, else 'klayout' on PATH.";

constexpr const char* FIND_CALIBRE_DOC =
    "_find_calibre()\n--\n\n"
    "Path of the Calibre executable: the 'calibre_executable' setting, else 'calibre' on PATH or in the bin\n"
    "directory of CALIBRE_HOME or MGC_HOME.";

constexpr const char* KLAYOUT_VERSION_DOC =
    "_klayout_version(path)\n--\n\n"
    "Version of a KLayout executable, such as '0.30.1', from '<path> -b -v'; older than 0.29.12 is an error.";

}  // namespace

// Binds the Python names to the functions. A name here has to agree with the one after the colon
// in the parse format, which appears in argument errors, and with the one that opens the doc
// string, or CPython does not recognise the signature line.
LUMORA_FUNCTION_TABLE(verification_functions,
    LUMORA_METHOD("drc_check", drc_check_function, DRC_CHECK_DOC),
    LUMORA_METHOD("lvs_check", lvs_check_function, LVS_CHECK_DOC),
    LUMORA_METHOD("load_drc_results", load_drc_results_function, LOAD_DRC_RESULTS_DOC),
    LUMORA_METHOD("load_lvs_results", load_lvs_results_function, LOAD_LVS_RESULTS_DOC),
    LUMORA_METHOD("_find_klayout", find_klayout_function, FIND_KLAYOUT_DOC),
    LUMORA_METHOD("_find_calibre", find_calibre_function, FIND_CALIBRE_DOC),
    LUMORA_METHOD("_klayout_version", klayout_version_function, KLAYOUT_VERSION_DOC))

}  // namespace lumo::py
