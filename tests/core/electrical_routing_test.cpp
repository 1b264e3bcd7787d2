/*
 * Tests the electrical router from the bottom up: point-list helpers, then the routing mesh, then
 * the tracks and junctions laid over it, and last whole nets. The usual order is to construct a
 * mesh from rules and bounds, add obstacles and targets, build it, and hand it to a router that
 * lays tracks or routes nets. Additions after the build are refused, so this order matters.
 * Failures come back as text in an ErrorHandler passed along the calls, and a test that provokes
 * several in a row clears it between steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "geometry/polygon.h"
#include "routing/electrical/electrical_router.h"
#include "routing/builder/route_points.h"

using namespace lumo;

namespace {

using Points = std::vector<IntPoint>;

// A grid of one unit keeps hand-computed coordinates free of snapping; the gap line test sets its
// own copy to 2 to see the rounding.
GeometryContext unit_grid() {
    GeometryContext context;
    context.grid = 1;
    context.threads = 1;
    return context;
}

Polygon rectangle(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return Polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, unit_grid());
}

// The second layer number is fixed at 0, so a rule made for layer 1 is addressed as {1, 0} in
// add_obstacles. Per-layer lists such as mesh.obstacles go by the position of the rule instead, so
// the first rule's layer has index 0 there.
RoutingRule rule(uint32_t layer, int64_t width, int64_t spacing) { return {{layer, 0}, width, spacing}; }

// ---- Route point lists ----

struct IntersectionCase {
    // A line is an orientation and a position: 0 means y = q, 1 means x = q, 2 means x - y = q and
    // 3 means x + y = q. The expected point holds doubled coordinates, so that a crossing at (2.5,
    // 1.5) stays an exact integer pair (5, 3).
    int64_t o1, q1, o2, q2;
    IntPoint expected;
};

TEST(RoutePoints, LineIntersectionIsExactAndSymmetric) {
    const IntersectionCase cases[] = {
        {0, 7, 1, 3, {6, 14}},     // horizontal y = 7, vertical x = 3
        {2, 1, 3, 4, {5, 3}},      // crossing at (2.5, 1.5)
        {0, 2, 2, 1, {6, 4}},      // y = 2, x - y = 1: (3, 2)
        {1, 5, 2, 1, {10, 8}},     // x = 5, x - y = 1: (5, 4)
        {0, 2, 3, 10, {16, 4}},    // y = 2, x + y = 10: (8, 2)
        {1, 3, 3, 10, {6, 14}},    // x = 3, x + y = 10: (3, 7)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line_intersection_x2(c.o1, c.q1, c.o2, c.q2), c.expected) << c.o1 << " " << c.o2;
        EXPECT_EQ(line_intersection_x2(c.o2, c.q2, c.o1, c.q1), c.expected) << c.o1 << " " << c.o2;
    }
}

TEST(RoutePoints, DotProductSignIsExactBeyondSixtyFourBits) {
    // Each product is about 2^124. The sum is 0 in the first check and -2^62 in the second, a
    // difference that 64-bit overflow or rounding to double would lose.
    const int64_t big = int64_t(1) << 62;
    EXPECT_TRUE(dot_not_negative({big, big}, {big, -big}));   // exactly zero
    EXPECT_FALSE(dot_not_negative({big, big}, {big, -big - 1}));
    EXPECT_TRUE(dot_not_negative({-3, 4}, {4, 3}));
    EXPECT_FALSE(dot_not_negative({1, 0}, {-1, 5}));
}

struct SimplifyCase {
    Points input;
    Points expected;
};

// A spike is a step back along the same line: going from (0, 0) to (10, 0) and back to (4, 0)
// leaves (0, 0) and (4, 0). Two equal points shrink to one, so a result may hold a single point.
// The points are edited in place, which is why the loop works on a copy of the input.
TEST(RoutePoints, SimplifyRemovesRepeatsCollinearPointsAndSpikes) {
    const SimplifyCase cases[] = {
        {{{0, 0}, {5, 0}, {10, 0}, {10, 0}, {10, 5}}, {{0, 0}, {10, 0}, {10, 5}}},
        {{{0, 0}, {10, 0}, {4, 0}}, {{0, 0}, {4, 0}}},
        {{{0, 0}, {0, 0}}, {{0, 0}}},
        {{{0, 0}, {5, 5}, {10, 10}, {10, 20}}, {{0, 0}, {10, 10}, {10, 20}}},
        {{{0, 0}, {10, 0}, {10, 10}}, {{0, 0}, {10, 0}, {10, 10}}},
    };
    for (const auto& c : cases) {
        Points points = c.input;
        simplify_points(points);
        EXPECT_EQ(points, c.expected);
    }
}

TEST(RoutePoints, OctilinearLength) {
    // The last leg runs 5 in both x and y and so adds 5 * sqrt(2). A lone point has no leg and
    // therefore length 0.
    EXPECT_DOUBLE_EQ(route_length({{0, 0}, {10, 0}, {15, 5}}), 5 * 1.4142135623730951 + 10);
    EXPECT_DOUBLE_EQ(route_length({{0, 0}, {0, -7}, {3, -7}}), 10.0);
    EXPECT_DOUBLE_EQ(route_length({{0, 0}}), 0.0);
}

// The fields first and last are the orientations of the two legs meant to replace the path between
// the outer points, coded as for line_intersection_x2. On the staircase, 0 then 1 means that y = 0
// through (0, 0) meets x = 20 through (20, 10) at the new corner (20, 0).
struct CornerCase {
    const char* name;
    Points points;
    int64_t first, last;
    IntBox box;
    bool result;
    Points expected;  // checked when the crossing passed its tests
};

TEST(RoutePoints, CutCorner) {
    const IntBox wide{{-100, -100}, {100, 100}};
    const Points staircase{{0, 0}, {10, 0}, {10, 10}, {20, 10}};
    // In the half-integer case x - y = 0 and x + y = 5 meet at (2.5, 2.5), which no integer point
    // can hold. In the reversing case the corner would be (-5, 0), although the path leaves (0, 0)
    // towards positive x. The longer replacement measures 30 + 42.4 against 38.3 for the path it
    // would replace.
    const CornerCase cases[] = {
        {"same orientations", staircase, 0, 0, wide, false, {}},
        {"horizontal then vertical", staircase, 0, 1, wide, true, {{0, 0}, {20, 0}, {20, 10}}},
        {"vertical then horizontal", staircase, 1, 0, wide, true, {{0, 0}, {0, 10}, {20, 10}}},
        {"crossing outside the box", staircase, 0, 1, {{0, 0}, {15, 15}}, false, {}},
        {"half-integer crossing", {{0, 0}, {1, 1}, {1, 2}, {2, 3}}, 2, 3, wide, false, {}},
        {"diagonal shortcut", {{0, 0}, {10, 0}, {10, 10}, {20, 10}}, 2, 0, wide, true, {{0, 0}, {10, 10}, {20, 10}}},
        // The crossing would lie behind the first point along the existing horizontal segment.
        {"reverses a segment", {{0, 0}, {10, 0}, {10, -10}, {-5, -10}}, 0, 1, wide, false, {}},
        // A longer replacement is built but refused: (0, 0), (0, 30), (30, 0).
        {"longer", {{0, 0}, {10, 10}, {20, 10}, {30, 0}}, 1, 3, wide, false, {}},
    };
    for (const auto& c : cases) {
        Points out;
        EXPECT_EQ(cut_corner(c.points, 0, c.first, c.last, c.box, out), c.result) << c.name;
        // A refused cut leaves the content of out open, so it is compared for accepted cuts only.
        if (c.result) {
            EXPECT_EQ(out, c.expected) << c.name;
        }
    }
}

// ---- Mesh ----

TEST(RoutingMesh, BoundsAreSquaredToWholeCellSizes) {
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 10, 10)}, {{0, 0}, {300, 100}}, 1, unit_grid(), error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The pitch is width plus spacing, 10 + 10. The bounds below keep the centre (150, 50) of the
    // given box and become a square of side 304 = 16 * 19, which can be halved four times into
    // whole numbers.
    EXPECT_EQ(mesh.max_pitch, 20);
    EXPECT_EQ(mesh.bounds, (IntBox{{-2, -102}, {302, 202}}));
    mesh.build(error);
    // A depth of 1 does not split anything by itself: with no target and no obstacle, build leaves
    // one cell at depth 0.
    ASSERT_EQ(mesh.cells.size(), 1u);
    EXPECT_EQ(mesh.cells[0].depth, 0);
    EXPECT_FALSE(mesh.cells[0].target);
}

struct MeshErrorCase {
    std::vector<RoutingRule> rules;
    IntBox bounds;
    int32_t depth;
    const char* message;
};

TEST(RoutingMesh, ConstructionErrorsInOrder) {
    const IntBox box{{0, 0}, {100, 100}};
    std::vector<RoutingRule> many;
    // 33 is one more than the limit, and each rule has its own layer so that the duplicate check
    // cannot be what fails.
    for (uint32_t i = 0; i < 33; i++) many.push_back(rule(i, 1, 1));
    // Several cases carry a later fault as well, which pins down the order of the checks. The
    // first has no rules, an empty box and a bad depth, and must report the rules. The flat box
    // also has a negative width and spacing, yet its area is reported first. The last case repeats
    // layer 1 with another rule in between, so comparing neighbouring rules alone would miss it.
    const MeshErrorCase cases[] = {
        {{}, {{0, 0}, {0, 0}}, -1, "Electrical routing requires at least one routing layer."},
        {many, box, 0, "Electrical routing supports at most 32 routing layers."},
        {{rule(1, 1, 1)}, box, -1, "Mesh depth must be between 0 and 24."},
        {{rule(1, 1, 1)}, box, 25, "Mesh depth must be between 0 and 24."},
        {{rule(1, -1, -1)}, {{0, 0}, {100, 0}}, 0, "Electrical routing bounds must have positive area."},
        {{rule(1, -1, -1)}, box, 0, "Routing width may not be negative."},
        {{rule(1, 1, -1)}, box, 0, "Routing spacing may not be negative."},
        {{rule(1, 1, 1), rule(2, 1, 1), rule(1, 2, 2)}, box, 0, "Each routing layer may carry only one rule."},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        RoutingMesh mesh(c.rules, c.bounds, c.depth, unit_grid(), error);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(RoutingMesh, TargetsObstaclesAndBuildState) {
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 10, 10)}, {{0, 0}, {64, 64}}, 0, unit_grid(), error);
    ASSERT_TRUE(error.ok());
    // A side of 64 already halves evenly, so the bounds stay as given. That lets the target at the
    // corner (64, 64) show that the limits are inclusive.
    ASSERT_EQ(mesh.bounds, (IntBox{{0, 0}, {64, 64}}));
    mesh.add_target({64, 64}, error);
    EXPECT_TRUE(error.ok());
    mesh.add_target({200000, 0}, error);
    // Messages show coordinates divided by 100000, so 200000 reads as 2.
    EXPECT_EQ(error.message, "Routing target (2, 0) lies outside the routing bounds.");
    error = {};
    mesh.add_obstacles({3, 0}, {rectangle(0, 0, 1, 1)}, error);
    EXPECT_EQ(error.message, "Layer (3, 0) is not a routing layer.");
    error = {};
    // Grown by the spacing, this one only touches the bounds from outside: it is kept.
    mesh.add_obstacles({1, 0}, {rectangle(-30, 0, -10, 10), rectangle(-40, 0, -11, 10)}, error);
    // The first rectangle reaches x = -10 + 10 = 0, the edge of the bounds. The second ends at -11
    // + 10 = -1 and is dropped.
    EXPECT_EQ(mesh.obstacles[0].size(), 1u);
    mesh.build(error);
    ASSERT_TRUE(error.ok());
    const std::size_t cells = mesh.cells.size();
    mesh.build(error);
    EXPECT_EQ(error.message, "Mesh is already built.");
    error = {};
    mesh.add_target({1, 1}, error);
    EXPECT_EQ(error.message, "Targets may not be added to a mesh that is already built.");
    error = {};
    mesh.add_obstacles({1, 0}, {rectangle(0, 0, 1, 1)}, error);
    EXPECT_EQ(error.message, "Obstacles may not be added to a mesh that is already built.");
    // Refused calls must leave the mesh as it was: the cell count is unchanged, and the one target
    // is (64, 64), since (200000, 0) and (1, 1) were turned away.
    EXPECT_EQ(mesh.cells.size(), cells);
    EXPECT_EQ(mesh.targets.size(), 1u);
}

TEST(RoutingMesh, ZeroWidthLayersStopRefiningAtTheDepthLimit) {
    // Every width zero: max_pitch 0, so only the level limit ends the refinement of target cells.
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 0, 5)}, {{0, 0}, {1000, 1000}}, 2, unit_grid(), error);
    ASSERT_TRUE(error.ok());
    // The spacing of 5 does not count here: a layer of width zero adds nothing to max_pitch.
    EXPECT_EQ(mesh.max_pitch, 0);
    mesh.add_obstacles({1, 0}, {rectangle(100, 100, 200, 200)}, error);
    mesh.add_target({500, 500}, error);
    mesh.build(error);
    ASSERT_TRUE(error.ok());
    int32_t deepest = 0;
    for (const MeshCell& cell : mesh.cells) deepest = std::max(deepest, cell.depth);
    // The requested depth of 2 does not hold back cells with a target, which go on splitting down
    // to MAX_MESH_DEPTH.
    EXPECT_EQ(deepest, MAX_MESH_DEPTH);
    // Obstacles on a zero-width layer split nothing: the same cells as without them.
    RoutingMesh free_mesh({rule(1, 0, 5)}, {{0, 0}, {1000, 1000}}, 2, unit_grid(), error);
    free_mesh.add_target({500, 500}, error);
    free_mesh.build(error);
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(mesh.cells.size(), free_mesh.cells.size());
}

TEST(RoutingMesh, TargetCellsRefineBelowTwoPitches) {
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 10, 10)}, {{0, 0}, {1024, 1024}}, 0, unit_grid(), error);
    mesh.add_target({100, 100}, error);
    mesh.build(error);
    ASSERT_TRUE(error.ok());
    for (const MeshCell& cell : mesh.cells) {
        if (!cell.target) continue;
        // Two pitches are 2 * (10 + 10) = 40. Halving 1024 repeatedly gives 64, which is still too
        // wide for a target cell, and then 32, which passes.
        EXPECT_LT(cell.bounds.max.x - cell.bounds.min.x, 40);
    }
}

struct GridCase {
    int obstacles;
    int32_t size;
};

TEST(RoutingMesh, ObstacleGridGrowsWithTheObstacleCount) {
    // The sizes fit the smallest power of two g for which 4 * g * g is at least the obstacle
    // count: 16 obstacles need 2, and 17 need 4. For 20000 that would be 128, as 4 * 64 * 64 is
    // 16384, so the last case shows the cap at 64.
    const GridCase cases[] = {{4, 1}, {5, 2}, {16, 2}, {17, 4}, {20000, 64}};
    for (const auto& c : cases) {
        ErrorHandler error;
        RoutingMesh mesh({rule(1, 10, 1)}, {{0, 0}, {100000, 100000}}, 0, unit_grid(), error);
        std::vector<Polygon> polygons;
        for (int i = 0; i < c.obstacles; i++) {
            // Rows of 200 squares placed 500 apart keep even 20000 of them inside the bounds: the
            // last row starts at y = 99 * 500 = 49500.
            const int64_t x = (i % 200) * 500, y = (i / 200) * 500;
            polygons.push_back(rectangle(x, y, x + 10, y + 10));
        }
        mesh.add_obstacles({1, 0}, polygons, error);
        mesh.build_obstacle_grid();
        EXPECT_EQ(mesh.grid_size, c.size) << c.obstacles;
    }
}

struct ClearanceCase {
    const char* name;
    IntBox box;
    bool clear;
};

TEST(RoutingMesh, BoxClearanceIsMeasuredPerAxis) {
    // Spacing 10 around an obstacle (100, 100) to (200, 200); 20 obstacles elsewhere make a real bucket grid.
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 4, 10)}, {{0, 0}, {1024, 1024}}, 0, unit_grid(), error);
    std::vector<Polygon> polygons = {rectangle(100, 100, 200, 200)};
    for (int i = 0; i < 20; i++) polygons.push_back(rectangle(600 + 10 * i, 900, 605 + 10 * i, 905));
    mesh.add_obstacles({1, 0}, polygons, error);
    mesh.build(error);
    ASSERT_TRUE(error.ok());
    ASSERT_GT(mesh.grid_size, 1);
    // The corner cases tell per-axis distance from straight-line distance. At (209, 209) the
    // corner (200, 200) is about 12.7 away in a straight line, more than the spacing, but 9 on
    // each axis, so the box is blocked. One axis with a gap of 10 would be enough to clear it.
    const ClearanceCase cases[] = {
        {"exactly the spacing away", {{210, 100}, {220, 110}}, true},
        {"one unit closer", {{209, 100}, {220, 110}}, false},
        {"corner at the spacing per axis", {{210, 210}, {220, 220}}, true},
        {"corner one closer on both axes", {{209, 209}, {220, 220}}, false},
        {"far away", {{500, 500}, {510, 510}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(mesh.box_obstacle_clear(c.box, 0), c.clear) << c.name;

    // Spacing 0: a box two units wide gives a degenerate test box, blocked by any overlapping obstacle.
    RoutingMesh thin({rule(1, 2, 0)}, {{0, 0}, {1024, 1024}}, 0, unit_grid(), error);
    thin.add_obstacles({1, 0}, {rectangle(100, 100, 200, 200)}, error);
    thin.build(error);
    EXPECT_FALSE(thin.box_obstacle_clear({{150, 150}, {152, 152}}, 0));
    // With no spacing, sharing the edge x = 200 with the obstacle is allowed.
    EXPECT_TRUE(thin.box_obstacle_clear({{200, 150}, {202, 152}}, 0));
}

TEST(RoutingMesh, DiagonalTrackOutline) {
    GeometryContext context = unit_grid();
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 10, 10)}, {{0, 0}, {1024, 1024}}, 0, context, error);
    mesh.add_obstacles({1, 0}, {rectangle(300, 100, 400, 200)}, error);
    mesh.build(error);
    RoutingTrack track;
    track.orientation = RISING;
    track.layer = 0;
    track.bounds = {{0, 0}, {200, 200}};  // x - y = 0, passes the obstacle's corner (300, 200) at 100 / sqrt(2)
    EXPECT_TRUE(mesh.diagonal_track_clear(track, 0));
    // The second argument widens the clearance asked for. With 0 the wire needs 5 + 10 = 15 and
    // the obstacle is well beyond that; with 200 the demand exceeds the distance to the corner.
    EXPECT_FALSE(mesh.diagonal_track_clear(track, 200));
    track.bounds = {{150, 50}, {350, 250}};  // x - y = 100 runs through it
    // The position has to agree with the bounds: both ends give x - y = 100, as 150 - 50 and 350 -
    // 250.
    track.position = 100;
    EXPECT_FALSE(mesh.diagonal_track_clear(track, 0));
}

// ---- Tracks and junctions ----

TEST(ElectricalRouter, ViaTypesAreChecked) {
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 10, 5), rule(2, 10, 5)}, {{0, 0}, {100, 100}}, 0, unit_grid(), error);
    mesh.build(error);
    ElectricalRouter negative(mesh, {{3, 3, -1, 0}}, false, error);
    EXPECT_EQ(error.message, "Via footprint may not be negative.");
    error = {};
    // The second type joins layers 0 and 1 (0b011) but has metal on layer 0 alone (0b001). The
    // valid type in front of it shows that the check does not stop at the first entry.
    ElectricalRouter missing(mesh, {{3, 3, 1, 1}, {0b011, 0b001, 1, 1}}, false, error);
    EXPECT_EQ(error.message, "A via's metal layers must include the layers it joins.");
}

struct GapCase {
    int64_t distance;
    std::size_t lines;
};

TEST(ElectricalRouter, GapLinesAdmitExactlyOneWire) {
    // Width 10, spacing 5: w + 2s = 20 <= gap < 35.
    const GapCase cases[] = {{19, 0}, {20, 1}, {25, 1}, {34, 1}, {35, 0}};
    for (const auto& c : cases) {
        ErrorHandler error;
        GeometryContext context = unit_grid();
        context.grid = 2;
        RoutingMesh mesh({rule(1, 10, 5)}, {{0, 0}, {1024, 1024}}, 0, context, error);
        // The second rectangle starts at y = 200 + distance, so the gap between the two is exactly
        // the distance of the case.
        mesh.add_obstacles({1, 0}, {rectangle(100, 100, 200, 200), rectangle(100, 201 + c.distance - 1, 200, 400)}, error);
        mesh.build(error);
        ElectricalRouter router(mesh, {}, false, error);
        ASSERT_TRUE(error.ok());
        ASSERT_EQ(router.gap_lines.size(), c.lines) << c.distance;
        if (c.lines == 0) continue;
        const GapLine& line = router.gap_lines[0];
        EXPECT_EQ(line.orientation, HORIZONTAL);
        // The line sits in the middle of the gap, rounded down to the grid of 2: for a gap of 34
        // the middle is 200 + 17 = 217 and the line lies at 216.
        EXPECT_EQ(line.position, 2 * ((200 + c.distance / 2) / 2));
        EXPECT_EQ(line.bounds, (IntBox{{100 - 45, 200}, {200 + 45, 200 + c.distance}}));
    }
}

TEST(ElectricalRouter, JunctionsJoinCrossingTracksAndLayersWithVias) {
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 10, 10), rule(2, 10, 10), rule(3, 10, 10)}, {{0, 0}, {160, 160}}, 0, unit_grid(), error);
    mesh.build(error);
    // The first via type joins layers 0 and 1 only; the second any pair but with a large footprint.
    ElectricalRouter router(mesh, {{0b011, 0b011, 4, 4}, {0b111, 0b111, 6, 6}}, false, error);
    ASSERT_TRUE(error.ok());
    router.lay_tracks({}, {});
    ASSERT_FALSE(router.tracks.empty());
    std::size_t same_layer = 0, first_via = 0, second_via = 0;
    for (std::size_t t = 0; t < router.tracks.size(); t++) {
        for (std::size_t j = 0; j < router.neighbours[t].size(); j++) {
            const RoutingTrack& a = router.tracks[t];
            const RoutingTrack& b = router.tracks[std::size_t(router.neighbours[t][j])];
            // The list junction_vias runs parallel to neighbours: entry j is the index of the via
            // type that joins track t to its neighbour j, or -1 when both lie on one layer and
            // need none.
            const int64_t via = router.junction_vias[t][j];
            if (a.layer == b.layer) {
                EXPECT_EQ(via, -1);
                same_layer++;
            } else if ((a.layer == 2) != (b.layer == 2)) {
                // Exactly one of the two tracks is on layer 2. The first via type has no bit for
                // that layer, so the second is the one that fits.
                EXPECT_EQ(via, 1);
                second_via++;
            } else {
                // Both types can join layers 0 and 1 here, and the earlier one with the smaller
                // footprint is expected.
                EXPECT_EQ(via, 0);
                first_via++;
            }
        }
    }
    // Without these counts the loop would also pass if no junction of some kind had been made.
    EXPECT_GT(same_layer, 0u);
    EXPECT_GT(first_via, 0u);
    EXPECT_GT(second_via, 0u);
}

TEST(ElectricalRouter, JunctionPointsLieOnBothTracksAndListsMirrorEachOther) {
    // Cells of several sizes, an obstacle that splits lines at an endpoint, two layers and a via.
    for (const bool diagonal : {false, true}) {
        ErrorHandler error;
        RoutingMesh mesh({rule(1, 2, 2), rule(2, 2, 2)}, {{0, 0}, {128, 128}}, 2, unit_grid(), error);
        mesh.add_obstacles({1, 0}, {rectangle(40, 40, 60, 60)}, error);
        mesh.add_target({30, 50}, error);
        mesh.build(error);
        ElectricalRouter router(mesh, {{0b11, 0b11, 1, 1}}, diagonal, error);
        ASSERT_TRUE(error.ok());
        // The two lists hold the x and y coordinates of net endpoints. This one is the point (30,
        // 50) that was added to the mesh as a target.
        router.lay_tracks({30}, {50});
        std::size_t continuations = 0, crossings = 0;
        for (std::size_t t = 0; t < router.tracks.size(); t++) {
            const RoutingTrack& a = router.tracks[t];
            for (std::size_t j = 0; j < router.neighbours[t].size(); j++) {
                const std::size_t u = router.neighbours[t][j];
                const RoutingTrack& b = router.tracks[u];
                // The point is looked up by track and neighbour slot. It must satisfy the line
                // equations of both tracks and lie within the bounds of both, or a route changing
                // track there would leave one of them.
                const IntPoint p = router.junction_point(t, j);
                for (const RoutingTrack* track : {&a, &b}) {
                    EXPECT_EQ(line_position(track->orientation, p), track->position) << diagonal << " " << t;
                    EXPECT_TRUE(box_contains(track->bounds, p)) << diagonal << " " << t;
                }
                (a.orientation == b.orientation ? continuations : crossings)++;
                // The partner lists this track with the same via and the same point.
                bool mirrored = false;
                // Slot numbers differ between the two lists, so the partner's whole list is
                // searched for an entry with the same track, via and point.
                for (std::size_t k = 0; k < router.neighbours[u].size(); k++)
                    mirrored = mirrored || (router.neighbours[u][k] == t && router.junction_vias[u][k] ==
                                                router.junction_vias[t][j] && router.junction_point(u, k) == p);
                EXPECT_TRUE(mirrored) << diagonal << " " << t;
            }
        }
        EXPECT_GT(continuations, 0u);
        EXPECT_GT(crossings, 0u);
    }
}

TEST(ElectricalRouter, DiagonalCrossingsAtHalfIntegerPointsHaveNoJunction) {
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 2, 1)}, {{0, 0}, {64, 64}}, 0, unit_grid(), error);
    mesh.build(error);
    ElectricalRouter router(mesh, {}, true, error);
    router.lay_tracks({}, {});
    bool odd_seen = false;
    for (std::size_t t = 0; t < router.tracks.size(); t++) {
        const RoutingTrack& a = router.tracks[t];
        if (a.orientation != RISING) continue;
        // The lines x - y = p and x + y = q meet at x = (p + q) / 2, which is a whole number only
        // when p + q is even. A pair with an odd sum may be listed in crossings but must not
        // appear in neighbours.
        for (int64_t other : router.crossings[t]) {
            const RoutingTrack& b = router.tracks[std::size_t(other)];
            if (b.orientation != FALLING || ((a.position + b.position) & 1) == 0) continue;
            odd_seen = true;
            for (int64_t n : router.neighbours[t]) EXPECT_NE(n, other);
        }
    }
    // Step between diagonals: 2 * ceil((3 + 2) * sqrt(2) / 2) = 8, so positions are even; endpoints add odd ones.
    router.lay_tracks({1, 2}, {0, 0});
    for (std::size_t t = 0; t < router.tracks.size(); t++) {
        const RoutingTrack& a = router.tracks[t];
        if (a.orientation != RISING) continue;
        for (int64_t other : router.crossings[t]) {
            const RoutingTrack& b = router.tracks[std::size_t(other)];
            if (b.orientation != FALLING || ((a.position + b.position) & 1) == 0) continue;
            odd_seen = true;
            for (int64_t n : router.neighbours[t]) EXPECT_NE(n, other);
        }
    }
    // This keeps the test from passing merely because no pair with an odd sum came up.
    EXPECT_TRUE(odd_seen);
}

// ---- Search ----

ElectricalNet net(IntPoint start, IntPoint end) {
    ElectricalNet n;
    n.start = start;
    n.end = end;
    return n;
}

TEST(ElectricalRouter, SingleNetRoutesAroundAnObstacle) {
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 10, 10)}, {{0, 0}, {1000, 1000}}, 3, unit_grid(), error);
    mesh.add_obstacles({1, 0}, {rectangle(400, 0, 600, 700)}, error);
    const ElectricalNet n = net({100, 100}, {900, 100});
    // Both ends are registered as targets before the build, so that the mesh is refined around
    // them.
    mesh.add_target(n.start, error);
    mesh.add_target(n.end, error);
    mesh.build(error);
    ElectricalRouter router(mesh, {}, false, error);
    // The number after the nets is the count of iterations; zero is refused when there is a net to
    // route.
    const auto routes = router.route_nets({n}, 1, false, false, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(routes.size(), 1u);
    // With one layer and no via types the route has to be a single run, from the start to the end
    // of the net.
    ASSERT_EQ(routes[0].runs.size(), 1u);
    const Points& run = routes[0].runs[0];
    EXPECT_EQ(run.front(), n.start);
    EXPECT_EQ(run.back(), n.end);
    int64_t top = 0;
    for (const IntPoint& p : run) top = std::max(top, p.y);
    EXPECT_GE(top, 720);  // over the obstacle with the spacing and half the width
    EXPECT_TRUE(router.obstacle_hits(routes[0], 0, error).empty());
}

TEST(ElectricalRouter, UnreachableEndpointNamesTheNearestObstacle) {
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 10, 10)}, {{-1000, -1000}, {1000, 1000}}, 2, unit_grid(), error);
    // The rectangle reaches far past the bounds on all sides, so no track can be clear. Its
    // corners at 100000 units read as 1 in the message.
    mesh.add_obstacles({1, 0}, {rectangle(-100000, -100000, 100000, 100000)}, error);
    const ElectricalNet n = net({0, 0}, {0, 0});
    mesh.add_target({0, 0}, error);
    mesh.build(error);
    ElectricalRouter router(mesh, {}, false, error);
    router.route_nets({n}, 1, false, false, error);
    // The obstacle covering the endpoint is the nearest one (distance 0).
    EXPECT_EQ(error.message, "Routing endpoint (0, 0) cannot be reached: no track leaves it clear of the obstacle at "
                             "(-1, -1) to (1, 1).");

    // The first handler still holds its message, so the second half uses a fresh one.
    ErrorHandler second;
    RoutingMesh near_mesh({rule(1, 10, 10)}, {{-2000, -2000}, {2000, 2000}}, 2, unit_grid(), second);
    // The obstacle begins 5 units from the endpoint, while a wire centred there needs 5 + 10 = 15.
    // The other end at (1500, 0) is free, so the message must name the blocked start.
    near_mesh.add_obstacles({1, 0}, {rectangle(5, -10, 40, 10)}, second);
    near_mesh.add_target({0, 0}, second);
    near_mesh.add_target({1500, 0}, second);
    near_mesh.build(second);
    ElectricalRouter near_router(near_mesh, {}, false, second);
    near_router.route_nets({net({0, 0}, {1500, 0})}, 1, false, false, second);
    EXPECT_EQ(second.message, "Routing endpoint (0, 0) cannot be reached: no track leaves it clear of the obstacle at "
                              "(5e-05, -0.0001) to (0.0004, 0.0001).");
}

// Between passes each track learns which other groups' metal reaches it. A net routed alone from (100, 100) to
// (900, 900) takes an L; routed again beside a second net with the same ends, it takes the same L in the first
// pass and conflicts at its ends. The tracks marked with its group are exactly those whose metal comes within
// the spacing of the L's legs, not every track in the L's bounding box.
TEST(ElectricalRouter, OnlyTracksBesideRoutedMetalAreMarked) {
    const int64_t half = 5, spacing = 10;
    const auto build = [](RoutingMesh& mesh, ErrorHandler& error) {
        mesh.add_target({100, 100}, error);
        mesh.add_target({900, 900}, error);
        mesh.build(error);
    };
    ErrorHandler error;
    RoutingMesh alone_mesh({rule(1, 2 * half, spacing)}, {{0, 0}, {1000, 1000}}, 3, unit_grid(), error);
    build(alone_mesh, error);
    ElectricalRouter alone(alone_mesh, {}, false, error);
    const auto routes = alone.route_nets({net({100, 100}, {900, 900})}, 1, false, false, error);
    ASSERT_TRUE(error.ok()) << error.message;
    const Points& leg = routes[0].runs[0];
    // Three points mean two legs, the L on which the comparison below depends.
    ASSERT_EQ(leg.size(), 3u);

    // The mesh is set up exactly like the first one, so that the tracks are the same and the first
    // net can take the same L.
    RoutingMesh mesh({rule(1, 2 * half, spacing)}, {{0, 0}, {1000, 1000}}, 3, unit_grid(), error);
    build(mesh, error);
    ElectricalRouter router(mesh, {}, false, error);
    router.route_nets({net({100, 100}, {900, 900}), net({100, 100}, {900, 900})}, 1, true, false, error);
    ASSERT_EQ(router.track_groups.size(), router.tracks.size());
    std::size_t reached = 0;
    for (std::size_t t = 0; t < router.tracks.size(); t++) {
        bool near = false;
        for (std::size_t k = 0; k + 1 < leg.size(); k++) {
            // Taking the smaller and larger coordinates makes a proper box whichever way a leg
            // runs. A leg along y = 100, grown by 5 + 10 = 15, covers y from 85 to 115.
            const IntBox segment{{std::min(leg[k].x, leg[k + 1].x), std::min(leg[k].y, leg[k + 1].y)},
                                 {std::max(leg[k].x, leg[k + 1].x), std::max(leg[k].y, leg[k + 1].y)}};
            near = near || boxes_overlap(router.tracks[t].bounds, grow_box(segment, half + spacing));
        }
        const auto& groups = router.track_groups[t];
        // Group 0 is the first of the two nets, whose route stands in for the L found alone. The
        // test holds in both directions: a missing mark fails as much as one too many.
        const bool marked = std::find(groups.begin(), groups.end(), 0) != groups.end();
        EXPECT_EQ(marked, near) << "track " << t;
        reached += near ? 1 : 0;
    }
    EXPECT_GT(reached, 0u);
}

TEST(ElectricalRouter, SmoothedRunKeepsTheSpacingSeenFromEitherSide) {
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 10, 10)}, {{-100, -100}, {200, 200}}, 2, unit_grid(), error);
    mesh.build(error);
    ElectricalRouter router(mesh, {}, true, error);
    std::vector<ElectricalNet> nets = {net({0, 84}, {84, 0}), net({0, 0}, {30, 30})};
    const std::vector<int64_t> groups = {0, 1};
    std::vector<LayerMetal> metal(2, LayerMetal(1));
    // The outer index of metal is the group and the inner one the layer, so this square belongs to
    // the second net.
    metal[1][0].push_back(rectangle(0, 0, 30, 30));
    // The slanted run grown by the spacing passes the square's corner, but the square grown by the spacing
    // (square corners) reaches the run; farther out both keep clear.
    EXPECT_FALSE(router.run_is_clear({{0, 84}, {84, 0}}, 0, 0, nets, groups, metal, error));
    EXPECT_TRUE(router.run_is_clear({{0, 90}, {90, 0}}, 0, 0, nets, groups, metal, error));
    // The other net's own metal (a pad) is measured from the run alone.
    nets[1].own_metal = {{0, rectangle(0, 0, 30, 30)}};
    // The same run passes now, because a pad asks for the 15 units from the run and the distance
    // is about 17.
    EXPECT_TRUE(router.run_is_clear({{0, 84}, {84, 0}}, 0, 0, nets, groups, metal, error));
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST(ElectricalRouter, NoIterationsAndNoNets) {
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 10, 10)}, {{0, 0}, {100, 100}}, 0, unit_grid(), error);
    mesh.build(error);
    ElectricalRouter router(mesh, {}, false, error);
    // An empty list of nets returns before the iteration count is checked, so zero iterations is
    // no error here.
    EXPECT_TRUE(router.route_nets({}, 0, false, false, error).empty());
    EXPECT_TRUE(error.ok());
    router.route_nets({net({0, 0}, {10, 0})}, 0, false, false, error);
    EXPECT_EQ(error.message, "Electrical routing needs at least one iteration.");
}

TEST(ElectricalRouter, NetGroupsFollowTouchingMetalOnOneLayer) {
    std::vector<ElectricalNet> nets(5);
    nets[1].own_metal.push_back({0, rectangle(0, 0, 10, 10)});
    nets[2].own_metal.push_back({0, rectangle(10, 0, 20, 10)});  // touches net 1
    nets[3].own_metal.push_back({0, rectangle(20, 5, 30, 10)});  // touches net 2
    nets[4].own_metal.push_back({1, rectangle(0, 0, 10, 10)});   // over net 1, another layer
    // A group takes the lowest net index in it. Net 3 touches net 2 but not net 1, and still joins
    // group 1 through net 2. Sharing an edge is enough, as at x = 10. Net 0 has no metal and keeps
    // its own number.
    EXPECT_EQ(group_nets_by_metal(nets), (std::vector<int64_t>{0, 1, 1, 1, 4}));
}

TEST(ElectricalRouter, OffsetPolylineShiftsEveryLeg) {
    // A positive offset moves to the left of the direction of travel: going up, left is towards
    // smaller x.
    EXPECT_EQ(offset_polyline({{0, 0}, {0, 100}}, 10, 0), (Points{{-10, 0}, {-10, 100}}));
    // The second leg heads right, so its left is up and it moves to y = 110. The shifted legs are
    // joined where their lines meet, at (-10, 110), which lengthens the first leg by 10, while the
    // last point moves straight up from (100, 100).
    EXPECT_EQ(offset_polyline({{0, 0}, {0, 100}, {100, 100}}, 10, 0), (Points{{-10, 0}, {-10, 110}, {100, 110}}));
    EXPECT_EQ(offset_polyline({{0, 0}, {0, 100}}, 0, 0), (Points{{0, 0}, {0, 100}}));
}

}  // namespace
