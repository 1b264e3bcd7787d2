/*
 * Moves parametric data between its abstract parts and a stream or JSON record. The stream form
 * starts with presence flags that decide which parts follow, and keyword arguments and random
 * variables travel as one native value each. The JSON form visits them one by one instead, so it
 * can be read without native support when there are no keyword arguments. The functions stop at
 * the first failing part and return false, which leaves whatever was already written or set in
 * place.
 */
#include "storage/parametric_records.h"

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/native.h"
#include "base/script_hooks.h"
#include "circuit/random_variable.h"
#include "storage/lmx_stream.h"

namespace lumo {

bool write_parametric_record(const ParametricParts& parts, std::string& buffer, LmxStream& stream,
                             ErrorHandler& error) {
    const uint8_t present = parts.present_parts();
    // The flags come first because the reader needs them to know what follows. A function with
    // random variables but no keyword arguments gives 1 | 4 = 5, then the name and one native
    // value.
    write_byte(buffer, present);
    if (present & PARAMETRIC_FUNCTION) {
        std::string name;
        if (!parts.function_text(name, error)) return false;
        write_string(buffer, name);
    }
    // Keyword arguments go before random variables; the reader loops in the same order, and the
    // values carry no part label here that would reveal a swap.
    for (ParametricPart part : {PARAMETRIC_KWARGS, PARAMETRIC_VARIABLES}) {
        if (!(present & part)) continue;
        const std::shared_ptr<Native> value = parts.part_value(part, error);
        if (!value || !value->write_lmx(stream, buffer, error)) return false;
    }
    return true;
}

bool read_parametric_record(LmxStream& stream, ParametricParts& parts, ErrorHandler& error) {
    const uint8_t present = stream.read_byte();
    if (!stream.input_ok()) return false;
    if (present & PARAMETRIC_FUNCTION) {
        const std::string name = stream.read_string();
        // The stream is checked first, so a cut-off name is never handed to the parts.
        if (!stream.input_ok() || !parts.set_function(name, error)) return false;
    }
    const std::shared_ptr<Native>& prototype = script_hooks().native;
    if (!prototype) return false;
    for (ParametricPart part : {PARAMETRIC_KWARGS, PARAMETRIC_VARIABLES})
        if ((present & part) && !parts.set_part(part, prototype->read_lmx(stream, error), error)) return false;
    return true;
}

bool parametric_record_to_json(const ParametricParts& parts, nlohmann::json& out, Store* store, ErrorHandler& error) {
    out = nlohmann::json::object();
    std::string name;
    if ((parts.present_parts() & PARAMETRIC_FUNCTION) && !parts.function_text(name, error)) return false;
    // Null marks an absent function, which keeps it distinct from a function whose name is empty.
    out["function"] = parts.present_parts() & PARAMETRIC_FUNCTION ? nlohmann::json(name) : nlohmann::json(nullptr);
    nlohmann::json kwargs = nlohmann::json::array();
    // Returning false from the visitor ends the walk and makes the result false, so the unfinished
    // list is not stored in `out`.
    const bool listed = parts.each_kwarg([&](const std::string& key, const Native& value) {
        nlohmann::json item;
        if (!value.to_json(item, store, error)) return false;
        kwargs.push_back(nlohmann::json::array({key, std::move(item)}));
        return true;
    }, error);
    if (!listed) return false;
    out["kwargs"] = std::move(kwargs);
    nlohmann::json variables = nlohmann::json::array();
    const bool written = parts.each_random_variable([&](const std::shared_ptr<RandomVariable>& variable) {
        nlohmann::json item = RandomVariable::to_json(variable, error);
        // A JSON null is how a variable that could not be written is recognised.
        if (item.is_null()) return false;
        variables.push_back(std::move(item));
        return true;
    }, error);
    if (!written) return false;
    out["random_variables"] = std::move(variables);
    return true;
}

bool parametric_record_from_json(const nlohmann::json& json, Store* store, ParametricParts& parts,
                                 ErrorHandler& error) {
    // All three members are looked up before any part is set, so a missing one throws while
    // `parts` is still untouched. Their values may be null.
    const nlohmann::json& function = json.at("function");
    const nlohmann::json& kwargs = json.at("kwargs");
    const nlohmann::json& variables = json.at("random_variables");
    if (function.is_string() && !parts.set_function(function.get_ref<const std::string&>(), error)) return false;
    // An empty list is skipped like null, so the native hook is required only when there is an
    // argument to read.
    if (!kwargs.is_null() && !kwargs.empty()) {
        if (!script_hooks().native) return false;
        for (const auto& entry : kwargs) {
            const std::string& key = entry.at(0).get_ref<const std::string&>();
            if (!parts.add_kwarg(key, script_hooks().native->from_json(entry.at(1), store, error), error))
                return false;
        }
    }
    if (variables.is_null()) return true;
    for (const auto& entry : variables) {
        std::shared_ptr<RandomVariable> variable = RandomVariable::from_json(entry, error);
        if (!variable || !parts.add_random_variable(std::move(variable), error)) return false;
    }
    return true;
}

}  // namespace lumo
