#pragma once

// Record functions of the registered classes, reachable by type id. Each class's records file defines
// them from the class's static members with LUMORA_RECORD_FUNCTIONS(Class) (storage/record_functions.h):
//     static void write_lmx(LmxStream&, std::string& buffer, const std::shared_ptr<Class>&, ErrorHandler&);
//     static std::shared_ptr<Class> read_lmx(LmxStream&, ErrorHandler&);
//     static nlohmann::json to_json(const std::shared_ptr<Class>& [, ErrorHandler&]);
//     static std::shared_ptr<Class> from_json(const nlohmann::json& [, const GeometryContext&], ErrorHandler&);
// Classes whose JSON records name other objects of the store take the store first instead:
//     static nlohmann::json to_json(Store&, const std::shared_ptr<Class>&, ErrorHandler&);
//     static std::shared_ptr<Class> from_json(Store&, const nlohmann::json&, ErrorHandler&);
// A class without JSON functions has no JSON hooks.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"

namespace lumo {

class LmxStream;
class Store;

struct RecordFunctions {
    // The record body at the stream's input, and the record of an object (into `buffer`).
    std::shared_ptr<BaseType> (*read_lmx)(LmxStream& stream, ErrorHandler& error);
    void (*write_lmx)(LmxStream& stream, std::string& buffer, const std::shared_ptr<BaseType>& object,
                      ErrorHandler& error);
    // The object written once per id; its offset. The object recorded at an offset, read once.
    uint64_t (*write_object)(LmxStream& stream, const std::shared_ptr<BaseType>& object, bool is_explicit,
                             ErrorHandler& error);
    // `what` names the object in messages (null: "Object"); the object is required.
    std::shared_ptr<BaseType> (*read_object)(LmxStream& stream, uint64_t offset, const char* what,
                                             ErrorHandler& error);
    // JSON records standing alone; null for classes whose records need a store.
    nlohmann::json (*to_json)(const std::shared_ptr<BaseType>& object, ErrorHandler& error);
    std::shared_ptr<BaseType> (*from_json)(const nlohmann::json& json, const GeometryContext& context,
                                           ErrorHandler& error);
    // JSON records within a store (every class with a JSON form); null for classes without one.
    nlohmann::json (*to_store_json)(Store& store, const std::shared_ptr<BaseType>& object, ErrorHandler& error);
    std::shared_ptr<BaseType> (*from_store_json)(Store& store, const nlohmann::json& json,
                                                 const GeometryContext& context, ErrorHandler& error);
};

template <class T>
const RecordFunctions& record_functions();

#define LUMORA_DECLARE_RECORD_FUNCTIONS(name, family) \
    template <>                                      \
    const RecordFunctions& record_functions<name>();
LUMORA_REGISTERED_TYPES(LUMORA_DECLARE_RECORD_FUNCTIONS)
#undef LUMORA_DECLARE_RECORD_FUNCTIONS

// The record functions of the registered class of a type id, or null (also for a class registered without
// records, whose functions are all null).
const RecordFunctions* find_record_functions(unsigned type_id);

}  // namespace lumo
