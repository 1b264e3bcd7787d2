/*
 * Checks the Path methods that append sections by comparing end positions, section data and
 * tangents with values worked out by hand. A path carries its end position and direction from one
 * call to the next, so the calls in a test form a chain and their order matters. The tests share
 * the fixture's context and error handler, while expected failures get a handler of their own and
 * must leave the path unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "geometry/path.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {

using Profile = std::shared_ptr<PathInterpolator>;

class PathBuilderTest : public GeometryTest<100> {
protected:
    // Ends at (20000, 10000) heading along +x, since the last segment starts at (10000, 10000).
    // Tests that continue from here depend on both the point and the direction.
    std::shared_ptr<Path> straight() {
        auto path = make_path({0, 0}, 100000, 0, context);
        path->segment({{10000, 0}, {10000, 10000}, {20000, 10000}}, false, -1, false, 0, 10000, nullptr, nullptr,
                      context, error);
        return path;
    }
};

TEST_F(PathBuilderTest, Turns) {
    auto path = make_path({0, 0}, 100000, 0, context);
    path->turn(1000, 90, 0, 0, 10000, nullptr, nullptr, context, error);
    ASSERT_EQ(path->path_sections.size(), 1u);
    // The cast is unchecked, so it holds only while a turn with an Euler fraction of 0 adds an arc
    // section.
    const auto& arc = static_cast<const ArcPathSection&>(*path->path_sections[0]);
    EXPECT_EQ(arc.initial_angle, -90);
    EXPECT_EQ(arc.final_angle, 0);
    // A new path heads along +x, so a left turn has its centre straight above the start and begins
    // at -90 degrees.
    EXPECT_NEAR(arc.center.x, 0, 1e-9);
    EXPECT_NEAR(arc.center.y, 1000, 1e-9);
    EXPECT_EQ(path->end_position, (IntPoint{1000, 1000}));

    // After a polyline the turn starts along its last segment; right turns go the other way.
    auto after = straight();
    after->turn(1000000, 90, 0, 0, 10000, nullptr, nullptr, context, error);
    EXPECT_EQ(after->end_position, (IntPoint{1020000, 1010000}));
    after->turn(1000000, -90, 0.5, 0, 10000, nullptr, nullptr, context, error);
    EXPECT_EQ(after->end_position, (IntPoint{2020000, 2010000}));
    EXPECT_EQ(after->path_sections.back()->kind, EulerSectionKind);
    after->turn_to({3020000, 1010001}, 1000000, -90, 0, 0, 10000, nullptr, nullptr, context, error);
    // From (2020000, 2010000) a right turn of 90 degrees adds (1000000, -1000000). The target
    // passed in is one unit off that point in y, and the expected end is the arc's.
    EXPECT_EQ(after->end_position, (IntPoint{3020000, 1010000}));
    EXPECT_TRUE(error.ok());
}

TEST_F(PathBuilderTest, SBends) {
    auto path = make_path({0, 0}, 100000, 0, context);
    path->s_bend({20000, 5000}, true, 0, nullptr, 5, 10000, nullptr, nullptr, context, error);
    ASSERT_EQ(path->path_sections.size(), 2u);
    const auto& first = static_cast<const ArcPathSection&>(*path->path_sections[0]);
    const auto& second = static_cast<const ArcPathSection&>(*path->path_sections[1]);
    // The chord rises at theta = 14.04 degrees, and an arc that starts along the heading turns by
    // twice that, 28.07. Half the displacement, 10000, equals radius * sin(2 theta) with a sine of
    // 8 / 17, so the radius is 21250.
    const double theta = std::atan2(5000.0, 20000.0);
    EXPECT_NEAR(first.final_angle - first.initial_angle, 2 * theta * 180 / std::numbers::pi, 1e-12);
    EXPECT_NEAR(first.final_angle - first.initial_angle, 28.07, 0.01);
    EXPECT_NEAR(second.final_angle - second.initial_angle, -2 * theta * 180 / std::numbers::pi, 1e-12);
    EXPECT_EQ(first.radius.x, double(std::llround(10000 / std::sin(2 * theta))));
    IntPoint middle;
    DoublePoint tangent;
    int64_t w, o;
    // Parameter 1 is the joint of the two sections and 2 the end of the path. By symmetry the
    // joint lies halfway along the displacement.
    path->position(1, middle, tangent, w, o, context, error);
    EXPECT_EQ(middle, (IntPoint{10000, 2500}));
    EXPECT_EQ(path->end_position, (IntPoint{20000, 5000}));
    EXPECT_EQ(first.min_evals >= 3 && first.max_evals == 5000, true);
    EXPECT_EQ(first.width->kind, SliceInterpolatorKind);
    // The path leaves in the direction it arrived.
    IntPoint p;
    DoublePoint g;
    path->position(2, p, g, w, o, context, error);
    EXPECT_NEAR(g.y / g.x, 0, 1e-12);

    // Straight bends become a segment; a zero displacement adds nothing.
    auto straight_bend = make_path({0, 0}, 100000, 0, context);
    straight_bend->s_bend({1000, 0}, true, 0, nullptr, 0, 10000, nullptr, nullptr, context, error);
    ASSERT_EQ(straight_bend->path_sections.size(), 1u);
    EXPECT_EQ(straight_bend->path_sections[0]->kind, SegmentSectionKind);
    straight_bend->s_bend({0, 0}, true, 0, nullptr, 0, 10000, nullptr, nullptr, context, error);
    EXPECT_EQ(straight_bend->path_sections.size(), 1u);
    // A given direction replaces the path's.
    const DoublePoint up{0, 2};
    straight_bend->s_bend({5000, 20000}, true, 0.5, &up, 0, 10000, nullptr, nullptr, context, error);
    // The direction has length 2, so it need not be a unit vector. It does not rotate the
    // displacement: (1000, 0) plus (5000, 20000) gives this end.
    EXPECT_EQ(straight_bend->end_position, (IntPoint{6000, 20000}));
    EXPECT_TRUE(error.ok());
}

// A builder that reports an error leaves the path exactly as it was, end values included.
TEST_F(PathBuilderTest, FailingBuildersChangeNothing) {
    Expression one({"u"});
    one.add_expression("w", "u");
    const Profile invalid = std::make_shared<ParametricPathInterpolator>(one, 1, 0);
    // Widens from 100000 to 300000, so a builder that stored its end width before failing would be
    // caught by the end_width comparison below.
    const Profile wider = std::make_shared<LinearPathInterpolator>(100000, 300000);
    struct Case {
        const char* name;
        std::function<void(Path&, ErrorHandler&)> build;
        std::string message;
    };
    const std::string euler_message =
        "Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value.";
    using Build = std::function<void(Path&, ErrorHandler&)>;
    // The path heads along +x, so a displacement of -1000 in x lies behind its end.
    const Build s_bend = [&](Path& p, ErrorHandler& e) {
        p.s_bend({-1000, 500}, true, 0, nullptr, 0, 100, wider, wider, context, e);
    };
    const Build euler_arc = [&](Path& p, ErrorHandler& e) {
        p.euler_arc(100000, 0, 350, 1, 0, 100, wider, nullptr, context, e);
    };
    const Build euler_arc_to = [&](Path& p, ErrorHandler& e) {
        p.euler_arc_to({5, 5}, 100000, 0, 350, 1, 0, 100, wider, nullptr, context, e);
    };
    const Build turn = [&](Path& p, ErrorHandler& e) { p.turn(100000, 350, 1, 0, 100, wider, wider, context, e); };
    const Build turn_to = [&](Path& p, ErrorHandler& e) {
        p.turn_to({5, 5}, 100000, -350, 1, 0, 100, wider, wider, context, e);
    };
    // Here the arc and its first profile are valid and only the second profile is not.
    const Build profile = [&](Path& p, ErrorHandler& e) {
        p.arc({1000, 1000}, 0, 90, 0, 0, 100, wider, invalid, context, e);
    };
    const std::vector<Case> cases = {
        {"s_bend", s_bend, "Invalid S bend endpoint."},
        {"euler_arc", euler_arc, euler_message},
        {"euler_arc_to", euler_arc_to, euler_message},
        {"turn", turn, euler_message},
        {"turn_to", turn_to, euler_message},
        {"invalid profile", profile, "Invalid parametric interpolator expression."},
    };
    for (const Case& c : cases) {
        auto path = straight();
        const auto before = std::static_pointer_cast<Path>(path->clone(context));
        // A fresh handler per case keeps one failure from showing up in the next case or in the
        // fixture's handler.
        ErrorHandler failure;
        c.build(*path, failure);
        EXPECT_EQ(failure.message, c.message) << c.name;
        EXPECT_TRUE(*path == *before) << c.name;
        EXPECT_EQ(path->end_width, before->end_width) << c.name;
        EXPECT_EQ(path->end_offset, before->end_offset) << c.name;
        EXPECT_EQ(path->end_position, before->end_position) << c.name;
    }
}

TEST_F(PathBuilderTest, ArcsBeziersAndParametricCurves) {
    auto path = make_path({0, 0}, 100000, 0, context);
    path->arc({1000000, 1000000}, 0, 90, 0, 0, 10000, nullptr, nullptr, context, error);
    // The arc starts at angle 0, so its centre lies one radius to the left at (-1000000, 0), and
    // 90 degrees is straight above that centre.
    EXPECT_EQ(path->end_position, (IntPoint{-1000000, 1000000}));
    path->arc_to({-2000000, 0}, {1000000, 500000}, 90, 180, 0, 0, 10000, nullptr, nullptr, context, error);
    // Radii of 1000000 and 500000 alone would lead from (-1000000, 1000000) to (-2000000, 500000);
    // the end follows the given target instead.
    EXPECT_EQ(path->end_position, (IntPoint{-2000000, 0}));
    path->euler_arc(1000000, 180, 270, 0.5, 0, 10000, nullptr, nullptr, context, error);
    // The Euler fraction changes the shape but not the end: a circular arc around (-1000000, 0)
    // ends at the same point.
    EXPECT_EQ(path->end_position, (IntPoint{-1000000, -1000000}));
    path->bezier({{100000, 0}, {100000, 100000}}, true, 0, 10000, nullptr, nullptr, context, error);
    EXPECT_EQ(path->end_position, (IntPoint{-900000, -900000}));
    const auto& bezier = static_cast<const BezierPathSection&>(*path->path_sections.back());
    EXPECT_EQ(bezier.controls.front(), (IntPoint{-1000000, -1000000}));
    Expression curve({"u"});
    curve.add_expression("x", "10 * u");
    curve.add_expression("y", "-u");
    curve.add_expression("dx", "10");
    curve.add_expression("dy", "-1");
    path->parametric(curve, true, 0, 10000, nullptr, nullptr, context, error);
    // One unit of the expressions is 100000 integer units: at u = 1 the curve is at (10, -1),
    // which adds (1000000, -100000) to (-900000, -900000).
    EXPECT_EQ(path->end_position, (IntPoint{100000, -1000000}));
    EXPECT_EQ(path->total_size(), 5u);
    EXPECT_TRUE(error.ok());
    EXPECT_FALSE(path->to_polygon(context, error).vertices.empty());
    EXPECT_TRUE(error.ok()) << error.message;
    // Without `relative` the curve keeps its own coordinates.
    auto absolute = make_path({500000, 0}, 100000, 0, context);
    absolute->parametric(curve, false, 0, 10000, nullptr, nullptr, context, error);
    // The path's start at x = 500000 has no influence; the end is the point (10, -1) of the
    // expressions.
    EXPECT_EQ(absolute->end_position, (IntPoint{1000000, -100000}));
}

}  // namespace
