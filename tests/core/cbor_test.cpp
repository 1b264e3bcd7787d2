/*
 * Tests the limit on nesting depth that protects CBOR decoding, the decoding itself, and the
 * matching depth measure on JSON values. A table of byte strings fixes the exact depth the scan
 * must find, including in malformed data. The later tests go through cbor_to_json, which must
 * refuse data that is too deep before the recursive decoder sees it. Values decoded at the limit
 * are then measured again with json_nesting_within, so the two ways of counting are held together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/cbor.h"

using namespace lumo;
using namespace std::string_literals;
using json = nlohmann::json;

namespace {

// Copies by the string's length, so zero bytes inside the data survive.
std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string repeated(const std::string& piece, std::size_t count) {
    std::string result;
    for (std::size_t i = 0; i < count; i++) result += piece;
    return result;
}

// CBOR data and the deepest nesting the scan must see in it (the decoder's recursion depth).
struct NestingCase {
    const char* name;
    std::string data;
    unsigned depth;
};

class CborNesting : public ::testing::TestWithParam<NestingCase> {};

TEST_P(CborNesting, RefusesOnlyBeyondTheLimit) {
    const NestingCase& c = GetParam();
    const std::vector<uint8_t> data = bytes_of(c.data);
    EXPECT_TRUE(cbor_nesting_within(data, c.depth));
    // Accepting at the depth and refusing one below it pins the count exactly. Depth 0 is skipped
    // because it is unsigned, and 0 - 1 would wrap to the largest limit.
    if (c.depth > 0) {
        EXPECT_FALSE(cbor_nesting_within(data, c.depth - 1));
    }
}

// An array head whose eight-byte count is 2^64 - 1, more items than any data could supply.
const std::string FULL_COUNT = "\x9b\xff\xff\xff\xff\xff\xff\xff\xff";

// Literals with a zero byte need the s suffix, since a plain literal converted to std::string ends
// at the first zero. In "siblings", an array of two holds branches that reach depths 3 and 4. The
// answer is 4 only if the scan comes back up after the first branch; adding both would give 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, CborNesting,
    ::testing::Values(
        NestingCase{"scalar", "\x00"s, 0},
        NestingCase{"empty_array", "\x80", 1},
        NestingCase{"nested_arrays", repeated("\x81", 40) + '\x00', 40},
        NestingCase{"empty_innermost", repeated("\x81", 7) + '\x80', 8},
        NestingCase{"indefinite_arrays", repeated("\x9f", 9) + repeated("\xff", 9), 9},
        NestingCase{"maps", repeated("\xa1\x61k", 6) + '\x01', 6},
        NestingCase{"siblings", "\x82\x81\x81\x01\x81\x81\x81\x02", 4},
        NestingCase{"after_a_long_sibling", "\x82\x59\x00\x03xyz\x81\x81\x01"s, 3},
        // The decoder reads chunked strings (even chunks that are chunked again) by recursion.
        NestingCase{"chunked_strings", repeated("\x7f", 12) + repeated("\xff", 12), 12},
        NestingCase{"tags", repeated("\xc1", 5) + '\x00', 5},
        // A count beyond the data: the decoder goes on reading (and nesting) until the data ends.
        NestingCase{"count_beyond_the_data", FULL_COUNT + repeated("\x81", 30), 31},
        NestingCase{"map_count_beyond_the_data", "\xbb\xff\xff\xff\xff\xff\xff\xff\xff" + repeated("\x81", 3), 4},
        // Bytes the decoder refuses end the scan: nothing after them is decoded.
        NestingCase{"reserved_head", "\x81\x1c" + repeated("\x81", 30), 1},
        NestingCase{"stray_break", "\x81\xff" + repeated("\x81", 30), 1},
        NestingCase{"chunk_of_other_kind", "\x81\x7f\x41" + repeated("\x81", 30), 2},
        NestingCase{"string_beyond_the_data", "\x81\x7b\xff\xff\xff\xff\xff\xff\xff\xff" + repeated("\x81", 30), 1},
        NestingCase{"truncated_argument", std::string("\x81\x19\x01"), 1},
        NestingCase{"bytes_after_the_item", "\x81\x00"s + repeated("\x81", 30), 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Cbor, DecodesOneItemStrictly) {
    const json model = {{"type", "Medium"}, {"permittivity", 2.25}, {"name", "si"}, {"tags", {1, nullptr, true}}};
    std::vector<uint8_t> data = json::to_cbor(model);
    json value;
    ErrorHandler error;
    ASSERT_TRUE(cbor_to_json(data, value, error)) << error.message;
    EXPECT_EQ(value, model);

    // A zero byte is a valid item by itself, so this fails only because it is left over after the
    // first one.
    data.push_back(0);
    ErrorHandler trailing;
    EXPECT_FALSE(cbor_to_json(data, value, trailing));
    // rfind from position 0 tests for a prefix, leaving the rest of the library's message free to
    // vary.
    EXPECT_EQ(trailing.message.rfind("[json.exception.parse_error.110]", 0), 0u) << trailing.message;

    ErrorHandler truncated;
    // The head announces two items but only one follows.
    EXPECT_FALSE(cbor_to_json(std::vector<uint8_t>{0x82, 0x01}, value, truncated));
    EXPECT_FALSE(truncated.ok());
}

TEST(Cbor, RefusesDeepNestingBeforeDecoding) {
    json value;
    // The decoder would recurse once per level and overflow the stack long before the data ends.
    for (const std::string& piece : {std::string("\x81"), std::string("\x7f"), std::string("\xbf\x61k")}) {
        ErrorHandler error;
        EXPECT_FALSE(cbor_to_json(bytes_of(repeated(piece, 1000000) + '\x00'), value, error));
        // The exact text shows that the nesting check refused the data, and not the decoder with
        // an error of its own.
        EXPECT_EQ(error.message, "CBOR data nested too deeply: invalid or corrupted file.");
    }
    ErrorHandler error;
    // Data exactly at the limit must still decode, and the JSON value must come out with the same
    // depth as the data.
    ASSERT_TRUE(cbor_to_json(bytes_of(repeated("\x81", CBOR_MAX_NESTING) + '\x00'), value, error)) << error.message;
    EXPECT_TRUE(json_nesting_within(value, CBOR_MAX_NESTING));
    EXPECT_FALSE(json_nesting_within(value, CBOR_MAX_NESTING - 1));
    ErrorHandler chunks;
    // Nested chunks count towards the limit while scanning, though they decode to one string with
    // no JSON nesting.
    EXPECT_TRUE(cbor_to_json(bytes_of(repeated("\x7f", CBOR_MAX_NESTING) + repeated("\xff", CBOR_MAX_NESTING)),
                             value, chunks))
        << chunks.message;
    EXPECT_EQ(value, "");
}

TEST(Cbor, JsonNestingCountsArraysAndObjects) {
    EXPECT_TRUE(json_nesting_within(json(5), 0));
    EXPECT_TRUE(json_nesting_within(json::array(), 1));
    EXPECT_FALSE(json_nesting_within(json::array(), 0));
    // The levels are the outer object, the array under "a", the object inside it and the empty
    // array under "b", which makes 4. Numbers add none, but an empty container still counts as
    // one.
    const json value = {{"a", {1, {{"b", json::array()}}}}, {"c", 2}};
    EXPECT_TRUE(json_nesting_within(value, 4));
    EXPECT_FALSE(json_nesting_within(value, 3));
}

}  // namespace
