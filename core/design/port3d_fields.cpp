// Axis-aligned planes of 3D ports, the Gaussian beam and its polarization and normalisation.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "design/port3d.h"

namespace lumo {

namespace {

// Turns the direction and mode of a 3D port into an axis-aligned plane and evaluates the Gaussian
// beam passing through it. The dominant axis and tilt angles come first and are handed to the
// mode's port_size, which gives the extents. The polarization reference reuses that plane for its
// axis and tilt, and the field evaluation derives its polarization vectors from the reference.
// Sizing and evaluation share one set of beam constants per frequency.
constexpr double TOLERANCE = 1e-16;
constexpr double GROWTH = 1.2;
// Radians times this give degrees; degrees divided by it give radians.
constexpr double DEGREES = 180.0 / std::numbers::pi;

double component(const DoubleVector3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

double dot(const DoubleVector3& a, const DoubleVector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

DoubleVector3 scaled(const DoubleVector3& v, double s) { return {v.x * s, v.y * s, v.z * s}; }

DoubleVector3 cross(const DoubleVector3& a, const DoubleVector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The constants of the beam at one frequency and permittivity.
struct Beam {
    double k;
    // Distance from the waist at which the beam radius has grown by sqrt(2). For 2e14 Hz,
    // permittivity 1 and a waist radius of 10000, k is about 4.19e-5 and this is about 2096. It
    // must not be 0, since the phase and spread divide by it.
    double rayleigh;
    double rayleigh2;
    // Cancels the other arctangent in field() at the port centre, where delta is -waist_position,
    // so the phase there is 0.
    double waist_phase;

    Beam(const GaussianMode& mode, double frequency, double permittivity) {
        k = 2 * std::numbers::pi * frequency * std::sqrt(permittivity) / PORT3D_C0;
        rayleigh = k * mode.waist_radius * mode.waist_radius / 2;
        rayleigh2 = rayleigh * rayleigh;
        waist_phase = std::atan(mode.waist_position / rayleigh);
    }

    std::complex<double> field(const GaussianMode& mode, double r, double z) const {
        const double delta = z - mode.waist_position;
        // Squared growth of the beam radius: 1 at the waist, 2 at one Rayleigh distance, where the
        // amplitude on the axis is 1/sqrt(2).
        const double spread = 1 + delta * delta / rayleigh2;
        const double r2 = r * r;
        const double w2 = mode.waist_radius * mode.waist_radius * spread;
        // The curvature term is written without a radius of curvature, which would be infinite at
        // the waist (delta = 0).
        const double phase = k * (z + r2 * delta / (2 * (delta * delta + rayleigh2))) -
                             (waist_phase + std::atan(delta / rayleigh));
        return std::polar(std::exp(-r2 / w2) / std::sqrt(spread), phase);
    }
};

}  // namespace

// The axis choice must stay the same as in axis_aligned_properties. Negating twice restores the
// value, so one function converts both ways: along (0, 0, 1) 500 becomes -500, along (0, 0, -1) it
// stays 500.
double GaussianMode::position_for_distance(double distance, const DoubleVector3& v) {
    int axis = std::fabs(v.y) > std::fabs(v.x) ? 1 : 0;
    if (std::fabs(v.z) > std::max(std::fabs(v.x), std::fabs(v.y))) axis = 2;
    return (axis == 0 ? v.x : axis == 1 ? v.y : v.z) > 0 ? -distance : distance;
}

std::complex<double> GaussianMode::field(double r, double z, double frequency, double permittivity) const {
    return Beam(*this, frequency, permittivity).field(*this, r, z);
}

std::array<double, 2> GaussianMode::port_size(const std::vector<double>& frequencies,
                                              const std::vector<double>& permittivities, double angle_theta,
                                              double angle_phi) const {
    std::array<double, 2> result{0, 0};
    const double tilt = std::tan(angle_theta / DEGREES);
    const double kappa = 1 / std::sqrt(1 + tilt * tilt);
    const double s_phi = 2 * std::fabs(std::sin(angle_phi / DEGREES));
    const double c_phi = 2 * std::fabs(std::cos(angle_phi / DEGREES));
    // The field falls to the tolerance at this many beam radii from the axis, so the tolerance
    // must lie between 0 and 1; above 1 the result is NaN.
    const double decay = std::sqrt(-std::log(field_tolerance));
    for (std::size_t i = 0; i < frequencies.size(); i++) {
        const Beam beam(*this, frequencies[i], i < permittivities.size() ? permittivities[i] : 1.0);
        const double ratio = waist_position / beam.rayleigh;
        const double t = waist_radius * std::sqrt(1 + ratio * ratio) * decay;
        double v = t;
        if (tilt > TOLERANCE) {
            // Walk out along the steepest tilt until the field on the tilted plane falls to the tolerance.
            const double limit = field_tolerance * std::abs(beam.field(*this, 0, 0));
            // A point at distance v along the tilted plane lies v cos(theta) off the beam axis and
            // v sin(theta) along it; kappa is the cosine. Scaling x, y and v together keeps the
            // point on the plane.
            double x = t * kappa, y = x * tilt;
            // x grows past any finite value within a few thousand steps; the field there is NaN.
            while (x > 0 && std::abs(beam.field(*this, x, y)) > limit) {
                x *= GROWTH;
                y *= GROWTH;
                v *= GROWTH;
            }
        }
        // t and v are half extents across and along the tilt; the factor 2 is in s_phi and c_phi.
        // At azimuth 0 the size is 2v by 2t.
        result[0] = std::max(result[0], t * s_phi + v * c_phi);
        result[1] = std::max(result[1], v * s_phi + t * c_phi);
    }
    return result;
}

std::array<double, 3> FiberMode::port_size(const DoubleVector3& v, int axis, int64_t& min_extrusion_length) const {
    // The cross-section frame: rotation about x by theta, then about z by phi.
    const double theta = std::acos(v.z), phi = std::atan2(v.x, -v.y);
    const DoubleVector3 ex{std::cos(phi), std::sin(phi), 0};
    const DoubleVector3 ey{-std::sin(phi) * std::cos(theta), std::cos(phi) * std::cos(theta), std::sin(theta)};
    const double sx = double(size.x), sy = double(size.y);
    // Full diagonals of the size rectangle, so the projections below are full extents and need no
    // doubling.
    const DoubleVector3 p = scaled(ex, sx) - scaled(ey, sy);
    const DoubleVector3 q = scaled(ex, sx) + scaled(ey, sy);
    const double va = component(v, axis);
    // Distance to travel along v to bring each diagonal's end onto the plane. The dominant axis
    // keeps va away from 0. For v = (0.5, 0, 0.866) and size.y = 200 the x extent becomes 231 and
    // the minimal extrusion 115.
    const double pa = component(p, axis) / va, qa = component(q, axis) / va;
    min_extrusion_length = std::llround(std::max(std::fabs(qa), std::fabs(pa)));
    const DoubleVector3 p1 = p - scaled(v, pa);
    const DoubleVector3 q1 = q - scaled(v, qa);
    std::array<double, 3> result;
    for (int k = 0; k < 3; k++) result[k] = std::max(std::fabs(component(p1, k)), std::fabs(component(q1, k)));
    result[axis] = 0;
    return result;
}

Port3DAxisProperties Port3D::axis_aligned_properties(const std::vector<double>& frequencies,
                                                     const std::vector<double>& permittivities) const {
    Port3DAxisProperties p;
    p.center = {double(center.x), double(center.y), double(center.z)};
    const DoubleVector3& v = input_vector;
    int axis = std::fabs(v.y) > std::fabs(v.x) ? 1 : 0;
    if (std::fabs(v.z) > std::max(std::fabs(v.x), std::fabs(v.y))) axis = 2;
    p.axis = axis;
    const double along = component(v, axis);
    p.direction = along > 0 ? '+' : '-';
    // The other two axes in increasing order.
    const int first = axis == 0 ? 1 : 0, second = axis == 2 ? 1 : 2;
    const double a = component(v, first), b = component(v, second);
    if (std::sqrt(a * a + b * b) >= TOLERANCE) {
        p.angle_theta = std::acos(std::fabs(along)) * DEGREES;
        // For a backward vector the half turn gives the azimuth of the reversed vector. The sum is
        // not wrapped, so it can reach 360.
        p.angle_phi = std::atan2(b, a) * DEGREES + (along < 0 ? 180.0 : 0.0);
    }
    if (mode->kind == PortModeKind::Gaussian) {
        const auto& gaussian = static_cast<const GaussianMode&>(*mode);
        const std::array<double, 2> extents =
            gaussian.port_size(frequencies, permittivities, p.angle_theta, p.angle_phi);
        // The first extent lies along the azimuth's reference axis (the first in-plane axis).
        p.size[axis] = 0;
        p.size[first] = extents[0];
        p.size[second] = extents[1];
    } else {
        p.size = static_cast<const FiberMode&>(*mode).port_size(v, axis, p.min_extrusion_length);
    }
    return p;
}

DoubleVector3 Port3D::polarization_reference(int& axis) const {
    // Empty lists are enough here: only the axis and the tilt are read, and neither depends on
    // frequency.
    const Port3DAxisProperties p = axis_aligned_properties({}, {});
    axis = int(p.axis);
    if (p.angle_theta == 0) return axis == 0 ? DoubleVector3{0, 1, 0} : DoubleVector3{1, 0, 0};
    const DoubleVector3 e{axis == 0 ? 1.0 : 0.0, axis == 1 ? 1.0 : 0.0, axis == 2 ? 1.0 : 0.0};
    // The plane's axis with its part along the beam removed; for v = (0.5, 0, 0.866) this
    // normalises to (-0.866, 0, 0.5). Without a tilt nothing would remain to normalise, hence the
    // early return.
    const DoubleVector3 r = e - scaled(input_vector, dot(e, input_vector));
    return scaled(r, 1 / std::sqrt(dot(r, r)));
}

GaussianFields Port3D::gaussian_fields(const std::vector<DoubleVector3>& points, const std::vector<double>& frequencies,
                                       const std::vector<double>& permittivities,
                                       std::complex<double>* amplitudes) const {
    // The cast is unchecked: callers must make sure the mode is Gaussian.
    const auto& gaussian = static_cast<const GaussianMode&>(*mode);
    GaussianFields result;
    int axis = 0;
    const DoubleVector3 reference = polarization_reference(axis);
    const DoubleVector3 v = normalized3(input_vector);
    result.electric = reference;
    if (gaussian.polarization_angle != 0) {
        // Rodrigues' rotation about v (right-hand rule).
        const double angle = gaussian.polarization_angle / DEGREES;
        const double c = std::cos(angle), s = std::sin(angle);
        result.electric = scaled(reference, c) + scaled(cross(v, reference), s) + scaled(v, dot(v, reference) * (1 - c));
    }
    result.magnetic = cross(input_vector, result.electric);

    const std::size_t count = frequencies.size();
    const double waist = gaussian.waist_radius / double(DATABASE_UNIT);
    std::vector<Beam> beams;
    beams.reserve(count);
    result.electric_coefficients.reserve(count);
    result.magnetic_coefficients.reserve(count);
    for (std::size_t j = 0; j < count; j++) {
        const double permittivity = j < permittivities.size() ? permittivities[j] : 1.0;
        const double eta = PORT3D_ETA0 / std::sqrt(permittivity);
        // Peak electric field of a beam carrying unit power, from P = pi w² E² / (4 eta) with P =
        // 1.
        const double e = 2 * std::sqrt(eta / std::numbers::pi) / waist;
        result.electric_coefficients.push_back(e);
        result.magnetic_coefficients.push_back(e / eta);
        beams.emplace_back(gaussian, frequencies[j], permittivity);
    }

    const DoubleVector3 origin{double(center.x), double(center.y), double(center.z)};
    std::complex<double>* out = amplitudes;
    for (const DoubleVector3& point : points) {
        const DoubleVector3 d = point - origin;
        const double z = dot(d, input_vector);
        // Rounding can make the difference slightly negative for points on the beam axis; the
        // clamp keeps the root from becoming NaN.
        const double r = std::sqrt(std::max(dot(d, d) - z * z, 0.0));
        // The amplitude of point i at frequency j lands at i * count + j.
        for (const Beam& beam : beams) *out++ = beam.field(gaussian, r, z);
    }
    return result;
}

}  // namespace lumo
