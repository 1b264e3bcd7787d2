/*
 * Drives a stepper over the samples of an input series and fills an output series on the same time
 * grid. `prepare` has to come first, since it creates the output and maps each key to its row;
 * then `run_body`, `run_native` or `run_series` sizes the value storage and loops over time.
 * Inputs and results pass through per-sample buffers, whole blocks or direct row pointers.
 * `StepRun` carries the series, row maps, buffers and delay lines; `run_series` does not apply the
 * lines. A step that reports failure ends the run early and leaves the remaining output unwritten.
 */
#include "timedomain/time_stepping.h"

#include <algorithm>
#include <optional>

#include "timedomain/circuit_kernel.h"
#include "timedomain/line_storage.h"

namespace lumo {

namespace {

constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(500);
// The native path looks at the clock once every this many samples.
constexpr std::size_t CLOCK_SAMPLES = 1024;

// The raw inputs of sample t into `inputs`.
inline void gather(const StepRun& run, std::size_t t, NativeComplex* inputs) {
    // The const reference selects the const `at`, which widens a single value; the other overload
    // would convert the whole series to complex storage.
    const TimeSeries& series = *run.series;
    const std::size_t n = run.keys();
    for (std::size_t k = 0; k < n; k++) {
        const int64_t row = run.input_rows[k];
        inputs[k] = row >= 0 ? series.at(static_cast<std::size_t>(row), t) : NativeComplex{};
    }
}

// Needs complex storage, so `size_output(false)` must have run. Rows lie one after another: with
// 100 samples, row 2 at t = 3 is element 203, reached as column 3 plus 2 * 100. Keys that share a
// row overwrite each other, and the last one stays.
inline void scatter(StepRun& run, std::size_t t, const NativeComplex* outputs) {
    TimeSeries& output = *run.output;
    NativeComplex* column = output.values.data() + t;
    const std::size_t n = run.keys();
    for (std::size_t k = 0; k < n; k++) column[run.output_rows[k] * output.samples] = outputs[k];
}

}  // namespace

// The first call writes at once, later ones only when the interval has passed since the last text.
// The loops here call it before a sample or block, so `done` counts finished samples and the total
// itself is not reported.
void RunProgress::check(std::size_t done, std::size_t total) {
    if (!write_) return;
    const auto now = std::chrono::steady_clock::now();
    if (started_ && now - last_ < PROGRESS_INTERVAL) return;
    started_ = true;
    last_ = now;
    write_("Progress: " + std::to_string(done) + "/" + std::to_string(total) + "\r");
}

void StepRun::prepare(const std::vector<std::string>& keys) {
    first_index = series->time_index;
    if (keys.empty()) {
        output = std::make_shared<TimeSeries>(keys, series->samples, series->time_step, first_index);
    } else {
        // Every value is written by the run (each key's row at every sample): the path sizes the storage
        // without zeroing it.
        output = std::make_shared<TimeSeries>(keys, 0, series->time_step, first_index);
        // Set by hand after constructing with 0 samples, so until `size_output` runs the series
        // claims a length its storage does not have, and its values must not be read.
        output->samples = series->samples;
    }
    output_rows.resize(keys.size());
    // The constructor sorts keys and drops duplicates, so a key's position is not its row: keys b,
    // a get rows 1, 0, and a, a both get row 0.
    for (std::size_t k = 0; k < keys.size(); k++) output_rows[k] = static_cast<std::size_t>(output->row_of(keys[k]));
}

void StepRun::size_output(bool real) {
    // Without keys the output keeps the zeroed placeholder row made in `prepare`; sizing it again
    // would leave it unwritten.
    if (!output_rows.empty()) output->size_storage(real);
}

// The body is handed no buffers as arguments: it works on `run.inputs` and `run.outputs`, which
// are refilled around each step. An empty series never calls the body, so the last-sample flag is
// never raised.
bool run_body(StepRun& run, StepBody& body, RunProgress& progress) {
    const std::size_t n = run.keys();
    const std::size_t total = run.samples();
    StepperDelayLines* lines = run.lines;
    run.size_output(false);
    for (std::size_t t = 0; t < total; t++) {
        progress.check(t, total);
        gather(run, t, run.inputs);
        if (lines) {
            for (std::size_t k = 0; k < n; k++) {
                if (lines->inputs.delay(k) == 0) continue;
                // The raw input is set aside because the line's older value takes its place for
                // the step; it enters the line only afterwards.
                lines->delayed_inputs[k] = run.inputs[k];
                run.inputs[k] = lines->inputs.read(k);
            }
        }
        // An output the body does not set is zero, not the value of the sample before.
        std::fill(run.outputs, run.outputs + n, NativeComplex{});
        // On failure neither this sample's outputs nor its delay line writes are stored.
        if (!body.step(run.time_index(t), t + 1 == total)) return false;
        if (lines) {
            for (std::size_t k = 0; k < n; k++) {
                const NativeComplex y = run.outputs[k];
                const bool input_delay = lines->inputs.delay(k) != 0;
                const NativeComplex x = input_delay ? lines->delayed_inputs[k] : run.inputs[k];
                // The read precedes the write, so the value handed out was in the line before this
                // sample, and the fresh output waits its turn.
                if (lines->outputs.delay(k) != 0) {
                    run.outputs[k] = lines->outputs.read(k);
                    lines->outputs.write(k, y);
                }
                if (input_delay) lines->inputs.write(k, x);
            }
        }
        scatter(run, t, run.outputs);
    }
    return true;
}

namespace {

// The per-sample native path without delay lines. Everything the loop reads is copied into locals first:
// the step is an opaque call that could write any memory, so fields would be read again after each call.
NativeRunResult run_native_direct(StepRun& run, const NativeStep& step, RunProgress& progress) {
    const std::size_t n = run.keys();
    const std::size_t total = run.samples();
    run.size_output(false);
    const TimeSeries& series = *run.series;
    // Taken after `size_output`, since sizing the storage may move it.
    NativeComplex* target = run.output->values.data();
    const int64_t* input_rows = run.input_rows.data();
    const std::size_t* output_rows = run.output_rows.data();
    NativeComplex* inputs = run.inputs;
    NativeComplex* outputs = run.outputs;
    const NativeStepFunction function = step.function;
    void* const context = step.context;
    double* const state = step.state;
    NativeComplex* const cstate = step.cstate;
    const int64_t first = run.first_index;
    const bool real = series.real;
    const std::size_t stride = series.samples;
    const double* const reals = series.reals.data();
    const NativeComplex* const values = series.values.data();
    const bool report = progress.enabled();
    for (std::size_t t = 0; t < total; t++) {
        if (report && t % CLOCK_SAMPLES == 0) progress.check(t, total);
        for (std::size_t k = 0; k < n; k++) {
            const int64_t row = input_rows[k];
            if (row < 0) {
                inputs[k] = NativeComplex{};
                continue;
            }
            const std::size_t i = static_cast<std::size_t>(row) * stride + t;
            inputs[k] = real ? NativeComplex(reals[i], 0.0) : values[i];
        }
        const int64_t time_index = first + static_cast<int64_t>(t);
        const int64_t code = function(inputs, outputs, time_index, 1, t + 1 == total ? 1 : 0, context, state, cstate);
        if (code != 0) [[unlikely]]
            return {code, time_index};
        // `total` serves as the row stride here, so it must equal `output.samples`.
        for (std::size_t k = 0; k < n; k++) target[output_rows[k] * total + t] = outputs[k];
    }
    return {};
}

// A kernel's run form over blocks of samples: it reads the real parts of key 0's row of the series in place
// (or zeros when the series has none) and writes the real outputs of keys 0 and 1 into their rows of the
// output series, which is held real; the rows of the other keys are zero. A row that several keys share
// holds the last key's outputs.
void run_kernel_form(StepRun& run, NativeKernelRun form, double* state, RunProgress& progress) {
    const std::size_t n = run.keys();
    const std::size_t total = run.samples();
    run.size_output(true);
    TimeSeries& output = *run.output;
    const TimeSeries& series = *run.series;
    // The key whose outputs each row holds.
    std::vector<std::size_t> last(output.rows, 0);
    // Later keys overwrite earlier ones. For keys a, a the single row ends up with key 1, so key 0
    // has no row and its outputs are discarded.
    for (std::size_t k = 0; k < n; k++) last[run.output_rows[k]] = k;
    double* rows[2] = {nullptr, nullptr};
    for (std::size_t r = 0; r < output.rows; r++) {
        double* row = output.reals.data() + r * total;
        if (last[r] < 2) rows[last[r]] = row;
        else std::fill(row, row + total, 0.0);
    }
    static constexpr double zero = 0.0;
    const int64_t input_row = run.input_rows[0];
    // With stride 0 every sample reads this same zero, so an absent input needs no buffer.
    const double* source = &zero;
    std::size_t stride = 0;
    if (input_row >= 0 && series.real) {
        source = series.reals.data() + static_cast<std::size_t>(input_row) * series.samples;
        stride = 1;
    } else if (input_row >= 0) {
        // Real parts of complex values, which are pairs of doubles.
        source = reinterpret_cast<const double*>(series.values.data() + static_cast<std::size_t>(input_row) * series.samples);
        stride = 2;
    }
    // The lower bound keeps the block at 1 for an empty series, whose loop then does not run.
    const std::size_t block = std::clamp<std::size_t>(total, 1, NATIVE_BLOCK_SAMPLES);
    // Outputs of a key that no row holds.
    LineVector<double> discarded(rows[0] && rows[1] ? 0 : block);
    NativeComplex* wide = nullptr;
    if (run.want_wide && rows[1] && total) {
        // The allocation may give null; the form then gets a null wide pointer and the run goes on
        // without the complex copy.
        run.wide.reset(static_cast<NativeComplex*>(series_row_allocate(total * sizeof(NativeComplex))));
        wide = run.wide.get();
        run.wide_row = run.output_rows[1];
    }
    for (std::size_t start = 0; start < total; start += block) {
        const std::size_t count = std::min(block, total - start);
        progress.check(start, total);
        // Output pointers advance with the block, whereas `discarded` holds one block and is
        // reused from its start. `state` carries the kernel from one block to the next.
        form(source + start * stride, stride, rows[0] ? rows[0] + start : discarded.data(),
             rows[1] ? rows[1] + start : discarded.data(), wide ? wide + start : nullptr, count, state);
    }
}

}  // namespace

// Picks the cheapest path that fits: a run form when there are no delay lines and at least two
// keys, otherwise the direct loop, and the general loop when lines exist. A nonzero code comes
// back with the time index of the failing sample.
NativeRunResult run_native(StepRun& run, const NativeStep& step, RunProgress& progress) {
    // Nothing outside the run sees a circuit kernel's instance states before the run returns.
    std::optional<PrivateStates> states;
    // The function pointer is what tells that `context` is a `CircuitKernel`, so the comparison
    // must precede the cast.
    if (step.function == &circuit_kernel_native_step && step.context)
        states.emplace(*static_cast<CircuitKernel*>(step.context));
    StepperDelayLines* lines = run.lines;
    if (!lines) {
        // Built-in kernels with a run form keep their state in registers across samples.
        if (run.keys() >= 2)
            if (const NativeKernelRun form = native_kernel_run(step)) {
                run_kernel_form(run, form, step.state, progress);
                return {};
            }
        return run_native_direct(run, step, progress);
    }
    const std::size_t n = run.keys();
    const std::size_t total = run.samples();
    run.size_output(false);
    for (std::size_t t = 0; t < total; t++) {
        if (progress.enabled() && t % CLOCK_SAMPLES == 0) progress.check(t, total);
        const int64_t time_index = run.time_index(t);
        const bool shutdown = t + 1 == total;
        gather(run, t, run.inputs);
        int64_t code;
        if (!lines) {
            code = step.call(run.inputs, run.outputs, time_index, true, shutdown);
        } else {
            // Unlike in `run_body`, `delayed_inputs` holds what the step sees, while `run.inputs`
            // keeps the raw values for the line writes below.
            for (std::size_t k = 0; k < n; k++)
                lines->delayed_inputs[k] = lines->inputs.delay(k) != 0 ? lines->inputs.read(k) : run.inputs[k];
            code = step.call(lines->delayed_inputs.data(), lines->body_outputs.data(), time_index, true, shutdown);
            // Lines advance only after a successful step.
            if (code == 0) {
                for (std::size_t k = 0; k < n; k++) {
                    const NativeComplex y = lines->body_outputs[k];
                    if (lines->outputs.delay(k) != 0) {
                        run.outputs[k] = lines->outputs.read(k);
                        lines->outputs.write(k, y);
                    } else {
                        run.outputs[k] = y;
                    }
                    if (lines->inputs.delay(k) != 0) lines->inputs.write(k, run.inputs[k]);
                }
            }
        }
        if (code != 0) return {code, time_index};
        scatter(run, t, run.outputs);
    }
    return {};
}

// Hands the function whole blocks, so one call covers many samples. The last-sample flag goes only
// with the block that reaches the end.
NativeRunResult run_series(StepRun& run, NativeSeriesFunction function, const NativeStep& step,
                           RunProgress& progress) {
    const std::size_t n = run.keys();
    const std::size_t total = run.samples();
    const std::size_t block = std::clamp<std::size_t>(total, 1, NATIVE_BLOCK_SAMPLES);
    LineVector<NativeComplex> inputs(block * n), outputs(block * n);
    run.size_output(false);
    int64_t failed_offset = 0;
    for (std::size_t start = 0; start < total; start += block) {
        const std::size_t count = std::min(block, total - start);
        progress.check(start, total);
        // The block is laid out sample by sample, not row by row as in the series: with 3 keys,
        // sample 2 of the block starts at element 6.
        for (std::size_t u = 0; u < count; u++) gather(run, start + u, inputs.data() + u * n);
        const int64_t code =
            function(inputs.data(), outputs.data(), static_cast<int64_t>(count), run.time_index(start),
                     start + count == total ? 1 : 0, step.context, step.state, step.cstate, &failed_offset);
        // The offset counts from the block's start: a block at time index 100 failing at offset 5
        // reports 105. Nothing of that block is scattered, not even the samples before the
        // failure.
        if (code != 0) return {code, run.time_index(start) + failed_offset};
        for (std::size_t u = 0; u < count; u++) scatter(run, start + u, outputs.data() + u * n);
    }
    return {};
}

}  // namespace lumo
