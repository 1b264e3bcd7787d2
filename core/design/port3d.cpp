/*
 * Implements ports in space, each with a centre, a unit input vector and a Gaussian or fibre mode,
 * along with the copying, inverting and comparing of those modes. The kind of the mode decides the
 * casts, the type id of the port and the fields that are compared. Connection is not tested
 * directly: the other port is reversed, which inverts its mode, and the result is matched against
 * this one. Comparison comes in two strengths, a match that skips some settings and a full
 * equality.
 */
#include "design/port3d.h"

#include <cmath>
#include <sstream>

#include "base/deep_copy.h"
#include "base/number_format.h"
#include "geometry/structure.h"
#include "geometry/transform.h"

namespace lumo {

namespace {

constexpr double TOLERANCE = 1e-16;

bool close(double a, double b) { return std::fabs(a - b) < TOLERANCE; }

// Anything that is not Gaussian is cast to FiberMode, so a further kind would need its own branch
// here and in modes_compare.
std::shared_ptr<PortMode> clone_mode(const PortMode& mode) {
    if (mode.kind == PortModeKind::Gaussian)
        return std::make_shared<GaussianMode>(static_cast<const GaussianMode&>(mode));
    return std::make_shared<FiberMode>(static_cast<const FiberMode&>(mode));
}

// A missing mode counts as Gaussian, the same choice str() makes for the name.
ObjectTypeId port_type(const std::shared_ptr<PortMode>& mode) {
    return mode && mode->kind == PortModeKind::Fiber ? FiberPortType : GaussianPortType;
}

bool gaussian_modes_match(const GaussianMode& a, const GaussianMode& b) {
    return close(a.waist_radius, b.waist_radius) && close(a.waist_position, b.waist_position) &&
           equal_modulo(a.polarization_angle, b.polarization_angle, 360.0);
}

// With equal false, differing extrusion limits are accepted. Cross-section items are compared by
// index, so the same items in another order count as different.
bool fiber_modes_compare(const FiberMode& a, const FiberMode& b, bool equal, ErrorHandler& error) {
    if (a.cross_section.size() != b.cross_section.size()) return false;
    if (&a != &b) {
        if (a.size != b.size) return false;
        if (equal && a.extrusion_limits != b.extrusion_limits) return false;
    }
    if (a.mode_count != b.mode_count || a.solver_mode_count != b.solver_mode_count ||
        a.polarization != b.polarization || !close(a.target_neff, b.target_neff))
        return false;
    for (std::size_t i = 0; i < a.cross_section.size(); i++) {
        const CrossSectionItem& x = a.cross_section[i];
        const CrossSectionItem& y = b.cross_section[i];
        // Identical pointers settle the question first, two empty ones included; otherwise both
        // must be present to be compared by content. The medium below follows the same pattern.
        if (x.structure != y.structure && !(x.structure && y.structure && *x.structure == *y.structure)) return false;
        if (x.medium != y.medium && !(x.medium && y.medium && x.medium->equals(*y.medium, error))) return false;
    }
    return true;
}

bool modes_compare(const PortMode& a, const PortMode& b, bool equal, ErrorHandler& error) {
    // Checking the kinds first is what makes the static casts below valid.
    if (a.kind != b.kind) return false;
    if (a.kind == PortModeKind::Gaussian) {
        const auto& x = static_cast<const GaussianMode&>(a);
        const auto& y = static_cast<const GaussianMode&>(b);
        return gaussian_modes_match(x, y) && (!equal || close(x.field_tolerance, y.field_tolerance));
    }
    return fiber_modes_compare(static_cast<const FiberMode&>(a), static_cast<const FiberMode&>(b), equal, error);
}

// Equal centres and input vectors closer than the tolerance.
bool same_placement(const Port3D& a, const Port3D& b) {
    if (a.center != b.center) return false;
    const double dx = a.input_vector.x - b.input_vector.x, dy = a.input_vector.y - b.input_vector.y,
                 dz = a.input_vector.z - b.input_vector.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz) < TOLERANCE;
}

DoubleVector3 user_point(const IntPoint3& p) { return {from_database(p.x), from_database(p.y), from_database(p.z)}; }

}  // namespace

std::shared_ptr<PortMode> GaussianMode::copy(DeepCopyMap&, const GeometryContext&) const {
    return std::make_shared<GaussianMode>(*this);
}

// Seen from the opposite direction, the waist lies on the other side of the centre and the
// polarization angle turns the other way: 2000 and 30 become -2000 and -30. Inverting twice
// restores the mode.
std::shared_ptr<PortMode> GaussianMode::inverted(const GeometryContext&, ErrorHandler&) const {
    return std::make_shared<GaussianMode>(waist_radius, -waist_position, -polarization_angle, field_tolerance);
}

std::string GaussianMode::print() const {
    std::ostringstream out;
    out << "waist_radius=" << waist_radius / DATABASE_UNIT << ", waist_position=" << waist_position / DATABASE_UNIT
        << ", polarization_angle=" << polarization_angle << ", field_tolerance=" << field_tolerance;
    return out.str();
}

std::shared_ptr<PortMode> FiberMode::copy(DeepCopyMap& map, const GeometryContext& context) const {
    auto result = std::make_shared<FiberMode>(*this);
    // Only the structures are replaced by copies made through the map; media stay as the copy
    // constructor leaves them.
    for (CrossSectionItem& item : result->cross_section)
        if (item.structure) item.structure = Structure::copy(item.structure, map, context);
    return result;
}

std::shared_ptr<PortMode> FiberMode::inverted(const GeometryContext& context, ErrorHandler& error) const {
    auto result = std::make_shared<FiberMode>(*this);
    DeepCopyMap map;
    for (CrossSectionItem& item : result->cross_section) {
        if (!item.structure) continue;
        // mirror() changes a structure in place, so it works on a copy and this mode keeps its own
        // geometry.
        item.structure = Structure::copy(item.structure, map, context);
        // A separate handler shows whether this one mirror failed, whatever the caller's handler
        // already holds. Warnings are passed on before the check, so they reach the caller even
        // when the mirror fails.
        ErrorHandler local;
        item.structure->mirror({0, 1}, {0, 0}, context, local);
        for (std::string& text : local.warnings) error.report(1, text);
        if (!local.ok()) {
            error.set_error(local.message);
            return nullptr;
        }
    }
    return result;
}

std::string FiberMode::print() const {
    std::ostringstream out;
    out << "size=(" << from_database(size.x) << ", " << from_database(size.y) << "), extrusion_limits=("
        << from_database(extrusion_limits.x) << ", " << from_database(extrusion_limits.y) << "), cross_section=[";
    for (std::size_t i = 0; i < cross_section.size(); i++) {
        if (i > 0) out << ", ";
        const CrossSectionItem& item = cross_section[i];
        out << '(' << (item.structure ? item.structure->str(true) : std::string("None")) << ", "
            << (item.medium ? item.medium->str(true) : std::string("None")) << ')';
    }
    out << "], num_modes=" << mode_count << ", added_solver_modes=" << solver_mode_count
        << ", target_neff=" << target_neff << ", polarization=\"";
    print_polarization(out, polarization);
    out << '"';
    return out.str();
}

std::shared_ptr<FiberMode> make_fiber_mode(const IntPoint& size, const IntPoint& extrusion_limits, double target_neff,
                                           uint32_t num_modes, uint32_t added_solver_modes, Polarization polarization) {
    auto mode = std::make_shared<FiberMode>();
    mode->size = size;
    mode->extrusion_limits = extrusion_limits;
    mode->target_neff = target_neff;
    mode->mode_count = num_modes;
    mode->solver_mode_count = added_solver_modes;
    mode->polarization = polarization;
    return mode;
}

// Ignores the field tolerance of Gaussian modes and the extrusion limits of fibre modes, which
// port_modes_equal also requires to agree.
bool port_modes_match(const PortMode& a, const PortMode& b, ErrorHandler& error) {
    return modes_compare(a, b, false, error);
}

bool port_modes_equal(const PortMode& a, const PortMode& b, ErrorHandler& error) {
    return modes_compare(a, b, true, error);
}

IntPoint3 snap_point3(const IntPoint3& point, int64_t step) {
    return {snap_coordinate(point.x, step), snap_coordinate(point.y, step), snap_coordinate(point.z, step)};
}

DoubleVector3 normalized3(const DoubleVector3& vector) {
    const double length = std::sqrt(vector.x * vector.x + vector.y * vector.y + vector.z * vector.z);
    // Written as a negation so that a NaN length is caught too. A zero vector comes back unchanged
    // instead of being divided by zero, while (3, 0, 4) becomes (0.6, 0, 0.8).
    if (!(length >= TOLERANCE)) return vector;
    return {vector.x / length, vector.y / length, vector.z / length};
}

// The base is initialised first, so port_type reads port_mode before it is moved into the member.
// The centre snaps to half the grid in all three coordinates, whatever the direction.
Port3D::Port3D(const IntPoint3& port_center, const DoubleVector3& port_input_vector,
               std::shared_ptr<PortMode> port_mode, const GeometryContext& context)
    : BaseType(port_type(port_mode)),
      center(snap_point3(port_center, context.grid / 2)),
      input_vector(normalized3(port_input_vector)),
      mode(std::move(port_mode)) {}

// Clones the mode, so replacing a field of it in one port does not affect the other; a copied
// Port, by contrast, shares its spec.
Port3D::Port3D(const Port3D& other)
    : BaseType(other), center(other.center), input_vector(other.input_vector),
      mode(other.mode ? clone_mode(*other.mode) : nullptr) {}

Port3D::~Port3D() = default;

std::shared_ptr<Port3D> Port3D::copy(DeepCopyMap& map, const GeometryContext& context) const {
    if (auto found = map.find<Port3D>(this)) return found;
    // A mode must be present here, while the copy constructor also accepts a port without one.
    auto result = std::make_shared<Port3D>(center, input_vector, mode->copy(map, context), context);
    map.record(this, result);
    result->copy_properties(*this);
    return result;
}

// Placement is planar, so the z parts of the centre and the vector stay. The vector gets no
// translation and a magnification of 1, which keeps its length: (1, 0, 0) rotated by 90 becomes
// (0, 1, 0).
void Port3D::transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection) {
    const IntPoint planar = transform_point({center.x, center.y}, translation, rotation, magnification, x_reflection);
    center.x = planar.x;
    center.y = planar.y;
    const DoublePoint direction =
        transform_double_point({input_vector.x, input_vector.y}, {0, 0}, rotation, 1.0, x_reflection);
    input_vector.x = direction.x;
    input_vector.y = direction.y;
}

std::shared_ptr<Port3D> Port3D::transformed(const IntPoint& translation, double rotation, double magnification,
                                            bool x_reflection) const {
    auto result = std::make_shared<Port3D>(*this);
    result->transform(translation, rotation, magnification, x_reflection);
    return result;
}

// Returns null when there is no mode or when its inversion fails, so callers test the result. The
// new port is built from its parts and does not take over the properties of this one.
std::shared_ptr<Port3D> Port3D::reversed(const GeometryContext& context, ErrorHandler& error) const {
    if (!mode) return nullptr;
    std::shared_ptr<PortMode> inverse = mode->inverted(context, error);
    if (!inverse) return nullptr;
    return std::make_shared<Port3D>(center, DoubleVector3{-input_vector.x, -input_vector.y, -input_vector.z},
                                    std::move(inverse), context);
}

// The identity test comes before the mode test, so a port without a mode matches only itself.
bool Port3D::matches(const Port3D& other, ErrorHandler& error) const {
    return this == &other ||
           (mode && other.mode && same_placement(*this, other) && port_modes_match(*mode, *other.mode, error));
}

bool Port3D::matches(const Port3D& other) const {
    // No error channel here: parts that cannot be compared count as unequal.
    ErrorHandler error;
    return matches(other, error);
}

bool Port3D::equals(const Port3D& other, ErrorHandler& error) const {
    return this == &other ||
           (mode && other.mode && same_placement(*this, other) && port_modes_equal(*mode, *other.mode, error));
}

bool Port3D::operator==(const Port3D& other) const {
    // operator== has no error channel: parts that cannot be compared count as unequal.
    ErrorHandler error;
    return equals(other, error);
}

bool Port3D::is_connected_to(const Port3D& other, const GeometryContext& context, ErrorHandler& error) const {
    const std::shared_ptr<Port3D> reversal = other.reversed(context, error);
    // Example: another port at the same centre with vector (0, 0, -1) and waist position -2000
    // reverses to (0, 0, 1) and 2000, which this port must then have. A failed reversal counts as
    // not connected.
    return reversal && matches(*reversal);
}

// The repr form adds the vector and the field list from the mode's print(), which comes without
// brackets and is enclosed here.
std::string Port3D::str(bool repr) const {
    std::ostringstream out;
    out << (mode && mode->kind == PortModeKind::Fiber ? "FiberPort" : "GaussianPort");
    if (repr) {
        out << '(';
        write_vector3(out, user_point(center));
        out << ", ";
        write_vector3(out, input_vector);
        out << ", " << (mode ? mode->print() : std::string()) << ')';
    } else {
        out << " at ";
        write_vector3(out, user_point(center));
    }
    return out.str();
}

// The result owns a separate mode, because the copy constructor clones it.
std::shared_ptr<Port3D> make_shared_port3d_copy(const Port3D& port) { return std::make_shared<Port3D>(port); }

}  // namespace lumo
