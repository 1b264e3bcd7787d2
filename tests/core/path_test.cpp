/*
 * Checks how a path grows piece by piece and how it is outlined, measured, transformed and copied,
 * and supplies sample paths for the registry round trips. Coordinates are integers with 100000 to
 * the length unit, so a width of 50000 prints as 0.5. The PathTest cases share one `context` and
 * one `error` handler; a test that expects a failure therefore uses a handler of its own or
 * provokes the failure as its last step. Pieces passed without profiles continue with the values
 * the path ended on. The two parameterised suites build the same geometry with constant profiles
 * and with equal linear ones, and require identical results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "base/properties.h"
#include "geometry/path.h"
#include "geometry/transform.h"
#include "geometry_test_util.h"
#include "registry_samples.h"

using namespace lumo;

namespace {

using Profile = std::shared_ptr<PathInterpolator>;

Profile constant(double value) { return std::make_shared<ConstantPathInterpolator>(value); }
// With equal ends this gives one value everywhere without being a constant interpolator, which is
// what the parameterised suites use as their reference.
Profile linear(double from, double to) { return std::make_shared<LinearPathInterpolator>(from, to); }
// A slice of a constant: the same value everywhere.
Profile sliced(double value) {
    return std::make_shared<SlicePathInterpolator>(ConstantPathInterpolator(value), 0.25, 0.75);
}

// Supplies the default arguments for straight pieces, the L-shaped path and areas in square units
// to the tests below.
class PathTest : public GeometryTest<100> {
protected:
    // Adds a straight piece through the points (database units).
    void segment(Path& path, std::vector<IntPoint> points, Profile width = nullptr, Profile offset = nullptr,
                 double join_limit = -1, bool round = false) {
        // The first flag is false, so points are absolute here; a test that needs relative points
        // calls Path::segment itself. Null profiles are passed on and let the path continue with
        // its current width and offset.
        path.segment(std::move(points), false, join_limit, round, 10000, 10000, std::move(width), std::move(offset),
                     context, error);
        // ASSERT_TRUE returns from the enclosing function, which is why this helper returns void.
        // A failure ends the helper only and the calling test runs on.
        ASSERT_TRUE(error.ok()) << error.message;
    }
    // The L of the examples: width 1 from (0, 0) through (10, 0) to (10, 6).
    std::shared_ptr<Path> l_path(double join_limit = -1, bool round = false) {
        // The width of 100000 puts the edges 50000 to either side of the spine, the distance that
        // recurs in the expected outlines of this L.
        auto path = make_path({0, 0}, 100000, 0, context);
        segment(*path, {{1000000, 0}, {1000000, 600000}}, nullptr, nullptr, join_limit, round);
        return path;
    }
    // One unit is 100000 database units, so a square unit is 1e10 of the integer area.
    double area(const Path& path) { return double(path.area(context, error)) / 1e10; }
};

TEST_F(PathTest, ConstructionSnapsOriginToHalfGrid) {
    // Origins snap to multiples of 50: 149 goes to 150, and -26 goes to -50. The tie at -25 goes
    // up to 0, not away from zero to -50.
    EXPECT_EQ(make_path({149, -25}, 0, 0, context)->end_position, (IntPoint{150, 0}));
    EXPECT_EQ(make_path({-26, 0}, 0, 0, context)->end_position, (IntPoint{-50, 0}));
    const auto path = make_path({0, 0}, 50000, 0, context);
    EXPECT_EQ(path->str(true), "Path(origin=(0, 0), width=0.5, offset=0, scale_profile=True)");
    EXPECT_EQ(path->str(false), "Path with size 0 from (0, 0) to (0, 0)");
    EXPECT_EQ(path->type_id, PathType);
    EXPECT_EQ(path->kind, PathKind);
}

TEST_F(PathTest, StraightPiecesMergeIntoOneSection) {
    auto path = make_path({0, 0}, 100000, 0, context);
    // Each point arrives in a call of its own, yet equal settings let the pieces extend one
    // section: the origin plus three points make 4 vertices and 3 pieces.
    for (const IntPoint p : {IntPoint{1000, 0}, IntPoint{1000, 1000}, IntPoint{2000, 1000}}) segment(*path, {p});
    ASSERT_EQ(path->path_sections.size(), 1u);
    // The reference stays usable while the path grows, because the section is held by pointer; the
    // later vertex counts read the same section after it was extended in place.
    const auto& s = static_cast<const SegmentPathSection&>(*path->path_sections[0]);
    EXPECT_EQ(s.vertices.size(), 4u);
    EXPECT_EQ(s.size, 3);
    EXPECT_EQ(path->total_size(), 3u);
    EXPECT_EQ(path->end_position, (IntPoint{2000, 1000}));

    // A repeated end point adds nothing; a return to the first vertex is kept.
    segment(*path, {{2000, 1000}});
    segment(*path, {{0, 0}});
    EXPECT_EQ(s.vertices.size(), 5u);
    EXPECT_EQ(path->end_position, (IntPoint{0, 0}));
    // segment_to follows the same rule as segment: the target equals the current end, so the count
    // stays at 5.
    path->segment_to({0, 0}, false, -1, 0, 10000, nullptr, nullptr, context, error);
    EXPECT_EQ(s.vertices.size(), 5u);

    // Another join limit, round joins or a changing profile start new sections.
    segment(*path, {{0, 5000}}, nullptr, nullptr, 0.5);
    segment(*path, {{0, 6000}}, nullptr, nullptr, 0.5, true);
    segment(*path, {{0, 7000}}, linear(100000, 200000));
    // The first section plus one for each of the three calls above. The third call has neither the
    // limit nor the round joins of the second, and its width changes along the piece.
    EXPECT_EQ(path->path_sections.size(), 4u);
    EXPECT_EQ(path->end_width, 200000);
    // After a linear profile, the next piece starts a constant section at its end value.
    segment(*path, {{0, 8000}});
    ASSERT_EQ(path->path_sections.size(), 5u);
    // The constant takes the value 200000 at which the linear profile ended, not the 100000 the
    // path was created with.
    EXPECT_TRUE(*path->path_sections.back()->width == ConstantPathInterpolator(200000));
    // Now the last section is constant and the settings match, so this piece extends it to size 2
    // instead of opening a sixth section.
    path->segment_to({1000, 8000}, false, -1, 0, 10000, nullptr, nullptr, context, error);
    EXPECT_EQ(path->path_sections.size(), 5u);
    EXPECT_EQ(path->path_sections.back()->size, 2);
}

TEST_F(PathTest, RelativePoints) {
    auto path = make_path({1000, 1000}, 100000, 0, context);
    // Both points are relative to the end before the call, not to each other: (500, 500) from
    // (1000, 1000) gives (1500, 1500). Adding them up in turn would end at (2000, 1500).
    path->segment({{500, 0}, {500, 500}}, true, -1, false, 10000, 10000, nullptr, nullptr, context, error);
    EXPECT_EQ(path->end_position, (IntPoint{1500, 1500}));
    path->segment_to({0, 500}, true, -1, 0, 10000, nullptr, nullptr, context, error);
    EXPECT_EQ(path->end_position, (IntPoint{1500, 2000}));
}

// Cap extensions are given in multiples of the width: with width 50000, an extension of 0.5 adds
// 25000 and one of 1 adds 50000.
TEST_F(PathTest, StraightOutlineWithCaps) {
    struct Case {
        std::array<double, 2> caps;
        std::vector<IntPoint> ring;
    };
    const std::vector<Case> cases = {
        {{0, 0}, {{0, -25000}, {1000000, -25000}, {1000000, 25000}, {0, 25000}}},
        // The cap corners come in addition to the edge ends.
        {{0.5, 0},
         {{-25000, -25000}, {0, -25000}, {1000000, -25000}, {1000000, 25000}, {0, 25000}, {-25000, 25000}}},
        {{0, 1},
         {{0, -25000}, {1000000, -25000}, {1050000, -25000}, {1050000, 25000}, {1000000, 25000}, {0, 25000}}},
    };
    for (const Case& c : cases) {
        auto path = make_path({0, 0}, 50000, 0, context, c.caps);
        segment(*path, {{1000000, 0}});
        const Polygon outline = path->to_polygon(context, error);
        std::vector<IntPoint> ring = outline.vertices;
        // Starts the ring at its lowest, then leftmost vertex, so that the comparison doesn't
        // depend on where the outline begins. The direction of travel still matters, since the
        // order is kept.
        std::rotate(ring.begin(), std::min_element(ring.begin(), ring.end(), [](auto a, auto b) {
                        return a.y < b.y || (a.y == b.y && a.x < b.x);
                    }), ring.end());
        EXPECT_EQ(ring, c.ring) << c.caps[0] << ", " << c.caps[1];
    }
}

TEST_F(PathTest, RoundCaps) {
    // The extensions are zero and both round flags are set, so whatever lies beyond x = 0 and x =
    // 1000000 belongs to the round caps.
    auto path = make_path({0, 0}, 100000, 0, context, {0, 0}, {true, true});
    segment(*path, {{1000000, 0}});
    const Polygon outline = path->to_polygon(context, error);
    // Ten chords per half circle need 11 vertices, and the two caps together 22; the straight
    // edges add none, as they run between the ends of the arcs.
    EXPECT_EQ(outline.vertices.size(), 22u);
    for (const IntPoint& p : outline.vertices) {
        if (p.x < 0) {
            // The radius is half the width of 100000. The tolerance leaves room for vertices that
            // were moved to the grid.
            EXPECT_NEAR(std::hypot(double(p.x), double(p.y)), 50000, 100);
        }
        if (p.x > 1000000) {
            EXPECT_NEAR(std::hypot(double(p.x - 1000000), double(p.y)), 50000, 100);
        }
    }
    // Two half circles of 10 chords each.
    EXPECT_NEAR(area(*path), 10 + 2 * 0.125 * 10 * std::sin(std::numbers::pi / 10), 0.005);
}

TEST_F(PathTest, CornerJoinAreas) {
    // The full mitre fills the outer corner square of 0.5 by 0.5, which makes up for the overlap
    // of the legs on the inner side: 10 + 6 = 16.
    EXPECT_NEAR(area(*l_path()), 16, 1e-9);
    // The limit of 0.5 cuts the corner square along its diagonal, which removes 0.5 * 0.5 / 2 =
    // 0.125.
    EXPECT_NEAR(area(*l_path(0.5)), 15.875, 1e-9);
    // An exact quarter circle in place of the corner square would give 15.75 + pi / 16, about
    // 15.9463. The result is slightly smaller because the chords lie inside the arc.
    EXPECT_NEAR(area(*l_path(-1, true)), 15.9434635, 1e-7);
    EXPECT_TRUE(error.ok());
}

// Outlines are built from points already on the grid: re-snapping the ring changes nothing, for every
// section kind, join, cap and profile, on grids of odd and even steps.
TEST(PathOutlineTest, OutlineVerticesLieOnTheGrid) {
    using Build = void (*)(Path&, const GeometryContext&, ErrorHandler&);
    // Lambdas without captures convert to plain function pointers, so each build must get its
    // context and error handler as arguments.
    const Build builds[] = {
        [](Path& p, const GeometryContext& c, ErrorHandler& e) {  // mitred, bevelled and round joins
            // The nonzero coordinates in this build are not multiples of 50, so on the coarser
            // grid neither the spine nor the edges fall on grid points by themselves. The join
            // limits -1 and 0.3 and the round flag select the three joins in turn.
            p.segment({{1000003, 0}, {1200001, 700007}, {-300001, 500003}}, false, -1, false, 0, 10000, nullptr,
                      nullptr, c, e);
            p.segment({{-500003, 1500001}, {200001, 1700003}}, false, 0.3, false, 0, 10000, nullptr, nullptr, c, e);
            p.segment({{100003, 2500001}, {900001, 2400007}}, false, -1, true, 0, 10000, nullptr, nullptr, c, e);
        },
        [](Path& p, const GeometryContext& c, ErrorHandler& e) {  // straight pieces with changing profiles
            p.segment({{1000001, 300007}, {1500003, -200001}}, false, -1, false, 0, 10000, linear(50001, 130003),
                      linear(0, 20001), c, e);
        },
        [](Path& p, const GeometryContext& c, ErrorHandler& e) {  // arcs, turns and Euler bends
            // The arc runs from -90 to 10 degrees on an ellipse with two different radii, tilted
            // by 15 degrees; the turns and the S bend then continue from wherever the previous
            // piece ended.
            p.arc({1000001, 600007}, -90, 10, 15, 0, 10000, nullptr, nullptr, c, e);
            p.turn(500003, 75, 0.4, 0, 10000, std::make_shared<SmoothPathInterpolator>(60003, 90007), nullptr, c, e);
            p.turn(300001, -120, 0, 0, 10000, nullptr, nullptr, c, e);
            p.s_bend({2000003, 500001}, true, 0.5, nullptr, 0, 10000, nullptr, nullptr, c, e);
        },
        [](Path& p, const GeometryContext& c, ErrorHandler& e) {  // Bezier and parametric curves
            p.bezier({{100003, 0}, {200001, 300007}, {400003, 0}}, true, 0, 1000, linear(40001, 80003), nullptr, c,
                     e);
            // The derivatives are given by hand and must agree with the curve: 0.3 * sin(6 * u)
            // differentiates to 1.8 * cos(6 * u). The edges depend on them, as they lie at right
            // angles to the gradient.
            Expression wave({"u"});
            wave.add_expression("x", "u");
            wave.add_expression("y", "0.3 * sin(6 * u)");
            wave.add_expression("dx", "1");
            wave.add_expression("dy", "1.8 * cos(6 * u)");
            p.parametric(wave, true, 0, 1000, nullptr, nullptr, c, e);
        },
    };
    struct Caps {
        std::array<double, 2> extensions;
        std::array<bool, 2> round;
    };
    // Plain ends, two unequal extensions and round ends; with four builds and three grids this
    // makes 36 outlines.
    const Caps caps[] = {{{0, 0}, {false, false}}, {{0.5, 0.25}, {false, false}}, {{0, 0}, {true, true}}};
    for (const GeometryContext context : {GeometryContext{100, 500}, GeometryContext{7, 50}, GeometryContext{1, 5}}) {
        for (std::size_t i = 0; i < std::size(builds); i++) {
            for (const Caps& cap : caps) {
                SCOPED_TRACE(testing::Message() << "grid " << context.grid << " build " << i << " caps "
                                                << cap.extensions[0] << " " << cap.round[0]);
                // A fresh handler for each combination keeps an error from carrying over into the
                // next one.
                ErrorHandler error;
                // Origin, width and offset are off the grid as well, so the whole path starts from
                // values that need snapping.
                auto path = make_path({3, -7}, 60003, 1001, context, cap.extensions, cap.round);
                builds[i](*path, context, error);
                ASSERT_TRUE(error.ok()) << error.message;
                const Polygon outline = path->to_polygon(context, error);
                ASSERT_TRUE(error.ok()) << error.message;
                ASSERT_GT(outline.vertices.size(), 4u);
                // Building a polygon with a context snaps its vertices. The rings are equal only
                // if that moved and dropped nothing.
                const Polygon snapped(outline.vertices, context);
                EXPECT_EQ(outline.vertices, snapped.vertices);
            }
        }
    }
}

// Separate sections meet where their edges cross, like one merged section.
TEST_F(PathTest, SectionsJoinAtEdgeIntersections) {
    const auto merged = l_path();
    auto split = make_path({0, 0}, 100000, 0, context);
    segment(*split, {{1000000, 0}});
    // The different limit is what forces a second section. It doesn't govern the corner between
    // the sections: 0.25 would bevel this right angle inside one section, yet the outline keeps
    // the full mitre of the merged path.
    segment(*split, {{1000000, 600000}}, nullptr, nullptr, 0.25);
    ASSERT_EQ(split->path_sections.size(), 2u);
    EXPECT_EQ(split->to_polygon(context, error).vertices, merged->to_polygon(context, error).vertices);
    // Comparing with fixed vertices as well guards against both paths being wrong in the same way.
    // The outer edges meet at (1050000, -50000) and the inner ones at (950000, 50000).
    EXPECT_EQ(merged->to_polygon(context, error).vertices,
              (std::vector<IntPoint>{{0, -50000}, {1050000, -50000}, {1050000, 600000}, {950000, 600000},
                                     {950000, 50000}, {0, 50000}}));

    // A short section that lies behind the crossing of the inner edges contributes no points to them.
    auto wide = make_path({0, 0}, 400000, 0, context);
    // With a half width of 200000, the left edge of this piece lies at y = 200000 and that of the
    // upward pieces at x = 1000000 - 200000 = 800000.
    segment(*wide, {{1000000, 0}});
    // This piece only reaches y = 50000, below the crossing at y = 200000, so its whole left edge
    // is cut away. The three different limits keep the pieces in separate sections.
    segment(*wide, {{1000000, 50000}}, nullptr, nullptr, 0.25);
    segment(*wide, {{1000000, 500000}}, nullptr, nullptr, 0.5);
    std::vector<IntPoint> left;
    wide->line_vertices(left, 0.5, 1, true, context, error);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(left, (std::vector<IntPoint>{{0, 200000}, {800000, 200000}, {800000, 500000}}));
}

TEST_F(PathTest, OutlineIsCachedAndCarriesProperties) {
    auto path = l_path();
    const Polygon first = path->to_polygon(context, error);
    // The properties are set after an outline was already made. The next outline must carry them
    // although the geometry is unchanged, while the polygon returned earlier stays without.
    path->properties = std::make_shared<Properties>();
    const Polygon second = path->to_polygon(context, error);
    EXPECT_EQ(first.vertices, second.vertices);
    EXPECT_TRUE(second.properties);
    EXPECT_FALSE(first.properties);
    EXPECT_FALSE(path->is_empty(context, error));
    EXPECT_EQ(path->bounds(context, error), (IntBox{{0, -50000}, {1050000, 600000}}));
}

// A line lies at wf * width + of * offset to the left of the spine. With width 100000 and offset
// 20000, the factors 0.5 and 1 give 70000, and -0.5 and 1 give -30000.
TEST_F(PathTest, Lines) {
    auto path = make_path({0, 0}, 100000, 20000, context);
    segment(*path, {{1000000, 0}});
    struct Case {
        double wf, of;
        int64_t y;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{0, 1, 20000}, Case{0.5, 1, 70000}, Case{-0.5, 1, -30000}}) {
        std::vector<IntPoint> points;
        path->line_vertices(points, c.wf, c.of, true, context, error);
        EXPECT_EQ(points, (std::vector<IntPoint>{{0, c.y}, {1000000, c.y}})) << c.wf << ", " << c.of;
    }
    EXPECT_EQ(path->length(true, context, error), 1000000);
}

TEST_F(PathTest, PositionAndLength) {
    auto path = make_path({0, 0}, 50000, 0, context);
    // One linear profile spans both pieces, so it runs over the parameter from 0 to 2 and not once
    // per piece.
    segment(*path, {{1000000, 0}, {1000000, 600000}}, linear(50000, 100000));
    EXPECT_EQ(path->total_size(), 2u);
    IntPoint p;
    DoublePoint g;
    int64_t w = 0, o = 0;
    path->position(0.5, p, g, w, o, context, error);
    EXPECT_EQ(p, (IntPoint{500000, 0}));
    // The profile follows the parameter, not the distance: 0.5 of 2 is a quarter, so 50000 + 0.25
    // * 50000 = 62500. By distance it would be 5 of 16 units and 65625.
    EXPECT_EQ(w, 62500);
    EXPECT_EQ(o, 0);
    // The gradient is the derivative by the path parameter. A straight piece spans one parameter
    // unit, so its gradient is the full vector of the piece and not a unit vector.
    EXPECT_EQ(g, (DoublePoint{1000000, 0}));
    path->position(2, p, g, w, o, context, error);
    EXPECT_EQ(p, (IntPoint{1000000, 600000}));
    EXPECT_EQ(w, 100000);
    EXPECT_EQ(g, (DoublePoint{0, 600000}));
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(path->length(false, context, error), 1600000);
    EXPECT_EQ(path->length(true, context, error), 1600000);
    // Between two sections, a boundary value belongs to the earlier one.
    auto split = make_path({0, 0}, 50000, 0, context);
    segment(*split, {{1000000, 0}});
    segment(*split, {{1000000, 600000}}, nullptr, nullptr, 0.5);
    split->position(1, p, g, w, o, context, error);
    // The gradient tells the two sections apart, since the position at their shared corner is the
    // same for both: the later one would give (0, 600000).
    EXPECT_EQ(g, (DoublePoint{1000000, 0}));

    // NaN compares false with every bound, so a check written as "below 0 or above the size" would
    // let it through; it must be refused like the values outside.
    for (const double u : {-0.5, 2.5, std::nan("")}) {
        ErrorHandler outside;
        // A recognisable value shows that a refused call leaves the position as it was.
        p = {7, 7};
        path->position(u, p, g, w, o, context, outside);
        EXPECT_EQ(outside.message, "Invalid path position: outside range [0, 2].");
        EXPECT_EQ(p, (IntPoint{7, 7}));
    }
}

TEST_F(PathTest, LengthFollowsTheOffsetLine) {
    auto path = make_path({0, 0}, 100000, 0, context);
    segment(*path, {{1000000, 0}, {1000000, 600000}}, nullptr, constant(100000));
    // The centre line runs 0.1 inside the left turn.
    EXPECT_EQ(path->length(false, context, error), 1600000);
    EXPECT_EQ(path->length(true, context, error), 1400000);
}

TEST_F(PathTest, InterpolateClampsDistances) {
    auto path = l_path();
    std::vector<IntPoint> points;
    std::vector<DoublePoint> gradients;
    std::vector<int64_t> widths, offsets;
    // Distances are measured along the path and clamped to 0 and 1600000. The distance 1200000
    // uses up the first leg of 1000000 and goes 200000 up the second one.
    path->interpolate({-5e5, 0, 500000, 1200000, 1600000, 2100000}, true, points, gradients, widths, offsets, context,
                      error);
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(points, (std::vector<IntPoint>{{0, 0}, {0, 0}, {500000, 0}, {1000000, 200000}, {1000000, 600000},
                                             {1000000, 600000}}));
    // Unlike those from position, these gradients have unit length.
    EXPECT_EQ(gradients[2], (DoublePoint{1, 0}));
    EXPECT_EQ(gradients[3], (DoublePoint{0, 1}));
    EXPECT_EQ(widths, std::vector<int64_t>(6, 100000));
}

TEST_F(PathTest, IntegrationPoints) {
    auto path = l_path();
    // Zero tolerances ask for no refinement, which leaves the start, the corner and the end.
    auto records = path->integration_points(0, 0, 0, true, context, error);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].position, (IntPoint{1000000, 0}));
    EXPECT_EQ(records[1].length, 1000000);
    EXPECT_EQ(records[2].length, 1600000);
    EXPECT_EQ(records[2].direction, (DoublePoint{0, 1}));
    EXPECT_EQ(records[2].width, 100000);

    // A tapered section is refined where its width changes by more than the relative tolerance.
    auto taper = make_path({0, 0}, 100000, 0, context);
    segment(*taper, {{1000000, 0}}, linear(100000, 300000));
    const auto coarse = taper->integration_points(0, 0, 0, true, context, error);
    // The first tolerance applies to the width: neighbouring records may differ by at most 0.1 of
    // the wider one.
    const auto fine = taper->integration_points(0.1, 0, 0, true, context, error);
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(coarse.size(), 2u);
    // Each step multiplies the width by at most 1 / 0.9, so growing from 100000 to 300000 takes at
    // least 11 steps, because ln 3 / ln(1 / 0.9) is about 10.4.
    EXPECT_GT(fine.size(), 10u);
    for (std::size_t i = 1; i < fine.size(); i++) {
        EXPECT_LE(std::fabs(fine[i].width - fine[i - 1].width), 0.1 * fine[i].width + 1e-9);
        EXPECT_GT(fine[i].length, fine[i - 1].length);
    }
    EXPECT_DOUBLE_EQ(fine.back().width, 300000);
}

// A path with no sections still has a position, a width and an offset, but neither an area nor a
// direction. Each query must give a defined result for it without an error.
TEST_F(PathTest, PathWithoutSections) {
    auto path = make_path({0, 0}, 100000, 20000, context);
    std::vector<IntPoint> points;
    path->line_vertices(points, 0.5, 1, true, context, error);
    // The single point is the origin moved to the left by 0.5 * 100000 + 20000. With the flag
    // false, as in the next call, it is left out.
    EXPECT_EQ(points, (std::vector<IntPoint>{{0, 70000}}));
    points.clear();
    path->line_vertices(points, 0.5, 1, false, context, error);
    EXPECT_TRUE(points.empty());
    EXPECT_TRUE(path->to_polygon(context, error).vertices.empty());
    EXPECT_TRUE(path->is_empty(context, error));
    EXPECT_EQ(path->length(true, context, error), 0);
    IntPoint p;
    // The nonzero start value proves that position writes the zero gradient instead of leaving the
    // output alone.
    DoublePoint g{3, 3};
    int64_t w = 0, o = 0;
    // Without sections the valid range shrinks to [0, 0], so 0 is accepted here and 0.5 is refused
    // at the end of the test.
    path->position(0, p, g, w, o, context, error);
    EXPECT_EQ(g, (DoublePoint{0, 0}));
    EXPECT_EQ(w, 100000);
    EXPECT_EQ(o, 20000);
    const auto records = path->integration_points(0.1, 0.1, 0.1, true, context, error);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].width, 100000);
    std::vector<IntPoint> at;
    std::vector<DoublePoint> gradients;
    std::vector<int64_t> widths, offsets;
    path->interpolate({1, 2}, true, at, gradients, widths, offsets, context, error);
    EXPECT_EQ(at.size(), 2u);
    // interpolate reports the x direction where there is nothing to take a direction from, while
    // position reports a zero gradient.
    EXPECT_EQ(gradients[1], (DoublePoint{1, 0}));
    EXPECT_TRUE(error.ok());
    path->position(0.5, p, g, w, o, context, error);
    EXPECT_EQ(error.message, "Invalid path position: outside range [0, 0].");
}

// Copies keep the end exactly and constant profiles with their fractions.
TEST_F(PathTest, CloneKeepsEndAndProfiles) {
    auto path = make_path({0, 0}, 100001, 0, context);
    // The end is no multiple of 50 and must stay exact: 12345 * 1.5 = 18517.5 rounds to 18518. Had
    // it been snapped to 12350 first, the result would be 18525.
    segment(*path, {{12345, 0}});
    path->scale(1.5, {0, 0}, context, error);
    const auto copy = std::static_pointer_cast<Path>(path->clone(context));
    EXPECT_EQ(copy->end_position, path->end_position);
    EXPECT_EQ(copy->end_position, (IntPoint{18518, 0}));
    double value = 0;
    ASSERT_TRUE(copy->path_sections[0]->width->constant_value(value));
    // 100001 * 1.5 leaves half a database unit, which would be lost if the profile were copied
    // through an integer width.
    EXPECT_EQ(value, 150001.5);
    EXPECT_EQ(copy->path_sections[0]->print(), path->path_sections[0]->print());
    EXPECT_EQ(copy->to_polygon(context, error).vertices, path->to_polygon(context, error).vertices);
    // The copy must own sections of its own; sharing them would let a change to one path reach the
    // other.
    EXPECT_NE(copy->path_sections[0], path->path_sections[0]);
}

TEST_F(PathTest, UpdatedCopy) {
    auto path = make_path({0, 0}, 50000, 10000, context);
    segment(*path, {{1000000, 0}}, linear(50000, 150000));
    segment(*path, {{2000000, 0}}, constant(20000), linear(10000, -30000));

    // Without the last flag, the arguments are the new starting values. The width starts at 50000,
    // so 200000 shifts all widths by 150000 and the constant 20000 becomes 170000. The offset
    // starts at 10000, so 0 shifts all offsets by -10000.
    auto shifted = path->updated_copy(200000, 0, false, false, false, context, error);
    ASSERT_TRUE(shifted);
    EXPECT_EQ(shifted->path_sections[0]->width->print(), "LinearPathInterpolator(200000, 300000, min_evals=2)");
    EXPECT_EQ(shifted->path_sections[1]->width->print(), "ConstantPathInterpolator(170000, min_evals=1)");
    EXPECT_EQ(shifted->end_width, 170000);
    EXPECT_EQ(shifted->path_sections[1]->offset->print(), "LinearPathInterpolator(0, -40000, min_evals=2)");
    EXPECT_EQ(shifted->end_offset, -40000);

    // Width shifts clamp at zero; offsets may change sign.
    auto narrowed = path->updated_copy(-60000, -20000, false, false, true, context, error);
    EXPECT_EQ(narrowed->path_sections[1]->width->print(), "ConstantPathInterpolator(0, min_evals=1)");
    // The ends are clamped one by one: 50000 - 60000 becomes 0 and 150000 - 60000 becomes 90000,
    // so the taper also loses some of its slope.
    EXPECT_EQ(narrowed->path_sections[0]->width->print(), "LinearPathInterpolator(0, 90000, min_evals=2)");
    EXPECT_EQ(narrowed->path_sections[1]->offset->print(), "LinearPathInterpolator(-10000, -50000, min_evals=2)");
    EXPECT_EQ(narrowed->end_width, 0);

    // The two fixed flags replace the profiles by constants instead of shifting them, so the
    // tapers and the differences between the sections disappear.
    auto fixed = path->updated_copy(30000, 5000, true, true, false, context, error);
    for (const auto& section : fixed->path_sections) {
        EXPECT_EQ(section->width->print(), "ConstantPathInterpolator(30000, min_evals=1)");
        EXPECT_EQ(section->offset->print(), "ConstantPathInterpolator(5000, min_evals=1)");
    }
    EXPECT_EQ(fixed->end_width, 30000);
    EXPECT_EQ(fixed->end_offset, 5000);
    EXPECT_TRUE(error.ok());
}

TEST_F(PathTest, Transformations) {
    // The transformations change the path in place, so each check starts from a new one.
    auto make = [&](bool scale_profile) {
        auto path = make_path({0, 0}, 100000, 20000, context, {0, 0}, {false, false}, scale_profile);
        segment(*path, {{1000000, 0}});
        return path;
    };
    auto moved = make(true);
    moved->translate({500, -500}, context, error);
    EXPECT_EQ(moved->end_position, (IntPoint{1000500, -500}));
    EXPECT_EQ(static_cast<SegmentPathSection&>(*moved->path_sections[0]).vertices[0], (IntPoint{500, -500}));

    auto rotated = make(true);
    rotated->rotate(90, {1000000, 0}, context, error);
    EXPECT_EQ(rotated->end_position, (IntPoint{1000000, 0}));
    // The origin lies 1000000 to the left of the centre; a quarter turn to the left puts it the
    // same distance below. The end is the centre itself and stays.
    EXPECT_EQ(static_cast<SegmentPathSection&>(*rotated->path_sections[0]).vertices[0], (IntPoint{1000000, -1000000}));

    // The spine doubles in both cases; only the width and the offset depend on the flag, in the
    // sections as well as in the end values.
    for (const bool scale_profile : {true, false}) {
        auto scaled = make(scale_profile);
        scaled->scale(2, {0, 0}, context, error);
        EXPECT_EQ(scaled->end_position, (IntPoint{2000000, 0}));
        EXPECT_EQ(scaled->end_width, scale_profile ? 200000 : 100000);
        EXPECT_EQ(scaled->end_offset, scale_profile ? 40000 : 20000);
        double w = 0;
        scaled->path_sections[0]->width->constant_value(w);
        EXPECT_EQ(w, scale_profile ? 200000 : 100000);
        auto transformed = make(scale_profile);
        transformed->transform({0, 0}, 0, 2, false, context, error);
        EXPECT_EQ(transformed->to_polygon(context, error).vertices, scaled->to_polygon(context, error).vertices);
    }

    // Mirroring negates offsets; a degenerate axis changes nothing.
    auto mirrored = make(true);
    // The two points define the mirror axis, here the x axis. Mirroring swaps left and right, so
    // the offset must change sign for its line to move from y = 20000 to y = -20000.
    mirrored->mirror({1, 0}, {0, 0}, context, error);
    EXPECT_EQ(mirrored->end_offset, -20000);
    double o = 0;
    mirrored->path_sections[0]->offset->constant_value(o);
    EXPECT_EQ(o, -20000);
    std::vector<IntPoint> centre;
    mirrored->line_vertices(centre, 0, 1, true, context, error);
    EXPECT_EQ(centre, (std::vector<IntPoint>{{0, -20000}, {1000000, -20000}}));
    auto vertical = make(true);
    // The axis x = 500000 makes the path run from right to left. Its offset line stays at y =
    // 20000, which is now on the right of the path, hence -20000.
    vertical->mirror({500000, 1}, {500000, 0}, context, error);
    EXPECT_EQ(vertical->end_position, (IntPoint{0, 0}));
    EXPECT_EQ(vertical->end_offset, -20000);
    auto unchanged = make(true);
    // Two equal points define no axis. The call leaves the path alone and reports no error.
    unchanged->mirror({5, 5}, {5, 5}, context, error);
    EXPECT_EQ(unchanged->end_offset, 20000);
    EXPECT_TRUE(error.ok());
}

// A transformation whose spine or edges would leave the coordinate range (about 9.2e18 database units) is
// refused and leaves the path as it was; one that stays inside is applied. The edges count: a spine near the
// origin with a huge offset or width is refused too.
TEST_F(PathTest, TransformsLeavingTheRangeChangeNothing) {
    struct Case {
        const char* name;
        bool arc;
        Profile width, offset;
        IntPoint translation;
        double rotation;
        bool fits;
    };
    // Half the width counts, so 2e18 fits, while 1.9e19 reaches 9.5e18 and doesn't. A translation
    // adds to the edge: 8.9e18 + 0.5e18 is out of range. The side matters too: the arc ends
    // heading up, so at 8.5e18 an offset of -1e18 points outwards to 9.5e18, whereas +1e18 points
    // back to 7.5e18.
    const Case cases[] = {
        {"segment near the origin", false, constant(100000), constant(0), {5000, -5000}, 0, true},
        {"segment moved far out", false, constant(100000), constant(0), {int64_t(9.0e18), 0}, 0, true},
        {"segment moved far out, turned", false, constant(100000), constant(0), {0, int64_t(9.0e18)}, 90, true},
        {"segment, wide", false, constant(2e18), constant(0), {5000, 0}, 0, true},
        {"segment, edge beyond", false, constant(1.9e19), constant(0), {0, 0}, 0, false},
        {"segment, offset beyond", false, constant(100000), constant(9.3e18), {0, 0}, 0, false},
        {"segment, offset beyond below", false, constant(100000), constant(-9.3e18), {0, 0}, 90, false},
        {"segment, widening beyond", false, linear(0, 1.9e19), constant(0), {0, 0}, 0, false},
        {"segment, moved edge beyond", false, constant(1e18), constant(0), {0, int64_t(8.9e18)}, 0, false},
        {"arc near the origin", true, constant(100000), constant(0), {5000, -5000}, 0, true},
        {"arc moved far out", true, constant(100000), constant(0), {int64_t(9.0e18), 0}, 0, true},
        {"arc, wide", true, constant(2e18), constant(0), {0, 0}, 90, true},
        {"arc, edge beyond", true, constant(1.9e19), constant(0), {0, 0}, 0, false},
        {"arc, offset beyond", true, constant(100000), constant(9.3e18), {0, 0}, 0, false},
        {"arc, moved offset beyond", true, constant(100000), constant(-1e18), {int64_t(8.5e18), 0}, 0, false},
        {"arc, moved offset inside", true, constant(100000), constant(1e18), {int64_t(8.5e18), 0}, 0, true},
        {"segment, sliced, moved far out", false, sliced(100000), sliced(0), {int64_t(9.0e18), 0}, 0, true},
        {"segment, sliced edge beyond", false, sliced(1.9e19), constant(0), {0, 0}, 0, false},
        {"arc, sliced offset beyond", true, constant(100000), sliced(9.3e18), {0, 0}, 0, false},
        {"arc, sliced, moved offset inside", true, sliced(100000), sliced(1e18), {int64_t(8.5e18), 0}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = make_path({0, 0}, 100000, 0, context);
        if (c.arc)
            path->arc({1000000, 1000000}, -90, 0, 0, 0, 10000, c.width, c.offset, context, error);
        else
            segment(*path, {{1000000, 0}, {1000000, 600000}}, c.width, c.offset);
        // Building must succeed even with edges beyond the range, since the refusal is expected
        // from transform.
        ASSERT_TRUE(error.ok()) << error.message;
        const auto before = std::static_pointer_cast<Path>(path->clone(context));
        // A handler of its own for each case keeps an expected refusal out of the shared one,
        // which is checked again for the next path.
        ErrorHandler result;
        path->transform(c.translation, c.rotation, 1.0, false, context, result);
        if (c.fits) {
            EXPECT_TRUE(result.ok()) << result.message;
            EXPECT_EQ(path->end_position, transform_point(before->end_position, c.translation, c.rotation, 1, false));
            // Each case that fits has a nonzero translation or rotation, so an unchanged path
            // would mean that the transformation was skipped.
            EXPECT_FALSE(*path == *before);
        } else {
            EXPECT_EQ(result.message, "Transformed path coordinates are out of range.");
            // The whole path is compared with the copy taken before, so a transformation that
            // stops halfway would show up.
            EXPECT_TRUE(*path == *before);
        }
    }
}

// A round join or cap beyond any layout size reports instead of allocating without bound.
TEST_F(PathTest, UnboundedRoundArcsReport) {
    auto path = make_path({0, 0}, 100000, 0, context, {0, 0}, {true, false});
    // The width enters as a double, so 1e300 is a valid profile value, but the number of chords
    // for an arc of that radius has no practical bound.
    segment(*path, {{1000000, 0}, {1000000, 600000}}, constant(1e300), nullptr, -1, true);
    EXPECT_TRUE(path->to_polygon(context, error).vertices.empty());
    // rfind with position 0 tests for a prefix; the coordinates that follow in the message are not
    // compared.
    EXPECT_EQ(error.message.rfind("Maximal number of path evaluations performed around ", 0), 0u) << error.message;
}

// A section end without a direction cannot be joined: an error instead of NaN coordinates.
TEST_F(PathTest, JoinWithoutGradientReports) {
    // The repeated last vertex makes a piece of length zero with no direction at its end. The
    // section is built directly because Path drops a repeated end point.
    const SegmentPathSection a({{0, 0}, {1000000, 0}, {1000000, 0}}, -1, false, 0, 100, constant(100000), constant(0));
    const SegmentPathSection b({{1000000, 0}, {1000000, 600000}}, -1, false, 0, 100, constant(100000), constant(0));
    // The parameters go in as the end of the first section and the start of the second; a
    // successful join moves them to the meeting point.
    double ta = a.size, tb = 0;
    join_path_sections(0.5, 1, a, ta, b, tb, GeometryContext{100, 500}, error);
    // Section a has no direction, so its edge point falls back to the spine at (10, 0). Section b
    // starts upwards, so its left edge is half a width to the left, at (9.5, 0).
    EXPECT_EQ(error.message, "Unable to find intersection between path sections around (10, 0) and (9.5, 0).");
    // A failed join leaves the parameter at the section end.
    EXPECT_EQ(ta, a.size);
}

// A join of curved sections: the second starts where the first ends, at a kink, with its own profiles.
struct CurvedJoinCase {
    const char* name;
    PathSectionKind first, second;
    double wf, of;
    double second_offset;  // a jump of the offset at the join
    bool moves;            // the lines do not meet at the section ends
};

// Builds single sections of each curved kind, so that the join can be tested without a Path around
// it.
class CurvedJoin : public ::testing::TestWithParam<CurvedJoinCase> {
protected:
    // Arc: a quarter circle of radius 2 turning left, heading east at the start. Euler bend: a left turn of
    // 60 degrees heading north-east at the start. Bezier: a hump to the right of its chord.
    static std::shared_ptr<PathSection> make(PathSectionKind kind, const IntPoint& start, Profile width,
                                             Profile offset, ErrorHandler& error) {
        switch (kind) {
            case ArcSectionKind:
                // The sweep from -90 to 0 degrees ends at start + (200000, 200000), heading north.
                // An arc that follows starts east again, which gives a kink of 90 degrees to the
                // right: the left edges gape there and the right ones overlap.
                return std::make_shared<ArcPathSection>(start, IntPoint{200000, 200000}, -90.0, 0.0, 0.0, 0, 10000,
                                                        width, offset, 500);
            case EulerSectionKind:
                return std::make_shared<EulerPathSection>(start, 300000, 45.0, 105.0, 0.4, 0, 10000, width, offset,
                                                          error);
            default:
                return std::make_shared<BezierPathSection>(
                    std::vector<IntPoint>{start, start + IntPoint{100000, -150000}, start + IntPoint{300000, 0}}, 0,
                    10000, width, offset);
        }
    }
};

// Curved sections with constant profiles join by a shorter evaluation than other profiles: the same meeting
// parameters and messages as profiles of the same values that evaluate as usual (a transition from a value
// to itself), on both edges and the centre lines.
TEST_P(CurvedJoin, ConstantProfilesJoinLikeTransitions) {
    const CurvedJoinCase& c = GetParam();
    const GeometryContext context{100, 500};
    // Builds both sections with the given kind of profile and joins them. The parameters and the
    // message come back through the references, so that runs with different profiles can be
    // compared.
    auto join = [&](const std::function<Profile(double)>& profile, double& ta, double& tb, ErrorHandler& e) {
        const auto a = make(c.first, {30000, -10000}, profile(60000), profile(0), e);
        DoublePoint end, gradient;
        a->spine(a->size, end, gradient, e);
        // The second section starts at the computed end of the first one after snapping, so the
        // spines may miss each other by a fraction of the snapping step.
        const auto b = make(c.second, snap_double_point(end, 100), profile(60000), profile(c.second_offset), e);
        ASSERT_TRUE(e.ok()) << e.message;
        // A curved section has size 1 here, so a join that moves nothing leaves ta at 1 and tb at
        // 0.
        ta = a->size;
        tb = 0.0;
        join_path_sections(c.wf, c.of, *a, ta, *b, tb, context, e);
    };
    const std::function<Profile(double)> plain = [](double v) { return linear(v, v); };
    double ta = 0, tb = 0;
    ErrorHandler plain_error;
    join(plain, ta, tb, plain_error);
    // Makes sure the reference does what the case describes; otherwise a join that did nothing for
    // any profile would pass the comparison below.
    EXPECT_EQ(ta != 1.0 || tb != 0.0, c.moves) << ta << ' ' << tb;
    for (const auto& profile : {std::function<Profile(double)>(constant), std::function<Profile(double)>(sliced)}) {
        double sa = 0, sb = 0;
        ErrorHandler e;
        join(profile, sa, sb, e);
        // The parameters must be exactly equal, not just close: the shorter evaluation may not
        // change a single rounding.
        EXPECT_EQ(sa, ta);
        EXPECT_EQ(sb, tb);
        EXPECT_EQ(e.message, plain_error.message);
    }
}

// The edge cases use wf = 0.5 or -0.5, which is 30000 at the width of 60000. The centre lines
// already meet at the section ends and nothing moves, unless an offset jump of 40000 separates
// them.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CurvedJoin,
    ::testing::Values(CurvedJoinCase{"ArcArcLeft", ArcSectionKind, ArcSectionKind, 0.5, 1.0, 0.0, true},
                      CurvedJoinCase{"ArcArcRight", ArcSectionKind, ArcSectionKind, -0.5, 1.0, 0.0, true},
                      CurvedJoinCase{"ArcArcCentre", ArcSectionKind, ArcSectionKind, 0.0, 1.0, 0.0, false},
                      CurvedJoinCase{"ArcEulerLeft", ArcSectionKind, EulerSectionKind, 0.5, 1.0, 0.0, true},
                      CurvedJoinCase{"EulerArcRight", EulerSectionKind, ArcSectionKind, -0.5, 1.0, 0.0, true},
                      CurvedJoinCase{"EulerBezierLeft", EulerSectionKind, BezierSectionKind, 0.5, 1.0, 0.0, true},
                      CurvedJoinCase{"BezierArcRight", BezierSectionKind, ArcSectionKind, -0.5, 1.0, 0.0, true},
                      CurvedJoinCase{"OffsetJumpLeft", ArcSectionKind, EulerSectionKind, 0.5, 1.0, 40000.0, true},
                      CurvedJoinCase{"OffsetJumpCentre", EulerSectionKind, ArcSectionKind, 0.0, 1.0, -40000.0,
                                     true}),
    [](const ::testing::TestParamInfo<CurvedJoinCase>& test) { return std::string(test.param.name); });

// Chains of bends: turns start at the snapped end of the turn before, so that their edges meet only within
// the tolerance; the halves of S bends meet exactly.
struct ChainCase {
    const char* name;
    bool s_bends;
    double euler_fraction;
    unsigned threads;
};

class ChainedBends : public ::testing::TestWithParam<ChainCase> {};

// Constant profiles take the quick edge evaluations, with the points the joins evaluated handed on to the
// sampling: the outlines are those of profiles of the same values that evaluate as usual (a transition from
// a value to itself, counted like a constant for the sampling steps), on one thread and on several.
TEST_P(ChainedBends, ConstantProfilesOutlineLikeTransitions) {
    const ChainCase& c = GetParam();
    // The third value is the number of threads. The reference and the compared outlines of a case
    // use the same number.
    const GeometryContext context{100, 500, c.threads};
    auto outline = [&](const std::function<Profile(double)>& profile) {
        ErrorHandler error;
        auto path = make_path({0, 0}, 50000, 0, context);
        // The sign alternates, so the chain winds along instead of curling up. For turns, the
        // cycles of 2, 7 and 9 repeat only after 126 steps, so no two of the 120 turns are alike.
        for (int i = 0; i < 120; i++) {
            const double sign = i % 2 ? -1.0 : 1.0;
            if (c.s_bends)
                path->s_bend({2000000 + 70001 * (i % 9), int64_t(sign) * (500000 + 130003 * (i % 5))}, true,
                             c.euler_fraction, nullptr, 0, 10000, profile(50000), profile(0), context, error);
            else
                path->turn(500003 + 370001 * (i % 7), sign * (40.0 + 4.7 * (i % 9)), c.euler_fraction, 0, 10000,
                           profile(50000), profile(0), context, error);
        }
        const Polygon polygon = path->to_polygon(context, error);
        // EXPECT_TRUE and not ASSERT_TRUE, because the latter can't be used in a function that
        // returns a value.
        EXPECT_TRUE(error.ok()) << error.message;
        return polygon.vertices;
    };
    const std::vector<IntPoint> plain = outline([](double v) {
        Profile p = linear(v, v);
        // A linear profile has min_evals 2 and a constant one 1. Without this line the sampling
        // could take other steps and the outlines would differ for a reason unrelated to the edge
        // evaluation.
        p->min_evals = 1;
        return p;
    });
    // Rules out a match between empty or nearly empty outlines.
    ASSERT_GT(plain.size(), 2000u);
    EXPECT_EQ(outline(constant), plain);
    EXPECT_EQ(outline(sliced), plain);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChainedBends,
                         ::testing::Values(ChainCase{"Turns", false, 0.0, 1}, ChainCase{"TurnsThreads", false, 0.0, 4},
                                           ChainCase{"EulerTurns", false, 0.3, 1},
                                           ChainCase{"EulerTurnsThreads", false, 0.3, 4},
                                           ChainCase{"SBends", true, 0.0, 1}, ChainCase{"EulerSBends", true, 0.5, 4}),
                         [](const ::testing::TestParamInfo<ChainCase>& test) { return std::string(test.param.name); });

}  // namespace

// Paths for the round trips over the registry: caps, flags and sections of both join kinds with every
// profile kind.
template <>
RegistrySamples lumo::registry_samples<Path>() {
    // This specialises a template of lumo, so it stands outside the unnamed namespace. The samples
    // range from a path with no sections to one with every curved kind.
    ErrorHandler error;
    const GeometryContext context;
    auto plain = make_path({0, 0}, 50000, 0, context);
    // Differs from the plain path in each setting: a negative coordinate and offset, unequal caps,
    // one round end and profiles that don't scale.
    auto full = make_path({-150, 250}, 100000, -20000, context, {0.5, 0.25}, {true, false}, false);
    // The points include a repeated vertex and return to the origin, and the width has a fraction,
    // so a round trip must preserve a closed spine and a value that is no integer.
    full->segment({{1000000, 0}, {1000000, 700000}, {1000000, 700000}, {-150, 250}}, false, 0.5, false, 7, 150,
                  std::make_shared<ConstantPathInterpolator>(120000.25),
                  std::make_shared<LinearPathInterpolator>(0, 3e4), context, error);
    Expression expression({"u"});
    expression.add_expression("w", "1 + u^2");
    // dw is the derivative of w by u and has to be changed together with it.
    expression.add_expression("dw", "2 * u");
    // This point is relative, so the piece leads from (-150, 250) to (1999850, 250). The round
    // joins and the other limit open a second section.
    full->segment({{2000000, 0}}, true, -1, true, 0, 10000,
                  std::make_shared<ParametricPathInterpolator>(expression, 1.5, 2000),
                  std::make_shared<SlicePathInterpolator>(SmoothPathInterpolator(-1e4, 1e4), 0.25, 0.75), context,
                  error);
    full->properties = std::make_shared<Properties>();
    full->properties->entries["name"] = {std::string("sample")};
    // Rounds only the second end, the opposite of the path above.
    auto round = make_path({0, 0}, 50000, 0, context, {0, 0}, {false, true});
    round->segment({{300000, 400000}}, false, -1, false, 0, 100, nullptr, nullptr, context, error);
    // Every curved kind.
    auto curves = make_path({0, 0}, 50000, 1000, context);
    curves->arc({1000000, 600000}, -90, 0, 15, 0, 10000, nullptr, nullptr, context, error);
    curves->turn(500000, 45, 0.4, 0, 10000, std::make_shared<SmoothPathInterpolator>(50000, 90000), nullptr, context,
                 error);
    curves->s_bend({2000000, 500000}, true, 0.2, nullptr, 5, 10000, nullptr, nullptr, context, error);
    curves->bezier({{100000, 0}, {200000, 300000}, {400000, 0}}, true, 0, 1000, nullptr, nullptr, context, error);
    // A straight line written as a parametric curve: the derivatives are the constants 1 and 0,
    // given as expressions like the rest.
    Expression line({"u"});
    line.add_expression("x", "u");
    line.add_expression("y", "0");
    line.add_expression("dx", "1");
    line.add_expression("dy", "0");
    curves->parametric(line, true, 0, 1000, nullptr, nullptr, context, error);
    return make_samples<Path>({plain, full, round, curves});
}

