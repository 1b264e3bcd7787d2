/*
 * Tests the Circle structure, which also covers ellipses, rings and sectors, from construction to
 * storage. Cases build a circle through make_circle and compare its outline, measures, bounds,
 * slices and transforms with hand-computed values or with the polygon from to_polygon. Further
 * tests cover equality, keys, cloning, SVG and text output, and the LMX and JSON records with
 * faulty input. Fixtures based on CircleTest share the inherited context and error, and some tests
 * change that context before asking for an outline. The registry samples at the end supply circles
 * to code outside these tests.
 */
#include <gtest/gtest.h>

#include "lmx_test_util.h"
#include "registry_samples.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/properties.h"
#include "geometry/boolean.h"
#include "geometry/circle.h"
#include "storage/record_helpers.h"
#include "geometry_test_util.h"
#include "storage/lmx_stream.h"

using namespace lumo;

namespace {

constexpr int64_t U = 100000;  // one user unit

// The defaults give a full disc at the origin: a zero inner radius makes no hole, and the sector
// {0, 0} means the whole turn, not an empty one.
std::shared_ptr<Circle> make_circle(IntPoint radius, IntPoint inner = {0, 0}, IntPoint center = {0, 0},
                                    DoublePoint sector = {0, 0}, double rotation = 0, uint32_t min_evals = 0) {
    return std::make_shared<Circle>(radius, inner, center, sector, rotation, min_evals);
}

class CircleTest : public GeometryTest<100> {};

struct CountCase {
    const char* name;
    IntPoint radius;
    IntPoint inner;
    DoublePoint sector;
    uint32_t min_evals;
    int64_t tolerance;
    // Counts the centre vertex too when a sector has no inner radius; a ring sector counts both of
    // its arcs here, as it is one closed outline.
    std::size_t outer_count;
    // Zero means that the outline must have no hole at all.
    std::size_t hole_count;
};

class CircleOutlineCount : public ::testing::TestWithParam<CountCase> {
protected:
};

TEST_P(CircleOutlineCount, FollowsToleranceAndMinimum) {
    // This fixture does not derive from CircleTest, so the test sets up its own context and error
    // handler.
    GeometryContext context;
    const CountCase& c = GetParam();
    context.grid = 1;
    context.tolerance = c.tolerance;
    ErrorHandler error;
    const Polygon outline = make_circle(c.radius, c.inner, {0, 0}, c.sector, 0, c.min_evals)->to_polygon(context, error);
    EXPECT_EQ(outline.vertices.size(), c.outer_count);
    if (c.hole_count == 0) {
        EXPECT_TRUE(outline.holes.empty());
    } else {
        ASSERT_EQ(outline.holes.size(), 1u);
        EXPECT_EQ(outline.holes[0].size(), c.hole_count);
    }
    EXPECT_TRUE(error.ok());
}

// The full-turn counts fit pi / acos(1 - tolerance / radius): radius 10 U gives 99.3 at tolerance
// 500 and 222.1 at 100, and the inner radius 5 U gives 70.2. The half disc has 50 arc points plus
// the centre, 51. min_evals is a lower bound on points per arc: 120 gives 121 with the centre,
// while 10 leaves 99 as it is. The tiny shapes, whose radius is below the tolerance, still get 3
// vertices.
INSTANTIATE_TEST_SUITE_P(
    Cases, CircleOutlineCount,
    ::testing::Values(CountCase{"radius_10", {10 * U, 10 * U}, {}, {}, 0, 500, 99, 0},
                      CountCase{"radius_1", {U, U}, {}, {}, 0, 500, 31, 0},
                      CountCase{"finer_tolerance", {10 * U, 10 * U}, {}, {}, 0, 100, 222, 0},
                      CountCase{"ellipse_uses_larger_axis", {10 * U, 2 * U}, {}, {}, 0, 500, 99, 0},
                      CountCase{"ring", {10 * U, 10 * U}, {5 * U, 5 * U}, {}, 0, 500, 99, 70},
                      CountCase{"half_disc_arc_and_centre", {10 * U, 10 * U}, {}, {0, 180}, 0, 500, 51, 0},
                      CountCase{"quarter_ring_two_arcs", {10 * U, 10 * U}, {5 * U, 5 * U}, {0, 90}, 0, 500, 25 + 18, 0},
                      CountCase{"min_evals_raises", {10 * U, 10 * U}, {5 * U, 5 * U}, {}, 200, 500, 200, 200},
                      CountCase{"min_evals_raises_arc", {10 * U, 10 * U}, {}, {0, 180}, 120, 500, 121, 0},
                      CountCase{"min_evals_below_computed", {10 * U, 10 * U}, {}, {}, 10, 500, 99, 0},
                      CountCase{"tiny_full", {300, 300}, {}, {}, 0, 500, 3, 0},
                      CountCase{"tiny_arc", {300, 300}, {}, {0, 90}, 0, 500, 3, 0},
                      CountCase{"negative_inner_is_no_hole", {10 * U, 10 * U}, {-5 * U, -5 * U}, {}, 0, 500, 99, 0},
                      CountCase{"one_zero_inner_is_no_hole", {10 * U, 10 * U}, {5 * U, 0}, {}, 0, 500, 99, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CircleTest, OutlinePlacementAndBounds) {
    const auto c = make_circle({10 * U, 10 * U}, {}, {-3 * U, 4 * U});
    const Polygon outline = c->to_polygon(context, error);
    ASSERT_EQ(outline.vertices.size(), 99u);
    // The outline starts at angle zero, one radius to the right of the centre: -3 U + 10 U = 7 U.
    EXPECT_EQ(outline.vertices[0], (IntPoint{7 * U, 4 * U}));
    // Centre plus and minus radius, so x runs from -13 U to 7 U and y from -6 U to 14 U.
    EXPECT_EQ(c->bounds(context, error), (IntBox{{-13 * U, -6 * U}, {7 * U, 14 * U}}));
    EXPECT_GT(outline.area(context, error), 0);

    // The half disc: arc from (r, 0) to (-r, 0), then the centre.
    const Polygon half = make_circle({10 * U, 10 * U}, {}, {U, 0}, {0, 180})->to_polygon(context, error);
    ASSERT_EQ(half.vertices.size(), 51u);
    EXPECT_EQ(half.vertices.front(), (IntPoint{11 * U, 0}));
    // Index 49 is the last of the 50 arc points: U - 10 U = -9 U.
    EXPECT_EQ(half.vertices[49], (IntPoint{-9 * U, 0}));
    EXPECT_EQ(half.vertices.back(), (IntPoint{U, 0}));
}

TEST_F(CircleTest, OutlineIsCachedUntilTheCircleChanges) {
    auto c = make_circle({10 * U, 10 * U});
    EXPECT_EQ(c->to_polygon(context, error).vertices.size(), 99u);
    // The context is not part of what invalidates the cache, so a new tolerance shows only once
    // the circle itself changes.
    context.tolerance = 100;
    EXPECT_EQ(c->to_polygon(context, error).vertices.size(), 99u);  // the cached outline stays
    // Setting the centre drops the cached outline; the rebuild then picks up the tolerance of 100
    // set above, hence 222 vertices.
    c->set_center({U, U});
    const Polygon moved = c->to_polygon(context, error);
    EXPECT_EQ(moved.vertices.size(), 222u);
    EXPECT_EQ(moved.vertices[0], (IntPoint{11 * U, U}));
    c->translate({U, 0}, context, error);
    EXPECT_EQ(c->to_polygon(context, error).vertices[0], (IntPoint{12 * U, U}));
    // 300 exceeds the 222 points that the tolerance asks for, so the minimum decides. A stale
    // outline would still show 222.
    c->set_min_evals(300);
    EXPECT_EQ(c->to_polygon(context, error).vertices.size(), 300u);
    // The setter orders the angles as the constructor does. The quarter then has 300 arc points
    // plus the centre, 301.
    c->set_sector({90, 0});
    EXPECT_EQ(c->sector, (DoublePoint{0, 90}));
    EXPECT_EQ(c->to_polygon(context, error).vertices.size(), 301u);

    // The copy carries the circle's properties as they are now.
    c->properties = make_properties();
    c->properties->entries["k"] = {int64_t(1)};
    const Polygon with_properties = c->to_polygon(context, error);
    ASSERT_TRUE(with_properties.properties);
    EXPECT_EQ(*with_properties.properties, *c->properties);
    // Equal content but a different object: editing the polygon's properties must not reach the
    // circle.
    EXPECT_NE(with_properties.properties, c->properties);
}

TEST_F(CircleTest, ConstructorOrdersSector) {
    EXPECT_EQ(make_circle({U, U}, {}, {}, {180, 0})->sector, (DoublePoint{0, 180}));
    // Angles are swapped into rising order but not brought into 0 to 360: {-10, -50} becomes {-50,
    // -10}.
    EXPECT_EQ(make_circle({U, U}, {}, {}, {-10, -50})->sector, (DoublePoint{-50, -10}));
}

struct MeasureCase {
    const char* name;
    IntPoint radius;
    IntPoint inner;
    DoublePoint sector;
    Int128 area;
    int64_t perimeter;
};

// CircleTest already brings in gtest's Test base, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class CircleMeasures : public CircleTest, public ::testing::WithParamInterface<MeasureCase> {};

TEST_P(CircleMeasures, ClosedFormulas) {
    const MeasureCase& m = GetParam();
    const auto c = make_circle(m.radius, m.inner, {}, m.sector);
    EXPECT_EQ(c->area(context, error), m.area);
    EXPECT_EQ(c->perimeter(context, error), m.perimeter);
    // The closed formulas stay within the discretisation error of the outline.
    const Polygon outline = c->to_polygon(context, error);
    // A 99-gon with its corners on the circle has about 0.07 percent less area than the disc,
    // which fits the 0.1 percent allowed here.
    EXPECT_NEAR(double(outline.area(context, error)), double(m.area), 1e-3 * double(m.area));
    EXPECT_NEAR(double(outline.perimeter(context, error)), double(m.perimeter), 1e-3 * double(m.perimeter));
}

// The areas are truncated and the perimeters rounded to the nearest unit. The disc's
// 3141592653589.79 ends in 589, while the half disc's perimeter, pi * 10 U plus two straight
// radii, is 5141592.65 and becomes 5141593. The ring's perimeter adds both circles, 2 * pi * 15 U
// = 9424778.
INSTANTIATE_TEST_SUITE_P(
    Cases, CircleMeasures,
    ::testing::Values(MeasureCase{"disc", {10 * U, 10 * U}, {}, {}, Int128(3141592653589), 6283185},
                      MeasureCase{"half_disc", {10 * U, 10 * U}, {}, {0, 180}, Int128(1570796326794), 5141593},
                      MeasureCase{"ring", {10 * U, 10 * U}, {5 * U, 5 * U}, {}, Int128(2356194490192), 9424778},
                      // A negative inner radius is no hole, in the measures as in the outline.
                      MeasureCase{"negative_inner", {10 * U, 10 * U}, {-5 * U, -5 * U}, {}, Int128(3141592653589), 6283185},
                      MeasureCase{"mixed_sign_inner", {10 * U, 10 * U}, {-5 * U, 3 * U}, {}, Int128(3141592653589), 6283185},
                      MeasureCase{"negative_inner_sector", {10 * U, 10 * U}, {-5 * U, -5 * U}, {0, 180}, Int128(1570796326794), 5141593}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CircleTest, EllipseSectorMeasuresUseTheOutline) {
    const auto c = make_circle({10 * U, 5 * U}, {}, {}, {0, 90});
    const Polygon outline = c->to_polygon(context, error);
    // Exact equality, not nearness, ties the measures of an elliptical sector to the outline's
    // vertices; a separate formula would differ by the discretisation error.
    EXPECT_EQ(c->area(context, error), outline.area(context, error));
    EXPECT_EQ(c->perimeter(context, error), outline.perimeter(context, error));
}

struct BoundsCase {
    const char* name;
    IntPoint radius;
    DoublePoint sector;
    double rotation;
    IntBox expected;
};

class CircleBounds : public CircleTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(CircleBounds, Box) {
    const BoundsCase& b = GetParam();
    EXPECT_EQ(make_circle(b.radius, {}, {U, U}, b.sector, b.rotation)->bounds(context, error), b.expected);
}

// The centre is (U, U). A quarter turn swaps the half extents 2 U and U, giving x from 0 to 2 U
// and y from -U to 3 U, and -270 degrees must give the same box. The quarter sector's box starts
// at the centre, since the centre is a corner of the shape.
INSTANTIATE_TEST_SUITE_P(
    Cases, CircleBounds,
    ::testing::Values(BoundsCase{"ellipse", {2 * U, U}, {}, 0, {{-U, 0}, {3 * U, 2 * U}}},
                      BoundsCase{"ellipse_quarter_turn", {2 * U, U}, {}, 90, {{0, -U}, {2 * U, 3 * U}}},
                      BoundsCase{"ellipse_minus_three_quarters", {2 * U, U}, {}, -270, {{0, -U}, {2 * U, 3 * U}}},
                      BoundsCase{"ellipse_half_turn", {2 * U, U}, {}, 180, {{-U, 0}, {3 * U, 2 * U}}},
                      BoundsCase{"quarter_sector", {2 * U, 2 * U}, {0, 90}, 0, {{U, U}, {3 * U, 3 * U}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CircleTest, OtherShapesTakeTheExactBounds) {
    // At 45 degrees the half extent is the same on both axes: sqrt((2^2 + 1^2) / 2) = sqrt(2.5)
    // user units, or 158114 after rounding.
    const auto c = make_circle({2 * U, U}, {}, {U, U}, {}, 45);
    // Taken before the first to_polygon call, so no cached outline exists that the bounds could
    // come from.
    const IntBox box = c->bounds(context, error);
    const auto half = std::llround(std::sqrt(2.5) * U);  // exact half extent of the turned ellipse
    EXPECT_EQ(box, (IntBox{{U - half, U - half}, {U + half, U + half}}));
    // The outline, which is not made for the bounds, lies inside them.
    const IntBox outline = c->to_polygon(context, error).bounds(context, error);
    EXPECT_GE(outline.min.x, box.min.x);
    EXPECT_LE(outline.max.y, box.max.y);
    EXPECT_NEAR(double(outline.max.x), double(box.max.x), 600.0);
}

// A zero on either axis is enough to be empty. An inner radius or a narrow sector is not, as the
// 10 degree ring piece shows.
TEST_F(CircleTest, IsEmptyOnlyForZeroRadius) {
    EXPECT_TRUE(make_circle({0, U})->is_empty(context, error));
    EXPECT_TRUE(make_circle({U, 0})->is_empty(context, error));
    EXPECT_FALSE(make_circle({U, U}, {U / 2, U / 2}, {}, {0, 10})->is_empty(context, error));
}

TEST_F(CircleTest, TransformWithReflection) {
    auto c = make_circle({2 * U, U}, {U, U / 2}, {U, U}, {10, 50}, 20);
    // The steps apply in the order scale, reflect, turn, translate. The last one adds (5 U, 0) to
    // the turned centre (2 U, 2 U).
    c->transform({5 * U, 0}, 90, 2.0, true, context, error);
    EXPECT_EQ(c->center, (IntPoint{7 * U, 2 * U}));  // (1, 1) scaled (2, 2), reflected (2, -2), turned (2, 2)
    EXPECT_EQ(c->radius, (IntPoint{4 * U, 2 * U}));
    EXPECT_EQ(c->inner_radius, (IntPoint{2 * U, U}));
    // Reflection negates both angles and swaps them to keep rising order: {10, 50} becomes {-50,
    // -10}. The turn does not enter the sector.
    EXPECT_EQ(c->sector, (DoublePoint{-50, -10}));
    // Reflection turns 20 into -20, then the turn adds 90.
    EXPECT_EQ(c->rotation, 70.0);
}

struct TransformCase {
    const char* name;
    double rotation;
    double magnification;
    bool reflect;
};

class CircleTransformMatchesOutline : public CircleTest, public ::testing::WithParamInterface<TransformCase> {};

// The transformed circle covers the region of its transformed outline.
TEST_P(CircleTransformMatchesOutline, SameRegion) {
    const TransformCase& t = GetParam();
    context.grid = 1;
    // The unequal axes, the off-origin centre and a sector that is not symmetric make a wrong sign
    // or a wrong order of steps show up as a different region.
    auto c = make_circle({8 * U, 4 * U}, {3 * U, 2 * U}, {2 * U, -U}, {20, 150}, 30);
    // Must be taken before c->transform below, which changes the circle in place. This path moves
    // the finished vertices, the other rebuilds the outline from the transformed parameters.
    Polygon expected = c->to_polygon(context, error);
    expected.transform({U, 3 * U}, t.rotation, t.magnification, t.reflect, context, error);
    c->transform({U, 3 * U}, t.rotation, t.magnification, t.reflect, context, error);
    const Polygon actual = c->to_polygon(context, error);
    // Normalising works on copies, so that `actual` keeps its own perimeter for the bound below.
    Polygon a = actual, e = expected;
    a.normalize(context);
    e.normalize(context);
    // The symmetric difference is the area covered by exactly one of the two shapes. Comparing
    // areas alone would miss a shape of the right size in the wrong place.
    const auto difference = polygon_pair_boolean(a, e, BooleanOperation::SymmetricDifference, context, error);
    Int128 area = 0;
    for (const auto& p : difference) area += p.area(context, error);
    // Both outlines lie within the tolerance (scaled with the shape) of the exact boundary.
    const double allowed = std::fabs(t.magnification) * double(context.tolerance) * double(actual.perimeter(context, error));
    EXPECT_LT(double(area < 0 ? -area : area), allowed) << "area of the difference";
    EXPECT_NEAR(double(a.area(context, error)), double(e.area(context, error)), allowed);
}

INSTANTIATE_TEST_SUITE_P(Cases, CircleTransformMatchesOutline,
                         ::testing::Values(TransformCase{"turn", 37, 1, false}, TransformCase{"reflect", 0, 1, true},
                                           TransformCase{"reflect_turn", 120, 1, true},
                                           TransformCase{"negative_magnification", 0, -1, false},
                                           TransformCase{"negative_magnification_turn", 25, -2, false},
                                           TransformCase{"negative_magnification_reflect", -60, -1.5, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CircleTest, StructureOperationsThroughTransform) {
    auto c = make_circle({U, U}, {}, {2 * U, 0}, {0, 90});
    // The centre lies U to the right of the pivot (U, 0), so a quarter turn puts it U above: (U,
    // U).
    c->rotate(90, {U, 0}, context, error);
    EXPECT_EQ(c->center, (IntPoint{U, U}));
    EXPECT_EQ(c->rotation, 90.0);
    c->mirror({U, 0}, {0, 0}, context, error);  // across the x axis
    EXPECT_EQ(c->center, (IntPoint{U, -U}));
    // The angle must be exactly -90, not the equivalent 270, since rotation is compared as a plain
    // number.
    EXPECT_EQ(c->rotation, -90.0);
    EXPECT_EQ(c->sector, (DoublePoint{-90, 0}));
    // The centre is at (0, -U) from the pivot (U, 0); three times that gives (U, -3 U).
    c->scale(3, {U, 0}, context, error);
    EXPECT_EQ(c->center, (IntPoint{U, -3 * U}));
    EXPECT_EQ(c->radius, (IntPoint{3 * U, 3 * U}));
}

// Describes mainly the second circle. The first takes its sector and rotation from here, its
// radius is derived in the test, and its inner radius and min_evals stay zero.
struct EqualityCase {
    const char* name;
    IntPoint radius_b;
    IntPoint inner_b;
    DoublePoint sector_a;
    DoublePoint sector_b;
    double rotation_a;
    double rotation_b;
    uint32_t min_evals_b;
    bool equal;
};

class CircleEquality : public CircleTest, public ::testing::WithParamInterface<EqualityCase> {};

TEST_P(CircleEquality, Compares) {
    const EqualityCase& q = GetParam();
    // A round second circle is compared with the unit circle, so {2 U, 2 U} tests a differing
    // radius. An ellipse is compared with one of the same radii, which leaves the rotation as the
    // difference.
    const IntPoint radius_a = q.radius_b.x == q.radius_b.y ? IntPoint{U, U} : q.radius_b;
    const auto a = make_circle(radius_a, {0, 0}, {U, 0}, q.sector_a, q.rotation_a);
    const auto b = make_circle(q.radius_b, q.inner_b, {U, 0}, q.sector_b, q.rotation_b, q.min_evals_b);
    EXPECT_EQ(*a == *b, q.equal);
    // Comparing through the base type must reach the same answer as the direct comparison.
    EXPECT_EQ(static_cast<const Structure&>(*a) == static_cast<const Structure&>(*b), q.equal);
}

// Rotation counts only as far as it changes the shape. Full circles ignore it, full ellipses
// repeat every 180 degrees (10 equals 190), and sectors repeat every 360 (0 equals 360 but not
// 180). min_evals is ignored because it affects the outline, not the region.
INSTANTIATE_TEST_SUITE_P(
    Cases, CircleEquality,
    ::testing::Values(EqualityCase{"full_circles_any_rotation", {U, U}, {}, {}, {}, 0, 33, 0, true},
                      EqualityCase{"min_evals_ignored", {U, U}, {}, {}, {}, 0, 0, 64, true},
                      EqualityCase{"radius_differs", {2 * U, 2 * U}, {}, {}, {}, 0, 0, 0, false},
                      EqualityCase{"inner_differs", {U, U}, {U / 2, U / 2}, {}, {}, 0, 0, 0, false},
                      EqualityCase{"full_ellipses_rotation_counts", {2 * U, U}, {}, {}, {}, 0, 90, 0, false},
                      EqualityCase{"full_ellipses_half_turn", {2 * U, U}, {}, {}, {}, 10, 190, 0, true},
                      EqualityCase{"sector_rotation_counts", {U, U}, {}, {0, 90}, {0, 90}, 0, 180, 0, false},
                      EqualityCase{"sector_full_turn", {U, U}, {}, {0, 90}, {0, 90}, 0, 360, 0, true},
                      EqualityCase{"sector_differs", {U, U}, {}, {0, 90}, {0, 91}, 0, 0, 0, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CircleTest, Slice) {
    auto ring = make_circle({10 * U, 10 * U}, {5 * U, 5 * U}, {U, 2 * U});
    // A cut through the centre misses the hole, leaving two intervals around y = 2 U: from -8 U to
    // -3 U and from 7 U to 12 U.
    EXPECT_EQ(ring->slice(Axis::X, U, context, error), (std::vector<Interval>{{-8 * U, -3 * U}, {7 * U, 12 * U}}));
    // At distance 8 U the cut passes outside the inner radius of 5 U, so there is one interval, U
    // plus and minus 6 U.
    EXPECT_EQ(ring->slice(Axis::Y, 2 * U + 8 * U, context, error), (std::vector<Interval>{{-5 * U, 7 * U}}));  // d = 8: h = 6
    EXPECT_TRUE(ring->slice(Axis::X, 11 * U, context, error).empty());  // tangent
    EXPECT_TRUE(ring->slice(Axis::X, -20 * U, context, error).empty());
    // A half disc goes through its outline.
    auto half = make_circle({10 * U, 10 * U}, {}, {0, 0}, {0, 180});
    const auto cut = half->slice(Axis::X, 0, context, error);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].first, 0);
    EXPECT_NEAR(double(cut[0].second), 10.0 * U, 500.0);
    // Exact equality, because the same polygon slice is expected on both sides.
    EXPECT_EQ(cut, half->to_polygon(context, error).slice(Axis::X, 0, context, error));
}

TEST_F(CircleTest, SvgElements) {
    // Lengths are written in user units, so U prints as 1.000000. The rotation is written for a
    // plain circle too, as a turn about its centre, and the final translate negates the centre,
    // hence -0.000000.
    EXPECT_EQ(make_circle({U, U}, {}, {0, 0}, {}, 30)->to_svg("c", true, context, error),
              "<circle class=\"c\" cx=\"0.000000\" cy=\"0.000000\" r=\"1.000000\" transform=\"translate(0.000000 "
              "0.000000) rotate(30.000000) translate(-0.000000 -0.000000)\" />");
    EXPECT_EQ(make_circle({2 * U, U}, {}, {U / 2, -U})->to_svg("", true, context, error),
              "<ellipse class=\"\" cx=\"0.500000\" cy=\"-1.000000\" rx=\"2.000000\" ry=\"1.000000\" />");
    // Rings and sectors draw their outline.
    const auto ring = make_circle({U, U}, {U / 2, U / 2});
    EXPECT_EQ(ring->to_svg("r", true, context, error), ring->to_polygon(context, error).to_svg("r", true, context, error));
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    EXPECT_EQ(ring->to_svg("r", true, context, error).rfind("<path", 0), 0u);
    const auto sector = make_circle({U, U}, {}, {}, {0, 90});
    EXPECT_EQ(sector->to_svg("s", false, context, error), sector->to_polygon(context, error).to_svg("s", false, context, error));

    // With false the result is a whole document with header and closing tag, not just the element.
    const std::string doc = make_circle({U, U}, {}, {U, 0})->to_svg("", false, context, error);
    EXPECT_EQ(doc.rfind("<?xml", 0), 0u);
    // The circle spans x from 0 to 2 and y from -1 to 1; a margin of 0.1 on each side gives origin
    // (-0.1, -1.1) and size 2.2 by 2.2.
    EXPECT_NE(doc.find("viewBox=\"-0.100000 -1.100000 2.200000 2.200000\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("<circle class=\"\" cx=\"1.000000\""), std::string::npos);
    EXPECT_NE(doc.find("</svg>"), std::string::npos);
}

TEST_F(CircleTest, TextForms) {
    // U / 3 is integer division, 33333 units, which prints as 0.33333. The sector is given in
    // falling order and appears sorted.
    const auto c = make_circle({10 * U, 8 * U}, {U / 3, 0}, {-3 * U, 4 * U}, {180, 0}, 12.5, 7);
    EXPECT_EQ(c->str(true),
              "Circle(radius=(10, 8), inner_radius=(0.33333, 0), center=(-3, 4), sector=(0, 180), rotation=12.5, "
              "min_evals=7)");
    EXPECT_EQ(c->str(false), "Circle at (-3, 4)");
}

TEST_F(CircleTest, KeyHoldsEveryDefiningField) {
    KeyMap keyed;
    std::string a, b, c;
    make_circle({U, U})->append_key(a, keyed);
    // The total of 80 bytes fits four points of 16 bytes, an 8 byte rotation, a 4 byte min_evals
    // and 4 bytes more.
    EXPECT_EQ(a.size(), 4u + 16 * 4 + 8 + 4);
    // The key is stricter than operator==: a full circle's rotation and min_evals change the key
    // although the comparison ignores them.
    make_circle({U, U}, {}, {}, {}, 1)->append_key(b, keyed);
    make_circle({U, U}, {}, {}, {}, 0, 1)->append_key(c, keyed);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    auto with_properties = make_circle({U, U});
    with_properties->properties = make_properties();
    with_properties->properties->entries["x"] = {int64_t(1)};
    std::string d;
    with_properties->append_key(d, keyed);
    // Properties stay out of the key, so circles that differ in nothing else share one.
    EXPECT_EQ(a, d);
}

TEST_F(CircleTest, CloneIsIndependent) {
    auto c = make_circle({U, U}, {U / 2, U / 2}, {U, U}, {0, 90}, 10, 5);
    c->properties = make_properties();
    c->properties->entries["a"] = {1.5};
    // Fills the outline cache before cloning, so that a cache shared between the two circles would
    // show up below.
    c->to_polygon(context, error);
    const auto copy = std::static_pointer_cast<Circle>(c->clone(context));
    EXPECT_TRUE(*copy == *c);
    // Checked on its own because operator== ignores min_evals.
    EXPECT_EQ(copy->min_evals, 5u);
    ASSERT_TRUE(copy->properties);
    EXPECT_NE(copy->properties, c->properties);
    EXPECT_EQ(*copy->properties, *c->properties);
    EXPECT_FALSE(copy->has_id);
    c->translate({U, 0}, context, error);
    EXPECT_FALSE(*copy == *c);
    // The original has moved by now. The copy's outline must still match that of a fresh circle
    // with the original values.
    EXPECT_EQ(copy->to_polygon(context, error).vertices, make_circle({U, U}, {U / 2, U / 2}, {U, U}, {0, 90}, 10, 5)->to_polygon(context, error).vertices);
}

TEST_F(CircleTest, LmxRecordLayoutAndRoundTrip) {
    auto plain = make_circle({10 * U, 10 * U}, {}, {-3 * U, 4 * U});
    auto full = make_circle({10 * U, 8 * U}, {2 * U, U}, {U, 2 * U}, {-30, 200}, -12.25, 77);
    full->properties = make_properties();
    full->properties->entries["name"] = {std::string("ring")};
    auto half = make_circle({U, U}, {}, {}, {0, 180});
    // Receives the start of each record in the order written: plain, half, full. The second offset
    // therefore also marks the end of the first record.
    std::vector<uint64_t> offsets;
    const std::string data = lumo::testing::write_objects<Circle>({plain, half, full}, offsets, error);
    ASSERT_TRUE(error.ok()) << error.message;

    std::string expected;
    // The circle's type number, the same 13 that the JSON record carries. Centre comes before
    // radius, and the record ends there: inner radius, sector, rotation and min_evals take no
    // further bytes when they have their default values.
    write_byte(expected, 13);
    write_varint64(expected, 0);
    write_byte(expected, 0);
    write_point(expected, {-3 * U, 4 * U});
    write_point(expected, {10 * U, 10 * U});
    EXPECT_EQ(data.substr(offsets[0], offsets[1] - offsets[0]), expected);

    const auto stream = lumo::testing::open_bytes(data, error);
    LmxStream& reader = *stream;
    ASSERT_TRUE(error.ok()) << error.message;
    const auto a = reader.read_object<Circle>(offsets[0], true, "circle", error);
    // Read through the base type, so the reader must find the concrete class from the record
    // itself; the kind is checked below.
    const auto c = reader.read_object<Structure>(offsets[1], true, "structure", error);
    const auto b = reader.read_object<Circle>(offsets[2], true, "circle", error);
    ASSERT_TRUE(a && b && c) << error.message;
    EXPECT_TRUE(*a == *plain);
    EXPECT_FALSE(a->properties);
    // Fields are compared one by one, since operator== would accept a lost min_evals.
    EXPECT_EQ(b->radius, full->radius);
    EXPECT_EQ(b->inner_radius, full->inner_radius);
    EXPECT_EQ(b->center, full->center);
    EXPECT_EQ(b->sector, full->sector);
    EXPECT_EQ(b->rotation, full->rotation);
    EXPECT_EQ(b->min_evals, 77u);
    ASSERT_TRUE(b->properties);
    EXPECT_EQ(*b->properties, *full->properties);
    EXPECT_EQ(c->kind, CircleKind);
    EXPECT_TRUE(*c == *half);
}

TEST_F(CircleTest, LmxTruncatedRecordIsReported) {
    auto full = make_circle({10 * U, 8 * U}, {2 * U, U}, {U, 2 * U}, {-30, 200}, -12.25, 77);
    std::string buffer = lumo::testing::record_bytes(full, error);
    // Cutting the last 4 bytes leaves a valid start, so the failure has to be noticed while
    // reading the fields, not at the type.
    buffer.resize(buffer.size() - 4);
    lumo::testing::RawReader raw(buffer);
    // A separate handler keeps the expected failure out of the fixture's error.
    ErrorHandler read_error;
    EXPECT_FALSE(Circle::read_lmx(raw.stream(), read_error));
    EXPECT_EQ(read_error.message, "Unable to read Circle record: truncated or corrupt stream.");
}

TEST_F(CircleTest, JsonRecord) {
    auto c = make_circle({10 * U, 8 * U}, {2 * U, U}, {-U, 2 * U}, {-30, 200}, 12.5, 7);
    // The keys come out in alphabetical order because nlohmann::json keeps objects sorted. Lengths
    // are integers in database units, so -U is -100000, angles are floating-point degrees, and
    // absent properties are written as null.
    EXPECT_EQ(Circle::to_json(c).dump(),
              "{\"center\":[-100000,200000],\"inner_radius\":[200000,100000],\"min_evals\":7,\"properties\":null,"
              "\"radius\":[1000000,800000],\"rotation\":12.5,\"sector\":[-30.0,200.0],\"type\":13,\"type_version\":\"0.0\"}");
    c->properties = make_properties();
    c->properties->entries["n"] = {int64_t(2)};
    // Goes through Structure in both directions, so the type number in the record has to lead back
    // to a Circle.
    const auto back = std::static_pointer_cast<Circle>(Structure::from_json(Structure::to_json(c), context, error));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *c);
    EXPECT_EQ(back->min_evals, 7u);
    ASSERT_TRUE(back->properties);
    EXPECT_EQ(*back->properties, *c->properties);
}

TEST_F(CircleTest, JsonReaderEdges) {
    nlohmann::json record = Circle::to_json(make_circle({U, U}));
    // Falling order on purpose: the reader must sort the angles as the constructor does.
    record["sector"] = {90.0, 0.0};
    record["min_evals"] = -5;
    auto c = Circle::from_json(record, error);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->sector, (DoublePoint{0, 90}));
    EXPECT_EQ(c->min_evals, 0u);  // a negative count sets no bound
    // Fractions are cut off, not rounded, and true counts as 1. A string is not converted, not
    // even "3".
    record["min_evals"] = 12.9;
    EXPECT_EQ(Circle::from_json(record, error)->min_evals, 12u);
    record["min_evals"] = true;
    EXPECT_EQ(Circle::from_json(record, error)->min_evals, 1u);
    record["min_evals"] = "3";
    EXPECT_THROW(Circle::from_json(record, error), nlohmann::json::exception);
    // Restores a readable count, so that the exceptions that follow can come only from the radius,
    // first too short and then absent.
    record["min_evals"] = 0;
    record["radius"] = {1};
    EXPECT_THROW(Circle::from_json(record, error), nlohmann::json::exception);
    record.erase("radius");
    EXPECT_THROW(Circle::from_json(record, error), nlohmann::json::exception);

    ErrorHandler wrong;
    // The radius is still absent here, yet a null result and a message are expected, not an
    // exception. The type must therefore be checked before the fields are read.
    record["type"] = 12;
    EXPECT_FALSE(Circle::from_json(record, wrong));
    EXPECT_EQ(wrong.message, "Expected type 'Circle', found 'Rectangle'.");
}

}  // namespace

// Stands outside the unnamed namespace because it specialises a template that belongs to lumo. It
// returns two circles, one with default values throughout and one with the optional fields and
// properties set, so both short and full forms are represented.
template <>
RegistrySamples lumo::registry_samples<Circle>() {
    auto properties = make_properties();
    properties->entries["name"] = {std::string("sample")};
    // Mixes an integer, a floating-point number and a nested list, so that the sample carries
    // several kinds of property value.
    properties->entries["values"] = {int64_t(-3), 2.5, std::vector<PropertyScalar>{int64_t(1), std::string("b")}};
    auto full = std::make_shared<Circle>(IntPoint{1000000, 800000}, IntPoint{200000, 100000}, IntPoint{-100000, 200000},
                                         DoublePoint{-30, 200}, 12.5, 77);
    full->properties = properties;
    return make_samples<Circle>({std::make_shared<Circle>(IntPoint{100000, 100000}, IntPoint{}, IntPoint{}, DoublePoint{}, 0.0, 0), full});
}
