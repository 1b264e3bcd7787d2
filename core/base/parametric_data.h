#pragma once

// How an object made by a parametric function can be made again: the function, its keyword arguments
// and the random variables of those arguments. The values belong to the embedding language (Python);
// the implementation lives with the bindings. Technologies and components hold one, so the interface
// sits below the technology area.
//
// Errors: every method reports failures in the ErrorHandler it is given (copies in the map's
// collector). A script-backed implementation turns an exception of its language into a script error
// there (ErrorHandler::set_script_error) before it returns: nothing is left pending for the caller.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error_handler.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;
class Store;

class ParametricData {
public:
    virtual ~ParametricData() = default;

    // The function's name; empty when there is none.
    virtual std::string function_name() const = 0;
    // Shallow copies share the values; deep copies copy the keyword arguments and random variables
    // through the map. Empty on failure (reported in `map.error`).
    virtual std::shared_ptr<ParametricData> copy(bool deep, DeepCopyMap& map) const = 0;
    // Function and keyword arguments equal (another record may be empty).
    virtual bool equals(const std::shared_ptr<ParametricData>& other, ErrorHandler& error) const = 0;
    // Writers return false on failure; readers (called on a prototype) an empty pointer.
    virtual bool write_lmx(std::string& buffer, LmxStream& stream, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<ParametricData> read_lmx(LmxStream& stream, ErrorHandler& error) const = 0;
    virtual bool to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<ParametricData> from_json(const nlohmann::json& json, Store* store,
                                                      ErrorHandler& error) const = 0;
};


}  // namespace lumo
