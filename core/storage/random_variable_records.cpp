// Stream and JSON records of random variables: the head and envelope here, the body through the
// variable's own slots (its values belong to the embedding language).

#include <nlohmann/json.hpp>

#include "base/properties.h"
#include "base/script_hooks.h"
#include "circuit/random_variable.h"
#include "storage/script_errors.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"

namespace lumo {

namespace {

constexpr uint8_t RANDOM_VARIABLE_VERSION = 0;

const char* const TRUNCATED = "Unable to read RandomVariable record: truncated or corrupt stream.";

}  // namespace

void RandomVariable::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<RandomVariable>& object,
                               ErrorHandler& error) {
    stream.write_type_tag(buffer, *object, RANDOM_VARIABLE_VERSION, error);
    if (!object->write_body(stream, buffer, error) && error.ok())
        error.set_error("Error in RandomVariable object serialization.");
}

std::shared_ptr<RandomVariable> RandomVariable::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(RandomVariableType, RANDOM_VARIABLE_VERSION, properties, error)) return nullptr;
    std::shared_ptr<RandomVariable> result =
        script_hooks().random_variable ? script_hooks().random_variable->read_body(stream, error) : nullptr;
    if (!result || !stream.input_ok()) {
        if (error.ok())
            error.set_error(stream.input_ok() ? "Error in RandomVariable object deserialization." : TRUNCATED);
        return nullptr;
    }
    result->properties = std::move(properties);
    return result;
}

nlohmann::json RandomVariable::to_json(const std::shared_ptr<RandomVariable>& object, ErrorHandler& error) {
    nlohmann::json json = nlohmann::json::object();
    if (!object->body_to_json(json, error)) {
        error.set_error("Error in RandomVariable object serialization.");
        return nullptr;
    }
    json["type"] = static_cast<int>(RandomVariableType);
    json["type_version"] = "0.0";
    json["properties"] = properties_json(object->properties);
    return json;
}

std::shared_ptr<RandomVariable> RandomVariable::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_exact_json_type(json, RandomVariableType, error)) return nullptr;
    std::shared_ptr<RandomVariable> result =
        script_hooks().random_variable ? script_hooks().random_variable->body_from_json(json, error) : nullptr;
    if (!result) {
        override_script_error(error, "Error in RandomVariable object deserialization.");
        return nullptr;
    }
    read_json_properties(json, *result, error);
    return result;
}

LUMORA_RECORD_FUNCTIONS(RandomVariable)

}  // namespace lumo
