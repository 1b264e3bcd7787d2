/*
 * Checks rectangle packing at two levels. The first tests hand whole lists of sizes to
 * pack_rectangles and compare the placements, input indices and errors, either with fixed results
 * or with rules such as no overlap and staying inside the maximum size. The later ones work on a
 * PackingBin directly: they insert or place rectangles, or set its free list by hand, and then
 * look at its lists and at what its searches return. Random sizes come from fixed seeds, so a
 * failure can be repeated with the same standard library.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

#include "geometry/packing.h"

using namespace lumo;

namespace {

// Serves both as the tallest size a packing can be asked for and as the score that a search
// returns when nothing fits.
constexpr int64_t LARGEST = std::numeric_limits<int64_t>::max();

const PackingMethod all_methods[] = {PackingMethod::BestShortSideFit, PackingMethod::BestLongSideFit,
                                     PackingMethod::BestAreaFit, PackingMethod::BottomLeft,
                                     PackingMethod::ContactPoint};

// The enum value is the index, so the names must follow the declaration order of PackingMethod,
// and a new method needs an entry here as well as in all_methods. The names become part of test
// names, where googletest accepts only letters, digits and underscores.
const char* method_name(PackingMethod m) {
    static const char* names[] = {"bssf", "blsf", "baf", "bl", "cp"};
    return names[static_cast<int>(m)];
}

// A max_size of {0, 0} sets no limit, as "OneSquare" shows by placing a 10 by 10 square. An
// expected entry gives the input index, x, y and whether the size was turned: {1, 5, 0, false} is
// the second input, upright, at (5, 0).
struct PackCase {
    const char* name;
    std::vector<IntPoint> sizes;
    IntPoint max_size;
    double aspect_ratio;
    bool in_order;
    bool allow_rotation;
    std::vector<PackedRectangle> expected;
};

class PackExamples : public ::testing::TestWithParam<std::tuple<PackCase, PackingMethod>> {};

// Cases whose result is the same for every method.
TEST_P(PackExamples, GiveTheExpectedPlacements) {
    const auto& [c, method] = GetParam();
    ErrorHandler error;
    // The growth factor of 0.0 is below the usable range and acts as 1.1.
    const auto result =
        pack_rectangles(c.sizes, method, c.max_size, c.aspect_ratio, 0.0, c.in_order, c.allow_rotation, error);
    // Checked for the cases that place nothing too: a size that cannot fit is left out of the
    // result and is not an error.
    EXPECT_EQ(error.level, 0) << error.message;
    // This has to stop the test, because the loop below uses one index for both lists.
    ASSERT_EQ(result.size(), c.expected.size());
    for (std::size_t i = 0; i < result.size(); i++) {
        EXPECT_EQ(result[i].index, c.expected[i].index) << i;
        EXPECT_EQ(result[i].x, c.expected[i].x) << i;
        EXPECT_EQ(result[i].y, c.expected[i].y) << i;
        EXPECT_EQ(result[i].rotated, c.expected[i].rotated) << i;
    }
}

// These inputs leave the methods no choice that matters. In "MatchedOnlyTurned" the 4 by 1 size
// fills the lower half of the 4 by 2 bin, so the 1 by 4 size fits only when turned, at y = 1. In
// "TooLargeEvenTurned" the side of 10 exceeds the limit of 5 both ways, and the result is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackExamples,
    ::testing::Combine(
        ::testing::Values(
            PackCase{"OneSquare", {{10, 10}}, {0, 0}, 0.0, false, false, {{0, 0, 0, false}}},
            PackCase{"OneSquareInOrder", {{10, 10}}, {0, 0}, 0.0, true, true, {{0, 0, 0, false}}},
            PackCase{"TooLargeForTheMaximum", {{10, 1}}, {5, 5}, 0.0, false, false, {}},
            PackCase{"TooLargeEvenTurned", {{10, 1}}, {5, 5}, 0.0, true, true, {}},
            PackCase{"NoSizes", {}, {0, 0}, 1.0, false, false, {}},
            PackCase{"EqualSizesTakeDistinctIndices", {{5, 5}, {5, 5}}, {10, 5}, 0.0, false, false,
                     {{0, 0, 0, false}, {1, 5, 0, false}}},
            PackCase{"MatchedOnlyTurned", {{4, 1}, {1, 4}}, {4, 2}, 0.0, false, true,
                     {{0, 0, 0, false}, {1, 0, 1, true}}},
            PackCase{"TurnedInOrder", {{4, 1}, {1, 4}}, {4, 2}, 0.0, true, true,
                     {{0, 0, 0, false}, {1, 0, 1, true}}},
            // Tall bins grow past the 64-bit range in height while the width is still in range.
            PackCase{"FullHeightOfTheRange", {{1, LARGEST}}, {0, 0}, 1e-6, false, false, {{0, 0, 0, false}}}),
        ::testing::ValuesIn(all_methods)),
    [](const auto& param_info) {
        return std::string(std::get<0>(param_info.param).name) + "_" + method_name(std::get<1>(param_info.param));
    });

// Sizes near the 64-bit range: exact areas and leftovers, and bins capped at the range, still place them.
TEST(PackRectangles, HugeSizesArePlaced) {
    // A side of 4e18 still fits in 64 bits, whose signed limit is about 9.22e18, but a square bin
    // of that side has an area of 1.6e37. Areas computed in plain 64-bit integers would overflow.
    const std::vector<IntPoint> sizes{{4000000000000000000, 2}, {2, 4000000000000000000}};
    for (const PackingMethod method : all_methods) {
        ErrorHandler error;
        // Placing in input order makes the first size go into the empty bin, so the check below
        // has only two positions to allow for the second.
        const auto result = pack_rectangles(sizes, method, {0, 0}, 0.0, 0.0, true, false, error);
        ASSERT_EQ(result.size(), 2u) << method_name(method);
        // The second lies above or to the right of the first.
        EXPECT_TRUE((result[1].x == 0 && result[1].y == 2) || (result[1].x == 4000000000000000000 && result[1].y == 0));
    }
}

// Three squares of side 7 in a row measure 21 by 7, exactly the requested ratio of 3, which is
// thus width over height. The sizes are equal, so both orders must give the same row.
TEST(PackRectangles, BottomLeftFillsARowOfTheAspectRatio) {
    for (const bool in_order : {false, true}) {
        ErrorHandler error;
        const auto result = pack_rectangles({{7, 7}, {7, 7}, {7, 7}}, PackingMethod::BottomLeft, {0, 0}, 3.0, 0.0,
                                            in_order, false, error);
        const std::vector<PackedRectangle> expected{{0, 0, 0, false}, {1, 7, 0, false}, {2, 14, 0, false}};
        EXPECT_EQ(result, expected);
    }
}

// The good sizes around the bad one are not placed either; one zero or negative side empties the
// whole result.
TEST(PackRectangles, NonPositiveSizeIsAnErrorForTheWholeList) {
    for (const IntPoint bad : {IntPoint{0, 5}, IntPoint{5, -1}}) {
        ErrorHandler error;
        const auto result =
            pack_rectangles({{1, 1}, bad, {2, 2}}, PackingMethod::BestAreaFit, {0, 0}, 1.0, 1.5, false, false, error);
        EXPECT_TRUE(result.empty());
        EXPECT_EQ(error.level, 2);
        EXPECT_EQ(error.message, "Sizes must all be positive for packing.");
    }
}

TEST(PackRectangles, InOrderFollowsTheInputAndSkipsUnplacedSizes) {
    // With rotation off, the 9 by 1 size at index 2 is wider than the maximum of 6 and can never
    // be placed. The other four cover 20 of the 36 cells and all fit.
    const std::vector<IntPoint> sizes{{2, 2}, {3, 3}, {9, 1}, {1, 1}, {2, 3}};
    for (const bool in_order : {true, false}) {
        ErrorHandler error;
        const auto result =
            pack_rectangles(sizes, PackingMethod::BestShortSideFit, {6, 6}, 0.0, 0.0, in_order, false, error);
        std::vector<uint64_t> indices;
        for (const auto& r : result) indices.push_back(r.index);
        if (in_order) {
            EXPECT_EQ(indices, (std::vector<uint64_t>{0, 1, 3, 4}));
        } else {
            // Without the input order only the set of placed indices is fixed, so it is compared
            // as a set first.
            EXPECT_EQ(std::set<uint64_t>(indices.begin(), indices.end()), (std::set<uint64_t>{0, 1, 3, 4}));
            EXPECT_NE(indices, (std::vector<uint64_t>{0, 1, 3, 4}));  // placement order: largest scores first
        }
        EXPECT_EQ(error.level, 0);
    }
}

TEST(PackRectangles, GrowthFactorOfOneOrLessActsAsOnePointOne) {
    std::mt19937_64 random(5);
    std::uniform_int_distribution<int64_t> side(1, 30);
    std::vector<IntPoint> sizes;
    // The braces guarantee that x is drawn before y, so the seed gives the same pairs whichever
    // compiler is used with the same library.
    for (int i = 0; i < 40; i++) sizes.push_back({side(random), side(random)});
    ErrorHandler error;
    const auto reference = pack_rectangles(sizes, PackingMethod::ContactPoint, {0, 0}, 1.0, 1.1, false, true, error);
    // NaN is among the values because each ordered comparison with it is false: a test written as
    // "g <= 1" would let it through as a growth factor.
    for (const double g : {1.0, 0.5, -2.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(pack_rectangles(sizes, PackingMethod::ContactPoint, {0, 0}, 1.0, g, false, true, error), reference) << g;
    // Shows that the factor does change this packing. Without it, the equalities above would also
    // hold if the factor were ignored.
    EXPECT_NE(pack_rectangles(sizes, PackingMethod::ContactPoint, {0, 0}, 1.0, 2.0, false, true, error), reference);
}

// Random sizes in every mode: a valid packing within the maximum size.
class PackProperties : public ::testing::TestWithParam<std::tuple<PackingMethod, bool, bool>> {};

TEST_P(PackProperties, NoOverlapInsideTheBin) {
    const auto [method, in_order, rotation] = GetParam();
    // Gives each combination its own seed: method value 2 in order without rotation gives 2 * 4 +
    // 2 + 0 = 10.
    std::mt19937_64 random(static_cast<uint64_t>(method) * 4 + in_order * 2 + rotation);
    std::uniform_int_distribution<int64_t> side(1, 60);
    std::vector<IntPoint> sizes;
    // Widths run from 1 to 60 and heights from 1 to 21. Even 80 sizes of 60 by 21 would cover only
    // 100800 of the 120000 cells of the maximum bin, which leaves room for the later check that
    // all of them are placed.
    for (int i = 0; i < 80; i++) sizes.push_back({side(random), side(random) / 3 + 1});
    const IntPoint max_size{400, 300};
    ErrorHandler error;
    const auto result = pack_rectangles(sizes, method, max_size, 0.0, 1.05, in_order, rotation, error);
    EXPECT_EQ(error.level, 0);
    ASSERT_EQ(result.size(), sizes.size());
    std::vector<BinRect> rects;
    std::set<uint64_t> indices;
    uint64_t previous = 0;
    for (const auto& r : result) {
        // Must stop the test, since the index is used below to look up the size.
        ASSERT_LT(r.index, sizes.size());
        // The second member is false when the index was already in the set. Together with the
        // equal list lengths, this means that each input is placed exactly once.
        EXPECT_TRUE(indices.insert(r.index).second) << "index " << r.index << " placed twice";
        // The first placement is left out because `previous` still holds its initial 0, and a
        // first index of 0 is not greater than that.
        if (in_order && !rects.empty()) {
            EXPECT_GT(r.index, previous);
        }
        previous = r.index;
        if (!rotation) {
            EXPECT_FALSE(r.rotated);
        }
        const IntPoint s = sizes[r.index];
        // The result carries only the position and the turn, so width and height come from the
        // input and are swapped for a turned size.
        const BinRect rect{r.x, r.y, r.rotated ? s.y : s.x, r.rotated ? s.x : s.y};
        EXPECT_TRUE(rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= max_size.x &&
                    rect.y + rect.height <= max_size.y);
        rects.push_back(rect);
    }
    // Two rectangles are apart when one ends at or before the start of the other along x or y;
    // shared edges are allowed. `rects` has one entry per result in the same order, so the same
    // index names both in the message.
    for (std::size_t i = 0; i < rects.size(); i++)
        for (std::size_t j = i + 1; j < rects.size(); j++) {
            const auto &a = rects[i], &b = rects[j];
            EXPECT_TRUE(a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y ||
                        b.y + b.height <= a.y)
                << "rectangles " << result[i].index << " and " << result[j].index << " overlap";
        }
}

INSTANTIATE_TEST_SUITE_P(Modes, PackProperties,
                         ::testing::Combine(::testing::ValuesIn(all_methods), ::testing::Bool(), ::testing::Bool()),
                         [](const auto& param_info) {
                             return std::string(method_name(std::get<0>(param_info.param))) +
                                    (std::get<1>(param_info.param) ? "_InOrder" : "_Best") +
                                    (std::get<2>(param_info.param) ? "_Rotation" : "");
                         });

// The free list stays the set of maximal free rectangles: disjoint from the placed ones, none inside
// another, and together with the placed ones covering the bin.
class BinInvariants : public ::testing::TestWithParam<PackingMethod> {};

TEST_P(BinInvariants, FreeRectanglesStayMaximal) {
    const PackingMethod method = GetParam();
    PackingBin bin(40, 30, true);
    std::mt19937_64 random(17);
    std::uniform_int_distribution<int64_t> side(1, 9);
    for (int k = 0; k < 60; k++) {
        const BinRect node = bin.insert({side(random), side(random)}, method);
        // A height of 0 marks a size that found no place. Later, smaller sizes may still fit, so
        // the loop goes on.
        if (node.height == 0) continue;
        for (const auto& f : bin.free) {
            for (const auto& u : bin.used)
                ASSERT_TRUE(f.x + f.width <= u.x || u.x + u.width <= f.x || f.y + f.height <= u.y ||
                            u.y + u.height <= f.y);
            for (const auto& g : bin.free)
                if (&f != &g) {
                    ASSERT_FALSE(f.x >= g.x && f.y >= g.y && f.x + f.width <= g.x + g.width &&
                                 f.y + f.height <= g.y + g.height);
                }
        }
        for (int64_t x = 0; x < bin.width; x++)
            for (int64_t y = 0; y < bin.height; y++) {
                int used = 0, free = 0;
                for (const auto& u : bin.used) used += x >= u.x && x < u.x + u.width && y >= u.y && y < u.y + u.height;
                for (const auto& f : bin.free) free += x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height;
                // Free rectangles may overlap each other, so their count is reduced to yes or no,
                // while placed ones are counted in full. A cell under two free rectangles gives 0
                // + 1 = 1; an uncovered cell gives 0, and one that is both placed and free gives
                // 2.
                ASSERT_EQ(used + (free > 0), 1) << "cell " << x << ", " << y;
            }
        EXPECT_TRUE(bin.new_free.empty());
    }
    // Sizes without a place are skipped above, so this makes sure that enough placements were
    // really checked.
    EXPECT_GT(bin.used.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Methods, BinInvariants, ::testing::ValuesIn(all_methods),
                         [](const auto& param_info) { return std::string(method_name(param_info.param)); });

struct AreaFitCase {
    const char* name;
    std::vector<BinRect> free;
    IntPoint size;
    BinRect expected;
};

class AreaFitChoice : public ::testing::TestWithParam<AreaFitCase> {};

TEST_P(AreaFitChoice, SmallestLeftoverThenShortSideThenFirst) {
    const auto& c = GetParam();
    PackingBin bin(100, 100, false);
    // Setting the list by hand fixes its order, which decides between equal candidates in
    // "FirstOfEquals".
    bin.free = c.free;
    int64_t score1, score2;
    EXPECT_EQ(bin.find_area_fit(c.size.x, c.size.y, score1, score2), c.expected);
}

// In "SmallerLeftover" the 5 by 5 size leaves 75 cells in the first rectangle and 11 in the
// second, which wins. In "SmallerShortSide" both have an area of 12 and leave 8, so the shorter
// leftover side decides: 1 for the 3 by 4 rectangle, 0 for the 6 by 2 one. In "NothingFits" a
// width of 7 exceeds 6, and the result is all zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, AreaFitChoice,
    ::testing::Values(AreaFitCase{"SmallerLeftover", {{0, 0, 10, 10}, {20, 0, 6, 6}}, {5, 5}, {20, 0, 5, 5}},
                      AreaFitCase{"SmallerShortSide", {{10, 0, 3, 4}, {0, 0, 6, 2}}, {2, 2}, {0, 0, 2, 2}},
                      AreaFitCase{"FirstOfEquals", {{0, 0, 6, 2}, {20, 0, 6, 2}}, {2, 2}, {0, 0, 2, 2}},
                      AreaFitCase{"NothingFits", {{0, 0, 6, 2}}, {7, 1}, {0, 0, 0, 0}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PackingBin, ScoresOfTheSearches) {
    PackingBin bin(10, 10, true);
    bin.place({0, 0, 4, 4});
    // Candidate (4, 0, 2, 2): touches the bin bottom (2) and the placed square's right side (2).
    EXPECT_EQ(bin.contact_score(4, 0, 2, 2), 4);
    EXPECT_EQ(bin.contact_score(8, 8, 2, 2), 4);  // the top right corner
    // One cell away from the placed square and clear of the bin's edges, so no side touches
    // anything.
    EXPECT_EQ(bin.contact_score(5, 5, 2, 2), 0);
    int64_t s1 = 0, s2 = 0;
    // Free rectangles after the placement: above (0, 4, 10, 6) and right (4, 0, 6, 10).
    // Short side: the turned try in the first free rectangle leaves (7, 0); the upright try in the second
    // ties and comes later.
    EXPECT_EQ(bin.find_short_side_fit(6, 3, s1, s2), (BinRect{0, 4, 3, 6}));
    EXPECT_EQ(std::make_pair(s1, s2), std::make_pair(int64_t(0), int64_t(7)));
    // Bottom-left: the turned size at the bottom of the right rectangle.
    EXPECT_EQ(bin.find_bottom_left(3, 6, s1, s2), (BinRect{4, 0, 6, 3}));
    // The first score is the top edge of the placed size, 0 + 3, and the second its x position, 4.
    // Upright, the size would reach up to 6.
    EXPECT_EQ(std::make_pair(s1, s2), std::make_pair(int64_t(3), int64_t(4)));
    // The place at (0, 4) touches the left edge of the bin and the top of the square, 2 each. The
    // corner at (4, 0) also scores 4, and the tie goes to the free rectangle that comes first.
    EXPECT_EQ(bin.find_contact_point(2, 2, s1), (BinRect{0, 4, 2, 2}));
    EXPECT_EQ(s1, 4);
    EXPECT_EQ(bin.find_long_side_fit(11, 1, s1, s2), (BinRect{}));
    EXPECT_EQ(std::make_pair(s1, s2), std::make_pair(LARGEST, LARGEST));
    EXPECT_EQ(bin.find_contact_point(11, 1, s1), (BinRect{}));
    // A contact score of 0 is valid for a place that touches nothing, and more contact is better,
    // so failure is reported as -1 and not as the largest value.
    EXPECT_EQ(s1, -1);
}

}  // namespace
