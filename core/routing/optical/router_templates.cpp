// The router's templates: checks and canonical placement of the bends and the crossing, the four ways
// through the crossing, and the S-bends made and cached on demand.

#include <algorithm>
#include <cmath>

#include "design/component.h"
#include "design/port.h"
#include "geometry/path.h"
#include "routing/optical/optical_router.h"

namespace lumo {

namespace {

// The port directions of a template count only at multiples of 45 degrees.
bool port_direction(const Port& port, int32_t& angle) {
    const GridDirection d = angle_to_direction(port.input_direction);
    // The rounded angle is written even when the port lies off the 45-degree directions, so
    // callers use it after a true return alone.
    angle = d.angle;
    return d.exact;
}

// A name with an empty port list gives null just like an unknown name. The pointer refers into the
// map, so the caller has to keep the map alive while using it.
const Port* first_port(const std::unordered_map<std::string, std::vector<Port>>& ports, const std::string& name) {
    auto it = ports.find(name);
    return it == ports.end() || it->second.empty() ? nullptr : &it->second.front();
}

}  // namespace

// Derives mirror and rotation from the two input directions, so that the placed bend is entered at
// 0 degrees and turns left, then shifts it until the lines through its two ports meet at the
// origin. The reference must hold a component, and its placement is meaningful after a true
// return.
bool OpticalRouter::validate_bend(Reference& reference, std::array<std::string, 2>& names, bool is_90,
                                  ErrorHandler& error) {
    const Component& component = *reference.component;
    if (component.ports.size() != 2) {
        error.set_error(is_90 ? "90° bend is expected to have 2 waveguide ports."
                              : "45° bend is expected to have 2 waveguide ports.");
        return false;
    }
    names[0] = component.ports.begin()->first;
    names[1] = std::next(component.ports.begin())->first;
    int32_t b, t;
    if (!port_direction(*component.ports.at(names[0]), b) || !port_direction(*component.ports.at(names[1]), t)) {
        error.set_error("Bend ports bend must be axis- or 45° aligned.");
        return false;
    }
    // The remainder keeps the sign of its dividend, hence the second reduction: b = 270 and t = 0
    // give -270, then 90.
    const int32_t e = ((t - b) % 360 + 360) % 360;
    if (is_90) {
        if (!is_axis(b) || !is_axis(t)) {
            error.set_error("Ports in 90° bend must be axis-aligned.");
            return false;
        }
        // Input directions point into the component, so a route entering at b leaves at t + 180.
        // With b = 0 and t = 90 it leaves at 270, a right turn that needs the mirror; with t = 270
        // it leaves at 90, already a left turn.
        if (e == 90) {
            reference.x_reflection = true;
            // The mirror turns b into -b before the rotation is added, so +b brings the entry to 0
            // here, while the unmirrored case needs -b.
            reference.rotation = b;
        } else if (e == 270) {
            reference.x_reflection = false;
            reference.rotation = -b;
        } else {
            error.set_error("Ports in 90° bend must have orthogonal directions.");
            return false;
        }
    } else {
        // The same reasoning with half the turn: for b = 0, t = 135 leaves at 315 and is mirrored,
        // t = 225 leaves at 45 and is kept.
        if (e == 135) {
            reference.x_reflection = true;
            reference.rotation = b;
        } else if (e == 225) {
            reference.x_reflection = false;
            reference.rotation = -b;
        } else {
            error.set_error("Ports in 45° bend must have relative input directions of 135°.");
            return false;
        }
    }
    // The ports are read back mirrored and rotated but not shifted, because the shift is computed
    // from them.
    reference.origin = {0, 0};
    const auto ports = reference.get_ports(context);
    const Port* entry = first_port(ports, names[0]);
    const Port* exit = first_port(ports, names[1]);
    if (!entry || !exit) return false;
    const IntPoint f = entry->center, g = exit->center;
    // The entry lands on y = 0 and the exit on x = 0, or on the diagonal x = y for a 45-degree
    // bend. Entry (0, 0) and exit (10, 4) of a 45-degree bend give origin (-6, 0), which puts them
    // at (-6, 0) and (4, 4).
    reference.origin = is_90 ? IntPoint{-g.x, -f.y} : IntPoint{g.y - f.y - g.x, -f.y};
    return true;
}

// Splits the ports by axis and names them west, east, south, north, the order that the index
// tables of build_crossing_passages count on. The port centres are compared as they stand in the
// component, and the reference gets a shift but no rotation.
bool OpticalRouter::validate_crossing(Reference& reference, std::array<std::string, 4>& names, ErrorHandler& error) {
    const Component& component = *reference.component;
    if (component.ports.size() != 4) {
        error.set_error("Crossing is expected to have 4 waveguide ports.");
        return false;
    }
    std::vector<const std::string*> horizontal, vertical;
    for (const auto& [name, port] : component.ports) {
        int32_t angle;
        if (!port_direction(*port, angle) || !is_axis(angle)) {
            error.set_error("Crossing ports must be axis-aligned.");
            return false;
        }
        (angle == 0 || angle == 180 ? horizontal : vertical).push_back(&name);
    }
    // Two horizontal ports out of four leave two vertical ones, so indices 0 and 1 exist in both
    // lists below.
    if (horizontal.size() != 2) {
        error.set_error("Crossing must have 2 horizontal and 2 vertical ports.");
        return false;
    }
    const IntPoint l = component.ports.at(*horizontal[0])->center, m = component.ports.at(*horizontal[1])->center;
    const IntPoint g = component.ports.at(*vertical[0])->center, k = component.ports.at(*vertical[1])->center;
    names[0] = l.x < m.x ? *horizontal[0] : *horizontal[1];
    names[1] = l.x < m.x ? *horizontal[1] : *horizontal[0];
    names[2] = g.y < k.y ? *vertical[0] : *vertical[1];
    names[3] = g.y < k.y ? *vertical[1] : *vertical[0];
    const auto distance = [](int64_t a, int64_t b) { return a > b ? __int128(a) - b : __int128(b) - a; };
    // Comparing sums with twice the centre avoids a rounded half, and 128 bits keep sums and
    // differences from overflowing. Ports at (0, 50), (100, 50), (50, 0) and (50, 100) pass: both
    // sums are 100 and both distances 100.
    if (l.y != m.y || g.x != k.x || __int128(l.x) + m.x != 2 * __int128(g.x) || __int128(g.y) + k.y != 2 * __int128(l.y) ||
        distance(g.y, k.y) != distance(l.x, m.x)) {
        error.set_error("Crossing must have symmetrically placed ports around the center.");
        return false;
    }
    // The centre must land on (0, 0), since the passages recognise the centre lines by a zero cell
    // coordinate.
    reference.origin = {-g.x, -l.y};
    return true;
}

// Rewrites the stamp's clearance cells relative to the entry port of each way through, so
// crossing_stamp has to be complete first. The three per-cell lists are cleared and refilled in
// one order: entry n of each describes the same cell.
void OpticalRouter::build_crossing_passages() {
    // Entry and exit port indices (west 0, east 1, south 2, north 3) and the crossed traffic.
    static constexpr int ENTRY[4] = {0, 2, 1, 3};
    // Read in pairs with ENTRY: west to east, south to north, east to west, north to south, so
    // index i is the travel direction divided by 90.
    static constexpr int EXIT[4] = {1, 3, 0, 2};
    static constexpr TrafficKind CROSSED[4] = {TrafficKind::vertical, TrafficKind::horizontal, TrafficKind::vertical,
                                               TrafficKind::horizontal};
    for (int i = 0; i < 4; i++) {
        CrossingPassage& passage = crossing_passages[std::size_t(i)];
        const Cell a = crossing_stamp.port_cells[std::size_t(ENTRY[i])];
        const Cell z = crossing_stamp.port_cells[std::size_t(EXIT[i])];
        passage.passage = z - a;
        passage.footprint_cells.clear();
        passage.cell_masks.clear();
        passage.on_centre_line.clear();
        passage.crossed_kind = CROSSED[i];
        passage.crossed_mask = uint8_t(1u << kind_index(CROSSED[i]));
        for (const Cell& c : crossing_stamp.clearance_cells) {
            passage.footprint_cells.push_back(c - a);
            // The centre line runs across the travel, where the crossed traffic passes. For west
            // to east with the entry at cell (-3, 0), clearance cell (0, 2) becomes (3, 2) with
            // mask 4, the bit of vertical traffic; cells off that line get mask 0.
            const bool centre_line = (i % 2 == 0) ? c.x == 0 : c.y == 0;
            passage.cell_masks.push_back(centre_line ? passage.crossed_mask : 0);
            passage.on_centre_line.push_back(centre_line ? 1 : 0);
        }
        passage.footprint_bounds = cell_bounds(passage.footprint_cells);
        passage.footprint.origin = passage.passage;
        passage.footprint.cells = passage.footprint_cells;
        passage.footprint.finish();
        passage.line = line_footprint(passage.passage);
        passage.centre = Cell{0, 0} - a;
    }
}

// Stamps are cached by the size of the offset, so 300 and -300 share one whose right end lies
// higher. The cache owns the stamp, and the returned pointer holds as long as its entry does. Null
// means that this offset offers no S-bend.
const ComponentStamp<2>* OpticalRouter::s_bend_stamp(int64_t offset) {
    if (offset == 0 || !s_bend_factory) return nullptr;
    // The smallest 64-bit value has no positive counterpart, so negating it below would overflow.
    if (offset == std::numeric_limits<int64_t>::min()) return nullptr;
    const int64_t o = offset < 0 ? -offset : offset;
    if (auto it = s_bend_stamps.find(o); it != s_bend_stamps.end()) return it->second.get();
    if (failed_s_bend_offsets.count(o)) return nullptr;
    const auto fail = [&]() -> const ComponentStamp<2>* {
        failed_s_bend_offsets.insert(o);
        return nullptr;
    };
    // A factory failure only leaves this offset out of the search (remembered as failed); the route build
    // calls its own factory and reports what that says.
    ErrorHandler own;
    std::shared_ptr<Component> component = s_bend_factory(o, own);
    if (!component || component->ports.size() != 2) return fail();
    const auto first = component->ports.begin(), second = std::next(first);
    // The left port has the smaller x; on equal x the second in name order.
    const bool first_left = first->second->center.x < second->second->center.x;
    const auto& left = first_left ? *first : *second;
    const auto& right = first_left ? *second : *first;
    s_bend_ports = {left.first, right.first};
    int32_t a, b;
    // The S-bend has to be entered at 0 degrees on the left and left at 0 degrees on the right,
    // whose port therefore points back at 180, and it must rise by exactly the requested offset.
    if (!port_direction(*left.second, a) || !port_direction(*right.second, b) || a != 0 || b != 180 ||
        !(left.second->center.x < right.second->center.x) ||
        __int128(right.second->center.y) - left.second->center.y != o)
        return fail();
    auto stamp = std::make_unique<ComponentStamp<2>>();
    stamp->reference = Reference(component, -left.second->center, 0.0, 1.0, false);
    const double span = double(right.second->center.x - left.second->center.x);
    double length = 0;
    const auto& structures = component->structures;
    if (!structures.empty() && !structures.begin()->second.empty()) {
        if (auto path = std::dynamic_pointer_cast<Path>(structures.begin()->second.front())) {
            ErrorHandler measured;
            length = double(path->length(false, context, measured));
            // A warning counts as a failure: the length then falls back to the span below.
            if (!measured.ok() || !measured.warnings.empty()) length = 0;
        }
    }
    // Also catches NaN. Span plus offset is the length of a right-angled detour, no shorter than
    // the straight line between the ports: span 40 and offset 3 give 43.
    if (!(length > 0) || !std::isfinite(length)) length = span + double(o);
    // Database units become cells, priced like straight travel: length 5000 on a grid of 100 costs
    // 50 times straight_cost.
    stamp->cost = length * straight_cost / double(grid_size);
    // A template that cannot be reduced to cells only leaves this offset out of the search.
    ErrorHandler dropped;
    if (!create_stamp<2>(*stamp, s_bend_ports, PathEventKind::s_bend, dropped)) return fail();
    // The raw pointer is taken before the move, which leaves `stamp` null.
    const ComponentStamp<2>* made = stamp.get();
    s_bend_stamps.emplace(o, std::move(stamp));
    return made;
}

// Hands out a copy in place of a pointer into the cache; `out` stays untouched when there is no
// stamp.
bool OpticalRouter::copy_s_bend_stamp(int64_t offset, ComponentStamp<2>& out) {
    const ComponentStamp<2>* stamp = s_bend_stamp(offset);
    if (!stamp) return false;
    out = *stamp;
    return true;
}

}  // namespace lumo
