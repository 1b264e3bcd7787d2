/*
 * Evaluates, snaps and samples the displaced lines of a path section from the spine its derived
 * class supplies and its two profiles. Requests for many points enter through sample, which takes
 * a shorter route when width and offset are constant and otherwise calls grid_point at the
 * parameters it needs. grid_point calls evaluate for the exact position and then rounds it to the
 * grid. Failures travel in the ErrorHandler passed along, and evaluate and grid_point stop early
 * once it holds one. Construction, rotation, equality and printing of sections complete the base
 * class.
 */
#include "geometry/path_section.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <typeinfo>

#include "base/number_format.h"
#include "geometry/path_sampler.h"
#include "geometry/transform.h"

namespace lumo {

using namespace path_detail;

IntPoint snap_double_point(const DoublePoint& point, int64_t step) {
    IntPoint snapped;
    Snapper(step).snap_into(point, snapped);
    return snapped;
}

std::string user_point_text(const IntPoint& point) {
    std::ostringstream out;
    // A new stream takes the global locale; the classic one keeps the decimal separator a point
    // wherever the text is built.
    out.imbue(std::locale::classic());
    write_vector2(out, {from_database(point.x), from_database(point.y)});
    return out.str();
}

// Replaces the contents of `points` rather than appending. On failure it reports the centre in
// user units, returns false and leaves `points` untouched.
bool path_detail::bounded_arc_points(double radius, double start_angle, double end_angle, const DoublePoint& centre,
                                     std::vector<IntPoint>& points, const GeometryContext& context,
                                     ErrorHandler& error) {
    constexpr uint64_t limit = uint64_t(1) << 20;
    // The count is checked before any point is built, so a tiny tolerance cannot demand a huge
    // vector; exactly 1048576 segments still pass. The radius test comes first, which keeps NaN
    // and infinity out of the count.
    if (!std::isfinite(radius) || arc_segment_count(end_angle - start_angle, radius, context.tolerance) > limit) {
        error.set_error("Maximal number of path evaluations performed around " +
                        user_point_text(snap_double_point(centre, 1)) + " before reaching desired tolerance.");
        return false;
    }
    points = arc_points(radius, start_angle, end_angle, centre, context.tolerance);
    return true;
}

// min_evals is declared before width and offset and so is initialised before them. It starts at 0
// and gets its value in the body, once profile_min_evals can read both profiles.
PathSection::PathSection(PathSectionKind section_kind, double section_size, uint32_t multiplier, uint32_t evals_limit,
                         std::shared_ptr<PathInterpolator> width_profile,
                         std::shared_ptr<PathInterpolator> offset_profile)
    : kind(section_kind), size(section_size), min_evals(0), max_evals(evals_limit), width(std::move(width_profile)),
      offset(std::move(offset_profile)) {
    // The 64-bit product avoids wrapping: 70000 * 70000 is 4900000000, which is stored as
    // UINT32_MAX instead of 605032704.
    const uint64_t product = uint64_t(profile_min_evals()) * multiplier;
    min_evals = product > UINT32_MAX ? UINT32_MAX : uint32_t(product);
}

namespace {

// A slice is only as concurrent as the profile it cuts from, so slices are followed down to their
// base, however deeply nested.
bool profile_evaluates_concurrently(const PathInterpolator& profile) {
    if (profile.kind == ParametricInterpolatorKind) return false;
    if (profile.kind == SliceInterpolatorKind)
        return profile_evaluates_concurrently(static_cast<const SlicePathInterpolator&>(profile).base());
    return true;
}

}  // namespace

bool PathSection::samples_concurrently() const {
    return profile_evaluates_concurrently(*width) && profile_evaluates_concurrently(*offset);
}

uint32_t PathSection::profile_min_evals() const { return std::max(width->min_evals, offset->min_evals); }

void PathSection::evaluate(double t, double wf, double of, DoublePoint& position, DoublePoint& gradient,
                           double& width_value, double& offset_value, double* curvature, ErrorHandler& error) const {
    // Spine and profiles are only asked for parameters inside the section. The signed remainder
    // extends the line: with size 1, t = 1.5 gives tc = 1 and excess 0.5, and t = -0.25 gives tc =
    // 0 and excess -0.25.
    const double tc = std::clamp(t, 0.0, size);
    const double excess = t - tc;
    DoublePoint p, g;
    spine(tc, p, g, error);
    if (!error.ok()) return;
    // Profiles run over [0, 1] whatever the section size: t = 1 in a section of size 4 reads them
    // at 0.25.
    const double u = tc / size;
    double w = 0.0, dw = 0.0, o = 0.0, dof = 0.0;
    width->evaluate(u, w, dw, error);
    offset->evaluate(u, o, dof, error);
    if (!error.ok()) return;
    const double length = norm(g);
    DoublePoint n{-g.y, g.x};
    // A vanishing gradient has no direction; leaving it undivided avoids a division by zero and
    // puts the point practically on the spine.
    if (length >= 1e-16) n = {n.x / length, n.y / length};
    // dw is a slope per unit of u; dividing by size turns it into one per unit of t, to match the
    // spine gradient.
    const DoublePoint gw = g + n * (wf * dw / size);
    position = p + n * (of * o) + n * (wf * w) + gw * excess;
    gradient = gw;
    width_value = w;
    offset_value = o;
    // Curvature comes from the difference of two nearby gradients. Clamping makes it one-sided at
    // the ends, where t2 - t1 is h instead of 2h, hence the division by the actual distance. The
    // inner calls pass nullptr for the curvature, which ends the recursion.
    if (curvature) {
        const double h = size * 1e-6;
        const double t1 = std::max(tc - h, 0.0), t2 = std::min(tc + h, size);
        DoublePoint p1, g1, p2, g2;
        double ignored_w, ignored_o;
        evaluate(t1, wf, of, p1, g1, ignored_w, ignored_o, nullptr, error);
        evaluate(t2, wf, of, p2, g2, ignored_w, ignored_o, nullptr, error);
        if (!error.ok()) return;
        const DoublePoint d = (g2 - g1) * (1.0 / (t2 - t1));
        const double gl = norm(gw);
        *curvature = gl > 1e-16 ? cross(gw, d) / (gl * gl * gl) : 0.0;
    }
}

// On an error `point` keeps its previous value, so callers must check `error` before using it.
void PathSection::grid_point(double t, double wf, double of, IntPoint& point, DoublePoint& gradient,
                             double& width_value, double& offset_value, double* curvature,
                             const GeometryContext& context, ErrorHandler& error) const {
    DoublePoint position;
    evaluate(t, wf, of, position, gradient, width_value, offset_value, curvature, error);
    if (!error.ok()) return;
    point = snap_double_point(position, wf == 0.0 ? context.grid / 2 : context.grid);
}

// Chooses the cheapest way to sample the line. Only the arc and Euler samplers receive `ends`; the
// other routes evaluate the end points themselves.
void PathSection::sample(std::vector<IntPoint>& points, double start, double end, double wf, double of, bool first,
                         bool last, PathSectionSamples& samples, const GeometryContext& context, ErrorHandler& error,
                         const PathRangeEnds& ends) const {
    NoOracle none;
    double w = 0.0, o = 0.0;
    // Both profiles must be constant for the shortcuts, which then use w and o for the whole range
    // instead of reading the profiles at each sample.
    if (exact_constant(*width, w) && exact_constant(*offset, o)) {
        // Those samplers take the spine of their own class: only a section of exactly that class goes there
        // (a comparison of type names, where a cast would search the class hierarchy).
        if (kind == ArcSectionKind && typeid(*this) == typeid(ArcPathSection))
            return static_cast<const ArcPathSection*>(this)->sample_constant(points, start, end, wf, of, w, o, first,
                                                                              last, samples, context, error, ends);
        if (kind == EulerSectionKind && typeid(*this) == typeid(EulerPathSection))
            return static_cast<const EulerPathSection*>(this)->sample_constant(points, start, end, wf, of, w, o, first,
                                                                                last, samples, context, error, ends);
        auto spine_point = [&](double t, DoublePoint& p, DoublePoint& g) {
            spine(t, p, g, error);
            return error.ok();
        };
        // The step has to follow the same rule as grid_point, or constant and varying lines would
        // land on different grids.
        ConstantLine line(spine_point, size, wf, of, w, o, wf == 0.0 ? context.grid / 2 : context.grid);
        return sample_line(*this, line, none, points, start, end, wf, first, last, samples, context, error);
    }
    // With a varying profile each sample goes through the virtual grid_point, so a derived class's
    // own version applies; the width and offset values are not needed here.
    auto point = [&](double t, IntPoint& p, DoublePoint& g) {
        double pw, po;
        grid_point(t, wf, of, p, g, pw, po, nullptr, context, error);
        return error.ok();
    };
    sample_line(*this, point, none, points, start, end, wf, first, last, samples, context, error);
}

// Moves the centre to the origin, then rotates and moves back in one transform. With centre (10,
// 0) and 90 degrees, (15, 0) goes to (5, 0), then (0, 5), then (10, 5). A centre already at the
// origin needs no first move.
void PathSection::rotate_about(double angle, const IntPoint& centre, const GeometryContext& context,
                               ErrorHandler& error) {
    if (centre.x != 0 || centre.y != 0) transform(-centre, 0.0, 1.0, false, context, error);
    transform(centre, angle, 1.0, false, context, error);
}

namespace {

// The tolerance is absolute: doubles of magnitude 0.5 or more are spaced wider than 1e-16, so
// there it means exact equality. NaN is close to nothing, itself included.
bool close(double a, double b) { return std::fabs(a - b) < 1e-16; }
bool close(const DoublePoint& a, const DoublePoint& b) { return close(a.x, b.x) && close(a.y, b.y); }

}  // namespace

bool PathSection::operator==(const PathSection& other) const {
    if (this == &other) return true;
    // Kinds are compared before the casts below, which rely on the kind naming the actual class.
    // Profiles are compared by content, so sections holding separate clones can be equal.
    if (kind != other.kind || !(size == other.size) || *width != *other.width || *offset != *other.offset) return false;
    switch (kind) {
        case SegmentSectionKind: {
            const auto& a = static_cast<const SegmentPathSection&>(*this);
            const auto& b = static_cast<const SegmentPathSection&>(other);
            return a.vertices == b.vertices && a.round_joins == b.round_joins &&
                   close(a.bevel_join_limit, b.bevel_join_limit);
        }
        // Only the axis rotation wraps, so 10 and 370 degrees match. The initial and final angles
        // are compared as they stand, because their difference sets the sweep.
        case ArcSectionKind: {
            const auto& a = static_cast<const ArcPathSection&>(*this);
            const auto& b = static_cast<const ArcPathSection&>(other);
            return close(a.radius, b.radius) && close(a.center, b.center) &&
                   close(a.endpoint_delta, b.endpoint_delta) && close(a.initial_angle, b.initial_angle) &&
                   close(a.final_angle, b.final_angle) && equal_modulo(a.rotation, b.rotation, 360.0);
        }
        case EulerSectionKind: {
            const auto& a = static_cast<const EulerPathSection&>(*this);
            const auto& b = static_cast<const EulerPathSection&>(other);
            return close(a.endpoint_delta, b.endpoint_delta) && close(a.origin, b.origin) && a.radius == b.radius &&
                   close(a.initial_angle, b.initial_angle) && close(a.final_angle, b.final_angle) &&
                   close(a.euler_fraction, b.euler_fraction);
        }
        case BezierSectionKind: {
            const auto& a = static_cast<const BezierPathSection&>(*this);
            const auto& b = static_cast<const BezierPathSection&>(other);
            return a.controls == b.controls && a.derivative_controls == b.derivative_controls;
        }
        case ParametricSectionKind: {
            const auto& a = static_cast<const ParametricPathSection&>(*this);
            const auto& b = static_cast<const ParametricPathSection&>(other);
            return a.x_reflection == b.x_reflection && a.expression() == b.expression() && close(a.origin, b.origin) &&
                   close(a.scaling, b.scaling) && equal_modulo(a.rotation, b.rotation, 360.0);
        }
        // A kind outside the enumeration equals nothing but the same object, which the first test
        // has already accepted.
        default:
            return false;
    }
}

// Starts with a comma and ends with the closing parenthesis, so a caller must already have written
// the opening one and its own fields. The classic locale also keeps digit grouping out of the
// evaluation counts.
std::string PathSection::print_tail() const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << ", size=" << size << ", min_evals=" << min_evals << ", max_evals=" << max_evals
        << ", width=" << width->print() << ", offset=" << offset->print() << ')';
    return out.str();
}

}  // namespace lumo
