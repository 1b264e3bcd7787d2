#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

// unit_params over world [0, 18] x [0, 18]: 20 x 20 pixels of 2 x 2 samples, strokes clipped 2 pixels out.
ViewportRasterParams wide_params(double dpr = 1.0) {
    ViewportRasterParams p = unit_params(dpr);
    p.world = {{0, 0}, {18, 18}};
    p.image = {{-1, -1}, {19, 19}};
    p.stroke = {{-3, -3}, {21, 21}};
    p.image_width = p.image_height = 20;
    p.content_width = p.content_height = 18;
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

// Triangles in sample coordinates (quarters, so that every edge function is exact) over a 40 x 40 sample image:
// rows wide enough to be set by words, small boxes, edges through sample centres, slivers and triangles beyond
// the image.
using SampleTriangle = std::array<DoublePoint, 3>;

class RasterWideTriangles : public ::testing::TestWithParam<SampleTriangle> {};

TEST_P(RasterWideTriangles, SetTheCentresTheEdgeRuleGivesAndCountTheirBox) {
    SampleTriangle t = GetParam();
    const auto scene = one_layer_scene();
    ViewportVisibilityState visibility;
    const ViewportRasterParams params = wide_params();
    ViewportRasterizer r(*scene, visibility, params, 1, {});
    ViewportRasterLayerSlot* slot = r.layer_slot(0);
    ASSERT_NE(slot, nullptr);
    const auto world = [](DoublePoint q) { return DoublePoint{q.x / 2 - 1, q.y / 2 - 1}; };
    bool drawn = false;
    ASSERT_TRUE(r.fill_triangle(*slot, world(t[0]), world(t[1]), world(t[2]), drawn));
    // Counter-clockwise; a centre on an edge belongs to the triangle when the edge runs down or leftwards.
    const auto cross = [](DoublePoint a, DoublePoint b, DoublePoint p) {
        return (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
    };
    if (cross(t[0], t[1], t[2]) < 0) std::swap(t[1], t[2]);
    uint64_t expected = 0, columns = 0, rows = 0;
    for (int k = 0; k < 40; k++) {
        const double centre = k + 0.5;
        columns += std::min({t[0].x, t[1].x, t[2].x}) <= centre && centre <= std::max({t[0].x, t[1].x, t[2].x});
        rows += std::min({t[0].y, t[1].y, t[2].y}) <= centre && centre <= std::max({t[0].y, t[1].y, t[2].y});
    }
    for (int j = 0; j < 40; j++)
        for (int i = 0; i < 40; i++) {
            const DoublePoint p{i + 0.5, j + 0.5};
            bool inside = true;
            for (int k = 0; k < 3; k++) {
                const DoublePoint a = t[k], b = t[(k + 1) % 3];
                const double e = cross(a, b, p);
                const bool owned = b.y < a.y || (b.y == a.y && b.x < a.x);
                inside = inside && (e > 0 || (e == 0 && owned));
            }
            expected += inside;
            EXPECT_EQ(bool(slot->fill[uint64_t(j) * 2 + uint64_t(i) / 32] >> (i % 32) & 1u), inside)
                << "sample " << i << ", " << j;
        }
    EXPECT_EQ(bit_count(slot->fill), expected);
    EXPECT_EQ(drawn, expected > 0);
    EXPECT_EQ(r.work_count, columns * rows + expected);  // every sample of the box tested, each new one written
}

INSTANTIATE_TEST_SUITE_P(
    ViewportRaster, RasterWideTriangles,
    ::testing::Values(SampleTriangle{{{2.5, 2.5}, {37.5, 2.5}, {37.5, 37.5}}},  // edges through centres
                      SampleTriangle{{{37.5, 37.5}, {2.5, 37.5}, {2.5, 2.5}}},  // the other half of the square
                      SampleTriangle{{{5, 35}, {35, 5}, {5, 5}}},               // clockwise
                      SampleTriangle{{{-30, 5}, {70, 12.25}, {10, 60}}},        // beyond the image
                      SampleTriangle{{{0.5, 20.5}, {39.5, 20.75}, {20.25, 21.5}}},  // a sliver
                      SampleTriangle{{{1.25, 0.75}, {38.75, 30.5}, {12.5, 39.25}}},
                      // boxes of at most 16 samples: across the word boundary, clockwise, edges off the centres
                      SampleTriangle{{{30.5, 2.5}, {33.5, 2.5}, {30.5, 5.5}}},
                      SampleTriangle{{{3.5, 3.5}, {3.5, 6.5}, {6.5, 3.5}}},
                      SampleTriangle{{{10.25, 10.75}, {12.75, 11.25}, {11.5, 13}}},
                      // halves of boxes wider than a word of samples, of each kind, with sides and diagonals
                      // through centres, across the image's edges
                      SampleTriangle{{{1.25, 3.5}, {38.5, 3.5}, {38.5, 9.75}}},
                      SampleTriangle{{{38.5, 9.75}, {1.25, 9.75}, {1.25, 3.5}}},
                      SampleTriangle{{{0.5, 12.5}, {36.5, 12.5}, {0.5, 20.25}}},
                      SampleTriangle{{{-6.75, 22.5}, {44.25, 31.5}, {44.25, 22.5}}},
                      SampleTriangle{{{33.5, 36.5}, {-0.5, 36.5}, {33.5, 39.5}}},
                      // halves of boxes across the image's edges, and one sample wide
                      SampleTriangle{{{-10, 5.5}, {10.5, 5.5}, {-10, 30.5}}},
                      SampleTriangle{{{45, 30.5}, {30.5, 45}, {45, 45}}},
                      SampleTriangle{{{7.5, 3}, {8.25, 3}, {7.5, 20}}},
                      // halves of axis-aligned boxes up to 32 samples wide, each corner and turn, edges through
                      // centres; the last wider than that
                      SampleTriangle{{{4.5, 30.5}, {4.5, 10.5}, {24.5, 30.5}}},
                      SampleTriangle{{{20.5, 8.5}, {36.5, 8.5}, {20.5, 39.5}}},
                      SampleTriangle{{{10.25, 1.5}, {12.75, 1.5}, {12.75, 38.5}}},
                      SampleTriangle{{{33.5, 25.5}, {2.5, 25.5}, {33.5, 20.5}}},
                      SampleTriangle{{{1.5, 3.5}, {34.5, 3.5}, {1.5, 9.5}}},
                      // halves wholly in the last word of a row, on and off the centres
                      SampleTriangle{{{34.5, 6.5}, {38.5, 6.5}, {38.5, 18.5}}},
                      SampleTriangle{{{39.75, 30.25}, {33.25, 30.25}, {39.75, 22}}}));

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

TEST(ViewportRaster, SectionsRenderRowsOfUpToSixtyFourWordsAndRefuseWiderOnes) {
    const auto scene = one_layer_scene();
    scene->layers[0].color = {200, 100, 50, 255};
    ViewportVisibilityState visibility;
    struct Case {
        uint32_t width;  // pixels: two samples each, 32 samples a word
        uint32_t flags;
    };
    for (const Case& c : {Case{1023, 0}, Case{1024, 0}, Case{1025, RASTER_FAILED}, Case{4000, RASTER_FAILED}}) {
        ViewportRasterParams params = unit_params();
        params.image_width = c.width;
        ViewportRasterizer r(*scene, visibility, params, 1, {});
        ViewportRasterLayerSlot* slot = r.layer_slot(0);
        ASSERT_NE(slot, nullptr);
        bool drawn = false;
        ASSERT_TRUE(r.fill_box(*slot, {{-1, -1}, {3, 3}}, drawn));
        ViewportBytes out;
        EXPECT_EQ(r.render_section(out), c.flags == 0) << c.width;
        EXPECT_EQ(r.flags, c.flags) << c.width;
        if (c.flags == 0) {
            EXPECT_EQ(out.size(), 80u + 4u * c.width * params.image_height) << c.width;
        }
    }
}

// A section rendered into storage of its own is the one rendered into a vector, byte for byte and with the same
// accounting: an image, a hatched tile without coverage (its header alone), and budgets refusing the samples or
// the section. The storage past the section stays as it was.
struct StorageCase {
    const char* name;
    uint32_t mode;
    uint32_t pattern;
    bool stroke;
    uint64_t budget_left;  // what the budget still holds before the section (0: all of it)
    uint32_t status;       // 0: refused
};

class RasterSectionStorage : public ::testing::TestWithParam<StorageCase> {};

TEST_P(RasterSectionStorage, EqualsTheSectionInAVector) {
    const StorageCase& c = GetParam();
    const auto scene = one_layer_scene();
    scene->layers[0].color = {30, 160, 220, 140};
    scene->layers[0].pattern = c.pattern;
    ViewportVisibilityState visibility;
    const ViewportRasterParams params = wide_params();
    const auto draw = [&](ViewportRasterizer& r) {
        ViewportRasterLayerSlot* slot = r.layer_slot(0);
        ASSERT_NE(slot, nullptr);
        bool drawn = false;
        ASSERT_TRUE(r.fill_box(*slot, {{2.25, 3.5}, {11.75, 9.25}}, drawn));
        if (c.stroke) {
            ASSERT_TRUE(r.stroke_segment(*slot, {1, 15.5}, {17, 12}));
        }
        if (c.budget_left != 0) r.memory_used = RASTER_MEMORY_BUDGET - c.budget_left;
    };
    ViewportRasterizer in_vector(*scene, visibility, params, c.mode, {});
    ViewportRasterizer in_storage(*scene, visibility, params, c.mode, {});
    draw(in_vector);
    draw(in_storage);
    const uint64_t size = 80 + 4 * uint64_t(params.image_width) * params.image_height;
    ASSERT_EQ(size, raster_image_section_bytes(params.content_width, params.content_height));
    ViewportBytes expected, unused;
    std::vector<uint8_t> storage(size + 64, 0xCD);
    const bool made = in_vector.render_section(expected);
    EXPECT_EQ(in_storage.render_section(unused, storage.data()), made);
    EXPECT_EQ(made, c.status != 0);
    EXPECT_EQ(in_storage.flags, in_vector.flags);
    EXPECT_EQ(in_storage.memory_used, in_vector.memory_used);
    EXPECT_TRUE(unused.empty() && unused.capacity() == 0);
    if (made) {
        ASSERT_EQ(expected.size(), c.status == RASTER_STATUS_IMAGE ? size : 80u);
        EXPECT_EQ(expected[68], c.status);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), storage.begin()));
    }
    EXPECT_TRUE(std::all_of(storage.begin() + ptrdiff_t(size), storage.end(), [](uint8_t b) { return b == 0xCD; }));
}

INSTANTIATE_TEST_SUITE_P(
    ViewportRaster, RasterSectionStorage,
    ::testing::Values(StorageCase{"Outline", 0, 0, true, 0, RASTER_STATUS_IMAGE},
                      StorageCase{"Filled", 1, 0, true, 0, RASTER_STATUS_IMAGE},
                      StorageCase{"HatchedStripes", 2, 4, false, 0, RASTER_STATUS_IMAGE},
                      StorageCase{"HatchedHollow", 2, 1, false, 0, RASTER_STATUS_EMPTY},
                      // samples (6,400 bytes) taken, the section's pixels (1,600 beyond its header) refused
                      StorageCase{"SectionRefused", 1, 0, true, 6400 + 1599, 0},
                      StorageCase{"SectionJustTaken", 1, 0, true, 6400 + 1600, RASTER_STATUS_IMAGE},
                      StorageCase{"SamplesRefused", 1, 0, true, 6399, 0}),
    [](const ::testing::TestParamInfo<StorageCase>& row) { return std::string(row.param.name); });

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

// Segments along the axes in sample coordinates on a 40 x 40 sample image (two plane words per row), their
// lengths powers of two so that every distance is exact; ends and rows at exactly the radius included.
struct AxisStroke {
    DoublePoint from, to;
    bool clipped;  // partly outside the image (outline mode only: the fill-side offset is inexact there)
};

class RasterAxisStrokes : public ::testing::TestWithParam<AxisStroke> {};

TEST_P(RasterAxisStrokes, SetExactlyTheSamplesWithinTheRadiusAndCountEverySampleOfTheirBox) {
    const AxisStroke c = GetParam();
    const auto scene = one_layer_scene();
    ViewportVisibilityState visibility;
    for (uint32_t mode : {0u, 1u}) {
        if (c.clipped && mode == 1) continue;
        for (double dpr : {0.5, 1.0, 1.5, 2.0}) {
            const ViewportRasterParams params = wide_params(dpr);
            ViewportRasterizer r(*scene, visibility, params, mode, {});
            ViewportRasterLayerSlot* slot = r.layer_slot(0);
            ASSERT_NE(slot, nullptr);
            const auto world = [](DoublePoint q) { return DoublePoint{q.x / 2 - 1, q.y / 2 - 1}; };
            ASSERT_TRUE(r.stroke_segment(*slot, world(c.from), world(c.to)));
            const double radius = std::max(0.5, dpr), dx = c.to.x - c.from.x, dy = c.to.y - c.from.y;
            // The band moves towards the fill side in filled mode (exact here: lengths are powers of two).
            double F = mode == 1 ? std::clamp(dpr - 1, 0.0, 1.0) * 0.25 : 0;
            if (mode == 1 && ((dx > 0 && dy == 0) || (dy > 0 && dx == 0))) F = F * 0.5 + 0.25;
            const double length = std::fabs(dx) + std::fabs(dy);
            const DoublePoint o{-dy / length * F, dx / length * F};
            const double lx = std::min(c.from.x, c.to.x), hx = std::max(c.from.x, c.to.x);
            const double ly = std::min(c.from.y, c.to.y), hy = std::max(c.from.y, c.to.y);
            uint64_t expected = 0, box_columns = 0, box_rows = 0;
            const double margin = radius + 0.375;
            for (int k = 0; k < 40; k++) {
                const double centre = k + 0.5;
                box_columns += lx - margin <= centre && centre <= hx + margin;
                box_rows += ly - margin <= centre && centre <= hy + margin;
            }
            for (int j = 0; j < 40; j++)
                for (int i = 0; i < 40; i++) {
                    const double sx = i + 0.5 + o.x, sy = j + 0.5 + o.y;
                    const double ex = sx - std::clamp(sx, lx, hx), ey = sy - std::clamp(sy, ly, hy);
                    const bool inside = ex * ex + ey * ey <= radius * radius;
                    expected += inside;
                    EXPECT_EQ(bool(slot->stroke[uint64_t(j) * 2 + uint64_t(i) / 32] >> (i % 32) & 1u), inside)
                        << "sample " << i << ", " << j << " mode " << mode << " dpr " << dpr;
                }
            EXPECT_EQ(bit_count(slot->stroke), expected);
            if (c.clipped) continue;
            // Every sample of the box is a test or a write, and every new sample one more write: drawn again,
            // the segment writes nothing new but still counts its box.
            const uint64_t area = box_columns * box_rows;
            EXPECT_EQ(r.work_count, area + expected) << "mode " << mode << " dpr " << dpr;
            ASSERT_TRUE(r.stroke_segment(*slot, world(c.from), world(c.to)));
            EXPECT_EQ(r.work_count, 2 * area + expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    ViewportRaster, RasterAxisStrokes,
    ::testing::Values(AxisStroke{{3.5, 4.5}, {11.5, 4.5}, false},     // on sample centres: rows at the radius
                      AxisStroke{{2.25, 4.0}, {10.25, 4.0}, false},   // between sample rows
                      AxisStroke{{36.5, 10.5}, {28.5, 10.5}, false},  // leftwards, across the word boundary
                      AxisStroke{{20.5, 20.5}, {21.0, 20.5}, false},  // shorter than a sample
                      AxisStroke{{4.5, 2.5}, {4.5, 10.5}, false},     // upwards on a sample column
                      AxisStroke{{33.0, 30.0}, {33.0, 14.0}, false},  // downwards, between columns
                      AxisStroke{{-20.0, 5.5}, {12.0, 5.5}, true}, AxisStroke{{31.5, 50.0}, {31.5, 18.0}, true}));

// Groups of up to four segments in sample coordinates on the 40 x 40 sample image, drawn together and one by one.
struct NarrowOutline {
    std::vector<std::pair<DoublePoint, DoublePoint>> sides;
    bool together;  // whether the group is drawn together (else nothing may be drawn or counted)
};

namespace {

// Two rasterisers of one scene on wide_params' 40 x 40 sample image: `together` draws a group at once and
// `alone` draws its parts one after another, on slots `a` and `b`.
struct SideBySide {
    std::unique_ptr<ViewportScene> scene = one_layer_scene();
    ViewportVisibilityState visibility;
    ViewportRasterParams params;
    ViewportRasterizer together, alone;
    ViewportRasterLayerSlot *a, *b;
    SideBySide(double dpr, uint32_t mode)
        : params(wide_params(dpr)), together(*scene, visibility, params, mode, {}),
          alone(*scene, visibility, params, mode, {}), a(together.layer_slot(0)), b(alone.layer_slot(0)) {}
    // A point in samples in world coordinates.
    static DoublePoint world(DoublePoint q) { return {q.x / 2 - 1, q.y / 2 - 1}; }
};

}  // namespace

class RasterNarrowOutlines : public ::testing::TestWithParam<NarrowOutline> {};

TEST_P(RasterNarrowOutlines, DrawAsTheirSegmentsOneAfterAnother) {
    const NarrowOutline c = GetParam();
    for (uint32_t mode : {0u, 1u}) {
        // A radius far past any real one is refused, whatever the group.
        for (double dpr : {0.7, 1.0, 1.5, 2.0, 1e30}) {
            SideBySide s(dpr, mode);
            ViewportRasterizer &together = s.together, &alone = s.alone;
            ViewportRasterLayerSlot *a = s.a, *b = s.b;
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            const auto world = SideBySide::world;
            // Samples set before, so that some of the group's boxes hold set samples already.
            for (ViewportRasterizer* r : {&together, &alone})
                ASSERT_TRUE(r->stroke_segment(*r->layer_slot(0), world({4.3, 9.7}), world({29.6, 11.2})));
            std::vector<DoublePoint> from, to;
            for (const auto& [p, q] : c.sides) {
                from.push_back(world(p));
                to.push_back(world(q));
            }
            const uint64_t work = together.work_count;
            const bool expected = c.together && dpr <= 2;
            ASSERT_EQ(together.stroke_narrow_segments(*a, from.data(), to.data(), unsigned(from.size())),
                      expected) << "mode " << mode << " dpr " << dpr;
            if (!expected) {
                EXPECT_EQ(together.work_count, work);
                continue;
            }
            for (size_t k = 0; k < from.size(); k++) ASSERT_TRUE(alone.stroke_segment(*b, from[k], to[k]));
            EXPECT_EQ(a->stroke, b->stroke) << "mode " << mode << " dpr " << dpr;
            EXPECT_EQ(together.work_count, alone.work_count) << "mode " << mode << " dpr " << dpr;
            // Drawn again, every side meets its box set already in every row.
            ASSERT_TRUE(together.stroke_narrow_segments(*a, from.data(), to.data(), unsigned(from.size())));
            for (size_t k = 0; k < from.size(); k++) ASSERT_TRUE(alone.stroke_segment(*b, from[k], to[k]));
            EXPECT_EQ(a->stroke, b->stroke) << "again, mode " << mode << " dpr " << dpr;
            EXPECT_EQ(together.work_count, alone.work_count) << "again, mode " << mode << " dpr " << dpr;
            EXPECT_EQ(together.flags, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    ViewportRaster, RasterNarrowOutlines,
    ::testing::Values(
        // A box counter-clockwise, off the sample grid.
        NarrowOutline{{{{5.3, 7.1}, {11.9, 7.1}}, {{11.9, 7.1}, {11.9, 12.6}}, {{11.9, 12.6}, {5.3, 12.6}},
                       {{5.3, 12.6}, {5.3, 7.1}}}, true},
        // Clockwise, across the word boundary, sides on sample centres and at the radius.
        NarrowOutline{{{{27.5, 20.5}, {27.5, 24.5}}, {{27.5, 24.5}, {35.5, 24.5}}, {{35.5, 24.5}, {35.5, 20.5}},
                       {{35.5, 20.5}, {27.5, 20.5}}}, true},
        // Smaller than a sample, sides through one another's boxes.
        NarrowOutline{{{{14.2, 14.7}, {14.6, 14.7}}, {{14.6, 14.7}, {14.6, 15.1}}, {{14.6, 15.1}, {14.2, 15.1}},
                       {{14.2, 15.1}, {14.2, 14.7}}}, true},
        // Wholly in the last word of a row, off the sample grid and on the centres.
        NarrowOutline{{{{34.2, 15.3}, {38.9, 15.3}}, {{38.9, 15.3}, {38.9, 19.7}}, {{38.9, 19.7}, {34.2, 19.7}},
                       {{34.2, 19.7}, {34.2, 15.3}}}, true},
        NarrowOutline{{{{35.5, 30.5}, {35.5, 36.5}}, {{35.5, 36.5}, {38.5, 36.5}}, {{38.5, 36.5}, {38.5, 30.5}},
                       {{38.5, 30.5}, {35.5, 30.5}}}, true},
        // Tall, on whole samples: the long sides' columns at radii 0.5 and 1.5 (DPR 1.5) in every inner row,
        // whose nearest points lie strictly between the ends; then one narrower than the radius at the edge.
        NarrowOutline{{{{10.0, 3.0}, {13.0, 3.0}}, {{13.0, 3.0}, {13.0, 36.0}}, {{13.0, 36.0}, {10.0, 36.0}},
                       {{10.0, 36.0}, {10.0, 3.0}}}, true},
        NarrowOutline{{{{37.0, 38.0}, {37.0, 2.0}}, {{37.0, 2.0}, {38.0, 2.0}}, {{38.0, 2.0}, {38.0, 38.0}},
                       {{38.0, 38.0}, {37.0, 38.0}}}, true},
        // Wide, on whole samples and on centres: the long sides' rows at radii 1 and 2 (y = 10.5) and 1.5
        // (y = 14, DPR 1.5) in every inner column, whose nearest points lie strictly between the ends.
        NarrowOutline{{{{3.0, 10.5}, {29.0, 10.5}}, {{29.0, 10.5}, {29.0, 14.0}}, {{29.0, 14.0}, {3.0, 14.0}},
                       {{3.0, 14.0}, {3.0, 10.5}}}, true},
        // A long side on the word boundary: its inner rows light columns of both words.
        NarrowOutline{{{{32.0, 3.0}, {32.0, 37.0}}, {{32.0, 37.0}, {34.0, 37.0}}, {{34.0, 37.0}, {34.0, 3.0}},
                       {{34.0, 3.0}, {32.0, 3.0}}}, true},
        // Two separate segments, one of them on the set samples.
        NarrowOutline{{{{8.1, 10.4}, {8.1, 3.3}}, {{20.8, 10.9}, {12.4, 10.9}}}, true},
        // Two separate segments with ends and rows on sample centres: samples past the ends at the radius.
        NarrowOutline{{{{6.5, 30.5}, {12.5, 30.5}}, {{30.5, 12.5}, {30.5, 6.5}}}, true},
        // Four separate segments of both directions along each axis.
        NarrowOutline{{{{22.3, 30.2}, {22.3, 33.9}}, {{26.1, 28.4}, {19.7, 28.4}}, {{17.5, 35.5}, {17.5, 31.0}},
                       {{18.0, 26.6}, {23.0, 26.6}}}, true},
        // A box past the image's corner by less than the radius: at DPR 0.7 the lower and left sides reach no
        // sample.
        NarrowOutline{{{{-0.6, -0.6}, {6.2, -0.6}}, {{6.2, -0.6}, {6.2, 5.4}}, {{6.2, 5.4}, {-0.6, 5.4}},
                       {{-0.6, 5.4}, {-0.6, -0.6}}}, true},
        // Four sides, the last along no axis.
        NarrowOutline{{{{5.3, 20.1}, {11.9, 20.1}}, {{11.9, 20.1}, {11.9, 25.6}}, {{11.9, 25.6}, {5.3, 25.6}},
                       {{5.3, 25.6}, {5.0, 20.1}}}, false},
        // Partly outside the image, along no axis, of no length.
        NarrowOutline{{{{-2.5, 5.5}, {12.5, 5.5}}}, false},
        NarrowOutline{{{{6.0, 6.0}, {9.0, 9.5}}}, false},
        NarrowOutline{{{{6.0, 6.0}, {6.0, 6.0}}}, false}));

// Boxes in sample coordinates on the 40 x 40 sample image, their outlines drawn as rings (each side ending where
// the next starts) from every corner both ways round.
struct ClosedOutline {
    DoublePoint low, high;
    bool together;  // whether the ring is drawn together (else nothing may be drawn or counted)
};

class RasterClosedOutlines : public ::testing::TestWithParam<ClosedOutline> {};

TEST_P(RasterClosedOutlines, DrawAsTheirSidesOneAfterAnother) {
    const ClosedOutline c = GetParam();
    const DoublePoint corners[4] = {c.low, {c.high.x, c.low.y}, c.high, {c.low.x, c.high.y}};
    for (uint32_t mode : {0u, 1u, 2u})
        for (double dpr : {0.7, 1.0, 1.5, 2.0, 3.0})
            for (unsigned start = 0; start < 4; start++)
                for (bool backwards : {false, true}) {
                    SideBySide s(dpr, mode);
                    ViewportRasterizer &together = s.together, &alone = s.alone;
                    ASSERT_NE(s.a, nullptr);
                    ASSERT_NE(s.b, nullptr);
                    const std::string at = "mode " + std::to_string(mode) + " dpr " + std::to_string(dpr) +
                                           " start " + std::to_string(start) + (backwards ? " backwards" : "");
                    DoublePoint ring[4];
                    for (unsigned k = 0; k < 4; k++)
                        ring[k] = SideBySide::world(corners[(backwards ? start + 4 - k : start + k) % 4]);
                    // Samples set before, so that some rows of the sides' boxes hold set samples already.
                    for (ViewportRasterizer* r : {&together, &alone})
                        ASSERT_TRUE(r->stroke_segment(*r->layer_slot(0), SideBySide::world({4.3, 9.7}),
                                                      SideBySide::world({37.6, 11.2})));
                    const uint64_t work = together.work_count;
                    const auto plane = s.a->stroke;
                    for (int pass = 0; pass < 2; pass++) {
                        ASSERT_EQ(together.stroke_narrow_segments(*s.a, ring, nullptr, 4), c.together) << at;
                        if (!c.together) {
                            EXPECT_EQ(together.work_count, work) << at;
                            EXPECT_EQ(s.a->stroke, plane) << at;
                            break;
                        }
                        for (unsigned k = 0; k < 4; k++)
                            ASSERT_TRUE(alone.stroke_segment(*s.b, ring[k], ring[(k + 1) % 4]));
                        // Drawn again, every side meets samples of its own set already.
                        EXPECT_EQ(s.a->stroke, s.b->stroke) << at << " pass " << pass;
                        EXPECT_EQ(together.work_count, alone.work_count) << at << " pass " << pass;
                    }
                    EXPECT_EQ(together.flags, 0u) << at;
                }
}

INSTANTIATE_TEST_SUITE_P(
    ViewportRaster, RasterClosedOutlines,
    ::testing::Values(ClosedOutline{{5.3, 7.1}, {11.9, 12.6}, true},     // off the sample grid
                      ClosedOutline{{2.25, 30.75}, {9.75, 33.25}, true},  // at quarter samples
                      ClosedOutline{{27.5, 20.5}, {35.5, 24.5}, true},    // on centres, across the word boundary
                      ClosedOutline{{32.0, 3.0}, {34.0, 37.0}, true},     // between centres, tall, at the boundary
                      ClosedOutline{{14.2, 14.7}, {14.6, 15.1}, true},    // smaller than a sample
                      ClosedOutline{{10.0, 3.0}, {10.4, 36.7}, true},     // narrower than the radius, tall
                      ClosedOutline{{0.6, 20.25}, {38.7, 20.75}, true},   // flatter than the radius, wide
                      ClosedOutline{{34.2, 15.3}, {38.9, 19.7}, true},    // in the last word of the rows
                      ClosedOutline{{-0.6, -0.6}, {6.2, 5.4}, true},      // past the image's corner
                      ClosedOutline{{-3.5, 4.5}, {12.5, 9.5}, false}));   // beyond the clip margin

// Two triangles in sample coordinates on the 40 x 40 sample image, filled as a pair and one after the other.
struct TrianglePair {
    std::array<DoublePoint, 6> corners;
    bool paired;  // whether the pair is filled together (else nothing may be drawn or counted)
};

class RasterBoxHalves : public ::testing::TestWithParam<TrianglePair> {};

TEST_P(RasterBoxHalves, FillAsTheirTrianglesOneAfterTheOther) {
    const TrianglePair c = GetParam();
    SideBySide s(1.0, 1);
    ViewportRasterizer &together = s.together, &alone = s.alone;
    ViewportRasterLayerSlot *a = s.a, *b = s.b;
    ASSERT_TRUE(a && b);
    const auto world = SideBySide::world;
    std::array<DoublePoint, 6> corners;
    for (size_t k = 0; k < 6; k++) corners[k] = world(c.corners[k]);
    // Samples set before, so that some of the pair's samples are set already.
    for (ViewportRasterizer* r : {&together, &alone}) {
        bool before = false;
        ASSERT_TRUE(r->fill_triangle(*r->layer_slot(0), world({6.3, 4.1}), world({30.2, 9.9}), world({9.7, 16.4}),
                                     before));
    }
    const uint64_t work = together.work_count;
    bool drawn_together = false, drawn_alone = false;
    ASSERT_EQ(together.fill_box_halves(*a, corners.data(), drawn_together), c.paired);
    if (!c.paired) {
        EXPECT_EQ(together.work_count, work);
        EXPECT_FALSE(drawn_together);
        EXPECT_EQ(a->fill, b->fill);
        return;
    }
    ASSERT_TRUE(alone.fill_triangle(*b, corners[0], corners[1], corners[2], drawn_alone));
    ASSERT_TRUE(alone.fill_triangle(*b, corners[3], corners[4], corners[5], drawn_alone));
    EXPECT_EQ(a->fill, b->fill);
    EXPECT_EQ(drawn_together, drawn_alone);
    EXPECT_EQ(together.work_count, alone.work_count);
    EXPECT_EQ(together.flags, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    ViewportRaster, RasterBoxHalves,
    ::testing::Values(
        // A box off the sample grid, split either way, counter-clockwise and clockwise.
        TrianglePair{{{{5.3, 7.1}, {11.9, 7.1}, {11.9, 12.6}, {5.3, 7.1}, {11.9, 12.6}, {5.3, 12.6}}}, true},
        TrianglePair{{{{11.9, 7.1}, {5.3, 12.6}, {5.3, 7.1}, {11.9, 7.1}, {11.9, 12.6}, {5.3, 12.6}}}, true},
        // Sides and the diagonal through sample centres (every tie rule at work), over set samples.
        TrianglePair{{{{4.5, 4.5}, {12.5, 4.5}, {12.5, 8.5}, {12.5, 8.5}, {4.5, 8.5}, {4.5, 4.5}}}, true},
        // Across the word boundary; 30 columns with a shallow diagonal; one column wide.
        TrianglePair{{{{28.5, 20.5}, {36.25, 20.5}, {36.25, 24.5}, {28.5, 20.5}, {36.25, 24.5}, {28.5, 24.5}}},
                     true},
        TrianglePair{{{{1.1, 2.3}, {30.7, 2.3}, {1.1, 3.9}, {30.7, 2.3}, {30.7, 3.9}, {1.1, 3.9}}}, true},
        TrianglePair{{{{20.2, 3.3}, {20.8, 3.3}, {20.8, 30.6}, {20.2, 3.3}, {20.8, 30.6}, {20.2, 30.6}}}, true},
        // Mirrored (top to bottom) and turned a quarter: the first box's halves placed so.
        TrianglePair{{{{5.3, 12.6}, {11.9, 12.6}, {11.9, 7.1}, {5.3, 12.6}, {11.9, 7.1}, {5.3, 7.1}}}, true},
        TrianglePair{{{{22.9, 5.3}, {22.9, 11.9}, {17.4, 11.9}, {22.9, 5.3}, {17.4, 11.9}, {17.4, 5.3}}}, true},
        // Partly outside the image (spans clamped to it) and wholly outside it (nothing drawn or counted).
        TrianglePair{{{{-6.3, 7.1}, {9.1, 7.1}, {9.1, 12.6}, {-6.3, 7.1}, {9.1, 12.6}, {-6.3, 12.6}}}, true},
        TrianglePair{{{{33.7, 30.2}, {46.4, 30.2}, {46.4, 44.9}, {33.7, 30.2}, {46.4, 44.9}, {33.7, 44.9}}}, true},
        TrianglePair{{{{45.0, 7.1}, {50.0, 7.1}, {50.0, 12.6}, {45.0, 7.1}, {50.0, 12.6}, {45.0, 12.6}}}, true},
        // The same half twice: the second sets nothing new.
        TrianglePair{{{{4.5, 4.5}, {12.5, 4.5}, {12.5, 8.5}, {12.5, 4.5}, {12.5, 8.5}, {4.5, 4.5}}}, true},
        // Wider than 32 columns, halves of different boxes, a degenerate half, a triangle without an axis edge.
        TrianglePair{{{{2.2, 5.5}, {37.9, 5.5}, {37.9, 8.1}, {2.2, 5.5}, {37.9, 8.1}, {2.2, 8.1}}}, false},
        TrianglePair{{{{5.3, 7.1}, {11.9, 7.1}, {11.9, 12.6}, {5.3, 7.1}, {11.9, 12.6}, {5.3, 13.6}}}, false},
        TrianglePair{{{{5.3, 7.1}, {11.9, 7.1}, {8.6, 7.1}, {5.3, 7.1}, {11.9, 12.6}, {5.3, 12.6}}}, false},
        TrianglePair{{{{5.3, 7.1}, {11.9, 8.1}, {11.9, 12.6}, {5.3, 7.1}, {11.9, 12.6}, {5.3, 12.6}}}, false},
        // A corner of the second half not finite.
        TrianglePair{{{{5.3, 7.1}, {11.9, 7.1}, {11.9, 12.6}, {5.3, 7.1}, {11.9, 12.6}, {NAN, 12.6}}}, false}));

// A box in sample coordinates on the 40 x 40 sample image; each of its halves (by the corner left out), with its
// corners in every order, paired with every half.
struct HalvesBox {
    double x0, y0, x1, y1;
};

class RasterBoxHalfKinds : public ::testing::TestWithParam<HalvesBox> {};

TEST_P(RasterBoxHalfKinds, FillAsTheirTrianglesInEveryOrder) {
    const HalvesBox c = GetParam();
    const auto world = SideBySide::world;
    // Corner k: bit 0 for the high x, bit 1 for the high y.
    const auto corner = [&](unsigned k) { return world({k & 1 ? c.x1 : c.x0, k & 2 ? c.y1 : c.y0}); };
    // The three corners other than `missing`, from the `start`-th, one way round or the other.
    const auto half = [&](unsigned missing, unsigned start, bool reversed, DoublePoint* out) {
        unsigned kept[3], n = 0;
        for (unsigned k = 0; k < 4; k++)
            if (k != missing) kept[n++] = k;
        for (unsigned k = 0; k < 3; k++) out[k] = corner(kept[(start + (reversed ? 3 - k : k)) % 3]);
    };
    const auto fill = [&](const std::array<DoublePoint, 6>& corners, bool paired) {
        SideBySide s(1.0, 1);
        ViewportRasterizer &together = s.together, &alone = s.alone;
        ASSERT_TRUE(s.a && s.b);
        for (ViewportRasterizer* r : {&together, &alone}) {
            bool before = false;
            ASSERT_TRUE(r->fill_triangle(*r->layer_slot(0), world({6.3, 4.1}), world({30.2, 29.9}),
                                         world({9.7, 36.4}), before));
        }
        bool drawn_together = false, drawn_alone = false;
        ASSERT_EQ(together.fill_box_halves(*s.a, corners.data(), drawn_together), paired);
        if (paired) {
            ASSERT_TRUE(alone.fill_triangle(*s.b, corners[0], corners[1], corners[2], drawn_alone));
            ASSERT_TRUE(alone.fill_triangle(*s.b, corners[3], corners[4], corners[5], drawn_alone));
        }
        EXPECT_EQ(s.a->fill, s.b->fill);
        EXPECT_EQ(drawn_together, drawn_alone);
        EXPECT_EQ(together.work_count, alone.work_count);
        EXPECT_EQ(together.flags, 0u);
    };
    std::array<DoublePoint, 6> corners;
    for (unsigned m0 = 0; m0 < 4; m0++)
        for (unsigned m1 = 0; m1 < 4; m1++)
            for (unsigned order = 0; order < 36; order++) {
                SCOPED_TRACE(::testing::Message() << "halves without " << m0 << " and " << m1 << ", order " << order);
                half(m0, order % 3, order / 3 % 2, corners.data());
                half(m1, order / 6 % 3, order / 18, corners.data() + 3);
                fill(corners, true);
            }
    // A corner twice, or a point beside the box's corners: refused.
    for (unsigned k = 0; k < 4; k++) {
        half(k, 0, false, corners.data());
        corners[3] = corner(k), corners[4] = corner(k), corners[5] = corner(3 - k);
        fill(corners, false);
        half(k, 1, true, corners.data() + 3);
        corners[4].x = (corner(0).x + corner(1).x) / 2;
        fill(corners, false);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ViewportRaster, RasterBoxHalfKinds,
    ::testing::Values(
        // Off the sample grid; across the word boundary.
        HalvesBox{5.3, 7.1, 11.9, 12.6}, HalvesBox{28.5, 20.5, 36.25, 24.5},
        // Sides and diagonals through sample centres (every tie rule at work), one of them past the image.
        HalvesBox{4.5, 4.5, 12.5, 8.5}, HalvesBox{10.5, 10.5, 13.5, 13.5}, HalvesBox{-2.5, 30.5, 3.5, 42.5}));

// Boxes of one shape family at random places on the 40 x 40 sample image (some across its edges): their sides on
// sample centres and edges (`step` 0.5, every tie rule at work) or anywhere (`step` 0, the edge functions
// rounded). Each half, either way round, fills the samples whose edge functions, formed as the general
// triangle test forms them, take it; each pair of halves sharing a diagonal fills both halves' samples.
struct BoxFamily {
    double width_lo, width_hi, height_lo, height_hi, step;
};

class RasterBoxHalfRows : public ::testing::TestWithParam<BoxFamily> {};

TEST_P(RasterBoxHalfRows, FillTheSamplesTheirEdgeFunctionsTake) {
    const BoxFamily f = GetParam();
    const ViewportRasterParams params = wide_params();
    const auto samples = [&](DoublePoint w) {
        return DoublePoint{(w.x - params.image.min.x) * params.samples_per_unit_x,
                           (w.y - params.image.min.y) * params.samples_per_unit_y};
    };
    // The samples a triangle (world points) takes, by the edge functions in samples; and its box's samples.
    const auto reference = [&](std::array<DoublePoint, 3> w, std::vector<uint32_t>& plane) {
        DoublePoint p[3] = {samples(w[0]), samples(w[1]), samples(w[2])};
        if ((p[2].y - p[0].y) * (p[1].x - p[0].x) - (p[1].y - p[0].y) * (p[2].x - p[0].x) < 0) std::swap(p[1], p[2]);
        for (int j = 0; j < 40; j++)
            for (int i = 0; i < 40; i++) {
                const double X = i + 0.5, Y = j + 0.5;
                bool inside = true;
                for (int k = 0; k < 3; k++) {
                    const DoublePoint a = p[k], b = p[(k + 1) % 3];
                    const double e = (b.x - a.x) * (Y - a.y) - (X - a.x) * (b.y - a.y);
                    const bool tie = b.y - a.y < 0 || (b.y == a.y && b.x - a.x < 0);
                    inside = inside && (e > 0 || (e == 0 && tie));
                }
                if (inside) plane[uint64_t(j) * 2 + uint64_t(i) / 32] |= 1u << (i % 32);
            }
    };
    // The columns and rows of a box's samples.
    const auto box_span = [&](double x0, double y0, double x1, double y1) {
        const DoublePoint a = samples({x0, y0}), b = samples({x1, y1});
        std::array<uint64_t, 2> n{};
        for (int k = 0; k < 40; k++) {
            n[0] += a.x <= k + 0.5 && k + 0.5 <= b.x;
            n[1] += a.y <= k + 0.5 && k + 0.5 <= b.y;
        }
        return n;
    };
    const auto scene = one_layer_scene();
    ViewportVisibilityState visibility;
    std::mt19937_64 random(uint64_t(f.width_lo * 1000 + f.height_hi * 10 + f.step * 3));
    const auto uniform = [&](double lo, double hi) {
        const double v = std::uniform_real_distribution<double>(lo, hi)(random);
        return f.step > 0 ? std::round(v / f.step) * f.step : v;
    };
    for (int n = 0; n < 150; n++) {
        // In samples, then in world units.
        const double w = std::max(uniform(f.width_lo, f.width_hi), 0.5);
        const double h = std::max(uniform(f.height_lo, f.height_hi), 0.5);
        const double sx = uniform(-4, 44 - w), sy = uniform(-4, 44 - h);
        const double x0 = sx / 2 - 1, y0 = sy / 2 - 1, x1 = (sx + w) / 2 - 1, y1 = (sy + h) / 2 - 1;
        const DoublePoint corner[4] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
        // The half without corner m (bit 0 for the high x, bit 1 for the high y), either way round.
        const auto half = [&](unsigned m, bool reversed) {
            std::array<DoublePoint, 3> t;
            unsigned k = 0;
            for (unsigned c = 0; c < 4; c++)
                if (c != m) t[k++] = corner[c];
            if (reversed) std::swap(t[1], t[2]);
            return t;
        };
        const std::array<uint64_t, 2> span = box_span(x0, y0, x1, y1);
        SCOPED_TRACE(::testing::Message() << "box " << n << ": " << sx << ", " << sy << " by " << w << " x " << h);
        for (unsigned m = 0; m < 4; m++)
            for (bool reversed : {false, true}) {
                ViewportRasterizer r(*scene, visibility, params, 1, {});
                ViewportRasterLayerSlot* slot = r.layer_slot(0);
                ASSERT_NE(slot, nullptr);
                const std::array<DoublePoint, 3> t = half(m, reversed);
                bool drawn = false;
                ASSERT_TRUE(r.fill_triangle(*slot, t[0], t[1], t[2], drawn));
                std::vector<uint32_t> expected(slot->fill.size(), 0);
                reference(t, expected);
                ASSERT_EQ(slot->fill, expected) << "half without corner " << m << (reversed ? ", clockwise" : "");
                EXPECT_EQ(drawn, bit_count(expected) > 0);
                EXPECT_EQ(r.work_count, span[0] * span[1] + bit_count(expected));
            }
        for (unsigned m = 0; m < 2; m++) {
            ViewportRasterizer r(*scene, visibility, params, 1, {});
            ViewportRasterLayerSlot* slot = r.layer_slot(0);
            ASSERT_NE(slot, nullptr);
            const std::array<DoublePoint, 3> t = half(m, m == 1), u = half(3 - m, m == 0);
            const DoublePoint corners[6] = {t[0], t[1], t[2], u[0], u[1], u[2]};
            bool drawn = false;
            // Refused (nothing drawn or counted) past a word's columns.
            if (!r.fill_box_halves(*slot, corners, drawn)) {
                EXPECT_GT(span[0], 32u);
                EXPECT_EQ(r.work_count, 0u);
                EXPECT_EQ(bit_count(slot->fill), 0u);
                continue;
            }
            std::vector<uint32_t> expected(slot->fill.size(), 0);
            reference(t, expected);
            reference(u, expected);
            ASSERT_EQ(slot->fill, expected) << "halves without corners " << m << " and " << 3 - m;
            EXPECT_EQ(drawn, bit_count(expected) > 0);
            EXPECT_EQ(r.work_count, 2 * span[0] * span[1] + bit_count(expected));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    ViewportRaster, RasterBoxHalfRows,
    ::testing::Values(
        // A few samples each way, on the grid and off it; tall and narrow; flat and wide (up to a word); wider
        // than a word (by windows of a word's columns); a sample or less across.
        BoxFamily{2, 9, 2, 9, 0.5}, BoxFamily{2, 9, 2, 9, 0}, BoxFamily{1, 4, 10, 38, 0.5}, BoxFamily{1, 4, 10, 38, 0},
        BoxFamily{10, 31, 1, 5, 0.5}, BoxFamily{10, 31, 1, 5, 0}, BoxFamily{33, 60, 3, 30, 0},
        BoxFamily{0.5, 1.5, 0.5, 1.5, 0.25}));

// A rectangle meshed as the scene meshes one (four vertices in ring order, two triangles over them and a ring of
// four edges), its corners given in samples of wide_params' 40 x 40 sample image before the transform.
struct MeshedBox {
    const char* name;
    double x0, y0, x1, y1;
};

class RasterMeshedBoxes : public ::testing::TestWithParam<MeshedBox> {};

TEST_P(RasterMeshedBoxes, DrawAsTheirTrianglesAndEdgesOneAfterAnother) {
    // Every ring order (start corner, either way round), the halves of either diagonal or two halves that
    // overlap (the union then tells the halves apart), the triangles in either order and each turned, the
    // ring's edges listed from its first or third vertex; under the identity, a shift off the
    // sample grid, a quarter turn and a mirror; in every mode. draw_geometry must leave the planes, `drawn`
    // fallbacks and work counts that the record's triangles (fill_triangle) and edges (stroke_segment) leave
    // drawn one after another.
    const MeshedBox c = GetParam();
    SCOPED_TRACE(c.name);
    const ViewportRasterParams params = wide_params();
    const auto dbu = [](double sample) { return std::round((sample / 2 - 1) * 1e5); };
    const DoublePoint corner[4] = {{dbu(c.x0), dbu(c.y0)}, {dbu(c.x1), dbu(c.y0)}, {dbu(c.x1), dbu(c.y1)},
                                   {dbu(c.x0), dbu(c.y1)}};
    const ViewportTransform transforms[4] = {
        {}, {1, 0, 0, 1, 0.1234567, -0.0876543}, {0, -1, 1, 0, 18.05, -0.11}, {-1, 0, 0, 1, 18.3, 0.0625}};
    for (uint32_t mode = 0; mode < 3; mode++)
        for (const ViewportTransform& T : transforms)
            for (unsigned order = 0; order < 384; order++) {
                const unsigned start = order % 4, pair = order / 8 % 4, turn = order / 64 % 3;
                const bool reversed = order / 4 % 2, swapped = order / 32 % 2, from_third = order / 192;
                SCOPED_TRACE(::testing::Message() << "mode " << mode << ", a " << T.a << ", order " << order);
                auto scene = one_layer_scene();
                const uint64_t base = 3;  // a few vertices of another record before this one's
                scene->mesh_vertices.assign(base, DoublePoint{0, 0});
                for (unsigned k = 0; k < 4; k++)
                    scene->mesh_vertices.push_back(corner[(start + (reversed ? 4 - k : k)) % 4]);
                const ViewportTriangle pairs[4][2] = {
                    {{0, 1, 2}, {0, 2, 3}}, {{1, 2, 3}, {1, 3, 0}}, {{0, 1, 2}, {1, 2, 3}}, {{2, 3, 0}, {3, 0, 1}}};
                ViewportTriangle t[2] = {pairs[pair][0], pairs[pair][1]};
                if (swapped) std::swap(t[0], t[1]);
                for (ViewportTriangle& v : t) {
                    std::rotate(v.begin(), v.begin() + turn, v.end());
                    for (uint64_t& i : v) i += base;
                }
                scene->triangles = {{0, 0, 0}, t[0], t[1]};
                scene->edges = {{0, 0}};
                for (unsigned k = 0; k < 4; k++) {
                    const uint64_t e = (k + (from_third ? 2 : 0)) % 4;
                    scene->edges.push_back({base + e, base + (e + 1) % 4});
                }
                ViewportGeometry g;
                g.bounds = {{int64_t(std::min(corner[0].x, corner[2].x)), int64_t(std::min(corner[0].y, corner[2].y))},
                            {int64_t(std::max(corner[0].x, corner[2].x)), int64_t(std::max(corner[0].y, corner[2].y))}};
                g.mesh_vertex_range = {base, 4};
                g.triangle_range = {1, 2};
                g.edge_range = {1, 4};
                ViewportVisibilityState visibility;
                ViewportRasterizer together(*scene, visibility, params, mode, {});
                ViewportRasterizer alone(*scene, visibility, params, mode, {});
                ViewportRasterLayerSlot *a = together.layer_slot(0), *b = alone.layer_slot(0);
                ASSERT_TRUE(a && b);
                // Samples set before, so that some of the record's samples are set already.
                for (ViewportRasterizer* r : {&together, &alone}) {
                    bool before = false;
                    ASSERT_TRUE(r->fill_triangle(*r->layer_slot(0), {2.1, 1.3}, {14.2, 4.9}, {4.7, 16.4}, before));
                    ASSERT_TRUE(r->stroke_segment(*r->layer_slot(0), {1.2, 9.3}, {16.6, 9.3}));
                }
                const uint64_t work = together.work_count;
                ASSERT_EQ(alone.work_count, work);
                ASSERT_TRUE(together.draw_geometry(0, g, T, params.stroke));
                const auto vertex = [&](uint64_t i) {
                    const DoublePoint m = scene->mesh_vertices[i];
                    return T.apply(m.x / 100000.0, m.y / 100000.0);
                };
                if (mode != 0) {
                    bool drawn = false;
                    for (const ViewportTriangle& v : t)
                        ASSERT_TRUE(alone.fill_triangle(*b, vertex(v[0]), vertex(v[1]), vertex(v[2]), drawn));
                    if (!drawn) {
                        const DoublePoint centre{double(g.bounds.min.x + g.bounds.max.x) / 200000.0,
                                                 double(g.bounds.min.y + g.bounds.max.y) / 200000.0};
                        ASSERT_TRUE(alone.plot_point(*b, T.apply(centre.x, centre.y), true, false));
                    }
                }
                for (unsigned k = 1; k <= 4; k++)
                    ASSERT_TRUE(alone.stroke_segment(*b, vertex(scene->edges[k][0]), vertex(scene->edges[k][1])));
                EXPECT_EQ(a->fill, b->fill);
                EXPECT_EQ(a->stroke, b->stroke);
                EXPECT_EQ(together.work_count, alone.work_count);
                EXPECT_GT(together.work_count, work);
                EXPECT_EQ(together.flags, 0u);
                EXPECT_EQ(alone.flags, 0u);
            }
}

INSTANTIATE_TEST_SUITE_P(
    ViewportRaster, RasterMeshedBoxes,
    ::testing::Values(
        MeshedBox{"OffTheGrid", 5.3, 7.1, 11.9, 12.6},
        // Sides and diagonal through sample centres: every tie rule at work.
        MeshedBox{"OnCentres", 4.5, 4.5, 12.5, 8.5}, MeshedBox{"Square", 10.5, 10.5, 13.5, 13.5},
        MeshedBox{"AcrossWords", 28.5, 20.5, 36.25, 24.5},
        // Wider than the pair's 32 columns (filled as two triangles); partly past the stroke's reach (stroked
        // side by side); a sliver that collapses to a line in samples.
        MeshedBox{"Wide", 2.2, 5.5, 37.9, 8.1}, MeshedBox{"PastTheImage", -6.3, 7.1, 9.1, 12.6},
        MeshedBox{"Sliver", 20.2, 3.3, 20.2000001, 30.6}),
    [](const ::testing::TestParamInfo<MeshedBox>& row) { return std::string(row.param.name); });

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

TEST(ViewportRaster, ListedPlacementsCountAgainstTheMemoryBudget) {
    // The top cell places a small cell 4096 times at one listed offset each, all beside the view: the walk
    // keeps the 4096 placements it must visit (32 KiB), which a budget with less room left refuses.
    constexpr uint64_t placements = 4096;
    auto scene = std::make_unique<ViewportScene>();
    scene->cells.resize(2);
    scene->layers.resize(1);
    scene->cell_layer_lists = {{}, {0}};
    scene->cells[0].bounds = {{-2000000, -2000000}, {3000000, 3000000}};
    scene->cells[1].bounds = {{0, 0}, {10000, 10000}};
    for (ViewportCell& cell : scene->cells) cell.bounds_valid = true;
    for (uint64_t k = 0; k < placements; k++) {
        ViewportPlacement p;
        p.child_cell = 1;
        p.explicit_offsets = true;
        p.offset_range = {k, 1};
        scene->placements.push_back(p);
        scene->placement_offsets.push_back({-1500000 + int64_t(k), -1500000});
    }
    scene->cells[0].placement_range = {0, placements};
    ViewportVisibilityState visibility;
    const ViewportRasterParams params = view_params({{10, 10}, {20, 20}}, 8, 8);
    struct Case {
        uint64_t room;
        uint32_t flags;
    };
    for (const Case& c : {Case{16384, RASTER_FAILED}, Case{65536, 0}}) {
        ViewportRasterizer r(*scene, visibility, params, 1, {});
        const uint64_t start = RASTER_MEMORY_BUDGET - c.room;
        r.memory_used = start;
        EXPECT_EQ(r.run(0, 0), c.flags == 0) << c.room;
        EXPECT_EQ(r.flags, c.flags) << c.room;
        // What the walk kept is given back once its frame is done.
        if (c.flags == 0) {
            EXPECT_LT(r.memory_used, start + placements * sizeof(uint64_t));
        }
    }
}

namespace {

struct LeafCase {
    const char* name;
    uint32_t columns, rows;
    DoubleBox view;
    uint32_t mode;
    double dpr;
    double rotation = 0, scaling = 1;
    bool x_reflection = false;
    bool listed = false;  // one explicit offset per instance instead of a regular array
    // A reference path runs through the array (as a hidden path below its instances makes it): its instances
    // are entered rather than plotted, also below a pixel.
    bool path_through = false;
    // Every instance in view and above a pixel: each frame of the nested scene adds exactly its placement's step.
    bool counted = true;
    uint64_t lit_per_instance = 4;
};

class RasterLeafInstances : public ::testing::TestWithParam<LeafCase> {};

// array_scene with one 0.9 x 0.5 rectangle on layer 0 in the placed cell, placed as the case says; with `nested`
// that cell also places a cell without instances, which makes every instance a frame of its own.
std::unique_ptr<ViewportScene> rectangle_array_scene(const LeafCase& c, bool nested) {
    auto scene = array_scene(c.columns, c.rows, c.listed);
    ViewportPlacement& placed = scene->placements[0];
    placed.rotation = c.rotation;
    placed.scaling = c.scaling;
    placed.x_reflection = c.x_reflection;
    ViewportGeometry g;
    g.layer = 0;
    g.bounds = {{0, 0}, {90000, 50000}};
    g.implicit_rectangle = true;
    scene->geometry_records = {g};
    scene->cells[1].geometry_range = {0, 1};
    if (nested) {
        scene->cells.resize(3);
        scene->cells[2].bounds = {{0, 0}, {10000, 10000}};
        scene->cells[2].bounds_valid = true;
        scene->cell_layer_lists.resize(3);
        ViewportPlacement empty;
        empty.child_cell = 2;
        scene->placements.push_back(empty);
        scene->cells[1].placement_range = {1, 1};
    }
    scene->cell_grids.resize(scene->cells.size());
    return scene;
}

// The visibility of a case: with `path_through`, a reference path through the array.
ViewportVisibilityState leaf_visibility(const LeafCase& c) {
    ViewportVisibilityState visibility;
    if (c.path_through) {
        visibility.filtered = true;
        visibility.path_nodes[0].children.emplace(0, 1);
        visibility.path_nodes.emplace_back();
    }
    return visibility;
}

ViewportRasterParams leaf_params(const LeafCase& c) {
    ViewportRasterParams params = view_params(c.view, 64, 48);
    params.effective_dpr = c.dpr;
    return params;
}

}  // namespace

TEST_P(RasterLeafInstances, DrawAndCountAsFramesOfTheirOwn) {
    const LeafCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const auto leaf = rectangle_array_scene(c, false);
    const auto nested = rectangle_array_scene(c, true);
    const ViewportVisibilityState visibility = leaf_visibility(c);
    const ViewportRasterParams params = leaf_params(c);
    ViewportRasterizer a(*leaf, visibility, params, c.mode, {}), b(*nested, visibility, params, c.mode, {});
    ASSERT_TRUE(a.run(0, 0));
    ASSERT_TRUE(b.run(0, 0));
    if (c.counted) {
        EXPECT_EQ(b.work_count, a.work_count + uint64_t(c.columns) * c.rows);
    }
    ViewportRasterLayerSlot *x = a.layer_slot(0), *y = b.layer_slot(0);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->fill, y->fill);
    EXPECT_EQ(x->stroke, y->stroke);
    EXPECT_GE(bit_count(x->stroke), c.lit_per_instance * c.columns * c.rows);
    EXPECT_EQ(bit_count(x->fill) > 0, c.mode != 0);
}

TEST_P(RasterLeafInstances, DrawAndCountAsTheirListedInstances) {
    // The regular array (its columns and rows tabled where the frame is axis-aligned) against the same
    // instances as explicit offsets, each placed on its own: equal planes and flags, and equal work counts
    // where every instance is in view.
    LeafCase regular = GetParam(), listed = GetParam();
    SCOPED_TRACE(regular.name);
    regular.listed = false;
    listed.listed = true;
    const auto a_scene = rectangle_array_scene(regular, false), b_scene = rectangle_array_scene(listed, false);
    const ViewportVisibilityState visibility = leaf_visibility(regular);
    const ViewportRasterParams params = leaf_params(regular);
    ViewportRasterizer a(*a_scene, visibility, params, regular.mode, {}), b(*b_scene, visibility, params, regular.mode, {});
    ASSERT_TRUE(a.run(0, 0));
    ASSERT_TRUE(b.run(0, 0));
    EXPECT_EQ(a.work_count, b.work_count);
    ViewportRasterLayerSlot *x = a.layer_slot(0), *y = b.layer_slot(0);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->fill, y->fill);
    EXPECT_EQ(x->stroke, y->stroke);
    EXPECT_GT(bit_count(x->stroke), 0u);
}

// Pixels of the wide rows are 0.1875 x 0.1667 units (instances 4.8 x 3 pixels), of `filled_coarse` 0.5 units
// (1.8 x 1 pixels) and of `below_pixel_path` 2 units.
INSTANTIATE_TEST_SUITE_P(
    Cases, RasterLeafInstances,
    ::testing::Values(LeafCase{"outline_wide", 4, 3, {{0, 0}, {12, 8}}, 0, 1.0},
                      LeafCase{"filled_wide", 4, 3, {{0, 0}, {12, 8}}, 1, 1.0},
                      LeafCase{"hatched_dpr", 4, 3, {{0, 0}, {12, 8}}, 2, 1.5},
                      LeafCase{"filled_coarse", 10, 8, {{0, 0}, {32, 24}}, 1, 1.0},
                      LeafCase{"rotated_90", 4, 3, {{0, 0}, {12, 8}}, 1, 1.0, 90},
                      LeafCase{"x_reflection", 4, 3, {{0, 0}, {12, 8}}, 1, 1.5, 0, 1, true},
                      LeafCase{"scaled_2", 4, 3, {{0, 0}, {12, 8}}, 0, 1.0, 0, 2},
                      LeafCase{"listed_rotated", 4, 3, {{0, 0}, {12, 8}}, 1, 1.0, 270, 1, false, true},
                      LeafCase{"below_pixel_path", 40, 30, {{0, 0}, {128, 96}}, 1, 1.0, 0, 1, false, false, true,
                               false, 1}),
    [](const ::testing::TestParamInfo<LeafCase>& param) { return std::string(param.param.name); });

namespace {

// A cell's records on a hand-made 2 x 2 grid. Record k (k < records) is a 1 x 1 box on layer 0 of its own;
// record `records` has layer 7, which the scene lacks, so drawing it stops the walk there.
struct ChainCase {
    const char* name;
    uint32_t records;
    std::vector<uint32_t> large;
    std::array<std::vector<uint32_t>, 4> bins;
    int loop_bin;  // the chain of this bin ends by pointing at its own last entry (-1: none)
    // The records in the order the walk meets them, and how it ends.
    std::vector<uint32_t> order;
    enum Stop { done, failing_record, broken_chain } stop;
    // The cell's side in database units; the view's stroke clip reaches 21 units.
    int64_t extent = 1600000;
};

class RasterChainOrders : public ::testing::TestWithParam<ChainCase> {};

ViewportGeometry chain_record(uint32_t k, uint32_t records) {
    ViewportGeometry g;
    g.layer = k == records ? 7 : 0;
    const int64_t x = 100000 + 300000 * int64_t(k % 5), y = 100000 + 300000 * int64_t(k / 5);
    g.bounds = {{x, y}, {x + 100000, y + 100000}};
    g.implicit_rectangle = true;
    return g;
}

// The top cell holds `listed` records; with a grid its chains as the case gives them, else none (every
// record in turn).
std::unique_ptr<ViewportScene> chain_scene(const ChainCase& c, const std::vector<uint32_t>& listed, bool grid) {
    auto scene = std::make_unique<ViewportScene>();
    scene->cells.resize(1);
    scene->layers.resize(1);
    scene->cell_layer_lists = {{0}};
    scene->cells[0].bounds = {{0, 0}, {c.extent, c.extent}};
    scene->cells[0].bounds_valid = true;
    for (uint32_t k : listed) scene->geometry_records.push_back(chain_record(k, c.records));
    scene->cells[0].geometry_range = {0, listed.size()};
    ViewportCellGrid g;
    if (grid) {
        g.columns = g.rows = 2;
        g.bin_count = 4;
        const auto chain = [&](const std::vector<uint32_t>& list, bool loop) {
            uint64_t head = VIEWPORT_NO_ENTRY;
            for (auto k = list.rbegin(); k != list.rend(); k++) {
                scene->grid_entries.push_back({*k, head});
                head = scene->grid_entries.size() - 1;
                if (loop && k == list.rbegin()) scene->grid_entries.back().next = head;
            }
            return head;
        };
        g.large_list_head = int64_t(chain(c.large, false));
        for (int b = 0; b < 4; b++) scene->grid_bins.push_back(chain(c.bins[size_t(b)], b == c.loop_bin));
        g.entry_count = scene->grid_entries.size();
    }
    scene->cell_grids = {g};
    return scene;
}

}  // namespace

TEST_P(RasterChainOrders, DrawEachRecordOnceInTheOrderOfItsChains) {
    const ChainCase& c = GetParam();
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> all(c.records + 1);
    for (uint32_t k = 0; k <= c.records; k++) all[k] = k;
    // The same records one after another in the expected order; a failing one where a broken chain stops.
    std::vector<uint32_t> expected = c.order;
    if (c.stop == ChainCase::broken_chain) expected.push_back(c.records);
    const bool stopped = c.stop != ChainCase::done;
    const auto chained = chain_scene(c, all, true), plain = chain_scene(c, expected, false);
    ViewportVisibilityState visibility;
    const ViewportRasterParams params = wide_params();
    for (uint32_t mode : {0u, 1u}) {
        ViewportRasterizer a(*chained, visibility, params, mode, {}), b(*plain, visibility, params, mode, {});
        EXPECT_EQ(a.run(0, 0), !stopped) << mode;
        EXPECT_EQ(b.run(0, 0), !stopped) << mode;
        EXPECT_EQ(a.flags, stopped ? RASTER_FAILED : 0u) << mode;
        ViewportRasterLayerSlot *x = a.layer_slot(0), *y = b.layer_slot(0);
        ASSERT_TRUE(x && y);
        EXPECT_EQ(x->stroke, y->stroke) << mode;
        EXPECT_EQ(x->fill, y->fill) << mode;
        // Each record drawn lights its own box.
        EXPECT_GE(bit_count(x->stroke), 8 * (expected.size() - (stopped ? 1 : 0))) << mode;
        // A broken chain stops without the visit that the failing record stands in for.
        EXPECT_EQ(a.work_count + (c.stop == ChainCase::broken_chain ? 1 : 0), b.work_count) << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RasterChainOrders,
    ::testing::Values(
        ChainCase{"large_list_first", 3, {1}, {{{3}, {0}, {2}, {}}}, -1, {1, 3}, ChainCase::failing_record},
        ChainCase{"bins_row_by_row_each_record_once", 3, {}, {{{2}, {2, 0}, {3, 1}, {1}}}, -1, {2, 0, 3}, ChainCase::failing_record},
        ChainCase{"every_record", 4, {3}, {{{2, 3}, {1}, {0, 2}, {1}}}, -1, {3, 2, 1, 0}, ChainCase::done},
        ChainCase{"seventeen_records",
                  17,
                  {16, 15},
                  {{{14, 13, 12, 11}, {10, 9, 8, 7}, {6, 5, 4, 3}, {2, 1, 0, 17}}},
                  -1,
                  {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 17},
                  ChainCase::failing_record},
        ChainCase{"looped_chain", 3, {}, {{{1}, {0, 2}, {}, {}}}, 1, {1, 0, 2}, ChainCase::broken_chain},
        ChainCase{"record_outside_the_cell", 3, {}, {{{1}, {0, 9}, {}, {}}}, -1, {1, 0}, ChainCase::broken_chain},
        // Bins from 24 units on lie beyond the clip: only the large list and the first bin are walked.
        ChainCase{"clip_within_the_first_bin", 3, {1}, {{{2}, {0}, {3}, {3}}}, -1, {1, 2}, ChainCase::done, 4800000}),
    [](const ::testing::TestParamInfo<ChainCase>& param) { return std::string(param.param.name); });

namespace {

struct CompositeCase {
    const char* name;
    uint32_t mode;            // 0 outline, 1 filled, 2 hatched
    uint32_t layers;          // slots made, last layer first
    uint32_t image_width;     // pixels; 80 fills five whole words of samples, 71 leaves the last one partial
    uint32_t middle_pattern;  // fill pattern of layer 1
};

// Per sample: every layer from the lowest, its fill blended over what lies below, its stroke taking the colour
// outright; each pixel the rounded mean of its four samples.
std::vector<uint8_t> composite_reference(const ViewportScene& scene, const ViewportRasterParams& params,
                                         uint32_t mode, const std::vector<ViewportRasterLayerSlot>& slots) {
    const uint64_t W = params.image_width, H = params.image_height, words = (2 * W + 31) / 32;
    std::vector<uint32_t> sums(4 * W * H, 0);
    for (uint64_t y = 0; y < 2 * H; y++)
        for (uint64_t x = 0; x < 2 * W; x++) {
            std::array<uint32_t, 4> s{};
            for (const ViewportRasterLayerSlot& slot : slots) {
                const ViewportLayer& layer = scene.layers[slot.layer];
                const uint64_t word = y * words + x / 32;
                const bool fill = slot.fill[word] >> (x % 32) & 1, stroke = slot.stroke[word] >> (x % 32) & 1;
                uint32_t a = 0;
                if (fill && mode == 1) a = layer_opacity(layer.color[3], 1.0);
                if (fill && mode == 2 && layer.pattern != 1) {
                    const uint32_t g = layer.pattern == 0 ? 77 : layer_opacity(layer.color[3], 0.65);
                    const double coverage = hatch_coverage(layer.pattern, layer.layer.layer, layer.layer.datatype,
                                                           params.effective_dpr, params.pixel_x, params.pixel_y, x, y);
                    a = uint32_t(std::lround(coverage * double(g)));
                }
                if (a != 0) {
                    for (int c = 0; c < 3; c++)
                        s[c] = std::min<uint32_t>(255, (layer.color[c] * a + 127) / 255 + (s[c] * (255 - a) + 127) / 255);
                    s[3] = std::min<uint32_t>(255, a + (s[3] * (255 - a) + 127) / 255);
                }
                if (stroke) s = {layer.color[0], layer.color[1], layer.color[2], 255};
            }
            for (int c = 0; c < 4; c++) sums[4 * ((y / 2) * W + x / 2) + c] += s[c];
        }
    std::vector<uint8_t> pixels(sums.size());
    for (uint64_t k = 0; k < sums.size(); k++) pixels[k] = uint8_t((sums[k] + 2) / 4);
    return pixels;
}

}  // namespace

class RasterComposites : public ::testing::TestWithParam<CompositeCase> {};

TEST_P(RasterComposites, EqualSampleBySampleBlendsAveragedPerPixel) {
    const CompositeCase& c = GetParam();
    auto scene = one_layer_scene();
    scene->layers.resize(3);
    const std::array<std::array<uint8_t, 4>, 3> colours = {
        {{200, 100, 50, 180}, {20, 220, 90, 24}, {90, 90, 250, 255}}};
    const std::array<uint32_t, 3> patterns = {4, c.middle_pattern, 0};
    for (uint32_t k = 0; k < 3; k++) {
        scene->layers[k].layer = {k + 1, k % 2};
        scene->layers[k].color = colours[k];
        scene->layers[k].pattern = patterns[k];
    }
    ViewportVisibilityState visibility;
    ViewportRasterParams params = unit_params();
    params.image_width = c.image_width;
    params.image_height = 16;
    params.pixel_x = 37;
    params.pixel_y = 5;
    ViewportRasterizer r(*scene, visibility, params, c.mode, {});
    // Rows of sample words by kind, each layer shifted: empty, a few strokes, many strokes, every sample stroked,
    // fills without strokes, whole words of fill, random fills and strokes; and words of pixel rows that a layer
    // leaves empty (at a period of its own, so that some hold one layer alone).
    uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return uint32_t(state);
    };
    for (uint32_t n = c.layers; n-- > 0;) {
        ViewportRasterLayerSlot* slot = r.layer_slot(n);
        ASSERT_NE(slot, nullptr);
        const uint64_t words = slot->stroke.size() / 32;
        for (uint64_t y = 0; y < 32; y++)
            for (uint64_t w = 0; w < words; w++) {
                const uint64_t i = y * words + w;
                if ((y / 2 + w) % (n + 2) == 0) continue;
                switch ((y + 2 * n + w) % 7) {
                    case 0: break;
                    case 1: slot->stroke[i] = next() & next() & next(); break;
                    case 2: slot->stroke[i] = next() | next(); break;
                    case 3: slot->stroke[i] = ~0u; break;
                    case 4: slot->fill[i] = next(); break;
                    case 5: slot->fill[i] = ~0u; break;
                    default:
                        slot->fill[i] = next();
                        slot->stroke[i] = next() & next();
                }
            }
    }
    std::vector<ViewportRasterLayerSlot> slots;
    for (uint32_t n = 0; n < c.layers; n++) slots.push_back(*r.layer_slot(n));
    const std::vector<uint8_t> expected = composite_reference(*scene, params, c.mode, slots);
    ViewportBytes out;
    ASSERT_TRUE(r.render_section(out));
    ASSERT_EQ(out.size(), 80 + expected.size());
    EXPECT_EQ(out[68], RASTER_STATUS_IMAGE);
    uint64_t differ = 0;
    for (uint64_t k = 0; k < expected.size(); k++) differ += out[80 + k] != expected[k];
    EXPECT_EQ(differ, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RasterComposites,
    ::testing::Values(CompositeCase{"OutlineOne", 0, 1, 80, 14}, CompositeCase{"OutlineThree", 0, 3, 71, 14},
                      CompositeCase{"FilledOne", 1, 1, 71, 14}, CompositeCase{"FilledTwo", 1, 2, 80, 14},
                      CompositeCase{"FilledThree", 1, 3, 71, 14}, CompositeCase{"HatchedOne", 2, 1, 80, 14},
                      CompositeCase{"HatchedDotsBetween", 2, 3, 80, 14},
                      CompositeCase{"HatchedHollowBetween", 2, 3, 71, 1},
                      CompositeCase{"HatchedStripesBetween", 2, 2, 71, 5},
                      CompositeCase{"HatchedStripesThree", 2, 3, 80, 3}),
    [](const ::testing::TestParamInfo<CompositeCase>& row) { return std::string(row.param.name); });

namespace {

// A tile of width x height pixels at pixel (px, py) of a viewport whose world box starts at `origin`, with
// ux x uy units per pixel.
ViewportRasterParams tile_params(DoublePoint origin, double ux, double uy, uint32_t width, uint32_t height,
                                 uint32_t px, uint32_t py) {
    ViewportRasterParams p;
    p.world = {origin, {origin.x + ux * (px + width), origin.y + uy * (py + height)}};
    p.units_per_pixel_x = ux;
    p.units_per_pixel_y = uy;
    p.samples_per_unit_x = 2 / ux;
    p.samples_per_unit_y = 2 / uy;
    p.image = {{origin.x + ux * (double(px) - 1), origin.y + uy * (double(py) - 1)},
               {origin.x + ux * double(px + width + 1), origin.y + uy * double(py + height + 1)}};
    const double m = 0.4375;
    p.stroke = {{p.image.min.x - m * ux, p.image.min.y - m * uy}, {p.image.max.x + m * ux, p.image.max.y + m * uy}};
    p.effective_dpr = 1;
    p.image_width = width + 2;
    p.image_height = height + 2;
    p.content_width = width;
    p.content_height = height;
    p.pixel_x = px;
    p.pixel_y = py;
    return p;
}

std::unique_ptr<ViewportScene> rectangle_layer_scene() {
    auto scene = std::make_unique<ViewportScene>();
    scene->cells.resize(1);
    scene->layers.resize(1);
    scene->cell_layer_lists.resize(1);
    return scene;
}

ViewportGeometry rectangle_record(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    ViewportGeometry g;
    g.bounds = {{x0, y0}, {x1, y1}};
    g.implicit_rectangle = true;
    return g;
}

// A record drawn on its own (planes cleared first) by draw_geometry under the identity and, for `reference`,
// its bounds' centre lit by plot_point alone; the planes each leaves.
struct DrawnPlanes {
    std::vector<uint32_t> fill, stroke;
    bool operator==(const DrawnPlanes&) const = default;
};

DrawnPlanes draw_alone(ViewportRasterizer& r, const ViewportGeometry& g, const DoubleBox& clip) {
    ViewportRasterLayerSlot* slot = r.layer_slot(0);
    std::fill(slot->fill.begin(), slot->fill.end(), 0u);
    std::fill(slot->stroke.begin(), slot->stroke.end(), 0u);
    EXPECT_TRUE(r.draw_geometry(0, g, ViewportTransform{}, clip));
    return {slot->fill, slot->stroke};
}

DrawnPlanes centre_alone(ViewportRasterizer& r, const ViewportGeometry& g, bool fill) {
    ViewportRasterLayerSlot* slot = r.layer_slot(0);
    std::fill(slot->fill.begin(), slot->fill.end(), 0u);
    std::fill(slot->stroke.begin(), slot->stroke.end(), 0u);
    const DoublePoint centre{double(g.bounds.min.x + g.bounds.max.x) / 200000.0,
                             double(g.bounds.min.y + g.bounds.max.y) / 200000.0};
    EXPECT_TRUE(r.plot_point(*slot, centre, fill, true));
    return {slot->fill, slot->stroke};
}

struct CentreTableCase {
    const char* name;
    DoublePoint origin;
    double ux, uy;
    uint32_t width, height, px, py;
};

class RasterCentreTables : public ::testing::TestWithParam<CentreTableCase> {};

}  // namespace

TEST_P(RasterCentreTables, LightTheSampleOfEachCentreAsPlottingIt) {
    // Once thousands of sub-pixel records were plotted, their centres' samples come from tables of the least
    // bounds sum reaching each half pixel (looked up through buckets of sums, or from an estimate where two
    // half pixels lie closer than a sum step). Records whose centres lie a few sums around every half-pixel
    // edge of the image, on each axis, must light what plotting their centre lights.
    const CentreTableCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const auto scene = rectangle_layer_scene();
    ViewportVisibilityState visibility;
    const ViewportRasterParams params = tile_params(c.origin, c.ux, c.uy, c.width, c.height, c.px, c.py);
    ViewportRasterizer tabled(*scene, visibility, params, 1, {}), plotted(*scene, visibility, params, 1, {});
    ASSERT_TRUE(tabled.layer_slot(0) && plotted.layer_slot(0));
    const DoublePoint mid{(params.image.min.x + params.image.max.x) / 2, (params.image.min.y + params.image.max.y) / 2};
    const int64_t mx = std::llround(mid.x * 1e5), my = std::llround(mid.y * 1e5);
    for (int k = 0; k < 5000; k++)
        ASSERT_TRUE(tabled.draw_geometry(0, rectangle_record(mx, my, mx, my), ViewportTransform{}, params.stroke));
    uint64_t records = 0, lit = 0;
    const bool unit_below_pixel = 1e-5 / c.ux < 1 && 1e-5 / c.uy < 1;
    for (int axis = 0; axis < 2; axis++) {
        const double low = axis == 0 ? params.image.min.x : params.image.min.y;
        const double half = (axis == 0 ? c.ux : c.uy) / 2;
        const uint32_t halves = 2 * (axis == 0 ? params.image_width : params.image_height);
        for (uint32_t m = 0; m <= halves; m++) {
            const int64_t edge = std::llround((low + m * half) * 200000.0);
            for (int64_t sum = edge - 3; sum <= edge + 3; sum++) {
                // Bounds summing to `sum` on this axis (an extent of 0 or 1, where a unit is below a pixel),
                // the other axis at the middle.
                if (sum % 2 != 0 && !unit_below_pixel) continue;
                const int64_t a = sum >= 0 ? sum / 2 : -((1 - sum) / 2), b = sum - a;
                const ViewportGeometry g =
                    axis == 0 ? rectangle_record(a, my, b, my) : rectangle_record(mx, a, mx, b);
                const DrawnPlanes expected = centre_alone(plotted, g, true);
                ASSERT_EQ(draw_alone(tabled, g, params.stroke), expected) << axis << " " << m << " " << sum;
                records++;
                lit += bit_count(expected.stroke);
            }
        }
    }
    EXPECT_EQ(tabled.flags, 0u);
    // Most records light a sample (those beyond the image's ends none).
    EXPECT_GT(2 * lit, records);
}

INSTANTIATE_TEST_SUITE_P(
    Views, RasterCentreTables,
    ::testing::Values(CentreTableCase{"WholeUnitPixels", {0, 0}, 1, 1, 64, 48, 0, 0},
                      CentreTableCase{"UnevenScalesInsideAViewport", {-3.7, 11.2}, 0.0137, 0.029, 40, 30, 100, 37},
                      CentreTableCase{"HalfPixelsBelowASumStep", {123.45678, -0.5}, 3e-6, 7.3e-6, 40, 24, 3, 9},
                      CentreTableCase{"FarFromTheOrigin", {1e6 + 0.3, -2e5}, 0.5, 0.75, 32, 32, 0, 0},
                      CentreTableCase{"ZoomedOut", {-5e4, -5e4}, 1000, 1250, 48, 40, 2, 1}),
    [](const ::testing::TestParamInfo<CentreTableCase>& row) { return std::string(row.param.name); });

namespace {

struct BelowPixelCase {
    const char* name;
    double ux, uy;
    uint32_t mode;
    // Extents (database units) of records drawn at the tile's middle.
    std::vector<std::pair<int64_t, int64_t>> extents;
};

class RasterBelowPixelExtents : public ::testing::TestWithParam<BelowPixelCase> {};

}  // namespace

TEST_P(RasterBelowPixelExtents, PlotTheCentreExactlyWhenSmallerThanAPixelBothWays) {
    // Under the identity a record is plotted as its centre when its extent, divided by the units per pixel,
    // is below 1 on both axes, and drawn as a box otherwise; the integer extent limit taken for the quick test
    // must give the same verdict up to the pixel (the extents straddle it, and the rounding band just below).
    const BelowPixelCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const auto scene = rectangle_layer_scene();
    ViewportVisibilityState visibility;
    const ViewportRasterParams params = tile_params({0, 0}, c.ux, c.uy, 64, 48, 0, 0);
    ViewportRasterizer drawn(*scene, visibility, params, c.mode, {}), plotted(*scene, visibility, params, c.mode, {});
    ASSERT_TRUE(drawn.layer_slot(0) && plotted.layer_slot(0));
    const int64_t x = std::llround(30.3 * c.ux * 1e5), y = std::llround(20.6 * c.uy * 1e5);
    for (const auto& [ex, ey] : c.extents) {
        const ViewportGeometry g = rectangle_record(x, y, x + ex, y + ey);
        const bool below = double(ex) / 100000.0 / c.ux < 1 && double(ey) / 100000.0 / c.uy < 1;
        const DrawnPlanes planes = draw_alone(drawn, g, params.stroke);
        const DrawnPlanes centre = centre_alone(plotted, g, c.mode == 1);
        ASSERT_EQ(bit_count(centre.stroke), 1u);
        if (below) {
            EXPECT_EQ(planes, centre) << ex << " x " << ey;
        } else {
            // A box of a pixel or more: its outline reaches beyond one sample.
            EXPECT_GT(bit_count(planes.stroke), 1u) << ex << " x " << ey;
        }
    }
    EXPECT_EQ(drawn.flags, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Extents, RasterBelowPixelExtents,
    ::testing::Values(
        BelowPixelCase{"WholePixels", 1, 1, 1,
                       {{0, 0}, {99999, 0}, {100000, 0}, {0, 99999}, {0, 100000}, {99999, 99999}, {99999, 100000},
                        {100001, 5}}},
        BelowPixelCase{"UnevenAxes", 0.0137, 0.5, 0,
                       {{1369, 49999}, {1370, 49999}, {1371, 0}, {1369, 50000}, {1000, 50001}}},
        // A pixel a hair over a micrometre: an extent of exactly one lies in the rounding band below a pixel.
        BelowPixelCase{"RoundingBand", 1 / (1 - 5e-13), 1 / (1 - 5e-13), 1,
                       {{100000, 100000}, {100000, 0}, {100001, 0}, {99999, 100001}}},
        BelowPixelCase{"SubUnitPixels", 3e-6, 3e-6, 2, {{0, 0}, {1, 0}, {0, 1}}},
        BelowPixelCase{"CoarsePixels", 1000, 750, 1,
                       {{99999999, 74999999}, {100000000, 0}, {0, 75000000}, {12345678, 123}}}),
    [](const ::testing::TestParamInfo<BelowPixelCase>& row) { return std::string(row.param.name); });
