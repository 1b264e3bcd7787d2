#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace lumo {

class LmxStream;
class Store;

// A value owned by the embedding language (a Python object); the bridge lives in the bindings.
// Readers are called on a prototype and build new values.
class Native : public BaseType {
public:
    Native() : BaseType(NativeType) {}
    Native(const Native& other) = default;

    // Whether a value is held (readers treat a Native without one as missing).
    virtual bool holds_value() const { return python_object != nullptr; }
    virtual std::shared_ptr<Native> make_string(const std::string& text) const = 0;
    // The held value in the native value encoding, and back.
    virtual bool write_lmx(LmxStream& stream, std::string& buffer, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Native> read_lmx(LmxStream& stream, ErrorHandler& error) const = 0;
    // The held value in its JSON form, and back.
    virtual bool to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Native> from_json(const nlohmann::json& json, Store* store,
                                              ErrorHandler& error) const = 0;
};

}  // namespace lumo
