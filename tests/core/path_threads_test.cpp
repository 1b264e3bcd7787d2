#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "geometry/path.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {

using Profile = std::shared_ptr<PathInterpolator>;

Profile linear(double from, double to) { return std::make_shared<LinearPathInterpolator>(from, to); }
Profile smooth(double from, double to) { return std::make_shared<SmoothPathInterpolator>(from, to); }

Expression wave() {
    Expression e({"u"});
    e.add_expression("x", "u");
    e.add_expression("y", "0.3 * sin(pi * u)^2");
    e.add_expression("dx", "1");
    e.add_expression("dy", "0.3 * pi * sin(2 * pi * u)");
    return e;
}

// Chains long enough to be sampled on several threads, each piece drawn from a fixed sequence.
std::shared_ptr<Path> chain(int pieces, const std::function<void(Path&, int, std::mt19937&)>& piece,
                            const GeometryContext& context) {
    std::mt19937 random(11);
    auto path = make_path({3, -7}, 60000, 1000, context, {0.5, 0.25}, {false, true});
    for (int i = 0; i < pieces; i++) piece(*path, i, random);
    return path;
}

// Every section kind and join, with widths and offsets changing along some pieces. Each run of seven
// pieces leaves heading along +x (where the S bend goes) with width 60000 and offset 1000.
void mixed_piece(Path& p, int i, std::mt19937& random, const GeometryContext& c, ErrorHandler& e) {
    std::uniform_int_distribution<int64_t> radius(500000, 5000000);
    const double side = (i / 7) % 2 == 0 ? 1 : -1;
    const double angle = 30 + (i / 7) * 37 % 60;
    switch (i % 7) {
        case 0:
            p.turn(radius(random), side * angle, 0, 0, 10000, linear(60000, 90000), nullptr, c, e);
            break;
        case 1:
            p.turn(radius(random), -side * angle, 0.5, 0, 10000, nullptr, smooth(1000, -4000), c, e);
            break;
        case 2:
            p.s_bend({3000000, int64_t(side) * 700000}, true, i % 3 == 0 ? 0.3 : 0, nullptr, 0, 10000,
                     smooth(90000, 60000), smooth(-4000, 1000), c, e);
            break;
        case 3:  // polyline pieces: bevelled, mitred and round corners
            p.segment({{1000000, 0}, {1500000, 800000}, {2500000, 800000}}, true, i % 3 == 0 ? 0.3 : -1, i % 3 == 1,
                      0, 10000, nullptr, nullptr, c, e);
            break;
        case 4:
            p.bezier({{1000000, 0}, {2000000, int64_t(side) * 1500000}, {3000000, int64_t(side) * 1500000}}, true, 0,
                     10000, linear(60000, 80000), nullptr, c, e);
            break;
        case 5:  // a short straight piece whose width changes: its edges bend
            p.segment({{400000, 0}}, true, -1, false, 0, 10000, linear(80000, 60000), nullptr, c, e);
            break;
        default:  // a whole ellipse
            p.arc({2000000, 1300000}, -90 * side, 270 * side, 0, 0, 10000, nullptr, nullptr, c, e);
            break;
    }
}

// Turns of random radius, alternately left and right.
void turn_piece(Path& p, int i, std::mt19937& random, const GeometryContext& c, ErrorHandler& e) {
    std::uniform_int_distribution<int64_t> radius(500000, 5000000);
    std::uniform_real_distribution<double> angle(40, 80);
    p.turn(radius(random), (i % 2 == 0 ? 1 : -1) * angle(random), i % 3 == 0 ? 0.5 : 0, 0, 10000, nullptr, nullptr,
           c, e);
}

struct Outcome {
    std::vector<IntPoint> outline;
    std::vector<IntPoint> left;
    std::vector<IntPoint> right;
    // Error message and warnings of each of the three.
    std::vector<std::vector<std::string>> reports;
};

// Outline and edge lines of a fresh copy of the path with the given thread count.
Outcome outcome(const Path& path, GeometryContext context, unsigned threads) {
    context.threads = threads;
    Outcome result;
    auto copy = std::static_pointer_cast<Path>(path.clone(context));
    auto report = [&](const ErrorHandler& error) {
        result.reports.push_back(error.warnings);
        result.reports.back().push_back(error.ok() ? "" : error.message);
    };
    ErrorHandler outline_error, left_error, right_error;
    result.outline = copy->to_polygon(context, outline_error).vertices;
    report(outline_error);
    copy->line_vertices(result.left, 0.5, 1, true, context, left_error);
    report(left_error);
    copy->line_vertices(result.right, -0.5, 1, true, context, right_error);
    report(right_error);
    return result;
}

void expect_same(const Outcome& a, const Outcome& b) {
    EXPECT_EQ(a.reports, b.reports);
    ASSERT_EQ(a.outline.size(), b.outline.size());
    EXPECT_EQ(a.outline, b.outline);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

struct ChainCase {
    const char* name;
    int pieces;
    void (*piece)(Path&, int, std::mt19937&, const GeometryContext&, ErrorHandler&);
};

class PathThreadsTest : public testing::TestWithParam<ChainCase> {};

// Outlines sampled on several threads are the single-thread outlines, vertex by vertex.
TEST_P(PathThreadsTest, OutlinesMatchOneThread) {
    const ChainCase& c = GetParam();
    for (const GeometryContext context : {GeometryContext{100, 500}, GeometryContext{7, 50}}) {
        SCOPED_TRACE(testing::Message() << "grid " << context.grid);
        ErrorHandler error;
        const auto path = chain(c.pieces, [&](Path& p, int i, std::mt19937& r) { c.piece(p, i, r, context, error); },
                                context);
        ASSERT_TRUE(error.ok()) << error.message;
        const Outcome one = outcome(*path, context, 1);
        EXPECT_EQ(one.reports[0].back(), "");
        EXPECT_GT(one.outline.size(), 20000u);
        for (const unsigned threads : {2u, 4u, 0u}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads);
            expect_same(one, outcome(*path, context, threads));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, PathThreadsTest,
    testing::Values(
        ChainCase{"turns", 300, turn_piece},
        // Two left turns about one centre whose left edge (at 31000 from the spine) is that centre alone:
        // heavy enough to be sampled as runs of their own, they give runs of one repeated point, repeats
        // across run boundaries and joins of no length.
        ChainCase{"collapsed",
                  300,
                  [](Path& p, int i, std::mt19937& r, const GeometryContext& c, ErrorHandler& e) {
                      if (i == 150 || i == 151)
                          p.turn(31000, 90, 0, 20000, 20000, nullptr, nullptr, c, e);
                      else
                          turn_piece(p, i, r, c, e);
                  }},
        ChainCase{"mixed", 350, mixed_piece},
        // Parametric sections and profiles evaluate expressions: such paths are sampled on one thread.
        ChainCase{"parametric",
                  300,
                  [](Path& p, int i, std::mt19937& r, const GeometryContext& c, ErrorHandler& e) {
                      if (i % 49 == 26)
                          p.parametric(wave(), true, 0, 1000, linear(80000, 60000), nullptr, c, e);
                      else
                          mixed_piece(p, i, r, c, e);
                  }}),
    [](const testing::TestParamInfo<ChainCase>& param) { return std::string(param.param.name); });

TEST(PathThreadsSafety, ExpressionsKeepSamplingOnOneThread) {
    Expression profile({"u"});
    profile.add_expression("w", "1 + u");
    profile.add_expression("dw", "1");
    ErrorHandler error;
    ASSERT_TRUE(profile.compile(error));
    const Profile parametric = std::make_shared<ParametricPathInterpolator>(profile, 1e5, 0);
    const Profile constant = std::make_shared<ConstantPathInterpolator>(5e4);
    const Profile sliced = std::make_shared<SlicePathInterpolator>(*parametric, 0.25, 0.5);
    const Profile sliced_constant = std::make_shared<SlicePathInterpolator>(*constant, 0.25, 0.5);
    auto segment = [](Profile width, Profile offset) {
        return SegmentPathSection({{0, 0}, {1000000, 0}}, -1, false, 0, 100, width, offset);
    };
    EXPECT_TRUE(segment(constant, sliced_constant).samples_concurrently());
    EXPECT_TRUE(segment(linear(1, 2), smooth(1, 2)).samples_concurrently());
    EXPECT_FALSE(segment(parametric, constant).samples_concurrently());
    EXPECT_FALSE(segment(constant, sliced).samples_concurrently());
    const ParametricPathSection curve(wave(), {0, 0}, 0, 1e5, false, 0, 1000, constant, constant);
    EXPECT_FALSE(curve.samples_concurrently());
}

// A failing join or range in the middle of a long chain reports what one thread reports: the first
// failure along the line, with the points sampled before it.
class PathThreadsFailure : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(PathThreadsFailure, FirstFailureAlongTheLine) {
    const auto [join_at, sample_at] = GetParam();
    const GeometryContext context{100, 500};
    ErrorHandler error;
    auto path = chain(
        400,
        [&](Path& p, int i, std::mt19937& r) {
            std::uniform_int_distribution<int64_t> radius(500000, 5000000);
            p.turn(radius(r), i % 2 == 0 ? 60 : -60, 0, 0, 10000, nullptr, nullptr, context, error);
        },
        context);
    ASSERT_TRUE(error.ok()) << error.message;
    auto& sections = path->path_sections;
    // A section whose last segment has no length cannot be joined to the next one.
    const IntPoint corner{900000000, 0};
    sections.insert(sections.begin() + join_at,
                    std::make_shared<SegmentPathSection>(std::vector<IntPoint>{{0, 0}, corner, corner}, -1, false, 0,
                                                         100, std::make_shared<ConstantPathInterpolator>(60000),
                                                         std::make_shared<ConstantPathInterpolator>(0)));
    // Two chords cannot cover a quarter turn of that radius within the tolerance.
    sections[sample_at]->max_evals = 2;
    const Outcome one = outcome(*path, context, 1);
    const bool join_first = join_at < sample_at;
    const std::string& message = one.reports[0].back();
    EXPECT_EQ(message.rfind(join_first ? "Unable to find intersection between path sections around "
                                         : "Maximal number of path evaluations performed around ",
                              0),
              0u)
        << message;
    EXPECT_TRUE(one.outline.empty());
    EXPECT_FALSE(one.left.empty());
    expect_same(one, outcome(*path, context, 4));
}

INSTANTIATE_TEST_SUITE_P(Positions, PathThreadsFailure,
                         testing::Values(std::pair{150, 300}, std::pair{300, 150}, std::pair{390, 20}));

}  // namespace
