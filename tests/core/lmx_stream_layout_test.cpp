// Native streams of whole layouts: the bytes written for layouts of every size (compared with digests of the
// files the format has always produced for them), and large files read back and written through few,
// large transfers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/byte_cursor.h"
#include "base/properties.h"
#include "design/component.h"
#include "design/reference.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "storage/content_bytes.h"
#include "storage/lmx_stream.h"
#include "technology/technology.h"

using namespace lumo;

namespace {

const GeometryContext GRID{1, 1};
const Layer LAYERS[] = {{1, 0}, {2, 0}, {3, 0}, {10, 5}};

// Objects get ids from a counter (spread, so that the index order differs from the order of writing):
// the bytes of a file then depend on nothing but the layout.
class Maker {
public:
    template <class T>
    std::shared_ptr<T> operator()(std::shared_ptr<T> object) {
        const uint64_t spread = ++count_ * 0x9E3779B97F4A7C15ull;
        ObjectId id{};
        for (unsigned i = 0; i < 8; i++) {
            id[i] = uint8_t(spread >> (56 - 8 * i));
            id[8 + i] = uint8_t(count_ >> (8 * i));
        }
        object->id = id;
        object->has_id = true;
        return object;
    }

    // Uniform in [0, n).
    int64_t next(int64_t n) {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return int64_t((state_ >> 33) % uint64_t(n));
    }

    std::shared_ptr<Properties> properties(const std::string& key, int64_t value) {
        auto properties = (*this)(make_properties());
        properties->entries[key] = {value, std::string("text"), 0.25};
        return properties;
    }

    // Half rectangles, half 8- to 64-gons (every fifth with a hole), spread over the layers.
    void add_shapes(Component& component, int count, int64_t extent) {
        for (int i = 0; i < count; i++) {
            auto& list = component.structures[LAYERS[next(4)]];
            const int64_t x = next(extent), y = next(extent);
            if (i % 2 == 0) {
                const IntBox box{{x, y}, {x + 100 + next(2000), y + 100 + next(2000)}};
                list.push_back((*this)(std::make_shared<Rectangle>(box, 0.0)));
                continue;
            }
            const int64_t sides = 8 + next(57), radius = 300 + next(1200);
            Ring outer;
            for (int64_t k = 0; k < sides; k++) {
                const double angle = 6.283185307179586 * double(k) / double(sides);
                outer.push_back({x + int64_t(std::lround(radius * std::cos(angle))),
                                 y + int64_t(std::lround(radius * std::sin(angle)))});
            }
            std::vector<Ring> holes;
            if (i % 5 == 1) holes.push_back({{x - 50, y - 50}, {x - 50, y + 50}, {x + 50, y + 50}, {x + 50, y - 50}});
            list.push_back((*this)(std::make_shared<Polygon>(std::move(outer), std::move(holes), GRID)));
        }
    }

private:
    uint64_t count_ = 0;
    uint64_t state_ = 7;
};

// A technology, cells of shapes with labels, properties and a shared polygon, and a top cell placing
// them by single and arrayed references.
std::shared_ptr<Component> hierarchy(Maker& make, int cells, int shapes) {
    auto technology = make(std::make_shared<Technology>());
    technology->name = "bench";
    technology->version = "1.0";
    auto shared = make(std::make_shared<Polygon>(Ring{{0, 0}, {900, 0}, {0, 900}}, GRID));
    auto top = make(std::make_shared<Component>("TOP", technology));
    top->properties = make.properties("top", 1);
    for (int k = 0; k < cells; k++) {
        auto cell = make(std::make_shared<Component>("CELL" + std::to_string(k), technology));
        make.add_shapes(*cell, shapes, 200000);
        cell->structures[{1, 0}].push_back(shared);
        cell->labels[{2, 0}].push_back(
            make(std::make_shared<Label>("L" + std::to_string(k), IntPoint{k * 10, -k}, 90.0, 2.0, Anchor::SE, k % 2)));
        if (k % 3 == 0) {
            cell->properties = make.properties("cell", k);
            cell->structures[{3, 0}].front()->properties = make.properties("shape", -k);
            cell->structures[{10, 5}].push_back(make(std::make_shared<Circle>(
                IntPoint{5000, 4000}, IntPoint{1000, 1000}, IntPoint{k * 100, 0}, DoublePoint{10, 200}, 15.0, 12)));
        }
        const IntPoint origin{make.next(10000000) - 5000000, make.next(10000000) - 5000000};
        if (k % 5 == 0)
            top->references.push_back(make(std::make_shared<Reference>(
                cell, origin, 90.0 * double(k % 4), 1.0, false, Repetition{3, 2, {300000, 250000}})));
        else
            top->references.push_back(make(std::make_shared<Reference>(cell, origin, 0.0, 1.0, k % 2 == 0)));
    }
    return top;
}

void write_layout(std::shared_ptr<std::iostream> output, const std::shared_ptr<Component>& top, ErrorHandler& error) {
    LmxStream stream(std::move(output), LmxStream::Write, error);
    stream.write_object(top, true, error);
    stream.write_object(top->technology, true, error);
    stream.close(error);
}

std::string layout_bytes(const std::shared_ptr<Component>& top, ErrorHandler& error) {
    auto output = std::make_shared<std::stringstream>();
    write_layout(output, top, error);
    return output->str();
}

// The read and write system calls of this process so far; false where the system does not tell.
bool system_calls(uint64_t& reads, uint64_t& writes) {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    unsigned found = 0;
    while (in >> key >> value) {
        if (key == "syscr:") reads = value, found++;
        if (key == "syscw:") writes = value, found++;
    }
    return found == 2;
}

uint64_t fnv1a(const std::string& bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : bytes) hash = (hash ^ uint8_t(c)) * 0x100000001b3ull;
    return hash;
}

struct BytesCase {
    const char* name;
    std::function<std::string(ErrorHandler&)> write;
    std::size_t size;
    uint64_t digest;
};

void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.name; }

class LmxStreamBytes : public ::testing::TestWithParam<BytesCase> {};

std::string layout_file(int cells, int shapes, ErrorHandler& error) {
    Maker make;
    return layout_bytes(hierarchy(make, cells, shapes), error);
}

// A polygon of many vertices as content bytes (a stream without properties or trailer).
std::string polygon_key(int vertices, ErrorHandler& error) {
    Maker make;
    Ring ring;
    for (int i = 0; i < vertices; i++) ring.push_back({make.next(1 << 22), make.next(1 << 22)});
    std::string bytes;
    to_lmx_bytes(make(std::make_shared<Polygon>(std::move(ring), GRID)), bytes, error);
    return bytes;
}

}  // namespace

// The digests are those of the files written before the writer assembled its output in blocks: the same
// layouts give the same bytes, whether a file ends within the first block or runs over several.
TEST_P(LmxStreamBytes, SameBytesAsEver) {
    ErrorHandler error;
    const std::string bytes = GetParam().write(error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(bytes.size(), GetParam().size);
    EXPECT_EQ(fnv1a(bytes), GetParam().digest) << std::hex << fnv1a(bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LmxStreamBytes,
    ::testing::Values(BytesCase{"one_cell", [](ErrorHandler& e) { return layout_file(1, 10, e); }, 1099,
                               0xdf7eca1194823b15ull},
                      BytesCase{"hierarchy", [](ErrorHandler& e) { return layout_file(12, 300, e); }, 272424,
                               0x0637db8a3d5827cfull},
                      BytesCase{"several_blocks", [](ErrorHandler& e) { return layout_file(6, 8000, e); },
                               3648801, 0x5838ce78fe02e0a8ull},
                      BytesCase{"content_key", [](ErrorHandler& e) { return polygon_key(400000, e); },
                               2844346, 0x18e73cd1df385441ull}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A file of several megabytes goes out in a few large blocks and is read back in pieces of many records
// each (no read per record), whole and equal.
TEST(LmxStreamFile, LargeLayoutGoesThroughFewSystemCalls) {
    uint64_t reads = 0, writes = 0;
    if (!system_calls(reads, writes)) GTEST_SKIP() << "no count of system calls here";
    const auto directory = std::filesystem::temp_directory_path() /
                           ("lmx_stream_layout_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const std::string path = (directory / "large.lmx").string();
    Maker make;
    const auto top = hierarchy(make, 6, 8000);
    ErrorHandler error;
    {
        LmxStream stream(path, LmxStream::Write, error);
        stream.write_object(top, true, error);
        stream.write_object(top->technology, true, error);
        stream.close(error);
    }
    ASSERT_TRUE(error.ok()) << error.message;
    uint64_t reads_after = 0, writes_after = 0;
    system_calls(reads_after, writes_after);
    const uint64_t size = std::filesystem::file_size(path);
#ifndef __SANITIZE_ADDRESS__
    // The address sanitizer's runtime probes memory by writing to a pipe of its own, so under it the process's
    // count of writes is not the writer's.
    EXPECT_LE(writes_after - writes, size >> 18);
#endif

    std::vector<std::shared_ptr<Component>> components;
    {
        system_calls(reads, writes);
        LmxStream stream(path, LmxStream::Read, error);
        stream.geometry = GRID;
        components = stream.load_components(false, error);
        system_calls(reads_after, writes_after);
    }
    EXPECT_LE(reads_after - reads, size >> 16);
    ASSERT_EQ(components.size(), 7u) << error.message;
    const auto back = std::find_if(components.begin(), components.end(), [](const auto& c) { return c->name == "TOP"; });
    ASSERT_NE(back, components.end());
    EXPECT_TRUE(**back == *top);

    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(file), {}) == layout_bytes(top, error));
    std::filesystem::remove_all(directory);
}
