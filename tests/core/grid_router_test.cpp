#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "geometry/polygon.h"
#include "geometry/boolean.h"
#include "routing/optical/grown_templates.h"
#include "routing/optical/occupancy_grid.h"
#include "routing/optical/optical_router.h"
#include "routing/builder/route_builder.h"
#include "routing/optical/route_progress.h"
#include "routing/optical/routing_grid.h"
#include "routing/optical/search_state.h"
#include "technology/port_spec.h"

#include "router_fixtures.h"

using namespace lumo;

namespace {

const Layer LAYER{1, 0};
// A fine configured grid, so that the shapes below keep their coordinates.
const GeometryContext CONTEXT{10, 50};

std::shared_ptr<PortSpec> spec() { return std::make_shared<PortSpec>(50000, std::array<int64_t, 2>{-100000, 100000}); }

Polygon rectangle(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return router_fixtures::rectangle(x0, y0, x1, y1, CONTEXT);
}

std::shared_ptr<Component> part(const std::string& name, const std::vector<Polygon>& polygons,
                                const router_fixtures::PortPlacements& ports) {
    return router_fixtures::part(name, polygons, ports, LAYER, spec(), CONTEXT);
}

// A left turn from (0, 0) travelling +x to (rx, r) travelling +y, drawn as a block.
std::shared_ptr<Component> bend90(int64_t r, int64_t rx = -1) {
    if (rx < 0) rx = r;
    return part("bend", {rectangle(0, -r / 10, rx + r / 10, r)}, {{"P0", {0, 0}, 0.0}, {"P1", {rx, r}, 270.0}});
}

std::unique_ptr<OpticalRouter> make_router(std::shared_ptr<Component> bend, int64_t grid, int64_t offset,
                                           ErrorHandler& error, int64_t iterations = 100000,
                                           std::shared_ptr<Component> bend45 = nullptr,
                                           std::shared_ptr<Component> crossing = nullptr, int64_t margin = -1) {
    return std::make_unique<OpticalRouter>(OpticalRouterOptions{.bend90 = bend,
                                                                .bend45 = bend45,
                                                                .crossing = crossing,
                                                                .bend90_cost = 5.0,
                                                                .bend45_cost = 5.0,
                                                                .crossing_cost = 5.0,
                                                                .grid_size = grid,
                                                                .max_iterations = iterations,
                                                                .collision_layers = {LAYER},
                                                                .collision_offset = offset,
                                                                .search_margin = margin},
                                           CONTEXT, error);
}

std::vector<Cell> bitmap_cells(const std::vector<uint32_t>& bitmap, const CellBox& box) {
    std::vector<Cell> cells;
    const int64_t width = int64_t(box.max.x) - box.min.x + 1;
    for (int32_t y = box.min.y; y <= box.max.y; y++)
        for (int32_t x = box.min.x; x <= box.max.x; x++) {
            const uint64_t bit = uint64_t((y - box.min.y) * width + (x - box.min.x));
            if ((bitmap[bit / 32] >> (bit % 32)) & 1u) cells.push_back({x, y});
        }
    return cells;
}

}  // namespace

TEST(RoutingGrid, CellsTilesAndDirections) {
    EXPECT_EQ(tile_of({-1, -1}), (Cell{-1, -1}));
    EXPECT_EQ(cell_index({-1, -1}), 4095);
    EXPECT_EQ(tile_of({64, 0}), (Cell{1, 0}));
    EXPECT_EQ(cell_index({64, 0}), 0);
    EXPECT_EQ(state_cell(state_key({-(1 << 29), (1 << 29) - 1}, 7)), (Cell{-(1 << 29), (1 << 29) - 1}));
    EXPECT_EQ(state_angle(state_key({3, -4}, 7)), 315);

    struct Case {
        double angle;
        int32_t direction;
        bool exact;
    };
    for (const Case& c : {Case{359.9999999, 0, false}, Case{-90, 270, true}, Case{720, 0, true}, Case{22.4, 0, false},
                          Case{-45, 315, true}})
        EXPECT_EQ(angle_to_direction(c.angle).angle, c.direction) << c.angle;
    EXPECT_FALSE(angle_to_direction(359.9999999).exact);
    EXPECT_TRUE(angle_to_direction(-90).exact);
    // Whole multiples of 45 any number of turns away, and angles just off them or too large to reduce
    // exactly: the multiple and exactness the remainders give.
    const auto reference = [](double angle) {
        const double reduced = std::fmod(std::round(angle / 45.0), 8.0);
        double r = std::fmod(angle, 360.0);
        if (r < 0) r += 360.0;
        const int32_t direction = normalize_angle(int32_t(reduced) * 45);
        return std::pair<int32_t, bool>{direction, std::fabs(r - direction) <= 1e-16};
    };
    std::vector<double> angles;
    for (int k = -80; k <= 80; k++) angles.push_back(45.0 * k);
    for (double angle : {-0.0, 360.0 + 1e-13, -90.00000000001, 450.5, 45.0 * 3e10 + 45, 1e12 + 40, 45.0 * 1e12,
                         -45.0 * 1e12, 4.5e15, -7.2e17, 1e300})
        angles.push_back(angle);
    for (double angle : angles) {
        const GridDirection d = angle_to_direction(angle);
        EXPECT_EQ(std::pair(d.angle, d.exact), reference(angle)) << angle;
    }
    EXPECT_EQ(normalize_angle(-45), 315);
    EXPECT_EQ(normalize_angle(30), 0);

    const CellFootprint line = line_footprint({3, -3});
    EXPECT_EQ(line.cells, (std::vector<Cell>{{1, -1}, {2, -2}, {3, -3}}));
    EXPECT_TRUE(line_footprint({0, 0}).cells.empty());

    const Port p({0, 0}, 180, 0, spec(), true, false, CONTEXT);
    const Port q({-1000, 0}, 0, 0, spec(), true, false, CONTEXT);
    ASSERT_TRUE(facing_offset(p, q));
    EXPECT_EQ(facing_offset(p, q)->along, -1000);
    const Port same({-1000, 0}, 180, 0, spec(), true, false, CONTEXT);
    EXPECT_FALSE(facing_offset(p, same));
}

// Random cell sets of widths on both sides of 64 cells (row masks, and the cell lookup beyond them) placed
// near each other: they meet exactly when some cell lies in both.
TEST(RoutingGrid, FootprintsMeetExactlyWhenTheyShareACell) {
    std::mt19937 random(51);
    const auto footprint = [&](int32_t width, int32_t height, int32_t count) {
        CellFootprint f;
        for (int32_t i = 0; i < count; i++)
            f.cells.push_back({int32_t(random() % uint32_t(width)) - width / 2, int32_t(random() % uint32_t(height)) - 3});
        f.cells.push_back({width - 1 - width / 2, 0});
        f.finish();
        return f;
    };
    struct Shape {
        int32_t width, height, count;
    };
    const Shape shapes[] = {{1, 1, 1}, {6, 6, 12}, {64, 5, 40}, {65, 4, 40}, {70, 8, 3}};
    int64_t meetings = 0, tests = 0;
    for (const Shape& sa : shapes)
        for (const Shape& sb : shapes)
            for (int trial = 0; trial < 200; trial++) {
                const CellFootprint a = footprint(sa.width, sa.height, sa.count);
                const CellFootprint b = footprint(sb.width, sb.height, sb.count);
                const Cell at_a{int32_t(random() % 9) - 4 - (1 << 29), int32_t(random() % 9) - 4};
                const Cell at_b = at_a + Cell{int32_t(random() % 81) - 40, int32_t(random() % 11) - 5};
                bool shared = false;
                for (const Cell& c : a.cells)
                    for (const Cell& d : b.cells) shared = shared || c + at_a == d + at_b;
                ASSERT_EQ(footprints_meet(a, at_a, b, at_b), shared)
                    << sa.width << " x " << sb.width << " trial " << trial;
                ASSERT_EQ(footprints_meet(b, at_b, a, at_a), shared);
                meetings += shared, tests++;
            }
    // Both answers occur often.
    EXPECT_GT(meetings, tests / 10);
    EXPECT_LT(meetings, tests * 9 / 10);
    EXPECT_FALSE(footprints_meet(CellFootprint{}, {0, 0}, line_footprint({2, 0}), {-1, 0}));
}

TEST(OccupancyGrid, SharedMarksBlocksHalosAndTiles) {
    OccupancyGrid grid;
    grid.add_owner({5, 5}, 0, 7);
    grid.add_owner({5, 5}, 0, 7);
    grid.add_owner({5, 5}, 0, 9);
    EXPECT_EQ(grid.owner_count({5, 5}, 0, 7), 2u);
    grid.remove_owner({5, 5}, 0, 9);
    NetSet owners;
    grid.owners({5, 5}, 0, owners);
    EXPECT_EQ(owners, (NetSet{7}));
    EXPECT_EQ(grid.owner_count({5, 5}, 0, 7), 2u);
    grid.remove_owner({5, 5}, 0, 7);
    grid.remove_owner({5, 5}, 0, 7);
    EXPECT_TRUE(grid.tiles.empty()) << "the last mark erases the tile";
    EXPECT_TRUE(grid.occupied_bounds().is_empty());

    for (int i = 0; i < 65536; i++) grid.block_box({{-1, -1}, {-1, -1}});
    EXPECT_EQ(grid.tiles.at({-1, -1}).blocked[4095], 65535);
    grid.unblock_box({{-1, -1}, {-1, -1}});
    EXPECT_EQ(grid.tiles.at({-1, -1}).blocked[4095], 65534);
    EXPECT_TRUE(grid.cell_state({-1, -1}).blocked);
    grid.clear_box({{-1, -1}, {-1, -1}});
    EXPECT_TRUE(grid.tiles.empty());

    grid.set_halo_radii(2, 0);
    grid.add_owner({0, 0}, 4, 1);
    const std::vector<std::pair<uint8_t, std::vector<Cell>>> halos = {
        {0, {{0, 1}, {0, -1}, {0, 2}, {0, -2}}}, {2, {{1, 0}, {-1, 0}, {2, 0}, {-2, 0}}},
        {1, {{1, -1}, {-1, 1}, {2, -2}, {-2, 2}}}, {3, {{1, 1}, {-1, -1}, {2, 2}, {-2, -2}}}};
    for (const auto& [kind, cells] : halos)
        for (const Cell& c : cells) EXPECT_EQ(grid.proximity_count(c, kind), 1) << int(kind) << " " << c.x << "," << c.y;
    EXPECT_EQ(grid.proximity_count({0, 0}, 0), 0);
    EXPECT_EQ(grid.proximity_count({0, 3}, 0), 0);
    grid.remove_owner({0, 0}, 4, 1);
    EXPECT_TRUE(grid.tiles.empty()) << "withdrawn halos leave nothing behind";
}

TEST(OccupancyGrid, PresenceKnowsWhereTheOccupiedCellsLie) {
    OccupancyGrid grid;
    grid.block_box({{10, 10}, {20, 12}});
    grid.add_owner({-70, 5}, 2, 3);
    grid.set_halo_radii(0, 0);
    grid.add_history({200, 200}, 90);  // a tile of history alone holds nothing that blocks
    TilePresence presence;
    ASSERT_TRUE(grid.tile_presence({{-100, -100}, {300, 300}}, 1000, presence));
    EXPECT_FALSE(grid.tile_presence({{-100, -100}, {300, 300}}, 10, presence)) << "too many tiles to list";
    ASSERT_TRUE(grid.tile_presence({{-100, -100}, {300, 300}}, 1000, presence));
    const std::vector<std::pair<CellBox, bool>> cases{
        {{{20, 12}, {25, 15}}, true},     // a corner of the blocked cells
        {{{0, 0}, {9, 40}}, false},       // beside them, same tile
        {{{15, 13}, {30, 30}}, false},    // above them
        {{{-75, 0}, {-70, 5}}, true},     // the marked cell, in another tile
        {{{-69, 0}, {-60, 63}}, false},   // beside it
        {{{190, 190}, {210, 210}}, false},  // history only
        {{{100, 100}, {120, 120}}, false},  // no tile
        {{{-80, 0}, {15, 11}}, true},     // over two tiles
    };
    for (const auto& [box, expected] : cases)
        EXPECT_EQ(presence.may_meet(box), expected) << box.min.x << "," << box.min.y << " " << box.max.x << "," << box.max.y;
}

// A block is free when its cells grown by the reach lie inside the bounds away from every occupied cell
// (blocked or marked): then the grown box, else an empty one. With and without the tile list.
TEST(OccupancyGrid, FreeBlocksLieInsideTheBoundsAwayFromOccupiedCells) {
    OccupancyGrid grid;
    grid.block_box({{40, 40}, {41, 41}});
    grid.add_owner({100, 10}, 2, 3);
    grid.add_history({10, 100}, 90);  // history alone occupies nothing
    const CellBox bounds{{-48, -48}, {149, 149}};  // blocks of 8 cells from -48; the last column is partial
    const CellBox reach{{-2, -3}, {4, 3}};
    TilePresence presence;
    ASSERT_TRUE(grid.tile_presence(bounds, 1000, presence));
    struct Case {
        Cell cell;
        CellBox expected;  // empty: not free
    };
    const CellBox none = CellBox::empty();
    const std::vector<Case> cases{
        {{0, 0}, {{-2, -3}, {11, 10}}},      // cells 0..7 grown by the reach
        {{7, 7}, {{-2, -3}, {11, 10}}},      // same block
        {{8, 0}, {{6, -3}, {19, 10}}},       // next block
        {{33, 33}, none},                    // cells 32..39 grown reach the blocked cells at 40, 40
        {{30, 30}, {{22, 21}, {35, 34}}},    // the block below and left stops short of them
        {{99, 7}, none},                     // the marked cell at 100, 10
        {{-48, 0}, none},                    // the reach leaves the bounds
        {{140, 0}, {{134, -3}, {147, 10}}},  // the last whole block column
        {{146, 0}, none},                    // the partial one
        {{-49, 0}, none},                    // outside the bounds
        {{6, 100}, {{-2, 93}, {11, 106}}},   // history only
    };
    for (const TilePresence* tiles : {static_cast<const TilePresence*>(&presence), static_cast<const TilePresence*>(nullptr)}) {
        FreeBlocks blocks(grid, tiles, bounds, reach);
        for (const Case& c : cases) {
            const CellBox box = blocks.box_of(c.cell);
            // Without the tile list any tile counts as occupied: a free block stays free only apart from them.
            if (!tiles && !c.expected.is_empty() && grid.any_tile(c.expected)) {
                EXPECT_TRUE(box.is_empty()) << c.cell.x << "," << c.cell.y;
                continue;
            }
            EXPECT_EQ(box, c.expected) << c.cell.x << "," << c.cell.y << (tiles ? "" : " without tiles");
            EXPECT_EQ(blocks.box_of(c.cell), box) << "asked again";
        }
    }
    // Bounds too wide to list their tiles take blocks wider than a tile: without the list there are none
    // (each test would look up millions of tiles), though nothing lies near.
    const CellBox wide{{-(1 << 28), -(1 << 28)}, {1 << 28, 1 << 28}};
    FreeBlocks far(grid, nullptr, wide, reach);
    EXPECT_TRUE(far.box_of({1 << 27, 1 << 27}).is_empty());
    // Bounds near the state range with one blocked tile far away, and blocks of a tile whose reach spans many
    // tiles: without the list neither is looked up tile by tile (each took up to seconds).
    OccupancyGrid lone;
    lone.block_box({{500000000, 500000000}, {500000000, 500000000}});
    const CellBox range{{STATE_COORDINATE_MIN, STATE_COORDINATE_MIN}, {STATE_COORDINATE_MAX, STATE_COORDINATE_MAX}};
    const CellBox side{{-(1 << 16), -(1 << 16)}, {(1 << 16) - 1, (1 << 16) - 1}};
    const CellBox long_reach{{-(1 << 15), -(1 << 15)}, {1 << 15, 1 << 15}};
    const std::vector<std::tuple<CellBox, CellBox, Cell>> lone_cases{
        {range, {{-2, -2}, {3, 3}}, {0, 0}},
        {side, long_reach, {0, 0}},
        {side, long_reach, {-(1 << 14), 1 << 14}},
    };
    for (const auto& [area, grow, cell] : lone_cases) {
        FreeBlocks blocks(lone, nullptr, area, grow);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(blocks.box_of(cell).is_empty()) << area.max.x << " " << grow.max.x;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200)) << area.max.x;
    }
    // The grid's tiles walked when fewer than the tile positions of a box.
    EXPECT_TRUE(lone.any_tile(range));
    EXPECT_FALSE(lone.any_tile({{STATE_COORDINATE_MIN, STATE_COORDINATE_MIN}, {499999999, STATE_COORDINATE_MAX}}));
}

TEST(OpticalRouter, ClearanceFootprintsFollowTheOffset) {
    ErrorHandler error;
    auto zero = make_router(bend90(500000), 100000, 0, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(zero->clearance_footprints[0].cells, (std::vector<Cell>{{1, 0}}));
    EXPECT_EQ(zero->clearance_footprints[1].cells.size(), 5u);
    auto wide = make_router(bend90(500000), 100000, 250000, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(wide->clearance_footprints[2].cells.size(), 7u) << "d = 3 on axes";
    EXPECT_EQ(wide->clearance_footprints[2].cells.front(), (Cell{3, 1}));
    EXPECT_EQ(wide->clearance_footprints[3].cells.size(), 9u) << "d = 2 on diagonals, then four edge neighbours";
    EXPECT_EQ(wide->bend_radius, 500000);
    EXPECT_FALSE(wide->has_bend45);
    EXPECT_EQ(wide->grid.crossing_clearance_radius, 0);
}

TEST(OpticalRouter, RasterisesRowsAndColumns) {
    ErrorHandler error;
    auto router = make_router(bend90(500), 100, 0, error);
    ASSERT_TRUE(error.ok());
    const CellBox box{{-2, -2}, {12, 8}};
    EXPECT_EQ(bitmap_cells(router->rasterize({rectangle(0, 0, 1000, 500)}, box, error), box).size(), 66u);
    // A point-like obstacle blocks its own cell only.
    EXPECT_EQ(bitmap_cells(router->rasterize({rectangle(410, 420, 430, 440)}, box, error), box),
              (std::vector<Cell>{{4, 4}}));
    // An L: the notch cell (7, 4) is set because its row and its column both cross the obstacle.
    const Polygon l(Ring{{0, 0}, {1000, 0}, {1000, 200}, {200, 200}, {200, 700}, {0, 700}}, CONTEXT);
    const std::vector<Cell> cells = bitmap_cells(router->rasterize({l}, box, error), box);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(std::count(cells.begin(), cells.end(), Cell{7, 2}), 1);
    EXPECT_EQ(std::count(cells.begin(), cells.end(), Cell{2, 7}), 1);
    EXPECT_EQ(std::count(cells.begin(), cells.end(), Cell{7, 7}), 0);

    router->add_obstacle(rectangle(0, 0, 1000, 500), error);
    EXPECT_TRUE(router->grid.cell_state({10, 5}).blocked);
    EXPECT_FALSE(router->grid.cell_state({11, 5}).blocked);
    // Beyond the cells a search can hold, or too many cells: errors, not allocations.
    ErrorHandler far;
    router->add_obstacle(rectangle(0, 0, int64_t(100) << 30, 100), far);
    EXPECT_EQ(far.message, OBSTACLE_RANGE_MESSAGE);
    ErrorHandler big;
    router->add_obstacle(rectangle(0, 0, 100 * 10000, 100 * 10000), big);
    EXPECT_EQ(big.message, OBSTACLE_SIZE_MESSAGE);
}

TEST(OpticalRouter, DirectConnectionCells) {
    ErrorHandler error;
    auto router = make_router(bend90(500), 100, 0, error);
    const Port p({0, 0}, 180, 0, spec(), true, false, CONTEXT);
    const Port q({1000, 0}, 0, 0, spec(), true, false, CONTEXT);
    std::vector<Cell> cells;
    EXPECT_EQ(router->direct_connection_cells(p, q, SBendFactory(), cells), 11u);
    EXPECT_EQ(cells.front(), (Cell{0, 0}));
    EXPECT_EQ(cells.back(), (Cell{10, 0}));
    const Port offset_q({1000, 300}, 0, 0, spec(), true, false, CONTEXT);
    EXPECT_EQ(router->direct_connection_cells(p, offset_q, SBendFactory(), cells), 0u);
    EXPECT_TRUE(cells.empty());
}

struct TemplateCase {
    const char* name;
    std::vector<std::tuple<std::string, IntPoint, double>> ports;
    bool is_90;
    const char* message;
};

class TemplateChecks : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(TemplateChecks, ReportTheirMessage) {
    const TemplateCase& c = GetParam();
    ErrorHandler error;
    auto bend = part("t", {rectangle(0, -100, 500, 500)}, c.ports);
    auto router = c.is_90 ? make_router(bend, 100, 0, error) : make_router(bend90(500), 100, 0, error, 1000, bend);
    EXPECT_EQ(error.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, TemplateChecks,
    ::testing::Values(
        TemplateCase{"three", {{"a", {0, 0}, 0}, {"b", {500, 500}, 270}, {"c", {0, 500}, 0}}, true,
                     "90° bend is expected to have 2 waveguide ports."},
        TemplateCase{"thirty", {{"a", {0, 0}, 30}, {"b", {500, 500}, 270}}, true,
                     "Bend ports bend must be axis- or 45° aligned."},
        TemplateCase{"parallel", {{"a", {0, 0}, 0}, {"b", {500, 500}, 0}}, true,
                     "Ports in 90° bend must have orthogonal directions."},
        TemplateCase{"diagonal", {{"a", {0, 0}, 0}, {"b", {500, 500}, 225}}, true, "Ports in 90° bend must be axis-aligned."},
        TemplateCase{"one", {{"a", {0, 0}, 0}}, false, "45° bend is expected to have 2 waveguide ports."},
        TemplateCase{"wide", {{"a", {0, 0}, 0}, {"b", {500, 500}, 270}}, false,
                     "Ports in 45° bend must have relative input directions of 135°."}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(OpticalRouter, BendsTurnLeftFromTheOrigin) {
    // "a" points at 90 and "b" at 0: no reflection, rotation -90; then "a" points at 0 and "b" at 270.
    auto bend = part("b", {rectangle(-500, 0, 0, 500)}, {{"a", {0, 0}, 90}, {"b", {-500, 500}, 0}});
    ErrorHandler error;
    auto router = make_router(bend, 100, 0, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_FALSE(router->bend90_stamp.reference.x_reflection);
    EXPECT_EQ(router->bend90_stamp.reference.rotation, -90);
    const auto ports = router->bend90_stamp.reference.get_ports(CONTEXT);
    EXPECT_EQ(std::fmod(ports.at("a")[0].input_direction + 360, 360), 0);
    EXPECT_EQ(std::fmod(ports.at("b")[0].input_direction + 360, 360), 270);
    EXPECT_EQ(ports.at("a")[0].center.y, 0) << "entry on y = 0";
    EXPECT_EQ(ports.at("b")[0].center.x, 0) << "exit on x = 0";
    // The clockwise footprint for direction 0 is the mirror image: it ends below.
    EXPECT_GT(router->bend90_stamp.footprints[1].origin.y, 0);
    EXPECT_LT(router->bend90_stamp.footprints[0].origin.y, 0);
    EXPECT_EQ(router->bend90_stamp.footprints[1].origin, (Cell{5, 5}));
}

TEST(OpticalRouter, PortsOffTheirCellAddStraightCost) {
    // Placed, the entry port lies at x = -rx: 0.3 and 0.7 grid steps along +x from the centre of cell -5
    // for rx 4700 and 4300. The first stays in its cell, the second moves one cell outward.
    struct Case {
        int64_t rx;
        double cost;
        int32_t port_x;
    };
    for (const Case& c : {Case{5000, 5.0, -5}, Case{4700, 5.3, -5}, Case{4300, 5.7, -5}}) {
        ErrorHandler error;
        auto router = make_router(bend90(5000, c.rx), 1000, 0, error);
        ASSERT_TRUE(error.ok()) << error.message;
        EXPECT_NEAR(router->bend90_stamp.cost, c.cost, 1e-12) << c.rx;
        EXPECT_EQ(router->bend90_stamp.port_cells[0].x, c.port_x) << c.rx;
    }
}

TEST(OpticalRouter, CrossingChecks) {
    struct Case {
        std::vector<std::tuple<std::string, IntPoint, double>> ports;
        const char* message;
    };
    for (const Case& c :
         {Case{{{"a", {-500, 0}, 0}, {"b", {700, 0}, 180}, {"c", {0, -500}, 90}, {"d", {0, 700}, 270}},
               "Crossing must have symmetrically placed ports around the center."},
          Case{{{"a", {-500, 0}, 0}, {"b", {500, 0}, 180}, {"c", {0, -500}, 0}, {"d", {0, 500}, 270}},
               "Crossing must have 2 horizontal and 2 vertical ports."},
          Case{{{"a", {-500, 0}, 0}, {"b", {500, 0}, 180}, {"c", {0, -500}, 45}, {"d", {0, 500}, 270}},
               "Crossing ports must be axis-aligned."},
          Case{{{"a", {-500, 0}, 0}, {"b", {500, 0}, 180}, {"c", {0, -500}, 90}}, "Crossing is expected to have 4 waveguide ports."}}) {
        ErrorHandler error;
        auto crossing = part("x", {rectangle(-500, -100, 500, 100)}, c.ports);
        make_router(bend90(500), 100, 0, error, 1000, nullptr, crossing);
        EXPECT_EQ(error.message, c.message);
    }
    ErrorHandler error;
    auto crossing = part("x", {rectangle(-500, -100, 500, 100), rectangle(-100, -500, 100, 500)},
                         {{"a", {-500, 0}, 0}, {"b", {500, 0}, 180}, {"c", {0, -500}, 90}, {"d", {0, 500}, 270}});
    auto router = make_router(bend90(500), 100, 0, error, 1000, nullptr, crossing);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(router->crossing_ports, (std::array<std::string, 4>{"a", "b", "c", "d"}));
    EXPECT_EQ(router->crossing_passages[0].passage, (Cell{10, 0}));
    EXPECT_EQ(router->crossing_passages[0].centre, (Cell{5, 0}));
    EXPECT_EQ(router->crossing_stamp.size, (Cell{11, 11}));
}

TEST(OpticalRouter, SBendTemplatesAreMadeOncePerOffset) {
    int calls = 0;
    int64_t shortfall = 0;
    ErrorHandler error;
    OffsetSBendFactory factory = [&](int64_t offset, ErrorHandler&) {
        calls++;
        return part("s", {rectangle(0, 0, 2000, std::abs(offset))},
                    {{"a", {0, 0}, 0}, {"b", {2000, std::abs(offset) - shortfall}, 180}});
    };
    OpticalRouter router({.bend90 = bend90(500),
                          .offset_s_bend_factory = factory,
                          .bend90_cost = 5.0,
                          .bend45_cost = 5.0,
                          .crossing_cost = 5.0,
                          .grid_size = 100,
                          .max_iterations = 1000,
                          .collision_layers = {LAYER},
                          .allow_s_bends = true},
                         CONTEXT, error);
    ASSERT_TRUE(error.ok());
    const ComponentStamp<2>* stamp = router.s_bend_stamp(-300);
    ASSERT_NE(stamp, nullptr);
    EXPECT_EQ(router.s_bend_stamp(300), stamp);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(router.s_bend_stamp(0), nullptr);
    shortfall = 100;
    EXPECT_EQ(router.s_bend_stamp(400), nullptr);
    EXPECT_EQ(router.failed_s_bend_offsets.count(400), 1u);
    EXPECT_EQ(router.s_bend_stamp(400), nullptr);
    EXPECT_EQ(calls, 2);
}

// Grown outlines are kept between routers: a repeated request is answered from the kept result, and any
// change of rings, offset or context is grown afresh; every answer equals growing the polygons directly.
TEST(OpticalRouter, GrownTemplatesAreKeptBetweenRouters) {
    const Polygon l(Ring{{0, 0}, {3000, 0}, {3000, 700}, {700, 700}, {700, 2500}, {0, 2500}}, CONTEXT);
    const Polygon moved(Ring{{10, 0}, {3010, 0}, {3010, 700}, {710, 700}, {710, 2500}, {10, 2500}}, CONTEXT);
    const Polygon holed(Ring{{0, 0}, {3000, 0}, {3000, 3000}, {0, 3000}}, {Ring{{1000, 1000}, {1000, 2000}, {2000, 2000}, {2000, 1000}}},
                        CONTEXT);
    const GeometryContext coarse{100, 500};
    struct Case {
        const char* name;
        std::vector<Polygon> polygons;
        int64_t offset;
        GeometryContext context;
        bool kept;  // answered from an earlier case
    };
    const std::vector<Case> cases{
        {"first", {l}, 250, CONTEXT, false},
        {"other offset", {l}, 400, CONTEXT, false},
        {"repeated", {l}, 250, CONTEXT, true},
        {"moved rings", {moved}, 250, CONTEXT, false},
        {"other grid", {l}, 250, coarse, false},
        {"with a hole", {holed}, 250, CONTEXT, false},
        {"two polygons", {l, holed}, 250, CONTEXT, false},
        {"repeated pair", {l, holed}, 250, CONTEXT, true},
        {"repeated other offset", {l}, 400, CONTEXT, true},
    };
    // Offsets no other test grows, so that earlier tests leave nothing kept for these.
    for (const Case& c : cases) {
        const std::size_t hits = grown_template_hits();
        ErrorHandler error, direct_error;
        const std::vector<Polygon> grown = grown_template_polygons(c.polygons, c.offset + 3, c.context, error);
        const std::vector<Polygon> direct = offset_polygons(c.polygons, c.offset + 3, true, c.context, direct_error);
        ASSERT_TRUE(error.ok() && direct_error.ok()) << c.name;
        EXPECT_TRUE(grown == direct) << c.name;
        EXPECT_EQ(grown_template_hits() - hits, c.kept ? 1u : 0u) << c.name;
    }
}

TEST(RouteSearch, EqualCostCandidatesKeepTheSimplerPath) {
    struct Case {
        double cost;
        int32_t crossings, bends90, bends45;
        bool better;
    };
    SearchRecord known;
    known.cost = 10;
    known.crossings = 1;
    known.bends90 = 2;
    known.bends45 = 1;
    for (const Case& c : {Case{9.5, 5, 9, 9, true}, Case{10, 0, 9, 9, true}, Case{10, 1, 1, 1, true},
                          Case{10, 1, 1, 2, true}, Case{10, 1, 2, 1, false}, Case{10, 2, 0, 0, false},
                          Case{NAN, 0, 0, 0, false}, Case{10.5, 0, 0, 0, false}}) {
        SearchRecord candidate;
        candidate.cost = c.cost;
        candidate.crossings = c.crossings;
        candidate.bends90 = c.bends90;
        candidate.bends45 = c.bends45;
        EXPECT_EQ(search_record_better(candidate, known), c.better) << c.cost << " " << c.crossings << " " << c.bends90;
    }
}

// Routes with many paths of equal cost: which one comes out depends on the queue order and on the
// replacement rule at equal cost, so the corners of the path and the search counts are pinned.
TEST(RouteSearch, EqualCostRoutesArePinned) {
    struct Case {
        IntPoint target;
        std::vector<std::array<int64_t, 4>> walls;
        std::string corners;
        int32_t iterations;
        int64_t nodes, pushes;
    };
    const std::vector<Case> cases{
        {{3000, 2000}, {}, "0,0,0 5,5,90 10,10,0 15,15,90 20,20,0 30,20,0 ", 15, 43, 43},
        {{4000, -1500}, {{2000, -2500, 2300, 1000}}, "0,0,0 14,-5,270 19,-26,0 29,-21,90 34,-15,0 40,-15,0 ", 1210, 2086, 2164},
        // Around a wall and back: a U-turn on each side.
        {{0, 3000}, {{-1000, 1400, 1500, 1600}}, "0,0,0 5,5,90 0,10,180 -16,15,90 -11,20,0 5,25,90 0,30,180 ", 901, 1775, 1881},
    };
    // A search region of 2^50 cells, whose states are indexed by hash instead of pages: the same search.
    for (const auto& [c, margin] : {std::pair{cases[0], int64_t(-1)}, {cases[1], -1}, {cases[2], -1},
                                    {cases[1], int64_t(100) << 25}}) {
        ErrorHandler error;
        auto router = make_router(bend90(500), 100, 0, error, 100000, nullptr, nullptr, margin);
        for (const auto& [x0, y0, x1, y1] : c.walls) router->add_obstacle(rectangle(x0, y0, x1, y1), error);
        ASSERT_TRUE(error.ok());
        const Port source({0, 0}, 180, 0, spec(), true, false, CONTEXT);
        const Port target(c.target, c.target.x == 0 ? 180 : 0, 0, spec(), true, false, CONTEXT);
        const OpticalRouterResult result = router->route(source, target, source, target, SBendFactory(), 0, true, nullptr);
        ASSERT_TRUE(result.success) << result.failure_message;
        std::string corners;
        for (std::size_t i = 0; i < result.grid_path.size(); i++) {
            const GridPoint& p = result.grid_path[i];
            if (i > 0 && i + 1 < result.grid_path.size() && p.direction == result.grid_path[i - 1].direction) continue;
            corners += std::to_string(p.x) + "," + std::to_string(p.y) + "," + std::to_string(p.direction) + " ";
        }
        EXPECT_EQ(corners, c.corners);
        EXPECT_EQ(result.iterations, c.iterations);
        EXPECT_EQ(result.graph_nodes, c.nodes);
        EXPECT_EQ(result.queue_pushes, c.pushes);
    }
}

TEST(RouteSearch, HeartbeatEvery256Iterations) {
    ErrorHandler error;
    auto router = make_router(bend90(500), 100, 0, error, 600);
    ASSERT_TRUE(error.ok());
    // The target sits in a closed box: the search runs to its limit.
    for (auto [x0, y0, x1, y1] : {std::array<int64_t, 4>{4000, 1000, 6000, 1000}, {4000, -1000, 6000, -1000},
                                   {4000, -1000, 4000, 1000}, {6000, -1000, 6000, 1000}})
        router->add_obstacle(rectangle(x0 - 50, y0 - 50, x1 + 50, y1 + 50), error);
    ASSERT_TRUE(error.ok());
    const Port source({0, 0}, 180, 0, spec(), true, false, CONTEXT);
    const Port target({5000, 0}, 180, 0, spec(), true, false, CONTEXT);
    std::vector<int32_t> beats;
    const OpticalRouterResult result =
        router->route(source, target, source, target, SBendFactory(), 0, true, [&](int32_t i) { beats.push_back(i); });
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.iterations, 600);
    EXPECT_EQ(beats, (std::vector<int32_t>{256, 512}));
    EXPECT_EQ(result.failure_message, "No path found after 600 iterations.");

    ErrorHandler zero_error;
    auto none = make_router(bend90(500), 100, 0, zero_error, 0);
    const OpticalRouterResult zero = none->route(source, target, source, target, SBendFactory(), 0, true, nullptr);
    EXPECT_EQ(zero.failure_message, "No path found after 0 iterations.");
    EXPECT_EQ(zero.queue_pushes, 1);
    EXPECT_EQ(zero.max_queue_size, 1);
}

namespace {

// A field around the target at `goal`: walls (database units), an optional routed net (key 9) on the grid
// path `routed`, searched from (0, 0) travelling +x to `goal` travelling +x.
struct WalledField {
    IntPoint goal;
    std::vector<std::array<int64_t, 4>> walls;
    std::vector<GridPoint> routed;
    int64_t crossings = 0;
    bool s_bends = false;
};

// The router of the field, its walls added and its routed net marked.
std::unique_ptr<OpticalRouter> field_router(const WalledField& f, int64_t check_first, int64_t margin = -1) {
    ErrorHandler error;
    auto crossing = part("x", {rectangle(-500, -100, 500, 100), rectangle(-100, -500, 100, 500)},
                         {{"a", {-500, 0}, 0}, {"b", {500, 0}, 180}, {"c", {0, -500}, 90}, {"d", {0, 500}, 270}});
    OffsetSBendFactory s_bend = [](int64_t offset, ErrorHandler&) {
        return part("s", {rectangle(0, 0, 800, std::abs(offset))}, {{"a", {0, 0}, 0}, {"b", {800, std::abs(offset)}, 180}});
    };
    auto router = std::make_unique<OpticalRouter>(
        OpticalRouterOptions{.bend90 = bend90(500),
                             .crossing = crossing,
                             .offset_s_bend_factory = f.s_bends ? s_bend : OffsetSBendFactory(),
                             .bend90_cost = 5.0,
                             .bend45_cost = 5.0,
                             .crossing_cost = 5.0,
                             .grid_size = 100,
                             .max_iterations = 1000000,
                             .collision_layers = {LAYER},
                             .search_margin = margin,
                             .allow_s_bends = f.s_bends},
        CONTEXT, error);
    EXPECT_TRUE(error.ok()) << error.message;
    router->reach_check_first = check_first;
    for (const auto& [x0, y0, x1, y1] : f.walls) router->add_obstacle(rectangle(x0, y0, x1, y1), error);
    router->mark_grid_path(f.routed, true, 9);
    return router;
}

// The search context of a probe over the field: from (0, 0) travelling +x to the goal travelling +x.
SearchContext field_probe_context(const WalledField& f) {
    SearchContext search;
    search.start_key = state_key({0, 0}, 0);
    search.goal_key = state_key({int32_t(f.goal.x / 100), int32_t(f.goal.y / 100)}, 0);
    return search;
}

// The search of the field; `unreachable`, when given, is told whether the goal is proven unreachable over a
// wide region with no limit on the proof's size.
OpticalRouterResult search_field(const WalledField& f, int64_t check_first, int64_t margin = -1,
                                 bool* unreachable = nullptr, std::size_t budget = std::size_t(1) << 22,
                                 bool* out_of_budget = nullptr) {
    const std::unique_ptr<OpticalRouter> field = field_router(f, check_first, margin);
    OpticalRouter& router = *field;
    const Port source({0, 0}, 180, 0, spec(), true, false, CONTEXT);
    const Port target(f.goal, 0, 0, spec(), true, false, CONTEXT);
    OpticalRouterResult result = router.route(source, target, source, target, SBendFactory(), f.crossings, true, nullptr);
    if (unreachable) {
        const Cell goal{int32_t(f.goal.x / 100), int32_t(f.goal.y / 100)};
        const SearchContext search = field_probe_context(f);
        NetSet sealing;
        *unreachable = router.goal_unreachable(goal, 0, CellBox{{-60, -60}, {60, 60}}, true, f.crossings, search,
                                               budget, sealing, out_of_budget);
    }
    return result;
}

// Walls of a square box of half size h around the centre, each side with a gap of the width at the position
// along it (width 0: closed).
std::vector<std::array<int64_t, 4>> box_walls(IntPoint c, int64_t h, const std::array<std::pair<int64_t, int64_t>, 4>& gaps) {
    std::vector<std::array<int64_t, 4>> walls;
    for (int side = 0; side < 4; side++) {
        const auto [at, width] = gaps[std::size_t(side)];
        // Along the side from -h to h; the gap from at to at + width.
        const auto wall = [&](int64_t a, int64_t b) {
            if (b <= a) return;
            if (side == 0) walls.push_back({c.x - h - 50, c.y + a, c.x - h + 50, c.y + b});
            if (side == 1) walls.push_back({c.x + h - 50, c.y + a, c.x + h + 50, c.y + b});
            if (side == 2) walls.push_back({c.x + a, c.y - h - 50, c.x + b, c.y - h + 50});
            if (side == 3) walls.push_back({c.x + a, c.y + h - 50, c.x + b, c.y + h + 50});
        };
        if (width <= 0) {
            wall(-h - 50, h + 50);
        } else {
            wall(-h - 50, at);
            wall(at + width, h + 50);
        }
    }
    return walls;
}

// Fields around a goal at (4000, 2000) inside a box of half size 700: closed, with gaps, or with its west wall
// replaced by a routed net (key 9) running north through it; whether a route exists, and the nets that wall
// the goal in when none does.
struct WalledCase {
    const char* name;
    WalledField field;
    bool success;
    std::vector<uint64_t> blocking;
};

std::vector<WalledCase> walled_cases() {
    const IntPoint goal{4000, 2000};
    const std::array<std::pair<int64_t, int64_t>, 4> closed{};
    std::vector<std::array<int64_t, 4>> three = box_walls(goal, 700, closed);
    three.erase(three.begin());
    const std::vector<GridPoint> north{{33, 0, 90}, {33, 40, 90}};
    return {
        WalledCase{"closed box", {goal, box_walls(goal, 700, closed), {}, 0, false}, false, {}},
        WalledCase{"gap too narrow", {goal, box_walls(goal, 700, {{{0, 50}, {0, 0}, {0, 0}, {0, 0}}}), {}, 0, false},
                   false, {}},
        WalledCase{"closed by a routed net", {goal, three, north, 0, false}, false, {9}},
        WalledCase{"crossing the routed net", {goal, three, north, -1, false}, true, {}},
        WalledCase{"gap in the west wall",
                   {goal, box_walls(goal, 700, {{{-300, 600}, {0, 0}, {0, 0}, {0, 0}}}), {}, 0, false}, true, {}},
    };
}

}  // namespace

// A goal that no sequence of moves reaches ends the search once that is known, not at the end of the region
// or at the iteration limit; the nets that wall it in are the blocking nets.
TEST(RouteSearch, AWalledInGoalEndsTheSearchEarly) {
    for (const WalledCase& c : walled_cases()) {
        const OpticalRouterResult checked = search_field(c.field, 4096);
        const OpticalRouterResult plain = search_field(c.field, 0);
        EXPECT_EQ(checked.success, c.success) << c.name;
        EXPECT_EQ(plain.success, c.success) << c.name;
        if (c.success) {
            EXPECT_EQ(checked.total_cost, plain.total_cost) << c.name;
            EXPECT_EQ(checked.iterations, plain.iterations) << c.name;
            EXPECT_EQ(checked.num_crossings, c.field.crossings ? 1 : 0) << c.name;
            continue;
        }
        EXPECT_EQ(checked.iterations, 4096) << c.name;
        EXPECT_GT(plain.iterations, 4096) << c.name;
        EXPECT_EQ(checked.failure_message, "No path found after 4096 iterations.") << c.name;
        EXPECT_EQ(checked.blocking_nets, c.blocking) << c.name;
    }
}

// A probe resumed with growing budgets answers at each budget as a probe started afresh with it does, and
// gathers the same sealing nets; a search that asks several times finds the same routes and counts either way.
TEST(RouteSearch, ResumedReachProbeAnswersAsAFreshOne) {
    std::vector<WalledCase> cases = walled_cases();
    cases.push_back({"open field with S-bends", {{4000, 2000}, {}, {}, 0, true}, true, {}});
    for (const WalledCase& c : cases) {
        const std::unique_ptr<OpticalRouter> router = field_router(c.field, 0);
        const SearchContext search = field_probe_context(c.field);
        const Cell goal_cell = state_cell(search.goal_key);
        const CellBox region{{-60, -60}, {60, 60}};
        ReachProgress progress;
        NetSet resumed_sealing;
        bool decided = false;
        for (std::size_t budget : {1, 2, 3, 7, 40, 41, 300, 2000, 20000, 1 << 22}) {
            NetSet fresh_sealing;
            bool fresh_out = false, resumed_out = false;
            const bool fresh = router->goal_unreachable(goal_cell, 0, region, true, c.field.crossings, search, budget,
                                                        fresh_sealing, &fresh_out);
            const bool resumed = router->goal_unreachable(goal_cell, 0, region, true, c.field.crossings, search,
                                                          budget, resumed_sealing, &resumed_out, &progress);
            EXPECT_EQ(resumed, fresh) << c.name << " " << budget;
            EXPECT_EQ(resumed_out, fresh_out) << c.name << " " << budget;
            if (fresh) {
                EXPECT_EQ(resumed_sealing, fresh_sealing) << c.name << " " << budget;
            }
            // Once decided without the budget, the search does not ask again.
            if (!fresh_out) {
                EXPECT_EQ(fresh, !c.success) << c.name;
                decided = true;
                break;
            }
        }
        EXPECT_TRUE(decided) << c.name;
        const OpticalRouterResult checked = search_field(c.field, 16);
        const OpticalRouterResult plain = search_field(c.field, 0);
        EXPECT_EQ(checked.success, plain.success) << c.name;
        if (checked.success) {
            EXPECT_EQ(checked.total_cost, plain.total_cost) << c.name;
            EXPECT_EQ(checked.grid_path.size(), plain.grid_path.size()) << c.name;
            EXPECT_EQ(checked.iterations, plain.iterations) << c.name;
            EXPECT_EQ(checked.queue_pushes, plain.queue_pushes) << c.name;
        }
    }
}

// The search asks again with a larger budget only when the budget decided: the probe says so exactly then.
TEST(RouteSearch, ReachProbeTellsWhenItsBudgetDecided) {
    const IntPoint goal{4000, 2000};
    const auto closed = box_walls(goal, 700, {});
    const auto open = box_walls(goal, 700, {{{-300, 600}, {0, 0}, {0, 0}, {0, 0}}});
    struct Case {
        const char* name;
        std::vector<std::array<int64_t, 4>> walls;
        std::size_t budget;
        bool unreachable;
        bool out_of_budget;
    };
    for (const Case& c : {
             Case{"closed box", closed, std::size_t(1) << 22, true, false},
             Case{"closed box, small budget", closed, 8, false, true},
             Case{"start reached", open, std::size_t(1) << 22, false, false},
             Case{"open box, small budget", open, 8, false, true},
         }) {
        bool unreachable = !c.unreachable, out_of_budget = !c.out_of_budget;
        search_field({goal, c.walls, {}, 0, false}, 0, -1, &unreachable, c.budget, &out_of_budget);
        EXPECT_EQ(unreachable, c.unreachable) << c.name;
        EXPECT_EQ(out_of_budget, c.out_of_budget) << c.name;
    }
}

// Whether the goal can be reached is asked from the first iterations on: routes, costs and search counts
// are those of the search that never asks, and a failing search never ends later.
TEST(RouteSearch, AskingWhetherTheGoalIsReachableChangesNoRoute) {
    std::mt19937_64 random(52);
    const auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };
    int proven = 0, routed = 0;
    for (int trial = 0; trial < 40; trial++) {
        WalledField f;
        f.goal = {pick(14, 24) * 100, pick(-8, 8) * 100};
        const int64_t h = pick(5, 8) * 100;
        std::array<std::pair<int64_t, int64_t>, 4> gaps{};
        for (auto& [at, width] : gaps) {
            const int64_t widths[] = {0, 0, 0, 200, 300, 500, 800};
            width = widths[pick(0, 6)];
            at = pick(-h / 100, h / 100 - width / 100) * 100;
        }
        const bool routed_side = pick(0, 1) == 1;
        // Or the west side is a routed net further out, the north and south walls drawn out to it, and the
        // other sides closed: the way in crosses the net.
        if (routed_side) gaps = {{{-h - 50, 2 * h + 100}, {0, 0}, {0, 0}, {0, 0}}};
        f.walls = box_walls(f.goal, h, gaps);
        if (routed_side) {
            const int64_t x = f.goal.x - h - pick(4, 8) * 100;
            f.walls.push_back({x, f.goal.y - h - 50, f.goal.x - h, f.goal.y - h + 50});
            f.walls.push_back({x, f.goal.y + h - 50, f.goal.x - h, f.goal.y + h + 50});
            f.routed = {{int32_t(x / 100), -40, 90}, {int32_t(x / 100), 40, 90}};
        }
        f.crossings = pick(0, 1) ? -1 : 0;
        f.s_bends = pick(0, 1) == 1;
        const OpticalRouterResult checked = search_field(f, 16, 2500);
        bool unreachable = false;
        const OpticalRouterResult plain = search_field(f, 0, 2500, &unreachable);
        ASSERT_EQ(checked.success, plain.success) << trial;
        // Never proven unreachable when a route exists.
        EXPECT_FALSE(plain.success && unreachable) << trial;
        if (plain.success) {
            routed++;
            EXPECT_EQ(checked.total_cost, plain.total_cost) << trial;
            EXPECT_EQ(checked.iterations, plain.iterations) << trial;
            EXPECT_EQ(checked.queue_pushes, plain.queue_pushes) << trial;
            ASSERT_EQ(checked.grid_path.size(), plain.grid_path.size()) << trial;
            for (std::size_t i = 0; i < plain.grid_path.size(); i++) {
                EXPECT_EQ(checked.grid_path[i].x, plain.grid_path[i].x) << trial;
                EXPECT_EQ(checked.grid_path[i].y, plain.grid_path[i].y) << trial;
                EXPECT_EQ(checked.grid_path[i].direction, plain.grid_path[i].direction) << trial;
            }
        } else {
            EXPECT_LE(checked.iterations, plain.iterations) << trial;
            if (checked.iterations < plain.iterations) proven++;
        }
    }
    // Both kinds of field occur.
    EXPECT_GE(routed, 10);
    EXPECT_GE(proven, 10);
}

namespace {

// The moves of one expansion made by the generators one by one, each testing its own footprint against the
// bounds and the grid (no free box).
void expand_one_by_one(const OpticalRouter& router, CandidateBuffer& buffer, const Cell& at, int32_t direction,
                       const CellBox& bounds, bool strict, NetSet& blocking, const SearchContext& search) {
    SearchContext plain = search;
    plain.free_box = CellBox::empty();
    router.expand_straight(buffer, at, direction, bounds, strict, blocking, plain);
    for (const int32_t turn : {90, -90, 45, -45})
        if ((std::abs(turn) == 90 && is_axis(direction)) || (std::abs(turn) == 45 && router.has_bend45))
            router.expand_bend(buffer, at, direction, turn, bounds, strict, blocking, plain);
}

bool same_moves(const CandidateBuffer& a, const CandidateBuffer& b) {
    if (a.count != b.count) return false;
    for (std::size_t i = 0; i < a.count; i++) {
        const CandidateMove &m = a.moves[i], &n = b.moves[i];
        if (!(m.cell == n.cell && m.direction == n.direction && m.footprint == n.footprint &&
              m.placement == n.placement && m.cost == n.cost && m.kind == n.kind && m.key == n.key &&
              m.entry == n.entry && m.conflict_nets == n.conflict_nets))
            return false;
    }
    return true;
}

}  // namespace

// A blocked cell far away widens the search bounds near the edge of the state range, too wide to list their
// tiles: the search finds the route, cost and counts it finds without it, and soon.
TEST(RouteSearch, AFarBlockedCellChangesNoRoute) {
    const std::vector<WalledField> fields{
        {{2000, 500}, {}, {}, 0, false},
        {{2400, 300}, {{1000, -400, 1100, 900}, {1700, -200, 1800, 1400}}, {}, 0, false},
        {{1800, -600}, {{900, -1000, 1000, 400}}, {}, 0, true},
    };
    for (std::size_t i = 0; i < fields.size(); i++) {
        WalledField far = fields[i];
        far.walls.push_back({int64_t(50000000000), int64_t(50000000000), int64_t(50000000100), int64_t(50000000100)});
        const auto begin = std::chrono::steady_clock::now();
        const OpticalRouterResult wide = search_field(far, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << i;
        const OpticalRouterResult plain = search_field(fields[i], 0);
        ASSERT_TRUE(plain.success) << i << " " << plain.failure_message;
        ASSERT_TRUE(wide.success) << i << " " << wide.failure_message;
        EXPECT_EQ(wide.total_cost, plain.total_cost) << i;
        EXPECT_EQ(wide.iterations, plain.iterations) << i;
        EXPECT_EQ(wide.queue_pushes, plain.queue_pushes) << i;
        ASSERT_EQ(wide.grid_path.size(), plain.grid_path.size()) << i;
        for (std::size_t k = 0; k < plain.grid_path.size(); k++)
            EXPECT_TRUE(wide.grid_path[k].x == plain.grid_path[k].x && wide.grid_path[k].y == plain.grid_path[k].y &&
                        wide.grid_path[k].direction == plain.grid_path[k].direction)
                << i << " " << k;
    }
}

// The moves of one expansion made at once (expand_moves: the free box and the path tested once for all of
// them) are the moves the generators make one by one, each testing its own footprint: the same moves in the
// same order and the same blocking nets, among walls, a routed net, port access regions and a path so far.
TEST(RouteSearch, ExpandingAStateAtOnceMakesTheMovesOneByOne) {
    std::mt19937_64 random(51);
    const auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };
    auto bend45 = part("b45", {rectangle(0, -50, 400, 300)}, {{"a", {0, 0}, 0.0}, {"b", {400, 200}, 225.0}});
    int free = 0, not_free = 0, moves = 0;
    for (const bool diagonal : {false, true})
        for (const int64_t offset : {int64_t(0), int64_t(150)}) {
            ErrorHandler error;
            auto router = make_router(bend90(500), 100, offset, error, 100000, diagonal ? bend45 : nullptr);
            ASSERT_TRUE(error.ok()) << error.message;
            ASSERT_EQ(router->has_bend45, diagonal);
            for (int w = 0; w < 4; w++) {
                const int64_t x0 = pick(-30, 30) * 100, y0 = pick(-30, 30) * 100;
                router->add_obstacle(rectangle(x0, y0, x0 + pick(1, 4) * 100, y0 + pick(1, 4) * 100), error);
            }
            router->mark_grid_path({{-20, 7, 0}, {20, 7, 0}}, true, 4);
            ASSERT_TRUE(error.ok()) << error.message;
            const CellBox bounds{{-40, -40}, {40, 40}};
            TilePresence presence;
            ASSERT_TRUE(router->grid.tile_presence(bounds, 1000, presence));
            const std::array<CellBox, 8> reach = router->move_reach();
            CellBox any_reach = CellBox::empty();
            for (const CellBox& box : reach) any_reach.merge(box);
            FreeBlocks blocks(router->grid, &presence, bounds, any_reach);
            const int32_t turns = diagonal ? 8 : 4;
            for (int trial = 0; trial < 300; trial++) {
                // A path of a few random moves.
                StateMap states(bounds, 64, !diagonal);
                Cell at{int32_t(pick(-30, 30)), int32_t(pick(-30, 30))};
                int32_t direction = int32_t(pick(0, turns - 1) * 360 / turns);
                SearchRecord seed;
                seed.key = state_key(at, direction / 45);
                PathLink seed_link;
                seed_link.prefix_epoch = states.epoch;
                const uint32_t start = states.insert(seed, seed_link);
                uint32_t last = start;
                for (int64_t m = pick(0, 8); m > 0; m--) {
                    const std::size_t k = std::size_t(direction / 45);
                    const int32_t turn = is_axis(direction) && (!diagonal || pick(0, 1)) ? 90 : 45;
                    const bool straight = pick(0, 1) == 1 || (turn == 45 && !diagonal);
                    const ComponentStamp<2>& stamp = turn == 90 ? router->bend90_stamp : router->bend45_stamp;
                    const int32_t sense = pick(0, 1) ? 1 : -1;
                    const std::size_t index = 2 * k + (sense > 0 ? 1 : 0);
                    const CellFootprint& kept = straight ? router->step_footprints[k] : stamp.footprints[index];
                    const Cell next = at + (straight ? router->clearance_footprints[k] : stamp.clearances[index]).origin;
                    const int32_t next_direction = straight ? direction : ((direction + sense * turn) % 360 + 360) % 360;
                    SearchRecord record;
                    record.key = state_key(next, next_direction / 45);
                    if (states.find(record.key) != NO_RECORD) break;
                    record.parent = last;
                    last = states.insert(record, next_path_link(states.links[last], last, &kept, at, states.epoch));
                    at = next;
                    direction = next_direction;
                }
                refresh_prefix_boxes(states, last);
                SearchContext search;
                search.states = &states;
                search.start_key = seed.key;
                search.goal_key = state_key({int32_t(pick(-30, 30)), int32_t(pick(-30, 30))}, 0);
                search.start = start;
                search.expanded = last;
                search.expanded_key = states.records[last].key;
                search.tiles = &presence;
                std::array<PlacedFootprint, 2> access;
                for (PlacedFootprint& region : access) {
                    std::vector<Cell> cells;
                    for (int64_t c = pick(-3, 4); c > 0; c--) cells.push_back(at + Cell{int32_t(pick(-6, 6)), int32_t(pick(-6, 6))});
                    region = make_footprint(cells);
                }
                search.source_access = access[0].empty() ? nullptr : &access[0];
                search.target_access = access[1].empty() ? nullptr : &access[1];
                // The free box of the cell's block, or of another block (still free, so still true).
                search.free_box = blocks.box_of(pick(0, 3) ? at : Cell{int32_t(pick(-40, 40)), int32_t(pick(-40, 40))});
                const CellBox& moves_box = reach[std::size_t(direction / 45)];
                (placed_inside(moves_box, at, search.free_box) ? free : not_free)++;
                for (const bool strict : {true, false}) {
                    CandidateBuffer together, apart;
                    NetSet blocking_together, blocking_apart;
                    router->expand_moves(together, at, direction, false, {0, 0}, 0, bounds, strict, blocking_together,
                                         search, moves_box);
                    expand_one_by_one(*router, apart, at, direction, bounds, strict, blocking_apart, search);
                    EXPECT_TRUE(same_moves(together, apart)) << trial << ": " << together.count << " " << apart.count;
                    EXPECT_EQ(blocking_together, blocking_apart) << trial;
                    moves += int(apart.count);
                }
            }
        }
    // Both ways of testing occur, and moves are made.
    EXPECT_GE(free, 200) << not_free << " " << moves;
    EXPECT_GE(not_free, 200) << free;
    EXPECT_GE(moves, 1000);
}

// A free box ends exactly one cell short of a blocked cell or of the bounds edge, on each side: every
// expansion around it, free or not, makes the moves the generators make one by one without a free box.
TEST(RouteSearch, MovesOneCellPastAFreeBoxAreTestedOneByOne) {
    ErrorHandler error;
    auto bend45 = part("b45", {rectangle(0, -50, 400, 300)}, {{"a", {0, 0}, 0.0}, {"b", {400, 200}, 225.0}});
    auto router = make_router(bend90(500), 100, 150, error, 100000, bend45);
    ASSERT_TRUE(error.ok()) << error.message;
    const std::array<CellBox, 8> reach = router->move_reach();
    CellBox any_reach = CellBox::empty();
    for (const CellBox& box : reach) any_reach.merge(box);
    // The block of cells 0..7 (blocks of 8 cells from -64) grown by the reach.
    const CellBox grown{{any_reach.min.x, any_reach.min.y}, {7 + any_reach.max.x, 7 + any_reach.max.y}};
    const int32_t mid_x = (grown.min.x + grown.max.x) / 2, mid_y = (grown.min.y + grown.max.y) / 2;
    struct Case {
        const char* name;
        Cell blocked;     // a blocked cell, or none when outside the bounds
        CellBox bounds;
    };
    const CellBox wide{{-64, -64}, {63, 63}};
    const Cell none{1000, 1000};
    const std::vector<Case> cases{
        {"blocked cell past min x", {grown.min.x - 1, mid_y}, wide},
        {"blocked cell past max x", {grown.max.x + 1, mid_y}, wide},
        {"blocked cell past min y", {mid_x, grown.min.y - 1}, wide},
        {"blocked cell past max y", {mid_x, grown.max.y + 1}, wide},
        // Blocks start at the bounds' min corner, so only a max edge can lie exactly at a grown box.
        {"bounds edge past max x", none, {{-64, -64}, {grown.max.x, 63}}},
        {"bounds edge past max y", none, {{-64, -64}, {63, grown.max.y}}},
    };
    for (const Case& c : cases) {
        auto blocked = make_router(bend90(500), 100, 150, error, 100000, bend45);
        OccupancyGrid& grid = blocked->grid;
        grid.block_box({c.blocked, c.blocked});
        TilePresence presence;
        ASSERT_TRUE(grid.tile_presence(c.bounds, 1000, presence)) << c.name;
        FreeBlocks blocks(grid, &presence, c.bounds, any_reach);
        SearchContext search;
        search.without_path = true;
        search.tiles = &presence;
        search.free_box = blocks.box_of({0, 0});
        ASSERT_EQ(search.free_box, grown) << c.name;
        int free = 0, cut = 0;
        // Every cell from which a move may reach into the box or one cell past it, in every direction.
        for (int32_t y = grown.min.y - any_reach.max.y - 1; y <= grown.max.y - any_reach.min.y + 1; y++)
            for (int32_t x = grown.min.x - any_reach.max.x - 1; x <= grown.max.x - any_reach.min.x + 1; x++)
                for (int32_t direction = 0; direction < 360; direction += 45) {
                    const Cell at{x, y};
                    const CellBox& moves_box = reach[std::size_t(direction / 45)];
                    if (placed_inside(moves_box, at, search.free_box)) free++;
                    for (const bool strict : {true, false}) {
                        CandidateBuffer together, apart;
                        NetSet blocking_together, blocking_apart;
                        blocked->expand_moves(together, at, direction, false, {0, 0}, 0, c.bounds, strict,
                                              blocking_together, search, moves_box);
                        expand_one_by_one(*blocked, apart, at, direction, c.bounds, strict, blocking_apart, search);
                        EXPECT_TRUE(same_moves(together, apart))
                            << c.name << " at " << x << "," << y << " " << direction << ": " << together.count << " "
                            << apart.count;
                        EXPECT_EQ(blocking_together, blocking_apart) << c.name;
                        // The same expansion with nothing blocked and the bounds far away.
                        CandidateBuffer open;
                        NetSet blocking_open;
                        SearchContext plain = search;
                        plain.tiles = nullptr;
                        expand_one_by_one(*router, open, at, direction, wide, strict, blocking_open, plain);
                        if (apart.count < open.count) cut++;
                    }
                }
        // Expansions inside the box occur, and moves are cut off by the cell or the edge.
        EXPECT_GE(free, 8) << c.name;
        EXPECT_GE(cut, 1) << c.name;
    }
}

TEST(RouteSearch, EndpointsOutsideTheStateRange) {
    ErrorHandler error;
    auto router = make_router(bend90(500), 100, 0, error);
    const Port near({0, 0}, 180, 0, spec(), true, false, CONTEXT);
    const Port far({int64_t(100) << 31, 0}, 180, 0, spec(), true, false, CONTEXT);
    EXPECT_EQ(router->route(near, far, near, far, SBendFactory(), 0, true, nullptr).failure_message,
              "Routing endpoint exceeds packed routing-state key range.");
    const Port tilted({0, 0}, 180.000001, 0, spec(), true, false, CONTEXT);
    EXPECT_EQ(router->route(tilted, near, tilted, near, SBendFactory(), 0, true, nullptr).failure_message,
              "Source port input direction does not match any accepted routing orientation.");
}

TEST(RouteProgress, LinesAfterOneSecondAtMostEveryHalfSecond) {
    RouteProgressPrinter printer(0);
    EXPECT_EQ(printer.line({1, 1, 8, 7, false}, 999999999), "");
    EXPECT_EQ(printer.line({1, 3, 8, 5, false}, 1000000000), "\rRouting: round 1, 3/8 nets (5 remaining) \\");
    EXPECT_EQ(printer.line({1, 4, 8, 4, false}, 1400000000), "");
    EXPECT_EQ(printer.line({12, 4, 10, 4, false}, 1500000000), "\rRouting: round 12,  4/10 nets ( 4 remaining) |");
    EXPECT_EQ(printer.line({12, 10, 10, 0, true}, 1600000000), "\rRouting: round 12, 10/10 nets ( 0 remaining)  \n");
    RouteProgressPrinter quiet(0);
    EXPECT_EQ(quiet.line({1, 1, 1, 0, true}, 10), "") << "a short batch prints nothing, not even the final line";
}

TEST(RouteCollisions, NewOverlapsOnly) {
    ErrorHandler error;
    const std::vector<Polygon> wall{rectangle(0, 0, 1000, 10000)};
    const std::vector<Polygon> old_route{rectangle(-5000, 1000, 500, 2000)};
    // The same overlap as before is tolerated; one somewhere new is not; without old geometry any meets.
    EXPECT_FALSE(introduces_collision(old_route, {rectangle(-5000, 1000, 500, 2000)}, wall, 100, CONTEXT, error));
    EXPECT_TRUE(introduces_collision(old_route, {rectangle(-5000, 5000, 500, 6000)}, wall, 100, CONTEXT, error));
    EXPECT_TRUE(introduces_collision({}, {rectangle(-5000, 1000, -50, 2000)}, wall, 100, CONTEXT, error));
    EXPECT_FALSE(introduces_collision({}, {rectangle(-5000, 1000, -200, 2000)}, wall, 100, CONTEXT, error));
    EXPECT_TRUE(error.ok());
}

TEST(RouteCollisions, AFailingFactoryIsNoSuccess) {
    // Reconstruction needs sections; a factory that fails, with its own error or none, makes the question
    // answer "collision" with an error held, never "no collision".
    for (const char* own : {"The factory's own error.", ""}) {
        const std::string message = *own ? own : "Route section factory failed.";
        ErrorHandler error;
        auto router = make_router(bend90(500), 100, 0, error);
        RouteBuilder builder(nullptr, [own](const IntPoint&, const std::shared_ptr<PortSpec>&, ErrorHandler& e) {
            if (*own) e.set_error(own);
            return std::shared_ptr<Component>();
        }, [own](int64_t, int64_t, const std::shared_ptr<PortSpec>&, ErrorHandler& e) {
            if (*own) e.set_error(own);
            return std::shared_ptr<Component>();
        }, {rectangle(0, 0, 10, 10)}, {LAYER}, 0, false, CONTEXT);
        OpticalRouterResult result;
        result.success = true;
        result.source_port = Port({0, 0}, 180, 0, spec(), true, false, CONTEXT);
        result.target_port = Port({1000, 0}, 0, 0, spec(), true, false, CONTEXT);
        result.path_events = {{std::make_shared<Reference>(nullptr, IntPoint{100, 0}, 0.0, 1.0, false), PathEventKind::section, 0},
                              {std::make_shared<Reference>(nullptr, IntPoint{900, 0}, 0.0, 1.0, false), PathEventKind::section, 0}};
        const std::vector<OpticalRouterResult> results{result};
        EXPECT_TRUE(builder.find_route_collisions(results, results, {0}, {}, {}, *router, {{}}, error)) << message;
        EXPECT_EQ(error.message, message);
        // Joining two ports directly fails the same way.
        auto joined = part("joined", {}, {});
        ErrorHandler direct;
        const Port entry({100, 0}, 0, 0, spec(), true, false, CONTEXT);
        EXPECT_FALSE(builder.connect_direct(*joined, *result.source_port, entry, direct)) << message;
        EXPECT_EQ(direct.message, message);
        EXPECT_TRUE(joined->references.empty());
    }
}

// The collision question asked with the matcher's description of the results (`CachedRoutes`, also with the
// boxes of the given polygons, and with polygons left unmade until read) answers as without it: unchanged
// routes, the crossings of unchanged and of changed results, a route that is not routed and a position named
// twice.
struct CachedQuestion {
    const char* name;
    std::vector<uint64_t> changed;
    std::vector<Polygon> moved_to;  // the candidate of each changed position, in order
    bool collides;
};

class CachedRouteCollisions : public ::testing::TestWithParam<CachedQuestion> {};

TEST_P(CachedRouteCollisions, AnswersAsWithoutTheDescription) {
    const CachedQuestion& question = GetParam();
    ErrorHandler error;
    auto router = make_router(bend90(500), 100, 0, error);
    RouteBuilder builder(nullptr, nullptr, nullptr, {}, {LAYER}, 10, false, CONTEXT);
    const auto crossing = [](int64_t x, int64_t y) {
        return PathEvent{std::make_shared<Reference>(part("crossing", {rectangle(-100, -100, 100, 100)}, {}),
                                                     IntPoint{x, y}, 0.0, 1.0, false),
                         PathEventKind::crossing, 7};
    };
    // Four routes along x, 2000 apart; the third is not routed. The first holds a crossing off its route at
    // (8000, 1000), the second one at (5000, 3000).
    std::vector<OpticalRouterResult> results(4);
    std::vector<std::vector<Polygon>> cache(4);
    for (std::size_t i = 0; i < 4; i++) {
        const int64_t y = int64_t(i) * 2000;
        results[i].success = i != 2;
        cache[i] = {rectangle(0, y - 50, 10000, y + 50)};
    }
    results[0].path_events = {crossing(8000, 1000)};
    results[1].path_events = {crossing(5000, 3000)};
    std::vector<OpticalRouterResult> candidates(4);
    std::vector<std::pair<uint64_t, std::vector<Polygon>>> known;
    for (std::size_t c = 0; c < question.changed.size(); c++) {
        candidates[question.changed[c]].success = true;
        known.emplace_back(question.changed[c], std::vector<Polygon>{question.moved_to[c]});
    }
    CachedRoutes cached;
    cached.assign(results, cache);
    EXPECT_EQ(cached.routed, (std::vector<uint64_t>{0, 1, 3}));
    EXPECT_EQ(cached.crossed, (std::vector<uint64_t>{0, 1}));
    const bool plain =
        builder.find_route_collisions(results, candidates, question.changed, {}, {}, *router, cache, error, nullptr,
                                      &known);
    const bool described = builder.find_route_collisions(results, candidates, question.changed, {}, {}, *router,
                                                         cache, error, nullptr, &known, &cached);
    // The given polygons' boxes handed over as well (as the matcher does after making them).
    CachedRoutes boxed = cached;
    for (const auto& entry : known) boxed.known_boxes.push_back(route_polygons_box(entry.second));
    const bool with_boxes = builder.find_route_collisions(results, candidates, question.changed, {}, {}, *router,
                                                          cache, error, nullptr, &known, &boxed);
    // The given polygons and the second route's left unmade (their boxes kept): the hooks make them when the
    // question reads them.
    std::vector<std::pair<uint64_t, std::vector<Polygon>>> unmade = known;
    for (auto& entry : unmade) entry.second.clear();
    std::vector<std::vector<Polygon>> lazy_cache = cache;
    lazy_cache[1].clear();
    CachedRoutes hooked = boxed;
    int made_known = 0;
    hooked.fill_known = [&] {
        made_known++;
        unmade = known;
    };
    hooked.fill = [&](uint64_t position) {
        if (position == 1) lazy_cache[1] = cache[1];
    };
    const bool made_late = builder.find_route_collisions(results, candidates, question.changed, {}, {}, *router,
                                                         lazy_cache, error, nullptr, &unmade, &hooked);
    // The changed positions' old polygons left unmade as well: made only when others come near.
    for (auto& entry : unmade) entry.second.clear();
    std::vector<std::vector<Polygon>> old_unmade = cache;
    for (uint64_t position : question.changed) old_unmade[position].clear();
    old_unmade[1].clear();
    CachedRoutes old_hooked = boxed;
    old_hooked.fill_known = [&] { unmade = known; };
    old_hooked.fill = [&](uint64_t position) { old_unmade[position] = cache[position]; };
    const bool old_late = builder.find_route_collisions(results, candidates, question.changed, {}, {}, *router,
                                                        old_unmade, error, nullptr, &unmade, &old_hooked);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(plain, question.collides);
    EXPECT_EQ(described, question.collides);
    EXPECT_EQ(with_boxes, question.collides);
    EXPECT_EQ(made_late, question.collides);
    EXPECT_LE(made_known, 1);
    EXPECT_EQ(old_late, question.collides);
}

INSTANTIATE_TEST_SUITE_P(
    RouteCollisions, CachedRouteCollisions,
    ::testing::Values(
        CachedQuestion{"clear", {3}, {rectangle(0, 6100, 10000, 6300)}, false},
        CachedQuestion{"onto_an_unchanged_route", {3}, {rectangle(1000, 1900, 2000, 6050)}, true},
        CachedQuestion{"onto_a_route_not_routed", {3}, {rectangle(1000, 3900, 2000, 4100)}, false},
        CachedQuestion{"onto_an_unchanged_crossing", {3}, {rectangle(4900, 2900, 5100, 3100)}, true},
        CachedQuestion{"onto_its_own_crossing", {0}, {rectangle(7900, 900, 8100, 1100)}, true},
        CachedQuestion{"named_twice", {3, 3}, {rectangle(1000, 1900, 2000, 6050), rectangle(0, 6100, 10000, 6300)},
                       true},
        CachedQuestion{"two_clear", {3, 0}, {rectangle(0, 6100, 10000, 6300), rectangle(0, -300, 10000, -100)},
                       false}),
    [](const ::testing::TestParamInfo<CachedQuestion>& case_info) { return std::string(case_info.param.name); });

// The group's overlap question with polygons left unmade (their boxes kept) answers as with all made; they
// are made only when a pair of routes comes near.
struct GroupQuestion {
    const char* name;
    std::vector<Polygon> moved_to;  // the candidates of positions 0 and 2
    bool overlaps;
    bool near;
};

class UnmadeGroupOverlaps : public ::testing::TestWithParam<GroupQuestion> {};

TEST_P(UnmadeGroupOverlaps, AnswersAsWithAllMade) {
    const GroupQuestion& question = GetParam();
    ErrorHandler error;
    auto router = make_router(bend90(500), 100, 0, error);
    RouteBuilder builder(nullptr, nullptr, nullptr, {}, {LAYER}, 10, false, CONTEXT);
    // Three routes along x, 2000 apart; the outer two change.
    std::vector<OpticalRouterResult> results(3);
    std::vector<std::vector<Polygon>> cache(3);
    for (std::size_t i = 0; i < 3; i++) {
        const int64_t y = int64_t(i) * 2000;
        results[i].success = true;
        cache[i] = {rectangle(0, y - 50, 10000, y + 50)};
    }
    const std::vector<uint64_t> group{0, 1, 2}, changed{0, 2};
    const std::vector<std::pair<uint64_t, std::vector<Polygon>>> known{{0, {question.moved_to[0]}},
                                                                        {2, {question.moved_to[1]}}};
    const bool plain = builder.find_group_overlaps(results, group, changed, *router, error, &cache, &known);
    CachedRoutes cached;
    cached.assign(results, cache);
    for (const auto& entry : known) cached.known_boxes.push_back(route_polygons_box(entry.second));
    std::vector<std::pair<uint64_t, std::vector<Polygon>>> unmade{{0, {}}, {2, {}}};
    std::vector<std::vector<Polygon>> lazy_cache{cache[0], {}, cache[2]};
    int made = 0;
    cached.fill_known = [&] {
        made++;
        unmade = known;
    };
    cached.fill = [&](uint64_t position) {
        if (position == 1 && lazy_cache[1].empty()) {
            made++;
            lazy_cache[1] = cache[1];
        }
    };
    const bool late =
        builder.find_group_overlaps(results, group, changed, *router, error, &lazy_cache, &unmade, &cached);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(plain, question.overlaps);
    EXPECT_EQ(late, question.overlaps);
    EXPECT_EQ(made > 0, question.near);
}

INSTANTIATE_TEST_SUITE_P(
    RouteCollisions, UnmadeGroupOverlaps,
    ::testing::Values(
        GroupQuestion{"apart", {rectangle(0, -300, 10000, -100), rectangle(0, 4100, 10000, 4300)}, false, false},
        GroupQuestion{"onto_the_unchanged", {rectangle(0, -50, 10000, 1960), rectangle(0, 3950, 10000, 4050)}, true,
                      true},
        GroupQuestion{"changed_pair_meets",
                      {rectangle(12000, -50, 12100, 3995), rectangle(11000, 3950, 13000, 4050)}, true, true},
        GroupQuestion{"near_but_apart", {rectangle(0, -50, 10000, 1900), rectangle(0, 3950, 10000, 4050)}, false,
                      true}),
    [](const ::testing::TestParamInfo<GroupQuestion>& case_info) { return std::string(case_info.param.name); });

TEST(RouteCollisions, CachedRoutesFollowChangedPositions) {
    std::vector<OpticalRouterResult> results(5);
    std::vector<std::vector<Polygon>> cache(5);
    for (std::size_t i = 0; i < 5; i++) {
        results[i].success = i % 2 == 0;
        cache[i] = {rectangle(0, int64_t(i) * 100, 10, int64_t(i) * 100 + 10)};
    }
    CachedRoutes cached;
    cached.assign(results, cache);
    ASSERT_EQ(cached.routed, (std::vector<uint64_t>{0, 2, 4}));
    EXPECT_TRUE(cached.crossed.empty());
    // A position routed anew joins both lists in order; one no longer routed leaves both, with its box moved.
    cached.set(3, {rectangle(50, 50, 60, 70)}, true, true);
    cached.set(1, cache[1], true, false);
    cached.set(2, {rectangle(-10, -10, 10, 10)}, false, true);
    cached.set(9, cache[1], true, true);
    EXPECT_EQ(cached.routed, (std::vector<uint64_t>{0, 1, 3, 4}));
    EXPECT_EQ(cached.crossed, (std::vector<uint64_t>{3}));
    EXPECT_EQ(cached.boxes[3], (IntBox{{50, 50}, {60, 70}}));
    EXPECT_EQ(cached.boxes[2], (IntBox{{-10, -10}, {10, 10}}));
    EXPECT_EQ(cached.boxes.size(), 5u);
}

// With a memo of the placed components' polygons, a rebuilt route gives the polygons of the plain
// flattening in the same order, for every layer filter, also when the bends come from the memo. On coarser
// builder grids some parts are off the grid or placed off it, and must still be snapped as the plain
// flattening snaps them.
TEST(RouteCollisions, MemoisedRoutePolygonsEqualTheFlattenedOnes) {
    const Layer other{2, 0};
    constexpr int64_t HALF = 50;
    // A bend with a polygon on a second layer and a nested part repeated, mirrored and turned.
    auto bend = bend90(500);
    bend->structures[other].push_back(std::make_shared<Polygon>(rectangle(100, 100, 200, 300)));
    bend->references.push_back(std::make_shared<Reference>(part("dot", {rectangle(0, 0, 40, 60)}, {}),
                                                           IntPoint{120, 50}, 90.0, 1.0, true, Repetition{2, 3, {70, 90}}));
    // Straights are made anew on every call, with a second-layer marker at their entry.
    const StraightFactory straight = [&](const IntPoint& end, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
        const double angle = std::atan2(double(end.y), double(end.x)) * 180 / M_PI;
        auto c = part("straight",
                      {rectangle(std::min<int64_t>(0, end.x) - (end.x == 0 ? HALF : 0),
                                 std::min<int64_t>(0, end.y) - (end.y == 0 ? HALF : 0),
                                 std::max<int64_t>(0, end.x) + (end.x == 0 ? HALF : 0),
                                 std::max<int64_t>(0, end.y) + (end.y == 0 ? HALF : 0))},
                      {{"P0", {0, 0}, angle}, {"P1", end, angle + 180}});
        c->structures[other].push_back(std::make_shared<Polygon>(rectangle(-10, -10, 10, 10)));
        return c;
    };
    struct Case {
        IntPoint target;
        std::vector<std::array<int64_t, 4>> walls;
        std::vector<Layer> layers;
        int64_t grid = CONTEXT.grid;
    };
    const std::vector<Case> cases{
        {{3000, 2000}, {}, {LAYER}},
        {{3000, 2000}, {}, {}},
        {{4000, -1500}, {{2000, -2500, 2300, 1000}}, {other, LAYER}},
        {{0, 3000}, {{-1000, 1400, 1500, 1600}}, {LAYER, other}},
        {{0, 3000}, {{-1000, 1400, 1500, 1600}}, {}},
        {{3000, 2000}, {}, {}, 20},
        {{4000, -1500}, {{2000, -2500, 2300, 1000}}, {other, LAYER}, 20},
        {{0, 3000}, {{-1000, 1400, 1500, 1600}}, {}, 50},
    };
    for (std::size_t k = 0; k < cases.size(); k++) {
        const Case& c = cases[k];
        ErrorHandler error;
        auto router = make_router(bend, 100, 0, error);
        for (const auto& [x0, y0, x1, y1] : c.walls) router->add_obstacle(rectangle(x0, y0, x1, y1), error);
        ASSERT_TRUE(error.ok()) << error.message;
        const Port source({0, 0}, 180, 0, spec(), true, false, CONTEXT);
        const Port target(c.target, c.target.x == 0 ? 180 : 0, 0, spec(), true, false, CONTEXT);
        OpticalRouterResult result = router->route(source, target, source, target, SBendFactory(), 0, true, nullptr);
        ASSERT_TRUE(result.success) << result.failure_message;
        result.source_port = source;
        result.target_port = target;
        RouteBuilder builder(nullptr, straight, SBendFactory(), {}, c.layers, 0, false,
                             GeometryContext{c.grid, CONTEXT.tolerance});
        const std::vector<Polygon> plain = builder.refinement_polygons(result, *router, error);
        PlacedPolygonMemo memo;
        builder.placed_memo = &memo;
        const std::vector<Polygon> first = builder.refinement_polygons(result, *router, error);
        const std::size_t entries = memo.entries.size();
        const std::vector<Polygon> again = builder.refinement_polygons(result, *router, error);
        ASSERT_TRUE(error.ok()) << k << ": " << error.message;
        EXPECT_GT(plain.size(), 10u) << k;
        EXPECT_GT(entries, 0u) << k;
        EXPECT_EQ(first, plain) << k;
        EXPECT_EQ(again, plain) << k;
        // The parts listed on the way build the route the walk builds: same ports, parts placed alike.
        RoutePartsLog log;
        builder.parts_log = &log;
        builder.refinement_polygons(result, *router, error);
        builder.parts_log = nullptr;
        ASSERT_EQ(log.size(), 1u) << k;
        EXPECT_EQ(log[0].first, &result) << k;
        Component walked("walked", nullptr), placed("placed", nullptr);
        ASSERT_TRUE(builder.reconstruct_route(walked, result, *router, error)) << k << ": " << error.message;
        builder.place_route(placed, result, *log[0].second);
        ASSERT_EQ(walked.references.size(), 1u) << k;
        ASSERT_EQ(placed.references.size(), 1u) << k;
        const auto port_list = [](const Component& holder) {
            std::vector<std::tuple<std::string, IntPoint, double, bool>> list;
            for (const auto& [name, port] : holder.ports) list.emplace_back(name, port->center, port->input_direction, port->inverted);
            return list;
        };
        EXPECT_EQ(port_list(placed), port_list(walked)) << k;
        const Component& one = *walked.references[0]->component;
        const Component& two = *placed.references[0]->component;
        EXPECT_EQ(two.name, one.name) << k;
        EXPECT_EQ(port_list(two), port_list(one)) << k;
        ASSERT_EQ(two.references.size(), one.references.size()) << k;
        for (std::size_t r = 0; r < one.references.size(); r++) {
            const Reference& a = *one.references[r];
            const Reference& b = *two.references[r];
            EXPECT_EQ(b.component->name, a.component->name) << k << " part " << r;
            EXPECT_EQ(b.origin, a.origin) << k << " part " << r;
            EXPECT_EQ(b.rotation, a.rotation) << k << " part " << r;
            EXPECT_EQ(b.x_reflection, a.x_reflection) << k << " part " << r;
        }
        // The build takes kept parts only for the result they were listed for (an empty list marks them).
        struct Kept {
            const char* name;
            void (*change)(OpticalRouterResult&);
            bool taken;
        };
        const Kept kept_cases[] = {
            {"same result", [](OpticalRouterResult&) {}, true},
            {"other net", [](OpticalRouterResult& r) { r.net_key++; }, false},
            {"other bend", [](OpticalRouterResult& r) {
                 for (PathEvent& event : r.path_events)
                     if (event.kind == PathEventKind::bend90) event.reference = std::make_shared<Reference>(*event.reference);
             }, false},
            {"source PortSpec of equal values", [](OpticalRouterResult& r) { r.source_port->spec = spec(); }, false},
            {"target PortSpec of equal values", [](OpticalRouterResult& r) { r.target_port->spec = spec(); }, false},
        };
        // The build asks for an S-bend maker; these routes need none.
        builder.s_bend_factory = [](int64_t, int64_t, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
            return std::shared_ptr<Component>();
        };
        for (const Kept& kept : kept_cases) {
            builder.kept_parts = {KeptParts(result, std::make_shared<RouteParts>())};
            std::vector<OpticalRouterResult> built{result};
            kept.change(built[0]);
            Component container("container", nullptr);
            builder.build_routes(container, built, *router, error, false);
            ASSERT_TRUE(error.ok()) << k << " " << kept.name << ": " << error.message;
            // The kept parts served this build only.
            EXPECT_TRUE(builder.kept_parts.empty()) << k << " " << kept.name;
            ASSERT_EQ(container.references.size(), 1u) << k << " " << kept.name;
            EXPECT_EQ(container.references[0]->component->references.empty(), kept.taken) << k << " " << kept.name;
        }
        builder.kept_parts.clear();
    }
}

// A section placed by the builder lands where a bare `Reference::connect` puts it, on the first join of a
// case and on a later join from another place (taken from the builder's placements): ports inverted or not
// on either side, an asymmetric PortSpec joined to itself or to its mirror image, axis and diagonal
// directions, and a section whose first port is off its origin and turned. One builder serves every case,
// so that cases told apart only by an inversion or a PortSpec would meet a wrongly shared placement.
TEST(RouteBuilding, PlacedSectionsLandWhereAConnectPutsThem) {
    auto asymmetric = std::make_shared<PortSpec>(
        "", 500, std::array<int64_t, 2>{-1000, 1000}, 0, 1, 0, Polarization::None, 0.0,
        PathProfileMap{{"core", PathProfile{400, 150, LAYER}}, {"rim", PathProfile{100, -300, LAYER}}}, nullptr);
    auto mirrored = std::make_shared<PortSpec>(asymmetric->inverted());
    ASSERT_FALSE(asymmetric->symmetric());
    struct Case {
        double from_direction;
        bool from_inverted;
        bool own_inverted;
        bool mirror_spec;  // the joined port holds the mirror image of the section's PortSpec
        double own_direction;
        IntPoint own_center;
    };
    std::vector<Case> cases;
    for (const double from_direction : {0.0, 90.0, 180.0, 270.0, 45.0, 135.0})
        for (const bool from_inverted : {false, true})
            for (const bool own_inverted : {false, true})
                for (const bool mirror_spec : {false, true})
                    for (const auto& [own_direction, own_center] :
                         {std::pair<double, IntPoint>{0.0, {0, 0}}, {90.0, {300, -200}}, {225.0, {-100, 700}}})
                        cases.push_back({from_direction, from_inverted, own_inverted, mirror_spec, own_direction, own_center});
    RouteBuilder builder(nullptr, StraightFactory(), SBendFactory(), {}, {LAYER}, 0, false, CONTEXT);
    int mirrored_placements = 0;
    for (std::size_t k = 0; k < cases.size(); k++) {
        const Case& c = cases[k];
        // A straight of 4000 along its first port's direction.
        const double radians = c.own_direction * M_PI / 180;
        const IntPoint far = c.own_center + IntPoint{int64_t(std::llround(4000 * std::cos(radians))),
                                                     int64_t(std::llround(4000 * std::sin(radians)))};
        auto section = std::make_shared<Component>("section", nullptr);
        section->add_port(std::make_shared<Port>(c.own_center, c.own_direction, 0, asymmetric, true, c.own_inverted, CONTEXT), "P0");
        section->add_port(std::make_shared<Port>(far, c.own_direction + 180, 0, asymmetric, true, !c.own_inverted, CONTEXT), "P1");
        builder.straight_factory = [section](const IntPoint&, const std::shared_ptr<PortSpec>&, ErrorHandler&) { return section; };
        builder.s_bend_factory = [section](int64_t, int64_t, const std::shared_ptr<PortSpec>&, ErrorHandler&) { return section; };
        for (const IntPoint& at : {IntPoint{1000, 2000}, IntPoint{-31000, 57000}}) {
            const std::string label = std::to_string(k) + " at " + std::to_string(at.x);
            const Port from(at, c.from_direction, 0, c.mirror_spec ? mirrored : asymmetric, true, c.from_inverted, CONTEXT);
            ErrorHandler bare_error;
            auto bare = make_reference(section);
            ASSERT_TRUE(bare->connect("P0", from, 0, CONTEXT, bare_error)) << label;
            ASSERT_TRUE(bare_error.ok() && bare_error.warnings.empty()) << label << ": " << bare_error.message;
            const std::vector<Port> exit = bare->get_port("P1", CONTEXT);
            ASSERT_EQ(exit.size(), 1u) << label;
            const Port to = *exit[0].reversed();
            ErrorHandler error;
            const std::shared_ptr<Reference> placed = builder.direct_section(from, to, error);
            ASSERT_TRUE(error.ok() && error.warnings.empty()) << label << ": " << error.message;
            ASSERT_TRUE(placed) << label;
            EXPECT_EQ(placed->origin, bare->origin) << label;
            EXPECT_EQ(placed->rotation, bare->rotation) << label;
            EXPECT_EQ(placed->scaling, bare->scaling) << label;
            EXPECT_EQ(placed->x_reflection, bare->x_reflection) << label;
            mirrored_placements += bare->x_reflection;
        }
    }
    // Both reflections occur; each case was connected once and placed once from its entry.
    EXPECT_GT(mirrored_placements, 0);
    EXPECT_LT(mirrored_placements, int(2 * cases.size()));
    EXPECT_EQ(builder.section_placements.size(), cases.size());
}

namespace {

struct KeySetCase {
    const char* name;
    std::vector<StateKey> (*keys)();
};

std::vector<StateKey> keys_along_x() {
    std::vector<StateKey> keys;
    for (int32_t x = -10000; x < 10000; x++) keys.push_back(state_key({x * 7, 3}, 2));
    return keys;
}

std::vector<StateKey> keys_along_y() {
    std::vector<StateKey> keys;
    for (int32_t y = -10000; y < 10000; y++) keys.push_back(state_key({-5, y * 3}, 7));
    return keys;
}

std::vector<StateKey> scattered_keys() {
    std::mt19937_64 random(5);
    std::vector<StateKey> keys;
    const int64_t span = STATE_COORDINATE_MAX - STATE_COORDINATE_MIN;
    for (int k = 0; k < 20000; k++) {
        const Cell c{int32_t(STATE_COORDINATE_MIN + int64_t(random() % uint64_t(span + 1))),
                     int32_t(STATE_COORDINATE_MIN + int64_t(random() % uint64_t(span + 1)))};
        keys.push_back(state_key(c, int32_t(random() % 8)));
    }
    keys.push_back(state_key({int32_t(STATE_COORDINATE_MIN), int32_t(STATE_COORDINATE_MIN)}, 0));
    keys.push_back(state_key({int32_t(STATE_COORDINATE_MAX), int32_t(STATE_COORDINATE_MAX)}, 7));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

class HashedStateMap : public ::testing::TestWithParam<KeySetCase> {};

}  // namespace

// Without a paged region every key goes through the hash table: each finds its own record, other keys none.
TEST_P(HashedStateMap, FindsEveryInsertedKeyAndNoOther) {
    const std::vector<StateKey> keys = GetParam().keys();
    StateMap map(16);
    for (StateKey key : keys) {
        SearchRecord record{};
        record.key = key;
        ASSERT_EQ(map.find(key), NO_RECORD);
        map.insert(record, PathLink{});
    }
    ASSERT_EQ(map.size(), keys.size());
    const std::unordered_set<StateKey> inserted(keys.begin(), keys.end());
    for (std::size_t k = 0; k < keys.size(); k++) {
        ASSERT_EQ(map.find(keys[k]), uint32_t(k)) << k;
        ASSERT_EQ(map.records[uint32_t(k)].key, keys[k]);
        const StateKey other = keys[k] ^ 16;  // the neighbouring y
        if (!inserted.count(other)) {
            ASSERT_EQ(map.find(other), NO_RECORD) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HashedStateMap,
                         ::testing::Values(KeySetCase{"along_x", keys_along_x}, KeySetCase{"along_y", keys_along_y},
                                           KeySetCase{"scattered", scattered_keys}));

// Among records of equal cost, a smaller rank is exactly the tie rule's "better"; counts beyond the
// rank's fields have none (the rule itself decides then).
TEST(RouteSearch, RanksOrderEqualCostRecordsAsTheTieRule) {
    std::vector<std::array<int32_t, 3>> counts;  // crossings, bends90, bends45
    for (int32_t crossings : {0, 1, 2, 511})
        for (int32_t bends90 : {0, 1, 2, 1023, 2047})
            for (int32_t bends45 : {0, 1, 3, 1024}) counts.push_back({crossings, bends90, bends45});
    const auto record = [](const std::array<int32_t, 3>& c) {
        SearchRecord r;
        r.cost = 7;
        r.crossings = c[0], r.bends90 = c[1], r.bends45 = c[2];
        return r;
    };
    for (const auto& a : counts)
        for (const auto& b : counts) {
            const SearchRecord ra = record(a), rb = record(b);
            const uint32_t rank_a = search_rank(ra), rank_b = search_rank(rb);
            EXPECT_EQ(rank_a == NO_RANK, a[1] + a[2] >= 2048) << a[0] << " " << a[1] << " " << a[2];
            if (rank_a != NO_RANK && rank_b != NO_RANK) {
                EXPECT_EQ(rank_a < rank_b, search_record_better(ra, rb))
                    << a[0] << " " << a[1] << " " << a[2] << " / " << b[0] << " " << b[1] << " " << b[2];
            }
        }
    for (const std::array<int32_t, 3>& beyond : {std::array<int32_t, 3>{512, 0, 0}, {0, 2048, 0}, {0, 0, 2048},
                                                 {-1, 0, 0}, {0, INT32_MAX, INT32_MAX}})
        EXPECT_EQ(search_rank(record(beyond)), NO_RANK) << beyond[0] << " " << beyond[1] << " " << beyond[2];
}

struct PagedMapCase {
    const char* name;
    bool axis_only;
    CellBox region;
    std::vector<Cell> cells;   // inserted, in the region and around it
    std::vector<Cell> absent;  // never inserted
};

constexpr int32_t KEY_MIN = STATE_COORDINATE_MIN, KEY_MAX = STATE_COORDINATE_MAX;

const std::vector<Cell> SMALL_REGION_CELLS{{-40, -7}, {70, 33}, {-33, 0}, {-32, 0}, {31, 31},
                                           {32, 32},  {0, 0},   {-41, 0}, {71, 33}, {5, 200}};
const std::vector<Cell> SMALL_REGION_ABSENT{{-39, -7}, {1, 0}, {33, 32}, {-42, 0}};

class PagedStateMap : public ::testing::TestWithParam<PagedMapCase> {};

// States inside the paged region (every direction, page edges included) and outside it: each key finds its
// record with the record's cost and rank, also after the record changed and the map was told; keys never
// inserted find none.
TEST_P(PagedStateMap, KnowsEveryRecordWithItsCostAndRank) {
    StateMap map(GetParam().region, 64, GetParam().axis_only);
    std::vector<StateKey> keys;
    for (const Cell& c : GetParam().cells)
        for (int32_t direction = 0; direction < 8; direction++) keys.push_back(state_key(c, direction));
    for (std::size_t k = 0; k < keys.size(); k++) {
        ASSERT_EQ(map.find(keys[k]), NO_RECORD) << k;
        SearchRecord record;
        record.key = keys[k];
        record.cost = 0.5 * double(k);
        record.bends90 = int32_t(k % 5);
        record.crossings = int32_t(k % 3);
        ASSERT_EQ(map.insert(record, PathLink{}), uint32_t(k));
    }
    const auto check = [&](const char* when) {
        for (std::size_t k = 0; k < keys.size(); k++) {
            const KnownState known = map.known(keys[k]);
            ASSERT_EQ(known.index, uint32_t(k)) << when << " " << k;
            EXPECT_EQ(known.cost, map.records[uint32_t(k)].cost) << when << " " << k;
            EXPECT_EQ(known.rank, search_rank(map.records[uint32_t(k)])) << when << " " << k;
            // The entry found from the cell is the one found from the key.
            const StateMap::PageEntry* entry = map.prefetch(state_cell(keys[k]), int32_t(keys[k] & 7));
            EXPECT_EQ(entry, map.prefetch(keys[k])) << when << " " << k;
            const KnownState through_entry = map.known(keys[k], entry);
            EXPECT_EQ(through_entry.index, known.index) << when << " " << k;
            EXPECT_EQ(through_entry.cost, known.cost) << when << " " << k;
        }
    };
    check("inserted");
    for (std::size_t k = 0; k < keys.size(); k += 3) {
        SearchRecord& record = map.records[uint32_t(k)];
        record.cost -= 0.25;
        record.bends45 += 1;
        map.update(uint32_t(k));
    }
    check("updated");
    const std::unordered_set<StateKey> inserted(keys.begin(), keys.end());
    for (const Cell& c : GetParam().absent)
        for (int32_t direction = 0; direction < 8; direction++)
            if (!inserted.count(state_key(c, direction))) {
                EXPECT_EQ(map.find(state_key(c, direction)), NO_RECORD) << c.x << " " << c.y << " " << direction;
                EXPECT_EQ(map.prefetch(c, direction), map.prefetch(state_key(c, direction)))
                    << c.x << " " << c.y << " " << direction;
            }
}

INSTANTIATE_TEST_SUITE_P(Cases, PagedStateMap,
                         ::testing::Values(
                             PagedMapCase{"eight_directions", false, {{-40, -7}, {70, 33}}, SMALL_REGION_CELLS,
                                          SMALL_REGION_ABSENT},
                             PagedMapCase{"axis_only", true, {{-40, -7}, {70, 33}}, SMALL_REGION_CELLS,
                                          SMALL_REGION_ABSENT},
                             // Regions at the corners of the packed key range; cells beyond the region and at
                             // the far corners go to the hash table.
                             PagedMapCase{"lowest_corner",
                                          false,
                                          {{KEY_MIN, KEY_MIN}, {KEY_MIN + 70, KEY_MIN + 40}},
                                          {{KEY_MIN, KEY_MIN},
                                           {KEY_MIN + 70, KEY_MIN + 40},
                                           {KEY_MIN + 31, KEY_MIN + 32},
                                           {KEY_MIN + 32, KEY_MIN + 31},
                                           {KEY_MIN + 71, KEY_MIN},
                                           {KEY_MIN, KEY_MIN + 41},
                                           {KEY_MAX, KEY_MAX},
                                           {KEY_MAX, KEY_MIN}},
                                          {{KEY_MIN + 1, KEY_MIN}, {KEY_MIN + 72, KEY_MIN}, {KEY_MIN, KEY_MAX}}},
                             PagedMapCase{"highest_corner",
                                          true,
                                          {{KEY_MAX - 70, KEY_MAX - 40}, {KEY_MAX, KEY_MAX}},
                                          {{KEY_MAX, KEY_MAX},
                                           {KEY_MAX - 70, KEY_MAX - 40},
                                           {KEY_MAX - 32, KEY_MAX - 31},
                                           {KEY_MAX - 31, KEY_MAX - 32},
                                           {KEY_MAX - 71, KEY_MAX},
                                           {KEY_MIN, KEY_MIN},
                                           {KEY_MIN, KEY_MAX}},
                                          {{KEY_MAX - 1, KEY_MAX}, {KEY_MAX, KEY_MAX - 41}, {KEY_MAX, KEY_MIN}}},
                             PagedMapCase{"negative_x_positive_y",
                                          false,
                                          {{KEY_MIN, KEY_MAX - 40}, {KEY_MIN + 70, KEY_MAX}},
                                          {{KEY_MIN, KEY_MAX},
                                           {KEY_MIN + 70, KEY_MAX - 40},
                                           {KEY_MIN, KEY_MAX - 41},
                                           {KEY_MAX, KEY_MIN}},
                                          {{KEY_MIN + 1, KEY_MAX}, {KEY_MAX, KEY_MAX}}},
                             PagedMapCase{"positive_x_negative_y",
                                          true,
                                          {{KEY_MAX - 70, KEY_MIN}, {KEY_MAX, KEY_MIN + 40}},
                                          {{KEY_MAX, KEY_MIN},
                                           {KEY_MAX - 70, KEY_MIN + 40},
                                           {KEY_MAX, KEY_MIN + 41},
                                           {KEY_MIN, KEY_MAX}},
                                          {{KEY_MAX - 1, KEY_MIN}, {KEY_MIN, KEY_MIN}}},
                             // Too many pages for the directory: every key is hashed.
                             PagedMapCase{"whole_range",
                                          false,
                                          {{KEY_MIN, KEY_MIN}, {KEY_MAX, KEY_MAX}},
                                          {{KEY_MIN, KEY_MIN}, {KEY_MAX, KEY_MAX}, {KEY_MIN, KEY_MAX}, {0, 0}},
                                          {{KEY_MAX, KEY_MIN}, {1, 0}}}),
                         [](const ::testing::TestParamInfo<PagedMapCase>& param) {
                             return std::string(param.param.name);
                         });

namespace {

struct PathLinkCase {
    const char* name;
    int links;       // links after the start
    int empty_every;  // every n-th footprint has no cells (0: none)
    Cell origin;     // placements lie around it
};

class PathLinkBoxes : public ::testing::TestWithParam<PathLinkCase> {};

// Along a chain of links, each link's prefix box is the box of every placed footprint from the start, and
// its block box that of the placed footprints after its block's start link (blocks of PATH_BLOCK links); a
// chain made stale by a new epoch is refreshed to the same boxes.
TEST_P(PathLinkBoxes, HoldThePlacedFootprintsOfThePath) {
    const PathLinkCase& c = GetParam();
    std::mt19937_64 random(7);
    const auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(random); };
    std::vector<CellFootprint> footprints(std::size_t(c.links));
    for (int i = 0; i < c.links; i++) {
        if (c.empty_every && i % c.empty_every == c.empty_every - 1) continue;
        for (int k = pick(1, 6); k > 0; k--) footprints[std::size_t(i)].cells.push_back({pick(-9, 9), pick(-9, 9)});
        footprints[std::size_t(i)].finish();
    }
    StateMap states(64);
    const auto add = [&](const PathLink& link) {
        SearchRecord record;
        record.key = state_key({int32_t(states.size()), 0}, 0);
        return states.insert(record, link);
    };
    PathLink start;
    start.prefix_epoch = states.epoch;
    std::vector<uint32_t> chain{add(start)};
    std::vector<Cell> placements;
    for (int i = 0; i < c.links; i++) {
        placements.push_back(c.origin + Cell{pick(-50, 50), pick(-50, 50)});
        const uint32_t parent = chain.back();
        chain.push_back(add(next_path_link(states.links[parent], parent, &footprints[std::size_t(i)],
                                           placements.back(), states.epoch)));
    }
    const auto check = [&](const char* when) {
        CellBox prefix = CellBox::empty();
        for (int i = 1; i <= c.links; i++) {
            const PathLink& link = states.links[chain[std::size_t(i)]];
            const CellFootprint& footprint = footprints[std::size_t(i - 1)];
            if (!footprint.cells.empty())
                prefix.merge({footprint.bounds.min + placements[std::size_t(i - 1)],
                              footprint.bounds.max + placements[std::size_t(i - 1)]});
            ASSERT_EQ(link.prefix_epoch, states.epoch) << when << " " << i;
            EXPECT_EQ(link.prefix_box, prefix) << when << " " << i;
            // The block: the links after block_start, PATH_BLOCK at most.
            const int first = int(link.block_start) + 1;
            ASSERT_EQ(uint32_t(i - first + 1), link.block_size) << when << " " << i;
            ASSERT_LE(link.block_size, PATH_BLOCK) << when << " " << i;
            CellBox block = CellBox::empty();
            for (int j = first; j <= i; j++) {
                const CellFootprint& f = footprints[std::size_t(j - 1)];
                if (!f.cells.empty())
                    block.merge({f.bounds.min + placements[std::size_t(j - 1)], f.bounds.max + placements[std::size_t(j - 1)]});
            }
            EXPECT_EQ(link.block_box, block) << when << " " << i;
        }
    };
    check("made");
    states.epoch++;
    refresh_prefix_boxes(states, chain.back());
    check("refreshed");
}

INSTANTIATE_TEST_SUITE_P(Cases, PathLinkBoxes,
                         ::testing::Values(PathLinkCase{"one_link", 1, 0, {0, 0}},
                                           PathLinkCase{"one_block", 16, 0, {-300, 200}},
                                           PathLinkCase{"past_a_block", 17, 5, {0, 0}},
                                           PathLinkCase{"many_blocks_some_empty", 70, 3, {1000, -4000}},
                                           PathLinkCase{"all_empty", 20, 1, {0, 0}},
                                           PathLinkCase{"far_from_the_origin", 40, 7,
                                                        {STATE_COORDINATE_MAX - 100, STATE_COORDINATE_MIN + 100}}),
                         [](const ::testing::TestParamInfo<PathLinkCase>& param) { return std::string(param.param.name); });

}  // namespace
