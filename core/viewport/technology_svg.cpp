/*
 * Turns the layer table of a technology into the two texts an SVG drawing needs: style rules per
 * layer and the hatch tiles those rules refer to. Both methods walk the same layers and build
 * names from the same suffix, so a rule's url finds its tile only if the two texts come from the
 * same table. The light page flag should be equal in both calls too, or strokes and hatches differ
 * in colour. Tile sizes follow from bounds and scale, which have to be those of the document for
 * the hatch to fit its stroke widths.
 */
#include "viewport/technology_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "technology/technology.h"

namespace lumo {

namespace {

// Layer 3 with datatype 1 gives "3_1"; class names, label classes and pattern ids all end in it,
// so a change here must stay usable in CSS selectors.
std::string layer_suffix(const Layer& layer) {
    return std::to_string(layer.layer) + "_" + std::to_string(layer.datatype);
}

// A tile coordinate: exactly zero as "0", else fixed with six decimals.
void write_coordinate(std::ostream& out, double value) {
    // Negative zero compares equal too, so "-0.000000" is not written. The other branch relies on
    // the stream already being set to fixed with six decimals.
    if (value == 0.0)
        out << '0';
    else
        out << value;
}

// The odd patterns from 3 to 15 draw the same shapes as the even number before them, on a tile of
// 3 units instead of 5, which makes them denser.
bool doubled_pattern(FillPattern pattern) {
    return pattern == 3 || pattern == 5 || pattern == 7 || pattern == 9 || pattern == 11 || pattern == 13 ||
           pattern == 15;
}

}  // namespace

std::string color_to_hex(const LayerColor& color) {
    // Room for '#', six digits and the terminating null.
    char text[8];
    std::snprintf(text, sizeof(text), "#%02x%02x%02x", color[0], color[1], color[2]);
    return text;
}

LayerColor light_page_color(const LayerColor& color) {
    const double r = color[0] / 255.0, g = color[1] / 255.0, b = color[2] / 255.0;
    // Luminance is a weighted sum in which green counts most, so a pure blue (0.114) is left as it
    // is while a pure white is darkened.
    const double luminance = 0.299 * r + 0.587 * g + 0.114 * b;
    const double t = std::clamp((luminance - 0.5) / 0.4, 0.0, 1.0);
    // A smoothstep curve, flat at both ends so that neighbouring colours do not jump. Luminance
    // 0.7 gives t = 0.5 and k = 0.725; white gives t = 1 and k = 0.45, turning 255 into 115.
    const double k = 1.0 - (3.0 - 2.0 * t) * (0.55 * t) * t;
    LayerColor result = color;
    for (int i = 0; i < 3; i++) result[i] = static_cast<uint8_t>(std::lround(k * (color[i] / 255.0) * 255.0));
    return result;
}

void write_pattern_shapes(std::ostream& out, FillPattern pattern, double tile, const std::string& color, double width) {
    const double f = tile, a = f * 0.5, b = f + a;
    // The number format stays set on the caller's stream afterwards.
    out << std::fixed << std::setprecision(6);
    auto line = [&](double x1, double y1, double x2, double y2) {
        out << "<line x1=\"";
        write_coordinate(out, x1);
        out << "\" y1=\"";
        write_coordinate(out, y1);
        out << "\" x2=\"";
        write_coordinate(out, x2);
        out << "\" y2=\"";
        write_coordinate(out, y2);
        out << "\" style=\"stroke:" << color << ";stroke-width:" << width << "\" />";
    };
    // One full diagonal and two short ones through the opposite corners (0, 0) and (f, f). They
    // run half a tile past the edges, so the stroke's corners, cut off by the tile, are filled in
    // and the hatch joins up when repeated.
    auto back_slashes = [&] {
        line(f, 0, 0, f);
        line(b, a, a, b);
        line(a, -a, -a, a);
    };
    // The mirror image of the above: the short strokes pass through (0, f) and (f, 0).
    auto slashes = [&] {
        line(0, 0, f, f);
        line(-a, a, a, b);
        line(a, -a, b, a);
    };
    // Each even and odd pair shares its shapes; the caller sets the density through `tile`.
    // Numbers without a case draw nothing.
    switch (pattern) {
        case 2:
        case 3:
            back_slashes();
            break;
        case 4:
        case 5:
            slashes();
            break;
        case 6:
        case 7:
            line(a, 0, a, f);
            break;
        case 8:
        case 9:
            line(0, a, f, a);
            break;
        case 10:
        case 11:
            slashes();
            back_slashes();
            break;
        case 12:
        case 13:
            line(a, 0, a, f);
            line(0, a, f, a);
            break;
        case 14:
        case 15:
            out << "<circle cx=\"";
            write_coordinate(out, a);
            out << "\" cy=\"";
            write_coordinate(out, a);
            out << "\" r=\"" << width << "\" style=\"stroke:none;fill:" << color << ";fill-opacity:1.0\" />";
            break;
        default:
            break;
    }
}

std::string Technology::svg_styles(bool light_page) const {
    std::ostringstream out;
    out << std::fixed << std::setprecision(3);
    for (const auto& [layer_name, spec] : layers) {
        if (!spec) continue;
        const std::string suffix = layer_suffix(spec->layer);
        const std::string fill = color_to_hex(spec->color);
        const std::string stroke = light_page ? color_to_hex(light_page_color(spec->color)) : fill;
        const double alpha = spec->color[3] / 255.0;
        out << ".layer_" << suffix << "{stroke:" << stroke << ";";
        // Pattern 1 leaves the shape as an outline and 0 fills it evenly. Hatches raise the
        // opacity by a power of 0.3, since their strokes cover only part of the area: 0.1 becomes
        // about 0.5.
        if (spec->pattern == 1)
            out << "fill:none;";
        else if (spec->pattern == 0)
            out << "fill:" << fill << ";fill-opacity:" << alpha << ";";
        else
            out << "fill:url(#pat-layer_" << suffix << ");fill-opacity:" << std::pow(alpha, 0.3) << ";";
        // Labels take the stroke colour, so they are darkened on a light page while an even fill
        // keeps the original colour.
        out << "}.label_" << suffix << "{fill:" << stroke << ";}";
    }
    return out.str();
}

std::string Technology::svg_patterns(const DoubleBox& bounds, double scale, bool light_page) const {
    const double width = bounds.max.x - bounds.min.x;
    const double height = bounds.max.y - bounds.min.y;
    // The same length as `u` in make_svg_document, margins included: a 100 by 50 box at scale 1
    // gives 0.6, hence tiles of 3 or 1.8. Change both together.
    const double unit = (std::max(width, height) * 0.05 * 2.0 + height) * 0.01 / scale;
    std::ostringstream out;
    out << std::fixed << std::setprecision(6);
    for (const auto& [layer_name, spec] : layers) {
        // Leaves out just the patterns for which svg_styles writes no url.
        if (!spec || spec->pattern == 0 || spec->pattern == 1) continue;
        const double tile = (doubled_pattern(spec->pattern) ? 3.0 : 5.0) * unit;
        const std::string color = color_to_hex(light_page ? light_page_color(spec->color) : spec->color);
        const uint32_t layer = spec->layer.layer, datatype = spec->layer.datatype;
        // Shifts the tile by a fraction that depends on layer and datatype, so equal hatches on
        // overlapping layers seldom coincide. Layer 2 with datatype 3 moves by 2/17 of a tile in x
        // and 12/19 in y.
        const double tx = double((datatype * 13u + layer * 7u) % 17u) / 17.0 * tile;
        const double ty = double((datatype * 3u + layer * 11u) % 19u) / 19.0 * tile;
        out << "<pattern id=\"pat-layer_" << layer_suffix(spec->layer)
            << "\" patternUnits=\"userSpaceOnUse\" width=\"" << tile << "\" height=\"" << tile
            << "\" patternTransform=\"translate(" << tx << "," << ty << ")\">";
        write_pattern_shapes(out, spec->pattern, tile, color, unit / 2.0);
        out << "</pattern>";
    }
    return out.str();
}

}  // namespace lumo
