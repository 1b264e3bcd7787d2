#pragma once

// The receiver of layout events that builds a viewport scene: cells with unique names, every element's
// geometry converted to database units, triangulated (a batch of elements at a time, in parallel) and staged
// in anonymous memory up to a bound and in anonymous temporary files beyond it, repeated elements and labels
// as placements of small synthetic cells, labels and placements kept per cell. build_scene then picks the top
// cell, keeps what it reaches (breadth first), rejects cycles and makes the scene tables; the staged geometry
// is replayed into memory or streamed into a scene file by the sidecar writer.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/geometry_context.h"
#include "layout/events.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

// Grows `box` to hold `added`; while `valid` is false, `added` becomes the box.
inline void grow_bounds(IntBox& box, bool& valid, const IntBox& added) {
    if (valid) {
        box.min.x = std::min(box.min.x, added.min.x);
        box.min.y = std::min(box.min.y, added.min.y);
        box.max.x = std::max(box.max.x, added.max.x);
        box.max.y = std::max(box.max.y, added.max.y);
    } else {
        box = added;
        valid = true;
    }
}

class Technology;
class ViewportPagePrefetch;
class ViewportTriangulationMemo;

struct ViewportLayerHash {
    std::size_t operator()(const Layer& layer) const {
        return std::hash<uint64_t>()(uint64_t(layer.layer) | uint64_t(layer.datatype) << 32);
    }
};

// One anonymous temporary file (deleted when closed) holding staged geometry records, or a piece of anonymous
// memory of fixed size that stands for one.
class ViewportStagingFile {
public:
    ~ViewportStagingFile();
    // A new file in $TMPDIR (else /tmp); null when none can be made.
    static std::unique_ptr<ViewportStagingFile> create();
    // `capacity` bytes of anonymous memory instead of a file; null when they cannot be mapped.
    static std::unique_ptr<ViewportStagingFile> create_in_memory(uint64_t capacity);
    bool is_open() const { return fd_ >= 0 || memory_; }
    bool in_memory() const { return memory_ != nullptr; }
    // Bytes appended at most: the memory's size (a file takes any number).
    uint64_t capacity() const { return memory_ ? capacity_ : ~uint64_t(0); }
    void close();
    // Appends bytes at the end (buffered); false after a failed write.
    bool append(const uint8_t* bytes, std::size_t size);
    // Writes the buffered bytes out.
    bool flush();
    // Reads `size` bytes at `offset` of the flushed content; false when fewer are there.
    bool read_at(uint64_t offset, uint8_t* out, std::size_t size) const;
    uint64_t size() const { return flushed_; }
    int descriptor() const { return fd_; }
    // The content of a piece of memory (null for a file).
    const uint8_t* memory() const { return memory_; }
    // Sizes the empty file to `size` bytes and brings their pages in on a helper thread, so that appending
    // up to that size fills pages already there (the flushed content stays what was appended).
    void prefetch(uint64_t size);

    uint64_t bytes_written = 0;
    uint64_t pending_records = 0;
    uint64_t explicit_records = 0;

private:
    explicit ViewportStagingFile(int fd);
    int fd_ = -1;
    uint8_t* memory_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t flushed_ = 0;
    std::vector<uint8_t> buffer_;
    bool failed_ = false;
    std::unique_ptr<ViewportPagePrefetch> prefetch_;
};

// An extent of one cell's staged records in one file.
struct ViewportStagedChunk {
    uint8_t repetition = 0;  // staging set: 0 ordinary cells, 1 synthetic cells
    uint64_t file_index = 0;
    int64_t begin = 0;
    int64_t end = 0;
    uint64_t records = 0;
    uint64_t explicit_records = 0;
};

struct ViewportBuilderLabel {
    Layer layer;
    uint64_t cell = 0;
    std::string text;
    IntPoint origin{0, 0};
    double rotation = 0.0;
    double scaling = 1.0;
    uint32_t anchor = 0;
    bool x_reflection = false;
    uint64_t source_offset = 0;
};

struct ViewportBuilderPlacement {
    std::string cell_name;  // empty for a placement of a synthetic cell
    uint64_t child = ~uint64_t(0);
    uint64_t parent = 0;
    IntPoint origin{0, 0};
    double rotation = 0.0;
    double scaling = 1.0;
    bool x_reflection = false;
    uint32_t columns = 1;
    uint32_t rows = 1;
    IntPoint spacing{0, 0};
    bool explicit_offsets = false;
    DoublePoint grid_origin{0, 0};
    DoublePoint column_step{0, 0};
    DoublePoint row_step{0, 0};
    uint64_t source_offset = 0;
    std::vector<IntPoint> offsets;
};

struct ViewportBuilderCell {
    std::string name;
    std::string unique_name;
    bool synthetic = false;
    std::vector<ViewportStagedChunk> staged_chunks;
    uint64_t geometry_count = 0;
    uint64_t implicit_count = 0;
    uint64_t coordinate_total = 0;
    uint64_t mesh_vertex_total = 0;
    uint64_t triangle_total = 0;
    uint64_t edge_total = 0;
    uint64_t layer_runs = 0;
    Layer last_layer;
    bool has_last_layer = false;
    std::vector<Layer> geometry_layers;
    IntBox geometry_bounds{};
    bool geometry_bounds_valid = false;
    std::vector<ViewportBuilderLabel> labels;
    std::vector<ViewportBuilderPlacement> placements;
};

struct ViewportBuilderElement {
    Layer layer;
    uint32_t source_type = 2;
    std::vector<IntPoint> ring;
    bool is_circle = false;
    IntPoint center{0, 0};
    int64_t radius = 0;
    uint32_t min_evals = 0;
    uint64_t source_offset = 0;
};

// A staged record as read back: counts, and the little-endian arrays (in the read buffer, or widened from the
// record's shorter forms into the replay's scratch).
struct StagedGeometry {
    Layer layer;
    uint32_t source_type = 0;
    bool implicit_rectangle = false;
    IntBox bounds{};
    uint64_t coordinate_count = 0;
    uint64_t mesh_vertex_count = 0;
    uint64_t triangle_count = 0;
    uint64_t edge_count = 0;
    uint64_t source_offset = 0;
    uint64_t rectangle_code = 0;
    const uint8_t* coordinates = nullptr;    // int64 x, y
    const uint8_t* mesh_vertices = nullptr;  // f64 x, y
    const uint8_t* triangles = nullptr;      // 3 x u64, local mesh numbers
    const uint8_t* edges = nullptr;          // 2 x u64
};

// An element waiting to be staged, and its record once encoded (length first) with the counts the cell
// keeps, or the element's error.
struct ViewportPendingElement {
    uint64_t cell = 0;
    uint8_t staging_set = 0;
    ViewportBuilderElement element;
};
struct ViewportEncodedElement {
    std::vector<uint8_t> bytes;
    ErrorHandler error;
    bool ok = false;
    bool implicit = false;
    uint64_t coordinates = 0;
    uint64_t mesh_vertices = 0;
    uint64_t triangles = 0;
    uint64_t edges = 0;
    IntBox bounds{};
};

struct ViewportSceneBuilder : public layout::detail::EventSink {
    layout::ExactRational scale;
    double scale_value = 1.0;
    // `scale` as 64-bit integers when both parts fit (0 / 0 otherwise): coordinates then scale without
    // arbitrary precision.
    int64_t scale_numerator = 0;
    int64_t scale_denominator = 0;
    // Otherwise (a GDSII unit that is a binary fraction, for example) `scale` as a whole part and 64 fraction
    // bits rounded down, when the whole part fits: a coordinate then scales in 128 bits unless its result lies
    // too near a rounding boundary to decide.
    bool scale_split = false;
    uint64_t scale_whole = 0;
    uint64_t scale_fraction = 0;
    // The whole number W nearest to `scale` and the largest R with R * |scale - W| < 1/2: a value of at most R
    // in magnitude scales to itself times W (a GDSII unit of a nanometre is a binary fraction a hair off a
    // whole multiple of the database unit). R is -1 when there is no such W.
    int64_t near_whole = 0;
    int64_t near_range = -1;
    std::shared_ptr<Technology> technology;
    std::optional<std::string> top_cell;
    ErrorHandler* error = nullptr;
    GeometryContext context;
    // Staging in anonymous memory, up to `staging_memory` bytes per build in pieces of `staging_memory_piece`,
    // before files take the rest (tests make these small).
    uint64_t staging_memory = uint64_t(384) << 20;
    uint64_t staging_memory_piece = uint64_t(64) << 20;
    // Scene files of at least this many bytes are written with helper threads (checksums, writes, pages
    // read in ahead); smaller ones, for which starting the threads costs more than they save, by the writing
    // thread alone (tests change it).
    uint64_t sidecar_helper_size = uint64_t(1) << 20;
    // For tests: called by the sidecar writer before each block of the top cell's field records is
    // counted, with whether the field's helper thread (else the writing thread) counts it.
    std::function<void(bool helper)> direct_field_before_block;
    std::vector<ViewportBuilderCell> cells;
    std::set<Layer> layers;
    std::unordered_map<std::string, uint64_t> cell_by_name;
    std::unordered_map<std::string, uint64_t> cell_by_unique_name;
    std::unordered_map<std::string, uint64_t> duplicate_counts;
    std::unordered_set<std::string> used_names;
    uint64_t synthetic_count = 0;
    std::vector<std::unique_ptr<ViewportStagingFile>> staging_files;
    std::vector<std::unique_ptr<ViewportStagingFile>> repetition_staging_files;
    std::vector<uint64_t> cell_order;
    std::unordered_map<Layer, uint64_t, ViewportLayerHash> layer_index;

    ViewportSceneBuilder(std::shared_ptr<Technology> technology, std::optional<std::string> top_cell,
                         const GeometryContext& context, ErrorHandler* error);
    ~ViewportSceneBuilder() override;

    bool units(const layout::ExactRational& ratio) override;
    uint64_t begin_cell(const std::string& name) override;
    bool polygon(uint64_t cell, bool is_box, Layer layer, std::vector<IntPoint>& points,
                 const layout::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                 uint64_t offset) override;
    bool circle(uint64_t cell, Layer layer, IntPoint center, int64_t radius, const layout::LayoutRepetition& repetition,
                const std::shared_ptr<Properties>& properties, uint64_t offset) override;
    bool path(uint64_t cell, Layer layer, std::vector<IntPoint>& points, int64_t width, bool scale_profile,
              int32_t path_type, int64_t begin_extension, int64_t end_extension,
              const layout::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
              uint64_t offset) override;
    bool label(uint64_t cell, Layer layer, std::vector<IntPoint>& positions, const std::string& text, int32_t anchor,
               double rotation, double magnification, bool x_reflection, const layout::LayoutRepetition& repetition,
               const std::shared_ptr<Properties>& properties, uint64_t offset) override;
    bool placement(layout::LayoutPlacement placement) override;
    void cell_properties(uint64_t cell, std::shared_ptr<Properties> properties) override;
    void finish(const std::unordered_map<std::string, std::string>& renames) override;
    bool has_dependency_cycle() const override;

    // Staging (staging.cpp): the element triangulated into `scratch` (one geometry record), with meshes of
    // shapes met before taken from `memo` when given.
    bool encode_geometry(ViewportScene& scratch, uint64_t cell, const ViewportBuilderElement& element,
                         ErrorHandler& element_error, ViewportTriangulationMemo* memo = nullptr) const;
    // Queues the element. A full queue goes to a background job that triangulates it in parallel and writes
    // it to the staging files in order while the reader goes on; its outcome (cell counters, warnings, the
    // first failure) is taken in when the next queue is full, or by flush_staging, which stages whatever
    // is left and runs before the scene is built.
    bool stage_geometry(uint64_t cell, ViewportBuilderElement element, uint8_t staging_set);
    bool flush_staging();
    // Reads back one cell's staged records in order; `closed_ok` tells whether a closed file may stand for
    // a chunk (given the chunk). False on any failure or a false from `consume`.
    bool replay_cell(const ViewportBuilderCell& cell, const std::function<bool(const ViewportStagedChunk&)>& closed_ok,
                     const std::function<bool(const StagedGeometry&)>& consume,
                     const std::function<void(const ViewportStagedChunk&)>& chunk_done = nullptr);
    std::vector<std::unique_ptr<ViewportStagingFile>>& staging_set(uint8_t set) {
        return set ? repetition_staging_files : staging_files;
    }

    // Finish (finish.cpp): the scene of the top cell; the geometry replayed into memory with `materialize`,
    // else left staged for the sidecar writer. Empty without cells or top cell, or after an error.
    std::shared_ptr<ViewportScene> build_scene(bool materialize);
    uint64_t select_top_cell();
    bool selected_cycle(const std::vector<uint64_t>& order, const std::unordered_map<uint64_t, uint64_t>& position) const;
    bool finish_bounds(ViewportScene& scene);
    // The builder index of a placement's child, or the cell count when it is missing.
    uint64_t resolve_child(const ViewportBuilderPlacement& placement) const;
    // A length in file units times `scale`, rounded half away from zero; false (reported under `label`) when
    // it leaves the 64-bit range.
    bool scale_coordinate(int64_t value, const char* label, int64_t& result) {
        bool near = true;
        return scale_coordinate(value, label, result, near);
    }
    // The same; `near` turns false when the value is not scaled by the nearest whole number (`scale_near`).
    bool scale_coordinate(int64_t value, const char* label, int64_t& result, bool& near) {
        int64_t product;
        if (!scale_near(value, product)) {
            near = false;
            return scale_coordinate_exactly(value, label, result);
        }
        result = product;
        return true;
    }
    // `value` times `near_whole` when |value| <= `near_range` and the product fits: then that product is the
    // rounded scaled value.
    bool scale_near(int64_t value, int64_t& product) const {
        return value >= -near_range && value <= near_range && !__builtin_mul_overflow(value, near_whole, &product);
    }
    bool scale_coordinate_exactly(int64_t value, const char* label, int64_t& result);

private:
    std::string unique_cell_name(const std::string& name);
    std::string synthetic_name(const char* prefix);
    bool check_circle_bounds(const IntPoint& center, int64_t radius);
    bool add_element(uint64_t cell, ViewportBuilderElement element, const layout::LayoutRepetition& repetition);
    bool apply_repetition(const IntPoint& origin, const layout::LayoutRepetition& repetition,
                          ViewportBuilderPlacement& placement);
    void rebuild_name_indexes();
    // Depth-first search for a cycle from `start` over resolved children; `include` filters the children.
    bool cycle_from(uint64_t start, std::vector<uint8_t>& state,
                    const std::function<bool(uint64_t)>& include) const;

    // A queue of elements on its way to the staging files: encoded in tasks of consecutive elements (each
    // with its own scratch scene and memo) and written by `write_batch` (which touches nothing but the batch,
    // the scratch scenes and the staging files), then taken into the cells by `take_batch`.
    struct StagingBatch {
        std::vector<ViewportPendingElement> pending;
        std::vector<ViewportEncodedElement> encoded;
        std::vector<std::pair<uint64_t, uint64_t>> positions;  // staging file index and offset per element
        std::size_t written = 0;                               // elements written, in order
        std::string failure;                                   // why element `written` was not written
        std::size_t tasks = 0;
        std::atomic<std::size_t> next_task{0};  // tasks handed out
        std::size_t finished_tasks = 0;
        std::mutex task_mutex;
        std::condition_variable task_finished;
    };

    bool encode_element(ViewportScene& scratch, ViewportTriangulationMemo& memo, const ViewportPendingElement& pending,
                        ViewportEncodedElement& out) const;
    // Sizes the batch's outputs and task counters and makes the scratch scenes its tasks need.
    void prepare_batch(StagingBatch& batch);
    // Encodes tasks of the batch until none is left to hand out.
    void encode_tasks(StagingBatch& batch) const;
    // Takes every task not handed out yet without encoding it: the writer stops before its elements.
    static void abandon_tasks(StagingBatch& batch);
    void write_batch(StagingBatch& batch);
    bool write_element(uint8_t set, const ViewportEncodedElement& encoded, std::pair<uint64_t, uint64_t>& position,
                       std::string& failure);
    // Whether memory is left for another piece of staging.
    bool staging_memory_left() const;
    // A new staging file for `write_element` that takes a record of `size` bytes: a piece of memory while
    // some is left, else the file prepared while the last one filled, when there is one.
    std::unique_ptr<ViewportStagingFile> next_staging_file(uint64_t size);
    bool take_batch(StagingBatch& batch);
    bool take_element(const ViewportPendingElement& pending, const ViewportEncodedElement& encoded,
                      const std::pair<uint64_t, uint64_t>& position);
    // Waits for the background job, if any, and takes its batch in.
    bool finish_staging_job();

    std::vector<ViewportPendingElement> pending_;
    StagingBatch batch_;
    std::future<void> staging_job_;
    std::vector<std::unique_ptr<ViewportScene>> scratches_;
    std::vector<std::unique_ptr<ViewportTriangulationMemo>> memos_;
    // Point lists of staged elements kept for the reader to fill again (see polygon).
    std::vector<std::vector<IntPoint>> spare_rings_;
    // The layer last added to `layers`.
    std::optional<Layer> last_layer_;
    std::unique_ptr<ViewportStagingFile> spare_file_;
    bool spare_file_failed_ = false;
    uint64_t staging_memory_used_ = 0;
};

// Appends one staged record to an in-memory scene as geometry of scene cell `cell`.
bool append_staged_geometry(ViewportScene& scene, uint64_t cell, uint64_t layer, const StagedGeometry& record);

}  // namespace lumo
