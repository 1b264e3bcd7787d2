// Reduction of polygons to routing grid cells through the extents of their pieces in row and column strips.

#include "routing/optical/cell_raster.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/units.h"
#include "geometry/boolean.h"
#include "geometry/exact.h"

namespace lumo {

namespace {

using Wide = __int128;

int64_t saturate(Wide v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

// floor((v + h) / g) of a 64-bit coordinate, exactly.
int64_t cell_floor(int64_t v, int64_t g) {
    const Wide shifted = Wide(v) + g / 2;
    Wide q = shifted / g;
    if (shifted % g != 0 && shifted < 0) q--;
    return saturate(q);
}

Wide floor_div(Wide n, Wide d) {
    if (d < 0) n = -n, d = -d;
    Wide q = n / d;
    if (n % d != 0 && n < 0) q--;
    return q;
}

bool axis_aligned_rectangle(const Polygon& polygon, IntBox& box) {
    if (!polygon.holes.empty() || polygon.vertices.size() != 4) return false;
    const auto& v = polygon.vertices;
    for (std::size_t i = 0; i < 4; i++) {
        const IntPoint& a = v[i];
        const IntPoint& b = v[(i + 1) % 4];
        if (a.x != b.x && a.y != b.y) return false;
    }
    box = polygon.box();
    return box.min.x < box.max.x && box.min.y < box.max.y;
}

// Extents of the polygons inside the strips of rows (or columns) of a cell box: for each row, the
// smallest and largest x over the vertices of the intersection pieces.
struct StripExtents {
    std::vector<int64_t> low, high;
    std::vector<uint8_t> found;
    explicit StripExtents(std::size_t n) : low(n, 0), high(n, 0), found(n, 0) {}
    void add(std::size_t i, int64_t a, int64_t b) {
        if (!found[i]) {
            found[i] = 1;
            low[i] = a;
            high[i] = b;
        } else {
            low[i] = std::min(low[i], a);
            high[i] = std::max(high[i], b);
        }
    }
};

// Intersects the polygons with the strips across `along` (rows for x extents when `rows`), every other
// strip at once, so that the pieces of one operation never touch and each lies in one strip.
bool engine_strip_extents(const std::vector<BooleanPolygon>& polygons, const CellBox& box, int64_t g, bool rows,
                          StripExtents& out, const GeometryContext& context, ErrorHandler& error) {
    const int64_t h = g / 2;
    const int32_t first = rows ? box.min.y : box.min.x;
    const int32_t last = rows ? box.max.y : box.max.x;
    const int64_t across_low = saturate(Wide(g) * (rows ? box.min.x : box.min.y) - h);
    const int64_t across_high = saturate(Wide(g) * (rows ? box.max.x : box.max.y) + h);
    std::vector<BooleanPolygon> strips;
    for (int parity = 0; parity < 2; parity++) {
        for (int64_t start = int64_t(first) + parity; start <= last;) {
            strips.clear();
            for (int64_t k = start; k <= last && int64_t(strips.size()) < RASTER_STRIPS_PER_OPERATION; k += 2) {
                const int64_t a = saturate(Wide(g) * k - h), b = saturate(Wide(g) * k + h);
                BooleanPolygon strip;
                if (rows) strip.outer = {{across_low, a}, {across_high, a}, {across_high, b}, {across_low, b}};
                else strip.outer = {{a, across_low}, {b, across_low}, {b, across_high}, {a, across_high}};
                strips.push_back(std::move(strip));
                start = k + 2;
            }
            const std::vector<Polygon> pieces =
                polygon_boolean(polygons, strips, BooleanOperation::Intersection, context, error);
            if (!error.ok()) return false;
            for (const Polygon& piece : pieces) {
                if (piece.vertices.empty()) continue;
                IntBox pb = IntBox::empty();
                for (const IntPoint& p : piece.vertices) pb.add(p);
                const int64_t centre = rows ? pb.min.y + (pb.max.y - pb.min.y) / 2 : pb.min.x + (pb.max.x - pb.min.x) / 2;
                const int64_t k = cell_floor(centre, g);
                if (k < first || k > last) continue;
                if (rows) out.add(std::size_t(k - first), pb.min.x, pb.max.x);
                else out.add(std::size_t(k - first), pb.min.y, pb.max.y);
            }
        }
    }
    return true;
}

// ---- the scan over the edges ----
//
// The engine takes vertices to the geometry grid, cuts every edge at the strip lines with the crossings
// rounded down, and snap-rounds the rest: every vertex of a piece is a rounded-down point of the exact
// piece's boundary, and the exact extremes are such vertices. So a piece's extents are the rounded-down
// exact extents, and these are the extents over the parts of the polygon edges inside each open strip.
// That holds where the polygon's region is bounded by all of its edges: one simple ring, no holes.

// Engine coordinates stay below this, so that differences and their products are exact in 128 bits.
constexpr int64_t SCAN_LIMIT = int64_t(1) << 60;

Wide orient(const IntPoint& a, const IntPoint& b, const IntPoint& c) {
    return Wide(b.x - a.x) * Wide(c.y - a.y) - Wide(b.y - a.y) * Wide(c.x - a.x);
}

// A ring without repeated points is simple: no turn back along an edge, no two edges apart from
// neighbours sharing a point. Edges are compared only where their boxes overlap, in order of lowest y.
bool simple_ring(const Ring& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return false;
    for (std::size_t i = 0; i < n; i++) {
        const IntPoint& a = ring[(i + n - 1) % n];
        const IntPoint& b = ring[i];
        const IntPoint& c = ring[(i + 1) % n];
        const Wide dot = Wide(b.x - a.x) * Wide(c.x - b.x) + Wide(b.y - a.y) * Wide(c.y - b.y);
        if (orient(a, b, c) == 0 && dot < 0) return false;
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; i++) order[i] = i;
    const auto low_y = [&](std::size_t e) { return std::min(ring[e].y, ring[(e + 1) % n].y); };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return low_y(a) < low_y(b); });
    for (std::size_t s = 0; s < n; s++) {
        const std::size_t i = order[s];
        const IntPoint& a = ring[i];
        const IntPoint& b = ring[(i + 1) % n];
        const int64_t top = std::max(a.y, b.y);
        const int64_t left = std::min(a.x, b.x), right = std::max(a.x, b.x);
        for (std::size_t t = s + 1; t < n && low_y(order[t]) <= top; t++) {
            const std::size_t j = order[t];
            if (j == (i + 1) % n || i == (j + 1) % n) continue;
            const IntPoint& c = ring[j];
            const IntPoint& d = ring[(j + 1) % n];
            if (std::max(c.x, d.x) < left || std::min(c.x, d.x) > right) continue;
            if (segments_meet(a, b, c, d)) return false;
        }
    }
    return true;
}

// Snap rounding can squash a piece thinner than a grid step to nothing: the tip of a convex corner one
// step inside a strip line it points at, or of a sharp corner. Rings with such corners go to the engine.
bool fine_features(const Ring& ring, int64_t g, int64_t grid) {
    const std::size_t n = ring.size();
    Wide area = 0;
    for (std::size_t i = 0; i < n; i++) area += Wide(ring[i].x) * ring[(i + 1) % n].y - Wide(ring[(i + 1) % n].x) * ring[i].y;
    const auto to_grid = [&](int64_t v) { return grid <= 1 ? v : snap_coordinate(v, grid) / grid; };
    const int64_t scale = std::max<int64_t>(grid, 1), h = g / 2;
    // A strip line at `v + side`.
    const auto line_at = [&](int64_t v, int side) {
        const int64_t k = cell_floor(saturate(Wide(v) * scale), g);
        for (int64_t j = k - 1; j <= k + 1; j++)
            for (const int64_t line : {to_grid(saturate(Wide(g) * j - h)), to_grid(saturate(Wide(g) * j + h))})
                if (Wide(line) - v == side) return true;
        return false;
    };
    // The corner's neighbours both lie on one side of it along a coordinate: the line one step that way.
    const auto tip_near_line = [&](int64_t before, int64_t at, int64_t after) {
        if (before < at && after < at) return line_at(at, -1);
        if (before > at && after > at) return line_at(at, 1);
        return false;
    };
    for (std::size_t i = 0; i < n; i++) {
        const IntPoint& a = ring[(i + n - 1) % n];
        const IntPoint& b = ring[i];
        const IntPoint& c = ring[(i + 1) % n];
        const Wide turn = orient(a, b, c);
        if (turn == 0 || (turn > 0) != (area > 0)) continue;
        if (tip_near_line(a.x, b.x, c.x) || tip_near_line(a.y, b.y, c.y)) return true;
        const double ux = double(a.x - b.x), uy = double(a.y - b.y), vx = double(c.x - b.x), vy = double(c.y - b.y);
        // Convex corners under 60 degrees.
        if (ux * vx + uy * vy > 0.5 * std::sqrt((ux * ux + uy * uy) * (vx * vx + vy * vy))) return true;
    }
    return false;
}

// The polygons' rings in engine coordinates (grid steps), or false where the scan does not apply.
bool scan_rings(const std::vector<Polygon>& polygons, int64_t g, int64_t grid, const IntBox& inside,
                std::vector<Ring>& rings) {
    const auto to_grid = [&](int64_t v) { return grid <= 1 ? v : snap_coordinate(v, grid) / grid; };
    rings.clear();
    for (const Polygon& polygon : polygons) {
        if (!polygon.holes.empty()) return false;
        Ring ring;
        ring.reserve(polygon.vertices.size());
        for (const IntPoint& v : polygon.vertices) {
            if (v.x < inside.min.x || v.x > inside.max.x || v.y < inside.min.y || v.y > inside.max.y) return false;
            const IntPoint p{to_grid(v.x), to_grid(v.y)};
            if (p.x <= -SCAN_LIMIT || p.x >= SCAN_LIMIT || p.y <= -SCAN_LIMIT || p.y >= SCAN_LIMIT) return false;
            if (ring.empty() || !(ring.back() == p)) ring.push_back(p);
        }
        while (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
        if (!simple_ring(ring) || fine_features(ring, g, grid)) return false;
        rings.push_back(std::move(ring));
    }
    return true;
}

// Extents across the strips of rows [first, last] (y across, x along; columns come with x and y swapped):
// every edge is cut to the open strips it passes, crossings rounded down.
void scan_strip_extents(const std::vector<Ring>& rings, int64_t first, int64_t last, int64_t g, int64_t grid,
                        StripExtents& out) {
    const int64_t h = g / 2;
    const auto to_grid = [&](int64_t v) { return grid <= 1 ? v : snap_coordinate(v, grid) / grid; };
    const std::size_t count = std::size_t(last - first + 1);
    std::vector<int64_t> low(count), high(count);
    for (std::size_t i = 0; i < count; i++) {
        const int64_t k = first + int64_t(i);
        low[i] = to_grid(saturate(Wide(g) * k - h));
        high[i] = to_grid(saturate(Wide(g) * k + h));
    }
    const int64_t scale = std::max<int64_t>(grid, 1);
    for (const Ring& ring : rings) {
        const std::size_t n = ring.size();
        for (std::size_t e = 0; e < n; e++) {
            const IntPoint& u = ring[e];
            const IntPoint& v = ring[(e + 1) % n];
            if (u.y == v.y) continue;
            const int64_t bottom = std::min(u.y, v.y), top = std::max(u.y, v.y);
            const auto x_at = [&](int64_t y) -> int64_t {
                if (y == u.y) return u.x;
                if (y == v.y) return v.x;
                return int64_t(Wide(u.x) + floor_div(Wide(y - u.y) * Wide(v.x - u.x), Wide(v.y - u.y)));
            };
            // First strip whose top lies above the edge's bottom.
            std::size_t i = std::size_t(std::upper_bound(high.begin(), high.end(), bottom) - high.begin());
            for (; i < count && low[i] < top; i++) {
                const int64_t y0 = std::max(low[i], bottom), y1 = std::min(high[i], top);
                if (y0 >= y1) continue;
                const int64_t x0 = x_at(y0), x1 = x_at(y1);
                out.add(i, saturate(Wide(std::min(x0, x1)) * scale), saturate(Wide(std::max(x0, x1)) * scale));
            }
        }
    }
}

void set_bit(std::vector<uint32_t>& bitmap, uint64_t bit) { bitmap[bit / 32] |= uint32_t(1) << (bit % 32); }
void clear_bit(std::vector<uint32_t>& bitmap, uint64_t bit) { bitmap[bit / 32] &= ~(uint32_t(1) << (bit % 32)); }

}  // namespace

bool raster_scan_applies(const std::vector<Polygon>& polygons, const CellBox& box, int64_t grid_size,
                         const GeometryContext& context) {
    const int64_t g = std::max<int64_t>(grid_size, 1), h = g / 2;
    IntBox rectangle;
    if (box.is_empty() || polygons.empty() || (polygons.size() == 1 && axis_aligned_rectangle(polygons[0], rectangle)))
        return false;
    const IntBox inside{{saturate(Wide(g) * box.min.x - h), saturate(Wide(g) * box.min.y - h)},
                        {saturate(Wide(g) * box.max.x + h), saturate(Wide(g) * box.max.y + h)}};
    std::vector<Ring> rings;
    return scan_rings(polygons, g, context.grid, inside, rings);
}

std::vector<uint32_t> rasterize_cells(const std::vector<Polygon>& polygons, const CellBox& box, int64_t grid_size,
                                      const GeometryContext& context, ErrorHandler& error, RasterMethod method) {
    if (box.is_empty()) return {};
    const int64_t width = int64_t(box.max.x) - box.min.x + 1;
    const int64_t height = int64_t(box.max.y) - box.min.y + 1;
    if (width > MAX_RASTER_CELLS || height > MAX_RASTER_CELLS || width * height > MAX_RASTER_CELLS) {
        error.set_error(OBSTACLE_SIZE_MESSAGE);
        return {};
    }
    std::vector<uint32_t> bitmap(std::size_t((width * height + 31) / 32), 0);
    if (polygons.empty()) return bitmap;
    const int64_t g = std::max<int64_t>(grid_size, 1), h = g / 2;
    StripExtents rows{std::size_t(height)}, columns{std::size_t(width)};
    const int64_t x_low = saturate(Wide(g) * box.min.x - h), x_high = saturate(Wide(g) * box.max.x + h);
    const int64_t y_low = saturate(Wide(g) * box.min.y - h), y_high = saturate(Wide(g) * box.max.y + h);
    IntBox rectangle;
    std::vector<Ring> rings;
    if (polygons.size() == 1 && axis_aligned_rectangle(polygons[0], rectangle)) {
        // One rectangle: its intersection with a strip is the overlap of the two boxes when that has an area.
        const int64_t xa = std::max(rectangle.min.x, x_low), xb = std::min(rectangle.max.x, x_high);
        const int64_t ya = std::max(rectangle.min.y, y_low), yb = std::min(rectangle.max.y, y_high);
        for (int64_t k = 0; k < height && xa < xb; k++) {
            const int64_t c = int64_t(box.min.y) + k;
            if (std::max(rectangle.min.y, saturate(Wide(g) * c - h)) < std::min(rectangle.max.y, saturate(Wide(g) * c + h)))
                rows.add(std::size_t(k), xa, xb);
        }
        for (int64_t k = 0; k < width && ya < yb; k++) {
            const int64_t c = int64_t(box.min.x) + k;
            if (std::max(rectangle.min.x, saturate(Wide(g) * c - h)) < std::min(rectangle.max.x, saturate(Wide(g) * c + h)))
                columns.add(std::size_t(k), ya, yb);
        }
    } else if (method == RasterMethod::Automatic && scan_rings(polygons, g, context.grid, {{x_low, y_low}, {x_high, y_high}}, rings)) {
        scan_strip_extents(rings, box.min.y, box.max.y, g, context.grid, rows);
        for (Ring& ring : rings)
            for (IntPoint& p : ring) std::swap(p.x, p.y);
        scan_strip_extents(rings, box.min.x, box.max.x, g, context.grid, columns);
    } else {
        if (width + height > MAX_RASTER_CELLS / 16) {
            error.set_error(OBSTACLE_SIZE_MESSAGE);
            return {};
        }
        const std::vector<BooleanPolygon> operands = make_boolean_polygons(polygons);
        if (!engine_strip_extents(operands, box, g, true, rows, context, error)) return {};
        if (!engine_strip_extents(operands, box, g, false, columns, context, error)) return {};
    }
    for (int64_t r = 0; r < height; r++) {
        if (!rows.found[std::size_t(r)]) continue;
        const int64_t a = std::max<int64_t>(cell_floor(rows.low[std::size_t(r)], g), box.min.x);
        const int64_t b = std::min<int64_t>(cell_floor(rows.high[std::size_t(r)], g), box.max.x);
        for (int64_t x = a; x <= b; x++) set_bit(bitmap, uint64_t(r * width + (x - box.min.x)));
    }
    for (int64_t c = 0; c < width; c++) {
        int64_t keep_low = int64_t(box.max.y) + 1, keep_high = int64_t(box.max.y);
        if (columns.found[std::size_t(c)]) {
            keep_low = cell_floor(columns.low[std::size_t(c)], g);
            keep_high = cell_floor(columns.high[std::size_t(c)], g);
        }
        for (int64_t r = 0; r < height; r++) {
            const int64_t y = int64_t(box.min.y) + r;
            if (y < keep_low || y > keep_high) clear_bit(bitmap, uint64_t(r * width + c));
        }
    }
    return bitmap;
}

}  // namespace lumo
