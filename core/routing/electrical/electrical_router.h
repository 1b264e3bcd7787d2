#pragma once

// The electrical router: tracks and junctions laid over a built routing mesh, net groups and net metal,
// the single-net search, route geometry and conflicts, smoothing, the multi-pass driver and bundles.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "routing/electrical/electrical_mesh.h"
#include "routing/builder/route_points.h"

namespace lumo {

// A straight track of one cell and layer. Axis-parallel tracks carry the wire's width in their bounds;
// a diagonal track's bounds are those of its centre line, which runs from (x0, y0) to (x1, y1) for
// orientation 2 and from (x0, y1) to (x1, y0) for orientation 3.
struct RoutingTrack {
    IntBox bounds{};
    int64_t cell = 0;
    int64_t layer = 0;
    int64_t position = 0;
    int64_t orientation = 0;

    bool diagonal() const { return orientation >= RISING; }
    IntPoint start_point() const;
    IntPoint end_point() const;
    // The coordinate along the track (y for vertical tracks, x for all others).
    int64_t along(const IntPoint& p) const { return orientation == 1 ? p.y : p.x; }
    // Corners of the track's metal.
    std::vector<IntPoint> outline(int64_t half_width, const GeometryContext& context) const;
    bool conflicts_with_box(int64_t half_width, const IntBox& box, const GeometryContext& context) const;
    // Where the track's metal band meets the polygons nearest to `reference` (axis-parallel tracks only).
    bool conductor_join_point(const std::vector<Polygon>& polygons, const IntPoint& reference, IntPoint& out,
                              const GeometryContext& context) const;
};

// A line through a gap between two obstacles that admits exactly one wire.
struct GapLine {
    int64_t layer = 0;
    int64_t orientation = 0;
    int64_t position = 0;
    IntBox bounds{};
};

// One piece of a net's own metal grown by its layer's spacing; no polygons when the grown box stands for it.
struct NetMetal {
    uint32_t group = 0;
    int64_t layer = 0;
    IntBox bounds{};
    std::vector<Polygon> polygons;
    bool touches(const std::vector<IntPoint>& points, const GeometryContext& context) const;
};

struct NetConflict {
    int64_t net = 0;
    int64_t other = 0;
    IntPoint position{};
};

// One list per track, stored back to back: the list of track t is values[offsets[t]] up to
// values[offsets[t + 1]]. Kept compact because a router holds millions of entries.
template <class T>
struct TrackLists {
    std::vector<std::size_t> offsets;
    std::vector<T> values;

    std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    bool empty() const { return offsets.size() < 2; }
    void clear() {
        offsets.clear();
        values.clear();
    }
    std::span<const T> operator[](std::size_t t) const {
        return {values.data() + offsets[t], offsets[t + 1] - offsets[t]};
    }
    std::span<T> operator[](std::size_t t) { return {values.data() + offsets[t], offsets[t + 1] - offsets[t]}; }
};

// Scratch memory of the single-net search, reused from one search to the next.
struct SearchMemory;

// The extents of a point list on the four axes x, y, x - y and x + y.
struct Projections {
    int64_t lo[4];
    int64_t hi[4];
    explicit Projections(const std::vector<IntPoint>& points) {
        for (int k = 0; k < 4; k++) lo[k] = INT64_MAX, hi[k] = INT64_MIN;
        for (const IntPoint& p : points) {
            const int64_t v[4] = {p.x, p.y, p.x - p.y, p.x + p.y};
            for (int k = 0; k < 4; k++) lo[k] = std::min(lo[k], v[k]), hi[k] = std::max(hi[k], v[k]);
        }
    }
    // Those of the box's corners.
    explicit Projections(const IntBox& box)
        : lo{box.min.x, box.min.y, box.min.x - box.max.y, box.min.x + box.min.y},
          hi{box.max.x, box.max.y, box.max.x - box.min.y, box.max.x + box.max.y} {}
    // Whether the extents overlap strictly on every axis.
    bool overlaps(const Projections& o) const {
        for (int k = 0; k < 4; k++)
            if (!(lo[k] < o.hi[k] && o.lo[k] < hi[k])) return false;
        return true;
    }
    IntBox box() const { return {{lo[0], lo[1]}, {hi[0], hi[1]}}; }
};

// The metal of the routes laid so far in a pass (segments with their width, vias with their footprint), per
// layer in a square grid of buckets, so that a via the search considers can be tested against it. Shapes are
// compared by their extents on the axes x, y, x - y and x + y.
class RoutedMetal {
public:
    void reset(const IntBox& bounds, std::size_t layers);
    void add(int64_t layer, const std::vector<IntPoint>& shape, int64_t group);
    // The number of shapes of groups other than `group` on the layer that overlap the box strictly.
    int64_t count_others(int64_t layer, const IntBox& box, int64_t group) const;
    bool empty() const { return shapes_.empty(); }

private:
    // Fine buckets: a via's query box covers a few of them, and long wires are filed in many.
    static constexpr int64_t SIDE = 256;
    struct Shape : Projections {
        int64_t group;
    };
    int64_t cell(int64_t offset) const { return offset < 0 ? 0 : std::min<int64_t>(offset / pitch_, SIDE - 1); }
    IntPoint origin_{};
    int64_t pitch_ = 1;
    std::vector<Shape> shapes_;
    std::vector<std::vector<uint32_t>> buckets_;
    // One bit per bucket, set when the bucket holds a shape: most buckets a query covers are empty.
    std::vector<uint64_t> occupied_;
};

// Polygons per routing layer.
using LayerMetal = std::vector<std::vector<Polygon>>;

// The corners of a box, counter-clockwise from its lower left.
inline std::vector<IntPoint> box_corners(const IntBox& box) {
    return {box.min, {box.max.x, box.min.y}, box.max, {box.min.x, box.max.y}};
}
// The corners of a segment's metal with square ends (half width a).
std::vector<IntPoint> segment_outline(const IntPoint& p0, const IntPoint& p1, int64_t a);
// Groups of nets joined by touching own metal on one layer: the smallest net index of each group.
std::vector<int64_t> group_nets_by_metal(const std::vector<ElectricalNet>& nets);
int64_t estimate_distance(const IntBox& box, const IntPoint& target, const std::vector<IntBox>& targets, bool octile);
// A run offset sideways: axis-parallel segments by a, 45-degree segments' lines by d / 2 per axis.
std::vector<IntPoint> offset_polyline(const std::vector<IntPoint>& points, int64_t a, int64_t d);
// "Net i: text", or the text alone for a single net.
std::string net_message(std::size_t net_count, std::size_t net, const std::string& text);

// The via type of a junction without a via.
constexpr int32_t NO_VIA = -1;
// The group of a junction whose metal meets no net's own metal, and of one whose metal meets that of
// several groups (no net may use it); any other junction group is the group whose metal it meets.
constexpr int32_t FREE_JUNCTION = -1;
constexpr int32_t SHARED_JUNCTION = -2;
// `current_group` outside a search for a group's net, and a track no group has used.
constexpr int64_t NO_GROUP = -1;
// `entry_orientation` when a route may leave and reach its ends on a track of any orientation.
constexpr int32_t ANY_ENTRY = -1;

class ElectricalRouter {
public:
    const RoutingMesh* mesh;
    std::vector<ViaSpec> vias;
    bool diagonal;
    std::vector<RoutingTrack> tracks;
    // Junctions per track: the partner track and the via type used there (NO_VIA for none); the
    // junction's point follows from the two tracks (`junction_point`).
    TrackLists<uint32_t> neighbours;
    TrackLists<int32_t> junction_vias;
    TrackLists<uint32_t> crossings;
    std::vector<int32_t> track_use, track_history, crossing_use, crossing_history;
    int32_t penalty_factor = 8;
    std::vector<bool> bundle_clear;
    std::vector<std::vector<uint32_t>> metal_groups;
    std::vector<NetMetal> metal_pieces;
    std::vector<std::vector<Polygon>> layer_metal;
    std::vector<std::vector<IntBox>> layer_metal_boxes;
    std::vector<std::vector<int64_t>> layer_metal_groups;
    // Per junction (as `neighbours`): FREE_JUNCTION, SHARED_JUNCTION or the one group whose metal it meets;
    // empty without net metal.
    TrackLists<int32_t> junction_groups;
    std::vector<std::vector<int32_t>> track_groups;
    std::vector<int64_t> net_groups;
    int64_t current_group = NO_GROUP;
    std::vector<GapLine> gap_lines;
    // The orientation of the bundle's row: ends are left and reached across it (ANY_ENTRY outside bundles).
    int32_t entry_orientation = ANY_ENTRY;
    bool bend_window = false;
    int64_t bend_axis = 0;
    int64_t bend_low = 0;
    int64_t bend_high = 0;
    std::shared_ptr<SearchMemory> search_memory;
    // Other nets' routes of the current pass: a via that comes within the spacing of them is charged, and so
    // is a track that their metal reaches (the groups per track, `reached_groups`).
    RoutedMetal routed_metal;
    std::vector<std::vector<int32_t>> reached_groups;

    // Checks the via types (errors in `error`) and finds the gap lines.
    ElectricalRouter(const RoutingMesh& built_mesh, std::vector<ViaSpec> via_types, bool diagonal_tracks,
                     ErrorHandler& error);

    const GeometryContext& context() const { return mesh->context; }
    const RoutingRule& rule(int64_t layer) const { return mesh->rules[std::size_t(layer)]; }

    // Tracks and junctions.
    void find_gap_lines();
    void lay_tracks(const std::vector<int64_t>& xs, const std::vector<int64_t>& ys);
    // Tracks through the nets' ends.
    void lay_net_tracks(const std::vector<ElectricalNet>& nets);
    // Where junction k of a track lies: the crossing of the two tracks' lines, or for a continuation the
    // end point the two collinear tracks share.
    IntPoint junction_point(std::size_t track, std::size_t k) const;
    bool box_clear(const IntBox& box, int64_t layer) const;
    bool box_clear_beside_metal(const IntBox& box, int64_t layer) const;

    // Net metal.
    void set_net_metal(const std::vector<ElectricalNet>& nets);
    void classify_net_metal(const std::vector<ElectricalNet>& nets);
    bool track_usable(std::size_t track) const;

    // Single-net search.
    ElectricalRoute route_net(const ElectricalNet& net, std::vector<int64_t>& used_tracks, ErrorHandler& error);
    std::vector<int64_t> endpoint_tracks(const IntPoint& point, int64_t layer) const;
    std::string describe_blocker(const IntPoint& point, int64_t layer) const;

    // Geometry.
    LayerMetal route_geometry(const ElectricalRoute& route, ErrorHandler& error) const;
    LayerMetal net_metal(const ElectricalNet& net, const ElectricalRoute& route, ErrorHandler& error) const;
    std::vector<Polygon> obstacle_hits(const ElectricalRoute& route, int64_t group, ErrorHandler& error) const;
    // The outline of one run, or an empty polygon for runs under two points.
    Polygon run_polygon(const std::vector<IntPoint>& run, int64_t layer, ErrorHandler& error) const;

    // Smoothing.
    void smooth_routes(const std::vector<ElectricalNet>& nets, std::vector<ElectricalRoute>& routes,
                       const std::vector<bool>& joined_into, ErrorHandler& error);
    bool run_is_clear(const std::vector<IntPoint>& points, int64_t layer, std::size_t net,
                      const std::vector<ElectricalNet>& nets, const std::vector<int64_t>& groups,
                      const std::vector<LayerMetal>& metal, ErrorHandler& error) const;

    // Drivers.
    std::vector<ElectricalRoute> route_nets(const std::vector<ElectricalNet>& nets, int32_t iterations, bool drop,
                                            bool join, ErrorHandler& error);
    std::vector<ElectricalRoute> route_bundle(const std::vector<ElectricalNet>& nets, ErrorHandler& error);
    void mark_bundle_clearance(int64_t half_width);

private:
    void lay_junctions();
};

// The conflict finder: pairs of nets of different groups whose metal comes closer than a layer's spacing.
class ConflictFinder {
public:
    ConflictFinder(const ElectricalRouter& router, const std::vector<ElectricalNet>& nets, ErrorHandler& error)
        : router_(router), nets_(nets), error_(error) {}
    // Appends the records of every pair: for i < j the direction (i, j), then (j, i). False after an error.
    bool find_conflicts(const std::vector<ElectricalRoute>& routes, std::vector<NetConflict>& conflicts);
    // Route and own metal of each net by layer, as the last call worked it out.
    const std::vector<LayerMetal>& metal() const { return metal_; }
    // After find_conflicts: net i's route changed; its metal is worked out again (false after an error).
    bool replace_route(std::size_t i, const ElectricalRoute& route);
    // The record of the direction (a, b): whether a's metal grown by the spacing meets b's metal.
    bool conflict(std::size_t a, std::size_t b, NetConflict& record, bool& found);

private:
    bool net_metal(std::size_t i, const ElectricalRoute& route);
    int64_t group_of(std::size_t i) const;

    const ElectricalRouter& router_;
    const std::vector<ElectricalNet>& nets_;
    ErrorHandler& error_;
    // Per net and layer: route and own metal, its box, the route metal grown by the spacing, its box.
    std::vector<LayerMetal> metal_, grown_;
    std::vector<std::vector<IntBox>> metal_boxes_, grown_boxes_;
};

}  // namespace lumo
