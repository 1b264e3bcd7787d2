/*
 * Fits a PoleResidueMatrix to S matrix samples by picking one of eight vector_fit instantiations
 * and running it on starting poles. After the argument checks, control takes one of two routes:
 * given poles are tidied by prepare_initial_poles and fitted once, or poles are placed for a
 * growing count until the error is within tolerance. Both routes can end in a passivity
 * correction, which changes the model, so the error is measured again after it. The result keeps
 * the status Failed until the last lines, so an early return signals an error.
 */
#include "fitting/pole_residue_fit.h"

#include <limits>
#include <map>

#include "base/number_format.h"
#include "fitting/passivity_enforcement.h"
#include "fitting/vector_fit.h"

namespace lumo {

namespace {

using FitFunction = double (*)(const SMatrix&, const ComplexVector&, double, int64_t, int64_t, const DelayMap&,
                               PoleResidueMatrix&, ErrorHandler&);

// The flags form a three-bit index, real as 4, feedthrough as 2 and stable as 1, so the table must
// stay in counting order of the template arguments. With real and stable set and feedthrough clear
// the index is 5, which is vector_fit<true, false, true>.
FitFunction fit_function(bool real, bool feedthrough, bool stable) {
    static const FitFunction table[8] = {
        &vector_fit<false, false, false>, &vector_fit<false, false, true>, &vector_fit<false, true, false>,
        &vector_fit<false, true, true>,   &vector_fit<true, false, false>,  &vector_fit<true, false, true>,
        &vector_fit<true, true, false>,   &vector_fit<true, true, true>,
    };
    return table[(real ? 4 : 0) + (feedthrough ? 2 : 0) + (stable ? 1 : 0)];
}

const char* const REFLECTED_WARNING =
    "Initial poles with positive real part are anti-causal in the 's = -i h f' convention (see "
    "'PoleResidueMatrix') and were reflected onto the stable half-plane. If they come from the "
    "'exp(+i omega t)' convention, negate the poles and conjugate the S matrix data.";
constexpr int64_t PASSIVITY_ITERATIONS = 20;
constexpr double FEEDTHROUGH_MARGIN = 1e-6;
constexpr double BAND_MARGIN = 1e-4;

const char* const CONJUGATES_WARNING =
    "If 'real=True', 'initial_poles' must come in conjugate pairs. Adding conjugates of provided ones.";

}  // namespace

// Builds the list back to front and pairs each complex pole with an earlier one of opposite
// imaginary part. With both flags set, {-1+2i, -1-2i, 1+3i} gives -1+3i, -1-3i, -1-2i, -1+2i: the
// last pole is reflected and its conjugate added, the middle one takes the first as its partner.
ComplexVector prepare_initial_poles(const ComplexVector& poles, bool real, bool stable, bool& reflected,
                                    bool& conjugates_added) {
    reflected = false;
    conjugates_added = false;
    // Pairs are matched on the reflected value, so with `stable` 1+2i and -1-2i count as
    // conjugates. A NaN real part fails the comparison and passes through unchanged.
    const auto real_part = [&](const std::complex<double>& p) { return stable && p.real() > 0 ? -p.real() : p.real(); };
    // Partner candidates by (reflected real part, imaginary part), in increasing index order. Poles with a
    // NaN part equal nothing and are left out (NaN keys would also break the map's order).
    std::map<std::pair<double, double>, std::vector<std::size_t>> by_value;
    // One cursor per value saves rescanning withdrawn candidates when a pole is repeated many
    // times.
    std::map<std::pair<double, double>, std::size_t> first_free;
    std::vector<bool> withdrawn(poles.size(), false);
    if (real) {
        for (std::size_t i = 0; i < poles.size(); i++) {
            const double a = real_part(poles[i]);
            const double b = poles[i].imag();
            if (a == a && b == b) by_value[{a, b}].push_back(i);
        }
    }
    ComplexVector result;
    // The worst case is a conjugate added for each pole.
    result.reserve(2 * poles.size());
    // The index is compared before it is decremented, so the body sees size - 1 down to 0 and an
    // empty vector is skipped.
    for (std::size_t index = poles.size(); index-- > 0;) {
        if (withdrawn[index]) continue;
        const std::complex<double>& pole = poles[index];
        if (stable && pole.real() > 0) reflected = true;
        const double a = real_part(pole);
        const double b = pole.imag();
        result.emplace_back(a, b);
        // A pole on the real axis is its own conjugate and is written once; -0.0 also compares
        // equal to 0 here.
        if (!real || b == 0) continue;
        // Matches with an index at or above this one have been walked already; the rest are free from
        // the cursor on, since only the first free one is ever withdrawn.
        bool found = false;
        const auto candidates = by_value.find({a, -b});
        if (a == a && b == b && candidates != by_value.end()) {
            std::size_t& cursor = first_free[{a, -b}];
            // A partner serves only once. For {p, p, conj(p)} the last entry withdraws index 0,
            // and the p at index 1 then finds only index 2, already walked, so a conjugate is
            // added and four poles result.
            if (cursor < candidates->second.size() && candidates->second[cursor] < index) {
                withdrawn[candidates->second[cursor]] = true;
                cursor++;
                found = true;
            }
        }
        if (!found) conjugates_added = true;
        result.emplace_back(a, -b);
    }
    return result;
}

// Zero is accepted for all four counts. The pole counts are checked even with given starting
// poles, although only the sweep uses them.
bool check_fit_counts(const PoleResidueFitSettings& settings, ErrorHandler& error) {
    if (settings.min_poles >= 0 && settings.max_poles >= 0 && settings.max_iterations >= 0 &&
        settings.max_stale_iterations >= 0)
        return true;
    return error.refuse(ErrorKind::value, "Arguments 'min_poles', 'max_poles', 'max_iterations', and "
                                          "'max_stale_iterations' cannot be negative.");
}

bool check_fit_sweep(const PoleResidueFitSettings& settings, std::size_t frequencies, ErrorHandler& error) {
    if (!settings.initial_poles.empty()) return true;
    if (settings.max_poles < settings.min_poles)
        return error.refuse(ErrorKind::type, "'min_poles' cannot be greater than 'max_poles'.");
    if (frequencies < 2) return error.refuse(ErrorKind::value, "At least 2 frequencies are required.");
    return true;
}

PoleResidueFit pole_residue_fit(const SMatrix& s, const PoleResidueFitSettings& settings, ErrorHandler& error) {
    PoleResidueFit result;
    if (!check_fit_counts(settings, error) || !check_fit_sweep(settings, s.frequencies.size(), error)) return result;
    const FitFunction fit = fit_function(settings.real, settings.feedthrough, settings.stable);
    // Passive models are fitted as closely as the iteration limits allow, then corrected.
    const double tolerance = settings.passive ? 0.0 : settings.rms_error_tolerance;
    const bool warn = !settings.silence_warnings;
    // Allocated before any fit, so that the passivity test at the end has a model to read even if
    // the sweep accepts no candidate.
    result.matrix = std::make_shared<PoleResidueMatrix>();
    // Starting at the largest finite double means that an infinite or NaN candidate error can
    // never count as an improvement.
    double best = std::numeric_limits<double>::max();

    if (!settings.initial_poles.empty()) {
        bool reflected = false;
        bool conjugates_added = false;
        const ComplexVector poles =
            prepare_initial_poles(settings.initial_poles, settings.real, settings.stable, reflected, conjugates_added);
        if (warn && reflected) error.warning(REFLECTED_WARNING);
        if (warn && conjugates_added) error.warning(CONJUGATES_WARNING);
        best = fit(s, poles, tolerance, settings.max_iterations, settings.max_stale_iterations, settings.delays,
                   *result.matrix, error);
        if (!error.ok()) return result;
        if (settings.passive) {
            enforce_passivity(*result.matrix, settings.real, settings.feedthrough, s.frequencies,
                              PASSIVITY_ITERATIONS, FEEDTHROUGH_MARGIN, BAND_MARGIN);
            best = result.matrix->rms_error(s);
        }
    } else {
        const std::size_t count = s.frequencies.size();
        const int64_t limit = int64_t(max_pole_count(settings.real, settings.feedthrough, count));
        int64_t min_poles = settings.min_poles;
        int64_t max_poles = settings.max_poles;
        if (max_poles > limit) {
            if (warn)
                error.warning("'max_poles' can be at most " + std::to_string(limit) +
                              " due to the number of frequencies (" + std::to_string(count) + ").");
            max_poles = limit;
            // The minimum is lowered together with the maximum so that the sweep still runs: a
            // range of 20 to 30 with a limit of 12 becomes one pass with 12 poles.
            min_poles = std::min(min_poles, limit);
        }
        // The sweep stops on the caller's tolerance, not on `tolerance`, which is 0 for passive
        // models. With 1e-4, an error of 3e-4 at 4 poles goes on to 5, and 8e-5 there ends the
        // loop.
        for (int64_t pole_count = min_poles; pole_count <= max_poles && best > settings.rms_error_tolerance;
             pole_count++) {
            ComplexVector poles(static_cast<std::size_t>(pole_count));
            // An odd count cannot consist of conjugate pairs alone; pole_count % 2 passes on the
            // remainder, 1 for 5 poles and 0 for 4.
            if (settings.real) place_initial_poles<true>(s.frequencies, settings.loss_factor, true, pole_count % 2, poles);
            else place_initial_poles<false>(s.frequencies, settings.loss_factor, false, 0, poles);
            // Each count gets its own matrix, so a rejected candidate leaves the kept model
            // untouched.
            auto candidate = std::make_shared<PoleResidueMatrix>();
            double candidate_error = fit(s, poles, tolerance, settings.max_iterations,
                                               settings.max_stale_iterations, settings.delays, *candidate, error);
            if (!error.ok()) return result;
            // The negated form also skips a NaN error, and a candidate that is already worse is
            // spared the passivity correction.
            if (!(best > candidate_error)) continue;
            if (settings.passive) {
                enforce_passivity(*candidate, settings.real, settings.feedthrough, s.frequencies, PASSIVITY_ITERATIONS,
                                  FEEDTHROUGH_MARGIN, BAND_MARGIN);
                candidate_error = candidate->rms_error(s);
                // After the first accepted model only passive candidates may replace it.
                if (best < std::numeric_limits<double>::max() && !candidate->is_passive()) continue;
            }
            // Tested a second time because the correction may have raised the error above that of
            // the kept model.
            if (!(best > candidate_error)) continue;
            result.matrix = std::move(candidate);
            best = candidate_error;
        }
    }
    if (warn && settings.passive && !result.matrix->is_passive())
        error.warning("Passivity enforcement failed: result is not passive.");
    if (warn && best > settings.rms_error_tolerance)
        error.warning("Desired RMS error tolerance not reached: " + python_float_text(best) + ".");
    // Fitted only says that no error occurred; a missed tolerance or a failed passivity correction
    // shows up as a warning and in rms_error.
    result.status = PoleResidueFitStatus::Fitted;
    result.rms_error = best;
    return result;
}

}  // namespace lumo
