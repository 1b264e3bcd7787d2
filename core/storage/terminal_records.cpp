// Stream and JSON records of terminals.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/properties.h"
#include "design/terminal.h"
#include "geometry/structure.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/object_records.h"
#include "storage/record_functions.h"

namespace lumo {

// Stores a terminal as its routing layer and one structure of any registered kind. The stream
// record holds the tag, the layer's two numbers and a reference to the structure, in that order,
// and the reader must follow it; JSON embeds the structure's own record instead. A terminal is
// built only once its structure has been read, so both readers refuse a record without one. The
// writers dereference the terminal and need it to be non-null.
void Terminal::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Terminal>& terminal,
                         ErrorHandler& error) {
    stream.write_type_tag(buffer, *terminal, 0, error);
    write_varint32(buffer, terminal->routing_layer.layer);
    write_varint32(buffer, terminal->routing_layer.datatype);
    write_varint64(buffer, write_structure_object(stream, terminal->structure, error));
}

std::shared_ptr<Terminal> Terminal::read_lmx(LmxStream& stream, ErrorHandler& error) {
    // The properties arrive with the tag, long before there is a terminal to hold them, so they
    // wait here until the object is built.
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(TerminalType, 0, properties, error)) return nullptr;
    Layer layer;
    layer.layer = stream.read_varint32();
    layer.datatype = stream.read_varint32();
    const uint64_t offset = stream.read_varint64();
    // One test covers all three reads above and must come before the reference is followed.
    if (!stream.input_ok()) {
        error.set_error("Unable to read Terminal record: truncated or corrupt stream.");
        return nullptr;
    }
    auto structure = stream.read_object<Structure>(offset, true, "Structure", error);
    // Nothing is added to the error here; what is reported is left to read_object.
    if (!structure) return nullptr;
    auto terminal = std::make_shared<Terminal>(layer, std::move(structure));
    terminal->properties = std::move(properties);
    return terminal;
}

// A null structure is written as JSON null, which from_json then refuses as missing.
nlohmann::json Terminal::to_json(const std::shared_ptr<Terminal>& terminal, ErrorHandler& error) {
    return {
        {"type", static_cast<int>(TerminalType)},
        {"type_version", "0.0"},
        {"routing_layer", {terminal->routing_layer.layer, terminal->routing_layer.datatype}},
        {"structure", Structure::to_json(terminal->structure)},
        {"properties", properties_json(terminal->properties)},
    };
}

std::shared_ptr<Terminal> Terminal::from_json(const nlohmann::json& json, const GeometryContext& context,
                                             ErrorHandler& error) {
    if (!expect_json_type(json, TerminalType, error)) return nullptr;
    const Layer layer = layer_from_json(json.at("routing_layer"));
    const nlohmann::json& structure_json = json.at("structure");
    // Tested apart so that the message says "missing structure". Structure::from_json would also
    // fail on null, but with a report about the failed lookup of "type".
    if (structure_json.is_null()) {
        error.set_error("Unable to read Terminal record: missing structure.");
        return nullptr;
    }
    // A structure that cannot be read is reported as a fault of this record.
    ErrorHandler structure_error;
    auto structure = Structure::from_json(structure_json, context, structure_error);
    if (!structure) {
        // The inner message is kept behind this record's name: a type that is no structure gives
        // "Unable to read Terminal JSON record: Expected structure type, found ...".
        error.set_error("Unable to read Terminal JSON record: " + structure_error.message);
        return nullptr;
    }
    auto terminal = std::make_shared<Terminal>(layer, std::move(structure));
    read_json_properties(json, *terminal, error);
    return terminal;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Terminal)
