#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "technology/layer.h"
#include "technology/medium.h"

namespace lumo {

class Properties;
class Port;
class Port3D;
struct GeometryContext;

// The low 8 bits of a record's "type" number (fractions truncated; non-numbers raise the library's
// type error).
uint8_t json_type_id(const nlohmann::json& value);

// The exact type id of a record's "type": an integral number from 0 to 255, else -1 (no type); a "type"
// that is no number raises the library's type error.
int exact_json_type(const nlohmann::json& value);

// A JSON integer as it is; a floating-point number truncated toward zero and clamped to the 64-bit
// range (NaN gives 0); other kinds raise the library's type error.
int64_t json_int64(const nlohmann::json& value);
// The low 32 bits of json_int64.
inline uint32_t json_uint32(const nlohmann::json& value) { return static_cast<uint32_t>(json_int64(value)); }

// Elements 0 and 1 of a JSON array as layer and datatype, each a number of any JSON kind (fractions
// truncated) or a boolean; other kinds raise the library's type error.
Layer layer_from_json(const nlohmann::json& value);

// "", "TE" or "TM"; the reader takes any other value as no polarization.
nlohmann::json polarization_to_json(Polarization polarization);
Polarization polarization_from_json(const nlohmann::json& value);

// True when the record's "type" is the expected kind; otherwise reports
// "Expected type '<expected>', found '<found>'." and returns false.
bool expect_json_type(const nlohmann::json& record, ObjectTypeId expected, ErrorHandler& error);
// The same for the envelopes of objects backed by the embedding language: "type" must be the exact id (a
// number outside 0 to 255 names no type).
bool expect_exact_json_type(const nlohmann::json& record, ObjectTypeId expected, ErrorHandler& error);

class Native;
class Store;
// The JSON record of a native value: {"data": <value>, "type": 5, "type_version": "0.0"}, and back.
nlohmann::json native_to_json(Store& store, const std::shared_ptr<Native>& native, ErrorHandler& error);
std::shared_ptr<Native> native_from_json(Store& store, const nlohmann::json& json, ErrorHandler& error);

struct RecordFunctions;
// How an object held by a native value went into its JSON form.
enum class HeldObjectJson { written, unsupported, failed };
// The JSON of a registered object held by a native value: within a store, a technology or component is kept
// there and named ({"id": <id>, "type": "lumora_ref"}); any other object is {"data": <record>, "type":
// "lumora"}. Outside a store an object whose records need one is unsupported.
HeldObjectJson held_object_to_json(const std::shared_ptr<BaseType>& object, const RecordFunctions& functions,
                                   Store* store, nlohmann::json& out, ErrorHandler& error);
// The object of a "lumora" record held by a native value, `id` the record's type: properties, a native value
// (in a store of its own without one), or a registered type above the store other than technologies and
// components (those are only named). Null without an error for any other type.
std::shared_ptr<BaseType> held_object_from_json(const nlohmann::json& data, int id, Store* store,
                                                const GeometryContext& context, ErrorHandler& error);

// JSON form of an object's property set for the "properties" key: null when absent.
nlohmann::json properties_json(const std::shared_ptr<Properties>& properties);

// Reports a failure of a JSON record reader (a missing key, a value of the wrong kind): "Unable to read
// <Type> JSON record: <detail>", the detail being the exception's text without the library's prefix.
void report_json_record_error(const std::string& type, const std::exception& failure, ErrorHandler& error);

// Reads the record's "properties" into the object (null leaves it without properties).
void read_json_properties(const nlohmann::json& record, BaseType& object, ErrorHandler& error);

// The "ports" array of a matrix record ([name, port record or null] pairs) into the planar and 3D port maps;
// a name lands in one map only. False with "Unable to read <kind> JSON record: ..." when a port fails.
bool read_json_port_maps(const nlohmann::json& entries, const GeometryContext& context, const char* kind,
                         std::map<std::string, std::shared_ptr<Port>>& ports,
                         std::map<std::string, std::shared_ptr<Port3D>>& ports3d, ErrorHandler& error);

}  // namespace lumo
