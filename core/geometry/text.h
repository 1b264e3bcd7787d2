#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "geometry/polygon.h"

namespace lumo {

// A built-in font with straight-edged glyphs for the printable ASCII characters 33 ("!") to 126 ("~").
// Glyph units are database units at size 1: the cell spans y = 0 to 95000 with the baseline at 20000.
class Typeface {
public:
    static constexpr int FIRST_CHARACTER = 33;
    static constexpr int GLYPH_COUNT = 94;

    // Entry (code - 33): the glyph's polygons, outer rings counter-clockwise and holes clockwise.
    std::vector<std::vector<Polygon>> glyphs;
    // Largest x of each glyph's outer rings: the advance before the letter spacing.
    std::vector<int64_t> widths;
    int64_t letter_spacing = 14000;
    int64_t line_spacing = 110000;

    // Lays out the bytes of `text` from `origin` (the lower-left corner of the first line's cells) and returns
    // new polygons, character by character. Tab, line feed, vertical tab, form feed and carriage return move
    // the pen; other bytes outside 32-126 are skipped with one warning per call.
    std::vector<std::shared_ptr<Polygon>> text_polygons(std::string_view text, const IntPoint& origin,
                                                        double rotation, double size, bool x_reflection,
                                                        const GeometryContext& context, ErrorHandler& error) const;
};

// Typeface 0 opens every counter to the outside through a gap, so its polygons have no holes; typeface 1
// keeps the counters as holes. Built once on first use (the module does that while it loads), read-only after.
const std::array<Typeface, 2>& builtin_typefaces();

}  // namespace lumo
