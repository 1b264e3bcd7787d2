/*
 * Checks the sidecar format helpers on their own, then drives the scene builder by hand, without a
 * layout file. A builder test calls units, opens cells with begin_cell, feeds polygons, labels or
 * placements under the returned cell number, and ends with build_scene, whose result is compared
 * with hand-worked values, a reference function or a second builder. Built owns the builder with
 * the ErrorHandler it reports to, so tests read messages from there after a refusal. Elements wait
 * in a queue and reach staging memory or files later, so tests that look at staged data call
 * flush_staging first. Settings such as context.threads and staging_memory are set before the
 * first element is fed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "viewport/builder/scene_builder.h"
#include "viewport/sidecar/sidecar_format.h"

using namespace lumo;

namespace {

// Corners 0 to 3 in order for coordinates and mesh vertices; triangles (0, 1, 2) and (0, 2, 3); edges
// (0, 1), (1, 2), (2, 3), (3, 0).
constexpr uint64_t SQUARE_CODE = 0b11100100ull | 0b11100100ull << 8 | (0ull | 1ull << 2 | 2ull << 4) << 16 |
                                 (0ull | 2ull << 2 | 3ull << 4) << 22 |
                                 (0ull | 1ull << 2 | 1ull << 4 | 2ull << 6 | 2ull << 8 | 3ull << 10 | 3ull << 12) << 28;

// Hashing no bytes returns the starting state unchanged, and that is also what lets a hash be
// continued: the third argument is the state left by the earlier bytes.
TEST(ViewportSidecarFormat, Fnv1a64) {
    EXPECT_EQ(fnv1a64("", 0), FNV_OFFSET_BASIS);
    EXPECT_EQ(fnv1a64("a", 1), 0xaf63dc4c8601ec8cull);
    // Continuing a hash equals hashing the joined bytes.
    EXPECT_EQ(fnv1a64("bar", 3, fnv1a64("foo", 3)), fnv1a64("foobar", 6));
}

// The plain definition, one XOR and one multiplication for a byte, serves as the reference. XOR
// with a zero byte changes nothing, so a run of n zero bytes amounts to multiplying by FNV_PRIME
// to the power n, modulo 2^64; the cases place such runs at different offsets and lengths.
TEST(ViewportSidecarFormat, Fnv1a64OverZeroRunsMatchesTheByteSteps) {
    const auto byte_steps = [](const std::vector<uint8_t>& bytes, std::size_t from, uint64_t state) {
        for (std::size_t i = from; i < bytes.size(); i++) state = (state ^ bytes[i]) * FNV_PRIME;
        return state;
    };
    struct Case {
        // The hashed bytes are those from index from up to size. The indices in set count from the
        // start of the buffer, not from from: with from = 3, index 17 is byte 14 of the hashed
        // range.
        std::size_t size, from;
        std::vector<std::size_t> set;  // nonzero bytes; the rest are zero
        const char* why;
    };
    const Case cases[] = {
        {64, 0, {}, "only zero words"},
        {61, 0, {60}, "zero words then a short tail"},
        {40, 3, {3, 17}, "unaligned start, a zero word between nonzero ones"},
        {33, 0, {7, 8, 32}, "nonzero bytes at the edges of words"},
        {7, 0, {}, "shorter than a word"},
        {4096, 5, {100, 101, 2047, 4095}, "long zero runs"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.size, 0);
        // The sum is cut to 8 bits, so an index k with k % 256 == 166 would write a zero and
        // defeat the case. The listed indices avoid that; 2047 and 4095 both give 89.
        for (const std::size_t k : c.set) bytes[k] = uint8_t(0x5a + k);
        // Starting from a state other than the offset basis also checks that the third argument is
        // carried through the zero runs.
        const uint64_t start = fnv1a64("seed", 4);
        EXPECT_EQ(fnv1a64(bytes.data() + c.from, bytes.size() - c.from, start), byte_steps(bytes, c.from, start))
            << c.why;
    }
}

// A code packs corner numbers of two bits each, lowest bits first: bits 0 to 7 hold the four
// coordinates, 8 to 15 the four mesh vertices, 16 to 27 two triangles and 28 to 43 four edges. So
// 0b11100100 reads as 0, 1, 2, 3. The closing 0 of edge (3, 0) is not written in SQUARE_CODE,
// since its bits are zero anyway.
TEST(ViewportSidecarFormat, RectangleCodes) {
    EXPECT_TRUE(is_valid_rectangle_code(SQUARE_CODE));
    struct Case {
        uint64_t code;
        const char* why;
    };
    // Each entry spoils one field of the valid code and leaves the others as they are, so a
    // rejection can be put down to that field. The triangle entry holds (0, 1, 2) and (0, 1, 3),
    // which share the side 0-1 instead of a diagonal; the edge entry replaces (0, 1) by (0, 2).
    const Case invalid[] = {
        {SQUARE_CODE | uint64_t(1) << 44, "bits above 43"},
        {(SQUARE_CODE & ~uint64_t(0xFF)) | 0b11011000, "coordinates 0, 2, 1, 3 skip a side"},
        {(SQUARE_CODE & ~uint64_t(0xFF00)) | uint64_t(0b11100000) << 8, "mesh corner used twice"},
        {(SQUARE_CODE & ~(uint64_t(0xFFF) << 16)) | (0ull | 1ull << 2 | 2ull << 4 | 0ull << 6 | 1ull << 8 | 3ull << 10) << 16,
         "triangles not split along a diagonal"},
        {(SQUARE_CODE & ~(uint64_t(0xFFFF) << 28)) | (0ull | 2ull << 2 | 1ull << 4 | 2ull << 6 | 2ull << 8 | 3ull << 10 | 3ull << 12) << 28,
         "edge across a diagonal"},
    };
    for (const Case& c : invalid) EXPECT_FALSE(is_valid_rectangle_code(c.code)) << c.why;
}

// A ring is accepted when its four points go round the corners of a box with some width and
// height, in either direction. The order matters as well as the set of points: the third case has
// the right corners but crosses over itself.
TEST(ViewportSidecarFormat, RectangleRingBox) {
    struct Case {
        std::vector<IntPoint> ring;
        bool accepted;
    };
    const Case cases[] = {
        {{{0, 0}, {4, 0}, {4, 2}, {0, 2}}, true},
        {{{0, 0}, {0, 2}, {4, 2}, {4, 0}}, true},    // clockwise
        {{{0, 0}, {4, 2}, {4, 0}, {0, 2}}, false},   // corners 0, 2, 1, 3
        {{{0, 0}, {4, 0}, {4, 2}, {1, 2}}, false},   // a point off the corners
        {{{0, 0}, {0, 0}, {0, 2}, {0, 2}}, false},   // no width
        {{{0, 0}, {4, 0}, {4, 2}}, false},
    };
    for (const Case& c : cases) {
        // The box is looked at for accepted rings alone, so the test sets no rule for what a
        // rejected ring leaves in it.
        IntBox box;
        EXPECT_EQ(rectangle_ring_box(c.ring, box), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(boxes_equal(box, IntBox{{0, 0}, {4, 2}}));
        }
    }
}

// ---- the builder, fed events directly ----

struct Built {
    // Must stay declared before builder: the builder is given this address and reports through it,
    // and members are destroyed in reverse order, so the handler outlives the builder. For the
    // same reason a Built should not be moved once constructed.
    ErrorHandler error;
    std::unique_ptr<ViewportSceneBuilder> builder;

    // Starts with scale 1/1, so coordinates pass through unscaled; a test that needs another scale
    // calls units again before feeding elements. The check is an EXPECT because the fatal ASSERT
    // macros return from the function and cannot be used in a constructor.
    explicit Built(int64_t grid = 1, std::optional<std::string> top = std::nullopt) {
        GeometryContext context;
        context.grid = grid;
        builder = std::make_unique<ViewportSceneBuilder>(nullptr, std::move(top), context, &error);
        layout::ExactRational one;
        one.numerator = 1;
        one.denominator = 1;
        EXPECT_TRUE(builder->units(one));
    }
    // Feeds a box as a four-point ring, starting at (x0, y0) and running counterclockwise when x0
    // < x1 and y0 < y1; the corners are not sorted. The return value is the builder's own, false
    // once it refuses an event.
    bool box(uint64_t cell, int64_t x0, int64_t y0, int64_t x1, int64_t y1, Layer layer = {1, 0},
             const layout::LayoutRepetition& repetition = {}) {
        std::vector<IntPoint> points{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
        return builder->polygon(cell, false, layer, points, repetition, nullptr, 7);
    }
    // The child is given by name and not by cell number, so a placement can name a cell that does
    // not exist.
    bool place(uint64_t parent, const std::string& name, IntPoint origin, const layout::LayoutRepetition& repetition = {}) {
        layout::LayoutPlacement p;
        p.cell = parent;
        p.name = name;
        p.origin = origin;
        p.repetition = repetition;
        return builder->placement(std::move(p));
    }
};

// Columns advance by a and rows by b. For example lattice(3, 2, {100, 0}, {0, 50}) stands for 6
// instances, the last one shifted by (200, 50).
layout::LayoutRepetition lattice(uint32_t columns, uint32_t rows, IntPoint a, IntPoint b) {
    layout::LayoutRepetition r;
    r.kind = layout::LayoutRepetition::Lattice;
    r.count_a = columns;
    r.count_b = rows;
    r.step_a = a;
    r.step_b = b;
    return r;
}

// A generated name has to avoid names the layout uses itself. The second "A" would become
// A_DUPLICATE_1, but a real cell already has that name, so it gets A_DUPLICATE_2 and the next one
// A_DUPLICATE_3. Lookup by the plain name keeps leading to the first cell.
TEST(ViewportSceneBuilder, UniqueNames) {
    Built b;
    for (const char* name : {"A", "A_DUPLICATE_1", "A", "A"}) b.builder->begin_cell(name);
    std::vector<std::string> names;
    for (const ViewportBuilderCell& cell : b.builder->cells) names.push_back(cell.unique_name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "A_DUPLICATE_1", "A_DUPLICATE_2", "A_DUPLICATE_3"}));
    EXPECT_EQ(b.builder->cell_by_name.at("A"), 0u);
}

TEST(ViewportSceneBuilder, SnapsAreaCoordinatesToTheGrid) {
    // Scaled coordinates snap to the grid; a whole scale that is a multiple of the grid needs no snapping.
    struct Case {
        // The scale is applied first, then the snap, and snapped is the final coordinate. On grid
        // 4 ties go upward: 2 becomes 4, while -2 becomes 0 and -6 becomes -4. With scale 3/2 the
        // value 3 gives 4.5, which rounds to 5 and then snaps to 4.
        int64_t grid, value, snapped;
        int64_t numerator = 1, denominator = 1;
    };
    const Case cases[] = {{4, 2, 4},          {4, 6, 8},          {4, -2, 0},        {4, -3, -4},
                          {4, -6, -4},        {5, 3, 5},          {5, -3, 0},        {4, 3, 24, 8, 1},
                          {4, -3, -24, 8, 1}, {4, 1, 8, 6, 1},    {4, -1, -4, 6, 1}, {100, 7, 700, 100, 1},
                          {4, 3, 4, 3, 2},    {4, -3, -4, 3, 2},  {100, 7, 700, 1000001, 10000},
                          {100, 5001, 500100, 1000001, 10000}};
    // The scene of one cell holding `points`, read with the scale n/d onto the grid; null on any failure.
    const auto scene_of = [](int64_t grid, int64_t n, int64_t d, std::vector<IntPoint> points) {
        Built b(grid);
        layout::ExactRational scale;
        ErrorHandler made;
        std::shared_ptr<ViewportScene> scene;
        // The order of the chain matters: the new scale must be in force before the polygon is
        // fed. A failure at any step skips build_scene and leaves the pointer null, which callers
        // catch with ASSERT_TRUE.
        if (layout::make_rational(n, d, scale, made, "scale") && b.builder->units(scale) &&
            b.builder->polygon(b.builder->begin_cell("A"), false, {1, 0}, points, {}, nullptr, 0))
            scene = b.builder->build_scene(true);
        return scene;
    };
    for (const Case& c : cases) {
        // The extra point (0, 50) on the left side makes five vertices, so the ring is not a
        // four-corner rectangle. The tested value is the x of the first vertex, which is why
        // coordinates[0] is read below.
        const auto scene = scene_of(c.grid, c.numerator, c.denominator, {{c.value, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 50}});
        ASSERT_TRUE(scene);
        EXPECT_EQ(scene->coordinates[0].x, c.snapped) << c.grid << " " << c.value << " " << c.numerator << "/" << c.denominator;
    }
    // A box with one side scaled by the whole number next to the scale and one not, 500101 wide before snapping:
    // an even rectangle once snapped.
    const auto scene = scene_of(100, 1000001, 10000, {{0, 0}, {5001, 0}, {5001, 100}, {0, 100}});
    ASSERT_TRUE(scene);
    // The height is 100 * 100.0001 = 10000.01, which rounds to 10000, so both snapped sides are
    // even.
    EXPECT_EQ(scene->geometry(0).source_type, ViewportSourceType::Rectangle);
    EXPECT_EQ(scene->geometry(0).bounds.max.x, 500100);
}

TEST(ViewportSceneBuilder, ScalesCoordinatesLikeExactRationals) {
    // Small scales take 64-bit integers where the product fits and 128 bits otherwise, scales of long terms (a
    // GDSII unit that is a binary fraction) a whole part and 64 fraction bits, the rest arbitrary precision: all
    // round halves away from zero and refuse what leaves the 64-bit range with the same message. Scales a hair
    // off 3/2 put odd values next to a halfway point. Values up to 499 scale by 1000001/1000 and 999999/1000
    // as by 1000, 500 no longer does.
    const int64_t big = std::numeric_limits<int64_t>::max(), low = std::numeric_limits<int64_t>::min();
    // 2^70 does not fit in 64 bits, so scales built from it have long terms even after reduction.
    const layout::BigInt huge = layout::BigInt(1) << 70;
    // Dividing 3 * huge - 1 by 2 * huge gives 3/2 less 2^-71, so the value 1 must round to 1,
    // while exactly 3/2 and the scale just above it must give 2. An implementation that drops the
    // tiny remainder fails here. For 1000001/1000, 499 gives 499000.499 and rounds to 499 * 1000,
    // while 500 gives 500000.5 and rounds to 500001.
    const std::pair<layout::BigInt, layout::BigInt> scales[] = {
        {1, 1},           {1, 2},           {3, 2},         {7, 3},          {1000, 1},       {1, 1000},
        {huge + 1, huge}, {big, 1},         {1, big},       {3 * huge - 1, 2 * huge},         {3 * huge + 1, 2 * huge},
        {100 * huge + 7, huge},             {1, huge + 1},  {huge << 70, 3}, {(huge << 64) + 1, huge},
        {1000001, 1000},  {999999, 1000},   {100 * huge - 7, huge},           {5, 2}};
    // Several values sit on both sides of an overflow limit: big / 1000 times 1000 still fits in
    // 64 bits, and big / 1000 + 1 does not. The pair low / 1000 and low / 1000 - 1 does the same
    // on the negative side.
    const int64_t values[] = {0, 1, -1, 2, -2, 3, -3, 499, 500, -500, 1501, -1501, big, low, big / 2, low / 3,
                              big / 1000, big / 1000 + 1, low / 1000, low / 1000 - 1, big / 7, low / 7 - 1};
    for (const auto& [n, d] : scales) {
        layout::ExactRational scale;
        ErrorHandler made;
        ASSERT_TRUE(layout::make_rational(n, d, scale, made, "scale"));
        for (const int64_t value : values) {
            // A new builder for each value keeps the message of one refused coordinate from
            // showing up in the comparison of the next.
            Built b;
            ASSERT_TRUE(b.builder->units(scale));
            ErrorHandler expected_error;
            // Both outputs start from the same arbitrary 17, so comparing them also covers
            // refusals: whatever the reference leaves in its output, the builder has to leave too.
            int64_t expected = 17, result = 17;
            const bool expected_ok = layout::scale_to_int64(value, scale, expected, expected_error, "coordinate");
            EXPECT_EQ(b.builder->scale_coordinate(value, "coordinate", result), expected_ok) << n << "/" << d << " " << value;
            EXPECT_EQ(result, expected) << n << "/" << d << " " << value;
            EXPECT_EQ(b.error.message, expected_error.message) << n << "/" << d << " " << value;
        }
    }
}

// Follows plain and repeated elements into cells and placements. A repeated box and a label each
// get a synthetic cell which TOP places, so the repetition lives in the placement and the geometry
// is held once.
TEST(ViewportSceneBuilder, ElementsAndRepetitions) {
    Built b(4);
    const uint64_t top = b.builder->begin_cell("TOP");
    // An even box becomes a rectangle and an implicit one; an odd height stays a polygon.
    ASSERT_TRUE(b.box(top, 0, 0, 20, 12));
    ASSERT_TRUE(b.box(top, 0, 0, 20, 16, {2, 0}, lattice(3, 2, {100, 0}, {0, 50})));
    // Three points but two distinct ones, since the last repeats the second. The call still
    // returns true: the element is dropped with a warning, and its layer {9, 0} must not appear
    // among the layers.
    std::vector<IntPoint> two{{0, 0}, {8, 0}, {8, 0}};
    ASSERT_TRUE(b.builder->polygon(top, false, {9, 0}, two, {}, nullptr, 0));
    // Two positions share one label cell but need a placement each, and each of those carries the
    // 2 x 1 lattice. Together with the repeated box this makes the 3 placements and the 3 cells
    // checked below.
    std::vector<IntPoint> positions{{4, 4}, {8, 8}};
    ASSERT_TRUE(b.builder->label(top, {5, 0}, positions, "L", 0, 0.0, 1.0, false, lattice(2, 1, {40, 0}, {}),
                                 nullptr, 0));
    ASSERT_EQ(b.builder->warnings, std::vector<std::string>{"layout polygon with fewer than three vertices was skipped"});
    ASSERT_EQ(b.builder->cells.size(), 3u);
    // The number in a synthetic name runs on across both kinds, so the label cell gets 1 although
    // it is the first label.
    EXPECT_EQ(b.builder->cells[1].unique_name, "_LUMORA_VIEWPORT_0");
    EXPECT_EQ(b.builder->cells[2].unique_name, "_LUMORA_VIEWPORT_LABEL_1");
    EXPECT_EQ(b.builder->layers.count({9, 0}), 0u);
    const auto& placements = b.builder->cells[top].placements;
    ASSERT_EQ(placements.size(), 3u);
    EXPECT_EQ(placements[0].columns, 3u);
    EXPECT_EQ(placements[0].rows, 2u);
    EXPECT_EQ(placements[0].spacing, (IntPoint{100, 50}));
    auto scene = b.builder->build_scene(true);
    ASSERT_TRUE(scene) << b.error.message;
    // Six instances of the repeated box and two for each label position; the top cell itself is
    // not counted.
    EXPECT_EQ(scene->instance_count, 6u + 2u + 2u);
    EXPECT_EQ(scene->hierarchy_depth, 1u);
    const ViewportGeometry g = scene->geometry(0);
    // Even an implicit rectangle reads back with its four coordinates and two triangles, so users
    // of geometry() need no special case.
    EXPECT_TRUE(g.implicit_rectangle);
    EXPECT_EQ(g.source_type, ViewportSourceType::Rectangle);
    EXPECT_EQ(g.coordinate_range.count, 4u);
    EXPECT_EQ(g.triangle_range.count, 2u);
    // Bounds: own box, the repeated box's last instance (200 + 20, 50 + 16) and the labels (48, 8).
    EXPECT_TRUE(boxes_equal(scene->cells[0].bounds, IntBox{{0, 0}, {220, 66}}));
}

// No top name is given, and TOP is taken because no cell places it: A is placed by TOP, B by A,
// and C by itself. Cells that TOP does not reach are left out of the scene.
TEST(ViewportSceneBuilder, TopCellHierarchyAndStaging) {
    Built b;
    const uint64_t top = b.builder->begin_cell("TOP");
    const uint64_t a = b.builder->begin_cell("A");
    const uint64_t leaf = b.builder->begin_cell("B");
    const uint64_t other = b.builder->begin_cell("C");
    // Records of A and B alternate in one staging file: each run is its own extent.
    ASSERT_TRUE(b.box(leaf, 0, 0, 10, 5));
    ASSERT_TRUE(b.box(leaf, 0, 0, 10, 6));
    ASSERT_TRUE(b.box(a, 0, 0, 2, 2));
    ASSERT_TRUE(b.box(leaf, 0, 0, 4, 4));
    ASSERT_TRUE(b.place(top, "A", {0, 0}, lattice(3, 2, {10, 0}, {0, 10})));
    ASSERT_TRUE(b.place(a, "B", {100, 0}));
    // A placement of an unknown cell is accepted here, since the name is looked up later; building
    // the scene then warns about it and goes on without it.
    ASSERT_TRUE(b.place(top, "X", {0, 0}));
    ASSERT_TRUE(b.place(other, "C", {0, 0}));
    ASSERT_TRUE(b.builder->flush_staging());  // elements wait in a queue until then
    // B is staged as two records, then A as one, then B again, so B ends up with one extent of two
    // records and one of a single record.
    EXPECT_EQ(b.builder->cells[leaf].staged_chunks.size(), 2u);
    // The cycle is C placing itself. This query covers the unreachable cell as well, whereas
    // build_scene succeeds because nothing below TOP is cyclic.
    EXPECT_TRUE(b.builder->has_dependency_cycle());
    auto scene = b.builder->build_scene(true);
    ASSERT_TRUE(scene) << b.error.message;
    std::vector<std::string> names;
    for (const ViewportCell& cell : scene->cells) names.push_back(cell.name);
    EXPECT_EQ(names, (std::vector<std::string>{"TOP", "A", "B"}));
    EXPECT_EQ(b.builder->warnings, std::vector<std::string>{"cell 'X' missing in layout"});
    // Instances are counted once for each placing cell and not multiplied down the hierarchy: 3 *
    // 2 of A in TOP plus 1 of B in A. A fully expanded count would be 6 + 6 = 12.
    EXPECT_EQ(scene->instance_count, 7u);
    EXPECT_EQ(scene->hierarchy_depth, 2u);
    EXPECT_EQ(scene->cells[2].geometry_range.count, 3u);
    // A's own box reaches (2, 2). B's boxes reach (10, 6), and shifted by (100, 0) they extend A
    // to (110, 6).
    EXPECT_TRUE(boxes_equal(scene->cells[1].bounds, IntBox{{0, 0}, {110, 6}}));
}

// Elements beyond one queue are staged by a background job while events go on (new cells included); records
// keep their order, whoever encodes them (with one thread the reader alone), and a job that fails stops the
// events with its message.
TEST(ViewportSceneBuilder, StagesManyQueuesInOrder) {
    // Staging memory: none (files only), the default (all of it here), or four pieces of 64 KiB before files
    // take the rest; without a writable staging directory only what fits in memory can be staged.
    constexpr uint64_t FILES = 0, DEFAULT = 1, MIXED = 2;
    // The memory field holds one of the three selectors above, not a size. The staged field says
    // whether a scene is expected; it is false where files are needed but the staging directory
    // cannot be written.
    struct Case {
        uint64_t elements;
        bool writable;
        unsigned threads;
        uint64_t memory;
        bool staged;
    };
    // The count 3 * 8192 + 5 = 24581 fills several queues and leaves a short one at the end, while
    // 5 elements stay within the first.
    const Case cases[] = {{5, true, 0, DEFAULT, true},           {3 * 8192 + 5, true, 0, FILES, true},
                          {3 * 8192 + 5, false, 0, FILES, false}, {3 * 8192 + 5, true, 1, FILES, true},
                          {3 * 8192 + 5, true, 0, DEFAULT, true}, {3 * 8192 + 5, false, 0, DEFAULT, true},
                          {3 * 8192 + 5, true, 0, MIXED, true},   {3 * 8192 + 5, true, 1, MIXED, true},
                          {3 * 8192 + 5, false, 0, MIXED, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.elements << " elements, threads " << c.threads << ", memory "
                                        << c.memory << (c.writable ? "" : ", no staging directory"));
        const char* saved = std::getenv("TMPDIR");
        // The value is copied because the pointer from getenv may no longer be valid after setenv
        // changes the variable.
        const std::string previous = saved ? saved : "";
        if (!c.writable) setenv("TMPDIR", "/nonexistent-lumora-staging", 1);
        Built b;
        b.builder->context.threads = c.threads;
        if (c.memory == FILES) b.builder->staging_memory = 0;
        if (c.memory == MIXED) {
            b.builder->staging_memory = 4 << 16;
            b.builder->staging_memory_piece = 1 << 16;
        }
        const uint64_t top = b.builder->begin_cell("TOP");
        // Every fourth element repeated (a synthetic cell of its own), the others in TOP; box k is unique.
        const auto box_of = [](uint64_t k) {
            // Neighbouring boxes lie 3 apart in x, so no two are equal and a record out of order
            // shows in its bounds. Heights alternate between 2 and 3: box 1001 spans x from 3003
            // to 3005 and y from 1 to 4.
            return IntBox{{int64_t(3 * k), int64_t(k % 1000)}, {int64_t(3 * k + 2), int64_t(k % 1000 + 2 + k % 2)}};
        };
        // A refusal ends the loop instead of failing an ASSERT, because leaving the test here
        // would skip the code that restores TMPDIR.
        bool fed = true;
        for (uint64_t k = 0; k < c.elements && fed; k++) {
            const IntBox box = box_of(k);
            fed = k % 4 == 3 ? b.box(top, box.min.x, box.min.y, box.max.x, box.max.y, {1, 0}, lattice(2, 1, {1, 0}, {}))
                             : b.box(top, box.min.x, box.min.y, box.max.x, box.max.y, {2, 0});
        }
        auto scene = b.builder->build_scene(true);
        // TMPDIR is put back before the checks, because a failing ASSERT returns at once and would
        // leave the changed variable to later tests.
        if (saved)
            setenv("TMPDIR", previous.c_str(), 1);
        else
            unsetenv("TMPDIR");
        if (!c.staged) {
            EXPECT_FALSE(scene);
            EXPECT_EQ(b.error.message, "Unable to create viewport geometry staging file.");
            continue;
        }
        ASSERT_TRUE(scene) << b.error.message;
        if (c.memory != DEFAULT) {
            // In each set the pieces of memory come before the files.
            uint64_t pieces = 0, files = 0;
            // The memory limit is shared by the two sets: the four pieces are counted over both,
            // while the order of pieces before files has to hold within each set.
            for (uint8_t set : {uint8_t(0), uint8_t(1)}) {
                const auto& staged = b.builder->staging_set(set);
                EXPECT_TRUE(std::is_partitioned(staged.begin(), staged.end(),
                                                [](const auto& file) { return file->in_memory(); }));
                for (const auto& file : staged) (file->in_memory() ? pieces : files)++;
            }
            EXPECT_EQ(pieces, c.memory == MIXED ? 4u : 0u);
            EXPECT_GT(files, 0u);
        }
        // Repeats the rule used for feeding to get the expected order. TOP's records must follow
        // own, so its record 3 is box 4, because box 3 went to a synthetic cell.
        std::vector<uint64_t> own, repeated;
        for (uint64_t k = 0; k < c.elements; k++) (k % 4 == 3 ? repeated : own).push_back(k);
        const ViewportRange& range = scene->cells[0].geometry_range;
        ASSERT_EQ(range.count, own.size());
        for (uint64_t j = 0; j < own.size(); j++)
            ASSERT_TRUE(boxes_equal(scene->geometry(range.start + j).bounds, box_of(own[j]))) << j;
        ASSERT_EQ(scene->cells.size(), 1 + repeated.size());
        for (uint64_t i = 1; i < scene->cells.size(); i++) {
            const std::string& name = scene->cells[i].name;
            // The number is read from the name, so the test does not depend on the order of the
            // synthetic cells in the scene. Cell _LUMORA_VIEWPORT_1 must hold the second repeated
            // element, box 7.
            const uint64_t n = std::stoull(name.substr(std::string("_LUMORA_VIEWPORT_").size()));
            // Has to be checked before n is used as an index into repeated.
            ASSERT_LT(n, repeated.size());
            ASSERT_EQ(scene->cells[i].geometry_range.count, 1u);
            ASSERT_TRUE(boxes_equal(scene->geometry(scene->cells[i].geometry_range.start).bounds, box_of(repeated[n])))
                << name;
        }
    }
    // A builder given up with a queue still to be encoded by the reader ends without waiting for it.
    Built dropped;
    dropped.builder->context.threads = 1;
    const uint64_t top = dropped.builder->begin_cell("TOP");
    // One element more than a queue of 8192. No scene is built, so the builder is destroyed at the
    // end of the test with this work outstanding.
    for (int64_t k = 0; k < 8192 + 1; k++) ASSERT_TRUE(dropped.box(top, 3 * k, 0, 3 * k + 2, 2));
}

// A reader fills one point list for every element, emptying it between elements, and the builder may take
// the list: the scenes equal those of fresh lists, across several queues, for point lists short enough to be
// handed back and longer ones, at whole and fractional scales.
TEST(ViewportSceneBuilder, ReusedPointListsGiveTheSameScene) {
    struct Case {
        const char* name;
        layout::BigInt numerator, denominator;
        std::vector<std::size_t> vertex_counts;  // cycled through
    };
    // Counts of different size follow each other, so a reused list both grows and shrinks: with
    // {70, 3, 65} a list of 70 points is followed by one of 3.
    const Case cases[] = {
        {"unit scale, rectangles and octagons", 1, 1, {4, 8}},
        {"whole scale", 100, 1, {8, 4, 5}},
        {"fractional scale", 3, 2, {6}},
        {"lists too long to hand back", 1, 1, {70, 3, 65}},
    };
    constexpr uint64_t ELEMENTS = 2 * 8192 + 300;
    const auto ring_of = [](uint64_t k, std::size_t n) {
        // A convex ring of n vertices around (40k, 7k): a rectangle for n == 4.
        std::vector<IntPoint> ring;
        if (n == 4) return std::vector<IntPoint>{{int64_t(40 * k), int64_t(7 * k)}, {int64_t(40 * k + 20), int64_t(7 * k)},
                                                {int64_t(40 * k + 20), int64_t(7 * k + 12)}, {int64_t(40 * k), int64_t(7 * k + 12)}};
        for (std::size_t j = 0; j < n; j++) {
            const double a = 2 * 3.141592653589793 * double(j) / double(n);
            // Rounding to integers at radius 1000 keeps the vertices distinct for the counts used
            // here. For n = 3 the offsets are (1000, 0), (-500, 866) and (-500, -866).
            ring.push_back({int64_t(40 * k) + std::llround(1000 * std::cos(a)), int64_t(7 * k) + std::llround(1000 * std::sin(a))});
        }
        return ring;
    };
    for (const Case& c : cases) {
        layout::ExactRational scale;
        ErrorHandler made;
        ASSERT_TRUE(layout::make_rational(c.numerator, c.denominator, scale, made, "scale"));
        Built fresh, reused;
        ASSERT_TRUE(fresh.builder->units(scale) && reused.builder->units(scale));
        const uint64_t top_fresh = fresh.builder->begin_cell("TOP"), top_reused = reused.builder->begin_cell("TOP");
        std::vector<IntPoint> list;
        for (uint64_t k = 0; k < ELEMENTS; k++) {
            const std::vector<IntPoint> ring = ring_of(k, c.vertex_counts[k % c.vertex_counts.size()]);
            // The builder may take the contents of the list it is given, so the first builder gets
            // a copy and ring stays intact for filling the shared list.
            std::vector<IntPoint> copy = ring;
            ASSERT_TRUE(fresh.builder->polygon(top_fresh, false, {1, 0}, copy, {}, nullptr, k));
            // Needed before refilling, whatever the last call left in the list; clear is valid on
            // a vector whose contents were moved away.
            list.clear();
            for (const IntPoint& p : ring) list.push_back(p);
            ASSERT_TRUE(reused.builder->polygon(top_reused, false, {1, 0}, list, {}, nullptr, k));
        }
        auto a = fresh.builder->build_scene(true), b = reused.builder->build_scene(true);
        ASSERT_TRUE(a && b) << c.name;
        // Comparing the two scenes alone would not notice elements missing from both, so the
        // totals are checked as well, before geometry(k) is read.
        ASSERT_EQ(a->geometry_records.size(), ELEMENTS) << c.name;
        ASSERT_EQ(b->geometry_records.size(), ELEMENTS) << c.name;
        EXPECT_EQ(a->coordinates, b->coordinates) << c.name;
        EXPECT_EQ(a->mesh_vertices, b->mesh_vertices) << c.name;
        EXPECT_EQ(a->triangles, b->triangles) << c.name;
        for (uint64_t k = 0; k < ELEMENTS; k++)
            ASSERT_TRUE(boxes_equal(a->geometry(k).bounds, b->geometry(k).bounds)) << c.name << " " << k;
    }
}

// Staged records take shorter forms (coordinates as offsets, mesh vertices that repeat the ring left out,
// 32-bit mesh numbers) where they fit; every form reads back as the element's own triangulation.
TEST(ViewportSceneBuilder, StagedRecordsReadBackExactly) {
    struct Case {
        const char* name;
        std::vector<IntPoint> ring;
        bool circle = false;
        IntPoint center{0, 0};
        int64_t radius = 0;
    };
    const auto octagon = [](int64_t x, int64_t y, int64_t r) {
        std::vector<IntPoint> ring;
        const int64_t d = r * 7 / 10;
        for (const IntPoint& p : std::vector<IntPoint>{{r, 0}, {d, d}, {0, r}, {-d, d}, {-r, 0}, {-d, -d}, {0, -r}, {d, -d}})
            ring.push_back({x + p.x, y + p.y});
        return ring;
    };
    // At 2^62 the corners are far beyond what a double holds exactly, yet their offsets from one
    // another stay within 2000, so short offsets must still restore the full coordinates.
    const int64_t far = int64_t(1) << 62;
    // The third ring spans 2^41 in x, too much for 32-bit offsets. The crossing ring has two sides
    // that meet at (5, 5), a point that is not one of its vertices.
    const std::vector<Case> cases = {
        {"octagon", octagon(5, -3, 1000)},
        {"octagon far out", octagon(-far, far, 1000)},
        {"wider than 32 bits", {{-(int64_t(1) << 40), 0}, {int64_t(1) << 40, 7}, {3, int64_t(1) << 33}}},
        {"concave", {{0, 0}, {10, 0}, {10, 10}, {5, 3}, {0, 10}}},
        {"crossing", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}},
        {"odd box", {{0, 0}, {3, 0}, {3, 5}, {0, 5}}},
        {"square", {{0, 0}, {4, 0}, {4, 4}, {0, 4}}},
        {"circle", octagon(100, 100, 40), true, {100, 100}, 40},
    };
    Built b;
    const uint64_t top = b.builder->begin_cell("TOP");
    // The layer is entered by hand because the elements go straight to stage_geometry and not
    // through polygon.
    b.builder->layers.insert({1, 0});
    std::vector<ViewportBuilderElement> elements;
    for (const Case& c : cases) {
        ViewportBuilderElement e;
        e.layer = {1, 0};
        e.ring = c.ring;
        e.is_circle = c.circle;
        e.center = c.center;
        e.radius = c.radius;
        e.min_evals = c.circle ? 8 : 0;
        e.source_type = c.circle ? 1 : 2;
        // The copy is kept before staging, so the later comparison starts from the element as it
        // was given.
        elements.push_back(e);
        ASSERT_TRUE(b.builder->stage_geometry(top, e, 0));
        if (elements.size() == 1) {
            // The octagon near the origin: 96 bytes of head, 8 x 8 of coordinates, no mesh vertices, 6 x 12 + 8 x 8
            // of mesh numbers.
            ASSERT_TRUE(b.builder->flush_staging());
            // A coordinate pair takes 8 bytes here instead of the 16 of two 64-bit integers. The
            // octagon has 6 triangles of three 4-byte numbers and 8 edges of two, which makes 296
            // bytes in all.
            EXPECT_EQ(b.builder->staging_files.at(0)->bytes_written, 96u + 64 + 72 + 64);
        }
    }
    ASSERT_TRUE(b.builder->flush_staging());
    // Flushing after the first element does not split the extent: the records of one cell that
    // follow each other still form a single chunk.
    ASSERT_EQ(b.builder->cells[top].staged_chunks.size(), 1u);
    auto scene = b.builder->build_scene(true);
    ASSERT_TRUE(scene) << b.error.message;
    ASSERT_EQ(scene->geometry_records.size(), cases.size());
    const ViewportGeometry first = scene->geometry(0);
    EXPECT_EQ(first.coordinate_range.count, 8u);
    // The vertices left out when staging must be back after reading, one for each corner.
    EXPECT_EQ(first.mesh_vertex_range.count, 8u);
    for (std::size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE(cases[k].name);
        // The reference is encoded into an empty scene without going through staging. A new one
        // for each element makes its arrays start at 0, so they can be indexed by i directly.
        ViewportScene fresh;
        ErrorHandler error;
        ASSERT_TRUE(b.builder->encode_geometry(fresh, 0, elements[k], error)) << error.message;
        const ViewportGeometry& want = fresh.geometry_records.back();
        const ViewportGeometry got = scene->geometry(k);
        EXPECT_TRUE(boxes_equal(got.bounds, want.bounds));
        EXPECT_EQ(got.implicit_rectangle, want.implicit_rectangle);
        // The counts are fatal checks because the loops below use them to index both scenes.
        ASSERT_EQ(got.coordinate_range.count, want.coordinate_range.count);
        ASSERT_EQ(got.mesh_vertex_range.count, want.mesh_vertex_range.count);
        ASSERT_EQ(got.triangle_range.count, want.triangle_range.count);
        ASSERT_EQ(got.edge_range.count, want.edge_range.count);
        for (uint64_t i = 0; i < want.coordinate_range.count; i++)
            EXPECT_EQ(scene->coordinates[got.coordinate_range.start + i], fresh.coordinates[i]) << i;
        for (uint64_t i = 0; i < want.mesh_vertex_range.count; i++) {
            const DoublePoint a = scene->mesh_vertices[got.mesh_vertex_range.start + i], e = fresh.mesh_vertices[i];
            // Comparing bits allows no rounding tolerance and also tells 0.0 from -0.0, which ==
            // treats as equal.
            EXPECT_EQ(std::bit_cast<uint64_t>(a.x), std::bit_cast<uint64_t>(e.x)) << i;
            EXPECT_EQ(std::bit_cast<uint64_t>(a.y), std::bit_cast<uint64_t>(e.y)) << i;
        }
        // Triangles and edges number their vertices within the mesh vertex array of the whole
        // scene, while those of the reference start at 0. With a base of 8, triangle (0, 1, 2) of
        // the reference must read (8, 9, 10).
        const uint64_t base = got.mesh_vertex_range.start;
        for (uint64_t i = 0; i < want.triangle_range.count; i++)
            for (unsigned v = 0; v < 3; v++)
                EXPECT_EQ(scene->triangles[got.triangle_range.start + i][v], fresh.triangles[i][v] + base) << i;
        for (uint64_t i = 0; i < want.edge_range.count; i++)
            for (unsigned v = 0; v < 2; v++)
                EXPECT_EQ(scene->edges[got.edge_range.start + i][v], fresh.edges[i][v] + base) << i;
    }
}

// A and B place each other, so no cell is free to be the top and the build fails. In the second
// case the repeated box does create a cell called _LUMORA_VIEWPORT_0, but a synthetic cell must
// not be selectable as top, and that message is reported although the cycle is there too.
TEST(ViewportSceneBuilder, RefusedHierarchies) {
    struct Case {
        std::optional<std::string> top;
        const char* message;
    };
    const Case cases[] = {
        {std::nullopt, "Viewport scene component hierarchy contains a cycle."},
        {"_LUMORA_VIEWPORT_0", "Viewport top cell '_LUMORA_VIEWPORT_0' was not found in the layout."},
    };
    for (const Case& c : cases) {
        Built b(1, c.top);
        const uint64_t a = b.builder->begin_cell("A");
        const uint64_t other = b.builder->begin_cell("B");
        ASSERT_TRUE(b.box(a, 0, 0, 2, 2, {1, 0}, lattice(2, 1, {5, 0}, {})));
        ASSERT_TRUE(b.place(a, "B", {0, 0}));
        ASSERT_TRUE(b.place(other, "A", {0, 0}));
        EXPECT_FALSE(b.builder->build_scene(true));
        EXPECT_EQ(b.error.message, c.message);
    }
}

TEST(ViewportSceneBuilder, DeepChainsWithoutRecursion) {
    Built b;
    // Deep enough that a walk calling itself once for each level would need 200000 nested calls,
    // which can exhaust the stack.
    const uint64_t n = 200000;
    for (uint64_t k = 0; k < n; k++) b.builder->begin_cell("C" + std::to_string(k));
    ASSERT_TRUE(b.box(0, 0, 0, 2, 2));
    // Each cell places the one before it, so C0 with the box is the innermost and the last cell is
    // the top. Cell numbers follow the order of begin_cell, which is why k serves as both number
    // and name.
    for (uint64_t k = 1; k < n; k++) ASSERT_TRUE(b.place(k, "C" + std::to_string(k - 1), {1, 0}));
    EXPECT_FALSE(b.builder->has_dependency_cycle());
    auto scene = b.builder->build_scene(true);
    ASSERT_TRUE(scene) << b.error.message;
    EXPECT_EQ(scene->hierarchy_depth, n - 1);
    // The first scene cell is the top. Each of the n - 1 placements shifts by 1 in x, so the box
    // from 0 to 2 ends up from 199999 to 200001.
    EXPECT_TRUE(boxes_equal(scene->cells[0].bounds, IntBox{{int64_t(n - 1), 0}, {int64_t(n + 1), 2}}));
}

}  // namespace
