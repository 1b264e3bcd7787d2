/*
 * Decodes GDSII records from a stream and converts the format's 8-byte reals to and from exact
 * rationals. A record read checks the 4-byte header first, then points the payload at the stream's
 * own bytes or at a copy held in the record. Failures go to the ErrorHandler and return false, so
 * a caller must test the result before using the output. Tolerated defects are gathered in a table
 * instead and reach the sink when it is flushed, in the same text layout as errors.
 */
#include "layout/gds_records.h"

#include <cstdio>

#include "layout/events.h"

namespace lumo::layout {

namespace {

// Indexed by the record type byte, so the position of each name is its code: entry 16 is XY. The
// size must agree with the bound in gds_record_name.
constexpr const char* RECORD_NAMES[60] = {
    "HEADER",   "BGNLIB",   "LIBNAME",      "UNITS",      "ENDLIB",    "BGNSTR",     "STRNAME",   "ENDSTR",
    "BOUNDARY", "PATH",     "SREF",         "AREF",       "TEXT",      "LAYER",      "DATATYPE",  "WIDTH",
    "XY",       "ENDEL",    "SNAME",        "COLROW",     "TEXTNODE",  "NODE",       "TEXTTYPE",  "PRESENTATION",
    "SPACING",  "STRING",   "STRANS",       "MAG",        "ANGLE",     "UINTEGER",   "USTRING",   "REFLIBS",
    "FONTS",    "PATHTYPE", "GENERATIONS",  "ATTRTABLE",  "STYPTABLE", "STRTYPE",    "ELFLAGS",   "ELKEY",
    "LINKTYPE", "LINKKEYS", "NODETYPE",     "PROPATTR",   "PROPVALUE", "BOX",        "BOXTYPE",   "PLEX",
    "BGNEXTN",  "ENDEXTN",  "TAPENUM",      "TAPECODE",   "STRCLASS",  "RESERVED",   "FORMAT",    "MASK",
    "ENDMASKS", "LIBDIRSIZE", "SRFNAME",    "LIBSECUR",
};

std::string hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

// Bounds of a normalized mantissa m, which stands for the fraction m / 2^56: 2^52 <= m < 2^56
// keeps it in [1/16, 1).
const BigInt TWO_56 = BigInt(1) << 56;
const BigInt TWO_52 = BigInt(1) << 52;

// Needs e >= 0; the encoder passes 1 - e when its exponent is zero or negative.
BigInt power16(int e) { return BigInt(1) << (4 * e); }

}  // namespace

// Record lengths are even, so a string of odd length carries a padding NUL. Only one is dropped;
// earlier NULs stay in the result.
std::string GdsRecord::string() const {
    std::size_t n = payload.size();
    if (n > 0 && payload[n - 1] == 0) n--;
    return std::string(reinterpret_cast<const char*>(payload.data()), n);
}

bool read_gds_record_header(InputStream& stream, GdsRecord& record, ErrorHandler& error) {
    // Taken before any bytes are consumed, so messages point at the header.
    record.offset = stream.position;
    uint8_t copy[4];
    const uint8_t* header = stream.take(4);
    if (!header) {
        if (!stream.read_exact(copy, 4, error, "GDSII record header")) return false;
        header = copy;
    }
    record.length = uint16_t((header[0] << 8) | header[1]);
    record.record_type = header[2];
    record.data_type = header[3];
    // Must precede the payload check: a length below 4 would wrap in the unsigned subtraction.
    if (record.length < 4 || record.length % 2 != 0) {
        error.set_error_at_byte("GDSII record header", record.offset, "invalid record length");
        return false;
    }
    if (!gds_payload_fits(record.data_type, record.length - 4u)) {
        error.set_error_at_byte("GDSII record header", record.offset, "invalid data type or payload size");
        return false;
    }
    return true;
}

bool read_gds_record(InputStream& stream, GdsRecord& record, ErrorHandler& error) {
    if (!read_gds_record_header(stream, record, error)) return false;
    const std::size_t size = record.length - 4u;
    if (size == 0) {
        record.payload = {};
        return true;
    }
    if (const uint8_t* bytes = stream.take(size)) {
        record.payload = {bytes, size};
        return true;
    }
    // Resize before taking the span, since growing the vector may move its bytes.
    record.storage.resize(size);
    record.payload = record.storage;
    if (stream.read_exact(record.storage.data(), size, error, "GDSII record payload")) return true;
    // Truncation is reworded to name the record type and the payload's first byte; other failures
    // keep their message.
    if (error.message.find("truncated input") != std::string::npos) {
        error.level = 0;
        error.message.clear();
        error.set_error("GDSII record " + hex(record.record_type) + " payload at byte " +
                        std::to_string(record.offset + 4) + ": truncated input");
    }
    return false;
}

// The value is mantissa / 2^56 * 16^(exponent - 64), negated if the top bit is set. For
// 0x4110000000000000 the exponent is 65 and the mantissa 2^52, giving 2^56 / 2^56 = 1.
bool gds_real_to_rational(uint64_t bits, ExactRational& value, ErrorHandler& error) {
    const uint64_t mantissa = bits & ((uint64_t(1) << 56) - 1);
    if (mantissa == 0) {
        // Zero has a single accepted encoding, all bits clear, which is also what the encoder
        // writes.
        if (bits != 0) {
            error.set_error_at_byte("GDSII real", 0, "noncanonical zero");
            return false;
        }
        value = ExactRational{};
        return true;
    }
    if (mantissa < (uint64_t(1) << 52)) {
        error.set_error_at_byte("GDSII real", 0, "unnormalized mantissa");
        return false;
    }
    const int exponent = int((bits >> 56) & 0x7F);
    BigInt numerator(mantissa), denominator = TWO_56;
    // Scaling only ever shifts left, on one side of the fraction, so no bits are lost.
    if (exponent < 64)
        denominator <<= 4 * (64 - exponent);
    else if (exponent > 64)
        numerator <<= 4 * (exponent - 64);
    if (bits >> 63) numerator = -numerator;
    return make_rational(numerator, denominator, value, error, "GDSII real");
}

// Finds e with 16^(e-1) <= |v| < 16^e, then rounds the mantissa. For 1/256, e goes from 0 to -1
// and m = 2^52.
bool rational_to_gds_real(const ExactRational& value, uint64_t& bits, ErrorHandler& error) {
    if (value.denominator <= 0) {
        error.set_error_at_byte("GDSII real", 0, "invalid rational denominator");
        return false;
    }
    if (value.numerator == 0) {
        bits = 0;
        return true;
    }
    const bool negative = value.numerator < 0;
    const BigInt n = boost::multiprecision::abs(value.numerator);
    const BigInt& d = value.denominator;
    int e;
    if (n < d) {
        // 16^(e-1) <= |v| for the largest e <= 0.
        e = 0;
        while (n * power16(1 - e) < d) {
            if (--e < -64) {
                error.set_error_at_byte("GDSII real", 0, "underflow");
                return false;
            }
        }
    } else {
        // |v| < 16^e for the smallest e >= 1.
        e = 1;
        while (n >= d * power16(e)) {
            if (++e > 63) {
                error.set_error_at_byte("GDSII real", 0, "overflow");
                return false;
            }
        }
    }
    // m = |v| * 2^56 / 16^e, rounded half away from zero.
    BigInt numerator = n << 56, denominator = d;
    if (e >= 0)
        denominator <<= 4 * e;
    else
        numerator <<= 4 * -e;
    BigInt m = big_int_divide_rounded(numerator, denominator);
    // Rounding up can reach 2^56, exactly 16^e; the same value is 2^52 with the next exponent.
    if (m == TWO_56) {
        m = TWO_52;
        e++;
    }
    // Checked again because that carry can raise e from 63 to 64, which no longer fits the 7
    // exponent bits.
    if (e > 63 || m < TWO_52 || m >= TWO_56) {
        error.set_error_at_byte("GDSII real", 0, "value is outside the representable range");
        return false;
    }
    bits = (negative ? uint64_t(1) << 63 : 0) | (uint64_t(e + 64) << 56) | m.convert_to<uint64_t>();
    return true;
}

std::string gds_record_name(uint8_t record_type) {
    if (record_type < 60) return RECORD_NAMES[record_type];
    return hex(record_type);
}

std::string format_gds_diagnostic(const std::string& file, uint8_t record_type, uint64_t offset,
                                  const std::string& context, const std::string& message) {
    std::string text = file + ": " + gds_record_name(record_type) + " record at byte " + std::to_string(offset);
    if (!context.empty()) text += " in " + context;
    return text + ": " + message;
}

void report_gds_error(ErrorHandler& error, const std::string& file, uint8_t record_type, uint64_t offset,
                      const std::string& context, const std::string& message) {
    // The first error wins; later ones are dropped.
    if (!error.ok()) return;
    error.set_error(format_gds_diagnostic(file, record_type, offset, context, message));
}

void GdsWarningTable::add(uint8_t record_type, uint64_t offset, const std::string& context,
                          const std::string& message) {
    // Keyed by message alone, so record type, offset and context stay those of the first
    // occurrence. The count starts at 0 because the increment below also runs for a new entry.
    auto [entry, inserted] = entries_.try_emplace(message, Entry{record_type, offset, context, 0});
    entry->second.count++;
}

// Entries are kept, so a second flush would send the same warnings again.
void GdsWarningTable::flush_to(detail::EventSink& sink, const std::string& file) const {
    for (const auto& [message, entry] : entries_) {
        std::string text = format_gds_diagnostic(file, entry.record_type, entry.offset, entry.context, message);
        if (entry.count > 1) text += " (" + std::to_string(entry.count) + " occurrences)";
        sink.add_warning(std::move(text));
    }
}

}  // namespace lumo::layout
