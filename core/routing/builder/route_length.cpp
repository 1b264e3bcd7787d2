/*
 * Measures a route component by the paths it is built from and gives one length in user units. The
 * structures of one layer, or one list per layer, are gathered first: the component's own stay
 * shared, and its references append theirs during a common hierarchy walk. The paths in a list are
 * then grouped by end points and the mean length of each group is summed, while the largest list
 * wins when no layer is given. Failures travel through the ErrorHandler, so a result of 0 can only
 * be told from a real zero by asking error.ok(). The helpers that pick a port specification and a
 * profile layer stand apart from this flow.
 */
#include "routing/builder/route_length.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <numbers>
#include <tuple>
#include <utility>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "geometry/path.h"
#include "geometry/path_section.h"
#include "technology/port_spec.h"

namespace lumo {

// Keeps what rounding drops from the sum in correction_. With sum_ at 1e16 and a value of 1, total
// rounds back to 1e16 and (1e16 - 1e16) + 1 = 1 goes into the correction, which value() adds at
// the end.
void CompensatedSum::add(double value) {
    const double total = sum_ + value;
    // The operand of larger magnitude has to be the one total is subtracted from; the other way
    // round, the lost low digits would not be recovered.
    if (std::fabs(sum_) >= std::fabs(value))
        correction_ += (sum_ - total) + value;
    else
        correction_ += (value - total) + sum_;
    sum_ = total;
}

std::shared_ptr<PortSpec> route_port_spec(const Component& component) {
    std::vector<const Port*> optical, electrical;
    // Null ports are skipped before counting, so they never make up one of the two ends.
    for (const auto& [name, port] : component.ports) {
        if (!port) continue;
        (port->is_electrical() ? electrical : optical).push_back(port.get());
    }
    // The count must be exactly two: three optical and two electrical ports give the electrical
    // specification, three of both give none.
    if (optical.size() == 2) return optical.front()->spec;
    if (electrical.size() == 2) return electrical.front()->spec;
    return nullptr;
}

std::optional<Layer> central_profile_layer(const PortSpec& spec) {
    const PathProfile* best = nullptr;
    for (const auto& [name, profile] : spec.path_profiles) {
        if (!best) {
            best = &profile;
            continue;
        }
        // Offsets compared by magnitude without negating the most negative value.
        const uint64_t offset = profile.offset < 0 ? 0 - uint64_t(profile.offset) : uint64_t(profile.offset);
        const uint64_t best_offset = best->offset < 0 ? 0 - uint64_t(best->offset) : uint64_t(best->offset);
        // Tuples compare from left to right, so offsets of -500 and 500 tie and the narrower
        // profile wins. The comparison is strict, which keeps the earlier profile on a full tie.
        if (std::tie(offset, profile.width, profile.layer.layer, profile.layer.datatype) <
            std::tie(best_offset, best->width, best->layer.layer, best->layer.datatype))
            best = &profile;
    }
    if (!best) return std::nullopt;
    return best->layer;
}

namespace {

// The structures of the component's references, flattened and placed (copies); the component's own come
// first and are shared, so that a flat component is measured without copying.
template <class Collect>
void collect_placed(const Component& component, Collect&& collect) {
    // One walk is handed to each reference in turn, so they all start from the same path.
    HierarchyWalk walk;
    // The component is on the walk's path, as a walk from it would have it: a cycle back to it is found.
    walk.path.insert(&component);
    for (const auto& reference : component.references)
        if (reference) collect(*reference, walk);
}

// The spine length of a section in closed form (database units): polylines and circular arcs (with their
// end correction). False for the other kinds, which are sampled.
bool closed_form_length(const PathSection& section, double& length) {
    // The kind decides the cast, so it must match the section's real type. Fewer than two vertices
    // give a length of 0.
    if (section.kind == SegmentSectionKind) {
        const auto& vertices = static_cast<const SegmentPathSection&>(section).vertices;
        length = 0.0;
        for (std::size_t i = 1; i < vertices.size(); i++)
            length += std::hypot(double(vertices[i].x - vertices[i - 1].x), double(vertices[i].y - vertices[i - 1].y));
        return true;
    }
    if (section.kind == ArcSectionKind) {
        const auto& arc = static_cast<const ArcPathSection&>(section);
        // Unequal radii make an ellipse, whose arc length has no elementary formula, so it is left
        // to sampling.
        if (arc.radius.x != arc.radius.y) return false;
        // Circle plus the end correction times t: the speed |r w (-sin a, cos a) + delta| (in the frame of the
        // axes) integrated over t in [0, 1] by 8-point Gauss-Legendre, exact to rounding for a correction far
        // below the arc's length; r |w| without one.
        constexpr double degree = std::numbers::pi / 180.0;
        // The sweep w is in radians and negative when the final angle is below the initial one,
        // hence the fabs below. A radius of 10000 over 90 degrees gives about 15708.
        const double r = arc.radius.x, w = (arc.final_angle - arc.initial_angle) * degree;
        const DoublePoint delta = arc.endpoint_delta;
        if (delta.x == 0.0 && delta.y == 0.0) {
            length = std::fabs(r * w);
            return true;
        }
        // The rotation is taken off the start angle and, through c and s, off the correction too.
        // Both terms of the speed must be in one frame before they are added; the length itself
        // does not change with the frame.
        const double a0 = (arc.initial_angle - arc.rotation) * degree;
        const double c = std::cos(arc.rotation * degree), s = std::sin(arc.rotation * degree);
        // The correction in the frame of the axes.
        const DoublePoint d{c * delta.x + s * delta.y, -s * delta.x + c * delta.y};
        // The nodes are symmetric about zero, so only the positive half is stored and side
        // supplies the mirrored four.
        static constexpr double nodes[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267,
                                            0.9602898564975363};
        static constexpr double weights[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745,
                                              0.1012285362903763};
        length = 0.0;
        for (int i = 0; i < 4; i++)
            for (double side : {-1.0, 1.0}) {
                // Maps a node from [-1, 1] to t in [0, 1]: 0.1834 becomes t = 0.5917 on one side
                // and 0.4083 on the other.
                const double a = a0 + w * 0.5 * (1.0 + side * nodes[i]);
                length += weights[i] * std::hypot(-r * w * std::sin(a) + d.x, r * w * std::cos(a) + d.y);
            }
        // The eight weights add up to 2, the width of [-1, 1], while t spans a width of 1.
        length *= 0.5;
        return true;
    }
    return false;
}

}  // namespace

// A single section that is null or has no closed form discards the partial total, and the whole
// path is measured by Path::length instead. The two methods are therefore never mixed within one
// path.
double path_spine_length(const Path& path, const GeometryContext& context, ErrorHandler& error) {
    double total = 0.0;
    for (const auto& section : path.path_sections) {
        double length;
        if (!section || !closed_form_length(*section, length)) return path.length(false, context, error);
        total += length;
    }
    return total;
}

std::vector<std::shared_ptr<Structure>> route_layer_structures(const Component& component, const Layer& layer,
                                                               const GeometryContext& context, ErrorHandler& error) {
    std::vector<std::shared_ptr<Structure>> structures;
    // Copies the list of shared pointers, not the structures. A layer the component itself lacks
    // leaves the list empty, and references may still fill it.
    if (auto it = component.structures.find(layer); it != component.structures.end()) structures = it->second;
    collect_placed(component, [&](const Reference& reference, HierarchyWalk& walk) {
        reference.get_structures(layer, -1, {}, walk, context, error, structures);
    });
    return structures;
}

std::vector<std::vector<std::shared_ptr<Structure>>> route_structures_by_layer(const Component& component,
                                                                               const GeometryContext& context,
                                                                               ErrorHandler& error) {
    // A local copy of the map, because the references add to it and the component is const.
    StructureMap by_layer = component.structures;
    collect_placed(component, [&](const Reference& reference, HierarchyWalk& walk) {
        reference.get_structures_by_layer(-1, {}, walk, context, error, by_layer);
    });
    std::vector<std::vector<std::shared_ptr<Structure>>> result;
    result.reserve(by_layer.size());
    for (auto& [layer, structures] : by_layer) result.push_back(std::move(structures));
    return result;
}

// Two outlines of lengths 10 and 12 between the same ends count as 11, and a further path of
// length 5 elsewhere brings the result to 16.
double paths_route_length(const std::vector<std::shared_ptr<Structure>>& structures, const GeometryContext& context,
                          ErrorHandler& error) {
    using Key = std::array<int64_t, 4>;
    struct Group {
        CompensatedSum lengths;
        uint64_t count = 0;
    };
    // Maps a pair of end points to an index in groups, so the final sum runs in the order the
    // groups were first met.
    std::map<Key, std::size_t> positions;
    std::vector<Group> groups;
    const int64_t grid = context.grid;
    for (const auto& structure : structures) {
        if (!structure || structure->kind != PathKind) continue;
        const Path& path = static_cast<const Path&>(*structure);
        // A path without sections has no start to evaluate, so both its ends fall on end_position.
        IntPoint first = path.end_position;
        if (!path.path_sections.empty()) {
            DoublePoint gradient;
            int64_t width, offset;
            // Only the start point is used; the gradient, width and offset are outputs the call
            // requires.
            path.position(0.0, first, gradient, width, offset, context, error);
        }
        const double length = path_spine_length(path, context, error);
        // One check covers both the position and the length query, before either result enters a
        // group.
        if (!error.ok()) return 0.0;
        IntPoint a{snap_coordinate(first.x, grid), snap_coordinate(first.y, grid)};
        IntPoint b{snap_coordinate(path.end_position.x, grid), snap_coordinate(path.end_position.y, grid)};
        // Ordering the two ends gives a path drawn backwards the same key as one drawn forwards.
        if (b < a) std::swap(a, b);
        // The index offered is that of the group about to be appended. If the key exists, emplace
        // inserts nothing and returns the existing entry.
        auto [it, added] = positions.emplace(Key{a.x, a.y, b.x, b.y}, groups.size());
        if (added) groups.emplace_back();
        Group& group = groups[it->second];
        group.lengths.add(length / double(DATABASE_UNIT));
        group.count++;
    }
    CompensatedSum total;
    // A group is created just before its first path is counted, so count is at least 1 here.
    for (const Group& group : groups) total.add(group.lengths.value() / double(group.count));
    return total.value();
}

double largest_route_length(const std::vector<std::vector<std::shared_ptr<Structure>>>& layers,
                            const GeometryContext& context, ErrorHandler& error) {
    double largest = 0.0;
    for (const auto& structures : layers) {
        const double length = paths_route_length(structures, context, error);
        // An error drops the maximum found so far instead of returning a partial one.
        if (!error.ok()) return 0.0;
        if (length > largest) largest = length;
    }
    return largest;
}

double measure_route_length(const Component& component, const std::optional<Layer>& layer,
                            const GeometryContext& context, ErrorHandler& error) {
    // Without a layer the lengths compete and are not added: layers of 120 and 80 give 120. Errors
    // from gathering are checked before measuring, so an incomplete list is not measured.
    if (layer) {
        const auto structures = route_layer_structures(component, *layer, context, error);
        return error.ok() ? paths_route_length(structures, context, error) : 0.0;
    }
    const auto layers = route_structures_by_layer(component, context, error);
    return error.ok() ? largest_route_length(layers, context, error) : 0.0;
}

}  // namespace lumo
