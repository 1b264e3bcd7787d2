#pragma once

// Record functions of the registered classes, reachable by type id. Each class's records file defines
// them from the class's static write_lmx/read_lmx/to_json/from_json with LUMORA_RECORD_FUNCTIONS(Class).

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace lumo {

class LmxStream;

struct RecordFunctions {
    std::shared_ptr<BaseType> (*read_lmx)(LmxStream& stream, ErrorHandler& error);
    uint64_t (*write_object)(LmxStream& stream, const std::shared_ptr<BaseType>& object, bool is_explicit,
                             ErrorHandler& error);
    nlohmann::json (*to_json)(const std::shared_ptr<BaseType>& object);
    std::shared_ptr<BaseType> (*from_json)(const nlohmann::json& json, ErrorHandler& error);
};

template <class T>
const RecordFunctions& record_functions();

#define LUMORA_DECLARE_RECORD_FUNCTIONS(name, family) \
    template <>                                      \
    const RecordFunctions& record_functions<name>();
LUMORA_REGISTERED_TYPES(LUMORA_DECLARE_RECORD_FUNCTIONS)
#undef LUMORA_DECLARE_RECORD_FUNCTIONS

// The record functions of the registered class of a type id, or null.
const RecordFunctions* find_record_functions(unsigned type_id);

}  // namespace lumo

// Defines record_functions<Class>() in the class's records file (which includes the class, json.hpp and
// storage/lmx_stream.h).
#define LUMORA_RECORD_FUNCTIONS(Class)                                                                      \
    template <>                                                                                            \
    const ::lumo::RecordFunctions& ::lumo::record_functions<::lumo::Class>() {                              \
        static const RecordFunctions functions{                                                            \
            [](LmxStream& stream, ErrorHandler& error) -> std::shared_ptr<BaseType> {                      \
                return Class::read_lmx(stream, error);                                                     \
            },                                                                                             \
            [](LmxStream& stream, const std::shared_ptr<BaseType>& object, bool is_explicit,               \
               ErrorHandler& error) {                                                                      \
                return stream.write_object(std::static_pointer_cast<Class>(object), is_explicit, error);   \
            },                                                                                             \
            [](const std::shared_ptr<BaseType>& object) -> nlohmann::json {                                \
                return Class::to_json(std::static_pointer_cast<Class>(object));                            \
            },                                                                                             \
            [](const nlohmann::json& json, ErrorHandler& error) -> std::shared_ptr<BaseType> {             \
                return Class::from_json(json, error);                                                      \
            },                                                                                             \
        };                                                                                                 \
        return functions;                                                                                  \
    }
