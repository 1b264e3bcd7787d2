// Stream and JSON records of random variables: head, envelope and body here; the name and distribution
// through the variable's own slots (its values belong to the embedding language).

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/native.h"
#include "base/properties.h"
#include "base/script_hooks.h"
#include "circuit/random_variable.h"
#include "storage/script_errors.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"

namespace lumo {

namespace {

// Passed to both write_type_tag and read_type_tag; the JSON form carries its own "0.0".
constexpr uint8_t RANDOM_VARIABLE_VERSION = 0;

const char* const TRUNCATED = "Unable to read RandomVariable record: truncated or corrupt stream.";

}  // namespace

// Writes the kind byte, the name, then the distribution; read_body must consume them in the same
// order. On false, buffer may already hold part of the body and error may still be unset, which
// write_lmx covers with a general message.
bool RandomVariable::write_body(LmxStream& stream, std::string& buffer, ErrorHandler& error) const {
    write_byte(buffer, static_cast<uint8_t>(kind));
    std::string text;
    if (!name_text(text, error)) return false;
    write_string(buffer, text);
    const std::shared_ptr<Native> value = distribution(error);
    return value && value->write_lmx(stream, buffer, error);
}

// Called on the hook object in script_hooks().random_variable, which serves as a factory: the
// variable to fill comes from make_named. Null may be returned without an error, since read_lmx
// then picks the message from the state of the stream.
std::shared_ptr<RandomVariable> RandomVariable::read_body(LmxStream& stream, ErrorHandler& error) const {
    const uint8_t kind_byte = stream.read_byte();
    const std::string text = stream.read_string();
    if (!stream.input_ok() || !script_hooks().native) return nullptr;
    // Stops an out-of-range byte before the cast to the enum; a kind numbered above Discrete would
    // be refused here. The stream is still good at this point, so read_lmx alone would choose its
    // general message; setting TRUNCATED first keeps the one about corrupt input.
    if (kind_byte > static_cast<uint8_t>(RandomVariableKind::Discrete)) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    std::shared_ptr<RandomVariable> result = make_named(static_cast<RandomVariableKind>(kind_byte), text, error);
    if (!result || !result->set_distribution(script_hooks().native->read_lmx(stream, error), error)) return nullptr;
    return result;
}

// out is filled only after the name and the distribution have both converted, so a false return
// leaves it as it was.
bool RandomVariable::body_to_json(nlohmann::json& out, ErrorHandler& error) const {
    std::string text;
    if (!name_text(text, error)) return false;
    nlohmann::json spec;
    const std::shared_ptr<Native> value = distribution(error);
    if (!value || !value->to_json(spec, nullptr, error)) return false;
    out["variant"] = random_variable_variant_name(kind);
    out["name"] = std::move(text);
    out["value_spec"] = std::move(spec);
    return true;
}

// A variant that is not a string gives a fixed variable.
std::shared_ptr<RandomVariable> RandomVariable::body_from_json(const nlohmann::json& json, ErrorHandler& error) const {
    // All three keys are fetched before an object is made; a missing one, or a name that is not a
    // string, throws and is reported by guarded_read.
    const nlohmann::json& variant = json.at("variant");
    const std::string text = json.at("name").get<std::string>();
    const nlohmann::json& spec = json.at("value_spec");
    const RandomVariableKind variable_kind =
        variant.is_string() ? random_variable_kind_from_variant(variant.get<std::string>()) : RandomVariableKind::Fixed;
    std::shared_ptr<RandomVariable> result = make_named(variable_kind, text, error);
    if (!result || !script_hooks().native) return nullptr;
    if (!result->set_distribution(script_hooks().native->from_json(spec, nullptr, error), error)) return nullptr;
    return result;
}

void RandomVariable::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<RandomVariable>& object,
                               ErrorHandler& error) {
    stream.write_type_tag(buffer, *object, RANDOM_VARIABLE_VERSION, error);
    // A specific error from the body wins; the general one fills in only when the body failed
    // without setting any.
    if (!object->write_body(stream, buffer, error) && error.ok())
        error.set_error("Error in RandomVariable object serialization.");
}

std::shared_ptr<RandomVariable> RandomVariable::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(RandomVariableType, RANDOM_VARIABLE_VERSION, properties, error)) return nullptr;
    std::shared_ptr<RandomVariable> result =
        script_hooks().random_variable ? script_hooks().random_variable->read_body(stream, error) : nullptr;
    // A variable can exist although the input ran out while its distribution was being read, so
    // both are tested.
    if (!result || !stream.input_ok()) {
        if (error.ok())
            error.set_error(stream.input_ok() ? "Error in RandomVariable object deserialization." : TRUNCATED);
        return nullptr;
    }
    result->properties = std::move(properties);
    return result;
}

// Fills a fresh object, so a failed body yields JSON null instead of a half-written record.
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
    // The variable is returned whatever this call puts in error, so callers must check error as
    // well as the pointer.
    read_json_properties(json, *result, error);
    return result;
}

LUMORA_RECORD_FUNCTIONS(RandomVariable)

}  // namespace lumo
