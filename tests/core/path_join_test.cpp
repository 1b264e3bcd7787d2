#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "geometry/path.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {

// Two bends in a row with the tolerance as fine as the grid (100). The second bend starts at the snapped end of
// the first, so the lines of the two meet at the section ends up to a fraction of a database unit, yet one
// edge ends on diagonally neighbouring grid points: farther apart than the tolerance.
struct BendPairCase {
    const char* name;
    int64_t width;
    int64_t radius[2];
    double angle[2];
    double euler_fraction[2];
};

class BendPair : public ::testing::TestWithParam<BendPairCase> {};

// Both edges join at the section ends, and the outline is the band of the spine: width times length.
TEST_P(BendPair, EdgesJoinAtTheSectionEnds) {
    const BendPairCase& c = GetParam();
    const GeometryContext context{100, 100};
    ErrorHandler error;
    auto path = make_path({0, 0}, c.width, 0, context);
    for (int i = 0; i < 2; i++)
        path->turn(c.radius[i], c.angle[i], c.euler_fraction[i], 0, 10000, nullptr, nullptr, context, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(path->path_sections.size(), 2u);
    const PathSection &a = *path->path_sections[0], &b = *path->path_sections[1];
    int diagonal_ends = 0;
    for (const double wf : {0.5, -0.5}) {
        IntPoint end, start;
        DoublePoint gradient;
        double w = 0.0, o = 0.0;
        a.grid_point(a.size, wf, 1.0, end, gradient, w, o, nullptr, context, error);
        b.grid_point(0.0, wf, 1.0, start, gradient, w, o, nullptr, context, error);
        if (std::llabs(end.x - start.x) == 100 && std::llabs(end.y - start.y) == 100) diagonal_ends++;
        double ta = a.size, tb = 0.0;
        join_path_sections(wf, 1.0, a, ta, b, tb, context, error);
        EXPECT_TRUE(error.ok()) << wf << ": " << error.message;
        EXPECT_EQ(ta, a.size) << wf;
        EXPECT_EQ(tb, 0.0) << wf;
    }
    EXPECT_EQ(diagonal_ends, 1);

    const Polygon outline = path->to_polygon(context, error);
    ASSERT_TRUE(error.ok()) << error.message;
    const double length = path->length(false, context, error);
    const double band = double(c.width) * length;
    EXPECT_NEAR(double(outline.area(context, error)), band, 1e-4 * band);
}

INSTANTIATE_TEST_SUITE_P(
    Bends, BendPair,
    ::testing::Values(BendPairCase{"CircularS", 50000, {2034500, 8636000}, {58.373, -42.494}, {0.0, 0.0}},
                      BendPairCase{"CircularSWide", 120000, {1976900, 1985000}, {41.796, -74.738}, {0.0, 0.0}},
                      BendPairCase{"CircularSameWay", 50000, {10355000, 4432700}, {40.872, 52.897}, {0.0, 0.0}},
                      BendPairCase{"EulerS", 50000, {13029700, 2491100}, {60.741, -41.062}, {0.5, 0.5}},
                      BendPairCase{"EulerSWide", 120000, {6601200, 5225400}, {49.523, -78.607}, {0.5, 0.5}},
                      BendPairCase{"EulerThenFull", 120000, {14560400, 10721400}, {55.665, -47.49}, {0.2, 1.0}}),
    [](const ::testing::TestParamInfo<BendPairCase>& test) { return std::string(test.param.name); });

// A turn followed by a straight piece along x, at a kink, with the tolerance as fine as the grid: near the
// crossing of an edge's lines, the search steps from rounded points stall one grid step apart.
struct KinkCase {
    const char* name;
    int64_t width;
    int64_t radius;
    double angle;
    int64_t length;
};

class Kink : public ::testing::TestWithParam<KinkCase> {};

// Each edge joins where its lines are within a grid step of each other, and the outline agrees with the one
// found with a coarser tolerance.
TEST_P(Kink, EdgesJoinWhereTheLinesCross) {
    const KinkCase& c = GetParam();
    auto build = [&](const GeometryContext& context, ErrorHandler& error) {
        auto path = make_path({0, 0}, c.width, 0, context);
        path->turn(c.radius, c.angle, 0.0, 0, 10000, nullptr, nullptr, context, error);
        path->segment({{c.length, 0}}, true, -1, false, 10000, 10000, nullptr, nullptr, context, error);
        return path;
    };
    const GeometryContext fine{100, 100}, coarse{100, 200};
    ErrorHandler error;
    auto path = build(fine, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(path->path_sections.size(), 2u);
    const PathSection &a = *path->path_sections[0], &b = *path->path_sections[1];
    for (const double wf : {0.5, -0.5}) {
        double ta = a.size, tb = 0.0;
        join_path_sections(wf, 1.0, a, ta, b, tb, fine, error);
        ASSERT_TRUE(error.ok()) << wf << ": " << error.message;
        IntPoint pa, pb;
        DoublePoint gradient;
        double w = 0.0, o = 0.0;
        a.grid_point(ta, wf, 1.0, pa, gradient, w, o, nullptr, fine, error);
        b.grid_point(tb, wf, 1.0, pb, gradient, w, o, nullptr, fine, error);
        EXPECT_LE(std::llabs(pa.x - pb.x), 100) << wf;
        EXPECT_LE(std::llabs(pa.y - pb.y), 100) << wf;
    }
    const double area = double(path->to_polygon(fine, error).area(fine, error));
    ASSERT_TRUE(error.ok()) << error.message;
    ErrorHandler coarse_error;
    auto reference = build(coarse, coarse_error);
    const double reference_area = double(reference->to_polygon(coarse, coarse_error).area(coarse, coarse_error));
    ASSERT_TRUE(coarse_error.ok()) << coarse_error.message;
    EXPECT_NEAR(area, reference_area, 1e-3 * reference_area);
}

INSTANTIATE_TEST_SUITE_P(Turns, Kink,
                         ::testing::Values(KinkCase{"Right", 50000, 3914200, -75.139, 75580},
                                           KinkCase{"Left", 50000, 3031100, 66.655, 130980},
                                           KinkCase{"LeftWide", 120000, 1318200, 74.332, 134660},
                                           KinkCase{"RightWide", 120000, 1171800, -73.145, 276610}),
                         [](const ::testing::TestParamInfo<KinkCase>& test) { return std::string(test.param.name); });

}  // namespace
