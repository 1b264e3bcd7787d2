// The OASIS writer: exact bytes of small files, CBLOCK bodies, modal fields, repetitions, properties,
// errors before anything is written, and round trips through the OASIS reader.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "design/component.h"
#include "design/reference.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "layout/oas_encoding.h"
#include "layout/oas_reader.h"
#include "layout/oas_writer.h"

using namespace lumo;
using namespace lumo::layout;

namespace {

// Two hex digits per byte, so an offset of n bytes in the file is 2n characters in the text. The
// cast to uint8_t keeps bytes from 0x80 up from being sign-extended into eight digits.
std::string to_hex(const std::string& bytes) {
    std::string text;
    char buffer[4];
    for (const char c : bytes) {
        std::snprintf(buffer, sizeof(buffer), "%02x", unsigned(uint8_t(c)));
        text += buffer;
    }
    return text;
}

// Returns an empty string when the writer fails, with the reason left in `error`. A written file
// is never empty, so the tests check for emptiness before looking at bytes. `top` needs to name
// only the roots: components reached through references are collected as well.
std::string write(const std::vector<std::shared_ptr<Component>>& top, int level, ErrorHandler& error,
                  const GeometryContext& context = GeometryContext{}, std::shared_ptr<Properties> library = nullptr) {
    PreparedComponents prepared;
    PreparationMap map;
    for (const auto& c : top) collect_export_components(c.get(), prepared, map);
    MemoryOutputStream out;
    if (!write_oas_stream(out, prepared, map, false, level, std::move(library), context, error)) return {};
    return out.bytes;
}

LoadedComponents read(const std::string& bytes, ErrorHandler& error) {
    MemoryInputStream input(bytes);
    LoadOptions options;
    options.file_size = bytes.size();
    std::shared_ptr<Properties> library;
    return load_oas(input, "w.oas", library, options, error);
}

// Lengths are in internal units, 100 to a step of the default grid. Centre (50000, 100000) and
// size (100000, 200000) put the lower left corner at the origin and give a rectangle of 1000 by
// 2000 grid steps.
std::shared_ptr<Component> rectangle_component() {
    auto a = std::make_shared<Component>("A", nullptr);
    a->structures[{1, 0}].push_back(std::make_shared<Rectangle>(IntPoint{50000, 100000}, IntPoint{100000, 200000}, 0.0));
    return a;
}

}  // namespace

TEST(OasWriter, ExactSmallFiles) {
    ErrorHandler error;
    // START takes 22 bytes, CELL 2, CELLNAME 4 and END 256, which makes 284.
    const std::string empty = write({std::make_shared<Component>("A", nullptr)}, 0, error);
    ASSERT_EQ(empty.size(), 284u) << error.message;
    // The pieces are the magic, START with version 1.0, unit 1000 and offset flag 1 (offsets in
    // END), then CELL by reference number 0, then CELLNAME giving "A" the number 0.
    EXPECT_EQ(to_hex(empty.substr(0, 28)), "2553454d492d4f415349530d0a" "0103312e3000e80701" "0d00" "04014100");
    // END: record id, six (strict, offset) pairs with the CELLNAME table at byte 24, padding, scheme 0.
    EXPECT_EQ(to_hex(empty.substr(28, 14)), "02011801000100010001000100f0");
    EXPECT_EQ(empty.back(), '\0');

    // One RECTANGLE record of 10 bytes is added to the 284: id 0x14, info 0x7b (W, H, X, Y, D and
    // L present), layer 1, datatype 0, width e807 = 1000, height d00f = 2000, and x and y of 0.
    const std::string rect = write({rectangle_component()}, 0, error);
    ASSERT_EQ(rect.size(), 294u);
    EXPECT_NE(to_hex(rect).find("147b0100e807d00f0000"), std::string::npos);

    // Level 9: the body becomes one CBLOCK whose raw inflation is the level-0 body.
    const std::string packed = write({rectangle_component()}, 9, error);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(uint8_t(packed[24]), 34);
    // The CBLOCK starts at byte 24, right after START and CELL, so the CELL record itself stays
    // uncompressed. Its first fields are the record id, compression type 0 and the inflated size
    // of 10.
    OasBuffer header;
    header.write_unsigned(34);
    header.write_unsigned(0);
    header.write_unsigned(10);
    ASSERT_EQ(packed.substr(24, 3), header.bytes);
    // A single byte holds the packed size only while it is below 128, as it is for a 10-byte body;
    // the data then starts at byte 28.
    const std::size_t size = uint8_t(packed[27]);
    std::string inflated(10, '\0');
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + 28));
    z.avail_in = uInt(size);
    z.next_out = reinterpret_cast<Bytef*>(inflated.data());
    z.avail_out = 10;
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    inflateEnd(&z);
    EXPECT_EQ(to_hex(inflated), "147b0100e807d00f0000");

    // Grid 64: the unit 3125/2 as a ratio real.
    GeometryContext grid64;
    // The unit is grid steps per micron: 100000 / 100 = 1000 by default, but 100000 / 64 = 1562.5
    // here. Real type 4 is a positive ratio, with b518 = 3125 over 02. Byte 18 is where the unit
    // starts, after 13 bytes of magic, the record id and the 4-byte version.
    grid64.grid = 64;
    const std::string ratio = write({std::make_shared<Component>("A", nullptr)}, 0, error, grid64);
    EXPECT_EQ(to_hex(ratio.substr(18, 4)), "04b51802");
}

TEST(OasWriter, RecordsModalFieldsAndRepetitions) {
    auto leaf = std::make_shared<Component>("leaf", nullptr);
    auto top = std::make_shared<Component>("top", nullptr);
    const IntPoint size{1000, 1000};
    // Three rectangles show which fields stay modal: the second shares layer and datatype with the
    // first, the third shares only the layer. The expected info bytes below depend on this order.
    top->structures[{1, 0}].push_back(std::make_shared<Rectangle>(IntPoint{500, 500}, size, 0.0));
    top->structures[{1, 0}].push_back(std::make_shared<Rectangle>(IntPoint{5500, 500}, IntPoint{1000, 2000}, 0.0));
    top->structures[{1, 2}].push_back(std::make_shared<Rectangle>(IntPoint{500, 500}, size, 0.0));
    top->references.push_back(std::make_shared<Reference>(leaf, IntPoint{0, 0}, 90.0, 1.0, false, Repetition{3, 1, {1000, 0}}));
    top->references.push_back(std::make_shared<Reference>(leaf, IntPoint{0, 0}, 45.0, 1.0, false, Repetition{1, 4, {0, -300}}));
    top->references.push_back(std::make_shared<Reference>(leaf, IntPoint{0, 0}, 0.0, 2.0, true, Repetition{2, 2, {-500, 500}}));
    ErrorHandler error;
    const std::string bytes = write({top}, 0, error);
    ASSERT_FALSE(bytes.empty()) << error.message;
    const std::string hex = to_hex(bytes);
    // Square with S and both L and D; then no L/D; then D only.
    EXPECT_NE(hex.find("14db01000a0000"), std::string::npos);
    // Info 0x78 has W, H, X and Y but neither D nor L. The width is written again although it is
    // still 10 steps.
    EXPECT_NE(hex.find("1478"), std::string::npos);
    EXPECT_NE(hex.find("14da020a0000"), std::string::npos);
    // PLACEMENT 17 with AA = 1 and a type 2 repetition; 18 with A and the angle as a double, type 9 repetition
    // g-delta (0, -3); 18 with M and F, type 8.
    EXPECT_NE(hex.find("11fa01000002010a"), std::string::npos);
    // Type 9 stores the count minus 2, so 4 rows become 02. In the g-delta 0x36 the low bit 0
    // selects the one-word form, the next three bits give direction 3 (south) and the rest the
    // length 3: 300 units down.
    EXPECT_NE(hex.find("123a07" "0000000000804640" "0000" "090236"), std::string::npos);
    // Both counts of the 2 by 2 array are stored as 0. The g-deltas 0x54 and 0x52 are 5 steps west
    // and 5 steps north, from the spacing (-500, 500). The angle is 0 and so has no field.
    EXPECT_NE(hex.find("123d07" "0000000000000040" "0000" "080000" "5452"), std::string::npos);

    // Each array must come back as one reference with its repetition, not as separate instances,
    // so three references are expected and not 3 + 4 + 4.
    const LoadedComponents loaded = read(bytes, error);
    ASSERT_EQ(loaded.size(), 2u) << error.message;
    const auto& back = loaded[0].second;
    EXPECT_EQ(back->references.size(), 3u);
    EXPECT_EQ(back->structures.at({1, 0}).size(), 2u);
}

TEST(OasWriter, PathsPropertiesAndRoundTrip) {
    const GeometryContext context;
    auto a = std::make_shared<Component>("A", nullptr);
    ErrorHandler error;
    // Widths of 400 are 4 grid steps, written as half-width 2. A width of 300 is 3 steps, whose
    // half-width 1.5 has no integer form, so that one cannot be a PATH record. The caps are
    // fractions of the width: 0.5 of 4 steps is an extension of 2, equal to the half-width.
    for (const auto& [width, caps] : std::vector<std::pair<int64_t, std::array<double, 2>>>{
             {400, {0, 0}}, {400, {0.5, 0.5}}, {400, {0.5, 0}}, {300, {0, 0}}}) {
        auto path = make_path({0, 0}, width, 0, context, {caps[0], caps[1]});
        path->segment({{10000, 0}}, false, -1, false, 0, 100, nullptr, nullptr, context, error);
        a->structures[{2, 0}].push_back(path);
    }
    a->structures[{3, 0}].push_back(std::make_shared<Circle>(IntPoint{1000, 1000}, IntPoint{0, 0}, IntPoint{0, 0},
                                                             DoublePoint{0, 0}, 0.0, 0u));
    a->labels[{5, 1}].push_back(std::make_shared<Label>("t", IntPoint{100, 200}, 0.0, 1.0, Anchor::SW, false));
    // Only x differs from the first label, so the second TEXT record can take string, layer and
    // type from the modal state. Its info byte 0x18 keeps just the X and Y bits.
    a->labels[{5, 1}].push_back(std::make_shared<Label>("t", IntPoint{300, 200}, 0.0, 1.0, Anchor::SW, false));
    a->properties = make_properties();
    // Standard properties such as S_CELL_OFFSET and S_TOP_CELL describe the file they stand in. A
    // value carried over from elsewhere need not fit the new file, so the writer must leave both
    // names out, on the cell and on the library.
    a->properties->entries["S_CELL_OFFSET"].push_back(int64_t(3));
    a->properties->entries["k"].push_back(std::string("v"));
    // A PROPERTY info byte counts up to 14 values in its upper four bits; 15 there means that a
    // separate count follows. Twenty values take that second form.
    a->properties->entries["big"].push_back(std::vector<PropertyScalar>(20, PropertyScalar{int64_t(-1)}));
    a->properties->entries["e"];
    auto library = make_properties();
    library->entries["S_TOP_CELL"].push_back(std::string("A"));
    library->entries["lib"].push_back(2.5);
    const std::string bytes = write({a}, 0, error, context, library);
    ASSERT_FALSE(bytes.empty()) << error.message;
    const std::string hex = to_hex(bytes);
    EXPECT_NE(hex.find("16fb02000205"), std::string::npos);  // scheme 5
    EXPECT_NE(hex.find("16f8020a"), std::string::npos);      // scheme 10
    // Scheme 15 gives both ends explicitly. The extensions are signed integers with the sign in
    // the lowest bit, so 2 is stored as 04.
    EXPECT_NE(hex.find("16f8020f0400"), std::string::npos);  // scheme 15, extensions 2 and 0
    EXPECT_NE(hex.find("1318"), std::string::npos);          // second label: nothing modal
    EXPECT_NE(hex.find("1cf6"), std::string::npos);          // 20 values: nibble 15 and a count
    EXPECT_NE(hex.find("1c06"), std::string::npos);          // empty list: no values
    EXPECT_EQ(bytes.find("S_CELL_OFFSET"), std::string::npos);
    EXPECT_EQ(bytes.find("S_TOP_CELL"), std::string::npos);
    const LoadedComponents loaded = read(bytes, error);
    ASSERT_EQ(loaded.size(), 1u) << error.message;
    const auto& back = loaded[0].second;
    // The path 3 grid steps wide comes back as its exact outline.
    EXPECT_EQ(back->structures.at({2, 0}).size(), 4u);
    EXPECT_NE(back->structures.at({2, 0}).back()->type_id, PathType);
    EXPECT_EQ(back->structures.at({3, 0}).at(0)->type_id, CircleType);
    EXPECT_EQ(back->labels.at({5, 1}).size(), 2u);
    EXPECT_EQ(std::get<std::string>(back->properties->entries.at("k").at(0)), "v");
    EXPECT_EQ(std::get<std::vector<PropertyScalar>>(back->properties->entries.at("big").at(0)).size(), 20u);
}

TEST(OasWriter, ErrorsBeforeWriting) {
    const std::string target = ::testing::TempDir() + "oas_writer_keep.oas";
    {
        // A target that already has content shows whether a failed write opened or truncated it.
        std::ofstream f(target, std::ios::binary);
        f << "keep";
    }
    // Builds a component with at most one faulty string; an empty `text` or `property` adds no
    // label or property at all, so that each case can trigger only its own message.
    auto bad = [](const std::string& cell, const std::string& text, const std::string& property) {
        auto c = std::make_shared<Component>(cell, nullptr);
        if (!text.empty()) c->labels[{1, 0}].push_back(std::make_shared<Label>(text, IntPoint{0, 0}, 0.0, 1.0, Anchor::SW, false));
        if (!property.empty()) {
            c->properties = make_properties();
            c->properties->entries[property].push_back(int64_t(1));
        }
        return c;
    };
    auto child = std::make_shared<Component>("c", nullptr);
    auto scaled = std::make_shared<Component>("s", nullptr);
    scaled->references.push_back(std::make_shared<Reference>(child, IntPoint{0, 0}, 0.0, -1.0, false, Repetition{}));
    auto array = std::make_shared<Component>("r", nullptr);
    // 4097 by 4096 is 16,781,312 instances, one column more than 2^24.
    array->references.push_back(std::make_shared<Reference>(child, IntPoint{0, 0}, 0.0, 1.0, false, Repetition{4097, 4096, {10, 10}}));
    struct Case {
        std::shared_ptr<Component> component;
        int level;
        std::string message;
    };
    // An n-string allows printable ASCII without the space, an a-string allows the space too. That
    // is why "A B" fails as a cell name, while the text case needs a tab to fail.
    const std::vector<Case> cases = {
        {bad("A", "", ""), 10, "OASIS compression level must be between 0 and 9"},
        {bad("A B", "", ""), 0, "OASIS cell name contains characters outside the OASIS n-string range"},
        {bad("A\xc3\xa9", "", ""), 0, "OASIS cell name contains characters outside the OASIS n-string range"},
        {bad("A", "a\tb", ""), 0, "OASIS text contains characters outside the OASIS a-string range"},
        {bad("A", "", "p q"), 0, "OASIS property name contains characters outside the OASIS n-string range"},
        {scaled, 0, "OASIS placement transform must have positive finite magnification and finite rotation"},
        {array, 0, "OASIS repetition exceeds the configured instance bound"},
    };
    for (const Case& c : cases) {
        // A fresh handler for each case, so a message left by the previous one cannot satisfy the
        // comparison.
        ErrorHandler error;
        PreparedComponents prepared;
        PreparationMap map;
        collect_export_components(c.component.get(), prepared, map);
        EXPECT_FALSE(write_oas_library(target, prepared, map, false, c.level, nullptr, GeometryContext{}, error));
        EXPECT_EQ(error.message, c.message);
        std::ifstream f(target, std::ios::binary);
        std::stringstream kept;
        kept << f.rdbuf();
        EXPECT_EQ(kept.str(), "keep") << c.message;
    }
    std::remove(target.c_str());
}

TEST(OasWriter, DegeneratePolygonsAreSkippedWithAWarning) {
    GeometryContext context;
    context.grid = 1;  // unsnapped vertices; the file is written on the default grid
    auto a = std::make_shared<Component>("A", nullptr);
    // Collinear on the grid after rounding (0.4 grid steps high), and collapsed to one point.
    a->structures[{1, 0}].push_back(std::make_shared<Polygon>(Ring{{0, 0}, {1000, 40}, {2000, 0}}, context));
    // 10 units are 0.1 of a grid step, so all three vertices round to (0, 0).
    a->structures[{1, 0}].push_back(std::make_shared<Polygon>(Ring{{0, 0}, {10, 0}, {10, 10}}, context));
    ErrorHandler error;
    const std::string bytes = write({a}, 0, error);
    // 284 bytes is the size of a file holding only the empty cell "A": neither polygon left a
    // record. The write still succeeds, and the level of 1 marks a warning.
    ASSERT_EQ(bytes.size(), 284u) << error.message;
    EXPECT_EQ(error.level, 1);
    EXPECT_EQ(error.message, "degenerate OASIS polygons after grid quantization were skipped");
}

TEST(OasWriter, RingPointListsMatchThePointByPointForm) {
    // The largest coordinate magnitude that the bulk form accepts. The difference of two such
    // values is at most 2 * (2^62 - 1) = 2^63 - 2, which still fits an int64_t.
    constexpr int64_t big = (int64_t(1) << 62) - 1;
    const std::vector<std::vector<IntPoint>> rings = {
        // Every octangular direction, then general deltas of both signs.
        {{0, 0}, {4, 0}, {6, 2}, {6, 5}, {3, 8}, {0, 8}, {-2, 6}, {-2, 3}, {0, 1}},
        {{-7, 3}, {100000, -5}, {99999, 70000}, {-3, 1 << 20}},
        // A closing vertex equal to the first.
        {{1, 1}, {5, 1}, {5, 9}, {1, 1}},
        // Deltas that need every byte of an integer.
        {{-big, -big}, {big, -big}, {big, big}, {-big + 1, big - 3}},
    };
    for (const auto& ring : rings) {
        // The point-by-point writer takes vertices relative to the first one, the bulk writer
        // takes the ring as it is and must arrive at the same bytes.
        std::vector<IntPoint> relative;
        for (const IntPoint& p : ring) relative.push_back({p.x - ring[0].x, p.y - ring[0].y});
        OasBuffer expected, bulk;
        ErrorHandler error;
        ASSERT_TRUE(expected.write_point_list(relative, true, error));
        ASSERT_TRUE(bulk.write_ring_point_list(ring));
        EXPECT_EQ(to_hex(bulk.bytes), to_hex(expected.bytes));
    }
    // From 2^62 in magnitude, and rings too short: nothing written; the point-by-point form decides.
    for (const auto& ring : std::vector<std::vector<IntPoint>>{{{0, 0}, {big + 1, 0}, {0, 1}},
                                                               {{0, 0}, {1, 0}, {0, 0}},
                                                               {{0, 0}, {1, 1}}}) {
        OasBuffer bulk;
        // The second ring has three entries, but its last repeats the first, which leaves two
        // distinct vertices. After a refusal the buffer must be unchanged, so that a caller can go
        // on with the other form in the same buffer.
        EXPECT_FALSE(bulk.write_ring_point_list(ring));
        EXPECT_TRUE(bulk.bytes.empty());
    }
}
