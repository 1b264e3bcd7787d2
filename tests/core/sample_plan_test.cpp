/*
 * Pins down Latin hypercube sampling and the plans built from it, down to the exact engine words
 * used. The sampler tests run a std::mt19937 with the same seed beside the sampler, so a change in
 * the number or order of draws shows up as well as a change in value. The plan tests pass column
 * lists and corner and random counts to make_sample_plan, then check the status and the rows. A
 * sampler keeps its place in the random stream between calls, so the order of calls matters in the
 * tests that compare two samplers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "circuit/sample_plan.h"

using namespace lumo;

namespace {

using Kind = SampleColumn::Kind;

// Each row spans plan.columns doubles from the pointer row(i) returns, so a plan with rows but no
// columns gives empty vectors, not an empty result.
std::vector<std::vector<double>> rows_of(const SamplePlan& plan) {
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < plan.rows(); i++) rows.emplace_back(plan.row(i), plan.row(i) + plan.columns);
    return rows;
}

}  // namespace

TEST(LatinHypercubeSampler, DrawsFollowTheEngine) {
    for (uint32_t seed : {0u, 12345u, 0xFFFFFFFBu}) {
        LatinHypercubeSampler sampler(seed);
        std::mt19937 engine(seed);
        std::mt19937 library(seed);
        // The bounds share one stream, so a single extra or missing draw breaks the comparisons
        // after it. 0x80000001 is just over half of 2^32 and makes the reject branch run for
        // nearly half of the words.
        for (uint64_t m : {uint64_t(1), uint64_t(2), uint64_t(3), uint64_t(7), uint64_t(1000), uint64_t(0x80000001),
                           uint64_t(1) << 32}) {
            for (int i = 0; i < 50; i++) {
                const uint64_t index = sampler.uniform_index(m);
                // libstdc++'s distribution uses the same multiply-and-reject rule.
                std::uniform_int_distribution<uint64_t> distribution(0, m - 1);
                // With m = 2^32 each 32-bit word is already a valid index, so the raw word is
                // expected.
                EXPECT_EQ(index, m == (uint64_t(1) << 32) ? uint64_t(engine()) : distribution(engine)) << m;
            }
        }
        // The first word gives the low bits: a / 2048 keeps its top 21 bits and b supplies the 32
        // above them, 53 in all. Dividing by 2^53 gives a value in [0, 1). Swapping the two draws
        // would change the result.
        const uint64_t a = engine(), b = engine();
        EXPECT_EQ(sampler.uniform_real(), double(b * (uint64_t(1) << 21) + a / 2048) / 9007199254740992.0);
    }
}

TEST(LatinHypercubeSampler, OneSamplePerStratum) {
    LatinHypercubeSampler sampler(7);
    sampler.plan(3, 7);
    std::vector<std::vector<int>> strata(3);
    std::vector<double> last;
    for (int j = 0; j < 7; j++) {
        last = sampler.next();
        for (std::size_t k = 0; k < 3; k++) {
            ASSERT_GE(last[k], 0.0);
            ASSERT_LT(last[k], 1.0);
            // Multiplying by the sample count gives the stratum: 0.5 * 7 = 3.5 falls in stratum 3.
            // The range checks above come first so that the index is meaningful.
            strata[k].push_back(int(last[k] * 7));
        }
    }
    for (auto& column : strata) {
        std::sort(column.begin(), column.end());
        // Seven values that sort to 0..6 leave no room for a repeated or skipped stratum. Sorting
        // is needed because the order of the strata is left to the sampler.
        EXPECT_EQ(column, std::vector<int>({0, 1, 2, 3, 4, 5, 6}));
    }
    // Exhausted: the last sample again.
    EXPECT_EQ(sampler.next(), last);
}

TEST(SamplePlan, CornersDiscreteAndRandomRows) {
    struct Case {
        const char* name;
        std::vector<SampleColumn> columns;
        // A negative count asks for everything: all corners, or one row for each combination of
        // discrete values.
        int64_t corners, random;
        double coverage;
        std::vector<std::vector<double>> expected;  // empty: checked below by row count only
        std::size_t rows;
        bool ignored;
    };
    // Coverage 0.95 leaves 0.05, split between both tails. Coverage 0.9 gives 0.05 and 0.95 in the
    // same way.
    const double lo = 0.025, hi = 0.975;
    // In the expected rows the first column varies fastest. A discrete column with n values uses
    // the bin centres (i + 0.5) / n, so n = 3 gives 1/6, 1/2 and 5/6. Kind::Other takes its
    // corners at 0 and 1 whatever the coverage. Enumeration needs every column to be discrete;
    // otherwise a negative random count adds no rows and sets the ignored flag.
    const std::vector<Case> cases = {
        {"nothing", {}, 0, 0, 0.95, {}, 0, false},
        {"one run without variables", {}, 0, 1, 0.95, {{}}, 1, false},
        {"normal corners", {{Kind::Normal, 1}, {Kind::Normal, 1}}, -1, 0, 0.95,
         {{lo, lo}, {hi, lo}, {lo, hi}, {hi, hi}}, 4, false},
        {"coverage 0.9", {{Kind::Normal, 1}, {Kind::Other, 1}}, 4, 0, 0.9,
         {{0.05, 0.0}, {0.95, 0.0}, {0.05, 1.0}, {0.95, 1.0}}, 4, false},
        {"enumeration", {{Kind::Discrete, 3}, {Kind::Discrete, 2}}, 0, -1, 0.95,
         {{1 / 6.0, 0.25}, {0.5, 0.25}, {5 / 6.0, 0.25}, {1 / 6.0, 0.75}, {0.5, 0.75}, {5 / 6.0, 0.75}}, 6, false},
        {"enumeration replaces corners", {{Kind::Discrete, 3}, {Kind::Discrete, 2}}, -1, -1, 0.95,
         {{1 / 6.0, 0.25}, {0.5, 0.25}, {5 / 6.0, 0.25}, {1 / 6.0, 0.75}, {0.5, 0.75}, {5 / 6.0, 0.75}}, 6, false},
        {"enumeration when cheaper", {{Kind::Discrete, 2}}, 0, 2, 0.95, {{0.25}, {0.75}}, 2, false},
        {"mixed negative", {{Kind::Discrete, 3}, {Kind::Normal, 1}}, 0, -1, 0.95, {}, 0, true},
        {"random rows", {{Kind::Discrete, 3}, {Kind::Normal, 1}}, 1, 3, 0.95, {}, 4, false},
    };
    for (const Case& c : cases) {
        // A new sampler for each case keeps its draws independent of the cases before it.
        LatinHypercubeSampler sampler(1);
        SamplePlan plan;
        ASSERT_EQ(make_sample_plan(c.columns, c.corners, c.random, c.coverage, sampler, plan), SamplePlanStatus::Ok)
            << c.name;
        EXPECT_EQ(plan.rows(), c.rows) << c.name;
        EXPECT_EQ(plan.negative_random_ignored, c.ignored) << c.name;
        if (!c.expected.empty()) {
            const auto rows = rows_of(plan);
            ASSERT_EQ(rows.size(), c.expected.size()) << c.name;
            for (std::size_t i = 0; i < rows.size(); i++) {
                ASSERT_EQ(rows[i].size(), c.expected[i].size()) << c.name;
                for (std::size_t k = 0; k < rows[i].size(); k++) {
                    // The tolerance allows for rounding: in doubles, (1 - 0.95) / 2 is not exactly
                    // 0.025.
                    EXPECT_NEAR(rows[i][k], c.expected[i][k], 1e-15) << c.name << " " << i << " " << k;
                }
            }
        }
    }
}

TEST(SamplePlan, DesignedCornersAndRandomRowsShareTheEngine) {
    LatinHypercubeSampler sampler(99);
    SamplePlan plan;
    ASSERT_EQ(make_sample_plan({{Kind::Other, 1}}, 1, 5, 0.95, sampler, plan), SamplePlanStatus::Ok);
    ASSERT_EQ(plan.rows(), 6u);
    EXPECT_TRUE(plan.row(0)[0] == 0.0 || plan.row(0)[0] == 1.0);
    // The same engine, planned the same way, reproduces every row.
    LatinHypercubeSampler reference(99);
    reference.plan(1, 1);
    // One corner out of two is picked by a one-sample plan: a draw below 0.5 selects 0.0, any
    // other 1.0. This must come before plan(1, 5), because the corner uses the stream first.
    EXPECT_EQ(plan.row(0)[0], reference.next()[0] < 0.5 ? 0.0 : 1.0);
    reference.plan(1, 5);
    std::vector<int> strata;
    for (std::size_t i = 1; i < 6; i++) {
        EXPECT_EQ(plan.row(i)[0], reference.next()[0]);
        // Only rows 1 to 5 are random, so the corner in row 0 stays out of the stratum count.
        strata.push_back(int(plan.row(i)[0] * 5));
    }
    std::sort(strata.begin(), strata.end());
    EXPECT_EQ(strata, std::vector<int>({0, 1, 2, 3, 4}));
}

TEST(SamplePlan, RefusedPlans) {
    LatinHypercubeSampler sampler(0);
    SamplePlan plan;
    // All corners of 40 variables, or more random rows than the bound, before anything is drawn.
    EXPECT_EQ(make_sample_plan(std::vector<SampleColumn>(40), -1, 0, 0.95, sampler, plan), SamplePlanStatus::TooLarge);
    EXPECT_EQ(make_sample_plan(std::vector<SampleColumn>(2), 0, int64_t(1) << 40, 0.95, sampler, plan),
              SamplePlanStatus::TooLarge);
    const std::vector<SampleColumn> many(2, SampleColumn{Kind::Discrete, uint64_t(1) << 20});
    // 2^20 * 2^20 = 2^40 combinations can be counted in 64 bits but are too many rows.
    EXPECT_EQ(make_sample_plan(many, 0, -1, 0.95, sampler, plan), SamplePlanStatus::TooLarge);
    // (2^32)^3 = 2^96 does not fit in 64 bits. The product is refused even though just one random
    // row is requested.
    EXPECT_EQ(make_sample_plan(std::vector<SampleColumn>(3, SampleColumn{Kind::Discrete, uint64_t(1) << 32}), 0, 1,
                               0.95, sampler, plan),
              SamplePlanStatus::CombinationsOverflow);
    LatinHypercubeSampler fresh(0);
    // Equal draws show that the four refusals left the engine untouched. The check has to precede
    // the accepted plans below, which may draw.
    EXPECT_EQ(sampler.uniform_real(), fresh.uniform_real());
    // Large counts that give few rows are fine.
    EXPECT_EQ(make_sample_plan({}, 0, INT64_MAX, 0.95, sampler, plan), SamplePlanStatus::Ok);
    EXPECT_EQ(plan.rows(), 1u);
    const std::vector<SampleColumn> wide(2, SampleColumn{Kind::Discrete, uint64_t(1) << 30});
    // 2^60 combinations still fit in 64 bits, and the one random row is cheaper than enumerating
    // them.
    EXPECT_EQ(make_sample_plan(wide, 0, 1, 0.95, sampler, plan), SamplePlanStatus::Ok);
    EXPECT_EQ(plan.rows(), 1u);
}
