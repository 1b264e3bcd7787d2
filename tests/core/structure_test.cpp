/*
 * Exercises what polygons inherit from or share with the general structure interface: comparison,
 * mirroring, rotation, scaling, measurement, JSON records and deep copies. The fixture supplies
 * the context and the error handler that are passed to the geometry calls. Calls that are expected
 * to be refused get a handler of their own, so their message can be compared in full and the
 * shared one stays unused by them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/deep_copy.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/structure.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {


class StructureTest : public GeometryTest<1> {};

TEST_F(StructureTest, KindAndTypeAgree) {
    Polygon p;
    EXPECT_EQ(p.kind, PolygonKind);
    EXPECT_EQ(p.type_id, PolygonType);
}

// Moving the third corner to the front keeps the same closed outline but changes the vertex list.
// The equality operator tells the two lists apart, while same_geometry accepts them.
TEST_F(StructureTest, SameGeometryIgnoresStartVertex) {
    Ring rotated = square(0, 0, 100, 100);
    std::rotate(rotated.begin(), rotated.begin() + 2, rotated.end());
    Polygon a(square(0, 0, 100, 100), context), b(rotated, context);
    const Structure& sa = a;
    const Structure& sb = b;
    EXPECT_FALSE(sa == sb);
    EXPECT_TRUE(sa.same_geometry(sb, context, error));
    // One unit of extra height is enough to make the geometry differ, so the comparison has no
    // tolerance of that size.
    Polygon c(square(0, 0, 100, 101), context);
    EXPECT_FALSE(sa.same_geometry(c, context, error));
    EXPECT_TRUE(error.ok());
}

TEST_F(StructureTest, EmptyStructuresCompareByBounds) {
    // Collinear points enclose no area, so all three polygons are empty. The first two both span x
    // from 0 to 200 and match in spite of their different vertex counts; the third reaches 300 and
    // does not.
    Polygon a({{0, 0}, {100, 0}, {200, 0}}, context), b({{0, 0}, {200, 0}}, context), c({{0, 0}, {300, 0}}, context);
    EXPECT_TRUE(a.same_geometry(b, context, error));
    EXPECT_FALSE(a.same_geometry(c, context, error));
    EXPECT_FALSE(a.same_geometry(Polygon(square(0, 0, 10, 10), context), context, error));
}

// The mirror axis runs through end and origin. For the vertical axis at x = 10, the point (3, 5)
// maps to x = 2 * 10 - 3 = 17 with y unchanged; for the horizontal axis at y = 2, y becomes 2 * 2
// - 5 = -1. Equal points give no direction, and the polygon must stay as it was.
struct MirrorCase {
    const char* name;
    IntPoint end;
    IntPoint origin;
    IntPoint expected;  // image of (3, 5)
};

class StructureMirror : public StructureTest, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(StructureMirror, MapsPoint) {
    const auto& c = GetParam();
    Polygon p({{3, 5}, {30, 5}, {30, 50}}, context);
    p.mirror(c.end, c.origin, context, error);
    // A reflection reverses the ring, so the image of the first vertex may move in the list.
    EXPECT_NE(std::find(p.vertices.begin(), p.vertices.end(), c.expected), p.vertices.end());
    // The input ring has positive area. A reflection alone would turn it negative, so this holds
    // only if the vertex order is reversed as well.
    EXPECT_GT(ring_signed_area(p.vertices), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StructureMirror,
                         ::testing::Values(MirrorCase{"degenerate", {7, 7}, {7, 7}, {3, 5}},
                                           MirrorCase{"vertical", {0, 1}, {0, 0}, {-3, 5}},
                                           MirrorCase{"vertical_offset", {10, 1}, {10, 0}, {17, 5}},
                                           MirrorCase{"horizontal", {1, 2}, {0, 2}, {3, -1}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StructureTest, MirrorAcrossDiagonalIsRounded) {
    Polygon p({{300000, 500000}, {3000000, 500000}, {3000000, 5000000}}, context);
    p.mirror({1, 1}, {0, 0}, context, error);
    // The reversed ring ends with the image of the first vertex. The diagonal swaps its
    // coordinates, (300000, 500000) to (500000, 300000), within two units of rounding.
    EXPECT_NEAR(double(p.vertices.back().x), 500000, 2);
    EXPECT_NEAR(double(p.vertices.back().y), 300000, 2);
    EXPECT_GT(ring_signed_area(p.vertices), 0);
}

TEST_F(StructureTest, MirrorAcrossAFarDiagonalTakesTheExactDirection) {
    // The axis runs at 45 degrees; its end and origin differ by less than the spacing of doubles out there.
    const int64_t far = -(int64_t(1) << 62);
    Polygon p({{3, 5}, {30, 5}, {30, 50}}, context);
    p.mirror({far + 100, far + 100}, {far, far}, context, error);
    ASSERT_TRUE(error.ok());
    // The image of (3, 5)-(30, 5)-(30, 50) is (5, 3)-(5, 30)-(50, 30), up to the rounding of doubles near 2^62.
    for (const IntPoint& v : p.vertices) {
        EXPECT_LT(std::abs(v.x - 25), 5000);
        EXPECT_LT(std::abs(v.y - 15), 5000);
    }
}

TEST_F(StructureTest, RotateAndScaleAboutCentre) {
    Polygon p(square(10, 10, 20, 20), context);
    p.rotate(90, {10, 10}, context, error);
    // A quarter turn counterclockwise about (10, 10) sends the corner (20, 20) to (0, 20).
    // Doubling about the same point then moves x = 0 to -10 and y = 20 to 30.
    EXPECT_EQ(p.bounds(context, error), (IntBox{{0, 10}, {10, 20}}));
    p.scale(2, {10, 10}, context, error);
    EXPECT_EQ(p.bounds(context, error), (IntBox{{-10, 10}, {10, 30}}));
}

TEST_F(StructureTest, BaseOperationsGoThroughPolygonForm) {
    Polygon p(square(0, 0, 100, 100), context);
    Structure& s = p;
    EXPECT_EQ(s.area(context, error), 10000);
    // The qualified name bypasses virtual dispatch, so the base implementation runs on a polygon
    // and has to agree with the polygon's own result.
    EXPECT_EQ(s.Structure::area(context, error), 10000);
    EXPECT_EQ(s.Structure::perimeter(context, error), 400);
    EXPECT_EQ(s.Structure::bounds(context, error), (IntBox{{0, 0}, {100, 100}}));
    EXPECT_FALSE(s.Structure::is_empty(context, error));
}

TEST_F(StructureTest, JsonDispatch) {
    auto p = std::make_shared<Polygon>(square(0, 0, 100000, 100000), context);
    const nlohmann::json json = Structure::to_json(p);
    auto back = Structure::from_json(json, context, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *p);

    ErrorHandler wrong;
    // Type 2 is a known type but no structure, so the message can name what was found.
    EXPECT_FALSE(Structure::from_json({{"type", 2}}, context, wrong));
    EXPECT_EQ(wrong.message, "Expected structure type, found 'Properties'.");
    // Every planar kind is registered: a path record comes back as a path.
    auto path = make_path({0, 0}, 100000, 0, context);
    path->segment({{100000, 0}}, false, -1, false, 0, 100, nullptr, nullptr, context, error);
    auto path_back = Structure::from_json(Structure::to_json(path), context, error);
    ASSERT_TRUE(path_back);
    EXPECT_TRUE(*path_back == *path);
    ErrorHandler no_fields;
    // A known structure type reaches its own reader, which then names the missing field.
    EXPECT_FALSE(Structure::from_json({{"type", 13}}, context, no_fields));
    EXPECT_EQ(no_fields.message, "Unable to read Circle JSON record: key 'radius' not found.");
    ErrorHandler no_type;
    EXPECT_FALSE(Structure::from_json(nlohmann::json::object(), context, no_type));
    EXPECT_EQ(no_type.message, "Unable to read structure JSON record: key 'type' not found.");
}

TEST_F(StructureTest, CopyThroughMapKeepsSharing) {
    auto p = std::static_pointer_cast<Structure>(std::make_shared<Polygon>(square(0, 0, 10, 10), context));
    // The map remembers which original became which copy. Two requests with one map return the
    // same object, so structures that were shared stay shared; a new map starts over and yields a
    // separate copy.
    DeepCopyMap map;
    auto first = Structure::copy(p, map, context);
    auto second = Structure::copy(p, map, context);
    ASSERT_TRUE(first);
    EXPECT_NE(first, p);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(*first == *p);
    DeepCopyMap other;
    EXPECT_NE(Structure::copy(p, other, context), first);
}

}  // namespace
