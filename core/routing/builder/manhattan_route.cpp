/*
 * Connects the two ports of a component with bends, straights and S-bends along the axes, passing
 * through optional waypoints. route_through_waypoints turns the ports into ends that face into the
 * route, lines them up with the axes and calls route_manhattan for each stretch between waypoints.
 * That function repeats route_round, which picks a case from the ends' travel quadrants and their
 * offset and attaches sections at either end. Each section moves its end on, so the next round
 * sees only the gap that is left, until a case closes it. Whether the ends really meet is checked
 * after each stretch.
 */
#include "routing/builder/manhattan_route.h"

#include <cmath>
#include <locale>
#include <optional>
#include <sstream>
#include <utility>

#include "base/number_format.h"
#include "design/component.h"
#include "design/port.h"
#include "routing/builder/section_factories.h"
#include "technology/port_spec.h"

namespace lumo {

namespace {

int64_t magnitude(int64_t value) { return value < 0 ? -value : value; }

bool within_limit(const IntPoint& point) {
    return magnitude(point.x) <= MANHATTAN_COORDINATE_LIMIT && magnitude(point.y) <= MANHATTAN_COORDINATE_LIMIT;
}

// ceil(sqrt(a * b) / grid) * grid, the product in double precision.
int64_t grid_sqrt(int64_t a, int64_t b, int64_t grid) { return ceil_to_grid(std::sqrt(double(a) * double(b)), grid); }

// Ends without a spec count as not connected.
bool ends_connected(const Port& a, const Port& b) { return a.spec && b.spec && a.is_connected_to(b); }

// The sections of one stretch: attached at the start forward and at the end reversed.
class StretchBuilder {
public:
    // Everything is held by reference, so a builder must not outlive the call that creates it. The
    // section methods return false on failure, which lets the cases chain them with && and stop at
    // the first failure.
    StretchBuilder(const RouteTarget& route, ManhattanSectionMaker& maker, const ManhattanBends& bends,
                   const GeometryContext& context, ErrorHandler& error)
        : route_(route), maker_(maker), bends_(bends), context_(context), error_(error) {}

    const std::shared_ptr<Component>& left() const { return bends_.left; }
    const std::shared_ptr<Component>& right() const { return bends_.right; }
    const std::shared_ptr<Component>& bend(bool to_left) const { return to_left ? bends_.left : bends_.right; }

    bool at_start(const std::shared_ptr<Component>& section, Port& start) {
        return attach_route_section(route_, section, false, start, context_, error_);
    }
    // A bend attached here is passed backwards: a left bend turns the end's own travel to the
    // right. This is why the cases below often pair a bend at the start with the opposite one at
    // the end.
    bool at_end(const std::shared_ptr<Component>& section, Port& end) {
        return attach_route_section(route_, section, true, end, context_, error_);
    }
    bool straight(int64_t length, bool reverse, Port& end) {
        return add_route_straight(route_, length, maker_, reverse, end, context_, error_);
    }
    bool s_bend(int64_t length, int64_t offset, Port& start) {
        return add_route_s_bend(route_, length, offset, maker_, start, context_, error_);
    }
    void set_extended(bool second, bool value) {
        // False selects the port name_a, true name_b. A missing or null port is passed over.
        auto it = route_.component.ports.find(second ? route_.name_b : route_.name_a);
        if (it != route_.component.ports.end() && it->second) it->second->extended = value;
    }

private:
    const RouteTarget& route_;
    ManhattanSectionMaker& maker_;
    const ManhattanBends& bends_;
    const GeometryContext& context_;
    ErrorHandler& error_;
};

// The `extended` flags the top level sets once the stretch is complete.
struct PendingFlags {
    // An empty value leaves the port's flag as it is.
    std::optional<bool> first;
    std::optional<bool> second;
};

// One round of the cases. Sets `done` when the ends meet without a further round.
bool route_round(StretchBuilder& build, Port& start, Port& end, int w, int u, int64_t r, int64_t g, bool top,
                 PendingFlags& flags, bool& done) {
    // Measured afresh in each round. Along and left distances below are taken from the start's
    // direction of travel.
    const IntPoint d = end.center - start.center;
    done = false;
    if (w == u) {
        // The route must turn back.
        const int64_t along = along_quadrant(w, d), lateral = left_of_quadrant(w, d);
        const auto& turn = build.bend(lateral > 0);
        if (lateral != 0 && magnitude(lateral) < 2 * r) {
            // Two equal bends move the start sideways by 2r, which is too much here, so an S-bend
            // first shifts it away by half the excess. With r 10, grid 1 and lateral 12 the shift
            // is 4 and the length sqrt(4 * 36) = 12. The bends then end 4 beyond the target line,
            // and the next round closes that with an equal S-bend.
            const int64_t shift = ceil_to_grid(double(2 * r - magnitude(lateral)) * 0.5, g);
            const int64_t length = grid_sqrt(shift, 4 * r - shift, g);
            return build.straight(along, false, start) &&
                   build.s_bend(length, lateral > 0 ? -shift : shift, start) && build.at_start(turn, start) &&
                   build.at_start(turn, start);
        }
        // The bend goes to whichever end is farther along, so the other has room to run up level
        // with it. One corner remains for the next round.
        if (lateral != 0) return along > 0 ? build.at_end(turn, end) : build.at_start(turn, start);
        bool ok;
        if (magnitude(along) < 2 * r) {
            // On one line and too close for a full turn beside each other: the two ends leave the
            // line on opposite sides.
            ok = build.at_start(build.bend(along > 0), start) && build.at_end(build.bend(along <= 0), end);
            if (ok && top) build.set_extended(along > 0, false);
        } else if (along <= -2 * r) {
            // The end lies at least 2r behind. Two left bends turn the start round to face it, 2r
            // to the side, and the next round can close the gap.
            ok = build.at_start(build.left(), start) && build.at_start(build.left(), start);
            if (ok && top) build.set_extended(false, false);
        } else {
            // The mirrored case: the end is at least 2r ahead, so it makes the full turn.
            ok = build.at_end(build.right(), end) && build.at_end(build.right(), end);
            if (ok && top) build.set_extended(true, false);
        }
        return ok;
    }

    if ((w - u) % 2 == 0) {
        // The ends face each other.
        const int64_t along = along_quadrant(w, d), lateral = left_of_quadrant(w, d);
        const int64_t m = magnitude(lateral);
        // Length of an S-bend of two arcs of radius r that shifts by m: with r 10 and m 8 it is
        // sqrt(32 * 8) = 16. The magnitude keeps the root real when m exceeds 4r; such cases
        // return before the length is used.
        const int64_t s_length = grid_sqrt(magnitude(4 * r - m), m, g);
        const auto& a = build.bend(lateral > 0);
        const auto& a_back = build.bend(lateral <= 0);
        // Reads the current ends, so it has to be called after the sections before it are
        // attached. The && chains below ensure that order.
        auto rest = [&]() { return along_quadrant(w, end.center - start.center); };
        // Two opposite bends with a straight between them: with r 10, along 50 and m 30 the
        // straights are 10 and 30 long.
        if (along >= 2 * r && m >= 2 * r) {
            done = true;
            return build.at_start(a, start) && build.straight(m - 2 * r, false, start) &&
                   build.at_start(a_back, start) && build.straight(rest(), false, start);
        }
        // Too little room ahead but plenty sideways: after one bend each, the ends face each other
        // across the side distance, still at least 2r apart.
        if (m >= 4 * r) return build.at_start(a, start) && build.at_end(a_back, end);
        if (along >= s_length && m == 0) {
            done = true;
            return build.straight(rest(), false, start);
        }
        if (along >= s_length && along - s_length > 2 * g) {
            done = true;
            return build.s_bend(s_length, lateral, start) && build.straight(rest(), false, start);
        }
        // At most two grid steps would be left over, so the S-bend is stretched over the whole
        // distance instead of adding a tiny straight. With a length of 16, along 17 and grid 1 it
        // becomes 17 long.
        if (along >= s_length) {
            done = true;
            return build.s_bend(along, lateral, start);
        }
        if ((m >= 2 * r && along <= -s_length) || along <= -2 * r) {
            if (top) {
                const int64_t width = start.spec ? start.spec->width : 0;
                // Both flags are true only if the side distance beyond 2r is at least the port's
                // width, taken as 0 without a spec.
                flags.first = flags.second = m - 2 * r >= width;
            }
            // Each end turns fully round, and the next round finds them facing each other again.
            return build.at_start(a, start) && build.at_start(a, start) && build.at_end(a_back, end) &&
                   build.at_end(a_back, end);
        }
        if (top) flags.second = false;
        // Too close for an S-bend: the end turns fully round, away from the start. The next round
        // is then the turn-back case with a side distance of m + 2r, for instance 28 for r 10 and
        // m 8.
        return build.at_end(a, end) && build.at_end(a, end);
    }

    // One corner: q is how far the end lies ahead of the start, v how far the start lies ahead of the end
    // in the end's quadrant.
    const int64_t q = along_quadrant(w, d), v = along_quadrant(u, -d);
    // For w 0 and u 3 the end travels down towards the corner, so the route has to go up and the
    // bend is a left one.
    const auto& k = build.bend((u - w + 4) % 4 == 3);
    const auto& k_back = build.bend((u - w + 4) % 4 != 3);
    // Length of the S-bend that would still be needed after a bend at the end, when the ends face
    // each other |v - r| apart sideways. second_room is the same for a bend at the start.
    const int64_t first_room = grid_sqrt(magnitude(v - r), magnitude(4 * r - magnitude(v - r)), g);
    const int64_t second_room = grid_sqrt(magnitude(q - r), magnitude(4 * r - magnitude(q - r)), g);
    if (q >= r && v >= r) {
        done = true;
        // With r 10, q 50 and v 30 this is a straight of 40, the bend and a straight of 20. The
        // last length is measured after the bend has moved the start.
        return build.straight(q - r, false, start) && build.at_start(k, start) &&
               build.straight(along_quadrant(u, start.center - end.center), false, start);
    }
    // The end takes the corner, and enough length is left for the next round to close with an
    // S-bend.
    if (v >= -r && q >= r + first_room) return build.at_end(k, end);
    if (q >= -r && v >= r + second_room) return build.at_start(k, start);
    // Too tight for the corner: both ends bend the other way to gain room for a further round.
    if (q >= 0 && v >= 0) return build.at_start(k_back, start) && build.at_end(k_back, end);
    if (top) {
        if (q < 0 && v < 0) {
            flags.second = false;
        } else {
            // Just one of q and v is negative here, and the flag on that side becomes false.
            flags.first = q >= 0;
            flags.second = v >= 0;
        }
    }
    if (q < 0) return build.straight(q + r, false, start) && build.at_start(k_back, start);
    // Reached with q at least 0 and v negative: the end runs on and turns fully round before the
    // next round.
    return build.straight(v + r, true, end) && build.at_end(k_back, end) && build.at_end(k_back, end);
}

// Offset of a direction from the nearest multiple of 90 degrees, in (-45, 45].
double misalignment(double direction) {
    // Direction 100 gives 10 and -100 gives -10. fmod keeps the sign of its first argument, so the
    // second correction is for directions below -180.
    double remainder = std::fmod(direction + 180.0, 90.0);
    if (remainder > 45.0)
        remainder -= 90.0;
    else if (remainder <= -45.0)
        remainder += 90.0;
    return remainder;
}

}  // namespace

// Quadrants 0 to 3 stand for travel along +x, +y, -x and -y. On false the output is left
// unchanged.
bool travel_quadrant(const Port& end, int& quadrant) {
    const double turned = end.input_direction + 180.0;
    // Far beyond any whole number of turns a direction has no usable quadrant (and llround no result).
    if (!std::isfinite(turned) || std::fabs(turned) > 1e15) return false;
    const long long k = std::llround(turned / 90.0);
    if (!(std::fabs(double(k) * 90.0 - turned) < 1e-16)) return false;
    // The remainder of a negative number is negative or zero, so 4 is added first: k = -1 becomes
    // 3.
    quadrant = int(((k % 4) + 4) % 4);
    return true;
}

int64_t along_quadrant(int quadrant, const IntPoint& vector) {
    switch (quadrant) {
        case 0: return vector.x;
        case 1: return vector.y;
        case 2: return -vector.x;
        default: return -vector.y;
    }
}

// For quadrant 1 the vector (-5, 7) lies 7 along and 5 to the left. Negative results mean behind
// and to the right.
int64_t left_of_quadrant(int quadrant, const IntPoint& vector) {
    switch (quadrant) {
        case 0: return vector.y;
        case 1: return -vector.x;
        case 2: return -vector.y;
        default: return vector.x;
    }
}

// The ends are taken by value, so the caller's ports stay as they were. The final ends are written
// only on success.
ManhattanStatus route_manhattan(const RouteTarget& route, ManhattanSectionMaker& maker, const ManhattanBends& bends,
                                Port start, Port end, int64_t radius, bool top_level, Port& final_start,
                                Port& final_end, const GeometryContext& context, ErrorHandler& error) {
    const int64_t grid = context.grid > 0 ? context.grid : 1;
    StretchBuilder build(route, maker, bends, context, error);
    PendingFlags flags;
    if (radius < 0 || radius > MANHATTAN_COORDINATE_LIMIT) {
        error.set_error("Routing radius beyond the coordinate range.");
        return ManhattanStatus::Failed;
    }
    // Each round attaches sections and continues from the new ends, as a recursion would.
    for (int round = 0;; round++) {
        // The cases hand their remainder to the next round, so a cap is needed to end a stretch
        // that keeps changing without closing.
        if (round == MAX_MANHATTAN_ROUNDS) {
            error.set_error("Manhattan routing did not converge.");
            return ManhattanStatus::Failed;
        }
        int w, u;
        if (!travel_quadrant(start, w) || !travel_quadrant(end, u)) {
            error.set_error(NON_MANHATTAN_MESSAGE);
            return ManhattanStatus::NotManhattan;
        }
        if (!within_limit(start.center) || !within_limit(end.center)) {
            error.set_error("Route ends beyond the coordinate range.");
            return ManhattanStatus::Failed;
        }
        bool done = false;
        // Only the first round starts at the component's own ports, so only it may decide their
        // flags.
        if (!route_round(build, start, end, w, u, radius, grid, top_level && round == 0, flags, done))
            return ManhattanStatus::Failed;
        if (done) break;
    }
    // Applied once the stretch is complete, so a failure in a later round leaves these flags
    // untouched.
    if (flags.first) build.set_extended(false, *flags.first);
    if (flags.second) build.set_extended(true, *flags.second);
    assign_route_end(final_start, start);
    assign_route_end(final_end, end);
    return ManhattanStatus::Ok;
}

ManhattanStatus waypoint_direction(const Port& start, const IntPoint& point, const IntPoint& next, int64_t radius,
                                   int64_t grid, double& direction, ErrorHandler& error) {
    int w;
    if (!travel_quadrant(start, w)) {
        error.set_error(NON_MANHATTAN_MESSAGE);
        return ManhattanStatus::NotManhattan;
    }
    if (!within_limit(start.center) || !within_limit(point) || !within_limit(next) ||
        radius > MANHATTAN_COORDINATE_LIMIT) {
        error.set_error("Route ends beyond the coordinate range.");
        return ManhattanStatus::Failed;
    }
    const int64_t r = radius, g = grid > 0 ? grid : 1;
    const IntPoint first = point - start.center, second = next - point;
    // Both steps, from the start to the point and from the point to the next one, are measured in
    // the start's frame.
    const int64_t a1 = along_quadrant(w, first), l1 = left_of_quadrant(w, first), m1 = magnitude(l1);
    const int64_t a2 = along_quadrant(w, second), l2 = left_of_quadrant(w, second);
    const int64_t s_length = grid_sqrt(magnitude(4 * r - m1), m1, g);
    const double keep = 90.0 * w;
    // Directions are not reduced to one turn: for w 0 and a point to the right this is -90.
    // travel_quadrant accepts that.
    const double turn = l1 > 0 ? 90.0 * w + 90.0 : 90.0 * w - 90.0;
    const double back = 90.0 * w + 180.0;
    const bool same_side = (l1 > 0 && l2 > 0) || (l1 < 0 && l2 < 0);
    const bool straight_line = l1 == 0 && l2 == 0;
    if (m1 < r && a1 >= s_length) {
        // The point is nearly ahead, so the direction is normally kept. With r 10, a point at (30,
        // 5) and the next one a further (5, 40) away, the route turns to 90 degrees instead, as it
        // must go that way next.
        direction = (!straight_line && same_side && a1 >= r && a2 <= r) ? turn : keep;
    } else if (a1 >= r && m1 >= r) {
        // There is room for a corner before the point. It is used at once if the next point lies
        // on the same side or less than r further ahead; otherwise the room decides.
        if (same_side || a2 < r)
            direction = turn;
        else if (a1 <= 2 * r)
            direction = keep;
        else if (m1 > 2 * r)
            direction = turn;
        else if (a1 >= s_length)
            direction = keep;
        else
            direction = turn;
    } else {
        // The point is beside or behind the start. The route passes it going back unless it is at
        // least 3r aside and the next point is on that side and not behind it.
        direction = (same_side && a2 >= 0 && m1 >= 3 * r) ? turn : back;
    }
    return ManhattanStatus::Ok;
}

std::string disconnection_message(const Port& first, const Port& second) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "Routing unable to connect the required ports. Disconnection between ports at ";
    write_vector2(out, from_database(first.center));
    out << " and ";
    write_vector2(out, from_database(second.center));
    out << ".";
    return out.str();
}

ManhattanStatus route_through_waypoints(Component& component, const std::vector<ManhattanWaypoint>& waypoints,
                                        int64_t radius, ManhattanSectionMaker& maker, const GeometryContext& context,
                                        ErrorHandler& error) {
    if (component.ports.size() != 2) {
        error.set_error("Component expected to have 2 ports.");
        return ManhattanStatus::Failed;
    }
    auto first = component.ports.begin();
    auto second = std::next(first);
    if (!first->second || !second->second) {
        error.set_error("Component expected to have 2 ports.");
        return ManhattanStatus::Failed;
    }
    const RouteTarget route{component, first->first, second->first};
    // The ends face back into the route: the ports turned around.
    Port start(*first->second), end(*second->second);
    start.input_direction -= 180.0;
    start.inverted = !start.inverted;
    end.input_direction -= 180.0;
    end.inverted = !end.inverted;

    // Ends off the axes are first turned onto the nearest axis.
    auto make_bend = [&](double angle, std::shared_ptr<Component>& bend) {
        bend = maker.bend(angle, error);
        return bend ? true : made_nothing(error);
    };
    std::shared_ptr<Component> line_up;
    const double start_offset = misalignment(start.input_direction);
    if (std::fabs(start_offset) >= 1e-16 &&
        !(make_bend(-start_offset, line_up) && attach_route_section(route, line_up, false, start, context, error)))
        return ManhattanStatus::Failed;
    // The sign is opposite to the one at the start, because a section attached at the end is
    // passed backwards.
    const double end_offset = misalignment(end.input_direction);
    if (std::fabs(end_offset) >= 1e-16 &&
        !(make_bend(end_offset, line_up) && attach_route_section(route, line_up, true, end, context, error)))
        return ManhattanStatus::Failed;

    ManhattanBends bends;
    // Made once and shared by all stretches.
    if (!make_bend(90.0, bends.left) || !make_bend(-90.0, bends.right)) return ManhattanStatus::Failed;

    Port final_start(start), final_end(end);
    auto check_closed = [&]() {
        // An open gap is not a failure in itself: the result of warn decides whether routing goes
        // on.
        return ends_connected(final_start, final_end) ||
               maker.warn(disconnection_message(final_start, final_end), error);
    };
    for (std::size_t i = 0; i < waypoints.size(); i++) {
        const IntPoint point = waypoints[i].point;
        double direction = waypoints[i].direction;
        // A negative direction means that none was given. It is chosen with a view to the next
        // waypoint, or to the end after the last one.
        if (direction < 0) {
            const IntPoint next = i + 1 < waypoints.size() ? waypoints[i + 1].point : end.center;
            const ManhattanStatus status =
                waypoint_direction(start, point, next, radius, context.grid, direction, error);
            if (status != ManhattanStatus::Ok) return status;
        }
        const Port waypoint(point, direction, 0, start.spec, false, !start.inverted, context);
        const ManhattanStatus status =
            route_manhattan(route, maker, bends, start, waypoint, radius, false, final_start, final_end, context, error);
        if (status != ManhattanStatus::Ok) return status;
        if (!check_closed()) return ManhattanStatus::Failed;
        // The next stretch starts at the waypoint itself, not where the last section ended, so a
        // gap that was let through is not carried on. The half turn makes the start travel in the
        // waypoint's direction.
        start.center = waypoint.center;
        start.input_direction = direction + 180.0;
        start.inverted = !waypoint.inverted;
    }
    // Only without waypoints does this stretch run between both ports of the component, so only
    // then may it set their extended flags.
    const ManhattanStatus status = route_manhattan(route, maker, bends, start, end, radius, waypoints.empty(),
                                                   final_start, final_end, context, error);
    if (status != ManhattanStatus::Ok) return status;
    if (!check_closed()) return ManhattanStatus::Failed;
    return ManhattanStatus::Ok;
}

}  // namespace lumo
