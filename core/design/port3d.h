#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"
#include "technology/medium.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;
class Structure;
struct ConfigSettings;

using DoubleVector3 = Vector<double, 3>;

// Speed of light in database units per second and the impedance of free space in ohms.
constexpr double PORT3D_C0 = 2.99792458e19;
constexpr double PORT3D_ETA0 = 376.73031366685353;

// A 3D port described as a plane normal to a coordinate axis (database units, degrees).
struct Port3DAxisProperties {
    std::array<double, 3> center{0, 0, 0};
    // Extent along x, y and z; 0 along `axis`.
    std::array<double, 3> size{0, 0, 0};
    int64_t axis = 0;
    // Tilt of the input vector from the axis and its azimuth in the plane (other axes in increasing order).
    double angle_theta = 0;
    double angle_phi = 0;
    // Fiber ports: the largest distance along the input vector between the tilted cross-section plane and
    // the axis-aligned plane over the cross-section diagonals; 0 for Gaussian ports.
    int64_t min_extrusion_length = 0;
    char direction = '+';
};

// Normalisation coefficients of a Gaussian port per frequency and its polarization vectors.
struct GaussianFields {
    std::vector<double> electric_coefficients;
    std::vector<double> magnetic_coefficients;
    DoubleVector3 electric{0, 0, 0};
    DoubleVector3 magnetic{0, 0, 0};
};

enum class PortModeKind : int32_t { Gaussian = 0, Fiber = 1 };

// The mode description of a 3D port. A port owns its mode; modes share their structures and media.
class PortMode {
public:
    PortModeKind kind;

    explicit PortMode(PortModeKind mode_kind) : kind(mode_kind) {}
    virtual ~PortMode() = default;

    virtual std::shared_ptr<PortMode> copy(DeepCopyMap& map, const GeometryContext& context) const = 0;
    // The mode seen from the opposite propagation direction; null, with the error reported, when it cannot
    // be built.
    virtual std::shared_ptr<PortMode> inverted(const GeometryContext& context, ErrorHandler& error) const = 0;
    virtual uint32_t num_modes() const = 0;
    virtual uint32_t added_solver_modes() const = 0;
    // The mode's fields as "name=value" pairs.
    virtual std::string print() const = 0;

    // The kind byte and the mode's body; the reader reports an unknown kind.
    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<PortMode>& mode,
                          ErrorHandler& error);
    static std::shared_ptr<PortMode> read_lmx(LmxStream& stream, ErrorHandler& error);

protected:
    PortMode(const PortMode&) = default;
    PortMode& operator=(const PortMode&) = default;
};

// A Gaussian beam: waist radius and signed waist position (database units), polarization angle (degrees)
// and the relative field magnitude bounding the port plane.
class GaussianMode : public PortMode {
public:
    double waist_radius = 0.0;
    double waist_position = 0.0;
    double polarization_angle = 0.0;
    double field_tolerance = 0.0;

    GaussianMode(double mode_waist_radius, double mode_waist_position, double mode_polarization_angle,
                 double mode_field_tolerance)
        : PortMode(PortModeKind::Gaussian),
          waist_radius(mode_waist_radius),
          waist_position(mode_waist_position),
          polarization_angle(mode_polarization_angle),
          field_tolerance(mode_field_tolerance) {}
    GaussianMode(const GaussianMode&) = default;

    std::shared_ptr<PortMode> copy(DeepCopyMap& map, const GeometryContext& context) const override;
    std::shared_ptr<PortMode> inverted(const GeometryContext& context, ErrorHandler& error) const override;
    uint32_t num_modes() const override { return 1; }
    uint32_t added_solver_modes() const override { return 0; }
    std::string print() const override;

    // The waist position for a signed distance of the waist from the centre along the dominant axis of the
    // input vector (ties to the lower axis), and that distance for the stored position: the same value,
    // negated when that axis points forwards (database units).
    static double position_for_distance(double distance, const DoubleVector3& input_vector);
    double waist_distance(const DoubleVector3& input_vector) const {
        return position_for_distance(waist_position, input_vector);
    }
    // Scalar beam amplitude at transverse distance r from the beam axis and axial position z from the port
    // centre (database units), for a frequency (Hz) and a relative permittivity, both positive.
    std::complex<double> field(double r, double z, double frequency, double permittivity) const;
    // Extents of the port plane along its two in-plane axes: the largest over the frequencies of the footprint
    // where the field falls to the tolerance. Angles in degrees.
    std::array<double, 2> port_size(const std::vector<double>& frequencies, const std::vector<double>& permittivities,
                                    double angle_theta, double angle_phi) const;
};

struct CrossSectionItem {
    std::shared_ptr<Structure> structure;
    std::shared_ptr<Medium> medium;
};

// The mode of a waveguide extruded from a planar cross-section (drawn in a plane centred on the port).
class FiberMode : public PortMode {
public:
    std::vector<CrossSectionItem> cross_section;
    IntPoint size{0, 0};
    IntPoint extrusion_limits{0, 0};
    double target_neff = 0.0;
    uint32_t mode_count = 1;
    uint32_t solver_mode_count = 0;
    Polarization polarization = Polarization::None;

    FiberMode() : PortMode(PortModeKind::Fiber) {}
    // Copies every value and shares the structure and medium of every item.
    FiberMode(const FiberMode&) = default;

    std::shared_ptr<PortMode> copy(DeepCopyMap& map, const GeometryContext& context) const override;
    // Structures copied and mirrored in x (x -> -x); media shared. Null when a mirror image is beyond the
    // coordinate range.
    std::shared_ptr<PortMode> inverted(const GeometryContext& context, ErrorHandler& error) const override;
    uint32_t num_modes() const override { return mode_count; }
    uint32_t added_solver_modes() const override { return solver_mode_count; }
    std::string print() const override;

    // The size rectangle projected along the input vector onto the plane normal to `axis` (extents in x, y
    // and z, 0 along the axis) and the minimal extrusion length.
    std::array<double, 3> port_size(const DoubleVector3& input_vector, int axis, int64_t& min_extrusion_length) const;
};

// A fiber mode with an empty cross-section.
std::shared_ptr<FiberMode> make_fiber_mode(const IntPoint& size, const IntPoint& extrusion_limits, double target_neff,
                                           uint32_t num_modes, uint32_t added_solver_modes, Polarization polarization);

// Matching ignores the Gaussian field tolerance and the fiber extrusion limits; equality does not.
// False, with the error reported, when cross-section media cannot be compared.
bool port_modes_match(const PortMode& a, const PortMode& b, ErrorHandler& error);
bool port_modes_equal(const PortMode& a, const PortMode& b, ErrorHandler& error);

// Each coordinate snapped to the step (nearest multiple, halves up).
IntPoint3 snap_point3(const IntPoint3& point, int64_t step);
// The vector divided by its length; unchanged when the length is below 1e-16.
DoubleVector3 normalized3(const DoubleVector3& vector);

// A port off the layout plane: a point in space, the direction in which a beam enters the component and
// the beam's mode. The kind (FiberPort or GaussianPort) follows the mode.
class Port3D : public BaseType {
public:
    IntPoint3 center{0, 0, 0};
    DoubleVector3 input_vector{0, 0, 1};
    std::shared_ptr<PortMode> mode;

    // The centre snapped to half the grid, the vector normalised.
    Port3D(const IntPoint3& port_center, const DoubleVector3& port_input_vector, std::shared_ptr<PortMode> port_mode,
           const GeometryContext& context);
    // Centre and vector as they are; a mode of its own with the same values and shared items.
    Port3D(const Port3D& other);
    ~Port3D() override;

    // The copy made for this port in the copy operation, or a new one with its mode copied through the map.
    std::shared_ptr<Port3D> copy(DeepCopyMap& map, const GeometryContext& context) const;
    // Centre (x, y) placed, vector (x, y) turned and mirrored; z, snapping and length untouched.
    void transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection);
    std::shared_ptr<Port3D> transformed(const IntPoint& translation, double rotation, double magnification,
                                        bool x_reflection) const;
    // Same centre, opposite direction, the inverted mode; no properties. Null when the mode cannot be inverted.
    std::shared_ptr<Port3D> reversed(const GeometryContext& context, ErrorHandler& error) const;
    uint32_t num_modes() const { return mode->num_modes(); }

    // The port as an axis-aligned plane; the lists (one permittivity per frequency) matter only for
    // Gaussian ports, whose frequencies and permittivities must be positive.
    Port3DAxisProperties axis_aligned_properties(const std::vector<double>& frequencies,
                                                 const std::vector<double>& permittivities) const;
    // The unit vector from which the polarization angle is measured, and the plane's axis.
    DoubleVector3 polarization_reference(int& axis) const;
    // Gaussian ports: the beam amplitudes at the points (database units) for every frequency, written to
    // `amplitudes` (points × frequencies values, point-major), and the normalisation coefficients and
    // polarization vectors.
    GaussianFields gaussian_fields(const std::vector<DoubleVector3>& points, const std::vector<double>& frequencies,
                                   const std::vector<double>& permittivities, std::complex<double>* amplitudes) const;

    // False, with the error reported, when cross-section media cannot be compared; the forms without a
    // collector count such a failure as a mismatch.
    bool matches(const Port3D& other, ErrorHandler& error) const;
    bool matches(const Port3D& other) const;
    bool equals(const Port3D& other, ErrorHandler& error) const;
    bool operator==(const Port3D& other) const;
    bool operator!=(const Port3D& other) const { return !(*this == other); }
    // This port matches the other one reversed; false when the other port's mode cannot be inverted.
    bool is_connected_to(const Port3D& other, const GeometryContext& context, ErrorHandler& error) const;

    std::string str(bool repr) const override;
    // The port symbol, and for an own port with a name its label.
    std::string to_svg(const std::string& name, bool own, const ConfigSettings& settings) const;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Port3D>& port,
                          ErrorHandler& error);
    // The centre is placed on half the stream's grid.
    static std::shared_ptr<Port3D> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<Port3D>& port, ErrorHandler& error);
    // Reports a record of another type; missing keys and wrongly typed values throw the JSON library's
    // exceptions.
    static std::shared_ptr<Port3D> from_json(const nlohmann::json& json, const GeometryContext& context,
                                             ErrorHandler& error);
};

std::shared_ptr<Port3D> make_shared_port3d_copy(const Port3D& port);

}  // namespace lumo
