#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "technology/layer.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;

using LayerColor = std::array<uint8_t, 4>;  // red, green, blue, alpha

// Fill pattern numbers: 0 solid, 1 hollow, 2 to 15 hatchings.
using FillPattern = int32_t;

// Text of a fill pattern; empty for numbers outside the table.
std::string fill_pattern_name(FillPattern pattern);
// The pattern of one of the sixteen texts (exact); false for any other text.
bool parse_fill_pattern(const std::string& text, FillPattern& pattern);
// A hatching chosen from the layer numbers.
FillPattern random_fill_pattern(const Layer& layer);

// Basic colour names in index order ("gray" is also accepted for 8); -1 for other texts.
int basic_color_index(const std::string& name);
// Generated display colour of a layer, with the hue of a basic colour or (index -1) of the layer.
LayerColor make_layer_color(const Layer& layer, int basic_color);
// A colour text: "RGB", "RGBA", "RRGGBB" or "RRGGBBAA" hexadecimal digits, optionally after "#" (alpha 255
// when not given); another length or a non-digit is a refused value.
bool parse_color_text(std::string text, LayerColor& color, ErrorHandler& error);
// A colour of 3 (alpha 255) or 4 components in [0, 255]; -1 stands for a component that is no integer. Refused
// values: "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components." and "Component 'color[i]' outside
// valid range [0-255].".
bool color_from_components(const std::vector<int64_t>& components, LayerColor& color, ErrorHandler& error);
// A minimum size in database units: a finite length not below 0 within the coordinate range; otherwise a
// refused value "Argument 'name' must be a finite, non-negative length.".
bool checked_minimum(double value, const char* name, int64_t& out, ErrorHandler& error);

// One layer of a technology: numbers, description, display style, flags and minimum sizes
// (database units, 0 for none).
class LayerSpec : public BaseType {
public:
    Layer layer;
    std::string description;
    LayerColor color{};
    FillPattern pattern = 0;
    bool conductive = false;
    bool device_marker = false;
    int64_t min_width = 0;
    int64_t min_spacing = 0;

    LayerSpec() : BaseType(LayerSpecType) {}
    LayerSpec(Layer layer_, std::string description_, LayerColor color_, FillPattern pattern_, bool conductive_,
              bool device_marker_, int64_t min_width_, int64_t min_spacing_)
        : BaseType(LayerSpecType), layer(layer_), description(std::move(description_)), color(color_),
          pattern(pattern_), conductive(conductive_), device_marker(device_marker_), min_width(min_width_),
          min_spacing(min_spacing_) {}
    // Fields and a copy of the properties; no object id, no Python object.
    LayerSpec(const LayerSpec& other) = default;

    std::shared_ptr<LayerSpec> copy(DeepCopyMap& map) const;

    // Every field but the properties.
    bool operator==(const LayerSpec& other) const;
    bool operator!=(const LayerSpec& other) const { return !(*this == other); }

    std::string str(bool repr) const override;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<LayerSpec>& spec,
                          ErrorHandler& error);
    static std::shared_ptr<LayerSpec> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<LayerSpec>& spec);
    static std::shared_ptr<LayerSpec> from_json(const nlohmann::json& json, ErrorHandler& error);
};

inline std::shared_ptr<LayerSpec> make_layer_spec() { return std::make_shared<LayerSpec>(); }

nlohmann::json color_to_json(const LayerColor& color);
nlohmann::json fill_pattern_to_json(FillPattern pattern);
// The pattern whose text equals the value; solid for anything else.
FillPattern fill_pattern_from_json(const nlohmann::json& value);

}  // namespace lumo
