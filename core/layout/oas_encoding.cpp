/*
 * Encodes and decodes the basic fields of OASIS streams: variable-length integers, deltas,
 * strings, reals and point lists, along with the running validation signature. Readers draw on an
 * OasInput whose buffer is refilled on demand. Point lists have two decoders that share their
 * state: the raw functions work directly on buffered bytes, and the checked readers take over near
 * the end of the buffer or for long integers. Writers append to an OasBuffer. Reading and writing
 * depend on one common numbering of the eight directions.
 */
#include "layout/oas_encoding.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumo::layout {

namespace {

constexpr OasWide INT64_LOW = std::numeric_limits<int64_t>::min();
constexpr OasWide INT64_HIGH = std::numeric_limits<int64_t>::max();
// With the origin this makes 16777216 points, the bound the point-list writers apply.
constexpr uint64_t MAX_POINT_DELTAS = 16777215;

bool fail_at(ErrorHandler& error, const char* what, uint64_t position, const char* message) {
    // An error already set is kept, so the first cause survives when callers further up fail as
    // well. The constant false lets a caller report and return in one statement.
    if (error.ok()) error.set_error_at_byte(what, position, message);
    return false;
}

// A label with a suffix, made only when a message needs it.
struct Label {
    // Borrowed pointers: a Label must not outlast the strings it was made from.
    const char* what;
    const char* suffix;
    std::string text() const { return std::string(what) + suffix; }
};

// The low k bits of the first byte are info and the 7 - k bits above them start the value. Further
// bytes add 7 bits apiece, lowest group first, and a set top bit says that another byte follows.
// With k = 1 the bytes 0x83 0x01 give info 1 and value 1 + (1 << 6) = 65.
bool read_unsigned_impl(OasInput& in, int k, uint8_t& info, uint64_t& value, ErrorHandler& error, const Label& label) {
    const uint64_t start = in.position();
    uint8_t b;
    bool got;
    if (!in.next(b, got, error)) return false;
    if (!got) return fail_at(error, label.text().c_str(), start, "truncated input");
    info = uint8_t(b & ((1u << k) - 1));
    value = uint64_t(b & 0x7F) >> k;
    int shift = 7 - k;
    int count = 1;
    while (b & 0x80) {
        // Groups of zero bits are accepted as padding even past 64 bits, so the overflow test does
        // not limit the length; this bound does.
        if (count == 1024) return fail_at(error, label.text().c_str(), start, "integer encoding exceeds configured bound");
        const uint64_t at = in.position();
        if (!in.next(b, got, error)) return false;
        if (!got) return fail_at(error, label.text().c_str(), at, "truncated input");
        count++;
        const uint64_t group = b & 0x7F;
        if (group != 0) {
            // With k = 0 the tenth byte has shift 63 and one bit of room: a group of 1 fits, a
            // group of 2 overflows. Testing shift >= 64 first keeps the shift counts in range.
            if (shift >= 64 || (shift > 57 && (group >> (64 - shift)) != 0))
                return fail_at(error, label.text().c_str(), start, "integer overflow");
            value |= group << shift;
        }
        shift += 7;
    }
    return true;
}

bool add_delta(const IntPoint& point, const OasDelta& delta, IntPoint& result, ErrorHandler& error, uint64_t position) {
    // Summed in OasWide so that leaving the int64 range shows in a comparison instead of wrapping.
    // result may be the same object as point, since it is assigned after both sums are made.
    const OasWide x = OasWide(point.x) + delta.x, y = OasWide(point.y) + delta.y;
    if (x < INT64_LOW || x > INT64_HIGH || y < INT64_LOW || y > INT64_HIGH)
        return fail_at(error, "OASIS point list", position, "coordinate overflow");
    result = {int64_t(x), int64_t(y)};
    return true;
}

OasWide wide_abs(OasWide v) { return v < 0 ? -v : v; }

}  // namespace

// Continues from the stored signature, so a stream can be fed in pieces. Schemes other than 1 and
// 2 leave the signature unchanged.
void update_validation(OasValidation& validation, const uint8_t* bytes, std::size_t count) {
    if (validation.scheme == 1) {
        uLong crc = validation.signature;
        while (count > 0) {
            // zlib takes the length as uInt, so a larger count is passed in several parts.
            const std::size_t m = std::min<std::size_t>(count, 0xFFFFFFFFu);
            crc = crc32(crc, bytes, uInt(m));
            bytes += m;
            count -= m;
        }
        validation.signature = uint32_t(crc);
    } else if (validation.scheme == 2) {
        uint32_t sum = validation.signature;
        std::size_t i = 0;
#if defined(__SSE2__)
        // Sums of absolute differences against zero: eight bytes summed per 64-bit lane.
        __m128i lanes = _mm_setzero_si128();
        // A step adds at most 8 * 255 = 2040 to a lane, far from filling 64 bits. Cutting the
        // total to 32 bits afterwards agrees with the byte loop, which counts modulo 2^32.
        for (; i + 16 <= count; i += 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            lanes = _mm_add_epi64(lanes, _mm_sad_epu8(chunk, _mm_setzero_si128()));
        }
        uint64_t halves[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), lanes);
        sum += uint32_t(halves[0] + halves[1]);
#endif
        // Takes the up to 15 bytes the vector loop leaves, or the whole input without SSE2.
        for (; i < count; i++) sum += bytes[i];
        validation.signature = sum;
    }
}

// ---- input ----

bool OasInput::slow_byte(uint8_t& value, ErrorHandler& error, const char* what) {
    const uint64_t at = position();
    if (!fill(error)) return false;
    // A refill that succeeds but leaves the buffer empty means the input has ended. That is an
    // error here, whereas slow_next reports it through `got`.
    if (next_ < end_) {
        value = *next_++;
        return true;
    }
    return fail_at(error, what, at, "truncated input");
}

bool OasInput::slow_next(uint8_t& value, bool& got, ErrorHandler& error) {
    // At the end of the input the result is true with got false, so the caller can choose its own
    // message; false stands for a failed refill.
    got = false;
    if (!fill(error)) return false;
    if (next_ < end_) {
        value = *next_++;
        got = true;
    }
    return true;
}

bool OasInput::read_exact(uint8_t* out, std::size_t n, ErrorHandler& error, const char* what) {
    const uint64_t start = position();
    // The request may span several refills, so it is copied in pieces no larger than what is
    // buffered. Truncation is reported at the start of the field.
    while (n > 0) {
        if (next_ == end_) {
            if (!fill(error)) return false;
            if (next_ == end_) return fail_at(error, what, start, "truncated input");
        }
        const std::size_t m = std::min<std::size_t>(n, std::size_t(end_ - next_));
        std::memcpy(out, next_, m);
        next_ += m;
        out += m;
        n -= m;
    }
    return true;
}

bool OasInput::append(std::string& out, uint64_t n, ErrorHandler& error, const char* what) {
    const uint64_t start = position();
    while (n > 0) {
        if (next_ == end_) {
            if (!fill(error)) return false;
            if (next_ == end_) return fail_at(error, what, start, "truncated input");
        }
        // The string grows with the bytes that arrive, so a large declared length costs no memory
        // up front. On failure the part read so far stays in out.
        const std::size_t m = std::size_t(std::min<uint64_t>(n, uint64_t(end_ - next_)));
        out.append(reinterpret_cast<const char*>(next_), m);
        next_ += m;
        n -= m;
    }
    return true;
}

bool OasInput::at_end(bool& end, ErrorHandler& error) {
    // An empty buffer alone does not mean the end, so a refill is tried first. No byte is
    // consumed.
    if (next_ == end_ && !fill(error)) return false;
    end = next_ == end_;
    return true;
}

// ---- reading ----

bool oas_read_unsigned(OasInput& in, int k, uint8_t& info, uint64_t& value, ErrorHandler& error, const char* what) {
    if (in.fast_unsigned(k, info, value)) return true;
    return read_unsigned_impl(in, k, info, value, error, Label{what, ""});
}

bool oas_read_signed_slow(OasInput& in, int64_t& value, ErrorHandler& error, const char* what) {
    const uint64_t start = in.position();
    uint8_t info;
    uint64_t magnitude;
    if (!oas_read_unsigned(in, 1, info, magnitude, error, what)) return false;
    if (info) {
        // A negative value may reach 2^63: 0 - 2^63 in unsigned arithmetic is the bit pattern of
        // the smallest int64. The positive limit is one lower.
        if (magnitude > (uint64_t(1) << 63)) return fail_at(error, what, start, "negative value exceeds int64 range");
        value = int64_t(uint64_t(0) - magnitude);
    } else {
        if (magnitude > uint64_t(INT64_HIGH)) return fail_at(error, what, start, "positive value exceeds int64 range");
        value = int64_t(magnitude);
    }
    return true;
}

bool oas_read_bytes(OasInput& in, std::string& out, uint64_t bound, ErrorHandler& error, const char* what) {
    const uint64_t start = in.position();
    uint64_t length;
    uint8_t info;
    if (!read_unsigned_impl(in, 0, info, length, error, Label{what, " length"})) return false;
    // Tested before out is touched, so a rejected length leaves the string as it was.
    if (length > bound) {
        if (error.ok()) error.set_error_at_byte(std::string(what) + " length", start, "length exceeds configured bound");
        return false;
    }
    out.clear();
    return in.append(out, length, error, what);
}

bool oas_read_1delta(OasInput& in, int64_t& value, ErrorHandler& error) {
    return oas_read_signed(in, value, error, "OASIS 1-delta");
}

OasDelta direction_delta(int direction, uint64_t magnitude) {
    // Directions 0 to 3 are right, up, left and down; 4 to 7 are the diagonals, counterclockwise
    // from up-right. On a diagonal the magnitude is the distance along each axis, not the length:
    // direction 5 with magnitude 3 gives (-3, 3).
    const OasWide m = magnitude;
    switch (direction & 7) {
        case 0: return {m, 0};
        case 1: return {0, m};
        case 2: return {-m, 0};
        case 3: return {0, -m};
        case 4: return {m, m};
        case 5: return {-m, m};
        case 6: return {-m, -m};
        default: return {m, -m};
    }
}

bool oas_read_2delta(OasInput& in, OasDelta& delta, ErrorHandler& error) {
    uint8_t info;
    uint64_t m;
    // Two info bits limit the direction to 0 to 3, the axes.
    if (!oas_read_unsigned(in, 2, info, m, error, "OASIS 2-delta")) return false;
    delta = direction_delta(info, m);
    return true;
}

bool oas_read_3delta(OasInput& in, OasDelta& delta, ErrorHandler& error) {
    uint8_t info;
    uint64_t m;
    // Three info bits reach the diagonals as well.
    if (!oas_read_unsigned(in, 3, info, m, error, "OASIS 3-delta")) return false;
    delta = direction_delta(info, m);
    return true;
}

bool oas_read_gdelta_slow(OasInput& in, OasDelta& delta, ErrorHandler& error) {
    const uint64_t start = in.position();
    bool end;
    // Asking for the end refills an empty buffer, so the byte read below comes from the buffer and
    // can be given back.
    if (!in.at_end(end, error)) return false;
    if (end) return fail_at(error, "OASIS general delta", start, "truncated input");
    uint8_t info;
    uint64_t m;
    // The first byte is looked at again by the integer read below.
    uint8_t first;
    if (!in.byte(first, error, "OASIS general delta")) return false;
    // Step back: the byte is in the buffer (just consumed from it).
    in.unread_one();
    // Bit 0 selects the form. Clear, bits 1 to 3 are the direction and a single magnitude follows.
    // Set, bit 1 is the sign of x, and a second integer holds y with its sign in bit 0.
    if ((first & 1) == 0) {
        if (!oas_read_unsigned(in, 4, info, m, error, "OASIS general delta")) return false;
        delta = direction_delta(info >> 1, m);
        return true;
    }
    if (!oas_read_unsigned(in, 2, info, m, error, "OASIS general delta x")) return false;
    // info still contains the form bit, so the sign is tested with the mask 2.
    delta.x = (info & 2) ? -OasWide(m) : OasWide(m);
    if (!oas_read_unsigned(in, 1, info, m, error, "OASIS general delta y")) return false;
    delta.y = info ? -OasWide(m) : OasWide(m);
    return true;
}

bool ieee_to_rational(uint64_t bits, int exponent_bits, int fraction_bits, ExactRational& value, ErrorHandler& error,
                      uint64_t position) {
    const uint64_t exponent_mask = (uint64_t(1) << exponent_bits) - 1;
    const uint64_t e = (bits >> fraction_bits) & exponent_mask;
    const uint64_t f = bits & ((uint64_t(1) << fraction_bits) - 1);
    const bool negative = (bits >> (exponent_bits + fraction_bits)) & 1;
    const int64_t bias = (int64_t(1) << (exponent_bits - 1)) - 1;
    // An exponent field of all ones marks infinities and NaN, which have no rational value.
    if (e == exponent_mask) return fail_at(error, "OASIS real", position, "nonfinite IEEE value");
    // Zero of either sign returns here. The loop that strips factors of two depends on it, as it
    // would not end with a zero mantissa.
    if (e == 0 && f == 0) {
        value = ExactRational{};
        return true;
    }
    uint64_t mantissa;
    int64_t power;
    if (e != 0) {
        mantissa = (uint64_t(1) << fraction_bits) + f;
        // The mantissa is taken as an integer, so the fraction width is subtracted along with the
        // bias. Single-precision 0.75 has e = 126 and mantissa 3 * 2^22, hence power 126 - 23 -
        // 127 = -24.
        power = int64_t(e) - fraction_bits - bias;
    } else {
        mantissa = f;
        // Subnormals have no implied leading bit and use the same power as exponent field 1.
        power = 1 - fraction_bits - bias;
    }
    // Stripping factors of two brings the fraction to lowest terms: 3 * 2^22 with power -24
    // becomes 3 with power -2, which is 3/4.
    while ((mantissa & 1) == 0) {
        mantissa >>= 1;
        power++;
    }
    BigInt numerator = mantissa;
    BigInt denominator = 1;
    if (power >= 0)
        numerator <<= unsigned(power);
    else
        denominator <<= unsigned(-power);
    if (negative) numerator = -numerator;
    value.numerator = std::move(numerator);
    value.denominator = std::move(denominator);
    return true;
}

bool rational_to_ieee(const ExactRational& value, int exponent_bits, int fraction_bits, uint64_t& bits,
                      ErrorHandler& error, uint64_t position) {
    const int64_t bias = (int64_t(1) << (exponent_bits - 1)) - 1;
    if (value.denominator <= 0) return fail_at(error, "OASIS real", position, "invalid rational denominator");
    if (value.numerator == 0) {
        bits = 0;
        return true;
    }
    const BigInt& d = value.denominator;
    const int64_t D = int64_t(boost::multiprecision::msb(d));
    // A denominator must be a power of two. For 1/10 the top bit gives D = 3, and 8 differs from
    // 10. Fractions have to come in lowest terms, since 5/10 is refused the same way.
    if (d != (BigInt(1) << unsigned(D)))
        return fail_at(error, "OASIS real", position, "value is not exactly representable as IEEE");
    const bool negative = value.numerator < 0;
    const BigInt magnitude = boost::multiprecision::abs(value.numerator);
    const int64_t M = int64_t(boost::multiprecision::msb(magnitude));
    // The exponent of the leading bit: 3/4 has M = 1 and D = 2, so x = -1 and the value lies
    // between 0.5 and 1.
    const int64_t x = M - D;
    if (x > bias) return fail_at(error, "OASIS real", position, "IEEE overflow");
    uint64_t exponent_field, fraction;
    // Scales the magnitude by 2^s. A right shift is accepted when the bits it drops are zero, so
    // nothing gets rounded.
    const auto shifted = [&](int64_t s, BigInt& out) {
        if (s >= 0) {
            out = magnitude << unsigned(s);
            return true;
        }
        const BigInt unit = BigInt(1) << unsigned(-s);
        if (magnitude % unit != 0) return false;
        out = magnitude >> unsigned(-s);
        return true;
    };
    BigInt significand;
    // Below the smallest normal exponent the field is 0 and the value is counted in units of 2^(1
    // - bias - fraction_bits). The bound on x keeps the significand under 2^fraction_bits, so it
    // fits the fraction field.
    if (x < 1 - bias) {
        if (!shifted(bias + fraction_bits - 1 - D, significand))
            return fail_at(error, "OASIS real", position, "value is not exactly representable as IEEE");
        exponent_field = 0;
        fraction = significand.convert_to<uint64_t>();
    } else {
        // Moves the leading bit to position fraction_bits, where it is implied and then
        // subtracted. For 3/4 in single precision the shift is 22, the field -1 + 127 = 126 and
        // the fraction 0x400000.
        if (!shifted(fraction_bits - M, significand))
            return fail_at(error, "OASIS real", position, "value is not exactly representable as IEEE");
        exponent_field = uint64_t(x + bias);
        fraction = (significand - (BigInt(1) << unsigned(fraction_bits))).convert_to<uint64_t>();
    }
    bits = (exponent_field << fraction_bits) | fraction;
    if (negative) bits |= uint64_t(1) << (exponent_bits + fraction_bits);
    return true;
}

bool oas_read_real(OasInput& in, ExactRational& value, ErrorHandler& error) {
    const uint64_t start = in.position();
    uint64_t type;
    if (!oas_read_unsigned(in, type, error, "OASIS real type")) return false;
    if (type >= 8) return fail_at(error, "OASIS real", start, "invalid real type");
    // The defaults stand for the part a type leaves out: denominator 1 for integers, numerator 1
    // for reciprocals.
    uint64_t n = 1, d = 1;
    switch (type) {
        case 0:
        case 1:
            if (!oas_read_unsigned(in, n, error, "OASIS integer real")) return false;
            break;
        case 2:
        case 3:
            if (!oas_read_unsigned(in, d, error, "OASIS reciprocal real")) return false;
            if (d == 0) return fail_at(error, "OASIS real", start, "zero reciprocal denominator");
            break;
        case 4:
        case 5:
            if (!oas_read_unsigned(in, n, error, "OASIS ratio numerator") ||
                !oas_read_unsigned(in, d, error, "OASIS ratio denominator"))
                return false;
            if (d == 0) return fail_at(error, "OASIS real", start, "zero ratio denominator");
            break;
        case 6: {
            uint8_t b[4];
            if (!in.read_exact(b, 4, error, "OASIS float real")) return false;
            // The lowest byte comes first; assembling by shifts makes the result independent of
            // the host's byte order.
            const uint64_t bits = uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24;
            return ieee_to_rational(bits, 8, 23, value, error, start);
        }
        default: {
            uint8_t b[8];
            if (!in.read_exact(b, 8, error, "OASIS double real")) return false;
            uint64_t bits = 0;
            for (int i = 7; i >= 0; i--) bits = (bits << 8) | b[i];
            return ieee_to_rational(bits, 11, 52, value, error, start);
        }
    }
    BigInt numerator = n;
    // Among types 0 to 5 the odd ones are the negative forms; types 6 and 7 carry their own sign
    // and have returned already.
    if (type & 1) numerator = -numerator;
    return make_rational(numerator, BigInt(d), value, error, "OASIS real");
}

namespace {

// Fields decoded straight from buffered bytes: the caller has checked that at least RAW_DELTA_BYTES
// bytes are readable. Each returns nullptr (nothing consumed) for an integer longer than 9 bytes, which
// the checked readers handle.
constexpr std::ptrdiff_t RAW_DELTA_BYTES = 20;

// Needs no overflow test, since nine groups carry at most 63 bits. If the ninth byte still
// announces another, the result is nullptr and the caller's position is unmoved.
[[gnu::noinline]] const uint8_t* raw_unsigned(const uint8_t* p, int k, uint8_t& info, uint64_t& value) {
    uint8_t b = p[0];
    info = uint8_t(b & ((1u << k) - 1));
    uint64_t v = uint64_t(b & 0x7F) >> k;
    if (!(b & 0x80)) {
        value = v;
        return p + 1;
    }
    int shift = 7 - k;
    for (int i = 1; i < 9; i++) {
        b = p[i];
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            value = v;
            return p + i + 1;
        }
        shift += 7;
    }
    return nullptr;
}

// An integer of one or two bytes from the low bytes of `w`, without branches; false for a longer one.
[[gnu::always_inline]] inline bool small_unsigned(uint64_t w, int k, uint8_t& info, uint64_t& value, unsigned& length) {
    // c0 and c1 are the continuation bits of the first two bytes. 0 - c0 is a mask of all ones or
    // all zeros, which removes the second byte when it belongs to the next field.
    const uint64_t c0 = (w >> 7) & 1, c1 = (w >> 15) & 1;
    info = uint8_t(w & ((1u << k) - 1));
    value = ((w & 0x7F) >> k) | ((((w >> 8) & 0x7F) << (7 - k)) & (uint64_t(0) - c0));
    length = unsigned(1 + c0);
    // False when both bytes announce a continuation; value and length are then incomplete and must
    // not be used.
    return (c0 & c1) == 0;
}

[[gnu::always_inline]] inline uint64_t load_word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;  // little-endian hosts only (asserted below)
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte-order dependent decoding");

// Same numbering as direction_delta and octant; they have to change together.
constexpr int8_t DIRECTION_X[8] = {1, 0, -1, 0, 1, -1, -1, 1};
constexpr int8_t DIRECTION_Y[8] = {0, 1, 0, -1, 1, 1, -1, -1};

// Magnitudes of at most 9 bytes are below 2^63, so the deltas are exact in 64 bits.
template <int K>
[[gnu::always_inline]] inline const uint8_t* raw_direction(const uint8_t* p, int64_t& dx, int64_t& dy) {
    uint8_t info;
    uint64_t m;
    unsigned length;
    // load_word reads 8 bytes however short the field is, which the RAW_DELTA_BYTES check of the
    // caller covers.
    if (small_unsigned(load_word(p), K, info, m, length)) {
        p += length;
    } else {
        p = raw_unsigned(p, K, info, m);
        if (!p) return nullptr;
    }
    const int64_t v = int64_t(m);
    // With K == 4 the lowest info bit is the form bit of a general delta and is shifted out;
    // otherwise info is the direction itself.
    const int d = (K == 4 ? info >> 1 : info) & 7;
    dx = DIRECTION_X[d] * v;
    dy = DIRECTION_Y[d] * v;
    return p;
}

[[gnu::always_inline]] inline const uint8_t* raw_gdelta(const uint8_t* p, int64_t& dx, int64_t& dy) {
    const uint64_t w = load_word(p);
    if ((w & 1) == 0) return raw_direction<4>(p, dx, dy);
    uint8_t ix, iy;
    uint64_t mx, my;
    unsigned lx, ly;
    // Shifting w by the length of x brings y to the low end. Two short integers take at most 4
    // bytes, so the 8 loaded ones hold both.
    if (small_unsigned(w, 2, ix, mx, lx) && small_unsigned(w >> (8 * lx), 1, iy, my, ly)) {
        dx = (ix & 2) ? -int64_t(mx) : int64_t(mx);
        dy = iy ? -int64_t(my) : int64_t(my);
        return p + lx + ly;
    }
    // Decodes again from p, because the short form may have succeeded for x and failed for y.
    const uint8_t* q = raw_unsigned(p, 2, ix, mx);
    if (!q) return nullptr;
    q = raw_unsigned(q, 1, iy, my);
    if (!q) return nullptr;
    dx = (ix & 2) ? -int64_t(mx) : int64_t(mx);
    dy = iy ? -int64_t(my) : int64_t(my);
    return q;
}

// Deltas of a point list of `Type` decoded from the buffer while a whole delta is surely there;
// stops before a delta whose integer is longer than 9 bytes or whose point overflows.
template <int Type>
const uint8_t* raw_point_run(const uint8_t* p, const uint8_t* end, uint64_t& i, uint64_t count, IntPoint& current,
                             OasWide& sum_x, OasWide& sum_y, std::vector<IntPoint>& points, bool& overflow) {
    // The longest delta decoded here is two integers of 9 bytes, 18 in all, so the 20 bytes asked
    // for cover it.
    while (i < count && end - p >= RAW_DELTA_BYTES) {
        int64_t dx, dy;
        const uint8_t* q;
        if constexpr (Type <= 1) {
            uint8_t info;
            uint64_t m;
            unsigned length;
            if (small_unsigned(load_word(p), 1, info, m, length)) {
                q = p + length;
            } else {
                q = raw_unsigned(p, 1, info, m);
                if (!q) break;
            }
            const int64_t v = info ? -int64_t(m) : int64_t(m);
            // Types 0 and 1 alternate between the axes: type 0 begins horizontally, type 1
            // vertically. With type 1, i = 0, 1, 2 move along y, x, y.
            const bool horizontal = (i % 2 == 0) == (Type == 0);
            dx = horizontal ? v : 0;
            dy = horizontal ? 0 : v;
        } else if constexpr (Type == 2) {
            q = raw_direction<2>(p, dx, dy);
        } else if constexpr (Type == 3) {
            q = raw_direction<3>(p, dx, dy);
        } else {
            q = raw_gdelta(p, dx, dy);
        }
        // Leaves before the sums change, so the checked readers can take this same delta with the
        // state as it was.
        if (!q) break;
        int64_t x, y;
        if constexpr (Type == 5) {
            // In type 5 a stored delta is the change from the previous step, so steps are running
            // sums: 3, 1, 1 along x move by 3, 4, 5.
            sum_x += dx;
            sum_y += dy;
            const OasWide wx = OasWide(current.x) + sum_x, wy = OasWide(current.y) + sum_y;
            overflow = wx < INT64_LOW || wx > INT64_HIGH || wy < INT64_LOW || wy > INT64_HIGH;
            x = int64_t(wx);
            y = int64_t(wy);
        } else {
            // A single | makes both additions run, so x and y are set whatever the first one
            // reports.
            overflow = __builtin_add_overflow(current.x, dx, &x) | __builtin_add_overflow(current.y, dy, &y);
        }
        if (overflow) break;
        // Position, point and index advance together after the checks, so p ends at the first
        // delta not taken.
        p = q;
        current = {x, y};
        points.push_back(current);
        i++;
    }
    return p;
}

// One delta of a point list through the checked readers.
bool read_list_delta(OasInput& in, uint64_t type, uint64_t i, OasDelta& delta, ErrorHandler& error) {
    switch (type) {
        case 0:
        case 1: {
            int64_t v;
            if (!oas_read_1delta(in, v, error)) return false;
            // Must choose the same axis as raw_point_run for a given i, because one list can pass
            // back and forth between the two decoders.
            const bool horizontal = (i % 2 == 0) == (type == 0);
            delta = horizontal ? OasDelta{v, 0} : OasDelta{0, v};
            return true;
        }
        case 2: return oas_read_2delta(in, delta, error);
        case 3: return oas_read_3delta(in, delta, error);
        default: return oas_read_gdelta(in, delta, error);
    }
}

}  // namespace

bool oas_read_point_list(OasInput& in, const IntPoint& origin, bool is_polygon, std::vector<IntPoint>& points,
                         ErrorHandler& error) {
    const uint64_t start = in.position();
    uint64_t type, count;
    if (!oas_read_unsigned(in, type, error, "OASIS point-list type")) return false;
    if (type >= 6) return fail_at(error, "OASIS point list", start, "invalid point-list type");
    if (!oas_read_unsigned(in, count, error, "OASIS point-list count")) return false;
    // For polygons, types 0 and 1 omit the last vertex, which the alternating axes determine. An
    // even count is required so that the two closing edges continue the alternation.
    const bool implicit = is_polygon && type <= 1;
    if (implicit && count % 2 != 0)
        return fail_at(error, "OASIS point list", start, "implicit Manhattan polygon count must be even");
    // The implied vertex takes one place of the bound.
    if (count > MAX_POINT_DELTAS - (implicit ? 1 : 0))
        return fail_at(error, "OASIS point list", start, "point count exceeds configured bound");
    points.clear();
    // Every delta takes at least one byte: room for what is buffered, grown beyond as bytes arrive.
    const uint64_t buffered = uint64_t(in.buffered_end() - in.buffered_begin());
    // The two extra places are for the origin and the implied vertex.
    points.reserve(std::size_t(std::min<uint64_t>(count, std::max<uint64_t>(buffered, 4096)) + 2));
    points.push_back(origin);
    IntPoint current = origin;
    OasWide sum_x = 0, sum_y = 0;
    OasDelta delta;
    uint64_t i = 0;
    while (i < count) {
        // A run decoded from the buffer while a whole delta is surely there.
        const uint8_t* p = in.buffered_begin();
        const uint8_t* const end = in.buffered_end();
        bool overflow = false;
        // The type is resolved once per run, not per delta. The state goes by reference, so the
        // checked reader and the next run carry on from it.
        switch (type) {
            case 0: p = raw_point_run<0>(p, end, i, count, current, sum_x, sum_y, points, overflow); break;
            case 1: p = raw_point_run<1>(p, end, i, count, current, sum_x, sum_y, points, overflow); break;
            case 2: p = raw_point_run<2>(p, end, i, count, current, sum_x, sum_y, points, overflow); break;
            case 3: p = raw_point_run<3>(p, end, i, count, current, sum_x, sum_y, points, overflow); break;
            case 4: p = raw_point_run<4>(p, end, i, count, current, sum_x, sum_y, points, overflow); break;
            default: p = raw_point_run<5>(p, end, i, count, current, sum_x, sum_y, points, overflow); break;
        }
        // The input has to catch up with p before the checked readers use it, or they would decode
        // the same bytes again.
        in.consume_to(p);
        if (overflow) return fail_at(error, "OASIS point list", start, "coordinate overflow");
        if (i == count) break;
        // Near the end of the buffer, or a long integer: one delta through the checked readers.
        if (!read_list_delta(in, type, i, delta, error)) return false;
        if (type == 5) {
            sum_x += delta.x;
            sum_y += delta.y;
            delta = {sum_x, sum_y};
        }
        if (!add_delta(current, delta, current, error, start)) return false;
        points.push_back(current);
        i++;
    }
    if (!is_polygon) return true;
    const IntPoint& last = points.back();
    if (implicit) {
        // Finds the corner that joins the last two edges. From (0, 0), type 0 with deltas 10 and 5
        // gives (10, 0) and (10, 5); the next edge is horizontal, so the vertex is (0, 5).
        const bool next_horizontal = (count % 2 == 0) == (type == 0);
        const IntPoint extra = next_horizontal ? IntPoint{origin.x, last.y} : IntPoint{last.x, origin.y};
        // If the corner falls on the last point or the origin, one closing edge has no length and
        // the vertex is left out.
        if (!(extra == last) && !(extra == origin)) points.push_back(extra);
        return true;
    }
    // The closing edge is not stored, so the direction rule of types 2 and 3 has to be tested on
    // it separately. Types 4 and 5 allow arbitrary directions.
    const OasWide dx = OasWide(origin.x) - last.x, dy = OasWide(origin.y) - last.y;
    if (type == 2 && dx != 0 && dy != 0)
        return fail_at(error, "OASIS point list", start, "polygon closing delta is not Manhattan");
    if (type == 3 && dx != 0 && dy != 0 && wide_abs(dx) != wide_abs(dy))
        return fail_at(error, "OASIS point list", start, "polygon closing delta is not octangular");
    return true;
}

bool octangular_direction(const OasDelta& delta, int& direction, uint64_t& magnitude, ErrorHandler& error,
                          uint64_t position, const char* what) {
    const OasWide x = delta.x, y = delta.y;
    OasWide m;
    // A zero delta comes out as direction 0 with magnitude 0. In the diagonal cases x is nonzero,
    // so its sign is enough to choose between the two opposite directions.
    if (y == 0) {
        direction = x < 0 ? 2 : 0;
        m = wide_abs(x);
    } else if (x == 0) {
        direction = y < 0 ? 3 : 1;
        m = wide_abs(y);
    } else if (x == y) {
        direction = x < 0 ? 6 : 4;
        m = wide_abs(x);
    } else if (x == -y) {
        direction = x < 0 ? 5 : 7;
        m = wide_abs(x);
    } else {
        return fail_at(error, what, position, "delta is not octangular");
    }
    if (m > OasWide(std::numeric_limits<uint64_t>::max()))
        return fail_at(error, what, position, "delta magnitude exceeds supported range");
    magnitude = uint64_t(m);
    return true;
}

// ---- writing ----

namespace {

// write_unsigned into raw bytes (room for 10).
uint8_t* put_unsigned(uint8_t* out, uint64_t value, int k, uint8_t info) {
    // Counterpart of read_unsigned_impl. For value 65 with k = 1 and info 1, the first byte takes
    // info and the low 6 bits, 0x03; the remaining 1 needs a second byte, giving 0x83 0x01.
    const int first_bits = 7 - k;
    uint8_t b = uint8_t(info | ((value & ((uint64_t(1) << first_bits) - 1)) << k));
    value >>= first_bits;
    // A byte goes out once it is known whether another follows, since that decides its top bit.
    // Value 0 still yields one byte.
    while (value != 0) {
        *out++ = uint8_t(b | 0x80);
        b = uint8_t(value & 0x7F);
        value >>= 7;
    }
    *out++ = b;
    return out;
}

// The direction (0 to 7) of an octangular delta, or -1.
int octant(OasWide x, OasWide y) {
    if (y == 0) return x < 0 ? 2 : 0;
    if (x == 0) return y < 0 ? 3 : 1;
    if (x == y) return x < 0 ? 6 : 4;
    if (x == -y) return x < 0 ? 5 : 7;
    return -1;
}

}  // namespace

bool OasBuffer::write_gdelta(const OasDelta& delta, ErrorHandler& error) {
    const OasWide ax = wide_abs(delta.x), ay = wide_abs(delta.y);
    const int direction = octant(delta.x, delta.y);
    if (direction >= 0) {
        // On an axis the other part is 0 and on a diagonal the two are equal, so the larger one is
        // the magnitude.
        const OasWide m = std::max(ax, ay);
        if (m > OasWide(std::numeric_limits<uint64_t>::max()))
            return fail_at(error, "OASIS general delta", position(), "delta magnitude exceeds supported range");
        // direction * 2 leaves bit 0 clear, the mark of the one-integer form.
        write_unsigned(uint64_t(m), 4, uint8_t(direction * 2));
        return true;
    }
    const OasWide limit = OasWide(std::numeric_limits<uint64_t>::max());
    if (ax > limit || ay > limit)
        return fail_at(error, "OASIS general delta", position(), "delta magnitude exceeds supported range");
    // Info bit 0 marks the two-integer form and bit 1 the sign of x: (-3, 1) is written as 3 with
    // info 3, then 1 with info 0, which is 0x0F 0x02.
    write_unsigned(uint64_t(ax), 2, delta.x < 0 ? 3 : 1);
    write_unsigned(uint64_t(ay), 1, delta.y < 0 ? 1 : 0);
    return true;
}

bool OasBuffer::write_real(const ExactRational& value, int type, ErrorHandler& error) {
    // In each case the checks come before the first put, so a refused value adds no bytes.
    const uint64_t start = position();
    if (type < 0 || type >= 8) return fail_at(error, "OASIS real", start, "invalid real type");
    if (value.denominator <= 0) return fail_at(error, "OASIS real", start, "invalid rational denominator");
    const BigInt limit = BigInt(std::numeric_limits<uint64_t>::max());
    const BigInt magnitude = boost::multiprecision::abs(value.numerator);
    switch (type) {
        case 0:
        case 1: {
            // Zero passes for type 0 and type 1 alike.
            const bool sign_ok = type == 0 ? value.numerator >= 0 : value.numerator <= 0;
            if (value.denominator != 1 || !sign_ok || magnitude > limit)
                return fail_at(error, "OASIS real", start, "value does not match integer real type");
            put(uint8_t(type));
            write_unsigned(magnitude.convert_to<uint64_t>());
            return true;
        }
        case 2:
        case 3:
            // The numerator is implied by the type and not written, so it has to be exactly 1 or
            // -1.
            if (value.numerator != (type == 2 ? 1 : -1) || value.denominator > limit)
                return fail_at(error, "OASIS real", start, "value does not match reciprocal real type");
            put(uint8_t(type));
            write_unsigned(value.denominator.convert_to<uint64_t>());
            return true;
        case 4:
        case 5: {
            const bool sign_ok = type == 4 ? value.numerator >= 0 : value.numerator <= 0;
            if (!sign_ok || magnitude > limit || value.denominator > limit)
                return fail_at(error, "OASIS real", start, "value does not match ratio real type");
            put(uint8_t(type));
            write_unsigned(magnitude.convert_to<uint64_t>());
            write_unsigned(value.denominator.convert_to<uint64_t>());
            return true;
        }
        case 6: {
            uint64_t bits;
            // Fails when the value is not exact in this width; nothing is rounded to make it fit.
            if (!rational_to_ieee(value, 8, 23, bits, error, start)) return false;
            put(6);
            for (int i = 0; i < 4; i++) put(uint8_t(bits >> (8 * i)));
            return true;
        }
        default: {
            uint64_t bits;
            if (!rational_to_ieee(value, 11, 52, bits, error, start)) return false;
            put(7);
            for (int i = 0; i < 8; i++) put(uint8_t(bits >> (8 * i)));
            return true;
        }
    }
}

bool OasBuffer::write_ring_point_list(const std::vector<IntPoint>& ring) {
    std::size_t n = ring.size();
    // The closing edge is implied in the list, so a repeated first point is dropped.
    if (n >= 2 && ring[n - 1] == ring[0]) n--;
    // False means nothing was appended and no error was set, so the caller can turn to
    // write_point_list, which takes the full coordinate range and reports errors.
    if (n < 3 || n > 16777216) return false;
    // Below 2^62 in magnitude every difference fits 64 bits and equals the difference of the relative
    // points.
    constexpr uint64_t limit = (uint64_t(1) << 62) - 1;
    bool outside = false;
    // Adding limit in unsigned arithmetic maps -limit to 0 and limit to 2 * limit; values outside
    // wrap round or land above, so one comparison tests both ends.
    for (std::size_t i = 0; i < n; i++)
        outside |= (uint64_t(ring[i].x) + limit > 2 * limit) | (uint64_t(ring[i].y) + limit > 2 * limit);
    if (outside) return false;
    // Type byte, count, then at most two 10-byte integers per delta.
    scratch_.resize(11 + 20 * (n - 1));
    uint8_t* out = scratch_.data();
    *out++ = 4;
    out = put_unsigned(out, n - 1, 0, 0);
    for (std::size_t i = 1; i < n; i++) {
        const int64_t dx = ring[i].x - ring[i - 1].x, dy = ring[i].y - ring[i - 1].y;
        const uint64_t ax = dx < 0 ? uint64_t(0) - uint64_t(dx) : uint64_t(dx);
        const uint64_t ay = dy < 0 ? uint64_t(0) - uint64_t(dy) : uint64_t(dy);
        const int direction = octant(dx, dy);
        // The same two forms as in write_gdelta. Its range check is not needed, because the
        // coordinate test above keeps the differences below 2^63.
        if (direction >= 0) {
            out = put_unsigned(out, std::max(ax, ay), 4, uint8_t(direction * 2));
        } else {
            out = put_unsigned(out, ax, 2, dx < 0 ? 3 : 1);
            out = put_unsigned(out, ay, 1, dy < 0 ? 1 : 0);
        }
    }
    bytes.append(reinterpret_cast<const char*>(scratch_.data()), std::size_t(out - scratch_.data()));
    return true;
}

bool OasBuffer::write_point_list(const std::vector<IntPoint>& points, bool is_polygon, ErrorHandler& error) {
    const uint64_t start = position();
    if (points.empty()) return fail_at(error, "OASIS point list", start, "missing origin point");
    std::size_t n = points.size();
    // An open list may be a single point, which is written with a count of 0.
    if (is_polygon) {
        if (n >= 2 && points[n - 1] == points[0]) n--;
        if (n < 3) return fail_at(error, "OASIS point list", start, "polygon has fewer than three vertices");
    }
    if (n > 16777216) return fail_at(error, "OASIS point list", start, "point count exceeds configured bound");
    put(4);
    write_unsigned(n - 1);
    for (std::size_t i = 1; i < n; i++) {
        // Taken in OasWide, as the difference may need 65 bits. The widest one, from -2^63 to 2^63
        // - 1, is 2^64 - 1, which a uint64 magnitude just holds.
        const OasDelta d{OasWide(points[i].x) - points[i - 1].x, OasWide(points[i].y) - points[i - 1].y};
        if (!write_gdelta(d, error)) return false;
    }
    return true;
}

}  // namespace lumo::layout
