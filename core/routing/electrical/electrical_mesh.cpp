/*
 * Divides a square routing area into a quadtree of cells, refined near obstacle edges and targets,
 * and answers whether boxes and diagonal tracks keep clear of obstacles. The constructor validates
 * the rules and enlarges the bounds, obstacles and targets are added next, and a single build call
 * closes the input and creates the cells. Obstacle boxes are stored already grown by their layer's
 * spacing, and the refinement, the bucket grid and the queries all share them. Clearance queries
 * pass a visitor over nearby obstacles, which stops at the first one that blocks.
 */
#include "routing/electrical/electrical_mesh.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "geometry/boolean.h"
#include "geometry/rectangle.h"
#include "routing/electrical/electrical_router.h"
#include "routing/builder/route_points.h"

namespace lumo {

std::string routing_coordinate(int64_t value) {
    std::ostringstream text;
    text << from_database(value);
    return text.str();
}

std::string routing_point_text(const IntPoint& point) {
    return "(" + routing_coordinate(point.x) + ", " + routing_coordinate(point.y) + ")";
}

Polygon box_to_polygon(const IntBox& box, const GeometryContext& context) {
    const Rectangle rectangle(IntPoint{(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2},
                              IntPoint{box.max.x - box.min.x, box.max.y - box.min.y}, 0.0);
    // An unrotated rectangle of router coordinates (within +-2^52) always has its corners in range.
    ErrorHandler ignored;
    return rectangle.to_polygon(context, ignored);
}

// Returning true ends the walk, so one blocking obstacle is enough. Without the exact test, any
// obstacle that is visited counts as blocking.
bool ClearanceVisitor::operator()(uint32_t index) {
    if (!clear) return true;
    if (!exact_) {
        clear = false;
        return true;
    }
    // The query polygon is made only when a first obstacle needs the exact test, then kept for the
    // following ones.
    if (!made_) {
        made_ = true;
        if (query_kind_ == Query::Box)
            polygon_ = box_to_polygon(box_, context_);
        else
            polygon_ = Polygon(points_, context_);
    }
    if (polygons_intersect(polygon_, obstacles_[index])) clear = false;
    return !clear;
}

namespace {

// The next multiple of `step` (a power of two) not below `value` (value >= 0).
int64_t raise_to_multiple(int64_t value, int64_t step) { return (value + step - 1) / step * step; }

}  // namespace

// After a failed check the obstacle lists remain unsized, so the error must be checked before the
// mesh is used. A width of zero is accepted; such a layer has no say in pitch or refinement.
RoutingMesh::RoutingMesh(std::vector<RoutingRule> rule_list, const IntBox& box, int32_t mesh_depth,
                         const GeometryContext& geometry, ErrorHandler& error)
    : rules(std::move(rule_list)), bounds(box), depth(mesh_depth), context(geometry) {
    if (rules.empty()) {
        error.set_error("Electrical routing requires at least one routing layer.");
        return;
    }
    if (rules.size() > MAX_ROUTING_LAYERS) {
        error.set_error("Electrical routing supports at most 32 routing layers.");
        return;
    }
    if (depth < 0 || depth > MAX_MESH_DEPTH) {
        error.set_error("Mesh depth must be between 0 and " + std::to_string(MAX_MESH_DEPTH) + ".");
        return;
    }
    if (!(bounds.min.x < bounds.max.x && bounds.min.y < bounds.max.y)) {
        error.set_error("Electrical routing bounds must have positive area.");
        return;
    }
    for (std::size_t i = 0; i < rules.size(); i++) {
        if (rules[i].width < 0) {
            error.set_error("Routing width may not be negative.");
            return;
        }
        if (rules[i].spacing < 0) {
            error.set_error("Routing spacing may not be negative.");
            return;
        }
        // add_obstacles looks up a rule by its layer and takes the first match, so a second rule
        // for the same layer would never receive obstacles.
        for (std::size_t j = 0; j < i; j++)
            if (rules[j].layer == rules[i].layer) {
                error.set_error("Each routing layer may carry only one rule.");
                return;
            }
    }
    for (const RoutingRule& rule : rules)
        if (rule.width != 0) max_pitch = std::max(max_pitch, rule.pitch());

    int64_t side = std::max(bounds.max.x - bounds.min.x, bounds.max.y - bounds.min.y);
    // Rounding the side up to a multiple of 2^depth keeps cell corners on whole coordinates
    // through all halvings. Side 1000 at depth 4 becomes 1008, which halves to 504, 252, 126 and
    // 63.
    side = raise_to_multiple(side, int64_t(1) << depth);
    // Cells with a target may be split beyond `depth`, so the side must allow for those levels
    // too. Continuing with 1008 and a largest pitch of 20, 63 is at least 40, so the side rises to
    // 1024 for level 5; cells of 32 are then too small and the loop ends.
    for (int32_t d = depth; d < MAX_MESH_DEPTH && (side >> d) >= 2 * max_pitch;) {
        d++;
        side = raise_to_multiple(side, int64_t(1) << d);
    }
    const int64_t cx = (bounds.min.x + bounds.max.x) / 2;
    const int64_t cy = (bounds.min.y + bounds.max.y) / 2;
    bounds.min = {cx - side / 2, cy - side / 2};
    // The maximum is derived from the minimum, which keeps the side exact when halving it rounds.
    bounds.max = {bounds.min.x + side, bounds.min.y + side};
    obstacles.assign(rules.size(), {});
    obstacle_boxes.assign(rules.size(), {});
}

void RoutingMesh::add_obstacles(const Layer& layer, const std::vector<Polygon>& polygons, ErrorHandler& error) {
    if (built) return error.set_error("Obstacles may not be added to a mesh that is already built.");
    std::size_t index = 0;
    while (index < rules.size() && rules[index].layer != layer) index++;
    if (index == rules.size())
        return error.set_error("Layer (" + std::to_string(layer.layer) + ", " + std::to_string(layer.datatype) +
                               ") is not a routing layer.");
    const int64_t spacing = rules[index].spacing;
    for (const Polygon& polygon : polygons) {
        // The box includes the spacing, so an obstacle outside the bounds is still kept if its
        // spacing zone reaches them.
        const IntBox box = grow_box(polygon.bounds(context, error), spacing);
        if (!error.ok()) return;
        if (box.max.x < bounds.min.x || box.min.x > bounds.max.x || box.max.y < bounds.min.y ||
            box.min.y > bounds.max.y)
            continue;
        // Both lists are filled together because one index addresses the polygon and its box.
        obstacles[index].push_back(polygon);
        obstacle_boxes[index].push_back(box);
    }
}

void RoutingMesh::add_target(const IntPoint& point, ErrorHandler& error) {
    if (built) return error.set_error("Targets may not be added to a mesh that is already built.");
    // The test uses the enlarged square, so a point outside the bounds first given may still be
    // accepted.
    if (!box_contains(bounds, point))
        return error.set_error("Routing target " + routing_point_text(point) + " lies outside the routing bounds.");
    targets.push_back(point);
}

void RoutingMesh::build(ErrorHandler& error) {
    if (built) return error.set_error("Mesh is already built.");
    built = true;
    build_obstacle_grid();
    std::vector<std::vector<uint32_t>> candidates(rules.size());
    for (std::size_t i = 0; i < rules.size(); i++) {
        // Obstacles of a zero-width layer do not drive refinement, though they remain in the
        // bucket grid for queries.
        if (rules[i].width == 0) continue;
        candidates[i].resize(obstacles[i].size());
        for (uint32_t k = 0; k < candidates[i].size(); k++) candidates[i][k] = k;
    }
    std::vector<uint32_t> target_candidates(targets.size());
    for (uint32_t k = 0; k < target_candidates.size(); k++) target_candidates[k] = k;
    subdivide(bounds, 0, candidates, target_candidates);
}

// Recursion depth is bounded by MAX_MESH_DEPTH: a cell at that level is always a leaf.
void RoutingMesh::subdivide(const IntBox& cell, int32_t level, const std::vector<std::vector<uint32_t>>& candidates,
                            const std::vector<uint32_t>& target_candidates) {
    // Children receive only what touches their parent, so the lists shrink with each level.
    std::vector<std::vector<uint32_t>> kept(candidates.size());
    bool partly_covered = false;
    for (std::size_t layer = 0; layer < candidates.size(); layer++) {
        for (uint32_t i : candidates[layer]) {
            const IntBox& box = obstacle_boxes[layer][i];
            if (!boxes_touch(box, cell)) continue;
            kept[layer].push_back(i);
            // A box that covers the whole cell is no reason to split, as it would cover all four
            // children as well.
            if (!(box_contains(box, cell.min) && box_contains(box, cell.max))) partly_covered = true;
        }
    }
    std::vector<uint32_t> kept_targets;
    for (uint32_t i : target_candidates)
        if (box_contains(cell, targets[i])) kept_targets.push_back(i);
    const bool has_target = !kept_targets.empty();
    // Obstacles refine down to `depth`, targets down to MAX_MESH_DEPTH. Requiring two pitches of
    // width leaves each child at least one pitch wide.
    const int64_t width = cell.max.x - cell.min.x;
    // Level MAX_MESH_DEPTH ends the refinement also when every width is zero (max_pitch 0).
    if (level < MAX_MESH_DEPTH && (level < depth || has_target) && width >= 2 * max_pitch &&
        (partly_covered || has_target)) {
        const int64_t mx = (cell.min.x + cell.max.x) / 2;
        const int64_t my = (cell.min.y + cell.max.y) / 2;
        const IntBox children[4] = {{{cell.min.x, cell.min.y}, {mx, my}},
                                    {{mx, cell.min.y}, {cell.max.x, my}},
                                    {{cell.min.x, my}, {mx, cell.max.y}},
                                    {{mx, my}, {cell.max.x, cell.max.y}}};
        for (const IntBox& child : children) subdivide(child, level + 1, kept, kept_targets);
        return;
    }
    cells.push_back(MeshCell{cell, level, has_target});
}

// Doubles the grid until there are about four obstacles or fewer per bucket: for 100 obstacles n
// goes 1, 2, 4, 8, unless MAX_OBSTACLE_GRID ends it sooner. Up to four obstacles leave n at 1 and
// no buckets are made.
void RoutingMesh::build_obstacle_grid() {
    std::size_t total = 0;
    for (const auto& boxes : obstacle_boxes) total += boxes.size();
    int32_t n = 1;
    while (4 * std::size_t(n) * std::size_t(n) < total && n < MAX_OBSTACLE_GRID) n *= 2;
    grid_size = n;
    if (n == 1) return;
    // Rounded up so that n buckets span the full side: 1001 over 8 gives 126, covering 1008. One
    // pitch serves both axes because the bounds are square.
    grid_pitch = (bounds.max.x - bounds.min.x + n - 1) / n;
    if (grid_pitch <= 0) {
        grid_size = 1;
        grid_pitch = 1;
        return;
    }
    buckets.assign(rules.size() * std::size_t(n) * std::size_t(n), {});
    for (std::size_t layer = 0; layer < rules.size(); layer++) {
        for (uint32_t i = 0; i < obstacle_boxes[layer].size(); i++) {
            const IntBox& box = obstacle_boxes[layer][i];
            const int64_t c0 = grid_cell(box.min.x - bounds.min.x), c1 = grid_cell(box.max.x - bounds.min.x);
            const int64_t r0 = grid_cell(box.min.y - bounds.min.y), r1 = grid_cell(box.max.y - bounds.min.y);
            // An obstacle is entered in each bucket its box spans, so a walk over several buckets
            // can meet it repeatedly.
            for (int64_t r = r0; r <= r1; r++)
                for (int64_t c = c0; c <= c1; c++)
                    buckets[std::size_t(int64_t(layer) * n * n + r * n + c)].push_back(i);
        }
    }
}

// `seen` needs one entry for each obstacle of the layer and prevents duplicates; passing the same
// one to several calls extends that across them. Results are appended to `out`.
void RoutingMesh::collect_obstacles(std::size_t layer, const IntBox& query, std::vector<bool>& seen,
                                    std::vector<Polygon>& out) const {
    const auto& boxes = obstacle_boxes[layer];
    visit_buckets(layer, query, [&](uint32_t i) {
        if (seen[i]) return false;
        if (boxes_overlap(boxes[i], query)) {
            seen[i] = true;
            out.push_back(obstacles[layer][i]);
        }
        return false;
    });
}

bool RoutingMesh::box_obstacle_clear(const IntBox& box, std::size_t layer) const {
    // Growing by one unit less than the spacing lets an obstacle at exactly the spacing pass: with
    // spacing 50 the box grows by 49.
    const IntBox test = grow_box(box, rules[layer].spacing - 1);
    // With zero spacing the box shrinks by one unit and may lose its area. No polygon can be
    // tested then, so any visited obstacle blocks.
    const bool exact = test.max.x > test.min.x && test.max.y > test.min.y;
    ClearanceVisitor visitor(obstacles[layer], exact, context);
    visitor.set_box(test);
    // The walk takes the ungrown box because the stored obstacle boxes already contain the
    // spacing.
    visit_obstacles(layer, box, visitor);
    return visitor.clear;
}

bool RoutingMesh::diagonal_track_clear(const RoutingTrack& track, int64_t extra) const {
    const double g = double(context.grid);
    const RoutingRule& rule = rules[std::size_t(track.layer)];
    const double s = double(rule.spacing);
    // The sideways offset is applied equally in x and y, hence the division by the root of two,
    // and is rounded up to the grid. Grid 5, spacing 50, width 40 and no extra give 80 / 1.414 =
    // 56.6, so k is 12 and u is 60; the end offset is 60 / 1.414 = 42.4, so a is 45.
    const int64_t k = int64_t(std::ceil(((s + 2 * g + double(rule.width / 2)) / SQRT2 + double(extra) / 2) / g));
    const int64_t j = int64_t(std::ceil(((s + 2 * g) / SQRT2) / g));
    const int64_t u = context.grid * k;
    const int64_t a = context.grid * j;
    const IntBox& b = track.bounds;
    IntPoint p0, p1, h, m;
    // `h` lengthens the track along its direction and `m` widens it at right angles, so both
    // depend on which diagonal of the bounds the track follows.
    if (track.orientation == RISING) {
        p0 = b.min, p1 = b.max, h = {a, a}, m = {u, -u};
    } else {
        p0 = {b.min.x, b.max.y}, p1 = {b.max.x, b.min.y}, h = {a, -a}, m = {u, u};
    }
    // The corners go round the strip in order; swapping two of them would make the outline cross
    // itself.
    std::vector<IntPoint> outline = {p0 - h + m, p1 + h + m, p1 + h - m, p0 - h - m};
    IntBox query = IntBox::empty();
    for (const IntPoint& p : outline) query.add(p);
    // The box around a diagonal strip also holds much area beside it, so the exact polygon test is
    // required here.
    ClearanceVisitor visitor(obstacles[std::size_t(track.layer)], true, context);
    visitor.set_points(std::move(outline));
    visit_obstacles(std::size_t(track.layer), query, visitor);
    return visitor.clear;
}

}  // namespace lumo
