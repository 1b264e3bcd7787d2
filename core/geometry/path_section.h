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
#include "base/units.h"
#include "geometry/path_interpolator.h"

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
                           ErrorHandler& error) = 0;
    // Point of the line (wf, of) at t; t outside [0, size] extrapolates along the end gradient.
    virtual void evaluate(double t, double wf, double of, DoublePoint& position, DoublePoint& gradient,
                          double& width_value, double& offset_value, double* curvature, ErrorHandler& error) const;
    // evaluate, rounded and snapped: to half the grid on lines with wf 0, to the grid otherwise.
    virtual void grid_point(double t, double wf, double of, IntPoint& point, DoublePoint& gradient, double& width_value,
                            double& offset_value, double* curvature, const GeometryContext& context,
                            ErrorHandler& error) const;
    // Appends the samples of [start, end] on the line (wf, of) to `points` and records them in `samples`.
    // The end point itself is never appended.
    virtual void sample(std::vector<IntPoint>& points, double start, double end, double wf, double of, bool first,
                        bool last, PathSectionSamples& samples, const GeometryContext& context,
                        ErrorHandler& error) const;
    virtual std::string print() const = 0;
    // Spine position and derivative with respect to t, for t in [0, size].
    virtual void spine(double t, DoublePoint& position, DoublePoint& gradient, ErrorHandler& error) const = 0;

    // Rotation by an angle in degrees about an integer centre.
    void rotate_about(double angle, const IntPoint& centre, ErrorHandler& error);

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
                   ErrorHandler& error) override;
    void evaluate(double t, double wf, double of, DoublePoint& position, DoublePoint& gradient, double& width_value,
                  double& offset_value, double* curvature, ErrorHandler& error) const override;
    void grid_point(double t, double wf, double of, IntPoint& point, DoublePoint& gradient, double& width_value,
                    double& offset_value, double* curvature, const GeometryContext& context,
                    ErrorHandler& error) const override;
    void sample(std::vector<IntPoint>& points, double start, double end, double wf, double of, bool first, bool last,
                PathSectionSamples& samples, const GeometryContext& context, ErrorHandler& error) const override;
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

// Rounds a double point half away from zero (clamped to the 64-bit range) and snaps it to the step.
IntPoint snap_double_point(const DoublePoint& point, int64_t step);

// "(x, y)" of a point in user units, as messages write points.
std::string user_point_text(const IntPoint& point);

}  // namespace lumo
