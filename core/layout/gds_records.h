#pragma once

// GDSII stream records: reading and checking one record, payload values, the exact 8-byte real in both
// directions, record names for messages, and tolerated defects counted into warnings.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "layout/exact_rational.h"
#include "layout/streams.h"

namespace lumo::layout {

namespace detail {
class EventSink;
}

enum GdsRecordType : uint8_t {
    GDS_HEADER = 0,
    GDS_BGNLIB = 1,
    GDS_LIBNAME = 2,
    GDS_UNITS = 3,
    GDS_ENDLIB = 4,
    GDS_BGNSTR = 5,
    GDS_STRNAME = 6,
    GDS_ENDSTR = 7,
    GDS_BOUNDARY = 8,
    GDS_PATH = 9,
    GDS_SREF = 10,
    GDS_AREF = 11,
    GDS_TEXT = 12,
    GDS_LAYER = 13,
    GDS_DATATYPE = 14,
    GDS_WIDTH = 15,
    GDS_XY = 16,
    GDS_ENDEL = 17,
    GDS_SNAME = 18,
    GDS_COLROW = 19,
    GDS_TEXTNODE = 20,
    GDS_NODE = 21,
    GDS_TEXTTYPE = 22,
    GDS_PRESENTATION = 23,
    GDS_SPACING = 24,
    GDS_STRING = 25,
    GDS_STRANS = 26,
    GDS_MAG = 27,
    GDS_ANGLE = 28,
    GDS_REFLIBS = 31,
    GDS_FONTS = 32,
    GDS_PATHTYPE = 33,
    GDS_GENERATIONS = 34,
    GDS_ATTRTABLE = 35,
    GDS_NODETYPE = 42,
    GDS_PROPATTR = 43,
    GDS_PROPVALUE = 44,
    GDS_BOX = 45,
    GDS_BOXTYPE = 46,
    GDS_BGNEXTN = 48,
    GDS_ENDEXTN = 49,
    GDS_FORMAT = 54,
    GDS_MASK = 55,
    GDS_ENDMASKS = 56,
    GDS_LIBDIRSIZE = 57,
    GDS_SRFNAME = 58,
    GDS_LIBSECUR = 59,
};

enum GdsDataType : uint8_t {
    GDS_NO_DATA = 0,
    GDS_BIT_ARRAY = 1,
    GDS_INT2 = 2,
    GDS_INT4 = 3,
    GDS_REAL4 = 4,
    GDS_REAL8 = 5,
    GDS_STRING_DATA = 6,
};

struct GdsRecord {
    uint16_t length = 0;  // header included
    uint8_t record_type = 0;
    uint8_t data_type = 0;
    uint64_t offset = 0;  // of the header
    // The payload: in the stream's buffer where it lies whole, else in `storage`; valid until the next read.
    std::span<const uint8_t> payload;
    std::vector<uint8_t> storage;

    uint16_t uint16_at(std::size_t at) const { return uint16_t((payload[at] << 8) | payload[at + 1]); }
    int32_t int32_at(std::size_t at) const {
        return int32_t((uint32_t(payload[at]) << 24) | (uint32_t(payload[at + 1]) << 16) |
                       (uint32_t(payload[at + 2]) << 8) | uint32_t(payload[at + 3]));
    }
    uint64_t uint64_at(std::size_t at) const {
        uint64_t value = 0;
        for (std::size_t i = 0; i < 8; i++) value = (value << 8) | payload[at + i];
        return value;
    }
    // The payload without one trailing NUL.
    std::string string() const;
};

// Whether a payload of `size` bytes suits the data type.
inline bool gds_payload_fits(uint8_t data_type, std::size_t size) {
    switch (data_type) {
        case GDS_NO_DATA: return size == 0;
        case GDS_BIT_ARRAY: return size == 2;
        case GDS_INT2: return size % 2 == 0;
        case GDS_INT4:
        case GDS_REAL4: return size % 4 == 0;
        case GDS_REAL8: return size % 8 == 0;
        case GDS_STRING_DATA: return true;
        default: return false;
    }
}

// Header (4 bytes, "GDSII record header") with its length and data type checked.
bool read_gds_record_header(InputStream& stream, GdsRecord& record, ErrorHandler& error);
// Header and payload; a cut payload is "GDSII record 0x<type> payload at byte <n>: truncated input".
bool read_gds_record(InputStream& stream, GdsRecord& record, ErrorHandler& error);

// Decoding and encoding of the 8-byte real (errors "GDSII real at byte 0: <message>").
bool gds_real_to_rational(uint64_t bits, ExactRational& value, ErrorHandler& error);
bool rational_to_gds_real(const ExactRational& value, uint64_t& bits, ErrorHandler& error);

// The format's record name, or "0x<type>" beyond the table.
std::string gds_record_name(uint8_t record_type);

// "<file>: <record name> record at byte <offset>[ in <context>]: <message>".
std::string format_gds_diagnostic(const std::string& file, uint8_t record_type, uint64_t offset,
                                  const std::string& context, const std::string& message);
void report_gds_error(ErrorHandler& error, const std::string& file, uint8_t record_type, uint64_t offset,
                      const std::string& context, const std::string& message);

// Tolerated defects by message, each with its first occurrence and a count.
class GdsWarningTable {
public:
    void add(uint8_t record_type, uint64_t offset, const std::string& context, const std::string& message);
    // One warning per message in message order, with " (<k> occurrences)" when repeated.
    void flush_to(detail::EventSink& sink, const std::string& file) const;
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        uint8_t record_type;
        uint64_t offset;
        std::string context;
        uint64_t count;
    };
    std::map<std::string, Entry> entries_;
};

}  // namespace lumo::layout
