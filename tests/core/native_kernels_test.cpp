/*
 * Checks time-domain kernels against hand-computed values and plain reference loops. A typical
 * test fills a flat array of doubles with a kernel's settings and memory, finds the kernel by
 * name, binds both into a step and calls it once per time sample. The array carries the history
 * from call to call, so samples have to go in time order. Other tests cover the size check on
 * these arrays, delay lines, and whole-series runs, which must equal sample-by-sample stepping. A
 * run is set up in a fixed order: series, input rows and buffers, then prepare, then the stepping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "base/expression.h"
#include "timedomain/delay_line.h"
#include "timedomain/kernel_slots.h"
#include "timedomain/native_step.h"
#include "timedomain/prbs.h"
#include "timedomain/time_stepping.h"

using namespace lumo;

namespace {

using Complex = std::complex<double>;

// The step only borrows the vector through a raw pointer, so the caller must keep `state` alive
// and must not resize it while the step is in use.
NativeStep bound(const char* name, std::vector<double>& state, void* context = nullptr) {
    const NativeStepEntry* entry = find_native_kernel(name);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. Execution therefore goes on after an unknown name, and the
    // function pointer has to be guarded.
    EXPECT_TRUE(entry) << name;
    NativeStep step;
    step.function = entry ? entry->function : nullptr;
    step.context = context;
    step.state = state.empty() ? nullptr : state.data();
    step.state_size = state.size();
    return step;
}

// Output 1 of a two-key kernel for each input sample (input on key 0).
std::vector<double> run_real(const NativeStep& step, const std::vector<double>& xs, std::size_t keys = 2) {
    std::vector<double> ys;
    // Both buffers start at zero and only in[0] is set later, so a kernel with more inputs sees 0
    // on them. `keys` must be at least 2, since out[1] is read.
    std::vector<Complex> in(keys), out(keys);
    for (std::size_t t = 0; t < xs.size(); t++) {
        in[0] = xs[t];
        EXPECT_EQ(step.call(in.data(), out.data(), int64_t(t), true, false), 0);
        ys.push_back(out[1].real());
    }
    return ys;
}

// Positions are pinned as well as names, so inserting or moving a table entry fails here. Lookup
// is case sensitive, and native_kernel_of finds an entry back from its function pointer.
TEST(NativeKernels, TableHasTheFixedNamesInOrder) {
    ASSERT_EQ(native_step_kernels.size(), 22u);
    EXPECT_STREQ(native_step_kernels[0].name, "differential");
    EXPECT_STREQ(native_step_kernels[13].name, "filter");
    EXPECT_STREQ(native_step_kernels[20].name, "waveform");
    EXPECT_STREQ(native_step_kernels[21].name, "dm_laser");
    EXPECT_TRUE(find_native_kernel("filter"));
    EXPECT_FALSE(find_native_kernel("Filter"));
    EXPECT_EQ(native_kernel_of(find_native_kernel("waveform")->function), find_native_kernel("waveform"));
}

TEST(NativeKernels, DifferentialOverOneAndTwoSamples) {
    const std::vector<double> xs = {1, 4, 9, 16, 25, 36};
    for (double history : {1.0, 2.0}) {
        std::vector<double> state = {0.5, history, 0, 0};
        const std::vector<double> ys = run_real(bound("differential", state), xs);
        // At sample 2 a lag of one gives 0.5 * (9 - 4) = 2.5 and a lag of two gives 0.5 * (9 - 1)
        // = 4. Until the history is filled the missing sample counts as 0, so both start with 0.5.
        const std::size_t lag = history > 1 ? 2 : 1;
        for (std::size_t t = 0; t < xs.size(); t++)
            EXPECT_DOUBLE_EQ(ys[t], 0.5 * (xs[t] - (t >= lag ? xs[t - lag] : 0.0))) << history << " " << t;
    }
}

TEST(NativeKernels, IntegralResetsOnRisingEdgesAndStaysInItsLimits) {
    // gain 1, reset value 0, limits [-1, 3], threshold 0.5, rising edges, reset enabled.
    std::vector<double> state = {1, 0, -1, 3, 0.5, 1, 1, 0, 0};
    NativeStep step = bound("integral", state);
    // The control rises at t = 2, which puts out the reset value 0 without adding that sample's
    // input. At t = 3 it is still high but makes no new edge, so the sum goes on with 1, 2, 3, and
    // from t = 6 the upper limit holds it at 3.
    const double control[] = {0, 0, 1, 1, 0, 0, 0, 0};
    const double expected[] = {1, 2, 0, 1, 2, 3, 3, 3};
    Complex in[3], out[3];
    for (int t = 0; t < 8; t++) {
        in[0] = 1;
        in[2] = control[t];
        ASSERT_EQ(step.call(in, out, t, true, false), 0);
        EXPECT_EQ(out[1].real(), expected[t]) << t;
    }
}

TEST(NativeKernels, RecursiveFilterMatchesTheDifferenceEquation) {
    const std::vector<double> b = {0.2, 0.3, 0.1}, a = {-0.5, 0.25};
    // Ten fixed slots, then 3 numerator and 2 denominator coefficients, 2 past inputs and 2 past
    // outputs. The leading denominator coefficient 1 is not stored, so a[0] belongs to y[n - 1].
    std::vector<double> state(10 + 3 + 2 + 2 + 2, 0.0);
    state[0] = 1;
    state[1] = 2;  // output scale
    state[7] = 3;
    state[8] = 2;
    for (std::size_t i = 0; i < 3; i++) state[10 + i] = b[i];
    for (std::size_t i = 0; i < 2; i++) state[13 + i] = a[i];
    std::vector<double> xs;
    for (int t = 0; t < 40; t++) xs.push_back(std::sin(0.3 * t) + (t % 7 == 0 ? 1 : 0));
    const std::vector<double> ys = run_real(bound("filter", state), xs);
    std::vector<double> y(xs.size());
    for (std::size_t n = 0; n < xs.size(); n++) {
        y[n] = 0;
        for (std::size_t j = 0; j < 3 && j <= n; j++) y[n] += b[j] * xs[n - j];
        for (std::size_t k = 1; k <= 2 && k <= n; k++) y[n] -= a[k - 1] * y[n - k];
        // The scale 2 applies to the output alone. The recursion runs on unscaled values, and
        // scaling inside the feedback would change the results from the second sample on.
        EXPECT_NEAR(ys[n], 2 * y[n], 1e-12) << n;
    }
}

TEST(NativeKernels, LowPassWithOnePointTableUsesThatCutoff) {
    // One-point table: the cutoff for every control value; f = 0 keeps the memory, a huge f follows the input.
    for (double cutoff : {0.0, 1e30}) {
        // In mode 0, slot 5 counts the table points and slot 10 starts the control values,
        // followed by the cutoffs. One point therefore takes 10 + 2 * 1 = 12 slots.
        std::vector<double> state(12, 0.0);
        state[1] = 1;
        state[3] = 1e-3;
        state[4] = 7;  // memory
        state[5] = 1;
        state[10] = 0;
        state[11] = cutoff;
        NativeStep step = bound("filter", state);
        // The control value 123 on key 2 lies far from the table's only point at 0, yet the single
        // cutoff applies. Cutoff 0 puts out the memory 7, and cutoff 1e30 puts out the input 2.
        Complex in[3] = {2, 0, 123}, out[3];
        ASSERT_EQ(step.call(in, out, 0, true, false), 0);
        EXPECT_DOUBLE_EQ(out[1].real(), cutoff == 0 ? 7 : 2);
    }
}

TEST(NativeKernels, ExpressionWritesItsParametersAndNamedValues) {
    Expression e({"u", "v"});
    e.add_expression("w", "u * v + 1");
    ErrorHandler error;
    ASSERT_TRUE(e.compile(error)) << error.message;
    std::vector<double> state(2, 0.0);
    // The compiled expression travels as the context pointer, so `e` must outlive the step. The
    // state array has one slot per parameter.
    NativeStep step = bound("expression", state, &e);
    Complex in[2] = {3, 4}, out[2] = {-1, -1};
    // The result is 3 * 4 + 1 = 13. The parameters land in the state array even though this call
    // asks for no update, so here the array is working space and not a history.
    ASSERT_EQ(step.call(in, out, 0, false, false), 0);
    EXPECT_EQ(out[0], Complex(13));
    EXPECT_EQ(out[1], Complex(-1));  // not written
    EXPECT_EQ(state, (std::vector<double>{3, 4}));
    // No state array for its parameters: a failure code, not a write through null.
    NativeStep without = step;
    // The copy keeps its state_size of 2, so only the pointer tells that there is no array.
    without.state = nullptr;
    EXPECT_NE(without.call(in, out, 0, true, false), 0);
}

// Lengths with their own unrolled form (p = q + 1 up to order 8) and the general loop give the difference
// equation summed in one order (b0 x, past inputs, past outputs): equal to the last bit, histories included,
// and a call without update leaves the state alone.
struct RecursiveCase {
    const char* name;
    double p, q;  // as stored (3.2 rounds to 3 but takes the general loop)
};

class RecursiveFilterLengths : public ::testing::TestWithParam<RecursiveCase> {};

TEST_P(RecursiveFilterLengths, SumsInOneOrderAndShiftsTheHistories) {
    const RecursiveCase& c = GetParam();
    // The arrays are sized with the rounded lengths while the state keeps the raw ones. For 3.2
    // the test lays out three coefficients, and the kernel has to round the same way to find what
    // follows them.
    const auto p = static_cast<std::size_t>(std::lround(c.p)), q = static_cast<std::size_t>(std::lround(c.q));
    std::vector<double> b(p), a(q);
    for (std::size_t j = 0; j < p; j++) b[j] = 0.3 / double(j + 1) - 0.07 * double(j);
    for (std::size_t k = 0; k < q; k++) a[k] = (k % 2 ? 0.11 : -0.23) / double(k + 1);
    // Only p - 1 past inputs are kept, because the newest input arrives with the call itself.
    std::vector<double> state(10 + p + q + (p - 1) + q, 0.0);
    state[0] = 1;
    state[1] = -1.5;
    state[7] = c.p;
    state[8] = c.q;
    std::copy(b.begin(), b.end(), state.begin() + 10);
    std::copy(a.begin(), a.end(), state.begin() + 10 + long(p));
    NativeStep step = bound("filter", state);
    std::vector<double> xs, ys;
    for (int t = 0; t < 30; t++) xs.push_back(std::cos(0.7 * t) + (t % 5 == 0 ? 0.5 : 0));
    Complex in[2], out[2];
    for (std::size_t n = 0; n < xs.size(); n++) {
        // The order of these additions matters: floating-point sums depend on it, and the result
        // is compared exactly below. Regrouping the terms here or in the kernel can break the
        // test.
        double y = b[0] * xs[n];
        for (std::size_t j = 1; j < p; j++) y += b[j] * (n >= j ? xs[n - j] : 0.0);
        for (std::size_t k = 1; k <= q; k++) y -= a[k - 1] * (n >= k ? ys[n - k] : 0.0);
        ys.push_back(y);
        // The imaginary part 9 must not reach the output, which is compared with an imaginary part
        // of 0.
        in[0] = {xs[n], 9.0};
        const std::vector<double> before = state;
        // Each sample is evaluated twice, first without update. If that call shifted the
        // histories, the second one would count the sample twice.
        ASSERT_EQ(step.call(in, out, int64_t(n), false, false), 0);
        ASSERT_EQ(state, before) << n;
        ASSERT_EQ(step.call(in, out, int64_t(n), true, false), 0);
        EXPECT_EQ(out[1], Complex(-1.5 * y, 0)) << c.name << " sample " << n;
        EXPECT_EQ(out[0], Complex(0, 0));
    }
    // Histories are stored newest first: after 30 samples past_in[0] is sample 29 and past_in[1]
    // is sample 28. The past outputs follow the p - 1 inputs and are kept without the factor -1.5.
    const double* past_in = state.data() + 10 + p + q;
    for (std::size_t j = 0; j + 1 < p; j++) EXPECT_EQ(past_in[j], xs[xs.size() - 1 - j]) << c.name;
    for (std::size_t k = 0; k < q; k++) EXPECT_EQ(past_in[p - 1 + k], ys[ys.size() - 1 - k]) << c.name;
}

// Lengths 9 and 8 are the largest pair with an unrolled form, while 10 and 9 have the same shape
// but fall to the general loop. The cases 4 and 0, and 2 and 5, break the p = q + 1 pattern in
// both directions. GoogleTest needs the names to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(NativeKernels, RecursiveFilterLengths,
                         ::testing::Values(RecursiveCase{"fir_of_one", 1, 0}, RecursiveCase{"order_1", 2, 1},
                                           RecursiveCase{"biquad", 3, 2}, RecursiveCase{"order_4", 5, 4},
                                           RecursiveCase{"order_8", 9, 8}, RecursiveCase{"order_9", 10, 9},
                                           RecursiveCase{"fir", 4, 0}, RecursiveCase{"more_poles", 2, 5},
                                           RecursiveCase{"rounded_length", 3.2, 2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(NativeKernels, UpdateStateZeroRepeatsOutputs) {
    std::vector<double> state = {2, 1, 0.5, 0.8, 0.1, 0.05, 3, 0.2, 0, 0, 0, 0, 0};
    const uint64_t seed = 42;
    // The slot holds the integer's bits inside a double. Assigning 42.0 would store another bit
    // pattern and so another seed.
    std::memcpy(&state[11], &seed, 8);
    NativeStep step = bound("electrical_amplifier", state);
    Complex in[2] = {0.7, 0.1}, first[2], again[2], committed[2];
    ASSERT_EQ(step.call(in, first, 0, false, false), 0);
    // The snapshot is taken after the first call, so one-time setup done by that call is allowed.
    // A further call without update must change nothing.
    const std::vector<double> after_init = state;
    ASSERT_EQ(step.call(in, again, 0, false, false), 0);
    EXPECT_EQ(state, after_init);
    ASSERT_EQ(step.call(in, committed, 0, true, false), 0);
    EXPECT_EQ(first[1], again[1]);
    EXPECT_EQ(first[1], committed[1]);
    // The committing call repeats the same output but must move the state on, which also shows
    // that the equality check above can tell a change.
    EXPECT_NE(state, after_init);
}

// SplitMix64 seeded with 0 gives 0xE220A8397B1DCDAF and 0x6E789E6AA1B965F4 first.
TEST(NativeKernels, StandardNormalDrawsFromSplitMix64) {
    // The top 53 of 64 bits, times 2^-53, fit a double exactly and lie in [0, 1), the largest
    // being (2^53 - 1) / 2^53. The second argument numbers the draws from 1.
    EXPECT_EQ(kernel::splitmix_uniform(0, 1), double(0xE220A8397B1DCDAFull >> 11) * 0x1.0p-53);
    EXPECT_EQ(kernel::splitmix_uniform(0, 2), double(0x6E789E6AA1B965F4ull >> 11) * 0x1.0p-53);
    double slots[2] = {0, 0};
    const double u1 = double(0xE220A8397B1DCDAFull >> 11) * 0x1.0p-53;
    const double u2 = double(0x6E789E6AA1B965F4ull >> 11) * 0x1.0p-53;
    // This is the Box-Muller transform, which uses two uniform draws per normal value. As u1 stays
    // below 1, 1 - u1 lies in (0, 1] and the logarithm stays finite.
    EXPECT_DOUBLE_EQ(kernel::standard_normal(slots), std::sqrt(-2 * std::log(1 - u1)) * std::cos(2 * std::numbers::pi * u2));
    uint64_t counter;
    // Slot 1 holds the draw counter as raw integer bits, so it has to be copied out and not
    // converted. One normal value moves it from 0 to 2.
    std::memcpy(&counter, &slots[1], 8);
    EXPECT_EQ(counter, 2u);
}

TEST(NativeKernels, PatternBitsFollowThePrbsFunctions) {
    double reg = 1;
    uint64_t expected = 1;
    // The register lives in a double, which holds 7-bit values exactly. Each call advances it
    // first and returns the low bit of the new value. 300 steps run past the sequence's period of
    // 127, so the wrap is covered too.
    for (int i = 0; i < 300; i++) {
        const int bit = kernel::pattern_bit(reg, 7, nullptr, 0);
        expected = prbs7_next(expected);
        EXPECT_EQ(uint64_t(reg), expected);
        EXPECT_EQ(uint64_t(bit), expected & 1);
    }
    const double pattern[3] = {1, 0, 1};
    double user = 0;
    std::vector<int> bits;
    // Order 0 selects the user pattern. `user` keeps the position between calls, and after the
    // third value reading starts again at the first.
    for (int i = 0; i < 6; i++) bits.push_back(kernel::pattern_bit(user, 0, pattern, 3));
    EXPECT_EQ(bits, (std::vector<int>{1, 0, 1, 1, 0, 1}));
    double outside = 8;  // index 4 of a 3-value pattern
    // A position outside the pattern yields -1, which cannot be mistaken for a bit, in place of a
    // read past the array.
    EXPECT_EQ(kernel::pattern_bit(outside, 0, pattern, 3), -1);
}

TEST(NativeKernels, WaveformPulsesEveryPeriodWithoutPattern) {
    // dt 0.25, period 1, amplitude 1, square-ish trapezoid of half a period, one record, type 0.
    std::vector<double> state(27 + 2, 0.0);
    state[0] = 0.25;
    state[1] = 1;
    state[2] = 1;
    state[4] = 1e9;
    state[5] = 2;
    state[7] = 0;
    state[9] = 0.5;
    state[10] = 0.5;
    // One record takes two values behind the 27 fixed slots, hence the array of 29.
    state[17] = 1;
    state[19] = std::nan("");
    state[20] = std::nan("");
    state[27] = state[28] = std::nan("");
    NativeStep step = bound("waveform", state);
    Complex out[1];
    std::vector<double> ys;
    for (int t = 0; t < 8; t++) {
        // No input array is passed, so the kernel has to work from its state and the time index.
        // With 0.25 per sample a period of 1 spans 4 samples and the half-period pulse covers the
        // first two: 1, 1, 0, 0.
        ASSERT_EQ(step.call(nullptr, out, t, true, false), 0);
        ys.push_back(out[0].real());
    }
    EXPECT_EQ(ys, (std::vector<double>{1, 1, 0, 0, 1, 1, 0, 0}));
}

struct LayoutCase {
    const char* name;
    const char* kernel;
    std::vector<double> state;
    std::size_t keys;
    const char* problem;  // empty: fits
};

class NativeKernelLayout : public ::testing::TestWithParam<LayoutCase> {};

// Slots that name sizes must fit the bound arrays before any call reads or writes through them.
TEST_P(NativeKernelLayout, SlotsMustFitTheArrays) {
    // Taken by value because bound() needs a writable vector and test parameters are const. The
    // step points into this copy.
    LayoutCase c = GetParam();
    NativeStep step = bound(c.kernel, c.state);
    std::string problem;
    // Result and message have to agree: a fitting layout returns true and leaves the text empty, a
    // bad one returns false with exactly the expected text.
    EXPECT_EQ(check_native_layout(step, c.keys, problem), c.problem[0] == 0);
    EXPECT_EQ(problem, c.problem);
}

// `p` goes into slots 5 and 7 so that one helper serves both layouts: the table reads its point
// count from slot 5, the recursive filter its numerator length from slot 7. `size` is independent,
// so that a case can make the array too short.
std::vector<double> filter_state(double mode, double p, double q, std::size_t size) {
    std::vector<double> s(size, 0.0);
    s[0] = mode;
    s[5] = p;
    s[7] = p;
    s[8] = q;
    return s;
}

// The filter with p = 5 and q = 4 needs 10 + 5 + 4 + 4 + 4 = 27 values, so 26 is one history value
// short. A table of 3 points needs 10 + 2 * 3 = 16. The lengths 1e300 and NaN must be refused
// before any conversion to an integer, which is undefined for both.
INSTANTIATE_TEST_SUITE_P(
    Cases, NativeKernelLayout,
    ::testing::Values(
        LayoutCase{"differential", "differential", std::vector<double>(4), 2, ""},
        LayoutCase{"differential_short", "differential", std::vector<double>(3), 2,
                   "Native step 'differential' needs a state array of at least 4 values (found 3)."},
        LayoutCase{"differential_keys", "differential", std::vector<double>(4), 1,
                   "Native step 'differential' needs at least 2 keys (found 1)."},
        LayoutCase{"integral_control_key", "integral", {0, 0, 0, 0, 0, 0, 1, 0, 0}, 2,
                   "Native step 'integral' needs at least 3 keys (found 2)."},
        LayoutCase{"filter_fits", "filter", filter_state(1, 5, 4, 10 + 9 + 4 + 4), 2, ""},
        LayoutCase{"filter_history_outside", "filter", filter_state(1, 5, 4, 10 + 9 + 4 + 3), 2,
                   "Native step 'filter' needs a state array of at least 27 values (found 26)."},
        LayoutCase{"filter_huge_length", "filter", filter_state(1, 1e300, 0, 12), 2,
                   "Native step 'filter' has an invalid numerator length in state slot 7."},
        LayoutCase{"filter_nan_length", "filter", filter_state(1, 1, std::nan(""), 12), 2,
                   "Native step 'filter' has an invalid denominator length in state slot 8."},
        LayoutCase{"filter_table", "filter", filter_state(0, 3, 0, 15), 3,
                   "Native step 'filter' needs a state array of at least 16 values (found 15)."},
        LayoutCase{"filter_mode", "filter", filter_state(-1, 1, 0, 12), 2,
                   "Native step 'filter' has an invalid mode in state slot 0."},
        LayoutCase{"filter_model", "filter", filter_state(7, 1, 0, 12), 2,
                   "Native step 'filter' needs a TimeDomainModel as context."},
        LayoutCase{"waveform_records", "waveform",
                   [] {
                       // Slot 16 asks for one extra value and slot 17 for two records of two
                       // values each: 27 + 1 + 2 * 2 = 32, two more than the array has.
                       std::vector<double> s(30, 0.0);
                       s[16] = 1;
                       s[17] = 2;
                       return s;
                   }(),
                   1, "Native step 'waveform' needs a state array of at least 32 values (found 30)."},
        LayoutCase{"electrical_amplifier", "electrical_amplifier", std::vector<double>(12), 2,
                   "Native step 'electrical_amplifier' needs a state array of at least 13 values (found 12)."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DelayLine, LayoutReadAndClear) {
    DelayLine line;
    line.delays = {2, 0, 1};
    line.layout();
    EXPECT_EQ(line.offsets, (LineVector<int64_t>{0, 3, 3}));
    EXPECT_EQ(line.storage.size(), 5u);
    std::vector<Complex> seen;
    for (int t = 1; t <= 5; t++) {
        // Each step reads before it writes. With a delay of 2 the first two reads return the
        // initial zeros, and step 3 returns the 1 written in step 1.
        seen.push_back(line.read(0));
        line.write(0, Complex(t));
    }
    EXPECT_EQ(seen, (std::vector<Complex>{0, 0, 1, 2, 3}));
    // Clearing also resets the position: the next write lands in slot 0 again.
    line.clear();
    EXPECT_EQ(line.read(0), Complex(0));
    line.write(0, 9);
    EXPECT_EQ(line.storage[0], Complex(9));
    EXPECT_FALSE(DelayLine{}.any_delay());
    EXPECT_TRUE(line.any_delay());
}

// A stepper body that records its inputs and answers with its time index.
class RecordingBody : public StepBody {
public:
    // Only a reference is kept, so the run must outlive the body.
    explicit RecordingBody(StepRun& run) : run_(run) {}
    bool step(int64_t time_index, bool shutdown) override {
        // This is the input as the body gets it, after the input delay has been applied.
        seen.push_back(run_.inputs[0]);
        shutdowns.push_back(shutdown);
        run_.outputs[1] = double(time_index);
        return true;
    }
    std::vector<Complex> seen;
    std::vector<bool> shutdowns;

private:
    StepRun& run_;
};

TEST(TimeStepping, DelaysAroundTheBody) {
    TimeSeries input({{"a", {1, 2, 3, 4}}}, 1.0, 10);
    // Key 0's input is delayed by two samples and key 1's output by one. The lines are created
    // outside the loop, so their contents carry over to the second round, while the StepRun is new
    // in each.
    StepperDelayLines lines({2, 0}, {0, 1}, 2);
    std::vector<Complex> inputs(2), outputs(2);
    for (int round = 0; round < 2; round++) {
        StepRun run;
        run.series = &input;
        run.input_rows = {0, -1};
        run.lines = &lines;
        run.inputs = inputs.data();
        run.outputs = outputs.data();
        run.prepare({"a", "b"});
        RecordingBody body(run);
        RunProgress progress(nullptr);
        ASSERT_TRUE(run_body(run, body, progress));
        // The second run continues from the lines' contents.
        const std::vector<Complex> expected_inputs =
            round == 0 ? std::vector<Complex>{0, 0, 1, 2} : std::vector<Complex>{3, 4, 1, 2};
        // The first round ends with 3 and 4 still in the input line, and they come out first in
        // the second round.
        EXPECT_EQ(body.seen, expected_inputs);
        // The shutdown flag is set for the last sample of a run alone.
        EXPECT_EQ(body.shutdowns, (std::vector<bool>{false, false, false, true}));
        const TimeSeries& out = *run.output;
        // The series starts at time index 10, so the body answers 10 to 13. Delayed by one sample,
        // the first round gives 0, 10, 11, 12, and the 13 left in the line opens the second round.
        EXPECT_EQ(out.at(out.row_of("b"), 0), Complex(round == 0 ? 0 : 13));
        EXPECT_EQ(out.at(out.row_of("b"), 3), Complex(12));
    }
}

// Out k = 2 in k + the time index for every key; fails with 7 at time index `fail_at` (in state slot 0).
extern "C" int64_t doubling_step(NativeComplex* in, NativeComplex* out, int64_t time_index, uint8_t, uint8_t, void*,
                                 double* state, NativeComplex*) {
    // The failure comes before any output is written. A negative value in slot 0 never matches
    // here, because the input series starts at time index 20.
    if (state && double(time_index) == state[0]) return 7;
    // The call carries no key count, so the test passes it in state slot 1. Without a state array
    // nothing is written.
    const auto keys = static_cast<std::size_t>(state ? state[1] : 0);
    for (std::size_t k = 0; k < keys; k++) out[k] = 2.0 * in[k] + double(time_index);
    return 0;
}

// A native run over `input` for a stepper's keys, with the buffers of its inputs and outputs.
struct TestRun {
    // The run holds raw pointers into these two vectors, so they must keep their size once the
    // constructor has set them.
    std::vector<Complex> inputs, outputs;
    StepRun run;

    TestRun(const TimeSeries& input, const std::vector<std::string>& keys, const std::vector<int64_t>& input_rows)
        : inputs(keys.size()), outputs(keys.size()) {
        run.series = &input;
        run.input_rows.assign(input_rows.begin(), input_rows.end());
        run.inputs = inputs.data();
        run.outputs = outputs.data();
        run.prepare(keys);
    }
    NativeRunResult run_native(const NativeStep& step) {
        RunProgress progress(nullptr);
        // The qualification is needed: inside the struct the plain name finds this member function
        // and hides the free one.
        return lumo::run_native(run, step, progress);
    }
};

struct NativeRunCase {
    const char* name;
    std::vector<std::string> keys;
    std::vector<int64_t> input_rows;  // rows of the input series {"a", "c"}
    // A negative value lets the run finish; otherwise this is the absolute time index, not the
    // sample number.
    double fail_at;
};

class NativeRunOutputs : public ::testing::TestWithParam<NativeRunCase> {};

// The output series is sized without zeroing: every row must still come out written, also for repeated
// keys, keys without input and keyless steppers.
TEST_P(NativeRunOutputs, EveryRowOfEverySampleIsWritten) {
    const NativeRunCase& c = GetParam();
    TimeSeries input({{"a", {1, 2, 3, 4, 5}}, {"c", {-1, -2, -3, -4, -5}}}, 1.0, 20);
    const std::size_t n = c.keys.size();
    {
        // Freed storage full of NaN, likely reused by the output below.
        std::vector<Complex> poison(std::max<std::size_t>(n, 1) * 5, Complex(std::nan(""), std::nan("")));
        ASSERT_TRUE(std::isnan(poison.back().real()));
    }
    std::vector<double> state = {c.fail_at, double(n)};
    NativeStep step;
    step.function = doubling_step;
    step.state = state.data();
    step.state_size = state.size();
    TestRun test(input, c.keys, c.input_rows);
    const NativeRunResult result = test.run_native(step);
    const StepRun& run = test.run;
    // The kernel's own code has to come through with the time index of the failing sample, 20 + 2
    // = 22 for the third one. The outputs are not checked after a failure.
    if (c.fail_at >= 0) {
        EXPECT_EQ(result.code, 7);
        EXPECT_EQ(result.time_index, int64_t(c.fail_at));
        return;
    }
    ASSERT_EQ(result.code, 0);
    const TimeSeries& out = *run.output;
    ASSERT_EQ(out.samples, 5u);
    ASSERT_EQ(out.values.size(), out.rows * 5);
    for (std::size_t t = 0; t < 5; t++) {
        // Even without keys the series has a row, and it must hold zeros although the kernel
        // writes nothing.
        if (n == 0) {
            EXPECT_EQ(out.at(0, t), Complex(0)) << t;
            continue;
        }
        // A repeated key shows the value of its last position.
        for (std::size_t k = 0; k < n; k++) {
            // For keys a, b, a with rows 0, -1, 1, the first sample of "a" must be 2 * -1 + 20 =
            // 18 from the last position, not 2 * 1 + 20 = 22 from the first.
            bool later = false;
            for (std::size_t j = k + 1; j < n; j++) later |= c.keys[j] == c.keys[k];
            if (later) continue;
            // A key with input row -1 reads 0, so its output is the time index alone.
            const Complex x = c.input_rows[k] >= 0 ? input.at(std::size_t(c.input_rows[k]), t) : Complex(0);
            EXPECT_EQ(out.at(std::size_t(out.row_of(c.keys[k])), t), 2.0 * x + double(20 + t)) << c.keys[k] << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    TimeStepping, NativeRunOutputs,
    ::testing::Values(NativeRunCase{"unsorted_with_a_key_without_input", {"z", "c", "a"}, {-1, 1, 0}, -1},
                      NativeRunCase{"repeated_key", {"a", "b", "a"}, {0, -1, 1}, -1},
                      NativeRunCase{"keyless", {}, {}, -1},
                      NativeRunCase{"failure_at_the_third_sample", {"a", "b"}, {0, -1}, 22}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

struct KernelFormCase {
    const char* name;
    const char* kernel;
    int order;                       // filter: q (p = q + 1); differential: history length
    std::vector<std::string> keys;   // stepper keys; key 0 reads the series' row input_rows[0]
    std::vector<int64_t> input_rows;  // rows of the input series {"a", "b"}
    // Whether native_kernel_run must find a run form for these settings.
    bool has_form;
    bool real_input = false;          // the input series held real (imaginary parts 0)
};

std::vector<double> kernel_form_state(const KernelFormCase& c) {
    // Slots 2 and 3 hold the past inputs, set to nonzero values so that the first samples depend
    // on them.
    if (std::string(c.kernel) == "differential") return {-0.75, double(c.order), 0.125, -0.5};
    const std::size_t q = std::size_t(c.order), p = q + 1;
    // For order 4 this is 10 + 5 + 4 + 4 + 4 = 27 values.
    std::vector<double> state(10 + p + q + (p - 1) + q, 0.0);
    state[0] = 1;
    state[1] = 1.25;
    state[7] = double(p);
    state[8] = double(q);
    // Stable coefficients and a history that is not zero, so that the first samples read it.
    for (std::size_t j = 0; j < p; j++) state[10 + j] = 0.3 / double(j + 1) - 0.07 * double(j);
    for (std::size_t k = 0; k < q; k++) state[10 + p + k] = (k % 2 ? 0.11 : -0.23) / double(k + 1);
    for (std::size_t i = 10 + p + q; i < state.size(); i++) state[i] = 0.01 * double(i % 7) - 0.02;
    return state;
}

class KernelRunForms : public ::testing::TestWithParam<KernelFormCase> {};

// A run through a kernel's run form equals one call of the kernel per sample to the last bit: outputs of
// every key (key 0 read from either row of the series or from none, scattered layouts, a repeated key, a
// key the kernel leaves alone), the state after the run, across the block boundary. Asked for, the complex
// copy of key 1's row holds that row's values to the last bit, and is made only when that row holds key 1's
// outputs.
TEST_P(KernelRunForms, EqualOneCallPerSample) {
    const KernelFormCase& c = GetParam();
    const std::size_t n = c.keys.size();
    // An odd length leaves the second row off the 16-byte alignment of the first.
    const std::size_t block = std::size_t(NATIVE_BLOCK_SAMPLES);
    // Both lengths go past one block, so the second block has to continue from the histories left
    // by the first.
    for (const std::size_t samples : {block + 905, block + 906}) {
        SCOPED_TRACE(samples);
        std::vector<std::pair<std::string, TimeSeries::Row>> rows(2);
        rows[0].first = "a";
        rows[1].first = "b";
        for (auto& row : rows) {
            row.second.real = c.real_input;
            row.second.values.resize(samples);
            row.second.reals.resize(samples);
        }
        for (std::size_t t = 0; t < samples; t++) {
            const double x = std::sin(0.37 * double(t)) + (t % 11 == 0 ? 1.0 : 0.0), y = std::cos(0.13 * double(t));
            // Both arrays of a row are filled and the `real` flag selects the form under test. The
            // imaginary parts are nonzero, so a run form that let them into the result would show.
            rows[0].second.values[t] = Complex(x, 0.5);
            rows[1].second.values[t] = Complex(y, -2.0);
            rows[0].second.reals[t] = x;
            rows[1].second.reals[t] = y;
        }
        TimeSeries input(std::move(rows), 1.0, 3);
        ASSERT_EQ(input.real, c.real_input);
        bool key_1_holds_its_row = n >= 2;
        // With keys a, b, b the row "b" ends up with key 2's outputs, so no copy is expected. With
        // a, a the search starts behind key 1, which is the last "a" and does own the row.
        for (std::size_t j = 2; j < n; j++) key_1_holds_its_row &= c.keys[j] != c.keys[1];
        for (const bool want_wide : {false, true}) {
            SCOPED_TRACE(want_wide ? "complex copy asked for" : "no complex copy");
            std::vector<double> state = kernel_form_state(c), expected_state = state;
            const NativeStep step = bound(c.kernel, state);
            ASSERT_EQ(native_kernel_run(step) != nullptr, c.has_form);

            TestRun test(input, c.keys, c.input_rows);
            // The flag is set after prepare but before the run, which is what makes the copy.
            test.run.want_wide = want_wide;
            ASSERT_EQ(test.run_native(step).code, 0);
            const StepRun& run = test.run;

            // The reference shares function and settings with the step but works on its own state
            // copy. Both start from the same history, and neither sees the other's changes.
            NativeStep reference = step;
            reference.state = expected_state.data();
            // `out` starts at zero, so a key the kernel leaves alone is expected to read 0 in the
            // series.
            std::vector<Complex> in(n), out(n);
            const TimeSeries& result = *run.output;
            for (std::size_t t = 0; t < samples; t++) {
                for (std::size_t k = 0; k < n; k++) in[k] = c.input_rows[k] >= 0 ? input.at(std::size_t(c.input_rows[k]), t) : 0.0;
                // The series starts at time index 3, hence t + 3, and the shutdown flag goes with
                // the last sample as in the run.
                ASSERT_EQ(reference.call(in.data(), out.data(), int64_t(t + 3), true, t + 1 == samples), 0);
                for (std::size_t k = 0; k < n; k++) {
                    bool later = false;
                    for (std::size_t j = k + 1; j < n; j++) later |= c.keys[j] == c.keys[k];
                    if (later) continue;
                    ASSERT_EQ(result.at(std::size_t(result.row_of(c.keys[k])), t), out[k]) << c.keys[k] << " " << t;
                }
            }
            // Equal states mean that a later run would continue in the same way whichever path was
            // taken.
            EXPECT_EQ(state, expected_state);

            // The copy exists exactly when it was asked for, the kernel has a run form and key 1
            // owns its row; otherwise the pointer stays null.
            ASSERT_EQ(run.wide != nullptr, want_wide && c.has_form && key_1_holds_its_row);
            if (run.wide) {
                ASSERT_EQ(run.wide_row, std::size_t(result.row_of(c.keys[1])));
                ASSERT_EQ(series_row_size(run.wide.get()), samples * sizeof(Complex));
                const Complex* wide = run.wide.get();
                for (std::size_t t = 0; t < samples; t++) {
                    const Complex expected = result.at(run.wide_row, t);
                    // Comparing bytes is stricter than ==, which takes 0.0 and -0.0 as equal.
                    ASSERT_EQ(std::memcmp(&wide[t], &expected, sizeof(Complex)), 0) << t;
                }
            }
        }
    }
}

// Filter order 9 has no run form but must still match the reference, for complex and real input
// alike. For the differential cases the number is the history length of one or two samples.
INSTANTIATE_TEST_SUITE_P(
    TimeStepping, KernelRunForms,
    ::testing::Values(
        KernelFormCase{"filter_order_4_in_place", "filter", 4, {"a", "b"}, {0, 1}, true},
        KernelFormCase{"filter_order_1_gathered", "filter", 1, {"b", "y"}, {1, -1}, true},
        KernelFormCase{"filter_order_8_scattered_third_key", "filter", 8, {"z", "b", "a"}, {0, -1, 1}, true},
        KernelFormCase{"filter_order_2_repeated_key", "filter", 2, {"a", "a"}, {0, 0}, true},
        KernelFormCase{"filter_order_5_key_1_repeated_later", "filter", 5, {"a", "b", "b"}, {0, 1, 1}, true},
        KernelFormCase{"filter_order_3_without_an_input_row", "filter", 3, {"y", "a"}, {-1, 0}, true},
        KernelFormCase{"filter_order_9_without_form", "filter", 9, {"a", "b"}, {0, 1}, false},
        KernelFormCase{"differential_of_one_sample", "differential", 1, {"a", "b", "c"}, {0, 1, -1}, true},
        KernelFormCase{"differential_of_two_samples", "differential", 2, {"q", "p"}, {1, 0}, true},
        KernelFormCase{"filter_order_4_real_input", "filter", 4, {"b", "a"}, {1, 0}, true, true},
        KernelFormCase{"filter_order_6_real_input_third_key", "filter", 6, {"a", "z", "b"}, {0, -1, 1}, true, true},
        KernelFormCase{"differential_real_input_repeated_key", "differential", 2, {"b", "b"}, {1, 1}, true, true},
        KernelFormCase{"filter_order_9_real_input_without_form", "filter", 9, {"a", "b"}, {0, 1}, false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
