#pragma once

// The circuit kernel: the flattened instances of a circuit stepped one sample per call in flow order.
// An instance is called once the inputs its outputs depend on within the sample are final; instances that
// depend on each other within the sample (zero-delay loops) are solved together (lagged, by a factorized
// linear update, or by Newton's method); delay lines move values between samples; feed-forward native
// instances can be fused into direct calls. The tables are filled by the embedding language, planned once
// (`plan`) and then stepped (`step`).
//
// Values are complex (real part first). Instance ports are numbered 0..size-1; each port has an input (the
// wave entering the instance) and an output (the wave leaving it). Direct matrices are real, 2*size rows
// and columns, row-major, indexed [output, input] in interleaved coordinates (row 2o real part, 2o+1
// imaginary part of output o); a non-finite block marks a pair of ports that is not affine.

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "timedomain/delay_line.h"
#include "timedomain/line_storage.h"
#include "timedomain/native_step.h"

namespace lumo {

using KernelComplex = std::complex<double>;

// Loops above this many real unknowns use the sparse factorization.
constexpr std::size_t CIRCUIT_DENSE_LOOP_LIMIT = 32;
// Relative step of the central differences of a Newton loop's Jacobian.
constexpr double CIRCUIT_DIFFERENCE_STEP = 1e-5;

struct ModeFactor {
    std::size_t port;
    KernelComplex factor;
};

// Output `output` of the owning instance feeds input `port` of instance `instance`.
struct Connection {
    std::size_t output;
    std::size_t instance;
    std::size_t port;
};

struct InstancePath {
    std::size_t input;
    std::size_t output;
    int64_t delay;
};

// What the kernel needs from the embedding language: the bodies of instances without a native function
// and a place to show warnings. Both return false with the failure kept by the implementation.
class CircuitHost {
public:
    virtual ~CircuitHost() = default;
    // Runs the body of `instance` on its arrays (the kernel has zeroed its outputs).
    virtual bool call(std::size_t instance, int64_t time_index, bool update_state, bool shutdown) = 0;
    // Shows a warning; may be called from a native step run without the embedding language's lock.
    virtual bool warn(const std::string& text) = 0;
};

struct CircuitInstance {
    std::size_t size = 0;
    // Null function: the body is called through the kernel's host.
    NativeStep native;
    // A built-in kernel's layout check (null for other functions): its slots are live, so they are
    // checked again before the kernel steps.
    NativeLayoutCheck layout = nullptr;
    // Regions of the kernel buffer (kernel normalisation).
    KernelComplex* inputs = nullptr;
    KernelComplex* outputs = nullptr;
    // Present only with delay lines: the body's inputs and outputs.
    KernelComplex* delayed_inputs = nullptr;
    KernelComplex* raw_outputs = nullptr;
    LineVector<KernelComplex> committed;
    LineVector<ModeFactor> mode_factors;
    std::vector<Connection> connections;
    DelayLine input_line;
    DelayLine output_line;
    bool has_lines = false;
    std::vector<InstancePath> paths;
    // Every input reaches every output within the sample.
    bool all_paths = true;
    bool commit_pass = false;
    // Per output: the inputs whose silence silences it (has_activation says whether a row was given).
    std::vector<std::vector<std::size_t>> activation_rows;
    std::vector<bool> has_activation;
    std::vector<bool> silent;
    // Normalised direct matrix, empty when none was given.
    std::vector<double> direct;
    bool stateless = false;
    // The matrix as given, kept for stateless instances.
    std::vector<double> body_direct;

    int64_t input_delay(std::size_t port) const { return has_lines ? input_line.delay(port) : 0; }
    int64_t output_delay(std::size_t port) const { return has_lines ? output_line.delay(port) : 0; }
    // The body's input and output arrays.
    KernelComplex* call_inputs() const { return has_lines ? delayed_inputs : inputs; }
    KernelComplex* call_outputs() const { return has_lines ? raw_outputs : outputs; }
    // Values of the kernel buffer this instance takes.
    std::size_t buffer_values() const { return (has_lines ? 4 : 2) * size; }
};

// One call of one instance computing a set of its outputs.
struct CircuitUnit {
    std::size_t instance = 0;
    std::vector<std::size_t> outputs;
    // The inputs these outputs depend on within the sample.
    std::vector<std::size_t> inputs;
    LineVector<Connection> consumers;
    bool commits = false;
    bool last = false;
};

struct LoopEdge {
    std::size_t source_instance;
    std::size_t source_port;
    std::size_t destination_instance;
    std::size_t destination_port;
    bool operator==(const LoopEdge&) const = default;
};

struct JacobianEntry {
    int32_t row;
    int32_t column;
    double value;
};

// Factorizations of a loop's Jacobian (defined where the linear algebra is).
struct LoopFactorization;
struct LoopFactorizationDeleter {
    void operator()(LoopFactorization* factorization) const;
};

struct CircuitGroup {
    LineVector<std::size_t> units;
    bool is_loop = false;
    LineVector<LoopEdge> edges;
    LineVector<std::size_t> members;
    std::vector<std::vector<std::size_t>> member_units;
    // Per member: its last unit when that unit is in this group, else -1.
    std::vector<int64_t> commit_unit;
    std::vector<std::vector<std::size_t>> in_edges;
    std::vector<std::vector<std::size_t>> out_edges;
    bool affine = false;
    std::vector<bool> predictable;
    bool jacobian_valid = false;
    std::vector<JacobianEntry> entries;
    bool use_sparse = false;
    std::unique_ptr<LoopFactorization, LoopFactorizationDeleter> factorization;
    // The loop's unknowns, residual, update and right-hand side of a sample.
    LineVector<double> x;
    LineVector<double> residual;
    LineVector<double> update;
    LineVector<double> rhs;
    // Index of the group's fused member, or -1.
    int64_t member = -1;
};

struct DirectEntry {
    std::size_t input;
    std::size_t output;
    double d00, d01, d10, d11;
};

struct PortCopy {
    const KernelComplex* source;
    KernelComplex* destination;
};

struct LineTap {
    const DelayLine* line;
    std::size_t port;
    KernelComplex* destination;
    KernelComplex factor;
    bool has_factor;
};

struct LineWrite {
    DelayLine* line;
    std::size_t port;
    const KernelComplex* source;
};

// An instance stepped by a direct native call (or by its direct terms when applied).
struct FusedMember {
    std::size_t instance = 0;
    std::size_t size = 0;
    NativeStep native;
    KernelComplex* inputs = nullptr;
    KernelComplex* outputs = nullptr;
    LineVector<PortCopy> copy_in;
    LineVector<LineTap> input_taps;
    LineVector<PortCopy> copy_out;
    bool applied = false;
    LineVector<DirectEntry> entries;
};

struct ExternalPort {
    std::size_t key;
    std::size_t instance;
    std::size_t port;
};

struct MonitorPort {
    std::size_t key;
    std::size_t instance;
    std::size_t port;
    bool outgoing;
};

struct PathDelay {
    std::size_t input_key;
    std::size_t output_key;
    int64_t delay;
};

enum class LoopSolver { Lagged, Linear, Newton };
// "lagged", "linear" or "newton".
const char* loop_solver_name(LoopSolver solver);

// What a sample reads or writes (the kernel itself, its buffer, the tables of the step) lies in cache lines
// of its own, so kernels stepped on separate threads share no line. The tables every sample reads in order,
// one of each per kernel, take pages of their own: the stream prefetcher runs ahead within a page.
class alignas(CACHE_LINE_BYTES) CircuitKernel {
public:
    LineVector<CircuitInstance> instances;
    LineVector<CircuitUnit> units;
    LineVector<CircuitGroup> groups;
    PageVector<std::size_t> commit_pass;
    bool fuse = true;
    LineVector<FusedMember> members;
    PageVector<std::size_t> plain;
    PageVector<LineTap> output_taps;
    PageVector<PortCopy> line_copies;
    PageVector<LineWrite> line_writes;
    std::vector<PathDelay> path_delays;
    std::vector<LoopEdge> line_propagate;
    PageVector<ExternalPort> externals;
    PageVector<MonitorPort> monitors;
    std::size_t num_keys = 0;
    double abs_tolerance = 0;
    double rel_tolerance = 0;
    int32_t max_iterations = 1;
    bool all_native = false;

    // Diagnostics since the last reset.
    std::vector<std::size_t> unconverged;
    int64_t inconsistent = -1;
    int64_t failure_instance = -1;
    int64_t failure_code = 0;
    std::string failure_message;
    uint64_t evaluations = 0;

    // Bodies of instances without a native function and warnings (may be null when all are native; the
    // warnings are then dropped).
    CircuitHost* host = nullptr;

    CircuitKernel() = default;
    CircuitKernel(const CircuitKernel&) = delete;
    CircuitKernel& operator=(const CircuitKernel&) = delete;
    ~CircuitKernel();

    // True when the instance and port are in range; otherwise the value error "Instance port (i, p) out of
    // range." with the values as given.
    bool check_port(int64_t instance, int64_t port, ErrorHandler& error) const;

    // Complex values of the kernel buffer for the current instances and delay lines, with a cache line of
    // room before and two after.
    std::size_t buffer_size() const;
    // Gives every instance its regions of `buffer` (buffer_size() zeroed values, kept alive by the
    // caller), or of a buffer the kernel owns when null: the regions start on a cache line within the
    // buffer and the lines they touch, and the line after them, lie within it. Delay lines must be laid
    // out first. A buffer in pages of its own (allocate_pages; the kernel's own is) keeps kernels on other
    // threads out of the pages the regions are streamed from.
    void assign_buffer(KernelComplex* buffer);

    // Computes the plan from the filled tables; false with the error reported.
    bool plan(ErrorHandler& error);
    // Per instance, the outputs that are zero whatever the instances do; with externals_active false the
    // external inputs are taken as zero.
    std::vector<std::vector<bool>> silence(bool externals_active) const;
    LoopSolver solver(const CircuitGroup& group) const;

    // One sample: num_keys values in, num_keys values out (not written on failure). False on failure:
    // a native code (failure_instance, failure_code), a solver failure (failure_instance -1,
    // failure_message) or a failure kept by the host.
    bool step(const KernelComplex* inputs, KernelComplex* outputs, int64_t time_index, bool update_state,
              bool shutdown);
    // Zeroes the per-sample state and diagnostics; keeps the plan and affine factorizations.
    void reset();

    // For a run of samples between which nothing outside the kernel reads or writes the instances' state
    // arrays: the instances step on line-private copies of them (a caller's small arrays can share cache lines
    // with memory that another thread writes every sample). Only when every instance is a built-in kernel,
    // which touches its state through its arguments alone, and no state array lies in the kernel buffer;
    // arrays that overlap share one copy, each at its own offset and alignment within a line. False (nothing
    // changed) otherwise, or while another run holds the copies. Warnings shown meanwhile see the arrays
    // as stepped so far.
    bool begin_private_states();
    // Writes the copies back into the callers' arrays and points the instances at those again.
    void end_private_states();

    bool evaluate(std::size_t instance, int64_t time_index, bool update_state, bool shutdown);
    void propagate(std::size_t unit, bool* consistency);
    bool solve_loop(CircuitGroup& group, int64_t time_index, bool update_state, bool shutdown);
    bool build_jacobian(CircuitGroup& group, int64_t time_index);

private:
    PageVector<KernelComplex> own_buffer_;
    // Plan tables: zero-delay input sets per instance output, kept paths (input, output, total delay),
    // the zero-delay source of each instance input (instance, output) and the unit of each output.
    std::vector<std::vector<std::vector<std::size_t>>> zero_sets_;
    std::vector<std::vector<InstancePath>> kept_paths_;
    struct PortRef {
        int64_t instance = -1;
        std::size_t port = 0;
    };
    std::vector<std::vector<PortRef>> zero_source_;
    std::vector<std::vector<int64_t>> output_unit_;
    // Per group: its fused member or -1 (group.member, in a small array of its own for the step's loop).
    PageVector<int64_t> group_members_;
    // Per fused member, what a plain native call with at most one value passed on needs, in one cache
    // line (null function: the member takes the general path).
    struct alignas(64) FusedCall {
        NativeStepFunction function = nullptr;
        void* context = nullptr;
        double* state = nullptr;
        NativeComplex* cstate = nullptr;
        KernelComplex* inputs = nullptr;
        KernelComplex* outputs = nullptr;
        const KernelComplex* source = nullptr;
        KernelComplex* destination = nullptr;
    };
    PageVector<FusedCall> fused_calls_;
    void plan_fused_calls();
    // Private state copies: the callers' arrays merged where they overlap, each with the offset of its copy
    // in `state_copies_`; planned at the first run, empty when the kernel steps in place. The copies take
    // pages of their own: the run planning them may be on any thread, whose heap then also holds blocks
    // another thread writes every sample.
    struct StateSpan {
        std::byte* caller;
        std::size_t offset;
        std::size_t bytes;
    };
    bool states_planned_ = false;
    std::vector<StateSpan> state_spans_;
    PageVector<std::byte> state_copies_;
    // Held by the run that plans, fills and empties the copies; set while the instances point at them.
    std::atomic<bool> states_held_{false};
    std::atomic<bool> states_private_{false};
    // While it lives, the instances step on the callers' arrays again, which hold the copies' values; the
    // copies take the arrays' values back at its end.
    class ShownStates {
    public:
        explicit ShownStates(CircuitKernel& kernel);
        ~ShownStates();
        ShownStates(const ShownStates&) = delete;
        ShownStates& operator=(const ShownStates&) = delete;

    private:
        CircuitKernel& kernel_;
    };
    void plan_state_spans();
    void redirect_states(bool to_copies);
    void publish_states();
    void reload_states();
    // A warning about the first unconverged loop or inconsistent commit, not yet shown.
    std::string pending_warning_;

    bool matches(KernelComplex y, KernelComplex x) const;
    bool fail_loop(const CircuitGroup& group, const char* text);
    void note_unconverged(const CircuitGroup& group);
    void note_inconsistent(const CircuitGroup& group, std::size_t instance);
    bool compute_residual(CircuitGroup& group);
    void set_loop_inputs(CircuitGroup& group);
    bool run_member(FusedMember& member, int64_t time_index, bool update_state, bool shutdown);
    bool call_unit(const CircuitUnit& unit, int64_t time_index, bool update_state, bool shutdown);

    void plan_units();
    void merge_units();
    std::vector<std::vector<std::size_t>> unit_graph() const;
    void renumber_outputs();
    void plan_schedule();
    void plan_commits();
    bool plan_directs(ErrorHandler& error);
    bool plan_loops(ErrorHandler& error);
    void plan_path_delays();
    void plan_fusion();
};

// Holds a kernel's private state copies (CircuitKernel::begin_private_states) for its lifetime.
class PrivateStates {
public:
    explicit PrivateStates(CircuitKernel& kernel) : kernel_(kernel), active_(kernel.begin_private_states()) {}
    ~PrivateStates() {
        if (active_) kernel_.end_private_states();
    }
    PrivateStates(const PrivateStates&) = delete;
    PrivateStates& operator=(const PrivateStates&) = delete;
    bool active() const { return active_; }

private:
    CircuitKernel& kernel_;
    bool active_;
};

// The members of a loop as text: "0, 1".
std::string loop_members_text(const CircuitGroup& group);

// Appends the loop entries of a member's direct terms (rows of its out-edges, columns of its in-edges).
void append_direct_entries(CircuitGroup& group, std::size_t member, const CircuitInstance& instance);
// Factorizes identity plus the group's entries (dense up to CIRCUIT_DENSE_LOOP_LIMIT unknowns, sparse
// above, which sets use_sparse); false when singular.
bool factorize(CircuitGroup& group);
// update = Jacobian^-1 * rhs with the group's factorization.
void solve_factorized(const CircuitGroup& group, const LineVector<double>& rhs, LineVector<double>& update);

// Whether every built-in native step of the kernel and of the kernels nested in it still fits the slots of
// its state arrays (which stay writable after binding); false with the first problem.
bool check_kernel_layouts(const CircuitKernel& kernel, std::string& problem);

// The kernel as a native step: the context is the kernel; state and cstate are ignored. 0 on success,
// otherwise the failure code, or 1 when the failure left none.
extern "C" int64_t circuit_kernel_native_step(NativeComplex* inputs, NativeComplex* outputs, int64_t time_index,
                                              uint8_t update_state, uint8_t shutdown, void* context, double* state,
                                              NativeComplex* cstate);

}  // namespace lumo
