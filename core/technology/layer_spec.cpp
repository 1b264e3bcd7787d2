/*
 * Converts layer colours, fill patterns and minimum sizes between their outside form and the
 * stored numbers, derives display colours and hatchings from layer numbers, and copies, compares
 * and prints layer specifications. The tables at the top are indexed by the stored number, so
 * their order gives those numbers their meaning. The parsing and checking functions assign their
 * output argument only on success, so a caller's old value survives a refused input.
 */
#include "technology/layer_spec.h"

#include "base/units.h"

#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>

#include "base/units.h"

#include "base/deep_copy.h"

namespace lumo {

namespace {

// The position in the table is the pattern number. Lookups use a literal 16, so the table and
// those bounds have to change together.
const char* const FILL_PATTERN_NAMES[16] = {"solid", "hollow", "\\", "\\\\", "/", "//", "|", "||",
                                            "-",     "=",      "x",  "xx",   "+", "++", ".", ":"};

// Same order as HUE below: a name's index here selects its hue there.
const char* const BASIC_COLOR_NAMES[9] = {"blue", "red", "yellow", "purple", "green",
                                          "orange", "cyan", "magenta", "grey"};

// Hue in sixths of a turn for each basic colour; -1 is grey.
const float HUE[9] = {3.5f, 0.0f, 0.9166667f, 4.5f, 1.5f, 0.5f, 2.9166667f, 5.3333335f, -1.0f};

}  // namespace

std::string fill_pattern_name(FillPattern pattern) {
    return pattern >= 0 && pattern < 16 ? FILL_PATTERN_NAMES[pattern] : std::string();
}

bool parse_fill_pattern(const std::string& text, FillPattern& pattern) {
    for (FillPattern i = 0; i < 16; i++)
        if (text == FILL_PATTERN_NAMES[i]) {
            pattern = i;
            return true;
        }
    return false;
}

FillPattern random_fill_pattern(const Layer& layer) {
    const uint32_t difference =
        layer.layer > layer.datatype ? layer.layer - layer.datatype : layer.datatype - layer.layer;
    // The remainder lies in 0 to 13, so the result lies in 2 to 15 and is never solid or hollow.
    // Layer (3, 17) has difference 14, remainder 0 and gets pattern 2.
    return FillPattern(2 + difference % 14);
}

// Works on its own copy of the text, from which a leading '#' is removed first. Digit positions in
// the error message therefore don't count the '#': "#12g" is refused at color[2].
bool parse_color_text(std::string text, LayerColor& color, ErrorHandler& error) {
    if (!text.empty() && text[0] == '#') text.erase(0, 1);
    const std::size_t n = text.size();
    if (n != 3 && n != 4 && n != 6 && n != 8)
        return error.refuse(ErrorKind::value,
                            "String length invalid: 'color' format must match one of 'RGB', 'RGBA', 'RRGGBB', or "
                            "'RRGGBBAA' (3, 4, 6 or 8 hexadecimal digits) with an optional '#' prefix.");
    int digits[8];
    for (std::size_t i = 0; i < n; i++) {
        const char c = text[i];
        digits[i] = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digits[i] < 0)
            return error.refuse(ErrorKind::value, "Character 'color[" + std::to_string(i) +
                                                      "]' is not a valid hexadecimal digit (0-9, a-f, A-F).");
    }
    LayerColor result{255, 255, 255, 255};
    const bool pairs = n >= 6;
    // Multiplying a single digit by 17 repeats it, as the short form requires: 'a' is 10 and
    // becomes 170, or 0xaa. Thus "f80" gives 255, 136, 0, and the alpha stays at its preset 255.
    for (std::size_t i = 0; i < (pairs ? n / 2 : n); i++)
        result[i] = static_cast<uint8_t>(pairs ? 16 * digits[2 * i] + digits[2 * i + 1] : 17 * digits[i]);
    color = result;
    return true;
}

bool color_from_components(const std::vector<int64_t>& components, LayerColor& color, ErrorHandler& error) {
    if (components.size() != 3 && components.size() != 4)
        return error.refuse(ErrorKind::value, "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components.");
    LayerColor result{255, 255, 255, 255};
    for (std::size_t i = 0; i < components.size(); i++) {
        if (components[i] < 0 || components[i] > 255)
            return error.refuse(ErrorKind::value,
                                "Component 'color[" + std::to_string(i) + "]' outside valid range [0-255].");
        result[i] = static_cast<uint8_t>(components[i]);
    }
    color = result;
    return true;
}

bool checked_minimum(double value, const char* name, int64_t& out, ErrorHandler& error) {
    // The comparison is also false for NaN, which therefore ends in the refusal below.
    if (value >= 0.0 && database_representable(value)) {
        out = to_database(value);
        return true;
    }
    return error.refuse(ErrorKind::value,
                        "Argument '" + std::string(name) + "' must be a finite, non-negative length.");
}

int basic_color_index(const std::string& name) {
    for (int i = 0; i < 9; i++)
        if (name == BASIC_COLOR_NAMES[i]) return i;
    return name == "gray" ? 8 : -1;
}

// Builds the colour from hue, saturation and lightness. Layer (1, 0) without a basic colour takes
// hue 0 from index 1; the sum 1 gives lightness 0.55 and saturation 1, hence chroma 0.9, x 0 and
// base 0.1. The result is 255, 25, 25 with alpha 24.
LayerColor make_layer_color(const Layer& layer, int basic_color) {
    const uint32_t h = basic_color >= 0 ? uint32_t(basic_color) : layer.layer;
    const float hue = HUE[h % 9];
    const int32_t s = static_cast<int32_t>(layer.layer + layer.datatype);
    const float lightness = float(double(s % 3) * 0.5 * 0.5 + double(0.3f));
    // The negative hue of grey forces saturation and so chroma to 0, which makes the three
    // components equal whichever branch below sets the offsets.
    const float saturation = hue >= 0.0f ? float(s % 2) * 0.6f + 0.4f : 0.0f;
    const float chroma = float((1.0 - std::fabs(1.0 - 2.0 * double(lightness))) * double(saturation));
    const float m = std::fmod(hue, 2.0f);
    const float x = float((1.0 - std::fabs(1.0 - double(m))) * double(chroma));
    float offsets[3];
    if (hue < 1.0f) offsets[0] = chroma, offsets[1] = x, offsets[2] = 0.0f;
    else if (hue < 2.0f) offsets[0] = x, offsets[1] = chroma, offsets[2] = 0.0f;
    else if (hue < 3.0f) offsets[0] = 0.0f, offsets[1] = chroma, offsets[2] = x;
    else if (hue < 4.0f) offsets[0] = 0.0f, offsets[1] = x, offsets[2] = chroma;
    else if (hue < 5.0f) offsets[0] = x, offsets[1] = 0.0f, offsets[2] = chroma;
    else offsets[0] = chroma, offsets[1] = 0.0f, offsets[2] = x;
    const float base = float(double(lightness) - double(chroma) / 2.0);
    LayerColor color{0, 0, 0, 24};
    for (unsigned i = 0; i < 3; i++) {
        const float sum = base + offsets[i];
        const float value = float(double(sum) * 256.0);
        // A component of exactly 1.0 scales to 256, which doesn't fit in a byte, so both ends are
        // clamped before the cast.
        color[i] = value < 0.0f ? 0 : value >= 256.0f ? 255 : static_cast<uint8_t>(value);
    }
    return color;
}

std::shared_ptr<LayerSpec> LayerSpec::copy(DeepCopyMap& map) const {
    // A specification reached several times in one copy operation yields one shared copy, because
    // the first call records it in the map.
    if (auto existing = map.find<LayerSpec>(this)) return existing;
    auto result = std::make_shared<LayerSpec>(*this);
    map.record(this, result);
    return result;
}

bool LayerSpec::operator==(const LayerSpec& other) const {
    if (this == &other) return true;
    return layer == other.layer && color == other.color && pattern == other.pattern &&
           description == other.description && conductive == other.conductive &&
           device_marker == other.device_marker && min_width == other.min_width && min_spacing == other.min_spacing;
}

std::string LayerSpec::str(bool repr) const {
    std::ostringstream out;
    // Keeps the text independent of the global locale, which could otherwise group digits or
    // change the decimal point.
    out.imbue(std::locale::classic());
    if (!repr) {
        out << "LayerSpec (" << layer.layer << ", " << layer.datatype << ')';
        return out.str();
    }
    // Room for '#', eight digits and the terminating NUL.
    char hex[10];
    std::snprintf(hex, sizeof(hex), "#%02x%02x%02x%02x", color[0], color[1], color[2], color[3]);
    out << "LayerSpec(layer=(" << layer.layer << ", " << layer.datatype << "), description=\"" << description
        << "\", color=\"" << hex << "\", pattern=\"" << fill_pattern_name(pattern)
        << "\", conductive=" << (conductive ? "True" : "False")
        << ", device_marker=" << (device_marker ? "True" : "False");
    if (min_width > 0) out << ", min_width=" << from_database(min_width);
    if (min_spacing > 0) out << ", min_spacing=" << from_database(min_spacing);
    out << ')';
    return out.str();
}

}  // namespace lumo
