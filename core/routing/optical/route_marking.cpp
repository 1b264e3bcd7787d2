// Routed nets on the grid: the cells of a route's segments and end connections become marks of the net,
// removed again when the net is ripped up; displaced routes are counted into the history.

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "design/port.h"
#include "routing/optical/optical_router.h"

namespace lumo {

// Leaves `out` empty when neither a stamp nor a straight line fits the step, so callers mark
// nothing for it. The same two points give the same cells and kind as long as the stamps stay the
// same, which is what lets marks be removed by going over the path again.
void OpticalRouter::segment_cells(const GridPoint& a, const GridPoint& b, std::vector<Cell>& out, uint8_t& kind) {
    out.clear();
    kind = NON_DIRECTIONAL_KIND;
    const Cell start{a.x, a.y};
    if (a.direction != b.direction) {
        // Signed turn, brought into the range above -180 up to 180, positive to the left: from 315
        // to 0 the raw difference is -315 and becomes 45.
        int32_t t = b.direction - a.direction;
        if (t > 180) t -= 360;
        if (t <= -180) t += 360;
        const ComponentStamp<2>& stamp = std::abs(t) == 90 ? bend90_stamp : bend45_stamp;
        if (a.direction < 0 || a.direction >= 360 || a.direction % 45 != 0) return;
        stamp.footprints[turn_index(a.direction, t > 0)].translated(start, out);
        return;
    }
    const Cell delta{b.x - a.x, b.y - a.y};
    if (on_ray(a.direction, delta)) {
        const int32_t n = std::max(std::abs(delta.x), std::abs(delta.y));
        const Cell s = direction_step(a.direction);
        out.reserve(std::size_t(n));
        // The start cell is left out and the end cell included, so that two straights in a row do
        // not mark their shared cell twice: from (2, 3) to (5, 3) the cells are x = 3, 4 and 5.
        for (int32_t i = 1; i <= n; i++) out.push_back(start + s * i);
        kind = occupancy_kind(a.direction);
        return;
    }
    if (!is_axis(a.direction)) return;
    // Sideways offset of an S-bend in cells, positive to the left of travel: heading 90 with
    // delta.x = -2 gives 2. In database units it selects the stamp, and its sign selects the
    // footprint.
    int64_t lateral = 0;
    switch (a.direction) {
        case 0: lateral = delta.y; break;
        case 90: lateral = -int64_t(delta.x); break;
        case 180: lateral = -int64_t(delta.y); break;
        default: lateral = delta.x; break;
    }
    const int64_t o = lateral * grid_size;
    const ComponentStamp<2>* stamp = s_bend_stamp(o);
    if (!stamp) return;
    stamp->footprints[turn_index(a.direction, o > 0)].translated(start, out);
}

// Removal must get the same path and net key as the marking did. The result adds up the cells of
// the segments, so a cell covered by two segments counts twice.
std::size_t OpticalRouter::mark_grid_path(const std::vector<GridPoint>& path, bool add, uint64_t net) {
    if (path.size() < 2) return 0;
    std::size_t count = 0;
    std::vector<Cell> cells;
    uint8_t kind;
    for (std::size_t i = 1; i < path.size(); i++) {
        segment_cells(path[i - 1], path[i], cells, kind);
        for (const Cell& c : cells) {
            if (add) grid.add_owner(c, kind, net);
            else grid.remove_owner(c, kind, net);
        }
        count += cells.size();
    }
    return count;
}

std::size_t OpticalRouter::mark_direct_connection(const Port& p, const Port& q, bool add, uint64_t net,
                                                  const SBendFactory& maker) {
    std::vector<Cell> cells;
    direct_connection_cells(p, q, maker, cells);
    const auto offset = facing_offset(p, q);
    // Only a connection without lateral offset is marked by its direction. One with an S-bend, or
    // between ports for which no facing offset exists, is marked as non-directional.
    const uint8_t kind = offset && offset->lateral == 0 ? occupancy_kind((offset->direction + 180) % 360) : NON_DIRECTIONAL_KIND;
    for (const Cell& c : cells) {
        if (add) grid.add_owner(c, kind, net);
        else grid.remove_owner(c, kind, net);
        grid.update_port_access(c, kind, net, add);
    }
    return cells.size();
}

std::size_t OpticalRouter::mark_end_connections(const OpticalRouterResult& result, bool add, const SBendFactory& maker) {
    if (result.path_events.size() < 2 || !result.source_port || !result.target_port) return 0;
    const PathEvent& first = result.path_events.front();
    const PathEvent& last = result.path_events.back();
    if (first.kind != PathEventKind::section || last.kind != PathEventKind::section || !first.reference ||
        !last.reference)
        return 0;
    const Port& source = *result.source_port;
    const Port& target = *result.target_port;
    // Rebuilds the ports where the route meets its end connections from the first and last
    // section. The last one is turned by 180 because it looks back along the route, towards the
    // part that has been travelled.
    const Port start(first.reference->origin, first.reference->rotation, 0, source.spec, true, !source.inverted, context);
    const Port end(last.reference->origin, last.reference->rotation + 180, 0, target.spec, true, !target.inverted,
                   context);
    return mark_direct_connection(source, start, add, result.net_key, maker) +
           mark_direct_connection(end, target, add, result.net_key, maker);
}

// Finds each crossing on the grid path by its middle: an axis step exactly as long as the
// crossing's passage, whose middle is the origin of a placed crossing. Steps of another length are
// passed over.
std::size_t OpticalRouter::mark_crossing_bodies(const OpticalRouterResult& result, bool add) {
    // Crossings placed by the route itself (those copied in from crossing routes carry its own key).
    std::vector<std::pair<int64_t, int64_t>> origins;
    for (const PathEvent& event : result.path_events)
        if (event.kind == PathEventKind::crossing && event.reference && event.crossed_net != int64_t(result.net_key)) {
            const IntPoint o = event.reference->origin - crossing_stamp.reference.origin;
            origins.emplace_back(o.x, o.y);
        }
    if (origins.empty()) return 0;
    std::sort(origins.begin(), origins.end());
    const auto& path = result.grid_path;
    const auto& ports = crossing_stamp.port_cells;
    std::size_t count = 0;
    for (std::size_t i = 1; i < path.size(); i++) {
        const GridPoint& a = path[i - 1];
        const GridPoint& b = path[i];
        if (a.direction != b.direction || !is_axis(a.direction)) continue;
        const CrossingPassage& passage = crossing_passages[axis_index(a.direction)];
        const Cell start{a.x, a.y};
        if (Cell{b.x, b.y} - start != passage.passage) continue;
        // Multiplied before halving, because the middle can lie between two cells: x = 3 and x = 8
        // on a grid of 10 give 55.
        const std::pair<int64_t, int64_t> middle{(int64_t(a.x) + b.x) * grid_size / 2,
                                                 (int64_t(a.y) + b.y) * grid_size / 2};
        if (!std::binary_search(origins.begin(), origins.end(), middle)) continue;
        const Cell centre = start + passage.centre;
        for (const Cell& c : crossing_stamp.footprint_cells) {
            // Port cells keep the marks they have; only the rest of the footprint becomes
            // non-directional.
            if (std::find(ports.begin(), ports.end(), c) != ports.end()) continue;
            if (add) grid.add_owner(centre + c, NON_DIRECTIONAL_KIND, result.net_key);
            else grid.remove_owner(centre + c, NON_DIRECTIONAL_KIND, result.net_key);
            count++;
        }
    }
    return count;
}

// Uses segment_cells, so history lands on the cells that mark_grid_path marks. The kind is not
// used, since history is kept by direction, and a path of fewer than two points adds nothing.
void OpticalRouter::add_path_history(const OpticalRouterResult& result) {
    const auto& path = result.grid_path;
    std::vector<Cell> cells;
    uint8_t kind;
    for (std::size_t i = 1; i < path.size(); i++) {
        const GridPoint& a = path[i - 1];
        const GridPoint& b = path[i];
        segment_cells(a, b, cells, kind);
        // Straights and S-bends count in the direction of travel, bends in the direction after the turn.
        const int32_t direction = a.direction != b.direction ? b.direction : a.direction;
        for (const Cell& c : cells) grid.add_history(c, direction);
    }
}

}  // namespace lumo
