/*
 * Checks with GoogleTest how a viewport scene is read, summarised, counted into its direct field
 * and built from components. The access tests use scenes held in ordinary vectors and MappedScene,
 * which encodes records as bytes through put, put_range and put_geometry and points the scene at
 * them. The summary tests fill the cell, placement and geometry tables by hand, some through
 * chain_scene, and then run one summary step at a time. The direct field tests pin down the
 * arithmetic of direct_field_span and also use it as the reference when they count whole fields. A
 * failed access shows up as a neutral return value and, where a validation object is attached, as
 * a flag that stays raised.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "geometry/rectangle.h"
#include "geometry_test_util.h"
#include "technology/layer_spec.h"
#include "technology/port_spec.h"
#include "technology/technology.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/mapped_scene.h"
#include "viewport/scene/scene_summaries.h"
#include "viewport/scene/viewport_scene.h"

using namespace lumo;

namespace {

// Serves both as the mark that ends a grid entry list and as the value at which the effective
// counts saturate.
constexpr uint64_t ALL_ONES = ~uint64_t(0);
constexpr int64_t INT64_LOW = std::numeric_limits<int64_t>::min();
constexpr int64_t INT64_HIGH = std::numeric_limits<int64_t>::max();

// ---- mapped records, written as a scene file holds them ----

void put(std::vector<uint8_t>& out, uint64_t value, int bytes = 8) {
    // The lowest byte goes first, so 13 becomes a 13 followed by seven zero bytes. With bytes set
    // to 4 the upper half of the value is dropped.
    for (int i = 0; i < bytes; i++) out.push_back(uint8_t(value >> (8 * i)));
}

void put_range(std::vector<uint8_t>& out, uint64_t start, uint64_t count) {
    put(out, start);
    put(out, count);
}

// A geometry record; an implicit rectangle stores its code in the coordinate count.
void put_geometry(std::vector<uint8_t>& out, const ViewportGeometry& g, uint32_t implicit_before) {
    // The order of these writes fixes the byte offsets: cell at 0, layer at 8, source type at 16,
    // the flag word at 20, bounds at 24, five ranges from 56 and the source offset at 136, 144
    // bytes in all. MalformedMappedRecordsFail patches a byte by its offset and depends on this
    // order.
    put(out, g.cell);
    put(out, g.layer);
    put(out, uint32_t(g.source_type), 4);
    // Bit 0 flags an implicit rectangle and the 31 bits above it count the implicit rectangles
    // before this record. The second rectangle of MappedScene gives (1 << 1) | 1 = 3, the pentagon
    // after it (2 << 1) | 0 = 4.
    put(out, (uint64_t(implicit_before) << 1) | (g.implicit_rectangle ? 1 : 0), 4);
    for (int64_t v : {g.bounds.min.x, g.bounds.min.y, g.bounds.max.x, g.bounds.max.y}) put(out, uint64_t(v));
    // The code can take the place of the count because an implicit rectangle has four coordinates,
    // so its count needs no storage. The reader has to put the 4 back.
    put_range(out, g.coordinate_range.start, g.implicit_rectangle ? g.rectangle_code : g.coordinate_range.count);
    put_range(out, g.ring_range.start, g.ring_range.count);
    put_range(out, g.mesh_vertex_range.start, g.mesh_vertex_range.count);
    put_range(out, g.triangle_range.start, g.triangle_range.count);
    put_range(out, g.edge_range.start, g.edge_range.count);
    put(out, g.source_offset);
}

// Corners 0, 1, 2, 3 for the coordinates and mesh vertices, triangles (0, 1, 2) and (0, 2, 3), edges
// around the ring.
uint64_t standard_rectangle_code() {
    // Corner numbers take two bits each: bits 0 to 7 hold the coordinates, 8 to 15 the mesh
    // vertices, 16 to 27 the two triangles and 28 to 43 the four edges.
    uint64_t code = 0;
    // Corner k lands in slot k of both groups, so each of the two bytes becomes 0xE4, which reads
    // 0, 1, 2, 3 from the low end.
    for (unsigned k = 0; k < 4; k++) code |= uint64_t(k) << (2 * k) | uint64_t(k) << (8 + 2 * k);
    const unsigned triangles[2][3] = {{0, 1, 2}, {0, 2, 3}};
    // A triangle fills six bits. (0, 1, 2) packs to 0 + 4 + 32 = 36 at bit 16, and (0, 2, 3) to 0
    // + 8 + 48 = 56 at bit 22.
    for (unsigned t = 0; t < 2; t++)
        for (unsigned v = 0; v < 3; v++) code |= uint64_t(triangles[t][v]) << (16 + 6 * t + 2 * v);
    // An edge fills four bits, its start in the lower two and its end in the upper two. The modulo
    // closes the ring: edge 3 runs from corner 3 back to corner 0.
    for (unsigned e = 0; e < 4; e++) code |= uint64_t(e) << (28 + 4 * e) | uint64_t((e + 1) % 4) << (30 + 4 * e);
    return code;
}

// Takes for granted that rectangles 0 to index - 1 come first and are implicit too, since the
// range starts are multiples of index. Rectangle 1 starts at coordinate 4, ring 1, mesh vertex 4,
// triangle 2 and edge 4.
ViewportGeometry implicit_rectangle(uint64_t index, const IntBox& bounds) {
    ViewportGeometry g;
    g.source_type = ViewportSourceType::Rectangle;
    g.bounds = bounds;
    g.implicit_rectangle = true;
    g.rectangle_code = standard_rectangle_code();
    g.coordinate_range = {4 * index, 4};
    g.ring_range = {index, 1};
    g.mesh_vertex_range = {4 * index, 4};
    g.triangle_range = {2 * index, 2};
    g.edge_range = {4 * index, 4};
    return g;
}

// Two implicit rectangles, then a stored pentagon whose five coordinates start at virtual index 8.
struct MappedScene {
    // The scene keeps raw pointers into these three vectors, so they must not reallocate after the
    // constructor has run. Overwriting a byte in place is fine and is seen by the next access.
    std::vector<uint8_t> records, coordinates, ring_ends;
    ViewportScene scene;

    // Elements have two numberings: virtual indices run over implicit and stored elements alike,
    // while the stored arrays hold only the pentagon's. The ranges in the records and the totals
    // use virtual indices.
    MappedScene() {
        put_geometry(records, implicit_rectangle(0, {{0, 0}, {10, 5}}), 0);
        put_geometry(records, implicit_rectangle(1, {{20, 0}, {30, 5}}), 1);
        ViewportGeometry pentagon;
        pentagon.bounds = {{0, 0}, {4, 4}};
        pentagon.coordinate_range = {8, 5};
        pentagon.ring_range = {2, 1};
        // The pentagon has no mesh, triangles or edges, yet its empty ranges start where the
        // rectangles' elements end, 8, 4 and 8, so that the ranges stay consecutive.
        pentagon.mesh_vertex_range = {8, 0};
        pentagon.triangle_range = {4, 0};
        pentagon.edge_range = {8, 0};
        put_geometry(records, pentagon, 2);
        for (int64_t i = 0; i < 5; i++) {
            put(coordinates, uint64_t(100 + i));
            // The cast keeps the two's complement bits, so a negative y such as -4 survives the
            // trip through unsigned bytes.
            put(coordinates, uint64_t(-i));
        }
        // A ring end is a virtual coordinate index: the pentagon starts at 8 and has five corners,
        // hence 13.
        put(ring_ends, 13);
        scene.cells.resize(1);
        scene.mapped.geometry = records.data();
        scene.mapped.geometry_count = 3;
        scene.mapped.coordinates = coordinates.data();
        // Stored counts describe the byte arrays and totals the virtual index space: 5 stored
        // coordinates plus 2 rectangles of 4 make 13, and 1 stored ring end plus 2 make 3.
        scene.mapped.coordinate_stored = 5;
        scene.mapped.coordinate_total = 13;
        scene.mapped.ring_ends = ring_ends.data();
        scene.mapped.ring_end_stored = 1;
        scene.mapped.ring_end_total = 3;
        // These elements come from the two rectangles alone, so there are totals but no arrays for
        // them: 2 x 4 vertices, 2 x 2 triangles and 2 x 4 edges.
        scene.mapped.mesh_vertex_total = 8;
        scene.mapped.triangle_total = 4;
        scene.mapped.edge_total = 8;
    }
};

// ---- accessors ----

TEST(ViewportSceneAccess, InMemoryFailureValuesAreZerosWithoutAnError) {
    ViewportScene scene;
    scene.cells.resize(3);
    // Cells 1 and 2 tie for the greatest level, which lets the test see which one a failed
    // placement lookup names.
    scene.cell_levels = {0, 2, 2};
    ViewportGeometry g;
    g.layer = 7;
    g.source_type = ViewportSourceType::Circle;
    scene.geometry_records.assign(3, g);
    // Index 3 is one past the last record. The records were filled with layer 7 and type Circle,
    // so a zero layer and type Polygon show that a default record came back and not a neighbour.
    const ViewportGeometry missing = scene.geometry(3);
    EXPECT_EQ(missing.layer, 0u);
    EXPECT_EQ(missing.source_type, ViewportSourceType::Polygon);
    EXPECT_EQ(scene.geometry(2).source_type, ViewportSourceType::Circle);

    // The scene has no placements at all, so this is a failed lookup too. Zero columns make the
    // returned placement stand for no instances.
    const ViewportPlacement placement = scene.placement(0);
    EXPECT_EQ(placement.scaling, 1.0);
    EXPECT_EQ(placement.child_cell, 1u);  // the first cell of the greatest level
    EXPECT_EQ(placement.columns, 0u);
    // The failure values differ by table: a bin answers -1, an entry answers with the end mark as
    // its successor, and a cell grid has no large list. A caller walking a list therefore stops at
    // once.
    EXPECT_EQ(scene.grid_bin(0), -1);
    EXPECT_EQ(scene.grid_entry(0).next, ALL_ONES);
    EXPECT_EQ(scene.cell_grid(5).large_list_head, -1);
    EXPECT_EQ(scene.coordinate(0), (IntPoint{0, 0}));
    EXPECT_EQ(scene.triangle(4), (ViewportTriangle{0, 0, 0}));
    EXPECT_TRUE(scene.is_valid());
}

// No coordinate, mesh vertex, triangle or edge of a rectangle is stored. The accessors derive
// corners from the record's bounds and the two-bit corner numbers in its code.
TEST(ViewportSceneAccess, ImplicitRectanglesAreSynthesisedFromTheirCodes) {
    MappedScene mapped;
    const ViewportScene& scene = mapped.scene;
    const IntPoint corners[4] = {{0, 0}, {10, 0}, {10, 5}, {0, 5}};
    for (uint64_t j = 0; j < 4; j++) {
        EXPECT_EQ(scene.coordinate(j), corners[j]) << j;
        EXPECT_EQ(scene.mesh_vertex(j), (DoublePoint{double(corners[j].x), double(corners[j].y)})) << j;
        EXPECT_EQ(scene.edge(j), (ViewportEdge{j, (j + 1) % 4})) << j;
    }
    EXPECT_EQ(scene.ring_end(0), 4u);
    EXPECT_EQ(scene.triangle(0), (ViewportTriangle{0, 1, 2}));
    EXPECT_EQ(scene.triangle(1), (ViewportTriangle{0, 2, 3}));
    // The second rectangle's elements are relative to its own starts.
    EXPECT_EQ(scene.coordinate(6), (IntPoint{30, 5}));
    EXPECT_EQ(scene.ring_end(1), 8u);
    // Virtual triangle 3 is the second triangle of rectangle 1. Its corners (0, 2, 3) are shifted
    // by that rectangle's first vertex, 4, which gives (4, 6, 7).
    EXPECT_EQ(scene.triangle(3), (ViewportTriangle{4, 6, 7}));
    // Virtual edge 7 is edge 3 of rectangle 1, from corner 3 to corner 0, shifted by 4. The ring
    // closes within its own rectangle.
    EXPECT_EQ(scene.edge(7), (ViewportEdge{7, 4}));
    const ViewportGeometry record = scene.geometry(1);
    EXPECT_TRUE(record.implicit_rectangle);
    // The count reads 4 although the record's bytes hold the code in that place; the code comes
    // back in its own field.
    EXPECT_EQ(record.coordinate_range, (ViewportRange{4, 4}));
    EXPECT_EQ(record.rectangle_code, standard_rectangle_code());
}

// A stored element is found by subtracting what the implicit rectangles before it would have
// taken: four per rectangle for coordinates, one for ring ends. Ring end 2 is therefore stored at
// 0.
TEST(ViewportSceneAccess, StoredElementsSkipTheImplicitRectanglesBeforeThem) {
    MappedScene mapped;
    // Virtual 12 is the pentagon's fifth coordinate, stored at 4 (two rectangles x 4 before it).
    EXPECT_EQ(mapped.scene.coordinate(12), (IntPoint{104, -4}));
    EXPECT_EQ(mapped.scene.coordinate(8), (IntPoint{100, 0}));
    EXPECT_EQ(mapped.scene.ring_end(2), 13u);
    // Materialising writes out the whole virtual range, synthesised and stored elements together,
    // in index order. Entry 5 is corner 1 of rectangle 1 and entry 12 is the last stored
    // coordinate.
    const auto& all = mapped.scene.materialize_coordinates();
    ASSERT_EQ(all.size(), 13u);
    EXPECT_EQ(all[5], (IntPoint{30, 0}));
    EXPECT_EQ(all[12], (IntPoint{104, -4}));
}

TEST(ViewportSceneAccess, MappedFailuresRaiseTheStickyFlag) {
    MappedScene mapped;
    ViewportScene& scene = mapped.scene;
    // The flag lives in this object, so it has to be attached before the accesses whose failure is
    // to be remembered.
    scene.validation = std::make_shared<ViewportSceneValidation>();
    EXPECT_EQ(scene.coordinate(12), (IntPoint{104, -4}));
    EXPECT_TRUE(scene.is_valid());
    EXPECT_EQ(scene.coordinate(13), (IntPoint{0, 0}));  // past the virtual total
    EXPECT_FALSE(scene.is_valid());
    ErrorHandler error;
    EXPECT_FALSE(scene.report_validation(error));
    EXPECT_EQ(error.message, "Viewport scene sidecar validation failed.");
    // Every later access fails, also those that worked before.
    EXPECT_EQ(scene.coordinate(12), (IntPoint{0, 0}));
    // A handler that already holds a message keeps it, so the first cause is not hidden by the
    // general validation failure.
    ErrorHandler earlier;
    earlier.set_error("first");
    scene.report_validation(earlier);
    EXPECT_EQ(earlier.message, "first");
}

TEST(ViewportSceneAccess, MalformedMappedRecordsFail) {
    MappedScene mapped;
    mapped.scene.validation = std::make_shared<ViewportSceneValidation>();
    // Byte 16 is the low byte of the source type, after the 8-byte cell and layer. The scene reads
    // the same buffer, so the change takes effect without setting the pointer again.
    mapped.records[16] = 4;  // source type beyond path
    EXPECT_EQ(mapped.scene.geometry(0).source_type, ViewportSourceType::Polygon);
    EXPECT_FALSE(mapped.scene.is_valid());
}

// ---- instance origins ----

struct OriginCase {
    // The name is returned by the generator below as the test suffix, so it must be unique and
    // made of letters, digits and underscores.
    const char* name;
    uint32_t column, row;
    bool ok;
    IntPoint origin;
};

class PlacementOrigins : public ::testing::TestWithParam<OriginCase> {};

// An instance lies at grid_origin + column * column_step + row * row_step, rounded to integers.
// Column 1 gives (1.5, -0.5), which becomes (2, -1), and row 1 gives (0.5, 3.5), which becomes (1,
// 4).
TEST_P(PlacementOrigins, GridInstancesRoundHalfAwayFromZero) {
    const OriginCase& c = GetParam();
    ViewportScene scene;
    scene.validation = std::make_shared<ViewportSceneValidation>();
    ViewportPlacement p;
    p.columns = 3;
    p.rows = 2;
    p.grid_origin = {0.5, -0.5};
    p.column_step = {1.0, 0.0};
    p.row_step = {0.0, 4.0};
    // The (7, 7) is a marker: a refused instance must leave the caller's origin as it was.
    IntPoint origin{7, 7};
    EXPECT_EQ(scene.placement_element_origin(p, c.column, c.row, 0, origin), c.ok);
    EXPECT_EQ(origin, (c.ok ? c.origin : IntPoint{7, 7}));
    EXPECT_EQ(scene.is_valid(), c.ok);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlacementOrigins,
                         ::testing::Values(OriginCase{"column1", 1, 0, true, {2, -1}},
                                           OriginCase{"row1", 0, 1, true, {1, 4}},
                                           OriginCase{"column_equal_columns", 3, 0, false, {}},
                                           OriginCase{"row_equal_rows", 0, 2, false, {}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PlacementOrigins, ExplicitOffsetsAreExactAndRefuseOverflow) {
    ViewportScene scene;
    scene.validation = std::make_shared<ViewportSceneValidation>();
    // The sums are chosen at the edge of the range. 10 + (INT64_HIGH - 10) is exactly the maximum,
    // which a double could not hold, while (INT64_HIGH - 10) + 11 is one too many.
    scene.placement_offsets = {{INT64_HIGH - 10, 0}, {11, 0}};
    ViewportPlacement p;
    p.explicit_offsets = true;
    p.offset_range = {0, 2};
    p.origin = {10, -3};
    IntPoint origin;
    ASSERT_TRUE(scene.placement_element_origin(p, 0, 0, 0, origin));
    EXPECT_EQ(origin, (IntPoint{INT64_HIGH, -3}));
    p.origin = {INT64_HIGH - 10, 0};
    EXPECT_FALSE(scene.placement_element_origin(p, 0, 0, 1, origin));
    EXPECT_FALSE(scene.is_valid());
}

// The int64 range is not symmetric: 2^63 is one above the maximum and must be refused, while -2^63
// is the minimum and must be accepted.
TEST(PlacementOrigins, GridOriginsOutsideInt64Fail) {
    ViewportScene scene;
    ViewportPlacement p;
    p.columns = 2;
    p.rows = 1;
    p.grid_origin = {9.2233720368547758e18, 0};  // 2^63
    IntPoint origin;
    EXPECT_FALSE(scene.placement_element_origin(p, 0, 0, 0, origin));
    p.grid_origin = {-9.2233720368547758e18, 0};
    EXPECT_TRUE(scene.placement_element_origin(p, 0, 0, 0, origin));
    EXPECT_EQ(origin.x, INT64_LOW);
}

// ---- range checks ----

TEST(ViewportSceneRanges, RangesMustLieInsideTheirTables) {
    ViewportScene scene;
    scene.cells.resize(1);
    scene.layers.resize(1);
    scene.geometry_records.resize(3);
    ErrorHandler error;
    EXPECT_TRUE(scene.check_range(ViewportTable::Geometry, {0, 3}, error));
    // An empty range may start at the end of its table, since it reaches no element.
    EXPECT_TRUE(scene.check_range(ViewportTable::Geometry, {3, 0}, error));
    EXPECT_TRUE(error.ok());
    // 2 + ALL_ONES wraps round to 1, which would pass a plain comparison of start + count with the
    // table size 3. The check must hold without that wrap.
    EXPECT_FALSE(scene.check_range(ViewportTable::Geometry, {2, ALL_ONES}, error));
    EXPECT_EQ(error.message, "Viewport scene range exceeds its table.");

    ErrorHandler tables;
    EXPECT_TRUE(scene.check_tables(tables));
    // The label table is empty, so a single label in a cell's range is enough to fail the check
    // over the tables.
    scene.cells[0].label_range = {0, 1};
    EXPECT_FALSE(scene.check_tables(tables));
}

// ---- summaries ----

struct LayerCase {
    Layer layer;
    uint32_t pattern;
};

TEST(ViewportSummaries, LayersWithoutSpecificationGetAHatching) {
    // The expected pattern is 2 plus a remainder modulo 14, so it lies between 2 and 15. A 3 gives
    // 5 whether it is the layer or the datatype, and 4000000000, too large for a signed 32-bit
    // integer, leaves 10 and gives 12.
    for (const LayerCase& c : {LayerCase{{3, 0}, 5}, LayerCase{{0, 3}, 5}, LayerCase{{7, 7}, 2},
                               LayerCase{{0, 4000000000u}, 2 + 4000000000u % 14}}) {
        const ViewportLayer layer = make_viewport_layer(c.layer, nullptr);
        EXPECT_EQ(layer.pattern, c.pattern) << c.layer.layer << "/" << c.layer.datatype;
        EXPECT_TRUE(layer.name.empty());
        EXPECT_EQ(layer.color, make_layer_color(c.layer, -1));
    }
    // Two specifications share layer 1/0. B is inserted first and A is still chosen, so the result
    // follows the names and not the order of insertion.
    Technology technology;
    technology.layers["B"] = std::make_shared<LayerSpec>(Layer{1, 0}, "second", LayerColor{1, 2, 3, 4}, 9, false,
                                                         false, 0, 0);
    technology.layers["A"] = std::make_shared<LayerSpec>(Layer{1, 0}, "first", LayerColor{5, 6, 7, 8}, 3, false,
                                                         false, 0, 0);
    const ViewportLayer named = make_viewport_layer({1, 0}, &technology);
    EXPECT_EQ(named.name, "A");
    EXPECT_EQ(named.description, "first");
    EXPECT_EQ(named.pattern, 3u);
    EXPECT_EQ(named.color, (std::array<uint8_t, 4>{5, 6, 7, 8}));
}

// A chain of cells, each placing the next `columns` times; the last one holds `leaf_geometry` records.
std::unique_ptr<ViewportScene> chain_scene(uint64_t length, uint32_t columns, uint64_t leaf_geometry) {
    // The length must be at least 1, because the last cell is always written. Cell c owns
    // placement c, and only a leaf that holds geometry starts with valid bounds, so any validity
    // higher up must come from propagation.
    auto made = std::make_unique<ViewportScene>();
    ViewportScene& scene = *made;
    scene.cells.resize(length);
    for (uint64_t c = 0; c + 1 < length; c++) {
        ViewportPlacement p;
        p.parent_cell = c;
        p.child_cell = c + 1;
        p.columns = columns;
        p.rows = 1;
        scene.cells[c].placement_range = {c, 1};
        scene.placements.push_back(p);
    }
    scene.cells.back().geometry_range = {0, leaf_geometry};
    scene.cells.back().bounds_valid = leaf_geometry > 0;
    scene.geometry_records.resize(leaf_geometry);
    return made;
}

// A chain of 100000 cells would risk exhausting the call stack if the walks recursed once per
// level. Only the leaf's bounds are valid at first, so a true result for cell 0 means the value
// travelled the whole chain.
TEST(ViewportSummaries, PropagationWalksDeepChainsIteratively) {
    const uint64_t length = 100000;
    const auto chain = chain_scene(length, 2, 3);
    ViewportScene& scene = *chain;
    std::vector<uint8_t> marks(length, 0);
    EXPECT_TRUE(propagate_bounds_valid(0, scene.cells, scene.placements, marks));
    // Each walk records the cells it has visited in marks, so the marks must be zeroed before the
    // next walk over the same cells.
    marks.assign(length, 0);
    accumulate_effective_counts(0, scene.cells, scene.placements, marks);
    // 2^(length - 1) instances saturate.
    EXPECT_EQ(scene.cells[0].effective_geometry_count, ALL_ONES);
    EXPECT_EQ(scene.cells[0].effective_instance_count, ALL_ONES);
    // A leaf counts as one instance, and a cell above it counts columns times its child. Two
    // levels above the leaf this gives 2 * 2 = 4 instances and 4 * 3 = 12 records.
    EXPECT_EQ(scene.cells[length - 3].effective_instance_count, 4u);
    EXPECT_EQ(scene.cells[length - 3].effective_geometry_count, 12u);
    marks.assign(length, 0);
    std::vector<uint64_t> levels(length, 0);
    EXPECT_EQ(cell_level(0, scene.cells, scene.placements, levels, marks), length - 1);
}

TEST(ViewportSummaries, EmptyPlacementsCountOnlyForLevels) {
    // With zero columns the placements exist but stand for no instances. The leaf's five records
    // reach neither the bounds nor the counts above it, while the level still counts both steps
    // down.
    const auto chain = chain_scene(3, 0, 5);
    ViewportScene& scene = *chain;
    std::vector<uint8_t> marks(3, 0);
    EXPECT_FALSE(propagate_bounds_valid(0, scene.cells, scene.placements, marks));
    marks.assign(3, 0);
    accumulate_effective_counts(0, scene.cells, scene.placements, marks);
    EXPECT_EQ(scene.cells[0].effective_geometry_count, 0u);
    EXPECT_EQ(scene.cells[0].effective_instance_count, 0u);
    EXPECT_EQ(scene.cells[2].effective_instance_count, 1u);
    marks.assign(3, 0);
    std::vector<uint64_t> levels(3, 0);
    EXPECT_EQ(cell_level(0, scene.cells, scene.placements, levels, marks), 2u);
    EXPECT_EQ(levels[2], 0u);
}

TEST(ViewportSummaries, GeometrySlotsSkipLargeCellsAndStayConsecutive) {
    ViewportScene scene;
    const uint64_t sizes[4] = {3, 4097, 1, 2};
    for (uint64_t n : sizes) {
        ViewportCell cell;
        // The start must be taken before the records are appended, as the table size at this
        // moment is the index of the cell's first record.
        cell.geometry_range = {scene.geometry_records.size(), n};
        scene.cells.push_back(cell);
        for (uint64_t j = 0; j < n; j++) {
            ViewportGeometry g;
            g.layer = j % 2;
            g.triangle_range.count = 2;
            g.edge_range.count = 4;
            scene.geometry_records.push_back(g);
        }
    }
    // Too many triangles: 139811 in one record.
    scene.cells.push_back({});
    scene.cells.back().geometry_range = {scene.geometry_records.size(), 1};
    scene.geometry_records.push_back({});
    scene.geometry_records.back().triangle_range.count = 139811;
    scene.assign_geometry_slots();
    // A cell without a slot holds -1 and uses up no number, so the cells after the 4097-record one
    // go on with 1 and 2.
    EXPECT_EQ(scene.cells[0].geometry_slot, 0);
    EXPECT_EQ(scene.cells[1].geometry_slot, -1);
    EXPECT_EQ(scene.cells[2].geometry_slot, 1);
    EXPECT_EQ(scene.cells[3].geometry_slot, 2);
    EXPECT_EQ(scene.cells[4].geometry_slot, -1);
}

struct BinCase {
    double value, lo, hi;
    uint32_t count, bin;
};

TEST(ViewportSummaries, BinMapping) {
    // The bin is floor((value - lo) * count / (hi - lo)), held within 0 to count - 1. 2.5 * 4 / 10
    // = 1 opens bin 1, while 10 would give 4 and is held at 3. An extent of zero length maps to
    // bin 0, which avoids a division by zero.
    for (const BinCase& c : {BinCase{5, 0, 10, 1, 0}, BinCase{5, 10, 10, 4, 0}, BinCase{-1, 0, 10, 4, 0},
                             BinCase{0, 0, 10, 4, 0}, BinCase{10, 0, 10, 4, 3}, BinCase{11, 0, 10, 4, 3},
                             BinCase{2.5, 0, 10, 4, 1}, BinCase{2.4999, 0, 10, 4, 0}, BinCase{9.9999, 0, 10, 4, 3}})
        EXPECT_EQ(viewport_grid_bin(c.value, c.lo, c.hi, c.count), c.bin) << c.value << " " << c.count;
}

TEST(ViewportSummaries, GridShapeStaysWithinTheBinLimit) {
    uint32_t columns = 0, rows = 0;
    viewport_grid_shape(200, 1000, 1000, columns, rows);
    EXPECT_EQ(uint64_t(columns) * rows, 4u);
    // The bin limit is 131072. A square grid reaches it at 362 by 362, which is 131044 bins,
    // because 363 by 363 would be 131769.
    viewport_grid_shape(64 * 131072 * 4, 1000, 1000, columns, rows);
    EXPECT_EQ(columns, 362u);
    EXPECT_EQ(rows, 362u);
    // A strip far wider than high: one row, the widest grid that fits.
    viewport_grid_shape(64 * 131072, 1e18, 1, columns, rows);
    EXPECT_EQ(columns, 131072u);
    EXPECT_EQ(rows, 1u);
}

TEST(ViewportSummaries, GridIndexListsSmallGeometryPerBinAndLargeGeometryOnce) {
    ViewportScene scene;
    scene.cells.resize(2);
    scene.cells[1].bounds = {{0, 0}, {1000, 500}};
    scene.cells[1].geometry_range = {0, 200};
    for (int64_t j = 0; j < 200; j++) {
        ViewportGeometry g;
        g.cell = 1;
        // The boxes form a lattice of 20 by 10 with a spacing of 50. With bins 333.3 wide and 250
        // high no box crosses a bin boundary, for instance 300 to 310 and 350 to 360 lie on either
        // side of 333.3, so each needs just one entry.
        const int64_t x = (j % 20) * 50, y = (j / 20) * 50;
        g.bounds = {{x, y}, {x + 10, y + 10}};
        scene.geometry_records.push_back(g);
    }
    // The last record now covers the whole cell, so it belongs in the large list and is not
    // repeated in the bins.
    scene.geometry_records[199].bounds = {{0, 0}, {1000, 500}};
    scene.build_grid_index();
    ASSERT_EQ(scene.cell_grids.size(), 2u);
    // Cell 0 has no geometry. It still has a grid entry, so that cell_grids can be indexed by
    // cell, but with no bins and no large list.
    EXPECT_EQ(scene.cell_grids[0].bin_count, 0u);
    EXPECT_EQ(scene.cell_grids[0].large_list_head, -1);
    const ViewportCellGrid& grid = scene.cell_grids[1];
    EXPECT_EQ(grid.columns, 3u);  // about 4 bins: ceil(sqrt(2 * 4)) columns, ceil(4 / 3) rows
    EXPECT_EQ(grid.rows, 2u);
    EXPECT_EQ(grid.entry_count, 199u + 1u);  // every small record in one bin, the whole-cell one in the large list
    // The head is signed, and -1 cast to unsigned would become a huge index, so the test must stop
    // here if there is no list.
    ASSERT_GE(grid.large_list_head, 0);
    EXPECT_EQ(scene.grid_entry(uint64_t(grid.large_list_head)).geometry, 199u);
    // Each list runs in decreasing record order.
    for (uint64_t b = 0; b < grid.bin_count; b++) {
        // Starting previous at ALL_ONES lets the first entry pass the strict comparison; after
        // that the comparison also rules out a record listed twice in one bin.
        uint64_t entry = scene.grid_bins[grid.bin_start + b], previous = ALL_ONES;
        ASSERT_NE(entry, ALL_ONES);
        while (entry != ALL_ONES) {
            const ViewportGridEntry e = scene.grid_entry(entry);
            EXPECT_LT(e.geometry, previous);
            previous = e.geometry;
            entry = e.next;
        }
    }
}

TEST(ViewportSummaries, CellLayerListsKeepFirstAppearance) {
    ViewportScene scene;
    scene.layers.resize(4);
    scene.cells.resize(2);
    scene.cells[0].geometry_range = {0, 4};
    scene.cells[1].geometry_range = {4, 2};
    // Cell 0 sees layers 3, 1, 3, 2, so the second 3 adds nothing and the list is neither sorted
    // nor repeated. Cell 1 starts afresh and lists layer 1 again.
    for (uint64_t layer : {3, 1, 3, 2, 1, 1}) {
        scene.geometry_records.push_back({});
        scene.geometry_records.back().layer = layer;
    }
    scene.build_cell_layer_lists();
    EXPECT_EQ(scene.cell_layer_lists[0], (std::vector<uint64_t>{3, 1, 2}));
    EXPECT_EQ(scene.cell_layer_lists[1], (std::vector<uint64_t>{1}));
}

// ---- direct field ----

struct SpanCase {
    int64_t a, b, lo, hi;
    uint32_t n, first, end;
};

// The span is half open: first = floor((a - lo) * n / (hi - lo)) and end = ceil((b - lo) * n / (hi
// - lo)). With n = 2560, the value 858993459 is exactly a fifth of 4294967295 and gives 512 for
// both, but over 4294967296 it falls just short and gives 511 and 512. The full int64 extent, 2^64
// - 1, fits neither a signed integer nor a double exactly.
TEST(DirectField, SpansAreExact) {
    for (const SpanCase& c : {
             SpanCase{0, 10, 0, 10, 4, 0, 4},
             SpanCase{10, 10, 0, 10, 4, 3, 4},      // zero width at max x: the last column
             SpanCase{5, 5, 0, 10, 2, 1, 1},        // zero width on a bin boundary: no bin
             SpanCase{5, 5, 0, 10, 4, 2, 2},        // 5 * 4 / 10 = 2 exactly
             SpanCase{3, 3, 0, 10, 4, 1, 2},        // zero width inside a bin
             SpanCase{0, 1, 0, 1000, 2560, 0, 3},   // 2.56 -> 3
             SpanCase{INT64_LOW, INT64_HIGH, INT64_LOW, INT64_HIGH, 2560, 0, 2560},
             SpanCase{0, 0, INT64_LOW, INT64_HIGH, 2560, 1280, 1281},  // 1280 * 2^64 / (2^64 - 1)
             SpanCase{INT64_HIGH - 1, INT64_HIGH, INT64_LOW, INT64_HIGH, 2560, 2559, 2560},
             // Extents on both sides of 2^32: a middle bin boundary and a zero width on one.
             SpanCase{2147483647, 2147483648, 0, 4294967295, 2560, 1279, 1281},
             SpanCase{2147483647, 2147483648, 0, 4294967296, 2560, 1279, 1280},
             SpanCase{858993459, 858993459, 0, 4294967295, 2560, 512, 512},
             SpanCase{858993459, 858993459, 0, 4294967296, 2560, 511, 512},
             SpanCase{-4294967295, 0, -4294967295, 0, 2560, 0, 2560},
         }) {
        // The 99s make an output that was never written show up, since no case expects that value.
        uint32_t first = 99, end = 99;
        direct_field_span(c.a, c.b, c.lo, c.hi, c.n, first, end);
        EXPECT_EQ(first, c.first) << c.a << " " << c.b;
        EXPECT_EQ(end, c.end) << c.a << " " << c.b;
    }
}

TEST(DirectField, GridFitsTheLongSide) {
    // The first argument is the number of bins for the longer side; the shorter one is scaled in
    // proportion. 2560 * 50 / 100 gives 1280.
    uint32_t w = 0, h = 0;
    fit_direct_field_grid(2560, 100, 50, w, h);
    EXPECT_EQ(w, 2560u);
    EXPECT_EQ(h, 1280u);
    fit_direct_field_grid(5, 10, 1, w, h);  // 0.5 rounds away from zero to 1
    EXPECT_EQ(h, 1u);
    fit_direct_field_grid(5, 1, 3, w, h);  // 1.67 -> 2
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 5u);
}

// A flat top cell of `count` bars 10 wide and 1 high on a row, alternating between two layers when asked.
std::unique_ptr<ViewportScene> flat_scene(uint64_t count, uint64_t triangles_each, bool two_layers) {
    // The bars touch without gaps, bar j running from 10j to 10j + 10. Only the triangle count of
    // each record is set, which is enough for the size test; no triangles are stored.
    auto made = std::make_unique<ViewportScene>();
    ViewportScene& scene = *made;
    scene.layers.resize(2);
    scene.cells.resize(1);
    scene.cells[0].geometry_range = {0, count};
    for (uint64_t j = 0; j < count; j++) {
        ViewportGeometry g;
        g.layer = two_layers ? j % 2 : 1;
        g.bounds = {{int64_t(j) * 10, 0}, {int64_t(j) * 10 + 10, 1}};
        g.triangle_range.count = triangles_each;
        scene.geometry_records.push_back(g);
    }
    return made;
}

TEST(DirectField, OnlyLargeFlatTopCellsGetAField) {
    // A triangle counts as three vertices: 10 * 33333 * 3 = 999990 stays below the size that calls
    // for a field.
    const auto small = flat_scene(10, 333333 / 10, false);  // 999990 vertices: inline
    small->build_direct_field();
    EXPECT_FALSE(small->direct_field);

    // At 3000000 vertices this scene is large enough, so only the placement in its top cell can
    // keep the field from being built.
    const auto placed = flat_scene(10, 100000, false);
    placed->cells[0].placement_range = {0, 1};
    placed->placements.resize(1);
    placed->build_direct_field();
    EXPECT_FALSE(placed->direct_field);

    const auto large = flat_scene(1000, 3000, true);
    large->build_direct_field();
    ASSERT_TRUE(large->direct_field);
    const ViewportDirectField& field = *large->direct_field;
    EXPECT_EQ(field.planes, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(field.bounds, (IntBox{{0, 0}, {10000, 1}}));
    EXPECT_EQ(field.width, 2560u);
    // In proportion the height would be 2560 / 10000 = 0.256 bins, but a field keeps at least one
    // row.
    EXPECT_EQ(field.height, 1u);
    ASSERT_EQ(field.values.size(), 2u * 2560u);
    // Bars of 10 over bins of 10000 / 2560: each covers 3 or 4 bins, neighbours share their edge bin.
    double total = 0;
    for (float v : field.values) total += v;
    double expected = 0;
    for (uint64_t j = 0; j < 1000; j++) {
        uint32_t first, end;
        // A bin is 3.90625 wide. Bar 0 ends at 2.56 and covers bins 0 to 2; bar 1 runs from 2.56
        // to 5.12 and covers bins 2 to 5. The counts are small whole numbers, so the float sum can
        // be compared exactly.
        direct_field_span(int64_t(j) * 10, int64_t(j) * 10 + 10, 0, 10000, 2560, first, end);
        expected += end - first;
    }
    EXPECT_EQ(total, expected);
    EXPECT_EQ(field.values[0], 1.0f);  // plane 0 holds the even bars, bar 0 covers bins 0 to 2
    EXPECT_EQ(field.values[2560 + 0], 0.0f);
    EXPECT_EQ(field.values[2560 + 2], 1.0f);  // bar 1 covers bins 2 to 5
    // Bar 999, the last one, is odd and therefore in plane 1. It starts at 2557.44 and reaches the
    // final bin.
    EXPECT_EQ(field.values[2560 + 2559], 1.0f);
}

// Small boxes scattered over a square on three layers (some of zero width), in more blocks than one thread
// takes at a time; every value must be the number of boxes whose bins reach it.
class DirectFieldCounts : public ::testing::TestWithParam<unsigned> {};

TEST_P(DirectFieldCounts, EveryValueCountsTheRecordsReachingItsBin) {
    auto scene = std::make_unique<ViewportScene>();
    scene->layers.resize(4);
    scene->cells.resize(1);
    const uint64_t count = 40000;
    scene->cells[0].geometry_range = {0, count};
    // The fixed seed gives the same boxes for each thread count, so the parameterised runs are
    // compared against equal data.
    std::mt19937_64 random(11);
    for (uint64_t j = 0; j < count; j++) {
        ViewportGeometry g;
        // Layer 0 is never used, so the plane number differs from the layer number: layer 1 sits
        // in plane 0.
        g.layer = 1 + random() % 3;
        const int64_t x = int64_t(random() % 100000), y = int64_t(random() % 70000);
        const int64_t w = j % 7 == 0 ? 0 : int64_t(random() % 200), h = int64_t(random() % 200);
        g.bounds = {{x, y}, {x + w, y + h}};
        g.triangle_range.count = 10;
        scene->geometry_records.push_back(g);
    }
    auto field = make_direct_field();
    // Planning settles the bounds, the planes and the size of the grid, and must come before the
    // records are counted into the field.
    ASSERT_TRUE(scene->plan_direct_field(*field));
    ASSERT_GT(field->width, 1024u);  // more than one strip of columns, many blocks of rows
    ASSERT_GT(field->height, 500u);
    // Hands out n records from position first and keeps no state between calls, so blocks can be
    // asked for in any order. Returning true reports that the read succeeded.
    const auto read = [&](uint64_t first, uint64_t n, DirectFieldRecord* out) {
        for (uint64_t j = 0; j < n; j++) {
            const ViewportGeometry& g = scene->geometry_records[first + j];
            out[j] = {g.layer, g.bounds};
        }
        return true;
    };
    ASSERT_TRUE(fill_direct_field(*field, scene->layers.size(), count, read, GetParam()));

    // The reference is a plain count, one record and one bin at a time. Values are laid out plane
    // by plane, then row by row, and whole numbers up to 40000 are exact in a float, so the fields
    // can be compared for equality.
    std::vector<float> expected(field->values.size(), 0.0f);
    const uint64_t plane_size = uint64_t(field->width) * field->height;
    const IntBox& box = field->bounds;
    for (const ViewportGeometry& g : scene->geometry_records) {
        uint32_t c0, c1, r0, r1;
        direct_field_span(g.bounds.min.x, g.bounds.max.x, box.min.x, box.max.x, field->width, c0, c1);
        direct_field_span(g.bounds.min.y, g.bounds.max.y, box.min.y, box.max.y, field->height, r0, r1);
        const uint64_t plane = std::find(field->planes.begin(), field->planes.end(), g.layer) - field->planes.begin();
        for (uint32_t r = r0; r < r1; r++)
            for (uint32_t c = c0; c < c1; c++) expected[plane * plane_size + uint64_t(r) * field->width + c] += 1.0f;
    }
    EXPECT_EQ(field->planes, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(field->values == expected);
    // One thread counting blocks of any size, on both sides of the records it groups, gives the same values.
    auto blocks = make_direct_field();
    ASSERT_TRUE(scene->plan_direct_field(*blocks));
    {
        DirectFieldFiller filler(*blocks, scene->layers.size());
        std::vector<DirectFieldRecord> records(count);
        ASSERT_TRUE(read(0, count, records.data()));
        uint64_t first = 0;
        // The sizes lie around 64 and its double and add up to 1329, so later blocks start at
        // uneven positions. The remaining 38671 records follow in one piece.
        for (const uint64_t size : {1, 63, 64, 65, 129, 1000, 7}) {
            filler.add(records.data() + first, size, false);
            first += size;
        }
        filler.add(records.data() + first, count - first, false);
        // The counts are compared only after finish has run and the filler has gone out of scope.
        filler.finish(GetParam());
    }
    EXPECT_TRUE(blocks->values == expected);
    // The scene's own build gives the same values.
    scene->build_direct_field();
    // 40000 records of 10 triangles make 1200000 vertices, enough for the scene to decide on a
    // field by itself.
    ASSERT_TRUE(scene->direct_field);
    EXPECT_TRUE(scene->direct_field->values == expected);
}

INSTANTIATE_TEST_SUITE_P(Threads, DirectFieldCounts, ::testing::Values(1u, 3u, 8u));

// ---- scenes of components ----

std::shared_ptr<Component> component_with_square(const std::string& name) {
    auto component = std::make_shared<Component>(name, nullptr);
    GeometryContext context;
    component->structures[{1, 0}].push_back(std::make_shared<Polygon>(square(0, 0, 100000, 100000), context));
    return component;
}

TEST(SceneFromComponent, InvalidElementsBelowTheTopEndTheBuild) {
    GeometryContext context;
    auto child = component_with_square("child");
    // The port has no specification, which makes it invalid. It sits in the child, so the error is
    // found only if the build looks below the top component.
    child->ports["P"] = std::make_shared<Port>(IntPoint{0, 0}, 0.0, 0, nullptr, true, false, context);
    auto top = component_with_square("top");
    top->references.push_back(std::make_shared<Reference>(child, IntPoint{0, 0}, 0.0, 1.0, false));
    ErrorHandler error;
    EXPECT_FALSE(ViewportScene::from_component(top, nullptr, context, error));
    EXPECT_EQ(error.message, "Viewport scene found an invalid port.");

    // The port must go first, or its error could end the build before the null reference is met.
    // Each stage also uses a new handler, so a message from the stage before cannot pass for its
    // own.
    child->ports.clear();
    top->references.push_back(nullptr);
    ErrorHandler null_reference;
    EXPECT_FALSE(ViewportScene::from_component(top, nullptr, context, null_reference));
    EXPECT_EQ(null_reference.message, "Viewport scene found a null reference.");

    top->references.back() = std::make_shared<Reference>(nullptr, IntPoint{0, 0}, 0.0, 1.0, false);
    ErrorHandler no_component;
    EXPECT_FALSE(ViewportScene::from_component(top, nullptr, context, no_component));
    EXPECT_EQ(no_component.message, "Viewport scene reference is missing a component.");

    ErrorHandler none;
    EXPECT_FALSE(ViewportScene::from_component(nullptr, nullptr, context, none));
    EXPECT_EQ(none.message, "Viewport scene requires a component.");
}

TEST(SceneFromComponent, CellBoundsHoldTheirOwnPortsOnly) {
    // Bounds are those of Component::bounds for each cell alone, whatever the order the cells are bounded in:
    // a cell's own ports count, those of the cells below it do not.
    GeometryContext context;
    // The port is 20000 wide, so at y = 50000 it stays inside the square's height and changes the
    // bounds only in x.
    auto spec = std::make_shared<PortSpec>(20000, std::array<int64_t, 2>{-10000, 10000});
    auto child = component_with_square("child");
    child->ports["P"] = std::make_shared<Port>(IntPoint{500000, 50000}, 0.0, 0, spec, true, false, context);
    auto top = std::make_shared<Component>("top", nullptr);
    top->references.push_back(std::make_shared<Reference>(child, IntPoint{0, 0}, 0.0, 1.0, false));
    top->ports["Q"] = std::make_shared<Port>(IntPoint{-300000, 50000}, 180.0, 0, spec, true, false, context);
    ErrorHandler error;
    const auto scene = ViewportScene::from_component(top, nullptr, context, error);
    ASSERT_TRUE(scene) << error.message;
    // Cell 0 is the top. Its own port stretches it to -300000, while on the right it ends at the
    // child's square, 100000, and not at the child's port at 500000.
    EXPECT_EQ(scene->cells[0].bounds, (IntBox{{-300000, 0}, {100000, 100000}}));
    EXPECT_EQ(scene->cells[1].bounds, (IntBox{{0, 0}, {500000, 100000}}));
    // The same bounds are computed again from each component by itself, so the literals above and
    // the component code must agree.
    for (uint64_t c = 0; c < 2; c++) {
        ErrorHandler alone;
        const IntBox expected =
            (c == 0 ? *top : *child).bounding_box(true, true, nullptr, context, alone);
        EXPECT_EQ(scene->cells[c].bounds, expected) << c;
    }
}

}  // namespace
