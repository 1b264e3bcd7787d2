#pragma once

// Sections of a path: pieces of the spine over a parameter t in [0, size], each with a width and an
// offset profile. A line of a path is the spine displaced along its left normal by
// width_fraction * width + offset_fraction * offset; sections evaluate such lines, snap their points
// to the grid and sample them adaptively within the tolerance.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/expression.h"
#include "base/units.h"
#include "geometry/path_interpolator.h"
#include "geometry/transform.h"

namespace lumo {

class LmxStream;

enum PathSectionKind : int32_t {
    SegmentSectionKind = 0,
    ArcSectionKind = 1,
    EulerSectionKind = 2,
    BezierSectionKind = 3,
    ParametricSectionKind = 4,
};

// Samples of one section on one line of a path.
struct PathSectionSamples {
    // Section parameter of each recorded sample, ascending.
    std::vector<double> parameters;
    // Distance of each sample from the output point before it; running lengths from the path start
    // once the whole line is sampled.
    std::vector<double> lengths;
    // False when the caller keeps only the sampled points: nothing is recorded.
    bool recorded = true;
};

// A point of a line found before sampling (the joins evaluate the ends of the ranges they fix): the grid
// point and its position before snapping, as PathSection::grid_point evaluates them; `known` false when none.
struct PathLinePoint {
    bool known = false;
    IntPoint point{};
    DoublePoint position{};
};

// The points at the start and end parameters of a sampled range, where known.
struct PathRangeEnds {
    PathLinePoint start;
    PathLinePoint end;
};

class PathSection {
public:
    PathSectionKind kind;
    double size;
    uint32_t min_evals;
    uint32_t max_evals;
    std::shared_ptr<PathInterpolator> width;
    std::shared_ptr<PathInterpolator> offset;

    // min_evals starts as the larger profile min_evals times the multiplier; both profiles are required.
    PathSection(PathSectionKind section_kind, double section_size, uint32_t multiplier, uint32_t evals_limit,
                std::shared_ptr<PathInterpolator> width_profile, std::shared_ptr<PathInterpolator> offset_profile);
    PathSection(const PathSection&) = delete;
    PathSection& operator=(const PathSection&) = delete;
    virtual ~PathSection() = default;

    // Same kind and fields with cloned profiles.
    virtual std::shared_ptr<PathSection> clone() const = 0;
    // Changes the spine; the profiles are the path's business.
    virtual void transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                           const GeometryContext& context, ErrorHandler& error) = 0;
    // Point of the line (wf, of) at t; t outside [0, size] extrapolates along the end gradient.
    virtual void evaluate(double t, double wf, double of, DoublePoint& position, DoublePoint& gradient,
                          double& width_value, double& offset_value, double* curvature, ErrorHandler& error) const;
    // evaluate, rounded and snapped: to half the grid on lines with wf 0, to the grid otherwise.
    virtual void grid_point(double t, double wf, double of, IntPoint& point, DoublePoint& gradient, double& width_value,
                            double& offset_value, double* curvature, const GeometryContext& context,
                            ErrorHandler& error) const;
    // Appends the samples of [start, end] on the line (wf, of) to `points` and records them in `samples`.
    // The end point itself is never appended. `ends` may spare the evaluations at start and end.
    virtual void sample(std::vector<IntPoint>& points, double start, double end, double wf, double of, bool first,
                        bool last, PathSectionSamples& samples, const GeometryContext& context, ErrorHandler& error,
                        const PathRangeEnds& ends = {}) const;
    virtual std::string print() const = 0;
    // Spine position and derivative with respect to t, for t in [0, size].
    virtual void spine(double t, DoublePoint& position, DoublePoint& gradient, ErrorHandler& error) const = 0;
    // Whether lines of this section can be evaluated on several threads at once: false when the section
    // or one of its profiles writes shared state while evaluating (expressions write their value slots).
    virtual bool samples_concurrently() const;

    // Rotation by an angle in degrees about an integer centre.
    void rotate_about(double angle, const IntPoint& centre, const GeometryContext& context, ErrorHandler& error);

    // Same kind, size, profiles and defining fields (evaluation limits are not compared).
    bool operator==(const PathSection& other) const;
    bool operator!=(const PathSection& other) const { return !(*this == other); }

    // Records inside path records (defined under storage/).
    static void write_lmx(LmxStream& stream, std::string& buffer, const PathSection& section);
    static std::shared_ptr<PathSection> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const PathSection& section);
    static std::shared_ptr<PathSection> from_json(const nlohmann::json& json, ErrorHandler& error);

    // Larger min_evals of the two profiles.
    uint32_t profile_min_evals() const;

protected:
    // ", size=..., min_evals=..., max_evals=..., width=..., offset=...)"
    std::string print_tail() const;
};

// Polyline section: t counts segments (size = vertex count - 1). Corners of offset lines are mitred;
// outer corners can be bevelled or rounded instead.
class SegmentPathSection : public PathSection {
public:
    std::vector<IntPoint> vertices;
    // Miter limit of outer corners; negative never bevels.
    double bevel_join_limit;
    bool round_joins;

    SegmentPathSection(std::vector<IntPoint> points, double join_limit, bool round, uint32_t evals,
                       uint32_t evals_limit, std::shared_ptr<PathInterpolator> width_profile,
                       std::shared_ptr<PathInterpolator> offset_profile);

    std::shared_ptr<PathSection> clone() const override;
    void transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                   const GeometryContext& context, ErrorHandler& error) override;
    void evaluate(double t, double wf, double of, DoublePoint& position, DoublePoint& gradient, double& width_value,
                  double& offset_value, double* curvature, ErrorHandler& error) const override;
    void grid_point(double t, double wf, double of, IntPoint& point, DoublePoint& gradient, double& width_value,
                    double& offset_value, double* curvature, const GeometryContext& context,
                    ErrorHandler& error) const override;
    void sample(std::vector<IntPoint>& points, double start, double end, double wf, double of, bool first, bool last,
                PathSectionSamples& samples, const GeometryContext& context, ErrorHandler& error,
                const PathRangeEnds& ends = {}) const override;
    std::string print() const override;
    void spine(double t, DoublePoint& position, DoublePoint& gradient, ErrorHandler& error) const override;

    // Segment index and local fraction of a section parameter.
    std::size_t segment_index(double t, double& local) const;
    // Line point of one segment at a local fraction (extrapolated outside [0, 1]).
    void evaluate_segment(std::size_t index, double local, double wf, double of, DoublePoint& position,
                          DoublePoint& gradient, double& width_value, double& offset_value, double* curvature,
                          ErrorHandler& error) const;
    // Local parameters p on segment j - 1 and q on segment j where the lines of the two segments meet.
    void join_parameters(std::size_t joint, double wf, double of, double& p, double& q, const GeometryContext& context,
                         ErrorHandler& error) const;
    // Samples segment i from local x0 to x1.
    void sample_segment(std::vector<IntPoint>& points, std::size_t index, double x0, double x1, double wf, double of,
                        bool first, bool last, PathSectionSamples& samples, const GeometryContext& context,
                        ErrorHandler& error) const;

private:
    void segment_grid_point(std::size_t index, double local, double wf, double of, IntPoint& point,
                            DoublePoint& gradient, const GeometryContext& context, ErrorHandler& error) const;
    // True when the line (wf, of) can bend inside a segment (a non-constant profile with a non-zero fraction).
    bool line_bends(double wf, double of) const;
};

// Circular or elliptical arc (size 1). The endpoint correction, added linearly along t, makes the arc end
// exactly where its builder asked.
class ArcPathSection : public PathSection {
public:
    DoublePoint endpoint_delta;
    // Radii along the ellipse's own axes (equal for a circle).
    DoublePoint radius;
    DoublePoint center;
    // Polar angles (degrees) of the start and end seen from the centre; counter-clockwise when final is larger.
    double initial_angle;
    double final_angle;
    // Rotation (degrees) of the ellipse's axes.
    double rotation;

    // From `start` to `end` (the arc is corrected to end there).
    ArcPathSection(const IntPoint& end, const IntPoint& start, const IntPoint& radii, double initial, double final,
                   double axis_rotation, uint32_t evals, uint32_t evals_limit,
                   std::shared_ptr<PathInterpolator> width_profile, std::shared_ptr<PathInterpolator> offset_profile,
                   int64_t tolerance);
    // From `start`, ending where the arc does.
    ArcPathSection(const IntPoint& start, const IntPoint& radii, double initial, double final, double axis_rotation,
                   uint32_t evals, uint32_t evals_limit, std::shared_ptr<PathInterpolator> width_profile,
                   std::shared_ptr<PathInterpolator> offset_profile, int64_t tolerance);
    // From every stored field (min_evals as given).
    ArcPathSection(const DoublePoint& delta, const DoublePoint& radii, const DoublePoint& centre, double initial,
                   double final, double axis_rotation, uint32_t evals, uint32_t evals_limit,
                   std::shared_ptr<PathInterpolator> width_profile, std::shared_ptr<PathInterpolator> offset_profile);

    std::shared_ptr<PathSection> clone() const override;
    void transform(const IntPoint& translation, double rotation_angle, double magnification, bool x_reflection,
                   const GeometryContext& context, ErrorHandler& error) override;
    std::string print() const override;
    void spine(double t, DoublePoint& position, DoublePoint& gradient, ErrorHandler& error) const override;

    // Equal radii and no endpoint correction.
    bool is_circular() const;

    // PathSection::sample for constant width and offset values.
    void sample_constant(std::vector<IntPoint>& points, double start, double end, double wf, double of,
                         double width_value, double offset_value, bool first, bool last, PathSectionSamples& samples,
                         const GeometryContext& context, ErrorHandler& error, const PathRangeEnds& ends = {}) const;

private:
    // Ellipse parameters of the start and end (radians), and the rotation's cosine and sine.
    double t0_ = 0.0, t1_ = 0.0, cos_ = 1.0, sin_ = 0.0;
    // Cosines and sines of t0_ and t1_: the joins and the builders evaluate the ends.
    double end_cos_[2] = {1.0, 1.0}, end_sin_[2] = {0.0, 0.0};
    void update_angles();
    // Cosine and sine of a (the stored ones when a has the bits of t0_ or t1_).
    void angle_cos_sin(double a, double& c, double& s) const;
    DoublePoint ellipse_point(double a) const;
};

// Bend whose curvature grows linearly from zero (a clothoid), stays constant over a middle circular part and
// falls back to zero, so that it starts and ends where a circular arc of `radius` would, with the same tangents.
class EulerPathSection : public PathSection {
public:
    DoublePoint endpoint_delta;
    DoublePoint origin;
    // Effective radius requested.
    int64_t radius;
    // Degrees; the bend turns by final - initial (clockwise when initial is larger).
    double initial_angle;
    double final_angle;
    // Share of each half of the bend spent on the spiral, in [0, 1].
    double euler_fraction;

    // From `start` to `end` (corrected to end there). The shape computation reports to `error`.
    EulerPathSection(const IntPoint& end, const IntPoint& start, int64_t effective_radius, double initial,
                     double final, double fraction, uint32_t evals, uint32_t evals_limit,
                     std::shared_ptr<PathInterpolator> width_profile,
                     std::shared_ptr<PathInterpolator> offset_profile, ErrorHandler& error);
    EulerPathSection(const IntPoint& start, int64_t effective_radius, double initial, double final, double fraction,
                     uint32_t evals, uint32_t evals_limit, std::shared_ptr<PathInterpolator> width_profile,
                     std::shared_ptr<PathInterpolator> offset_profile, ErrorHandler& error);
    // From `start` to `end`, taking the shape of `like` where that is the shape this bend computes (the same
    // radius, fraction and size of turn, as the halves of an S bend mostly have).
    EulerPathSection(const IntPoint& end, const IntPoint& start, int64_t effective_radius, double initial,
                     double final, double fraction, uint32_t evals, uint32_t evals_limit,
                     std::shared_ptr<PathInterpolator> width_profile,
                     std::shared_ptr<PathInterpolator> offset_profile, const EulerPathSection& like,
                     ErrorHandler& error);
    // From every stored field (min_evals as given).
    EulerPathSection(const DoublePoint& delta, const DoublePoint& start, int64_t effective_radius, double initial,
                     double final, double fraction, uint32_t evals, uint32_t evals_limit,
                     std::shared_ptr<PathInterpolator> width_profile,
                     std::shared_ptr<PathInterpolator> offset_profile, ErrorHandler& error);

    std::shared_ptr<PathSection> clone() const override;
    void transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                   const GeometryContext& context, ErrorHandler& error) override;
    std::string print() const override;
    void spine(double t, DoublePoint& position, DoublePoint& gradient, ErrorHandler& error) const override;

    bool clockwise() const { return clockwise_; }
    double scale() const { return scale_; }
    double total_length() const { return length_; }
    double spiral_length() const { return spiral_length_; }
    double arc_radius() const { return arc_radius_; }
    const DoublePoint& apex() const { return apex_; }

    // PathSection::sample for constant width and offset values.
    void sample_constant(std::vector<IntPoint>& points, double start, double end, double wf, double of,
                         double width_value, double offset_value, bool first, bool last, PathSectionSamples& samples,
                         const GeometryContext& context, ErrorHandler& error, const PathRangeEnds& ends = {}) const;

private:
    // Derived shape: normalised curve of unit spiral parameter, scaled by scale_.
    double scale_ = 1.0, arc_radius_ = 0.0, length_ = 0.0, spiral_length_ = 0.0, spiral_angle_ = 0.0;
    DoublePoint arc_base_{}, apex_{};
    double direction_sin_ = 0.0, direction_cos_ = 1.0, mirror_angle_ = 0.0;
    // Rotations by minus and plus the mirror angle (the second with the reflection), prepared once.
    DoubleTransform unmirror_, mirror_;
    bool clockwise_ = false;
    // Whether the shape is the one update_shape computed for the current radius, fraction and angles, with
    // nothing reported.
    bool shaped_ = false;
    // shape_point at t = 0 and t = 1, kept with the shape: the builders, the joins and the path's end
    // evaluate the ends.
    DoublePoint start_point_{}, start_gradient_{}, end_point_{}, end_gradient_{};
    // What sample_constant prepares from the shape alone, for every line: kept here by the first line sampled
    // (state 2 once written; 0 again whenever the shape changes).
    struct LineSetup;
    static constexpr std::size_t LINE_SETUP_BYTES = 208;
    alignas(16) mutable unsigned char line_setup_[LINE_SETUP_BYTES];
    mutable uint32_t line_setup_state_ = 0;
    // Computes the shape, or takes that of `like` when it would compute the same.
    void update_shape(ErrorHandler& error, const EulerPathSection* like = nullptr);
    // update_shape without the ends; true when the shape, ends included, was taken from `like`.
    bool compute_shape(ErrorHandler& error, const EulerPathSection* like);
    // Point and gradient of the normalised curve at t, before the flip of clockwise bends and the placement.
    void shape_point(double t, DoublePoint& p, DoublePoint& g) const;
};

// Bezier curve of any degree through integer control points (first and last on the curve); size 1.
class BezierPathSection : public PathSection {
public:
    std::vector<IntPoint> controls;
    // (n - 1) (controls[i + 1] - controls[i]).
    std::vector<IntPoint> derivative_controls;

    BezierPathSection(std::vector<IntPoint> points, uint32_t evals, uint32_t evals_limit,
                      std::shared_ptr<PathInterpolator> width_profile, std::shared_ptr<PathInterpolator> offset_profile);

    std::shared_ptr<PathSection> clone() const override;
    void transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                   const GeometryContext& context, ErrorHandler& error) override;
    std::string print() const override;
    void spine(double t, DoublePoint& position, DoublePoint& gradient, ErrorHandler& error) const override;

private:
    void update_derivatives();
};

// Curve computed by an expression of one parameter whose last four entries are, in user units, the
// position x and y and the gradient x and y; placed by origin, rotation, scaling and reflection. Size 1.
class ParametricPathSection : public PathSection {
public:
    DoublePoint origin;
    double rotation;
    double scaling;
    bool x_reflection;

    ParametricPathSection(const Expression& source, const DoublePoint& translation, double rotation_angle,
                          double magnification, bool reflection, uint32_t evals, uint32_t evals_limit,
                          std::shared_ptr<PathInterpolator> width_profile,
                          std::shared_ptr<PathInterpolator> offset_profile);

    std::shared_ptr<PathSection> clone() const override;
    void transform(const IntPoint& translation, double rotation_angle, double magnification, bool reflection,
                   const GeometryContext& context, ErrorHandler& error) override;
    std::string print() const override;
    void spine(double t, DoublePoint& position, DoublePoint& gradient, ErrorHandler& error) const override;

    bool samples_concurrently() const override { return false; }

    const Expression& expression() const { return expression_; }
    // One parameter and at least four named entries.
    bool valid() const { return valid_; }

private:
    // Evaluation writes the expression's value slots.
    mutable Expression expression_;
    const double* slots_[4] = {nullptr, nullptr, nullptr, nullptr};
    bool valid_ = false;
};

// Normalised Fresnel integrals S(x) and C(x) (integrals of sin and cos of pi s^2 / 2 from 0 to x), and the
// sine and cosine of pi x^2 / 2.
void fresnel_integrals(double x, double& s, double& c, double& sin_q, double& cos_q);

// Rounds a double point half away from zero (clamped to the 64-bit range) and snaps it to the step.
IntPoint snap_double_point(const DoublePoint& point, int64_t step);

// "(x, y)" of a point in user units, as messages write points.
std::string user_point_text(const IntPoint& point);

}  // namespace lumo
