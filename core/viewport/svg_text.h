#pragma once

// Text pieces of SVG documents, appended to one growing string: numbers in fixed-point notation with six
// decimals (the "%.6f" form, without a stream or a locale) and XML-escaped texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace lumo {

// Appends `value` as printf's "%.6f" would (sign of negative zero and of values rounding to zero kept).
void append_fixed(std::string& out, double value);

// Appends `value` database units in user units, the same text as append_fixed(from_database(value)).
void append_user_units(std::string& out, int64_t value);

// Appends "x,y" or "x y" of a point in database units (`separator` between the coordinates).
inline void append_user_point(std::string& out, int64_t x, int64_t y, char separator) {
    append_user_units(out, x);
    out += separator;
    append_user_units(out, y);
}

// Appends "translate(x y) rotate(angle)" (user units and degrees).
void append_translate_rotate(std::string& out, double x, double y, double angle);

// Appends the text for an attribute value or element content: the five markup characters as entities,
// tab, line feed and carriage return as character references (they survive attribute normalisation and
// keep the document on one line), other control characters, U+FFFE and U+FFFF dropped, and bytes that are
// not UTF-8 replaced by U+FFFD, so that any text yields well-formed XML.
void append_escaped(std::string& out, std::string_view text);

}  // namespace lumo
