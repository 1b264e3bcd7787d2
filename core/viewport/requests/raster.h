#pragma once

// Viewport rasters: the rasteriser that draws a tile's visible geometry into bit planes (one fill and one
// stroke plane per layer, two by two samples per image pixel) under a memory budget and step limits, the
// hierarchy walk that feeds it, and the compositing of the planes into premultiplied RGBA pixels.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/units.h"
#include "viewport/requests/packet.h"
#include "viewport/requests/transforms.h"

namespace lumo {

class ViewportScene;
struct ViewportGeometry;
struct ViewportCellGrid;
struct ViewportPlacement;
struct ViewportPlacementBins;
struct ViewportVisibilityState;

// Why a raster stopped (bits of ViewportRasterizer::flags); the status of its section when non-zero. Each
// *_LIMIT bit is set when a count reaches its limit below: RASTER_GEOMETRY_LIMIT by GEOMETRY_VISIT_LIMIT,
// RASTER_TRAVERSAL_LIMIT by TRAVERSAL_STEP_LIMIT, RASTER_TEST_LIMIT by the test and write limits.
constexpr uint32_t RASTER_GEOMETRY_LIMIT = 4;
constexpr uint32_t RASTER_TRAVERSAL_LIMIT = 8;
constexpr uint32_t RASTER_FAILED = 16;
constexpr uint32_t RASTER_TEST_LIMIT = 32;

constexpr uint32_t RASTER_STATUS_IMAGE = 1;
constexpr uint32_t RASTER_STATUS_EMPTY = 3;

// The raster section's header: the image box (four doubles), ten 32-bit fields (the status last, at byte 68)
// and the work count.
constexpr uint64_t RASTER_SECTION_HEADER_BYTES = 80;
constexpr uint64_t RASTER_SECTION_STATUS_OFFSET = 68;
// The id of the raster packet's one section.
constexpr uint32_t RASTER_SECTION_ID = 11;

// How a raster draws its layers: strokes alone, strokes over solid fills, or strokes over the layers' fill
// patterns. The value is the one the section header holds.
enum class RasterDisplayMode : uint32_t { outline = 0, filled = 1, hatched = 2 };

constexpr uint64_t RASTER_MEMORY_BUDGET = 134217728;
constexpr uint64_t TRIANGLE_TEST_LIMIT = 10000000;
constexpr uint64_t STROKE_TEST_LIMIT = 10000000;
constexpr uint64_t SAMPLE_WRITE_LIMIT = 64000000;
constexpr uint64_t TRAVERSAL_STEP_LIMIT = 2000000;
constexpr uint64_t GEOMETRY_VISIT_LIMIT = 5000000;
constexpr uint64_t RASTER_MAX_LAYER_SLOTS = 128;

struct ViewportRasterParams {
    DoubleBox world{};
    // The tile grown by one device pixel.
    DoubleBox image{};
    // The image box grown by the stroke margin.
    DoubleBox stroke{};
    double units_per_pixel_x = 0, units_per_pixel_y = 0;
    double samples_per_unit_x = 0, samples_per_unit_y = 0;
    double effective_dpr = 1;
    uint32_t image_width = 0, image_height = 0;
    uint32_t content_width = 0, content_height = 0;
    uint32_t pixel_x = 0, pixel_y = 0;
};

// Sample (i, j) is bit i % 32 of word j * words per row + i / 32.
struct ViewportRasterLayerSlot {
    uint64_t layer = 0;
    std::vector<uint32_t> fill;
    std::vector<uint32_t> stroke;
};

// The samples whose centres lie in [a, b) (half-open) or [a, b] (closed), as [first, end) / [first, last];
// empty when end <= first / last < first.
struct SampleSpan {
    int64_t first = 0;
    int64_t end = 0;
    bool empty() const { return end <= first; }
};
SampleSpan sample_span(double a, double b, uint64_t n);
SampleSpan sample_span_closed(double a, double b, uint64_t n);

// Tiles of 1 to 512 pixels each way inside a viewport of 1 to 16384.
bool raster_dimensions_valid(uint64_t content_width, uint64_t content_height, uint64_t viewport_width,
                             uint64_t viewport_height, uint64_t pixel_x, uint64_t pixel_y);

// The bytes of the raster section of an image of a valid tile size: its 80-byte header and the pixels of the
// tile grown by a pixel each side.
uint64_t raster_image_section_bytes(uint64_t content_width, uint64_t content_height);

// Coverage, 0 to 1, of fill pattern `pattern` at the centre of the pixel of sample (x, y).
double hatch_coverage(uint32_t pattern, uint32_t layer, uint32_t datatype, double effective_dpr, uint32_t pixel_x,
                      uint32_t pixel_y, uint64_t x, uint64_t y);
// lround(255 k (alpha / 255)^0.3), clamped to 0..255.
uint32_t layer_opacity(uint32_t alpha, double k);

// The grid chains of a scene's cells as flat lists, in chain order: per listed cell, the large list and then
// each bin's list follow one another in `entries` (geometry offsets within the cell's range), list k of the
// cell being [starts[first + k], starts[first + k + 1]) with k = 0 the large list and k = 1 + bin.
struct ViewportRasterGeometryLists {
    static constexpr uint64_t none = ~uint64_t(0);
    // Per cell of the scene: its `first`, or `none` when its chains are walked as they are.
    std::vector<uint64_t> first;
    std::vector<uint64_t> starts;
    std::vector<uint32_t> entries;
    static ViewportRasterGeometryLists build(const ViewportScene& scene);
};

// Clips with a coordinate beyond this (database units) walk every placement of a cell with binned placements.
constexpr double RASTER_BINNED_CLIP_LIMIT = 1e15;

// Hidden: calls within the rasteriser stay direct (and may be inlined) in the position-independent build.
class [[gnu::visibility("hidden")]] ViewportRasterizer {
public:
    ViewportRasterizer(const ViewportScene& scene, const ViewportVisibilityState& visibility,
                       const ViewportRasterParams& params, uint32_t display_mode,
                       const std::vector<uint64_t>& hidden_layer_keys);
    ~ViewportRasterizer();
    ViewportRasterizer(const ViewportRasterizer&) = delete;
    ViewportRasterizer& operator=(const ViewportRasterizer&) = delete;

    // Draws every visible instance below `top` that can touch the tile; false when it stopped on a flag or
    // a failed scene. The planes keep what was drawn either way.
    bool run(uint64_t top, uint64_t max_depth);

    bool is_layer_hidden(uint64_t layer) const;
    // The slot of a layer, made on first use; null (flag 16) when none can be had.
    ViewportRasterLayerSlot* layer_slot(uint64_t layer) {
        if (last_slot_ && last_slot_->layer == layer) return last_slot_;
        return find_layer_slot(layer);
    }
    bool plot_point(ViewportRasterLayerSlot& slot, const DoublePoint& p, bool fill, bool stroke) {
        return plot(slot, p.x, p.y, fill, stroke);
    }
    bool fill_box(ViewportRasterLayerSlot& slot, const DoubleBox& box, bool& drawn);
    bool fill_triangle(ViewportRasterLayerSlot& slot, DoublePoint p0, DoublePoint p1, DoublePoint p2, bool& drawn);
    // Fills the triangles corners[0..2] and corners[3..5] (world points) as fill_triangle would one after the
    // other, when both are halves of one axis-aligned box (a horizontal and a vertical edge each, the same
    // bounds, at most 32 sample columns) well within the limits; false (nothing drawn or counted) otherwise.
    bool fill_box_halves(ViewportRasterLayerSlot& slot, const DoublePoint* corners, bool& drawn);
    // fill_box_halves past its classification: box [x[0], x[1]] x [y[0], y[1]] in samples (of some extent), each
    // half leaving out corner missing[h] (bit 0 for x[1], bit 1 for y[1]).
    bool fill_sample_box(ViewportRasterLayerSlot& slot, const double (&x)[2], const double (&y)[2],
                         const unsigned (&missing)[2], bool& drawn);
    bool stroke_segment(ViewportRasterLayerSlot& slot, const DoublePoint& p0, const DoublePoint& p1);
    // Strokes up to four axis-aligned segments (world points) in order, as stroke_segment would one after
    // another, when all of them lie well inside the sample grid and their boxes within 64 sample columns;
    // false (nothing drawn or counted) otherwise. Without `to`, each segment ends at the next one's start (the
    // last at the first one's).
    bool stroke_narrow_segments(ViewportRasterLayerSlot& slot, const DoublePoint* from, const DoublePoint* to,
                                unsigned count);
    // stroke_narrow_segments past its conversion: the starts and ends in samples (the ends checked already; without
    // `ends`, each segment ends at the next one's start).
    bool stroke_narrow_samples(ViewportRasterLayerSlot& slot, const DoublePoint* starts, const DoublePoint* ends,
                               unsigned count);
    // The closed ring of four world points: through stroke_narrow_segments, else side by side.
    bool stroke_ring(ViewportRasterLayerSlot& slot, const DoublePoint (&corners)[4]);
    bool draw_geometry(uint64_t index, const ViewportGeometry& record, const ViewportTransform& T,
                       const DoubleBox& clip);
    // draw_geometry past its front: the record shown, meeting the clip, with `world` its finite bounds through T
    // and not taken as smaller than a pixel by the front's tests.
    bool draw_sized_geometry(const ViewportGeometry& record, const ViewportTransform& T, const DoubleBox& world,
                             ViewportRasterLayerSlot& slot, bool identity, bool plain);
    // Under the identity, for ordered bounds: true when the record is smaller than a pixel both ways, with its
    // centre plotted (`plotted` is the plot's result).
    [[gnu::always_inline]] bool plot_below_pixel(const ViewportGeometry& record, ViewportRasterLayerSlot& slot,
                                                 bool& plotted);

    // Reserves `target` bytes, accounting what lies beyond `allowance` against the budget.
    bool reserve_budgeted(ViewportBytes& bytes, uint64_t target, uint64_t allowance);
    // Accounts, as reserve_budgeted would for an empty buffer, `target` bytes held elsewhere; false (flag 16)
    // when the budget refuses.
    bool account_budgeted(uint64_t target, uint64_t allowance);
    // Gives back what account_budgeted accounted for `target` bytes.
    void release_accounted(uint64_t target, uint64_t allowance) {
        if (target > allowance) release(target - allowance);
    }
    // Frees the bytes and gives back what reserve_budgeted accounted for them.
    void release_budgeted(ViewportBytes& bytes, uint64_t allowance);
    // The raster section: the header and pixels (status 1), or the header alone with status 3 when nothing
    // shows; false (flag 16) when the budget or an allocation refused. With `image` (room for the whole image
    // section, 80 + 4 W H bytes) the section is written there instead, accounted as it would be in `out`, which
    // stays empty.
    bool render_section(ViewportBytes& out, uint8_t* image = nullptr);
    // Whether some slot holds a sample that would be drawn.
    bool has_visible_samples() const;
    void write_section_header(ViewportBytes& out, uint32_t status) const;
    // The same RASTER_SECTION_HEADER_BYTES at `at`.
    void write_section_header(uint8_t* at, uint32_t status) const;

    uint32_t flags = 0;
    uint64_t work_count = 0;
    uint64_t memory_used = 11920;

private:
    struct Frame;
    struct Summary;
    struct SummaryEntry;

    bool count(uint64_t& counter, uint64_t limit, uint32_t flag) {
        if (counter >= limit) return fail_with(flag);
        counter++;
        if (work_count != ~uint64_t(0)) work_count++;
        return true;
    }
    bool step() { return count(traversal_steps_, TRAVERSAL_STEP_LIMIT, RASTER_TRAVERSAL_LIMIT); }
    void add_work(uint64_t n) { work_count = work_count > ~uint64_t(0) - n ? ~uint64_t(0) : work_count + n; }
    // Set bits of row j of a plane in samples [first, end).
    [[gnu::always_inline]] uint64_t row_bits(const std::vector<uint32_t>& plane, uint64_t j, uint64_t first,
                                             uint64_t end) const;
    bool fail_with(uint32_t flag) {
        flags |= flag;
        return false;
    }
    bool account(uint64_t amount);
    void release(uint64_t amount) { memory_used -= std::min(memory_used, amount); }
    template <class T>
    bool grow(std::vector<T>& stack, uint64_t needed, uint64_t element_bytes);
    bool set_sample(std::vector<uint32_t>& plane, uint64_t i, uint64_t j) {
        uint32_t& word = plane[j * words_per_row_ + i / 32];
        const uint32_t bit = 1u << (i % 32);
        if (word & bit) return true;
        if (!count(sample_writes_, SAMPLE_WRITE_LIMIT, RASTER_TEST_LIMIT)) return false;
        word |= bit;
        return true;
    }
    bool fills_count(uint64_t layer) const;
    DoublePoint to_samples(const DoublePoint& p) const;

    bool push_frame(uint64_t cell, uint64_t node, const ViewportTransform& T, uint64_t depth, bool counted);
    enum class InstanceResult { next, pushed, stop };
    // Per column (x) or row (y) of a regular array under an axis-aligned transform: the instance origin's
    // coordinate and everything of the instance's handling that depends on it alone.
    struct AxisSample {
        int64_t origin = 0;
        uint32_t sample = 0;
        bool good = false;    // every value finite and ordered
        bool meets = false;   // the instance box meets the clip on this axis
        bool small = false;   // below a pixel on this axis
        bool inside = false;  // the plotted centre falls within the image on this axis
    };
    InstanceResult failed_instance() {
        flags |= RASTER_FAILED;
        return InstanceResult::stop;
    }
    bool visit_instances(Frame& f);
    // The instances of a placement whose child is a small leaf cell, drawn without the lookups: the plan made
    // once per placement, and each instance (and each box record of it) drawn through it.
    struct LeafRecord;
    struct LeafPlan;
    void make_leaf_plan(const Frame& f, LeafPlan& plan);
    [[gnu::always_inline]] bool draw_leaf(const LeafPlan& plan, const ViewportTransform& T, InstanceResult& result);
    [[gnu::always_inline]] bool draw_leaf_box(const LeafRecord& r, const ViewportTransform& T, const DoubleBox& world,
                                              ViewportRasterLayerSlot& slot, double wa, double ha);
    // Prefetches the geometry record of grid entry `ahead` and moves it to the next entry.
    void prefetch_ahead(uint64_t& ahead) const;
    ViewportRasterLayerSlot* find_layer_slot(uint64_t layer);
    InstanceResult visit_instance(Frame& f, uint32_t column, uint32_t row, uint64_t instance);
    enum class CellVisit { skip, drawn, stop };
    // A frame's own cell under T: skipped when hidden, without bounds or beyond its clip; else its clip set and
    // its geometry drawn. Stop (a flag set, or the scene failed) when T cannot be inverted or the drawing fails.
    CellVisit visit_cell(uint64_t cell, const ViewportTransform& T, DoubleBox& clip);
    // Pushes the frame of an instance of f's placement under T, or draws a child without placements at once.
    InstanceResult enter_instance(Frame& f, const ViewportTransform& T);
    bool build_axis_tables(Frame& f);
    bool bulk_row(Frame& f, const AxisSample& y);
    bool placement_summary(Frame& f, uint64_t budget, int64_t& top, bool& filtered);
    bool lookup_summary(Frame& f, uint64_t budget, int64_t& top, bool& filtered);
    bool plot(ViewportRasterLayerSlot& slot, double x, double y, bool fill, bool stroke);
    // The doubled pixel column (axis 0) or row (axis 1) that plot() gives the centre of bounds whose sum on
    // that axis is `sum` database units; false where plot() would fail.
    bool centre_doubled(int axis, int64_t sum, double& out) const;
    // Per axis, for the image's 2 n doubled pixels k = 2 (pixel - 1) + m (m = 0 to 2 n), the least sum whose
    // centre_doubled reaches k; false (tables left empty) when some cannot be had.
    bool build_centre_tables();
    // The sample that plot() lights for the centre of bounds with sums (sx, sy), from the tables; false when
    // the sums fall outside them (plot() then decides).
    [[gnu::always_inline]] bool centre_sample(int64_t sx, int64_t sy, uint64_t& i, uint64_t& j) const;
    // Draws record `index`: in place for an in-memory scene, else from a copy read (false when that failed).
    bool draw_record(uint64_t index, const ViewportTransform& T, const DoubleBox& clip);
    bool subtree_top_layer(uint64_t cell, uint64_t node, uint64_t budget, int64_t& top, bool& filtered);
    bool draw_cell_geometry(uint64_t cell, const ViewportTransform& T, const DoubleBox& clip);
    bool draw_grid_chain(uint64_t cell, const ViewportTransform& T, const DoubleBox& clip,
                         uint64_t* seen, uint64_t first);
    // A small cell's records in the order its grid chains give them when every bin is walked (each once):
    // null when the cell has more records than it holds or its chains are not sound in memory.
    struct ChainOrder {
        uint64_t cell = ~uint64_t(0);
        bool sound = false;
        uint32_t count = 0;
        std::array<uint32_t, 16> offsets{};
    };
    const ChainOrder* chain_order(uint64_t cell, const ViewportCellGrid& grid);
    // The same over a flat list of geometry offsets within the cell's range.
    bool draw_grid_list(uint64_t cell, const ViewportTransform& T, const DoubleBox& clip, uint64_t* seen,
                        const uint32_t* list, const uint32_t* end);
    bool raster_grid_ranges(const ViewportPlacement& placement, const DoubleBox& clip, const DoubleBox& child,
                            IndexRange& columns, IndexRange& rows);
    bool memo_find(uint64_t cell, uint64_t node, uint64_t budget, int64_t& top, bool& filtered, bool& found);
    bool memo_store(uint64_t cell, uint64_t node, uint64_t budget, int64_t top, bool filtered);
    bool sample_bytes_alloc(std::vector<uint8_t>& buffer, uint64_t size);

    const ViewportScene& scene_;
    const ViewportVisibilityState& visibility_;
    const ViewportRasterParams& params_;
    const RasterDisplayMode mode_;
    // Whether the processor counts bits in one instruction.
    const bool bit_instruction_;
    uint64_t geometry_visits_ = 0;
    uint64_t traversal_steps_ = 0;
    uint64_t triangle_tests_ = 0;
    uint64_t stroke_tests_ = 0;
    uint64_t sample_writes_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> hidden_keys_;
    bool any_layer_hidden_ = false;
    std::vector<ViewportRasterLayerSlot> slots_;
    ViewportRasterLayerSlot* last_slot_ = nullptr;
    std::vector<AxisSample> column_table_, row_table_;
    // Axis tables made before, by all of their inputs' bits (arrays in one lattice row or column share them).
    struct AxisTableEntry {
        std::array<uint64_t, 12> key{};
        bool used = false;
        std::vector<AxisSample> table;
    };
    std::vector<AxisTableEntry> axis_cache_;
    // Of the column table: every entry good, how many meet the clip, whether all of those are below a pixel,
    // and the samples they light within a row (one plane row of bits).
    bool columns_good_ = false;
    bool meeting_small_ = false;
    uint64_t meeting_columns_ = 0;
    std::vector<uint32_t> column_mask_;
    uint64_t table_serial_ = 0;
    uint64_t sample_width_ = 0, sample_height_ = 0;
    double inverse_units_x_ = 0, inverse_units_y_ = 0;
    bool in_memory_chain_ = false;
    // Geometry elements read from the scene's vectors, which never fail.
    bool in_memory_ = false;
    // The scene's layer count (records on a layer beyond it fail).
    uint64_t layer_count_ = 0;
    // Per axis, the largest extent (database units) of bounds that plot_below_pixel finds below a pixel, when
    // some extent is on both axes.
    std::array<uint64_t, 2> below_pixel_most_{};
    bool below_pixel_possible_ = false;
    bool valid() const;
    // The last placement's linear part and the last steps found independent, by the bits of their inputs
    // (the steps key starts with 0 columns, which no accepted grid has).
    std::array<uint64_t, 3> last_linear_key_{};
    ViewportTransform last_linear_;
    bool has_last_linear_ = false;
    bool last_linear_invertible_ = false;
    bool last_linear_identity_ = false;
    std::array<uint64_t, 6> last_steps_key_{};
    uint64_t words_per_row_ = 0, words_per_plane_ = 0;
    // Centre tables (see build_centre_tables), made once enough records below a pixel were plotted.
    std::array<std::vector<int64_t>, 2> centre_least_;
    std::array<double, 2> centre_steps_{};
    // Per axis, when made: per 2^shift sums from the first least sum, the entry at or below the bucket's start.
    std::array<std::vector<uint32_t>, 2> centre_buckets_;
    std::array<unsigned, 2> centre_shifts_{};
    uint64_t centre_plots_ = 0;
    bool centre_tables_tried_ = false;
    std::vector<Frame> stack_;
    std::vector<Summary> memo_;
    uint64_t memo_count_ = 0;
    // Changes whenever the memo does, so that a lookup remembered for a placement can be replayed.
    uint64_t memo_generation_ = 0;
    std::vector<SummaryEntry> summary_stack_;
    std::shared_ptr<const ViewportPlacementBins> placement_index_;
    std::shared_ptr<const ViewportRasterGeometryLists> geometry_lists_;
    // Chain orders made so far, by cell (direct-mapped).
    std::vector<ChainOrder> chain_orders_;
    uint64_t max_depth_ = 0;
};

}  // namespace lumo
