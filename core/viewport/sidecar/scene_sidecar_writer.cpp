// The scene file of a layout, from the in-memory tables and the builder's staged geometry, which is read back
// once, cell by cell one record at a time: the geometry records, the five stored buffers and the cell grids'
// bins and entries are written at their own offsets as they come (implicit rectangles store nothing), and
// the top cell's records are counted into its direct field. The rest is then written front to back around
// them.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>

#include "base/file_io.h"
#include "base/parallel.h"
#include "viewport/builder/scene_builder.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/mapped_scene.h"
#include "viewport/scene/scene_summaries.h"
#include "viewport/sidecar/scene_sidecar.h"
#include "viewport/sidecar/sidecar_writer.h"

namespace lumo {

namespace {

constexpr uint64_t NONE = ~uint64_t(0);

bool add(uint64_t& sum, uint64_t value) { return !__builtin_add_overflow(sum, value, &sum); }
bool mul(uint64_t a, uint64_t b, uint64_t& product) { return !__builtin_mul_overflow(a, b, &product); }

uint64_t chunks_of(uint64_t count, uint64_t capacity) { return count / capacity + (count % capacity ? 1 : 0); }

// The cell grids: shapes and bin ranges known before the geometry is read, entry ranges after.
struct GridStaging {
    std::vector<ViewportCellGrid> grids;
    uint64_t bin_count = 0;
    uint64_t entry_count = 0;
};

// Grid shape and bins of every cell, from its geometry count and bounds; false when the bins overflow.
bool plan_grids(const ViewportSceneBuilder& builder, const ViewportScene& scene, GridStaging& staging) {
    staging.grids.assign(scene.cells.size(), ViewportCellGrid{});
    for (uint64_t i = 0; i < scene.cells.size(); i++) {
        const uint64_t n = builder.cells[builder.cell_order[i]].geometry_count;
        ViewportCellGrid& grid = staging.grids[i];
        grid.bin_start = staging.bin_count;
        if (n == 0) continue;
        const IntBox& box = scene.cells[i].bounds;
        viewport_grid_shape(n, std::max(1.0, double(box.max.x) - double(box.min.x)),
                            std::max(1.0, double(box.max.y) - double(box.min.y)), grid.columns, grid.rows);
        grid.bin_count = uint64_t(grid.columns) * grid.rows;
        if (!add(staging.bin_count, grid.bin_count)) return false;
    }
    return true;
}

// Chunks of one section cut at a fixed number of elements.
class ChunkCutter {
public:
    ChunkCutter(ViewportSidecarWriter& writer, std::vector<ViewportChunkDescriptor>& descriptors, uint32_t section,
                uint32_t part, uint64_t byte_base, uint64_t element_base)
        : writer_(writer),
          descriptors_(descriptors),
          section_(section),
          part_(part),
          size_(sidecar_element_size(section, part)),
          capacity_(sidecar_chunk_capacity(section, part)),
          byte_base_(byte_base),
          element_base_(element_base) {}

    // Before element number `written` (within the section or part), with the running counters.
    void before(uint64_t written, const uint64_t counters[6]) {
        if (open_ && current_.element_count == capacity_) end(counters);
        if (!open_) {
            writer_.begin_chunk(current_, section_, part_, byte_base_ + size_ * written, element_base_ + written,
                                counters);
            open_ = true;
        }
        current_.element_count++;
    }
    // Like `before` for up to `wanted` elements from number `written` on: how many go into the current chunk.
    uint64_t take(uint64_t written, uint64_t wanted, const uint64_t counters[6]) {
        before(written, counters);
        const uint64_t more = std::min(wanted - 1, capacity_ - current_.element_count);
        current_.element_count += more;
        return 1 + more;
    }
    void end(const uint64_t counters[6]) {
        if (!open_) return;
        writer_.end_chunk(current_, size_, descriptors_, counters);
        open_ = false;
    }

private:
    ViewportSidecarWriter& writer_;
    std::vector<ViewportChunkDescriptor>& descriptors_;
    uint32_t section_, part_;
    uint64_t size_, capacity_, byte_base_, element_base_;
    ViewportChunkDescriptor current_;
    bool open_ = false;
};

// `count` little-endian words from `in` plus `base` to `out`.
void rebase_words(uint8_t* out, const uint8_t* in, uint64_t count, uint64_t base) {
    for (uint64_t k = 0; k < count; k++) {
        const uint64_t value = load_le64(in + 8 * k) + base;
        if constexpr (std::endian::native == std::endian::little)
            std::memcpy(out + 8 * k, &value, 8);
        else
            store_le64(out + 8 * k, value);
    }
}

bool closed_empty(const ViewportStagedChunk& chunk) { return chunk.records == 0 && chunk.explicit_records == 0; }

// The direct field of the top cell, counted from its records as the output pass writes them (handed over in
// blocks) on a helper thread, which then finishes the values and writes them to their own temporary file while
// the rest of the scene file is written. When the helper falls behind, the feeding thread counts its blocks
// itself instead of waiting. The destructor ends the feed and waits for the thread.
class DirectFieldJob {
public:
    static constexpr std::size_t BLOCK = 16384;
    static constexpr std::size_t QUEUED = 8;

    std::shared_ptr<ViewportDirectField> field;
    ViewportSidecarWriter writer;
    std::future<bool> done;
    uint64_t cell = NONE;   // scene cell whose records are counted
    uint64_t records = 0;   // how many it has
    std::size_t queued = QUEUED;  // blocks waiting for the helper at most (0: the feeder counts them all)
    std::function<void(bool helper)> before_block;  // called before each block is counted, when set

    DirectFieldJob() = default;
    DirectFieldJob(const DirectFieldJob&) = delete;
    DirectFieldJob& operator=(const DirectFieldJob&) = delete;
    ~DirectFieldJob() {
        close(false);
        if (done.valid()) done.wait();
    }

    bool feeding() const { return done.valid(); }
    void put(uint64_t layer, const IntBox& bounds) {
        // More records than planned leave the field unwritten (close) and are not counted.
        if (fed_++ >= records) return;
        current_.push_back({layer, bounds});
        if (current_.size() == BLOCK) hand_over();
    }
    // Ends the feed; the field is written only when `complete` and every record came.
    void close(bool complete) {
        if (!done.valid()) return;
        if (complete && !current_.empty()) hand_over();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return;
            closed_ = true;
            complete_ = complete && fed_ == records;
        }
        changed_.notify_all();
    }
    // On the helper thread: counts the blocks as they come, then finishes and writes the field.
    bool run(uint64_t layer_count, unsigned threads, const std::string& path) {
        struct Stopped {
            DirectFieldJob& job;
            ~Stopped() {
                {
                    std::lock_guard<std::mutex> lock(job.mutex_);
                    job.stopped_ = true;
                }
                job.changed_.notify_all();
            }
        } stopped{*this};
        // The field file's pages are brought in while the records are counted.
        std::optional<ViewportPagePrefetch> prefetch;
        if (writer.open_temporary(path)) {
            const uint64_t size = direct_field_file_size(*field);
            prefetch.emplace(writer.descriptor(), size, std::vector<std::pair<uint64_t, uint64_t>>{{0, size}}, 1);
        }
        filler_.emplace(*field, layer_count, threads);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            counting_ready_ = true;
        }
        changed_.notify_all();
        std::vector<DirectFieldRecord> block;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!block.empty()) {
                    block.clear();
                    spare_.push_back(std::move(block));
                    block = {};
                }
                changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
                if (queue_.empty()) {
                    if (!complete_) return false;
                    break;
                }
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            changed_.notify_all();
            count(block, true);
        }
        prefetch.reset();
        filler_->finish(threads);
        return write_direct_field_unpublished(writer, path, 0, *field, threads) && writer.sync_data();
    }

private:
    // Both threads may count at once: the filler's atomic adds; finish() comes after both through `mutex_`.
    void count(const std::vector<DirectFieldRecord>& block, bool helper) {
        if (before_block) before_block(helper);
        filler_->add(block.data(), block.size(), true);
    }
    void hand_over() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stopped_ || counting_ready_ || queue_.size() < queued; });
        if (stopped_) {
            current_.clear();
            return;
        }
        if (queue_.size() >= queued) {
            lock.unlock();
            count(current_, false);
            current_.clear();
            return;
        }
        queue_.push_back(std::move(current_));
        if (!spare_.empty()) {
            current_ = std::move(spare_.back());
            spare_.pop_back();
        } else {
            current_ = {};
        }
        lock.unlock();
        changed_.notify_all();
        current_.reserve(BLOCK);
    }

    std::vector<DirectFieldRecord> current_;
    uint64_t fed_ = 0;
    // Made by the helper before the feeder may count (`counting_ready_`).
    std::optional<DirectFieldFiller> filler_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<DirectFieldRecord>> queue_;
    std::vector<std::vector<DirectFieldRecord>> spare_;
    bool closed_ = false;
    bool complete_ = false;
    bool stopped_ = false;
    bool counting_ready_ = false;  // the filler is made
};

// Outputs of the one read of the staged geometry, each written at its own offset of the file: the geometry
// records, the five stored buffers and the cell grids' bins and entries.
struct StagedOutputs {
    ViewportSidecarWriter records;
    ViewportSidecarWriter buffers[5];
    ViewportSidecarWriter bins;
    ViewportSidecarWriter entries;
    std::vector<ViewportChunkDescriptor> record_chunks;
    std::vector<ViewportChunkDescriptor> buffer_chunks[5];
    std::vector<ViewportChunkDescriptor> bin_chunks;
    std::vector<ViewportChunkDescriptor> entry_chunks;
};

// The grid's bin and entry byte offsets (bins from 0, entries after all bins) are those of the planned grids.
bool write_staged_sections(ViewportSceneBuilder& builder, const ViewportScene& scene, StagedOutputs& out,
                           GridStaging& staging, DirectFieldJob& field) {
    uint64_t counters[6] = {};  // implicit, coordinates, ring ends (= ordinal), mesh, triangles, edges
    const uint64_t zero[6] = {};
    ChunkCutter record_cutter(out.records, out.record_chunks, SectionGeometry, 0, 0, 0);
    std::deque<ChunkCutter> cutters;
    uint64_t written[5] = {};
    for (unsigned kind = 0; kind < 5; kind++)
        cutters.emplace_back(out.buffers[kind], out.buffer_chunks[kind], SectionCoordinates + kind, 0, 0, 0);
    ChunkCutter bin_cutter(out.bins, out.bin_chunks, SectionGrid, 1, 0, 0);
    ChunkCutter entry_cutter(out.entries, out.entry_chunks, SectionGrid, 2, 8 * staging.bin_count, staging.bin_count);
    uint64_t bins_written = 0;
    uint64_t virtual_coordinates = 0, mesh_base = 0;
    bool pending_ok = true;
    const auto done = [&](const ViewportStagedChunk& chunk) {
        ViewportStagingFile& file = *builder.staging_set(chunk.repetition)[chunk.file_index];
        if (file.pending_records < chunk.records) {
            pending_ok = false;
            return;
        }
        file.pending_records -= chunk.records;
        if (file.pending_records == 0) file.close();
    };
    std::vector<uint64_t> bins;
    std::vector<uint8_t> rebased;
    uint8_t entry[16];
    // `count` elements of `size` bytes to `writer`, cut into chunks by `cutter` where they fill (`so_far`
    // elements written before).
    const auto put_cut = [&](ChunkCutter& cutter, ViewportSidecarWriter& writer, uint64_t& so_far,
                             const uint8_t* bytes, uint64_t count, uint64_t size) {
        while (count > 0) {
            const uint64_t n = cutter.take(so_far, count, zero);
            if (!writer.write_bytes(bytes, std::size_t(n * size))) return false;
            so_far += n;
            bytes += n * size;
            count -= n;
        }
        return true;
    };
    // The same into stored buffer `kind`.
    const auto put = [&](unsigned kind, const uint8_t* bytes, uint64_t count, uint64_t size) {
        return put_cut(cutters[kind], out.buffers[kind], written[kind], bytes, count, size);
    };
    for (uint64_t i = 0; i < scene.cells.size(); i++) {
        const ViewportBuilderCell& cell = builder.cells[builder.cell_order[i]];
        const uint64_t n = cell.geometry_count;
        ViewportCellGrid& grid = staging.grids[i];
        grid.entry_start = staging.entry_count;
        if (n == 0) continue;
        const IntBox& box = scene.cells[i].bounds;
        const double lo_x = double(box.min.x), hi_x = double(box.max.x);
        const double lo_y = double(box.min.y), hi_y = double(box.max.y);
        if (grid.bin_start != bins_written) return false;
        bins.assign(grid.bin_count, NONE);
        uint64_t large = NONE;
        const bool counted = field.feeding() && i == field.cell;
        const auto add_entry = [&](uint64_t ordinal, uint64_t& head) {
            store_le64(entry, ordinal);
            store_le64(entry + 8, head);
            entry_cutter.before(staging.entry_count, zero);
            head = staging.entry_count++;
            return out.entries.write_bytes(entry, 16);
        };
        const auto consume = [&](const StagedGeometry& g) {
            // Grid entries.
            const uint64_t ordinal = counters[2];
            const uint32_t c0 = viewport_grid_bin(double(g.bounds.min.x), lo_x, hi_x, grid.columns);
            const uint32_t c1 = viewport_grid_bin(double(g.bounds.max.x), lo_x, hi_x, grid.columns);
            const uint32_t r0 = viewport_grid_bin(double(g.bounds.min.y), lo_y, hi_y, grid.rows);
            const uint32_t r1 = viewport_grid_bin(double(g.bounds.max.y), lo_y, hi_y, grid.rows);
            if (c1 < c0 || r1 < r0) return false;
            if (uint64_t(c1 - c0 + 1) * uint64_t(r1 - r0 + 1) > 4) {
                if (!add_entry(ordinal, large)) return false;
            } else {
                for (uint32_t row = r0; row <= r1; row++)
                    for (uint32_t column = c0; column <= c1; column++)
                        if (!add_entry(ordinal, bins[uint64_t(row) * grid.columns + column])) return false;
            }
            // The geometry record.
            const auto found = builder.layer_index.find(g.layer);
            if (found == builder.layer_index.end()) return false;
            if (counted) field.put(found->second, g.bounds);
            record_cutter.before(counters[2], counters);
            uint8_t record[144];
            store_le64(record, i);
            store_le64(record + 8, found->second);
            store_le32(record + 16, g.source_type);
            store_le32(record + 20, uint32_t(2 * counters[0] + (g.implicit_rectangle ? 1 : 0)));
            const uint64_t fields[] = {uint64_t(g.bounds.min.x), uint64_t(g.bounds.min.y), uint64_t(g.bounds.max.x),
                                       uint64_t(g.bounds.max.y), counters[1],
                                       g.implicit_rectangle ? g.rectangle_code : g.coordinate_count, counters[2], 1,
                                       counters[3], g.mesh_vertex_count, counters[4], g.triangle_count, counters[5],
                                       g.edge_count, g.source_offset};
            for (std::size_t k = 0; k < 15; k++) store_le64(record + 24 + 8 * k, fields[k]);
            counters[0] += g.implicit_rectangle ? 1 : 0;
            counters[1] += g.coordinate_count;
            counters[2] += 1;
            counters[3] += g.mesh_vertex_count;
            counters[4] += g.triangle_count;
            counters[5] += g.edge_count;
            if (!out.records.write_bytes(record, sizeof(record))) return false;
            // Stored buffers; implicit rectangles store nothing but move the running numbers on.
            if (g.implicit_rectangle) {
                virtual_coordinates += 4;
                mesh_base += 4;
                return true;
            }
            virtual_coordinates += g.coordinate_count;
            uint8_t ring_end[8];
            store_le64(ring_end, virtual_coordinates);
            if (!put(0, g.coordinates, g.coordinate_count, 16) || !put(1, ring_end, 1, 8) ||
                !put(2, g.mesh_vertices, g.mesh_vertex_count, 16))
                return false;
            // Triangle and edge corners become numbers in the whole mesh.
            rebased.resize(std::size_t(24 * g.triangle_count + 16 * g.edge_count));
            rebase_words(rebased.data(), g.triangles, 3 * g.triangle_count, mesh_base);
            uint8_t* edges = rebased.data() + 24 * g.triangle_count;
            rebase_words(edges, g.edges, 2 * g.edge_count, mesh_base);
            mesh_base += g.mesh_vertex_count;
            return put(3, rebased.data(), g.triangle_count, 24) && put(4, edges, g.edge_count, 16);
        };
        if (!builder.replay_cell(cell, closed_empty, consume, done) || !pending_ok) return false;
        if (counted) field.close(true);
        rebased.resize(std::size_t(8 * grid.bin_count));
        for (uint64_t k = 0; k < grid.bin_count; k++) store_le64(rebased.data() + 8 * k, bins[k]);
        if (!put_cut(bin_cutter, out.bins, bins_written, rebased.data(), grid.bin_count, 8)) return false;
        grid.entry_count = staging.entry_count - grid.entry_start;
        grid.large_list_head = int64_t(large);
    }
    if (bins_written != staging.bin_count) return false;
    record_cutter.end(counters);
    for (unsigned kind = 0; kind < 5; kind++) cutters[kind].end(zero);
    bin_cutter.end(zero);
    entry_cutter.end(zero);
    bool ok = out.records.flush() && out.bins.flush() && out.entries.flush();
    for (ViewportSidecarWriter& buffer : out.buffers) ok = ok && buffer.flush();
    return ok;
}

// Levels by repeated removal of unplaced cells; false for a cycle.
bool cell_levels(const ViewportScene& scene, std::vector<uint64_t>& levels) {
    const uint64_t n = scene.cells.size();
    std::vector<uint64_t> parents(n, 0);
    for (const ViewportPlacement& p : scene.placements) {
        if (p.child_cell >= n || p.parent_cell >= n) return false;
        parents[p.child_cell]++;
    }
    levels.assign(n, 0);
    std::deque<uint64_t> queue;
    for (uint64_t c = 0; c < n; c++)
        if (parents[c] == 0) queue.push_back(c);
    uint64_t taken = 0;
    while (!queue.empty()) {
        const uint64_t c = queue.front();
        queue.pop_front();
        taken++;
        const ViewportRange& range = scene.cells[c].placement_range;
        for (uint64_t k = range.start; k < range.start + range.count && k < scene.placements.size(); k++) {
            const uint64_t child = scene.placements[k].child_cell;
            levels[child] = std::max(levels[child], levels[c] + 1);
            if (--parents[child] == 0) queue.push_back(child);
        }
    }
    return taken == n;
}

// Plans the field as it will be planned for the opened file (from the per-cell tables that go into the
// metadata), then starts the job, which waits for the records; nothing when the top cell gets no field.
void start_direct_field(DirectFieldJob& job, const ViewportSceneBuilder& builder, const ViewportScene& scene,
                        const std::vector<std::vector<uint64_t>>& layer_lists, const std::string& path) {
    const uint64_t t = scene.top_cell;
    if (t >= scene.cells.size() || t >= layer_lists.size()) return;
    const ViewportBuilderCell& cell = builder.cells[builder.cell_order[t]];
    ViewportScene planner;
    planner.top_cell = t;
    planner.cells.resize(t + 1);
    planner.cells[t].geometry_range = scene.cells[t].geometry_range;
    planner.cells[t].placement_range = scene.cells[t].placement_range;
    planner.cell_triangle_counts.assign(t + 1, 0);
    planner.cell_triangle_counts[t] = cell.triangle_total;
    planner.cell_edge_counts.assign(t + 1, 0);
    planner.cell_edge_counts[t] = cell.edge_total;
    planner.cell_own_bounds.assign(t + 1, IntBox{});
    planner.cell_own_bounds[t] = cell.geometry_bounds;
    planner.cell_own_bounds_valid.assign(t + 1, 0);
    planner.cell_own_bounds_valid[t] = uint8_t(cell.geometry_bounds_valid);
    planner.cell_layer_lists.assign(t + 1, {});
    planner.cell_layer_lists[t] = layer_lists[t];
    auto field = make_direct_field();
    if (!planner.plan_direct_field(*field)) return;
    job.field = std::move(field);
    job.writer.write_behind = true;
    job.cell = t;
    job.records = scene.cells[t].geometry_range.count;
    if (builder.context.threads == 1) job.queued = 0;
    job.before_block = builder.direct_field_before_block;
    const uint64_t layer_count = scene.layers.size();
    const unsigned threads = builder.context.threads;
    job.done = std::async(std::launch::async, [&job, layer_count, threads, path] {
        try {
            return job.run(layer_count, threads, path);
        } catch (...) {
            return false;
        }
    });
}

// What the staged geometry of the scene's cells adds up to: records (G), implicit rectangles among them (N),
// coordinates (K), mesh vertices (V), triangles (T), edges (E) and layer list entries; and the elements of the
// five stored buffers (coordinates, ring ends, mesh vertices, triangles, edges), in which implicit rectangles
// store nothing.
struct StagedTotals {
    uint64_t G = 0, N = 0, K = 0, V = 0, T = 0, E = 0, layer_list_length = 0;
    uint64_t stored[5] = {};
};

bool staged_totals(const ViewportSceneBuilder& builder, StagedTotals& t) {
    for (const uint64_t b : builder.cell_order) {
        const ViewportBuilderCell& c = builder.cells[b];
        if (!add(t.G, c.geometry_count) || !add(t.N, c.implicit_count) || !add(t.K, c.coordinate_total) ||
            !add(t.V, c.mesh_vertex_total) || !add(t.T, c.triangle_total) || !add(t.E, c.edge_total) ||
            !add(t.layer_list_length, c.geometry_layers.size()))
            return false;
    }
    const uint64_t N = t.N;
    if (N > SIDECAR_MAX_IMPLICIT || t.G < N || t.K / 4 < N || t.V / 4 < N || t.T / 2 < N || t.E / 4 < N) return false;
    const uint64_t stored[5] = {t.K - 4 * N, t.G - N, t.V - 4 * N, t.T - 2 * N, t.E - 4 * N};
    std::copy(stored, stored + 5, t.stored);
    return true;
}

// Layer indices of each cell's own geometry, ascending.
bool own_layer_lists(const ViewportSceneBuilder& builder, uint64_t cell_count,
                     std::vector<std::vector<uint64_t>>& layer_lists) {
    layer_lists.assign(cell_count, {});
    for (uint64_t i = 0; i < cell_count; i++) {
        for (const Layer& layer : builder.cells[builder.cell_order[i]].geometry_layers) {
            const auto found = builder.layer_index.find(layer);
            if (found == builder.layer_index.end()) return false;
            layer_lists[i].push_back(found->second);
        }
        std::sort(layer_lists[i].begin(), layer_lists[i].end());
    }
    return true;
}

using SectionSizes = uint64_t[SIDECAR_SECTION_COUNT];

// The sizes of sections 1 to 14 and the offsets of sections 1 to 15, known before the staged geometry is read.
bool plan_leading_sections(const ViewportScene& scene, const ViewportSourceIdentity& identity,
                           const std::string& requested, const std::string& top_name, const StagedTotals& t,
                           SectionSizes& sizes, SectionSizes& offsets) {
    sizes[0] = 32;
    if (!add_string_size(sizes[0], identity.path) || !add_string_size(sizes[0], requested) ||
        !add_string_size(sizes[0], top_name))
        return false;
    sizes[1] = 16;
    sizes[2] = 8;
    for (const ViewportCell& cell : scene.cells)
        if (!add_string_size(sizes[2], cell.name) || !add(sizes[2], 144)) return false;
    sizes[3] = 8;
    for (const ViewportLayer& layer : scene.layers)
        if (!add_string_size(sizes[3], layer.name) || !add_string_size(sizes[3], layer.description) ||
            !add(sizes[3], 16))
            return false;
    sizes[6] = 8;
    for (const ViewportLabel& label : scene.labels)
        if (!add_string_size(sizes[6], label.text) || !add(sizes[6], 64)) return false;
    sizes[7] = 8;
    for (const ViewportPort& port : scene.ports)
        if (!add_string_size(sizes[7], port.name) || !add(sizes[7], 80)) return false;
    const uint64_t placement_count = scene.placements.size(), offset_count = scene.placement_offsets.size();
    if (!mul(t.G, 144, sizes[4]) || !mul(placement_count, 160, sizes[5]) || !mul(t.stored[0], 16, sizes[8]) ||
        !mul(t.stored[1], 8, sizes[9]) || !mul(t.stored[2], 16, sizes[10]) || !mul(t.stored[3], 24, sizes[11]) ||
        !mul(t.stored[4], 16, sizes[12]) || !mul(offset_count, 16, sizes[13]))
        return false;
    uint64_t offset = SIDECAR_TABLE_END;
    for (uint32_t i = 0; i < 14; i++) {
        offsets[i] = offset;
        if (!add(offset, sizes[i])) return false;
    }
    offsets[14] = offset;
    return true;
}

// Counts the records each staging file still has to give; files no scene cell needs are closed now.
bool count_pending_records(ViewportSceneBuilder& builder) {
    for (uint8_t set : {uint8_t(0), uint8_t(1)})
        for (auto& file : builder.staging_set(set)) file->pending_records = file->explicit_records = 0;
    for (const uint64_t b_index : builder.cell_order)
        for (const ViewportStagedChunk& chunk : builder.cells[b_index].staged_chunks) {
            auto& files = builder.staging_set(chunk.repetition);
            if (chunk.file_index >= files.size()) return false;
            files[chunk.file_index]->pending_records += chunk.records;
            files[chunk.file_index]->explicit_records += chunk.explicit_records;
        }
    for (uint8_t set : {uint8_t(0), uint8_t(1)})
        for (auto& file : builder.staging_set(set))
            if (file->pending_records == 0) file->close();
    return true;
}

// The sizes of the grid and metadata sections once the grid's entries are counted, the number of chunks and
// the file size.
bool plan_trailing_sections(const ViewportScene& scene, const StagedTotals& t, const GridStaging& grid,
                            uint64_t bins_bytes, SectionSizes& sizes, uint64_t& chunk_count, uint64_t& file_size) {
    uint64_t entries_bytes;
    if (!mul(grid.entry_count, 16, entries_bytes)) return false;
    sizes[14] = bins_bytes;
    if (!add(sizes[14], entries_bytes)) return false;
    chunk_count = chunks_of(t.G, 29127) + chunks_of(scene.placements.size(), 26214) +
                  chunks_of(t.stored[0], 262144) + chunks_of(t.stored[1], 524288) + chunks_of(t.stored[2], 262144) +
                  chunks_of(t.stored[3], 174762) + chunks_of(t.stored[4], 262144) +
                  chunks_of(scene.placement_offsets.size(), 262144) + chunks_of(grid.bin_count, 524288) +
                  chunks_of(grid.entry_count, 262144);
    uint64_t a, b, c;
    if (!mul(136, scene.cells.size(), a) || !mul(8, t.layer_list_length, b) || !mul(144, chunk_count, c)) return false;
    sizes[15] = SIDECAR_METADATA_HEAD;
    if (!add(sizes[15], a) || !add(sizes[15], b) || !add(sizes[15], c)) return false;
    file_size = SIDECAR_TABLE_END;
    for (const uint64_t size : sizes)
        if (!add(file_size, size)) return false;
    return true;
}

bool write_file_header(ViewportSidecarWriter& writer, uint64_t file_size) {
    return writer.write_bytes("LMVS", 4) && writer.write_version() && writer.write_version() &&
           writer.write_u32(0x01020304) && writer.write_u32(SIDECAR_SECTION_COUNT) &&
           writer.write_u64(SIDECAR_HEADER_SIZE) && writer.write_u64(file_size) && writer.write_u64(0);
}

bool write_section_table(ViewportSidecarWriter& writer, const SectionSizes& sizes) {
    bool ok = true;
    uint64_t position = SIDECAR_TABLE_END;
    for (uint32_t i = 0; i < SIDECAR_SECTION_COUNT && ok; i++) {
        ok = writer.write_u32(i + 1) && writer.write_u32(0) && writer.write_u64(position) &&
             writer.write_u64(sizes[i]);
        position += sizes[i];
    }
    return ok;
}

// Sections 1 (source), 2 (root), 3 (cells) and 4 (layers).
bool write_leading_sections(ViewportSidecarWriter& writer, const ViewportScene& scene,
                            const ViewportSourceIdentity& identity, const std::string* top_cell,
                            const std::string& requested, const std::string& top_name, uint64_t fingerprint) {
    bool ok = writer.write_string(identity.path) && writer.write_u64(identity.size) &&
              writer.write_u64(identity.modified) && writer.write_u64(top_cell ? 1 : 0) &&
              writer.write_string(requested) && writer.write_string(top_name) && writer.write_u64(fingerprint);
    ok = ok && writer.write_u64(scene.top_cell) && writer.write_u64(scene.instance_count);
    ok = ok && writer.write_u64(scene.cells.size());
    for (const ViewportCell& cell : scene.cells) {
        if (!ok) break;
        ok = writer.write_string(cell.name) && writer.write_box(cell.bounds) && writer.write_u64(cell.bounds_valid) &&
             writer.write_u64(uint64_t(cell.geometry_slot));
        for (const ViewportRange& range : {cell.geometry_range, cell.placement_range, cell.label_range,
                                           cell.port_range, cell.connection_range})
            ok = ok && writer.write_u64(range.start) && writer.write_u64(range.count);
        ok = ok && writer.write_u64(cell.effective_geometry_count) && writer.write_u64(cell.effective_instance_count);
    }
    ok = ok && writer.write_u64(scene.layers.size());
    for (const ViewportLayer& layer : scene.layers)
        ok = ok && writer.write_u32(layer.layer.layer) && writer.write_u32(layer.layer.datatype) &&
             writer.write_string(layer.name) && writer.write_string(layer.description) &&
             writer.write_bytes(layer.color.data(), 4) && writer.write_u32(layer.pattern);
    return ok;
}

// Section 6, cut into chunks.
bool write_placement_section(ViewportSidecarWriter& writer, const ViewportScene& scene,
                             std::vector<ViewportChunkDescriptor>& descriptors) {
    bool ok = true;
    ChunkCutter cutter(writer, descriptors, SectionPlacements, 0, 0, 0);
    uint64_t counters[6] = {};
    for (uint64_t k = 0; k < scene.placements.size() && ok; k++) {
        const ViewportPlacement& p = scene.placements[k];
        cutter.before(k, counters);
        ok = writer.write_u64(p.parent_cell) && writer.write_u64(p.child_cell) &&
             writer.write_u64(uint64_t(p.origin.x)) && writer.write_u64(uint64_t(p.origin.y)) &&
             writer.write_u64(std::bit_cast<uint64_t>(p.rotation)) &&
             writer.write_u64(std::bit_cast<uint64_t>(p.scaling)) && writer.write_u64(p.x_reflection) &&
             writer.write_u32(p.columns) && writer.write_u32(p.rows) && writer.write_u64(uint64_t(p.spacing.x)) &&
             writer.write_u64(uint64_t(p.spacing.y)) && writer.write_u32(p.explicit_offsets) && writer.write_u32(0);
        for (const double v : {p.grid_origin.x, p.grid_origin.y, p.column_step.x, p.column_step.y, p.row_step.x,
                               p.row_step.y})
            ok = ok && writer.write_u64(std::bit_cast<uint64_t>(v));
        ok = ok && writer.write_u64(p.offset_range.start) && writer.write_u64(p.offset_range.count) &&
             writer.write_u64(p.source_offset);
        counters[0] += p.offset_range.count;
    }
    cutter.end(counters);
    return ok;
}

// Sections 7 (labels) and 8 (ports).
bool write_label_and_port_sections(ViewportSidecarWriter& writer, const ViewportScene& scene) {
    bool ok = writer.write_u64(scene.labels.size());
    for (const ViewportLabel& label : scene.labels)
        ok = ok && writer.write_u64(label.cell) && writer.write_u64(label.layer) && writer.write_string(label.text) &&
             writer.write_u64(uint64_t(label.origin.x)) && writer.write_u64(uint64_t(label.origin.y)) &&
             writer.write_u64(std::bit_cast<uint64_t>(label.rotation)) &&
             writer.write_u64(std::bit_cast<uint64_t>(label.scaling)) && writer.write_u32(label.anchor) &&
             writer.write_u32(label.x_reflection) && writer.write_u64(label.source_offset);
    ok = ok && writer.write_u64(scene.ports.size());
    for (const ViewportPort& port : scene.ports) {
        ok = ok && writer.write_u64(port.cell) && writer.write_string(port.name) &&
             writer.write_u32(uint32_t(port.kind)) &&
             writer.write_u32(uint32_t(port.electrical) | uint32_t(port.extended) << 1 | uint32_t(port.inverted) << 2);
        for (const int64_t v : port.center) ok = ok && writer.write_u64(uint64_t(v));
        for (const double v : port.input_vector) ok = ok && writer.write_u64(std::bit_cast<uint64_t>(v));
        ok = ok && writer.write_u64(uint64_t(port.bend_radius)) && writer.write_u64(uint64_t(port.width));
    }
    return ok;
}

// Section 14, cut into chunks.
bool write_placement_offset_section(ViewportSidecarWriter& writer, const ViewportScene& scene,
                                    std::vector<ViewportChunkDescriptor>& descriptors) {
    bool ok = true;
    const uint64_t zero[6] = {};
    ChunkCutter cutter(writer, descriptors, SectionPlacementOffsets, 0, 0, 0);
    for (uint64_t k = 0; k < scene.placement_offsets.size() && ok; k++) {
        cutter.before(k, zero);
        ok = writer.write_u64(uint64_t(scene.placement_offsets[k].x)) &&
             writer.write_u64(uint64_t(scene.placement_offsets[k].y));
    }
    cutter.end(zero);
    return ok;
}

// Section 16: the counts, a record per cell, the cells' layer lists and the chunk descriptors.
bool write_metadata_section(ViewportSidecarWriter& writer, const ViewportSceneBuilder& builder,
                            const ViewportScene& scene, const StagedTotals& t, const GridStaging& grid,
                            uint64_t chunk_count, const std::vector<uint64_t>& levels,
                            const std::vector<std::vector<uint64_t>>& layer_lists,
                            const std::vector<ViewportChunkDescriptor>& descriptors) {
    const uint64_t cell_count = scene.cells.size();
    bool ok = writer.write_bytes("LMVM", 4) && writer.write_version() && writer.write_version() &&
              writer.write_u32(0) && writer.write_u32(SIDECAR_METADATA_HEAD) &&
              writer.write_u32(SIDECAR_CELL_INDEX_SIZE) && writer.write_u32(SIDECAR_CHUNK_DESCRIPTOR_SIZE);
    for (const uint64_t v : {chunk_count, cell_count, t.layer_list_length, t.G, uint64_t(scene.placements.size()),
                             t.K, t.stored[0], t.G, t.stored[1], t.V, t.stored[2], t.T, t.stored[3], t.E,
                             t.stored[4], uint64_t(scene.placement_offsets.size()), grid.bin_count, grid.entry_count,
                             t.N})
        ok = ok && writer.write_u64(v);
    uint64_t list_start = 0;
    for (uint64_t i = 0; i < cell_count && ok; i++) {
        const ViewportBuilderCell& cell = builder.cells[builder.cell_order[i]];
        const ViewportCellGrid& g = grid.grids[i];
        ok = writer.write_box(cell.geometry_bounds) && writer.write_u32(cell.geometry_bounds_valid) &&
             writer.write_u32(0) && writer.write_u64(levels[i]) && writer.write_u64(cell.triangle_total) &&
             writer.write_u64(cell.edge_total) && writer.write_u64(cell.layer_runs) && writer.write_u64(list_start) &&
             writer.write_u64(layer_lists[i].size()) && writer.write_u32(g.columns) && writer.write_u32(g.rows) &&
             writer.write_u64(g.bin_start) && writer.write_u64(g.bin_count) && writer.write_u64(g.entry_start) &&
             writer.write_u64(g.entry_count) && writer.write_u64(uint64_t(g.large_list_head));
        list_start += layer_lists[i].size();
    }
    for (const auto& list : layer_lists)
        for (const uint64_t layer : list) ok = ok && writer.write_u64(layer);
    for (const ViewportChunkDescriptor& d : descriptors) {
        ok = ok && writer.write_u32(d.section) && writer.write_u32(d.part) && writer.write_u64(d.byte_offset) &&
             writer.write_u64(d.byte_size) && writer.write_u64(d.first_element) && writer.write_u64(d.element_count);
        for (const uint64_t v : d.start) ok = ok && writer.write_u64(v);
        for (const uint64_t v : d.end) ok = ok && writer.write_u64(v);
        ok = ok && writer.write_u64(d.checksum);
    }
    return ok;
}

}  // namespace

// The staged pass writes sections 5, 9 to 13 and 15 at their offsets (with helper threads for a large file);
// the rest is then written front to back around them, and the file published before its field file.
bool write_viewport_scene_sidecar(ViewportSceneBuilder& builder, const std::string& path, const ViewportScene& scene,
                                  const ViewportSourceIdentity& identity, const std::string* top_cell,
                                  uint64_t fingerprint, const std::string* field_path) {
    const uint64_t cell_count = scene.cells.size();
    if (builder.cell_order.size() != cell_count || cell_count == 0) return false;
    StagedTotals totals;
    if (!staged_totals(builder, totals)) return false;
    std::vector<uint64_t> levels;
    if (!cell_levels(scene, levels)) return false;
    std::vector<std::vector<uint64_t>> layer_lists;
    if (!own_layer_lists(builder, cell_count, layer_lists)) return false;
    SectionSizes sizes = {}, offsets = {};
    const std::string empty;
    const std::string& requested = top_cell ? *top_cell : empty;
    const std::string& top_name = scene.cells[scene.top_cell].name;
    if (!plan_leading_sections(scene, identity, requested, top_name, totals, sizes, offsets) ||
        !count_pending_records(builder))
        return false;

    ViewportSidecarWriter writer;
    if (!writer.open_temporary(path)) return false;
    GridStaging grid;
    uint64_t bins_bytes;
    if (!plan_grids(builder, scene, grid) || !mul(grid.bin_count, 8, bins_bytes) ||
        offsets[14] > std::numeric_limits<uint64_t>::max() - bins_bytes)
        return false;
    // Every geometry record has at least one grid entry: the file reaches the end of that many.
    uint64_t entries_floor, prefetch_size = offsets[14] + bins_bytes;
    const bool sized = mul(totals.G, 16, entries_floor) && add(prefetch_size, entries_floor);
    // Without helpers the chunks are hashed as they are written.
    const bool helpers = !sized || prefetch_size >= builder.sidecar_helper_size;
    // Chunk checksums are taken from the file by helper threads as the chunks are flushed (declared after
    // the writer: stopped before the file is closed); each takes the chunks waiting, up to four, in step.
    const unsigned cores = builder.context.threads ? builder.context.threads : available_cores();
    std::optional<ViewportChunkHasher> hasher;
    // The pass's outputs are copied into the file by a helper thread while the pass goes on (declared after
    // the hasher, which it feeds: stopped first).
    std::optional<ViewportWriteQueue> queue;
    if (helpers) {
        hasher.emplace(writer.descriptor(), std::clamp(cores, 2u, 3u) - 1);
        queue.emplace(writer.descriptor(), 16);
        writer.defer_chunk_hashes = true;
        writer.hasher = &*hasher;
    }
    // A small file goes out in one write.
    if (!helpers && !writer.gather()) return false;
    std::optional<ViewportPagePrefetch> prefetch;
    if (sized && helpers) {
        std::vector<std::pair<uint64_t, uint64_t>> ranges = {{offsets[4], sizes[4]},
                                                             {offsets[14], prefetch_size - offsets[14]}};
        for (unsigned kind = 0; kind < 5; kind++) ranges.push_back({offsets[8 + kind], sizes[8 + kind]});
        prefetch.emplace(writer.descriptor(), prefetch_size, ranges, std::clamp(cores, 2u, 5u) - 1);
    }
    DirectFieldJob field_job;
    if (field_path) start_direct_field(field_job, builder, scene, layer_lists, *field_path);
    StagedOutputs staged;
    bool shared = staged.records.share_file(writer, offsets[4]) && staged.bins.share_file(writer, offsets[14]) &&
                  staged.entries.share_file(writer, offsets[14] + bins_bytes);
    for (unsigned kind = 0; kind < 5; kind++)
        shared = shared && staged.buffers[kind].share_file(writer, offsets[8 + kind]);
    if (helpers)
        for (ViewportSidecarWriter* out : {&staged.records, &staged.bins, &staged.entries, &staged.buffers[0],
                                           &staged.buffers[1], &staged.buffers[2], &staged.buffers[3],
                                           &staged.buffers[4]}) {
            out->defer_chunk_hashes = true;
            out->hasher = &*hasher;
            out->queue = &*queue;
        }
    const bool passed =
        shared && write_staged_sections(builder, scene, staged, grid, field_job) && (!queue || queue->drain());
    prefetch.reset();
    if (!passed) return false;
    field_job.close(false);  // no-op when the top cell's records all came
    uint64_t chunk_count, file_size;
    if (!plan_trailing_sections(scene, totals, grid, bins_bytes, sizes, chunk_count, file_size)) return false;

    std::vector<ViewportChunkDescriptor> descriptors = std::move(staged.record_chunks);
    bool ok = write_file_header(writer, file_size);
    writer.hash_header = true;
    ok = ok && write_section_table(writer, sizes) &&
         write_leading_sections(writer, scene, identity, top_cell, requested, top_name, fingerprint);
    // 5 geometry, written with the stored buffers.
    writer.hash_header = false;
    ok = ok && writer.position() == offsets[4] && writer.skip_to(offsets[5]);
    ok = ok && write_placement_section(writer, scene, descriptors);
    writer.hash_header = true;
    ok = ok && write_label_and_port_sections(writer, scene);
    // 9 to 13 stored buffers (written), 14 placement offsets, 15 grid (written).
    writer.hash_header = false;
    ok = ok && writer.position() == offsets[8] && writer.skip_to(offsets[13]);
    for (const auto& chunks : staged.buffer_chunks) descriptors.insert(descriptors.end(), chunks.begin(), chunks.end());
    ok = ok && write_placement_offset_section(writer, scene, descriptors);
    descriptors.insert(descriptors.end(), staged.bin_chunks.begin(), staged.bin_chunks.end());
    descriptors.insert(descriptors.end(), staged.entry_chunks.begin(), staged.entry_chunks.end());
    ok = ok && writer.position() == offsets[14] && writer.skip_to(offsets[14] + sizes[14]);
    ok = ok && descriptors.size() == chunk_count &&
         writer.hash_chunks_from_file(descriptors, offsets, helpers ? builder.context.threads : 1);
    writer.hash_header = true;
    ok = ok && write_metadata_section(writer, builder, scene, totals, grid, chunk_count, levels, layer_lists,
                                      descriptors);
    writer.hash_header = false;
    ok = ok && writer.position() == file_size && writer.patch_u64(32, writer.header_hash);
    if (!ok) return false;
    // Publish order: the scene file (written, synced, renamed, its directory synced) before its field file,
    // which names the scene file by its header checksum.
    const bool field =
        field_job.done.valid() && field_job.done.get() && field_job.writer.patch_u64(24, writer.header_hash);
    if (!writer.publish()) return false;
    if (field) field_job.writer.publish();
    return true;
}

}  // namespace lumo
