/*
 * Fits a pole and residue model, with an optional constant term, to sampled complex responses that
 * share one pole set. vector_fit checks the sizes, applies the delay phases to copies of the
 * samples and passes them to vector_fit_iteration, which works in a frequency variable scaled by
 * the smallest nonzero frequency. There each pass solves for a weighting function sigma, moves the
 * poles with it, rebuilds the basis matrix D on the new poles and solves the residues, while the
 * best pole set so far is kept aside. The residues are solved once more on that best set before
 * the result is assembled. place_initial_poles produces starting poles in angular frequency, the
 * unit vector_fit_iteration expects.
 */
#include "fitting/vector_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "base/math_constants.h"
#include "fitting/vector_fit_steps.h"

namespace lumo {

namespace {

using Complex = std::complex<double>;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Starting poles closer to the imaginary axis than this (in the normalised variable) move onto -1e-10.
constexpr double MIN_REAL_PART = 1e-10;
// The weighting function's constant is kept within these magnitudes; a clamped constant re-solves the rest.
constexpr double MIN_SIGMA_CONSTANT = 1e-18;
constexpr double MAX_SIGMA_CONSTANT = 1e18;

// Real-variant lists must pair off: as many members above the real axis as below.
bool pairs_balanced(const ComplexVector& poles) {
    // Only the counts are compared, so the order of the list plays no part and real poles count on
    // neither side.
    const auto above = std::count_if(poles.begin(), poles.end(), [](const Complex& p) { return p.imag() > 0; });
    const auto below = std::count_if(poles.begin(), poles.end(), [](const Complex& p) { return p.imag() < 0; });
    return above == below;
}

// RMS over all entries of D_f R - H.
template <bool Real, bool Feedthrough>
double model_error(const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D, const CoefficientMatrix<Real>& R) {
    // The last column of D is the constant one; without feedthrough it belongs to sigma alone and
    // stays out of the model.
    const Eigen::Index own = Feedthrough ? D.cols() : D.cols() - 1;
    double sum = 0.0;
    if constexpr (Real) {
        Eigen::MatrixXcd model;
        real_model_product(D, own, R, model);
        sum = (model - H).squaredNorm();
    } else {
        sum = (D.leftCols(own) * R - H).squaredNorm();
    }
    return std::sqrt(sum / (double(H.cols()) * double(H.rows())));
}

// The result's poles and residue vectors from the fitted poles and residue rows.
template <bool Real, bool Feedthrough>
void assemble(const Eigen::VectorXcd& poles, const CoefficientMatrix<Real>& R, VectorFitResult& result) {
    // k walks the rows of R while j walks the poles. In the real variant a real pole owns one row
    // and a pair owns two, the real and the imaginary part of its upper member's residue. Poles
    // -1, -2+3i, -2-3i thus use row 0 and rows 1 and 2; the lower member is skipped, since its
    // upper partner already wrote both.
    const Eigen::Index count = poles.size();
    result.poles.clear();
    result.residues.assign(std::size_t(R.cols()), ComplexVector());
    for (auto& residues : result.residues) residues.reserve(std::size_t(count) + 1);
    Eigen::Index k = 0;
    for (Eigen::Index j = 0; j < count; j++) {
        const Complex p = poles(j);
        if (!Real || !(p.imag() > 0 || p.imag() < 0)) {
            result.poles.push_back(p);
            for (Eigen::Index e = 0; e < R.cols(); e++) result.residues[e].push_back(Complex(R(k, e)));
            k++;
        } else if (p.imag() > 0) {
            result.poles.push_back(p);
            result.poles.push_back(std::conj(p));
            for (Eigen::Index e = 0; e < R.cols(); e++) {
                const double re = std::real(R(k, e));
                const double im = std::real(R(k + 1, e));
                result.residues[e].push_back(Complex(re, im));
                result.residues[e].push_back(Complex(re, -im));
            }
            k += 2;
        }
    }
    // After the loop k is the row behind the pole rows, which holds the constant. The extra entry
    // is written without feedthrough too, as zero, so a residue vector is one longer than the pole
    // list.
    for (Eigen::Index e = 0; e < R.cols(); e++)
        result.residues[e].push_back(Feedthrough ? Complex(R(k, e)) : Complex());
}

}  // namespace

// Keeps the sign, and takes an exact zero to +1e-18. A NaN passes both comparisons unchanged but
// differs from itself, so it also returns true and makes the caller solve again.
bool clamp_sigma_constant(double& d) {
    const double old = d;
    if (std::abs(d) < MIN_SIGMA_CONSTANT) d = d == 0 ? MIN_SIGMA_CONSTANT : std::copysign(MIN_SIGMA_CONSTANT, d);
    else if (std::abs(d) > MAX_SIGMA_CONSTANT) d = std::copysign(MAX_SIGMA_CONSTANT, d);
    return d != old;
}

// Rescales along the constant's own direction, so the phase survives: 3e-20i becomes 1e-18i. Zero
// has no direction and becomes real.
bool clamp_sigma_constant(Complex& d) {
    const Complex old = d;
    const double magnitude = std::abs(d);
    if (magnitude < MIN_SIGMA_CONSTANT)
        d = magnitude == 0 ? Complex(MIN_SIGMA_CONSTANT, 0.0) : d / magnitude * MIN_SIGMA_CONSTANT;
    else if (magnitude > MAX_SIGMA_CONSTANT)
        d = d / magnitude * MAX_SIGMA_CONSTANT;
    return d.real() != old.real() || d.imag() != old.imag();
}

// In the complex variant twice the pole count, plus one with feedthrough, must fit into the number
// of frequencies: 10 frequencies allow 4 poles with feedthrough and 5 without, against 8 in the
// real variant. The early return keeps the unsigned subtractions from wrapping, and the outer
// minimum matters at 2 frequencies without feedthrough, where half would still allow one pole.
std::size_t max_pole_count(bool real, bool feedthrough, std::size_t frequencies) {
    if (frequencies < 2) return 0;
    if (real) return frequencies - 2;
    return std::min((feedthrough ? frequencies - 1 : frequencies) / 2, frequencies - 2);
}

// Takes poles in angular frequency but returns them in the scaled variable; multiplying by TWO_PI
// / frequency_scaling leads back. When the status is one of the refusals checked first, nothing
// else in the result is filled in.
template <bool Real, bool Feedthrough, bool Stable>
VectorFitResult vector_fit_iteration(const std::vector<double>& frequencies, const std::vector<ComplexVector>& columns,
                                     const ComplexVector& initial_poles, double tolerance, int64_t max_iterations,
                                     int64_t max_stale_iterations) {
    VectorFitResult result;
    const std::size_t n = frequencies.size();
    const std::size_t count = initial_poles.size();
    const bool lengths_match =
        std::all_of(columns.begin(), columns.end(), [&](const ComplexVector& column) { return column.size() == n; });
    // The first test also turns away fewer than two frequencies, which the limit of 0 would let
    // through for an empty pole list. It adds to count instead of subtracting from n because both
    // are unsigned.
    if (count + 1 >= n || count > max_pole_count(Real, Feedthrough, n)) result.status = VectorFitStatus::TooManyPoles;
    else if (!lengths_match) result.status = VectorFitStatus::ColumnLengthMismatch;
    else if (Real && !pairs_balanced(initial_poles)) result.status = VectorFitStatus::UnpairedPoles;
    if (result.status != VectorFitStatus::Fitted) return result;
    const Eigen::Index rows = Eigen::Index(n);
    const Eigen::Index elements = Eigen::Index(columns.size());
    const Eigen::Index p = Eigen::Index(count);

    // The maps below read n values from a column without checking its length, so the length test
    // above has to come first.
    Eigen::MatrixXcd H(rows, elements);
    for (Eigen::Index e = 0; e < elements; e++)
        H.col(e) = Eigen::Map<const Eigen::VectorXcd>(columns[std::size_t(e)].data(), rows);
    const double norm = H.norm();

    // Zero frequencies are left out because the scaling is a reciprocal. Frequencies 0, 1e9 and
    // 2e9 give a scaling of 1e-9 and sample points 0, -i and -2i.
    double smallest = std::numeric_limits<double>::max();
    for (const double f : frequencies)
        if (f != 0) smallest = std::min(smallest, std::abs(f));
    const double scaling = 1.0 / smallest;
    result.frequency_scaling = scaling;
    Eigen::VectorXcd s(rows);
    for (Eigen::Index i = 0; i < rows; i++) s(i) = Complex(0.0, -scaling * frequencies[std::size_t(i)]);

    Eigen::VectorXcd poles(p);
    for (Eigen::Index j = 0; j < p; j++) {
        // Brings angular frequency to the scaled variable: with a scaling of 1e-9, a pole at 2 pi
        // 1e9 (-0.01 + i) becomes -0.01 + i.
        Complex pole = initial_poles[std::size_t(j)] * (scaling / TWO_PI);
        // The sample points lie on the imaginary axis, so a pole must keep a distance from it.
        // Small positive real parts end up on the negative side as well, whether or not Stable is
        // set.
        if (std::abs(pole.real()) < MIN_REAL_PART) pole.real(-MIN_REAL_PART);
        poles(j) = pole;
    }

    // Non-finite samples, frequencies or poles would only feed NaN to the solvers.
    if (!H.allFinite() || !s.allFinite() || !poles.allFinite() || !std::isfinite(scaling)) {
        result.poles.assign(poles.data(), poles.data() + p);
        // Same shape as an assembled result, one entry per pole and one for the constant.
        result.residues.assign(columns.size(), ComplexVector(count + 1, Complex(NaN, NaN)));
        result.status = VectorFitStatus::NotFinite;
        return result;
    }

    // The starting poles are the answer if no pass is recorded as an improvement.
    Eigen::VectorXcd best = poles;
    Eigen::MatrixXcd D(rows, p + 1);
    // Set once for the whole run: later calls of cauchy_basis must leave this last column alone.
    D.col(p).setOnes();
    cauchy_basis<Real>(s, poles, D);
    Coefficients<Real> sigma;
    CoefficientMatrix<Real> R;

    if (p > 0 && elements > 0) {
        FitIterationControl control(tolerance, max_iterations, max_stale_iterations);
        while (control.next()) {
            solve_sigma_relaxed<Real, Feedthrough>(H, D, sigma, norm);
            // sigma(p) is sigma's constant. The other coefficients were solved together with its
            // old value, so after a clamp they are solved again with the constant held.
            if (clamp_sigma_constant(sigma(p))) solve_sigma_fixed<Real, Feedthrough>(H, D, sigma);
            // The order matters: sigma belongs to the old poles, and D must be rebuilt before the
            // residues so that the recorded error is that of the new poles. The same D then serves
            // the next pass.
            relocate_poles<Real, Stable>(sigma, poles);
            cauchy_basis<Real>(s, poles, D);
            solve_residues<Real, Feedthrough>(H, D, R);
            // The iteration goes on from the current poles either way.
            if (control.record(model_error<Real, Feedthrough>(H, D, R))) best = poles;
        }
    }

    // D and R still belong to the last poles tried, which need not be the best ones.
    cauchy_basis<Real>(s, best, D);
    // Without poles and feedthrough there is nothing to solve; R then has no rows, the model is
    // zero and the error is the RMS of the samples themselves.
    if (elements > 0 && (p > 0 || Feedthrough)) solve_residues<Real, Feedthrough>(H, D, R);
    else R = CoefficientMatrix<Real>::Zero(Feedthrough ? p + 1 : p, elements);
    result.rms_error = model_error<Real, Feedthrough>(H, D, R);
    assemble<Real, Feedthrough>(best, R, result);
    return result;
}

// Returns the RMS error, or -1 with a message in `error`; `result` is written only after the last
// check, so a failure leaves it as it was.
template <bool Real, bool Feedthrough, bool Stable>
double vector_fit(const SMatrix& s, const ComplexVector& initial_poles, double tolerance, int64_t max_iterations,
                  int64_t max_stale_iterations, const DelayMap& delays, PoleResidueMatrix& result, ErrorHandler& error) {
    const std::size_t n = s.frequencies.size();
    const std::size_t limit = max_pole_count(Real, Feedthrough, n);
    if (n < 2 || initial_poles.size() > limit) {
        error.set_error("The number of poles (" + std::to_string(initial_poles.size()) + ") must be at most " +
                            std::to_string(limit) + " for " + std::to_string(n) + " frequencies.");
        return -1.0;
    }
    std::vector<ComplexVector> columns;
    std::vector<const ElementKey*> keys;
    columns.reserve(s.elements.size());
    keys.reserve(s.elements.size());
    for (const auto& [key, values] : s.elements) {
        if (values.size() != n) {
            error.set_error("Number of values for S[('" + key.first + "', '" + key.second + "')] (" +
                                std::to_string(values.size()) + ") does not match number of frequencies (" +
                                std::to_string(n) + ").");
            return -1.0;
        }
        ComplexVector& column = columns.emplace_back(values);
        // Elements without an entry in `delays` are fitted as they are. For the others the phase
        // turns with frequency: a delay of 0.25e-9 at 1e9 gives an angle of -pi/2, a factor of -i.
        const auto delay = delays.find(key);
        if (delay != delays.end())
            for (std::size_t j = 0; j < n; j++) column[j] *= std::polar(1.0, -TWO_PI * delay->second * s.frequencies[j]);
        // Points into s.elements, which outlives the call. Keys and columns grow together, so
        // index i names the same element in both and in fit.residues.
        keys.push_back(&key);
    }
    VectorFitResult fit = vector_fit_iteration<Real, Feedthrough, Stable>(s.frequencies, columns, initial_poles, tolerance,
                                                                          max_iterations, max_stale_iterations);
    if (vector_fit_refused(fit.status)) {
        error.set_error("Vector fit failed.");
        return -1.0;
    }
    result.delays = delays;
    // The poles are in the scaled variable and mean nothing without this factor.
    result.frequency_scaling = fit.frequency_scaling;
    result.poles = std::move(fit.poles);
    // emplace keeps an entry that already exists, so residues of an earlier fit must go first.
    result.residues.clear();
    for (std::size_t i = 0; i < keys.size(); i++) result.residues.emplace(*keys[i], std::move(fit.residues[i]));
    return fit.rms_error;
}

// Fills the vector at the size it comes with: complex poles first, real ones at the end. An empty
// vector or frequency list leaves it untouched.
template <bool Real>
void place_initial_poles(const std::vector<double>& frequencies, double loss_factor, bool logarithmic,
                         int64_t real_poles, ComplexVector& poles) {
    const int64_t count = int64_t(poles.size());
    if (count == 0 || frequencies.empty()) return;
    real_poles = std::clamp<int64_t>(real_poles, 0, count);
    double a = 0.0;
    double b = 0.0;
    double lo = 0.0;
    double hi = 0.0;
    if (logarithmic) {
        bool zero = false;
        b = std::numeric_limits<double>::max();
        for (const double f : frequencies) {
            a = std::max(a, std::abs(f));
            if (f == 0) zero = true;
            else b = std::min(b, std::abs(f));
        }
        // Zero has no logarithm, so the range starts a decade below the smallest nonzero frequency
        // instead: 0, 1 and 10 give a range from 0.1 to 10.
        if (zero) b *= 0.1;
        lo = std::log(b);
        hi = std::log(a);
    } else {
        const auto [low, high] = std::minmax_element(frequencies.begin(), frequencies.end());
        a = *high;
        b = *low;
        lo = b;
        hi = a;
    }
    // Maps t from 0 to 1 onto the range, evenly in frequency or in its logarithm, and returns
    // angular frequency.
    const auto spaced = [&](double t) {
        const double v = (1 - t) * lo + t * hi;
        return TWO_PI * (logarithmic ? std::exp(v) : v);
    };
    // Angular frequency of the arithmetic mean of a and b, in logarithmic mode too: 1 and 3 give 4
    // pi, that is 2 pi times 2.
    const double middle = PI * (a + b);
    const int64_t complex_slots = count - real_poles;
    if constexpr (Real) {
        const int64_t pairs = complex_slots / 2;
        for (int64_t k = 0; k < pairs; k++) {
            // A single pair sits in the middle, as the spacing would divide by zero. From here t
            // is an angular frequency, not a fraction.
            const double t = pairs == 1 ? middle : spaced(double(k) / double(pairs - 1));
            const double damping = (pairs == 1 ? -t : -std::abs(t)) * loss_factor;
            // A single pair is listed with its upper member first, spaced pairs with the lower one first.
            poles[std::size_t(2 * k)] = Complex(damping, pairs == 1 ? t : -t);
            poles[std::size_t(2 * k + 1)] = Complex(damping, pairs == 1 ? -t : t);
        }
    } else {
        for (int64_t i = 0; i < complex_slots; i++) {
            if (complex_slots == 1) {
                poles[0] = Complex(-middle * loss_factor, middle);
                break;
            }
            // The minus sign on the imaginary part below puts positive frequencies on the side
            // where vector_fit_iteration has its sample points.
            const double g = spaced(double(i) / double(complex_slots - 1));
            poles[std::size_t(i)] = Complex(-std::abs(g) * loss_factor, -g);
        }
    }
    for (int64_t i = 0; i < real_poles; i++) {
        // Real poles spread their magnitudes over the same range, without the loss factor. A
        // linear range starting at 0 gives a pole at 0, which vector_fit_iteration then moves off
        // the axis.
        const double value = real_poles == 1 ? -middle : -std::abs(spaced(double(i) / double(real_poles - 1)));
        poles[std::size_t(complex_slots + i)] = Complex(value, 0.0);
    }
}

// The templates are defined in this source file, so other sources can link only to the
// combinations instantiated here; the list covers all eight settings of the three flags.
#define LUMORA_VECTOR_FIT(REAL, FEEDTHROUGH, STABLE)                                                                  \
    template VectorFitResult vector_fit_iteration<REAL, FEEDTHROUGH, STABLE>(                                         \
        const std::vector<double>&, const std::vector<ComplexVector>&, const ComplexVector&, double, int64_t, int64_t); \
    template double vector_fit<REAL, FEEDTHROUGH, STABLE>(const SMatrix&, const ComplexVector&, double, int64_t,       \
                                                          int64_t, const DelayMap&, PoleResidueMatrix&, ErrorHandler&);
LUMORA_VECTOR_FIT(false, false, false)
LUMORA_VECTOR_FIT(false, false, true)
LUMORA_VECTOR_FIT(false, true, false)
LUMORA_VECTOR_FIT(false, true, true)
LUMORA_VECTOR_FIT(true, false, false)
LUMORA_VECTOR_FIT(true, false, true)
LUMORA_VECTOR_FIT(true, true, false)
LUMORA_VECTOR_FIT(true, true, true)
#undef LUMORA_VECTOR_FIT

template void place_initial_poles<false>(const std::vector<double>&, double, bool, int64_t, ComplexVector&);
template void place_initial_poles<true>(const std::vector<double>&, double, bool, int64_t, ComplexVector&);

}  // namespace lumo
