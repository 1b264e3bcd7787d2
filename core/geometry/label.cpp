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

// One table serves both directions, so a code written as text reads back as the same anchor.
constexpr AnchorInfo ANCHORS[] = {
    {Anchor::NW, "NW"}, {Anchor::N, "N"}, {Anchor::NE, "NE"}, {Anchor::W, "W"}, {Anchor::O, "O"},
    {Anchor::E, "E"},   {Anchor::SW, "SW"}, {Anchor::S, "S"}, {Anchor::SE, "SE"},
};

// Null for a code outside the table; each caller picks its own fallback.
const AnchorInfo* anchor_info(Anchor anchor) {
    for (const auto& info : ANCHORS)
        if (info.anchor == anchor) return &info;
    return nullptr;
}

// Origin (in 128 bits, so that the steps of a rotation or reflection about a point may pass beyond the
// 64-bit range), rotation, scaling and reflection of a label being moved.
struct Placement {
    Int128 x, y;
    double rotation, scaling;
    bool x_reflection;
    bool overflow = false;

    explicit Placement(const Label& label)
        : x(label.origin.x),
          y(label.origin.y),
          rotation(label.rotation),
          scaling(label.scaling),
          x_reflection(label.x_reflection) {}

    // Widening before the multiplication lets even the lowest 64-bit offset be negated without
    // overflow.
    void shift(const IntPoint& offset, int sign) {
        x += sign * Int128(offset.x);
        y += sign * Int128(offset.y);
    }

    void transform(const IntPoint& translation, double angle, double magnification, bool reflect) {
        const double d = reflect ? -1.0 : 1.0;
        // Quarter turns of an exact move (magnification 1, rotation on a multiple of 90 degrees), or -1.
        int quarter = -1;
        const double turns = angle / 90.0;
        if (magnification == 1.0 && std::fabs(turns) < 9.0e18) {
            const long long k = std::llround(turns);
            // The double modulo brings negative turns into 0 to 3: -90 degrees has k = -1 and
            // becomes 3, the same as 270. Any other angle leaves quarter at -1 and takes the
            // rounded path.
            if (std::fabs(double(k) * 90.0 - angle) < 1e-16) quarter = static_cast<int>(((k % 4) + 4) % 4);
        }
        const Int128 px = x;
        const Int128 py = reflect ? -y : y;
        if (quarter >= 0) {
            // Indexed by quarter turns, counter-clockwise, with no rounding: one turn takes (3, 1)
            // to (-1, 3).
            const Int128 rx[4] = {px, -py, -px, py}, ry[4] = {py, px, -py, -px};
            x = translation.x + rx[quarter];
            y = translation.y + ry[quarter];
        } else {
            const double phi = (angle / 180.0) * std::numbers::pi;
            const double c = std::cos(phi), s = std::sin(phi);
            // Doubles hold integers exactly only up to 2^53, so larger origins lose low digits on
            // this path. The translation is added afterwards in 128 bits, and a clamped product is
            // remembered in overflow.
            const double fx = double(x), fy = double(y);
            x = translation.x + Int128(round_to_int64((c * fx - fy * d * s) * magnification, overflow));
            y = translation.y + Int128(round_to_int64((fy * d * c + s * fx) * magnification, overflow));
            scaling *= magnification;
        }
        x_reflection = x_reflection != reflect;
        // A reflection reverses the sense of the old rotation: 30 degrees reflected and then
        // turned by 90 gives 60. The sum is not reduced to one turn, which is why operator==
        // compares rotations modulo 360.
        rotation = angle + d * rotation;
    }

    // Writes the placement into the label, or reports that the origin left the range.
    void commit(Label& label, ErrorHandler& error) const {
        // The range is tested before the first write, so a failed move cannot leave the label half
        // changed.
        constexpr Int128 low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
        if (overflow || x < low || x > high || y < low || y > high) {
            error.set_error("Transformed label coordinates are out of range.");
            return;
        }
        label.origin = {int64_t(x), int64_t(y)};
        label.rotation = rotation;
        label.scaling = scaling;
        label.x_reflection = x_reflection;
    }
};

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
    // A label already in the map yields its earlier copy, so several references to one label still
    // share a single label after a deep copy.
    if (auto existing = map.find<Label>(this)) return existing;
    auto result = std::make_shared<Label>(*this);
    map.record(this, result);
    result->copy_properties(*this);
    return result;
}

void Label::transform(const IntPoint& translation, double rotation_angle, double magnification, bool reflect,
                      ErrorHandler& error) {
    Placement placement(*this);
    placement.transform(translation, rotation_angle, magnification, reflect);
    placement.commit(*this, error);
}

void Label::translate(const IntPoint& offset, ErrorHandler& error) {
    Placement placement(*this);
    placement.shift(offset, 1);
    placement.commit(*this, error);
}

// The centre is moved to the origin, and the translation of the turn puts it back. The shifted
// origin may pass the 64-bit range, since only the final position is checked.
void Label::rotate(double rotation_angle, const IntPoint& center, ErrorHandler& error) {
    Placement placement(*this);
    placement.shift(center, -1);
    placement.transform(center, rotation_angle, 1.0, false);
    placement.commit(*this, error);
}

void Label::scale(double magnification, const IntPoint& center, ErrorHandler& error) {
    Placement placement(*this);
    placement.shift(center, -1);
    placement.transform(center, 0.0, magnification, false);
    placement.commit(*this, error);
}

// The axis is first turned onto the x axis; the second transform then reflects, turns back and
// restores axis_origin, in that order. For a vertical axis through the origin, (3, 1) goes to (1,
// -3), is reflected to (1, 3) and ends at (-3, 1), while a rotation of 0 becomes 180 with
// x_reflection toggled. A horizontal axis needs no first turn, so its angle stays 0 and the origin
// moves exactly.
void Label::mirror(const IntPoint& axis_end, const IntPoint& axis_origin, ErrorHandler& error) {
    if (axis_end == axis_origin) return;
    Placement placement(*this);
    placement.shift(axis_origin, -1);
    double angle = 0.0;
    if (axis_end.y != axis_origin.y) {
        angle = axis_angle(axis_end, axis_origin) * 180.0 / std::numbers::pi;
        placement.transform({0, 0}, -angle, 1.0, false);
    }
    placement.transform(axis_origin, angle, 1.0, true);
    placement.commit(*this, error);
}

std::string Label::str(bool repr) const {
    std::ostringstream out;
    // The origin is stored in database units but printed in user units.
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
    // Besides saving work, this makes a label equal to itself even when its rotation or scaling is
    // NaN, which the comparison of scalings below would reject.
    if (this == &other) return true;
    return origin == other.origin && anchor == other.anchor && x_reflection == other.x_reflection &&
           equal_modulo(rotation, other.rotation, 360.0) && std::fabs(scaling - other.scaling) < 1e-16 &&
           text == other.text;
}

}  // namespace lumo
