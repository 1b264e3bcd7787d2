// Closed-form pieces of path-length matching: insert lengths and polylines, targets, bend census, bus ride.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>

#include "routing/matching/match_bus.h"
#include "routing/matching/match_census.h"
#include "routing/matching/match_inserts.h"
#include "routing/matching/match_targets.h"

using namespace lumo;

namespace {

// L = 4, R = 2, both indices 1: bend excess 0, depth index 1.
BendGeometry unit_bends() { return {4.0, 2.0, 1.0, 1.0, -1}; }

// Database coordinates are integers with 100000 units to one user unit, so um(0.3, 0) has x =
// 30000. Expected corners go through the same rounding as computed ones and can be compared
// exactly.
IntPoint um(double x, double y) { return {nearest_database(x), nearest_database(y)}; }

std::vector<IntPoint> um_points(std::initializer_list<std::pair<double, double>> points) {
    std::vector<IntPoint> result;
    for (const auto& [x, y] : points) result.push_back(um(x, y));
    return result;
}

// The grid is given in database units: 100 is 0.001 and 10000 is 0.1. All other context fields
// keep their defaults.
GeometryContext grid_of(int64_t grid) {
    GeometryContext context;
    context.grid = grid;
    return context;
}

}  // namespace

TEST(MatchInserts, LengthsAndDepths) {
    const BendGeometry g = unit_bends();
    // With e = 0 a trombone adds only its two depth legs, 2 * 7 = 14, and a staircase four, 28.
    // The sign of the depth gives the side of the detour and must not change the length, so -7
    // with count 2 gives 28 as well.
    EXPECT_EQ(insert_added_length(false, 7, 1, g), 14);
    EXPECT_EQ(insert_added_length(false, -7, 2, g), 28);
    EXPECT_EQ(insert_added_length(true, 7, 1, g), 28);
    EXPECT_EQ(insert_added_length(false, 7, 0, g), insert_added_length(false, 7, -3, g));
    // The inverse of the length: 14 over two legs is 7. A staircase would need 14 / 4 = 3.5, which
    // is below the least depth 2R = 4, so 4 is returned. A negative request ends at the same
    // floor, but a NaN must come through rather than turn into 4.
    EXPECT_EQ(insert_depth(false, 14, 1, g), 7);
    EXPECT_EQ(insert_depth(true, 14, 1, g), 4);
    EXPECT_EQ(insert_depth(false, -50, 1, g), 4);
    EXPECT_TRUE(std::isnan(insert_depth(false, std::nan(""), 1, g)));

    // Excess e = 10 - 2 * 1.5 * 3 = 1; depth legs weighted by the chosen index.
    BendGeometry weighted{10.0, 3.0, 1.0, 2.0, 0};
    // Three trombones have 12 bends of excess 1 and six legs of 10 at index 1, in total 72. Axis 0
    // takes the first index and, below, axis 5 takes the second.
    EXPECT_DOUBLE_EQ(insert_added_length(false, 10, 3, weighted), 3 * 4 * 1 + 3 * 2 * 10 * 1.0);
    weighted.index_axis = 5;
    EXPECT_DOUBLE_EQ(insert_added_length(true, 10, 1, weighted), 6 * 1 + 4 * 10 * 2.0);
    // Axis -1 weights the legs with the mean index 1.5. Two trombones have 8 bends, so (100 - 8) /
    // 6 = 15.33, well above the least depth of 6.
    weighted.index_axis = -1;
    EXPECT_DOUBLE_EQ(insert_depth(false, 100, 2, weighted), (100 - 8.0) / (4 * 1.5));

    // Four bends make a trombone (8) and six a staircase (16); 8 and 12 bends are two and three
    // trombones. A result of -1 means that the count cannot be built. The last case is a wrapped
    // negative number: it is a multiple of four and must still be refused.
    struct LadderCase {
        uint32_t bends;
        double least;
    };
    // e = 0, R h = 2: a trombone at depth 2R adds 8.
    for (const LadderCase& c : {LadderCase{0, 0}, {2, -1}, {3, -1}, {5, -1}, {7, -1}, {10, -1}, {4, 8}, {6, 16},
                                {8, 16}, {12, 24}, {uint32_t(-4), -1}})
        EXPECT_EQ(min_added_length(c.bends, g), c.least) << c.bends;
}

// One leg with its detour and the exact corners it must give. The centre and width are measured
// along the leg's axis (0 is x, 1 is y), and the sign of the depth picks the side.
struct CornerCase {
    const char* name;
    bool staircase;
    IntPoint from, to;
    double centre, width, depth;
    int axis;
    int32_t count;
    double gap;
    int64_t grid;
    std::vector<IntPoint> expected;
};

class MatchCorners : public ::testing::TestWithParam<CornerCase> {};

TEST_P(MatchCorners, Polyline) {
    const CornerCase& c = GetParam();
    // The staircase builder takes no count or gap, so those two fields have no effect in staircase
    // cases.
    const auto points = c.staircase ? staircase_points(c.from, c.to, c.centre, c.width, c.depth, c.axis, grid_of(c.grid))
                                    : trombone_points(c.from, c.to, c.centre, c.width, c.depth, c.axis, c.count, c.gap,
                                                      grid_of(c.grid));
    EXPECT_EQ(points, c.expected);
}

// Centre 50 and width 20 put the outer corners at 40 and 60. With gap 0, neighbouring trombones
// share a foot point, which stays in the list twice. Depths are rounded as running totals: 0.333,
// 0.667 and 1 become 0.3, 0.7 and 1, hence steps of 0.3, 0.4 and 0.3. The staircase does the same:
// 1.0004 gives 1, but 2.0008 gives 2.001 and not 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchCorners,
    ::testing::Values(
        CornerCase{"OneTrombone", false, um(0, 0), um(100, 0), 50, 20, 10, 0, 1, 0, 100,
                   um_points({{0, 0}, {40, 0}, {40, 10}, {60, 10}, {60, 0}, {100, 0}})},
        // Count 0 is one trombone without gap.
        CornerCase{"CountZero", false, um(0, 0), um(100, 0), 50, 20, 10, 0, 0, 7, 100,
                   um_points({{0, 0}, {40, 0}, {40, 10}, {60, 10}, {60, 0}, {100, 0}})},
        // Leg running backwards along y, detour to -x: two trombones 8 wide, 4 apart.
        CornerCase{"TwoAlongY", false, um(5, 100), um(5, 0), 50, 20, -6, 1, 2, 4, 100,
                   um_points({{5, 100}, {5, 60}, {-1, 60}, {-1, 52}, {5, 52}, {5, 48}, {-1, 48}, {-1, 40}, {5, 40},
                              {5, 0}})},
        // Three trombones of depth 1/3 on a 0.1 grid: depths 0.3, 0.4, 0.3 keep the running total on the grid.
        CornerCase{"RunningDepth", false, um(0, 0), um(100, 0), 50, 30, 1.0 / 3, 0, 3, 0, 10000,
                   um_points({{0, 0}, {35, 0}, {35, 0.3}, {45, 0.3}, {45, 0}, {45, 0}, {45, 0.4}, {55, 0.4},
                              {55, 0}, {55, 0}, {55, 0.3}, {65, 0.3}, {65, 0}, {100, 0}})},
        // A slanted leg: the corners follow the line through both ends.
        CornerCase{"Slanted", false, um(0, 0), um(100, 10), 50, 20, 10, 0, 1, 0, 100,
                   um_points({{0, 0}, {40, 4}, {40, 14}, {60, 16}, {60, 6}, {100, 10}})},
        CornerCase{"Staircase", true, um(0, 0), um(100, 0), 50, 20, 1.0004, 0, 1, 0, 100,
                   um_points({{0, 0}, {40, 0}, {40, 1}, {50, 1}, {50, 2.001}, {60, 2.001}, {60, 0}, {100, 0}})},
        CornerCase{"StaircaseBackwardsY", true, um(0, 100), um(0, 0), 50, 20, 3, 1, 1, 0, 100,
                   um_points({{0, 100}, {0, 60}, {3, 60}, {3, 50}, {6, 50}, {6, 40}, {0, 40}, {0, 0}})}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Halves go away from zero, as in std::round. The first value is the largest double below 0.5:
// adding 0.5 and taking the floor would give 1 instead of 0. The values near 2^52 and 2^53 catch
// the same shortcut where doubles have few or no fraction bits left.
TEST(MatchInserts, DatabaseRoundingSaturates) {
    for (double v : {0.49999999999999994, 0.5, -0.5, 2.5, -2.5, 1.5000000000000002, -7.499999999999999,
                     4503599627370495.5, 9007199254740993.0, -1e300})
        EXPECT_EQ(nearest(v), std::round(v)) << v;
    EXPECT_TRUE(std::isnan(nearest(std::nan(""))));
    // 1.000005 is 100000.5 database units, a half that moves away from zero on either side. Values
    // outside the range stop at plus or minus 2^62 and NaN becomes 0, so no undefined conversion
    // to an integer takes place.
    EXPECT_EQ(nearest_database(1.000005), 100001);
    EXPECT_EQ(nearest_database(-1.000005), -100001);
    EXPECT_EQ(nearest_database(std::nan("")), 0);
    EXPECT_EQ(nearest_database(1e300), int64_t(1) << 62);
    EXPECT_EQ(nearest_database(-INFINITY), -(int64_t(1) << 62));
}

// Inputs per net with the resolved target lengths. A null message means that no error is expected;
// a failing case expects an empty result together with its message.
struct TargetCase {
    const char* name;
    std::vector<double> lengths, targets, offsets, expected;
    const char* message;
};

class MatchTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(MatchTargets, Resolve) {
    const TargetCase& c = GetParam();
    ErrorHandler error;
    EXPECT_EQ(resolve_targets(c.lengths, c.targets, c.offsets, error), c.expected);
    EXPECT_EQ(error.message, c.message ? c.message : "");
}

// Without targets, the largest length plus offset is shared and each net gets it less its own
// offset: {10, 12} with {5, 0} gives 15, hence 10 and 15. A given target is taken even when it is
// below a net's length. In the last case both counts are wrong, and the offsets message must win.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchTargets,
    ::testing::Values(TargetCase{"Longest", {10, 12, 11}, {}, {}, {12, 12, 12}, nullptr},
                      TargetCase{"LongestWithOffsets", {10, 12}, {}, {5, 0}, {10, 15}, nullptr},
                      TargetCase{"Shared", {10, 12}, {20}, {1, 2}, {19, 18}, nullptr},
                      TargetCase{"PerNet", {10, 12}, {30, 31}, {1, 2}, {29, 29}, nullptr},
                      TargetCase{"BelowLength", {10, 12}, {5}, {}, {5, 5}, nullptr},
                      TargetCase{"NoNets", {}, {}, {}, {}, nullptr},
                      TargetCase{"TargetCount", {10, 12, 11}, {1, 2}, {}, {},
                                 "Matching targets must be a single value or one value per net."},
                      TargetCase{"OffsetsFirst", {10, 12}, {1, 2, 3}, {1, 2, 3}, {},
                                 "Matching offsets must have one value per net."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A group of nets and the expected common bend count k. When ok is false, k and the target stay 0
// and no added bends are returned.
struct CensusCase {
    const char* name;
    std::vector<double> lengths;
    std::vector<int32_t> bends;
    double tolerance;
    bool ok;
    int32_t k;
    double target;
    std::vector<int32_t> added;
    const char* notes;
};

class MatchCensus : public ::testing::TestWithParam<CensusCase> {};

TEST_P(MatchCensus, Ladder) {
    const CensusCase& c = GetParam();
    std::vector<CensusEntry> entries;
    for (std::size_t i = 0; i < c.lengths.size(); i++) entries.push_back({c.lengths[i], c.bends[i], {}, {}});
    // L = 10, R = 5, index 1: e = 0, a trombone at depth 2R adds 20, a staircase 40.
    const BendCensus census = bend_count(entries, {10, 5, 1, 1, -1}, c.tolerance);
    EXPECT_EQ(census.ok, c.ok);
    EXPECT_EQ(census.notes, c.notes);
    EXPECT_EQ(census.bend_count, c.k);
    EXPECT_DOUBLE_EQ(census.target, c.target);
    EXPECT_EQ(census.added_bends, c.added);
}

// In TwoTrombones, K = 4 adds nothing and leaves 10 against 12, K = 6 would need 2 added bends,
// and K = 8 gives 30 and 32, so T = 32 + 0.05. Equal adds no bends and so gets no 0.05. In
// StaircaseRung, K = 2 and K = 4 both leave a net 2 bends short, and K = 6 takes a trombone (30)
// and a staircase (50).
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchCensus,
    ::testing::Values(
        CensusCase{"Equal", {10, 10}, {4, 4}, 0.001, true, 4, 10, {0, 0}, "bend_count K=4 T=10"},
        CensusCase{"TwoTrombones", {10, 12}, {4, 4}, 0.001, true, 8, 32.05, {4, 4}, "bend_count K=8 T=32.05"},
        CensusCase{"OneShort", {40, 10}, {4, 0}, 0.1, true, 4, 40.05, {0, 4}, "bend_count K=4 T=40.05"},
        // The same with a tighter tolerance: K = 6 fails at 2 added bends, K = 8 gives (4, 8).
        CensusCase{"OneShortTight", {40, 10}, {4, 0}, 0.01, true, 8, 60.05, {4, 8}, "bend_count K=8 T=60.05"},
        CensusCase{"StaircaseRung", {10, 10}, {2, 0}, 0.001, true, 6, 50.05, {4, 6}, "bend_count K=6 T=50.05"},
        CensusCase{"Mixed", {1, 1}, {3, 2}, 0.001, false, 0, 0, {},
                   "bend_count: mixed 90-parity group needs 45-degree movers (S-jog/wedge/corner-cut)"},
        CensusCase{"Empty", {}, {}, 0.001, false, 0, 0, {}, "bend_count: empty group"},
        // Every rung leaves some net 2, 10, 14 or 18 bends short.
        CensusCase{"NoRung", {10, 10, 10, 10}, {12, 10, 4, 2}, 0.001, false, 0, 0, {},
                   "bend_count: no representable K ladder rung"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

namespace {

// The census as the ladder reads, net by net: T is the first net's reach, replaced by any later larger one.
BendCensus census_net_by_net(const std::vector<double>& lengths, const std::vector<int32_t>& bends,
                             const BendGeometry& geometry, double tolerance) {
    BendCensus census;
    // The group must not be empty, since the maximum is dereferenced. No rung can lie below the
    // highest count because bends are only ever added.
    const int32_t highest = *std::max_element(bends.begin(), bends.end());
    // At most seven rungs are tried, in steps of 2 to keep the parity. The 64-bit counter lets
    // highest + 12 pass INT32_MAX without overflow; rungs above that limit are dropped.
    for (int64_t k = highest; k <= int64_t(highest) + 12 && k <= INT32_MAX; k += 2) {
        bool refused = false, receives = false;
        double target = 0.0;
        for (std::size_t i = 0; i < lengths.size(); i++) {
            // The difference can exceed 32 bits: from INT32_MIN to 0 it is 2^31. Such a count is
            // refused before the narrowing cast.
            const int64_t added = k - bends[i];
            const double least = added > INT32_MAX ? -1 : min_added_length(uint32_t(added), geometry);
            refused |= least < 0;
            receives |= added != 0;
            const double reach = lengths[i] + least;
            // The order of the nets matters with NaN. A NaN reach of the first net stays, since no
            // later comparison with it is true, while a NaN of a later net is passed over. An
            // implementation that works in groups has to reproduce this.
            if (i == 0 || reach > target) target = reach;
        }
        if (refused) continue;
        // The margin is added once for the whole group, and only if some net receives bends.
        if (receives) target += 0.05;
        bool within = true;
        // A net already at K gets no insert, so its own length has to meet the target. The negated
        // <= also rejects a NaN difference, such as infinity minus infinity under an infinite
        // tolerance, which a plain > would let through.
        for (std::size_t i = 0; i < lengths.size(); i++)
            if (bends[i] == k && !(std::fabs(target - lengths[i]) <= tolerance)) within = false;
        if (!within) continue;
        census.ok = true;
        census.bend_count = int32_t(k);
        census.target = target;
        for (const int32_t b : bends) census.added_bends.push_back(int32_t(k - b));
        return census;
    }
    return census;
}

// Describes how random groups are drawn. All strides in use are even, so a group never mixes
// parities, a case that the net-by-net reference does not check for.
struct LargeCensusCase {
    const char* name;
    std::size_t nets;
    int32_t lowest;  // bend counts lowest + stride j, j below steps
    int64_t stride;
    int32_t steps;
    std::vector<double> lengths;  // drawn from these, plus jitter times 0 .. 999
    double jitter;
    BendGeometry geometry;
    double tolerance;
};

class MatchCensusLarge : public ::testing::TestWithParam<LargeCensusCase> {};

// Groups of many nets, counts spread narrowly or widely, lengths with NaN, infinities and zeros of both
// signs: the same outcome, bit for bit, as the ladder read net by net.
TEST_P(MatchCensusLarge, EqualsTheLadderNetByNet) {
    const LargeCensusCase& c = GetParam();
    // The fixed seed gives the same groups on every run, so a round number in a failure message is
    // enough to find the group again.
    std::mt19937 random(1234);
    for (int round = 0; round < 40; round++) {
        std::vector<double> lengths(c.nets);
        std::vector<int32_t> bends(c.nets);
        for (std::size_t i = 0; i < c.nets; i++) {
            lengths[i] = c.lengths[random() % c.lengths.size()];
            lengths[i] += c.jitter * double(random() % 1000);
            // The sum is formed in 64 bits and must fit int32_t afterwards: INT32_MIN + 2^31 is 0
            // in the widest case.
            bends[i] = int32_t(c.lowest + c.stride * int64_t(random() % uint32_t(c.steps)));
        }
        const BendCensus census = bend_count(lengths, bends, c.geometry, c.tolerance);
        const BendCensus expected = census_net_by_net(lengths, bends, c.geometry, c.tolerance);
        // Notes are not compared because the reference leaves them empty. A wrong ok ends the
        // test, as the remaining fields would then mean little.
        ASSERT_EQ(census.ok, expected.ok) << round;
        EXPECT_EQ(census.bend_count, expected.bend_count) << round;
        // The bytes are compared since == takes 0.0 and -0.0 as equal. Two NaNs pass whatever
        // their bits are.
        EXPECT_EQ(std::memcmp(&census.target, &expected.target, sizeof(double)) == 0 ||
                      (std::isnan(census.target) && std::isnan(expected.target)),
                  true)
            << round << ": " << census.target << " vs " << expected.target;
        EXPECT_EQ(census.added_bends, expected.added_bends) << round;
    }
}

const double NAN_LENGTH = std::nan("");

// The three Tallied cases spread the counts over 124, 126 and 128. In StaircasesOnly e = 4 - 10 =
// -6, so a trombone would add -24 + 20 = -4 and is refused, while a staircase adds -36 + 40 = 4.
// NearTheTop runs into INT32_MAX before all rungs are tried, and FarApart has nets 2^31 bends
// apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchCensusLarge,
    ::testing::Values(
        LargeCensusCase{"FewCounts", 300, 0, 4, 3, {100, 100.0004, 120.5, 99.9996}, 0.001, {10, 5, 1, 1, -1}, 0.001},
        LargeCensusCase{"OneCount", 97, 8, 2, 1, {100, 100.0004, 99.9996}, 1e-6, {10, 5, 1, 1, -1}, 0.001},
        LargeCensusCase{"SignedZeros", 70, 4, 2, 3, {0.0, -0.0}, 0, {0, 0, 0, 0, -1}, 0.001},
        LargeCensusCase{"SignedZerosWithTrombones", 65, 0, 2, 3, {0.0, -0.0, -1.0}, 0, {-0.0, 0, 1, 1, -1}, 1.0},
        LargeCensusCase{"NaNAndInfinities", 128, 2, 4, 3, {NAN_LENGTH, HUGE_VAL, -HUGE_VAL, 1.0, 2.0}, 0,
                        {10, 5, 1, 1, -1}, HUGE_VAL},
        LargeCensusCase{"NaNAtTheTop", 50, 8, 2, 1, {100, 100.0004, NAN_LENGTH}, 0, {10, 5, 1, 1, -1}, 0.001},
        LargeCensusCase{"NaNInsertLength", 80, 0, 2, 4, {1.0, 2.0, -3.0}, 0, {NAN_LENGTH, 5, 1, 1, -1}, 0.5},
        // Trombones of negative least length, staircases of positive length.
        LargeCensusCase{"StaircasesOnly", 66, 0, 6, 2, {1.0, 5.0}, 0.001, {4, 5, 1, 1, -1}, 10.0},
        LargeCensusCase{"WidestTallied", 200, -100, 4, 32, {10.0, 11.0, 12.0}, 0.01, {10, 5, 1, 1, -1}, 0.001},
        LargeCensusCase{"WidestSpanTallied", 200, -100, 126, 2, {10.0, 11.0, 12.0}, 0.01, {10, 5, 1, 1, -1}, 0.001},
        LargeCensusCase{"BeyondTallied", 200, -100, 4, 33, {10.0, 11.0, 12.0}, 0.01, {10, 5, 1, 1, -1}, 0.001},
        LargeCensusCase{"NearTheTop", 90, INT32_MAX - 13, 2, 3, {1.0, 1.0005}, 1e-7, {10, 5, 1, 1, -1}, 0.001},
        LargeCensusCase{"FarApart", 64, INT32_MIN, int64_t(1) << 31, 2, {1.0, 2.0}, 0.01, {10, 5, 1, 1, -1}, 0.001}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each net is {source x, source y, goal x, goal y}, with length and bend count left at 0.
std::vector<CensusEntry> fan_entries(std::initializer_list<std::array<double, 4>> nets) {
    std::vector<CensusEntry> entries;
    for (const auto& n : nets) entries.push_back({0, 0, um(n[0], n[1]), um(n[2], n[3])});
    return entries;
}

}  // namespace

TEST(MatchBus, Fans) {
    BusFan fan;
    // Two nets are not enough for a fan; the same two with a third one are accepted. The axis is
    // the direction of the run, and the levels are the coordinates across it.
    EXPECT_FALSE(describe_fan(fan_entries({{0, 0, 5, 100}, {10, 0, 15, 100}}), fan));
    ASSERT_TRUE(describe_fan(fan_entries({{0, 0, 5, 100}, {10, 0, 15, 100}, {20, 0, 25, 100}}), fan));
    EXPECT_EQ(fan.axis, 1);
    EXPECT_EQ(fan.source, 0);
    EXPECT_EQ(fan.goal, 100);
    EXPECT_EQ(fan.source_levels, (std::vector<double>{0, 10, 20}));
    EXPECT_EQ(fan.goal_levels, (std::vector<double>{5, 15, 25}));
    // Sources above goals, crossing nets, a spread start line: no fan.
    EXPECT_FALSE(describe_fan(fan_entries({{0, 100, 5, 0}, {10, 100, 15, 0}, {20, 100, 25, 0}}), fan));
    EXPECT_FALSE(describe_fan(fan_entries({{0, 0, 25, 100}, {10, 0, 15, 100}, {20, 0, 5, 100}}), fan));
    EXPECT_FALSE(describe_fan(fan_entries({{0, 0, 5, 100}, {10, 0.01, 15, 100}, {20, 0, 25, 100}}), fan));
    // Along x, nets given out of order.
    ASSERT_TRUE(describe_fan(fan_entries({{0, 20, 50, 30}, {0, 0, 50, 10}, {0, 10, 50, 20}}), fan));
    EXPECT_EQ(fan.axis, 0);
    // Levels stay in the order in which the nets were given and are not sorted, so index j means
    // the same net in the entries, the fan and the plan.
    EXPECT_EQ(fan.source_levels, (std::vector<double>{20, 0, 10}));
}

TEST(MatchBus, RidePlan) {
    const auto entries = fan_entries({{0, 0, 5, 100}, {10, 0, 15, 100}, {20, 0, 25, 100}});
    BusFan fan;
    ASSERT_TRUE(describe_fan(entries, fan));
    const BendGeometry geometry{10, 5, 1, 1, -1};
    // A requested target of 0 leaves the choice to the plan. Net 0 goes from level 0 out to its
    // ride and back to 5 over a run of 100, so 2 * ride - 5 + 100 = 157.05 and the ride is 31.025.
    // The bends add nothing, as e = 10 - 2 * 5 = 0.
    const RidePlan plan = plan_ride(fan, entries, 0, 5, geometry, {}, GeometryContext{});
    ASSERT_TRUE(plan.ok) << plan.notes;
    EXPECT_DOUBLE_EQ(plan.target, 157.05);
    ASSERT_EQ(plan.rides.size(), 3u);
    EXPECT_DOUBLE_EQ(plan.rides[0], 31.025);
    EXPECT_DOUBLE_EQ(plan.rides[1], 41.025);
    EXPECT_DOUBLE_EQ(plan.rides[2], 51.025);
    // The net with the outermost ride gets the first lane, 7 from the source line, and the next
    // ones follow at 6.5. The goal side mirrors this from 100. With this nesting, the across legs
    // of inner nets do not cut the outer arms.
    EXPECT_EQ(plan.source_risers, (std::vector<double>{20, 13.5, 7}));
    EXPECT_EQ(plan.goal_risers, (std::vector<double>{80, 86.5, 93}));
    EXPECT_EQ(arm_points(fan, plan, 0, GeometryContext{}),
              um_points({{0, 0}, {0, 20}, {31.025, 20}, {31.025, 80}, {5, 80}, {5, 100}}));
    // An index past the last net gives an empty polyline.
    EXPECT_TRUE(arm_points(fan, plan, 3, GeometryContext{}).empty());

    // A larger requested target is kept (plus 0.05); gap 0 means 5.
    const RidePlan raised = plan_ride(fan, entries, 200, 0, geometry, {}, GeometryContext{});
    ASSERT_TRUE(raised.ok);
    EXPECT_DOUBLE_EQ(raised.target, 200.05);
    EXPECT_EQ(raised.source_risers, plan.source_risers);

    // The base lengths shorten the arm each net needs.
    const RidePlan based = plan_ride(fan, entries, 0, 5, geometry, {1, 2, 3}, GeometryContext{});
    ASSERT_TRUE(based.ok);
    EXPECT_DOUBLE_EQ(based.target, 158.05);
    // The target rises by 1, which is net 0's own base length, so its ride stays at 31.025.
    EXPECT_DOUBLE_EQ(based.rides[0], (5 + 158.05 - 1 - 100) / 2);

    // The base lengths must be empty or have one entry per net; one entry for three nets is
    // refused.
    RidePlan refused = plan_ride(fan, entries, 0, 5, geometry, {1}, GeometryContext{});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.notes, "ride_bus: fan does not describe this group");

    // The second net runs down inside the band of the up nets.
    BusFan band;
    // The levels keep their order, so this is still a fan. Only plan_ride refuses it, because the
    // net going from 6 to 5 lies between up nets that span 0 to 11.
    ASSERT_TRUE(describe_fan(fan_entries({{0, 0, 1, 100}, {6, 0, 5, 100}, {10, 0, 11, 100}}), band));
    refused = plan_ride(band, fan_entries({{0, 0, 1, 100}, {6, 0, 5, 100}, {10, 0, 11, 100}}), 0, 5, geometry, {}, {});
    EXPECT_EQ(refused.notes, "ride_bus: up/down groups share a transverse band");

    // Too short a run for three lanes at each end.
    BusFan short_fan;
    const auto short_entries = fan_entries({{0, 0, 5, 30}, {10, 0, 15, 30}, {20, 0, 25, 30}});
    ASSERT_TRUE(describe_fan(short_entries, short_fan));
    // The lanes would need 7, 13.5 and 20 from the source, and the goal lanes 23, 16.5 and 10 on a
    // run of 30, so the two blocks overlap. A refusal clears rides and risers but keeps the target
    // that was worked out.
    refused = plan_ride(short_fan, short_entries, 0, 5, geometry, {}, {});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.notes, "ride_bus: x budget exhausted (riser blocks overlap)");
    EXPECT_TRUE(refused.rides.empty() && refused.source_risers.empty() && refused.goal_risers.empty());
    EXPECT_GT(refused.target, 0);
}

// Lanes go to the up nets by ride, outermost (highest) first, then to the down nets, lowest ride first,
// whatever the order the nets are given in.
struct LaneCase {
    const char* name;
    std::vector<std::array<double, 4>> nets;
};

class MatchBusLanes : public testing::TestWithParam<LaneCase> {};

TEST_P(MatchBusLanes, OuterRidesTakeTheFirstLanes) {
    std::vector<CensusEntry> entries;
    for (const auto& n : GetParam().nets) entries.push_back({0, 0, um(n[0], n[1]), um(n[2], n[3])});
    BusFan fan;
    ASSERT_TRUE(describe_fan(entries, fan));
    const RidePlan plan = plan_ride(fan, entries, 0, 5, {10, 5, 1, 1, -1}, {}, GeometryContext{});
    ASSERT_TRUE(plan.ok) << plan.notes;
    const std::size_t n = entries.size();
    // A net with equal levels counts as an up net.
    auto up = [&](std::size_t j) { return fan.goal_levels[j] >= fan.source_levels[j]; };
    std::vector<std::size_t> lanes(n);
    for (std::size_t j = 0; j < n; j++) lanes[j] = j;
    // Rebuilds the lane order from the planned rides alone, so the check does not depend on the
    // input order. For down nets the outermost ride is the lowest one, hence the reversed
    // comparison.
    std::stable_sort(lanes.begin(), lanes.end(), [&](std::size_t a, std::size_t b) {
        if (up(a) != up(b)) return up(a);
        return up(a) ? plan.rides[a] > plan.rides[b] : plan.rides[a] < plan.rides[b];
    });
    for (std::size_t lane = 0; lane < n; lane++) {
        const std::size_t j = lanes[lane];
        EXPECT_DOUBLE_EQ(plan.source_risers[j], fan.source + 7.0 + double(lane) * 6.5) << "net " << j;
        EXPECT_DOUBLE_EQ(plan.goal_risers[j], fan.goal - 7.0 - double(lane) * 6.5) << "net " << j;
    }
}

// In BothShuffled the up nets come first: the net from 30 takes 7 and the net from 20 takes 13.5.
// Then follow the down nets, the one from 0 at 20 and the one from 10 at 26.5.
INSTANTIATE_TEST_SUITE_P(
    Fans, MatchBusLanes,
    testing::Values(LaneCase{"UpInOrder", {{0, 0, 5, 100}, {10, 0, 15, 100}, {20, 0, 25, 100}}},
                    LaneCase{"UpShuffled", {{10, 0, 15, 100}, {20, 0, 25, 100}, {0, 0, 5, 100}, {30, 0, 35, 100}}},
                    LaneCase{"DownInOrder", {{10, 0, 5, 100}, {20, 0, 15, 100}, {30, 0, 25, 100}}},
                    LaneCase{"DownShuffled", {{30, 0, 25, 100}, {10, 0, 5, 100}, {20, 0, 15, 100}}},
                    LaneCase{"BothShuffled", {{20, 0, 25, 100}, {0, 0, -5, 100}, {30, 0, 35, 100}, {10, 0, 5, 100}}},
                    LaneCase{"AlongX", {{0, 20, 50, 30}, {0, 0, 50, 10}, {0, 10, 50, 20}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A fan whose rides fall between grid points: the target is raised by the eighth of the grid that puts the
// rides closest to the grid.
TEST(MatchBus, TargetTunedToTheGrid) {
    const auto entries = fan_entries({{0, 0, 5, 100}, {10, 0, 15, 100}, {20, 0, 25, 100}});
    BusFan fan;
    ASSERT_TRUE(describe_fan(entries, fan));
    const GeometryContext coarse = grid_of(10000);  // 0.1
    const RidePlan plan = plan_ride(fan, entries, 0, 5, {10, 5, 1, 1, -1}, {}, coarse);
    ASSERT_TRUE(plan.ok);
    // 157.05 gives rides at .025 from the grid; raising by 0.15 of the target moves them by 0.075 to .1.
    EXPECT_NEAR(plan.target, 157.05 + 0.15, 1e-9);
    // std::remainder measures to the nearest multiple, so a ride just below a grid point also
    // reads as close to 0, where fmod would give almost 0.1.
    for (double ride : plan.rides) EXPECT_NEAR(std::remainder(ride, 0.1), 0, 1e-9);
}

// The raise of the target against the least worst rounding error of the rides over the 16 raises, every
// error taken net by net from nearest(ride / grid): fans whose sizes leave partial blocks, with rides at
// exact half-way points of the grid (ties between raises), down nets and both groups.
struct RaiseCase {
    const char* name;
    std::size_t nets;
    double pitch;
    // Goal level minus source level, before the small offsets. Negative values make every net run
    // down; with split set, the sign is turned for the first half only.
    double shift;
    // Level offsets 0, step, ... 12 step, net by net.
    double step;
    // Down nets below up nets.
    bool split;
    int64_t grid;
    double index;
    // Added to every level, and to the source level of the last net.
    double origin = 0;
    double last = 0;
};

class MatchBusRaise : public testing::TestWithParam<RaiseCase> {};

TEST_P(MatchBusRaise, LeastWorstRoundingError) {
    const RaiseCase& c = GetParam();
    // Along y, with room for every lane at both ends; with split set the first half runs down, the rest
    // (1000 higher) up.
    const double run = 20 + 15 * double(c.nets);
    std::vector<CensusEntry> entries;
    for (std::size_t i = 0; i < c.nets; i++) {
        const bool down = c.split && i < c.nets / 2;
        // The products modulo 13 and 11 scatter the offsets from net to net, so the rides have
        // different rounding errors. The offsets are small against the pitch, which keeps the nets
        // from crossing.
        const double source = c.origin + double(i) * c.pitch + c.step * double((i * 7) % 13) +
                              (c.split && !down ? 1000 : 0) + (i + 1 == c.nets ? c.last : 0);
        const double goal = source + (down ? -c.shift : c.shift) + c.step * double((i * 5) % 11);
        entries.push_back({0, 0, um(source, 0), um(goal, run)});
    }
    BusFan fan;
    ASSERT_TRUE(describe_fan(entries, fan));
    const BendGeometry geometry{10, 5, c.index, c.index, -1};
    // Grid 0 turns the tuning off and yields the target from which the raises are counted.
    const RidePlan untuned = plan_ride(fan, entries, 0, 5, geometry, {}, grid_of(0));
    const RidePlan plan = plan_ride(fan, entries, 0, 5, geometry, {}, grid_of(c.grid));
    ASSERT_TRUE(untuned.ok && plan.ok) << plan.notes;

    const double grid = from_database(c.grid);
    const double bends = 4 * geometry.excess();
    int best = 0;
    double best_error = 0;
    // With index 1, a raise of the target moves a ride by half as much, so 16 raises of an eighth
    // of the grid sweep the rides over one whole grid step.
    for (int step = 0; step < 16; step++) {
        const double length = untuned.target + step * grid / 8;
        // What remains for the two legs across the run, after the bends and the run itself are
        // taken off and the index divided out. The 0.0 is the place of a base length, which these
        // fans do not have.
        const double side = (length - 0.0 - bends - (fan.goal - fan.source) * c.index) / c.index;
        double worst = 0;
        for (std::size_t j = 0; j < c.nets; j++) {
            const double src = fan.source_levels[j], dst = fan.goal_levels[j];
            // An up net rides above both levels, so 2 * ride - src - dst = side. A down net rides
            // below them and the sign of side turns.
            const double ride = (src + dst + (dst >= src ? 1.0 : -1.0) * side) * 0.5;
            // Moving a ride changes both of its across legs, so the length error is twice the
            // shift times the index.
            worst = std::max(worst, 2 * c.index * std::fabs(grid * nearest(ride / grid) - ride));
        }
        // The strict comparison keeps the smallest raise on a tie.
        if (step == 0 || worst < best_error) {
            best = step;
            best_error = worst;
        }
    }
    // The comparison is exact, so another raise fails even if its rides are nearly as close to the
    // grid.
    EXPECT_EQ(plan.target, untuned.target + best * grid / 8) << "raise " << best;
}

// Near 6e12 adjacent doubles are about 0.001 apart, as much as the grid of that case.
// LastNetOffGrid moves one net by a quarter of the grid, so a result that leaves out the last net
// can differ. Index 1.4 gives e = 10 - 14 = -4, so there the bends term is not zero.
INSTANTIATE_TEST_SUITE_P(
    Fans, MatchBusRaise,
    testing::Values(RaiseCase{"OneBlock", 5, 10, 37, 0.001, false, 100, 1.0},
                    RaiseCase{"OneBlockAndOne", 9, 10, 37, 0.001, false, 100, 1.0},
                    RaiseCase{"LastNetOffGrid", 11, 10, 37, 0.001, false, 100, 1.0, 0, 0.00025},
                    RaiseCase{"FarFromTheOrigin", 12, 10, 37, 0.001, false, 100, 1.0, 6e12},
                    RaiseCase{"OddBlocks", 23, 10, 37, 0.001, false, 100, 1.0},
                    RaiseCase{"HalfUnits", 31, 7.5, -41, 0.0005, false, 100, 1.0},
                    RaiseCase{"CoarseGrid", 17, 10, 12, 0.013, false, 10000, 1.0},
                    RaiseCase{"WeightedSides", 45, 13.001, 20, 0.00001, false, 500, 1.4},
                    RaiseCase{"BothGroups", 26, 10, 30, 0.001, true, 100, 1.0},
                    RaiseCase{"ManyBlocks", 301, 6.5, 25, 0.0035, false, 100, 1.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
