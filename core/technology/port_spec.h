#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/units.h"
#include "technology/layer.h"
#include "technology/mask_spec.h"
#include "technology/medium.h"

namespace lumo {

class DeepCopyMap;
class Interpolator;
class LmxStream;

// Profiles by name, in byte-wise name order. Unnamed profiles are keyed by the byte 0xFF followed by
// their position in decimal, which no UTF-8 text contains and which sorts after every other name.
using PathProfileMap = std::map<std::string, PathProfile>;

// The key of the unnamed profile at a position.
std::string unnamed_profile_name(std::size_t index);

// Merged closed intervals [lower, upper] (database units) per layer.
using ProfileIntervals = std::unordered_map<Layer, std::vector<std::pair<int64_t, int64_t>>, LayerHash>;

// The electrical part of a port specification: integration paths (database units; empty paths are
// chosen automatically by the mode solver) and an impedance per mode (empty when solved for).
struct ElectricalSpec {
    std::vector<IntPoint> voltage_path;
    std::vector<IntPoint> current_path;
    std::shared_ptr<Interpolator> impedance;

    // Both paths copied; the impedance copied through the map.
    std::shared_ptr<ElectricalSpec> copy(DeepCopyMap& map) const;
    // Paths mirrored in x; the impedance copied.
    std::shared_ptr<ElectricalSpec> inverted() const;
    // "voltage_path=[...], current_path=[...], impedance=..."
    std::string str() const;

    static std::shared_ptr<ElectricalSpec> read_lmx(LmxStream& stream, bool with_impedance, ErrorHandler& error);
};

inline std::shared_ptr<ElectricalSpec> make_electrical_spec() { return std::make_shared<ElectricalSpec>(); }

// An impedance for `num_modes` modes from a copy of an interpolator: a single value is repeated per
// mode (a vector from then on); another count than one per mode is refused (null with the error).
std::shared_ptr<Interpolator> impedance_for_modes(const Interpolator& impedance, uint32_t num_modes,
                                                  ErrorHandler& error);
// A constant impedance for `num_modes` modes.
std::shared_ptr<Interpolator> constant_impedance(std::complex<double> value, uint32_t num_modes);

// The cross-section of a waveguide at a port: width and vertical extent (database units), mode
// counts, polarization, effective index seed (0 to derive it), default bend radius, path profiles
// and, for electrical ports, the electrical part.
class PortSpec : public BaseType {
public:
    std::string description;
    int64_t width = 0;
    std::array<int64_t, 2> limits{0, 0};
    int64_t default_radius = 0;
    uint32_t num_modes = 1;
    uint32_t added_solver_modes = 0;
    Polarization polarization = Polarization::None;
    double target_neff = 0.0;
    PathProfileMap path_profiles;
    std::shared_ptr<ElectricalSpec> electrical_spec;

    // Reader start: description empty, one mode, nothing else.
    PortSpec(int64_t width_, const std::array<int64_t, 2>& limits_)
        : BaseType(PortSpecType), width(width_), limits(limits_) {}
    PortSpec(std::string description_, int64_t width_, const std::array<int64_t, 2>& limits_,
             int64_t default_radius_, uint32_t num_modes_, uint32_t added_solver_modes_, Polarization polarization_,
             double target_neff_, PathProfileMap path_profiles_, std::shared_ptr<ElectricalSpec> electrical_spec_)
        : BaseType(PortSpecType), description(std::move(description_)), width(width_), limits(limits_),
          default_radius(default_radius_), num_modes(num_modes_), added_solver_modes(added_solver_modes_),
          polarization(polarization_), target_neff(target_neff_), path_profiles(std::move(path_profiles_)),
          electrical_spec(std::move(electrical_spec_)) {}
    // Takes the base part (identity included) and every field.
    PortSpec(PortSpec&& other) noexcept;
    PortSpec(const PortSpec&) = delete;
    PortSpec& operator=(const PortSpec&) = delete;

    bool is_electrical() const { return electrical_spec != nullptr; }
    // Whether the profiles carry user names (the first name is not an automatic one).
    bool has_named_profiles() const;

    // The copy made for this object in the copy operation, or a new one with copies of its
    // profiles, electrical part (impedance through the map) and properties.
    std::shared_ptr<PortSpec> copy(DeepCopyMap& map) const;

    // Sets the mode count; an impedance follows it (its values cut, or extended with copies of the last).
    void set_num_modes(uint32_t modes);

    // Whether every off-axis profile has its mirror image.
    bool symmetric() const;
    // Seen from the other side: profile offsets and path x coordinates negated.
    PortSpec inverted() const;
    // The profiles of both (the other's shifted by `offset`) as unnamed profiles, the first
    // specification's fields and a copy of its electrical part.
    PortSpec combined_with(const PortSpec& other, int64_t offset) const;
    // Whether ports of the two specifications fit together: same mode counts, polarization and
    // classification, and the same covered intervals per layer within the wider port.
    bool profile_matches(const std::shared_ptr<PortSpec>& other) const;
    // The profiles on a layer, in name order.
    std::vector<PathProfile> profiles_on(const Layer& layer) const;
    // Merged intervals per layer of the profiles that reach into (-h, h), h = (window + 1) / 2.
    ProfileIntervals profile_intervals(int64_t window) const;

    // Description and properties take no part.
    bool operator==(const PortSpec& other) const;
    bool operator!=(const PortSpec& other) const { return !(*this == other); }

    std::string str(bool repr) const override;
    bool append_key(std::string&, KeyMap&) const override { return false; }

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<PortSpec>& spec,
                          ErrorHandler& error);
    static std::shared_ptr<PortSpec> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<PortSpec>& spec);
    // Reports a record of another type; missing keys and wrongly typed values throw the JSON
    // library's exceptions.
    static std::shared_ptr<PortSpec> from_json(const nlohmann::json& json, ErrorHandler& error);
};

nlohmann::json path_profile_to_json(const PathProfile& profile);

}  // namespace lumo
