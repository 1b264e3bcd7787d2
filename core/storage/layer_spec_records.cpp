// Stream and JSON records of layer specifications.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "storage/json_records.h"
#include "base/properties.h"
#include "storage/record_helpers.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "technology/layer_spec.h"

namespace lumo {

// Version 1 added the flags byte, version 2 the minimum sizes.
constexpr uint8_t LAYER_SPEC_VERSION = 2;

void LayerSpec::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<LayerSpec>& spec,
                          ErrorHandler& error) {
    stream.write_type_tag(buffer, *spec, LAYER_SPEC_VERSION, error);
    // Bit 1 is conductive, 2 device marker, 4 a minimum width and 8 a minimum spacing. A
    // conductive layer with width 500 and spacing 0 gets 1 | 4 = 5, and one size ends its record.
    // A size of zero or below is not stored.
    const uint8_t flags = uint8_t((spec->conductive ? 1 : 0) | (spec->device_marker ? 2 : 0) |
                                  (spec->min_width > 0 ? 4 : 0) | (spec->min_spacing > 0 ? 8 : 0));
    write_byte(buffer, flags);
    write_varint32(buffer, spec->layer.layer);
    write_varint32(buffer, spec->layer.datatype);
    write_string(buffer, spec->description);
    for (uint8_t component : spec->color) write_byte(buffer, component);
    write_byte(buffer, static_cast<uint8_t>(spec->pattern));
    if (flags & 4) write_svarint64(buffer, spec->min_width);
    if (flags & 8) write_svarint64(buffer, spec->min_spacing);
}

std::shared_ptr<LayerSpec> LayerSpec::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto spec = make_layer_spec();
    // The tag comes first: it carries the properties, and the version looked up in the next step
    // belongs to the type it announces.
    if (!stream.read_type_tag(LayerSpecType, LAYER_SPEC_VERSION, spec->properties, error)) return nullptr;
    const uint8_t version = stream.type_versions[LayerSpecType];
    // A version 0 record has no flags byte, and reading one would shift the fields after it. With
    // flags 0 both booleans become false.
    const uint8_t flags = version >= 1 ? stream.read_byte() : 0;
    spec->conductive = (flags & 1) != 0;
    spec->device_marker = (flags & 2) != 0;
    spec->layer.layer = stream.read_varint32();
    spec->layer.datatype = stream.read_varint32();
    spec->description = stream.read_string();
    for (uint8_t& component : spec->color) component = stream.read_byte();
    spec->pattern = stream.read_byte();
    // In a version 1 record the size bits are ignored, since no sizes follow. A size that is not
    // read keeps the value from make_layer_spec.
    if (version >= 2) {
        if (flags & 4) spec->min_width = stream.read_svarint64();
        if (flags & 8) spec->min_spacing = stream.read_svarint64();
    }
    if (!stream.input_ok()) {
        error.set_error("Unable to read LayerSpec record: truncated or corrupt stream.");
        return nullptr;
    }
    return spec;
}

nlohmann::json color_to_json(const LayerColor& color) { return {color[0], color[1], color[2], color[3]}; }

// A pattern with an empty name is written as "solid", so the JSON value is a non-empty string.
nlohmann::json fill_pattern_to_json(FillPattern pattern) {
    const std::string name = fill_pattern_name(pattern);
    return name.empty() ? "solid" : name;
}

// An unknown name or a value that is not a string falls back to pattern 0 without an error. The
// literal 0 is returned on failure, whatever the parser left in the local variable.
FillPattern fill_pattern_from_json(const nlohmann::json& value) {
    FillPattern pattern = 0;
    if (value.is_string() && parse_fill_pattern(value.get<std::string>(), pattern)) return pattern;
    return 0;
}

nlohmann::json LayerSpec::to_json(const std::shared_ptr<LayerSpec>& spec) {
    return {
        {"type", static_cast<int>(LayerSpecType)},
        {"type_version", "0.0"},
        {"layer", {spec->layer.layer, spec->layer.datatype}},
        {"description", spec->description},
        {"color", color_to_json(spec->color)},
        {"pattern", fill_pattern_to_json(spec->pattern)},
        {"conductive", spec->conductive ? 1 : 0},
        {"device_marker", spec->device_marker ? 1 : 0},
        {"min_width", spec->min_width},
        {"min_spacing", spec->min_spacing},
        {"properties", properties_json(spec->properties)},
    };
}

// Layer, description, color and pattern are required, and at() throws without them. The four
// fields tested with contains() are optional and otherwise keep the values from make_layer_spec.
std::shared_ptr<LayerSpec> LayerSpec::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, LayerSpecType, error)) return nullptr;
    auto spec = make_layer_spec();
    const nlohmann::json& layer = json.at("layer");
    spec->layer = {json_uint32(layer.at(0)), json_uint32(layer.at(1))};
    spec->description = json.at("description").get<std::string>();
    const nlohmann::json& color = json.at("color");
    // A color array of fewer than four entries makes at() throw; entries past the fourth are
    // ignored.
    for (unsigned i = 0; i < 4; i++) spec->color[i] = static_cast<uint8_t>(json_int64(color.at(i)));
    spec->pattern = fill_pattern_from_json(json.at("pattern"));
    if (json.contains("conductive")) spec->conductive = bool_from_json(json.at("conductive"));
    if (json.contains("device_marker")) spec->device_marker = bool_from_json(json.at("device_marker"));
    if (json.contains("min_width")) spec->min_width = json_int64(json.at("min_width"));
    if (json.contains("min_spacing")) spec->min_spacing = json_int64(json.at("min_spacing"));
    read_json_properties(json, *spec, error);
    return spec;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(LayerSpec)
