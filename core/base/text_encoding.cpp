/*
 * Converts text and bytes between encodings: Base64 both ways, escaping for XML and for byte
 * literals, and UTF-8 to and from UTF-16. The functions share no mutable state. Malformed input is
 * handled by substitution or by an empty result, without an error report. File opening builds on
 * the two UTF converters, passing each name through both before it reaches the C library.
 */
#include "base/text_encoding.h"

#include <cstdint>

namespace lumo {

namespace {
const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a character in '+'..'z'; characters of the range outside the alphabet count as 0.
int base64_value(unsigned char c) {
    // Spaces and line breaks sort below '+', so they get -1 and make the decoder reject the whole
    // text.
    if (c < '+' || c > 'z') return -1;
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                     uint8_t(bytes[i + 2]);
        out.push_back(BASE64_ALPHABET[(v >> 18) & 63]);
        out.push_back(BASE64_ALPHABET[(v >> 12) & 63]);
        out.push_back(BASE64_ALPHABET[(v >> 6) & 63]);
        out.push_back(BASE64_ALPHABET[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One or two bytes are left over, and the missing low bits are zero. The single byte 77 ('M')
    // splits into 19 and 16, giving "TQ==".
    if (rest > 0) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out.push_back(BASE64_ALPHABET[(v >> 18) & 63]);
        out.push_back(BASE64_ALPHABET[(v >> 12) & 63]);
        out.push_back(rest == 2 ? BASE64_ALPHABET[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    std::size_t n = text.size();
    while (n > 0 && text[n - 1] == '=') n--;
    // Padding is optional, since it was stripped above. One leftover character carries only 6
    // bits, too few for a byte, so that length is rejected.
    if (n % 4 == 1) return std::string();
    std::string out;
    out.reserve(3 * (n / 4) + 2);
    uint32_t accumulator = 0;
    unsigned count = 0;
    for (std::size_t i = 0; i < n; i++) {
        const int v = base64_value(static_cast<unsigned char>(text[i]));
        if (v < 0) return std::string();
        accumulator = (accumulator << 6) | uint32_t(v);
        if (++count == 4) {
            out.push_back(char(accumulator >> 16));
            out.push_back(char(accumulator >> 8));
            out.push_back(char(accumulator));
            accumulator = 0;
            count = 0;
        }
    }
    // Two leftover characters hold 12 bits, of which the low 4 are filler: "TQ" gives 1232, and
    // 1232 >> 4 is 77. Three hold 18 bits with 2 of filler.
    if (count == 2) {
        out.push_back(char(accumulator >> 4));
    } else if (count == 3) {
        out.push_back(char(accumulator >> 10));
        out.push_back(char(accumulator >> 2));
    }
    return out;
}

void write_xml_escaped(std::string_view text, std::ostream& out) {
    for (char ch : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall under the
        // control-character test below; unsigned, they pass through unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out << "&quot;"; break;
            case '&': out << "&amp;"; break;
            case '\'': out << "&apos;"; break;
            case '<': out << "&lt;"; break;
            case '>': out << "&gt;"; break;
            default:
                // XML 1.0 allows no control characters below 32 except tab, line feed and carriage
                // return, so the others are dropped.
                if (c < 32 && c != 9 && c != 10 && c != 13) break;
                out.put(ch);
        }
    }
}

void write_bytes_escaped(std::string_view bytes, std::ostream& out) {
    static const char digits[] = "0123456789abcdef";
    for (char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out << "\\\\";
        } else if (c == '"') {
            out << "\\\"";
        } else if (c >= 32 && c <= 126) {
            out.put(ch);
        } else {
            // The array has no terminating zero, hence the write with an explicit length. Byte 10
            // becomes \x0a.
            const char escaped[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
            out.write(escaped, 4);
        }
    }
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, as no sequence yields more units than it has bytes; four bytes give at
    // most two.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        uint32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
        } else {
            // A stray continuation byte or a lead that no valid sequence starts with (0xC0, 0xC1,
            // 0xF5 and up) costs one byte and one U+FFFD.
            out.push_back(0xFFFD);
            i++;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < n; k++) {
            const unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) break;
            // Reject overlong forms, surrogates and values above U+10FFFF at the second byte.
            if (k == 1) {
                if ((c == 0xE0 && cc < 0xA0) || (c == 0xED && cc > 0x9F) || (c == 0xF0 && cc < 0x90) ||
                    (c == 0xF4 && cc > 0x8F))
                    break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The sequence was cut short or broken at offset k. Only the k accepted bytes are skipped,
        // so the offending byte is read again as a possible start: E2 82 41 gives U+FFFD, then
        // 'A'.
        if (k < len) {
            out.push_back(0xFFFD);
            i += k;
            continue;
        }
        i += len;
        if (cp >= 0x10000) {
            // Beyond 16 bits a surrogate pair is needed, each half carrying 10 bits. U+1F600
            // leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); i++) {
        uint32_t cp = text[i];
        // Only a high surrogate directly followed by a low one forms a pair, and the extra
        // increment then skips the low half. Any other surrogate becomes U+FFFD, so the output
        // never encodes a surrogate.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        // The lead byte's high bits tell the sequence length, and each following byte carries 6
        // bits. U+20AC takes three bytes: E2 82 AC.
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string native_file_name(const std::string& filename) {
    // File names are UTF-8 on this platform; round-trip through UTF-16 substitutes invalid bytes.
    return utf16_to_utf8(utf8_to_utf16(filename));
}

std::FILE* fopen_utf8(const std::string& filename, const std::string& mode) {
    return std::fopen(native_file_name(filename).c_str(), mode.c_str());
}

}  // namespace lumo
