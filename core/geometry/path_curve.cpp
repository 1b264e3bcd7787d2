// Bezier and parametric path sections.

#include <locale>
#include <sstream>

#include "base/number_format.h"
#include "geometry/exact.h"
#include "geometry/path_section.h"
#include "geometry/transform.h"

namespace lumo {

namespace {

// Coordinates beyond 2^53 in magnitude are rounded to the nearest double here, so the curve
// arithmetic below is approximate for very large layouts.
DoublePoint to_double(const IntPoint& p) { return {double(p.x), double(p.y)}; }

// de Casteljau's construction over the points at t.
DoublePoint de_casteljau(const std::vector<IntPoint>& points, double t) {
    // The points are blended in a private copy, so the controls passed in stay untouched.
    std::vector<DoublePoint> work(points.size());
    for (std::size_t i = 0; i < points.size(); i++) work[i] = to_double(points[i]);
    // Each pass replaces neighbours by their blend and leaves one value fewer: x values 0, 10, 20
    // at t = 0.5 become 5, 15 and then 10. The index must rise, because work[i + 1] has to hold
    // its value from the previous pass when work[i] is overwritten.
    for (std::size_t count = work.size(); count > 1; count--)
        for (std::size_t i = 0; i + 1 < count; i++) work[i] = work[i] * (1.0 - t) + work[i + 1] * t;
    // An empty list gives the zero vector, which is what a curve of a single control gets as its
    // gradient.
    return work.empty() ? DoublePoint{0.0, 0.0} : work[0];
}

}  // namespace

// The base is initialised before controls, so points.size() is read before the vector is moved
// from. The count is capped at UINT32_MAX so that the narrowing cast cannot wrap.
BezierPathSection::BezierPathSection(std::vector<IntPoint> points, uint32_t evals, uint32_t evals_limit,
                                     std::shared_ptr<PathInterpolator> width_profile,
                                     std::shared_ptr<PathInterpolator> offset_profile)
    : PathSection(BezierSectionKind, 1.0, uint32_t(std::min<std::size_t>(points.size(), UINT32_MAX)), evals_limit,
                  std::move(width_profile), std::move(offset_profile)),
      controls(std::move(points)) {
    // The caller's count can only raise the minimum set by the base, never lower it.
    min_evals = std::max(min_evals, evals);
    update_derivatives();
}

// Rebuilds the controls of the derivative curve, each being the degree times the step between two
// neighbouring controls. With four controls the degree is 3, so a step of 10 in x gives 30. It
// must run after every change to controls, since spine() reads both lists and expects this one to
// be one shorter.
void BezierPathSection::update_derivatives() {
    derivative_controls.clear();
    if (controls.size() < 2) return;
    const int64_t degree = int64_t(controls.size()) - 1;
    derivative_controls.reserve(controls.size() - 1);
    // Wide arithmetic: controls from a record may lie anywhere in the 64-bit range.
    bool overflow = false;
    // Widening the first operand makes the subtraction and the product run in 128 bits; the
    // difference of two 64-bit values can already need 65.
    for (std::size_t i = 0; i + 1 < controls.size(); i++)
        derivative_controls.push_back(
            {clamp_to_int64((Int128(controls[i + 1].x) - controls[i].x) * degree, overflow),
             clamp_to_int64((Int128(controls[i + 1].y) - controls[i].y) * degree, overflow)});
}

std::shared_ptr<PathSection> BezierPathSection::clone() const {
    // The profiles are cloned rather than shared. The evaluation minimum is passed as 0 and
    // assigned afterwards, so the copy ends with exactly the value held here.
    auto copy = std::make_shared<BezierPathSection>(controls, 0, max_evals, width->clone(), offset->clone());
    copy->min_evals = min_evals;
    return copy;
}

void BezierPathSection::transform(const IntPoint& translation, double rotation, double magnification,
                                  bool x_reflection, const GeometryContext& context, ErrorHandler& error) {
    std::vector<IntPoint> result;
    // The points go to a separate vector, so a failed transformation leaves the section as it was.
    if (!transform_points_checked(controls, result, translation, rotation, magnification, x_reflection)) {
        error.set_error("Transformed path coordinates are out of range.");
        return;
    }
    controls = std::move(result);
    update_derivatives();
}

// Gives the point at t and the derivative with respect to t, which is not normalised. Three and
// four controls use the expanded Bernstein polynomials; at t = 0.5 the cubic weights are 0.125,
// 0.375, 0.375 and 0.125. Other counts take the general construction.
void BezierPathSection::spine(double t, DoublePoint& position, DoublePoint& gradient, ErrorHandler& error) const {
    const std::size_t n = controls.size();
    const double s = 1.0 - t;
    if (n == 3) {
        position = to_double(controls[0]) * (s * s) + to_double(controls[1]) * (2.0 * s * t) +
                   to_double(controls[2]) * (t * t);
        gradient = to_double(derivative_controls[0]) * s + to_double(derivative_controls[1]) * t;
    } else if (n == 4) {
        position = to_double(controls[0]) * (s * s * s) + to_double(controls[1]) * (3.0 * s * s * t) +
                   to_double(controls[2]) * (3.0 * s * t * t) + to_double(controls[3]) * (t * t * t);
        gradient = to_double(derivative_controls[0]) * (s * s) + to_double(derivative_controls[1]) * (2.0 * s * t) +
                   to_double(derivative_controls[2]) * (t * t);
    } else {
        position = de_casteljau(controls, t);
        gradient = de_casteljau(derivative_controls, t);
    }
}

std::string BezierPathSection::print() const {
    std::ostringstream out;
    // The classic locale keeps the decimal point and digit grouping independent of the global
    // locale.
    out.imbue(std::locale::classic());
    out << "BezierPathSection(";
    print_points(out, controls);
    out << ", ";
    print_points(out, derivative_controls);
    return out.str() + print_tail();
}

ParametricPathSection::ParametricPathSection(const Expression& source, const DoublePoint& translation,
                                             double rotation_angle, double magnification, bool reflection,
                                             uint32_t evals, uint32_t evals_limit,
                                             std::shared_ptr<PathInterpolator> width_profile,
                                             std::shared_ptr<PathInterpolator> offset_profile)
    : PathSection(ParametricSectionKind, 1.0, 5, evals_limit, std::move(width_profile), std::move(offset_profile)),
      origin(translation), rotation(rotation_angle), scaling(magnification), x_reflection(reflection),
      expression_(source) {
    min_evals = std::max(min_evals, evals);
    // The slots point into this object's own copy of the expression, not into the source, so they
    // stay tied to the values that spine() evaluates.
    if (expression_.named_count() > 0)
        for (int i = 0; i < 4; i++) slots_[i] = expression_.value(i - 4);
    // spine() dereferences all four slots, so it relies on this check for at least four named
    // values and a single parameter.
    valid_ = expression_.parameter_count == 1 && expression_.named_count() >= 4;
}

std::shared_ptr<PathSection> ParametricPathSection::clone() const {
    // The constructor binds new slots to the copy's own expression; copying the pointers would tie
    // it to this section.
    auto copy = std::make_shared<ParametricPathSection>(expression_, origin, rotation, scaling, x_reflection, 0,
                                                        max_evals, width->clone(), offset->clone());
    copy->min_evals = min_evals;
    return copy;
}

void ParametricPathSection::spine(double t, DoublePoint& position, DoublePoint& gradient, ErrorHandler& error) const {
    // On failure neither position nor gradient is written.
    if (!valid_) {
        error.set_error("Invalid parametric expression.");
        return;
    }
    // This must come before the slots are read, as they hold the results of the latest evaluation
    // only.
    expression_.evaluate(t);
    constexpr double unit = double(DATABASE_UNIT);
    position = transform_double_point({*slots_[0] * unit, *slots_[1] * unit}, origin, rotation, scaling, x_reflection);
    // The origin is replaced by zero because a translation moves points but does not change a
    // derivative.
    gradient = transform_double_point({*slots_[2] * unit, *slots_[3] * unit}, {0.0, 0.0}, rotation, scaling,
                                      x_reflection);
}

void ParametricPathSection::transform(const IntPoint& translation, double rotation_angle, double magnification,
                                      bool reflection, const GeometryContext& context, ErrorHandler& error) {
    // The curve's map from the expression's plane is composed with the new transformation.
    const double k = reflection ? -1.0 : 1.0;
    // Two reflections cancel, hence the exclusive or.
    x_reflection = x_reflection != reflection;
    rotation = k * rotation + rotation_angle;
    // The old origin is mapped like any point of the curve, using the arguments and not the
    // members, which already hold the composed values.
    origin = transform_double_point(origin, to_double(translation), rotation_angle, magnification, reflection);
    scaling *= magnification;
}

std::string ParametricPathSection::print() const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "ParametricPathSection(" << expression_.str(false) << ", (" << origin.x << ", " << origin.y << "), "
        << rotation << ", " << scaling << ", " << (x_reflection ? 1 : 0);
    return out.str() + print_tail();
}

}  // namespace lumo
