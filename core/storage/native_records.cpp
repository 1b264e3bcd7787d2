// The JSON record of a native value: the envelope here, the value's own form through the value's slots.

#include <nlohmann/json.hpp>

#include "base/native.h"
#include "base/script_hooks.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"

namespace lumo {

nlohmann::json native_to_json(Store& store, const std::shared_ptr<Native>& native, ErrorHandler& error) {
    nlohmann::json data;
    if (!native->to_json(data, &store, error)) {
        error.set_error("Error in native object serialization.");
        return nullptr;
    }
    return {{"type", static_cast<int>(NativeType)}, {"type_version", "0.0"}, {"data", std::move(data)}};
}

std::shared_ptr<Native> native_from_json(Store& store, const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_exact_json_type(json, NativeType, error)) return nullptr;
    const auto& hook = script_hooks().native;
    std::shared_ptr<Native> native = hook ? hook->from_json(json.at("data"), &store, error) : nullptr;
    if (!native) {
        error.set_error("Error in native object deserialization.");
        return nullptr;
    }
    return native;
}

}  // namespace lumo
