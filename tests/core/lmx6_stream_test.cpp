// The reader of stream files of format versions 1 to 6, on files built field by field.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/properties.h"
#include "storage/lmx6_stream.h"
#include "technology/extrusion_spec.h"
#include "technology/layer_spec.h"
#include "technology/mask_spec.h"
#include "technology/port_spec.h"

using namespace lumo;

namespace {

// Each byte takes seven bits, lowest first, and its high bit says that another byte follows: 300
// gives 0xAC 0x02. The loop tests at its end because 0 must still give one zero byte.
std::string group(uint64_t code) {
    std::string out;
    do {
        uint8_t byte = code & 0x7F;
        code >>= 7;
        if (code) byte |= 0x80;
        out.push_back(char(byte));
    } while (code);
    return out;
}
// Unsigned fields are doubled too, so their lowest bit is 0: u(30) is the byte 60, u(100) is 0xC8
// 0x01. Values must stay below 2^63, as doubling drops the top bit.
std::string u(uint64_t value) { return group(2 * value); }
// The lowest bit holds the sign and the magnitude sits above it: sv(-5) is 2 * 5 + 1 = 11, sv(5)
// is 10. The smallest int64_t cannot be passed, since negating it overflows.
std::string sv(int64_t value) {
    return group(value < 0 ? 2 * uint64_t(-value) + 1 : 2 * uint64_t(value));
}
// The length counts bytes and no terminator follows, so an empty string is the single byte 0.
std::string str(const std::string& text) { return u(text.size()) + text; }
// An empty properties block, made of zero bytes: one in version 1, two in versions 2 to 5, three
// from 6 on. It must get the version of the file around it, or whatever is read next is shifted.
std::string props(uint16_t version) { return (version >= 2 ? str("") : "") + str("") + (version >= 6 ? u(0) : ""); }

// A file under construction: records after the grid and tolerance, then the tables.
struct File {
    uint16_t version = 6;
    std::string body;

    // The default grid and tolerance take two bytes each, so with them the first record added
    // lands at offset 26 + 4 = 30.
    explicit File(uint16_t v = 6, uint64_t grid = 100, uint64_t tolerance = 500) : version(v) {
        body = u(grid) + u(tolerance);
    }
    // Returns the offset of the type byte, counted from the start of the file, which is what
    // references and read calls take. The body only grows at its end, so offsets returned earlier
    // stay valid.
    uint64_t add(Lmx6Type type, const std::string& record) {
        // 26 is the length of the header that image() puts in front: 8 bytes of identifier, 2 of
        // version, 8 of file size and 8 of trailer offset.
        const uint64_t offset = 26 + body.size();
        body.push_back(char(type));
        body += record;
        return offset;
    }
    // The tables are appended as given, so a test can pass cut or contradictory ones while the
    // size and trailer fields still agree with the data. The body is left alone, and more records
    // can follow.
    std::string image(const std::string& tables) const {
        const uint64_t trailer = 26 + body.size();
        std::string data = "KADOLMX";
        data.push_back('\0');
        data.push_back(char(version & 0xFF));
        data.push_back(char(version >> 8));
        const uint64_t size = trailer + tables.size();
        // Size and trailer offset, in this order, are fixed fields of eight bytes, low byte first,
        // unlike the groups of varying length in the body.
        for (uint64_t value : {size, trailer})
            for (unsigned i = 0; i < 8; i++) data.push_back(char(value >> (8 * i)));
        return data + body + tables;
    }
    // No components, no technologies and an empty properties block in the file's own version.
    std::string image() const { return image(u(0) + u(0) + props(version)); }
};

// Lower-case digits with no prefix or padding, as the self-reference message of the reader prints
// them: 30 gives "1e".
std::string hex(uint64_t value) {
    char text[20];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// A stream comes back even when the file is rejected: the outcome is in `error`, and tests go on
// to check that the stream is empty.
std::unique_ptr<Lmx6Stream> open(const std::string& data, ErrorHandler& error) {
    return std::make_unique<Lmx6Stream>(std::make_shared<MemorySource>(data), error);
}

struct HeaderCase {
    const char* name;
    std::string data;
    const char* message;
};

// Gives exactly 26 bytes, since the body loses its grid and tolerance and no tables follow. Only
// the size field, bytes 10 to 17, is then overwritten, so 26 is the one size that agrees with the
// data.
std::string header(uint16_t version, uint64_t size) {
    File f(version);
    f.body.clear();
    std::string data = f.image("");
    for (unsigned i = 0; i < 8; i++) data[10 + i] = char(size >> (8 * i));
    return data;
}

class Lmx6Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Lmx6Header, ReportsItsMessage) {
    ErrorHandler error;
    auto stream = open(GetParam().data, error);
    EXPECT_EQ(error.message, GetParam().message);
    // This holds for late failures too: the CutEntry file breaks off after the offset and flag of
    // a component, and that component must not stay in the index.
    EXPECT_TRUE(stream->objects.empty() && stream->component_index.empty());
}

// Short has 25 bytes under a size field of 26, so it also shows that the length is checked before
// that field. The rows from NoGrid on have a valid header and run out of bytes later: CutEntry
// announces a name of 5 bytes and gives 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Lmx6Header,
    ::testing::Values(
        HeaderCase{"Short", header(6, 26).substr(0, 25), "Invalid header size for lmx stream."},
        HeaderCase{"Magic", "KADOLMY" + header(6, 26).substr(7), "Invalid identifier in lmx stream header."},
        HeaderCase{"Beta", header(0, 26),
                   "This lmx file was created with a beta version of lumora and it is not supported by this release."},
        HeaderCase{"Version7", header(7, 26), "This lmx file is not supported by the LMX6 reader."},
        HeaderCase{"Size", header(6, 27), "Invalid lmx stream size."},
        HeaderCase{"NoGrid", header(6, 26), "Unable to read header from lmx stream."},
        HeaderCase{"ComponentCount", File().image(u(uint64_t(1) << 40)), "Unable to read header from lmx stream."},
        HeaderCase{"NoProperties", File().image(u(0) + u(0)), "Unable to read header from lmx stream."},
        HeaderCase{"CutEntry", File().image(u(1) + u(30) + "\x01" + u(5) + "ab"), "Unable to read header from lmx stream."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Lmx6Stream, GridFloorAndToleranceRule) {
    // The first pair of a row is what the file holds, the second what the config must hold. A grid
    // below 4 is raised to 4, so 3 reads as 4. A tolerance of 0 becomes 500, while 1 is kept.
    const std::pair<uint64_t, int64_t> cases[][2] = {
        {{0, 0}, {4, 500}}, {{3, 1}, {4, 1}}, {{4, 7}, {4, 7}}, {{5, 500}, {5, 500}}};
    for (const auto& c : cases) {
        ErrorHandler error;
        auto stream = open(File(6, c[0].first, uint64_t(c[0].second)).image(), error);
        EXPECT_TRUE(error.ok()) << error.message;
        EXPECT_EQ(stream->config.grid, int64_t(c[1].first));
        EXPECT_EQ(stream->config.tolerance, c[1].second);
    }
}

TEST(Lmx6Stream, FileTables) {
    File f;
    // An entry is an offset, a flag byte and a name. The second repeats offset 30 under another
    // name and the third repeats the name A at another offset; as B is never listed, the first
    // name given to an offset stands. The zero flag needs std::string(1, '\0') because the literal
    // "\0" would append nothing.
    std::string tables = u(3) + u(30) + "\x01" + str("A") + u(30) + std::string(1, '\0') + str("B") + u(31) +
                         std::string(1, '\0') + str("A");
    // Technology entries carry a second string after the name, and technologies_by_name gives back
    // the two as a pair.
    tables += u(1) + u(40) + "\x01" + str("T") + str("2") + props(6);
    ErrorHandler error;
    auto stream = open(f.image(tables), error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(stream->components_by_name(true, error), std::set<std::string>({"A"}));
    EXPECT_EQ(stream->components_by_name(false, error), std::set<std::string>({"A"}));
    EXPECT_EQ(stream->technologies_by_name(true, error), (std::set<std::pair<std::string, std::string>>{{"T", "2"}}));
    // Records at those offsets are not there: loading reports the type mismatch.
    EXPECT_TRUE(stream->load_component("A", error).empty());
    // With no record added the tables start at offset 30, so the bytes at 30 and 31 are the
    // component count, 6, and the offset in the first entry, 60, not record types.
    EXPECT_EQ(error.message, "Unexpected object type: invalid or corrupted file.");
}

// A source that reports all of its bytes but gives only the first `limit` (a read error past them).
class FailingSource : public ByteSource {
public:
    // `limit` must not exceed the number of bytes, because read_at bounds its copy by the limit
    // alone.
    FailingSource(std::string bytes, uint64_t limit) : bytes_(std::move(bytes)), limit_(limit) {}
    uint64_t size() const override { return bytes_.size(); }
    // The returned count is the only sign of the failure. With a limit of 26, reading 40 bytes at
    // offset 20 gives 6, and a read at 26 or later gives 0.
    std::size_t read_at(uint64_t offset, uint8_t* data, std::size_t count) override {
        if (offset >= limit_) return 0;
        const std::size_t n = std::size_t(std::min<uint64_t>(count, limit_ - offset));
        std::memcpy(data, bytes_.data() + offset, n);
        return n;
    }

private:
    std::string bytes_;
    uint64_t limit_;
};

// Files are read whole: bytes a failing source never gave are not read as the file's.
TEST(Lmx6Stream, SourceFailingBeforeItsEnd) {
    File f;
    const std::string data = f.image(u(1) + u(30) + "\x01" + str("A") + u(0) + props(6));
    // The tables are the last nine bytes. The very last is 0 in the file, so a reader that took an
    // unfilled, zeroed buffer at face value would accept the second case. Six bytes less cuts just
    // before the length of the name A, and 26 leaves the header alone.
    for (uint64_t limit : {uint64_t(data.size()), uint64_t(data.size() - 1), uint64_t(data.size() - 6), uint64_t(26)}) {
        ErrorHandler error;
        Lmx6Stream stream(std::make_shared<FailingSource>(data, limit), error);
        if (limit == data.size()) {
            EXPECT_TRUE(error.ok()) << error.message;
            EXPECT_EQ(stream.components_by_name(false, error), std::set<std::string>({"A"}));
        } else {
            EXPECT_EQ(error.message, "Unable to read header from lmx stream.") << limit;
            EXPECT_TRUE(stream.components_by_name(false, error).empty()) << limit;
        }
    }
}

// Readers keep pointers to entries while nested reads look up other offsets: looking up an existing
// entry must not move any, also when the table is exactly half full. Offsets span the whole range a file
// can give, 0 and 2^63 - 1 included.
TEST(Lmx6Stream, FileTableLookUpsKeepEntriesInPlace) {
    // 2^63 - 1 is the largest value whose doubled form still fits in 64 bits.
    constexpr uint64_t highest = (uint64_t(1) << 63) - 1;
    for (uint64_t span : {uint64_t(0), uint64_t(100000)})
    for (uint64_t n : {1u, 31u, 32u, 33u, 64u, 100u, 5000u}) {
        lumo::Lmx6FileTable table;
        table.order_by(span);
        std::vector<uint64_t> offsets = {0, highest};
        for (uint64_t k = 0; k < n; k++) offsets.push_back(1000 + 7 * k);
        // Marks run from 1 to 200, so they fit a byte and entries inserted one after the other
        // differ, which exposes a look-up that lands on a neighbour.
        for (uint64_t k = 0; k < offsets.size(); k++) table[offsets[k]].type = uint8_t(k % 200 + 1);
        // Taken after the last insertion: pointers are expected to hold across look-ups, and
        // nothing is claimed here about insertions.
        lumo::Lmx6FileEntry* first = table.find(offsets[0]);
        for (uint64_t offset : offsets) EXPECT_EQ(&table[offset], table.find(offset)) << offset;
        EXPECT_EQ(first, table.find(offsets[0])) << n;
        EXPECT_EQ(table.size(), offsets.size());
        for (uint64_t k = 0; k < offsets.size(); k++) {
            ASSERT_NE(table.find(offsets[k]), nullptr) << offsets[k];
            EXPECT_EQ(table.find(offsets[k])->type, uint8_t(k % 200 + 1));
        }
        // Offsets close to stored ones: beside 0 and `highest`, just below 1000 and one step past
        // the last.
        for (uint64_t missing : {uint64_t(1), uint64_t(999), highest - 1, uint64_t(1000 + 7 * n)})
            EXPECT_EQ(table.find(missing), nullptr) << missing;
    }
}

// Entries placed in offset order: every insertion order and density gives the same entries as a map, file
// order stays in offset order, and runs the order cannot keep within reach or only by moving each run on
// every insertion (offsets past the span, dense runs and clusters inserted backwards) turn the table to the
// spread placement without losing an entry.
TEST(Lmx6Stream, FileTableInOffsetOrder) {
    // The span is 4194304. The "file order" case stays inside it, ending at 26 + 19999 * 200 =
    // 3999826.
    constexpr uint64_t span = uint64_t(1) << 22;
    constexpr uint64_t highest = (uint64_t(1) << 63) - 1;
    auto sequence = [](uint64_t first, uint64_t step, std::size_t count) {
        std::vector<uint64_t> offsets;
        for (std::size_t k = 0; k < count; k++) offsets.push_back(first + k * step);
        return offsets;
    };
    auto join = [](std::vector<std::vector<uint64_t>> parts) {
        std::vector<uint64_t> offsets;
        for (const auto& part : parts) offsets.insert(offsets.end(), part.begin(), part.end());
        return offsets;
    };
    auto reversed = [](std::vector<uint64_t> offsets) {
        std::reverse(offsets.begin(), offsets.end());
        return offsets;
    };
    auto shuffled = [](std::vector<uint64_t> offsets) {
        // The fixed seed repeats the same order on every run, so a failure can be reproduced.
        std::mt19937_64 random(7919);
        std::shuffle(offsets.begin(), offsets.end(), random);
        return offsets;
    };
    // Records of 200 bytes with runs of 100 references of 10 bytes between them, as a layout file holds.
    std::vector<uint64_t> layout;
    // In a block the 250 records fill 50000 bytes and the references the next 1000; the rest up to
    // 60000 stays empty. The last offset is 2991016, inside the span.
    for (uint64_t block = 0; block < 50; block++) {
        const uint64_t base = 26 + block * 60000;
        for (uint64_t offset : sequence(base, 200, 250)) layout.push_back(offset);
        for (uint64_t offset : sequence(base + 50000, 10, 100)) layout.push_back(offset);
    }
    // Clusters of 128 references, each listed from its last offset down.
    std::vector<uint64_t> clusters;
    // The last cluster ends at 26 + 199 * 20000 + 127 * 10 = 3981296, still inside the span, so
    // the spread placement expected for this case comes from the insertion order and not from the
    // range.
    for (uint64_t cluster = 0; cluster < 200; cluster++)
        for (uint64_t offset : reversed(sequence(26 + cluster * 20000, 10, 128))) clusters.push_back(offset);
    struct Case {
        const char* name;
        std::vector<uint64_t> offsets;
        int ordered;  // expected placement at the end: 1 in order, 0 spread, -1 either
    };
    const std::vector<Case> cases = {
        {"file order", sequence(26, 200, 20000), 1},
        {"layout in file order", layout, 1},
        {"layout shuffled", shuffled(layout), -1},
        {"dense, backwards", reversed(sequence(26, 2, 100000)), -1},
        {"dense, forwards", sequence(26, 1, 100000), -1},
        {"clusters, each backwards", clusters, 0},
        {"past the span", sequence(span, 3, 1000), 0},
        {"ends of the range", join({{0, highest, span - 1, span, 1}, sequence(1000, 4096, 500)}), -1},
    };
    for (const Case& c : cases) {
        lumo::Lmx6FileTable table;
        table.order_by(span);
        // The empty table must start in order, so that a false at the end can only come from a
        // switch during the insertions.
        ASSERT_TRUE(table.ordered());
        std::map<uint64_t, uint8_t> expected;
        for (std::size_t k = 0; k < c.offsets.size(); k++) {
            const uint8_t mark = uint8_t(k % 250 + 1);
            // emplace keeps the mark of an offset already present, and `added` makes the table do
            // the same, so a repeated offset would have to show its first mark on both sides.
            auto [at, added] = expected.emplace(c.offsets[k], mark);
            lumo::Lmx6FileEntry& entry = table[c.offsets[k]];
            if (added) entry.type = mark;
            EXPECT_EQ(entry.type, at->second) << c.name << " " << c.offsets[k];
        }
        EXPECT_EQ(table.size(), expected.size()) << c.name;
        for (const auto& [offset, mark] : expected) {
            const lumo::Lmx6FileEntry* entry = table.find(offset);
            ASSERT_NE(entry, nullptr) << c.name << " " << offset;
            EXPECT_EQ(entry->type, mark) << c.name << " " << offset;
            // The next offset may itself be stored, as nearly all are in "dense, forwards", so it
            // is probed only when absent. For `highest` this asks for 2^63, which must also give
            // null.
            if (!expected.count(offset + 1)) {
                EXPECT_EQ(table.find(offset + 1), nullptr) << c.name << " " << offset;
            }
        }
        if (c.ordered >= 0) {
            EXPECT_EQ(table.ordered(), c.ordered == 1) << c.name;
        }
    }
}

TEST(Lmx6Records, LayerSpecBody) {
    File f;
    // The explicit length keeps the zero bytes, at which the literal would otherwise end. 02 00
    // are u(1) and u(0) for the layer and 04 is the length 2 of "Si". Color and pattern are plain
    // bytes, not doubled: 0x80 is 128 and 02 stays 2. The last three bytes are the empty
    // properties.
    const std::string body("\x00\x02\x00\x04\x53\x69\xFF\x00\x00\x80\x02\x00\x00\x00", 14);
    const uint64_t offset = f.add(Lmx6Type::LayerSpec, body);
    ErrorHandler error;
    auto stream = open(f.image(), error);
    auto spec = stream->read_at<LayerSpec>(Lmx6Type::LayerSpec, offset, error);
    ASSERT_TRUE(spec) << error.message;
    EXPECT_EQ(spec->layer, (Layer{1, 0}));
    EXPECT_EQ(spec->description, "Si");
    EXPECT_EQ(spec->color, (LayerColor{255, 0, 0, 128}));
    EXPECT_EQ(spec->pattern, 2);
    // An empty block leaves a null pointer, not an object without entries.
    EXPECT_FALSE(spec->properties);
    // One record, one object.
    EXPECT_EQ(stream->read_at<LayerSpec>(Lmx6Type::LayerSpec, offset, error), spec);
    EXPECT_TRUE(error.ok());
}

TEST(Lmx6Records, PropertiesBlocks) {
    // Version 1: one string; 2 to 5: two strings; 6: entries, the first of a name kept, tag 9 one byte.
    for (uint16_t version : {1, 2, 5}) {
        File f(version);
        // The five zero bytes are the four of the color and the one of the pattern.
        const uint64_t offset = f.add(Lmx6Type::LayerSpec, std::string(1, '\0') + u(1) + u(0) + str("") +
                                                               std::string(5, '\0') + props(version));
        ErrorHandler error;
        auto stream = open(f.image(u(0) + u(0) + props(version)), error);
        auto spec = stream->read_at<LayerSpec>(Lmx6Type::LayerSpec, offset, error);
        ASSERT_TRUE(spec) << version << error.message;
        EXPECT_FALSE(spec->properties);
    }
    File f;
    // Two entries share the name k. The first has three values: tag 1 with -5, tag 9 with nothing
    // after it, and tag 4 with a list of two, where tag 3 is a string and tag 7 again stands
    // alone. The single 1 of the second entry must not replace them.
    std::string block = str("") + str("") + u(2) + str("k") + u(3) + "\x01" + sv(-5) + "\x09" + "\x04" + u(2) + "\x03" +
                        str("x") + "\x07" + str("k") + u(1) + "\x01" + sv(1);
    const uint64_t offset =
        f.add(Lmx6Type::LayerSpec, std::string(1, '\0') + u(1) + u(0) + str("") + std::string(5, '\0') + block);
    ErrorHandler error;
    auto stream = open(f.image(), error);
    auto spec = stream->read_at<LayerSpec>(Lmx6Type::LayerSpec, offset, error);
    ASSERT_TRUE(spec && spec->properties) << error.message;
    ASSERT_EQ(spec->properties->entries.size(), 1u);
    const PropertyList& values = spec->properties->entries.at("k");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(std::get<int64_t>(values[0]), -5);
    // A tag without a payload still takes its place in the list, as the integer 0.
    EXPECT_EQ(std::get<int64_t>(values[1]), 0);
    const auto& list = std::get<std::vector<PropertyScalar>>(values[2]);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::get<std::string>(list[0]), "x");
    EXPECT_EQ(std::get<int64_t>(list[1]), 0);
}

// The second byte, 1, selects a layer body. With a first byte of 0 no signed values follow,
// whereas the "Layer" row starts with 3 and has three of them before the layer.
std::string mask_layer(uint32_t layer) { return std::string("\x00\x01", 2) + u(layer) + u(0); }

// The type, operands and dilation are compared only when the read succeeds, so in rows with a
// message they are fillers.
struct MaskCase {
    const char* name;
    std::string body;
    const char* message;
    MaskType type;
    unsigned operands;
    int64_t dilation;
};

class Lmx6Mask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Lmx6Mask, Body) {
    File f;
    const MaskCase& c = GetParam();
    // Properties follow the outermost body only; operands inside it carry none.
    const uint64_t offset = f.add(Lmx6Type::MaskSpec, c.body + props(6));
    ErrorHandler error;
    auto stream = open(f.image(), error);
    auto mask = stream->read_at<MaskSpec>(Lmx6Type::MaskSpec, offset, error);
    EXPECT_EQ(error.message, c.message);
    if (error.ok()) {
        ASSERT_TRUE(mask);
        EXPECT_EQ(mask->mask_type, c.type);
        EXPECT_EQ(mask->operand_count(), c.operands);
        EXPECT_EQ(mask->dilation, c.dilation);
    }
}

// Builds from the inside out: each turn wraps the body as the one operand of the first group and
// leaves the second group empty. A depth of n gives n + 1 bodies, the layer included.
std::string nested_mask(unsigned depth) {
    std::string body = mask_layer(1);
    for (unsigned i = 0; i < depth; i++) body = std::string("\x00\x00\x00", 3) + u(1) + body + u(0);
    return body;
}

// In a boolean body the third byte is the operation, and two counted groups of operands follow, so
// Union has 1 + 1 = 2. The dilation of the "Layer" row is the first of its three signed values.
INSTANTIATE_TEST_SUITE_P(
    Table, Lmx6Mask,
    ::testing::Values(
        MaskCase{"Layer", std::string("\x03\x01", 2) + sv(5) + sv(1) + sv(-2) + u(3) + u(1), "", MaskType::Layer, 1, 5},
        MaskCase{"Union", std::string("\x00\x00\x00", 3) + u(1) + mask_layer(1) + u(1) + mask_layer(2), "",
                 MaskType::Boolean, 2, 0},
        MaskCase{"Kind2", std::string("\x03\x02", 2) + sv(1) + sv(2) + sv(3),
                 "Unexpected MaskSpec type: invalid or corrupted file.", MaskType::Boolean, 0, 0},
        MaskCase{"Operation7", std::string("\x00\x00\x07", 3) + u(1) + mask_layer(1) + u(1) + mask_layer(2),
                 "Unexpected MaskSpec operation: invalid or corrupted file.", MaskType::Boolean, 2, 0},
        MaskCase{"Deep", nested_mask(5000), "Object nesting too deep: invalid or corrupted file.", MaskType::Boolean,
                 0, 0},
        MaskCase{"HugeCount", std::string("\x00\x00\x00", 3) + u(uint64_t(1) << 40) + mask_layer(1), "File input error.",
                 MaskType::Boolean, 0, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Lmx6Records, ElectricalSpecAndPortSpecProfiles) {
    // The two versions on either side of the change that gave path profiles a name.
    for (uint16_t version : {2, 3}) {
        File f(version);
        // Points after the first are stored as steps from the one before: (1, 1) and then (2, 0)
        // give (3, 1). This record goes first because the port spec needs its offset.
        const uint64_t electrical = f.add(Lmx6Type::ElectricalSpec, u(2) + sv(1) + sv(1) + sv(2) + sv(0) + u(0));
        std::string port = std::string("\x02", 1) + str("p") + sv(10) + sv(-1) + sv(1) + u(1) + std::string(1, '\x01') +
                           std::string(8, '\0') + u(3);
        for (const char* name : {"a", "b", "a"}) port += (version >= 3 ? str(name) : "") + sv(4) + sv(0) + u(1) + u(0);
        port += u(electrical) + props(version);
        const uint64_t offset = f.add(Lmx6Type::PortSpec, port);
        ErrorHandler error;
        auto stream = open(f.image(u(0) + u(0) + props(version)), error);
        auto spec = stream->read_at<PortSpec>(Lmx6Type::PortSpec, offset, error);
        ASSERT_TRUE(spec) << error.message;
        std::vector<std::string> names;
        for (const auto& [name, profile] : spec->path_profiles) names.push_back(name);
        // Both files hold three profiles. With names, the repeated "a" leaves two; without, each
        // gets a name from its position.
        EXPECT_EQ(names, version >= 3 ? std::vector<std::string>({"a", "b"})
                                      : std::vector<std::string>({"T0", "T1", "T2"}));
        ASSERT_TRUE(spec->electrical_spec);
        EXPECT_EQ(spec->electrical_spec->voltage_path, (std::vector<IntPoint>{{1, 1}, {3, 1}}));
        EXPECT_TRUE(spec->electrical_spec->current_path.empty());
        EXPECT_EQ(spec->polarization, Polarization::TE);
    }
}

TEST(Lmx6Records, ReferencesThatCannotBeFollowed) {
    File f;
    // A port spec whose electrical reference is itself, one that points at offset 0 (the magic), one with
    // a count of points past the end; each failed record answers later references with its error.
    const uint64_t self = 26 + f.body.size();
    // A port spec without path profiles, in which only the electrical reference varies.
    auto port_with = [](uint64_t electrical) {
        return std::string("\x02", 1) + str("") + sv(0) + sv(0) + sv(0) + u(1) + std::string(1, '\0') +
               std::string(8, '\0') + u(0) + u(electrical) + props(6);
    };
    // `self` predicts the offset that add() will give, so no record may be added between the two.
    // Here it is 30, which the message shows as 0x1e.
    f.add(Lmx6Type::PortSpec, port_with(self));
    // Offset 0 does not mean "no reference": it is followed like any other, and the byte there is
    // the letter K.
    const uint64_t zero = f.add(Lmx6Type::PortSpec, port_with(0));
    const uint64_t huge = f.add(Lmx6Type::ElectricalSpec, u(uint64_t(1) << 40));
    const uint64_t truncated = f.add(Lmx6Type::PortSpec, port_with(huge));
    const uint64_t layer_spec = f.add(Lmx6Type::LayerSpec, std::string(1, '\0') + u(1) + u(0) + str("") +
                                                           std::string(5, '\0') + props(6));
    ErrorHandler error;
    auto stream = open(f.image(), error);
    struct Case {
        Lmx6Type type;
        uint64_t offset;
        std::string message;
    } cases[] = {
        {Lmx6Type::PortSpec, self, "Object at 0x" + hex(self) + " is self-referencing: invalid or corrupted file."},
        {Lmx6Type::PortSpec, zero, "Unexpected object type: invalid or corrupted file."},
        {Lmx6Type::PortSpec, truncated, "File input error."},
        {Lmx6Type::ElectricalSpec, huge, "File input error."},
        {Lmx6Type::ExtrusionSpec, layer_spec, "Unexpected object type: invalid or corrupted file."},
        {Lmx6Type::Technology, layer_spec, "Unexpected object type: invalid or corrupted file."},
        {Lmx6Type::Component, 26, "Unexpected object type: invalid or corrupted file."},
        {Lmx6Type::Label, layer_spec, "Unexpected object type: invalid or corrupted file."},
        {Lmx6Type::LayerSpec, 1u << 20, "Unexpected object type: invalid or corrupted file."},
    };
    // The port spec that refers to `huge` comes before `huge` itself, so that record first fails
    // through a reference and the direct read must then give the same error.
    for (const Case& c : cases) {
        // The second round asks for a record that has already failed. The new handler each time
        // makes sure that the message was reported again and is not left over.
        for (int again = 0; again < 2; again++) {
            ErrorHandler read_error;
            EXPECT_FALSE(stream->read_object(c.type, c.offset, read_error));
            EXPECT_EQ(read_error.message, c.message) << c.offset << " " << again;
        }
    }
    // The layer spec itself still reads, and is not handed out as another kind afterwards.
    ErrorHandler read_error;
    // Requests for other kinds at this offset were refused above, so success here shows that a
    // type mismatch is not kept as a failure of the record.
    EXPECT_TRUE(stream->read_object(Lmx6Type::LayerSpec, layer_spec, read_error));
    EXPECT_FALSE(stream->read_object(Lmx6Type::ExtrusionSpec, layer_spec, read_error));
    EXPECT_EQ(read_error.message, "Unexpected object type: invalid or corrupted file.");
}

TEST(Lmx6Records, NestingBoundCountsRecordsAndOperands) {
    // 999 boolean bodies around a layer body inside one record: one level too many.
    File f;
    // nested_mask(999) holds 1000 bodies with the layer and is refused; one wrapper less, 999
    // bodies, reads.
    const uint64_t mask = f.add(Lmx6Type::MaskSpec, nested_mask(999) + props(6));
    const uint64_t shallower = f.add(Lmx6Type::MaskSpec, nested_mask(998) + props(6));
    ErrorHandler error;
    auto stream = open(f.image(), error);
    EXPECT_FALSE(stream->read_object(Lmx6Type::MaskSpec, mask, error));
    EXPECT_EQ(error.message, "Object nesting too deep: invalid or corrupted file.");
    ErrorHandler second;
    EXPECT_TRUE(stream->read_object(Lmx6Type::MaskSpec, shallower, second));
    EXPECT_TRUE(second.ok()) << second.message;
    // The same stream has seen a read given up at the bound and one that succeeded, so the count
    // must be unwound on both ways out. Otherwise later reads would start with part of the depth
    // used up.
    EXPECT_EQ(stream->nesting(), 0u);
}

}  // namespace
