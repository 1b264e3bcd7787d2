// Stream and JSON records of media and of the two-slot media pairs inside other records.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/text_encoding.h"
#include "storage/cbor.h"
#include "base/script_hooks.h"
#include "storage/json_records.h"
#include "base/properties.h"
#include "storage/lmx_stream.h"
#include "technology/medium.h"

namespace lumo {

namespace {

constexpr const char* SERIALIZATION_ERROR = "Error in object serialization.";
constexpr const char* DESERIALIZATION_ERROR = "Error in object deserialization.";

}  // namespace

// Two leading zero bytes mark the rest as JSON text, which is parsed into the value itself; other
// bytes, including inputs shorter than two bytes, become a base64 string. The bytes 00 00 7B 7D
// therefore give the empty object {}, while a lone 00 gives a string.
nlohmann::json medium_bytes_to_json(const std::string& bytes) {
    if (bytes.size() >= 2 && bytes[0] == '\0' && bytes[1] == '\0') return nlohmann::json::parse(bytes.begin() + 2, bytes.end());
    return base64_encode(bytes);
}

// Inverse of medium_bytes_to_json: a JSON string is base64 to decode, and a value of another kind
// becomes two zero bytes followed by its text. That prefix is what lets the other direction tell
// the two forms apart.
bool medium_bytes_from_json(const nlohmann::json& value, std::string& bytes, ErrorHandler& error) {
    if (value.is_string()) {
        bytes = base64_decode(value.get<std::string>());
        return true;
    }
    // The text writer recurses once per level.
    if (!json_nesting_within(value, JSON_MAX_NESTING))
        return error.refuse(ErrorKind::runtime, "JSON data nested too deeply: invalid or corrupted file.");
    bytes.assign(2, '\0');
    try {
        // Indent -1 keeps the text on one line, and the ignore handler drops invalid UTF-8 instead
        // of throwing.
        bytes += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
    } catch (const std::exception& e) {
        return error.refuse(ErrorKind::runtime, e.what());
    }
    return true;
}

// The running value is mixed into each step, so byte order matters, and unsigned overflow simply
// wraps. Empty input gives 0; the single byte 1 gives 0x517cc1b727220a95 + 1 = 0x517cc1b727220a96.
// Iterating as unsigned char keeps bytes above 127 from being sign-extended.
uint64_t medium_bytes_hash(std::string_view bytes) {
    uint64_t h = 0;
    for (unsigned char byte : bytes) h ^= (h << 6) + (h >> 2) + 0x517cc1b727220a95ull + byte;
    return h;
}

void Medium::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Medium>& medium,
                       ErrorHandler& error) {
    // Declared before the view and kept until the end of the call, because the view may point into
    // it.
    std::string scratch;
    const std::string_view bytes = medium->byte_form(scratch, error);
    // Tested before the tag is written, so a medium without bytes adds nothing to the buffer.
    if (bytes.empty()) {
        error.set_error(SERIALIZATION_ERROR);
        return;
    }
    stream.write_type_tag(buffer, *medium, 0, error);
    write_string(buffer, bytes);
}

std::shared_ptr<Medium> Medium::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(MediumType, 0, properties, error)) return nullptr;
    // Read in chunks as the bytes arrive: the count cannot reserve more than the stream holds.
    const std::vector<uint8_t> bytes = stream.read_bytes();
    // A short read must end here, before partial bytes reach the hook.
    if (!stream.input_ok()) {
        error.set_error("Unable to read Medium record: truncated or corrupt stream.");
        return nullptr;
    }
    ErrorHandler package;  // the package's own failure gives way to the record's message
    // With no medium hook installed the result is null, which takes the same path as bytes the
    // hook refuses.
    std::shared_ptr<Medium> medium = script_hooks().medium ? script_hooks().medium->from_bytes(bytes, package) : nullptr;
    if (!medium) {
        error.set_error(DESERIALIZATION_ERROR);
        return nullptr;
    }
    // The properties arrive with the type tag, before the medium exists, so they are held aside
    // and attached last.
    medium->properties = std::move(properties);
    return medium;
}

// Failure gives JSON null together with an error; callers need the error to tell it from an empty
// slot.
nlohmann::json Medium::to_json_record(const std::shared_ptr<Medium>& medium, ErrorHandler& error) {
    nlohmann::json value;
    if (!medium->to_json(value, error)) {
        error.set_error(SERIALIZATION_ERROR);
        return nullptr;
    }
    return {
        {"type", static_cast<int>(MediumType)},
        {"type_version", "0.0"},
        {"medium", std::move(value)},
        {"properties", properties_json(medium->properties)},
    };
}

std::shared_ptr<Medium> Medium::from_json_record(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, MediumType, error)) return nullptr;
    ErrorHandler package;  // the package's own failure gives way to the record's message
    std::shared_ptr<Medium> medium =
        script_hooks().medium ? script_hooks().medium->from_json(json.at("medium"), package) : nullptr;
    if (!medium) {
        error.set_error(DESERIALIZATION_ERROR);
        return nullptr;
    }
    read_json_properties(json, *medium, error);
    return medium;
}

void Media::write_lmx(LmxStream& stream, std::string& buffer, ErrorHandler& error) const {
    // Bit 0 stands for the first slot and bit 1 for the second. With only the second filled the
    // byte is 2 and a single offset follows; with both it is 3 and two offsets follow in slot
    // order.
    write_byte(buffer, uint8_t((slots[0] ? 1 : 0) | (slots[1] ? 2 : 0)));
    for (const auto& slot : slots)
        if (slot) write_varint64(buffer, stream.write_object(slot, false, error));
}

bool Media::read_lmx(LmxStream& stream, ErrorHandler& error) {
    const uint8_t presence = stream.read_byte();
    if (!stream.input_ok()) {
        error.set_error("Unable to read media: truncated or corrupt stream.");
        return false;
    }
    for (unsigned i = 0; i < 2; i++) {
        // Cleared before the presence test, so a slot absent from the record does not keep an
        // earlier medium.
        slots[i].reset();
        if (!(presence & (1u << i))) continue;
        const uint64_t offset = stream.read_varint64();
        slots[i] = stream.read_object<Medium>(offset, true, "Medium", error);
        if (!slots[i]) return false;
    }
    return true;
}

// Both keys are written even for empty slots, since from_json looks each up with at(), which
// throws on a missing key.
nlohmann::json Media::to_json(ErrorHandler& error) const {
    nlohmann::json result = nlohmann::json::object();
    result["optical"] = slots[0] ? Medium::to_json_record(slots[0], error) : nlohmann::json();
    result["electrical"] = slots[1] ? Medium::to_json_record(slots[1], error) : nlohmann::json();
    return result;
}

Media Media::from_json(const nlohmann::json& json, ErrorHandler& error) {
    Media media;
    const char* const keys[2] = {"optical", "electrical"};
    for (unsigned i = 0; i < 2; i++) {
        const nlohmann::json& value = json.at(keys[i]);
        // A null value leaves the slot empty without an error. A record that fails also leaves it
        // empty, but with the error set, and the loop goes on to the next slot.
        if (!value.is_null()) media.slots[i] = Medium::from_json_record(value, error);
    }
    return media;
}

}  // namespace lumo
