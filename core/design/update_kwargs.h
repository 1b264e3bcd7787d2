#pragma once

// Per-reference update arguments: five dictionaries of the embedding language (technology, component and
// model updates, S-matrix and time-stepper keyword arguments) applied to the referenced component before
// it is evaluated. The implementation lives with the bindings (its records laid out by NativeUpdateKwargs,
// storage/update_kwargs_records.h); references copy, compare and split them per array element through this
// interface.
//
// Errors: every method reports failures in the ErrorHandler it is given (copies in the map's
// collector). A script-backed implementation turns an exception of its language into a script error
// there (ErrorHandler::set_script_error) before it returns: nothing is left pending for the caller.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error_handler.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;
class Store;

class UpdateKwargs {
public:
    virtual ~UpdateKwargs() = default;

    // Shallow copies share the dictionaries; deep copies copy them through the map's memo. Empty on
    // failure (reported in `map.error`).
    virtual std::shared_ptr<UpdateKwargs> copy(bool deep, DeepCopyMap& map) const = 0;
    // The five dictionaries pairwise equal; false for an empty other. Never fails: dictionaries that
    // cannot be compared are unequal.
    virtual bool equals(const std::shared_ptr<UpdateKwargs>& other) const = 0;
    // The entries that apply to one array element: plain keys apply to all, (key, index) keys to
    // that index only. Never fails.
    virtual std::shared_ptr<UpdateKwargs> for_instance(uint64_t index) const = 0;

    // Writers return false on failure; readers (called on the prototype) an empty pointer.
    virtual bool write_lmx(std::string& buffer, LmxStream& stream, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<UpdateKwargs> read_lmx(LmxStream& stream, ErrorHandler& error) const = 0;
    virtual bool to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<UpdateKwargs> from_json(const nlohmann::json& json, Store* store,
                                                    ErrorHandler& error) const = 0;
};


}  // namespace lumo
