/*
 * Checks the SVG text produced for components and single references, along with the document frame
 * and the number and escaping routines beneath it. Most tests build a small hierarchy in memory,
 * draw it through `draw`, and then count or locate fragments of the resulting string. Body-only
 * drawings give the component's group by itself, while full documents add the frame, styles and
 * definitions, which `definitions` cuts out for separate checks. Each `draw` call has its own
 * symbol map, so component ids start again at C0. The number tests compare the custom formatting
 * with printf as the reference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <cstdio>
#include <limits>
#include <random>

#include "base/config_settings.h"
#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "geometry/rectangle.h"
#include "technology/port_spec.h"
#include "technology/technology.h"
#include "viewport/reference_svg.h"
#include "viewport/svg_document.h"
#include "viewport/svg_text.h"

using namespace lumo;

namespace {

std::shared_ptr<Rectangle> rect(IntPoint a, IntPoint b) { return std::make_shared<Rectangle>(IntBox{a, b}, 0.0); }

// Coordinates are integer database units, and 100000 of them make 1 in the SVG: an origin at
// 600000 appears as 6.000000. The default repetition is a single element.
std::shared_ptr<Reference> place(std::shared_ptr<Component> component, IntPoint origin, Repetition repetition = {}) {
    return std::make_shared<Reference>(std::move(component), origin, 0.0, 1.0, false, repetition);
}

struct Drawing {
    std::string text;
    SvgSymbolMap symbols;
    ErrorHandler error;
};

// A negative depth sets no limit. The error is handed back unchecked, because some tests expect
// one.
Drawing draw(const Component& component, bool body_only, int64_t depth = -1, const ConfigSettings& settings = {},
             bool partial = false, bool light_page = false) {
    Drawing drawing;
    component.to_svg(drawing.text, drawing.symbols, partial, body_only, true, true, depth, light_page, settings,
                     drawing.error);
    return drawing;
}

// Counts matches that do not overlap, since the search resumes behind each hit. `part` must not be
// empty, or the position would never advance.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

// The text between the document's definitions tags.
std::string definitions(const std::string& document) {
    const std::size_t begin = document.find("<defs>"), end = document.find("</defs>");
    // Keeps the opening tag but not the closing one; without both tags the result is empty.
    return begin == std::string::npos || end == std::string::npos ? std::string() : document.substr(begin, end - begin);
}

// top references `leaf` twice, once as a 2 x 1 array; `leaf` holds one rectangle.
struct Hierarchy {
    std::shared_ptr<Component> leaf = std::make_shared<Component>("leaf", nullptr);
    std::shared_ptr<Component> top = std::make_shared<Component>("top", nullptr);
    Hierarchy() {
        leaf->structures[Layer{1, 0}] = {rect({0, 0}, {100000, 100000})};
        // One single placement and two array elements make the three uses that the tests count.
        top->references = {place(leaf, {0, 0}), place(leaf, {200000, 0}, Repetition{2, 1, {200000, 0}})};
    }
};

}  // namespace

TEST(SvgDocument, FrameFollowsBoundsAndScale) {
    // The 10 wide bounds get a margin of 0.5 on every side. The content is flipped by scale(1 -1),
    // so its top edge at 5 becomes -5 and the frame starts at -5.5, with 5 + 2 * 0.5 = 6 as its
    // height.
    const std::string document = make_svg_document("<b />", DoubleBox{{0, 0}, {10, 5}}, 1, "", "");
    // `rfind` with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(document.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
                             "xmlns:xlink=\"http://www.w3.org/1999/xlink\" height=\"10.000000rem\" "
                             "viewBox=\"-0.500000 -5.500000 11.000000 6.000000\"><style>path{fill:#535e59;",
                             0),
              0u);
    for (const char* part :
         {"rect{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:0.060000;}",
          ".reference{fill:none;stroke:#221f20;stroke-width:0.042000;}",
          ".label{transform:scale(1,-1);fill:#221f20;font-weight:bold;font-size:0.480000px;}",
          ".dashed{stroke-dasharray:0.300000,0.180000;}", ".port{fill:none;stroke:#805080;stroke-width:0.120000;}",
          ".virtual-connection{fill:none;stroke:#907090;stroke-width:0.090000;}</style><defs>",
          "<path id=\"port-symbol\" class=\"port\" d=\"M 0,-0.240000 L 0.360000,0 0,0.240000\" />",
          "d=\"M 0,-0.180000 C 0.240000,-0.180000 0.240000,0.180000 0,0.180000\" />", "r=\"0.108000\" />",
          "r=\"0.126000\" /></defs><g transform=\"scale(1 -1)\"><b /></g></svg>"})
        EXPECT_NE(document.find(part), std::string::npos) << part;
    EXPECT_EQ(document.find('\n'), std::string::npos);

    // Scale 2 doubles the height on the page but keeps the viewBox, and halves line widths and
    // symbol sizes (0.09 to 0.045, 0.126 to 0.063), so they look the same size as before. The
    // extra styles go to the end of the style element and the extra definitions behind the
    // symbols.
    const std::string doubled = make_svg_document("", DoubleBox{{0, 0}, {10, 5}}, 2, ".x{}", "<y />");
    EXPECT_NE(doubled.find("height=\"20.000000rem\" viewBox=\"-0.500000 -5.500000 11.000000 6.000000\""),
              std::string::npos);
    EXPECT_NE(doubled.find("stroke-width:0.045000;}.x{}</style>"), std::string::npos);
    EXPECT_NE(doubled.find("r=\"0.063000\" /><y /></defs>"), std::string::npos);
    // With bounds of 10 by 1 the margin is still 0.5, so the shorter side does not reduce it.
    EXPECT_NE(make_svg_document("", DoubleBox{{0, 0}, {10, 1}}, 1, "", "").find("viewBox=\"-0.500000 -1.500000 "
                                                                                 "11.000000 2.000000\""),
              std::string::npos);
}

TEST(ComponentSvg, EmptyComponentGroupAndDocument) {
    Component top("top", nullptr);
    Drawing body = draw(top, true);
    EXPECT_TRUE(body.error.ok());
    EXPECT_EQ(body.text, "<g id=\"C0\" data-name=\"top\"></g>");
    // An empty name leaves out the data-name attribute instead of writing it empty.
    EXPECT_EQ(draw(Component("", nullptr), true).text, "<g id=\"C0\"></g>");
    EXPECT_EQ(draw(Component("a<&\"", nullptr), true).text, "<g id=\"C0\" data-name=\"a&lt;&amp;&quot;\"></g>");

    const std::string document = draw(top, false).text;
    EXPECT_EQ(document.rfind("<?xml", 0), 0u);
    EXPECT_NE(document.find("height=\"20.000000rem\""), std::string::npos) << "scale 2";
    EXPECT_NE(document.find("<g id=\"C0\" data-name=\"top\"></g>"), std::string::npos);
    // Component groups carry ids too, so exactly four ids, together with no group below, show that
    // the drawn component is not defined here.
    EXPECT_EQ(count(definitions(document), " id="), 4u) << "the four symbols only";
    EXPECT_EQ(count(definitions(document), "<g "), 0u);
}

TEST(ComponentSvg, ReferencedComponentDefinedOnceAndUsedPerElement) {
    Hierarchy h;
    const std::string document = draw(*h.top, false).text;
    const std::string defs = definitions(document);
    // The drawn component takes C0 and the first one it references C1.
    EXPECT_EQ(count(defs, "<g id=\"C1\" data-name=\"leaf\">"), 1u);
    EXPECT_EQ(count(defs, "data-name=\"top\""), 0u) << "the drawn component is not among its definitions";
    EXPECT_EQ(count(defs, "<rect class=\"layer_1_0\""), 1u);
    EXPECT_EQ(count(document, "href=\"#C1\""), 3u);
    // Counted over the whole document: the leaf's geometry is written once, and its three uses
    // only link to it.
    EXPECT_EQ(count(document, "<rect class=\"layer_1_0\""), 1u);

    // Depth 0: placeholders, no definitions; depth 1 below a middle level: the leaf becomes a placeholder.
    const std::string flat = draw(*h.top, false, 0).text;
    // At depth 0 each element, including both of the array, gets its own placeholder rectangle.
    EXPECT_EQ(count(flat, "<rect class=\"reference\""), 3u);
    EXPECT_EQ(count(definitions(flat), "<g "), 0u);
    auto middle = std::make_shared<Component>("middle", nullptr);
    middle->references = {place(h.top, {0, 0})};
    const std::string shallow = draw(*middle, false, 1).text;
    // Depth 1 from `middle` reaches `top`, which is defined as a group, and stops before `leaf`,
    // whose three elements become placeholders inside that group.
    EXPECT_EQ(count(definitions(shallow), "<g id="), 1u);
    EXPECT_EQ(count(shallow, "<rect class=\"reference\""), 3u);
    EXPECT_EQ(count(draw(*middle, false, -1).text, "<rect class=\"layer_1_0\""), 1u);
}

TEST(ComponentSvg, ContentsInOrder) {
    auto spec = std::make_shared<PortSpec>("wg", 20000, std::array<int64_t, 2>{0, 0}, 0, 1, 0, Polarization::None,
                                           0.0, PathProfileMap{}, nullptr);
    const ConfigSettings settings;
    const GeometryContext context = settings.geometry();
    auto cell = std::make_shared<Component>("cell", nullptr);
    // Layer 2/1 is added before 1/5 and port "b" before "a", so the order checked below cannot
    // come from the order of insertion.
    cell->structures[Layer{2, 1}] = {rect({0, 0}, {100, 100})};
    cell->structures[Layer{1, 5}] = {rect({0, 0}, {100, 100}), rect({0, 0}, {200, 200})};
    cell->ports["b"] = std::make_shared<Port>(IntPoint{0, 0}, 0, 0, spec, true, false, context);
    cell->ports["a"] = std::make_shared<Port>(IntPoint{100000, 0}, 180, 0, spec, true, false, context);
    cell->terminals["t"] = std::make_shared<Terminal>(Layer{3, 0}, rect({0, 0}, {1000, 1000}));
    cell->labels[Layer{9, 0}] = {std::make_shared<Label>("note", IntPoint{0, 0}, 0.0, 1.0, Anchor::O, false)};

    const std::string body = draw(*cell, true).text;
    const std::size_t layer_1_5 = body.find("class=\"layer_1_5\""), layer_2_1 = body.find("class=\"layer_2_1\"");
    const std::size_t port_a = body.find(">a</text>"), port_b = body.find(">b</text>");
    const std::size_t terminal = body.find("class=\"terminal\""), label = body.find(">note</text>");
    EXPECT_EQ(count(body, "class=\"layer_1_5\""), 2u);
    EXPECT_LT(layer_1_5, layer_2_1);
    EXPECT_LT(layer_2_1, port_a);
    EXPECT_LT(port_a, port_b);
    EXPECT_LT(port_b, terminal);
    EXPECT_LT(terminal, label);
    // A fragment that is not found gives npos, the largest value, which would pass as the right
    // side of EXPECT_LT. With the last position known to be found, the chain of comparisons proves
    // that all the others were found too.
    EXPECT_NE(label, std::string::npos);

    ConfigSettings quiet;
    quiet.svg_labels = false;
    EXPECT_EQ(draw(*cell, true, -1, quiet).text.find(">note</text>"), std::string::npos);

    // Referenced: ports in the reference style, hidden by default; labels only with svg_reference_labels.
    auto top = std::make_shared<Component>("top", nullptr);
    top->references = {place(cell, {0, 0})};
    const std::string document = draw(*top, false).text;
    // The closing ` />` right after the name matches uses of a port symbol but not its definition,
    // where a class attribute follows the id.
    EXPECT_EQ(count(definitions(document), "port-symbol\" />"), 0u);
    EXPECT_EQ(count(definitions(document), ">note</text>"), 0u);
    ConfigSettings loud;
    loud.svg_reference_ports = loud.svg_reference_labels = true;
    const std::string shown = definitions(draw(*top, false, -1, loud).text);
    // One for each of the cell's two ports, drawn with the symbol kept for referenced components.
    EXPECT_EQ(count(shown, "href=\"#ref-port-symbol\""), 2u);
    EXPECT_EQ(count(shown, ">note</text>"), 1u);
}

TEST(ComponentSvg, TechnologyStylesOnDarkAndLightPages) {
    auto technology = std::make_shared<Technology>();
    technology->layers["Core"] =
        std::make_shared<LayerSpec>(Layer{1, 0}, "", LayerColor{109, 181, 221, 24}, 4, false, false, 0, 0);
    Component cell("cell", technology);
    cell.structures[Layer{1, 0}] = {rect({0, 0}, {1000000, 400000})};
    // The rectangle's extent in SVG units, 1000000 / 100000 by 400000 / 100000. The patterns
    // depend on these bounds and on the scale, so both must agree with what the drawing uses.
    const DoubleBox bounds{{0, 0}, {10, 4}};
    for (bool light : {false, true}) {
        const std::string document = draw(cell, false, -1, {}, false, light).text;
        EXPECT_NE(document.find(technology->svg_styles(light) + "</style>"), std::string::npos) << light;
        // A component's document is drawn at scale 2, hence the 2 here and the 1 for the reference
        // further down.
        EXPECT_NE(definitions(document).find(technology->svg_patterns(bounds, 2, light)), std::string::npos) << light;
        EXPECT_NE(document.find("<rect class=\"layer_1_0\""), std::string::npos);
    }
    // If both pages had the same styles, the loop above could not tell whether the page flag has
    // an effect.
    EXPECT_NE(technology->svg_styles(false), technology->svg_styles(true));

    // A reference's document: its component's styles and patterns at scale 1, dark page.
    Reference reference(std::make_shared<Component>("cell", technology), {0, 0}, 0, 1, false);
    reference.component->structures = cell.structures;
    SvgSymbolMap symbols;
    ErrorHandler error;
    const std::string document = reference.to_svg(symbols, false, -1, ConfigSettings{}, error);
    EXPECT_NE(document.find(technology->svg_styles(false) + "</style>"), std::string::npos);
    EXPECT_NE(document.find(technology->svg_patterns(bounds, 1, false)), std::string::npos);
    // Here the drawn object is the reference, so its component is defined among the definitions
    // and used once, unlike in a component's own document, where it stands in the body.
    EXPECT_EQ(count(definitions(document), "<g id=\"C0\" data-name=\"cell\">"), 1u);
    EXPECT_EQ(count(document, "href=\"#C0\""), 1u);
    // A reference without a component gives empty text, not an empty document.
    EXPECT_EQ(Reference(nullptr, {0, 0}, 0, 1, false).to_svg(symbols, false, -1, ConfigSettings{}, error), "");
}

TEST(ComponentSvg, PartialMode) {
    Hierarchy h;
    // Partial drawings name their groups by `pda_id`, so without one the drawing fails and leaves
    // the text empty.
    Drawing missing = draw(*h.top, false, -1, {}, true);
    EXPECT_EQ(missing.text, "");
    EXPECT_EQ(missing.error.message, "Missing PDA id for partial SVG in top");

    h.top->pda_id = "TOP";
    h.leaf->pda_id = "LEAF";
    h.top->labels[Layer{9, 0}] = {std::make_shared<Label>("note", IntPoint{0, 0}, 0.0, 1.0, Anchor::O, false)};
    ConfigSettings quiet;
    quiet.svg_labels = false;
    Drawing partial = draw(*h.top, false, 3, quiet, true);
    EXPECT_TRUE(partial.error.ok());
    EXPECT_NE(partial.text.find("<g id=\"TOP\" data-name=\"top\">"), std::string::npos);
    EXPECT_EQ(count(partial.text, "href=\"#LEAF\""), 3u) << "uses without depth limit, by PDA id";
    // The leaf is linked by its id but not defined in this text.
    EXPECT_EQ(count(definitions(partial.text), "<g "), 0u);
    // The label appears although `quiet` switches labels off, so partial mode does not follow that
    // setting.
    EXPECT_NE(partial.text.find(">note</text>"), std::string::npos);
}

TEST(ComponentSvg, VirtualConnections) {
    auto spec = std::make_shared<PortSpec>("wg", 20000, std::array<int64_t, 2>{0, 0}, 0, 1, 0, Polarization::None,
                                           0.0, PathProfileMap{}, nullptr);
    const GeometryContext context = ConfigSettings{}.geometry();
    auto cell = std::make_shared<Component>("cell", nullptr);
    cell->ports["in"] = std::make_shared<Port>(IntPoint{0, 0}, 0, 0, spec, true, false, context);
    auto top = std::make_shared<Component>("top", nullptr);
    top->references = {place(cell, {0, 0}), place(cell, {600000, 0})};
    top->virtual_connections = {{{top->references[0], "in", 0}, {top->references[1], "in", 0}}};
    std::string body = draw(*top, true).text;
    EXPECT_EQ(count(body, "href=\"#connection-symbol\""), 2u);
    // The control points lie a sixth of the distance between the ends from each end, here 6 / 6 =
    // 1. Both ports have direction 0 and the handles point the opposite way, so they sit at 0 - 1
    // = -1 and 6 - 1 = 5.
    EXPECT_NE(body.find("<path class=\"virtual-connection\" d=\"M 0.000000,0.000000 C -1.000000,0.000000 "
                        "5.000000,0.000000 6.000000,0.000000\" />"),
              std::string::npos);

    // Both ports now lie on the same point, which leaves one shared symbol and no curve.
    top->references[1]->origin = {0, 0};
    body = draw(*top, true).text;
    EXPECT_EQ(count(body, "href=\"#connection-symbol\""), 1u);
    // This works on a body-only drawing; a full document has the class name in its styles as well.
    EXPECT_EQ(count(body, "virtual-connection"), 0u);

    // The second reference is a single element, so index 1 does not exist. The valid first end is
    // not drawn either.
    top->virtual_connections[0].second.repetition_index = 1;
    EXPECT_EQ(count(draw(*top, true).text, "connection-symbol"), 0u) << "an element out of range draws nothing";
    ConfigSettings off;
    off.svg_virtual_connections = false;
    // The index must be valid again here, or the count would be zero whatever the setting.
    top->virtual_connections[0].second.repetition_index = 0;
    EXPECT_EQ(count(draw(*top, true, -1, off).text, "connection-symbol"), 0u);
}

TEST(ComponentSvg, LinearInStructures) {
    Component cell("cell", nullptr);
    auto& items = cell.structures[Layer{1, 0}];
    // Squares of 500 units at a pitch of 1000, so no two of them touch.
    for (int64_t i = 0; i < 100000; i++) items.push_back(rect({i * 1000, 0}, {i * 1000 + 500, 500}));
    // Processor time, which a busy machine does not stretch as it does the wall clock.
    const std::clock_t start = std::clock();
    const std::string document = draw(cell, false).text;
    // Marked as possibly unused because the time check below is left out under the address
    // sanitizer, whose overhead would distort it.
    [[maybe_unused]] const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_EQ(count(document, "<rect class=\"layer_1_0\""), 100000u);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(seconds, 1.0);
#endif
}

TEST(SvgText, FixedNumbersMatchPrintf) {
    // 1e300 prints 301 digits before the point, so the buffer must be far larger than usual
    // numbers need.
    auto printf_text = [](double value) {
        char text[400];
        std::snprintf(text, sizeof(text), "%.6f", value);
        return std::string(text);
    };
    auto fixed = [](double value) {
        std::string out;
        append_fixed(out, value);
        return out;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Ties of the seventh decimal, signs of zero, carries into the whole part, the fast path's limits.
    for (double value : {0.0, -0.0, 1.0, -1.0, 0.5, 0.0000005, 0.0000015, -0.0000005, 2.5e-7, -1e-12, 0.9999995,
                         9.9999999, 10.0 / 6.0, -1.0 / 3.0, 0.06 * 0.7, 999999999.9999999, 1e9, -1e9, 1e9 - 1e-6,
                         4503599627.370496, 1e300, -1e-300, inf, -inf, std::nan("")})
        EXPECT_EQ(fixed(value), printf_text(value)) << value;
    // The fixed seed makes the generator yield the same sequence in every run, so a failure can be
    // repeated.
    std::mt19937_64 random(67);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    // Reaches from values that round to zero at six decimals up to ones beyond 1e9, so both sides
    // of the fast path's limit are hit.
    std::uniform_int_distribution<int> exponent(-9, 10);
    for (int i = 0; i < 20000; i++) {
        const double value = mantissa(random) * std::pow(10.0, exponent(random));
        // Stops at the first mismatch instead of reporting thousands of them.
        ASSERT_EQ(fixed(value), printf_text(value)) << value;
        // Decimal inputs with few digits, the common case of coordinates and their sixths.
        const double decimal = double(int64_t(random() % 20000001) - 10000000) / 1000.0;
        // Sixths of decimals between -10000 and 10000 in steps of 0.001; the control points of
        // connection curves are such sixths.
        ASSERT_EQ(fixed(decimal / 6.0), printf_text(decimal / 6.0)) << decimal;
    }

    auto user = [](int64_t value) {
        std::string out;
        append_user_units(out, value);
        return out;
    };
    const int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
    // Goes past 14 digits and up to both ends of the type. The smallest value has no positive
    // counterpart in int64_t, so code that simply negates it would overflow.
    for (int64_t value : {int64_t(0), int64_t(1), int64_t(-1), int64_t(5), int64_t(-99999), int64_t(100000),
                          int64_t(123456789), int64_t(99999999999999), int64_t(-99999999999999),
                          int64_t(100000000000000), int64_t(-100000000000000), big, small, big - 1, small + 1})
        EXPECT_EQ(user(value), printf_text(from_database(value))) << value;
    for (int i = 0; i < 20000; i++) {
        // Shifting by 0 to 62 bits spreads the values over all magnitudes; unshifted ones would
        // nearly all have 18 or 19 digits.
        const int64_t value = int64_t(random()) >> (random() % 63);
        // The expected text prints the double from `from_database`, so for large values the result
        // must show that double's rounding, not the exact integer quotient.
        ASSERT_EQ(user(value), printf_text(from_database(value))) << value;
    }
}

TEST(SvgText, EscapedTextIsWellFormedXml) {
    struct Case {
        std::string text, expected;
    };
    // Tab, line feed and carriage return become character references, since an XML parser would
    // turn them into spaces inside an attribute. Other control characters, U+FFFE and U+FFFF are
    // dropped. Each byte of an invalid UTF-8 sequence becomes its own U+FFFD, so a three-byte
    // surrogate gives three. The explicit length 11 carries the string past its embedded zero byte
    // and includes the literal's terminating one. Some literals are split because a hex escape
    // would swallow a following letter such as b.
    const Case cases[] = {
        {"plain", "plain"},
        {"<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;"},
        {"tab\tline\ncarriage\r", "tab&#9;line&#10;carriage&#13;"},
        {std::string("nul\0bell\x07\x1f", 11), "nulbell"},
        {"\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"},
        // Stray continuation, overlong form, surrogate, truncated sequence, beyond U+10FFFF.
        {"a\x80" "b\xC0\xAF" "c\xED\xA0\x80" "d\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"
                                                       "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                                       "d\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"x\xEF\xBF\xBEy\xEF\xBF\xBFz\xEF\xBF\xBD", "xyz\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // The text already in `out` must survive, as the function appends.
        std::string out = "=";
        append_escaped(out, c.text);
        EXPECT_EQ(out, "=" + c.expected) << c.text;
    }
}

TEST(SvgDocument, SinglePointGivesAZeroFrame) {
    // Line widths, font size and symbol sizes follow the extent of the bounds, so a single point
    // makes them all zero. The frame still starts at the point itself, with y = 4 flipped to -4.
    const std::string document = make_svg_document("", DoubleBox{{3, 4}, {3, 4}}, 1, "", "");
    EXPECT_NE(document.find("viewBox=\"3.000000 -4.000000 0.000000 0.000000\""), std::string::npos);
    for (const char* part : {"stroke-width:0.000000;}", "font-size:0.000000px;", "stroke-dasharray:0.000000,0.000000;",
                             "r=\"0.000000\" />"})
        EXPECT_NE(document.find(part), std::string::npos) << part;
    EXPECT_EQ(document.find("0.0000001"), std::string::npos);
}

TEST(ComponentSvg, ArrayPairDefinesOnceAndUsesPerElement) {
    auto leaf = std::make_shared<Component>("leaf", nullptr);
    leaf->structures[Layer{1, 0}] = {rect({0, 0}, {100000, 100000})};
    Component top("top", nullptr);
    top.references = {place(leaf, {0, 0}), place(leaf, {0, 500000}, Repetition{3, 2, {200000, 200000}})};
    const std::string document = draw(top, false).text;
    EXPECT_NE(document.find("<g id=\"C0\" data-name=\"top\">"), std::string::npos);
    // One single placement plus 3 * 2 array elements.
    EXPECT_EQ(count(document, "href=\"#C1\""), 7u);
    EXPECT_EQ(count(definitions(document), "<g id=\"C1\" data-name=\"leaf\">"), 1u);
    // The groups of `top` and `leaf` are the only ones, so the array adds no group per element.
    EXPECT_EQ(count(document, "<g id="), 2u);
}

TEST(ComponentSvg, LayersInUnsignedOrder) {
    Component cell("cell", nullptr);
    // Read as signed numbers, 0x80000000 and 0xFFFFFFFF would be negative and sort first. Keys are
    // also inserted from high to low, so the expected order can come only from unsigned sorting.
    for (uint32_t layer : {0x80000000u, 7u, 0u})
        for (uint32_t datatype : {0xFFFFFFFFu, 1u})
            cell.structures[Layer{layer, datatype}] = {rect({0, 0}, {100, 100})};
    const std::string body = draw(cell, true).text;
    std::vector<std::size_t> at;
    for (const char* name : {"layer_0_1\"", "layer_0_4294967295\"", "layer_7_1\"", "layer_7_4294967295\"",
                             "layer_2147483648_1\"", "layer_2147483648_4294967295\""})
        at.push_back(body.find(name));
    // Checked before the order, because a missing last name would give npos and still count as
    // sorted.
    for (std::size_t i = 0; i < at.size(); i++) EXPECT_NE(at[i], std::string::npos) << i;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
}

TEST(ComponentSvg, VirtualConnectionCurve) {
    auto spec = std::make_shared<PortSpec>("wg", 20000, std::array<int64_t, 2>{0, 0}, 0, 1, 0, Polarization::None,
                                           0.0, PathProfileMap{}, nullptr);
    const GeometryContext context = ConfigSettings{}.geometry();
    auto cell = std::make_shared<Component>("cell", nullptr);
    cell->ports["in"] = std::make_shared<Port>(IntPoint{0, 0}, 0, 0, spec, true, false, context);
    Component top("top", nullptr);
    // The ends are 10 apart, so a sixth is 1.666667, giving handles at -1.666667 and 10 - 1.666667
    // = 8.333333. The origin's y of 50000 becomes 0.5.
    top.references = {place(cell, {0, 50000}), place(cell, {1000000, 50000})};
    top.virtual_connections = {{{top.references[0], "in", 0}, {top.references[1], "in", 0}}};
    EXPECT_NE(draw(top, true).text.find("<path class=\"virtual-connection\" d=\"M 0.000000,0.500000 C "
                                        "-1.666667,0.500000 8.333333,0.500000 10.000000,0.500000\" />"),
              std::string::npos);
}

namespace {

// A component with one own terminal per point (names "t0", "t1", ...), each a 2 x 2 square centred on
// the point, all in one virtual net, and a node map that puts member i in node `nodes[i]` (-1: none).
struct NetCase {
    const char* name;
    std::vector<IntPoint> points;
    // May be shorter than `points`; members beyond its end belong to no node.
    std::vector<int> nodes;
    const char* path;  // the data of the dashed path; empty: none
};

// Draws through `to_svg` directly, since `draw` makes its own symbol map and offers no way to set
// the node callback first.
std::string net_body(const NetCase& c) {
    Component top("top", nullptr);
    std::vector<VirtualNetMember> net;
    SvgNetNodes nodes;
    for (std::size_t i = 0; i < c.points.size(); i++) {
        const IntPoint p = c.points[i];
        const std::string name = "t" + std::to_string(i);
        // The square reaches 1 unit to each side, so its centre, where the path is expected to
        // start or end, is the given point.
        top.terminals[name] = std::make_shared<Terminal>(Layer{5, 0}, rect({p.x - 100000, p.y - 100000},
                                                                             {p.x + 100000, p.y + 100000}));
        net.push_back({nullptr, name, 0, ""});
        // The key must name the same reference, element, terminal and port as the net member, or
        // the member counts as being in no node.
        if (i < c.nodes.size() && c.nodes[i] >= 0) nodes[{nullptr, 0, name, ""}] = uint64_t(c.nodes[i]);
    }
    // A member whose terminal does not exist. It must be skipped without an error and without a
    // symbol, which the symbol count in the test relies on.
    net.push_back({nullptr, "missing", 0, ""});
    top.virtual_nets = {net};
    Drawing drawing;
    drawing.symbols.net_member_nodes = [&](const Component& component) {
        EXPECT_EQ(&component, &top);
        return nodes;
    };
    ConfigSettings settings;
    settings.svg_port_names = false;
    top.to_svg(drawing.text, drawing.symbols, false, true, true, true, -1, false, settings, drawing.error);
    EXPECT_TRUE(drawing.error.ok()) << drawing.error.message;
    return drawing.text;
}

}  // namespace

TEST(ComponentSvg, VirtualNetSpanningTrees) {
    constexpr int64_t U = 100000;
    // Members in the same node form one group, and the path joins the groups with one segment
    // fewer than there are groups. In the first case the tree starts at the lowest point 0, takes
    // 10 as the nearest, then reaches 30 from 10 (20 away) rather than from 0 (30 away). In the
    // pair tie, both points of the group are sqrt(9 + 1) away from (3, 1), and (0, 0) sorts first.
    const NetCase cases[] = {
        {"separate terminals in a row", {{30 * U, 0}, {0, 0}, {10 * U, 0}}, {},
         "M 0.000000,0.000000 L 10.000000,0.000000 M 10.000000,0.000000 L 30.000000,0.000000"},
        {"one extracted node", {{30 * U, 0}, {0, 0}, {10 * U, 0}}, {4, 4, 4}, ""},
        // The group {0, 40} reaches 35 first (5 < 10), then 10 from its point 0.
        {"groups of several points", {{40 * U, 0}, {10 * U, 0}, {0, 0}, {35 * U, 0}}, {2, -1, 2, -1},
         "M 40.000000,0.000000 L 35.000000,0.000000 M 0.000000,0.000000 L 10.000000,0.000000"},
        // Equal distances: the group sorted first ((0, 10) before (10, 0)) is reached first.
        {"tie goes to the lower group", {{10 * U, 0}, {0, 10 * U}, {0, 0}}, {},
         "M 0.000000,0.000000 L 0.000000,10.000000 M 0.000000,0.000000 L 10.000000,0.000000"},
        // Two pairs at the same distance: the pair met first (reached point, then new point, sorted) stays.
        {"tie between pairs", {{0, 0}, {0, 2 * U}, {3 * U, U}}, {1, 1, -1},
         "M 0.000000,0.000000 L 3.000000,1.000000"},
        {"a single member", {{0, 0}}, {}, ""},
    };
    for (const NetCase& c : cases) {
        const std::string body = net_body(c);
        // Every point gets a symbol, even when all lie in one node and no path is drawn.
        EXPECT_EQ(count(body, "href=\"#connection-symbol\""), c.points.size()) << c.name;
        const std::size_t at = body.find("<path class=\"virtual-connection dashed\" d=\"");
        if (*c.path == 0) {
            EXPECT_EQ(at, std::string::npos) << c.name;
            continue;
        }
        // The pattern includes the closing quote, so additional segments at the end would fail
        // too.
        EXPECT_NE(body.find(std::string("<path class=\"virtual-connection dashed\" d=\"") + c.path + "\" />"),
                  std::string::npos)
            << c.name << "\n" << body;
        EXPECT_LT(body.rfind("connection-symbol"), at) << c.name << ": symbols come first";
    }
}

TEST(ComponentSvg, VirtualNetMembersThroughReferenceElements) {
    auto pad = std::make_shared<Component>("pad", nullptr);
    pad->terminals["T"] = std::make_shared<Terminal>(Layer{5, 0}, rect({0, 0}, {200000, 200000}));
    Component top("top", nullptr);
    top.references = {place(pad, {0, 0}, Repetition{3, 1, {1000000, 0}})};
    // Element 2 is listed before element 0, yet the path starts at element 0, since the order
    // follows the points and not the list.
    top.virtual_nets = {{{top.references[0], "T", 2, ""}, {top.references[0], "T", 0, ""},
                         {top.references[0], "T", 3, ""}, {top.references[0], "gone", 1, ""}}};
    const std::string body = draw(top, true).text;
    EXPECT_EQ(count(body, "href=\"#connection-symbol\""), 2u) << "element 3 and terminal 'gone' are skipped";
    // The pad's terminal is centred at 1, and element 2 lies 2 * 10 further right, at 21.
    EXPECT_NE(body.find("d=\"M 1.000000,1.000000 L 21.000000,1.000000\""), std::string::npos) << body;
    ConfigSettings off;
    off.svg_virtual_connections = false;
    EXPECT_EQ(count(draw(top, true, -1, off).text, "connection-symbol"), 0u);
}

TEST(ComponentSvg, ReferenceCyclesEnd) {
    auto a = std::make_shared<Component>("a", nullptr);
    auto b = std::make_shared<Component>("b", nullptr);
    a->structures[Layer{1, 0}] = {rect({0, 0}, {100000, 100000})};
    b->structures[Layer{1, 0}] = {rect({0, 0}, {100000, 100000})};
    a->references = {place(b, {200000, 0})};
    // Closes the cycle: `a` holds `b`, and `b` holds `a` twice through an array.
    b->references = {place(a, {0, 200000}, Repetition{2, 1, {300000, 0}})};
    for (int64_t depth : {int64_t(-1), int64_t(0), int64_t(1), int64_t(5)}) {
        Drawing drawing = draw(*a, false, depth);
        EXPECT_TRUE(drawing.error.ok()) << depth;
        EXPECT_EQ(drawing.text.rfind("<?xml", 0), 0u) << depth;
        // The cycle is reported at level 1 while `ok()` stays true, so the document is still
        // produced.
        EXPECT_EQ(drawing.error.level, 1) << depth;
        EXPECT_EQ(drawing.error.message.rfind("Reference cycle involving component '", 0), 0u) << depth;
        const std::size_t groups = count(drawing.text, "<g id=");
        // Without a limit each of the two components is written once. With a limit there is one
        // group per level, so depth 0 gives `a` alone and depth 5 gives 6 groups, repeating the
        // same two components at different remaining depths.
        EXPECT_EQ(groups, depth < 0 ? 2u : std::size_t(depth + 1)) << depth;
    }
}
