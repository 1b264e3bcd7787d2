// Built-in kernels that produce or amplify optical fields: lasers, noise, pulse trains and amplifiers.
// Optical values are complex field amplitudes (squared magnitude = power); each kernel reads its state array
// through the struct (or the enum) of its slots; cN is cstate slot N.

#include <algorithm>
#include <cmath>

#include "base/math_constants.h"
#include "timedomain/kernel_slots.h"
#include "timedomain/native_kernels.h"

namespace lumo::kernel {

namespace {

// Substep counts above this would make one call run for minutes.
constexpr int64_t MAX_SUBSTEPS = int64_t(1) << 20;

// Two standard normal draws as one complex value (real part first).
NativeComplex complex_normal(double* generator) {
    const double re = standard_normal(generator);
    return {re, standard_normal(generator)};
}

bool substep_slot(const char* kernel, const NativeStep& step, std::size_t slot, std::string& problem) {
    const int64_t n = slot_int(step.state[slot]);
    return (n >= 0 && n <= MAX_SUBSTEPS) || invalid_slot(kernel, "substep count", slot, problem);
}

// The state of "cw_laser"; c0 reflection, c1 the emitted field.
struct CwLaserSlots {
    double power;
    double power_noise;
    double phase_step;
    double unused;  // not read
    double sweep_amplitude;
    double sweep_period;  // samples
    double triangle_sweep;
    double phase_noise;
    double phase;
    double sweep_counter;
    double initialised;
    double generator[2];  // seed and counter of standard_normal
};
static_assert(SLOT_COUNT<CwLaserSlots> == 13);

// The emitted field, then the phase advance.
void cw_laser_update(CwLaserSlots& l, NativeComplex* c) {
    const double power = l.power_noise > 0 ? l.power + l.power_noise * standard_normal(l.generator) : l.power;
    c[1] = std::sqrt(std::max(power, 0.0)) * NativeComplex(std::cos(l.phase), std::sin(l.phase));
    const double phase = l.phase + l.phase_step;
    l.phase = phase;
    if (slot_flag(l.sweep_amplitude)) {
        double g = std::fmod((l.sweep_counter + 0.5) / l.sweep_period, 1.0);
        if (slot_flag(l.triangle_sweep)) g = g < 0.5 ? 2 * g - 0.5 : 1.5 - 2 * g;
        else g -= 0.5;
        l.sweep_counter += 1;
        l.phase = l.sweep_amplitude * g + phase;
    }
    if (l.phase_noise > 0) l.phase += l.phase_noise * standard_normal(l.generator);
}

}  // namespace

// "cw_laser": key 0 optical port.
int64_t cw_laser(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                 NativeComplex* c) {
    CwLaserSlots& l = state_slots<CwLaserSlots>(s);
    if (l.initialised == 0) {
        cw_laser_update(l, c);
        l.initialised = 1;
    }
    out[0] = c[0] * in[0] + c[1];
    if (update) cw_laser_update(l, c);
    return 0;
}

bool cw_laser_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    return needs_keys("cw_laser", 1, keys, problem) &&
           needs_state("cw_laser", SLOT_COUNT<CwLaserSlots>, step, problem) &&
           needs_cstate("cw_laser", 2, step, problem);
}

namespace {

// The state of "optical_noise"; c0 reflection, c1 the current noise field.
struct OpticalNoiseSlots {
    double deviation;
    double initialised;
    double generator[2];  // seed and counter of standard_normal
};
static_assert(SLOT_COUNT<OpticalNoiseSlots> == 4);

}  // namespace

// "optical_noise": key 0 optical port.
int64_t optical_noise(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                      NativeComplex* c) {
    OpticalNoiseSlots& n = state_slots<OpticalNoiseSlots>(s);
    if (n.initialised == 0) {
        c[1] = n.deviation * complex_normal(n.generator);
        n.initialised = 1;
    }
    out[0] = c[0] * in[0] + c[1];
    if (update) c[1] = n.deviation * complex_normal(n.generator);
    return 0;
}

bool optical_noise_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    return needs_keys("optical_noise", 1, keys, problem) &&
           needs_state("optical_noise", SLOT_COUNT<OpticalNoiseSlots>, step, problem) &&
           needs_cstate("optical_noise", 2, step, problem);
}

namespace {

// The state of "optical_amplifier"; c0 the current noise field.
struct OpticalAmplifierSlots {
    double field_gain;
    double noise_deviation;
    double initialised;
    double generator[2];  // seed and counter of standard_normal
};
static_assert(SLOT_COUNT<OpticalAmplifierSlots> == 5);

}  // namespace

// "optical_amplifier": key 0 input, 1 output.
int64_t optical_amplifier(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                          NativeComplex* c) {
    OpticalAmplifierSlots& a = state_slots<OpticalAmplifierSlots>(s);
    if (a.initialised == 0) {
        c[0] = a.noise_deviation * complex_normal(a.generator);
        a.initialised = 1;
    }
    out[0] = 0;
    out[1] = a.field_gain * in[0] + c[0];
    if (update) c[0] = a.noise_deviation * complex_normal(a.generator);
    return 0;
}

bool optical_amplifier_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    return needs_keys("optical_amplifier", 2, keys, problem) &&
           needs_state("optical_amplifier", SLOT_COUNT<OpticalAmplifierSlots>, step, problem) &&
           needs_cstate("optical_amplifier", 1, step, problem);
}

namespace {

// The state of "semiconductor_amplifier"; c0 the current noise draw.
struct SoaSlots {
    double unsaturated_log_gain;
    double linewidth_enhancement;
    double saturation_energy;  // above 0 saturates
    double substeps;
    double substep_duration;
    double relaxation;  // per half substep
    double noise_factor;
    double noise_scale;
    double log_gain;
    double noise_initialised;
    double generator[2];  // seed and counter of standard_normal
};
static_assert(SLOT_COUNT<SoaSlots> == 12);

// The log gain after the substeps of one call.
double soa_gain_step(const SoaSlots& a, double h, double power) {
    const double h0 = a.unsaturated_log_gain, d = a.relaxation;
    const bool saturating = a.saturation_energy > 0 && power > 0;
    const double f = saturating ? std::exp(-power * a.substep_duration / a.saturation_energy) : 0.0;
    const int64_t n = slot_int(a.substeps);
    if (n <= 0) return h;
    for (int64_t i = 0; i < n; i++) {
        const double y = (h - h0) * d + h0;
        h = saturating ? (-std::log1p(std::expm1(-y) * f) - h0) * d + h0 : (y - h0) * d + h0;
    }
    return h;
}

}  // namespace

// "semiconductor_amplifier": key 0 input, 1 output.
int64_t semiconductor_amplifier(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*,
                                double* s, NativeComplex* c) {
    SoaSlots& a = state_slots<SoaSlots>(s);
    const double power = std::norm(in[0]);
    const double h1 = soa_gain_step(a, a.log_gain, power);
    out[0] = 0;
    out[1] = in[0] * std::exp(NativeComplex(h1 / 2, -a.linewidth_enhancement * h1 / 2));
    if (a.noise_factor > 0) {
        if (a.noise_initialised == 0) {
            c[0] = complex_normal(a.generator);
            a.noise_initialised = 1;
        }
        out[1] += std::sqrt((std::exp(h1) - 1) * a.noise_factor) * a.noise_scale * c[0];
    }
    if (update) {
        a.log_gain = soa_gain_step(a, h1, power);
        if (a.noise_factor > 0) c[0] = complex_normal(a.generator);
    }
    return 0;
}

bool semiconductor_amplifier_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    const char* name = "semiconductor_amplifier";
    return needs_keys(name, 2, keys, problem) && needs_state(name, SLOT_COUNT<SoaSlots>, step, problem) &&
           needs_cstate(name, 1, step, problem) &&
           substep_slot(name, step, LUMORA_SLOT_OF(SoaSlots, substeps), problem);
}

namespace {

enum PulseSlot : std::size_t {
    O_DT = 0, O_PERIOD, O_OFFSET, O_INVERSE_WIDTH, O_AMPLITUDE, O_ORDER, O_CHIRP, O_FREQUENCY, O_AMPLITUDE_NOISE,
    O_PHASE_NOISE, O_JITTER, O_PATTERN_TYPE, O_PHASES, O_RECORDS, O_INIT, O_START, O_NEXT, O_PHASE_INDEX,
    O_RECORD_INDEX, O_REGISTER, O_GENERATOR, O_TABLE = 22,
};

NativeComplex pulse_field(const double* s, double t, double centre, double phase) {
    const double x = (t - centre) * s[O_INVERSE_WIDTH];
    const double x2 = x * x;
    return s[O_AMPLITUDE] * std::exp(NativeComplex(-std::pow(x2, s[O_ORDER]),
                                                   phase - (s[O_CHIRP] * x2 + s[O_FREQUENCY] * t)));
}

double pulse_amplitude_noise(double* s) {
    return s[O_AMPLITUDE_NOISE] > 0
               ? std::sqrt(std::max(1 + s[O_AMPLITUDE_NOISE] * standard_normal(s + O_GENERATOR), 0.0))
               : 1.0;
}

double pulse_jitter(double* s) {
    return s[O_JITTER] > 0 ? s[O_JITTER] * standard_normal(s + O_GENERATOR) : 0.0;
}

double pulse_phase_noise(double* s) {
    return s[O_PHASE_NOISE] > 0 ? s[O_PHASE_NOISE] * standard_normal(s + O_GENERATOR) : 0.0;
}

// The next entry of the phase table (its index advanced); false for an index outside the table.
bool next_pulse_phase(double* s, int64_t phases, double& phase) {
    const int64_t index = slot_int(std::fmod(s[O_PHASE_INDEX] + 1, double(phases)));
    if (!slot_in_range(index, phases)) return false;
    s[O_PHASE_INDEX] = static_cast<double>(index);
    phase = s[O_TABLE + index];
    return true;
}

}  // namespace

// "optical_pulse": key 0 optical port; a pulse train with pattern, jitter, chirp and noise. s0 time step;
// s1 period; s2 pulse offset (centre at s2/2 after the slot start); s3 inverse width; s4 amplitude; s5
// super-Gaussian order; s6 chirp; s7 frequency term; s8 amplitude noise; s9 phase noise; s10 jitter; s11
// pattern type; s12 phase table length P; s13 records R; s14 initialised; s15 current period start; s16
// next pulse time; s17 phase index; s18 record index; s19 pattern register; s20-s21 generator; from s22 P
// phases, then R records (centre, phase; NaN centre = free). c0 reflection, c1 emitted field.
int64_t optical_pulse(NativeComplex* in, NativeComplex* out, int64_t time_index, uint8_t update, uint8_t, void*,
                      double* s, NativeComplex* c) {
    const int64_t phases = slot_int(s[O_PHASES]);
    const int64_t records = slot_int(s[O_RECORDS]);
    if (phases < 1 || records < 1) return KERNEL_SLOT_OUT_OF_RANGE;
    const int64_t type = slot_int(s[O_PATTERN_TYPE]);
    double* record = s + O_TABLE + phases;
    auto next_bit = [&]() { return pattern_bit(s[O_REGISTER], type, nullptr, 0); };

    if (s[O_INIT] == 0) {
        s[O_INIT] = 1;
        const double t = static_cast<double>(time_index) * s[O_DT];
        c[1] = 0;
        if (std::isnan(s[O_START])) s[O_START] = t;
        if (s[O_START] <= t) {
            if (s[O_PERIOD] > 0) {
                const double whole = std::floor((t - s[O_START]) / s[O_PERIOD]);
                if (whole > 1) s[O_START] += (whole - 1) * s[O_PERIOD];
                while (s[O_START] + s[O_PERIOD] <= t && s[O_START] + s[O_PERIOD] > s[O_START])
                    s[O_START] += s[O_PERIOD];
            }
            s[O_NEXT] = s[O_PERIOD] + s[O_START] + pulse_jitter(s);
            const int bit = next_bit();
            if (bit < 0) return KERNEL_SLOT_OUT_OF_RANGE;
            if (bit) {
                const double q = pulse_phase_noise(s);
                double phase = 0;
                if (!next_pulse_phase(s, phases, phase)) return KERNEL_SLOT_OUT_OF_RANGE;
                record[0] = s[O_START] + s[O_OFFSET] / 2;
                record[1] = q + phase;
                const double a = pulse_amplitude_noise(s);
                c[1] = a * pulse_field(s, t, record[0], record[1]);
            }
        }
    }
    out[0] = c[0] * in[0] + c[1];
    if (!update) return 0;

    const double t = static_cast<double>(time_index + 1) * s[O_DT];
    if (std::isnan(s[O_NEXT])) {
        if (s[O_START] <= t) {
            s[O_NEXT] = s[O_PERIOD] + s[O_START] + pulse_jitter(s);
            const int bit = next_bit();
            if (bit < 0) return KERNEL_SLOT_OUT_OF_RANGE;
            if (bit) {
                double phase = 0;
                if (!next_pulse_phase(s, phases, phase)) return KERNEL_SLOT_OUT_OF_RANGE;
                record[0] = s[O_START] + s[O_OFFSET] / 2;
                record[1] = phase;
            }
        }
    } else if (s[O_NEXT] <= t) {
        const int bit = next_bit();
        if (bit < 0) return KERNEL_SLOT_OUT_OF_RANGE;
        if (bit) {
            const int64_t index = slot_int(std::fmod(s[O_RECORD_INDEX] + 1, double(records)));
            if (!slot_in_range(index, records)) return KERNEL_SLOT_OUT_OF_RANGE;
            s[O_RECORD_INDEX] = static_cast<double>(index);
            double phase = 0;
            if (!next_pulse_phase(s, phases, phase)) return KERNEL_SLOT_OUT_OF_RANGE;
            record[2 * index] = s[O_NEXT] + s[O_OFFSET] / 2;
            record[2 * index + 1] = phase;
        }
        s[O_NEXT] += s[O_PERIOD] + pulse_jitter(s);
    }
    NativeComplex sum = 0;
    for (int64_t r = 0; r < records; r++) {
        double* pulse = record + 2 * r;
        if (std::isnan(pulse[0])) continue;
        pulse[1] += pulse_phase_noise(s);
        sum += pulse_field(s, t, pulse[0], pulse[1]);
    }
    c[1] = pulse_amplitude_noise(s) * sum;
    return 0;
}

namespace {

// A count slot within minimum..state size (larger counts cannot fit the array).
bool count_in_state(const NativeStep& step, std::size_t slot, int64_t minimum, int64_t& count) {
    count = slot_int(step.state[slot]);
    return count >= minimum && uint64_t(count) <= step.state_size;
}

}  // namespace

bool optical_pulse_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    const char* name = "optical_pulse";
    if (!needs_keys(name, 1, keys, problem) || !needs_state(name, O_TABLE, step, problem) ||
        !needs_cstate(name, 2, step, problem))
        return false;
    int64_t phases = 0, records = 0;
    if (!count_in_state(step, O_PHASES, 1, phases)) return invalid_slot(name, "phase table length", O_PHASES, problem);
    if (!count_in_state(step, O_RECORDS, 1, records))
        return invalid_slot(name, "pulse record count", O_RECORDS, problem);
    return needs_state(name, O_TABLE + phases + 2 * records, step, problem);
}

namespace {

enum LaserSlot : std::size_t {
    D_CHARGE = 0, D_DT, D_POWER, D_TAU_N, D_GAMMA, D_EPSILON, D_ALPHA, D_TAU_P, D_BETA, D_QV, D_N0, D_G0, D_THERMAL,
    D_N0_TEMPERATURE, D_GAIN_TEMPERATURE, D_INJECTION_TEMPERATURE, D_HEAT_LINEAR, D_HEAT_QUADRATIC, D_RELAXATION,
    D_CHIRP, D_FREQUENCY, D_POWER_NOISE, D_PHASE_NOISE, D_SUBSTEPS, D_S, D_N, D_PHI, D_DELTA_T, D_THERMAL_PHASE,
    D_POWER_SAMPLE, D_PHASE_SAMPLE, D_INIT, D_WARNING, D_GENERATOR, D_SLOTS = 35,
};

void dm_laser_noise(double* s) {
    s[D_POWER_SAMPLE] = s[D_POWER_NOISE] > 0 ? s[D_POWER_NOISE] * standard_normal(s + D_GENERATOR) : 0.0;
    s[D_PHASE_SAMPLE] = s[D_PHASE_NOISE] > 0 ? s[D_PHASE_NOISE] * standard_normal(s + D_GENERATOR) : 0.0;
}

struct LaserState {
    double S, N, phi;
};

}  // namespace

// "dm_laser": key 0 optical port, 1 drive current (electrical); rate equations for photon number S,
// carrier number N and phase, integrated by fourth-order Runge-Kutta substeps; slots as LaserSlot names
// them. 2 when the integration diverges (nothing written).
int64_t dm_laser(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                 NativeComplex* c) {
    const double I = in[1].real() / s[D_CHARGE];
    const double dT = s[D_DELTA_T];
    double N0 = s[D_N0], g0 = s[D_G0], Ie = I;
    if (s[D_THERMAL] > 0) {
        if (s[D_N0_TEMPERATURE] > 0) N0 = s[D_N0] * std::exp(dT / s[D_N0_TEMPERATURE]);
        if (s[D_GAIN_TEMPERATURE] > 0) g0 = s[D_G0] * std::max(1 - s[D_GAIN_TEMPERATURE] * dT, 0.0);
        if (s[D_INJECTION_TEMPERATURE] > 0) Ie = I * std::exp(-dT / s[D_INJECTION_TEMPERATURE]);
    }
    if (s[D_INIT] == 0) {
        dm_laser_noise(s);
        s[D_INIT] = 1;
    }
    const double gamma = s[D_GAMMA], epsilon = s[D_EPSILON], alpha = s[D_ALPHA], tau_p = s[D_TAU_P];
    const double beta = s[D_BETA], tau_n = s[D_TAU_N], qv = s[D_QV];
    auto derivative = [&](const LaserState& x) {
        const double g = g0 / (1 + epsilon * x.S);
        return LaserState{(gamma * g * (x.N - N0) - 1 / tau_p) * x.S + gamma * beta * x.N / tau_n,
                          Ie / qv - g * (x.N - N0) * x.S - x.N / tau_n,
                          alpha / 2 * (gamma * g0 * (x.N - N0) - 1 / tau_p)};
    };
    const int64_t n = slot_int(s[D_SUBSTEPS]);
    if (n < 1 || n > MAX_SUBSTEPS) return KERNEL_SLOT_OUT_OF_RANGE;
    const double h = s[D_DT] / static_cast<double>(n);
    LaserState x{s[D_S], s[D_N], s[D_PHI]};
    auto along = [](const LaserState& a, const LaserState& k, double f) {
        return LaserState{a.S + f * k.S, a.N + f * k.N, a.phi + f * k.phi};
    };
    for (int64_t i = 0; i < n; i++) {
        const LaserState k1 = derivative(x);
        const LaserState k2 = derivative(along(x, k1, h / 2));
        const LaserState k3 = derivative(along(x, k2, h / 2));
        const LaserState k4 = derivative(along(x, k3, h));
        x.S += h / 6 * (k1.S + 2 * k2.S + 2 * k3.S + k4.S);
        x.N += h / 6 * (k1.N + 2 * k2.N + 2 * k3.N + k4.N);
        x.phi += h / 6 * (k1.phi + 2 * k2.phi + 2 * k3.phi + k4.phi);
    }
    if (!(x.S >= 0) || !std::isfinite(x.N) || !std::isfinite(x.phi)) return 2;
    const double phase = x.phi + s[D_PHASE_SAMPLE];
    const double power = std::max(x.S * s[D_POWER] * (1 + s[D_POWER_SAMPLE]), 0.0);
    NativeComplex field = std::sqrt(power) * std::exp(NativeComplex(0, -phase));
    if (s[D_THERMAL] > 0 && slot_flag(s[D_CHIRP])) field *= std::exp(NativeComplex(0, s[D_THERMAL_PHASE]));
    out[0] = c[0] * in[0] + field;
    out[1] = 0;
    if (update) {
        s[D_S] = x.S;
        s[D_N] = x.N > 0 ? x.N : 0;
        s[D_PHI] = phase;
        dm_laser_noise(s);
        if (s[D_THERMAL] > 0) {
            const double drive = I > 0 ? (s[D_HEAT_QUADRATIC] * I + s[D_HEAT_LINEAR]) * I : 0.0;
            const double heat = std::max(drive - x.S * s[D_POWER], 0.0) * s[D_THERMAL];
            s[D_DELTA_T] = (s[D_DELTA_T] - heat) * s[D_RELAXATION] + heat;
            if (slot_flag(s[D_CHIRP])) {
                const double drift = -s[D_FREQUENCY] * s[D_CHIRP] * s[D_DELTA_T];
                if (std::fabs(drift) * s[D_DT] > 0.5) s[D_WARNING] = 1;
                s[D_THERMAL_PHASE] -= TWO_PI * drift * s[D_DT];
            }
        }
    }
    return 0;
}

bool dm_laser_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    if (!needs_keys("dm_laser", 2, keys, problem) || !needs_state("dm_laser", D_SLOTS, step, problem) ||
        !needs_cstate("dm_laser", 1, step, problem))
        return false;
    const int64_t n = slot_int(step.state[D_SUBSTEPS]);
    return (n >= 1 && n <= MAX_SUBSTEPS) || invalid_slot("dm_laser", "substep count", D_SUBSTEPS, problem);
}

}  // namespace lumo::kernel
