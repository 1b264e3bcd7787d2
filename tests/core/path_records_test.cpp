/*
 * Checks that path sections and whole paths survive being written and read back, both as binary
 * records and as JSON, and that damaged or invalid records are refused in the expected way. A
 * shared list of sample sections feeds most of the tests: a section is written to bytes, read
 * again and compared with the original by equality and by printed text. Other tests assemble the
 * expected bytes field by field to pin the layout, or hand the readers spoiled input and compare
 * the resulting message or exception. The last test reads a fixed binary path and bounds the time
 * its outline may take.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "geometry/path.h"
#include "geometry_test_util.h"
#include "lmx_test_util.h"

using namespace lumo;
using nlohmann::json;

namespace {

using Profile = std::shared_ptr<PathInterpolator>;

Profile constant(double value) { return std::make_shared<ConstantPathInterpolator>(value); }

// The expressions are the position and its gradient, so dx and dy must stay the derivatives of x
// and y. Without `complete`, dy is left out and three expressions remain, one fewer than a
// parametric section needs.
Expression curve(bool complete) {
    Expression e({"u"});
    e.add_expression("x", "10 * u");
    e.add_expression("y", "u^2");
    e.add_expression("dx", "10");
    if (complete) e.add_expression("dy", "2 * u");
    return e;
}

// One section of each kind, with profiles of several kinds.
std::vector<std::shared_ptr<PathSection>> sections() {
    ErrorHandler error;
    Expression profile({"u"});
    profile.add_expression("w", "1 + u");
    profile.add_expression("dw", "1");
    // Tests pick entries by position: 0 is the segment section, 1 the arc, 2 the Euler spiral and
    // 3 the Bezier curve. Reordering the list would make them check the wrong kind, and their
    // static casts would no longer match the objects.
    return {
        std::make_shared<SegmentPathSection>(std::vector<IntPoint>{{0, 0}, {1000, 0}, {1000, 1000}, {0, 0}}, 0.5, true,
                                             7, 200, constant(50000.5),
                                             std::make_shared<LinearPathInterpolator>(0, 1e4)),
        std::make_shared<ArcPathSection>(IntPoint{-999000, 1000500}, IntPoint{0, 0}, IntPoint{1000000, 700000}, 10,
                                         100, 20, 0, 10000, std::make_shared<SmoothPathInterpolator>(1e5, 2e5),
                                         constant(0), 500),
        std::make_shared<EulerPathSection>(IntPoint{1000, 0}, IntPoint{0, 0}, 1234567, -90, 0, 0.5, 0, 10000,
                                           std::make_shared<ParametricPathInterpolator>(profile, 1, 0), constant(-3),
                                           error),
        std::make_shared<BezierPathSection>(std::vector<IntPoint>{{0, 0}, {500, 500}, {500, 500}, {1000, 0}}, 3, 100,
                                            constant(1e5),
                                            std::make_shared<SlicePathInterpolator>(LinearPathInterpolator(0, 8),
                                                                                    0.5, 1)),
        std::make_shared<ParametricPathSection>(curve(true), DoublePoint{1000, -500}, 30, 2, true, 0, 10000,
                                                constant(1e5), constant(0)),
    };
}

// The writer gets a null stream because the record is gathered in the string passed to write_lmx
// and never goes to a file.
std::string section_bytes(const PathSection& section) {
    ErrorHandler ignored;
    LmxStream writer(std::shared_ptr<std::iostream>(), LmxStream::Write, ignored);
    std::string bytes;
    PathSection::write_lmx(writer, bytes, section);
    return bytes;
}

// Returns null when the record is refused, with the reason left in `error`, so callers check the
// pointer before using the section.
std::shared_ptr<PathSection> read_section(const std::string& bytes, ErrorHandler& error) {
    lumo::testing::RawReader reader(bytes);
    return PathSection::read_lmx(reader.stream(), error);
}

TEST(PathSectionRecords, RoundTripEveryKind) {
    for (const auto& section : sections()) {
        SCOPED_TRACE(section->print());
        ErrorHandler error;
        const auto streamed = read_section(section_bytes(*section), error);
        ASSERT_TRUE(streamed) << error.message;
        EXPECT_TRUE(*streamed == *section);
        EXPECT_EQ(streamed->print(), section->print());
        // Dumping to text and parsing again makes the numbers pass through their printed form,
        // which comparing the in-memory JSON value would not test.
        const auto parsed = PathSection::from_json(json::parse(PathSection::to_json(*section).dump()), error);
        ASSERT_TRUE(parsed) << error.message;
        EXPECT_TRUE(*parsed == *section);
        EXPECT_EQ(parsed->print(), section->print());
        EXPECT_TRUE(error.ok());
    }
}

TEST(PathSectionRecords, SegmentAndEulerFields) {
    const auto all = sections();
    const std::string bytes = section_bytes(*all[0]);
    // Kind, limits and profiles, then the vertices as deltas, the limit and the flag.
    std::string expected;
    write_byte(expected, 0);
    // Taken from the section instead of the 7 given to the constructor, since a segment section
    // can raise its minimum: three vertices with a minimum of 0 end up with 3.
    write_varint32(expected, all[0]->min_evals);
    write_varint32(expected, 200);
    // The two profiles are copied from the actual output, so this test does not check their
    // content. The constant takes 9 bytes, a kind byte and one double; the linear one takes 17, a
    // kind byte and two doubles.
    expected += bytes.substr(expected.size(), 9 + 17);
    write_varint64(expected, 4);
    // Each delta is taken from the previous vertex, the first from the origin. The last one,
    // (-1000, -1000), leads from (1000, 1000) back to (0, 0), so the closing vertex is stored like
    // the others.
    for (const IntPoint d : {IntPoint{0, 0}, IntPoint{1000, 0}, IntPoint{0, 1000}, IntPoint{-1000, -1000}})
        write_point(expected, d);
    write_double(expected, 0.5);
    write_byte(expected, 1);
    EXPECT_EQ(bytes, expected);

    // The Euler radius travels as a double.
    std::string radius;
    write_double(radius, 1234567.0);
    // The search accepts the eight bytes at any position, so it shows how the radius is encoded
    // but not where it stands in the record.
    EXPECT_NE(section_bytes(*all[2]).find(radius), std::string::npos);
    EXPECT_EQ(json::parse(PathSection::to_json(*all[2]).dump())["radius_eff"], 1234567);
}

// The stream reader accepts a curve without dy, and the error appears only when the section is
// sampled. The JSON reader checks the expression while reading and returns null at once.
TEST(PathSectionRecords, InvalidParametricTravelsInStreamsOnly) {
    const ParametricPathSection section(curve(false), {0, 0}, 0, 1, false, 0, 100, constant(1e5), constant(0));
    ErrorHandler error;
    const auto streamed = read_section(section_bytes(section), error);
    ASSERT_TRUE(streamed) << error.message;
    EXPECT_TRUE(*streamed == section);
    std::vector<IntPoint> points;
    PathSectionSamples samples;
    streamed->sample(points, 0, 1, 0, 0, false, false, samples, GeometryContext{}, error);
    EXPECT_EQ(error.message, "Invalid parametric expression.");

    ErrorHandler json_error;
    EXPECT_FALSE(PathSection::from_json(PathSection::to_json(section), json_error));
    EXPECT_EQ(json_error.message,
              "Parametric paths must have a single independent variable and must contain at least 4 expressions "
              "[..., position_x, positon_y, gradient_x, gradient_y]");
}

TEST(PathSectionRecords, JsonPointLists) {
    json record = PathSection::to_json(*sections()[0]);
    // Vertices may come as a flat list of numbers taken in pairs or as a list of pairs. An empty
    // `expected` marks a list that must give no section.
    struct Case {
        json vertices;
        std::vector<IntPoint> expected;
    };
    // Repeated vertices are dropped; a closing vertex is a real vertex and stays.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 1000, 0}, {{0, 0}, {1000, 0}}},
        {{0, 0, 1000, 0, 1000, 1000, 0, 0}, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 0}}},
        {{{0, 0}, {0, 0}}, {}},
    };
    for (const Case& c : cases) {
        record["vertices"] = c.vertices;
        ErrorHandler error;
        const auto section = PathSection::from_json(record, error);
        EXPECT_TRUE(error.ok());
        // Two equal vertices collapse to one, which leaves no segment. The JSON reader then
        // returns null without reporting an error, so callers cannot rely on the error handler
        // alone.
        if (c.expected.empty()) {
            EXPECT_FALSE(section);
            continue;
        }
        ASSERT_TRUE(section);
        EXPECT_EQ(static_cast<const SegmentPathSection&>(*section).vertices, c.expected);
        // The size counts segments, not vertices: four vertices, the closing one included, give 3.
        EXPECT_EQ(section->size, double(c.expected.size() - 1));
    }
    // Repeated Bezier controls shape the curve and are kept.
    json bezier = PathSection::to_json(*sections()[3]);
    ErrorHandler error;
    const auto curve_section = PathSection::from_json(bezier, error);
    ASSERT_TRUE(curve_section);
    EXPECT_EQ(static_cast<const BezierPathSection&>(*curve_section).controls.size(), 4u);
    // Two numbers make a single control point. JSON answers this with null and no error, while the
    // stream reader reports an error for the same shortage.
    bezier["controls"] = {5, 5};
    EXPECT_FALSE(PathSection::from_json(bezier, error));
    EXPECT_TRUE(error.ok());
}

TEST(PathSectionRecords, ReaderErrors) {
    const auto all = sections();
    struct Case {
        std::string bytes;
        std::string message;
    };
    const std::string truncated = section_bytes(*all[2]);
    std::string unknown = section_bytes(*all[1]);
    // The first byte of a record is its kind, so changing it alone is enough to reach the
    // unknown-kind branch.
    unknown[0] = 9;
    // A segment with one vertex and a Bezier curve with one control cannot be evaluated.
    auto single_point = [](uint8_t kind) {
        std::string bytes;
        write_byte(bytes, kind);
        write_varint32(bytes, 0);
        write_varint32(bytes, 100);
        // Width and offset each need a profile; a zero kind byte followed by a double is a
        // constant.
        for (int profile = 0; profile < 2; profile++) {
            write_byte(bytes, 0);
            write_double(bytes, 1.0);
        }
        write_points(bytes, {{5, 5}});
        // Only segment records carry a join limit and a round flag after their points. Writing
        // them keeps the record complete, so the reader fails on the number of points and not on
        // missing bytes.
        if (kind == SegmentSectionKind) {
            write_double(bytes, -1.0);
            write_byte(bytes, 0);
        }
        return bytes;
    };
    const std::vector<Case> cases = {
        {unknown, "Unexpected PathSection type: invalid or corrupted file."},
        {single_point(SegmentSectionKind),
         "Path segment section with fewer than 2 vertices: invalid or corrupted file."},
        {single_point(BezierSectionKind),
         "Path Bezier section with fewer than 2 control points: invalid or corrupted file."},
        {truncated.substr(0, truncated.size() - 3), "Unable to read PathSection record: truncated or corrupt stream."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_FALSE(read_section(c.bytes, error));
        EXPECT_EQ(error.message, c.message);
    }
    json spiral = PathSection::to_json(*all[1]);
    spiral["variant"] = "spiral";
    ErrorHandler error;
    EXPECT_FALSE(PathSection::from_json(spiral, error));
    EXPECT_EQ(error.message, "Invalid section variant: spiral");
}

class PathRecordTest : public GeometryTest<100> {};

TEST_F(PathRecordTest, FlagsAndHead) {
    struct Case {
        std::array<double, 2> caps;
        std::array<bool, 2> round;
        bool scale_profile;
        // Bit 0 is scale_profile, bits 1 and 2 are the round caps and bit 3 announces the cap
        // extensions. Scaling with both caps round gives 1 + 2 + 4 = 0x07; an extension of 0.5
        // without scaling gives 0x08.
        uint8_t flags;
    };
    for (const Case& c : {Case{{0, 0}, {false, false}, true, 0x01}, Case{{0, 0}, {true, true}, true, 0x07},
                          Case{{0.5, 0}, {false, false}, false, 0x08}}) {
        auto path = make_path({-3, 5}, 100, -7, context, c.caps, c.round, c.scale_profile);
        path->end_position = {-3, 5};
        const std::string bytes = lumo::testing::record_bytes(path, error);
        // Type byte, no properties, flags, end, width, offset, then the cap extensions when flagged.
        std::string expected{char(PathType), 0, char(c.flags)};
        write_point(expected, {-3, 5});
        write_svarint64(expected, 100);
        write_svarint64(expected, -7);
        // Both extensions are written as soon as one is nonzero, so the reader can take two
        // doubles whenever the bit is set.
        if (c.flags & 8) {
            write_double(expected, 0.5);
            write_double(expected, 0.0);
        }
        // The section count closes the head; it is zero because no section was added to the path.
        write_varint64(expected, 0);
        EXPECT_EQ(bytes, expected) << int(c.flags);
    }
    // Without bit 3 the reader reads no cap extensions.
    std::string body{char(0x01)};
    write_point(body, {0, 0});
    write_svarint64(body, 100);
    write_svarint64(body, 0);
    write_varint64(body, 0);
    // Building the string from single characters keeps the zero byte, where a plain C string would
    // end.
    lumo::testing::RawReader reader(std::string{char(PathType), char(0)} + body);
    const auto read = Path::read_lmx(reader.stream(), error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->cap_extensions, (std::array<double, 2>{0, 0}));
    EXPECT_TRUE(read->scale_profile);
}

TEST_F(PathRecordTest, RoundTripsWithEverySectionKind) {
    auto path = make_path({0, 0}, 100000, 0, context, {0.5, 0}, {false, true});
    for (const auto& section : sections()) path->path_sections.push_back(section->clone());
    // Pushing into path_sections directly does not move the end position, so it is set by hand to
    // a value that differs from the start.
    path->end_position = {1234, -5};
    const auto streamed = lumo::testing::round_trip(path, error);
    ASSERT_TRUE(streamed) << error.message;
    EXPECT_TRUE(*streamed == *path);
    const auto parsed = Path::from_json(json::parse(Path::to_json(path).dump()), error);
    ASSERT_TRUE(parsed) << error.message;
    EXPECT_TRUE(*parsed == *path);
    EXPECT_EQ(parsed->str(true), path->str(true));
}

TEST_F(PathRecordTest, ReaderErrors) {
    auto path = make_path({0, 0}, 100000, 0, context);
    path->segment({{1000, 0}}, false, -1, false, 0, 100, nullptr, nullptr, context, error);
    // The checks below copy this valid record and spoil one field each, so a failure can be traced
    // to that field.
    const json record = Path::to_json(path);

    json polygon = record;
    polygon["type"] = 14;
    EXPECT_FALSE(Path::from_json(polygon, error));
    EXPECT_EQ(error.message, "Expected type 'Path', found 'Polygon'.");
    for (const char* key : {"scale_profile"}) {
        json flagged = record;
        // A JSON boolean is refused here: the flag has to be the integer 0 or 1.
        flagged[key] = true;
        try {
            Path::from_json(flagged, error);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Expected integer 0 or 1.");
        }
    }
    json round = record;
    round["round_caps"] = {0, 2};
    EXPECT_THROW(Path::from_json(round, error), std::runtime_error);
    json truncated_caps = record;
    // A missing second entry surfaces as the JSON library's own out_of_range, which does not
    // derive from std::runtime_error. Code that catches only the latter would let it through.
    truncated_caps["cap_extensions"] = {0.5};
    EXPECT_THROW(Path::from_json(truncated_caps, error), json::out_of_range);

    // A section count far beyond the data reserves nothing: the reader fails when the bytes run out.
    std::string body{char(0x01)};
    write_point(body, {0, 0});
    write_svarint64(body, 100);
    write_svarint64(body, 0);
    write_varint64(body, uint64_t(1) << 60);
    lumo::testing::RawReader reader(std::string{char(PathType), char(0)} + body);
    // A fresh handler is needed because `error` still holds the type mismatch from above, which
    // would satisfy the last check by itself.
    ErrorHandler count_error;
    EXPECT_FALSE(Path::read_lmx(reader.stream(), count_error));
    EXPECT_FALSE(count_error.ok());
}

}  // namespace

// A path record whose arc runs far beyond the coordinate range: joining its sections shortens their
// distance by a little at every step. The outline fails in bounded time instead of stepping without end.
TEST(PathRecords, JoinBeyondTheRangeEnds) {
    // The length is passed explicitly because the data contains zero bytes, at the first of which
    // a plain C string would stop.
    const std::string bytes(
        "\x0f\x00\x01\xc8\x67\xe3\xdc\x22\xf1\xc0\xf5\x13\x90\x1d\x02\x01\x19\x90\x9a\x00\x00\x00\x00\x00\x00\x6a\xe8\x40\x00\x00\x00\x00\x00\x00\x40\x8f\x40\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x84\x2e\x41\x00\x00\x00\x00\x80\x4f\x22\x41\x00\x00\x00\x00\x00\x00\xd0\x3d\x24\xdf\x74\xec\x54\xb7\x22\x41\x00\x00\x00\x00\x00\x80\x56\xc0\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x2e\x40\x02\x19\x90\x9a\x02\x00\x00\x00\x7f\x00\x6a\x80\x7f\x00\x00\x00\x00\x00\xf9\xf5\x40\x00\x00\x00\x00\x00\x00\x40\x8f\x40\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x28\xd9\x2c\x41\x00\x00\x00\x00\x68\xb7\x22\x41\x00\x00\x00\x00\x80\x84\x1e\x41\xff\xff\xd2\x16\x12\xa9\x35\xc0\xa4\x0e\x2d\xe9\xed"
        "\x56\x37\x40\x9a\x99\x99\x99\x99\x99\xd9\x3f",
        203);
    lumo::testing::RawReader reader(bytes);
    ErrorHandler error;
    const std::shared_ptr<Path> path = Path::read_lmx(reader.stream(), error);
    ASSERT_TRUE(path) << error.message;
    const auto start = std::chrono::steady_clock::now();
    // Separate from the reading handler, so that the failure expected from the outline cannot be
    // confused with a failure to read the path.
    ErrorHandler outline;
    (void)path->to_polygon(GeometryContext{}, outline);
    // This line is reached only once to_polygon has returned, so stepping without end would show
    // as a hanging test and not as a failed expectation.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Level 2 is a real error; a level 1 warning would still leave ok() true.
    EXPECT_EQ(outline.level, 2);
}
