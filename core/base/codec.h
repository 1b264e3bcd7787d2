#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_cursor.h"
#include "base/units.h"

namespace lumo {

// Range bases of the variable-length unsigned integer: B(L) = 2^7 + ... + 2^(7L).
inline constexpr uint64_t VARINT_BASE[9] = {
    0,
    128ull,
    16512ull,
    2113664ull,
    270549120ull,
    34630287488ull,
    4432676798592ull,
    567382630219904ull,
    72624976668147840ull,
};

// Encoders into a byte array with room for 9 bytes; the number of bytes written. The one-byte case is inline:
// it is most of what records hold.
unsigned encode_varint64_wide(uint64_t value, char* out);
inline unsigned encode_varint64(uint64_t value, char* out) {
    if (value < 0x80) {
        out[0] = static_cast<char>(value);
        return 1;
    }
    if (value < 0x4080) {  // 10xxxxxx, then 8 bits
        const uint64_t w = value - 0x80;
        out[0] = static_cast<char>(0x80 | (w & 0x3F));
        out[1] = static_cast<char>(w >> 6);
        return 2;
    }
    return encode_varint64_wide(value, out);
}

// Writers append to an in-memory record buffer.
void write_varint64_wide(std::string& out, uint64_t value);
inline void write_varint64(std::string& out, uint64_t value) {
    if (value < 128)
        out.push_back(static_cast<char>(value));
    else
        write_varint64_wide(out, value);
}
inline std::string& write_svarint64(std::string& out, int64_t value);
std::string& write_varint32(std::string& out, uint32_t value);
inline void write_byte(std::string& out, uint8_t value) { out.push_back(static_cast<char>(value)); }
void write_double(std::string& out, double value);
void write_string(std::string& out, std::string_view bytes);
std::string& write_point(std::string& out, const IntPoint& point);
void write_points(std::string& out, const std::vector<IntPoint>& points);

// Readers. A read past the end fails the cursor and yields 0 or an empty result; lengths and counts
// from the bytes are checked against what remains before they size anything.
uint64_t read_varint64(ByteCursor& in);
int64_t read_svarint64(ByteCursor& in);
uint32_t read_varint32(ByteCursor& in);
inline uint8_t read_byte(ByteCursor& in) { return in.byte(); }
double read_double(ByteCursor& in);
std::string read_string(ByteCursor& in);
std::vector<uint8_t> read_bytes(ByteCursor& in);
IntPoint read_point(ByteCursor& in);
std::vector<IntPoint> read_points(ByteCursor& in);

// Integers of the legacy version-6 streams (7-bit groups, least significant first).
int64_t read_lmx6_varint(ByteCursor& in);
int64_t read_lmx6_svarint(ByteCursor& in);

// Signed code of the unsigned varint: 2|v| + s.
constexpr uint64_t signed_code(int64_t value) {
    if (value < 0) {
        if (value == INT64_MIN) return UINT64_MAX;
        return 2 * static_cast<uint64_t>(-value) + 1;
    }
    return 2 * static_cast<uint64_t>(value);
}

inline std::string& write_svarint64(std::string& out, int64_t value) {
    write_varint64(out, signed_code(value));
    return out;
}

constexpr int64_t signed_from_code(uint64_t code) {
    if (code & 1) return -static_cast<int64_t>((code - 1) / 2);
    return static_cast<int64_t>(code / 2);
}

}  // namespace lumo
