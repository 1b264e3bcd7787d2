// Stream and JSON records of 3D ports and their modes.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "design/port3d.h"
#include "geometry/structure.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/object_records.h"
#include "storage/record_functions.h"
#include "storage/record_helpers.h"

namespace lumo {

namespace {

// Converts 3D ports, together with the mode each one owns, to and from stream records and JSON. In
// the stream the port's own fields come first and PortMode then writes a kind byte that selects
// the Gaussian or the fiber layout; the structures and media of a fiber cross-section are objects
// of their own, referred to by offset. JSON has no separate mode object: its fields sit beside
// those of the port, and the port type tells which ones to expect. Stream readers check for
// truncation before they act on a kind, a count or an offset.
const char* const TRUNCATED = "Unable to read Port3D record: truncated or corrupt stream.";

void write_point3(std::string& buffer, const IntPoint3& point) {
    write_svarint64(buffer, point.x);
    write_svarint64(buffer, point.y);
    write_svarint64(buffer, point.z);
}

// x and y are read into locals first, so the three reads follow the order used by write_point3.
IntPoint3 read_point3(LmxStream& stream) {
    const int64_t x = stream.read_svarint64();
    const int64_t y = stream.read_svarint64();
    return {x, y, stream.read_svarint64()};
}

nlohmann::json point3_to_json(const IntPoint3& point) { return nlohmann::json::array({point.x, point.y, point.z}); }
nlohmann::json vector3_to_json(const DoubleVector3& v) { return nlohmann::json::array({v.x, v.y, v.z}); }

// Tests and reports in one step: on a failed stream it sets the error and returns true, and the
// caller only has to return null. It relies on input_ok() staying false after a failed read, since
// one call covers several reads.
bool truncated(LmxStream& stream, ErrorHandler& error) {
    if (stream.input_ok()) return false;
    error.set_error(TRUNCATED);
    return true;
}

}  // namespace

void PortMode::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<PortMode>& mode,
                         ErrorHandler& error) {
    // The kind byte leads because read_lmx needs it to know which fields follow.
    write_byte(buffer, static_cast<uint8_t>(mode->kind));
    if (mode->kind == PortModeKind::Gaussian) {
        // static_cast makes no check at run time, so kind has to agree with the actual class of
        // the mode; the same holds for the cast to FiberMode below.
        const auto& g = static_cast<const GaussianMode&>(*mode);
        write_double(buffer, g.waist_radius);
        write_double(buffer, g.waist_position);
        write_double(buffer, g.polarization_angle);
        write_double(buffer, g.field_tolerance);
        return;
    }
    const auto& f = static_cast<const FiberMode&>(*mode);
    write_point(buffer, f.size);
    write_point(buffer, f.extrusion_limits);
    write_double(buffer, f.target_neff);
    write_varint32(buffer, f.mode_count);
    write_varint32(buffer, f.solver_mode_count);
    write_byte(buffer, static_cast<uint8_t>(f.polarization));
    write_varint64(buffer, f.cross_section.size());
    for (const CrossSectionItem& item : f.cross_section) {
        // Structure first, then medium: the reader resolves the two offsets of an item in this
        // order.
        write_varint64(buffer, write_structure_object(stream, item.structure, error));
        write_varint64(buffer, stream.write_object(item.medium, false, error));
    }
}

std::shared_ptr<PortMode> PortMode::read_lmx(LmxStream& stream, ErrorHandler& error) {
    const uint8_t kind = stream.read_byte();
    // Tested before kind is compared, so an exhausted stream is reported as truncated and not as
    // an unexpected mode type.
    if (truncated(stream, error)) return nullptr;
    if (kind == uint8_t(PortModeKind::Gaussian)) {
        // Each value gets its own local because the evaluation order of function arguments is
        // unspecified; reading inside the make_shared call could swap the fields.
        const double radius = stream.read_double();
        const double position = stream.read_double();
        const double angle = stream.read_double();
        const double tolerance = stream.read_double();
        if (truncated(stream, error)) return nullptr;
        return std::make_shared<GaussianMode>(radius, position, angle, tolerance);
    }
    // The layout after an unknown kind cannot be determined, so reading stops here.
    if (kind != uint8_t(PortModeKind::Fiber)) {
        error.set_error("Unexpected port mode type: invalid or corrupted file.");
        return nullptr;
    }
    const IntPoint size = stream.read_point();
    const IntPoint limits = stream.read_point();
    const double target_neff = stream.read_double();
    const uint32_t num_modes = stream.read_varint32();
    const uint32_t added_solver_modes = stream.read_varint32();
    const uint8_t polarization = stream.read_byte();
    const uint64_t count = stream.read_varint64();
    // One check covers the seven fields above, before count drives the loop.
    if (truncated(stream, error)) return nullptr;
    // The scalar fields go in here; the cross-section is appended item by item in the loop below.
    auto mode = make_fiber_mode(size, limits, target_neff, num_modes, added_solver_modes,
                                static_cast<Polarization>(polarization));
    // Each item needs two offsets of at least one byte each: the count cannot run past the record.
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t structure_offset = stream.read_varint64();
        if (truncated(stream, error)) return nullptr;
        // This lookup happens between the two offsets of an item, so the code depends on
        // read_object leaving the stream positioned at the medium offset.
        auto structure = stream.read_object<Structure>(structure_offset, true, "Structure", error);
        if (!structure) return nullptr;
        const uint64_t medium_offset = stream.read_varint64();
        if (truncated(stream, error)) return nullptr;
        auto medium = stream.read_object<Medium>(medium_offset, true, "Medium", error);
        if (!medium) return nullptr;
        // Appended only once both objects are there, so a cross-section never holds half an item.
        mode->cross_section.push_back({std::move(structure), std::move(medium)});
    }
    return mode;
}

void Port3D::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Port3D>& port,
                       ErrorHandler& error) {
    stream.write_type_tag(buffer, *port, 0, error);
    write_point3(buffer, port->center);
    write_double(buffer, port->input_vector.x);
    write_double(buffer, port->input_vector.y);
    write_double(buffer, port->input_vector.z);
    // The mode comes last and brings its own kind byte, apart from the type tag of the port.
    PortMode::write_lmx(stream, buffer, port->mode, error);
}

std::shared_ptr<Port3D> Port3D::read_lmx(LmxStream& stream, ErrorHandler& error) {
    const uint8_t type = stream.peek_type_tag();
    // Two type tags share this reader. The tag is only peeked at, so read_type_tag can still
    // consume it; a tag other than FiberPortType is checked against GaussianPortType.
    const ObjectTypeId expected = type == FiberPortType ? FiberPortType : GaussianPortType;
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(expected, 0, properties, error)) return nullptr;
    const IntPoint3 center = read_point3(stream);
    DoubleVector3 vector;
    vector.x = stream.read_double();
    vector.y = stream.read_double();
    vector.z = stream.read_double();
    // Covers the center and the input vector before the mode reader takes over the stream.
    if (truncated(stream, error)) return nullptr;
    auto mode = PortMode::read_lmx(stream, error);
    if (!mode) return nullptr;
    auto port = std::make_shared<Port3D>(center, vector, std::move(mode), stream.geometry);
    // The properties arrive with the type tag, before the port exists, and are therefore held in a
    // local until now.
    port->properties = std::move(properties);
    return port;
}

nlohmann::json Port3D::to_json(const std::shared_ptr<Port3D>& port, ErrorHandler& error) {
    // Fields common to both kinds. The mode adds its own keys to this same object below, and
    // from_json picks the matching set by "type".
    nlohmann::json result = {
        {"type", static_cast<int>(port->type_id)},
        {"type_version", "0.0"},
        {"center", point3_to_json(port->center)},
        {"input_vector", vector3_to_json(port->input_vector)},
        {"properties", properties_json(port->properties)},
    };
    if (port->mode->kind == PortModeKind::Gaussian) {
        const auto& g = static_cast<const GaussianMode&>(*port->mode);
        result["waist_radius"] = g.waist_radius;
        result["waist_position"] = g.waist_position;
        result["polarization_angle"] = g.polarization_angle;
        result["field_tolerance"] = g.field_tolerance;
        return result;
    }
    const auto& f = static_cast<const FiberMode&>(*port->mode);
    // section starts as an explicit array so that an empty cross-section is written as [] and not
    // as null.
    nlohmann::json size, limits, section = nlohmann::json::array();
    point_to_json(size, f.size);
    point_to_json(limits, f.extrusion_limits);
    for (const CrossSectionItem& item : f.cross_section)
        section.push_back({Structure::to_json(item.structure), Medium::to_json_record(item.medium, error)});
    result["size"] = std::move(size);
    result["extrusion_limits"] = std::move(limits);
    result["target_neff"] = f.target_neff;
    result["num_modes"] = f.mode_count;
    result["added_solver_modes"] = f.solver_mode_count;
    result["polarization"] = polarization_to_json(f.polarization);
    result["cross_section"] = std::move(section);
    return result;
}

std::shared_ptr<Port3D> Port3D::from_json(const nlohmann::json& json, const GeometryContext& context,
                                          ErrorHandler& error) {
    // Read first because the type decides which of the mode keys must be present; at() throws for
    // a missing one.
    const uint8_t type = json_type_id(json.at("type"));
    std::shared_ptr<PortMode> mode;
    if (type == FiberPortType) {
        const Polarization polarization = polarization_from_json(json.at("polarization"));
        const uint32_t added_solver_modes = json_uint32(json.at("added_solver_modes"));
        const uint32_t num_modes = json_uint32(json.at("num_modes"));
        const double target_neff = json_double(json.at("target_neff"));
        const nlohmann::json& limits = json.at("extrusion_limits");
        const nlohmann::json& size = json.at("size");
        auto fiber = make_fiber_mode({json_int64(size.at(0)), json_int64(size.at(1))},
                                     {json_int64(limits.at(0)), json_int64(limits.at(1))}, target_neff, num_modes,
                                     added_solver_modes, polarization);
        // Each item is a pair, structure at 0 and medium at 1, as to_json writes it. If either
        // cannot be rebuilt, the whole port is refused.
        for (const nlohmann::json& item : json.at("cross_section")) {
            auto structure = Structure::from_json(item.at(0), context, error);
            if (!structure) return nullptr;
            auto medium = Medium::from_json_record(item.at(1), error);
            if (!medium) return nullptr;
            fiber->cross_section.push_back({std::move(structure), std::move(medium)});
        }
        // The cross-section is filled through the FiberMode pointer before ownership passes to the
        // base class pointer.
        mode = std::move(fiber);
    } else if (type == GaussianPortType) {
        const double tolerance = json_double(json.at("field_tolerance"));
        const double angle = json_double(json.at("polarization_angle"));
        const double position = json_double(json.at("waist_position"));
        const double radius = json_double(json.at("waist_radius"));
        mode = std::make_shared<GaussianMode>(radius, position, angle, tolerance);
    } else {
        // Unlike the stream reader, this one names both accepted types in its message.
        error.set_error("Expected type 'FiberPort' or 'GaussianPort', found '" + type_name(type) + "'.");
        return nullptr;
    }
    const nlohmann::json& vector = json.at("input_vector");
    const nlohmann::json& center = json.at("center");
    auto port = std::make_shared<Port3D>(
        IntPoint3{json_int64(center.at(0)), json_int64(center.at(1)), json_int64(center.at(2))},
        DoubleVector3{json_double(vector.at(0)), json_double(vector.at(1)), json_double(vector.at(2))},
        std::move(mode), context);
    read_json_properties(json, *port, error);
    return port;
}

}  // namespace lumo

// Both port types are served by the one class Port3D, whose readers tell them apart by the type
// stored in the record.
LUMORA_RECORD_FUNCTIONS_AS(FiberPort, Port3D)
LUMORA_RECORD_FUNCTIONS_AS(GaussianPort, Port3D)
