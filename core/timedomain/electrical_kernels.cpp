// Built-in kernels for electrical signals and generic blocks. Electrical keys carry real signals: only real
// parts are read and every output written has imaginary part 0. A kernel reads its state array through the
// struct (or the enum) of its slots; the slots it writes change only when update_state is 1.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/expression.h"
#include "base/math_constants.h"
#include "timedomain/kernel_slots.h"
#include "timedomain/native_kernels.h"
#include "timedomain/prbs.h"
#include "timedomain/time_domain_model.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumo::kernel {

bool needs_keys(const char* kernel, std::size_t needed, std::size_t keys, std::string& problem) {
    if (keys >= needed) return true;
    problem = std::string("Native step '") + kernel + "' needs at least " + std::to_string(needed) +
              " keys (found " + std::to_string(keys) + ").";
    return false;
}

namespace {

bool needs_array(const char* kernel, const char* array, std::size_t needed, std::size_t size, std::string& problem) {
    if (size >= needed) return true;
    problem = std::string("Native step '") + kernel + "' needs a " + array + " array of at least " +
              std::to_string(needed) + " values (found " + std::to_string(size) + ").";
    return false;
}

}  // namespace

bool needs_state(const char* kernel, std::size_t needed, const NativeStep& step, std::string& problem) {
    return needs_array(kernel, "state", needed, step.state ? step.state_size : 0, problem);
}

bool needs_cstate(const char* kernel, std::size_t needed, const NativeStep& step, std::string& problem) {
    return needs_array(kernel, "cstate", needed, step.cstate ? step.cstate_size : 0, problem);
}

bool invalid_slot(const char* kernel, const char* what, std::size_t slot, std::string& problem) {
    problem = std::string("Native step '") + kernel + "' has an invalid " + what + " in state slot " +
              std::to_string(slot) + ".";
    return false;
}

namespace {

inline double re(const NativeComplex& z) { return z.real(); }

// A count slot within 0..size (a value of the array size or less cannot make a layout overflow).
bool count_slot(const NativeStep& step, std::size_t slot, int64_t minimum, int64_t& count) {
    count = slot_int(step.state[slot]);
    return count >= minimum && uint64_t(count) <= step.state_size;
}

}  // namespace

namespace {

// The state of "differential".
struct DifferentialSlots {
    double scale;
    double history_length;  // above 1: two samples
    double past[2];         // inputs, oldest first
};
static_assert(SLOT_COUNT<DifferentialSlots> == 4);

}  // namespace

// "differential": key 0 input, key 1 output.
int64_t differential(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                     NativeComplex*) {
    DifferentialSlots& d = state_slots<DifferentialSlots>(s);
    const double x = re(in[0]);
    out[0] = 0;
    out[1] = (x - d.past[0]) * d.scale;
    if (update) {
        if (d.history_length > 1) {
            d.past[0] = d.past[1];
            d.past[1] = x;
        } else {
            d.past[0] = x;
        }
    }
    return 0;
}

bool differential_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    return needs_keys("differential", 2, keys, problem) &&
           needs_state("differential", SLOT_COUNT<DifferentialSlots>, step, problem);
}

namespace {

// The state of "integral".
struct IntegralSlots {
    double gain;
    double reset_value;
    double lower_limit;
    double upper_limit;
    double reset_threshold;
    double edge_mode;  // truncated: 0 falling, 1 rising, other both
    double reset_enabled;
    double accumulated;  // output
    double previous_control;
};
static_assert(SLOT_COUNT<IntegralSlots> == 9);

}  // namespace

// "integral": key 0 input, 1 output, 2 reset control (when enabled).
int64_t integral(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                 NativeComplex*) {
    IntegralSlots& g = state_slots<IntegralSlots>(s);
    const double x = re(in[0]);
    const bool enabled = slot_flag(g.reset_enabled);
    double e = 0;
    double value = g.gain * x + g.accumulated;
    if (enabled) {
        e = re(in[2]);
        const bool rising = e - g.previous_control > g.reset_threshold;
        const bool falling = g.previous_control - e > g.reset_threshold;
        const double mode = std::trunc(g.edge_mode);
        if ((rising && mode != 0) || (falling && mode != 1)) value = g.reset_value;
    }
    const double h = std::min(g.upper_limit, std::max(value, g.lower_limit));
    out[0] = 0;
    out[1] = h;
    if (enabled) out[2] = 0;
    if (update) {
        g.accumulated = h;
        g.previous_control = e;
    }
    return 0;
}

bool integral_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    if (!needs_state("integral", SLOT_COUNT<IntegralSlots>, step, problem)) return false;
    return needs_keys("integral", slot_flag(step.state[LUMORA_SLOT_OF(IntegralSlots, reset_enabled)]) ? 3 : 2, keys,
                      problem);
}

// "expression": context an Expression of n parameters and m named expressions. The inputs' real parts
// become the parameters, kept in s0..s(n-1); output k is named expression k. 1 when the evaluation fails.
int64_t expression(NativeComplex* in, NativeComplex* out, int64_t, uint8_t, uint8_t, void* context, double* s,
                   NativeComplex*) {
    auto* e = static_cast<Expression*>(context);
    if (!e) return KERNEL_SLOT_OUT_OF_RANGE;
    const std::size_t n = e->parameter_count;
    const std::size_t m = e->named_count();
    if (n > 0 && !s) return KERNEL_SLOT_OUT_OF_RANGE;
    for (std::size_t i = 0; i < n; i++) s[i] = re(in[i]);
    if (!e->evaluate(s, n)) return 1;
    for (std::size_t k = 0; k < m; k++) out[k] = e->entries[n + k].value;
    return 0;
}

bool expression_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    const auto* e = static_cast<const Expression*>(step.context);
    if (!e) {
        problem = "Native step 'expression' needs an Expression as context.";
        return false;
    }
    const std::size_t n = e->parameter_count;
    return needs_keys("expression", std::max(n, e->named_count()), keys, problem) &&
           (n == 0 || needs_state("expression", n, step, problem));
}

namespace {

// The state array of "electrical_amplifier", slot by slot.
struct AmplifierState {
    double input_reflection;
    double output_reflection;
    double memory_coefficient;
    double gain;
    double compression[2];  // of the field, then of the response
    double saturation;      // level; none when not above 0
    double noise_deviation;
    double filter_memory;
    double noise_sample;  // the current one
    double initialised;
    double generator[2];  // seed and counter of standard_normal
};
static_assert(SLOT_COUNT<AmplifierState> == 13);

}  // namespace

// "electrical_amplifier": key 0 input, 1 output; the state array starts with an AmplifierState.
int64_t electrical_amplifier(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*,
                             double* s, NativeComplex*) {
    AmplifierState& a = state_slots<AmplifierState>(s);
    if (a.initialised == 0) {
        a.noise_sample = a.noise_deviation * standard_normal(a.generator);
        a.initialised = 1;
    }
    const double x0 = re(in[0]);
    const double e = a.gain * x0 + a.memory_coefficient * a.filter_memory;
    const double r = e / std::sqrt(1 + a.compression[0] * e * e);
    double v = r * std::max(1 - a.compression[1] * r * r, 0.0);
    if (a.saturation > 0) v = a.saturation * std::tanh(v / a.saturation);
    out[0] = a.input_reflection * x0;
    out[1] = a.output_reflection * re(in[1]) + a.noise_sample + v;
    if (update) {
        a.filter_memory = e;
        a.noise_sample = a.noise_deviation * standard_normal(a.generator);
    }
    return 0;
}

bool electrical_amplifier_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    return needs_keys("electrical_amplifier", 2, keys, problem) &&
           needs_state("electrical_amplifier", SLOT_COUNT<AmplifierState>, step, problem);
}

namespace {

// The first slots of "filter", before its tables; each mode reads the ones marked with it.
struct FilterSlots {
    double mode;  // 0 tunable low-pass, 1 recursive, 2 and above a time-domain model
    double output_scale;
    double control_scale;  // low-pass
    double time_step;      // low-pass
    double memory;         // low-pass
    double table_size;     // low-pass
    double extrapolate;    // low-pass
    double numerator_length;    // recursive
    double denominator_length;  // recursive
    double model_keys;          // model
};

constexpr std::size_t FILTER_TABLE = SLOT_COUNT<FilterSlots>;
static_assert(FILTER_TABLE == 10);

// Mode 0, tunable first-order low-pass: key 2 is the control. The tables: table_size control values, then as
// many cutoff frequencies.
int64_t low_pass(NativeComplex* in, NativeComplex* out, bool update, double* s) {
    FilterSlots& l = state_slots<FilterSlots>(s);
    const int64_t n = slot_int(l.table_size);
    if (n < 1) return KERNEL_SLOT_OUT_OF_RANGE;
    const double f = table_lookup(re(in[2]) * l.control_scale, s + FILTER_TABLE, n, slot_flag(l.extrapolate));
    double m = std::exp(-TWO_PI * f * l.time_step);
    m = m < 0 ? 0 : (m > 1 ? 1 : m);
    const double y = (1 - m) * re(in[0]) + m * l.memory;
    out[0] = 0;
    out[1] = l.output_scale * y;
    out[2] = 0;
    if (update) l.memory = y;
    return 0;
}

// Mode 1, recursive filter in direct form I of numerator length p >= 1 and denominator length q. The tables:
// b0..b(p-1), a1..aq (a0 = 1), p - 1 past inputs and q past outputs (most recent first, unscaled). The sum
// runs in the same order for every length: b0 x, then the past inputs, then the past outputs.

// One sample with lengths p and q. As std::integral_constant (filters of order 1 to 8 with p = q + 1, the usual
// designs) the loops unroll and nothing calls the library. The histories shift in place, one value at a time,
// so that the next call reads each value back from a store of the same width.
template <class LengthP, class LengthQ>
[[gnu::always_inline]] inline int64_t recursive_step(LengthP p, LengthQ q, const NativeComplex* in, NativeComplex* out,
                                                     bool update, double* s) {
    const double* b = s + FILTER_TABLE;
    const double* a = b + p;
    double* past_in = s + FILTER_TABLE + p + q;
    double* past_out = past_in + (p - 1);
    const double x = re(in[0]);
    double y = b[0] * x;
    for (int64_t j = 1; j < p; j++) y += b[j] * past_in[j - 1];
    for (int64_t k = 0; k < q; k++) y -= a[k] * past_out[k];
    out[0] = 0;
    out[1] = state_slots<FilterSlots>(s).output_scale * y;
    if (update) {
        for (int64_t j = p - 2; j > 0; j--) past_in[j] = past_in[j - 1];
        if (p > 1) past_in[0] = x;
        for (int64_t k = q - 1; k > 0; k--) past_out[k] = past_out[k - 1];
        if (q > 0) past_out[0] = y;
    }
    return 0;
}

template <int P, int Q>
[[gnu::noinline]] int64_t recursive_fixed(const NativeComplex* in, NativeComplex* out, bool update, double* s) {
    return recursive_step(std::integral_constant<int64_t, P>{}, std::integral_constant<int64_t, Q>{}, in, out,
                          update, s);
}

[[gnu::noinline]] int64_t recursive_any(const NativeComplex* in, NativeComplex* out, bool update, double* s) {
    const FilterSlots& f = state_slots<FilterSlots>(s);
    const int64_t p = slot_int(f.numerator_length);
    const int64_t q = slot_int(f.denominator_length);
    if (p < 1 || q < 0) return KERNEL_SLOT_OUT_OF_RANGE;
    return recursive_step(p, q, in, out, update, s);
}

// Every path ends in a tail jump, so that a call of the kernel costs a few compares and jumps.
[[gnu::always_inline]] inline int64_t recursive(NativeComplex* in, NativeComplex* out, bool update, double* s) {
    // Whole lengths with p = q + 1 go straight to their unrolled form (no rounding needed).
    const FilterSlots& f = state_slots<FilterSlots>(s);
    const double q = f.denominator_length;
    if (f.numerator_length == q + 1) {
        if (q == 2) return recursive_fixed<3, 2>(in, out, update, s);
        if (q == 4) return recursive_fixed<5, 4>(in, out, update, s);
        if (q == 1) return recursive_fixed<2, 1>(in, out, update, s);
        if (q == 3) return recursive_fixed<4, 3>(in, out, update, s);
        if (q == 5) return recursive_fixed<6, 5>(in, out, update, s);
        if (q == 6) return recursive_fixed<7, 6>(in, out, update, s);
        if (q == 7) return recursive_fixed<8, 7>(in, out, update, s);
        if (q == 8) return recursive_fixed<9, 8>(in, out, update, s);
    }
    return recursive_any(in, out, update, s);
}

constexpr std::size_t FILTER_PORTS = LUMORA_SLOT_OF(FilterSlots, model_keys);

// Mode 2 and above, a time-domain model (the context) of m = model_keys keys. The tables: the key feeding
// each model input (m values), then the model output given to each of the first m keys (m values). The
// inputs are gathered in c0..c(m-1), the model's outputs land in cm..c(2m-1).
int64_t model_filter(NativeComplex* in, NativeComplex* out, int64_t time_index, uint8_t update, uint8_t shutdown,
                     void* context, double* s, NativeComplex* c) {
    auto* model = static_cast<TimeDomainModel*>(context);
    const FilterSlots& f = state_slots<FilterSlots>(s);
    const int64_t m = slot_int(f.model_keys);
    if (!model || !c || m < 0 || uint64_t(m) != model->keys.size()) return KERNEL_SLOT_OUT_OF_RANGE;
    const double* inputs = s + FILTER_TABLE;
    const double* outputs = inputs + m;
    for (int64_t i = 0; i < m; i++) {
        const int64_t k = slot_int(inputs[i]);
        // The keys exist: the layout check saw at least m of them.
        if (!slot_in_range(k, m)) return KERNEL_SLOT_OUT_OF_RANGE;
        c[i] = in[k];
    }
    const int64_t code = time_domain_model_native_step(c, c + m, time_index, update, shutdown, model, nullptr, nullptr);
    if (code != 0) return code;
    for (int64_t i = 0; i < m; i++) {
        const int64_t o = slot_int(outputs[i]);
        if (!slot_in_range(o, m)) return KERNEL_SLOT_OUT_OF_RANGE;
        out[i] = c[m + o];
    }
    out[1] *= f.output_scale;
    return 0;
}

// Modes other than 1.
int64_t filter_other(NativeComplex* in, NativeComplex* out, int64_t time_index, uint8_t update, uint8_t shutdown,
                     void* context, double* s, NativeComplex* c);

}  // namespace

// "filter": key 0 input, 1 output; the state array starts with FilterSlots.
int64_t filter(NativeComplex* in, NativeComplex* out, int64_t time_index, uint8_t update, uint8_t shutdown,
               void* context, double* s, NativeComplex* c) {
    // The recursive mode first, without rounding its slot.
    if (state_slots<FilterSlots>(s).mode == 1.0) return recursive(in, out, update, s);
    return filter_other(in, out, time_index, update, shutdown, context, s, c);
}

namespace {

[[gnu::noinline]] int64_t filter_other(NativeComplex* in, NativeComplex* out, int64_t time_index, uint8_t update,
                                       uint8_t shutdown, void* context, double* s, NativeComplex* c) {
    const int64_t mode = slot_int(state_slots<FilterSlots>(s).mode);
    switch (mode) {
        case 0: return low_pass(in, out, update, s);
        case 1: return recursive(in, out, update, s);
        default:
            if (mode >= 2) return model_filter(in, out, time_index, update, shutdown, context, s, c);
            return KERNEL_SLOT_OUT_OF_RANGE;
    }
}

}  // namespace

namespace {

// (value, +0) to an aligned complex slot of a run's wide row, past the caches: the row is handed on, not read
// back by the run.
[[gnu::always_inline]] inline void store_wide(NativeComplex* target, double value) {
#if defined(__SSE2__)
    _mm_stream_pd(reinterpret_cast<double*>(target), _mm_set_pd(0.0, value));
#else
    *target = NativeComplex(value, 0.0);
#endif
}

// Orders the streamed stores of a run before anything that follows it.
inline void end_wide() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// A long run's stores when it writes the wide copy of key 1's outputs: key 0's zeros, key 1's outputs and
// their complex copy, two samples at a time, all with streaming stores (out0 and out1 16-byte aligned). The
// rows are handed on, not read back by the run: stores past the caches spare reading each line in first
// (0.4 ms of a filter's run over 10^6 samples). sample(u) gives key 1's output of sample u, in order.
template <class Sample>
[[gnu::always_inline]] inline void stream_outputs(Sample&& sample, double* out0, double* out1, NativeComplex* wide1,
                                                  std::size_t count) {
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd();
    std::size_t u = 0;
    for (; u + 2 <= count; u += 2) {
        const double first = sample(u);
        const double second = sample(u + 1);
        _mm_stream_pd(out0 + u, zero);
        _mm_stream_pd(out1 + u, _mm_set_pd(second, first));
        store_wide(wide1 + u, first);
        store_wide(wide1 + u + 1, second);
    }
    if (u < count) {
        const double last = sample(u);
        out0[u] = 0;
        out1[u] = last;
        store_wide(wide1 + u, last);
    }
#else
    for (std::size_t u = 0; u < count; u++) {
        const double value = sample(u);
        out0[u] = 0;
        out1[u] = value;
        wide1[u] = NativeComplex(value, 0.0);
    }
#endif
}

// Whether both real rows take 16-byte streaming stores.
inline bool pairs_aligned(const double* out0, const double* out1) {
    return reinterpret_cast<std::uintptr_t>(out0) % 16 == 0 && reinterpret_cast<std::uintptr_t>(out1) % 16 == 0;
}

// "differential" over a run: the history stays in locals between samples; one loop per history length.
template <bool TwoBack, bool Wide>
void differential_loop(const double* in, std::size_t stride, double* out0, double* out1, NativeComplex* wide1,
                       std::size_t count, double scale, double& older, double& newer) {
    for (std::size_t u = 0; u < count; u++) {
        const double x = in[u * stride];
        const double y = (x - older) * scale;
        out0[u] = 0;
        out1[u] = y;
        if constexpr (Wide) store_wide(wide1 + u, y);
        if constexpr (TwoBack) {
            older = newer;
            newer = x;
        } else {
            older = x;
        }
    }
}

void differential_run(const double* in, std::size_t stride, double* out0, double* out1, NativeComplex* wide1,
                      std::size_t count, double* s) {
    DifferentialSlots& d = state_slots<DifferentialSlots>(s);
    double older = d.past[0], newer = d.past[1];
    const double scale = d.scale;
    if (wide1 && pairs_aligned(out0, out1)) {
        if (d.history_length > 1)
            stream_outputs(
                [&](std::size_t u) __attribute__((always_inline)) {
                    const double x = in[u * stride];
                    const double y = (x - older) * scale;
                    older = newer;
                    newer = x;
                    return y;
                },
                out0, out1, wide1, count);
        else
            stream_outputs(
                [&](std::size_t u) __attribute__((always_inline)) {
                    const double x = in[u * stride];
                    const double y = (x - older) * scale;
                    older = x;
                    return y;
                },
                out0, out1, wide1, count);
        end_wide();
    } else if (wide1) {
        if (d.history_length > 1)
            differential_loop<true, true>(in, stride, out0, out1, wide1, count, d.scale, older, newer);
        else differential_loop<false, true>(in, stride, out0, out1, wide1, count, d.scale, older, newer);
        end_wide();
    } else {
        if (d.history_length > 1)
            differential_loop<true, false>(in, stride, out0, out1, wide1, count, d.scale, older, newer);
        else differential_loop<false, false>(in, stride, out0, out1, wide1, count, d.scale, older, newer);
    }
    d.past[0] = older;
    d.past[1] = newer;
}

// A recursive filter's coefficients and histories from the state, into locals of its run.
template <int P, int Q>
[[gnu::always_inline]] inline void load_recursive(const double* s, double (&b)[P], double (&a)[Q + 1],
                                                  double (&past_in)[P], double (&past_out)[Q + 1]) {
    const double* coefficients = s + FILTER_TABLE;
    const double* history_in = s + FILTER_TABLE + P + Q;
    const double* history_out = history_in + (P - 1);
    for (int j = 0; j < P; j++) b[j] = coefficients[j];
    for (int k = 0; k < Q; k++) a[k] = coefficients[P + k];
    for (int j = 0; j + 1 < P; j++) past_in[j] = history_in[j];
    for (int k = 0; k < Q; k++) past_out[k] = history_out[k];
}

// The histories of a run back into the state.
template <int P, int Q>
[[gnu::always_inline]] inline void store_recursive(double* s, const double (&past_in)[P],
                                                   const double (&past_out)[Q + 1]) {
    double* history_in = s + FILTER_TABLE + P + Q;
    double* history_out = history_in + (P - 1);
    for (int j = 0; j + 1 < P; j++) history_in[j] = past_in[j];
    for (int k = 0; k < Q; k++) history_out[k] = past_out[k];
}

// One sample of the unrolled recursive filter over its locals: the unscaled output, the histories shifted.
template <int P, int Q>
[[gnu::always_inline]] inline double recursive_sample(double x, const double (&b)[P], const double (&a)[Q + 1],
                                                      double (&past_in)[P], double (&past_out)[Q + 1]) {
    double y = b[0] * x;
#pragma GCC unroll 16
    for (int j = 1; j < P; j++) y += b[j] * past_in[j - 1];
#pragma GCC unroll 16
    for (int k = 0; k < Q; k++) y -= a[k] * past_out[k];
#pragma GCC unroll 16
    for (int j = P - 2; j > 0; j--) past_in[j] = past_in[j - 1];
    if constexpr (P > 1) past_in[0] = x;
#pragma GCC unroll 16
    for (int k = Q - 1; k > 0; k--) past_out[k] = past_out[k - 1];
    if constexpr (Q > 0) past_out[0] = y;
    return y;
}

// The unrolled recursive filter over a run: coefficients and histories in locals, the sums in the order of
// recursive_fixed, the histories written back at the end. The loops are unrolled early so that the histories
// become registers; left as arrays, they went through the stack and were read back as vector pairs across
// two scalar stores (a stall on the recursion's critical path).
template <int P, int Q, bool Wide>
void recursive_loop(const double* in, std::size_t stride, double* out0, double* out1, NativeComplex* wide1,
                    std::size_t count, double* s) {
    double b[P], a[Q + 1], past_in[P], past_out[Q + 1];
    load_recursive<P, Q>(s, b, a, past_in, past_out);
    const double scale = state_slots<FilterSlots>(s).output_scale;
    for (std::size_t u = 0; u < count; u++) {
        const double scaled = scale * recursive_sample<P, Q>(in[u * stride], b, a, past_in, past_out);
        out0[u] = 0;
        out1[u] = scaled;
        if constexpr (Wide) store_wide(wide1 + u, scaled);
    }
    store_recursive<P, Q>(s, past_in, past_out);
}

// recursive_loop's samples with stream_outputs' stores.
template <int P, int Q>
void recursive_streamed(const double* in, std::size_t stride, double* out0, double* out1, NativeComplex* wide1,
                        std::size_t count, double* s) {
    double b[P], a[Q + 1], past_in[P], past_out[Q + 1];
    load_recursive<P, Q>(s, b, a, past_in, past_out);
    const double scale = state_slots<FilterSlots>(s).output_scale;
    auto sample = [&](std::size_t u) __attribute__((always_inline)) {
        return scale * recursive_sample<P, Q>(in[u * stride], b, a, past_in, past_out);
    };
    stream_outputs(sample, out0, out1, wide1, count);
    store_recursive<P, Q>(s, past_in, past_out);
}

template <int P, int Q>
void recursive_run(const double* in, std::size_t stride, double* out0, double* out1, NativeComplex* wide1,
                   std::size_t count, double* s) {
    if (wide1 && pairs_aligned(out0, out1)) {
        recursive_streamed<P, Q>(in, stride, out0, out1, wide1, count, s);
        end_wide();
    } else if (wide1) {
        recursive_loop<P, Q, true>(in, stride, out0, out1, wide1, count, s);
        end_wide();
    } else {
        recursive_loop<P, Q, false>(in, stride, out0, out1, wide1, count, s);
    }
}

NativeKernelRun filter_run(const NativeStep& step) {
    if (step.state_size < FILTER_TABLE) return nullptr;
    const FilterSlots& f = state_slots<FilterSlots>(step.state);
    const double q = f.denominator_length;
    if (f.mode != 1.0 || f.numerator_length != q + 1) return nullptr;
    // Histories included, a length q takes 10 + 4q + 1 slots.
    if (!(q >= 1 && q <= 8) || FILTER_TABLE + 4 * static_cast<std::size_t>(q) + 1 > step.state_size) return nullptr;
    if (q == 1) return &recursive_run<2, 1>;
    if (q == 2) return &recursive_run<3, 2>;
    if (q == 3) return &recursive_run<4, 3>;
    if (q == 4) return &recursive_run<5, 4>;
    if (q == 5) return &recursive_run<6, 5>;
    if (q == 6) return &recursive_run<7, 6>;
    if (q == 7) return &recursive_run<8, 7>;
    if (q == 8) return &recursive_run<9, 8>;
    return nullptr;
}

}  // namespace

NativeKernelRun run_form(const NativeStep& step) {
    // The slot checks repeat what the layout checks ask, so that a form never reads outside the state.
    if (!step.state) return nullptr;
    if (step.function == &differential)
        return step.state_size >= SLOT_COUNT<DifferentialSlots> ? &differential_run : nullptr;
    if (step.function == &filter) return filter_run(step);
    return nullptr;
}

bool filter_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    if (!needs_state("filter", FILTER_TABLE, step, problem)) return false;
    constexpr std::size_t mode_slot = LUMORA_SLOT_OF(FilterSlots, mode);
    constexpr std::size_t size_slot = LUMORA_SLOT_OF(FilterSlots, table_size);
    constexpr std::size_t p_slot = LUMORA_SLOT_OF(FilterSlots, numerator_length);
    constexpr std::size_t q_slot = LUMORA_SLOT_OF(FilterSlots, denominator_length);
    const int64_t mode = slot_int(step.state[mode_slot]);
    int64_t n = 0, p = 0, q = 0;
    switch (mode) {
        case 0:
            if (!count_slot(step, size_slot, 1, n)) return invalid_slot("filter", "table size", size_slot, problem);
            return needs_keys("filter", 3, keys, problem) && needs_state("filter", FILTER_TABLE + 2 * n, step, problem);
        case 1:
            if (!count_slot(step, p_slot, 1, p)) return invalid_slot("filter", "numerator length", p_slot, problem);
            if (!count_slot(step, q_slot, 0, q)) return invalid_slot("filter", "denominator length", q_slot, problem);
            return needs_keys("filter", 2, keys, problem) &&
                   needs_state("filter", FILTER_TABLE + 2 * p - 1 + 2 * q, step, problem);
        default: {
            if (mode < 2) return invalid_slot("filter", "mode", mode_slot, problem);
            const auto* model = static_cast<const TimeDomainModel*>(step.context);
            if (!model) {
                problem = "Native step 'filter' needs a TimeDomainModel as context.";
                return false;
            }
            int64_t m = 0;
            if (!count_slot(step, FILTER_PORTS, 0, m) || uint64_t(m) != model->keys.size()) {
                problem = "Native step 'filter' needs a TimeDomainModel of " + std::to_string(m) +
                          " keys as context (found " + std::to_string(model->keys.size()) + ").";
                return false;
            }
            if (!needs_keys("filter", std::max<int64_t>(m, 2), keys, problem) ||
                !needs_state("filter", FILTER_TABLE + 2 * m, step, problem) ||
                !needs_cstate("filter", 2 * m, step, problem))
                return false;
            for (int64_t i = 0; i < m; i++) {
                if (!slot_in_range(slot_int(step.state[FILTER_TABLE + i]), m))
                    return invalid_slot("filter", "input key", FILTER_TABLE + i, problem);
                if (!slot_in_range(slot_int(step.state[FILTER_TABLE + m + i]), m))
                    return invalid_slot("filter", "model output", FILTER_TABLE + m + i, problem);
            }
            return true;
        }
    }
}

int pattern_bit(double& reg, int64_t type, const double* pattern, int64_t length) {
    if (length > 0) {
        const int64_t r = slot_int(reg);
        if (r < 0) return -1;
        const int64_t index = r / 2;
        if (index >= length) return -1;
        const int bit = pattern[index] != 0 ? 1 : 0;
        reg = static_cast<double>(2 * ((index + 1) % length) + bit);
        return bit;
    }
    if (type == 0) return 1;
    const int64_t value = slot_int(reg);
    if (value == INT64_MIN) return -1;
    const uint64_t r = static_cast<uint64_t>(value);
    uint64_t next;
    if (type == 7) next = prbs7_next(r);
    else if (type == 15) next = prbs15_next(r);
    else next = prbs31_next(r);
    reg = static_cast<double>(next);
    return static_cast<int>(next & 1);
}

namespace {

// Slots of "waveform".
enum WaveSlot : std::size_t {
    W_DT = 0, W_PERIOD, W_AMPLITUDE, W_OFFSET, W_END, W_KIND, W_SKEW, W_RISE, W_FALL, W_TOP, W_LENGTH,
    W_SCALE, W_ORDER, W_NOISE, W_JITTER, W_PATTERN_TYPE, W_PATTERN_LENGTH, W_RECORDS, W_INIT, W_START,
    W_NEXT, W_CURRENT, W_RECORD_INDEX, W_REGISTER, W_OUTPUT, W_GENERATOR, W_PATTERN = 27,
};

// The pulse shape at x periods after the pulse started.
double waveform_shape(double x, const double* s) {
    switch (slot_int(s[W_KIND])) {
        case 0: return std::sin(TWO_PI * x);
        case 1: {
            const double e = s[W_SKEW];
            const double shifted = x + e / 2;
            const double f = shifted - std::floor(shifted);
            const double g = 2 * f;
            if (e == 0) return 1 - g;
            if (e == 1) return g - 1;
            if (f < e) return g / e - 1;
            return 1 - 2 * (f - e) / (1 - e);
        }
        case 2:
            if (x < s[W_RISE]) return s[W_RISE] <= 0 ? 1 : x / s[W_RISE];
            if (x < s[W_TOP]) return 1;
            if (x < s[W_LENGTH] && s[W_FALL] > 0) return 1 - (x - s[W_TOP]) / s[W_FALL];
            return 0;
        case 3:
            if (x < s[W_RISE]) return s[W_RISE] <= 0 ? 1 : 0.5 - 0.5 * std::cos(PI * x / s[W_RISE]);
            if (x < s[W_TOP]) return 1;
            if (x < s[W_LENGTH] && s[W_FALL] > 0) return 0.5 + 0.5 * std::cos(PI * (x - s[W_TOP]) / s[W_FALL]);
            return 0;
        default: return std::exp(-std::pow(std::fabs((x - s[W_LENGTH] / 2) * s[W_SCALE]), 2 * s[W_ORDER]));
    }
}

double jittered_period(double* s) {
    return s[W_JITTER] > 0 ? s[W_PERIOD] + s[W_JITTER] * standard_normal(s + W_GENERATOR) : s[W_PERIOD];
}

double amplitude_noise(double* s) {
    return s[W_NOISE] > 0 ? s[W_NOISE] * standard_normal(s + W_GENERATOR) : 0.0;
}

}  // namespace

// "waveform": key 0 output. A repeating pulse train with a bit pattern, period jitter, shapes, amplitude
// noise and overlapping pulses. s0 time step; s1 period; s2 amplitude; s3 offset; s4 end time (no pulse
// starts at or after it); s5 shape kind; s6 skew; s7 rise; s8 fall; s9 end of the flat top; s10 pulse
// length (periods); s11, s12 super-Gaussian scale and order; s13 amplitude noise; s14 period jitter; s15
// pattern type; s16 pattern length L; s17 pulse records R; s18 initialised; s19 start of the current
// period; s20 start of the next pulse; s21 current period length; s22 record index; s23 pattern register;
// s24 output; s25-s26 generator; from s27 L pattern values, then R records (start, phase in periods; a NaN
// start is a free record).
int64_t waveform(NativeComplex*, NativeComplex* out, int64_t time_index, uint8_t update, uint8_t, void*, double* s,
                 NativeComplex*) {
    const int64_t length = slot_int(s[W_PATTERN_LENGTH]);
    const int64_t records = slot_int(s[W_RECORDS]);
    if (length < 0 || records < 1) return KERNEL_SLOT_OUT_OF_RANGE;
    const int64_t type = slot_int(s[W_PATTERN_TYPE]);
    const double* pattern = s + W_PATTERN;
    double* record = s + W_PATTERN + length;
    auto next_bit = [&]() { return pattern_bit(s[W_REGISTER], type, pattern, length); };

    if (s[W_INIT] == 0) {
        s[W_INIT] = 1;
        const double t = static_cast<double>(time_index) * s[W_DT];
        if (std::isnan(s[W_START])) s[W_START] = t;
        if (s[W_START] <= t) {
            // Whole periods at once (a loop of one period each would not end for a period of 0).
            if (s[W_PERIOD] > 0) {
                const double whole = std::floor((t - s[W_START]) / s[W_PERIOD]);
                if (whole > 1) s[W_START] += (whole - 1) * s[W_PERIOD];
                // Stops too where the period no longer changes the start (a period below its precision).
                while (s[W_START] + s[W_PERIOD] <= t && s[W_START] + s[W_PERIOD] > s[W_START])
                    s[W_START] += s[W_PERIOD];
            }
            s[W_CURRENT] = jittered_period(s);
            s[W_NEXT] = s[W_START] + s[W_CURRENT];
        }
        s[W_OUTPUT] = s[W_OFFSET] + amplitude_noise(s);
        if (s[W_START] <= t && t < s[W_END]) {
            const int bit = next_bit();
            if (bit < 0) return KERNEL_SLOT_OUT_OF_RANGE;
            if (bit) {
                record[0] = s[W_START];
                record[1] = 0;
                s[W_OUTPUT] += s[W_AMPLITUDE] * waveform_shape(0, s);
            }
        }
    }
    out[0] = s[W_OUTPUT];
    if (!update) return 0;

    const double t = static_cast<double>(time_index + 1) * s[W_DT];
    if (std::isnan(s[W_NEXT])) {
        if (s[W_START] <= t) {
            s[W_CURRENT] = jittered_period(s);
            s[W_NEXT] = s[W_START] + s[W_CURRENT];
            if (t < s[W_END]) {
                const int bit = next_bit();
                if (bit < 0) return KERNEL_SLOT_OUT_OF_RANGE;
                if (bit) {
                    record[0] = s[W_START];
                    record[1] = 0;
                }
            }
        }
    } else if (s[W_NEXT] <= t) {
        for (int64_t r = 0; r < records; r++) {
            double* pulse = record + 2 * r;
            if (std::isnan(pulse[0])) continue;
            pulse[1] += (t - pulse[0]) / s[W_CURRENT];
            pulse[0] = t;
        }
        if (t < s[W_END]) {
            const int bit = next_bit();
            if (bit < 0) return KERNEL_SLOT_OUT_OF_RANGE;
            if (bit) {
                const int64_t index = slot_int(std::fmod(s[W_RECORD_INDEX] + 1, double(records)));
                if (!slot_in_range(index, records)) return KERNEL_SLOT_OUT_OF_RANGE;
                s[W_RECORD_INDEX] = static_cast<double>(index);
                record[2 * index] = s[W_NEXT];
                record[2 * index + 1] = 0;
            }
        }
        s[W_CURRENT] = jittered_period(s);
        s[W_NEXT] += s[W_CURRENT];
    }
    double sum = 0;
    for (int64_t r = 0; r < records; r++) {
        double* pulse = record + 2 * r;
        if (std::isnan(pulse[0])) continue;
        const double phase = (t - pulse[0]) / s[W_CURRENT] + pulse[1];
        if (phase > s[W_LENGTH]) {
            pulse[0] = pulse[1] = std::nan("");
        } else {
            sum += waveform_shape(phase, s);
        }
    }
    s[W_OUTPUT] = s[W_AMPLITUDE] * std::clamp(sum, -1.0, 1.0) + amplitude_noise(s) + s[W_OFFSET];
    return 0;
}

bool waveform_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    if (!needs_keys("waveform", 1, keys, problem) || !needs_state("waveform", W_PATTERN, step, problem)) return false;
    int64_t length = 0, records = 0;
    if (!count_slot(step, W_PATTERN_LENGTH, 0, length))
        return invalid_slot("waveform", "pattern length", W_PATTERN_LENGTH, problem);
    if (!count_slot(step, W_RECORDS, 1, records))
        return invalid_slot("waveform", "pulse record count", W_RECORDS, problem);
    return needs_state("waveform", W_PATTERN + length + 2 * records, step, problem);
}

}  // namespace lumo::kernel
