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
// Errors: every method reports failures in the ErrorHandler it is given (copies in the map's
// collector). A script-backed implementation turns an exception of its language into a script error
// there (ErrorHandler::set_script_error) before it returns: nothing is left pending for the caller.

class Native : public BaseType {
public:
    Native() : BaseType(NativeType) {}
    Native(const Native& other) = default;

    // Whether a value is held (readers treat a Native without one as missing).
    virtual bool holds_value() const { return peer != nullptr; }
    // A new value holding the text; empty on failure.
    virtual std::shared_ptr<Native> make_string(const std::string& text, ErrorHandler& error) const = 0;
    // The held value in the native value encoding, and back.
    virtual bool write_lmx(LmxStream& stream, std::string& buffer, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Native> read_lmx(LmxStream& stream, ErrorHandler& error) const = 0;
    // The held value in its JSON form, and back.
    virtual bool to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Native> from_json(const nlohmann::json& json, Store* store,
                                              ErrorHandler& error) const = 0;
};

}  // namespace lumo
