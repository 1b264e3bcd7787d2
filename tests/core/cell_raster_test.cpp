/*
 * Compares the words that rasterize_cells returns by default with those it returns when
 * RasterMethod::Engine is forced. Helpers build polygons, grow them and derive the cell box that
 * both calls share. One test runs over hand-made shapes and also states whether
 * raster_scan_applies must accept them, the other over seeded random stars on three routing grids.
 * The two results are checked against each other, so no expected cell pattern is stored here.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "geometry/boolean.h"
#include "geometry/polygon.h"
#include "routing/optical/cell_raster.h"
#include "routing/optical/routing_grid.h"

using namespace lumo;

namespace {

// Rings kept exactly as given (no snapping), so that off-grid vertices reach the rasterisation.
Polygon raw(Ring ring, std::vector<Ring> holes = {}) {
    Polygon polygon;
    polygon.vertices = std::move(ring);
    polygon.holes = std::move(holes);
    return polygon;
}

// A cosine S-bend of lateral offset `offset` over `length`, `width` wide, sampled `n` times per side.
Polygon s_bend_outline(int64_t length, int64_t offset, int64_t width, int n) {
    // The centre line follows half a cosine period: y is 0 at i = 0, offset / 2 halfway and offset
    // at i = n. The width is measured along y, not across the curve, so the sloped middle is
    // narrower than `width`.
    const double pi = std::acos(-1.0);
    Ring top, bottom;
    for (int i = 0; i <= n; i++) {
        const double x = double(length) * i / n;
        const double y = 0.5 * double(offset) * (1 - std::cos(pi * x / double(length)));
        bottom.push_back({std::llround(x), std::llround(y - 0.5 * double(width))});
        top.push_back({std::llround(x), std::llround(y + 0.5 * double(width))});
    }
    // Bottom runs left to right and top is appended in reverse, which closes the ring without
    // crossing the band. With n = 40 this gives 2 * 41 = 82 vertices.
    Ring ring = bottom;
    ring.insert(ring.end(), top.rbegin(), top.rend());
    return raw(ring);
}

std::vector<Polygon> grown(const std::vector<Polygon>& polygons, int64_t distance, const GeometryContext& context) {
    ErrorHandler error;
    std::vector<Polygon> result = offset_polygons(polygons, distance, true, context, error);
    // gtest's ASSERT macros need a function returning void, so a failed offset is recorded here
    // and the result is still returned.
    EXPECT_TRUE(error.ok());
    return result;
}

CellBox cells_of(const std::vector<Polygon>& polygons, int64_t grid) {
    // Merging starts from the empty box, so the extent comes from the polygons alone and covers
    // them together, not one by one.
    IntBox box = IntBox::empty();
    for (const Polygon& p : polygons) box.merge(p.box());
    return box_to_cells(box, grid);
}

struct RasterCase {
    std::string name;
    int64_t grid;          // routing grid
    int64_t context_grid;  // geometry grid of the engine
    std::vector<Polygon> polygons;
    bool scanned;  // the scan serves it (else the engine)
};

std::vector<RasterCase> raster_cases() {
    // The grown cases use the context whose grid equals their context_grid: fine goes with 1,
    // coarse with 100.
    const GeometryContext fine{1, 50}, coarse{100, 50};
    const Polygon s_bend = s_bend_outline(20000, 7000, 500, 40);
    // With grid 1000, many corners below sit on odd multiples of 500 or one unit beside them, such
    // as 2499 and 2501. The shapes marked false include a ring crossing itself at (1500, 1000),
    // one whose vertex (2000, 0) lies on its own bottom edge, and a triangle with a corner of
    // about 34 degrees.
    const Polygon diamond = raw({{1000, -1500}, {2500, 0}, {1000, 1500}, {-500, 0}});
    return {
        {"trapezoid on cell boundaries", 1000, 1, {raw({{-500, -500}, {2500, -500}, {1500, 1500}, {500, 1500}})}, true},
        {"diamond with corners on strip lines", 1000, 1, {diamond}, true},
        {"tilted rectangle", 1000, 1, {raw({{0, 0}, {3000, 1200}, {2600, 2200}, {-400, 1000}})}, true},
        {"comb with edges along strip lines", 1000, 1,
         {raw({{-500, -500}, {3500, -500}, {3500, 2500}, {2500, 2500}, {2500, 500}, {500, 500}, {500, 2500},
               {-500, 2500}})},
         true},
        {"corners one step inside strip lines", 1000, 1,
         {raw({{-200, -300}, {2300, 400}, {2900, 2499}, {1700, 2501}, {300, 1499}, {-100, 1501}})}, false},
        {"sharp corner", 1000, 1, {raw({{-500, -500}, {2500, -500}, {-500, 1500}})}, false},
        {"s-bend", 1000, 1, {s_bend}, true},
        {"grown s-bend", 1000, 1, grown({s_bend}, 1200, fine), true},
        {"grown diamond on a coarse geometry grid", 1000, 100, grown({diamond}, 333, coarse), true},
        {"vertices off the geometry grid", 1000, 10, {raw({{1003, -497}, {2996, 1504}, {-6, 2495}, {-1004, 1}})}, true},
        {"odd grid, negative coordinates", 5, 1, {raw({{-15, -5}, {0, -15}, {15, -5}, {15, 10}, {-5, 15}})}, true},
        {"overlapping polygons", 1000, 1,
         {raw({{0, 0}, {3000, 0}, {3000, 2600}, {200, 2600}}), raw({{1500, -900}, {3700, 1300}, {1500, 3500}, {-700, 1300}})}, true},
        {"self-crossing ring", 1000, 1, {raw({{0, 0}, {3000, 2000}, {3000, 0}, {0, 2000}})}, false},
        {"ring with a hole", 1000, 1,
         {raw({{-500, -500}, {4500, -500}, {4500, 3500}, {-500, 3500}}, {{{500, 500}, {500, 2500}, {3500, 2500}, {3500, 500}}})},
         false},
        {"ring touching itself", 1000, 1,
         {raw({{0, 0}, {4000, 0}, {4000, 3000}, {2000, 0}, {0, 3000}})}, false},
    };
}

class RasterMethods : public ::testing::TestWithParam<RasterCase> {};

// The scan over the edges gives the engine's cells; shapes it does not serve go to the engine.
TEST_P(RasterMethods, ScanGivesTheEngineCells) {
    const RasterCase& c = GetParam();
    const GeometryContext context{c.context_grid, 50};
    const CellBox box = cells_of(c.polygons, c.grid);
    // Equal cells alone would not show which method produced them, so the choice is checked on its
    // own.
    EXPECT_EQ(raster_scan_applies(c.polygons, box, c.grid, context), c.scanned);
    ErrorHandler error;
    const std::vector<uint32_t> fast = rasterize_cells(c.polygons, box, c.grid, context, error);
    const std::vector<uint32_t> engine = rasterize_cells(c.polygons, box, c.grid, context, error, RasterMethod::Engine);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(fast, engine);
    // Two blank rasters would also compare equal; at least one set bit proves that the shape
    // reached the cells.
    uint32_t any = 0;
    for (uint32_t word : engine) any |= word;
    EXPECT_NE(any, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RasterMethods, ::testing::ValuesIn(raster_cases()),
                         [](const ::testing::TestParamInfo<RasterCase>& param) {
                             // Test names may hold letters, digits and underscores, so "s-bend"
                             // becomes "s_bend". Case names must stay distinct after this
                             // replacement.
                             std::string name;
                             for (char ch : param.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Star-shaped rings (simple by construction) of random radii, grids and sizes, plain and grown.
TEST(RasterMethods, RandomStarsGiveTheEngineCells) {
    // The fixed seed makes a trial number repeatable. Adding or reordering draws changes the
    // shapes that follow.
    std::mt19937_64 random(52);
    const double pi = std::acos(-1.0);
    for (int trial = 0; trial < 2000; trial++) {
        const int64_t grids[] = {1000, 250, 7};
        const int64_t grid = grids[trial % 3];
        const GeometryContext context{trial % 2 ? 1 : 5, 50};
        const int n = 3 + int(random() % 14);
        const double r0 = double(grid) * (0.5 + double(random() % 600) / 100.0);
        const int64_t cx = int64_t(random() % 20001) - 10000, cy = int64_t(random() % 20001) - 10000;
        Ring ring;
        for (int i = 0; i < n; i++) {
            // The jitter stays below 0.8 of a step, so angles keep rising with i and neighbours
            // are at least 0.2 steps apart.
            const double a = 2 * pi * (i + 0.8 * double(random() % 1000) / 1000.0) / n;
            const double r = r0 * (0.2 + double(random() % 1000) / 1000.0);
            ring.push_back({cx + std::llround(r * std::cos(a)), cy + std::llround(r * std::sin(a))});
        }
        std::vector<Polygon> polygons{raw(ring)};
        // Growth is 334, 84 or 3 units for the grids 1000, 250 and 7. These trials are odd, so
        // they run with geometry grid 1.
        if (trial % 4 == 3) polygons = grown(polygons, grid / 3 + 1, context);
        const CellBox box = cells_of(polygons, grid);
        ErrorHandler error;
        const std::vector<uint32_t> fast = rasterize_cells(polygons, box, grid, context, error);
        const std::vector<uint32_t> engine = rasterize_cells(polygons, box, grid, context, error, RasterMethod::Engine);
        ASSERT_TRUE(error.ok()) << error.message;
        std::string ring_text;
        for (const IntPoint& v : ring) ring_text += " (" + std::to_string(v.x) + ", " + std::to_string(v.y) + ")";
        // The message prints the ring as drawn, before growth, which together with the trial
        // number is enough to rebuild the case.
        EXPECT_EQ(fast, engine) << "trial " << trial << ", grid " << grid << ", ring" << ring_text;
    }
}

}  // namespace
