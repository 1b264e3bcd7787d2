// Merging, offsetting and healing on the clipping engine.

#include <cmath>
#include <exception>

#include <polyclipping/clipper.hpp>

#include "geometry/boolean.h"
#include "geometry/exact.h"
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
double round_offset_vertex_count(const ClipPaths& paths, double delta, double arc_tolerance) {
    constexpr double pi = 3.141592653589793238;
    const double d = std::fabs(delta);
    if (d == 0.0) return 0.0;
    const double y = arc_tolerance <= 0.0 ? 0.25 : std::min(arc_tolerance, d * 0.25);
    double steps = pi / std::acos(1.0 - y / d);
    if (!(steps <= d * pi)) steps = d * pi;
    double turning = 0.0, count = 0.0;
    for (const auto& path : paths) {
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

std::vector<Polygon> offset_paths(const ClipPaths& paths, int64_t distance, bool round_joins, const GeometryContext& context, ErrorHandler& error) {
    std::vector<Polygon> result;
    Frame frame;
    if (!clip_frame(paths, double(distance), frame)) {
        report(error, "Polygon offset", "coordinates out of range");
        return result;
    }
    if (round_joins &&
        round_offset_vertex_count(paths, double(distance), double(context.tolerance)) > double(MAX_OUTLINE_POINTS)) {
        report_outline_limit(error);
        return result;
    }
    try {
        cl::ClipperOffset offsetter(MITER_LIMIT, double(context.tolerance));
        if (!paths.empty())
            offsetter.AddPaths(to_clip_paths(paths, frame), round_joins ? cl::jtRound : cl::jtMiter, cl::etClosedPolygon);
        cl::PolyTree tree;
        offsetter.Execute(tree, double(distance));
        if (!polygons_from_poly_tree(tree, frame, context, result)) {
            result.clear();
            report(error, "Polygon offset", "coordinates out of range");
        }
    } catch (const std::exception& e) {
        result.clear();
        report(error, "Polygon offset", e.what());
    }
    return result;
}

// Distance 0 gives the union; shrinking acts on the union of the input.
std::vector<Polygon> offset_merged(const std::vector<BooleanPolygon>& input, int64_t distance, bool round_joins,
                                   const GeometryContext& context, ErrorHandler& error) {
    if (distance == 0) return polygon_boolean(input, {}, BooleanOperation::Union, context, error);
    ErrorHandler union_error;
    const std::vector<Polygon> merged = polygon_boolean(input, {}, BooleanOperation::Union, context, union_error);
    if (union_error.level >= 2) {
        error.set_error(union_error.message);
        return {};
    }
    return offset_paths(polygons_to_paths(merged), distance, round_joins, context, error);
}

std::vector<Polygon> heal_paths(const ClipPaths& input_paths, int64_t feature_size, const GeometryContext& context, ErrorHandler& error) {
    std::vector<Polygon> result;
    const double s = double(feature_size);
    Frame frame;
    if (!clip_frame(input_paths, s, frame)) {
        report(error, "Polygon healing", "coordinates out of range");
        return result;
    }
    try {
        cl::ClipperOffset offsetter(MITER_LIMIT, 0.0);
        cl::Paths paths = to_clip_paths(input_paths, frame);
        if (!paths.empty()) offsetter.AddPaths(paths, cl::jtMiter, cl::etClosedPolygon);
        paths.clear();
        offsetter.Execute(paths, s * -0.5);
        offsetter.Clear();
        if (!paths.empty()) offsetter.AddPaths(paths, cl::jtMiter, cl::etClosedPolygon);
        paths.clear();
        offsetter.Execute(paths, s);
        offsetter.Clear();
        if (!paths.empty()) offsetter.AddPaths(paths, cl::jtMiter, cl::etClosedPolygon);
        cl::PolyTree tree;
        offsetter.Execute(tree, s * -0.5);
        if (!polygons_from_poly_tree(tree, frame, context, result)) {
            result.clear();
            report(error, "Polygon healing", "coordinates out of range");
        }
    } catch (const std::exception& e) {
        result.clear();
        report(error, "Polygon healing", e.what());
    }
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
    if (distance > 0) return offset_paths(polygons_to_paths(polygons), distance, round_joins, context, error);
    return offset_merged(make_boolean_polygons(polygons), distance, round_joins, context, error);
}

std::vector<Polygon> offset_shared_polygons(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t distance,
                                            bool round_joins, const GeometryContext& context, ErrorHandler& error) {
    if (distance > 0) return offset_paths(shared_polygons_to_paths(polygons), distance, round_joins, context, error);
    return offset_merged(make_boolean_polygons_shared(polygons), distance, round_joins, context, error);
}

std::vector<Polygon> heal_polygons(const std::vector<Polygon>& polygons, int64_t feature_size, const GeometryContext& context, ErrorHandler& error) {
    return heal_paths(polygons_to_paths(polygons), feature_size, context, error);
}

std::vector<Polygon> heal_shared_polygons(const std::vector<std::shared_ptr<Polygon>>& polygons,
                                          int64_t feature_size, const GeometryContext& context, ErrorHandler& error) {
    return heal_paths(shared_polygons_to_paths(polygons), feature_size, context, error);
}

}  // namespace lumo
