// OASIS encodings and the OASIS reader on hand-built files: primitives, frame and CBLOCK errors, name
// tables, modal variables, repetitions, properties and the element records.

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "design/component.h"
#include "design/reference.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "layout/oas_encoding.h"
#include "layout/oas_reader.h"
#include "layout/repetition.h"
#include "oas_test_util.h"

using namespace lumo;
using namespace lumo::layout;
using lumo::testing::OasBytes;

namespace {

// Steps three characters at a time, two digits and one separator, so "ac 02 " gives the bytes ac
// and 02. The loop bound lets the last separator be missing.
std::string hex(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3) bytes.push_back(char(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Keeps what one load returns together: messages, library properties and components by name.
struct Loaded {
    ErrorHandler error;
    std::shared_ptr<Properties> library;
    LoadedComponents components;

    // Searches the list in order and gives null for an unknown name, so callers assert on the
    // result before using it.
    std::shared_ptr<Component> operator[](const std::string& name) const {
        for (const auto& [n, c] : components)
            if (n == name) return c;
        return nullptr;
    }
};

// The name f.oas given here is the prefix of the messages the tests expect. Warnings and errors
// both end up in the returned handler, so a caller tells them apart by its level.
Loaded load(const std::string& bytes) {
    Loaded result;
    MemoryInputStream input(bytes);
    LoadOptions options;
    options.file_size = bytes.size();
    result.components = load_oas(input, "f.oas", result.library, options, result.error);
    return result;
}

// A layer without shapes has no entry in the map and counts as zero.
std::size_t count_structures(const Component& c, Layer layer) {
    const auto found = c.structures.find(layer);
    return found == c.structures.end() ? 0 : found->second.size();
}

}  // namespace

// Integers carry seven bits per byte, lowest group first, with the high bit set on all bytes but
// the last. So ac 02 is 44 + 2 * 128 = 300.
TEST(OasEncoding, UnsignedSignedAndBounds) {
    struct Case {
        std::string bytes;
        bool ok;
        uint64_t value;
        std::string message;
    };
    // The bound is on encoded length, not on value: 1024 bytes that spell zero are accepted, and
    // one byte more is refused although the value would still fit.
    const std::string long_ok = std::string(1023, '\x80') + '\x00';
    const std::string too_long = std::string(1024, '\x80') + '\x01';
    // Nine ff bytes give 63 one bits and a final 01 sets bit 63, which is UINT64_MAX. A final 02
    // would set bit 64 and overflows, while an extra zero group changes nothing. Overflow is
    // reported at the start of the integer, truncation at the byte that could not be read.
    const std::vector<Case> cases = {
        {hex("80 80 00 "), true, 0, ""},
        {hex("ac 02 "), true, 300, ""},
        {hex("ff ff ff ff ff ff ff ff ff 01 "), true, UINT64_MAX, ""},
        {hex("ff ff ff ff ff ff ff ff ff 81 00 "), true, UINT64_MAX, ""},
        {hex("ff ff ff ff ff ff ff ff ff 02 "), false, 0, "v at byte 0: integer overflow"},
        {long_ok, true, 0, ""},
        {too_long, false, 0, "v at byte 0: integer encoding exceeds configured bound"},
        {hex("80 80 "), false, 0, "v at byte 2: truncated input"},
    };
    for (const Case& c : cases) {
        OasMemoryInput in(c.bytes);
        ErrorHandler error;
        uint64_t value = 0;
        const bool ok = oas_read_unsigned(in, value, error, "v");
        EXPECT_EQ(ok, c.ok) << c.message;
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(error.message, c.message);
        }
    }
    struct SignedCase {
        std::string bytes;
        bool ok;
        int64_t value;
        std::string message;
    };
    // The lowest bit is the sign and the rest the magnitude, so 05 is -2 and 01 is a negative zero
    // read as 0. INT64_MIN needs the magnitude 2^63 plus the sign, 65 bits in all, so a final 02
    // is valid here. The same magnitude without the sign bit is one too large.
    const std::vector<SignedCase> signed_cases = {
        {hex("01 "), true, 0, ""},
        {hex("05 "), true, -2, ""},
        {hex("81 80 80 80 80 80 80 80 80 02 "), true, INT64_MIN, ""},
        {hex("80 80 80 80 80 80 80 80 80 02 "), false, 0, "s at byte 0: positive value exceeds int64 range"},
        {hex("83 80 80 80 80 80 80 80 80 02 "), false, 0, "s at byte 0: negative value exceeds int64 range"},
    };
    for (const SignedCase& c : signed_cases) {
        OasMemoryInput in(c.bytes);
        ErrorHandler error;
        int64_t value = 0;
        EXPECT_EQ(oas_read_signed(in, value, error, "s"), c.ok) << c.message;
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(error.message, c.message);
        }
    }
}

TEST(OasEncoding, RealsBothWays) {
    struct Case {
        std::string bytes;
        bool ok;
        int64_t numerator;
        int64_t denominator;
        std::string message;
    };
    // The first byte chooses the form: 0 and 1 are whole numbers, 2 and 3 reciprocals, 4 and 5
    // ratios, the odd ones negative; 6 and 7 are IEEE single and double. Results come back
    // reduced, so 6/4 reads as 3/2, and a double of negative zero reads as 0/1.
    const std::vector<Case> cases = {
        {hex("00 05 "), true, 5, 1, ""},
        {hex("01 05 "), true, -5, 1, ""},
        {hex("02 04 "), true, 1, 4, ""},
        {hex("03 08 "), true, -1, 8, ""},
        {hex("04 06 04 "), true, 3, 2, ""},
        {hex("05 03 04 "), true, -3, 4, ""},
        {hex("06 00 00 c0 3f "), true, 3, 2, ""},
        {hex("07 00 00 00 00 00 00 f8 3f "), true, 3, 2, ""},
        {hex("07 00 00 00 00 00 00 00 80 "), true, 0, 1, ""},
        {hex("08 "), false, 0, 0, "OASIS real at byte 0: invalid real type"},
        {hex("02 00 "), false, 0, 0, "OASIS real at byte 0: zero reciprocal denominator"},
        {hex("04 01 00 "), false, 0, 0, "OASIS real at byte 0: zero ratio denominator"},
        {hex("07 00 00 00 00 00 00 f0 7f "), false, 0, 0, "OASIS real at byte 0: nonfinite IEEE value"},
        {hex("07 00 00 00 00 00 00 f8 "), false, 0, 0, "OASIS double real at byte 1: truncated input"},
    };
    for (const Case& c : cases) {
        OasMemoryInput in(c.bytes);
        ErrorHandler error;
        ExactRational value;
        EXPECT_EQ(oas_read_real(in, value, error), c.ok) << c.message;
        if (c.ok) {
            EXPECT_EQ(value.numerator, c.numerator);
            EXPECT_EQ(value.denominator, c.denominator);
        } else {
            EXPECT_EQ(error.message, c.message);
        }
    }
    // The smallest subnormal, exactly.
    {
        const std::string bytes = hex("07 01 00 00 00 00 00 00 00 ");
        OasMemoryInput in(bytes);
        ErrorHandler error;
        ExactRational value;
        ASSERT_TRUE(oas_read_real(in, value, error));
        // That value is 2^-1074. Its denominator does not fit a machine integer, which is why the
        // rational is built on BigInt.
        EXPECT_EQ(value.denominator, BigInt(1) << 1074);
    }
    struct WriteCase {
        ExactRational value;
        int type;
        std::string bytes;
        std::string message;
    };
    auto r = [](BigInt n, BigInt d) { return ExactRational{n, d}; };
    // The caller picks the form and the writer refuses what that form cannot hold exactly. 1/3 has
    // no finite binary form, 2^1024 is past the largest double, and 2^-1075 is half the smallest
    // subnormal and is not rounded to zero. Zero may be written with the negative integer type.
    const std::vector<WriteCase> writes = {
        {r(1, 3), 7, "", "OASIS real at byte 0: value is not exactly representable as IEEE"},
        {r(BigInt(1) << 1024, 1), 7, "", "OASIS real at byte 0: IEEE overflow"},
        {r(1, BigInt(1) << 1074), 7, hex("07 01 00 00 00 00 00 00 00 "), ""},
        {r(1, BigInt(1) << 1075), 7, "", "OASIS real at byte 0: value is not exactly representable as IEEE"},
        {r(-5, 1), 0, "", "OASIS real at byte 0: value does not match integer real type"},
        {r(0, 1), 1, hex("01 00 "), ""},
        {r(1, 7), 3, "", "OASIS real at byte 0: value does not match reciprocal real type"},
        {r(3, 2), 4, hex("04 03 02 "), ""},
        {r(3, 2), 7, hex("07 00 00 00 00 00 00 f8 3f "), ""},
    };
    for (const WriteCase& c : writes) {
        OasBuffer out;
        ErrorHandler error;
        EXPECT_EQ(out.write_real(c.value, c.type, error), c.message.empty()) << c.message;
        // The refused rows expect an empty string, so a failed write must not leave its type byte
        // or part of the value in the buffer.
        EXPECT_EQ(out.bytes, c.bytes);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(OasEncoding, DeltasAndPointLists) {
    struct Delta {
        int64_t x, y;
        std::string bytes;
    };
    // A general delta has two forms, told apart by the lowest bit. (3, 3) lies on one of eight
    // directions and takes one integer: 3 * 16 + 4 * 2 = 0x38. (3, 4) does not and takes two: x as
    // 3 * 4 + 1 = 0x0d, then y as 4 * 2 = 8.
    for (const Delta& d : std::vector<Delta>{{3, 3, hex("38 ")}, {3, 4, hex("0d 08 ")}, {0, 0, hex("00 ")}, {-2, 0, hex("24 ")}}) {
        OasBuffer out;
        ErrorHandler error;
        ASSERT_TRUE(out.write_gdelta({d.x, d.y}, error));
        EXPECT_EQ(out.bytes, d.bytes);
        OasMemoryInput in(out.bytes);
        OasDelta back;
        ASSERT_TRUE(oas_read_gdelta(in, back, error));
        EXPECT_TRUE(back.x == d.x && back.y == d.y);
    }
    {
        const std::string empty;
        OasMemoryInput in(empty);
        ErrorHandler error;
        OasDelta back;
        EXPECT_FALSE(oas_read_gdelta(in, back, error));
        EXPECT_EQ(error.message, "OASIS general delta at byte 0: truncated input");
    }
    struct List {
        std::string bytes;
        bool polygon;
        std::vector<IntPoint> points;
        std::string message;
    };
    // In the first row type 0 holds two steps, 0x14 for 10 along x and 0x0a for 5 along y. Read as
    // a polygon it gains the corner (0, 5), which an open list does not. An odd count cannot be
    // closed that way. In the type 5 row the steps themselves add up: (1, 0), then (1, 0) + (0, 1)
    // = (1, 1), ending at (2, 1).
    const std::vector<List> lists = {
        {hex("00 02 14 0a "), true, {{0, 0}, {10, 0}, {10, 5}, {0, 5}}, ""},
        {hex("00 02 14 0a "), false, {{0, 0}, {10, 0}, {10, 5}}, ""},
        {hex("00 03 14 0a 02 "), true, {}, "OASIS point list at byte 0: implicit Manhattan polygon count must be even"},
        {hex("00 00 "), true, {{0, 0}}, ""},
        {hex("02 02 14 15 "), true, {}, "OASIS point list at byte 0: polygon closing delta is not Manhattan"},
        {hex("03 02 28 29 "), true, {{0, 0}, {5, 0}, {5, 5}}, ""},
        {hex("05 02 10 12 "), false, {{0, 0}, {1, 0}, {2, 1}}, ""},
        {hex("06 00 "), false, {}, "OASIS point list at byte 0: invalid point-list type"},
        {hex("04 01 8d ff ff ff ff ff ff ff ff 04 00 "), false, {}, "OASIS point list at byte 0: coordinate overflow"},
    };
    for (const List& l : lists) {
        OasMemoryInput in(l.bytes);
        ErrorHandler error;
        std::vector<IntPoint> points;
        // An empty message marks a row that must succeed.
        EXPECT_EQ(oas_read_point_list(in, {0, 0}, l.polygon, points, error), l.message.empty()) << l.message;
        if (l.message.empty()) {
            EXPECT_EQ(points, l.points);
        } else {
            EXPECT_EQ(error.message, l.message);
        }
    }
    OasBuffer out;
    ErrorHandler error;
    // The repeated first point closes the input but is not written. Type 4 and a count of 2
    // remain, with the steps 10 * 16 = 160 as a0 01 and 10 * 16 + 2 = 162 as a2 01.
    ASSERT_TRUE(out.write_point_list({{0, 0}, {10, 0}, {10, 10}, {0, 0}}, true, error));
    EXPECT_EQ(out.bytes, hex("04 02 a0 01 a2 01 "));
    // Without the closing point two vertices are left, too few for a polygon.
    EXPECT_FALSE(OasBuffer{}.write_point_list({{0, 0}, {1, 1}, {0, 0}}, true, error));
    EXPECT_EQ(error.message, "OASIS point list at byte 0: polygon has fewer than three vertices");
}

namespace {

// An input that buffers one byte at a time: every field goes through the checked readers.
class TrickleInput : public OasInput {
public:
    // Starts with an empty window, so the very first read has to call fill. The string is held by
    // reference and must outlive the input.
    explicit TrickleInput(const std::string& bytes) : bytes_(bytes) {
        begin_ = next_ = end_ = data();
    }

protected:
    bool fill(ErrorHandler&) override {
        // The offset of the window is stored before the window moves, so positions are still
        // counted from the start of the string. At the end of the string the new window is empty
        // and fill still returns true; running out of data is left to the caller to notice.
        base_ = next_ - data();
        begin_ = next_;
        end_ = std::min(next_ + 1, data() + bytes_.size());
        return true;
    }

private:
    const std::string& bytes_;
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }
};

// An unsigned integer with `pad` extra zero groups (a zero-padded encoding of the same value).
void put_padded(OasBuffer& out, uint64_t value, int k, uint8_t info, int pad) {
    // The low k bits hold info and the value sits above them. With value 5, k = 1, info 1 and pad
    // 2 the byte 0b becomes 8b 80 00, the same number in two more bytes.
    out.write_unsigned(value, k, info);
    if (pad == 0) return;
    // The last byte gets its continuation bit only when padding follows, hence the early return
    // for pad 0. The closing zero byte then ends the integer.
    out.bytes.back() = char(out.bytes.back() | 0x80);
    out.bytes.append(std::size_t(pad - 1), '\x80');
    out.put(0);
}

}  // namespace

TEST(OasEncoding, BufferedPointListsMatchCheckedReads) {
    // Every point-list type with integers of 1 to 9 bytes and zero-padded ones of 10 to 14 (which leave
    // the buffered decoding for one delta): the points read from a whole buffer equal those read one
    // byte at a time and those the deltas give; a list that leaves the coordinate range fails alike.
    std::mt19937_64 rng(11);
    // Simple deltas stay in range whatever their signs: 400 steps of about 2^49 come to less than
    // 2^58.
    const uint64_t magnitudes[] = {0, 1, 5, 31, 100, 4000, 1u << 20, uint64_t(1) << 35, uint64_t(1) << 49};
    struct Case {
        std::string name;
        int type;
        int pads;            // 1 in `pads` deltas are zero-padded
        uint64_t magnitude;  // 0: random magnitudes from the table; else every delta is +magnitude in x
        std::string message;
    };
    // The two overflow rows step one way until they leave int64. With 2^60 the eighth step reaches
    // 2^63. With 2^56 the steps grow, and the sixteenth brings the sum to 136 * 2^56, beyond 128 *
    // 2^56 = 2^63.
    const std::vector<Case> cases = {
        {"1-delta from x", 0, 7, 0, ""},
        {"1-delta from y", 1, 0, 0, ""},
        {"2-delta", 2, 5, 0, ""},
        {"3-delta", 3, 9, 0, ""},
        {"g-delta", 4, 6, 0, ""},
        {"g-delta unpadded", 4, 0, 0, ""},
        {"double g-delta", 5, 8, 0, ""},
        {"g-delta overflow", 4, 0, uint64_t(1) << 60, "OASIS point list at byte 0: coordinate overflow"},
        {"double g-delta overflow", 5, 0, uint64_t(1) << 56, "OASIS point list at byte 0: coordinate overflow"},
    };
    for (const Case& c : cases) {
        const uint64_t count = 400;
        OasBuffer out;
        out.write_unsigned(uint64_t(c.type));
        out.write_unsigned(count);
        std::vector<IntPoint> expected{{0, 0}};
        // Expected coordinates are summed in OasWide, because the overflow rows add up to far more
        // than int64 can hold.
        OasWide x = 0, y = 0, sum_x = 0, sum_y = 0;
        for (uint64_t i = 0; i < count; i++) {
            // The test for zero comes first, as pads = 0 means no padding and must not be used as
            // a divisor. Otherwise one to five extra bytes are added.
            const int pad = c.pads != 0 && rng() % uint64_t(c.pads) == 0 ? int(1 + rng() % 5) : 0;
            const uint64_t m = c.magnitude != 0 ? c.magnitude : magnitudes[rng() % 9] + rng() % 3;
            const bool negative = c.magnitude == 0 && rng() % 2;
            int64_t dx = 0, dy = 0;
            if (c.type <= 1) {
                // One-dimensional deltas alternate between the axes without saying so in the file.
                // Type 0 starts along x and type 1 along y, and the choice below follows the
                // parity of i.
                put_padded(out, m, 1, negative, pad);
                ((i % 2 == 0) == (c.type == 0) ? dx : dy) = negative ? -int64_t(m) : int64_t(m);
            } else if (c.type <= 3 || (c.magnitude == 0 && rng() % 3 == 0)) {
                // The eight directions in the order of their codes: east, north, west, south, then
                // the diagonals from north-east round to south-east.
                static const int X[8] = {1, 0, -1, 0, 1, -1, -1, 1}, Y[8] = {0, 1, 0, -1, 1, 1, -1, -1};
                // Type 2 has two direction bits and so the first four directions. Types 3 and 4
                // can use all eight.
                const int direction = c.magnitude != 0 ? 0 : int(rng() % (c.type == 2 ? 4 : 8));
                // For types 2 and 3 the number of info bits equals the type. A general delta has
                // four: the direction is doubled so that the lowest bit stays 0, which marks the
                // one-integer form.
                if (c.type <= 3)
                    put_padded(out, m, c.type, uint8_t(direction), pad);
                else
                    put_padded(out, m, 4, uint8_t(2 * direction), pad);
                dx = X[direction] * int64_t(m);
                dy = Y[direction] * int64_t(m);
            } else {
                const uint64_t my = c.magnitude != 0 ? 7 : magnitudes[rng() % 9];
                const bool y_negative = c.magnitude == 0 && rng() % 2;
                // The two-integer form sets the lowest bit and keeps the sign of x in the next
                // one, so info is 1 or 3. The y part has a plain sign bit and is not padded.
                put_padded(out, m, 2, negative ? 3 : 1, pad);
                put_padded(out, my, 1, y_negative, 0);
                dx = negative ? -int64_t(m) : int64_t(m);
                dy = y_negative ? -int64_t(my) : int64_t(my);
            }
            // In type 5 a stored delta changes the step rather than the position, so the step is
            // summed first and then added to the point.
            if (c.type == 5) {
                sum_x += dx;
                sum_y += dy;
                x += sum_x;
                y += sum_y;
            } else {
                x += dx;
                y += dy;
            }
            expected.push_back({int64_t(x), int64_t(y)});
        }
        // Both readers get the same bytes, one with the whole list in its buffer and one that
        // refills for each byte. Results and messages must not depend on which it was.
        for (const bool trickle : {false, true}) {
            OasMemoryInput whole(out.bytes);
            TrickleInput bytes(out.bytes);
            OasInput& in = trickle ? static_cast<OasInput&>(bytes) : whole;
            ErrorHandler error;
            std::vector<IntPoint> points;
            EXPECT_EQ(oas_read_point_list(in, {0, 0}, false, points, error), c.message.empty()) << c.name;
            EXPECT_EQ(error.message, c.message) << c.name << (trickle ? " one byte at a time" : "");
            if (c.message.empty()) {
                EXPECT_EQ(points, expected) << c.name << (trickle ? " one byte at a time" : "");
                // Padded integers must be used up to their last byte, or the record after the list
                // would be read from the wrong place.
                EXPECT_EQ(in.position(), out.bytes.size()) << c.name;
            }
        }
    }
}

TEST(OasReader, FrameErrors) {
    // A CELL record named A: one byte for the ID, one for the length and one for the letter. It
    // starts at byte 34, so records after it start at byte 37, as the messages show.
    const std::string cell = OasBytes{}.u(14).str("A").bytes();
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    // Thirteen bytes, which is why START is reported at byte 13. The helper start() fills the file
    // up to byte 34.
    const std::string magic = "%SEMI-OASIS\r\n";
    // Each row holds one fault and the whole message expected, with record name, ID and byte
    // offset. Repetition counts are stored less 2: 16777215 asks for 2^24 + 1 copies, and 4095 by
    // 4094 for 4097 * 4096, just over 2^24. In the far corner row three columns spaced 2^62 apart
    // end at 2^63, outside int64.
    const std::vector<Case> cases = {
        {"magic only", magic, "f.oas: OASIS START record ID at byte 13: truncated input"},
        {"version", OasBytes{}.raw(magic).u(1).str("1.1").bytes(), "f.oas: START record 1 at byte 13: unsupported OASIS version"},
        {"not START", OasBytes{}.raw(magic).u(13).bytes(), "f.oas: CELL record 13 at byte 13: expected START as the first record"},
        {"unit 0", OasBytes{}.raw(magic).u(1).str("1.0").u(0).u(0).bytes(), "f.oas: START record 1 at byte 13: OASIS unit must be positive"},
        {"missing END", OasBytes{}.start().bytes(), "f.oas: END record 2 at byte 34: missing END record"},
        {"outside a cell", OasBytes{}.start().u(20).b(0).bytes(), "f.oas: RECTANGLE record 20 at byte 34: RECTANGLE appears outside a cell"},
        {"XY outside", OasBytes{}.start().u(16).bytes(), "f.oas: XYRELATIVE record 16 at byte 34: XY mode record appears outside a cell"},
        {"ID 35", OasBytes{}.start().u(35).bytes(), "f.oas: UNKNOWN record 35 at byte 34: record ID exceeds 34"},
        {"XELEMENT", OasBytes{}.start().u(32).bytes(), "f.oas: XELEMENT record 32 at byte 34: XELEMENT is unsupported"},
        {"second START", OasBytes{}.start().u(1).bytes(), "f.oas: START record 1 at byte 34: START is not the first record"},
        {"END 255", OasBytes{}.start().end(0, -1).bytes(), "f.oas: END record 2 at byte 34: END record is not exactly 256 bytes"},
        {"END 257", OasBytes{}.start().end(0, 1).bytes(), "f.oas: END record 2 at byte 34: END record is not exactly 256 bytes"},
        {"trailing", OasBytes{}.start().end().b(0).bytes(), "f.oas: END record 2 at byte 34: trailing bytes follow END"},
        {"scheme 3", OasBytes{}.start().u(2).u(252).raw(std::string(252, '\0')).u(3).bytes(), "f.oas: END record 2 at byte 34: validation scheme exceeds 2"},
        {"signature", [&] { std::string b = OasBytes{}.start().end(1).bytes(); b.back() ^= 1; return b; }(),
         "f.oas: END record 2 at byte 34: validation signature mismatch"},
        {"checksum", [&] { std::string b = OasBytes{}.start().end(2).bytes(); b.back() ^= 1; return b; }(),
         "f.oas: END record 2 at byte 34: validation signature mismatch"},
        {"table offset", [&] {
             OasBytes o;
             // Here the table offsets stand in START. END begins at byte 35 and takes 256 bytes,
             // so the offset 35 + 256 is the first position past the end of the file. The ten
             // zeros fill the other five pairs of flag and offset.
             o.raw(magic).u(1).str("1.0").u(0).u(1000).u(0).u(1).u(35 + 256);
             for (int i = 0; i < 10; i++) o.u(0);
             return o.end().bytes();
         }(), "f.oas: END record 2 at byte 35: table offset lies outside the file"},
        {"CBLOCK type", OasBytes{}.start().u(34).u(1).u(5).u(5).bytes(), "f.oas: CBLOCK record 34 at byte 34: unsupported CBLOCK compression type"},
        {"CBLOCK empty", OasBytes{}.start().u(34).u(0).u(0).u(5).bytes(), "f.oas: CBLOCK record 34 at byte 34: CBLOCK contains no decompressed records"},
        {"CBLOCK huge", OasBytes{}.start().u(34).u(0).u(1000).u(uint64_t(1) << 30).bytes(), "f.oas: CBLOCK record 34 at byte 34: CBLOCK exceeds the configured byte/work bound"},
        {"CBLOCK forbids CELL", OasBytes{}.start().cblock(cell).end().bytes(), "f.oas: CELL record 14 at byte 34 (CBLOCK at byte 34, decompressed byte 0): CELL is forbidden inside CBLOCK"},
        {"CBLOCK forbids END", OasBytes{}.start().cblock(OasBytes{}.u(2).bytes()).end().bytes(), "f.oas: END record 2 at byte 34 (CBLOCK at byte 34, decompressed byte 0): END is forbidden inside CBLOCK"},
        {"CBLOCK inner error", OasBytes{}.start().raw(cell).cblock(OasBytes{}.u(0).u(20).b(0x80).bytes()).end().bytes(),
         "f.oas: RECTANGLE record 20 at byte 37 (CBLOCK at byte 37, decompressed byte 1): undefined OASIS modal variable geometry-w"},
        {"CBLOCK truncated record", OasBytes{}.start().raw(cell).cblock(OasBytes{}.u(20).bytes()).end().bytes(),
         "f.oas: RECTANGLE record 20 at byte 37 (CBLOCK at byte 37, decompressed byte 0): OASIS info byte at byte 1: truncated input"},
        {"CBLOCK short count", [&] {
             OasBytes inner;
             inner.cblock(OasBytes{}.u(0).u(0).bytes());
             std::string b = inner.bytes();
             // Bytes 0 and 1 are the record ID and the compression type. Byte 2 is the
             // uncompressed count and byte 3 the compressed one, each small enough here to fit one
             // byte.
             b[2] = 3;  // declares 3 uncompressed bytes, inflates to 2
             return OasBytes{}.start().raw(b).end().bytes();
         }(), "f.oas: CBLOCK record 34 at byte 34: decompressed byte count does not match the declared count"},
        {"CBLOCK long count", [&] {
             OasBytes inner;
             inner.cblock(OasBytes{}.u(0).u(0).bytes());
             std::string b = inner.bytes();
             // One byte is declared although the stream yields two, so inflating has to stop with
             // an error once the declared size is full.
             b[2] = 1;
             return OasBytes{}.start().raw(b).end().bytes();
         }(), "f.oas: CBLOCK record 34 at byte 34: decompressed byte count exceeds the declared count"},
        {"CBLOCK extra payload", [&] {
             OasBytes inner;
             inner.cblock(OasBytes{}.u(0).u(0).bytes());
             std::string b = inner.bytes();
             // The compressed count is raised by five and five bytes are added after the stream,
             // so the block boundaries still agree and the surplus lies inside the payload.
             b[3] = char(b[3] + 5);
             return OasBytes{}.start().raw(b).raw(std::string(5, '\0')).end().bytes();
         }(), "f.oas: CBLOCK record 34 at byte 34: raw DEFLATE stream has extra compressed payload"},
        {"CBLOCK cut", OasBytes{}.start().u(34).u(0).u(10).u(10).raw("ab").bytes(),
         "f.oas: UNKNOWN record 35 at byte 34 (CBLOCK at byte 34, decompressed byte 0): OASIS CBLOCK compressed payload at byte 38: truncated input"},
        {"modal layer", OasBytes{}.start().raw(cell).u(20).b(0x60).u(1).u(1).end().bytes(),
         "f.oas: RECTANGLE record 20 at byte 37: undefined OASIS modal variable layer"},
        {"square with height", OasBytes{}.start().raw(cell).u(20).b(0xA0).end().bytes(),
         "f.oas: RECTANGLE record 20 at byte 37: square RECTANGLE explicitly supplies a height"},
        {"repetition type", OasBytes{}.start().raw(cell).u(20).b(0x67).u(1).u(0).u(1).u(1).u(12).end().bytes(),
         "f.oas: RECTANGLE record 20 at byte 37: OASIS repetition type exceeds 11"},
        {"repetition reuse", OasBytes{}.start().raw(cell).u(20).b(0x67).u(1).u(0).u(1).u(1).u(0).end().bytes(),
         "f.oas: RECTANGLE record 20 at byte 37: undefined OASIS modal variable repetition"},
        {"repetition dimension", OasBytes{}.start().raw(cell).u(20).b(0x67).u(1).u(0).u(1).u(1).u(2).u(16777215).end().bytes(),
         "f.oas: RECTANGLE record 20 at byte 37: OASIS repetition dimension exceeds the configured bound"},
        {"repetition expansion", OasBytes{}.start().raw(cell).u(20).b(0x67).u(1).u(0).u(1).u(1).u(1).u(4095).u(4094).u(1).u(1).end().bytes(),
         "f.oas: RECTANGLE record 20 at byte 37: OASIS repetition expansion exceeds the configured bound"},
        {"repetition far corner", OasBytes{}.start().raw(cell).u(20).b(0x67).u(1).u(0).u(1).u(1).u(1).u(1).u(0).u(uint64_t(1) << 62).u(1).end().bytes(),
         "f.oas: RECTANGLE record 20 at byte 37: OASIS repetition x offset exceeds the supported coordinate range"},
        {"property alone", OasBytes{}.start().raw(cell).u(16).u(28).b(0x04).str("p").end().bytes(),
         "f.oas: PROPERTY record 28 at byte 38: PROPERTY has no associable preceding record"},
        {"property reuse", OasBytes{}.start().raw(cell).u(28).b(0x3C).str("p").end().bytes(),
         "f.oas: PROPERTY record 28 at byte 37: PROPERTY value reuse has a nonzero UUUU field"},
        {"last property", OasBytes{}.start().raw(cell).u(29).end().bytes(),
         "f.oas: LAST_PROPERTY record 29 at byte 37: undefined OASIS modal variable last-property-name"},
        {"cellname missing", OasBytes{}.start().u(13).u(7).end().bytes(),
         "f.oas: END record 2 at byte 36: CELLNAME reference 7 has no name-table entry"},
        {"cellname mixed", OasBytes{}.start().u(4).str("A").u(0).u(3).str("B").end().bytes(),
         "f.oas: CELLNAME record 3 at byte 38: CELLNAME table mixes implicit and explicit records"},
        {"cellname repeats", OasBytes{}.start().u(4).str("A").u(3).u(4).str("B").u(3).end().bytes(),
         "f.oas: CELLNAME record 4 at byte 38: CELLNAME table repeats reference 3"},
        {"cellname value", OasBytes{}.start().u(4).str("A").u(3).u(4).str("A").u(4).end().bytes(),
         "f.oas: CELLNAME record 4 at byte 38: CELLNAME table assigns one value to multiple references"},
        {"propstring class", OasBytes{}.start().raw(cell).u(28).b(0x14).str("p").u(15).u(0).u(9).str("a b").end().bytes(),
         "f.oas: END record 2 at byte 48: PROPSTRING contains invalid characters for its reference type"},
        {"cycle", OasBytes{}.start().raw(cell).u(17).b(0xC0).u(0).u(3).str("A").end().bytes(),
         "f.oas: END record 2 at byte 43: reference cycle detected"},
        {"trapezoid fit", OasBytes{}.start().raw(cell).u(23).b(0x63).u(1).u(0).u(10).u(10).s(8).s(-5).end().bytes(),
         "f.oas: TRAPEZOID record 23 at byte 37: TRAPEZOID deltas do not fit within its bounding box"},
        {"ctrapezoid height", OasBytes{}.start().raw(cell).u(26).b(0xA3).u(1).u(0).u(16).u(5).end().bytes(),
         "f.oas: CTRAPEZOID record 26 at byte 37: CTRAPEZOID type forbids an explicit height"},
        {"path scheme", OasBytes{}.start().raw(cell).u(22).b(0xC3).u(1).u(0).u(5).u(16).end().bytes(),
         "f.oas: PATH record 22 at byte 37: PATH extension scheme has reserved bits set"},
        {"magnification", OasBytes{}.start().raw(cell).u(18).b(0xC4).u(0).u(0).u(0).end().bytes(),
         "f.oas: PLACEMENT record 18 at byte 37: placement magnification must be positive and finite"},
    };
    for (const Case& c : cases) {
        const Loaded loaded = load(c.bytes);
        // Even when a cell was read before the fault, the caller gets no components from a failed
        // load.
        EXPECT_TRUE(loaded.components.empty()) << c.name;
        EXPECT_EQ(loaded.error.message, c.message) << c.name;
    }
}

TEST(OasReader, ElementsNamesAndProperties) {
    OasBytes o;
    o.start();
    // Library property, then an implicit CELLNAME table with a property on "B".
    o.u(28).b(0x14).str("lib").u(8).u(7);
    // Names without explicit numbers are counted from zero, so A is 0 and B is 1. The property
    // that follows belongs to the name B and must end up on that cell.
    o.u(3).str("A").u(3).str("B").u(28).b(0x14).str("S_CELL_OFFSET").u(8).u(0);
    o.u(5).str("hello");
    // Cell A by reference: rectangle, square, polygon without P, path schemes, circle, text, trapezoids.
    o.u(13).u(0);
    o.u(20).b(0x7B).u(1).u(2).u(10).u(5).s(2).s(3);           // 10 x 5 at (2, 3), layer 1/2
    // In the info byte 0x14 the upper half gives one value and the 4 says that the name is written
    // out. Type 8 marks an unsigned integer value.
    o.u(28).b(0x14).str("a").u(8).u(1);
    o.u(28).b(0x10).u(8).u(2);                                 // same name: a = [1, 2]
    // The info byte has no layer or datatype bit, so both carry over from the rectangle before it
    // and the square lands on 1/2 as well.
    o.u(20).b(0xD8).u(4).s(100).s(100);                        // square 4 x 4
    o.u(21).b(0x38).raw(hex("00 02 14 0a ")).s(0).s(0);        // 10 x 5 rectangle as a polygon
    o.u(21).b(0x18).s(50).s(50);                               // same list, moved
    o.u(22).b(0xF8).u(5).u(9).raw(hex("04 01 80 01 ")).s(0).s(0);  // half-width 5, scheme start hw, end 0
    o.u(27).b(0x38).u(7).s(0).s(0);
    o.u(27).b(0x38).u(0).s(0).s(0);                            // radius 0: skipped with a warning
    // The text is named by number and refers to the string hello stored above, which was numbered
    // 0 implicitly.
    o.u(19).b(0x7B).u(0).u(3).u(4).s(1).s(1);                   // TEXTSTRING 0 on 3/4
    o.u(24).b(0x78).u(10).u(4).s(2).s(0).s(0);                 // TRAPEZOID a = 2
    o.u(26).b(0xF8).u(24).u(6).u(3).s(0).s(0);                 // CTRAPEZOID type 24: a rectangle
    // Cell B: placements, arrays and a repetition reused by type 0.
    o.u(13).u(1);
    o.u(17).b(0xFE).u(0).s(100).s(0).u(1).u(0).u(1).u(1000).u(2000);  // 2 x 3 array of A, 270 degrees
    o.u(17).b(0x38).s(0).s(5000).u(0);                         // reuse the cell and the array
    o.u(18).b(0x36).raw(hex("00 02 00 2d ")).s(0).s(0);       // magnification 2, 45 degrees
    o.end(1);
    Loaded loaded = load(o.bytes());
    // Level 1 is expected because of the skipped circle. Only level 2 means that the load failed.
    ASSERT_EQ(loaded.error.level < 2, true) << loaded.error.message;
    ASSERT_TRUE(loaded.library);
    EXPECT_EQ(std::get<int64_t>(loaded.library->entries.at("lib").at(0)), 7);
    auto a = loaded["A"];
    auto b = loaded["B"];
    ASSERT_TRUE(a && b);
    // Two rectangles, two polygons, the path, the circle of radius 7 and two trapezoids make
    // eight. The circle of radius 0 is skipped and the text is kept apart as a label.
    EXPECT_EQ(count_structures(*a, {1, 2}), 8u);
    auto first = a->structures.at({1, 2}).at(0);
    ASSERT_TRUE(first->properties);
    EXPECT_EQ(first->properties->entries.at("a").size(), 2u);
    EXPECT_EQ(a->labels.at({3, 4}).at(0)->text, "hello");
    EXPECT_NE(loaded.error.message.find("layout circle with zero radius was skipped"), std::string::npos);
    ASSERT_TRUE(b->properties);
    EXPECT_EQ(b->properties->entries.count("S_CELL_OFFSET"), 1u);
    // The two 2 x 3 arrays stay single references with a repetition. Expanded, there would be 13.
    EXPECT_EQ(b->references.size(), 3u);
}

TEST(OasReader, ForwardReferencesAndCblocks) {
    OasBytes cell_body;
    // The 0 after the reference number is a PAD record, not part of the placement.
    cell_body.u(17).b(0xC0).u(5).u(0);           // PLACEMENT of CELLNAME 5, bound later
    cell_body.u(20).b(0x7B).u(1).u(0).u(10).u(10).s(0).s(0);
    OasBytes o;
    o.start().u(14).str("top").cblock(cell_body.bytes());
    o.u(28).b(0x14).str("after").u(10).str("x");  // attaches to the last element of the CBLOCK
    o.u(14).str("leaf").u(20).b(0x7B).u(2).u(0).u(4).u(4).s(0).s(0);
    // The number 5 gets its name only here, after the placement that uses it and after the cell
    // itself, so the reference can be bound no sooner than the names are known.
    o.u(4).str("leaf").u(5);
    o.end(2);
    Loaded loaded = load(o.bytes());
    ASSERT_LT(loaded.error.level, 2) << loaded.error.message;
    auto top = loaded["top"];
    ASSERT_TRUE(top);
    ASSERT_EQ(top->references.size(), 1u);
    // The placement must point to the component built from the later cell, found through the name
    // that number 5 stands for.
    EXPECT_EQ(top->references[0]->component->name, "leaf");
    auto rect = top->structures.at({1, 0}).at(0);
    ASSERT_TRUE(rect->properties);
    EXPECT_EQ(std::get<std::string>(rect->properties->entries.at("after").at(0)), "x");
}

namespace {

// Runs `body` in a child process allowed `bytes` of address space beyond what it inherits (thread stacks, malloc
// arenas and blocks of earlier tests) and a time limit; the child's exit code.
int run_limited(const std::function<int()>& body, rlim_t bytes, unsigned seconds) {
    // The limits below hold for the rest of a process, so they are set in a child and the test
    // process keeps its own.
    const pid_t child = fork();
    if (child == 0) {
        // AddressSanitizer reserves terabytes of shadow address space: there only the time limit applies.
#ifndef __SANITIZE_ADDRESS__
        unsigned long long pages = 0;
        // The first number in statm is the total size of the process in pages. If it cannot be
        // read the count stays 0 and the limit is just the given allowance.
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        const rlim_t in_use = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
        rlimit limit{in_use + bytes, in_use + bytes};
        // Once the limit is reached further allocations fail, so a reader that expands everything
        // ends early instead of filling the memory of the machine.
        setrlimit(RLIMIT_AS, &limit);
#endif
        // The default action of SIGALRM ends the process, which the parent sees as 128 + 14 = 142.
        alarm(seconds);
        // Leaves without running exit handlers or flushing buffers copied from the parent, so the
        // child cannot print test output twice.
        std::_Exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A normal exit gives the value of the body. A death by signal gives 128 plus the signal
    // number, so the two can be told apart in a failed check.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A small valid file with a property, a repeated polygon, a path, a text and an array placed
// before its cell is defined. With packed set, the records of cell A go into one CBLOCK, so that
// cuts fall inside compressed data too.
std::string hostile_seed(bool packed) {
    OasBytes body;
    body.u(20).b(0x7B).u(1).u(2).u(10).u(5).s(2).s(3).u(28).b(0x14).str("a").u(10).str("x");
    body.u(21).b(0x3C).raw(hex("00 02 14 0a ")).s(0).s(0).u(10).u(1).raw(hex("10 12 "));
    body.u(22).b(0xF8).u(5).u(9).raw(hex("04 01 80 01 ")).s(0).s(0).u(19).b(0x5B).str("t").u(1).u(2).s(1).s(1);
    body.u(17).b(0xB8).str("B").s(10).s(10).u(2).u(1).u(5);
    OasBytes o;
    o.start().u(14).str("A");
    if (packed)
        o.cblock(body.bytes());
    else
        o.raw(body.bytes());
    o.u(14).str("B").u(27).b(0x3B).u(1).u(1).u(4).s(0).s(0);
    return o.end(1).bytes();
}

}  // namespace

TEST(OasReader, HostileInputs) {
    // Every truncation, with and without CBLOCKs, is a clean error.
    for (const bool packed : {false, true}) {
        const std::string seed = hostile_seed(packed);
        // The uncut file has to load, or the failures below would prove nothing about truncation.
        ASSERT_LT(load(seed).error.level, 2) << load(seed).error.message;
        // The range starts with the empty file and stops one byte short of the whole one.
        for (std::size_t n = 0; n < seed.size(); n++) {
            const Loaded loaded = load(seed.substr(0, n));
            EXPECT_EQ(loaded.error.level, 2) << n;
            EXPECT_EQ(loaded.error.message.rfind("f.oas: ", 0), 0u) << loaded.error.message;
        }
    }
    // Reused explicit repetitions and point lists ("layout repetitions exceed the configured per-file
    // expansion bound") and lattices (the expanded point bound): bounded work, a clean error, in a child
    // process limited to 1 GiB more address space and 30 seconds.
    const uint64_t n = uint64_t(1) << 20;
    OasBytes deltas;
    // Type 10 stores its count less 2, so this is n copies with n - 1 deltas. Each delta is the
    // single byte 0x10, one unit to the east.
    deltas.u(10).u(n - 2);
    deltas.raw(std::string(n - 1, '\x10'));
    OasBytes placements;
    placements.start().u(14).str("B").u(14).str("A").u(17).b(0xB8).str("B").s(0).s(0).raw(deltas.bytes());
    // Three bytes repeat the whole list of 2^20 offsets. 100000 of them ask for about 10^11
    // placements from some 300 kB, so the work has to be bounded over the file and not per record.
    for (int i = 0; i < 100000; i++) placements.u(17).b(0x08).u(0);
    OasBytes polygons;
    polygons.start().u(14).str("A").u(21).b(0x23).u(1).u(0).u(4).u(n - 1).raw(std::string(n - 1, '\x10'));
    // An info byte of zero reuses everything from the polygon before, its list of about a million
    // points included.
    for (int i = 0; i < 100000; i++) polygons.u(21).b(0x00);
    OasBytes lattices;
    // 4094 + 2 = 4096 copies each way make 2^24 squares per record. Here the offsets take almost
    // no room in the file and the expanded points are what must be limited.
    lattices.start().u(14).str("A").u(20).b(0x7F).u(1).u(0).u(1).u(1).s(0).s(0).u(1).u(4094).u(4094).u(1).u(1);
    for (int i = 0; i < 100000; i++) lattices.u(20).b(0x04).u(0);
    // Address space already reserved (as by thread stacks and malloc arenas on many cores) does not count.
    const std::size_t reserved = std::size_t(2) << 30;
    // The pages cannot be accessed and use no memory, only address space. At 2 GiB they exceed the
    // 1 GiB allowance, so the child could not work if its limit did not start from the inherited
    // size.
    void* const held = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(held, MAP_FAILED);
    for (const std::string& bytes : {placements.bytes(), polygons.bytes(), lattices.bytes()}) {
        const int code = run_limited(
            [&] {
                const Loaded loaded = load(bytes + OasBytes{}.end().bytes());
                // The three inputs run into different bounds with different texts, so the check
                // looks for the words they share.
                return loaded.error.message.find("exceed") != std::string::npos &&
                               loaded.error.message.find("configured") != std::string::npos
                           ? 0
                           : 1;
            },
            rlim_t(1) << 30, 30);
        // A 1 means that the load ended without the expected message; values above 128 mean the
        // child was killed, by the alarm for example.
        EXPECT_EQ(code, 0);
    }
    munmap(held, reserved);
}

namespace {

// Records the events of a read: element points (one list per copy of its repetition), paths and placements.
class RecordingSink : public detail::EventSink {
public:
    std::vector<std::vector<IntPoint>> shapes;
    // Runs parallel to shapes, with one entry for each copy.
    std::vector<bool> rectangles;
    std::vector<std::vector<int64_t>> paths;  // width, type, begin, end
    std::vector<LayoutPlacement> placements;

    bool units(const ExactRational&) override { return true; }
    // All cells get the index 0, so the events of a file with several cells form one sequence in
    // file order.
    uint64_t begin_cell(const std::string&) override { return 0; }
    bool polygon(uint64_t, bool is_rectangle, Layer, std::vector<IntPoint>& points, const LayoutRepetition& r,
                 const std::shared_ptr<Properties>&, uint64_t) override {
        ErrorHandler error;
        // Each copy is stored with its offset already added, so the tests compare final
        // coordinates. The points passed in are left unchanged.
        return expand_repetition(error, {0, 0}, r, [&](const IntPoint& at) {
            std::vector<IntPoint> moved;
            for (const IntPoint& p : points) moved.push_back({p.x + at.x, p.y + at.y});
            shapes.push_back(moved);
            rectangles.push_back(is_rectangle);
            return true;
        });
    }
    bool circle(uint64_t, Layer, IntPoint, int64_t, const LayoutRepetition&, const std::shared_ptr<Properties>&,
                uint64_t) override {
        return true;
    }
    bool path(uint64_t, Layer, std::vector<IntPoint>&, int64_t width, bool, int32_t type, int64_t begin, int64_t end,
              const LayoutRepetition&, const std::shared_ptr<Properties>&, uint64_t) override {
        paths.push_back({width, type, begin, end});
        return true;
    }
    bool label(uint64_t, Layer, std::vector<IntPoint>&, const std::string&, int32_t, double, double, bool,
               const LayoutRepetition&, const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool placement(LayoutPlacement p) override {
        placements.push_back(std::move(p));
        return true;
    }
    void cell_properties(uint64_t, std::shared_ptr<Properties>) override {}
    void finish(const std::unordered_map<std::string, std::string>&) override {}
    // The sink keeps no graph of references, so a read through it does not fail on cycles.
    bool has_dependency_cycle() const override { return false; }
};

// Wraps the body in a complete file with one cell A, so a test spells out just the records it is
// about. The result is false when the read fails, with the reason in error.
bool record(const std::string& body, RecordingSink& sink, ErrorHandler& error) {
    const std::string bytes = OasBytes{}.start().u(14).str("A").raw(body).end().bytes();
    MemoryInputStream input(bytes);
    std::shared_ptr<Properties> library;
    return read_oas_library(input, "f.oas", library, sink, error);
}

// A unit square on 1/0 at the origin with the repetition bytes `repetition`.
std::string square(const std::string& repetition) { return OasBytes{}.u(20).b(0xDF).u(1).u(0).u(1).s(0).s(0).raw(repetition).bytes(); }

}  // namespace

TEST(OasReader, RepetitionTypes) {
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<IntPoint> origins;
    };
    // Counts are stored less 2. Type 1 with 0 and 1 means two columns and three rows, and y runs
    // fastest. Types 5, 7 and 11 put a grid before their gaps: in type 7 the grid 5 and the gaps 1
    // and 2 give 0, 5 and 15. Type 11 adds up its deltas, so 2 * (1, 1) and then 2 * (-2, 0) give
    // (2, 2) and (-2, 2).
    const std::vector<Case> cases = {
        {"1", OasBytes{}.u(1).u(0).u(1).u(5).u(7).bytes(), {{0, 0}, {0, 7}, {0, 14}, {5, 0}, {5, 7}, {5, 14}}},
        {"2", OasBytes{}.u(2).u(1).u(10).bytes(), {{0, 0}, {10, 0}, {20, 0}}},
        {"3", OasBytes{}.u(3).u(1).u(10).bytes(), {{0, 0}, {0, 10}, {0, 20}}},
        {"4", OasBytes{}.u(4).u(1).u(3).u(4).bytes(), {{0, 0}, {3, 0}, {7, 0}}},
        {"5", OasBytes{}.u(5).u(0).u(5).u(2).bytes(), {{0, 0}, {10, 0}}},
        {"6", OasBytes{}.u(6).u(0).u(9).bytes(), {{0, 0}, {0, 9}}},
        {"7", OasBytes{}.u(7).u(1).u(5).u(1).u(2).bytes(), {{0, 0}, {0, 5}, {0, 15}}},
        {"8", OasBytes{}.u(8).u(0).u(0).raw(hex("10 12 ")).bytes(), {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
        {"9", OasBytes{}.u(9).u(0).raw(hex("38 ")).bytes(), {{0, 0}, {3, 3}}},
        {"10", OasBytes{}.u(10).u(0).raw(hex("0d 08 ")).bytes(), {{0, 0}, {3, 4}}},
        {"11", OasBytes{}.u(11).u(1).u(2).raw(hex("18 24 ")).bytes(), {{0, 0}, {2, 2}, {-2, 2}}},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        ErrorHandler error;
        // The repetition, then a second square reusing it (type 0).
        ASSERT_TRUE(record(square(c.bytes) + square(OasBytes{}.u(0).bytes()), sink, error)) << c.name << error.message;
        // The second square names repetition type 0 and must yield the same copies again, so the
        // total is twice the list.
        ASSERT_EQ(sink.shapes.size(), 2 * c.origins.size()) << c.name;
        for (std::size_t i = 0; i < sink.shapes.size(); i++)
            EXPECT_EQ(sink.shapes[i][0], c.origins[i % c.origins.size()]) << c.name << " copy " << i;
    }
}

namespace {

// Polygons with g-delta point lists and rectangles on `layer`, from a seeded generator.
std::string cell_body(std::mt19937_64& rng, uint64_t layer) {
    // 100 rectangles and 200 polygons. Every record spells out its layer, size or points and
    // position, so a body does not depend on modal values left by the body before it.
    OasBytes o;
    for (int i = 0; i < 300; i++) {
        if (i % 3 == 0) {
            o.u(20).b(0x7B).u(layer).u(0).u(1 + rng() % 500).u(1 + rng() % 500).s(int64_t(rng() % 100000)).s(-int64_t(rng() % 100000));
            continue;
        }
        // Between 3 and 62 deltas, which with the starting point give at least four vertices.
        const uint64_t n = 3 + rng() % 60;
        o.u(21).b(0x3B).u(layer).u(0).u(4).u(n);
        for (uint64_t k = 0; k < n; k++) {
            ErrorHandler error;
            o.out.write_gdelta({OasWide(int64_t(rng() % 3000) - 1500), OasWide(int64_t(rng() % 3000) - 1500)}, error);
        }
        o.s(int64_t(rng() % 100000)).s(int64_t(rng() % 100000));
    }
    return o.bytes();
}

// A raw DEFLATE payload of `records`.
std::string deflated(const std::string& records) {
    OasBytes o;
    o.cblock(records);
    // Lets the helper build a whole CBLOCK and cuts off its head. Four integers come before the
    // payload: the record ID, the compression type and the two byte counts.
    std::string bytes = o.bytes();
    OasMemoryInput in(bytes);
    ErrorHandler error;
    uint64_t v;
    for (int i = 0; i < 4; i++) oas_read_unsigned(in, v, error, "test");
    return bytes.substr(std::size_t(in.position()));
}

}  // namespace

TEST(OasReader, CblocksInflatedAhead) {
    // Cells of CBLOCKs behind CELL records by name and by reference and behind PAD records (several
    // inflated while the ones before them are read) give the events of the same records unpacked; a fault
    // in a CBLOCK inflated ahead, the next one or one further on, is reported as when it is read in turn.
    std::mt19937_64 rng(3);
    std::vector<std::string> bodies;
    // The bodies draw from one generator in turn, so they differ from each other but are the same
    // in each run. The layer k + 1 tells them apart.
    for (uint64_t k = 0; k < 4; k++) bodies.push_back(cell_body(rng, k + 1));
    const auto file = [&](bool packed, const std::string& replaced, std::size_t which, std::size_t& replaced_at,
                          int scheme) {
        OasBytes o;
        o.start().u(14).str("A");
        const auto add = [&](std::size_t k) {
            if (packed && k == which) {
                // Notes where the replaced block starts, because the expected message names that
                // offset and it depends on the size of the blocks before it.
                replaced_at = o.out.bytes.size();
                o.raw(replaced);
            } else if (packed) {
                o.cblock(bodies[k]);
            } else {
                o.raw(bodies[k]);
            }
        };
        add(0);
        // Two PAD records separate the first two blocks, so that looking ahead for the next block
        // has to pass over them.
        o.u(0).u(0);
        add(1);
        o.u(14).str("B");
        add(2);
        // This cell is opened by number, and its name C is given only in the last record before
        // END.
        o.u(13).u(0);
        add(3);
        o.u(3).str("C");
        return o.end(scheme).bytes();
    };
    const auto events = [](const std::string& bytes, RecordingSink& sink, ErrorHandler& error) {
        MemoryInputStream input(bytes);
        std::shared_ptr<Properties> library;
        return read_oas_library(input, "f.oas", library, sink, error);
    };
    std::size_t at = 0;
    RecordingSink plain_sink;
    ErrorHandler plain_error;
    ASSERT_TRUE(events(file(false, "", 0, at, 0), plain_sink, plain_error)) << plain_error.message;
    // Four bodies of 300 elements, none of them repeated.
    ASSERT_EQ(plain_sink.shapes.size(), 1200u);
    struct Case {
        std::string name;
        // A plain function pointer is enough because the builders capture nothing. Each gets the
        // valid payload and its true uncompressed size and spoils at most one of the fields around
        // it.
        std::string (*block)(const std::string& packed, uint64_t size);
        std::string message;
    };
    const std::vector<Case> cases = {
        {"whole", [](const std::string& packed, uint64_t size) {
             return OasBytes{}.u(34).u(0).u(size).u(packed.size()).raw(packed).bytes();
         }, ""},
        {"invalid stream", [](const std::string& packed, uint64_t size) {
             // The first byte becomes 07, whose low three bits mark a final block of the reserved
             // type 3, which DEFLATE does not allow.
             return OasBytes{}.u(34).u(0).u(size).u(packed.size()).raw("\x07" + packed.substr(1)).bytes();
         }, "invalid raw DEFLATE stream"},
        {"short count", [](const std::string& packed, uint64_t size) {
             return OasBytes{}.u(34).u(0).u(size + 1).u(packed.size()).raw(packed).bytes();
         }, "decompressed byte count does not match the declared count"},
        {"long count", [](const std::string& packed, uint64_t size) {
             return OasBytes{}.u(34).u(0).u(size - 1).u(packed.size()).raw(packed).bytes();
         }, "decompressed byte count exceeds the declared count"},
        {"extra payload", [](const std::string& packed, uint64_t size) {
             // Here the count matches the bytes in the file, so the next record would be found
             // correctly. The three bytes left over after the end of the stream are the fault.
             return OasBytes{}.u(34).u(0).u(size).u(packed.size() + 3).raw(packed + "abc").bytes();
         }, "raw DEFLATE stream has extra compressed payload"},
    };
    // Both validation schemes: the signatures fold in the bytes read ahead once, in file order.
    for (const std::size_t which : {1, 3}) {
        const std::string packed = deflated(bodies[which]);
        for (const int scheme : {1, 2}) {
            for (const Case& c : cases) {
                RecordingSink sink;
                ErrorHandler error;
                const bool ok = events(file(true, c.block(packed, bodies[which].size()), which, at, scheme), sink,
                                       error);
                if (c.message.empty()) {
                    ASSERT_TRUE(ok) << error.message;
                    // The order counts as well: blocks inflated early must still deliver their
                    // shapes in file order.
                    EXPECT_EQ(sink.shapes, plain_sink.shapes);
                    EXPECT_EQ(sink.rectangles, plain_sink.rectangles);
                } else {
                    EXPECT_FALSE(ok) << c.name;
                    // The position is that of the faulty block itself, not of the block being read
                    // when it was inflated.
                    EXPECT_EQ(error.message,
                              "f.oas: CBLOCK record 34 at byte " + std::to_string(at) + ": " + c.message)
                        << c.name << " block " << which << " scheme " << scheme;
                }
            }
        }
    }
}

TEST(OasReader, TrapezoidsPathsAndPlacements) {
    struct Shape {
        std::string name;
        std::string body;
        std::vector<IntPoint> points;
        bool rectangle;
    };
    // A width or height of 0 leaves out both the value and its bit in the info byte. Types fixed
    // by one size, such as 16 or 25, refuse the other one.
    const auto ctrapezoid = [](int type, uint64_t w, uint64_t h) {
        OasBytes o;
        o.u(26).b(uint8_t(0x80 | (w ? 0x40 : 0) | (h ? 0x20 : 0) | 0x03)).u(1).u(0).u(uint64_t(type));
        if (w) o.u(w);
        if (h) o.u(h);
        return o.bytes();
    };
    // The slanted sides of the ctrapezoids run at 45 degrees, so one size often sets the other.
    // Type 0 with 10 by 4 ends at 10 - 4 = 6 on top, type 20 with height 3 has a base of 6, and
    // type 23 with width 2 is 4 high. Type 25 is a square and must be marked as a rectangle.
    const std::vector<Shape> shapes = {
        {"trapezoid a>0 b<0", OasBytes{}.u(23).b(0x63).u(1).u(0).u(10).u(4).s(2).s(-3).bytes(),
         {{0, 0}, {10, 0}, {7, 4}, {2, 4}}, false},
        {"vertical trapezoid", OasBytes{}.u(23).b(0xE3).u(1).u(0).u(4).u(10).s(-2).s(3).bytes(),
         {{0, 0}, {4, 2}, {4, 7}, {0, 10}}, false},
        {"ctrapezoid 0", ctrapezoid(0, 10, 4), {{0, 0}, {10, 0}, {6, 4}, {0, 4}}, false},
        {"ctrapezoid 5", ctrapezoid(5, 10, 4), {{4, 0}, {6, 0}, {10, 4}, {0, 4}}, false},
        {"ctrapezoid 13", ctrapezoid(13, 3, 10), {{0, 3}, {3, 0}, {3, 10}, {0, 7}}, false},
        {"ctrapezoid 16", ctrapezoid(16, 5, 0), {{0, 0}, {5, 0}, {0, 5}}, false},
        {"ctrapezoid 20", ctrapezoid(20, 0, 3), {{0, 0}, {6, 0}, {3, 3}}, false},
        {"ctrapezoid 23", ctrapezoid(23, 2, 0), {{2, 0}, {2, 4}, {0, 2}}, false},
        {"ctrapezoid 25", ctrapezoid(25, 7, 0), {{0, 0}, {7, 0}, {7, 7}, {0, 7}}, true},
    };
    for (const Shape& shape : shapes) {
        RecordingSink sink;
        ErrorHandler error;
        ASSERT_TRUE(record(shape.body, sink, error)) << shape.name << ": " << error.message;
        ASSERT_EQ(sink.shapes.size(), 1u) << shape.name;
        EXPECT_EQ(sink.shapes[0], shape.points) << shape.name;
        EXPECT_EQ(bool(sink.rectangles[0]), shape.rectangle) << shape.name;
    }
    // Extension schemes 9, 10, 5 and 15 (explicit -3 and 4) on a half-width of 5.
    RecordingSink sink;
    ErrorHandler error;
    OasBytes paths;
    // This path gives the width, scheme, points and layer. The ones after it set only the
    // extension scheme and reuse the rest.
    paths.u(22).b(0xE3).u(1).u(0).u(5).u(9).raw(hex("04 01 80 01 "));
    for (const uint64_t scheme : {10u, 5u}) paths.u(22).b(0x80).u(scheme);
    paths.u(22).b(0x80).u(15).s(-3).s(4);
    ASSERT_TRUE(record(paths.bytes(), sink, error)) << error.message;
    // The half-width 5 is passed on as the width 10. The scheme has two bits for each end, the
    // start in the upper pair: 01 is flush, 10 the half-width and 11 an explicit value. Scheme 9
    // is 1001 in binary, so the start extends by 5 and the end by 0.
    const std::vector<std::vector<int64_t>> expected = {{10, 4, 5, 0}, {10, 2, 5, 5}, {10, 0, 0, 0}, {10, 4, -3, 4}};
    EXPECT_EQ(sink.paths, expected);
    // Placements: AA bits, reflection, magnification and angle reals; the cell kept from the previous one.
    RecordingSink places;
    OasBytes p;
    // The first placement turns by 270 degrees with reflection, the second by 90 degrees with
    // neither a name nor reflection. The third gives the magnification as the ratio 3/2 and the
    // angle as the integer 45, and the last has only the reflection bit.
    p.u(17).b(0x87).str("B").u(17).b(0x02).u(18).b(0x06).u(4).u(3).u(2).u(0).u(45).u(18).b(0x01);
    ASSERT_TRUE(record(p.bytes(), places, error)) << error.message;
    ASSERT_EQ(places.placements.size(), 4u);
    EXPECT_EQ(places.placements[0].rotation, 270.0);
    EXPECT_TRUE(places.placements[0].x_reflection);
    EXPECT_EQ(places.placements[1].rotation, 90.0);
    EXPECT_EQ(places.placements[1].name, "B");
    EXPECT_EQ(places.placements[2].magnification, 1.5);
    EXPECT_EQ(places.placements[2].rotation, 45.0);
    // Unlike the cell name, the magnification is not carried over: after 1.5 a record that leaves
    // it out is back at 1.
    EXPECT_EQ(places.placements[3].magnification, 1.0);
    EXPECT_EQ(places.placements[3].record_kind, OasisPlacement);
}

TEST(OasReader, PropertyAttachmentAndNameWarnings) {
    OasBytes o;
    o.start().u(28).b(0x14).str("s").u(8).u(1);                             // START
    o.u(3).str("A").u(28).b(0x14).str("n").u(8).u(2);                       // CELLNAME
    o.u(5).str("t").u(28).b(0x14).str("x").u(8).u(3);                       // TEXTSTRING: dropped with a warning
    o.u(30).u(7).str("ext").u(11).str("L").u(0).u(0);                       // XNAME and LAYERNAME
    o.u(13).u(0).u(28).b(0x14).str("c").u(8).u(4);                         // CELL
    o.u(20).b(0x7B).u(1).u(0).u(1).u(1).s(0).s(0);
    // The upper half of 0x24 announces two values. The signed one is stored as 3, which is
    // magnitude 1 with the sign bit set, so it reads as -1.
    o.u(28).b(0x24).str("v").u(8).u(5).u(9).u(3);                           // two values: one list
    // A PAD between the element and its property must not break the link, so the repeated property
    // still goes to the rectangle.
    o.u(0).u(29);                                                           // PAD, then repeat: [5, -1] again
    o.u(28).b(0x08);                                                        // V: last name and values again
    o.end();
    const Loaded loaded = load(o.bytes());
    ASSERT_LT(loaded.error.level, 2) << loaded.error.message;
    EXPECT_EQ(std::get<int64_t>(loaded.library->entries.at("s").at(0)), 1);
    const auto a = loaded["A"];
    ASSERT_TRUE(a && a->properties);
    // A property on the name of a cell and one on its CELL record both land on the same component.
    EXPECT_EQ(std::get<int64_t>(a->properties->entries.at("n").at(0)), 2);
    EXPECT_EQ(std::get<int64_t>(a->properties->entries.at("c").at(0)), 4);
    const auto& values = a->structures.at({1, 0}).at(0)->properties->entries.at("v");
    // One property written out and two that reuse it add three entries under one name, each a list
    // of both values rather than loose numbers.
    ASSERT_EQ(values.size(), 3u);
    const std::vector<PropertyScalar> list = {int64_t(5), int64_t(-1)};
    for (const PropertyValue& v : values) EXPECT_EQ(std::get<std::vector<PropertyScalar>>(v), list);
    for (const char* warning : {"LAYERNAME metadata was ignored", "XNAME metadata was ignored",
                                "unsupported name-table property metadata was ignored"})
        EXPECT_NE(loaded.error.message.find(warning), std::string::npos) << warning;
}
