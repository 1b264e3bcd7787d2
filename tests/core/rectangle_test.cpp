/*
 * Pins down how a Rectangle, held as centre, size and rotation, behaves as geometry and as a
 * record. Quarter turns are handled exactly, while other angles go through the polygon made by
 * to_polygon, which is why several tests compare a result with that polygon's. Later tests cover
 * the text, SVG, key and clone forms and the binary and JSON records, where sizes must come back
 * positive and properties must be copied, not shared. Lengths are whole database units, with U
 * standing for one user unit.
 */
#include <gtest/gtest.h>

#include "registry_samples.h"

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/properties.h"
#include "geometry/rectangle.h"
#include "geometry_test_util.h"
#include "lmx_test_util.h"
#include "storage/lmx_stream.h"

using namespace lumo;

namespace {

constexpr int64_t U = 100000;  // one user unit

// With this fixture's context, polygon corners snap to multiples of 100; a test that needs finer
// corners lowers context.grid itself.
class RectangleTest : public GeometryTest<100> {};

TEST_F(RectangleTest, BoxConstructor) {
    const Rectangle r(IntBox{{-3, 0}, {2 * U, U}}, 15);
    // The x sum is 199997, which halves to 99998. The size keeps the full extent of 200003, so an
    // odd extent puts the centre half a unit off the true middle.
    EXPECT_EQ(r.center, (IntPoint{(2 * U - 3) / 2, U / 2}));
    EXPECT_EQ(r.size, (IntPoint{2 * U + 3, U}));
    EXPECT_EQ(r.rotation, 15.0);
    EXPECT_EQ(Rectangle(IntBox{{-5, -5}, {0, 0}}, 0).center, (IntPoint{-2, -2}));  // truncated toward zero
    // Corners given in the wrong order still give a positive size.
    EXPECT_EQ(Rectangle(IntBox{{2, 2}, {0, 0}}, 0).size, (IntPoint{2, 2}));
    const Rectangle huge(IntBox{{INT64_MIN, INT64_MIN}, {INT64_MAX, INT64_MAX}}, 0);
    // The sum of the limits is -1, which truncates to 0. The true extent, 2^64 - 1, does not fit
    // in 64 bits and is clamped to INT64_MAX.
    EXPECT_EQ(huge.center, (IntPoint{0, 0}));
    EXPECT_EQ(huge.size, (IntPoint{INT64_MAX, INT64_MAX}));
}

struct PolygonCase {
    const char* name;
    IntPoint size;
    double rotation;
    // Relative to the centre, in the exact order to_polygon must give them.
    Ring corners;
    // Relative to the centre as well; the test shifts both before comparing.
    IntBox bounds;
};

class RectanglePolygon : public RectangleTest, public ::testing::WithParamInterface<PolygonCase> {};

// Quarter turns keep exact corners.
TEST_P(RectanglePolygon, CornersAndBounds) {
    const PolygonCase& c = GetParam();
    // The odd_size corners lie one unit from the centre, so a grid of 100 would collapse them.
    context.grid = 1;
    const Rectangle r({10 * U, -U}, c.size, c.rotation);
    Ring expected;
    for (const auto& p : c.corners) expected.push_back({p.x + 10 * U, p.y - U});
    const Polygon polygon = r.to_polygon(context, error);
    EXPECT_EQ(polygon.vertices, expected);
    EXPECT_TRUE(polygon.holes.empty());
    EXPECT_GT(polygon.area(context, error), 0);  // counter-clockwise
    const IntBox box = r.bounds(context, error);
    EXPECT_EQ(box, (IntBox{{c.bounds.min.x + 10 * U, c.bounds.min.y - U}, {c.bounds.max.x + 10 * U, c.bounds.max.y - U}}));
}

// In odd_size the width 3 halves to 1 for the corners, while the bounds run from -2 to 1 and keep
// the full width. Turns of 270, -90 and 3690 share the corner list of 90, and 180 shares that of
// 0, so half a turn does not change the starting corner. In diagonal, U times the square root of 2
// is 141421.36 and the corners are expected at 141422.
INSTANTIATE_TEST_SUITE_P(
    Cases, RectanglePolygon,
    ::testing::Values(
        PolygonCase{"odd_size", {3, 2}, 0, {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}}, {{-2, -1}, {1, 1}}},
        PolygonCase{"unrotated", {4 * U, 2 * U}, 0, {{2 * U, U}, {-2 * U, U}, {-2 * U, -U}, {2 * U, -U}}, {{-2 * U, -U}, {2 * U, U}}},
        PolygonCase{"quarter", {4 * U, 2 * U}, 90, {{-U, -2 * U}, {U, -2 * U}, {U, 2 * U}, {-U, 2 * U}}, {{-U, -2 * U}, {U, 2 * U}}},
        PolygonCase{"half", {4 * U, 2 * U}, 180, {{2 * U, U}, {-2 * U, U}, {-2 * U, -U}, {2 * U, -U}}, {{-2 * U, -U}, {2 * U, U}}},
        PolygonCase{"three_quarters", {4 * U, 2 * U}, 270, {{-U, -2 * U}, {U, -2 * U}, {U, 2 * U}, {-U, 2 * U}}, {{-U, -2 * U}, {U, 2 * U}}},
        PolygonCase{"minus_quarter", {4 * U, 2 * U}, -90, {{-U, -2 * U}, {U, -2 * U}, {U, 2 * U}, {-U, 2 * U}}, {{-U, -2 * U}, {U, 2 * U}}},
        PolygonCase{"many_turns", {4 * U, 2 * U}, 3600 + 90, {{-U, -2 * U}, {U, -2 * U}, {U, 2 * U}, {-U, 2 * U}}, {{-U, -2 * U}, {U, 2 * U}}},
        PolygonCase{"diagonal", {2 * U, 2 * U}, 45, {{0, 141422}, {-141422, 0}, {0, -141422}, {141422, 0}}, {{-141422, -141422}, {141422, 141422}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RectangleTest, PolygonSnapsAndCarriesProperties) {
    Rectangle r({0, 0}, {3, 2}, 0);
    r.properties = make_properties();
    r.properties->entries["a"] = {int64_t(1)};
    const Polygon p = r.to_polygon(context, error);
    ASSERT_TRUE(p.properties);
    EXPECT_EQ(*p.properties, *r.properties);
    // The polygon holds its own copy of the properties: equal content, different object.
    EXPECT_NE(p.properties, r.properties);
    // Neither the half sizes 617 and 2839 nor their turned coordinates are multiples of 100, so
    // only snapping can satisfy the checks.
    for (const auto& v : Rectangle({0, 0}, {1234, 5678}, 30).to_polygon(context, error).vertices) {
        EXPECT_EQ(v.x % 100, 0);
        EXPECT_EQ(v.y % 100, 0);
    }
}

TEST_F(RectangleTest, Measures) {
    const Rectangle r({U, U}, {2 * U, U}, 33);
    // The angle of 33 plays no part: area and perimeter come from the size, not from snapped
    // corners.
    EXPECT_EQ(r.area(context, error), Int128(2) * U * U);
    EXPECT_EQ(r.perimeter(context, error), 6 * U);
    EXPECT_FALSE(r.is_empty(context, error));
    // One zero side is enough to make a rectangle empty.
    EXPECT_TRUE(Rectangle({0, 0}, {0, U}, 0).is_empty(context, error));
    EXPECT_TRUE(Rectangle({0, 0}, {U, 0}, 0).is_empty(context, error));
    const Rectangle big({0, 0}, {INT64_MAX, INT64_MAX}, 0);
    // The product needs 126 bits, so it is exact in Int128. The perimeter is a 64-bit value, and
    // four times INT64_MAX has to be clamped.
    EXPECT_EQ(big.area(context, error), Int128(INT64_MAX) * INT64_MAX);
    EXPECT_EQ(big.perimeter(context, error), INT64_MAX);  // clamped
    // Rotations that are not quarter turns take the bounds of the polygon.
    const Rectangle turned({0, 0}, {4 * U, 2 * U}, 30);
    EXPECT_EQ(turned.bounds(context, error), turned.to_polygon(context, error).bounds(context, error));
}

TEST_F(RectangleTest, Transform) {
    Rectangle r({U, 2 * U}, {2 * U, U}, 20);
    r.transform({5 * U, 0}, 90, 2.0, true, context, error);
    EXPECT_EQ(r.center, (IntPoint{9 * U, 2 * U}));  // (2, 4), reflected (2, -4), turned (4, 2), moved (9, 2)
    EXPECT_EQ(r.size, (IntPoint{4 * U, 2 * U}));
    // The reflection turns 20 into -20 before the 90 is added, giving 70. In the other order the
    // result would be -110.
    EXPECT_EQ(r.rotation, 70.0);
    r.translate({-9 * U, U}, context, error);
    EXPECT_EQ(r.center, (IntPoint{0, 3 * U}));
}

// A negative magnification turns the rectangle by half a turn about the origin.
TEST_F(RectangleTest, NegativeMagnificationTurns) {
    Rectangle scaled({U, 2 * U}, {2 * U, U}, 30);
    Rectangle turned = scaled;
    scaled.transform({0, 0}, 0, -1.0, false, context, error);
    turned.rotate(180, {0, 0}, context, error);
    EXPECT_TRUE(scaled == turned);
    // Equality accepts rotations half a turn apart, so the outlines are compared as well.
    EXPECT_EQ(scaled.to_polygon(context, error).vertices, turned.to_polygon(context, error).vertices);
    Rectangle mirrored({U, 2 * U}, {2 * U, U}, 30);
    Rectangle reference = mirrored;
    mirrored.scale(-1.0, {0, 0}, context, error);
    reference.transform({0, 0}, 0, 1.0, true, context, error);
    // Scaling by -1 moves the centre to (-U, -2U), while a reflection moves it to (U, -2U) and
    // negates the angle. The two must not be confused.
    EXPECT_FALSE(mirrored == reference);
}

struct SliceCase {
    const char* name;
    double rotation;
    Axis axis;
    // Coordinate on the chosen axis; the intervals run along the other axis.
    int64_t position;
    std::vector<Interval> expected;
};

class RectangleSlice : public RectangleTest, public ::testing::WithParamInterface<SliceCase> {};

TEST_P(RectangleSlice, Intervals) {
    // Unrotated, it covers x from -U to 3U and y from U to 3U. Turned by 90 or 270 it covers x
    // from 0 to 2U and y from 0 to 4U.
    Rectangle r({U, 2 * U}, {4 * U, 2 * U}, GetParam().rotation);
    EXPECT_EQ(r.slice(GetParam().axis, GetParam().position, context, error), GetParam().expected);
}

// A line exactly on an edge counts as a cut, as at 3U, and one unit further gives nothing. With
// 270 degrees, a cut at y = 2U returns the x range 0 to 2U.
INSTANTIATE_TEST_SUITE_P(
    Cases, RectangleSlice,
    ::testing::Values(SliceCase{"vertical", 0, Axis::X, U, {{U, 3 * U}}},
                      SliceCase{"on_edge_meets", 0, Axis::X, 3 * U, {{U, 3 * U}}},
                      SliceCase{"outside", 0, Axis::X, 3 * U + 1, {}},
                      SliceCase{"horizontal", 0, Axis::Y, 2 * U, {{-U, 3 * U}}},
                      SliceCase{"turned_vertical", 90, Axis::X, 2 * U, {{0, 4 * U}}},
                      SliceCase{"turned_outside", 90, Axis::X, 2 * U + 1, {}},
                      SliceCase{"turned_horizontal", 270, Axis::Y, 2 * U, {{0, 2 * U}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RectangleTest, SliceOfOtherRotationsGoesThroughThePolygon) {
    Rectangle r({0, 0}, {4 * U, 2 * U}, 30);
    EXPECT_EQ(r.slice(Axis::X, 0, context, error), r.to_polygon(context, error).slice(Axis::X, 0, context, error));
    EXPECT_EQ(r.slice(Axis::X, 0, context, error).size(), 1u);
}

struct EqualityCase {
    const char* name;
    IntPoint size_b;
    double rotation_a;
    double rotation_b;
    bool equal;
};

class RectangleEquality : public RectangleTest, public ::testing::WithParamInterface<EqualityCase> {};

TEST_P(RectangleEquality, Compares) {
    const EqualityCase& q = GetParam();
    auto a = std::make_shared<Rectangle>(IntPoint{U, 0}, IntPoint{2 * U, U}, q.rotation_a);
    auto b = std::make_shared<Rectangle>(IntPoint{U, 0}, q.size_b, q.rotation_b);
    EXPECT_EQ(*a == *b, q.equal);
    // Compares through the base class too, which has to reach the same rectangle comparison.
    EXPECT_EQ(static_cast<const Structure&>(*a) == static_cast<const Structure&>(*b), q.equal);
}

// Half a turn maps a rectangle onto itself, so 10, 190 and -170 are equal. A quarter turn with
// swapped sides also covers the same area, yet it counts as different because the sizes are
// compared as stored.
INSTANTIATE_TEST_SUITE_P(Cases, RectangleEquality,
                         ::testing::Values(EqualityCase{"same", {2 * U, U}, 10, 10, true},
                                           EqualityCase{"half_turn", {2 * U, U}, 10, 190, true},
                                           EqualityCase{"minus_half_turn", {2 * U, U}, 10, -170, true},
                                           EqualityCase{"quarter_turn", {2 * U, U}, 0, 90, false},
                                           EqualityCase{"swapped_size_turned", {U, 2 * U}, 0, 90, false},
                                           EqualityCase{"size_differs", {2 * U, U + 1}, 0, 0, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RectangleTest, CircleIsNeverEqualToRectangle) {
    Rectangle r({0, 0}, {U, U}, 0);
    // The other shape is the rectangle's own outline as a polygon: the same area, but another kind
    // of structure, so the two are unequal.
    Polygon p = r.to_polygon(context, error);
    EXPECT_FALSE(static_cast<const Structure&>(r) == static_cast<const Structure&>(p));
}

TEST_F(RectangleTest, SvgElements) {
    EXPECT_EQ(Rectangle({U, U / 2}, {2 * U, U}, 0).to_svg("a", true, context, error),
              "<rect class=\"a\" x=\"0.000000\" y=\"0.000000\" width=\"2.000000\" height=\"1.000000\" />");
    // A rotated rectangle is written unrotated and then turned about its centre by the transform.
    // The "-0.000000" comes from negating a centre coordinate of zero.
    EXPECT_EQ(Rectangle({0, 0}, {2 * U, U}, 30).to_svg("", true, context, error),
              "<rect class=\"\" x=\"-1.000000\" y=\"-0.500000\" width=\"2.000000\" height=\"1.000000\" "
              "transform=\"translate(0.000000 0.000000) rotate(30.000000) translate(-0.000000 -0.000000)\" />");
    // With false as the second argument the element is wrapped in a whole SVG document.
    const std::string doc = Rectangle({U, U / 2}, {2 * U, U}, 0).to_svg("", false, context, error);
    EXPECT_EQ(doc.rfind("<?xml", 0), 0u);
    // SVG's y axis points down, so the box from y 0 to 1 becomes -1 to 0. A margin of 0.1 on each
    // side then gives a top of -1.1 and a height of 1.2.
    EXPECT_NE(doc.find("viewBox=\"-0.100000 -1.100000 2.200000 1.200000\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("<rect class=\"\" x=\"0.000000\""), std::string::npos);
    EXPECT_NE(doc.find("</svg>"), std::string::npos);
}

TEST_F(RectangleTest, TextForms) {
    const Rectangle r({-U, U / 3}, {2 * U, 1}, -45.5);
    // Values are in user units: 33333 prints as 0.33333 and a single database unit as 1e-05.
    EXPECT_EQ(r.str(true), "Rectangle(center=(-1, 0.33333), size=(2, 1e-05), rotation=-45.5)");
    EXPECT_EQ(r.str(false), "Rectangle at (-1, 0.33333)");
}

TEST_F(RectangleTest, KeyAndClone) {
    KeyMap keyed;
    std::string a, b;
    Rectangle({0, 0}, {U, U}, 0).append_key(a, keyed);
    Rectangle({0, 0}, {U, U}, 180).append_key(b, keyed);
    // Four leading bytes, then centre and size with two 64-bit numbers each, then the rotation as
    // a double.
    EXPECT_EQ(a.size(), 4u + 16 + 16 + 8);
    // Keys are stricter than ==: rotations of 0 and 180 compare equal as rectangles but give
    // different keys.
    EXPECT_NE(a, b);

    Rectangle r({U, U}, {-2 * U, 3 * U}, 12);
    r.properties = make_properties();
    r.properties->entries["a"] = {std::string("x")};
    const auto copy = std::static_pointer_cast<Rectangle>(r.clone(context));
    // The width was given as -2U, and the clone holds its magnitude.
    EXPECT_EQ(copy->size, (IntPoint{2 * U, 3 * U}));
    EXPECT_EQ(copy->center, r.center);
    EXPECT_EQ(copy->rotation, 12.0);
    ASSERT_TRUE(copy->properties);
    EXPECT_NE(copy->properties, r.properties);
    EXPECT_EQ(*copy->properties, *r.properties);
}

// A record is the type byte 12, the reference to the properties (0 when there are none), centre,
// size and a flag byte. The rotation follows only when that flag is 1, so an unrotated rectangle
// saves eight bytes.
TEST_F(RectangleTest, LmxRecordLayoutAndRoundTrip) {
    auto plain = std::make_shared<Rectangle>(IntPoint{-U, 2 * U}, IntPoint{3 * U, U}, 0.0);
    auto turned = std::make_shared<Rectangle>(IntPoint{U, U}, IntPoint{U, 4 * U}, -30.5);
    auto named = std::make_shared<Rectangle>(IntPoint{0, 0}, IntPoint{U, U}, 90.0);
    named->properties = make_properties();
    named->properties->entries["n"] = {int64_t(4)};
    std::vector<uint64_t> offsets;
    const std::string data = lumo::testing::write_objects<Rectangle>({plain, turned, named}, offsets, error);
    ASSERT_TRUE(error.ok()) << error.message;

    std::string expected;
    write_byte(expected, 12);
    write_varint64(expected, 0);
    write_point(expected, {-U, 2 * U});
    write_point(expected, {3 * U, U});
    write_byte(expected, 0);
    // Takes everything up to the next record, so an extra trailing byte would fail as well.
    EXPECT_EQ(data.substr(offsets[0], offsets[1] - offsets[0]), expected);
    std::string rotated;
    write_byte(rotated, 12);
    write_varint64(rotated, 0);
    write_point(rotated, {U, U});
    write_point(rotated, {U, 4 * U});
    write_byte(rotated, 1);
    write_double(rotated, -30.5);
    EXPECT_EQ(data.substr(offsets[1], rotated.size()), rotated);

    const auto reader = lumo::testing::open_bytes(data, error);
    ASSERT_TRUE(error.ok()) << error.message;
    const auto a = reader->read_object<Rectangle>(offsets[0], true, "rectangle", error);
    // Read as the base class: the concrete type must come from the record, not from the requested
    // type.
    const auto b = reader->read_object<Structure>(offsets[1], true, "structure", error);
    const auto c = reader->read_object<Rectangle>(offsets[2], true, "rectangle", error);
    ASSERT_TRUE(a && b && c) << error.message;
    EXPECT_TRUE(*a == *plain);
    // A null properties pointer comes back as null, not as an empty object.
    EXPECT_FALSE(a->properties);
    EXPECT_EQ(b->kind, RectangleKind);
    EXPECT_EQ(std::static_pointer_cast<Rectangle>(b)->rotation, -30.5);
    EXPECT_TRUE(*c == *named);
    ASSERT_TRUE(c->properties);
    EXPECT_EQ(*c->properties, *named->properties);
}

TEST_F(RectangleTest, LmxReaderMakesSizesPositive) {
    auto negative = std::make_shared<Rectangle>(IntPoint{0, 0}, IntPoint{-U, 2 * U}, 0.0);
    std::vector<uint64_t> offsets;
    const std::string data = lumo::testing::write_objects<Rectangle>({negative}, offsets, error);
    const auto reader = lumo::testing::open_bytes(data, error);
    const auto r = reader->read_object<Rectangle>(offsets[0], true, "rectangle", error);
    ASSERT_TRUE(r);
    // The width went in as -U and must come out as U, with the height unchanged.
    EXPECT_EQ(r->size, (IntPoint{U, 2 * U}));
}

TEST_F(RectangleTest, JsonRecord) {
    auto r = std::make_shared<Rectangle>(IntPoint{-U, 2 * U}, IntPoint{3 * U, U}, 12.5);
    // The JSON library keeps object keys sorted, which makes this exact text stable.
    EXPECT_EQ(Rectangle::to_json(r).dump(),
              "{\"center\":[-100000,200000],\"properties\":null,\"rotation\":12.5,\"size\":[300000,100000],\"type\":12,"
              "\"type_version\":\"0.0\"}");
    r->properties = make_properties();
    r->properties->entries["n"] = {1.5};
    // Goes through Structure in both directions, so the right reader has to be found from the
    // record's type.
    const auto back = std::static_pointer_cast<Rectangle>(Structure::from_json(Structure::to_json(r), context, error));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *r);
    EXPECT_EQ(back->rotation, 12.5);
    ASSERT_TRUE(back->properties);
    EXPECT_EQ(*back->properties, *r->properties);

    // A negative size is read as its magnitude, as every other source gives it.
    nlohmann::json record = Rectangle::to_json(r);
    record["size"] = {-300000, 100000};
    const auto negative = Rectangle::from_json(record, error);
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->size, (IntPoint{3 * U, U}));
    // A size kept negative would make this area negative.
    EXPECT_EQ(negative->area(context, error), Int128(3) * U * U);

    ErrorHandler wrong;
    record["type"] = 13;
    // A wrong type gives null and a message, while a rotation of the wrong kind or an absent one
    // throws, as checked below.
    EXPECT_FALSE(Rectangle::from_json(record, wrong));
    EXPECT_EQ(wrong.message, "Expected type 'Rectangle', found 'Circle'.");
    record["type"] = 12;
    record["rotation"] = "x";
    EXPECT_THROW(Rectangle::from_json(record, error), nlohmann::json::exception);
    record.erase("rotation");
    EXPECT_THROW(Rectangle::from_json(record, error), nlohmann::json::exception);
}

}  // namespace

template <>
RegistrySamples lumo::registry_samples<Rectangle>() {
    auto properties = make_properties();
    properties->entries["name"] = {std::string("sample")};
    properties->entries["values"] = {int64_t(-3), 2.5, std::vector<PropertyScalar>{int64_t(1), std::string("b")}};
    // The second sample adds an odd angle, a negative coordinate and properties with integer,
    // double, string and nested values; the first is a plain square without any of these.
    auto rotated = std::make_shared<Rectangle>(IntPoint{-300000, 700000}, IntPoint{200000, 100000}, 33.0);
    rotated->properties = properties;
    return make_samples<Rectangle>({std::make_shared<Rectangle>(IntPoint{0, 0}, IntPoint{100000, 100000}, 0.0), rotated});
}
