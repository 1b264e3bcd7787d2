/*
 * Checks the exact outlines that the shape builders return, in integer database units. Most tests
 * are tables: a row holds the arguments and the expected geometry, a parametrized fixture passes
 * one row at a time to the test body, and the row's name becomes the test's name. An empty
 * expectation stands for a builder that gives nothing, a null pointer for a single shape and an
 * empty list for a set. The vernier and out-of-range tests call the builders directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "geometry/rectangle.h"
#include "geometry/shapes.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {

constexpr int64_t U = 100000;  // one user unit

// Exact rings: no snapping.
class ShapesTest : public GeometryTest<1> {
protected:
    ErrorHandler error;
};

const Rectangle& as_rectangle(const std::shared_ptr<Structure>& s) {
    EXPECT_EQ(s->kind, RectangleKind);
    return static_cast<const Rectangle&>(*s);
}

const Polygon& as_polygon(const std::shared_ptr<Structure>& s) {
    EXPECT_EQ(s->kind, PolygonKind);
    return static_cast<const Polygon&>(*s);
}

// One row serves the cross and the taper. The cross reads only widths[0], so its rows leave the
// second width at 0.
struct RingCase {
    const char* name;
    int64_t length;
    IntPair widths;
    Ring ring;  // empty: no shape
};

class CrossShape : public ShapesTest, public ::testing::WithParamInterface<RingCase> {};

// Rings are compared vertex by vertex, so the starting vertex and the direction of travel count as
// well as the outline.
TEST_P(CrossShape, Ring) {
    const RingCase& c = GetParam();
    const auto cross = make_cross(c.length, c.widths[0], context);
    if (c.ring.empty()) {
        EXPECT_EQ(cross, nullptr);
    } else {
        ASSERT_NE(cross, nullptr);
        EXPECT_EQ(cross->vertices, c.ring);
    }
}

// The length is the reach of an arm from the centre, and the width is halved in integers. A width
// of 4U halves to 2U, which a length of 2U does not exceed, so there is no shape; a width of 1
// halves to 0. The odd width 5 halves to 2, so those arms are 4 wide.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrossShape,
    ::testing::Values(RingCase{"ArmsAsWideAsLong", 2 * U, {4 * U, 0}, {}},
                      RingCase{"ZeroHalfWidth", U, {1, 0}, {}}, RingCase{"NegativeLength", -U, {U, 0}, {}},
                      RingCase{"Cross", 10 * U, {2 * U, 0},
                               {{-10 * U, -U}, {-U, -U}, {-U, -10 * U}, {U, -10 * U}, {U, -U}, {10 * U, -U},
                                {10 * U, U}, {U, U}, {U, 10 * U}, {-U, 10 * U}, {-U, U}, {-10 * U, U}}},
                      RingCase{"OddWidth", 10, {5, 0}, {{-10, -2}, {-2, -2}, {-2, -10}, {2, -10}, {2, -2}, {10, -2},
                                                        {10, 2}, {2, 2}, {2, 10}, {-2, 10}, {-2, 2}, {-10, 2}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class LinearTaper : public ShapesTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(LinearTaper, Ring) {
    const RingCase& c = GetParam();
    const auto taper = make_linear_taper(c.length, c.widths, context);
    if (c.ring.empty()) {
        EXPECT_EQ(taper, nullptr);
    } else {
        ASSERT_NE(taper, nullptr);
        EXPECT_EQ(taper->vertices, c.ring);
    }
}

// Half of each width lies on either side of the axis: U / 2 halves to 25000, the odd width 3 to 1.
// One zero width merges the two corners of that end into a single vertex; two zero widths leave no
// shape.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinearTaper,
    ::testing::Values(
        RingCase{"Straight", 10 * U, {U / 2, U / 2}, {{0, -25000}, {10 * U, -25000}, {10 * U, 25000}, {0, 25000}}},
        RingCase{"Triangle", 10 * U, {0, U}, {{0, 0}, {10 * U, -U / 2}, {10 * U, U / 2}}},
        RingCase{"PointedEnd", 10 * U, {U, 0}, {{0, -U / 2}, {10 * U, 0}, {0, U / 2}}},
        RingCase{"OddWidths", 10 * U, {3, 3}, {{0, -1}, {10 * U, -1}, {10 * U, 1}, {0, 1}}},
        RingCase{"ZeroWidths", 10 * U, {0, 0}, {}}, RingCase{"ZeroLength", 0, {U, U}, {}},
        RingCase{"NegativeWidth", 10 * U, {-U, U}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A marker whose index is a multiple of major_steps gets major_length, one at a multiple of
// medium_steps medium_length, and the others minor_length. A step count of 0 switches that kind
// off.
struct RulerCase {
    const char* name;
    int32_t num_markers, major_steps, medium_steps;
    int64_t major_length, medium_length, minor_length;
    // (x, marker length) per marker.
    std::vector<std::pair<int64_t, int64_t>> markers;
};

class Ruler : public ShapesTest, public ::testing::WithParamInterface<RulerCase> {};

TEST_P(Ruler, Markers) {
    const RulerCase& c = GetParam();
    for (const bool triangular : {false, true}) {
        const Structures markers = make_ruler(10 * U, c.num_markers, c.major_steps, c.medium_steps, c.major_length,
                                              c.medium_length, c.minor_length, U / 2, triangular, context, error);
        ASSERT_EQ(markers.size(), c.markers.size());
        for (std::size_t i = 0; i < markers.size(); i++) {
            const auto [x, length] = c.markers[i];
            if (triangular) {
                // The tip is on the baseline and the triangle widens to U / 2 at its full length,
                // while a rectangle stands on the baseline and is centred at half its length.
                EXPECT_EQ(as_polygon(markers[i]).vertices, (Ring{{x, 0}, {x + U / 4, length}, {x - U / 4, length}}));
            } else {
                const Rectangle& r = as_rectangle(markers[i]);
                EXPECT_EQ(r.center, (IntPoint{x, length / 2}));
                EXPECT_EQ(r.size, (IntPoint{U / 2, length}));
            }
        }
    }
}

std::vector<std::pair<int64_t, int64_t>> default_ruler() {
    std::vector<std::pair<int64_t, int64_t>> markers;
    for (int64_t i = 0; i <= 10; i++) markers.push_back({i * 10 * U, i % 10 == 0 ? 2 * U : i == 5 ? 3 * U / 2 : U});
    return markers;
}

// Indices 0 and 10 are multiples of both step counts and take the major length. When that length
// is negative they are dropped instead of falling back to the medium one. A dropped marker does
// not move the others.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ruler,
    ::testing::Values(
        RulerCase{"Default", 11, 10, 5, 2 * U, 3 * U / 2, U, default_ruler()},
        RulerCase{"MinorOnly", 3, 0, 0, 2 * U, 3 * U / 2, U, {{0, U}, {10 * U, U}, {20 * U, U}}},
        RulerCase{"NoMarkers", 0, 10, 5, 2 * U, 3 * U / 2, U, {}},
        RulerCase{"NegativeMajorLeavesGaps", 11, 10, 5, -U, 3 * U / 2, U,
                  [] {
                      auto m = default_ruler();
                      m.pop_back();
                      m.erase(m.begin());
                      return m;
                  }()},
        RulerCase{"NegativeMinorLength", 11, 10, 5, -2 * U, -3 * U / 2, -U, {}},
        RulerCase{"OnlyLongMarkers", 11, 10, 5, 2 * U, 3 * U / 2, -U,
                  {{0, 2 * U}, {50 * U, 3 * U / 2}, {100 * U, 2 * U}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ShapesTest, RulerWithoutWidth) {
    EXPECT_TRUE(make_ruler(10 * U, 11, 10, 5, U, U, U, 1, false, context, error).empty());
}

TEST_F(ShapesTest, VernierScale) {
    // Ten divisions need eleven markers on each scale. The secondary pitch is 9/10 of the main
    // one, so secondary marker 10 lines up with main marker 9 at 90U.
    const VernierMarkers scale = make_vernier_scale(10 * U, 10, 5 * U, U, 0, false, context, error);
    ASSERT_EQ(scale.main.size(), 11u);
    ASSERT_EQ(scale.secondary.size(), 11u);
    for (int64_t k = 0; k <= 10; k++) {
        EXPECT_EQ(as_rectangle(scale.main[k]).center, (IntPoint{k * 10 * U, 250000}));
        EXPECT_EQ(as_rectangle(scale.secondary[k]).center, (IntPoint{k * 9 * U, -250000}));
        EXPECT_EQ(as_rectangle(scale.secondary[k]).size, (IntPoint{U, 5 * U}));
    }

    // A negative gap makes the scales overlap; triangles point at the gap.
    const VernierMarkers overlapping = make_vernier_scale(10 * U, 10, 5 * U, U, -2 * U, true, context, error);
    // Half of the gap goes to each side: with -2U the main tips drop to -U and the secondary tips
    // rise to U, and the bases lie 5U behind them, at 4U and -4U.
    EXPECT_EQ(as_polygon(overlapping.main[0]).vertices, (Ring{{0, -U}, {U / 2, 4 * U}, {-U / 2, 4 * U}}));
    EXPECT_EQ(as_polygon(overlapping.secondary[1]).vertices,
              (Ring{{9 * U, U}, {9 * U - U / 2, -4 * U}, {9 * U + U / 2, -4 * U}}));
    // Secondary pitch rounds per marker: 3 * (2 / 3) = 2 exactly, 1 * (2 / 3) rounds to 1.
    const VernierMarkers thirds = make_vernier_scale(1, 3, 5, 2, 0, false, context, error);
    EXPECT_EQ(as_rectangle(thirds.secondary[1]).center.x, 1);
    // Rounding the pitch to 1 before multiplying would put this marker at 3.
    EXPECT_EQ(as_rectangle(thirds.secondary[3]).center.x, 2);

    // A single division would give a secondary pitch of 10U * 0 / 1 = 0. That, a zero unit and a
    // width of 1 each give two empty scales without an error.
    for (const auto& empty : {make_vernier_scale(10 * U, 1, 5 * U, U, 0, false, context, error),
                              make_vernier_scale(0, 10, 5 * U, U, 0, false, context, error),
                              make_vernier_scale(10 * U, 10, 5 * U, 1, 0, false, context, error)}) {
        EXPECT_TRUE(empty.main.empty());
        EXPECT_TRUE(empty.secondary.empty());
    }
    EXPECT_TRUE(error.ok());
}

// A marker whose position or moved outline leaves the coordinate range refuses the whole scale; before, the
// position wrapped around or the marker stayed at the origin.
TEST_F(ShapesTest, ScalesOutOfRange) {
    // This is 2^62, so the marker at index 2 would lie at 2^63, one more than INT64_MAX.
    const int64_t huge = int64_t(4) << 60;
    for (const bool triangular : {false, true}) {
        ErrorHandler ruler_error;
        EXPECT_TRUE(make_ruler(huge, 5, 0, 0, 0, 0, U, U, triangular, context, ruler_error).empty());
        EXPECT_EQ(ruler_error.message, "'unit' is out of range.");
        EXPECT_EQ(ruler_error.kind, ErrorKind::value);
        // The last position fits, the marker moved there does not.
        ErrorHandler edge_error;
        // Index 2 lies at 2 * (INT64_MAX / 2) = INT64_MAX - 1, and half the marker's width, 50000,
        // no longer fits beyond it.
        EXPECT_TRUE(make_ruler(INT64_MAX / 2, 3, 0, 0, 0, 0, U, U, triangular, context, edge_error).empty());
        EXPECT_FALSE(edge_error.ok());
        ErrorHandler vernier_error;
        const VernierMarkers scale = make_vernier_scale(huge, 3, U, U, 0, triangular, context, vernier_error);
        EXPECT_TRUE(scale.main.empty() && scale.secondary.empty());
        EXPECT_EQ(vernier_error.message, "'unit' is out of range.");
    }
}

// An empty ring selects the comparison by centre, any other ring the comparison by vertices.
struct MmiPort {
    IntPoint center;  // rectangles
    Ring ring;        // tapered ports
};

struct MmiCase {
    const char* name;
    int64_t length;
    IntPair counts, tapered_widths, separations;
    bool body;
    std::vector<MmiPort> ports;
};

class Mmi : public ShapesTest, public ::testing::WithParamInterface<MmiCase> {};

TEST_P(Mmi, Structures) {
    const MmiCase& c = GetParam();
    const Structures s =
        make_mmi(c.length, 4 * U, c.counts, {U, U}, {U / 2, U / 2}, c.tapered_widths, c.separations, context);
    // The body comes first when there is one, then the left ports from bottom to top, then the
    // right ones; k follows that order.
    ASSERT_EQ(s.size(), c.ports.size() + (c.body ? 1 : 0));
    std::size_t k = 0;
    if (c.body) {
        EXPECT_EQ(as_rectangle(s[0]).center, (IntPoint{0, 0}));
        EXPECT_EQ(as_rectangle(s[0]).size, (IntPoint{c.length, 4 * U}));
        k = 1;
    }
    for (const MmiPort& port : c.ports) {
        if (port.ring.empty()) {
            EXPECT_EQ(as_rectangle(s[k]).center, port.center);
            EXPECT_EQ(as_rectangle(s[k]).size, (IntPoint{U, U / 2}));
        } else {
            EXPECT_EQ(as_polygon(s[k]).vertices, port.ring);
            EXPECT_GT(ring_signed_area(port.ring), 0);
        }
        k++;
    }
}

const int64_t third = 133333;  // llround(400000 / 3)

// A separation of 0 spreads the ports over the body width, 4U divided by the count: two ports lie
// at plus and minus U. Rectangles touch the body's end at 500000, so their centres are at 550000.
// A taper has the port width outside and the tapered width at the body. With the odd separation 3
// the ports are at -1 and -1 + 3 = 2, which keeps their distance exact.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mmi,
    ::testing::Values(
        MmiCase{"TwoByTwo", 10 * U, {2, 2}, {U / 2, U / 2}, {0, 0}, true,
                {{{-550000, -U}}, {{-550000, U}}, {{550000, -U}}, {{550000, U}}}},
        MmiCase{"OneByThree", 10 * U, {1, 3}, {U / 2, U / 2}, {0, 0}, true,
                {{{-550000, 0}}, {{550000, -third}}, {{550000, 0}}, {{550000, third}}}},
        MmiCase{"Tapered", 10 * U, {1, 1}, {U, U}, {0, 0}, true,
                {{{}, {{-600000, -25000}, {-500000, -50000}, {-500000, 50000}, {-600000, 25000}}},
                 {{}, {{600000, 25000}, {500000, 50000}, {500000, -50000}, {600000, -25000}}}}},
        MmiCase{"TaperedPair", 10 * U, {2, 0}, {U, U}, {0, 0}, true,
                {{{}, {{-600000, -125000}, {-500000, -150000}, {-500000, -50000}, {-600000, -75000}}},
                 {{}, {{-600000, 75000}, {-500000, 50000}, {-500000, 150000}, {-600000, 125000}}}}},
        MmiCase{"NoBody", 0, {2, 0}, {U / 2, U / 2}, {0, 0}, false, {{{-50000, -U}}, {{-50000, U}}}},
        MmiCase{"Separations", 10 * U, {2, 2}, {U / 2, U / 2}, {U, 2 * U}, true,
                {{{-550000, -U / 2}}, {{-550000, U / 2}}, {{550000, -U}}, {{550000, U}}}},
        MmiCase{"OddSeparation", 10 * U, {2, 0}, {U / 2, U / 2}, {3, 0}, true, {{{-550000, -1}}, {{-550000, 2}}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
