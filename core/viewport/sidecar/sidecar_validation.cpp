// First-use checks of the bulk chunks of a mapped scene file: the chunk's checksum, then the consistency
// of its records with the eagerly loaded tables. One thread checks a chunk; others wait for its result.

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "base/parallel.h"
#include "viewport/scene/mapped_scene.h"
#include "viewport/sidecar/sidecar_mapping.h"

namespace lumo {

namespace {

// Checks the chunks of a mapped scene on first use and keeps the result. validate_sidecar_element
// finds the chunk of one element, check_sidecar_elements those of a span, and both go through
// check_chunk_once, whose atomic state lets one thread run check_chunk while others wait. That
// compares the checksum, then hands the chunk to the check of its section. Ring ends, triangles
// and edges are tied to their geometry record by next_owner, which turns stored positions into
// virtual ones: implicit rectangles take up virtual numbers but no storage. One failed chunk fails
// the whole scene.
constexpr uint64_t IMPLICIT_WIDTH[5] = {4, 1, 4, 2, 4};
constexpr uint64_t NONE = ~uint64_t(0);

// Compares against total - start, as start + count could overflow. Start 8 and count 5 in a total
// of 10 fail because 5 > 2.
bool range_within(uint64_t start, uint64_t count, uint64_t total) { return start <= total && count <= total - start; }

// Whether record `r` (not an implicit rectangle) stores element `j` of a buffer kind; gives the record and
// the element's virtual index. Chunk checks try the record after the last owner first, so that walking a
// chunk costs one record per owner instead of a search per element.
bool owner_is(const ViewportScene& scene, unsigned kind, uint64_t r, uint64_t j, ViewportGeometry& owner,
              uint64_t& virtual_index, uint64_t& implicit_before) {
    const ViewportMappedTables& m = scene.mapped;
    if (r >= m.geometry_count) return false;
    const ViewportGeometry g = scene.geometry(r);
    if (!scene.is_valid() || g.implicit_rectangle) return false;
    // The flags word at byte 20 holds twice the number of implicit rectangles before this record,
    // plus 1 if it is one itself; the shift leaves the number. check_geometry_chunk holds the
    // records to this.
    const uint64_t n = load_le32(m.geometry + r * MAPPED_GEOMETRY_RECORD_SIZE + 20) >> 1;
    const uint64_t k = IMPLICIT_WIDTH[kind];
    const ViewportRange& range = kind == 0   ? g.coordinate_range
                                 : kind == 1 ? g.ring_range
                                 : kind == 2 ? g.mesh_vertex_range
                                 : kind == 3 ? g.triangle_range
                                             : g.edge_range;
    // Each earlier implicit rectangle used up k virtual numbers, so the stored start is
    // range.start - k * n. With k = 4, n = 3, start 20 and count 5, the record stores elements 8
    // to 12, and j = 10 becomes virtual index 22. The first test keeps the subtraction from
    // wrapping.
    if (range.start < k * n || j < range.start - k * n || j - (range.start - k * n) >= range.count) return false;
    owner = g;
    virtual_index = k * n + j;
    implicit_before = n;
    return true;
}

// The owner of stored element `j` of a buffer kind: the record, its flags' implicit count and the
// element's virtual index; false (the scene failed) when there is none.
bool stored_owner(const ViewportScene& scene, unsigned kind, uint64_t j, ViewportGeometry& owner, uint64_t& virtual_index,
                  uint64_t& record, uint64_t& implicit_before) {
    const ViewportMappedTables& m = scene.mapped;
    const uint64_t stored_totals[5] = {m.coordinate_stored, m.ring_end_stored, m.mesh_vertex_stored, m.triangle_stored,
                                       m.edge_stored};
    const uint64_t k = IMPLICIT_WIDTH[kind];
    // Binary search over records lo to hi - 1; it relies on stored starts that do not fall from
    // one record to the next.
    uint64_t lo = 0, hi = m.geometry_count;
    while (lo < hi) {
        const uint64_t r = lo + (hi - lo) / 2;
        const ViewportGeometry g = scene.geometry(r);
        if (!scene.is_valid()) return false;
        const uint64_t n = load_le32(m.geometry + r * MAPPED_GEOMETRY_RECORD_SIZE + 20) >> 1;
        const ViewportRange& range = kind == 0   ? g.coordinate_range
                                     : kind == 1 ? g.ring_range
                                     : kind == 2 ? g.mesh_vertex_range
                                     : kind == 3 ? g.triangle_range
                                                 : g.edge_range;
        if (range.start < k * n) return scene.fail();
        const uint64_t stored_start = range.start - k * n;
        // An implicit rectangle stores nothing and cannot be the owner, but its stored start still
        // tells the side: elements from there on belong to later records.
        if (g.implicit_rectangle) {
            if (j < stored_start)
                hi = r;
            else
                lo = r + 1;
            continue;
        }
        if (!range_within(stored_start, range.count, stored_totals[kind])) return scene.fail();
        if (j < stored_start) {
            hi = r;
        } else if (j - stored_start < range.count) {
            owner = g;
            virtual_index = k * n + j;
            record = r;
            implicit_before = n;
            return true;
        } else {
            lo = r + 1;
        }
    }
    return scene.fail();
}

bool check_geometry_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk) {
    const ViewportMappedTables& m = scene.mapped;
    const ViewportChunkDescriptor& d = chunk.descriptor;
    // The counters start from the descriptor, so a chunk's records are checked without adding up
    // the chunks before it. Each record must begin exactly where the last one ended.
    uint64_t n = d.start[0], coordinate = d.start[1], ring = d.start[2], mesh = d.start[3], triangle = d.start[4],
             edge = d.start[5];
    for (uint64_t e = 0; e < d.element_count; e++) {
        ViewportGeometry g;
        uint32_t flags = 0;
        if (!decode_sidecar_geometry(chunk.data + e * MAPPED_GEOMETRY_RECORD_SIZE, g, flags)) return false;
        const uint64_t index = d.first_element + e;
        const uint64_t cell = find_owning_cell(scene, index, false);
        if (cell >= scene.cells.size() || g.cell != cell || g.layer >= scene.layers.size()) return false;
        const auto& layers = scene.cell_layer_lists[cell];
        if (std::find(layers.begin(), layers.end(), g.layer) == layers.end()) return false;
        if (g.bounds.min.x > g.bounds.max.x || g.bounds.min.y > g.bounds.max.y) return false;
        if (uint64_t(flags) != 2 * n + (g.implicit_rectangle ? 1 : 0)) return false;
        if (g.coordinate_range.start != coordinate || g.ring_range.start != ring || g.mesh_vertex_range.start != mesh ||
            g.triangle_range.start != triangle || g.edge_range.start != edge)
            return false;
        if (!range_within(coordinate, g.coordinate_range.count, m.coordinate_total) ||
            !range_within(ring, g.ring_range.count, m.ring_end_total) ||
            !range_within(mesh, g.mesh_vertex_range.count, m.mesh_vertex_total) ||
            !range_within(triangle, g.triangle_range.count, m.triangle_total) ||
            !range_within(edge, g.edge_range.count, m.edge_total))
            return false;
        if (g.implicit_rectangle &&
            (!(g.bounds.min.x < g.bounds.max.x && g.bounds.min.y < g.bounds.max.y) || g.ring_range.count != 1 ||
             g.mesh_vertex_range.count != 4 || g.triangle_range.count != 2 || g.edge_range.count != 4 ||
             !is_valid_rectangle_code(g.rectangle_code)))
            return false;
        coordinate += g.coordinate_range.count;
        ring += g.ring_range.count;
        mesh += g.mesh_vertex_range.count;
        triangle += g.triangle_range.count;
        edge += g.edge_range.count;
        n += g.implicit_rectangle ? 1 : 0;
    }
    const uint64_t ends[6] = {n, coordinate, ring, mesh, triangle, edge};
    return std::equal(ends, ends + 6, d.end);
}

// Tells whether the rounded value can become an int64. The upper limit is excluded because the
// largest int64 has no double of its own and would round up to 2^63; the lower limit, -2^63, is
// exact and allowed.
bool corner_fits(double value) {
    if (!std::isfinite(value)) return false;
    const double r = std::round(value);
    return r >= -9223372036854775808.0 && r < 9223372036854775808.0;
}

bool check_placement_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk) {
    const ViewportChunkDescriptor& d = chunk.descriptor;
    // Counts explicit offsets across the placements; a regular grid must also carry the current
    // position as its start, with a count of 0.
    uint64_t position = d.start[0];
    const uint64_t cells = scene.cells.size();
    for (uint64_t e = 0; e < d.element_count; e++) {
        ViewportPlacement p;
        if (!decode_sidecar_placement(chunk.data + e * MAPPED_PLACEMENT_RECORD_SIZE, p)) return false;
        const uint64_t parent = find_owning_cell(scene, d.first_element + e, true);
        if (parent >= cells || p.parent_cell != parent || p.child_cell >= cells) return false;
        // A child must have a higher level than its parent, so placements cannot form a cycle and
        // walks down the hierarchy end.
        if (scene.cell_levels.size() != cells || scene.cell_levels[parent] >= scene.cell_levels[p.child_cell])
            return false;
        // !(scaling > 0) turns down NaN too, which scaling <= 0 would let through.
        if (!(p.scaling > 0) || p.offset_range.start != position) return false;
        if (p.explicit_offsets) {
            if (p.columns != p.offset_range.count || p.rows != 1 ||
                !range_within(p.offset_range.start, p.offset_range.count, scene.mapped.placement_offset_count))
                return false;
            position += p.offset_range.count;
        } else {
            if (p.offset_range.count != 0 || p.columns < 1 || p.rows < 1) return false;
            // The position is linear in column and row, so its extremes lie at the grid's four
            // corners: 3 columns by 2 rows test columns 0 and 2 with rows 0 and 1. Both counts are
            // at least 1 here, so subtracting 1 cannot wrap.
            for (const uint32_t column : {0u, p.columns - 1})
                for (const uint32_t row : {0u, p.rows - 1})
                    if (!corner_fits(p.grid_origin.x + column * p.column_step.x + row * p.row_step.x) ||
                        !corner_fits(p.grid_origin.y + column * p.column_step.y + row * p.row_step.y))
                        return false;
        }
    }
    return position == d.end[0];
}

// The owner of stored elements met in increasing order within a chunk: the current owner while it holds
// the element, else the next records that store something (a few at most), else a search.
struct OwnerWalk {
    bool have = false;
    uint64_t record = 0;
    uint64_t implicit_before = 0;
    ViewportGeometry owner;
};

// Implicit rectangles use up steps as well: after 16 of them in a row the next storing record is
// 17 steps away and is left to the search.
constexpr uint64_t OWNER_WALK_STEPS = 16;

bool next_owner(const ViewportScene& scene, unsigned kind, uint64_t j, OwnerWalk& walk, uint64_t& h) {
    const uint64_t k = IMPLICIT_WIDTH[kind];
    if (walk.have) {
        const ViewportGeometry& g = walk.owner;
        const ViewportRange& range = kind == 0   ? g.coordinate_range
                                     : kind == 1 ? g.ring_range
                                     : kind == 2 ? g.mesh_vertex_range
                                     : kind == 3 ? g.triangle_range
                                                 : g.edge_range;
        const uint64_t stored_start = range.start - k * walk.implicit_before;
        if (j >= stored_start && j - stored_start < range.count) {
            h = k * walk.implicit_before + j;
            return scene.is_valid();
        }
        for (uint64_t step = 1; step <= OWNER_WALK_STEPS; step++) {
            ViewportGeometry candidate;
            uint64_t v = 0, n = 0;
            if (owner_is(scene, kind, walk.record + step, j, candidate, v, n)) {
                walk.record += step;
                walk.implicit_before = n;
                walk.owner = candidate;
                h = v;
                return scene.is_valid();
            }
            // owner_is returns false both for a record that is not the owner and for a failed
            // scene; only in the first case may the walk go on.
            if (!scene.is_valid()) return false;
        }
    }
    walk.have = stored_owner(scene, kind, j, walk.owner, h, walk.record, walk.implicit_before) && scene.is_valid();
    return walk.have;
}

// A ring end is the virtual coordinate index just past its ring. Within a record the ends must
// rise, and the last must meet the end of the coordinates: start 20 and count 9 allow 24, 29 but
// not 24, 28, which would leave a coordinate outside the rings.
bool check_ring_end_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk) {
    const ViewportChunkDescriptor& d = chunk.descriptor;
    OwnerWalk walk;
    for (uint64_t e = 0; e < d.element_count; e++) {
        const uint64_t j = d.first_element + e;
        uint64_t h = 0;
        if (!next_owner(scene, 1, j, walk, h)) return false;
        const ViewportGeometry& owner = walk.owner;
        if (owner.implicit_rectangle || owner.ring_range.count == 0) return false;
        const uint64_t value = load_le64(chunk.data + 8 * e);
        uint64_t lower = owner.coordinate_range.start;
        if (h != owner.ring_range.start) {
            // Only the first element's predecessor lies in another chunk, which must be checked
            // before it is read. Later predecessors lie in this chunk, which is still in state 1;
            // waiting for it here would never end.
            if (e == 0 && !scene.ensure_valid(10, 0, j - 1)) return false;
            lower = load_le64(scene.mapped.ring_ends + 8 * (j - 1));
        }
        const uint64_t end = owner.coordinate_range.start + owner.coordinate_range.count;
        if (value <= lower || value > end) return false;
        if (h == owner.ring_range.start + owner.ring_range.count - 1 && value != end) return false;
    }
    return true;
}

bool check_mesh_chunk(const ViewportSidecarChunk& chunk) {
    for (uint64_t e = 0; e < 2 * chunk.descriptor.element_count; e++)
        if (!std::isfinite(std::bit_cast<double>(load_le64(chunk.data + 8 * e)))) return false;
    return true;
}

// The indices are virtual vertex numbers of the whole scene and must stay within the owner's own
// vertices: start 100 and count 6 allow 100 to 105. Three indices make a triangle, two an edge.
bool check_index_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk, unsigned kind) {
    const ViewportChunkDescriptor& d = chunk.descriptor;
    const unsigned width = kind == 3 ? 3 : 2;
    OwnerWalk walk;
    for (uint64_t e = 0; e < d.element_count; e++) {
        uint64_t h = 0;
        if (!next_owner(scene, kind, d.first_element + e, walk, h)) return false;
        const ViewportGeometry& owner = walk.owner;
        if (owner.implicit_rectangle || owner.mesh_vertex_range.count == 0) return false;
        for (unsigned v = 0; v < width; v++) {
            const uint64_t vertex = load_le64(chunk.data + 8 * (width * e + v));
            if (vertex < owner.mesh_vertex_range.start ||
                vertex - owner.mesh_vertex_range.start >= owner.mesh_vertex_range.count)
                return false;
        }
    }
    return true;
}

// The cell whose grid bins (entries) hold `index`; the cell count when none.
uint64_t grid_owner(const ViewportScene& scene, uint64_t index, bool entries) {
    const auto& grids = scene.cell_grids;
    const auto start = [&](const ViewportCellGrid& g) { return entries ? g.entry_start : g.bin_start; };
    const auto count = [&](const ViewportCellGrid& g) { return entries ? g.entry_count : g.bin_count; };
    // Finds the first grid starting after the index and steps back one. Among grids with the same
    // start this takes the last, which passes over empty ones: starts 0, 5, 5, 9 with counts 5, 0,
    // 4 give cell 2 for index 5.
    auto it = std::upper_bound(grids.begin(), grids.end(), index,
                               [&](uint64_t value, const ViewportCellGrid& g) { return value < start(g); });
    if (it == grids.begin()) return grids.size();
    const uint64_t cell = uint64_t(it - grids.begin()) - 1;
    return index - start(grids[cell]) < count(grids[cell]) ? cell : grids.size();
}

bool check_bin_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk) {
    const ViewportChunkDescriptor& d = chunk.descriptor;
    for (uint64_t e = 0; e < d.element_count; e++) {
        const uint64_t cell = grid_owner(scene, d.first_element + e, false);
        if (cell >= scene.cell_grids.size()) return false;
        const uint64_t value = load_le64(chunk.data + 8 * e);
        const ViewportCellGrid& g = scene.cell_grids[cell];
        if (value != NONE && (value < g.entry_start || value - g.entry_start >= g.entry_count)) return false;
    }
    return true;
}

bool check_entry_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk) {
    const ViewportChunkDescriptor& d = chunk.descriptor;
    const uint64_t bins = scene.mapped.grid_bin_count;
    for (uint64_t k = 0; k < d.element_count; k++) {
        // Chunk numbering goes on from the bins to the entries; with 100 bins, first_element 100
        // is entry 0.
        const uint64_t e = d.first_element - bins + k;
        const uint64_t cell = grid_owner(scene, e, true);
        if (cell >= scene.cells.size()) return false;
        const ViewportCellGrid& g = scene.cell_grids[cell];
        const ViewportRange& range = scene.cells[cell].geometry_range;
        const uint64_t geometry = load_le64(chunk.data + 16 * k), next = load_le64(chunk.data + 16 * k + 8);
        if (geometry < range.start || geometry - range.start >= range.count) return false;
        // The link must lead to an earlier entry of the same cell, so following it comes to an
        // end: entry 12 of a cell starting at 10 may name 10, 11 or NONE.
        if (next != NONE && (next < g.entry_start || next >= e)) return false;
        if (e == g.entry_start) {
            if (geometry != range.start) return false;
        } else {
            if (k == 0 && !scene.ensure_valid(15, 2, e - 1)) return false;
            // Starting at the first geometry, rising by at most 1 and ending at the last, the
            // entries cannot leave a geometry out: for the range 7 to 9, entries 7, 7, 8, 9 pass
            // and 7, 9 fail.
            if (geometry > load_le64(scene.mapped.grid_entries + 16 * (e - 1)) + 1) return false;
        }
        if (e == g.entry_start + g.entry_count - 1 && geometry != range.start + range.count - 1) return false;
    }
    return true;
}

// An exception counts as a failed check, so that check_chunk_once still moves the chunk out of
// state 1, in which other threads wait.
bool check_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk) noexcept {
    try {
        const ViewportChunkDescriptor& d = chunk.descriptor;
        if (fnv1a64(chunk.data, std::size_t(d.byte_size)) != d.checksum) return false;
        switch (d.section) {
            case SectionGeometry: return check_geometry_chunk(scene, chunk);
            case SectionPlacements: return check_placement_chunk(scene, chunk);
            case SectionRingEnds: return check_ring_end_chunk(scene, chunk);
            case SectionMeshVertices: return check_mesh_chunk(chunk);
            case SectionTriangles: return check_index_chunk(scene, chunk, 3);
            case SectionEdges: return check_index_chunk(scene, chunk, 4);
            case SectionGrid: return d.part == 1 ? check_bin_chunk(scene, chunk) : check_entry_chunk(scene, chunk);
            default: return true;
        }
    } catch (...) {
        return false;
    }
}

}  // namespace

uint64_t find_owning_cell(const ViewportScene& scene, uint64_t index, bool placements) {
    const auto& cells = scene.cells;
    const auto range = [&](const ViewportCell& c) -> const ViewportRange& {
        return placements ? c.placement_range : c.geometry_range;
    };
    // Relies on cells sorted by range start. An index in a gap or past the last range fails the
    // count test below and gives the cell count.
    auto it = std::upper_bound(cells.begin(), cells.end(), index,
                               [&](uint64_t value, const ViewportCell& c) { return value < range(c).start; });
    if (it == cells.begin()) return cells.size();
    const uint64_t cell = uint64_t(it - cells.begin()) - 1;
    return index - range(cells[cell]).start < range(cells[cell]).count ? cell : cells.size();
}

bool offset_origin_fits(const ViewportPlacement& placement, const IntPoint& offset) {
    // Summed in 128 bits, as the int64 sum that is being tested could itself overflow.
    const __int128 x = __int128(placement.origin.x) + offset.x, y = __int128(placement.origin.y) + offset.y;
    constexpr __int128 low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    return x >= low && x <= high && y >= low && y <= high;
}

namespace {

// Checks `chunk` unless it was checked: one thread claims it, others wait for its result.
bool check_chunk_once(const ViewportScene& scene, ViewportSidecarChunk& chunk) {
    // chunk.state goes from 0, unchecked, to 1, being checked, then to 2, passed, or 3, failed,
    // and stays there.
    ViewportSceneValidation& v = *scene.validation;
    while (true) {
        if (v.failed.load(std::memory_order_acquire)) return false;
        uint8_t state = chunk.state.load(std::memory_order_acquire);
        while (state == 1) {
            std::this_thread::yield();
            state = chunk.state.load(std::memory_order_acquire);
        }
        if (state == 2) return !v.failed.load(std::memory_order_acquire);
        if (state == 3) return false;
        uint8_t expected = 0;
        if (!chunk.state.compare_exchange_strong(expected, 1)) continue;
        const bool passed = check_chunk(scene, chunk);
        // The scene fails before the state is published, so a thread that sees state 3 finds the
        // scene failed too.
        if (!passed) scene.fail();
        chunk.state.store(passed ? 2 : 3, std::memory_order_release);
        return passed && !v.failed.load(std::memory_order_acquire);
    }
}

}  // namespace

bool validate_sidecar_element(const ViewportScene& scene, uint32_t section, uint32_t part, uint64_t element) {
    ViewportSceneValidation& v = *scene.validation;
    if (!v.chunked) return true;
    uint64_t index = element;
    if (section == SectionGrid && part == 2) {
        // Entries are numbered after the bins; the test keeps the sum from wrapping round to a low
        // index.
        if (element > NONE - scene.mapped.grid_bin_count) return scene.fail();
        index += scene.mapped.grid_bin_count;
    }
    const auto& list = v.sections[section - 1];
    auto it = std::upper_bound(list.begin(), list.end(), index,
                               [](uint64_t value, const ViewportSidecarChunk* c) { return value < c->descriptor.first_element; });
    if (it == list.begin()) return scene.fail();
    ViewportSidecarChunk& chunk = **(it - 1);
    // The nearest chunk may be of the other part: with 100 bins, a request for bin 100 falls on
    // the first entry chunk and is rejected.
    if (chunk.descriptor.part != part || index - chunk.descriptor.first_element >= chunk.descriptor.element_count)
        return scene.fail();
    return check_chunk_once(scene, chunk);
}

void check_sidecar_elements(const ViewportScene& scene, uint32_t section, uint64_t first, uint64_t count,
                            unsigned threads) {
    if (!scene.validation || !scene.validation->chunked || section < 1 || section > 16 || count == 0) return;
    const uint64_t last = count > NONE - first ? NONE : first + count;
    std::vector<ViewportSidecarChunk*> chunks;
    for (ViewportSidecarChunk* chunk : scene.validation->sections[section - 1]) {
        const ViewportChunkDescriptor& d = chunk->descriptor;
        // Half-open overlap: elements 150 to 249 meet a chunk of 100 to 199, as 100 < 250 and 150
        // < 200. Chunks that another thread is checking are left out, so some may still be in
        // state 1 on return; a failure shows only in the scene.
        if (d.first_element < last && first < d.first_element + d.element_count &&
            chunk->state.load(std::memory_order_acquire) == 0)
            chunks.push_back(chunk);
    }
    parallel_for(chunks.size(), threads, [&](std::size_t i) { check_chunk_once(scene, *chunks[i]); });
}

}  // namespace lumo
