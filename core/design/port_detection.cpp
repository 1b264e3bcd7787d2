// Detection of ports where a component's geometry carries the cross-section of a port specification.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "base/math_constants.h"
#include "design/box_index.h"
#include "design/component.h"
#include "design/port.h"
#include "geometry/polygon.h"
#include "geometry/transform.h"
#include "technology/port_spec.h"

namespace lumo {

namespace {

// Finds ports by looking for outline edges that match the profiles of a port specification. One
// narrow profile of each specification anchors the search: each edge of its length proposes port
// positions, which then have to pass a test against all profiles of that specification. Edges are
// gathered once per layer, limited to the searched region, and shared by both stages through a
// spatial index. The survivors are sorted by centre, so that facing pairs can be dropped, and
// ports the component already has are left out. A separate method cuts the searched bounds into
// strips along the sides of the component.
struct Edge {
    IntPoint start;
    IntPoint end;
    double direction = 0.0;
};

// Angle of the edge's normal turned +90 degrees from the edge: into the material of a counter-clockwise
// outline, the input direction of a port on it.
double edge_direction(const IntPoint& start, const IntPoint& end) {
    // Axis-parallel edges get exact angles, free of rounding: (0, 10) to (0, 0) gives 0. These
    // range up to 270 while the arctangent below stays within ±180, so directions must be compared
    // modulo 360.
    if (start.x == end.x) return start.y > end.y ? 0.0 : 180.0;
    if (start.y == end.y) return end.x > start.x ? 90.0 : 270.0;
    return std::atan2(double(end.x) - double(start.x), double(start.y) - double(end.y)) * 180.0 / PI;
}

IntBox segment_box(const IntPoint& a, const IntPoint& b) {
    IntBox box = IntBox::empty();
    box.add(a);
    box.add(b);
    return box;
}

// Boxes that merely touch count as overlapping, which matters because the box of an axis-parallel
// edge has no thickness.
bool overlaps(const IntBox& a, const IntBox& b) {
    return !(a.max.x < b.min.x || b.max.x < a.min.x || a.max.y < b.min.y || b.max.y < a.min.y);
}

bool contains(const IntBox& outer, const IntBox& inner) {
    return inner.min.x >= outer.min.x && inner.max.x <= outer.max.x && inner.min.y >= outer.min.y &&
           inner.max.y <= outer.max.y;
}

bool contains(const IntBox& box, const IntPoint& p) {
    return p.x >= box.min.x && p.x <= box.max.x && p.y >= box.min.y && p.y <= box.max.y;
}

// Each index entry carries the position of its edge in `edges`, so the vector must not be
// reordered once the index is built.
struct LayerEdges {
    std::vector<Edge> edges;
    BoxIndex index;
};

struct PointHash {
    std::size_t operator()(const IntPoint& p) const noexcept {
        // Collisions cost only time, since the map still compares the points themselves.
        return std::hash<int64_t>()(p.x) * 1000003u ^ std::hash<int64_t>()(p.y);
    }
};

// Whether `existing` makes `added` redundant: same place and direction and the same (or, for opposite
// flags, the inverted) specification.
bool duplicates(const Port& existing, const Port& added) {
    if (existing.center != added.center || !equal_modulo(existing.input_direction, added.input_direction, 360.0))
        return false;
    // Without a specification on both sides nothing can be compared, so the port is kept.
    if (!existing.spec || !added.spec) return false;
    if ((existing.inverted == added.inverted || existing.spec->symmetric()) && *existing.spec == *added.spec)
        return true;
    // An inverted port with one specification is the same as a plain port with the mirrored
    // specification.
    return existing.inverted != added.inverted && *existing.spec == added.spec->inverted();
}

// Ports indexed by centre for duplicate tests.
class PortsByCenter {
public:
    // Only the pointer is kept: the port must outlive this index and keep its centre.
    void add(const Port* port) { ports_[port->center].push_back(port); }
    bool duplicated(const Port& added) const {
        auto it = ports_.find(added.center);
        if (it == ports_.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const Port* existing) { return duplicates(*existing, added); });
    }

private:
    std::unordered_map<IntPoint, std::vector<const Port*>, PointHash> ports_;
};

// Brings the difference into (-180, 180]: 10 and 350 differ by 20, 270 and -90 by 0.
double wrapped_difference(double a, double b) {
    double d = std::fmod(a - b, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d <= -180.0) d += 360.0;
    return d;
}

}  // namespace

std::vector<IntBox> Component::detection_regions(const IntBox& bounds, const char* side, int64_t margin,
                                                 const GeometryContext& context, ErrorHandler& error) const {
    // Without a side the whole of `bounds` is searched and the component's box is not needed.
    if (!side) return {bounds};
    const IntBox box = bounding_box(true, false, nullptr, context, error);
    if (!error.ok()) return {};
    // Strip edges saturate: a margin wider than the coordinate range reaches the far side of the box.
    const auto up = [margin](int64_t v) {
        int64_t r;
        return __builtin_add_overflow(v, margin, &r) ? std::numeric_limits<int64_t>::max() : r;
    };
    const auto down = [margin](int64_t v) {
        int64_t r;
        return __builtin_sub_overflow(v, margin, &r) ? std::numeric_limits<int64_t>::min() : r;
    };
    // Each strip lies inside the component's box along one side. With x from 0 to 1000 and a
    // margin of 100, the strips cover 0 to 100 and 900 to 1000.
    const IntBox minus_x{box.min, {up(box.min.x), box.max.y}};
    const IntBox plus_x{{down(box.max.x), box.min.y}, box.max};
    const IntBox minus_y{box.min, {box.max.x, up(box.min.y)}};
    const IntBox plus_y{{box.min.x, down(box.max.y)}, box.max};
    const struct {
        const char* name;
        std::vector<IntBox> strips;
    } sides[] = {{"xy", {minus_x, plus_x, minus_y, plus_y}}, {"x", {minus_x, plus_x}}, {"y", {minus_y, plus_y}},
                 {"-x", {minus_x}}, {"+x", {plus_x}}, {"-y", {minus_y}}, {"+y", {plus_y}}};
    for (const auto& entry : sides) {
        if (std::string_view(entry.name) != side) continue;
        // A strip that misses `bounds` yields a box with min above max, which contains no point.
        // Strips of adjacent sides share a corner, so the regions can overlap.
        std::vector<IntBox> regions;
        for (const IntBox& s : entry.strips)
            regions.push_back({{std::max(s.min.x, bounds.min.x), std::max(s.min.y, bounds.min.y)},
                               {std::min(s.max.x, bounds.max.x), std::min(s.max.y, bounds.max.y)}});
        return regions;
    }
    error.refuse(ErrorKind::value, "Argument 'on_boundary' must be one of 'xy', 'x', '+x', '-x', 'y', '-y', '+y'.");
    return {};
}

// Ports already in `output` take part in the final sorting and filtering together with the new
// ones. Null specifications are skipped.
void Component::detect_ports(const std::vector<std::shared_ptr<PortSpec>>& specs, const IntBox& region,
                             bool skip_internal_connections, double minimal_turn_angle, std::vector<Port>& output,
                             const GeometryContext& context, ErrorHandler& error) const {
    const int64_t g = context.grid;
    const double t = double(context.tolerance);
    std::unordered_map<Layer, LayerEdges, LayerHash> layers;
    // Collects a layer's edges on first use and returns the stored ones afterwards. References
    // into an unordered_map survive later insertions, so callers can hold the result while other
    // layers are added.
    auto layer_edges = [&](const Layer& layer) -> LayerEdges& {
        auto [it, inserted] = layers.try_emplace(layer);
        if (!inserted) return it->second;
        std::vector<Polygon> polygons;
        HierarchyWalk walk;
        get_polygons(&layer, -1, NameSet{}, walk, context, error, polygons);
        std::vector<BoxIndexEntry> entries;
        for (const Polygon& polygon : polygons)
            for (const auto& [start, end] : polygon.straight_edges(minimal_turn_angle)) {
                const IntBox box = segment_box(start, end);
                if (!overlaps(box, region)) continue;
                // The entry takes the edge count before the push below, which is the position the
                // edge is about to get.
                entries.push_back({box, int64_t(it->second.edges.size())});
                it->second.edges.push_back({start, end, edge_direction(start, end)});
            }
        it->second.index = build_box_index(entries);
        return it->second;
    };

    // Candidates: both sides of every edge as long as the anchoring profile, moved by its offset.
    std::vector<std::pair<const PortSpec*, std::vector<std::shared_ptr<Port>>>> candidates;
    for (const auto& spec : specs) {
        if (!spec) continue;
        const bool symmetric = spec->symmetric();
        for (const auto& [profile_name, profile] : spec->path_profiles) {
            const LayerEdges& found = layer_edges(profile.layer);
            const bool anchored = std::any_of(candidates.begin(), candidates.end(),
                                              [&](const auto& entry) { return entry.first == spec.get(); });
            // The anchor must fit strictly inside the specification's width, offset included:
            // width 500 with offset 100 needs 700, which fits in 2000. The first such profile is
            // used; a specification without one yields no candidates. The `anchored` test also
            // skips a specification listed twice.
            if (profile.width + 2 * std::llabs(profile.offset) >= spec->width || anchored) continue;
            candidates.emplace_back(spec.get(), std::vector<std::shared_ptr<Port>>{});
            // This reference is good only until the next emplace_back on `candidates`, so it is
            // not used beyond this profile.
            auto& list = candidates.back().second;
            PortsByCenter seen;
            auto consider = [&](const IntPoint& center, double direction, bool inverted) {
                if (!contains(region, center)) return;
                auto port = std::make_shared<Port>(center, direction, 0, spec, true, inverted, context);
                if (seen.duplicated(*port)) return;
                list.push_back(port);
                // `seen` holds raw pointers. The list stores shared pointers, so the ports stay in
                // place when it grows.
                seen.add(list.back().get());
            };
            for (const Edge& edge : found.edges) {
                const double dx = double(edge.start.x) - double(edge.end.x);
                const double dy = double(edge.start.y) - double(edge.end.y);
                const double length = std::hypot(dx, dy);
                // The length may differ from the profile by less than two grid steps: with a grid
                // of 5 and a width of 500, rounded lengths from 491 to 509 pass.
                if (std::llabs(std::llround(length) - profile.width) >= 2 * g) continue;
                // Scales the edge vector to the offset's length. The edge (0, 500) to (0, 0) with
                // offset 100 gives s = (0, 100) and midpoint (0, 250), hence a plain candidate at
                // (0, 150) and an inverted one at (0, 350). For a zero-length edge the factor only
                // avoids a division by zero.
                const double k = length < 1e-16 ? 1.0 : double(profile.offset) / length;
                const IntPoint s{std::llround(k * dx), std::llround(k * dy)};
                const IntPoint m{(edge.start.x + edge.end.x) / 2, (edge.start.y + edge.end.y) / 2};
                consider(m - s, edge.direction, false);
                if (!symmetric) consider(m + s, edge.direction, true);
            }
        }
    }

    // Confirmation: every profile of the specification present across the candidate's mouth.
    PortsByCenter own;
    for (const auto& [port_name, port] : ports) own.add(port.get());
    for (auto& [spec, list] : candidates) {
        const double W = double(spec->width);
        for (const auto& [profile_name, profile] : spec->path_profiles) {
            const LayerEdges& found = layer_edges(profile.layer);
            const double w = double(profile.width), o = double(profile.offset);
            // Largest angle between edge and port: the tilt that moves the ends of the profile by
            // the tolerance, its sine capped at 0.1 (about 5.7 degrees). A tolerance of 5 on a
            // width of 500 gives about 1.15 degrees.
            const double alpha = std::asin(std::min(2.0 * t / w, 0.1)) * 180.0 / PI;
            // Three cases against the mouth width W = 2000: width 500 with offset 100 lies inside;
            // width 2000 with offset 300 has one end inside and one beyond; width 4000 with offset
            // 0 covers the mouth.
            const bool inside = w + 2.0 * std::fabs(o) < W;
            const bool crossing = !inside && w - 2.0 * std::fabs(o) < W;
            auto confirmed = [&](const Port& candidate) {
                const double theta = candidate.input_direction / 180.0 * PI;
                const double nx = -std::sin(theta), ny = std::cos(theta);
                // An inverted port sees the profile mirrored, so the offset changes side.
                const double o_side = candidate.inverted ? -o : o;
                const IntPoint q = candidate.center;
                const IntPoint half{std::llround(nx * W / 2.0), std::llround(ny * W / 2.0)};
                const IntBox mouth = segment_box(q - half, q + half);
                // Point on the mouth line at a signed distance from the centre, snapped to the
                // grid because edge ends are compared with it exactly.
                auto across = [&](double along) {
                    return IntPoint{snap_coordinate(q.x + std::llround(along * nx), g),
                                    snap_coordinate(q.y + std::llround(along * ny), g)};
                };
                // `a` lies to the left of the input direction and `b` to the right, the order in
                // which a matching edge runs from start to end.
                const IntPoint a = across(o_side + w / 2.0), b = across(o_side - w / 2.0);
                // The end of a crossing profile that lies within the mouth: a profile shifted to
                // the right keeps its left end there.
                const IntPoint e = o_side <= 0 ? a : b;
                const double ux = std::cos(theta), uy = std::sin(theta);
                // Distance from the mouth line, measured along the input direction.
                auto distance = [&](const IntPoint& p) {
                    return std::fabs((double(p.x) - double(q.x)) * ux + (double(p.y) - double(q.y)) * uy);
                };
                bool hit = false;
                query_box_index(found.index, mouth, [&](const BoxIndexEntry& entry) {
                    // The query goes on after a match; this keeps a later edge from overwriting
                    // the hit.
                    if (hit) return;
                    const Edge& edge = found.edges[std::size_t(entry.index)];
                    if (std::fabs(wrapped_difference(edge.direction, candidate.input_direction)) >= alpha) return;
                    if (inside) {
                        hit = contains(mouth, entry.box) && edge.start == a && edge.end == b;
                    } else if (crossing) {
                        // Only the end within the mouth has to match; the edge may stop anywhere
                        // on the other side.
                        hit = o_side <= 0 ? edge.start == e : edge.end == e;
                    } else if (contains(entry.box, mouth)) {
                        const IntPoint mid{(edge.start.x + edge.end.x) / 2, (edge.start.y + edge.end.y) / 2};
                        // For a covering profile the edge has no end to compare, so one of its
                        // ends or its midpoint must lie within half a grid step of the mouth line.
                        hit = 2.0 * std::min({distance(edge.start), distance(edge.end), distance(mid)}) < double(g);
                    }
                });
                return hit;
            };
            // Failed candidates go at once, so later profiles test only those that passed so far.
            // The anchoring profile is checked here as well.
            std::erase_if(list, [&](const std::shared_ptr<Port>& candidate) { return !confirmed(*candidate); });
        }
        for (const auto& candidate : list) {
            const bool existing = std::any_of(ports.begin(), ports.end(),
                                              [&](const auto& item) { return *item.second == *candidate; });
            if (!existing) output.push_back(*candidate);
        }
    }

    // Output: by centre; facing pairs at one centre (internal joints) dropped; the component's own ports
    // not repeated.
    // (Ports are not assignable: the order is built on pointers and the vector rebuilt.)
    std::vector<const Port*> sorted;
    sorted.reserve(output.size());
    for (const Port& port : output) sorted.push_back(&port);
    // Places ports with equal centres next to each other, which the pair search below relies on;
    // stability keeps their order of detection. The pointers refer to `output`, which must stay
    // unchanged until `result` is filled.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Port* p, const Port* r) {
        return p->center.x != r->center.x ? p->center.x < r->center.x : p->center.y < r->center.y;
    });
    std::vector<bool> dropped(sorted.size(), false);
    if (skip_internal_connections)
        for (std::size_t i = 0; i < sorted.size(); i++) {
            if (dropped[i]) continue;
            for (std::size_t k = i + 1; k < sorted.size() && sorted[k]->center == sorted[i]->center; k++)
                if (!dropped[k] && sorted[i]->is_connected_to(*sorted[k])) {
                    // Both ports of a joint go, and the break lets each port cancel only one
                    // partner: a third port at the same centre stays unless it finds another.
                    dropped[k] = dropped[i] = true;
                    break;
                }
        }
    std::vector<Port> result;
    result.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); i++)
        if (!dropped[i] && !own.duplicated(*sorted[i])) result.push_back(*sorted[i]);
    output.swap(result);
}

}  // namespace lumo
