/*
 * Turns a routing mesh into a graph for electrical routing, with tracks as nodes and junctions as
 * edges. The constructor finds the narrow gaps between obstacles; laying tracks then uses these
 * gaps, the net endpoints and a regular raster to place straight pieces per mesh cell and layer,
 * and ends by joining them into per-track neighbour lists. Net metal comes in twice: set_net_metal
 * has to run before the tracks are laid, so that space over existing metal counts as clear, and
 * classify_net_metal after it, because it indexes the finished tracks and junctions. Both read
 * net_groups, which therefore has to be set first if nets share metal. track_usable finally
 * filters tracks for the group being routed.
 */
#include "routing/electrical/electrical_router.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <tuple>

#include "base/graph.h"
#include "geometry/boolean.h"
#include "routing/builder/point_axis.h"

namespace lumo {

namespace {

// Rounds up to a multiple of the grid, so a clearance is not made smaller by snapping: 7.07 on
// grid 5 gives 10.
int64_t ceil_grid(double value, int64_t grid) { return grid * int64_t(std::ceil(value / double(grid))); }

// Step between parallel diagonal tracks: at least pitch + 2 grid apart, even in line-constant units.
int64_t diagonal_step(int64_t pitch, int64_t grid) {
    // A diagonal's constant is x - y or x + y, so lines d apart in it are only d / sqrt(2) apart
    // in distance. For pitch 10 and grid 1, 12 * 0.7071 = 8.49 rounds up to 9 and the step is 18,
    // a distance of 12.7. The even result lets a rising and a falling raster line meet at whole
    // coordinates, (r + f) / 2.
    return 2 * int64_t(std::ceil(double(pitch + 2 * grid) * SQRT2 * 0.5));
}

}  // namespace

// Start is the left end, or the lower end of a vertical track; a falling track thus starts at its
// upper left corner. lay_junctions relies on this fixed direction when it matches the end of one
// track with the start of the next.
IntPoint RoutingTrack::start_point() const {
    switch (orientation) {
        case HORIZONTAL: return {bounds.min.x, position};
        case VERTICAL: return {position, bounds.min.y};
        case RISING: return bounds.min;
        default: return {bounds.min.x, bounds.max.y};
    }
}

IntPoint RoutingTrack::end_point() const {
    switch (orientation) {
        case HORIZONTAL: return {bounds.max.x, position};
        case VERTICAL: return {position, bounds.max.y};
        case RISING: return bounds.max;
        default: return {bounds.max.x, bounds.min.y};
    }
}

// Gives the corners of a segment widened by a on both sides and lengthened by about a at both
// ends. A segment with both steps non-zero has to run at 45 degrees, because one offset k is used
// for x and y. Equal points give a square of side 2a.
std::vector<IntPoint> segment_outline(const IntPoint& p0, const IntPoint& p1, int64_t a) {
    const IntPoint step = p1 - p0;
    if (step.x != 0 && step.y != 0) {
        // k is the x and y part of a diagonal offset of length a, rounded up so the outline is not
        // too narrow. From (0,0) to (10,10) with a = 7, k is 5, g is (5,5), n is (5,-5), and the
        // corners are (0,-10), (20,10), (10,20), (-10,0).
        const int64_t k = int64_t(std::ceil(double(a) / SQRT2));
        const int64_t e = step.x > 0 ? k : -k;
        const int64_t f = step.y > 0 ? k : -k;
        const IntPoint g{e, f};
        const IntPoint n{f, -e};
        return {p0 - g + n, p1 + g + n, p1 + g - n, p0 - g - n};
    }
    const int64_t x0 = std::min(p0.x, p1.x) - a, x1 = std::max(p0.x, p1.x) + a;
    const int64_t y0 = std::min(p0.y, p1.y) - a, y1 = std::max(p0.y, p1.y) + a;
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// The bounds of a horizontal or vertical track already include its width, so half_width is ignored
// there. The bounds of a diagonal track span only its centre line, which has to be widened here.
std::vector<IntPoint> RoutingTrack::outline(int64_t half_width, const GeometryContext&) const {
    if (orientation == HORIZONTAL || orientation == VERTICAL)
        return box_corners(bounds);
    if (orientation == RISING) return segment_outline(bounds.min, bounds.max, half_width);
    return segment_outline({bounds.min.x, bounds.max.y}, {bounds.max.x, bounds.min.y}, half_width);
}

// Strict comparisons mean that a box merely touching the track is no conflict. half_width matters
// only for diagonals, as the bounds of the other tracks contain it.
bool RoutingTrack::conflicts_with_box(int64_t half_width, const IntBox& box, const GeometryContext& context) const {
    if (!diagonal()) return boxes_overlap(bounds, box);
    // u is how far the diagonal's side edges reach in x and y, v how far they reach in the line
    // constant. Half width 5 on grid 1 gives u = 4 (from 3.54) and v = 8 (from 7.07).
    const int64_t u = ceil_grid(double(half_width) / SQRT2, context.grid);
    const int64_t v = ceil_grid(double(half_width) * SQRT2, context.grid);
    // The grown bounding box rejects distant boxes cheaply, but it also covers the empty corners
    // beside the diagonal, so the two tests in rotated coordinates below must still decide.
    if (!boxes_overlap(grow_box(bounds, u), box)) return false;
    const auto overlap = [](int64_t a0, int64_t a1, int64_t b0, int64_t b1) { return a0 < b1 && b0 < a1; };
    // Over a box, x - y runs from min.x - max.y to max.x - min.y, and x + y from min.x + min.y to
    // max.x + max.y. For a rising track the first range is tested across the line and the second
    // along it; a falling track swaps the roles. The range along the line is that of the centre
    // line, without an extension at the ends.
    if (orientation == RISING)
        return overlap(box.min.x - box.max.y, box.max.x - box.min.y, position - v, position + v) &&
               overlap(box.min.x + box.min.y, box.max.x + box.max.y, bounds.min.x + bounds.min.y,
                       bounds.max.x + bounds.max.y);
    return overlap(box.min.x + box.min.y, box.max.x + box.max.y, position - v, position + v) &&
           overlap(box.min.x - box.max.y, box.max.x - box.min.y, bounds.min.x - bounds.max.y,
                   bounds.max.x - bounds.min.y);
}

// Finds where the track can join a conductor: it intersects the track's band with the polygons,
// picks the piece nearest to the reference along the track, and returns the middle of that piece's
// extent on the track's centre line. On false, out is left untouched.
bool RoutingTrack::conductor_join_point(const std::vector<Polygon>& polygons, const IntPoint& reference,
                                        IntPoint& out, const GeometryContext& context) const {
    if (diagonal()) return false;
    const Polygon band = box_to_polygon(bounds, context);
    const int64_t axis = orientation == HORIZONTAL ? 0 : 1;
    const int64_t r = axis_coordinate(reference, axis);
    bool found = false;
    int64_t best = 0;
    for (const Polygon& polygon : polygons) {
        if (!boxes_overlap(polygon.box(), bounds)) continue;
        // Router coordinates stay within +-2^52, where the boolean cannot fail.
        ErrorHandler ignored;
        for (const Polygon& piece : polygon_pair_boolean(band, polygon, BooleanOperation::Intersection, context, ignored)) {
            const IntBox box = piece.box();
            const int64_t lo = axis_coordinate(box.min, axis), hi = axis_coordinate(box.max, axis);
            // The distance is zero when the reference lies within the piece's extent. With lo =
            // 10, hi = 30 and r = 4 it is 6, and the point chosen is at 20, not at the nearer
            // edge. On equal distances the first piece found stays.
            const int64_t distance = r < lo ? lo - r : (r > hi ? r - hi : 0);
            if (found && distance >= best) continue;
            found = true;
            best = distance;
            IntPoint point{};
            axis_coordinate(point, axis) = (lo + hi) / 2;
            axis_coordinate(point, 1 - axis) = position;
            out = point;
        }
    }
    return found;
}

bool NetMetal::touches(const std::vector<IntPoint>& points, const GeometryContext& context) const {
    // Without polygons the piece is represented by its bounds alone, so callers must have tested
    // those bounds before; classify_net_metal does so at both of its calls.
    if (polygons.empty()) return true;
    const Polygon query(points, context);
    for (const Polygon& polygon : polygons)
        if (polygons_intersect(query, polygon)) return true;
    return false;
}

// Keeps a pointer to the mesh, which must outlive the router. An invalid via sets the error and
// returns before the gap lines are found, so the error has to be checked before the router is
// used.
ElectricalRouter::ElectricalRouter(const RoutingMesh& built_mesh, std::vector<ViaSpec> via_types, bool diagonal_tracks,
                                   ErrorHandler& error)
    : mesh(&built_mesh), vias(std::move(via_types)), diagonal(diagonal_tracks) {
    for (const ViaSpec& via : vias) {
        if (via.half_x < 0 || via.half_y < 0) {
            error.set_error("Via footprint may not be negative.");
            return;
        }
        if ((via.joined_layers & ~via.metal_layers) != 0) {
            error.set_error("A via's metal layers must include the layers it joins.");
            return;
        }
    }
    find_gap_lines();
}

// Finds gaps just wide enough for one track. The room for its centre line is then less than one
// pitch, so the regular raster of lay_tracks may miss it, and a line in the middle of the gap is
// offered as an extra candidate.
void ElectricalRouter::find_gap_lines() {
    gap_lines.clear();
    const int64_t grid = context().grid;
    for (std::size_t layer = 0; layer < mesh->rules.size(); layer++) {
        const RoutingRule& r = mesh->rules[layer];
        if (r.width == 0) continue;
        const int64_t w = r.width, s = r.spacing, p = r.pitch();
        const auto& boxes = mesh->obstacle_boxes[layer];
        for (std::size_t o = 0; o < boxes.size(); o++) {
            // The obstacle boxes include the spacing as a margin; shrinking them by it gives back
            // the drawn edges between which the gap is measured.
            const IntBox drawn = grow_box(boxes[o], -s);
            for (int64_t g = 0; g < 2; g++) {
                // a is the axis across the future track and b the axis along it. Only the upper
                // side of the box is searched on axis a, since the gap on the lower side is found
                // when the other obstacle's turn comes.
                const int64_t a = 1 - g, b = g;
                IntBox query{};
                axis_coordinate(query.min, b) = axis_coordinate(drawn.min, b);
                axis_coordinate(query.max, b) = axis_coordinate(drawn.max, b);
                axis_coordinate(query.min, a) = axis_coordinate(drawn.max, a);
                axis_coordinate(query.max, a) = axis_coordinate(drawn.max, a) + (w + 2 * s) + p;
                mesh->visit_obstacles_unfiltered(layer, query, [&](uint32_t other) {
                    const IntBox next = grow_box(boxes[other], -s);
                    const int64_t gap = axis_coordinate(next.min, a) - axis_coordinate(drawn.max, a);
                    // With width 4, spacing 3 and pitch 7, gaps from 10 to 16 qualify. This also
                    // drops the obstacle itself and those overlapping it, whose gap is negative.
                    if (gap < w + 2 * s || gap >= w + 2 * s + p) return false;
                    const int64_t lo = std::max(axis_coordinate(drawn.min, b), axis_coordinate(next.min, b));
                    const int64_t hi = std::min(axis_coordinate(drawn.max, b), axis_coordinate(next.max, b));
                    // The two obstacles must face each other over some length; boxes that are only
                    // diagonal to each other form no channel.
                    if (lo >= hi) return false;
                    GapLine line;
                    line.layer = int64_t(layer);
                    line.orientation = g;
                    // The middle is snapped down to the grid: an edge at 20 and a gap of 10 give
                    // 25 on grid 1, so a track of width 4 covers 23 to 27 and keeps 3 on both
                    // sides. On a coarser grid the line can sit off centre; whether it fits is
                    // decided by box_clear when the track is laid.
                    line.position =
                        grid * int64_t(std::floor(double(axis_coordinate(drawn.max, a) + gap / 2) / double(grid)));
                    axis_coordinate(line.bounds.min, a) = axis_coordinate(drawn.max, a);
                    axis_coordinate(line.bounds.max, a) = axis_coordinate(next.min, a);
                    // The line reaches three pitches beyond the facing part, so that cells just
                    // outside the channel also get a track leading into it.
                    axis_coordinate(line.bounds.min, b) = lo - 3 * p;
                    axis_coordinate(line.bounds.max, b) = hi + 3 * p;
                    gap_lines.push_back(line);
                    return false;
                });
            }
        }
    }
    // The start along the track comes last in the key, so lines of the same gap become neighbours
    // in ascending order and a single pass can merge them.
    const auto key = [](const GapLine& l) {
        const int64_t a = 1 - l.orientation, b = l.orientation;
        return std::make_tuple(l.layer, l.orientation, l.position, axis_coordinate(l.bounds.min, a),
                               axis_coordinate(l.bounds.max, a), axis_coordinate(l.bounds.min, b));
    };
    std::stable_sort(gap_lines.begin(), gap_lines.end(),
                     [&](const GapLine& x, const GapLine& y) { return key(x) < key(y); });
    std::vector<GapLine> merged;
    for (const GapLine& line : gap_lines) {
        if (!merged.empty()) {
            GapLine& last = merged.back();
            const int64_t a = 1 - line.orientation, b = line.orientation;
            // Lines in the same gap merge when they overlap or touch: 0 to 10 and 8 to 20 become 0
            // to 20. The maximum below is needed because the later line may end before the earlier
            // one.
            if (last.layer == line.layer && last.orientation == line.orientation && last.position == line.position &&
                axis_coordinate(last.bounds.min, a) == axis_coordinate(line.bounds.min, a) &&
                axis_coordinate(last.bounds.max, a) == axis_coordinate(line.bounds.max, a) &&
                axis_coordinate(line.bounds.min, b) <= axis_coordinate(last.bounds.max, b)) {
                axis_coordinate(last.bounds.max, b) =
                    std::max(axis_coordinate(last.bounds.max, b), axis_coordinate(line.bounds.max, b));
                continue;
            }
        }
        merged.push_back(line);
    }
    gap_lines = std::move(merged);
}

// The mesh test comes first because it is the plain case. If it fails, the box may still be usable
// where it lies over metal the nets already own.
bool ElectricalRouter::box_clear(const IntBox& box, int64_t layer) const {
    if (mesh->box_obstacle_clear(box, std::size_t(layer))) return true;
    return box_clear_beside_metal(box, layer);
}

// Only the part of the box outside existing net metal is new metal, so only that part has to keep
// its distance from obstacles. The metal of all nets counts here; which net may use the place is
// settled later by the groups. Before set_net_metal has run there is no metal and the answer is
// false.
bool ElectricalRouter::box_clear_beside_metal(const IntBox& box, int64_t layer) const {
    if (std::size_t(layer) >= layer_metal.size()) return false;
    std::vector<Polygon> covering;
    const auto& boxes = layer_metal_boxes[std::size_t(layer)];
    for (std::size_t i = 0; i < boxes.size(); i++)
        if (boxes_overlap(boxes[i], box)) covering.push_back(layer_metal[std::size_t(layer)][i]);
    if (covering.empty()) return false;
    // A failed boolean or offset leaves the box counted as not clear, the safe answer.
    ErrorHandler error;
    const std::vector<Polygon> outside =
        polygon_boolean({box_to_polygon(box, context())}, covering, BooleanOperation::Difference, context(), error);
    // Growing by one unit less than the spacing leaves a shape at exactly the spacing untouched:
    // with spacing 3, the part grows by 2. A box wholly inside the metal leaves no part to grow,
    // so the loop below finds nothing to check and the box is clear.
    const std::vector<Polygon> grown =
        offset_polygons(outside, rule(layer).spacing - 1, false, context(), error);
    if (!error.ok()) return false;
    for (const Polygon& piece : grown) {
        ClearanceVisitor visitor(mesh->obstacles[std::size_t(layer)], true, context());
        visitor.set_polygon(piece);
        mesh->visit_obstacles(std::size_t(layer), piece.box(), visitor);
        if (!visitor.clear) return false;
    }
    return true;
}

void ElectricalRouter::lay_net_tracks(const std::vector<ElectricalNet>& nets) {
    std::vector<int64_t> xs, ys;
    for (const ElectricalNet& net : nets) {
        xs.push_back(net.start.x), xs.push_back(net.end.x);
        ys.push_back(net.start.y), ys.push_back(net.end.y);
    }
    lay_tracks(xs, ys);
}

// xs and ys are read in pairs as endpoints, and surplus values in the longer list are ignored. Old
// tracks and junctions are discarded, which makes earlier track indices invalid;
// classify_net_metal has to run again afterwards to renew the groups indexed by them. Tracks are
// appended cell by cell, an order lay_junctions depends on.
void ElectricalRouter::lay_tracks(const std::vector<int64_t>& xs, const std::vector<int64_t>& ys) {
    tracks.clear();
    neighbours.clear();
    junction_vias.clear();
    crossings.clear();
    junction_groups.clear();
    const int64_t grid = context().grid;
    const std::size_t endpoint_count = std::min(xs.size(), ys.size());
    std::vector<IntPoint> endpoints(endpoint_count);
    for (std::size_t k = 0; k < endpoint_count; k++) endpoints[k] = {xs[k], ys[k]};
    const int64_t last_orientation = diagonal ? FALLING : VERTICAL;
    std::vector<int64_t> candidates, accepted, near_positions, cuts;
    std::vector<IntPoint> near;

    for (std::size_t cell_index = 0; cell_index < mesh->cells.size(); cell_index++) {
        const IntBox& k = mesh->cells[cell_index].bounds;
        for (std::size_t layer = 0; layer < mesh->rules.size(); layer++) {
            const RoutingRule& r = mesh->rules[layer];
            if (r.width == 0) continue;
            const int64_t p = r.pitch(), h = r.width / 2;
            const IntBox grown = grow_box(k, p);
            near.clear();
            // Only endpoints less than a pitch from the cell may crowd out other lines. Remote
            // endpoints still offer their own line as a candidate below.
            for (const IntPoint& e : endpoints)
                if (e.x > grown.min.x && e.x < grown.max.x && e.y > grown.min.y && e.y < grown.max.y) near.push_back(e);
            for (int64_t o = 0; o <= last_orientation; o++) {
                const int64_t t = o < RISING ? p : diagonal_step(p, grid);
                int64_t lo, hi;
                // The range is half open, so a line on the border between two cells belongs to
                // just one of them. For diagonals the added 1 drops the lower limit as well,
                // because at both limits the line meets the cell only in a corner.
                switch (o) {
                    case HORIZONTAL: lo = k.min.y, hi = k.max.y; break;
                    case VERTICAL: lo = k.min.x, hi = k.max.x; break;
                    case RISING: lo = k.min.x - k.max.y + 1, hi = k.max.x - k.min.y; break;
                    default: lo = k.min.x + k.min.y + 1, hi = k.max.x + k.max.y; break;
                }
                candidates.clear();
                for (const IntPoint& e : endpoints) {
                    const int64_t position = line_position(o, e);
                    if (position >= lo && position < hi) candidates.push_back(position);
                }
                // Starts at the first multiple of t not below lo: lo = 15 and t = 7 give 21, lo =
                // 14 gives 14. Floor division keeps this right for negative values, where lo = -3
                // gives 0. Counting from zero instead of the cell edge lets tracks of neighbouring
                // cells line up and continue each other.
                for (int64_t v = (floor_div(lo - 1, t) + 1) * t; v < hi; v += t) candidates.push_back(v);
                if (o < RISING)
                    for (const GapLine& line : gap_lines)
                        if (line.layer == int64_t(layer) && line.orientation == o && line.position >= lo &&
                            line.position < hi && boxes_touch(line.bounds, k))
                            candidates.push_back(line.position);
                near_positions.clear();
                for (const IntPoint& e : near) near_positions.push_back(line_position(o, e));
                accepted.clear();
                for (int64_t value : candidates) {
                    if (std::find(accepted.begin(), accepted.end(), value) != accepted.end()) continue;
                    bool own = false, crowded = false;
                    for (int64_t position : near_positions) {
                        if (position == value) own = true;
                        else if (std::llabs(value - position) < t) crowded = true;
                    }
                    if (!own && crowded) continue;
                    accepted.push_back(value);
                }
                for (int64_t position : accepted) {
                    RoutingTrack track;
                    track.cell = int64_t(cell_index);
                    track.layer = int64_t(layer);
                    track.position = position;
                    track.orientation = o;
                    if (o < RISING) {
                        const int64_t along = o == HORIZONTAL ? 0 : 1;
                        IntBox box{};
                        axis_coordinate(box.min, along) = axis_coordinate(k.min, along);
                        axis_coordinate(box.max, along) = axis_coordinate(k.max, along);
                        axis_coordinate(box.min, 1 - along) = position - h;
                        axis_coordinate(box.max, 1 - along) = position + h;
                        if (box_clear(box, int64_t(layer))) {
                            track.bounds = box;
                            tracks.push_back(track);
                            continue;
                        }
                        // A blocked line is not given up at once: it is cut at the endpoints lying
                        // on it, and the clear pieces are kept. In a cell from 0 to 100 with an
                        // endpoint at 40 and an obstacle at 70, the piece from 0 to 40 survives,
                        // so the endpoint stays reachable.
                        cuts.assign({axis_coordinate(k.min, along), axis_coordinate(k.max, along)});
                        for (const IntPoint& e : endpoints) {
                            const int64_t c = axis_coordinate(e, along);
                            if (line_position(o, e) == position && c > axis_coordinate(k.min, along) &&
                                c < axis_coordinate(k.max, along))
                                cuts.push_back(c);
                        }
                        // Only the two cell edges are left, so there is no endpoint to cut at and
                        // the single piece would be the box that just failed.
                        if (cuts.size() == 2) continue;
                        std::sort(cuts.begin(), cuts.end());
                        for (std::size_t c = 0; c + 1 < cuts.size(); c++) {
                            // Endpoints sharing a coordinate produce equal cuts, which would give
                            // tracks of no length.
                            if (cuts[c] >= cuts[c + 1]) continue;
                            axis_coordinate(box.min, along) = cuts[c];
                            axis_coordinate(box.max, along) = cuts[c + 1];
                            if (!box_clear(box, int64_t(layer))) continue;
                            track.bounds = box;
                            tracks.push_back(track);
                        }
                    } else {
                        // start and end are x coordinates where the line enters and leaves the
                        // cell, with y = x - position for rising and y = position - x for falling
                        // lines. In a cell from 0 to 100, rising position 30 runs from (30,0) to
                        // (100,70). Diagonals are kept whole or not at all.
                        int64_t start, end;
                        if (o == RISING) {
                            start = std::max(k.min.x, position + k.min.y);
                            end = std::min(k.max.x, position + k.max.y);
                        } else {
                            start = std::max(k.min.x, position - k.max.y);
                            end = std::min(k.max.x, position - k.min.y);
                        }
                        if (start >= end) continue;
                        track.bounds = o == RISING ? IntBox{{start, start - position}, {end, end - position}}
                                                   : IntBox{{start, position - end}, {end, position - start}};
                        if (mesh->diagonal_track_clear(track, 0)) tracks.push_back(track);
                    }
                }
            }
        }
    }
    lay_junctions();
}

namespace {

// Pairs of tracks in the order they were found, distributed into per-track lists: the first of a pair
// gets the second, then the second gets the first, so each list keeps the order of discovery.
template <class T>
void distribute_pairs(std::size_t count, const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                      const std::vector<T>* values, TrackLists<uint32_t>& partners, TrackLists<T>* attached) {
    partners.offsets.assign(count + 1, 0);
    for (const auto& [a, b] : pairs) partners.offsets[a + 1]++, partners.offsets[b + 1]++;
    for (std::size_t t = 0; t < count; t++) partners.offsets[t + 1] += partners.offsets[t];
    partners.values.assign(2 * pairs.size(), 0);
    if (attached) {
        attached->offsets = partners.offsets;
        attached->values.assign(2 * pairs.size(), T());
    }
    std::vector<std::size_t> cursor(partners.offsets.begin(), partners.offsets.end() - 1);
    for (std::size_t k = 0; k < pairs.size(); k++) {
        const auto [a, b] = pairs[k];
        // The attached value must be written before the cursors advance, so that it shares its
        // index with the partner.
        if (attached) attached->values[cursor[a]] = attached->values[cursor[b]] = (*values)[k];
        partners.values[cursor[a]++] = b;
        partners.values[cursor[b]++] = a;
    }
}

}  // namespace

// Recomputes the point instead of storing it. Halving is exact, because lay_junctions keeps
// crossings only at whole coordinates. Partners of equal orientation are continuations, and as
// both tracks list each other, the shared point can be either end of this one.
IntPoint ElectricalRouter::junction_point(std::size_t track, std::size_t k) const {
    const RoutingTrack& a = tracks[track];
    const RoutingTrack& b = tracks[neighbours[track][k]];
    if (a.orientation != b.orientation) {
        const IntPoint x2 = line_intersection_x2(a.orientation, a.position, b.orientation, b.position);
        return {x2.x / 2, x2.y / 2};
    }
    const IntPoint end = a.end_point();
    return end == b.start_point() ? end : a.start_point();
}

// Joins tracks in two ways: crossings of different orientation inside one cell, with a via if the
// layers differ, and continuations that meet end to start, also across cells. Crossings are found
// first, so they come before the continuations in the lists.
void ElectricalRouter::lay_junctions() {
    const std::size_t count = tracks.size();
    // Partners are stored as 32-bit indices; that many tracks could not be held in memory anyway.
    if (count > std::size_t(UINT32_MAX)) throw std::bad_alloc();
    std::vector<std::pair<uint32_t, uint32_t>> joined, crossing;
    std::vector<int32_t> joined_vias;
    const int64_t grid = context().grid;
    const auto add = [&](std::size_t a, std::size_t b, int64_t via) {
        joined.push_back({uint32_t(a), uint32_t(b)});
        joined_vias.push_back(int32_t(via));
    };
    // Compares in doubled coordinates so that crossings at half units stay exact. The limits are
    // inclusive, so tracks may also meet at their ends.
    const auto inside_x2 = [](const IntBox& box, const IntPoint& x2) {
        return 2 * box.min.x <= x2.x && x2.x <= 2 * box.max.x && 2 * box.min.y <= x2.y && x2.y <= 2 * box.max.y;
    };
    std::size_t begin = 0;
    while (begin < count) {
        // Comparing only tracks of the same cell keeps the pair loop small, and needs the tracks
        // of a cell to be contiguous.
        std::size_t end = begin;
        while (end < count && tracks[end].cell == tracks[begin].cell) end++;
        for (std::size_t a = begin; a < end; a++) {
            for (std::size_t b = a + 1; b < end; b++) {
                const RoutingTrack& ta = tracks[a];
                const RoutingTrack& tb = tracks[b];
                if (ta.orientation == tb.orientation) continue;
                const IntPoint x2 = line_intersection_x2(ta.orientation, ta.position, tb.orientation, tb.position);
                if (!inside_x2(ta.bounds, x2) || !inside_x2(tb.bounds, x2)) continue;
                // Recorded before the tests below, since two tracks on one layer get in each
                // other's way where they cross even if no junction can be made there.
                if (ta.layer == tb.layer) crossing.push_back({uint32_t(a), uint32_t(b)});
                if ((x2.x & 1) != 0 || (x2.y & 1) != 0) continue;
                const IntPoint x{x2.x / 2, x2.y / 2};
                const bool slanted = ta.diagonal() || tb.diagonal();
                // The junction metal is a square around the point. With a diagonal involved it
                // grows by sqrt(2), enough to enclose the slanted end of that track: half width 5
                // on grid 1 becomes 8.
                const auto metal_clear = [&](int64_t layer) {
                    int64_t h = rule(layer).width / 2;
                    if (slanted) h = ceil_grid(double(h) * SQRT2, grid);
                    return box_clear({{x.x - h, x.y - h}, {x.x + h, x.y + h}}, layer);
                };
                if (!metal_clear(ta.layer)) continue;
                if (tb.layer != ta.layer && !metal_clear(tb.layer)) continue;
                int64_t via = NO_VIA;
                if (ta.layer != tb.layer) {
                    // Bit mask of both layers, 1010 in binary for layers 1 and 3; layer numbers
                    // must stay below 32. The first via type that joins both and fits on its metal
                    // layers wins, so the order of the via list is an order of preference.
                    const uint32_t both = (1u << ta.layer) | (1u << tb.layer);
                    for (std::size_t v = 0; v < vias.size() && via == NO_VIA; v++) {
                        const ViaSpec& spec = vias[v];
                        if ((spec.joined_layers & both) != both) continue;
                        const IntBox footprint = spec.footprint(x);
                        bool clear = true;
                        for (std::size_t l = 0; l < mesh->rules.size() && clear; l++)
                            if ((spec.metal_layers >> l) & 1u) clear = box_clear(footprint, int64_t(l));
                        if (clear) via = int64_t(v);
                    }
                    if (via == NO_VIA) continue;
                }
                add(a, b, via);
            }
        }
        begin = end;
    }
    // Continuations: a track ending where another of its layer and orientation starts. Start points sorted
    // with the track index last, so that the tracks starting at one point come in ascending order.
    using Start = std::tuple<int64_t, int64_t, int64_t, int64_t, uint32_t>;
    std::vector<Start> starts(count);
    for (std::size_t k = 0; k < count; k++) {
        const IntPoint s = tracks[k].start_point();
        starts[k] = {tracks[k].layer, tracks[k].orientation, s.x, s.y, uint32_t(k)};
    }
    std::sort(starts.begin(), starts.end());
    for (std::size_t k = 0; k < count; k++) {
        const IntPoint e = tracks[k].end_point();
        // Index 0 sorts before or equal to the other indices, so the lower bound lands on the
        // first track starting at this point. No clearance test is needed, as both tracks were
        // found clear when laid.
        const Start key{tracks[k].layer, tracks[k].orientation, e.x, e.y, 0};
        for (auto it = std::lower_bound(starts.begin(), starts.end(), key);
             it != starts.end() && std::get<0>(*it) == std::get<0>(key) && std::get<1>(*it) == std::get<1>(key) &&
             std::get<2>(*it) == std::get<2>(key) && std::get<3>(*it) == std::get<3>(key);
             ++it)
            add(k, std::get<4>(*it), NO_VIA);
    }
    distribute_pairs(count, joined, &joined_vias, neighbours, &junction_vias);
    distribute_pairs<int32_t>(count, crossing, nullptr, crossings, nullptr);
}

// ---- Net groups and net metal ----

std::vector<int64_t> group_nets_by_metal(const std::vector<ElectricalNet>& nets) {
    struct Piece {
        std::size_t net;
        int64_t layer;
        IntBox box;
        const Polygon* polygon;
    };
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < nets.size(); i++)
        for (const auto& [layer, polygon] : nets[i].own_metal) pieces.push_back({i, layer, polygon.box(), &polygon});
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.box.min.x < b.box.min.x; });
    DisjointSets sets(nets.size());
    for (std::size_t j = 0; j < pieces.size(); j++) {
        // With the pieces sorted by left edge, the scan stops at the first one starting beyond the
        // right edge of piece j. The comparison includes equality, so pieces that just touch are
        // still examined.
        for (std::size_t k = j + 1; k < pieces.size() && pieces[j].box.max.x >= pieces[k].box.min.x; k++) {
            if (pieces[k].layer != pieces[j].layer || !boxes_touch(pieces[j].box, pieces[k].box)) continue;
            // Nets already in one group skip the costlier polygon test, which could change
            // nothing.
            if (sets.find(pieces[j].net) == sets.find(pieces[k].net)) continue;
            if (polygons_intersect(*pieces[j].polygon, *pieces[k].polygon))
                sets.unite(pieces[j].net, pieces[k].net);
        }
    }
    std::vector<int64_t> groups(nets.size());
    for (std::size_t i = 0; i < nets.size(); i++) groups[i] = int64_t(sets.find(i));
    return groups;
}

// Files the metal by layer into three lists that share their indices. A net without an entry in
// net_groups counts as its own group, and metal on layers outside the rules is left out.
void ElectricalRouter::set_net_metal(const std::vector<ElectricalNet>& nets) {
    const std::size_t layers = mesh->rules.size();
    layer_metal.assign(layers, {});
    layer_metal_boxes.assign(layers, {});
    layer_metal_groups.assign(layers, {});
    for (std::size_t i = 0; i < nets.size(); i++) {
        for (const auto& [layer, polygon] : nets[i].own_metal) {
            if (layer < 0 || std::size_t(layer) >= layers) continue;
            layer_metal[std::size_t(layer)].push_back(polygon);
            layer_metal_boxes[std::size_t(layer)].push_back(polygon.box());
            layer_metal_groups[std::size_t(layer)].push_back(i < net_groups.size() ? net_groups[i] : int64_t(i));
        }
    }
}

// Finds which groups' metal, grown by the spacing, each track and junction comes too close to. A
// track can list several groups, while a junction holds one value: free, a single group, or
// shared.
void ElectricalRouter::classify_net_metal(const std::vector<ElectricalNet>& nets) {
    const GeometryContext& ctx = context();
    metal_groups.clear();
    metal_pieces.clear();
    for (std::size_t i = 0; i < nets.size(); i++) {
        for (const auto& [layer, polygon] : nets[i].own_metal) {
            if (layer < 0 || std::size_t(layer) >= mesh->rules.size()) continue;
            const int64_t s = rule(layer).spacing;
            NetMetal piece;
            piece.group = uint32_t(i < net_groups.size() ? net_groups[i] : int64_t(i));
            piece.layer = layer;
            piece.bounds = grow_box(polygon.box(), s);
            // Router coordinates stay within +-2^52, where the offset cannot fail; without polygons the grown
            // box would stand for the piece, the safe side.
            ErrorHandler ignored;
            piece.polygons = offset_polygons({polygon}, s, false, ctx, ignored);
            // When the corners of the grown shape all lie on corners of its box, the polygons are
            // dropped and the box stands for it. This spares the polygon test in touches for plain
            // rectangles.
            if (piece.polygons.size() == 1 && piece.polygons[0].holes.empty()) {
                bool is_box = true;
                for (const IntPoint& v : piece.polygons[0].vertices)
                    if ((v.x != piece.bounds.min.x && v.x != piece.bounds.max.x) ||
                        (v.y != piece.bounds.min.y && v.y != piece.bounds.max.y))
                        is_box = false;
                if (is_box) piece.polygons.clear();
            }
            metal_pieces.push_back(std::move(piece));
        }
    }
    // Without net metal no track or junction belongs to a group: the lists stay empty.
    junction_groups.clear();
    if (metal_pieces.empty()) return;
    metal_groups.assign(tracks.size(), {});
    junction_groups.offsets = neighbours.offsets;
    junction_groups.values.assign(neighbours.values.size(), FREE_JUNCTION);
    // m is the farthest that junction metal reaches from its point. Widths 4 and 10 on grid 1 with
    // a via of half size 6 give 3, 8 and 6, so m is 8. Growing the track bounds by less could miss
    // metal that matters only to a junction.
    int64_t m = 0;
    for (const RoutingRule& r : mesh->rules) m = std::max(m, ceil_grid(double(r.width / 2) * SQRT2, ctx.grid));
    for (const ViaSpec& via : vias) m = std::max({m, via.half_x, via.half_y});

    std::vector<std::size_t> nearby;
    for (std::size_t t = 0; t < tracks.size(); t++) {
        const RoutingTrack& track = tracks[t];
        const int64_t half = rule(track.layer).width / 2;
        const IntBox reach = grow_box(track.bounds, m);
        nearby.clear();
        for (std::size_t k = 0; k < metal_pieces.size(); k++)
            if (boxes_overlap(metal_pieces[k].bounds, reach)) nearby.push_back(k);
        if (nearby.empty()) continue;
        for (std::size_t k : nearby) {
            const NetMetal& piece = metal_pieces[k];
            if (piece.layer != track.layer) continue;
            if (!track.conflicts_with_box(half, piece.bounds, ctx)) continue;
            if (!piece.touches(track.outline(half, ctx), ctx)) continue;
            auto& list = metal_groups[t];
            if (std::find(list.begin(), list.end(), piece.group) == list.end()) list.push_back(piece.group);
        }
        for (std::size_t j = 0; j < neighbours[t].size(); j++) {
            const RoutingTrack& other = tracks[std::size_t(neighbours[t][j])];
            const int64_t via = junction_vias[t][j];
            // A continuation adds no metal of its own beyond the two tracks, whose groups are
            // already listed, so it stays free.
            if (via == NO_VIA && other.orientation == track.orientation) continue;
            const IntPoint x = junction_point(t, j);
            const bool slanted = track.diagonal() || other.diagonal();
            std::vector<std::pair<int64_t, IntBox>> boxes;
            for (int64_t layer : {track.layer, other.layer}) {
                int64_t h = rule(layer).width / 2;
                if (slanted) h = ceil_grid(double(h) * SQRT2, ctx.grid);
                boxes.push_back({layer, {{x.x - h, x.y - h}, {x.x + h, x.y + h}}});
            }
            if (via != NO_VIA) {
                const ViaSpec& spec = vias[std::size_t(via)];
                for (std::size_t l = 0; l < mesh->rules.size(); l++)
                    if ((spec.metal_layers >> l) & 1u)
                        boxes.push_back({int64_t(l), spec.footprint(x)});
            }
            // Starts free, takes the first group found and turns shared on meeting a second one:
            // groups 3 and 3 give 3, and a further 5 makes it shared. Shared is final, since the
            // marker differs from the group numbers.
            int32_t g = FREE_JUNCTION;
            for (const auto& [layer, box] : boxes) {
                for (std::size_t k : nearby) {
                    const NetMetal& piece = metal_pieces[k];
                    if (piece.layer != layer || !boxes_overlap(piece.bounds, box)) continue;
                    if (!piece.touches(box_corners(box), ctx))
                        continue;
                    if (g == FREE_JUNCTION)
                        g = int32_t(piece.group);
                    else if (g != int32_t(piece.group))
                        g = SHARED_JUNCTION;
                }
            }
            junction_groups[t][j] = g;
        }
    }
}

// An empty bundle_clear or metal_groups means that filter is not in force. Otherwise the track may
// come near metal of the current group only, so one that lists two groups is refused for both;
// current_group must be set before asking.
bool ElectricalRouter::track_usable(std::size_t track) const {
    if (!bundle_clear.empty() && !bundle_clear[track]) return false;
    if (metal_groups.empty() || metal_groups[track].empty()) return true;
    for (uint32_t g : metal_groups[track])
        if (int64_t(g) != current_group) return false;
    return true;
}

}  // namespace lumo
