// GDSII writer: record structure, failures, and files that appear only when complete.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/properties.h"
#include "design/component.h"
#include "design/reference.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "layout/gds_records.h"
#include "layout/gds_writer.h"

using namespace lumo;
using namespace lumo::layout;

namespace {

// Coordinates are divided by the grid when written. The default context has a grid of 100, so an x
// of 100 in a shape comes out as 1 in an XY record.
const GeometryContext context;

struct Record {
    uint8_t type;
    uint8_t data_type;
    std::vector<uint8_t> payload;
};

// Checking the position first ends the loop at the last byte, without trying to read a header that
// is not there. Payloads are copied out because the same GdsRecord is filled again by the next
// read. A read error fails the test but does not stop it, and the records parsed so far are still
// returned.
std::vector<Record> parse(const std::string& bytes) {
    MemoryInputStream stream(bytes);
    std::vector<Record> records;
    GdsRecord record;
    ErrorHandler error;
    while (stream.position < bytes.size() && read_gds_record(stream, record, error))
        records.push_back({record.record_type, record.data_type, {record.payload.begin(), record.payload.end()}});
    EXPECT_EQ(error.level, 0) << error.message;
    return records;
}

std::shared_ptr<Component> component(const std::string& name) { return std::make_shared<Component>(name, nullptr); }

std::shared_ptr<Polygon> polygon(Ring ring) { return std::make_shared<Polygon>(std::move(ring), context); }

struct Written {
    bool ok;
    std::string bytes;
    std::string message;
};

// Runs the two steps of an export: the components reachable from the tops are collected first,
// then written, because the writer refuses a reference whose target was not prepared. On failure,
// bytes still holds whatever had reached the stream, so callers check ok before parsing.
Written write(const std::vector<std::shared_ptr<Component>>& tops, GeometryContext with = context,
              uint64_t fracture_limit = 0) {
    PreparedComponents prepared;
    PreparationMap map;
    for (const auto& top : tops) collect_export_components(top.get(), prepared, map);
    MemoryOutputStream stream;
    ErrorHandler error;
    Written result;
    result.ok = write_gds_stream(stream, prepared, map, true, fracture_limit, "LIBRARY", with, error);
    result.bytes = stream.bytes;
    result.message = error.message;
    return result;
}

std::vector<uint8_t> type_sequence(const std::vector<Record>& records) {
    std::vector<uint8_t> types;
    for (const auto& r : records) types.push_back(r.type);
    return types;
}

}  // namespace

TEST(GdsWriter, EmptyLibrary) {
    const Written written = write({});
    ASSERT_TRUE(written.ok);
    // HEADER takes 6 bytes, BGNLIB 28, LIBNAME 12, UNITS 20 and ENDLIB 4, which makes 70. LIBNAME
    // holds the seven letters of LIBRARY and one zero that makes the length even.
    EXPECT_EQ(written.bytes.size(), 70u);
    const auto records = parse(written.bytes);
    EXPECT_EQ(type_sequence(records), (std::vector<uint8_t>{GDS_HEADER, GDS_BGNLIB, GDS_LIBNAME, GDS_UNITS, GDS_ENDLIB}));
    EXPECT_EQ(records[2].payload, (std::vector<uint8_t>{'L', 'I', 'B', 'R', 'A', 'R', 'Y', 0}));
}

TEST(GdsWriter, Failures) {
    using Setup = std::function<void(Component&)>;
    // Appends a further reference with a target of the caller's choice. Passing null gives a
    // target that collecting cannot have prepared, which is the failure wanted from it.
    const auto reference_to = [](Component& c, std::shared_ptr<Component> target, double rotation, double scaling,
                                 Repetition repetition) {
        c.references.push_back(
            std::make_shared<Reference>(std::move(target), IntPoint{0, 0}, rotation, scaling, false, repetition));
    };
    // Each setup breaks one thing in a library that would otherwise be written. The limits are
    // just passed or far exceeded: 2^40 / 100 is about 1.1e10, well over 2^31; a name of 65532
    // bytes plus the 4-byte header needs a length of 65536; and a scaling of 1e308 is finite, yet
    // far above 16^63, about 7e75, where the 8-byte real ends.
    const struct {
        Setup setup;
        std::string message;
        GeometryContext with;
    } cases[] = {
        {[](Component& c) { c.structures[{1, 0}].push_back(polygon({{0, 0}, {int64_t(1) << 40, 0}, {0, 100}})); },
         "GDSII coordinate exceeds the 32-bit coordinate range", context},
        {[](Component& c) { c.structures[{1, 0}].push_back(polygon({{0, 0}, {100, 0}, {0, 100}})); },
         "GDSII export requires a positive grid", GeometryContext{0, 500}},
        {[](Component& c) { c.name = std::string(65532, 'n'); }, "GDSII record payload exceeds the 16-bit record length",
         context},
        {[&](Component& c) { reference_to(c, nullptr, 0, 1, Repetition{1, 1, {0, 0}}); },
         "GDSII reference target was not prepared for export", context},
        {[&](Component& c) { c.references.back()->repetition = Repetition{70000, 1, {10, 0}}; },
         "GDSII array reference exceeds 65535 columns or rows", context},
        {[&](Component& c) { c.references.back()->rotation = 90; c.references.back()->repetition = Repetition{2, 65536, {1, 1}}; },
         "GDSII array reference exceeds 65535 columns or rows", context},
        {[&](Component& c) { c.references.back()->scaling = 0; }, "GDSII magnification must be positive", context},
        {[&](Component& c) { c.references.back()->scaling = NAN; }, "GDSII magnification is not finite", context},
        {[&](Component& c) { c.references.back()->rotation = INFINITY; }, "GDSII rotation is not finite", context},
        {[&](Component& c) { c.references.back()->scaling = 1e308; }, "GDSII real at byte 0: overflow", context},
        {[&](Component& c) { c.references.back()->origin = {int64_t(1) << 62, 0}; },
         "GDSII coordinate exceeds the 32-bit coordinate range", context},
        {[&](Component& c) {
             auto label = std::make_shared<Label>("t", IntPoint{0, 0}, 0.0, 1.0, Anchor::NW, false);
             // Attribute numbers are written as 16-bit unsigned values, so 70000 is above the
             // maximum of 65535.
             add_gds_property(label->properties, 70000, "x");
             c.labels[{1, 0}].push_back(label);
         },
         "GDSII property attribute exceeds the 16-bit unsigned range", context},
        {[&](Component& c) {
             // Only the width is out of range here: the spine is 100000 units long, just 1000
             // after division by the grid.
             auto path = make_path({0, 0}, int64_t(1) << 40, 0, context, {0.25, 0.25});
             ErrorHandler error;
             path->segment({{100000, 0}}, false, -1, false, 0, 100, nullptr, nullptr, context, error);
             c.structures[{1, 0}].push_back(path);
         },
         "GDSII coordinate exceeds the 32-bit coordinate range", context},
    };
    for (const auto& c : cases) {
        auto top = component("top");
        auto child = component("child");
        // This reference has to be there before setup runs, since many of the cases change
        // references.back().
        top->references.push_back(std::make_shared<Reference>(child, IntPoint{0, 0}, Repetition{}));
        c.setup(*top);
        const Written written = write({top}, c.with);
        // Failing is not enough: the message is compared too, so a case cannot pass by running
        // into some other limit first.
        EXPECT_FALSE(written.ok) << c.message;
        EXPECT_EQ(written.message, c.message);
    }
}

TEST(GdsWriter, ArraysAndCopies) {
    auto child = component("child");
    auto top = component("top");
    // A quarter turn keeps the lattice on the axes, so the reference can stay one AREF. The turn
    // swaps the directions, and the 2 columns by 3 rows are written as 3 columns by 2 rows.
    top->references.push_back(
        std::make_shared<Reference>(child, IntPoint{100, 0}, 90.0, 1.0, false, Repetition{2, 3, {1000, 2000}}));
    // At 45 degrees the spacing, which is not rotated, no longer follows the axes of the turned
    // cell, so the array is written as 2 * 3 = 6 separate SREFs.
    top->references.push_back(
        std::make_shared<Reference>(child, IntPoint{0, 0}, 45.0, 1.0, false, Repetition{2, 3, {1000, 2000}}));
    // With zero columns there are no copies, and the reference must leave no record at all.
    top->references.push_back(
        std::make_shared<Reference>(child, IntPoint{0, 0}, 0.0, 1.0, false, Repetition{0, 3, {1000, 2000}}));
    const Written written = write({top});
    ASSERT_TRUE(written.ok) << written.message;
    const auto records = parse(written.bytes);
    int arefs = 0, srefs = 0;
    for (std::size_t k = 0; k < records.size(); k++) {
        if (records[k].type == GDS_AREF) arefs++;
        if (records[k].type == GDS_SREF) srefs++;
        if (records[k].type == GDS_COLROW) {
            const auto& p = records[k].payload;
            // COLROW holds two big-endian 16-bit counts, columns before rows.
            EXPECT_EQ((p[0] << 8 | p[1]), 3);
            EXPECT_EQ((p[2] << 8 | p[3]), 2);
            // Origin, then the column corner along y (3 rows of 20 units), then the row corner along x.
            GdsRecord xy;
            // The XY record comes directly after COLROW. int32_at takes a byte offset and a point
            // is 8 bytes, so the three points start at 0, 8 and 16. The corners lie a full count
            // of steps from the origin, not count - 1: 3 * 2000 / 100 = 60 in y, and 1 + 2 * 1000
            // / 100 = 21 in x.
            xy.payload = records[k + 1].payload;
            EXPECT_EQ(xy.int32_at(0), 1);
            EXPECT_EQ(xy.int32_at(8), 1);
            EXPECT_EQ(xy.int32_at(12), 60);
            EXPECT_EQ(xy.int32_at(16), 21);
            EXPECT_EQ(xy.int32_at(20), 0);
        }
    }
    EXPECT_EQ(arefs, 1);
    EXPECT_EQ(srefs, 6);
}

TEST(GdsWriter, FilesAppearOnlyWhenComplete) {
    // The process id in the name keeps test runs that share the temporary directory from touching
    // each other's files.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("lumora_writer_" + std::to_string(::getpid()) + ".gds")).string();
    { std::ofstream(path) << "previous"; }
    auto top = component("top");
    top->structures[{1, 0}].push_back(polygon({{0, 0}, {int64_t(1) << 40, 0}, {0, 100}}));
    PreparedComponents prepared;
    PreparationMap map;
    collect_export_components(top.get(), prepared, map);
    ErrorHandler error;
    EXPECT_FALSE(write_gds_library(path, prepared, map, true, 0, "LIBRARY", context, error));
    // Opens the file anew on each call, so it sees what is at the path at that moment, whichever
    // file has taken its place.
    const auto contents = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(contents(), "previous");
    // The prepared components are used again without another collect: the shapes are read when the
    // library is written, so removing the oversized polygon is enough for the second write to
    // succeed.
    top->structures.clear();
    ErrorHandler second;
    ASSERT_TRUE(write_gds_library(path, prepared, map, true, 0, "LIBRARY", context, second)) << second.message;
    // The library without cells takes 70 bytes. The empty cell adds 28 for BGNSTR, 8 for the name
    // "top" with its padding zero, and 4 for ENDSTR.
    EXPECT_EQ(contents().size(), 70u + 28 + 8 + 4);
    std::filesystem::remove(path);
    // Looks for files named like the target with a dot in front, in the same directory. Neither
    // the failed nor the successful write may leave one behind.
    int leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        if (entry.path().filename().string().rfind(".lumora_writer_", 0) == 0) leftovers++;
    EXPECT_EQ(leftovers, 0);
}

namespace {

// Records of a written library without the timestamps of BGNLIB and BGNSTR.
std::vector<Record> timeless(const std::string& bytes) {
    // Two writes of the same library can fall in different seconds. The payloads are emptied but
    // the records stay in place, so a comparison still notices a BGNSTR that is missing or out of
    // order.
    std::vector<Record> records = parse(bytes);
    for (Record& r : records)
        if (r.type == GDS_BGNLIB || r.type == GDS_BGNSTR) r.payload.clear();
    return records;
}

bool same_records(const std::vector<Record>& a, const std::vector<Record>& b) {
    // The lengths must match before the loop, which uses the index of a on b as well.
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); k++)
        if (a[k].type != b[k].type || a[k].data_type != b[k].data_type || a[k].payload != b[k].payload) return false;
    return true;
}

}  // namespace

// A rectangle is written as the polygon it converts to: snapped, without repeated corners, counter-clockwise.
TEST(GdsWriter, RectanglesWriteTheirPolygons) {
    // The last case has its center at 2^36, beyond 32 bits as it stands, but 2^36 / 100 is
    // 687194767 and fits. The range must therefore be judged after the division.
    const struct {
        IntPoint center;
        IntPoint size;
        double rotation;
        int64_t grid;
    } cases[] = {
        {{1000, -2000}, {600, 400}, 0.0, 100},   // on the grid
        {{1000, -2000}, {600, 400}, 90.0, 100},  // a quarter turn
        {{1000, -2000}, {600, 400}, 30.0, 100},  // corners off the grid: snapped
        {{1050, 0}, {300, 100}, 0.0, 100},        // half sizes off the grid
        {{0, 0}, {1, 400}, 0.0, 100},             // zero half width: repeated corners
        {{0, 0}, {-600, 400}, 0.0, 100},          // clockwise corners
        {{0, 0}, {-600, -400}, 0.0, 100},
        {{7, 3}, {10, 6}, 0.0, 1},                 // another grid
        {{7, 3}, {10, 6}, 45.0, 3},
        {{int64_t(1) << 36, 0}, {200, 200}, 0.0, 100},
    };
    for (const auto& c : cases) {
        const GeometryContext with{c.grid, 500};
        auto rectangle = std::make_shared<Rectangle>(c.center, c.size, c.rotation);
        // The property is set before the conversion, so it has to travel through to_polygon; if it
        // were lost there, the two libraries would differ in their records.
        add_gds_property(rectangle->properties, 5, "r");
        ErrorHandler error;
        auto converted = std::make_shared<Polygon>(rectangle->to_polygon(with, error));
        ASSERT_EQ(error.level, 0);
        auto direct = component("top");
        direct->structures[{1, 0}].push_back(rectangle);
        auto through = component("top");
        through->structures[{1, 0}].push_back(converted);
        const Written a = write({direct}, with);
        const Written b = write({through}, with);
        ASSERT_TRUE(a.ok) << a.message;
        ASSERT_TRUE(b.ok) << b.message;
        EXPECT_TRUE(same_records(timeless(a.bytes), timeless(b.bytes)))
            << c.center.x << " " << c.size.x << " " << c.size.y << " " << c.rotation << " " << c.grid;
    }
}

// Long rings are split into XY records of at most 8191 points, the closing point in the last; every
// coordinate is rounded to the grid, halves away from zero.
TEST(GdsWriter, RingCoordinatesAcrossRecords) {
    for (const int64_t grid : {int64_t(100), int64_t(7)}) {
        // The closing point counts too, so n = 8190 just fills one record with 8191 points and n =
        // 8191 needs a second record for a single point. 20000 splits into 8191, 8191 and 3619.
        // The limit comes from the 16-bit length: 8191 * 8 + 4 = 65532 fits, while one more point
        // would not.
        for (const std::size_t n : {std::size_t(5), std::size_t(8190), std::size_t(8191), std::size_t(20000)}) {
            Ring ring;
            for (std::size_t k = 0; k < n; k++) {
                const double angle = 2 * M_PI * double(k) / double(n);
                // On a grid of 100 the offsets of 50 put each coordinate exactly halfway between
                // two grid steps, so the direction of rounding decides every value. A grid of 7 is
                // odd and has no halves among integers.
                ring.push_back({int64_t(std::llround(3e6 * std::cos(angle))) * grid - 50,
                                int64_t(std::llround(3e6 * std::sin(angle))) * grid + 50});
            }
            auto shape = std::make_shared<Polygon>();
            // The ring is assigned directly instead of going through the constructor that takes a
            // context, so the points reach the writer off the grid, just as they were computed.
            shape->vertices = ring;
            auto top = component("top");
            top->structures[{1, 0}].push_back(shape);
            const Written written = write({top}, GeometryContext{grid, 500});
            ASSERT_TRUE(written.ok) << written.message;
            std::vector<int32_t> values;
            std::vector<std::size_t> sizes;
            for (const Record& r : parse(written.bytes)) {
                if (r.type != GDS_XY) continue;
                GdsRecord xy;
                xy.payload = r.payload;
                sizes.push_back(r.payload.size() / 8);
                // Values from successive XY records are put in one list, so the check below does
                // not depend on where the ring was split.
                for (std::size_t at = 0; at < r.payload.size(); at += 4) values.push_back(xy.int32_at(at));
            }
            std::vector<std::size_t> expected_sizes;
            for (std::size_t left = n + 1; left > 0; left -= std::min<std::size_t>(left, 8191))
                expected_sizes.push_back(std::min<std::size_t>(left, 8191));
            EXPECT_EQ(sizes, expected_sizes) << n;
            ASSERT_EQ(values.size(), 2 * (n + 1));
            const auto rounded = [&](int64_t v) {
                // h is half the grid rounded up: 50 for 100 and 4 for 7. The remainder has the
                // sign of v, so both sides are tested: -50 on a grid of 100 gives q = 0 and r =
                // -50, hence -1, while -49 gives 0.
                const int64_t q = v / grid, r = v % grid, h = grid / 2 + grid % 2;
                return int32_t(r >= h ? q + 1 : r <= -h ? q - 1 : q);
            };
            for (std::size_t k = 0; k <= n; k++) {
                // At k = n the index wraps to 0, which checks that the ring is closed with its
                // first point.
                const IntPoint& p = ring[k % n];
                ASSERT_EQ(values[2 * k], rounded(p.x)) << grid << " " << n << " " << k;
                ASSERT_EQ(values[2 * k + 1], rounded(p.y)) << grid << " " << n << " " << k;
            }
        }
    }
}

namespace {

// Keeps what it is given; fails the write numbered `failing` (from 0), or the flush.
class FailingStream : public OutputStream {
public:
    std::string bytes;
    // Counts attempts, the failing one included, so a test can tell whether the writer tried again
    // after a failure.
    std::size_t writes = 0;
    // The largest value stands for no failure, as the count of writes does not get there.
    std::size_t failing = std::numeric_limits<std::size_t>::max();
    bool flush_fails = false;

    bool write(const uint8_t* data, std::size_t count, ErrorHandler& error) override {
        // The count is compared before it goes up, which makes the numbering start at 0. A failing
        // write keeps none of its data. Position is not advanced here, yet the messages expected
        // below need it to equal the number of bytes accepted.
        if (writes++ == failing) {
            error.set_error_at_byte("sink", position, "no space left");
            return false;
        }
        bytes.append(reinterpret_cast<const char*>(data), count);
        return true;
    }
    bool flush(ErrorHandler& error) override {
        if (flush_fails) error.set_error_at_byte("sink", position, "flush failed");
        return !flush_fails;
    }
};

}  // namespace

// A library of many buffers (rectangles and polygons of a few sizes mixed on one layer) reaches the
// stream whole and in order; a failing write or flush of the stream is the writer's failure, with the
// stream's message and byte, and nothing follows the failing write.
TEST(GdsWriter, LargeLibrariesThroughTheStream) {
    auto top = component("top");
    auto& shapes = top->structures[{1, 0}];
    for (int64_t k = 0; k < 30000; k++) {
        if (k % 3 == 0) {
            shapes.push_back(std::make_shared<Rectangle>(IntPoint{k * 1000, 0}, IntPoint{600, 400}, 0.0));
        } else {
            Ring ring;
            // Rings get 3 to 13 points on a parabola and one point high above it, 4 to 14 in all,
            // so the records vary in length and do not line up with any buffer size.
            for (int64_t v = 0; v < 3 + k % 11; v++) ring.push_back({k * 1000 + v * 100, v * v * 100});
            ring.push_back({k * 1000, 100000});
            shapes.push_back(polygon(std::move(ring)));
        }
    }
    const Written whole = write({top});
    ASSERT_TRUE(whole.ok) << whole.message;
    // The case that fails write 5 needs a library that takes at least six writes; this makes sure
    // the output is large.
    ASSERT_GT(whole.bytes.size(), 1000000u);
    PreparedComponents prepared;
    PreparationMap map;
    collect_export_components(top.get(), prepared, map);
    const struct {
        std::size_t failing;
        bool flush_fails;
        bool ok;
    } cases[] = {
        {std::numeric_limits<std::size_t>::max(), false, true},
        {0, false, false},
        {5, false, false},
        {std::numeric_limits<std::size_t>::max(), true, false},
    };
    for (const auto& c : cases) {
        FailingStream stream;
        stream.failing = c.failing;
        stream.flush_fails = c.flush_fails;
        ErrorHandler error;
        EXPECT_EQ(write_gds_stream(stream, prepared, map, true, 0, "LIBRARY", context, error), c.ok);
        if (c.ok) {
            EXPECT_TRUE(same_records(timeless(stream.bytes), timeless(whole.bytes)));
            continue;
        }
        const std::string kind = c.flush_fails ? "flush failed" : "no space left";
        // The byte in the message is the number of bytes accepted before the failure. For a
        // failing flush that is the whole library, as every write had succeeded by then.
        EXPECT_EQ(error.message, "sink at byte " + std::to_string(stream.bytes.size()) + ": " + kind);
        if (c.flush_fails) continue;
        // The failing attempt must be the last one made, for example six attempts when number 5
        // fails.
        EXPECT_EQ(stream.writes, c.failing + 1);
        // What was written is the start of the whole library (its two timestamps aside).
        ASSERT_LT(stream.bytes.size(), whole.bytes.size());
        std::string start = whole.bytes.substr(0, stream.bytes.size()), received = stream.bytes;
        // The timestamps are 24 bytes each. BGNLIB's begins at 10, after the 6-byte HEADER and its
        // own 4-byte header; the first BGNSTR's begins at 70, after 66 bytes of library records
        // and 4 of header. The bounds matter because a failure on the first write leaves nothing
        // to overwrite.
        for (std::string* bytes : {&start, &received})
            for (const std::size_t at : {std::size_t(10), std::size_t(70)})
                if (bytes->size() > at) std::fill_n(bytes->begin() + at, std::min<std::size_t>(24, bytes->size() - at), '\0');
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two very long binary
        // strings.
        EXPECT_TRUE(start == received);
    }
}

// Cells encoded on several threads give the records of one thread: cells of polygons and rectangles, a
// cell with a path and one beyond the in-memory body size (both written on the calling thread between
// the others), labels, references and a polygon with a hole; a failure is the first in cell order.
TEST(GdsWriter, CellsOnSeveralThreadsAsOnOne) {
    const auto library = [](int failing) {
        auto top = component("top");
        std::vector<std::shared_ptr<Component>> cells;
        for (int k = 0; k < 13; k++) {
            auto cell = component("cell" + std::to_string(k));
            auto& shapes = cell->structures[{uint32_t(k % 3), 0}];
            // Sizes run from 1 shape in cell 0 to 481 in cell 12, so cells take unequal time and
            // may finish out of order. Cell 7 is far larger than the rest, to go beyond the
            // in-memory limit.
            const int count = k == 7 ? 150000 : 40 * k + 1;
            for (int64_t j = 0; j < count; j++) {
                if (j % 2 == 0)
                    shapes.push_back(std::make_shared<Rectangle>(IntPoint{j * 1000, k * 100}, IntPoint{600, 400}, 0.0));
                else
                    shapes.push_back(polygon({{j * 1000, 0}, {j * 1000 + 500, 0}, {j * 1000, 700 + j % 5 * 100}}));
            }
            if (k == 3) {
                auto path = make_path({0, 0}, 1000, 0, context, {0.25, 0.25});
                ErrorHandler error;
                path->segment({{100000, 0}}, false, -1, false, 0, 100, nullptr, nullptr, context, error);
                cell->structures[{5, 0}].push_back(path);
            }
            if (k == 9) {
                cell->structures[{5, 0}].push_back(std::make_shared<Polygon>(
                    Ring{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, std::vector<Ring>{{{200, 200}, {200, 800}, {800, 800}, {800, 200}}},
                    context));
                cell->labels[{6, 0}].push_back(std::make_shared<Label>("t", IntPoint{100, 200}, 0.0, 1.0, Anchor::NW, false));
                cell->references.push_back(std::make_shared<Reference>(cells[0], IntPoint{500, 0}, Repetition{}));
            }
            // The oversized polygon goes in after the cell's other shapes, so the failure arises
            // with part of the cell already encoded. A value of -1 matches no cell and gives the
            // library that succeeds.
            if (k == failing) shapes.push_back(polygon({{0, 0}, {int64_t(1) << 40, 0}, {0, 100}}));
            cells.push_back(cell);
            top->references.push_back(std::make_shared<Reference>(cell, IntPoint{0, k * 1000000}, Repetition{}));
        }
        return top;
    };
    // Cells 3 and 7 are the one with the path and the very large one, so the failures fall in the
    // cells written on the calling thread.
    for (const int failing : {-1, 3, 7}) {
        const auto top = library(failing);
        // The third value of the context is the number of threads; the output with 1 is what the
        // others are measured against.
        const Written one = write({top}, GeometryContext{100, 500, 1});
        EXPECT_EQ(one.ok, failing < 0) << one.message;
        for (const unsigned threads : {3u, 8u}) {
            const Written several = write({top}, GeometryContext{100, 500, threads});
            EXPECT_EQ(several.ok, one.ok);
            EXPECT_EQ(several.message, one.message);
            // After a failure only the flag and the message must agree; the bytes that got out
            // before it are not compared.
            if (one.ok) {
                EXPECT_TRUE(same_records(timeless(several.bytes), timeless(one.bytes))) << threads;
            }
        }
    }
}

// Coordinates at the edges of the 32-bit range after rounding, and near the ends of 64 bits (where moving
// a value away from zero before dividing wraps), on the default grid and another.
TEST(GdsWriter, CoordinatesAtTheEdgesOfTheRange) {
    // Held as 64-bit values so that high * 100 + 49 can be formed without overflow. On a grid of
    // 100 that value rounds to high, while + 50 rounds to high + 1 and no longer fits; on a grid
    // of 7 the same step lies between + 3 and + 4.
    constexpr int64_t high = std::numeric_limits<int32_t>::max(), low = std::numeric_limits<int32_t>::min();
    // top - 49 is the smallest value that wraps when 50 is added, and bottom + 49 the largest that
    // wraps when 50 is taken away. A wrapped sum would change sign, yet each must still be
    // reported as out of range.
    constexpr int64_t top = std::numeric_limits<int64_t>::max(), bottom = std::numeric_limits<int64_t>::min();
    const struct {
        int64_t grid;
        int64_t value;
        bool fits;
        int32_t written;
    } cases[] = {
        {100, high * 100 + 49, true, int32_t(high)},
        {100, high * 100 + 50, false, 0},
        {100, low * 100 - 49, true, int32_t(low)},
        {100, low * 100 - 50, false, 0},
        {100, -50, true, -1},
        {100, -49, true, 0},
        {100, top, false, 0},
        {100, top - 49, false, 0},
        {100, bottom, false, 0},
        {100, bottom + 49, false, 0},
        {7, high * 7 + 3, true, int32_t(high)},
        {7, high * 7 + 4, false, 0},
        {7, low * 7 - 3, true, int32_t(low)},
        {7, low * 7 - 4, false, 0},
        {7, top, false, 0},
        {7, bottom, false, 0},
    };
    for (const auto& c : cases) {
        auto shape = std::make_shared<Polygon>();
        // The tested value is the x of the first vertex, so it is the first integer of the XY
        // record read back below. The third point scales with the grid and is written as y = 100
        // on either one.
        shape->vertices = {{c.value, 0}, {0, 0}, {0, 100 * c.grid}};
        auto cell = component("top");
        cell->structures[{1, 0}].push_back(shape);
        const Written written = write({cell}, GeometryContext{c.grid, 500});
        ASSERT_EQ(written.ok, c.fits) << c.grid << " " << c.value;
        if (!c.fits) {
            EXPECT_EQ(written.message, "GDSII coordinate exceeds the 32-bit coordinate range");
            continue;
        }
        for (const Record& r : parse(written.bytes)) {
            if (r.type != GDS_XY) continue;
            GdsRecord xy;
            xy.payload = r.payload;
            EXPECT_EQ(xy.int32_at(0), c.written) << c.grid << " " << c.value;
        }
    }
}
