// Stream and JSON records of paths and of the sections inside them.

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/properties.h"
#include "geometry/path.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "storage/record_helpers.h"

namespace lumo {

namespace {

const char* const TRUNCATED_PATH = "Unable to read Path record: truncated or corrupt stream.";

enum PathFlags : uint8_t {
    ScaleProfileFlag = 1,
    RoundStartFlag = 2,
    RoundEndFlag = 4,
    CapExtensionsFlag = 8,
};

// Drops points equal to the point before them (a last point equal to the first is a real vertex).
void remove_consecutive_repeats(std::vector<IntPoint>& points) {
    if (points.size() < 2) return;
    std::size_t kept = 1;
    for (std::size_t i = 1; i < points.size(); i++)
        if (points[i] != points[kept - 1]) points[kept++] = points[i];
    points.resize(kept);
}

nlohmann::json pair_json(const DoublePoint& p) { return nlohmann::json::array({p.x, p.y}); }

}  // namespace

void PathSection::write_lmx(LmxStream& stream, std::string& buffer, const PathSection& section) {
    write_byte(buffer, uint8_t(section.kind));
    write_varint32(buffer, section.min_evals);
    write_varint32(buffer, section.max_evals);
    PathInterpolator::write_lmx(stream, buffer, *section.width);
    PathInterpolator::write_lmx(stream, buffer, *section.offset);
    switch (section.kind) {
        case SegmentSectionKind: {
            const auto& segment = static_cast<const SegmentPathSection&>(section);
            write_points(buffer, segment.vertices);
            write_double(buffer, segment.bevel_join_limit);
            write_byte(buffer, segment.round_joins ? 1 : 0);
            break;
        }
        default:
            break;
    }
}

std::shared_ptr<PathSection> PathSection::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto truncated = [&]() -> std::shared_ptr<PathSection> {
        error.set_error("Unable to read PathSection record: truncated or corrupt stream.");
        return nullptr;
    };
    const uint8_t kind = stream.read_byte();
    const uint32_t min_evals = stream.read_varint32();
    const uint32_t max_evals = stream.read_varint32();
    if (!stream.input_ok()) return truncated();
    std::shared_ptr<PathInterpolator> width = PathInterpolator::read_lmx(stream, error);
    std::shared_ptr<PathInterpolator> offset = width ? PathInterpolator::read_lmx(stream, error) : nullptr;
    if (!width || !offset || !error.ok()) return nullptr;
    std::shared_ptr<PathSection> section;
    switch (kind) {
        case SegmentSectionKind: {
            std::vector<IntPoint> vertices = stream.read_points();
            const double limit = stream.read_double();
            const bool round = stream.read_byte() != 0;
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
        default:
            error.set_error("Unexpected PathSection type: invalid or corrupted file.");
            return nullptr;
    }
    section->min_evals = min_evals;
    return section;
}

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
            json["round_joins"] = segment.round_joins ? 1 : 0;
            return json;
        }
        default:
            return nullptr;
    }
}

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
        remove_consecutive_repeats(vertices);
        if (vertices.size() < 2) return nullptr;
        const double limit = json.at("bevel_join_limit").get<double>();
        const bool round = bool_from_json(json.at("round_joins"));
        section = std::make_shared<SegmentPathSection>(std::move(vertices), limit, round, min_evals, max_evals,
                                                       std::move(width), std::move(offset));
    } else {
        error.set_error("Invalid section variant: " + variant);
        return nullptr;
    }
    section->min_evals = min_evals;
    return section;
}

void Path::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Path>& path, ErrorHandler& error) {
    stream.write_type_tag(buffer, *path, 0, error);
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
    write_varint64(buffer, path->path_sections.size());
    for (const auto& section : path->path_sections) PathSection::write_lmx(stream, buffer, *section);
}

std::shared_ptr<Path> Path::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto path = std::make_shared<Path>(IntPoint{0, 0}, 0, 0, std::array<double, 2>{0.0, 0.0}, std::array<bool,
                                       2>{false, false}, false);
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(PathType, 0, properties, error)) return nullptr;
    path->properties = std::move(properties);
    const uint8_t flags = stream.read_byte();
    path->scale_profile = (flags & ScaleProfileFlag) != 0;
    path->round_caps = {(flags & RoundStartFlag) != 0, (flags & RoundEndFlag) != 0};
    path->end_position = stream.read_point();
    path->end_width = stream.read_svarint64();
    path->end_offset = stream.read_svarint64();
    if (flags & CapExtensionsFlag) {
        path->cap_extensions[0] = stream.read_double();
        path->cap_extensions[1] = stream.read_double();
    }
    // Sections are appended as their records arrive; the stored count sizes nothing in advance.
    const uint64_t count = stream.read_varint64();
    for (uint64_t i = 0; i < count && stream.input_ok() && error.ok(); i++) {
        std::shared_ptr<PathSection> section = PathSection::read_lmx(stream, error);
        if (!section) return nullptr;
        path->path_sections.push_back(std::move(section));
    }
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED_PATH);
        return nullptr;
    }
    if (!error.ok()) return nullptr;
    return path;
}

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

std::shared_ptr<Path> Path::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, PathType, error)) return nullptr;
    auto path = std::make_shared<Path>(IntPoint{0, 0}, 0, 0, std::array<double, 2>{0.0, 0.0}, std::array<bool,
                                       2>{false, false}, false);
    path->scale_profile = bool_from_json(json.at("scale_profile"));
    const nlohmann::json& round = json.at("round_caps");
    path->round_caps = {bool_from_json(round.at(0)), bool_from_json(round.at(1))};
    const nlohmann::json& caps = json.at("cap_extensions");
    path->cap_extensions = {caps.at(0).get<double>(), caps.at(1).get<double>()};
    path->end_position = point_from_json(json.at("end_position"));
    path->end_width = json_int64(json.at("end_width"));
    path->end_offset = json_int64(json.at("end_offset"));
    const nlohmann::json& sections = json.at("path_sections");
    if (!sections.is_array()) sections.get<nlohmann::json::array_t>();  // raises the library's type error
    for (const nlohmann::json& item : sections)
        if (std::shared_ptr<PathSection> section = PathSection::from_json(item, error))
            path->path_sections.push_back(std::move(section));
    read_json_properties(json, *path, error);
    return path;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Path)
