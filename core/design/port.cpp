/*
 * Implements planar ports: placing them on the grid, moving them, comparing them and deriving
 * geometry from them. The input direction decides how the centre snaps, where profile offsets
 * point and which axis an export plane takes. The inverted flag travels with it: mirroring and
 * reversing toggle the flag, and the comparison methods use it to choose between a spec and its
 * inverted form. Ports share their PortSpec through a pointer, and only copy() gives the new port
 * a copied one.
 */
#include "design/port.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>

#include "base/content_key.h"
#include "base/deep_copy.h"
#include "base/number_format.h"
#include "design/terminal.h"
#include "geometry/path.h"
#include "geometry/rectangle.h"
#include "geometry/transform.h"
#include "technology/port_spec.h"

namespace lumo {

namespace {

// Absolute rather than relative: neighbouring doubles just below 360 are about 5.7e-14 apart, so a
// remainder of degrees has to come out practically exact.
constexpr double TOLERANCE = 1e-16;

// fmod(|a|, period) within the tolerance of 0 or of the period.
bool multiple_of(double a, double period) {
    const double r = std::fmod(std::fabs(a), period);
    return r < TOLERANCE || period - r < TOLERANCE;
}

bool same_direction(double a, double b) { return equal_modulo(a, b, 360.0); }
bool opposite_direction(double a, double b) { return multiple_of(a - 180.0 - b, 360.0); }

// Rounded to nearest, halves away from zero, clamped to the 64-bit range.
int64_t round_length(double value) {
    // NaN fails both comparisons below and would reach llround, whose result is then unspecified.
    if (std::isnan(value)) return 0;
    // As a double the literal rounds to 2^63, one more than int64_t holds, so equality has to
    // clamp as well.
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return std::llround(value);
}

int64_t negated(int64_t value) {
    return value == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -value;
}

bool profiles_match(const std::shared_ptr<PortSpec>& spec, const PortSpec& other) {
    return spec->profile_matches(std::make_shared<PortSpec>(other.inverted()));
}

}  // namespace

Port::Port(const IntPoint& port_center, double port_input_direction, int64_t port_bend_radius,
           std::shared_ptr<PortSpec> port_spec, bool port_extended, bool port_inverted, const GeometryContext& context)
    : BaseType(PortType),
      input_direction(port_input_direction),
      bend_radius(port_bend_radius),
      spec(std::move(port_spec)),
      extended(port_extended),
      inverted(port_inverted) {
    // Runs in the body because snapping reads input_direction, which has to be initialised first.
    set_center(port_center, context);
}

Port::Port(Port&& other) noexcept
    : BaseType(PortType),
      center(other.center),
      input_direction(other.input_direction),
      bend_radius(other.bend_radius),
      spec(std::move(other.spec)),
      extended(other.extended),
      inverted(other.inverted) {
    BaseType::swap(other);
}

Port::~Port() = default;

void Port::swap(Port& other) noexcept {
    BaseType::swap(other);
    std::swap(center, other.center);
    std::swap(input_direction, other.input_direction);
    std::swap(bend_radius, other.bend_radius);
    spec.swap(other.spec);
    std::swap(extended, other.extended);
    std::swap(inverted, other.inverted);
}

bool Port::is_electrical() const { return spec && spec->is_electrical(); }
uint32_t Port::num_modes() const { return spec ? spec->num_modes : 0; }
uint32_t Port::added_solver_modes() const { return spec ? spec->added_solver_modes : 0; }

IntPoint Port::snapped_center(const IntPoint& point, double direction, const GeometryContext& context) {
    const int64_t grid = context.grid;
    const int64_t half = grid / 2;
    // The axis directions themselves are told apart without the remainders.
    const double turn = std::fabs(direction);
    const bool horizontal = turn == 0.0 || turn == 180.0 || turn == 360.0;
    const bool vertical = !horizontal && (turn == 90.0 || turn == 270.0);
    // Directions are not reduced, so 540 misses the exact test above and is recognised here by its
    // zero remainder. With a grid of 10, its x becomes a multiple of 10 and its y a multiple of 5.
    if (horizontal || (!vertical && multiple_of(direction, 180.0)))
        return {snap_coordinate(point.x, grid), snap_coordinate(point.y, half)};
    if (vertical || multiple_of(direction - 90.0, 180.0))
        return {snap_coordinate(point.x, half), snap_coordinate(point.y, grid)};
    return {snap_coordinate(point.x, half), snap_coordinate(point.y, half)};
}

void Port::set_center(const IntPoint& point, const GeometryContext& context) {
    center = snapped_center(point, input_direction, context);
}

std::shared_ptr<Port> Port::copy(DeepCopyMap& map, const GeometryContext& context) const {
    if (auto found = map.find<Port>(this)) return found;
    auto result = std::make_shared<Port>(center, input_direction, bend_radius, spec ? spec->copy(map) : nullptr,
                                         extended, inverted, context);
    // Without this entry, a second reference to the port in the same operation would build another
    // copy.
    map.record(this, result);
    result->copy_properties(*this);
    return result;
}

std::shared_ptr<Port> Port::reversed() const {
    auto result = std::make_shared<Port>(*this);
    // The sum stays unreduced, as comparisons work modulo 360. The centre needs no new snapping,
    // because a half turn keeps horizontal directions horizontal and vertical ones vertical.
    result->input_direction += 180.0;
    result->inverted = !result->inverted;
    return result;
}

std::shared_ptr<Port> Port::transformed(const IntPoint& translation, double rotation, double magnification,
                                        bool x_reflection, const GeometryContext& context) const {
    return std::make_shared<Port>(transformed_port(translation, rotation, magnification, x_reflection, context));
}

// A mirror negates the bend radius and the direction before the rotation is added, and toggles
// inverted. Mirrored, rotated by 90 and magnified by 2, a port with direction 30 and radius 5000
// gets direction 60 and radius -10000.
Port Port::transformed_port(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                            const GeometryContext& context) const {
    const int64_t radius = round_length(double(x_reflection ? negated(bend_radius) : bend_radius) * magnification);
    const double direction = rotation + (x_reflection ? -input_direction : input_direction);
    const IntPoint placed = transform_point(center, translation, rotation, magnification, x_reflection);
    return Port(placed, direction, radius, spec, extended, inverted != x_reflection, context);
}

void Port::transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                     const GeometryContext& context) {
    // The mirror must come before the rotation: with a rotation of 90, direction 30 becomes -30
    // and then 60, while the other order would give -120.
    if (x_reflection) {
        inverted = !inverted;
        input_direction = -input_direction;
        bend_radius = negated(bend_radius);
    }
    // Scaled like transformed(), so a port placed either way is the same port.
    bend_radius = round_length(double(bend_radius) * magnification);
    input_direction += rotation;
    // Comes last, because snapping depends on the direction just updated.
    set_center(transform_point(center, translation, rotation, magnification, x_reflection), context);
}

// Equal flags or a symmetric spec allow a direct profile comparison; differing flags call for the
// inverted form. Both ports need a spec once the tests of place, kind and direction have passed.
bool Port::matches(const Port& other) const {
    if (this != &other && center != other.center) return false;
    if (is_electrical() != other.is_electrical() || !same_direction(input_direction, other.input_direction))
        return false;
    if ((inverted == other.inverted || spec->symmetric()) && spec->profile_matches(other.spec)) return true;
    if (inverted != other.inverted) return profiles_match(spec, *other.spec);
    return false;
}

// The flag rule is the reverse of the one in matches(): facing ports see the cross-section from
// opposite sides, so differing flags mean the same orientation. A port and its reversed() copy
// differ in the flag, so their profiles are compared directly.
bool Port::is_connected_to(const Port& other) const {
    if (this != &other && center != other.center) return false;
    if (is_electrical() != other.is_electrical() || !opposite_direction(input_direction, other.input_direction))
        return false;
    if ((inverted != other.inverted || spec->symmetric()) && spec->profile_matches(other.spec)) return true;
    if (inverted == other.inverted) return profiles_match(spec, *other.spec);
    return false;
}

bool Port::can_connect_to(const Port& other) const {
    if (is_electrical() != other.is_electrical()) return false;
    if (inverted == other.inverted) return profiles_match(spec, *other.spec);
    return spec->profile_matches(other.spec);
}

// Stricter than matches(): bend radius, extended and inverted have to agree too, and specs are
// compared with their own equality. Two missing specs are equal; properties play no part.
bool Port::operator==(const Port& other) const {
    if (this == &other) return true;
    if (center != other.center || bend_radius != other.bend_radius || extended != other.extended ||
        inverted != other.inverted || !same_direction(input_direction, other.input_direction))
        return false;
    if (spec == other.spec) return true;
    return spec && other.spec && *spec == *other.spec;
}

std::shared_ptr<Terminal> Port::terminal(const std::string& name, const GeometryContext& context,
                                         ErrorHandler& error) const {
    if (!spec) return nullptr;
    auto it = spec->path_profiles.find(name);
    if (it == spec->path_profiles.end()) return nullptr;
    const PathProfile& profile = it->second;
    // The segment is built as if power entered along +x, then turned by the input direction and
    // moved to the centre. With direction 180, an offset of 200 ends 200 below the centre, or 200
    // above it if the port is inverted.
    const int64_t offset = inverted ? negated(profile.offset) : profile.offset;
    const int64_t width = profile.width < 0 ? negated(profile.width) : profile.width;
    auto segment = std::make_shared<Rectangle>(IntPoint{0, offset}, IntPoint{0, width}, 0.0);
    segment->transform(center, input_direction, 1.0, false, context, error);
    return std::make_shared<Terminal>(profile.layer, std::move(segment));
}

std::unordered_map<std::string, std::shared_ptr<Terminal>> Port::terminals(const GeometryContext& context,
                                                                           ErrorHandler& error) const {
    std::unordered_map<std::string, std::shared_ptr<Terminal>> result;
    if (!spec || spec->path_profiles.empty()) return result;
    const std::string& first = spec->path_profiles.begin()->first;
    // A first byte of 0xFF marks the keys of unnamed profiles. Only the first key is checked, so
    // the profiles are taken as all named or all unnamed. The cast matters where char is signed,
    // since the byte would then read as -1.
    if (!first.empty() && static_cast<unsigned char>(first[0]) == 0xFF) return result;
    for (const auto& [name, profile] : spec->path_profiles)
        if (!result.contains(name)) result.emplace(name, terminal(name, context, error));
    return result;
}

AxisAlignedProperties Port::axis_aligned_properties() const {
    AxisAlignedProperties result;
    const double radians = input_direction * std::numbers::pi / 180.0;
    const double cd = std::cos(radians), sd = std::sin(radians);
    const int64_t low = spec ? spec->limits[0] : 0, high = spec ? spec->limits[1] : 0;
    result.center = {center.x, center.y,
                     static_cast<int64_t>((static_cast<__int128>(low) + high + 1) / 2)};
    // The small margin gives ties to x, so the choice at 45 degrees does not depend on rounding in
    // sin and cos.
    result.axis = std::fabs(cd) + 1e-8 >= std::fabs(sd) ? 0 : 1;
    result.direction = (result.axis == 0 ? cd : sd) > 0 ? '+' : '-';
    // Signed tilt from the chosen axis direction, which lies at 0, 90, 180 or 270. For 780 degrees
    // the axis is y and '+', so t starts at 690, and the reduction below turns it into 330 and
    // then -30.
    double t = input_direction - 90.0 * double(result.axis + (result.direction == '+' ? 0 : 2));
    if (std::isfinite(t)) {
        t = std::fmod(t, 360.0);
        if (t > 180.0) t -= 360.0;
        if (t < -180.0) t += 360.0;
    }
    const int64_t width = spec ? spec->width : 0;
    // A plane square to the axis cuts the tilted cross-section wider by 1/cos(t): a width of 1000
    // at t = -30 gives 1155. The nearer axis was chosen, so t stays within about 45 degrees and
    // the cosine well above 0.
    const int64_t lateral = round_length(double(width) / std::cos(t * std::numbers::pi / 180.0));
    result.size[result.axis] = 0;
    result.size[1 - result.axis] = lateral;
    // Two 64-bit limits can differ by more than int64_t holds, so the subtraction uses 128 bits
    // and the result is clamped.
    const __int128 height = high > low ? static_cast<__int128>(high) - low : static_cast<__int128>(low) - high;
    result.size[2] = static_cast<int64_t>(std::min<__int128>(std::numeric_limits<int64_t>::max(), height));
    // angle_theta has no sign, so phi carries the side of the tilt. The sense swaps between the
    // axes: t = 10 gives 0 on x but 180 on y.
    result.angle_phi = ((t >= 0) == (result.axis == 0)) ? 0.0 : 180.0;
    result.angle_theta = std::fabs(t);
    return result;
}

std::vector<std::pair<Layer, std::shared_ptr<Path>>> Port::profile_paths(int64_t length, const GeometryContext& context,
                                                                         ErrorHandler& error) const {
    std::vector<std::pair<Layer, std::shared_ptr<Path>>> result;
    if (!spec) return result;
    const double radians = input_direction * std::numbers::pi / 180.0;
    const IntPoint end{center.x + round_length(std::cos(radians) * double(length)),
                       center.y + round_length(std::sin(radians) * double(length))};
    // Offsets change sides for an inverted port and again for a path drawn backwards, so the two
    // together cancel out. A symmetric spec needs no change.
    const int64_t sign = spec->symmetric() || inverted == (length < 0) ? 1 : -1;
    const bool off_axis = !(std::fabs(input_direction - std::round(input_direction / 90.0) * 90.0) < TOLERANCE);
    for (const auto& [name, profile] : spec->path_profiles) {
        // The cap is a fraction of the width: a grid of 10 and a width of 500 give 0.02, which is
        // one grid step. Widths below 1 get no cap, which also avoids a division by zero.
        const double start_cap = off_axis && profile.width >= 1 ? double(context.grid) / double(profile.width) : 0.0;
        auto path = make_path(center, profile.width, sign * profile.offset, context, {start_cap, 0.0}, {false, false},
                              false);
        path->segment_to(end, false, -1.0, 0, 10000, nullptr, nullptr, context, error);
        result.emplace_back(profile.layer, std::move(path));
    }
    return result;
}

bool Port::append_key(std::string& key, KeyMap& keyed) const {
    append_raw(key, static_cast<uint8_t>(type_id));
    append_raw(key, center.x);
    append_raw(key, center.y);
    append_raw(key, input_direction);
    append_raw(key, bend_radius);
    append_raw(key, static_cast<uint8_t>(extended));
    append_raw(key, static_cast<uint8_t>(inverted));
    append_raw(key, static_cast<uint8_t>(spec ? 1 : 0));
    if (!spec) return true;
    // A spec already in the map is written as its number only. That number is read before the
    // nested call, which receives the same map and may add entries.
    auto [it, first] = keyed.emplace(spec.get(), keyed.size());
    append_raw(key, it->second);
    if (!first) return true;
    std::string spec_key;
    if (!spec->append_key(spec_key, keyed)) return false;
    append_raw(key, static_cast<uint64_t>(spec_key.size()));
    key += spec_key;
    return true;
}

std::string Port::str(bool repr) const {
    std::ostringstream out;
    const DoublePoint user_center{from_database(center.x), from_database(center.y)};
    if (repr) {
        out << "Port(center=";
        write_vector2(out, user_center);
        out << ", input_direction=" << input_direction << ", spec=" << (spec ? spec->str(true) : std::string("None"))
            << ", extended=" << (extended ? "True" : "False") << ", inverted=" << (inverted ? "True" : "False")
            << ", bend_radius=" << from_database(bend_radius) << ')';
    } else {
        out << "Port at ";
        write_vector2(out, user_center);
        out << " at " << input_direction << " deg with spec \"" << (spec ? spec->description : std::string()) << '"';
    }
    return out.str();
}

// Sorts small keys, then moves the ports by swapping: Port has a move constructor but no usable
// assignment, which std::sort would need. Ports with the same centre may end up in any order, as
// std::sort is not stable.
void sort_ports_by_center(std::vector<Port>& ports) {
    struct Key {
        int64_t x, y;
        std::size_t position;
    };
    std::vector<Key> keys;
    keys.reserve(ports.size());
    for (std::size_t i = 0; i < ports.size(); i++) keys.push_back({ports[i].center.x, ports[i].center.y, i});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    // keys[i].position is the port that belongs at i; follow each cycle of that permutation once.
    std::vector<bool> placed(ports.size(), false);
    for (std::size_t start = 0; start < ports.size(); start++) {
        if (placed[start]) continue;
        std::size_t i = start;
        // Example: ports with x of 3, 1, 2 give positions 1, 2, 0. Swapping slots 0 and 1, then 1
        // and 2, yields 1, 2, 3, and the loop stops at slot 2, whose position is the start.
        while (keys[i].position != start) {
            ports[i].swap(ports[keys[i].position]);
            placed[i] = true;
            i = keys[i].position;
        }
        placed[i] = true;
    }
}

}  // namespace lumo
