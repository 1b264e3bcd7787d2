/*
 * Checks the grating builders against tooth positions worked out by hand in database units. The
 * straight builders return rectangles centred on y = 0, which `teeth` turns into pairs of centre
 * and width; the focused ones return ring sectors, read through `as_circle`. In both, an optional
 * taper comes first in the list and shifts the teeth by one index. Refused arguments show as an
 * empty result with a message in an ErrorHandler.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <tuple>

#include "geometry/circle.h"
#include "geometry/gratings.h"
#include "geometry/rectangle.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {

constexpr int64_t U = 100000;  // one user unit

// A grid of 1 snaps to nothing coarser than a database unit, so odd values such as (0, 2) and (0,
// -1) can be checked exactly.
class GratingsTest : public GeometryTest<1> {};

// A compiled fill factor over "u" whose last entry is `text` (or the constant `value`).
Expression fill_factor(const std::string& text, double value = 0.5) {
    // The single parameter `u` runs from 0 at the first tooth to 1 at the last.
    Expression e({"u"});
    if (text.empty())
        e.add_value("ff", value);
    else
        e.add_expression("unnamed_0", text);
    // A local handler keeps compile errors out of the fixture's `error`, which the tests read for
    // what the builder reports.
    ErrorHandler error;
    EXPECT_TRUE(e.compile(error));
    return e;
}

// (centre x, width) of each rectangle, after an optional leading taper.
std::vector<std::pair<int64_t, int64_t>> teeth(const Structures& s, std::size_t first, int64_t height) {
    std::vector<std::pair<int64_t, int64_t>> result;
    for (std::size_t i = first; i < s.size(); i++) {
        // static_cast checks nothing at run time, so the kind is tested first.
        EXPECT_EQ(s[i]->kind, RectangleKind);
        const auto& r = static_cast<const Rectangle&>(*s[i]);
        EXPECT_EQ(r.center.y, 0);
        EXPECT_EQ(r.size.y, height);
        result.push_back({r.center.x, r.size.x});
    }
    return result;
}

using Teeth = std::vector<std::pair<int64_t, int64_t>>;

// `taper` says whether a taper is expected, which is not the same as a non-zero `taper_length`:
// without a positive width, neither taper nor teeth are made.
struct GratingCase {
    const char* name;
    int64_t num_periods, width;
    std::string fill_factor;
    int64_t taper_length;
    bool taper;
    Teeth teeth;
};

class Grating : public GratingsTest, public ::testing::WithParamInterface<GratingCase> {};

TEST_P(Grating, Teeth) {
    const GratingCase& c = GetParam();
    Expression ff = fill_factor(c.fill_factor);
    // Each period starts with its gap and ends with its tooth, so tooth i, of width w, is centred
    // at (i + 1) * U - w / 2, plus the taper length. In VaryingFill u is 0, 0.5 and 1, the widths
    // are 20000, 50000 and 80000, and the last centre is 300000 - 40000 = 260000.
    const Structures s = make_grating(U, c.num_periods, c.width, ff, c.taper_length, 0, context, error);
    EXPECT_EQ(error.level, 0);
    if (c.taper) {
        ASSERT_FALSE(s.empty());
        ASSERT_EQ(s[0]->kind, PolygonKind);
        // The call passes 0 for the narrow end, so the taper is a triangle with a single point at
        // the origin.
        EXPECT_EQ(static_cast<const Polygon&>(*s[0]).vertices,
                  (Ring{{0, 0}, {c.taper_length, -c.width / 2}, {c.taper_length, c.width / 2}}));
    }
    EXPECT_EQ(teeth(s, c.taper ? 1 : 0, c.width), c.teeth);
}

// In NonFinite, u = 0 gives a factor of -2 and u = 0.5 divides by zero, so only u = 1, with a
// factor of 2, leaves a tooth: 200000 wide and ending at 300000.
INSTANTIATE_TEST_SUITE_P(
    Cases, Grating,
    ::testing::Values(
        GratingCase{"Default", 3, 2 * U, "", 0, false, {{75000, U / 2}, {175000, U / 2}, {275000, U / 2}}},
        GratingCase{"Taper", 3, 2 * U, "", 5 * U, true, {{575000, U / 2}, {675000, U / 2}, {775000, U / 2}}},
        GratingCase{"VaryingFill", 3, 2 * U, "0.2 + 0.6*u", 0, false,
                    {{90000, 20000}, {175000, 50000}, {260000, 80000}}},
        GratingCase{"SingleToothAtZero", 1, 2 * U, "u", 0, false, {}},
        GratingCase{"NoWidth", 3, 0, "", 5 * U, false, {}},
        GratingCase{"NegativeWidth", 3, -2 * U, "", 5 * U, false, {}},
        GratingCase{"OnlyTaper", 0, 2 * U, "", 5 * U, true, {}},
        // Non-finite fill factors leave their teeth out.
        GratingCase{"NonFinite", 3, 2 * U, "1/(u - 0.5)", 0, false, {{200000, 2 * U}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GratingsTest, FillFactorExpression) {
    Expression two({"u", "v"});
    two.add_value("ff", 0.5);
    ASSERT_TRUE(two.compile(error));
    EXPECT_TRUE(make_grating(U, 3, 2 * U, two, 0, 0, context, error).empty());
    EXPECT_EQ(error.level, 2);
    EXPECT_EQ(error.message, "Expression 'fill_factor' must have a single parameter.");

    // The last entry is the fill factor, whatever the parameter's name.
    ErrorHandler local;
    // Compiled and built with `local`, since `error` still holds the refusal above.
    Expression x({"x"});
    x.add_expression("a", "0.3 + 0.4*x");
    ASSERT_TRUE(x.compile(local));
    EXPECT_EQ(teeth(make_grating(U, 3, 2 * U, x, 0, 0, context, local), 0, 2 * U),
              (Teeth{{85000, 30000}, {175000, 50000}, {265000, 70000}}));
    EXPECT_EQ(local.level, 0);
}

struct ApodizedCase {
    const char* name;
    std::vector<int64_t> gaps, widths;
    Teeth teeth;
};

class ApodizedGrating : public GratingsTest, public ::testing::WithParamInterface<ApodizedCase> {};

TEST_P(ApodizedGrating, Teeth) {
    const ApodizedCase& c = GetParam();
    // Copies, because the test parameter is const and cannot be moved from.
    std::vector<int64_t> gaps = c.gaps, widths = c.widths;
    // The width goes in as -2 * U and the teeth come out 2 * U high: the sign is ignored here,
    // while make_grating builds nothing for a negative width.
    EXPECT_EQ(teeth(make_apodized_grating(std::move(gaps), std::move(widths), -2 * U, 0, 0, context), 0, 2 * U),
              c.teeth);
}

// The shorter list goes on with its last value. In ExtendWidths the first tooth runs from 100000
// to 150000, and after a gap of 200000 the second runs from 350000 to 400000. In
// NegativeWidthMovesBack the position goes from 150000 to 250000, back to 230000 and on to 330000,
// so the last tooth is centred at 355000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApodizedGrating,
    ::testing::Values(ApodizedCase{"ExtendWidths", {U, 2 * U}, {U / 2}, {{125000, U / 2}, {375000, U / 2}}},
                      ApodizedCase{"ExtendGaps", {U}, {U / 2, U / 2}, {{125000, U / 2}, {275000, U / 2}}},
                      ApodizedCase{"NegativeWidthMovesBack", {U}, {U / 2, -20000, U / 2},
                                   {{125000, U / 2}, {355000, U / 2}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GratingsTest, ApodizedTaper) {
    const Structures s = make_apodized_grating({U}, {U / 2}, 2 * U, 3 * U, U / 2, context);
    ASSERT_EQ(s.size(), 2u);
    // A narrow end of U / 2 gives the taper four corners instead of three.
    EXPECT_EQ(static_cast<const Polygon&>(*s[0]).vertices,
              (Ring{{0, -25000}, {3 * U, -U}, {3 * U, U}, {0, 25000}}));
    // The taper takes 300000 and the gap 100000, so the tooth runs from 400000 to 450000.
    EXPECT_EQ(teeth(s, 1, 2 * U), (Teeth{{425000, U / 2}}));
}

const Circle& as_circle(const std::shared_ptr<Structure>& s) {
    EXPECT_EQ(s->kind, CircleKind);
    return static_cast<const Circle&>(*s);
}

TEST_F(GratingsTest, FocusedTeeth) {
    Expression ff = fill_factor("");
    // n_sin = 0: circles about the origin, tooth i from i * period to (i + 0.5) * period.
    const Structures s = make_focused_grating(1.55, 0.6, 0, 10, 3, 30, true, 0, false, ff, context, error);
    // Tooth 17 begins at 10.2, the start nearest to the focal length of 10, and tooth 22 at 13.2,
    // the one nearest to the end at 13.
    ASSERT_EQ(s.size(), 6u);
    for (int64_t i = 17; i <= 22; i++) {
        const Circle& c = as_circle(s[i - 17]);
        const int64_t outer = std::llround((double(i) + 0.5) * 0.6 * U);
        const int64_t inner = std::llround(double(i) * 0.6 * U);
        EXPECT_EQ(c.radius, (IntPoint{outer, outer}));
        EXPECT_EQ(c.inner_radius, (IntPoint{inner, inner}));
        EXPECT_EQ(c.center, (IntPoint{0, 0}));
        // With the flag after it true, the size of 30 is a full angle, half of it on either side
        // of the x axis.
        EXPECT_EQ(c.sector, (DoublePoint{-15, 15}));
    }

    // A lateral width sets each tooth's half angle: asin(2 / 10.5) for tooth 17, 90 degrees once wide enough.
    const Structures by_width = make_focused_grating(1.55, 0.6, 0, 10, 3, 4, false, 0, false, ff, context, error);
    EXPECT_NEAR(as_circle(by_width[0]).sector.y, std::asin(2 / 10.5) * 180 / std::numbers::pi, 1e-12);
    const Structures wide = make_focused_grating(1.55, 0.6, 0, 10, 3, 30, false, 0, false, ff, context, error);
    // Half the width is 15, more than the outer radius of 10.5, where asin has no value.
    EXPECT_EQ(as_circle(wide[0]).sector, (DoublePoint{-90, 90}));

    // A zero length builds the first tooth only; n_sin moves the ellipse centres along x.
    Expression varying = fill_factor("0.2 + 0.6*u");
    const Structures single = make_focused_grating(1.55, 0.6, 0, 10, 0, 30, true, 0, false, varying, context, error);
    ASSERT_EQ(single.size(), 1u);
    // With one tooth u is 0, so the fill factor is 0.2 and the outer edge lies at 17.2 periods.
    EXPECT_EQ(as_circle(single[0]).radius.x, std::llround(17.2 * 0.6 * U));
    const Structures tilted = make_focused_grating(1.55, 0.6, 0.2, 10, 0, 30, true, 0, false, ff, context, error);
    // `n` is the effective index, `a` the wavelength within it and `o` the eccentricity of the
    // ellipses. Edge i reaches i * a / (1 - o) on the positive x axis, and since n - 0.2 = 1.55 /
    // 0.6, that is i * 0.6: the tooth still starts at 10.2 and keeps the index 17.
    const double n = 1.55 / 0.6 + 0.2, a = 1.55 / n, o = 0.2 / n, t = 1 - o * o;
    const Circle& c = as_circle(tilted[0]);
    EXPECT_EQ(c.radius, (IntPoint{std::llround(17.5 * a / t * U), std::llround(17.5 * a / std::sqrt(t) * U)}));
    EXPECT_EQ(c.inner_radius, (IntPoint{std::llround(17 * a / t * U), std::llround(17 * a / std::sqrt(t) * U)}));
    // The inner and outer ellipses have different centres, but a Circle stores one, so it gets
    // their mean.
    EXPECT_EQ(c.center.x, std::llround((17 * a / t * o + 17.5 * a / t * o) * 0.5 * U));
    EXPECT_EQ(error.level, 0);
}

// Index of the input taper's apex segment in its ring.
std::size_t find_point(const Ring& ring, const IntPoint& p) {
    // Gives the ring's size when the point is absent, which the zero-width check below relies on.
    return std::size_t(std::find(ring.begin(), ring.end(), p) - ring.begin());
}

TEST_F(GratingsTest, InputTaper) {
    Expression ff = fill_factor("");
    const Structures s = make_focused_grating(1.55, 0.6, 0, 10, 3, 30, true, 0.5, true, ff, context, error);
    ASSERT_EQ(s.size(), 7u);
    ASSERT_EQ(s[0]->kind, PolygonKind);
    const Ring& ring = static_cast<const Polygon&>(*s[0]).vertices;
    // The sector of the circle of index 16.5 with its apex replaced by (0, 25000), (0, -25000).
    const std::size_t top = find_point(ring, {0, 25000});
    ASSERT_LT(top + 1, ring.size());
    EXPECT_EQ(ring[top + 1], (IntPoint{0, -25000}));
    // Index 16.5 is where tooth 16 would end at a fill factor of 0.5, so the taper stops one gap
    // before tooth 17.
    const int64_t radius = std::llround(16.5 * 0.6 * U);
    for (const IntPoint& p : ring) {
        // Points on x = 0 form the narrow end; the others have to lie on the arc, with 2 units
        // allowed for rounding.
        if (p.x == 0) continue;
        EXPECT_NEAR(std::hypot(double(p.x), double(p.y)), double(radius), 2.0);
        EXPECT_LE(std::fabs(std::atan2(double(p.y), double(p.x))), 15 * std::numbers::pi / 180 + 1e-6);
    }

    // Odd widths in database units put the extra unit on top; a zero width keeps one apex point.
    const Ring odd = static_cast<const Polygon&>(*make_focused_grating(1.55, 0.6, 0, 10, 3, 30, true, 0.00003,
                                                                       true, ff, context, error)[0]).vertices;
    // 0.00003 is 3 database units, split into 2 above the axis and 1 below.
    EXPECT_EQ(odd[find_point(odd, {0, 2}) + 1], (IntPoint{0, -1}));
    const Ring zero = static_cast<const Polygon&>(*make_focused_grating(1.55, 0.6, 0, 10, 3, 30, true, 0, true, ff,
                                                                        context, error)[0]).vertices;
    EXPECT_EQ(std::count_if(zero.begin(), zero.end(), [](const IntPoint& p) { return p.x == 0; }), 1);
    EXPECT_LT(find_point(zero, {0, 0}), zero.size());

    // No taper before the first tooth index 0.
    const Structures near = make_focused_grating(1.55, 0.6, 0, 0.1, 3, 30, true, 0.5, true, ff, context, error);
    // The tooth start nearest to 0.1 is that of tooth 0, and index -0.5 gives no circle for a
    // taper to end on, so the list opens with a tooth.
    EXPECT_EQ(near[0]->kind, CircleKind);
    EXPECT_EQ(error.level, 0);
}

struct FocusedError {
    const char* name;
    double wavelength, period, n_sin, focal_length, length, size, input_width;
    const char* message;
};

class FocusedGratingErrors : public GratingsTest, public ::testing::WithParamInterface<FocusedError> {};

TEST_P(FocusedGratingErrors, Refused) {
    const FocusedError& c = GetParam();
    Expression ff = fill_factor("");
    EXPECT_TRUE(make_focused_grating(c.wavelength, c.period, c.n_sin, c.focal_length, c.length, c.size, true,
                                     c.input_width, true, ff, context, error)
                    .empty());
    EXPECT_EQ(error.level, 2);
    EXPECT_EQ(error.message, c.message);
}

// NaN fails every ordered comparison, so it is refused only while the check asks that n_sin be
// below the index, not whether it is above.
INSTANTIATE_TEST_SUITE_P(
    Cases, FocusedGratingErrors,
    ::testing::Values(FocusedError{"Wavelength", 0, 0.6, 0, 10, 3, 30, 0, "'wavelength' must be positive."},
                      FocusedError{"Period", 1.55, -1, 0, 10, 3, 30, 0, "'period' must be positive."},
                      FocusedError{"FocalLength", 1.55, 0.6, 0, -1, 3, 30, 0, "'focal_length' must be non-negative."},
                      FocusedError{"Length", 1.55, 0.6, 0, 10, -3, 30, 0, "'grating_length' must be non-negative."},
                      FocusedError{"Size", 1.55, 0.6, 0, 10, 3, 0, 0, "'width' and 'angle' must be positive."},
                      FocusedError{"InputWidth", 1.55, 0.6, 0, 10, 3, 30, -1, "'input_width' must be non-negative."},
                      // n = 1.55 / 0.6 - 2 < |n_sin|, and n = 0: no real ellipse.
                      FocusedError{"NSinAboveIndex", 1.55, 0.6, -2, 10, 3, 30, 0,
                                   "'n_sin' must be smaller than the effective index."},
                      FocusedError{"ZeroIndex", 1.2, 0.6, -2, 10, 3, 30, 0,
                                   "'n_sin' must be smaller than the effective index."},
                      FocusedError{"NSinNaN", 1.2, 0.6, NAN, 10, 3, 30, 0,
                                   "'n_sin' must be smaller than the effective index."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GratingsTest, ApodizedFocused) {
    const Structures one =
        make_apodized_focused_grating({0.3}, {0.3}, {2.8}, 0, 10, 20, true, 0, false, context, error);
    ASSERT_EQ(one.size(), 1u);
    // The first tooth begins at the focal length itself; gaps[0] lies in front of it.
    EXPECT_EQ(as_circle(one[0]).inner_radius, (IntPoint{10 * U, 10 * U}));
    EXPECT_EQ(as_circle(one[0]).radius, (IntPoint{1030000, 1030000}));
    EXPECT_EQ(as_circle(one[0]).sector, (DoublePoint{-10, 10}));

    const Structures two =
        make_apodized_focused_grating({0.3, 0.4}, {0.3}, {2.8}, 0, 10, 20, true, 0, false, context, error);
    ASSERT_EQ(two.size(), 2u);
    // The second gap, 0.4, follows the first tooth's end at 10.3.
    EXPECT_EQ(as_circle(two[1]).inner_radius.x, 1070000);
    EXPECT_EQ(as_circle(two[1]).radius.x, 1100000);

    // A non-positive width leaves its tooth out and moves the next one back.
    const Structures skipped =
        make_apodized_focused_grating({0.3}, {0.3, -0.1, 0.3}, {2.8}, 0, 10, 20, true, 0, false, context, error);
    ASSERT_EQ(skipped.size(), 2u);
    // The position runs from 10.3 to 10.6, back to 10.5, then to 10.8.
    EXPECT_EQ(as_circle(skipped[1]).inner_radius.x, 1080000);

    // The taper ends at focal_length - gaps[0].
    const Structures tapered =
        make_apodized_focused_grating({0.3}, {0.3}, {2.8}, 0, 10, 20, true, 0.5, true, context, error);
    ASSERT_EQ(tapered.size(), 2u);
    const Ring& ring = static_cast<const Polygon&>(*tapered[0]).vertices;
    EXPECT_EQ(ring[find_point(ring, {0, 25000}) + 1], (IntPoint{0, -25000}));
    EXPECT_EQ(error.level, 0);

    // The first index, 2.8, is valid in both rows, so the refusal has to come from the second. An
    // index of 1.5 against an n_sin of -1.5 shows that equal size is already too much.
    for (const auto& [indices, n_sin, message] :
         {std::tuple{std::vector<double>{2.8, 0}, 0.0, "'n_eff' must be a positive value."},
          std::tuple{std::vector<double>{2.8, 1.5}, -1.5, "'n_sin' must be smaller than the effective index."}}) {
        ErrorHandler local;
        std::vector<double> n = indices;
        EXPECT_TRUE(
            make_apodized_focused_grating({0.3}, {0.3}, std::move(n), n_sin, 10, 20, true, 0, false, context, local)
                .empty());
        EXPECT_EQ(local.message, message);
    }
}

}  // namespace
