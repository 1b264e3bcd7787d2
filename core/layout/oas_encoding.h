#pragma once

// OASIS field encodings: unsigned and signed integers, byte strings, reals, deltas and point lists,
// read from a buffered input and written into a byte buffer, and the validation signatures. Failures are
// recorded as "<what> at byte <n>: <message>" (the first error wins) and the operation returns false.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/units.h"
#include "layout/exact_rational.h"

namespace lumo::layout {

// Exact for every delta a file can hold (magnitudes below 2^64) and for sums of a few of them.
using OasWide = __int128;

struct OasDelta {
    OasWide x = 0;
    OasWide y = 0;
};

// Validation scheme 1 (CRC-32) or 2 (checksum-32) of the END record; 0 keeps no signature.
struct OasValidation {
    uint32_t scheme = 0;
    uint32_t signature = 0;
};

void update_validation(OasValidation& validation, const uint8_t* bytes, std::size_t count);

// Bytes read through a buffer that a derived input refills. `position` counts the bytes consumed.
class OasInput {
public:
    virtual ~OasInput() = default;

    uint64_t position() const { return base_ + uint64_t(next_ - begin_); }

    // One byte; at the end "<what> at byte <missing>: truncated input".
    bool byte(uint8_t& value, ErrorHandler& error, const char* what) {
        if (next_ < end_) {
            value = *next_++;
            return true;
        }
        return slow_byte(value, error, what);
    }
    // One byte with `got` false at the end; false only when the source fails.
    bool next(uint8_t& value, bool& got, ErrorHandler& error) {
        if (next_ < end_) {
            value = *next_++;
            got = true;
            return true;
        }
        return slow_next(value, got, error);
    }
    // An unsigned integer of at most 9 bytes (no overflow possible) that is wholly buffered; false, with
    // nothing consumed, otherwise.
    bool fast_unsigned(int k, uint8_t& info, uint64_t& value) {
        const uint8_t* p = next_;
        const std::size_t available = std::size_t(end_ - p);
        if (available == 0) return false;
        uint8_t b = p[0];
        info = uint8_t(b & ((1u << k) - 1));
        uint64_t v = uint64_t(b & 0x7F) >> k;
        int shift = 7 - k;
        std::size_t i = 1;
        while (b & 0x80) {
            if (i >= available || i >= 9) return false;
            b = p[i++];
            v |= uint64_t(b & 0x7F) << shift;
            shift += 7;
        }
        next_ = p + i;
        value = v;
        return true;
    }
    // The next byte when it is buffered (not consumed).
    bool peek_buffered(uint8_t& value) const {
        if (next_ == end_) return false;
        value = *next_;
        return true;
    }
    // Gives back the byte just read.
    void unread_one() { --next_; }
    // The buffered bytes not yet consumed, for decoders that check their bounds once per run of fields;
    // `consume_to` takes everything before a pointer in that range.
    const uint8_t* buffered_begin() const { return next_; }
    const uint8_t* buffered_end() const { return end_; }
    void consume_to(const uint8_t* p) { next_ = p; }
    // Exactly `n` bytes; at the end "<what> at byte <start>: truncated input".
    bool read_exact(uint8_t* out, std::size_t n, ErrorHandler& error, const char* what);
    // Appends exactly `n` bytes (grown as they arrive, not sized from `n`).
    bool append(std::string& out, uint64_t n, ErrorHandler& error, const char* what);
    // True with `end` set when no byte is left; false when the source failed.
    bool at_end(bool& end, ErrorHandler& error);

protected:
    const uint8_t* begin_ = nullptr;
    const uint8_t* next_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint64_t base_ = 0;  // position of begin_

    // Called with next_ == end_: makes more bytes available (begin_ = next_, base_ = position).
    // Leaves next_ == end_ at the end of the data; false (error recorded) when the source fails.
    virtual bool fill(ErrorHandler& error) = 0;

private:
    bool slow_byte(uint8_t& value, ErrorHandler& error, const char* what);
    bool slow_next(uint8_t& value, bool& got, ErrorHandler& error);
};

// An input over bytes in memory.
class OasMemoryInput : public OasInput {
public:
    explicit OasMemoryInput(const std::string& bytes) {
        begin_ = next_ = reinterpret_cast<const uint8_t*>(bytes.data());
        end_ = begin_ + bytes.size();
    }
    explicit OasMemoryInput(std::string&&) = delete;
    OasMemoryInput(const uint8_t* bytes, std::size_t size) {
        begin_ = next_ = bytes;
        end_ = begin_ + size;
    }

protected:
    bool fill(ErrorHandler&) override { return true; }
};

// ---- reading ----

bool oas_read_unsigned(OasInput& in, int k, uint8_t& info, uint64_t& value, ErrorHandler& error, const char* what);
inline bool oas_read_unsigned(OasInput& in, uint64_t& value, ErrorHandler& error, const char* what) {
    uint8_t info;
    if (in.fast_unsigned(0, info, value)) return true;
    return oas_read_unsigned(in, 0, info, value, error, what);
}
bool oas_read_signed_slow(OasInput& in, int64_t& value, ErrorHandler& error, const char* what);
inline bool oas_read_signed(OasInput& in, int64_t& value, ErrorHandler& error, const char* what) {
    uint8_t info;
    uint64_t magnitude;
    // At most 9 bytes hold 62 bits of magnitude: always within range.
    if (in.fast_unsigned(1, info, magnitude)) {
        value = info ? -int64_t(magnitude) : int64_t(magnitude);
        return true;
    }
    return oas_read_signed_slow(in, value, error, what);
}
// A length (at most `bound`) and that many bytes.
bool oas_read_bytes(OasInput& in, std::string& out, uint64_t bound, ErrorHandler& error, const char* what);
bool oas_read_1delta(OasInput& in, int64_t& value, ErrorHandler& error);
bool oas_read_2delta(OasInput& in, OasDelta& delta, ErrorHandler& error);
bool oas_read_3delta(OasInput& in, OasDelta& delta, ErrorHandler& error);
bool oas_read_gdelta_slow(OasInput& in, OasDelta& delta, ErrorHandler& error);
OasDelta direction_delta(int direction, uint64_t magnitude);
inline bool oas_read_gdelta(OasInput& in, OasDelta& delta, ErrorHandler& error) {
    uint8_t first, info;
    uint64_t m;
    if (in.peek_buffered(first)) {
        if ((first & 1) == 0) {
            if (in.fast_unsigned(4, info, m)) {
                delta = direction_delta(info >> 1, m);
                return true;
            }
        } else if (in.fast_unsigned(2, info, m)) {
            delta.x = (info & 2) ? -OasWide(m) : OasWide(m);
            if (!in.fast_unsigned(1, info, m) && !oas_read_unsigned(in, 1, info, m, error, "OASIS general delta y"))
                return false;
            delta.y = info ? -OasWide(m) : OasWide(m);
            return true;
        }
    }
    return oas_read_gdelta_slow(in, delta, error);
}
bool oas_read_real(OasInput& in, ExactRational& value, ErrorHandler& error);
// Origin first, then one point per delta (and the implicit point of a type 0 or 1 polygon).
bool oas_read_point_list(OasInput& in, const IntPoint& origin, bool is_polygon, std::vector<IntPoint>& points,
                         ErrorHandler& error);

bool octangular_direction(const OasDelta& delta, int& direction, uint64_t& magnitude, ErrorHandler& error,
                          uint64_t position, const char* what);
bool ieee_to_rational(uint64_t bits, int exponent_bits, int fraction_bits, ExactRational& value, ErrorHandler& error,
                      uint64_t position);
bool rational_to_ieee(const ExactRational& value, int exponent_bits, int fraction_bits, uint64_t& bits,
                      ErrorHandler& error, uint64_t position);

// ---- writing ----

// Bytes of an OASIS file or CBLOCK body; `base` is the file offset of bytes[0] (for messages).
class OasBuffer {
public:
    std::string bytes;
    uint64_t base = 0;

    uint64_t position() const { return base + bytes.size(); }
    void put(uint8_t b) { bytes.push_back(char(b)); }
    void put(const std::string& s) { bytes += s; }

    void write_unsigned(uint64_t value, int k = 0, uint8_t info = 0) {
        uint8_t out[11];
        int n = 0;
        const int first_bits = 7 - k;
        uint8_t b = uint8_t(info | ((value & ((uint64_t(1) << first_bits) - 1)) << k));
        value >>= first_bits;
        while (value != 0) {
            out[n++] = uint8_t(b | 0x80);
            b = uint8_t(value & 0x7F);
            value >>= 7;
        }
        out[n++] = b;
        bytes.append(reinterpret_cast<const char*>(out), std::size_t(n));
    }
    void write_signed(int64_t value) {
        if (value < 0)
            write_unsigned(uint64_t(0) - uint64_t(value), 1, 1);
        else
            write_unsigned(uint64_t(value), 1, 0);
    }
    void write_string(const std::string& s) {
        write_unsigned(s.size());
        bytes += s;
    }
    bool write_gdelta(const OasDelta& delta, ErrorHandler& error);
    bool write_real(const ExactRational& value, int type, ErrorHandler& error);
    bool write_point_list(const std::vector<IntPoint>& points, bool is_polygon, ErrorHandler& error);
    // The point list of a polygon ring (its own first vertex as origin) in the form write_point_list
    // gives the ring relative to that vertex, encoded in one pass; false (nothing written) when a
    // coordinate reaches 2^62 in magnitude or the count is out of bounds, which that function reports.
    bool write_ring_point_list(const std::vector<IntPoint>& ring);

private:
    std::vector<uint8_t> scratch_;
};

}  // namespace lumo::layout
