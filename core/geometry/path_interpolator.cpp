/*
 * Compares, copies and prints the profiles that give a value along a path, and evaluates the
 * parametric and slice kinds. A parametric profile runs its own copy of an expression and reads
 * value and derivative from the last two entries, so evaluation must precede reading. A slice maps
 * its parameter into a range of a base profile and passes the call on, which lets slices nest.
 * Evaluation failures go to the error handler, and clones own their expression or base instead of
 * sharing it.
 */
#include "geometry/path_interpolator.h"

#include <cmath>
#include <locale>
#include <sstream>

namespace lumo {

namespace {

// The classic locale keeps printed numbers the same whatever the global locale is.
std::ostringstream text_stream() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

// The tolerance is absolute. From 0.5 upwards neighbouring doubles are more than 1e-16 apart, so
// there it amounts to exact equality; only smaller values get some slack. NaN is close to nothing,
// itself included.
bool close(double a, double b) { return std::fabs(a - b) < 1e-16; }

}  // namespace

// With clamp set, a shift that would carry the value across zero stops at zero: 3 with delta -5
// gives 0, not -2. A value that starts at zero has no side to keep, so 0 with delta -5 gives -5.
double offset_profile_value(double value, double delta, bool clamp) {
    const double result = value + delta;
    if (clamp && value != 0.0 && result != 0.0 && ((value > 0.0) != (result > 0.0))) return 0.0;
    return result;
}

bool PathInterpolator::operator==(const PathInterpolator& other) const {
    // Besides saving work, this makes a profile equal to itself even if it holds NaN.
    if (this == &other) return true;
    // The casts below rely on both objects being of the same kind. The minimum evaluation counts
    // take no part in the comparison.
    if (kind != other.kind) return false;
    switch (kind) {
        case ConstantInterpolatorKind:
            return close(static_cast<const ConstantPathInterpolator&>(*this).value,
                         static_cast<const ConstantPathInterpolator&>(other).value);
        case LinearInterpolatorKind:
        case SmoothInterpolatorKind: {
            const auto& a = static_cast<const TransitionPathInterpolator&>(*this);
            const auto& b = static_cast<const TransitionPathInterpolator&>(other);
            return close(a.from_value, b.from_value) && close(a.to_value, b.to_value);
        }
        case ParametricInterpolatorKind: {
            const auto& a = static_cast<const ParametricPathInterpolator&>(*this);
            const auto& b = static_cast<const ParametricPathInterpolator&>(other);
            return a.expression() == b.expression() && close(a.scaling(), b.scaling()) &&
                   close(a.offset_value(), b.offset_value());
        }
        case SliceInterpolatorKind: {
            const auto& a = static_cast<const SlicePathInterpolator&>(*this);
            const auto& b = static_cast<const SlicePathInterpolator&>(other);
            // Comparing the bases calls this operator again, so nested slices are compared down to
            // the innermost profile.
            return close(a.start(), b.start()) && close(a.end(), b.end()) && a.base() == b.base();
        }
    }
    return false;
}

std::shared_ptr<PathInterpolator> ConstantPathInterpolator::clone() const {
    // The value is kept exactly, fraction included, so that copies evaluate like the original.
    return std::make_shared<ConstantPathInterpolator>(value);
}

std::string ConstantPathInterpolator::print() const {
    std::ostringstream out = text_stream();
    out << "ConstantPathInterpolator(" << value << ", min_evals=" << min_evals << ')';
    return out.str();
}

bool TransitionPathInterpolator::constant_value(double& result) const {
    // The mean is written even when the answer is false: for 4 and 6 the result is 5 although the
    // profile is not constant.
    result = (from_value + to_value) * 0.5;
    return std::fabs(from_value - to_value) < 1e-16;
}

std::shared_ptr<PathInterpolator> LinearPathInterpolator::clone() const {
    return std::make_shared<LinearPathInterpolator>(from_value, to_value);
}

std::string LinearPathInterpolator::print() const {
    std::ostringstream out = text_stream();
    out << "LinearPathInterpolator(" << from_value << ", " << to_value << ", min_evals=" << min_evals << ')';
    return out.str();
}

std::shared_ptr<PathInterpolator> SmoothPathInterpolator::clone() const {
    return std::make_shared<SmoothPathInterpolator>(from_value, to_value);
}

std::string SmoothPathInterpolator::print() const {
    std::ostringstream out = text_stream();
    out << "SmoothPathInterpolator(" << from_value << ", " << to_value << ", min_evals=" << min_evals << ')';
    return out.str();
}

ParametricPathInterpolator::ParametricPathInterpolator(const Expression& source, double scaling, double offset_value)
    : PathInterpolator(ParametricInterpolatorKind, 5), expression_(source), scaling_(scaling),
      offset_value_(offset_value) {
    // The slots point into the entries of this object's own expression, so those entries must not
    // be reallocated while it lives. With five entries the value is read from index 3 and the
    // derivative from index 4.
    const std::size_t count = expression_.entries.size();
    if (count >= 2) {
        value_slot_ = &expression_.entries[count - 2].value;
        derivative_slot_ = &expression_.entries[count - 1].value;
    }
    // Requiring three entries implies that both slots were set, which evaluate() depends on.
    valid_ = expression_.parameter_count == 1 && count >= 3;
}

std::shared_ptr<PathInterpolator> ParametricPathInterpolator::clone() const {
    return std::make_shared<ParametricPathInterpolator>(expression_, scaling_, offset_value_);
}

void ParametricPathInterpolator::evaluate(double u, double& value, double& derivative, ErrorHandler& error) const {
    // The outputs keep their previous contents when the expression is invalid.
    if (!valid_) {
        error.set_error("Invalid parametric interpolator expression.");
        return;
    }
    expression_.evaluate(u);
    value = *value_slot_ * double(DATABASE_UNIT) * scaling_ + offset_value_;
    // The offset is a constant and drops out of the derivative, while the unit and the scaling
    // apply to both.
    derivative = *derivative_slot_ * double(DATABASE_UNIT) * scaling_;
}

std::string ParametricPathInterpolator::print() const {
    std::ostringstream out = text_stream();
    out << "ParametricPathInterpolator(" << expression_.str(false) << ", " << scaling_ << ", " << offset_value_
        << ", min_evals=" << min_evals << ')';
    return out.str();
}

// Takes a copy of the base, so later changes to the original do not reach the slice.
SlicePathInterpolator::SlicePathInterpolator(const PathInterpolator& base, double start, double end)
    : PathInterpolator(SliceInterpolatorKind, base.min_evals), base_(base.clone()), start_(start), end_(end) {}

// Shares the given base instead of copying it. The pointer must not be null, and its minimum is
// read before the move because the base class is initialised first.
SlicePathInterpolator::SlicePathInterpolator(std::shared_ptr<PathInterpolator> base, double start, double end)
    : PathInterpolator(SliceInterpolatorKind, base->min_evals), base_(std::move(base)), start_(start), end_(end) {}

std::shared_ptr<PathInterpolator> SlicePathInterpolator::clone() const {
    // Passing the object and not the pointer picks the copying constructor, so the clone gets a
    // base of its own.
    return std::make_shared<SlicePathInterpolator>(*base_, start_, end_);
}

void SlicePathInterpolator::evaluate(double u, double& value, double& derivative, ErrorHandler& error) const {
    // The handler may already carry an error from earlier work, so only a change from good to
    // failed proves that this call failed.
    const bool failed_before = !error.ok();
    // Starting from the caller's value means that a base which writes nothing leaves it unchanged.
    double v = value;
    double d = 0.0;
    // Blends the bounds, so u = 0 gives the start and u = 1 the end. A slice from 0.2 to 0.6
    // evaluates its base at 0.4 for u = 0.5.
    base_->evaluate((1.0 - u) * start_ + u * end_, v, d, error);
    if (!failed_before && !error.ok()) return;
    value = v;
    // By the chain rule the slope is scaled by the width of the range, 0.4 in that example; a
    // range with its end below its start flips the sign.
    derivative = d * (end_ - start_);
}

std::string SlicePathInterpolator::print() const {
    std::ostringstream out = text_stream();
    out << "SlicePathInterpolator(" << base_->print() << ", " << start_ << ", " << end_ << ", min_evals=" << min_evals
        << ')';
    return out.str();
}

}  // namespace lumo
