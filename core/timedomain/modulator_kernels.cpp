// Built-in kernels that couple optical and electrical signals: modulators (keys 0 and 1 the optical ports,
// key 2 the drive, of which only the real part is read) and photodetectors (key 0 optical input, key 1
// electrical output). sN is state slot N, cN cstate slot N.

#include <algorithm>
#include <cmath>

#include "timedomain/kernel_slots.h"
#include "timedomain/native_kernels.h"

namespace lumo::kernel {

namespace {

inline double re(const NativeComplex& z) { return z.real(); }

// First-order smoothing of a scaled drive: (1 - a) k x + a v_prev.
inline double filtered_drive(double x, double scale, double smoothing, double memory) {
    return (1 - smoothing) * scale * x + smoothing * memory;
}

// A ring of L pairs in cstate with its index slot: the pair at the index (false for an index outside it).
bool ring_pair(double* s, std::size_t index_slot, int64_t length, NativeComplex* pairs, NativeComplex*& pair) {
    const int64_t index = slot_int(s[index_slot]);
    if (!slot_in_range(index, length)) return false;
    pair = pairs + 2 * index;
    return true;
}

void ring_store(double* s, std::size_t index_slot, int64_t length, NativeComplex* pair, NativeComplex a,
                NativeComplex b) {
    pair[0] = a;
    pair[1] = b;
    s[index_slot] = std::fmod(s[index_slot] + 1, double(length));
}

// A ring length slot (0 for none) whose L pairs fit the cstate array and whose index lies in the ring.
bool delay_ring_layout(const char* kernel, const NativeStep& step, std::size_t length_slot, std::size_t index_slot,
                 std::size_t cstate_offset, std::string& problem) {
    const int64_t length = slot_int(step.state[length_slot]);
    if (length < 0 || uint64_t(length) > step.cstate_size) return invalid_slot(kernel, "ring length", length_slot, problem);
    if (length == 0) return true;
    if (!needs_cstate(kernel, cstate_offset + 2 * length, step, problem)) return false;
    return slot_in_range(slot_int(step.state[index_slot]), length) || invalid_slot(kernel, "ring index", index_slot, problem);
}

}  // namespace

// "phase_mod": s0 drive scale; s1 smoothing; s2 phase offset; s3 loss; s4-s6 phase polynomial (linear to
// cubic); s7-s9 decimal loss exponent polynomial; s10 ring length L; s11 drive memory; s12 ring index;
// cstate a ring of L input pairs.
int64_t phase_mod(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                  NativeComplex* c) {
    const double v = filtered_drive(re(in[2]), s[0], s[1], s[11]);
    const double g = std::pow(10.0, (s[9] * v + s[8]) * v + s[7]);
    const double b = ((s[6] * v + s[5]) * v + s[4]) * v + s[2];
    const NativeComplex T = std::min(g, 1.0) * std::exp(NativeComplex(-s[3], b));
    const int64_t length = slot_int(s[10]);
    NativeComplex* pair = in;
    if (s[10] > 0 && !ring_pair(s, 12, length, c, pair)) return KERNEL_SLOT_OUT_OF_RANGE;
    const NativeComplex p0 = pair[0], p1 = pair[1];
    const NativeComplex i0 = in[0], i1 = in[1];
    out[0] = T * p1;
    out[1] = T * p0;
    out[2] = 0;
    if (update) {
        s[11] = v;
        if (s[10] > 0) ring_store(s, 12, length, pair, i0, i1);
    }
    return 0;
}

bool phase_mod_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    return needs_keys("phase_mod", 3, keys, problem) && needs_state("phase_mod", 13, step, problem) &&
           delay_ring_layout("phase_mod", step, 10, 12, 0, problem);
}

// "amplitude_mod": s0 drive scale; s1 smoothing; s2-s5 amplitude polynomial; s6-s8 decimal loss exponent
// polynomial; s9, s10 largest and smallest amplitude; s11 chirp; s12 drive memory.
int64_t amplitude_mod(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                      NativeComplex*) {
    const double v = filtered_drive(re(in[2]), s[0], s[1], s[12]);
    double A = ((s[5] * v + s[4]) * v + s[3]) * v + s[2];
    const double g = std::pow(10.0, (s[8] * v + s[7]) * v + s[6]);
    if (g < 1) A *= g;
    const double l = std::min(s[9], std::max(A, s[10]));
    const NativeComplex T = l > 0 ? l * std::exp(NativeComplex(0, -s[11] * std::log(l / s[9]))) : NativeComplex(0);
    const NativeComplex i0 = in[0], i1 = in[1];
    out[0] = T * i1;
    out[1] = T * i0;
    out[2] = 0;
    if (update) s[12] = v;
    return 0;
}

bool amplitude_mod_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    return needs_keys("amplitude_mod", 3, keys, problem) && needs_state("amplitude_mod", 13, step, problem);
}

// "mzm": arms A and B; key 3 a second drive when s11 is set. s0 drive scale; s1 smoothing; s2 bias phase;
// s3-s5 phase polynomial; s6-s8 decimal loss exponent polynomial; s9, s10 weights of arms B and A; s12,
// s13 memories of arms B and A.
int64_t mzm(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
            NativeComplex*) {
    const bool dual = slot_flag(s[11]);
    const double d = s[0] * re(in[2]);
    const double drive_a = dual ? s[0] * re(in[3]) : d;
    const double m = s[1] * s[13] + (1 - s[1]) * drive_a;
    const double phase_a = -((s[5] * m + s[4]) * m + s[3]) * m;
    const double ra = std::min(std::pow(10.0, (s[8] * m + s[7]) * m + s[6]), 1.0) * s[10];
    const double g = (1 - s[1]) * d + s[1] * s[12];
    const double phase_b = ((s[5] * g + s[4]) * g + s[3]) * g + s[2];
    const double rb = std::min(std::pow(10.0, (s[8] * g + s[7]) * g + s[6]), 1.0) * s[9];
    const NativeComplex T = ra * std::exp(NativeComplex(0, phase_a)) + rb * std::exp(NativeComplex(0, phase_b));
    const NativeComplex i0 = in[0], i1 = in[1];
    out[0] = T * i1;
    out[1] = T * i0;
    out[2] = 0;
    if (dual) out[3] = 0;
    if (update) {
        s[12] = g;
        s[13] = m;
    }
    return 0;
}

bool mzm_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    if (!needs_state("mzm", 14, step, problem)) return false;
    return needs_keys("mzm", slot_flag(step.state[11]) ? 4 : 3, keys, problem);
}

// "terminated_mod": s0 drive scale; s1 static phase; s2 loss; s3 modulation coefficient; s4, s5 quadratic
// and cubic drive terms; s6 field amplitude; s7 ring length L; s8 ring index; s9 response length M; from
// s10 M taps, then M - 1 past drives (most recent first); cstate a ring of L input pairs.
int64_t terminated_mod(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                       NativeComplex* c) {
    double u = s[0] * re(in[2]);
    u = ((u * s[5] + s[4]) * u + 1) * u;
    const int64_t taps = slot_int(s[9]);
    if (taps < 1) return KERNEL_SLOT_OUT_OF_RANGE;
    const double* h = s + 10;
    double* past = s + 10 + taps;
    double d = h[0] * u;
    for (int64_t j = 1; j < taps; j++) d += h[j] * past[j - 1];
    const int64_t length = slot_int(s[7]);
    NativeComplex* pair = in;
    if (s[7] > 0 && !ring_pair(s, 8, length, c, pair)) return KERNEL_SLOT_OUT_OF_RANGE;
    const NativeComplex p0 = pair[0], p1 = pair[1];
    const NativeComplex i0 = in[0], i1 = in[1];
    out[0] = s[6] * std::exp(NativeComplex(-s[2], s[1])) * p1;
    out[1] = s[6] * std::exp(NativeComplex(-s[2], s[3] * d + s[1])) * p0;
    out[2] = 0;
    if (update) {
        if (taps > 1) {
            for (int64_t j = taps - 2; j > 0; j--) past[j] = past[j - 1];
            past[0] = u;
        }
        if (s[7] > 0) ring_store(s, 8, length, pair, i0, i1);
    }
    return 0;
}

bool terminated_mod_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    const char* name = "terminated_mod";
    if (!needs_keys(name, 3, keys, problem) || !needs_state(name, 10, step, problem)) return false;
    const int64_t taps = slot_int(step.state[9]);
    if (taps < 1 || uint64_t(taps) > step.state_size) return invalid_slot(name, "response length", 9, problem);
    return needs_state(name, 9 + 2 * taps, step, problem) && delay_ring_layout(name, step, 7, 8, 0, problem);
}

// "electro_absorption_mod": s0 field amplitude; s1 chirp factor; s2 bias; s3 smoothing; s4 responsivity;
// s5 drive scale; s6 ring length L; s7 ring index; s8 drive memory; s9, s10 lowest and highest drive seen;
// s11 table size n; from s12 n drives then n absorptions; cstate a ring of L output pairs.
int64_t electro_absorption_mod(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*,
                               double* s, NativeComplex* c) {
    const double v0 = re(in[2]) * s[5] + s[2];
    const double v = s[3] > 0 ? v0 + s[3] * (s[8] - v0) : v0;
    const int64_t n = slot_int(s[11]);
    if (n < 1) return KERNEL_SLOT_OUT_OF_RANGE;
    const double alpha = table_lookup(v, s + 12, n, false);
    const NativeComplex T = s[0] * std::exp(NativeComplex(-alpha / 2, s[1] * alpha / 2));
    const NativeComplex y0 = T * in[0], y1 = T * in[1];
    const int64_t length = slot_int(s[6]);
    NativeComplex emitted[2] = {y0, y1};
    NativeComplex* pair = emitted;
    if (s[6] > 0 && !ring_pair(s, 7, length, c, pair)) return KERNEL_SLOT_OUT_OF_RANGE;
    const NativeComplex e0 = pair[0], e1 = pair[1];
    const double absorbed = -(std::norm(in[0]) + std::norm(in[1])) * s[4] * (1 - std::exp(-alpha)) * s[5];
    out[0] = e1;
    out[1] = e0;
    out[2] = absorbed;
    if (update) {
        s[8] = s[3] > 0 ? v0 + s[3] * (v - v0) : v0;
        if (s[6] > 0) ring_store(s, 7, length, pair, y0, y1);
        s[9] = std::min(s[9], v);
        s[10] = std::max(s[10], v);
    }
    return 0;
}

bool electro_absorption_mod_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    const char* name = "electro_absorption_mod";
    if (!needs_keys(name, 3, keys, problem) || !needs_state(name, 12, step, problem)) return false;
    const int64_t n = slot_int(step.state[11]);
    if (n < 1 || uint64_t(n) > step.state_size) return invalid_slot(name, "table size", 11, problem);
    return needs_state(name, 12 + 2 * n, step, problem) && delay_ring_layout(name, step, 6, 7, 0, problem);
}

namespace {

// "photodiode" noise: s21 the current sample; s22 shaping length K; s24-s25 generator; from s26 K taps,
// then K - 1 past draws (most recent first).
void photodiode_noise_update(double* s) {
    s[21] = standard_normal(s + 24);
    const int64_t K = slot_int(s[22]);
    if (K <= 0) return;
    const double a = standard_normal(s + 24);
    const double* taps = s + 26;
    double* past = s + 26 + K;
    double value = s[21] + taps[0] * a;
    for (int64_t j = 1; j < K; j++) value += taps[j] * past[j - 1];
    s[21] = value;
    if (K > 1) {
        for (int64_t j = K - 2; j > 0; j--) past[j] = past[j - 1];
        past[0] = a;
    }
}

// Current saturation I / ((|I| / limit)^e + 1)^(1 / e).
inline double saturated(double current, double limit, double exponent) {
    return current / std::pow(std::pow(std::fabs(current) / limit, exponent) + 1, 1 / exponent);
}

}  // namespace

// "photodiode": s0 output divisor; s1 responsivity; s2 gain; s3 output saturation; s4 current saturation;
// s5 saturation exponent; s6 dark current; s7 thermal noise; s8 smoothing; s9 bandwidth divisor; s10
// charge; s11 filter mode (1 first-order, 2 biquad); s12-s16 filter coefficients; s17, s18 filter
// memories; s19 smoothed current; s20 smoothed valid; s23 initialised; c0 reflection.
int64_t photodiode(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                   NativeComplex* c) {
    if (s[23] == 0) {
        photodiode_noise_update(s);
        s[23] = 1;
    }
    double I = s[1] * std::norm(in[0]);
    if (s[4] > 0) I = saturated(I, s[4], s[5]);
    const double h = slot_flag(s[20]) ? s[19] + s[8] * (I - s[19]) : I;
    const double sigma = std::sqrt(((h + s[6]) * 2 * s[10] + s[7]) * 0.5 / s[9]);
    I += sigma * s[21];
    const int64_t mode = slot_int(s[11]);
    if (mode == 1) {
        I = I * (1 - s[12]) + s[12] * s[17];
        if (update) s[17] = I;
    } else if (mode == 2) {
        const double r = s[12] * I + s[17];
        if (update) {
            s[17] = s[13] * I - s[15] * r + s[18];
            s[18] = s[14] * I - s[16] * r;
        }
        I = r;
    }
    I *= s[2];
    if (s[3] > 0) I = s[3] * std::tanh(I / s[3]);
    out[0] = c[0] * in[0];
    out[1] = I / s[0];
    if (update) {
        s[19] = h;
        s[20] = 1;
        photodiode_noise_update(s);
    }
    return 0;
}

bool photodiode_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    if (!needs_keys("photodiode", 2, keys, problem) || !needs_state("photodiode", 26, step, problem) ||
        !needs_cstate("photodiode", 1, step, problem))
        return false;
    const int64_t K = slot_int(step.state[22]);
    if (K == INT64_MIN || K > int64_t(step.state_size)) return invalid_slot("photodiode", "noise shaping length", 22, problem);
    return K <= 0 || needs_state("photodiode", 26 + 2 * K - 1, step, problem);
}

namespace {

// s14 = a normal draw times the deviation of the multiplied shot and thermal noise for photocurrent f.
void apd_noise_update(double* s, double f) {
    const double M = s[8], F = s[9];
    s[14] = standard_normal(s + 16) * std::sqrt(((M * M * F * (f + s[3]) + s[2]) * 2 * s[12] + s[4]) * 0.5 / s[11]);
}

}  // namespace

// "avalanche_photodiode": s0 output divisor; s1 output gain; s2 additive current; s3 dark current; s4
// thermal noise; s5 saturation current; s6 saturation exponent; s7 responsivity; s8 multiplication M; s9
// excess noise F; s10 smoothing; s11 bandwidth divisor; s12 charge; s13 smoothed output; s14 noise sample;
// s15 initialised; s16-s17 generator; c0 reflection.
int64_t avalanche_photodiode(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*,
                             double* s, NativeComplex* c) {
    if (s[15] == 0) {
        apd_noise_update(s, 0);
        s[15] = 1;
    }
    const double f = s[7] * std::norm(in[0]);
    double g = (f + s[3]) * s[8] + s[2];
    if (s[5] > 0) g = saturated(g, s[5], s[6]);
    const double h = s[13] + s[10] * (g + s[14] - s[13]);
    out[0] = c[0] * in[0];
    out[1] = h * s[1] / s[0];
    if (update) {
        s[13] = h;
        apd_noise_update(s, f);
    }
    return 0;
}

bool avalanche_photodiode_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    return needs_keys("avalanche_photodiode", 2, keys, problem) &&
           needs_state("avalanche_photodiode", 18, step, problem) &&
           needs_cstate("avalanche_photodiode", 1, step, problem);
}

}  // namespace lumo::kernel
