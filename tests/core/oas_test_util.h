/*
 * Builds OASIS byte strings in memory, one field at a time, for tests that need full control over
 * each record. The calls chain on one growing buffer: the file start first, then records, then the
 * end, whose signature covers the bytes appended so far. A compressed block takes its records as a
 * string built beforehand.
 */
#pragma once

// OASIS bytes by hand for the reader and writer tests.

#include <cstdint>
#include <string>

#include <zlib.h>

#include "layout/oas_encoding.h"

namespace lumo::testing {

struct OasBytes {
    layout::OasBuffer out;

    OasBytes& raw(const std::string& bytes) {
        out.put(bytes);
        return *this;
    }
    OasBytes& u(uint64_t v) {
        out.write_unsigned(v);
        return *this;
    }
    OasBytes& s(int64_t v) {
        out.write_signed(v);
        return *this;
    }
    OasBytes& b(uint8_t v) {
        out.put(v);
        return *this;
    }
    OasBytes& str(const std::string& v) {
        out.write_string(v);
        return *this;
    }
    // Magic and START with unit 1000 (1 nm) and the table offsets here.
    OasBytes& start(uint64_t unit = 1000) {
        // The last 0 says the table offsets stand in START; six (strict, offset) pairs of zeros
        // follow.
        raw("%SEMI-OASIS\r\n").u(1).str("1.0").u(0).u(unit).u(0);
        for (int i = 0; i < 12; i++) u(0);
        return *this;
    }
    // END of 256 bytes with the signature of `scheme` (1 CRC-32, 2 checksum-32).
    OasBytes& end(int scheme = 0, int padding_delta = 0) {
        // Record id, two-byte length, padding and scheme byte give 1 + 2 + 252 + 1 = 256; a
        // signature adds 4 bytes, hence 248. A nonzero padding_delta makes END miss 256 bytes.
        const std::size_t padding = (scheme == 0 ? 252 : 248) + padding_delta;
        u(2).u(padding).raw(std::string(padding, '\0')).u(uint64_t(scheme));
        const std::string& bytes = out.bytes;
        uint32_t signature = 0;
        if (scheme == 1) {
            signature = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
        } else if (scheme == 2) {
            for (const char c : bytes) signature += uint8_t(c);
        }
        // Least significant byte first; these four bytes are not part of the sum.
        if (scheme != 0)
            for (int i = 0; i < 4; i++) b(uint8_t(signature >> (8 * i)));
        return *this;
    }
    // A CBLOCK holding `records`, raw DEFLATE at `level`.
    OasBytes& cblock(const std::string& records, int level = 6) {
        z_stream z{};
        // Negative window bits give raw DEFLATE, without zlib header or checksum.
        deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string packed(deflateBound(&z, uLong(records.size())) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(records.data()));
        z.avail_in = uInt(records.size());
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = uInt(packed.size());
        deflate(&z, Z_FINISH);
        packed.resize(z.total_out);
        deflateEnd(&z);
        return u(34).u(0).u(records.size()).u(packed.size()).raw(packed);
    }
    std::string bytes() const { return out.bytes; }
};

}  // namespace lumo::testing
