// The scene file of a layout, written front to back from the in-memory tables and the builder's staged
// geometry, which is read back cell by cell one record at a time: a grid pass (bins and entries go to two
// temporary files), the geometry records, then the five stored buffers; implicit rectangles store nothing.

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>

#include "viewport/builder/scene_builder.h"
#include "viewport/scene/scene_summaries.h"
#include "viewport/sidecar/scene_sidecar.h"
#include "viewport/sidecar/sidecar_writer.h"

namespace lumo {

namespace {

constexpr uint64_t NONE = ~uint64_t(0);

bool add(uint64_t& sum, uint64_t value) { return !__builtin_add_overflow(sum, value, &sum); }
bool mul(uint64_t a, uint64_t b, uint64_t& product) { return !__builtin_mul_overflow(a, b, &product); }

uint64_t chunks_of(uint64_t count, uint64_t capacity) { return count / capacity + (count % capacity ? 1 : 0); }

struct GridStaging {
    std::vector<ViewportCellGrid> grids;
    std::unique_ptr<ViewportStagingFile> bins_file;
    std::unique_ptr<ViewportStagingFile> entries_file;
    uint64_t bin_count = 0;
    uint64_t entry_count = 0;
};

bool put_u64(ViewportStagingFile& file, uint64_t value) {
    uint8_t bytes[8];
    store_le64(bytes, value);
    return file.append(bytes, 8);
}

bool build_cell_grids(ViewportSceneBuilder& builder, const ViewportScene& scene, GridStaging& staging) {
    staging.bins_file = ViewportStagingFile::create();
    staging.entries_file = ViewportStagingFile::create();
    if (!staging.bins_file || !staging.entries_file) return false;
    uint64_t ordinal = 0;
    std::vector<uint64_t> bins;
    for (uint64_t i = 0; i < scene.cells.size(); i++) {
        const ViewportBuilderCell& cell = builder.cells[builder.cell_order[i]];
        const uint64_t n = cell.geometry_count;
        ViewportCellGrid grid;
        grid.bin_start = staging.bin_count;
        grid.entry_start = staging.entry_count;
        if (n == 0) {
            staging.grids.push_back(grid);
            continue;
        }
        const IntBox& box = scene.cells[i].bounds;
        const double lo_x = double(box.min.x), hi_x = double(box.max.x);
        const double lo_y = double(box.min.y), hi_y = double(box.max.y);
        viewport_grid_shape(n, std::max(1.0, hi_x - lo_x), std::max(1.0, hi_y - lo_y), grid.columns, grid.rows);
        grid.bin_count = uint64_t(grid.columns) * grid.rows;
        bins.assign(grid.bin_count, NONE);
        uint64_t large = NONE;
        const bool ok = builder.replay_cell(
            cell, [](const ViewportStagedChunk& chunk) { return chunk.records == 0 && chunk.explicit_records == 0; },
            [&](const StagedGeometry& g) {
                const uint32_t c0 = viewport_grid_bin(double(g.bounds.min.x), lo_x, hi_x, grid.columns);
                const uint32_t c1 = viewport_grid_bin(double(g.bounds.max.x), lo_x, hi_x, grid.columns);
                const uint32_t r0 = viewport_grid_bin(double(g.bounds.min.y), lo_y, hi_y, grid.rows);
                const uint32_t r1 = viewport_grid_bin(double(g.bounds.max.y), lo_y, hi_y, grid.rows);
                if (c1 < c0 || r1 < r0) return false;
                if (uint64_t(c1 - c0 + 1) * uint64_t(r1 - r0 + 1) > 4) {
                    if (!put_u64(*staging.entries_file, ordinal) || !put_u64(*staging.entries_file, large)) return false;
                    large = staging.entry_count++;
                } else {
                    for (uint32_t row = r0; row <= r1; row++)
                        for (uint32_t column = c0; column <= c1; column++) {
                            uint64_t& head = bins[uint64_t(row) * grid.columns + column];
                            if (!put_u64(*staging.entries_file, ordinal) || !put_u64(*staging.entries_file, head))
                                return false;
                            head = staging.entry_count++;
                        }
                }
                ordinal++;
                return true;
            });
        if (!ok) return false;
        for (const uint64_t head : bins)
            if (!put_u64(*staging.bins_file, head)) return false;
        staging.bin_count += grid.bin_count;
        grid.entry_count = staging.entry_count - grid.entry_start;
        grid.large_list_head = int64_t(large);
        staging.grids.push_back(grid);
    }
    return staging.bins_file->flush() && staging.entries_file->flush();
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

bool closed_empty(const ViewportStagedChunk& chunk) { return chunk.records == 0 && chunk.explicit_records == 0; }

bool write_geometry_records(ViewportSceneBuilder& builder, uint64_t cell_count, ViewportSidecarWriter& writer,
                            std::vector<ViewportChunkDescriptor>& descriptors) {
    uint64_t counters[6] = {};  // implicit, coordinates, ring ends (= ordinal), mesh, triangles, edges
    ChunkCutter cutter(writer, descriptors, SectionGeometry, 0, 0, 0);
    bool pending_ok = true;
    const auto done = [&](const ViewportStagedChunk& chunk) {
        ViewportStagingFile& file = *builder.staging_set(chunk.repetition)[chunk.file_index];
        if (file.pending_records < chunk.records) {
            pending_ok = false;
            return;
        }
        file.pending_records -= chunk.records;
        if (file.pending_records == 0 && file.explicit_records == 0) file.close();
    };
    for (uint64_t i = 0; i < cell_count; i++) {
        const bool ok = builder.replay_cell(
            builder.cells[builder.cell_order[i]], closed_empty,
            [&](const StagedGeometry& g) {
                const auto found = builder.layer_index.find(g.layer);
                if (found == builder.layer_index.end()) return false;
                cutter.before(counters[2], counters);
                const uint32_t flags = uint32_t(2 * counters[0] + (g.implicit_rectangle ? 1 : 0));
                const bool written =
                    writer.write_u64(i) && writer.write_u64(found->second) && writer.write_u32(g.source_type) &&
                    writer.write_u32(flags) && writer.write_box(g.bounds) && writer.write_u64(counters[1]) &&
                    writer.write_u64(g.implicit_rectangle ? g.rectangle_code : g.coordinate_count) &&
                    writer.write_u64(counters[2]) && writer.write_u64(1) && writer.write_u64(counters[3]) &&
                    writer.write_u64(g.mesh_vertex_count) && writer.write_u64(counters[4]) &&
                    writer.write_u64(g.triangle_count) && writer.write_u64(counters[5]) &&
                    writer.write_u64(g.edge_count) && writer.write_u64(g.source_offset);
                counters[0] += g.implicit_rectangle ? 1 : 0;
                counters[1] += g.coordinate_count;
                counters[2] += 1;
                counters[3] += g.mesh_vertex_count;
                counters[4] += g.triangle_count;
                counters[5] += g.edge_count;
                return written;
            },
            done);
        if (!ok || !pending_ok) return false;
    }
    cutter.end(counters);
    return true;
}

bool write_buffer_section(ViewportSceneBuilder& builder, uint64_t cell_count, unsigned kind,
                          ViewportSidecarWriter& writer, std::vector<ViewportChunkDescriptor>& descriptors) {
    const uint32_t section = SectionCoordinates + kind;
    const uint64_t zero[6] = {};
    ChunkCutter cutter(writer, descriptors, section, 0, 0, 0);
    uint64_t written = 0, virtual_coordinates = 0, mesh_base = 0;
    const auto element = [&]() { cutter.before(written++, zero); };
    const auto implicit = [&]() {
        if (kind == 1) virtual_coordinates += 4;
        if (kind == 3 || kind == 4) mesh_base += 4;
    };
    for (uint64_t i = 0; i < cell_count; i++) {
        const bool ok = builder.replay_cell(
            builder.cells[builder.cell_order[i]],
            [&](const ViewportStagedChunk& chunk) {
                if (chunk.explicit_records != 0) return false;
                for (uint64_t r = 0; r < chunk.records; r++) implicit();
                return true;
            },
            [&](const StagedGeometry& g) {
                if (g.implicit_rectangle) {
                    implicit();
                    return true;
                }
                bool ok_write = true;
                switch (kind) {
                    case 0:
                        for (uint64_t k = 0; k < g.coordinate_count && ok_write; k++) {
                            element();
                            ok_write = writer.write_bytes(g.coordinates + 16 * k, 16);
                        }
                        break;
                    case 1:
                        virtual_coordinates += g.coordinate_count;
                        element();
                        ok_write = writer.write_u64(virtual_coordinates);
                        break;
                    case 2:
                        for (uint64_t k = 0; k < g.mesh_vertex_count && ok_write; k++) {
                            element();
                            ok_write = writer.write_bytes(g.mesh_vertices + 16 * k, 16);
                        }
                        break;
                    case 3:
                        for (uint64_t k = 0; k < g.triangle_count && ok_write; k++) {
                            element();
                            for (unsigned v = 0; v < 3 && ok_write; v++)
                                ok_write = writer.write_u64(mesh_base + load_le64(g.triangles + 24 * k + 8 * v));
                        }
                        mesh_base += g.mesh_vertex_count;
                        break;
                    default:
                        for (uint64_t k = 0; k < g.edge_count && ok_write; k++) {
                            element();
                            for (unsigned v = 0; v < 2 && ok_write; v++)
                                ok_write = writer.write_u64(mesh_base + load_le64(g.edges + 16 * k + 8 * v));
                        }
                        mesh_base += g.mesh_vertex_count;
                }
                return ok_write;
            });
        if (!ok) return false;
    }
    cutter.end(zero);
    return true;
}

bool copy_grid_file_section(ViewportStagingFile& file, ViewportSidecarWriter& writer, uint32_t part,
                            uint64_t element_size, uint64_t element_count, uint64_t byte_base, uint64_t element_base,
                            std::vector<ViewportChunkDescriptor>& descriptors) {
    const uint64_t zero[6] = {};
    uint64_t byte_count;
    if (!mul(element_size, element_count, byte_count) || file.size() != byte_count) return false;
    const uint64_t piece = SIDECAR_CHUNK_BYTES / element_size;
    std::vector<uint8_t> buffer;
    for (uint64_t first = 0; first < element_count; first += piece) {
        const uint64_t count = std::min(piece, element_count - first);
        buffer.resize(std::size_t(count * element_size));
        if (!file.read_at(first * element_size, buffer.data(), buffer.size())) return false;
        ViewportChunkDescriptor descriptor;
        writer.begin_chunk(descriptor, SectionGrid, part, byte_base + element_size * first, element_base + first, zero);
        descriptor.element_count = count;
        if (!writer.write_bytes(buffer.data(), buffer.size())) return false;
        writer.end_chunk(descriptor, element_size, descriptors, zero);
    }
    return true;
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

}  // namespace

bool write_viewport_scene_sidecar(ViewportSceneBuilder& builder, const std::string& path, const ViewportScene& scene,
                                  const ViewportSourceIdentity& identity, const std::string* top_cell,
                                  uint64_t fingerprint) {
    const uint64_t cell_count = scene.cells.size();
    if (builder.cell_order.size() != cell_count || cell_count == 0) return false;
    GridStaging grid;
    if (!build_cell_grids(builder, scene, grid)) return false;
    uint64_t G = 0, N = 0, K = 0, V = 0, T = 0, E = 0, layer_list_length = 0;
    for (const uint64_t b : builder.cell_order) {
        const ViewportBuilderCell& c = builder.cells[b];
        if (!add(G, c.geometry_count) || !add(N, c.implicit_count) || !add(K, c.coordinate_total) ||
            !add(V, c.mesh_vertex_total) || !add(T, c.triangle_total) || !add(E, c.edge_total) ||
            !add(layer_list_length, c.geometry_layers.size()))
            return false;
    }
    if (N > SIDECAR_MAX_IMPLICIT || G < N || K / 4 < N || V / 4 < N || T / 2 < N || E / 4 < N) return false;
    const uint64_t stored[5] = {K - 4 * N, G - N, V - 4 * N, T - 2 * N, E - 4 * N};
    std::vector<uint64_t> levels;
    if (!cell_levels(scene, levels)) return false;

    // Section sizes.
    uint64_t sizes[SIDECAR_SECTION_COUNT] = {};
    const std::string empty;
    const std::string& requested = top_cell ? *top_cell : empty;
    const std::string& top_name = scene.cells[scene.top_cell].name;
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
    uint64_t bins_bytes, entries_bytes;
    if (!mul(G, 144, sizes[4]) || !mul(placement_count, 160, sizes[5]) || !mul(stored[0], 16, sizes[8]) ||
        !mul(stored[1], 8, sizes[9]) || !mul(stored[2], 16, sizes[10]) || !mul(stored[3], 24, sizes[11]) ||
        !mul(stored[4], 16, sizes[12]) || !mul(offset_count, 16, sizes[13]) || !mul(grid.bin_count, 8, bins_bytes) ||
        !mul(grid.entry_count, 16, entries_bytes))
        return false;
    sizes[14] = bins_bytes;
    if (!add(sizes[14], entries_bytes)) return false;
    const uint64_t chunk_count =
        chunks_of(G, 29127) + chunks_of(placement_count, 26214) + chunks_of(stored[0], 262144) +
        chunks_of(stored[1], 524288) + chunks_of(stored[2], 262144) + chunks_of(stored[3], 174762) +
        chunks_of(stored[4], 262144) + chunks_of(offset_count, 262144) + chunks_of(grid.bin_count, 524288) +
        chunks_of(grid.entry_count, 262144);
    uint64_t a, b, c;
    if (!mul(136, cell_count, a) || !mul(8, layer_list_length, b) || !mul(144, chunk_count, c)) return false;
    sizes[15] = SIDECAR_METADATA_HEAD;
    if (!add(sizes[15], a) || !add(sizes[15], b) || !add(sizes[15], c)) return false;
    uint64_t file_size = SIDECAR_TABLE_END;
    for (const uint64_t size : sizes)
        if (!add(file_size, size)) return false;

    // Pending records per staging file; files no scene cell needs are closed now.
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

    ViewportSidecarWriter writer;
    if (!writer.open_temporary(path)) return false;
    std::vector<ViewportChunkDescriptor> descriptors;
    bool ok = writer.write_bytes("LMVS", 4) && writer.write_version() && writer.write_version() &&
              writer.write_u32(0x01020304) && writer.write_u32(SIDECAR_SECTION_COUNT) &&
              writer.write_u64(SIDECAR_HEADER_SIZE) && writer.write_u64(file_size) && writer.write_u64(0);
    writer.hash_header = true;
    uint64_t offset = SIDECAR_TABLE_END;
    for (uint32_t i = 0; i < SIDECAR_SECTION_COUNT && ok; i++) {
        ok = writer.write_u32(i + 1) && writer.write_u32(0) && writer.write_u64(offset) && writer.write_u64(sizes[i]);
        offset += sizes[i];
    }
    // 1 source, 2 root, 3 cells, 4 layers.
    ok = ok && writer.write_string(identity.path) && writer.write_u64(identity.size) &&
         writer.write_u64(identity.modified) && writer.write_u64(top_cell ? 1 : 0) && writer.write_string(requested) &&
         writer.write_string(top_name) && writer.write_u64(fingerprint);
    ok = ok && writer.write_u64(scene.top_cell) && writer.write_u64(scene.instance_count);
    ok = ok && writer.write_u64(cell_count);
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
    // 5 geometry.
    writer.hash_header = false;
    ok = ok && write_geometry_records(builder, cell_count, writer, descriptors);
    // 6 placements.
    {
        ChunkCutter cutter(writer, descriptors, SectionPlacements, 0, 0, 0);
        uint64_t counters[6] = {};
        for (uint64_t k = 0; k < placement_count && ok; k++) {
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
    }
    // 7 labels, 8 ports.
    writer.hash_header = true;
    ok = ok && writer.write_u64(scene.labels.size());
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
    // 9 to 13 stored buffers, 14 placement offsets, 15 grid.
    writer.hash_header = false;
    for (unsigned kind = 0; kind < 5 && ok; kind++)
        ok = write_buffer_section(builder, cell_count, kind, writer, descriptors);
    {
        const uint64_t zero[6] = {};
        ChunkCutter cutter(writer, descriptors, SectionPlacementOffsets, 0, 0, 0);
        for (uint64_t k = 0; k < offset_count && ok; k++) {
            cutter.before(k, zero);
            ok = writer.write_u64(uint64_t(scene.placement_offsets[k].x)) &&
                 writer.write_u64(uint64_t(scene.placement_offsets[k].y));
        }
        cutter.end(zero);
    }
    ok = ok &&
         copy_grid_file_section(*grid.bins_file, writer, 1, 8, grid.bin_count, 0, 0, descriptors) &&
         copy_grid_file_section(*grid.entries_file, writer, 2, 16, grid.entry_count, bins_bytes, grid.bin_count,
                                descriptors);
    ok = ok && descriptors.size() == chunk_count;
    // 16 metadata.
    writer.hash_header = true;
    ok = ok && writer.write_bytes("LMVM", 4) && writer.write_version() && writer.write_version() &&
         writer.write_u32(0) && writer.write_u32(SIDECAR_METADATA_HEAD) && writer.write_u32(SIDECAR_CELL_INDEX_SIZE) &&
         writer.write_u32(SIDECAR_CHUNK_DESCRIPTOR_SIZE);
    for (const uint64_t v : {chunk_count, cell_count, layer_list_length, G, placement_count, K, stored[0], G, stored[1],
                             V, stored[2], T, stored[3], E, stored[4], offset_count, grid.bin_count, grid.entry_count, N})
        ok = ok && writer.write_u64(v);
    std::vector<std::vector<uint64_t>> layer_lists(cell_count);
    uint64_t list_start = 0;
    for (uint64_t i = 0; i < cell_count && ok; i++) {
        const ViewportBuilderCell& cell = builder.cells[builder.cell_order[i]];
        for (const Layer& layer : cell.geometry_layers) {
            const auto found = builder.layer_index.find(layer);
            if (found == builder.layer_index.end()) return false;
            layer_lists[i].push_back(found->second);
        }
        std::sort(layer_lists[i].begin(), layer_lists[i].end());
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
    writer.hash_header = false;
    ok = ok && writer.position() == file_size && writer.patch_u64(32, writer.header_hash);
    if (!ok) return false;
    return writer.publish();
}

}  // namespace lumo
