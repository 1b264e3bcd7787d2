#pragma once

// Fitting of a pole-residue matrix to the data of an S matrix: from given starting poles, or over a sweep of
// pole counts that stops at the first model within the RMS error tolerance, keeping the best model.

#include <complex>
#include <cstdint>
#include <memory>

#include "base/error_handler.h"
#include "circuit/s_matrix.h"
#include "fitting/pole_residue_matrix.h"

namespace lumo {

struct PoleResidueFitSettings {
    // Convention s = -i 2 pi f. Empty: sweep the pole counts from min_poles to max_poles.
    ComplexVector initial_poles;
    int64_t min_poles = 0;
    int64_t max_poles = 30;
    // Ratio of real to imaginary part of the placed complex starting poles.
    double loss_factor = 1e-3;
    double rms_error_tolerance = 1e-4;
    int64_t max_iterations = 100;
    int64_t max_stale_iterations = 3;
    bool real = false;
    bool passive = true;
    bool feedthrough = false;
    bool stable = true;
    bool silence_warnings = false;
    DelayMap delays;
};

enum class PoleResidueFitStatus {
    Fitted,
    // The error is in the collector.
    Failed,
};

struct PoleResidueFit {
    PoleResidueFitStatus status = PoleResidueFitStatus::Failed;
    // Without ports; empty when no candidate of the sweep had a finite error.
    std::shared_ptr<PoleResidueMatrix> matrix;
    // The largest finite double when no candidate was accepted.
    double rms_error = 0.0;
};

// The argument rules of a fit, each false after reporting its error. The counts: none of min_poles,
// max_poles, max_iterations and max_stale_iterations negative (a value error).
bool check_fit_counts(const PoleResidueFitSettings& settings, ErrorHandler& error);
// A sweep (no starting poles): min_poles <= max_poles (a type error) and at least 2 frequencies (a value
// error). True with starting poles.
bool check_fit_sweep(const PoleResidueFitSettings& settings, std::size_t frequencies, ErrorHandler& error);

// Fails with the error of the first argument rule broken (check_fit_counts, then check_fit_sweep).
// Warnings (unless silenced): starting poles reflected or completed to conjugate pairs, a maximum pole
// count beyond what the frequencies allow, the tolerance not reached.
PoleResidueFit pole_residue_fit(const SMatrix& s, const PoleResidueFitSettings& settings, ErrorHandler& error);

// The starting poles as the fit takes them, walked from the last to the first: with `stable` a pole with
// positive real part is reflected (its real part negated); with `real` every complex pole is followed by
// its exact conjugate, taken from the poles not yet walked (the first match) or added.
ComplexVector prepare_initial_poles(const ComplexVector& poles, bool real, bool stable, bool& reflected,
                                    bool& conjugates_added);

}  // namespace lumo
