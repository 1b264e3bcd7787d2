/*
 * Turns numbers, strings, byte runs and points into a compact byte form and back. Writers append
 * to a string; readers advance a ByteCursor, and failure is recorded in the cursor, so a returned
 * zero or empty result counts only while `ok()` holds. Integers use a length-prefixed code: the
 * leading one bits of the first byte tell how many bytes follow, and each length starts counting
 * at its own VARINT_BASE entry. Point lists hold steps from one point to the next, with fast paths
 * for short codes that must match the general ones byte for byte. The lmx6 readers at the end
 * decode a different, continuation-bit integer format.
 */
#include "base/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

namespace lumo {

// Returns the number of bytes stored, at most 9, for which `out` must have room. The value must be
// at least VARINT_BASE[1], or the first subtraction wraps around.
unsigned encode_varint64_wide(uint64_t value, char* out) {
    // Values of two and three bytes first, the most common after one byte.
    if (value < VARINT_BASE[2]) {  // 10xxxxxx, then 8 bits
        // With w = 300 the bytes are 0xAC (0x80 | 44) and 4, since 300 = 44 + (4 << 6).
        const uint64_t w = value - VARINT_BASE[1];
        out[0] = static_cast<char>(0x80 | (w & 0x3F));
        out[1] = static_cast<char>(w >> 6);
        return 2;
    }
    if (value < VARINT_BASE[3]) {  // 110xxxxx, then 16 bits
        const uint64_t w = value - VARINT_BASE[2];
        out[0] = static_cast<char>(0xC0 | (w & 0x1F));
        out[1] = static_cast<char>(w >> 5);
        out[2] = static_cast<char>(w >> 13);
        return 3;
    }
    // The longest form stores the value itself, with no base subtracted, so the decoders treat
    // 0xFF apart from the other prefixes.
    if (value >= VARINT_BASE[8]) {
        out[0] = static_cast<char>(0xFF);
        for (unsigned i = 0; i < 8; i++) out[1 + i] = static_cast<char>(value >> (8 * i));
        return 9;
    }
    // Here `length` counts the bytes after the first. The branch above has taken everything from
    // VARINT_BASE[8] up, so the search stops at 7 at the latest.
    unsigned length = 1;
    while (value >= VARINT_BASE[length + 1]) length++;
    uint64_t w = value - VARINT_BASE[length];
    const unsigned low_bits = 7 - length;
    // The low byte of the shifted constant has `length` leading ones: for 3 it is 0xE0, which
    // leaves 4 low bits for data.
    const uint8_t prefix = static_cast<uint8_t>(0xFF00u >> length);
    out[0] = static_cast<char>(prefix | (w & ((1u << low_bits) - 1)));
    w >>= low_bits;
    for (unsigned i = 0; i < length; i++) out[1 + i] = static_cast<char>(w >> (8 * i));
    return length + 1;
}

void write_varint64_wide(std::string& out, uint64_t value) {
    char buffer[9];
    out.append(buffer, encode_varint64_wide(value, buffer));
}

std::string& write_varint32(std::string& out, uint32_t value) {
    write_varint64(out, value);
    return out;
}


// Stores the bit pattern low byte first whatever the machine's byte order, so NaN payloads and
// negative zero survive.
void write_double(std::string& out, double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    char buffer[8];
    for (unsigned i = 0; i < 8; i++) buffer[i] = static_cast<char>(bits >> (8 * i));
    out.append(buffer, 8);
}

void write_string(std::string& out, std::string_view bytes) {
    // The clamped length is used for both the prefix and the bytes, so the two agree even for a
    // longer input.
    const std::size_t n = std::min<std::size_t>(bytes.size(), UINT32_MAX);
    write_varint32(out, static_cast<uint32_t>(n));
    out.append(bytes.data(), n);
}

namespace {

// encode_varint64 for the codes of coordinates and their steps: those of one to three bytes without a branch
// on their length (four bytes are stored; `out` has room for them).
inline char* put_step_code(uint64_t value, char* out) {
    if constexpr (std::endian::native == std::endian::little) {
        if (value < VARINT_BASE[3]) {
            static constexpr uint8_t PREFIX[4] = {0, 0x00, 0x80, 0xC0};
            static constexpr uint8_t LOW_BITS[4] = {0, 7, 6, 5};
            // Each base reached adds one byte, which replaces a branch by two comparisons.
            const unsigned length = 1 + unsigned(value >= VARINT_BASE[1]) + unsigned(value >= VARINT_BASE[2]);
            const uint64_t w = value - VARINT_BASE[length - 1];
            const unsigned low = LOW_BITS[length];
            // The prefix byte goes lowest, so on a little-endian machine it lands first in memory.
            // For three bytes and w = 300 that gives 0xCC, 9, 0.
            const uint32_t packed =
                uint32_t(PREFIX[length] | (w & ((1u << low) - 1))) | (uint32_t(w >> low) << 8);
            std::memcpy(out, &packed, 4);
            // Only `length` bytes count; the spare stored ones are overwritten by the next code or
            // left out of the append.
            return out + length;
        }
    }
    return out + encode_varint64(value, out);
}

}  // namespace

std::string& write_point(std::string& out, const IntPoint& point) {
    // Two codes of up to 9 bytes, plus slack for the four-byte store.
    char buffer[18 + 4];
    char* next = put_step_code(signed_code(point.x), buffer);
    next = put_step_code(signed_code(point.y), next);
    out.append(buffer, std::size_t(next - buffer));
    return out;
}

void write_points(std::string& out, const std::vector<IntPoint>& points) {
    write_varint64(out, points.size());
    // Encoded a run of points at a time into a buffer with room for the longest codes.
    constexpr std::size_t RUN = 64;
    char buffer[RUN * 18 + 4];
    // Steps are taken in unsigned arithmetic, so that far-apart coordinates wrap instead of
    // overflowing; read_points adds with the same wrap and gets them back. Points (10, 20) and
    // (13, 18) are written as steps 10, 20, 3, -2. The previous point carries over from one run to
    // the next.
    uint64_t px = 0, py = 0;
    for (std::size_t first = 0; first < points.size(); first += RUN) {
        const std::size_t last = std::min(points.size(), first + RUN);
        char* next = buffer;
        for (std::size_t i = first; i < last; i++) {
            const uint64_t x = static_cast<uint64_t>(points[i].x), y = static_cast<uint64_t>(points[i].y);
            next = put_step_code(signed_code(static_cast<int64_t>(x - px)), next);
            next = put_step_code(signed_code(static_cast<int64_t>(y - py)), next);
            px = x;
            py = y;
        }
        out.append(buffer, std::size_t(next - buffer));
    }
}

namespace {

constexpr std::size_t MAX_VARINT_BYTES = 9;

// The code at `next` (which has at least MAX_VARINT_BYTES readable bytes), moving past it. Codes of up to
// seven bytes are taken from one eight-byte load, without a branch on their length.
inline uint64_t decode_varint64(const uint8_t*& next) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t word;
        std::memcpy(&word, next, 8);
        const uint8_t head = static_cast<uint8_t>(word);
        const unsigned length = static_cast<unsigned>(std::countl_one(head));
        // Up to six following bytes fit the loaded word together with the head. Longer codes go to
        // the loop below, as does every code on a big-endian machine.
        if (length < 7) {
            const unsigned low_bits = 7 - length;
            const uint64_t data = (word >> 8) & ((uint64_t(1) << (8 * length)) - 1);
            next += 1 + length;
            return VARINT_BASE[length] + (head & ((1u << low_bits) - 1)) + (data << low_bits);
        }
    }
    const uint8_t first = *next++;
    if (first < 128) return first;
    if (first == 0xFF) {
        uint64_t value = 0;
        for (unsigned i = 0; i < 8; i++) value |= static_cast<uint64_t>(next[i]) << (8 * i);
        next += 8;
        return value;
    }
    const unsigned length = static_cast<unsigned>(std::countl_one(first));
    const unsigned low_bits = 7 - length;
    uint64_t value = VARINT_BASE[length] + (first & ((1u << low_bits) - 1));
    for (unsigned i = 0; i < length; i++) value += static_cast<uint64_t>(next[i]) << (low_bits + 8 * i);
    next += length;
    return value;
}

}  // namespace

uint64_t read_varint64(ByteCursor& in) {
    const uint8_t first = in.byte();
    // At the end of the input `byte()` gives 0, which returns here with the cursor failed.
    if (first < 128) return first;
    const unsigned length = first == 0xFF ? 8 : static_cast<unsigned>(std::countl_one(first));
    uint8_t copy[8];
    const uint8_t* bytes = in.take(length);
    // The code may straddle the end of the buffer; `read` then gathers its bytes across a refill.
    if (!bytes) {
        if (!in.read(copy, length)) return 0;
        bytes = copy;
    }
    if (first == 0xFF) {
        uint64_t value = 0;
        for (unsigned i = 0; i < 8; i++) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
        return value;
    }
    // For 0xCC, 9, 0 the length is 2 and 5 low bits remain: 12 + (9 << 5) = 300, added to
    // VARINT_BASE[2].
    const unsigned low_bits = 7 - length;
    uint64_t value = VARINT_BASE[length] + (first & ((1u << low_bits) - 1));
    for (unsigned i = 0; i < length; i++) value += static_cast<uint64_t>(bytes[i]) << (low_bits + 8 * i);
    return value;
}

int64_t read_svarint64(ByteCursor& in) { return signed_from_code(read_varint64(in)); }

uint32_t read_varint32(ByteCursor& in) { return static_cast<uint32_t>(read_varint64(in)); }

double read_double(ByteCursor& in) {
    uint8_t bytes[8];
    if (!in.read(bytes, 8)) return 0.0;
    uint64_t bits = 0;
    for (unsigned i = 0; i < 8; i++) bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

std::string read_string(ByteCursor& in) {
    const uint32_t length = read_varint32(in);
    std::string result;
    // `append` compares the length with what remains before growing the string, so a corrupt
    // length allocates nothing and leaves the result empty.
    if (in.ok()) in.append(result, length);
    return result;
}

std::vector<uint8_t> read_bytes(ByteCursor& in) {
    const uint32_t length = read_varint32(in);
    std::vector<uint8_t> result;
    // Checked before the resize, so a corrupt length cannot cause a huge allocation.
    if (!in.ok() || length > in.remaining()) {
        in.fail();
        return result;
    }
    result.resize(length);
    if (!in.read(result.data(), length)) result.clear();
    return result;
}

IntPoint read_point(ByteCursor& in) {
    IntPoint p;
    p.x = read_svarint64(in);
    p.y = read_svarint64(in);
    return p;
}

std::vector<IntPoint> read_points(ByteCursor& in) {
    const uint64_t count = read_varint64(in);
    std::vector<IntPoint> points;
    if (!in.ok()) return points;
    // Every point takes at least two bytes, so a count beyond that is corrupt (and sizes nothing).
    if (count > in.remaining() / 2) {
        in.fail();
        return points;
    }
    points.resize(static_cast<std::size_t>(count));
    uint64_t x = 0, y = 0;
    std::size_t i = 0;
    // Points whose codes are surely buffered (two of at most 9 bytes each) are decoded in place.
    const std::span<const uint8_t> buffered = in.buffered();
    const uint8_t* const start = buffered.data();
    const uint8_t* next = start;
    // One past the last start that still has 18 bytes ahead: with 20 buffered bytes a point may
    // start at offsets 0 to 2. With fewer than 18 the in-place loop does not run.
    const uint8_t* const safe_end =
        buffered.size() >= 2 * MAX_VARINT_BYTES ? start + buffered.size() - 2 * MAX_VARINT_BYTES + 1 : start;
    for (; i < points.size() && next < safe_end; i++) {
        x += static_cast<uint64_t>(signed_from_code(decode_varint64(next)));
        y += static_cast<uint64_t>(signed_from_code(decode_varint64(next)));
        points[i] = {static_cast<int64_t>(x), static_cast<int64_t>(y)};
    }
    // The loop above moved only its own pointer; this brings the cursor level with it before the
    // slower loop continues from the same `i`, `x` and `y`.
    in.take(std::size_t(next - start));
    for (; i < points.size(); i++) {
        x += static_cast<uint64_t>(read_svarint64(in));
        y += static_cast<uint64_t>(read_svarint64(in));
        // A failure drops the points already decoded too, so the caller gets the whole list or
        // none.
        if (!in.ok()) {
            points.clear();
            return points;
        }
        points[i] = {static_cast<int64_t>(x), static_cast<int64_t>(y)};
    }
    return points;
}

namespace {

// Seven bits per byte, lowest group first, with the high bit set on all but the last: 0xAC, 0x02
// gives 44 + (2 << 7) = 300.
uint64_t read_lmx6_code(ByteCursor& in) {
    uint64_t code = 0;
    unsigned shift = 0;
    for (;;) {
        const uint8_t byte = in.byte();
        if (!in.ok()) return 0;
        // Shifting by 64 or more is undefined, so further groups are consumed but ignored.
        if (shift < 64) code |= static_cast<uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        if (!(byte & 0x80)) return code;
    }
}

}  // namespace

// Halving drops the lowest bit of the code (300 and 301 both give 150) and keeps the result within
// the positive int64_t range.
int64_t read_lmx6_varint(ByteCursor& in) { return static_cast<int64_t>(read_lmx6_code(in) / 2); }

int64_t read_lmx6_svarint(ByteCursor& in) { return signed_from_code(read_lmx6_code(in)); }

}  // namespace lumo
