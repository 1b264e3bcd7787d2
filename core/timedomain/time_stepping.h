#pragma once

// The run of a time stepper over a series: one call per sample of the stepper's body (a native step, a
// native block function, or an embedding-language body) with the stepper's delay lines around it, the
// outputs collected per key. Sample t is called with time index t + the series' time index.

#include <chrono>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "timedomain/delay_line.h"
#include "timedomain/native_step.h"
#include "timedomain/time_series.h"

namespace lumo {

// Progress lines "Progress: t/N\r" at most every 0.5 s (the first check always writes).
class RunProgress {
public:
    // `write` receives each line (null: no progress).
    explicit RunProgress(void (*write)(const std::string&)) : write_(write) {}
    bool enabled() const { return write_ != nullptr; }
    void check(std::size_t done, std::size_t total);

private:
    void (*write_)(const std::string&);
    std::chrono::steady_clock::time_point last_{};
    bool started_ = false;
};

// A stepper body called from the run with the lock of its language held: it reads the run's inputs array
// and writes its outputs array (zeroed before each call). False when it failed; the failure is its own to
// report once the run has returned.
class StepBody {
public:
    virtual ~StepBody() = default;
    virtual bool step(int64_t time_index, bool shutdown) = 0;
};

struct StepRun {
    const TimeSeries* series = nullptr;
    // For each stepper key, its row in the series, or -1 (zero input throughout). The per-sample tables and
    // values of a run lie in pages of their own (runs on other threads would otherwise share their lines, and
    // the pages the prefetchers stream from).
    PageVector<int64_t> input_rows;
    // The stepper's delay lines; null when it declares no delays.
    StepperDelayLines* lines = nullptr;
    // One value per key: the body's inputs and outputs (the embedding language's arrays for a body).
    NativeComplex* inputs = nullptr;
    NativeComplex* outputs = nullptr;
    // The outputs collected per sample: the stepper's keys sorted, without duplicates, on the time grid of
    // the input; output_rows gives each stepper key's row (a later duplicate overwrites an earlier one).
    std::shared_ptr<TimeSeries> output;
    PageVector<std::size_t> output_rows;
    // The series' time index, copied by prepare(): the series stays open to writes while the run goes on.
    int64_t first_index = 0;
    // Set by the caller when a complex copy of key 1's output row is wanted. A path that writes that row in
    // passing (a kernel's run form) then leaves the copy in `wide` (a series row block of `samples` complex
    // values, freed with series_row_free) and the row in `wide_row`; otherwise `wide` stays null.
    bool want_wide = false;
    std::unique_ptr<NativeComplex, void (*)(void*) noexcept> wide{nullptr, &series_row_free};
    std::size_t wide_row = 0;

    std::size_t keys() const { return input_rows.size(); }
    std::size_t samples() const { return series->samples; }
    int64_t time_index(std::size_t t) const { return first_index + static_cast<int64_t>(t); }
    // The output series for the stepper's keys (as many as input_rows) and the time index; each path sizes
    // its storage.
    void prepare(const std::vector<std::string>& keys);
    // Unwritten storage, complex or real, for the output of a stepper with keys.
    void size_output(bool real);
};

// The outcome of a native run: code 0, or the failure code and the time index of the failing sample.
struct NativeRunResult {
    int64_t code = 0;
    int64_t time_index = 0;
};

// The body path. False at the body's first failure.
bool run_body(StepRun& run, StepBody& body, RunProgress& progress);
// The per-sample native path (no calls into the embedding language).
NativeRunResult run_native(StepRun& run, const NativeStep& step, RunProgress& progress);
// The block path, only without delay lines: blocks of up to NATIVE_BLOCK_SAMPLES samples.
NativeRunResult run_series(StepRun& run, NativeSeriesFunction function, const NativeStep& step,
                           RunProgress& progress);

}  // namespace lumo
