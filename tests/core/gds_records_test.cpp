// GDSII record layer: headers, payloads, the 8-byte real both ways, names, diagnostics and counted
// warnings; the event sink's warning collection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout/events.h"
#include "layout/gds_records.h"

using namespace lumo;
using namespace lumo::layout;

namespace {

// Records nothing but warnings.
class WarningSink : public detail::EventSink {
public:
    // Each callback accepts its event and drops it, so a test can drive the sink without building
    // a layout. begin_cell hands out 0 for every cell, which is enough because no callback here
    // looks at the handle. The warnings list that the tests read comes from the base class.
    bool units(const ExactRational&) override { return true; }
    uint64_t begin_cell(const std::string&) override { return 0; }
    bool polygon(uint64_t, bool, Layer, std::vector<IntPoint>&, const LayoutRepetition&,
                 const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool circle(uint64_t, Layer, IntPoint, int64_t, const LayoutRepetition&, const std::shared_ptr<Properties>&,
                uint64_t) override {
        return true;
    }
    bool path(uint64_t, Layer, std::vector<IntPoint>&, int64_t, bool, int32_t, int64_t, int64_t,
              const LayoutRepetition&, const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool label(uint64_t, Layer, std::vector<IntPoint>&, const std::string&, int32_t, double, double, bool,
               const LayoutRepetition&, const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool placement(LayoutPlacement) override { return true; }
    void cell_properties(uint64_t, std::shared_ptr<Properties>) override {}
    void finish(const std::unordered_map<std::string, std::string>&) override {}
    bool has_dependency_cycle() const override { return false; }
};

// Takes ints because a value such as 0xFF in a braced list of char would be a narrowing error
// where char is signed. Appending byte by byte also keeps zero bytes, at which a string built from
// a plain literal would end.
std::string bytes_of(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) bytes.push_back(char(v));
    return bytes;
}

// Big-endian: the first byte ends up highest, so 0x41, 0x10 and six zeros give 0x4110000000000000.
// The loop variable must be unsigned char; as a signed char, 0xC1 would be sign-extended and the
// OR would set all the higher bits.
uint64_t bits_of(const std::string& bytes) {
    uint64_t value = 0;
    for (unsigned char c : bytes) value = (value << 8) | c;
    return value;
}

// The handler is local and its result is dropped, so callers must pass a valid denominator; the
// tables below use positive ones.
ExactRational rational(int64_t n, int64_t d) {
    ExactRational r;
    ErrorHandler error;
    make_rational(n, d, r, error, "test");
    return r;
}

}  // namespace

TEST(GdsRecords, Headers) {
    // The first two bytes are a big-endian length that counts the four header bytes, so 4 is the
    // smallest valid value, and odd lengths are refused. Then come record type and data type. A
    // payload must suit its data type: 2 bytes cannot hold 4-byte integers, 6 bytes cannot hold
    // 8-byte reals, and type 4 with data type 0 may carry nothing. Truncation is reported at byte
    // 0 inside the header and at byte 4 inside the payload.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {bytes_of({0, 4, 16, 3}), ""},
        {bytes_of({0, 6, 0, 2, 2, 0x58}), ""},
        {bytes_of({0, 3, 0, 0}), "GDSII record header at byte 0: invalid record length"},
        {bytes_of({0, 7, 0, 0}), "GDSII record header at byte 0: invalid record length"},
        {bytes_of({0, 2, 0, 0}), "GDSII record header at byte 0: invalid record length"},
        {bytes_of({0, 6, 16, 3, 0, 0}), "GDSII record header at byte 0: invalid data type or payload size"},
        {bytes_of({0, 8, 23, 1, 0, 0, 0, 0}), "GDSII record header at byte 0: invalid data type or payload size"},
        {bytes_of({0, 4, 0, 7}), "GDSII record header at byte 0: invalid data type or payload size"},
        {bytes_of({0, 6, 4, 0, 0, 0}), "GDSII record header at byte 0: invalid data type or payload size"},
        {bytes_of({0, 10, 27, 5, 0, 0, 0, 0, 0, 0}), "GDSII record header at byte 0: invalid data type or payload size"},
        {bytes_of({0, 6}), "GDSII record header at byte 0: truncated input"},
        {bytes_of({0, 12, 16, 3, 0, 0, 0, 1}), "GDSII record 0x10 payload at byte 4: truncated input"},
        {bytes_of({0, 6, 0x40, 2, 1}), "GDSII record 0x40 payload at byte 4: truncated input"},
    };
    for (const auto& c : cases) {
        MemoryInputStream stream(c.bytes);
        GdsRecord record;
        ErrorHandler error;
        // An empty expected message stands for success, so one column gives both the return value
        // and the error text.
        EXPECT_EQ(read_gds_record(stream, record, error), c.message.empty()) << c.message;
        EXPECT_EQ(error.message, c.message);
    }
    // Offsets of later records.
    MemoryInputStream stream(bytes_of({0, 4, 17, 0, 0, 8, 15, 3, 0xFF, 0xFF, 0xFE, 0x0C}));
    // One record object serves both reads, so the checks also show that the second read replaces
    // what the first left. The first record is four bytes long, which puts the second at offset 4.
    // Its payload FF FF FE 0C is -500 in two's complement, as 0x1F4 is 500.
    GdsRecord record;
    ErrorHandler error;
    ASSERT_TRUE(read_gds_record(stream, record, error));
    ASSERT_TRUE(read_gds_record(stream, record, error));
    EXPECT_EQ(record.offset, 4u);
    EXPECT_EQ(record.record_type, GDS_WIDTH);
    EXPECT_EQ(record.int32_at(0), -500);
}

TEST(GdsRecords, Strings) {
    // Only a single trailing zero is taken off, the one that pads a text to an even length: "ab"
    // with two zeros keeps one of them, and a zero inside the text stays. The explicit length 4 is
    // needed because a string built from the literal alone would stop at its first zero.
    const struct {
        std::string payload, text;
    } cases[] = {
        {"ab", "ab"}, {std::string("ab\0\0", 4), std::string("ab\0", 3)}, {"", ""}, {std::string("a\0b\0", 4),
                                                                                  std::string("a\0b", 3)}};
    for (const auto& c : cases) {
        GdsRecord record;
        record.storage.assign(c.payload.begin(), c.payload.end());
        record.payload = record.storage;
        EXPECT_EQ(record.string(), c.text);
    }
}

TEST(GdsRecords, DecodeReals) {
    // A real has a sign bit, a 7-bit power of 16 stored with 64 added, and a 56-bit fraction. For
    // 0x42 0x5A the power is 66 - 64 = 2 and the fraction 0x5A/256, so the value is 90/256 * 256 =
    // 90. A nonzero fraction must have a nonzero first hex digit, which 0x01 lacks, and zero is
    // accepted only with all 64 bits clear.
    const struct {
        std::string bytes;
        int64_t n, d;
        std::string message;
    } cases[] = {
        {bytes_of({0x41, 0x10, 0, 0, 0, 0, 0, 0}), 1, 1, ""},
        {bytes_of({0xC1, 0x10, 0, 0, 0, 0, 0, 0}), -1, 1, ""},
        {bytes_of({0x41, 0x20, 0, 0, 0, 0, 0, 0}), 2, 1, ""},
        {bytes_of({0x40, 0x80, 0, 0, 0, 0, 0, 0}), 1, 2, ""},
        {bytes_of({0x42, 0x5A, 0, 0, 0, 0, 0, 0}), 90, 1, ""},
        {bytes_of({0, 0, 0, 0, 0, 0, 0, 0}), 0, 1, ""},
        {bytes_of({0x80, 0, 0, 0, 0, 0, 0, 0}), 0, 1, "GDSII real at byte 0: noncanonical zero"},
        {bytes_of({0x41, 0, 0, 0, 0, 0, 0, 0}), 0, 1, "GDSII real at byte 0: noncanonical zero"},
        {bytes_of({0x41, 0x01, 0, 0, 0, 0, 0, 0}), 0, 1, "GDSII real at byte 0: unnormalized mantissa"},
    };
    for (const auto& c : cases) {
        ExactRational value;
        ErrorHandler error;
        EXPECT_EQ(gds_real_to_rational(bits_of(c.bytes), value, error), c.message.empty());
        EXPECT_EQ(error.message, c.message);
        if (c.message.empty()) {
            EXPECT_EQ(value, rational(c.n, c.d));
        }
    }
    // Extreme exponents decode exactly.
    ExactRational value;
    ErrorHandler error;
    // The stored exponent 0x7F means 16^63 and the fraction is 1/16, which gives 16^62 = 2^248.
    // Below, exponent 0 means 16^-64, so the same fraction gives 16^-65 = 2^-260. Neither result
    // would fit a 64-bit numerator or denominator, hence the big integers.
    ASSERT_TRUE(gds_real_to_rational(0x7F10'0000'0000'0000ull, value, error));
    EXPECT_EQ(value.numerator, BigInt(1) << 248);
    ASSERT_TRUE(gds_real_to_rational(0x0010'0000'0000'0000ull, value, error));
    EXPECT_EQ(value.denominator, BigInt(1) << 260);
}

TEST(GdsRecords, EncodeReals) {
    // The fraction is rounded to 56 bits: 1/1000 is 0.256 * 16^-2, and its last kept digits EF are
    // followed by a 9, so they become F0. The limits follow from the format. 2^252 is 16^63, which
    // a fraction below 1 cannot reach; 2^252 - 1 lies below it but rounds up to it, and gets a
    // different message. 2^-260 is the smallest normalized value, so 2^-261 underflows.
    const struct {
        ExactRational value;
        uint64_t bits;
        std::string message;
    } cases[] = {
        {rational(1, 1), 0x4110'0000'0000'0000ull, ""},
        {rational(-1, 1), 0xC110'0000'0000'0000ull, ""},
        {rational(0, 1), 0, ""},
        {rational(90, 1), 0x425A'0000'0000'0000ull, ""},
        {rational(1, 1000), 0x3E41'8937'4BC6'A7F0ull, ""},
        {rational(1, 1000000000), 0x3944'B82F'A09B'5A53ull, ""},
        {rational(1, 16), 0x4010'0000'0000'0000ull, ""},
        {rational(15, 16), 0x40F0'0000'0000'0000ull, ""},
        // Rounds up to a full mantissa: the next exponent with mantissa 2^52.
        {ExactRational{(BigInt(1) << 60) - 1, BigInt(1) << 60}, 0x4110'0000'0000'0000ull, ""},
        {ExactRational{BigInt(1) << 252, 1}, 0, "GDSII real at byte 0: overflow"},
        {ExactRational{(BigInt(1) << 252) - 1, 1}, 0, "GDSII real at byte 0: value is outside the representable range"},
        {ExactRational{1, BigInt(1) << 261}, 0, "GDSII real at byte 0: underflow"},
        {ExactRational{1, BigInt(1) << 260}, 0x0010'0000'0000'0000ull, ""},
        {ExactRational{1, 0}, 0, "GDSII real at byte 0: invalid rational denominator"},
        {ExactRational{1, -2}, 0, "GDSII real at byte 0: invalid rational denominator"},
    };
    for (const auto& c : cases) {
        uint64_t bits = 0;
        ErrorHandler error;
        EXPECT_EQ(rational_to_gds_real(c.value, bits, error), c.message.empty()) << c.message;
        EXPECT_EQ(error.message, c.message);
        if (c.message.empty()) {
            EXPECT_EQ(bits, c.bits) << std::hex << bits;
        }
    }
}

TEST(GdsRecords, RealsRoundTrip) {
    // Every double with at most 53 significant bits whose mantissa fits 56 bits after the base-16
    // alignment comes back exactly.
    for (double value : {0.25, -3.5, 1e-9, 0.001, 123456.75, 1e30, -7e-40, 359.99999999999994}) {
        // Normalizing to a hex digit leaves at most three leading zero bits in the 56-bit
        // fraction, so 53 bits remain even in the worst case and a double loses nothing. Comparing
        // rationals rather than doubles keeps a small loss from being hidden by a second rounding.
        const ExactRational exact = double_to_rational(value);
        uint64_t bits;
        ErrorHandler error;
        ASSERT_TRUE(rational_to_gds_real(exact, bits, error)) << value;
        ExactRational back;
        ASSERT_TRUE(gds_real_to_rational(bits, back, error));
        EXPECT_EQ(back, exact) << value;
    }
}

TEST(GdsRecords, NamesAndDiagnostics) {
    // Type 59 is the last one checked by name; 60 and 255 fall back to lowercase hex.
    EXPECT_EQ(gds_record_name(0), "HEADER");
    EXPECT_EQ(gds_record_name(23), "PRESENTATION");
    EXPECT_EQ(gds_record_name(59), "LIBSECUR");
    EXPECT_EQ(gds_record_name(60), "0x3c");
    EXPECT_EQ(gds_record_name(255), "0xff");
    EXPECT_EQ(format_gds_diagnostic("a.gds", GDS_XY, 40, "current element", "late XY"),
              "a.gds: XY record at byte 40 in current element: late XY");
    // With an empty context the " in ..." part is left out altogether, not printed with nothing
    // after it.
    EXPECT_EQ(format_gds_diagnostic("a.gds", GDS_ENDEL, 4, "", "m"), "a.gds: ENDEL record at byte 4: m");
    ErrorHandler error;
    report_gds_error(error, "f", GDS_UNITS, 1, "library UNITS", "units must be positive");
    // The first error stays: a second report to the same handler must not replace the message that
    // names the original cause.
    report_gds_error(error, "f", GDS_UNITS, 2, "library UNITS", "second");
    EXPECT_EQ(error.message, "f: UNITS record at byte 1 in library UNITS: units must be positive");
}

TEST(GdsRecords, WarningTable) {
    // Entries with the same record type, context and message are merged into one warning that
    // keeps the first offset, here 100, and gets a count only when there was more than one. The
    // output does not follow insertion: the WIDTH entry was added third but comes first, having
    // both the lower offset and the lower type number.
    GdsWarningTable table;
    table.add(GDS_PRESENTATION, 100, "TEXT", "out-of-range presentation anchor subfield was clamped");
    table.add(GDS_PRESENTATION, 200, "TEXT", "out-of-range presentation anchor subfield was clamped");
    table.add(GDS_WIDTH, 50, "element", "WIDTH record outside PATH was ignored");
    table.add(GDS_PRESENTATION, 300, "TEXT", "out-of-range presentation anchor subfield was clamped");
    WarningSink sink;
    table.flush_to(sink, "x.gds");
    ASSERT_EQ(sink.warnings.size(), 2u);
    EXPECT_EQ(sink.warnings[0], "x.gds: WIDTH record at byte 50 in element: WIDTH record outside PATH was ignored");
    EXPECT_EQ(sink.warnings[1],
              "x.gds: PRESENTATION record at byte 100 in TEXT: out-of-range presentation anchor subfield was "
              "clamped (3 occurrences)");
}

TEST(LayoutEvents, Warnings) {
    WarningSink sink;
    ErrorHandler quiet;
    // Reporting an empty list must leave the handler untouched, at level 0.
    sink.report_warnings(quiet);
    EXPECT_EQ(quiet.level, 0);
    sink.add_warning("b");
    sink.add_warning("a");
    sink.add_warning("b");
    sink.add_warning("c");
    // The repeated "b" is dropped and the rest keep the order of their first appearance. Reporting
    // then joins them into a single warning at level 1, "b; a; c", instead of one warning per
    // entry.
    EXPECT_EQ(sink.warnings, (std::vector<std::string>{"b", "a", "c"}));
    ErrorHandler error;
    sink.report_warnings(error);
    EXPECT_EQ(error.level, 1);
    EXPECT_EQ(error.warnings, (std::vector<std::string>{"b; a; c"}));
    ErrorHandler failed;
    // A handler that already holds an error takes no warnings, so the error stays as it was.
    failed.set_error("x");
    sink.report_warnings(failed);
    EXPECT_TRUE(failed.warnings.empty());
    EXPECT_EQ(failed.message, "x");
    EXPECT_EQ(LayoutRepetition{}.copy_count(), 1u);
}
