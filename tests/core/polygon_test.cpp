/*
 * Covers how a polygon is built, normalised, measured, moved, copied and compared. The constructor
 * snaps vertices and drops repeats, normalize turns the outer ring counter-clockwise and holes
 * clockwise, and the measures are cached until the polygon changes. A large part checks area
 * arithmetic near the limits of 64 and 128 bits, where measure_ring and RingMeasure must agree
 * with plain separate passes however a ring is divided. The specialisation at the end supplies
 * sample polygons for registry_samples.
 */
#include <gtest/gtest.h>

#include "registry_samples.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "base/properties.h"
#include "geometry/exact.h"
#include "geometry/polygon.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {



// With a grid of 100, coordinates that are multiples of 100 pass through construction unchanged;
// others are moved.
class PolygonTest : public GeometryTest<100> {};

TEST_F(PolygonTest, MeasuresOfUnitSquare) {
    Polygon p(square(0, 0, 100, 100), context);
    EXPECT_EQ(p.area(context, error), 10000);
    EXPECT_EQ(p.perimeter(context, error), 400);
    EXPECT_EQ(p.bounds(context, error), (IntBox{{0, 0}, {100, 100}}));
    EXPECT_FALSE(p.is_empty(context, error));
}

TEST_F(PolygonTest, EmptyPolygon) {
    Polygon p;
    EXPECT_EQ(p.bounds(context, error), IntBox{});
    EXPECT_EQ(p.perimeter(context, error), 0);
    EXPECT_EQ(p.area(context, error), 0);
    EXPECT_TRUE(p.is_empty(context, error));
    // Normalising fails without an outer ring, but the measures above still answer with zeros and
    // an empty box instead of an error.
    EXPECT_FALSE(p.normalize(context));
}

struct SnapCase {
    const char* name;
    Ring input;
    Ring expected;
};

class PolygonSnap : public PolygonTest, public ::testing::WithParamInterface<SnapCase> {};

TEST_P(PolygonSnap, ConstructorSnapsAndDropsRepeats) { EXPECT_EQ(Polygon(GetParam().input, context).vertices, GetParam().expected); }

// Rounding is to the nearest multiple of the grid, with halves going towards positive infinity:
// -50 becomes 0 and -150 becomes -100. Repeats are judged after snapping, so (100, 130) vanishes
// into (100, 100), and so does a last point equal to the first. In "extreme", adding half a grid
// step to the largest value before dividing would overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolygonSnap,
    ::testing::Values(SnapCase{"to_grid", {{0, 0}, {149, 0}, {149, 149}}, {{0, 0}, {100, 0}, {100, 100}}},
                      SnapCase{"drops_repeat", {{0, 0}, {100, 0}, {100, 100}, {100, 130}}, {{0, 0}, {100, 0}, {100, 100}}},
                      SnapCase{"drops_closing", {{0, 0}, {100, 0}, {100, 100}, {0, 0}}, {{0, 0}, {100, 0}, {100, 100}}},
                      SnapCase{"half_goes_up", {{-50, 50}, {250, -150}}, {{0, 100}, {300, -100}}},
                      SnapCase{"extreme", {{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}},
                               {{9223372036854775800, -9223372036854775800}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PolygonTest, NormalizeOrientsClockwiseSquare) {
    Polygon p(reversed(square(0, 0, 100, 100)), context);
    // Area is signed by orientation, so the clockwise square measures negative until normalize
    // reverses it.
    EXPECT_EQ(p.area(context, error), -10000);
    ASSERT_TRUE(p.normalize(context));
    EXPECT_EQ(p.area(context, error), 10000);
    EXPECT_GT(ring_signed_area(p.vertices), 0);
}

struct NormalizeCase {
    const char* name;
    Ring outer;
    std::vector<Ring> holes;
    // What normalize returns. It is false when the outer ring has no area, or when the holes
    // cannot be subtracted to leave one polygon.
    bool valid;
    // Holes left after normalising, which can differ from the number given.
    std::size_t hole_count;
    Int128 area;
};

class PolygonNormalize : public PolygonTest, public ::testing::WithParamInterface<NormalizeCase> {};

TEST_P(PolygonNormalize, SubtractsHoles) {
    const auto& c = GetParam();
    Polygon p(c.outer, c.holes, context);
    ASSERT_EQ(p.normalize(context), c.valid);
    // In the rejected cases with holes, the holes are gone and the outer ring keeps its full area;
    // a caller that ignores the false result gets 160000, not a polygon in pieces.
    EXPECT_EQ(p.holes.size(), c.hole_count);
    EXPECT_EQ(p.area(context, error), c.area);
    if (c.valid) {
        EXPECT_GT(ring_signed_area(p.vertices), 0);
        for (const auto& hole : p.holes) EXPECT_LT(ring_signed_area(hole), 0);
    }
}

// Subtraction may change which ring a hole belongs to: the one across the edge loses a 100 by 100
// corner piece to the outer ring, giving 160000 - 10000 and no hole. Overlapping holes merge into
// one of 40000 + 40000 - 10000 = 70000. A hole that splits the square, covers it or has no area
// makes the whole call fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolygonNormalize,
    ::testing::Values(
        NormalizeCase{"hole_inside", square(0, 0, 400, 400), {square(100, 100, 200, 200)}, true, 1, 150000},
        NormalizeCase{"hole_given_clockwise", square(0, 0, 400, 400), {reversed(square(100, 100, 200, 200))}, true, 1,
                      150000},
        NormalizeCase{"hole_across_edge", square(0, 0, 400, 400), {square(300, 100, 500, 200)}, true, 0, 150000},
        NormalizeCase{"hole_outside", square(0, 0, 400, 400), {square(500, 500, 600, 600)}, true, 0, 160000},
        NormalizeCase{"overlapping_holes", square(0, 0, 800, 800), {square(100, 100, 300, 300), square(200, 200, 400, 400)},
                      true, 1, 640000 - 70000},
        // Holes that share one corner come back as two simple holes touching there.
        NormalizeCase{"touching_holes", square(0, 0, 400, 400), {square(100, 100, 200, 200), square(200, 200, 300, 300)},
                      true, 2, 140000},
        NormalizeCase{"hole_splits", square(0, 0, 400, 400), {square(100, -100, 200, 500)}, false, 0, 160000},
        NormalizeCase{"hole_covers", square(0, 0, 400, 400), {square(-100, -100, 500, 500)}, false, 0, 160000},
        NormalizeCase{"zero_area_hole", square(0, 0, 400, 400), {{{100, 100}, {200, 100}, {300, 100}}}, false, 0, 160000},
        NormalizeCase{"collinear_outer", {{0, 0}, {100, 0}, {200, 0}}, {}, false, 0, 0},
        NormalizeCase{"repeated_points", {{0, 0}, {0, 0}, {400, 0}, {400, 0}, {400, 400}, {0, 400}}, {}, true, 0, 160000}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PolygonTest, NormalizeLeavesZeroAreaOuterUnchanged) {
    Polygon p({{0, 0}, {100, 0}, {200, 0}}, context);
    const Ring before = p.vertices;
    EXPECT_FALSE(p.normalize(context));
    EXPECT_EQ(p.vertices, before);
    EXPECT_TRUE(p.is_empty(context, error));
}

TEST_F(PolygonTest, BowTieOuterRingIsRejectedOrResolved) {
    // Self-intersecting ring with zero net area.
    Polygon p({{0, 0}, {400, 400}, {400, 0}, {0, 400}}, context);
    // The two triangles of the ring have 40000 each with opposite signs and cancel out, so the
    // signed area gives no orientation to normalise to.
    EXPECT_FALSE(p.normalize(context));
}

TEST_F(PolygonTest, CachesFollowChanges) {
    Polygon p(square(0, 0, 100, 100), context);
    EXPECT_EQ(p.area(context, error), 10000);
    // Changes made through a method such as translate need no further call, but a direct write to
    // vertices must be followed by clear_cache before the next measure.
    p.translate({100, 0}, context, error);
    EXPECT_EQ(p.bounds(context, error), (IntBox{{100, 0}, {200, 100}}));
    p.vertices = square(0, 0, 200, 200);
    p.clear_cache();
    EXPECT_EQ(p.area(context, error), 40000);
    EXPECT_EQ(p.perimeter(context, error), 800);
}

TEST_F(PolygonTest, MeasuresFromSeveralThreadsAndThroughCopies) {
    const Ring outer = square(0, 0, 1000, 1000);
    const std::vector<Ring> holes = {square(100, 100, 300, 300), square(500, 500, 700, 800)};
    // Measured on a polygon of its own, on this thread.
    const Int128 area = Polygon(outer, holes, context).area(context, error);
    const int64_t perimeter = Polygon(outer, holes, context).perimeter(context, error);
    // The outer ring gives 4000, the 200 by 200 hole 800 and the 200 by 300 hole 1000.
    EXPECT_EQ(perimeter, 4000 + 800 + 1000);
    const IntBox box{{0, 0}, {1000, 1000}};
    const std::vector<IntBox> hole_boxes = {{{100, 100}, {300, 300}}, {{500, 500}, {700, 800}}};
    // A new polygon is needed in each round because the contest between threads exists just while
    // its cache is still empty.
    for (int round = 0; round < 20; round++) {
        Polygon p(outer, holes, context);
        // Every measure is asked first on several threads at once: each thread starts with another one,
        // and one thread copies the polygon while the others fill its cache.
        const std::function<bool(const Polygon&, ErrorHandler&)> queries[] = {
            [&](const Polygon& q, ErrorHandler&) { return q.box() == box; },
            [&](const Polygon& q, ErrorHandler& local) { return q.area(context, local) == area; },
            [&](const Polygon& q, ErrorHandler& local) { return q.perimeter(context, local) == perimeter; },
            [&](const Polygon& q, ErrorHandler&) { return q.bounds_of_holes() == hole_boxes; },
            [&](const Polygon& q, ErrorHandler&) { return q.in_hole({200, 200}) && !q.in_hole({400, 400}); },
            [&](const Polygon& q, ErrorHandler& local) { return q.contains({650, 900}, local); },
        };
        constexpr std::size_t query_count = std::size(queries);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        // There are 12 threads for 6 queries. Thread t begins with query t % 6 and goes round from
        // there, so each query is the first one asked by two threads.
        for (std::size_t t = 0; t < 2 * query_count; t++)
            threads.emplace_back([&, t] {
                // A handler of its own per thread keeps the polygon's cache the object under
                // contention, without concurrent writes to one handler.
                ErrorHandler local;
                for (std::size_t i = 0; i < query_count; i++)
                    if (!queries[(t + i) % query_count](p, local)) wrong++;
            });
        threads.emplace_back([&] {
            // The copy may catch the cache half filled; it must then either carry over finished
            // values or work them out again, and the queries below cannot tell which.
            const Polygon during(p);
            ErrorHandler local;
            for (const auto& query : queries)
                if (!query(during, local)) wrong++;
        });
        // Joining comes before the counter is read and before p is moved from, since the threads
        // use both by reference.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_TRUE(p.in_hole({200, 200}));
        EXPECT_FALSE(p.in_hole({400, 400}));
        const Polygon copy(p);
        Polygon moved(std::move(p));
        Polygon assigned;
        assigned = copy;
        const Polygon* const measured[] = {&copy, &moved, &assigned};
        for (const Polygon* q : measured) {
            EXPECT_EQ(q->area(context, error), area);
            EXPECT_EQ(q->box(), box);
            EXPECT_EQ(q->bounds_of_holes(), hole_boxes);
        }
        // The cache has to leave together with the rings: a moved-from polygon that kept it would
        // still report the old area and box.
        EXPECT_EQ(p.area(context, error), 0);
        EXPECT_EQ(p.box(), IntBox{});
    }
}

TEST_F(PolygonTest, PerimeterIncludesHolesAndRounds) {
    // A right triangle with sides 300, 400 and 500.
    Polygon p({{0, 0}, {300, 0}, {0, 400}}, context);
    EXPECT_EQ(p.perimeter(context, error), 1200);
    Polygon q(square(0, 0, 400, 400), {reversed(square(100, 100, 200, 200))}, context);
    EXPECT_EQ(q.perimeter(context, error), 2000);
}

TEST_F(PolygonTest, AreaIsExactForLargeCoordinates) {
    const int64_t big = 3000000000000000000;  // 3e18: products beyond 64 bits
    Polygon p(square(-big, -big, big, big), context);
    // The side of 6e18 still fits in 64 bits and the area of 3.6e37 fits in 128, so an exact
    // result is possible if products are taken in the wide type.
    const Int128 side = Int128(2) * big;
    EXPECT_EQ(p.area(context, error), side * side);
    EXPECT_EQ(p.bounds(context, error), (IntBox{{-big, -big}, {big, big}}));
}

// Twice the signed area at the limits of 64-bit differences: exact up to them, saturated past 128 bits.
TEST(RingDoubleArea, AtTheLimitsOf64Bits) {
    constexpr int64_t M = std::numeric_limits<int64_t>::max(), N = std::numeric_limits<int64_t>::min();
    const Int128 m = M;
    // Twice the area of a square with side 2^63 - 1 is just below 2^127 and fits. With a side of
    // 2^63 it is exactly 2^127, one more than the largest signed 128-bit value, so the result is
    // held at that maximum. The flat triangle from N to M has a base of 2^64 - 1, beyond a 64-bit
    // difference, but its small height keeps the result exact.
    const struct {
        Ring ring;
        Int128 expected;
    } cases[] = {
        {{{0, 0}, {M, 0}, {M, M}, {0, M}}, 2 * m * m},
        {{{0, 0}, {0, M}, {M, M}, {M, 0}}, -2 * m * m},
        {{{-1, -1}, {M - 1, -1}, {M - 1, M - 1}, {-1, M - 1}}, 2 * m * m},
        // Differences of -2^63 and beyond: the wide sum, saturated.
        {{{0, 0}, {N, 0}, {N, N}, {0, N}}, INT128_MAX_VALUE},
        {{{N, N}, {M, N}, {M, M}, {N, M}}, INT128_MAX_VALUE},
        {{{N, 0}, {M, 0}, {0, 1}}, (m - N) * 1},
        {{{5, 7}, {5, 7}, {5, 7}}, 0},
    };
    for (const auto& c : cases) EXPECT_TRUE(ring_double_area(c.ring) == c.expected) << double(c.expected);
}

TEST_F(PolygonTest, AreaIsExactOnBothSidesOfTheSmallCoordinateRange) {
    // A skewed pentagon moved and scaled so that its coordinates lie below 2^30 (64-bit products), at it,
    // and beyond it (one with an area beyond 64 bits), far from the origin with spreads on both sides of 2^31
    // and of 2^40; the twice area against 128-bit products of the fan.
    const int64_t limit = int64_t(1) << 30;
    const std::vector<std::pair<int64_t, int64_t>> placements = {
        {0, 1},         {limit - 20, 1},       {-limit + 1, 1},    {limit, 1}, {-limit - 7, 3},
        {0, 123456789}, {0, int64_t(1) << 33}, {limit * 1000, 17},
        // Far from the origin with a spread (12 factor) just below 2^31 (64-bit fan terms) and just above it,
        // and just below 2^40 (128-bit fan terms summed without overflow checks) and just above it.
        {limit * 1000, 178956970}, {-limit * 1000, 178956971}, {-limit * 4096, 1},
        {limit * 1000, 91625968981}, {-limit * 1000, 91625968982}};
    for (const auto& [shift, factor] : placements) {
        // The x coordinates run from shift - 3 * factor to shift + 9 * factor, the spread of 12
        // factors used above. For 178956970 this is 2147483640, eight below 2^31, and the next
        // factor gives four above it.
        const Ring ring = {{shift, shift}, {shift + 9 * factor, shift - 2 * factor}, {shift + 7 * factor, shift + 5},
                           {shift - 3 * factor, shift + 8 * factor}, {shift - 6, shift + 2 * factor}};
        // Reference value: the ring is split into triangles from vertex 0, and their cross
        // products are added in 128 bits whatever the size of the coordinates.
        Int128 expected = 0;
        for (std::size_t i = 1; i + 1 < ring.size(); i++) {
            const Int128 ax = ring[i].x - ring[0].x, ay = ring[i].y - ring[0].y;
            const Int128 bx = ring[i + 1].x - ring[0].x, by = ring[i + 1].y - ring[0].y;
            expected += ax * by - ay * bx;
        }
        SCOPED_TRACE(testing::Message() << "shift " << shift << " factor " << factor);
        EXPECT_EQ(ring_double_area(ring), expected);
        Ring reversed(ring.rbegin(), ring.rend());
        EXPECT_EQ(ring_double_area(reversed), -expected);
        // The same arithmetic with the bounds found in the pass that drops repeats (none here).
        IntBox box;
        // measure_ring edits the ring and fills the box, so it works on a copy and leaves the
        // original for the other checks.
        Ring measured = ring;
        EXPECT_EQ(measure_ring(measured, box, 1), expected);
        measured = reversed;
        EXPECT_EQ(measure_ring(measured, box, 1), -expected);
    }
}

TEST_F(PolygonTest, NormalizeRingWithKnownBoundsMatchesNormalize) {
    // Counter-clockwise, clockwise, zero-area and far-off rings: the same vertices, validity, area and bounds.
    const int64_t far = int64_t(1) << 40;
    const std::vector<Ring> rings = {
        square(0, 0, 400, 200),
        reversed(square(-30, 10, 70, 90)),
        {{0, 0}, {10, 0}, {20, 0}},
        {{far, -far}, {far + 9, -far - 2}, {far + 7, -far + 5}, {far - 3, -far + 8}},
        reversed({{far, -far}, {far + 9, -far - 2}, {far + 7, -far + 5}, {far - 3, -far + 8}}),
    };
    for (const Ring& ring : rings) {
        // Both polygons are snapped when built: the clockwise square from (-30, 10) to (70, 90)
        // becomes one from (0, 0) to (100, 100).
        Polygon plain(ring, context), known(ring, context);
        const IntBox bounds = plain.box();
        const bool valid = plain.normalize(context);
        // normalize_ring gets its bounds and twice the signed area from the caller. Both must
        // describe the snapped vertices, which is why known.vertices is measured here and not the
        // ring from the table.
        ASSERT_EQ(known.normalize_ring(bounds, ring_double_area(known.vertices)), valid);
        if (!valid) continue;
        EXPECT_EQ(known.vertices, plain.vertices);
        EXPECT_EQ(known.area(context, error), plain.area(context, error));
        EXPECT_TRUE(boxes_equal(known.box(), plain.box()));
    }
}

// An irregular 48-gon placed near and far from the origin, spread below and above 2^31, just below and just
// above 2^40 and beyond 2^63, with repeats inside, at the start, at the end and closing the ring; each with a
// description for the trace.
std::vector<std::pair<std::string, Ring>> rings_to_measure() {
    Ring base;
    for (int k = 0; k < 48; k++) {
        // (k * 7) % 5 runs through 0, 2, 4, 1, 3, so the radius jumps between 1.0 and 1.45 and the
        // outline is uneven, yet the growing angle keeps it from crossing itself.
        const double angle = 2.0 * M_PI * k / 48.0, r = 1.0 + 0.45 * ((k * 7) % 5) / 4.0;
        base.push_back({int64_t(std::lround(1000.0 * r * std::cos(angle))),
                        int64_t(std::lround(1000.0 * r * std::sin(angle)))});
    }
    // The largest coordinate difference of the base shape. Both orders of a pair are visited, so
    // no absolute value is needed.
    int64_t spread = 0;
    for (const IntPoint& p : base)
        for (const IntPoint& q : base) spread = std::max({spread, p.x - q.x, p.y - q.y});
    const int64_t wide = int64_t(1) << 40;
    // Indices of vertices to repeat, one additional copy per entry: {5, 6, 6, 30} puts vertex 6 in
    // the ring three times in a row, and the last list doubles seven neighbours.
    const std::vector<std::vector<std::size_t>> repeats = {{}, {0}, {47}, {5, 6, 6, 30}, {11, 12, 13, 14, 15, 16, 17}};
    const int64_t limit = int64_t(1) << 30;
    // Dividing by the spread gives factors that land just below and just above 2^40 after
    // multiplication. The largest factor, 2^52, takes coordinates to at most 1450 * 2^52, about
    // 6.5e18, so the points fit in 64 bits though their differences do not.
    const std::vector<std::pair<int64_t, int64_t>> placements = {
        {0, 1},          {limit - 5000, 1},       {-limit * 1000, 1},
        {limit * 1000, 700000}, {-limit * 1000, 1200000}, {0, int64_t(1) << 40},
        {-limit * 3000, (wide - 1) / spread}, {limit * 3000, wide / spread + 1}, {0, int64_t(1) << 52}};
    std::vector<std::pair<std::string, Ring>> rings;
    for (const auto& [shift, factor] : placements)
        for (const auto& where : repeats) {
            Ring ring;
            for (std::size_t i = 0; i < base.size(); i++) {
                // Subtracting y mirrors the shape, so the counter-clockwise base becomes a
                // clockwise ring with negative area.
                const IntPoint p{shift + base[i].x * factor, shift - base[i].y * factor};
                ring.push_back(p);
                for (std::size_t w : where)
                    if (w == i) ring.push_back(p);
            }
            // For the list {47} the ring ends with a doubled last vertex and then a copy of the
            // first, so both kinds of repeat at the end occur together.
            if (where.size() == 1 && where[0] == 47) ring.push_back(ring.front());
            rings.push_back({"shift " + std::to_string(shift) + " factor " + std::to_string(factor) + " repeats " +
                                 std::to_string(where.size()),
                             std::move(ring)});
        }
    return rings;
}

// The ring without its repeats and their bounds, measured one after the other.
std::pair<Ring, IntBox> plain_ring(const Ring& ring) {
    Ring plain = ring;
    remove_repeated_vertices(plain);
    // Starting from IntBox::empty() lets the first point set the box; a box starting at the origin
    // would wrongly include (0, 0) for rings placed far away.
    IntBox box = IntBox::empty();
    for (const IntPoint& p : plain) box.add(p);
    return {plain, box};
}

TEST_F(PolygonTest, MeasureRingMatchesSeparatePasses) {
    // Rings measured in 1 to 7 parts: the same area, bounds and remaining vertices as dropping the repeats,
    // bounding and measuring one after the other.
    for (const auto& [name, ring] : rings_to_measure()) {
        const auto [plain, expected] = plain_ring(ring);
        // A border between parts can fall inside a run of repeats or beside the closing vertex,
        // and the answer must not depend on where it falls.
        for (unsigned chunks = 1; chunks <= 7; chunks++) {
            SCOPED_TRACE(testing::Message() << name << " chunks " << chunks);
            Ring measured = ring;
            IntBox box;
            EXPECT_EQ(measure_ring(measured, box, chunks), ring_double_area(plain));
            EXPECT_EQ(measured, plain);
            EXPECT_TRUE(boxes_equal(box, expected));
        }
    }
    // Rings with fewer than three distinct points measure zero.
    for (const Ring& ring : {Ring{}, Ring{{4, 4}}, Ring{{4, 4}, {4, 4}, {9, 1}, {4, 4}}})
        for (unsigned chunks : {1u, 3u}) {
            Ring measured = ring;
            IntBox box;
            EXPECT_EQ(measure_ring(measured, box, chunks), 0);
        }
}

// A ring laid out from parts of `size` points each, measured part by part.
struct PartsCase {
    const char* name;
    std::size_t size;
    // Each part after the first starts with a copy of the last point before it, left out of the ring.
    bool skip_first;
    // Each part ends with a point left out of the ring.
    bool skip_last;
    // Every this many parts an empty one, and a part of only the points left out (0: none).
    std::size_t empty_every;
};

class RingParts : public PolygonTest, public ::testing::WithParamInterface<PartsCase> {};

TEST_P(RingParts, MeasureLikeTheWholeRing) {
    // The area, bounds and remaining vertices of measure_ring, from the parts' measures alone: the points
    // left out are far outside the ring, so that counting them shows in the bounds and the area.
    const PartsCase& c = GetParam();
    for (const auto& [name, ring] : rings_to_measure()) {
        SCOPED_TRACE(name);
        const auto [plain, expected] = plain_ring(ring);
        // One unit beyond the right and bottom limits suffices: if this point were counted, the
        // box would grow on two sides.
        const IntPoint outside{expected.max.x + 1, expected.min.y - 1};
        RingMeasure measure;
        Ring laid;
        // Adds one part to both records: the measure sees it with the points to leave out and two
        // flags, while laid receives just the points that belong to the ring. The part is taken by
        // value because those points are inserted into it.
        auto add = [&](Ring part, bool skip_first, bool skip_last) {
            if (skip_first) part.insert(part.begin(), laid.back());
            if (skip_last) part.push_back(outside);
            measure.add(measure_part(part.data(), part.size()), skip_first, skip_last);
            laid.insert(laid.end(), part.begin() + (skip_first ? 1 : 0), part.end() - (skip_last ? 1 : 0));
            // The measure counts kept points, not the length of the parts it was given.
            EXPECT_EQ(measure.size(), laid.size());
        };
        for (std::size_t start = 0, k = 0; start < ring.size(); start += c.size, k++) {
            // The copy is taken from laid.back(), so the first part, with nothing before it,
            // cannot have one.
            const bool skip_first = c.skip_first && !laid.empty();
            // With empty_every at 4, additional parts go in before parts 3, 7, 11 and so on, so
            // empty stretches occur between real ones.
            if (c.empty_every && k % c.empty_every == c.empty_every - 1) {
                add({}, false, false);
                // A part made up solely of points to leave out must change neither the size nor
                // the bounds, just like the empty one before it.
                if (skip_first || c.skip_last) add({}, skip_first, c.skip_last);
            }
            add(Ring(ring.begin() + std::ptrdiff_t(start),
                     ring.begin() + std::ptrdiff_t(std::min(start + c.size, ring.size()))),
                skip_first, c.skip_last);
        }
        // Confirms that the parts were put together correctly, so that a mismatch further down
        // points to the measure.
        ASSERT_EQ(laid, ring);
        IntBox box;
        // finish also removes the repeats from laid, including those across part borders and at
        // the closing point, so laid is compared with the plain ring afterwards.
        EXPECT_EQ(measure.finish(laid, box), ring_double_area(plain));
        EXPECT_EQ(laid, plain);
        EXPECT_TRUE(boxes_equal(box, expected));
    }
}

// The longest ring has 55 points, so a size of 1000 makes one part. With both ends left out and a
// size of 2, a middle part holds four points of which two count.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingParts,
    ::testing::Values(PartsCase{"whole", 1000, false, false, 0}, PartsCase{"parts_of_7", 7, false, false, 0},
                      PartsCase{"single_points", 1, false, false, 0},
                      PartsCase{"first_repeats_before", 5, true, false, 0},
                      PartsCase{"last_left_out", 6, false, true, 0},
                      PartsCase{"both_left_out", 2, true, true, 0},
                      PartsCase{"both_left_out_with_empty_parts", 3, true, true, 4},
                      PartsCase{"single_points_with_empty_parts", 1, false, false, 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PolygonTest, AreaSaturatesBeyondExactRange) {
    // Rounded down to a multiple of 100 so that snapping does not move it.
    const int64_t max = std::numeric_limits<int64_t>::max() / 100 * 100;
    Polygon p(square(-max, -max, max, max), context);
    // 4 * max^2 exceeds the 128-bit range; the result stays positive instead of wrapping.
    EXPECT_GT(p.area(context, error), 0);
    // Eight times max is about 7.4e19, more than 64 bits hold, so the perimeter too must not wrap
    // to a negative number.
    EXPECT_GT(p.perimeter(context, error), 0);
}

struct TransformCase {
    const char* name;
    double rotation;
    double magnification;
    bool reflection;
    IntBox bounds;
};

class PolygonTransform : public PolygonTest, public ::testing::WithParamInterface<TransformCase> {};

TEST_P(PolygonTransform, KeepsOrientation) {
    const auto& c = GetParam();
    // Set before construction: on the fixture's grid of 100 the hole's y limits 50 and 150 would
    // move to 100 and 200.
    context.grid = 10;
    Polygon p(square(0, 0, 400, 200), {reversed(square(100, 50, 200, 150))}, context);
    ASSERT_TRUE(p.normalize(context));
    const Int128 area = p.area(context, error);
    p.transform({1000, 1000}, c.rotation, c.magnification, c.reflection, context, error);
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(p.bounds(context, error), c.bounds);
    // A reflection reverses the turning direction of a ring, so transform has to reverse the
    // vertex order as well to keep the outer ring positive and the hole negative.
    EXPECT_GT(ring_signed_area(p.vertices), 0);
    ASSERT_EQ(p.holes.size(), 1u);
    EXPECT_LT(ring_signed_area(p.holes[0]), 0);
    const double m2 = c.magnification * c.magnification;
    // The area is 80000 - 10000 = 70000, and a magnification of -2 makes it 280000, since the sign
    // disappears in the square. Exact comparison works because the rotations are multiples of 90
    // degrees.
    EXPECT_EQ(double(p.area(context, error)), double(area) * m2);
}

// Rings placed from another polygon whose bounds are known report the bounds of their own vertices.
TEST_P(PolygonTransform, PlacedFromAnotherBoundsItsVertices) {
    const auto& c = GetParam();
    const Polygon source(Ring{{0, 0}, {400, 100}, {300, 200}, {-100, 100}}, context);
    ASSERT_EQ(source.box(), (IntBox{{-100, 0}, {400, 200}}));
    // -450 is a quarter turn backwards plus a full turn, so angles outside 0 to 360 must lead to
    // the same exact quarter turns.
    for (const double turn : {0.0, 90.0, -450.0}) {
        Polygon placed;
        ASSERT_TRUE(placed.assign_transformed_rings(source, {1000, -3000}, c.rotation + turn, c.magnification,
                                                    c.reflection, error));
        IntBox expected = IntBox::empty();
        for (const IntPoint& v : placed.vertices) expected.add(v);
        EXPECT_EQ(placed.box(), expected) << c.rotation + turn;
    }
}

// Reflection negates y and comes before rotation: the 400 by 200 box becomes y from -200 to 0, a
// turn by 270 gives x from -200 to 0 and y from -400 to 0, and the shift by 1000 gives (800, 600)
// to (1000, 1000). In the other order x would end up between 1000 and 1200. A magnification of -1
// acts as a half turn.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolygonTransform,
    ::testing::Values(TransformCase{"identity", 0, 1, false, {{1000, 1000}, {1400, 1200}}},
                      TransformCase{"rotate90", 90, 1, false, {{800, 1000}, {1000, 1400}}},
                      TransformCase{"reflect", 0, 1, true, {{1000, 800}, {1400, 1000}}},
                      TransformCase{"reflect_rotate270", 270, 1, true, {{800, 600}, {1000, 1000}}},
                      TransformCase{"magnify", 0, 2, false, {{1000, 1000}, {1800, 1400}}},
                      TransformCase{"negative_magnification", 0, -1, false, {{600, 800}, {1000, 1000}}},
                      TransformCase{"negative_magnification_reflect", 0, -2, true, {{200, 1000}, {1000, 1400}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PolygonTest, TransformOutOfRangeReportsAndKeepsPolygon) {
    const int64_t big = std::numeric_limits<int64_t>::max() / 2;
    Polygon p(square(0, 0, big, big), context);
    const Ring before = p.vertices;
    // Four times half the 64-bit maximum is out of range. The change is all or nothing: an error
    // of level 2 is set and no vertex has moved.
    p.transform({0, 0}, 0, 4, false, context, error);
    EXPECT_EQ(error.level, 2);
    EXPECT_EQ(p.vertices, before);
    // The first handler already stands at level 2, so a new one is needed to show that translate
    // reports by itself.
    ErrorHandler second;
    p.translate({big + 10, 0}, context, second);
    EXPECT_EQ(second.level, 2);
    EXPECT_EQ(p.vertices, before);
}

TEST_F(PolygonTest, TransformSnapsToGrid) {
    Polygon p(square(0, 0, 1000, 1000), context);
    // The corner (1000, 0) turns to about (707, 707) and is snapped to (700, 700).
    p.transform({0, 0}, 45, 1, false, context, error);
    for (const auto& v : p.vertices) {
        EXPECT_EQ(v.x % 100, 0);
        EXPECT_EQ(v.y % 100, 0);
    }
}

// A placement that moves nothing still snaps the vertices and drops the repeats snapping makes; a translation
// does the same around the moved points.
TEST_F(PolygonTest, PlacementsWithoutTurnsSnapAndDropRepeats) {
    const struct {
        IntPoint translation;
        Ring expected;
    } cases[] = {
        {{0, 0}, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}},
        {{300, -200}, {{300, -200}, {1300, -200}, {1300, 800}, {300, 800}}},
        {{2000, 0}, {{2000, 0}, {3000, 0}, {3000, 1000}, {2000, 1000}}},
    };
    for (const auto& c : cases) {
        Polygon p(square(0, 0, 1000, 1000), context);
        // Written directly, past the constructor's snapping, so that points off the grid are
        // present. (980, 0) and (1010, 30) both snap to (1000, 0), and (-40, 20) snaps onto the
        // first vertex, leaving four points.
        p.vertices = {{0, 0}, {980, 0}, {1010, 30}, {1000, 1000}, {0, 1000}, {-40, 20}};
        p.transform(c.translation, 0, 1, false, context, error);
        EXPECT_TRUE(error.ok());
        EXPECT_EQ(p.vertices, c.expected) << c.translation.x;
    }
}

TEST_F(PolygonTest, CloneSnapsToCurrentGridAndCopiesProperties) {
    Polygon p({{0, 0}, {150, 0}, {150, 150}}, context);
    EXPECT_EQ(p.vertices[1], (IntPoint{200, 0}));
    context.grid = 100;
    // Puts back the 150 that the constructor had moved to 200, so that the copy is snapped from an
    // unsnapped value.
    p.vertices = {{0, 0}, {150, 0}, {150, 150}};
    p.properties = make_properties();
    p.properties->entries["a"] = {int64_t(1)};
    context.grid = 40;
    auto copy = std::static_pointer_cast<Polygon>(p.clone(context));
    // 150 / 40 = 3.75 rounds to 4, which gives 160. The original keeps its 150.
    EXPECT_EQ(copy->vertices[1], (IntPoint{160, 0}));
    EXPECT_EQ(p.vertices[1], (IntPoint{150, 0}));
    ASSERT_TRUE(copy->properties);
    // The pointers differ while the contents match: the clone has properties of its own, so
    // editing one polygon's set leaves the other's alone.
    EXPECT_NE(copy->properties, p.properties);
    EXPECT_EQ(*copy->properties, *p.properties);
}

TEST_F(PolygonTest, EqualityIgnoresPropertiesButNotStartVertex) {
    Polygon a(square(0, 0, 100, 100), context);
    Polygon b(square(0, 0, 100, 100), context);
    b.properties = make_properties();
    b.properties->entries["x"] = {2.0};
    EXPECT_TRUE(a == b);
    Ring rotated = square(0, 0, 100, 100);
    // The same square, now starting at (100, 0). Equality compares vertices in order and does not
    // look for a matching rotation.
    std::rotate(rotated.begin(), rotated.begin() + 1, rotated.end());
    EXPECT_FALSE(a == Polygon(rotated, context));
    EXPECT_FALSE(a == Polygon(square(0, 0, 100, 100), {square(10, 10, 20, 20)}, context));
}

TEST_F(PolygonTest, CopyAndMoveSemantics) {
    // Moves keep each object's identity (id and Python object), as copies do; only data and properties move.
    int wrapper_a = 0, wrapper_target = 0;
    Polygon a(square(0, 0, 100, 100), context);
    a.properties = make_properties();
    a.peer = reinterpret_cast<ScriptObject*>(&wrapper_a);
    const std::string id = a.id_text();
    Polygon copy(a);
    EXPECT_FALSE(copy.has_id);
    EXPECT_NE(copy.properties, a.properties);
    Polygon moved(std::move(a));
    EXPECT_FALSE(moved.has_id);
    EXPECT_EQ(moved.peer, nullptr);
    EXPECT_TRUE(moved.properties);
    // The source keeps its id and peer but has given up its vertices and properties, so it remains
    // a valid, empty polygon under its old identity.
    EXPECT_EQ(a.id_text(), id);
    EXPECT_EQ(a.peer, reinterpret_cast<ScriptObject*>(&wrapper_a));
    EXPECT_TRUE(a.vertices.empty());
    EXPECT_FALSE(a.properties);

    Polygon target(square(0, 0, 200, 200), context);
    target.peer = reinterpret_cast<ScriptObject*>(&wrapper_target);
    const std::string target_id = target.id_text();
    const std::string moved_id = moved.id_text();
    // Assignment replaces the data of target but not who it is: id and peer stay, because outside
    // holders may still refer to them.
    target = std::move(moved);
    EXPECT_EQ(target.id_text(), target_id);
    EXPECT_EQ(target.peer, reinterpret_cast<ScriptObject*>(&wrapper_target));
    EXPECT_TRUE(target.properties);
    EXPECT_EQ(target.vertices, square(0, 0, 100, 100));
    EXPECT_EQ(moved.id_text(), moved_id);
    EXPECT_EQ(moved.peer, nullptr);
    EXPECT_TRUE(moved.vertices.empty());

    Polygon assigned(square(0, 0, 300, 300), context);
    const std::string assigned_id = assigned.id_text();
    assigned = target;
    EXPECT_EQ(assigned.id_text(), assigned_id);
    EXPECT_EQ(assigned.vertices, target.vertices);
    // Copy assignment duplicates the properties, unlike a move, which hands them over.
    EXPECT_NE(assigned.properties, target.properties);
    ASSERT_TRUE(assigned.properties);
}

TEST_F(PolygonTest, KeyCoversKindAndRings) {
    KeyMap keyed;
    std::string key_a, key_b, key_c;
    Polygon a(square(0, 0, 100, 100), context);
    EXPECT_TRUE(a.append_key(key_a, keyed));
    // 84 bytes in total, of which each of the four vertices takes 16, two 64-bit coordinates.
    // Because b differs from a just in its properties, equal keys show that those are left out.
    EXPECT_EQ(key_a.size(), 4u + 8u + 4u * 16u + 8u);
    Polygon b(square(0, 0, 100, 100), context);
    b.properties = make_properties();
    b.append_key(key_b, keyed);
    EXPECT_EQ(key_a, key_b);
    Polygon c(square(0, 0, 100, 100), {square(10, 10, 20, 20)}, context);
    c.append_key(key_c, keyed);
    EXPECT_NE(key_a, key_c);
}

}  // namespace

// Stands outside the unnamed namespace because a specialisation must be declared in a namespace
// that encloses its template, here lumo. It returns a plain square and a square with two holes and
// properties.
template <>
RegistrySamples lumo::registry_samples<Polygon>() {
    GeometryContext context;
    auto properties = make_properties();
    properties->entries["name"] = {std::string("sample")};
    // One entry mixes an integer, a floating-point number and a nested list, so the samples carry
    // differently typed property values.
    properties->entries["values"] = {int64_t(-3), 2.5, std::vector<PropertyScalar>{int64_t(1), std::string("b")}};
    auto holed = std::make_shared<Polygon>(square(-500000, -500000, 500000, 500000),
                                           std::vector<Ring>{square(0, 0, 1000, 1000), square(2000, 2000, 3000, 3000)}, context);
    holed->properties = properties;
    return make_samples<Polygon>({std::make_shared<Polygon>(square(0, 0, 100000, 100000), context), holed});
}
