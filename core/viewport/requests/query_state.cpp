// Query state: cell summaries, boxes, inline geometry, the flat-layout path and the density image.

#include "viewport/requests/query_state.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "viewport/requests/geometry_walk.h"
#include "viewport/requests/memo_walk.h"
#include "viewport/requests/packet.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

// Collects what a view shows of the scene within fixed budgets, as atlas instances, boxes, inline
// vertices and a small density image. Summaries of cells are computed once and remembered. A flat
// top cell goes straight to inline geometry, after a dry run that decides whether everything fits;
// if not, it is marked as truncated and the packet code draws it another way. Boxes and regular
// grids can be painted into the density image by coverage, under a shared pixel budget. The
// painting methods do their checks first and return false with the image unpainted, so a caller
// can choose another form.
constexpr uint64_t U64_MAX = ~uint64_t(0);
// Both inline limits apply together. A million vertices at 20 bytes are 20000000 bytes, below the
// byte limit, but 40 more are charged per geometry, so many shapes with a single edge reach the
// byte limit first.
constexpr uint64_t INLINE_MAX_VERTICES = 1000000;
constexpr uint64_t INLINE_MAX_BYTES = 33554432;
constexpr uint64_t MAX_CELL_BOXES = 65536;
// Counts pixels visited over the whole query, not boxes, and so bounds the painting work.
constexpr uint64_t MAX_SPLATS = 4194304;

// Sticks to the largest value instead of wrapping, so a huge count still fails a limit test.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }
// The test for zero keeps the division defined.
uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && b > U64_MAX / a ? U64_MAX : a * b; }

}  // namespace

// Returns a bin from 0 to n - 1, with values outside the range put into the end bins. Five in the
// range 0 to 8 with four bins gives t = 0.625 and bin 2. NaN and an empty range give 0.
uint32_t grid_bin_index(double v, double low, double high, uint32_t n) {
    if (n < 2 || !(low < high)) return 0;
    const double t = (v - low) / (high - low);
    if (!(t > 0)) return 0;
    if (t >= 1) return n - 1;
    // The minimum catches a product that rounds up to n.
    return std::min(uint32_t(double(n) * t), n - 1);
}

ViewportQueryState::ViewportQueryState(const ViewportScene& scene_, const AtlasRecipePlan* plan,
                                       const ViewportVisibilityState& visibility_, const DoubleBox& box_,
                                       uint64_t max_instances_, uint64_t max_depth_, double viewport_width_,
                                       double viewport_height_, double min_cell_pixels_,
                                       const std::vector<uint64_t>& hidden_layers)
    : scene(&scene_),
      atlas_plan(plan),
      visibility(&visibility_),
      box(box_),
      max_instances(max_instances_),
      max_depth(max_depth_),
      min_cell_pixels(min_cell_pixels_),
      has_hidden_layers(!hidden_layers.empty()),
      hidden_layer_mask(lumo::hidden_layer_mask(scene_, hidden_layers)),
      origin(box_.min),
      viewport_width(viewport_width_),
      viewport_height(viewport_height_),
      filtered(visibility_.filtered) {
    // A view or viewport side of zero leaves the matching scale at its default, which avoids a
    // division by zero.
    const double bw = box.max.x - box.min.x, bh = box.max.y - box.min.y;
    if (viewport_width > 0 && bw > 0) pixels_per_unit_x = viewport_width / bw;
    if (viewport_height > 0 && bh > 0) pixels_per_unit_y = viewport_height / bh;
    // The cached layers ignore hiding, so with hidden layers first_layer works them out through a
    // memo instead.
    if (!has_hidden_layers) first_layers = scene_.cached_first_layers();
    // The field is left out for filtered views; inline_flat_cell then declines.
    if (!visibility_.filtered) direct_field = checked_direct_field(scene_);
}

// Returns a negative number when there is no layer to show, which the callers test for.
int64_t ViewportQueryState::first_layer(uint64_t cell) {
    if (first_layers) return cell < first_layers->size() ? (*first_layers)[cell] : -1;
    // Sized on first use. The fill of -2 differs from -1, the answer for no layer, so the two can
    // be told apart.
    if (first_visible_layer_memo.size() != scene->cells.size()) first_visible_layer_memo.assign(scene->cells.size(), -2);
    return scene->first_visible_layer(cell, hidden_layer_mask, first_visible_layer_memo);
}

// Proxies and single instances share one budget; blocks and boxes are not charged. An overdrawn
// budget gives 0 and does not wrap.
uint64_t ViewportQueryState::remaining_budget() const {
    const uint64_t used = sat_add(atlas_proxies.size(), atlas_instance_count);
    return max_instances > used ? max_instances - used : 0;
}

// Uses the stored bounds when no layer is hidden and they are valid, otherwise joins the boxes of
// the visible geometries. On false the content of `out` has no meaning.
bool ViewportQueryState::own_visible_bounds(uint64_t a, DoubleBox& out) {
    if (!has_hidden_layers && scene->cell_own_bounds_valid.size() == scene->cells.size() &&
        scene->cell_own_bounds_valid[a]) {
        out = user_box(scene->cell_own_bounds[a]);
        return true;
    }
    const ViewportRange& range = scene->cells[a].geometry_range;
    bool any = false;
    for (uint64_t g = range.start; g < range.start + range.count; g++) {
        const ViewportGeometry geometry = scene->geometry(g);
        if (!scene->is_valid()) return false;
        if (geometry.layer >= hidden_layer_mask.size) return false;
        if (hidden_layer_mask.test(geometry.layer)) continue;
        const DoubleBox b = user_box(geometry.bounds);
        // The first box replaces whatever `out` held, so the caller need not clear it.
        out = any ? box_union(out, b) : b;
        any = true;
    }
    return any;
}

// Remembers the last answer in front of the memo, since repeated questions about the same key are
// cheap to catch here.
ViewportCellSummary ViewportQueryState::summary(uint64_t a, uint64_t b, uint64_t c) {
    const std::array<uint64_t, 3> key{a, b, c};
    if (key == last_summary_key && scene->is_valid()) return last_summary;
    last_summary = compute_summary(a, b, c);
    // An answer from an invalid scene gets a key that no real cell has, so it is not handed out
    // again.
    last_summary_key = scene->is_valid() ? key : std::array<uint64_t, 3>{~uint64_t(0), 0, 0};
    return last_summary;
}

ViewportCellSummary ViewportQueryState::compute_summary(uint64_t a, uint64_t b, uint64_t c) {
    // Without filters, hidden layers and depth limit a summary is the cell's stored values: no memo needed.
    if (!visibility->filtered && !has_hidden_layers && max_depth == 0 && a < scene->cells.size() &&
        scene->is_valid()) {
        const ViewportCell& record = scene->cells[a];
        ViewportCellSummary s;
        if (a < scene->cell_layer_lists.size() && !scene->cell_layer_lists[a].empty())
            s.own_layer = int64_t(scene->cell_layer_lists[a].front());
        s.has_bounds = record.bounds_valid;
        s.bounds = user_box(record.bounds);
        s.instance_count = record.effective_instance_count;
        s.first_layer = first_layer(a);
        return s;
    }
    // Bounds, layers and instance counts of what shows of the cell instance and below it.
    struct SummaryWalk {
        ViewportQueryState& state;

        // Carries no bounds and no layer, only whether the view is filtered.
        ViewportCellSummary unreachable() const {
            ViewportCellSummary s;
            s.filtered = state.visibility->filtered;
            return s;
        }
        // Fills in the cell's own part. It returns true when the stored values already describe
        // the cell with all below it, and false when the children still have to be added.
        bool own(const ViewportMemoKey& key, const ViewportCell& record, ViewportCellSummary& s) {
            const ViewportScene& scene = *state.scene;
            const uint64_t cell = key.cell;
            s.filtered = state.visibility->filtered &&
                         (key.node != VIEWPORT_NPOS || state.visibility->hidden_below.test(cell));
            const std::vector<uint64_t>* layers =
                cell < scene.cell_layer_lists.size() ? &scene.cell_layer_lists[cell] : nullptr;
            if (!s.filtered && !state.has_hidden_layers && state.max_depth == 0) {
                if (layers && !layers->empty()) s.own_layer = int64_t(layers->front());
                s.has_bounds = record.bounds_valid;
                s.bounds = user_box(record.bounds);
                s.instance_count = record.effective_instance_count;
                s.first_layer = state.first_layer(cell);
                return true;
            }
            // A filtered cell keeps its full stored box, which may be larger than what shows;
            // add_child does not change it any more.
            if (s.filtered) {
                s.bounds = user_box(record.bounds);
                s.has_bounds = record.bounds_valid;
            }
            // The first visible layer of the list settles the cell's layer, and its own geometry
            // counts as one instance however many layers show.
            if (layers)
                for (uint64_t layer : *layers)
                    if (layer < state.hidden_layer_mask.size && !state.hidden_layer_mask.test(layer)) {
                        s.own_layer = s.first_layer = int64_t(layer);
                        s.instance_count = 1;
                        s.has_own_bounds = state.own_visible_bounds(cell, s.own_bounds);
                        if (s.has_own_bounds && !s.filtered) {
                            s.bounds = s.own_bounds;
                            s.has_bounds = true;
                        }
                        break;
                    }
            return false;
        }
        static void hidden_child(ViewportCellSummary& s) { s.filtered = true; }
        // A filtered child makes the parent filtered. A child without bounds adds nothing else.
        bool add_child(ViewportCellSummary& s, const ViewportPlacement& placement, const ViewportCellSummary& S) {
            s.filtered |= S.filtered;
            if (!S.has_bounds) return true;
            // A placement of 100 instances of a child that counts 3 adds 300, pinned at the
            // maximum on overflow.
            s.instance_count = sat_add(s.instance_count, sat_mul(placement.instance_count(), S.instance_count));
            // The cell's own layer has precedence, then that of the earliest child that has one.
            if (s.first_layer < 0) s.first_layer = S.first_layer;
            if (s.filtered) return true;
            return add_placed_child_bounds(*state.scene, placement, S.bounds, s.bounds, s.has_bounds);
        }
    };
    SummaryWalk walk{*this};
    return memoised_hierarchy_walk<ViewportCellSummary>(*scene, *visibility, summaries, {a, b, c}, max_depth, walk);
}

void ViewportQueryState::add_atlas_instance(uint64_t slot, const DoublePoint& center, const ViewportTransform& T) {
    // The instances of one placement share a slot: the last list found is tried first.
    if (slot != last_atlas_slot) {
        // The index stored is the size before the push, which is where the new list lands. Indices
        // are kept rather than pointers because the vector can move as it grows.
        const auto [found, added] = atlas_slot_index.try_emplace(slot, atlas_slots.size());
        // The centre comes from the first instance of a slot; later calls for that slot do not
        // change it.
        if (added) atlas_slots.push_back({slot, center, {}});
        last_atlas_slot = slot;
        last_atlas_list = found->second;
    }
    atlas_slots[last_atlas_list].transforms.push_back(T);
    atlas_instance_count++;
}

// The pointers refer into atlas_slots, so they hold until another instance is added. Each slot has
// one list, which makes the order unique.
std::vector<const ViewportAtlasSlot*> ViewportQueryState::atlas_slots_in_order() const {
    std::vector<const ViewportAtlasSlot*> order;
    order.reserve(atlas_slots.size());
    for (const ViewportAtlasSlot& list : atlas_slots) order.push_back(&list);
    std::sort(order.begin(), order.end(), [](const ViewportAtlasSlot* a, const ViewportAtlasSlot* b) {
        return a->slot < b->slot;
    });
    return order;
}

// Clips a box to the view and stores it with its layer's colour. What happens at the limit depends
// on filtering: a filtered view stops, an unfiltered one merges the surplus into one last box.
void ViewportQueryState::emit_box(uint32_t cell, int64_t layer, DoubleBox b, uint32_t whole) {
    if (!scene->is_valid() || layer < 0 || uint64_t(layer) >= scene->layers.size()) return;
    b.min.x = std::max(b.min.x, box.min.x);
    b.min.y = std::max(b.min.y, box.min.y);
    b.max.x = std::min(b.max.x, box.max.x);
    b.max.y = std::min(b.max.y, box.max.y);
    // Drops boxes outside the view and those that clipping left without width or height, NaN
    // included.
    if (!(b.min.x < b.max.x) || !(b.min.y < b.max.y)) return;
    const std::array<uint8_t, 4> color = scene->layers[uint64_t(layer)].color;
    if (filtered) {
        // A merged box would cover things the filter hides, so the query is marked as stopped
        // instead, which becomes flag 0x10.
        if (cell_boxes.size() >= MAX_CELL_BOXES) {
            stopped = true;
            return;
        }
        cell_boxes.push_back({cell, whole, b, color});
        return;
    }
    // Once the merging box exists, later boxes just enlarge it; their cell and colour are not
    // kept.
    if (overflow_box >= 0) {
        ViewportCellBox& merged = cell_boxes[uint64_t(overflow_box)];
        merged.box = box_union(merged.box, b);
        return;
    }
    // The last of the 65536 places is held back for the merging box.
    if (cell_boxes.size() < MAX_CELL_BOXES - 1) {
        cell_boxes.push_back({cell, whole, b, color});
        return;
    }
    overflow_box = int64_t(cell_boxes.size());
    // The cell number 0xFFFFFFFF stands for no single cell. The colour is that of the first box
    // that did not fit.
    cell_boxes.push_back({0xFFFFFFFFu, 1, b, color});
}

// Appends the triangles and edges of one geometry, or refuses it as a whole before a vertex is
// written. Geometries of the same layer, cell and box in a row share one run.
bool ViewportQueryState::append_inline_geometry(const ViewportGeometry& G, const ViewportTransform& T,
                                                const DoubleBox& W) {
    const uint64_t f = sat_mul(3, G.triangle_range.count), e = sat_mul(2, G.edge_range.count);
    // Ten triangles and twelve edges give 30 + 24 vertices and a charge of 56 * 20 = 1120 bytes.
    // The cost in inline_flat_cell must give the same number, or its dry run would not match.
    const uint64_t charge = sat_mul(sat_add(sat_add(f, e), 2), 20);
    if (sat_add(inline_vertex_count, sat_add(f, e)) > INLINE_MAX_VERTICES ||
        sat_add(inline_bytes, charge) > INLINE_MAX_BYTES) {
        geometry_exhausted = true;
        return false;
    }
    // Only the last run is compared, so input sorted by layer gives the fewest runs.
    if (inline_layers.empty() || inline_layers.back().layer != G.layer || inline_layers.back().cell != uint32_t(G.cell) ||
        !(inline_layers.back().box == W))
        inline_layers.push_back({G.layer, uint32_t(G.cell), W, 0, 0});
    ViewportInlineLayer& run = inline_layers.back();
    // A run stores its counts in 32 bits, so the sums are tested before they are narrowed.
    if (run.fill_vertex_count + f > 0xFFFFFFFFull || run.edge_vertex_count + e > 0xFFFFFFFFull) {
        geometry_exhausted = true;
        return false;
    }
    const auto put = [&](std::vector<float>& out, uint64_t vertex) {
        // Converts to user units, transforms, and takes off the origin in double before narrowing,
        // so detail survives far from zero.
        const DoublePoint v = scene->mesh_vertex(vertex);
        const double x = v.x / DBU_PER_USER_UNIT, y = v.y / DBU_PER_USER_UNIT;
        out.push_back(float(x * T.a + y * T.b + T.tx - origin.x));
        out.push_back(float(x * T.c + y * T.d + T.ty - origin.y));
    };
    for (uint64_t t = G.triangle_range.start; t < G.triangle_range.start + G.triangle_range.count; t++) {
        const ViewportTriangle tri = scene->triangle(t);
        for (uint64_t v : tri) put(fill_vertices, v);
    }
    for (uint64_t k = G.edge_range.start; k < G.edge_range.start + G.edge_range.count; k++) {
        const ViewportEdge edge = scene->edge(k);
        for (uint64_t v : edge) put(edge_vertices, v);
    }
    if (!scene->is_valid()) return false;
    // The counts grow after all reads have succeeded, and by the same f and e that the budget test
    // used.
    run.fill_vertex_count += uint32_t(f);
    run.edge_vertex_count += uint32_t(e);
    inline_vertex_count += f + e;
    inline_bytes += charge;
    return true;
}

// Returns true when the cell has been dealt with, which includes the truncated case. False means
// that this path does not apply or that the scene became invalid.
bool ViewportQueryState::inline_flat_cell(uint64_t a, const ViewportTransform& T, const DoubleBox& W) {
    if (!direct_field || a != direct_field->top_cell || a != scene->top_cell ||
        scene->cells[a].placement_range.count != 0 || !(min_cell_pixels > 0) || !(viewport_width > 0) ||
        !(viewport_height > 0))
        return false;
    // The view box in the cell's own coordinates, so that geometries can be tested without
    // transforming them.
    const DoubleBox L = inverse_transform_box(T, box);
    // Trial totals. The real counters move later, in append_inline_geometry.
    uint64_t V = inline_vertex_count, Y = inline_bytes;
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    const auto cost = [](const ViewportGeometry& g, uint64_t& v, uint64_t& bytes) {
        v = sat_add(sat_mul(3, g.triangle_range.count), sat_mul(2, g.edge_range.count));
        // Twenty bytes per vertex and 40 per geometry, so a single edge costs 80 bytes.
        bytes = v == 0 ? 40 : sat_add(sat_mul(20, v), 40);
    };
    // The visitor returns true to go on and false to stop, and a stop makes the whole visit
    // incomplete.
    const bool complete = visit_geometry_in_box(*scene, a, L, [&](uint64_t g) {
        const ViewportGeometry geometry = scene->geometry(g);
        if (!scene->is_valid()) return false;
        if (geometry.layer >= hidden_layer_mask.size) return false;
        if (hidden_layer_mask.test(geometry.layer)) return true;
        if (!boxes_meet(user_box(geometry.bounds), L)) return true;
        // Counted before the budget test, so the geometry that breaks the budget is included.
        represented_count = sat_add(represented_count, 1);
        uint64_t v, bytes;
        cost(geometry, v, bytes);
        if (sat_add(V, v) > INLINE_MAX_VERTICES || sat_add(Y, bytes) > INLINE_MAX_BYTES) return false;
        V += v;
        Y += bytes;
        pairs.push_back({geometry.layer, g});
        return true;
    });
    if (!complete) {
        if (!scene->is_valid()) return false;
        // Nothing has been appended yet at this point. The packet code reacts to the mark with the
        // field image or a single box.
        geometry_truncated = true;
        return true;
    }
    // Sorts by layer and then by index, so each layer makes one run and the result does not depend
    // on the visiting order.
    std::sort(pairs.begin(), pairs.end());
    // The second dry run starts from the real counters again and also follows the length of each
    // run, which was unknown before sorting.
    V = inline_vertex_count;
    Y = inline_bytes;
    uint64_t run_f = 0, run_e = 0, previous_layer = U64_MAX;
    for (const auto& [layer, g] : pairs) {
        const ViewportGeometry geometry = scene->geometry(g);
        if (!scene->is_valid()) return false;
        uint64_t f = sat_mul(3, geometry.triangle_range.count), e = sat_mul(2, geometry.edge_range.count);
        uint64_t v, bytes;
        cost(geometry, v, bytes);
        // The same layer continues the run. Two geometries of 30 fill vertices in one layer make a
        // run of 60, and a new layer starts from its own count.
        if (layer == previous_layer) {
            f = sat_add(f, run_f);
            e = sat_add(e, run_e);
        }
        run_f = f;
        run_e = e;
        previous_layer = layer;
        if (sat_add(V, v) > INLINE_MAX_VERTICES || sat_add(Y, bytes) > INLINE_MAX_BYTES || f > 0xFFFFFFFFull ||
            e > 0xFFFFFFFFull) {
            geometry_truncated = true;
            return true;
        }
        V += v;
        Y += bytes;
    }
    // The budgets have been checked for the whole list, so what is left to fail here is reading
    // the scene.
    for (const auto& [layer, g] : pairs) {
        const ViewportGeometry geometry = scene->geometry(g);
        if (!scene->is_valid() || !append_inline_geometry(geometry, T, W)) return false;
    }
    return true;
}

// ---- density image ----

bool ViewportQueryState::ensure_density_image() {
    // The image is made once and painted on by later calls.
    if (!density_pixels.empty()) return true;
    // Hidden layers rule the image out, and a side of zero would give no pixel size.
    if (has_hidden_layers || !(box.max.x - box.min.x > 0) || !(box.max.y - box.min.y > 0) || !(viewport_width > 0) ||
        !(viewport_height > 0))
        return false;
    const double m = std::max(viewport_width, viewport_height);
    // Brings the longer side down to 256 and keeps the aspect. A viewport of 1024 by 512 gives 256
    // by 128, one of 200 by 100 stays.
    const double s = m > 256 ? 256 / m : 1;
    // Rounds up, so a very thin view still has one pixel; the upper clamp catches a product that
    // rounds above 256.
    const auto side = [](double v) { return uint32_t(std::clamp(std::ceil(v), 1.0, 256.0)); };
    density_width = side(viewport_width * s);
    density_height = side(viewport_height * s);
    density_pixels.assign(uint64_t(density_width) * density_height * 4, 0);
    return true;
}

// Gives the inclusive pixel range a box touches, or false when it has no area inside the view. The
// image size must be set first, as it is divided by.
bool ViewportQueryState::pixel_span(const DoubleBox& b, PixelSpan& span) const {
    const double x0 = std::max(b.min.x, box.min.x), y0 = std::max(b.min.y, box.min.y);
    const double x1 = std::min(b.max.x, box.max.x), y1 = std::min(b.max.y, box.max.y);
    if (!(x0 < x1) || !(y0 < y1)) return false;
    const double pw = (box.max.x - box.min.x) / density_width, ph = (box.max.y - box.min.y) / density_height;
    const auto index = [](double v, uint32_t n) {
        return uint32_t(std::clamp(v, 0.0, double(n - 1)));
    };
    span.first_column = index(std::floor((x0 - box.min.x) / pw), density_width);
    // A box that ends on a pixel border does not claim the next pixel. In a view 100 wide with ten
    // columns, a box from 20 to 40 covers columns 2 and 3.
    span.last_column = index(std::ceil((x1 - box.min.x) / pw) - 1, density_width);
    span.first_row = index(std::floor((y0 - box.min.y) / ph), density_height);
    span.last_row = index(std::ceil((y1 - box.min.y) / ph) - 1, density_height);
    // Rounding can put the last index before the first for tiny boxes; they keep one pixel.
    if (span.last_column < span.first_column) span.last_column = span.first_column;
    if (span.last_row < span.first_row) span.last_row = span.first_row;
    span.pixel_count = uint64_t(span.last_column - span.first_column + 1) * uint64_t(span.last_row - span.first_row + 1);
    return true;
}

// Lays a colour over a pixel with its own alpha scaled by w. The lowest byte of the packed colour
// is channel 0 and the highest is alpha.
void ViewportQueryState::blend_density_pixel(uint32_t i, uint32_t j, uint32_t colour, double w) {
    double a = std::clamp(double(colour >> 24) * w / 255.0, 0.0, 1.0);
    if (!(a > 0)) return;
    // Raises faint paint to one step of a byte, since less would round away and small cells would
    // vanish.
    a = std::max(a, 1.0 / 255.0);
    uint8_t* pixel = &density_pixels[(uint64_t(density_width) * j + i) * 4];
    const double a0 = pixel[3] / 255.0;
    for (int k = 0; k < 3; k++) {
        const double source = double((colour >> (8 * k)) & 0xFF);
        // The stored colour is premultiplied. On an empty pixel a channel of 200 at a = 0.5 leaves
        // 100, with an alpha of 128.
        const long v = std::lround((pixel[k] / 255.0 * (1 - a) + source / 255.0 * a) * 255);
        pixel[k] = uint8_t(std::clamp(v, 0L, 255L));
    }
    pixel[3] = uint8_t(std::clamp(std::lround(((1 - a) * a0 + a) * 255), 0L, 255L));
    // Set on real paint only; the packet leaves the image out otherwise.
    density_used = true;
}

// Estimates the share of the cell's box that is covered, from 0 to 1: the cell's own coverage plus
// that of its placed children, as if they did not overlap. An explicit stack replaces recursion,
// so deep hierarchies do not use up the call stack.
double ViewportQueryState::fill_fraction(uint64_t cell) {
    if (!scene->is_valid() || cell >= scene->cells.size()) return 0;
    // By cell: a frame paints few cells.
    const auto known = [&](uint64_t c) {
        // Fractions are not negative, so -1 can mean unknown.
        const auto found = fill_fraction_memo.find(c);
        return found == fill_fraction_memo.end() ? -1.0 : found->second;
    };
    if (const double memo = known(cell); memo >= 0) return memo;
    struct FillFrame {
        uint64_t cell;
        double area;
        // Covered area gathered so far, in the cell's own units; it is divided by `area` at the
        // end.
        double d;
        uint64_t next;
        uint64_t end;
        bool waiting;
        double scale;  // area of the awaited child's box times its instances
        uint64_t child;
    };
    std::vector<FillFrame> stack;
    double result = 0;
    // Starts a cell; true when its fraction is known at once (stored in `result`).
    const auto start = [&](uint64_t c) {
        // Entered before the children are looked at, so a cell met again below itself counts as 0
        // and the walk ends.
        fill_fraction_memo[c] = 0;
        const ViewportCell& record = scene->cells[c];
        if (!record.bounds_valid) {
            result = 0;
            return true;
        }
        const DoubleBox b = user_box(record.bounds);
        const double A = std::max(b.max.x - b.min.x, 0.0) * std::max(b.max.y - b.min.y, 0.0);
        // A box without area counts as full, since no share can be formed.
        if (!(A > 0)) {
            result = fill_fraction_memo[c] = 1;
            return true;
        }
        const double d = double(atlas_cell_recipe(*scene, record).coverage) * A;
        if (!scene->is_valid()) {
            result = 0;
            return true;
        }
        stack.push_back({c, A, d, record.placement_range.start,
                         record.placement_range.start + record.placement_range.count, false, 0, 0});
        return false;
    };
    if (start(cell)) return result;
    bool failed = false;
    while (!stack.empty()) {
        FillFrame& f = stack.back();
        // After a failure the stack is just emptied, and the method returns 0.
        if (failed) {
            stack.pop_back();
            continue;
        }
        if (f.waiting) {
            f.waiting = false;
            // `result` holds the fraction of the child that has just finished, and scale the area
            // its instances take up.
            f.d += result * f.scale;
            // A full cell cannot get fuller, so the remaining placements are skipped.
            if (f.d >= f.area) {
                result = fill_fraction_memo[f.cell] = 1;
                stack.pop_back();
                continue;
            }
        }
        if (f.next >= f.end) {
            result = fill_fraction_memo[f.cell] = std::clamp(f.d / f.area, 0.0, 1.0);
            stack.pop_back();
            continue;
        }
        const ViewportPlacement placement = scene->placement(f.next++);
        if (!scene->is_valid() || placement.child_cell >= scene->cells.size()) {
            failed = true;
            result = 0;
            continue;
        }
        const ViewportCell& child = scene->cells[placement.child_cell];
        if (!child.bounds_valid) continue;
        // Only the linear part is used, because position does not change the area. A child box of
        // 2 by 3 placed ten times has a scale of 60, so a fraction of 0.5 adds 30.
        const DoubleBox E = transform_box(user_box(child.bounds), placement_linear(placement));
        const double scale = std::max(E.max.x - E.min.x, 0.0) * std::max(E.max.y - E.min.y, 0.0) *
                             double(placement.instance_count());
        const double memo = known(placement.child_cell);
        if (memo >= 0) {
            f.d += memo * scale;
            if (f.d >= f.area) {
                result = fill_fraction_memo[f.cell] = 1;
                stack.pop_back();
            }
            continue;
        }
        // Must be set before start is called, because a push there can move the stack and leave
        // `f` dangling.
        f.waiting = true;
        f.scale = scale;
        const uint64_t c = placement.child_cell;
        // In both cases the loop goes on: either the waiting frame takes `result` at once, or the
        // child's frame is worked off first.
        if (start(c)) continue;  // result holds the child's fraction
    }
    return failed ? 0 : fill_fraction_memo[cell];
}

// Packs the colour with channel 0 in the lowest byte, the order blend_density_pixel unpacks.
bool ViewportQueryState::visible_layer_colour(uint64_t cell, uint32_t& colour) {
    const int64_t L = first_layer(cell);
    if (!scene->is_valid() || L < 0 || uint64_t(L) >= scene->layers.size()) return false;
    const auto& c = scene->layers[uint64_t(L)].color;
    colour = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
    return true;
}

// Paints a list of boxes of one cell. Budget, colour and fill fraction are settled before the
// first pixel, so false means that no box was painted and no budget used.
bool ViewportQueryState::splat_boxes(uint64_t cell, const std::vector<DoubleBox>& boxes) {
    if (!ensure_density_image()) return false;
    std::vector<PixelSpan> spans(boxes.size());
    std::vector<uint8_t> has(boxes.size(), 0);
    uint64_t sum = 0;
    for (size_t k = 0; k < boxes.size(); k++) {
        if (!pixel_span(boxes[k], spans[k])) continue;
        has[k] = 1;
        sum += spans[k].pixel_count;
        // Leaving early keeps the sum small and spares the remaining boxes.
        if (sum > MAX_SPLATS) return false;
    }
    // density_splats stays within the limit, so this subtraction does not wrap.
    if (sum > MAX_SPLATS - density_splats) return false;
    uint32_t colour;
    if (!visible_layer_colour(cell, colour)) return false;
    const double f = fill_fraction(cell);
    if (!scene->is_valid()) return false;
    const double pw = (box.max.x - box.min.x) / density_width, ph = (box.max.y - box.min.y) / density_height;
    for (size_t k = 0; k < boxes.size(); k++) {
        if (!has[k]) continue;
        const DoubleBox& b = boxes[k];
        for (uint32_t j = spans[k].first_row; j <= spans[k].last_row; j++)
            for (uint32_t i = spans[k].first_column; i <= spans[k].last_column; i++) {
                const double px0 = box.min.x + i * pw, py0 = box.min.y + j * ph;
                const double ox = std::max(0.0, std::min(px0 + pw, b.max.x) - std::max(px0, b.min.x));
                const double oy = std::max(0.0, std::min(py0 + ph, b.max.y) - std::max(py0, b.min.y));
                // The strength is the covered share of the pixel times the cell's fill. Half a
                // pixel at a fill of 0.5 gives 0.25, and the lower bound keeps tiny overlaps
                // visible.
                if (ox > 0 && oy > 0)
                    blend_density_pixel(i, j, colour, std::clamp(ox * oy * f / (pw * ph), 1.0 / 255.0, 1.0));
            }
    }
    density_splats += sum;
    return true;
}

// Sums max(x - (s + k * step), 0) for k from 0 to n - 1 without a loop. For x = 5, s = 0, step = 2
// and n = 10 three terms are positive, and 3 * 5 - 2 * 3 * 2 / 2 = 9 equals 5 + 3 + 1.
double ramp_sum(double x, double s, double step, uint64_t n) {
    if (n == 0) return 0;
    const double d = std::fabs(step);
    // A falling sequence has the same members as a rising one from its last element, so the start
    // is moved there.
    const double s0 = step < 0 ? s + double(n - 1) * step : s;
    const double a = x - s0;
    if (d == 0) return double(n) * std::max(a, 0.0);
    // Number of positive terms, held between 0 and n.
    double m = std::ceil(a / d);
    if (!(m > 0)) m = 0;
    else if (m >= double(n)) m = double(n);
    return m * a - d * m * (m - 1) / 2;
}

// Total length that n intervals of length len, starting at s and spaced by step, have in common
// with lo to hi. Intervals that overlap each other are counted separately.
double periodic_overlap_length(double lo, double hi, double s, double len, double step, uint64_t n) {
    if (n == 0 || !(len > 0) || !(lo < hi)) return 0;
    if (step < 0) {
        s = s + double(n - 1) * step;
        step = -step;
    }
    if (step == 0) return double(n) * std::max(std::min(s + len, hi) - std::max(s, lo), 0.0);
    // First and last interval that meet the range. Leaving out the others keeps the sums small and
    // the differences below more exact.
    const double first = std::floor((lo - len - s) / step) + 1;
    const double last = std::ceil((hi - s) / step) - 1;
    if (last < 0 || first >= double(n) || first > last) return 0;
    const double k0 = std::max(first, 0.0), k1 = std::min(last, double(n - 1));
    if (k1 < k0) return 0;
    const double o = s + k0 * step;
    const uint64_t r = uint64_t(k1 - k0) + 1;
    // An interval's overlap is a combination of four ramps. For 0 to 10 with s = 1, len = 2, step
    // = 4 and n = 3 this is 15 - 0 - 10 + 0 = 5, from the parts 2, 2 and 1.
    const double v = ramp_sum(hi, o, step, r) - ramp_sum(lo, o, step, r) - ramp_sum(hi, o + len, step, r) +
                     ramp_sum(lo, o + len, step, r);
    // Rounding in the differences can leave a tiny negative number.
    return v < 0 ? 0 : v;
}

// True when a grid has no other way left: its boxes would go into the merging box and the image
// has no budget for another full pass. The pixel test matches the one in splat_grid.
bool ViewportQueryState::level3_grids_merge() const {
    return !filtered && overflow_box >= 0 && !density_pixels.empty() &&
           uint64_t(density_width) * density_height > MAX_SPLATS - density_splats;
}

// Paints a regular grid of a child in one pass over the image, however many instances it has. It
// works because the covered area in a pixel is the product of a length along x and one along y,
// which needs steps along the axes.
bool ViewportQueryState::splat_grid(uint64_t cell, const ViewportPlacement& P, const ViewportTransform& Lp,
                                    const ViewportTransform& T, const ViewportCellSummary& S,
                                    const IndexRange& columns, const IndexRange& rows) {
    if (!ensure_density_image()) return false;
    const uint64_t pixels = uint64_t(density_width) * density_height;
    // A grid is charged for the full image, whichever part it covers.
    if (pixels > MAX_SPLATS - density_splats) return false;
    uint32_t colour;
    if (!visible_layer_colour(cell, colour)) return false;
    IntPoint first;
    if (!scene->placement_element_origin(P, uint32_t(columns.first), uint32_t(rows.first), 0, first)) return false;
    // Box of the first element in the range; the others are this box moved by whole steps.
    const DoubleBox B = transform_box(S.bounds, compose_instance_transform(T, Lp, user_point(first)));
    // Steps are vectors, so T's translation is left out.
    const DoublePoint cv{(T.a * P.column_step.x + T.b * P.column_step.y) / DBU_PER_USER_UNIT,
                         (T.c * P.column_step.x + T.d * P.column_step.y) / DBU_PER_USER_UNIT};
    const DoublePoint rv{(T.a * P.row_step.x + T.b * P.row_step.y) / DBU_PER_USER_UNIT,
                         (T.c * P.row_step.x + T.d * P.row_step.y) / DBU_PER_USER_UNIT};
    // Tolerance for calling a step axis-parallel: 2 to the power -48 times the largest step
    // component, which is taken as at least 1.
    const double D =
        std::max({std::fabs(cv.x), std::fabs(cv.y), std::fabs(rv.x), std::fabs(rv.y), 1.0}) * 3.552713678800501e-15;
    const uint64_t nc = columns.size(), nr = rows.size();
    double x_step, y_step;
    uint64_t x_count, y_count;
    if (std::fabs(cv.y) <= D && std::fabs(rv.x) <= D) {
        x_step = cv.x, x_count = nc, y_step = rv.y, y_count = nr;
    } else if (std::fabs(cv.x) <= D && std::fabs(rv.y) <= D) {
        // The quarter-turned case: rows now run along x and columns along y, so steps and counts
        // change places.
        x_step = rv.x, x_count = nr, y_step = cv.y, y_count = nc;
    } else {
        // Slanted steps do not split into x and y, and the caller must take another route.
        return false;
    }
    const double f = fill_fraction(cell);
    if (!scene->is_valid()) return false;
    const double pw = (box.max.x - box.min.x) / density_width, ph = (box.max.y - box.min.y) / density_height;
    // The lengths along x are the same for all pixel rows, so they are worked out once.
    std::vector<double> along_x(density_width);
    for (uint32_t i = 0; i < density_width; i++)
        along_x[i] = periodic_overlap_length(box.min.x + i * pw, box.min.x + (i + 1) * pw, B.min.x,
                                             std::max(B.max.x - B.min.x, 0.0), x_step, x_count);
    for (uint32_t j = 0; j < density_height; j++) {
        const double q = periodic_overlap_length(box.min.y + j * ph, box.min.y + (j + 1) * ph, B.min.y,
                                                 std::max(B.max.y - B.min.y, 0.0), y_step, y_count);
        if (!(q > 0)) continue;
        for (uint32_t i = 0; i < density_width; i++)
            if (along_x[i] > 0)
                blend_density_pixel(i, j, colour, std::clamp(along_x[i] * q * f / (pw * ph), 1.0 / 255.0, 1.0));
    }
    density_splats += pixels;
    return true;
}

}  // namespace lumo
