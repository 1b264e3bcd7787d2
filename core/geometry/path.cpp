// The path structure: construction, builders, copies and transformations.

#include "geometry/path.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <locale>
#include <numbers>
#include <sstream>

#include "base/number_format.h"
#include "geometry/exact.h"
#include "geometry/path_sampler.h"
#include "geometry/transform.h"

namespace lumo {

namespace {

// Evaluation counts add up as segments are merged; summing in 64 bits lets them stop at UINT32_MAX
// instead of wrapping to a small number.
uint32_t saturated_sum(uint32_t a, uint64_t b) {
    const uint64_t sum = uint64_t(a) + b;
    return sum > UINT32_MAX ? UINT32_MAX : uint32_t(sum);
}

// Drops points equal to the point before them, from `from` on (the points before it are already clean).
void remove_consecutive_repeats(std::vector<IntPoint>& points, std::size_t from) {
    if (points.size() < 2) return;
    // The first point has no predecessor, so scanning starts at index 1 at the earliest. `from`
    // must not exceed the number of points, or the resize at the end would add points.
    std::size_t kept = std::max<std::size_t>(from, 1);
    // points[kept - 1] is the last point retained, so runs of any length collapse: A B B C C with
    // from = 2 becomes A B C.
    for (std::size_t i = kept; i < points.size(); i++)
        if (points[i] != points[kept - 1]) points[kept++] = points[i];
    points.resize(kept);
}

// The sum is formed in 128 bits and clamped; the overflow flag is dropped, so a point beyond the
// range silently ends up on its border. shifted_checked is the variant that reports it.
IntPoint shifted(const IntPoint& p, const IntPoint& d) {
    bool overflow = false;
    return {clamp_to_int64(Int128(p.x) + d.x, overflow), clamp_to_int64(Int128(p.y) + d.y, overflow)};
}

IntPoint negated(const IntPoint& p) {
    constexpr int64_t low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    // The lowest 64-bit value has no positive counterpart, so it maps to the highest one, one unit
    // short, instead of overflowing.
    return {p.x == low ? high : -p.x, p.y == low ? high : -p.y};
}

// Unlike ==, this tells 0.0 from -0.0 and lets a NaN match the same NaN, so a shared profile
// stands for exactly the requested value.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// The constant of `value` that `profile` is or slices, or null.
std::shared_ptr<PathInterpolator> constant_in(const std::shared_ptr<PathInterpolator>& profile, double value) {
    // Looks through one slice at most, since a slice of a constant has the constant's value
    // everywhere. The profile must not be null.
    const std::shared_ptr<PathInterpolator>& constant =
        profile->kind == SliceInterpolatorKind ? static_cast<const SlicePathInterpolator&>(*profile).shared_base()
                                               : profile;
    // The kind has to be tested first: the cast to ConstantPathInterpolator is valid for that kind
    // alone.
    if (constant->kind != ConstantInterpolatorKind ||
        !same_bits(static_cast<const ConstantPathInterpolator&>(*constant).value, value))
        return nullptr;
    return constant;
}

// A constant profile of `value`: the last section's (or the base of its slice) when it has these bits.
std::shared_ptr<PathInterpolator> continued_constant(const std::vector<std::shared_ptr<PathSection>>& sections,
                                                     bool width, double value) {
    if (!sections.empty()) {
        const PathSection& last = *sections.back();
        // Handing back the very same object matters beyond saving an allocation: slice_of
        // recognises a profile by identity, so S bends in a row can share their slices just
        // because this returns the base they already use.
        if (auto constant = constant_in(width ? last.width : last.offset, value)) return constant;
    }
    return std::make_shared<ConstantPathInterpolator>(value);
}

// The slice [start, end] of `profile`: a profile of one of the last two sections when that is such a slice
// of the same object (the halves of S bends in a row share them), else a new one.
std::shared_ptr<PathInterpolator> slice_of(const std::vector<std::shared_ptr<PathSection>>& sections, bool width,
                                           const std::shared_ptr<PathInterpolator>& profile, double start,
                                           double end) {
    const std::size_t count = sections.size();
    // Visits the last section and the one before it, newest first. An S bend appends two halves,
    // so its [0, 0.5] slice is in the second to last section and its [0.5, 1] slice in the last.
    // Adding 2 to i rather than subtracting it from count avoids unsigned wraparound for short
    // paths.
    for (std::size_t i = count; i > 0 && i + 2 > count; i--) {
        const std::shared_ptr<PathInterpolator>& held = width ? sections[i - 1]->width : sections[i - 1]->offset;
        if (held->kind != SliceInterpolatorKind) continue;
        const auto& slice = static_cast<const SlicePathInterpolator&>(*held);
        if (slice.shared_base() == profile && same_bits(slice.start(), start) && same_bits(slice.end(), end))
            return held;
    }
    return std::make_shared<SlicePathInterpolator>(profile, start, end);
}


}  // namespace

// A new path has no sections, so its origin is also its end. The width and offset given here are
// what the first section continues as constants when it brings no profiles of its own.
Path::Path(const IntPoint& end, int64_t width, int64_t offset, const std::array<double, 2>& caps,
           const std::array<bool, 2>& round, bool scale_profile_flag)
    : Structure(PathType, PathKind), end_position(end), end_width(width),
      end_offset(offset), cap_extensions(caps), round_caps(round), scale_profile(scale_profile_flag) {}

Path::~Path() {
    center_samples_.clear();
    spine_samples_.clear();
    path_sections.clear();
}

std::shared_ptr<Path> make_path(const IntPoint& origin, int64_t width, int64_t offset, const GeometryContext& context,
                                const std::array<double, 2>& caps, const std::array<bool, 2>& round,
                                bool scale_profile) {
    // The snap is done here and not in the constructor, which takes its point as given; clone
    // depends on that to keep an end exactly.
    return std::make_shared<Path>(snap_point(origin, context.grid / 2), width, offset, caps, round, scale_profile);
}

// Drops what is derived from the sections: the end gradient, the outline and both sample lists.
// Any change to the sections or the end values has to call this, and the builders do so after
// their last early return, so a failed call leaves the caches in place.
void Path::clear_caches() {
    has_end_gradient_ = false;
    if (!outline_.vertices.empty() || !outline_.holes.empty()) outline_ = Polygon();
    spine_samples_.clear();
    center_samples_.clear();
}

uint64_t Path::total_size() const {
    uint64_t total = 0;
    for (const auto& section : path_sections) {
        const double sum = double(total) + section->size;
        // The literal rounds to 2^64 as a double, so larger sums clamp before the cast. A negative
        // or NaN sum becomes 0. The fraction is cut after each section: sizes 1.5 and 1.5 give 1,
        // then 2.5, hence 2.
        total = sum >= 18446744073709551615.0 ? UINT64_MAX : sum > 0.0 ? uint64_t(sum) : 0;
    }
    return total;
}

std::shared_ptr<Structure> Path::clone(const GeometryContext& context) const {
    // The end is kept as it is (no snap): a copy continues exactly where the original does.
    auto copy = std::make_shared<Path>(end_position, end_width, end_offset, cap_extensions, round_caps, scale_profile);
    copy->path_sections.reserve(path_sections.size());
    // The sections are cloned one by one because change_checked transforms the copy's sections in
    // place and may then discard them. The caches are not carried over.
    for (const auto& section : path_sections) copy->path_sections.push_back(section->clone());
    copy->copy_properties(*this);
    return copy;
}

// Settles the profiles of a section about to be added without changing the path, so a builder can
// return on failure with nothing to undo. A given profile is evaluated at its end, 1.0, and the
// rounded value becomes the new end width or offset. A missing one is replaced by a constant that
// continues the current end value. Builders must call this before moving the profiles into a
// section.
bool Path::prepare_profiles(std::shared_ptr<PathInterpolator>& width, std::shared_ptr<PathInterpolator>& offset,
                            int64_t& new_end_width, int64_t& new_end_offset, ErrorHandler& error) const {
    double value = 0.0, derivative = 0.0;
    new_end_width = end_width;
    new_end_offset = end_offset;
    if (width) {
        width->evaluate(1.0, value, derivative, error);
        if (!error.ok()) return false;
        new_end_width = round_to_int64(value);
    }
    if (offset) {
        offset->evaluate(1.0, value, derivative, error);
        if (!error.ok()) return false;
        new_end_offset = round_to_int64(value);
    }
    if (!width) width = continued_constant(path_sections, true, double(end_width));
    if (!offset) offset = continued_constant(path_sections, false, double(end_offset));
    return true;
}

// Returns the last section if new points can simply be appended to it, else null. That takes a
// segment section with the same join settings and constant profiles; a null width or offset asks
// to continue the present one and so always agrees with a constant.
SegmentPathSection* Path::mergeable_segment(double join_limit, bool round_joins, const PathInterpolator* width,
                                            const PathInterpolator* offset) const {
    if (path_sections.empty() || path_sections.back()->kind != SegmentSectionKind) return nullptr;
    auto* last = static_cast<SegmentPathSection*>(path_sections.back().get());
    // Written as a negated equality, so a NaN join limit never merges.
    if (!(last->bevel_join_limit == join_limit) || last->round_joins != round_joins) return nullptr;
    if (last->width->kind != ConstantInterpolatorKind || last->offset->kind != ConstantInterpolatorKind) return nullptr;
    if (width && !(*width == *last->width)) return nullptr;
    if (offset && !(*offset == *last->offset)) return nullptr;
    return last;
}

void Path::segment(std::vector<IntPoint> points, bool relative, double join_limit, bool round_joins,
                   uint32_t min_evals, uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                   std::shared_ptr<PathInterpolator> offset, const GeometryContext& context, ErrorHandler& error) {
    // All points are relative to the end the path has on entry, not to one another, so the whole
    // list is converted before end_position moves.
    if (relative)
        for (IntPoint& p : points) p = shifted(p, end_position);
    int64_t new_width = 0, new_offset = 0;
    if (SegmentPathSection* last = mergeable_segment(join_limit, round_joins, width.get(), offset.get())) {
        // Copies of the section's own profiles are passed, as prepare_profiles takes its arguments
        // by reference and may replace them. Both are set here, so the call just reads the end
        // values.
        auto last_width = last->width, last_offset = last->offset;
        if (!prepare_profiles(last_width, last_offset, new_width, new_offset, error)) return;
        clear_caches();
        end_width = new_width;
        end_offset = new_offset;
        // Only the joint needs cleaning: the vertices before it are clean already.
        const std::size_t joint = last->vertices.size() - 1;
        last->vertices.insert(last->vertices.end(), points.begin(), points.end());
        // The joint is the old last vertex, so a first new point equal to it is dropped.
        remove_consecutive_repeats(last->vertices, joint);
        end_position = last->vertices.back();
        // One unit of size per segment; section_plainly_fits relies on the size being exactly the
        // vertex count minus one.
        last->size = double(last->vertices.size()) - 1.0;
        // Each added point asks for at least one evaluation: 4 so far plus two points with
        // min_evals 0 makes 6. The upper limit is a maximum, not a sum.
        last->min_evals = saturated_sum(last->min_evals, std::max<uint64_t>(points.size(), min_evals));
        last->max_evals = std::max(last->max_evals, max_evals);
        return;
    }
    if (!prepare_profiles(width, offset, new_width, new_offset, error)) return;
    std::vector<IntPoint> vertices;
    vertices.reserve(points.size() + 1);
    // The section begins at the current end, which keeps the path continuous.
    vertices.push_back(end_position);
    vertices.insert(vertices.end(), points.begin(), points.end());
    remove_consecutive_repeats(vertices, 1);
    // All points coincide with the end: no section of zero length is created, and the end width
    // and offset stay as they were even if profiles were given.
    if (vertices.size() < 2) return;
    clear_caches();
    end_width = new_width;
    end_offset = new_offset;
    end_position = vertices.back();
    path_sections.push_back(std::make_shared<SegmentPathSection>(std::move(vertices), join_limit, round_joins,
                                                                 min_evals, max_evals, std::move(width),
                                                                 std::move(offset)));
}

void Path::segment_to(IntPoint point, bool relative, double join_limit, uint32_t min_evals, uint32_t max_evals,
                      std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                      const GeometryContext& context, ErrorHandler& error) {
    if (relative) point = shifted(point, end_position);
    // A zero-length step is ignored before the profiles are looked at, so it cannot change the end
    // width or offset either.
    if (point == end_position) return;
    int64_t new_width = 0, new_offset = 0;
    // This method makes segments without round joins, so it extends a previous section only if
    // that one has none.
    if (SegmentPathSection* last = mergeable_segment(join_limit, false, width.get(), offset.get())) {
        auto last_width = last->width, last_offset = last->offset;
        if (!prepare_profiles(last_width, last_offset, new_width, new_offset, error)) return;
        clear_caches();
        end_width = new_width;
        end_offset = new_offset;
        // Keeps the size in step with the vertex pushed below.
        last->size += 1.0;
        last->min_evals = saturated_sum(last->min_evals, std::max<uint32_t>(min_evals, 1));
        last->max_evals = std::max(last->max_evals, max_evals);
        last->vertices.push_back(point);
        end_position = point;
        return;
    }
    if (!prepare_profiles(width, offset, new_width, new_offset, error)) return;
    clear_caches();
    end_width = new_width;
    end_offset = new_offset;
    path_sections.push_back(std::make_shared<SegmentPathSection>(std::vector<IntPoint>{end_position, point},
                                                                 join_limit, false, min_evals, max_evals,
                                                                 std::move(width), std::move(offset)));
    // Has to come after the section is built, which takes its start from the old end_position.
    end_position = point;
}

bool Path::append_sections(std::span<std::shared_ptr<PathSection>> sections, int64_t new_end_width,
                           int64_t new_end_offset, const GeometryContext& context, ErrorHandler& error) {
    // Also stops on an error set while the sections were being built, as the Euler constructors
    // receive the same handler.
    if (!error.ok() || sections.empty()) return false;
    IntPoint end;
    DoublePoint gradient;
    double w = 0.0, o = 0.0;
    const PathSection& last = *sections.back();
    // The end is evaluated before anything is modified, so a failure leaves the path as it was.
    // The path's new end is this evaluated point, not the endpoint a caller asked for, and the
    // next section starts from it.
    last.grid_point(last.size, 0.0, 0.0, end, gradient, w, o, nullptr, context, error);
    if (!error.ok()) return false;
    clear_caches();
    end_width = new_end_width;
    end_offset = new_end_offset;
    for (auto& section : sections) path_sections.push_back(std::move(section));
    end_position = end;
    // Stored after clear_caches, which resets has_end_gradient_; in the opposite order the
    // gradient would be lost at once.
    end_gradient_ = gradient;
    has_end_gradient_ = true;
    return true;
}

bool Path::end_direction(DoublePoint& direction, const GeometryContext& context, ErrorHandler& error) const {
    // A path without sections points along +x, so a first turn or S bend has a defined direction.
    direction = {1.0, 0.0};
    if (path_sections.empty()) return true;
    // Set by append_sections; after segments it is unset and the last section is evaluated below.
    // The direction is not normalised in either case: turns use just its angle, and s_bend scales
    // it to unit length itself.
    if (has_end_gradient_) {
        direction = end_gradient_;
        return true;
    }
    const PathSection& last = *path_sections.back();
    IntPoint point;
    double w = 0.0, o = 0.0;
    last.grid_point(last.size, 0.0, 1.0, point, direction, w, o, nullptr, context, error);
    return error.ok();
}

void Path::arc(const IntPoint& radii, double initial_angle, double final_angle, double rotation, uint32_t min_evals,
               uint32_t max_evals, std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
               const GeometryContext& context, ErrorHandler& error) {
    int64_t new_width = 0, new_offset = 0;
    if (!prepare_profiles(width, offset, new_width, new_offset, error)) return;
    // The arc starts at the current end. Angles are in degrees, the unit in which turn passes them
    // to the same constructor.
    append_section(std::make_shared<ArcPathSection>(end_position, radii, initial_angle, final_angle, rotation,
                                                    min_evals, max_evals, std::move(width), std::move(offset),
                                                    context.tolerance),
                   new_width, new_offset, context, error);
}

void Path::arc_to(const IntPoint& endpoint, const IntPoint& radii, double initial_angle, double final_angle,
                  double rotation, uint32_t min_evals, uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                  std::shared_ptr<PathInterpolator> offset, const GeometryContext& context, ErrorHandler& error) {
    int64_t new_width = 0, new_offset = 0;
    if (!prepare_profiles(width, offset, new_width, new_offset, error)) return;
    // The endpoint comes before the start in this constructor. Both are IntPoint, so swapping them
    // would compile and draw the arc backwards.
    append_section(std::make_shared<ArcPathSection>(endpoint, end_position, radii, initial_angle, final_angle,
                                                    rotation, min_evals, max_evals, std::move(width),
                                                    std::move(offset), context.tolerance),
                   new_width, new_offset, context, error);
}

void Path::euler_arc(int64_t radius, double initial_angle, double final_angle, double euler_fraction,
                     uint32_t min_evals, uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                     std::shared_ptr<PathInterpolator> offset, const GeometryContext& context, ErrorHandler& error) {
    int64_t new_width = 0, new_offset = 0;
    if (!prepare_profiles(width, offset, new_width, new_offset, error)) return;
    // The constructor takes the error handler, so building the section can already fail.
    auto section = std::make_shared<EulerPathSection>(end_position, radius, initial_angle, final_angle,
                                                      euler_fraction, min_evals, max_evals, std::move(width),
                                                      std::move(offset), error);
    append_section(std::move(section), new_width, new_offset, context, error);
}

void Path::euler_arc_to(const IntPoint& endpoint, int64_t radius, double initial_angle, double final_angle,
                        double euler_fraction, uint32_t min_evals, uint32_t max_evals,
                        std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                        const GeometryContext& context, ErrorHandler& error) {
    int64_t new_width = 0, new_offset = 0;
    if (!prepare_profiles(width, offset, new_width, new_offset, error)) return;
    // As with arc_to, the endpoint precedes the start in the argument list.
    auto section = std::make_shared<EulerPathSection>(endpoint, end_position, radius, initial_angle, final_angle,
                                                      euler_fraction, min_evals, max_evals, std::move(width),
                                                      std::move(offset), error);
    append_section(std::move(section), new_width, new_offset, context, error);
}

namespace {

// The halves of an Euler S bend in one allocation (each section's pointer shares it): from `start` to
// `middle`, then on to `end` shaped like the first.
struct EulerHalves {
    // The order of declaration matters: members are initialised in this order, and second reads
    // first while it is constructed. It runs from final + 180 to initial + 180, so the bend turns
    // back: with -90 to -30 degrees in the first half, the second goes from 150 to 90, and the
    // heading rises from 0 to 60 and returns to 0.
    EulerPathSection first, second;
    EulerHalves(const IntPoint& middle, const IntPoint& start, const IntPoint& end, int64_t radius, double initial,
                double final, double fraction, uint32_t half_min, uint32_t half_max,
                std::shared_ptr<PathInterpolator> w1, std::shared_ptr<PathInterpolator> o1,
                std::shared_ptr<PathInterpolator> w2, std::shared_ptr<PathInterpolator> o2, ErrorHandler& error)
        : first(middle, start, radius, initial, final, fraction, half_min, half_max, std::move(w1), std::move(o1),
                error),
          second(end, middle, radius, final + 180.0, initial + 180.0, fraction, half_min, half_max, std::move(w2),
                 std::move(o2), first, error) {}
};

// Polar angle (degrees) of a turn's start seen from its centre.
double turn_start_angle(const DoublePoint& direction, bool right) {
    // The centre lies a quarter turn to the side of the heading. Heading along +x, a left turn has
    // its centre above the start, which is then seen at -90 degrees; a right turn has it below,
    // giving +90.
    return std::atan2(direction.y, direction.x) * 180.0 / std::numbers::pi + (right ? 90.0 : -90.0);
}

}  // namespace

void Path::turn(int64_t radius, double angle, double euler_fraction, uint32_t min_evals, uint32_t max_evals,
                std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                const GeometryContext& context, ErrorHandler& error) {
    int64_t new_width = 0, new_offset = 0;
    DoublePoint direction;
    // Both steps only read the path, so returning here leaves it unchanged.
    if (!prepare_profiles(width, offset, new_width, new_offset, error) || !end_direction(direction, context, error))
        return;
    // A negative angle turns right. Heading along +x, an angle of 90 runs from -90 to 0 degrees
    // and ends heading along +y.
    const double initial = turn_start_angle(direction, angle < 0.0);
    std::shared_ptr<PathSection> section;
    // A fraction of 0 or less, or NaN, selects a plain circular arc, which is an ArcPathSection
    // with two equal radii.
    if (euler_fraction > 0.0)
        section = std::make_shared<EulerPathSection>(end_position, radius, initial, initial + angle, euler_fraction,
                                                     min_evals, max_evals, std::move(width), std::move(offset), error);
    else
        section = std::make_shared<ArcPathSection>(end_position, IntPoint{radius, radius}, initial, initial + angle,
                                                   0.0, min_evals, max_evals, std::move(width), std::move(offset),
                                                   context.tolerance);
    append_section(std::move(section), new_width, new_offset, context, error);
}

void Path::turn_to(const IntPoint& endpoint, int64_t radius, double angle, double euler_fraction, uint32_t min_evals,
                   uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                   std::shared_ptr<PathInterpolator> offset, const GeometryContext& context, ErrorHandler& error) {
    int64_t new_width = 0, new_offset = 0;
    DoublePoint direction;
    if (!prepare_profiles(width, offset, new_width, new_offset, error) || !end_direction(direction, context, error))
        return;
    // The angles come from the current direction just as in turn; the given endpoint is an
    // additional argument of the section.
    const double initial = turn_start_angle(direction, angle < 0.0);
    std::shared_ptr<PathSection> section;
    if (euler_fraction > 0.0)
        section = std::make_shared<EulerPathSection>(endpoint, end_position, radius, initial, initial + angle,
                                                     euler_fraction, min_evals, max_evals, std::move(width),
                                                     std::move(offset), error);
    else
        section = std::make_shared<ArcPathSection>(endpoint, end_position, IntPoint{radius, radius}, initial,
                                                   initial + angle, 0.0, min_evals, max_evals, std::move(width),
                                                   std::move(offset), context.tolerance);
    append_section(std::move(section), new_width, new_offset, context, error);
}

void Path::s_bend(IntPoint endpoint, bool relative, double euler_fraction, const DoublePoint* direction,
                  uint32_t min_evals, uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                  std::shared_ptr<PathInterpolator> offset, const GeometryContext& context, ErrorHandler& error) {
    int64_t new_width = 0, new_offset = 0;
    if (!prepare_profiles(width, offset, new_width, new_offset, error)) return;
    // From here on d is the displacement from the current end, whichever way the endpoint was
    // given.
    const IntPoint d = relative ? endpoint : shifted(endpoint, negated(end_position));
    if (d.x == 0 && d.y == 0) return;
    DoublePoint u{1.0, 0.0};
    if (direction)
        u = *direction;
    else if (!end_direction(u, context, error))
        return;
    const double length = std::sqrt(u.x * u.x + u.y * u.y);
    // A zero vector is left as it is; it makes `along` 0 and so ends in the error below.
    if (length >= 1e-16) u = {u.x / length, u.y / length};
    // Splits the displacement into a part along the starting direction and a part across it,
    // positive to the left.
    const int64_t along = round_to_int64(double(d.x) * u.x + double(d.y) * u.y);
    const int64_t across = round_to_int64(-double(d.x) * u.y + double(d.y) * u.x);
    // The bend has to advance in its starting direction; a purely sideways or backward endpoint is
    // refused.
    if (along <= 0) {
        error.set_error("Invalid S bend endpoint.");
        return;
    }
    // The chord of an arc makes half the arc's sweep with its starting tangent, so each half
    // sweeps phi, twice the chord's angle theta. For 100 along and 100 across, theta is 45 degrees
    // and phi is 90.
    const double theta = std::atan2(double(across), double(along));
    const double phi = 2.0 * theta * 180.0 / std::numbers::pi;
    const double s = std::fabs(std::sin(2.0 * theta));
    if (std::fabs(phi) < 1e-16 || s < 1e-16) {
        // The endpoint lies straight ahead, where the radius would become infinite, so a straight
        // segment takes the place of the two arcs. The displacement is passed as relative, and the
        // profiles are already filled in by prepare_profiles.
        segment_to(d, true, -1.0, min_evals, max_evals, std::move(width), std::move(offset), context, error);
        return;
    }
    // The same convention as turn_start_angle, with the sign of phi choosing the side.
    const double initial = std::atan2(u.y, u.x) * 180.0 / std::numbers::pi + (phi < 0.0 ? 90.0 : -90.0);
    const double final = initial + phi;
    // Each half advances along / 2 = radius * sin(phi). With 100 along and phi = 90 degrees the
    // radius is 50, two quarter circles.
    const int64_t radius = round_to_int64(double(along) * 0.5 / s);
    const IntPoint end = shifted(end_position, d);
    // Halving before adding keeps the intermediate values small. Odd displacements truncate toward
    // zero: 5 puts the middle at 2 and leaves 3 for the second half.
    const IntPoint middle = shifted(end_position, {d.x / 2, d.y / 2});
    // Halves are rounded up, so 5 evaluations become 3 for each half. The addition is done in 64
    // bits because UINT32_MAX + 1 would wrap to 0.
    const uint32_t half_min = uint32_t((uint64_t(min_evals) + 1) / 2);
    const uint32_t half_max = uint32_t((uint64_t(max_evals) + 1) / 2);
    // The halves' slices share the profile.
    std::shared_ptr<PathInterpolator> w1 = slice_of(path_sections, true, width, 0.0, 0.5);
    // With [0, 0.5] on the first half and [0.5, 1] on the second, the profile runs once over the
    // whole bend.
    std::shared_ptr<PathInterpolator> w2 = slice_of(path_sections, true, width, 0.5, 1.0);
    std::shared_ptr<PathInterpolator> o1 = slice_of(path_sections, false, offset, 0.0, 0.5);
    std::shared_ptr<PathInterpolator> o2 = slice_of(path_sections, false, offset, 0.5, 1.0);
    std::shared_ptr<PathSection> sections[2];
    if (euler_fraction > 0.0) {
        auto halves = std::make_shared<EulerHalves>(middle, end_position, end, radius, initial, final, euler_fraction,
                                                    half_min, half_max, std::move(w1), std::move(o1), std::move(w2),
                                                    std::move(o2), error);
        // Taken before `halves` is moved from below, since a moved-from shared_ptr is null and
        // could not be dereferenced for the second pointer.
        EulerPathSection* second = &halves->second;
        // Both pointers alias into the one allocation and share its count, so it lives until the
        // last of the two sections is released.
        sections[0] = std::shared_ptr<PathSection>(halves, &halves->first);
        sections[1] = std::shared_ptr<PathSection>(std::move(halves), second);
    } else {
        const IntPoint radii{radius, radius};
        sections[0] = std::make_shared<ArcPathSection>(middle, end_position, radii, initial, final, 0.0, half_min,
                                                       half_max, std::move(w1), std::move(o1), context.tolerance);
        // Angles as in EulerHalves: shifting by 180 degrees and swapping the ends keeps the
        // tangent at the middle and curves the other way.
        sections[1] = std::make_shared<ArcPathSection>(end, middle, radii, final + 180.0, initial + 180.0, 0.0,
                                                       half_min, half_max, std::move(w2), std::move(o2),
                                                       context.tolerance);
    }
    // Both halves are handed over in one call, so the path gains the whole bend or nothing.
    append_sections(sections, new_width, new_offset, context, error);
}

void Path::bezier(std::vector<IntPoint> controls, bool relative, uint32_t min_evals, uint32_t max_evals,
                  std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                  const GeometryContext& context, ErrorHandler& error) {
    int64_t new_width = 0, new_offset = 0;
    if (!prepare_profiles(width, offset, new_width, new_offset, error)) return;
    if (relative)
        for (IntPoint& p : controls) p = shifted(p, end_position);
    // The current end becomes the first control point. It is inserted after the relative shift,
    // which would otherwise move it as well.
    controls.insert(controls.begin(), end_position);
    append_section(std::make_shared<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                       std::move(offset)),
                   new_width, new_offset, context, error);
}

void Path::parametric(const Expression& expression, bool relative, uint32_t min_evals, uint32_t max_evals,
                      std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                      const GeometryContext& context, ErrorHandler& error) {
    int64_t new_width = 0, new_offset = 0;
    if (!prepare_profiles(width, offset, new_width, new_offset, error)) return;
    // With relative unset the curve keeps the coordinates of its expression, and whether it begins
    // at the path's end is then up to the expression.
    const DoublePoint translation =
        relative ? DoublePoint{double(end_position.x), double(end_position.y)} : DoublePoint{0.0, 0.0};
    append_section(std::make_shared<ParametricPathSection>(expression, translation, 0.0, 1.0, false, min_evals,
                                                           max_evals, std::move(width), std::move(offset)),
                   new_width, new_offset, context, error);
}

std::shared_ptr<Path> Path::updated_copy(int64_t width, int64_t offset, bool constant_width, bool constant_offset,
                                         bool relative, const GeometryContext& context, ErrorHandler& error) const {
    auto copy = std::make_shared<Path>(end_position, end_width, end_offset, cap_extensions, round_caps, scale_profile);
    IntPoint start;
    DoublePoint gradient;
    int64_t w0 = 0, o0 = 0;
    // The values at the start of the path are the reference for the new width and offset. A failed
    // evaluation makes the method return null.
    position(0.0, start, gradient, w0, o0, context, error);
    if (!error.ok()) return nullptr;
    // cw and co are the new starting values, dw and dof the differences from the old ones. With a
    // starting width of 10, an absolute 14 and a relative 4 both give cw = 14 and dw = 4.
    const double cw = relative ? double(width) + double(w0) : double(width);
    const double co = relative ? double(offset) + double(o0) : double(offset);
    const double dw = relative ? double(width) : double(width) - double(w0);
    const double dof = relative ? double(offset) : double(offset) - double(o0);
    copy->path_sections.reserve(path_sections.size());
    for (const auto& section : path_sections) {
        std::shared_ptr<PathSection> clone = section->clone();
        // A constant replaces the clone's profile outright; otherwise the profile keeps its course
        // and is offset by the difference.
        if (constant_width)
            clone->width = std::make_shared<ConstantPathInterpolator>(cw);
        else
            clone->width->offset(dw, true);
        if (constant_offset)
            clone->offset = std::make_shared<ConstantPathInterpolator>(co);
        else
            clone->offset->offset(dof, false);
        copy->path_sections.push_back(std::move(clone));
    }
    // The end values must follow the profiles, as the next section added to the copy continues
    // from them.
    copy->end_width =
        constant_width ? round_to_int64(cw) : round_to_int64(offset_profile_value(double(end_width), dw, true));
    copy->end_offset = constant_offset ? round_to_int64(co) : round_to_int64(double(end_offset) + dof);
    return copy;
}

namespace {

const char* const PATH_OUT_OF_RANGE = "Transformed path coordinates are out of range.";

IntPoint shifted_checked(const IntPoint& p, const IntPoint& d, bool& overflow) {
    return {clamp_to_int64(Int128(p.x) + d.x, overflow), clamp_to_int64(Int128(p.y) + d.y, overflow)};
}

// The steps of each transformation, on a path that may be a trial copy. A coordinate or end value that
// leaves the 64-bit range is reported.
void transform_path(Path& path, const IntPoint& translation, double rotation, double magnification,
                    bool x_reflection, const GeometryContext& context, ErrorHandler& error) {
    bool overflow = false;
    // Widths and offsets change only if the path scales its profiles; a magnification of exactly 1
    // skips the work.
    const bool scale_profiles = path.scale_profile && !(magnification == 1.0);
    for (const auto& section : path.path_sections) {
        // A reflection swaps the two sides of the spine, so the offset changes sign.
        if (x_reflection) section->offset->scale(-1.0);
        if (scale_profiles) {
            section->width->scale(magnification);
            section->offset->scale(magnification);
        }
        section->transform(translation, rotation, magnification, x_reflection, context, error);
    }
    // The end is transformed on its own rather than evaluated again from the sections, so it needs
    // the same parameters as they get.
    path.end_position = transform_point(path.end_position, translation, rotation, magnification, x_reflection, overflow);
    if (scale_profiles) {
        path.end_width = round_to_int64(double(path.end_width) * magnification, overflow);
        path.end_offset = round_to_int64(double(path.end_offset) * magnification, overflow);
    }
    // Matches the profiles: an offset of 3 with magnification 2 and reflection becomes 6 and then
    // -6.
    if (x_reflection) path.end_offset = -path.end_offset;
    if (overflow) error.set_error(PATH_OUT_OF_RANGE);
}

void translate_path(Path& path, const IntPoint& translation, const GeometryContext& context, ErrorHandler& error) {
    bool overflow = false;
    // A pure shift: widths, offsets and the end values that belong to them stay as they are.
    for (const auto& section : path.path_sections) section->transform(translation, 0.0, 1.0, false, context, error);
    path.end_position = shifted_checked(path.end_position, translation, overflow);
    if (overflow) error.set_error(PATH_OUT_OF_RANGE);
}

void rotate_path(Path& path, double angle, const IntPoint& center, const GeometryContext& context,
                 ErrorHandler& error) {
    bool overflow = false;
    for (const auto& section : path.path_sections) section->rotate_about(angle, center, context, error);
    // The end is first made relative to the centre, then rotated and moved back by it. Rotating
    // (3, 0) by 90 degrees about (1, 0) goes through (2, 0) and (0, 2) to (1, 2).
    path.end_position = transform_point(shifted_checked(path.end_position, negated(center), overflow), center, angle,
                                        1.0, false, overflow);
    if (overflow) error.set_error(PATH_OUT_OF_RANGE);
}

void scale_path(Path& path, double factor, const IntPoint& center, const GeometryContext& context,
                ErrorHandler& error) {
    bool overflow = false;
    const bool at_origin = center.x == 0 && center.y == 0;
    for (const auto& section : path.path_sections) {
        if (path.scale_profile) {
            section->width->scale(factor);
            section->offset->scale(factor);
        }
        // Scaling about a point takes two steps: shift the centre to the origin, then scale and
        // shift back in one transform. A coordinate of 5 scaled by 3 about 1 becomes (5 - 1) * 3 +
        // 1 = 13. The first step is skipped when the centre is the origin already.
        if (!at_origin) section->transform(negated(center), 0.0, 1.0, false, context, error);
        section->transform(center, 0.0, factor, false, context, error);
    }
    path.end_position = transform_point(shifted_checked(path.end_position, negated(center), overflow), center, 0.0,
                                        factor, false, overflow);
    if (path.scale_profile) {
        path.end_width = round_to_int64(double(path.end_width) * factor, overflow);
        path.end_offset = round_to_int64(double(path.end_offset) * factor, overflow);
    }
    if (overflow) error.set_error(PATH_OUT_OF_RANGE);
}

void mirror_path(Path& path, const IntPoint& axis_endpoint, const IntPoint& axis_origin, const GeometryContext& context,
                 ErrorHandler& error) {
    // The subtraction is done in double, where points at opposite ends of the 64-bit range cannot
    // overflow.
    const DoublePoint a{double(axis_endpoint.x) - double(axis_origin.x), double(axis_endpoint.y) - double(axis_origin.y)};
    // Two equal points define no axis; the path stays as it is and no error is set.
    if (a.x == 0.0 && a.y == 0.0) return;
    bool overflow = false;
    // A horizontal axis gets the angle 0 whichever way it points; atan2 would give 180 degrees for
    // one pointing left, although the line is the same.
    const double angle = a.y == 0.0 ? 0.0 : std::atan2(a.y, a.x) * 180.0 / std::numbers::pi;
    const IntPoint minus_origin = negated(axis_origin);
    for (const auto& section : path.path_sections) {
        section->offset->scale(-1.0);
        // Moves the axis origin to (0, 0), turns the axis onto the x axis, then reflects, turns
        // back and shifts back in one transform. With a horizontal axis through (0, 2), the point
        // (3, 5) becomes (3, 3), then (3, -3), then (3, -1).
        section->transform(minus_origin, 0.0, 1.0, false, context, error);
        if (a.y != 0.0) section->rotate_about(-angle, IntPoint{0, 0}, context, error);
        section->transform(axis_origin, angle, 1.0, true, context, error);
    }
    const IntPoint relative = shifted_checked(path.end_position, minus_origin, overflow);
    // The end takes the same steps as the sections; with a horizontal axis no rotation is
    // involved, and so no rounding from one.
    if (a.y == 0.0) {
        path.end_position = transform_point(relative, axis_origin, 0.0, 1.0, true, overflow);
    } else {
        const IntPoint p = transform_point(relative, IntPoint{0, 0}, -angle, 1.0, false, overflow);
        path.end_position = transform_point(p, axis_origin, angle, 1.0, true, overflow);
    }
    path.end_offset = -path.end_offset;
    if (overflow) error.set_error(PATH_OUT_OF_RANGE);
}

// The finite value of a profile that evaluates to the same bits everywhere (a constant or a slice of one),
// or false.
bool finite_constant(const PathInterpolator& profile, double& value) {
    return path_detail::exact_constant(profile, value) && std::isfinite(value);
}

// Whether every sample of the section that sections_fit takes is plainly inside the range, shown from its
// points without evaluating it: polylines and circular arcs with constant width and offset, whose samples lie
// within |offset| + |width| of the spine (samples are taken inside [0, size], so nothing is extrapolated).
// False means "not shown", not "outside".
bool section_plainly_fits(const PathSection& section) {
    constexpr double bound = 2305843009213693952.0;  // 2^61, far inside the sampled limit
    double w = 0.0, o = 0.0;
    if (!(section.size > 0.0 && std::isfinite(section.size)) || !section.width || !section.offset ||
        !finite_constant(*section.width, w) || !finite_constant(*section.offset, o))
        return false;
    // A generous reach, as the samples in sections_fit go no further than half the width to either
    // side of the offset line.
    const double reach = std::fabs(w) + std::fabs(o);
    if (section.kind == SegmentSectionKind) {
        const auto& vertices = static_cast<const SegmentPathSection&>(section).vertices;
        // The size has to match the vertex count, so each sample lies between two vertices.
        // Neither of its coordinates can then exceed the largest one among the vertices.
        if (vertices.size() < 2 || section.size != double(vertices.size() - 1)) return false;
        double far = 0.0;
        for (const auto& v : vertices) far = std::max({far, std::fabs(double(v.x)), std::fabs(double(v.y))});
        return far + reach < bound;
    }
    if (section.kind == ArcSectionKind) {
        const auto& arc = static_cast<const ArcPathSection&>(section);
        // An ellipse is not shown to fit here and goes on to the sampling in sections_fit.
        if (arc.radius.x != arc.radius.y) return false;
        // Both ends evaluate finitely, so the cached angles are finite; a circle's speed is constant.
        DoublePoint p0, g0, p1, g1;
        // An arc's spine reports no error; its values are checked below.
        ErrorHandler ignored;
        arc.spine(0.0, p0, g0, ignored);
        arc.spine(1.0, p1, g1, ignored);
        constexpr double huge = 1e300;
        for (const double v : {p0.x, p0.y, p1.x, p1.y})
            if (!std::isfinite(v)) return false;
        // The negated comparison refuses NaN and infinite gradients as well as huge ones.
        for (const double v : {g0.x, g0.y, g1.x, g1.y})
            if (!(std::fabs(v) < huge)) return false;
        // Points of a circle lie one radius from its centre; taking two leaves room for rounding.
        // The endpoint correction is added at its full extent.
        const double far = std::max(std::fabs(arc.center.x), std::fabs(arc.center.y)) + 2.0 * std::fabs(arc.radius.x) +
                           (std::fabs(arc.endpoint_delta.x) + std::fabs(arc.endpoint_delta.y)) * section.size;
        return far + reach < bound;
    }
    return false;
}

// Whether the sections' lines stay inside the coordinate range, from samples of the spine and both edges
// (sections that keep their shape in floating point cannot saturate, so their samples tell).
bool sections_fit(const Path& path) {
    // A little below 2^63, which is about 9.223e18.
    constexpr double limit = 9.2e18;
    for (const auto& section : path.path_sections) {
        if (section && section_plainly_fits(*section)) continue;
        // Nine evenly spaced parameters from 0 to the section's size, each on the spine line and
        // both edges, make up to 27 evaluations. With size 4, k = 3 samples at 1.5.
        for (int k = 0; k <= 8; k++) {
            for (const double wf : {-0.5, 0.0, 0.5}) {
                DoublePoint position, gradient;
                double width = 0.0, offset = 0.0;
                // Only the range counts here; a section that fails to evaluate reports it when the path is sampled.
                ErrorHandler ignored;
                section->evaluate(section->size * k / 8.0, wf, 1.0, position, gradient, width, offset, nullptr,
                                  ignored);
                // Negated, so a NaN coordinate counts as out of range too.
                if (!(std::fabs(position.x) < limit && std::fabs(position.y) < limit)) return false;
            }
        }
    }
    return true;
}

// Runs a transformation on a copy first: the path takes the copy's state only when no step left the
// coordinate range, and is otherwise unchanged.
template <class Change>
void change_checked(Path& path, const GeometryContext& context, ErrorHandler& error, Change change) {
    const auto trial = std::static_pointer_cast<Path>(path.clone(context));
    // A handler of its own keeps an error already present in the caller's from being taken for a
    // failure of this change.
    ErrorHandler trial_error;
    change(*trial, trial_error);
    if (!trial_error.ok()) {
        error.set_error(trial_error.message);
        return;
    }
    // Catches sections whose floating-point coordinates have left the range without any step
    // reporting it.
    if (!sections_fit(*trial)) {
        error.set_error(PATH_OUT_OF_RANGE);
        return;
    }
    // Nothing can fail from here on. Just the end values and the sections are taken from the copy;
    // a transformation that altered any other member of it would lose that change unless it is
    // added here.
    path.clear_caches();
    path.end_position = trial->end_position;
    path.end_width = trial->end_width;
    path.end_offset = trial->end_offset;
    path.path_sections = std::move(trial->path_sections);
}

}  // namespace

void Path::transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                     const GeometryContext& context, ErrorHandler& error) {
    // Inside the lambda `path` is the trial copy; the change must go through it and not through
    // this object.
    change_checked(*this, context, error, [&](Path& path, ErrorHandler& e) {
        transform_path(path, translation, rotation, magnification, x_reflection, context, e);
    });
}

void Path::translate(const IntPoint& translation, const GeometryContext& context, ErrorHandler& error) {
    change_checked(*this, context, error,
                   [&](Path& path, ErrorHandler& e) { translate_path(path, translation, context, e); });
}

void Path::rotate(double angle, const IntPoint& center, const GeometryContext& context, ErrorHandler& error) {
    change_checked(*this, context, error,
                   [&](Path& path, ErrorHandler& e) { rotate_path(path, angle, center, context, e); });
}

void Path::scale(double factor, const IntPoint& center, const GeometryContext& context, ErrorHandler& error) {
    // The factor applies to widths and offsets as well when scale_profile is set; otherwise just
    // the shape grows.
    change_checked(*this, context, error,
                   [&](Path& path, ErrorHandler& e) { scale_path(path, factor, center, context, e); });
}

void Path::mirror(const IntPoint& axis_endpoint, const IntPoint& axis_origin, const GeometryContext& context,
                  ErrorHandler& error) {
    change_checked(*this, context, error,
                   [&](Path& path, ErrorHandler& e) { mirror_path(path, axis_endpoint, axis_origin, context, e); });
}

// Cheap comparisons come first and the sections last. Cached samples, outline and end gradient are
// left out, being derived from the rest.
bool Path::operator==(const Path& other) const {
    if (this == &other) return true;
    if (end_position != other.end_position || end_width != other.end_width || end_offset != other.end_offset)
        return false;
    if (round_caps != other.round_caps || scale_profile != other.scale_profile) return false;
    if (path_sections.size() != other.path_sections.size()) return false;
    // Cap extensions may differ by up to 1e-16. A NaN extension makes two distinct paths unequal
    // even if both have it.
    for (int i = 0; i < 2; i++)
        if (!(std::fabs(cap_extensions[i] - other.cap_extensions[i]) <= 1e-16)) return false;
    for (std::size_t i = 0; i < path_sections.size(); i++)
        if (*path_sections[i] != *other.path_sections[i]) return false;
    return true;
}

std::string Path::str(bool repr) const {
    // A path without sections starts where it ends, so the end values serve as its origin.
    IntPoint start = end_position;
    int64_t width = end_width, offset = end_offset;
    if (!path_sections.empty()) {
        DoublePoint p, g;
        double w = 0.0, o = 0.0;
        ErrorHandler error;
        // The path stores its end but not its start, so the origin, width and offset are read from
        // the beginning of the first section.
        path_sections.front()->evaluate(0.0, 0.0, 0.0, p, g, w, o, nullptr, error);
        if (!error.ok()) return "Path(invalid)";
        start = {round_to_int64(p.x), round_to_int64(p.y)};
        width = round_to_int64(w);
        offset = round_to_int64(o);
    }
    std::ostringstream out;
    // The classic locale keeps the decimal point and leaves out digit grouping, whatever the
    // global locale is.
    out.imbue(std::locale::classic());
    const DoublePoint origin{from_database(start.x), from_database(start.y)};
    if (repr) {
        out << "Path(origin=";
        write_vector2(out, origin);
        out << ", width=" << from_database(width) << ", offset=" << from_database(offset)
            << ", scale_profile=" << (scale_profile ? "True" : "False") << ')';
    } else {
        out << "Path with size " << total_size() << " from ";
        write_vector2(out, origin);
        out << " to ";
        write_vector2(out, {from_database(end_position.x), from_database(end_position.y)});
    }
    return out.str();
}

}  // namespace lumo
