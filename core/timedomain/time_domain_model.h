#pragma once

// A pole-residue matrix discretised for a time step: a filter that takes one complex input per key and
// gives one complex output per key at every step. Each pole term is integrated exactly for inputs that
// vary linearly between samples (first-order hold); each element's delay is split into whole steps,
// served by a delay line, and a fraction of a step, served by linear or cubic Lagrange interpolation.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "fitting/pole_residue_matrix.h"
#include "timedomain/native_step.h"

namespace lumo {

class LmxStream;
class Store;

// Values are compared within this distance, time steps within this difference.
constexpr double TIME_DOMAIN_MODEL_TOLERANCE = 1e-16;
// The most values the delay lines of one model may hold together (a delay far longer than the time step
// would otherwise ask for an unbounded allocation).
constexpr uint64_t TIME_DOMAIN_MAX_LINES = uint64_t(1) << 22;

// Whole steps and fraction of a step of a delay.
struct DelaySplit {
    uint64_t steps = 0;
    double fraction = 0.0;
};

// The split of `delay` by `time_step`: within 1e-9 (relative) of a whole number of steps counts as that
// number; negative delays count as none.
DelaySplit split_delay(double delay, double time_step);
// Interpolation weights of a split: none (1, 0, 0, 0), linear between now and one step ago, or cubic
// Lagrange over the outputs of steps - 1 ... steps + 2 steps ago.
std::array<double, 4> delay_weights(const DelaySplit& split);

// One matrix element that contributes (a residue not zero).
struct TimeDomainPath {
    uint64_t input = 0;
    uint64_t output = 0;
    uint64_t steps = 0;
    double fraction = 0.0;
    std::string input_name;
    std::string output_name;
    std::array<double, 4> weights{1.0, 0.0, 0.0, 0.0};

    // Delay line length, interpolation kind (0 whole steps, 2 linear, 4 cubic) and reported delay.
    uint64_t line_length() const;
    uint32_t kind() const;
    uint64_t delay() const;
};

// The per-path data the step reads.
struct NativePathRecord {
    uint32_t input;
    uint32_t output;
    uint32_t length;
    uint32_t residue_offset;
    uint32_t kind;
    double weights[4];
};

// Saved state: per active key its pole states then its last input; per path (input, output) its delay
// line oldest first.
using ModelStateMap = std::map<std::string, std::vector<std::complex<double>>>;
using ModelOutputMap = std::map<ElementKey, std::vector<std::complex<double>>>;

class TimeDomainModel : public BaseType {
public:
    using Complex = std::complex<double>;

    std::shared_ptr<PoleResidueMatrix> pole_residue_matrix;
    // Seconds per step; 0 means not set.
    double time_step = 0.0;
    // a_0..a_{F-1}, b_0..b_{F-1}, c_0..c_{F-1}; empty before the first time step is set, zeros for 0.
    std::vector<Complex> coefficients;
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::size_t> key_index;
    // Per key: F pole states, then the last input.
    std::vector<Complex> port_state;
    std::vector<uint8_t> port_active;
    std::vector<Complex> scratch_state;
    std::vector<uint8_t> scratch_active;
    // Ordered by input position.
    std::vector<TimeDomainPath> paths;
    std::string native_error;
    uint64_t pole_count = 0;
    // (a_n, b_n, c_n) per pole.
    std::vector<Complex> pole_coefficients;
    std::vector<NativePathRecord> native_paths;
    // Per path r_0..r_F of its element (a copy: the matrix may change its residues in place).
    std::vector<Complex> path_residues;
    // Path i's line at i * delay_stride; delay_position[i] is its oldest slot, the next one written.
    std::vector<Complex> delay_buffer;
    uint64_t delay_stride = 1;
    std::vector<uint64_t> delay_position;

    // Keys and paths of the matrix, time step 0 (a reader's or an empty Python object's start).
    explicit TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix);
    TimeDomainModel(TimeDomainModel&&) = default;
    TimeDomainModel(const TimeDomainModel&) = delete;
    TimeDomainModel& operator=(const TimeDomainModel&) = delete;

    // A model of the matrix for a time step; empty with the error of set_time_step.
    static std::shared_ptr<TimeDomainModel> create(std::shared_ptr<PoleResidueMatrix> matrix, double time_step,
                                                   ErrorHandler& error);
    // The same, then the saved state restored.
    static std::shared_ptr<TimeDomainModel> create(std::shared_ptr<PoleResidueMatrix> matrix, double time_step,
                                                   const ModelStateMap& state, const ModelOutputMap& output,
                                                   ErrorHandler& error);

    // Discretises for a new time step, resampling the delay lines from the old one. Refuses (error, model
    // unchanged) a zero or non-finite discretised pole, a non-finite time step and delay lines of more than
    // TIME_DOMAIN_MAX_LINES values.
    bool set_time_step(double value, ErrorHandler& error);

    // K inputs to K outputs (overwritten) in key order; the state changes only when update_state is true.
    void step(const Complex* inputs, Complex* outputs, bool update_state);
    void reset();

    ModelStateMap state() const;
    ModelOutputMap output() const;
    void restore_state(const ModelStateMap& state, const ModelOutputMap& output);

    struct PathDelay {
        uint64_t input, output, delay;
    };
    struct PathSplit {
        uint64_t input, output, steps;
        double fraction;
    };
    std::vector<PathDelay> path_delays() const;
    std::vector<PathSplit> delay_split() const;
    // K x K, [output][input] at output * K + input: the part of each output that depends on the input of
    // the same step. Empty while the time step is 0.
    std::vector<Complex> direct_matrix() const;
    // The outputs are the direct term alone: time step set, no poles, no delay lines.
    bool stateless() const;

    // Matrices, time steps, coefficients, states and lines within TIME_DOMAIN_MODEL_TOLERANCE.
    bool operator==(const TimeDomainModel& other) const;
    bool operator!=(const TimeDomainModel& other) const { return !(*this == other); }

    bool append_key(std::string& key, KeyMap& keyed) const override { return false; }
    std::string str(bool repr) const override;

    // Records (defined under storage/).
    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<TimeDomainModel>& model,
                          ErrorHandler& error);
    static std::shared_ptr<TimeDomainModel> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<TimeDomainModel>& model, ErrorHandler& error);
    static std::shared_ptr<TimeDomainModel> from_json(const nlohmann::json& json, const GeometryContext& context,
                                                      ErrorHandler& error);

private:
    void build_paths();
    void update_native_data();
};

// The model's native step: context the core model. 1 with native_error set while the time step is 0.
extern "C" int64_t time_domain_model_native_step(NativeComplex* inputs, NativeComplex* outputs, int64_t time_index,
                                                 uint8_t update_state, uint8_t shutdown, void* context, double* state,
                                                 NativeComplex* cstate);

}  // namespace lumo
