#pragma once

// Sample plans of the Monte Carlo S-matrix driver: one row per sample, one value in [0, 1] per sampled
// random variable (the cumulative probability the variable is moved to). Rows come from the corners of the
// unit cube, from the enumeration of discrete values, or from Latin-hypercube designs.

#include <cstdint>
#include <random>
#include <vector>

namespace lumo {

// Latin-hypercube designs over a 32-bit Mersenne Twister with the standard seeding. One engine serves
// successive plans.
class LatinHypercubeSampler {
public:
    explicit LatinHypercubeSampler(uint32_t seed) : engine_(seed) {}

    // Prepares `samples` samples over `dimensions` dimensions (samples below 2^31).
    void plan(std::size_t dimensions, uint64_t samples);
    // The next sample: each column of the planned samples falls once into each stratum [t/s, (t+1)/s).
    // When none is left, the previous sample again.
    const std::vector<double>& next();

    // A uniform index in [0, m - 1] for 1 <= m <= 2^32 (multiply and reject).
    uint64_t uniform_index(uint64_t m);
    // A uniform real in [0, 1) from two draws: (b * 2^21 + floor(a / 2^11)) * 2^-53.
    double uniform_real();

private:
    std::mt19937 engine_;
    std::vector<std::vector<int32_t>> permutations_;
    uint64_t samples_ = 0;
    uint64_t left_ = 0;
    std::vector<double> output_;
};

struct SampleColumn {
    enum class Kind { Normal, Discrete, Other } kind = Kind::Other;
    // Number of values of a discrete variable.
    uint64_t size = 1;
};

struct SamplePlan {
    std::size_t columns = 0;
    // Row-major values.
    std::vector<double> values;
    // A negative random_samples was ignored because some variable is not discrete.
    bool negative_random_ignored = false;

    std::size_t row_count = 0;

    std::size_t rows() const { return row_count; }
    const double* row(std::size_t i) const { return values.data() + i * columns; }
};

enum class SamplePlanStatus { Ok, CombinationsOverflow, TooLarge };

// At most this many values (rows times columns, or rows without columns) in one plan.
constexpr uint64_t MAX_SAMPLE_PLAN_VALUES = uint64_t(1) << 27;

// The plan for the columns: corners (every one when corner_samples is negative or not below 2^columns,
// else a Latin-hypercube design mapped to corners; normal columns at the coverage's two tail points), then
// the enumeration of all discrete combinations when every column is discrete and it is asked for or
// cheaper, else random_samples Latin-hypercube rows. `warning` is set when a negative random_samples is
// ignored. A plan larger than MAX_SAMPLE_PLAN_VALUES is refused before anything is drawn.
SamplePlanStatus make_sample_plan(const std::vector<SampleColumn>& columns, int64_t corner_samples,
                                  int64_t random_samples, double corner_coverage, LatinHypercubeSampler& sampler,
                                  SamplePlan& plan);

}  // namespace lumo
