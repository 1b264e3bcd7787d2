#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "geometry/polygon.h"
#include "geometry/structure.h"

namespace lumo {

// Circles, ellipses, rings and sectors of these, kept by their exact parameters. The polygon outline
// is made on demand with the context of the first call that needs it and cached until the circle changes.
// The cache is filled by otherwise read-only operations, so one circle must not be used from two threads
// at once.
class Circle : public Structure {
public:
    // Semi-axes along the shape's own axes (database units).
    IntPoint radius{};
    // Semi-axes of the hole; there is a hole only when both are greater than zero.
    IntPoint inner_radius{};
    IntPoint center{};
    // Polar angles in degrees (start <= end), counter-clockwise from the shape's own x axis;
    // equal ends mean a full shape.
    DoublePoint sector{};
    // Counter-clockwise rotation of the shape's axes about the centre (degrees).
    double rotation = 0.0;
    // Lower bound for the vertex count of every ring or arc of the outline (0: none).
    uint32_t min_evals = 0;

    Circle(const IntPoint& radius, const IntPoint& inner_radius, const IntPoint& center, const DoublePoint& sector,
           double rotation, uint32_t min_evals);
    // Copies take the cached outline along.
    Circle(const Circle& other);
    Circle& operator=(const Circle&) = delete;
    ~Circle() override;

    // Setters empty the cached outline. The sector is stored ordered.
    void set_radius(const IntPoint& value);
    void set_inner_radius(const IntPoint& value);
    void set_center(const IntPoint& value);
    void set_sector(const DoublePoint& value);
    void set_rotation(double value);
    void set_min_evals(uint32_t value);
    // Discards the cached outline (after changing fields directly).
    void clear_cache() const;

    bool is_full() const { return sector.x == sector.y; }
    bool has_hole() const { return inner_radius.x > 0 && inner_radius.y > 0; }
    // The inner radius when there is a hole, else (0, 0).
    IntPoint hole_radius() const { return has_hole() ? inner_radius : IntPoint{0, 0}; }
    // Equal semi-axes for the outer shape and the hole.
    bool is_circular() const;

    std::shared_ptr<Structure> clone(const GeometryContext& context) const override;
    Polygon to_polygon(const GeometryContext& context, ErrorHandler& error) const override;
    Int128 area(const GeometryContext& context, ErrorHandler& error) const override;
    int64_t perimeter(const GeometryContext& context, ErrorHandler& error) const override;
    IntBox bounds(const GeometryContext& context, ErrorHandler& error) const override;
    // True when either semi-axis is 0.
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

    // Same centre, radii and sector; rotations count unless the shape is a full circular disc or ring
    // (a full ellipse is the same after a half turn). min_evals and properties are not compared.
    bool operator==(const Circle& other) const;
    bool equals(const Structure& other) const override {
        return *this == static_cast<const Circle&>(other);
    }

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Circle>& circle,
                          ErrorHandler& error);
    static std::shared_ptr<Circle> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<Circle>& circle);
    static std::shared_ptr<Circle> from_json(const nlohmann::json& json, ErrorHandler& error);

    // Whether every point of the shape is inside the coordinate range (checked conservatively with the
    // largest semi-axis).
    bool fits() const;
    // Vertex count of the outline (saturating), without making it.
    uint64_t outline_point_count(const GeometryContext& context) const;

private:
    // The cached outline, computed with the context when empty. A circle beyond the coordinate range or an
    // outline of more than MAX_OUTLINE_POINTS vertices is reported and gives an empty polygon.
    const Polygon& outline(const GeometryContext& context, ErrorHandler& error) const;
    Polygon compute_outline(const GeometryContext& context) const;

    // Allocated when first needed, so that circles that never make an outline stay small.
    mutable std::unique_ptr<Polygon> cached_outline;
};

}  // namespace lumo
