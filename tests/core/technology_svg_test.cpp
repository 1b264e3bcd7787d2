/*
 * Checks the CSS classes and SVG pattern tiles that a Technology writes for its layers, and the
 * colour conversion beneath both. The Technology tests fill the layers map by hand and compare
 * svg_styles and svg_patterns with literal text, so number formatting and output order matter as
 * well as content. The two outputs belong together: the style of a patterned layer refers by
 * url(#pat-...) to an id that svg_patterns has to define. Their last argument selects the colours
 * for a light page.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "technology/technology.h"
#include "viewport/technology_svg.h"

using namespace lumo;

namespace {

std::shared_ptr<LayerSpec> layer_spec(uint32_t layer, uint32_t datatype, LayerColor color, FillPattern pattern) {
    return std::make_shared<LayerSpec>(Layer{layer, datatype}, "", color, pattern, false, false, 0, 0);
}

// Alpha 24 becomes 24 / 255 = 0.094, the opacity expected of a solid fill below.
const LayerColor BLUE{109, 181, 221, 24};

}  // namespace

TEST(TechnologySvg, ColorsOnDarkAndLightPages) {
    EXPECT_EQ(color_to_hex(BLUE), "#6db5dd");
    EXPECT_EQ(color_to_hex(LayerColor{0, 10, 255, 7}), "#000aff");
    // Bright colours are darkened for a light page, while colours already dark enough stay: white
    // drops to #737373, but #8851ad and black are unchanged. Alpha must pass through untouched,
    // and needs its own check because color_to_hex leaves it out.
    const struct {
        LayerColor color;
        const char* light;
    } cases[] = {{BLUE, "#5b98b9"}, {{0xb8, 0xa1, 0x8b, 90}, "#998573"}, {{0x88, 0x51, 0xad, 3}, "#8851ad"},
                 {{255, 255, 255, 255}, "#737373"}, {{0, 0, 0, 0}, "#000000"}};
    for (const auto& c : cases) {
        const LayerColor light = light_page_color(c.color);
        EXPECT_EQ(color_to_hex(light), c.light);
        EXPECT_EQ(light[3], c.color[3]);
    }
}

TEST(TechnologySvg, StylesByFillPattern) {
    Technology technology;
    EXPECT_EQ(technology.svg_styles(false), "");
    EXPECT_EQ(technology.svg_patterns(DoubleBox{{0, 0}, {10, 4}}, 2, false), "");

    technology.layers["Hatched"] = layer_spec(2, 0, BLUE, 4);
    EXPECT_EQ(technology.svg_styles(false),
              ".layer_2_0{stroke:#6db5dd;fill:url(#pat-layer_2_0);fill-opacity:0.492;}.label_2_0{fill:#6db5dd;}");
    EXPECT_EQ(technology.svg_styles(true),
              ".layer_2_0{stroke:#5b98b9;fill:url(#pat-layer_2_0);fill-opacity:0.492;}.label_2_0{fill:#5b98b9;}");

    technology.layers.clear();
    // Patterns 0 and 1 are drawn without a tile, as a plain fill and as no fill, so svg_patterns
    // has nothing to define for these two layers.
    technology.layers["Solid"] = layer_spec(3, 1, BLUE, 0);
    technology.layers["Open"] = layer_spec(40, 7, {1, 2, 3, 255}, 1);
    // Name order: "Open" before "Solid"; the light page leaves the solid fill colour alone.
    EXPECT_EQ(technology.svg_styles(true),
              ".layer_40_7{stroke:#010203;fill:none;}.label_40_7{fill:#010203;}"
              ".layer_3_1{stroke:#5b98b9;fill:#6db5dd;fill-opacity:0.094;}.label_3_1{fill:#5b98b9;}");
    EXPECT_EQ(technology.svg_patterns(DoubleBox{{0, 0}, {10, 4}}, 2, false), "");
}

TEST(TechnologySvg, PatternTiles) {
    Technology technology;
    // A and D share the id pat-layer_2_0, B and C share pat-layer_1_0. Output follows the map's
    // name order, so the text must begin with A's tile.
    technology.layers["A"] = layer_spec(2, 0, BLUE, 4);
    technology.layers["B"] = layer_spec(1, 0, BLUE, 5);
    technology.layers["C"] = layer_spec(1, 0, BLUE, 20);
    technology.layers["D"] = layer_spec(2, 0, BLUE, 14);
    // u = (10 * 0.1 + 4) * 0.01 / 2 = 0.025; offsets of (2, 0): 14/17 and 22 mod 19 = 3/19 of the tile.
    const std::string patterns = technology.svg_patterns(DoubleBox{{-5, -2}, {5, 2}}, 2, false);
    // Pattern 4 has a tile of 5u = 0.125 and a stroke of u / 2 = 0.0125; the offset is 14/17 *
    // 0.125 = 0.102941 and 3/19 * 0.125 = 0.019737. The two extra lines pass through the corners
    // that the main diagonal misses, so the stripes join across tile edges.
    const std::string a =
        "<pattern id=\"pat-layer_2_0\" patternUnits=\"userSpaceOnUse\" width=\"0.125000\" height=\"0.125000\" "
        "patternTransform=\"translate(0.102941,0.019737)\">"
        "<line x1=\"0\" y1=\"0\" x2=\"0.125000\" y2=\"0.125000\" style=\"stroke:#6db5dd;stroke-width:0.012500\" />"
        "<line x1=\"-0.062500\" y1=\"0.062500\" x2=\"0.062500\" y2=\"0.187500\" "
        "style=\"stroke:#6db5dd;stroke-width:0.012500\" />"
        "<line x1=\"0.062500\" y1=\"-0.062500\" x2=\"0.187500\" y2=\"0.062500\" "
        "style=\"stroke:#6db5dd;stroke-width:0.012500\" /></pattern>";
    EXPECT_EQ(patterns.substr(0, a.size()), a);
    // "//" tiles are 3u; an unknown pattern gets an empty 5u tile; the dot pattern one circle.
    const std::string b_head =
        "<pattern id=\"pat-layer_1_0\" patternUnits=\"userSpaceOnUse\" width=\"0.075000\" height=\"0.075000\"";
    EXPECT_EQ(patterns.find(b_head), a.size());
    // Layer (1, 0) is shifted by 7/17 and 11/19 of the tile, half the steps of (2, 0) before
    // wrapping, so neighbouring layers do not draw their patterns on top of each other.
    const std::string empty_tile =
        "<pattern id=\"pat-layer_1_0\" patternUnits=\"userSpaceOnUse\" width=\"0.125000\" height=\"0.125000\" "
        "patternTransform=\"translate(0.051471,0.072368)\"></pattern>";
    EXPECT_NE(patterns.find(empty_tile), std::string::npos);
    EXPECT_NE(patterns.find("<circle cx=\"0.062500\" cy=\"0.062500\" r=\"0.012500\" "
                            "style=\"stroke:none;fill:#6db5dd;fill-opacity:1.0\" /></pattern>"),
              std::string::npos);
    EXPECT_EQ(technology.svg_patterns(DoubleBox{{-5, -2}, {5, 2}}, 2, true).find("#6db5dd"), std::string::npos);
}

TEST(TechnologySvg, TwoNamesForOneLayer) {
    Technology technology;
    technology.layers["Second"] = layer_spec(5, 2, BLUE, 2);
    // Inserted in reverse to show that name order decides. Both names produce the same CSS class,
    // and of two equal selectors the later rule wins, so "Second" sets the colour.
    technology.layers["First"] = layer_spec(5, 2, {200, 10, 10, 128}, 3);
    const std::string styles = technology.svg_styles(false);
    const auto first = styles.find(".layer_5_2{stroke:#c80a0a;");
    const auto second = styles.find(".layer_5_2{stroke:#6db5dd;");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    const std::string patterns = technology.svg_patterns(DoubleBox{{0, 0}, {1, 1}}, 1, false);
    const auto p1 = patterns.find("id=\"pat-layer_5_2\"");
    const auto p2 = patterns.find("id=\"pat-layer_5_2\"", p1 + 1);
    // This also covers a missing first id: npos + 1 wraps to 0, the search starts again from the
    // beginning, and p2 is npos too.
    ASSERT_NE(p2, std::string::npos);
    EXPECT_NE(patterns.find("stroke:#c80a0a"), std::string::npos);
    EXPECT_LT(patterns.find("stroke:#c80a0a"), patterns.find("stroke:#6db5dd"));
    std::ostringstream shapes;
    // Pattern 12 is a cross through the middle of a tile of size 1.0, with the vertical line
    // written first.
    write_pattern_shapes(shapes, 12, 1.0, "#000000", 0.1);
    EXPECT_EQ(shapes.str(),
              "<line x1=\"0.500000\" y1=\"0\" x2=\"0.500000\" y2=\"1.000000\" style=\"stroke:#000000;stroke-width:0.100000\" />"
              "<line x1=\"0\" y1=\"0.500000\" x2=\"1.000000\" y2=\"0.500000\" style=\"stroke:#000000;stroke-width:0.100000\" />");
}
