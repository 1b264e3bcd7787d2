#include "base/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lumo {

void write_varint64(std::string& out, uint64_t value) {
    char buffer[9];
    if (value < 128) {
        out.push_back(static_cast<char>(value));
        return;
    }
    if (value >= VARINT_BASE[8]) {
        buffer[0] = static_cast<char>(0xFF);
        for (unsigned i = 0; i < 8; i++) buffer[1 + i] = static_cast<char>(value >> (8 * i));
        out.append(buffer, 9);
        return;
    }
    unsigned length = 1;
    while (value >= VARINT_BASE[length + 1]) length++;
    uint64_t w = value - VARINT_BASE[length];
    const unsigned low_bits = 7 - length;
    const uint8_t prefix = static_cast<uint8_t>(0xFF00u >> length);
    buffer[0] = static_cast<char>(prefix | (w & ((1u << low_bits) - 1)));
    w >>= low_bits;
    for (unsigned i = 0; i < length; i++) buffer[1 + i] = static_cast<char>(w >> (8 * i));
    out.append(buffer, length + 1);
}

std::string& write_svarint64(std::string& out, int64_t value) {
    write_varint64(out, signed_code(value));
    return out;
}

std::string& write_varint32(std::string& out, uint32_t value) {
    write_varint64(out, value);
    return out;
}

void write_byte(std::string& out, uint8_t value) { out.push_back(static_cast<char>(value)); }

void write_double(std::string& out, double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    char buffer[8];
    for (unsigned i = 0; i < 8; i++) buffer[i] = static_cast<char>(bits >> (8 * i));
    out.append(buffer, 8);
}

void write_string(std::string& out, std::string_view bytes) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), UINT32_MAX);
    write_varint32(out, static_cast<uint32_t>(n));
    out.append(bytes.data(), n);
}

std::string& write_point(std::string& out, const IntPoint& point) {
    write_svarint64(out, point.x);
    write_svarint64(out, point.y);
    return out;
}

void write_points(std::string& out, const std::vector<IntPoint>& points) {
    write_varint64(out, points.size());
    uint64_t px = 0, py = 0;
    for (const auto& p : points) {
        const uint64_t x = static_cast<uint64_t>(p.x), y = static_cast<uint64_t>(p.y);
        write_svarint64(out, static_cast<int64_t>(x - px));
        write_svarint64(out, static_cast<int64_t>(y - py));
        px = x;
        py = y;
    }
}

namespace {

bool read_raw(std::istream& in, uint8_t* data, std::size_t count) {
    in.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(in.gcount()) == count;
}

// Chunk size for payloads whose length comes from the stream.
constexpr std::size_t READ_CHUNK = 1 << 16;

template <class Container>
bool read_payload(std::istream& in, Container& result, std::size_t length) {
    result.clear();
    while (result.size() < length) {
        const std::size_t start = result.size();
        const std::size_t chunk = std::min(READ_CHUNK, length - start);
        result.resize(start + chunk);
        in.read(reinterpret_cast<char*>(result.data() + start), static_cast<std::streamsize>(chunk));
        if (static_cast<std::size_t>(in.gcount()) != chunk) {
            result.clear();
            return false;
        }
    }
    return true;
}

}  // namespace

uint64_t read_varint64(std::istream& in) {
    uint8_t first;
    if (!read_raw(in, &first, 1)) return 0;
    if (first < 128) return first;
    uint8_t bytes[8];
    if (first == 0xFF) {
        if (!read_raw(in, bytes, 8)) return 0;
        uint64_t value = 0;
        for (unsigned i = 0; i < 8; i++) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
        return value;
    }
    const unsigned length = static_cast<unsigned>(std::countl_one(first));
    if (!read_raw(in, bytes, length)) return 0;
    const unsigned low_bits = 7 - length;
    uint64_t value = VARINT_BASE[length] + (first & ((1u << low_bits) - 1));
    for (unsigned i = 0; i < length; i++)
        value += static_cast<uint64_t>(bytes[i]) << (low_bits + 8 * i);
    return value;
}

int64_t read_svarint64(std::istream& in) { return signed_from_code(read_varint64(in)); }

uint32_t read_varint32(std::istream& in) { return static_cast<uint32_t>(read_varint64(in)); }

uint8_t read_byte(std::istream& in) {
    uint8_t value = 0;
    if (!read_raw(in, &value, 1)) return 0;
    return value;
}

double read_double(std::istream& in) {
    uint8_t bytes[8];
    if (!read_raw(in, bytes, 8)) return 0.0;
    uint64_t bits = 0;
    for (unsigned i = 0; i < 8; i++) bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

std::string read_string(std::istream& in) {
    const uint32_t length = read_varint32(in);
    std::string result;
    if (in) read_payload(in, result, length);
    return result;
}

std::vector<uint8_t> read_bytes(std::istream& in) {
    const uint32_t length = read_varint32(in);
    std::vector<uint8_t> result;
    if (in) read_payload(in, result, length);
    return result;
}

IntPoint read_point(std::istream& in) {
    IntPoint p;
    p.x = read_svarint64(in);
    p.y = read_svarint64(in);
    return p;
}

std::vector<IntPoint> read_points(std::istream& in) {
    const uint64_t count = read_varint64(in);
    std::vector<IntPoint> points;
    if (!in) return points;
    // Every point takes at least two bytes: grow as they arrive instead of trusting the count.
    points.reserve(static_cast<std::size_t>(std::min<uint64_t>(count, READ_CHUNK)));
    uint64_t x = 0, y = 0;
    for (uint64_t i = 0; i < count; i++) {
        x += static_cast<uint64_t>(read_svarint64(in));
        y += static_cast<uint64_t>(read_svarint64(in));
        if (!in) {
            points.clear();
            return points;
        }
        points.push_back({static_cast<int64_t>(x), static_cast<int64_t>(y)});
    }
    return points;
}

namespace {

uint64_t read_lmx6_code(std::istream& in) {
    uint64_t code = 0;
    unsigned shift = 0;
    for (;;) {
        uint8_t byte;
        if (!read_raw(in, &byte, 1)) return 0;
        if (shift < 64) code |= static_cast<uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        if (!(byte & 0x80)) return code;
    }
}

}  // namespace

int64_t read_lmx6_varint(std::istream& in) { return static_cast<int64_t>(read_lmx6_code(in) / 2); }

int64_t read_lmx6_svarint(std::istream& in) { return signed_from_code(read_lmx6_code(in)); }

}  // namespace lumo
