// Native streams as a whole: the bytes of a small file, header checks, records that fail while written,
// reading by offset, loading by name, and files written through a temporary file.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>

#include "base/codec.h"
#include "base/config_settings.h"
#include "base/native.h"
#include "base/properties.h"
#include "design/component.h"
#include "design/reference.h"
#include "geometry/circle.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "hooks_guard.h"
#include "lmx_test_util.h"
#include "storage/content_bytes.h"
#include "storage/lmx_stream.h"
#include "technology/technology.h"

using namespace lumo;

namespace {

// Small layouts are built by helper functions, written through a stream into a string or a
// temporary directory, and then checked in one of two ways: by decoding the raw bytes field by
// field, or by opening them with a second stream and comparing the objects. Hand-made headers and
// trailers take the place of the writer where broken input is needed. The checks lean on one fixed
// layout: a 26-byte header with the total size at byte 10 and the trailer's offset at byte 18, so
// the first record starts at 26. Finished bytes are taken after the writing stream is closed, and
// errors are gathered in a handler that each test inspects.
const GeometryContext GRID{100, 500};

// A native value written as a text, or failing after writing part of it.
class TextValue : public Native {
public:
    // Reported sets a message and returns false; Returned gives false with no message. The writer
    // has to drop the record in both cases, so both are needed.
    enum class Failure { None, Reported, Returned };
    explicit TextValue(std::string value, Failure how = Failure::None) : text(std::move(value)), failure(how) {}
    std::string text;
    Failure failure;

    // The new value takes the default failure of None, whatever this object is set to.
    std::shared_ptr<Native> make_string(const std::string& t, ErrorHandler&) const override {
        return std::make_shared<TextValue>(t);
    }
    // The text goes into the buffer before the failure is signalled, so a failing value leaves
    // partial bytes behind that the stream has to throw away.
    bool write_lmx(LmxStream&, std::string& buffer, ErrorHandler& error) const override {
        write_string(buffer, text);
        if (failure == Failure::Reported) error.set_error("Value refused.");
        return failure == Failure::None;
    }
    // The state of the input is asked after the read, so a string that could not be read in full
    // gives null and not a shortened value. The result is a new object; the one called is left
    // unchanged.
    std::shared_ptr<Native> read_lmx(LmxStream& stream, ErrorHandler&) const override {
        std::string t = stream.read_string();
        return stream.input_ok() ? std::make_shared<TextValue>(t) : nullptr;
    }
    bool to_json(nlohmann::json&, Store*, ErrorHandler&) const override { return false; }
    std::shared_ptr<Native> from_json(const nlohmann::json&, Store*, ErrorHandler&) const override { return nullptr; }
};

// Installs an empty TextValue as the native hook. It can serve for many records because its
// read_lmx is const and builds a new object for each. Tests that read native values back need one
// of these in scope.
struct NativePrototype : lumo::testing::HooksGuard {
    NativePrototype() : HooksGuard([](ScriptHooks& hooks) { hooks.native = std::make_shared<TextValue>(""); }) {}
};

// Reads eight bytes, lowest first: 1A followed by seven zeros gives 26. The cast to uint8_t keeps
// bytes above 0x7F from being sign-extended over the higher bits. There is no range check, so at +
// 8 must not exceed the length.
uint64_t le64(const std::string& bytes, std::size_t at) {
    uint64_t value = 0;
    for (unsigned i = 0; i < 8; i++) value |= uint64_t(uint8_t(bytes[at + i])) << (8 * i);
    return value;
}

// The inverse of le64, overwriting in place: 300 becomes 2C 01 and six zeros. The string must
// already hold the eight bytes, as it is never lengthened here.
void set_le64(std::string& bytes, std::size_t at, uint64_t value) {
    for (unsigned i = 0; i < 8; i++) bytes[at + i] = char(value >> (8 * i));
}

// A right triangle with both legs of the given length. Each call makes a separate object, so two
// triangles count as two records even when their sizes agree.
std::shared_ptr<Polygon> triangle(int64_t size) {
    return std::make_shared<Polygon>(Ring{{0, 0}, {size, 0}, {0, size}}, std::vector<Ring>{}, GRID);
}

// Puts the triangles on layer 1/0 with legs of 1000, 2000, 3000 and so on. None is shared between
// cells, which the tests that count loaded objects rely on.
std::shared_ptr<Component> cell(const std::string& name, const std::shared_ptr<Technology>& technology,
                                int shapes) {
    auto c = std::make_shared<Component>(name, technology);
    for (int i = 0; i < shapes; i++) c->structures[{1, 0}].push_back(triangle(1000 * (i + 1)));
    return c;
}

// Runs the callback on a stream over memory and closes it before taking the string, so that what
// closing adds is included. The buffer is held here as well as by the stream, which keeps it
// readable afterwards. Bytes are returned even after a failure, so callers look at the error
// first.
std::string write_bytes(const std::function<void(LmxStream&, ErrorHandler&)>& write, ErrorHandler& error) {
    auto bytes = std::make_shared<std::stringstream>();
    LmxStream stream(bytes, LmxStream::Write, error);
    write(stream, error);
    stream.close(error);
    return bytes->str();
}

// Counts the objects parsed so far. An offset can be present in the map with a null object,
// meaning that it is known but not yet read, so the size of the map would not do.
std::size_t loaded_slots(const LmxStream& stream) {
    std::size_t count = 0;
    for (const auto& [offset, slot] : stream.objects) count += slot.object != nullptr;
    return count;
}

}  // namespace

TEST(LmxStreamLayout, PolygonWithPropertiesInMemory) {
    auto polygon = triangle(1000);
    polygon->properties = make_properties();
    polygon->properties->entries["k"] = {int64_t(5)};
    auto other = triangle(2000);
    ConfigSettings settings;
    settings.grid = 50;
    settings.tolerance = 250;
    settings.default_mesh_refinement = 12.5;
    ErrorHandler error;
    const std::string bytes = write_bytes(
        [&](LmxStream& stream, ErrorHandler& e) {
            // The stream keeps a pointer, so the settings must outlive the close inside
            // write_bytes; they belong to the test body and do.
            stream.settings = &settings;
            // Handed over: other, polygon, other again (listed once, at its first place).
            stream.write_object(other, true, e);
            stream.write_object(polygon, true, e);
            stream.write_object(other, true, e);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;

    // The explicit lengths here and in the next check keep the zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(bytes.substr(0, 8), std::string("KADOLMX\0", 8));
    EXPECT_EQ(bytes.substr(8, 2), std::string("\x07\x00", 2));
    // The size field counts the whole stream, header included.
    EXPECT_EQ(le64(bytes, 10), bytes.size());
    const uint64_t trailer = le64(bytes, 18);
    // The first record (other's) starts at 26: its type byte and no properties.
    EXPECT_EQ(uint8_t(bytes[26]), PolygonType);
    EXPECT_EQ(uint8_t(bytes[27]), 0);

    ByteCursor in(bytes);
    in.seek(trailer);
    // From here on the trailer is read strictly in sequence: each read moves the cursor, so a
    // missing or extra read would shift all later checks.
    EXPECT_EQ(read_varint64(in), 0u);  // the stream's own properties: none
    ASSERT_EQ(read_byte(in), 36);
    // The table holds one version byte per type, starting with type 1 and not 0.
    for (unsigned type = 1; type <= 36; type++) EXPECT_EQ(read_byte(in), type == PropertiesType ? 1 : 0) << type;
    // Three records: other, the polygon's properties and the polygon.
    ASSERT_EQ(read_varint64(in), 3u);
    std::vector<IndexEntry> index(3);
    // An index entry is a variable-length offset followed by one type byte. It holds no id, which
    // is why the order is checked through a separate map below.
    for (IndexEntry& entry : index) {
        entry.offset = read_varint64(in);
        entry.type = read_byte(in);
    }
    // The explicit list in first-hand-over order.
    ASSERT_EQ(read_varint64(in), 2u);
    // The first record follows the header directly: 8 bytes of identifier, 2 of version, 8 of size
    // and 8 of trailer offset make 26.
    EXPECT_EQ(read_varint64(in), 26u);
    EXPECT_EQ(read_byte(in), PolygonType);
    const uint64_t polygon_offset = read_varint64(in);
    EXPECT_EQ(read_byte(in), PolygonType);
    // The polygon's record names its properties, written just before it.
    ByteCursor record(bytes);
    record.seek(polygon_offset);
    EXPECT_EQ(read_byte(record), PolygonType);
    const uint64_t properties_offset = read_varint64(record);
    EXPECT_LT(properties_offset, polygon_offset);
    EXPECT_EQ(uint8_t(bytes[properties_offset]), PropertiesType);
    // The index is in ascending order of the objects' ids.
    const std::map<uint64_t, std::pair<ObjectId, uint8_t>> written{
        {26, {other->object_id(), PolygonType}},
        {properties_offset, {polygon->properties->object_id(), PropertiesType}},
        {polygon_offset, {polygon->object_id(), PolygonType}}};
    // Each offset is looked up to find the id of the object written there, and neighbouring ids
    // are compared. The strict comparison also rules out an object indexed twice. The count is
    // asserted first because at() throws on an unknown offset.
    for (std::size_t i = 0; i < index.size(); i++) {
        ASSERT_EQ(written.count(index[i].offset), 1u) << index[i].offset;
        EXPECT_EQ(index[i].type, written.at(index[i].offset).second);
        if (i > 0) {
            EXPECT_LT(written.at(index[i - 1].offset).first, written.at(index[i].offset).first);
        }
    }

    // The configuration record ends the stream.
    const uint32_t length = read_varint32(in);
    // The record's length prefix must match what is left exactly, so nothing can follow the
    // configuration.
    EXPECT_EQ(in.remaining(), length);
    EXPECT_EQ(read_svarint64(in), 50);
    EXPECT_EQ(read_svarint64(in), 250);
    // 12.5 has an exact binary form, so comparing without a tolerance is sound.
    EXPECT_EQ(read_double(in), 12.5);
    for (int i = 0; i < 3; i++) EXPECT_EQ(read_varint64(in), 0u);
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(in.remaining(), 0u);
}

// One malformed stream and the message expected for it. With patch_size set, the test writes the
// true length into the size field, so that a wrong size cannot be the reason for the failure.
struct HeaderCase {
    const char* name;
    std::string bytes;
    bool patch_size;
    const char* message;
};

// Builds 7 identifier characters, a zero, the version with its low byte first and 16 zero bytes
// for size and trailer offset, 26 in all. Size and offset stay zero until a caller fills them in.
// The identifier passed must have at least 7 characters.
std::string header(uint16_t version, const char* magic = "KADOLMX") {
    std::string bytes(magic, 7);
    bytes.push_back('\0');
    bytes.push_back(char(version & 0xFF));
    bytes.push_back(char(version >> 8));
    bytes.append(16, '\0');
    return bytes;
}

// A version-7 stream whose trailer is the given bytes (directly after the header).
std::string with_trailer(const std::string& trailer) {
    std::string bytes = header(7) + trailer;
    // The size is set once the trailer has been appended, since it covers both: a 2-byte trailer
    // gives 28.
    set_le64(bytes, 10, bytes.size());
    set_le64(bytes, 18, 26);
    return bytes;
}

class LmxStreamHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(LmxStreamHeader, ReportsItsMessage) {
    std::string bytes = GetParam().bytes;
    // The size field ends at byte 18, so anything shorter is left alone and not written past its
    // end.
    if (GetParam().patch_size && bytes.size() >= 18) set_le64(bytes, 10, bytes.size());
    ErrorHandler error;
    LmxStream stream(std::make_shared<MemorySource>(bytes), error);
    EXPECT_EQ(error.message, GetParam().message);
}

// Several cases fix the order or the limit of a check. The wrong identifier comes with version 0,
// which has a message of its own, so the identifier must be tested first. A table count of 0x25 is
// 37, one above the limit; 0x24 is 36 and is accepted, but no table bytes follow, so the trailer
// is cut short. The last trailer has an empty table and then announces 0x7f, or 127, index entries
// with two bytes left. Cases with a trailer already carry the right size and need no patch.
INSTANTIATE_TEST_SUITE_P(
    Table, LmxStreamHeader,
    ::testing::Values(
        HeaderCase{"Short", header(7).substr(0, 25), false, "Invalid header size for lmx stream."},
        HeaderCase{"MagicBeforeVersion", header(0, "KADOLMY"), true, "Invalid identifier in lmx stream header."},
        HeaderCase{"Beta", header(0), true,
                   "This lmx file was created with a beta version of lumora and it is not supported by this release."},
        HeaderCase{"Version3", header(3), true, "This lmx file does not support this function."},
        HeaderCase{"Version6", header(6), true, "This lmx file does not support this function."},
        HeaderCase{"Version8", header(8), true,
                   "This lmx file was created with a more recent version of lumora and cannot be loaded in this "
                   "version."},
        HeaderCase{"Size", header(7), false, "Invalid lmx stream size."},
        HeaderCase{"Table37", with_trailer(std::string("\x00\x25", 2)), false,
                   "Invalid type version table size: corrupted or invalid file."},
        HeaderCase{"TruncatedTrailer", with_trailer(std::string("\x00\x24", 2)), false,
                   "Unable to read header from lmx stream."},
        HeaderCase{"IndexCountPastTheEnd", with_trailer(std::string("\x00\x00\x7f\x00\x00", 5)), false,
                   "Unable to read header from lmx stream."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LmxStreamHeaderTable, ShortTableLeavesLaterTypesAtZero) {
    // Table of 10 entries (Rectangle and on read as 0), no index, no explicit entries, empty configuration.
    std::string trailer("\x00\x0a", 2);
    trailer.append(10, '\x01');
    trailer.append("\x00\x00\x00", 3);
    ErrorHandler error;
    LmxStream stream(std::make_shared<MemorySource>(with_trailer(trailer)), error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Versions are looked up by type number. Ten table bytes cover types 1 to 10, so 10 is the
    // last type given and 11 the first one left at zero.
    EXPECT_EQ(stream.type_versions[10], 1);
    EXPECT_EQ(stream.type_versions[11], 0);
    EXPECT_EQ(stream.type_versions[36], 0);
    // A 26-byte stream with nothing after its header passes the size checks and fails at the trailer.
    ErrorHandler bare;
    std::string bytes = header(7);
    set_le64(bytes, 10, 26);
    set_le64(bytes, 18, 26);
    LmxStream empty(std::make_shared<MemorySource>(bytes), bare);
    EXPECT_EQ(bare.message, "Unable to read header from lmx stream.");
}

// The issue these pin: a record whose writer failed used to be stored, indexed and listed anyway, and read
// back as whatever its partial bytes said.
TEST(LmxStreamWrite, FailedRecordsLeaveNoTrace) {
    // Needed for the reading at the end of each round, where the native record is turned back into
    // a TextValue.
    NativePrototype prototype;
    for (auto how : {TextValue::Failure::Reported, TextValue::Failure::Returned}) {
        auto good = std::make_shared<TextValue>("kept");
        auto bad = std::make_shared<TextValue>("partial", how);
        ErrorHandler error;
        auto output = std::make_shared<std::stringstream>();
        LmxStream stream(output, LmxStream::Write, error);
        EXPECT_EQ(stream.write_object<Native>(good, true, error), 26u);
        // The end of the good record, which is also where the next record has to start.
        const uint64_t position = uint64_t(output->tellp());
        // Zero can stand for failure because the header occupies the start of the stream, so no
        // record has that offset.
        EXPECT_EQ(stream.write_object<Native>(bad, true, error), 0u);
        EXPECT_EQ(uint64_t(output->tellp()), position);
        EXPECT_EQ(stream.written_ids.count(bad->object_id()), 0u);
        ASSERT_EQ(stream.explicit_entries.size(), 1u);
        // A value that returns false without a message leaves the handler empty: the stream adds
        // no text of its own.
        EXPECT_EQ(error.message, how == TextValue::Failure::Reported ? "Value refused." : "");
        // A later attempt writes the value again rather than finding a stale entry.
        bad->failure = TextValue::Failure::None;
        // The same object, with the same id, lands exactly where the failed attempt began, so no
        // gap is left. In the Reported round the handler still holds the earlier message, and the
        // write goes ahead regardless.
        EXPECT_EQ(stream.write_object<Native>(bad, true, error), position);
        stream.close(error);

        // A fresh handler is used because the first one may still hold the refusal.
        ErrorHandler read_error;
        auto reader = lumo::testing::open_bytes(output->str(), read_error);
        ASSERT_TRUE(read_error.ok()) << read_error.message;
        ASSERT_EQ(reader->explicit_entries.size(), 2u);
        auto back = std::dynamic_pointer_cast<TextValue>(
            reader->read_object<Native>(reader->explicit_entries[1].offset, true, "Native", read_error));
        ASSERT_TRUE(back) << read_error.message;
        EXPECT_EQ(back->text, "partial");
    }
}

// The type asked for may be a base class of the stored one. On a mismatch the result is null, and
// the required flag decides whether that is also an error.
TEST(LmxStreamRead, ObjectsOfAnotherKindAreReportedWhenRequired) {
    ErrorHandler error;
    std::vector<uint64_t> offsets;
    const std::string bytes = lumo::testing::write_objects<Polygon>({triangle(1000)}, offsets, error);
    auto stream = lumo::testing::open_bytes(bytes, error);
    ASSERT_TRUE(stream->read_object<Structure>(offsets[0], true, "Structure", error));
    ErrorHandler optional;
    EXPECT_FALSE(stream->read_object<Circle>(offsets[0], false, "Circle", optional));
    EXPECT_TRUE(optional.ok());
    ErrorHandler required;
    EXPECT_FALSE(stream->read_object<Circle>(offsets[0], true, "Circle", required));
    // The offset is printed in hexadecimal: 0x1a is 26, the first record. The name in front is the
    // one the caller passed, and a null name gives "Object", as checked below.
    EXPECT_EQ(required.message, "Circle at 0x1a holds a Polygon. Invalid lmx file.");
    ErrorHandler unnamed;
    EXPECT_FALSE(stream->read_object<Component>(offsets[0], true, nullptr, unnamed));
    EXPECT_EQ(unnamed.message, "Object at 0x1a holds a Polygon. Invalid lmx file.");
}

TEST(LmxStreamRead, PositionIsKeptAndSharedObjectsAreReadOnce) {
    auto technology = std::make_shared<Technology>();
    auto child = cell("child", technology, 2);
    auto top = std::make_shared<Component>("top", technology);
    for (int i = 0; i < 3; i++)
        top->references.push_back(std::make_shared<Reference>(child, IntPoint{i * 5000, 0}, 0.0, 1.0, false));
    ErrorHandler error;
    std::vector<uint64_t> offsets;
    const std::string bytes = lumo::testing::write_objects<Component>({top}, offsets, error);
    auto stream = lumo::testing::open_bytes(bytes, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // An arbitrary place inside the header, where no record starts, so a position that was not
    // restored would show.
    stream->input->seek(7);
    auto back = stream->read_object<Component>(offsets[0], true, "Component", error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(stream->input->position(), 7u);
    ASSERT_EQ(back->references.size(), 3u);
    // Pointers are compared, not contents: equal copies of the child would fail here.
    EXPECT_EQ(back->references[0]->component, back->references[1]->component);
    EXPECT_EQ(back->references[0]->component, back->references[2]->component);
    // top, 3 references, child, its 2 polygons and the technology: each parsed once.
    EXPECT_EQ(loaded_slots(*stream), 8u);
    // From the cache, and for offsets that fail, the position stays too.
    EXPECT_EQ(stream->read_object<Component>(offsets[0], true, "Component", error), back);
    ErrorHandler missing;
    // The name passed differs from the type asked for, which shows that the message uses the
    // caller's word. 500 is 0x1f4.
    EXPECT_FALSE(stream->read_object<Component>(500, true, "Label", missing));
    EXPECT_EQ(missing.message, "Label not found in data: unknown location 0x1f4");
    EXPECT_EQ(stream->input->position(), 7u);
}

TEST(LmxStreamRead, ComponentsByNameReadOnlyTheirOwnRecords) {
    auto technology = std::make_shared<Technology>();
    auto top = std::make_shared<Component>("top", technology);
    std::vector<std::shared_ptr<Component>> cells;
    for (int i = 0; i < 20; i++) {
        cells.push_back(cell("cell" + std::to_string(i), technology, 10));
        top->references.push_back(std::make_shared<Reference>(cells.back(), IntPoint{i * 5000, 0}, 0.0, 1.0, false));
    }
    // Set after the cells were built. All of them share this technology by pointer and nothing has
    // been written yet, so the name and version still reach the file.
    technology->name = "tech";
    technology->version = "1.0";
    ErrorHandler error;
    std::vector<uint64_t> offsets;
    const std::string bytes = lumo::testing::write_objects<Component>({top}, offsets, error);
    auto stream = lumo::testing::open_bytes(bytes, error);
    ASSERT_TRUE(error.ok()) << error.message;

    // The flag limits the result to objects handed to the writer directly, here top alone. Without
    // it the 20 referenced cells are included, making 21.
    EXPECT_EQ(stream->components_by_name(true, error), std::set<std::string>{"top"});
    EXPECT_EQ(stream->components_by_name(false, error).size(), 21u);
    EXPECT_EQ(stream->technologies_by_name(false, error),
              (std::set<std::pair<std::string, std::string>>{{"tech", "1.0"}}));
    // The technology was written because the components use it and was never handed over itself,
    // so the restricted list is empty.
    EXPECT_TRUE(stream->technologies_by_name(true, error).empty());
    // Listing names must not load objects; that is what lets one cell be picked from a large file
    // cheaply.
    EXPECT_EQ(loaded_slots(*stream), 0u);

    auto loaded = stream->load_component("cell7", error);
    ASSERT_EQ(loaded.size(), 1u) << error.message;
    EXPECT_EQ(loaded[0]->name, "cell7");
    // The cell, its ten polygons and its technology.
    EXPECT_EQ(loaded_slots(*stream), 12u);
    // An unknown name gives an empty result and is not an error, as the check of the handler below
    // confirms.
    EXPECT_TRUE(stream->load_component("none", error).empty());
    // Name and version must both match; the right name with version 2.0 finds nothing.
    EXPECT_EQ(stream->load_technology("tech", "1.0", error).size(), 1u);
    EXPECT_TRUE(stream->load_technology("tech", "2.0", error).empty());
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(stream->load_components(false, error).size(), 21u);
    EXPECT_EQ(stream->load_components(true, error).size(), 1u);

    // After close nothing is found, and nothing is reported.
    stream->close(error);
    EXPECT_TRUE(stream->load_components(false, error).empty());
    EXPECT_TRUE(error.ok());
}

TEST(LmxStreamContentBytes, SizeFieldHoldsTheLength) {
    ErrorHandler error;
    std::string bytes;
    ASSERT_TRUE(to_lmx_bytes(triangle(1000), bytes, error));
    EXPECT_EQ(le64(bytes, 10), bytes.size());
    // Content bytes have no trailer, so its offset stays zero.
    EXPECT_EQ(le64(bytes, 18), 0u);
    std::string empty;
    ASSERT_TRUE(to_lmx_bytes(std::shared_ptr<Polygon>(), empty, error));
    // A null object gives a bare header. Its size byte 0x1a is 26: 11 bytes spelled out plus 15
    // zeros, which are the other 7 bytes of the size and the 8 of the trailer offset.
    EXPECT_EQ(empty, std::string("KADOLMX\0\x07\x00\x1a", 11) + std::string(15, '\0'));
}

// Gives each test a directory named after it, so that tests do not see each other's files and a
// leftover temporary file shows up in the listing.
class LmxStreamFiles : public ::testing::Test {
protected:
    std::filesystem::path directory;
    void SetUp() override {
        directory = std::filesystem::temp_directory_path() /
                    ("lmx_stream_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Remains of an interrupted run are removed first, as they would falsify the listings.
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    // Sorted, because a directory is iterated in no particular order.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Read in binary so that bytes arrive unchanged. A file that cannot be opened gives an empty
    // string.
    std::string contents(const std::string& name) const {
        std::ifstream in(directory / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(LmxStreamFiles, TargetIsReplacedOnlyByACompleteFile) {
    const std::string path = (directory / "a.lmx").string();
    // The unnamed stream is destroyed at the end of the statement, so the old text is on disk
    // before the writer opens the same path.
    std::ofstream(path) << "old work";
    ErrorHandler error;
    {
        LmxStream stream(path, LmxStream::Write, error);
        ASSERT_TRUE(error.ok()) << error.message;
        stream.write_object(triangle(1000), true, error);
        // While writing is under way the target keeps its old contents, as the new bytes go to
        // another file.
        EXPECT_EQ(contents("a.lmx"), "old work");
        // Without this call the destructor would finish the file and replace the target, as the
        // second block shows.
        stream.discard();
    }
    // The listing proves that the temporary file is gone too, not just that the target was spared.
    EXPECT_EQ(entries(), std::vector<std::string>{"a.lmx"});
    EXPECT_EQ(contents("a.lmx"), "old work");

    // Destroyed without close: the file is finished and put in place.
    {
        LmxStream stream(path, LmxStream::Write, error);
        stream.write_object(triangle(1000), true, error);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"a.lmx"});
    auto reader = std::make_shared<LmxStream>(path, LmxStream::Read, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(reader->explicit_entries.size(), 1u);
    EXPECT_TRUE(reader->read_object<Polygon>(reader->explicit_entries[0].offset, true, "Polygon", error));
}

TEST_F(LmxStreamFiles, LinksStayAndDirectoriesAreRefused) {
    std::ofstream(directory / "target.lmx") << "old";
    std::filesystem::create_symlink(directory / "target.lmx", directory / "link.lmx");
    ErrorHandler error;
    {
        LmxStream stream((directory / "link.lmx").string(), LmxStream::Write, error);
        stream.write_object(triangle(1000), true, error);
        stream.close(error);
    }
    ASSERT_TRUE(error.ok()) << error.message;
    // Replacing the link's own name would have turned it into a regular file. The new bytes have
    // to reach the file it points to, and the link has to survive.
    EXPECT_TRUE(std::filesystem::is_symlink(directory / "link.lmx"));
    EXPECT_EQ(contents("target.lmx").substr(0, 7), "KADOLMX");
    EXPECT_EQ(entries(), (std::vector<std::string>{"link.lmx", "target.lmx"}));

    std::filesystem::create_directory(directory / "folder");
    const std::string folder = (directory / "folder").string();
    ErrorHandler refused;
    LmxStream stream(folder, LmxStream::Write, refused);
    EXPECT_EQ(refused.message, "Unable to open '" + folder + "'.");
    // The parent directory does not exist, so opening fails whatever the file is called.
    const std::string missing = (directory / "none" / "x.lmx").string();
    ErrorHandler unopened;
    EXPECT_FALSE(open_lmx_stream(missing, unopened));
    EXPECT_EQ(unopened.message, "Unable to open '" + missing + "'.");
}
