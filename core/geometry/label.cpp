// Text labels: anchors, transformation, copy, text forms and equality.

#include "geometry/label.h"

#include <cmath>
#include <numbers>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/deep_copy.h"
#include "base/number_format.h"
#include "geometry/exact.h"
#include "geometry/transform.h"

namespace lumo {

namespace {

struct AnchorInfo {
    Anchor anchor;
    const char* text;
};

constexpr AnchorInfo ANCHORS[] = {
    {Anchor::NW, "NW"}, {Anchor::N, "N"}, {Anchor::NE, "NE"}, {Anchor::W, "W"}, {Anchor::O, "O"},
    {Anchor::E, "E"},   {Anchor::SW, "SW"}, {Anchor::S, "S"}, {Anchor::SE, "SE"},
};

const AnchorInfo* anchor_info(Anchor anchor) {
    for (const auto& info : ANCHORS)
        if (info.anchor == anchor) return &info;
    return nullptr;
}

int64_t add_clamped(int64_t a, Int128 b) {
    bool overflow = false;
    return clamp_to_int64(Int128(a) + b, overflow);
}

IntPoint offset_point(const IntPoint& p, const IntPoint& q, int sign) {
    return {add_clamped(p.x, sign * Int128(q.x)), add_clamped(p.y, sign * Int128(q.y))};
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
    if (auto existing = map.find<Label>(this)) return existing;
    auto result = std::make_shared<Label>(*this);
    map.record(this, result);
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

void Label::translate(const IntPoint& offset) { origin = offset_point(origin, offset, 1); }

void Label::rotate(double rotation_angle, const IntPoint& center) {
    origin = offset_point(origin, center, -1);
    transform(center, rotation_angle, 1.0, false);
}

void Label::scale(double magnification, const IntPoint& center) {
    origin = offset_point(origin, center, -1);
    transform(center, 0.0, magnification, false);
}

void Label::mirror(const IntPoint& axis_end, const IntPoint& axis_origin) {
    if (axis_end == axis_origin) return;
    origin = offset_point(origin, axis_origin, -1);
    double angle = 0.0;
    if (axis_end.y != axis_origin.y) {
        const double dx = double(Int128(axis_end.x) - axis_origin.x);
        const double dy = double(Int128(axis_end.y) - axis_origin.y);
        angle = std::atan2(dy, dx) * 180.0 / std::numbers::pi;
        transform({0, 0}, -angle, 1.0, false);
    }
    transform(axis_origin, angle, 1.0, true);
}

std::string Label::str(bool repr) const {
    std::ostringstream out;
    const DoublePoint position{from_database(origin.x), from_database(origin.y)};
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

}  // namespace lumo
