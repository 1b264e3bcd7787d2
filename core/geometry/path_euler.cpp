// The shape of Euler path sections: the normalised bend that their spine maps, made when they are built.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "geometry/path_section.h"
#include "geometry/transform.h"

namespace lumo {

namespace {

// Angles are kept in degrees and multiplied by this for the trigonometric functions.
constexpr double DEGREE = std::numbers::pi / 180.0;

DoublePoint to_double(const IntPoint& p) { return {double(p.x), double(p.y)}; }

}  // namespace

// Takes the end correction and origin as they are. The evaluation count given replaces the one set
// by the base, whereas the constructors with integer points only raise it.
EulerPathSection::EulerPathSection(const DoublePoint& delta, const DoublePoint& start, int64_t effective_radius,
                                   double initial, double final, double fraction, uint32_t evals,
                                   uint32_t evals_limit, std::shared_ptr<PathInterpolator> width_profile,
                                   std::shared_ptr<PathInterpolator> offset_profile, ErrorHandler& error)
    : PathSection(EulerSectionKind, 1.0, 5, evals_limit, std::move(width_profile), std::move(offset_profile)),
      endpoint_delta(delta), origin(start), radius(effective_radius), initial_angle(initial), final_angle(final),
      euler_fraction(fraction) {
    min_evals = evals;
    update_shape(error);
}

EulerPathSection::EulerPathSection(const IntPoint& start, int64_t effective_radius, double initial, double final,
                                   double fraction, uint32_t evals, uint32_t evals_limit,
                                   std::shared_ptr<PathInterpolator> width_profile,
                                   std::shared_ptr<PathInterpolator> offset_profile, ErrorHandler& error)
    : PathSection(EulerSectionKind, 1.0, 5, evals_limit, std::move(width_profile), std::move(offset_profile)),
      endpoint_delta{0.0, 0.0}, origin(to_double(start)), radius(effective_radius), initial_angle(initial),
      final_angle(final), euler_fraction(fraction) {
    min_evals = std::max(min_evals, evals);
    update_shape(error);
}

// Builds the bend first with a zero end correction, then measures where it really ends. The
// difference to the requested end becomes endpoint_delta, so spine() has to be called after the
// shape exists and before the correction is stored.
EulerPathSection::EulerPathSection(const IntPoint& end, const IntPoint& start, int64_t effective_radius,
                                   double initial, double final, double fraction, uint32_t evals,
                                   uint32_t evals_limit, std::shared_ptr<PathInterpolator> width_profile,
                                   std::shared_ptr<PathInterpolator> offset_profile, ErrorHandler& error)
    : EulerPathSection(start, effective_radius, initial, final, fraction, evals, evals_limit, std::move(width_profile),
                       std::move(offset_profile), error) {
    DoublePoint p, g;
    spine(1.0, p, g, error);
    endpoint_delta = to_double(end) - p;
}

// Same steps as the constructor above, but the shape may be taken from another section when its
// defining values match. The other section is only read during construction and no reference to it
// is kept.
EulerPathSection::EulerPathSection(const IntPoint& end, const IntPoint& start, int64_t effective_radius,
                                   double initial, double final, double fraction, uint32_t evals,
                                   uint32_t evals_limit, std::shared_ptr<PathInterpolator> width_profile,
                                   std::shared_ptr<PathInterpolator> offset_profile, const EulerPathSection& like,
                                   ErrorHandler& error)
    : PathSection(EulerSectionKind, 1.0, 5, evals_limit, std::move(width_profile), std::move(offset_profile)),
      endpoint_delta{0.0, 0.0}, origin(to_double(start)), radius(effective_radius), initial_angle(initial),
      final_angle(final), euler_fraction(fraction) {
    min_evals = std::max(min_evals, evals);
    update_shape(error, &like);
    DoublePoint p, g;
    spine(1.0, p, g, error);
    endpoint_delta = to_double(end) - p;
}

// Computes the shape and then its values at both ends. A true result from compute_shape() means
// that the end values were copied along with the rest, so nothing remains to be done.
void EulerPathSection::update_shape(ErrorHandler& error, const EulerPathSection* like) {
    if (compute_shape(error, like)) return;
    // The comparisons are false for NaN, so a bend without turn, whose length comes out as zero or
    // NaN, takes the general path below.
    if (length_ > 0.0 && length_ < std::numeric_limits<double>::infinity() && spiral_length_ >= 0.0) {
        // shape_point(0.0): the Fresnel integrals at +0 (the first coefficients times +0) and their tangent.
        start_point_ = {0.0, 0.0};
        start_gradient_ = {1.0, 0.0};
    } else {
        shape_point(0.0, start_point_, start_gradient_);
    }
    shape_point(1.0, end_point_, end_gradient_);
}

// Returns true only when the whole shape was copied from the other section; false says nothing
// about success, just that the end values are still to be computed.
bool EulerPathSection::compute_shape(ErrorHandler& error, const EulerPathSection* like) {
    shaped_ = false;
    line_setup_state_ = 0;
    // A bend that cannot reach its angle with the fraction is rebuilt once as a circular arc; a radius
    // that is not positive cannot be rebuilt and keeps that circular shape.
    for (int attempt = 0; attempt < 2; attempt++) {
        // The clamped value is stored back, so the member always agrees with the shape built from
        // it.
        euler_fraction = std::clamp(euler_fraction, 0.0, 1.0);
        const double b = euler_fraction;
        clockwise_ = initial_angle > final_angle;
        // The tangent of an arc is perpendicular to its radius: going from 0 to 90 degrees starts
        // in direction 90, going from 90 to 0 starts in direction 0.
        const double direction = (clockwise_ ? initial_angle - 90.0 : initial_angle + 90.0) * DEGREE;
        direction_sin_ = std::sin(direction);
        direction_cos_ = std::cos(direction);
        const double half = std::fabs(final_angle - initial_angle) / 2.0;
        // Everything below depends on the fraction, the half turn and the radius alone.
        auto same = [](double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); };
        // The start direction and sense were set above from this section's own angles and are not
        // copied. A bend from 0 to 90 can therefore share the shape of one from 180 to 90, as both
        // have a half turn of 45.
        if (like && like->shaped_ && like->radius == radius && same(like->euler_fraction, b) &&
            same(std::fabs(like->final_angle - like->initial_angle) / 2.0, half)) {
            mirror_angle_ = like->mirror_angle_;
            unmirror_ = like->unmirror_;
            mirror_ = like->mirror_;
            spiral_angle_ = like->spiral_angle_;
            arc_radius_ = like->arc_radius_;
            spiral_length_ = like->spiral_length_;
            length_ = like->length_;
            arc_base_ = like->arc_base_;
            apex_ = like->apex_;
            scale_ = like->scale_;
            start_point_ = like->start_point_;
            start_gradient_ = like->start_gradient_;
            end_point_ = like->end_point_;
            end_gradient_ = like->end_gradient_;
            shaped_ = true;
            return true;
        }
        mirror_angle_ = half - 90.0;
        // Subtracting 90 can round the last bit away: near 30 doubles are about 3.6e-15 apart, but
        // near -60 about 7.1e-15.
        if (like && like->shaped_ && same(like->mirror_angle_, mirror_angle_)) {
            // The halves of an S bend: their half turns often differ in the last bit, their mirror angles less.
            unmirror_ = like->unmirror_;
            mirror_ = like->mirror_;
        } else {
            unmirror_ = DoubleTransform(-mirror_angle_, 1.0, false);
            // DoubleTransform(mirror_angle_, 1.0, true): the opposite angle has the same cosine, the opposite
            // sine (the library's sine is odd and its cosine even) and the opposite count of quarter turns.
            mirror_ = unmirror_;
            mirror_.x_reflection = true;
            mirror_.quarter = -unmirror_.quarter;
            if (!unmirror_.exact) mirror_.s = -unmirror_.s;
        }
        const double theta = half * DEGREE;
        // The fraction divides the half turn between spiral and arc. For a 90 degree bend with
        // fraction 0.5, theta is 0.785, the spiral turns 0.393, the arc radius is 0.637 and the
        // spiral length 0.5. The length is then 2 * (0.25 + 0.5) = 1.5 in normalised units.
        spiral_angle_ = b * theta;
        // Without a spiral the formula would divide by zero, so a circular arc is built directly
        // at the requested radius and needs no scaling later.
        arc_radius_ = b > 0.0 ? 1.0 / std::sqrt(2.0 * std::numbers::pi * b * theta) : double(radius);
        spiral_length_ = std::sqrt(b * theta * 2.0 / std::numbers::pi);
        length_ = 2.0 * (arc_radius_ * theta * (1.0 - b) + spiral_length_);
        double s = 0.0, c = 0.0, sin_q = 0.0, cos_q = 1.0;
        fresnel_integrals(spiral_length_, s, c, sin_q, cos_q);
        // The point where the arc would begin if it were extended back to a tangent angle of zero.
        // Adding the arc's offset at the spiral angle leads back to the spiral's end, which makes
        // the two join.
        arc_base_ = {c - arc_radius_ * std::sin(spiral_angle_), s - arc_radius_ * (1.0 - std::cos(spiral_angle_))};
        // The middle of the bend, reached by following the same circle on to the full half turn.
        apex_ = arc_base_ + DoublePoint{std::sin(theta), 1.0 - std::cos(theta)} * arc_radius_;
        // The radius of the plain circular bend that this shape stands in for. With fraction 0 it
        // reduces to R * cos + R * (1 - cos) = R. Past a half turn of 90 degrees the tangent is
        // negative and can pull the result to zero or below.
        const double effective = apex_.x / std::tan(theta) + apex_.y;
        scale_ = b > 0.0 ? double(radius) / effective : 1.0;
        // Written as a negation so that NaN, as from a bend without turn, is accepted instead of
        // reported as too large an angle.
        if (!(effective <= 0.0)) {
            // A shape computed on the second attempt stays unmarked, so other sections cannot copy
            // it.
            shaped_ = attempt == 0;
            return false;
        }
        error.set_error(
            "Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value.");
        // A fraction of zero is already the fallback, so another attempt would give the same
        // result.
        if (b == 0.0) return false;
        euler_fraction = 0.0;
    }
    return false;
}

}  // namespace lumo
