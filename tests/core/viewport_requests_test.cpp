/*
 * Holds the viewport request code against slower or simpler references. Packets written in place
 * are compared with an assembled packet, visited sets with std::unordered_set, the direct field
 * raster with a per-cell sum, and indexed traversals with the same traversal run with a null
 * index. Small helpers build the scenes in memory, and the tests rely on the cell and placement
 * numbers those helpers produce. Scene bounds and origins are integers at 100000 to the user unit,
 * while query views are in user units. Random engines have fixed seeds, so a step number in a
 * failure message can be reproduced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <unordered_set>

#include "viewport/requests/atlas.h"
#include "viewport/requests/geometry_walk.h"
#include "viewport/requests/packet.h"
#include "viewport/requests/placement_bins.h"
#include "viewport/requests/query_state.h"
#include "viewport/requests/transforms.h"
#include "viewport/requests/visibility.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/viewport_scene.h"

using namespace lumo;

namespace {

// Reads a little-endian value by starting at its highest byte and shifting down to bytes[at], so
// the result does not depend on the host's byte order. The caller must leave eight readable bytes
// from `at`, as there is no bounds check.
uint64_t read_u64(const ViewportBytes& bytes, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | bytes[at + i];
    return v;
}

// Cells 0 .. n-1, cell i placing each cell listed in children[i] once.
std::unique_ptr<ViewportScene> hierarchy(const std::vector<std::vector<uint64_t>>& children) {
    auto scene = std::make_unique<ViewportScene>();
    scene->cells.resize(children.size());
    for (uint64_t c = 0; c < children.size(); c++) {
        // The range is first index and count, taken before this cell's children are appended, so
        // the placements of a cell are contiguous and in list order. For {{1, 2}, {3}, {3}, {}}
        // the placements are 0 and 1 in cell 0, 2 in cell 1 and 3 in cell 2. Tests use these
        // numbers directly in reference paths.
        scene->cells[c].placement_range = {scene->placements.size(), children[c].size()};
        for (uint64_t child : children[c]) {
            ViewportPlacement p;
            p.parent_cell = c;
            p.child_cell = child;
            p.columns = p.rows = 1;
            scene->placements.push_back(p);
        }
    }
    // One empty layer list per cell keeps the lists indexable by cell number. The layer table
    // itself stays empty, so a test that needs layers has to fill it.
    scene->cell_layer_lists.resize(children.size());
    return scene;
}

}  // namespace

TEST(ViewportPacket, FramingTilesTheSections) {
    ErrorHandler error;
    const ViewportBytes a(5, 0xAA), b(3, 0xBB);
    const ViewportBytes packet = write_viewport_packet(2, 0x11, ~uint64_t(0), {{7, &a}, {9, &b}}, error);
    ASSERT_TRUE(error.ok());
    // 88 is a 32-byte header, two 24-byte table entries and 5 + 3 payload bytes. Payloads follow
    // the table with no padding between them: the first starts at 32 + 48 = 80 and the second at
    // 80 + 5 = 85.
    ASSERT_EQ(packet.size(), 88u);
    EXPECT_EQ(std::memcmp(packet.data(), "LMLV\x01\0\0\0", 8), 0);
    EXPECT_EQ(packet[8] | packet[9] << 8, 2);
    EXPECT_EQ(packet[10], 0x11);
    EXPECT_EQ(read_u64(packet, 16), ~uint64_t(0));
    EXPECT_EQ(read_u64(packet, 24), 88u);
    // Table entries start at byte 32 and are 24 bytes apart, and each keeps its payload's offset 8
    // bytes in.
    EXPECT_EQ(read_u64(packet, 32 + 8), 80u);
    EXPECT_EQ(read_u64(packet, 56 + 8), 85u);
    EXPECT_EQ(packet[80], 0xAA);
    EXPECT_EQ(packet[85], 0xBB);
    EXPECT_EQ(write_viewport_packet(1, 0, 0, {}, error).size(), 32u);
    const ViewportBytes empty;
    // An empty section still takes a table entry, and its offset is where its payload would begin:
    // 32 + 24 = 56, which is also the end of the packet.
    EXPECT_EQ(read_u64(write_viewport_packet(3, 0, 0, {{11, &empty}}, error), 32 + 8), 56u);
}

TEST(ViewportPacket, SectionsWrittenInPlaceMatchTheAssembledPacket) {
    // The byte sequence wraps modulo 256 and starts at a value set by the section id, so payloads
    // that were swapped or shifted by a few bytes would not compare equal.
    const auto pattern = [](size_t size, uint8_t seed) {
        ViewportBytes bytes(size);
        for (size_t i = 0; i < size; i++) bytes[i] = uint8_t(seed + 31 * i);
        return bytes;
    };
    struct Case {
        uint16_t kind, flags;
        uint64_t generation;
        std::vector<std::pair<uint32_t, size_t>> sections;  // id, size
    };
    // The sizes mix empty, one-byte, odd and large sections, and place empty ones between others,
    // where an offset must repeat without disturbing the sections that follow.
    const Case cases[] = {
        {1, 0, 0, {}},
        {3, 0, 5, {{11, 0}}},
        {2, 0x11, ~uint64_t(0), {{7, 5}, {9, 3}}},
        {2, 0x1F, uint64_t(1) << 63, {{2, 4133}, {3, 0}, {5, 1}, {7, 0}, {8, 262192}, {9, 77}}},
        {1, 0, 12, {{1, 16}, {4, 91}, {6, 112}, {10, 32}}},
    };
    for (const Case& c : cases) {
        std::vector<ViewportBytes> payloads;
        // The payloads are completed before the loop below takes their addresses. Appending to
        // this vector later could reallocate it and leave the pointers in `table` dangling.
        for (const auto& [id, size] : c.sections) payloads.push_back(pattern(size, uint8_t(id)));
        std::vector<ViewportPacketSection> table;
        ViewportPacket packet;
        packet.kind = c.kind;
        packet.flags = c.flags;
        packet.generation = c.generation;
        for (size_t k = 0; k < c.sections.size(); k++) {
            table.push_back({c.sections[k].first, &payloads[k]});
            packet.sections.emplace_back(c.sections[k].first, payloads[k]);
        }
        ErrorHandler error;
        const ViewportBytes expected = write_viewport_packet(c.kind, c.flags, c.generation, table, error);
        // Framing comes first because `total` is read right after it to size the destination
        // buffer, and write() is given a bare pointer with no length.
        ASSERT_TRUE(packet.frame(error));
        ASSERT_TRUE(error.ok());
        ASSERT_EQ(packet.total, expected.size());
        // Exactly `total` bytes are written: the guard after them stays.
        ViewportBytes written(packet.total + 64, 0xCD);
        packet.write(written.data());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin())) << c.sections.size();
        EXPECT_TRUE(std::all_of(written.begin() + ptrdiff_t(packet.total), written.end(),
                                [](uint8_t b) { return b == 0xCD; }));
        EXPECT_EQ(packet.bytes(), expected);
    }
}

// place() builds a packet around a section that already lies in the caller's storage. The payload
// has to start at byte 56, after the 32-byte header and one 24-byte table entry, so a section fits
// when its size is at most storage - 56.
TEST(ViewportPacket, OneSectionPlacedInStorageMatchesTheAssembledPacket) {
    struct Case {
        uint64_t storage;  // bytes offered (0: none)
        uint64_t size;     // of the section already in it
        uint64_t generation;
        bool placed;
    };
    // The refused cases sit on both limits: 81 bytes where 80 are left after the first 56, and 40
    // bytes of storage, which cannot hold the header and table entry even for an empty section.
    const Case cases[] = {
        {56 + 266336, 266336, 3, true},  // fills the storage
        {56 + 266336, 80, ~uint64_t(0), true},  // the first bytes of it
        {56, 0, 9, true},
        {56 + 80, 81, 1, false},  // does not fit
        {40, 0, 1, false},
        {0, 80, 1, false},
    };
    for (const Case& c : cases) {
        ViewportBytes section(c.size);
        for (size_t i = 0; i < section.size(); i++) section[i] = uint8_t(7 + 13 * i);
        // The buffer is 64 bytes longer than the size announced to the packet, so a write past the
        // announced end lands in memory the test owns and shows up in the comparisons.
        std::vector<uint8_t> storage(c.storage + 64, 0xCD);
        // The storage >= 56 test must come first: the sizes are unsigned, so 40 - 56 would wrap to
        // a huge number and the copy would run out of the buffer.
        if (c.storage >= 56 && c.size <= c.storage - 56)
            std::copy(section.begin(), section.end(), storage.begin() + 56);
        // The snapshot is taken after the payload is in position, so it serves both outcomes: a
        // refused place() must leave the whole buffer as it was, and a successful one must leave
        // what follows `total`.
        const std::vector<uint8_t> before = storage;
        ViewportPacket packet;
        packet.storage = c.storage != 0 ? storage.data() : nullptr;
        packet.storage_size = c.storage;
        EXPECT_EQ(packet.place(3, 0, c.generation, 11, c.size), c.placed) << c.storage << " " << c.size;
        EXPECT_EQ(packet.placed, c.placed);
        if (!c.placed) {
            EXPECT_EQ(storage, before);
            continue;
        }
        ErrorHandler error;
        const ViewportBytes expected = write_viewport_packet(3, 0, c.generation, {{11, &section}}, error);
        ASSERT_EQ(packet.total, expected.size());
        // The section stays in the storage and is not entered in the list, so code that looks for
        // payloads must allow for a placed packet whose `sections` is empty.
        EXPECT_TRUE(packet.sections.empty());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), storage.begin()));
        const ptrdiff_t end = ptrdiff_t(packet.total);
        EXPECT_TRUE(std::equal(storage.begin() + end, storage.end(), before.begin() + end));
    }
}

TEST(VisitedGeometries, EachNumberOnceAndNothingCarriesOver) {
    struct Case {
        uint64_t start, count;
        std::vector<uint64_t> ids;
    };
    // Start 5 and count 130 cover 5 to 134, so 4, 0 and 135 lie just outside and must still be
    // remembered correctly. 69 and 70 are 64 and 65 past the start, on the far side of a 64-bit
    // word boundary. The third case has a count one above BIT_LIMIT and uses the last number in
    // its range.
    std::vector<Case> cases = {
        {0, 0, {0, 1, 1, 0}},
        {5, 130, {5, 6, 5, 134, 135, 4, 134, 69, 69, 70, 0, 4, 133, 133}},
        {0, VisitedGeometries::BIT_LIMIT + 1, {7, 7, VisitedGeometries::BIT_LIMIT, 7, 3}},
    };
    std::mt19937_64 random(11);
    Case wide{uint64_t(1) << 40, 1000, {}};
    // Draws run from start - 10 to start + 1009 while the range ends at start + 999, so numbers
    // fall outside on both ends. 3000 draws from 1020 values also guarantee repeats.
    for (int k = 0; k < 3000; k++) wide.ids.push_back(wide.start - 10 + random() % 1020);
    cases.push_back(wide);
    // Each walk answers as a set would; a walk inside a walk too; and a later walk starts empty.
    const auto walk = [](const Case& c, const Case* inner) {
        VisitedGeometries seen(c.start, c.count);
        std::unordered_set<uint64_t> reference;
        for (size_t k = 0; k < c.ids.size(); k++) {
            EXPECT_EQ(seen.insert(c.ids[k]), reference.insert(c.ids[k]).second) << c.start << " " << k;
            // The nested set is created halfway through while the outer one is alive. The outer
            // walk then goes on against its own reference, so state shared between the two would
            // show as a wrong answer in its second half.
            if (inner && k == c.ids.size() / 2) {
                VisitedGeometries nested(inner->start, inner->count);
                std::unordered_set<uint64_t> nested_reference;
                for (uint64_t g : inner->ids) EXPECT_EQ(nested.insert(g), nested_reference.insert(g).second);
            }
        }
    };
    // Pairing the cases both ways covers a small range inside a large one and the reverse. The
    // walk without a nested one follows directly, so marks left by the earlier walks would make a
    // first insert return false.
    for (const Case& c : cases)
        for (const Case& inner : cases) {
            walk(c, &inner);
            walk(c, nullptr);
        }
}

TEST(ViewportPacket, CentreIsExact) {
    ViewportCell cell;
    cell.bounds = {{-3, 0}, {0, 1}};
    cell.bounds_valid = true;
    // The middle of -3 and 0 is -1.5 database units. Halving in integers would lose the half, and
    // 1.5 / 100000 gives the expected 1.5e-5.
    EXPECT_EQ(box_center_user_units(cell).x, -1.5e-5);
    EXPECT_EQ(box_center_user_units(cell).y, 0.5e-5);
    const int64_t big = std::numeric_limits<int64_t>::max();
    // Adding these two corners would overflow int64, yet the middle, big - 1, is representable.
    // The centre must therefore be formed without the plain integer sum.
    cell.bounds = {{big - 2, big - 2}, {big, big}};
    EXPECT_EQ(box_center_user_units(cell).x, double(big - 1) / 100000.0);
    cell.bounds_valid = false;
    EXPECT_EQ(box_center_user_units(cell).x, 0.0);
}

TEST(ViewportTransforms, GridRanges) {
    struct Case {
        double lo, hi, origin, step;
        int64_t first, last;
    };
    // Element i covers [origin + i * step, origin + i * step + 1], and touching an end of the view
    // counts. With origin 45 and step -5, element 5 covers 20 to 21 and element 7 covers 10 to 11,
    // so a view of 10 to 20 gives 5 to 7. A last below first marks an expected empty range.
    const Case cases[] = {{10, 20, 0, 5, 2, 4}, {10, 20, 0, -5, 0, -1}, {10, 20, 45, -5, 5, 7}, {6, 6, 0, 5, 1, 1}};
    for (const Case& c : cases) {
        const IndexRange r = axis_grid_range(c.lo, c.hi, c.origin, 0, 1, c.step, 10);
        EXPECT_EQ(r.empty(), c.last < c.first) << c.lo << " " << c.step;
        if (!r.empty()) {
            EXPECT_EQ(r.first, c.first);
            EXPECT_EQ(r.last, c.last);
        }
    }
    // The order of the parts matters: the reflection negates y first, then come the rotation and
    // scaling. So (0, 1) becomes (0, -1), turns to (1, 0) and doubles to (2, 0). Reflecting after
    // the rotation would give (-2, 0).
    ViewportPlacement p;
    p.rotation = 90;
    p.scaling = 2;
    p.x_reflection = true;
    const ViewportTransform t = placement_linear(p);
    EXPECT_NEAR(t.apply(1, 0).x, 0, 1e-12);
    EXPECT_NEAR(t.apply(1, 0).y, 2, 1e-12);
    EXPECT_NEAR(t.apply(0, 1).x, 2, 1e-12);
    // A transform of zeros has no inverse. This variant answers with a finite but enormous box,
    // while the _finite one returns false, so its callers must check the result before using
    // `out`.
    const DoubleBox huge = inverse_transform_box({0, 0, 0, 0, 0, 0}, {{0, 0}, {1, 1}});
    EXPECT_EQ(huge.max.x, 4.4942328371557893e307);
    DoubleBox out;
    EXPECT_FALSE(inverse_transform_box_finite({0, 0, 0, 0, 0, 0}, {{0, 0}, {1, 1}}, out));
    p = {};
    p.columns = 3;
    p.rows = 3;
    // Both steps run along the same diagonal, so the columns and rows in view cannot be found
    // separately, one per axis. A false return tells the caller that no index ranges are
    // available.
    p.column_step = {1e5, 1e5};
    p.row_step = {2e5, 2e5};
    IndexRange columns, rows;
    EXPECT_FALSE(regular_grid_ranges(p, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}, columns, rows));
    p.explicit_offsets = true;
    EXPECT_FALSE(regular_grid_ranges(p, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}, columns, rows));
}

TEST(ViewportQueryMaths, DensityHelpers) {
    // 5 is halfway through 0 to 10, which is bin 2 of 4. The upper end would compute to bin 4, one
    // past the last, and has to be held at 3.
    EXPECT_EQ(grid_bin_index(5, 0, 10, 4), 2u);
    EXPECT_EQ(grid_bin_index(10, 0, 10, 4), 3u);
    EXPECT_EQ(grid_bin_index(3, 0, 10, 1), 0u);
    // The result equals the sum of max(0, 10 - 3i) for i from 0 to 4: 10 + 7 + 4 + 1 + 0 = 22. The
    // last term would be negative without the cut at zero.
    EXPECT_DOUBLE_EQ(ramp_sum(10, 0, 3, 5), 22);
    // Three intervals of length 2 start at 1, 5 and 9. Within 0 to 10 they contribute 2 + 2 + 1 =
    // 5, the last being cut at 10. The next line lists the same intervals from the far end with a
    // negative step and must agree.
    EXPECT_DOUBLE_EQ(periodic_overlap_length(0, 10, 1, 2, 4, 3), 5);
    EXPECT_DOUBLE_EQ(periodic_overlap_length(0, 10, 9, 2, -4, 3), 5);
    // The second box covers half of the first, so 100 scales to 50, which fits a budget of exactly
    // 50 but not 49.
    EXPECT_TRUE(budget_fits({{0, 0}, {10, 10}}, {{0, 0}, {5, 10}}, 100, 50));
    EXPECT_FALSE(budget_fits({{0, 0}, {10, 10}}, {{0, 0}, {5, 10}}, 100, 49));
}

TEST(ViewportVisibility, StateAndMask) {
    // 0 places 1 and 2; 1 places 3; 2 places 3.
    auto scene = hierarchy({{1, 2}, {3}, {3}, {}});
    ViewportVisibility visibility;
    visibility.hidden_cells = {3};
    // A reference path is a list of placement numbers starting from the top. Placement 0 leads
    // into cell 1 and placement 2 is cell 1's placement of cell 3, so {0, 2} is a valid chain.
    visibility.hidden_references = {{0}, {0, 2}};
    ViewportVisibilityState state;
    ErrorHandler error;
    ASSERT_TRUE(scene->build_visibility(visibility, state, error)) << error.message;
    // Hiding cell 3 marks the cell itself and its ancestors, here all four cells, which tells a
    // traversal where something hidden may lie further down.
    for (uint64_t c = 0; c < 4; c++) EXPECT_TRUE(state.hidden_below.test(c)) << c;
    // The two paths share their first step, so they need a root, a node for {0} and one for {0,
    // 2}. No path goes through placement 1, hence no child node for it.
    EXPECT_EQ(state.path_nodes.size(), 3u);
    EXPECT_TRUE(state.node_hidden(state.child_node(0, 0)));
    EXPECT_EQ(state.child_node(0, 1), VIEWPORT_NPOS);

    const auto fails = [&](ViewportVisibility v, const char* message) {
        ViewportVisibilityState s;
        ErrorHandler e;
        EXPECT_FALSE(scene->build_visibility(v, s, e));
        EXPECT_EQ(e.message, message);
    };
    fails({{4}, {}}, "Viewport visibility contains an invalid cell ID.");
    // Placement 2 exists but belongs to cell 1, so it cannot be the first step of a path. Being a
    // valid index is not enough; each step must start in the cell the previous one reached.
    fails({{}, {{2}}}, "Viewport visibility contains an invalid reference path.");
    fails({{}, {{}}}, "Viewport visibility contains an empty reference path.");
    auto cyclic = hierarchy({{1}, {0}});
    ViewportVisibilityState s;
    ErrorHandler e;
    // With nothing hidden the build succeeds even on a cyclic hierarchy. The cycle becomes an
    // error once a hidden cell has to be passed up to its ancestors.
    EXPECT_TRUE(cyclic->build_visibility({{}, {}}, s, e));
    EXPECT_FALSE(cyclic->build_visibility({{1}, {}}, s, e));
    EXPECT_EQ(e.message, "Viewport visibility cannot traverse a cyclic hierarchy.");

    scene->layers.resize(3);
    scene->layers[1].layer = {1, 0};
    scene->layers[2].layer = {5, 7};
    // Keys carry the first layer number in the low 32 bits and the second in the high 32, while
    // the mask is indexed by position in the layer table. {5, 7} therefore sets bit 2. The
    // repeated 1 is harmless and 99, which matches no entry, is ignored.
    const ViewportBits mask = hidden_layer_mask(*scene, {1, 1, 5 | uint64_t(7) << 32, 99});
    EXPECT_FALSE(mask.test(0));
    EXPECT_TRUE(mask.test(1));
    EXPECT_TRUE(mask.test(2));
}

TEST(ViewportVisibility, FirstVisibleLayerOfADeepChain) {
    // A chain of 200000 cells makes a search with one stack frame per cell likely to exhaust the
    // stack, so the search has to cope with depth by other means.
    std::vector<std::vector<uint64_t>> children(200000);
    for (uint64_t c = 0; c + 1 < children.size(); c++) children[c] = {c + 1};
    auto scene = hierarchy(children);
    scene->layers.resize(2);
    scene->cell_layer_lists.back() = {1};
    // In the memo -2 stands for not yet computed, while -1 is a computed answer meaning no visible
    // layer. The memo needs one entry per cell, and the check at cell 100000 shows that cells
    // along the way are filled too.
    std::vector<int64_t> memo(children.size(), -2);
    ViewportBits mask;
    mask.reset(2);
    EXPECT_EQ(scene->first_visible_layer(0, mask, memo), 1);
    EXPECT_EQ(memo[100000], 1);
    mask.set(1);
    // Memo entries hold for one mask. Without this refill the second search would return the
    // answer found before layer 1 was hidden.
    std::fill(memo.begin(), memo.end(), -2);
    EXPECT_EQ(scene->first_visible_layer(0, mask, memo), -1);
}

TEST(ViewportAtlas, PlanRejectsCyclesAndLargeCells) {
    // 0 top; 1 places 2; 2 places 1 (a cycle); 3 a leaf; 4 places 3 once.
    auto scene = hierarchy({{1, 4}, {2}, {1}, {}, {3}});
    const AtlasRecipePlan plan = atlas_recipe_plan(*scene);
    const bool expected[] = {false, false, false, true, true};
    for (int c = 0; c < 5; c++) EXPECT_EQ(plan.cells[c].planned, expected[c]) << c;
    EXPECT_EQ(plan.cells[4].count, 1u);
    EXPECT_EQ(plan.placements, (std::vector<uint64_t>{4}));
    // Two calls must return the same cached plan, not two equal ones, since the returned handles
    // themselves are compared.
    EXPECT_EQ(scene->cached_atlas_plan(), scene->cached_atlas_plan());

    // 4097 placements are too many for cell 1 to be planned. The leaf it places keeps its plan, so
    // a refusal does not spread down to children.
    std::vector<uint64_t> many(4097, 2);
    auto wide = hierarchy({{1}, many, {}});
    const AtlasRecipePlan rejected = atlas_recipe_plan(*wide);
    EXPECT_FALSE(rejected.cells[1].planned);
    EXPECT_TRUE(rejected.cells[2].planned);
}

TEST(ViewportAtlas, FailuresInMemoryAreReported) {
    // Cell 1 places cell 2 at an explicit offset whose origin leaves int64.
    auto scene = hierarchy({{1}, {2}, {}});
    // Placement 0 is the top cell's, so the one to alter is placement 1, in cell 1. Its origin of
    // 1 plus an offset at the int64 maximum is one more than the type can hold, and this must end
    // in an error and an empty section.
    ViewportPlacement& p = scene->placements[1];
    p.explicit_offsets = true;
    p.origin = {1, 0};
    p.offset_range = {0, 1};
    scene->placement_offsets = {{std::numeric_limits<int64_t>::max(), 0}};
    ErrorHandler error;
    EXPECT_TRUE(write_atlas_section(*scene, error).empty());
    EXPECT_EQ(error.message, "Viewport atlas placement exceeds the packet limit.");
    ErrorHandler assets_error;
    EXPECT_TRUE(scene->assets(0, assets_error).empty());
    EXPECT_FALSE(assets_error.ok());
}

TEST(ViewportAssets, LayerOutsideTheTableIsAnError) {
    auto scene = hierarchy({{}});
    // The helper leaves the layer table empty, so layer 3 has no entry to refer to. The cell is
    // otherwise given a slot and a one-record range, so that its geometry is looked at.
    scene->cells[0].geometry_slot = 0;
    scene->cells[0].geometry_range = {0, 1};
    ViewportGeometry g;
    g.layer = 3;
    scene->geometry_records = {g};
    ErrorHandler error;
    EXPECT_TRUE(scene->assets(0, error).empty());
    EXPECT_EQ(error.message, "Viewport scene sidecar validation failed.");
}

namespace {

// A flat top cell over (0, 0)-(30, 20) with a 300 x 200 direct field on layers 0 (red, alpha 128) and 2
// (blue, alpha 255): mostly small counts, some fractional and some large densities, and empty patches.
std::unique_ptr<ViewportScene> field_scene() {
    auto scene = std::make_unique<ViewportScene>();
    scene->cells.resize(1);
    scene->cell_layer_lists.resize(1);
    scene->layers.resize(3);
    // Layer numbers start at 1 while table positions start at 0, so hiding key 3 hides position 2,
    // the blue plane. Position 1 has no plane in the field, which keeps plane numbers and layer
    // positions from being interchangeable.
    for (uint32_t k = 0; k < 3; k++) scene->layers[k].layer = {k + 1, 0};
    scene->layers[0].color = {255, 0, 0, 128};
    scene->layers[1].color = {0, 255, 0, 255};
    scene->layers[2].color = {0, 0, 255, 255};
    auto field = make_direct_field();
    field->bounds = {{0, 0}, {3000000, 2000000}};
    field->width = 300;
    field->height = 200;
    field->planes = {0, 2};
    std::mt19937 random(7);
    // Values are stored plane by plane, then row by row, so value 60000 is the first cell of the
    // second plane. Taking y modulo 200 drops the plane, which puts the empty 20 x 20 patches at
    // the same places in both planes.
    for (uint64_t k = 0; k < 2 * 300 * 200; k++) {
        const uint32_t v = random() % 100;
        const uint64_t x = k % 300, y = k / 300 % 200;
        float d = v < 40 ? 0.0f : v < 90 ? float(v % 6) : v < 97 ? float(v) * 0.37f : 300.0f + float(v);
        if ((x / 20 + y / 20) % 5 == 0) d = 0;
        field->values.push_back(d);
    }
    scene->direct_field = field;
    return scene;
}

// The raster of the section's size as described: every grid cell composited on its own and added, weighted
// by its overlap, straight into the pixels it meets.
std::vector<uint8_t> field_pixels(const ViewportScene& scene, const DoubleBox& q, const ViewportBits& hidden,
                                  uint64_t M, uint64_t N) {
    const ViewportDirectField& f = *scene.direct_field;
    const double W = f.width, H = f.height;
    const double fx0 = double(f.bounds.min.x), fx1 = double(f.bounds.max.x);
    const double fy0 = double(f.bounds.min.y), fy1 = double(f.bounds.max.y);
    const auto grid = [](double v, double lo, double hi, double n) {
        return std::clamp((v * 100000.0 - lo) * n / (hi - lo), 0.0, n);
    };
    // Converts the view to grid coordinates, cut to the field. In x, 12.03 becomes 1203000 * 300 /
    // 3000000 = 120.3 cells. A view reaching past a field edge takes 0 or W directly, so the edge
    // does not pick up rounding from the conversion.
    const double ua = fx0 * 1e-5 >= q.min.x ? 0 : grid(std::max(fx0 * 1e-5, q.min.x), fx0, fx1, W);
    const double ub = q.max.x >= fx1 * 1e-5 ? W : grid(std::min(fx1 * 1e-5, q.max.x), fx0, fx1, W);
    const double va = fy0 * 1e-5 >= q.min.y ? 0 : grid(std::max(fy0 * 1e-5, q.min.y), fy0, fy1, H);
    const double vb = q.max.y >= fy1 * 1e-5 ? H : grid(std::min(fy1 * 1e-5, q.max.y), fy0, fy1, H);
    const double sx = (ub - ua) / double(M), sy = (vb - va) / double(N);
    std::vector<double> acc(4 * M * N, 0.0);
    // The upper limit on the start keeps the first row at or below the last valid one when the
    // view begins exactly on the field's far edge. The end is rounded up so that partly covered
    // cells take part.
    for (double y = std::min(std::floor(va), H - 1); y < std::min(std::ceil(vb), H); y++) {
        for (double x = std::min(std::floor(ua), W - 1); x < std::min(std::ceil(ub), W); x++) {
            double c[4] = {0, 0, 0, 0};
            for (uint64_t k = 0; k < f.planes.size(); k++) {
                const uint32_t L = f.planes[k];
                if (hidden.test(L)) continue;
                const double d = f.values[uint64_t((double(k) * H + y) * W + x)], o = scene.layers[L].color[3] / 255.0;
                // Stacking d shapes of opacity o covers 1 - (1 - o)^d; for o = 128/255 and d = 2
                // that is about 0.752. expm1 and log1p keep precision when the result is small.
                // Zero density is handled first, as 0 times the infinite logarithm at o = 1 would
                // be NaN.
                const double cover = !(d > 0) || !(o > 0) ? 0.0 : o >= 1 ? 1.0 : -std::expm1(d * std::log1p(-o));
                // Colours are premultiplied by coverage, and a later plane is laid over the
                // earlier ones, so the order of `planes` affects the result.
                for (int ch = 0; ch < 3; ch++) c[ch] = scene.layers[L].color[ch] / 255.0 * cover + c[ch] * (1 - cover);
                c[3] = c[3] * (1 - cover) + cover;
            }
            const double xl = std::max(x, ua), xh = std::min(x + 1, ub), yl = std::max(y, va), yh = std::min(y + 1, vb);
            // Finds the pixels this grid cell meets. Rounding up and subtracting one leaves out a
            // pixel that merely begins at the cell's right edge: at 3 cells per pixel, cell 2 ends
            // at 3, and ceil(3 / 3) - 1 = 0 keeps it in pixel 0. The limits guard against rounding
            // past the last pixel.
            const double i0 = std::min(std::floor((xl - ua) / sx), double(M - 1));
            const double i1 = std::min(std::max(std::ceil((xh - ua) / sx) - 1, 0.0), double(M - 1));
            const double j0 = std::min(std::floor((yl - va) / sy), double(N - 1));
            const double j1 = std::min(std::max(std::ceil((yh - va) / sy) - 1, 0.0), double(N - 1));
            for (double j = j0; j <= j1; j++)
                for (double i = i0; i <= i1; i++) {
                    // The weight is the overlap length in grid units. It is held at zero because
                    // rounding may place a cell in a neighbouring pixel's range that it does not
                    // really reach.
                    const double wx = std::max(0.0, std::min(ua + (i + 1) * sx, xh) - std::max(ua + i * sx, xl));
                    const double wy = std::max(0.0, std::min(va + (j + 1) * sy, yh) - std::max(va + j * sy, yl));
                    for (int ch = 0; ch < 4; ch++) acc[uint64_t(4 * (j * double(M) + i)) + ch] += wx * wy * c[ch];
                }
        }
    }
    std::vector<uint8_t> bytes;
    // sx * sy is a pixel's area in grid cells, so the division turns the weighted sum into a mean
    // before it is scaled to a byte.
    for (double v : acc) bytes.push_back(uint8_t(std::clamp(std::round(v / (sx * sy) * 255.0), 0.0, 255.0)));
    return bytes;
}

// One view of the field. The box is in user units, and `hidden` holds layer keys, not table
// positions: 1 hides the translucent red plane and 3 the opaque blue one.
struct FieldCase {
    const char* name;
    DoubleBox box;
    double width, height;
    std::vector<uint64_t> hidden;
    bool blank = false;  // every plane hidden
};

class DirectFieldRaster : public ::testing::TestWithParam<FieldCase> {};

}  // namespace

TEST_P(DirectFieldRaster, PixelsAreTheOverlapWeightedMeansOfTheCells) {
    const FieldCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const auto scene = field_scene();
    ViewportVisibilityState visibility;
    ViewportQueryState state(*scene, nullptr, visibility, c.box, 1000, 0, c.width, c.height, 1, c.hidden);
    ViewportBytes out;
    ASSERT_TRUE(write_direct_field_section(state, 4u << 20, out));
    // The raster size is read from the section, at bytes 32 and 36, instead of being assumed, and
    // the reference is drawn at that same size. Pixels follow from byte 48, four bytes each.
    uint32_t M = 0, N = 0;
    std::memcpy(&M, &out[32], 4);
    std::memcpy(&N, &out[36], 4);
    ASSERT_EQ(out.size(), 48 + 4 * uint64_t(M) * N);
    const std::vector<uint8_t> expected = field_pixels(*scene, c.box, state.hidden_layer_mask, M, N);
    uint64_t exact = 0, shown = 0;
    for (uint64_t k = 0; k < expected.size(); k++) {
        ASSERT_LE(std::abs(int(out[48 + k]) - int(expected[k])), 1) << k;
        exact += out[48 + k] == expected[k];
        // Counts alpha bytes that are not zero, as alpha is the fourth byte of a pixel. Without
        // this an all-empty raster could match an all-empty reference and the case would prove
        // nothing.
        shown += k % 4 == 3 && expected[k] != 0;
    }
    // Sums taken in another order round differently only where a byte lies on a half.
    EXPECT_GE(double(exact), 0.999 * double(expected.size()));
    if (c.blank) {
        EXPECT_EQ(shown, 0u);
    } else {
        EXPECT_GT(shown, expected.size() / 16);  // a quarter of the pixels
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectFieldRaster,
    ::testing::Values(FieldCase{"whole_field", {{-1, -1}, {31, 21}}, 100, 80, {}},
                      FieldCase{"pixels_within_cells", {{12.03, 7.01}, {12.55, 7.4}}, 64, 48, {}},
                      FieldCase{"clipped_by_the_field", {{20.5, -3}, {40, 12.2}}, 640, 480, {}},
                      FieldCase{"one_translucent_plane", {{-1, -1}, {31, 21}}, 333, 222, {3}},
                      FieldCase{"one_opaque_plane", {{3.3, 2.2}, {17.9, 14.1}}, 1920, 1080, {1}},
                      FieldCase{"no_visible_plane", {{-1, -1}, {31, 21}}, 100, 80, {1, 3}, true}));

namespace {

// Two layers and four cells: a top cell, a leaf cell on each layer (the first 200000 x 100000) and a cell
// without a layer; three explicit offsets.
std::unique_ptr<ViewportScene> two_layer_lattice() {
    auto scene = std::make_unique<ViewportScene>();
    scene->layers.resize(2);
    scene->layers[0].layer = {1, 0};
    scene->layers[0].color = {200, 0, 0, 255};
    scene->layers[1].layer = {2, 0};
    scene->layers[1].color = {0, 0, 200, 128};
    scene->cells.resize(4);
    scene->cell_layer_lists = {{}, {0}, {1}, {}};
    scene->cells[1].bounds = {{0, 0}, {200000, 100000}};
    scene->placement_offsets = {{0, 0}, {300000, 0}, {0, 700000}};
    return scene;
}

// How often a lattice's arrays vary: 1 + k % columns columns, a fractional column step where
// k % fractional == 5, the explicit offsets where k % offsets == 9.
struct LatticeCycles {
    uint64_t columns, fractional, offsets;
};

// Array k of a lattice at `origin`: 1 + k % 3 rows, steps of 400000 by 300000, the columns' reversed where
// k % 7 == 3 and the rows' where k % 13 == 6.
ViewportPlacement lattice_placement(uint64_t k, IntPoint origin, LatticeCycles cycles) {
    ViewportPlacement p;
    p.columns = 1 + uint32_t(k % cycles.columns);
    p.rows = 1 + uint32_t(k % 3);
    p.origin = origin;
    p.grid_origin = {double(p.origin.x), double(p.origin.y)};
    // Reversal is tested first and wins where both cycles meet: with a fractional cycle of 11,
    // array 38 has 38 % 7 = 3 and 38 % 11 = 5, and gets -400000.
    const double step = k % 7 == 3 ? -400000.0 : k % cycles.fractional == 5 ? 333333.5 : 400000.0;
    p.column_step = {step, 0};
    p.row_step = {0, k % 13 == 6 ? -300000.0 : 300000.0};
    if (k % cycles.offsets == 9) {
        p.explicit_offsets = true;
        p.offset_range = {0, 3};
    }
    return p;
}

// A top cell of 40 x 40 placements of two leaf cells (each with a geometry slot): integral axis grids with
// positive and negative steps, single rows and columns, fractional steps, rotated and explicit-offset
// placements, so that the bins list some placements and leave others to every view. The top cell's
// placements follow those of a cell it does not place.
std::unique_ptr<ViewportScene> placement_lattice() {
    auto scene = two_layer_lattice();
    scene->cells[2].bounds = {{-50000, -50000}, {50000, 150000}};
    for (uint64_t c : {1, 2}) {
        scene->cells[c].bounds_valid = true;
        scene->cells[c].geometry_slot = int64_t(c - 1);
        scene->cells[c].effective_instance_count = 1;
    }
    // These three belong to cell 3 and come first, so the top cell's array k is scene placement k
    // + 3. An index that mixed up positions within the cell and within the scene would pick the
    // wrong placements.
    for (int64_t k = 0; k < 3; k++) {
        ViewportPlacement p;
        p.child_cell = 1;
        p.origin = {k * 1000, 0};
        p.grid_origin = {double(p.origin.x), 0.0};
        scene->placements.push_back(p);
    }
    scene->cells[3].placement_range = {0, 3};
    for (uint64_t k = 0; k < 1600; k++) {
        // Arrays stand 50 user units apart, 40 to a row; array 41 has its origin at (50, 50). The
        // widest array spans about 20 units, so neighbours stay apart and a small view can meet
        // just a few.
        ViewportPlacement p = lattice_placement(k, {int64_t(k % 40) * 5000000, int64_t(k / 40) * 5000000},
                                                {5, 11, 19});
        p.child_cell = 1 + k % 2;
        if (k % 17 == 8) p.rotation = 90;
        scene->placements.push_back(p);
    }
    scene->cells[0].placement_range = {3, 1600};
    scene->cells[0].bounds = {{-6000000, -6000000}, {206000000, 206000000}};
    scene->cells[0].bounds_valid = true;
    scene->cells[0].effective_instance_count = 20000;
    scene->top_cell = 0;
    return scene;
}

// A view in user units with its image size, smallest cell size in pixels and instance budget,
// passed on to the query state. The first three numbers are zero in the cases that are not about
// pixels.
struct LatticeView {
    const char* name;
    DoubleBox box;
    double width, height, min_cell_pixels;
    uint64_t max_instances;
};

class QueryPlacementBins : public ::testing::TestWithParam<LatticeView> {};

// One regular array given by its own numbers rather than through a scene. Steps are along the axes
// before rotation, and `child` is the placed cell's box in database units.
struct ArrayCase {
    const char* name;
    DoublePoint origin, steps;  // database units
    uint32_t columns, rows;
    IntBox child;
    double rotation = 0;
};

class QueryPlacementBox : public ::testing::TestWithParam<ArrayCase> {};

}  // namespace

// Views that miss an array's box, however closely, leave its visible columns or rows empty.
TEST_P(QueryPlacementBox, ViewsMissingTheBoxSeeNoElement) {
    const ArrayCase& c = GetParam();
    SCOPED_TRACE(c.name);
    ViewportPlacement P;
    P.columns = c.columns;
    P.rows = c.rows;
    P.grid_origin = c.origin;
    P.origin = {int64_t(c.origin.x), int64_t(c.origin.y)};
    P.column_step = {c.steps.x, 0};
    P.row_step = {0, c.steps.y};
    P.rotation = c.rotation;
    ViewportCell child;
    child.bounds = c.child;
    child.bounds_valid = true;
    DoubleBox box;
    ASSERT_EQ(query_placement_box(P, child, box), ViewportPlacementBins::Reach::box);
    const DoubleBox Sl = transform_box(user_box(child.bounds), placement_linear(P));
    std::mt19937_64 random(11);
    // Moves an edge by 1 to 1000 times a power of two from 1 down to 2^-59, scaled by the box's
    // size. The distances thus run from far away to less than the rounding of the coordinates.
    const auto near = [&](double edge, double scale) {
        const double d = std::ldexp(double(random() % 1000 + 1), -int(random() % 60)) * scale;
        return random() % 2 ? edge + d : edge - d;
    };
    uint64_t missed = 0, close = 0;
    for (int k = 0; k < 20000; k++) {
        const double w = box.max.x - box.min.x + 1, h = box.max.y - box.min.y + 1;
        DoubleBox view;
        // A view ending near one of the box's sides, on either side of it, spanning the other axis.
        const int side = int(random() % 4);
        const double a = near(side == 0 ? box.min.x : side == 1 ? box.max.x : side == 2 ? box.min.y : box.max.y,
                              side < 2 ? w : h);
        const double span = std::ldexp(1.0, int(random() % 20)) * (side < 2 ? w : h);
        if (side == 0) view = {{a - span, box.min.y - 1}, {a, box.max.y + 1}};
        if (side == 1) view = {{a, box.min.y - 1}, {a + span, box.max.y + 1}};
        if (side == 2) view = {{box.min.x - 1, a - span}, {box.max.x + 1, a}};
        if (side == 3) view = {{box.min.x - 1, a}, {box.max.x + 1, a + span}};
        // Views that meet the box are passed over, because the box may be larger than the elements
        // and nothing follows from a meeting. The counts checked after the loop make sure enough
        // views missed it, and enough of them narrowly.
        if (boxes_meet(view, box)) continue;
        missed++;
        IndexRange columns, rows;
        ASSERT_TRUE(regular_grid_ranges(P, view, Sl, columns, rows));
        ASSERT_TRUE(columns.empty() || rows.empty()) << k;
        close += std::min({std::fabs(view.max.x - box.min.x), std::fabs(view.min.x - box.max.x),
                           std::fabs(view.max.y - box.min.y), std::fabs(view.min.y - box.max.y)}) < 1e-6 * w;
    }
    EXPECT_GT(missed, 5000u);
    EXPECT_GT(close, 500u);
}

// The case far from the origin is the hard one for rounding: 4e15 database units are 4e10 user
// units, where neighbouring doubles are about 7.6e-6 apart, or three quarters of a database unit.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryPlacementBox,
    ::testing::Values(ArrayCase{"plain", {0, 0}, {400000, 300000}, 8, 8, {{0, 0}, {200000, 100000}}},
                      ArrayCase{"reversed_steps", {1e7, -3e6}, {-400000, -300000}, 5, 7, {{-50000, -50000}, {50000, 150000}}},
                      ArrayCase{"one_row", {123456, 0}, {1000, 0}, 1000, 1, {{0, 0}, {900, 900}}},
                      ArrayCase{"one_element", {-5e5, 7e5}, {0, 0}, 1, 1, {{0, 0}, {3, 3}}},
                      ArrayCase{"far_from_the_origin", {4e15, -4e15}, {100000, 100000}, 100, 100, {{0, 0}, {200000, 200000}}},
                      ArrayCase{"rotated", {3e6, 1e6}, {700000, 500000}, 9, 4, {{-10000, 0}, {300000, 50000}}, 90}));

// A view through the bins gives what a walk over every placement gives.
TEST_P(QueryPlacementBins, ViewsGiveWhatTheFullWalkGives) {
    const LatticeView& v = GetParam();
    SCOPED_TRACE(v.name);
    const auto scene = placement_lattice();
    const auto bins = scene->cached_query_placement_index();
    ASSERT_TRUE(bins);
    ASSERT_TRUE(bins->find(0));
    ViewportVisibilityState visibility;
    // Both traversals take the same arguments and differ in the index pointer alone; null gives
    // the full walk. The state is handed a raw pointer, so `bins` has to stay alive as long as the
    // states are used.
    const auto run = [&](const ViewportPlacementBins* index) {
        auto state = std::make_unique<ViewportQueryState>(*scene, nullptr, visibility, v.box, v.max_instances, 0,
                                                          v.width, v.height, v.min_cell_pixels,
                                                          std::vector<uint64_t>{});
        state->placement_bins = index;
        state->traverse();
        return state;
    };
    const auto full = run(nullptr), binned = run(bins.get());
    EXPECT_EQ(binned->represented_count, full->represented_count);
    EXPECT_EQ(binned->atlas_instance_count, full->atlas_instance_count);
    const auto slots = binned->atlas_slots_in_order(), full_slots = full->atlas_slots_in_order();
    ASSERT_EQ(slots.size(), full_slots.size());
    for (uint64_t s = 0; s < slots.size(); s++) {
        EXPECT_EQ(slots[s]->slot, full_slots[s]->slot);
        ASSERT_EQ(slots[s]->transforms.size(), full_slots[s]->transforms.size());
        for (uint64_t k = 0; k < slots[s]->transforms.size(); k++) {
            const ViewportTransform &a = slots[s]->transforms[k], &b = full_slots[s]->transforms[k];
            // Exact equality is intended: the bins choose which placements to look at, and must
            // not change how a transform is computed or the order in which transforms are
            // appended.
            EXPECT_TRUE(a.tx == b.tx && a.ty == b.ty && a.a == b.a && a.b == b.b) << s << " " << k;
        }
    }
    ASSERT_EQ(binned->cell_boxes.size(), full->cell_boxes.size());
    for (uint64_t k = 0; k < full->cell_boxes.size(); k++) {
        EXPECT_EQ(binned->cell_boxes[k].cell, full->cell_boxes[k].cell);
        EXPECT_TRUE(binned->cell_boxes[k].box == full->cell_boxes[k].box) << k;
    }
    EXPECT_EQ(binned->density_pixels, full->density_pixels);
    // The view shows something, and a small one lists few placements.
    EXPECT_GT(full->represented_count, 0u);
}

// Several views sit on exact edges. Array 0 is a single 2 x 1 element at the origin, so a view
// starting at (2, 1) touches its corner. Array 3 starts at x = 150 with four columns stepping by
// -4 and a child reaching 0.5 to the left, so its box begins at 150 - 12 - 0.5 = 137.5, where that
// view ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryPlacementBins,
    ::testing::Values(LatticeView{"whole", {{-100, -100}, {2200, 2200}}, 0, 0, 0, 200000},
                      LatticeView{"corner", {{-3, -3}, {20, 12}}, 0, 0, 0, 200000},
                      LatticeView{"middle", {{601.5, 701.1}, {640.2, 751.9}}, 0, 0, 0, 200000},
                      LatticeView{"edges_touching", {{54, 51}, {100, 100}}, 0, 0, 0, 200000},
                      LatticeView{"touching_a_corner", {{2, 1}, {3, 3}}, 0, 0, 0, 200000},
                      LatticeView{"just_within_a_corner", {{1.9995, 0.9995}, {3, 3}}, 0, 0, 0, 200000},
                      LatticeView{"touching_a_reversed_array", {{130, 0}, {137.5, 1}}, 0, 0, 0, 200000},
                      LatticeView{"within_one_array", {{1001.2, 1000.5}, {1002.9, 1001.1}}, 0, 0, 0, 200000},
                      LatticeView{"over_budget", {{300, 300}, {900, 800}}, 0, 0, 0, 50},
                      LatticeView{"pixels", {{400, 100}, {800, 400}}, 1920, 1080, 1, 200000},
                      LatticeView{"dense_pixels", {{0, 0}, {2000, 2000}}, 256, 256, 4, 200000}));

namespace {

// A top cell of 82,000 small arrays on a 300-wide lattice crossing the origin, enough for the box list to
// fill at zoom-out: first 70,000 of a 3 x 2 cell (some of a cell without a layer), then 12,000 of a 2 x 1
// cell with its corner at its origin, in alternate runs of 64 at scale 1 and 2, some rotated. Integral grids
// with positive and negative steps, scaled ones, fractional steps and explicit offsets.
std::unique_ptr<ViewportScene> run_lattice() {
    auto scene = two_layer_lattice();
    scene->cells[2].bounds = {{-50000, -50000}, {250000, 150000}};
    scene->cells[3].bounds = {{10000, 10000}, {60000, 40000}};
    for (uint64_t c : {1, 2, 3}) {
        scene->cells[c].bounds_valid = true;
        // The three cells count 1, 2 and 3 instances, so a run credited to the wrong cell would
        // change the represented count.
        scene->cells[c].effective_instance_count = c;
    }
    const uint64_t count = 82000, head = 70000;
    // Array k has its origin at ((k % 300 - 100) * 60, (k / 300 - 50) * 60) user units. Array 0 is
    // therefore at (-6000, -3000), which is where one of the views below begins.
    for (uint64_t k = 0; k < count; k++) {
        ViewportPlacement p = lattice_placement(
            k, {(int64_t(k % 300) - 100) * 6000000, (int64_t(k / 300) - 50) * 6000000}, {4, 97, 89});
        p.child_cell = k >= head ? 1 : k % 29 == 7 ? 3 : 2;
        if (k % 17 == 8 && k >= head) p.rotation = 90;
        // From array 70000 on, the scale changes every 64 arrays, so stretches of like placements
        // end at regular points. Before that, one array in 53 is scaled and interrupts its
        // neighbours.
        if (k >= head ? k / 64 % 2 == 1 : k % 53 == 4) p.scaling = 2;
        scene->placements.push_back(p);
    }
    scene->cells[0].placement_range = {0, count};
    scene->cells[0].bounds = {{-700000000, -400000000}, {1300000000, 1400000000}};
    scene->cells[0].bounds_valid = true;
    scene->cells[0].effective_instance_count = 300000;
    scene->top_cell = 0;
    return scene;
}

struct RunView {
    const char* name;
    DoubleBox box;
    double width, height, min_cell_pixels;
    bool planned;     // with the atlas plan (level 1 and 2 grids as blocks)
    bool runs_taken;  // the view reaches the runs
};

class QueryPlacementRuns : public ::testing::TestWithParam<RunView> {};

}  // namespace

// Placements taken a run at a time give the counts, boxes, blocks and density pixels of the walk over each.
TEST_P(QueryPlacementRuns, ViewsGiveWhatTheFullWalkGives) {
    const RunView& v = GetParam();
    SCOPED_TRACE(v.name);
    // The scene is built once and shared by the parameter cases, as it holds 82000 placements. It
    // must stay unmodified, or one case would affect the next.
    static const auto scene = run_lattice();
    const auto runs = scene->cached_query_placement_runs();
    ASSERT_TRUE(runs);
    ASSERT_TRUE(runs->find(0));
    const auto plan = scene->cached_atlas_plan();
    ViewportVisibilityState visibility;
    const auto walk = [&](const ViewportPlacementRuns* index) {
        auto state = std::make_unique<ViewportQueryState>(*scene, v.planned ? plan.get() : nullptr, visibility, v.box,
                                                          200000, 0, v.width, v.height, v.min_cell_pixels,
                                                          std::vector<uint64_t>{});
        state->placement_runs = index;
        state->traverse();
        return state;
    };
    const auto full = walk(nullptr), taken = walk(runs.get());
    EXPECT_EQ(full->run_placements, 0u);
    // Equal results alone would also come from a traversal that never used the runs. The counter
    // shows that they were used where expected, and that the views marked false left them alone.
    if (v.runs_taken) {
        EXPECT_GT(taken->run_placements, 1000u);
    } else {
        EXPECT_EQ(taken->run_placements, 0u);
    }
    EXPECT_EQ(taken->represented_count, full->represented_count);
    ASSERT_EQ(taken->cell_boxes.size(), full->cell_boxes.size());
    for (uint64_t k = 0; k < full->cell_boxes.size(); k++) {
        EXPECT_EQ(taken->cell_boxes[k].cell, full->cell_boxes[k].cell) << k;
        // Bit for bit: the packet carries the doubles.
        EXPECT_EQ(std::memcmp(&taken->cell_boxes[k].box, &full->cell_boxes[k].box, sizeof(DoubleBox)), 0) << k;
    }
    EXPECT_EQ(taken->atlas_proxies.size(), full->atlas_proxies.size());
    ASSERT_EQ(taken->atlas_blocks.size(), full->atlas_blocks.size());
    for (uint64_t k = 0; k < full->atlas_blocks.size(); k++)
        EXPECT_EQ(taken->atlas_blocks[k].cell, full->atlas_blocks[k].cell) << k;
    EXPECT_EQ(taken->density_pixels, full->density_pixels);
    EXPECT_GT(full->represented_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryPlacementRuns,
    ::testing::Values(
        RunView{"whole", {{-6100, -3100}, {12100, 13100}}, 1920, 1080, 1, true, true},
        RunView{"whole_without_plan", {{-6100, -3100}, {12100, 13100}}, 1920, 1080, 1, false, true},
        RunView{"far_out", {{-60000, -60000}, {60000, 60000}}, 1920, 1080, 1, true, true},
        RunView{"small_image", {{-6100, -3100}, {12100, 13100}}, 256, 256, 1, true, true},
        RunView{"paint_left_after_the_boxes", {{-6100, -3100}, {12100, 13100}}, 2880, 1620, 1, false, true},
        RunView{"edges_through_arrays", {{-5999.3, -2998.1}, {11940.7, 12961.3}}, 1920, 1080, 1, true, true},
        RunView{"edges_on_array_corners", {{-6000, -3000}, {11942, 12961}}, 1920, 1080, 1, true, true},
        RunView{"mostly_level_two", {{-6100, -3100}, {12100, 13100}}, 7680, 4320, 1, true, false},
        RunView{"part_of_the_lattice", {{-1000, -1000}, {3000, 2000}}, 1920, 1080, 1, true, false}));

namespace {

// One cell placing a leaf 200 x 200 times on a 10-unit lattice (single elements), every 37th placement with
// explicit offsets (looked at by every view).
std::unique_ptr<ViewportScene> binned_lattice() {
    auto scene = std::make_unique<ViewportScene>();
    scene->layers.resize(1);
    scene->cells.resize(2);
    scene->cell_layer_lists = {{}, {0}};
    scene->cells[1].bounds = {{0, 0}, {300000, 200000}};
    scene->cells[1].bounds_valid = true;
    scene->cells[1].effective_instance_count = 1;
    scene->placement_offsets = {{0, 0}, {500000, 0}};
    for (uint64_t k = 0; k < 40000; k++) {
        ViewportPlacement p;
        p.child_cell = 1;
        p.columns = p.rows = 1;
        p.origin = {int64_t(k % 200) * 1000000, int64_t(k / 200) * 1000000};
        p.grid_origin = {double(p.origin.x), double(p.origin.y)};
        // Placements with explicit offsets get no box, so they are candidates for each view. The
        // cycle starts at k = 0, which gives 1081 + 1 = 1082 of them among 40000.
        if (k % 37 == 0) {
            p.explicit_offsets = true;
            p.offset_range = {0, 2};
        }
        scene->placements.push_back(p);
    }
    // The lattice's placements follow two of another cell.
    scene->cells.push_back({});
    scene->placements.insert(scene->placements.begin(), 2, scene->placements.front());
    // The two placements inserted in front move the lattice up by two, so its range starts at 2
    // and array k is scene placement k + 2.
    scene->cells[0].placement_range = {2, 40000};
    scene->cells[2].placement_range = {0, 2};
    return scene;
}

// A view in user units over the 10-unit lattice, where element (i, j) covers 3 x 2 units from
// (10i, 10j).
struct BinView {
    const char* name;
    DoubleBox box;
};

class PlacementBinCandidates : public ::testing::TestWithParam<BinView> {};

}  // namespace

// A view's candidates come ascending and once each, hold every placement whose box meets the view, and
// besides the always-listed ones only placements near it; small and large lists alike.
TEST_P(PlacementBinCandidates, ListThePlacementsNearTheViewInOrder) {
    const BinView& v = GetParam();
    SCOPED_TRACE(v.name);
    static const auto scene = binned_lattice();
    static const ViewportPlacementBins bins = ViewportPlacementBins::build(
        *scene, [](const ViewportScene&, const ViewportPlacement& P, const ViewportCell& child, DoubleBox& box) {
            return query_placement_box(P, child, box);
        });
    const ViewportPlacementBins::Cell* cell = bins.find(0);
    ASSERT_TRUE(cell);
    std::vector<uint64_t> out;
    ASSERT_TRUE(bins.candidates(*cell, v.box, out));
    // Strictly rising numbers also rule out duplicates, and the binary searches below depend on
    // the order.
    for (uint64_t k = 1; k < out.size(); k++) ASSERT_LT(out[k - 1], out[k]) << k;
    const double bin = (cell->extent.max.x - cell->extent.min.x) / cell->columns;
    // The view grown by two bin widths on all sides. Bins select by bin and not by exact box, so
    // some neighbours are allowed, but a listed placement outside this larger box means that too
    // many bins were read.
    const DoubleBox near{{v.box.min.x - 2 * bin, v.box.min.y - 2 * bin}, {v.box.max.x + 2 * bin, v.box.max.y + 2 * bin}};
    uint64_t meeting = 0, found = 0;
    for (uint64_t p = 2; p < 40002; p++) {
        const ViewportPlacement& P = scene->placements[p];
        const bool listed = std::binary_search(out.begin(), out.end(), p);
        DoubleBox b;
        if (query_placement_box(P, scene->cells[1], b) != ViewportPlacementBins::Reach::box) {
            EXPECT_TRUE(listed) << p;
            continue;
        }
        if (boxes_meet(b, v.box)) {
            meeting++;
            EXPECT_TRUE(listed) << p;
        }
        if (listed) {
            found++;
            EXPECT_TRUE(boxes_meet(b, near)) << p;
        }
    }
    // Splits the list into placements with a box and the 40000 / 37 + 1 = 1082 that are always
    // listed, so a stray number from another cell would make the sizes differ.
    EXPECT_EQ(out.size(), found + 40000 / 37 + 1);
    EXPECT_GT(meeting, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementBinCandidates,
    ::testing::Values(BinView{"one_element", {{500.5, 700.5}, {501, 701}}},
                      BinView{"a_few_bins", {{95, 1205}, {162, 1255}}},
                      BinView{"a_tenth", {{300, 200}, {900, 900}}},
                      BinView{"nearly_a_quarter", {{-50, -50}, {850, 850}}},
                      BinView{"over_the_edge", {{1700, -500}, {2500, 400}}},
                      BinView{"a_row", {{-100, 1000.5}, {2100, 1001}}}));

namespace {

// A lattice in plain coordinates. Unlike the arrays above, its steps may point in any direction,
// be parallel or be zero.
struct LatticeCase {
    const char* name;
    DoublePoint origin, column_step, row_step;
    uint32_t columns, rows;
};

class LatticeWindows : public ::testing::TestWithParam<LatticeCase> {};

}  // namespace

// Every element whose origin lies in a box is listed, every listed one lies near it; shrunk (a negative
// margin), every listed one lies inside. Boxes from a point to several steps wide, around elements and off
// the lattice; next_element walks the listed elements in order.
TEST_P(LatticeWindows, ListTheElementsInABox) {
    const LatticeCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const auto at = [&](uint32_t i, uint32_t j) {
        return DoublePoint{c.origin.x + double(i) * c.column_step.x + double(j) * c.row_step.x,
                           c.origin.y + double(i) * c.column_step.y + double(j) * c.row_step.y};
    };
    // Tests a point against the box grown by d; a negative d shrinks it. A box with no width or
    // height shrunk this way contains no point, so the shrunk window must then list nothing.
    const auto inside = [](const DoubleBox& b, const DoublePoint& p, double d) {
        return b.min.x - d <= p.x && p.x <= b.max.x + d && b.min.y - d <= p.y && p.y <= b.max.y + d;
    };
    const double reach = std::max({std::fabs(c.column_step.x), std::fabs(c.column_step.y), std::fabs(c.row_step.x),
                                   std::fabs(c.row_step.y), 1.0});
    std::mt19937_64 random(5);
    uint64_t listed_total = 0, inside_total = 0;
    for (int k = 0; k < 300; k++) {
        const DoublePoint centre = at(uint32_t(random() % c.columns), uint32_t(random() % c.rows));
        // The box corner is offset from a lattice element by -2 to just under 6 steps in eighths
        // of a step, so boxes fall on elements, between them and beyond the lattice. Width is zero
        // on each third round and height on each fifth, which gives a single point on each
        // fifteenth.
        const double dx = std::ldexp(double(random() % 64), -3) * reach - 2 * reach;
        const double dy = std::ldexp(double(random() % 64), -3) * reach - 2 * reach;
        const double w = k % 3 == 0 ? 0 : double(random() % 8) * reach;
        const double h = k % 5 == 0 ? 0 : double(random() % 8) * reach;
        const DoubleBox box{{centre.x + dx, centre.y + dy}, {centre.x + dx + w, centre.y + dy + h}};
        // The positive margin may list too much but must miss nothing inside the box; the negative
        // one may miss elements but must list none outside.
        for (const double margin : {0.5, -0.5}) {
            const LatticeWindow window(c.origin, c.column_step, c.row_step, c.columns, c.rows, box, margin);
            ASSERT_TRUE(window.usable());
            // The margin, the window's relative one (1e-9 of the magnitudes) and the index rounding's.
            const double scale = std::fabs(c.origin.x) + std::fabs(c.origin.y) + std::fabs(box.min.x) +
                                 std::fabs(box.min.y) + reach * (double(c.columns) + double(c.rows));
            const double slack = 0.5 + 2e-9 * scale + 1e-6 * reach;
            // next_element returns the first listed element at or after its argument, numbered row
            // * columns + column. The loops below visit the elements in the same order, so both
            // ways of reading the window must agree at each listed one.
            uint64_t walked = window.next_element(0), listed = 0;
            for (uint32_t j = 0; j < c.rows; j++) {
                const IndexRange rows = window.rows();
                // The column range is asked for per row, because with skewed steps the columns
                // inside the box shift from one row to the next. Both ranges include their last
                // index.
                const IndexRange columns = window.columns(j);
                for (uint32_t i = 0; i < c.columns; i++) {
                    const bool is_listed = int64_t(j) >= rows.first && int64_t(j) <= rows.last &&
                                           int64_t(i) >= columns.first && int64_t(i) <= columns.last;
                    const DoublePoint p = at(i, j);
                    if (margin > 0 && inside(box, p, 0)) {
                        ASSERT_TRUE(is_listed) << k << " " << i << " " << j;
                    }
                    if (!is_listed) continue;
                    listed++;
                    if (margin > 0)
                        EXPECT_TRUE(inside(box, p, slack)) << k << " " << i << " " << j;
                    else
                        EXPECT_TRUE(inside(box, p, -0.5)) << k << " " << i << " " << j;
                    ASSERT_EQ(walked, uint64_t(j) * c.columns + i) << k;
                    walked = window.next_element(walked + 1);
                }
            }
            // Once nothing is left the walk returns the number of elements, one past the last
            // valid number, which is how a caller knows to stop.
            EXPECT_EQ(walked, uint64_t(c.columns) * c.rows) << k;
            (margin > 0 ? listed_total : inside_total) += listed;
        }
    }
    EXPECT_GT(listed_total, 20u);
    // With origins of 4e15 the relative margin is about 1e-9 * 1.6e16 = 1.6e7, far more than the
    // lattice's own extent. A shrunk window is then empty, so finding elements is required only of
    // lattices nearer the origin.
    if (std::fabs(c.origin.x) < 1e9) {
        EXPECT_GT(inside_total, 0u);
    }
}

// The degenerate lattices make elements coincide. With parallel steps of 20 and 50, column 5 of
// row 0 and column 0 of row 2 both lie at 100, and a box around that point must list both. A zero
// step does the same to a whole row or column.
INSTANTIATE_TEST_SUITE_P(
    Cases, LatticeWindows,
    ::testing::Values(LatticeCase{"axis_aligned", {0, 0}, {20, 0}, {0, 30}, 90, 70},
                      LatticeCase{"skewed", {-400, 250}, {20, 10}, {-15, 30}, 80, 60},
                      LatticeCase{"sheared", {7, -3}, {20, 10}, {30, 14}, 120, 50},
                      LatticeCase{"mirrored", {1000, 1000}, {-20, 5}, {10, -30}, 60, 90},
                      LatticeCase{"parallel_steps", {0, 0}, {20, 0}, {50, 0}, 100, 40},
                      LatticeCase{"zero_column_step", {3, 4}, {0, 0}, {13, 17}, 5, 100},
                      LatticeCase{"zero_row_step", {3, 4}, {13, -17}, {0, 0}, 100, 5},
                      LatticeCase{"one_column", {0, 0}, {20, 10}, {-15, 30}, 1, 200},
                      LatticeCase{"one_row", {0, 0}, {20, 10}, {-15, 30}, 200, 1},
                      LatticeCase{"fractional_steps", {0.25, -0.5}, {19.75, 0.125}, {-0.5, 29.5}, 70, 70},
                      LatticeCase{"far_from_the_origin", {4e15, -4e15}, {20, 10}, {-15, 30}, 60, 60}));
