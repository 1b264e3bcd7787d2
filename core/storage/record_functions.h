#pragma once

// Definition of the record functions of a registered class, for the end of its records file:
//     LUMORA_RECORD_FUNCTIONS(Class)

#include <nlohmann/json.hpp>

#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/records.h"

namespace lumo {

// The record functions of T from its static members.
template <class T>
RecordFunctions make_record_functions() {
    return {
        [](LmxStream& stream, ErrorHandler& error) -> std::shared_ptr<BaseType> { return T::read_lmx(stream, error); },
        [](LmxStream& stream, std::string& buffer, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
            T::write_lmx(stream, buffer, std::static_pointer_cast<T>(object), error);
        },
        [](LmxStream& stream, const std::shared_ptr<BaseType>& object, bool is_explicit, ErrorHandler& error) {
            return stream.write_object(std::static_pointer_cast<T>(object), is_explicit, error);
        },
        [](LmxStream& stream, uint64_t offset, ErrorHandler& error) -> std::shared_ptr<BaseType> {
            return stream.template read_object<T>(offset, true, nullptr, error);
        },
        [](const std::shared_ptr<BaseType>& object, ErrorHandler& error) -> nlohmann::json {
            if constexpr (requires { T::to_json(std::static_pointer_cast<T>(object), error); })
                return T::to_json(std::static_pointer_cast<T>(object), error);
            else
                return T::to_json(std::static_pointer_cast<T>(object));
        },
        // JSON records come from outside: a reader's exception (missing key, wrong kind of value) is
        // reported as an error of this record.
        [](const nlohmann::json& json, const GeometryContext& context, ErrorHandler& error) -> std::shared_ptr<BaseType> {
            try {
                if constexpr (requires { T::from_json(json, context, error); })
                    return T::from_json(json, context, error);
                else
                    return T::from_json(json, error);
            } catch (const std::exception& failure) {
                report_json_record_error(type_name(registered_type_id<T>), failure, error);
                return nullptr;
            }
        },
    };
}

}  // namespace lumo

// Defines record_functions<Class>() in the class's records file.
#define LUMORA_RECORD_FUNCTIONS(Class)                                                              \
    template <>                                                                                    \
    const ::lumo::RecordFunctions& ::lumo::record_functions<::lumo::Class>() {                      \
        static const RecordFunctions functions = make_record_functions<Class>();                   \
        return functions;                                                                          \
    }
