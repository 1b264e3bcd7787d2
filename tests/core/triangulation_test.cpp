/*
 * Exercises the triangulator through its two kinds of input: flat lists of double points with ring
 * ends, and integer rings with a geometry context. Small hand-made figures pin error messages,
 * triangle counts and scales, while seeded star-shaped polygons and a large lattice are judged by
 * general properties. Those checks share helpers that compute areas in 128-bit integers, so
 * coverage of the region is compared exactly, without a tolerance. The double route must use the
 * input vertices alone, whereas the integer route may add points on ring edges and also returns
 * boundary rings. Its input vertices are expected first and in order, with added ones after them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "base/config_settings.h"
#include "geometry/cdt.h"
#include "geometry/polygon.h"
#include "geometry/triangulation.h"
#include "geometry/polygon_tree.h"

using namespace lumo;

namespace {

// ------------------------------------------------------------------------------------------------
// triangulate_rings

struct RingsErrorCase {
    const char* name;
    std::vector<DoublePoint> vertices;
    std::vector<uint64_t> ring_ends;
    const char* message;  // a message ending in ": " is a prefix
};

class RingsErrors : public ::testing::TestWithParam<RingsErrorCase> {};

TEST_P(RingsErrors, ReportOneErrorAndNoTriangles) {
    const auto& c = GetParam();
    // The output starts with a stale point, so the emptiness check proves that a failed call
    // clears it and does not merely leave it alone.
    std::vector<DoublePoint> triangles{{9, 9}};
    ErrorHandler error;
    triangulate_rings(c.vertices, c.ring_ends, triangles, error);
    EXPECT_TRUE(triangles.empty());
    EXPECT_EQ(error.level, 2);
    const std::string expected = c.message;
    // A message ending in a colon and a space is matched as a prefix only, since the detail after
    // it is not pinned. Calling rfind with position 0 can match only at the start of the string.
    if (expected.size() >= 2 && expected.substr(expected.size() - 2) == ": ") {
        EXPECT_EQ(error.message.rfind(expected, 0), 0u) << error.message;
    }
    else
        EXPECT_EQ(error.message, expected);
    EXPECT_TRUE(error.warnings.empty());
}

const double inf = INFINITY;
const std::vector<DoublePoint> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};

// The first list is taken by value, so appending to it leaves shared constants such as the square
// unchanged.
std::vector<DoublePoint> join(std::vector<DoublePoint> a, const std::vector<DoublePoint>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Several cases are shaped to get beyond an earlier complaint. DecreasingEnds finishes at 7, the
// true vertex count, so it is refused for its second ring, which would run from 5 back to 4.
// SelfIntersectingExterior has a fifth vertex that makes its shoelace sum 50; the first four
// points alone sum to 0 and would count as zero area. ClosingVertexRepeated shows that rings close
// implicitly, so repeating the first vertex at the end is a duplicate.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingsErrors,
    ::testing::Values(
        RingsErrorCase{"NoRings", square, {}, "Ring ends must terminate at the vertex count."},
        RingsErrorCase{"EndsPastVertices", square, {5}, "Ring ends must terminate at the vertex count."},
        RingsErrorCase{"EndsShort", square, {3}, "Ring ends must terminate at the vertex count."},
        RingsErrorCase{"NotFinite", {{0, 0}, {1, 0}, {inf, 1}}, {3}, "Triangulation vertices must be finite."},
        RingsErrorCase{"NaN", {{0, 0}, {1, 0}, {NAN, 1}}, {3}, "Triangulation vertices must be finite."},
        RingsErrorCase{"EmptySecondRing", {{0, 0}, {1, 0}, {0, 1}}, {3, 3},
                       "Each triangulation ring must contain at least 3 vertices."},
        RingsErrorCase{"TwoVertexRing", {{0, 0}, {1, 0}, {0, 1}, {0.1, 0.1}, {0.2, 0.1}}, {3, 5},
                       "Each triangulation ring must contain at least 3 vertices."},
        RingsErrorCase{"DecreasingEnds", join(square, {{1, 1}, {2, 1}, {1, 2}}), {5, 4, 7},
                       "Each triangulation ring must contain at least 3 vertices."},
        RingsErrorCase{"ClosingVertexRepeated", {{0, 0}, {1, 0}, {0, 1}, {0, 0}}, {4},
                       "Triangulation rings cannot contain consecutive duplicate vertices."},
        RingsErrorCase{"ConsecutiveDuplicate", {{0, 0}, {1, 0}, {1, 0}, {0, 1}}, {4},
                       "Triangulation rings cannot contain consecutive duplicate vertices."},
        RingsErrorCase{"Collinear", {{0, 0}, {1, 1}, {2, 2}}, {3}, "Triangulation rings must have nonzero area."},
        RingsErrorCase{"HoleLargerThanExterior", join({{4, 4}, {6, 4}, {6, 6}, {4, 6}}, square), {4, 8},
                       "Hole area must be smaller than the exterior area."},
        RingsErrorCase{"HoleOutsideExterior", join(square, {{20, 20}, {22, 20}, {22, 22}}), {4, 7},
                       "Hole rings must be disjoint and contained by the exterior ring."},
        RingsErrorCase{"HoleCrossingExterior", join(square, {{5, 5}, {15, 5}, {15, 6}, {5, 6}}), {4, 8},
                       "Unable to triangulate polygon: "},
        RingsErrorCase{"OverlappingHoles",
                       join(join(square, {{2, 2}, {6, 2}, {6, 6}, {2, 6}}), {{4, 4}, {8, 4}, {8, 8}, {4, 8}}),
                       {4, 8, 12},
                       "Unable to triangulate polygon: Intersecting constraint edges (4, 4)-(8, 4) and (6, 2)-(6, 6)."},
        RingsErrorCase{"SelfIntersectingExterior", {{0, 0}, {10, 10}, {10, 0}, {0, 10}, {-5, 5}}, {5},
                       "Unable to triangulate polygon: Intersecting constraint edges (10, 0)-(0, 10) and (10, 10)-(0, 0)."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The area is signed: positive when a, b, c run counter-clockwise, negative when clockwise and
// zero when collinear. Callers rely on the sign to check orientation.
double triangle_area(const DoublePoint& a, const DoublePoint& b, const DoublePoint& c) {
    return 0.5 * ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
}

// The expected area is that of the exterior minus its holes, and the triangle count is exact
// because no vertices may be added on this route.
struct RingsCase {
    const char* name;
    std::vector<DoublePoint> vertices;
    std::vector<uint64_t> ring_ends;
    std::size_t triangles;
    double area;
};

class RingsResults : public ::testing::TestWithParam<RingsCase> {};

TEST_P(RingsResults, TrianglesTileTheRegion) {
    const auto& c = GetParam();
    std::vector<DoublePoint> triangles;
    ErrorHandler error;
    triangulate_rings(c.vertices, c.ring_ends, triangles, error);
    ASSERT_EQ(error.level, 0) << error.message;
    ASSERT_EQ(triangles.size(), 3 * c.triangles);
    // Corners are looked up by exact value, so even the cases scaled by 1e120 and 1e-120 must
    // return their input coordinates unchanged.
    std::set<DoublePoint> inputs(c.vertices.begin(), c.vertices.end());
    double area = 0;
    for (std::size_t i = 0; i < triangles.size(); i += 3) {
        const double a = triangle_area(triangles[i], triangles[i + 1], triangles[i + 2]);
        EXPECT_GT(a, 0.0);
        area += a;
        for (std::size_t k = 0; k < 3; k++) EXPECT_TRUE(inputs.count(triangles[i + k])) << "corner not an input vertex";
    }
    // The ratio is compared because areas here range from about 8.4e-239 to 8.4e241, where one
    // absolute tolerance could not serve every case.
    EXPECT_NEAR(area / c.area, 1.0, 1e-12);
}

std::vector<DoublePoint> scaled(std::vector<DoublePoint> v, double s) {
    for (auto& p : v) p = {p.x * s, p.y * s};
    return v;
}

const std::vector<DoublePoint> unit_square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
// The hole is listed clockwise and removes 16 of the 100 units of area, which leaves the 84
// expected below.
const std::vector<DoublePoint> square_with_hole = join(square, {{3, 3}, {3, 7}, {7, 7}, {7, 3}});

// For separate rings the count is vertices + 2 * holes - 2, so the square with a hole gives 8 + 2
// - 2 = 8. A hole touching the exterior turns the region into one closed walk: sharing a corner
// gives 7 steps and 5 triangles, while touching an edge splits that edge, giving 8 steps and 6
// triangles. The comb has 20 vertices and 18 triangles, and its area is a 9 by 1 base plus five
// teeth of 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingsResults,
    ::testing::Values(
        RingsCase{"Square", unit_square, {4}, 2, 1.0},
        RingsCase{"ClockwiseSquare", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, {4}, 2, 1.0},
        RingsCase{"SquareWithHole", square_with_hole, {4, 8}, 8, 84.0},
        RingsCase{"HugeCoordinates", scaled(square_with_hole, 1e120), {4, 8}, 8, 84.0 * 1e240},
        RingsCase{"TinyCoordinates", scaled(square_with_hole, 1e-120), {4, 8}, 8, 84.0 * 1e-240},
        RingsCase{"HoleTouchingExteriorVertex", join(square, {{0, 0}, {4, 2}, {2, 4}}), {4, 7}, 5, 94.0},
        RingsCase{"VertexOnExteriorEdge", join(square, {{5, 0}, {6, 2}, {4, 2}}), {4, 7}, 6, 98.0},
        RingsCase{"Comb", {{0, 0}, {9, 0}, {9, 5}, {8, 5}, {8, 1}, {7, 1}, {7, 5}, {6, 5}, {6, 1}, {5, 1},
                           {5, 5}, {4, 5}, {4, 1}, {3, 1}, {3, 5}, {2, 5}, {2, 1}, {1, 1}, {1, 5}, {0, 5}},
                  {20}, 18, 29.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TriangulateRings, ExtremeCoordinatesComeBackScaled) {
    // Divided by the largest coordinate and multiplied back: close to the inputs, not necessarily exact.
    const auto vertices = scaled(square_with_hole, 3e150);
    std::vector<DoublePoint> triangles;
    ErrorHandler error;
    triangulate_rings(vertices, {4, 8}, triangles, error);
    ASSERT_EQ(triangles.size(), 24u);
    for (const auto& t : triangles) {
        double best = INFINITY;
        for (const auto& v : vertices) best = std::min(best, std::hypot(t.x - v.x, t.y - v.y));
        // The largest coordinate is 10 * 3e150 = 3e151, so this bound is a relative error of 1e-14
        // for the nearest input vertex.
        EXPECT_LE(best, 1e-14 * 3e151);
    }
    // Ordinary magnitudes are used as they are.
    const std::vector<DoublePoint> odd{{0.1, 0.3}, {1.7, 0.2}, {0.9, 1.3}};
    // The same output vector is passed again while it still holds 24 points, so the size of 3
    // checked next also shows that results replace old contents and are not appended.
    triangulate_rings(odd, {3}, triangles, error);
    ASSERT_EQ(triangles.size(), 3u);
    EXPECT_EQ(std::set<DoublePoint>(triangles.begin(), triangles.end()), std::set<DoublePoint>(odd.begin(), odd.end()));
}

// ------------------------------------------------------------------------------------------------
// Randomised polygons with holes: a star-shaped exterior around a grid of star-shaped holes, on a
// lattice of the given unit (a power of two keeps the inserted midpoints on integers).

struct RandomPolygon {
    // The last point joins back to the first without being repeated. Either winding is accepted,
    // because the checks normalise the direction themselves.
    IntRing outer;
    std::vector<IntRing> holes;
};

// Puts one vertex in each of count equal angular sectors. The fraction stays between 0.1 and 0.9,
// so before rounding neighbouring vertices are at least 0.2 of a sector apart and the angles
// advance steadily, which keeps the ring from crossing itself whatever the radii are. The standard
// leaves the algorithms of the distributions open, so a seed may give another figure with another
// standard library; tests should not depend on particular coordinates.
IntRing star_ring(std::mt19937_64& random, double cx, double cy, double r_min, double r_max, int count, int64_t unit,
                  bool clockwise) {
    std::uniform_real_distribution<double> fraction(0.1, 0.9), radius(r_min, r_max);
    IntRing ring;
    for (int i = 0; i < count; i++) {
        const double angle = (i + fraction(random)) * 2 * M_PI / count * (clockwise ? -1 : 1);
        const double r = radius(random);
        // Rounding comes before the multiplication, so every coordinate is a whole multiple of
        // unit. Rounding afterwards would lose the factors of two that midpoint splitting depends
        // on.
        ring.push_back({std::llround(cx + r * std::cos(angle)) * unit, std::llround(cy + r * std::sin(angle)) * unit});
    }
    return ring;
}

// The hole grid spans -0.55 R to 0.55 R, so its corners lie about 0.778 R from the centre, inside
// the smallest outer radius of 0.8 R. With holes present, outer_count must be large enough that
// the chords between outer vertices do not cut into the grid.
RandomPolygon random_polygon(uint64_t seed, int outer_count, int grid, int hole_count, int64_t unit) {
    std::mt19937_64 random(seed);
    RandomPolygon p;
    const double R = 1e6;
    p.outer = star_ring(random, 0, 0, 0.8 * R, R, outer_count, unit, false);
    // With a grid of 0 the divisor stays 1 and the loops below add no holes.
    const double side = 1.1 * R / std::max(grid, 1);
    for (int i = 0; i < grid; i++) {
        for (int j = 0; j < grid; j++) {
            const double cx = -0.55 * R + (i + 0.5) * side, cy = -0.55 * R + (j + 0.5) * side;
            // A hole reaches at most 0.45 of a cell from its centre, which leaves about a tenth of
            // a cell between neighbours. The winding alternates like a chessboard, so both
            // directions are fed to the triangulator.
            p.holes.push_back(star_ring(random, cx, cy, 0.2 * side, 0.45 * side, hole_count, unit, (i + j) % 2 == 0));
        }
    }
    return p;
}

// Returns twice the signed area, which avoids halving and stays an integer. Coordinates reach
// about 6.6e10 with the 65536 unit, so one product can be near 4.3e21, beyond the 9.2e18 limit of
// 64 bits; hence the widening before each multiplication.
__int128 ring_area2(const IntRing& ring) {
    __int128 a = 0;
    for (std::size_t i = 0; i < ring.size(); i++) {
        const auto& p = ring[i];
        const auto& q = ring[(i + 1) % ring.size()];
        a += static_cast<__int128>(p.x) * q.y - static_cast<__int128>(q.x) * p.y;
    }
    return a;
}

// Also twice the signed area, and zero exactly when the points are collinear. The differences are
// taken in 64 bits before widening, so they must fit there.
__int128 triangle_area2(const IntPoint& a, const IntPoint& b, const IntPoint& c) {
    return static_cast<__int128>(b.x - a.x) * (c.y - a.y) - static_cast<__int128>(b.y - a.y) * (c.x - a.x);
}

// The conversion is exact for magnitudes up to 2^53, far above the coordinates used here, so the
// in-circle checks see the true points.
DoublePoint to_double(const IntPoint& p) { return {double(p.x), double(p.y)}; }

// Absolute ring areas are used, so winding does not matter. The result equals the region only if
// the holes lie inside the outer ring and do not overlap.
__int128 region_area2(const RandomPolygon& p) {
    __int128 area = ring_area2(p.outer);
    if (area < 0) area = -area;
    for (const auto& h : p.holes) area -= ring_area2(h) < 0 ? -ring_area2(h) : ring_area2(h);
    return area;
}

// Checks a triangulation of the polygon: counter-clockwise triangles tiling the region exactly, every
// ring edge covered by boundary edges, interior edges locally Delaunay and boundary rings tracing every
// boundary edge once.
void check_polygon_triangulation(const RandomPolygon& polygon, const Triangulation& result) {
    const auto& v = result.vertices;
    ASSERT_FALSE(result.triangles.empty());
    __int128 area = 0;
    std::map<std::pair<uint64_t, uint64_t>, std::size_t> directed;  // edge -> triangle
    for (std::size_t t = 0; t < result.triangles.size(); t++) {
        const auto& tr = result.triangles[t];
        const __int128 a = triangle_area2(v[tr[0]], v[tr[1]], v[tr[2]]);
        ASSERT_GT(a, 0) << "triangle " << t << " is not counter-clockwise";
        area += a;
        // Two counter-clockwise triangles sharing an edge traverse it in opposite directions. A
        // failed insertion therefore means that two triangles lie on the same side of one edge.
        for (int k = 0; k < 3; k++) ASSERT_TRUE(directed.emplace(std::make_pair(tr[k], tr[(k + 1) % 3]), t).second);
    }
    EXPECT_TRUE(area == region_area2(polygon)) << "area of the triangles differs from the region's";

    std::multiset<std::pair<uint64_t, uint64_t>> boundary_edges;
    std::map<uint64_t, std::vector<uint64_t>> boundary_adjacency;
    for (const auto& [e, t] : directed) {
        // An edge whose reverse is absent has a triangle on one side only, which makes it part of
        // the boundary.
        const auto twin = directed.find({e.second, e.first});
        if (twin == directed.end()) {
            boundary_edges.insert(e);
            boundary_adjacency[e.first].push_back(e.second);
            continue;
        }
        const auto& tr = result.triangles[t];
        const auto& uu = result.triangles[twin->second];
        // Subtracting the two shared ends from the sum of the neighbour's corners leaves its third
        // corner: for corners 4, 7, 9 and edge 4-7 the result is 9.
        uint64_t d = uu[0] + uu[1] + uu[2] - e.first - e.second;
        // Zero is allowed because four cocircular points have two equally valid diagonals. Each
        // interior edge is tested twice, once from the triangle on either side.
        EXPECT_LE(cdt::in_circle(to_double(v[tr[0]]), to_double(v[tr[1]]), to_double(v[tr[2]]), to_double(v[d])), 0)
            << "interior edge " << e.first << "-" << e.second << " is not locally Delaunay";
    }

    // Every ring edge is a chain of collinear boundary edges.
    std::map<IntPoint, uint64_t> index;
    for (uint64_t i = 0; i < v.size(); i++) index.emplace(v[i], i);
    // Walks from a to b along outgoing boundary edges, since an original edge may have been split
    // into several. A failed assertion leaves only this lambda, so the remaining rings are still
    // checked.
    auto check_ring = [&](const IntRing& ring) {
        for (std::size_t i = 0; i < ring.size(); i++) {
            const IntPoint a = ring[i], b = ring[(i + 1) % ring.size()];
            uint64_t at = index.at(a);
            const uint64_t end = index.at(b);
            std::size_t segments = 0;
            while (at != end && segments < 1000) {
                uint64_t step = UINT64_MAX;
                for (uint64_t w : boundary_adjacency[at]) {
                    // The test for lying on the line is exact, so an added vertex must sit
                    // precisely on the original edge. That is why the polygons passed here need
                    // edges whose midpoints survive rounding.
                    if (triangle_area2(a, b, v[w]) != 0) continue;
                    // Requiring the distance to b to shrink keeps the walk from going backwards or
                    // past the end to a farther collinear point.
                    if (std::abs(v[w].x - b.x) + std::abs(v[w].y - b.y) < std::abs(v[at].x - b.x) + std::abs(v[at].y - b.y)) step = w;
                }
                ASSERT_NE(step, UINT64_MAX) << "ring edge is not covered";
                at = step;
                segments++;
            }
        }
    };
    // Boundary edges run with the region on the left: the exterior counter-clockwise.
    IntRing outer = polygon.outer;
    if (ring_area2(outer) < 0) std::reverse(outer.begin(), outer.end());
    check_ring(outer);
    for (IntRing hole : polygon.holes) {
        // Only outgoing directions are stored, so a hole walked counter-clockwise would find no
        // boundary edge leading towards its next vertex.
        if (ring_area2(hole) > 0) std::reverse(hole.begin(), hole.end());
        check_ring(hole);
    }

    // Multisets keep repeats, so an edge traced twice differs from the expected boundary just as a
    // missing one does.
    std::multiset<std::pair<uint64_t, uint64_t>> traced;
    int counter_clockwise = 0, clockwise = 0;
    for (const auto& ring : result.boundary) {
        IntRing points;
        for (std::size_t i = 0; i < ring.size(); i++) {
            traced.insert({ring[i], ring[(i + 1) % ring.size()]});
            points.push_back(v[ring[i]]);
        }
        (ring_area2(points) > 0 ? counter_clockwise : clockwise)++;
    }
    EXPECT_EQ(traced, boundary_edges);
    // One counter-clockwise ring and one clockwise ring per hole holds for holes that touch
    // neither each other nor the exterior. Touching figures need a separate check.
    EXPECT_EQ(counter_clockwise, 1);
    EXPECT_EQ(clockwise, static_cast<int>(polygon.holes.size()));
}

struct RandomCase {
    const char* name;
    uint64_t seed;
    // grid is the number of holes along each side and hole_count is the number of vertices in each
    // hole. ManyHoles thus has 12 * 12 = 144 holes of 16 vertices.
    int outer_count, grid, hole_count;
};

class RandomPolygons : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomPolygons, ConformingTriangulation) {
    GeometryContext context;
    const auto& c = GetParam();
    // A unit of 2^16 lets an edge be halved sixteen times with its midpoints still on integers,
    // which the exact collinearity check depends on.
    const RandomPolygon polygon = random_polygon(c.seed, c.outer_count, c.grid, c.hole_count, 1 << 16);
    const Triangulation result = triangulate_polygon_rings(polygon.outer, polygon.holes, context);
    check_polygon_triangulation(polygon, result);
    // Input vertices come back exactly, in order.
    std::size_t i = 0;
    for (const auto& p : polygon.outer) EXPECT_EQ(result.vertices[i++], p);
    for (const auto& h : polygon.holes)
        for (const auto& p : h) EXPECT_EQ(result.vertices[i++], p);
}

TEST_P(RandomPolygons, ConstrainedTriangulation) {
    const auto& c = GetParam();
    // A unit of 1 is enough because this route inserts no midpoints.
    const RandomPolygon polygon = random_polygon(c.seed, c.outer_count, c.grid, c.hole_count, 1);
    std::vector<DoublePoint> vertices;
    std::vector<uint64_t> ends;
    for (const auto& p : polygon.outer) vertices.push_back(to_double(p));
    // Each entry is the running vertex count after a ring, so it is an exclusive end and the last
    // one equals the total.
    ends.push_back(vertices.size());
    for (const auto& h : polygon.holes) {
        for (const auto& p : h) vertices.push_back(to_double(p));
        ends.push_back(vertices.size());
    }
    std::vector<DoublePoint> corners;
    ErrorHandler error;
    triangulate_rings(vertices, ends, corners, error);
    ASSERT_EQ(error.level, 0) << error.message;
    // Rebuild an indexed triangulation: no vertex may have been added.
    Triangulation indexed;
    std::map<IntPoint, uint64_t> index;
    // The size is read before the insertion, so distinct points are numbered from 0 without gaps.
    // A repeated point would keep its first number.
    for (const auto& p : polygon.outer) index.emplace(p, index.size());
    for (const auto& h : polygon.holes)
        for (const auto& p : h) index.emplace(p, index.size());
    indexed.vertices.resize(index.size());
    for (const auto& [p, i] : index) indexed.vertices[i] = p;
    for (std::size_t k = 0; k < corners.size(); k += 3) {
        std::array<uint64_t, 3> t;
        for (int j = 0; j < 3; j++) {
            // The casts truncate, so the comparison on the next line is what rejects a corner that
            // is not on an integer.
            const IntPoint p{int64_t(corners[k + j].x), int64_t(corners[k + j].y)};
            ASSERT_EQ(to_double(p), corners[k + j]);
            ASSERT_TRUE(index.count(p)) << "added vertex";
            t[j] = index.at(p);
        }
        indexed.triangles.push_back(t);
    }
    // Ring edges must be single triangle edges.
    std::set<std::pair<uint64_t, uint64_t>> edges;
    for (const auto& t : indexed.triangles)
        for (int j = 0; j < 3; j++) edges.insert({t[j], t[(j + 1) % 3]});
    auto check_ring = [&](const IntRing& ring) {
        for (std::size_t i = 0; i < ring.size(); i++) {
            const uint64_t a = index.at(ring[i]), b = index.at(ring[(i + 1) % ring.size()]);
            // Exactly one direction must exist, because the region lies on only one side of a ring
            // edge. A count of 2 would mean that triangles also cover the other side.
            EXPECT_TRUE(edges.count({a, b}) + edges.count({b, a}) == 1) << "ring edge missing";
        }
    };
    check_ring(polygon.outer);
    for (const auto& h : polygon.holes) check_ring(h);
    // Same region checks as the conforming mode; boundary rings are not produced here.
    __int128 area = 0;
    for (const auto& t : indexed.triangles) {
        const __int128 a = triangle_area2(indexed.vertices[t[0]], indexed.vertices[t[1]], indexed.vertices[t[2]]);
        ASSERT_GT(a, 0);
        area += a;
    }
    EXPECT_TRUE(area == region_area2(polygon));
    // Maps each directed edge to the third corner of its triangle, so looking up the reversed edge
    // yields the neighbour's far corner directly.
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> opposite;
    for (const auto& t : indexed.triangles)
        for (int j = 0; j < 3; j++) opposite[{t[j], t[(j + 1) % 3]}] = t[(j + 2) % 3];
    for (const auto& [e, c3] : opposite) {
        const auto twin = opposite.find({e.second, e.first});
        if (twin == opposite.end()) continue;
        // The edge followed by its opposite corner is a rotation of the stored triangle and so
        // stays counter-clockwise, as the sign of the in-circle test requires.
        EXPECT_LE(cdt::in_circle(to_double(indexed.vertices[e.first]), to_double(indexed.vertices[e.second]),
                                 to_double(indexed.vertices[c3]), to_double(indexed.vertices[twin->second])),
                  0);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomPolygons,
                         ::testing::Values(RandomCase{"Triangle", 1, 3, 0, 0}, RandomCase{"NoHoles", 2, 200, 0, 0},
                                           RandomCase{"OneHole", 3, 40, 1, 12}, RandomCase{"FewHoles", 4, 100, 3, 8},
                                           RandomCase{"ManyHoles", 5, 300, 12, 16},
                                           RandomCase{"ThinSpikes", 6, 2000, 4, 300}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Roughly 1e5 vertices (timed against a peer in bench/run.py).
TEST(TriangulationSize, HundredThousandVertices) {
    GeometryContext context;
    // Gives 4000 outer vertices and 48 * 48 = 2304 holes of 42 vertices, 100768 in total. The
    // figure does not depend on the random draws.
    const RandomPolygon polygon = random_polygon(99, 4000, 48, 42, 1 << 16);
    std::size_t count = polygon.outer.size();
    for (const auto& h : polygon.holes) count += h.size();
    ASSERT_GE(count, 100000u);

    const Triangulation result = triangulate_polygon_rings(polygon.outer, polygon.holes, context);
    // Only a lower bound is possible here, since splitting edges adds vertices and triangles.
    EXPECT_GE(result.triangles.size(), count);
    EXPECT_EQ(result.boundary.size(), polygon.holes.size() + 1);

    std::vector<DoublePoint> vertices;
    std::vector<uint64_t> ends;
    for (const auto& p : polygon.outer) vertices.push_back(to_double(p));
    ends.push_back(vertices.size());
    for (const auto& h : polygon.holes) {
        for (const auto& p : h) vertices.push_back(to_double(p));
        ends.push_back(vertices.size());
    }
    std::vector<DoublePoint> corners;
    ErrorHandler error;
    triangulate_rings(vertices, ends, corners, error);
    EXPECT_EQ(error.level, 0) << error.message;
    // A region with h holes and n vertices has n + 2h - 2 triangles when no vertex is added.
    EXPECT_EQ(corners.size() / 3, count + 2 * polygon.holes.size() - 2);
}

// Counter-clockwise by default, starting at the low corner; reversing also moves the starting
// vertex to (lo, hi).
IntRing int_square(int64_t lo, int64_t hi, bool clockwise = false) {
    IntRing r{{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
    if (clockwise) std::reverse(r.begin(), r.end());
    return r;
}

// A lattice of square holes: every group of four hole corners is cocircular, so most in-circle tests
// are exact degeneracies.
TEST(TriangulationSize, LatticeOfSquareHoles) {
    GeometryContext context;
    // This makes 24964 holes and, with the outer square, 99860 input vertices.
    const int n = 158;  // n * n holes of 4 vertices
    RandomPolygon polygon{int_square(0, 1000 * n), {}};
    // Holes are 600 wide with gaps of 400 and are listed clockwise. The corners (800, 800), (1200,
    // 800), (1200, 1200) and (800, 1200) show one of the cocircular groups.
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            polygon.holes.push_back({{1000 * i + 200, 1000 * j + 200}, {1000 * i + 200, 1000 * j + 800},
                                     {1000 * i + 800, 1000 * j + 800}, {1000 * i + 800, 1000 * j + 200}});
    const Triangulation result = triangulate_polygon_rings(polygon.outer, polygon.holes, context);
    // All ring edges are parallel to an axis, so a rounded midpoint still lies exactly on its edge
    // and the collinearity check applies without a power-of-two unit.
    check_polygon_triangulation(polygon, result);
}

// ------------------------------------------------------------------------------------------------
// triangulate_polygon_rings and triangulate_polygon_node

TEST(TriangulatePolygon, SquareKeepsItsVertices) {
    GeometryContext context;
    const IntRing outer = int_square(-500, 700);
    const Triangulation t = triangulate_polygon_rings(outer, {}, context);
    // Equality with the input shows that no vertex was added and that the order was kept.
    EXPECT_EQ(t.vertices, outer);
    EXPECT_EQ(t.triangles.size(), 2u);
    ASSERT_EQ(t.boundary.size(), 1u);
    EXPECT_EQ(t.boundary[0].size(), 4u);
    // The expected value is written as the same division, 0.001 over the grid, so the doubles can
    // be compared for exact equality.
    EXPECT_EQ(t.scale, 0.001 / 100);
}

TEST(TriangulatePolygon, SquareWithHoleHasTwoBoundaryRings) {
    GeometryContext context;
    const RandomPolygon p{int_square(0, 1000), {int_square(300, 700, true)}};
    const Triangulation t = triangulate_polygon_rings(p.outer, p.holes, context);
    EXPECT_EQ(t.triangles.size(), 8u);
    ASSERT_EQ(t.boundary.size(), 2u);
    check_polygon_triangulation(p, t);
}

TEST(TriangulatePolygon, OfAPolygonObject) {
    GeometryContext context;
    Polygon polygon(int_square(0, 10000), {int_square(3000, 7000)}, context);
    // The polygon must normalise successfully first. The later check uses the rings as they stand
    // after this call, not the literals above.
    ASSERT_TRUE(polygon.normalize(context));
    const Triangulation t = triangulate_polygon(polygon, context);
    EXPECT_EQ(t.scale, 0.001 / 100);
    EXPECT_EQ(t.vertices.size(), 8u);
    EXPECT_EQ(t.triangles.size(), 8u);
    check_polygon_triangulation({polygon.vertices, polygon.holes}, t);
    // Fewer than 3 distinct points: an empty result, no report.
    const Triangulation empty = triangulate_polygon(Polygon(IntRing{{0, 0}, {100, 100}}, context), context);
    EXPECT_TRUE(empty.vertices.empty() && empty.triangles.empty() && empty.boundary.empty());
}

TEST(TriangulatePolygon, ScaleFollowsTheGrid) {
    GeometryContext context;
    const int64_t saved = context.grid;
    context.grid = 40;
    // The result is checked after the grid has been put back, so its scale must have been fixed
    // during the call: 0.001 / 40, not 0.001 / 100.
    const Triangulation t = triangulate_polygon_rings(int_square(0, 400), {}, context);
    context.grid = saved;
    EXPECT_EQ(t.scale, 0.001 / 40);
}

struct DegenerateCase {
    const char* name;
    IntRing outer;
};

class DegeneratePolygons : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(DegeneratePolygons, GiveAnEmptyResult) {
    GeometryContext context;
    const Triangulation t = triangulate_polygon_rings(GetParam().outer, {}, context);
    EXPECT_TRUE(t.vertices.empty());
    EXPECT_TRUE(t.triangles.empty());
    EXPECT_TRUE(t.boundary.empty());
    // The scale is set even when there is nothing to triangulate.
    EXPECT_EQ(t.scale, 0.001 / 100);
}

// TwoDistinct has four entries but only two different points, so counting entries would not catch
// it. In SelfCrossing the edge (0, 0)-(40, 20) crosses (40, 0)-(0, 40), and the result is empty
// rather than partial.
INSTANTIATE_TEST_SUITE_P(Cases, DegeneratePolygons,
                         ::testing::Values(DegenerateCase{"Empty", {}}, DegenerateCase{"OnePoint", {{1, 1}}},
                                           DegenerateCase{"TwoDistinct", {{0, 0}, {5, 5}, {0, 0}, {5, 5}}},
                                           DegenerateCase{"Collinear", {{0, 0}, {5, 5}, {10, 10}}},
                                           DegenerateCase{"SelfCrossing", {{0, 0}, {40, 20}, {40, 0}, {0, 40}}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A ring edge that is not a Delaunay edge is split at its midpoint; the added vertex is rounded to
// database units, halves away from zero.
struct MidpointCase {
    const char* name;
    int64_t sign;  // mirrors the figure
    int64_t right; // x of the split edge's right end
    IntPoint added;
};

class MidpointSplits : public ::testing::TestWithParam<MidpointCase> {};

TEST_P(MidpointSplits, AddVerticesOnDatabaseUnits) {
    GeometryContext context;
    const auto& c = GetParam();
    const int64_t s = c.sign;
    // Negating both coordinates is a half turn, not a reflection, so the rings keep their winding.
    auto mirror = [s](IntRing r) {
        for (auto& p : r) p = {p.x * s, p.y * s};
        return r;
    };
    // The edge (40, 50)-(right, 50) of the lower hole separates the lower hole's apex (50, 1) from the
    // upper hole's apex (50, 51): no empty circle passes through its ends.
    const IntRing outer = mirror(int_square(0, 100));
    const std::vector<IntRing> holes{mirror({{40, 50}, {50, 1}, {c.right, 50}}), mirror({{50, 51}, {40, 90}, {60, 90}})};
    const Triangulation t = triangulate_polygon_rings(outer, holes, context);
    ASSERT_FALSE(t.triangles.empty());
    ASSERT_GT(t.vertices.size(), 10u);
    // The input has 4 + 3 + 3 = 10 vertices and added ones follow them, so index 10 is the first
    // midpoint.
    EXPECT_EQ(t.vertices[10], c.added);
    EXPECT_EQ(t.boundary.size(), 3u);
}

// The split edge starts at x = 40. A right end of 60 gives 50 exactly, 61 gives 50.5 and rounds to
// 51, and the turned figure gives -50.5 and rounds to -51, which separates rounding away from zero
// from rounding upwards.
INSTANTIATE_TEST_SUITE_P(Cases, MidpointSplits,
                         ::testing::Values(MidpointCase{"Exact", 1, 60, {50, 50}},
                                           MidpointCase{"HalfUp", 1, 61, {51, 50}},
                                           MidpointCase{"HalfDown", -1, 61, {-51, -50}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Where the boundary touches itself at a vertex, the rings still trace every boundary edge once.
TEST(TriangulatePolygon, BoundaryTouchingItself) {
    GeometryContext context;
    struct Case {
        IntRing outer;
        std::vector<IntRing> holes;
        // Boundary edges after contacts are resolved. A hole sharing a corner leaves 4 + 3 = 7,
        // but a hole vertex on an exterior edge splits that edge, giving 5 + 3 = 8.
        std::size_t edges;
    };
    const std::vector<Case> cases{
        // A hole touching the exterior at a corner.
        {int_square(0, 40), {{{0, 0}, {10, 20}, {20, 10}}}, 7},
        // Two squares joined at a corner by a ring passing that corner twice.
        {{{0, 0}, {20, 0}, {20, 20}, {40, 20}, {40, 40}, {20, 40}, {20, 20}, {0, 20}}, {}, 8},
        // A hole vertex on an exterior edge.
        {int_square(0, 40), {{{20, 0}, {25, 10}, {15, 10}}}, 8},
        // Two holes touching each other at one vertex.
        {int_square(0, 100), {{{20, 20}, {20, 50}, {50, 50}}, {{50, 50}, {80, 80}, {80, 50}}}, 10},
    };
    for (const auto& c : cases) {
        const Triangulation t = triangulate_polygon_rings(c.outer, c.holes, context);
        ASSERT_FALSE(t.triangles.empty());
        // At a contact point several boundary edges leave the same vertex, so the rings can be
        // joined in more than one way. The edges are therefore compared as a whole, and the number
        // of rings is not fixed.
        std::multiset<std::pair<uint64_t, uint64_t>> boundary, traced;
        std::set<std::pair<uint64_t, uint64_t>> directed;
        for (const auto& tr : t.triangles)
            for (int k = 0; k < 3; k++) directed.insert({tr[k], tr[(k + 1) % 3]});
        for (const auto& e : directed)
            if (!directed.count({e.second, e.first})) boundary.insert(e);
        for (const auto& ring : t.boundary)
            for (std::size_t i = 0; i < ring.size(); i++) traced.insert({ring[i], ring[(i + 1) % ring.size()]});
        EXPECT_EQ(boundary.size(), c.edges);
        EXPECT_EQ(traced, boundary);
        // Every ring is closed, turning only along boundary edges.
        for (const auto& ring : t.boundary) EXPECT_GE(ring.size(), 3u);
    }
}

TEST(TriangulatePolygonNode, UsesTheOuterRingAndHoleRingsInOrder) {
    GeometryContext context;
    PolygonTreeNode node;
    node.outer = int_square(0, 1000);
    // Holes are pushed at the front: list order is the reverse of insertion.
    node.holes.push_front({int_square(600, 800, true), {}});
    node.holes.push_front({int_square(100, 500, true), {}});
    // The front hole is now the 100 to 500 square, the last one pushed, and the island is placed
    // inside it.
    node.holes.front().islands.push_front({int_square(200, 300), {}});
    const Triangulation from_node = triangulate_polygon_node(node, context);
    const Triangulation from_rings =
        triangulate_polygon_rings(int_square(0, 1000), {int_square(100, 500, true), int_square(600, 800, true)}, context);
    // Exact equality, including order, requires the node's holes to be read from front to back,
    // matching the 100 to 500 hole listed first in the direct call.
    EXPECT_EQ(from_node.vertices, from_rings.vertices);
    EXPECT_EQ(from_node.triangles, from_rings.triangles);
    EXPECT_EQ(from_node.boundary, from_rings.boundary);
    // Three squares give 12 vertices; reading the island would make 16.
    EXPECT_EQ(from_node.vertices.size(), 12u);  // the island is not read
    EXPECT_EQ(node.holes.front().islands.front().outer, int_square(200, 300));
}

}  // namespace
