// The tables of a native stream: records by offset and objects by id, against ordered maps of the same
// entries.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "storage/lmx_tables.h"

using namespace lumo;

namespace {

struct TableCase {
    const char* name;
    std::vector<IndexEntry> index;
    uint64_t span;
};

void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

std::vector<IndexEntry> random_index(std::size_t count, uint64_t span, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<IndexEntry> index;
    for (std::size_t i = 0; i < count; i++) index.push_back({26 + random() % (span - 26), uint8_t(1 + i % 36)});
    return index;
}

std::vector<TableCase> table_cases() {
    std::vector<TableCase> cases;
    cases.push_back({"empty", {}, 26});
    cases.push_back({"one", {{26, 14}}, 30});
    std::vector<IndexEntry> dense;
    for (uint64_t offset = 26; offset < 3026; offset += 3) dense.push_back({offset, 14});
    std::reverse(dense.begin(), dense.end());
    cases.push_back({"dense_in_reverse", dense, 3030});
    // The last entry of an offset counts, as it did when the index was read into a map.
    cases.push_back({"repeated_offsets", {{40, 12}, {26, 14}, {40, 13}, {90, 2}, {40, 26}, {26, 19}}, 100});
    // Offsets the stream cannot hold share the last bucket.
    cases.push_back({"beyond_the_stream", {{26, 14}, {500, 12}, {UINT64_MAX, 26}, {1ull << 40, 2}, {99, 3}}, 100});
    // A thousand records in the room of a few buckets, among far ones.
    std::vector<IndexEntry> clustered = random_index(200, 1 << 24, 3);
    for (uint64_t k = 0; k < 1000; k++) clustered.push_back({(1 << 20) + (k * 7919) % 1000, uint8_t(k % 36)});
    cases.push_back({"clustered", clustered, 1 << 24});
    cases.push_back({"random", random_index(20000, 1 << 22, 5), 1 << 22});
    return cases;
}

class ObjectTableCase : public ::testing::TestWithParam<TableCase> {};

}  // namespace

TEST_P(ObjectTableCase, FindsWhatAMapOfTheIndexHolds) {
    const TableCase& c = GetParam();
    std::map<uint64_t, uint8_t> expected;
    for (const IndexEntry& entry : c.index) expected[entry.offset] = entry.type;
    ObjectTable table;
    table.assign(c.index, c.span);

    ASSERT_EQ(table.size(), expected.size());
    auto next = expected.begin();
    for (const auto& [offset, slot] : table) {
        EXPECT_EQ(offset, next->first);
        EXPECT_EQ(slot.type, next->second);
        ++next;
    }
    std::vector<uint64_t> probes = {0, 1, 25, c.span - 1, c.span, c.span + 1, UINT64_MAX - 1, UINT64_MAX};
    for (const auto& [offset, type] : expected) probes.insert(probes.end(), {offset - 1, offset, offset + 1});
    for (uint64_t offset : probes) {
        const auto it = expected.find(offset);
        const ObjectSlot* slot = table.find(offset);
        ASSERT_EQ(slot != nullptr, it != expected.end()) << offset;
        if (slot) {
            EXPECT_EQ(slot->type, it->second) << offset;
        }
    }

    // Slots added later (by offset, as raw readers do) keep the slots and objects already there.
    auto object = std::make_shared<BaseType>(PolygonType);
    if (!table.empty()) table.begin()->second.object = object;
    table[7].type = 12;
    table[c.span + 5].type = 13;
    EXPECT_EQ(table.size(), expected.size() + 2);
    EXPECT_EQ(table.find(7)->type, 12);
    EXPECT_EQ(table.find(c.span + 5)->type, 13);
    if (!expected.empty()) {
        EXPECT_EQ(table.find(expected.begin()->first)->object, object);
        EXPECT_EQ(table.find(expected.rbegin()->first)->type, expected.rbegin()->second);
    }
}

INSTANTIATE_TEST_SUITE_P(Indexes, ObjectTableCase, ::testing::ValuesIn(table_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Both the small and the bucketed ordering give the unsigned byte order of the ids.
TEST(WrittenIds, ListsEntriesInIdOrder) {
    for (std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(300), std::size_t(20000)}) {
        std::mt19937_64 random(count);
        std::map<ObjectId, uint64_t> expected;
        WrittenIds written;
        for (std::size_t i = 0; i < count; i++) {
            ObjectId id{};
            for (auto& byte : id) byte = uint8_t(random());
            // Ids sharing their first bytes, and first bytes with the high bit set.
            if (i % 3 == 0) id[0] = id[1] = 0x80;
            if (i % 5 == 0) id[2] = 0xFF;
            if (expected.emplace(id, i).second) written.add(id, IndexEntry{i, uint8_t(i % 36)});
            if (i % 7 == 0) {
                EXPECT_EQ(written.count(id), 1u);
            }
        }
        ASSERT_EQ(written.size(), expected.size());
        const std::vector<IndexEntry> ordered = written.in_id_order();
        ASSERT_EQ(ordered.size(), expected.size());
        auto next = expected.begin();
        for (const IndexEntry& entry : ordered) EXPECT_EQ(entry.offset, (next++)->second);

        // Erasing (a record that failed) leaves every other entry where a look-up finds it.
        std::size_t k = 0;
        for (auto it = expected.begin(); it != expected.end(); k++) {
            if (k % 3 != 0) {
                ++it;
                continue;
            }
            written.erase(it->first);
            it = expected.erase(it);
        }
        written.erase(ObjectId{});
        ASSERT_EQ(written.size(), expected.size());
        for (const auto& [id, offset] : expected) {
            ASSERT_TRUE(written.find(id));
            EXPECT_EQ(written.find(id)->offset, offset);
        }
        const std::vector<IndexEntry> left = written.in_id_order();
        ASSERT_EQ(left.size(), expected.size());
        next = expected.begin();
        for (const IndexEntry& entry : left) EXPECT_EQ(entry.offset, (next++)->second);
    }
}
