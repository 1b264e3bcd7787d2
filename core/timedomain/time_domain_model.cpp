/*
 * Turns a pole-residue matrix into a recursive filter that advances one sample per call. Building
 * the paths fixes the key order and the list of contributing elements; setting a time step then
 * computes the pole coefficients and splits the delays. Both end by flattening the result into the
 * arrays that the step reads, so whatever changes paths, coefficients or lines has to refresh
 * those arrays as well. A step first updates the pole states of each input key, then forms the
 * output of each path from them and passes it through the path's ring buffer. Saving and restoring
 * go by key name, with lines unrolled oldest first, so ring positions do not matter there.
 */
#include "timedomain/time_domain_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/math_constants.h"
#include "timedomain/time_series.h"

namespace lumo {

namespace {

using Complex = TimeDomainModel::Complex;

// Complex products written out: the library's operator handles infinities through a call per product.
inline Complex mul(const Complex& a, const Complex& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// A NaN part differs from 0 and so counts as nonzero: such a value is processed, not skipped as
// silence.
inline bool nonzero(const Complex& z) { return z.real() != 0 || z.imag() != 0; }

// Six significant digits, for messages and display; the text does not give back the exact double.
std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

std::string values_text(const std::vector<Complex>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); i++) {
        if (i) text += ", ";
        text += complex_text(values[i]);
    }
    return text + "]";
}

// The residues of an element, r_0..r_F (missing values zero).
const ComplexVector* element_residues(const PoleResidueMatrix& matrix, const TimeDomainPath& path) {
    // The pointer leads into the matrix's own map, so it is for use at once, not for keeping.
    auto found = matrix.residues.find({path.input_name, path.output_name});
    return found == matrix.residues.end() ? nullptr : &found->second;
}

}  // namespace

// A ratio of 2.5 rounds to 3, is too far from it to count as whole, and so gives 2 steps and a
// fraction of 0.5. A ratio that is not finite gives no delay.
DelaySplit split_delay(double delay, double time_step) {
    DelaySplit split;
    const double r = delay / time_step;
    if (!std::isfinite(r)) return split;
    // Far beyond any line length: refused by the caller without a conversion out of range.
    if (r > 4e18) {
        // 2^62 is far above TIME_DOMAIN_MAX_LINES, and line_length can still add 2 to it without
        // wrapping.
        split.steps = uint64_t(1) << 62;
        return split;
    }
    const double c = std::round(r);
    // Division leaves rounding errors: 0.3 / 0.1 gives 2.9999999999999996, which has to count as 3
    // steps, not as 2 and a fraction that would need cubic interpolation. The margin grows with
    // the count, but stays at 1e-9 for ratios below one.
    if (std::fabs(r - c) <= std::max(c, 1.0) * 1e-9) {
        // The sign is tested before the cast, because converting a negative double to an unsigned
        // integer is undefined.
        split.steps = c > 0 ? static_cast<uint64_t>(c) : 0;
    } else if (r > 0) {
        const double whole = std::floor(r);
        split.steps = static_cast<uint64_t>(whole);
        split.fraction = r - whole;
    }
    return split;
}

// The weights sum to 1, so a constant passes unchanged. A fraction of 0.5 gives -0.0625, 0.5625,
// 0.5625, -0.0625 in the cubic case; 0.25 gives 0.75 and 0.25 in the linear one.
std::array<double, 4> delay_weights(const DelaySplit& split) {
    const double f = split.fraction;
    if (f == 0) return {1.0, 0.0, 0.0, 0.0};
    // The cubic would need the output of steps - 1 steps ago, which lies in the future when there
    // is no whole step.
    if (split.steps == 0) return {1.0 - f, f, 0.0, 0.0};
    // The four points sit at 0, 1, 2 and 3, newest first. Adding 1 puts the target between the
    // middle two.
    const double t = f + 1;
    return {-(t - 1) * (t - 2) * (t - 3) / 6, t * (t - 2) * (t - 3) / 2, -t * (t - 1) * (t - 3) / 2,
            t * (t - 1) * (t - 2) / 6};
}

// The line must reach back to the oldest output that is read: steps for a whole delay, steps + 2
// for the cubic, one for the linear case. A delay of 3.5 steps therefore takes 5 slots.
uint64_t TimeDomainPath::line_length() const {
    if (fraction == 0) return steps;
    return steps > 0 ? steps + 2 : 1;
}

uint32_t TimeDomainPath::kind() const {
    if (fraction == 0) return 0;
    return steps > 0 ? 4 : 2;
}

// The cubic already uses the output of steps - 1 steps ago, so the input shows one step earlier
// than the whole steps suggest. With 1.5 steps the result is 0: the output depends on the input of
// the same step, which direct_matrix relies on.
uint64_t TimeDomainPath::delay() const { return fraction > 0 && steps > 0 ? steps - 1 : steps; }

TimeDomainModel::TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix)
    : BaseType(TimeDomainModelType), pole_residue_matrix(std::move(matrix)) {
    // An empty matrix replaces null, so the other methods can dereference the pointer without a
    // check.
    if (!pole_residue_matrix) pole_residue_matrix = std::make_shared<PoleResidueMatrix>();
    build_paths();
}

std::shared_ptr<TimeDomainModel> TimeDomainModel::create(std::shared_ptr<PoleResidueMatrix> matrix,
                                                         double time_step, ErrorHandler& error) {
    auto model = std::make_shared<TimeDomainModel>(std::move(matrix));
    // A time step of 0 equals the starting value and is accepted at once; such a model cannot be
    // stepped until a nonzero one is set.
    if (!model->set_time_step(time_step, error)) return nullptr;
    return model;
}

std::shared_ptr<TimeDomainModel> TimeDomainModel::create(std::shared_ptr<PoleResidueMatrix> matrix,
                                                         double time_step, const ModelStateMap& state,
                                                         const ModelOutputMap& output, ErrorHandler& error) {
    auto model = create(std::move(matrix), time_step, error);
    // Restoring has to come after the time step: until then each line has length 0 and the saved
    // outputs would be dropped.
    if (model) model->restore_state(state, output);
    return model;
}

// The position of a key in the sorted, duplicate-free list is its index for inputs and outputs
// alike. Time step and coefficients are not touched here.
void TimeDomainModel::build_paths() {
    const PoleResidueMatrix& matrix = *pole_residue_matrix;
    pole_count = matrix.poles.size();
    keys.clear();
    key_index.clear();
    for (const auto& [key, values] : matrix.residues) {
        keys.push_back(key.first);
        keys.push_back(key.second);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (std::size_t k = 0; k < keys.size(); k++) key_index[keys[k]] = k;
    // The extra slot per key holds its last input, which the first-order hold needs at the next
    // step.
    const std::size_t width = (pole_count + 1) * keys.size();
    port_state.assign(width, Complex{});
    scratch_state.assign(width, Complex{});
    port_active.assign(keys.size(), 0);
    scratch_active.assign(keys.size(), 0);
    paths.clear();
    for (const auto& [key, values] : matrix.residues) {
        // An element with only zero residues gets no path, but its keys stay in the list and keep
        // their places among the inputs and outputs.
        if (std::none_of(values.begin(), values.end(), nonzero)) continue;
        TimeDomainPath path;
        path.input = key_index[key.first];
        path.output = key_index[key.second];
        path.input_name = key.first;
        path.output_name = key.second;
        paths.push_back(std::move(path));
    }
    // The step jumps over a run of paths that share a silent input, so paths of one input must be
    // neighbours.
    std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.input < b.input; });
    // With no delay split yet each line has length 0; the single slot per path only keeps the
    // buffer in line with the stride.
    delay_stride = 1;
    delay_position.assign(paths.size(), 0);
    delay_buffer.assign(paths.size(), Complex{});
    update_native_data();
}

// All that can be refused is worked out in local variables first, and members change only after
// the last check, so a refusal leaves the model as it was. The pole states are kept across a
// change of step.
bool TimeDomainModel::set_time_step(double value, ErrorHandler& error) {
    const double old = time_step;
    if (value == old) return true;
    if (!std::isfinite(value)) {
        error.set_error("The time step of a time-domain model must be finite.");
        return false;
    }
    const PoleResidueMatrix& matrix = *pole_residue_matrix;
    const std::size_t F = pole_count;
    std::vector<Complex> next(3 * F, Complex{});
    std::vector<DelaySplit> splits(paths.size());
    uint64_t stride = 1;
    if (value != 0) {
        // S is the length of a step in the units of the poles, so that p * S is the exponent by
        // which a pole's state decays in one step.
        const double S = value * TWO_PI / matrix.frequency_scaling;
        for (std::size_t n = 0; n < F; n++) {
            // The matrix is shared and may have lost poles since the paths were built; a missing
            // one reads as zero and is refused below.
            const Complex p = n < matrix.poles.size() ? matrix.poles[n] : Complex{};
            const Complex z = p * S;
            const Complex a = std::exp(z);
            const Complex pz = p * z;
            // b weighs the new input and c the previous one. For p = -1 and S = 1, a is 0.368, b
            // 0.368 and c 0.264. Their sum b + c equals (a - 1) / p, here 0.632, so a constant
            // input of 1 settles at -1 / p = 1.
            const Complex b = (a - 1.0 - z) / pz;
            const Complex c = (a * (z - 1.0) + 1.0) / pz;
            // The product is tested as well as the results, because a tiny pole can underflow to
            // zero there. The finite tests also catch an exponential that overflows.
            if (!nonzero(pz) || !std::isfinite(b.real()) || !std::isfinite(b.imag()) || !std::isfinite(c.real()) ||
                !std::isfinite(c.imag()) || !std::isfinite(a.real()) || !std::isfinite(a.imag())) {
                error.set_error("Pole " + std::to_string(n) + " (" + complex_text(p) +
                                ") cannot be discretised for a time step of " + number_text(value) +
                                " s: time-domain models need non-zero, finite poles.");
                return false;
            }
            next[n] = a;
            next[F + n] = b;
            next[2 * F + n] = c;
        }
        for (std::size_t i = 0; i < paths.size(); i++) {
            const TimeDomainPath& path = paths[i];
            auto delay = matrix.delays.find({path.input_name, path.output_name});
            splits[i] = split_delay(delay == matrix.delays.end() ? 0.0 : delay->second, value);
            // The probe gives the new line length while the real path keeps its old split until
            // nothing can fail any more.
            TimeDomainPath probe;
            probe.steps = splits[i].steps;
            probe.fraction = splits[i].fraction;
            // Steps beyond the bound are refused below without adding up to an overflow.
            stride = std::max(stride, std::min(probe.line_length(), TIME_DOMAIN_MAX_LINES + 1));
        }
        // Dividing the bound avoids a product that could wrap. With 4 paths each line may have
        // 2^20 slots. A stride capped at the bound plus one fails for any number of paths.
        if (stride > TIME_DOMAIN_MAX_LINES / std::max<std::size_t>(paths.size(), 1)) {
            error.set_error("The delay lines of this time-domain model would hold more than " +
                            std::to_string(TIME_DOMAIN_MAX_LINES) + " values at a time step of " + number_text(value) +
                            " s.");
            return false;
        }
    }
    time_step = value;
    coefficients = std::move(next);
    if (value == 0) {
        // The paths keep their split and the lines their contents.
        update_native_data();
        return true;
    }
    std::vector<Complex> buffer(paths.size() * stride, Complex{});
    for (std::size_t i = 0; i < paths.size(); i++) {
        TimeDomainPath& path = paths[i];
        // The old length has to be read before the split is overwritten; k below is the new one.
        const uint64_t n = path.line_length();
        path.steps = splits[i].steps;
        path.fraction = splits[i].fraction;
        path.weights = delay_weights(splits[i]);
        const uint64_t k = path.line_length();
        Complex* line = buffer.data() + i * stride;
        // Coming from a time step of 0 there is no old spacing to resample from, so the lines
        // start as zeros.
        if (old > 0 && delay_stride != 0 && n > 0) {
            // The old line oldest first, resampled at the new step.
            const Complex* row = delay_buffer.data() + i * delay_stride;
            auto v = [&](uint64_t j) { return row[(delay_position[i] + j) % n]; };
            for (uint64_t j = 0; j < k; j++) {
                // q is the place of new slot j on the old line. When the step is halved, slots 0,
                // 1 and 2 read places 0, 0.5 and 1, so with two or more old values slot 1 is the
                // mean of the two oldest. Places past the end repeat the newest value.
                const double q = static_cast<double>(j) * value / old;
                const double c = std::floor(q);
                const double g = q - c;
                // Compared as doubles first, so the casts below only see values within the old
                // line.
                if (c >= static_cast<double>(n)) line[j] = v(n - 1);
                else if (static_cast<uint64_t>(c) == n - 1) line[j] = v(n - 1);
                else line[j] = (1 - g) * v(static_cast<uint64_t>(c)) + g * v(static_cast<uint64_t>(c) + 1);
            }
        }
        // The resampled line was written oldest first from slot 0, so that is where the ring
        // starts.
        delay_position[i] = 0;
    }
    // Stride and buffer are replaced together and only after the loop, which still reads the old
    // line through the old stride.
    delay_stride = stride;
    delay_buffer = std::move(buffer);
    update_native_data();
    return true;
}

// Regroups the coefficients from all a, all b, all c into one triple per pole, so the inner loop
// reads neighbouring memory. The residues are copied too, so a change made in the matrix reaches
// the step only after the next call.
void TimeDomainModel::update_native_data() {
    const std::size_t F = pole_count;
    pole_coefficients.assign(3 * F, Complex{});
    if (coefficients.size() == 3 * F)
        for (std::size_t n = 0; n < F; n++) {
            pole_coefficients[3 * n] = coefficients[n];
            pole_coefficients[3 * n + 1] = coefficients[F + n];
            pole_coefficients[3 * n + 2] = coefficients[2 * F + n];
        }
    native_paths.clear();
    path_residues.assign((F + 1) * paths.size(), Complex{});
    for (std::size_t i = 0; i < paths.size(); i++) {
        const TimeDomainPath& path = paths[i];
        NativePathRecord record{};
        record.input = static_cast<uint32_t>(path.input);
        record.output = static_cast<uint32_t>(path.output);
        // The bound checked in set_time_step keeps lengths well within 32 bits.
        record.length = static_cast<uint32_t>(path.line_length());
        record.residue_offset = static_cast<uint32_t>((F + 1) * i);
        record.kind = path.kind();
        for (int w = 0; w < 4; w++) record.weights[w] = path.weights[w];
        native_paths.push_back(record);
        // A short residue list leaves its remaining terms zero, and values past F + 1 are ignored.
        if (const ComplexVector* residues = element_residues(*pole_residue_matrix, path))
            std::copy_n(residues->begin(), std::min(F + 1, residues->size()), path_residues.begin() + (F + 1) * i);
    }
}

// Both arrays hold one value per key and must not overlap, because the outputs are cleared before
// the inputs are read. It does not check the time step; without one the coefficients are zero or
// stale-free zeros only.
void TimeDomainModel::step(const Complex* inputs, Complex* outputs, bool update_state) {
    const std::size_t K = keys.size();
    const std::size_t F = pole_count;
    const std::size_t width = F + 1;
    Complex* states = port_state.data();
    uint8_t* active = port_active.data();
    if (!update_state) {
        // A trial step works on copies, which were sized when the paths were built, so nothing is
        // allocated here.
        std::copy(port_state.begin(), port_state.end(), scratch_state.begin());
        std::copy(port_active.begin(), port_active.end(), scratch_active.begin());
        states = scratch_state.data();
        active = scratch_active.data();
    }
    for (std::size_t k = 0; k < K; k++) outputs[k] = Complex{};
    const Complex* coefficient = pole_coefficients.data();
    for (std::size_t k = 0; k < K; k++) {
        const Complex u = inputs[k];
        Complex* s = states + k * width;
        if (active[k]) {
            // The previous input is taken before its slot is overwritten below; each state becomes
            // a * s + b * u + c * x.
            const Complex x = s[F];
            for (std::size_t n = 0; n < F; n++) {
                const Complex* abc = coefficient + 3 * n;
                s[n] = mul(abc[0], s[n]) + mul(abc[1], u) + mul(abc[2], x);
            }
            s[F] = u;
        } else if (nonzero(u)) {
            // States and last input of a silent key are still zero, so only the b term remains.
            // From here on the key stays active until a reset, since its states ring on after the
            // input returns to zero.
            for (std::size_t n = 0; n < F; n++) s[n] = mul(coefficient[3 * n + 1], u);
            s[F] = u;
            active[k] = 1;
        }
    }
    const std::size_t P = native_paths.size();
    const Complex* residues = path_residues.data();
    for (std::size_t i = 0; i < P;) {
        const NativePathRecord& path = native_paths[i];
        // A skipped path adds nothing, and its delay line is neither read nor moved.
        if (!active[path.input]) {
            // Every path of a silent input is skipped.
            const uint32_t input = path.input;
            while (i < P && native_paths[i].input == input) i++;
            continue;
        }
        const Complex* s = states + path.input * width;
        const Complex* r = residues + path.residue_offset;
        // s[F] already holds this step's input, so r[F] is the direct term; the pole terms are
        // added to it.
        double yr = r[F].real() * s[F].real() - r[F].imag() * s[F].imag();
        double yi = r[F].real() * s[F].imag() + r[F].imag() * s[F].real();
        for (std::size_t n = 0; n < F; n++) {
            yr += r[n].real() * s[n].real() - r[n].imag() * s[n].imag();
            yi += r[n].real() * s[n].imag() + r[n].imag() * s[n].real();
        }
        const Complex y(yr, yi);
        const uint64_t L = path.length;
        Complex& out = outputs[path.output];
        if (L == 0) {
            out += y;
        } else {
            // The index i is shared by the records, the ring positions and the rows of the buffer,
            // which therefore have to keep the same order.
            Complex* line = delay_buffer.data() + i * delay_stride;
            const uint64_t j = delay_position[i];
            const double* w = path.weights;
            if (path.kind == 0) {
                // Slot j is the oldest and holds the output of exactly L steps ago.
                out += line[j];
            } else if (path.kind == 2) {
                out += w[0] * y + w[1] * line[j];
            } else {
                auto at = [&](uint64_t offset) {
                    // The offset counts from the oldest slot, so the value is L - offset steps
                    // old. One subtraction is enough to wrap, as offsets stay below 4 and a cubic
                    // line has at least 3 slots.
                    const uint64_t slot = j + offset;
                    return line[slot >= L ? slot - L : slot];
                };
                // With one whole step the line holds only the outputs of 1 to 3 steps ago, and the
                // newest point needed is the present y.
                const Complex Y = L == 3 ? y : at(3);
                out += w[0] * Y + w[1] * at(2) + w[2] * at(1) + w[3] * line[j];
            }
            if (update_state) {
                // The oldest slot is overwritten only after it was read above; the next slot then
                // becomes the oldest.
                line[j] = y;
                delay_position[i] = j + 1 == L ? 0 : j + 1;
            }
        }
        i++;
    }
}

// Clears only the signal memory; time step, coefficients and delay splits stay valid.
void TimeDomainModel::reset() {
    std::fill(port_state.begin(), port_state.end(), Complex{});
    std::fill(delay_buffer.begin(), delay_buffer.end(), Complex{});
    std::fill(delay_position.begin(), delay_position.end(), 0);
    std::fill(port_active.begin(), port_active.end(), 0);
}

// Silent keys are left out, so they are silent again after restore_state.
ModelStateMap TimeDomainModel::state() const {
    ModelStateMap result;
    const std::size_t width = pole_count + 1;
    for (std::size_t k = 0; k < keys.size(); k++)
        if (port_active[k])
            result.emplace(keys[k], std::vector<Complex>(port_state.begin() + k * width,
                                                         port_state.begin() + (k + 1) * width));
    return result;
}

// Each path gets an entry, with an empty line when it has no delay; in that case the loop and its
// modulo by L never run.
ModelOutputMap TimeDomainModel::output() const {
    ModelOutputMap result;
    for (std::size_t i = 0; i < paths.size(); i++) {
        const uint64_t L = paths[i].line_length();
        std::vector<Complex> line(L);
        const Complex* row = delay_buffer.data() + i * delay_stride;
        for (uint64_t j = 0; j < L; j++) line[j] = row[(delay_position[i] + j) % L];
        result.emplace(ElementKey(paths[i].input_name, paths[i].output_name), std::move(line));
    }
    return result;
}

// Lines are matched to the current lengths, so the time step must be set before. Unknown keys are
// ignored and overlong vectors cut.
void TimeDomainModel::restore_state(const ModelStateMap& saved_state, const ModelOutputMap& saved_output) {
    // Whatever the saved maps do not mention has to be zero, not left from before.
    reset();
    const std::size_t width = pole_count + 1;
    for (const auto& [key, values] : saved_state) {
        auto found = key_index.find(key);
        if (found == key_index.end()) continue;
        const std::size_t k = found->second;
        std::copy_n(values.begin(), std::min(width, values.size()), port_state.begin() + k * width);
        port_active[k] = 1;
    }
    for (std::size_t i = 0; i < paths.size(); i++) {
        const uint64_t L = paths[i].line_length();
        if (L == 0) continue;
        auto found = saved_output.find({paths[i].input_name, paths[i].output_name});
        if (found == saved_output.end()) continue;
        const uint64_t copied = std::min<uint64_t>(L, found->second.size());
        std::copy_n(found->second.begin(), copied, delay_buffer.begin() + i * delay_stride);
        // A short line is taken as the most recent outputs. With 3 values for 5 slots the position
        // becomes 3, so the two zero slots are read first as the oldest. A full line wraps to 0.
        delay_position[i] = copied % L;
    }
}

std::vector<TimeDomainModel::PathDelay> TimeDomainModel::path_delays() const {
    std::vector<PathDelay> result;
    for (const TimeDomainPath& path : paths) result.push_back({path.input, path.output, path.delay()});
    return result;
}

std::vector<TimeDomainModel::PathSplit> TimeDomainModel::delay_split() const {
    std::vector<PathSplit> result;
    for (const TimeDomainPath& path : paths) result.push_back({path.input, path.output, path.steps, path.fraction});
    return result;
}

// Only b multiplies the present input, so the same-step gain of a path is r_F plus the sum of r_n
// * b_n. Interpolated paths scale it by their first weight, the share of the present output.
std::vector<Complex> TimeDomainModel::direct_matrix() const {
    if (time_step == 0) return {};
    const std::size_t K = keys.size();
    const std::size_t F = pole_count;
    std::vector<Complex> result(K * K, Complex{});
    for (std::size_t i = 0; i < paths.size(); i++) {
        const TimeDomainPath& path = paths[i];
        if (path.delay() != 0) continue;
        const Complex* r = path_residues.data() + (F + 1) * i;
        Complex term = r[F];
        for (std::size_t n = 0; n < F; n++) term += r[n] * pole_coefficients[3 * n + 1];
        result[path.output * K + path.input] += term * (path.fraction != 0 ? path.weights[0] : 1.0);
    }
    return result;
}

bool TimeDomainModel::stateless() const {
    // Before a first time step each line has length 0, which alone would look stateless.
    if (time_step == 0 || pole_count != 0) return false;
    return std::all_of(paths.begin(), paths.end(), [](const auto& path) { return path.line_length() == 0; });
}

// Lines are compared from their oldest slot, so equal contents at different ring positions match.
// The active flags are not compared: an active key with zero states equals a silent one.
bool TimeDomainModel::operator==(const TimeDomainModel& other) const {
    if (this == &other) return true;
    if (!(*pole_residue_matrix == *other.pole_residue_matrix)) return false;
    if (coefficients.size() != other.coefficients.size() || port_state.size() != other.port_state.size() ||
        delay_buffer.size() != other.delay_buffer.size() || keys.size() != other.keys.size() ||
        paths.size() != other.paths.size())
        return false;
    // Written as a negated test so that a NaN makes the models differ.
    if (!(std::fabs(time_step - other.time_step) <= TIME_DOMAIN_MODEL_TOLERANCE)) return false;
    // The distance is absolute. From 0.5 upwards neighbouring doubles lie further apart than this,
    // so larger values must match exactly.
    auto close = [](const Complex& a, const Complex& b) { return std::abs(a - b) <= TIME_DOMAIN_MODEL_TOLERANCE; };
    for (std::size_t i = 0; i < coefficients.size(); i++)
        if (!close(coefficients[i], other.coefficients[i])) return false;
    for (std::size_t i = 0; i < port_state.size(); i++)
        if (!close(port_state[i], other.port_state[i])) return false;
    for (std::size_t i = 0; i < paths.size(); i++) {
        const uint64_t L = paths[i].line_length();
        if (L != other.paths[i].line_length()) return false;
        const Complex* a = delay_buffer.data() + i * delay_stride;
        const Complex* b = other.delay_buffer.data() + i * other.delay_stride;
        for (uint64_t j = 0; j < L; j++)
            if (!close(a[(delay_position[i] + j) % L], b[(other.delay_position[i] + j) % L])) return false;
    }
    return true;
}

std::string TimeDomainModel::str(bool repr) const {
    if (!repr)
        return "Time-domain model with " + std::to_string(pole_count) + " poles and " +
               std::to_string(pole_residue_matrix->ports.size() + pole_residue_matrix->ports3d.size()) + " ports";
    std::string text = "TimeDomainModel(pole_residue_matrix=" + pole_residue_matrix->str(true) + ", state={";
    bool first = true;
    for (const auto& [key, values] : state()) {
        text += (first ? "" : ", ") + key + ": " + values_text(values);
        first = false;
    }
    text += "}, output={";
    first = true;
    for (const auto& [key, values] : output()) {
        text += (first ? "('" : ", ('") + key.first + "', '" + key.second + "'): " + values_text(values);
        first = false;
    }
    return text + "}, time_step=" + number_text(time_step) + ")";
}

// Returns 0 on success and 1 on failure. A null context fails without a message, as there is no
// model to hold one; a successful step does not clear an earlier message.
extern "C" int64_t time_domain_model_native_step(NativeComplex* inputs, NativeComplex* outputs, int64_t,
                                                 uint8_t update_state, uint8_t, void* context, double*,
                                                 NativeComplex*) {
    auto* model = static_cast<TimeDomainModel*>(context);
    if (!model) return 1;
    if (model->time_step == 0) {
        model->native_error = "Time-stepping requires setting 'time_step' non zero.";
        return 1;
    }
    model->step(inputs, outputs, update_state != 0);
    return 0;
}

}  // namespace lumo
