#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/base_type.h"
#include "technology/layer.h"

namespace lumo {

using LayerColor = std::array<uint8_t, 4>;  // red, green, blue, alpha
using FillPattern = int32_t;

// One layer of a technology.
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
    LayerSpec(const LayerSpec& other) = default;
};

inline std::shared_ptr<LayerSpec> make_layer_spec() { return std::make_shared<LayerSpec>(); }

}  // namespace lumo
