// Text labels: anchors, transformation, copy, SVG element, text forms, equality and records.

#include "base/json_records.h"
#include "geometry/label.h"

#include <cmath>
#include <iomanip>
#include <numbers>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/config_settings.h"
#include "base/properties.h"
#include "base/text_encoding.h"
#include "design/deep_copy.h"
#include "geometry/exact.h"
#include "geometry/record_helpers.h"
#include "geometry/transform.h"
#include "routing/vector_text.h"
#include "storage/lmx_stream.h"
#include "technology/layer.h"

namespace lumo {

namespace {

struct AnchorInfo {
    Anchor anchor;
    const char* text;
    const char* text_anchor;
    const char* baseline;
};

constexpr AnchorInfo ANCHORS[] = {
    {Anchor::NW, "NW", "start", "text-before-edge"}, {Anchor::N, "N", "middle", "text-before-edge"},
    {Anchor::NE, "NE", "end", "text-before-edge"},   {Anchor::W, "W", "start", "central"},
    {Anchor::O, "O", "middle", "central"},           {Anchor::E, "E", "end", "central"},
    {Anchor::SW, "SW", "start", "text-after-edge"},  {Anchor::S, "S", "middle", "text-after-edge"},
    {Anchor::SE, "SE", "end", "text-after-edge"},
};

const AnchorInfo* anchor_info(Anchor anchor) {
    for (const auto& info : ANCHORS)
        if (info.anchor == anchor) return &info;
    return nullptr;
}

// Record flags.
constexpr uint8_t HAS_ORIGIN = 1;
constexpr uint8_t HAS_ROTATION = 2;
constexpr uint8_t HAS_SCALING = 4;
constexpr uint8_t X_REFLECTION = 8;

// The record's "type" as an 8-bit number; other kinds raise the library's type error.

int64_t add_clamped(int64_t a, Int128 b) {
    bool overflow = false;
    return clamp_to_int64(Int128(a) + b, overflow);
}

}  // namespace

std::string anchor_to_string(Anchor anchor) {
    const AnchorInfo* info = anchor_info(anchor);
    return info ? info->text : "";
}

std::string anchor_to_json(Anchor anchor) {
    const AnchorInfo* info = anchor_info(anchor);
    return info ? info->text : "NW";
}

Anchor anchor_from_json(const nlohmann::json& value) {
    if (!value.is_string()) return Anchor::NW;
    const std::string& text = value.get_ref<const std::string&>();
    for (const auto& info : ANCHORS)
        if (text == info.text) return info.anchor;
    return Anchor::NW;
}

std::shared_ptr<Label> make_label(std::string text) {
    auto label = std::make_shared<Label>();
    label->text = std::move(text);
    return label;
}

std::shared_ptr<Label> Label::copy(DeepCopyMap& map) const {
    if (auto existing = map.find<Label>(DeepCopyMap::LabelTable, this)) return existing;
    auto result = std::make_shared<Label>(*this);
    map.record(DeepCopyMap::LabelTable, this, result);
    result->copy_properties(*this);
    return result;
}

void Label::transform(const IntPoint& translation, double rotation_angle, double magnification, bool reflect) {
    const double d = reflect ? -1.0 : 1.0;
    // Quarter turns of an exact move (magnification 1, rotation on a multiple of 90 degrees), or -1.
    int quarter = -1;
    const double turns = rotation_angle / 90.0;
    if (magnification == 1.0 && std::fabs(turns) < 9.0e18) {
        const long long k = std::llround(turns);
        if (std::fabs(double(k) * 90.0 - rotation_angle) < 1e-16) quarter = static_cast<int>(((k % 4) + 4) % 4);
    }
    if (quarter >= 0) {
        const Int128 x = origin.x;
        const Int128 y = reflect ? -Int128(origin.y) : Int128(origin.y);
        switch (quarter) {
            case 0:
                origin = {add_clamped(translation.x, x), add_clamped(translation.y, y)};
                break;
            case 1:
                origin = {add_clamped(translation.x, -y), add_clamped(translation.y, x)};
                break;
            case 2:
                origin = {add_clamped(translation.x, -x), add_clamped(translation.y, -y)};
                break;
            default:
                origin = {add_clamped(translation.x, y), add_clamped(translation.y, -x)};
                break;
        }
    } else {
        const double phi = (rotation_angle / 180.0) * std::numbers::pi;
        const double c = std::cos(phi);
        const double s = std::sin(phi);
        const double x = double(origin.x);
        const double y = double(origin.y);
        origin = {add_clamped(translation.x, round_to_int64((c * x - y * d * s) * magnification)),
                  add_clamped(translation.y, round_to_int64((y * d * c + s * x) * magnification))};
        scaling *= magnification;
    }
    x_reflection = x_reflection != reflect;
    rotation = rotation_angle + d * rotation;
}

std::string Label::to_svg(const Layer& layer) const {
    std::ostringstream out;
    out << std::fixed << std::setprecision(6);
    out << "<g transform=\"translate(" << double(origin.x) / 100000.0 << ' ' << double(origin.y) / 100000.0 << ')';
    if (rotation != 0.0) out << " rotate(" << rotation << ')';
    if (x_reflection) out << " scale(1 -1)";
    const double s = config.svg_label_scaling;
    if (s > 0.0) {
        if (s * scaling != 1.0) out << " scale(" << s * scaling << ')';
    } else if (s < 0.0 && s != -1.0) {
        out << " scale(" << std::fabs(s) << ')';
    }
    const AnchorInfo* info = anchor_info(anchor);
    out << "\"><text class=\"label label_" << layer.layer << '_' << layer.datatype << "\" text-anchor=\""
        << (info ? info->text_anchor : "") << "\" dominant-baseline=\"" << (info ? info->baseline : "")
        << "\" x=\"0\" y=\"0\">";
    write_xml_escaped(text, out);
    out << "</text></g>";
    return out.str();
}

std::string Label::str(bool repr) const {
    std::ostringstream out;
    const DoublePoint position{double(origin.x) * 1e-5, double(origin.y) * 1e-5};
    if (repr) {
        out << "Label(text=\"" << text << "\", origin=";
        write_vector2(out, position);
        out << ", anchor=" << anchor_to_string(anchor) << ", rotation=" << rotation << ", scaling=" << scaling
            << ", x_reflection=" << (x_reflection ? "True" : "False") << ')';
    } else {
        out << "Label \"" << text << "\" at ";
        write_vector2(out, position);
    }
    return out.str();
}

bool Label::operator==(const Label& other) const {
    if (this == &other) return true;
    return origin == other.origin && anchor == other.anchor && x_reflection == other.x_reflection &&
           equal_modulo(rotation, other.rotation, 360.0) && std::fabs(scaling - other.scaling) < 1e-16 &&
           text == other.text;
}

void Label::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Label>& label,
                      ErrorHandler& error) {
    stream.write_type_tag(buffer, *label, 0, error);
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
    if (!stream.input_ok()) {
        error.set_error("Unable to read Label record: truncated or corrupt stream.");
        return nullptr;
    }
    return label;
}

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

std::shared_ptr<Label> Label::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, LabelType, error)) return nullptr;
    auto label = make_label(json.at("text").get<std::string>());
    label->origin = point_from_json(json.at("origin"));
    label->rotation = json.at("rotation").get<double>();
    label->scaling = json.at("scaling").get<double>();
    label->anchor = anchor_from_json(json.at("anchor"));
    label->x_reflection = bool_from_json(json.at("x_reflection"));
    read_json_properties(json, *label, error);
    return label;
}

}  // namespace lumo
