/*
 * Runs the optical time-domain kernels directly on hand-filled arrays, without a circuit around
 * them. A kernel is looked up by name and bound to a real and a complex state array, then called
 * once per sample with one complex input and output per key. Calls without update are trials, and
 * a committed call moves the state on. One parameterised test holds every kernel to this contract,
 * single tests compare kernels with closed-form results, and the last one covers the layout check,
 * which looks at array sizes and indices before any call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "timedomain/native_step.h"

using namespace lumo;

namespace {

using Complex = std::complex<double>;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// `step` holds raw pointers into the two vectors. Moving a Binding keeps them valid, since a moved
// vector hands over its buffer; a copy would still point at the original's arrays, and resizing a
// vector may leave the pointers dangling.
struct Binding {
    std::vector<double> state;
    std::vector<Complex> cstate;
    NativeStep step;
};

// An empty array is bound as a null pointer with size 0. EXPECT is used since ASSERT cannot return
// from a function with a result, so an unknown name is reported and leaves the function null.
Binding bind(const char* name, std::vector<double> state, std::vector<Complex> cstate = {}) {
    Binding b{std::move(state), std::move(cstate), {}};
    const NativeStepEntry* entry = find_native_kernel(name);
    EXPECT_TRUE(entry) << name;
    b.step.function = entry ? entry->function : nullptr;
    b.step.state = b.state.empty() ? nullptr : b.state.data();
    b.step.state_size = b.state.size();
    b.step.cstate = b.cstate.empty() ? nullptr : b.cstate.data();
    b.step.cstate_size = b.cstate.size();
    return b;
}

// Expects the kernel to report success (0); a test of a failing step has to use `step.call`
// itself. State changes land in `b.state` and `b.cstate`, where the tests read them.
std::vector<Complex> call(Binding& b, std::vector<Complex> in, bool update = true, int64_t t = 0) {
    // The filler 99 + 99i makes an output that the kernel did not write stand out in a comparison
    // of values.
    std::vector<Complex> out(in.size(), Complex(99, 99));
    EXPECT_EQ(b.step.call(in.data(), out.data(), t, update, false), 0);
    return out;
}

// Copies the bits of the integer into the slot, not its numeric value, and clears the slot after
// it. The generator thus takes two slots, and `slot + 1` must lie inside the array.
void seed(std::vector<double>& state, std::size_t slot, uint64_t value) {
    std::memcpy(&state[slot], &value, 8);
    std::memset(&state[slot + 1], 0, 8);
}

// `keys` is the smallest key count the layout check accepts for the binding, as the test also
// expects one key fewer to be refused.
struct KernelCase {
    const char* name;
    std::size_t keys;
    std::vector<double> state;
    std::vector<Complex> cstate;
};

// A valid small binding of every optical kernel, with noise and memory switched on where it has any.
std::vector<KernelCase> optical_cases() {
    std::vector<KernelCase> cases;
    auto add = [&](const char* name, std::size_t keys, std::vector<double> s, std::vector<Complex> c,
                   std::size_t generator = 0) {
        // Generator index 0 stands for no generator, so slot 0 cannot hold one.
        if (generator) seed(s, generator, 12345);
        cases.push_back({name, keys, std::move(s), std::move(c)});
    };
    add("cw_laser", 1, {1, 0.1, 0.3, 0, 0.2, 8, 1, 0.01, 0, 0, 0, 0, 0}, {0.5, 0}, 11);
    add("optical_noise", 1, {0.2, 0, 0, 0}, {0.1, 0}, 2);
    add("optical_amplifier", 2, {2, 0.1, 0, 0, 0}, {0}, 3);
    add("semiconductor_amplifier", 2, {1.5, 3, 2, 4, 0.1, 0.9, 0.5, 0.1, 0.2, 0, 0, 0}, {0}, 10);
    {
        // 22 fixed slots, then a phase table of s[12] = 2 entries at 22 and 23, then s[13] = 3
        // records of two slots from 24 on. The sizes must agree with those two counts.
        std::vector<double> s(22 + 2 + 2 * 3, 0);
        s[0] = 1, s[1] = 4, s[2] = 2, s[3] = 0.7, s[4] = 1, s[5] = 1, s[6] = 0.1, s[7] = 0.05, s[8] = 0.1,
        s[9] = 0.05, s[10] = 0.2, s[11] = 7, s[12] = 2, s[13] = 3, s[15] = NaN, s[16] = NaN, s[19] = 5;
        s[22] = 0.5, s[23] = -0.5;
        for (int r = 0; r < 3; r++) s[24 + 2 * r] = NaN;
        add("optical_pulse", 1, s, {0.2, 0}, 20);
    }
    add("dm_laser", 2,
        {1, 1e-12, 1, 1e-9, 0.3, 1e-7, 3, 2e-12, 1e-4, 1, 1e8, 1e4, 0.5, 50, 0.01, 40, 0.1, 0.01, 0.99, 1, 2, 0.01,
         0.01, 4, 1e5, 1.2e8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0.1}, 33);
    add("phase_mod", 3, {1, 0.3, 0.1, 0.05, 0.5, 0.1, 0.01, -0.1, 0.01, 0, 2, 0, 0}, {1, 2, 3, 4});
    add("amplitude_mod", 3, {1, 0.2, 0.5, 0.2, 0.01, 0, -0.1, 0, 0, 0.9, 0.05, 0.3, 0}, {});
    add("mzm", 4, {1, 0.2, 0.3, 0.5, 0.1, 0.01, -0.1, 0.01, 0, 0.5, 0.5, 1, 0, 0}, {});
    add("terminated_mod", 3, {1, 0.1, 0.05, 0.5, 0.1, 0.01, 0.9, 2, 1, 3, 0.5, 0.3, 0.2, 0, 0}, {0, 0, 0, 0});
    add("electro_absorption_mod", 3, {0.9, 0.3, 0.1, 0.4, 0.8, 1, 1, 0, 0, 0, 0, 2, -1, 1, 0, 2}, {0, 0});
    {
        std::vector<double> s(26 + 3, 0);
        s[0] = 1, s[1] = 0.8, s[2] = 2, s[3] = 5, s[4] = 3, s[5] = 2, s[6] = 1e-3, s[7] = 1e-4, s[8] = 0.5,
        s[9] = 2, s[10] = 1e-3, s[11] = 2, s[12] = 0.2, s[13] = 0.3, s[14] = 0.1, s[15] = -0.2, s[16] = 0.1,
        s[22] = 2, s[26] = 0.5, s[27] = 0.25;
        add("photodiode", 2, s, {0.1}, 24);
    }
    add("avalanche_photodiode", 2, {1, 2, 1e-4, 1e-3, 1e-4, 3, 2, 0.8, 10, 3, 0.5, 2, 1e-3, 0, 0, 0, 0, 0}, {0.1}, 16);
    {
        // Two segments of one mode each side, filter of two taps in bank 0 on segment 1, one-point tables.
        std::vector<double> s = {0.99, 1, 0.1, 0.01, 0.5, 0.5, 2, 1, 2, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0};
        for (double v : {0.0, 0.01, 0.02}) {  // A: one point (x, phase, loss)
            s.insert(s.end(), {1, 0, 0, v, v / 2});
        }
        s.insert(s.end(), {1, 0, 0, 0.3, 0.1});  // D
        std::vector<Complex> c = {0.1, 0.2, 0, 0, Complex(0.9, 0.1), 0.1};
        c.resize(c.size() + 2 * 2 * 1, 0);
        add("analytic_waveguide", 2, s, c);
    }
    add("polarization_mode_dispersion", 4, {2, 0},
        {1, 0.1, -0.1, 0.9, Complex(0, 0.2), 0, 0, Complex(0, 0.2), 0, 0, 0, 0, 0, 0, 0, 0});
    {
        std::vector<double> s(39 + 4, 0);
        s[0] = 1, s[1] = 0.5, s[3] = 1, s[4] = 1, s[5] = 4, s[6] = 0, s[7] = 2, s[8] = 0.3, s[9] = 0.01,
        s[10] = 0.1, s[11] = 0.01, s[14] = -0.001, s[17] = 1, s[18] = 0.1, s[19] = 1, s[20] = 0.5, s[21] = 0.2,
        s[22] = 0.1, s[23] = 0.2, s[24] = 0.5, s[25] = 0.01, s[26] = 0.1, s[29] = 2, s[30] = 1e-12, s[31] = 1,
        s[32] = 0.1, s[33] = 0.2, s[34] = 1, s[35] = 0.1, s[36] = 1e-9, s[37] = 2, s[38] = 2;
        s[39] = 0, s[40] = 1, s[41] = 1e-9, s[42] = 2e-9;
        std::vector<Complex> c = {Complex(0, 0.3), 0.95, Complex(0, 0.2), 0.98};
        // Four coupler coefficients, then two values for each of the s[5] = 4 ring samples.
        c.resize(4 + 8, 0);
        add("ring", 5, s, c);
    }
    return cases;
}

class OpticalKernel : public ::testing::TestWithParam<KernelCase> {};

// Kernel names serve as test names, so each must be unique in the list and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, OpticalKernel, ::testing::ValuesIn(optical_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Calls without update repeat their outputs and leave every slot as the first call left it; the layout
// check accepts the binding and refuses it one key short.
TEST_P(OpticalKernel, CallsWithoutUpdateRepeatAndChangeNothing) {
    const KernelCase& c = GetParam();
    Binding b = bind(c.name, c.state, c.cstate);
    std::string problem;
    EXPECT_TRUE(check_native_layout(b.step, c.keys, problem)) << problem;
    EXPECT_FALSE(check_native_layout(b.step, c.keys - 1, problem));
    std::vector<Complex> in(c.keys);
    for (std::size_t t = 0; t < 6; t++) {
        // Inputs differ by key and by step, so an output left over from an earlier step or taken
        // from the wrong key is unlikely to match.
        for (std::size_t k = 0; k < c.keys; k++) in[k] = Complex(0.3 + 0.1 * k + 0.05 * t, 0.2 - 0.1 * k);
        const auto first = call(b, in, false, int64_t(t));
        // The copy is taken after the first trial, not before it: that call may store something,
        // but a repeated one must change nothing more.
        const auto state = b.state;
        const auto cstate = b.cstate;
        EXPECT_EQ(call(b, in, false, int64_t(t)), first) << t;
        EXPECT_EQ(b.state.size(), state.size());
        // Some slots hold NaN, which is not equal to itself, so two NaNs count as unchanged.
        for (std::size_t i = 0; i < state.size(); i++)
            EXPECT_TRUE(b.state[i] == state[i] || (std::isnan(b.state[i]) && std::isnan(state[i]))) << i;
        EXPECT_EQ(b.cstate, cstate);
        // Committing must give the outputs that the trials gave; the new state shows only from the
        // next step on.
        const auto committed = call(b, in, true, int64_t(t));
        for (std::size_t k = 0; k < c.keys; k++) {
            EXPECT_EQ(committed[k], first[k]) << t << " " << k;
            EXPECT_TRUE(std::isfinite(committed[k].real()) && std::isfinite(committed[k].imag())) << t << " " << k;
        }
    }
    // Restoring the arrays replays the run exactly.
    Binding replay = bind(c.name, c.state, c.cstate);
    Binding again = bind(c.name, c.state, c.cstate);
    for (int t = 0; t < 4; t++) EXPECT_EQ(call(replay, in, true, t), call(again, in, true, t));
}

TEST(OpticalKernels, CwLaserEmitsAConstantFieldAndAdvancesOnlyWhenCommitted) {
    Binding b = bind("cw_laser", {4, 0, 0.5, 0, 0, 0, 0, 0, 0.25, 0, 0, 0, 0}, {0.5, 0});
    const auto first = call(b, {Complex(2, 0)}, false);
    // The input 2 contributes 2 * 0.5 = 1, and the laser adds a field of magnitude 2 (the root of
    // the 4 in slot 0) at the phase 0.25 from slot 8.
    EXPECT_NEAR(std::abs(first[0] - (1.0 + 2.0 * std::polar(1.0, 0.25))), 0, 1e-15);
    EXPECT_EQ(call(b, {Complex(2, 0)}, false), first);
    call(b, {0}, true);
    // With no input only the emitted field is left, so its argument is the phase itself: one
    // commit moved it from 0.25 to 0.75, while the two trial calls before did not count.
    EXPECT_NEAR(std::arg(call(b, {0}, false)[0]), 0.75, 1e-15);
}

TEST(OpticalKernels, SemiconductorAmplifierRelaxesWithoutSaturation) {
    // h0 = 1, no saturation, 3 substeps, relaxation 0.5: h - h0 shrinks by 0.25 per substep.
    Binding b = bind("semiconductor_amplifier", {1, 0, 0, 3, 0.1, 0.5, 0, 0, 3, 0, 0, 0}, {0});
    // h starts at 3 in slot 8, so h - h0 is 2 and falls to 2 / 64 = 0.03125 after three substeps.
    // The output uses this h1 = 1.03125, as a field gain of exp(h1 / 2).
    const double h1 = 1 + 2 * std::pow(0.25, 3);
    EXPECT_NEAR(std::abs(call(b, {1, 0})[1]), std::exp(h1 / 2), 1e-12);
    // The stored value has gone through six substeps: three before the output and three after it.
    EXPECT_NEAR(b.state[8], 1 + 2 * std::pow(0.25, 6), 1e-12);
}

TEST(OpticalKernels, OpticalPulseStartsAPulseEveryPeriod) {
    // Period 4 samples, pulse centred 1 sample after the slot start, pattern type 0, one record.
    std::vector<double> s(22 + 1 + 2, 0);
    s[0] = 1, s[1] = 4, s[2] = 2, s[3] = 1, s[4] = 1, s[5] = 4, s[12] = 1, s[13] = 1, s[15] = NaN, s[16] = NaN;
    s[23] = NaN;
    Binding b = bind("optical_pulse", s, {0, 0});
    std::vector<double> power;
    for (int t = 0; t < 12; t++) power.push_back(std::norm(call(b, {0}, true, t)[0]));
    // Peaks fall at 1, 1 + 4 and 1 + 8. Samples 3, 7 and 11 lie two samples from the nearest peak,
    // where next to nothing may be left.
    for (int t : {1, 5, 9}) EXPECT_NEAR(power[t], 1.0, 1e-12) << t;
    for (int t : {3, 7, 11}) EXPECT_LT(power[t], 1e-6) << t;
}

TEST(OpticalKernels, DmLaserDivergenceFails) {
    std::vector<double> s(35, 0);
    s[0] = 1, s[1] = 1, s[3] = 1, s[4] = 1, s[7] = 1e-30, s[9] = 1, s[11] = 1e300, s[23] = 1, s[24] = 1e300,
    s[25] = 1e300;
    Binding b = bind("dm_laser", s, {0});
    // Called without the helper, which expects a return of 0. The 7s show that a failed step
    // leaves the first output alone, and slot 24 shows that its state is kept.
    std::vector<Complex> in = {0, 1}, out = {7, 7};
    EXPECT_EQ(b.step.call(in.data(), out.data(), 0, true, false), 2);
    EXPECT_EQ(out[0], Complex(7));
    EXPECT_EQ(b.state[24], 1e300);
}

TEST(OpticalKernels, PhaseModulatorDelaysThroughItsRing) {
    // Slot 10 is the delay of 3 samples. The complex array needs twice that, one delay line for
    // each direction.
    Binding b = bind("phase_mod", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0}, std::vector<Complex>(6));
    for (int t = 0; t < 8; t++) {
        const auto out = call(b, {Complex(t + 1), Complex(-t - 1), 0});
        // The input at step t is t + 1, so three steps later it appears as t - 2: step 5 returns
        // the 3 that went in at step 2. The opposite signs tell the two directions apart.
        EXPECT_EQ(out[1], t < 3 ? Complex(0) : Complex(t - 2)) << t;
        EXPECT_EQ(out[0], t < 3 ? Complex(0) : Complex(-(t - 2))) << t;
    }
}

TEST(OpticalKernels, PhotodiodeBiquadMemoriesChangeOnlyWhenCommitted) {
    std::vector<double> s(26, 0);
    s[0] = 1, s[1] = 1, s[2] = 1, s[9] = 1, s[11] = 2, s[12] = 0.5, s[13] = 0.25, s[14] = 0.125, s[15] = -0.5,
    s[16] = 0.25;
    Binding b = bind("photodiode", s, {0});
    // A trial call must leave both filter memories at zero, though it computes an output from
    // them.
    call(b, {2, 0}, false);
    EXPECT_EQ(b.state[17], 0);
    EXPECT_EQ(b.state[18], 0);
    EXPECT_NEAR(call(b, {2, 0})[1].real(), 0.5 * 4, 1e-12);
    // The input field 2 has the power 4, and the output is 0.5 * 4 = 2. The first memory becomes
    // 0.25 * 4 - (-0.5) * 2 = 2, from the coefficients in slots 13 and 15.
    EXPECT_NEAR(b.state[17], 0.25 * 4 + 0.5 * 2, 1e-12);
}

TEST(OpticalKernels, WaveguideSwapsAndAttenuates) {
    // No segments: a swap of the two sides.
    std::vector<double> table = {1, 0, 0, 0, 0};
    // Slot 6 is the segment count 0 and slot 7 the mode count 2, so there are two keys on each
    // side and no per-segment slots before the tables.
    std::vector<double> s = {1, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    for (int t = 0; t < 4; t++) s.insert(s.end(), table.begin(), table.end());
    Binding swap = bind("analytic_waveguide", s, {});
    EXPECT_EQ(call(swap, {1, 2, 3, 4}), (std::vector<Complex>{3, 4, 1, 2}));
    // Three plain segments: each direction times (s0 exp(s1 (-s3 + i s2)))^3.
    std::vector<double> segmented = {0.9, 2, 0.1, 0.05, 0, 0, 3, 1, 0, 0, 0, 0, -1, -1, -1};
    segmented.resize(12 + 12, 0);
    // -1 marks a segment without a filter.
    for (int i = 0; i < 3; i++) segmented[12 + i] = -1;
    for (int t = 0; t < 4; t++) segmented.insert(segmented.end(), table.begin(), table.end());
    Binding wg = bind("analytic_waveguide", segmented, std::vector<Complex>(6));
    // Each segment has the magnitude 0.9 * exp(-0.1) and the phase 0.2, so three give about 0.540
    // at 0.6 rad. Light crosses all three within a single call, which is why one call is enough.
    const Complex factor = std::pow(0.9 * std::exp(2.0 * Complex(-0.05, 0.1)), 3);
    const auto out = call(wg, {Complex(1, 1), 2});
    EXPECT_NEAR(std::abs(out[1] - factor * Complex(1, 1)), 0, 1e-14);
    EXPECT_NEAR(std::abs(out[0] - factor * 2.0), 0, 1e-14);
}

TEST(OpticalKernels, PolarizationIdentityExchangesPorts) {
    // One delay sample with the identity matrix {1, 0, 0, 1}, followed by four zero memories. What
    // enters the first two keys leaves at the last two, and the reverse.
    Binding b = bind("polarization_mode_dispersion", {1, 0}, {1, 0, 0, 1, 0, 0, 0, 0});
    EXPECT_EQ(call(b, {1, 2, 3, 4}), (std::vector<Complex>{3, 4, 1, 2}));
}

TEST(OpticalKernels, RingWithoutLengthIsTwoCouplers) {
    std::vector<double> s(39, 0);
    s[4] = 1;
    Binding b = bind("ring", s, {Complex(0, 0.6), 0.8, Complex(0, 0.3), 0.9});
    // Slot 4 = 1 switches on the second coupler and with it keys 3 and 4. At length 0 only the
    // through factors 0.8 and 0.9 matter; the cross factors 0.6i and 0.3i leave no trace in the
    // outputs.
    EXPECT_EQ(call(b, {1, 2, 3, 4}), (std::vector<Complex>{0.8 * 2.0, 0.8, 0.9 * 4.0, 0.9 * 3.0}));
    // No coupling into a ring of 3 samples: the through port passes the input.
    s[5] = 3;
    s[4] = 0;
    // Cross factors of 0 and through factors of 1, then 2 * 3 ring samples. With the second
    // coupler off, two keys are enough.
    Binding through = bind("ring", s, {0, 1, 0, 1, 0, 0, 0, 0, 0, 0});
    for (int t = 0; t < 5; t++) EXPECT_EQ(call(through, {Complex(t), 0})[1], Complex(t));
}

TEST(OpticalKernels, LayoutChecksRefuseIndicesOutsideTheArrays) {
    struct Case {
        const char* name;
        std::size_t keys;
        std::vector<double> state;
        std::size_t cstate;
        const char* problem;
    };
    std::vector<double> ring(39, 0);
    // A position must be below the ring length, so 2 is just outside a ring of 2 samples. The
    // index cases of phase_mod and polarization_mode_dispersion test the same limit.
    ring[5] = 2, ring[6] = 2;
    std::vector<double> ring_drive(39, 0);
    // The second coupler asks for four keys and the flag in slot 3 for a fifth.
    ring_drive[3] = 1, ring_drive[4] = 1;
    std::vector<double> mzm(14, 0);
    mzm[11] = 1;
    const Case cases[] = {
        {"ring", 2, ring, 8, "Native step 'ring' has an invalid coupler position in state slot 6."},
        {"ring", 4, ring_drive, 4, "Native step 'ring' needs at least 5 keys (found 4)."},
        {"mzm", 3, mzm, 0, "Native step 'mzm' needs at least 4 keys (found 3)."},
        {"phase_mod", 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2}, 4,
         "Native step 'phase_mod' has an invalid ring index in state slot 12."},
        {"phase_mod", 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0}, 4,
         "Native step 'phase_mod' needs a cstate array of at least 6 values (found 4)."},
        {"polarization_mode_dispersion", 4, {2, 2}, 16,
         "Native step 'polarization_mode_dispersion' has an invalid ring index in state slot 1."},
        {"optical_pulse", 1, std::vector<double>(22, 0), 2,
         "Native step 'optical_pulse' has an invalid phase table length in state slot 12."},
    };
    for (const Case& c : cases) {
        // `cstate` is only a count here, and the array is filled with zeros. No kernel is called,
        // since the check must refuse the binding before that.
        Binding b = bind(c.name, c.state, std::vector<Complex>(c.cstate));
        std::string problem;
        EXPECT_FALSE(check_native_layout(b.step, c.keys, problem)) << c.name;
        EXPECT_EQ(problem, c.problem);
    }
}

}  // namespace
