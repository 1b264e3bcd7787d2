/*
 * Tests a text label from construction to storage: its anchor codes, copies, transforms, SVG
 * output, printed forms, equality, binary stream records and JSON records. Most groups start from
 * sample_label and compare results with Label's own ==, which ignores properties and lets tiny
 * scaling differences pass, so the round trips check those two separately. Stream tests write
 * labels into a byte string and read them back by record offset. Failures arrive in two ways:
 * through an ErrorHandler, where level 2 means no object was read, or, for malformed JSON values,
 * as exceptions. The samples at the end supply labels to the registry tests.
 */
#include <gtest/gtest.h>

#include "lmx_test_util.h"
#include "registry_samples.h"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/config_settings.h"
#include "base/properties.h"
#include "base/deep_copy.h"
#include "geometry/label.h"
#include "geometry_test_util.h"
#include "storage/lmx_stream.h"
#include "technology/layer.h"

using namespace lumo;
using nlohmann::json;

namespace {


// Each argument differs from the default label's value, so a field lost in a copy or a round trip
// shows up as an inequality. Properties stay unset; tests that need them add them.
Label sample_label() { return Label("A&B", {150000, -250000}, 30.0, 2.0, Anchor::SE, true); }

// ---- anchors ----

struct AnchorCase {
    // Kept as a number because some cases use codes that no enumerator has, such as 3 or 255.
    int32_t code;
    const char* text;       // anchor_to_string
    const char* json_text;  // anchor_to_json
};

class AnchorTexts : public ::testing::TestWithParam<AnchorCase> {};

TEST_P(AnchorTexts, ConvertBothWays) {
    const AnchorCase& c = GetParam();
    const Anchor anchor = static_cast<Anchor>(c.code);
    EXPECT_EQ(anchor_to_string(anchor), c.text);
    EXPECT_EQ(anchor_to_json(anchor), c.json_text);
    // Codes without a name have an empty text, and their JSON text "NW" reads back as code 0, so
    // only named codes can make the round trip.
    if (*c.text) {
        EXPECT_EQ(anchor_from_json(json(c.text)), anchor);
    }
}

// A named code is four times the row plus the column, with rows from north to south and columns
// from west to east: SE is 2 * 4 + 2 = 10. Column 3 is a gap, which is why 3 has no name. Codes
// without a name print as an empty text but are written to JSON as "NW".
INSTANTIATE_TEST_SUITE_P(Codes, AnchorTexts,
                         ::testing::Values(AnchorCase{0, "NW", "NW"}, AnchorCase{1, "N", "N"}, AnchorCase{2, "NE", "NE"},
                                           AnchorCase{4, "W", "W"}, AnchorCase{5, "O", "O"}, AnchorCase{6, "E", "E"},
                                           AnchorCase{8, "SW", "SW"}, AnchorCase{9, "S", "S"},
                                           AnchorCase{10, "SE", "SE"}, AnchorCase{3, "", "NW"},
                                           AnchorCase{-1, "", "NW"}, AnchorCase{255, "", "NW"}));

TEST(LabelAnchor, JsonReaderIsExactAndFallsBackToNorthWest) {
    // Other case, a leading space, the numeric code 10 and values that are not strings all give NW
    // instead of an exception.
    for (const json& value : {json("se"), json("Se"), json(" SE"), json(""), json(10), json(nullptr), json::array()})
        EXPECT_EQ(anchor_from_json(value), Anchor::NW) << value.dump();
    EXPECT_EQ(anchor_from_json(json("SE")), Anchor::SE);
}

// ---- construction and copies ----

TEST(LabelBasics, DefaultsAndMakeLabel) {
    const Label label;
    EXPECT_EQ(label.type_id, LabelType);
    EXPECT_EQ(label.text, "");
    EXPECT_EQ(label.origin, (IntPoint{0, 0}));
    EXPECT_EQ(label.rotation, 0.0);
    EXPECT_EQ(label.scaling, 1.0);
    EXPECT_EQ(label.anchor, Anchor::NW);
    EXPECT_FALSE(label.x_reflection);
    EXPECT_FALSE(label.properties);
    const auto made = make_label("hello");
    EXPECT_EQ(made->text, "hello");
    // Two separate objects, so this compares contents and not addresses.
    EXPECT_TRUE(*made == *make_label("hello"));
    std::string key;
    KeyMap keyed;
    EXPECT_FALSE(made->append_key(key, keyed));
}

TEST(LabelBasics, CopyConstructorTakesFieldsAndOwnPropertiesButNoIdentity) {
    Label source = sample_label();
    source.properties = make_properties();
    source.properties->entries["k"] = {int64_t(1)};
    source.ensure_id();
    // The peer only has to be a non-null address, so that a copied peer would differ from the
    // nullptr expected below.
    int dummy = 0;
    source.peer = reinterpret_cast<ScriptObject*>(&dummy);
    const Label copy(source);
    // Takes the made-up address away before source is compared and destroyed.
    source.peer = nullptr;
    EXPECT_TRUE(copy == source);
    EXPECT_EQ(copy.type_id, LabelType);
    EXPECT_FALSE(copy.has_id);
    EXPECT_EQ(copy.peer, nullptr);
    ASSERT_TRUE(copy.properties);
    // Different pointers with equal contents: the copy owns its properties, and a later change to
    // one label's entries does not reach the other.
    EXPECT_NE(copy.properties, source.properties);
    EXPECT_EQ(*copy.properties, *source.properties);
}

TEST(LabelBasics, DeepCopyKeepsSharingWithinOneMap) {
    auto label = std::make_shared<Label>(sample_label());
    label->properties = make_properties();
    label->properties->entries["k"] = {std::string("v")};
    // The map remembers which copy belongs to which source. A second request through the same map
    // returns the first copy, so objects shared in the source stay shared in the result; a new map
    // starts a new copy.
    DeepCopyMap map;
    const auto first = label->copy(map);
    const auto again = label->copy(map);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, label);
    EXPECT_TRUE(*first == *label);
    ASSERT_TRUE(first->properties);
    EXPECT_NE(first->properties, label->properties);
    EXPECT_EQ(*first->properties, *label->properties);
    DeepCopyMap other;
    EXPECT_NE(label->copy(other), first);
}

// ---- transform ----

struct TransformCase {
    const char* name;
    // Placement of the label before the call.
    IntPoint origin;
    double rotation;
    double scaling;
    bool reflected;
    // Arguments of transform, in the order it takes them.
    IntPoint translation;
    double angle;
    double magnification;
    bool reflect;
    // Placement after the call; for a case that is out of range it repeats the one before.
    IntPoint expected_origin;
    double expected_rotation;
    double expected_scaling;
    bool expected_reflected;
    // The origin would leave the coordinate range: reported, and the label keeps its placement.
    bool out_of_range = false;
};

class LabelTransform : public ::testing::TestWithParam<TransformCase> {};

TEST_P(LabelTransform, MovesOriginAndOrientation) {
    const TransformCase& c = GetParam();
    Label label("t", c.origin, c.rotation, c.scaling, Anchor::O, c.reflected);
    ErrorHandler error;
    label.transform(c.translation, c.angle, c.magnification, c.reflect, error);
    EXPECT_EQ(error.ok(), !c.out_of_range) << error.message;
    EXPECT_EQ(label.origin, c.expected_origin);
    // Compares the angle as it is, without reducing it to one turn, so 450 and 90 count as
    // different here although == treats them as equal.
    EXPECT_DOUBLE_EQ(label.rotation, c.expected_rotation);
    EXPECT_DOUBLE_EQ(label.scaling, c.expected_scaling);
    EXPECT_EQ(label.x_reflection, c.expected_reflected);
}

constexpr int64_t BIG = std::numeric_limits<int64_t>::max();

// The origin is magnified, reflected across the x axis, turned and then translated. In
// reflect_and_turn, (3, 4) becomes (3, -4), a quarter turn makes it (4, 3) and the translation
// gives (5, 4); the rotation goes from 10 to -10 + 90 = 80. Rounding comes last: general_angle
// gives 200000 * cos 45 + 5 = 141426.36, stored as 141426, and halves go away from zero, 2.5 to 3
// and -2.5 to -3. A negative magnification turns the sign of the scaling and leaves the rotation
// alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelTransform,
    ::testing::Values(
        TransformCase{"quarter_turn", {100000, 0}, 0, 1, false, {0, 0}, 90, 1, false, {0, 100000}, 90, 1, false},
        TransformCase{"half_turn_translated", {3, 4}, 10, 1, false, {10, 20}, 180, 1, false, {7, 16}, 190, 1, false},
        TransformCase{"minus_quarter", {3, 4}, 0, 1, false, {0, 0}, -90, 1, false, {4, -3}, -90, 1, false},
        TransformCase{"three_quarters", {3, 4}, 0, 1, false, {0, 0}, 270, 1, false, {4, -3}, 270, 1, false},
        TransformCase{"five_quarters", {3, 4}, 0, 1, false, {0, 0}, 450, 1, false, {-4, 3}, 450, 1, false},
        TransformCase{"reflect", {3, 4}, 25, 1, false, {0, 0}, 0, 1, true, {3, -4}, -25, 1, true},
        TransformCase{"reflect_back", {3, -4}, -25, 1, true, {0, 0}, 0, 1, true, {3, 4}, 25, 1, false},
        TransformCase{"reflect_and_turn", {3, 4}, 10, 1, false, {1, 1}, 90, 1, true, {5, 4}, 80, 1, true},
        TransformCase{"negative_magnification", {3, 4}, 30, 2, false, {0, 0}, 0, -1, false, {-3, -4}, 30, -2, false},
        TransformCase{"general_angle", {100000, 0}, 0, 1, false, {5, 5}, 45, 2, false, {141426, 141426}, 45, 2, false},
        TransformCase{"general_reflected", {0, 100000}, 0, 1, false, {0, 0}, 30, 1, true, {50000, -86603}, 30, 1,
                      true},
        TransformCase{"magnification_rounds_half_away", {1, -1}, 0, 1, false, {0, 0}, 0, 2.5, false, {3, -3}, 0, 2.5,
                      false},
        TransformCase{"translation_out_of_range", {BIG - 1, -BIG}, 0, 1, false, {10, -10}, 0, 1, false,
                      {BIG - 1, -BIG}, 0, 1, false, true},
        TransformCase{"magnification_out_of_range", {BIG / 2, 1}, 0, 1, false, {0, 0}, 0, 4, false, {BIG / 2, 1}, 0,
                      1, false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LabelTransformExact, QuarterTurnsOfLargeCoordinatesAreExact) {
    Label label("t", {123456789012345, -987654321098765}, 0, 1, Anchor::NW, false);
    ErrorHandler error;
    // Four quarter turns lead back to the start, so an error of a single unit in any of them would
    // remain visible in these large coordinates. The rotation adds up to 360 and does not wrap to
    // 0.
    for (int i = 0; i < 4; i++) label.transform({0, 0}, 90, 1, false, error);
    EXPECT_EQ(label.origin, (IntPoint{123456789012345, -987654321098765}));
    EXPECT_DOUBLE_EQ(label.rotation, 360);
}

// ---- SVG ----

TEST(LabelSvg, DefaultElement) {
    // A negative setting fixes the size at its absolute value; -1 gives 1, which needs no scale
    // part.
    const double label_scaling = -1.0;
    const Label label;
    // The layer and type form the second class name. A rotation of 0 adds no rotate part, and an
    // empty text still gives a text element.
    EXPECT_EQ(label.to_svg(Layer{1, 2}, label_scaling),
              "<g transform=\"translate(0.000000 0.000000)\"><text class=\"label label_1_2\" text-anchor=\"start\" "
              "dominant-baseline=\"text-before-edge\" x=\"0\" y=\"0\"></text></g>");
}

TEST(LabelSvg, FullElementEscapesText) {
    const double label_scaling = -1.0;
    const Label label("a<b & \"c\" 'd'>", {150000, -250000}, 30.0, 2.0, Anchor::SE, true);
    // The origin is divided by 100000, so 150000 becomes 1.500000. The label's own scaling of 2
    // does not appear because the negative setting overrides it; scale(1 -1) comes from the
    // reflection alone. The layer number is the largest 32-bit value and must print as unsigned,
    // not as -1.
    EXPECT_EQ(label.to_svg(Layer{4294967295u, 0}, label_scaling),
              "<g transform=\"translate(1.500000 -2.500000) rotate(30.000000) scale(1 -1)\"><text class=\"label "
              "label_4294967295_0\" text-anchor=\"end\" dominant-baseline=\"text-after-edge\" x=\"0\" y=\"0\">"
              "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;</text></g>");
}

struct SvgAnchorCase {
    int32_t code;
    const char* text_anchor;
    const char* baseline;
};

class LabelSvgAnchors : public ::testing::TestWithParam<SvgAnchorCase> {};

TEST_P(LabelSvgAnchors, Attributes) {
    Label label;
    label.anchor = static_cast<Anchor>(GetParam().code);
    const std::string svg = label.to_svg(Layer{0, 0}, -1.0);
    // Searches for both attributes as one piece, which also fixes their order and the closing
    // quotes.
    EXPECT_NE(svg.find(std::string("text-anchor=\"") + GetParam().text_anchor + "\" dominant-baseline=\"" +
                       GetParam().baseline + "\""),
              std::string::npos)
        << svg;
}

// The column of the code selects text-anchor and the row selects the baseline: 6 is row 1, column
// 2, hence "end" and "central". Code 7 has no name and leaves both attributes empty, even though
// its row would be the middle one.
INSTANTIATE_TEST_SUITE_P(Codes, LabelSvgAnchors,
                         ::testing::Values(SvgAnchorCase{0, "start", "text-before-edge"},
                                           SvgAnchorCase{1, "middle", "text-before-edge"},
                                           SvgAnchorCase{2, "end", "text-before-edge"},
                                           SvgAnchorCase{4, "start", "central"}, SvgAnchorCase{5, "middle", "central"},
                                           SvgAnchorCase{6, "end", "central"},
                                           SvgAnchorCase{8, "start", "text-after-edge"},
                                           SvgAnchorCase{9, "middle", "text-after-edge"},
                                           SvgAnchorCase{10, "end", "text-after-edge"}, SvgAnchorCase{7, "", ""}));

struct SvgScalingCase {
    const char* name;
    // The label_scaling argument of to_svg, as opposed to the label's own scaling below.
    double setting;
    double scaling;
    const char* transform;  // expected transform attribute
};

class LabelSvgScaling : public ::testing::TestWithParam<SvgScalingCase> {};

TEST_P(LabelSvgScaling, FollowsTheConfiguration) {
    const double label_scaling = GetParam().setting;
    Label label;
    label.scaling = GetParam().scaling;
    const std::string svg = label.to_svg(Layer{0, 0}, label_scaling);
    // Cuts the output just before the quote that closes the transform attribute. Comparing the
    // whole prefix, rather than searching in it, also proves that no unexpected scale part
    // follows.
    EXPECT_EQ(svg.substr(0, svg.find("\"><text")), std::string("<g transform=\"") + GetParam().transform);
}

// A setting of zero or more is multiplied by the label's scaling: 2 * 3 gives scale(6.000000). A
// negative setting ignores the label's scaling and uses its own absolute value: -3 gives 3 whether
// the label says 0.25 or anything else. A result of 1 needs no scale part, and a result of 0
// leaves it out as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelSvgScaling,
    ::testing::Values(SvgScalingCase{"unset", -1.0, 3.0, "translate(0.000000 0.000000)"},
                      SvgScalingCase{"product_one", 2.0, 0.5, "translate(0.000000 0.000000)"},
                      SvgScalingCase{"product", 2.0, 3.0, "translate(0.000000 0.000000) scale(6.000000)"},
                      SvgScalingCase{"negative_label_scaling", 2.0, -1.0, "translate(0.000000 0.000000) scale(-2.000000)"},
                      SvgScalingCase{"fixed", -3.0, 0.25, "translate(0.000000 0.000000) scale(3.000000)"},
                      SvgScalingCase{"fixed_small", -0.5, 7.0, "translate(0.000000 0.000000) scale(0.500000)"},
                      SvgScalingCase{"zero", 0.0, 3.0, "translate(0.000000 0.000000)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- text forms and equality ----

TEST(LabelText, ReprAndStr) {
    const Label label = sample_label();
    // Coordinates are printed divided by 100000, while the fields hold whole units.
    EXPECT_EQ(label.str(true),
              "Label(text=\"A&B\", origin=(1.5, -2.5), anchor=SE, rotation=30, scaling=2, x_reflection=True)");
    EXPECT_EQ(label.str(false), "Label \"A&B\" at (1.5, -2.5)");
    EXPECT_EQ(Label().str(true),
              "Label(text=\"\", origin=(0, 0), anchor=NW, rotation=0, scaling=1, x_reflection=False)");
    // Numbers print with six significant digits: 123456789 units are 1234.56789 and appear as
    // 1234.57, and -1 unit appears as -1e-05. Quotes inside the text are not escaped, and an
    // anchor code without a name prints as nothing, so this form cannot be parsed back reliably.
    Label odd("q\"<", {123456789, -1}, 1.0 / 3.0, 1e-7, static_cast<Anchor>(3), false);
    EXPECT_EQ(odd.str(true),
              "Label(text=\"q\"<\", origin=(1234.57, -1e-05), anchor=, rotation=0.333333, scaling=1e-07, "
              "x_reflection=False)");
    EXPECT_EQ(odd.str(false), "Label \"q\"<\" at (1234.57, -1e-05)");
}

struct EqualityCase {
    const char* name;
    // Applied to one of two equal labels. A plain function pointer is enough because the lambdas
    // in the cases capture nothing.
    void (*change)(Label&);
    bool equal;
};

class LabelEquality : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(LabelEquality, ComparesFields) {
    const Label a = sample_label();
    Label b = sample_label();
    GetParam().change(b);
    // Both directions and != are checked, since a tolerance or a special case could make them
    // disagree.
    EXPECT_EQ(a == b, GetParam().equal);
    EXPECT_EQ(b == a, GetParam().equal);
    EXPECT_EQ(a != b, !GetParam().equal);
}

// Rotations are equal modulo a full turn, so 30 matches 390 and -690. A scaling difference of 1e-9
// still counts. The text is compared by its full length: an added zero byte makes it differ, which
// a C string comparison would miss. Properties take no part.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelEquality,
    ::testing::Values(EqualityCase{"same", [](Label&) {}, true},
                      EqualityCase{"full_turn", [](Label& l) { l.rotation += 360; }, true},
                      EqualityCase{"minus_turn", [](Label& l) { l.rotation -= 720; }, true},
                      EqualityCase{"rotation", [](Label& l) { l.rotation += 0.5; }, false},
                      EqualityCase{"scaling", [](Label& l) { l.scaling += 1e-9; }, false},
                      EqualityCase{"origin", [](Label& l) { l.origin.x += 1; }, false},
                      EqualityCase{"anchor", [](Label& l) { l.anchor = Anchor::S; }, false},
                      EqualityCase{"reflection", [](Label& l) { l.x_reflection = false; }, false},
                      EqualityCase{"text", [](Label& l) { l.text = "A&b"; }, false},
                      EqualityCase{"text_tail", [](Label& l) { l.text.push_back('\0'); }, false},
                      EqualityCase{"properties_ignored",
                                   [](Label& l) {
                                       l.properties = make_properties();
                                       l.properties->entries["x"] = {int64_t(1)};
                                   },
                                   true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LabelEqualityEdges, TinyScalingsAndSelf) {
    Label a, b;
    a.scaling = 1e-17;
    b.scaling = 2e-17;
    // The scalings differ by 1e-17, which is below the tolerance of the comparison even though one
    // is twice the other.
    EXPECT_TRUE(a == b);
    a.rotation = 0;
    b.rotation = 360;
    EXPECT_TRUE(a == b);
    // NaN is unequal to itself, so comparing the rotations alone would make a differ from a. A
    // label must still equal itself, while a NaN rotation matches no ordinary one.
    a.rotation = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == b);
}

// ---- stream records ----

struct Written {
    // The complete stream, header included; offsets[i] is where the record of the i-th label
    // passed in begins.
    std::string data;
    std::vector<uint64_t> offsets;
};

Written write_labels(const std::vector<std::shared_ptr<Label>>& labels) {
    Written result;
    ErrorHandler error;
    result.data = lumo::testing::write_objects(labels, result.offsets, error);
    // An ASSERT macro returns without a value and so cannot be used in a function that returns a
    // result.
    EXPECT_TRUE(error.ok()) << error.message;
    return result;
}

TEST(LabelRecords, DefaultRecordHasNoOptionalFields) {
    const Written w = write_labels({std::make_shared<Label>()});
    // Byte 19 is the type, followed by a zero varint and a flag byte of 0. The last two zeros are
    // the length of the empty text and the anchor code NW, which are stored even when they have
    // their default values.
    EXPECT_EQ(w.data.substr(w.offsets[0], 5), std::string("\x13\x00\x00\x00\x00", 5));
}

TEST(LabelRecords, FullRecordLayout) {
    auto label = std::make_shared<Label>(sample_label());
    const Written w = write_labels({label});
    // Built with the codec's own writers, so this fixes the order and presence of the fields but
    // not how a single double or point is encoded. The flag byte is 0x0F where the default label
    // has 0, and origin, rotation and scaling now sit between the text and the anchor.
    std::string expected;
    write_byte(expected, 19);
    write_varint64(expected, 0);
    write_byte(expected, 0x0F);
    write_string(expected, "A&B");
    write_point(expected, {150000, -250000});
    write_double(expected, 30.0);
    write_double(expected, 2.0);
    write_byte(expected, 10);
    EXPECT_EQ(w.data.substr(w.offsets[0], expected.size()), expected);
}

TEST(LabelRecords, RoundTripThroughMemoryStream) {
    auto full = std::make_shared<Label>(sample_label());
    full->properties = make_properties();
    full->properties->entries["note"] = {std::string("x"), 2.5};
    // Only the rotation of the placement differs from the default, and the text holds a byte that
    // is not valid UTF-8; the stream must keep it as it is.
    auto partial = std::make_shared<Label>("only \xff rotation", IntPoint{0, 0}, -45.0, 1.0, Anchor::O, false);
    // Unlike JSON, the stream keeps an anchor code without a name. A scaling of 0 must come back
    // as 0 and not as the default of 1.
    auto odd_anchor = std::make_shared<Label>("", IntPoint{7, 0}, 0.0, 0.0, static_cast<Anchor>(3), true);
    const Written w = write_labels({full, partial, odd_anchor, full});
    EXPECT_EQ(w.offsets[3], w.offsets[0]);  // one record per object

    ErrorHandler error;
    const auto stream = lumo::testing::open_bytes(w.data, error);
    LmxStream& reader = *stream;
    ASSERT_TRUE(error.ok()) << error.message;
    for (std::size_t i = 0; i < 3; i++) {
        const auto& source = i == 0 ? full : (i == 1 ? partial : odd_anchor);
        const auto back = reader.read_object<Label>(w.offsets[i], true, "label", error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_TRUE(*back == *source) << back->str(true);
        // The equality above tolerates tiny scaling differences and ignores properties, so both
        // need their own checks.
        EXPECT_EQ(back->scaling, source->scaling);
        EXPECT_EQ(bool(back->properties), bool(source->properties));
    }
    const auto again = reader.read_object<Label>(w.offsets[0], true, "label", error);
    ASSERT_TRUE(again && again->properties);
    EXPECT_EQ(*again->properties, *full->properties);
    // Reading the same offset twice gives the same object, not an equal one, while again still
    // holds it.
    EXPECT_EQ(again, reader.read_object<Label>(w.offsets[0], true, "label", error));
}

TEST(LabelRecords, WrongTypeAndTruncatedRecordsReportErrors) {
    auto props = make_properties();
    props->entries["a"] = {int64_t(1)};
    ErrorHandler error;
    std::vector<uint64_t> offsets;
    const auto reader = lumo::testing::open_bytes(lumo::testing::write_objects<Properties>({props}, offsets, error), error);
    // A fresh handler, so that the level and message below can only come from this read.
    ErrorHandler wrong;
    EXPECT_FALSE(reader->read_object<Label>(offsets[0], true, "label", wrong));
    EXPECT_EQ(wrong.level, 2);
    // rfind with position 0 matches only at the start, so this checks a prefix of the message.
    EXPECT_EQ(wrong.message.rfind("Expected type 'Label <= 0'", 0), 0u) << wrong.message;

    // A text length that runs past the end of the data.
    Written w = write_labels({make_label(std::string(16512, 'a'))});
    // Type, varint and flags take one byte each, so the text length starts at the fourth byte.
    const std::size_t length_at = w.offsets[0] + 3;
    // 16512 is 128 + 16384, the first length that needs three bytes, so the bits behind the prefix
    // are all zero. Setting them all gives 16512 + 2097151 = 2113663, far beyond the data. The
    // replacement is also three bytes long, which keeps the record offsets valid.
    ASSERT_EQ(w.data.substr(length_at, 3), std::string("\xc0\x00\x00", 3));
    w.data.replace(length_at, 3, "\xdf\xff\xff");
    ErrorHandler truncated;
    const auto broken = lumo::testing::open_bytes(w.data, truncated);
    // Opening succeeds because the bad length is noticed only when the record itself is read.
    ASSERT_TRUE(truncated.ok()) << truncated.message;
    EXPECT_FALSE(broken->read_object<Label>(w.offsets[0], true, "label", truncated));
    EXPECT_EQ(truncated.message, "Unable to read Label record: truncated or corrupt stream.");
}

TEST(LabelRecords, CorruptBytesGiveLabelOrError) {
    const Written w = write_labels({std::make_shared<Label>(sample_label())});
    for (std::size_t i = 0; i < w.data.size(); i++) {
        std::string bad = w.data;
        // XOR with a value other than zero changes the byte in every case, so each round tests a
        // stream that really differs, header bytes included.
        bad[i] = static_cast<char>(bad[i] ^ 0xA5);
        ErrorHandler error;
        const auto in = lumo::testing::open_bytes(bad, error);
        if (error.level < 2) {
            const auto label = in->read_object<Label>(w.offsets[0], true, "label", error);
            // Damage may go unnoticed and still give a label, for instance in a text byte. What
            // must not happen is a null result without an error of level 2.
            EXPECT_TRUE(label || error.level == 2) << i;
        }
    }
}

// ---- JSON records ----

TEST(LabelJson, RecordForm) {
    auto label = std::make_shared<Label>(sample_label());
    // The keys come out sorted because the JSON library keeps objects in a sorted map. The origin
    // stays in whole units, not divided as in str, and the reflection is the number 1 rather than
    // true.
    EXPECT_EQ(Label::to_json(label).dump(),
              "{\"anchor\":\"SE\",\"origin\":[150000,-250000],\"properties\":null,\"rotation\":30.0,\"scaling\":2.0,"
              "\"text\":\"A&B\",\"type\":19,\"type_version\":\"0.0\",\"x_reflection\":1}");
    // An anchor code without a name becomes "NW" here, so a JSON round trip does not preserve it.
    label->anchor = static_cast<Anchor>(7);
    label->x_reflection = false;
    const json record = Label::to_json(label);
    EXPECT_EQ(record["anchor"], "NW");
    EXPECT_EQ(record["x_reflection"], 0);
}

TEST(LabelJson, RoundTripWithProperties) {
    auto label = std::make_shared<Label>(sample_label());
    label->properties = make_properties();
    label->properties->entries["k"] = {int64_t(-3)};
    ErrorHandler error;
    // Goes through dump and parse, so the values pass through real JSON text and not only through
    // the library's objects.
    const auto back = Label::from_json(json::parse(Label::to_json(label).dump()), error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(error.ok());
    EXPECT_TRUE(*back == *label);
    // Checked exactly, since == would accept a slightly different scaling.
    EXPECT_EQ(back->scaling, label->scaling);
    ASSERT_TRUE(back->properties);
    EXPECT_EQ(*back->properties, *label->properties);
    const auto plain = Label::from_json(Label::to_json(std::make_shared<Label>()), error);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(*plain == Label());
    EXPECT_FALSE(plain->properties);
}

TEST(LabelJson, ReaderAcceptsLowerCaseAnchorOnlyAsNorthWest) {
    json record = Label::to_json(std::make_shared<Label>(sample_label()));
    record["anchor"] = "se";
    ErrorHandler error;
    const auto back = Label::from_json(record, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->anchor, Anchor::NW);
}

TEST(LabelJson, WrongTypeIsReported) {
    json record = Label::to_json(std::make_shared<Label>());
    // 14 is the type number of a polygon, as the message below shows.
    record["type"] = 14;
    ErrorHandler error;
    EXPECT_FALSE(Label::from_json(record, error));
    EXPECT_EQ(error.level, 2);
    EXPECT_EQ(error.message, "Expected type 'Label', found 'Polygon'.");
    record["type"] = 19 + 256;  // read as an 8-bit number
    ErrorHandler wrapped;
    // 19 + 256 = 275, whose low eight bits are 19 again, so the record passes as a label.
    EXPECT_TRUE(Label::from_json(record, wrapped));
    // C++ leaves the conversion of a double outside the integer range undefined, so the reader
    // must handle such a number apart; it is reported as 'Void'.
    record["type"] = 1e300;
    ErrorHandler huge;
    EXPECT_FALSE(Label::from_json(record, huge));
    EXPECT_EQ(huge.message, "Expected type 'Label', found 'Void'.");
}

struct BadJsonCase {
    const char* name;
    const char* key;
    json value;  // null value with `remove` erases the key
    // Needed because a missing key and a key holding null are different inputs, and json() alone
    // would give the latter.
    bool remove;
    bool runtime_error;  // std::runtime_error rather than the JSON library's exception
};

class LabelJsonErrors : public ::testing::TestWithParam<BadJsonCase> {};

// Bad field values throw instead of filling the ErrorHandler, so a caller of from_json has to
// expect both. Each case breaks one key of an otherwise valid record, which ties the exception to
// that key.
TEST_P(LabelJsonErrors, Throw) {
    const BadJsonCase& c = GetParam();
    json record = Label::to_json(std::make_shared<Label>(sample_label()));
    if (c.remove) record.erase(c.key);
    else record[c.key] = c.value;
    ErrorHandler error;
    // The try block is used because EXPECT_THROW would check the exception's type but not its
    // message.
    if (c.runtime_error) {
        try {
            Label::from_json(record, error);
            ADD_FAILURE() << "no exception";
        } catch (const json::exception&) {
            ADD_FAILURE() << "JSON exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Expected integer 0 or 1.");
        }
    } else {
        EXPECT_THROW(Label::from_json(record, error), json::exception);
    }
}

// The reflection must be a JSON integer: true and 1.0 are refused although both equal 1 in value.
// A missing anchor throws, whereas an anchor with an unknown text is read as NW.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelJsonErrors,
    ::testing::Values(BadJsonCase{"text_number", "text", json(5), false, false},
                      BadJsonCase{"text_missing", "text", json(), true, false},
                      BadJsonCase{"origin_short", "origin", json::array({1}), false, false},
                      BadJsonCase{"origin_text", "origin", json::array({1, "a"}), false, false},
                      BadJsonCase{"rotation_text", "rotation", json("30"), false, false},
                      BadJsonCase{"scaling_missing", "scaling", json(), true, false},
                      BadJsonCase{"anchor_missing", "anchor", json(), true, false},
                      BadJsonCase{"type_text", "type", json("19"), false, false},
                      BadJsonCase{"properties_missing", "properties", json(), true, false},
                      BadJsonCase{"reflection_two", "x_reflection", json(2), false, true},
                      BadJsonCase{"reflection_bool", "x_reflection", json(true), false, true},
                      BadJsonCase{"reflection_float", "x_reflection", json(1.0), false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

// An explicit specialization of a lumo template is not allowed inside the unnamed namespace, so it
// stands after it. It can still call sample_label, which is visible throughout this source file.
template <>
RegistrySamples lumo::registry_samples<Label>() {
    auto properties = make_properties();
    properties->entries["name"] = {std::string("sample")};
    // One entry mixes an integer, a double and a nested list, so that the samples cover each of
    // these value kinds.
    properties->entries["values"] = {int64_t(-3), 2.5, std::vector<PropertyScalar>{int64_t(1), std::string("b")}};
    auto full = std::make_shared<Label>(sample_label());
    full->properties = properties;
    // The samples range from a label with only default values to one with all fields and
    // properties set. The third has a scaling of 0, which differs from the default of 1 and must
    // not be mistaken for an unset value.
    return make_samples<Label>({std::make_shared<Label>(), full, std::make_shared<Label>("unscaled", IntPoint{7, 0}, 0.0, 0.0, Anchor::O, false)});
}
