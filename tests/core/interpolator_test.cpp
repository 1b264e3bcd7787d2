#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/deep_copy.h"
#include "base/interpolator.h"
#include "base/properties.h"
#include "lmx_test_util.h"
#include "registry_samples.h"

using namespace lumo;
using nlohmann::json;

namespace {

std::shared_ptr<Interpolator> real_scalar() {
    auto real = make_interpolator();
    real->x.resize(1, 3);
    real->x << 0, 1, 2;
    real->y.push_back({{{-1, 0}, {1, 0}, {1, 0}}, true});
    real->scalar_value = true;
    return real;
}

std::shared_ptr<Interpolator> complex_grid() {
    auto grid = make_interpolator();
    grid->x.resize(2, 2);
    grid->x << 0, 1, 2, 3;
    grid->y.push_back({{{0, 2}, {1, -2}}, false});
    grid->parameter_names = {"a", "b"};
    grid->coords = InterpolatorCoords::MagPhase;
    grid->properties = std::make_shared<Properties>();
    grid->properties->entries["key"] = {int64_t(3)};
    return grid;
}

}  // namespace

template <>
RegistrySamples lumo::registry_samples<Interpolator>() {
    auto settings = complex_grid();
    settings->method = InterpolatorMethod::Makima;
    settings->extrapolation = InterpolatorExtrapolation::Constant;
    settings->y.push_back({{{3, 0}, {4, 0}}, true});
    return make_samples<Interpolator>({real_scalar(), complex_grid(), settings});
}

TEST(InterpolatorRecords, TextCopiesAndRecords) {
    auto real = real_scalar();
    EXPECT_EQ(real->str(true),
              "Interpolator(x=[0, 1, 2], y=[-1, 1, 1], method=\"linear\", coords=\"real_imag\", "
              "extrapolation=\"extrapolate\", parameter_names=())");
    EXPECT_EQ(real->str(false), "Interpolator for 1 value with 3 samples");

    auto grid = complex_grid();
    EXPECT_EQ(grid->str(true),
              "Interpolator(x=[[0, 2], [1, 3]], y=[[2j, 1-2j]], method=\"linear\", coords=\"mag_phase\", "
              "extrapolation=\"extrapolate\", parameter_names=(\"a\", \"b\"))");
    EXPECT_EQ(grid->str(false), "Interpolator for 1 value with 2 samples and 2 parameters");

    for (const auto& source : {real, grid}) {
        ErrorHandler error;
        auto back = lumo::testing::round_trip(source, error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_EQ(*back, *source);
        auto from = Interpolator::from_json(Interpolator::to_json(source), error);
        ASSERT_TRUE(from) << error.message;
        EXPECT_EQ(*from, *source);
    }
    EXPECT_EQ(Interpolator::to_json(real)["x"], json::parse("[[0], [1], [2]]"));

    json flat = Interpolator::to_json(real);
    flat["x"] = {0, 1, 2};
    ErrorHandler error;
    auto read = Interpolator::from_json(flat, error);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *real);
    struct Bad {
        const char* key;
        json value;
        const char* message;
    } bad[] = {
        {"x", json::parse("[[], [1]]"), "Invalid 'Interpolator' dimension."},
        {"x", json::parse("[[0], [1, 2], [3]]"), "All 'Interpolator' samples must have the same dimension."},
        {"y", json::parse("[[1, 2]]"), "Size of 'Interpolator' values must match the number of samples."},
        {"parameter_names", json::parse("[\"a\", \"b\"]"), "parameter_names size must match the number of parameters in x."},
    };
    for (const auto& b : bad) {
        json record = Interpolator::to_json(real);
        record[b.key] = b.value;
        ErrorHandler e;
        EXPECT_FALSE(Interpolator::from_json(record, e));
        EXPECT_EQ(e.message, b.message);
    }

    auto nan = make_interpolator();
    nan->x.resize(1, 1);
    nan->x << std::nan("");
    DeepCopyMap map;
    EXPECT_EQ(*nan, *nan);
    EXPECT_NE(*nan->copy(map), *nan);
}

TEST(InterpolatorRecords, StreamCountsAreBoundedByTheBytes) {
    // Version 2 record: type, properties 0, a sample count of 2^40 with one parameter and no data.
    std::string record;
    write_byte(record, InterpolatorType);
    write_varint64(record, 0);
    write_varint64(record, uint64_t(1) << 40);
    write_varint64(record, 1);
    lumo::testing::RawReader reader(record);
    reader.stream().type_versions[InterpolatorType] = 2;
    ErrorHandler error;
    EXPECT_FALSE(Interpolator::read_lmx(reader.stream(), error));
    EXPECT_EQ(error.message, "Unable to read Interpolator record: truncated or corrupt stream.");

    std::string zero_dimension;
    write_byte(zero_dimension, InterpolatorType);
    write_varint64(zero_dimension, 0);
    write_varint64(zero_dimension, uint64_t(1) << 62);
    write_varint64(zero_dimension, 0);
    lumo::testing::RawReader zero_reader(zero_dimension);
    zero_reader.stream().type_versions[InterpolatorType] = 2;
    ErrorHandler zero_error;
    EXPECT_FALSE(Interpolator::read_lmx(zero_reader.stream(), zero_error));
    EXPECT_EQ(zero_error.message, "Invalid 'Interpolator' dimension.");
}
