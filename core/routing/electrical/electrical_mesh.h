#pragma once

// The routing problem of the electrical router and its mesh: metal layers with their rules, obstacles
// per layer filed in a bucket grid, net endpoints, and the quadtree of cells that tracks are laid in.
// All lengths are database units; coordinates stay within +-2^52 (the bindings refuse larger ones).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"
#include "geometry/polygon.h"
#include "technology/layer.h"

namespace lumo {

constexpr int32_t MAX_MESH_DEPTH = 24;
constexpr std::size_t MAX_ROUTING_LAYERS = 32;
constexpr int32_t MAX_OBSTACLE_GRID = 64;

// One per routing layer; its position in the rule list is the routing layer index.
struct RoutingRule {
    Layer layer;
    // Wire width; 0: the layer holds obstacles and via metal but gets no tracks.
    int64_t width = 0;
    // Clearance of wires from obstacles and from other nets' metal.
    int64_t spacing = 0;
    int64_t pitch() const { return width + spacing; }
};

// One per via type. On each layer of `metal_layers` the via's metal is its position +- (half_x, half_y).
struct ViaSpec {
    uint32_t joined_layers = 0;  // bit i: routing layer i
    uint32_t metal_layers = 0;
    int64_t half_x = 0;
    int64_t half_y = 0;

    // The via's metal at a position.
    IntBox footprint(const IntPoint& at) const {
        return {{at.x - half_x, at.y - half_y}, {at.x + half_x, at.y + half_y}};
    }
};

struct ElectricalNet {
    IntPoint start{};
    IntPoint end{};
    int64_t start_layer = 0;
    int64_t end_layer = 0;
    // Metal of the net already there (pads, terminals, conductors it may join), by routing layer index.
    std::vector<std::pair<int64_t, Polygon>> own_metal;
    // Conductors the route may join instead of reaching the exact endpoint; empty for a point endpoint.
    std::vector<Polygon> end_conductor;
    std::vector<Polygon> start_conductor;
    int64_t via_cost = 0;
};

// A routed net: polylines per layer joined by vias (in route order). All lists empty: not routed.
struct ElectricalRoute {
    std::vector<std::vector<IntPoint>> runs;
    std::vector<int64_t> run_layers;
    std::vector<std::pair<IntPoint, int64_t>> vias;
    bool empty() const { return runs.empty() && run_layers.empty() && vias.empty(); }
};

struct MeshCell {
    IntBox bounds;
    int32_t depth = 0;
    bool target = false;
};

// User units with default stream formatting (six significant digits).
std::string routing_coordinate(int64_t value);
// "(x, y)" in user units.
std::string routing_point_text(const IntPoint& point);

// Strict overlap: touching boxes do not overlap.
inline bool boxes_overlap(const IntBox& a, const IntBox& b) {
    return a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y;
}
// Overlap with touching edges counted.
inline bool boxes_touch(const IntBox& a, const IntBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}
inline IntBox grow_box(const IntBox& box, int64_t d) {
    return {{box.min.x - d, box.min.y - d}, {box.max.x + d, box.max.y + d}};
}
inline bool box_contains(const IntBox& box, const IntPoint& p) {
    return p.x >= box.min.x && p.x <= box.max.x && p.y >= box.min.y && p.y <= box.max.y;
}
// A rectangle polygon centred at the box's integer midpoint with the box's size.
Polygon box_to_polygon(const IntBox& box, const GeometryContext& context);

// Tests obstacles offered by a visit: the first one that shares a point with the query polygon (or any,
// when the query is degenerate and `exact` is false) blocks. The query polygon is made on first need.
class ClearanceVisitor {
public:
    enum class Query { Box, Points, Polygon };
    ClearanceVisitor(const std::vector<Polygon>& obstacles, bool exact, const GeometryContext& context)
        : obstacles_(obstacles), exact_(exact), context_(context) {}
    void set_box(const IntBox& box) { query_kind_ = Query::Box, box_ = box; }
    void set_points(std::vector<IntPoint> points) { query_kind_ = Query::Points, points_ = std::move(points); }
    void set_polygon(const Polygon& polygon) { query_kind_ = Query::Polygon, polygon_ = polygon, made_ = true; }
    // True when the visit may stop.
    bool operator()(uint32_t index);
    bool clear = true;

private:
    const std::vector<Polygon>& obstacles_;
    bool exact_;
    const GeometryContext& context_;
    Query query_kind_ = Query::Box;
    IntBox box_{};
    std::vector<IntPoint> points_;
    Polygon polygon_;
    bool made_ = false;
};

struct RoutingTrack;

class RoutingMesh {
public:
    std::vector<RoutingRule> rules;
    IntBox bounds{};
    int32_t depth = 0;
    int64_t max_pitch = 0;
    std::vector<std::vector<Polygon>> obstacles;
    // Each obstacle's bounding box grown by its layer's spacing.
    std::vector<std::vector<IntBox>> obstacle_boxes;
    std::vector<IntPoint> targets;
    std::vector<MeshCell> cells;
    int32_t grid_size = 1;
    int64_t grid_pitch = 1;
    // layer * n^2 + row * n + column -> obstacle indices (ascending).
    std::vector<std::vector<uint32_t>> buckets;
    bool built = false;
    GeometryContext context;

    // Checks the rules, depth and bounds and squares the bounds (errors in `error`; the mesh is then unusable).
    RoutingMesh(std::vector<RoutingRule> rule_list, const IntBox& box, int32_t mesh_depth,
                const GeometryContext& geometry, ErrorHandler& error);
    void add_obstacles(const Layer& layer, const std::vector<Polygon>& polygons, ErrorHandler& error);
    void add_target(const IntPoint& point, ErrorHandler& error);
    void build(ErrorHandler& error);
    void build_obstacle_grid();

    // Obstacles of the layer whose grown box strictly overlaps the query box; repeats possible. The visitor
    // returns true to stop.
    template <class Visitor>
    void visit_obstacles(std::size_t layer, const IntBox& query, Visitor&& visitor) const {
        const auto& boxes = obstacle_boxes[layer];
        visit_buckets(layer, query, [&](uint32_t i) { return boxes_overlap(boxes[i], query) && visitor(i); });
    }
    // Every obstacle filed under the query box, without a box test, repeats possible.
    template <class Visitor>
    void visit_obstacles_unfiltered(std::size_t layer, const IntBox& query, Visitor&& visitor) const {
        visit_buckets(layer, query, visitor);
    }
    // Appends each obstacle polygon near the query box once; `seen` has one flag per obstacle of the layer.
    void collect_obstacles(std::size_t layer, const IntBox& query, std::vector<bool>& seen,
                           std::vector<Polygon>& out) const;

    // The metal box keeps the layer's spacing from every obstacle (per axis).
    bool box_obstacle_clear(const IntBox& box, std::size_t layer) const;
    // The outline of a diagonal track (grown by `extra` in line-constant units) touches no obstacle.
    bool diagonal_track_clear(const RoutingTrack& track, int64_t extra) const;

private:
    int64_t grid_cell(int64_t offset) const {
        if (offset < 0) return 0;
        return std::min<int64_t>(offset / grid_pitch, grid_size - 1);
    }
    template <class Visitor>
    void visit_buckets(std::size_t layer, const IntBox& query, Visitor&& visitor) const {
        if (grid_size <= 1) {
            const uint32_t count = uint32_t(obstacle_boxes[layer].size());
            for (uint32_t i = 0; i < count; i++)
                if (visitor(i)) return;
            return;
        }
        const int64_t n = grid_size;
        const int64_t c0 = grid_cell(query.min.x - bounds.min.x), c1 = grid_cell(query.max.x - bounds.min.x);
        const int64_t r0 = grid_cell(query.min.y - bounds.min.y), r1 = grid_cell(query.max.y - bounds.min.y);
        for (int64_t r = r0; r <= r1; r++)
            for (int64_t c = c0; c <= c1; c++)
                for (uint32_t i : buckets[std::size_t(int64_t(layer) * n * n + r * n + c)])
                    if (visitor(i)) return;
    }
    void subdivide(const IntBox& cell, int32_t level, const std::vector<std::vector<uint32_t>>& candidates,
                   const std::vector<uint32_t>& target_candidates);
};

}  // namespace lumo
