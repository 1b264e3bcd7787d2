// Merging, offsetting and healing on the clipping engine. Offsets act on one polygon at a time (in
// parallel) and their pieces are united by the partitioned boolean engine.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <span>

#include <polyclipping/clipper.hpp>

#include "geometry/boolean.h"
#include "base/parallel.h"
#include "geometry/exact.h"
#include "geometry/polygon_sets.h"
#include "geometry/transform.h"

namespace lumo {

namespace {

namespace cl = ClipperLib;

constexpr double MITER_LIMIT = 5.0;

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
    constexpr double pi = 3.141592653589793238;
    const double d = std::fabs(delta);
    if (d == 0.0) return 0.0;
    const double y = arc_tolerance <= 0.0 ? 0.25 : std::min(arc_tolerance, d * 0.25);
    double steps = pi / std::acos(1.0 - y / d);
    if (!(steps <= d * pi)) steps = d * pi;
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
    return count + steps / (2.0 * pi) * turning;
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

// Offsets one polygon (outer ring and holes together) by delta.
void offset_one(const PolygonRings& polygon, double delta, cl::JoinType join, double arc_tolerance,
                PolygonList& output, Failure& failure) {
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
    // Small inputs stay on the calling thread: starting threads would cost more.
    parallel_for(chunks, input.size() < 4096 ? 1 : context.threads, [&](std::size_t c) {
        for (std::size_t i = c * CHUNK; i < std::min(input.size(), (c + 1) * CHUNK) && !failure.failed(); i++)
            offset_one(input[i], delta, join, arc_tolerance, outputs[c], failure);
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
