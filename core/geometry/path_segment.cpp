// Polyline sections: evaluation per segment, corner joins and sampling.

#include <algorithm>
#include <cmath>
#include <locale>
#include <numbers>
#include <sstream>

#include "base/number_format.h"
#include "geometry/path_sampler.h"
#include "geometry/transform.h"

namespace lumo {

using namespace path_detail;

namespace {

// Parameter steps along two segments (local parameters) that bring their lines from pa and pb to the
// crossing of their tangents ga and gb; false when a tangent vanishes.
bool tangent_steps(const IntPoint& pa, const IntPoint& pb, const DoublePoint& ga, const DoublePoint& gb, double& h,
                   double& k) {
    // Both tests are negated comparisons so that a NaN length is refused along with a vanishing
    // one.
    const double la = norm(ga), lb = norm(gb);
    if (!(la >= 1e-16) || !(lb >= 1e-16)) return false;
    const DoublePoint t1 = ga * (1.0 / la), t2 = gb * (1.0 / lb);
    // Solves pa + t1 * h = pb + t2 * k by crossing both sides with t2, then with t1. For pa = (10,
    // 2), pb = (8, 0), ga = (10, 0) and gb = (0, 10), c is 1, h is -2 and k is 2. Dividing these
    // lengths by la and lb below gives parameter steps of -0.2 and 0.2, and both lines meet at (8,
    // 2).
    const double c = cross(t1, t2);
    h = 0.0;
    k = 0.0;
    // Parallel tangents have no single crossing. The steps then stay 0 and the result is still
    // true, so a path with constant profiles that doubles straight back keeps p = 1 and q = 0 at
    // that joint.
    if (std::fabs(c) >= 1e-16) {
        const DoublePoint ab = difference(pb, pa);
        h = cross(ab, t2) / c;
        k = cross(ab, t1) / c;
    }
    h /= la;
    k /= lb;
    return true;
}

// Grid points of the line (wf, of) of a polyline section with constant profiles: the arithmetic of
// evaluate_segment with the profile values fixed (derivatives 0), so the points are the same, with the
// direction and normal of the last two segments kept.
struct FlatSegments {
    // Held by reference: the vector must outlive this object and stay unchanged, because cached
    // segments are not checked against it again.
    const std::vector<IntPoint>& vertices;
    double offset_term;  // of * offset
    double width_term;   // wf * width
    double slope_term;   // wf * (width derivative 0) / size
    Snapper snap;
    struct Segment {
        std::size_t index = SIZE_MAX;
        DoublePoint a{}, b{}, g{}, n{}, gw{};
    };
    // A joint asks for segments j - 1 and j, the next one for j and j + 1. Two entries replaced in
    // turn are therefore enough to compute a segment once while consecutive joints go forward.
    Segment cache[2];
    unsigned next = 0;

    FlatSegments(const std::vector<IntPoint>& points, double size, double wf, double of, double width,
                 double offset, int64_t step)
        : vertices(points), offset_term(of * offset), width_term(wf * width), slope_term(wf * 0.0 / size),
          snap(step) {}

    // The reference points into the cache and a later miss may overwrite it, so use it before
    // asking for another segment.
    const Segment& segment(std::size_t index) {
        if (cache[0].index == index) return cache[0];
        if (cache[1].index == index) return cache[1];
        Segment& e = cache[next++ & 1];
        e.index = index;
        e.a = {double(vertices[index].x), double(vertices[index].y)};
        e.b = {double(vertices[index + 1].x), double(vertices[index + 1].y)};
        e.g = e.b - e.a;
        const double length = norm(e.g);
        e.n = {-e.g.y, e.g.x};
        if (length >= 1e-16) e.n = {e.n.x / length, e.n.y / length};
        e.gw = e.g + e.n * slope_term;
        return e;
    }

    IntPoint point(std::size_t index, double local, DoublePoint& gradient) {
        const Segment& e = segment(index);
        const double s = std::clamp(local, 0.0, 1.0);
        const double excess = local - s;
        // The terms are added in the same order as in evaluate_segment; another order could round
        // differently and snap to a neighbouring grid point.
        const DoublePoint position = e.a * (1.0 - s) + e.b * s + e.n * offset_term + e.n * width_term + e.gw * excess;
        gradient = e.gw;
        return snap(position);
    }
};

}  // namespace

// The base is initialized before the members, so it can still read the size of points before
// vertices takes them over. One unit of parameter covers one segment: four points give a size of
// 3.
SegmentPathSection::SegmentPathSection(std::vector<IntPoint> points, double join_limit, bool round, uint32_t evals,
                                       uint32_t evals_limit, std::shared_ptr<PathInterpolator> width_profile,
                                       std::shared_ptr<PathInterpolator> offset_profile)
    : PathSection(SegmentSectionKind, double(points.size()) - 1.0, uint32_t(points.size()), evals_limit,
                  std::move(width_profile), std::move(offset_profile)),
      vertices(std::move(points)), bevel_join_limit(join_limit), round_joins(round) {
    // The argument can raise the minimum left by the base, not lower it.
    min_evals = std::max(min_evals, evals);
}

std::shared_ptr<PathSection> SegmentPathSection::clone() const {
    // Passing 0 evaluations keeps the constructor from raising the minimum; min_evals and size are
    // then copied, replacing the values derived from the vertex count.
    auto copy = std::make_shared<SegmentPathSection>(vertices, bevel_join_limit, round_joins, 0, max_evals,
                                                     width->clone(), offset->clone());
    copy->min_evals = min_evals;
    copy->size = size;
    return copy;
}

void SegmentPathSection::transform(const IntPoint& translation, double rotation, double magnification,
                                   bool x_reflection, const GeometryContext& context, ErrorHandler& error) {
    // The points go to a separate vector first, so a transformation that leaves the coordinate
    // range keeps the section as it was.
    std::vector<IntPoint> result;
    if (!transform_points_checked(vertices, result, translation, rotation, magnification, x_reflection)) {
        error.set_error("Transformed path coordinates are out of range.");
        return;
    }
    vertices = std::move(result);
}

std::string SegmentPathSection::print() const {
    std::ostringstream out;
    // The classic locale fixes the decimal point and leaves out digit grouping, whatever the
    // global locale is.
    out.imbue(std::locale::classic());
    out << "SegmentPathSection(";
    print_points(out, vertices);
    out << ", " << bevel_join_limit << ", " << (round_joins ? 1 : 0);
    return out.str() + print_tail();
}

// Splits a path parameter into a segment and a position on it. Values outside the range stay on
// the end segments with local below 0 or above 1. With four vertices and size 3, t = 1.25 gives
// segment 1 and 0.25, t = 3 gives segment 2 and 1, and t = 3.5 gives segment 2 and 1.5.
std::size_t SegmentPathSection::segment_index(double t, double& local) const {
    std::size_t index = 0;
    const std::size_t last = vertices.size() >= 2 ? vertices.size() - 2 : 0;
    // Negative and NaN values must be caught before the cast below, whose result would be
    // undefined for NaN or for values of -1 and less. A NaN still reaches the caller through
    // local.
    if (t < 0.0 || std::isnan(t))
        index = 0;
    else if (t >= size)
        index = last;
    else
        index = std::min(static_cast<std::size_t>(t), last);
    local = t - double(index);
    return index;
}

void SegmentPathSection::spine(double t, DoublePoint& position, DoublePoint& gradient, ErrorHandler& error) const {
    double local = 0.0;
    const std::size_t i = segment_index(t, local);
    const double s = std::clamp(local, 0.0, 1.0);
    const DoublePoint a{double(vertices[i].x), double(vertices[i].y)};
    const DoublePoint b{double(vertices[i + 1].x), double(vertices[i + 1].y)};
    gradient = b - a;
    // Weighting both ends gives exactly a at s = 0 and b at s = 1; the last term continues the
    // segment in a straight line when local lies outside [0, 1].
    position = a * (1.0 - s) + b * s + gradient * (local - s);
}

// A factor of 0 takes its profile out of the line, so a varying profile matters only under a
// nonzero factor. The value itself is discarded.
bool SegmentPathSection::line_bends(double wf, double of) const {
    double value = 0.0;
    return (wf != 0.0 && !width->constant_value(value)) || (of != 0.0 && !offset->constant_value(value));
}

void SegmentPathSection::evaluate_segment(std::size_t index, double local, double wf, double of,
                                          DoublePoint& position, DoublePoint& gradient, double& width_value,
                                          double& offset_value, double* curvature, ErrorHandler& error) const {
    const double s = std::clamp(local, 0.0, 1.0);
    // Zero inside the segment. With local = 1.2, s is 1 and excess 0.2, so the point lies 0.2 * gw
    // past the displaced end. Joins depend on this extension, as the crossing of two outer edges
    // lies beyond both segments.
    const double excess = local - s;
    const DoublePoint a{double(vertices[index].x), double(vertices[index].y)};
    const DoublePoint b{double(vertices[index + 1].x), double(vertices[index + 1].y)};
    const DoublePoint g = b - a;
    // The profiles run over the whole section from 0 to 1. Using s instead of local holds their
    // end values on the extensions.
    const double u = (double(index) + s) / size;
    double w = 0.0, dw = 0.0, o = 0.0, dof = 0.0;
    width->evaluate(u, w, dw, error);
    offset->evaluate(u, o, dof, error);
    if (!error.ok()) return;
    const double length = norm(g);
    DoublePoint n{-g.y, g.x};
    // Vertices are integers, so a tiny length means coinciding ones. The normal then stays a zero
    // vector, and neither width nor offset moves the point.
    if (length >= 1e-16) n = {n.x / length, n.y / length};
    // dw is a derivative by u; dividing by size turns it into one by the segment parameter, the
    // unit of g.
    const DoublePoint gw = g + n * (wf * dw / size);
    position = a * (1.0 - s) + b * s + n * (of * o) + n * (wf * w) + gw * excess;
    gradient = gw;
    width_value = w;
    offset_value = o;
    if (curvature) {
        *curvature = 0.0;
        if (!line_bends(wf, of)) return;
        // Curvature comes from the difference of two gradients close to s. The samples are clamped
        // to the segment, making the difference one-sided at its ends: with size 3 and s = 0 they
        // lie at 0 and 0.000003, and the division uses that real distance.
        const double h = std::clamp(size * 1e-6, 0.0, 1.0);
        const double t1 = std::max(s - h, 0.0), t2 = std::min(s + h, 1.0);
        DoublePoint p1, g1, p2, g2;
        double ignored_w, ignored_o;
        // The nested calls pass no curvature pointer, which ends the recursion after one level.
        evaluate_segment(index, t1, wf, of, p1, g1, ignored_w, ignored_o, nullptr, error);
        evaluate_segment(index, t2, wf, of, p2, g2, ignored_w, ignored_o, nullptr, error);
        if (!error.ok()) return;
        const DoublePoint d = (g2 - g1) * (1.0 / (t2 - t1));
        const double gl = norm(gw);
        *curvature = gl > 1e-16 ? cross(gw, d) / (gl * gl * gl) : 0.0;
    }
}

void SegmentPathSection::evaluate(double t, double wf, double of, DoublePoint& position, DoublePoint& gradient,
                                  double& width_value, double& offset_value, double* curvature,
                                  ErrorHandler& error) const {
    double local = 0.0;
    const std::size_t i = segment_index(t, local);
    evaluate_segment(i, local, wf, of, position, gradient, width_value, offset_value, curvature, error);
}

void SegmentPathSection::grid_point(double t, double wf, double of, IntPoint& point,
                                    DoublePoint& gradient, double& width_value, double& offset_value,
                                    double* curvature, const GeometryContext& context, ErrorHandler& error) const {
    DoublePoint position;
    evaluate(t, wf, of, position, gradient, width_value, offset_value, curvature, error);
    if (!error.ok()) return;
    // Lines without a width part snap to half the grid, edges to the full grid. segment_grid_point
    // and the evaluator in sample() must use the same rule, or their points would differ.
    point = snap_double_point(position, wf == 0.0 ? context.grid / 2 : context.grid);
}

// Takes the segment and its local parameter separately. A local of 1.2 stays on the extension of
// this segment, whereas grid_point() with the summed parameter would move on to the next one.
void SegmentPathSection::segment_grid_point(std::size_t index, double local, double wf, double of, IntPoint& point,
                                            DoublePoint& gradient, const GeometryContext& context,
                                            ErrorHandler& error) const {
    DoublePoint position;
    double w, o;
    evaluate_segment(index, local, wf, of, position, gradient, w, o, nullptr, error);
    if (!error.ok()) return;
    point = snap_double_point(position, wf == 0.0 ? context.grid / 2 : context.grid);
}

// Finds where the lines of segments joint - 1 and joint meet: p is the local parameter on the
// first, q on the second. They start at the shared vertex and stay at 1 and 0 if the two points
// are already within tolerance.
void SegmentPathSection::join_parameters(std::size_t joint, double wf, double of, double& p, double& q,
                                         const GeometryContext& context, ErrorHandler& error) const {
    const double tolerance = double(context.tolerance);
    const double tol2 = tolerance * tolerance;
    p = 1.0;
    q = 0.0;
    IntPoint a, b;
    DoublePoint g1, g2;
    segment_grid_point(joint - 1, p, wf, of, a, g1, context, error);
    segment_grid_point(joint, q, wf, of, b, g2, context, error);
    if (!error.ok()) return;
    double previous = squared_distance(a, b);
    if (previous <= tol2) return;

    const IntPoint first_a = a, first_b = b;
    auto fail = [&]() {
        error.set_error("Unable to find intersection between segments around " + user_point_text(first_a) + " and " +
                        user_point_text(first_b) + ".");
    };
    double h = 0.0, k = 0.0;
    auto steps = [&](const IntPoint& pa, const IntPoint& pb, const DoublePoint& ga, const DoublePoint& gb) {
        return tangent_steps(pa, pb, ga, gb, h, k);
    };
    if (!steps(a, b, g1, g2)) return fail();
    const bool straight = (wf == 0.0 || width->kind == ConstantInterpolatorKind) &&
                          (of == 0.0 || offset->kind == ConstantInterpolatorKind);
    // With constant profiles the tangents are the lines themselves, so one step reaches the
    // crossing.
    if (straight) {
        p += h;
        q += k;
        return;
    }
    const double limit = 1.0 / double(max_evals);
    double f = 1.0;
    // Newton iteration on the crossing of the tangents. It goes on past max_evals while a damped
    // step is still longer than limit, so large steps are not cut off early.
    for (uint32_t i = 0; i < max_evals || std::fabs(f * h) > limit || std::fabs(f * k) > limit;) {
        IntPoint na, nb;
        segment_grid_point(joint - 1, p + f * h, wf, of, na, g1, context, error);
        segment_grid_point(joint, q + f * k, wf, of, nb, g2, context, error);
        if (!error.ok()) return;
        const double s = squared_distance(na, nb);
        if (i < UINT32_MAX) i++;
        // A step that does not bring the points closer, or gives NaN, is refused: p and q stay,
        // and half the step is tried. The smaller factor also stays in force for later steps.
        if (!(s < previous)) {
            f *= 0.5;
            continue;
        }
        p += f * h;
        q += f * k;
        if (s < tol2) return;
        previous = s;
        // New tangents are taken after accepted steps alone; a refused trial overwrites g1 and g2
        // but leaves h and k for the halved retry.
        if (!steps(na, nb, g1, g2)) return fail();
    }
    fail();
}

void SegmentPathSection::sample_segment(std::vector<IntPoint>& points, std::size_t index, double x0, double x1,
                                        double wf, double of, bool first, bool last, PathSectionSamples& samples,
                                        const GeometryContext& context, ErrorHandler& error) const {
    auto point = [&](double x, IntPoint& p, DoublePoint& g) {
        segment_grid_point(index, x, wf, of, p, g, context, error);
        return error.ok();
    };
    const bool bends = (wf != 0.0 && width->kind != ConstantInterpolatorKind) ||
                       (of != 0.0 && offset->kind != ConstantInterpolatorKind);
    if (!bends) {
        IntPoint p0;
        DoublePoint g;
        if (!point(x0, p0, g)) return;
        const double tolerance = double(context.tolerance);
        // A straight piece contributes just its start, as its end comes from the next piece, the
        // join or finish_line(). A start within tolerance of the last point is dropped to avoid
        // near duplicates.
        if (!points.empty() && squared_distance(p0, points.back()) < tolerance * tolerance) return;
        record_sample(points, samples, double(index) + x0, p0);
        return;
    }
    ChordOptions options;
    options.longest_step = 1.0 / double(profile_min_evals());
    options.budget = max_evals;
    options.base = double(index);
    // The start is refined only for a line without width on the first segment of a first section,
    // using the width at parameter 0.
    options.refine_start = first && wf == 0.0 && index == 0;
    options.refine_collapsed = false;
    options.max_evals = max_evals;
    double d = 0.0;
    if (options.refine_start) {
        width->evaluate(0.0, options.start_width, d, error);
        if (!error.ok()) return;
    }
    double chord_start = 0.0;
    if (!sample_chords(context, point, x0, x1, options, points, samples, chord_start, error)) return;
    // The counterpart at the end: the piece must reach the end of the last segment. With four
    // vertices that is index 2, since 2 + 2 = 4.
    if (last && wf == 0.0 && index + 2 == vertices.size() && x1 == 1.0 && chord_start < 1.0) {
        double end_width = 0.0;
        width->evaluate(1.0, end_width, d, error);
        if (!error.ok()) return;
        refine_end(context, point, 1.0, chord_start, double(index), end_width, max_evals, points, samples, error);
    }
}

// Walks the joints between start and end, sampling the piece before each joint up to p and
// carrying on from q behind it. With four vertices, 0.5 to 2.25 gives the joints 1 and 2 and the
// pieces 0.5 to p on segment 0, q to p on segment 1 and q to 0.25 on segment 2.
void SegmentPathSection::sample(std::vector<IntPoint>& points, double start, double end, double wf, double of,
                                bool first, bool last, PathSectionSamples& samples, const GeometryContext& context,
                                ErrorHandler& error, const PathRangeEnds&) const {
    double s0 = 0.0, s1 = 0.0;
    const std::size_t i0 = segment_index(start, s0);
    const std::size_t i1 = segment_index(end, s1);
    double s = s0;
    std::vector<IntPoint> join_points;
    // Constant profiles: the joints take their points from one evaluator without profile calls.
    double width_value = 0.0, offset_value = 0.0;
    // Both profiles must be constant here, even one whose factor is 0; other cases go through
    // join_parameters().
    const bool flat = width->kind == ConstantInterpolatorKind && offset->kind == ConstantInterpolatorKind &&
                      width->constant_value(width_value) && offset->constant_value(offset_value);
    FlatSegments line(vertices, size, wf, of, width_value, offset_value, wf == 0.0 ? context.grid / 2 : context.grid);
    const double tolerance = double(context.tolerance);
    const double tol2 = tolerance * tolerance;
    // i1 is at most vertices.size() - 2, so vertices[j + 1] exists for every joint visited.
    for (std::size_t j = i0 + 1; j <= i1; j++) {
        const IntPoint& v0 = vertices[j - 1];
        const IntPoint& v1 = vertices[j];
        const IntPoint& v2 = vertices[j + 1];
        const DoublePoint d1 = difference(v1, v0), d2 = difference(v2, v1);
        const double cr = cross(d1, d2);
        // The normal points to the left of the direction, so the outer side of a left turn (cr >
        // 0) has a negative wf. Inner sides, straight joints and lines with wf = 0 are never
        // outer.
        const bool outer = (wf > 0.0 && cr < 0.0) || (wf < 0.0 && cr > 0.0);
        double p = 1.0, q = 0.0;
        join_points.clear();
        if (outer && round_joins) {
            // The factor 0 finds the joint of the line without width. The edge points a and b at
            // those parameters are the arc's ends and z is its centre.
            join_parameters(j, 0.0, of, p, q, context, error);
            if (!error.ok()) return;
            DoublePoint a, b, z, g;
            double w, o;
            evaluate_segment(j - 1, p, wf, of, a, g, w, o, nullptr, error);
            evaluate_segment(j, q, wf, of, b, g, w, o, nullptr, error);
            evaluate_segment(j, q, 0.0, of, z, g, w, o, nullptr, error);
            if (!error.ok()) return;
            const DoublePoint za = a - z, zb = b - z;
            const double start_angle = std::atan2(za.y, za.x);
            double end_angle = std::atan2(zb.y, zb.x);
            // Makes the arc sweep in the direction of the turn. For a left turn from 135 to -135
            // degrees the end becomes 225, a sweep of 90 instead of -270.
            if (cr > 0.0 && end_angle < start_angle) end_angle += 2.0 * std::numbers::pi;
            if (cr < 0.0 && end_angle > start_angle) end_angle -= 2.0 * std::numbers::pi;
            if (!bounded_arc_points(norm(za), start_angle, end_angle, z, join_points, context, error)) return;
            snap_points(join_points, context.grid);
            remove_repeated_vertices(join_points);
        } else if (outer && bevel_join_limit >= 0.0 && norm(d1) > 1e-16 && norm(d2) > 1e-16 &&
                   bevel_join_limit < std::tan(std::fabs(std::atan2(cr, d1.x * d2.x + d1.y * d2.y)) / 2.0)) {
            double w = 0.0, dw = 0.0;
            width->evaluate(double(j) / size, w, dw, error);
            if (!error.ok()) return;
            // Starts from the crossing on the inner side and moves k along both segments. At a
            // right angle between segments of length 10, with wf = -0.5, width 2 and limit 0.5, p
            // = 0.9 and q = 0.1 become 1 and 0, as k is 1. A limit equal to the tangent of half
            // the turn would bring both points to the uncut corner.
            join_parameters(j, -wf, of, p, q, context, error);
            if (!error.ok()) return;
            const double k = std::fabs(wf) * 2.0 * bevel_join_limit * w;
            p += k / norm(d1);
            q -= k / norm(d2);
            IntPoint a, b;
            DoublePoint g;
            segment_grid_point(j - 1, p, wf, of, a, g, context, error);
            segment_grid_point(j, q, wf, of, b, g, context, error);
            if (!error.ok()) return;
            join_points = {a, b};
        } else if (flat) {
            // join_parameters and sample_segment of straight lines.
            DoublePoint g1, g2;
            const IntPoint a = line.point(j - 1, 1.0, g1), b = line.point(j, 0.0, g2);
            if (!(squared_distance(a, b) <= tol2)) {
                double h = 0.0, k = 0.0;
                if (!tangent_steps(a, b, g1, g2, h, k)) {
                    error.set_error("Unable to find intersection between segments around " + user_point_text(a) +
                                    " and " + user_point_text(b) + ".");
                    return;
                }
                p += h;
                q += k;
            }
            const IntPoint p0 = line.point(j - 1, s, g1);
            if (points.empty() || !(squared_distance(p0, points.back()) < tol2))
                record_sample(points, samples, double(j - 1) + s, p0);
            s = q;
            continue;
        } else {
            join_parameters(j, wf, of, p, q, context, error);
            if (!error.ok()) return;
        }
        sample_segment(points, j - 1, s, p, wf, of, first, last, samples, context, error);
        if (!error.ok()) return;
        // The last join point is left out because the next piece starts at q and supplies it.
        if (!join_points.empty()) points.insert(points.end(), join_points.begin(), join_points.end() - 1);
        s = q;
    }
    sample_segment(points, i1, s, s1, wf, of, first, last, samples, context, error);
    // Lines without width also get their end point here; edges return without one.
    if (!error.ok() || wf != 0.0) return;
    IntPoint p;
    DoublePoint g;
    segment_grid_point(i1, s1, 0.0, of, p, g, context, error);
    if (!error.ok()) return;
    finish_line(points, samples, double(i1) + s1, p);
}

}  // namespace lumo
