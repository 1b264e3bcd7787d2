#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "geometry/path_sampler.h"
#include "geometry/path_section.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {

std::shared_ptr<PathInterpolator> constant(double value) { return std::make_shared<ConstantPathInterpolator>(value); }

// Quarter of a circle of radius 1000000 about the origin, from (r, 0): exercises the shared sampler.
class TestArc : public PathSection {
public:
    double radius = 1000000;
    double span = std::numbers::pi / 2;

    TestArc(uint32_t min, uint32_t max, std::shared_ptr<PathInterpolator> w, std::shared_ptr<PathInterpolator> o)
        : PathSection(ArcSectionKind, 1.0, 1, max, std::move(w), std::move(o)) {
        min_evals = std::max(min_evals, min);
    }
    std::shared_ptr<PathSection> clone() const override { return nullptr; }
    void transform(const IntPoint&, double, double, bool, const GeometryContext&, ErrorHandler&) override {}
    std::string print() const override { return "TestArc"; }
    void spine(double t, DoublePoint& p, DoublePoint& g, ErrorHandler&) const override {
        const double a = t * span;
        p = {radius * std::cos(a), radius * std::sin(a)};
        g = {-span * radius * std::sin(a), span * radius * std::cos(a)};
    }
};

SegmentPathSection segments(std::vector<IntPoint> points, double width = 100000, double offset = 0,
                            double join_limit = -1, bool round = false, uint32_t max_evals = 10000) {
    return SegmentPathSection(std::move(points), join_limit, round, 0, max_evals, constant(width), constant(offset));
}

double distance_to_circle(const IntPoint& p,
                          double radius) { return std::fabs(std::hypot(double(p.x), double(p.y)) - radius); }

using PathSectionTest = GeometryTest<100>;

TEST_F(PathSectionTest, GridPointsSnapSpineToHalfGridAndEdgesToGrid) {
    for (const auto& [x, step, expected] : std::vector<std::tuple<double, int64_t, int64_t>>{
             {149, 50, 150}, {149, 100, 100}, {-25, 50, 0}, {-26, 50, -50}, {-149.6, 50, -150}})
        EXPECT_EQ(snap_double_point({x, 0}, step).x, expected) << x << " on " << step;
    // NaN coordinates become 0 instead of reaching an integer conversion.
    EXPECT_EQ(snap_double_point({std::nan(""), 1e300}, 50),
              (IntPoint{0, std::numeric_limits<int64_t>::max() / 50 * 50}));
}

TEST_F(PathSectionTest, EvaluationOffsetsAlongTheLeftNormalAndExtrapolates) {
    const TestArc arc(0, 10000, std::make_shared<LinearPathInterpolator>(100000, 300000), constant(20000));
    DoublePoint p, g;
    double w = 0, o = 0, k = 0;
    arc.evaluate(0, 0.5, 1, p, g, w, o, &k, error);
    // At (r, 0) heading +y the left normal points to -x.
    EXPECT_NEAR(p.x, 1000000 - 20000 - 50000, 1e-6);
    EXPECT_NEAR(p.y, 0, 1e-6);
    EXPECT_EQ(w, 100000);
    EXPECT_EQ(o, 20000);
    // The gradient includes the width change.
    EXPECT_NEAR(g.x, -0.5 * 200000, 1e-6);
    // The curvature is that of the spine's tangent field: 1 / r for the circle.
    const TestArc plain(0, 10000, constant(100000), constant(20000));
    plain.evaluate(0.5, 0.5, 1, p, g, w, o, &k, error);
    EXPECT_NEAR(k, 1e-6, 1e-12);
    // Past the end the line continues along the end gradient.
    DoublePoint q, gq;
    arc.evaluate(1.5, 0, 0, q, gq, w, o, nullptr, error);
    EXPECT_NEAR(q.x, -0.5 * std::numbers::pi / 2 * 1000000, 1e-6);
    EXPECT_NEAR(q.y, 1000000, 1e-6);
    EXPECT_TRUE(error.ok());
}

TEST_F(PathSectionTest, AdaptiveSamplingStaysWithinTolerance) {
    for (const double tolerance : {500.0, 50.0}) {
        context.tolerance = int64_t(tolerance);
        // A first step from min_evals 0 covers the whole range and is halved down to the tolerance.
        const TestArc arc(0, 10000, constant(100000), constant(0));
        std::vector<IntPoint> points;
        PathSectionSamples samples;
        arc.sample(points, 0, 1, 0, 0, true, true, samples, context, error);
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_GE(points.size(), 4u);
        EXPECT_EQ(points.front(), (IntPoint{1000000, 0}));
        EXPECT_EQ(samples.parameters.size(), samples.lengths.size());
        EXPECT_EQ(samples.parameters.back(), 1.0);
        EXPECT_EQ(samples.lengths.front(), 0.0);
        for (std::size_t i = 0; i + 1 < points.size(); i++) {
            const IntPoint mid{(points[i].x + points[i + 1].x) / 2, (points[i].y + points[i + 1].y) / 2};
            EXPECT_LT(distance_to_circle(mid, 1000000), tolerance + 100) << i;
        }
        // Chords of an arc of radius r within tolerance e need about span / (2 acos(1 - e / r)).
        const double expected = (std::numbers::pi / 2) / (2 * std::acos(1 - tolerance / 1000000));
        EXPECT_LE(double(points.size()), 2.5 * expected + 3);
    }
}

TEST_F(PathSectionTest, SamplingBudgetExhausted) {
    const TestArc arc(0, 0, constant(0), constant(0));
    std::vector<IntPoint> points;
    PathSectionSamples samples;
    arc.sample(points, 0, 1, 0, 0, false, false, samples, context, error);
    EXPECT_EQ(error.message,
              "Maximal number of path evaluations performed around (10, 0) before reaching desired tolerance.");
}

TEST_F(PathSectionTest, StartGradientRefinementKeepsStartDirection) {
    // A wide profile makes the start direction visible at the scale of the width.
    const TestArc arc(0, 10000, constant(2000000), constant(0));
    std::vector<IntPoint> points;
    PathSectionSamples samples;
    arc.sample(points, 0, 1, 0, 0, true, true, samples, context, error);
    ASSERT_TRUE(error.ok());
    ASSERT_GE(points.size(), 3u);
    // The first edge leaves along +y and the last arrives along -x within a grid unit at width scale.
    const double first = std::atan2(double(points[1].y - points[0].y), double(points[1].x - points[0].x));
    EXPECT_NEAR(first, std::numbers::pi / 2, 100.0 / 2000000 * 2);
    EXPECT_EQ(samples.parameters.size(), samples.lengths.size());
    for (std::size_t i = 1; i < samples.parameters.size(); i++) EXPECT_LT(samples.parameters[i - 1],
         samples.parameters[i]);

    // Without tries left the refinement gives up with a warning and keeps the samples.
    const TestArc limited(0, 9, constant(2000000), constant(0));
    ErrorHandler warned;
    std::vector<IntPoint> few;
    PathSectionSamples few_samples;
    limited.sample(few, 0, 1, 0, 0, true, false, few_samples, GeometryContext{100, 20000}, warned);
    EXPECT_TRUE(warned.ok());
    EXPECT_EQ(warned.level, 1);
    EXPECT_EQ(warned.message, "Unable to guarantee starting gradient at (10, 0).");
    EXPECT_FALSE(few.empty());
}

TEST_F(PathSectionTest, SegmentSpineAndParameters) {
    const SegmentPathSection s = segments({{0, 0}, {1000, 0}, {1000, 2000}});
    EXPECT_EQ(s.size, 2.0);
    EXPECT_EQ(s.min_evals, 3u);
    DoublePoint p, g;
    s.spine(-1, p, g, error);
    EXPECT_EQ(p, (DoublePoint{-1000, 0}));
    s.spine(2.5, p, g, error);
    EXPECT_EQ(p, (DoublePoint{1000, 3000}));
    EXPECT_EQ(g, (DoublePoint{0, 2000}));
    s.spine(1.25, p, g, error);
    EXPECT_EQ(p, (DoublePoint{1000, 500}));
    double local = 0;
    EXPECT_EQ(s.segment_index(1.0, local), 1u);
    EXPECT_EQ(s.segment_index(2.0, local), 1u);
    EXPECT_EQ(local, 1.0);
    EXPECT_EQ(s.segment_index(-0.5, local), 0u);
    EXPECT_EQ(local, -0.5);
    EXPECT_EQ(s.print(),
              "SegmentPathSection([(0, 0), (1000, 0), (1000, 2000)], -1, 0, size=2, min_evals=3, max_evals=10000, "
              "width=ConstantPathInterpolator(100000, min_evals=1), offset=ConstantPathInterpolator(0, min_evals=1))");
}

TEST_F(PathSectionTest, StraightSegmentRecordsStartAndEndOnly) {
    for (const uint32_t max_evals : {10000u, 0u}) {
        const SegmentPathSection s = segments({{0, 0}, {1000000, 0}}, 100000, 0, -1, false, max_evals);
        std::vector<IntPoint> points;
        PathSectionSamples samples;
        s.sample(points, 0, 1, 0, 1, true, true, samples, context, error);
        ASSERT_TRUE(error.ok());
        EXPECT_EQ(points, (std::vector<IntPoint>{{0, 0}}));
        EXPECT_EQ(samples.parameters, (std::vector<double>{0, 1}));
        EXPECT_EQ(samples.lengths, (std::vector<double>{0, 1000000}));
    }
}

TEST_F(PathSectionTest, SegmentJoinParameters) {
    double p = 0, q = 0;
    // Collinear segments meet at the vertex itself.
    segments({{0, 0}, {1000, 0}, {3000, 0}}).join_parameters(1, 0.5, 1, p, q, context, error);
    EXPECT_EQ(p, 1);
    EXPECT_EQ(q, 0);
    // A left turn of width 1: the left (inner) edges meet before the corner, the right ones after it.
    const SegmentPathSection corner = segments({{0, 0}, {1000000, 0}, {1000000, 600000}});
    corner.join_parameters(1, 0.5, 1, p, q, context, error);
    EXPECT_NEAR(p, 0.95, 1e-12);
    EXPECT_NEAR(q, 50000.0 / 600000, 1e-12);
    corner.join_parameters(1, -0.5, 1, p, q, context, error);
    EXPECT_NEAR(p, 1.05, 1e-12);
    EXPECT_NEAR(q, -50000.0 / 600000, 1e-12);
    EXPECT_TRUE(error.ok());
}

// The outer edge of a 90-degree corner: mitred, bevelled or rounded; the inner edge is always mitred.
TEST_F(PathSectionTest, CornerJoins) {
    struct Case {
        double limit;
        bool round;
        std::vector<IntPoint> outer;
    };
    const std::vector<Case> cases = {
        {-1, false, {{0, -50000}, {1050000, -50000}, {1050000, 600000}}},
        {0.5, false, {{0, -50000}, {1000000, -50000}, {1050000, 0}, {1050000, 600000}}},
        {2, false, {{0, -50000}, {1050000, -50000}, {1050000, 600000}}},
    };
    for (const Case& c : cases) {
        const SegmentPathSection s = segments({{0, 0}, {1000000, 0}, {1000000, 600000}}, 100000, 0, c.limit, c.round);
        std::vector<IntPoint> right, left;
        PathSectionSamples r, l;
        s.sample(right, 0, 2, -0.5, 1, true, true, r, context, error);
        s.sample(left, 0, 2, 0.5, 1, true, true, l, context, error);
        ASSERT_TRUE(error.ok());
        right.push_back({1050000, 600000});
        EXPECT_EQ(right, c.outer) << c.limit;
        EXPECT_EQ(left, (std::vector<IntPoint>{{0, 50000}, {950000, 50000}}));
    }
    // Round joins follow an arc around the centre-line corner.
    const SegmentPathSection round = segments({{0, 0}, {1000000, 0}, {1000000, 600000}}, 100000, 0, -1, true);
    std::vector<IntPoint> right;
    PathSectionSamples r;
    round.sample(right, 0, 2, -0.5, 1, true, true, r, context, error);
    ASSERT_GE(right.size(), 5u);
    EXPECT_EQ(right[1], (IntPoint{1000000, -50000}));
    EXPECT_EQ(right.back(), (IntPoint{1050000, 0}));
    for (std::size_t i = 1; i < right.size(); i++)
        EXPECT_NEAR(std::hypot(double(right[i].x - 1000000), double(right[i].y)), 50000, 100);
}

TEST_F(PathSectionTest, TaperedSegmentSamplesAdaptively) {
    // A smooth width change bends the edges inside the segment.
    const SegmentPathSection s({{0, 0}, {2000000, 0}}, -1, false, 0, 10000,
                               std::make_shared<SmoothPathInterpolator>(100000, 500000), constant(0));
    std::vector<IntPoint> edge;
    PathSectionSamples samples;
    s.sample(edge, 0, 1, 0.5, 1, true, true, samples, context, error);
    ASSERT_TRUE(error.ok());
    EXPECT_GT(edge.size(), 4u);
    // Every chord midpoint lies within the tolerance of the true edge y = w(x) / 2.
    for (std::size_t i = 0; i + 1 < edge.size(); i++) {
        const double xm = 0.5 * double(edge[i].x + edge[i + 1].x), ym = 0.5 * double(edge[i].y + edge[i + 1].y);
        const double u = xm / 2000000;
        EXPECT_NEAR(ym, 0.5 * (100000 + 400000 * u * u * (3 - 2 * u)), 500 + 100) << i;
    }
    EXPECT_EQ(edge.front(), (IntPoint{0, 50000}));
}

}  // namespace

// A neighbourhood snaps as one point only when every value in it snaps to that point: checked at its ends and
// centre over random positions, and refused across each kind of cell boundary (halfway values on both sides
// of zero, with even and odd steps).
TEST(PathSnapping, RobustSnapOnlyForNeighbourhoodsInsideOneCell) {
    uint64_t state = 12345;
    auto uniform = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return double(state >> 11) * (1.0 / 9007199254740992.0);
    };
    for (int64_t step : {2, 5, 100, 1001}) {
        const path_detail::Snapper snap(step);
        for (double slack : {1e-6, 0.3, 0.2 * double(step)}) {
            int accepted = 0;
            for (int i = 0; i < 2000; i++) {
                const double scale = i % 3 == 0 ? 1e3 : i % 3 == 1 ? 1e9 : 1e13;
                const DoublePoint p{(2.0 * uniform() - 1.0) * scale, (2.0 * uniform() - 1.0) * scale};
                IntPoint q;
                if (!snap.robust(p, slack, q)) continue;
                accepted++;
                for (double d : {-slack, 0.0, slack}) {
                    const IntPoint r = snap(DoublePoint{p.x + d, p.y - d});
                    ASSERT_EQ(r, q) << "step " << step << " slack " << slack << " at " << p.x << ", " << p.y;
                }
            }
            EXPECT_GT(accepted, 100) << "step " << step << " slack " << slack;
            // Halfway values between cells, at and around zero and far out, with the neighbourhood across them
            // (where the slack spans more than the spacing of doubles there).
            for (double base : {0.0, -1.0, 3e7, -3e7}) {
                const double boundary = base * double(step) - double(step / 2) - 0.5;
                if (!(slack > 1e-14 * std::fabs(boundary))) continue;
                IntPoint q;
                EXPECT_FALSE(snap.robust({boundary + 0.5 * slack, 0.0}, slack, q)) << boundary;
                EXPECT_FALSE(snap.robust({0.0, boundary - 0.5 * slack}, slack, q)) << boundary;
            }
        }
    }
}

// Snapping by the rounding test gives what the plain snapping gives, on random values and on the doubles
// right at and beside each kind of halfway value (even and odd steps, both signs, near and far from zero),
// and so does the test's point as doubles.
TEST(PathSnapping, QuickSnapMatchesPlainSnap) {
    uint64_t state = 777;
    auto uniform = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return double(state >> 11) * (1.0 / 9007199254740992.0);
    };
    for (int64_t step : {1, 2, 5, 100, 1001}) {
        const path_detail::Snapper snap(step);
        std::vector<double> values;
        for (int i = 0; i < 3000; i++) {
            const double scale = i % 3 == 0 ? 1e3 : i % 3 == 1 ? 1e9 : 1e14;
            values.push_back((2.0 * uniform() - 1.0) * scale);
        }
        for (double base : {0.0, 1.0, -1.0, 3e7, -3e7, 4.5e12, -4.5e12}) {
            const double boundary = base * double(step) - double(step / 2) - 0.5;
            for (double b : {boundary, -boundary, boundary + 1.0, boundary - 1.0})
                for (double v = std::nextafter(std::nextafter(b, -1e300), -1e300), k = 0; k < 5;
                     k++, v = std::nextafter(v, 1e300))
                    values.push_back(v);
        }
        for (std::size_t i = 0; i + 1 < values.size(); i++) {
            const DoublePoint p{values[i], values[i + 1]};
            IntPoint q;
            snap.snap_into(p, q);
            ASSERT_EQ(q, snap(p)) << "step " << step << " at " << p.x << ", " << p.y;
            // The test itself, where it decides: the same point, and the same point as doubles.
            IntPoint r;
            DoublePoint grid;
            if (snap.near(p) && snap.settle_within(p, 0.0, r, grid)) {
                ASSERT_EQ(r, q) << "step " << step << " at " << p.x << ", " << p.y;
                ASSERT_EQ(grid.x, double(q.x)) << "step " << step << " at " << p.x;
                ASSERT_EQ(grid.y, double(q.y)) << "step " << step << " at " << p.y;
            }
        }
    }
}

namespace {

// A line along x that jumps by 6 units where its evaluation changes formula (at t = 0.5): on either side of
// the jump, the first point snaps to 1000 and the second to 1100 on a grid of 100.
struct BranchedLine {
    path_detail::Snapper snap{100};
    DoublePoint position{};
    int calls = 0;
    int branch(double t) const { return t < 0.5 ? 0 : 1; }
    bool operator()(double t, IntPoint& point, DoublePoint& gradient) {
        calls++;
        position = {1040.0 + 10.0 * t + (t < 0.5 ? 0.0 : 6.0), 0.0};
        point = snap(position);
        gradient = {10.0, 0.0};
        return true;
    }
};

}  // namespace

// An evaluation a rounding away from an earlier one reuses its point only when the earlier position keeps the
// slack for the two parameters from the snapping boundaries: the whole slack (8, the jump included) across a
// change of formula, the slack of one formula (0.01) within one.
TEST(NearbyEvaluations, ReuseAcrossAChangeOfFormulaTakesTheWholeSlack) {
    struct Case {
        double first, second;
        int64_t expected_x;
        int expected_calls;
    };
    const double below = std::nextafter(0.5, 0.0);
    const Case cases[] = {
        {below, 0.5, 1100, 2},                                // across the jump: 1045 lies 4.5 below the boundary
        {0.25, std::nextafter(0.25, 1.0), 1000, 1},           // one formula: 1042.5 keeps 0.01 from it
        {0.75, std::nextafter(0.75, 0.0), 1100, 1},           // beyond the jump, likewise
        {std::nextafter(0.5, 1.0), 0.5, 1100, 1},             // 0.5 itself belongs to the second formula
    };
    for (const Case& c : cases) {
        BranchedLine line;
        path_detail::NearbyReuse reuse(line, 8.0, 1.0);
        reuse.same_branch = 0.01;
        IntPoint p;
        DoublePoint g;
        ASSERT_TRUE(reuse(c.first, p, g));
        ASSERT_TRUE(reuse(c.second, p, g));
        EXPECT_EQ(p.x, c.expected_x) << c.first << " then " << c.second;
        EXPECT_EQ(line.calls, c.expected_calls) << c.first << " then " << c.second;
        BranchedLine plain;
        IntPoint q;
        plain(c.second, q, g);
        EXPECT_EQ(p, q) << c.first << " then " << c.second;
    }
}

namespace {

// A parabola on a grid of 1 whose evaluations go into a history, as the lines of a circle with a chord oracle do.
struct HistoryLine {
    path_detail::Snapper snap{1};
    DoublePoint position{};
    path_detail::LineHistory* history = nullptr;
    bool operator()(double t, IntPoint& point, DoublePoint& gradient) {
        position = {1e6 * t, 3e5 * t * t};
        point = snap(position);
        gradient = {1e6, 6e5 * t};
        if (history) history->add(t, position);
        return true;
    }
};

// Takes the position the history holds for the end of every chord asked about, and passes none.
struct HistoryReader {
    const path_detail::LineHistory* history = nullptr;
    std::vector<std::pair<bool, DoublePoint>> seen;
    int nearby = 0;  // chord ends beside, not at, a parameter in the history
    bool passes(double a, double step, const IntPoint&, const IntPoint&, bool) {
        const double t = a + step;
        DoublePoint p{};
        const bool found = history->find(t, p);
        seen.push_back({found, p});
        const unsigned n = std::min(history->count, path_detail::LineHistory::SIZE);
        for (unsigned i = 0; i < n; i++) {
            const double other = history->parameters[i];
            if (other != t && std::fabs(other - t) <= 1e-15) {
                nearby++;
                break;
            }
        }
        return false;
    }
};

}  // namespace

// Chord ends taken without the search for a nearby evaluation give the points that the search gives, among
// them chord ends a rounding away from the end of an earlier, rejected chord (both cut back to the section's
// end), which the search answers from that evaluation.
TEST(NearbyEvaluations, ChordEndsWithoutTheSearchGiveTheSamePoints) {
    int nearby_ends = 0;
    for (int k = 0; k < 60; k++) {
        const double start = 0.1 * k / 7.0, end = start + 0.3 + 0.013 * k;
        SCOPED_TRACE(k);
        std::vector<IntPoint> points[2];
        int evaluations[2] = {0, 0};
        for (int searched = 0; searched < 2; searched++) {
            path_detail::LineHistory history;
            HistoryLine line;
            line.history = &history;
            path_detail::NearbyReuse reuse(line, 1e-6, 1.0);
            HistoryReader reader;
            reader.history = &history;
            path_detail::ChordOptions options;
            options.longest_step = end - start;
            options.budget = 100000;
            PathSectionSamples samples;
            double chord_start = 0;
            ErrorHandler error;
            auto search = [&](double t, IntPoint& p, DoublePoint& g) { return reuse(t, p, g); };
            const GeometryContext context{1, 5};
            const bool sampled = searched ? path_detail::sample_chords(context, search, reader, start, end, options,
                                                                       points[1], samples, chord_start, error)
                                          : path_detail::sample_chords(context, reuse, reader, start, end, options,
                                                                       points[0], samples, chord_start, error);
            ASSERT_TRUE(sampled);
            if (searched) nearby_ends += reader.nearby;
            evaluations[searched] = int(history.count);
        }
        EXPECT_EQ(points[0], points[1]);
        EXPECT_LE(evaluations[1], evaluations[0]);
    }
    EXPECT_GT(nearby_ends, 0);
}

namespace {

// A parabola snapped to a grid of 2 (cells change at 2k + 0.5) whose y lies a hair from `offset` past an even
// number, on the side given by the last bit of t: at an offset of 0.5, evaluations a rounding apart snap to
// points a cell apart. Reports the slack its position keeps when `reports`, and counts its evaluations at a
// parameter beside, not at, an earlier one.
struct EdgeOnTheBoundary {
    path_detail::Snapper snap{2};
    double offset = 0.5;
    bool reports = false;
    DoublePoint position{};
    double settled = 0.0;
    std::vector<double> evaluated;
    int nearby = 0;
    bool operator()(double t, IntPoint& point, DoublePoint&) {
        for (const double other : evaluated)
            if (other != t && std::fabs(other - t) <= 1e-15) {
                nearby++;
                break;
            }
        evaluated.push_back(t);
        const bool odd = std::bit_cast<uint64_t>(t) & 1;
        position = {1e6 * t, 2.0 * std::floor(1.5e5 * t * t) + offset + (odd ? 1e-9 : -1e-9)};
        point = snap(position);
        // Half the distance to the nearest cell change, for the roundings above.
        const auto kept = [](double v) { return 0.5 * std::fabs(v - 0.5 - 2.0 * std::round((v - 0.5) / 2.0)); };
        settled = reports ? std::min(kept(position.x), kept(position.y)) : 0.0;
        return true;
    }
};

// Answers no chord test.
struct NoAnswers {
    bool passes(double, double, const IntPoint&, const IntPoint&, bool) { return false; }
    bool passes(double, double, const IntPoint&, const IntPoint&, const DoublePoint&, const DoublePoint&, bool) {
        return false;
    }
};

// Samples chords over the k-th of the tests' parameter ranges with the plain sampler evaluating `plain` and with
// edge chords evaluating `edge`; both must give the same points.
template <class Edge>
void compare_edge_chords(int k, EdgeOnTheBoundary& plain, Edge& edge) {
    const double start = 0.1 * k / 7.0, end = start + 0.3 + 0.013 * k;
    path_detail::ChordOptions options;
    options.longest_step = (end - start) / 3.0;
    options.budget = 100000;
    const GeometryContext context{2, 10};
    std::vector<IntPoint> plain_points, edge_points;
    PathSectionSamples samples;
    ErrorHandler error;
    NoAnswers none;
    double chord_start = 0;
    ASSERT_TRUE(path_detail::sample_chords(context, plain, none, start, end, options, plain_points, samples,
                                           chord_start, error));
    path_detail::EdgeChords chords(edge, 1e-6, 1e-6, 1.0);
    ASSERT_TRUE(chords.run(context, none, start, end, options, edge_points, samples, error));
    EXPECT_EQ(edge_points, plain_points);
}

}  // namespace

// Edge chords take an earlier evaluation's point for a parameter a rounding away (the end of a halved chord
// for the next chord's midpoint) only where every evaluation within the slack gets it. Rows: positions a hair
// from a cell change, where none does (the plain evaluations at every parameter); half a cell away, where the
// snapping test takes them; and positions that report keeping the slack, taken without that test.
TEST(NearbyEvaluations, EdgeChordsTakeAnEarlierPointOnlyWhereItHolds) {
    struct Row {
        double offset;
        bool reports;
        bool taken;
    };
    for (const Row row : {Row{0.5, false, false}, Row{1.0, false, true}, Row{1.0, true, true}}) {
        SCOPED_TRACE(row.offset);
        SCOPED_TRACE(row.reports);
        int nearby = 0;
        for (int k = 0; k < 60; k++) {
            SCOPED_TRACE(k);
            EdgeOnTheBoundary plain{.offset = row.offset, .reports = row.reports};
            EdgeOnTheBoundary edge{.offset = row.offset, .reports = row.reports};
            ASSERT_NO_FATAL_FAILURE(compare_edge_chords(k, plain, edge));
            if (row.taken) {
                EXPECT_LT(edge.evaluated.size(), plain.evaluated.size());
            } else {
                EXPECT_EQ(edge.evaluated.size(), plain.evaluated.size());
            }
            nearby += edge.nearby;
        }
        if (!row.taken) {
            EXPECT_GT(nearby, 0);
        }
    }
}

namespace {

// The same edge, declaring that its point at t depends on t alone.
struct RepeatableEdge : EdgeOnTheBoundary {
    static constexpr bool repeatable = true;
};

}  // namespace

// An edge whose evaluation depends on the parameter alone gives the kept point at the very same parameter
// without evaluating again, also where no nearby parameter's point can be taken (positions a hair from a cell
// change): the same points as evaluating every parameter, from fewer evaluations.
TEST(NearbyEvaluations, RepeatableEdgeChordsTakeThePointAtTheSameParameter) {
    for (const double offset : {0.5, 1.0}) {
        SCOPED_TRACE(offset);
        int fewer = 0;
        for (int k = 0; k < 60; k++) {
            SCOPED_TRACE(k);
            EdgeOnTheBoundary plain{.offset = offset};
            RepeatableEdge edge;
            edge.offset = offset;
            ASSERT_NO_FATAL_FAILURE(compare_edge_chords(k, plain, edge));
            EXPECT_LE(edge.evaluated.size(), plain.evaluated.size());
            if (edge.evaluated.size() < plain.evaluated.size()) fewer++;
        }
        EXPECT_GT(fewer, 0);
    }
}

// A line that throws while the sampler holds accepted points in hand leaves the caller's points as they were:
// appending them while the exception unwinds could throw again and end the program.
TEST(PathSampling, ThrowingLineAppendsNoHeldPoints) {
    for (const int failing : {2, 5, 20, 60}) {
        SCOPED_TRACE(failing);
        int evaluations = 0;
        auto line = [&](double t, IntPoint& p, DoublePoint& g) {
            if (++evaluations == failing) throw std::runtime_error("line failed");
            p = {int64_t(std::llround(1e6 * t)), 0};
            g = {1e6, 0.0};
            return true;
        };
        path_detail::ChordOptions options;
        options.longest_step = 0.01;
        options.budget = 100000;
        PathSectionSamples samples{{}, {}, false};
        double chord_start = 0;
        ErrorHandler error;
        const GeometryContext context{1, 5};
        std::vector<IntPoint> points{{7, 7}};
        EXPECT_THROW(path_detail::sample_chords(context, line, 0.0, 1.0, options, points, samples, chord_start, error),
                     std::runtime_error);
        EXPECT_EQ(points, std::vector<IntPoint>({{7, 7}}));
    }
}

// A circle's chord angles take their trig values from the library, or by the half-angle formulas from a
// cached angle of twice theirs: the values stay within a few units in the last place of the library's,
// and the verdicts equal those of an oracle that saw the angle first. Sequences: chained halvings, halvings
// interleaved past the four cached angles, and a halving whose parent was evicted.
TEST(CircleOracle, HalvedAnglesKeepTheirTrigValuesAndVerdicts) {
    std::vector<double> chain;
    for (int k = 0; k <= 30; k++) chain.push_back(std::ldexp(1.0, -k));
    const std::vector<std::vector<double>> sequences = {
        chain,
        {0.26, 0.13, 0.065, 0.0325, 0.01625},
        {0.8, 0.3, 0.4, 0.15, 0.2, 0.075, 0.1, 0.0375, 0.4},
        {0.7, 0.35, 0.9, 0.11, 0.13, 0.17, 0.175, 0.0875},
    };
    bool verdicts[3] = {false, false, false};  // the table reaches each verdict
    for (const bool snapped : {false, true}) {
        for (std::size_t s = 0; s < sequences.size(); s++) {
            path_detail::LineHistory history;
            path_detail::CircleOracle oracle(history, {0, 0}, {0, 0}, 1e6, 1.0, 1.0, 1.0, 500, 100);
            oracle.snapped_ends = snapped;
            for (const double phi : sequences[s]) {
                SCOPED_TRACE(testing::Message() << "snapped " << snapped << ", sequence " << s << ", angle " << phi);
                const auto& angle = oracle.fill(phi);
                const double expected[4] = {std::cos(phi / 2), std::sin(phi / 2), std::cos(phi / 6),
                                            std::sin(phi / 6)};
                for (int j = 0; j < 4; j++)
                    EXPECT_NEAR(angle.trig[j], expected[j], 8 * std::numeric_limits<double>::epsilon() * expected[j])
                        << j;
                path_detail::CircleOracle fresh(history, {0, 0}, {0, 0}, 1e6, 1.0, 1.0, 1.0, 500, 100);
                fresh.snapped_ends = snapped;
                const auto& alone = fresh.fill(phi);
                EXPECT_EQ(angle.midpoint, alone.midpoint);
                EXPECT_EQ(angle.third, alone.third);
                verdicts[angle.midpoint] = verdicts[angle.third] = true;
            }
        }
    }
    EXPECT_TRUE(verdicts[0] && verdicts[1] && verdicts[2]);
}
