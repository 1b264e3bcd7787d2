#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

namespace lumo {

std::string base64_encode(std::string_view bytes);
// Empty when the text is not acceptable Base64.
std::string base64_decode(std::string_view text);

void write_xml_escaped(std::string_view text, std::ostream& out);
// Bytes in the manner of a Python bytes literal body: \\, \", printable ASCII, else \xHH.
void write_bytes_escaped(std::string_view bytes, std::ostream& out);

// Invalid sequences are replaced by U+FFFD, never reported.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// The name the platform's file functions take for a UTF-8 file name.
std::string native_file_name(const std::string& filename);

// Opens a file by UTF-8 name; null on failure (errno tells why).
std::FILE* fopen_utf8(const std::string& filename, const std::string& mode);

}  // namespace lumo
