#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "technology/layer.h"
#include "technology/mask_spec.h"
#include "technology/medium.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;
class Polygon;
class Structure3D;

// Heights, the reference and the side-wall offsets that extrusion accepts lie within this magnitude
// (database units), so that their sums and differences stay inside 64 bits.
constexpr int64_t EXTRUSION_COORDINATE_LIMIT = int64_t(1) << 61;

// Where the reference height sits; derived from the limits whenever shown or stored.
enum class ReferenceKind : uint8_t { Explicit = 0, Bottom = 1, Top = 2, Middle = 3 };
// "bottom", "top" or "middle"; null for Explicit.
const char* reference_kind_name(ReferenceKind kind);
// The kind of one of those names; false for another text.
bool parse_reference_kind(const std::string& text, ReferenceKind& kind);

// Mesh refinement of extruded layers from the steps per wavelength r: the scale of the automatic grid
// (at least 1.2), and the number of layer steps, 2 * trunc((0.09 * (r - 4))^2) + 2, empty when it does
// not fit in 32 bits.
double auto_scale_from_refinement(double refinement);
std::optional<int32_t> layer_steps_from_refinement(double refinement);

// One step of a technology's extrusion recipe: a mask extruded between two heights (database
// units) into the media, with side walls sloped by an angle (degrees) about the reference height,
// where the cross-section equals the mask.
class ExtrusionSpec : public BaseType {
public:
    Media media;
    std::array<int64_t, 2> limits{0, 0};
    double sidewall_angle = 0.0;
    int64_t reference = 0;
    std::shared_ptr<MaskSpec> mask_spec;

    ExtrusionSpec() : BaseType(ExtrusionSpecType) {}
    ExtrusionSpec(const Media& media_, const std::array<int64_t, 2>& limits_, double sidewall_angle_,
                  int64_t reference_, std::shared_ptr<MaskSpec> mask_spec_)
        : BaseType(ExtrusionSpecType), media(media_), limits(limits_), sidewall_angle(sidewall_angle_),
          reference(reference_), mask_spec(std::move(mask_spec_)) {}
    // Shares the media and the mask specification; its own copy of the properties.
    ExtrusionSpec(const ExtrusionSpec& other) = default;

    // The copy made for this object in the copy operation, or a new one with a copy of the mask
    // specification (made through the same map) and the same media.
    std::shared_ptr<ExtrusionSpec> copy(DeepCopyMap& map) const;

    // The middle of the limits, truncated toward zero.
    int64_t middle() const;
    ReferenceKind reference_kind() const;
    // Height of the reference for a kind at the given limits (the stored one for Explicit).
    int64_t reference_for(ReferenceKind kind) const;
    // Sets the reference to the height of a kind, or to `height` for an explicit one.
    void set_reference(ReferenceKind kind, int64_t height) {
        reference = kind == ReferenceKind::Explicit ? height : reference_for(kind);
    }
    // Horizontal offset of the side wall at height z: positive dilates.
    int64_t sidewall_offset(int64_t z) const;
    std::set<Layer> mask_layers() const;
    // Limits, reference and the side-wall offsets at the limits within EXTRUSION_COORDINATE_LIMIT, so that
    // extrusion cannot overflow; otherwise a refused value "'limits' is out of range." (or 'reference',
    // 'sidewall_angle').
    bool check_range(ErrorHandler& error) const;

    // The polygons (the mask specification is not applied) extruded into the medium of a classification
    // (MediumClassification; the electrical one falls back to the optical medium, and without a medium
    // the result is empty): Extruded solids where the walls are vertical, closed Polyhedron solids with
    // angled walls, split at the heights where the topology of the offset polygons changes (located to
    // within `tolerance` database units; the context's tolerance when not positive). A segment that
    // cannot be meshed is reported as a warning and extruded vertically. Defined with the solids.
    std::vector<std::shared_ptr<Structure3D>> extrude(const std::vector<Polygon>& polygons, int64_t tolerance,
                                                      unsigned classification, const GeometryContext& context,
                                                      ErrorHandler& error) const;

    // Equal content; false, with the error reported, when the media cannot be compared.
    bool equals(const ExtrusionSpec& other, ErrorHandler& error) const;
    // As equals(), a failure counting as unequal.
    bool operator==(const ExtrusionSpec& other) const;
    bool operator!=(const ExtrusionSpec& other) const { return !(*this == other); }

    std::string str(bool repr) const override;
    bool append_key(std::string&, KeyMap&) const override { return false; }

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<ExtrusionSpec>& spec,
                          ErrorHandler& error);
    static std::shared_ptr<ExtrusionSpec> read_lmx(LmxStream& stream, ErrorHandler& error);
    // A medium without a JSON form is reported to the handler (its slot is written as null).
    static nlohmann::json to_json(const std::shared_ptr<ExtrusionSpec>& spec, ErrorHandler& error);
    static std::shared_ptr<ExtrusionSpec> from_json(const nlohmann::json& json, ErrorHandler& error);
};

}  // namespace lumo
