// Compact import: external sort of spill records, lattice recovery in memory and through files, group keys
// and normal forms, and the compact builder end to end (in memory and spilled).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "design/component.h"
#include "design/reference.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "layout/builder.h"
#include "layout/external_sort.h"
#include "layout/lattice.h"
#include "layout/origin_groups.h"
#include "layout/spill.h"

using namespace lumo;
using namespace lumo::layout;

namespace {

// Writes the records as raw bytes into a new spill file and leaves the position at the end, so
// functions that take such a file must go to its beginning themselves. The caller closes the file.
template <class Record>
std::FILE* file_of(const std::vector<Record>& records) {
    std::FILE* file = create_spill_file("");
    // fwrite takes no null buffer, which an empty vector may give.
    if (!records.empty()) {
        EXPECT_EQ(std::fwrite(records.data(), sizeof(Record), records.size(), file), records.size());
    }
    return file;
}

// Reads from the current position until a whole record can no longer be had. Sorted files arrive
// positioned at their start, so no rewind is needed before this.
template <class Record>
std::vector<Record> read_all(std::FILE* file) {
    std::vector<Record> records;
    Record r;
    while (std::fread(&r, sizeof(Record), 1, file) == 1) records.push_back(r);
    return records;
}

bool same_origin(const OriginRecord& a, const OriginRecord& b) { return a.x == b.x && a.y == b.y; }

// A fresh directory under the system's temporary directory, removed at the end.
struct TempDirectory {
    std::filesystem::path path;
    TempDirectory() {
        static int counter = 0;
        path = std::filesystem::temp_directory_path() /
               ("lumora_compact_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    ~TempDirectory() { std::filesystem::remove_all(path); }
    bool empty() const { return std::filesystem::is_empty(path); }
};

}  // namespace

TEST(ExternalSort, OriginsAcrossRunsAndMerges) {
    std::mt19937_64 random(7);
    // Counts against a run length of 4: none, one run, one more, three runs, many runs.
    for (const uint64_t count : {0, 1, 4, 5, 12, 37}) {
        std::vector<OriginRecord> records;
        // x takes 7 values and y takes 5, so there are at most 35 different origins, and the 37
        // records of the last count must hold duplicates. The sort has to keep them.
        for (uint64_t k = 0; k < count; k++)
            records.push_back({int64_t(random() % 7) - 3, int64_t(random() % 5) - 2});
        for (const bool column : {false, true}) {
            std::FILE* input = file_of(records);
            ErrorHandler error;
            // The last argument is the run length: 37 records at 4 to a run make ten sorted runs
            // to merge. An empty input must still give a file, not a null pointer. The input stays
            // open and belongs to the caller.
            std::FILE* sorted = sort_origins(input, count, column, error, "t", "", 4);
            ASSERT_NE(sorted, nullptr) << error.message;
            const auto result = read_all<OriginRecord>(sorted);
            auto expected = records;
            std::sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
                return column ? std::tie(a.x, a.y) < std::tie(b.x, b.y) : std::tie(a.y, a.x) < std::tie(b.y, b.x);
            });
            ASSERT_EQ(result.size(), expected.size());
            EXPECT_TRUE(std::equal(result.begin(), result.end(), expected.begin(), same_origin));
            close_spill_file(sorted);
            close_spill_file(input);
        }
    }
    // The documented example: row order and column order.
    const std::vector<OriginRecord> example{{1, 5}, {0, 5}, {7, 2}};
    for (const auto& [column, expected] : {std::pair{false, std::vector<OriginRecord>{{7, 2}, {0, 5}, {1, 5}}},
                                           std::pair{true, std::vector<OriginRecord>{{0, 5}, {1, 5}, {7, 2}}}}) {
        std::FILE* input = file_of(example);
        ErrorHandler error;
        std::FILE* sorted = sort_origins(input, 3, column, error, "t", "");
        const auto result = read_all<OriginRecord>(sorted);
        EXPECT_TRUE(std::equal(result.begin(), result.end(), expected.begin(), expected.end(), same_origin));
        close_spill_file(sorted);
        close_spill_file(input);
    }
}

TEST(ExternalSort, KeysOfRowRunsAndSpillRecords) {
    // The fields stand in the order start, fixed, step, count, while the sort compares start,
    // count, step, fixed. So {5, 0, 1, 3} appears in the expected list as {5, 3, 1, 0}, last
    // because of its count. A run length of 2 spreads the five records over three runs.
    const std::vector<RowRunRecord> runs{{5, 0, 1, 3}, {5, 9, 2, 2}, {5, 1, 1, 2}, {-1, 0, 9, 9}, {5, 0, 1, 2}};
    std::FILE* input = file_of(runs);
    ErrorHandler error;
    std::FILE* sorted = sort_row_runs(input, runs.size(), error, "t", "", 2);
    const auto result = read_all<RowRunRecord>(sorted);
    // start, then count, then step, then fixed.
    const std::vector<std::tuple<int64_t, uint64_t, int64_t, int64_t>> expected{
        {-1, 9, 9, 0}, {5, 2, 1, 0}, {5, 2, 1, 1}, {5, 2, 2, 9}, {5, 3, 1, 0}};
    ASSERT_EQ(result.size(), expected.size());
    for (std::size_t k = 0; k < result.size(); k++)
        EXPECT_EQ(std::tie(result[k].start, result[k].count, result[k].step, result[k].fixed), expected[k]);
    close_spill_file(sorted);
    close_spill_file(input);

    // Groups 1 and 3 are merged into 0: their records sort together by y and x.
    const std::vector<SpillRecord> records{{2, 0, 0}, {3, 1, 1}, {0, 5, 0}, {1, 0, 1}, {3, -1, 2}};
    // Indexed by group: 1 and 3 lead to 0, while 0 and 2 stand for themselves. Each record holds
    // group, x and y, so {3, -1, 2} gets the key {0, 2, -1}.
    const std::vector<uint64_t> alias{0, 0, 2, 0};
    input = file_of(records);
    sorted = sort_spill_records(input, records.size(), alias, error, "t", "", 2);
    const auto spilled = read_all<SpillRecord>(sorted);
    std::vector<std::tuple<uint64_t, int64_t, int64_t>> keys;
    // Since alias[0] is 0, this mapping gives the merged group whether or not the sort has
    // replaced the number in the record.
    for (const auto& r : spilled) keys.emplace_back(alias[r.group], r.y, r.x);
    EXPECT_EQ(keys, (std::vector<std::tuple<uint64_t, int64_t, int64_t>>{
                        {0, 0, 5}, {0, 1, 0}, {0, 1, 1}, {0, 2, -1}, {2, 0, 0}}));
    close_spill_file(sorted);
    close_spill_file(input);
    EXPECT_EQ(error.level, 0);
}

TEST(ExternalSort, FailuresLeaveNoFiles) {
    TempDirectory directory;
    std::FILE* input = file_of(std::vector<OriginRecord>{{1, 1}, {2, 2}, {3, 3}});
    ErrorHandler error;
    // Four records are announced but the file holds three. With runs of 2, the first run can be
    // read in full before the second comes up short, and the directory must still be empty
    // afterwards.
    EXPECT_EQ(sort_origins(input, 4, false, error, "compact origin sort", directory.path.string(), 2), nullptr);
    EXPECT_EQ(error.message, "compact origin sort: unable to read sort input");
    EXPECT_TRUE(directory.empty());
    close_spill_file(input);
    ErrorHandler unusable;
    input = file_of(std::vector<OriginRecord>{{1, 1}});
    EXPECT_EQ(sort_origins(input, 1, false, unusable, "t", (directory.path / "missing").string()), nullptr);
    EXPECT_EQ(unusable.message, "t: unable to create sorted run");
    close_spill_file(input);
}

namespace {

// Leftovers form a multiset because equal origins may occur several times and each must survive,
// while their order does not matter. Lattices are kept in the order found, which the comparison
// includes.
struct LatticeResult {
    std::vector<Lattice> lattices;
    std::multiset<std::pair<int64_t, int64_t>> leftovers;
};

LatticeResult in_memory(const std::vector<IntPoint>& origins) {
    LatticeResult result;
    // Both passes share this marking, so the column pass takes only origins that the row pass
    // left. What neither has marked becomes a leftover.
    std::vector<bool> covered(origins.size(), false);
    find_lattices(origins, LatticePass::Row, covered, result.lattices);
    find_lattices(origins, LatticePass::Column, covered, result.lattices);
    for (std::size_t k = 0; k < origins.size(); k++)
        if (!covered[k]) result.leftovers.emplace(origins[k].x, origins[k].y);
    return result;
}

// The counterpart of in_memory: the file left by the row pass is the input of the column pass,
// which takes the place of the shared marking.
LatticeResult through_files(const std::vector<IntPoint>& origins, const std::string& temp_dir) {
    LatticeResult result;
    std::vector<OriginRecord> records;
    for (const IntPoint& p : origins) records.push_back({p.x, p.y});
    std::FILE* input = file_of(records);
    ErrorHandler error;
    const LatticeCallback collect = [&](const Lattice& lattice) {
        result.lattices.push_back(lattice);
        return true;
    };
    std::FILE* row = nullptr;
    std::FILE* column = nullptr;
    uint64_t row_count = 0, column_count = 0;
    EXPECT_TRUE(find_spilled_lattices(input, records.size(), LatticePass::Row, false, collect, error, temp_dir, row,
                                      row_count))
        << error.message;
    EXPECT_TRUE(find_spilled_lattices(row, row_count, LatticePass::Column, false, collect, error, temp_dir, column,
                                      column_count))
        << error.message;
    const auto column_left = read_all<OriginRecord>(column);
    for (const auto& r : column_left) result.leftovers.emplace(r.x, r.y);
    EXPECT_EQ(result.leftovers.size(), column_count);
    // Each pass leaves its origins in its own order.
    EXPECT_TRUE(std::is_sorted(column_left.begin(), column_left.end(),
                               [](const auto& a, const auto& b) { return std::tie(a.x, a.y) < std::tie(b.x, b.y); }));
    // The column pass has read this file, so it must be rewound. That it can still be read in full
    // shows that a pass leaves its input open and complete.
    std::fseek(row, 0, SEEK_SET);
    const auto row_left = read_all<OriginRecord>(row);
    EXPECT_EQ(row_left.size(), row_count);
    EXPECT_TRUE(std::is_sorted(row_left.begin(), row_left.end(),
                               [](const auto& a, const auto& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); }));
    close_spill_file(column);
    close_spill_file(row);
    close_spill_file(input);
    return result;
}

// Rows follow one another with x running fastest, so index 4 of a 3 x 3 grid is its centre, the
// point that the hole case erases.
std::vector<IntPoint> grid_points(std::vector<int64_t> xs, std::vector<int64_t> ys) {
    std::vector<IntPoint> points;
    for (const int64_t y : ys)
        for (const int64_t x : xs) points.push_back({x, y});
    return points;
}

}  // namespace

TEST(LatticeRecovery, BothFormsAgree) {
    // From -MAX to MAX the span does not fit in 64 bits, so the six origins of the last case stay
    // loose although they form a regular 3 x 2 grid.
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    auto hole = grid_points({0, 10, 20}, {0, 10, 20});
    hole.erase(hole.begin() + 4);
    std::vector<IntPoint> shuffled = grid_points({0, 5, 10, 15}, {0, 7, 14});
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(3));
    // A lattice reads x, y, columns, rows, step x, step y. Four origins are enough for one; a row
    // of 3 stays loose. In the greedy case the first row splits into 0, 1, 2 at step 1 and 4, 6, 8
    // at step 2; the former joins the second row as 3 x 2, the latter stays. With the hole, the
    // outer rows pair up at step 20 and leave two points of the middle row. The L shape gives its
    // column of four and leaves two. Equal origins, a step of 0 apart, form no lattice.
    const struct {
        const char* name;
        std::vector<IntPoint> origins;
        std::vector<Lattice> lattices;
        std::multiset<std::pair<int64_t, int64_t>> leftovers;
    } cases[] = {
        {"row of 4", {{0, 3}, {10, 3}, {20, 3}, {30, 3}}, {{0, 3, 4, 1, 10, 0}}, {}},
        {"row of 3", {{0, 3}, {10, 3}, {20, 3}}, {}, {{0, 3}, {10, 3}, {20, 3}}},
        {"2 x 2", {{5, 7}, {0, 0}, {0, 7}, {5, 0}}, {{0, 0, 2, 2, 5, 7}}, {}},
        {"shuffled 4 x 3", shuffled, {{0, 0, 4, 3, 5, 7}}, {}},
        {"rows of different steps", grid_points({0, 1, 2, 3}, {0}), {{0, 0, 4, 1, 1, 0}}, {}},
        {"greedy runs", {{0, 0}, {1, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}, {0, 1}, {1, 1}, {2, 1}},
         {{0, 0, 3, 2, 1, 1}}, {{4, 0}, {6, 0}, {8, 0}}},
        {"3 x 3 with a hole", hole, {{0, 0, 3, 2, 10, 20}}, {{0, 10}, {20, 10}}},
        {"L shape", {{0, 0}, {10, 0}, {20, 0}, {0, 10}, {0, 20}, {0, 30}}, {{0, 0, 1, 4, 0, 10}},
         {{10, 0}, {20, 0}}},
        {"all equal", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, {}, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {"duplicate in a row", {{0, 0}, {10, 0}, {10, 0}, {20, 0}, {30, 0}}, {}, {}},
        // Row 0: runs 0-2 and 5-6, a lone 5 between them (cut off by its duplicate), and the column at 100.
        {"lone origins between runs",
         {{100, 3}, {6, 0}, {5, 0}, {100, 0}, {2, 0}, {100, 1}, {1, 0}, {5, 0}, {0, 0}, {100, 2}},
         {{100, 0, 1, 4, 0, 1}},
         {{0, 0}, {1, 0}, {2, 0}, {5, 0}, {5, 0}, {6, 0}}},
        {"span beyond 64 bits", {{-MAX, 0}, {0, 0}, {MAX, 0}, {-MAX, 1}, {0, 1}, {MAX, 1}}, {},
         {{-MAX, 0}, {0, 0}, {MAX, 0}, {-MAX, 1}, {0, 1}, {MAX, 1}}},
    };
    TempDirectory directory;
    for (const auto& c : cases) {
        const LatticeResult memory = in_memory(c.origins);
        const LatticeResult files = through_files(c.origins, directory.path.string());
        // This case states no expected lattices; it only requires that both forms treat a
        // duplicate in the same way.
        if (std::string(c.name) != "duplicate in a row") {
            EXPECT_EQ(memory.lattices, c.lattices) << c.name;
            EXPECT_EQ(memory.leftovers, c.leftovers) << c.name;
        }
        EXPECT_EQ(files.lattices, memory.lattices) << c.name;
        EXPECT_EQ(files.leftovers, memory.leftovers) << c.name;
        EXPECT_TRUE(directory.empty()) << c.name;
    }
}

TEST(OriginGroups, KeysAndNormalForms) {
    // The key starts with one byte for each of the two flags, then holds layer, datatype, vertex
    // count and the coordinates as 64-bit big-endian numbers: 2 + 12 * 8 = 98 bytes. Null
    // properties add nothing here.
    GeometryDescription rectangle{false, false, {3, 4}, {{0, 0}, {2, 0}, {2, 1}, {0, 1}}, nullptr};
    std::string key;
    append_geometry_key(key, rectangle);
    std::string expected("\0\0", 2);
    for (const uint64_t v : {3, 4, 4, 0, 0, 2, 0, 2, 1, 0, 1, 0}) append_be64(expected, v);
    EXPECT_EQ(key, expected);
    EXPECT_EQ(key.substr(2, 8), std::string("\0\0\0\0\0\0\0\3", 8));

    auto properties = make_properties();
    properties->entries["b"] = {int64_t(-1)};
    properties->entries["a"] = {std::string("x"), 0.5, std::vector<PropertyScalar>{int64_t(2)}};
    properties->entries["ab"] = {};
    std::string text;
    append_properties_key(text, properties.get());
    std::string want;
    // The names were inserted as b, a, ab, but the key lists them sorted. After the number of
    // entries come, for each, the length of its name, the name, the number of values and the
    // values. A value opens with a tag byte: 0 for an integer, 1 for a double by its bits, 2 for a
    // string with its length, 3 for a list with its count. Lengths and counts stand before their
    // content, so neighbouring fields cannot run into each other; ab, without values, still
    // contributes a count of 0.
    append_be64(want, 3);
    append_be64(want, 1);
    want += "a";
    append_be64(want, 3);
    want += '\2';
    append_be64(want, 1);
    want += "x";
    want += '\1';
    append_be64(want, 0x3fe0000000000000ull);
    want += '\3';
    append_be64(want, 1);
    want += '\0';
    append_be64(want, 2);
    append_be64(want, 2);
    want += "ab";
    append_be64(want, 0);
    append_be64(want, 1);
    want += "b";
    append_be64(want, 1);
    want += '\0';
    append_be64(want, uint64_t(-1));
    EXPECT_EQ(text, want);

    std::string reference;
    // The leading byte 2 sets this key apart from the geometry key above, which starts with 0. The
    // parts listed below add up to 35 bytes.
    append_reference_key(reference, "A", 90.0, 1.0, true, nullptr);
    EXPECT_EQ(reference[0], '\2');
    EXPECT_EQ(reference.size(), 1u + 8 + 1 + 8 + 8 + 1 + 8);

    IntPoint at;
    // The backward ring of a rectangle is the smaller one.
    std::vector<IntPoint> square{{5, 5}, {7, 5}, {7, 7}, {5, 7}};
    // The ring is moved so that its smallest vertex, by x and then y, lies at {0, 0} and comes
    // first. Of the two directions, the one through {0, 2} compares smaller than the one through
    // {2, 0}.
    ASSERT_TRUE(normal_form(square, at));
    EXPECT_EQ(square, (std::vector<IntPoint>{{0, 0}, {0, 2}, {2, 2}, {2, 0}}));
    // Translated copies in either direction, from any start, share one normal ring.
    const std::vector<IntPoint> ring{{10, 10}, {14, 10}, {14, 13}, {11, 15}};
    std::vector<IntPoint> normal = ring;
    ASSERT_TRUE(normal_form(normal, at));
    EXPECT_EQ(at, (IntPoint{10, 10}));
    // Four starts in two directions give eight copies, each moved by {-100, 7}. They must give the
    // same normal ring and differ from the original only in the reported origin: {10, 10} becomes
    // {-90, 17}.
    for (std::size_t start = 0; start < ring.size(); start++)
        for (const bool reversed : {false, true}) {
            std::vector<IntPoint> copy;
            for (std::size_t k = 0; k < ring.size(); k++) {
                const IntPoint& p = ring[(start + k) % ring.size()];
                copy.push_back({p.x - 100, p.y + 7});
            }
            if (reversed) std::reverse(copy.begin(), copy.end());
            IntPoint origin;
            ASSERT_TRUE(normal_form(copy, origin));
            EXPECT_EQ(copy, normal);
            EXPECT_EQ(origin, (IntPoint{-90, 17}));
        }
    // 1 minus the smallest 64-bit value is 2^63 + 1, which does not fit, so this ring cannot be
    // moved to the origin. The refusal must leave the caller's ring as it was.
    std::vector<IntPoint> wide{{std::numeric_limits<int64_t>::min(), 0}, {1, 0}, {0, 1}};
    const auto before = wide;
    EXPECT_FALSE(normal_form(wide, at));
    EXPECT_EQ(wide, before);
    // A literal pins the naming: a change in how names are derived would rename the composites,
    // and a check that calls the same function on both sides would not notice.
    EXPECT_EQ(compact_component_name(""), "_LUMORA_COMPACT_14650fb0739d0383");
}

namespace {

struct CompactFixture {
    LoadOptions options;
    ErrorHandler error;
    CompactLumoBuilder builder;

    explicit CompactFixture(const std::string& temp_dir = "")
        : options(make_options(temp_dir)), builder(options, "f.gds", error) {
        ExactRational one;
        make_rational(1, 1, one, error, "test");
        builder.units(one);
    }
    static LoadOptions make_options(const std::string& temp_dir) {
        LoadOptions o;
        o.compact = true;
        o.temp_dir = temp_dir;
        // On a grid of 1, integer positions stay where they are, so the origins put in can be
        // compared exactly with those that come out.
        o.context.grid = 1;
        return o;
    }
    bool box(uint64_t cell, int64_t x, int64_t y, int64_t w = 2, int64_t h = 2, Layer layer = {1, 0}) {
        std::vector<IntPoint> points{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
        return builder.polygon(cell, false, layer, points, {}, nullptr, 0);
    }
    bool place(uint64_t cell, const std::string& name, int64_t x, int64_t y) {
        LayoutPlacement p;
        p.cell = cell;
        p.name = name;
        p.origin = {x, y};
        return builder.placement(p);
    }
};

const Component* find(const LoadedComponents& loaded, const std::string& name) {
    for (const auto& [n, c] : loaded)
        if (n == name) return c.get();
    return nullptr;
}

// Every structure of a component with references expanded: (layer, box) per structure, sorted.
void flatten(const Component& component, IntPoint offset, std::vector<std::tuple<uint32_t, int64_t, int64_t>>& out) {
    for (const auto& [layer, structures] : component.structures)
        for (const auto& s : structures) {
            ErrorHandler error;
            const IntBox b = s->bounds(GeometryContext{}, error);
            out.emplace_back(layer.layer, b.min.x + offset.x, b.min.y + offset.y);
        }
    // Instances are shifted by the reference's origin and its column and row steps, and nested
    // references are followed with the summed offset. Rotation, scaling and reflection are left
    // out, so this suits only references that have none. Shapes are recorded by their lower left
    // corner alone, so differing sizes would not show.
    for (const auto& reference : component.references)
        for (uint32_t i = 0; i < reference->repetition.columns; i++)
            for (uint32_t j = 0; j < reference->repetition.rows; j++)
                flatten(*reference->component,
                        {offset.x + reference->origin.x + i * reference->repetition.spacing.x,
                         offset.y + reference->origin.y + j * reference->repetition.spacing.y},
                        out);
}

// Sorting makes two components comparable however their shapes are grouped. Duplicates stay, so a
// box that came out twice would show.
std::vector<std::tuple<uint32_t, int64_t, int64_t>> flat(const Component& component) {
    std::vector<std::tuple<uint32_t, int64_t, int64_t>> out;
    flatten(component, {0, 0}, out);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(CompactBuilder, LatticesBecomeComposites) {
    for (const bool spill : {false, true}) {
        // Declared before the fixture so that it is destroyed after it, when the builder no longer
        // needs the directory.
        TempDirectory directory;
        CompactFixture f(directory.path.string());
        const uint64_t top = f.builder.begin_cell("TOP");
        // Two elements on one 10 x 10 lattice, shifted by (1, 2); spilling needs more than 65,536 origins.
        const int n = spill ? 300 : 10;
        for (int j = 0; j < n; j++)
            for (int i = 0; i < n; i++) {
                ASSERT_TRUE(f.box(top, 5 * i, 7 * j));
                ASSERT_TRUE(f.box(top, 5 * i + 1, 7 * j + 2, 2, 2, {2, 0}));
            }
        const uint64_t other = f.builder.begin_cell("OTHER");
        for (int j = 0; j < n; j++)
            for (int i = 0; i < n; i++) {
                // The whole pattern is shifted by 100, but the offset between its two elements is
                // the same as in TOP, so both cells must share one composite.
                ASSERT_TRUE(f.box(other, 100 + 5 * i, 7 * j));
                ASSERT_TRUE(f.box(other, 101 + 5 * i, 7 * j + 2, 2, 2, {2, 0}));
            }
        // Two elements in two cells make four groups of n * n origins. Once spilling starts,
        // origins held in memory so far go to the file too, so the count is 4 * 90,000 = 360,000
        // and not just the excess over the budget.
        EXPECT_EQ(f.builder.spill_count(), spill ? 4u * n * n : 0u);
        const auto loaded = f.builder.build_result();
        ASSERT_EQ(f.error.level, 0) << f.error.message;
        ASSERT_EQ(loaded.size(), 3u);
        EXPECT_TRUE(directory.empty());
        const auto& [name, composite] = loaded[2];
        EXPECT_EQ(name.size(), 32u);
        EXPECT_EQ(name.substr(0, 16), "_LUMORA_COMPACT_");
        EXPECT_EQ(composite->structures.at({1, 0}).size(), 1u);
        EXPECT_EQ(composite->structures.at({2, 0}).size(), 1u);
        EXPECT_EQ(composite->structures.at({2, 0})[0]->bounds(GeometryContext{}, f.error).min, (IntPoint{1, 2}));
        for (const char* cell : {"TOP", "OTHER"}) {
            const Component* c = find(loaded, cell);
            ASSERT_EQ(c->references.size(), 1u);
            EXPECT_TRUE(c->structures.empty());
            const Reference& r = *c->references[0];
            EXPECT_EQ(r.component, composite);
            EXPECT_EQ(r.repetition.columns, uint32_t(n));
            EXPECT_EQ(r.repetition.rows, uint32_t(n));
            EXPECT_EQ(r.repetition.spacing, (IntPoint{5, 7}));
        }
        // The composite's name comes from the keys and offsets.
        std::string signature;
        // Rebuilds the signature by hand: for each element its geometry key with the ring in
        // normal form, then its offset from the first element as two 64-bit numbers. The cell and
        // the array size play no part, which is why TOP and OTHER can agree on the name.
        for (const auto& [layer, dx, dy] : {std::tuple{1u, 0, 0}, std::tuple{2u, 1, 2}}) {
            append_geometry_key(signature, {false, false, {layer, 0}, {{0, 0}, {0, 2}, {2, 2}, {2, 0}}, nullptr});
            append_be64(signature, uint64_t(dx));
            append_be64(signature, uint64_t(dy));
        }
        EXPECT_EQ(name, compact_component_name(signature));
    }
}

TEST(CompactBuilder, LeftoversPlacementsAndNames) {
    for (const bool spill : {false, true}) {
        TempDirectory directory;
        CompactFixture f(directory.path.string());
        CompactFixture plain;
        // This fixture supplies options and an error handler for the builder made below, which
        // runs with compaction off and serves as the yardstick.
        plain.options.compact = false;
        CompactLumoBuilder off(plain.options, "f.gds", plain.error);
        ExactRational one;
        make_rational(1, 1, one, plain.error, "test");
        off.units(one);
        // Each entry is a size class, x and y. The class widens the box to 2 + size, so that the
        // patterns below get origin groups of their own.
        std::vector<std::tuple<uint64_t, int64_t, int64_t>> boxes;
        // Two separate 4 x 4 blocks, an L shape and a 3 x 3 block with a hole (different sizes).
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                boxes.emplace_back(0, 10 * i, 10 * j);
                boxes.emplace_back(0, 100 + 10 * i, 10 * j);
            }
        for (const auto& [x, y] : {std::pair{0, 0}, {10, 0}, {20, 0}, {0, 10}, {0, 20}, {0, 30}})
            boxes.emplace_back(1, x, y + 500);
        // Eight boxes: the outer rows make a 3 x 2 lattice at steps 10 and 20, and two boxes of
        // the middle row remain.
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                if (i != 1 || j != 1) boxes.emplace_back(2, 10 * i, 10 * j + 900);
        // Filler origins past the memory budget so that the spilled form is used.
        if (spill)
            for (int k = 0; k < 70000; k++) boxes.emplace_back(3, 13 * k, -10000 - (k % 3) * 7919);
        const uint64_t top = f.builder.begin_cell("TOP");
        const uint64_t top_off = off.begin_cell("TOP");
        const uint64_t tile = f.builder.begin_cell("TILE");
        const uint64_t tile_off = off.begin_cell("TILE");
        ASSERT_TRUE(f.box(tile, 0, 0));
        std::vector<IntPoint> unit{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
        ASSERT_TRUE(off.polygon(tile_off, false, {1, 0}, unit, {}, nullptr, 0));
        for (const auto& [size, x, y] : boxes) {
            ASSERT_TRUE(f.box(top, x, y, 2 + int64_t(size), 2));
            std::vector<IntPoint> points{{x, y}, {x + 2 + int64_t(size), y}, {x + 2 + int64_t(size), y + 2}, {x, y + 2}};
            ASSERT_TRUE(off.polygon(top_off, false, {1, 0}, points, {}, nullptr, 0));
        }
        // Placements on a 3 x 4 grid and three in a row.
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 4; j++) {
                ASSERT_TRUE(f.place(top, "TILE", 7 * i, 3000 + 9 * j));
                LayoutPlacement p;
                p.cell = top_off;
                p.name = "TILE";
                p.origin = {7 * i, 3000 + 9 * j};
                ASSERT_TRUE(off.placement(p));
            }
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(f.place(top, "TILE", 50 * i, 5000));
            LayoutPlacement p;
            p.cell = top_off;
            p.name = "TILE";
            p.origin = {50 * i, 5000};
            ASSERT_TRUE(off.placement(p));
        }
        const auto loaded = f.builder.build_result();
        ASSERT_EQ(f.error.level, 0) << f.error.message;
        EXPECT_EQ(f.builder.spill_count() > 0, spill);
        EXPECT_TRUE(directory.empty());
        const auto expanded = off.build_result();
        const Component* compact_top = find(loaded, "TOP");
        EXPECT_EQ(flat(*compact_top), flat(*find(expanded, "TOP")));
        // One reference per block pair, L column and hole block; grid placements in one reference.
        std::size_t tile_references = 0, grid_references = 0;
        // The twelve grid placements collapse into one reference, and the row of three, too short
        // for a lattice, keeps its three, hence 4 in all.
        for (const auto& r : compact_top->references) {
            if (r->component->name != "TILE") continue;
            tile_references++;
            if (r->repetition.count() == 12) {
                grid_references++;
                EXPECT_EQ(r->repetition.columns, 3u);
                EXPECT_EQ(r->repetition.spacing, (IntPoint{7, 9}));
            }
        }
        EXPECT_EQ(tile_references, 4u);
        EXPECT_EQ(grid_references, 1u);
        // The two 4 x 4 blocks have equal shapes and steps, so they share one reference whose
        // composite holds two boxes, 100 apart. The placement grid is 3 x 4 and cannot be mistaken
        // for it.
        const Component* blocks = nullptr;
        for (const auto& r : compact_top->references)
            if (r->repetition.columns == 4 && r->repetition.rows == 4) blocks = r->component.get();
        ASSERT_NE(blocks, nullptr);
        EXPECT_EQ(blocks->structures.at({1, 0}).size(), 2u);
        // Leftovers of the L shape and of the hole block stay single elements.
        if (!spill) {
            // The L shape leaves {10, 500} and {20, 500}, and the block with the hole leaves two
            // from its middle row: 2 + 2 = 4. The number is checked only without the filler boxes,
            // which lie on the same layer.
            EXPECT_EQ(compact_top->structures.at({1, 0}).size(), 4u);
        }
    }
}

// Rings that repeat one shape (translation aside) go to its origin group; a ring that differs from the one
// before only in its layer, properties, rectangle flag or outline gets its own.
TEST(CompactBuilder, RepeatedRingsKeepTheirGroups) {
    struct Element {
        Layer layer;
        std::vector<IntPoint> ring;
        bool with_properties;
        bool is_rectangle;
    };
    const std::vector<IntPoint> square{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    // The same outline begun at the opposite corner. Its normal form equals that of square, so the
    // case that uses it expects a single group.
    const std::vector<IntPoint> square_from_corner{{2, 2}, {0, 2}, {0, 0}, {2, 0}};
    const std::vector<IntPoint> tall{{0, 0}, {2, 0}, {2, 3}, {0, 3}};
    const struct {
        const char* name;
        Element even, odd;
        std::size_t groups;
    } cases[] = {
        {"layers", {{1, 0}, square, false, false}, {{2, 0}, square, false, false}, 2},
        {"datatypes", {{1, 0}, square, false, false}, {{1, 1}, square, false, false}, 2},
        {"properties", {{1, 0}, square, false, false}, {{1, 0}, square, true, false}, 2},
        {"outlines", {{1, 0}, square, false, false}, {{1, 0}, tall, false, false}, 2},
        {"rectangle flag", {{1, 0}, square, false, false}, {{1, 0}, square, false, true}, 2},
        {"first vertex", {{1, 0}, square, false, false}, {{1, 0}, square_from_corner, false, false}, 1},
    };
    auto properties = make_properties();
    properties->entries["a"] = {int64_t(1)};
    for (const auto& c : cases) {
        CompactFixture f;
        const uint64_t top = f.builder.begin_cell("TOP");
        std::vector<std::tuple<uint32_t, int64_t, int64_t>> expected;
        // Alternating the two elements puts a change of element between any two neighbours, while
        // each element still repeats eight times and must find its way back to its own group.
        for (int k = 0; k < 16; k++) {
            const Element& e = k % 2 ? c.odd : c.even;
            std::vector<IntPoint> points;
            for (const IntPoint& p : e.ring) points.push_back({p.x + 10 * k, p.y + 5 * (k % 3)});
            ASSERT_TRUE(f.builder.polygon(top, e.is_rectangle, e.layer, points, {},
                                          e.with_properties ? properties : nullptr, 0))
                << c.name;
            expected.emplace_back(e.layer.layer, 10 * k, 5 * (k % 3));
        }
        EXPECT_EQ(f.builder.group_count(), c.groups) << c.name;
        const auto loaded = f.builder.build_result();
        ASSERT_EQ(f.error.level, 0) << f.error.message;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(flat(*find(loaded, "TOP")), expected) << c.name;
    }
}

TEST(CompactBuilder, NameClashAndUnusableTempDir) {
    CompactFixture f;
    // The signature of a lone box at offset {0, 0}, which is what the row of four below produces.
    // The composite's name is thus known in advance, and ordinary cells can take both it and its
    // form with _1, leaving _2 for the composite.
    std::string signature;
    append_geometry_key(signature, {false, false, {1, 0}, {{0, 0}, {0, 2}, {2, 2}, {2, 0}}, nullptr});
    append_be64(signature, 0);
    append_be64(signature, 0);
    const std::string clash = compact_component_name(signature);
    f.builder.begin_cell(clash);
    f.builder.begin_cell(clash + "_1");
    const uint64_t top = f.builder.begin_cell("TOP");
    for (int i = 0; i < 4; i++) ASSERT_TRUE(f.box(top, 10 * i, 0));
    const auto loaded = f.builder.build_result();
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_EQ(loaded[3].first, clash + "_2");

    CompactFixture bad("/nonexistent/lumora");
    const uint64_t cell = bad.builder.begin_cell("TOP");
    // The unusable directory goes unnoticed while the origins fit in memory. The first 65,536
    // boxes are accepted; the next one needs the spill file and fails, and the message ends with
    // the system's text for a missing path.
    for (int k = 0; k < 65536; k++) ASSERT_TRUE(bad.box(cell, 3 * k, 0));
    EXPECT_FALSE(bad.box(cell, -5, 0));
    EXPECT_EQ(bad.error.message, "Unable to create compact-layout spill file: No such file or directory");
}
