// Stream and JSON records of labels.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "geometry/label.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "storage/record_helpers.h"

namespace lumo {

namespace {

// Bits of the flags byte that write_lmx stores and read_lmx tests. They are part of the stored
// format, so a new flag needs an unused bit and the existing ones cannot be renumbered.
constexpr uint8_t HAS_ORIGIN = 1;
constexpr uint8_t HAS_ROTATION = 2;
constexpr uint8_t HAS_SCALING = 4;
constexpr uint8_t X_REFLECTION = 8;

}  // namespace

// The order is type tag, flags, text, optional fields, anchor, and read_lmx consumes the bytes in
// the same order. A reflected label at (5, 0) with rotation 0 and scaling 1 gets flags 1 | 8 = 9
// and stores just the origin between text and anchor.
void Label::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Label>& label,
                      ErrorHandler& error) {
    stream.write_type_tag(buffer, *label, 0, error);
    // A field equal to the value compared here is left out, and read_lmx then keeps what a new
    // Label holds, so these constants have to agree with the defaults of Label.
    const bool has_origin = label->origin != IntPoint{0, 0};
    const bool has_rotation = label->rotation != 0.0;
    const bool has_scaling = label->scaling != 1.0;
    uint8_t flags = 0;
    if (has_origin) flags |= HAS_ORIGIN;
    if (has_rotation) flags |= HAS_ROTATION;
    if (has_scaling) flags |= HAS_SCALING;
    if (label->x_reflection) flags |= X_REFLECTION;
    write_byte(buffer, flags);
    write_string(buffer, label->text);
    if (has_origin) write_point(buffer, label->origin);
    if (has_rotation) write_double(buffer, label->rotation);
    if (has_scaling) write_double(buffer, label->scaling);
    write_byte(buffer, static_cast<uint8_t>(label->anchor));
}

std::shared_ptr<Label> Label::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto label = std::make_shared<Label>();
    if (!stream.read_type_tag(LabelType, 0, label->properties, error)) return nullptr;
    const uint8_t flags = stream.read_byte();
    label->text = stream.read_string();
    if (flags & HAS_ORIGIN) label->origin = stream.read_point();
    if (flags & HAS_ROTATION) label->rotation = stream.read_double();
    if (flags & HAS_SCALING) label->scaling = stream.read_double();
    label->x_reflection = (flags & X_REFLECTION) != 0;
    label->anchor = static_cast<Anchor>(stream.read_byte());
    // One test covers the reads above, so the fields count as valid only past this point.
    if (!stream.input_ok()) {
        error.set_error("Unable to read Label record: truncated or corrupt stream.");
        return nullptr;
    }
    return label;
}

// Default values are written too, because from_json looks these fields up with at(), which throws
// when a key is absent.
nlohmann::json Label::to_json(const std::shared_ptr<Label>& label) {
    nlohmann::json origin;
    point_to_json(origin, label->origin);
    return {
        {"type", static_cast<int>(label->type_id)},
        {"type_version", "0.0"},
        {"text", label->text},
        {"origin", std::move(origin)},
        {"rotation", label->rotation},
        {"scaling", label->scaling},
        {"anchor", anchor_to_json(label->anchor)},
        {"x_reflection", label->x_reflection ? 1 : 0},
        {"properties", properties_json(label->properties)},
    };
}

// A wrong type gives a null result, while an absent key leaves as a nlohmann exception.
std::shared_ptr<Label> Label::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, LabelType, error)) return nullptr;
    auto label = make_label(json.at("text").get<std::string>());
    label->origin = point_from_json(json.at("origin"));
    label->rotation = json_double(json.at("rotation"));
    label->scaling = json_double(json.at("scaling"));
    label->anchor = anchor_from_json(json.at("anchor"));
    label->x_reflection = bool_from_json(json.at("x_reflection"));
    read_json_properties(json, *label, error);
    return label;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Label)
