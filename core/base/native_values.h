#pragma once

// The encoding of native values: the tags of their stream form and the forms of numbers in the stream and in
// JSON. The bindings walk the values of their language and write them with these.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/codec.h"
#include "base/error_handler.h"

namespace lumo {

// Tags of the values kept in native bytes (one byte before each value).
namespace native {
enum Tag : uint8_t {
    NoneTag = 0,
    FalseTag = 1,
    TrueTag = 2,
    IntegerTag = 3,
    FloatTag = 4,
    ComplexTag = 5,
    StringTag = 6,
    BytesTag = 7,
    DictTag = 8,
    TupleTag = 9,
    ListTag = 10,
    SetTag = 11,
    RegexTag = 12,
    OrvixModelTag = 13,
    ObjectRefTag = 14,
};
}  // namespace native

// The containers of native values.
enum class NativeContainer { list, tuple, set, dict };

// A number as it is kept: an integer (64 bits), a float or a complex number (real and imaginary part).
struct NativeNumber {
    enum Kind { Integer, Float, Complex } kind = Float;
    int64_t integer = 0;
    double real = 0.0;
    double imag = 0.0;
};

// Tag and value: an integer as a signed varint, a float as 8 bytes, a complex number as two.
void write_native_number(std::string& out, const NativeNumber& number);

// A byte count (varint32) and the bytes of a text; false and nothing written above 4294967295 bytes.
bool write_counted(std::string& out, std::string_view bytes);

// The same for an integer or a float into a buffer with room for 10 bytes; the count of bytes written.
inline unsigned encode_native_integer(int64_t value, char* out) {
    out[0] = static_cast<char>(native::IntegerTag);
    return 1 + encode_varint64(signed_code(value), out + 1);
}
inline unsigned encode_native_float(double value, char* out) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    out[0] = static_cast<char>(native::FloatTag);
    for (unsigned b = 0; b < 8; b++) out[1 + b] = static_cast<char>(bits >> (8 * b));
    return 9;
}

// The kept form of a number that is no int, float or complex, from what it converts to (at least one of
// them): its integer when it has one and its float value, if any, equals it; otherwise its float value.
NativeNumber native_number_of(bool has_float, double real, const int64_t* integer);

// Integers and floats encoded as above into a block that is appended to `out` when full and at the end.
class NativeScalarBlock {
public:
    explicit NativeScalarBlock(std::string& out) : out_(out) {}
    ~NativeScalarBlock() { out_.append(block_, used_); }
    NativeScalarBlock(const NativeScalarBlock&) = delete;
    NativeScalarBlock& operator=(const NativeScalarBlock&) = delete;

    void integer(int64_t value) { used_ += encode_native_integer(value, room()); }
    void real(double value) { used_ += encode_native_float(value, room()); }

private:
    char* room() {
        if (used_ > sizeof(block_) - 10) {
            out_.append(block_, used_);
            used_ = 0;
        }
        return block_ + used_;
    }

    std::string& out_;
    char block_[4096];
    std::size_t used_ = 0;
};

// The noun of a reader's messages for an object that a value refers to: the type's name for properties, ports
// and terminals, null for other types.
const char* native_object_noun(uint8_t type);

// The flag of a JSON bool record's value: 0 or 1; otherwise the error "Native bool value must be integer 0 or 1.".
bool native_bool_from_json(const nlohmann::json& value, bool& flag, ErrorHandler& error);

// JSON: {"type": "integer", "value": v}, a plain number for a finite float (null for any other),
// {"type": "complex", "real": r, "imag": i}.
nlohmann::json native_number_json(const NativeNumber& number);

}  // namespace lumo
