#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "viewport/requests/atlas.h"
#include "viewport/requests/packet.h"
#include "viewport/requests/query_state.h"
#include "viewport/requests/transforms.h"
#include "viewport/requests/visibility.h"
#include "viewport/scene/viewport_scene.h"

using namespace lumo;

namespace {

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
        scene->cells[c].placement_range = {scene->placements.size(), children[c].size()};
        for (uint64_t child : children[c]) {
            ViewportPlacement p;
            p.parent_cell = c;
            p.child_cell = child;
            p.columns = p.rows = 1;
            scene->placements.push_back(p);
        }
    }
    scene->cell_layer_lists.resize(children.size());
    return scene;
}

}  // namespace

TEST(ViewportPacket, FramingTilesTheSections) {
    ErrorHandler error;
    const ViewportBytes a(5, 0xAA), b(3, 0xBB);
    const ViewportBytes packet = write_viewport_packet(2, 0x11, ~uint64_t(0), {{7, &a}, {9, &b}}, error);
    ASSERT_TRUE(error.ok());
    ASSERT_EQ(packet.size(), 88u);
    EXPECT_EQ(std::memcmp(packet.data(), "LMLV\x01\0\0\0", 8), 0);
    EXPECT_EQ(packet[8] | packet[9] << 8, 2);
    EXPECT_EQ(packet[10], 0x11);
    EXPECT_EQ(read_u64(packet, 16), ~uint64_t(0));
    EXPECT_EQ(read_u64(packet, 24), 88u);
    EXPECT_EQ(read_u64(packet, 32 + 8), 80u);
    EXPECT_EQ(read_u64(packet, 56 + 8), 85u);
    EXPECT_EQ(packet[80], 0xAA);
    EXPECT_EQ(packet[85], 0xBB);
    EXPECT_EQ(write_viewport_packet(1, 0, 0, {}, error).size(), 32u);
    const ViewportBytes empty;
    EXPECT_EQ(read_u64(write_viewport_packet(3, 0, 0, {{11, &empty}}, error), 32 + 8), 56u);
}

TEST(ViewportPacket, CentreIsExact) {
    ViewportCell cell;
    cell.bounds = {{-3, 0}, {0, 1}};
    cell.bounds_valid = true;
    EXPECT_EQ(box_center_user_units(cell).x, -1.5e-5);
    EXPECT_EQ(box_center_user_units(cell).y, 0.5e-5);
    const int64_t big = std::numeric_limits<int64_t>::max();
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
    const Case cases[] = {{10, 20, 0, 5, 2, 4}, {10, 20, 0, -5, 0, -1}, {10, 20, 45, -5, 5, 7}, {6, 6, 0, 5, 1, 1}};
    for (const Case& c : cases) {
        const IndexRange r = axis_grid_range(c.lo, c.hi, c.origin, 0, 1, c.step, 10);
        EXPECT_EQ(r.empty(), c.last < c.first) << c.lo << " " << c.step;
        if (!r.empty()) {
            EXPECT_EQ(r.first, c.first);
            EXPECT_EQ(r.last, c.last);
        }
    }
    ViewportPlacement p;
    p.rotation = 90;
    p.scaling = 2;
    p.x_reflection = true;
    const ViewportTransform t = placement_linear(p);
    EXPECT_NEAR(t.apply(1, 0).x, 0, 1e-12);
    EXPECT_NEAR(t.apply(1, 0).y, 2, 1e-12);
    EXPECT_NEAR(t.apply(0, 1).x, 2, 1e-12);
    const DoubleBox huge = inverse_transform_box({0, 0, 0, 0, 0, 0}, {{0, 0}, {1, 1}});
    EXPECT_EQ(huge.max.x, 4.4942328371557893e307);
    DoubleBox out;
    EXPECT_FALSE(inverse_transform_box_finite({0, 0, 0, 0, 0, 0}, {{0, 0}, {1, 1}}, out));
    p = {};
    p.columns = 3;
    p.rows = 3;
    p.column_step = {1e5, 1e5};
    p.row_step = {2e5, 2e5};
    IndexRange columns, rows;
    EXPECT_FALSE(regular_grid_ranges(p, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}, columns, rows));
    p.explicit_offsets = true;
    EXPECT_FALSE(regular_grid_ranges(p, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}, columns, rows));
}

TEST(ViewportQueryMaths, DensityHelpers) {
    EXPECT_EQ(grid_bin_index(5, 0, 10, 4), 2u);
    EXPECT_EQ(grid_bin_index(10, 0, 10, 4), 3u);
    EXPECT_EQ(grid_bin_index(3, 0, 10, 1), 0u);
    EXPECT_DOUBLE_EQ(ramp_sum(10, 0, 3, 5), 22);
    EXPECT_DOUBLE_EQ(periodic_overlap_length(0, 10, 1, 2, 4, 3), 5);
    EXPECT_DOUBLE_EQ(periodic_overlap_length(0, 10, 9, 2, -4, 3), 5);
    EXPECT_TRUE(budget_fits({{0, 0}, {10, 10}}, {{0, 0}, {5, 10}}, 100, 50));
    EXPECT_FALSE(budget_fits({{0, 0}, {10, 10}}, {{0, 0}, {5, 10}}, 100, 49));
}

TEST(ViewportVisibility, StateAndMask) {
    // 0 places 1 and 2; 1 places 3; 2 places 3.
    auto scene = hierarchy({{1, 2}, {3}, {3}, {}});
    ViewportVisibility visibility;
    visibility.hidden_cells = {3};
    visibility.hidden_references = {{0}, {0, 2}};
    ViewportVisibilityState state;
    ErrorHandler error;
    ASSERT_TRUE(scene->build_visibility(visibility, state, error)) << error.message;
    for (uint64_t c = 0; c < 4; c++) EXPECT_TRUE(state.hidden_below.test(c)) << c;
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
    fails({{}, {{2}}}, "Viewport visibility contains an invalid reference path.");
    fails({{}, {{}}}, "Viewport visibility contains an empty reference path.");
    auto cyclic = hierarchy({{1}, {0}});
    ViewportVisibilityState s;
    ErrorHandler e;
    EXPECT_TRUE(cyclic->build_visibility({{}, {}}, s, e));
    EXPECT_FALSE(cyclic->build_visibility({{1}, {}}, s, e));
    EXPECT_EQ(e.message, "Viewport visibility cannot traverse a cyclic hierarchy.");

    scene->layers.resize(3);
    scene->layers[1].layer = {1, 0};
    scene->layers[2].layer = {5, 7};
    const ViewportBits mask = hidden_layer_mask(*scene, {1, 1, 5 | uint64_t(7) << 32, 99});
    EXPECT_FALSE(mask.test(0));
    EXPECT_TRUE(mask.test(1));
    EXPECT_TRUE(mask.test(2));
}

TEST(ViewportVisibility, FirstVisibleLayerOfADeepChain) {
    std::vector<std::vector<uint64_t>> children(200000);
    for (uint64_t c = 0; c + 1 < children.size(); c++) children[c] = {c + 1};
    auto scene = hierarchy(children);
    scene->layers.resize(2);
    scene->cell_layer_lists.back() = {1};
    std::vector<int64_t> memo(children.size(), -2);
    ViewportBits mask;
    mask.reset(2);
    EXPECT_EQ(scene->first_visible_layer(0, mask, memo), 1);
    EXPECT_EQ(memo[100000], 1);
    mask.set(1);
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
    EXPECT_EQ(scene->cached_atlas_plan(), scene->cached_atlas_plan());

    std::vector<uint64_t> many(4097, 2);
    auto wide = hierarchy({{1}, many, {}});
    const AtlasRecipePlan rejected = atlas_recipe_plan(*wide);
    EXPECT_FALSE(rejected.cells[1].planned);
    EXPECT_TRUE(rejected.cells[2].planned);
}

TEST(ViewportAtlas, FailuresInMemoryAreReported) {
    // Cell 1 places cell 2 at an explicit offset whose origin leaves int64.
    auto scene = hierarchy({{1}, {2}, {}});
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
    scene->cells[0].geometry_slot = 0;
    scene->cells[0].geometry_range = {0, 1};
    ViewportGeometry g;
    g.layer = 3;
    scene->geometry_records = {g};
    ErrorHandler error;
    EXPECT_TRUE(scene->assets(0, error).empty());
    EXPECT_EQ(error.message, "Viewport scene sidecar validation failed.");
}
