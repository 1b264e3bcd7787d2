// Merging, offsetting and healing on the clipping engine. Offsets act on one polygon at a time (in
// parallel) and their pieces are united by the partitioned boolean engine.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <span>

#include <polyclipping/clipper.hpp>

#include "geometry/boolean.h"
#include "base/math_constants.h"
#include "base/parallel.h"
#include "geometry/exact.h"
#include "geometry/polygon_distance.h"
#include "geometry/polygon_sets.h"
#include "geometry/transform.h"

namespace lumo {

namespace {

namespace cl = ClipperLib;

constexpr double MITER_LIMIT = OFFSET_MITRE_LIMIT;

// The engine accepts coordinates up to 2^62 - 1 in magnitude. Inputs beyond that are moved towards
// the origin; the room needed for growing is kept free.
struct Frame {
    Int128 x = 0, y = 0;
};

bool clip_frame(const ClipPaths& paths, double growth, Frame& frame) {
    IntBox box = IntBox::empty();
    for (const auto& path : paths)
        for (const auto& p : path) box.add(p);
    if (box.is_empty()) return true;
    const double limit = double(cl::hiRange) - std::fabs(growth) * (MITER_LIMIT + 1.0) - 2.0;
    if (!(limit > 0.0)) return false;
    auto axis = [limit](int64_t low, int64_t high, Int128& offset) {
        if (double(low) >= -limit && double(high) <= limit) {
            offset = 0;
            return true;
        }
        const Int128 extent = Int128(high) - low;
        if (double(extent) / 2.0 + 1.0 > limit) return false;
        offset = Int128(low) + extent / 2;
        return true;
    };
    return axis(box.min.x, box.max.x, frame.x) && axis(box.min.y, box.max.y, frame.y);
}

cl::Paths to_clip_paths(const ClipPaths& paths, const Frame& frame) {
    cl::Paths result;
    result.reserve(paths.size());
    for (const auto& path : paths) {
        cl::Path clip_path;
        clip_path.reserve(path.size());
        for (const auto& p : path)
            clip_path.emplace_back(static_cast<cl::cInt>(p.x - frame.x), static_cast<cl::cInt>(p.y - frame.y));
        result.push_back(std::move(clip_path));
    }
    return result;
}

Ring from_clip_path(const cl::Path& path, const Frame& frame, bool& overflow) {
    Ring ring;
    ring.reserve(path.size());
    for (const auto& p : path)
        ring.push_back({clamp_to_int64(Int128(p.X) + frame.x, overflow), clamp_to_int64(Int128(p.Y) + frame.y, overflow)});
    return ring;
}

void polygons_from_poly_path(const cl::PolyNode& node, const Frame& frame, const GeometryContext& context,
                             std::vector<Polygon>& output,
                             bool& overflow) {
    Ring outer = from_clip_path(node.Contour, frame, overflow);
    std::vector<Ring> holes;
    holes.reserve(node.Childs.size());
    for (const cl::PolyNode* hole : node.Childs) {
        holes.push_back(from_clip_path(hole->Contour, frame, overflow));
        for (const cl::PolyNode* island : hole->Childs)
            polygons_from_poly_path(*island, frame, context, output, overflow);
    }
    output.emplace_back(std::move(outer), std::move(holes), context);
}

// Islands inside holes come before the polygon that surrounds them.
bool polygons_from_poly_tree(const cl::PolyTree& tree, const Frame& frame, const GeometryContext& context,
                             std::vector<Polygon>& output) {
    bool overflow = false;
    for (const cl::PolyNode* node : tree.Childs) polygons_from_poly_path(*node, frame, context, output, overflow);
    return !overflow;
}

// Vertices that round joins add to an offset by `delta` (the engine's rule for the arc steps), plus one
// per input vertex: an upper bound, so that outlines beyond MAX_OUTLINE_POINTS are refused up front.
double round_offset_vertex_count(std::span<const PolygonRings> polygons, double delta, double arc_tolerance) {
    const double d = std::fabs(delta);
    if (d == 0.0) return 0.0;
    const double y = arc_tolerance <= 0.0 ? 0.25 : std::min(arc_tolerance, d * 0.25);
    double steps = PI / std::acos(1.0 - y / d);
    if (!(steps <= d * PI)) steps = d * PI;
    double turning = 0.0, count = 0.0;
    for (const auto& polygon : polygons)
        for (std::size_t r = 0, rings = polygon.ring_count(); r < rings; r++) {
            const auto path = polygon.ring(r);
            const std::size_t n = path.size();
            count += double(n);
            for (std::size_t i = 0; i < n; i++) {
                const IntPoint& a = path[(i + n - 1) % n];
                const IntPoint& b = path[i];
                const IntPoint& c = path[(i + 1) % n];
                const double ux = double(Int128(b.x) - a.x), uy = double(Int128(b.y) - a.y);
                const double vx = double(Int128(c.x) - b.x), vy = double(Int128(c.y) - b.y);
                turning += std::fabs(std::atan2(ux * vy - uy * vx, ux * vx + uy * vy));
            }
        }
    return count + steps / TWO_PI * turning;
}

void report(ErrorHandler& error, const char* what, const char* detail) {
    error.set_error(std::string(what) + " failed: " + detail + ".");
}

// Appends a ring of the clipping engine to a polygon list.
void append_clip_ring(const cl::Path& path, const Frame& frame, PolygonList& output, bool& overflow) {
    for (const auto& p : path)
        output.points.push_back({clamp_to_int64(Int128(p.X) + frame.x, overflow), clamp_to_int64(Int128(p.Y) + frame.y, overflow)});
    output.ring_ends.push_back(output.points.size());
}

// The pieces of one offset polygon as polygons with holes; an island inside a hole comes before the
// polygon around it.
void pieces_from_poly_path(const cl::PolyNode& node, const Frame& frame, PolygonList& output, bool& overflow) {
    for (const cl::PolyNode* hole : node.Childs)
        for (const cl::PolyNode* island : hole->Childs) pieces_from_poly_path(*island, frame, output, overflow);
    append_clip_ring(node.Contour, frame, output, overflow);
    for (const cl::PolyNode* hole : node.Childs) append_clip_ring(hole->Contour, frame, output, overflow);
    output.polygon_ends.push_back(output.ring_ends.size());
}

// First failure of a parallel pass.
class Failure {
public:
    void set(const char* detail) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_) detail_ = detail;
        failed_ = true;
    }
    bool failed() const { return failed_; }
    const std::string& detail() const { return detail_; }

private:
    std::mutex mutex_;
    std::atomic<bool> failed_{false};
    std::string detail_;
};

// Unit directions of the arc steps of round joins, sampled once for a radius: entry i is the rotation by
// i steps (clockwise when shrinking). Every vertex reads its arc from the table, turned to the normal it
// starts from, so the error does not build up along an arc as with step-by-step rotation. The step rule
// (steps per radian from the arc tolerance) is the clipping engine's.
class ArcTable {
public:
    ArcTable(double delta, double arc_tolerance) {
        const double d = std::fabs(delta);
        const double y = arc_tolerance <= 0.0 ? 0.25 : std::min(arc_tolerance, d * 0.25);
        double steps = PI / std::acos(1.0 - y / d);
        if (steps > d * PI) steps = d * PI;
        steps_per_radian_ = steps / TWO_PI;
        step_ = TWO_PI / steps;
        sign_ = delta < 0.0 ? -1.0 : 1.0;
        // Joins turn by at most pi: no arc has more steps than half a turn. A finer arc than the table
        // holds computes its steps directly, with the same values.
        const double half_turn = std::floor(steps / 2.0 + 1.5);
        const std::size_t count = half_turn < double(MAX_TABLE) ? std::size_t(half_turn) : MAX_TABLE;
        turns_.reserve(count);
        for (std::size_t i = 0; i < count; i++) turns_.push_back(compute(i));
    }
    // Steps of an arc that turns by `angle` radians; at least one.
    std::size_t steps(double angle) const {
        return std::max(std::size_t(1), std::size_t(steps_per_radian_ * std::fabs(angle) + 0.5));
    }
    // (cos, sin) of i steps.
    std::pair<double, double> turn(std::size_t i) const { return i < turns_.size() ? turns_[i] : compute(i); }

private:
    static constexpr std::size_t MAX_TABLE = std::size_t(1) << 16;
    std::pair<double, double> compute(std::size_t i) const {
        return {std::cos(double(i) * step_), sign_ * std::sin(double(i) * step_)};
    }
    double steps_per_radian_ = 0.0, step_ = 0.0, sign_ = 1.0;
    std::vector<std::pair<double, double>> turns_;
};

struct Normal {
    double x = 0.0, y = 0.0;
};

// The engine's rounding of an offset coordinate (half away from zero).
cl::cInt round_away(double value) { return static_cast<cl::cInt>(value < 0 ? value - 0.5 : value + 0.5); }

// The offset ring of one closed path with round joins, as the clipping engine's offsetter builds it (same
// normals, same joins; a vertex where the path turns by less than a unit keeps the normal of the edge
// before), with the arcs read from the table.
void round_offset_path(const cl::Path& path, double delta, const ArcTable& arcs, std::vector<Normal>& normals,
                       cl::Path& out) {
    const std::size_t n = path.size();
    normals.resize(n);
    for (std::size_t j = 0; j < n; j++) {
        const cl::IntPoint& a = path[j];
        const cl::IntPoint& b = path[j + 1 == n ? 0 : j + 1];
        if (a == b) {
            normals[j] = {};
            continue;
        }
        double dx = double(b.X - a.X), dy = double(b.Y - a.Y);
        const double f = 1.0 / std::sqrt(dx * dx + dy * dy);
        dx *= f;
        dy *= f;
        normals[j] = {dy, -dx};
    }
    out.clear();
    auto push = [&](const cl::IntPoint& p, double x, double y) {
        out.emplace_back(round_away(double(p.X) + x * delta), round_away(double(p.Y) + y * delta));
    };
    std::size_t k = n - 1;
    for (std::size_t j = 0; j < n; j++) {
        const cl::IntPoint& p = path[j];
        const Normal& nk = normals[k];
        const Normal& nj = normals[j];
        double sin_a = nk.x * nj.y - nj.x * nk.y;
        const double cos_a = nk.x * nj.x + nj.y * nk.y;
        if (std::fabs(sin_a * delta) < 1.0) {
            if (cos_a > 0) {
                push(p, nk.x, nk.y);
                continue;
            }
        } else if (sin_a > 1.0) {
            sin_a = 1.0;
        } else if (sin_a < -1.0) {
            sin_a = -1.0;
        }
        if (sin_a * delta < 0) {
            push(p, nk.x, nk.y);
            out.push_back(p);
            push(p, nj.x, nj.y);
        } else {
            const std::size_t steps = arcs.steps(std::atan2(sin_a, nk.x * nj.x + nk.y * nj.y));
            for (std::size_t i = 0; i < steps; i++) {
                const auto [c, s] = arcs.turn(i);
                push(p, nk.x * c - s * nk.y, nk.x * s + nk.y * c);
            }
            push(p, nj.x, nj.y);
        }
        k = j;
    }
}

// Offsets one polygon's rings with round joins and cleans the rings up as the engine's offsetter does:
// closing and repeated points dropped, rings of fewer than three points skipped, all rings reversed when
// the one with the lowest point turns clockwise, and the offset rings united by positive (growing) or
// negative (shrinking, inside a frame) winding. The pieces go to `output` as polygons with holes.
void round_offset_rings(const cl::Paths& paths, double delta, const ArcTable& arcs, const Frame& frame,
                        PolygonList& output, bool& overflow) {
    cl::Paths rings;
    rings.reserve(paths.size());
    std::size_t lowest_ring = 0, lowest_point = 0;
    bool any = false;
    for (const cl::Path& path : paths) {
        std::size_t high = path.size();
        if (high == 0) continue;
        high--;
        while (high > 0 && path[0] == path[high]) high--;
        cl::Path ring;
        ring.reserve(high + 1);
        ring.push_back(path[0]);
        std::size_t k = 0;
        for (std::size_t i = 1; i <= high; i++)
            if (ring.back() != path[i]) {
                ring.push_back(path[i]);
                if (path[i].Y > ring[k].Y || (path[i].Y == ring[k].Y && path[i].X < ring[k].X)) k = ring.size() - 1;
            }
        if (ring.size() < 3) continue;
        if (!any || ring[k].Y > rings[lowest_ring][lowest_point].Y ||
            (ring[k].Y == rings[lowest_ring][lowest_point].Y && ring[k].X < rings[lowest_ring][lowest_point].X)) {
            lowest_ring = rings.size();
            lowest_point = k;
        }
        any = true;
        rings.push_back(std::move(ring));
    }
    if (rings.empty()) return;
    if (!cl::Orientation(rings[lowest_ring]))
        for (cl::Path& ring : rings) std::reverse(ring.begin(), ring.end());
    cl::Paths offset(rings.size());
    std::vector<Normal> normals;
    for (std::size_t r = 0; r < rings.size(); r++) round_offset_path(rings[r], delta, arcs, normals, offset[r]);
    cl::Clipper clipper;
    clipper.AddPaths(offset, cl::ptSubject, true);
    cl::PolyTree tree;
    if (delta > 0) {
        clipper.Execute(cl::ctUnion, tree, cl::pftPositive, cl::pftPositive);
        for (const cl::PolyNode* node : tree.Childs) pieces_from_poly_path(*node, frame, output, overflow);
        return;
    }
    const cl::IntRect r = clipper.GetBounds();
    clipper.AddPath({{r.left - 10, r.bottom + 10}, {r.right + 10, r.bottom + 10}, {r.right + 10, r.top - 10},
                     {r.left - 10, r.top - 10}},
                    cl::ptSubject, true);
    clipper.ReverseSolution(true);
    clipper.Execute(cl::ctUnion, tree, cl::pftNegative, cl::pftNegative);
    // The pieces are the holes of the frame.
    if (tree.Childs.size() == 1)
        for (const cl::PolyNode* node : tree.Childs[0]->Childs) pieces_from_poly_path(*node, frame, output, overflow);
}

// Offsets one polygon (outer ring and holes together) by delta; round joins read their arcs from `arcs`.
void offset_one(const PolygonRings& polygon, double delta, cl::JoinType join, double arc_tolerance,
                const ArcTable* arcs, PolygonList& output, Failure& failure) {
    const std::size_t points = output.points.size(), rings = output.ring_ends.size(),
                      polygons = output.polygon_ends.size();
    auto drop = [&] {
        output.points.resize(points);
        output.ring_ends.resize(rings);
        output.polygon_ends.resize(polygons);
    };
    ClipPaths paths;
    for (std::size_t r = 0, count = polygon.ring_count(); r < count; r++) {
        const auto ring = polygon.ring(r);
        paths.emplace_back(ring.begin(), ring.end());
    }
    Frame frame;
    if (!clip_frame(paths, delta, frame)) {
        failure.set("coordinates out of range");
        return;
    }
    try {
        if (arcs) {
            bool overflow = false;
            round_offset_rings(to_clip_paths(paths, frame), delta, *arcs, frame, output, overflow);
            if (overflow) {
                drop();
                failure.set("coordinates out of range");
            }
            return;
        }
        cl::ClipperOffset offsetter(MITER_LIMIT, arc_tolerance);
        offsetter.AddPaths(to_clip_paths(paths, frame), join, cl::etClosedPolygon);
        cl::PolyTree tree;
        offsetter.Execute(tree, delta);
        bool overflow = false;
        for (const cl::PolyNode* node : tree.Childs) pieces_from_poly_path(*node, frame, output, overflow);
        if (overflow) {
            drop();
            failure.set("coordinates out of range");
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        drop();
        failure.set(e.what());
    }
}

// Offsets every polygon on its own, in parallel; the pieces come in input order (one list per chunk of
// the input) and may overlap.
bool offset_each(std::span<const PolygonRings> input, double delta, cl::JoinType join, double arc_tolerance,
                 const GeometryContext& context, std::vector<PolygonList>& pieces, const char* what,
                 ErrorHandler& error) {
    constexpr std::size_t CHUNK = 64;
    const std::size_t chunks = (input.size() + CHUNK - 1) / CHUNK;
    std::vector<PolygonList> outputs(chunks);
    Failure failure;
    std::optional<ArcTable> arcs;
    if (join == cl::jtRound) arcs.emplace(delta, arc_tolerance);
    // Small inputs stay on the calling thread: starting threads would cost more.
    parallel_for(chunks, input.size() < 4096 ? 1 : context.threads, [&](std::size_t c) {
        for (std::size_t i = c * CHUNK; i < std::min(input.size(), (c + 1) * CHUNK) && !failure.failed(); i++)
            offset_one(input[i], delta, join, arc_tolerance, arcs ? &*arcs : nullptr, outputs[c], failure);
    });
    pieces.clear();
    if (failure.failed()) {
        report(error, what, failure.detail().c_str());
        return false;
    }
    pieces = std::move(outputs);
    return true;
}

// Offsets in steps. The first step acts on each input polygon on its own; a growing step acts on each
// piece and the pieces are united after it; a shrinking step acts on the union of what came before.
// The result is the union of the last pieces through the boolean engine, on the grid and valid.
std::vector<std::shared_ptr<Polygon>> offset_steps(std::span<const PolygonRings> input, std::initializer_list<double> deltas,
                                  cl::JoinType join, double arc_tolerance, const GeometryContext& context,
                                  const char* what, ErrorHandler& error) {
    std::vector<PolygonList> pieces;
    std::vector<Polygon> merged;
    std::vector<PolygonRings> current(input.begin(), input.end());
    bool disjoint = false, first = true;
    for (const double delta : deltas) {
        if (delta < 0 && !first && !disjoint) {
            merged = polygon_set_boolean(current, {}, BooleanOperation::Union, context, error);
            if (!error.ok()) return {};
            pieces.clear();
            current = rings_of(merged);
        }
        std::vector<PolygonList> next;
        if (!offset_each(current, delta, join, arc_tolerance, context, next, what, error)) return {};
        disjoint = delta < 0 && !first;
        first = false;
        merged.clear();
        pieces = std::move(next);
        current = rings_of(pieces);
    }
    return shared_polygon_set_boolean(current, {}, BooleanOperation::Union, context, error, true);
}

std::vector<std::shared_ptr<Polygon>> offset_rings(std::span<const PolygonRings> input, int64_t distance, bool round_joins,
                                                   const GeometryContext& context, ErrorHandler& error) {
    if (distance == 0) return shared_polygon_set_boolean(input, {}, BooleanOperation::Union, context, error);
    const double d = double(distance);
    if (round_joins && round_offset_vertex_count(input, d, double(context.tolerance)) > double(MAX_OUTLINE_POINTS)) {
        report_outline_limit(error);
        return {};
    }
    const cl::JoinType join = round_joins ? cl::jtRound : cl::jtMiter;
    if (distance > 0) return offset_steps(input, {d}, join, double(context.tolerance), context, "Polygon offset", error);
    // Shrinking acts on the union of the input.
    const std::vector<Polygon> merged = polygon_set_boolean(input, {}, BooleanOperation::Union, context, error);
    if (!error.ok()) return {};
    const auto rings = rings_of(merged);
    std::vector<PolygonList> pieces;
    if (!offset_each(rings, d, join, double(context.tolerance), context, pieces, "Polygon offset", error)) return {};
    return shared_polygon_set_boolean(rings_of(pieces), {}, BooleanOperation::Union, context, error, true);
}

std::vector<std::shared_ptr<Polygon>> heal_rings(std::span<const PolygonRings> input, int64_t feature_size,
                                                 const GeometryContext& context, ErrorHandler& error) {
    const double s = double(feature_size);
    return offset_steps(input, {s * -0.5, s, s * -0.5}, cl::jtMiter, 0.0, context, "Polygon healing", error);
}

// Moves shared polygons (held nowhere else) into plain ones, freeing them as it goes.
std::vector<Polygon> unshare(std::vector<std::shared_ptr<Polygon>>&& polygons) {
    std::vector<Polygon> result;
    result.reserve(polygons.size());
    for (auto& polygon : polygons) {
        result.push_back(std::move(*polygon));
        polygon.reset();
    }
    std::vector<std::shared_ptr<Polygon>>().swap(polygons);
    return result;
}

}  // namespace

std::vector<Polygon> merge_polygons(const std::vector<Polygon>& polygons, const GeometryContext& context, ErrorHandler& error) {
    std::vector<Polygon> result;
    const ClipPaths paths = polygons_to_paths(polygons);
    Frame frame;
    if (!clip_frame(paths, 0.0, frame)) {
        report(error, "Polygon merging", "coordinates out of range");
        return result;
    }
    try {
        cl::Clipper clipper;
        clipper.PreserveCollinear(true);
        clipper.AddPaths(to_clip_paths(paths, frame), cl::ptSubject, true);
        cl::PolyTree tree;
        if (!clipper.Execute(cl::ctUnion, tree, cl::pftEvenOdd, cl::pftEvenOdd)) {
            report(error, "Polygon merging", "the clipping engine reported an error");
            return result;
        }
        if (!polygons_from_poly_tree(tree, frame, context, result)) {
            result.clear();
            report(error, "Polygon merging", "coordinates out of range");
        }
    } catch (const std::exception& e) {
        result.clear();
        report(error, "Polygon merging", e.what());
    }
    return result;
}

std::vector<Polygon> offset_polygons(const std::vector<Polygon>& polygons, int64_t distance, bool round_joins,
                                     const GeometryContext& context, ErrorHandler& error) {
    return unshare(offset_rings(rings_of(polygons), distance, round_joins, context, error));
}

std::vector<Polygon> offset_shared_polygons(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t distance,
                                            bool round_joins, const GeometryContext& context, ErrorHandler& error) {
    return unshare(offset_rings(rings_of(polygons), distance, round_joins, context, error));
}

std::vector<Polygon> heal_polygons(const std::vector<Polygon>& polygons, int64_t feature_size, const GeometryContext& context,
                                   ErrorHandler& error) {
    return unshare(heal_rings(rings_of(polygons), feature_size, context, error));
}

std::vector<Polygon> heal_shared_polygons(const std::vector<std::shared_ptr<Polygon>>& polygons,
                                          int64_t feature_size, const GeometryContext& context, ErrorHandler& error) {
    return unshare(heal_rings(rings_of(polygons), feature_size, context, error));
}

std::vector<std::shared_ptr<Polygon>> offset_polygon_list(const PolygonList& polygons, int64_t distance, bool round_joins,
                                                          const BoxSides& trim, const GeometryContext& context,
                                                          ErrorHandler& error) {
    std::vector<std::shared_ptr<Polygon>> result = offset_rings(rings_of(polygons), distance, round_joins, context, error);
    if (!error.ok() || distance <= 0 || !trim.any() || result.empty()) return result;
    return share_polygons(trim_offset(unshare(std::move(result)), distance, trim, context, error));
}

std::vector<std::shared_ptr<Polygon>> heal_polygon_list(const PolygonList& polygons, int64_t feature_size,
                                                        const GeometryContext& context, ErrorHandler& error) {
    if (feature_size == 0) return shared_polygon_set_boolean(rings_of(polygons), {}, BooleanOperation::Union, context, error);
    return heal_rings(rings_of(polygons), feature_size, context, error);
}

}  // namespace lumo
