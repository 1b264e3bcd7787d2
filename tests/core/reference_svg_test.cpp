/*
 * Checks the SVG text written for a reference in its two forms: use elements that point at a
 * shared symbol when the depth is nonzero, and plain rectangles with an optional name label at
 * depth 0. The tests go through one helper that fails on a reported error, and compare mostly
 * whole strings, so attribute order and the six decimals count. Within a test the symbol map
 * carries over between calls, so the expected ids depend on call order.
 */
#include <gtest/gtest.h>

#include "design/component.h"
#include "design/reference.h"
#include "geometry/rectangle.h"
#include "viewport/reference_svg.h"

using namespace lumo;

namespace {

// Under this context 100000 coordinate units print as 1.000000, so 1000 becomes 0.010000.
const GeometryContext CONTEXT{1, 5};

std::string fragment(const Reference& reference, SvgSymbolMap& symbols, int64_t depth, const ConfigSettings& settings = {}) {
    ErrorHandler error;
    std::string text = reference_svg_fragment(reference, symbols, depth, settings, CONTEXT, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return text;
}

}  // namespace

TEST(ReferenceSvg, SymbolForm) {
    auto cell = std::make_shared<Component>("cell", nullptr);
    SvgSymbolMap symbols;
    Reference plain(cell, {1000, 0}, 0, 1, false);
    EXPECT_EQ(fragment(plain, symbols, 1), "<use transform=\"translate(0.010000 0.000000)\" href=\"#C0\" />");
    ASSERT_EQ(symbols.ids.size(), 1u);
    // The key pairs the component with the depth left below the reference: depth 1 gives 0.
    EXPECT_EQ(symbols.ids.begin()->first, std::make_pair(static_cast<const Component*>(cell.get()), int64_t(0)));

    // Placement is not part of the key, so this reference reuses C0. SVG applies the rightmost
    // transform first: scale, mirror, rotate, then move.
    Reference turned(cell, {0, -250000}, 90, 2, true);
    EXPECT_EQ(fragment(turned, symbols, 1),
              "<use transform=\"translate(0.000000 -2.500000) rotate(90.000000) scale(1 -1) scale(2.000000)\" "
              "href=\"#C0\" />");

    // A negative depth keys the symbol without limit; elements in order share the id.
    Reference array(cell, {0, 0}, 0, 1, false, Repetition{2, 1, {300000, 0}});
    EXPECT_EQ(fragment(array, symbols, -3),
              "<use transform=\"translate(0.000000 0.000000)\" href=\"#C1\" />"
              "<use transform=\"translate(3.000000 0.000000)\" href=\"#C1\" />");
    EXPECT_EQ(symbols.ids.at({cell.get(), -1}), "C1");
    // Depth 3 leaves 2, a third key for the same component, hence C2.
    EXPECT_EQ(fragment(array, symbols, 3), "<use transform=\"translate(0.000000 0.000000)\" href=\"#C2\" />"
                                           "<use transform=\"translate(3.000000 0.000000)\" href=\"#C2\" />");

    // A null component or a repetition with a zero count yields empty text, not an error.
    EXPECT_EQ(fragment(Reference(nullptr, {0, 0}, 0, 1, false), symbols, 1), "");
    EXPECT_EQ(fragment(Reference(cell, {0, 0}, 0, 1, false, Repetition{0, 3, {0, 0}}), symbols, 0), "");
}

TEST(ReferenceSvg, PlaceholderForm) {
    auto cell = std::make_shared<Component>("a<b&c", nullptr);
    cell->structures[Layer{1, 0}] = {std::make_shared<Rectangle>(IntBox{{0, 0}, {200000, 100000}}, 0.0)};
    Reference array(cell, {100000, 0}, 0, 1, false, Repetition{2, 1, {300000, 0}});
    SvgSymbolMap symbols;
    ConfigSettings settings;
    settings.svg_reference_names = false;
    EXPECT_EQ(fragment(array, symbols, 0, settings),
              "<rect class=\"reference\" x=\"1.000000\" y=\"0.000000\" width=\"2.000000\" height=\"1.000000\" />"
              "<rect class=\"reference\" x=\"4.000000\" y=\"0.000000\" width=\"2.000000\" height=\"1.000000\" />");
    EXPECT_TRUE(symbols.ids.empty());

    settings.svg_reference_names = true;
    const std::string named = fragment(Reference(cell, {100000, 0}, 0, 1, false), symbols, 0, settings);
    // The label sits at the box centre (2, 0.5) with y negated, and the name is XML-escaped.
    EXPECT_EQ(named,
              "<rect class=\"reference\" x=\"1.000000\" y=\"0.000000\" width=\"2.000000\" height=\"1.000000\" />"
              "<text class=\"label\" text-anchor=\"middle\" dominant-baseline=\"central\" x=\"2.000000\" "
              "y=\"-0.500000\">a&lt;b&amp;c</text>");
    settings.svg_label_scaling = 0.5;
    const std::string scaled = fragment(Reference(cell, {100000, 0}, 0, 1, false), symbols, 0, settings);
    EXPECT_NE(scaled.find("<g transform=\"scale(0.500000)\"><text"), std::string::npos);
    // The closing tags are 11 characters long.
    EXPECT_EQ(scaled.substr(scaled.size() - 11), "</text></g>");

    settings.svg_reference_names = false;
    auto empty = std::make_shared<Component>("empty", nullptr);
    // With no geometry the rectangle collapses to zeros, and even the origin at 500000 is dropped.
    EXPECT_EQ(fragment(Reference(empty, {500000, 0}, 0, 1, false), symbols, 0, settings),
              "<rect class=\"reference\" x=\"0.000000\" y=\"0.000000\" width=\"0.000000\" height=\"0.000000\" />");
}
