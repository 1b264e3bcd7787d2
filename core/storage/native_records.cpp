// The JSON record of a native value: the envelope here, the value's own form through the value's slots.

#include <nlohmann/json.hpp>

#include "base/native.h"
#include "base/properties.h"
#include "base/script_hooks.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/records.h"
#include "storage/store.h"

namespace lumo {

// The value writes its own form into "data", with the store at hand for objects it refers to.
// Failure gives JSON null and an error.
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
    // The "data" member is looked up only when a hook is installed; if it is then missing, the
    // JSON library throws.
    std::shared_ptr<Native> native = hook ? hook->from_json(json.at("data"), &store, error) : nullptr;
    if (!native) {
        error.set_error("Error in native object deserialization.");
        return nullptr;
    }
    return native;
}

HeldObjectJson held_object_to_json(const std::shared_ptr<BaseType>& object, const RecordFunctions& functions,
                                   Store* store, nlohmann::json& out, ErrorHandler& error) {
    // Inside a store, technologies and components are put into the store and only their identifier
    // goes into the value. Other types, and every type when there is no store, are embedded whole
    // under "data".
    if (store && (object->type_id == TechnologyType || object->type_id == ComponentType)) {
        std::string identifier = store->put(object, error);
        // Errors are checked before `out` is assigned, here and below, so a failed call leaves it
        // as it was.
        if (!error.ok()) return HeldObjectJson::failed;
        out = {{"id", std::move(identifier)}, {"type", "lumora_ref"}};
        return HeldObjectJson::written;
    }
    // Some types can be written only with a store; this must be ruled out before the missing
    // function would be called.
    if (!store && !functions.to_json) return HeldObjectJson::unsupported;
    nlohmann::json data = store ? functions.to_store_json(*store, object, error) : functions.to_json(object, error);
    if (!error.ok()) return HeldObjectJson::failed;
    out = {{"data", std::move(data)}, {"type", "lumora"}};
    return HeldObjectJson::written;
}

// Null may come back without an error: an id with no usable reader is not reported here, so the
// caller has to handle that case.
std::shared_ptr<BaseType> held_object_from_json(const nlohmann::json& data, int id, Store* store,
                                                const GeometryContext& context, ErrorHandler& error) {
    if (id == PropertiesType) return Properties::from_json(data, error);
    if (id == NativeType) {
        // Reading a native value needs a store, so a temporary one stands in for the length of the
        // call when none is given.
        Store local;
        return native_from_json(store ? *store : local, data, error);
    }
    // Technologies and components are excluded because held_object_to_json writes them as
    // references within a store, not as embedded data.
    const RecordFunctions* functions = id > StoreType && id != TechnologyType && id != ComponentType
                                           ? find_record_functions(unsigned(id))
                                           : nullptr;
    if (!functions || (!store && !functions->from_json)) return nullptr;
    // With a store its own geometry settings apply and `context` is not used; `context` counts
    // only outside a store.
    return store ? functions->from_store_json(*store, data, store->geometry, error)
                 : functions->from_json(data, context, error);
}

}  // namespace lumo
