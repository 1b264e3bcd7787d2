// The query packet: validation, visibility, the two traversals and sections 2, 3, 5, 7, 8 and 9.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "viewport/requests/packet.h"
#include "viewport/requests/query_state.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

// Answers one view request on the scene with a single binary packet. The request is checked first,
// then a cell traversal and an overlay traversal fill two state objects, and the section writers
// turn those into little byte buffers with their own headers. Positions are mostly sent as float32
// offsets from the view's lower corner, whose doubles stand in the section headers. When inline
// geometry did not fit, the per-layer counts of the direct field are resampled into an image,
// sized by the bytes the other sections leave; if that fails a single box replaces it and the box
// section is written again. The flags come last because they describe the final buffers.
constexpr uint64_t U32_MAX = 0xFFFFFFFFull;
// Read only to size the direct field image, which gets what the other sections leave of it. The
// other writers have limits of their own.
constexpr uint64_t PACKET_BUDGET = 4194304;

void append_rel_f32(ViewportBytes& out, double value, double origin) { append_f32(out, float(value - origin)); }

// Maps bytes to the range 0 to 1, so 51 becomes 0.2. Vertices pass 3 channels and boxes 4; the
// array has four entries, so 4 is the largest valid count.
void append_colour(ViewportBytes& out, const std::array<uint8_t, 4>& c, int channels) {
    for (int k = 0; k < channels; k++) append_f32(out, float(c[k]) / 255.0f);
}

// Keeps an error that is already set, so the first cause survives. It returns false in both cases,
// which lets a writer report and leave in one statement.
bool report(ErrorHandler& error, const char* message) {
    if (error.ok()) error.set_error(message);
    return false;
}

// Lays out a 32 byte header, a table of slot and instance count, the instances of those slots back
// to back, and finally the boxes. Query_packet may call it twice on the same buffer.
bool write_cell_instance_section(const ViewportQueryState& state, ViewportBytes& out, ErrorHandler& error) {
    // Sorted by slot number, so the order of discovery does not show in the bytes. Both loops over
    // the slots must use this same list, since the instance records carry no slot of their own.
    const std::vector<const ViewportAtlasSlot*> slots = state.atlas_slots_in_order();
    uint64_t instances = 0;
    for (const ViewportAtlasSlot* list : slots) instances += list->transforms.size();
    if (slots.size() > U32_MAX || state.cell_boxes.size() > U32_MAX)
        return report(error, "Viewport query result exceeds the packet limit.");
    // Needed for the second call, after the fallback box was added; without it the new section
    // would follow the old one.
    out.clear();
    // The header is four u32 and two doubles, an instance six floats, and a box two u32 and eight
    // floats. Two slots with five instances in total and one box give 32 + 16 + 120 + 40 = 208
    // bytes.
    out.reserve(32 + 8 * slots.size() + 24 * instances + 40 * state.cell_boxes.size());
    append_u32(out, 0);
    append_u32(out, uint32_t(slots.size()));
    append_u32(out, uint32_t(state.cell_boxes.size()));
    // The count is capped here, and query_packet sets flag 0x2 when the real one was larger.
    append_u32(out, uint32_t(std::min<uint64_t>(state.represented_count, U32_MAX)));
    append_f64(out, state.origin.x);
    append_f64(out, state.origin.y);
    for (const ViewportAtlasSlot* list : slots) {
        append_u32(out, uint32_t(list->slot));
        append_u32(out, uint32_t(list->transforms.size()));
    }
    // A reader finds the instances of a slot by adding up the counts of the slots before it in the
    // table.
    for (const ViewportAtlasSlot* list : slots) {
        const DoublePoint c = list->center;
        for (const ViewportTransform& T : list->transforms) {
            // The translation sent is the place where the slot's centre lands, not T.tx and T.ty,
            // so the receiver has to draw the slot around its centre.
            const DoublePoint p = T.apply(c.x, c.y);
            // The linear part goes out column by column: a and c are the image of the x axis, b
            // and d that of the y axis.
            const float values[6] = {float(T.a), float(T.c), float(T.b), float(T.d), float(p.x - state.origin.x),
                                     float(p.y - state.origin.y)};
            // The six values are gathered in a local record and inserted at once, so the vector is
            // extended once per instance.
            uint8_t record[24];
            for (int k = 0; k < 6; k++) store_le(record + 4 * k, std::bit_cast<uint32_t>(values[k]));
            out.insert(out.end(), record, record + 24);
        }
    }
    for (const ViewportCellBox& b : state.cell_boxes) {
        append_u32(out, b.cell);
        append_u32(out, b.whole);
        append_rel_f32(out, b.box.min.x, state.origin.x);
        append_rel_f32(out, b.box.min.y, state.origin.y);
        // Boxes carry a corner plus width and height, whereas the inline layer records carry two
        // corners. The size is taken in double before narrowing, so it does not suffer from the
        // rounding of the corner.
        append_f32(out, float(b.box.max.x - b.box.min.x));
        append_f32(out, float(b.box.max.y - b.box.min.y));
        append_colour(out, b.color, 4);
    }
    return true;
}

// Writes flat arrays one after the other: fill positions, fill colours, edge positions, edge
// colours, then one record per run. The vertex counts of the runs must add up to F and E, or
// colours and positions drift apart.
bool write_inline_section(const ViewportScene& scene, const ViewportQueryState& state, ViewportBytes& out,
                          ErrorHandler& error) {
    // The vertex vectors hold x and y as separate floats, hence the halving.
    const uint64_t F = state.fill_vertices.size() / 2, E = state.edge_vertices.size() / 2, L = state.inline_layers.size();
    if (F > U32_MAX || E > U32_MAX || L > U32_MAX)
        return report(error, "Viewport inline geometry exceeds the packet limit.");
    // The layer numbers are checked in a pass of their own, so a rejected layer leaves the buffer
    // without a half-written section.
    for (const ViewportInlineLayer& run : state.inline_layers) {
        const Layer& layer = scene.layers[run.layer].layer;
        // 2147483647 is the largest signed 32 bit integer, so the numbers that pass also fit a
        // signed field.
        if (layer.layer > 2147483647u || layer.datatype > 2147483647u)
            return report(error, "Viewport inline layer exceeds the packet limit.");
    }
    // A vertex takes 20 bytes, two floats of position and three of colour. A run record takes 40,
    // six u32 and four floats.
    out.reserve(32 + 20 * F + 20 * E + 40 * L);
    append_u32(out, uint32_t(F));
    append_u32(out, uint32_t(E));
    append_u32(out, uint32_t(L));
    append_u32(out, 0);
    append_f64(out, state.origin.x);
    append_f64(out, state.origin.y);
    for (float v : state.fill_vertices) append_f32(out, v);
    // Runs are stored in the order in which their vertices were appended, so repeating a run's
    // colour by its count lines up with the positions. Runs of 6 and 3 vertices give six copies of
    // the first colour, then three of the second.
    for (const ViewportInlineLayer& run : state.inline_layers)
        for (uint32_t k = 0; k < run.fill_vertex_count; k++) append_colour(out, scene.layers[run.layer].color, 3);
    for (float v : state.edge_vertices) append_f32(out, v);
    for (const ViewportInlineLayer& run : state.inline_layers)
        for (uint32_t k = 0; k < run.edge_vertex_count; k++) append_colour(out, scene.layers[run.layer].color, 3);
    for (const ViewportInlineLayer& run : state.inline_layers) {
        const Layer& layer = scene.layers[run.layer].layer;
        append_u32(out, run.cell);
        append_u32(out, layer.layer);
        append_u32(out, layer.datatype);
        append_u32(out, run.fill_vertex_count);
        append_u32(out, run.edge_vertex_count);
        append_u32(out, 0);
        append_rel_f32(out, run.box.min.x, state.origin.x);
        append_rel_f32(out, run.box.min.y, state.origin.y);
        append_rel_f32(out, run.box.max.x, state.origin.x);
        append_rel_f32(out, run.box.max.y, state.origin.y);
    }
    return true;
}

// Writes 24 bytes in the same column order as the cell instances, but with the plain translation,
// since an overlay placement has no slot centre.
void append_transform(ViewportBytes& out, const ViewportTransform& T, const DoublePoint& origin) {
    for (double v : {T.a, T.c, T.b, T.d}) append_f32(out, float(v));
    append_rel_f32(out, T.tx, origin.x);
    append_rel_f32(out, T.ty, origin.y);
}

// Writes a 32 byte header, a 12 byte entry for each cell that has placements, and then the
// transforms of those cells. The header takes placement_count as the total, so it has to equal the
// summed list sizes.
bool write_overlay_section(const OverlayQueryState& overlay, const DoublePoint& origin, ViewportBytes& out,
                           ErrorHandler& error) {
    // Counts the cells with a non-empty list. The table loop below skips by the same test, which
    // keeps the header's group count equal to the entries written.
    uint64_t groups = 0;
    for (const auto& list : overlay.placements_by_cell)
        if (!list.empty()) groups++;
    if (groups > U32_MAX || overlay.placement_count > U32_MAX)
        return report(error, "Viewport overlay query result exceeds the packet limit.");
    out.reserve(32 + 12 * groups + 24 * overlay.placement_count);
    append_f64(out, origin.x);
    append_f64(out, origin.y);
    append_u32(out, uint32_t(groups));
    append_u32(out, uint32_t(overlay.placement_count));
    append_u32(out, 0);
    append_u32(out, 0);
    // Index of the group's first transform in the flat list that follows. Lists of 2, 0 and 3
    // transforms give the entries (0, 0, 2) and (2, 2, 3), written as cell, first and count.
    uint64_t first = 0;
    for (uint64_t c = 0; c < overlay.placements_by_cell.size(); c++) {
        const auto& list = overlay.placements_by_cell[c];
        if (list.empty()) continue;
        append_u32(out, uint32_t(c));
        append_u32(out, uint32_t(first));
        append_u32(out, uint32_t(list.size()));
        first += list.size();
    }
    // Must run through the cells in the same order as the table, because the first indices count
    // along this sequence.
    for (const auto& list : overlay.placements_by_cell)
        for (const ViewportTransform& T : list) append_transform(out, T, origin);
    return true;
}

// Tests the values after narrowing, because a finite double such as 1e39 turns into infinity as a
// float32. On failure `out` holds just the values before the bad one and must not be used.
bool finite_f32(std::initializer_list<double> values, std::vector<float>& out) {
    out.clear();
    for (double v : values) {
        const float f = float(v);
        if (!std::isfinite(f)) return false;
        out.push_back(f);
    }
    return true;
}

// Writes a 40 byte header, then the proxies at 40 bytes and the blocks at 64 bytes. Unlike the
// other writers it refuses a record whose numbers leave the float32 range.
bool write_proxy_section(const ViewportQueryState& state, ViewportBytes& out, ErrorHandler& error) {
    const uint64_t P = state.atlas_proxies.size(), K = state.atlas_blocks.size();
    if (P > U32_MAX || K > U32_MAX) return report(error, "Viewport atlas proxy section exceeds the packet limit.");
    out.reserve(40 + 40 * P + 64 * K);
    const DoublePoint o = state.origin;
    append_f64(out, o.x);
    append_f64(out, o.y);
    // The record sizes 40 and 64 are part of the header. They must change together with the fields
    // written below: four u32 and six floats for a proxy, six u32 and ten floats for a block.
    for (uint32_t v : {uint32_t(P), uint32_t(K), 40u, 64u, 0u, 0u}) append_u32(out, v);
    // Scratch space shared by the records; finite_f32 clears it on entry.
    std::vector<float> values;
    for (const ViewportAtlasProxy& proxy : state.atlas_proxies) {
        const ViewportTransform& T = proxy.transform;
        // Runs before the integers of the record are appended, so no record is left without its
        // floats.
        if (!finite_f32({T.a, T.c, T.b, T.d, T.tx - o.x, T.ty - o.y}, values))
            return report(error, "Viewport atlas proxy exceeds the float32 range.");
        for (uint32_t v : {proxy.cell, proxy.representation, proxy.geometry_slot, proxy.tile}) append_u32(out, v);
        for (float v : values) append_f32(out, v);
    }
    for (const ViewportAtlasBlock& block : state.atlas_blocks) {
        const ViewportTransform& T = block.transform;
        // Column and row steps are differences already, so the origin is not taken off them.
        if (!finite_f32({T.a, T.c, T.b, T.d, T.tx - o.x, T.ty - o.y, block.column_step.x, block.column_step.y,
                         block.row_step.x, block.row_step.y},
                        values))
            return report(error, "Viewport atlas block exceeds the float32 range.");
        for (uint32_t v :
             {block.cell, block.representation, block.geometry_slot, block.tile, block.columns, block.rows})
            append_u32(out, v);
        for (float v : values) append_f32(out, v);
    }
    return true;
}

bool write_density_section(const ViewportQueryState& state, ViewportBytes& out, ErrorHandler& error) {
    // An image that was allocated but got no paint is not sent. The section stays empty and this
    // still counts as success.
    if (!state.density_used) return true;
    const uint64_t W = state.density_width, H = state.density_height;
    // The sides match the 1 to 256 range that ensure_density_image produces, and the byte count
    // must be four per pixel.
    if (W < 1 || W > 256 || H < 1 || H > 256 || state.density_pixels.size() != 4 * W * H)
        return report(error, "Viewport density image exceeds the packet limit.");
    out.reserve(48 + 4 * W * H);
    // The view box goes out as absolute doubles, since the image is placed as a whole and has no
    // origin field.
    for (double v : {state.box.min.x, state.box.min.y, state.box.max.x, state.box.max.y}) append_f64(out, v);
    // The last value is the row stride in bytes, four per pixel.
    for (uint32_t v : {uint32_t(W), uint32_t(H), 1u, uint32_t(4 * W)}) append_u32(out, v);
    append_bytes(out, state.density_pixels.data(), state.density_pixels.size());
    return true;
}

// std::round takes halves away from zero whatever the current rounding mode is, so 2.5 gives 3.
double round_half_away(double v) { return std::round(v); }

// The direct field section: the clip box (four doubles), width, height, 1 and the row stride (four u32), then
// 4 bytes a pixel.
constexpr uint64_t FIELD_SECTION_HEADER_BYTES = 48;

// The part of the field a view shows, in grid cells ([ua, ub) by [va, vb)), and the m x n pixels it gets.
struct FieldRaster {
    // In user units, while ua to vb count grid cells and may be fractional.
    DoubleBox clip{};
    double ua = 0, ub = 0, va = 0, vb = 0;
    uint64_t m = 0, n = 0;
};

// False when the view shows nothing of the field or no pixel fits the budget.
bool plan_field_raster(const ViewportQueryState& state, const ViewportDirectField& field, uint64_t budget,
                       FieldRaster& out) {
    // Intersects view and field, expresses the overlap in grid cells, and picks a pixel size from
    // the viewport, the grid resolution and the byte budget, in that order.
    const DoubleBox& q = state.box;
    // The field's bounds are stored in database units; the factor brings them to the user units of
    // the view box.
    const double fx0 = double(field.bounds.min.x) * 1e-5, fy0 = double(field.bounds.min.y) * 1e-5;
    const double fx1 = double(field.bounds.max.x) * 1e-5, fy1 = double(field.bounds.max.y) * 1e-5;
    const DoubleBox clip{{std::max(fx0, q.min.x), std::max(fy0, q.min.y)}, {std::min(fx1, q.max.x), std::min(fy1, q.max.y)}};
    const double qw = q.max.x - q.min.x, qh = q.max.y - q.min.y;
    const double cw = clip.max.x - clip.min.x, chh = clip.max.y - clip.min.y;
    // The negated comparisons also turn away NaN. A view without area, one beside the field, or a
    // viewport side of zero ends here.
    if (!(qw > 0) || !(qh > 0) || !(cw > 0) || !(chh > 0) || !(state.viewport_width > 0) || !(state.viewport_height > 0))
        return false;
    const uint32_t W = field.width, H = field.height;
    const double dbx0 = double(field.bounds.min.x), dbx1 = double(field.bounds.max.x);
    const double dby0 = double(field.bounds.min.y), dby1 = double(field.bounds.max.y);
    // Maps a user coordinate to a fractional cell position. With bounds 0 to 1000 and ten cells, a
    // coordinate of 250 database units gives 2.5. The clamp absorbs rounding at the ends.
    const auto grid = [](double v, double lo, double hi, uint32_t n) {
        return std::clamp((v * DBU_PER_USER_UNIT - lo) * double(n) / (hi - lo), 0.0, double(n));
    };
    // Where the view reaches past the field's edge, the exact end of the grid is taken instead of
    // a computed one, so rounding cannot shave a sliver off the outermost cells.
    const double ua = fx0 >= q.min.x ? 0 : grid(clip.min.x, dbx0, dbx1, W);
    const double ub = q.max.x >= fx1 ? double(W) : grid(clip.max.x, dbx0, dbx1, W);
    const double va = fy0 >= q.min.y ? 0 : grid(clip.min.y, dby0, dby1, H);
    const double vb = q.max.y >= fy1 ? double(H) : grid(clip.max.y, dby0, dby1, H);
    if (!(ua < ub) || !(va < vb)) return false;
    // Shrinks the viewport to fit 1024 by 768 and leaves smaller ones as they are. A viewport of
    // 2048 by 768 gives s = 0.5 and thus 1024 by 384.
    const double s = std::min({1.0, 1024.0 / state.viewport_width, 768.0 / state.viewport_height});
    const double X = round_half_away(s * state.viewport_width), Y = round_half_away(s * state.viewport_height);
    // The clip gets its share of the scaled viewport: half the view width at X = 1024 makes 512
    // pixels, and a thin clip still gets one.
    double M = std::max(1.0, round_half_away(std::max(X, 1.0) * cw / qw));
    // More pixels than grid columns touched would add no detail. With ua = 2.5 and ub = 5.25 the
    // columns 2 to 5 are touched, so the limit is 6 - 2 = 4.
    M = std::min(M, std::trunc(std::max(std::ceil(ub) - std::floor(ua), 1.0)));
    double N = std::max(1.0, round_half_away(std::max(Y, 1.0) * chh / qh));
    N = std::min(N, std::trunc(std::max(std::ceil(vb) - std::floor(va), 1.0)));
    uint64_t m = uint64_t(M), n = uint64_t(N);
    // The caller has made sure that the budget exceeds the header; otherwise this unsigned
    // subtraction would wrap. One to three spare bytes still give P = 0.
    const uint64_t P = (budget - FIELD_SECTION_HEADER_BYTES) / 4;
    if (P == 0) return false;
    if (m * n > P) {
        // Shrinks both sides by the same factor to keep the aspect. With P = 100 and 40 by 10
        // pixels, f is 0.5 and the result is 20 by 5.
        const double f = std::sqrt(double(P) / double(m * n));
        m = std::max<uint64_t>(1, uint64_t(std::floor(double(m) * f)));
        n = std::max<uint64_t>(1, uint64_t(std::floor(double(n) * f)));
        // Raising a side to 1 can leave the product too large. With P = 10 and 1000 by 1 pixels, f
        // = 0.1 gives 100 by 1, and the loop then takes the longer side down to 10.
        while (m * n > P) {
            if (m >= n && m > 1)
                m--;
            else if (n > 1)
                n--;
            else
                return false;
        }
    }
    out = {clip, ua, ub, va, vb, m, n};
    return true;
}

// A visible plane with its colour and its coverage law 1 - (1 - o)^d; the field holds counts, so the
// coverages of small whole densities are tabled and the last other one is kept.
struct FieldPlane {
    // Position among the field's planes, which locates the values in field_row; it is not the
    // layer number.
    uint64_t index;
    // The colour is scaled to 0 to 1 and o is its alpha. log_clear is ln(1 - o) and is set just
    // for o strictly between 0 and 1, the one case in which coverage_law reads it.
    double r, g, b, o, log_clear;
    std::vector<double> table;
    // The starting pair is consistent in itself, since coverage_law gives 0 for a density of -1.
    double last_density = -1, last_coverage = 0;
};

// The table covers the densities 0 to 255; the range tests compare with < and must stay in step
// with its size.
constexpr uint64_t TABLED_DENSITIES = 256;

// Computes 1 - (1 - o)^d as -expm1(d * ln(1 - o)), which keeps its digits when o or d is small. An
// o of 0.5 and a density of 2 give 0.75.
double coverage_law(const FieldPlane& plane, double d) {
    if (!(d > 0) || !(plane.o > 0)) return 0.0;
    // Handled apart because ln(1 - o) has no finite value at o = 1.
    if (plane.o >= 1) return 1.0;
    return -std::expm1(d * plane.log_clear);
}

// Whole densities below 256 come from the table, others from the law with the last result kept,
// which pays off when neighbouring cells repeat a value. It writes to the plane, so planes cannot
// be shared between threads as they are.
double plane_coverage(FieldPlane& plane, float f) {
    if (f >= 0 && f < float(TABLED_DENSITIES)) {
        // The cast follows the range test, because converting NaN or a huge float to int is
        // undefined.
        const int whole = int(f);
        if (float(whole) == f) return plane.table[uint64_t(whole)];
    }
    const double d = f;
    if (d != plane.last_density) {
        plane.last_coverage = coverage_law(plane, d);
        plane.last_density = d;
    }
    return plane.last_coverage;
}

// Keeps the field's plane order, which is also the compositing order: later planes lie over
// earlier ones. The result may be empty, and the image then comes out fully transparent.
std::vector<FieldPlane> visible_planes(const ViewportQueryState& state, const ViewportDirectField& field) {
    const ViewportScene& scene = *state.scene;
    std::vector<FieldPlane> planes;
    for (uint64_t k = 0; k < field.planes.size(); k++) {
        const uint32_t L = field.planes[k];
        if (state.hidden_layer_mask.test(L) || L >= scene.layers.size()) continue;
        const auto& c = scene.layers[L].color;
        FieldPlane plane{k, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0, 0.0, {}};
        if (plane.o > 0 && plane.o < 1) plane.log_clear = std::log1p(-plane.o);
        plane.table.resize(TABLED_DENSITIES);
        // Must follow the setting of log_clear, which the law reads.
        for (uint64_t d = 0; d < TABLED_DENSITIES; d++) plane.table[d] = coverage_law(plane, double(d));
        planes.push_back(std::move(plane));
    }
    return planes;
}

// A grid column or row: its part inside the clip and the pixels it touches.
struct FieldSpan {
    // Both ends are inclusive pixel indices.
    uint64_t first, last;
    // In grid units, cut to the clip, so border cells can be narrower than 1.
    double lo, hi;
};

// Works for columns and rows alike. With a0 = 0, a1 = 3 and two pixels the step is 1.5; cell 1
// reaches from 1 to 2, so first is floor(0.67) = 0 and last is ceil(1.33) - 1 = 1.
std::vector<FieldSpan> field_spans(uint64_t begin, uint64_t end, double a0, double a1, double step, uint64_t count) {
    std::vector<FieldSpan> result(end - begin);
    for (uint64_t x = begin; x < end; x++) {
        const double lo = std::max(double(x), a0), hi = std::min(double(x + 1), a1);
        const uint64_t first = uint64_t(std::min(std::floor((lo - a0) / step), double(count - 1)));
        // Taking the ceiling less one leaves out a pixel that the cell merely touches at its
        // border. The clamps keep rounded results inside the image.
        const uint64_t last = uint64_t(std::min(std::max(std::ceil((hi - a0) / step) - 1, 0.0), double(count - 1)));
        result[x - begin] = {first, last, lo, hi};
    }
    return result;
}

// The overlap of the span with pixel k.
double span_weight(const FieldSpan& span, uint64_t k, double a0, double step) {
    // For cell 1 of the example with step 1.5, pixel 0 gets 1.5 - 1 = 0.5 and pixel 1 gets 2 - 1.5
    // = 0.5. The outer maximum turns a pair that rounding let in without overlap into 0.
    return std::max(0.0, std::min(a0 + double(k + 1) * step, span.hi) - std::max(a0 + double(k) * step, span.lo));
}

// How the grid cells of the clip fall on the pixels: the grid rows and columns visited, each grid row's pixel
// rows, and the grid columns under each pixel column with their overlaps, flat (a pixel's columns are
// adjacent: those of pixel i from pixel_first[i] to pixel_first[i + 1]).
struct FieldResample {
    uint64_t m = 0, n = 0;
    // sx and sy are the sizes of a pixel measured in grid cells.
    double va = 0, sx = 0, sy = 0;
    // The end of the rows is exclusive, and span is the number of columns from x_begin on.
    uint64_t x_begin = 0, span = 0, y_begin = 0, y_end = 0;
    std::vector<FieldSpan> row_spans;
    std::vector<uint64_t> pixel_first;
    // Counted from x_begin, so it indexes a row buffer of `span` values directly.
    std::vector<uint32_t> pixel_column;
    std::vector<double> pixel_weight;
};

// Computes the overlaps once for the whole image, since they are the same for all planes and rows.
// The column lists are built by counting, summing and filling.
FieldResample plan_resample(const FieldRaster& raster, uint32_t W, uint32_t H) {
    FieldResample r;
    const uint64_t m = raster.m, n = raster.n;
    const double ua = raster.ua, ub = raster.ub, va = raster.va, vb = raster.vb;
    r.m = m;
    r.n = n;
    r.va = va;
    r.sx = (ub - ua) / double(m);
    r.sy = (vb - va) / double(n);
    r.y_begin = uint64_t(std::min(std::floor(va), double(H - 1)));
    r.y_end = uint64_t(std::min(std::ceil(vb), double(H)));
    r.x_begin = uint64_t(std::min(std::floor(ua), double(W - 1)));
    const uint64_t x_end = uint64_t(std::min(std::ceil(ub), double(W)));
    r.span = x_end - r.x_begin;
    const std::vector<FieldSpan> column_spans = field_spans(r.x_begin, x_end, ua, ub, r.sx, m);
    r.row_spans = field_spans(r.y_begin, r.y_end, va, vb, r.sy, n);
    r.pixel_first.assign(m + 1, 0);
    for (const FieldSpan& cs : column_spans)
        for (uint64_t i = cs.first; i <= cs.last; i++) r.pixel_first[i + 1]++;
    for (uint64_t i = 0; i < m; i++) r.pixel_first[i + 1] += r.pixel_first[i];
    r.pixel_column.resize(r.pixel_first[m]);
    r.pixel_weight.resize(r.pixel_first[m]);
    // A moving write position per pixel, copied so that pixel_first keeps the starts.
    std::vector<uint64_t> cursor(r.pixel_first.begin(), r.pixel_first.end() - 1);
    for (uint64_t x = 0; x < r.span; x++) {
        const FieldSpan& cs = column_spans[x];
        for (uint64_t i = cs.first; i <= cs.last; i++) {
            r.pixel_column[cursor[i]] = uint32_t(x);
            r.pixel_weight[cursor[i]++] = span_weight(cs, i, ua, r.sx);
        }
    }
    return r;
}

// Grid row y of a plane from `x_begin`, `span` values: in place when the field holds it in memory, else read
// in one piece into `row_values`.
const float* field_row(const ViewportDirectField& field, const FieldPlane& plane, uint64_t y, uint64_t x_begin,
                       uint64_t span, float* row_values) {
    // Values lie plane by plane, then row by row. With 10 columns, 4 rows, plane 1, row 2 and
    // x_begin 3 the start is (1 * 4 + 2) * 10 + 3 = 63.
    const uint64_t start = (plane.index * field.height + y) * field.width + x_begin;
    if (!field.mapped_values && start + span <= field.values.size()) return field.values.data() + start;
    if (field.mapped_values) {
        if constexpr (std::endian::native == std::endian::little) {
            // The mapped bytes are little-endian floats, so on such a machine a copy is enough; it
            // also puts no demand on their alignment.
            std::memcpy(row_values, field.mapped_values + 4 * start, 4 * span);
        } else {
            for (uint64_t x = 0; x < span; x++) {
                uint32_t bits = 0;
                // Assembles the little-endian bytes by shifts, which gives the same bits on a
                // machine of another byte order.
                for (int i = 0; i < 4; i++) bits |= uint32_t(field.mapped_values[4 * (start + x) + i]) << (8 * i);
                std::memcpy(row_values + x, &bits, 4);
            }
        }
    } else {
        // Reached when the row runs past the stored values; the absent ones count as density 0.
        for (uint64_t x = 0; x < span; x++) row_values[x] = start + x < field.values.size() ? field.values[start + x] : 0.0f;
    }
    return row_values;
}

// The pixels' sums (`channels` planes of n rows of m) of the planes' composited grid cells times their
// overlaps. One visible plane composites to its colour times its coverage: only the coverage is summed (one
// channel) and the colour applied to the sums. Otherwise r, g, b and a are summed, channel by channel.
std::vector<double> accumulate_field(const ViewportDirectField& field, std::vector<FieldPlane>& planes,
                                     const FieldResample& r, uint64_t channels) {
    const uint64_t m = r.m, n = r.n, span = r.span;
    // One stretch per plane, because the rows of all planes are read before they are composited
    // and their pointers must stay valid together.
    std::vector<float> densities(planes.size() * span);
    std::vector<const float*> rows(planes.size());
    // cells and row_pixels are overwritten for each grid row that is gathered, while the
    // accumulator collects over all rows.
    std::vector<double> cells(channels * span), row_pixels(channels * m, 0.0), accumulator(channels * m * n, 0.0);
    for (uint64_t y = r.y_begin; y < r.y_end; y++) {
        for (uint64_t k = 0; k < planes.size(); k++)
            rows[k] = field_row(field, planes[k], y, r.x_begin, span, &densities[k * span]);
        bool any = false;
        if (channels == 1) {
            FieldPlane& plane = planes[0];
            const double* table = plane.table.data();
            const float* row = rows[0];
            for (uint64_t x = 0; x < span; x++) {
                const float f = row[x];
                double cover;
                // The same test as in plane_coverage, repeated here so that the usual whole counts
                // need just a table read.
                if (f >= 0 && f < float(TABLED_DENSITIES) && float(int(f)) == f)
                    cover = table[int(f)];
                else
                    cover = plane_coverage(plane, f);
                cells[x] = cover;
            }
            any = true;
        } else {
            for (uint64_t x = 0; x < span; x++) {
                double red = 0, green = 0, blue = 0, alpha = 0;
                for (uint64_t k = 0; k < planes.size(); k++) {
                    FieldPlane& plane = planes[k];
                    const double cover = plane_coverage(plane, rows[k][x]);
                    // Composites with premultiplied colour. Red at cover 0.5 and then green at 0.5
                    // give red 0.25, green 0.5 and alpha 0.75.
                    red = plane.r * cover + red * (1 - cover);
                    green = plane.g * cover + green * (1 - cover);
                    blue = plane.b * cover + blue * (1 - cover);
                    alpha = alpha * (1 - cover) + cover;
                }
                cells[x] = red;
                cells[span + x] = green;
                cells[2 * span + x] = blue;
                cells[3 * span + x] = alpha;
                any = any || red != 0 || green != 0 || blue != 0 || alpha != 0;
            }
        }
        // A row that composites to zero adds nothing to the sums. The single plane path does not
        // look for this and goes on in any case.
        if (!any) continue;
        // The grid row gathered into a row of pixels, then spread over the pixel rows it touches.
        for (uint64_t c = 0; c < channels; c++) {
            const double* in = &cells[c * span];
            double* out_row = &row_pixels[c * m];
            for (uint64_t i = 0; i < m; i++) {
                double sum = 0;
                for (uint64_t k = r.pixel_first[i]; k < r.pixel_first[i + 1]; k++)
                    sum += r.pixel_weight[k] * in[r.pixel_column[k]];
                out_row[i] = sum;
            }
        }
        // row_spans starts at y_begin, not at grid row 0.
        const FieldSpan& row = r.row_spans[y - r.y_begin];
        for (uint64_t j = row.first; j <= row.last; j++) {
            const double wy = span_weight(row, j, r.va, r.sy);
            for (uint64_t c = 0; c < channels; c++) {
                // The accumulator is ordered by channel, pixel row and pixel column. Neighbouring
                // grid rows can fall on the same pixel row, hence the addition.
                double* acc = &accumulator[(c * n + j) * m];
                const double* in = &row_pixels[c * m];
                for (uint64_t i = 0; i < m; i++) acc[i] += wy * in[i];
            }
        }
    }
    return accumulator;
}

// A pixel's sum over its area as a byte: the nearest integer, halves away from zero, clamped to [0, 255].
uint8_t field_byte(double v, double area) {
    // Dividing by the pixel's area in grid cells turns the weighted sum into a mean between 0 and
    // 1. A mean of 0.5 gives 127.5 and is rounded to 128.
    const double x = v / area * 255.0;
    // Written as a negation so that NaN also becomes 0 before the integer cast.
    if (!(x > 0)) return uint8_t(0);
    if (x >= 255) return uint8_t(255);
    const uint32_t whole = uint32_t(x);
    return uint8_t(x - double(whole) >= 0.5 ? whole + 1 : whole);
}

// Expects the section header to be in `out` already and writes the pixels behind it.
void append_field_pixels(ViewportBytes& out, const std::vector<double>& accumulator,
                         const std::vector<FieldPlane>& planes, const FieldResample& r, uint64_t channels) {
    const uint64_t m = r.m, n = r.n;
    const double area = r.sx * r.sy;
    const uint64_t header = out.size();
    out.resize(header + 4 * m * n);
    // Taken after the resize, which may move the buffer.
    uint8_t* pixel = out.data() + header;
    for (uint64_t j = 0; j < n; j++) {
        for (uint64_t i = 0; i < m; i++, pixel += 4) {
            if (channels == 1) {
                const double cover = accumulator[j * m + i];
                const FieldPlane& plane = planes[0];
                // Colour times coverage, so the bytes are premultiplied just as in the path with
                // four channels.
                pixel[0] = field_byte(plane.r * cover, area);
                pixel[1] = field_byte(plane.g * cover, area);
                pixel[2] = field_byte(plane.b * cover, area);
                pixel[3] = field_byte(cover, area);
            } else {
                for (uint64_t c = 0; c < 4; c++) pixel[c] = field_byte(accumulator[(c * n + j) * m + i], area);
            }
        }
    }
}

}  // namespace

// Returns false before it touches `out` when there is no field, nothing of it is in view or no
// pixel fits the budget. With no visible plane it still succeeds.
bool write_direct_field_section(const ViewportQueryState& state, uint64_t budget, ViewportBytes& out) {
    const ViewportDirectField* field = state.direct_field;
    if (!field || budget <= FIELD_SECTION_HEADER_BYTES || field->width == 0 || field->height == 0) return false;
    FieldRaster raster;
    if (!plan_field_raster(state, *field, budget, raster)) return false;
    const uint64_t m = raster.m, n = raster.n;
    out.clear();
    out.reserve(FIELD_SECTION_HEADER_BYTES + 4 * m * n);
    const DoubleBox& clip = raster.clip;
    for (double v : {clip.min.x, clip.min.y, clip.max.x, clip.max.y}) append_f64(out, v);
    for (uint32_t v : {uint32_t(m), uint32_t(n), 1u, uint32_t(4 * m)}) append_u32(out, v);
    // Not const, since plane_coverage keeps its last result in the planes.
    std::vector<FieldPlane> planes = visible_planes(state, *field);
    const FieldResample resample = plan_resample(raster, field->width, field->height);
    // No visible plane at all takes the path with four channels, because the short one reads
    // planes[0].
    const uint64_t channels = planes.size() == 1 ? 1 : 4;
    const std::vector<double> accumulator = accumulate_field(*field, planes, resample, channels);
    append_field_pixels(out, accumulator, planes, resample, channels);
    return true;
}

// Failing checks leave before the traversals start. The packet is set by the last statement, so an
// earlier failure does not change it.
bool ViewportScene::query_packet(double x0, double y0, double x1, double y1, uint64_t generation,
                                 uint64_t max_instances, uint64_t max_depth, double viewport_width,
                                 double viewport_height, double min_cell_pixels,
                                 const std::vector<uint64_t>& hidden_layers, const ViewportVisibility& visibility,
                                 ViewportPacket& packet, ErrorHandler& error) const {
    if (!report_validation(error)) return false;
    ViewportVisibilityState state_visibility;
    if (!build_visibility(visibility, state_visibility, error)) return false;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
        error.set_error("Viewport query bounds must be finite.");
        return false;
    }
    // Zero is accepted: a viewport of size 0 or a minimum of 0 pixels switches off the steps that
    // need them.
    const auto dimension_ok = [](double v) { return std::isfinite(v) && !(v < 0); };
    if (!dimension_ok(viewport_width) || !dimension_ok(viewport_height) || !dimension_ok(min_cell_pixels)) {
        error.set_error("Viewport dimensions and minimum cell pixels must be finite and non-negative.");
        return false;
    }
    if (max_instances > U32_MAX) {
        error.set_error("Viewport query instance budget exceeds the packet limit.");
        return false;
    }
    // Cell indices are written as u32 in several sections, so they are bounded once here.
    if (cells.size() > U32_MAX) {
        error.set_error("Viewport query cell count exceeds the packet limit.");
        return false;
    }
    if (cells.empty() || top_cell >= cells.size()) {
        error.set_error("Viewport scene range exceeds its table.");
        return false;
    }
    // The two corners may come in either order.
    const DoubleBox box{{std::min(x0, x1), std::min(y0, y1)}, {std::max(x0, x1), std::max(y0, y1)}};
    // The state gets a raw pointer, so this shared pointer has to live until the last use of the
    // state. The same holds for the bins and runs below.
    std::shared_ptr<const AtlasRecipePlan> plan;
    if (min_cell_pixels > 0 && hidden_layers.empty()) plan = cached_atlas_plan();
    ViewportQueryState state(*this, plan.get(), state_visibility, box, max_instances, max_depth, viewport_width,
                             viewport_height, min_cell_pixels, hidden_layers);
    // Bins stand for the stored bounds, which hold a summary's only without hidden layers and depth limit.
    std::shared_ptr<const ViewportPlacementBins> bins;
    if (hidden_layers.empty() && max_depth == 0) bins = cached_query_placement_index();
    state.placement_bins = bins.get();
    std::shared_ptr<const ViewportPlacementRuns> runs;
    // The runs need the bins' two conditions and also a pixel threshold and an unfiltered view.
    if (hidden_layers.empty() && max_depth == 0 && min_cell_pixels > 0 && !state_visibility.filtered)
        runs = cached_query_placement_runs();
    state.placement_runs = runs.get();
    state.traverse();
    // Takes the finished cell state as an argument, so it is built after that traversal.
    OverlayQueryState overlay(*this, state_visibility, state, box, max_instances, max_depth, viewport_width,
                              viewport_height, min_cell_pixels, hidden_layers);
    if (!labels.empty() || !ports.empty() || !connections.empty()) overlay.traverse();
    // Reading the scene can turn it invalid during a traversal, so validity is checked again
    // before results are written.
    if (!report_validation(error)) return false;

    ViewportBytes s2, s3, s5, s7, s8, s9;
    if (!write_cell_instance_section(state, s2, error)) return false;
    if (!write_inline_section(*this, state, s3, error) || !write_overlay_section(overlay, state.origin, s5, error) ||
        !write_proxy_section(state, s7, error) || !write_density_section(state, s8, error))
        return false;
    // The inline geometry was cut short, so an image of the whole field is tried in its place.
    if (state.geometry_truncated) {
        const uint64_t used = 176 + s2.size() + s3.size() + s5.size() + s7.size() + s8.size();
        bool made = false;
        // The comparison also keeps the unsigned subtraction from wrapping.
        if (used < PACKET_BUDGET) made = write_direct_field_section(state, PACKET_BUDGET - used, s9);
        if (!made) {
            // One box for the top cell in the colour of its first visible own layer instead of the raster.
            state.geometry_truncated = false;
            s9.clear();
            const ViewportCellSummary top = state.summary(top_cell, 0, 0);
            if (state.direct_field)
                state.emit_box(uint32_t(top_cell), top.own_layer, user_box(state.direct_field->bounds), 0);
            // The fallback box was added after section 2 had been written, so the section is
            // rebuilt from the state.
            if (!write_cell_instance_section(state, s2, error)) return false;
        }
    }
    // Worked out after the fallback, so that a box added there sets 0x1 and an image that was not
    // made leaves 0x8 clear.
    uint16_t flags = 0;
    if (!state.cell_boxes.empty()) flags |= 0x1;
    if (state.represented_count > U32_MAX) flags |= 0x2;
    if (overlay.truncated) flags |= 0x4;
    if (!s9.empty()) flags |= 0x8;
    if (state.stopped) flags |= 0x10;
    // The fallback reads the scene as well, so this check covers it.
    if (!report_validation(error)) return false;
    return packet.set(uint16_t(ViewportPacketKind::query), flags, generation,
                      {{2, &s2}, {3, &s3}, {5, &s5}, {7, &s7}, {8, &s8}, {9, &s9}}, error);
}

}  // namespace lumo
