#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "geometry/structure.h"
#include "solid/structure3d.h"

namespace lumo {

// The extrusion axis; a face point (u, v) at height w along it is the 3D point whose coordinate number
// `axis` is w, number (axis + 1) mod 3 is u and number (axis + 2) mod 3 is v.
enum class ExtrusionAxis : int32_t { X = 0, Y = 1, Z = 2 };

// "x", "y", "z"; empty for any other value.
std::string axis_to_string(ExtrusionAxis axis);

// A planar face swept along an axis between two limits, grown (positive) or shrunk (negative) by a
// dilation at each limit. The face is shared with whoever made the solid, never copied on construction.
class Extruded : public Structure3D {
public:
    std::shared_ptr<Structure> face;
    // Database units; stored as given (the Python interface sorts the limits).
    std::array<int64_t, 2> limits{0, 0};
    std::array<int64_t, 2> dilations{0, 0};
    ExtrusionAxis axis = ExtrusionAxis::Z;

    Extruded(std::shared_ptr<Structure> extruded_face, const std::array<int64_t, 2>& extrusion_limits,
             const std::array<int64_t, 2>& face_dilations, ExtrusionAxis extrusion_axis,
             std::shared_ptr<Medium> solid_medium)
        : Structure3D(ExtrudedType, Structure3DKind::Extruded, std::move(solid_medium)),
          face(std::move(extruded_face)),
          limits(extrusion_limits),
          dilations(face_dilations),
          axis(extrusion_axis) {}
    Extruded(const Extruded& other) = default;
    ~Extruded() override = default;

    // Same object, or equal media, faces (same object or equal structures), limits, dilations and axis;
    // false, with the error reported, when the media cannot be compared.
    bool equals(const Extruded& other, ErrorHandler& error) const;
    // As equals(), a failure counting as unequal.
    bool operator==(const Extruded& other) const;
    bool operator!=(const Extruded& other) const { return !(*this == other); }

    std::shared_ptr<Structure3D> copy_at(bool deep, DeepCopyMap& map, const GeometryContext& context,
                                         unsigned& depth, ErrorHandler& error) const override;
    // Along the axis the two limits; across it the face's bounds grown by the larger dilation (the face
    // offset with mitred joins when that dilation is not zero).
    IntBox3 bounds_at(const GeometryContext& context, unsigned& depth, ErrorHandler& error) const override;
    void write_text(std::string& out, bool repr, unsigned& depth) const override;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Extruded>& extruded,
                          ErrorHandler& error);
    static std::shared_ptr<Extruded> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<Extruded>& extruded, ErrorHandler& error);
    static std::shared_ptr<Extruded> from_json(const nlohmann::json& json, const GeometryContext& context,
                                               ErrorHandler& error);
};

}  // namespace lumo
