#include <gtest/gtest.h>

#include <cmath>

#include "geometry/triangulation.h"
#include "geometry_test_util.h"
#include "viewport/scene/viewport_triangulation.h"

using namespace lumo;

namespace {

struct Mesh {
    std::vector<DoublePoint> vertices;
    std::vector<ViewportTriangle> triangles;
    std::vector<ViewportEdge> edges;

    double area(std::size_t first = 0) const {
        double total = 0;
        for (std::size_t t = first; t < triangles.size(); t++) {
            const DoublePoint a = vertices[triangles[t][0]], b = vertices[triangles[t][1]], c = vertices[triangles[t][2]];
            total += std::fabs((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x)) / 2;
        }
        return total;
    }

    // Every vertex starts as many edges as it ends, and every edge index is inside the vertices.
    bool closed_outline() const {
        std::vector<int> balance(vertices.size(), 0);
        for (const ViewportEdge& e : edges) {
            if (e[0] >= vertices.size() || e[1] >= vertices.size()) return false;
            balance[e[0]]++;
            balance[e[1]]--;
        }
        for (int b : balance)
            if (b != 0) return false;
        return true;
    }
};

Polygon make_polygon(Ring outer, std::vector<Ring> holes = {}) {
    Polygon polygon;
    polygon.vertices = std::move(outer);
    polygon.holes = std::move(holes);
    return polygon;
}

bool triangulate(const Polygon& polygon, Mesh& mesh, ErrorHandler& error, int64_t grid = 100) {
    GeometryContext context;
    context.grid = grid;
    return triangulate_viewport_polygon(polygon, context, mesh.vertices, mesh.triangles, mesh.edges, error);
}

struct FillCase {
    const char* name;
    Polygon polygon;
    double area;
    bool direct;  // the constrained triangulation handles it without the fallback
};

class ViewportFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(ViewportFill, CoversTheAreaWithAClosedOutline) {
    const FillCase& c = GetParam();
    GeometryContext context;
    EXPECT_EQ(!triangulate_polygon(c.polygon, context).triangles.empty(), c.direct);
    Mesh mesh;
    ErrorHandler error;
    ASSERT_TRUE(triangulate(c.polygon, mesh, error)) << error.message;
    EXPECT_TRUE(error.ok());
    EXPECT_DOUBLE_EQ(mesh.area(), c.area);
    EXPECT_TRUE(mesh.closed_outline());
    for (const ViewportTriangle& t : mesh.triangles) {
        const DoublePoint a = mesh.vertices[t[0]], b = mesh.vertices[t[1]], d = mesh.vertices[t[2]];
        EXPECT_GT((b.x - a.x) * (d.y - a.y) - (b.y - a.y) * (d.x - a.x), 0) << "counter-clockwise";
    }
    // Vertices on the grid come back as the same integers, also through the fallback's scaling.
    for (const DoublePoint& v : mesh.vertices) {
        EXPECT_EQ(v.x, std::round(v.x));
        EXPECT_EQ(v.y, std::round(v.y));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ViewportFill,
    ::testing::Values(
        FillCase{"square", make_polygon(square(0, 0, 1000, 1000)), 1e6, true},
        FillCase{"clockwise_rectangle", make_polygon(reversed(square(0, 0, 3000, 1000))), 3e6, true},
        FillCase{"rectangle_from_a_vertical_side", make_polygon({{0, 0}, {0, 500}, {-300, 500}, {-300, 0}}), 15e4,
                 true},
        FillCase{"holed", make_polygon(square(0, 0, 1000, 1000), {reversed(square(200, 200, 400, 400))}), 96e4, true},
        // Two squares sharing a corner, as one ring through the corner twice.
        FillCase{"corners_touch",
                 make_polygon({{0, 0}, {100, 0}, {100, 100}, {200, 100}, {200, 200}, {100, 200}, {100, 100}, {0, 100}}),
                 2e4, true},
        // A bow tie crosses itself: only the fallback's merge makes two triangles of it.
        FillCase{"bow_tie", make_polygon({{0, 0}, {200, 200}, {200, 0}, {0, 200}}), 2e4, false},
        // A hole touching the outer ring at a corner and crossing nothing.
        FillCase{"hole_touches", make_polygon(square(0, 0, 400, 400), {{{0, 0}, {200, 100}, {100, 200}}}),
                 160000 - 15000, true},
        // The outline of a path that crosses itself after a loop: merged, its ring is pinched around the
        // loop's inside and the crossing, loops that must stay empty.
        FillCase{"pinched_loops",
                 make_polygon({{0, -500}, {10500, -500}, {10500, 5500}, {4500, 5500}, {4500, -5000}, {5500, -5000},
                               {5500, 4500}, {9500, 4500}, {9500, 500}, {0, 500}}),
                 28e6, false},
        // A hole crossing the outer boundary: even-odd, its part outside the ring is filled.
        FillCase{"hole_crosses", make_polygon(square(0, 0, 400, 400), {reversed(square(300, 100, 500, 200))}),
                 160000, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Meshes taken from the memo equal fresh ones, for shapes moved anywhere (across zero, far out, by odd
// amounts), including shapes it does not keep: rings crossing (the fallback's meshes, whose new vertices
// round by absolute position), a ring with a hole, a rectangle.
TEST(ViewportFill, MemoizedMeshesEqualFreshOnes) {
    const Polygon shapes[] = {
        make_polygon({{0, 0}, {700, -290}, {1000, 0}, {700, 710}, {0, 1001}, {-707, 707}, {-1000, 0}, {-707, -707}}),
        make_polygon({{0, 0}, {300, 0}, {300, 100}, {100, 100}, {100, 301}, {0, 301}}),
        make_polygon({{0, 0}, {5, 0}, {10, 0}, {10, 7}, {3, 3}, {0, 7}}),
        make_polygon({{0, 0}, {3, 1}, {3, 0}, {0, 1}}),  // crosses itself at (1.5, 0.5)
        make_polygon({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 4}, {11, 3}, {0, 2}}),
        make_polygon(square(0, 0, 1000, 1000), {reversed(square(200, 200, 400, 400))}),
        make_polygon(square(0, 0, 10, 10), {{{9, 2}, {9, 4}, {11, 3}}}),  // hole crossing at (10, 2.5)
        make_polygon(square(0, 0, 30, 10)),
    };
    const int64_t far = int64_t(1) << 40;
    const IntPoint moves[] = {{0, 0},        {1, 0},   {-1, -3},       {-2001, 1999},        {far, -far},
                              {-1000, -501}, {17, 17}, {-3001, -3001}, {int64_t(3) << 50, 5}};
    GeometryContext context;
    context.grid = 1;
    ViewportTriangulationMemo memo;
    for (int round = 0; round < 2; round++)
        for (const Polygon& shape : shapes)
            for (const IntPoint& move : moves) {
                Polygon moved = shape;
                for (IntPoint& p : moved.vertices) p = {p.x + move.x, p.y + move.y};
                for (Ring& hole : moved.holes)
                    for (IntPoint& p : hole) p = {p.x + move.x, p.y + move.y};
                Mesh fresh, remembered;
                ErrorHandler e1, e2;
                remembered.vertices.push_back({-1, -1});  // indices must be shifted past what is there
                const bool ok1 = triangulate_viewport_polygon(moved, context, fresh.vertices, fresh.triangles,
                                                              fresh.edges, e1);
                const bool ok2 = triangulate_viewport_polygon(moved, context, &memo, remembered.vertices,
                                                              remembered.triangles, remembered.edges, e2);
                ASSERT_EQ(ok1, ok2);
                ASSERT_EQ(remembered.vertices.size(), fresh.vertices.size() + 1);
                for (std::size_t k = 0; k < fresh.vertices.size(); k++) {
                    ASSERT_EQ(remembered.vertices[k + 1].x, fresh.vertices[k].x) << move.x;
                    ASSERT_EQ(remembered.vertices[k + 1].y, fresh.vertices[k].y) << move.x;
                }
                ASSERT_EQ(remembered.triangles.size(), fresh.triangles.size());
                for (std::size_t k = 0; k < fresh.triangles.size(); k++)
                    for (int v = 0; v < 3; v++) ASSERT_EQ(remembered.triangles[k][v], fresh.triangles[k][v] + 1);
                ASSERT_EQ(remembered.edges.size(), fresh.edges.size());
                for (std::size_t k = 0; k < fresh.edges.size(); k++)
                    for (int v = 0; v < 2; v++) ASSERT_EQ(remembered.edges[k][v], fresh.edges[k][v] + 1);
            }
}

TEST(ViewportFill, ShapesWithoutAreaAppendNothing) {
    for (const Polygon& polygon : {make_polygon({}), make_polygon({{0, 0}, {100, 0}, {200, 0}}),
                                   make_polygon({{0, 0}, {100, 100}})}) {
        Mesh mesh;
        ErrorHandler error;
        EXPECT_TRUE(triangulate(polygon, mesh, error));
        EXPECT_TRUE(error.ok());
        EXPECT_TRUE(mesh.vertices.empty());
        EXPECT_TRUE(mesh.triangles.empty());
        EXPECT_TRUE(mesh.edges.empty());
    }
}

TEST(ViewportFill, IndicesAreAbsolute) {
    Mesh mesh;
    ErrorHandler error;
    ASSERT_TRUE(triangulate(make_polygon(square(0, 0, 100, 100)), mesh, error));
    const std::size_t vertices = mesh.vertices.size(), triangles = mesh.triangles.size(), edges = mesh.edges.size();
    ASSERT_TRUE(triangulate(make_polygon({{0, 0}, {200, 200}, {200, 0}, {0, 200}}), mesh, error));
    for (std::size_t t = triangles; t < mesh.triangles.size(); t++)
        for (uint64_t v : mesh.triangles[t]) EXPECT_GE(v, vertices);
    for (std::size_t e = edges; e < mesh.edges.size(); e++) EXPECT_GE(mesh.edges[e][0], vertices);
    EXPECT_DOUBLE_EQ(mesh.area(triangles), 2e4);
}

TEST(ViewportFill, FallbackRefusesCoordinatesBeyondItsRange) {
    // The grid squared (10^4) times the distance from the centre must stay within 2^61 - 1.
    const int64_t reach = VIEWPORT_FALLBACK_LIMIT / 10000;
    IntPoint center;
    Polygon scaled;
    const Polygon inside = make_polygon({{-reach, -reach}, {reach, reach}, {reach, -reach}, {-reach, reach}});
    ASSERT_TRUE(center_and_scale_polygon(inside, 10000, 100, center, scaled));
    EXPECT_EQ(center, (IntPoint{0, 0}));
    EXPECT_EQ(scaled.vertices[1], (IntPoint{reach * 10000, reach * 10000}));
    const Polygon beyond = make_polygon({{-reach, 0}, {reach + 1, 0}, {0, 10}}, {{{0, 1}, {1, 1}, {0, 2}}});
    EXPECT_FALSE(center_and_scale_polygon(beyond, 10000, 100, center, scaled));
    // Centres round toward zero; holes count for the box.
    ASSERT_TRUE(center_and_scale_polygon(make_polygon({{-3, 0}, {0, 0}, {0, 1}}, {{{0, 0}, {0, 4}, {-1, 1}}}), 1, 1,
                                         center, scaled));
    EXPECT_EQ(center, (IntPoint{-1, 2}));

    // A crossing polygon of that size goes to the fallback and fails there.
    Mesh mesh;
    ErrorHandler error;
    const int64_t far = 4 * reach;
    EXPECT_FALSE(triangulate(make_polygon({{0, 0}, {far, far}, {far, 0}, {0, far}}), mesh, error));
    EXPECT_EQ(error.message, "Unable to triangulate viewport polygon.");
}

TEST(ViewportFill, RepeatedVerticesSplitIntoSimpleRings) {
    const IntPoint a{0, 0};
    const auto rings = split_ring_at_repeated_vertices({a, {1, 0}, {1, 1}, a, {-1, 0}, {-1, -1}});
    // The remainder comes out before the loop cut from it.
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings[0], (IntRing{a, {-1, 0}, {-1, -1}}));
    EXPECT_EQ(rings[1], (IntRing{a, {1, 0}, {1, 1}}));
    // A spike (a loop of two points) is dropped; a ring without repeats stays whole.
    EXPECT_EQ(split_ring_at_repeated_vertices({a, {5, 5}, a, {1, 0}, {1, 1}}),
              (std::vector<IntRing>{{a, {1, 0}, {1, 1}}}));
    EXPECT_EQ(split_ring_at_repeated_vertices(square(0, 0, 1, 1)).size(), 1u);
}

TEST(ViewportRings, TrianglesGetVerticesOfTheirOwn) {
    const Polygon outline = make_polygon(square(0, 0, 100, 100), {reversed(square(25, 25, 75, 75))});
    Mesh mesh;
    ErrorHandler error;
    ASSERT_TRUE(triangulate_viewport_rings(outline, mesh.vertices, mesh.triangles, mesh.edges, error));
    EXPECT_EQ(mesh.edges.size(), 8u);
    EXPECT_EQ(mesh.vertices.size(), 8u + 3 * mesh.triangles.size());
    for (std::size_t t = 0; t < mesh.triangles.size(); t++)
        EXPECT_EQ(mesh.triangles[t], (ViewportTriangle{8 + 3 * t, 9 + 3 * t, 10 + 3 * t}));
    EXPECT_DOUBLE_EQ(mesh.area(), 7500);
    EXPECT_TRUE(mesh.closed_outline());
}

TEST(ViewportRings, ShortOutlinesKeepTheirEdgesAndSucceed) {
    Mesh mesh;
    ErrorHandler error;
    EXPECT_TRUE(triangulate_viewport_rings(make_polygon({{0, 0}, {10, 0}}), mesh.vertices, mesh.triangles, mesh.edges,
                                           error));
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(mesh.vertices.size(), 2u);
    EXPECT_EQ(mesh.edges, (std::vector<ViewportEdge>{{0, 1}, {1, 0}}));
    EXPECT_TRUE(mesh.triangles.empty());
    // An outline that cannot be triangulated reports the ring triangulation's message.
    EXPECT_FALSE(triangulate_viewport_rings(make_polygon({{0, 0}, {10, 0}, {20, 0}}), mesh.vertices, mesh.triangles,
                                            mesh.edges, error));
    EXPECT_EQ(error.message, "Triangulation rings must have nonzero area.");
}

}  // namespace
