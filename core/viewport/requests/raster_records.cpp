// A cell's records drawn under a transform: the records met through the cell's grid (its chains, or the flat
// lists made from them), each drawn as a sample when below a pixel (through the centre tables under the
// identity) or else scan converted.

#include "viewport/requests/raster_internal.h"

namespace lumo {

namespace {

// Records below a pixel plotted through plot() before the centre tables are made.
constexpr uint64_t CENTRE_TABLE_PLOTS = 4096;

// The least integer n with double(n) * 1e-5 (user_box's scaling, which never decreases as n grows) at or
// beyond c (past c when `strict`), for |c| <= 1e9; false when c is larger or not a number.
bool least_scaled_reaching(double c, bool strict, int64_t& out) {
    if (!(std::fabs(c) <= 1e9)) return false;
    const auto reaches = [&](int64_t n) {
        const double v = double(n) * 1e-5;
        return strict ? v > c : v >= c;
    };
    // The estimate lies within a unit or two of the answer.
    int64_t n = int64_t(ceil_of(c * 1e5));
    for (int k = 0; k < 8 && !reaches(n); k++) n++;
    for (int k = 0; k < 8 && reaches(n - 1); k++) n--;
    if (!reaches(n) || reaches(n - 1)) return false;
    out = n;
    return true;
}

// Triangles a and b over points p (vertex base + k at p[k]) as fill_box_halves classifies them, when p are the
// corners of a box of some extent in ring order (sides 0-1 and 2-3 along one axis, 1-2 and 3-0 along the other)
// and each triangle has three of them: the box, and the corner each half leaves out (bit 0 for x[1], bit 1 for
// y[1]). Three distinct corners of a box have its bounds, so each half's box is this one. False otherwise (the
// pair may still be halves of a box: fill_box_halves decides).
bool sample_box_halves(const DoublePoint (&p)[4], const ViewportTriangle& a, const ViewportTriangle& b,
                       uint64_t base, double (&x)[2], double (&y)[2], unsigned (&missing)[2]) {
    bool along_x;
    unsigned corner;
    if (!box_corners(p, x, y, along_x, corner)) return false;
    // Points 1 and 3 differ from point 0 in x (sides 0-1 along x) or in y.
    return halves_missing(corner, along_x ? 1 : 2, a, b, base, missing);
}

}  // namespace

inline bool ViewportRasterizer::valid() const { return in_memory_ || scene_.is_valid(); }

// ---- centre tables ----

bool ViewportRasterizer::centre_doubled(int axis, int64_t sum, double& out) const {
    // As geometry_bounds_center and plot() take it.
    const double centre = double(sum) / 200000.0;
    return axis == 0 ? doubled_floor(centre + 0.0 - params_.world.min.x, params_.units_per_pixel_x, inverse_units_x_, out)
                     : doubled_floor(centre + 0.0 - params_.world.min.y, params_.units_per_pixel_y, inverse_units_y_, out);
}

bool ViewportRasterizer::build_centre_tables() {
    // centre_doubled never decreases as the sum grows (each of its steps is monotonic), so the least sum
    // reaching a doubled pixel is found by bracketing from an estimate and halving the bracket.
    constexpr int64_t limit = int64_t(1) << 61;
    std::array<std::vector<int64_t>, 2> tables;
    for (int axis = 0; axis < 2; axis++) {
        const uint64_t size = axis == 0 ? params_.image_width : params_.image_height;
        const int64_t first = 2 * int64_t(axis == 0 ? params_.pixel_x : params_.pixel_y) - 2;
        const double units = axis == 0 ? params_.units_per_pixel_x : params_.units_per_pixel_y;
        const double low = axis == 0 ? params_.world.min.x : params_.world.min.y;
        std::vector<int64_t>& least = tables[size_t(axis)];
        least.resize(2 * size + 1);
        for (uint64_t m = 0; m <= 2 * size; m++) {
            const double k = double(first + int64_t(m));
            bool reached = false;
            const auto reaches = [&](int64_t sum) {
                double doubled;
                if (!centre_doubled(axis, sum, doubled)) return false;
                reached = doubled >= k;
                return true;
            };
            const double guess = std::ceil((low + k * 0.5 * units) * 200000.0);
            if (!(std::fabs(guess) < double(limit))) return false;
            int64_t below = int64_t(guess), above = below;
            if (!reaches(above)) return false;
            for (int64_t step = 1; reached; step *= 2) {
                if (step > limit) return false;
                below = above - step;
                if (!reaches(below)) return false;
                if (reached) above = below;
            }
            if (below == above) {
                // The guess does not reach: step up until a sum does.
                for (int64_t step = 1;; step *= 2) {
                    if (step > limit) return false;
                    above = below + step;
                    if (!reaches(above)) return false;
                    if (reached) break;
                    below = above;
                }
            }
            while (above - below > 1) {
                const int64_t middle = below + (above - below) / 2;
                if (!reaches(middle)) return false;
                (reached ? above : below) = middle;
            }
            least[m] = above;
        }
        centre_steps_[size_t(axis)] = 1 / (DBU_PER_USER_UNIT * units);
        if (!std::isfinite(centre_steps_[size_t(axis)])) return false;
    }
    // Buckets of 2^shift sums from the first least sum, no wider than the closest two least sums, so that a
    // bucket holds at most one of them: each gives the last entry at or below its start.
    std::array<std::vector<uint32_t>, 2> buckets;
    std::array<unsigned, 2> shifts{};
    for (size_t axis = 0; axis < 2; axis++) {
        const std::vector<int64_t>& least = tables[axis];
        const uint64_t last = least.size() - 1;
        uint64_t gap = ~uint64_t(0);
        for (uint64_t m = 0; m < last; m++)
            gap = least[m + 1] < least[m] ? 0 : std::min(gap, uint64_t(least[m + 1]) - uint64_t(least[m]));
        if (gap == 0 || gap == ~uint64_t(0)) continue;
        const unsigned shift = unsigned(63 - std::countl_zero(gap));
        const uint64_t range = uint64_t(least[last]) - uint64_t(least[0]);
        const uint64_t count = ((range - 1) >> shift) + 1;
        if (count > 4 * (last + 1)) continue;
        std::vector<uint32_t>& bucket = buckets[axis];
        bucket.resize(count);
        uint64_t m = 0;
        for (uint64_t b = 0; b < count; b++) {
            while (uint64_t(least[m + 1]) - uint64_t(least[0]) <= b << shift) m++;
            bucket[b] = uint32_t(m);
        }
        shifts[axis] = shift;
    }
    centre_least_ = std::move(tables);
    centre_buckets_ = std::move(buckets);
    centre_shifts_ = shifts;
    return true;
}

inline bool ViewportRasterizer::centre_sample(int64_t sx, int64_t sy, uint64_t& i, uint64_t& j) const {
    const auto find = [&](size_t axis, int64_t sum, uint64_t& out) __attribute__((always_inline)) {
        const std::vector<int64_t>& least = centre_least_[axis];
        const uint64_t last = least.size() - 1;
        if (sum < least[0] || sum >= least[last]) return false;
        // least[0] <= sum, so the unsigned difference is exact.
        const uint64_t offset = uint64_t(sum) - uint64_t(least[0]);
        const std::vector<uint32_t>& buckets = centre_buckets_[axis];
        uint64_t m;
        if (!buckets.empty()) {
            // The bucket's entry, then at most one step.
            m = buckets[offset >> centre_shifts_[axis]];
        } else {
            // An estimate from the even spacing of the sums, then the exact entry.
            const double estimate = double(offset) * centre_steps_[axis];
            m = estimate > 0 ? estimate < double(last - 1) ? uint64_t(estimate) : last - 1 : 0;
            while (sum < least[m]) m--;
        }
        while (sum >= least[m + 1]) m++;
        out = m;
        return true;
    };
    return find(0, sx, i) && find(1, sy, j);
}

inline bool ViewportRasterizer::plot_below_pixel(const ViewportGeometry& G, ViewportRasterLayerSlot& slot,
                                                 bool& plotted) {
    // The size in pixels through products: within 1e-15 of the quotients of draw_geometry (relative), so well
    // below a pixel both ways they agree that it is smaller than one (and finite, not negative).
    // (The extents of ordered bounds, exact in 64 bits, against the largest extents that pass.)
    if (!(below_pixel_possible_ && uint64_t(G.bounds.max.x) - uint64_t(G.bounds.min.x) <= below_pixel_most_[0] &&
          uint64_t(G.bounds.max.y) - uint64_t(G.bounds.min.y) <= below_pixel_most_[1]))
        return false;
    // Within the image the centre's sample comes from the tables, once made (as plot() lights it).
    int64_t sx, sy;
    uint64_t i, j;
    if (!centre_least_[0].empty() && !__builtin_add_overflow(G.bounds.min.x, G.bounds.max.x, &sx) &&
        !__builtin_add_overflow(G.bounds.min.y, G.bounds.max.y, &sy) && centre_sample(sx, sy, i, j)) {
        plotted = (mode_ != RasterDisplayMode::filled || set_sample(slot.fill, i, j)) && set_sample(slot.stroke, i, j);
        return true;
    }
    if (!centre_tables_tried_ && ++centre_plots_ >= CENTRE_TABLE_PLOTS) {
        centre_tables_tried_ = true;
        build_centre_tables();
    }
    const DoublePoint centre = geometry_bounds_center(G.bounds);
    plotted = plot(slot, centre.x + 0.0, centre.y + 0.0, mode_ == RasterDisplayMode::filled, true);
    return true;
}

// ---- records ----

bool ViewportRasterizer::draw_geometry(uint64_t, const ViewportGeometry& G, const ViewportTransform& T,
                                       const DoubleBox& clip) {
    if (G.layer >= layer_count_) return fail_with(RASTER_FAILED);
    if (any_layer_hidden_ && is_layer_hidden(G.layer)) return true;
    const DoubleBox bounds = user_box(G.bounds);
    if (!boxes_meet(bounds, clip)) return true;
    const bool shift = T.a == 1 && T.b == 0 && T.c == 0 && T.d == 1;
    const bool identity = shift && T.tx == 0 && T.ty == 0;
    // Through a translation the corners of ordered bounds come back moved (their order kept), and through the
    // identity as they are, a zero as a positive one; the corners' extremes are then the moved bounds (but
    // for the sign of a zero, which nothing below tells apart).
    const bool ordered = G.bounds.min.x <= G.bounds.max.x && G.bounds.min.y <= G.bounds.max.y;
    const bool plain = identity && ordered;
    const DoubleBox world = shift && ordered ? DoubleBox{{bounds.min.x + T.tx, bounds.min.y + T.ty},
                                                         {bounds.max.x + T.tx, bounds.max.y + T.ty}}
                                             : transform_box(bounds, T);
    if (!plain && !finite_ordered(world)) return fail_with(RASTER_FAILED);
    ViewportRasterLayerSlot* slot = layer_slot(G.layer);
    if (!slot) return false;
    if (plain) {
        bool plotted;
        if (plot_below_pixel(G, *slot, plotted)) return plotted;
    } else if (!identity) {
        // The size in pixels through products, as plot_below_pixel takes it.
        const double wa = (world.max.x - world.min.x) * inverse_units_x_;
        const double ha = (world.max.y - world.min.y) * inverse_units_y_;
        if (wa < 1 - 1e-12 && ha < 1 - 1e-12) {
            const DoublePoint centre = geometry_bounds_center(G.bounds);
            return plot_point(*slot, T.apply(centre.x, centre.y), mode_ == RasterDisplayMode::filled, true);
        }
    }
    return draw_sized_geometry(G, T, world, *slot, identity, plain);
}

bool ViewportRasterizer::draw_sized_geometry(const ViewportGeometry& G, const ViewportTransform& T,
                                             const DoubleBox& world, ViewportRasterLayerSlot& slot, bool identity,
                                             bool plain) {
    double w, h;
    if (identity) {
        w = exact_difference(G.bounds.max.x, G.bounds.min.x) / DBU_PER_USER_UNIT;
        h = exact_difference(G.bounds.max.y, G.bounds.min.y) / DBU_PER_USER_UNIT;
    } else {
        w = world.max.x - world.min.x;
        h = world.max.y - world.min.y;
    }
    w /= params_.units_per_pixel_x;
    h /= params_.units_per_pixel_y;
    if (!std::isfinite(w) || !std::isfinite(h) || w < 0 || h < 0) return fail_with(RASTER_FAILED);
    if (w < 1 && h < 1) {
        const DoublePoint centre = geometry_bounds_center(G.bounds);
        if (plain) return plot(slot, centre.x + 0.0, centre.y + 0.0, mode_ == RasterDisplayMode::filled, true);
        return plot_point(slot, T.apply(centre.x, centre.y), mode_ == RasterDisplayMode::filled, true);
    }
    // The mesh vertices of a small in-memory record are mapped once; triangles and edges share them.
    const uint64_t base = G.mesh_vertex_range.start, held = G.mesh_vertex_range.count;
    // Coordinates apart, so that nothing is written before the vertices are.
    constexpr uint64_t most_held = 16;
    double mapped_x[most_held], mapped_y[most_held];
    const bool cached = !scene_.mapped.geometry && !G.implicit_rectangle && held <= most_held &&
                        base <= scene_.mesh_vertices.size() && held <= scene_.mesh_vertices.size() - base;
    if (cached) {
        uint64_t k = 0;
#if defined(__SSE2__)
        // Two vertices at a time, one per lane, as T.apply forms them.
        const __m128d unit = _mm_set1_pd(DBU_PER_USER_UNIT), a = _mm_set1_pd(T.a), b = _mm_set1_pd(T.b);
        const __m128d c = _mm_set1_pd(T.c), d = _mm_set1_pd(T.d), tx = _mm_set1_pd(T.tx), ty = _mm_set1_pd(T.ty);
        for (; k + 1 < held; k += 2) {
            const __m128d m0 = _mm_loadu_pd(&scene_.mesh_vertices[base + k].x);
            const __m128d m1 = _mm_loadu_pd(&scene_.mesh_vertices[base + k + 1].x);
            const __m128d x = _mm_div_pd(_mm_unpacklo_pd(m0, m1), unit), y = _mm_div_pd(_mm_unpackhi_pd(m0, m1), unit);
            _mm_storeu_pd(&mapped_x[k], _mm_add_pd(_mm_add_pd(_mm_mul_pd(a, x), _mm_mul_pd(b, y)), tx));
            _mm_storeu_pd(&mapped_y[k], _mm_add_pd(_mm_add_pd(_mm_mul_pd(c, x), _mm_mul_pd(d, y)), ty));
        }
#endif
        for (; k < held; k++) {
            const DoublePoint m = scene_.mesh_vertices[base + k];
            const DoublePoint p = T.apply(m.x / DBU_PER_USER_UNIT, m.y / DBU_PER_USER_UNIT);
            mapped_x[k] = p.x;
            mapped_y[k] = p.y;
        }
    }
    const auto vertex = [&](uint64_t index) __attribute__((always_inline)) {
        if (cached && index - base < held) return DoublePoint{mapped_x[index - base], mapped_y[index - base]};
        const DoublePoint m = scene_.mesh_vertex(index);
        return T.apply(m.x / DBU_PER_USER_UNIT, m.y / DBU_PER_USER_UNIT);
    };
    // A record of four vertices (as a rectangle is meshed: two triangles and a ring of four edges over them) has
    // them in samples once, as to_samples gives them, for the box fill and the ring's stroke; `sampled` when all
    // are finite.
    DoublePoint samples[4];
    bool sampled = false;
    if (cached && held == 4) sampled = four_samples(params_, mapped_x, mapped_y, samples);
    if (fills_count(G.layer)) {
        bool drawn = false;
        if (G.implicit_rectangle && ((T.b == 0 && T.c == 0) || (T.a == 0 && T.d == 0))) {
            if (!fill_box(slot, world, drawn)) return false;
        } else {
            const uint64_t end = G.triangle_range.start + G.triangle_range.count;
            uint64_t t = G.triangle_range.start;
            if (in_memory_ && G.triangle_range.count == 2 && t < scene_.triangles.size() &&
                scene_.triangles.size() - t >= 2) {
                // Two triangles: as a pair when they are the halves of one box.
                const ViewportTriangle a = scene_.triangles[t], b = scene_.triangles[t + 1];
                double x[2], y[2];
                unsigned missing[2];
                if (sampled && sample_box_halves(samples, a, b, base, x, y, missing)) {
                    if (fill_sample_box(slot, x, y, missing, drawn)) t = end;
                } else {
                    const DoublePoint corners[6] = {vertex(a[0]), vertex(a[1]), vertex(a[2]),
                                                    vertex(b[0]), vertex(b[1]), vertex(b[2])};
                    if (fill_box_halves(slot, corners, drawn)) t = end;
                }
            }
            for (; t < end; t++) {
                const ViewportTriangle tri = in_memory_ && t < scene_.triangles.size() ? scene_.triangles[t]
                                                                                       : scene_.triangle(t);
                const DoublePoint v0 = vertex(tri[0]), v1 = vertex(tri[1]), v2 = vertex(tri[2]);
                if (!valid()) return false;
                if (!fill_triangle(slot, v0, v1, v2, drawn)) return false;
            }
        }
        if (!drawn) {
            const DoublePoint centre = geometry_bounds_center(G.bounds);
            if (!plot_point(slot, T.apply(centre.x, centre.y), true, false)) return false;
        }
    }
    if (G.implicit_rectangle) {
        DoublePoint corners[4];
        for (unsigned k = 0; k < 4; k++) {
            const IntPoint c = box_corner(G.bounds, k);
            corners[k] = T.apply(double(c.x) * 1e-5, double(c.y) * 1e-5);
        }
        return stroke_ring(slot, corners);
    }
    const uint64_t end = G.edge_range.start + G.edge_range.count;
    uint64_t e = G.edge_range.start;
    if (in_memory_ && e <= scene_.edges.size() && G.edge_range.count <= scene_.edges.size() - e) {
        // Up to four edges at a time through the narrow path, the others one by one.
        for (; e + 4 <= end; e += 4) {
            const ViewportEdge* edges = scene_.edges.data() + e;
            if (end - e == 4 && edges[0][1] == edges[1][0] && edges[1][1] == edges[2][0] &&
                edges[2][1] == edges[3][0] && edges[3][1] == edges[0][0]) {
                // A ring of four edges: each ends where the next starts.
                if (sampled && edges[0][0] == base && edges[1][0] == base + 1 && edges[2][0] == base + 2 &&
                    edges[3][0] == base + 3) {
                    // The vertices in their own order.
                    if (stroke_narrow_samples(slot, samples, nullptr, 4)) continue;
                } else if (sampled && ((edges[0][0] - base) | (edges[1][0] - base) | (edges[2][0] - base) |
                                       (edges[3][0] - base)) < 4) {
                    const DoublePoint starts[4] = {samples[edges[0][0] - base], samples[edges[1][0] - base],
                                                   samples[edges[2][0] - base], samples[edges[3][0] - base]};
                    if (stroke_narrow_samples(slot, starts, nullptr, 4)) continue;
                }
                const DoublePoint from[4] = {vertex(edges[0][0]), vertex(edges[1][0]), vertex(edges[2][0]),
                                             vertex(edges[3][0])};
                if (!stroke_ring(slot, from)) return false;
                continue;
            }
            // Built in place (no zeroed arrays first).
            const DoublePoint from[4] = {vertex(edges[0][0]), vertex(edges[1][0]), vertex(edges[2][0]),
                                         vertex(edges[3][0])};
            const DoublePoint to[4] = {vertex(edges[0][1]), vertex(edges[1][1]), vertex(edges[2][1]),
                                       vertex(edges[3][1])};
            if (stroke_narrow_segments(slot, from, to, 4)) continue;
            for (unsigned k = 0; k < 4; k++)
                if (!stroke_segment(slot, from[k], to[k])) return false;
        }
    }
    for (; e < end; e++) {
        const ViewportEdge edge = in_memory_ && e < scene_.edges.size() ? scene_.edges[e] : scene_.edge(e);
        const DoublePoint v0 = vertex(edge[0]), v1 = vertex(edge[1]);
        if (!valid()) return false;
        if (!stroke_segment(slot, v0, v1)) return false;
    }
    return true;
}

// ---- a cell's geometry ----

inline bool ViewportRasterizer::draw_record(uint64_t index, const ViewportTransform& T, const DoubleBox& clip) {
    if (!scene_.mapped.geometry && index < scene_.geometry_records.size())
        return draw_geometry(index, scene_.geometry_records[index], T, clip);
    const ViewportGeometry copy = scene_.geometry(index);
    return scene_.is_valid() && draw_geometry(index, copy, T, clip);
}

bool ViewportRasterizer::draw_cell_geometry(uint64_t cell, const ViewportTransform& T, const DoubleBox& clip) {
    const ViewportCell& record = scene_.cells[cell];
    const ViewportRange& range = record.geometry_range;
    if (range.count == 0) return true;
    // In memory the grid is read in place (and the scene stays valid).
    ViewportCellGrid read;
    const bool in_place = cell < scene_.cell_grids.size();
    if (!in_place) read = scene_.cell_grid(cell);
    const ViewportCellGrid& grid = in_place ? scene_.cell_grids[cell] : read;
    if (!valid()) return false;
    if (grid.bin_count == 0) {
        for (uint64_t g = range.start; g < range.start + range.count; g++) {
            if (!count(geometry_visits_, GEOMETRY_VISIT_LIMIT, RASTER_GEOMETRY_LIMIT)) return false;
            if (!draw_record(g, T, clip)) return false;
        }
        return true;
    }
    const uint64_t words = (range.count + 63) / 64;
    if (!account(8 * words)) return false;
    // The bits of small cells live on the stack (accounted all the same).
    std::array<uint64_t, 8> local{};
    std::vector<uint64_t> held;
    uint64_t* seen = local.data();
    if (words > local.size()) {
        try {
            held.assign(words, 0);
        } catch (const std::bad_alloc&) {
            release(8 * words);
            return fail_with(RASTER_FAILED);
        }
        seen = held.data();
    }
    // A single bin (small cells) is the one met, whatever the clip.
    const bool single = grid.columns == 1 && grid.rows == 1;
    uint32_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
    if (!single) {
        const DoubleBox bounds = user_box(record.bounds);
        // A clip that holds bounds of some extent meets every bin: grid_bin_index gives 0 at or below the low end
        // and the last bin at or above the high end.
        const bool whole = clip.min.x <= bounds.min.x && clip.min.y <= bounds.min.y && bounds.max.x <= clip.max.x &&
                           bounds.max.y <= clip.max.y && bounds.min.x < bounds.max.x && bounds.min.y < bounds.max.y &&
                           grid.columns != 0 && grid.rows != 0;
        // A single bin on an axis is bin 0 without the call.
        const auto bin_of = [](double v, double low, double high, uint32_t n) {
            return n < 2 ? 0u : grid_bin_index(v, low, high, n);
        };
        c0 = whole ? 0 : bin_of(clip.min.x, bounds.min.x, bounds.max.x, grid.columns);
        c1 = whole ? grid.columns - 1 : bin_of(clip.max.x, bounds.min.x, bounds.max.x, grid.columns);
        r0 = whole ? 0 : bin_of(clip.min.y, bounds.min.y, bounds.max.y, grid.rows);
        r1 = whole ? grid.rows - 1 : bin_of(clip.max.y, bounds.min.y, bounds.max.y, grid.rows);
    }
    const uint64_t listed = geometry_lists_ && cell < geometry_lists_->first.size() ? geometry_lists_->first[cell]
                                                                                  : ViewportRasterGeometryLists::none;
    bool ok;
    if (listed != ViewportRasterGeometryLists::none) {
        const uint64_t* starts = geometry_lists_->starts.data() + listed;
        const uint32_t* entries = geometry_lists_->entries.data();
        // List k (empty ones skipped).
        const auto walk = [&](uint64_t k) {
            return starts[k] == starts[k + 1] ||
                   draw_grid_list(cell, T, clip, seen, entries + starts[k], entries + starts[k + 1]);
        };
        ok = walk(0);
        if (single) {
            ok = ok && walk(1);
        } else {
            for (uint32_t row = r0; ok && row <= r1; row++)
                for (uint32_t column = c0; ok && column <= c1; column++)
                    ok = walk(1 + uint64_t(row) * grid.columns + column);
        }
    } else if (const ChainOrder* order = c0 == 0 && r0 == 0 && c1 + 1 == grid.columns && r1 + 1 == grid.rows
                                             ? chain_order(cell, grid)
                                             : nullptr) {
        // Every bin: the records as the chains below would give them.
        ok = true;
        for (uint32_t n = 0; ok && n < order->count; n++) {
            const uint64_t g = range.start + order->offsets[n];
            ok = count(geometry_visits_, GEOMETRY_VISIT_LIMIT, RASTER_GEOMETRY_LIMIT) && draw_record(g, T, clip);
        }
    } else {
        ok = draw_grid_chain(cell, T, clip, seen, uint64_t(grid.large_list_head));
        for (uint32_t row = r0; ok && row <= r1; row++)
            for (uint32_t column = c0; ok && column <= c1; column++) {
                const int64_t head = scene_.grid_bin(grid.bin_start + uint64_t(row) * grid.columns + column);
                ok = scene_.is_valid() && draw_grid_chain(cell, T, clip, seen, uint64_t(head));
            }
    }
    release(8 * words);
    return ok;
}

const ViewportRasterizer::ChainOrder* ViewportRasterizer::chain_order(uint64_t cell, const ViewportCellGrid& grid) {
    constexpr uint64_t slots = 256;
    if (chain_orders_.empty()) {
        try {
            chain_orders_.resize(slots);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    ChainOrder& order = chain_orders_[cell % slots];
    if (order.cell == cell) return order.sound ? &order : nullptr;
    order.cell = cell;
    order.sound = false;
    order.count = 0;
    const ViewportRange& range = scene_.cells[cell].geometry_range;
    const std::vector<uint64_t>& bins = scene_.grid_bins;
    if (!in_memory_chain_ || scene_.mapped.grid_bins || range.count > order.offsets.size() ||
        grid.bin_count != uint64_t(grid.columns) * grid.rows || grid.bin_start > bins.size() ||
        grid.bin_count > bins.size() - grid.bin_start)
        return nullptr;
    // As draw_grid_chain follows a chain; false where it would fail.
    const uint64_t longest = std::max<uint64_t>(scene_.grid_entries.size(), scene_.mapped.grid_entry_count);
    uint64_t seen = 0;
    const auto follow = [&](uint64_t entry) {
        for (uint64_t followed = 0; entry != VIEWPORT_NO_ENTRY; followed++) {
            if (followed > longest || entry >= scene_.grid_entries.size()) return false;
            const ViewportGridEntry& e = scene_.grid_entries[entry];
            if (e.geometry < range.start || e.geometry - range.start >= range.count) return false;
            const uint64_t k = e.geometry - range.start;
            entry = e.next;
            if (seen >> k & 1) continue;
            seen |= uint64_t(1) << k;
            order.offsets[order.count++] = uint32_t(k);
        }
        return true;
    };
    bool sound = follow(uint64_t(grid.large_list_head));
    for (uint64_t b = 0; sound && b < grid.bin_count; b++) sound = follow(bins[grid.bin_start + b]);
    order.sound = sound;
    return sound ? &order : nullptr;
}

// The steps are the lambdas below (small: draw_geometry's front; take_quick: the locals of the quick path; walk:
// the list), which share the counts and planes held in locals across the whole list; they stay in one function
// so that those locals stay in registers.
bool ViewportRasterizer::draw_grid_list(uint64_t cell, const ViewportTransform& T, const DoubleBox& clip,
                                        uint64_t* seen, const uint32_t* list, const uint32_t* end) {
    const uint64_t start = scene_.cells[cell].geometry_range.start;
    const ViewportGeometry* records = scene_.geometry_records.data() + start;
    // Under a translation, a record smaller than a pixel both ways is drawn here as draw_geometry draws it (the
    // same steps in the same order), and of any other that passes its front the front's results are kept for
    // draw_sized_geometry. 0: to draw_geometry; 1: drawn here, `result` being draw_geometry's; 2: `world` and
    // `sized` set.
    const bool shift = T.a == 1 && T.b == 0 && T.c == 0 && T.d == 1;
    const bool identity = shift && T.tx == 0 && T.ty == 0;
    DoubleBox world;
    ViewportRasterLayerSlot* sized = nullptr;
    const auto small = [&](const ViewportGeometry& G, bool& result) __attribute__((always_inline)) {
        if (G.layer >= layer_count_) return 0;
        result = true;
        if (any_layer_hidden_ && is_layer_hidden(G.layer)) return 1;
        const DoubleBox bounds = user_box(G.bounds);
        if (!boxes_meet(bounds, clip)) return 1;
        if (!(G.bounds.min.x <= G.bounds.max.x && G.bounds.min.y <= G.bounds.max.y)) return 0;
        // Moved by the translation (the order of ordered bounds kept), as draw_geometry moves them.
        const auto move = [&] __attribute__((always_inline)) {
            world = {{bounds.min.x + T.tx, bounds.min.y + T.ty}, {bounds.max.x + T.tx, bounds.max.y + T.ty}};
        };
        if (identity) {
            sized = layer_slot(G.layer);
            if (!sized) {
                result = false;
                return 1;
            }
            if (plot_below_pixel(G, *sized, result)) return 1;
            move();
            return 2;
        }
        move();
        // draw_geometry reports a failure of it. Ordered integer bounds come out of user_box finite and ordered,
        // and a finite shift keeps them so (the sums are monotone and far below the largest double).
        if (!(std::isfinite(T.tx) && std::isfinite(T.ty)) && !finite_ordered(world)) return 0;
        const double wa = (world.max.x - world.min.x) * inverse_units_x_;
        const double ha = (world.max.y - world.min.y) * inverse_units_y_;
        // Taken before the size, as draw_geometry takes it.
        sized = layer_slot(G.layer);
        if (!sized) {
            result = false;
            return 1;
        }
        if (!(wa < 1 - 1e-12 && ha < 1 - 1e-12)) return 2;
        const DoublePoint centre = geometry_bounds_center(G.bounds);
        result = plot_point(*sized, T.apply(centre.x, centre.y), mode_ == RasterDisplayMode::filled, true);
        return 1;
    };
    // When the whole list stays below the visit limit, its visits are counted here and added (to the visits and
    // the work) before any return: the same sums, as nothing in between reads them.
    const bool below_limit =
        geometry_visits_ < GEOMETRY_VISIT_LIMIT && uint64_t(end - list) <= GEOMETRY_VISIT_LIMIT - geometry_visits_;
    uint64_t visited = 0;
    // The quick path's sample writes likewise, while `room` more stay below the write limit; given to the
    // counts (and the room taken again) before anything else draws or reads them.
    uint64_t written = 0, room = 0;
    const auto give_writes = [&] __attribute__((always_inline)) {
        sample_writes_ += written;
        add_work(written);
        written = 0;
    };
    const auto take_room = [&] __attribute__((always_inline)) {
        room = sample_writes_ < SAMPLE_WRITE_LIMIT ? SAMPLE_WRITE_LIMIT - sample_writes_ : 0;
    };
    const auto settle = [&](bool result) {
        give_writes();
        geometry_visits_ += visited;
        add_work(visited);
        return result;
    };
    // Under the identity, a record on the last slot's layer (shown) that misses the clip, or is smaller than a
    // pixel with its centre's sums within the bucketed centre tables, is handled here with the clip, tables and
    // planes held in locals: the same tests, samples and counts as `small` gives it. Any other goes there, after
    // which the locals are taken again (a slot or the tables may have been made).
    // Set by the clip and take_quick before any use (the walk without them never reads them).
    struct Quick {
        bool on;
        // What the locals were taken from: taken again only when the slot or the tables changed.
        const ViewportRasterLayerSlot* from_slot;
        const int64_t* from_tables;
        uint64_t layer;
        uint32_t* fill;
        uint32_t* stroke;
        // Records smaller than a pixel may take the bucketed tables (which both exist).
        bool below;
        std::array<const int64_t*, 2> least;
        // A sum s is within the tables when s - low, unsigned, is below span (0 for empty tables).
        std::array<uint64_t, 2> low, span;
        std::array<const uint32_t*, 2> buckets;
        std::array<unsigned, 2> shifts;
        // Integer bounds meet the clip exactly when the user_box of them does: max.x >= reach_x, min.x < past_x
        // and the same in y.
        int64_t reach_x, past_x, reach_y, past_y;
    } quick;
    const bool clip_integral = identity && least_scaled_reaching(clip.min.x, false, quick.reach_x) &&
                               least_scaled_reaching(clip.max.x, true, quick.past_x) &&
                               least_scaled_reaching(clip.min.y, false, quick.reach_y) &&
                               least_scaled_reaching(clip.max.y, true, quick.past_y);
    const auto take_quick = [&] {
        ViewportRasterLayerSlot* slot = last_slot_;
        if (slot == quick.from_slot && centre_least_[0].data() == quick.from_tables) return;
        quick.from_slot = slot;
        quick.from_tables = centre_least_[0].data();
        quick.on = slot && slot->layer < layer_count_ && !(any_layer_hidden_ && is_layer_hidden(slot->layer));
        if (!quick.on) return;
        quick.layer = slot->layer;
        quick.fill = slot->fill.data();
        quick.stroke = slot->stroke.data();
        for (size_t axis = 0; axis < 2; axis++) {
            const std::vector<int64_t>& least = centre_least_[axis];
            const std::vector<uint32_t>& buckets = centre_buckets_[axis];
            quick.least[axis] = least.data();
            quick.low[axis] = least.empty() ? 0 : uint64_t(least.front());
            quick.span[axis] = least.empty() || least.back() <= least.front() ? 0 : uint64_t(least.back()) - quick.low[axis];
            quick.buckets[axis] = buckets.empty() ? nullptr : buckets.data();
            quick.shifts[axis] = centre_shifts_[axis];
        }
        quick.below = below_pixel_possible_ && quick.buckets[0] && quick.buckets[1];
    };
    const bool fill_too = mode_ == RasterDisplayMode::filled;
    const uint64_t row_words = words_per_row_;
    // centre_sample's bucket path.
    const auto quick_find = [&](size_t axis, int64_t sum, uint64_t& out) __attribute__((always_inline)) {
        const uint64_t offset = uint64_t(sum) - quick.low[axis];
        if (offset >= quick.span[axis]) return false;
        const int64_t* least = quick.least[axis];
        // The bucket's entry, then at most one step (buckets are no wider than the closest two least sums).
        const uint64_t m = quick.buckets[axis][offset >> quick.shifts[axis]];
        out = m + uint64_t(sum >= least[m + 1]);
        return true;
    };
    // The walk, with the quick records (std::true_type) or without.
    const auto walk = [&](auto with_quick) __attribute__((always_inline)) {
        constexpr bool quick_path = decltype(with_quick)::value;
        for (; list != end; list++) {
            if (end - list > 8) {
                const char* ahead = reinterpret_cast<const char*>(records + list[8]);
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + 64);
                __builtin_prefetch(ahead + sizeof(ViewportGeometry) - 1);
            }
            const uint64_t k = *list;
            if (seen[k / 64] >> (k % 64) & 1) continue;
            seen[k / 64] |= uint64_t(1) << (k % 64);
            if (below_limit)
                visited++;
            else if (!count(geometry_visits_, GEOMETRY_VISIT_LIMIT, RASTER_GEOMETRY_LIMIT))
                return false;
            const ViewportGeometry& G = records[k];
            if constexpr (quick_path) {
                if (quick.on && G.layer == quick.layer) {
                    if (!(G.bounds.max.x >= quick.reach_x && G.bounds.min.x < quick.past_x &&
                          G.bounds.max.y >= quick.reach_y && G.bounds.min.y < quick.past_y))
                        continue;
                    int64_t sx, sy;
                    uint64_t i, j;
                    if (quick.below && G.bounds.min.x <= G.bounds.max.x && G.bounds.min.y <= G.bounds.max.y &&
                        uint64_t(G.bounds.max.x) - uint64_t(G.bounds.min.x) <= below_pixel_most_[0] &&
                        uint64_t(G.bounds.max.y) - uint64_t(G.bounds.min.y) <= below_pixel_most_[1] &&
                        !__builtin_add_overflow(G.bounds.min.x, G.bounds.max.x, &sx) &&
                        !__builtin_add_overflow(G.bounds.min.y, G.bounds.max.y, &sy) && quick_find(0, sx, i) &&
                        quick_find(1, sy, j)) {
                        const uint64_t word = j * row_words + i / 32;
                        const uint32_t bit = 1u << (i % 32);
                        if (fill_too && !(quick.fill[word] & bit)) {
                            if (written >= room) return settle(fail_with(RASTER_TEST_LIMIT));
                            written++;
                            quick.fill[word] |= bit;
                        }
                        if (!(quick.stroke[word] & bit)) {
                            if (written >= room) return settle(fail_with(RASTER_TEST_LIMIT));
                            written++;
                            quick.stroke[word] |= bit;
                        }
                        continue;
                    }
                }
            }
            if constexpr (quick_path) give_writes();
            bool drawn;
            if (shift) {
                if (const int way = small(G, drawn)) {
                    if (way == 2) drawn = draw_sized_geometry(G, T, world, *sized, identity, identity);
                    if (!drawn) return settle(false);
                    if constexpr (quick_path) {
                        take_quick();
                        take_room();
                    }
                    continue;
                }
            }
            if (!draw_geometry(start + k, G, T, clip)) return settle(false);
            if constexpr (quick_path) {
                take_quick();
                take_room();
            }
        }
        return settle(true);
    };
    if (!clip_integral) return walk(std::false_type{});
    quick.from_slot = nullptr;
    quick.from_tables = nullptr;
    quick.on = false;
    take_quick();
    take_room();
    return walk(std::true_type{});
}

// ---- flat geometry lists ----

ViewportRasterGeometryLists ViewportRasterGeometryLists::build(const ViewportScene& scene) {
    ViewportRasterGeometryLists lists;
    // Every cell with entries is listed (small cells too: a list costs less to walk than a chain), while the
    // lists stay within these sizes.
    constexpr uint64_t most_entries = uint64_t(1) << 24, most_starts = uint64_t(1) << 23;
    if (scene.mapped.grid_entries || scene.mapped.geometry || scene.mapped.grid_bins ||
        scene.cell_grids.size() != scene.cells.size())
        return lists;
    lists.first.assign(scene.cells.size(), none);
    const uint64_t longest = scene.grid_entries.size();
    for (uint64_t c = 0; c < scene.cells.size(); c++) {
        const ViewportCellGrid& grid = scene.cell_grids[c];
        const ViewportRange& range = scene.cells[c].geometry_range;
        if (grid.bin_count == 0 || grid.entry_count == 0 || range.count == 0 ||
            range.count > uint64_t(UINT32_MAX) || range.start > scene.geometry_records.size() ||
            range.count > scene.geometry_records.size() - range.start ||
            grid.bin_count != uint64_t(grid.columns) * grid.rows || grid.bin_start > scene.grid_bins.size() ||
            grid.bin_count > scene.grid_bins.size() - grid.bin_start ||
            lists.starts.size() + grid.bin_count + 2 > most_starts ||
            lists.entries.size() + grid.entry_count > most_entries)
            continue;
        const uint64_t first = lists.starts.size(), used = lists.entries.size();
        // A chain as the raster follows it: false when it loops or leaves the cell's range (the walk then
        // meets that itself).
        const auto append = [&](uint64_t entry) {
            for (uint64_t followed = 0; entry != VIEWPORT_NO_ENTRY; followed++) {
                if (followed > longest || entry >= scene.grid_entries.size()) return false;
                const ViewportGridEntry& e = scene.grid_entries[entry];
                if (e.geometry < range.start || e.geometry - range.start >= range.count) return false;
                if (lists.entries.size() - used >= grid.entry_count) return false;
                lists.entries.push_back(uint32_t(e.geometry - range.start));
                entry = e.next;
            }
            return true;
        };
        lists.starts.push_back(used);
        bool good = append(uint64_t(grid.large_list_head));
        for (uint64_t b = 0; good && b < grid.bin_count; b++) {
            lists.starts.push_back(lists.entries.size());
            good = append(scene.grid_bins[grid.bin_start + b]);
        }
        if (!good) {
            lists.starts.resize(first);
            lists.entries.resize(used);
            continue;
        }
        lists.starts.push_back(lists.entries.size());
        lists.first[c] = first;
    }
    return lists;
}

std::shared_ptr<const ViewportRasterGeometryLists> ViewportScene::cached_raster_geometry_lists() const {
    if (validation || mapped.grid_entries || mapped.geometry) return nullptr;
    std::lock_guard<std::mutex> lock(raster_lists_mutex_);
    if (!raster_lists_)
        raster_lists_ = std::make_shared<const ViewportRasterGeometryLists>(ViewportRasterGeometryLists::build(*this));
    return raster_lists_;
}

inline void ViewportRasterizer::prefetch_ahead(uint64_t& ahead) const {
    if (ahead >= scene_.grid_entries.size()) return;
    const ViewportGridEntry& e = scene_.grid_entries[ahead];
    if (e.geometry < scene_.geometry_records.size()) {
        const char* record = reinterpret_cast<const char*>(&scene_.geometry_records[e.geometry]);
        __builtin_prefetch(record);
        __builtin_prefetch(record + 63);
    }
    ahead = e.next;
}

bool ViewportRasterizer::draw_grid_chain(uint64_t cell, const ViewportTransform& T, const DoubleBox& clip,
                                         uint64_t* seen, uint64_t entry) {
    const ViewportRange& range = scene_.cells[cell].geometry_range;
    // A consistent chain is no longer than the entry table; a longer one loops.
    const uint64_t longest = std::max<uint64_t>(scene_.grid_entries.size(), scene_.mapped.grid_entry_count);
    // In memory, the records a few entries further down the chain are fetched while this one is drawn.
    uint64_t ahead = in_memory_chain_ ? entry : VIEWPORT_NO_ENTRY;
    for (int k = 0; k < 8; k++) prefetch_ahead(ahead);
    for (uint64_t followed = 0; entry != VIEWPORT_NO_ENTRY; followed++) {
        if (followed > longest) return fail_with(RASTER_FAILED);
        const ViewportGridEntry e = scene_.grid_entry(entry);
        if (!scene_.is_valid()) return false;
        if (e.geometry < range.start || e.geometry - range.start >= range.count) return fail_with(RASTER_FAILED);
        const uint64_t k = e.geometry - range.start;
        entry = e.next;
        prefetch_ahead(ahead);
        if (seen[k / 64] >> (k % 64) & 1) continue;
        seen[k / 64] |= uint64_t(1) << (k % 64);
        if (!count(geometry_visits_, GEOMETRY_VISIT_LIMIT, RASTER_GEOMETRY_LIMIT)) return false;
        if (!draw_record(e.geometry, T, clip)) return false;
    }
    return true;
}

}  // namespace lumo
