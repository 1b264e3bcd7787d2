#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "viewport/requests/atlas.h"
#include "viewport/requests/packet.h"
#include "viewport/requests/query_state.h"
#include "viewport/requests/transforms.h"
#include "viewport/requests/visibility.h"
#include "viewport/scene/direct_field.h"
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

namespace {

// A flat top cell over (0, 0)-(30, 20) with a 300 x 200 direct field on layers 0 (red, alpha 128) and 2
// (blue, alpha 255): mostly small counts, some fractional and some large densities, and empty patches.
std::unique_ptr<ViewportScene> field_scene() {
    auto scene = std::make_unique<ViewportScene>();
    scene->cells.resize(1);
    scene->cell_layer_lists.resize(1);
    scene->layers.resize(3);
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
    const double ua = fx0 * 1e-5 >= q.min.x ? 0 : grid(std::max(fx0 * 1e-5, q.min.x), fx0, fx1, W);
    const double ub = q.max.x >= fx1 * 1e-5 ? W : grid(std::min(fx1 * 1e-5, q.max.x), fx0, fx1, W);
    const double va = fy0 * 1e-5 >= q.min.y ? 0 : grid(std::max(fy0 * 1e-5, q.min.y), fy0, fy1, H);
    const double vb = q.max.y >= fy1 * 1e-5 ? H : grid(std::min(fy1 * 1e-5, q.max.y), fy0, fy1, H);
    const double sx = (ub - ua) / double(M), sy = (vb - va) / double(N);
    std::vector<double> acc(4 * M * N, 0.0);
    for (double y = std::min(std::floor(va), H - 1); y < std::min(std::ceil(vb), H); y++) {
        for (double x = std::min(std::floor(ua), W - 1); x < std::min(std::ceil(ub), W); x++) {
            double c[4] = {0, 0, 0, 0};
            for (uint64_t k = 0; k < f.planes.size(); k++) {
                const uint32_t L = f.planes[k];
                if (hidden.test(L)) continue;
                const double d = f.values[uint64_t((double(k) * H + y) * W + x)], o = scene.layers[L].color[3] / 255.0;
                const double cover = !(d > 0) || !(o > 0) ? 0.0 : o >= 1 ? 1.0 : -std::expm1(d * std::log1p(-o));
                for (int ch = 0; ch < 3; ch++) c[ch] = scene.layers[L].color[ch] / 255.0 * cover + c[ch] * (1 - cover);
                c[3] = c[3] * (1 - cover) + cover;
            }
            const double xl = std::max(x, ua), xh = std::min(x + 1, ub), yl = std::max(y, va), yh = std::min(y + 1, vb);
            const double i0 = std::min(std::floor((xl - ua) / sx), double(M - 1));
            const double i1 = std::min(std::max(std::ceil((xh - ua) / sx) - 1, 0.0), double(M - 1));
            const double j0 = std::min(std::floor((yl - va) / sy), double(N - 1));
            const double j1 = std::min(std::max(std::ceil((yh - va) / sy) - 1, 0.0), double(N - 1));
            for (double j = j0; j <= j1; j++)
                for (double i = i0; i <= i1; i++) {
                    const double wx = std::max(0.0, std::min(ua + (i + 1) * sx, xh) - std::max(ua + i * sx, xl));
                    const double wy = std::max(0.0, std::min(va + (j + 1) * sy, yh) - std::max(va + j * sy, yl));
                    for (int ch = 0; ch < 4; ch++) acc[uint64_t(4 * (j * double(M) + i)) + ch] += wx * wy * c[ch];
                }
        }
    }
    std::vector<uint8_t> bytes;
    for (double v : acc) bytes.push_back(uint8_t(std::clamp(std::round(v / (sx * sy) * 255.0), 0.0, 255.0)));
    return bytes;
}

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
    uint32_t M = 0, N = 0;
    std::memcpy(&M, &out[32], 4);
    std::memcpy(&N, &out[36], 4);
    ASSERT_EQ(out.size(), 48 + 4 * uint64_t(M) * N);
    const std::vector<uint8_t> expected = field_pixels(*scene, c.box, state.hidden_layer_mask, M, N);
    uint64_t exact = 0, shown = 0;
    for (uint64_t k = 0; k < expected.size(); k++) {
        ASSERT_LE(std::abs(int(out[48 + k]) - int(expected[k])), 1) << k;
        exact += out[48 + k] == expected[k];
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
