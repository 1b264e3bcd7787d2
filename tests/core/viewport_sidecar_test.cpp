/*
 * Builds small layout scenes, writes them to sidecar files and checks what comes back when a file
 * is opened intact, damaged or with a different request. The scene tests go from builder to writer
 * to mapping to opening, then compare with constants, with a scene kept in memory or with bytes
 * written another way. The writer tests sit one level lower: they drive the temporary file, write
 * queue, prefetch, gathering and chunk hasher directly and compare file bytes and FNV checksums.
 * Tests that touch files use their own temporary directories, and a writer's output is expected
 * under its final name only after publish().
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "viewport/builder/scene_builder.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/mapped_scene.h"
#include "viewport/sidecar/scene_sidecar.h"
#include "viewport/sidecar/sidecar_format.h"
#include "viewport/sidecar/sidecar_writer.h"

using namespace lumo;

namespace {

using Bytes = std::vector<uint8_t>;

// mkdtemp overwrites the six X characters in place, so the template has to be a writable array. A
// failure is recorded but a name is still returned. The name contains nothing that a shell treats
// specially, which the rm -rf calls of later tests rely on.
std::string temporary_directory() {
    char name[] = "/tmp/lumora-sidecar-test-XXXXXX";
    EXPECT_NE(::mkdtemp(name), nullptr);
    return name;
}

// A file that cannot be opened gives an empty vector and no error, so a missing file shows up only
// when the caller checks for emptiness or compares with expected bytes.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a shorter replacement leaves no tail of the old content. The stream closes
// on return, and a reader that opens the path afterwards sees all the bytes.
void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// File integers are little-endian whatever the host is; going through these helpers also avoids
// unaligned access, as the fields patched below sit at arbitrary byte offsets.
uint64_t get64(const uint8_t* p) { return load_le64(p); }
void set64(uint8_t* p, uint64_t v) { store_le64(p, v); }
void set32(uint8_t* p, uint32_t v) { store_le32(p, v); }

// A scene file of two cells: TOP (an implicit rectangle, a triangle, a label, a 2 x 2 grid and an explicit
// placement of A) and A (a rectangle and a pentagon).
// A scene builder on a grid of 1 database unit, in units of 1.
struct UnitBuilder {
    // Static, so that the member initializer below can call it before the object is complete.
    // Fields other than the grid keep their defaults.
    static GeometryContext unit_grid() {
        GeometryContext context;
        context.grid = 1;
        return context;
    }
    // The declaration order matters: members are initialized from top to bottom, and the builder
    // takes both the context and the address of this handler. That address points into the struct
    // itself, so a UnitBuilder has to stay where it was made.
    ErrorHandler error;
    GeometryContext context = unit_grid();
    ViewportSceneBuilder builder{nullptr, std::nullopt, context, &error};
    // A constructor cannot return the result of units(), so it is kept here for a test to assert.
    bool units_set = false;
    // One database unit is set as the exact fraction 1/1, so the integer coordinates given by the
    // tests come back unscaled and can be compared exactly.
    UnitBuilder() {
        layout::ExactRational one;
        one.numerator = 1;
        one.denominator = 1;
        units_set = builder.units(one);
    }
};

// Fixture that owns a directory with one written scene file. Tests take `bytes` as the pristine
// copy, change a copy of it and pass that to open(); `bytes` itself is never changed after
// construction, so cases do not influence each other.
struct Sidecar {
    std::string dir = temporary_directory();
    std::string path = dir + "/scene.lmvs";
    ViewportSourceIdentity identity{"/layouts/chip.gds", 1234, 5678};
    Bytes bytes;

    // Googletest's ASSERT macros return from the enclosing function and cannot be used directly in
    // a constructor. The checks here are therefore EXPECTs, and the code goes on after a failure,
    // which is why the scene is tested before use.
    Sidecar() {
        UnitBuilder made;
        ErrorHandler& error = made.error;
        ViewportSceneBuilder& builder = made.builder;
        const uint64_t top = builder.begin_cell("TOP");
        const uint64_t a = builder.begin_cell("A");
        // The ASSERT inside the lambda ends only the lambda: a rejected polygon marks the test as
        // failed while the constructor continues with the next one.
        const auto polygon = [&](uint64_t cell, std::vector<IntPoint> points, uint32_t layer) {
            ASSERT_TRUE(builder.polygon(cell, false, {layer, 0}, points, {}, nullptr, 11)) << error.message;
        };
        // The four calls fix the record order the tests count on: 0 is the rectangle of TOP, 1 its
        // triangle, 2 the rectangle of A and 3 the pentagon. They have 4 + 3 + 4 + 5 = 16 corners,
        // 8 of which belong to rectangles.
        polygon(top, {{0, 0}, {100, 0}, {100, 40}, {0, 40}}, 1);
        polygon(top, {{0, 0}, {30, 0}, {0, 50}}, 2);
        polygon(a, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 1);
        polygon(a, {{0, 0}, {20, 0}, {25, 10}, {10, 20}, {-5, 10}}, 3);
        std::vector<IntPoint> at{{5, 5}};
        EXPECT_TRUE(builder.label(top, {4, 0}, at, "L", 0, 0.0, 1.0, false, {}, nullptr, 0));
        // The lattice stands for 2 x 2 = 4 instances of A. Together with the three offsets of the
        // explicit list below that makes the 7 instances expected on opening.
        layout::LayoutPlacement grid;
        grid.cell = top;
        grid.name = "A";
        grid.repetition.kind = layout::LayoutRepetition::Lattice;
        grid.repetition.count_a = grid.repetition.count_b = 2;
        grid.repetition.step_a = {50, 0};
        grid.repetition.step_b = {0, 50};
        EXPECT_TRUE(builder.placement(grid));
        layout::LayoutPlacement list;
        list.cell = top;
        list.name = "A";
        list.repetition.kind = layout::LayoutRepetition::Explicit;
        list.repetition.offsets = {{0, 200}, {30, 300}, {60, 400}};
        EXPECT_TRUE(builder.placement(list));
        // Scenes that go to the sidecar writer are built with false throughout these tests; true
        // is used where the scene's own vectors are read for comparison. The builder has to
        // outlive the write, as the writer takes it as well as the scene.
        std::shared_ptr<ViewportScene> scene = builder.build_scene(false);
        EXPECT_TRUE(scene) << error.message;
        if (scene) {
            // The identity and the fingerprint 42 are stored with the scene. They are the defaults
            // of open(), so a plain open() asks for exactly what was written.
            EXPECT_TRUE(write_viewport_scene_sidecar(builder, path, *scene, identity, nullptr, 42));
        }
        // Stays empty if the write failed. sections() and assemble() index into the first 424
        // bytes without checking, so they need a successful write.
        bytes = read_file(path);
    }
    // rmdir removes only an empty directory, so the file has to go first.
    ~Sidecar() {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }

    // Returns null when the file is refused. A null `other` stands for the fixture's own identity;
    // the remaining defaults repeat the request made at writing.
    std::shared_ptr<ViewportScene> open(const Bytes& file, const ViewportSourceIdentity* other = nullptr,
                                        const std::string* top = nullptr, uint64_t fingerprint = 42) {
        // Each call rewrites the same path. A scene from an earlier call maps the file being
        // truncated here and must not be read afterwards; the tests drop one scene before opening
        // the next.
        write_file(path, file);
        return open_viewport_scene_sidecar(map_viewport_sidecar(path), other ? *other : identity, top, fingerprint);
    }

    // Cuts the file into its 16 sections by the offsets and sizes in its table. Index i holds
    // section i + 1, so section 16 is sections()[15].
    std::vector<Bytes> sections() const {
        std::vector<Bytes> out;
        for (int i = 0; i < 16; i++) {
            // The table starts after a 40 byte header and has 24 bytes per section, with the
            // offset at byte 8 of an entry and the size at byte 16. For section 5, i is 4, the
            // entry starts at 136 and its offset field at 144.
            const uint8_t* entry = bytes.data() + 40 + 24 * i;
            const uint64_t offset = get64(entry + 8), size = get64(entry + 16);
            out.emplace_back(bytes.begin() + offset, bytes.begin() + offset + size);
        }
        return out;
    }

    // A file of these sections with a consistent table, size and header checksum.
    Bytes assemble(const std::vector<Bytes>& sections) const {
        // Copies header and table, 40 + 16 * 24 = 424 bytes, so that section ids, version and the
        // other unchanged fields stay as written. Only offsets, sizes, total size and checksum are
        // replaced.
        Bytes out(bytes.begin(), bytes.begin() + 424);
        // Sections follow each other without padding, the first one right after the table. A
        // section that a test has grown by one byte moves all later ones by one.
        uint64_t offset = 424;
        for (int i = 0; i < 16; i++) {
            set64(out.data() + 40 + 24 * i + 8, offset);
            set64(out.data() + 40 + 24 * i + 16, sections[i].size());
            offset += sections[i].size();
        }
        for (const Bytes& s : sections) out.insert(out.end(), s.begin(), s.end());
        set64(out.data() + 24, out.size());
        // The table must have its final offsets and sizes before this line because the checksum
        // starts with its 384 bytes. The total size at byte 24 and the checksum at byte 32 lie
        // before byte 40 and are not part of the hash.
        uint64_t hash = fnv1a64(out.data() + 40, 384);
        // The running hash is passed from section to section, so the order of the list matters.
        // Sections 5, 6 and 9 to 15 are left out: a change there keeps the header checksum valid,
        // which the test of damaged chunks makes use of.
        for (int s : {1, 2, 3, 4, 7, 8, 16}) hash = fnv1a64(sections[s - 1].data(), sections[s - 1].size(), hash);
        set64(out.data() + 32, hash);
        return out;
    }
};

// Reassembling unchanged sections has to reproduce the file exactly. This also proves that
// assemble() agrees with the writer on layout and checksum; otherwise a refusal in the later cases
// could come from a bad reassembly instead of the intended change.
TEST(ViewportSidecar, WrittenFileOpensAndEveryChunkChecksOut) {
    Sidecar sidecar;
    ASSERT_FALSE(sidecar.bytes.empty());
    // Reassembling the written sections gives the same bytes.
    EXPECT_EQ(sidecar.assemble(sidecar.sections()), sidecar.bytes);
    auto scene = sidecar.open(sidecar.bytes);
    ASSERT_TRUE(scene);
    EXPECT_EQ(scene->cells.size(), 2u);
    // Four lattice instances plus three explicit ones; TOP itself is not counted.
    EXPECT_EQ(scene->instance_count, 7u);
    EXPECT_EQ(scene->hierarchy_depth, 1u);
    EXPECT_EQ(scene->mapped.geometry_count, 4u);
    const ViewportGeometry rectangle = scene->geometry(0);
    EXPECT_TRUE(rectangle.implicit_rectangle);
    // The corners of an implicit rectangle are not stored, so this read has to derive the third
    // corner from the record. Indices still run over all 16 corners, stored or not.
    EXPECT_EQ(scene->coordinate(2), (IntPoint{100, 40}));
    // Opening leaves many chunks unchecked, so the loop asks for each one by name. Descriptors
    // number the entries of part 2 after the grid bins, while ensure_valid() counts within the
    // part; with 10 bins, first element 10 becomes index 0.
    for (uint32_t section = 1; section <= 16; section++)
        for (const ViewportSidecarChunk* chunk : scene->validation->sections[section - 1])
            EXPECT_TRUE(scene->ensure_valid(section, chunk->descriptor.part,
                                            chunk->descriptor.first_element -
                                                (chunk->descriptor.part == 2 ? scene->mapped.grid_bin_count : 0)))
                << section;
    EXPECT_TRUE(scene->is_valid());
    // Stored elements skip the implicit rectangles: the triangle's first coordinate is stored first.
    EXPECT_EQ(scene->mapped.coordinate_stored, scene->mapped.coordinate_total - 8);
}

// Each refused request differs from the written one in a single value, so that no other mismatch
// can hide a missing comparison. The last open uses the matching request and shows that the file
// itself was fine.
TEST(ViewportSidecar, RequestsThatDoNotMatchAreRefused) {
    Sidecar sidecar;
    const std::string top = "TOP";
    ViewportSourceIdentity touched = sidecar.identity;
    touched.modified++;
    ViewportSourceIdentity grown = sidecar.identity;
    grown.size++;
    ViewportSourceIdentity moved = sidecar.identity;
    moved.path += "x";
    EXPECT_FALSE(sidecar.open(sidecar.bytes, &touched));
    EXPECT_FALSE(sidecar.open(sidecar.bytes, &grown));
    EXPECT_FALSE(sidecar.open(sidecar.bytes, &moved));
    // The file was written without a named top cell. Asking for TOP by name is a different
    // request, even though TOP is the cell that places the other one.
    EXPECT_FALSE(sidecar.open(sidecar.bytes, nullptr, &top));
    EXPECT_FALSE(sidecar.open(sidecar.bytes, nullptr, nullptr, 43));
    EXPECT_TRUE(sidecar.open(sidecar.bytes));
}

// One way to spoil a file. Exactly one of the two functions is set and the other is null; the test
// loop picks `file` if it is there.
struct Refusal {
    const char* name;
    std::function<void(Bytes&)> file;             // a change of the file as it is
    std::function<void(std::vector<Bytes>&)> sections;  // or of its sections, reassembled consistently
};

// Changes to the raw file test the header, table and checksum. Changes to sections are reassembled
// with a correct checksum, so the refusal has to come from the check of the content itself and not
// from the checksum in front of it.
TEST(ViewportSidecar, EveryOpeningCheckRefuses) {
    Sidecar sidecar;
    // Number of cells in the fixture; the cell index of section 16 has one row of 136 bytes for
    // each, so the offsets below depend on it.
    const uint64_t cells = 2;
    // Section 16 offsets.
    const uint64_t cell_index = 176, layer_lists = 176 + 136 * cells;
    const auto section16 = sidecar.sections()[15];
    // The length is read from the written section instead of being a constant, so that the
    // position of the chunk descriptors follows the layers used by the fixture.
    const uint64_t layer_list_length = get64(section16.data() + 40);
    const uint64_t descriptors = layer_lists + 8 * layer_list_length;
    // A case should leave only its own defect. The file cut to 400 bytes also gets 400 as its
    // stored size, so the size comparison passes and only the missing rest of the 424 byte head is
    // wrong. The lambdas for section 16 capture the offsets above by reference and must run while
    // those are in scope.
    const Refusal cases[] = {
        {"shorter than a header", [](Bytes& b) { b.resize(39); }, nullptr},
        {"magic", [](Bytes& b) { b[0] = 'X'; }, nullptr},
        {"major version", [](Bytes& b) { b[4] = 2; }, nullptr},
        {"minor version", [](Bytes& b) { b[6] = 2; }, nullptr},
        {"byte order mark", [](Bytes& b) { b[8] = 1; }, nullptr},
        {"section count", [](Bytes& b) { b[12] = 15; }, nullptr},
        {"header size", [](Bytes& b) { b[16] = 41; }, nullptr},
        {"stored size one more", [](Bytes& b) { set64(b.data() + 24, b.size() + 1); }, nullptr},
        {"an extra byte", [](Bytes& b) { b.push_back(0); }, nullptr},
        {"shorter than the table", [](Bytes& b) { b.resize(400); set64(b.data() + 24, 400); }, nullptr},
        {"section id", [](Bytes& b) { b[40 + 24] = 9; }, nullptr},
        {"reserved table word", [](Bytes& b) { b[44] = 1; }, nullptr},
        {"offset off the running position", [](Bytes& b) { b[40 + 24 + 8]++; }, nullptr},
        {"byte of section 3 (checksum)", [](Bytes& b) { b[get64(b.data() + 40 + 48 + 8) + 9] ^= 1; }, nullptr},
        {"request flag 2", nullptr, [](std::vector<Bytes>& s) { s[0][s[0].size() - 8 - 8 - 3 - 8 - 8] = 2; }},
        {"trailing byte in section 1", nullptr, [](std::vector<Bytes>& s) { s[0].push_back(0); }},
        {"section 2 of 24 bytes", nullptr, [](std::vector<Bytes>& s) { s[1].resize(24); }},
        {"top cell out of range", nullptr, [](std::vector<Bytes>& s) { set64(s[1].data(), 2); }},
        {"cell count too large", nullptr, [](std::vector<Bytes>& s) { set64(s[2].data(), ~uint64_t(0)); }},
        {"bounds_valid 2", nullptr, [](std::vector<Bytes>& s) { s[2][8 + 11 + 32] = 2; }},
        {"geometry slot -2", nullptr, [](std::vector<Bytes>& s) { set64(s[2].data() + 8 + 11 + 40, uint64_t(-2)); }},
        {"geometry range off its place", nullptr, [](std::vector<Bytes>& s) { s[2][8 + 11 + 48]++; }},
        {"layer pattern 16", nullptr, [](std::vector<Bytes>& s) { set32(s[3].data() + 8 + 8 + 8 + 8 + 4, 16); }},
        {"label anchor 3", nullptr, [](std::vector<Bytes>& s) { set32(s[6].data() + 8 + 16 + 9 + 32, 3); }},
        {"label reflection 2", nullptr, [](std::vector<Bytes>& s) { set32(s[6].data() + 8 + 16 + 9 + 36, 2); }},
        {"label rotation NaN", nullptr,
         [](std::vector<Bytes>& s) { set64(s[6].data() + 8 + 16 + 9 + 16, 0x7ff8000000000000ull); }},
        {"label of another cell", nullptr, [](std::vector<Bytes>& s) { s[6][8] = 1; }},
        {"metadata magic", nullptr, [](std::vector<Bytes>& s) { s[15][3] = 'X'; }},
        {"metadata cell count", nullptr, [](std::vector<Bytes>& s) { s[15][32]++; }},
        {"implicit rectangles beyond 2^31 - 1", nullptr,
         [](std::vector<Bytes>& s) { set64(s[15].data() + 168, uint64_t(1) << 31); }},
        {"stored coordinates", nullptr, [](std::vector<Bytes>& s) { s[15][72]++; }},
        {"metadata size", nullptr, [](std::vector<Bytes>& s) { s[15].insert(s[15].end(), 8, 0); }},
        {"own bounds flag without geometry", nullptr,
         [&](std::vector<Bytes>& s) { s[15][cell_index + 136 + 32] ^= 1; }},
        {"reserved cell index word", nullptr, [&](std::vector<Bytes>& s) { s[15][cell_index + 36] = 1; }},
        {"level not below the cell count", nullptr, [&](std::vector<Bytes>& s) { s[15][cell_index + 40] = 2; }},
        {"layer runs beyond the geometry", nullptr, [&](std::vector<Bytes>& s) { s[15][cell_index + 64] = 9; }},
        {"bin count not columns x rows", nullptr, [&](std::vector<Bytes>& s) { s[15][cell_index + 104]++; }},
        {"large list head outside the entries", nullptr,
         [&](std::vector<Bytes>& s) { set64(s[15].data() + cell_index + 128, 1000); }},
        {"layer outside the layers", nullptr, [&](std::vector<Bytes>& s) { s[15][layer_lists] = 99; }},
        {"layer listed twice", nullptr,
         [&](std::vector<Bytes>& s) { std::memcpy(&s[15][layer_lists + 8], &s[15][layer_lists], 8); }},
        {"chunk section 0", nullptr, [&](std::vector<Bytes>& s) { set32(s[15].data() + descriptors, 0); }},
        {"chunk part", nullptr, [&](std::vector<Bytes>& s) { set32(s[15].data() + descriptors + 4, 1); }},
        {"chunk byte size", nullptr, [&](std::vector<Bytes>& s) { s[15][descriptors + 16]++; }},
        {"chunk byte offset", nullptr, [&](std::vector<Bytes>& s) { s[15][descriptors + 8] = 8; }},
        {"chunk start counter", nullptr, [&](std::vector<Bytes>& s) { s[15][descriptors + 48]++; }},
        {"chunks out of order", nullptr,
         [&](std::vector<Bytes>& s) {
             // Swaps the first two descriptors, of 144 bytes each, as wholes. Each stays correct
             // in itself, so only their order is wrong. The first needs a copy because the second
             // is written over it.
             Bytes first(s[15].begin() + descriptors, s[15].begin() + descriptors + 144);
             std::copy(s[15].begin() + descriptors + 144, s[15].begin() + descriptors + 288, s[15].begin() + descriptors);
             std::copy(first.begin(), first.end(), s[15].begin() + descriptors + 144);
         }},
    };
    for (const Refusal& c : cases) {
        // Starts again from the pristine bytes, so that changes do not add up over the cases.
        Bytes file = sidecar.bytes;
        if (c.file) {
            c.file(file);
        } else {
            std::vector<Bytes> sections = sidecar.sections();
            c.sections(sections);
            file = sidecar.assemble(sections);
        }
        EXPECT_FALSE(sidecar.open(file)) << c.name;
    }
    // The last case left a spoiled file at the path. Opening the original bytes again shows that
    // the refusals came from the changes.
    EXPECT_TRUE(sidecar.open(sidecar.bytes));
}

// Chunks are checked on first use, not on opening. One bad chunk makes the whole scene invalid for
// good, including parts that were read correctly before, and reads then return empty records
// instead of damaged data.
TEST(ViewportSidecar, DamagedChunksFailOnFirstUseForGood) {
    Sidecar sidecar;
    const std::vector<Bytes> sections = sidecar.sections();
    // A flipped byte inside section 5 is not seen on opening.
    Bytes file = sidecar.bytes;
    // Entry 4 of the table belongs to section 5, and its byte 8 holds the offset.
    const uint64_t geometry = get64(file.data() + 40 + 4 * 24 + 8);
    // Flips one bit 174 bytes into section 5. The header checksum does not cover that section, so
    // opening still succeeds.
    file[geometry + 144 + 30] ^= 0x10;
    auto scene = sidecar.open(file);
    ASSERT_TRUE(scene);
    EXPECT_EQ(scene->cells.size(), 2u);
    // This read has to come before the first use of the bad chunk: it shows that an intact section
    // works, and it is repeated at the end, where it must fail.
    EXPECT_EQ(scene->placement(0).columns, 2u);  // section 6 checks out
    EXPECT_TRUE(scene->is_valid());
    // Many threads meet the bad chunk at once: all fail and none waits forever.
    std::atomic<int> failures{0};
    // The threads are started without a barrier; some meet the chunk unchecked, others while it is
    // being checked or after it has failed. All of them must see the same result.
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++)
        threads.emplace_back([&] {
            const ViewportGeometry g = scene->geometry(1);
            // The validity is read after geometry() has returned, so the failure must already be
            // visible to the thread that got the empty record, whichever thread did the checking.
            if (!scene->is_valid() && g.layer == 0) failures++;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 16);
    ErrorHandler error;
    EXPECT_FALSE(scene->report_validation(error));
    EXPECT_EQ(error.message, "Viewport scene sidecar validation failed.");
    // Sticky: what worked before fails now.
    EXPECT_EQ(scene->placement(0).columns, 0u);
}

// A flat cell of `count` polygons: rectangles (implicit in a file), triangles and rings of up to 9
// points, on three layers; `shift` moves every polygon.
std::shared_ptr<ViewportScene> mixed_scene(const std::string& path, int count, int64_t shift) {
    // An empty path gives the scene in memory, any other path the scene reopened from a file
    // written there. Both come from the same polygons, so their elements can be compared index by
    // index.
    UnitBuilder made;
    ErrorHandler& error = made.error;
    ViewportSceneBuilder& builder = made.builder;
    const uint64_t top = builder.begin_cell("TOP");
    for (int k = 0; k < count; k++) {
        // Seventeen polygons per row at a distance of 40: k = 18 lies at column 1 of row 1, which
        // is (shift + 40, 40).
        const int64_t x = shift + 40 * (k % 17), y = 40 * (k / 17);
        std::vector<IntPoint> points;
        // The kinds repeat every five polygons as 0, 2, 4, 1, 3. That gives rectangle, triangle,
        // ring, rectangle, ring, so implicit and stored corners alternate closely; 300 polygons
        // contain 120 rectangles.
        const int kind = (k * 7) % 5;
        if (kind < 2) {
            points = {{x, y}, {x + 20 + k % 3, y}, {x + 20 + k % 3, y + 10}, {x, y + 10}};
        } else if (kind == 2) {
            points = {{x, y}, {x + 30, y}, {x, y + 25}};
        } else {
            // Rings occur only where k % 5 is 2 or 4, so n is 7 or 9 here.
            const int n = 5 + k % 5;
            for (int v = 0; v < n; v++) {
                const double a = 6.283185307179586 * v / n;
                // Rounding to integers happens before the offset is added, so a shifted scene has
                // exactly the same shapes as the unshifted one.
                points.push_back({x + int64_t(std::lround(15 * std::cos(a))), y + int64_t(std::lround(15 * std::sin(a)))});
            }
        }
        EXPECT_TRUE(builder.polygon(top, false, {uint32_t(1 + k % 3), 0}, points, {}, nullptr, uint64_t(k)))
            << error.message;
    }
    if (path.empty()) return builder.build_scene(true);
    // The pointer is tested before it is dereferenced in the same expression, since a failed
    // EXPECT does not leave the function. Opening repeats the identity and the fingerprint 7 of
    // the write, otherwise the file would be refused.
    auto scene = builder.build_scene(false);
    EXPECT_TRUE(scene && write_viewport_scene_sidecar(builder, path, *scene, {"/l.gds", 1, 2}, nullptr, 7));
    return open_viewport_scene_sidecar(map_viewport_sidecar(path), {"/l.gds", 1, 2}, nullptr, 7);
}

// The direct field file goes out with the scene file, from the records just written, however soon the scene
// file is published (its descriptor is closed then) after the field's job has started reading, and holds the
// values built from the opened scene whether the job's helper, the writing thread (one thread) or both count;
// the field files of all rounds are the same bytes.
TEST(ViewportSidecar, DirectFieldFilePublishedWithTheSceneFile) {
    const std::string dir = temporary_directory();
    std::vector<std::string> field_bytes;
    // Round 1 has one thread and round 3 forces both threads to take part; rounds 0 and 2 leave
    // the split to the scheduler. None of this may show in the output.
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        UnitBuilder made;
        ViewportSceneBuilder& builder = made.builder;
        ASSERT_TRUE(made.units_set);
        builder.context.threads = round == 1 ? 1 : 0;
        // Round 3: the helper holds its first block until the writing thread has counted one itself.
        std::mutex mutex;
        std::condition_variable counted;
        int by_helper = 0, by_writer = 0;
        if (round == 3)
            builder.direct_field_before_block = [&](bool helper) {
                // The hook is called from two threads, so the counters are changed under the lock.
                // They are read without it further down, after the write has returned.
                std::unique_lock<std::mutex> lock(mutex);
                (helper ? by_helper : by_writer)++;
                counted.notify_all();
                // Waiting releases the mutex, which lets the writing thread enter the hook and
                // raise its counter. The time limit turns a writer that never counts a block into
                // a failed expectation instead of a hang.
                if (helper) counted.wait_for(lock, std::chrono::seconds(20), [&] { return by_writer > 0; });
            };
        const uint64_t top = builder.begin_cell("TOP");
        // Over a million vertices: the top cell gets a direct field.
        for (int64_t k = 0; k < 260000; k++) {
            // 600 rectangles per row, 4 x 2 in size at distances of 7 and 5, so none touch. 260000
            // of them have 1040000 corners.
            const int64_t x = 7 * (k % 600), y = 5 * (k / 600);
            std::vector<IntPoint> points{{x, y}, {x + 4, y}, {x + 4, y + 2}, {x, y + 2}};
            ASSERT_TRUE(builder.polygon(top, false, {uint32_t(1 + k % 2), 0}, points, {}, nullptr, 0));
        }
        auto scene = builder.build_scene(false);
        ASSERT_TRUE(scene) << made.error.message;
        const std::string path = dir + "/s" + std::to_string(round) + ".lmvs", field = direct_field_file_path(path);
        // The last argument asks for the field file next to the scene file. Both must be complete
        // when the call returns, as they are opened right away.
        ASSERT_TRUE(write_viewport_scene_sidecar(builder, path, *scene, {"/l.gds", 1, 2}, nullptr, 7, &field));
        if (round == 3) {
            EXPECT_GT(by_helper, 0);
            EXPECT_GT(by_writer, 0);
        }
        // Checks for the field file by itself, so that a missing file is reported as such and not
        // only as a failed load below.
        struct stat info;
        EXPECT_EQ(::stat(field.c_str(), &info), 0);
        auto opened = open_viewport_scene_sidecar(map_viewport_sidecar(path), {"/l.gds", 1, 2}, nullptr, 7);
        ASSERT_TRUE(opened);
        // Bytes 32 to 39 of the scene file are its header checksum. Passing it ties the field file
        // to this very scene file.
        auto written = load_direct_field(map_viewport_sidecar(field), load_le64(opened->sidecar->data + 32), *opened, false);
        auto expected = compute_direct_field(*opened);
        ASSERT_TRUE(written && expected);
        // The sizes must agree before the memcmp below, which reads 4 bytes for each expected
        // value from the mapping.
        ASSERT_EQ(uint64_t(written->width) * written->height * written->planes.size(), expected->values.size());
        EXPECT_EQ(std::memcmp(written->mapped_values, expected->values.data(), 4 * expected->values.size()), 0);
        std::ifstream in(field, std::ios::binary);
        field_bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // In round 0 this compares the file with itself; from round 1 on it compares with the
        // bytes of round 0.
        EXPECT_EQ(field_bytes.back(), field_bytes.front());
        ::unlink(field.c_str());
        ::unlink(path.c_str());
    }
    ::rmdir(dir.c_str());
}

// Cells with their own grids around an empty one, the top cell's entries running over more than one chunk
// and some records too large for four bins: every cell's grid, bin and entry of the file equals the memory
// scene's, and every grid chunk checks out.
TEST(ViewportSidecar, CellGridsMatchTheMemoryScene) {
    const std::string dir = temporary_directory();
    // Runs the same construction twice, once for memory and once through a file. It returns a
    // pointer, so it can only use EXPECT, and failures reach the test as a null scene.
    const auto build = [&](const std::string& path) -> std::shared_ptr<ViewportScene> {
        UnitBuilder made;
        ViewportSceneBuilder& builder = made.builder;
        const uint64_t top = builder.begin_cell("TOP");
        const uint64_t a = builder.begin_cell("A");
        // The empty cell gets index 2, between A and B. The start positions of B's bins and
        // entries have to carry on correctly across a cell without geometry.
        builder.begin_cell("EMPTY");
        const uint64_t b = builder.begin_cell("B");
        const auto box = [&](uint64_t cell, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t layer) {
            std::vector<IntPoint> points{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
            EXPECT_TRUE(builder.polygon(cell, false, {layer, 0}, points, {}, nullptr, 0)) << made.error.message;
        };
        // Boxes of 45 x 44 at distances of 7 and 5 overlap heavily, so a record falls into several
        // bins and the entries outnumber the records. 400 boxes make a row, which gives 225 rows.
        for (int64_t k = 0; k < 90000; k++) box(top, 7 * (k % 400), 5 * (k / 400), 45, 44, 1 + k % 2);
        for (int64_t k = 0; k < 3000; k++) box(a, 3 * (k % 60), 11 * (k / 60), 2 + k % 5, 3, 2);
        // One row of boxes in which every tenth is 300 wide and the others 9. The wide ones are
        // meant for the list of large records, which line up in no single bin.
        for (int64_t k = 0; k < 500; k++) box(b, 5 * k, 0, k % 10 == 0 ? 300 : 9, 7, 3);
        for (const char* child : {"A", "EMPTY", "B"}) {
            layout::LayoutPlacement placement;
            placement.cell = top;
            placement.name = child;
            EXPECT_TRUE(builder.placement(placement));
        }
        if (path.empty()) return builder.build_scene(true);
        auto scene = builder.build_scene(false);
        EXPECT_TRUE(scene && write_viewport_scene_sidecar(builder, path, *scene, {"/l.gds", 1, 2}, nullptr, 7));
        return open_viewport_scene_sidecar(map_viewport_sidecar(path), {"/l.gds", 1, 2}, nullptr, 7);
    };
    const auto memory = build(""), file = build(dir + "/g.lmvs");
    ASSERT_TRUE(memory && file);
    ASSERT_EQ(file->cells.size(), 4u);
    // Without more entries than one chunk holds, the comparison below would never cross a chunk
    // boundary.
    ASSERT_GT(file->mapped.grid_entry_count, sidecar_chunk_capacity(SectionGrid, 2));
    uint64_t large_lists = 0;
    for (uint64_t c = 0; c < 4; c++) {
        // Both grids are kept in named variables because std::tie binds references to their
        // members.
        const ViewportCellGrid m = memory->cell_grid(c), f = file->cell_grid(c);
        EXPECT_EQ(std::tie(f.columns, f.rows, f.bin_start, f.bin_count, f.entry_start, f.entry_count,
                           f.large_list_head),
                  std::tie(m.columns, m.rows, m.bin_start, m.bin_count, m.entry_start, m.entry_count,
                           m.large_list_head))
            << c;
        // A head of zero or more means that the cell has a list of large records. The count makes
        // sure that at least one such list was really compared.
        large_lists += f.large_list_head >= 0 ? 1 : 0;
    }
    EXPECT_GE(large_lists, 1u);
    // The totals are compared first, as the loops below run over the sizes in memory and would
    // miss surplus elements in the file.
    ASSERT_EQ(file->mapped.grid_bin_count, memory->grid_bins.size());
    ASSERT_EQ(file->mapped.grid_entry_count, memory->grid_entries.size());
    for (uint64_t k = 0; k < memory->grid_bins.size(); k++) ASSERT_EQ(file->grid_bin(k), int64_t(memory->grid_bins[k])) << k;
    for (uint64_t k = 0; k < memory->grid_entries.size(); k++) {
        const ViewportGridEntry m = memory->grid_entries[k], f = file->grid_entry(k);
        ASSERT_EQ(std::tie(f.geometry, f.next), std::tie(m.geometry, m.next)) << k;
    }
    EXPECT_TRUE(file->is_valid());
    // Removing the directory while the file is still mapped is fine on a POSIX system; the mapping
    // keeps the data until the scene goes away.
    EXPECT_EQ(::system(("rm -rf " + dir).c_str()), 0);
}

// Implicit rectangles have no stored elements, so an index has to be translated to a record or a
// stored position. The results must not depend on which element, or which scene, was read before.
TEST(ViewportSidecar, BufferElementsReadInAnyOrderMatchTheMemoryScene) {
    const std::string dir = temporary_directory();
    const int count = 300;
    // The second pair is shifted by 1000. An element taken by mistake from the other scene would
    // thus have a different value and fail the comparison.
    const auto memory = mixed_scene("", count, 0), other_memory = mixed_scene("", count, 1000);
    const auto file = mixed_scene(dir + "/a.lmvs", count, 0), other = mixed_scene(dir + "/b.lmvs", count, 1000);
    ASSERT_TRUE(memory && other_memory && file && other);
    ASSERT_EQ(file->geometry_count(), uint64_t(count));
    // Together the two bounds show that the file holds both stored and implicit corners, so both
    // ways of reading are used.
    ASSERT_GT(file->mapped.coordinate_stored, 0u);
    ASSERT_LT(file->mapped.coordinate_stored, file->mapped.coordinate_total);
    const uint64_t mesh = memory->mesh_vertices.size(), triangles = memory->triangles.size();
    ASSERT_EQ(file->mapped.mesh_vertex_total, mesh);
    ASSERT_EQ(file->triangle_count(), triangles);
    // Orders of reading: forward, backward, a stride through everything, and each record's elements
    // right after reading the record; every read alternates between two scenes.
    std::vector<std::pair<const char*, std::vector<uint64_t>>> orders;
    std::vector<uint64_t> forward(mesh), backward, stride;
    for (uint64_t i = 0; i < mesh; i++) forward[i] = i;
    backward.assign(forward.rbegin(), forward.rend());
    // Steps through the indices as 0, 97, 194 and so on, wrapping at the end. As 97 is prime,
    // every index comes up once unless the number of mesh vertices is a multiple of 97.
    for (uint64_t i = 0, j = 0; i < mesh; i++, j = (j + 97) % mesh) stride.push_back(j);
    orders = {{"forward", forward}, {"backward", backward}, {"stride", stride}};
    for (const auto& [name, order] : orders)
        for (const uint64_t i : order) {
            ASSERT_EQ(file->mesh_vertex(i), memory->mesh_vertices[i]) << name << " " << i;
            ASSERT_EQ(other->mesh_vertex(i), other_memory->mesh_vertices[i]) << name << " " << i;
            // There are fewer triangles and coordinates than steps may ask for, so their indices
            // wrap. This mixes reads of different element types into the same order.
            const uint64_t t = i % triangles;
            ASSERT_EQ(file->triangle(t), memory->triangles[t]) << name << " " << t;
            const uint64_t c = i % memory->coordinates.size();
            ASSERT_EQ(other->coordinate(c), other_memory->coordinates[c]) << name << " " << c;
        }
    // Counts down from 299 to 0: the test compares before the decrement, so the unsigned counter
    // does not have to go below zero to end the loop.
    for (uint64_t r = count; r-- > 0;) {
        const ViewportGeometry g = file->geometry(r);
        for (uint64_t e = g.edge_range.start; e < g.edge_range.start + g.edge_range.count; e++)
            ASSERT_EQ(file->edge(e), memory->edges[e]) << r;
        // Only the first ring end of each record is compared; the polygons made here have no
        // holes.
        ASSERT_EQ(file->ring_end(g.ring_range.start), memory->ring_ends[g.ring_range.start]) << r;
    }
    EXPECT_TRUE(file->is_valid() && other->is_valid());
    EXPECT_EQ(::system(("rm -rf " + dir).c_str()), 0);
}

// Scene files below the size for helper threads are written and hashed by the writing thread alone: for
// scenes from an empty top cell with placements to records over two chunks, on one thread or several, the
// file is byte for byte the one written with the helpers, and every chunk of it checks out.
struct HelperSizeCase {
    const char* name;
    int count;  // polygons of the top cell
    unsigned threads;
};

TEST(ViewportSidecar, FilesWrittenWithoutHelpersEqualThoseWithHelpers) {
    const std::string dir = temporary_directory();
    // The counts run from no polygons in the top cell to 40000, which spread over two record
    // chunks. The last case repeats the largest one with a single thread.
    const HelperSizeCase cases[] = {
        {"placements only", 0, 0}, {"one polygon", 1, 0}, {"mixed", 300, 0},
        {"two record chunks", 40000, 0}, {"two record chunks, one thread", 40000, 1},
    };
    for (const HelperSizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> files;
        // The threshold is compared with the size of the file: 0 allows helpers for any size, and
        // the largest 64-bit value never does. files[0] is therefore the one with helpers and
        // files[1] the one without.
        for (const uint64_t helper_size : {uint64_t(0), ~uint64_t(0)}) {
            UnitBuilder made;
            ViewportSceneBuilder& builder = made.builder;
            builder.context.threads = c.threads;
            builder.sidecar_helper_size = helper_size;
            const uint64_t top = builder.begin_cell("TOP");
            const uint64_t child = builder.begin_cell("CHILD");
            for (int k = 0; k < c.count; k++) {
                const int64_t x = 40 * (k % 211), y = 40 * (k / 211);
                std::vector<IntPoint> points{{x, y}, {x + 20, y}, {x + 20, y + 10}, {x, y + 10}};
                // Every third polygon becomes a triangle and the others stay rectangles, so that
                // the records mix stored and implicit corners.
                if (k % 3 == 0) points = {{x, y}, {x + 30, y}, {x + 12, y + 25}};
                ASSERT_TRUE(builder.polygon(top, false, {uint32_t(1 + k % 3), 0}, points, {}, nullptr, uint64_t(k)))
                    << made.error.message;
            }
            std::vector<IntPoint> pentagon{{0, 0}, {20, 0}, {25, 10}, {10, 20}, {-5, 10}};
            ASSERT_TRUE(builder.polygon(child, false, {2, 0}, pentagon, {}, nullptr, 0));
            layout::LayoutPlacement grid;
            grid.cell = top;
            grid.name = "CHILD";
            grid.repetition.kind = layout::LayoutRepetition::Lattice;
            grid.repetition.count_a = 30;
            grid.repetition.count_b = 20;
            grid.repetition.step_a = {50, 0};
            grid.repetition.step_b = {0, 50};
            ASSERT_TRUE(builder.placement(grid));
            auto scene = builder.build_scene(false);
            ASSERT_TRUE(scene) << made.error.message;
            // Named by the number of files so far, h0 and h1, so the second write does not replace
            // the first while comparing.
            const std::string path = dir + "/h" + std::to_string(files.size()) + ".lmvs";
            ASSERT_TRUE(write_viewport_scene_sidecar(builder, path, *scene, {"/l.gds", 1, 2}, nullptr, 7));
            files.push_back(read_file(path));
            auto opened = open_viewport_scene_sidecar(map_viewport_sidecar(path), {"/l.gds", 1, 2}, nullptr, 7);
            ASSERT_TRUE(opened);
            // Byte equality alone would also hold if both files had the same wrong checksums.
            // Validating each chunk rules that out; part 2 indices again have the number of bins
            // taken off.
            for (uint32_t section = 1; section <= 16; section++)
                for (const ViewportSidecarChunk* chunk : opened->validation->sections[section - 1])
                    EXPECT_TRUE(opened->ensure_valid(
                        section, chunk->descriptor.part,
                        chunk->descriptor.first_element - (chunk->descriptor.part == 2 ? opened->mapped.grid_bin_count : 0)))
                        << section;
            EXPECT_TRUE(opened->is_valid());
            // Confirms that the large cases really cross a chunk boundary of the records.
            if (c.count > 30000) {
                EXPECT_GE(opened->validation->sections[SectionGeometry - 1].size(), 2u);
            }
        }
        ASSERT_EQ(files.size(), 2u);
        EXPECT_FALSE(files[0].empty());
        // Compared with == inside EXPECT_TRUE, so that a difference does not print two large byte
        // vectors.
        EXPECT_TRUE(files[0] == files[1]);
    }
    EXPECT_EQ(::system(("rm -rf " + dir).c_str()), 0);
}

// Two sections of one file written by two writers sharing it, element by element in pieces, cut into
// chunks whose checksums come from the hasher: synchronously, or through a write queue with the file's
// pages brought in ahead (up to `prefetch` bytes, at most the file's size).
struct SharedWriteCase {
    const char* name;
    std::vector<uint64_t> pieces;  // elements per write, repeated
    uint64_t chunk_elements;
    bool queued;
    std::size_t queue_limit;
    uint64_t prefetch;  // in sixteenths of the file's size
};

TEST(ViewportSidecarWriter, QueuedAndPrefetchedWritesMatchDirectWrites) {
    constexpr uint64_t SIZES[2] = {8, 24};  // element sizes of the two sections
    constexpr uint64_t ELEMENTS[2] = {400000, 150001};
    // The sections take 3200000 and 3600024 bytes. The second starts where the first ends, and
    // both writers work in the same file of 6800024 bytes.
    const uint64_t section_bytes[2] = {SIZES[0] * ELEMENTS[0], SIZES[1] * ELEMENTS[1]};
    const uint64_t total = section_bytes[0] + section_bytes[1];
    Bytes expected(total);
    // The multiplier spreads the position over the bits before one byte is cut out, so
    // neighbouring bytes differ and data written at a wrong offset is noticed.
    for (uint64_t k = 0; k < total; k++) expected[k] = uint8_t((k * 2654435761u) >> 13);
    // The numbers aim at boundaries. 131072 elements of 8 bytes are exactly 1 MiB, so chunk and
    // buffer end together. A prefetch of 8 sixteenths is 3400012 bytes and ends inside the second
    // section, while 5 sixteenths end inside the first.
    const std::vector<SharedWriteCase> cases = {
        {"single elements, direct", {1}, 1000, false, 0, 0},
        {"single elements, queued", {1}, 1000, true, 16, 0},
        {"writes above the buffer size", {200000, 3, 70000}, 170000, true, 4, 16},
        {"chunks ending where a buffer fills", {131072}, 131072, true, 2, 8},
        {"one buffer waiting", {7, 5000, 1}, 65536, true, 1, 5},
    };
    for (const SharedWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temporary_directory(), path = dir + "/out.lmvs";
        // Lives outside the block below, so that the checksums can be checked after the writers
        // are gone and the file is published.
        std::vector<ViewportChunkDescriptor> descriptors;
        {
            // Objects are destroyed in reverse order: the two parts first, then prefetch, queue
            // and hasher, and the owner of the descriptor last. The parts hold pointers to the
            // queue and the hasher, and all helpers use the owner's descriptor, so this order must
            // be kept.
            ViewportSidecarWriter owner;
            ASSERT_TRUE(owner.open_temporary(path));
            ViewportChunkHasher hasher(owner.descriptor(), 2);
            std::optional<ViewportWriteQueue> queue;
            if (c.queued) queue.emplace(owner.descriptor(), c.queue_limit);
            std::optional<ViewportPagePrefetch> prefetch;
            if (c.prefetch)
                prefetch.emplace(owner.descriptor(), total * c.prefetch / 16,
                                 std::vector<std::pair<uint64_t, uint64_t>>{{0, section_bytes[0]},
                                                                            {section_bytes[0], section_bytes[1]}},
                                 2);
            ViewportSidecarWriter parts[2];
            // Entry s is the start of section s + 1. The remaining entries stay zero, as no
            // descriptor here names those sections.
            const uint64_t offsets[SIDECAR_SECTION_COUNT] = {0, section_bytes[0]};
            for (unsigned s = 0; s < 2; s++) {
                ASSERT_TRUE(parts[s].share_file(owner, offsets[s]));
                // Checksums are left to the hasher, which works on the file's bytes. Until
                // hash_chunks_from_file() has run, the descriptors are not complete.
                parts[s].defer_chunk_hashes = true;
                parts[s].hasher = &hasher;
                if (queue) parts[s].queue = &*queue;
            }
            const uint64_t zero[6] = {};
            uint64_t written[2] = {}, piece[2] = {};
            // The sections advance in turns, so that their buffers are handed over interleaved.
            while (written[0] < ELEMENTS[0] || written[1] < ELEMENTS[1]) {
                for (unsigned s = 0; s < 2; s++) {
                    if (written[s] == ELEMENTS[s]) continue;
                    // Takes the next size from the repeated list but no more than what is left of
                    // the section.
                    uint64_t n = std::min(c.pieces[piece[s]++ % c.pieces.size()], ELEMENTS[s] - written[s]);
                    while (n > 0) {
                        ViewportChunkDescriptor d;
                        // A piece is split where a chunk ends. With chunks of 170000 and a first
                        // piece of 200000, m is 170000, which closes the chunk, and then 30000,
                        // which opens the next.
                        const uint64_t in_chunk = c.chunk_elements - written[s] % c.chunk_elements;
                        const uint64_t m = std::min(n, in_chunk);
                        // begin_chunk() is called only on the first element of a chunk. The
                        // counters passed are all zero, here and at the end of the chunk.
                        if (written[s] % c.chunk_elements == 0)
                            parts[s].begin_chunk(d, s + 1, 0, SIZES[s] * written[s], written[s], zero);
                        ASSERT_TRUE(parts[s].write_bytes(expected.data() + offsets[s] + SIZES[s] * written[s],
                                                         std::size_t(SIZES[s] * m)));
                        written[s] += m;
                        n -= m;
                        if (written[s] % c.chunk_elements == 0 || written[s] == ELEMENTS[s]) {
                            // Length of the chunk just ended, full or not. For 400000 elements in
                            // chunks of 170000 the last is (399999 % 170000) + 1 = 60000; at a
                            // full chunk, (169999 % 170000) + 1 gives 170000.
                            const uint64_t count = (written[s] - 1) % c.chunk_elements + 1;
                            // `d` is new in each pass of the loop, so what begin_chunk() filled in
                            // is gone when a chunk took several writes. Its position is worked out
                            // again from the elements written; the byte offset counts from the
                            // start of the section.
                            d.section = s + 1;
                            d.byte_offset = SIZES[s] * (written[s] - count);
                            d.first_element = written[s] - count;
                            d.element_count = count;
                            parts[s].end_chunk(d, SIZES[s], descriptors, zero);
                        }
                    }
                }
            }
            // Hands over what is left in the buffers. With a queue the bytes may still be waiting
            // after this, so drain() has to follow before anything reads the file.
            for (ViewportSidecarWriter& part : parts) ASSERT_TRUE(part.flush());
            if (queue) {
                ASSERT_TRUE(queue->drain());
            }
            prefetch.reset();
            // Needs all bytes in the file, hence after flush() and drain(), and must come before
            // publish(), which gives up the descriptor.
            ASSERT_TRUE(owner.hash_chunks_from_file(descriptors, offsets, 2));
            ASSERT_TRUE(owner.publish());
        }
        EXPECT_EQ(read_file(path), expected);
        uint64_t covered = 0;
        for (const ViewportChunkDescriptor& d : descriptors) {
            // Descriptor offsets are relative to their section, so the start of the second section
            // is added to get the place in the file.
            const uint64_t at = (d.section == 1 ? 0 : section_bytes[0]) + d.byte_offset;
            ASSERT_LE(at + d.byte_size, total);
            EXPECT_EQ(d.checksum, fnv1a64(expected.data() + at, std::size_t(d.byte_size))) << d.section << " " << at;
            covered += d.byte_size;
        }
        // Comparing the descriptors present would not reveal a missing one. The sum of their sizes
        // shows that the chunks account for the whole file.
        EXPECT_EQ(covered, total);
        EXPECT_EQ(::system(("rm -rf " + dir).c_str()), 0);
    }
}

// Bytes written in pieces on several threads land where write_bytes puts them: after buffered bytes, with
// a last piece shorter than the others, pieces smaller and larger than the write buffer, and followed by
// more buffered writes; a write while a running checksum is on is refused and writes nothing.
TEST(ViewportSidecarWriter, PiecesWrittenOnThreadsMatchWriteBytes) {
    // `head` bytes go through the buffer first, `size` bytes are then written in pieces of `piece`
    // bytes, and `tail` bytes follow through the buffer again.
    struct Case {
        const char* name;
        uint64_t head, size, piece, tail;
        unsigned threads;
        bool hashing;
    };
    // Most sizes leave a short last piece: 100003 bytes in pieces of 4096 are 24 whole ones and
    // 1699 bytes. The large case has three pieces of 1 MiB + 3 and a last one of 8 bytes.
    const Case cases[] = {
        {"nothing", 5, 0, 8, 3, 0, false},
        {"one short piece", 0, 100, 4096, 0, 3, false},
        {"uneven last piece", 13, 100003, 4096, 7, 0, false},
        {"pieces above the buffer size", 1, (3 << 20) + 17, (1 << 20) + 3, 2, 4, false},
        {"one thread", 2, 70000, 999, 1, 1, false},
        {"checksum on", 4, 100, 10, 0, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(c.head + c.size + c.tail);
        for (uint64_t k = 0; k < data.size(); k++) data[k] = uint8_t((k * 2654435761u) >> 11);
        const std::string dir = temporary_directory(), path = dir + "/out.lmvl";
        {
            ViewportSidecarWriter writer;
            ASSERT_TRUE(writer.open_temporary(path));
            ASSERT_TRUE(writer.write_bytes(data.data(), std::size_t(c.head)));
            // A running checksum needs the bytes in order, which pieces on several threads do not
            // provide, so write_pieces() must refuse. It is switched on after the head, which is
            // written normally.
            writer.hash_header = c.hashing;
            EXPECT_EQ(writer.write_pieces(data.data() + c.head, c.size, c.piece, c.threads), !c.hashing);
            if (c.hashing) {
                // The refused call must not move the position. The writer is then dropped without
                // publishing, and there is no file to compare.
                EXPECT_EQ(writer.position(), c.head);
            } else {
                // The position has to include the pieces at once, since the tail is written from
                // there.
                EXPECT_EQ(writer.position(), c.head + c.size);
                ASSERT_TRUE(writer.write_bytes(data.data() + c.head + c.size, std::size_t(c.tail)));
                ASSERT_TRUE(writer.publish());
            }
        }
        if (!c.hashing) {
            EXPECT_EQ(read_file(path), data);
        }
        EXPECT_EQ(::system(("rm -rf " + dir).c_str()), 0);
    }
}

// A gathering writer and one sharing its file: the file stays empty until it is finished and then holds
// what direct writes would have put there. Passing the limit, reading chunks back or syncing writes the kept
// bytes out at once; later writes go to the file.
TEST(ViewportSidecarWriter, GatheredWritesReachTheFileInOneWrite) {
    struct Case {
        const char* name;
        uint64_t head, gap, tail;  // the owner's bytes, the sharer's bytes after them, the owner's after those
        bool unhashed_chunk;       // a chunk of the sharer's bytes without a checksum, read back from the file
        bool sync;
        bool kept_until_finish;
    };
    constexpr uint64_t LIMIT = ViewportSidecarWriter::GATHER_LIMIT_BYTES;
    // The case at the limit adds up to exactly that, 1000 + (LIMIT - 1008) + 8, and must still be
    // kept back. The next one exceeds it by 1016 bytes and must reach the file early.
    const Case cases[] = {
        {"small", 953, 7200, 1760, false, false, true},
        {"sharer only", 0, 100, 0, false, false, true},
        {"up to the limit", 1000, LIMIT - 1008, 8, false, false, true},
        {"past the limit", 1000, LIMIT, 16, false, false, false},
        {"a chunk read back", 40, 4000, 24, true, false, false},
        {"synced", 40, 4000, 24, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t total = c.head + c.gap + c.tail;
        Bytes expected(total);
        for (uint64_t k = 0; k < total; k++) expected[k] = uint8_t((k * 2654435761u) >> 9);
        // Stored before anything is written, so the value is already part of the first write. In
        // the case without a head these bytes lie in the sharer's chunk, and its checksum stays
        // right when the patch writes the same value.
        store_le64(expected.data(), 0x1122334455667788ull);  // patched in last
        const std::string dir = temporary_directory(), path = dir + "/out.lmvs";
        {
            ViewportSidecarWriter owner, sharer;
            ASSERT_TRUE(owner.open_temporary(path));
            ASSERT_TRUE(owner.gather());
            // Gathering can be switched on once and only by the owner; the sharer is refused too,
            // and its bytes go wherever the owner keeps them.
            EXPECT_FALSE(owner.gather());
            ASSERT_TRUE(sharer.share_file(owner, c.head));
            EXPECT_FALSE(sharer.gather());
            const uint64_t zero[6] = {};
            std::vector<ViewportChunkDescriptor> descriptors;
            ViewportChunkDescriptor d;
            sharer.begin_chunk(d, 1, 0, 0, 0, zero);
            // Written in several calls, one of them above the write buffer's size when the case is large.
            for (uint64_t at = 0; at < c.gap;) {
                // The first write is 1000 bytes at most, the later ones up to 1.5 MiB. A gap of
                // 7200 is written as 1000 and 6200.
                const uint64_t n = std::min<uint64_t>(c.gap - at, at == 0 ? 1000 : (3 << 20) / 2);
                ASSERT_TRUE(sharer.write_bytes(expected.data() + c.head + at, std::size_t(n)));
                at += n;
            }
            // The element size is 1 here, so the element count equals the number of bytes.
            d.element_count = c.gap;
            sharer.end_chunk(d, 1, descriptors, zero);
            // A checksum of 0 marks the chunk as not hashed, so hash_chunks_from_file() has to
            // read it back and the kept bytes must reach the file first. In the other cases the
            // checksum is already there and nothing is read.
            if (c.unhashed_chunk) descriptors.back().checksum = 0;
            ASSERT_TRUE(sharer.flush());
            // The owner writes its head only after the sharer's bytes. Gathered bytes arrive out
            // of file order and have to be placed by their offset.
            ASSERT_TRUE(owner.write_bytes(expected.data(), std::size_t(c.head)));
            // Moves past the range written by the sharer without touching it, so the tail lands
            // behind it.
            ASSERT_TRUE(owner.skip_to(c.head + c.gap));
            ASSERT_TRUE(owner.write_bytes(expected.data() + c.head + c.gap, std::size_t(c.tail)));
            const uint64_t offsets[SIDECAR_SECTION_COUNT] = {c.head};
            ASSERT_TRUE(owner.hash_chunks_from_file(descriptors, offsets, 1));
            ASSERT_EQ(descriptors.size(), 1u);
            EXPECT_EQ(descriptors[0].checksum, fnv1a64(expected.data() + c.head, std::size_t(c.gap)));
            if (c.sync) {
                ASSERT_TRUE(owner.sync_data());
            }
            ASSERT_TRUE(owner.patch_u64(0, 0x1122334455667788ull));
            struct stat status;
            // The size is taken before publishing. An empty file shows that the writes, the
            // checksum call and the patch were all handled in memory.
            ASSERT_EQ(::fstat(owner.descriptor(), &status), 0);
            EXPECT_EQ(status.st_size == 0, c.kept_until_finish) << status.st_size;
            ASSERT_TRUE(owner.publish());
        }
        EXPECT_TRUE(read_file(path) == expected);
        EXPECT_EQ(::system(("rm -rf " + dir).c_str()), 0);
    }
}

// Linux lists one entry per thread of the process in /proc/self/task. The main thread is included,
// so the count is at least 1.
std::size_t thread_count() {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return std::size_t(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

// The thread count once it is at most `expected` or two seconds have passed: a joined thread can still be
// listed for a moment (its join returns before the kernel removes it).
std::size_t thread_count_settled(std::size_t expected) {
    // At most 200 waits of 10 ms. The caller compares the result itself, as running out of time is
    // not reported here.
    for (int k = 0; k < 200 && thread_count() > expected; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return thread_count();
}

// The thread count once it has not changed for 50 ms, or after two seconds: threads joined just before are
// gone from the list by then.
std::size_t thread_count_steady() {
    std::size_t count = thread_count();
    // `same` counts equal samples in a row and starts again at any change; five of them, 10 ms
    // apart, are the 50 ms.
    for (int k = 0, same = 0; k < 200 && same < 5; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t now = thread_count();
        same = now == count ? same + 1 : 0;
        count = now;
    }
    return count;
}

// A write queue whose writes fail (its descriptor is read-only): the failure reaches drain(), later puts and
// the writer sharing the file; the helper thread ends with the queue and the old target stays in place.
TEST(ViewportSidecarWriter, FailedQueuedWritesAreReported) {
    struct Case {
        const char* name;
        std::size_t limit;
        unsigned writes;  // of 2 MiB each before draining
    };
    const std::vector<Case> cases = {{"one buffer", 1, 1}, {"buffers waiting behind the failed one", 4, 6}};
    const Bytes old = {9, 8, 7};
    const Bytes data(std::size_t(2) << 20, 0x5a);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temporary_directory(), path = dir + "/out.lmvs";
        write_file(path, old);
        std::string temporary;
        {
            ViewportSidecarWriter owner;
            ASSERT_TRUE(owner.open_temporary(path));
            temporary = owner.temporary_path();
            // A second descriptor of the same temporary file on which any write fails. The owner's
            // own descriptor stays usable, so the failure can come only from the queue.
            const int read_only = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(read_only, 0);
            // Taken just before the queue is made. Threads of earlier tests that are still on the
            // list would spoil the exact comparison below.
            const std::size_t threads = thread_count_steady();
            {
                ViewportWriteQueue queue(read_only, c.limit);
                EXPECT_EQ(thread_count(), threads + 1);
                // Declared after the queue, so it is destroyed before it; the writer holds a
                // pointer to the queue.
                ViewportSidecarWriter part;
                ASSERT_TRUE(part.share_file(owner, 0));
                part.queue = &queue;
                // The results are ignored on purpose: the helper fails at its own time, so a write
                // may be accepted before the failure is known. Only drain() has to report it for
                // certain.
                for (unsigned k = 0; k < c.writes; k++) part.write_bytes(data.data(), data.size());
                EXPECT_FALSE(queue.drain());
                std::vector<uint8_t> bytes(16, 1);
                EXPECT_FALSE(queue.put(bytes, 0, {}, nullptr, false));
                // The eight bytes may just go into the buffer, so write_u64() alone can succeed.
                // The failure must show at the latest when they are flushed.
                EXPECT_FALSE(part.write_u64(1) && part.flush());
                EXPECT_FALSE(queue.drain());
            }
            EXPECT_LE(thread_count_settled(threads), threads);  // the helper thread ended
            ::close(read_only);
        }
        // The owner was never published, so its destruction has to remove the temporary file.
        EXPECT_NE(::access(temporary.c_str(), F_OK), 0);
        EXPECT_EQ(read_file(path), old);
        EXPECT_EQ(::system(("rm -rf " + dir).c_str()), 0);
    }
}

// A sync to the disk that fails (the descriptor is swapped for one of /dev/null, which cannot be synced) fails
// the write: nothing is published, the temporary file is removed and the old target stays in place.
TEST(ViewportSidecarWriter, FailedSyncsPublishNothing) {
    struct Case {
        const char* name;
        bool sync_data;  // sync_data() before publish()
    };
    const std::vector<Case> cases = {{"sync at publishing", false}, {"data sync before publishing", true}};
    const Bytes old = {9, 8, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temporary_directory(), path = dir + "/out.lmvs";
        write_file(path, old);
        ViewportSidecarWriter writer;
        ASSERT_TRUE(writer.open_temporary(path));
        const std::string temporary = writer.temporary_path();
        // Flushed before the descriptor is swapped, so the bytes are in the real file and only the
        // sync is left to fail.
        ASSERT_TRUE(writer.write_u64(7) && writer.flush());
        const int unsyncable = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(unsyncable, 0);
        // dup2 keeps the descriptor's number and changes what it refers to. The writer does not
        // notice, and its next sync goes to /dev/null.
        ASSERT_EQ(::dup2(unsyncable, writer.descriptor()), writer.descriptor());
        ::close(unsyncable);
        if (c.sync_data) {
            EXPECT_FALSE(writer.sync_data());
        }
        // Must fail in both cases: by its own sync, or because of the data sync that failed
        // before. An earlier failure may not be forgotten.
        EXPECT_FALSE(writer.publish());
        // The writer is still alive here, so the removal is the work of publish() and not of the
        // destructor.
        EXPECT_NE(::access(temporary.c_str(), F_OK), 0);
        EXPECT_EQ(read_file(path), old);
        EXPECT_EQ(::system(("rm -rf " + dir).c_str()), 0);
    }
}

// Publishing syncs the temporary file, renames it onto its name and returns only then; a file that cannot be
// synced (its descriptor swapped for one of /dev/null) or renamed (a directory holds the name) is removed
// and the old target stays.
TEST(ViewportSidecarWriter, PublishesOrRemovesTheTemporaryFile) {
    // Which step of publishing goes wrong. For None and Sync an old file holds the name, for
    // Rename a directory does, as a plain file cannot be renamed onto a directory.
    enum class Fault { None, Sync, Rename };
    const std::vector<std::pair<const char*, Fault>> cases = {
        {"published", Fault::None}, {"sync fails", Fault::Sync}, {"rename fails", Fault::Rename}};
    const Bytes old = {9, 8, 7}, written = {100, 0, 0, 0, 0, 0, 0, 0};
    for (const auto& [name, fault] : cases) {
        SCOPED_TRACE(name);
        const std::string dir = temporary_directory();
        const std::string path = dir + "/out.lmvs";
        if (fault == Fault::Rename)
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        else
            write_file(path, old);
        ViewportSidecarWriter writer;
        ASSERT_TRUE(writer.open_temporary(path));
        const std::string temporary = writer.temporary_path();
        // Still in the buffer when the descriptor is swapped. /dev/null accepts writes, so in the
        // Sync case the write itself succeeds and the sync is the first call to fail.
        ASSERT_TRUE(writer.write_u64(100));
        if (fault == Fault::Sync) {
            const int unsyncable = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(unsyncable, 0);
            ASSERT_EQ(::dup2(unsyncable, writer.descriptor()), writer.descriptor());
            ::close(unsyncable);
        }
        EXPECT_EQ(writer.publish(), fault == Fault::None);
        // The descriptor is given up whether publishing worked or not.
        EXPECT_LT(writer.descriptor(), 0);
        EXPECT_NE(::access(temporary.c_str(), F_OK), 0);
        if (fault == Fault::Rename) {
            struct stat status;
            EXPECT_TRUE(::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode));
        } else {
            EXPECT_EQ(read_file(path), fault == Fault::None ? written : old);
        }
        EXPECT_EQ(::system(("rm -rf " + dir).c_str()), 0);
    }
}

// If a temporary name were opened through an existing link, the write would go to the link's
// target. The target has to keep its three bytes while the result still appears under the final
// name.
TEST(ViewportSidecarWriter, TemporaryFilesNeverFollowLinks) {
    const std::string dir = temporary_directory();
    const std::string target = dir + "/target", final_path = dir + "/out.lmvs";
    write_file(target, {1, 2, 3});
    // Links at the next names to be used: the writer skips them and leaves their target alone.
    const std::string pid = std::to_string(::getpid());
    for (int k = 0; k < 64; k++) {
        // Repeats the writer's naming scheme: final path, process id and a running number. The
        // links take numbers 0 to 63, so the writer has to get past those it meets; a change of
        // the scheme has to be made here too.
        const std::string link = final_path + ".tmp." + pid + "." + std::to_string(k);
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    }
    ViewportSidecarWriter writer;
    ASSERT_TRUE(writer.open_temporary(final_path));
    ASSERT_TRUE(writer.write_u64(7));
    ASSERT_TRUE(writer.publish());
    EXPECT_EQ(read_file(target), (Bytes{1, 2, 3}));
    EXPECT_EQ(read_file(final_path), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
    // An abandoned write leaves nothing behind.
    {
        // Leaves its scope without publish(), so the four bytes may not show up under the final
        // name.
        ViewportSidecarWriter failed;
        ASSERT_TRUE(failed.open_temporary(dir + "/never.lmvs"));
        ASSERT_TRUE(failed.write_u32(1));
    }
    EXPECT_NE(::access((dir + "/never.lmvs").c_str(), F_OK), 0);
    EXPECT_EQ(::system(("rm -rf " + dir).c_str()), 0);
}

// FNV-1a 64 one byte at a time, as the file format defines it.
uint64_t bytewise_fnv(const uint8_t* bytes, std::size_t size) {
    // The plain definition, one xor and one multiplication modulo 2^64 per byte, as a reference
    // for the faster versions. An empty range gives the offset basis.
    uint64_t state = FNV_OFFSET_BASIS;
    for (std::size_t k = 0; k < size; k++) state = (state ^ bytes[k]) * FNV_PRIME;
    return state;
}

// Ranges of the given sizes, random bytes or random 8-byte words every other of which is zero.
std::vector<Bytes> hash_ranges(const std::vector<std::size_t>& sizes, bool zero_words, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<Bytes> ranges;
    for (const std::size_t size : sizes) {
        Bytes bytes(size);
        // With zero_words, bytes 8 to 15, 24 to 31 and so on are zero and draw no random number.
        // The fixed seed makes the content the same in every run.
        for (std::size_t k = 0; k < size; k++) bytes[k] = zero_words && (k / 8) % 2 ? 0 : uint8_t(random());
        ranges.push_back(std::move(bytes));
    }
    return ranges;
}

struct RangeHashCase {
    const char* name;
    std::vector<std::size_t> sizes;
    bool zero_words;
};

// The sizes cover groups of fewer than, exactly and more than four ranges, lengths that are not
// multiples of 8, and ranges that end at different times while others go on. Both hash tests use
// this table.
const RangeHashCase RANGE_HASH_CASES[] = {
    {"four equal", {4096, 4096, 4096, 4096}, false},
    {"four unequal", {4096, 17, 4103, 1000}, false},
    {"an empty range", {0, 64, 65, 9}, false},
    {"two", {300, 299}, false},
    {"three with zero words", {640, 648, 7}, true},
    {"six: four and two", {1, 2, 3, 4, 5, 4096}, true},
    {"one", {77}, false},
    {"nine chunks", {65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 1234}, true},
};

// Hashes taken several in step on one thread equal each range's own hash.
TEST(ViewportSidecarFormat, RangesHashedTogetherMatchEachAlone) {
    uint64_t seed = 1;
    for (const RangeHashCase& c : RANGE_HASH_CASES) {
        const std::vector<Bytes> ranges = hash_ranges(c.sizes, c.zero_words, seed++);
        std::vector<const uint8_t*> data;
        for (const Bytes& bytes : ranges) data.push_back(bytes.data());
        std::vector<uint64_t> hashes(ranges.size(), 0);
        // Takes parallel arrays of starts, sizes and results. For the empty range the start may be
        // null, which is fine as long as no byte of it is read.
        fnv1a64_ranges(data.data(), c.sizes.data(), hashes.data(), ranges.size());
        for (std::size_t k = 0; k < ranges.size(); k++) {
            // Checks against the bytewise reference first and then that the single-range version
            // agrees, so a mistake common to both fast versions would still show.
            EXPECT_EQ(hashes[k], bytewise_fnv(ranges[k].data(), ranges[k].size())) << c.name << " range " << k;
            EXPECT_EQ(fnv1a64(ranges[k].data(), ranges[k].size()), hashes[k]) << c.name << " range " << k;
        }
    }
}

// The hasher's checksums of chunks queued while it works (so that its threads take several at once) are those
// of the file's bytes, each under its own offset, with one or two helper threads and none, one or more
// threads joining them for what waits at the end.
TEST(ViewportChunkHasher, ChecksumsOfQueuedChunksMatchTheFile) {
    const std::string dir = temporary_directory();
    uint64_t seed = 100;
    for (const RangeHashCase& c : RANGE_HASH_CASES) {
        for (const auto& [threads, finishing] :
             std::initializer_list<std::pair<unsigned, unsigned>>{{1, 1}, {2, 1}, {1, 3}, {2, 0}}) {
            // A new seed for each combination gives new content at the same path, so checksums
            // left from the previous combination would not match.
            const std::vector<Bytes> ranges = hash_ranges(c.sizes, c.zero_words, seed++);
            Bytes content;
            std::vector<uint64_t> offsets;
            for (const Bytes& bytes : ranges) {
                // Each range starts where the one before ends. For sizes 0, 64, 65 and 9 the
                // offsets are 0, 0, 64 and 129: the empty range has the same offset as its
                // successor, and results are looked up by offset.
                offsets.push_back(content.size());
                content.insert(content.end(), bytes.begin(), bytes.end());
            }
            const std::string path = dir + "/chunks";
            write_file(path, content);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            std::unordered_map<uint64_t, uint64_t> checksums;
            {
                // The inner block ends the hasher and its threads before the descriptor they read
                // from is closed.
                ViewportChunkHasher hasher(fd, threads);
                // Empty chunks would share an offset with the next one: left out.
                for (std::size_t k = 0; k < ranges.size(); k++)
                    if (!ranges[k].empty()) hasher.add(offsets[k], ranges[k].size());
                ASSERT_TRUE(hasher.finish(checksums, finishing)) << c.name;
            }
            ::close(fd);
            for (std::size_t k = 0; k < ranges.size(); k++) {
                if (ranges[k].empty()) continue;
                // Looked up with contains() first, because operator[] would insert a zero for a
                // missing offset and hide that the chunk was never hashed.
                ASSERT_TRUE(checksums.contains(offsets[k])) << c.name << " range " << k;
                EXPECT_EQ(checksums[offsets[k]], bytewise_fnv(ranges[k].data(), ranges[k].size()))
                    << c.name << " threads " << threads << " and " << finishing << " range " << k;
            }
        }
    }
    EXPECT_EQ(::system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
