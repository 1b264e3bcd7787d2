// Transforms of references, connection of a reference port, and the placed ports and terminals of a
// reference.

#include <cmath>
#include <limits>
#include <new>

#include "design/component.h"
#include "design/element_origin.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/exact.h"
#include "geometry/transform.h"
#include "technology/port_spec.h"

namespace lumo {

namespace {

// The comparisons widen the limits to 128 bits, so the final cast is reached only by values that
// fit.
int64_t clamp_to_int64(__int128 value) {
    if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return int64_t(value);
}

// Rounded half away from zero, clamped to the 64-bit range.
int64_t round_clamped(double value) {
    // NaN has no integer counterpart and would pass both range tests below, since comparisons with
    // it are false.
    if (std::isnan(value)) return 0;
    // As a double this literal is 2^63, one above the largest int64_t, so `>=` catches the first
    // value that std::llround could not return.
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return std::llround(value);
}

// Turns an impossible size into std::bad_alloc, as the std::length_error of reserve would
// otherwise escape. Callers run it before they build the offsets.
template <class T>
void reserve_elements(std::vector<T>& items, uint64_t count) {
    if (count > items.max_size()) throw std::bad_alloc();
    items.reserve(count);
}

// Composes a placement after the reference's own, as Reference::transform, with the origin first shifted by
// -`shift` exactly (in 128 bits), so that a turn or magnification about a far point cannot overflow.
void place_shifted(Reference& reference, const IntPoint& shift, const IntPoint& translation, double by_rotation,
           double by_scaling, bool by_reflection) {
    IntPoint& origin = reference.origin;
    const int64_t s = by_reflection ? -1 : 1;
    const double turns = std::round(by_rotation / 90.0);
    // Unscaled turns by whole quarters use integer arithmetic, so repeated 90-degree turns add no
    // rounding error to the origin. The bound on `turns` keeps std::llround within its range.
    if (by_scaling == 1.0 && std::fabs(turns * 90.0 - by_rotation) < 1e-16 && std::fabs(turns) < 9e18) {
        const long long e = std::llround(by_rotation / 90.0);
        // The remainder takes the sign of `e`, hence the paired cases: 450 degrees gives e = 5 and
        // k = 1, while -90 gives k = -1, which falls to the default together with 3. There (10, 0)
        // becomes (0, -10) before the translation.
        const long long k = e % 4;
        const __int128 ox = __int128(origin.x) - shift.x, oy = __int128(s) * (__int128(origin.y) - shift.y);
        const __int128 tx = translation.x, ty = translation.y;
        __int128 x = 0, y = 0;
        switch (k) {
            case 0: x = tx + ox; y = ty + oy; break;
            case 1: case -3: x = tx - oy; y = ty + ox; break;
            case 2: case -2: x = tx - ox; y = ty - oy; break;
            default: x = tx + oy; y = ty - ox; break;
        }
        origin = {clamp_to_int64(x), clamp_to_int64(y)};
    } else {
        const double theta = by_rotation / 180.0 * 3.141592653589793;
        const double cs = std::cos(theta), sn = std::sin(theta);
        // The shift is subtracted as integers before the conversion to double, so two large but
        // close coordinates keep their exact difference.
        const double x = double(__int128(origin.x) - shift.x), y = double(s) * double(__int128(origin.y) - shift.y);
        // Rounding applies to the turned and magnified distance alone, and the translation is
        // added afterwards as an integer. Scaling x = 10 by 2 about 4 gives 6, then 12, then 16.
        origin = {clamp_to_int64(__int128(round_clamped((cs * x - sn * y) * by_scaling)) + translation.x),
                  clamp_to_int64(__int128(round_clamped((y * cs + sn * x) * by_scaling)) + translation.y)};
        // Needed only in this branch, since the integer branch requires a factor of exactly 1.
        reference.scaling *= by_scaling;
    }
    // Mirroring reverses the sense of the rotation already present: 30 degrees, mirrored and then
    // turned by 90, becomes 90 - 30 = 60. The sum is not reduced to a single turn, so values of
    // 360 and above can occur.
    reference.rotation = by_rotation + double(s) * reference.rotation;
    if (by_reflection) reference.x_reflection = !reference.x_reflection;
}

}  // namespace

void Reference::transform(const IntPoint& translation, double by_rotation, double by_scaling, bool by_reflection) {
    place_shifted(*this, {0, 0}, translation, by_rotation, by_scaling, by_reflection);
}

// Passing the center as both shift and translation moves it to zero, turns, and moves it back.
// About (4, 0), an origin of (10, 0) turned by 90 degrees goes from (6, 0) to (0, 6) and ends at
// (4, 6).
void Reference::rotate(double by_rotation, const IntPoint& center) {
    place_shifted(*this, center, center, by_rotation, 1.0, false);
}

void Reference::scale(double by_scaling, const IntPoint& center) {
    place_shifted(*this, center, center, 0.0, by_scaling, false);
}

void Reference::mirror(const IntPoint& axis_end, const IntPoint& axis_origin) {
    if (axis_end == axis_origin) return;
    // A horizontal axis needs no turn, so the result is exact: an origin at y = 3 mirrored across
    // y = 10 lands at -(3 - 10) + 10 = 17.
    if (axis_end.y == axis_origin.y) {
        place_shifted(*this, axis_origin, axis_origin, 0.0, 1.0, true);
        return;
    }
    const double angle = axis_angle(axis_end, axis_origin) / 3.141592653589793 * 180.0;
    // Turns the axis onto the x direction and leaves the origin relative to `axis_origin`; the
    // next call mirrors, turns back and adds `axis_origin` again. For an axis through (0, 0) at 90
    // degrees, (5, 2) goes to (2, -5) and then to (-5, 2). The two calls depend on each other,
    // since between them the placement is only an intermediate one.
    place_shifted(*this, axis_origin, {0, 0}, -angle, 1.0, false);
    transform(axis_origin, angle, 1.0, true);
}

double Reference::box_coordinate(BoxSide side, const GeometryContext& context, ErrorHandler& error) const {
    const IntBox box = bounding_box(true, nullptr, context, error);
    if (!error.ok()) return 0.0;
    // The sum is formed in 128 bits because two large coordinates could overflow 64; sides of -3
    // and 4 give 0.5.
    if (side == BoxSide::mid_x) return double(__int128(box.min.x) + box.max.x) * 0.5;
    if (side == BoxSide::mid_y) return double(__int128(box.min.y) + box.max.y) * 0.5;
    return double(box_side(box, side));
}

bool Reference::move_box_coordinate(BoxSide side, int64_t target, const std::string& name,
                                    const GeometryContext& context, ErrorHandler& error) {
    const IntBox box = bounding_box(true, nullptr, context, error);
    // A box obtained with an error must not move the origin, so the reference stays unchanged
    // here.
    if (!error.ok()) return false;
    const bool along_x = side == BoxSide::min_x || side == BoxSide::max_x || side == BoxSide::mid_x;
    int64_t& coordinate = along_x ? origin.x : origin.y;
    // The origin moves by the distance from the current side to the target: with the side at 40,
    // the target at 100 and the origin at 15, it becomes 75. Working in 128 bits lets the range
    // test run before anything is stored.
    const __int128 moved = coordinate + (__int128(target) - box_side(box, side));
    if (moved > std::numeric_limits<int64_t>::max() || moved < std::numeric_limits<int64_t>::min())
        return error.refuse(ErrorKind::value, "'" + name + "' is out of range.");
    coordinate = int64_t(moved);
    return true;
}

// Works in stages: look up the port, mirror if the profiles call for it, turn until the ports face
// each other, then translate onto the target. Each stage reads the placement left by the previous
// one, so their order matters.
bool Reference::connect(const std::string& port_name, const Port& to_port, uint64_t repetition_index,
                        const GeometryContext& context, ErrorHandler& error) {
    // An empty array has a count of zero and therefore rejects every index.
    if (repetition_index >= repetition.count()) {
        error.set_error("Index larger than the number of repetitions in this reference.");
        return false;
    }
    const Port* own = nullptr;
    if (component) {
        auto it = component->ports.find(port_name);
        if (it != component->ports.end()) own = it->second.get();
    }
    if (!own) {
        error.set_error("Port not found in this reference's component (3D ports not included).");
        return false;
    }
    // The index was checked above, so the offset cannot fail.
    ErrorHandler ignored;
    const IntPoint element_offset = repetition.offset(repetition_index, ignored);
    // Reads the reference's current placement on each call, so a port placed before a mirror or
    // turn is out of date afterwards and has to be placed again.
    auto placed = [&](const IntPoint& offset) {
        return own->transformed(element_origin(*this, offset), rotation, scaling, x_reflection, context);
    };
    // The offset does not matter for this copy, which serves only to read the specification and
    // the inverted flag.
    const std::shared_ptr<Port> first = placed({0, 0});
    const auto& spec = first->spec;
    const auto& to_spec = to_port.spec;
    if (spec && to_spec) {
        if (spec->is_electrical() != to_spec->is_electrical())
            error.report(1, "Incompatible connection between an electrical with an optical port.");
        // A symmetric target profile looks the same either way, so it needs no mirroring. For an
        // asymmetric one, equal profiles are mirrored when both inverted flags agree, and profiles
        // that match only after inversion are mirrored when the flags differ. The mismatch reports
        // do not stop the connection.
        bool mirror = false;
        if (to_spec->symmetric()) {
            if (!spec->profile_matches(to_spec)) error.report(1, "Connecting ports with incompatible specifications.");
        } else if (spec->profile_matches(to_spec)) {
            mirror = first->inverted == to_port.inverted;
        } else if (spec->profile_matches(std::make_shared<PortSpec>(to_spec->inverted()))) {
            mirror = first->inverted != to_port.inverted;
        } else {
            error.report(1, "Connecting ports with incompatible specifications.");
        }
        // Mirroring across the parent's x axis may carry the reference far away, which is harmless
        // because the later steps settle its position.
        if (mirror) transform({0, 0}, 0.0, 1.0, true);
    }
    // Placed after the possible mirror, which changes both the center and the direction of the
    // port.
    const std::shared_ptr<Port> port = placed(element_offset);
    const IntPoint cp = port->center;
    // Facing ports have input directions 180 degrees apart. With the target at 270 and this port
    // at 0 the first formula gives 450, so the second is used and gives 90, the same direction one
    // full turn less.
    double turn = to_port.input_direction - port->input_direction + 180.0;
    if (turn >= 360.0) turn = to_port.input_direction - port->input_direction - 180.0;
    // Subtracting the port center and passing it as the translation turns the reference about that
    // center.
    origin = origin - cp;
    transform(cp, turn, 1.0, false);
    // The array lattice does not turn with the reference: the chosen element's port is placed again and the
    // reference moved so that it lands on the target.
    const IntPoint landed = transform_point(own->center, origin + element_offset, rotation, scaling, x_reflection);
    // Only whole units are added, after the final rotation is known, so this step also takes up
    // any shift that rounding caused during the turn.
    origin = origin + (to_port.center - landed);
    return true;
}

// Each port name of the component gets an entry, even for an empty array, where its list is empty.
std::unordered_map<std::string, std::vector<Port>> Reference::get_ports(const GeometryContext& context) const {
    std::unordered_map<std::string, std::vector<Port>> result;
    if (!component) return result;
    for (const auto& [name, port] : component->ports) result.emplace(name, get_port(name, context));
    return result;
}

std::unordered_map<std::string, std::vector<Port3D>> Reference::get_ports3d() const {
    std::unordered_map<std::string, std::vector<Port3D>> result;
    if (!component) return result;
    for (const auto& [name, port] : component->ports3d) result.emplace(name, get_port3d(name));
    return result;
}

std::unordered_map<std::string, std::vector<Terminal>> Reference::get_terminals(const GeometryContext& context,
                                                                               ErrorHandler& error) const {
    std::unordered_map<std::string, std::vector<Terminal>> result;
    if (!component) return result;
    for (const auto& [name, terminal] : component->terminals) result.emplace(name, get_terminal(name, context, error));
    return result;
}

// An unknown name gives an empty list without an error. Otherwise entry i belongs to element i of
// the repetition, because the offsets come in element order.
std::vector<Port> Reference::get_port(const std::string& port_name, const GeometryContext& context) const {
    std::vector<Port> result;
    if (!component) return result;
    auto it = component->ports.find(port_name);
    if (it == component->ports.end()) return result;
    reserve_elements(result, repetition.count());
    for (const IntPoint& offset : repetition.offsets())
        result.push_back(
            *it->second->transformed(element_origin(*this, offset), rotation, scaling, x_reflection, context));
    return result;
}

std::vector<Port3D> Reference::get_port3d(const std::string& port_name) const {
    std::vector<Port3D> result;
    if (!component) return result;
    auto it = component->ports3d.find(port_name);
    if (it == component->ports3d.end()) return result;
    reserve_elements(result, repetition.count());
    for (const IntPoint& offset : repetition.offsets()) {
        // The component's port is copied first and the copy is transformed in place, so the shared
        // original keeps its own coordinates.
        result.push_back(*it->second);
        result.back().transform(element_origin(*this, offset), rotation, scaling, x_reflection);
    }
    return result;
}

// Follows the same lookup and order as get_port, but passes `error` on to each terminal's
// transformation.
std::vector<Terminal> Reference::get_terminal(const std::string& terminal_name, const GeometryContext& context,
                                              ErrorHandler& error) const {
    std::vector<Terminal> result;
    if (!component) return result;
    auto it = component->terminals.find(terminal_name);
    if (it == component->terminals.end()) return result;
    reserve_elements(result, repetition.count());
    for (const IntPoint& offset : repetition.offsets())
        result.push_back(
            *it->second->transformed(element_origin(*this, offset), rotation, scaling, x_reflection, context, error));
    return result;
}

// The three kinds are searched independently, so one name may yield several kinds: a port and a
// terminal sharing a name in a 2x1 array give four items, the two ports first. The items are new
// objects, and changing them does not affect the component.
std::vector<std::shared_ptr<BaseType>> Reference::named_items(const std::string& name, const GeometryContext& context,
                                                              ErrorHandler& error) const {
    const std::vector<Port> ports = get_port(name, context);
    const std::vector<Port3D> ports3d = get_port3d(name);
    const std::vector<Terminal> terminals = get_terminal(name, context, error);
    std::vector<std::shared_ptr<BaseType>> items;
    items.reserve(ports.size() + ports3d.size() + terminals.size());
    for (const Port& port : ports) items.push_back(std::make_shared<Port>(port));
    for (const Port3D& port : ports3d) items.push_back(std::make_shared<Port3D>(port));
    for (const Terminal& terminal : terminals) items.push_back(std::make_shared<Terminal>(terminal));
    return items;
}

}  // namespace lumo
