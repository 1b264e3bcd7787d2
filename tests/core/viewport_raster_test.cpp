#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "viewport/requests/raster.h"
#include "viewport/requests/visibility.h"
#include "viewport/scene/viewport_scene.h"

using namespace lumo;

namespace {

// A 2 x 2 pixel viewport over world [0, 2] x [0, 2], drawn whole: the image is [-1, 3] x [-1, 3], 4 x 4 pixels
// of 2 x 2 samples each.
ViewportRasterParams unit_params(double dpr = 1.0) {
    ViewportRasterParams p;
    p.world = {{0, 0}, {2, 2}};
    p.image = {{-1, -1}, {3, 3}};
    p.stroke = {{-2, -2}, {4, 4}};
    p.units_per_pixel_x = p.units_per_pixel_y = 1;
    p.samples_per_unit_x = p.samples_per_unit_y = 2;
    p.effective_dpr = dpr;
    p.image_width = p.image_height = 4;
    p.content_width = p.content_height = 2;
    p.pixel_x = p.pixel_y = 0;
    return p;
}

std::unique_ptr<ViewportScene> one_layer_scene() {
    auto scene = std::make_unique<ViewportScene>();
    scene->cells.resize(1);
    scene->layers.resize(2);
    scene->cell_layer_lists.resize(1);
    return scene;
}

uint64_t bit_count(const std::vector<uint32_t>& plane) {
    uint64_t n = 0;
    for (uint32_t w : plane) n += uint64_t(std::popcount(w));
    return n;
}

}  // namespace

TEST(ViewportRaster, SampleSpansSelectCentres) {
    struct Case {
        double a, b;
        int64_t first, end, closed_first, closed_end;
    };
    const Case cases[] = {
        {0.0, 2.0, 0, 2, 0, 2},      // centres 0.5 and 1.5
        {0.5, 1.5, 0, 1, 0, 2},      // half-open drops the centre on b
        {0.6, 1.4, 0, 0, 0, 0},      // no centre inside
        {-5.0, 100.0, 0, 8, 0, 8},   // clamped to the grid
        {9.0, 12.0, 0, 0, 0, 0},     // beyond the grid
        {2.0, 1.0, 0, 0, 0, 0},      // reversed
        {NAN, 1.0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const SampleSpan open = sample_span(c.a, c.b, 8), closed = sample_span_closed(c.a, c.b, 8);
        EXPECT_EQ(open.empty() ? 0 : open.first, c.first) << c.a << " " << c.b;
        EXPECT_EQ(open.empty() ? 0 : open.end, c.end) << c.a << " " << c.b;
        EXPECT_EQ(closed.empty() ? 0 : closed.first, c.closed_first) << c.a << " " << c.b;
        EXPECT_EQ(closed.empty() ? 0 : closed.end, c.closed_end) << c.a << " " << c.b;
    }
}

TEST(ViewportRaster, TrianglesSharingAnEdgeSetEachCentreOnce) {
    const auto scene = one_layer_scene();
    ViewportVisibilityState visibility;
    const ViewportRasterParams params = unit_params();
    // The square [0.25, 1.75]^2 is [2.5, 5.5]^2 in samples: its sides and diagonals pass through centres.
    const DoublePoint a{0.25, 0.25}, b{1.75, 0.25}, c{1.75, 1.75}, d{0.25, 1.75};
    const DoublePoint halves[2][2][3] = {{{a, b, c}, {c, d, a}}, {{a, b, d}, {d, c, b}}};
    for (const auto& pair : halves) {
        ViewportRasterizer r(*scene, visibility, params, 1, {});
        ViewportRasterLayerSlot* first = r.layer_slot(0);
        ViewportRasterLayerSlot* second = r.layer_slot(1);
        ASSERT_TRUE(first && second);
        bool drawn = false;
        ASSERT_TRUE(r.fill_triangle(*first, pair[0][0], pair[0][1], pair[0][2], drawn));
        ASSERT_TRUE(r.fill_triangle(*second, pair[1][0], pair[1][1], pair[1][2], drawn));
        EXPECT_TRUE(drawn);
        uint64_t both = 0, either = 0;
        for (size_t k = 0; k < first->fill.size(); k++) {
            both += uint64_t(std::popcount(first->fill[k] & second->fill[k]));
            either += uint64_t(std::popcount(first->fill[k] | second->fill[k]));
        }
        EXPECT_EQ(both, 0u);
        EXPECT_EQ(either, 9u);  // left and top sides in, right and bottom out
        bool again = false;
        ASSERT_TRUE(r.fill_triangle(*first, a, a, c, again));  // degenerate
        EXPECT_FALSE(again);
    }
}

TEST(ViewportRaster, BoxesFillWordsAndLimitsStopWithFlags) {
    const auto scene = one_layer_scene();
    ViewportVisibilityState visibility;
    const ViewportRasterParams params = unit_params();
    ViewportRasterizer r(*scene, visibility, params, 1, {});
    ViewportRasterLayerSlot* slot = r.layer_slot(0);
    ASSERT_NE(slot, nullptr);
    bool drawn = false;
    ASSERT_TRUE(r.fill_box(*slot, {{-1, -1}, {3, 3}}, drawn));
    EXPECT_EQ(bit_count(slot->fill), 64u);
    EXPECT_EQ(r.work_count, 8u);  // one write per row word
    ASSERT_TRUE(r.plot_point(*slot, {10, 10}, true, true));  // outside the image: ignored
    ASSERT_TRUE(r.plot_point(*slot, {0.75, 0.25}, false, true));
    EXPECT_EQ(bit_count(slot->stroke), 1u);
    EXPECT_EQ(slot->stroke[2] >> 3 & 1u, 1u);  // sample (3, 2)
    // A layer index outside the table refuses a slot with flag 16.
    EXPECT_EQ(r.layer_slot(5), nullptr);
    EXPECT_EQ(r.flags, RASTER_FAILED);
}

TEST(ViewportRaster, StrokesAreOpaqueBandsAroundSegments) {
    const auto scene = one_layer_scene();
    ViewportVisibilityState visibility;
    for (double dpr : {1.0, 2.0}) {
        const ViewportRasterParams params = unit_params(dpr);
        ViewportRasterizer r(*scene, visibility, params, 0, {});
        ViewportRasterLayerSlot* slot = r.layer_slot(0);
        ASSERT_NE(slot, nullptr);
        ASSERT_TRUE(r.stroke_segment(*slot, {-1, 1}, {3, 1}));  // along sample row boundary y = 4
        // Radius max(0.5, dpr) samples around y = 4: rows 3 and 4 at dpr 1, rows 2 to 5 at dpr 2.
        EXPECT_EQ(bit_count(slot->stroke), (dpr == 1.0 ? 2u : 4u) * 8u);
        EXPECT_EQ(bit_count(slot->fill), 0u);
        ASSERT_TRUE(r.stroke_segment(*slot, {-50, -50}, {-40, -50}));  // far outside: nothing, no tests
    }
}

TEST(ViewportRaster, HatchPhasesFollowLayerNumbers) {
    // Layer (0, 0) has no phase; (1, 0) is shifted by 7/17 of the period in x and 11/19 in y.
    const double P = 16.0;
    for (uint64_t x : {0u, 6u, 14u, 30u}) {
        const double shifted = hatch_coverage(6, 1, 0, 1.0, 0, 0, x, 0);
        const double g = std::floor(double(x) / 2) - 0.5 - 7 * P / 17;
        const double f = g / P - std::floor(g / P);
        const double s = std::clamp((std::fabs(f - 0.5) * P - (1.6 / 2 - 0.75)) / 1.5, 0.0, 1.0);
        EXPECT_NEAR(shifted, 1 - (3 - 2 * s) * s * s, 1e-12) << x;
    }
    // Layer (0, 0): pixel 9's centre lies 0.5 from the stripe's middle, pixel 1's 7.5 (outside it).
    EXPECT_NEAR(hatch_coverage(6, 0, 0, 1.0, 0, 0, 2 * 9, 0), 0.784, 1e-12);
    EXPECT_EQ(hatch_coverage(6, 0, 0, 1.0, 0, 0, 2 * 1, 0), 0.0);
    EXPECT_EQ(hatch_coverage(0, 3, 4, 1.0, 0, 0, 5, 5), 1.0);
    EXPECT_EQ(hatch_coverage(1, 3, 4, 1.0, 0, 0, 5, 5), 0.0);
    EXPECT_EQ(hatch_coverage(16, 3, 4, 1.0, 0, 0, 5, 5), 0.0);
    EXPECT_EQ(layer_opacity(255, 1.0), 255u);
    EXPECT_EQ(layer_opacity(0, 1.0), 0u);
    EXPECT_EQ(layer_opacity(255, 0.65), 166u);
}

TEST(ViewportRaster, ExplicitOffsetsLightTheirOwnSamples) {
    // Cell 0 places cell 1 (a 0.1 x 0.1 box) at three listed offsets, in a raster where no regular array came
    // first; each instance is below a pixel and lights the sample of its centre.
    auto scene = std::make_unique<ViewportScene>();
    scene->cells.resize(2);
    scene->layers.resize(1);
    scene->cell_layer_lists = {{}, {0}};
    scene->cells[0].bounds = {{0, 0}, {200000, 200000}};
    scene->cells[1].bounds = {{0, 0}, {10000, 10000}};
    for (ViewportCell& cell : scene->cells) cell.bounds_valid = true;
    ViewportPlacement p;
    p.child_cell = 1;
    p.explicit_offsets = true;
    p.offset_range = {0, 3};
    scene->placements = {p};
    scene->cells[0].placement_range = {0, 1};
    scene->placement_offsets = {{20000, 20000}, {120000, 20000}, {70000, 170000}};
    ViewportVisibilityState visibility;
    const ViewportRasterParams params = unit_params();
    ViewportRasterizer r(*scene, visibility, params, 0, {});
    ASSERT_TRUE(r.run(0, 0));
    ViewportRasterLayerSlot* slot = r.layer_slot(0);
    ASSERT_NE(slot, nullptr);
    // Centres (0.25, 0.25), (1.25, 0.25), (0.75, 1.75): samples (2, 2), (4, 2), (3, 5) of the 8-sample rows.
    EXPECT_EQ(bit_count(slot->stroke), 3u);
    EXPECT_EQ(slot->stroke[2], (1u << 2) | (1u << 4));
    EXPECT_EQ(slot->stroke[5], 1u << 3);
    EXPECT_EQ(bit_count(slot->fill), 0u);
}

namespace {

// The top cell places a 0.9 x 0.5 cell (own layers 0 and 1) as a columns x rows array stepping (3, 2.5) from
// (0.3, 0.7); `listed` gives the same instances as explicit offsets in the array's order instead.
std::unique_ptr<ViewportScene> array_scene(uint32_t columns, uint32_t rows, bool listed) {
    auto scene = std::make_unique<ViewportScene>();
    scene->cells.resize(2);
    scene->layers.resize(2);
    scene->layers[0].layer = {1, 0};
    scene->layers[1].layer = {2, 0};
    scene->cell_layer_lists = {{}, {0, 1}};
    scene->cells[1].bounds = {{0, 0}, {90000, 50000}};
    scene->cells[0].bounds = {{30000, 70000}, {30000 + 300000 * int64_t(columns), 70000 + 250000 * int64_t(rows)}};
    for (ViewportCell& cell : scene->cells) cell.bounds_valid = true;
    ViewportPlacement p;
    p.child_cell = 1;
    if (listed) {
        p.explicit_offsets = true;
        p.offset_range = {0, uint64_t(columns) * rows};
        for (uint32_t j = 0; j < rows; j++)
            for (uint32_t i = 0; i < columns; i++)
                scene->placement_offsets.push_back({30000 + 300000 * int64_t(i), 70000 + 250000 * int64_t(j)});
    } else {
        p.origin = {30000, 70000};
        p.columns = columns;
        p.rows = rows;
        p.spacing = {300000, 250000};
        p.grid_origin = {30000, 70000};
        p.column_step = {300000, 0};
        p.row_step = {0, 250000};
    }
    scene->placements = {p};
    scene->cells[0].placement_range = {0, 1};
    return scene;
}

// The world box drawn whole on a width x height viewport.
ViewportRasterParams view_params(const DoubleBox& world, uint32_t width, uint32_t height) {
    ViewportRasterParams p;
    p.world = world;
    p.units_per_pixel_x = (world.max.x - world.min.x) / width;
    p.units_per_pixel_y = (world.max.y - world.min.y) / height;
    p.samples_per_unit_x = 2 / p.units_per_pixel_x;
    p.samples_per_unit_y = 2 / p.units_per_pixel_y;
    const double ux = p.units_per_pixel_x, uy = p.units_per_pixel_y, m = 0.4375;
    p.image = {{world.min.x - ux, world.min.y - uy}, {world.max.x + ux, world.max.y + uy}};
    p.stroke = {{p.image.min.x - m * ux, p.image.min.y - m * uy}, {p.image.max.x + m * ux, p.image.max.y + m * uy}};
    p.effective_dpr = 1;
    p.image_width = width + 2;
    p.image_height = height + 2;
    p.content_width = width;
    p.content_height = height;
    return p;
}

struct LatticeCase {
    const char* name;
    uint32_t columns, rows;
    DoubleBox view;
    uint32_t mode;
    std::vector<uint64_t> hidden;
    bool whole;  // every instance within the array's index ranges, so the work counts agree too
    uint32_t flags;
};

class RasterLattice : public ::testing::TestWithParam<LatticeCase> {};

}  // namespace

TEST_P(RasterLattice, ArrayOfSubPixelInstancesMatchesItsInstancesOneByOne) {
    const LatticeCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const auto grid = array_scene(c.columns, c.rows, false), list = array_scene(c.columns, c.rows, true);
    ViewportVisibilityState visibility;
    const ViewportRasterParams params = view_params(c.view, 64, 48);
    ViewportRasterizer a(*grid, visibility, params, c.mode, c.hidden), b(*list, visibility, params, c.mode, c.hidden);
    a.run(0, 0);
    b.run(0, 0);
    EXPECT_EQ(a.flags, c.flags);
    EXPECT_EQ(b.flags, c.flags);
    if (c.whole) {
        EXPECT_EQ(a.work_count, b.work_count);
    }
    uint64_t lit = 0;
    for (uint64_t layer : {0, 1}) {
        ViewportRasterLayerSlot *x = a.layer_slot(layer), *y = b.layer_slot(layer);
        ASSERT_TRUE(x && y);
        EXPECT_EQ(x->fill, y->fill) << layer;
        EXPECT_EQ(x->stroke, y->stroke) << layer;
        lit += bit_count(x->stroke);
    }
    EXPECT_GT(lit, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RasterLattice,
    ::testing::Values(LatticeCase{"outline", 40, 30, {{0, 0}, {250, 160}}, 0, {}, true, 0},
                      LatticeCase{"filled_hidden_layer", 40, 30, {{0, 0}, {250, 160}}, 1, {2}, true, 0},
                      LatticeCase{"partly_in_view", 40, 30, {{60, 40}, {310, 200}}, 1, {}, false, 0},
                      LatticeCase{"step_limit", 1100, 1000, {{0, 0}, {3400, 2600}}, 0, {}, true,
                                  RASTER_TRAVERSAL_LIMIT}));
