// The hierarchy walk on an explicit stack: every visible instance below the top cell that can touch the tile,
// arrays only over the index ranges that can meet it, sub-pixel instances as one sample, rows of tabled arrays at
// once.

#include "viewport/requests/raster_internal.h"

namespace lumo {

namespace {

// Arrays with more columns or rows in the walk's ranges than this are walked without axis tables.
constexpr uint64_t MOST_TABLED_INDICES = 16384;
// An array whose index ranges cannot be had is walked whole up to this many instances; beyond, the raster fails.
constexpr uint64_t MOST_UNRANGED_INSTANCES = 4096;

// inverse_transform_box_finite, inline: the same quotients, checks and extremes.
[[gnu::always_inline]] inline bool frame_clip(const ViewportTransform& T, const DoubleBox& box, DoubleBox& out) {
    if (T.a == 1 && T.d == 1 && T.b == 0 && T.c == 0) {
        // Determinant 1: each quotient is its corner moved by -t (x * 1 and the division by 1 are exact, and
        // the other term a zero, which changes at most the sign of a zero result; no comparison tells them
        // apart). Finite exactly when the moved coordinates are.
        const double x0 = box.min.x - T.tx, x1 = box.max.x - T.tx, y0 = box.min.y - T.ty, y1 = box.max.y - T.ty;
        if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) return false;
        out = {{min_of(x0, x1), min_of(y0, y1)}, {max_of(x0, x1), max_of(y0, y1)}};
        return true;
    }
    const double det = T.a * T.d - T.b * T.c;
    if (std::fabs(det) <= TWO_TO_MINUS_52) return false;
    const DoublePoint corners[4] = {box.min, {box.max.x, box.min.y}, box.max, {box.min.x, box.max.y}};
    DoubleBox result;
    for (int k = 0; k < 4; k++) {
        const double x = corners[k].x - T.tx, y = corners[k].y - T.ty;
        const DoublePoint p{(x * T.d - y * T.b) / det, (y * T.a - x * T.c) / det};
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
        if (k == 0) {
            result = {p, p};
            continue;
        }
        // The points are finite: min_of / max_of pick as std::fmin / std::fmax do, without the calls.
        result.min.x = min_of(result.min.x, p.x);
        result.min.y = min_of(result.min.y, p.y);
        result.max.x = max_of(result.max.x, p.x);
        result.max.y = max_of(result.max.y, p.y);
    }
    out = result;
    return true;
}

// Clips within the limit the binned placements' boxes allow for.
bool raster_clip_binnable(const DoubleBox& clip) {
    const double limit = RASTER_BINNED_CLIP_LIMIT / DBU_PER_USER_UNIT;
    for (double v : {clip.min.x, clip.min.y, clip.max.x, clip.max.y})
        if (!(std::fabs(v) <= limit)) return false;
    return true;
}

}  // namespace

bool ViewportRasterizer::push_frame(uint64_t cell, uint64_t node, const ViewportTransform& T, uint64_t depth,
                                    bool counted) {
    if (counted && !step()) return false;
    if (!grow(stack_, stack_.size() + 1, sizeof(Frame))) return false;
    Frame frame;
    frame.cell = cell;
    frame.node = node;
    frame.transform = T;
    frame.depth = depth;
    stack_.push_back(frame);
    return true;
}

inline bool ViewportRasterizer::placement_summary(Frame& f, uint64_t budget, int64_t& top, bool& filtered) {
    if (f.summary_generation == memo_generation_) {
        for (uint64_t k = 0; k < f.summary_probes; k++)
            if (!step()) return false;
        top = f.summary_top;
        filtered = f.summary_filtered;
        return true;
    }
    return lookup_summary(f, budget, top, filtered);
}

bool ViewportRasterizer::lookup_summary(Frame& f, uint64_t budget, int64_t& top, bool& filtered) {
    const uint64_t generation = memo_generation_, before = traversal_steps_;
    if (!subtree_top_layer(f.placement.child_cell, f.child_node, budget, top, filtered)) return false;
    // Unchanged memo: the answer was a hit, found after this many probes.
    if (memo_generation_ == generation) {
        f.summary_generation = generation;
        f.summary_probes = traversal_steps_ - before;
        f.summary_top = top;
        f.summary_filtered = filtered;
    }
    return true;
}

ViewportRasterizer::InstanceResult ViewportRasterizer::visit_instance(Frame& f, uint32_t column, uint32_t row,
                                                                    uint64_t instance) {
    const ViewportPlacement& P = f.placement;
    const ViewportTransform& F = f.transform;
    IntPoint origin;
    if (!scene_.placement_element_origin(P, column, row, instance, origin)) {
        if (scene_.is_valid()) fail_with(RASTER_FAILED);
        return InstanceResult::stop;
    }
    const DoublePoint offset = user_point(origin);
    const DoubleBox instance_box = box_translated(f.child_box, offset);
    if (!finite_ordered(instance_box)) return failed_instance();
    if (!boxes_meet(instance_box, f.clip)) return InstanceResult::next;
    const uint64_t budget = max_depth_ != 0 ? max_depth_ - f.depth - 1 : 0;
    int64_t top_layer = -1;
    bool filtered = false, summarised = false;
    if (any_layer_hidden_ || visibility_.filtered) {
        if (!placement_summary(f, budget, top_layer, filtered)) return InstanceResult::stop;
        summarised = true;
        if (top_layer < 0) return InstanceResult::next;
    }
    // The translation of compose_instance_transform(F, linear, offset); the linear part is the frame's.
    const double tx = F.a * offset.x + F.b * offset.y + F.tx, ty = F.c * offset.x + F.d * offset.y + F.ty;
    if (!f.composed_invertible || !std::isfinite(tx) || !std::isfinite(ty))
        return failed_instance();
    // The corners through T differ from those through its linear part by (tx, ty) alone, and adding it keeps
    // the order of the rounded sums: the box equals transform_box(bounds, T).
    const DoubleBox world{{f.child_world.min.x + tx, f.child_world.min.y + ty},
                          {f.child_world.max.x + tx, f.child_world.max.y + ty}};
    if (!finite_ordered(world)) return failed_instance();
    const double w = (world.max.x - world.min.x) / params_.units_per_pixel_x;
    const double h = (world.max.y - world.min.y) / params_.units_per_pixel_y;
    if (!std::isfinite(w) || !std::isfinite(h) || w < 0 || h < 0) return failed_instance();
    if (w < 1 && h < 1) {
        if (!summarised) {
            if (!placement_summary(f, budget, top_layer, filtered)) return InstanceResult::stop;
            if (top_layer < 0) return InstanceResult::next;
        }
        if (!filtered) {
            ViewportRasterLayerSlot* slot = layer_slot(uint64_t(top_layer));
            if (!slot || !plot(*slot, 0.5 * world.min.x + 0.5 * world.max.x, 0.5 * world.min.y + 0.5 * world.max.y,
                               mode_ == RasterDisplayMode::filled, true))
                return InstanceResult::stop;
            return InstanceResult::next;
        }
    }
    return enter_instance(f, compose_instance_transform(F, f.linear, offset));
}

ViewportRasterizer::InstanceResult ViewportRasterizer::enter_instance(Frame& f, const ViewportTransform& T) {
    const uint64_t cell = f.placement.child_cell;
    const ViewportCell& child = scene_.cells[cell];
    // f refers into the stack, which the push may move.
    if (child.placement_range.count != 0 || stack_.size() >= stack_.capacity())
        return push_frame(cell, f.child_node, T, f.depth + 1, true) ? InstanceResult::pushed : InstanceResult::stop;
    // A child without placements is drawn here, with the step and the cell visit that run() gives its frame
    // (the stack has room for it, so the push would have taken no memory).
    if (!step()) return InstanceResult::stop;
    DoubleBox clip;
    if (visit_cell(cell, T, clip) == CellVisit::stop || flags != 0) return InstanceResult::stop;
    return InstanceResult::next;
}

inline ViewportRasterizer::CellVisit ViewportRasterizer::visit_cell(uint64_t cell, const ViewportTransform& T,
                                                                    DoubleBox& clip) {
    const ViewportCell& record = scene_.cells[cell];
    if (visibility_.hidden.test(cell) || !record.bounds_valid) return CellVisit::skip;
    // A translation is invertible when its shift is finite (its determinant is 1).
    const bool invertible = T.a == 1 && T.b == 0 && T.c == 0 && T.d == 1
                                ? std::isfinite(T.tx) && std::isfinite(T.ty)
                                : T.is_invertible();
    if (!invertible || !frame_clip(T, params_.stroke, clip)) {
        flags |= RASTER_FAILED;
        return CellVisit::stop;
    }
    if (!boxes_meet(user_box(record.bounds), clip)) return CellVisit::skip;
    return draw_cell_geometry(cell, T, clip) ? CellVisit::drawn : CellVisit::stop;
}

bool ViewportRasterizer::build_axis_tables(Frame& f) {
    const ViewportPlacement& P = f.placement;
    const ViewportTransform& F = f.transform;
    const uint64_t columns = f.columns.size(), rows = f.rows.size();
    if (P.explicit_offsets || !f.composed_invertible || F.b != 0 || F.c != 0 || P.column_step.y != 0 ||
        P.row_step.x != 0 || columns > MOST_TABLED_INDICES || rows > MOST_TABLED_INDICES)
        return false;
    constexpr double limit = 9223372036854775808.0;
    // Axis k: every step of an instance's handling that depends only on its column (x) or its row (y).
    const auto fill = [&](int k, int64_t first, uint64_t count, std::vector<AxisSample>& out) {
        const double step = k == 0 ? P.column_step.x : P.row_step.y, start = k == 0 ? P.grid_origin.x : P.grid_origin.y;
        const double scale = k == 0 ? F.a : F.d, shift = k == 0 ? F.tx : F.ty;
        const double box_lo = k == 0 ? f.child_box.min.x : f.child_box.min.y;
        const double box_hi = k == 0 ? f.child_box.max.x : f.child_box.max.y;
        const double clip_lo = k == 0 ? f.clip.min.x : f.clip.min.y, clip_hi = k == 0 ? f.clip.max.x : f.clip.max.y;
        const double world_lo = k == 0 ? f.child_world.min.x : f.child_world.min.y;
        const double world_hi = k == 0 ? f.child_world.max.x : f.child_world.max.y;
        // Everything else the entries depend on is the tile's.
        constexpr uint64_t most_cached = 64, cache_slots = 512;
        std::array<uint64_t, 12> key;
        const double inputs[10] = {step, start, scale, shift, box_lo, box_hi, clip_lo, clip_hi, world_lo, world_hi};
        for (int i = 0; i < 10; i++) key[size_t(i)] = std::bit_cast<uint64_t>(inputs[i]);
        key[10] = uint64_t(first);
        key[11] = 2 * count + uint64_t(k);
        uint64_t hash = 0;
        for (uint64_t v : key) hash = (hash ^ v) * 0x9E3779B97F4A7C15ull;
        AxisTableEntry* entry = nullptr;
        if (count <= most_cached) {
            if (axis_cache_.empty()) {
                try {
                    axis_cache_.resize(cache_slots);
                } catch (const std::bad_alloc&) {
                }
            }
            if (!axis_cache_.empty()) entry = &axis_cache_[(hash >> 32) % cache_slots];
        }
        if (entry && entry->used && entry->key == key) {
            out.assign(entry->table.begin(), entry->table.end());
            return;
        }
        out.resize(count);
        const double units = k == 0 ? params_.units_per_pixel_x : params_.units_per_pixel_y;
        const double inverse = k == 0 ? inverse_units_x_ : inverse_units_y_;
        const double view = k == 0 ? params_.world.min.x : params_.world.min.y;
        const double pixel = double(k == 0 ? params_.pixel_x : params_.pixel_y);
        const double size = double(k == 0 ? params_.image_width : params_.image_height);
        for (uint64_t n = 0; n < count; n++) {
            AxisSample& a = out[n];
            a = AxisSample{};
            const double v = round_half_away(double(uint64_t(first) + n) * step + start);
            if (!(v >= -limit && v < limit)) continue;
            a.origin = int64_t(v);
            const double offset = double(a.origin) / DBU_PER_USER_UNIT;
            const double lo = box_lo + offset, hi = box_hi + offset;
            if (!(std::isfinite(lo) && std::isfinite(hi) && lo <= hi)) continue;
            a.meets = lo <= clip_hi && clip_lo <= hi;
            const double t = scale * offset + shift;
            const double wlo = world_lo + t, whi = world_hi + t;
            if (!(std::isfinite(t) && std::isfinite(wlo) && std::isfinite(whi) && wlo <= whi)) continue;
            if ((whi - wlo) * inverse < 0.999) {
                a.small = true;
            } else {
                const double extent = (whi - wlo) / units;
                if (!(std::isfinite(extent) && extent >= 0)) continue;
                a.small = extent < 1;
            }
            double doubled;
            if (!doubled_floor(0.5 * wlo + 0.5 * whi - view, units, inverse, doubled)) continue;
            const double half = floor_of(0.5 * doubled), g = half - pixel + 1;
            a.inside = g >= 0 && g < size;
            if (a.inside) a.sample = uint32_t(2 * uint64_t(g) + uint64_t(doubled - 2 * half));
            a.good = true;
        }
        if (entry) {
            try {
                entry->table.assign(out.begin(), out.end());
                entry->key = key;
                entry->used = true;
            } catch (const std::bad_alloc&) {
                entry->used = false;
            }
        }
    };
    try {
        fill(0, f.columns.first, columns, column_table_);
        fill(1, f.rows.first, rows, row_table_);
        column_mask_.assign(words_per_row_, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    columns_good_ = meeting_small_ = true;
    meeting_columns_ = 0;
    for (const AxisSample& x : column_table_) {
        columns_good_ = columns_good_ && x.good;
        if (!x.good || !x.meets) continue;
        meeting_columns_++;
        meeting_small_ = meeting_small_ && x.small;
        if (x.inside) column_mask_[x.sample / 32] |= 1u << (x.sample % 32);
    }
    f.mask_first = f.mask_end = 0;
    for (uint64_t w = 0; w < words_per_row_; w++)
        if (column_mask_[w]) {
            if (f.mask_first == f.mask_end) f.mask_first = w;
            f.mask_end = w + 1;
        }
    f.tables = ++table_serial_;
    return true;
}

// A whole row of a tabled array at once: allowed when each of its instances only counts its step and its
// replayed summary and lights its sample, and no limit can trip within the row, so counts and bits come out
// as instance by instance. False (nothing done) when the row must be walked instance by instance.
bool ViewportRasterizer::bulk_row(Frame& f, const AxisSample& y) {
    if (!columns_good_ || !y.good) return false;
    uint64_t steps = f.columns.size(), writes = 0;
    ViewportRasterLayerSlot* slot = nullptr;
    if (y.meets && meeting_columns_ > 0) {
        if (!meeting_small_ || !y.small || f.summary_generation != memo_generation_ || f.summary_filtered)
            return false;
        if (f.summary_probes > TRAVERSAL_STEP_LIMIT) return false;
        steps += meeting_columns_ * f.summary_probes;
        if (f.summary_top >= 0) {
            for (ViewportRasterLayerSlot& s : slots_)
                if (s.layer == uint64_t(f.summary_top)) slot = &s;
            // A new slot is made (or refused) by the instance that first needs it.
            if (!slot) return false;
        }
    }
    if (steps > TRAVERSAL_STEP_LIMIT - traversal_steps_) return false;
    uint32_t* fill = nullptr;
    uint32_t* stroke = nullptr;
    if (slot && y.inside) {
        fill = mode_ == RasterDisplayMode::filled ? &slot->fill[y.sample * words_per_row_] : nullptr;
        stroke = &slot->stroke[y.sample * words_per_row_];
        // The other words of the mask are zeros, which change nothing.
        for (uint64_t w = f.mask_first; w < f.mask_end; w++) {
            if (fill) writes += uint64_t(bit_count(column_mask_[w] & ~fill[w], bit_instruction_));
            writes += uint64_t(bit_count(column_mask_[w] & ~stroke[w], bit_instruction_));
        }
        if (writes > SAMPLE_WRITE_LIMIT - sample_writes_) return false;
        for (uint64_t w = f.mask_first; w < f.mask_end; w++) {
            if (fill) fill[w] |= column_mask_[w];
            stroke[w] |= column_mask_[w];
        }
    }
    traversal_steps_ += steps;
    sample_writes_ += writes;
    add_work(steps + writes);
    return true;
}

// What the instances of a leaf cell (one without placements) share when each is drawn under a translation, as
// visit_cell, draw_cell_geometry and draw_grid_list take them: the cell's bounds, its seen bits' words and the
// records its grid lists give, each once, in the lists' order.
struct ViewportRasterizer::LeafRecord {
    const ViewportGeometry* record;
    DoubleBox bounds;    // user_box of the record's bounds
    DoublePoint centre;  // geometry_bounds_center of them
    bool shown;          // on a layer that is not hidden
    // A box as draw_sized_geometry meets it in memory: four mesh vertices (here in user units), two triangles
    // over them and a ring of four edges over them in their order.
    bool box;
    std::array<double, 4> x, y;
    ViewportTriangle halves[2];
    // Per pattern of the samples as sample_box_halves reads it (bit 2: sides 0x99, bit 1: high y, bit 0: high x),
    // its missing corners (bits 0-1 and 2-3) with bit 4 set, or 0 where it fails.
    std::array<uint8_t, 8> missing;
};
struct ViewportRasterizer::LeafPlan {
    static constexpr uint32_t most = 8;
    bool usable = false;
    // A single bin, met whatever the clip; else every bin, taken only by clips that hold the bounds.
    bool single = false;
    DoubleBox bounds{};
    uint64_t words = 0;
    uint32_t count = 0;
    std::array<LeafRecord, most> records;
};

// Made at the first instance entered: usable for a listed leaf child of at most eight records whose records
// all pass draw_grid_list's front (ordered bounds on a scene layer), under a placement that leaves each
// instance a translation. Its instances then take the same steps, visits, accounting and draws as through
// enter_instance, without the lookups.
void ViewportRasterizer::make_leaf_plan(const Frame& f, LeafPlan& plan) {
    const ViewportPlacement& P = f.placement;
    const uint64_t cell = P.child_cell;
    const ViewportCell& child = scene_.cells[cell];
    const ViewportRange& range = child.geometry_range;
    const ViewportTransform& L = f.composed_linear;
    if (!(L.a == 1 && L.b == 0 && L.c == 0 && L.d == 1) || child.placement_range.count != 0 ||
        visibility_.hidden.test(cell) || !child.bounds_valid || range.count == 0 || !geometry_lists_ ||
        cell >= geometry_lists_->first.size() || cell >= scene_.cell_grids.size())
        return;
    const uint64_t listed = geometry_lists_->first[cell];
    const ViewportCellGrid& grid = scene_.cell_grids[cell];
    plan.words = (range.count + 63) / 64;
    plan.bounds = user_box(child.bounds);
    plan.single = grid.columns == 1 && grid.rows == 1;
    const bool spread = plan.bounds.min.x < plan.bounds.max.x && plan.bounds.min.y < plan.bounds.max.y &&
                        grid.columns != 0 && grid.rows != 0;
    if (listed == ViewportRasterGeometryLists::none || grid.bin_count == 0 || (!plan.single && !spread) ||
        plan.words > 8)
        return;
    const uint64_t* starts = geometry_lists_->starts.data() + listed;
    const uint32_t* entries = geometry_lists_->entries.data();
    const ViewportGeometry* records = scene_.geometry_records.data() + range.start;
    uint64_t seen[8] = {};
    for (uint64_t list = 0; list <= grid.bin_count; list++)
        for (uint64_t at = starts[list]; at < starts[list + 1]; at++) {
            const uint64_t k = entries[at];
            if (seen[k / 64] >> (k % 64) & 1) continue;
            seen[k / 64] |= uint64_t(1) << (k % 64);
            const ViewportGeometry& G = records[k];
            if (plan.count == LeafPlan::most || G.layer >= layer_count_ ||
                !(G.bounds.min.x <= G.bounds.max.x && G.bounds.min.y <= G.bounds.max.y))
                return;
            LeafRecord& r = plan.records[plan.count++];
            r.record = &G;
            r.bounds = user_box(G.bounds);
            r.centre = geometry_bounds_center(G.bounds);
            r.shown = !(any_layer_hidden_ && is_layer_hidden(G.layer));
            // The conditions under which draw_sized_geometry maps the vertices once, pairs the triangles and
            // strokes the ring from the same samples.
            const uint64_t base = G.mesh_vertex_range.start, t = G.triangle_range.start, e = G.edge_range.start;
            const ViewportEdge* edges = scene_.edges.data() + e;
            r.box = in_memory_ && !G.implicit_rectangle && G.mesh_vertex_range.count == 4 &&
                    base <= scene_.mesh_vertices.size() && scene_.mesh_vertices.size() - base >= 4 &&
                    G.triangle_range.count == 2 && t < scene_.triangles.size() &&
                    scene_.triangles.size() - t >= 2 && G.edge_range.count == 4 && e <= scene_.edges.size() &&
                    scene_.edges.size() - e >= 4 && edges[0][1] == edges[1][0] && edges[1][1] == edges[2][0] &&
                    edges[2][1] == edges[3][0] && edges[3][1] == edges[0][0] && edges[0][0] == base &&
                    edges[1][0] == base + 1 && edges[2][0] == base + 2 && edges[3][0] == base + 3;
            if (!r.box) continue;
            for (unsigned v = 0; v < 4; v++) {
                r.x[v] = scene_.mesh_vertices[base + v].x / DBU_PER_USER_UNIT;
                r.y[v] = scene_.mesh_vertices[base + v].y / DBU_PER_USER_UNIT;
            }
            r.halves[0] = scene_.triangles[t];
            r.halves[1] = scene_.triangles[t + 1];
            for (const ViewportTriangle& half : r.halves)
                for (uint64_t index : half) r.box = r.box && index - base < 4;
            for (unsigned pattern = 0; pattern < 8; pattern++) {
                unsigned missing[2];
                r.missing[pattern] = halves_missing(pattern & 3, pattern & 4 ? 2 : 1, r.halves[0], r.halves[1],
                                                    base, missing)
                                         ? uint8_t(16 | missing[0] | missing[1] << 2)
                                         : 0;
            }
        }
    plan.usable = true;
}

// draw_sized_geometry for a box of the plan: the same steps and draws, its vertices mapped from the plan's.
inline bool ViewportRasterizer::draw_leaf_box(const LeafRecord& r, const ViewportTransform& T, const DoubleBox& world,
                                              ViewportRasterLayerSlot& slot, double wa, double ha) {
    const ViewportGeometry& G = *r.record;
    // Either product well beyond a pixel (and both finite, not negative) leaves the quotients as finite and
    // not below a pixel both ways; anything else takes them.
    const bool large = (wa >= 1 + 1e-9 && wa <= 1e300 && ha >= 0 && ha <= 1e300) ||
                       (ha >= 1 + 1e-9 && ha <= 1e300 && wa >= 0 && wa <= 1e300);
    if (!large) {
        const double w = (world.max.x - world.min.x) / params_.units_per_pixel_x;
        const double h = (world.max.y - world.min.y) / params_.units_per_pixel_y;
        if (!std::isfinite(w) || !std::isfinite(h) || w < 0 || h < 0) return fail_with(RASTER_FAILED);
        if (w < 1 && h < 1)
            return plot_point(slot, T.apply(r.centre.x, r.centre.y), mode_ == RasterDisplayMode::filled, true);
    }
    double mapped_x[4], mapped_y[4];
    // Written below before any read (left unset here, without the zeroing of a default-initialised array).
    union Samples {
        Samples() {}
        DoublePoint at[4];
    } written;
    DoublePoint(&samples)[4] = written.at;
#if defined(__SSE2__)
    {
        const __m128d a = _mm_set1_pd(T.a), b = _mm_set1_pd(T.b), c = _mm_set1_pd(T.c), d = _mm_set1_pd(T.d);
        const __m128d tx = _mm_set1_pd(T.tx), ty = _mm_set1_pd(T.ty);
        for (unsigned k = 0; k < 4; k += 2) {
            const __m128d x = _mm_loadu_pd(&r.x[k]), y = _mm_loadu_pd(&r.y[k]);
            _mm_storeu_pd(&mapped_x[k], _mm_add_pd(_mm_add_pd(_mm_mul_pd(a, x), _mm_mul_pd(b, y)), tx));
            _mm_storeu_pd(&mapped_y[k], _mm_add_pd(_mm_add_pd(_mm_mul_pd(c, x), _mm_mul_pd(d, y)), ty));
        }
    }
#else
    for (unsigned k = 0; k < 4; k++) {
        const DoublePoint p = T.apply(r.x[k], r.y[k]);
        mapped_x[k] = p.x;
        mapped_y[k] = p.y;
    }
#endif
    const bool sampled = four_samples(params_, mapped_x, mapped_y, samples);
    const uint64_t base = G.mesh_vertex_range.start;
    const auto vertex = [&](uint64_t index) { return DoublePoint{mapped_x[index - base], mapped_y[index - base]}; };
    if (fills_count(G.layer)) {
        bool drawn = false, filled = false;
        const ViewportTriangle& a = r.halves[0];
        const ViewportTriangle& b = r.halves[1];
        double x[2], y[2];
        unsigned missing[2];
        // sample_box_halves, its corners' part taken from the plan.
        unsigned code = 0;
        bool along_x;
        unsigned corner;
        if (sampled && box_corners(samples, x, y, along_x, corner)) {
            code = r.missing[corner + (along_x ? 0 : 4)];
            missing[0] = code & 3;
            missing[1] = code >> 2 & 3;
        }
        if (code != 0) {
            filled = fill_sample_box(slot, x, y, missing, drawn);
        } else {
            const DoublePoint corners[6] = {vertex(a[0]), vertex(a[1]), vertex(a[2]),
                                            vertex(b[0]), vertex(b[1]), vertex(b[2])};
            filled = fill_box_halves(slot, corners, drawn);
        }
        if (!filled)
            for (const ViewportTriangle& half : r.halves)
                if (!fill_triangle(slot, vertex(half[0]), vertex(half[1]), vertex(half[2]), drawn)) return false;
        if (!drawn) {
            const DoublePoint centre = geometry_bounds_center(G.bounds);
            if (!plot_point(slot, T.apply(centre.x, centre.y), true, false)) return false;
        }
    }
    if (sampled && stroke_narrow_samples(slot, samples, nullptr, 4)) return true;
    const DoublePoint from[4] = {vertex(base), vertex(base + 1), vertex(base + 2), vertex(base + 3)};
    return stroke_ring(slot, from);
}

// enter_instance for a child without placements, through the plan: T a translation with a shift. False
// (nothing done) for a clip that the plan does not cover, or none.
inline bool ViewportRasterizer::draw_leaf(const LeafPlan& plan, const ViewportTransform& T,
                                          InstanceResult& result) {
    DoubleBox clip;
    if (!std::isfinite(T.tx) || !std::isfinite(T.ty) || !frame_clip(T, params_.stroke, clip)) return false;
    const DoubleBox& bounds = plan.bounds;
    const bool meets = boxes_meet(bounds, clip);
    if (meets && !plan.single &&
        !(clip.min.x <= bounds.min.x && clip.min.y <= bounds.min.y && bounds.max.x <= clip.max.x &&
          bounds.max.y <= clip.max.y))
        return false;
    result = InstanceResult::stop;
    if (!step()) return true;
    if (!meets) {
        if (flags == 0) result = InstanceResult::next;
        return true;
    }
    if (!account(8 * plan.words)) return true;
    bool ok = true;
    for (uint32_t n = 0; ok && n < plan.count; n++) {
        const LeafRecord& r = plan.records[n];
        if (!count(geometry_visits_, GEOMETRY_VISIT_LIMIT, RASTER_GEOMETRY_LIMIT)) {
            ok = false;
            break;
        }
        if (!r.shown || !boxes_meet(r.bounds, clip)) continue;
        const DoubleBox world{{r.bounds.min.x + T.tx, r.bounds.min.y + T.ty},
                              {r.bounds.max.x + T.tx, r.bounds.max.y + T.ty}};
        const double wa = (world.max.x - world.min.x) * inverse_units_x_;
        const double ha = (world.max.y - world.min.y) * inverse_units_y_;
        ViewportRasterLayerSlot* slot = layer_slot(r.record->layer);
        if (!slot)
            ok = false;
        else if (wa < 1 - 1e-12 && ha < 1 - 1e-12)
            ok = plot_point(*slot, T.apply(r.centre.x, r.centre.y), mode_ == RasterDisplayMode::filled, true);
        else if (r.box)
            ok = draw_leaf_box(r, T, world, *slot, wa, ha);
        else
            ok = draw_sized_geometry(*r.record, T, world, *slot, false, false);
    }
    release(8 * plan.words);
    if (ok && flags == 0) result = InstanceResult::next;
    return true;
}

bool ViewportRasterizer::visit_instances(Frame& f) {
    const ViewportPlacement& P = f.placement;
    const uint64_t budget = max_depth_ != 0 ? max_depth_ - f.depth - 1 : 0;
    const bool summarise_all = any_layer_hidden_ || visibility_.filtered;
    // The plan of a leaf child (see make_leaf_plan), made at the first instance entered.
    LeafPlan plan;
    bool planned = false;
    // Tables of a regular, axis-aligned array, built once for the placement; lost (and not rebuilt) when a
    // frame pushed below built its own.
    if (!P.explicit_offsets && f.tables == 0 && !build_axis_tables(f)) f.tables = NPOS;
    const bool tabled = f.tables != 0 && f.tables == table_serial_;
    while (true) {
        if (tabled && int64_t(f.row) <= f.rows.last && f.column == uint64_t(f.columns.first) &&
            bulk_row(f, row_table_[f.row - uint64_t(f.rows.first)])) {
            f.row++;
            continue;
        }
        uint32_t column = 0, row = 0;
        uint64_t instance = 0;
        if (P.explicit_offsets) {
            if (f.offset_cursor >= P.offset_range.count) {
                f.iterating = false;
                return true;
            }
            instance = f.offset_cursor++;
        } else {
            if (int64_t(f.row) > f.rows.last) {
                f.iterating = false;
                return true;
            }
            column = uint32_t(f.column);
            row = uint32_t(f.row);
            instance = uint64_t(row) * P.columns + column;
            if (int64_t(++f.column) > f.columns.last) {
                f.column = uint64_t(f.columns.first);
                f.row++;
            }
        }
        if (!step()) return false;
        if (tabled) {
            const AxisSample& x = column_table_[column - uint64_t(f.columns.first)];
            const AxisSample& y = row_table_[row - uint64_t(f.rows.first)];
            if (x.good && y.good) {
                if (!x.meets || !y.meets) continue;
                int64_t top_layer = -1;
                bool filtered = false, summarised = false;
                if (summarise_all) {
                    if (!placement_summary(f, budget, top_layer, filtered)) return false;
                    summarised = true;
                    if (top_layer < 0) continue;
                }
                if (x.small && y.small) {
                    if (!summarised) {
                        if (!placement_summary(f, budget, top_layer, filtered)) return false;
                        if (top_layer < 0) continue;
                    }
                    if (!filtered) {
                        ViewportRasterLayerSlot* slot = layer_slot(uint64_t(top_layer));
                        if (!slot) return false;
                        if (x.inside && y.inside) {
                            if (mode_ == RasterDisplayMode::filled && !set_sample(slot->fill, x.sample, y.sample))
                                return false;
                            if (!set_sample(slot->stroke, x.sample, y.sample)) return false;
                        }
                        continue;
                    }
                }
                if (!planned) {
                    planned = true;
                    make_leaf_plan(f, plan);
                }
                // compose_instance_transform's: with the plan its linear part is the composed one, the same
                // products of the same factors.
                const DoublePoint offset = user_point(IntPoint{x.origin, y.origin});
                const ViewportTransform& F = f.transform;
                const ViewportTransform& L = f.composed_linear;
                const ViewportTransform T =
                    plan.usable ? ViewportTransform{L.a, L.b, L.c, L.d, F.a * offset.x + F.b * offset.y + F.tx,
                                                    F.c * offset.x + F.d * offset.y + F.ty}
                                : compose_instance_transform(F, f.linear, offset);
                // The identity goes through draw_grid_list's own paths; a full stack through the push.
                InstanceResult entered;
                if (!(plan.usable && (T.tx != 0 || T.ty != 0) && stack_.size() < stack_.capacity() &&
                      draw_leaf(plan, T, entered)))
                    entered = enter_instance(f, T);
                if (entered == InstanceResult::stop) return false;
                if (entered == InstanceResult::pushed) return true;
                continue;
            }
        }
        const InstanceResult result = visit_instance(f, column, row, instance);
        if (result == InstanceResult::stop) return false;
        if (result == InstanceResult::pushed) return true;
    }
}

bool ViewportRasterizer::run(uint64_t top, uint64_t max_depth) {
    max_depth_ = max_depth;
    const uint64_t n = scene_.cells.size();
    if (!push_frame(top, 0, ViewportTransform{}, 0, false)) return false;
    while (!stack_.empty() && flags == 0) {
        Frame& f = stack_.back();
        if (!f.initialised) {
            if (f.cell >= n) return fail_with(RASTER_FAILED);
            const CellVisit visit = visit_cell(f.cell, f.transform, f.clip);
            if (visit == CellVisit::stop) return false;
            if (visit == CellVisit::skip) {
                stack_.pop_back();
                continue;
            }
            const ViewportCell& cell = scene_.cells[f.cell];
            const ViewportRange& range = cell.placement_range;
            if (range.start > std::numeric_limits<uint64_t>::max() - range.count) return fail_with(RASTER_FAILED);
            f.initialised = true;
            f.next_placement = range.start;
            f.placement_end = range.start + range.count;
            if (max_depth != 0 && f.depth + 1 >= max_depth) f.next_placement = f.placement_end;
            if (placement_index_ && f.next_placement < f.placement_end) {
                if (const ViewportPlacementBins::Cell* binned = placement_index_->find(f.cell)) {
                    try {
                        f.listed = raster_clip_binnable(f.clip) && placement_index_->candidates(*binned, f.clip, f.walk);
                    } catch (const std::bad_alloc&) {
                        f.listed = false;
                    }
                    f.listed_next = 0;
                    if (!f.listed) std::vector<uint64_t>().swap(f.walk);
                    const uint64_t bytes = f.walk.capacity() * sizeof(uint64_t);
                    if (bytes != 0 && !account(bytes)) return false;
                    f.walk_bytes = bytes;
                }
            }
            continue;
        }
        if (f.iterating) {
            if (!visit_instances(f)) return false;
            continue;
        }
        if (f.next_placement >= f.placement_end) {
            release(f.walk_bytes);
            stack_.pop_back();
            continue;
        }
        if (f.listed) {
            // The placements before the next listed one take their step and nothing else: counted at once
            // unless the step limit falls among them (then one by one, so that it trips at the same one).
            const uint64_t next = f.listed_next < f.walk.size() ? f.walk[f.listed_next] : f.placement_end;
            if (f.next_placement < next) {
                const uint64_t passed = next - f.next_placement;
                if (passed <= TRAVERSAL_STEP_LIMIT - traversal_steps_) {
                    traversal_steps_ += passed;
                    add_work(passed);
                    f.next_placement = next;
                    continue;
                }
            } else {
                f.listed_next++;
            }
        }
        if (!step()) return false;
        const uint64_t p = f.next_placement++;
        f.placement = scene_.placement(p);
        if (!scene_.is_valid()) return false;
        const ViewportPlacement& P = f.placement;
        if (P.child_cell >= n) return fail_with(RASTER_FAILED);
        f.child_node = f.node == NPOS ? NPOS : visibility_.child_node(f.node, p);
        if (visibility_.node_hidden(f.child_node)) continue;
        const ViewportCell& child = scene_.cells[P.child_cell];
        if (!child.bounds_valid || P.instance_count() == 0) continue;
        // Placements mostly repeat their rotation, scaling and steps: the last answers are kept.
        const std::array<uint64_t, 3> linear_key{std::bit_cast<uint64_t>(P.rotation), std::bit_cast<uint64_t>(P.scaling),
                                                 uint64_t(P.x_reflection)};
        if (linear_key != last_linear_key_ || !has_last_linear_) {
            last_linear_ = placement_linear(P);
            last_linear_key_ = linear_key;
            has_last_linear_ = true;
            last_linear_invertible_ = last_linear_.is_invertible();
            last_linear_identity_ = last_linear_.a == 1 && last_linear_.b == 0 && last_linear_.c == 0 &&
                                    last_linear_.d == 1 && last_linear_.tx == 0 && last_linear_.ty == 0;
        }
        f.linear = last_linear_;
        if (!last_linear_invertible_) return fail_with(RASTER_FAILED);
        if (last_linear_identity_) {
            // Through the identity the corners come back as they are (a negative zero as a positive one).
            const DoubleBox b = user_box(child.bounds);
            f.child_box = {{b.min.x + 0.0, b.min.y + 0.0}, {b.max.x + 0.0, b.max.y + 0.0}};
        } else {
            f.child_box = transform_box(user_box(child.bounds), f.linear);
        }
        if (!finite_ordered(f.child_box)) return fail_with(RASTER_FAILED);
        // What the instances share; made once the placement has instances in view.
        const auto prepare_instances = [&] {
            f.composed_linear = compose_instance_transform(f.transform, f.linear, {0, 0});
            f.composed_linear.tx = f.composed_linear.ty = 0;
            f.composed_invertible = f.composed_linear.is_invertible();
            f.child_world = transform_box(user_box(child.bounds), f.composed_linear);
        };
        f.offset_cursor = 0;
        f.summary_generation = NPOS;
        f.tables = 0;
        if (P.explicit_offsets) prepare_instances();
        if (!P.explicit_offsets) {
            const std::array<uint64_t, 6> steps_key{
                std::bit_cast<uint64_t>(P.column_step.x), std::bit_cast<uint64_t>(P.column_step.y),
                std::bit_cast<uint64_t>(P.row_step.x),    std::bit_cast<uint64_t>(P.row_step.y),
                uint64_t(P.columns),                      uint64_t(P.rows)};
            if (steps_key != last_steps_key_) {
                if (!has_independent_steps(P)) return fail_with(RASTER_FAILED);
                last_steps_key_ = steps_key;
            }
            if (!raster_grid_ranges(P, f.clip, f.child_box, f.columns, f.rows)) {
                if (P.instance_count() > MOST_UNRANGED_INSTANCES) return fail_with(RASTER_FAILED);
                f.columns = {0, int64_t(P.columns) - 1};
                f.rows = {0, int64_t(P.rows) - 1};
            }
            if (f.columns.empty() || f.rows.empty()) continue;
            f.column = uint64_t(f.columns.first);
            f.row = uint64_t(f.rows.first);
            prepare_instances();
        }
        f.iterating = true;
    }
    return flags == 0 && scene_.is_valid();
}

}  // namespace lumo
