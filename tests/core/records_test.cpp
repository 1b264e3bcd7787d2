/*
 * Exercises the stored form of Properties and of the configuration, both in the binary stream and
 * in JSON. The stream tests write through an LmxStream, close it, then open a copy of the bytes
 * and read objects back by the offset that writing returned. Other cases feed hand-made, truncated
 * or altered data and look at the ErrorHandler, whose level 2 marks a failed read. Configuration
 * tests need the script hook of the fixture in place, because the default steppers and kwargs are
 * read back through it.
 */
#include <gtest/gtest.h>

#include "registry_samples.h"

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/config_settings.h"
#include "base/native.h"
#include "base/properties.h"
#include "hooks_guard.h"
#include "storage/config_record.h"
#include "storage/lmx_stream.h"

using namespace lumo;
using nlohmann::json;
using lumo::testing::TextNative;

namespace {

// A configuration with text defaults, and the Native prototype that reads them back.
struct ConfigFixture {
    ConfigSettings config;
    // Members are initialised before the constructor body, so the hook already supplies a
    // TextNative when the defaults are set.
    lumo::testing::HooksGuard hooks{[](ScriptHooks& h) { h.native = std::make_shared<TextNative>(); }};
    ConfigFixture() {
        config.default_time_steppers = std::make_shared<TextNative>("steppers");
        config.default_kwargs = std::make_shared<TextNative>("kwargs");
    }
};

// Covers an integer, a double, a string, a nested list, a name without values and a GDS property.
// The string holds the byte 0xff, which is not valid UTF-8: the stream must carry it, while JSON
// cannot.
std::shared_ptr<Properties> sample_properties() {
    auto p = make_properties();
    p->entries["int"] = {int64_t(-7)};
    p->entries["mixed"] = {2.5, std::string("x\n\xff", 3), std::vector<PropertyScalar>{int64_t(1), 0.5, std::string()}};
    p->entries["empty"] = {};
    add_gds_property(p, 5, "abc");
    return p;
}

// Writes the objects, closes, and reopens the bytes for reading.
struct MemoryStream {
    std::shared_ptr<std::stringstream> bytes = std::make_shared<std::stringstream>();
    ErrorHandler error;

    // Call it after the writer has been closed, since a shortened stream already fails at opening.
    // The bytes are copied, so the reader has its own position and leaves the written data alone.
    std::unique_ptr<LmxStream> reopen() {
        auto copy = std::make_shared<std::stringstream>(bytes->str());
        return std::make_unique<LmxStream>(copy, LmxStream::Read, error);
    }
};

}  // namespace

TEST(PropertiesText, ReprAndStr) {
    auto p = make_properties();
    EXPECT_EQ(p->str(false), "Properties with 0 values");
    EXPECT_EQ(p->str(true), "Properties()");
    p->entries["a"] = {};
    EXPECT_EQ(p->str(false), "Properties with 1 value");
    EXPECT_EQ(p->str(true), "Properties(**{\"a\": []})");
    p->entries["a"] = {std::string("l\nf")};
    // A single value is printed without list brackets, and the newline byte is escaped as \x0a.
    EXPECT_EQ(p->str(true), "Properties(**{\"a\": b\"l\\x0af\"})");
    p->entries["a"] = {1.0, std::vector<PropertyScalar>{int64_t(2), std::string("q\"")}};
    // Several values get brackets and a nested list gets its own pair. The double 1.0 prints as 1,
    // so the text does not tell it from an integer.
    EXPECT_EQ(p->str(true), "Properties(**{\"a\": [1, [2, b\"q\\\"\"]]})");
}

TEST(PropertiesEquality, ByContentAndKind) {
    Properties a, b;
    a.entries["x"] = {int64_t(1)};
    b.entries["x"] = {1.0};
    // The integer 1 and the double 1.0 are different kinds of value, so they do not compare equal.
    EXPECT_NE(a, b);
    b.entries["x"] = {int64_t(1)};
    EXPECT_EQ(a, b);
    a.entries["x"] = {std::nan("")};
    b.entries["x"] = {std::nan("")};
    // Doubles compare by value and not by bits: NaN differs from itself here, while 0.0 and -0.0
    // are equal below.
    EXPECT_NE(a, b);
    a.entries["x"] = {0.0};
    b.entries["x"] = {-0.0};
    EXPECT_EQ(a, b);
    // A name with an empty list still counts as content.
    a.entries["y"] = {};
    EXPECT_NE(a, b);

    std::shared_ptr<Properties> gds;
    // Starts from a null pointer: the first call creates the object, and the second appends an
    // equal entry without replacing the first.
    add_gds_property(gds, 5, "abc");
    add_gds_property(gds, 5, "abc");
    ASSERT_TRUE(gds);
    EXPECT_EQ(gds->entries[GDS_PROPERTY_NAME].size(), 2u);
}

TEST(PropertiesRecords, StreamRoundTrip) {
    MemoryStream memory;
    auto original = sample_properties();
    uint64_t offset = 0;
    {
        LmxStream out(memory.bytes, LmxStream::Write, memory.error);
        offset = out.write_object(original, true, memory.error);
        // Writing an object again gives back the offset of its existing record. That offset equals
        // the header size because this is the first record in the stream.
        EXPECT_EQ(out.write_object(original, true, memory.error), offset);
        EXPECT_EQ(offset, LMX_HEADER_SIZE);
        out.close(memory.error);
        EXPECT_EQ(out.type_versions[PropertiesType], 1);
    }
    auto in = memory.reopen();
    auto restored = in->read_object<Properties>(offset, true, "Properties", memory.error);
    ASSERT_EQ(memory.error.level, 0) << memory.error.message;
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, *original);
    // While the first result is still held, a second read of the same offset returns the same
    // object and not an equal copy.
    EXPECT_EQ(restored.get(), in->read_object<Properties>(offset, true, "Properties", memory.error).get());
}

TEST(PropertiesRecords, StreamEdgeCases) {
    // Hand-made records after a type byte and a zero properties reference.
    struct Case {
        std::string body;
        bool present;
        const char* text;  // repr of the result
    };
    // A body starts with its number of names. Zero gives a null object; the second case has one
    // name with two values, whose kind bytes 0 and 9 both come back as 0; the third repeats the
    // name x, and the first value is kept. The lengths are explicit because the literals hold zero
    // bytes.
    const Case cases[] = {
        {std::string("\x00", 1), false, ""},
        {std::string("\x01\x01x\x02\x00\x09", 6), true, "Properties(**{\"x\": [0, 0]})"},
        {std::string("\x02\x01x\x01\x01\x02\x01x\x01\x01\x04", 11), true, "Properties(**{\"x\": 1})"},
    };
    for (const auto& c : cases) {
        auto bytes = std::make_shared<std::stringstream>();
        ErrorHandler error;
        uint64_t offset;
        {
            LmxStream out(bytes, LmxStream::Write, error);
            // Index one placeholder object and replace its record with the hand-made one.
            auto holder = make_properties();
            // An 11-letter name without values makes a 16-byte record, longer than the largest
            // hand-made one of 13 bytes.
            holder->entries["placeholder"] = {};
            offset = out.write_object(holder, false, error);
            // Keeps what close writes behind the record.
            bytes->seekp(0, std::ios::end);
            out.close(error);
        }
        std::string data = bytes->str();
        // Rebuild: header + type byte + reference 0 + body, then the original trailer pointing at it.
        std::string record = std::string("\x02\x00", 2) + c.body;
        const std::string original_record = std::string("\x02\x00\x01\x0bplaceholder\x00", 16);
        // Confirms the assumed layout first, so the replacement below hits exactly this record.
        ASSERT_EQ(data.substr(offset, original_record.size()), original_record);
        // Zero padding keeps the length at 16 bytes, so later bytes do not move and stored offsets
        // stay valid. The reader follows the counts in the body and does not reach the padding.
        record.resize(original_record.size(), '\0');
        data.replace(offset, original_record.size(), record);
        auto in_bytes = std::make_shared<std::stringstream>(data);
        LmxStream in(in_bytes, LmxStream::Read, error);
        auto restored = in.read_object<Properties>(offset, true, "Properties", error);
        ASSERT_EQ(error.level, 0) << error.message;
        // An absent object is a valid result: the pointer is null while the error level stays 0.
        EXPECT_EQ(bool(restored), c.present);
        if (restored) {
            EXPECT_EQ(restored->str(true), c.text);
        }
    }
}

TEST(PropertiesRecords, CorruptStreamsGiveCleanErrors) {
    MemoryStream memory;
    auto original = sample_properties();
    uint64_t offset;
    {
        LmxStream out(memory.bytes, LmxStream::Write, memory.error);
        offset = out.write_object(original, true, memory.error);
        out.close(memory.error);
    }
    const std::string good = memory.bytes->str();
    // Every truncation of the file and every single-byte corruption gives an object or an error, no crash.
    for (std::size_t size = 0; size < good.size(); size++) {
        ErrorHandler error;
        LmxStream in(std::make_shared<std::stringstream>(good.substr(0, size)), LmxStream::Read, error);
        EXPECT_EQ(error.level, 2) << size;
    }
    for (std::size_t i = 0; i < good.size(); i++) {
        std::string bad = good;
        // XOR with a nonzero mask changes the byte whatever its value, so no round repeats the
        // good stream.
        bad[i] = static_cast<char>(bad[i] ^ 0xA5);
        ErrorHandler error;
        LmxStream in(std::make_shared<std::stringstream>(bad), LmxStream::Read, error);
        // The result is not checked, since some altered bytes still form a readable record, for
        // example a changed letter in a name.
        if (error.level == 0) in.read_object<Properties>(offset, true, "Properties", error);
    }
    ErrorHandler error;
    LmxStream in(std::make_shared<std::stringstream>(good), LmxStream::Read, error);
    // 500 is 0x1f4, a location outside the index; the label argument opens the message.
    EXPECT_FALSE(in.read_object<Properties>(500, true, "Label", error));
    EXPECT_EQ(error.message, "Label not found in data: unknown location 0x1f4");
    ErrorHandler wrong;
    // Offset 0 stands for "no object", which is an error when the object is required.
    EXPECT_FALSE(in.read_object<Properties>(0, true, nullptr, wrong));
    EXPECT_EQ(wrong.message, "Object required, but no location provided. Invalid lmx file.");
}

TEST(PropertiesRecords, Json) {
    auto original = sample_properties();
    // JSON strings carry text: byte strings that are not UTF-8 make the dump fail loudly.
    EXPECT_THROW(Properties::to_json(original).dump(), json::exception);
    // Swaps only the string that JSON cannot carry, so the other values still make the round trip.
    original->entries["mixed"] = {2.5, std::string("x\n"), std::vector<PropertyScalar>{int64_t(1), 0.5, std::string()}};
    const json record = Properties::to_json(original);
    EXPECT_EQ(record["type"], 2);
    EXPECT_EQ(record["type_version"], "0.0");
    EXPECT_FALSE(record.contains("properties"));
    ErrorHandler error;
    auto restored = Properties::from_json(json::parse(record.dump()), error);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, *original);

    // A record without type_version is accepted. Empty data gives an empty object here, whereas a
    // stream record with zero names gives null.
    auto empty = Properties::from_json(json{{"type", 2}, {"data", json::array()}}, error);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());

    // Unknown variant names read as 0, both directly and inside an array, and the second entry for
    // "a" does not replace the first.
    auto odd = Properties::from_json(
        json::parse(R"({"type": 2, "data": [{"name": "a", "values": [{"variant": "bool", "value": true},
            {"variant": "array", "value": [{"variant": "x", "value": 1}]}]},
            {"name": "a", "values": []}]})"),
        error);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->str(true), "Properties(**{\"a\": [0, [0]]})");

    EXPECT_FALSE(Properties::from_json(json{{"type", 14}, {"data", json::array()}}, error));
    EXPECT_EQ(error.message, "Expected type 'Properties', found 'Polygon'.");
    ErrorHandler unknown;
    EXPECT_FALSE(Properties::from_json(json{{"type", 99}, {"data", json::array()}}, unknown));
    EXPECT_EQ(unknown.message, "Expected type 'Properties', found ''.");
    // A wrong type is reported through the handler, but a record without its data throws.
    EXPECT_THROW(Properties::from_json(json{{"type", 2}}, error), json::exception);
}

TEST(ConfigRecords, StreamRoundTripAndDefaults) {
    ConfigFixture fixture;
    ConfigSettings& config = fixture.config;
    config.grid = 250;
    config.tolerance = 1234;
    config.default_mesh_refinement = 7.5;
    MemoryStream memory;
    {
        LmxStream out(memory.bytes, LmxStream::Write, memory.error);
        // The configuration is written from this pointer when the stream is closed.
        out.settings = &config;
        out.close(memory.error);
        ASSERT_EQ(memory.error.level, 0);
    }
    // Changes the live value, so that 250 afterwards can only come from the stream.
    config.grid = 100;
    auto in = memory.reopen();
    ConfigValues values;
    ASSERT_TRUE(read_lmx_config(*in, &config, values, memory.error)) << memory.error.message;
    EXPECT_EQ(config.grid, 250);
    EXPECT_EQ(config.tolerance, 1234);
    EXPECT_EQ(config.default_mesh_refinement, 7.5);
    EXPECT_EQ(static_cast<TextNative&>(*config.default_time_steppers).text, "steppers");
    EXPECT_EQ(static_cast<TextNative&>(*config.default_kwargs).text, "kwargs");

    // Out-of-range values restore the defaults.
    std::string record;
    write_svarint64(record, 0);
    write_svarint64(record, -1);
    write_double(record, 0.0);
    // Twelve bytes are skipped: two for grid 250, two for tolerance 1234 and eight for the double.
    // The signed encoding doubles the magnitude, giving 500 and 2468, and both fit in two 7-bit
    // groups.
    record += in->config_data.substr(12);  // after grid 250, tolerance 1234 and the double
    in->config_data = record;
    ConfigValues fixed;
    // With a null configuration the values land only in the result structure.
    ASSERT_TRUE(read_lmx_config(*in, nullptr, fixed, memory.error));
    EXPECT_EQ(fixed.grid, 4);
    EXPECT_EQ(fixed.tolerance, 500);
    EXPECT_EQ(fixed.mesh_refinement, 20.0);
    EXPECT_EQ(config.grid, 250);  // not installed

    ErrorHandler truncated;
    // Grid and tolerance take one byte each in this record, so five bytes end inside the double.
    in->config_data.resize(5);
    EXPECT_FALSE(read_lmx_config(*in, &config, fixed, truncated));
    EXPECT_EQ(truncated.level, 2);
}

TEST(ConfigRecords, Json) {
    ConfigFixture fixture;
    ConfigSettings& config = fixture.config;
    config.grid = 300;
    ErrorHandler error;
    json out;
    ASSERT_TRUE(write_json_config(out, config, nullptr, error));
    EXPECT_EQ(out, json::parse(R"({"grid": 300, "tolerance": 500, "mesh_refinement": 20.0,
        "default_technology": null, "default_time_steppers": "steppers", "default_kwargs": "kwargs"})"));
    config.grid = 100;
    // The predicate decides whether a value passes as a dictionary for default_kwargs; the failing
    // cases use one that refuses.
    auto accept = [](const Native&) { return true; };
    ConfigValues values;
    ASSERT_TRUE(read_json_config(out, nullptr, &config, accept, values, error));
    EXPECT_EQ(config.grid, 300);
    EXPECT_TRUE(values.has_kwargs);

    struct Case {
        const char* text;
        // When empty, only the error level is checked.
        const char* message;
    };
    const Case failures[] = {
        {R"({"default_kwargs": "x"})", "'default_kwargs' must be a dictionary."},
        {R"({"default_time_steppers": "unheld"})", "Error de-serializing time steppers"},
        {R"({"grid": "big"})", ""},
    };
    for (const auto& c : failures) {
        ErrorHandler e;
        ConfigValues v;
        auto reject = [](const Native&) { return false; };
        EXPECT_FALSE(read_json_config(json::parse(c.text), nullptr, nullptr, reject, v, e));
        EXPECT_EQ(e.level, 2);
        if (c.message[0]) {
            EXPECT_EQ(e.message, c.message);
        }
    }
    ConfigValues partial;
    // An out-of-range tolerance still counts as given, but its value becomes the default 500. Keys
    // that are absent leave their has_ flag false.
    ASSERT_TRUE(read_json_config(json::parse(R"({"tolerance": -3})"), nullptr, nullptr, accept, partial, error));
    EXPECT_TRUE(partial.has_tolerance && !partial.has_grid);
    EXPECT_EQ(partial.tolerance, 500);
    EXPECT_TRUE(read_json_config(json(nullptr), nullptr, nullptr, accept, partial, error));
}

template <>
RegistrySamples lumo::registry_samples<Properties>() {
    auto properties = make_properties();
    properties->entries["name"] = {std::string("sample")};
    properties->entries["values"] = {int64_t(-3), 2.5, std::vector<PropertyScalar>{int64_t(1), std::string("b")}};
    auto single = make_properties();
    // An empty name, plus a string with a leading zero byte; the length of 3 stops the literal
    // from being cut there. The other two bytes are valid UTF-8, so JSON can hold the string.
    single->entries[""] = {std::string("\0\xc3\xa9", 3)};
    return make_samples<Properties>({properties, single});
}
