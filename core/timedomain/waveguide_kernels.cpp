// Built-in kernels that propagate optical fields with memory: a segmented two-way waveguide, a
// two-polarization delay filter and a ring resonator. Each reads its state array through the struct or the
// enum of its slots; cN is cstate slot N.

#include <algorithm>
#include <cmath>

#include "timedomain/kernel_slots.h"
#include "timedomain/native_kernels.h"

namespace lumo::kernel {

namespace {

// Ring indices advance by floating-point remainder.
inline void advance(double& index, double length) { index = std::fmod(index + 1, length); }

// A "analytic_waveguide" table at t: size n, flags (bit 0 extrapolate, bit 1 polynomial), n x-values, n
// first values, n second values; the value is first + i second.
NativeComplex waveguide_table(const double* t, double x) {
    const int64_t n = slot_int(t[0]);
    const int64_t flags = slot_int(t[1]);
    const bool extrapolate = flags & 1;
    const double* xs = t + 2;
    const double* first = xs + n;
    const double* second = first + n;
    if (n == 1) return {first[0], second[0]};
    if (flags & 2) {
        if (!extrapolate) x = std::clamp(x, xs[0], xs[n - 1]);
        const double u = (x - xs[0]) / (xs[n - 1] - xs[0]);
        double a = 0, b = 0;
        for (int64_t k = n - 1; k >= 0; k--) {
            a = a * u + first[k];
            b = b * u + second[k];
        }
        return {a, b};
    }
    double fraction = 0;
    const int64_t i = table_segment(x, xs, n, extrapolate, fraction);
    return {first[i] + fraction * (first[i + 1] - first[i]), second[i] + fraction * (second[i + 1] - second[i])};
}

double field_power(const NativeComplex* v, int64_t b) {
    double sum = 0;
    for (int64_t m = 0; m < b; m++) sum += std::norm(v[m]);
    return sum;
}

// Dispersion filter of one segment on b mode values with a history block of K past samples per mode.
void fir_filter_modes(NativeComplex* v, int64_t b, const NativeComplex* taps, int64_t K, NativeComplex* history,
                      int64_t j, bool update) {
    for (int64_t m = 0; m < b; m++) {
        NativeComplex* past = history + m * K;
        NativeComplex y = taps[0] * v[m];
        for (int64_t k = 1; k < K; k++) y += taps[k] * past[(j - k + K) % K];
        if (update) past[j] = v[m];
        v[m] = y;
    }
}

struct WaveguideLayout {
    int64_t M = 0, b = 0, K = 0, j = 0;
    const double* tables[4] = {};
    std::size_t state_needed = 0;
};

enum WaveguideSlot : std::size_t {
    G_AMPLITUDE = 0, G_PHASE_SCALE, G_PHASE, G_LOSS, G_THERMAL, G_CARRIER, G_SEGMENTS, G_MODES, G_TAPS, G_INDEX,
    G_BASE_TABLE, G_LARGEST, G_ARRAYS,
};

// The sizes and tables of a waveguide's slots; false when they do not fit `state_size` values.
bool waveguide_layout(const double* s, std::size_t state_size, WaveguideLayout& layout) {
    if (state_size < G_ARRAYS) return false;
    layout.M = slot_int(s[G_SEGMENTS]);
    layout.b = slot_int(s[G_MODES]);
    layout.K = slot_int(s[G_TAPS]);
    layout.j = slot_int(s[G_INDEX]);
    const int64_t limit = int64_t(state_size);
    if (layout.M < 0 || layout.M > limit || layout.b < 0 || layout.b > limit || layout.K < 0 || layout.K > limit)
        return false;
    if (layout.K > 0 && !slot_in_range(layout.j, layout.K)) return false;
    std::size_t offset = G_ARRAYS + 4 * std::size_t(layout.M);
    for (auto& table : layout.tables) {
        if (offset + 2 > state_size) return false;
        const int64_t n = slot_int(s[offset]);
        if (n < 1 || uint64_t(n) > state_size) return false;
        table = s + offset;
        offset += 2 + 3 * std::size_t(n);
        if (offset > state_size) return false;
    }
    layout.state_needed = offset;
    return true;
}

}  // namespace

// "analytic_waveguide": keys 0..b-1 the left port's modes, b..2b-1 the right port's. s0 amplitude factor
// per segment; s1 phase scale; s2, s3 phase and loss offsets per segment; s4 thermal relaxation; s5 carrier
// relaxation; s6 segments M; s7 modes per side b; s8 filter length K; s9 filter index; s10 base table
// switch; s11 largest scaled nonlinear term; from s12 four arrays of M (filter bank, committed backward
// power, forward and backward power of this sample), then tables A (nonlinear), B (thermal), C (carrier),
// D (base). cstate: M base states, M carrier states, K taps, then per bank k a backward block of K x b
// values at 2k K b and a forward block at (2k + 1) K b.
int64_t analytic_waveguide(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                           NativeComplex* c) {
    WaveguideLayout layout;
    // The layout was checked against the bound array; here only what the slots say is re-read.
    if (!waveguide_layout(s, SIZE_MAX / 2, layout)) return KERNEL_SLOT_OUT_OF_RANGE;
    const int64_t M = layout.M, b = layout.b, K = layout.K, j = layout.j;
    double* bank = s + G_ARRAYS;
    double* committed = bank + M;
    double* forward = committed + M;
    double* backward = forward + M;
    const NativeComplex* taps = c + 2 * M;
    NativeComplex* histories = c + 2 * M + K;
    for (int64_t k = 0; k < b; k++) {
        const NativeComplex a = in[k];
        out[k] = in[b + k];
        out[b + k] = a;
    }
    NativeComplex* F = out + b;
    NativeComplex* G = out;
    const double from_right = field_power(G, b);
    auto segment = [&](int64_t i, NativeComplex* v, double own, double counter, bool forward_pass) {
        const NativeComplex base = slot_flag(s[G_BASE_TABLE]) ? waveguide_table(layout.tables[3], c[i].real()) : c[i];
        const NativeComplex N = waveguide_table(layout.tables[0], counter) + waveguide_table(layout.tables[0], own);
        const double phi = s[G_PHASE] + base.real() + c[M + i].real() + N.real();
        const double alpha = s[G_LOSS] + base.imag() + c[M + i].imag() + N.imag();
        const NativeComplex factor = s[G_AMPLITUDE] * std::exp(s[G_PHASE_SCALE] * NativeComplex(-alpha, phi));
        for (int64_t m = 0; m < b; m++) v[m] *= factor;
        const int64_t k = slot_int(bank[i]);
        if (k >= 0 && K > 0)
            fir_filter_modes(v, b, taps, K, histories + (2 * k + (forward_pass ? 1 : 0)) * K * b, j, update);
        return std::abs(N);
    };
    for (int64_t i = 0; i < M; i++) {
        forward[i] = field_power(F, b);
        segment(i, F, forward[i], i == M - 1 ? from_right : committed[i], true);
    }
    double largest = 0;
    for (int64_t i = M - 1; i >= 0; i--) {
        backward[i] = field_power(G, b);
        largest = std::max(largest, segment(i, G, backward[i], forward[i], false));
    }
    if (update) {
        for (int64_t i = 0; i < M; i++) {
            if (s[G_THERMAL] > 0)
                c[i] += s[G_THERMAL] * (waveguide_table(layout.tables[1], forward[i]) +
                                        waveguide_table(layout.tables[1], backward[i]) - c[i]);
            if (s[G_CARRIER] > 0)
                c[M + i] += s[G_CARRIER] * (waveguide_table(layout.tables[2], forward[i]) +
                                            waveguide_table(layout.tables[2], backward[i]) - c[M + i]);
            committed[i] = backward[i];
        }
        if (K != 0) s[G_INDEX] = static_cast<double>((j + 1) % K);
        s[G_LARGEST] = std::max(s[G_LARGEST], s[G_PHASE_SCALE] * largest);
    }
    return 0;
}

bool analytic_waveguide_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    const char* name = "analytic_waveguide";
    if (!needs_state(name, G_ARRAYS, step, problem)) return false;
    WaveguideLayout layout;
    if (!waveguide_layout(step.state, step.state_size, layout)) {
        problem = "Native step 'analytic_waveguide' has segment, mode, filter or table sizes that do not fit its "
                  "state array.";
        return false;
    }
    if (!needs_keys(name, 2 * std::size_t(layout.b), keys, problem)) return false;
    // Every bank named by a segment needs its two history blocks.
    int64_t banks = 0;
    for (int64_t i = 0; i < layout.M; i++) {
        const int64_t k = slot_int(step.state[G_ARRAYS + i]);
        if (k == INT64_MIN || k >= int64_t(step.cstate_size)) return invalid_slot(name, "filter bank", G_ARRAYS + i, problem);
        if (k >= 0) {
            if (layout.K < 1) return invalid_slot(name, "filter length", G_TAPS, problem);
            banks = std::max(banks, k + 1);
        }
    }
    const std::size_t block = std::size_t(layout.K) * std::size_t(layout.b);
    return needs_cstate(name, 2 * std::size_t(layout.M) + std::size_t(layout.K) + 2 * std::size_t(banks) * block,
                        step, problem);
}

namespace {

// The state of "polarization_mode_dispersion".
struct PolarizationSlots {
    double taps;  // K
    double ring_index;
};
static_assert(SLOT_COUNT<PolarizationSlots> == 2);

}  // namespace

// "polarization_mode_dispersion": keys 0, 1 the polarizations of port A, 2, 3 those of port B. cstate: K taps
// of four values (e0, e1, e2, e3), then K past pairs of port A, then K past pairs of port B.
int64_t polarization_mode_dispersion(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*,
                                     double* s, NativeComplex* c) {
    PolarizationSlots& slots = state_slots<PolarizationSlots>(s);
    const int64_t K = slot_int(slots.taps);
    const int64_t j = slot_int(slots.ring_index);
    if (K < 1 || !slot_in_range(j, K)) return KERNEL_SLOT_OUT_OF_RANGE;
    NativeComplex* past_a = c + 4 * K;
    NativeComplex* past_b = past_a + 2 * K;
    NativeComplex sum[4] = {};
    for (int64_t i = 0; i < K; i++) {
        const NativeComplex* e = c + 4 * i;
        const int64_t position = (j - i % K + K) % K;
        const NativeComplex* p = i == 0 ? in : past_a + 2 * position;
        const NativeComplex* q = i == 0 ? in + 2 : past_b + 2 * position;
        sum[0] += e[0] * q[0] + e[2] * q[1];
        sum[1] += e[1] * q[0] + e[3] * q[1];
        sum[2] += e[0] * p[0] + e[1] * p[1];
        sum[3] += e[2] * p[0] + e[3] * p[1];
    }
    if (update) {
        past_a[2 * j] = in[0];
        past_a[2 * j + 1] = in[1];
        past_b[2 * j] = in[2];
        past_b[2 * j + 1] = in[3];
        advance(slots.ring_index, double(K));
    }
    for (int k = 0; k < 4; k++) out[k] = sum[k];
    return 0;
}

bool polarization_mode_dispersion_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    const char* name = "polarization_mode_dispersion";
    if (!needs_keys(name, 4, keys, problem) || !needs_state(name, SLOT_COUNT<PolarizationSlots>, step, problem))
        return false;
    constexpr std::size_t taps_slot = LUMORA_SLOT_OF(PolarizationSlots, taps);
    constexpr std::size_t index_slot = LUMORA_SLOT_OF(PolarizationSlots, ring_index);
    const int64_t K = slot_int(step.state[taps_slot]);
    if (K < 1 || uint64_t(K) > step.cstate_size) return invalid_slot(name, "tap count", taps_slot, problem);
    if (!slot_in_range(slot_int(step.state[index_slot]), K))
        return invalid_slot(name, "ring index", index_slot, problem);
    return needs_cstate(name, 8 * std::size_t(K), step, problem);
}

namespace {

enum RingSlot : std::size_t {
    R_DRIVE_SCALE = 0, R_SMOOTHING, R_DRIVE_MEMORY, R_DRIVE, R_DROP, R_LENGTH, R_COUPLER1, R_COUPLER2, R_PHASE,
    R_LOSS, R_PHASE_LINEAR, R_LOSS_LINEAR, R_PHASE_QUADRATIC, R_LOSS_QUADRATIC, R_LOG_AMPLITUDE, R_LOG_LINEAR,
    R_LOG_QUADRATIC, R_NONLINEAR, R_NONLINEAR_PHASE, R_ENERGY_SCALE, R_ENERGY_PHASE, R_TEMPERATURE_PHASE,
    R_CARRIER_PHASE, R_ABSORPTION1, R_ABSORPTION2, R_TEMPERATURE_LOSS, R_NONLINEAR_LOG, R_DELTA_T, R_CARRIERS,
    R_THERMAL_DIVISOR, R_DT, R_CARRIER_DYNAMICS, R_GENERATION1, R_GENERATION2, R_GENERATION_SCALE,
    R_DRIVE_GENERATION, R_LIFETIME, R_CARRIER_DIVISOR, R_TABLE_SIZE, R_TABLE,
};

double ring_mean_power(const NativeComplex* records, int64_t L) {
    if (L == 0) return 0;
    double sum = 0;
    for (int64_t i = 0; i < 2 * L; i++) sum += std::norm(records[i]);
    return sum / double(L);
}

}  // namespace

// "ring": keys 0, 1 input and through; 2, 3 add and drop when s4 is set; the electrical drive on key 2 (no
// drop ports) or 4 when s3 is set. Slots as RingSlot names them; from s39 n temperatures, then n thermal
// time constants. cstate: c0, c1 cross and straight coefficients of coupler 1, c2, c3 of coupler 2; from c4
// L records of two values (the two directions of travel).
int64_t ring(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
             NativeComplex* c) {
    const bool drive = slot_flag(s[R_DRIVE]);
    const bool drop = slot_flag(s[R_DROP]);
    const int64_t L = slot_int(s[R_LENGTH]);
    const int64_t H = slot_int(s[R_COUPLER1]);
    const int64_t P2 = slot_int(s[R_COUPLER2]);
    if (L < 0 || (L > 0 && (!slot_in_range(H, L) || !slot_in_range(P2, L)))) return KERNEL_SLOT_OUT_OF_RANGE;
    NativeComplex* records = c + 4;
    const std::size_t drive_key = drop ? 4 : 2;
    double v = 0;
    if (drive) {
        v = in[drive_key].real() * s[R_DRIVE_SCALE] * (1 - s[R_SMOOTHING]) + s[R_SMOOTHING] * s[R_DRIVE_MEMORY];
        if (update) s[R_DRIVE_MEMORY] = v;
    }
    double phi = s[R_PHASE] + (s[R_PHASE_QUADRATIC] * v + s[R_PHASE_LINEAR]) * v;
    const double alpha = s[R_LOSS] + (s[R_LOSS_QUADRATIC] * v + s[R_LOSS_LINEAR]) * v;
    double lambda = s[R_LOG_AMPLITUDE] + (s[R_LOG_QUADRATIC] * v + s[R_LOG_LINEAR]) * v;
    const bool nonlinear = slot_flag(s[R_NONLINEAR]);
    if (nonlinear) {
        const double E = s[R_ENERGY_SCALE] * ring_mean_power(records, L);
        phi += s[R_NONLINEAR_PHASE] *
               (s[R_TEMPERATURE_PHASE] * s[R_DELTA_T] + s[R_ENERGY_PHASE] * E + s[R_CARRIER_PHASE] * s[R_CARRIERS]);
        lambda += s[R_NONLINEAR_LOG] *
                  (s[R_ABSORPTION1] * s[R_ABSORPTION2] * E + s[R_TEMPERATURE_LOSS] * s[R_DELTA_T]);
    }
    const NativeComplex rho = std::min(std::pow(10.0, lambda), 1.0) * std::exp(NativeComplex(-alpha, phi));
    const NativeComplex a1 = L ? records[2 * H] : 0.0, b1 = L ? records[2 * H + 1] : 0.0;
    const NativeComplex a2 = L ? records[2 * P2] : 0.0, b2 = L ? records[2 * P2 + 1] : 0.0;
    const NativeComplex i0 = in[0], i1 = in[1];
    const NativeComplex i2 = drop ? in[2] : 0.0, i3 = drop ? in[3] : 0.0;
    out[1] = c[1] * i0 + c[0] * a1;
    out[0] = c[1] * i1 + c[0] * b1;
    if (drop) {
        out[2] = c[2] * a2 + c[3] * i3;
        out[3] = c[2] * b2 + c[3] * i2;
    }
    if (drive) out[drive_key] = 0;
    if (!update || L == 0) return 0;
    records[2 * H] = c[0] * i0 + c[1] * a1;
    records[2 * H + 1] = c[0] * i1 + c[1] * b1;
    records[2 * P2] = c[2] * i3 + c[3] * a2;
    records[2 * P2 + 1] = c[2] * i2 + c[3] * b2;
    for (int64_t i = 0; i < 2 * L; i++) records[i] *= rho;
    advance(s[R_COUPLER1], s[R_LENGTH]);
    advance(s[R_COUPLER2], s[R_LENGTH]);
    if (!nonlinear) return 0;
    const double raw = ring_mean_power(records, L);
    const double E = s[R_ENERGY_SCALE] * raw;
    const int64_t n = slot_int(s[R_TABLE_SIZE]);
    if (n > 0) {
        const double tau = table_lookup(s[R_DELTA_T], s + R_TABLE, n, false);
        const double target = s[R_ABSORPTION2] * s[R_ABSORPTION1] * E * E / (2 * s[R_THERMAL_DIVISOR]) * tau;
        s[R_DELTA_T] = std::exp(-s[R_DT] / tau) * (s[R_DELTA_T] - target) + target;
    }
    if (slot_flag(s[R_CARRIER_DYNAMICS])) {
        const double G = ((s[R_ABSORPTION2] * s[R_ABSORPTION1] * E + s[R_GENERATION2] * s[R_GENERATION1] +
                           s[R_DELTA_T] * s[R_TEMPERATURE_LOSS]) *
                              raw * s[R_GENERATION_SCALE] +
                          v * v * s[R_DRIVE_GENERATION]) *
                         s[R_LIFETIME] / s[R_CARRIER_DIVISOR];
        s[R_CARRIERS] = std::exp(-s[R_DT] / s[R_LIFETIME]) * (s[R_CARRIERS] - G) + G;
    }
    return 0;
}

bool ring_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    if (!needs_state("ring", R_TABLE, step, problem)) return false;
    const double* s = step.state;
    const bool drop = slot_flag(s[R_DROP]);
    const std::size_t needed_keys = (drop ? 4 : 2) + (slot_flag(s[R_DRIVE]) ? 1 : 0);
    if (!needs_keys("ring", needed_keys, keys, problem)) return false;
    const int64_t n = slot_int(s[R_TABLE_SIZE]);
    if (n == INT64_MIN || n > int64_t(step.state_size)) return invalid_slot("ring", "table size", R_TABLE_SIZE, problem);
    if (n > 0 && !needs_state("ring", R_TABLE + 2 * std::size_t(n), step, problem)) return false;
    const int64_t L = slot_int(s[R_LENGTH]);
    if (L < 0 || uint64_t(L) > step.cstate_size) return invalid_slot("ring", "ring length", R_LENGTH, problem);
    if (!needs_cstate("ring", 4 + 2 * std::size_t(L), step, problem)) return false;
    if (L > 0) {
        if (!slot_in_range(slot_int(s[R_COUPLER1]), L)) return invalid_slot("ring", "coupler position", R_COUPLER1, problem);
        if (!slot_in_range(slot_int(s[R_COUPLER2]), L)) return invalid_slot("ring", "coupler position", R_COUPLER2, problem);
    }
    return true;
}

}  // namespace lumo::kernel
