/*
 * Puts native numbers and counted texts into the byte form and numbers into the JSON form, and
 * reads a bool back from JSON. The functions keep no state between calls. The byte writers append
 * to the caller's string, so the order of calls is the order in the stream, and a number's tag
 * goes before its value.
 */
#include "base/native_values.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/type_registry.h"

namespace lumo {

void write_native_number(std::string& out, const NativeNumber& number) {
    switch (number.kind) {
        case NativeNumber::Integer:
            write_byte(out, native::IntegerTag);
            write_svarint64(out, number.integer);
            return;
        case NativeNumber::Float:
            write_byte(out, native::FloatTag);
            write_double(out, number.real);
            return;
        case NativeNumber::Complex:
            write_byte(out, native::ComplexTag);
            write_double(out, number.real);
            write_double(out, number.imag);
            return;
    }
}

bool write_counted(std::string& out, std::string_view bytes) {
    if (bytes.size() > UINT32_MAX) return false;
    write_varint32(out, static_cast<uint32_t>(bytes.size()));
    out.append(bytes);
    return true;
}

NativeNumber native_number_of(bool has_float, double real, const int64_t* integer) {
    // The comparison is made in double: integer 3 with real 3.0 stays an integer, with 3.5 or NaN
    // it becomes the float. An integer of 9007199254740993 with real 9007199254740992.0 compares
    // equal after rounding and keeps its exact digits.
    if (integer && (!has_float || real == static_cast<double>(*integer))) return {NativeNumber::Integer, *integer};
    return {NativeNumber::Float, 0, real};
}

const char* native_object_noun(uint8_t type) {
    switch (type) {
        case PropertiesType: return "Properties";
        case PortType: return "Port";
        case FiberPortType: return "FiberPort";
        case GaussianPortType: return "GaussianPort";
        case TerminalType: return "Terminal";
        default: return nullptr;
    }
}

bool native_bool_from_json(const nlohmann::json& value, bool& flag, ErrorHandler& error) {
    // The kind is tested as well as the value because the JSON library compares numbers across
    // kinds: 1.0 == 1 holds, and only the kind test refuses it. On an error `flag` is left as it
    // was.
    if (!(value.is_number_integer() || value.is_number_unsigned()) || !(value == 0 || value == 1)) {
        error.set_error("Native bool value must be integer 0 or 1.");
        return false;
    }
    flag = value.get<int64_t>() == 1;
    return true;
}

nlohmann::json native_number_json(const NativeNumber& number) {
    switch (number.kind) {
        case NativeNumber::Integer: return {{"type", "integer"}, {"value", number.integer}};
        case NativeNumber::Complex: return {{"imag", number.imag}, {"real", number.real}, {"type", "complex"}};
        // A float JSON has no number for is null (None when read back); a complex keeps its parts.
        default: return std::isfinite(number.real) ? nlohmann::json(number.real) : nlohmann::json(nullptr);
    }
}

}  // namespace lumo
