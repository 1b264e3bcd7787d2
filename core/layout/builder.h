#pragma once

// The event sink behind the layout loaders: one component per cell with unique names, coordinates scaled
// exactly into database units, polygons snapped to the grid, placements realised as references.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/geometry_context.h"
#include "layout/events.h"
#include "layout/lattice.h"
#include "layout/origin_groups.h"
#include "layout/shape_queue.h"
#include "layout/spill.h"

namespace lumo {
class Component;
class Structure;
class Technology;
}  // namespace lumo

namespace lumo::layout {

// Components of a load by cell name, in cell order.
using LoadedComponents = std::vector<std::pair<std::string, std::shared_ptr<Component>>>;

// What a loader hands the builder.
struct LoadOptions {
    std::shared_ptr<Technology> technology;
    // Selected layers (empty: all) and cells (empty: all; a selected cell brings what it places).
    std::set<Layer> layers;
    std::vector<std::string> cell_names;
    bool compact = false;
    std::string temp_dir;
    // Grid and tolerance, taken once when the load starts.
    GeometryContext context;
    // Size of the file: the expansion allowance grows with it.
    uint64_t file_size = 0;
};

// Items made from repetitions rather than read one by one, per load: 2^24 plus 4 per byte of the file.
class ExpansionAllowance {
public:
    explicit ExpansionAllowance(uint64_t file_size);
    // An allowance of exactly `items`.
    static ExpansionAllowance of(uint64_t items);
    // Takes `items` from the allowance; past it "layout repetitions exceed the configured per-file
    // expansion bound".
    bool charge(uint64_t items, ErrorHandler& error);

private:
    uint64_t remaining_;
};

class CompactLumoBuilder : public detail::EventSink {
public:
    CompactLumoBuilder(const LoadOptions& options, const std::string& file_label, ErrorHandler& error);
    ~CompactLumoBuilder() override;

    bool units(const ExactRational& scale) override;
    uint64_t begin_cell(const std::string& name) override;
    bool polygon(uint64_t cell, bool is_rectangle, Layer layer, std::vector<IntPoint>& points,
                 const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                 uint64_t offset) override;
    bool circle(uint64_t cell, Layer layer, IntPoint center, int64_t radius, const LayoutRepetition& repetition,
                const std::shared_ptr<Properties>& properties, uint64_t offset) override;
    bool path(uint64_t cell, Layer layer, std::vector<IntPoint>& points, int64_t width, bool width_scales,
              int32_t path_type, int64_t begin_extension, int64_t end_extension, const LayoutRepetition& repetition,
              const std::shared_ptr<Properties>& properties, uint64_t offset) override;
    bool label(uint64_t cell, Layer layer, std::vector<IntPoint>& positions, const std::string& text, int32_t anchor,
               double rotation, double magnification, bool x_reflection, const LayoutRepetition& repetition,
               const std::shared_ptr<Properties>& properties, uint64_t offset) override;
    bool placement(LayoutPlacement placement) override;
    bool reuse(uint64_t items) override { return allowance_.charge(items, error_); }
    void cell_properties(uint64_t cell, std::shared_ptr<Properties> properties) override;
    void finish(const std::unordered_map<std::string, std::string>& renames) override;
    bool has_dependency_cycle() const override;

    // The selected cells (with what they place) by final name; a reference cycle among them is the
    // error "<file>: reference cycle detected" and gives nothing.
    LoadedComponents build_result();

    // Compact mode: origins recorded so far and those written to the spill file.
    uint64_t origin_count() const;
    uint64_t spill_count() const { return spill_count_; }
    std::size_t group_count() const { return groups_.size(); }

    // Scales every point in place when all coordinates take the fast path onto the grid; false (points
    // untouched) otherwise.
    bool scale_on_grid(std::vector<IntPoint>& points) const;
    // File coordinate to database units (exact, halves away from zero).
    bool scale_coordinate(int64_t value, const char* what, int64_t& result);
    // The file coordinate numerator / denominator to database units.
    bool scale_fraction(const BigInt& numerator, const BigInt& denominator, const char* what, int64_t& result);

private:
    // A cell of a compact load first holds its first elements (Probe); a shape seen often enough to
    // make a lattice turns the cell to origin groups (Compact), and a cell without one is read as a
    // plain load reads it (Plain).
    enum class CellMode : uint8_t { Probe, Plain, Compact };
    struct ProbeItem {
        Layer layer;
        bool is_rectangle;
        bool is_circle;
        // Polygons: first point in the probe's points and count; circles: centre and radius.
        uint64_t first;
        uint64_t count;
        IntPoint center;
        int64_t radius;
        std::shared_ptr<Properties> properties;
    };
    struct Probe {
        std::vector<ProbeItem> items;
        std::vector<IntPoint> points;
        // Elements by the hash of their shape (translation, start and direction aside): an open table
        // of twice the held elements, slots used listed for clearing.
        std::vector<uint64_t> hashes;
        std::vector<uint32_t> counts;
        std::vector<uint32_t> used;
    };

    struct Cell {
        std::string read_name;
        std::string final_name;
        std::shared_ptr<Component> component;
        std::vector<std::size_t> placement_list;
        // Compact mode: origin groups by the hash of their key, in order of creation, and the last used.
        std::unordered_map<uint64_t, std::vector<uint64_t>> group_keys;
        std::vector<uint64_t> group_list;
        int64_t last_group = -1;
        // The structure list of the layer used last.
        Layer last_layer{};
        StructureList* last_list = nullptr;
        // Compact mode: how the cell's elements are taken, and the elements held while that is decided.
        CellMode mode = CellMode::Plain;
        std::unique_ptr<Probe> probe;
    };

    // Shape of a lattice of composites: columns, rows, then steps.
    struct LatticeShape {
        uint32_t columns;
        uint32_t rows;
        int64_t step_x;
        int64_t step_y;
        bool operator<(const LatticeShape& other) const {
            return std::tie(columns, rows, step_x, step_y) <
                   std::tie(other.columns, other.rows, other.step_x, other.step_y);
        }
    };
    struct CompositeEntry {
        uint64_t group;
        IntPoint origin;
    };
    // The lattices of geometry groups of one cell waiting to become composites.
    struct ShapeMap {
        std::map<LatticeShape, std::vector<CompositeEntry>> shapes;
        uint64_t pending = 0;
    };

    ExactRational scale_;
    int64_t fast_factor_ = 0;
    int64_t fast_limit_ = 0;
    // Inputs of the fast path (an empty range without one).
    int64_t fast_low_ = 1;
    int64_t fast_high_ = 0;
    bool scaled_on_grid_ = false;
    bool fast_on_grid_ = false;
    // Every value within +-2^31 (all of a GDSII file) takes the fast path onto the grid, scaled by less than
    // 2^8, so that the spans of such rings stay below 2^40.
    bool narrow_fast_ = false;
    // Compact mode: file values within +-probe_limit_ are held while a cell is probed (-1: none).
    int64_t probe_limit_ = -1;
    std::shared_ptr<Technology> technology_;
    const std::set<Layer>& layers_;
    const std::vector<std::string>& cell_names_;
    GeometryContext context_;
    std::string file_label_;
    ErrorHandler& error_;
    ExpansionAllowance allowance_;
    std::vector<Cell> cells_;
    std::vector<LayoutPlacement> kept_placements_;
    std::unordered_map<std::string, uint64_t> first_cell_by_name_;
    std::unordered_map<std::string, uint64_t> cell_by_final_name_;
    std::unordered_map<std::string, uint64_t> duplicate_counters_;
    std::unordered_set<std::string> used_names_;
    std::vector<IntPoint> scratch_;
    // Shapes made on worker threads (not in compact mode).
    std::unique_ptr<ShapeQueue> shapes_;

    // Compact mode.
    bool compact_ = false;
    std::string temp_dir_;
    ExpansionAllowance compact_allowance_;
    std::vector<OriginGroup> groups_;
    std::vector<uint64_t> origin_counts_;
    uint64_t memory_bytes_ = 0;
    std::FILE* spill_file_ = nullptr;
    // Records not written to the spill file yet.
    std::vector<SpillRecord> spill_block_;
    uint64_t spill_count_ = 0;
    // The last spilled record, and whether all so far came in the order of the spill sort.
    SpillRecord last_spilled_{};
    bool spill_in_order_ = true;
    std::vector<uint64_t> group_alias_;
    std::unordered_map<std::string, std::shared_ptr<Component>> composite_map_;
    LoadedComponents composites_;
    std::string key_scratch_;
    // The description of the polygon being added (its points swap with the reader's, so neither allocates).
    GeometryDescription description_scratch_;
    // The last ring without properties that went to an origin group: its vertices relative to its first
    // one, the offset of its reference vertex from the first one, and its group.
    struct LastRing {
        bool valid = false;
        bool is_rectangle = false;
        uint64_t cell = 0;
        int64_t group = -1;
        Layer layer{};
        std::vector<IntPoint> points;
        IntPoint shift{0, 0};
    };
    LastRing last_ring_;
    // Cells in Probe mode that hold elements, and a cleared probe kept for the next one.
    std::vector<uint64_t> probing_;
    std::unique_ptr<Probe> spare_probe_;

    bool selected(const Layer& layer) const { return layers_.empty() || layers_.count(layer) > 0; }
    StructureList& structure_list(uint64_t cell, const Layer& layer);
    // Places the shapes made on worker threads.
    void complete_shapes();
    std::string unique_cell_name(const std::string& name);
    void select_with_dependencies(uint64_t cell, std::vector<bool>& selected_cells) const;
    bool has_cycle_among(const std::vector<bool>* selected_cells) const;
    std::shared_ptr<Component> find_cell_component(const std::string& name, const std::vector<bool>& selected_cells);

    bool add_polygon(uint64_t cell, bool is_rectangle, const Layer& layer, std::vector<IntPoint>& points,
                     const std::shared_ptr<Properties>& properties);
    bool add_circle(uint64_t cell, const Layer& layer, const IntPoint& center, int64_t radius,
                    const std::shared_ptr<Properties>& properties);
    bool add_path(uint64_t cell, const Layer& layer, const std::vector<IntPoint>& points, int64_t width,
                  bool width_scales, int32_t path_type, int64_t begin_extension, int64_t end_extension,
                  const std::shared_ptr<Properties>& properties);
    bool check_circle_bounds(const IntPoint& center, int64_t radius, ErrorHandler& error) const;
    // The structure of a polygon ring (database units): a rectangle for an axis-aligned ring of even
    // spans, else a polygon.
    std::shared_ptr<Structure> make_polygon_structure(std::vector<IntPoint>& points);

    // Whether the cell's elements go to origin groups.
    bool compacting(uint64_t cell) const { return cells_[cell].mode == CellMode::Compact; }
    bool probing(uint64_t cell) const { return cells_[cell].mode == CellMode::Probe; }
    // Holds an element of a probing cell whose coordinates cannot fail to scale (false: not held).
    bool probe_polygon(uint64_t cell, bool is_rectangle, const Layer& layer, const std::vector<IntPoint>& points,
                       const std::shared_ptr<Properties>& properties, bool& held);
    bool probe_circle(uint64_t cell, const Layer& layer, const IntPoint& center, int64_t radius,
                      const std::shared_ptr<Properties>& properties, bool& held);
    Probe& cell_probe(uint64_t cell);
    bool probe_count(uint64_t cell, uint64_t hash);
    // Ends the probe of a cell in the given mode and takes its held elements in that mode.
    bool settle(uint64_t cell, CellMode mode);
    // Probing cells with elements become Plain.
    bool settle_probes();

    // Origin groups.
    // Whether a ring of a compact cell repeats the last ring translated; `origin` is then its reference vertex.
    bool repeats_last_ring(uint64_t cell, bool is_rectangle, const Layer& layer, const std::vector<IntPoint>& points,
                           const std::shared_ptr<Properties>& properties, IntPoint& origin) const;
    bool add_geometry(uint64_t cell, GeometryDescription& description, const IntPoint& origin);
    bool add_geometry_occurrence(uint64_t cell, GeometryDescription& description, const IntPoint& origin);
    bool add_reference_occurrence(uint64_t cell, LayoutPlacement& placement);
    uint64_t find_or_add_group(uint64_t cell, OriginGroup&& group);
    bool same_group(const OriginGroup& a, const OriginGroup& b);
    bool record_origin(uint64_t group, const IntPoint& origin);
    bool start_spilling();
    // Appends a record to the spill file (written in blocks).
    bool spill(const SpillRecord& record);
    bool flush_spill();
    void note_spilled(const SpillRecord& record);
    void build_group_alias();
    uint64_t alias_of(uint64_t group) const { return group < group_alias_.size() ? group_alias_[group] : group; }
    std::shared_ptr<Structure> make_group_structure(const GeometryDescription& description, const IntPoint& origin,
                                                    bool copy_properties);

    // Compaction finishing.
    bool finish_compaction(const std::vector<bool>& selected_cells);
    bool finish_spilled_compaction(const std::vector<bool>& selected_cells);
    bool place_lattice(uint64_t group, const std::shared_ptr<Component>& target, const Lattice& lattice,
                       ShapeMap& shapes);
    bool place_leftover(uint64_t group, const std::shared_ptr<Component>& target, const IntPoint& origin);
    bool flush_shapes(uint64_t cell, ShapeMap& shapes);
    bool place_lattice_composite(uint64_t cell, const LatticeShape& shape, std::vector<CompositeEntry>& entries);
    std::shared_ptr<Component> composite_component(const std::vector<CompositeEntry>& entries,
                                                   const std::vector<std::string>& keys, const IntPoint& base);

    bool realise_placement(const LayoutPlacement& placement, const std::vector<bool>& selected_cells);
    bool placement_instance_origin(const LayoutPlacement& placement, uint64_t i, uint64_t j, IntPoint& origin);
    void add_placement_reference(const LayoutPlacement& placement, const std::shared_ptr<Component>& target,
                                 const IntPoint& origin, uint32_t columns, uint32_t rows, const IntPoint& spacing);
};

}  // namespace lumo::layout
