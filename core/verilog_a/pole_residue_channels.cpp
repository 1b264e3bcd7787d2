// A pole-residue matrix as Verilog-A state equations: one complex state per pole and driven input, held on two
// electrical nodes and integrated with idt, and every output the sum of residue times state plus feedthrough
// times input over the elements that end at it, optionally delayed.

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <set>

#include "base/math_constants.h"
#include "fitting/pole_residue_matrix.h"
#include "verilog_a/builder.h"

namespace lumo {

namespace {

using Complex = std::complex<double>;

// The tolerance is 1e-9 times the largest of 1 and the two magnitudes, so it is relative for large
// values and absolute for small ones: 1e-10 counts as equal to zero, and 1e6 equals 1e6 + 1e-4.
bool complex_nearly_equal(Complex a, Complex b) {
    const double scale = std::max({1.0, std::hypot(a.real(), a.imag()), std::hypot(b.real(), b.imag())});
    const Complex d = a - b;
    return std::hypot(d.real(), d.imag()) <= 1e-9 * scale;
}

// An exact test, without tolerance. It decides which inputs get state nodes and has to agree with
// the exact comparison that later picks the terms, or a term could ask for a state that was never
// created.
template <class Range>
bool has_nonzero_value(const Range& values) {
    return std::any_of(values.begin(), values.end(), [](Complex v) { return !(v.real() == 0 && v.imag() == 0); });
}

// The tolerant counterpart, used to judge whether a complex input really reaches an electrical
// output; residues at rounding level do not count.
template <class Range>
bool has_significant_value(const Range& values) {
    return std::any_of(values.begin(), values.end(), [](Complex v) { return !complex_nearly_equal(v, 0.0); });
}

Complex divide_real_by_complex(double x, Complex z) {
    const double a = z.real(), b = z.imag();
    if (std::abs(a) >= std::abs(b)) {
        const double ratio = b / a;
        const double d = ratio * b + a;
        return {x / d, ratio * -x / d};
    }
    const double ratio = a / b;
    const double d = ratio * a + b;
    return {ratio * x / d, -x / d};
}

// Whether the element's impulse response is real: a real feedthrough, and every significant residue on a real
// pole real or matched by the conjugate residue on the conjugate pole.
bool has_real_impulse_response(const std::vector<Complex>& poles, const std::vector<Complex>& values) {
    const std::size_t count = poles.size();
    // The entry after the last pole is the feedthrough, so values must hold one more element than
    // poles.
    if (!complex_nearly_equal(values[count].imag(), 0.0)) return false;
    // Each significant residue waits here until it is consumed. Erasing a matched partner keeps it
    // from serving twice, so a repeated complex pole needs as many conjugates as it has copies.
    std::set<std::size_t> pending;
    for (std::size_t k = 0; k < count; k++)
        if (!complex_nearly_equal(values[k], 0.0)) pending.insert(k);
    while (!pending.empty()) {
        const std::size_t a = *pending.begin();
        pending.erase(pending.begin());
        const Complex p = poles[a], r = values[a];
        // A real pole is its own conjugate, so no partner is sought and its residue has to be real
        // by itself.
        if (complex_nearly_equal(p.imag(), 0.0)) {
            if (!complex_nearly_equal(r.imag(), 0.0)) return false;
            continue;
        }
        // For example, residue 3 + i on pole -1 + 2i is matched only by residue 3 - i on pole -1 -
        // 2i. Their imaginary parts then cancel in the sum.
        auto match = std::find_if(pending.begin(), pending.end(), [&](std::size_t q) {
            return complex_nearly_equal(poles[q], std::conj(p)) && complex_nearly_equal(values[q], std::conj(r));
        });
        if (match == pending.end()) return false;
        pending.erase(match);
    }
    return true;
}

std::string format_key_pair(const ElementKey& pair) {
    return "(" + quote_text(pair.first) + ", " + quote_text(pair.second) + ")";
}

std::string format_key_pair_list(const std::vector<ElementKey>& pairs) {
    std::vector<std::string> texts;
    for (const ElementKey& pair : pairs) texts.push_back(format_key_pair(pair));
    return "[" + join_strings(texts, ", ") + "]";
}

std::string format_name_list(const std::set<std::string>& names) {
    std::vector<std::string> texts;
    for (const std::string& name : names) texts.push_back(quote_text(name));
    return "[" + join_strings(texts, ", ") + "]";
}

bool all_finite(Complex v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

}  // namespace

// Each state follows x' = p x + u, and an output sums residue times x plus feedthrough times u.
// Sizes, keys, scaling, poles, residues and delays are checked before the first node is created;
// the checks specific to electrical outputs come after the state equations have been emitted. The
// outputs argument is left untouched until those have passed too.
bool VerilogABuilder::pole_residue(const std::vector<VerilogASignal>& inputs, const std::vector<std::string>& keys,
                                   const PoleResidueMatrix& matrix, const std::vector<bool>& output_kinds,
                                   const std::string& name, const std::optional<std::string>& carrier_frequency,
                                   std::vector<VerilogASignal>& outputs, ErrorHandler& errors) {
    const std::size_t n = keys.size();
    if (inputs.size() != n || output_kinds.size() != n) {
        errors.set_error("Pole-residue signal metadata does not match its keys.");
        return false;
    }
    std::map<std::string, std::size_t> index;
    // A repeated key overwrites its earlier entry, so a map smaller than n reveals duplicates.
    for (std::size_t i = 0; i < n; i++) index[keys[i]] = i;
    if (index.size() != n) {
        errors.set_error("Pole-residue keys must be unique.");
        return false;
    }
    const double scaling = matrix.frequency_scaling;
    if (!std::isfinite(scaling) || !(scaling > 0)) {
        errors.set_error("Pole-residue frequency_scaling must be finite and positive.");
        return false;
    }
    // Poles and residues take the same factor, which leaves r / (s - p) unchanged when s is scaled
    // alike.
    const double factor = TWO_PI / scaling;
    const std::size_t count = matrix.poles.size();
    std::vector<Complex> poles(count);
    for (std::size_t k = 0; k < count; k++) {
        poles[k] = matrix.poles[k] * factor;
        // A strictly negative real part also keeps the steady-state division by the pole away from
        // zero.
        if (!all_finite(poles[k]) || !(poles[k].real() < 0)) {
            errors.set_error("Pole-residue poles must be finite and strictly stable.");
            return false;
        }
    }
    std::map<ElementKey, std::vector<Complex>> residues;
    for (const auto& [pair, values] : matrix.residues) {
        if (values.size() != count + 1) {
            errors.set_error("Pole-residue element " + format_key_pair(pair) + " has the wrong number of residues.");
            return false;
        }
        std::vector<Complex> scaled(values.begin(), values.end());
        // The loop stops before the last entry because the feedthrough has no frequency dimension
        // and must not be scaled.
        for (std::size_t k = 0; k < count; k++) scaled[k] *= factor;
        if (!std::all_of(scaled.begin(), scaled.end(), all_finite)) {
            errors.set_error("Pole-residue element " + format_key_pair(pair) + " contains non-finite values.");
            return false;
        }
        residues.emplace(pair, std::move(scaled));
    }
    std::vector<ElementKey> unmatched;
    for (const auto& [pair, delay] : matrix.delays)
        if (!residues.count(pair)) unmatched.push_back(pair);
    if (!unmatched.empty()) {
        errors.set_error("Pole-residue delays have no matching elements: " + format_key_pair_list(unmatched) + ".");
        return false;
    }
    for (const auto& [pair, delay] : matrix.delays)
        if (!std::isfinite(delay) || delay < 0) {
            errors.set_error("Pole-residue delay for " + format_key_pair(pair) + " must be finite and non-negative.");
            return false;
        }
    // Unknown names are gathered over all elements so that one error lists them together.
    std::set<std::string> missing;
    std::set<std::size_t> driven;
    for (const auto& [pair, values] : residues) {
        const auto input = index.find(pair.first);
        if (input == index.end()) missing.insert(pair.first);
        if (!index.count(pair.second)) missing.insert(pair.second);
        // The range leaves out the feedthrough, so an input that only feeds through gets no
        // states.
        if (input != index.end() && has_nonzero_value(std::vector<Complex>(values.begin(), values.begin() + count)))
            driven.insert(input->second);
    }
    if (!missing.empty()) {
        errors.set_error("Pole-residue channels are not present in time-stepper keys: " + format_name_list(missing) +
                         ".");
        return false;
    }

    const std::string condition = VERILOG_A_TRANSIENT;
    std::map<std::pair<std::size_t, std::size_t>, VerilogASignal> state_signals;
    // States belong to an input and a pole, not to an element, so all outputs driven by the same
    // input share them.
    for (const std::size_t j : driven) {
        VerilogASignal u = inputs[j];
        // The carrier branch splices both parts into text, so a missing imaginary part needs an
        // explicit zero. Only the copy changes; inputs[j] still tells whether the signal was
        // complex.
        if (u.imag.empty()) u.imag = "0.0";
        for (std::size_t k = 0; k < count; k++) {
            const double sigma = poles[k].real(), omega = poles[k].imag();
            const std::string base = name + "_" + keys[j] + "_" + std::to_string(k);
            const std::string re_node = node(base + "_re");
            const std::string im_node = node(base + "_im");
            const VerilogASignal x{"V(" + re_node + ")", "V(" + im_node + ")"};
            VerilogASignal derivative, steady;
            // With a carrier the pole's imaginary part becomes omega + 2 pi times the carrier. The
            // carrier is an expression in text, so the complex arithmetic has to be written out
            // instead of folded into constants.
            if (carrier_frequency) {
                const std::string s = format_real(sigma, errors);
                const std::string t = format_real(TWO_PI, errors);
                const std::string w = "(" + format_real(omega, errors) + ") + (" + t + ")*(" + *carrier_frequency + ")";
                derivative.real = "(" + s + ")*(" + x.real + ") - (" + w + ")*(" + x.imag + ") + (" + u.real + ")";
                derivative.imag = "(" + w + ")*(" + x.real + ") + (" + s + ")*(" + x.imag + ") + (" + u.imag + ")";
                // The steady state solves 0 = p x + u, so x = -u / p, with m the squared magnitude
                // of the shifted pole. For s = -1, w = 2 and u = 1, m is 5 and x is 0.2 + 0.4i.
                const std::string m = "(" + s + ")*(" + s + ") + (" + w + ")*(" + w + ")";
                steady.real = "(-(" + s + ")*(" + u.real + ") - (" + w + ")*(" + u.imag + "))/(" + m + ")";
                steady.imag = "(-(" + s + ")*(" + u.imag + ") + (" + w + ")*(" + u.real + "))/(" + m + ")";
            } else {
                derivative = sum_signals({multiply_signal(sigma, omega, x, errors), u});
                const Complex inverse = divide_real_by_complex(-1.0, poles[k]);
                steady = multiply_signal(inverse.real(), inverse.imag(), u, errors);
            }
            // The initial value is selected between zero and the steady state under the transient
            // condition.
            const std::string initial_re = select(condition, "0.0", steady.real, name + "_initial_re");
            const std::string initial_im = select(condition, "0.0", steady.imag, name + "_initial_im");
            equation("V(" + re_node + ") <+ idt(" + derivative.real + ", " + initial_re + ")");
            equation("V(" + im_node + ") <+ idt(" + derivative.imag + ", " + initial_im + ")");
            // The key order is pole, then input; the lookup for the output terms relies on it.
            state_signals[{k, j}] = x;
        }
    }

    std::vector<std::vector<VerilogASignal>> contributions(n);
    for (const auto& [pair, values] : residues) {
        // Both names were found during validation, so these lookups cannot insert new entries.
        const std::size_t j = index[pair.first], o = index[pair.second];
        // An electrical output carries only a real signal, so the imaginary part must vanish by
        // construction before it is discarded below.
        if (!output_kinds[o]) {
            if (inputs[j].is_complex() && has_significant_value(values)) {
                errors.set_error("Electrical output " + quote_text(pair.second) + " cannot depend on complex input " +
                                 quote_text(pair.first) + ".");
                return false;
            }
            if (!has_real_impulse_response(poles, values)) {
                errors.set_error("Pole-residue element " + format_key_pair(pair) +
                                 " does not have a real impulse response required by an electrical output.");
                return false;
            }
        }
        std::vector<VerilogASignal> terms;
        // Any nonzero residue marked its input as driven, so the state looked up here exists.
        for (std::size_t k = 0; k < count; k++)
            if (values[k] != 0.0)
                terms.push_back(multiply_signal(values[k].real(), values[k].imag(), state_signals[{k, j}], errors));
        if (values[count] != 0.0)
            terms.push_back(multiply_signal(values[count].real(), values[count].imag(), inputs[j], errors));
        VerilogASignal y = sum_signals(terms);
        // The delay applies to the whole element, feedthrough included, and a delay of zero adds
        // no delay stage.
        if (auto delay = matrix.delays.find(pair); delay != matrix.delays.end() && delay->second != 0)
            y = delay_signal(y, delay->second, name + "_" + pair.first + "_" + pair.second + "_delay",
                             carrier_frequency, errors);
        contributions[o].push_back(std::move(y));
    }
    outputs.clear();
    for (std::size_t o = 0; o < n; o++) {
        VerilogASignal z = sum_signals(contributions[o]);
        // A complex output always shows an imaginary part, even a zero one; an electrical output
        // drops what the checks above found to cancel.
        if (output_kinds[o] && z.imag.empty()) z.imag = "0.0";
        if (!output_kinds[o]) z.imag.clear();
        outputs.push_back(std::move(z));
    }
    // Errors reported while formatting numbers or building signals do not stop the loops and
    // surface only here.
    return errors.ok();
}

}  // namespace lumo
