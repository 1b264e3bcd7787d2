#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"
#include "technology/layer.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;
class Path;
class PortSpec;
class Terminal;
struct ConfigSettings;

// The axis-aligned plane of a port for the simulation exports (database units, degrees).
struct AxisAlignedProperties {
    std::array<int64_t, 3> center{};
    std::array<int64_t, 3> size{};
    int64_t axis = 0;
    double angle_theta = 0.0;
    double angle_phi = 0.0;
    char direction = '+';
};

// Where light or current enters a planar component: a point, the direction in which power enters
// (degrees, never reduced) and the cross-section's PortSpec. The centre lies on the grid that
// set_center chooses for the direction.
class Port : public BaseType {
public:
    IntPoint center{0, 0};
    double input_direction = 0.0;
    int64_t bend_radius = 0;
    std::shared_ptr<PortSpec> spec;
    bool extended = true;
    bool inverted = false;

    // The centre is placed by set_center.
    Port(const IntPoint& port_center, double port_input_direction, int64_t port_bend_radius,
         std::shared_ptr<PortSpec> port_spec, bool port_extended, bool port_inverted, const GeometryContext& context);
    // Shares the PortSpec; a fresh base object with a copy of the properties; the centre as it is.
    Port(const Port& other) = default;
    Port(Port&& other) noexcept;
    ~Port() override;

    // Exchanges everything, the base object included.
    void swap(Port& other) noexcept;

    bool is_electrical() const;
    uint32_t num_modes() const;
    uint32_t added_solver_modes() const;

    // Horizontal directions: x on the grid and y on half the grid; vertical ones the other way round;
    // any other direction half the grid for both.
    void set_center(const IntPoint& point, const GeometryContext& context);
    // The centre set_center gives a port of that input direction.
    static IntPoint snapped_center(const IntPoint& point, double direction, const GeometryContext& context);

    // The copy made for this port in the copy operation, or a new one built with a copy of the PortSpec.
    std::shared_ptr<Port> copy(DeepCopyMap& map, const GeometryContext& context) const;
    // A copy facing the other way with the inverted flag toggled (centre as it is).
    std::shared_ptr<Port> reversed() const;
    // Placement by a reference: mirror, rotate, magnify (the bend radius too), translate; the centre is
    // placed again. The new port shares the PortSpec and has no properties.
    std::shared_ptr<Port> transformed(const IntPoint& translation, double rotation, double magnification,
                                      bool x_reflection, const GeometryContext& context) const;
    // The same placement as a value.
    Port transformed_port(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                          const GeometryContext& context) const;
    void transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                   const GeometryContext& context);

    // Same place and direction and compatible profiles (the inverted flags decide the orientation).
    bool matches(const Port& other) const;
    // Same place, opposite directions and compatible profiles.
    bool is_connected_to(const Port& other) const;
    // Compatible profiles for a connection, wherever the ports are.
    bool can_connect_to(const Port& other) const;
    bool operator==(const Port& other) const;
    bool operator!=(const Port& other) const { return !(*this == other); }

    // One zero-width terminal across the port per named path profile (none for unnamed profiles).
    std::unordered_map<std::string, std::shared_ptr<Terminal>> terminals(const GeometryContext& context,
                                                                        ErrorHandler& error) const;
    // The terminal of one profile name; null when the PortSpec has no profile of that name.
    std::shared_ptr<Terminal> terminal(const std::string& name, const GeometryContext& context,
                                       ErrorHandler& error) const;
    AxisAlignedProperties axis_aligned_properties() const;
    // Straight paths of the PortSpec's profiles from the centre along the direction (a negative length goes
    // backwards); off-axis directions extend the start by one grid step to close the snapping gap.
    std::vector<std::pair<Layer, std::shared_ptr<Path>>> profile_paths(int64_t length, const GeometryContext& context,
                                                                        ErrorHandler& error) const;

    // Type id, fields, then the PortSpec as a shared object of the key (false when it cannot be keyed).
    bool append_key(std::string& key, KeyMap& keyed) const override;

    std::string str(bool repr) const override;
    // The port symbol for an own port (width line, bend mark) or a referenced one, with the name label
    // when the settings ask for it; empty when the settings hide such ports.
    std::string to_svg(const std::string& name, bool own, const ConfigSettings& settings) const;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Port>& port,
                          ErrorHandler& error);
    static std::shared_ptr<Port> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<Port>& port, ErrorHandler& error);
    // Reports a record of another type; missing keys and wrongly typed values throw the JSON library's
    // exceptions.
    static std::shared_ptr<Port> from_json(const nlohmann::json& json, const GeometryContext& context,
                                           ErrorHandler& error);
};

// Sorts by centre x, then y.
void sort_ports_by_center(std::vector<Port>& ports);

}  // namespace lumo
