// Stream and JSON records of planar structures of any registered kind.

#include <nlohmann/json.hpp>

#include "geometry/structure.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/records.h"

namespace lumo {

namespace {

// The record functions of a registered structure class; otherwise reports the type and gives null.
const RecordFunctions* structure_functions(unsigned type_id, ErrorHandler& error) {
    if (in_family<Structure>(type_id)) return find_record_functions(type_id);
    if (is_structure_type(type_id))
        error.set_error("Structure type '" + type_name(type_id) + "' is not supported.");
    else
        error.set_error("Expected structure type, found '" + type_name(type_id) + "'.");
    return nullptr;
}

}  // namespace

std::shared_ptr<Structure> Structure::read_lmx(LmxStream& stream, ErrorHandler& error) {
    const RecordFunctions* functions = structure_functions(stream.peek_type_tag(), error);
    if (!functions) return nullptr;
    return std::static_pointer_cast<Structure>(functions->read_lmx(stream, error));
}

nlohmann::json Structure::to_json(const std::shared_ptr<Structure>& structure) {
    if (!structure) return nullptr;
    const RecordFunctions* functions = find_record_functions(structure->type_id);
    // This form has no error channel: a structure's record is what its writer gives.
    ErrorHandler error;
    return functions ? functions->to_json(structure, error) : nlohmann::json(nullptr);
}

std::shared_ptr<Structure> Structure::from_json(const nlohmann::json& json, const GeometryContext& context,
                                                ErrorHandler& error) {
    const RecordFunctions* functions = nullptr;
    try {
        functions = structure_functions(json_type_id(json.at("type")), error);
    } catch (const std::exception& failure) {
        report_json_record_error("structure", failure, error);
    }
    if (!functions) return nullptr;
    return std::static_pointer_cast<Structure>(functions->from_json(json, context, error));
}

}  // namespace lumo
