/*
 * Writes and reads the name of a script class together with its optional parametric data, as a
 * stream record and as JSON. Writers serialize the data object directly; readers rebuild it
 * through the prototype installed in the script hooks, so data can be restored only once that
 * prototype is set. Readers clear the caller's data pointer before deciding whether the record has
 * any.
 */
#include "storage/class_records.h"

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/parametric_data.h"
#include "base/script_hooks.h"
#include "storage/lmx_stream.h"

namespace lumo {

bool write_class_record(const std::string& name, const ParametricData* data, std::string& buffer,
                        LmxStream& stream, ErrorHandler& error) {
    write_string(buffer, name);
    write_byte(buffer, data ? 1 : 0);
    if (data && !data->write_lmx(buffer, stream, error)) return false;
    return error.ok();
}

bool class_record_to_json(const std::string& name, const ParametricData* data, nlohmann::json& out, Store* store,
                          ErrorHandler& error, const char* failure) {
    nlohmann::json data_json;
    // Without data, `data_json` stays null, which class_record_from_json takes as "no data".
    if (data && !data->to_json(data_json, store, error)) {
        error.set_error(failure);
        return false;
    }
    out["name"] = name;
    out["parametric_data"] = std::move(data_json);
    return true;
}

bool read_class_record(LmxStream& stream, ErrorHandler& error, std::string& name,
                       std::shared_ptr<ParametricData>& data) {
    name = stream.read_string();
    const uint8_t present = stream.read_byte();
    // The presence byte means something only if the reads succeeded, so the stream is checked
    // before it is used.
    if (!stream.input_ok()) return false;
    data.reset();
    if (!present) return true;
    if (!script_hooks().parametric_data) return false;
    data = script_hooks().parametric_data->read_lmx(stream, error);
    return data != nullptr;
}

bool class_record_from_json(const nlohmann::json& json, Store* store, ErrorHandler& error, const char* failure,
                            std::string& name, std::shared_ptr<ParametricData>& data) {
    name = json.at("name").get<std::string>();
    const nlohmann::json& data_json = json.at("parametric_data");
    data.reset();
    if (data_json.is_null()) return true;
    // With no prototype installed, `data` stays empty and the call ends in `failure`, just as when
    // the data cannot be parsed.
    if (script_hooks().parametric_data) data = script_hooks().parametric_data->from_json(data_json, store, error);
    if (data) return true;
    error.set_error(failure);
    return false;
}

}  // namespace lumo
