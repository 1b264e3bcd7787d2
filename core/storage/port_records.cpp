// Stream and JSON records of planar ports.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "design/port.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "storage/record_helpers.h"
#include "technology/port_spec.h"

namespace lumo {

namespace {

// Converts planar ports to and from stream records and JSON. The stream form packs the two
// switches and the presence of a bend radius into one flag byte, and these bit values are part of
// the stored format, so changing them would misread existing records. The port specification is a
// separate object reached by offset in the stream but embedded in JSON. Both readers return null
// when the specification cannot be obtained.
constexpr uint8_t EXTENDED = 1;
constexpr uint8_t INVERTED = 2;
constexpr uint8_t HAS_BEND_RADIUS = 4;

}  // namespace

void Port::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Port>& port, ErrorHandler& error) {
    stream.write_type_tag(buffer, *port, 0, error);
    uint8_t flags = 0;
    if (port->extended) flags |= EXTENDED;
    if (port->inverted) flags |= INVERTED;
    // The radius takes space only when it is not zero. An extended port with radius 5000 has flags
    // 1 | 4 = 5 and stores the radius; with radius 0 the flags are 1 and the field is left out.
    if (port->bend_radius != 0) flags |= HAS_BEND_RADIUS;
    write_byte(buffer, flags);
    write_point(buffer, port->center);
    write_double(buffer, port->input_direction);
    // This condition must match the one that sets HAS_BEND_RADIUS, or the reader would take the
    // radius for the offset of the specification, or the reverse.
    if (port->bend_radius != 0) write_svarint64(buffer, port->bend_radius);
    write_varint64(buffer, stream.write_object(port->spec, false, error));
}

std::shared_ptr<Port> Port::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(PortType, 0, properties, error)) return nullptr;
    const uint8_t flags = stream.read_byte();
    const IntPoint center = stream.read_point();
    const double direction = stream.read_double();
    // An absent radius reads as 0, the value for which the writer omits it.
    const int64_t bend_radius = (flags & HAS_BEND_RADIUS) ? stream.read_svarint64() : 0;
    const uint64_t spec_offset = stream.read_varint64();
    // One check after the last field covers all the reads above, before the offset is followed.
    if (!stream.input_ok()) {
        error.set_error("Unable to read Port record: truncated or corrupt stream.");
        return nullptr;
    }
    auto spec = stream.read_object<PortSpec>(spec_offset, true, "PortSpec", error);
    if (!spec) return nullptr;
    // The constructor takes extended before inverted, both as bool; swapping them would still
    // compile.
    auto port = std::make_shared<Port>(center, direction, bend_radius, std::move(spec), (flags & EXTENDED) != 0,
                                       (flags & INVERTED) != 0, stream.geometry);
    port->properties = std::move(properties);
    return port;
}

nlohmann::json Port::to_json(const std::shared_ptr<Port>& port, ErrorHandler&) {
    nlohmann::json center;
    point_to_json(center, port->center);
    // The bend radius is always present here, even when 0, and the switches are written as the
    // numbers 1 and 0. A port without a specification gets null for "spec", which from_json
    // refuses.
    return {
        {"type", static_cast<int>(PortType)},
        {"type_version", "0.0"},
        {"center", std::move(center)},
        {"input_direction", port->input_direction},
        {"bend_radius", port->bend_radius},
        {"spec", port->spec ? PortSpec::to_json(port->spec) : nlohmann::json(nullptr)},
        {"extended", port->extended ? 1 : 0},
        {"inverted", port->inverted ? 1 : 0},
        {"properties", properties_json(port->properties)},
    };
}

std::shared_ptr<Port> Port::from_json(const nlohmann::json& json, const GeometryContext& context, ErrorHandler& error) {
    if (!expect_json_type(json, PortType, error)) return nullptr;
    const nlohmann::json& spec_json = json.at("spec");
    // Tested here so that a null specification gets its own message and never reaches
    // PortSpec::from_json.
    if (spec_json.is_null()) {
        error.set_error("Unable to read Port record: missing port specification.");
        return nullptr;
    }
    auto spec = PortSpec::from_json(spec_json, error);
    if (!spec) return nullptr;
    const bool inverted = bool_from_json(json.at("inverted"));
    const bool extended = bool_from_json(json.at("extended"));
    const int64_t bend_radius = json_int64(json.at("bend_radius"));
    const double direction = json_double(json.at("input_direction"));
    const nlohmann::json& center = json.at("center");
    auto port = std::make_shared<Port>(IntPoint{json_int64(center.at(0)), json_int64(center.at(1))}, direction,
                                       bend_radius, std::move(spec), extended, inverted, context);
    read_json_properties(json, *port, error);
    return port;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Port)
