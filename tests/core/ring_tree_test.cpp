/*
 * Checks how polygon rings are nested into a tree by containment, how two such trees at different
 * heights become closed meshes, and how slanted extrusions are put together from those meshes.
 * Small helpers build counter-clockwise outer rings and clockwise holes for RingTree::build. A
 * lower and an upper tree are each triangulated, and solids_between_faces joins the two
 * triangulations with walls. The last tests go through ExtrusionSpec::extrude, or feed segments to
 * a PendingStack by hand from the bottom up. Results are judged by validity, counts, heights and
 * signed volume.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "solid/angled_extrusion.h"
#include "solid/ring_tree.h"
#include "technology/extrusion_spec.h"
#include "text_medium.h"

namespace lumo {
namespace {

using testing::TextMedium;

std::shared_ptr<Medium> medium() { return std::make_shared<TextMedium>("m"); }

// Corners run counter-clockwise from the lower left, given x0 < x1 and y0 < y1. Holes go through
// reversed() to run clockwise.
Ring square(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }
Ring reversed(Ring ring) { return Ring(ring.rbegin(), ring.rend()); }

// Assigns the fields directly, so each ring keeps the orientation and first vertex it was given.
// The Structure test needs both: it passes a clockwise outer ring, and compares tree rings with
// polygon vertices for exact equality.
Polygon polygon(Ring outer, std::vector<Ring> holes = {}) {
    Polygon p;
    p.vertices = std::move(outer);
    p.holes = std::move(holes);
    return p;
}

// Sums the signed volumes of the tetrahedra that join each triangle to the origin, a determinant
// over 6. Parts outside the solid cancel only if the mesh is closed and its triangles are oriented
// alike; the sum is positive when they face outwards, so a flipped triangle also shows up here.
double volume(const Polyhedron& solid) {
    double sum = 0.0;
    for (const Triangle& t : solid.triangles) {
        const IntPoint3& a = solid.vertices[t[0]];
        const IntPoint3& b = solid.vertices[t[1]];
        const IntPoint3& c = solid.vertices[t[2]];
        sum += double(a.x) * (double(b.y) * double(c.z) - double(b.z) * double(c.y)) -
               double(a.y) * (double(b.x) * double(c.z) - double(b.z) * double(c.x)) +
               double(a.z) * (double(b.x) * double(c.y) - double(b.y) * double(c.x));
    }
    return sum / 6.0;
}

struct SignatureCase {
    const char* name;
    Ring hole;
    // Expected signature when the island itself is the top of the computation: its own ring counts
    // as 1 and the hole below it as 2.
    std::vector<int32_t> island;
    // Expected signature from the root, which has no ring and gives 0. The same island is now 2
    // and the hole 3, one more per level; the L-shaped hole has its entry negated.
    std::vector<int32_t> root;
};

TEST(RingTree, Signatures) {
    const SignatureCase cases[] = {
        {"square hole", reversed(square(20, 20, 80, 80)), {1, 2}, {0, 2, 3}},
        {"L-shaped hole", reversed({{20, 20}, {80, 20}, {80, 40}, {40, 40}, {40, 80}, {20, 80}}), {1, -2}, {0, 2, -3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RingTree tree = RingTree::build({polygon(square(0, 0, 100, 100), {c.hole})});
        ASSERT_EQ(tree.children.size(), 1u);
        ASSERT_EQ(tree.children[0]->children.size(), 1u);
        EXPECT_EQ(tree.signature, c.root);
        // Recomputed with the child as the top, since the entries depend on the node from which
        // the levels are counted.
        tree.children[0]->compute_signature();
        EXPECT_EQ(tree.children[0]->signature, c.island);
    }
}

TEST(RingTree, Structure) {
    // Clockwise outer rings contribute nothing.
    EXPECT_TRUE(RingTree::build({polygon(reversed(square(0, 0, 10, 10)))}).empty());

    // An island inside a hole ends up under that hole whichever polygon comes first.
    const Polygon frame = polygon(square(0, 0, 100, 100), {reversed(square(20, 20, 80, 80))});
    const Polygon inner = polygon(square(40, 40, 60, 60));
    const Polygon beside = polygon(square(200, 0, 210, 10));
    // The second order puts the inner square before the frame that encloses it, so nesting can't
    // depend on a parent being inserted first.
    for (const auto& polygons : {std::vector<Polygon>{frame, inner, beside}, std::vector<Polygon>{beside, inner, frame}}) {
        RingTree tree = RingTree::build(polygons);
        ASSERT_EQ(tree.children.size(), 2u);
        const RingTree& island = *tree.children[0];  // sorted by centroid: the frame first
        EXPECT_EQ(island.ring, frame.vertices);
        ASSERT_EQ(island.children.size(), 1u);
        ASSERT_EQ(island.children[0]->children.size(), 1u);
        EXPECT_EQ(island.children[0]->children[0]->ring, inner.vertices);
        // Depth first: 0 for the root, 2 for the frame, 3 for its hole, 4 for the square inside
        // the hole, then 2 again for the square beside the frame.
        EXPECT_EQ(tree.signature, (std::vector<int32_t>{0, 2, 3, 4, 2}));
        RingTree copy = tree.copy();
        EXPECT_EQ(copy.signature, tree.signature);
        // Looks three levels down, so a copy that stopped at the first children would fail.
        EXPECT_EQ(copy.children[0]->children[0]->children[0]->ring, inner.vertices);
    }
}

// Thousands of holes, each with an island inside: every island meets only the holes around it.
TEST(RingTree, ManyHolesWithIslands) {
    constexpr int N = 70;
    std::vector<Ring> holes;
    std::vector<Polygon> polygons;
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            // Holes are 200 wide at a pitch of 300, leaving 100 of frame between them. Each island
            // is inset by 50, so no rings touch.
            const int64_t x = 100 + 300 * i, y = 100 + 300 * j;
            holes.push_back(reversed(square(x, y, x + 200, y + 200)));
            polygons.push_back(polygon(square(x + 50, y + 50, x + 150, y + 150)));
        }
    // The enclosing frame comes last, after the islands that have to end up inside its holes. The
    // last hole ends at 100 + 300 * 69 + 200 = 21000, within the frame's 21100.
    polygons.push_back(polygon(square(0, 0, 300 * N + 100, 300 * N + 100), holes));
    const RingTree tree = RingTree::build(polygons);
    ASSERT_EQ(tree.children.size(), 1u);
    ASSERT_EQ(tree.children[0]->children.size(), std::size_t(N * N));
    for (const auto& hole : tree.children[0]->children) ASSERT_EQ(hole->children.size(), 1u);
    // One entry each for the root and the frame, then one per hole and one per island: 2 + 2 *
    // 4900 = 9802.
    EXPECT_EQ(tree.signature.size(), std::size_t(2 + 2 * N * N));
}

// Vertices 0 to 3 are the lower square and 4 to 7 the upper one. Four sides with two triangles
// each make the 8 expected.
TEST(SolidsBetweenFaces, WallBetweenConcentricSquares) {
    std::vector<IntPoint3> vertices;
    for (const IntPoint& p : square(0, 0, 1000, 1000)) vertices.push_back({p.x, p.y, 0});
    for (const IntPoint& p : square(10, 10, 990, 990)) vertices.push_back({p.x, p.y, 100});
    const std::vector<Triangle> wall = wall_triangles({0, 1, 2, 3}, {4, 5, 6, 7}, vertices, false, GeometryContext{});
    ASSERT_EQ(wall.size(), 8u);
    for (const Triangle& t : wall) {
        // Counts the corners on the lower square. A count of 0 or 3 would mean a triangle lying
        // flat in one face instead of joining the two.
        const int lower = (t[0] < 4) + (t[1] < 4) + (t[2] < 4);
        EXPECT_TRUE(lower == 1 || lower == 2);
    }
}

TEST(SolidsBetweenFaces, PrismsAndMismatches) {
    const GeometryContext context;
    const RingTree face = RingTree::build({polygon(square(0, 0, 1000, 1000))});
    const auto list = face.triangulate(context);
    ASSERT_EQ(list->size(), 1u);
    const auto& caps = (*list)[0].triangles;
    const uint64_t n = (*list)[0].vertices.size();

    // The same tree and triangulation serve as both faces with a dilation of 0, so the solid is a
    // plain prism and its volume is known exactly.
    const auto prisms = solids_between_faces(face, face, *list, *list, 0, 500, 0, medium(), context);
    ASSERT_EQ(prisms.size(), 1u);
    const auto& triangles = prisms[0]->triangles;
    // Caps interleaved per triangle: bottom (reversed), top (raised by n).
    for (std::size_t i = 0; i < caps.size(); i++) {
        // The bottom cap reverses the winding of the face's triangles so that it faces down; the
        // top keeps it and faces up.
        EXPECT_EQ(triangles[2 * i], (Triangle{caps[i][2], caps[i][1], caps[i][0]}));
        EXPECT_EQ(triangles[2 * i + 1], (Triangle{caps[i][0] + n, caps[i][1] + n, caps[i][2] + n}));
    }
    EXPECT_TRUE(prisms[0]->is_valid());
    EXPECT_DOUBLE_EQ(volume(*prisms[0]), 1000.0 * 1000.0 * 500.0);

    // A range of zero height gives no solid.
    EXPECT_TRUE(solids_between_faces(face, face, *list, *list, 300, 300, 0, medium(), context).empty());
    // One square can't be joined to two: the trees differ in structure, and the result is empty
    // instead of a partial mesh.
    const RingTree two = RingTree::build({polygon(square(0, 0, 400, 1000)), polygon(square(600, 0, 1000, 1000))});
    const auto two_list = two.triangulate(context);
    EXPECT_TRUE(solids_between_faces(face, two, *list, *two_list, 0, 500, -100, medium(), context).empty());
    // Here the trees agree but the second triangulation belongs to the other tree, which also has
    // to give nothing.
    EXPECT_TRUE(solids_between_faces(face, face, *list, *two_list, 0, 500, 0, medium(), context).empty());
}

// Going up by 10000, the outer square narrows from 12000 to 10000 while the hole widens from 4000
// to 6000. Both are the same dilation of -1000, since shrinking the material enlarges its holes.
TEST(SolidsBetweenFaces, AngledSolidAndSlopes) {
    const GeometryContext context;
    const RingTree lower = RingTree::build({polygon(square(-1000, -1000, 11000, 11000), {reversed(square(3000, 3000, 7000, 7000))})});
    const RingTree upper = RingTree::build({polygon(square(0, 0, 10000, 10000), {reversed(square(2000, 2000, 8000, 8000))})});
    const auto lower_list = lower.triangulate(context);
    const auto upper_list = upper.triangulate(context);
    const auto solids = solids_between_faces(lower, upper, *lower_list, *upper_list, 0, 10000, -1000, medium(), context);
    ASSERT_EQ(solids.size(), 1u);
    EXPECT_TRUE(solids[0]->is_valid());
    // Outer frustum minus the hole's.
    const auto frustum = [](double a1, double a2, double h) { return h / 3 * (a1 + a2 + std::sqrt(a1 * a2)); };
    const double expected = frustum(12000.0 * 12000, 10000.0 * 10000, 10000) - frustum(4000.0 * 4000, 6000.0 * 6000, 10000);
    EXPECT_NEAR(volume(*solids[0]), expected, expected * 1e-12);

    // The bound is 4 * tolerance / height * (slope^2 + 1): 0.0202 for a tolerance of 50.
    GeometryContext fine;
    fine.tolerance = 50;
    // The walls really have a slope of -0.1. Claiming -1150 is off by 0.015 and stays within the
    // bound; -1300 is off by 0.03 and +1000 by 0.2, so both are refused.
    EXPECT_TRUE(check_wall_slopes(solids, 0, 10000, -1000, fine));
    EXPECT_TRUE(check_wall_slopes(solids, 0, 10000, -1150, fine));
    EXPECT_FALSE(check_wall_slopes(solids, 0, 10000, -1300, fine));
    EXPECT_FALSE(check_wall_slopes(solids, 0, 10000, 1000, fine));
}

ExtrusionSpec angled_spec(double angle, int64_t reference, std::array<int64_t, 2> limits) {
    Media media;
    media.slots[OpticalMedium] = medium();
    return ExtrusionSpec(media, limits, angle, reference, nullptr);
}

TEST(AngledExtrusion, HoleClosingPartWay) {
    const GeometryContext context;
    ErrorHandler error;
    // 60 degrees about the top: the 0.6 µm hole shrinks downwards and closes 0.0468 µm above the bottom.
    const ExtrusionSpec spec = angled_spec(60, 22000, {0, 22000});
    // The hole is 60000 wide, so its walls meet after 30000 / tan(60°) = 17320.5 of depth, at z =
    // 22000 - 17320.5 = 4679.5. Below that height the solid has no hole, hence two solids.
    const auto solids = spec.extrude({polygon(square(0, 0, 400000, 400000), {reversed(square(170000, 170000, 230000, 230000))})},
                                     500, OpticalMedium, context, error);
    EXPECT_TRUE(error.ok());
    EXPECT_TRUE(error.warnings.empty());
    ASSERT_EQ(solids.size(), 2u);
    int64_t cut = -1;
    for (const auto& s : solids) {
        ASSERT_EQ(s->kind, Structure3DKind::Polyhedron);
        const auto& solid = static_cast<const Polyhedron&>(*s);
        EXPECT_TRUE(solid.is_valid());
        int64_t low = INT64_MAX, high = INT64_MIN;
        for (const auto& v : solid.vertices) {
            low = std::min(low, v.z);
            high = std::max(high, v.z);
        }
        // The solid standing on the bottom tells where the hole closed; the other has to reach the
        // top. If neither started at 0, cut would stay -1 and fail the check below.
        if (low == 0) cut = high;
        else EXPECT_EQ(high, 22000);
    }
    EXPECT_NEAR(double(cut), 4679.5, 500.0);
}

TEST(AngledExtrusion, StacksMerge) {
    const GeometryContext context;
    ErrorHandler error;
    // An L-shaped island: the slope check splits the range, and the segments merge into one closed mesh.
    const ExtrusionSpec spec = angled_spec(30, 0, {0, 50000});
    const Ring l_shape{{0, 0}, {300000, 0}, {300000, 100000}, {100000, 100000}, {100000, 300000}, {0, 300000}};
    const auto solids = spec.extrude({polygon(l_shape)}, 500, OpticalMedium, context, error);
    EXPECT_TRUE(error.ok());
    ASSERT_EQ(solids.size(), 1u);
    ASSERT_EQ(solids[0]->kind, Structure3DKind::Polyhedron);
    EXPECT_TRUE(static_cast<const Polyhedron&>(*solids[0]).is_valid());

    // Merging two stacked prism-like segments directly.
    const RingTree face = RingTree::build({polygon(square(0, 0, 1000, 1000))});
    const RingTree small = RingTree::build({polygon(square(100, 100, 900, 900))});
    const RingTree smaller = RingTree::build({polygon(square(200, 200, 800, 800))});
    const auto a = face.triangulate(context), b = small.triangulate(context), c = smaller.triangulate(context);
    PendingStack stack;
    // Each record keeps a segment's solids with the triangulations of its lower and upper faces.
    // The two segments share the face b at z = 100, which is where they can be joined.
    stack.segments.push_back(make_segment_records(solids_between_faces(face, small, *a, *b, 0, 100, -100, medium(), context), *a, *b));
    stack.segments.push_back(make_segment_records(solids_between_faces(small, smaller, *b, *c, 100, 200, -100, medium(), context), *b, *c));
    const auto merged = merge_segments(stack, 0);
    ASSERT_TRUE(merged);
    EXPECT_TRUE(merged->is_valid());
    // Three squares of 4 vertices. Unmerged, the segments would hold 16, with the middle square
    // twice.
    EXPECT_EQ(merged->vertices.size(), 12u);
    std::vector<std::shared_ptr<Structure3D>> out;
    // Flushing after the merge still yields the solid, and leaves the stack empty for further
    // segments.
    stack.flush(out);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(stack.segments.empty());
}

TEST(AngledExtrusion, VerticalAndNearlyVertical) {
    const GeometryContext context;
    ErrorHandler error;
    const std::vector<Polygon> mask{polygon(square(0, 0, 1000, 1000)), polygon(square(5000, 0, 6000, 1000))};
    // Over a height of 22000 the second angle moves the wall by only about 0.004 units, which
    // rounds to 0. Both angles must therefore give plain extrusions, not meshes.
    for (const double angle : {0.0, 0.00001}) {
        const auto solids = angled_spec(angle, 0, {0, 22000}).extrude(mask, 0, ElectricalMedium, context, error);
        ASSERT_EQ(solids.size(), 2u);
        for (const auto& s : solids) {
            ASSERT_EQ(s->kind, Structure3DKind::Extruded);
            const auto& e = static_cast<const Extruded&>(*s);
            EXPECT_EQ(e.dilations, (std::array<int64_t, 2>{0, 0}));
            EXPECT_EQ(e.limits, (std::array<int64_t, 2>{0, 22000}));
        }
    }
    // A medium index of 2 and an empty mask both give an empty result without raising an error.
    EXPECT_TRUE(angled_spec(10, 0, {0, 22000}).extrude(mask, 0, 2, context, error).empty());
    EXPECT_TRUE(angled_spec(10, 0, {0, 22000}).extrude({}, 0, OpticalMedium, context, error).empty());
    EXPECT_TRUE(error.ok());
}

}  // namespace
}  // namespace lumo
