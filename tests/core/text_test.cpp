/*
 * Checks the two built-in typefaces, first as stored outlines and then as laid-out text. The glyph
 * tests measure the polygons against tables written here: widths, heights, hole counts and exact
 * rings. The layout tests take those glyphs as given, shift copies of them to the expected pen
 * positions and compare them with what text_polygons returns. Typeface 1 keeps closed counters as
 * polygon holes while typeface 0 opens them with gaps, so several tests run for both indices or
 * compare one with the other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <string>

#include "geometry/text.h"
#include "geometry_test_util.h"

using namespace lumo;

namespace {

class TextTest : public GeometryTest<100> {};

const Typeface& typeface(int index) { return builtin_typefaces()[index]; }

// The character is turned into an index without a range check, so callers must pass one the
// typeface has; the loops here stay within 33-126.
const std::vector<Polygon>& glyph(int index, char c) { return typeface(index).glyphs[c - Typeface::FIRST_CHARACTER]; }

// The table covers the 94 characters 33-126 once each. A character dropped from it would give -1,
// which no glyph starting at x = 0 can match, so the gap would show up as a failure.
int64_t expected_width(char c) {
    static const std::map<int64_t, std::string> widths = {
        {10000, "!',.:;`i|"}, {20000, "[]jl"},       {25000, "(){}"},
        {30000, "\"/\\1Ift"}, {35000, "Jnuvy"},      {40000, "%4<>EFLabcdeghkopqrsxz"},
        {42500, "D"},         {45000, "0235679ABCGHKOPRSUVXY8"},  {47500, "?"},
        {50000, "$*+-=NQTZ^_mw~"}, {52500, "&"},     {55000, "@"},
        {60000, "MW"},        {65000, "#"},
    };
    for (const auto& [width, characters] : widths)
        if (characters.find(c) != std::string::npos) return width;
    return -1;
}

// Turn between the edges meeting at p1, in degrees.
double turn(const IntPoint& p0, const IntPoint& p1, const IntPoint& p2) {
    const double ux = double(p1.x - p0.x), uy = double(p1.y - p0.y);
    const double vx = double(p2.x - p1.x), vy = double(p2.y - p1.y);
    // atan2 of the cross and dot products gives the signed turn; fabs drops left or right. Edges
    // (1, 0) then (0, 1) give cross 1, dot 0 and thus 90 degrees, and a straight continuation
    // gives 0.
    return std::fabs(std::atan2(ux * vy - uy * vx, ux * vx + uy * vy)) * 180.0 / std::numbers::pi;
}

// Distance of a coordinate from the 1250 lattice, once the lattice value is snapped to the 100 grid.
bool on_lattice(int64_t v) {
    // Odd multiples of 1250 are not on the 100 grid: 3750 lies halfway between 3700 and 3800.
    // Snapping the nearest lattice value with the library's own function accepts whichever
    // neighbour it rounds to.
    const int64_t lattice = int64_t(std::llround(double(v) / 1250.0)) * 1250;
    return snap_coordinate(lattice, 100) == v;
}

TEST_F(TextTest, GlyphMetricsAndDesignRules) {
    for (int t = 0; t < 2; t++) {
        int polygons = 0, holes = 0;
        for (int code = 33; code < 127; code++) {
            const char c = char(code);
            SCOPED_TRACE(std::string("typeface ") + char('0' + t) + " glyph " + c);
            const std::vector<Polygon>& g = glyph(t, c);
            const std::vector<Polygon>& other = glyph(1 - t, c);
            // Merging starts from an empty box, so the result covers the glyph's polygons and not
            // the origin as well; otherwise the check that min.x is 0 would prove nothing.
            IntBox box = IntBox::empty(), other_box = IntBox::empty();
            for (const Polygon& p : g) box.merge(p.bounds(context, error));
            for (const Polygon& p : other) other_box.merge(p.bounds(context, error));
            EXPECT_EQ(box, other_box);  // identical extents in both typefaces
            EXPECT_EQ(box.min.x, 0);
            EXPECT_EQ(box.max.x, expected_width(c));
            EXPECT_EQ(typeface(t).widths[code - 33], expected_width(c));
            EXPECT_GE(box.min.y, 0);
            EXPECT_LE(box.max.y, 95000);
            polygons += int(g.size());
            for (const Polygon& p : g) {
                holes += int(p.holes.size());
                if (t == 0) {
                    EXPECT_TRUE(p.holes.empty());
                }
                // Outer rings run counterclockwise (positive area) and holes clockwise (negative
                // area).
                EXPECT_GT(ring_signed_area(p.vertices), 0);
                for (const Ring& hole : p.holes) EXPECT_LT(ring_signed_area(hole), 0);
                std::vector<const Ring*> rings{&p.vertices};
                for (const Ring& hole : p.holes) rings.push_back(&hole);
                for (const Ring* ring : rings) {
                    const std::size_t n = ring->size();
                    for (std::size_t i = 0; i < n; i++) {
                        // Adding n before subtracting keeps the unsigned index from wrapping at i
                        // = 0: with n = 4 the predecessor of vertex 0 is vertex 3.
                        const IntPoint& p0 = (*ring)[(i + n - 1) % n];
                        const IntPoint& p1 = (*ring)[i];
                        const IntPoint& p2 = (*ring)[(i + 1) % n];
                        EXPECT_TRUE(on_lattice(p1.x) && on_lattice(p1.y)) << p1.x << ", " << p1.y;
                        // Snapping moves an end by up to 50 along an axis, so an edge of 2500 may
                        // shrink to 2400.
                        EXPECT_GE(std::hypot(double(p2.x - p1.x), double(p2.y - p1.y)), 2500.0 - 100.0);
                        // The one percent slack, up to 90.9 degrees, allows for right angles
                        // between slanted edges whose ends were snapped.
                        EXPECT_LE(turn(p0, p1, p2), 90.0 * 1.01) << p1.x << ", " << p1.y;
                    }
                }
                // A simple outline with holes inside it: normalising keeps it one polygon of the same area.
                Polygon normalized = p;
                EXPECT_TRUE(normalized.normalize(context));
                EXPECT_EQ(normalized.area(context, error), p.area(context, error));
                EXPECT_EQ(normalized.holes.size(), p.holes.size());
            }
        }
        // Typeface 1 has 94 glyphs, eight of them with a second polygon and "%" with two more: 94
        // + 8 + 2 = 104. Typeface 0 adds one because its "0" is in two pieces. The 26 holes are
        // the sum of hole_counts in the next test.
        EXPECT_EQ(polygons, t == 0 ? 105 : 104);
        EXPECT_EQ(holes, t == 0 ? 0 : 26);
    }
}

TEST_F(TextTest, PolygonAndHoleCounts) {
    const std::string two = "!\":;=?ij";
    const std::map<char, std::size_t> hole_counts = {
        {'#', 1}, {'$', 2}, {'&', 2}, {'0', 1}, {'6', 1}, {'8', 2}, {'9', 1}, {'A', 1}, {'B', 2}, {'D', 1}, {'O', 1},
        {'P', 1}, {'Q', 1}, {'R', 1}, {'a', 1}, {'b', 1}, {'d', 1}, {'e', 1}, {'g', 1}, {'o', 1}, {'p', 1}, {'q', 1}};
    for (int code = 33; code < 127; code++) {
        const char c = char(code);
        SCOPED_TRACE(std::string("glyph ") + c);
        const std::size_t expected = c == '%' ? 3 : two.find(c) != std::string::npos ? 2 : 1;
        // Fatal on a mismatch, because the comparison at the end of the loop indexes up to this
        // count.
        ASSERT_EQ(glyph(1, c).size(), expected);
        EXPECT_EQ(glyph(0, c).size(), c == '0' ? 2 : expected);
        std::size_t holes = 0;
        for (const Polygon& p : glyph(1, c)) holes += p.holes.size();
        const auto it = hole_counts.find(c);
        EXPECT_EQ(holes, it == hole_counts.end() ? 0 : it->second);
        if (it == hole_counts.end()) {
            // Glyphs without counters are the same in both typefaces.
            for (std::size_t i = 0; i < expected; i++) EXPECT_EQ(glyph(0, c)[i], glyph(1, c)[i]);
        }
    }
}

// Measures typeface 1 alone; GlyphMetricsAndDesignRules already requires both typefaces to have
// the same boxes, so these heights hold for typeface 0 too.
TEST_F(TextTest, VerticalExtents) {
    struct Extent {
        const char* characters;
        int64_t y_min;  // -1: not checked
        int64_t y_max;
    };
    const Extent extents[] = {
        {"ABCDEFGHIJKLMNOPRSTUVWXYZ0123456789", 20000, 85000},
        {"Q", 10000, 85000},
        {"acemnorsuvwxz", 20000, 65000},
        {"bdfhklt", 20000, 85000},
        {"i", 20000, 75000},
        {"j", 0, 75000},
        {"gpq", 0, 65000},
        {",;y", 10000, -1},
        {"$()[]{}/\\|", 10000, 95000},
        {"`", -1, 95000},
        {"\"'", 60000, 90000},
    };
    for (const Extent& e : extents) {
        for (const char* c = e.characters; *c; c++) {
            SCOPED_TRACE(std::string("glyph ") + *c);
            IntBox box = IntBox::empty();
            for (const Polygon& p : glyph(1, *c)) box.merge(p.bounds(context, error));
            if (e.y_min >= 0) {
                EXPECT_EQ(box.min.y, e.y_min);
            }
            if (e.y_max >= 0) {
                EXPECT_EQ(box.max.y, e.y_max);
            }
        }
    }
}

TEST_F(TextTest, TellingRows) {
    const Ring dot{{0, 30000}, {0, 20000}, {10000, 20000}, {10000, 30000}};
    const Ring dash{{0, 55000}, {0, 45000}, {50000, 45000}, {50000, 55000}};
    const Ring ell{{0, 20000}, {40000, 20000}, {40000, 30000}, {10000, 30000}, {10000, 85000}, {0, 85000}};
    const Ring eye{{30000, 20000}, {30000, 30000}, {20000, 30000}, {20000, 75000}, {30000, 75000}, {30000, 85000},
                   {0, 85000},     {0, 75000},     {10000, 75000}, {10000, 30000}, {0, 30000},     {0, 20000}};
    for (int t = 0; t < 2; t++) {
        // Only the first entry names std::pair: the list takes its element type from it and the
        // other braces convert to that type.
        for (const auto& [c, ring] : {std::pair{'.', dot}, {'-', dash}, {'L', ell}, {'I', eye}}) {
            ASSERT_EQ(glyph(t, c).size(), 1u);
            EXPECT_EQ(glyph(t, c)[0].vertices, ring) << c;
            EXPECT_TRUE(glyph(t, c)[0].holes.empty());
        }
    }
    // The strokes of the "O" are 10000 thick: the outer ring reaches x = 0 and y = 85000 where the
    // hole reaches x = 10000 and y = 75000.
    const Polygon& o1 = glyph(1, 'O')[0];
    EXPECT_EQ(o1.vertices, (Ring{{32500, 85000}, {12500, 85000}, {0, 72500}, {0, 32500}, {12500, 20000}, {32500, 20000},
                                 {45000, 32500}, {45000, 72500}}));
    ASSERT_EQ(o1.holes.size(), 1u);
    EXPECT_EQ(o1.holes[0], (Ring{{35000, 37500}, {27500, 30000}, {17500, 30000}, {10000, 37500}, {10000, 67500},
                                 {17500, 75000}, {27500, 75000}, {35000, 67500}}));
    // The same letter as a single ring of 18 vertices: the 8 outer ones, the 8 of the former hole,
    // and 2 where the gap from x = 17500 to 27500 cuts the bottom edge. The path enters through
    // the gap, follows the inside and comes out on its other side.
    const Polygon& o0 = glyph(0, 'O')[0];
    EXPECT_EQ(o0.vertices,
              (Ring{{27500, 20000}, {32500, 20000}, {45000, 32500}, {45000, 72500}, {32500, 85000}, {12500, 85000},
                    {0, 72500},     {0, 32500},     {12500, 20000}, {17500, 20000}, {17500, 30000}, {10000, 37500},
                    {10000, 67500}, {17500, 75000}, {27500, 75000}, {35000, 67500}, {35000, 37500}, {27500, 30000}}));
    EXPECT_TRUE(o0.holes.empty());
}

// The typeface-0 gaps are 10000 wide; the "0" splits into a left and a right half.
TEST_F(TextTest, OpenedCounters) {
    for (const char c : std::string("#$&0689ABDOPQRabdegopq")) {
        SCOPED_TRACE(std::string("glyph ") + c);
        Int128 area0 = 0, area1 = 0;
        for (const Polygon& p : glyph(0, c)) area0 += p.area(context, error);
        for (const Polygon& p : glyph(1, c)) area1 += p.area(context, error);
        EXPECT_LT(area0, area1);
        // Every gap cuts 10000 x 10000 out of a stroke.
        int64_t gaps = 0;
        for (const Polygon& p : glyph(1, c)) gaps += int64_t(p.holes.size());
        // The closed "0" has one hole, but a ring cut once stays in one piece; falling into two
        // halves takes two cuts.
        if (c == '0') gaps = 2;
        EXPECT_EQ(area1 - area0, Int128(gaps) * 10000 * 10000);
    }
    const std::vector<Polygon>& zero = glyph(0, '0');
    ASSERT_EQ(zero.size(), 2u);
    const IntBox a = zero[0].bounds(context, error), b = zero[1].bounds(context, error);
    // Which half is stored first is left open, so the one touching x = 0 is taken as the left.
    const IntBox& left = a.min.x == 0 ? a : b;
    const IntBox& right = a.min.x == 0 ? b : a;
    EXPECT_EQ(left.max.x, 17500);
    EXPECT_EQ(right.min.x, 27500);
}

std::vector<Polygon> moved(const std::vector<Polygon>& polygons, const IntPoint& offset) {
    // A free function has no access to the fixture's members, so it makes its own context and
    // error handler.
    GeometryContext context;
    std::vector<Polygon> result;
    ErrorHandler error;
    for (const Polygon& p : polygons) {
        result.push_back(p);
        result.back().translate(offset, context, error);
    }
    return result;
}

void expect_polygons(const std::vector<std::shared_ptr<Polygon>>& actual, const std::vector<Polygon>& expected) {
    // A failed ASSERT leaves this helper and not the calling test. It is needed here because the
    // loop indexes both lists with one counter.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); i++) {
        EXPECT_EQ(actual[i]->vertices, expected[i].vertices) << "polygon " << i;
        EXPECT_EQ(actual[i]->holes, expected[i].holes) << "polygon " << i;
    }
}

// offsets needs exactly one entry for each character of text in 33-126, in text order, and none
// for blanks or control characters: "A\tB" has two.
struct LayoutCase {
    const char* name;
    std::string text;
    // Each printable character's offset from the origin, at size 1 and rotation 0.
    std::vector<IntPoint> offsets;
};

class TextLayout : public TextTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TextLayout, PenMoves) {
    const LayoutCase& c = GetParam();
    // An origin away from zero, with a different value on each axis, shows that it is added to the
    // pen position and that x and y are not swapped.
    const IntPoint origin{300, -700};
    for (int t = 0; t < 2; t++) {
        std::vector<Polygon> expected;
        std::size_t k = 0;
        for (const char ch : c.text) {
            if (ch < 33 || ch > 126) continue;
            const auto glyph_polygons = moved(glyph(t, ch), origin + c.offsets[k++]);
            expected.insert(expected.end(), glyph_polygons.begin(), glyph_polygons.end());
        }
        ASSERT_EQ(k, c.offsets.size());
        ErrorHandler local;
        expect_polygons(typeface(t).text_polygons(c.text, origin, 0, 1, false, context, local), expected);
        // Spaces and the control characters 9-13 move the pen without raising a warning.
        EXPECT_EQ(local.level, 0);
    }
}

// The offsets follow from a few steps. A glyph advances by its width plus 14000, so "A" gives
// 45000 + 14000 = 59000. A space adds 56000 and a tab four times that. A line feed goes back to x
// = 0 and down 110000; vertical tab and form feed go down four lines. A carriage return resets x
// alone, so "\r\n" counts as one line.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextLayout,
    ::testing::Values(LayoutCase{"Empty", "", {}}, LayoutCase{"Blanks", " \t\n\r\v\f ", {}},
                      LayoutCase{"Advance", "AB", {{0, 0}, {59000, 0}}},
                      LayoutCase{"Space", "A B", {{0, 0}, {115000, 0}}},
                      LayoutCase{"Tab", "A\tB", {{0, 0}, {59000 + 4 * 56000, 0}}},
                      LayoutCase{"NarrowGlyphs", "i.%", {{0, 0}, {24000, 0}, {48000, 0}}},
                      LayoutCase{"LineFeed", "A\nB", {{0, 0}, {0, -110000}}},
                      LayoutCase{"CarriageReturn", "AB\rC", {{0, 0}, {59000, 0}, {0, 0}}},
                      LayoutCase{"CarriageReturnLineFeed", "A\r\nB\rC", {{0, 0}, {0, -110000}, {0, -110000}}},
                      LayoutCase{"VerticalTab", "A\vB", {{0, 0}, {0, -440000}}},
                      LayoutCase{"FormFeed", "A\n\fB", {{0, 0}, {0, -550000}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TextTest, RotationAndReflection) {
    // A quarter turn at size 1 is exact: B starts at (0, 59000).
    const auto rotated = typeface(1).text_polygons("AB", {0, 0}, 90, 1, false, context, error);
    ASSERT_EQ(rotated.size(), 2u);
    // A quarter turn maps (x, y) to (-y, x): the "A" box, x 0 to 45000 and y 20000 to 85000,
    // becomes x -85000 to -20000 and y 0 to 45000.
    EXPECT_EQ(rotated[0]->bounds(context, error), (IntBox{{-85000, 0}, {-20000, 45000}}));
    EXPECT_EQ(rotated[1]->bounds(context, error), (IntBox{{-85000, 59000}, {-20000, 104000}}));

    // Mirrored text: glyphs below the origin's line, the next line above it.
    const auto mirrored = typeface(0).text_polygons("L\nL", {0, 0}, 0, 2, true, context, error);
    ASSERT_EQ(mirrored.size(), 2u);
    // At size 2 the "L" spans y 40000 to 170000, and mirroring negates that.
    EXPECT_EQ(mirrored[0]->bounds(context, error), (IntBox{{0, -170000}, {80000, -40000}}));
    // The next line lies 2 * 110000 = 220000 higher: -170000 + 220000 = 50000.
    EXPECT_EQ(mirrored[1]->bounds(context, error), (IntBox{{0, 50000}, {80000, 180000}}));
    // Mirroring reverses a ring's direction, so a positive area shows that the vertex order was
    // turned back.
    EXPECT_GT(ring_signed_area(mirrored[0]->vertices), 0);

    // Advances round per character: at size 0.3 each "." advance is llround(24000 * 0.3) = 7200.
    const auto scaled = typeface(0).text_polygons("...", {0, 0}, 0, 0.3, false, context, error);
    ASSERT_EQ(scaled.size(), 3u);
    EXPECT_EQ(scaled[2]->bounds(context, error).min.x, 14400);
    EXPECT_EQ(error.level, 0);
}

TEST_F(TextTest, UnsupportedBytesWarnOnce) {
    ErrorHandler local;
    // Four bytes are unsupported: 1, the two bytes of a UTF-8 accented letter, and 127. Together
    // they must raise a single warning.
    const auto result = typeface(1).text_polygons("\x01O\xc3\xa9\x7f!", {0, 0}, 0, 1, false, context, local);
    EXPECT_EQ(result.size(), 3u);  // O, then the two polygons of "!"
    EXPECT_EQ(local.level, 1);
    ASSERT_EQ(local.warnings.size(), 1u);
    EXPECT_EQ(local.warnings[0],
              "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126.");
    EXPECT_EQ(result[0]->holes.size(), 1u);
    EXPECT_EQ(result[1]->bounds(context, local).min.x, 59000);  // skipped bytes do not move the pen
}

}  // namespace

namespace {

// Coordinates beyond the 64-bit range are reported, not wrapped around.
TEST_F(TextTest, OverflowIsReported) {
    // A "W" advances by 74000, or 7.4e17 at this size. The thirteenth starts at 8.88e18 and its
    // right edge, 6e17 further on, passes the 64-bit limit of about 9.22e18.
    const auto result =
        typeface(0).text_polygons(std::string(40, 'W') + "\n\n\nW", {0, 0}, 0, 1e13, false, context, error);
    EXPECT_EQ(error.level, 2);
    EXPECT_EQ(error.message, "Transformed polygon coordinates are out of range.");
    // The error does not cut the result short: the 40 glyphs of the first line and the one after
    // the line feeds are still returned.
    EXPECT_EQ(result.size(), 41u);
}

}  // namespace
