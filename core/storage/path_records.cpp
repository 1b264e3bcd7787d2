// Stream and JSON records of paths and of the sections inside them.

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "geometry/path.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "storage/record_helpers.h"

namespace lumo {

namespace {

const char* const TRUNCATED_PATH = "Unable to read Path record: truncated or corrupt stream.";

// Bits of the one flag byte in a Path record. They are stored values, so renumbering them would
// change the meaning of existing streams. A path with a scaled profile, a round end and cap
// extensions stores 1 + 4 + 8 = 13.
enum PathFlags : uint8_t {
    ScaleProfileFlag = 1,
    RoundStartFlag = 2,
    RoundEndFlag = 4,
    CapExtensionsFlag = 8,
};

// Drops points equal to the point before them (a last point equal to the first is a real vertex).
void remove_consecutive_repeats(std::vector<IntPoint>& points) {
    // Besides saving work, this keeps an empty list empty: with kept starting at 1, the resize
    // below would otherwise add a point.
    if (points.size() < 2) return;
    std::size_t kept = 1;
    // Each point is compared with the last one kept, and survivors move down in place. For A A B B
    // A, kept goes from 1 to 2 at the first B and to 3 at the last A, leaving A B A.
    for (std::size_t i = 1; i < points.size(); i++)
        if (points[i] != points[kept - 1]) points[kept++] = points[i];
    points.resize(kept);
}

nlohmann::json pair_json(const DoublePoint& p) { return nlohmann::json::array({p.x, p.y}); }

// A stored double truncated toward zero, clamped to the 64-bit range (NaN gives 0).
int64_t truncated_integer(double value) {
    // NaN is the only value that differs from itself. It has to leave here: it would fail both
    // range tests below, and converting it to an integer is undefined.
    if (!(value == value)) return 0;
    // The literal is 2^63, one more than INT64_MAX, which a double cannot hold exactly. Testing
    // with >= sends 2^63 itself to the clamp, so whatever reaches the cast fits: 12.9 becomes 12
    // and -12.9 becomes -12.
    if (value >= 9.2233720368547758e18) return INT64_MAX;
    if (value <= -9.2233720368547758e18) return INT64_MIN;
    return int64_t(value);
}

}  // namespace

// Appends one section straight into the buffer of its path, without a type tag or a length. The
// common fields come first, then the ones that belong to the kind. A change here needs the same
// change in read_lmx, as nothing in the stream marks where a field begins.
void PathSection::write_lmx(LmxStream& stream, std::string& buffer, const PathSection& section) {
    write_byte(buffer, uint8_t(section.kind));
    write_varint32(buffer, section.min_evals);
    write_varint32(buffer, section.max_evals);
    // Both interpolators are dereferenced, so a section must have its width and its offset before
    // it is written.
    PathInterpolator::write_lmx(stream, buffer, *section.width);
    PathInterpolator::write_lmx(stream, buffer, *section.offset);
    // The static casts below trust the kind to match the real class of the section; nothing checks
    // it at run time.
    switch (section.kind) {
        case SegmentSectionKind: {
            const auto& segment = static_cast<const SegmentPathSection&>(section);
            write_points(buffer, segment.vertices);
            write_double(buffer, segment.bevel_join_limit);
            write_byte(buffer, segment.round_joins ? 1 : 0);
            break;
        }
        case ArcSectionKind: {
            const auto& arc = static_cast<const ArcPathSection&>(section);
            write_double_point(buffer, arc.endpoint_delta);
            write_double_point(buffer, arc.radius);
            write_double_point(buffer, arc.center);
            write_double(buffer, arc.initial_angle);
            write_double(buffer, arc.final_angle);
            write_double(buffer, arc.rotation);
            break;
        }
        case EulerSectionKind: {
            const auto& euler = static_cast<const EulerPathSection&>(section);
            write_double_point(buffer, euler.endpoint_delta);
            write_double_point(buffer, euler.origin);
            // The radius is an integer in memory but a double in the stream. Integers up to 2^53
            // in magnitude survive the trip exactly; larger ones may be rounded to a neighbouring
            // double.
            write_double(buffer, double(euler.radius));
            write_double(buffer, euler.initial_angle);
            write_double(buffer, euler.final_angle);
            write_double(buffer, euler.euler_fraction);
            break;
        }
        case BezierSectionKind:
            write_points(buffer, static_cast<const BezierPathSection&>(section).controls);
            break;
        case ParametricSectionKind: {
            const auto& parametric = static_cast<const ParametricPathSection&>(section);
            parametric.expression().write_lmx_data(buffer);
            write_double_point(buffer, parametric.origin);
            write_double(buffer, parametric.rotation);
            write_double(buffer, parametric.scaling);
            write_byte(buffer, parametric.x_reflection ? 1 : 0);
            break;
        }
    }
}

// Reads the common fields, then the ones for the stored kind, and builds the matching class only
// when all its input has arrived. Null means failure, but a section can also come back with the
// error set, by the Euler constructor or by compiling an expression, so Path::read_lmx looks at
// the error as well.
std::shared_ptr<PathSection> PathSection::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto truncated = [&]() -> std::shared_ptr<PathSection> {
        error.set_error("Unable to read PathSection record: truncated or corrupt stream.");
        return nullptr;
    };
    const uint8_t kind = stream.read_byte();
    const uint32_t min_evals = stream.read_varint32();
    const uint32_t max_evals = stream.read_varint32();
    // Checked before the interpolators are read, so that a stream ending here is reported as a
    // truncated section.
    if (!stream.input_ok()) return truncated();
    std::shared_ptr<PathInterpolator> width = PathInterpolator::read_lmx(stream, error);
    // The offset is not tried when the width failed, since the position in the stream can no
    // longer be relied on.
    std::shared_ptr<PathInterpolator> offset = width ? PathInterpolator::read_lmx(stream, error) : nullptr;
    // An interpolator may be returned and an error still be set, so both the pointers and the
    // handler are tested.
    if (!width || !offset || !error.ok()) return nullptr;
    std::shared_ptr<PathSection> section;
    switch (kind) {
        case SegmentSectionKind: {
            std::vector<IntPoint> vertices = stream.read_points();
            const double limit = stream.read_double();
            const bool round = stream.read_byte() != 0;
            // The reads above run without separate checks. Their values are used only after this
            // test has passed, and the same pattern serves the other kinds.
            if (!stream.input_ok()) return truncated();
            // A polyline needs two vertices to be evaluated at all.
            if (vertices.size() < 2) {
                error.set_error("Path segment section with fewer than 2 vertices: invalid or corrupted file.");
                return nullptr;
            }
            section = std::make_shared<SegmentPathSection>(std::move(vertices), limit, round, min_evals, max_evals,
                                                           std::move(width), std::move(offset));
            break;
        }
        case ArcSectionKind: {
            // The three points have the same type, so swapping two of them would compile and
            // quietly give another arc. The order is that of write_lmx: delta, radius, center.
            const DoublePoint delta = stream.read_double_point();
            const DoublePoint radius = stream.read_double_point();
            const DoublePoint center = stream.read_double_point();
            const double initial = stream.read_double();
            const double final = stream.read_double();
            const double rotation = stream.read_double();
            if (!stream.input_ok()) return truncated();
            section = std::make_shared<ArcPathSection>(delta, radius, center, initial, final, rotation, min_evals,
                                                       max_evals, std::move(width), std::move(offset));
            break;
        }
        case EulerSectionKind: {
            const DoublePoint delta = stream.read_double_point();
            const DoublePoint origin = stream.read_double_point();
            // Undoes the conversion to double made when writing. The clamp matters because a
            // damaged stream can hold any double here, including NaN or one beyond the 64-bit
            // range.
            const int64_t radius = truncated_integer(stream.read_double());
            const double initial = stream.read_double();
            const double final = stream.read_double();
            const double fraction = stream.read_double();
            if (!stream.input_ok()) return truncated();
            // This constructor also takes the error handler, so it can report a failure while the
            // pointer is still valid.
            section = std::make_shared<EulerPathSection>(delta, origin, radius, initial, final, fraction, min_evals,
                                                         max_evals, std::move(width), std::move(offset), error);
            break;
        }
        case BezierSectionKind: {
            std::vector<IntPoint> controls = stream.read_points();
            if (!stream.input_ok()) return truncated();
            if (controls.size() < 2) {
                error.set_error("Path Bezier section with fewer than 2 control points: invalid or corrupted file.");
                return nullptr;
            }
            section = std::make_shared<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                          std::move(offset));
            break;
        }
        case ParametricSectionKind: {
            Expression expression;
            if (!expression.read_lmx_data(stream)) return truncated();
            // A failed compilation does not stop the reading here: the remaining fields are still
            // consumed, and the error is noticed by Path::read_lmx after the section returns.
            expression.compile(error);
            const DoublePoint origin = stream.read_double_point();
            const double rotation = stream.read_double();
            const double scaling = stream.read_double();
            const bool reflection = stream.read_byte() != 0;
            if (!stream.input_ok()) return truncated();
            section = std::make_shared<ParametricPathSection>(expression, origin, rotation, scaling, reflection,
                                                              min_evals, max_evals, std::move(width),
                                                              std::move(offset));
            break;
        }
        default:
            // An unknown kind ends the reading for good. The record stores no length, so there is
            // no way to skip to the next section.
            error.set_error("Unexpected PathSection type: invalid or corrupted file.");
            return nullptr;
    }
    // Set again after construction, so the section holds exactly the stored value whatever the
    // constructor did with its argument.
    section->min_evals = min_evals;
    return section;
}

// Starts with the fields common to all kinds, then adds a variant name and the fields of that
// kind. from_json chooses the class by that name, not by the numeric kind used in the stream.
nlohmann::json PathSection::to_json(const PathSection& section) {
    nlohmann::json json = {
        {"min_evals", section.min_evals},
        {"max_evals", section.max_evals},
        {"width", PathInterpolator::to_json(*section.width)},
        {"offset", PathInterpolator::to_json(*section.offset)},
    };
    switch (section.kind) {
        case SegmentSectionKind: {
            const auto& segment = static_cast<const SegmentPathSection&>(section);
            json["variant"] = "segment";
            json["vertices"] = points_to_json(segment.vertices);
            json["bevel_join_limit"] = segment.bevel_join_limit;
            // Written as 1 or 0 rather than true or false; from_json reads it through
            // bool_from_json. The x_reflection of parametric sections and the flags of the path
            // follow the same convention.
            json["round_joins"] = segment.round_joins ? 1 : 0;
            return json;
        }
        case ArcSectionKind: {
            const auto& arc = static_cast<const ArcPathSection&>(section);
            json["variant"] = "arc";
            json["radius"] = pair_json(arc.radius);
            json["center"] = pair_json(arc.center);
            json["endpoint_delta"] = pair_json(arc.endpoint_delta);
            json["initial_angle"] = arc.initial_angle;
            json["final_angle"] = arc.final_angle;
            json["rotation"] = arc.rotation;
            return json;
        }
        case EulerSectionKind: {
            const auto& euler = static_cast<const EulerPathSection&>(section);
            json["variant"] = "euler";
            // Kept as an integer here, so the JSON form avoids the rounding that the stream's
            // double may bring to very large radii.
            json["radius_eff"] = euler.radius;
            json["origin"] = pair_json(euler.origin);
            json["endpoint_delta"] = pair_json(euler.endpoint_delta);
            json["initial_angle"] = euler.initial_angle;
            json["final_angle"] = euler.final_angle;
            json["euler_fraction"] = euler.euler_fraction;
            return json;
        }
        case BezierSectionKind:
            json["variant"] = "bezier";
            json["controls"] = points_to_json(static_cast<const BezierPathSection&>(section).controls);
            return json;
        case ParametricSectionKind: {
            const auto& parametric = static_cast<const ParametricPathSection&>(section);
            nlohmann::json expression = nlohmann::json::object();
            parametric.expression().data_to_json(expression);
            json["variant"] = "parametric";
            json["expression"] = std::move(expression);
            json["origin"] = pair_json(parametric.origin);
            json["rotation"] = parametric.rotation;
            json["scaling"] = parametric.scaling;
            json["x_reflection"] = parametric.x_reflection ? 1 : 0;
            return json;
        }
    }
    // Reached only for a kind outside the switch. The nullptr becomes a JSON null, and the common
    // fields collected above are dropped.
    return nullptr;
}

// Builds a section from its JSON object. Null comes back with the error set for an unknown variant
// or an unsuitable parametric expression, but without a message from this method for too few
// points. Missing keys raise the JSON library's exception.
std::shared_ptr<PathSection> PathSection::from_json(const nlohmann::json& json, ErrorHandler& error) {
    const std::string variant = json.at("variant").get<std::string>();
    const uint32_t min_evals = json_uint32(json.at("min_evals"));
    const uint32_t max_evals = json_uint32(json.at("max_evals"));
    std::shared_ptr<PathInterpolator> width = PathInterpolator::from_json(json.at("width"), error);
    if (!width) return nullptr;
    std::shared_ptr<PathInterpolator> offset = PathInterpolator::from_json(json.at("offset"), error);
    if (!offset) return nullptr;
    std::shared_ptr<PathSection> section;
    if (variant == "segment") {
        std::vector<IntPoint> vertices = points_from_json(json.at("vertices"));
        // Has to come before the size test: the vertices A A count as two when read but leave only
        // one point, which makes no polyline. The stream reader does not do this and keeps
        // vertices as stored.
        remove_consecutive_repeats(vertices);
        if (vertices.size() < 2) return nullptr;
        const double limit = json_double(json.at("bevel_join_limit"));
        const bool round = bool_from_json(json.at("round_joins"));
        section = std::make_shared<SegmentPathSection>(std::move(vertices), limit, round, min_evals, max_evals,
                                                       std::move(width), std::move(offset));
    } else if (variant == "arc") {
        const DoublePoint radius = double_point_from_json(json.at("radius"));
        const DoublePoint center = double_point_from_json(json.at("center"));
        const DoublePoint delta = double_point_from_json(json.at("endpoint_delta"));
        const double initial = json_double(json.at("initial_angle"));
        const double final = json_double(json.at("final_angle"));
        const double rotation = json_double(json.at("rotation"));
        section = std::make_shared<ArcPathSection>(delta, radius, center, initial, final, rotation, min_evals,
                                                   max_evals, std::move(width), std::move(offset));
    } else if (variant == "euler") {
        // Read directly as an integer, so the truncation used for the stream is not needed.
        const int64_t radius = json_int64(json.at("radius_eff"));
        const DoublePoint origin = double_point_from_json(json.at("origin"));
        const DoublePoint delta = double_point_from_json(json.at("endpoint_delta"));
        const double initial = json_double(json.at("initial_angle"));
        const double final = json_double(json.at("final_angle"));
        const double fraction = json_double(json.at("euler_fraction"));
        section = std::make_shared<EulerPathSection>(delta, origin, radius, initial, final, fraction, min_evals,
                                                     max_evals, std::move(width), std::move(offset), error);
    } else if (variant == "bezier") {
        // Repeated controls shape the curve: they are kept.
        std::vector<IntPoint> controls = points_from_json(json.at("controls"));
        if (controls.size() < 2) return nullptr;
        section = std::make_shared<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                      std::move(offset));
    } else if (variant == "parametric") {
        std::shared_ptr<Expression> expression = Expression::data_from_json(json.at("expression"));
        const DoublePoint origin = double_point_from_json(json.at("origin"));
        const double rotation = json_double(json.at("rotation"));
        const double scaling = json_double(json.at("scaling"));
        const bool reflection = bool_from_json(json.at("x_reflection"));
        // Held as the derived type at first, because valid() is called on it before it is handed
        // over as a general section.
        auto parametric = std::make_shared<ParametricPathSection>(*expression, origin, rotation, scaling, reflection,
                                                                  min_evals, max_evals, std::move(width),
                                                                  std::move(offset));
        // The section is built first and asked afterwards, since the test is a method of the
        // finished object. One that fails is discarded with the pointer.
        if (!parametric->valid()) {
            error.set_error(
                "Parametric paths must have a single independent variable and must contain at least 4 expressions "
                "[..., position_x, positon_y, gradient_x, gradient_y]");
            return nullptr;
        }
        section = std::move(parametric);
    } else {
        error.set_error("Invalid section variant: " + variant);
        return nullptr;
    }
    // As in the stream reader, the value from the record replaces whatever the constructor left.
    section->min_evals = min_evals;
    return section;
}

// Writes the tag, one flag byte, the end of the path and then its sections in order. The flags
// come early because they tell read_lmx whether the cap extensions are present at all.
void Path::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Path>& path, ErrorHandler& error) {
    stream.write_type_tag(buffer, *path, 0, error);
    // One nonzero extension is enough to store both, so extensions of 0 and 5 write two doubles.
    // When both are zero nothing is written, which saves 16 bytes.
    const bool extended = path->cap_extensions[0] != 0.0 || path->cap_extensions[1] != 0.0;
    const unsigned flags = (path->scale_profile ? ScaleProfileFlag : 0) | (path->round_caps[0] ? RoundStartFlag : 0) |
                           (path->round_caps[1] ? RoundEndFlag : 0) | (extended ? CapExtensionsFlag : 0);
    write_byte(buffer, uint8_t(flags));
    write_point(buffer, path->end_position);
    write_svarint64(buffer, path->end_width);
    write_svarint64(buffer, path->end_offset);
    if (extended) {
        write_double(buffer, path->cap_extensions[0]);
        write_double(buffer, path->cap_extensions[1]);
    }
    // The count is needed because the sections have no end marker.
    write_varint64(buffer, path->path_sections.size());
    for (const auto& section : path->path_sections) PathSection::write_lmx(stream, buffer, *section);
}

std::shared_ptr<Path> Path::read_lmx(LmxStream& stream, ErrorHandler& error) {
    // Placeholder values, overwritten as the fields arrive. The two zero extensions are the
    // exception: they stay when the flag for them is clear, which is how the writer stores a pair
    // of zeros.
    auto path = std::make_shared<Path>(IntPoint{0, 0}, 0, 0, std::array<double, 2>{0.0, 0.0}, std::array<bool,
                                       2>{false, false}, false);
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(PathType, 0, properties, error)) return nullptr;
    path->properties = std::move(properties);
    const uint8_t flags = stream.read_byte();
    path->scale_profile = (flags & ScaleProfileFlag) != 0;
    // Index 0 is the start of the path and index 1 its end, as in write_lmx.
    path->round_caps = {(flags & RoundStartFlag) != 0, (flags & RoundEndFlag) != 0};
    path->end_position = stream.read_point();
    path->end_width = stream.read_svarint64();
    path->end_offset = stream.read_svarint64();
    // Must follow the flag exactly: reading the doubles when they are absent would swallow the
    // section count and the bytes after it.
    if (flags & CapExtensionsFlag) {
        path->cap_extensions[0] = stream.read_double();
        path->cap_extensions[1] = stream.read_double();
    }
    // Sections are appended as their records arrive; the stored count sizes nothing in advance.
    const uint64_t count = stream.read_varint64();
    // A damaged count can be huge, so the loop also stops at the first failed read or error
    // instead of running to the count.
    for (uint64_t i = 0; i < count && stream.input_ok() && error.ok(); i++) {
        std::shared_ptr<PathSection> section = PathSection::read_lmx(stream, error);
        if (!section) return nullptr;
        path->path_sections.push_back(std::move(section));
    }
    // Covers the fields before the loop, the count itself and a loop that stopped early because
    // the input ran out.
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED_PATH);
        return nullptr;
    }
    // Catches a section that was returned and appended although its constructor or its expression
    // had set the error.
    if (!error.ok()) return nullptr;
    return path;
}

// Sections are written in path order, and from_json appends them in the order of the array. The
// cap extensions are always present here, even when both are zero, unlike in the stream.
nlohmann::json Path::to_json(const std::shared_ptr<Path>& path) {
    nlohmann::json sections = nlohmann::json::array();
    for (const auto& section : path->path_sections) sections.push_back(PathSection::to_json(*section));
    nlohmann::json end = nlohmann::json::array();
    point_to_json(end, path->end_position);
    return {
        {"type", static_cast<int>(path->type_id)},
        {"type_version", "0.0"},
        {"scale_profile", path->scale_profile ? 1 : 0},
        {"round_caps", {path->round_caps[0] ? 1 : 0, path->round_caps[1] ? 1 : 0}},
        {"cap_extensions", pair_json({path->cap_extensions[0], path->cap_extensions[1]})},
        {"end_position", std::move(end)},
        {"end_width", path->end_width},
        {"end_offset", path->end_offset},
        {"path_sections", std::move(sections)},
        {"properties", properties_json(path->properties)},
    };
}

// Null is returned only when the type does not match. Later problems are left in the error handler
// or raised as exceptions by the JSON library, so a returned path does not by itself mean that
// everything was read.
std::shared_ptr<Path> Path::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, PathType, error)) return nullptr;
    auto path = std::make_shared<Path>(IntPoint{0, 0}, 0, 0, std::array<double, 2>{0.0, 0.0}, std::array<bool,
                                       2>{false, false}, false);
    path->scale_profile = bool_from_json(json.at("scale_profile"));
    const nlohmann::json& round = json.at("round_caps");
    // Uses at for each element, so an array with fewer than two entries raises an exception;
    // further entries are ignored.
    path->round_caps = {bool_from_json(round.at(0)), bool_from_json(round.at(1))};
    const nlohmann::json& caps = json.at("cap_extensions");
    path->cap_extensions = {json_double(caps.at(0)), json_double(caps.at(1))};
    path->end_position = point_from_json(json.at("end_position"));
    path->end_width = json_int64(json.at("end_width"));
    path->end_offset = json_int64(json.at("end_offset"));
    const nlohmann::json& sections = json.at("path_sections");
    // The loop below would accept other values too: a null would count as no sections, and an
    // object would be walked through by its values.
    if (!sections.is_array()) sections.get<nlohmann::json::array_t>();  // raises the library's type error
    // A section that comes back null is left out and the loop goes on with the next one. With
    // three sections of which the second collapses to a single point, the path ends up with two.
    for (const nlohmann::json& item : sections)
        if (std::shared_ptr<PathSection> section = PathSection::from_json(item, error))
            path->path_sections.push_back(std::move(section));
    read_json_properties(json, *path, error);
    return path;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Path)
