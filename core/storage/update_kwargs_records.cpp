/*
 * Stores update arguments as up to five optional native dictionaries and rebuilds them. Both
 * writers fetch the dictionaries through part(); both readers create them with the installed
 * Native prototype, pass each through check_part and hand the set to from_parts. A part's index
 * fixes its bit in the stream, its place in the record and its JSON key, so the order must not
 * change.
 */
#include "storage/update_kwargs_records.h"

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/script_hooks.h"
#include "storage/lmx_stream.h"

namespace lumo {

namespace {

const char* const JSON_KEYS[NativeUpdateKwargs::PART_COUNT] = {"technology", "component", "model", "s_matrix",
                                                               "time_stepper"};

}  // namespace

bool NativeUpdateKwargs::write_lmx(std::string& buffer, LmxStream& stream, ErrorHandler& error) const {
    Parts parts;
    // All parts are fetched before anything is written, because the presence byte precedes them.
    // Component and s_matrix alone set bits 1 and 3, giving 10.
    uint8_t present = 0;
    for (std::size_t i = 0; i < PART_COUNT; i++) {
        parts[i] = part(i);
        // An empty part means absent or failed; only the error tells which.
        if (!error.ok()) return false;
        if (parts[i]) present |= uint8_t(1u << i);
    }
    write_byte(buffer, present);
    for (const auto& value : parts)
        if (value && !value->write_lmx(stream, buffer, error)) return false;
    return true;
}

std::shared_ptr<UpdateKwargs> NativeUpdateKwargs::read_lmx(LmxStream& stream, ErrorHandler& error) const {
    const uint8_t present = stream.read_byte();
    const std::shared_ptr<Native>& reader = script_hooks().native;
    // Values of 32 and above have bits set that match no part.
    if (!stream.input_ok() || present >= (1u << PART_COUNT) || !reader) return nullptr;
    Parts parts;
    for (std::size_t i = 0; i < PART_COUNT; i++) {
        if (!(present & (1u << i))) continue;
        parts[i] = reader->read_lmx(stream, error);
        if (!check_part(i, parts[i], true, error)) return nullptr;
    }
    return from_parts(parts, error);
}

bool NativeUpdateKwargs::to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const {
    out = nlohmann::json::object();
    for (std::size_t i = 0; i < PART_COUNT; i++) {
        // Stays null when the part is absent.
        nlohmann::json value;
        const std::shared_ptr<Native> dict = part(i);
        if (!error.ok() || (dict && !dict->to_json(value, store, error))) return false;
        out[JSON_KEYS[i]] = std::move(value);
    }
    return true;
}

std::shared_ptr<UpdateKwargs> NativeUpdateKwargs::from_json(const nlohmann::json& json, Store* store,
                                                            ErrorHandler& error) const {
    const std::shared_ptr<Native>& reader = script_hooks().native;
    if (!reader) return nullptr;
    Parts parts;
    for (std::size_t i = 0; i < PART_COUNT; i++) {
        // Only the last key may be missing; at() throws for the others.
        if (i == PART_COUNT - 1 && !json.contains(JSON_KEYS[i])) continue;
        const nlohmann::json& item = json.at(JSON_KEYS[i]);
        if (item.is_null()) continue;
        parts[i] = reader->from_json(item, store, error);
        if (!check_part(i, parts[i], false, error)) return nullptr;
    }
    return from_parts(parts, error);
}

}  // namespace lumo
