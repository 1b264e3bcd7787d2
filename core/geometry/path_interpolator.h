#pragma once

// Width and offset profiles of path sections: scalar functions of the section fraction u in [0, 1],
// valued in database units. Sections and slices may share a profile object (the builders reuse equal
// ones), so scale and offset change only profiles of fresh copies (clone).

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error_handler.h"
#include "base/expression.h"
#include "base/units.h"

namespace lumo {

class LmxStream;

enum PathInterpolatorKind : uint32_t {
    ConstantInterpolatorKind = 0,
    LinearInterpolatorKind = 1,
    SmoothInterpolatorKind = 2,
    ParametricInterpolatorKind = 3,
    SliceInterpolatorKind = 4,
};

class PathInterpolator {
public:
    PathInterpolatorKind kind;
    // Least number of evaluations a section with this profile needs.
    uint32_t min_evals;

    PathInterpolator(PathInterpolatorKind interpolator_kind, uint32_t evals)
        : kind(interpolator_kind), min_evals(evals) {}
    PathInterpolator(const PathInterpolator&) = delete;
    PathInterpolator& operator=(const PathInterpolator&) = delete;
    virtual ~PathInterpolator() = default;

    virtual std::shared_ptr<PathInterpolator> clone() const = 0;
    virtual void scale(double factor) = 0;
    // Adds delta; with clamp, an end value that would change sign becomes 0.
    virtual void offset(double delta, bool clamp) = 0;
    // True (with the value) when the profile is constant.
    virtual bool constant_value(double& value) const = 0;
    // Value and derivative with respect to u; outputs untouched on error.
    virtual void evaluate(double u, double& value, double& derivative, ErrorHandler& error) const = 0;
    virtual std::string print() const = 0;

    bool operator==(const PathInterpolator& other) const;
    bool operator!=(const PathInterpolator& other) const { return !(*this == other); }

    // Records inside path section records (defined under storage/).
    static void write_lmx(LmxStream& stream, std::string& buffer, const PathInterpolator& interpolator);
    static std::shared_ptr<PathInterpolator> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const PathInterpolator& interpolator);
    static std::shared_ptr<PathInterpolator> from_json(const nlohmann::json& json, ErrorHandler& error);
};

// Clamp rule of PathInterpolator::offset for one value.
double offset_profile_value(double value, double delta, bool clamp);

class ConstantPathInterpolator : public PathInterpolator {
public:
    double value;

    explicit ConstantPathInterpolator(double constant) : PathInterpolator(ConstantInterpolatorKind,
                                      1), value(constant) {}

    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override { value *= factor; }
    void offset(double delta, bool clamp) override { value = offset_profile_value(value, delta, clamp); }
    bool constant_value(double& result) const override {
        result = value;
        return true;
    }
    void evaluate(double u, double& result, double& derivative, ErrorHandler& error) const override {
        result = value;
        derivative = 0.0;
    }
    std::string print() const override;
};

// Linear and smooth (cubic Hermite with zero end slopes) transitions between two values.
class TransitionPathInterpolator : public PathInterpolator {
public:
    double from_value;
    double to_value;

    void scale(double factor) override {
        from_value *= factor;
        to_value *= factor;
    }
    void offset(double delta, bool clamp) override {
        from_value = offset_profile_value(from_value, delta, clamp);
        to_value = offset_profile_value(to_value, delta, clamp);
    }
    bool constant_value(double& result) const override;

protected:
    TransitionPathInterpolator(PathInterpolatorKind interpolator_kind, uint32_t evals, double from, double to)
        : PathInterpolator(interpolator_kind, evals), from_value(from), to_value(to) {}
};

class LinearPathInterpolator : public TransitionPathInterpolator {
public:
    LinearPathInterpolator(double from, double to) : TransitionPathInterpolator(LinearInterpolatorKind, 2, from, to) {}

    std::shared_ptr<PathInterpolator> clone() const override;
    void evaluate(double u, double& value, double& derivative, ErrorHandler& error) const override {
        value = from_value + (to_value - from_value) * u;
        derivative = to_value - from_value;
    }
    std::string print() const override;
};

class SmoothPathInterpolator : public TransitionPathInterpolator {
public:
    SmoothPathInterpolator(double from, double to) : TransitionPathInterpolator(SmoothInterpolatorKind, 5, from, to) {}

    std::shared_ptr<PathInterpolator> clone() const override;
    void evaluate(double u, double& value, double& derivative, ErrorHandler& error) const override {
        const double d = to_value - from_value;
        value = from_value + d * u * u * (3.0 - 2.0 * u);
        derivative = 6.0 * d * u * (1.0 - u);
    }
    std::string print() const override;
};

// Profile computed by an expression of one parameter whose last two entries are the value and its
// derivative, in user units.
class ParametricPathInterpolator : public PathInterpolator {
public:
    ParametricPathInterpolator(const Expression& source, double scaling, double offset_value);

    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override {
        scaling_ *= factor;
        offset_value_ *= factor;
    }
    void offset(double delta, bool clamp) override { offset_value_ += delta; }
    bool constant_value(double& value) const override { return false; }
    void evaluate(double u, double& value, double& derivative, ErrorHandler& error) const override;
    std::string print() const override;

    const Expression& expression() const { return expression_; }
    double scaling() const { return scaling_; }
    double offset_value() const { return offset_value_; }
    // One parameter and at least two named entries.
    bool valid() const { return valid_; }

private:
    // Evaluation writes the expression's value slots.
    mutable Expression expression_;
    double scaling_;
    double offset_value_;
    const double* value_slot_ = nullptr;
    const double* derivative_slot_ = nullptr;
    bool valid_ = false;
};

// Another profile restricted to the fractions [start, end] of its range.
class SlicePathInterpolator : public PathInterpolator {
public:
    SlicePathInterpolator(const PathInterpolator& base, double start, double end);
    // Takes `base` itself, not a copy: it may be shared.
    SlicePathInterpolator(std::shared_ptr<PathInterpolator> base, double start, double end);

    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override { base_->scale(factor); }
    void offset(double delta, bool clamp) override { base_->offset(delta, clamp); }
    bool constant_value(double& value) const override { return base_->constant_value(value); }
    void evaluate(double u, double& value, double& derivative, ErrorHandler& error) const override;
    std::string print() const override;

    const PathInterpolator& base() const { return *base_; }
    const std::shared_ptr<PathInterpolator>& shared_base() const { return base_; }
    double start() const { return start_; }
    double end() const { return end_; }

private:
    std::shared_ptr<PathInterpolator> base_;
    double start_;
    double end_;
};

}  // namespace lumo
