#pragma once

// The vocabulary of the grid router: router cells, the eight directions with their steps and occupancy
// kinds, cell transforms, footprints of cells, packed cells and search state keys, and the facing test of
// two ports.
//
// Cell (i, j) is centred on (i * grid, j * grid) database units; a coordinate v lies in cell
// floor((v + h) / grid), h = grid / 2 truncated.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/units.h"

namespace lumo {

class Port;

using Cell = Vector<int32_t, 2>;
using CellBox = Box<int32_t, 2>;
// Search state: direction index in bits 0-3, y + 2^29 in bits 4-33, x + 2^29 in bits 34-63.
using StateKey = uint64_t;

// Cells that a search state can hold: -2^29 to 2^29 - 1 on both axes.
constexpr int32_t STATE_COORDINATE_MIN = -(int32_t(1) << 29);
constexpr int32_t STATE_COORDINATE_MAX = (int32_t(1) << 29) - 1;
// The kinds of traffic the grid keeps apart in a cell: one per line of travel, and the non-directional kind
// of turns, crossings, S-bends and end connections. The value is the kind's index in the grid's tables.
enum class TrafficKind : uint8_t {
    horizontal = 0,       // travel at 0 or 180 degrees
    rising = 1,           // 45 or 225
    vertical = 2,         // 90 or 270
    falling = 3,          // 135 or 315
    non_directional = 4,
};
constexpr uint8_t kind_index(TrafficKind kind) { return uint8_t(kind); }
constexpr uint8_t NON_DIRECTIONAL_KIND = kind_index(TrafficKind::non_directional);
constexpr double SQRT2 = 1.4142135623730951;

// The angle modulo 360 (0 to 315) when that is a multiple of 45; any other angle gives 0.
int32_t normalize_angle(int32_t angle);

// Index of a direction of travel (degrees, a multiple of 45 from 0 to 315): 0 to 7.
constexpr std::size_t direction_index(int32_t angle) { return std::size_t(angle / 45); }
// Index of an axis direction (degrees): 0 to 3.
constexpr std::size_t axis_index(int32_t angle) { return std::size_t(angle / 90); }
// Index of a turn from a direction of travel in the oriented footprints of a template: 2 * direction index,
// plus 1 for a counter-clockwise turn.
constexpr std::size_t turn_index(int32_t angle, bool counter_clockwise) {
    return 2 * direction_index(angle) + (counter_clockwise ? 1 : 0);
}

struct GridDirection {
    int32_t angle = 0;
    // Within 1e-16 of the multiple of 45 after reduction modulo 360.
    bool exact = false;
};
// The nearest multiple of 45 of an angle in degrees, normalised.
GridDirection angle_to_direction(double angle);

inline bool is_diagonal(int32_t angle) { return angle == 45 || angle == 135 || angle == 225 || angle == 315; }
inline bool is_axis(int32_t angle) { return angle == 0 || angle == 90 || angle == 180 || angle == 270; }
// (1, 0), (1, 1), (0, 1), ... for 0, 45, 90, ...; (0, 0) for any other angle.
Cell direction_step(int32_t angle);
// Traffic kind of a direction: 0 for 0 and 180, 1 for 45 and 225, 2 for 90 and 270, 3 for 135 and 315,
// NON_DIRECTIONAL_KIND otherwise.
uint8_t occupancy_kind(int32_t angle);
// The cell vector across the travel of a kind (0 to 3).
Cell halo_line(uint8_t kind);
// v lies on the open ray from the origin in the direction.
bool on_ray(int32_t angle, const Cell& v);
// (along, left) of v for an axis direction; (0, 0) for any other angle.
Cell rotate_into_frame(int32_t axis_angle, const Cell& v);

// A linear map of cell vectors (a rotation, possibly after a reflection).
struct CellTransform {
    int32_t xx = 1, xy = 0, yx = 0, yy = 1;
    Cell operator()(const Cell& v) const { return {xx * v.x + xy * v.y, yx * v.x + yy * v.y}; }
};
// The map that turns a template footprint into travel direction `angle`: with `counter_clockwise` the
// template's own (left) turn, else its mirror image. `diagonal` is set for 45, 135, 225 and 315.
CellTransform cell_transform(int32_t angle, bool counter_clockwise, bool& diagonal);

// Cells relative to the cell a footprint is applied at.
struct CellFootprint {
    Cell origin{};     // the step or exit offset that defines the footprint
    CellBox bounds{};  // box of `cells`; all zero without cells
    std::vector<Cell> cells;
    // `cells` packed (pack_cell_key), sorted and unique, for the overlap tests of the search.
    std::vector<uint64_t> keys;
    // Row y - bounds.min.y has bit x - bounds.min.x set for each cell (x, y); empty when the box is wider
    // than 64 cells.
    std::vector<uint64_t> rows;

    // Fills `bounds`, `keys` and `rows` from `cells`.
    void finish();
    // The cells shifted by `at`, in order.
    void translated(const Cell& at, std::vector<Cell>& out) const;
    // Placed at `at`, the footprint's box lies inside `limits` (inclusive); true without cells.
    bool fits_in_bounds(const Cell& at, const CellBox& limits) const {
        if (cells.empty()) return true;
        return int64_t(bounds.min.x) + at.x >= limits.min.x && int64_t(bounds.min.y) + at.y >= limits.min.y &&
               int64_t(bounds.max.x) + at.x <= limits.max.x && int64_t(bounds.max.y) + at.y <= limits.max.y;
    }
    // Whether the relative cell is one of `cells`.
    bool contains(const Cell& relative) const;
};

// s, 2s, ..., n s for v = n s with s the sign vector of v (n the larger magnitude).
CellFootprint line_footprint(const Cell& v);
// The box of the cells; all zero for none.
CellBox cell_bounds(const std::vector<Cell>& cells);

// x in the low 32 bits, y in the high 32 bits (the memory image of the pair).
inline uint64_t pack_cell(const Cell& c) { return uint64_t(uint32_t(c.x)) | (uint64_t(uint32_t(c.y)) << 32); }
inline Cell unpack_cell(uint64_t p) { return {int32_t(uint32_t(p)), int32_t(uint32_t(p >> 32))}; }
// x in the high 32 bits, y in the low ones: the order of the search's footprint keys.
inline uint64_t pack_cell_key(const Cell& c) { return (uint64_t(uint32_t(c.x)) << 32) | uint64_t(uint32_t(c.y)); }

inline bool CellFootprint::contains(const Cell& relative) const {
    if (relative.x < bounds.min.x || relative.x > bounds.max.x || relative.y < bounds.min.y || relative.y > bounds.max.y)
        return false;
    return std::binary_search(keys.begin(), keys.end(), pack_cell_key(relative));
}

// Whether footprint a placed at `at_a` and footprint b placed at `at_b` share a cell.
bool footprints_meet(const CellFootprint& a, const Cell& at_a, const CellFootprint& b, const Cell& at_b);

inline bool state_packable(int64_t v) { return v >= STATE_COORDINATE_MIN && v <= STATE_COORDINATE_MAX; }
inline StateKey state_key(const Cell& c, int32_t direction_index) {
    return (uint64_t(int64_t(c.x) - STATE_COORDINATE_MIN) << 34) | (uint64_t(int64_t(c.y) - STATE_COORDINATE_MIN) << 4) |
           uint64_t(direction_index);
}
inline Cell state_cell(StateKey key) {
    return {int32_t(int64_t(key >> 34) + STATE_COORDINATE_MIN),
            int32_t(int64_t((key >> 4) & ((uint64_t(1) << 30) - 1)) + STATE_COORDINATE_MIN)};
}
inline int32_t state_angle(StateKey key) { return int32_t(key & 15) * 45; }

// floor((v + h) / grid) in double precision: the cell coordinate of a database coordinate, not reduced
// to 32 bits (callers check the range before they narrow it).
double cell_coordinate(int64_t v, int64_t grid);
// The cell coordinate clamped into the 32-bit range.
int32_t clamped_cell_coordinate(int64_t v, int64_t grid);
inline Cell clamped_cell(const IntPoint& p, int64_t grid) {
    return {clamped_cell_coordinate(p.x, grid), clamped_cell_coordinate(p.y, grid)};
}
// A database box to cells (each bound converted, clamped into 32 bits).
CellBox box_to_cells(const IntBox& box, int64_t grid);

// Where port q lies for a route leaving port p (both at multiples of 45 degrees, facing each other):
// the distance along the route's direction and the offset to its left (database units), and p's
// rounded input direction. None for other pairs of directions and for diagonal pairs that are not
// aligned.
struct FacingOffset {
    int64_t along = 0;
    int64_t lateral = 0;
    int32_t direction = 0;
};
std::optional<FacingOffset> facing_offset(const Port& p, const Port& q);
// The same for ports given by their centres and input directions.
std::optional<FacingOffset> facing_offset(const IntPoint& p_center, double p_direction, const IntPoint& q_center,
                                          double q_direction);

}  // namespace lumo
