#pragma once

// Definition of the record functions of a registered class, for the end of its records file:
//     LUMORA_RECORD_FUNCTIONS(Class)
// or, for a kind whose objects belong to another class (the 3D port kinds):
//     LUMORA_RECORD_FUNCTIONS_AS(Kind, Class)

#include <nlohmann/json.hpp>

#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/records.h"
#include "storage/store.h"

namespace lumo {

namespace record_detail {

template <class T>
concept PlainJson = requires(const std::shared_ptr<T>& object, ErrorHandler& error) { T::to_json(object, error); } ||
                    requires(const std::shared_ptr<T>& object) { T::to_json(object); };

template <class T>
concept StoreJson = requires(Store& store, const std::shared_ptr<T>& object, ErrorHandler& error) {
    T::to_json(store, object, error);
};

template <class T>
nlohmann::json plain_to_json(const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
    if constexpr (requires { T::to_json(std::static_pointer_cast<T>(object), error); })
        return T::to_json(std::static_pointer_cast<T>(object), error);
    else
        return T::to_json(std::static_pointer_cast<T>(object));
}

// JSON records come from outside: a reader's exception (missing key, wrong kind of value) is reported as an
// error of this record.
template <class Kind, class Read>
std::shared_ptr<BaseType> guarded_read(ErrorHandler& error, Read read) {
    try {
        return read();
    } catch (const std::exception& failure) {
        report_json_record_error(type_name(registered_type_id<Kind>), failure, error);
        return nullptr;
    }
}

template <class T, class Kind>
std::shared_ptr<BaseType> plain_from_json(const nlohmann::json& json, const GeometryContext& context,
                                          ErrorHandler& error) {
    return guarded_read<Kind>(error, [&]() -> std::shared_ptr<BaseType> {
        if constexpr (requires { T::from_json(json, context, error); })
            return T::from_json(json, context, error);
        else
            return T::from_json(json, error);
    });
}

template <class T>
nlohmann::json store_to_json(Store& store, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
    if constexpr (StoreJson<T>)
        return T::to_json(store, std::static_pointer_cast<T>(object), error);
    else
        return plain_to_json<T>(object, error);
}

template <class T, class Kind>
std::shared_ptr<BaseType> store_from_json(Store& store, const nlohmann::json& json, const GeometryContext& context,
                                          ErrorHandler& error) {
    if constexpr (StoreJson<T>)
        return guarded_read<Kind>(error, [&]() -> std::shared_ptr<BaseType> {
            if constexpr (requires { T::from_json(store, json, context, error); })
                return T::from_json(store, json, context, error);
            else
                return T::from_json(store, json, error);
        });
    else
        return plain_from_json<T, Kind>(json, context, error);
}

}  // namespace record_detail

// The record functions of T from its static members; Kind names the records in messages.
template <class T, class Kind = T>
RecordFunctions make_record_functions() {
    using namespace record_detail;
    RecordFunctions functions{
        [](LmxStream& stream, ErrorHandler& error) -> std::shared_ptr<BaseType> { return T::read_lmx(stream, error); },
        [](LmxStream& stream, std::string& buffer, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
            T::write_lmx(stream, buffer, std::static_pointer_cast<T>(object), error);
        },
        [](LmxStream& stream, const std::shared_ptr<BaseType>& object, bool is_explicit, ErrorHandler& error) {
            return stream.write_object(std::static_pointer_cast<T>(object), is_explicit, error);
        },
        [](LmxStream& stream, uint64_t offset, const char* what, ErrorHandler& error) -> std::shared_ptr<BaseType> {
            return stream.template read_object<T>(offset, true, what, error);
        },
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    if constexpr (PlainJson<T>) {
        functions.to_json = &plain_to_json<T>;
        functions.from_json = &plain_from_json<T, Kind>;
    }
    if constexpr (PlainJson<T> || StoreJson<T>) {
        functions.to_store_json = &store_to_json<T>;
        functions.from_store_json = &store_from_json<T, Kind>;
    }
    return functions;
}

}  // namespace lumo

// Defines record_functions<Class>() in the class's records file.
#define LUMORA_RECORD_FUNCTIONS(Class)                                                              \
    template <>                                                                                    \
    const ::lumo::RecordFunctions& ::lumo::record_functions<::lumo::Class>() {                      \
        static const RecordFunctions functions = make_record_functions<Class>();                   \
        return functions;                                                                          \
    }

// Defines record_functions<Class>() for a registered class that has no records yet: all functions null, so
// that find_record_functions() finds none and writers treat its objects as unsupported.
#define LUMORA_NO_RECORD_FUNCTIONS(Class)                                                           \
    template <>                                                                                    \
    const ::lumo::RecordFunctions& ::lumo::record_functions<::lumo::Class>() {                      \
        static const RecordFunctions functions{};                                                  \
        return functions;                                                                          \
    }

// Defines record_functions<Kind>() from the static members of Class.
#define LUMORA_RECORD_FUNCTIONS_AS(Kind, Class)                                                     \
    template <>                                                                                    \
    const ::lumo::RecordFunctions& ::lumo::record_functions<::lumo::Kind>() {                       \
        static const RecordFunctions functions = make_record_functions<Class, Kind>();             \
        return functions;                                                                          \
    }
