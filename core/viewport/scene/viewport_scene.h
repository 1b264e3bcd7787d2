#pragma once

// The viewport scene: an immutable, indexed snapshot of a layout hierarchy for a viewer. Cells, layers,
// geometry (outlines with fill meshes), placements, labels, ports and connections live in tables
// addressed by index, lengths in database units. A scene is built once, then only read, on any thread.
//
// Readers go through the accessors: a scene held in memory answers from its vectors; a scene whose bulk
// tables lie in a mapped file (the views in `mapped`) decodes records from the mapping, checks each
// element's chunk first (ensure_valid) and synthesises the elements of implicit rectangles.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"
#include "technology/layer.h"

namespace lumo {

class Component;
class Technology;
struct ViewportSidecarMapping;
struct ViewportSceneValidation;
struct ViewportDirectField;
struct AtlasRecipePlan;
struct ViewportPlacementBins;
struct ViewportPlacementRuns;
struct ViewportRasterGeometryLists;
struct ViewportVisibility;
struct ViewportVisibilityState;
struct ViewportBits;
struct ViewportPickResult;
struct ViewportPacket;

// (start, count) into the table a field names.
struct ViewportRange {
    uint64_t start = 0;
    uint64_t count = 0;

    bool operator==(const ViewportRange&) const = default;
};

// The kind of structure a geometry record was made from; records may carry other values ("unknown").
enum class ViewportSourceType : uint32_t { Rectangle = 0, Circle = 1, Polygon = 2, Path = 3 };

enum class ViewportPortKind : uint32_t { Planar = 0, Gaussian = 1, Fiber = 2 };

// No entry: the end of a grid list, an empty bin.
constexpr uint64_t VIEWPORT_NO_ENTRY = ~uint64_t(0);

struct ViewportCell {
    std::string name;
    // Bounds of the cell's whole subtree; all zeros when nothing has extent.
    IntBox bounds{};
    // The cell or some cell below it has content.
    bool bounds_valid = false;
    // Slot in the resident geometry budget, -1 for none.
    int64_t geometry_slot = -1;
    ViewportRange geometry_range;
    ViewportRange placement_range;
    ViewportRange label_range;
    ViewportRange port_range;
    ViewportRange connection_range;
    // Geometry records drawn for one instance of the cell through all placements below it, and the cell
    // instances with own geometry in it (itself included); both saturate at 2^64 - 1.
    uint64_t effective_geometry_count = 0;
    uint64_t effective_instance_count = 0;
};

struct ViewportLayer {
    Layer layer;
    std::string name;         // the technology's name, empty without one
    std::string description;  // the technology's description, empty without one
    std::array<uint8_t, 4> color{};  // red, green, blue, alpha
    uint32_t pattern = 0;            // fill pattern number, 0 to 15
};

// One planar structure. The five ranges index the scene's buffers; the outline's rings follow each
// other in `coordinates` (outer ring first), each ending at its entry of `ring_ends`.
struct ViewportGeometry {
    uint64_t cell = 0;
    uint64_t layer = 0;  // index into the layers
    ViewportSourceType source_type = ViewportSourceType::Polygon;
    IntBox bounds{};
    ViewportRange coordinate_range;
    ViewportRange ring_range;
    ViewportRange mesh_vertex_range;
    ViewportRange triangle_range;
    ViewportRange edge_range;
    // Byte position of the element in its layout file, 0 for components.
    uint64_t source_offset = 0;
    // Implicit rectangles only, 44 bits of 2-bit fields: the corner of coordinate k at bit 2k and of mesh
    // vertex k at 8 + 2k, the mesh vertex numbers of triangle t at 16 + 6t + 2v and of edge e at 28 + 4e
    // and 30 + 4e (corners 0 min/min, 1 max/min, 2 max/max, 3 min/max of the bounds).
    uint64_t rectangle_code = 0;
    // The buffer elements are synthesised from bounds and rectangle_code instead of stored.
    bool implicit_rectangle = false;
};

// A cell placed in a cell: a regular grid of columns x rows instances, or a list of explicit offsets.
struct ViewportPlacement {
    uint64_t parent_cell = 0;
    uint64_t child_cell = 0;
    IntPoint origin{0, 0};   // first instance
    double rotation = 0.0;   // degrees
    double scaling = 1.0;
    bool x_reflection = false;  // mirrored about x before the rotation
    uint32_t columns = 0;
    uint32_t rows = 0;
    IntPoint spacing{0, 0};  // as the reference or repetition gives it
    bool explicit_offsets = false;
    // Instance (i, j) of a grid lies at grid_origin + i * column_step + j * row_step.
    DoublePoint grid_origin{0, 0};
    DoublePoint column_step{0, 0};
    DoublePoint row_step{0, 0};
    ViewportRange offset_range;  // explicit offsets in placement_offsets, added to origin
    uint64_t source_offset = 0;

    // Instances: the offset count for explicit offsets, else columns x rows.
    uint64_t instance_count() const {
        return explicit_offsets ? offset_range.count : uint64_t(columns) * uint64_t(rows);
    }
};

struct ViewportLabel {
    uint64_t cell = 0;
    uint64_t layer = 0;  // index into the layers
    std::string text;
    IntPoint origin{0, 0};
    double rotation = 0.0;
    double scaling = 1.0;
    uint32_t anchor = 0;  // label anchor code (0, 1, 2, 4, 5, 6, 8, 9, 10)
    bool x_reflection = false;
    uint64_t source_offset = 0;
};

struct ViewportPort {
    uint64_t cell = 0;
    std::string name;
    ViewportPortKind kind = ViewportPortKind::Planar;
    std::array<int64_t, 3> center{};
    std::array<double, 3> input_vector{};
    int64_t bend_radius = 0;
    int64_t width = 0;
    bool electrical = false;
    bool extended = false;
    bool inverted = false;
};

struct ViewportConnection {
    uint64_t cell = 0;
    uint64_t definition_id = 0;  // index of the virtual connection in its component
    std::array<std::string, 2> endpoint_names;
    std::array<double, 4> centers{};  // x0, y0, x1, y1 in database units
    std::array<double, 4> normals{};  // nx0, ny0, nx1, ny1
};

// The grid index of one cell: columns x rows bins over the cell's bounds, each the head of a list of
// entries; geometry touching more than 4 bins is listed once in the large list instead.
struct ViewportCellGrid {
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint64_t bin_start = 0;
    uint64_t bin_count = 0;
    uint64_t entry_start = 0;
    uint64_t entry_count = 0;
    int64_t large_list_head = -1;
};

struct ViewportGridEntry {
    uint64_t geometry = 0;
    uint64_t next = VIEWPORT_NO_ENTRY;
};

using ViewportTriangle = std::array<uint64_t, 3>;
using ViewportEdge = std::array<uint64_t, 2>;

// Views of the bulk tables of a mapped scene file (little-endian records, no alignment) and their
// counts; all null and 0 for a scene held in memory. The counts are meaningful only where the matching
// view is set. Every geometry record owns its buffer elements contiguously in virtual index spaces; the
// views store those of the records that are not implicit rectangles.
struct ViewportMappedTables {
    const uint8_t* geometry = nullptr;           // 144-byte records
    const uint8_t* coordinates = nullptr;        // int64 x, y
    const uint8_t* ring_ends = nullptr;          // u64
    const uint8_t* mesh_vertices = nullptr;      // f64 x, y
    const uint8_t* triangles = nullptr;          // 3 x u64
    const uint8_t* edges = nullptr;              // 2 x u64
    const uint8_t* grid_bins = nullptr;          // u64
    const uint8_t* grid_entries = nullptr;       // u64 geometry, u64 next
    const uint8_t* placements = nullptr;         // 160-byte records
    const uint8_t* placement_offsets = nullptr;  // int64 dx, dy

    uint64_t geometry_count = 0;
    uint64_t coordinate_stored = 0;
    uint64_t ring_end_stored = 0;
    uint64_t mesh_vertex_stored = 0;
    uint64_t triangle_stored = 0;
    uint64_t edge_stored = 0;
    uint64_t coordinate_total = 0;
    uint64_t ring_end_total = 0;
    uint64_t mesh_vertex_total = 0;
    uint64_t triangle_total = 0;
    uint64_t edge_total = 0;
    uint64_t grid_bin_count = 0;
    uint64_t grid_entry_count = 0;
    uint64_t placement_count = 0;
    uint64_t placement_offset_count = 0;
};

// The tables a range may index, for check_range.
enum class ViewportTable {
    Geometry,
    Placements,
    PlacementOffsets,
    Labels,
    Ports,
    Connections,
    Coordinates,
    RingEnds,
    MeshVertices,
    Triangles,
    Edges,
};

class ViewportScene {
public:
    uint64_t top_cell = 0;
    // Sum over all placements of their instances.
    uint64_t instance_count = 0;
    // Greatest level below the top cell.
    uint64_t hierarchy_depth = 0;
    bool file_backed = false;
    bool cache_hit = false;
    std::string sidecar_path;
    std::shared_ptr<ViewportSidecarMapping> sidecar;
    // Chunk states and the sticky failure flag of a mapped scene; empty in memory.
    std::shared_ptr<ViewportSceneValidation> validation;
    std::string direct_field_path;
    bool direct_field_cache_hit = false;
    std::shared_ptr<ViewportDirectField> direct_field;

    std::vector<ViewportCell> cells;
    std::vector<ViewportLayer> layers;
    std::vector<ViewportGeometry> geometry_records;
    std::vector<ViewportPlacement> placements;
    std::vector<IntPoint> placement_offsets;
    std::vector<ViewportLabel> labels;
    std::vector<ViewportPort> ports;
    std::vector<ViewportConnection> connections;

    std::vector<IntPoint> coordinates;
    // Per ring: the index in coordinates just past its last vertex.
    std::vector<uint64_t> ring_ends;
    // Fill mesh vertices in database units.
    std::vector<DoublePoint> mesh_vertices;
    std::vector<ViewportTriangle> triangles;
    std::vector<ViewportEdge> edges;

    std::vector<ViewportCellGrid> cell_grids;
    std::vector<uint64_t> grid_bins;
    std::vector<ViewportGridEntry> grid_entries;

    // Per cell: the distinct layers of its own geometry (first appearance in memory, ascending in a file).
    std::vector<std::vector<uint64_t>> cell_layer_lists;
    // Per cell, filled only for mapped scenes.
    std::vector<IntBox> cell_own_bounds;
    std::vector<uint8_t> cell_own_bounds_valid;
    std::vector<uint64_t> cell_triangle_counts;
    std::vector<uint64_t> cell_edge_counts;
    std::vector<uint64_t> cell_layer_run_counts;
    std::vector<uint64_t> cell_levels;

    ViewportMappedTables mapped;

    ViewportScene();
    ~ViewportScene();
    ViewportScene(const ViewportScene&) = delete;
    ViewportScene& operator=(const ViewportScene&) = delete;

    // The scene of a component and everything it references: one cell per component (the component is
    // cell 0), triangulated geometry, placements, labels, ports and connections, the summaries and the
    // direct field. `technology` (may be empty) names and colours the layers. Empty after an error.
    static std::shared_ptr<ViewportScene> from_component(const std::shared_ptr<Component>& component,
                                                         const std::shared_ptr<Technology>& technology,
                                                         const GeometryContext& context, ErrorHandler& error);

    // Counts: the mapped count where the view is set, else the vector's size (virtual totals for buffers).
    uint64_t geometry_count() const;
    uint64_t placement_count() const;
    uint64_t placement_offset_count() const;
    uint64_t coordinate_count() const;
    uint64_t ring_end_count() const;
    uint64_t mesh_vertex_count() const;
    uint64_t triangle_count() const;
    uint64_t edge_count() const;

    // Element accessors. They never throw and never read outside a table: a bad index (or a chunk that
    // fails its check) calls fail() and gives the failure value: zeros, source type Polygon for geometry,
    // the default placement (scaling 1, child the first cell of the greatest level), -1 for a grid bin,
    // {0, all ones} for a grid entry, large_list_head -1 for a cell grid.
    ViewportGeometry geometry(uint64_t index) const;
    IntPoint coordinate(uint64_t index) const;
    uint64_t ring_end(uint64_t index) const;
    DoublePoint mesh_vertex(uint64_t index) const;
    ViewportTriangle triangle(uint64_t index) const;
    ViewportEdge edge(uint64_t index) const;
    ViewportPlacement placement(uint64_t index) const;
    IntPoint placement_offset(uint64_t index) const;
    ViewportCellGrid cell_grid(uint64_t cell) const;
    int64_t grid_bin(uint64_t index) const;
    ViewportGridEntry grid_entry(uint64_t index) const;

    // The integer origin of one instance: explicit offset `instance` (origin + offset, exactly), or grid
    // column and row (rounded half away from zero). False, after fail(), for an instance outside the
    // placement or an origin outside int64.
    bool placement_element_origin(const ViewportPlacement& placement, uint32_t column, uint32_t row,
                                  uint64_t instance, IntPoint& origin) const;

    // Raises the sticky failure flag when there is a validation object; returns false.
    bool fail() const;
    // "Viewport scene sidecar validation failed." at level 2 and false once the scene has failed.
    bool report_validation(ErrorHandler& error) const;
    bool is_valid() const;
    // Whether element `element` of section `section` (part `part`) may be read: always for a scene without
    // a validation object, else while the scene has not failed and the element's chunk checks out.
    bool ensure_valid(uint32_t section, uint32_t part, uint64_t element) const;

    // Copies every element of a mapped table into its vector, once (with the interpreter lock held:
    // readers without it use the views). Without a view the vector is returned as it is.
    const std::vector<IntPoint>& materialize_coordinates();
    const std::vector<uint64_t>& materialize_ring_ends();
    const std::vector<DoublePoint>& materialize_mesh_vertices();
    const std::vector<ViewportTriangle>& materialize_triangles();
    const std::vector<ViewportEdge>& materialize_edges();
    const std::vector<ViewportPlacement>& materialize_placements();

    // True when [start, start + count) lies inside the table; else "Viewport scene range exceeds its
    // table." at level 2 and false. Walks over the ranges of records check them here first.
    bool check_range(ViewportTable table, const ViewportRange& range, ErrorHandler& error) const;
    // Every range of every cell and geometry record, and every placement's cells, within their tables.
    bool check_tables(ErrorHandler& error) const;

    // Summaries of an in-memory scene (scene_summaries.cpp).
    void assign_geometry_slots();
    void build_grid_index();
    void build_cell_layer_lists();

    // Direct field of a flat top cell (direct_field.cpp).
    bool plan_direct_field(ViewportDirectField& field) const;
    void build_direct_field();

    // Viewer requests (requests/). The cell and reference filters as a per-call state; false after an error.
    bool build_visibility(const ViewportVisibility& visibility, ViewportVisibilityState& state,
                          ErrorHandler& error) const;
    // The first layer index below `cell` (own geometry first, then placements in order) whose mask bit is
    // clear, -1 for none; memo holds -2 for cells not yet answered.
    int64_t first_visible_layer(uint64_t cell, const ViewportBits& mask, std::vector<int64_t>& memo) const;
    // first_visible_layer of every cell with no layer hidden, once per in-memory scene (null for a
    // file-backed one).
    std::shared_ptr<const std::vector<int64_t>> cached_first_layers() const;
    // The atlas recipe plan, computed once per scene.
    std::shared_ptr<const AtlasRecipePlan> cached_atlas_plan() const;
    // The bins of the placements of cells with many of them, built once per in-memory scene (null for a
    // file-backed one): for picking (pick.cpp) and for the raster walk (raster.cpp).
    std::shared_ptr<const ViewportPlacementBins> cached_placement_index() const;
    std::shared_ptr<const ViewportPlacementBins> cached_raster_placement_index() const;
    // Bins of the regular arrays a query view can pass over without looking at them.
    std::shared_ptr<const ViewportPlacementBins> cached_query_placement_index() const;
    // Runs of the placements of cells with many, summed up for whole-view frames (null for a file-backed scene).
    std::shared_ptr<const ViewportPlacementRuns> cached_query_placement_runs() const;
    // The grid chains of the cells as flat lists in chain order, built once per in-memory scene (null for a
    // file-backed one): for the raster walk (raster.cpp).
    std::shared_ptr<const ViewportRasterGeometryLists> cached_raster_geometry_lists() const;
    // The query packet of a view as its framed sections; false after reporting an error.
    bool query_packet(double x0, double y0, double x1, double y1, uint64_t generation, uint64_t max_instances,
                      uint64_t max_depth, double viewport_width, double viewport_height, double min_cell_pixels,
                      const std::vector<uint64_t>& hidden_layers, const ViewportVisibility& visibility,
                      ViewportPacket& packet, ErrorHandler& error) const;
    // The assets packet; empty after reporting an error.
    std::vector<uint8_t> assets(uint64_t generation, ErrorHandler& error) const;
    // The same packet as its framed sections; false after reporting an error.
    bool assets_packet(uint64_t generation, ViewportPacket& packet, ErrorHandler& error) const;
    // The raster packet of a tile of a view (display mode 0 outline, 1 filled, 2 hatched) as its framed
    // section; false after reporting an error. Limits of the rasteriser are a status in the packet, not errors.
    bool raster(double x0, double y0, double x1, double y1, uint64_t generation, uint64_t content_width,
                uint64_t content_height, uint64_t viewport_width, uint64_t viewport_height, uint64_t pixel_x,
                uint64_t pixel_y, double effective_dpr, uint32_t display_mode, uint64_t max_depth,
                const std::vector<uint64_t>& hidden_layers, const ViewportVisibility& visibility,
                ViewportPacket& packet, ErrorHandler& error) const;
    // The topmost visible geometry containing (x, y) (top-cell user units); false for no hit or an error.
    bool pick(double x, double y, uint64_t max_depth, const std::vector<uint64_t>& hidden_layers,
              const ViewportVisibility& visibility, ViewportPickResult& result, ErrorHandler& error) const;

    // Scenes of layout files (sidecar/, builder/).
    // The code of a record whose elements are those of an implicit rectangle over its bounds; false when
    // they are not.
    bool encode_rectangle_code(const ViewportGeometry& record, uint64_t& code) const;
    // The direct field of a file-backed scene from the ".lmvl" file beside its scene file when that file
    // belongs to this scene file (its header checksum), else built and written there (kept in memory when
    // writing fails). `written_now`: a file there was written with the scene file (not a cache hit).
    void attach_direct_field(const std::string& scene_path, uint64_t scene_checksum, bool written_now = false);
    // Opens a GDSII or OASIS file: from the viewer cache when an unchanged scene file is there, else read
    // through the scene builder and published to the cache (in memory without a usable cache). An empty
    // `cache_dir` text switches caching off; none uses the default directory. Empty after an error.
    static std::shared_ptr<ViewportScene> open(const std::string& path, const std::shared_ptr<Technology>& technology,
                                               const std::string* top_cell, const std::string* cache_dir,
                                               const GeometryContext& context, ErrorHandler& error);

private:
    mutable std::mutex atlas_plan_mutex_;
    mutable std::shared_ptr<const AtlasRecipePlan> atlas_plan_;
    enum class PlacementBinsUse : uint8_t { pick, raster, query };
    // The bins of `use`, made by `build` on first call.
    std::shared_ptr<const ViewportPlacementBins> cached_placement_bins(
        PlacementBinsUse use, ViewportPlacementBins (*build)(const ViewportScene&)) const;
    mutable std::mutex placement_bins_mutex_;
    mutable std::array<std::shared_ptr<const ViewportPlacementBins>, 3> placement_bins_;
    mutable std::mutex placement_runs_mutex_;
    mutable std::mutex first_layers_mutex_;
    mutable std::shared_ptr<const std::vector<int64_t>> first_layers_;
    mutable std::shared_ptr<const ViewportPlacementRuns> placement_runs_;
    mutable std::mutex raster_lists_mutex_;
    mutable std::shared_ptr<const ViewportRasterGeometryLists> raster_lists_;

    // A mapped geometry record with the implicit rectangles before it; false (after fail) when the index
    // or record is bad.
    bool mapped_geometry(uint64_t index, ViewportGeometry& record, uint64_t& implicit_before) const;
    // The record owning virtual element `index` of a buffer kind (0 coordinates, 1 ring ends, 2 mesh
    // vertices, 3 triangles, 4 edges); false when none does.
    bool virtual_owner(unsigned kind, uint64_t index, ViewportGeometry& owner, uint64_t& implicit_before) const;
    ViewportPlacement default_placement() const;
};

// Corner `number` (0 min/min, 1 max/min, 2 max/max, 3 min/max) of a box.
IntPoint box_corner(const IntBox& box, unsigned number);

// The two bits of a rectangle code at `bit`: a corner or a mesh vertex number, 0 to 3.
inline unsigned rectangle_code_field(uint64_t code, unsigned bit) { return unsigned(code >> bit) & 3u; }

}  // namespace lumo
