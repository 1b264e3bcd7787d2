#pragma once

// The record of parametric data whose values belong to the embedding language (the function name, the
// keyword arguments and the random variables, each possibly absent), written and read through the
// data's own parts.
//
// Stream: a byte of presence flags, then the function name and the keyword arguments and random variables
// as one native value each (a dict and a list), each when present. JSON: "function" (null when absent),
// "kwargs" as a list of [key, value] pairs and "random_variables" as a list of the variables' records.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error_handler.h"

namespace lumo {

class LmxStream;
class Native;
class RandomVariable;
class Store;

enum ParametricPart : uint8_t { PARAMETRIC_FUNCTION = 1, PARAMETRIC_KWARGS = 2, PARAMETRIC_VARIABLES = 4 };

// What a record needs of the data. Every slot returns false (or null) on failure, reported in `error`.
class ParametricParts {
public:
    virtual ~ParametricParts() = default;

    // The parts present (ParametricPart bits); the function name as text; the keyword arguments or the
    // random variables as a native value.
    virtual uint8_t present_parts() const = 0;
    virtual bool function_text(std::string& text, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Native> part_value(ParametricPart part, ErrorHandler& error) const = 0;
    // The keyword arguments (key and value) and the random variables one by one, in order, for a JSON
    // record; each stops at the first false of `visit`. A key that is not text and an item that is no
    // random variable are failures of the slot.
    using KwargVisitor = std::function<bool(const std::string& key, const Native& value)>;
    using VariableVisitor = std::function<bool(const std::shared_ptr<RandomVariable>& variable)>;
    virtual bool each_kwarg(const KwargVisitor& visit, ErrorHandler& error) const = 0;
    virtual bool each_random_variable(const VariableVisitor& visit, ErrorHandler& error) const = 0;

    // A part read from a record: the function name, the keyword arguments or random variables as one
    // native value (a stream record; null when it could not be read), one keyword argument or one random
    // variable (a JSON record, in the record's order).
    virtual bool set_function(const std::string& name, ErrorHandler& error) = 0;
    virtual bool set_part(ParametricPart part, const std::shared_ptr<Native>& value, ErrorHandler& error) = 0;
    virtual bool add_kwarg(const std::string& key, const std::shared_ptr<Native>& value, ErrorHandler& error) = 0;
    virtual bool add_random_variable(std::shared_ptr<RandomVariable> variable, ErrorHandler& error) = 0;
};

// The readers stop at the first part that fails: false when the stream ends early, no native prototype is
// installed (the stream always needs one; JSON only for keyword arguments) or a part is refused. The JSON
// reader lets the JSON library's errors for missing members and wrong types through.
bool write_parametric_record(const ParametricParts& parts, std::string& buffer, LmxStream& stream,
                             ErrorHandler& error);
bool read_parametric_record(LmxStream& stream, ParametricParts& parts, ErrorHandler& error);
// The JSON writer stops at the first part that fails: `out` is then incomplete.
bool parametric_record_to_json(const ParametricParts& parts, nlohmann::json& out, Store* store, ErrorHandler& error);
bool parametric_record_from_json(const nlohmann::json& json, Store* store, ParametricParts& parts,
                                 ErrorHandler& error);

}  // namespace lumo
