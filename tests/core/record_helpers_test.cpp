/*
 * Checks the low-level conversions that records are built from: points to and from JSON arrays,
 * the strict 0/1 flag, and the raw bytes of a double point. The JSON helpers append to or read a
 * value passed in, and bad shapes surface as exceptions. The byte test writes into a string, then
 * reads it back through a cursor lent to an LmxStream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "storage/record_helpers.h"
#include "geometry_test_util.h"
#include "storage/lmx_stream.h"

using namespace lumo;
using nlohmann::json;

namespace {

TEST(RecordHelpers, PointsToJsonAppend) {
    json null_value;
    // The null value becomes an array on the first append; the next call adds to that same flat
    // array.
    point_to_json(null_value, {-3, 4});
    EXPECT_EQ(null_value.dump(), "[-3,4]");
    point_to_json(null_value, {INT64_MIN, INT64_MAX});
    EXPECT_EQ(null_value.dump(), "[-3,4,-9223372036854775808,9223372036854775807]");
    json doubles = json::array();
    double_point_to_json(doubles, {0.5, -180.0});
    EXPECT_EQ(doubles.dump(), "[0.5,-180.0]");
    json object = json::object();
    EXPECT_THROW(point_to_json(object, {1, 2}), json::type_error);
    json text = "x";
    EXPECT_THROW(double_point_to_json(text, {1, 2}), json::type_error);
}

TEST(RecordHelpers, PointsFromJson) {
    EXPECT_EQ(point_from_json(json::parse("[-300000, 400000]")), (IntPoint{-300000, 400000}));
    EXPECT_EQ(point_from_json(json::parse("[1, 2, 3]")), (IntPoint{1, 2}));
    // Fractions are cut toward zero, so 1.9 gives 1 and -1.9 gives -1.
    EXPECT_EQ(point_from_json(json::parse("[1.9, -1.9]")), (IntPoint{1, -1}));
    EXPECT_EQ(double_point_from_json(json::parse("[10, -50.25]")), (DoublePoint{10.0, -50.25}));
    for (const char* bad : {"[1]", "[]", "{}", "5", "null", "[\"1\", 2]", "[1, null]"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(point_from_json(json::parse(bad)), json::exception);
        EXPECT_THROW(double_point_from_json(json::parse(bad)), json::exception);
    }
}

struct BoolCase {
    const char* name;
    const char* text;
    int expected;  // -1: throws
};

class BoolFromJson : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BoolFromJson, ReadsOnlyIntegerZeroOrOne) {
    const json value = json::parse(GetParam().text);
    if (GetParam().expected < 0) {
        try {
            // JSON library exceptions do not derive from std::runtime_error, so one escaping from
            // here would fail the test.
            bool_from_json(value);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Expected integer 0 or 1.");
        }
    } else {
        EXPECT_EQ(bool_from_json(value), GetParam().expected == 1);
    }
}

// "1.0" equals one but is stored as a float, so it is refused. The huge value is 2^64 - 1, which a
// cast to a signed integer would turn into -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoolFromJson,
    ::testing::Values(BoolCase{"zero", "0", 0}, BoolCase{"one", "1", 1}, BoolCase{"minus_zero", "-0", 0},
                      BoolCase{"two", "2", -1}, BoolCase{"minus_one", "-1", -1}, BoolCase{"float_one", "1.0", -1},
                      BoolCase{"true", "true", -1}, BoolCase{"text", "\"1\"", -1}, BoolCase{"null", "null", -1},
                      BoolCase{"huge", "18446744073709551615", -1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RecordHelpers, DoublePointRawBytesRoundTrip) {
    std::string buffer;
    write_double_point(buffer, {1.0, -0.0});
    ASSERT_EQ(buffer.size(), 16u);
    // Low byte first: 1.0 is 0x3FF0000000000000. The explicit lengths keep the embedded zero
    // bytes.
    EXPECT_EQ(buffer.substr(0, 8), std::string("\0\0\0\0\0\0\xf0\x3f", 8));
    EXPECT_EQ(buffer.substr(8, 8), std::string("\0\0\0\0\0\0\0\x80", 8));
    write_double_point(buffer, {INFINITY, 1e-300});

    ErrorHandler error;
    auto bytes = std::make_shared<std::stringstream>();
    LmxStream stream(bytes, LmxStream::Write, error);
    const std::string in_bytes = buffer;
    ByteCursor in(in_bytes);
    stream.input = &in;
    const DoublePoint first = stream.read_double_point();
    EXPECT_EQ(first.x, 1.0);
    // -0.0 == 0.0 holds, so the sign needs its own check.
    EXPECT_TRUE(first.y == 0.0 && std::signbit(first.y));
    EXPECT_EQ(stream.read_double_point(), (DoublePoint{INFINITY, 1e-300}));
    EXPECT_TRUE(stream.input_ok());
    // Both points, 32 bytes, are used up; this third read is what clears input_ok.
    stream.read_double_point();
    EXPECT_FALSE(stream.input_ok());
    // The cursor is destroyed before the stream, so the borrowed pointer is dropped first.
    stream.input = nullptr;
}

}  // namespace
