#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/units.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;
struct Layer;

// Which point of the text box lies on the label origin: 4 * row + column, rows top, middle,
// bottom and columns left, centre, right. Codes outside the nine below may come from records.
enum class Anchor : int32_t {
    NW = 0,
    N = 1,
    NE = 2,
    W = 4,
    O = 5,
    E = 6,
    SW = 8,
    S = 9,
    SE = 10,
};

// "NW", "N", ... for the nine codes; empty for any other code.
std::string anchor_to_string(Anchor anchor);
// As anchor_to_string, but codes outside the table give "NW".
std::string anchor_to_json(Anchor anchor);
// The anchor whose text equals the value exactly; anything else gives NW.
Anchor anchor_from_json(const nlohmann::json& value);

// A text placed on a layer: origin in database units, rotation in degrees (counter-clockwise),
// a size factor and a reflection across the label's own x axis.
class Label : public BaseType {
public:
    std::string text;
    IntPoint origin{0, 0};
    double rotation = 0.0;
    double scaling = 1.0;
    Anchor anchor = Anchor::NW;
    bool x_reflection = false;

    Label() : BaseType(LabelType) {}
    Label(std::string label_text, const IntPoint& label_origin, double label_rotation, double label_scaling,
          Anchor label_anchor, bool label_x_reflection)
        : BaseType(LabelType),
          text(std::move(label_text)),
          origin(label_origin),
          rotation(label_rotation),
          scaling(label_scaling),
          anchor(label_anchor),
          x_reflection(label_x_reflection) {}
    // Same fields and a copy of the properties; no id and no Python object.
    Label(const Label& other) = default;
    ~Label() override = default;

    std::shared_ptr<Label> copy(DeepCopyMap& map) const;

    // Reflection about x (when `reflect`), magnification, rotation about the origin, then
    // translation. The reflection flag alone decides the sign of the old rotation; a negative
    // magnification ends up in the scaling. An origin that would leave the 64-bit range is reported
    // and leaves the label unchanged.
    void transform(const IntPoint& translation, double rotation_angle, double magnification, bool reflect,
                   ErrorHandler& error);
    void translate(const IntPoint& offset, ErrorHandler& error);
    void rotate(double rotation_angle, const IntPoint& center, ErrorHandler& error);
    void scale(double magnification, const IntPoint& center, ErrorHandler& error);
    // Reflection across the line through axis_origin and axis_end (nothing when they coincide).
    void mirror(const IntPoint& axis_end, const IntPoint& axis_origin, ErrorHandler& error);

    // SVG group with one text element, classed by layer. A positive label scaling multiplies the label's
    // own scaling; a negative one other than -1 is used as an absolute factor.
    std::string to_svg(const Layer& layer, double label_scaling) const;

    std::string str(bool repr) const override;

    // Origins, anchors and flags exact, rotations modulo 360, scalings within 1e-16, texts
    // byte for byte; properties are not compared.
    bool operator==(const Label& other) const;
    bool operator!=(const Label& other) const { return !(*this == other); }

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Label>& label,
                          ErrorHandler& error);
    static std::shared_ptr<Label> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<Label>& label);
    // Reports a record of another type; missing keys and wrongly typed values throw the JSON
    // library's exceptions.
    static std::shared_ptr<Label> from_json(const nlohmann::json& json, ErrorHandler& error);
};

std::shared_ptr<Label> make_label(std::string text);

}  // namespace lumo
