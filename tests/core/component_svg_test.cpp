#include <gtest/gtest.h>

#include <chrono>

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

using namespace lumo;

namespace {

std::shared_ptr<Rectangle> rect(IntPoint a, IntPoint b) { return std::make_shared<Rectangle>(IntBox{a, b}, 0.0); }

std::shared_ptr<Reference> place(std::shared_ptr<Component> component, IntPoint origin, Repetition repetition = {}) {
    return std::make_shared<Reference>(std::move(component), origin, 0.0, 1.0, false, repetition);
}

struct Drawing {
    std::string text;
    SvgSymbols symbols;
    ErrorHandler error;
};

Drawing draw(const Component& component, bool body_only, int64_t depth = -1, const ConfigSettings& settings = {},
             bool partial = false, bool light_page = false) {
    Drawing drawing;
    component.to_svg(drawing.text, drawing.symbols, partial, body_only, true, true, depth, light_page, settings,
                     drawing.error);
    return drawing;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

// The text between the document's definitions tags.
std::string definitions(const std::string& document) {
    const std::size_t begin = document.find("<defs>"), end = document.find("</defs>");
    return begin == std::string::npos || end == std::string::npos ? std::string() : document.substr(begin, end - begin);
}

// top references `leaf` twice, once as a 2 x 1 array; `leaf` holds one rectangle.
struct Hierarchy {
    std::shared_ptr<Component> leaf = std::make_shared<Component>("leaf", nullptr);
    std::shared_ptr<Component> top = std::make_shared<Component>("top", nullptr);
    Hierarchy() {
        leaf->structures[Layer{1, 0}] = {rect({0, 0}, {100000, 100000})};
        top->references = {place(leaf, {0, 0}), place(leaf, {200000, 0}, Repetition{2, 1, {200000, 0}})};
    }
};

}  // namespace

TEST(SvgDocument, FrameFollowsBoundsAndScale) {
    const std::string document = make_svg_document("<b />", DoubleBox{{0, 0}, {10, 5}}, 1, "", "");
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

    const std::string doubled = make_svg_document("", DoubleBox{{0, 0}, {10, 5}}, 2, ".x{}", "<y />");
    EXPECT_NE(doubled.find("height=\"20.000000rem\" viewBox=\"-0.500000 -5.500000 11.000000 6.000000\""),
              std::string::npos);
    EXPECT_NE(doubled.find("stroke-width:0.045000;}.x{}</style>"), std::string::npos);
    EXPECT_NE(doubled.find("r=\"0.063000\" /><y /></defs>"), std::string::npos);
    EXPECT_NE(make_svg_document("", DoubleBox{{0, 0}, {10, 1}}, 1, "", "").find("viewBox=\"-0.500000 -1.500000 "
                                                                                 "11.000000 2.000000\""),
              std::string::npos);
}

TEST(ComponentSvg, EmptyComponentGroupAndDocument) {
    Component top("top", nullptr);
    Drawing body = draw(top, true);
    EXPECT_TRUE(body.error.ok());
    EXPECT_EQ(body.text, "<g id=\"C0\" data-name=\"top\"></g>");
    EXPECT_EQ(draw(Component("", nullptr), true).text, "<g id=\"C0\"></g>");
    EXPECT_EQ(draw(Component("a<&\"", nullptr), true).text, "<g id=\"C0\" data-name=\"a&lt;&amp;&quot;\"></g>");

    const std::string document = draw(top, false).text;
    EXPECT_EQ(document.rfind("<?xml", 0), 0u);
    EXPECT_NE(document.find("height=\"20.000000rem\""), std::string::npos) << "scale 2";
    EXPECT_NE(document.find("<g id=\"C0\" data-name=\"top\"></g>"), std::string::npos);
    EXPECT_EQ(count(definitions(document), " id="), 4u) << "the four symbols only";
    EXPECT_EQ(count(definitions(document), "<g "), 0u);
}

TEST(ComponentSvg, ReferencedComponentDefinedOnceAndUsedPerElement) {
    Hierarchy h;
    const std::string document = draw(*h.top, false).text;
    const std::string defs = definitions(document);
    EXPECT_EQ(count(defs, "<g id=\"C1\" data-name=\"leaf\">"), 1u);
    EXPECT_EQ(count(defs, "data-name=\"top\""), 0u) << "the drawn component is not among its definitions";
    EXPECT_EQ(count(defs, "<rect class=\"layer_1_0\""), 1u);
    EXPECT_EQ(count(document, "href=\"#C1\""), 3u);
    EXPECT_EQ(count(document, "<rect class=\"layer_1_0\""), 1u);

    // Depth 0: placeholders, no definitions; depth 1 below a middle level: the leaf becomes a placeholder.
    const std::string flat = draw(*h.top, false, 0).text;
    EXPECT_EQ(count(flat, "<rect class=\"reference\""), 3u);
    EXPECT_EQ(count(definitions(flat), "<g "), 0u);
    auto middle = std::make_shared<Component>("middle", nullptr);
    middle->references = {place(h.top, {0, 0})};
    const std::string shallow = draw(*middle, false, 1).text;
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
    EXPECT_NE(label, std::string::npos);

    ConfigSettings quiet;
    quiet.svg_labels = false;
    EXPECT_EQ(draw(*cell, true, -1, quiet).text.find(">note</text>"), std::string::npos);

    // Referenced: ports in the reference style, hidden by default; labels only with svg_reference_labels.
    auto top = std::make_shared<Component>("top", nullptr);
    top->references = {place(cell, {0, 0})};
    const std::string document = draw(*top, false).text;
    EXPECT_EQ(count(definitions(document), "port-symbol\" />"), 0u);
    EXPECT_EQ(count(definitions(document), ">note</text>"), 0u);
    ConfigSettings loud;
    loud.svg_reference_ports = loud.svg_reference_labels = true;
    const std::string shown = definitions(draw(*top, false, -1, loud).text);
    EXPECT_EQ(count(shown, "href=\"#ref-port-symbol\""), 2u);
    EXPECT_EQ(count(shown, ">note</text>"), 1u);
}

TEST(ComponentSvg, TechnologyStylesOnDarkAndLightPages) {
    auto technology = std::make_shared<Technology>();
    technology->layers["Core"] =
        std::make_shared<LayerSpec>(Layer{1, 0}, "", LayerColor{109, 181, 221, 24}, 4, false, false, 0, 0);
    Component cell("cell", technology);
    cell.structures[Layer{1, 0}] = {rect({0, 0}, {1000000, 400000})};
    const DoubleBox bounds{{0, 0}, {10, 4}};
    for (bool light : {false, true}) {
        const std::string document = draw(cell, false, -1, {}, false, light).text;
        EXPECT_NE(document.find(technology->svg_styles(light) + "</style>"), std::string::npos) << light;
        EXPECT_NE(definitions(document).find(technology->svg_patterns(bounds, 2, light)), std::string::npos) << light;
        EXPECT_NE(document.find("<rect class=\"layer_1_0\""), std::string::npos);
    }
    EXPECT_NE(technology->svg_styles(false), technology->svg_styles(true));

    // A reference's document: its component's styles and patterns at scale 1, dark page.
    Reference reference(std::make_shared<Component>("cell", technology), {0, 0}, 0, 1, false);
    reference.component->structures = cell.structures;
    SvgSymbols symbols;
    ErrorHandler error;
    const std::string document = reference.to_svg(symbols, false, -1, ConfigSettings{}, error);
    EXPECT_NE(document.find(technology->svg_styles(false) + "</style>"), std::string::npos);
    EXPECT_NE(document.find(technology->svg_patterns(bounds, 1, false)), std::string::npos);
    EXPECT_EQ(count(definitions(document), "<g id=\"C0\" data-name=\"cell\">"), 1u);
    EXPECT_EQ(count(document, "href=\"#C0\""), 1u);
    EXPECT_EQ(Reference(nullptr, {0, 0}, 0, 1, false).to_svg(symbols, false, -1, ConfigSettings{}, error), "");
}

TEST(ComponentSvg, PartialMode) {
    Hierarchy h;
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
    EXPECT_EQ(count(definitions(partial.text), "<g "), 0u);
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
    EXPECT_NE(body.find("<path class=\"virtual-connection\" d=\"M 0.000000,0.000000 C -1.000000,0.000000 "
                        "5.000000,0.000000 6.000000,0.000000\" />"),
              std::string::npos);

    top->references[1]->origin = {0, 0};
    body = draw(*top, true).text;
    EXPECT_EQ(count(body, "href=\"#connection-symbol\""), 1u);
    EXPECT_EQ(count(body, "virtual-connection"), 0u);

    top->virtual_connections[0].second.repetition_index = 1;
    EXPECT_EQ(count(draw(*top, true).text, "connection-symbol"), 0u) << "an element out of range draws nothing";
    ConfigSettings off;
    off.svg_virtual_connections = false;
    top->virtual_connections[0].second.repetition_index = 0;
    EXPECT_EQ(count(draw(*top, true, -1, off).text, "connection-symbol"), 0u);
}

TEST(ComponentSvg, LinearInStructures) {
    Component cell("cell", nullptr);
    auto& items = cell.structures[Layer{1, 0}];
    for (int64_t i = 0; i < 100000; i++) items.push_back(rect({i * 1000, 0}, {i * 1000 + 500, 500}));
    const auto start = std::chrono::steady_clock::now();
    const std::string document = draw(cell, false).text;
    [[maybe_unused]] const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(count(document, "<rect class=\"layer_1_0\""), 100000u);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(seconds, 1.0);
#endif
}
