#pragma once

// The path structure: a chain of sections grown from an origin, each with its own width and offset
// profile. Builders append at the current end; lines, outline and queries sample the sections.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "geometry/path_interpolator.h"
#include "geometry/path_section.h"
#include "geometry/polygon.h"
#include "geometry/structure.h"

namespace lumo {

// One point of Path::integration_points.
struct PathIntegrationPoint {
    IntPoint position;
    DoublePoint direction;  // unit tangent
    double length = 0.0;    // from the start of the line
    double width = 0.0;
    double offset = 0.0;
    double curvature = 0.0;  // per database unit, positive to the left
};

class Path : public Structure {
public:
    // Where the next section starts.
    IntPoint end_position;
    int64_t end_width;
    int64_t end_offset;
    // Start and end cap extensions, fractions of the width at that end.
    std::array<double, 2> cap_extensions;
    std::array<bool, 2> round_caps;
    bool scale_profile;
    std::vector<std::shared_ptr<PathSection>> path_sections;

    // A path without sections ending at `end` (taken as it is; make_path snaps an origin).
    Path(const IntPoint& end, int64_t width, int64_t offset, const std::array<double, 2>& caps,
         const std::array<bool, 2>& round, bool scale_profile_flag);
    // Copies go through clone, which clones every section.
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;
    ~Path() override;

    // A copy that continues exactly where this path ends.
    std::shared_ptr<Structure> clone(const GeometryContext& context) const override;
    Polygon to_polygon(const GeometryContext& context, ErrorHandler& error) const override;
    // Measures of the outline, without copying it.
    Int128 area(const GeometryContext& context, ErrorHandler& error) const override;
    int64_t perimeter(const GeometryContext& context, ErrorHandler& error) const override;
    IntBox bounds(const GeometryContext& context, ErrorHandler& error) const override;
    bool is_empty(const GeometryContext& context, ErrorHandler& error) const override;
    void transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                   const GeometryContext& context, ErrorHandler& error) override;
    void translate(const IntPoint& translation, const GeometryContext& context, ErrorHandler& error) override;
    void rotate(double angle, const IntPoint& center, const GeometryContext& context, ErrorHandler& error) override;
    void scale(double factor, const IntPoint& center, const GeometryContext& context, ErrorHandler& error) override;
    void mirror(const IntPoint& axis_endpoint, const IntPoint& axis_origin, const GeometryContext& context,
                ErrorHandler& error) override;
    // The start in the text forms is the unsnapped spine start.
    std::string str(bool repr) const override;
    std::string to_svg(const std::string& class_name, bool element_only, const GeometryContext& context,
                       ErrorHandler& error) const;

    // Same end, end values, caps, flag and sections (properties, ids, limits and caches are not compared).
    bool operator==(const Path& other) const;
    bool equals(const Structure& other) const override { return *this == static_cast<const Path&>(other); }

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Path>& path,
                          ErrorHandler& error);
    static std::shared_ptr<Path> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<Path>& path);
    static std::shared_ptr<Path> from_json(const nlohmann::json& json, ErrorHandler& error);

    // Builders. Empty profiles continue the current end values as constants. A builder that reports an
    // error leaves the path as it was.
    void segment(std::vector<IntPoint> points, bool relative, double join_limit, bool round_joins, uint32_t min_evals,
                 uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                 std::shared_ptr<PathInterpolator> offset, const GeometryContext& context, ErrorHandler& error);
    void segment_to(IntPoint point, bool relative, double join_limit, uint32_t min_evals, uint32_t max_evals,
                    std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                    const GeometryContext& context, ErrorHandler& error);

    // Circular or elliptical arc from the end: radii along the arc's axes, polar angles of its start and end
    // (degrees) seen from its centre, rotation of its axes. arc_to corrects the arc to end at `endpoint`.
    void arc(const IntPoint& radii, double initial_angle, double final_angle, double rotation, uint32_t min_evals,
             uint32_t max_evals, std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
             const GeometryContext& context, ErrorHandler& error);
    void arc_to(const IntPoint& endpoint, const IntPoint& radii, double initial_angle, double final_angle,
                double rotation, uint32_t min_evals, uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                std::shared_ptr<PathInterpolator> offset, const GeometryContext& context, ErrorHandler& error);
    // Arc with Euler transitions of the given fraction.
    void euler_arc(int64_t radius, double initial_angle, double final_angle, double euler_fraction,
                   uint32_t min_evals, uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                   std::shared_ptr<PathInterpolator> offset, const GeometryContext& context, ErrorHandler& error);
    void euler_arc_to(const IntPoint& endpoint, int64_t radius, double initial_angle, double final_angle,
                      double euler_fraction, uint32_t min_evals, uint32_t max_evals,
                      std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                      const GeometryContext& context, ErrorHandler& error);
    // Turn by an angle (degrees, positive to the left) from the current direction.
    void turn(int64_t radius, double angle, double euler_fraction, uint32_t min_evals, uint32_t max_evals,
              std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
              const GeometryContext& context, ErrorHandler& error);
    void turn_to(const IntPoint& endpoint, int64_t radius, double angle, double euler_fraction, uint32_t min_evals,
                 uint32_t max_evals, std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                 const GeometryContext& context, ErrorHandler& error);
    // Two equal opposite arcs to `endpoint`, leaving in the direction the path arrives (or `direction`).
    void s_bend(IntPoint endpoint, bool relative, double euler_fraction, const DoublePoint* direction,
                uint32_t min_evals, uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                std::shared_ptr<PathInterpolator> offset, const GeometryContext& context, ErrorHandler& error);
    // Bezier curve from the end through the control points.
    void bezier(std::vector<IntPoint> controls, bool relative, uint32_t min_evals, uint32_t max_evals,
                std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                const GeometryContext& context, ErrorHandler& error);
    // Curve of an expression of one parameter (last four entries: x, y, dx, dy in user units), moved to the
    // end when relative.
    void parametric(const Expression& expression, bool relative, uint32_t min_evals, uint32_t max_evals,
                    std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                    const GeometryContext& context, ErrorHandler& error);

    // A copy whose profiles are replaced by constants or shifted to start at the given width and offset.
    std::shared_ptr<Path> updated_copy(int64_t width, int64_t offset, bool constant_width, bool constant_offset,
                                       bool relative, const GeometryContext& context, ErrorHandler& error) const;

    // Sum of the section sizes: the range of the path parameter.
    uint64_t total_size() const;
    // Empties the outline and the sampled lines.
    void clear_caches();

    // Points of the line (width fraction, offset fraction), appended to `points`.
    void line_vertices(std::vector<IntPoint>& points, double wf, double of, bool include_last,
                       const GeometryContext& context, ErrorHandler& error) const;
    // Along the centre line (include_offset) or the spine; -1 on error.
    double length(bool include_offset, const GeometryContext& context, ErrorHandler& error) const;
    // Spine point, gradient, width and offset at the path parameter u in [0, total_size].
    void position(double u, IntPoint& point, DoublePoint& gradient, int64_t& width, int64_t& offset,
                  const GeometryContext& context, ErrorHandler& error) const;
    // Points at distances along the path (database units), clamped to [0, length].
    void interpolate(const std::vector<double>& distances, bool include_offset, std::vector<IntPoint>& points,
                     std::vector<DoublePoint>& gradients, std::vector<int64_t>& widths,
                     std::vector<int64_t>& offsets, const GeometryContext& context, ErrorHandler& error) const;
    // Samples of the line refined where width, offset or curvature change by more than the relative
    // tolerances (a tolerance not above 0 disables its criterion).
    std::vector<PathIntegrationPoint> integration_points(double width_rtol, double offset_rtol,
                                                         double curvature_rtol, bool include_offset,
                                                         const GeometryContext& context, ErrorHandler& error) const;

private:
    // Caches, emptied by every change; an outline without vertices is not computed.
    mutable Polygon outline_;
    mutable std::vector<PathSectionSamples> spine_samples_;
    mutable std::vector<PathSectionSamples> center_samples_;
    // Centre-line gradient at the end, kept by append_sections (the gradient of a line with width
    // fraction 0 does not depend on its offset fraction); emptied with the caches.
    DoublePoint end_gradient_{};
    bool has_end_gradient_ = false;

    // Computes the outline cache when it is empty; false when that fails (the cache stays empty).
    bool compute_outline(const GeometryContext& context, ErrorHandler& error) const;

    // The profiles of a new section (empty ones become constants of the current end values) and the
    // end values they give. False, with the path unchanged, when a profile cannot be evaluated.
    bool prepare_profiles(std::shared_ptr<PathInterpolator>& width, std::shared_ptr<PathInterpolator>& offset,
                          int64_t& new_end_width, int64_t& new_end_offset, ErrorHandler& error) const;
    // The last section when a straight piece with these arguments extends it, else null.
    SegmentPathSection* mergeable_segment(double join_limit, bool round_joins, const PathInterpolator* width,
                                          const PathInterpolator* offset) const;
    // Appends new curved sections (the path's end moves to the spine end of the last one) with the new end
    // values, moving them out of `sections`. False, with the path unchanged, when a section reported or its
    // end cannot be evaluated.
    bool append_sections(std::span<std::shared_ptr<PathSection>> sections, int64_t new_end_width,
                         int64_t new_end_offset, const GeometryContext& context, ErrorHandler& error);
    bool append_section(std::shared_ptr<PathSection> section, int64_t new_end_width, int64_t new_end_offset,
                        const GeometryContext& context, ErrorHandler& error) {
        return append_sections({&section, 1}, new_end_width, new_end_offset, context, error);
    }
    // Direction at the end of the path: (1, 0) without sections, else the centre-line gradient there.
    bool end_direction(DoublePoint& direction, const GeometryContext& context, ErrorHandler& error) const;
    const std::vector<PathSectionSamples>& line_samples(bool include_offset, const GeometryContext& context,
                                                        ErrorHandler& error) const;
};

// A new path at the origin snapped to half the grid.
std::shared_ptr<Path> make_path(const IntPoint& origin, int64_t width, int64_t offset, const GeometryContext& context,
                                const std::array<double, 2>& caps = {0.0, 0.0},
                                const std::array<bool, 2>& round = {false, false}, bool scale_profile = true);

// Moves ta (on a) and tb (on b) to where the lines (wf, of) of the two sections meet.
void join_path_sections(double wf, double of, const PathSection& a, double& ta, const PathSection& b, double& tb,
                        const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo
