#pragma once

// The per-call state of a viewport query and the two traversals that fill it: the main traversal sorts
// every visible cell instance into atlas instances, proxies, blocks, boxes, inline geometry or density
// paint; the overlay traversal collects the instances whose labels, ports and connections show. Both walk
// the hierarchy with explicit stacks, however deep it is.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/units.h"
#include "viewport/requests/atlas.h"
#include "viewport/requests/placement_bins.h"
#include "viewport/requests/transforms.h"
#include "viewport/requests/visibility.h"

namespace lumo {

class ViewportScene;
struct ViewportCell;
struct ViewportDirectField;
struct ViewportGeometry;

struct ViewportCellBox {
    uint32_t cell = 0;
    uint32_t whole = 0;
    DoubleBox box{};
    std::array<uint8_t, 4> color{};
};

struct ViewportAtlasProxy {
    uint32_t cell = 0;
    uint32_t representation = 0;
    uint32_t geometry_slot = 0;
    uint32_t tile = 0;
    ViewportTransform transform;
};

struct ViewportAtlasBlock {
    uint32_t cell = 0;
    uint32_t representation = 0;
    uint32_t geometry_slot = 0;
    uint32_t tile = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
    ViewportTransform transform;
    DoublePoint column_step{};
    DoublePoint row_step{};
};

// The atlas instances of one geometry slot in the order they were added, with the slot's tile anchor.
struct ViewportAtlasSlot {
    uint64_t slot = 0;
    DoublePoint center{};
    std::vector<ViewportTransform> transforms;
};

struct ViewportInlineLayer {
    uint64_t layer = 0;
    uint32_t cell = 0;
    DoubleBox box{};
    uint32_t fill_vertex_count = 0;
    uint32_t edge_vertex_count = 0;
};

struct ViewportCellSummary {
    DoubleBox bounds{};
    DoubleBox own_bounds{};
    uint64_t instance_count = 0;
    int64_t first_layer = -1;
    int64_t own_layer = -1;
    bool has_bounds = false;
    bool has_own_bounds = false;
    bool filtered = false;
};

struct ViewportMemoKey {
    uint64_t cell, node, depth;
    bool operator==(const ViewportMemoKey&) const = default;
};

struct ViewportMemoHash {
    size_t operator()(const ViewportMemoKey& k) const {
        uint64_t h = k.cell * 0x9E3779B97F4A7C15ull;
        h ^= (k.node + 0x632BE59BD9B4E019ull) + (h << 6) + (h >> 2);
        h ^= (k.depth + 0x85EBCA77C2B2AE63ull) + (h << 6) + (h >> 2);
        return size_t(h);
    }
};

struct PixelSpan {
    uint32_t first_column = 0, last_column = 0, first_row = 0, last_row = 0;
    uint64_t pixel_count = 0;
};

// Runs of consecutive placements of a cell with many (4096, 256 and 16 at a time, counted from the cell's first
// placement), each summed up for the views under the identity transform that show every element of every
// placement of the run at level 3: what the run adds to the represented count and to the overflow box once
// a grid at level 3 can only do that.
struct ViewportPlacementRuns {
    static constexpr uint64_t SIZES[3] = {4096, 256, 16};
    struct Run {
        DoubleBox need{};  // a view holding this box meets every element of each placement
        DoubleBox box{};   // union of the boxes the placements emit (when has_box)
        double width = 0, height = 0;  // largest extent of a child under its placement (user units)
        uint64_t count = 0;            // instances represented (saturated)
        bool usable = false;
        bool has_box = false;
    };
    struct Cell {
        uint64_t cell = 0, first = 0, count = 0;
        uint64_t start[3] = {};  // the first run of each size
    };
    std::vector<Cell> cells;  // ascending cell
    std::vector<Run> runs;

    static ViewportPlacementRuns build(const ViewportScene& scene);
    const Cell* find(uint64_t cell) const;
};

class ViewportQueryState {
public:
    const ViewportScene* scene;
    const AtlasRecipePlan* atlas_plan;
    const ViewportVisibilityState* visibility;
    // Bins of the placements a view can pass over, or null (every placement is looked at).
    const ViewportPlacementBins* placement_bins = nullptr;
    // Runs of placements summed up per scene, or null.
    const ViewportPlacementRuns* placement_runs = nullptr;
    DoubleBox box;
    uint64_t max_instances;
    uint64_t max_depth;
    double pixels_per_unit_x = 0;
    double pixels_per_unit_y = 0;
    double min_cell_pixels;
    bool has_hidden_layers;
    ViewportBits hidden_layer_mask;
    // First visible layers: the scene's table without hidden layers, else answered through the memo.
    std::shared_ptr<const std::vector<int64_t>> first_layers;
    std::vector<int64_t> first_visible_layer_memo;
    // The last summary answered, by its key (instances of one placement ask for the same one in a row).
    std::array<uint64_t, 3> last_summary_key{~uint64_t(0), 0, 0};
    ViewportCellSummary last_summary;
    // Atlas instances by geometry slot: a list for each slot that has any, made at its first instance (a
    // frame costs what it shows, not the scene's slot count).
    std::vector<ViewportAtlasSlot> atlas_slots;
    std::unordered_map<uint64_t, uint64_t> atlas_slot_index;
    uint64_t last_atlas_slot = ~uint64_t(0), last_atlas_list = 0;
    std::vector<ViewportCellBox> cell_boxes;
    std::vector<ViewportAtlasProxy> atlas_proxies;
    std::vector<ViewportAtlasBlock> atlas_blocks;
    std::vector<float> fill_vertices;
    std::vector<float> edge_vertices;
    std::vector<ViewportInlineLayer> inline_layers;
    std::unordered_map<uint64_t, double> fill_fraction_memo;
    std::unordered_map<ViewportMemoKey, ViewportCellSummary, ViewportMemoHash> summaries;
    uint64_t atlas_instance_count = 0;
    uint64_t represented_count = 0;
    uint64_t run_placements = 0;  // placements taken a run at a time
    uint64_t inline_vertex_count = 0;
    uint64_t inline_bytes = 0;
    DoublePoint origin;
    double viewport_width;
    double viewport_height;
    std::vector<uint8_t> density_pixels;
    const ViewportDirectField* direct_field = nullptr;
    uint32_t density_width = 0;
    uint32_t density_height = 0;
    uint64_t density_splats = 0;
    bool density_used = false;
    bool geometry_truncated = false;
    bool geometry_exhausted = false;
    bool filtered;
    bool stopped = false;
    int64_t overflow_box = -1;

    ViewportQueryState(const ViewportScene& scene, const AtlasRecipePlan* plan, const ViewportVisibilityState& visibility,
                       const DoubleBox& box, uint64_t max_instances, uint64_t max_depth, double viewport_width,
                       double viewport_height, double min_cell_pixels, const std::vector<uint64_t>& hidden_layers);

    ViewportCellSummary summary(uint64_t cell, uint64_t node, uint64_t depth);
    ViewportCellSummary compute_summary(uint64_t cell, uint64_t node, uint64_t depth);
    bool own_visible_bounds(uint64_t cell, DoubleBox& out);
    int64_t first_layer(uint64_t cell);
    void emit_box(uint32_t cell, int64_t layer, DoubleBox box, uint32_t whole);
    void add_atlas_instance(uint64_t slot, const DoublePoint& center, const ViewportTransform& transform);
    // The slot lists in ascending slot order.
    std::vector<const ViewportAtlasSlot*> atlas_slots_in_order() const;
    bool append_inline_geometry(const ViewportGeometry& geometry, const ViewportTransform& transform,
                                const DoubleBox& instance_box);
    bool inline_flat_cell(uint64_t cell, const ViewportTransform& transform, const DoubleBox& instance_box);

    bool ensure_density_image();
    bool pixel_span(const DoubleBox& box, PixelSpan& span) const;
    void blend_density_pixel(uint32_t column, uint32_t row, uint32_t colour, double weight);
    double fill_fraction(uint64_t cell);
    bool splat_boxes(uint64_t cell, const std::vector<DoubleBox>& boxes);
    // True once a grid at level 3 only adds its count and merges its box into the overflow box: the box
    // list is full and the density image takes no further grid.
    bool level3_grids_merge() const;
    bool splat_grid(uint64_t cell, const ViewportPlacement& placement, const ViewportTransform& linear,
                    const ViewportTransform& parent, const ViewportCellSummary& child, const IndexRange& columns,
                    const IndexRange& rows);

    // The main traversal from the top cell.
    void traverse();

    uint64_t remaining_budget() const;

private:
    struct Frame;
    bool enter(uint64_t cell, uint64_t node, const ViewportTransform& transform, uint64_t depth,
               std::vector<Frame>& stack);
    struct ChildPlacement;
    bool step(std::vector<Frame>& stack);
    bool step_block(std::vector<Frame>& stack, Frame& frame);
    bool step_instances(std::vector<Frame>& stack, Frame& frame);
    bool step_placement(std::vector<Frame>& stack, Frame& frame);
    int detail_level(const Frame& frame, const ChildPlacement& child, const ViewportCell& cell) const;
    static void begin_loop(Frame& frame, int loop, const ChildPlacement& child);
    bool place_instances(std::vector<Frame>& stack, Frame& frame, const ChildPlacement& child);
    bool place_block(std::vector<Frame>& stack, Frame& frame, const ChildPlacement& child, const IndexRange& columns,
                     const IndexRange& rows);
    void skip_runs(Frame& frame);
    bool visible_layer_colour(uint64_t cell, uint32_t& colour);
};

class OverlayQueryState {
public:
    struct Bounds {
        DoubleBox box{};
        bool has = false;
    };

    const ViewportScene* scene;
    const ViewportVisibilityState* visibility;
    ViewportQueryState* query;
    DoubleBox box;
    uint64_t max_instances;
    uint64_t max_depth;
    double pixels_per_unit_x = 0;
    double pixels_per_unit_y = 0;
    double min_cell_pixels;
    ViewportBits hidden_layer_mask;
    std::vector<std::vector<ViewportTransform>> placements_by_cell;
    std::vector<DoubleBox> local_bounds;
    ViewportBits has_local_bounds;
    ViewportBits local_bounds_known;
    std::unordered_map<ViewportMemoKey, Bounds, ViewportMemoHash> bounds_memo;
    uint64_t placement_count = 0;
    bool truncated = false;

    OverlayQueryState(const ViewportScene& scene, const ViewportVisibilityState& visibility, ViewportQueryState& query,
                      const DoubleBox& box, uint64_t max_instances, uint64_t max_depth, double viewport_width,
                      double viewport_height, double min_cell_pixels, const std::vector<uint64_t>& hidden_layers);

    Bounds overlay_bounds(uint64_t cell, uint64_t node, uint64_t depth);
    void traverse();

private:
    struct Frame;
    bool local(uint64_t cell);
};

bool local_overlay_bounds(const OverlayQueryState& state, uint64_t cell, DoubleBox& out);

uint32_t grid_bin_index(double value, double low, double high, uint32_t count);
double ramp_sum(double x, double start, double step, uint64_t n);
double periodic_overlap_length(double lo, double hi, double start, double length, double step, uint64_t n);
bool budget_fits(const DoubleBox& box, const DoubleBox& view, uint64_t count, uint64_t remaining);
// A regular array whose visible columns or rows are empty produces nothing. For an integral axis-aligned
// grid they come from axis_grid_range, which leaves them empty for a view that misses the instances' span
// (the child's stored bounds, which hold every summary's) by more than a step: that grown span is the
// array's box. Other placements are looked at by every view (Reach::always).
ViewportPlacementBins::Reach query_placement_box(const ViewportPlacement& placement, const ViewportCell& child,
                                                 DoubleBox& out);

// Section 9 of the query packet within `budget` bytes; false when no raster could be made.
bool write_direct_field_section(const ViewportQueryState& state, uint64_t budget, ViewportBytes& out);

}  // namespace lumo
