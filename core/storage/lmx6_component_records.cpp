// Records of version-6 files for planar structures and paths, labels, ports, 3D ports, terminals,
// components, references and S matrices.

#include <cmath>
#include <cstddef>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "base/expression.h"
#include "base/properties.h"
#include "base/script_hooks.h"
#include "circuit/s_matrix.h"
#include "design/component.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/path_interpolator.h"
#include "geometry/path_section.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "geometry/transform.h"
#include "storage/lmx6_stream.h"

namespace lumo {

namespace {

// Radians per degree. Section angles are kept in degrees, while the turn passed to
// arc_segment_count below is in radians.
constexpr double DEGREE = std::numbers::pi / 180.0;

// Doubles that become or place integer coordinates stay well inside the 64-bit range.
constexpr double COORDINATE_LIMIT = 4.0e18;

// These are the kind bytes stored in front of a structure, matched by read_lmx6_structure, so
// their values are fixed by the file format.
enum StructureKind6 : uint8_t { RectangleKind6 = 0, CircleKind6 = 1, PolygonKind6 = 2, PathKind6 = 3 };

// For angles, factors and vector parts, where any magnitude will do as long as it is a number.
// Values that become or place coordinates go through coordinate() instead.
bool finite(double value) { return std::isfinite(value); }
// The limit of 4.0e18 is below half of the largest 64-bit integer, about 9.22e18, so even the sum
// of two accepted values, at most 8.0e18, still fits.
bool coordinate(double value) { return std::isfinite(value) && std::fabs(value) <= COORDINATE_LIMIT; }
bool coordinates(const DoublePoint& p) { return coordinate(p.x) && coordinate(p.y); }

// Reports a value no object can take (NaN, infinite, beyond the coordinate range); no object.
std::nullptr_t invalid(ErrorHandler& error) {
    error.set_error(LMX6_INVALID_VALUE);
    return nullptr;
}

DoublePoint read_double_point(Lmx6Stream& stream) {
    // The first value is read in a statement of its own, which fixes the order of the two reads: x
    // comes before y in the stream.
    const double x = stream.read_double();
    return {x, stream.read_double()};
}

// A count of items that take at least `item_bytes` bytes each, checked in 64 bits.
uint64_t read_large_count(Lmx6Stream& stream, uint64_t item_bytes) {
    const uint64_t count = stream.read_varint();
    if (!stream.input_ok()) return 0;
    // Dividing the remaining bytes avoids the overflow that count * item_bytes could have. With
    // 100 bytes left and 18 per item, 100 / 18 = 5, so a count of 6 fails the stream. An item size
    // of 0 skips the test and with it a division by zero.
    if (item_bytes && count > stream.input().remaining() / item_bytes) {
        stream.input().fail();
        return 0;
    }
    return count;
}

// Reads a kind byte and then the values of that kind. A null result comes either with an error set
// or with a failed stream, so callers stop on null and do not need to know which. A constant or
// linear profile does not test the stream after its doubles; read_lmx6_path_section does that
// before it builds a section.
std::shared_ptr<PathInterpolator> read_interpolator(Lmx6Stream& stream, ErrorHandler& error) {
    const uint8_t kind = stream.read_byte();
    if (!stream.input_ok()) return nullptr;
    switch (kind) {
        case ConstantInterpolatorKind: {
            const double value = stream.read_double();
            if (!coordinate(value)) return invalid(error);
            return std::make_shared<ConstantPathInterpolator>(value);
        }
        case LinearInterpolatorKind:
        case SmoothInterpolatorKind: {
            const double from = stream.read_double();
            const double to = stream.read_double();
            if (!coordinate(from) || !coordinate(to)) return invalid(error);
            // Both kinds store the same two values and differ just in the class built from them.
            if (kind == LinearInterpolatorKind) return std::make_shared<LinearPathInterpolator>(from, to);
            return std::make_shared<SmoothPathInterpolator>(from, to);
        }
        case ParametricInterpolatorKind: {
            std::shared_ptr<Expression> expression = read_lmx6_expression(stream, error);
            const double scaling = stream.read_double();
            // The offset is stored from version 5 on. For earlier files it is 0, and reading it
            // would consume bytes of the next item.
            const double offset = stream.version >= 5 ? stream.read_double() : 0.0;
            // Read failures are sorted out before the range test, so that a short stream is not
            // reported as an invalid value.
            if (!expression || !stream.input_ok() || !error.ok()) return nullptr;
            if (!coordinate(scaling) || !coordinate(offset)) return invalid(error);
            return std::make_shared<ParametricPathInterpolator>(*expression, scaling, offset);
        }
        case SliceInterpolatorKind: {
            // A slice holds another interpolator, which may be a slice itself, so this call
            // recurses. The enter and leave pair brackets the nesting, and enter can refuse to go
            // deeper.
            if (!stream.enter(error)) return nullptr;
            std::shared_ptr<PathInterpolator> base = read_interpolator(stream, error);
            // Called before the null test so that a failed base also leaves the nesting level it
            // entered.
            stream.leave();
            if (!base) return nullptr;
            const double start = stream.read_double();
            const double end = stream.read_double();
            // The ends of the slice are not coordinates, so they only have to be finite.
            if (!finite(start) || !finite(end)) return invalid(error);
            return std::make_shared<SlicePathInterpolator>(*base, start, end);
        }
        default: break;
    }
    error.set_error("Unexpected PathInterpolator type: invalid or corrupted file.");
    return nullptr;
}

}  // namespace

// Gives code outside this file access to the reader, which has internal linkage in the unnamed
// namespace.
std::shared_ptr<PathInterpolator> read_lmx6_path_interpolator(Lmx6Stream& stream, ErrorHandler& error) {
    return read_interpolator(stream, error);
}

// The order is kind, evaluation bounds, width profile, offset profile, then the fields of the
// kind. An unknown kind is therefore noticed only after both profiles have been read. Each case
// tests the stream before it validates or builds, and the checks shared by the kinds follow the
// switch.
std::shared_ptr<PathSection> read_lmx6_path_section(Lmx6Stream& stream, ErrorHandler& error) {
    const uint8_t kind = stream.read_byte();
    uint32_t min_evals = 0, max_evals = 10000;
    // The bounds are stored from version 6 on; earlier files use 0 and 10000.
    if (stream.version >= 6) {
        min_evals = stream.read_varint32();
        max_evals = stream.read_varint32();
        // A minimum that is not below the maximum is dropped and the maximum kept: 50 and 50
        // become 0 and 50, while 20 and 50 stay as they are.
        if (min_evals >= max_evals) min_evals = 0;
    }
    if (!stream.input_ok()) return nullptr;
    std::shared_ptr<PathInterpolator> width = read_interpolator(stream, error);
    if (!width) return nullptr;
    std::shared_ptr<PathInterpolator> offset = read_interpolator(stream, error);
    if (!offset) return nullptr;
    std::shared_ptr<PathSection> section;
    switch (kind) {
        case SegmentSectionKind: {
            std::vector<IntPoint> vertices = stream.read_points();
            // An infinite limit is accepted; the test below refuses NaN alone.
            const double limit = stream.read_double();
            const bool round = stream.read_flag();
            if (!stream.input_ok()) return nullptr;
            // A polyline needs two vertices to have a direction at all.
            if (vertices.size() < 2 || std::isnan(limit)) return invalid(error);
            section = std::make_shared<SegmentPathSection>(std::move(vertices), limit, round, min_evals, max_evals,
                                                           std::move(width), std::move(offset));
            break;
        }
        case ArcSectionKind: {
            const DoublePoint delta = read_double_point(stream);
            const DoublePoint radius = read_double_point(stream);
            const DoublePoint center = read_double_point(stream);
            const double initial = stream.read_double();
            const double final = stream.read_double();
            const double rotation = stream.read_double();
            if (!stream.input_ok()) return nullptr;
            if (!coordinates(delta) || !coordinates(radius) || !coordinates(center) || !finite(initial) ||
                !finite(final) || !finite(rotation))
                return invalid(error);
            section = std::make_shared<ArcPathSection>(delta, radius, center, initial, final, rotation, min_evals,
                                                       max_evals, std::move(width), std::move(offset));
            break;
        }
        case EulerSectionKind: {
            const DoublePoint delta = read_double_point(stream);
            const DoublePoint origin = read_double_point(stream);
            const double radius = stream.read_double();
            const double initial = stream.read_double();
            const double final = stream.read_double();
            const double fraction = stream.read_double();
            if (!stream.input_ok()) return nullptr;
            // The effective radius is kept as an integer, truncated toward zero.
            if (!coordinates(delta) || !coordinates(origin) || !coordinate(radius) || !finite(initial) ||
                !finite(final) || !finite(fraction))
                return invalid(error);
            // The conversion to int64_t relies on the coordinate() test above, since converting
            // NaN or a double outside the integer range is undefined. The constructor takes the
            // error handler, and what it reports is picked up by the error test after the switch.
            section = std::make_shared<EulerPathSection>(delta, origin, int64_t(radius), initial, final, fraction,
                                                         min_evals, max_evals, std::move(width), std::move(offset),
                                                         error);
            break;
        }
        case BezierSectionKind: {
            std::vector<IntPoint> controls = stream.read_points();
            if (!stream.input_ok()) return nullptr;
            // A curve needs at least a start and an end control point.
            if (controls.size() < 2) return invalid(error);
            section = std::make_shared<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                          std::move(offset));
            break;
        }
        case ParametricSectionKind: {
            std::shared_ptr<Expression> expression = read_lmx6_expression(stream, error);
            const DoublePoint origin = read_double_point(stream);
            const double rotation = stream.read_double();
            const double scaling = stream.read_double();
            const bool reflection = stream.read_flag();
            // The expression reader can fail through a null result, the stream or the error
            // handler, so the three are tested before the expression is dereferenced.
            if (!expression || !stream.input_ok() || !error.ok()) return nullptr;
            if (!coordinates(origin) || !finite(rotation) || !coordinate(scaling)) return invalid(error);
            section = std::make_shared<ParametricPathSection>(*expression, origin, rotation, scaling, reflection,
                                                              min_evals, max_evals, std::move(width),
                                                              std::move(offset));
            break;
        }
        default:
            // The rest of the record cannot be aligned: reading stops here.
            error.set_error("Unexpected PathSection type: invalid or corrupted file.");
            return nullptr;
    }
    // Sections that would be evaluated beyond the outline bound are refused now rather than when drawn:
    // the evaluations asked for, or the chords a bend of its turn and radius needs.
    if (!error.ok()) return nullptr;
    if (section->min_evals > MAX_OUTLINE_POINTS) return invalid(error);
    if (kind == ArcSectionKind) {
        // The cast relies on the switch: this kind byte leads to an ArcPathSection and no other
        // class.
        const auto& bend = static_cast<const ArcPathSection&>(*section);
        // The absolute value makes turns in both directions count alike. From 0 to 90 degrees, or
        // from 90 to 0, the turn is about 1.571 radians.
        const double turn = std::fabs(bend.final_angle - bend.initial_angle) * DEGREE;
        // With unequal radii the larger one is used for the whole turn, so a section of radii 10
        // and 40 is judged like a circular bend of radius 40.
        if (arc_segment_count(turn, std::max(std::fabs(bend.radius.x), std::fabs(bend.radius.y)),
                              stream.config.tolerance) > MAX_OUTLINE_POINTS)
            return invalid(error);
    } else if (kind == EulerSectionKind) {
        const auto& bend = static_cast<const EulerPathSection&>(*section);
        const double turn = std::fabs(bend.final_angle - bend.initial_angle) * DEGREE;
        // The radius used here is the arc radius times the scale of the section, not the radius
        // read from the stream. The absolute value allows for a negative product.
        if (arc_segment_count(turn, std::fabs(bend.arc_radius() * bend.scale()), stream.config.tolerance) >
            MAX_OUTLINE_POINTS)
            return invalid(error);
    }
    return section;
}

// The path starts as an empty placeholder at the origin, and its end state is then filled from the
// record. Position, width and offset of the end are stored values; they are not recomputed from
// the sections.
std::shared_ptr<Path> read_lmx6_path(Lmx6Stream& stream, ErrorHandler& error) {
    auto path = std::make_shared<Path>(IntPoint{0, 0}, 0, 0, std::array<double, 2>{0.0, 0.0},
                                       std::array<bool, 2>{false, false}, false);
    // Bit 1 says that cap extensions follow, bits 2 and 4 are the round caps of the two ends, and
    // bit 8 is the profile scaling. Flags of 11 = 1 + 2 + 8 mean extensions, a round first cap and
    // a scaled profile.
    const uint8_t flags = stream.read_byte();
    path->round_caps = {(flags & 2) != 0, (flags & 4) != 0};
    path->scale_profile = (flags & 8) != 0;
    path->end_position = stream.read_vector2();
    path->end_width = stream.read_svarint();
    path->end_offset = stream.read_svarint();
    if (flags & 1) {
        path->cap_extensions[0] = stream.read_double();
        path->cap_extensions[1] = stream.read_double();
        if (!finite(path->cap_extensions[0]) || !finite(path->cap_extensions[1])) return invalid(error);
    }
    // A section takes at least 19 bytes (kind and two constant profiles).
    const uint64_t count = stream.read_count(19);
    // The minimum of 19 bytes above is 1 for the section kind plus 2 * (1 + 8) for two constant
    // profiles, each a kind byte and a double.
    path->path_sections.reserve(count);
    for (uint64_t i = 0; i < count && stream.input_ok(); i++) {
        std::shared_ptr<PathSection> section = read_lmx6_path_section(stream, error);
        if (!section) return nullptr;
        path->path_sections.push_back(std::move(section));
    }
    read_lmx6_properties(*path, stream);
    // The loop also ends when the stream fails, so this test keeps a path with too few sections
    // from being returned.
    if (!stream.input_ok() || !error.ok()) return nullptr;
    return path;
}

std::shared_ptr<Circle> read_lmx6_circle(Lmx6Stream& stream, ErrorHandler& error) {
    // Bit 1 announces an inner radius, 2 a sector, 4 a rotation and 8 a minimum number of
    // evaluations. The center is stored in either case, between the inner radius and the sector.
    const uint8_t flags = stream.read_byte();
    const IntPoint radius = stream.read_vector2();
    const IntPoint inner = (flags & 1) ? stream.read_vector2() : IntPoint{0, 0};
    const IntPoint center = stream.read_vector2();
    DoublePoint sector{0.0, 0.0};
    if (flags & 2) {
        const double a = stream.read_double();
        const double b = stream.read_double();
        // The sector is kept in ascending order, so stored angles of 270 and 90 become 90 and 270.
        sector = {std::min(a, b), std::max(a, b)};
        // The test looks at a and b rather than at the sector, because std::min and std::max can
        // hide a NaN: when b is NaN, both return a.
        if (!finite(a) || !finite(b)) return invalid(error);
    }
    const double rotation = (flags & 4) ? stream.read_double() : 0.0;
    const uint32_t min_evals = (flags & 8) ? stream.read_varint32() : 0;
    if (!stream.input_ok()) return nullptr;
    if (!finite(rotation)) return invalid(error);
    auto circle = std::make_shared<Circle>(radius, inner, center, sector, rotation, min_evals);
    read_lmx6_properties(*circle, stream);
    return circle;
}

// A record that starts with a set flag is marked absent: the result is null with no error
// reported. That mark is what lets read_member tell an absent polygon from one that could not be
// read.
std::shared_ptr<Polygon> read_lmx6_polygon(Lmx6Stream& stream, ErrorHandler&) {
    if (stream.read_flag()) {
        stream.mark_absent();
        return nullptr;
    }
    // Rings snapped to the file's grid as they are read.
    const int64_t grid = stream.config.grid;
    std::vector<IntPoint> outer = stream.read_ring(grid);
    // A hole takes at least one byte, which is the minimum given for the count.
    const uint64_t hole_count = stream.read_count(1);
    std::vector<std::vector<IntPoint>> holes;
    holes.reserve(hole_count);
    for (uint64_t i = 0; i < hole_count && stream.input_ok(); i++) holes.push_back(stream.read_ring(grid));
    // The polygon is built after this test, so rings from a stream that ended early are dropped.
    if (!stream.input_ok()) return nullptr;
    auto polygon = std::make_shared<Polygon>();
    polygon->vertices = std::move(outer);
    polygon->holes = std::move(holes);
    read_lmx6_properties(*polygon, stream);
    return polygon;
}

// The kind byte selects the reader. A null result is not always a failure, since a polygon can be
// marked absent; the result is passed on unchanged and the caller decides.
std::shared_ptr<Structure> read_lmx6_structure(Lmx6Stream& stream, ErrorHandler& error) {
    const uint8_t kind = stream.read_byte();
    if (!stream.input_ok()) return nullptr;
    switch (kind) {
        case RectangleKind6: {
            const uint8_t flags = stream.read_byte();
            const IntPoint center = stream.read_vector2();
            const IntPoint size = stream.read_vector2();
            const double rotation = (flags & 1) ? stream.read_double() : 0.0;
            if (!stream.input_ok()) return nullptr;
            // Sizes are kept as magnitudes (the smallest integer has none).
            constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
            // This has to come before std::llabs, because the magnitude of the smallest integer
            // does not fit and the call would overflow. A size of -200 becomes 200.
            if (size.x == lowest || size.y == lowest || !finite(rotation)) return invalid(error);
            auto rectangle =
                std::make_shared<Rectangle>(center, IntPoint{std::llabs(size.x), std::llabs(size.y)}, rotation);
            read_lmx6_properties(*rectangle, stream);
            return rectangle;
        }
        case CircleKind6: return read_lmx6_circle(stream, error);
        case PolygonKind6: return read_lmx6_polygon(stream, error);
        case PathKind6: return read_lmx6_path(stream, error);
        default: break;
    }
    error.set_error("Unexpected structure type: invalid or currupted file.");
    return nullptr;
}

// The flag bits differ from those of Label::write_lmx: here 1 is the reflection, 2 the rotation, 4
// the scaling and 8 the anchor. The origin has no bit and is read in each record.
std::shared_ptr<Label> read_lmx6_label(Lmx6Stream& stream, ErrorHandler& error) {
    const uint8_t flags = stream.read_byte();
    auto label = make_label(stream.read_string());
    label->x_reflection = (flags & 1) != 0;
    label->origin = stream.read_vector2();
    if (flags & 2) label->rotation = stream.read_double();
    if (flags & 4) label->scaling = stream.read_double();
    const uint8_t anchor = (flags & 8) ? stream.read_byte() : 0;
    if (!stream.input_ok()) return nullptr;
    // Anchors are 0-2, 4-6 and 8-10.
    if (!finite(label->rotation) || !finite(label->scaling) || anchor > 10 || (anchor & 3) == 3)
        return invalid(error);
    // The cast comes after the range test above, which refuses values over 10 and those whose low
    // two bits are both set. Thus 6 passes, since 6 & 3 = 2, and 7 is refused, since 7 & 3 = 3.
    label->anchor = Anchor(anchor);
    read_lmx6_properties(*label, stream);
    return label;
}

std::shared_ptr<Port> read_lmx6_port(Lmx6Stream& stream, ErrorHandler& error) {
    // Bit 4 announces a bend radius, which is otherwise 0. Bits 1 and 2 are handed to the
    // constructor as they are.
    const uint8_t flags = stream.read_byte();
    const IntPoint center = stream.read_vector2();
    const double direction = stream.read_double();
    const int64_t bend_radius = (flags & 4) ? stream.read_svarint() : 0;
    if (!stream.input_ok()) return nullptr;
    if (!finite(direction)) return invalid(error);
    // The specification is a separate object reached through a reference. A port is not built
    // without one, so null ends the record here.
    auto spec = stream.read<PortSpec>(Lmx6Type::PortSpec, error);
    if (!spec) return nullptr;
    // The constructor places the centre for the direction.
    auto port = std::make_shared<Port>(center, direction, bend_radius, std::move(spec), (flags & 1) != 0,
                                       (flags & 2) != 0, stream.config.geometry());
    read_lmx6_properties(*port, stream);
    return port;
}

std::shared_ptr<Terminal> read_lmx6_terminal(Lmx6Stream& stream, ErrorHandler& error) {
    // The value is not used, but the byte has to be consumed for the layer after it to be read
    // from the right position.
    stream.read_byte();
    const Layer layer = stream.read_layer();
    if (!stream.input_ok()) return nullptr;
    // A terminal is not built without its structure, so a null result here gives a null terminal.
    auto structure = stream.read<Structure>(Lmx6Type::Structure, error);
    if (!structure) return nullptr;
    auto terminal = std::make_shared<Terminal>(layer, std::move(structure));
    read_lmx6_properties(*terminal, stream);
    return terminal;
}

// Reads the mode stored inline in a 3D port record: a kind byte, then either four doubles for a
// Gaussian mode or the fiber fields with a list of cross-section items.
std::shared_ptr<PortMode> read_lmx6_port_mode(Lmx6Stream& stream, ErrorHandler& error) {
    const uint8_t kind = stream.read_byte();
    if (!stream.input_ok()) return nullptr;
    if (kind == uint8_t(PortModeKind::Gaussian)) {
        const double radius = stream.read_double();
        const double position = stream.read_double();
        const double angle = stream.read_double();
        const double tolerance = stream.read_double();
        if (!stream.input_ok()) return nullptr;
        if (!coordinate(radius) || !coordinate(position) || !finite(angle) || !finite(tolerance))
            return invalid(error);
        return std::make_shared<GaussianMode>(radius, position, angle, tolerance);
    }
    if (kind != uint8_t(PortModeKind::Fiber)) {
        error.set_error("Unexpected port mode type: invalid or currupted file.");
        return nullptr;
    }
    const IntPoint size = stream.read_vector2();
    const IntPoint limits = stream.read_vector2();
    const double target = stream.read_double();
    const uint32_t num_modes = stream.read_varint32();
    const uint32_t added = stream.read_varint32();
    const uint8_t polarization = stream.read_byte();
    // An item is two references of at least one byte each.
    const uint64_t count = stream.read_count(2);
    if (!stream.input_ok()) return nullptr;
    // Polarization::TM is the largest value accepted, and the test precedes the cast to the
    // enumeration below.
    if (!finite(target) || polarization > uint8_t(Polarization::TM)) return invalid(error);
    auto mode = make_fiber_mode(size, limits, target, num_modes, added, Polarization(polarization));
    mode->cross_section.reserve(count);
    // The loop needs no stream test of its own, because it stops at the first null structure or
    // medium. One unreadable item refuses the whole mode, so a cross section is not returned with
    // items left out.
    for (uint64_t i = 0; i < count; i++) {
        auto structure = stream.read<Structure>(Lmx6Type::Structure, error);
        if (!structure) return nullptr;
        auto medium = stream.read<Medium>(Lmx6Type::Medium, error);
        if (!medium) return nullptr;
        mode->cross_section.push_back({std::move(structure), std::move(medium)});
    }
    return mode;
}

std::shared_ptr<Port3D> read_lmx6_port3d(Lmx6Stream& stream, ErrorHandler& error) {
    // As for a polygon, a set flag marks the record absent and gives null without an error.
    if (stream.read_flag()) {
        stream.mark_absent();
        return nullptr;
    }
    IntPoint3 center;
    center.x = stream.read_svarint();
    center.y = stream.read_svarint();
    center.z = stream.read_svarint();
    DoubleVector3 vector;
    vector.x = stream.read_double();
    vector.y = stream.read_double();
    vector.z = stream.read_double();
    if (!stream.input_ok()) return nullptr;
    if (!finite(vector.x) || !finite(vector.y) || !finite(vector.z)) return invalid(error);
    // The mode follows directly in the same record and is not a reference. Without a mode there is
    // no port.
    std::shared_ptr<PortMode> mode = read_lmx6_port_mode(stream, error);
    if (!mode) return nullptr;
    // Centre snapped to half the grid, vector normalised.
    auto port = std::make_shared<Port3D>(center, vector, std::move(mode), stream.config.geometry());
    read_lmx6_properties(*port, stream);
    return port;
}

namespace {

// A member reference of a record that may be marked absent: the object, or empty with `skip` set when the
// record is absent (warned), or empty with the error reported when it cannot be read.
template <class T>
std::shared_ptr<T> read_member(Lmx6Stream& stream, Lmx6Type type, bool& skip, ErrorHandler& error) {
    uint64_t offset = 0;
    // The cast is not checked at run time, so callers have to pass the type tag that belongs to T,
    // such as Lmx6Type::Port with Port.
    auto object = std::static_pointer_cast<T>(stream.read_reference(type, error, &offset));
    skip = false;
    // Null alone is ambiguous. It counts as absent only when no error was reported and the stream
    // says that the last record was marked so; the offset then tells the warning which record it
    // was.
    if (!object && error.ok() && stream.last_absent()) {
        stream.warn_absent(offset, error);
        skip = true;
    }
    return object;
}

// Entries of (name, reference); false when one cannot be read.
template <class T, class Add>
bool read_named(Lmx6Stream& stream, Lmx6Type type, ErrorHandler& error, Add add) {
    // An entry is a name length and a reference, at least one byte each.
    const uint64_t count = stream.read_count(2);
    for (uint64_t i = 0; i < count && stream.input_ok(); i++) {
        std::string name = stream.read_string();
        if (!stream.input_ok()) return false;
        bool skip = false;
        auto object = read_member<T>(stream, type, skip, error);
        // An absent object drops its name as well, and reading goes on with the next entry.
        if (skip) continue;
        if (!object) return false;
        add(std::move(object), std::move(name));
    }
    // The loop can end early on a failed stream, so the result comes from the stream and not from
    // having reached this line.
    return stream.input_ok();
}

// Lists by layer, repeated layers appended to the same list; an entry of no items creates no list.
template <class List>
bool read_by_layer(Lmx6Stream& stream, Lmx6Type type, std::map<Layer, List>& lists, ErrorHandler& error) {
    using T = typename List::value_type::element_type;
    // An entry takes at least three bytes (layer, datatype, count).
    const uint64_t count = stream.read_count(3);
    for (uint64_t i = 0; i < count && stream.input_ok(); i++) {
        const Layer layer = stream.read_layer();
        const uint64_t n = stream.read_count(1);
        if (!stream.input_ok()) return false;
        // This comes before the map is indexed, since operator[] would create an empty list for
        // the layer.
        if (n == 0) continue;
        List& list = lists[layer];
        // The reservation covers items already there from an earlier entry of the same layer: 3
        // present and 4 announced reserve 7.
        list.reserve(list.size() + n);
        for (uint64_t j = 0; j < n; j++) {
            bool skip = false;
            auto object = read_member<T>(stream, type, skip, error);
            if (skip) continue;
            if (!object) return false;
            list.push_back(std::move(object));
        }
    }
    return stream.input_ok();
}

}  // namespace

// Fields are consumed strictly in stored order: name, technology, ports, 3D ports, terminals,
// models, active model names, structures, labels, references, parametric data and properties.
// Named objects and layer items marked absent are skipped with a warning, while a null technology
// or reference ends the read.
std::shared_ptr<Component> read_lmx6_component(Lmx6Stream& stream, ErrorHandler& error) {
    std::string name = stream.read_string();
    if (!stream.input_ok()) return nullptr;
    auto technology = stream.read<Technology>(Lmx6Type::Technology, error);
    if (!technology) return nullptr;
    auto component = std::make_shared<Component>(std::move(name), std::move(technology));
    Component& c = *component;
    // The || operators run from left to right and stop at the first failure, so the three lists
    // are read in stored order and nothing is read after one that failed.
    if (!read_named<Port>(stream, Lmx6Type::Port, error,
                          [&](auto port, const std::string& key) { c.add_port(std::move(port), key); }) ||
        !read_named<Port3D>(stream, Lmx6Type::Port3D, error,
                            [&](auto port, const std::string& key) { c.add_port3d(std::move(port), key); }) ||
        !read_named<Terminal>(stream, Lmx6Type::Terminal, error, [&](auto terminal, const std::string& key) {
            c.add_terminal(std::move(terminal), key, false, Layer{});
        }))
        return nullptr;
    // The number is not used; it is read to bring the stream to the list of models.
    stream.read_varint();
    // Models are assigned by name, so a repeated name replaces the earlier model.
    if (!read_named<Model>(stream, Lmx6Type::Model, error,
                           [&](auto model, std::string key) { c.models[std::move(key)] = std::move(model); }))
        return nullptr;
    c.active_optical_model_name = stream.read_string();
    // Files before version 3 do not store this name, and the component keeps the value it was
    // constructed with.
    if (stream.version >= 3) c.active_electrical_model_name = stream.read_string();
    if (!stream.input_ok()) return nullptr;
    if (!read_by_layer(stream, Lmx6Type::Structure, c.structures, error) ||
        !read_by_layer(stream, Lmx6Type::Label, c.labels, error))
        return nullptr;
    const uint64_t reference_count = stream.read_count(1);
    c.references.reserve(reference_count);
    for (uint64_t i = 0; i < reference_count && stream.input_ok(); i++) {
        // References are read directly and not through read_member, so a null one is not skipped
        // but refuses the component.
        auto reference = stream.read<Reference>(Lmx6Type::Reference, error);
        if (!reference) return nullptr;
        c.references.push_back(reference);
        // read_lmx6_reference cannot store its virtual connections in the component that holds it,
        // so it leaves them in the stream under the address of the reference. Here they are
        // collected into that component. A reference without connections has no entry.
        const auto connections = stream.reference_connections.find(reference.get());
        if (connections != stream.reference_connections.end())
            c.virtual_connections.insert(c.virtual_connections.end(), connections->second.begin(),
                                         connections->second.end());
    }
    if (!stream.input_ok()) return nullptr;
    // The parametric data stands before the properties and is read by this hook alone. Without the
    // hook the stream could not be moved past it, so the read ends with an error.
    if (!script_hooks().lmx6_parametric_data) {
        error.set_error("Unrecognized object type: invalid or corrupted file.");
        return nullptr;
    }
    // Failure is judged by the error handler alone; the returned value is stored without a test.
    c.parametric_data = script_hooks().lmx6_parametric_data(stream, error);
    if (!error.ok()) return nullptr;
    read_lmx6_properties(c, stream);
    return component;
}

// Reads the component first, then the placement, the virtual connections, the update arguments and
// the properties. The connections go to the stream at the very end, so a reference that fails on
// the way leaves none behind.
std::shared_ptr<Reference> read_lmx6_reference(Lmx6Stream& stream, ErrorHandler& error) {
    // Bit 1 is the reflection, 2 announces a rotation, 4 a scaling and 8 a repetition. With flags
    // of 10 = 2 + 8 a rotation and a repetition follow the origin.
    const uint8_t flags = stream.read_byte();
    if (!stream.input_ok()) return nullptr;
    auto component = stream.read<Component>(Lmx6Type::Component, error);
    if (!component) return nullptr;
    auto reference = make_reference(std::move(component));
    reference->x_reflection = (flags & 1) != 0;
    reference->origin = stream.read_vector2();
    if (flags & 2) reference->rotation = stream.read_double();
    if (flags & 4) reference->scaling = stream.read_double();
    if (flags & 8) {
        reference->repetition.columns = stream.read_varint32();
        reference->repetition.rows = stream.read_varint32();
        reference->repetition.spacing = stream.read_vector2();
    }
    if (!stream.input_ok()) return nullptr;
    if (!finite(reference->rotation) || !finite(reference->scaling)) return invalid(error);
    std::vector<VirtualConnection> connections;
    // A marker byte precedes each connection and 0 ends the list. With 1 the second end lies on
    // another reference, which is read next; with another nonzero value both ends lie on this
    // reference.
    for (uint8_t marker = stream.read_byte(); marker != 0 && stream.input_ok(); marker = stream.read_byte()) {
        VirtualConnection connection;
        connection.first.reference = reference;
        if (marker == 1) {
            connection.second.reference = stream.read<Reference>(Lmx6Type::Reference, error);
            if (!connection.second.reference) return nullptr;
        } else {
            connection.second.reference = reference;
        }
        connection.first.port_name = stream.read_string();
        connection.first.repetition_index = stream.read_varint();
        connection.second.port_name = stream.read_string();
        connection.second.repetition_index = stream.read_varint();
        if (!stream.input_ok()) return nullptr;
        connections.push_back(std::move(connection));
    }
    // The loop also ends when a marker cannot be read, which must not pass for the end of the
    // list.
    if (!stream.input_ok()) return nullptr;
    // The update arguments can be read by this hook alone, and the properties follow them, so
    // reading cannot go on without it.
    if (!script_hooks().lmx6_update_kwargs) {
        error.set_error("Unrecognized object type: invalid or corrupted file.");
        return nullptr;
    }
    reference->update_kwargs = script_hooks().lmx6_update_kwargs(stream, error);
    if (!error.ok()) return nullptr;
    read_lmx6_properties(*reference, stream);
    if (!stream.input_ok()) return nullptr;
    // The key is the raw address that read_lmx6_component looks up with reference.get(). An empty
    // list is not stored.
    if (!connections.empty()) stream.reference_connections[reference.get()] = std::move(connections);
    return reference;
}

// Frequencies come first because their number sets the size of each element. Elements follow,
// keyed by a pair of names, then the port maps and the properties.
std::shared_ptr<SMatrix> read_lmx6_s_matrix(Lmx6Stream& stream, ErrorHandler& error) {
    auto matrix = make_s_matrix();
    const uint64_t frequency_count = stream.read_count(8);
    matrix->frequencies.reserve(frequency_count);
    for (uint64_t i = 0; i < frequency_count && stream.input_ok(); i++)
        matrix->frequencies.push_back(stream.read_double());
    // An element takes two name lengths and 16 bytes per frequency.
    const uint64_t element_count = read_large_count(stream, 2 + 16 * frequency_count);
    for (uint64_t e = 0; e < element_count && stream.input_ok(); e++) {
        ElementKey key;
        key.first = stream.read_string();
        key.second = stream.read_string();
        // The earlier bound on the count assumed empty names, so the bytes left are tested again
        // before memory is taken for the values. With 3 frequencies the count allows 2 + 48 = 50
        // bytes per element, and 48 still have to remain once the names are read.
        if (!stream.input_ok() || frequency_count > stream.input().remaining() / 16) {
            stream.input().fail();
            return nullptr;
        }
        ComplexVector values(frequency_count);
        for (auto& value : values) {
            // The real part is read in its own statement so that it precedes the imaginary part.
            const double re = stream.read_double();
            value = {re, stream.read_double()};
        }
        // A repeated pair of names replaces the earlier values.
        matrix->elements[std::move(key)] = std::move(values);
    }
    if (!read_lmx6_port_maps(stream, matrix->ports, matrix->ports3d, error)) return nullptr;
    read_lmx6_properties(*matrix, stream);
    return matrix;
}

// Each entry is a name, a flag and, when the flag is set, a reference. A clear flag is valid and
// stores the name with a null port, so users of the maps have to expect null. A set flag whose
// port cannot be read ends the call with false.
bool read_lmx6_port_maps(Lmx6Stream& stream, std::map<std::string, std::shared_ptr<Port>>& ports,
                         std::map<std::string, std::shared_ptr<Port3D>>& ports3d, ErrorHandler& error) {
    const uint64_t port_count = stream.read_count(2);
    for (uint64_t i = 0; i < port_count && stream.input_ok(); i++) {
        std::string name = stream.read_string();
        std::shared_ptr<Port> port;
        if (stream.read_flag()) {
            port = stream.read<Port>(Lmx6Type::Port, error);
            if (!port) return false;
        }
        // try_emplace keeps the first port when a name is repeated.
        if (stream.input_ok()) ports.try_emplace(std::move(name), std::move(port));
    }
    const uint64_t port3d_count = stream.read_count(2);
    for (uint64_t i = 0; i < port3d_count && stream.input_ok(); i++) {
        std::string name = stream.read_string();
        std::shared_ptr<Port3D> port;
        if (stream.read_flag()) {
            port = stream.read<Port3D>(Lmx6Type::Port3D, error);
            if (!port) return false;
        }
        // A 3D port whose name is already taken by a planar port is dropped, so a name read here
        // is not added to both maps. This depends on the planar ports being read first.
        if (stream.input_ok() && !ports.count(name)) ports3d.try_emplace(std::move(name), std::move(port));
    }
    return true;
}

}  // namespace lumo
