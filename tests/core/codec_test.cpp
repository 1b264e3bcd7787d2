/*
 * Checks the byte codes, text encodings and native value forms against fixed tables, round trips
 * and damaged input. Numbers, strings and points are appended to a std::string and read back
 * through a ByteCursor over memory, a file or a small buffer; a failed read shows in ok(), which
 * is asked afterwards. Native values are read from bytes or JSON into a RecordingBuilder, whose
 * log is the text the tests compare. The writer tests close the circle: one list of calls drives
 * both writers, and both results must read back to the same log.
 */
#include <gtest/gtest.h>

#include <bit>
#include <initializer_list>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/native_reader.h"
#include "base/native_values.h"
#include "base/native_writer.h"
#include "base/type_registry.h"
#include "base/text_encoding.h"

using namespace lumo;

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a plain char may be negative from 0x80 on, and shifting it would
    // give a negative index into the digits.
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The reverse of hex: each group between spaces becomes one byte, so "FF 05" gives two. Reading
// stops at the first group that is not hexadecimal, and an empty text gives an empty string.
std::string unhex(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    unsigned value;
    while (in >> std::hex >> value) out.push_back(static_cast<char>(value));
    return out;
}

}  // namespace

struct UnsignedCase {
    uint64_t value;
    const char* bytes;
};

class UnsignedVarint : public ::testing::TestWithParam<UnsignedCase> {};

// The first byte's leading ones tell the code's length, and each length starts counting where the
// shorter one ended. For 300, 300 - 128 = 172; its low six bits, 44, go into 0x80 + 44 = AC, and
// 172 >> 6 = 2 follows. From 72624976668147840 on, FF is followed by the plain value in eight
// bytes, lowest first.
TEST_P(UnsignedVarint, EncodesAndDecodes) {
    std::string out;
    write_varint64(out, GetParam().value);
    EXPECT_EQ(hex(out), GetParam().bytes);
    const std::string in_bytes = out;
    ByteCursor in(in_bytes);
    EXPECT_EQ(read_varint64(in), GetParam().value);
    EXPECT_TRUE(in.ok());
    // The reader must take exactly what was written; a byte left over would shift whatever follows
    // in a stream.
    EXPECT_EQ(in.remaining(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnsignedVarint,
    ::testing::Values(UnsignedCase{0, "00"}, UnsignedCase{127, "7F"}, UnsignedCase{128, "80 00"},
                      UnsignedCase{192, "80 01"}, UnsignedCase{300, "AC 02"}, UnsignedCase{16511, "BF FF"},
                      UnsignedCase{16512, "C0 00 00"}, UnsignedCase{4294967295ull, "F7 EF F7 FB 1D"},
                      UnsignedCase{72624976668147839ull, "FE FF FF FF FF FF FF FF"},
                      UnsignedCase{72624976668147840ull, "FF 80 40 20 10 08 04 02 01"},
                      UnsignedCase{UINT64_MAX, "FF FF FF FF FF FF FF FF FF"}));

struct SignedCase {
    int64_t value;
    const char* bytes;
    // Kept apart from `value` because INT64_MIN does not survive. Its code is all ones, the same
    // as for -INT64_MAX, and reads back as the latter.
    int64_t read_back;
};

class SignedVarint : public ::testing::TestWithParam<SignedCase> {};

// A signed value is coded as twice its magnitude, plus one when negative, and then as an unsigned
// code. So -100 becomes 201, and 201 - 128 = 73 gives 89 01.
TEST_P(SignedVarint, EncodesAndDecodes) {
    std::string out;
    write_svarint64(out, GetParam().value);
    EXPECT_EQ(hex(out), GetParam().bytes);
    const std::string in_bytes = out;
    ByteCursor in(in_bytes);
    EXPECT_EQ(read_svarint64(in), GetParam().read_back);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignedVarint,
    ::testing::Values(SignedCase{0, "00", 0}, SignedCase{1, "02", 1}, SignedCase{-1, "03", -1},
                      SignedCase{63, "7E", 63}, SignedCase{64, "80 00", 64}, SignedCase{-64, "81 00", -64},
                      SignedCase{100, "88 01", 100}, SignedCase{-100, "89 01", -100},
                      SignedCase{1000000, "C0 20 F2", 1000000},
                      SignedCase{INT64_MAX, "FF FE FF FF FF FF FF FF FF", INT64_MAX},
                      SignedCase{INT64_MIN, "FF FF FF FF FF FF FF FF FF", -INT64_MAX}));

// All codes go into one string, end to end, so a single code of the wrong length would spoil each
// value read after it.
TEST(Codec, RoundTripsAcrossEveryLength) {
    std::string out;
    std::vector<uint64_t> values;
    for (unsigned length = 1; length <= 8; length++) {
        const uint64_t base = VARINT_BASE[length];
        // The values just before, at and just after a base are where an error of one would choose
        // the wrong length.
        for (uint64_t v : {base - 1, base, base + 1}) values.push_back(v);
    }
    for (uint64_t v : values) write_varint64(out, v);
    const std::string in_bytes = out;
    ByteCursor in(in_bytes);
    for (uint64_t v : values) EXPECT_EQ(read_varint64(in), v);
    EXPECT_TRUE(in.ok());
}

TEST(Codec, RawAndLegacyForms) {
    // FF followed by eight plain bytes is accepted even for 5, which has a one-byte code. The
    // signed reader sees the same 5 as odd, hence negative, with magnitude 5 >> 1 = 2.
    const std::string raw_bytes = unhex("FF 05 00 00 00 00 00 00 00");
    ByteCursor raw(raw_bytes);
    EXPECT_EQ(read_varint64(raw), 5u);
    raw.seek(0);
    EXPECT_EQ(read_varint32(raw), 5u);
    raw.seek(0);
    EXPECT_EQ(read_svarint64(raw), -2);
    const std::string wide_bytes = unhex("FF FF FF FF FF FF FF FF FF");
    ByteCursor wide(wide_bytes);
    // A value too large for 32 bits still reads as the largest 32-bit number here, not as an
    // error.
    EXPECT_EQ(read_varint32(wide), 4294967295u);

    // The older code carries seven bits per byte, lowest first, with the top bit meaning that more
    // follow. C9 01 is 73 + 128 = 201: odd, so -100 for the signed reader. The unsigned reader
    // drops the same lowest bit and gives 100.
    struct {
        const char* bytes;
        int64_t svarint, varint;
    } legacy[] = {{"C9 01", -100, 100}, {"07", -3, 3}, {"0A", 5, 5}};
    for (const auto& c : legacy) {
        const std::string bytes_ab = unhex(c.bytes);
        // Two cursors over the same bytes, since each read moves its own position.
        ByteCursor a(bytes_ab), b(bytes_ab);
        EXPECT_EQ(read_lmx6_svarint(a), c.svarint) << c.bytes;
        EXPECT_EQ(read_lmx6_varint(b), c.varint) << c.bytes;
    }
}

TEST(Codec, StringsAndPoints) {
    std::string out;
    write_string(out, "abc");
    EXPECT_EQ(hex(out), "03 61 62 63");
    out.clear();
    write_string(out, "");
    EXPECT_EQ(hex(out), "00");

    out.clear();
    const std::vector<IntPoint> points = {{0, 0}, {100, 0}, {100, 100}};
    write_points(out, points);
    // After the count 03 each point is stored as the difference from the one before, starting from
    // (0, 0): 00 00, then 88 01 00 for a step of 100 in x, then 00 88 01 for a step of 100 in y.
    EXPECT_EQ(hex(out), "03 00 00 88 01 00 00 88 01");
    const std::string in_bytes = out;
    ByteCursor in(in_bytes);
    EXPECT_EQ(read_points(in), points);

    out.clear();
    write_points(out, {});
    EXPECT_EQ(hex(out), "00");

    // Differences wrap: extreme coordinates survive.
    out.clear();
    // INT64_MIN + 1 is the lowest coordinate used because the first difference is the coordinate
    // itself, and INT64_MIN has no code that reads back. Going from INT64_MAX to INT64_MIN + 1
    // wraps to a difference of 2, which the reader adds with the same wrap.
    const std::vector<IntPoint> extreme = {{INT64_MAX, INT64_MIN + 1}, {INT64_MIN + 1, INT64_MAX}, {0, 0}};
    write_points(out, extreme);
    write_point(out, {-5, 7});
    write_double(out, -2.5);
    const std::string in2_bytes = out;
    ByteCursor in2(in2_bytes);
    EXPECT_EQ(read_points(in2), extreme);
    EXPECT_EQ(read_point(in2), (IntPoint{-5, 7}));
    EXPECT_EQ(read_double(in2), -2.5);
    EXPECT_TRUE(in2.ok());
}

// Rings whose steps have codes of every length, around each length's bounds: the run encoder gives the bytes
// of one code per coordinate, and the ring reads back from memory and through a small buffer alike.
class RingSteps : public ::testing::TestWithParam<int64_t> {};

TEST_P(RingSteps, EncodeLikeSingleCodesAndReadBack) {
    // The table takes steps from both sides of a length's bound. 8255 codes as 16510, or 16511
    // when negative, the last two-byte values; 8256 codes as 16512, the first value that needs
    // three bytes.
    const int64_t step = GetParam();
    std::vector<IntPoint> ring;
    int64_t x = -3, y = 5;
    // More points than one encoding run, the steps alternating in sign and in axis.
    for (int i = 0; i < 150; i++) {
        ring.push_back({x, y});
        // x swings between two values, and y comes back to within one of its start after three
        // points, since one full step up is undone by two halves. The coordinates therefore stay
        // far from overflow even for steps of INT64_MAX / 4.
        x += (i % 2 ? step : -step);
        y += (i % 3 ? -step / 2 : step);
    }
    std::string expected;
    write_varint64(expected, ring.size());
    int64_t px = 0, py = 0;
    for (const IntPoint& p : ring) {
        // The subtraction is done unsigned, where wrapping is defined; signed overflow would not
        // be.
        write_svarint64(expected, static_cast<int64_t>(static_cast<uint64_t>(p.x) - static_cast<uint64_t>(px)));
        write_svarint64(expected, static_cast<int64_t>(static_cast<uint64_t>(p.y) - static_cast<uint64_t>(py)));
        px = p.x;
        py = p.y;
    }
    std::string bytes;
    write_points(bytes, ring);
    write_point(bytes, {step, -step});
    // A lone point is two signed codes without a count and without reference to the ring before
    // it.
    write_svarint64(expected, step);
    write_svarint64(expected, -step);
    ASSERT_EQ(hex(bytes), hex(expected));

    ByteCursor memory(bytes);
    EXPECT_EQ(read_points(memory), ring);
    EXPECT_EQ(read_point(memory), (IntPoint{step, -step}));
    EXPECT_TRUE(memory.ok());
    MemorySource source(bytes);
    // With a buffer of 16 bytes the ring's codes, up to nine bytes long, come to lie across the
    // points where the buffer is refilled.
    ByteCursor buffered(source, 16);
    EXPECT_EQ(read_points(buffered), ring);
    EXPECT_EQ(read_point(buffered), (IntPoint{step, -step}));
    EXPECT_TRUE(buffered.ok());
}

// Signed codes are 2|v| (+1 when negative): steps at the bounds of one-, two-, three- and four-byte codes.
INSTANTIATE_TEST_SUITE_P(CodeLengths, RingSteps,
                         ::testing::Values(int64_t(0), int64_t(1), int64_t(63), int64_t(64), int64_t(8255),
                                           int64_t(8256), int64_t(1056831), int64_t(1056832),
                                           int64_t(135274559), int64_t(135274560), int64_t(1) << 40,
                                           INT64_MAX / 4));

TEST(Codec, TruncatedAndHostileInputFailCleanly) {
    // A code cut short, a string claiming 4 GiB, a point list claiming 2^60 points.
    const char* cases[] = {"C0 00", "FF 01 02", "F7 EF F7 FB 1D 41 42", "FF 00 00 00 00 00 00 00 10 02 04", ""};
    {
        // C0 announces three bytes and only two are there.
        const std::string in_bytes = unhex(cases[0]);
        ByteCursor in(in_bytes);
        read_varint64(in);
        EXPECT_FALSE(in.ok());
    }
    {
        const std::string in_bytes = unhex(cases[1]);
        ByteCursor in(in_bytes);
        read_varint64(in);
        EXPECT_FALSE(in.ok());
    }
    {
        const std::string in_bytes = unhex(cases[2]);
        ByteCursor in(in_bytes);
        // A string cut short comes back empty, not as the part that was present: the code claims
        // 4294967295 bytes and two follow.
        EXPECT_TRUE(read_string(in).empty());
        EXPECT_FALSE(in.ok());
    }
    {
        const std::string in_bytes = unhex(cases[2]);
        ByteCursor in(in_bytes);
        EXPECT_TRUE(read_bytes(in).empty());
        EXPECT_FALSE(in.ok());
    }
    {
        const std::string in_bytes = unhex(cases[3]);
        ByteCursor in(in_bytes);
        EXPECT_TRUE(read_points(in).empty());
        EXPECT_FALSE(in.ok());
    }
    {
        const std::string in_bytes = unhex(cases[4]);
        ByteCursor in(in_bytes);
        // Reads from an exhausted cursor return zero values, so a caller may finish a group of
        // reads and ask ok() once at the end.
        EXPECT_EQ(read_byte(in), 0);
        EXPECT_EQ(read_double(in), 0.0);
        EXPECT_FALSE(in.ok());
    }
    // Every first byte starts a valid code.
    for (int first = 0; first < 256; first++) {
        std::string bytes(1, static_cast<char>(first));
        // Eight more bytes are enough for the longest code, FF and its eight plain bytes.
        bytes.append(8, '\x01');
        const std::string in_bytes = bytes;
        ByteCursor in(in_bytes);
        read_varint64(in);
        EXPECT_TRUE(in.ok()) << first;
    }
}

TEST(NativeValues, NumbersInTheStreamAndInJson) {
    // number -> stream bytes (tag first) and JSON text.
    using N = NativeNumber;
    const struct {
        NativeNumber number;
        // Entries with zero bytes inside are built with an explicit length, since a plain literal
        // would end at the first zero.
        std::string bytes;
        const char* json;
    } cases[] = {
        {{N::Integer, 0}, std::string("\x03\x00", 2), R"({"type":"integer","value":0})"},
        {{N::Integer, -1}, "\x03\x03", R"({"type":"integer","value":-1})"},
        {{N::Integer, 300}, "\x03\x98\x07", R"({"type":"integer","value":300})"},
        {{N::Integer, INT64_MIN}, "\x03\xff\xff\xff\xff\xff\xff\xff\xff\xff",
         R"({"type":"integer","value":-9223372036854775808})"},
        {{N::Float, 0, 1.5}, std::string("\x04\0\0\0\0\0\0\xf8\x3f", 9), "1.5"},
        {{N::Float, 0, -0.0}, std::string("\x04\0\0\0\0\0\0\0\x80", 9), "-0.0"},
        {{N::Complex, 0, 1.0, -2.0}, std::string("\x05\0\0\0\0\0\0\xf0\x3f\0\0\0\0\0\0\0\xc0", 17),
         R"({"imag":-2.0,"real":1.0,"type":"complex"})"},
    };
    // Integers are records in JSON because a plain number there is read back as a float. INT64_MIN
    // keeps its value in JSON, while its stream bytes are those of -INT64_MAX. The sign of -0.0 is
    // kept in both forms.
    for (const auto& c : cases) {
        std::string written;
        write_native_number(written, c.number);
        EXPECT_EQ(written, c.bytes) << c.json;
        EXPECT_EQ(native_number_json(c.number).dump(), c.json);
        // The encoders that write into a caller's block cover integers and floats alone.
        if (c.number.kind == N::Complex) continue;
        // Ten bytes hold the widest case: one tag and an integer code of nine bytes.
        char block[10];
        const unsigned n = c.number.kind == N::Integer ? encode_native_integer(c.number.integer, block)
                                                       : encode_native_float(c.number.real, block);
        EXPECT_EQ(std::string(block, n), c.bytes) << c.json;
    }
}

TEST(NativeValues, NumbersOfOtherTypesAndScalarBlocks) {
    // has float, float value, integer (if any) -> kept form: the integer only where the float equals it.
    using N = NativeNumber;
    const int64_t three = 3, big = INT64_MAX;
    const struct {
        bool has_float;
        double real;
        // Null when the number has no integer value. When only the integer is given, `real`
        // carries nothing.
        const int64_t* integer;
        N::Kind kind;
    } cases[] = {{true, 3.0, &three, N::Integer}, {true, 3.5, &three, N::Float}, {false, 0.0, &three, N::Integer},
                 {true, 2.5, nullptr, N::Float},  {true, 9.3e18, &big, N::Float}, {true, -0.0, nullptr, N::Float}};
    for (const auto& c : cases) {
        const NativeNumber number = native_number_of(c.has_float, c.real, c.integer);
        EXPECT_EQ(number.kind, c.kind) << c.real;
        if (c.kind == N::Integer) {
            EXPECT_EQ(number.integer, *c.integer);
        } else {
            // The bits are compared because -0.0 == 0.0 holds for doubles, and a lost sign would
            // go unseen.
            EXPECT_EQ(std::bit_cast<uint64_t>(number.real), std::bit_cast<uint64_t>(c.real));
        }
    }

    // A block writes what the number writer does, across the block's flushes (widest values near its end).
    for (const std::size_t count : std::initializer_list<std::size_t>{0, 1, 409, 410, 455, 2000}) {
        // Both strings start with the same text, so a block that replaced the target instead of
        // appending to it would show, even for a count of 0.
        std::string expected = "head", written = "head";
        {
            // The scope ends the block before the strings are compared, so whatever it still held
            // must have reached `written` by then.
            NativeScalarBlock block(written);
            for (std::size_t i = 0; i < count; i++) {
                // Values near INT64_MIN take a code of nine bytes and the others shorter ones, so
                // entries end at uneven places within the block.
                const int64_t integer = i % 3 == 0 ? INT64_MIN + int64_t(i) : int64_t(i) * 1000;
                if (i % 2 == 0) {
                    block.integer(integer);
                    write_native_number(expected, {N::Integer, integer});
                } else {
                    block.real(double(i) / 7);
                    write_native_number(expected, {N::Float, 0, double(i) / 7});
                }
            }
        }
        EXPECT_EQ(written, expected) << count;
    }
}

TEST(NativeValues, BoolRecordsAndObjectNouns) {
    // JSON value -> flag, or the error.
    const struct {
        const char* json;
        int flag;  // -1: refused
    } flags[] = {{"0", 0}, {"1", 1}, {"2", -1}, {"-1", -1}, {"1.0", -1}, {"true", -1}, {"\"1\"", -1}, {"null", -1}};
    for (const auto& c : flags) {
        // Starts as the opposite of the expected value, so a reader that answered true without
        // setting the flag would be caught.
        bool flag = c.flag != 1;
        ErrorHandler error;
        EXPECT_EQ(native_bool_from_json(nlohmann::json::parse(c.json), flag, error), c.flag >= 0) << c.json;
        if (c.flag >= 0) {
            EXPECT_EQ(flag, c.flag == 1) << c.json;
        }
        EXPECT_EQ(error.message, c.flag >= 0 ? "" : "Native bool value must be integer 0 or 1.") << c.json;
    }
    EXPECT_STREQ(native_object_noun(PropertiesType), "Properties");
    EXPECT_STREQ(native_object_noun(GaussianPortType), "GaussianPort");
    EXPECT_STREQ(native_object_noun(TerminalType), "Terminal");
    // A null result means that the type has no noun, so callers need a check before using it as
    // text.
    EXPECT_EQ(native_object_noun(ComponentType), nullptr);
    EXPECT_EQ(native_object_noun(NativeType), nullptr);
}

TEST(TextEncodings, Base64) {
    EXPECT_EQ(base64_encode("abc"), "YWJj");
    EXPECT_EQ(base64_encode("a"), "YQ==");
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_decode("YWJj"), "abc");
    EXPECT_EQ(base64_decode("YQ=="), "a");
    // Missing padding is accepted as long as the remaining characters make up whole bytes; bad
    // input, by contrast, gives an empty string with no other sign of failure.
    EXPECT_EQ(base64_decode("YWI"), "ab");
    EXPECT_EQ(base64_decode("YWJjZ"), "");        // remainder 1
    EXPECT_EQ(base64_decode("YW Jj"), "");        // space
    EXPECT_EQ(base64_decode("YWJj\n"), "");       // line break
    EXPECT_EQ(base64_decode("YW~j"), "");         // outside '+'..'z'
    // '-' and '_' lie within the accepted range '+'..'z' but not in the alphabet, and count as
    // zero, like 'A'. The URL variant of the encoding is therefore not decoded as such.
    EXPECT_EQ(base64_decode("-WJj"), base64_decode("AWJj"));
    EXPECT_EQ(base64_decode("_WJj"), base64_decode("AWJj"));
    EXPECT_EQ(base64_decode(""), "");
    // 256 is one more than a multiple of three, so this also covers an ending with two padding
    // characters.
    std::string all;
    for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(TextEncodings, Escapes) {
    std::ostringstream xml;
    write_xml_escaped("a\"&'<>\f\tx\n\r\xc3\xa9\x7f", xml);
    // The form feed is dropped, as XML 1.0 has no way to hold it, while tab, line breaks, the
    // UTF-8 bytes and 0x7f pass through unchanged.
    EXPECT_EQ(xml.str(), "a&quot;&amp;&apos;&lt;&gt;\tx\n\r\xc3\xa9\x7f");
    std::ostringstream bytes;
    // The eight bytes are a, backslash, quote, line feed, FF, C8, space and tilde. The backslash
    // and the quote get a backslash in front; the line feed and the bytes above ASCII become
    // two-digit hex escapes.
    write_bytes_escaped(std::string("a\\\"\n\xff\xc8 ~", 8), bytes);
    EXPECT_EQ(bytes.str(), "a\\\\\\\"\\x0a\\xff\\xc8 ~");
    std::ostringstream empty;
    write_bytes_escaped("", empty);
    write_xml_escaped("", empty);
    EXPECT_EQ(empty.str(), "");
}

TEST(TextEncodings, Utf16) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    const std::u16string wide = utf8_to_utf16(text);
    // The last character lies beyond 0xFFFF and takes two units, D83D and DE00; the others take
    // one each.
    EXPECT_EQ(wide, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(utf16_to_utf8(wide), text);
    // A bad byte becomes one U+FFFD and decoding goes on after it. The literal is split because
    // "\xffb" would be read as a single escape.
    EXPECT_EQ(utf8_to_utf16("a\xff" "b"), (std::u16string{u'a', 0xFFFD, u'b'}));
    EXPECT_EQ(utf8_to_utf16("\xe2\x82"), (std::u16string{0xFFFD}));
    // A high surrogate without its partner is replaced in the same way, and the following x is
    // kept.
    EXPECT_EQ(utf16_to_utf8(std::u16string{0xD800, u'x'}), "\xef\xbf\xbdx");
    EXPECT_TRUE(utf8_to_utf16("").empty());
    EXPECT_EQ(fopen_utf8("/nonexistent/dir/file", "rb"), nullptr);
}

namespace {

// Points, a string and doubles, read back through a cursor.
void expect_sample(ByteCursor& in, const std::vector<IntPoint>& points) {
    EXPECT_EQ(read_points(in), points);
    EXPECT_EQ(read_string(in), std::string(300, 'x'));
    EXPECT_EQ(read_double(in), -0.25);
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(in.remaining(), 0u);
    // Reading one byte past the end leaves the cursor failed on purpose. Whoever uses it again has
    // to clear it first.
    read_byte(in);
    EXPECT_FALSE(in.ok());
}

}  // namespace

TEST(ByteCursor, SourcesReadThroughSmallBuffersLikeMemory) {
    std::vector<IntPoint> points;
    // The steps in x grow along the list from 977 to nearly two million, which mixes code lengths
    // and moves the places where codes meet the buffer's edge.
    for (int64_t i = 0; i < 1000; i++) points.push_back({i * i * 977 - 400000, -i * 31});
    std::string bytes;
    write_points(bytes, points);
    write_string(bytes, std::string(300, 'x'));
    write_double(bytes, -0.25);

    ByteCursor memory(bytes);
    expect_sample(memory, points);
    MemorySource source(bytes);
    ByteCursor buffered(source, 16);
    expect_sample(buffered, points);

    const std::string path = ::testing::TempDir() + "byte_cursor_test.bin";
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(file);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    auto file = FileSource::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), bytes.size());
    ByteCursor from_file(*file, 64);
    expect_sample(from_file, points);
    // Going back re-reads the bytes; a position beyond the end fails.
    from_file.clear();
    from_file.seek(0);
    EXPECT_EQ(read_points(from_file), points);
    // One past the size is refused at the seek itself, before any read.
    from_file.seek(bytes.size() + 1);
    EXPECT_FALSE(from_file.ok());
    EXPECT_FALSE(FileSource::open(path + ".missing"));
    std::remove(path.c_str());
}

TEST(ByteCursor, CountsBeyondTheDataFailWithoutAllocating) {
    // A string claiming 4 GiB and a point list claiming 2^40 points, over a source read in pieces.
    for (const char* text : {"FF FF FF FF FF 00 00 00 00 41", "FF 00 00 00 00 00 01 00 00 01 02"}) {
        MemorySource source(unhex(text));
        ByteCursor in(source, 16);
        // The second group tells the two inputs apart: FF for the string, 00 for the point list.
        // The counts are plain eight-byte values, 4294967295 and 2^40, each followed by only a
        // byte or two.
        if (text[3] == 'F') {
            EXPECT_TRUE(read_string(in).empty());
        } else {
            EXPECT_TRUE(read_points(in).empty());
        }
        EXPECT_FALSE(in.ok());
    }
}

namespace {

// Writes down what a reader hands over: "[", "(", "{", "set(" open and ")" closes a container; "!" marks
// damaged data. It refuses the text "refused" and levels deeper than `max_depth`.
class RecordingBuilder : public NativeBuilder {
public:
    std::string log;
    int depth = 0;
    int max_depth = 1000;
    int deepest = 0;

    // Refuses at the limit without counting the level, so a refused enter needs no leave.
    // `deepest` keeps the largest depth reached, which `depth` no longer shows once the levels are
    // left.
    bool enter() override {
        if (depth == max_depth) return note("deep");
        deepest = std::max(deepest, ++depth);
        return true;
    }
    void leave() override { depth--; }
    bool none() override { return note("None"); }
    bool boolean(bool flag) override { return note(flag ? "True" : "False"); }
    bool integer(int64_t value) override { return note("i" + std::to_string(value)); }
    // Cut to four characters, so 2.5 is logged as f2.50. Complex parts are cut to three, which
    // makes -2.0 appear as "-2.".
    bool real(double value) override { return note("f" + std::to_string(value).substr(0, 4)); }
    bool complex(double real, double imag) override {
        return note("c" + std::to_string(real).substr(0, 3) + "," + std::to_string(imag).substr(0, 3));
    }
    bool text(std::string_view text, bool bytes) override {
        // The text is logged before it is refused, so the log shows how far the reader got.
        note((bytes ? "b'" : "'") + std::string(text) + "'");
        return text != "refused";
    }
    bool begin(Container kind) override {
        return note(kind == Container::list ? "[" : kind == Container::tuple ? "(" : kind == Container::set ? "set(" : "{");
    }
    bool end() override { return note(")"); }
    bool pattern(std::string_view text) override { return note("re'" + std::string(text) + "'"); }
    bool regex(int64_t flags) override { return note("/" + std::to_string(flags)); }
    bool package_model(const std::string& bytes) override { return note("model'" + bytes + "'"); }
    bool package_model(const nlohmann::json& form) override { return note("model" + form.dump()); }
    bool object_at(uint64_t offset) override { return note("@" + std::to_string(offset)); }
    bool stored_object(const std::string& identifier) override { return note("ref'" + identifier + "'"); }
    // Records {"type": t}: an object when t is 1, a reported failure when 2, nothing (no reason) otherwise.
    std::shared_ptr<BaseType> read_object(const nlohmann::json& record, ErrorHandler& error) override {
        // `at` throws when the record has no type, and the exception passes through the reader to
        // its caller.
        const int type = record.at("type").get<int>();
        if (type == 2) error.set_error("bad record");
        return type == 1 ? std::make_shared<BaseType>(StoreType) : nullptr;
    }
    bool object(std::shared_ptr<BaseType>) override { return note("object"); }
    void unrecognized() override { note("!"); }

private:
    bool note(const std::string& entry) {
        // Entries are joined by single spaces. The result is false for "deep" alone, which lets
        // enter refuse and log in one statement.
        log += (log.empty() ? "" : " ") + entry;
        return entry != "deep";
    }
};

struct StreamCase {
    const char* name;
    const char* bytes;  // hex
    const char* log;
    bool read;
    unsigned left = 0;  // bytes not read
};

// Reads the bytes with the builder (three levels at most) and checks what it was handed and where it stopped.
void expect_stream(const std::string& hex, bool read, const std::string& log, unsigned left,
                   RecordingBuilder& builder) {
    const std::string bytes = unhex(hex);
    ByteCursor in(bytes);
    builder.max_depth = 3;
    EXPECT_EQ(read_native_value(in, builder), read);
    EXPECT_EQ(builder.log, log);
    // Holds for refused and damaged input too: a reader that stops early must still leave the
    // levels it has entered.
    EXPECT_EQ(builder.depth, 0) << "every level entered is left";
    // After damage the cursor's position is not part of what is promised, so it is checked for
    // complete values only.
    if (read) {
        EXPECT_EQ(in.remaining(), left);
    }
}

class NativeStream : public ::testing::TestWithParam<StreamCase> {};

// In "0A 02 06 01 78 07 00", 0A opens a list of 02 members; 06 01 78 is the text "x" and 07 00 an
// empty byte string. A dict's count is in entries, so two of them mean four values.
TEST_P(NativeStream, HandsOverValuesAndStopsAtDamage) {
    const StreamCase& c = GetParam();
    RecordingBuilder builder;
    expect_stream(c.bytes, c.read, c.log, c.left, builder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NativeStream,
    ::testing::Values(
        StreamCase{"None", "00 07", "None", true, 1}, StreamCase{"Bools", "02", "True", true},
        StreamCase{"Integer", "03 05", "i-2", true}, StreamCase{"Float", "04 00 00 00 00 00 00 04 40", "f2.50", true},
        StreamCase{"Complex", "05 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 C0", "c1.0,-2.", true},
        StreamCase{"Texts", "0A 02 06 01 78 07 00", "[ 'x' b'' )", true},
        StreamCase{"DictKeysThenValues", "08 02 03 02 06 01 61 09 00 0B 01 01", "{ i1 'a' ( ) set( False ) )", true},
        StreamCase{"EmptyContainersNested", "0A 02 0A 00 09 00", "[ [ ) ( ) )", true},
        StreamCase{"Regex", "0C 02 61 2B 44", "re'a+' /34", true},
        StreamCase{"ModelAndReference", "0A 02 0D 02 41 42 0E 80 01", "[ model'AB' @192 )", true},
        StreamCase{"Empty", "", "!", false}, StreamCase{"UnknownTag", "0F", "!", false},
        StreamCase{"TruncatedInteger", "03", "!", false}, StreamCase{"TruncatedFloat", "04 00 00", "!", false},
        StreamCase{"TruncatedCount", "0A", "!", false},
        StreamCase{"FewerMembersThanCounted", "0A 03 00 01", "[ None False !", false},
        StreamCase{"DictMissingItsLastValue", "08 01 03 02", "{ i1 !", false},
        // 2^64 - 1 entries: nothing is sized by the count, the bytes run out.
        StreamCase{"HugeDictCount", "08 FF FF FF FF FF FF FF FF FF 00", "{ None !", false},
        StreamCase{"TextLongerThanTheBytes", "06 05 61", "!", false},
        StreamCase{"RegexWithoutFlags", "0C 01 61", "re'a' !", false},
        StreamCase{"ReferenceWithoutOffset", "0E", "!", false},
        StreamCase{"RefusedValueStopsTheReader", "0A 02 06 07 72 65 66 75 73 65 64 00", "[ 'refused'", false},
        StreamCase{"TooDeep", "0A 01 0A 01 0A 01 0A 00", "[ [ [ deep", false},
        StreamCase{"DeepestAllowed", "0A 01 0A 01 0A 00", "[ [ [ ) ) )", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct JsonCase {
    const char* name;
    const char* json;
    const char* log;
    bool read;
    const char* error = "";
};

class NativeJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(NativeJson, HandsOverValuesAndRefusesUnknownForms) {
    const JsonCase& c = GetParam();
    RecordingBuilder builder;
    builder.max_depth = 3;
    ErrorHandler error;
    // Plain JSON numbers arrive as floats, so 7 is logged as f7.00; an integer needs its record
    // form. Refusals with a message leave no "!" in the log, while damage without a reason leaves
    // one.
    EXPECT_EQ(native_value_from_json(nlohmann::json::parse(c.json), builder, error), c.read);
    EXPECT_EQ(builder.log, c.log);
    EXPECT_EQ(error.message, c.error);
    EXPECT_EQ(builder.depth, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NativeJson,
    ::testing::Values(
        JsonCase{"Plain", R"([null, 7, 2.5, "x"])", "[ None f7.00 f2.50 'x' )", true},
        JsonCase{"Records",
                 R"([{"type": "bool", "value": 1}, {"type": "integer", "value": -3}, {"type": "complex", "real": 1, "imag": 2},
                     {"type": "b64encoded", "value": "YWI="}])",
                 "[ True i-3 c1.0,2.0 b'ab' )", true},
        JsonCase{"DictEntries", R"({"type": "dict", "values": [[1, "a"], [{"type": "tuple", "values": []}, []]]})",
                 "{ f1.00 'a' ( ) [ ) )", true},
        // Members are walked as the JSON library iterates: null has none, a number is its own only member.
        JsonCase{"MembersOfNullAndOfANumber", R"([{"type": "dict", "values": null}, {"type": "tuple", "values": 5}])",
                 "[ { ) ( f5.00 ) )", true},
        JsonCase{"RegexModelAndNames",
                 R"([{"type": "regex", "pattern": "a+", "flags": 2}, {"type": "orvix", "value": {"k": 1}},
                     {"type": "lumora_ref", "id": "T"}, {"type": "lumora", "data": {"type": 1}}])",
                 "[ re'a+' /2 model{\"k\":1} ref'T' object )", true},
        JsonCase{"PlainBoolRefused", "[true]", "[", false,
                 "Boolean native values must be encoded as {'type': 'bool', 'value': 0|1}."},
        JsonCase{"BoolRecordOfTwo", R"({"type": "bool", "value": 2})", "", false, "Native bool value must be integer 0 or 1."},
        JsonCase{"UnknownType", R"([1, {"type": "set", "values": []}])", "[ f1.00 !", false},
        // An embedded record that yields nothing and gives no reason is damaged data; a reason stands alone.
        JsonCase{"RecordOfNoKind", R"({"type": "lumora", "data": {"type": 0}})", "!", false},
        JsonCase{"RecordThatFails", R"({"type": "lumora", "data": {"type": 2}})", "", false, "bad record"},
        JsonCase{"RefusedValue", R"(["refused", 1])", "[ 'refused'", false},
        JsonCase{"TooDeep", "[[[[]]]]", "[ [ [ deep", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(NativeJson, MissingMembersThrowWithEveryLevelLeft) {
    for (const char* text : {R"([[{"value": 1}]])", R"({"type": "complex", "real": 1})",
                             R"({"type": "dict", "values": [[1]]})", R"([{"type": "lumora"}])"}) {
        RecordingBuilder builder;
        ErrorHandler error;
        // A record that lacks a member is reported by the JSON library's exception and not through
        // the handler, so callers have to catch it. The depth check shows that the levels are left
        // while the exception passes.
        EXPECT_THROW(native_value_from_json(nlohmann::json::parse(text), builder, error), nlohmann::json::exception)
            << text;
        EXPECT_EQ(builder.depth, 0) << text;
    }
}

// Notes the runs of integers and floats it is handed ("run<n>") before taking each value on its own.
class RunBuilder : public RecordingBuilder {
public:
    // Logs the run and then lets the inherited version hand over the values singly, each of which
    // still enters a level of its own. The leading space needs no check, as a run comes after its
    // container's opening mark.
    bool scalars(const NativeNumber* numbers, std::size_t count) override {
        log += " run" + std::to_string(count);
        return RecordingBuilder::scalars(numbers, count);
    }
};

struct RunCase {
    const char* name;
    // Strings and not literals, because some rows are put together at run time by `repeated`.
    std::string bytes;  // hex
    std::string log;
    bool read;
    unsigned left = 0;  // bytes not read
};

class NativeStreamRuns : public ::testing::TestWithParam<RunCase> {};

// Consecutive integers and floats of a list, tuple or set reach the builder as one run; dict members, other
// values and damage end a run, and what was read before damage is handed over first.
TEST_P(NativeStreamRuns, HandOverScalarsInRuns) {
    // The reader hands over at most 64 numbers at once: a list of 0x41 = 65 integers gives run64
    // and then run1. A run also ends with its container's count, so with a count of 1 a second
    // integer is left unread in the bytes.
    const RunCase& c = GetParam();
    RunBuilder builder;
    expect_stream(c.bytes, c.read, c.log, c.left, builder);
}

std::string repeated(const char* entry, int count) {
    std::string text;
    // Each entry brings its own leading space, so the result can be appended straight to a row's
    // text.
    for (int i = 0; i < count; i++) text += std::string(" ") + entry;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NativeStreamRuns,
    ::testing::Values(
        RunCase{"ListOfNumbers", "0A 03 03 02 04 00 00 00 00 00 00 04 40 03 05", "[ run3 i1 f2.50 i-2 )", true},
        RunCase{"BrokenByOtherValues", "09 04 03 02 06 01 78 03 04 00", "( run1 i1 'x' run1 i2 None )", true},
        RunCase{"SetAndNested", "0B 02 0A 01 03 02 03 04", "set( [ run1 i1 ) run1 i2 )", true},
        RunCase{"DictMembersOneByOne", "08 01 03 02 03 04", "{ i1 i2 )", true},
        RunCase{"RunEndsWithTheCount", "0A 01 03 02 03 04", "[ run1 i1 )", true, 2},
        RunCase{"BlocksOf64", "0A 41" + repeated("03 00", 65), "[ run64" + repeated("i0", 64) + " run1 i0 )", true},
        RunCase{"DamageAfterARun", "0A 03 03 02 03 04 03", "[ run2 i1 i2 !", false},
        RunCase{"DamageFirst", "0A 02 04 00 00", "[ !", false},
        RunCase{"TooDeepForTheRun", "0A 01 0A 01 0A 01 03 02", "[ [ [ run1 deep", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(NativeStream, DeepNestingNeedsNoStack) {
    // A million nested lists: the reader keeps its place on the heap, the builder bounds the depth.
    const int levels = 1000000;
    std::string bytes;
    // Each pair of bytes opens a list with one member, the next list; the final zero byte is the
    // None inside the innermost one.
    for (int i = 0; i < levels; i++) bytes += "\x0A\x01";
    bytes += '\x00';
    ByteCursor in(bytes);
    RecordingBuilder builder;
    // One more than the lists, because the None takes a level too.
    builder.max_depth = levels + 1;
    ASSERT_TRUE(read_native_value(in, builder));
    EXPECT_EQ(builder.deepest, levels + 1);
    EXPECT_EQ(builder.depth, 0);
}

// Writers for the tests: properties become the reference @7; other objects and media fail (bytes) or are
// unsupported (JSON).
class TestBytesWriter final : public NativeBytesWriter {
public:
    using NativeBytesWriter::NativeBytesWriter;
    // Ignores its argument, so the tests may pass null. The fixed offset makes the expected bytes
    // 0E 07.
    NativeWrite properties(const std::shared_ptr<Properties>&) override {
        write_byte(out_, native::ObjectRefTag);
        write_varint64(out_, 7);
        return NativeWrite::written;
    }
    NativeWrite object(const std::shared_ptr<BaseType>&) override { return NativeWrite::failed; }
    NativeWrite medium(const Medium&) override { return NativeWrite::failed; }
};

class TestJsonWriter final : public NativeJsonWriter {
public:
    NativeWrite object(const std::shared_ptr<BaseType>&) override { return NativeWrite::unsupported; }
    NativeWrite medium(const Medium&) override { return NativeWrite::failed; }
};

using N = NativeNumber;
using C = NativeContainer;

struct WriterCase {
    const char* name;
    // A plain function pointer, which the lambdas can become because they capture nothing. It is
    // run once for each writer, so it has to make the same calls both times.
    void (*write)(NativeWriter&);
    const char* bytes;  // hex
    const char* json;
    const char* log;  // what the readers hand back from either form
};

class NativeWriters : public ::testing::TestWithParam<WriterCase> {};

// Each form is what its reader takes back: the writers and the readers agree part by part.
TEST_P(NativeWriters, WriteWhatTheReadersHandBack) {
    const WriterCase& c = GetParam();
    std::string bytes = "\x55";  // appended to, never replaced
    TestBytesWriter to_bytes(bytes);
    c.write(to_bytes);
    EXPECT_EQ(bytes, "\x55" + unhex(c.bytes));
    ByteCursor in(bytes);
    // Skips the leading 0x55 so that the reader starts at the value's tag.
    in.byte();
    RecordingBuilder from_bytes;
    EXPECT_TRUE(read_native_value(in, from_bytes));
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(from_bytes.log, c.log);

    TestJsonWriter to_json;
    c.write(to_json);
    // Compared as parsed JSON, so the order of members and the spacing of the expected text do not
    // matter.
    EXPECT_EQ(to_json.result(), nlohmann::json::parse(c.json));
    RecordingBuilder from_json;
    ErrorHandler error;
    EXPECT_TRUE(native_value_from_json(to_json.result(), from_json, error));
    EXPECT_EQ(from_json.log, c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NativeWriters,
    ::testing::Values(
        WriterCase{"Numbers",
                   [](NativeWriter& w) {
                       // The count goes into the bytes ahead of the members, so it has to match
                       // the values written before end().
                       w.begin(C::list, 5);
                       w.none();
                       w.boolean(false);
                       w.number({N::Integer, -2});
                       w.number({N::Float, 0, 2.5});
                       w.number({N::Complex, 0, 1.0, -2.0});
                       w.end();
                   },
                   "0A 05 00 01 03 05 04 00 00 00 00 00 00 04 40 05 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 C0",
                   R"([null, {"type": "bool", "value": 0}, {"type": "integer", "value": -2}, 2.5,
                       {"type": "complex", "real": 1.0, "imag": -2.0}])",
                   "[ None False i-2 f2.50 c1.0,-2. )"},
        WriterCase{"ScalarRun",
                   [](NativeWriter& w) {
                       // In the bytes a run looks like single numbers, each with its own tag. -60
                       // becomes 2 * 60 + 1 = 121, the one-byte code 79.
                       const N run[] = {{N::Integer, 1}, {N::Float, 0, 0.5}, {N::Integer, -60}};
                       w.begin(C::tuple, 3);
                       w.scalars(run, 3);
                       w.end();
                   },
                   "09 03 03 02 04 00 00 00 00 00 00 E0 3F 03 79",
                   R"({"type": "tuple", "values": [{"type": "integer", "value": 1}, 0.5,
                       {"type": "integer", "value": -60}]})",
                   "( i1 f0.50 i-60 )"},
        WriterCase{"TextsAndBytes",
                   [](NativeWriter& w) {
                       w.begin(C::list, 3);
                       EXPECT_EQ(w.text("x", false), NativeWrite::written);
                       // Byte strings get a tag of their own in the stream and a base64 record in
                       // JSON, so they are not read back as text.
                       EXPECT_EQ(w.text("ab", true), NativeWrite::written);
                       EXPECT_EQ(w.text("", false), NativeWrite::written);
                       w.end();
                   },
                   "0A 03 06 01 78 07 02 61 62 06 00", R"(["x", {"type": "b64encoded", "value": "YWI="}, ""])",
                   "[ 'x' b'ab' '' )"},
        WriterCase{"DictPairsNested",
                   [](NativeWriter& w) {
                       // The count is in pairs: four values follow, in the order key, value, key,
                       // value. JSON groups them two by two, and a nested container counts as one
                       // value.
                       w.begin(C::dict, 2);
                       w.text("a", false);
                       w.begin(C::tuple, 0);
                       w.end();
                       w.number({N::Integer, 1});
                       w.begin(C::dict, 0);
                       w.end();
                       w.end();
                   },
                   "08 02 06 01 61 09 00 03 02 08 00",
                   R"({"type": "dict", "values": [["a", {"type": "tuple", "values": []}],
                       [{"type": "integer", "value": 1}, {"type": "dict", "values": []}]]})",
                   "{ 'a' ( ) i1 { ) )"},
        WriterCase{"Regex", [](NativeWriter& w) { EXPECT_EQ(w.regex("a+", 34), NativeWrite::written); },
                   "0C 02 61 2B 44", R"({"flags": 34, "pattern": "a+", "type": "regex"})", "re'a+' /34"},
        WriterCase{"Single", [](NativeWriter& w) { w.boolean(true); }, "02", R"({"type": "bool", "value": 1})",
                   "True"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// What a form cannot keep is refused and the caller decides; texts are not read when too long.
TEST(NativeWriters, RefuseWhatTheirFormCannotKeep) {
    // The pointer is not readable memory, so the refusal has to come from the size alone; touching
    // a single character would crash the test.
    const std::string_view huge(reinterpret_cast<const char*>(uintptr_t(1)), std::size_t(UINT32_MAX) + 1);
    std::string bytes;
    TestBytesWriter to_bytes(bytes);
    EXPECT_TRUE(to_bytes.keeps(C::set));
    EXPECT_TRUE(to_bytes.counts_first());
    EXPECT_EQ(to_bytes.text(huge, true), NativeWrite::too_long);
    // long_size keeps the size that was refused, so the caller can name it. The second refusal
    // overwrites the first: UINT32_MAX + 1 + 4 gives UINT32_MAX + 5.
    EXPECT_EQ(to_bytes.long_size, std::size_t(UINT32_MAX) + 1);
    const std::string_view longer(huge.data(), huge.size() + 4);
    EXPECT_EQ(to_bytes.regex(longer, 0), NativeWrite::too_long);
    EXPECT_EQ(to_bytes.long_size, std::size_t(UINT32_MAX) + 5);
    EXPECT_EQ(bytes, unhex("07 0C")) << "the tags only: no count, no bytes, no flags";
    bytes.clear();
    to_bytes.begin(C::set, 1);
    EXPECT_EQ(to_bytes.properties(nullptr), NativeWrite::written);
    to_bytes.end();
    EXPECT_EQ(bytes, unhex("0B 01 0E 07"));

    TestJsonWriter to_json;
    // JSON has no form for sets, so a caller has to ask keeps() and choose another way before it
    // begins one.
    EXPECT_FALSE(to_json.keeps(C::set));
    EXPECT_TRUE(to_json.keeps(C::tuple));
    EXPECT_FALSE(to_json.counts_first());
    EXPECT_EQ(to_json.object(nullptr), NativeWrite::unsupported);
    EXPECT_TRUE(to_json.result().is_null()) << "nothing is placed for a refused part";
}

}  // namespace
