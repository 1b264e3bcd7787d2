/*
 * Turns text into polygons with two built-in typefaces. On first use the outline strings are
 * parsed into rings; typeface 0 gets gaps cut through its strokes so that counters join the
 * outside, while typeface 1 keeps them as holes. The rings are then scaled, snapped and measured
 * once, and after that the table is only read. Laying out text copies each character's glyphs,
 * transforms them at a moving pen position and collects them in text order.
 */
#include "geometry/text.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "geometry/exact.h"
#include "geometry/transform.h"

namespace lumo {

namespace {

// Glyph outlines in lattice units of 1250 glyph units, one string per character from "!" to "~". "P" starts a
// polygon with its outer ring (counter-clockwise), "H" adds a hole (clockwise) to the current polygon.
// Cell: baseline 16, x-height 52, capitals 68, descenders 0 or 8, tallest marks 76.
constexpr const char* GLYPH_SOURCES[Typeface::GLYPH_COUNT] = {
    // !
    "P0,16 8,16 8,24 0,24 P0,28 8,28 8,68 0,68",
    // "
    "P0,48 8,48 8,72 0,72 P16,48 24,48 24,72 16,72",
    // #
    "P12,16 20,16 20,28 32,28 32,16 40,16 40,28 52,28 52,36 40,36 40,48 52,48 52,56 40,56 40,68 32,68 "
    "32,56 20,56 20,68 12,68 12,56 0,56 0,48 12,48 12,36 0,36 0,28 12,28 H20,36 20,48 32,48 32,36",
    // $
    "P0,16 16,16 16,8 24,8 24,16 30,16 40,26 40,36 30,46 24,46 24,60 40,60 40,68 24,68 24,76 16,76 16,68 "
    "10,68 0,58 0,48 10,38 16,38 16,24 0,24 H16,46 14,46 8,52 8,54 14,60 16,60 H24,38 26,38 32,32 32,30 "
    "26,24 24,24",
    // %
    "P0,58 10,58 10,68 0,68 P0,16 8,16 32,64 32,68 24,68 0,20 P22,16 32,16 32,26 22,26",
    // &
    "P10,16 42,16 42,24 36,24 36,32 42,32 42,40 36,40 28,48 28,60 20,68 8,68 0,60 0,26 H14,24 8,30 8,36 "
    "12,40 22,40 28,34 28,24 H8,50 8,60 18,60 20,58 20,50",
    // '
    "P0,48 8,48 8,72 0,72",
    // (
    "P12,8 20,8 20,16 16,16 8,24 8,60 16,68 20,68 20,76 12,76 0,64 0,20",
    // )
    "P20,20 20,64 8,76 0,76 0,68 4,68 12,60 12,24 4,16 0,16 0,8 8,8",
    // *
    "P0,24 6,24 20,38 34,24 40,24 40,30 26,44 40,58 40,64 34,64 20,50 6,64 0,64 0,58 14,44 0,30",
    // +
    "P16,20 24,20 24,36 40,36 40,44 24,44 24,60 16,60 16,44 0,44 0,36 16,36",
    // ,
    "P0,8 2,8 8,14 8,24 0,24",
    // -
    "P0,44 0,36 40,36 40,44",
    // .
    "P0,24 0,16 8,16 8,24",
    // /
    "P0,8 8,8 24,72 24,76 16,76 0,12",
    // 0
    "P24,68 12,68 0,56 0,28 12,16 24,16 36,28 36,56 H28,30 22,24 14,24 8,30 8,54 14,60 22,60 28,54",
    // 1
    "P0,16 24,16 24,24 16,24 16,68 6,68 0,62 0,54 8,54 8,24 0,24",
    // 2
    "P0,16 36,16 36,24 12,24 12,26 36,50 36,58 26,68 10,68 0,58 0,52 8,52 8,54 14,60 22,60 28,54 0,26",
    // 3
    "P10,16 26,16 36,26 36,38 32,42 36,46 36,58 26,68 10,68 0,58 0,54 8,54 14,60 22,60 28,54 28,50 24,46 "
    "14,46 14,38 24,38 28,34 28,30 22,24 14,24 8,30 0,30 0,26",
    // 4
    "P20,16 28,16 28,30 32,30 32,38 28,38 28,68 20,68 20,38 8,38 8,68 0,68 0,30 20,30",
    // 5
    "P0,16 26,16 36,26 36,36 26,46 8,46 8,60 36,60 36,68 0,68 0,38 22,38 28,32 28,30 22,24 0,24",
    // 6
    "P10,16 26,16 36,26 36,38 26,48 8,48 8,54 14,60 36,60 36,68 10,68 0,58 0,26 H14,24 8,30 8,40 24,40 "
    "28,36 28,30 22,24",
    // 7
    "P8,16 16,16 16,30 36,50 36,68 0,68 0,60 28,60 28,54 8,34",
    // 8
    "P10,16 26,16 36,26 36,38 32,42 36,46 36,58 26,68 10,68 0,58 0,46 4,42 0,38 0,26 H14,24 8,30 8,34 "
    "12,38 24,38 28,34 28,30 22,24 H12,46 8,50 8,54 14,60 22,60 28,54 28,50 24,46",
    // 9
    "P26,68 10,68 0,58 0,46 10,36 28,36 28,30 22,24 0,24 0,16 26,16 36,26 36,58 H22,60 28,54 28,44 12,44 "
    "8,48 8,54 14,60",
    // :
    "P0,16 8,16 8,24 0,24 P0,36 8,36 8,44 0,44",
    // ;
    "P0,8 2,8 8,14 8,24 0,24 P0,36 8,36 8,44 0,44",
    // <
    "P0,38 30,23 32,23 32,31 12,41 12,43 32,53 32,61 30,61 0,46",
    // =
    "P0,28 40,28 40,36 0,36 P0,44 40,44 40,52 0,52",
    // >
    "P32,46 2,61 0,61 0,53 20,43 20,41 0,31 0,23 2,23 32,38",
    // ?
    "P14,16 22,16 22,24 14,24 P14,30 22,30 22,36 38,52 38,58 28,68 10,68 0,58 0,52 8,52 8,54 14,60 24,60 "
    "29,55 14,40",
    // @
    "P10,16 44,16 44,24 14,24 8,30 8,54 14,60 32,60 36,56 36,54 16,54 16,30 30,30 30,38 24,38 24,46 44,46 "
    "44,58 34,68 10,68 0,58 0,26",
    // A
    "P0,16 8,16 8,34 28,34 28,16 36,16 36,58 26,68 10,68 0,58 H8,42 8,54 14,60 22,60 28,54 28,42",
    // B
    "P0,16 26,16 36,26 36,38 32,42 36,46 36,58 26,68 0,68 H8,24 8,38 24,38 28,34 28,28 24,24 H8,46 8,60 "
    "24,60 28,56 28,50 24,46",
    // C
    "P10,16 26,16 36,26 36,30 28,30 22,24 14,24 8,30 8,54 14,60 22,60 28,54 36,54 36,58 26,68 10,68 0,58 "
    "0,26",
    // D
    "P0,16 24,16 34,26 34,58 24,68 0,68 H8,24 8,60 20,60 26,54 26,30 20,24",
    // E
    "P0,16 32,16 32,24 8,24 8,38 24,38 24,46 8,46 8,60 32,60 32,68 0,68",
    // F
    "P0,16 8,16 8,38 24,38 24,46 8,46 8,60 32,60 32,68 0,68",
    // G
    "P10,16 26,16 36,26 36,44 20,44 20,36 28,36 28,30 22,24 14,24 8,30 8,54 14,60 22,60 28,54 36,54 36,58 "
    "26,68 10,68 0,58 0,26",
    // H
    "P0,16 8,16 8,38 28,38 28,16 36,16 36,68 28,68 28,46 8,46 8,68 0,68",
    // I
    "P24,16 24,24 16,24 16,60 24,60 24,68 0,68 0,60 8,60 8,24 0,24 0,16",
    // J
    "P0,26 10,16 18,16 28,26 28,68 8,68 8,60 20,60 20,28 16,24 12,24 8,28 8,32 0,32",
    // K
    "P0,16 8,16 8,34 12,34 30,16 36,16 36,22 15,43 36,64 36,68 28,68 12,52 8,52 8,68 0,68",
    // L
    "P0,16 32,16 32,24 8,24 8,68 0,68",
    // M
    "P0,16 8,16 8,52 12,52 20,44 28,44 36,52 40,52 40,16 48,16 48,68 40,68 24,52 8,68 0,68",
    // N
    "P0,16 8,16 8,44 12,44 32,20 32,16 40,16 40,68 32,68 32,38 28,38 8,62 8,68 0,68",
    // O
    "P26,68 10,68 0,58 0,26 10,16 26,16 36,26 36,58 H28,30 22,24 14,24 8,30 8,54 14,60 22,60 28,54",
    // P
    "P0,16 8,16 8,38 26,38 36,48 36,58 26,68 0,68 H8,46 8,60 24,60 28,56 28,50 24,46",
    // Q
    "P26,68 10,68 0,58 0,26 10,16 22,16 30,8 40,8 40,10 36,14 36,58 H28,30 22,24 14,24 8,30 8,54 14,60 "
    "22,60 28,54",
    // R
    "P0,16 8,16 8,38 18,38 29,16 36,16 36,20 27,38 36,47 36,58 26,68 0,68 H8,46 8,60 24,60 28,56 28,50 "
    "24,46",
    // S
    "P0,16 26,16 36,26 36,36 26,46 14,46 8,52 8,54 14,60 36,60 36,68 10,68 0,58 0,48 10,38 22,38 28,32 "
    "28,30 22,24 0,24",
    // T
    "P16,16 24,16 24,60 40,60 40,68 0,68 0,60 16,60",
    // U
    "P0,26 10,16 26,16 36,26 36,68 28,68 28,30 22,24 14,24 8,30 8,68 0,68",
    // V
    "P0,40 12,16 24,16 36,40 36,68 28,68 28,42 20,26 16,26 8,42 8,68 0,68",
    // W
    "P0,16 8,16 24,32 40,16 48,16 48,68 40,68 40,32 36,32 28,40 20,40 12,32 8,32 8,68 0,68",
    // X
    "P0,16 8,16 8,26 18,36 28,26 28,16 36,16 36,30 24,42 36,54 36,68 28,68 28,58 18,48 8,58 8,68 0,68 "
    "0,54 12,42 0,30",
    // Y
    "P14,16 22,16 22,34 36,48 36,68 28,68 28,52 20,44 16,44 8,52 8,68 0,68 0,48 14,34",
    // Z
    "P0,16 40,16 40,24 11,24 11,26 40,57 40,68 0,68 0,60 29,60 29,58 0,27",
    // [
    "P0,8 16,8 16,16 8,16 8,68 16,68 16,76 0,76",
    // backslash
    "P24,12 8,76 0,76 0,72 16,8 24,8",
    // ]
    "P0,8 16,8 16,76 0,76 0,68 8,68 8,16 0,16",
    // ^
    "P0,44 8,44 20,56 32,44 40,44 40,48 20,68 0,48",
    // _
    "P0,16 40,16 40,24 0,24",
    // `
    "P0,68 6,62 8,62 8,70 2,76 0,76",
    // a
    "P8,16 32,16 32,52 8,52 0,44 0,24 H12,24 8,28 8,40 12,44 24,44 24,24",
    // b
    "P0,16 24,16 32,24 32,44 24,52 8,52 8,68 0,68 H8,24 8,44 20,44 24,40 24,28 20,24",
    // c
    "P8,16 32,16 32,24 12,24 8,28 8,40 12,44 32,44 32,52 8,52 0,44 0,24",
    // d
    "P8,16 32,16 32,68 24,68 24,52 8,52 0,44 0,24 H12,24 8,28 8,40 12,44 24,44 24,24",
    // e
    "P8,16 32,16 32,24 12,24 8,28 8,30 32,30 32,44 24,52 8,52 0,44 0,24 H8,38 8,40 12,44 20,44 24,40 24,38",
    // f
    "P8,16 16,16 16,44 24,44 24,52 16,52 16,58 18,60 24,60 24,68 14,68 8,62 8,52 0,52 0,44 8,44",
    // g
    "P0,0 24,0 32,8 32,52 8,52 0,44 0,24 8,16 24,16 24,8 0,8 H12,24 8,28 8,40 12,44 24,44 24,24",
    // h
    "P0,16 8,16 8,40 12,44 20,44 24,40 24,16 32,16 32,44 24,52 8,52 8,68 0,68",
    // i
    "P0,16 8,16 8,48 0,48 P0,52 8,52 8,60 0,60",
    // j
    "P0,0 10,0 16,6 16,48 8,48 8,10 6,8 0,8 P8,52 16,52 16,60 8,60",
    // k
    "P0,16 8,16 8,32 10,32 26,16 32,16 32,22 19,35 32,48 32,52 24,52 12,40 8,40 8,68 0,68",
    // l
    "P0,26 10,16 16,16 16,24 12,24 8,28 8,68 0,68",
    // m
    "P0,16 8,16 8,44 16,44 16,16 24,16 24,44 32,44 32,16 40,16 40,46 34,52 0,52",
    // n
    "P0,16 8,16 8,40 12,44 16,44 20,40 20,16 28,16 28,44 20,52 0,52",
    // o
    "P24,52 8,52 0,44 0,24 8,16 24,16 32,24 32,44 H24,28 20,24 12,24 8,28 8,40 12,44 20,44 24,40",
    // p
    "P0,0 8,0 8,16 24,16 32,24 32,44 24,52 0,52 H8,24 8,44 20,44 24,40 24,28 20,24",
    // q
    "P8,16 24,16 24,0 32,0 32,52 8,52 0,44 0,24 H12,24 8,28 8,40 12,44 24,44 24,24",
    // r
    "P0,16 8,16 8,38 14,44 32,44 32,52 0,52",
    // s
    "P0,16 24,16 32,24 32,30 24,38 8,38 8,44 32,44 32,52 8,52 0,44 0,38 8,30 24,30 24,24 0,24",
    // t
    "P0,44 8,44 8,24 16,16 24,16 24,24 20,24 16,28 16,44 24,44 24,52 16,52 16,68 8,68 8,52 0,52",
    // u
    "P28,52 20,52 20,28 16,24 12,24 8,28 8,52 0,52 0,24 8,16 28,16",
    // v
    "P0,38 11,16 17,16 28,38 28,52 20,52 20,40 15,30 13,30 8,40 8,52 0,52",
    // w
    "P0,16 8,16 20,28 32,16 40,16 40,52 32,52 32,32 28,32 22,38 18,38 12,32 8,32 8,52 0,52",
    // x
    "P0,16 8,16 8,20 16,28 24,20 24,16 32,16 32,24 22,34 32,44 32,52 24,52 24,48 16,40 8,48 8,52 0,52 "
    "0,44 10,34 0,24",
    // y
    "P0,28 8,20 20,20 20,16 0,16 0,8 20,8 28,16 28,52 20,52 20,28 12,28 8,32 8,52 0,52",
    // z
    "P0,16 32,16 32,24 11,24 11,26 32,39 32,52 0,52 0,44 21,44 21,42 0,29",
    // {
    "P10,8 20,8 20,16 14,16 14,36 8,42 14,48 14,68 20,68 20,76 10,76 6,72 6,48 0,42 6,36 6,12",
    // |
    "P0,8 8,8 8,76 0,76",
    // }
    "P10,8 14,12 14,36 20,42 14,48 14,72 10,76 0,76 0,68 6,68 6,48 12,42 6,36 6,16 0,16 0,8",
    // ~
    "P0,34 4,34 12,42 16,42 24,34 28,34 36,42 40,42 40,52 36,52 28,44 24,44 16,52 12,52 4,44 0,44",
};

// Gaps that open the counters of typeface 1 to make typeface 0, in lattice units: the box a gap cuts out of
// a stroke, and whether its two cut lines are vertical (x = x0, x = x1) or horizontal (y = y0, y = y1).
struct Gap {
    char character;
    // The box spans the full thickness of the stroke, because a cut line reaches only from one
    // side of the box to the other and has to meet the outline at both ends. For 'o' it covers x
    // 12 to 20 and y 16 to 24, the middle of the bottom stroke.
    int64_t x0, y0, x1, y1;
    bool vertical;
};

// A character is cut once per entry, and one without an entry looks the same in both typefaces.
// The two gaps of '8' open one counter each, while both gaps of '0' cut its single counter and so
// split the glyph into a left and a right polygon.
constexpr Gap GAPS[] = {
    {'#', 22, 28, 30, 36, true},
    {'$', 16, 49, 24, 57, false},
    {'$', 16, 27, 24, 35, false},
    {'&', 16, 16, 24, 24, true},
    {'&', 10, 60, 18, 68, true},
    {'0', 14, 16, 22, 24, true},
    {'0', 14, 60, 22, 68, true},
    {'6', 14, 16, 22, 24, true},
    {'8', 14, 16, 22, 24, true},
    {'8', 14, 60, 22, 68, true},
    {'9', 14, 60, 22, 68, true},
    {'A', 14, 34, 22, 42, true},
    {'B', 12, 16, 20, 24, true},
    {'B', 12, 60, 20, 68, true},
    {'D', 12, 16, 20, 24, true},
    {'O', 14, 16, 22, 24, true},
    {'P', 12, 38, 20, 46, true},
    {'Q', 14, 60, 22, 68, true},
    {'R', 12, 60, 20, 68, true},
    {'a', 12, 16, 20, 24, true},
    {'b', 12, 44, 20, 52, true},
    {'d', 12, 16, 20, 24, true},
    {'e', 12, 44, 20, 52, true},
    {'g', 12, 16, 20, 24, true},
    {'o', 12, 16, 20, 24, true},
    {'p', 12, 16, 20, 24, true},
    {'q', 12, 16, 20, 24, true},
};

constexpr int64_t LATTICE = 1250;
// Glyphs are snapped to the default grid: lattice points halfway between grid points go to the upper one.
constexpr int64_t GLYPH_GRID = 100;

using Rings = std::vector<Ring>;  // outer ring first, then the holes

// Reads from left to right and adds each point to the last ring of the last polygon, so a "P" has
// to come before any "H" or coordinate. "P0,16 8,16 H2,18" would yield one polygon with two outer
// points and a hole of one point.
std::vector<Rings> parse_glyph(const char* source) {
    std::vector<Rings> polygons;
    const char* s = source;
    while (*s) {
        if (*s == 'P') {
            // The new polygon starts with one empty ring, ready to take the outer points.
            polygons.emplace_back(1);
            s++;
        } else if (*s == 'H') {
            polygons.back().emplace_back();
            s++;
        } else if (*s == ' ') {
            s++;
        } else {
            char* end;
            // strtoll stops at the comma, so end + 1 is where y begins; the second call leaves end
            // just behind the pair.
            const int64_t x = std::strtoll(s, &end, 10);
            const int64_t y = std::strtoll(end + 1, &end, 10);
            polygons.back().back().push_back({x, y});
            s = end;
        }
    }
    return polygons;
}

// One side of a gap: the line x = c (vertical) or y = c, between lo and hi along it.
struct CutLine {
    std::size_t gap;
    bool vertical;
    int64_t c, lo, hi;
};

// A point where a cut line meets a ring. Edge i runs from vertex i to the next vertex, and line is
// an index into the list built in cut_gaps. Ring, edge and offset together give the order in which
// the crossings are met when walking the rings.
struct Crossing {
    std::size_t ring;
    std::size_t edge;
    int64_t offset;  // distance from the edge's start along the edge (monotonic)
    IntPoint point;
    std::size_t line;
};

// For a vertical line x = c, along gives x, the coordinate that is compared with c, and across
// gives y, the one that varies on the line and is compared with lo and hi. A horizontal line swaps
// the two.
int64_t along(const IntPoint& p, bool vertical) { return vertical ? p.x : p.y; }
int64_t across(const IntPoint& p, bool vertical) { return vertical ? p.y : p.x; }

// Where the edges of a ring cross a cut line inside its range; an edge owns its start point, not its end.
void find_crossings(const Ring& ring, std::size_t ring_index, const CutLine& line, std::size_t line_index,
                    std::vector<Crossing>& out) {
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; i++) {
        const IntPoint& p = ring[i];
        const IntPoint& q = ring[(i + 1) % n];
        const int64_t pa = along(p, line.vertical), qa = along(q, line.vertical);
        // Skipping an edge that ends on the line stops a shared vertex from being counted twice.
        // It also drops edges lying in the line, and other edges parallel to it fail the range
        // test, so qa - pa is never zero below.
        if (qa == line.c || line.c < std::min(pa, qa) || line.c > std::max(pa, qa)) continue;
        const int64_t pb = across(p, line.vertical), qb = across(q, line.vertical);
        const int64_t numerator = (line.c - pa) * (qb - pb);
        const double exact = double(pb) + double(numerator) / double(qa - pa);
        // This test comes before the divisibility check because the line, extended beyond its gap,
        // may cross other edges at fractional points, and those crossings do not matter.
        if (exact < double(line.lo) || exact > double(line.hi)) continue;
        if (numerator % (qa - pa) != 0) throw std::logic_error("Glyph gap crosses an edge off the lattice.");
        // For the edge from (8, 16) to (24, 16) and the line x = 12, numerator is 4 * 0 = 0, so o
        // is 16, the point is (12, 16) and the offset is 4.
        const int64_t o = pb + numerator / (qa - pa);
        const IntPoint point = line.vertical ? IntPoint{line.c, o} : IntPoint{o, line.c};
        out.push_back({ring_index, i, std::abs(line.c - pa) + std::abs(o - pb), point, line_index});
    }
}

// Cuts the gaps out of one polygon. Each cut line crosses the stroke once, so it meets the polygon's rings
// twice; the ring pieces between crossings that lie inside a gap are dropped and the remaining pieces are
// joined across the cut lines. A ring starts with the first kept piece of the outer ring.
std::vector<Rings> cut_gaps(const Rings& rings, const std::vector<const Gap*>& gaps) {
    // Each gap adds two neighbouring lines with the same gap index, which later shows whether a
    // piece runs from one side of a gap to the other.
    std::vector<CutLine> lines;
    for (std::size_t g = 0; g < gaps.size(); g++) {
        const Gap& gap = *gaps[g];
        if (gap.vertical) {
            lines.push_back({g, true, gap.x0, gap.y0, gap.y1});
            lines.push_back({g, true, gap.x1, gap.y0, gap.y1});
        } else {
            lines.push_back({g, false, gap.y0, gap.x0, gap.x1});
            lines.push_back({g, false, gap.y1, gap.x0, gap.x1});
        }
    }
    std::vector<Crossing> crossings;
    for (std::size_t r = 0; r < rings.size(); r++)
        for (std::size_t l = 0; l < lines.size(); l++) find_crossings(rings[r], r, lines[l], l, crossings);
    // Puts the crossings in walking order, so those of one ring are adjacent and a piece runs from
    // one entry to the next. For 'o' the order is (12, 16) and (20, 16) on the outer ring, then
    // (20, 24) and (12, 24) on the hole.
    std::sort(crossings.begin(), crossings.end(), [](const Crossing& a, const Crossing& b) {
        return std::tie(a.ring, a.edge, a.offset) < std::tie(b.ring, b.edge, b.offset);
    });
    std::vector<std::vector<std::size_t>> on_line(lines.size());
    for (std::size_t k = 0; k < crossings.size(); k++) on_line[crossings[k].line].push_back(k);
    // Joining depends on exactly two crossings per line: arriving at one of them, the walk below
    // has just one place to go on from.
    for (const auto& ends : on_line)
        if (ends.size() != 2) throw std::logic_error("Glyph gap does not cross one stroke.");

    // Pieces of each ring from one crossing to the next; piece k starts at crossing k.
    std::vector<Ring> pieces(crossings.size());
    // The crossing at which piece k ends. The last piece of a ring wraps round to the ring's first
    // crossing.
    std::vector<std::size_t> piece_end(crossings.size());
    std::vector<bool> kept(crossings.size());
    std::vector<bool> ring_cut(rings.size(), false);
    for (std::size_t begin = 0; begin < crossings.size();) {
        std::size_t end = begin;
        while (end < crossings.size() && crossings[end].ring == crossings[begin].ring) end++;
        const Ring& ring = rings[crossings[begin].ring];
        ring_cut[crossings[begin].ring] = true;
        for (std::size_t k = begin; k < end; k++) {
            const std::size_t next = k + 1 < end ? k + 1 : begin;
            const Crossing& s = crossings[k];
            const Crossing& e = crossings[next];
            Ring& piece = pieces[k];
            piece.push_back(s.point);
            // Two successive crossings on one edge have no vertex between them, so nothing is
            // added. Otherwise the walk collects vertices up to the start of the edge that holds
            // the end crossing. It steps before it tests, because a piece that wraps round to an
            // earlier point of its own edge must pass through the whole ring.
            if (!(next != k && s.edge == e.edge && s.offset < e.offset)) {
                std::size_t i = s.edge;
                do {
                    i = (i + 1) % ring.size();
                    piece.push_back(ring[i]);
                } while (i != e.edge);
            }
            piece.push_back(e.point);
            piece_end[k] = next;
            const CutLine& a = lines[s.line];
            const CutLine& b = lines[e.line];
            const Gap& gap = *gaps[a.gap];
            // Drops a piece only if it links the two sides of one gap and stays in the box. The
            // box test matters because the rest of the ring links the same two lines the long way
            // round: in 'o', (12, 16) to (20, 16) goes and the remainder of the outer ring stays.
            const bool inside = a.gap == b.gap && s.line != e.line &&
                                std::all_of(piece.begin(), piece.end(), [&](const IntPoint& p) {
                                    return p.x >= gap.x0 && p.x <= gap.x1 && p.y >= gap.y0 && p.y <= gap.y1;
                                });
            kept[k] = !inside;
        }
        begin = end;
    }

    std::vector<Rings> result;
    std::vector<bool> used(crossings.size(), false);
    // Each closed walk over kept pieces becomes one polygon. In 'o' the outer piece ends at (12,
    // 16), the walk steps to (12, 24), follows the hole round to (20, 24) and steps back to (20,
    // 16), which leaves a single ring and no hole.
    for (std::size_t first = 0; first < crossings.size(); first++) {
        if (!kept[first] || used[first]) continue;
        Ring ring;
        std::size_t k = first;
        while (!used[k]) {
            // Arriving at a dropped piece means that the outline cannot be closed around the gap,
            // so the gap table does not fit the glyph.
            if (!kept[k]) throw std::logic_error("Glyph gap leaves an open outline.");
            used[k] = true;
            ring.insert(ring.end(), pieces[k].begin(), pieces[k].end());
            // The partner crossing on the same cut line starts the next piece, and the straight
            // step between the two becomes a wall of the gap.
            const auto& ends = on_line[crossings[piece_end[k]].line];
            k = ends[0] == piece_end[k] ? ends[1] : ends[0];
        }
        // A crossing that falls on a vertex appears twice in the piece that ends there, once as
        // the vertex and once as the crossing.
        remove_repeated_vertices(ring);
        result.push_back({std::move(ring)});
    }
    // A hole that no gap touches stays a hole and goes to the first polygon. Ring 0 is left out
    // because it is the outer ring.
    for (std::size_t r = 1; r < rings.size(); r++)
        if (!ring_cut[r]) result.front().push_back(rings[r]);
    return result;
}

Polygon glyph_polygon(Rings&& rings) {
    for (Ring& ring : rings) {
        // Even lattice coordinates land on the grid by themselves, as 2 gives 2500. Odd ones fall
        // halfway between grid points: 5 gives 6250 and snaps to 6300.
        for (IntPoint& p : ring) p = p * LATTICE;
        snap_points(ring, GLYPH_GRID);
    }
    Polygon polygon;
    polygon.vertices = std::move(rings.front());
    polygon.holes.assign(std::make_move_iterator(rings.begin() + 1), std::make_move_iterator(rings.end()));
    // The rings were assigned directly to the members, so the cache is cleared by hand before
    // anything is measured.
    polygon.clear_cache();
    return polygon;
}

std::array<Typeface, 2> build_typefaces() {
    std::array<Typeface, 2> typefaces;
    // Only fills the measure caches of the fixed glyph polygons, which measure without error.
    ErrorHandler error;
    // Glyphs and widths are appended in step with c, so both share the index character -
    // FIRST_CHARACTER that text_polygons uses for its lookups.
    for (int c = 0; c < Typeface::GLYPH_COUNT; c++) {
        const char character = char(Typeface::FIRST_CHARACTER + c);
        const std::vector<Rings> polygons = parse_glyph(GLYPH_SOURCES[c]);
        std::vector<const Gap*> gaps;
        for (const Gap& gap : GAPS)
            if (gap.character == character) gaps.push_back(&gap);
        std::vector<Rings> opened;
        for (const Rings& rings : polygons) {
            // A polygon with only an outer ring has no counter to open, so it is passed on whole.
            if (gaps.empty() || rings.size() == 1) {
                opened.push_back(rings);
            } else {
                std::vector<Rings> parts = cut_gaps(rings, gaps);
                opened.insert(opened.end(), std::make_move_iterator(parts.begin()),
                              std::make_move_iterator(parts.end()));
            }
        }
        // glyph_polygon moves the rings out of its argument, so each typeface needs a list of its
        // own to use up.
        std::vector<Rings> with_holes = polygons;
        for (int t = 0; t < 2; t++) {
            Typeface& typeface = typefaces[t];
            std::vector<Rings>& source = t == 0 ? opened : with_holes;
            std::vector<Polygon> glyph;
            // The width is the largest x over all polygons of the glyph, so a split glyph such as
            // '0' is as wide as its right half reaches.
            int64_t width = 0;
            for (Rings& rings : source) {
                glyph.push_back(glyph_polygon(std::move(rings)));
                // Fill the cached measures now: afterwards the glyphs are only read, from any thread. The
                // measures of a polygon do not depend on the context.
                width = std::max(width, glyph.back().box().max.x);
                glyph.back().area(GeometryContext{}, error);
                glyph.back().perimeter(GeometryContext{}, error);
            }
            typeface.glyphs.push_back(std::move(glyph));
            typeface.widths.push_back(width);
        }
    }
    return typefaces;
}

// p + times * step, clamped to the coordinate range (the polygon transform then reports the overflow).
IntPoint pen_step(const IntPoint& p, const IntPoint& step, int64_t times) {
    // The product of two 64-bit values plus a third fits Int128, so the clamp sees the exact
    // result. From y = 0 with a step of 50 and times = -2, the pen goes to y = -100.
    bool overflow = false;
    return {clamp_to_int64(Int128(p.x) + Int128(step.x) * times, overflow),
            clamp_to_int64(Int128(p.y) + Int128(step.y) * times, overflow)};
}

}  // namespace

const std::array<Typeface, 2>& builtin_typefaces() {
    // A local static is initialised once, even when several threads make the first call together.
    // If the build throws, the next call tries again.
    static const std::array<Typeface, 2> typefaces = build_typefaces();
    return typefaces;
}

std::vector<std::shared_ptr<Polygon>> Typeface::text_polygons(std::string_view text, const IntPoint& origin,
                                                              double rotation, double size, bool x_reflection,
                                                              const GeometryContext& context,
                                                              ErrorHandler& error) const {
    const IntPoint zero{0, 0};
    // Pen steps take the same rotation, size and reflection as the glyphs but no translation, so
    // the text advances along its own turned baseline.
    auto advance = [&](int64_t x, int64_t y) { return transform_point({x, y}, zero, rotation, size, x_reflection); };
    // A space is four letter spacings wide, and a tab is simply four spaces, with no alignment to
    // stops.
    const IntPoint space = advance(4 * letter_spacing, 0);
    const IntPoint line = advance(0, line_spacing);
    std::vector<std::shared_ptr<Polygon>> result;
    IntPoint pen = origin;
    // Counts the lines moved down so far. A new line is placed from origin with this count, not
    // from the last pen position, which also brings the pen back to the start of the line.
    int64_t lines = 0;
    bool warned = false;
    for (const char ch : text) {
        // Plain char may be signed. As unsigned values, bytes from 128 up fall past the printable
        // range and end in the warning branch.
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b >= FIRST_CHARACTER && b < FIRST_CHARACTER + GLYPH_COUNT) {
            const std::size_t index = b - FIRST_CHARACTER;
            for (const Polygon& glyph : glyphs[index]) {
                // The copy is transformed, so the shared glyph stays as built. If the transform
                // reports an error, the polygon is still added and the loop goes on, so error has
                // to be checked before the result is used.
                auto polygon = std::make_shared<Polygon>(glyph);
                polygon->transform(pen, rotation, size, x_reflection, context, error);
                result.push_back(std::move(polygon));
            }
            // The next glyph starts one letter spacing beyond the right edge of this one, and a
            // glyph made of several polygons moves the pen only once.
            pen = pen_step(pen, advance(widths[index] + letter_spacing, 0), 1);
        } else if (b == ' ') {
            pen = pen_step(pen, space, 1);
        } else if (b == '\t') {
            pen = pen_step(pen, space, 4);
        } else if (b == '\n') {
            lines++;
            pen = pen_step(origin, line, -lines);
        } else if (b == '\r') {
            // Returns to the start of the current line without counting a new one, so "\r\n" moves
            // down by a single line.
            pen = pen_step(origin, line, -lines);
        } else if (b == '\v' || b == '\f') {
            // Vertical tab and form feed both count as four line feeds.
            lines += 4;
            pen = pen_step(origin, line, -lines);
        } else if (!warned) {
            warned = true;
            error.warning(
                "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126.");
        }
    }
    return result;
}

}  // namespace lumo
