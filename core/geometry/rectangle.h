#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "geometry/polygon.h"
#include "geometry/structure.h"

namespace lumo {

// A rectangle given by its centre, its size and a rotation about the centre.
class Rectangle : public Structure {
public:
    IntPoint center{};
    // Width and height before rotation (database units, non-negative).
    IntPoint size{};
    // Counter-clockwise rotation about the centre (degrees).
    double rotation = 0.0;

    Rectangle(const IntPoint& center, const IntPoint& size, double rotation);
    // Centre (x0 + x1) / 2 truncated toward zero, size |x1 - x0| per axis.
    Rectangle(const IntBox& box, double rotation);
    Rectangle(const Rectangle& other) = default;
    ~Rectangle() override = default;

    std::shared_ptr<Structure> clone(const GeometryContext& context) const override;
    Polygon to_polygon(const GeometryContext& context, ErrorHandler& error) const override;
    Int128 area(const GeometryContext& context, ErrorHandler& error) const override;
    int64_t perimeter(const GeometryContext& context, ErrorHandler& error) const override;
    IntBox bounds(const GeometryContext& context, ErrorHandler& error) const override;
    bool is_empty(const GeometryContext& context, ErrorHandler& error) const override;
    void transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                   const GeometryContext& context, ErrorHandler& error) override;
    void translate(const IntPoint& offset, const GeometryContext& context, ErrorHandler& error) override;
    std::vector<Interval> slice(Axis cut, int64_t position, const GeometryContext& context,
                                ErrorHandler& error) override;
    std::string to_svg(const std::string& class_name, bool element_only, const GeometryContext& context,
                       ErrorHandler& error) const;

    bool append_key(std::string& key, KeyMap& keyed) const override;
    std::string str(bool repr) const override;

    // Same centre and size, rotations equal modulo 180 degrees; properties are not compared.
    bool operator==(const Rectangle& other) const;
    bool equals(const Structure& other) const override {
        return *this == static_cast<const Rectangle&>(other);
    }

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Rectangle>& rectangle,
                          ErrorHandler& error);
    static std::shared_ptr<Rectangle> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<Rectangle>& rectangle);
    static std::shared_ptr<Rectangle> from_json(const nlohmann::json& json, ErrorHandler& error);

    // The corners counter-clockwise from (+, +) in the rectangle's own axes; false when one of them is
    // beyond the coordinate range.
    bool corners(IntPoint (&out)[4]) const;
    // Whether the whole rectangle lies inside the coordinate range.
    bool fits() const;

private:
    // Whole quarter turns of the rotation in `k`, or false for any other rotation.
    bool quarter_turns(long long& k) const;
    // The bounds of a rectangle on a quarter turn, or false when they are beyond the coordinate range.
    bool quarter_turn_bounds(long long k, IntBox& box) const;
};

// |value|, with the most negative value clamped to the largest.
int64_t magnitude(int64_t value);

}  // namespace lumo
