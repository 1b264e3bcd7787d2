// Built-in kernels that couple optical and electrical signals: modulators (keys 0 and 1 the optical ports,
// key 2 the drive, of which only the real part is read) and photodetectors (key 0 optical input, key 1
// electrical output). Each reads its state array through the struct of its slots; cN is cstate slot N.

#include <algorithm>
#include <cmath>

#include "timedomain/kernel_slots.h"
#include "timedomain/native_kernels.h"

namespace lumo::kernel {

namespace {

inline double re(const NativeComplex& z) { return z.real(); }

// First-order smoothing of a scaled drive: (1 - a) k x + a v_prev.
inline double filtered_drive(double x, double scale, double smoothing, double memory) {
    // The weight falls on the remembered value, so a smoothing of 0 passes the scaled drive
    // straight through and values near 1 react slowly. With scale * x = 2, smoothing 0.75 and
    // memory 1 the result is 0.25 * 2 + 0.75 * 1 = 1.25. The caller stores the result back as the
    // next memory, and does so only on an updating step.
    return (1 - smoothing) * scale * x + smoothing * memory;
}

// A ring of L pairs in cstate with its index slot: the pair at the index (false for an index outside it).
bool ring_pair(double index_slot, int64_t length, NativeComplex* pairs, NativeComplex*& pair) {
    // Checked on every step because the pointer below is formed straight from the slot. A NaN
    // index rounds to INT64_MIN and fails the range test like any other bad one.
    const int64_t index = slot_int(index_slot);
    if (!slot_in_range(index, length)) return false;
    pair = pairs + 2 * index;
    return true;
}

// Overwrites the pair that ring_pair just located, then moves the index on, so a pair is read
// again exactly `length` steps after it was written. With length 3, a pair stored at index 0 is
// followed by stores at 1 and 2, and fmod(2 + 1, 3) = 0 brings it up for reading. The caller must
// copy the old pair out first, since it is lost here.
void ring_store(double& index_slot, int64_t length, NativeComplex* pair, NativeComplex a, NativeComplex b) {
    pair[0] = a;
    pair[1] = b;
    index_slot = std::fmod(index_slot + 1, double(length));
}

// A ring length slot (0 for none) whose L pairs fit the cstate array and whose index lies in the ring.
bool delay_ring_layout(const char* kernel, const NativeStep& step, std::size_t length_slot, std::size_t index_slot,
                 std::size_t cstate_offset, std::string& problem) {
    const int64_t length = slot_int(step.state[length_slot]);
    // Bounding the length by the array size comes before the multiplication by 2 below, so that
    // the product cannot overflow. The negative test also catches INT64_MIN from a NaN slot.
    if (length < 0 || uint64_t(length) > step.cstate_size) return invalid_slot(kernel, "ring length", length_slot, problem);
    // Without a ring the index slot has no meaning and is not checked.
    if (length == 0) return true;
    // Two complex values per ring place: offset 0 and length 3 need 6 cstate entries.
    if (!needs_cstate(kernel, cstate_offset + 2 * length, step, problem)) return false;
    return slot_in_range(slot_int(step.state[index_slot]), length) || invalid_slot(kernel, "ring index", index_slot, problem);
}

// The state of "phase_mod"; cstate a ring of ring_length input pairs.
struct PhaseModSlots {
    // Members are matched to slots by position alone, so moving one changes which number of the
    // state array it reads. The assertion after the struct checks the count, not the order.
    double drive_scale;
    double smoothing;
    double phase_offset;
    double loss;
    double phase[3];          // polynomial of the drive, linear to cubic term
    double loss_exponent[3];  // decimal, polynomial of the drive from the constant term
    double ring_length;       // 0 for none
    double drive_memory;
    double ring_index;
};
static_assert(SLOT_COUNT<PhaseModSlots> == 13);

}  // namespace

// The drive acts on light as it leaves: the ring delays the raw input pair, and the factor T of
// the present drive is applied to the delayed pair. With update 0 the outputs are computed but
// drive memory and ring stay as they were, so the same step can be evaluated repeatedly. A bad
// ring index returns before any output or state is written.
int64_t phase_mod(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                  NativeComplex* c) {
    PhaseModSlots& m = state_slots<PhaseModSlots>(s);
    const double v = filtered_drive(re(in[2]), m.drive_scale, m.smoothing, m.drive_memory);
    // Horner form of a decimal exponent: a polynomial value of -0.1 gives a factor of about 0.794,
    // and 0 gives 1.
    const double g = std::pow(10.0, (m.loss_exponent[2] * v + m.loss_exponent[1]) * v + m.loss_exponent[0]);
    // The polynomial has no constant term, so at zero drive the phase is exactly phase_offset.
    const double b = ((m.phase[2] * v + m.phase[1]) * v + m.phase[0]) * v + m.phase_offset;
    // Capping g at 1 keeps the drive-dependent part from amplifying the field. The fixed loss is a
    // field exponent, so power falls by exp(-2 * loss).
    const NativeComplex T = std::min(g, 1.0) * std::exp(NativeComplex(-m.loss, b));
    const int64_t length = slot_int(m.ring_length);
    // Without a ring the pair is the present input, which lets the code below treat both cases
    // alike.
    NativeComplex* pair = in;
    if (m.ring_length > 0 && !ring_pair(m.ring_index, length, c, pair)) return KERNEL_SLOT_OUT_OF_RANGE;
    // Copies, because `pair` may point into the ring that ring_store overwrites below.
    const NativeComplex p0 = pair[0], p1 = pair[1];
    // The inputs are copied before the first output is written, so the result holds even if `in`
    // and `out` are the same array.
    const NativeComplex i0 = in[0], i1 = in[1];
    // The ports cross over: what entered at key 1 leaves at key 0 and the reverse, both with the
    // same factor.
    out[0] = T * p1;
    out[1] = T * p0;
    out[2] = 0;
    if (update) {
        m.drive_memory = v;
        if (m.ring_length > 0) ring_store(m.ring_index, length, pair, i0, i1);
    }
    return 0;
}

bool phase_mod_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    // The order matters: && stops at the first failure, so the ring slots are read only once the
    // state array is known to hold them.
    return needs_keys("phase_mod", 3, keys, problem) &&
           needs_state("phase_mod", SLOT_COUNT<PhaseModSlots>, step, problem) &&
           delay_ring_layout("phase_mod", step, LUMORA_SLOT_OF(PhaseModSlots, ring_length),
                             LUMORA_SLOT_OF(PhaseModSlots, ring_index), 0, problem);
}

namespace {

// The state of "amplitude_mod".
struct AmplitudeModSlots {
    double drive_scale;
    double smoothing;
    double amplitude[4];      // polynomial of the drive from the constant term
    double loss_exponent[3];  // decimal, polynomial of the drive from the constant term
    double largest_amplitude;
    double smallest_amplitude;
    double chirp;
    double drive_memory;
};
static_assert(SLOT_COUNT<AmplitudeModSlots> == 13);

}  // namespace

int64_t amplitude_mod(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                      NativeComplex*) {
    AmplitudeModSlots& m = state_slots<AmplitudeModSlots>(s);
    const double v = filtered_drive(re(in[2]), m.drive_scale, m.smoothing, m.drive_memory);
    double A = ((m.amplitude[3] * v + m.amplitude[2]) * v + m.amplitude[1]) * v + m.amplitude[0];
    const double g = std::pow(10.0, (m.loss_exponent[2] * v + m.loss_exponent[1]) * v + m.loss_exponent[0]);
    // The extra loss can only reduce the amplitude; a factor of 1 or more is ignored.
    if (g < 1) A *= g;
    // The lower bound is applied first and the upper one last, so the largest amplitude wins if
    // the two bounds conflict.
    const double l = std::min(m.largest_amplitude, std::max(A, m.smallest_amplitude));
    // The phase follows the logarithm of the amplitude relative to its maximum and is zero at full
    // transmission. With chirp 2 and l at half the maximum it is -2 * ln(0.5), about 1.386 rad. An
    // amplitude of 0 or less is turned into zero transmission, which keeps it away from the
    // logarithm.
    const NativeComplex T =
        l > 0 ? l * std::exp(NativeComplex(0, -m.chirp * std::log(l / m.largest_amplitude))) : NativeComplex(0);
    const NativeComplex i0 = in[0], i1 = in[1];
    out[0] = T * i1;
    out[1] = T * i0;
    out[2] = 0;
    if (update) m.drive_memory = v;
    return 0;
}

bool amplitude_mod_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    return needs_keys("amplitude_mod", 3, keys, problem) &&
           needs_state("amplitude_mod", SLOT_COUNT<AmplitudeModSlots>, step, problem);
}

namespace {

// The state of "mzm", arms A and B.
struct MzmSlots {
    double drive_scale;
    double smoothing;
    double bias_phase;
    double phase[3];          // polynomial of the drive, linear to cubic term
    double loss_exponent[3];  // decimal, polynomial of the drive from the constant term
    double weight_b;
    double weight_a;
    double dual_drive;  // flag: key 3 drives arm A
    double memory_b;
    double memory_a;
};
static_assert(SLOT_COUNT<MzmSlots> == 14);

}  // namespace

// Each arm filters its drive, turns it into a phase and an amplitude, and the two arm fields are
// summed. Arm A takes the phase polynomial with a minus sign and arm B with a plus sign, so a
// single drive pushes the arms in opposite directions. With a linear coefficient of 0.5 and a
// filtered drive v, the phases are -0.5v and 0.5v + bias_phase, a difference of v + bias_phase.
int64_t mzm(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
            NativeComplex*) {
    MzmSlots& m = state_slots<MzmSlots>(s);
    const bool dual = slot_flag(m.dual_drive);
    const double d = m.drive_scale * re(in[2]);
    // Both drives share one scale; with a single drive, arm A gets the same value as arm B.
    const double drive_a = dual ? m.drive_scale * re(in[3]) : d;
    const double a = m.smoothing * m.memory_a + (1 - m.smoothing) * drive_a;
    const double phase_a = -((m.phase[2] * a + m.phase[1]) * a + m.phase[0]) * a;
    const double ra =
        std::min(std::pow(10.0, (m.loss_exponent[2] * a + m.loss_exponent[1]) * a + m.loss_exponent[0]), 1.0) *
        m.weight_a;
    const double g = (1 - m.smoothing) * d + m.smoothing * m.memory_b;
    // The bias enters this arm alone, so it sets the difference between the arms at zero drive.
    const double phase_b = ((m.phase[2] * g + m.phase[1]) * g + m.phase[0]) * g + m.bias_phase;
    const double rb =
        std::min(std::pow(10.0, (m.loss_exponent[2] * g + m.loss_exponent[1]) * g + m.loss_exponent[0]), 1.0) *
        m.weight_b;
    // The arms add as fields, not powers: equal amplitudes with phases pi apart cancel.
    const NativeComplex T = ra * std::exp(NativeComplex(0, phase_a)) + rb * std::exp(NativeComplex(0, phase_b));
    const NativeComplex i0 = in[0], i1 = in[1];
    out[0] = T * i1;
    out[1] = T * i0;
    out[2] = 0;
    // Key 3 exists only in dual drive, where the layout check asks for four keys.
    if (dual) out[3] = 0;
    if (update) {
        m.memory_b = g;
        m.memory_a = a;
    }
    return 0;
}

bool mzm_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    // The state size is checked before the keys here, because the number of keys depends on a flag
    // stored in the state.
    if (!needs_state("mzm", SLOT_COUNT<MzmSlots>, step, problem)) return false;
    return needs_keys("mzm", slot_flag(step.state[LUMORA_SLOT_OF(MzmSlots, dual_drive)]) ? 4 : 3, keys, problem);
}

namespace {

// The state of "terminated_mod", followed by response_length taps and response_length - 1 past drives (most
// recent first); cstate a ring of ring_length input pairs.
struct TerminatedModSlots {
    double drive_scale;
    double static_phase;
    double loss;
    double modulation;
    double quadratic;  // drive terms
    double cubic;
    double field_amplitude;
    double ring_length;  // 0 for none
    double ring_index;
    // Counts the taps; it also fixes where the past drives begin, so changing it on a live state
    // array moves that boundary.
    double response_length;
};
static_assert(SLOT_COUNT<TerminatedModSlots> == 10);

}  // namespace

// The drive is bent by a cubic polynomial, convolved with the response taps and then used as a
// phase, but only for light going from key 0 to key 1. Light in the other direction gets the
// static phase and the same loss. Optical input passes through the ring first, so the present
// drive meets the delayed light.
int64_t terminated_mod(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                       NativeComplex* c) {
    TerminatedModSlots& m = state_slots<TerminatedModSlots>(s);
    double u = m.drive_scale * re(in[2]);
    // Expands to u + quadratic * u^2 + cubic * u^3. The history holds this bent value, not the raw
    // drive.
    u = ((u * m.cubic + m.quadratic) * u + 1) * u;
    const int64_t taps = slot_int(m.response_length);
    // The taps and past drives are addressed from this count, and h[0] is read unconditionally, so
    // at least one tap must exist.
    if (taps < 1) return KERNEL_SLOT_OUT_OF_RANGE;
    const double* h = slots_after(m);
    double* past = slots_after(m) + taps;
    double d = h[0] * u;
    // past[0] is the drive of the previous updating step, hence the shift by one between tap and
    // history index.
    for (int64_t j = 1; j < taps; j++) d += h[j] * past[j - 1];
    const int64_t length = slot_int(m.ring_length);
    NativeComplex* pair = in;
    if (m.ring_length > 0 && !ring_pair(m.ring_index, length, c, pair)) return KERNEL_SLOT_OUT_OF_RANGE;
    const NativeComplex p0 = pair[0], p1 = pair[1];
    const NativeComplex i0 = in[0], i1 = in[1];
    out[0] = m.field_amplitude * std::exp(NativeComplex(-m.loss, m.static_phase)) * p1;
    out[1] = m.field_amplitude * std::exp(NativeComplex(-m.loss, m.modulation * d + m.static_phase)) * p0;
    out[2] = 0;
    if (update) {
        // With a single tap there is no history, and past[0] would lie beyond the required slots.
        if (taps > 1) {
            // Runs from the oldest entry down so that each value is moved before it is
            // overwritten. With 3 taps it does past[1] = past[0], after which past[0] takes u.
            for (int64_t j = taps - 2; j > 0; j--) past[j] = past[j - 1];
            past[0] = u;
        }
        if (m.ring_length > 0) ring_store(m.ring_index, length, pair, i0, i1);
    }
    return 0;
}

bool terminated_mod_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    const char* name = "terminated_mod";
    constexpr std::size_t head = SLOT_COUNT<TerminatedModSlots>;
    if (!needs_keys(name, 3, keys, problem) || !needs_state(name, head, step, problem)) return false;
    constexpr std::size_t taps_slot = LUMORA_SLOT_OF(TerminatedModSlots, response_length);
    const int64_t taps = slot_int(step.state[taps_slot]);
    // Limits the count before it is doubled below, which rules out overflow.
    if (taps < 1 || uint64_t(taps) > step.state_size) return invalid_slot(name, "response length", taps_slot, problem);
    // The head, `taps` taps and taps - 1 past drives: 3 taps need 10 - 1 + 6 = 15 slots.
    return needs_state(name, head - 1 + 2 * taps, step, problem) &&
           delay_ring_layout(name, step, LUMORA_SLOT_OF(TerminatedModSlots, ring_length),
                             LUMORA_SLOT_OF(TerminatedModSlots, ring_index), 0, problem);
}

namespace {

// The state of "electro_absorption_mod", followed by table_size drives then table_size absorptions; cstate a
// ring of ring_length output pairs.
struct AbsorptionModSlots {
    double field_amplitude;
    double chirp_factor;
    double bias;
    double smoothing;
    double responsivity;
    double drive_scale;
    double ring_length;  // 0 for none
    double ring_index;
    double drive_memory;
    double lowest_drive;  // seen
    double highest_drive;
    double table_size;
};
static_assert(SLOT_COUNT<AbsorptionModSlots> == 12);

}  // namespace

// Light is modulated on entry and then delayed: the ring holds pairs already multiplied by T,
// unlike phase_mod, whose ring holds raw input. The photocurrent at key 2 comes from the present
// input and does not go through the ring.
int64_t electro_absorption_mod(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*,
                               double* s, NativeComplex* c) {
    AbsorptionModSlots& m = state_slots<AbsorptionModSlots>(s);
    const double v0 = re(in[2]) * m.drive_scale + m.bias;
    const double v = m.smoothing > 0 ? v0 + m.smoothing * (m.drive_memory - v0) : v0;
    const int64_t n = slot_int(m.table_size);
    if (n < 1) return KERNEL_SLOT_OUT_OF_RANGE;
    // Extrapolation is off, so a drive beyond the table takes the absorption at its nearest end.
    // The drives in the table must ascend, since the segment is found by binary search.
    const double alpha = table_lookup(v, slots_after(m), n, false);
    // Alpha describes power, so the field gets half of it: alpha = 0.693 halves the power and
    // scales the field by about 0.707. The phase is the same half multiplied by chirp_factor.
    const NativeComplex T = m.field_amplitude * std::exp(NativeComplex(-alpha / 2, m.chirp_factor * alpha / 2));
    const NativeComplex y0 = T * in[0], y1 = T * in[1];
    const int64_t length = slot_int(m.ring_length);
    NativeComplex emitted[2] = {y0, y1};
    // Without a ring the freshly modulated pair is emitted at once.
    NativeComplex* pair = emitted;
    if (m.ring_length > 0 && !ring_pair(m.ring_index, length, c, pair)) return KERNEL_SLOT_OUT_OF_RANGE;
    const NativeComplex e0 = pair[0], e1 = pair[1];
    // Power from both directions counts, and 1 - exp(-alpha) is the share absorbed: about one half
    // for alpha = 0.693.
    const double absorbed =
        -(std::norm(in[0]) + std::norm(in[1])) * m.responsivity * (1 - std::exp(-alpha)) * m.drive_scale;
    out[0] = e1;
    out[1] = e0;
    out[2] = absorbed;
    if (update) {
        m.drive_memory = m.smoothing > 0 ? v0 + m.smoothing * (v - v0) : v0;
        if (m.ring_length > 0) ring_store(m.ring_index, length, pair, y0, y1);
        // Records the drive before the table clamps it, so a range wider than the table shows that
        // end values were used.
        m.lowest_drive = std::min(m.lowest_drive, v);
        m.highest_drive = std::max(m.highest_drive, v);
    }
    return 0;
}

bool electro_absorption_mod_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    const char* name = "electro_absorption_mod";
    constexpr std::size_t head = SLOT_COUNT<AbsorptionModSlots>;
    if (!needs_keys(name, 3, keys, problem) || !needs_state(name, head, step, problem)) return false;
    constexpr std::size_t size_slot = LUMORA_SLOT_OF(AbsorptionModSlots, table_size);
    const int64_t n = slot_int(step.state[size_slot]);
    // Keeps 2 * n in the next check from overflowing; a NaN size arrives as INT64_MIN and is
    // refused here too.
    if (n < 1 || uint64_t(n) > step.state_size) return invalid_slot(name, "table size", size_slot, problem);
    return needs_state(name, head + 2 * n, step, problem) &&
           delay_ring_layout(name, step, LUMORA_SLOT_OF(AbsorptionModSlots, ring_length),
                             LUMORA_SLOT_OF(AbsorptionModSlots, ring_index), 0, problem);
}

namespace {

// The state of "photodiode", followed by shaping_length noise taps, then shaping_length - 1 past draws (most
// recent first); c0 reflection.
struct PhotodiodeSlots {
    double output_divisor;
    double responsivity;
    double gain;
    double output_saturation;
    double current_saturation;
    double saturation_exponent;
    double dark_current;
    double thermal_noise;
    double smoothing;
    double bandwidth_divisor;
    double charge;
    double filter_mode;  // 1 first-order, 2 biquad, other none
    double filter[5];    // coefficients
    double filter_memory[2];
    double smoothed_current;
    double smoothed_valid;
    double noise_sample;  // the current one
    double shaping_length;
    double initialised;
    // Raw 64-bit integers kept in double slots. They must be copied as bits; arithmetic or
    // rounding on them would break the random sequence.
    double generator[2];  // seed and counter of standard_normal
};
static_assert(SLOT_COUNT<PhotodiodeSlots> == 26);

// Prepares the noise for the next evaluation: one white draw plus, when taps exist, a second
// independent draw sequence filtered by them. The counter therefore advances by 2 without shaping
// and by 4 with it, and a changed shaping length alters the whole later sequence.
void photodiode_noise_update(PhotodiodeSlots& p) {
    p.noise_sample = standard_normal(p.generator);
    const int64_t K = slot_int(p.shaping_length);
    if (K <= 0) return;
    const double a = standard_normal(p.generator);
    const double* taps = slots_after(p);
    double* past = slots_after(p) + K;
    double value = p.noise_sample + taps[0] * a;
    for (int64_t j = 1; j < K; j++) value += taps[j] * past[j - 1];
    p.noise_sample = value;
    if (K > 1) {
        // The oldest draw is dropped first, as in the drive history of terminated_mod.
        for (int64_t j = K - 2; j > 0; j--) past[j] = past[j - 1];
        past[0] = a;
    }
}

// Current saturation I / ((|I| / limit)^e + 1)^(1 / e).
inline double saturated(double current, double limit, double exponent) {
    // Small currents pass nearly unchanged and large ones approach the limit, with the sign kept.
    // For current 3, limit 4 and exponent 2 the result is 3 / sqrt(0.5625 + 1) = 2.4. The limit
    // must be positive, which both callers test, and the exponent must not be 0.
    return current / std::pow(std::pow(std::fabs(current) / limit, exponent) + 1, 1 / exponent);
}

}  // namespace

int64_t photodiode(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                   NativeComplex* c) {
    PhotodiodeSlots& p = state_slots<PhotodiodeSlots>(s);
    // The first call draws a noise sample even when update is 0. Afterwards new samples come only
    // with updates, so repeated evaluations of one step see the same noise.
    if (p.initialised == 0) {
        photodiode_noise_update(p);
        p.initialised = 1;
    }
    double I = p.responsivity * std::norm(in[0]);
    if (p.current_saturation > 0) I = saturated(I, p.current_saturation, p.saturation_exponent);
    // The shot noise follows a smoothed current. Before the first update there is nothing to
    // smooth from, so the present current is used. Here the smoothing weight belongs to the new
    // value, the opposite of filtered_drive.
    const double h = slot_flag(p.smoothed_valid) ? p.smoothed_current + p.smoothing * (I - p.smoothed_current) : I;
    const double sigma = std::sqrt(((h + p.dark_current) * 2 * p.charge + p.thermal_noise) * 0.5 / p.bandwidth_divisor);
    // h was taken before this line, so the noise does not feed back into its own level.
    I += sigma * p.noise_sample;
    const int64_t mode = slot_int(p.filter_mode);
    if (mode == 1) {
        I = I * (1 - p.filter[0]) + p.filter[0] * p.filter_memory[0];
        if (update) p.filter_memory[0] = I;
    } else if (mode == 2) {
        // A biquad in transposed direct form II: coefficients 0 to 2 weigh the input, 3 and 4 the
        // output. The first memory must be updated before the second, because it needs the
        // second's old value.
        const double r = p.filter[0] * I + p.filter_memory[0];
        if (update) {
            p.filter_memory[0] = p.filter[1] * I - p.filter[3] * r + p.filter_memory[1];
            p.filter_memory[1] = p.filter[2] * I - p.filter[4] * r;
        }
        I = r;
    }
    I *= p.gain;
    // Limits the amplified current smoothly to within plus or minus output_saturation; a value
    // equal to the limit comes out at about 0.762 of it. A limit of 0 or less turns this off.
    if (p.output_saturation > 0) I = p.output_saturation * std::tanh(I / p.output_saturation);
    out[0] = c[0] * in[0];
    out[1] = I / p.output_divisor;
    if (update) {
        p.smoothed_current = h;
        p.smoothed_valid = 1;
        photodiode_noise_update(p);
    }
    return 0;
}

bool photodiode_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    constexpr std::size_t head = SLOT_COUNT<PhotodiodeSlots>;
    if (!needs_keys("photodiode", 2, keys, problem) || !needs_state("photodiode", head, step, problem) ||
        !needs_cstate("photodiode", 1, step, problem))
        return false;
    constexpr std::size_t length_slot = LUMORA_SLOT_OF(PhotodiodeSlots, shaping_length);
    const int64_t K = slot_int(step.state[length_slot]);
    // Other negative lengths are accepted and mean no shaping, matching the K <= 0 return in
    // photodiode_noise_update.
    if (K == INT64_MIN || K > int64_t(step.state_size))
        return invalid_slot("photodiode", "noise shaping length", length_slot, problem);
    // K taps and K - 1 past draws follow the head: K = 4 needs 26 + 8 - 1 = 33 slots.
    return K <= 0 || needs_state("photodiode", head + 2 * K - 1, step, problem);
}

namespace {

// The state of "avalanche_photodiode"; c0 reflection.
struct AvalanchePhotodiodeSlots {
    double output_divisor;
    double output_gain;
    double additive_current;
    double dark_current;
    double thermal_noise;
    double saturation_current;
    double saturation_exponent;
    double responsivity;
    double multiplication;  // M
    double excess_noise;    // F
    double smoothing;
    double bandwidth_divisor;
    double charge;
    double smoothed_output;
    double noise_sample;
    double initialised;
    double generator[2];  // seed and counter of standard_normal
};
static_assert(SLOT_COUNT<AvalanchePhotodiodeSlots> == 18);

// The noise sample: a normal draw times the deviation of the multiplied shot and thermal noise for
// photocurrent f.
void apd_noise_update(AvalanchePhotodiodeSlots& p, double f) {
    // Photocurrent and dark current are weighted by M^2 * F, while additive_current enters the
    // noise unmultiplied, just as it is added after multiplication in the kernel.
    const double M = p.multiplication, F = p.excess_noise;
    p.noise_sample = standard_normal(p.generator) *
                     std::sqrt(((M * M * F * (f + p.dark_current) + p.additive_current) * 2 * p.charge +
                                p.thermal_noise) *
                               0.5 / p.bandwidth_divisor);
}

}  // namespace

// Noise is added after the saturation and before the smoothing, so the smoothing acts on signal
// and noise together. The noise level comes from the photocurrent of the previous updating step,
// because the sample is drawn at the end of that step.
int64_t avalanche_photodiode(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*,
                             double* s, NativeComplex* c) {
    AvalanchePhotodiodeSlots& p = state_slots<AvalanchePhotodiodeSlots>(s);
    if (p.initialised == 0) {
        // No earlier photocurrent exists yet, so the first sample holds only dark, additive and
        // thermal noise.
        apd_noise_update(p, 0);
        p.initialised = 1;
    }
    const double f = p.responsivity * std::norm(in[0]);
    double g = (f + p.dark_current) * p.multiplication + p.additive_current;
    if (p.saturation_current > 0) g = saturated(g, p.saturation_current, p.saturation_exponent);
    // Smoothing weighs the new value: 1 removes the memory, 0 freezes the output.
    const double h = p.smoothed_output + p.smoothing * (g + p.noise_sample - p.smoothed_output);
    out[0] = c[0] * in[0];
    out[1] = h * p.output_gain / p.output_divisor;
    if (update) {
        p.smoothed_output = h;
        // Must follow the use of noise_sample above, which it replaces.
        apd_noise_update(p, f);
    }
    return 0;
}

bool avalanche_photodiode_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    return needs_keys("avalanche_photodiode", 2, keys, problem) &&
           needs_state("avalanche_photodiode", SLOT_COUNT<AvalanchePhotodiodeSlots>, step, problem) &&
           needs_cstate("avalanche_photodiode", 1, step, problem);
}

}  // namespace lumo::kernel
