/*
 * Checks small helpers for design queries, number output, layer parsing, box arithmetic and the
 * box index against literal results. Each test stands alone and shares no state with the others.
 * The index tests build an index from numbered boxes, collect the numbers it reports through a
 * callback, sort them and compare them with the boxes that truly meet the query.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/box_math.h"
#include "base/number_format.h"
#include "design/box_index.h"
#include "design/query.h"
#include "storage/json_records.h"

using namespace lumo;
using nlohmann::json;

namespace {

TEST(QueryStep, PatternsMatchWholeNames) {
    const QueryStep step{std::make_shared<const std::regex>("P"), -1};
    EXPECT_TRUE(query_name_matches("P", step));
    EXPECT_FALSE(query_name_matches("P1", step));
    EXPECT_FALSE(query_name_matches("xP", step));
    // A step without a pattern matches no name, not even the empty one.
    const QueryStep any{nullptr, QueryStep::ANY_DEPTH};
    EXPECT_TRUE(any.any_depth());
    EXPECT_FALSE(query_name_matches("P", any));
    EXPECT_FALSE(query_name_matches("", any));
}

TEST(NumberFormat, Vector3) {
    std::ostringstream out;
    write_vector3(out, {1, 2.5, -3});
    EXPECT_EQ(out.str(), "(1, 2.5, -3)");
}

TEST(LayerJson, NumbersOfAnyKind) {
    EXPECT_EQ(layer_from_json(json::parse("[3, 4]")), (Layer{3, 4}));
    // Fractions are cut rather than rounded (3.9 gives 3), and true counts as 1.
    EXPECT_EQ(layer_from_json(json::parse("[3.9, true]")), (Layer{3, 1}));
    // 4294967295 is the largest 32-bit unsigned value, so a detour through a signed 32-bit integer
    // would spoil it.
    EXPECT_EQ(layer_from_json(json::parse("[4294967295, 0]")), (Layer{4294967295u, 0}));
    try {
        layer_from_json(json::parse("[\"a\", 1]"));
        ADD_FAILURE();
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos);
    }
    EXPECT_THROW(layer_from_json(json::parse("[1]")), json::exception);
}

TEST(BoxMath, CornersCentresAndScaling) {
    EXPECT_EQ(box_from_corners({5, 1}, {2, 7}), (IntBox{{2, 1}, {5, 7}}));
    // The middle of -3 and 0 is -1.5, which is cut towards zero to -1.
    EXPECT_EQ(box_center(IntBox{{-3, -3}, {0, 0}}), (IntPoint{-1, -1}));
    // Adding the two x values before halving would overflow 64 bits.
    EXPECT_EQ(box_center(IntBox{{INT64_MAX - 2, 0}, {INT64_MAX, 0}}), (IntPoint{INT64_MAX - 1, 0}));
    // A negative factor swaps the corners: 1 and 3 become -1 and -3, so -3 must end up as the
    // minimum.
    EXPECT_EQ(scale_box(IntBox{{1, 2}, {3, 4}}, -1), (DoubleBox{{-3, -4}, {-1, -2}}));
    EXPECT_EQ(scale_box(IntBox{{1, 2}, {3, 4}}, 0.5), (DoubleBox{{0.5, 1}, {1.5, 2}}));
}

TEST(BoxIndex, DeliversIntersectingBoxes) {
    std::vector<BoxIndexEntry> entries;
    for (int64_t i = 0; i < 1000; i++) entries.push_back({{{i * 10, 0}, {i * 10 + 5, 5}}, i});
    const BoxIndex index = build_box_index(entries);
    EXPECT_FALSE(index.empty());
    std::vector<int64_t> found;
    // Touching boundaries count: x = 15 touches entry 1 (10..15), x = 20 starts entry 2.
    const std::size_t count =
        query_box_index(index, {{15, 5}, {20, 9}}, [&](const BoxIndexEntry& e) { found.push_back(e.index); });
    std::sort(found.begin(), found.end());
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(found, (std::vector<int64_t>{1, 2}));
    // x from 6 to 9 lies in the gap between entry 0 (0..5) and entry 1 (10..15).
    EXPECT_EQ(query_box_index(index, {{6, 0}, {9, 100}}, [](const BoxIndexEntry&) {}), 0u);

    const BoxIndex empty = build_box_index({});
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(query_box_index(empty, {{0, 0}, {1, 1}}, [](const BoxIndexEntry&) { ADD_FAILURE(); }), 0u);
}

// Near the ends of the range boxes a unit apart stay apart (the index holds wider double boxes).
TEST(BoxIndex, ExactAtTheEndsOfTheRange) {
    // Doubles just below 2^63 are 1024 apart, so top - 5 and top - 4 become the same double and
    // the exact integer bounds have to decide.
    const int64_t top = INT64_MAX, bottom = INT64_MIN;
    const std::vector<BoxIndexEntry> entries = {{{{top - 5, top - 5}, {top - 4, top - 4}}, 0},
                                                {{{top - 2, top - 2}, {top, top}}, 1},
                                                {{{bottom, bottom}, {bottom + 1, top}}, 2}};
    const BoxIndex index = build_box_index(entries);
    const std::vector<std::pair<IntBox, std::vector<int64_t>>> cases = {
        {{{top - 3, top - 3}, {top - 3, top - 3}}, {}},
        {{{top - 4, top - 4}, {top - 3, top - 2}}, {0}},
        {{{top, top}, {top, top}}, {1}},
        {{{bottom + 1, 0}, {top - 3, top}}, {0, 2}},
        {{{bottom + 2, bottom}, {top - 6, top}}, {}},
    };
    for (const auto& [query, expected] : cases) {
        std::vector<int64_t> found;
        query_box_index(index, query, [&](const BoxIndexEntry& e) { found.push_back(e.index); });
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << query.min.x << " " << query.max.x;
    }
}

}  // namespace
