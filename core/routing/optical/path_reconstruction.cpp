/*
 * Turns the records of a finished search into a route: the grid points from start to goal and the
 * list of placed parts along them. The path is recovered by following parent links back from the
 * goal and reversing them; each move is then replayed between neighbouring points. Bends and
 * S-bends are copies of the router's templates, turned and mirrored to fit the two end points, and
 * crossings are copies shifted to the middle of their move. A section event opens and closes the
 * list.
 */
#include "routing/optical/path_reconstruction.h"

#include <algorithm>
#include <locale>
#include <sstream>

#include "base/number_format.h"
#include "routing/optical/optical_router.h"
#include "routing/optical/search_state.h"

namespace lumo {

namespace {

// A reference with no component: it carries only a position in database units and a heading.
std::shared_ptr<Reference> section_reference(const GridPoint& point, int64_t grid) {
    return std::make_shared<Reference>(nullptr, IntPoint{int64_t(point.x) * grid, int64_t(point.y) * grid},
                                       double(point.direction), 1.0, false);
}

int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }

}  // namespace

// Puts the template's origin at the corner, where the line through the start along the heading
// meets the line through the end. It is mirrored when the path turns right. A heading that is
// still not a multiple of 90 after the swap below gets an untransformed copy.
std::shared_ptr<Reference> place_bend_reference(const Reference& bend, int32_t incoming, int32_t outgoing,
                                                IntPoint start, IntPoint end, bool is_90, const GeometryContext&) {
    int32_t a = incoming;
    // A 45-degree bend has one axis-aligned side, and the cases below handle only such headings.
    // Travelling 45 then 90 becomes 270 from the old end point, which covers the same shape.
    if (is_diagonal(a)) {
        // Placed as if travelled backwards, from its axis-aligned side.
        a = (outgoing + 180) % 360;
        std::swap(start, end);
    }
    auto placed = std::make_shared<Reference>(bend);
    // For a 90-degree bend the corner is simply (end.x, start.y) or (start.x, end.y), so no
    // correction is needed. For a 45-degree bend the corner lies back from the end by the sideways
    // distance.
    const IntPoint d = is_90 ? IntPoint{0, 0} : IntPoint{magnitude(end.x - start.x), magnitude(end.y - start.y)};
    IntPoint origin{};
    bool reflection = false;
    switch (a) {
        case 0:
            // From (0, 0) heading 0 to (30, 12), the 45-degree corner is (30 - 12, 0) = (18, 0); a
            // 90-degree bend to (10, 10) has its corner at (10, 0).
            origin = {end.x - d.y, start.y};
            reflection = end.y < start.y;
            break;
        case 90:
            origin = {start.x, end.y - d.x};
            reflection = start.x < end.x;
            break;
        case 180:
            origin = {end.x + d.y, start.y};
            reflection = start.y < end.y;
            break;
        case 270:
            origin = {start.x, end.y + d.x};
            reflection = end.x < start.x;
            break;
        default: return placed;
    }
    placed->transform(origin, double(a), 1.0, reflection);
    return placed;
}

// The origin goes straight to the start point, as there is no corner to find. The mirror rule is
// that of the bends: mirrored when the end lies to the right of the heading. Diagonal headings
// return the copy unmoved.
std::shared_ptr<Reference> place_s_bend_reference(const Reference& s_bend, int32_t direction, const IntPoint& start,
                                                  const IntPoint& end, const GeometryContext&) {
    auto placed = std::make_shared<Reference>(s_bend);
    bool reflection;
    switch (direction) {
        case 0: reflection = end.y < start.y; break;
        case 90: reflection = start.x < end.x; break;
        case 180: reflection = start.y < end.y; break;
        case 270: reflection = end.x < start.x; break;
        default: return placed;
    }
    placed->transform(start, double(direction), 1.0, reflection);
    return placed;
}

// Works on its own copy of the cached stamp. The sign of the offset plays no part in the
// mirroring, which follows from the two points.
std::shared_ptr<Reference> OpticalRouter::make_s_bend_reference(int32_t direction, int64_t offset, const IntPoint& start,
                                                                const IntPoint& end) {
    ComponentStamp<2> stamp;
    if (!copy_s_bend_stamp(offset, stamp)) return nullptr;
    return place_s_bend_reference(stamp.reference, direction, start, end, context);
}

// Expects `goal` to name a record and result.grid_path to be empty, since points are appended and
// then indexed together with the chain. On failure it returns false with failure_message set; a
// failed S-bend leaves the points and events gathered so far in the result.
bool rebuild_path(OpticalRouter& router, const StateMap& states, uint32_t start, uint32_t goal,
                  OpticalRouterResult& result) {
    const BlockArray<SearchRecord>& records = states.records;
    std::vector<uint32_t> chain;
    for (uint32_t r = goal; r != NO_RECORD; r = records[r].parent) {
        chain.push_back(r);
        if (r == start) break;
        // A chain longer than the number of records must have visited one of them twice.
        if (chain.size() > records.size()) {
            // Parent links that loop (costs that do not grow along a path) give no path.
            result.failure_message = "Routing search produced a cyclic path.";
            result.grid_path.clear();
            return false;
        }
    }
    // Collected goal first. After the reversal chain[k] and grid_path[k] describe the same state.
    std::reverse(chain.begin(), chain.end());
    const int64_t g = router.grid_size;
    for (uint32_t r : chain) {
        const Cell c = state_cell(records[r].key);
        result.grid_path.push_back({c.x, c.y, state_angle(records[r].key)});
    }
    result.path_events.push_back({section_reference(result.grid_path.front(), g), PathEventKind::section, 0});
    // Each record describes the move that led into it, so the first one has none to replay and the
    // loop starts at 1.
    for (std::size_t k = 1; k < chain.size(); k++) {
        const SearchRecord& record = records[chain[k]];
        const GridPoint& p = result.grid_path[k - 1];
        const GridPoint& q = result.grid_path[k];
        const IntPoint start_point{int64_t(p.x) * g, int64_t(p.y) * g}, end_point{int64_t(q.x) * g, int64_t(q.y) * g};
        if (record.move_crossings >= 1 && record.move_kind == MoveKind::crossing) {
            auto crossing = std::make_shared<Reference>(router.crossing_stamp.reference);
            // Shifts the template, which stands at (0, 0), to the midpoint of the move without
            // turning it. Multiplying before halving keeps half cells: x from 4 to 9 on a grid of
            // 100 gives 650.
            crossing->origin += IntPoint{(int64_t(p.x) + q.x) * g / 2, (int64_t(p.y) + q.y) * g / 2};
            result.path_events.push_back({crossing, PathEventKind::crossing, record.crossed_net});
            continue;
        }
        switch (record.move_kind) {
            case MoveKind::bend90:
                result.path_events.push_back({place_bend_reference(router.bend90_stamp.reference, p.direction,
                                                                   q.direction, start_point, end_point, true,
                                                                   router.context),
                                              PathEventKind::bend90, -1});
                break;
            case MoveKind::bend45:
                result.path_events.push_back({place_bend_reference(router.bend45_stamp.reference, p.direction,
                                                                   q.direction, start_point, end_point, false,
                                                                   router.context),
                                              PathEventKind::bend45, -1});
                break;
            case MoveKind::s_bend: {
                // Seen along the heading, y is the sideways shift, which selects the S-bend
                // template: 3 cells on a grid of 50 ask for offset 150.
                const Cell ahead = rotate_into_frame(p.direction, Cell{q.x - p.x, q.y - p.y});
                const int64_t offset = int64_t(ahead.y) * g;
                ComponentStamp<2> stamp;
                if (!router.copy_s_bend_stamp(offset, stamp)) {
                    std::ostringstream out;
                    // The classic locale keeps the numbers in the message the same whatever the
                    // global locale is.
                    out.imbue(std::locale::classic());
                    out << "Unable to create S bend between ";
                    write_vector2(out, from_database(start_point));
                    out << " and ";
                    write_vector2(out, from_database(end_point));
                    out << " oriented at " << p.direction << "°.";
                    result.failure_message = out.str();
                    return false;
                }
                result.path_events.push_back(
                    {place_s_bend_reference(stamp.reference, p.direction, start_point, end_point, router.context),
                     PathEventKind::s_bend, -1});
                break;
            }
            // Other moves, such as straight steps, add no event and show only in grid_path.
            default: break;
        }
    }
    result.path_events.push_back({section_reference(result.grid_path.back(), g), PathEventKind::section, 0});
    return true;
}

}  // namespace lumo
