/*
 * Tests the geometric predicates and the constrained Delaunay triangulation built on points and
 * edges. The predicates are first compared with exact rational arithmetic, because the later
 * checks use orientation and in_circle themselves to judge triangles, hulls and covered edges. The
 * triangulation tests insert the vertices, then any constraint edges, then erase the unwanted
 * triangles, and only after that inspect the result. Inputs are chosen to be awkward: collinear,
 * cocircular, duplicated, or so large or small that plain double products leave their range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include <boost/multiprecision/cpp_int.hpp>

#include "geometry/cdt.h"

using namespace lumo;
using namespace lumo::cdt;

namespace {

using Rational = boost::multiprecision::cpp_rational;

// Converts a finite double without rounding. frexp gives a fraction with at most 53 significant
// bits, so scaling it by 2^53 yields an integer m, and the value is m * 2^(e - 53). For 1.0 the
// fraction is 0.5 and e is 1, so m is 2^52 and the remaining exponent is -52.
Rational exact(double v) {
    int e = 0;
    const double f = std::frexp(v, &e);
    const boost::multiprecision::cpp_int m(static_cast<int64_t>(std::ldexp(f, 53)));
    e -= 53;
    if (e >= 0) return Rational(m << e);
    // A negative exponent becomes a power-of-two denominator, which keeps the fraction exact.
    return Rational(m, boost::multiprecision::cpp_int(1) << -e);
}

// Sign of the cross product of a - c and b - c: 1 when a, b, c turn counterclockwise, -1 when
// clockwise, 0 when collinear.
int reference_orientation(const DoublePoint& a, const DoublePoint& b, const DoublePoint& c) {
    const Rational det = (exact(a.x) - exact(c.x)) * (exact(b.y) - exact(c.y)) -
                         (exact(a.y) - exact(c.y)) * (exact(b.x) - exact(c.x));
    return det > 0 ? 1 : (det < 0 ? -1 : 0);
}

// The in-circle determinant with d moved to the origin. For counterclockwise a, b, c it is
// positive when d lies inside their circle, and the sign flips if they run clockwise. With (0, 0),
// (1, 0), (1, 1) and d at (0.5, 0.5) it comes to 0.5, so the result is 1.
int reference_in_circle(const DoublePoint& a, const DoublePoint& b, const DoublePoint& c, const DoublePoint& d) {
    const Rational adx = exact(a.x) - exact(d.x), ady = exact(a.y) - exact(d.y);
    const Rational bdx = exact(b.x) - exact(d.x), bdy = exact(b.y) - exact(d.y);
    const Rational cdx = exact(c.x) - exact(d.x), cdy = exact(c.y) - exact(d.y);
    const Rational det = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) +
                         (bdx * bdx + bdy * bdy) * (cdx * ady - adx * cdy) +
                         (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
    return det > 0 ? 1 : (det < 0 ? -1 : 0);
}

// Nearly degenerate configurations at the given magnitude: points on a line or a circle, nudged by a
// few units in the last place.
struct PredicateCase {
    const char* name;
    double magnitude;
};

class Predicates : public ::testing::TestWithParam<PredicateCase> {};

TEST_P(Predicates, AgreeWithExactRationals) {
    const double s = GetParam().magnitude;
    // The fixed seed lets a failing trial number be reproduced with the same standard library.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> nudge(-3, 3);
    // Draws one count for steps up and another for steps down. Zero and negative counts take no
    // step, so the value moves by at most three units either way and may stay put.
    auto jitter = [&](double v) {
        for (int k = nudge(random); k > 0; k--) v = std::nextafter(v, HUGE_VAL);
        for (int k = nudge(random); k > 0; k--) v = std::nextafter(v, -HUGE_VAL);
        return v;
    };
    int zeros = 0;
    for (int trial = 0; trial < 400; trial++) {
        // Collinear points on a dyadic lattice (exactly representable), nudged on odd trials.
        const double step = std::ldexp(1.0, std::ilogb(s) - 20);
        auto lattice = [&] { return std::floor(unit(random) * (1 << 19)); };
        const double ax = lattice(), ay = lattice(), bx = lattice(), by = lattice();
        // k is a whole number from -4 to 3, so c stays exactly on the line through a and b. With 0
        // or 1 it coincides with a or b.
        const double k = std::floor(unit(random) * 4);
        const DoublePoint a{ax * step, ay * step}, b{bx * step, by * step};
        DoublePoint c{(ax + k * (bx - ax)) * step, (ay + k * (by - ay)) * step};
        if (trial % 2) c = {jitter(c.x), jitter(c.y)};
        const int o = orientation(a, b, c);
        EXPECT_EQ(o, reference_orientation(a, b, c)) << trial;
        // Swapping two points must reverse the sign exactly, and a zero must stay zero.
        EXPECT_EQ(orientation(b, a, c), -o);
        zeros += o == 0;

        // Four points on a circle through lattice-like values, and a nudged fourth.
        const double r = s * 0.5;
        // These are scaled 3-4-5 points in counterclockwise order. Rounding may already put them
        // slightly off the circle, so the expected sign comes from the rationals and is not
        // assumed to be 0.
        const DoublePoint p{r * 0.6, r * 0.8}, q{-r * 0.8, r * 0.6}, u{-r * 0.6, -r * 0.8};
        DoublePoint w{r * 0.8, -r * 0.6};
        if (trial % 3) w = {jitter(w.x), jitter(w.y)};
        EXPECT_EQ(in_circle(p, q, u, w), reference_in_circle(p, q, u, w)) << trial;
        const DoublePoint d{unit(random) * s, unit(random) * s};
        // The in-circle sign has its usual meaning only for a counterclockwise triangle, so other
        // random choices of d are passed over.
        if (orientation(a, b, d) > 0) {
            EXPECT_EQ(in_circle(a, b, d, c), reference_in_circle(a, b, d, c)) << trial;
        }
    }
    EXPECT_GT(zeros, 0);  // some points were exactly collinear
}

// At 1e250 the product of two coordinates overflows a double and at 1e-250 it underflows to zero,
// so a plain determinant would lose the sign there.
INSTANTIATE_TEST_SUITE_P(Magnitudes, Predicates,
                         ::testing::Values(PredicateCase{"Unit", 1.0}, PredicateCase{"Large", 1e9},
                                           PredicateCase{"Huge", 1e250}, PredicateCase{"Tiny", 1e-250},
                                           PredicateCase{"Subnormal", 1e-305}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Predicates, MixedMagnitudesAndExactDegeneracy) {
    EXPECT_EQ(orientation({0, 0}, {1, 1}, {2, 2}), 0);
    EXPECT_EQ(orientation({0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}),
              reference_orientation({0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}));
    // The exact determinant is about 1e-600 and positive, but computed in doubles it would
    // underflow to 0.
    EXPECT_EQ(orientation({1e-300, 0}, {1e300, 1e-300}, {0, 0}), reference_orientation({1e-300, 0}, {1e300, 1e-300}, {0, 0}));
    // The fourth corner of the square lies exactly on the circle, the centre inside it and (2, 2)
    // outside, giving 0, 1 and -1.
    EXPECT_EQ(in_circle({0, 0}, {1, 0}, {1, 1}, {0, 1}), 0);
    EXPECT_EQ(in_circle({0, 0}, {1, 0}, {1, 1}, {0.5, 0.5}), 1);
    EXPECT_EQ(in_circle({0, 0}, {1, 0}, {1, 1}, {2, 2}), -1);
    const DoublePoint far{1e300, -1e300};
    EXPECT_EQ(in_circle({0, 0}, {1e-300, 0}, {0, 1e-300}, far), reference_in_circle({0, 0}, {1e-300, 0}, {0, 1e-300}, far));
}

// Structural and Delaunay checks of a finished triangulation.
void check_triangulation(const Triangulator& t, bool all_delaunay) {
    // The ASSERT macros return only from this helper, so a calling test goes on after a failure
    // here.
    const auto& p = t.points();
    const auto& tris = t.triangles();
    for (std::size_t i = 0; i < tris.size(); i++) {
        const auto& tr = tris[i];
        ASSERT_GT(orientation(p[tr.v[0]], p[tr.v[1]], p[tr.v[2]]), 0) << "triangle " << i;
        for (int k = 0; k < 3; k++) {
            // n[k] is the triangle across the edge from v[k] to v[k + 1], or NONE where there is
            // none.
            const uint32_t u = tr.n[k];
            if (u == NONE) continue;
            const auto& uu = tris[u];
            const uint32_t a = tr.v[k], b = tr.v[(k + 1) % 3];
            // Both triangles run counterclockwise, so the neighbour must hold the shared edge
            // reversed, from b to a. Its link at that edge must lead back to this triangle.
            int j = 0;
            while (j < 3 && !(uu.v[j] == b && uu.v[(j + 1) % 3] == a)) j++;
            ASSERT_LT(j, 3) << "neighbour " << u << " of " << i << " lacks the shared edge";
            ASSERT_EQ(uu.n[j], i);
            // A constraint may force an edge that is not Delaunay, so such edges are exempt unless
            // the caller wants them all tested.
            if (!all_delaunay && t.constraint_count(a, b) > 0) continue;
            const uint32_t d = uu.v[(j + 2) % 3];
            // Zero is allowed because four cocircular points can be split along either diagonal.
            // Testing the opposite vertex across each edge is enough to establish the Delaunay
            // property for the whole triangulation.
            EXPECT_LE(in_circle(p[tr.v[0]], p[tr.v[1]], p[tr.v[2]], p[d]), 0) << "edge " << a << "-" << b;
        }
    }
}

// Twice the signed area of the convex hull (monotone chain).
long double hull_area2(std::vector<DoublePoint> pts) {
    std::sort(pts.begin(), pts.end());
    std::vector<DoublePoint> hull;
    for (int pass = 0; pass < 2; pass++) {
        // The first pass builds the lower chain and the second, over the reversed points, the
        // upper one. base keeps the second pass from popping points of the first.
        const std::size_t base = hull.size();
        for (const auto& q : pts) {
            while (hull.size() >= base + 2 && orientation(hull[hull.size() - 2], hull.back(), q) <= 0) hull.pop_back();
            hull.push_back(q);
        }
        // The last point of each chain is the first of the other, so it is dropped to avoid
        // listing it twice.
        hull.pop_back();
        std::reverse(pts.begin(), pts.end());
    }
    long double area = 0;
    for (std::size_t i = 0; i < hull.size(); i++) {
        const auto& a = hull[i];
        const auto& b = hull[(i + 1) % hull.size()];
        // The huge points reach about 1e285 and their products about 1e570, beyond a double, so
        // this relies on a long double with a wider range.
        area += (long double)a.x * b.y - (long double)b.x * a.y;
    }
    return area;
}

struct PointSetCase {
    const char* name;
    // A plain function pointer, so the table can hold named functions and lambdas without
    // captures.
    std::vector<DoublePoint> (*make)();
};

std::vector<DoublePoint> uniform_points() {
    std::mt19937_64 random(11);
    std::uniform_int_distribution<int> coordinate(-100000, 100000);
    // The set discards repeated points. The hull test needs that, since it expects as many used
    // vertices as input points.
    std::set<DoublePoint> unique;
    while (unique.size() < 3000) unique.insert({double(coordinate(random)), double(coordinate(random))});
    return {unique.begin(), unique.end()};
}

// Each unit cell has four cocircular corners and each row is collinear, so exact zeros turn up
// throughout.
std::vector<DoublePoint> lattice_points() {
    std::vector<DoublePoint> pts;
    for (int i = 0; i < 40; i++)
        for (int j = 0; j < 40; j++) pts.push_back({double(i), double(j)});
    return pts;
}

std::vector<DoublePoint> circle_points() {
    // Pythagorean points of the circle of radius 5 * 13 * 17 = 1105: many exactly cocircular points.
    std::vector<DoublePoint> pts;
    const int r = 1105;
    for (int x = -r; x <= r; x++) {
        const int y2 = r * r - x * x;
        const int y = static_cast<int>(std::lround(std::sqrt(double(y2))));
        // Only whole-number solutions are kept: the rounded root must square back to y2 exactly.
        if (y * y != y2) continue;
        pts.push_back({double(x), double(y)});
        // y is 0 only at x = -1105 and 1105, where the mirrored point would be a duplicate.
        if (y != 0) pts.push_back({double(x), double(-y)});
    }
    pts.push_back({0, 0});
    return pts;
}

std::vector<DoublePoint> nearly_collinear_points() {
    std::vector<DoublePoint> pts;
    // Both coordinates are the same double, so these 500 points lie exactly on x = y. The two
    // points added afterwards, one on each side, give the triangulation its area.
    for (int i = 0; i < 500; i++) pts.push_back({i * 0.1, i * 0.1});
    pts.push_back({3.0, 40.0});
    pts.push_back({40.0, 3.0});
    return pts;
}

// Keeps the first 500 points in the set's order. Scaling cannot merge them, because different
// whole numbers of at most 100000 are far further apart than the rounding error.
std::vector<DoublePoint> scaled_points(double s) {
    std::vector<DoublePoint> pts = uniform_points();
    pts.resize(500);
    for (auto& q : pts) q = {q.x * s, q.y * s};
    return pts;
}

class PointSets : public ::testing::TestWithParam<PointSetCase> {};

TEST_P(PointSets, DelaunayTriangulationCoversTheHull) {
    const std::vector<DoublePoint> pts = GetParam().make();
    Triangulator t(pts);
    ASSERT_TRUE(t.insert_vertices()) << t.error();
    t.erase_hull_exterior();
    check_triangulation(t, true);
    const auto& p = t.points();
    std::set<uint32_t> used;
    for (const auto& tr : t.triangles()) used.insert(tr.v.begin(), tr.v.end());
    EXPECT_EQ(used.size(), pts.size());  // every point is a vertex
    // The triangles tile the hull.
    long double sum = 0;
    for (const auto& tr : t.triangles()) {
        const auto &a = p[tr.v[0]], &b = p[tr.v[1]], &c = p[tr.v[2]];
        sum += (long double)(b.x - a.x) * (c.y - a.y) - (long double)(b.y - a.y) * (c.x - a.x);
    }
    // Only the ratio is converted to double, as the areas of the huge and tiny sets lie outside
    // its range.
    EXPECT_NEAR(double(sum / hull_area2(pts)), 1.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PointSets,
    ::testing::Values(PointSetCase{"Uniform", uniform_points}, PointSetCase{"Lattice", lattice_points},
                      PointSetCase{"Cocircular", circle_points}, PointSetCase{"NearlyCollinear", nearly_collinear_points},
                      PointSetCase{"Huge", [] { return scaled_points(1e280); }},
                      PointSetCase{"Tiny", [] { return scaled_points(1e-280); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Triangulator, CollinearPointsFail) {
    Triangulator t({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
    EXPECT_FALSE(t.insert_vertices());
    EXPECT_EQ(t.error(), "All vertices are collinear.");
}

TEST(Triangulator, DuplicatesAreRemovedAndEdgesRemapped) {
    // The first of each group of equal points stays, and -0.0 equals 0.0. Old positions 0 to 5 map
    // to 0, 1, 0, 2, 1, 0, so edge (4, 5) becomes (1, 0) with its direction kept. The returned
    // list gives the old position of each kept point.
    std::vector<DoublePoint> pts{{0, 0}, {1, 0}, {0, 0}, {1, 1}, {1, 0}, {-0.0, 0.0}};
    std::vector<std::pair<uint32_t, uint32_t>> edges{{0, 1}, {2, 3}, {4, 5}};
    const auto kept = remove_duplicates(pts, edges);
    EXPECT_EQ(kept, (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(pts, (std::vector<DoublePoint>{{0, 0}, {1, 0}, {1, 1}}));
    EXPECT_EQ(edges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {0, 2}, {1, 0}}));
}

// Constraint edges through a cloud of points, in both modes.
class ConstraintModes : public ::testing::TestWithParam<bool> {};

TEST_P(ConstraintModes, EdgesAppearAndTheRestStaysDelaunay) {
    const bool conforming = GetParam();
    std::mt19937_64 random(3);
    std::uniform_int_distribution<int> coordinate(0, 1 << 20);
    std::set<DoublePoint> unique;
    while (unique.size() < 2000) unique.insert({double(coordinate(random) * 16), double(coordinate(random) * 16)});
    std::vector<DoublePoint> pts(unique.begin(), unique.end());
    // Non-crossing long edges: horizontal chords joining points of equal y.
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    for (int k = 0; k < 20; k++) {
        // The 20 chords lie at successive twenty-firsts of the height, so no two share a y and
        // none can cross.
        const double y = (k + 1) * double(1 << 20) * 16 / 21.0;
        const uint32_t a = static_cast<uint32_t>(pts.size());
        pts.push_back({std::floor(k * 1000.0) * 16, std::floor(y / 16) * 16});
        pts.push_back({double(1 << 20) * 16 - k * 16000.0, std::floor(y / 16) * 16});
        edges.push_back({a, a + 1});
    }
    std::vector<DoublePoint> input = pts;
    // A chord end may coincide with a cloud point, so the edges are renumbered together with the
    // points.
    remove_duplicates(input, edges);
    Triangulator t(input);
    ASSERT_TRUE(t.insert_vertices()) << t.error();
    ASSERT_TRUE(t.insert_edges(edges, conforming)) << t.error();
    // Without conforming, no vertices may be added; with it, extra points may split the edges.
    if (!conforming) {
        EXPECT_EQ(t.points().size(), input.size());
    }
    t.erase_hull_exterior();
    check_triangulation(t, false);
    // Each edge is covered by constraint segments joining collinear vertices from one end to the other.
    const auto& p = t.points();
    std::map<uint32_t, std::vector<uint32_t>> adjacency;
    // Records directed edges. An inner edge is entered from both its triangles and so can be
    // walked either way.
    for (const auto& tr : t.triangles())
        for (int k = 0; k < 3; k++) adjacency[tr.v[k]].push_back(tr.v[(k + 1) % 3]);
    for (const auto& [a, b] : edges) {
        uint32_t v = a;
        int segments = 0;
        while (v != b && segments < 100000) {
            uint32_t step = NONE;
            for (const uint32_t w : adjacency[v]) {
                // Looks for a neighbour on the chord's line that is nearer to b. Comparing x is
                // enough because the chords are horizontal, and each step must come strictly
                // closer, so the walk cannot turn back.
                if (orientation(p[a], p[b], p[w]) == 0 && std::fabs(p[b].x - p[w].x) < std::fabs(p[b].x - p[v].x)) step = w;
            }
            ASSERT_NE(step, NONE) << "edge " << a << "-" << b << " is not covered";
            EXPECT_GE(t.constraint_count(v, step), 1u);
            v = step;
            segments++;
        }
        if (!conforming) {
            // This holds as long as no cloud point lies exactly on a chord, because a vertex there
            // splits the edge. Bear it in mind when changing the seed or the coordinates.
            EXPECT_EQ(segments, 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ConstraintModes, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Conforming" : "Constrained"; });

TEST(Triangulator, EdgeThroughVerticesIsSplitThere) {
    // Vertices 5 at (1, 0) and 1 at (2, 0) lie on the edge from 0 to 2. It is therefore stored as
    // 0-5, 5-1 and 1-2, with no constraint on 0-2 itself and no new point.
    Triangulator t({{0, 0}, {2, 0}, {4, 0}, {2, 2}, {2, -2}, {1, 0}});
    ASSERT_TRUE(t.insert_vertices());
    ASSERT_TRUE(t.insert_edges({{0, 2}}, false)) << t.error();
    EXPECT_EQ(t.constraint_count(0, 5), 1u);
    EXPECT_EQ(t.constraint_count(5, 1), 1u);
    EXPECT_EQ(t.constraint_count(1, 2), 1u);
    EXPECT_EQ(t.constraint_count(0, 2), 0u);
    EXPECT_EQ(t.points().size(), 6u);
}

TEST(Triangulator, CrossingConstraintsFailInBothModes) {
    for (const bool conforming : {false, true}) {
        // The two edges cross at (4/3, 2/3), where there is no vertex, and neither mode may add
        // one to resolve the crossing.
        Triangulator t({{0, 0}, {4, 2}, {0, 2}, {2, 0}, {5, 1}});
        ASSERT_TRUE(t.insert_vertices());
        EXPECT_FALSE(t.insert_edges({{0, 1}, {2, 3}}, conforming));
        // The compared prefix stops before the other end of the second edge named, so that part of
        // the message is left open.
        EXPECT_EQ(t.error().rfind("Intersecting constraint edges (0, 2)-(2, 0) and (0, 0)-", 0), 0u) << t.error();
    }
}

TEST(Triangulator, DepthParityKeepsIslandsAndCancelsDoubledEdges) {
    // Outer square, a hole, an island inside the hole.
    std::vector<DoublePoint> pts;
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    // Adds a closed ring of four new points, with the last edge returning to the first.
    auto square = [&](double lo, double hi) {
        const uint32_t f = static_cast<uint32_t>(pts.size());
        pts.insert(pts.end(), {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}});
        for (uint32_t i = 0; i < 4; i++) edges.push_back({f + i, f + (i + 1) % 4});
    };
    square(0, 10);
    square(2, 8);
    square(4, 6);
    Triangulator t(pts);
    ASSERT_TRUE(t.insert_vertices());
    ASSERT_TRUE(t.insert_edges(edges, false));
    t.erase_outer_and_holes();
    double area = 0;
    for (const auto& tr : t.triangles()) {
        const auto &a = t.points()[tr.v[0]], &b = t.points()[tr.v[1]], &c = t.points()[tr.v[2]];
        area += 0.5 * ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
    }
    // The 10 by 10 square loses its 6 by 6 hole and regains the 2 by 2 island, giving 68. The
    // coordinates are small whole numbers, so the sum is exact and can be compared with ==.
    EXPECT_EQ(area, 100.0 - 36.0 + 4.0);

    // A ring given twice bounds nothing.
    Triangulator twice({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    ASSERT_TRUE(twice.insert_vertices());
    // Each side is given once in each direction. Both count towards the same constraint, and
    // crossing a side counted twice leaves the parity even, so the inside is erased like the
    // outside.
    ASSERT_TRUE(twice.insert_edges({{0, 1}, {1, 2}, {2, 3}, {3, 0}, {1, 0}, {2, 1}, {3, 2}, {0, 3}}, false));
    EXPECT_EQ(twice.constraint_count(0, 1), 2u);
    twice.erase_outer_and_holes();
    EXPECT_EQ(twice.triangles().size(), 0u);
}

}  // namespace
