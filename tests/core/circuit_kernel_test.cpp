#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "timedomain/circuit_kernel.h"
#include "timedomain/native_step.h"

using namespace lumo;

namespace {

using Complex = std::complex<double>;

// y = A x for a complex matrix A (row-major, size x size) given as the context.
struct Affine {
    std::size_t size;
    std::vector<Complex> a;
};

int64_t affine_step(NativeComplex* in, NativeComplex* out, int64_t, uint8_t, uint8_t, void* context, double*,
                    NativeComplex*) {
    const auto& f = *static_cast<const Affine*>(context);
    for (std::size_t o = 0; o < f.size; o++) {
        Complex y = 0;
        for (std::size_t i = 0; i < f.size; i++) y += f.a[o * f.size + i] * in[i];
        out[o] = y;
    }
    return 0;
}

// Port 0 output: 0.5 * tanh(Re x1) + x0 (real); port 1 output: x0. Not affine.
int64_t bent_step(NativeComplex* in, NativeComplex* out, int64_t, uint8_t, uint8_t, void*, double*, NativeComplex*) {
    out[0] = 0.5 * std::tanh(in[1].real()) + in[0];
    out[1] = in[0];
    return 0;
}

// y1 = state * y1_prev + x0 (a leaky accumulator; state[1] holds the last output).
int64_t leaky_step(NativeComplex* in, NativeComplex* out, int64_t, uint8_t update, uint8_t, void*, double* s,
                   NativeComplex*) {
    const double y = s[0] * s[1] + in[0].real();
    out[0] = 0;
    out[1] = y;
    if (update) s[1] = y;
    return 0;
}

// Interleaved real form of a complex matrix.
std::vector<double> real_form(const Affine& f) {
    const std::size_t n2 = 2 * f.size;
    std::vector<double> d(n2 * n2);
    for (std::size_t o = 0; o < f.size; o++)
        for (std::size_t i = 0; i < f.size; i++) {
            const Complex c = f.a[o * f.size + i];
            d[2 * o * n2 + 2 * i] = c.real();
            d[2 * o * n2 + 2 * i + 1] = -c.imag();
            d[(2 * o + 1) * n2 + 2 * i] = c.imag();
            d[(2 * o + 1) * n2 + 2 * i + 1] = c.real();
        }
    return d;
}

CircuitInstance& add(CircuitKernel& kernel, std::size_t size, NativeStepFunction function, void* context = nullptr,
                     double* state = nullptr) {
    CircuitInstance& instance = kernel.instances.emplace_back();
    instance.size = size;
    instance.native.function = function;
    instance.native.context = context;
    instance.native.state = state;
    instance.committed.assign(size, Complex{});
    instance.activation_rows.assign(size, {});
    instance.has_activation.assign(size, false);
    instance.silent.assign(size, false);
    return instance;
}

void delay(CircuitKernel& kernel, std::size_t instance, std::size_t port, int64_t in, int64_t out) {
    CircuitInstance& i = kernel.instances[instance];
    if (!i.has_lines) {
        i.has_lines = true;
        i.input_line.delays.assign(i.size, 0);
        i.output_line.delays.assign(i.size, 0);
    }
    i.input_line.delays[port] = in;
    i.output_line.delays[port] = out;
}

bool finish(CircuitKernel& kernel, ErrorHandler& error) {
    for (CircuitInstance& instance : kernel.instances) {
        instance.input_line.layout();
        instance.output_line.layout();
    }
    kernel.assign_buffer(nullptr);
    return kernel.plan(error);
}

// A ring of affine instances: y0 = g_k x0 + x1, y1 = x0; out 0 of k feeds in 0 of k + 1; key 0 drives
// port 1 of instance 0 and reads its output 1 (the ring value entering instance 0).
struct Ring {
    std::vector<Affine> bodies;
    CircuitKernel kernel;

    Ring(std::size_t edges, bool directs, int32_t iterations) {
        bodies.reserve(edges);
        kernel.num_keys = 1;
        kernel.max_iterations = iterations;
        kernel.abs_tolerance = 1e-13;
        kernel.rel_tolerance = 1e-12;
        for (std::size_t k = 0; k < edges; k++) {
            const Complex g = std::polar(0.9, 0.3 + 0.1 * double(k));
            bodies.push_back({2, {g, 1.0, 1.0, 0.0}});
            CircuitInstance& instance = add(kernel, 2, affine_step, &bodies.back());
            instance.connections.push_back({0, (k + 1) % edges, 0});
            if (directs) instance.direct = real_form(bodies.back());
        }
        kernel.externals.push_back({0, 0, 1});
    }
};

}  // namespace

TEST(CircuitKernelPlan, ChainLoopAndSelfLoop) {
    Affine pass{2, {0.0, 1.0, 1.0, 0.0}};
    struct Case {
        const char* name;
        std::vector<std::vector<std::size_t>> connections;  // (from, output, to, input)
        int32_t iterations;
        bool directs;
        std::size_t groups;
        bool loop;
        LoopSolver solver;
    } cases[] = {
        {"chain", {{0, 1, 1, 0}}, 10, true, 2, false, LoopSolver::Lagged},
        {"loop lagged", {{0, 1, 1, 0}, {1, 0, 0, 1}}, 1, true, 1, true, LoopSolver::Lagged},
        {"loop linear", {{0, 1, 1, 0}, {1, 0, 0, 1}}, 10, true, 1, true, LoopSolver::Linear},
        {"loop newton", {{0, 1, 1, 0}, {1, 0, 0, 1}}, 10, false, 1, true, LoopSolver::Newton},
        {"self loop", {{0, 1, 0, 1}, {0, 0, 1, 0}}, 10, false, 2, true, LoopSolver::Newton},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Affine half{2, {0.0, 0.5, 0.5, 0.0}};
        CircuitKernel kernel;
        kernel.max_iterations = c.iterations;
        add(kernel, 2, affine_step, &half);
        add(kernel, 2, affine_step, &pass);
        for (auto& row : c.connections) kernel.instances[row[0]].connections.push_back({row[1], row[2], row[3]});
        if (c.directs)
            for (std::size_t i = 0; i < 2; i++) kernel.instances[i].direct = real_form(i ? pass : half);
        ErrorHandler error;
        ASSERT_TRUE(finish(kernel, error)) << error.message;
        ASSERT_EQ(kernel.groups.size(), c.groups);
        EXPECT_EQ(kernel.groups[0].is_loop, c.loop);
        if (c.loop) {
            EXPECT_EQ(kernel.solver(kernel.groups[0]), c.solver);
        } else {
            EXPECT_EQ(kernel.units[kernel.groups[0].units[0]].instance, 0u);
            for (const CircuitUnit& unit : kernel.units) EXPECT_TRUE(unit.commits && unit.last);
        }
    }
}

TEST(CircuitKernelPlan, Errors) {
    Affine unit{2, {0.0, 1.0, 1.0, 0.0}}, identity{2, {1.0, 0.0, 0.0, 1.0}};
    {
        // Unit transmission both ways: I - D is singular.
        CircuitKernel kernel;
        kernel.max_iterations = 10;
        for (int i = 0; i < 2; i++) add(kernel, 2, affine_step, &identity).direct = real_form(identity);
        kernel.instances[0].connections.push_back({1, 1, 0});
        kernel.instances[1].connections.push_back({0, 0, 1});
        ErrorHandler error;
        EXPECT_FALSE(finish(kernel, error));
        EXPECT_EQ(error.message, "Zero-delay loop through instances 0, 1 has unit gain and no solution.");
    }
    {
        // A direct term from input 1 to output 0 without a declared zero-delay path.
        CircuitKernel kernel;
        CircuitInstance& instance = add(kernel, 2, affine_step, &unit);
        instance.all_paths = false;
        instance.paths = {{0, 1, 0}};
        instance.direct = real_form(unit);
        ErrorHandler error;
        EXPECT_FALSE(finish(kernel, error));
        EXPECT_EQ(error.message, "Instance 0 declares a direct term from input 1 to output 0 without a zero-delay path.");
    }
    {
        // A declared path behind an input delay of 2: its block is dropped, the path delay counts 2.
        CircuitKernel kernel;
        kernel.num_keys = 2;
        CircuitInstance& instance = add(kernel, 2, affine_step, &unit);
        instance.all_paths = false;
        instance.paths = {{1, 0, 0}, {0, 1, 0}};
        instance.direct = real_form(unit);
        delay(kernel, 0, 1, 2, 0);
        kernel.externals = {{0, 0, 0}, {1, 0, 1}};
        ErrorHandler error;
        ASSERT_TRUE(finish(kernel, error)) << error.message;
        EXPECT_EQ(kernel.instances[0].direct[1 * 4 + 2], 0.0);  // row 2*0, column 2*1
        EXPECT_EQ(kernel.instances[0].direct[2 * 4 + 0], 1.0);  // row 2*1, column 2*0
        ASSERT_EQ(kernel.path_delays.size(), 2u);
        EXPECT_EQ(kernel.path_delays[0].delay, 0);   // key 0 -> key 1
        EXPECT_EQ(kernel.path_delays[1].input_key, 1u);
        EXPECT_EQ(kernel.path_delays[1].delay, 2);  // key 1 -> key 0
    }
}

TEST(CircuitKernelPlan, SilenceAndUnitsOfSilentInstances) {
    Affine pass{2, {0.0, 1.0, 1.0, 0.0}};
    CircuitKernel kernel;
    kernel.num_keys = 1;
    add(kernel, 2, affine_step, &pass);
    add(kernel, 2, affine_step, &pass);
    // Instance 0 output 1 is active only through input 0; nothing drives it unless the external does.
    kernel.instances[0].has_activation[1] = true;
    kernel.instances[0].activation_rows[1] = {0};
    kernel.instances[0].has_activation[0] = true;
    kernel.instances[0].connections.push_back({1, 1, 0});
    kernel.instances[1].has_activation[1] = true;
    kernel.instances[1].activation_rows[1] = {0};
    kernel.instances[1].has_activation[0] = true;  // empty row: always silent
    kernel.externals.push_back({0, 0, 0});
    ErrorHandler error;
    ASSERT_TRUE(finish(kernel, error));
    EXPECT_EQ(kernel.instances[0].silent, (std::vector<bool>{true, false}));
    EXPECT_EQ(kernel.instances[1].silent, (std::vector<bool>{true, false}));
    const auto quiet = kernel.silence(false);
    EXPECT_EQ(quiet[0], (std::vector<bool>{true, true}));
    EXPECT_EQ(quiet[1], (std::vector<bool>{true, true}));
}

// An affine loop of two instances equals the closed form (I - D)^-1 applied to the external drive, and a
// Newton loop on the same bodies (no direct terms) agrees.
// Kernels stepped on separate threads share no cache line: the regions of the buffer start at most a line
// into it (on a line when it allows) and every line they touch, and the one after, lies within it, whatever
// its alignment.
TEST(CircuitKernelPlan, BufferRegionsKeepToTheirOwnLines) {
    CircuitKernel kernel;
    for (std::size_t size : {1, 3, 2}) add(kernel, size, affine_step);
    delay(kernel, 2, 1, 2, 1);
    for (CircuitInstance& instance : kernel.instances) {
        instance.input_line.layout();
        instance.output_line.layout();
    }
    const std::size_t values = kernel.buffer_size();
    for (std::size_t offset : {0, 8, 16, 40, 56}) {
        SCOPED_TRACE(offset);
        alignas(64) unsigned char memory[64 + 64 * 8];
        ASSERT_LE(offset + values * sizeof(Complex), sizeof(memory));
        auto* buffer = reinterpret_cast<Complex*>(memory + offset);
        kernel.assign_buffer(buffer);
        const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
        const auto end = begin + values * sizeof(Complex);
        std::uintptr_t next = begin;
        for (const CircuitInstance& instance : kernel.instances) {
            const auto first = reinterpret_cast<std::uintptr_t>(instance.inputs);
            const std::uintptr_t last = first + instance.buffer_values() * sizeof(Complex);
            EXPECT_GE(first, next);
            EXPECT_GE(first / 64 * 64, begin);
            EXPECT_LE((last + 63) / 64 * 64, end);
            // The line after them too: the next-line prefetcher fetches it while the regions are read.
            EXPECT_LE((last + 63) / 64 * 64 + 64, end);
            next = last;
        }
        EXPECT_LE(reinterpret_cast<std::uintptr_t>(kernel.instances[0].inputs), begin + 64);
        if (offset % sizeof(Complex) == 0) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kernel.instances[0].inputs) % 64, 0u);
        }
        EXPECT_EQ(kernel.instances[2].delayed_inputs, kernel.instances[2].inputs + 4);
    }
    // The kernel's own buffer takes pages of its own; the regions start on its first line pair.
    kernel.assign_buffer(nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kernel.instances[0].inputs) % LINE_PAIR_BYTES, 0u);
}

// Page blocks lie within pages of their own from a line pair, and their starts spread over the pages' lines
// (blocks all at offset 0 would share a few sets of the first-level cache).
TEST(CircuitKernelPlan, PageBlocksStartOnSpreadPairsWithinTheirPages) {
    for (std::size_t bytes : {1, 100, 2000, 4000, 4096, 5000, 12288}) {
        SCOPED_TRACE(bytes);
        std::vector<std::size_t> offsets;
        std::vector<PageVector<std::byte>> blocks;
        for (int k = 0; k < 32; k++) {
            blocks.emplace_back(bytes);
            const auto start = reinterpret_cast<std::uintptr_t>(blocks.back().data());
            const std::uintptr_t page = start / PAGE_BYTES * PAGE_BYTES;
            EXPECT_EQ(start % LINE_PAIR_BYTES, 0u);
            EXPECT_LE(start + bytes, page + (bytes + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES);
            offsets.push_back(start - page);
        }
        std::sort(offsets.begin(), offsets.end());
        const auto distinct = std::unique(offsets.begin(), offsets.end()) - offsets.begin();
        if (bytes % PAGE_BYTES == 0) {
            EXPECT_EQ(distinct, 1);
        } else if (bytes <= 2000) {
            EXPECT_GE(distinct, 4);
        }
    }
}

// Tables of kernels on separate threads keep clear of each other's lines and of the lines the prefetchers
// fetch with them: blocks start on a pair of lines and keep at least one unused line after their data.
TEST(CircuitKernelPlan, TableBlocksKeepAPairAndASpareLine) {
    const struct {
        std::size_t bytes, block;
    } cases[] = {{0, 128}, {1, 128}, {64, 128}, {65, 256}, {128, 256}, {192, 256}, {193, 384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(padded_pairs(c.bytes), c.block);
        EXPECT_GE(padded_pairs(c.bytes), c.bytes + CACHE_LINE_BYTES);
    }
    for (std::size_t count : {1, 7, 8, 9, 64}) {
        SCOPED_TRACE(count);
        LineVector<double> values(count);
        LineVector<Complex> complexes(count);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % LINE_PAIR_BYTES, 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(complexes.data()) % LINE_PAIR_BYTES, 0u);
    }
}

TEST(CircuitKernelStep, AffineLoopEqualsClosedForm) {
    const Complex a = {0.3, -0.4}, b = {-0.5, 0.2}, c = {0.7, 0.1};
    // A: y0 = x0 (to key 0), y1 = a x0 + b x1; B: y0 = c x0, y1 = x1.
    Affine fa{2, {1.0, 0.0, a, b}}, fb{2, {c, 0.0, 0.0, 1.0}};
    for (bool directs : {true, false}) {
        SCOPED_TRACE(directs ? "linear" : "newton");
        CircuitKernel kernel;
        kernel.num_keys = 2;
        kernel.max_iterations = 20;
        kernel.abs_tolerance = 1e-14;
        kernel.rel_tolerance = 1e-13;
        add(kernel, 2, affine_step, &fa).connections.push_back({1, 1, 0});
        add(kernel, 2, affine_step, &fb).connections.push_back({0, 0, 1});
        if (directs) {
            kernel.instances[0].direct = real_form(fa);
            kernel.instances[1].direct = real_form(fb);
        }
        kernel.externals = {{0, 0, 0}};
        kernel.monitors = {{1, 1, 0, false}};
        ErrorHandler error;
        ASSERT_TRUE(finish(kernel, error)) << error.message;
        EXPECT_EQ(kernel.solver(kernel.groups[0]), directs ? LoopSolver::Linear : LoopSolver::Newton);
        for (Complex e : {Complex{1, 0}, Complex{-0.25, 2}}) {
            Complex in[2] = {e, 0}, out[2];
            ASSERT_TRUE(kernel.step(in, out, 0, true, false));
            // v (into B) = a e + b u, u (into A port 1) = c v  =>  v = a e / (1 - b c).
            const Complex v = a * e / (1.0 - b * c);
            EXPECT_NEAR(std::abs(out[1] - v), 0, 1e-12);
            EXPECT_NEAR(std::abs(kernel.instances[0].inputs[1] - c * v), 0, 1e-12);
        }
        EXPECT_TRUE(kernel.unconverged.empty());
        EXPECT_EQ(kernel.inconsistent, -1);
    }
}

// A ring of 16 edges (32 unknowns) is factorized densely, one of 17 sparsely; both match the closed form,
// by direct terms and by Newton's method.
TEST(CircuitKernelStep, DenseAndSparseLoopsAgree) {
    for (std::size_t edges : {16u, 17u})
        for (bool directs : {true, false}) {
            SCOPED_TRACE(std::to_string(edges) + (directs ? " linear" : " newton"));
            Ring ring(edges, directs, 8);
            ErrorHandler error;
            ASSERT_TRUE(finish(ring.kernel, error)) << error.message;
            ASSERT_EQ(ring.kernel.groups.size(), 1u);
            const CircuitGroup& group = ring.kernel.groups[0];
            ASSERT_EQ(group.edges.size(), edges);
            const Complex e = {0.5, -1.5};
            Complex out;
            ASSERT_TRUE(ring.kernel.step(&e, &out, 0, true, false));
            EXPECT_EQ(group.use_sparse, edges == 17);
            // Around the ring from instance 0: v_{k+1} = g_k v_k (+ e into instance 0).
            Complex product = 1;
            for (const Affine& body : ring.bodies) product *= body.a[0];
            // v0 = g_{E-1} ... g_1 (g_0 v0 + e)  =>  v0 = (P / g_0) e / (1 - P).
            const Complex v0 = product / ring.bodies[0].a[0] * e / (1.0 - product);
            EXPECT_NEAR(std::abs(out - v0), 0, 1e-10 * std::abs(v0));
            EXPECT_TRUE(ring.kernel.unconverged.empty());
        }
}

// A Newton loop that cannot converge in its updates is recorded once, and the sample still succeeds.
TEST(CircuitKernelStep, UnconvergedNewtonLoopIsNoFailure) {
    CircuitKernel kernel;
    kernel.num_keys = 1;
    kernel.max_iterations = 2;
    kernel.abs_tolerance = 0;
    kernel.rel_tolerance = 0;
    add(kernel, 2, bent_step).connections.push_back({0, 1, 1});
    add(kernel, 2, bent_step).connections.push_back({0, 0, 1});
    kernel.externals = {{0, 0, 0}};
    ErrorHandler error;
    ASSERT_TRUE(finish(kernel, error));
    Complex in = 3, out;
    EXPECT_TRUE(kernel.step(&in, &out, 0, true, false));
    EXPECT_EQ(kernel.unconverged, (std::vector<std::size_t>{0, 1}));
    kernel.reset();
    EXPECT_TRUE(kernel.unconverged.empty());
}

// Fused members (direct calls, applied stateless members, delays through taps) give what the general path
// gives.
TEST(CircuitKernelStep, FusedRunsEqualGeneralPath) {
    std::vector<std::vector<Complex>> results;
    for (bool fuse : {false, true}) {
        std::vector<std::vector<double>> states = {{0.5, 0}, {-0.3, 0}, {0.8, 0}};
        Affine scale{2, {0.0, 0.0, Complex(0.5, 0.25), 0.0}};  // y1 = s x0: stateless
        CircuitKernel kernel;
        kernel.fuse = fuse;
        kernel.num_keys = 2;
        add(kernel, 2, leaky_step, nullptr, states[0].data());
        add(kernel, 2, affine_step, &scale);
        add(kernel, 2, leaky_step, nullptr, states[1].data());
        add(kernel, 2, leaky_step, nullptr, states[2].data());
        kernel.instances[1].stateless = true;
        kernel.instances[1].direct = real_form(scale);
        for (std::size_t k = 0; k < 3; k++) kernel.instances[k].connections.push_back({1, k + 1, 0});
        delay(kernel, 2, 0, 2, 0);
        delay(kernel, 3, 1, 0, 1);
        kernel.externals = {{0, 0, 0}};
        kernel.monitors = {{1, 3, 1, true}};
        ErrorHandler error;
        ASSERT_TRUE(finish(kernel, error)) << error.message;
        EXPECT_EQ(kernel.members.size(), fuse ? 4u : 0u);
        // Instance 2 reads instance 1 through an input delay: it may come first.
        for (const FusedMember& member : kernel.members) EXPECT_EQ(member.applied, member.instance == 1);
        std::vector<Complex> outputs;
        for (int t = 0; t < 12; t++) {
            Complex in[2] = {Complex(std::sin(0.7 * t), 0), 0}, out[2];
            // A repeated sample without update gives the same outputs.
            ASSERT_TRUE(kernel.step(in, out, t, false, false));
            const Complex peek = out[1];
            ASSERT_TRUE(kernel.step(in, out, t, true, t == 11));
            EXPECT_EQ(peek, out[1]);
            outputs.push_back(out[1]);
        }
        EXPECT_EQ(kernel.evaluations, 12u * 2 * 4);
        results.push_back(outputs);
    }
    for (std::size_t t = 0; t < results[0].size(); t++) EXPECT_NEAR(std::abs(results[0][t] - results[1][t]), 0, 1e-15);
    EXPECT_EQ(results[0][0], Complex{});  // input delay 2 and output delay 1 on the way
    EXPECT_EQ(results[0][3], Complex{});  // the input at t = 0 is zero
    EXPECT_NE(results[0][4], Complex{});
}

TEST(CircuitKernelStep, NativeFailureAndOwnNativeStep) {
    const auto failing = [](NativeComplex*, NativeComplex*, int64_t, uint8_t, uint8_t, void*, double*,
                            NativeComplex*) -> int64_t { return 7; };
    CircuitKernel kernel;
    kernel.num_keys = 1;
    add(kernel, 1, failing);
    kernel.externals = {{0, 0, 0}};
    ErrorHandler error;
    ASSERT_TRUE(finish(kernel, error));
    Complex in = 1, out = 5;
    EXPECT_EQ(circuit_kernel_native_step(&in, &out, 0, 1, 0, &kernel, nullptr, nullptr), 7);
    EXPECT_EQ(kernel.failure_instance, 0);
    EXPECT_EQ(out, Complex(5));
}

namespace {

// A second-order recursive "filter" state (direct form I, zero history).
std::vector<double> filter_state() {
    std::vector<double> s(10 + 3 + 2 + 2 + 2, 0.0);
    s[0] = s[1] = 1;
    s[7] = 3;
    s[8] = 2;
    const double b[] = {0.0675, 0.1349, 0.0675}, a[] = {-1.1430, 0.4128};
    std::copy(b, b + 3, s.begin() + 10);
    std::copy(a, a + 2, s.begin() + 13);
    return s;
}

}  // namespace

// Instances stepped on private copies of their states give the outputs and leave the states that stepping in
// place gives, also when arrays are shared or overlap; the callers' arrays are left alone until the copies are
// written back. Every instance takes `size` values of one storage at its offset.
TEST(CircuitKernelStep, PrivateStatesEqualSteppingInPlace) {
    std::vector<double> filters;
    for (int k = 0; k < 3; k++) {
        const std::vector<double> one = filter_state();
        filters.insert(filters.end(), one.begin(), one.end());
    }
    const std::vector<double> differentials = {0.5, 2, 0.25, 0.75, 1, 0.5, 2, 0, 0};
    const std::vector<double> leaky = {0.5, 0, 0.5, 0, 0.5, 0};
    const struct {
        const char* name;
        const char* kernel;  // null: a function outside the table
        bool fuse;
        const std::vector<double>* storage;
        std::size_t size;
        std::size_t offsets[3];
    } cases[] = {
        {"separate arrays, fused", "filter", true, &filters, 19, {0, 19, 38}},
        {"separate arrays, general path", "filter", false, &filters, 19, {0, 19, 38}},
        {"instances 0 and 2 on one array", "filter", true, &filters, 19, {0, 19, 0}},
        {"instances 1 and 2 on one array, general path", "filter", false, &filters, 19, {38, 0, 0}},
        {"overlapping arrays", "differential", true, &differentials, 4, {0, 2, 5}},
        {"a function outside the table", nullptr, true, &leaky, 2, {0, 2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NativeStepFunction function = c.kernel ? find_native_kernel(c.kernel)->function : leaky_step;
        std::vector<Complex> outputs[2];
        std::vector<double> storages[2];
        for (int private_run = 0; private_run < 2; private_run++) {
            std::vector<double>& storage = storages[private_run];
            storage = *c.storage;
            CircuitKernel kernel;
            kernel.fuse = c.fuse;
            kernel.num_keys = 2;
            for (std::size_t k = 0; k < 3; k++) {
                add(kernel, 2, function, nullptr, storage.data() + c.offsets[k]).native.state_size = c.size;
                if (k < 2) kernel.instances[k].connections.push_back({1, k + 1, 0});
            }
            kernel.externals = {{0, 0, 0}};
            kernel.monitors = {{1, 2, 1, true}};
            ErrorHandler error;
            ASSERT_TRUE(finish(kernel, error)) << error.message;
            std::optional<PrivateStates> scope;
            if (private_run) {
                scope.emplace(kernel);
                EXPECT_EQ(scope->active(), c.kernel != nullptr);
                // One run at a time holds the copies.
                EXPECT_FALSE(PrivateStates(kernel).active());
            }
            for (int t = 0; t < 30; t++) {
                Complex in[2] = {Complex(std::cos(0.4 * t) + 0.1 * t, 0), 0}, out[2];
                ASSERT_TRUE(kernel.step(in, out, t, t % 7 != 3, t == 29));
                outputs[private_run].push_back(out[1]);
            }
            if (scope && scope->active()) {
                EXPECT_EQ(storage, *c.storage);
            }
            scope.reset();
            for (std::size_t k = 0; k < 3; k++)
                EXPECT_EQ(kernel.instances[k].native.state, storage.data() + c.offsets[k]);
        }
        EXPECT_EQ(outputs[0], outputs[1]);
        EXPECT_EQ(storages[0], storages[1]);
        EXPECT_NE(storages[0], *c.storage);
    }
}

// Two "differential" instances (y1 = s0 (x0 - s2)) in a loop whose declared direct terms are wrong: the
// committing calls miss the prediction, and the first miss is shown as a warning.
static void build_warning_loop(CircuitKernel& kernel, CircuitHost& host, std::vector<std::vector<double>>& states) {
    const NativeStepFunction differential = find_native_kernel("differential")->function;
    kernel.num_keys = 1;
    kernel.max_iterations = 10;
    kernel.abs_tolerance = 1e-13;
    kernel.rel_tolerance = 1e-12;
    kernel.host = &host;
    for (std::size_t k = 0; k < 2; k++) {
        CircuitInstance& instance = add(kernel, 2, differential, nullptr, states[k].data());
        instance.native.state_size = 4;
        instance.connections.push_back({1, 1 - k, 0});
        instance.direct = real_form(Affine{2, {0.0, 0.0, 0.4, 0.0}});
    }
    kernel.monitors = {{0, 1, 1, true}};
    ErrorHandler error;
    ASSERT_TRUE(finish(kernel, error)) << error.message;
}

// A warning shown during a run with private states sees the callers' arrays as stepped so far, and what it
// writes into them holds for the following samples, as when stepping in place.
TEST(CircuitKernelStep, WarningDuringPrivateStatesSeesTheArrays) {
    struct Host : CircuitHost {
        std::vector<double>* state = nullptr;
        std::vector<double> seen;
        bool call(std::size_t, int64_t, bool, bool) override { return false; }
        bool warn(const std::string&) override {
            seen = *state;
            (*state)[0] = 0.25;  // the scale of instance 0
            return true;
        }
    };
    std::vector<Complex> outputs[2];
    std::vector<double> seen[2], final_states[2];
    for (int private_run = 0; private_run < 2; private_run++) {
        std::vector<std::vector<double>> states = {{0.5, 1, 0.3, 0}, {0.5, 1, -0.2, 0}};
        Host host;
        host.state = &states[0];
        CircuitKernel kernel;
        ASSERT_NO_FATAL_FAILURE(build_warning_loop(kernel, host, states));
        std::optional<PrivateStates> scope;
        if (private_run) {
            ASSERT_TRUE(scope.emplace(kernel).active());
        }
        for (int t = 0; t < 6; t++) {
            Complex in = 0, out;
            ASSERT_TRUE(kernel.step(&in, &out, t, true, false));
            outputs[private_run].push_back(out);
        }
        EXPECT_EQ(kernel.inconsistent, 0);
        scope.reset();
        seen[private_run] = host.seen;
        final_states[private_run] = states[0];
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[0][2], 0.3);  // committed during the first sample
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(final_states[0], final_states[1]);
    EXPECT_EQ(final_states[0][0], 0.25);
}

// Samples that a warning steps on the same kernel during a run with private states land in the callers' arrays
// and count for the run's following samples, as when stepping in place.
TEST(CircuitKernelStep, SamplesSteppedByAWarningKeepTheirStates) {
    struct Host : CircuitHost {
        CircuitKernel* kernel = nullptr;
        std::vector<double>* state = nullptr;
        int steps = 0;
        bool write = false, warned = false;
        std::vector<Complex> outputs;
        bool call(std::size_t, int64_t, bool, bool) override { return false; }
        bool warn(const std::string&) override {
            if (warned) return true;
            warned = true;
            if (write) (*state)[0] = 0.25;
            for (int k = 0; k < steps; k++) {
                Complex in = Complex(0.5, 0), out;
                if (!kernel->step(&in, &out, 100 + k, true, false)) return false;
                outputs.push_back(out);
            }
            return true;
        }
    };
    const struct {
        const char* name;
        int steps;
        bool write;
    } cases[] = {
        {"one sample", 1, false},
        {"three samples", 3, false},
        {"a state written, then two samples", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Complex> outputs[2], inner[2];
        std::vector<std::vector<double>> final_states[2];
        for (int private_run = 0; private_run < 2; private_run++) {
            // The loop of WarningDuringPrivateStatesSeesTheArrays, whose first commit warns, fed from outside.
            std::vector<std::vector<double>> states = {{0.5, 1, 0.3, 0}, {0.5, 1, -0.2, 0}};
            Host host;
            host.state = &states[0];
            host.steps = c.steps;
            host.write = c.write;
            CircuitKernel kernel;
            host.kernel = &kernel;
            ASSERT_NO_FATAL_FAILURE(build_warning_loop(kernel, host, states));
            std::optional<PrivateStates> scope;
            if (private_run) {
                ASSERT_TRUE(scope.emplace(kernel).active());
            }
            for (int t = 0; t < 5; t++) {
                Complex in = 0, out;
                ASSERT_TRUE(kernel.step(&in, &out, t, true, false));
                outputs[private_run].push_back(out);
            }
            ASSERT_TRUE(host.warned);
            scope.reset();
            for (std::size_t k = 0; k < 2; k++) EXPECT_EQ(kernel.instances[k].native.state, states[k].data());
            inner[private_run] = host.outputs;
            final_states[private_run] = states;
        }
        EXPECT_EQ(inner[0], inner[1]);
        EXPECT_EQ(outputs[0], outputs[1]);
        EXPECT_EQ(final_states[0], final_states[1]);
    }
}
