/*
 * Pins down the behaviour of layer, medium and extrusion specifications: colours and patterns,
 * argument checks, text, equality, copies, stream and JSON records, and numbers derived for
 * simulation. Many tests walk a table whose rows hold an input and either the expected result or
 * the refusal's text, with a null text meaning acceptance. The record tests write an object, read
 * it back and compare, then feed in altered or shortened data. Tests that read medium records hold
 * a PrototypeGuard while they do so. Two specialisations of registry_samples at the end supply
 * ready-made layer and extrusion specs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/properties.h"
#include "base/deep_copy.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "text_medium.h"
#include "technology/extrusion_spec.h"
#include "technology/layer_spec.h"
#include "technology/medium.h"
#include "technology/spec_checks.h"

using namespace lumo;
using lumo::testing::RawReader;
using lumo::testing::TextMedium;
using lumo::testing::PrototypeGuard;
using lumo::testing::media_of;
using nlohmann::json;

namespace {

std::string color_text(const LayerColor& c) {
    // A hash sign, eight hexadecimal digits and the terminating null fill the ten bytes exactly.
    char text[10];
    std::snprintf(text, sizeof(text), "#%02x%02x%02x%02x", c[0], c[1], c[2], c[3]);
    return text;
}

// Builds an extrusion whose mask is layer (1, 0) minus layer (2, 0), so text, layer sets and
// copies have an operation with two operands to deal with. The limits go in unchecked, which lets
// tests use equal or out-of-range heights.
std::shared_ptr<ExtrusionSpec> extrusion(std::array<int64_t, 2> limits, int64_t reference, double angle = 0.0,
                                         Media media = media_of("si", nullptr)) {
    auto mask = std::make_shared<MaskSpec>(MaskSpec(Layer{1, 0}) - MaskSpec(Layer{2, 0}));
    // The constructor takes the angle before the reference, the reverse of this helper's
    // parameters.
    return std::make_shared<ExtrusionSpec>(media, limits, angle, reference, mask);
}

}  // namespace

TEST(LayerSpecStyle, GeneratedColorsAndPatterns) {
    const struct {
        Layer layer;
        const char* color;
        const char* text;
    } colors[] = {
        {{1, 0}, nullptr, "#ff191918"}, {{0, 0}, nullptr, "#2e4c6b18"}, {{8, 0}, nullptr, "#cccccc18"},
        {{3, 1}, nullptr, "#8c5eba18"}, {{1, 0}, "blue", "#198cff18"},  {{1, 0}, "grey", "#8c8c8c18"},
        {{1, 0}, "gray", "#8c8c8c18"},
    };
    for (const auto& c : colors) {
        // An index of -1 asks for a colour generated from the layer numbers; a named colour
        // ignores the layer. The last byte is 0x18, or 24, in both cases.
        const int index = c.color ? basic_color_index(c.color) : -1;
        EXPECT_EQ(color_text(make_layer_color(c.layer, index)), c.text) << c.layer.layer << "/" << c.layer.datatype;
    }
    // Names are case-sensitive, and an unknown one gives the same -1 that requests a generated
    // colour.
    EXPECT_EQ(basic_color_index("Blue"), -1);
    EXPECT_EQ(basic_color_index("magenta"), 7);
    // Every layer gets a colour without overflow, also at the ends of the number range.
    for (uint32_t l : {0u, 2147483647u, 2147483648u, 4294967295u})
        EXPECT_EQ(make_layer_color({l, l}, -1)[3], 24);

    // With datatype 0, layers 0, 1 and 5 give patterns 2, 3 and 7, and layer 14 is back at 2.
    const struct {
        Layer layer;
        FillPattern pattern;
    } patterns[] = {{{0, 0}, 2}, {{5, 0}, 7}, {{14, 0}, 2}, {{3, 10}, 9}, {{1, 0}, 3}};
    for (const auto& p : patterns) EXPECT_EQ(random_fill_pattern(p.layer), p.pattern);
    // Starting from a value that is no pattern index shows that the parser wrote the result. The
    // loop requires each of the sixteen names to be distinct enough to read back as its own index.
    FillPattern pattern = -1;
    for (FillPattern i = 0; i < 16; i++) {
        ASSERT_TRUE(parse_fill_pattern(fill_pattern_name(i), pattern));
        EXPECT_EQ(pattern, i);
    }
    EXPECT_EQ(fill_pattern_name(2), "\\");
    // An index past the last pattern has an empty name, and the empty text is not accepted as a
    // pattern either, so such an index cannot survive a trip through its name.
    EXPECT_EQ(fill_pattern_name(20), "");
    EXPECT_FALSE(parse_fill_pattern("", pattern));
    EXPECT_FALSE(parse_fill_pattern("Solid", pattern));
}

// Short forms double each digit: a becomes 0xaa = 170, b 187 and c 204. Without an alpha digit the
// alpha is 255; in "abcd" the last digit gives 221. The hash sign is optional and is not counted
// in the digit index of a message, so "#x23" complains about color[0].
TEST(LayerSpecStyle, ColorTexts) {
    // text -> colour, or the refusal's text.
    const struct {
        const char* text;
        LayerColor color;
        const char* refusal;
    } cases[] = {{"#abc", {170, 187, 204, 255}, nullptr},
                 {"abcd", {170, 187, 204, 221}, nullptr},
                 {"#A1b2C3", {161, 178, 195, 255}, nullptr},
                 {"a1B2c3D4", {161, 178, 195, 212}, nullptr},
                 {"#12345", {}, "String length invalid"},
                 {"", {}, "String length invalid"},
                 {"12g", {}, "Character 'color[2]' is not a valid hexadecimal digit (0-9, a-f, A-F)."},
                 {"#x23", {}, "Character 'color[0]' is not a valid hexadecimal digit (0-9, a-f, A-F)."}};
    for (const auto& c : cases) {
        // The starting colour differs from the accepted ones, and a refused text must leave it
        // untouched.
        LayerColor color{1, 2, 3, 4};
        ErrorHandler error;
        EXPECT_EQ(parse_color_text(c.text, color, error), !c.refusal) << c.text;
        if (c.refusal) {
            EXPECT_EQ(error.kind, ErrorKind::value) << c.text;
            // Searching backwards from position 0 tests for a prefix, so the message may go on
            // after the expected words.
            EXPECT_EQ(error.message.rfind(c.refusal, 0), 0u) << error.message;
            EXPECT_EQ(color, (LayerColor{1, 2, 3, 4})) << c.text;
        } else {
            EXPECT_EQ(color, c.color) << c.text;
        }
    }
}

// Three components get an alpha of 255, and other counts than three or four are refused. In {1,
// 256, -1} two components are out of range and the first of them is named.
TEST(LayerSpecStyle, ColorComponentsAndMinimumSizes) {
    // components -> colour, or the refusal (-1: a component that is no integer).
    const struct {
        std::vector<int64_t> components;
        LayerColor color;
        const char* refusal;
    } colors[] = {{{0, 128, 255}, {0, 128, 255, 255}, nullptr},
                  {{1, 2, 3, 4}, {1, 2, 3, 4}, nullptr},
                  {{1, 2}, {}, "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components."},
                  {{1, 2, 3, 4, 5}, {}, "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components."},
                  {{1, 256, -1}, {}, "Component 'color[1]' outside valid range [0-255]."},
                  {{1, 2, 3, -1}, {}, "Component 'color[3]' outside valid range [0-255]."}};
    for (const auto& c : colors) {
        LayerColor color{9, 9, 9, 9};
        ErrorHandler error;
        EXPECT_EQ(color_from_components(c.components, color, error), !c.refusal) << c.components.size();
        EXPECT_EQ(error.message, c.refusal ? c.refusal : "");
        EXPECT_EQ(color, (c.refusal ? LayerColor{9, 9, 9, 9} : c.color)) << error.message;
    }
    // value -> minimum in database units, or refused.
    const struct {
        double value;
        bool refused;
        int64_t stored;
    } minimums[] = {{0.0, false, 0},          {0.25, false, 25000},         {-0.0, false, 0},
                    {-1e-9, true, 0},         {std::nan(""), true, 0},      {INFINITY, true, 0},
                    {9.1e13, false, 9100000000000000000}, {9.3e13, true, 0}};
    for (const auto& c : minimums) {
        int64_t out = 3;
        ErrorHandler error;
        EXPECT_EQ(checked_minimum(c.value, "min_width", out, error), !c.refused) << c.value;
        EXPECT_EQ(out, c.refused ? 3 : c.stored) << c.value;
        EXPECT_EQ(error.message, c.refused ? "Argument 'min_width' must be a finite, non-negative length." : "");
        // A handler that was never given an error reports the runtime kind, so accepted rows
        // expect that value rather than a separate "no error" kind.
        EXPECT_EQ(error.kind, c.refused ? ErrorKind::value : ErrorKind::runtime);
    }
}

// Rows with several bad arguments fix the order of the checks: width, radius, num_modes, added
// modes, polarization. The row with width 1e300 and radius -1 must complain about the width, and a
// NaN width fails the test for being positive.
TEST(SpecChecks, PortSpecAndExtrusionNumbers) {
    // width, radius, modes, added modes, polarization text -> refusal (none: accepted).
    const double nan = std::nan("");
    const struct {
        double width, radius;
        int modes, added;
        const char* polarization;
        const char* refusal;
    } ports[] = {
        {0.5, 0.0, 1, 0, nullptr, nullptr},
        {0.5, 10.0, 2, 3, "TM", nullptr},
        {0.0, 0.0, 1, 0, nullptr, "Argument 'width' must be positive."},
        {nan, 0.0, 1, 0, nullptr, "Argument 'width' must be positive."},
        {1e300, -1.0, 1, 0, nullptr, "'width' is out of range."},
        {0.5, -1e-9, 0, 0, nullptr, "Argument 'default_radius' cannot be negative."},
        {0.5, INFINITY, 1, 0, nullptr, "'default_radius' must be finite."},
        {0.5, 0.0, 0, -1, "XX", "Argument 'num_modes' must be positive."},
        {0.5, 0.0, 1, -1, "XX", "Argument 'added_solver_modes' cannot be negative."},
        {0.5, 0.0, 1, 0, "TEM", "Argument 'polarization' must be 'TE', 'TM', or None."},
        {0.5, 0.0, 1, 0, "t", "Argument 'polarization' must be 'TE', 'TM', or None."},
    };
    for (const auto& c : ports) {
        ErrorHandler error;
        int64_t width = -1, radius = -1;
        // The accepted rows end in TM or None, so starting from TE shows that the check wrote its
        // result.
        Polarization polarization = Polarization::TE;
        // The second check runs only if the first succeeds, so the handler holds the message of
        // the first refusal.
        const bool ok = port_spec_lengths(c.width, c.radius, width, radius, error) &&
                        port_spec_modes(c.modes, c.added, c.polarization, polarization, error);
        EXPECT_EQ(ok, c.refusal == nullptr) << c.width << " " << c.radius;
        EXPECT_EQ(error.message, c.refusal ? c.refusal : "");
        EXPECT_EQ(error.kind, c.refusal ? ErrorKind::value : ErrorKind::runtime);
        if (c.refusal) continue;
        EXPECT_EQ(width, to_database(c.width));
        EXPECT_EQ(radius, to_database(c.radius));
        EXPECT_EQ(polarization, c.polarization ? Polarization::TM : Polarization::None);
    }
    // heights -> limits, or refused.
    const struct {
        // The first coordinate is the lower height and the second the upper. Equal heights are
        // refused as well as reversed ones, and a refusal leaves the limits at 7.
        IntPoint heights;
        bool refused;
    } extrusions[] = {{{0, 1}, false}, {{-5, 5}, false}, {{3, 3}, true}, {{4, -4}, true}};
    for (const auto& c : extrusions) {
        ErrorHandler error;
        std::array<int64_t, 2> limits{7, 7};
        EXPECT_EQ(extrusion_limits(c.heights, limits, error), !c.refused);
        const std::array<int64_t, 2> expected = c.refused ? std::array<int64_t, 2>{7, 7}
                                                          : std::array<int64_t, 2>{c.heights.x, c.heights.y};
        EXPECT_EQ(limits, expected);
        EXPECT_EQ(error.message,
                  c.refused ? "Inconsistent extrusion limits: 'limits[0]' must be less than 'limits[1]'." : "");
    }
}

TEST(LayerSpecCore, TextEqualityAndCopies) {
    auto spec = std::make_shared<LayerSpec>(Layer{1, 0}, "Silicon layer", make_layer_color({1, 0}, 0), 5, false,
                                            false, 0, 0);
    // Minimum sizes of zero are left out of the text; the fuller variant below shows them when
    // they are set.
    EXPECT_EQ(spec->str(true),
              "LayerSpec(layer=(1, 0), description=\"Silicon layer\", color=\"#198cff18\", pattern=\"//\", "
              "conductive=False, device_marker=False)");
    EXPECT_EQ(spec->str(false), "LayerSpec (1, 0)");
    LayerSpec full = *spec;
    full.conductive = true;
    full.min_width = 25000;
    full.min_spacing = 123456789;
    full.pattern = 20;
    // Lengths are printed in user units with six significant digits: 25000 becomes 0.25, and
    // 123456789 is 1234.56789, shortened to 1234.57. Pattern 20 has no name and prints as empty
    // text.
    EXPECT_EQ(full.str(true),
              "LayerSpec(layer=(1, 0), description=\"Silicon layer\", color=\"#198cff18\", pattern=\"\", "
              "conductive=True, device_marker=False, min_width=0.25, min_spacing=1234.57)");

    LayerSpec other = *spec;
    // Properties take no part in equality, so adding them must not make two specs differ.
    other.properties = make_properties();
    EXPECT_EQ(other, *spec);
    // Each entry changes one field of a fresh copy, which proves that equality looks at that
    // field. A field added to the comparison needs an entry here too.
    const std::vector<std::function<void(LayerSpec&)>> changes = {
        [](LayerSpec& s) { s.layer.datatype = 1; },      [](LayerSpec& s) { s.description += "."; },
        [](LayerSpec& s) { s.color[3] = 0; },            [](LayerSpec& s) { s.pattern = 0; },
        [](LayerSpec& s) { s.conductive = true; },       [](LayerSpec& s) { s.device_marker = true; },
        [](LayerSpec& s) { s.min_width = 1; },           [](LayerSpec& s) { s.min_spacing = 1; },
    };
    for (std::size_t i = 0; i < changes.size(); i++) {
        LayerSpec changed = *spec;
        changes[i](changed);
        EXPECT_NE(changed, *spec) << i;
    }

    spec->properties = make_properties();
    // Copying twice with one map must give the same object. The copy compares equal but owns
    // separate properties, and it does not count as having an id.
    DeepCopyMap map;
    auto copy = spec->copy(map);
    EXPECT_EQ(copy, spec->copy(map));
    EXPECT_EQ(*copy, *spec);
    EXPECT_NE(copy->properties, spec->properties);
    EXPECT_FALSE(copy->has_id);
}

TEST(LayerSpecRecords, StreamVersionsAndJson) {
    auto spec = std::make_shared<LayerSpec>(Layer{3, 10}, "Metal \"1\"", LayerColor{1, 2, 3, 4}, 13, true, false,
                                            0, 4000);
    spec->properties = make_properties();
    spec->properties->entries["x"] = {1.5};
    ErrorHandler error;
    auto back = lumo::testing::round_trip(spec, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, *spec);
    ASSERT_TRUE(back->properties);
    EXPECT_EQ(*back->properties, *spec->properties);

    // Records are assembled by hand here because the writer produces only the current layout. The
    // first byte, 7, is the type number of a layer spec.
    std::string body;
    write_byte(body, 7);
    write_varint64(body, 0);  // no properties
    std::string fields;
    write_varint32(fields, 5);
    write_varint32(fields, 6);
    write_string(fields, "old");
    // Four colour bytes, 10 to 13, are followed by pattern 16.
    fields += "\x0a\x0b\x0c\x0d\x10";
    struct Case {
        uint8_t version;
        std::string bytes;
        bool conductive;
        int64_t min_width;
    };
    std::string v2_fields = fields;
    write_svarint64(v2_fields, 777);
    // Version 0 has no flags byte, so conductive falls back to false. Version 1 puts the flags,
    // here 5, before the fields, and conductive is read from them. In version 2 the same flags go
    // with a minimum width appended at the end, 777.
    const Case cases[] = {
        {0, body + fields, false, 0},
        {1, body + std::string("\x05", 1) + fields, true, 0},
        {2, body + std::string("\x05", 1) + v2_fields, true, 777},
    };
    for (const auto& c : cases) {
        RawReader reader(c.bytes);
        // The version comes from the stream's table and not from the record, so the same bytes can
        // be read under different layouts.
        reader.stream().type_versions[LayerSpecType] = c.version;
        ErrorHandler e;
        auto read = LayerSpec::read_lmx(reader.stream(), e);
        ASSERT_TRUE(read) << int(c.version) << e.message;
        EXPECT_EQ(read->layer, (Layer{5, 6}));
        EXPECT_EQ(read->description, "old");
        EXPECT_EQ(read->color, (LayerColor{10, 11, 12, 13}));
        EXPECT_EQ(read->pattern, 16);
        EXPECT_EQ(read->conductive, c.conductive);
        EXPECT_FALSE(read->device_marker);
        EXPECT_EQ(read->min_width, c.min_width);
        // Each proper prefix of the record, the empty one included, has to fail with an error of
        // level 2 instead of returning a partly filled spec.
        for (std::size_t n = 0; n < c.bytes.size(); n++) {
            RawReader truncated(c.bytes.substr(0, n));
            truncated.stream().type_versions[LayerSpecType] = c.version;
            ErrorHandler t;
            EXPECT_FALSE(LayerSpec::read_lmx(truncated.stream(), t)) << n;
            EXPECT_EQ(t.level, 2);
        }
    }
    RawReader newer(body + fields);
    // A version above the newest known one is refused before the layout can matter.
    newer.stream().type_versions[LayerSpecType] = 3;
    ErrorHandler newer_error;
    EXPECT_FALSE(LayerSpec::read_lmx(newer.stream(), newer_error));
    EXPECT_EQ(newer_error.message, "Expected type 'LayerSpec <= 2' , found 'LayerSpec == 3'.");

    // JSON stores the pattern by name, the colour as four numbers and the flags as 0 or 1.
    const json record = LayerSpec::to_json(spec);
    EXPECT_EQ(record["pattern"], "++");
    EXPECT_EQ(record["color"], json({1, 2, 3, 4}));
    EXPECT_EQ(record["conductive"], 1);
    auto from = LayerSpec::from_json(record, error);
    ASSERT_TRUE(from);
    EXPECT_EQ(*from, *spec);

    json minimal = record;
    for (const char* key : {"conductive", "device_marker", "min_width", "min_spacing"}) minimal.erase(key);
    minimal["pattern"] = "hatch";
    // Components are cut to integers and then to their low byte: 256.9 becomes 256 and so 0, and
    // -1 becomes 255. A fifth component is ignored. Missing flags and minimum sizes take their
    // defaults, and an unknown pattern name reads as pattern 0.
    minimal["color"] = {256.9, -1, 3, 4, 99};
    auto partial = LayerSpec::from_json(minimal, error);
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->conductive);
    EXPECT_EQ(partial->pattern, 0);
    EXPECT_EQ(partial->color, (LayerColor{0, 255, 3, 4}));
    json boolean_flag = record;
    boolean_flag["conductive"] = true;
    // The inner handler checks the message and rethrows, so the outer macro can still check the
    // exception type. A JSON boolean is refused although the flag is a yes-or-no value.
    EXPECT_THROW(
        {
            try {
                LayerSpec::from_json(boolean_flag, error);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Expected integer 0 or 1.");
                throw;
            }
        },
        std::runtime_error);
    json short_color = record;
    // Records need all four components, unlike the tuple form, which fills in the alpha. The
    // missing element surfaces as an exception from the JSON library, whereas a wrong type number
    // is reported through the error handler.
    short_color["color"] = {1, 2, 3};
    EXPECT_THROW(LayerSpec::from_json(short_color, error), json::out_of_range);
    json wrong = record;
    wrong["type"] = 8;
    ErrorHandler wrong_error;
    EXPECT_FALSE(LayerSpec::from_json(wrong, wrong_error));
    EXPECT_EQ(wrong_error.message, "Expected type 'LayerSpec', found 'MaskSpec'.");
    std::shared_ptr<LayerSpec> outside = std::make_shared<LayerSpec>(*spec);
    outside->pattern = 20;
    // An index without a name is written as "solid", so the record stays readable, although the
    // text form shows an empty name for it.
    EXPECT_EQ(LayerSpec::to_json(outside)["pattern"], "solid");
}

TEST(MediaCore, SlotsTextEqualityAndClassification) {
    const Media optical = media_of("si", nullptr);
    const Media electrical = media_of(nullptr, "metal");
    const Media both = media_of("si", "si");
    // Asking for the electrical medium falls back to the optical one when its slot is empty. There
    // is no fallback the other way, and a classification beyond the two slots gives null. The
    // index operator shows the slot itself.
    EXPECT_EQ(optical.get(ElectricalMedium), optical[OpticalMedium]);
    EXPECT_FALSE(electrical.get(OpticalMedium));
    EXPECT_EQ(electrical.get(ElectricalMedium), electrical[ElectricalMedium]);
    EXPECT_FALSE(both.get(2));
    EXPECT_EQ(optical.str(), "Medium(si)");
    EXPECT_EQ(both.str(), "{\"optical\": Medium(si), \"electrical\": Medium(si)}");
    EXPECT_EQ(electrical.str(), "{\"electrical\": Medium(metal)}");
    EXPECT_EQ(Media().str(), "{}");
    ErrorHandler error;
    // Equality compares the slots and not what get returns: both sides would answer "si" for
    // either classification, yet only one has its electrical slot filled.
    EXPECT_FALSE(optical.equals(both, error));
    EXPECT_TRUE(optical.equals(media_of("si", nullptr), error));
    EXPECT_FALSE(optical.equals(media_of("sio2", nullptr), error));
    const Media copy = both.copy(error);
    EXPECT_TRUE(copy.equals(both, error));
    EXPECT_NE(copy[OpticalMedium], both[OpticalMedium]);
    EXPECT_TRUE(error.ok());

    // The low value 1e9 makes the set electrical although 2e14 is in it. An empty set and NaN
    // count as not electrical.
    EXPECT_TRUE(frequencies_are_electrical({1e9, 2e14}));
    EXPECT_FALSE(frequencies_are_electrical({6e12}));
    EXPECT_FALSE(frequencies_are_electrical({}));
    EXPECT_FALSE(frequencies_are_electrical({std::nan("")}));

    Polarization p = Polarization::TM;
    for (const char* accepted : {"", "None"}) {
        EXPECT_TRUE(parse_polarization(accepted, p));
        EXPECT_EQ(p, Polarization::None);
    }
    // All-lower-case and all-upper-case forms are accepted, while mixed case and trailing spaces
    // are not.
    EXPECT_TRUE(parse_polarization("te", p));
    EXPECT_EQ(p, Polarization::TE);
    EXPECT_TRUE(parse_polarization("TM", p));
    EXPECT_EQ(p, Polarization::TM);
    for (const char* rejected : {"none", "Te", "TE ", "tM"}) EXPECT_FALSE(parse_polarization(rejected, p));
    std::ostringstream out;
    print_polarization(out, Polarization::TE);
    print_polarization(out, Polarization::None);
    print_polarization(out, Polarization::TM);
    EXPECT_EQ(out.str(), "TETM");
    // Every name reads back as its polarization.
    for (Polarization named : {Polarization::None, Polarization::TE, Polarization::TM}) {
        EXPECT_TRUE(parse_polarization(polarization_name(named), p));
        EXPECT_EQ(p, named);
    }
    // The name of None is the empty text, which the parser accepts, so the round trip above also
    // works for it. Printing None adds nothing to the output.
    EXPECT_STREQ(polarization_name(Polarization::None), "");
}

TEST(MediaCore, ClassificationNamesReadBack) {
    for (unsigned classification : {unsigned(OpticalMedium), unsigned(ElectricalMedium)}) {
        // The value 7 is neither classification, so an accepted name must overwrite it and a
        // refused one must leave it alone. Names match only in exact lower case.
        unsigned parsed = 7;
        EXPECT_TRUE(parse_classification_name(classification_name(classification), parsed));
        EXPECT_EQ(parsed, classification);
    }
    EXPECT_STREQ(classification_name(OpticalMedium), "optical");
    EXPECT_STREQ(classification_name(ElectricalMedium), "electrical");
    for (const char* refused : {"", "Optical", "ELECTRICAL", "optical ", "opt", "electric"}) {
        unsigned parsed = 7;
        EXPECT_FALSE(parse_classification_name(refused, parsed)) << refused;
        EXPECT_EQ(parsed, 7u);
    }
}

TEST(MediaRecords, StreamAndJson) {
    PrototypeGuard guard;
    ErrorHandler error;
    auto spec = extrusion({0, 22000}, 22000, 0.0, media_of(nullptr, "metal"));
    auto back = lumo::testing::round_trip(spec, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_FALSE(back->media[OpticalMedium]);
    EXPECT_TRUE(back->media.equals(spec->media, error));

    // The presence byte follows the flags byte of the extrusion record.
    std::string buffer;
    {
        auto bytes = std::make_shared<std::stringstream>();
        LmxStream writer(bytes, LmxStream::Write, error);
        // With properties switched off their field is absent from the record, so the type 9 is
        // followed directly by the flags, 2 for a reference at the top, and the presence byte, 2
        // for an electrical medium alone.
        writer.store_properties = false;
        ExtrusionSpec::write_lmx(writer, buffer, spec, error);
    }
    ASSERT_GE(buffer.size(), 3u);
    EXPECT_EQ(buffer.substr(0, 3), std::string("\x09\x02\x02", 3));

    const json empty = Media().to_json(error);
    EXPECT_EQ(empty.dump(), "{\"electrical\":null,\"optical\":null}");
    const json pair = media_of("si", "metal").to_json(error);
    EXPECT_EQ(pair["optical"].dump(), "{\"medium\":\"si\",\"properties\":null,\"type\":6,\"type_version\":\"0.0\"}");
    EXPECT_TRUE(Media::from_json(pair, error).equals(media_of("si", "metal"), error));
    // An empty slot is written as null, but its key must be there: a record with only the optical
    // key throws, and so does a value that is not an object.
    EXPECT_THROW(Media::from_json(json{{"optical", nullptr}}, error), json::out_of_range);
    EXPECT_THROW(Media::from_json(json::array(), error), json::type_error);

    json wrong = pair["optical"];
    wrong["type"] = 9;
    ErrorHandler wrong_error;
    EXPECT_FALSE(Medium::from_json_record(wrong, wrong_error));
    EXPECT_EQ(wrong_error.message, "Expected type 'Medium', found 'ExtrusionSpec'.");
    ErrorHandler unreadable;
    // The type number is right but the medium is a number instead of text, so the failure comes
    // from the medium's own reader and is reported with the general message.
    EXPECT_FALSE(Medium::from_json_record(json{{"type", 6}, {"medium", 5}, {"properties", nullptr}}, unreadable));
    EXPECT_EQ(unreadable.message, "Error in object deserialization.");
    ErrorHandler unwritable;
    EXPECT_TRUE(Medium::to_json_record(std::make_shared<TextMedium>(), unwritable).is_null());
    EXPECT_EQ(unwritable.message, "Error in object serialization.");
}

TEST(MediaRecords, MediumByteCountIsBoundedByTheStream) {
    PrototypeGuard guard;
    std::string record;
    write_byte(record, MediumType);
    write_varint64(record, 0);
    // The record claims 4294967295 bytes and only three follow. The reader must fail with the
    // truncation error instead of relying on the count.
    write_varint32(record, 0xFFFFFFFFu);
    record += "abc";
    RawReader reader(record);
    ErrorHandler error;
    EXPECT_FALSE(Medium::read_lmx(reader.stream(), error));
    EXPECT_EQ(error.message, "Unable to read Medium record: truncated or corrupt stream.");
}

// Two leading zero bytes mark the rest as JSON text, which becomes a JSON value; other bytes
// become a Base64 string. A single zero byte is not the mark and turns into "AA==". The explicit
// lengths are needed because a plain literal would end at its first zero.
TEST(MediaRecords, PackageByteFormsAndTheirJsonValues) {
    const struct {
        std::string bytes;
        json value;
    } cases[] = {
        {"", ""},
        {"abc", "YWJj"},
        {std::string("\0", 1), "AA=="},
        {std::string("\0\0", 2) + "{\"eps\":2.5,\"name\":\"si\"}", json{{"eps", 2.5}, {"name", "si"}}},
        {std::string("\0\0", 2) + "[1,[2,null]]", json::array({1, json::array({2, nullptr})})},
        {std::string("\0\0", 2) + "\"text\"", "text"},
    };
    for (const auto& c : cases) {
        const json value = medium_bytes_to_json(c.bytes);
        EXPECT_EQ(value, c.value) << c.value.dump();
        std::string back;
        ErrorHandler error;
        ASSERT_TRUE(medium_bytes_from_json(value, back, error)) << error.message;
        // Strings are Base64 both ways; JSON text that is itself a string comes back as Base64 bytes.
        if (!value.is_string() || c.bytes.substr(0, 2) != std::string("\0\0", 2)) {
            EXPECT_EQ(back, c.bytes);
        }
    }
    // Bytes with the mark but broken JSON behind it throw the parser's exception and do not fall
    // back to Base64.
    EXPECT_THROW(medium_bytes_to_json(std::string("\0\0{", 3)), json::parse_error);
    EXPECT_EQ(medium_bytes_hash(""), 0u);
    EXPECT_NE(medium_bytes_hash("ab"), medium_bytes_hash("ba"));

    json deep = 1;
    // Each pass wraps the value in one more array, giving 600 levels. The conversion must refuse
    // such depth through the error handler.
    for (int i = 0; i < 600; i++) deep = json::array({deep});
    std::string bytes = "kept";
    ErrorHandler refused;
    EXPECT_FALSE(medium_bytes_from_json(deep, bytes, refused));
    EXPECT_EQ(refused.message, "JSON data nested too deeply: invalid or corrupted file.");
}

TEST(ExtrusionSpecCore, ReferenceKeywordsTextAndEquality) {
    // The midpoint is rounded towards zero: limits -3 and 0 give -1.5, so -1 is the middle and -2
    // an explicit height. When the limits coincide, bottom wins over the other kinds. In the last
    // row the sum of the limits would overflow, so the midpoint cannot be found by adding them
    // first.
    const struct {
        std::array<int64_t, 2> limits;
        int64_t reference;
        ReferenceKind kind;
    } references[] = {
        {{0, 22000}, 22000, ReferenceKind::Top},     {{0, 22000}, 0, ReferenceKind::Bottom},
        {{0, 22000}, 11000, ReferenceKind::Middle},  {{0, 22000}, 5000, ReferenceKind::Explicit},
        {{-3, 0}, -1, ReferenceKind::Middle},        {{-3, 0}, -2, ReferenceKind::Explicit},
        {{7, 7}, 7, ReferenceKind::Bottom},
        {{INT64_MAX - 2, INT64_MAX}, INT64_MAX - 1, ReferenceKind::Middle},
    };
    for (const auto& r : references) EXPECT_EQ(extrusion(r.limits, r.reference)->reference_kind(), r.kind);
    // The keywords name the kinds both ways; an explicit height has no name and no other text is a kind.
    for (ReferenceKind named : {ReferenceKind::Bottom, ReferenceKind::Top, ReferenceKind::Middle}) {
        ReferenceKind kind = ReferenceKind::Explicit;
        EXPECT_TRUE(parse_reference_kind(reference_kind_name(named), kind));
        EXPECT_EQ(kind, named);
    }
    // An explicit height has a null name, so a caller must check the result before using it as
    // text.
    EXPECT_EQ(reference_kind_name(ReferenceKind::Explicit), nullptr);
    ReferenceKind unchanged = ReferenceKind::Top;
    for (const char* text : {"", "Top", "center", "bottom "}) EXPECT_FALSE(parse_reference_kind(text, unchanged));
    EXPECT_EQ(unchanged, ReferenceKind::Top);

    auto spec = extrusion({0, 22000}, 22000, 8.0);
    EXPECT_EQ(spec->str(true),
              "ExtrusionSpec(mask_spec=MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0))], "
              "operation='-'), medium=Medium(si), limits=(0, 0.22), sidewall_angle=8, reference=\"top\")");
    EXPECT_EQ(spec->str(false), "ExtrusionSpec for range 0 to 0.22");
    EXPECT_TRUE(extrusion({0, 22000}, 5000)->str(true).ends_with("sidewall_angle=0, reference=0.05)"));
    EXPECT_EQ(spec->mask_layers(), (std::set<Layer>{{1, 0}, {2, 0}}));
    EXPECT_EQ(spec->sidewall_offset(22000), 0);
    // The offset is zero at the reference height and grows with the distance from it. Here the
    // wall leans 8 degrees over 22000 units, which gives tan(8 degrees) * 22000, about 3092, and
    // the sign is positive below the reference.
    EXPECT_EQ(spec->sidewall_offset(0), std::llround(std::tan(8.0 * M_PI / 180.0) * 22000));
    EXPECT_GT(spec->sidewall_offset(0), 0);

    // Angles are compared with a small tolerance that lies between 1e-17 and 1e-15; limits have to
    // match exactly.
    EXPECT_EQ(*extrusion({0, 22000}, 0, 1e-17), *extrusion({0, 22000}, 0, 0.0));
    EXPECT_NE(*extrusion({0, 22000}, 0, 1e-15), *extrusion({0, 22000}, 0, 0.0));
    EXPECT_NE(*extrusion({0, 22000}, 0), *extrusion({0, 22001}, 0));
    EXPECT_NE(*extrusion({0, 22000}, 0), *extrusion({0, 22000}, 0, 0.0, media_of("si", "si")));
    auto other_mask = extrusion({0, 22000}, 0);
    other_mask->mask_spec = std::make_shared<MaskSpec>(Layer{1, 0});
    EXPECT_NE(*other_mask, *extrusion({0, 22000}, 0));

    spec->properties = make_properties();
    DeepCopyMap map;
    // A deep copy gets its own mask and properties but keeps pointing at the same medium. The mask
    // goes through the same map, so copying it again returns the object the new spec already
    // holds. The copy constructor shares the mask instead.
    auto deep = spec->copy(map);
    EXPECT_EQ(deep, spec->copy(map));
    EXPECT_EQ(*deep, *spec);
    EXPECT_NE(deep->mask_spec, spec->mask_spec);
    EXPECT_EQ(deep->mask_spec, spec->mask_spec->copy(map));
    EXPECT_EQ(deep->media[OpticalMedium], spec->media[OpticalMedium]);
    EXPECT_NE(deep->properties, spec->properties);
    const ExtrusionSpec shallow(*spec);
    EXPECT_EQ(shallow.mask_spec, spec->mask_spec);
}

TEST(ExtrusionSpecRecords, StreamAndJson) {
    PrototypeGuard guard;
    const double nan = std::nan("");
    // The low two flag bits hold the reference: 1 for bottom, 2 for top, 3 for middle and 0 for an
    // explicit height. Bit 4 marks an angle that is not zero: negative zero leaves it clear and
    // NaN sets it. The middle case with 8.5 degrees therefore gives 3 | 4 = 7.
    const struct {
        std::array<int64_t, 2> limits;
        int64_t reference;
        double angle;
        uint8_t flags;
    } cases[] = {
        {{0, 22000}, 22000, 0.0, 2}, {{0, 22000}, 0, -0.0, 1},   {{-3, 0}, -1, 8.5, 3 | 4},
        {{0, 22000}, 5000, nan, 4},  {{5, 5}, 5, 0.0, 1},
    };
    for (const auto& c : cases) {
        auto spec = extrusion(c.limits, c.reference, c.angle);
        ErrorHandler error;
        std::string buffer;
        {
            auto bytes = std::make_shared<std::stringstream>();
            LmxStream writer(bytes, LmxStream::Write, error);
            ExtrusionSpec::write_lmx(writer, buffer, spec, error);
        }
        // Properties are on for this writer, so their field takes index 1 and the flags follow at
        // index 2.
        EXPECT_EQ(uint8_t(buffer[2]), c.flags);
        auto back = lumo::testing::round_trip(spec, error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_EQ(back->limits, spec->limits);
        EXPECT_EQ(back->reference, spec->reference);
        EXPECT_EQ(std::isnan(back->sidewall_angle), std::isnan(c.angle));
        // NaN is not equal to itself, so that row checks the angle with isnan and skips the
        // comparison of whole specs.
        if (!std::isnan(c.angle)) {
            EXPECT_EQ(*back, *spec);
        }
        EXPECT_EQ(*back->mask_spec, *spec->mask_spec);

        ErrorHandler json_error;
        auto from = ExtrusionSpec::from_json(ExtrusionSpec::to_json(spec, json_error), json_error);
        ASSERT_TRUE(from) << json_error.message;
        if (!std::isnan(c.angle)) {
            EXPECT_EQ(*from, *spec);
        }
    }

    auto spec = extrusion({0, 22000}, 11000, 3.0);
    ErrorHandler error;
    json record = ExtrusionSpec::to_json(spec, error);
    // JSON stores the reference as a plain height even where it matches a keyword; 11000 is the
    // middle of these limits.
    EXPECT_EQ(record["reference"], 11000);
    EXPECT_EQ(record["limits"], json({0, 22000}));
    EXPECT_EQ(record["mask_spec"]["type"], 8);
    ErrorHandler unwritable;
    // A medium that cannot be written does not stop the rest of the record: its slot becomes null
    // and the handler carries the message, so callers must look at the error and not only at the
    // result.
    EXPECT_TRUE(ExtrusionSpec::to_json(extrusion({0, 22000}, 0, 0.0, media_of("", nullptr)), unwritable)["media"]
                    ["optical"]
                        .is_null());
    EXPECT_EQ(unwritable.message, "Error in object serialization.");
    json no_media = record;
    no_media.erase("media");
    EXPECT_THROW(ExtrusionSpec::from_json(no_media, error), json::out_of_range);
    json wrong = record;
    wrong["type"] = 8;
    ErrorHandler wrong_error;
    EXPECT_FALSE(ExtrusionSpec::from_json(wrong, wrong_error));
    EXPECT_EQ(wrong_error.message, "Expected type 'ExtrusionSpec', found 'MaskSpec'.");
    json bad_medium = record;
    // The failure of a nested medium has to reach the caller with its own message, and no
    // extrusion comes back.
    bad_medium["media"]["optical"]["type"] = 7;
    ErrorHandler medium_error;
    EXPECT_FALSE(ExtrusionSpec::from_json(bad_medium, medium_error));
    EXPECT_EQ(medium_error.message, "Expected type 'Medium', found 'LayerSpec'.");

    // Truncated records fail with an error, never a partial object. The medium and mask records
    // come before the extrusion record, which is the last one.
    std::vector<uint64_t> offsets;
    const std::string data = lumo::testing::write_objects<ExtrusionSpec>({spec}, offsets, error);
    ASSERT_TRUE(error.ok());
    std::string buffer;
    {
        // Writing the object again to a plain stream and cutting at the record's offset gives the
        // bytes of the extrusion record alone. Their count sets the range of the truncation loop,
        // and the comparison below confirms that both writes agree.
        auto bytes = std::make_shared<std::stringstream>();
        LmxStream writer(bytes, LmxStream::Write, error);
        writer.write_object(spec, true, error);
        buffer = bytes->str().substr(offsets[0]);
    }
    ASSERT_EQ(data.substr(offsets[0], buffer.size()), buffer);
    for (std::size_t n = 0; n < buffer.size(); n++) {
        auto stream = lumo::testing::open_bytes(data, error);
        // The medium and mask records before the offset stay whole, so the cut falls inside the
        // extrusion record and nowhere else.
        const std::string in_bytes = data.substr(0, offsets[0] + n);
        ByteCursor in(in_bytes);
        stream->input = &in;
        ErrorHandler e;
        EXPECT_FALSE(stream->read_object<ExtrusionSpec>(offsets[0], true, "ExtrusionSpec", e)) << n;
        EXPECT_EQ(e.level, 2) << n;
        // The cursor is declared after the stream and is destroyed first, so the pointer is
        // cleared to keep the stream from holding a dangling one.
        stream->input = nullptr;
    }
}

template <>
RegistrySamples lumo::registry_samples<LayerSpec>() {
    // This sample sets both flags, both minimum sizes and properties, and its description contains
    // quotes. The other sample leaves all of these at zero, false or empty, so the pair covers
    // optional parts both present and absent.
    auto full = std::make_shared<LayerSpec>(Layer{3, 10}, "Metal \"1\"", LayerColor{1, 2, 3, 4}, 13, true, true,
                                            2500, 4000);
    full->properties = make_properties();
    full->properties->entries["stack"] = {int64_t(2)};
    return make_samples<LayerSpec>(
        {std::make_shared<LayerSpec>(Layer{1, 0}, "", make_layer_color({1, 0}, -1), 3, false, false, 0, 0), full});
}

// Media records are covered above with a test medium; the registry samples need none.
template <>
RegistrySamples lumo::registry_samples<ExtrusionSpec>() {
    // An explicit reference, a non-zero angle and properties are combined here. The two other
    // samples have vertical walls and a top and a middle reference.
    auto angled = extrusion({-3, 22000}, 5000, 8.5, Media());
    angled->properties = make_properties();
    angled->properties->entries["step"] = {int64_t(1)};
    return make_samples<ExtrusionSpec>({extrusion({0, 22000}, 22000, 0.0, Media()), angled,
                                        extrusion({-3, 0}, -1, 0.0, Media())});
}

TEST(ExtrusionSpecSidewall, OffsetAtHeights) {
    // The offset is the tangent of the angle times the height below the reference. At 10 degrees
    // and 100000 units that is 17632.7, rounded to 17633. It changes sign above the reference, and
    // also when the angle is negative.
    const struct {
        double angle;
        int64_t reference;
        int64_t z;
        int64_t expected;
    } cases[] = {
        {0.0, 100000, -5000000, 0},      {0.0, 0, 123456, 0},
        {10.0, 100000, 0, 17633},        {10.0, 100000, 200000, -17633},
        {10.0, 100000, 100000, 0},       {45.0, 0, -100000, 100000},
        {-10.0, 100000, 0, -17633},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extrusion({-200000, 200000}, c.reference, c.angle)->sidewall_offset(c.z), c.expected)
            << c.angle << " " << c.reference << " " << c.z;
    // Far heights stay finite: the difference leaves the 64-bit range only through doubles.
    EXPECT_EQ(extrusion({0, 1}, INT64_MAX, 45.0)->sidewall_offset(INT64_MIN), INT64_MAX);
}

// The limit itself is allowed and one unit more is refused. Limits are checked first, then the
// reference, then the walls, so the row where all of them are too large names the limits. A wall
// over L / 2 at 45 degrees shifts by L / 2 and passes; at 80 degrees the shift is about 2.8 L and
// is refused.
TEST(ExtrusionSpecRange, LimitsReferenceAndSideWallsWithinTheCoordinateLimit) {
    constexpr int64_t L = EXTRUSION_COORDINATE_LIMIT;
    const struct {
        std::array<int64_t, 2> limits;
        int64_t reference;
        double angle;
        const char* refused;
    } cases[] = {
        {{0, 22000}, 22000, 10.0, nullptr},
        {{-L, L}, 0, 0.0, nullptr},
        {{0, L / 2}, 0, 45.0, nullptr},
        {{-L - 1, 0}, 0, 0.0, "'limits' is out of range."},
        {{0, L + 1}, 0, 0.0, "'limits' is out of range."},
        {{-L - 1, 0}, L + 1, 89.0, "'limits' is out of range."},
        {{0, 22000}, L + 1, 0.0, "'reference' is out of range."},
        {{0, 22000}, -L - 1, 89.0, "'reference' is out of range."},
        {{0, L / 2}, 0, 80.0, "'sidewall_angle' is out of range."},
        {{-L / 2, 0}, 0, -80.0, "'sidewall_angle' is out of range."},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(extrusion(c.limits, c.reference, c.angle)->check_range(error), c.refused == nullptr)
            << c.limits[0] << " " << c.limits[1] << " " << c.reference << " " << c.angle;
        EXPECT_EQ(error.message, c.refused ? c.refused : "");
        EXPECT_EQ(error.kind, c.refused ? ErrorKind::value : ErrorKind::runtime);
    }
}

TEST(LayerRefinement, ScaleAndStepsFromStepsPerWavelength) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double refinement;
        double scale;
        // No value means that the step count does not fit in 32 bits or the input is not usable.
        // The count grows roughly with the square of the refinement: 1e5 gives about 1.6e8, so 5e5
        // would need about 4e9, above the maximum of 2147483647.
        std::optional<int32_t> steps;
    } cases[] = {
        {-10, 1.814285714285714, 4}, {0, 1.814285714285714, 2},    {6, 1.814285714285714, 2},
        {6.5, 1.725, 2},             {10, 1.4333333333333333, 2},  {20, 1.2428571428571429, 6},
        {100, 1.2, 150},             {1000, 1.2, 16072},           {1e5, 1.2, 161987042},
        {5e5, 1.2, std::nullopt},    {inf, 1.2, std::nullopt},     {-inf, 1.814285714285714, std::nullopt},
        {-1e300, 1.814285714285714, std::nullopt},
    };
    for (const auto& c : cases) {
        // The scale stays at its upper value for refinements up to 6, including negative and
        // infinite ones, and falls to 1.2 for large ones.
        EXPECT_DOUBLE_EQ(auto_scale_from_refinement(c.refinement), c.scale) << c.refinement;
        EXPECT_EQ(layer_steps_from_refinement(c.refinement), c.steps) << c.refinement;
    }
    EXPECT_TRUE(std::isnan(auto_scale_from_refinement(std::nan(""))));
    EXPECT_FALSE(layer_steps_from_refinement(std::nan("")));
}

TEST(MediaCore, SourceBandLimitsAndFrequencyCount) {
    const struct {
        std::vector<double> frequencies;
        double fmin, fmax;
        long count;
    } cases[] = {
        {{1.9e14}, 1.881e14, 1.919e14, 1},
        {{1.8e14, 2.0e14}, 1.8e14, 2.0e14, 3},
        {{1e14, 3e14}, 1e14, 3e14, 5},
        {{2e14, 1.9e14, 2.1e14}, 1.9e14, 2.1e14, 3},
        {{1e9, 1e11}, 1e9, 1e11, 3},
        {{1e9, 1.001e9}, 990495000.0, 1010505000.0, 1},
        {{5e9, 2e14}, 5e9, 2e14, 3},
        {{1e12, 1e13}, 1e12, 1e13, 3},
        {{1e14, INFINITY}, 1e14, INFINITY, 1},
    };
    for (const auto& c : cases) {
        SourceBand band;
        ErrorHandler error;
        ASSERT_TRUE(source_band(c.frequencies, band, error)) << c.frequencies[0];
        EXPECT_DOUBLE_EQ(band.fmin, c.fmin) << c.frequencies[0];
        EXPECT_DOUBLE_EQ(band.fmax, c.fmax) << c.frequencies[0];
        EXPECT_EQ(band.count, c.count) << c.frequencies[0];
    }
    // An empty list is refused with the runtime kind, while a bad frequency has the value kind.
    // NaN fails the positivity check even when it comes after a valid entry.
    const struct {
        std::vector<double> frequencies;
        ErrorKind kind;
        const char* message;
    } refusals[] = {
        {{}, ErrorKind::runtime, "Argument 'frequencies' cannot be empty."},
        {{1e14, 0.0}, ErrorKind::value, "Frequencies must be positive."},
        {{-1e9}, ErrorKind::value, "Frequencies must be positive."},
        {{1e14, std::nan("")}, ErrorKind::value, "Frequencies must be positive."},
    };
    for (const auto& r : refusals) {
        SourceBand band;
        ErrorHandler error;
        EXPECT_FALSE(source_band(r.frequencies, band, error)) << r.message;
        EXPECT_EQ(error.kind, r.kind);
        EXPECT_EQ(error.message, r.message);
    }
}
