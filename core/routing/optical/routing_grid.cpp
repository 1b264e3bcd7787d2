/*
 * Turns angles and database coordinates into the router's directions and cells, and tests sets of
 * cells for overlap. Angles are first reduced to a multiple of 45, whose eighth then indexes the
 * step and transform tables. A footprint goes through finish() once its cells are set, because
 * contains() and footprints_meet() read the bounds, keys and rows derived there. Apart from that
 * derived data the functions keep no state.
 */
#include "routing/optical/routing_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "design/port.h"

namespace lumo {

namespace {

// Angles below this magnitude that are whole multiples of 45 are exact multiples (as doubles) of 45 and 360.
constexpr double EXACT_TURNS = 1e12;

// Indexed by angle / 45, counter-clockwise from +x. Diagonal steps move one cell on both axes.
constexpr Cell STEPS[8] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};

// The range test matters as much as the remainder: -45 and 360 are multiples too, but would index
// outside the tables of eight.
bool is_multiple_of_45(int32_t angle) { return angle >= 0 && angle < 360 && angle % 45 == 0; }

}  // namespace

// Negative remainders are lifted by a turn, so -90 gives 270, while 50 is no multiple of 45 and
// gives 0.
int32_t normalize_angle(int32_t angle) {
    int32_t a = angle % 360;
    if (a < 0) a += 360;
    return a % 45 == 0 ? a : 0;
}

// Tries exact multiples within one turn, then exact multiples some turns away, and rounds whatever
// is left. NaN and infinities keep the default result, angle 0 and not exact.
GridDirection angle_to_direction(double angle) {
    GridDirection result;
    if (!std::isfinite(angle)) return result;
    // A whole multiple of 45 within one turn is its own direction.
    if (angle >= 0.0 && angle < 360.0) {
        const double eighths = angle / 45.0;
        if (eighths == double(int32_t(eighths))) {
            result.angle = int32_t(eighths) * 45;
            result.exact = true;
            return result;
        }
    } else if (angle > -EXACT_TURNS && angle < EXACT_TURNS) {
        // A whole multiple of 45 a few turns away (a port turned back, a placed rotation added): its
        // remainders below are exact, so the eighth of a turn it names is the direction.
        const double eighths = angle / 45.0;
        const int64_t whole = int64_t(eighths);
        // Multiplying back confirms that the division did not round onto a whole number. For -450
        // `whole` is -10, which reduces to 6 and gives 270.
        if (double(whole) == eighths && double(whole) * 45.0 == angle) {
            result.angle = int32_t(((whole % 8) + 8) % 8) * 45;
            result.exact = true;
            return result;
        }
    }
    // Halves round away from zero, so 22.5 goes to 45. For -50 this is -1, which normalises to
    // 315; the remainder 310 differs from that by 5, so the result is not exact.
    const double turns = std::round(angle / 45.0);
    // Huge angles: the multiple is taken modulo 8 before narrowing.
    const double reduced = std::fmod(turns, 8.0);
    result.angle = normalize_angle(int32_t(reduced) * 45);
    double r = std::fmod(angle, 360.0);
    if (r < 0) r += 360.0;
    // Doubles near 45 and above are spaced wider than this tolerance, so there it amounts to
    // equality; next to 0 it still accepts an angle such as 1e-17.
    result.exact = std::fabs(r - result.angle) <= 1e-16;
    return result;
}


Cell direction_step(int32_t angle) { return is_multiple_of_45(angle) ? STEPS[angle / 45] : Cell{0, 0}; }

// Opposite directions are four indices apart, so the remainder joins them: 45 and 225 both give 1.
uint8_t occupancy_kind(int32_t angle) { return is_multiple_of_45(angle) ? uint8_t((angle / 45) % 4) : NON_DIRECTIONAL_KIND; }

Cell halo_line(uint8_t kind) {
    // Each entry is perpendicular to its kind's step, for example (1, -1) against (1, 1) for
    // rising traffic.
    static constexpr Cell LINES[4] = {{0, 1}, {1, -1}, {1, 0}, {1, 1}};
    return kind < 4 ? LINES[kind] : Cell{0, 0};
}

// The origin itself is not on the ray. On diagonals one sign test suffices, because the equation
// fixes the sign of the other coordinate.
bool on_ray(int32_t angle, const Cell& v) {
    switch (angle) {
        case 0: return v.y == 0 && v.x > 0;
        case 45: return v.x >= 1 && v.x == v.y;
        case 90: return v.x == 0 && v.y >= 1;
        case 135: return v.y >= 1 && v.x == -v.y;
        case 180: return v.y == 0 && v.x < 0;
        case 225: return v.x < 0 && v.x == v.y;
        case 270: return v.x == 0 && v.y < 0;
        case 315: return v.x >= 1 && v.x == -v.y;
        default: return false;
    }
}

Cell rotate_into_frame(int32_t axis_angle, const Cell& v) {
    switch (axis_angle) {
        case 0: return {v.x, v.y};
        // Facing +y, left is -x: (-2, 5) becomes (5, 2), five cells ahead and two to the left.
        case 90: return {v.y, -v.x};
        case 180: return {-v.x, -v.y};
        case 270: return {-v.y, v.x};
        default: return {0, 0};
    }
}

CellTransform cell_transform(int32_t angle, bool counter_clockwise, bool& diagonal) {
    // (xx, xy, yx, yy) per angle index: the turn kept, then mirrored.
    static constexpr CellTransform KEPT[8] = {{1, 0, 0, 1},  {0, -1, -1, 0}, {0, -1, 1, 0}, {1, 0, 0, -1},
                                              {-1, 0, 0, -1}, {0, 1, 1, 0},   {0, 1, -1, 0}, {-1, 0, 0, 1}};
    // Diagonal entries fit a 45-degree template run backwards, which travels at 225 and then 180.
    // At index 1 the kept map takes these to 45 and 90, a left turn, and this table takes them to
    // 45 and 0, a right turn.
    static constexpr CellTransform MIRRORED[8] = {{1, 0, 0, -1}, {-1, 0, 0, -1}, {0, 1, 1, 0},  {0, 1, -1, 0},
                                                  {-1, 0, 0, 1}, {1, 0, 0, 1},   {0, -1, -1, 0}, {0, -1, 1, 0}};
    diagonal = is_diagonal(angle);
    // An angle outside the eight directions gives the identity map, with `diagonal` already false.
    if (!is_multiple_of_45(angle)) return {};
    return counter_clockwise ? KEPT[angle / 45] : MIRRORED[angle / 45];
}

CellBox cell_bounds(const std::vector<Cell>& cells) {
    // The zero box equals that of a single cell at the origin, so callers tell the two apart by
    // `cells`, not by the bounds.
    if (cells.empty()) return {{0, 0}, {0, 0}};
    CellBox box = CellBox::empty();
    for (const Cell& c : cells) box.add(c);
    return box;
}

// Has to run again after a change to `cells`, or the overlap tests answer for the old ones.
void CellFootprint::finish() {
    bounds = cell_bounds(cells);
    keys.clear();
    keys.reserve(cells.size());
    for (const Cell& c : cells) keys.push_back(pack_cell_key(c));
    // Keys compare as unsigned numbers, so negative coordinates sort after positive ones; the
    // binary search in contains() uses the same order.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    rows.clear();
    // A difference of 63 still means 64 columns, which just fit one word per row. Wider footprints
    // leave `rows` empty and are compared through their keys.
    if (cells.empty() || int64_t(bounds.max.x) - bounds.min.x >= 64) return;
    rows.assign(std::size_t(int64_t(bounds.max.y) - bounds.min.y + 1), 0);
    for (const Cell& c : cells) rows[std::size_t(c.y - bounds.min.y)] |= uint64_t(1) << (c.x - bounds.min.x);
}

// Intersects the placed boxes first, then compares rows of bits if both footprints have them, and
// otherwise looks up cells one by one.
bool footprints_meet(const CellFootprint& a, const Cell& at_a, const CellFootprint& b, const Cell& at_b) {
    if (a.cells.empty() || b.cells.empty()) return false;
    // Both boxes placed, in 64-bit coordinates.
    const int64_t ax0 = int64_t(a.bounds.min.x) + at_a.x, ay0 = int64_t(a.bounds.min.y) + at_a.y;
    const int64_t bx0 = int64_t(b.bounds.min.x) + at_b.x, by0 = int64_t(b.bounds.min.y) + at_b.y;
    const int64_t x0 = std::max(ax0, bx0), y0 = std::max(ay0, by0);
    const int64_t x1 = std::min(int64_t(a.bounds.max.x) + at_a.x, int64_t(b.bounds.max.x) + at_b.x);
    const int64_t y1 = std::min(int64_t(a.bounds.max.y) + at_a.y, int64_t(b.bounds.max.y) + at_b.y);
    if (x0 > x1 || y0 > y1) return false;
    // Column x0 lies in both boxes at this point, so the two shifts stay between 0 and 63. With
    // boxes starting at columns 0 and 6, x0 is 6 and the shifts are 6 and 0.
    if (!a.rows.empty() && !b.rows.empty()) {
        // Shifted so that bit 0 is column x0 in both; past x1 one of the two rows has no bits.
        const int64_t sa = x0 - ax0, sb = x0 - bx0;
        for (int64_t y = y0; y <= y1; y++)
            if ((a.rows[std::size_t(y - ay0)] >> sa) & (b.rows[std::size_t(y - by0)] >> sb)) return true;
        return false;
    }
    // Looks up the cells of the smaller one in the other.
    if (a.cells.size() < b.cells.size()) {
        // Adding at_a and subtracting at_b moves a cell of a into b's own coordinates, where the
        // keys are defined.
        for (const Cell& c : a.cells)
            if (b.contains(c + at_a - at_b)) return true;
    } else {
        for (const Cell& c : b.cells)
            if (a.contains(c + at_b - at_a)) return true;
    }
    return false;
}

// Clearing `out` keeps its capacity for repeated calls, but it must not be the footprint's own
// `cells`.
void CellFootprint::translated(const Cell& at, std::vector<Cell>& out) const {
    out.clear();
    out.reserve(cells.size());
    for (const Cell& c : cells) out.push_back(c + at);
}

CellFootprint line_footprint(const Cell& v) {
    CellFootprint footprint;
    footprint.origin = v;
    const int32_t n = std::max(std::abs(v.x), std::abs(v.y));
    const Cell s{(v.x > 0) - (v.x < 0), (v.y > 0) - (v.y < 0)};
    footprint.cells.reserve(std::size_t(n));
    // The start cell is left out, and a zero vector gives no cells. The line ends on v when v is
    // axis-aligned or diagonal: (-3, 3) gives (-1, 1), (-2, 2), (-3, 3).
    for (int32_t i = 1; i <= n; i++) footprint.cells.push_back(s * i);
    footprint.finish();
    return footprint;
}

double cell_coordinate(int64_t v, int64_t grid) {
    const int64_t h = grid / 2;
    // Adding after the conversion to double cannot overflow, and floor keeps negative values in
    // the right cell: on a grid of 5, -3 gives floor(-1 / 5) = -1, while -2 to 2 give 0.
    return std::floor((double(v) + double(h)) / double(grid));
}

int32_t clamped_cell_coordinate(int64_t v, int64_t grid) {
    const double c = cell_coordinate(v, grid);
    // Clamping precedes the cast because converting an out-of-range double to an integer is
    // undefined. The negated test sends NaN to the minimum as well.
    if (!(c >= double(std::numeric_limits<int32_t>::min()))) return std::numeric_limits<int32_t>::min();
    if (c > double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(c);
}

CellBox box_to_cells(const IntBox& box, int64_t grid) {
    // The cell holding the upper bound is included: on a grid of 10, a side from 0 to 10 covers
    // cells 0 to 1.
    return {{clamped_cell_coordinate(box.min.x, grid), clamped_cell_coordinate(box.min.y, grid)},
            {clamped_cell_coordinate(box.max.x, grid), clamped_cell_coordinate(box.max.y, grid)}};
}

std::optional<FacingOffset> facing_offset(const Port& p, const Port& q) {
    return facing_offset(p.center, p.input_direction, q.center, q.input_direction);
}

// The route leaves p against its input direction and enters q along q's, so the pair must differ
// by 180 degrees. Since the difference of the centres is turned into the route's frame, a negative
// `along` means that q lies behind p.
std::optional<FacingOffset> facing_offset(const IntPoint& p_center, double p_direction, const IntPoint& q_center,
                                          double q_direction) {
    const GridDirection b = angle_to_direction(p_direction);
    const GridDirection d = angle_to_direction(q_direction);
    if (!b.exact || !d.exact) return std::nullopt;
    // Differences of coordinates within the 64-bit range.
    const int64_t dx = q_center.x - p_center.x;
    const int64_t dy = q_center.y - p_center.y;
    FacingOffset result;
    result.direction = b.angle;
    // On an aligned diagonal both differences have the same size, so the distance is one of them
    // times the square root of 2: 100 gives 141. The lateral offset stays 0.
    const auto diagonal = [](int64_t v) { return int64_t(std::llround(double(v) * SQRT2)); };
    // Input 180 at p means travel towards +x. With p at (0, 0) and q at (100, 20) this gives 100
    // along and 20 to the left.
    if (b.angle == 180 && d.angle == 0) {
        result.along = dx;
        result.lateral = dy;
    } else if (b.angle == 270 && d.angle == 90) {
        result.along = dy;
        result.lateral = -dx;
    } else if (b.angle == 0 && d.angle == 180) {
        result.along = -dx;
        result.lateral = -dy;
    } else if (b.angle == 90 && d.angle == 270) {
        result.along = -dy;
        result.lateral = dx;
    } else if (b.angle == 225 && d.angle == 45 && dx == dy) {
        result.along = diagonal(dx);
    } else if (b.angle == 45 && d.angle == 225 && dx == dy) {
        result.along = diagonal(-dx);
    } else if (b.angle == 135 && d.angle == 315 && dx == -dy) {
        result.along = diagonal(dx);
    } else if (b.angle == 315 && d.angle == 135 && dx == -dy) {
        result.along = diagonal(-dx);
    } else {
        return std::nullopt;
    }
    return result;
}

}  // namespace lumo
