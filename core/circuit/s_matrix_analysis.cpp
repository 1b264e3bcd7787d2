// Reciprocity, minimum-phase and delay estimates of S matrices. A delay d multiplies the value at
// frequency f by exp(2 pi i f d).

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/math_constants.h"
#include "circuit/s_matrix.h"

namespace lumo {

namespace {

// Slope of log-amplitude against log-frequency per interval.
void log_slopes(const std::vector<double>& f, const std::vector<double>& a, std::vector<double>& slopes,
                std::vector<double>& widths) {
    // Needs at least two samples, because n - 1 would wrap around for an empty curve; both callers
    // return earlier for shorter ones.
    const std::size_t n = f.size();
    slopes.resize(n - 1);
    widths.resize(n - 1);
    for (std::size_t k = 0; k + 1 < n; k++) {
        // Two frequencies of the same sign have a positive ratio, so this also works on the
        // negative curve. With f = {1, 2} and a = {1, 0.5} the width is ln 2 and the slope ln 0.5
        // / ln 2 = -1.
        widths[k] = std::log(f[k + 1] / f[k]);
        slopes[k] = std::log(a[k + 1] / a[k]) / widths[k];
    }
}

// The minimum-phase relation at sample i: -(pi/2) s_i - sum over j of L_ij (s_j - s_i) / pi ln(F_j+1 / F_j),
// L_ij = ln coth(|ln((F_j + F_j+1) / (2 F_i))| / 2).
double phase_at(const std::vector<double>& f, const std::vector<double>& slopes, const std::vector<double>& widths,
                std::size_t i, bool skip_own) {
    double sum = 0.0;
    for (std::size_t j = 0; j < slopes.size(); j++) {
        // The own term has a zero slope difference, so leaving it out does not change a finite
        // sum. It matters for an infinite slope, where inf - inf would turn the sum into NaN.
        if (skip_own && j == i) continue;
        const double c = std::fabs(std::log((f[j] + f[j + 1]) / (2.0 * f[i]))) * 0.5;
        const double weight = std::log(std::cosh(c) / std::sinh(c));
        sum += weight * (slopes[j] - slopes[i]) / PI * widths[j];
    }
    // With a constant slope just the first term remains: an amplitude falling as 1 / f has slope
    // -1 and gets the phase pi/2.
    return -HALF_PI * slopes[i] - sum;
}

// 0 when 0 is greater, otherwise the value (NaN stays NaN).
double at_least_zero(double value) { return 0.0 > value ? 0.0 : value; }

// Frequency indices by increasing value (NaN last) and the two curves outward from zero.
struct Curves {
    std::vector<std::size_t> negative;
    std::vector<std::size_t> positive;
    std::vector<double> f_negative;
    std::vector<double> f_positive;
    double lowest = std::numeric_limits<double>::quiet_NaN();
    double highest = std::numeric_limits<double>::quiet_NaN();

    explicit Curves(const std::vector<double>& frequencies) {
        std::vector<std::size_t> order(frequencies.size());
        for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
        // The NaN clause keeps this a strict weak ordering, which std::sort requires; a plain x <
        // y would not be one with NaN present.
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const double x = frequencies[a];
            const double y = frequencies[b];
            return x < y || (!std::isnan(x) && std::isnan(y));
        });
        for (std::size_t i : order) {
            const double f = frequencies[i];
            if (std::isnan(f)) continue;
            // The order is ascending, so the first number is the lowest and the last one stays as
            // the highest. A zero frequency counts here although it joins neither curve.
            if (std::isnan(lowest)) lowest = f;
            highest = f;
            if (f < 0) negative.push_back(i);
            else if (f > 0) positive.push_back(i);
        }
        // Reversed so that the sample closest to zero comes first, as on the positive side: {2,
        // -1, 0, 1, -3} gives the indices negative = {1, 4} and positive = {3, 0}.
        std::reverse(negative.begin(), negative.end());
        for (std::size_t i : negative) f_negative.push_back(frequencies[i]);
        for (std::size_t i : positive) f_positive.push_back(frequencies[i]);
    }
};

// Reads values by frequency index, so the caller must have checked that there is one value per
// frequency. The output vectors are resized, which lets callers reuse them from element to
// element.
void gather(const ComplexVector& values, const std::vector<std::size_t>& indices, std::vector<double>& amplitudes,
            std::vector<double>* phases) {
    amplitudes.resize(indices.size());
    if (phases) phases->resize(indices.size());
    for (std::size_t l = 0; l < indices.size(); l++) {
        const std::complex<double> z = values[indices[l]];
        amplitudes[l] = std::hypot(z.real(), z.imag());
        if (phases) (*phases)[l] = std::atan2(z.imag(), z.real());
    }
}

}  // namespace

std::vector<double> mps_phase(const std::vector<double>& f, const std::vector<double>& a) {
    const std::size_t n = f.size();
    std::vector<double> phases(n, 0.0);
    if (n < 2) return phases;
    std::vector<double> slopes;
    std::vector<double> widths;
    log_slopes(f, a, slopes, widths);
    for (std::size_t i = 0; i + 1 < n; i++) phases[i] = phase_at(f, slopes, widths, i, true);
    // The last sample starts no interval and has no slope of its own, so it takes its neighbour's
    // phase.
    phases[n - 1] = phases[n - 2];
    return phases;
}

double mps_phase_change(const std::vector<double>& f, const std::vector<double>& a) {
    const std::size_t n = f.size();
    // A zero amplitude would make a log slope infinite.
    if (n < 2 || std::find(a.begin(), a.end(), 0.0) != a.end()) return 0.0;
    std::vector<double> slopes;
    std::vector<double> widths;
    log_slopes(f, a, slopes, widths);
    const double first = phase_at(f, slopes, widths, 0, false);
    // Sample n - 2 is the last one with a slope. With two samples it is also the first, and the
    // change is 0.
    const double last = phase_at(f, slopes, widths, n - 2, false);
    return last - first;
}

double unwrapped_phase_change(const std::vector<double>& phases) {
    if (phases.empty()) return 0.0;
    double u = phases[0];
    for (std::size_t k = 1; k < phases.size(); k++) {
        // Nearest whole number of turns between the running phase and the next one: after 3.0, the
        // phase -3.0 gives floor(6 / 6.283 + 0.5) = 1 and becomes 3.283, a change of 0.283.
        double turns = std::floor((u - phases[k]) / TWO_PI + 0.5);
        // The range test keeps the conversion to int32_t defined; NaN fails it and passes through.
        if (std::fabs(turns) < 2147483648.0) turns = double(int32_t(turns));
        u = phases[k] + turns * 2 * PI;
    }
    return u - phases[0];
}

void SMatrix::force_symmetric() {
    // Keys are collected first so that the loop never visits elements inserted by the method
    // itself. The pointers stay valid because inserting into a std::map does not move its nodes.
    std::vector<const ElementKey*> missing;
    std::vector<const ElementKey*> pairs;
    for (const auto& [key, values] : elements) {
        if (key.first == key.second) continue;
        // Of two stored transposes just the one with the smaller input name is listed, so a pair
        // is averaged once.
        if (!elements.contains({key.second, key.first})) missing.push_back(&key);
        else if (key.first < key.second) pairs.push_back(&key);
    }
    for (const ElementKey* key : missing) elements[{key->second, key->first}] = elements.at(*key);
    for (const ElementKey* key : pairs) {
        ComplexVector& forward = elements.at(*key);
        ComplexVector& backward = elements.at({key->second, key->first});
        const std::size_t n = std::min(forward.size(), backward.size());
        for (std::size_t k = 0; k < n; k++) forward[k] = backward[k] = (forward[k] + backward[k]) * 0.5;
    }
}

void SMatrix::estimate_phase() {
    const Curves curves(frequencies);
    std::vector<double> a_negative;
    std::vector<double> a_positive;
    for (auto& [key, values] : elements) {
        if (values.size() != frequencies.size()) continue;
        gather(values, curves.negative, a_negative, nullptr);
        gather(values, curves.positive, a_positive, nullptr);
        const std::vector<double> phi_negative = mps_phase(curves.f_negative, a_negative);
        const std::vector<double> phi_positive = mps_phase(curves.f_positive, a_positive);
        // The anchor makes the angle at l = 0 equal to the stored phase. The curve is subtracted
        // here and added on the positive side, since the phase of a real system is odd in
        // frequency. Samples at zero frequency are in neither curve and keep their values.
        const double theta_negative =
            curves.negative.empty() ? 0.0 : std::arg(values[curves.negative[0]]) + phi_negative[0];
        const double theta_positive =
            curves.positive.empty() ? 0.0 : std::arg(values[curves.positive[0]]) - phi_positive[0];
        for (std::size_t l = 0; l < curves.negative.size(); l++) {
            const double angle = theta_negative - phi_negative[l];
            values[curves.negative[l]] = {a_negative[l] * std::cos(angle), a_negative[l] * std::sin(angle)};
        }
        for (std::size_t l = 0; l < curves.positive.size(); l++) {
            const double angle = theta_positive + phi_positive[l];
            values[curves.positive[l]] = {a_positive[l] * std::cos(angle), a_positive[l] * std::sin(angle)};
        }
    }
}

void SMatrix::estimate_delays(bool lossless, std::map<ElementKey, double>& delays) const {
    const Curves curves(frequencies);
    // NaN without frequencies (no interval), as for a single one.
    const double span = (curves.highest - curves.lowest) * TWO_PI;
    std::vector<double> a_negative;
    std::vector<double> a_positive;
    std::vector<double> p_negative;
    std::vector<double> p_positive;
    for (const auto& [key, values] : elements) {
        // Stays NaN for an element whose value count differs from the frequency count.
        double delay = std::numeric_limits<double>::quiet_NaN();
        if (values.size() == frequencies.size()) {
            gather(values, curves.negative, a_negative, &p_negative);
            gather(values, curves.positive, a_positive, &p_positive);
            // The negative curve runs towards lower frequencies, so its change is subtracted.
            // Phases 0 and pi/2 at 1 and 2 Hz give (pi/2) / (2 pi) = 0.25 s.
            delay = (unwrapped_phase_change(p_positive) - unwrapped_phase_change(p_negative)) / span;
            if (lossless) {
                // Both changes are added because mps_phase_change sees just frequency ratios and
                // gives mirrored curves the same sign.
                const double minimum = (mps_phase_change(curves.f_negative, a_negative) +
                                        mps_phase_change(curves.f_positive, a_positive)) /
                                       span;
                // A negative minimum-phase part is taken as 0, so the lossless form never raises
                // the delay.
                delay -= at_least_zero(minimum);
            }
        }
        delays[key] = at_least_zero(delay);
    }
}

}  // namespace lumo
