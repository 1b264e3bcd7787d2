/*
 * Covers the written forms of a polygon: text, SVG, JSON and binary LMX records, with the reading
 * side of the last two. Most tests build a polygon with the fixture's context, write it out, and
 * compare either the exact output or the object read back. Readers snap vertices to the grid in
 * force when they run but do not merge or reorient rings. Content of the wrong type is reported
 * through the ErrorHandler and yields null, while malformed JSON raises the library's exception.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/properties.h"
#include "geometry/polygon.h"
#include "storage/record_helpers.h"
#include "geometry/structure.h"
#include "geometry_test_util.h"
#include "lmx_test_util.h"
#include "base/number_format.h"
#include "storage/lmx_stream.h"

using namespace lumo;

namespace {


class PolygonRecords : public GeometryTest<100> {};

TEST_F(PolygonRecords, TextForms) {
    Polygon p(square(0, 0, 100000, 100000), context);
    // Coordinates are stored as integers and printed divided by 100000, so 100000 appears as 1 and
    // 10000 as 0.1.
    EXPECT_EQ(p.str(true), "Polygon(vertices=[(0, 0), (1, 0), (1, 1), (0, 1)], holes=[])");
    EXPECT_EQ(p.str(false), "Polygon with 4 vertices and 0 holes");
    Polygon holed(square(0, 0, 100000, 100000), {square(10000, 10000, 20000, 20000), square(50000, 50000, 60000, 60000)}, context);
    EXPECT_EQ(holed.str(true),
              "Polygon(vertices=[(0, 0), (1, 0), (1, 1), (0, 1)], holes=[[(0.1, 0.1), (0.2, 0.1), (0.2, 0.2), (0.1, 0.2)], "
              "[(0.5, 0.5), (0.6, 0.5), (0.6, 0.6), (0.5, 0.6)]])");
    EXPECT_EQ(holed.str(false), "Polygon with 4 vertices and 2 holes");
    EXPECT_EQ(Polygon().str(true), "Polygon(vertices=[], holes=[])");
    std::ostringstream out;
    // Numbers are written with six significant digits and switch to exponent form when small, so
    // 1/3 becomes 0.333333 and -2e-7 stays -2e-07.
    write_vector2(out, {1.0 / 3.0, -2e-7});
    EXPECT_EQ(out.str(), "(0.333333, -2e-07)");
}

TEST_F(PolygonRecords, SvgElement) {
    Polygon p(square(0, 0, 100000, 100000), context);
    EXPECT_EQ(p.to_svg("a", true, context, error),
              "<path class=\"a\" d=\"M 0.000000,0.000000 1.000000,0.000000 1.000000,1.000000 0.000000,1.000000 z\" />");
    Polygon holed(square(0, 0, 100000, 100000), {square(10000, 10000, 20000, 20000)}, context);
    // A hole is a further subpath inside the same d attribute, closed by its own z, rather than a
    // second path element.
    EXPECT_EQ(holed.to_svg("b", true, context, error),
              "<path class=\"b\" d=\"M 0.000000,0.000000 1.000000,0.000000 1.000000,1.000000 0.000000,1.000000 z "
              "M 0.100000,0.100000 0.200000,0.100000 0.200000,0.200000 0.100000,0.200000 z\" />");
    EXPECT_EQ(Polygon().to_svg("c", true, context, error), "<path class=\"c\" d=\"\" />");
}

TEST_F(PolygonRecords, SvgDocument) {
    Polygon p(square(0, 0, 100000, 200000), context);
    const std::string doc = p.to_svg("a", false, context, error);
    // With a start position of 0, rfind can match at the very beginning alone, which makes this a
    // starts-with check.
    EXPECT_EQ(doc.rfind("<?xml", 0), 0u);
    // The shape covers 0 to 1 by 0 to 2 and gets a margin of 0.1 on each side. The drawing is
    // flipped by scale(1 -1), so its top at y = 2 becomes -2 and the view starts at -2.1.
    EXPECT_NE(doc.find("viewBox=\"-0.100000 -2.100000 1.200000 2.200000\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("<g transform=\"scale(1 -1)\">"), std::string::npos);
    EXPECT_NE(doc.find(p.to_svg("a", true, context, error)), std::string::npos);
    for (const char* id : {"port-symbol", "ref-port-symbol", "port-bend-symbol", "connection-symbol"})
        EXPECT_NE(doc.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
    EXPECT_NE(Polygon().to_svg("a", false, context, error).find("</svg>"), std::string::npos);
}

TEST_F(PolygonRecords, JsonForm) {
    auto p = std::make_shared<Polygon>(square(0, 0, 100000, 100000), context);
    // The library's default object type sorts its keys, hence "holes" comes first. Vertices are a
    // flat list of unscaled integers, x before y.
    EXPECT_EQ(Polygon::to_json(p).dump(),
              "{\"holes\":[],\"properties\":null,\"type\":14,\"type_version\":\"0.0\",\"vertices\":[0,0,100000,0,100000,"
              "100000,0,100000]}");
}

TEST_F(PolygonRecords, JsonRoundTripWithHolesAndProperties) {
    auto p = std::make_shared<Polygon>(square(0, 0, 100000, 100000), std::vector<Ring>{square(1000, 1000, 2000, 2000)}, context);
    p->properties = make_properties();
    p->properties->entries["name"] = {std::string("ring"), int64_t(3)};
    const auto back = Polygon::from_json(Polygon::to_json(p), context, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *p);
    ASSERT_TRUE(back->properties);
    // Properties are compared on their own because polygon equality ignores them; a reader that
    // lost them would still pass the check above.
    EXPECT_EQ(*back->properties, *p->properties);
    EXPECT_TRUE(error.ok());
}

struct PointsJsonCase {
    const char* name;
    const char* json;
    Ring expected;
};

class PointsFromJson : public ::testing::TestWithParam<PointsJsonCase> {};

TEST_P(PointsFromJson, Reads) { EXPECT_EQ(points_from_json(nlohmann::json::parse(GetParam().json)), GetParam().expected); }

// Both nested pairs and a flat list are accepted. Seven flat numbers give three points and the
// last number is dropped. Fractions are cut towards zero, so -1.9 becomes -1, and values beyond 64
// bits are clamped to the nearest limit. Something that is not an array gives an empty ring, not
// an exception.
INSTANTIATE_TEST_SUITE_P(
    Cases, PointsFromJson,
    ::testing::Values(PointsJsonCase{"pairs", "[[0, 0], [100000, 0], [100000, 100000]]", {{0, 0}, {100000, 0}, {100000, 100000}}},
                      PointsJsonCase{"flat_odd", "[0, 0, 1, 2, 3, 4, 5]", {{0, 0}, {1, 2}, {3, 4}}},
                      PointsJsonCase{"floats_truncate", "[1.9, -1.9]", {{1, -1}}},
                      PointsJsonCase{"huge_float_clamps", "[1e30, -1e30]", {{INT64_MAX, INT64_MIN}}},
                      PointsJsonCase{"empty", "[]", {}}, PointsJsonCase{"not_array", "{}", {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PolygonRecords, JsonErrors) {
    ErrorHandler wrong;
    nlohmann::json record = {{"type", 13}, {"vertices", nlohmann::json::array()}, {"holes", nlohmann::json::array()}, {"properties", nullptr}};
    // A wrong type tag is an ordinary failure: null is returned and the message names both types,
    // with nothing thrown.
    EXPECT_FALSE(Polygon::from_json(record, context, wrong));
    EXPECT_EQ(wrong.message, "Expected type 'Polygon', found 'Circle'.");
    record["type"] = 14;
    record["vertices"] = {{1, "x"}};
    EXPECT_THROW(Polygon::from_json(record, context, error), nlohmann::json::exception);
    record["vertices"] = {{1}};
    EXPECT_THROW(Polygon::from_json(record, context, error), nlohmann::json::exception);
    record.erase("holes");
    // The vertices are made valid again so that the missing "holes" key is the sole reason left
    // for the exception.
    record["vertices"] = nlohmann::json::array();
    EXPECT_THROW(Polygon::from_json(record, context, error), nlohmann::json::exception);
}

TEST_F(PolygonRecords, ReadersSnapButDoNotNormalise) {
    context.grid = 1;
    nlohmann::json record = {{"type", 14},
                             {"vertices", {0, 0, 1000, 0, 1000, 1000, 0, 1000}},
                             {"holes", {{100, 100, 300, 100, 300, 300, 100, 300}, {200, 200, 400, 200, 400, 400, 200, 400}}},
                             {"properties", nullptr}};
    context.grid = 100;
    const auto p = Polygon::from_json(record, context, error);
    ASSERT_TRUE(p);
    // The two holes overlap between 200 and 300. Normalising would merge them into one, so finding
    // two shows that the reader left them as they were.
    EXPECT_EQ(p->holes.size(), 2u);
    EXPECT_EQ(p->vertices, square(0, 0, 1000, 1000));
    record["vertices"] = {0, 0, 1049, 0, 1050, 1050};
    // 1049 goes down to 1000 while 1050, exactly halfway, goes up to 1100.
    EXPECT_EQ(Polygon::from_json(record, context, error)->vertices, (Ring{{0, 0}, {1000, 0}, {1100, 1100}}));
}

TEST_F(PolygonRecords, LmxRoundTrip) {
    auto plain = std::make_shared<Polygon>(square(0, 0, 100000, 100000), context);
    auto holed = std::make_shared<Polygon>(square(-500000, -500000, 500000, 500000),
                                           std::vector<Ring>{square(0, 0, 1000, 1000), square(2000, 2000, 3000, 3000)}, context);
    holed->properties = make_properties();
    holed->properties->entries["k"] = {1.5};
    std::vector<uint64_t> offsets;
    const std::string data = lumo::testing::write_objects<Polygon>({plain, holed}, offsets, error);
    ASSERT_TRUE(error.ok()) << error.message;

    // The record of the plain square, as laid out on the stream.
    std::string expected;
    write_byte(expected, 14);
    write_varint64(expected, 0);
    write_varint64(expected, 4);
    // After the first vertex the record holds differences from the previous one: (100000, 100000)
    // is stored as (0, 100000), and (0, 100000) as (-100000, 0). The step back to the start is not
    // written.
    for (const auto& [x, y] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {100000, 0}, {0, 100000}, {-100000, 0}}) {
        write_svarint64(expected, x);
        write_svarint64(expected, y);
    }
    write_varint64(expected, 0);
    EXPECT_EQ(data.substr(offsets[0], expected.size()), expected);

    const auto stream = lumo::testing::open_bytes(data, error);
    LmxStream& reader = *stream;
    ASSERT_TRUE(error.ok()) << error.message;
    const auto first = reader.read_object<Polygon>(offsets[0], true, "polygon", error);
    const auto second = reader.read_object<Polygon>(offsets[1], true, "polygon", error);
    ASSERT_TRUE(first && second) << error.message;
    EXPECT_TRUE(*first == *plain);
    // A polygon written without properties comes back with a null pointer, not with an empty set.
    EXPECT_FALSE(first->properties);
    EXPECT_TRUE(*second == *holed);
    ASSERT_TRUE(second->properties);
    EXPECT_EQ(*second->properties, *holed->properties);
    const auto as_structure = reader.read_object<Structure>(offsets[1], true, "structure", error);
    // This compares shared pointers, so it asks for the same object and not just an equal one:
    // reading an offset again under the base type must return what the earlier read produced.
    EXPECT_EQ(as_structure, second);  // one object per record
}

TEST_F(PolygonRecords, StructureReaderDispatchesOnTag) {
    auto plain = std::make_shared<Polygon>(square(0, 0, 100000, 100000), context);
    std::vector<uint64_t> offsets;
    const std::string data = lumo::testing::write_objects<Polygon>({plain}, offsets, error);
    const auto stream = lumo::testing::open_bytes(data, error);
    LmxStream& reader = *stream;
    const auto structure = reader.read_object<Structure>(offsets[0], true, "structure", error);
    ASSERT_TRUE(structure);
    EXPECT_EQ(structure->kind, PolygonKind);

    // A Properties record where a structure is expected.
    auto props = make_properties();
    props->entries["a"] = {int64_t(1)};
    ErrorHandler write_error;
    std::vector<uint64_t> props_offsets;
    const std::string props_data = lumo::testing::write_objects<Properties>({props}, props_offsets, write_error);
    // Writing, reading as a structure and reading as a polygon have separate handlers, so that a
    // level or message left by one step cannot be taken for the result of another.
    ErrorHandler read_error;
    const auto props_stream = lumo::testing::open_bytes(props_data, read_error);
    LmxStream& props_reader = *props_stream;
    const uint64_t offset = props_offsets[0];
    EXPECT_FALSE(props_reader.read_object<Structure>(offset, true, "structure", read_error));
    EXPECT_EQ(read_error.message, "Expected structure type, found 'Properties'.");
    ErrorHandler polygon_error;
    EXPECT_FALSE(props_reader.read_object<Polygon>(offset, true, "polygon", polygon_error));
    EXPECT_EQ(polygon_error.level, 2);
}

TEST_F(PolygonRecords, LmxRecordReadUnderCoarserGridIsSnapped) {
    context.grid = 1;
    // Built while the grid is 1, so the record really contains 1049 and 1050; the snapping seen at
    // the end can then come from reading alone.
    auto fine = std::make_shared<Polygon>(Ring{{0, 0}, {1049, 0}, {1050, 1050}}, context);
    std::vector<uint64_t> offsets;
    const std::string data = lumo::testing::write_objects<Polygon>({fine}, offsets, error);
    context.grid = 100;
    const auto stream = lumo::testing::open_bytes(data, error);
    LmxStream& reader = *stream;
    context.grid = 100;  // the stream's own configuration is not what this test is about
    auto polygon = reader.read_object<Polygon>(offsets[0], true, "polygon", error);
    ASSERT_TRUE(polygon);
    EXPECT_EQ(polygon->vertices, (Ring{{0, 0}, {1000, 0}, {1100, 1100}}));
}

}  // namespace
