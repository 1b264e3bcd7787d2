#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"

namespace lumo {

class LmxStream;
class Polygon;
class DeepCopyMap;

using Int128 = __int128;

enum StructureKind : uint32_t {
    RectangleKind = 0,
    CircleKind = 1,
    PolygonKind = 2,
    PathKind = 3,
};

// Type ids of the planar structure kinds (registered or not).
constexpr bool is_structure_type(unsigned type_id) {
    return type_id == RectangleType || type_id == CircleType || type_id == PolygonType || type_id == PathType;
}

// The cut line of a slice: X cuts along x = position (intervals in y), Y along y = position (intervals in x).
enum class Axis : int { X = 0, Y = 1 };

// (low, high) along a cut line.
using Interval = std::pair<int64_t, int64_t>;

// Base of the planar shapes. Operations without a closed formula go through to_polygon. Operations take
// the grid and tolerance to work with as a GeometryContext.
class Structure : public BaseType {
public:
    StructureKind kind;

    Structure(ObjectTypeId type, StructureKind structure_kind) : BaseType(type), kind(structure_kind) {}
    // Copies get a fresh base part with their own copy of the properties.
    Structure(const Structure& other) = default;
    // Takes the source's properties; the Python object and the id stay with the source, as with copies.
    Structure(Structure&& other) noexcept;
    ~Structure() override = default;

    // A copy with a fresh base part and its own copy of the properties (polygons snap to the context's grid).
    virtual std::shared_ptr<Structure> clone(const GeometryContext& context) const = 0;
    virtual Polygon to_polygon(const GeometryContext& context, ErrorHandler& error) const = 0;
    // Square database units.
    virtual Int128 area(const GeometryContext& context, ErrorHandler& error) const;
    virtual int64_t perimeter(const GeometryContext& context, ErrorHandler& error) const;
    virtual IntBox bounds(const GeometryContext& context, ErrorHandler& error) const;
    virtual bool is_empty(const GeometryContext& context, ErrorHandler& error) const;
    // Magnification, x reflection, counter-clockwise rotation (degrees), then translation.
    virtual void transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                           const GeometryContext& context, ErrorHandler& error) = 0;
    virtual void translate(const IntPoint& offset, const GeometryContext& context, ErrorHandler& error);
    virtual void rotate(double rotation, const IntPoint& centre, const GeometryContext& context, ErrorHandler& error);
    virtual void scale(double factor, const IntPoint& centre, const GeometryContext& context, ErrorHandler& error);
    virtual void mirror(const IntPoint& axis_end, const IntPoint& axis_origin, const GeometryContext& context,
                        ErrorHandler& error);
    virtual std::vector<Interval> slice(Axis cut, int64_t position, const GeometryContext& context,
                                        ErrorHandler& error);
    // SVG element (or a whole document), defined with the SVG writers.
    std::string to_svg(const std::string& class_name, bool element_only, const GeometryContext& context,
                       ErrorHandler& error) const;

    // Same kind and same defining data (properties and ids are not compared).
    bool operator==(const Structure& other) const;
    // The class's own equality, for an object of the same kind.
    virtual bool equals(const Structure& other) const = 0;
    // Covers the same region.
    bool same_geometry(const Structure& other, const GeometryContext& context, ErrorHandler& error) const;

    static std::shared_ptr<Structure> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<Structure>& structure);
    static std::shared_ptr<Structure> from_json(const nlohmann::json& json, const GeometryContext& context,
                                                ErrorHandler& error);

    // Deep copy through a copy map: a structure met twice yields the same copy.
    static std::shared_ptr<Structure> copy(const std::shared_ptr<Structure>& structure, DeepCopyMap& map,
                                           const GeometryContext& context);

protected:
    Structure& operator=(const Structure&) = default;
};

}  // namespace lumo
