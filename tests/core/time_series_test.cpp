#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <tuple>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/properties.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "storage/records.h"
#include "timedomain/time_series.h"

using namespace lumo;

namespace {

using Complex = std::complex<double>;
using Mapping = std::vector<std::pair<std::string, TimeSeries::Values>>;

std::shared_ptr<TimeSeries> series(Mapping mapping, double time_step = 1.0, int64_t time_index = 0) {
    return std::make_shared<TimeSeries>(std::move(mapping), time_step, time_index);
}

TEST(TimeSeries, MappingSortsKeysAndPadsRows) {
    auto s = series({{"T1", {-1, -2, -3}}, {"P0", {0, 1, 2, 3}}}, 1e-10, 5);
    EXPECT_EQ(s->keys, (std::vector<std::string>{"P0", "T1"}));
    ASSERT_EQ(s->samples, 4u);
    EXPECT_EQ(s->at(1, 3), Complex(0));
    EXPECT_EQ(s->at(1, 2), Complex(-3));
    EXPECT_EQ(s->str(false), "Time series with 2 values of length 4");
    // Empty sequences still give one sample; no keys give one placeholder row.
    auto empty_rows = series({{"a", {}}, {"b", {}}});
    EXPECT_EQ(empty_rows->rows, 2u);
    EXPECT_EQ(empty_rows->samples, 1u);
    auto keyless = series({});
    EXPECT_EQ(keyless->rows, 1u);
    EXPECT_EQ(keyless->samples, 1u);
    EXPECT_EQ(keyless->str(false), "Time series with 0 values of length 1");
}

TEST(TimeSeries, LongTextForm) {
    auto s = series({{"a", {Complex(1, -2), Complex(0, 3), Complex(-0.5, 0), Complex(0, 0)}}});
    EXPECT_EQ(s->str(true), "TimeSeries(values={\"a\": [1-2j, 3j, -0.5+0j, 0j]}, time_step=1, time_index=0)");
    auto g = series({{"b", {Complex(1234567, 1e-7)}}}, 2.5e-12, -3);
    EXPECT_EQ(g->str(true), "TimeSeries(values={\"b\": [1.23457e+06+1e-07j]}, time_step=2.5e-12, time_index=-3)");
}

struct ConcatCase {
    const char* name;
    int64_t second_index;
    double second_step;
    const char* warning;  // empty for none
    bool fails;
};

class TimeSeriesConcatenation : public ::testing::TestWithParam<ConcatCase> {};

TEST_P(TimeSeriesConcatenation, JoinsKeysAndChecksTheGrid) {
    const ConcatCase& c = GetParam();
    auto first = series({{"a", {1, 2, 3, 4}}, {"b", {5, 6, 7, 8}}}, 1.0, 5);
    auto second = series({{"c", {9, 10}}, {"b", {11, 12}}}, c.second_step, c.second_index);
    ErrorHandler error;
    auto joined = TimeSeries::concatenate(*first, *second, error);
    if (c.fails) {
        EXPECT_FALSE(joined);
        EXPECT_EQ(error.message, "Operation can only be performed between TimeSeries with equal 'time_step'.");
        return;
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ(error.warnings, c.warning[0] ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    EXPECT_EQ(joined->keys, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(joined->samples, 6u);
    EXPECT_EQ(joined->time_index, 5);
    const std::vector<std::vector<Complex>> expected = {{1, 2, 3, 4, 0, 0}, {5, 6, 7, 8, 11, 12}, {0, 0, 0, 0, 9, 10}};
    for (std::size_t k = 0; k < 3; k++)
        for (std::size_t t = 0; t < 6; t++) EXPECT_EQ(joined->at(k, t), expected[k][t]) << k << " " << t;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeSeriesConcatenation,
    ::testing::Values(ConcatCase{"contiguous", 9, 1.0, "", false},
                      ConcatCase{"gap", 10, 1.0, "'time_index' of second operand (10) does not match the end index of "
                                                 "the first (9).",
                                 false},
                      // No tolerance: the last bit counts.
                      ConcatCase{"last_bit", 9, std::nextafter(1.0, 2.0), "", true},
                      ConcatCase{"nan", 9, std::nan(""), "", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TimeSeries, EqualityIgnoresPropertiesAndTiniestDifferences) {
    auto a = series({{"a", {1, 2}}});
    auto b = std::make_shared<TimeSeries>(*a);
    b->properties = make_properties();
    EXPECT_EQ(*a, *b);
    b->at(0, 1) += Complex(1e-17, 0);
    EXPECT_EQ(*a, *b);
    b->at(0, 1) += Complex(1e-15, 0);
    EXPECT_NE(*a, *b);
    auto shifted = series({{"a", {1, 2}}}, 1.0, 1);
    EXPECT_NE(*a, *shifted);
}

struct RealRowsCase {
    const char* name;
    // Per key, its values and whether they are given as real values.
    std::vector<std::tuple<std::string, std::vector<double>, bool>> rows;
    bool held_real;
};

class TimeSeriesRealRows : public ::testing::TestWithParam<RealRowsCase> {};

// Values given as reals (held real when every row is) make the same series as the same values given as complex
// numbers: values to the last bit, text, records, equality, concatenation with a complex series, and complex
// storage on a write.
TEST_P(TimeSeriesRealRows, EqualTheSameValuesGivenAsComplex) {
    std::vector<std::pair<std::string, TimeSeries::Row>> given;
    Mapping complex;
    for (const auto& [key, values, real] : GetParam().rows) {
        TimeSeries::Row row;
        row.real = real;
        if (real) row.reals.assign(values.begin(), values.end());
        else row.values.assign(values.begin(), values.end());
        given.emplace_back(key, std::move(row));
        complex.emplace_back(key, TimeSeries::Values(values.begin(), values.end()));
    }
    auto a = std::make_shared<TimeSeries>(std::move(given), 0.25, -2);
    auto b = series(std::move(complex), 0.25, -2);
    EXPECT_EQ(a->real, GetParam().held_real);
    ASSERT_EQ(a->keys, b->keys);
    ASSERT_EQ(a->samples, b->samples);
    for (std::size_t k = 0; k < a->rows; k++)
        for (std::size_t t = 0; t < a->samples; t++) {
            const Complex x = a->at(k, t), y = b->at(k, t);
            EXPECT_EQ(std::memcmp(&x, &y, sizeof(Complex)), 0) << k << " " << t;
        }
    EXPECT_EQ(a->str(true), b->str(true));
    EXPECT_EQ(*a, *b);
    ErrorHandler error;
    EXPECT_EQ(lumo::testing::record_bytes(a, error), lumo::testing::record_bytes(b, error));
    EXPECT_EQ(TimeSeries::to_json(a, error).dump(), TimeSeries::to_json(b, error).dump());
    auto tail = series({{"b", {Complex(1, 2)}}, {"z", {3}}}, 0.25, -2 + int64_t(a->samples));
    auto joined_a = TimeSeries::concatenate(*a, *tail, error), joined_b = TimeSeries::concatenate(*b, *tail, error);
    ASSERT_TRUE(joined_a && joined_b) << error.message;
    EXPECT_EQ(joined_a->str(true), joined_b->str(true));
    // A write makes the storage complex and keeps every other value.
    auto copy = std::make_shared<TimeSeries>(*a);
    copy->at(0, 0) = Complex(5, -1);
    b->at(0, 0) = Complex(5, -1);
    EXPECT_FALSE(copy->real);
    EXPECT_EQ(copy->str(true), b->str(true));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeSeriesRealRows,
    ::testing::Values(RealRowsCase{"one_real_row", {{"x", {1.5, -0.0, 0.0, -2e300, 3e-310}, true}}, true},
                      RealRowsCase{"real_rows_of_other_lengths", {{"b", {1, 2}, true}, {"a", {-1, -2, -3, -4}, true}},
                                   true},
                      RealRowsCase{"mixed_rows", {{"a", {1, -0.0, 2}, true}, {"b", {-7, 8}, false}}, false},
                      RealRowsCase{"repeated_key_real_last", {{"a", {9, 9, 9}, false}, {"a", {1, 2}, true}}, true},
                      RealRowsCase{"empty_real_rows", {{"a", {}, true}, {"b", {}, true}}, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct KeptBlockCase {
    const char* name;
    std::size_t freed, requested;
    bool reused;
    // A third request, once the second block is freed: whether it gets the first block.
    std::size_t requested_again;
    bool reused_again;
};

class SeriesBlocks : public ::testing::TestWithParam<KeptBlockCase> {};

// A freed large block serves a later request it holds without wasting more than half of it; small blocks go
// back to the heap. A block handed out for a smaller request is kept again at its own size.
TEST_P(SeriesBlocks, FreedBlocksServeRequestsTheyFit) {
    const KeptBlockCase& c = GetParam();
    series_blocks_release();
    void* block = series_block_allocate(c.freed);
    std::memset(block, 1, c.freed);
    series_block_free(block, c.freed);
    void* again = series_block_allocate(c.requested);
    EXPECT_EQ(again == block, c.reused);
    std::memset(again, 2, c.requested);
    series_block_free(again, c.requested);
    void* third = series_block_allocate(c.requested_again);
    EXPECT_EQ(third == block, c.reused_again);
    std::memset(third, 3, c.requested_again);
    series_block_free(third, c.requested_again);
    series_blocks_release();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeriesBlocks,
    ::testing::Values(KeptBlockCase{"same_size", 3u << 20, 3u << 20, true, 3u << 20, true},
                      KeptBlockCase{"smaller_request", (3u << 20) + 4096, 3u << 20, true, (3u << 20) + 4096, true},
                      KeptBlockCase{"larger_request", 3u << 20, (3u << 20) + 8, false, 3u << 20, true},
                      KeptBlockCase{"wasteful", 7u << 20, 3u << 20, false, 7u << 20, true},
                      KeptBlockCase{"quarter_after_half", 4u << 20, 2u << 20, true, 1u << 20, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Large blocks live in mappings of their own: blocks of sizes around page and huge-page boundaries, more than
// are kept, hold every byte written to them while others come and go, and go back (kept or unmapped) without
// touching their neighbours.
TEST(SeriesBlocks, EveryByteOfManyBlocksHoldsItsValue) {
    series_blocks_release();
    const std::size_t sizes[] = {SERIES_KEPT_BLOCK_BYTES, (2u << 20) - 16, (2u << 20) + 1, (6u << 20) + 4095,
                                 9000000, 16000080, (1u << 20) + 3};
    std::vector<std::pair<unsigned char*, std::size_t>> blocks;
    for (int round = 0; round < 2; round++) {
        for (std::size_t size : sizes) {
            auto* block = static_cast<unsigned char*>(series_block_allocate(size));
            std::memset(block, int(blocks.size() + 1), size);
            blocks.emplace_back(block, size);
        }
        for (std::size_t k = 0; k < blocks.size(); k++) {
            const auto [block, size] = blocks[k];
            const unsigned char value = static_cast<unsigned char>(k + 1);
            const unsigned char* other = std::find_if(block, block + size, [&](unsigned char b) { return b != value; });
            ASSERT_EQ(other - block, static_cast<std::ptrdiff_t>(size)) << k;
        }
        // Every other block back first, so that later requests mix kept and new mappings.
        for (std::size_t k = 0; k < blocks.size(); k += 2) series_block_free(blocks[k].first, blocks[k].second);
        for (std::size_t k = 1; k < blocks.size(); k += 2) series_block_free(blocks[k].first, blocks[k].second);
        blocks.clear();
    }
    series_blocks_release();
}

struct WidenCase {
    const char* name;
    std::size_t count;
    std::size_t offset;  // values before the output's first, to misalign it
};

class WidenReals : public ::testing::TestWithParam<WidenCase> {};

// Short and long runs, aligned or not, odd lengths: each value becomes (x, +0) with its bits kept (signed
// zeros, NaN payloads, subnormals).
TEST_P(WidenReals, KeepsTheBitsOfEveryValue) {
    const WidenCase& c = GetParam();
    std::vector<double> in(c.count);
    const double specials[] = {-0.0, 3e-310, -std::numeric_limits<double>::infinity(), 1e308};
    for (std::size_t i = 0; i < c.count; i++) in[i] = i % 97 < 4 ? specials[i % 97] : std::sin(double(i)) * 1e3;
    if (c.count > 5) {
        const uint64_t payload = 0x7FF8000000ABCDEFull;
        std::memcpy(&in[5], &payload, sizeof(payload));
    }
    // Doubles, so that an odd offset leaves the complex output off its 16-byte alignment.
    std::vector<double> storage(2 * c.count + 4, 7.0);
    auto* out = reinterpret_cast<Complex*>(storage.data() + c.offset);
    widen_reals(in.data(), out, c.count);
    for (std::size_t i = 0; i < c.count; i++) {
        const double pair[2] = {in[i], 0.0};
        ASSERT_EQ(std::memcmp(&out[i], pair, sizeof(pair)), 0) << i;
    }
    EXPECT_EQ(storage[c.offset + 2 * c.count], 7.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WidenReals,
    ::testing::Values(WidenCase{"empty", 0, 0}, WidenCase{"short_odd", 7, 0}, WidenCase{"long_odd", 200001, 0},
                      WidenCase{"long_even", 131072, 0}, WidenCase{"long_misaligned", 100003, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Keyless series travel as zero rows and come back keyless with their length.
TEST(TimeSeriesRecords, KeylessSeriesKeepTheirLength) {
    auto keyless = std::make_shared<TimeSeries>(std::vector<std::string>{}, 7, 0.5, -3);
    ErrorHandler error;
    auto back = lumo::testing::round_trip(keyless, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, *keyless);
    const nlohmann::json json = TimeSeries::to_json(keyless, error);
    EXPECT_EQ(json.at("shape"), nlohmann::json({0, 7, 2}));
    auto from_json = TimeSeries::from_json(json, error);
    ASSERT_TRUE(from_json) << error.message;
    EXPECT_EQ(*from_json, *keyless);
}

// The stream keeps the time index as a double: beyond 2^53 it could not come back exactly.
TEST(TimeSeriesRecords, TimeIndexBeyondExactDoublesIsRefused) {
    for (int64_t index : {int64_t(1) << 53, -(int64_t(1) << 53)}) {
        ErrorHandler error;
        auto back = lumo::testing::round_trip(series({{"a", {1}}}, 1.0, index), error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_EQ(back->time_index, index);
    }
    ErrorHandler error;
    EXPECT_FALSE(lumo::testing::round_trip(series({{"a", {1}}}, 1.0, (int64_t(1) << 53) + 1), error));
    EXPECT_EQ(error.message, "TimeSeries time index 9007199254740993 cannot be stored exactly (its magnitude is above "
                             "2^53).");
}

TEST(TimeSeriesRecords, JsonSizesMustAgree) {
    auto s = series({{"a", {1, 2, 3}}, {"b", {4, 5, 6}}});
    ErrorHandler error;
    const nlohmann::json good = TimeSeries::to_json(s, error);
    const RecordFunctions& functions = *find_record_functions(TimeSeriesType);
    for (auto change : std::vector<std::function<void(nlohmann::json&)>>{
             [](nlohmann::json& j) { j["values"].erase(j["values"].size() - 1); },
             [](nlohmann::json& j) { j["shape"][0] = 3; },
             [](nlohmann::json& j) { j["shape"][2] = 1; },
             [](nlohmann::json& j) { j["keys"] = {"b", "a"}; },
             [](nlohmann::json& j) { j["shape"] = {4611686018427387904LL, 4, 2}; }}) {
        nlohmann::json bad = good;
        change(bad);
        ErrorHandler read;
        EXPECT_FALSE(functions.from_json(bad, GeometryContext{}, read)) << bad.dump();
        EXPECT_EQ(read.message, "Unable to read TimeSeries JSON record: Invalid TimeSeries data.") << bad.dump();
    }
}

TEST(TimeSeriesRecords, StreamRecordsWithLongKeylessSeriesAreRefused) {
    // A record of zero rows holds no values, so its sample count is bounded by a named limit instead.
    auto long_keyless = std::make_shared<TimeSeries>(std::vector<std::string>{}, 3, 1.0, 0);
    long_keyless->samples = TIME_SERIES_MAX_KEYLESS_SAMPLES + 1;
    ErrorHandler error;
    EXPECT_FALSE(lumo::testing::round_trip(long_keyless, error));
    EXPECT_EQ(error.message, "Unable to read TimeSeries record: series without keys too long.");
}

}  // namespace

template <>
RegistrySamples lumo::registry_samples<TimeSeries>() {
    auto full = series({{"P0@0", {Complex(1, -2), 3}}, {"T1", {Complex(0, 0.25), Complex(-1e300, 1e-300), 7}}},
                       1e-12, -4);
    full->properties = make_properties();
    full->properties->entries["unit"] = {std::string("V")};
    auto keyless = std::make_shared<TimeSeries>(std::vector<std::string>{}, 4, 2.0, 9);
    auto empty = std::make_shared<TimeSeries>(std::vector<std::string>{"x"}, 0, 0.5, 0);
    std::vector<std::pair<std::string, TimeSeries::Row>> rows(2);
    rows[0].first = "in";
    rows[1].first = "out";
    for (auto& row : rows) {
        row.second.real = true;
        row.second.reals.assign({1.25, -0.0, 3e-310});
    }
    auto real = std::make_shared<TimeSeries>(std::move(rows), 1e-9, 2);
    return make_samples<TimeSeries>({full, keyless, empty, real});
}
