#include "viewport/svg_text.h"

#include <cmath>
#include <cstdio>

#include "base/units.h"

namespace lumo {

namespace {

// Writes `n` in decimal ending just before `end`; returns the first digit.
char* write_digits(char* end, uint64_t n) {
    do {
        *--end = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return end;
}

// Appends the sign, `whole`, a point and the six digits of `millionths` (below 1000000).
void append_parts(std::string& out, bool negative, uint64_t whole, uint64_t millionths) {
    char text[32];
    char* end = text + sizeof(text);
    for (int i = 0; i < 6; i++) {
        *--end = char('0' + millionths % 10);
        millionths /= 10;
    }
    *--end = '.';
    end = write_digits(end, whole);
    if (negative) *--end = '-';
    out.append(end, text + sizeof(text) - end);
}

[[gnu::cold, gnu::noinline]] void append_printf(std::string& out, double value) {
    char text[352];  // "%.6f" of the largest double: 309 digits, sign, point and six decimals
    const int n = std::snprintf(text, sizeof(text), "%.6f", value);
    if (n > 0) out.append(text, std::size_t(n) < sizeof(text) ? std::size_t(n) : sizeof(text) - 1);
}

}  // namespace

void append_fixed(std::string& out, double value) {
    const double magnitude = std::fabs(value);
    // Below 1e9 the product by 1e6 is within 1/16 of the exact one, so rounding it gives the correctly
    // rounded millionths unless the fraction lies near one half; those, large values, infinities and NaN
    // go to printf.
    if (!(magnitude < 1e9)) return append_printf(out, value);
    const double scaled = magnitude * 1e6;
    const double fraction = scaled - std::floor(scaled);
    if (std::fabs(fraction - 0.5) < 0.125) return append_printf(out, value);
    const uint64_t n = uint64_t(std::llround(scaled));
    append_parts(out, std::signbit(value), n / 1000000, n % 1000000);
}

void append_user_units(std::string& out, int64_t value) {
    // Below 1e14 database units (1e9 user units) the nearest double of value / 100000 lies within half a
    // millionth of the exact quotient, whose sixth decimal is 0, so both print alike.
    constexpr int64_t EXACT_LIMIT = 100000000000000;
    if (value <= -EXACT_LIMIT || value >= EXACT_LIMIT) return append_printf(out, from_database(value));
    const uint64_t magnitude = value < 0 ? uint64_t(-value) : uint64_t(value);
    append_parts(out, value < 0, magnitude / uint64_t(DATABASE_UNIT), magnitude % uint64_t(DATABASE_UNIT) * 10);
}

void append_escaped(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            // Length of a well-formed UTF-8 sequence at p, 0 when there is none.
            std::size_t length = 0;
            auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
                return p + i < end && p[i] >= low && p[i] <= high;
            };
            if (c >= 0xC2 && c <= 0xDF)
                length = continuation(1) ? 2 : 0;
            else if (c >= 0xE0 && c <= 0xEF)
                length = continuation(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && continuation(2) ? 3 : 0;
            else if (c >= 0xF0 && c <= 0xF4)
                length = continuation(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && continuation(2) &&
                                 continuation(3)
                             ? 4
                             : 0;
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                p++;
                continue;
            }
            // U+FFFE and U+FFFF are no XML characters.
            if (!(length == 3 && c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE))
                out.append(reinterpret_cast<const char*>(p), length);
            p += length;
            continue;
        }
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default:
                if (c >= 32) out += char(c);
        }
        p++;
    }
}

void append_translate_rotate(std::string& out, double x, double y, double angle) {
    out += "translate(";
    append_fixed(out, x);
    out += ' ';
    append_fixed(out, y);
    out += ") rotate(";
    append_fixed(out, angle);
    out += ')';
}

}  // namespace lumo
