/*
 * Checks the reading and writing of doubles in JSON, which has no literals for NaN and the
 * infinities. Such numbers travel as the texts "NaN", "Infinity" and "-Infinity". The readers turn
 * a number or one of these texts into a double and throw on other values, while encode_non_finite
 * goes the other way and rewrites a document in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_numbers.h"

using namespace lumo;
using nlohmann::json;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

struct NumberCase {
    const char* name;
    json value;
    double expected;  // NaN expects NaN
};

class JsonNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumber, ReadsNumbersAndTheirTexts) {
    const NumberCase& c = GetParam();
    const double read = json_double(c.value);
    // NaN is unequal to itself, so EXPECT_EQ would fail even on a correct result.
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(read));
    else
        EXPECT_EQ(read, c.expected);
    EXPECT_TRUE(json_is_double(c.value));
}

INSTANTIATE_TEST_SUITE_P(Numbers, JsonNumber,
                         testing::Values(NumberCase{"integer", json(-3), -3.0},
                                         NumberCase{"unsigned", json(7u), 7.0},
                                         NumberCase{"float", json(0.25), 0.25},
                                         NumberCase{"nan", json("NaN"), std::nan("")},
                                         NumberCase{"infinity", json("Infinity"), INF},
                                         NumberCase{"negative_infinity", json("-Infinity"), -INF}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(JsonNumber, OtherValuesRaiseTheKindError) {
    // The texts match by exact case and spelling: "nan" and "inf" are refused like null.
    for (const json& value : {json("nan"), json("inf"), json(""), json(nullptr), json::array()}) {
        EXPECT_FALSE(json_is_double(value)) << value;
        EXPECT_THROW(json_double(value), json::type_error) << value;
    }
    EXPECT_THROW(json_doubles(json("NaN")), json::type_error);
    const std::vector<double> read = json_doubles(json::array({1.5, "-Infinity"}));
    EXPECT_EQ(read, (std::vector<double>{1.5, -INF}));
}

TEST(JsonNumber, EncodesOnlyNumbersThatAreNotFinite) {
    // Finite numbers, null and a text that already reads "NaN" must come through unchanged.
    json record = {{"a", std::nan("")}, {"b", json::array({1.5, INF, json::array({-INF, 2})})}, {"c", "NaN"},
                   {"d", nullptr}};
    encode_non_finite(record);
    EXPECT_EQ(record, json::parse(R"({"a": "NaN", "b": [1.5, "Infinity", ["-Infinity", 2]], "c": "NaN", "d": null})"));
    json single = INF;
    encode_non_finite(single);
    EXPECT_EQ(single, "Infinity");
}

TEST(JsonNumber, WalksAnyNesting) {
    // Deeper than any recursion could go.
    constexpr int DEPTH = 1'000'000;
    json record = std::nan("");
    // The move hands the nested value on; copying it would repeat the whole depth on each pass.
    for (int i = 0; i < DEPTH; i++) record = json::array({std::move(record)});
    encode_non_finite(record);
    const json* inner = &record;
    for (int i = 0; i < DEPTH; i++) inner = &inner->at(0);
    EXPECT_EQ(*inner, "NaN");
}

}  // namespace
