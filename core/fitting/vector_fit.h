#pragma once

// Vector fitting: one set of poles shared by all elements of an S matrix, with residues per element,
// by repeated relocation of the poles (relaxed vector fitting), and the starting poles it begins from.
//
// Variants (template flags): Real fits a real-valued system (poles real or in conjugate pairs, residues
// real or conjugate per pair), Feedthrough adds a constant per element, Stable keeps relocated poles in the
// left half-plane. Poles handed in are in the convention s = -i 2 pi f; fitted poles belong to the
// normalised variable s = -i w f, w = 1 / (smallest nonzero |f|), which becomes the result's frequency
// scaling.

#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/error_handler.h"
#include "circuit/s_matrix.h"
#include "fitting/pole_residue_matrix.h"

namespace lumo {

// The outcome of vector_fit_iteration: a fit, or why the input was refused.
enum class VectorFitStatus {
    Fitted,
    // Data, frequencies or starting poles not finite: the result holds the poles as started, NaN residues
    // and a NaN error.
    NotFinite,
    // Refused, with no poles or residues: more poles than the frequencies allow, a column whose length is not
    // the number of frequencies, or (real variants) starting poles that do not pair off.
    TooManyPoles,
    ColumnLengthMismatch,
    UnpairedPoles,
};

struct VectorFitResult {
    VectorFitStatus status = VectorFitStatus::Fitted;
    // Real variants list each pair as (p, conj p) with Im p > 0.
    ComplexVector poles;
    // Per input column: one residue per pole, then the constant (0 without feedthrough).
    std::vector<ComplexVector> residues;
    double frequency_scaling = 0.0;
    // NaN unless Fitted.
    double rms_error = std::numeric_limits<double>::quiet_NaN();
};

// Whether the input was refused (the result holds no poles or residues).
inline bool vector_fit_refused(VectorFitStatus status) {
    return status != VectorFitStatus::Fitted && status != VectorFitStatus::NotFinite;
}

// Loop control of the iteration: it goes on while the last error is above the tolerance (a NaN error ends
// it), iterations remain, and fewer than `max_stale_iterations` iterations in a row failed to give a
// strictly smaller error than the best one (an equal error is stale too).
class FitIterationControl {
public:
    FitIterationControl(double tolerance, int64_t max_iterations, int64_t max_stale_iterations)
        : tolerance_(tolerance), stale_limit_(max_stale_iterations), stale_budget_(max_stale_iterations),
          remaining_(max_iterations), error_(2 * tolerance + 1) {}

    // Whether another iteration runs; counts it.
    bool next() {
        if (!(error_ > tolerance_) || stale_budget_ <= 0 || remaining_ <= 0) return false;
        remaining_--;
        return true;
    }
    // Records an iteration's error; true when it is the best so far.
    bool record(double error) {
        error_ = error;
        if (best_ > error) {
            best_ = error;
            stale_budget_ = stale_limit_;
            return true;
        }
        stale_budget_--;
        return false;
    }

private:
    double tolerance_;
    int64_t stale_limit_;
    int64_t stale_budget_;
    int64_t remaining_;
    double error_;
    double best_ = std::numeric_limits<double>::max();
};

// The weighting function's constant clamped into [1e-18, 1e18] in magnitude, keeping its phase (its sign
// when real; 0 becomes 1e-18); true when the clamp changed it.
bool clamp_sigma_constant(double& constant);
bool clamp_sigma_constant(std::complex<double>& constant);

// The largest pole count a variant accepts for a number of frequencies (0 below 2 frequencies).
std::size_t max_pole_count(bool real, bool feedthrough, std::size_t frequencies);

// Fits the columns (one value per frequency each) from the starting poles. The loop relocates the poles
// while the RMS error is above the tolerance, for at most `max_iterations`, and stops after
// `max_stale_iterations` in a row without a strictly smaller error; the best poles found are kept.
template <bool Real, bool Feedthrough, bool Stable>
VectorFitResult vector_fit_iteration(const std::vector<double>& frequencies, const std::vector<ComplexVector>& columns,
                                     const ComplexVector& initial_poles, double tolerance, int64_t max_iterations,
                                     int64_t max_stale_iterations);

// Fits the elements of `s`, each with its delay in `delays` taken out first, and on success writes the
// delays, frequency scaling, poles and residues of `result` (its ports stay). Returns the RMS error, or
// -1 after reporting too many poles for the frequencies or an element of the wrong length.
template <bool Real, bool Feedthrough, bool Stable>
double vector_fit(const SMatrix& s, const ComplexVector& initial_poles, double tolerance, int64_t max_iterations,
                  int64_t max_stale_iterations, const DelayMap& delays, PoleResidueMatrix& result, ErrorHandler& error);

// Starting poles over the band of the frequencies, into `poles` (sized to the pole count P beforehand):
// P - real_poles complex poles first (damped by the loss factor; with Real in conjugate pairs), then
// `real_poles` real ones. Spacing is linear over the signed frequencies, or logarithmic over |f|.
// With Real, P - real_poles must be even.
template <bool Real>
void place_initial_poles(const std::vector<double>& frequencies, double loss_factor, bool logarithmic,
                         int64_t real_poles, ComplexVector& poles);

}  // namespace lumo
