// Module function of pole-residue fitting: pole_residue_fit.

#include <cstring>

#include "fitting/pole_residue_fit.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/functions.h"
#include "bindings/fitting/pole_residue_matrix.h"
#include "bindings/circuit/s_matrix.h"

namespace lumo::py {

namespace {

// Shared by the test for strings other than "auto" and by parse_delay_argument, so both kinds of
// wrong input give the same text.
const char* const DELAYS_MESSAGE =
    "Argument 'delays' must be a mapping of port tuples to values, a single number, or 'auto'.";

// The delays of the elements of `s`: "auto" estimates them, a dict gives them by element, one positive number
// gives every element that delay (zero: none).
bool parse_fit_delays(PyObject* object, const SMatrix& s, DelayMap& delays) {
    // Null means that the argument was left out, and the map keeps the contents it came with. An
    // explicit None is not null and goes on to parse_delay_argument.
    if (!object) return true;
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text) return false;
        // The length is compared first, so memcmp reads exactly the four bytes that exist. The
        // match is exact: "Auto" and a longer string starting with "auto" both raise TypeError.
        if (size != 4 || std::memcmp(text, "auto", 4) != 0) return fail_with(PyExc_TypeError, DELAYS_MESSAGE);
        s.estimate_delays(false, delays);
        return true;
    }
    // The matrix elements are passed along because a single number has to be spread over them.
    return parse_delay_argument(object, s.elements, false, DELAYS_MESSAGE, delays);
}

// The collected warnings as RuntimeWarning, in order; false when one of them raised.
bool issue_warnings(const ErrorHandler& error) {
    // PyErr_WarnEx returns a negative value when the active warning filter turns the warning into
    // an exception. The loop stops there, with that exception pending and the later warnings not
    // issued.
    for (const auto& warning : error.warnings)
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) < 0) return false;
    return true;
}

// Parses and checks the arguments, runs the fit without the interpreter lock and returns a pair of
// matrix and RMS error. Null is returned for two kinds of failure: a Python exception that is
// already set, or an error recorded in the handler, as from the checks or a failed fit.
PyObject* pole_residue_fit_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PyObject* s_object = nullptr;
    PyObject* initial_poles = nullptr;
    // These initial values are the defaults of omitted arguments and are repeated in the signature
    // text of the function table, so the two must be changed together. The integers and flags are
    // parsed as int, the type that the "i" and "p" formats write, and are copied into the settings
    // later.
    int min_poles = 0;
    int max_poles = 30;
    int max_iterations = 100;
    int max_stale_iterations = 3;
    int real = 0;
    int passive = 1;
    int feedthrough = 0;
    int stable = 1;
    int silence_warnings = 0;
    PyObject* delays = nullptr;
    PoleResidueFitSettings settings;
    // Format letters, names and addresses must keep the same order: "delays" is the object between
    // the flags "feedthrough" and "stable". The loss factor and the tolerance are written straight
    // into the settings, whose own initial values are thus their defaults.
    if (!parse_arguments(args, kwargs, "O|OiiddiipppOpp:pole_residue_fit",
                         {"s_matrix", "initial_poles", "min_poles", "max_poles", "loss_factor", "rms_error_tolerance",
                          "max_iterations", "max_stale_iterations", "real", "passive", "feedthrough", "delays",
                          "stable", "silence_warnings"}, &s_object, &initial_poles, &min_poles, &max_poles,
                         &settings.loss_factor, &settings.rms_error_tolerance, &max_iterations, &max_stale_iterations,
                         &real, &passive, &feedthrough, &delays, &stable, &silence_warnings))
        return nullptr;
    // The fit reads a copy of the data: the S matrix may change while the interpreter lock is released.
    const std::shared_ptr<SMatrix> data = s_matrix_values_argument(s_object);
    if (!data) return nullptr;
    if (initial_poles) {
        settings.initial_poles = parse_complex_vector(initial_poles, "initial_poles");
        // The vector is returned by value, so a malformed one is noticed only by the pending
        // exception.
        if (PyErr_Occurred()) return nullptr;
    }
    settings.min_poles = min_poles;
    settings.max_poles = max_poles;
    settings.max_iterations = max_iterations;
    settings.max_stale_iterations = max_stale_iterations;
    // The rules in the order the arguments are read: counts, delays, then the sweep's.
    if (!check_fit_counts(settings, error) || !parse_fit_delays(delays, *data, settings.delays) ||
        !check_fit_sweep(settings, data->frequencies.size(), error))
        return nullptr;
    // The flags enter the settings after the checks above, which therefore see the initial values
    // of these fields. A new rule that depends on a flag has to run after this point.
    settings.real = real != 0;
    settings.passive = passive != 0;
    settings.feedthrough = feedthrough != 0;
    settings.stable = stable != 0;
    settings.silence_warnings = silence_warnings != 0;

    // Declared outside the lambda so that the result is still there once the lock is held again.
    PoleResidueFit fit;
    // Nothing in the lambda may touch Python objects or raise Python exceptions while the lock is
    // released. This is why the fit works on the copied matrix and plain settings, and reports
    // through the handler.
    without_interpreter_lock([&] { fit = pole_residue_fit(*data, settings, error); });
    switch (fit.status) {
        case PoleResidueFitStatus::Failed:
            // The warnings given before the failure, then its error (raised by the caller's guard).
            issue_warnings(error);
            return nullptr;
        case PoleResidueFitStatus::Fitted: break;
    }
    // Moves only the matrix out of fit; the RMS error is still read from it below.
    PyRef matrix(pole_residue_matrix_to_python(std::move(fit.matrix)));
    if (!matrix) return nullptr;
    // The "O" format adds a reference for the tuple, and the PyRef then releases its own, which
    // leaves the tuple as the holder of the result.
    return Py_BuildValue("(Od)", matrix.get(), fit.rms_error);
}

}  // namespace

// The text up to the "--" line is the signature that Python shows for the function. It is plain
// text and does not set the defaults; these come from the locals and settings in
// pole_residue_fit_function.
LUMORA_FUNCTION_TABLE(fitting_functions,
    LUMORA_METHOD(
        "pole_residue_fit", pole_residue_fit_function,
        "pole_residue_fit(s_matrix, initial_poles=(), min_poles=0, max_poles=30, loss_factor=1e-3, "
        "rms_error_tolerance=1e-4, max_iterations=100, max_stale_iterations=3, real=False, passive=True, "
        "feedthrough=False, delays=0, stable=True, silence_warnings=False)\n--\n\n"
        "Fit S matrix elements with rational functions sharing a set of poles.\n\n"
        "Without initial poles, the number of poles is swept from 'min_poles' to 'max_poles' until the RMS error "
        "tolerance is met, and the starting poles are spread evenly over the frequencies (logarithmically over "
        "|f| when 'real' is true, linearly otherwise).\n\n"
        "The fit uses the time convention exp(-i 2 pi f t) and evaluates models at s = -i h f (see "
        "'PoleResidueMatrix'), so that causal responses have poles with negative real part. Data of the "
        "exp(+i omega t) convention must be conjugated (and known poles negated) before fitting.\n\n"
        "Args:\n"
        "    s_matrix (SMatrix): S matrix with the data to fit.\n"
        "    initial_poles (sequence of complex): Starting poles in the s = -i 2 pi f convention. Complex poles "
        "come in conjugate pairs when 'real' is true. If given, the pole-count arguments have no effect.\n"
        "    min_poles (int): Smallest number of poles of the sweep.\n"
        "    max_poles (int): Largest number of poles of the sweep.\n"
        "    loss_factor (float): Ratio of real to imaginary part of the complex starting poles.\n"
        "    rms_error_tolerance (float): RMS error at which the sweep stops.\n"
        "    max_iterations (int): Iteration limit of each fit.\n"
        "    max_stale_iterations (int): Iterations without improvement after which a fit stops.\n"
        "    real (bool): Fit a real-valued system: poles real or in conjugate pairs.\n"
        "    passive (bool): Enforce passivity of the result.\n"
        "    feedthrough (bool): Fit a constant term for each element.\n"
        "    delays (dict[tuple[str, str], float], float or str): Delays in seconds removed from the elements "
        "before fitting: a mapping by element, one number for all elements, or 'auto' to estimate them from "
        "the phase slopes.\n"
        "    stable (bool): Keep the poles in the closed left half-plane. If false, the starting poles' real "
        "parts keep their signs.\n"
        "    silence_warnings (bool): Suppress the warnings of this function.\n\n"
        "Returns:\n"
        "    tuple[PoleResidueMatrix, float]: Resulting matrix and RMS error.\n\n"
        "Note:\n"
        "    Explicit delays can reduce the number of poles needed, but delays that are too large make a good "
        "stable fit hard."))

}  // namespace lumo::py
