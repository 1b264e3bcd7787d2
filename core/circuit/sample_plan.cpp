/*
 * Builds the rows of a sample plan from cube corners, Latin-hypercube designs or an enumeration of
 * discrete values. make_sample_plan first settles the row counts and checks the size limit, then
 * writes the corner rows and finally either replaces them by the enumeration or appends random
 * rows. Designs come from the sampler, where plan() must precede the calls to next(). The
 * sampler's engine runs on from one design to the next, so the order and number of draws decide
 * what a seed produces.
 */
#include "circuit/sample_plan.h"

#include <numeric>

namespace lumo {

uint64_t LatinHypercubeSampler::uniform_index(uint64_t m) {
    uint64_t product = m * uint64_t(engine_());
    // A low word below 2^32 mod m marks a draw that would favour some results. That threshold is
    // less than m, so the division is needed just when this test holds. For m = 3 the threshold is
    // 1 and only a low word of 0 is drawn again.
    if (uint32_t(product) < m) {
        const uint64_t threshold = ((uint64_t(1) << 32) - m) % m;
        while (uint32_t(product) < threshold) product = m * uint64_t(engine_());
    }
    return product >> 32;
}

double LatinHypercubeSampler::uniform_real() {
    // Separate statements fix the order of the two draws; 32 bits of b and 21 of a fill the 53-bit
    // mantissa exactly.
    const uint64_t a = engine_();
    const uint64_t b = engine_();
    return double((b << 21) + (a >> 11)) * 0x1p-53;
}

void LatinHypercubeSampler::plan(std::size_t dimensions, uint64_t samples) {
    permutations_.assign(dimensions, std::vector<int32_t>(samples));
    for (auto& permutation : permutations_) std::iota(permutation.begin(), permutation.end(), 0);
    samples_ = samples;
    left_ = samples;
    output_.assign(dimensions, 0.0);
}

const std::vector<double>& LatinHypercubeSampler::next() {
    if (left_ == 0) return output_;
    // One step of a Fisher-Yates shuffle per column: entries 0 to r are still unused, one is
    // picked and entry r fills its place. The last sample needs no index draw.
    const uint64_t r = --left_;
    const double scale = 1.0 / double(samples_);
    for (std::size_t k = 0; k < permutations_.size(); k++) {
        auto& permutation = permutations_[k];
        const uint64_t i = r > 0 ? uniform_index(r + 1) : 0;
        const int32_t stratum = permutation[i];
        permutation[i] = permutation[r];
        const double u = uniform_real();
        // Stratum 2 of 4 with u = 0.5 gives 2.5 / 4 = 0.625, inside [0.5, 0.75).
        output_[k] = ((u * (1.0 - 0.0) + 0.0) + stratum) * scale;
    }
    return output_;
}

namespace {

// a + b saturating at 2^64 - 1.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace

SamplePlanStatus make_sample_plan(const std::vector<SampleColumn>& columns, int64_t corner_samples,
                                  int64_t random_samples, double corner_coverage, LatinHypercubeSampler& sampler,
                                  SamplePlan& plan) {
    const std::size_t n = columns.size();
    plan = SamplePlan();
    plan.columns = n;
    // Corners: all of them, a design of corner_samples, or none.
    const uint64_t corner_count = n < 64 ? uint64_t(1) << n : UINT64_MAX;
    const bool all_corners = corner_samples < 0 || uint64_t(corner_samples) >= corner_count;
    const uint64_t corner_rows = all_corners ? corner_count : uint64_t(corner_samples);
    bool all_discrete = true;
    uint64_t combinations = 1;
    for (const SampleColumn& column : columns) {
        if (column.kind != SampleColumn::Kind::Discrete) all_discrete = false;
    }
    bool enumerate = false;
    uint64_t random_rows = 0;
    if (!all_discrete) {
        if (random_samples < 0) plan.negative_random_ignored = true;
        else random_rows = uint64_t(random_samples);
    } else {
        for (const SampleColumn& column : columns) {
            // Dividing tests for overflow before multiplying; the size test avoids a division by
            // zero.
            if (column.size != 0 && combinations > UINT64_MAX / column.size)
                return SamplePlanStatus::CombinationsOverflow;
            combinations *= column.size;
        }
        // Sizes 3 and 4 have 12 combinations: 4 corners plus 8 random rows reach that and are
        // enumerated, while 4 plus 7 are not.
        enumerate = random_samples < 0 || saturating_add(uint64_t(random_samples), corner_rows) >= combinations;
        if (!enumerate) random_rows = uint64_t(random_samples);
    }
    const uint64_t rows = enumerate ? combinations : saturating_add(corner_rows, random_rows);
    // Compares by division so that rows * n cannot overflow.
    if (rows > MAX_SAMPLE_PLAN_VALUES || (n > 0 && rows > MAX_SAMPLE_PLAN_VALUES / n)) return SamplePlanStatus::TooLarge;

    plan.row_count = std::size_t(rows);
    plan.values.reserve(std::size_t(rows) * n);
    if (all_corners) {
        // Bit k of j picks the end for column k: j = 2 with three columns gives 0, 1, 0.
        for (uint64_t j = 0; j < corner_count; j++)
            for (std::size_t k = 0; k < n; k++) plan.values.push_back(double((j >> k) & 1));
    } else if (corner_rows > 0) {
        sampler.plan(n, corner_rows);
        for (uint64_t j = 0; j < corner_rows; j++) {
            const std::vector<double>& sample = sampler.next();
            plan.values.insert(plan.values.end(), sample.begin(), sample.end());
        }
    }
    // A coverage of 0.9 gives 0.05 and 0.95. Normal columns need such inner points because their
    // quantiles at 0 and 1 are infinite.
    const double low = (1 - corner_coverage) / 2;
    const double high = low + corner_coverage;
    // Must run before random rows are appended, or those would be moved to corners too.
    for (std::size_t i = 0; i < plan.values.size(); i++) {
        const bool normal = columns[i % n].kind == SampleColumn::Kind::Normal;
        plan.values[i] = plan.values[i] < 0.5 ? (normal ? low : 0.0) : (normal ? high : 1.0);
    }
    if (enumerate) {
        plan.values.clear();
        for (uint64_t j = 0; j < combinations; j++) {
            uint64_t rest = j;
            for (const SampleColumn& column : columns) {
                // Mixed-radix digits of j, first column fastest, each placed mid-interval: sizes 3
                // and 4 with j = 5 give digits 2 and 1, so 2.5 / 3 and 1.5 / 4.
                plan.values.push_back((double(rest % column.size) + 0.5) / double(column.size));
                rest /= column.size;
            }
        }
        return SamplePlanStatus::Ok;
    }
    if (random_rows > 0) {
        sampler.plan(n, random_rows);
        for (uint64_t j = 0; j < random_rows; j++) {
            const std::vector<double>& sample = sampler.next();
            plan.values.insert(plan.values.end(), sample.begin(), sample.end());
        }
    }
    return SamplePlanStatus::Ok;
}

}  // namespace lumo
