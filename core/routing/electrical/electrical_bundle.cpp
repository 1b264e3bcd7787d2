// Bundles: the centre member routed alone with room for the others beside it, every member a sideways
// offset of the centre route.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "geometry/boolean.h"
#include "routing/builder/point_axis.h"
#include "routing/electrical/electrical_router.h"

namespace lumo {

namespace {

int64_t sign(int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Twice the result is how far the constant (x - y or x + y) of a diagonal line must change to move
// the line sideways by at least a pitch plus two grid steps. Pitch 100 and grid 1 give ceil(102 *
// 0.7071) = 73; a change of 146 moves the line by about 103.
int64_t half_diagonal_pitch(int64_t pitch, int64_t grid) {
    return int64_t(std::ceil(double(pitch + 2 * grid) * SQRT2 * 0.5));
}

}  // namespace

// Shifts each segment sideways as a line, then rebuilds the corners as crossings of neighbouring
// shifted lines, so the point count stays the same. A positive `a` moves to the left of the
// direction of travel (y pointing up). `a` is the distance for horizontal and vertical segments;
// `d` is the change of the line constant for diagonal ones and should be even, as half of it goes
// to each coordinate.
std::vector<IntPoint> offset_polyline(const std::vector<IntPoint>& points, int64_t a, int64_t d) {
    if (points.size() < 2 || a == 0) return points;
    const std::size_t segments = points.size() - 1;
    std::vector<int64_t> orientation(segments), constant(segments);
    std::vector<IntPoint> shift(segments);
    for (std::size_t i = 0; i < segments; i++) {
        const int64_t dx = points[i + 1].x - points[i].x, dy = points[i + 1].y - points[i].y;
        const int64_t o = segment_orientation(points[i], points[i + 1]);
        // (l, h) points to the left of the segment: travelling along +x gives (0, 1), along +y
        // gives (-1, 0), and along the rising diagonal (-1, 1).
        const int64_t h = sign(dx), l = -sign(dy);
        const int64_t e = o <= VERTICAL ? a : d / 2;
        const int64_t line = o == OBLIQUE ? FALLING : o;
        int64_t moved;
        switch (o) {
            case HORIZONTAL: moved = e * h; break;
            case VERTICAL: moved = e * l; break;
            // On a rising segment x - y changes by both coordinates' shifts at once, hence by 2e:
            // travelling up and right, the shift (-e, e) gives -2e.
            case RISING: moved = e * (l - h); break;
            default: moved = e * (h + l); break;
        }
        orientation[i] = line;
        constant[i] = line_position(line, points[i]) + moved;
        shift[i] = {l * e, h * e};
    }
    std::vector<IntPoint> result(points.size());
    result[0] = points[0] + shift[0];
    for (std::size_t i = 1; i < segments; i++) {
        // Consecutive segments must differ in orientation, or there is no crossing to take. For
        // octilinear segments the halving below is exact, because diagonal constants move by an
        // even amount and a whole corner therefore stays whole.
        const IntPoint x2 = line_intersection_x2(orientation[i - 1], constant[i - 1], orientation[i], constant[i]);
        result[i] = {x2.x / 2, x2.y / 2};
    }
    // The two ends have a single segment each, so they move squarely off it instead of to a
    // crossing.
    result[segments] = points[segments] + shift[segments - 1];
    return result;
}

// Notes for each laid track whether the whole bundle fits when its centre runs there. `half_width`
// counts tracks, not database units; for 0 or less the list is left empty. It is indexed like
// `tracks`, so it has to be made again whenever the tracks are laid anew.
void ElectricalRouter::mark_bundle_clearance(int64_t half_width) {
    bundle_clear.clear();
    if (half_width <= 0) return;
    bundle_clear.assign(tracks.size(), false);
    for (std::size_t t = 0; t < tracks.size(); t++) {
        const RoutingTrack& track = tracks[t];
        const RoutingRule& r = rule(track.layer);
        if (track.diagonal()) {
            // The same change of line constant that offset_members gives a member `half_width`
            // tracks from the centre.
            bundle_clear[t] = mesh->diagonal_track_clear(
                track, 2 * half_width * half_diagonal_pitch(r.pitch(), context().grid));
            continue;
        }
        // Reaches to the outer edge of the outermost member's metal: width 4, pitch 10 and two
        // tracks give 2 + 20 = 22 on either side of the track.
        const int64_t c = r.width / 2 + half_width * r.pitch();
        IntBox box = track.bounds;
        if (track.orientation == HORIZONTAL)
            box.min.y = track.position - c, box.max.y = track.position + c;
        else
            box.min.x = track.position - c, box.max.x = track.position + c;
        bundle_clear[t] = box_clear(box, track.layer);
    }
}

namespace {

bool fail(ErrorHandler& error, const char* text) {
    error.set_error(text);
    return false;
}

// How a bundle's members lie: side by side along `row_axis` at both ends, travelling along the other
// axis; `offsets` from the centre member (the middle one by position in the row), `half_tracks` the most
// pitches a member lies from the centre.
struct BundlePlan {
    // 0 when the row lies along x, 1 when it lies along y; `along` is the other one.
    int64_t row_axis = 0;
    int64_t along = 1;
    std::size_t centre = 0;
    // Signed distances along the row axis, in the order of the nets and not of their positions.
    std::vector<int64_t> offsets;
    int64_t half_tracks = 0;
    // Pitch and width come from the rule of the layer the members start on.
    int64_t pitch = 0;
    int64_t width = 0;
};

// Checks that the members line up as a bundle and works out how they lie. False after an error.
bool plan_bundle(const ElectricalRouter& router, const std::vector<ElectricalNet>& nets, BundlePlan& plan,
                 ErrorHandler& error) {
    const std::size_t n = nets.size();
    for (const ElectricalNet& net : nets)
        if (net.start_layer != nets[0].start_layer || net.end_layer != nets[0].end_layer)
            return fail(error, "Every member of a bundle must start and end on the same layers.");
    const std::size_t layers = router.mesh->rules.size();
    if (nets[0].start_layer < 0 || std::size_t(nets[0].start_layer) >= layers || nets[0].end_layer < 0 ||
        std::size_t(nets[0].end_layer) >= layers)
        return fail(error, "Routing layer index is out of range.");
    // True when the starts all agree on this coordinate and the ends do too; the two rows may lie
    // at different values, but both must run the same way.
    const auto share = [&](int64_t axis) {
        for (const ElectricalNet& net : nets)
            if (axis_coordinate(net.start, axis) != axis_coordinate(nets[0].start, axis) ||
                axis_coordinate(net.end, axis) != axis_coordinate(nets[0].end, axis))
                return false;
        return true;
    };
    if (share(1))
        plan.row_axis = 0;
    else if (share(0))
        plan.row_axis = 1;
    else
        return fail(error, "A bundle's members must line up at each end, sharing one coordinate there.");
    const int64_t v = plan.row_axis;
    plan.along = 1 - v;
    std::vector<std::size_t> sorted(n);
    for (std::size_t k = 0; k < n; k++) sorted[k] = k;
    // A stable sort keeps members at equal positions in net order, so the choice of the centre is
    // repeatable.
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
        return axis_coordinate(nets[a].start, v) < axis_coordinate(nets[b].start, v);
    });
    // With an even count this is the upper of the two middle members. Starts at 0, 10, 20 and 30
    // with pitch 10 make 20 the centre, the offsets -20, -10, 0 and 10, and half_tracks 2.
    plan.centre = sorted[n / 2];
    const ElectricalNet& centre = nets[plan.centre];
    const RoutingRule& first_rule = router.rule(nets[0].start_layer);
    plan.pitch = first_rule.pitch(), plan.width = first_rule.width;
    plan.offsets.resize(n);
    for (std::size_t k = 0; k < n; k++) {
        plan.offsets[k] = axis_coordinate(nets[k].start, v) - axis_coordinate(centre.start, v);
        // Equal offsets at both ends mean the same order and spacing, which a sideways offset of
        // one centre route cannot change on the way.
        if (axis_coordinate(nets[k].end, v) - axis_coordinate(centre.end, v) != plan.offsets[k])
            return fail(error, "A bundle's members must be arranged the same way at both ends; these are ordered or "
                               "spaced differently where they arrive.");
        // The pitch is tested first because a remainder by zero is undefined. Whole multiples also
        // make the division by the pitch in offset_members exact.
        if (plan.pitch == 0 || plan.offsets[k] % plan.pitch != 0)
            return fail(error, "A bundle's members must be spaced a whole number of tracks apart.");
        plan.half_tracks = std::max<int64_t>(plan.half_tracks, std::llabs(plan.offsets[k]) / plan.pitch);
    }
    return true;
}

// How far the members' own metal reaches beyond their rows, along the travel (0 for none).
int64_t pad_reach(const std::vector<ElectricalNet>& nets, int64_t along, int64_t travel) {
    // Starting at 0 means that metal lying wholly behind its row does not shorten the reach below
    // nothing.
    int64_t reach = 0;
    for (const ElectricalNet& net : nets) {
        const int64_t s_h = axis_coordinate(net.start, along), e_h = axis_coordinate(net.end, along);
        for (const auto& [layer, polygon] : net.own_metal) {
            const IntBox box = polygon.box();
            // Twice the centre of the box, compared with twice the row positions, avoids halves.
            // Metal equally far from both rows counts for the start row.
            const int64_t c2 = axis_coordinate(box.min, along) + axis_coordinate(box.max, along);
            const bool end_row = std::llabs(c2 - 2 * e_h) < std::llabs(c2 - 2 * s_h);
            int64_t r;
            // Measured from the row towards the other end. Travelling from 0 to 100, a start pad
            // over -5 to 5 reaches 5 and an end pad over 92 to 108 reaches 8, so the result is 8.
            if (end_row)
                r = travel >= 1 ? e_h - axis_coordinate(box.min, along) : axis_coordinate(box.max, along) - e_h;
            else
                r = travel >= 1 ? axis_coordinate(box.max, along) - s_h : s_h - axis_coordinate(box.min, along);
            reach = std::max(reach, r);
        }
    }
    return reach;
}

// Whether the centre route can carry every member: it leaves and arrives across the row, does not turn
// back, runs far enough before its first turn and after its last, and keeps to one layer. False after an
// error.
bool check_centre_route(const ElectricalRoute& route, const BundlePlan& plan, ErrorHandler& error) {
    // The route must hold at least one run, as front and back are undefined on an empty list.
    const auto& first_run = route.runs.front();
    const auto& last_run = route.runs.back();
    const auto across_row = [&](const IntPoint& p, const IntPoint& q) {
        return plan.row_axis == 0 ? p.x == q.x : p.y == q.y;
    };
    if ((first_run.size() >= 2 && !across_row(first_run[0], first_run[1])) ||
        (last_run.size() >= 2 && !across_row(last_run[last_run.size() - 2], last_run.back())))
        return fail(error, "A bundle must leave and arrive across its members' row, but no track runs through the "
                           "endpoints for it to do that on.");
    // A right-angle turn has a dot product of 0 and passes; a sharper one, such as (1, 0) followed
    // by (-1, 1), gives -1 and is refused.
    for (std::size_t i = 2; i < first_run.size(); i++)
        if (!dot_not_negative(first_run[i - 1] - first_run[i - 2], first_run[i] - first_run[i - 1]))
            return fail(error, "A bundle cannot turn back on itself: a hairpin leaves its members' corners no room.");
    // At a right-angle turn a member's corner slides along the leg by as much as the member is
    // offset, so an end leg shorter than the largest offset would come out reversed for some
    // member.
    const int64_t width = plan.half_tracks * plan.pitch;
    if (width > 0 && first_run.size() >= 2) {
        const auto length = [](const IntPoint& p, const IntPoint& q) { return std::llabs(q.x - p.x) + std::llabs(q.y - p.y); };
        if (length(first_run[0], first_run[1]) < width ||
            length(first_run[first_run.size() - 2], first_run.back()) < width)
            return fail(error, "A bundle turns too soon after leaving its row: a run shorter than the bundle is wide "
                               "cannot carry every member around the corner.");
    }
    if (!route.vias.empty())
        return fail(error, "A bundle cannot change layer yet: offsetting its members around a via would move them "
                           "along the bundle rather than across it.");
    return true;
}

// No member's metal, grown by the spacing, may meet another member's (its pads included). False after an
// error.
bool check_member_pads(const ElectricalRouter& router, const std::vector<ElectricalNet>& nets,
                       const std::vector<ElectricalRoute>& routes, ErrorHandler& error) {
    const std::size_t n = nets.size();
    const GeometryContext& ctx = router.context();
    std::vector<LayerMetal> metal(n);
    for (std::size_t k = 0; k < n; k++) {
        metal[k] = router.net_metal(nets[k], routes[k], error);
        if (!error.ok()) return false;
    }
    // Each pair is tested once, layer by layer. Growing only one of the two by the full spacing is
    // enough to find metal that lies too close.
    for (std::size_t k = 0; k < n; k++) {
        for (std::size_t m = k + 1; m < n; m++) {
            for (std::size_t l = 0; l < router.mesh->rules.size(); l++) {
                if (metal[k][l].empty() || metal[m][l].empty()) continue;
                const std::vector<Polygon> grown =
                    offset_polygons(metal[k][l], router.mesh->rules[l].spacing, false, ctx, error);
                const std::vector<Polygon> overlap =
                    polygon_boolean(grown, metal[m][l], BooleanOperation::Intersection, ctx, error);
                if (!error.ok()) return false;
                if (!overlap.empty())
                    return fail(error, "A bundle's route runs over one of its own members' pads. The pads are kept "
                                       "out of the mesh so they do not block the bundle, so a bundle cannot presently "
                                       "pass through the row it starts from.");
            }
        }
    }
    return true;
}

// Lays the tracks for the bundle's members, with every track that has no room for the whole bundle beside
// it unusable, and every route leaving and arriving across the row.
void prepare_bundle_tracks(ElectricalRouter& router, const std::vector<ElectricalNet>& nets, const BundlePlan& plan) {
    // The tracks have to be laid before the rest: the use and history lists take their size from
    // them, and mark_bundle_clearance goes through them one by one. The counts start at zero so
    // that nothing from an earlier routing weighs on this one.
    router.set_net_metal(nets);
    router.lay_net_tracks(nets);
    const std::size_t count = router.tracks.size();
    router.metal_groups.clear();
    router.track_groups.clear();
    router.penalty_factor = 8;
    router.track_use.assign(count, 0);
    router.crossing_use.assign(count, 0);
    router.track_history.assign(count, 0);
    router.crossing_history.assign(count, 0);
    router.mark_bundle_clearance(plan.half_tracks);
    router.entry_orientation = int32_t(plan.row_axis);
}

// Routes the centre member alone between its ends moved `fan` into the bundle's travel, turning only where
// the whole bundle has room (the bend window). False after an error.
bool route_bundle_centre(ElectricalRouter& router, const ElectricalNet& centre, const BundlePlan& plan, int64_t fan,
                         ElectricalRoute& route, ErrorHandler& error) {
    // Sets the bend window on the router and leaves it set; route_bundle takes it back afterwards.
    const int64_t along = plan.along;
    const int64_t start_h = axis_coordinate(centre.start, along), end_h = axis_coordinate(centre.end, along);
    const int64_t direction = end_h - start_h >= 1 ? 1 : -1;
    ElectricalNet moved = centre;
    // Both ends move towards each other, whichever way the bundle travels. With ends at 0 and 1000
    // and a fan of 30, the centre is routed from 30 to 970.
    axis_coordinate(moved.start, along) = start_h + direction * fan;
    axis_coordinate(moved.end, along) = end_h - direction * fan;
    const int64_t width = plan.half_tracks * plan.pitch;
    router.bend_window = true;
    router.bend_axis = along;
    // Turns stay another half bundle width inside the moved ends, which leaves the legs that
    // check_centre_route asks for. In the example, half_tracks 2 and pitch 10 narrow 30 to 970
    // down to 50 to 950.
    router.bend_low = std::min(axis_coordinate(moved.start, along), axis_coordinate(moved.end, along)) + width;
    router.bend_high = std::max(axis_coordinate(moved.start, along), axis_coordinate(moved.end, along)) - width;
    std::vector<int64_t> used;
    route = router.route_net(moved, used, error);
    return error.ok();
}

// Each member's route: the centre route offset sideways by the member's offset, extended to the member's
// own ends past the fan-out, and kept clear of the obstacles. False after an error.
bool offset_members(const ElectricalRouter& router, const std::vector<ElectricalNet>& nets, const BundlePlan& plan,
                    const ElectricalRoute& centre_route, int64_t travel, int64_t fan,
                    std::vector<ElectricalRoute>& routes, ErrorHandler& error) {
    const std::size_t n = nets.size();
    const int64_t along = plan.along;
    const int64_t step = half_diagonal_pitch(plan.pitch, router.context().grid);
    routes.resize(n);
    for (std::size_t k = 0; k < n; k++) {
        ElectricalRoute route = centre_route;
        // Row offsets count along the positive axis, while offset_polyline counts to the left of
        // travel. The two agree for a row along y travelling in +x and for a row along x
        // travelling in -y; otherwise the sign flips.
        const int64_t shift = ((plan.row_axis == 1) == (travel >= 1)) ? plan.offsets[k] : -plan.offsets[k];
        const int64_t tracks_over = shift / plan.pitch;
        for (std::size_t r = 0; r < route.runs.size(); r++) {
            // Diagonal legs take their offset in steps of half_diagonal_pitch, rounded up, so
            // members there lie slightly more than a pitch apart: two tracks over at pitch 100 and
            // grid 1 pass 2 * 2 * 73 = 292.
            route.runs[r] = offset_polyline(centre_route.runs[r], shift, 2 * tracks_over * step);
            if (!router.diagonal) continue;
            const auto& member = route.runs[r];
            const auto& base = centre_route.runs[r];
            // Looks only at legs between two turns, since the first and last legs are covered by
            // check_centre_route. Member and centre are compared by index, so this has to come
            // before simplify_points, which may drop points.
            for (std::size_t s = 1; s + 2 < member.size(); s++) {
                const IntPoint dm = member[s + 1] - member[s], dc = base[s + 1] - base[s];
                const __int128 dot = __int128(dm.x) * dc.x + __int128(dm.y) * dc.y;
                // A dot product of 0 or less means that the offset has shrunk the leg to nothing
                // or turned it round; a leg shorter than the trace width is refused as well.
                if (dot <= 0 || std::max(std::llabs(dm.x), std::llabs(dm.y)) < plan.width)
                    return fail(error, "A bundle's members cannot all follow a leg this short between turns at 45 "
                                       "degrees.");
            }
        }
        // The centre was routed between moved ends, so each member gets a straight piece from its
        // own row to the offset route. Only the coordinate along the travel changes; the other
        // already matches the member's place in the row. The clean-up merges pieces that continue
        // in a straight line.
        if (fan > 0 && !route.runs.empty()) {
            IntPoint head = route.runs.front().front();
            axis_coordinate(head, along) = axis_coordinate(nets[k].start, along);
            route.runs.front().insert(route.runs.front().begin(), head);
            IntPoint tail = route.runs.back().back();
            axis_coordinate(tail, along) = axis_coordinate(nets[k].end, along);
            route.runs.back().push_back(tail);
            for (auto& run : route.runs) simplify_points(run);
        }
        // Tested on the finished route, fan pieces included, because the clearance marks covered
        // only the tracks and not the members' corners.
        const std::vector<Polygon> hits = router.obstacle_hits(route, int64_t(k), error);
        if (!error.ok()) return false;
        if (!hits.empty())
            return fail(error, "A bundle member runs into an obstacle the centre of the bundle cleared: its corner "
                               "reaches past the room the centre was checked for.");
        routes[k] = std::move(route);
    }
    return true;
}

}  // namespace

// Plans the row, lays the tracks, routes the centre alone, then derives the members from it and
// checks them against obstacles and each other's pads. A failure at any step gives an empty list
// with the error set, never a partly routed bundle.
std::vector<ElectricalRoute> ElectricalRouter::route_bundle(const std::vector<ElectricalNet>& nets, ErrorHandler& error) {
    const std::size_t n = nets.size();
    if (n == 0) return {};
    // A single net has no neighbours to make room for and takes the ordinary way.
    if (n == 1) return route_nets(nets, 1, false, false, error);
    net_groups.resize(n);
    for (std::size_t k = 0; k < n; k++) net_groups[k] = int64_t(k);
    BundlePlan plan;
    if (!plan_bundle(*this, nets, plan, error)) return {};
    prepare_bundle_tracks(*this, nets, plan);

    const ElectricalNet& centre = nets[plan.centre];
    const int64_t travel = axis_coordinate(centre.end, plan.along) - axis_coordinate(centre.start, plan.along);
    // Half the bundle plus one more pitch, and past the members' own pads. With half_tracks 2,
    // pitch 10 and pads reaching 8 the fan is 38, so the ends must lie more than 76 apart.
    const int64_t fan = (plan.half_tracks + 1) * plan.pitch + pad_reach(nets, plan.along, travel);
    ElectricalRoute centre_route;
    bool routed = false;
    if (fan >= 1 && 2 * fan >= std::llabs(travel))
        fail(error, "A bundle is too wide for how far it runs: its members need room to fan out at each end before "
                    "the route may turn.");
    else
        routed = route_bundle_centre(*this, centre, plan, fan, centre_route, error);
    // Taken back before any of the returns below, whether or not the centre was routed; left in
    // place, these limits would still bind the next net routed here.
    bend_window = false;
    bundle_clear.clear();
    entry_orientation = ANY_ENTRY;
    if (!routed || !check_centre_route(centre_route, plan, error)) return {};

    std::vector<ElectricalRoute> routes;
    if (!offset_members(*this, nets, plan, centre_route, travel, fan, routes, error)) return {};
    // Comes last because it needs the finished routes of all members to build their metal.
    if (!check_member_pads(*this, nets, routes, error)) return {};
    return routes;
}

}  // namespace lumo
