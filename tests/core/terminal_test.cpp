/*
 * Checks a terminal, which is a routing layer plus a structure, through its text forms, copying,
 * transformation, equality, content key, SVG, JSON and binary storage. Most tests start from the
 * same square. Whether two terminals share one structure matters throughout: a deep copy with a
 * common map and a write followed by a read both have to preserve it, while equality looks at
 * content alone. Samples for the registry are defined at the end.
 */
#include <gtest/gtest.h>

#include "registry_samples.h"

#include <nlohmann/json.hpp>

#include "base/config_settings.h"
#include "base/deep_copy.h"
#include "base/properties.h"
#include "design/terminal.h"
#include "geometry/circle.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "lmx_test_util.h"

using namespace lumo;
using nlohmann::json;

namespace {

// The side is 100000 integer units, which the text form shows as 1.0, so the centre prints as
// (0.5, 0.5). Each call makes a new object, which lets tests tell equal structures from shared
// ones.
std::shared_ptr<Rectangle> unit_square() { return std::make_shared<Rectangle>(IntBox{{0, 0}, {100000, 100000}}, 0.0); }

// A structure whose bounds cannot be computed.
class BrokenStructure : public Rectangle {
public:
    BrokenStructure() : Rectangle(IntPoint{0, 0}, IntPoint{1, 1}, 0.0) {}
    IntBox bounds(const GeometryContext&, ErrorHandler& error) const override {
        // The failure is signalled through the handler; the empty box is just a return value to go
        // with it.
        error.set_error("no bounds");
        return IntBox::empty();
    }
};

TEST(Terminal, TextForms) {
    const Terminal terminal({1, 2}, unit_square());
    EXPECT_EQ(terminal.str(false), "Terminal at (0.5, 0.5)");
    EXPECT_EQ(terminal.str(true), "Terminal(routing_layer=(1, 2), structure=" + unit_square()->str(true) + ")");
    // The integer centre is halved toward zero before the unit conversion.
    const Terminal odd({0, 0}, std::make_shared<Rectangle>(IntBox{{-3, -3}, {0, 0}}, 0.0));
    // The corners add up to -3 + 0 = -3, half of which is cut to -1, and one unit is 1e-05.
    // Rounding down would give -2e-05.
    EXPECT_EQ(odd.str(false), "Terminal at (-1e-05, -1e-05)");
    const Terminal broken({0, 0}, std::make_shared<BrokenStructure>());
    // The text form takes no error handler, so a bounds failure is written into the text itself.
    EXPECT_EQ(broken.str(false), "Terminal with invalid structure:no bounds");
}

TEST(Terminal, CopiesShareWhatTheSourceShares) {
    auto shared = unit_square();
    auto a = std::make_shared<Terminal>(Layer{1, 0}, shared);
    auto b = std::make_shared<Terminal>(Layer{2, 0}, shared);
    a->properties = make_properties();
    a->properties->entries["k"] = {int64_t(3)};
    // One map serves both copies. It remembers which source objects were already copied, so the
    // shared square is duplicated once and both copies point at that duplicate. Separate maps
    // would break the sharing.
    DeepCopyMap map;
    const GeometryContext context;
    auto copy_a = a->copy(map, context);
    auto copy_b = b->copy(map, context);
    // Copying the same terminal again with this map returns the earlier copy and makes no new one.
    EXPECT_EQ(a->copy(map, context), copy_a);
    EXPECT_NE(copy_a->structure, shared);
    EXPECT_EQ(copy_a->structure, copy_b->structure);
    EXPECT_TRUE(*copy_a == *a);
    ASSERT_TRUE(copy_a->properties);
    EXPECT_NE(copy_a->properties, a->properties);
    EXPECT_EQ(*copy_a->properties, *a->properties);
    // Copy construction shares the structure.
    const Terminal shallow(*a);
    EXPECT_EQ(shallow.structure, shared);
    EXPECT_FALSE(shallow.has_id);
}

TEST(Terminal, TransformedPlacesAClone) {
    auto source = std::make_shared<Terminal>(Layer{3, 1}, unit_square());
    ErrorHandler error;
    auto placed = source->transformed({10, 0}, 90.0, 2.0, true, GeometryContext{}, error);
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(placed->routing_layer, (Layer{3, 1}));
    EXPECT_NE(placed->structure, source->structure);
    // The square grows to 200000 a side and is mirrored to y from -200000 to 0. Turning it by 90
    // degrees brings it to x from 0 to 200000 and y from 0 to 200000, and the shift then adds 10
    // to x. Without the mirroring the box would lie on the other side of the y axis.
    EXPECT_EQ(placed->structure->bounds(GeometryContext{}, error), (IntBox{{10, 0}, {200010, 200000}}));
    EXPECT_EQ(source->structure->bounds(GeometryContext{}, error), (IntBox{{0, 0}, {100000, 100000}}));
}

TEST(Terminal, Equality) {
    auto square = unit_square();
    const Terminal a({1, 0}, square);
    EXPECT_TRUE(a == Terminal({1, 0}, unit_square()));
    EXPECT_FALSE(a == Terminal({1, 1}, square));
    EXPECT_FALSE(a == Terminal({1, 0}, std::make_shared<Rectangle>(IntBox{{0, 0}, {1, 1}}, 0.0)));
    // A null structure is allowed in comparisons: it equals another null and differs from a real
    // one.
    EXPECT_FALSE(a == Terminal({1, 0}, nullptr));
    EXPECT_TRUE(Terminal({1, 0}, nullptr) == Terminal({1, 0}, nullptr));
}

TEST(Terminal, ContentKey) {
    const Terminal terminal({0x01020304, 5}, unit_square());
    std::string key;
    KeyMap keyed;
    ASSERT_TRUE(terminal.append_key(key, keyed));
    std::string structure_key;
    ASSERT_TRUE(terminal.structure->append_key(structure_key, keyed));
    // The key is one type byte, eight bytes for the two layer numbers, one more byte, and then the
    // key of the structure.
    ASSERT_EQ(key.size(), 1 + 8 + 1 + structure_key.size());
    EXPECT_EQ(uint8_t(key[0]), TerminalType);
    // The four bytes of this layer number all differ, so the check fixes their order: the lowest
    // byte comes first.
    EXPECT_EQ(key.substr(1, 4), std::string("\x04\x03\x02\x01", 4));
    EXPECT_EQ(uint8_t(key[9]), 1);
    EXPECT_EQ(key.substr(10), structure_key);
}

TEST(Terminal, SvgFragments) {
    const Terminal terminal({1, 0}, unit_square());
    ConfigSettings settings;
    // The two label settings differ on purpose. The third argument of to_svg picks which one
    // applies: true follows svg_port_names, false follows svg_reference_port_names and also makes
    // the outline dashed.
    settings.svg_port_names = true;
    settings.svg_reference_port_names = false;
    ErrorHandler error;
    const std::string own = terminal.to_svg(true, "T0", true, settings, error);
    EXPECT_NE(own.find("<text"), std::string::npos);
    EXPECT_NE(own.find(">T0<"), std::string::npos);
    EXPECT_NE(own.find("class=\"terminal\""), std::string::npos);
    const std::string referenced = terminal.to_svg(true, "T0", false, settings, error);
    EXPECT_EQ(referenced.find("<text"), std::string::npos);
    EXPECT_NE(referenced.find("class=\"terminal dashed\""), std::string::npos);
    settings.svg_port_names = false;
    EXPECT_EQ(terminal.to_svg(true, "T0", true, settings, error).find("<text"), std::string::npos);
    const std::string document = terminal.to_svg(false, "", true, settings, error);
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // begins with an XML declaration. With the first argument false, a whole document is produced
    // and not a fragment.
    EXPECT_EQ(document.rfind("<?xml", 0), 0u);
    EXPECT_TRUE(error.ok());
}

TEST(Terminal, JsonRecords) {
    const GeometryContext context;
    ErrorHandler error;
    auto terminal = std::make_shared<Terminal>(Layer{4, 2}, unit_square());
    json record = Terminal::to_json(terminal, error);
    EXPECT_EQ(record["type"], 23);
    EXPECT_EQ(record["type_version"], "0.0");
    EXPECT_EQ(record["routing_layer"], json::array({4, 2}));
    EXPECT_TRUE(record["properties"].is_null());

    // Type numbers are translated to names in the message, so 20 is reported as Port.
    record["type"] = 20;
    EXPECT_FALSE(Terminal::from_json(record, context, error));
    EXPECT_EQ(error.message, "Expected type 'Terminal', found 'Port'.");

    record["type"] = 23;
    // A null structure makes the reader return null, although a Terminal object itself may hold
    // one.
    record["structure"] = nullptr;
    ErrorHandler null_structure;
    EXPECT_FALSE(Terminal::from_json(record, context, null_structure));
    record.erase("routing_layer");
    // A missing field is handled differently from a bad value: the JSON library's exception passes
    // through to the caller and is not turned into a handler message.
    EXPECT_THROW(Terminal::from_json(record, context, null_structure), json::exception);
}

TEST(Terminal, SharedStructureIsWrittenOnce) {
    auto shared = unit_square();
    std::vector<std::shared_ptr<Terminal>> terminals{std::make_shared<Terminal>(Layer{1, 0}, shared),
                                                     std::make_shared<Terminal>(Layer{2, 0}, shared)};
    ErrorHandler error;
    std::vector<uint64_t> offsets;
    const std::string bytes = lumo::testing::write_objects(terminals, offsets, error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto stream = lumo::testing::open_bytes(bytes, error);
    auto a = stream->read_object<Terminal>(offsets[0], true, "Terminal", error);
    auto b = stream->read_object<Terminal>(offsets[1], true, "Terminal", error);
    ASSERT_TRUE(a && b) << error.message;
    // Both terminals are read through the same stream, and their structures come back as one
    // object, so the sharing survives storage.
    EXPECT_EQ(a->structure, b->structure);
    EXPECT_EQ(b->routing_layer, (Layer{2, 0}));
}

}  // namespace

template <>
RegistrySamples lumo::registry_samples<Terminal>() {
    // 4294967295 is the largest 32-bit unsigned value, which puts the layer number at its upper
    // limit in the samples.
    auto with_properties = std::make_shared<Terminal>(Layer{4294967295u, 7}, unit_square());
    with_properties->properties = make_properties();
    with_properties->properties->entries["net"] = {std::string("vdd")};
    auto circle = std::make_shared<Terminal>(
        Layer{2, 0}, std::make_shared<Circle>(IntPoint{500, 500}, IntPoint{0, 0}, IntPoint{-7, 9}, DoublePoint{0, 0}, 0.0, 0));
    return make_samples<Terminal>({with_properties, circle});
}
