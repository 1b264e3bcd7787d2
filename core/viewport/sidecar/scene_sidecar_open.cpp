// Opening a mapped scene file: header, section table and header checksum, the source identity, the small
// record sections and the metadata (cell index records, layer lists, chunk descriptors), each read through
// the byte cursor and checked against the others. The first refused check refuses the file.

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

#include "base/byte_cursor.h"
#include "viewport/scene/mapped_scene.h"
#include "viewport/scene/scene_summaries.h"
#include "viewport/sidecar/scene_sidecar.h"

namespace lumo {

namespace {

// Borrowed bytes of one section inside the mapping. The view owns nothing, so it is valid only
// while the mapping is held.
struct SectionView {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

// Little-endian reads of a section; a read past the end fails the cursor and gives zeros.
class SidecarCursor {
public:
    // A view without data still needs a real address for the span, so it borrows the static byte;
    // its size stays 0 and the byte is not read.
    explicit SidecarCursor(const SectionView& view)
        : cursor_(std::span<const uint8_t>(view.data ? view.data : &nothing_, std::size_t(view.size))) {}
    uint32_t u32() {
        uint8_t b[4] = {};
        cursor_.read(b, 4);
        return load_le32(b);
    }
    uint64_t u64() {
        uint8_t b[8] = {};
        cursor_.read(b, 8);
        return load_le64(b);
    }
    int64_t i64() { return int64_t(u64()); }
    double f64() { return std::bit_cast<double>(u64()); }
    // Stores the value even when it is refused. A failed cursor yields 0.0, which counts as
    // finite, so callers still have to test ok() after the last field.
    bool finite(double& value) {
        value = f64();
        return std::isfinite(value);
    }
    // Strings are stored as an 8-byte length and then the bytes. The length is compared with what
    // remains before anything is appended, so a huge length is refused instead of sizing the
    // string.
    bool string(std::string& out) {
        const uint64_t length = u64();
        out.clear();
        return ok() && length <= cursor_.remaining() && cursor_.append(out, length);
    }
    bool bytes(uint8_t* out, std::size_t count) { return cursor_.read(out, count); }
    uint64_t remaining() const { return cursor_.remaining(); }
    bool ok() const { return cursor_.ok(); }
    // Demands both that no read failed and that nothing is left over. Readers end with it so that
    // a section with extra trailing bytes is refused like a short one.
    bool at_end() const { return cursor_.ok() && cursor_.remaining() == 0; }

private:
    static inline const uint8_t nothing_ = 0;
    ByteCursor cursor_;
};

// Fills views[i] with section i + 1, so code that indexes the array uses the section number less
// one. On false some views may already be set and must not be used.
bool read_sidecar_section_table(const ViewportSidecarMapping& mapping, SectionView (&views)[SIDECAR_SECTION_COUNT]) {
    const uint8_t* p = mapping.data;
    const uint64_t size = mapping.size;
    if (!p || size < SIDECAR_HEADER_SIZE) return false;
    // The first 40 bytes are known to exist only through the size test above, and the last
    // comparison here makes the whole section table readable before the loop. The stored file size
    // at byte 24 has to match the mapping exactly, so a truncated or extended file stops here.
    if (std::string_view(reinterpret_cast<const char*>(p), 4) != "LMVS" || p[4] != 1 || p[5] != 0 || p[6] != 1 ||
        p[7] != 0 || load_le32(p + 8) != 0x01020304 || load_le32(p + 12) != SIDECAR_SECTION_COUNT ||
        load_le64(p + 16) != SIDECAR_HEADER_SIZE || load_le64(p + 24) != size || size < SIDECAR_TABLE_END)
        return false;
    // Sections must lie back to back from the end of the table, in number order. With lengths 16,
    // 0 and 40 the offsets are T, T + 16 and T + 16, where T is the table end; an empty section is
    // allowed, a gap or an overlap is not.
    uint64_t position = SIDECAR_TABLE_END;
    for (uint32_t i = 0; i < SIDECAR_SECTION_COUNT; i++) {
        const uint8_t* entry = p + SIDECAR_HEADER_SIZE + 24 * i;
        // The offset is compared with the file size first, so that size - offset cannot wrap when
        // the length is tested against it.
        const uint64_t offset = load_le64(entry + 8), length = load_le64(entry + 16);
        if (load_le32(entry) != i + 1 || load_le32(entry + 4) != 0 || offset != position || offset > size ||
            length > size - offset)
            return false;
        views[i] = {p + offset, length};
        position += length;
    }
    if (position != size) return false;
    // One running hash over the table and then the small sections, in this fixed order; changing
    // the order changes the result. The bulk sections are left out, so opening does not touch
    // their pages, but section 16 is included and carries a checksum for each bulk chunk.
    uint64_t hash = fnv1a64(p + SIDECAR_HEADER_SIZE, std::size_t(SIDECAR_TABLE_END - SIDECAR_HEADER_SIZE));
    for (const uint32_t section : {1, 2, 3, 4, 7, 8, 16})
        hash = fnv1a64(views[section - 1].data, std::size_t(views[section - 1].size), hash);
    return hash == load_le64(p + 32);
}

// Reads the whole section before comparing anything, so a malformed one is refused even if its
// first fields match. `top_name` is an output: the stored name that check_consistency later holds
// against the scene's top cell.
bool sidecar_source_matches(const SectionView& view, const ViewportSourceIdentity& identity,
                            const std::string* top_cell, uint64_t fingerprint, std::string& top_name) {
    SidecarCursor c(view);
    std::string path, requested;
    if (!c.string(path)) return false;
    const uint64_t size = c.u64(), modified = c.u64(), flag = c.u64();
    if (!c.ok() || flag > 1 || !c.string(requested) || !c.string(top_name)) return false;
    const uint64_t stored_fingerprint = c.u64();
    if (!c.at_end()) return false;
    // The flag keeps apart a request without a top cell and a request for an empty name, since
    // `requested` is empty in both. It also means that a flag of 0 with a non-empty name is
    // refused.
    return path == identity.path && size == identity.size && modified == identity.modified &&
           (flag == 1) == (top_cell != nullptr) && requested == (top_cell ? *top_cell : std::string()) &&
           stored_fingerprint == fingerprint;
}

bool read_range(SidecarCursor& c, ViewportRange& range) {
    range.start = c.u64();
    range.count = c.u64();
    return c.ok();
}

// Reads sections 2, 3, 4, 7 and 8 into the scene. Only values that can be judged on their own are
// checked here; indexes and ranges that refer to other tables wait for check_consistency. On false
// the scene is partly filled and has to be dropped.
bool read_records(const SectionView (&views)[SIDECAR_SECTION_COUNT], ViewportScene& scene) {
    if (views[1].size != 16) return false;
    {
        SidecarCursor c(views[1]);
        scene.top_cell = c.u64();
        scene.instance_count = c.u64();
        if (!c.at_end()) return false;
    }
    {
        SidecarCursor c(views[2]);
        const uint64_t count = c.u64();
        // 152 bytes is the smallest cell record, one with an empty name: 8 for the name length, 32
        // for bounds, 16 for validity and slot, 80 for five ranges and 16 for two counts. Dividing
        // what remains limits the reserve to what the section could hold, without a product that
        // might overflow.
        if (!c.ok() || count > c.remaining() / 152) return false;
        scene.cells.reserve(std::size_t(count));
        for (uint64_t i = 0; i < count; i++) {
            ViewportCell cell;
            if (!c.string(cell.name)) return false;
            // Braced initializers are evaluated left to right, so the four reads happen in file
            // order. Moving them into function arguments would lose that guarantee.
            cell.bounds = {{c.i64(), c.i64()}, {c.i64(), c.i64()}};
            const uint64_t valid = c.u64();
            cell.geometry_slot = c.i64();
            // A slot of -1 stands for none. The stored slot is only range checked, because
            // assign_slots replaces it once the scene is accepted.
            if (!c.ok() || valid > 1 || cell.geometry_slot < -1) return false;
            cell.bounds_valid = valid == 1;
            for (ViewportRange* range : {&cell.geometry_range, &cell.placement_range, &cell.label_range,
                                         &cell.port_range, &cell.connection_range})
                if (!read_range(c, *range)) return false;
            cell.effective_geometry_count = c.u64();
            cell.effective_instance_count = c.u64();
            if (!c.ok()) return false;
            scene.cells.push_back(std::move(cell));
        }
        if (!c.at_end()) return false;
    }
    {
        SidecarCursor c(views[3]);
        const uint64_t count = c.u64();
        // 32 bytes is a layer record whose two strings are empty: 8 for the layer and datatype, 16
        // for the string lengths, 4 for the color and 4 for the pattern.
        if (!c.ok() || count > c.remaining() / 32) return false;
        scene.layers.reserve(std::size_t(count));
        for (uint64_t i = 0; i < count; i++) {
            ViewportLayer layer;
            layer.layer.layer = c.u32();
            layer.layer.datatype = c.u32();
            if (!c.string(layer.name) || !c.string(layer.description) || !c.bytes(layer.color.data(), 4)) return false;
            layer.pattern = c.u32();
            if (!c.ok() || layer.pattern >= 16) return false;
            scene.layers.push_back(std::move(layer));
        }
        if (!c.at_end()) return false;
    }
    {
        SidecarCursor c(views[6]);
        const uint64_t count = c.u64();
        // 72 bytes is a label with empty text, its length field included.
        if (!c.ok() || count > c.remaining() / 72) return false;
        scene.labels.reserve(std::size_t(count));
        for (uint64_t i = 0; i < count; i++) {
            ViewportLabel label;
            label.cell = c.u64();
            label.layer = c.u64();
            if (!c.string(label.text)) return false;
            label.origin = {c.i64(), c.i64()};
            if (!c.finite(label.rotation) || !c.finite(label.scaling)) return false;
            label.anchor = c.u32();
            const uint32_t reflection = c.u32();
            label.source_offset = c.u64();
            // Nine anchors pass: 0 to 2, 4 to 6 and 8 to 10, that is, values whose low two bits
            // and next two bits are each at most 2. The range test alone would let 3 and 7
            // through.
            if (!c.ok() || reflection > 1 || label.anchor > 10 || label.anchor == 3 || label.anchor == 7) return false;
            label.x_reflection = reflection == 1;
            scene.labels.push_back(std::move(label));
        }
        if (!c.at_end()) return false;
    }
    {
        SidecarCursor c(views[7]);
        const uint64_t count = c.u64();
        if (!c.ok() || count > c.remaining() / 88) return false;
        scene.ports.reserve(std::size_t(count));
        for (uint64_t i = 0; i < count; i++) {
            ViewportPort port;
            port.cell = c.u64();
            if (!c.string(port.name)) return false;
            const uint32_t kind = c.u32(), flags = c.u32();
            // The kind is tested before the cast below, so the enum never receives a number
            // outside 0 to 2.
            if (!c.ok() || kind > 2 || flags > 7) return false;
            port.kind = ViewportPortKind(kind);
            // One bit for each property: flags of 5 make the port electrical and inverted but not
            // extended.
            port.electrical = flags & 1;
            port.extended = flags & 2;
            port.inverted = flags & 4;
            for (int64_t& v : port.center) v = c.i64();
            for (double& v : port.input_vector)
                if (!c.finite(v)) return false;
            port.bend_radius = c.i64();
            port.width = c.i64();
            if (!c.ok()) return false;
            scene.ports.push_back(std::move(port));
        }
        if (!c.at_end()) return false;
    }
    return true;
}

// Returns false on overflow, when the sum holds the wrapped value; the caller must give up then.
bool add(uint64_t& sum, uint64_t value) { return !__builtin_add_overflow(sum, value, &sum); }

// The counts at the head of the metadata section.
struct MetadataCounts {
    // The declaration order is the file order, and read_metadata_head fills the struct by
    // position, so a field moved here would silently take another count. Each total exceeds its
    // stored count by a fixed multiple of g: 4 for coordinates, mesh and edges, 2 for triangles
    // and 1 for ring ends.
    uint64_t chunk_count, cell_count, layer_list_length, geometry_count, placement_count, coordinate_total,
        coordinate_stored, ring_end_total, ring_end_stored, mesh_total, mesh_stored, triangle_total, triangle_stored,
        edge_total, edge_stored, offset_count, bin_count, entry_count, g;
};

// The head: magic, versions, record sizes and the counts, checked against each other, the scene's cells and
// the section's size.
bool read_metadata_head(SidecarCursor& c, const SectionView& view, const ViewportScene& scene, MetadataCounts& k) {
    uint8_t magic[4] = {};
    c.bytes(magic, 4);
    const uint32_t versions = c.u32(), reserved = c.u32(), head = c.u32(), index_size = c.u32(), descriptor_size = c.u32();
    if (!c.ok() || std::string_view(reinterpret_cast<const char*>(magic), 4) != "LMVM" || versions != 0x00010001 ||
        reserved != 0 || head != SIDECAR_METADATA_HEAD || index_size != SIDECAR_CELL_INDEX_SIZE ||
        descriptor_size != SIDECAR_CHUNK_DESCRIPTOR_SIZE)
        return false;
    uint64_t v[19];
    for (uint64_t& value : v) value = c.u64();
    if (!c.ok()) return false;
    k = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16],
         v[17], v[18]};
    const uint64_t g = k.g;
    // Dividing the totals tests total < 4 * g without a product that could overflow, and it also
    // keeps the subtractions that follow from wrapping. With g = 3 a coordinate total of 11 is
    // refused, since 11 / 4 is 2; a total of 12 passes and requires a stored count of 0.
    if (k.cell_count != scene.cells.size() || g > SIDECAR_MAX_IMPLICIT || k.geometry_count < g ||
        k.ring_end_total < g || k.coordinate_total / 4 < g || k.mesh_total / 4 < g || k.triangle_total / 2 < g ||
        k.edge_total / 4 < g || k.coordinate_stored != k.coordinate_total - 4 * g ||
        k.ring_end_stored != k.ring_end_total - g || k.mesh_stored != k.mesh_total - 4 * g ||
        k.triangle_stored != k.triangle_total - 2 * g || k.edge_stored != k.edge_total - 4 * g)
        return false;
    // The head, cell index, layer lists and descriptors must fill the section exactly. This ties
    // the counts to real bytes before later readers size their vectors by the layer list length or
    // the chunk count.
    uint64_t expected = SIDECAR_METADATA_HEAD, product;
    if (__builtin_mul_overflow(SIDECAR_CELL_INDEX_SIZE, k.cell_count, &product) || !add(expected, product) ||
        __builtin_mul_overflow(uint64_t(8), k.layer_list_length, &product) || !add(expected, product) ||
        __builtin_mul_overflow(SIDECAR_CHUNK_DESCRIPTOR_SIZE, k.chunk_count, &product) || !add(expected, product) ||
        expected != view.size)
        return false;
    return true;
}

// The cell index records into the scene's per-cell tables; `layer_ranges` gets each cell's layer list.
bool read_cell_index(SidecarCursor& c, const MetadataCounts& k, ViewportScene& scene,
                     std::vector<ViewportRange>& layer_ranges) {
    const uint64_t cell_count = k.cell_count, layer_list_length = k.layer_list_length, bin_count = k.bin_count,
                   entry_count = k.entry_count;
    // Running ends of the layer lists, grid bins and grid entries. Each cell must start where the
    // one before it stopped, so the ranges cover the three tables without gaps or overlaps.
    uint64_t L = 0, B = 0, E = 0;
    layer_ranges.assign(static_cast<std::size_t>(cell_count), ViewportRange{});
    scene.cell_grids.reserve(std::size_t(cell_count));
    for (uint64_t i = 0; i < cell_count; i++) {
        const IntBox own{{c.i64(), c.i64()}, {c.i64(), c.i64()}};
        const uint32_t own_valid = c.u32(), zero = c.u32();
        const uint64_t level = c.u64(), triangles = c.u64(), edges = c.u64(), runs = c.u64();
        ViewportRange layers;
        // The result can be ignored here because a failed read stays recorded in the cursor, and
        // the ok() test after the last field catches it.
        read_range(c, layers);
        ViewportCellGrid grid;
        grid.columns = c.u32();
        grid.rows = c.u32();
        grid.bin_start = c.u64();
        grid.bin_count = c.u64();
        grid.entry_start = c.u64();
        grid.entry_count = c.u64();
        grid.large_list_head = c.i64();
        if (!c.ok() || own_valid > 1 || zero != 0 || level >= cell_count) return false;
        // The geometry count comes from the cell records, which must therefore be read before this
        // section. A cell with geometry needs valid bounds, at least one layer and at least one
        // bin; a cell without geometry must have none of them.
        const uint64_t n = scene.cells[i].geometry_range.count;
        const bool has_geometry = n != 0;
        if ((own_valid == 1) != has_geometry) return false;
        if (own_valid && (own.min.x > own.max.x || own.min.y > own.max.y)) return false;
        // Taking the minimum keeps the subtraction from wrapping, although the start is tested
        // only afterwards. With a list length of 10 and a start of 8, a count of 3 is refused
        // because only 2 remain. The run count must lie between the number of layers and the
        // number of geometry records.
        if (layers.start != L || layers.count > layer_list_length - std::min(layer_list_length, layers.start) ||
            layers.start > layer_list_length || (layers.count == 0) == has_geometry || layers.count > runs || runs > n)
            return false;
        // The product is taken in 64 bits, where two 32-bit factors cannot overflow: 65536 by
        // 65536 gives 4294967296 bins and not 0.
        if (grid.bin_start != B || grid.entry_start != E ||
            grid.bin_count != uint64_t(grid.columns) * uint64_t(grid.rows) || (grid.bin_count == 0) == has_geometry ||
            grid.bin_count > bin_count - std::min(bin_count, grid.bin_start) || grid.bin_start > bin_count ||
            grid.entry_start > entry_count || grid.entry_count > entry_count - grid.entry_start)
            return false;
        // The head is -1 for no list, or else an index into the whole entry table that falls
        // within this cell's own entries. With a start of 100 and 20 entries, 100 to 119 are
        // accepted. Negative values are sorted out before the unsigned casts.
        if (grid.large_list_head != -1 &&
            (grid.large_list_head < 0 || uint64_t(grid.large_list_head) < grid.entry_start ||
             uint64_t(grid.large_list_head) - grid.entry_start >= grid.entry_count))
            return false;
        scene.cell_grids.push_back(grid);
        scene.cell_own_bounds.push_back(own);
        scene.cell_own_bounds_valid.push_back(uint8_t(own_valid));
        scene.cell_levels.push_back(level);
        scene.cell_triangle_counts.push_back(triangles);
        scene.cell_edge_counts.push_back(edges);
        scene.cell_layer_run_counts.push_back(runs);
        scene.hierarchy_depth = std::max(scene.hierarchy_depth, level);
        layer_ranges[i] = layers;
        L += layers.count;
        B += grid.bin_count;
        E += grid.entry_count;
    }
    // The starts were matched one by one; this last test makes sure that no layer, bin or entry is
    // left over after the last cell.
    return L == layer_list_length && B == bin_count && E == entry_count;
}

// Each cell's layer list: known layers, none twice.
bool read_cell_layer_lists(SidecarCursor& c, const std::vector<ViewportRange>& layer_ranges, ViewportScene& scene) {
    // The lists follow the index records directly and in cell order, so the cursor's position
    // alone locates them and only the counts of `layer_ranges` are needed.
    scene.cell_layer_lists.assign(layer_ranges.size(), {});
    for (uint64_t i = 0; i < layer_ranges.size(); i++) {
        auto& list = scene.cell_layer_lists[i];
        for (uint64_t k = 0; k < layer_ranges[i].count; k++) {
            // A failed read yields 0, which could pass as a known layer, so ok() is tested first.
            const uint64_t layer = c.u64();
            if (!c.ok() || layer >= scene.layers.size() || std::find(list.begin(), list.end(), layer) != list.end())
                return false;
            list.push_back(layer);
        }
    }
    return true;
}

// The chunk descriptors, in section and part order, each where the one before it ends, with running counters
// that add up to the counts; the chunks of each section fill it.
bool read_chunk_descriptors(SidecarCursor& c, const SectionView (&views)[SIDECAR_SECTION_COUNT],
                            const MetadataCounts& k, ViewportSceneValidation& validation) {
    const uint64_t bin_count = k.bin_count, entry_count = k.entry_count;
    validation.chunked = true;
    validation.chunks.reserve(std::size_t(k.chunk_count));
    uint64_t section_offset[SIDECAR_SECTION_COUNT] = {}, section_elements[SIDECAR_SECTION_COUNT] = {};
    // Geometry chunks advance six counters together and placement chunks advance one. They persist
    // across chunks, as each start must repeat the previous end.
    uint64_t geometry_counters[6] = {}, offset_counter = 0;
    uint32_t previous_section = 0, previous_part = 0;
    for (uint64_t chunk_index = 0; chunk_index < k.chunk_count; chunk_index++) {
        auto chunk = std::make_unique<ViewportSidecarChunk>();
        ViewportChunkDescriptor& d = chunk->descriptor;
        d.section = c.u32();
        d.part = c.u32();
        d.byte_offset = c.u64();
        d.byte_size = c.u64();
        d.first_element = c.u64();
        d.element_count = c.u64();
        for (uint64_t& value : d.start) value = c.u64();
        for (uint64_t& value : d.end) value = c.u64();
        d.checksum = c.u64();
        if (!c.ok() || d.section < 1 || d.section > SIDECAR_SECTION_COUNT || d.element_count == 0 ||
            d.byte_size == 0 || d.byte_size > SIDECAR_CHUNK_BYTES)
            return false;
        // A size of zero refuses the combination of section and part.
        const uint64_t element_size = sidecar_element_size(d.section, d.part);
        if (element_size == 0) return false;
        // Sections and the parts within them may repeat but not go back. The offset and element
        // counters rely on this order.
        if (d.section < previous_section || (d.section == previous_section && d.part < previous_part)) return false;
        previous_section = d.section;
        previous_part = d.part;
        uint64_t bytes;
        if (__builtin_mul_overflow(element_size, d.element_count, &bytes) || bytes != d.byte_size) return false;
        const uint32_t s = d.section - 1;
        // A chunk starts at the byte and element where the last chunk of its section ended. The
        // checksum is kept in the descriptor but not compared here; only the placement of the
        // bytes is verified.
        if (d.byte_offset != section_offset[s] || d.first_element != section_elements[s] ||
            d.byte_offset > views[s].size || d.byte_size > views[s].size - d.byte_offset)
            return false;
        // Bins and entries share the grid section, the bins first at 8 bytes each. With 100 bins,
        // a chunk of part 2 can start no earlier than byte 800 and element 100.
        if (d.section == SectionGrid && d.part == 2 && (d.byte_offset < 8 * bin_count || d.first_element < bin_count))
            return false;
        // The start and end counters give a chunk's position in the other tables without reading
        // the chunks before it. They must join up from chunk to chunk and may not decrease.
        if (d.section == SectionGeometry) {
            for (int j = 0; j < 6; j++)
                if (d.start[j] != geometry_counters[j] || d.end[j] < d.start[j]) return false;
            std::copy(d.end, d.end + 6, geometry_counters);
        } else if (d.section == SectionPlacements) {
            // Placement chunks use only the first counter, for the placement offsets; the other
            // five have to be zero.
            if (d.start[0] != offset_counter || d.end[0] < d.start[0]) return false;
            for (int j = 1; j < 6; j++)
                if (d.start[j] != 0 || d.end[j] != 0) return false;
            offset_counter = d.end[0];
        } else {
            for (int j = 0; j < 6; j++)
                if (d.start[j] != 0 || d.end[j] != 0) return false;
        }
        // Points straight into the mapping, so the chunk is usable only as long as the mapping
        // lives.
        chunk->data = views[s].data + d.byte_offset;
        section_offset[s] += d.byte_size;
        section_elements[s] += d.element_count;
        // The raw pointer is taken before the move empties `chunk`. It stays valid when the vector
        // changes, because the chunk itself is on the heap and does not move.
        validation.sections[s].push_back(chunk.get());
        validation.chunks.push_back(std::move(chunk));
    }
    if (!c.at_end()) return false;
    // The order must match the six descriptor counters, since the comparison is by position.
    const uint64_t totals[6] = {k.g, k.coordinate_total, k.ring_end_total, k.mesh_total, k.triangle_total,
                                k.edge_total};
    if (!std::equal(totals, totals + 6, geometry_counters) || offset_counter != k.offset_count) return false;
    // The chunks must reach the end of each bulk section, or its tail would have no checksum. It
    // follows that a section without chunks has to be empty.
    for (const uint32_t section : {5, 6, 9, 10, 11, 12, 13, 14, 15})
        if (section_offset[section - 1] != views[section - 1].size) return false;
    const uint64_t elements[9] = {k.geometry_count, k.placement_count, k.coordinate_stored, k.ring_end_stored,
                                  k.mesh_stored, k.triangle_stored, k.edge_stored, k.offset_count, 0};
    const uint32_t counted[8] = {5, 6, 9, 10, 11, 12, 13, 14};
    for (int j = 0; j < 8; j++)
        if (section_elements[counted[j] - 1] != elements[j]) return false;
    // The grid has two kinds of element in one section, so it is compared with their sum, after a
    // test that the sum does not overflow.
    if (bin_count > ~uint64_t(0) - entry_count || section_elements[SectionGrid - 1] != bin_count + entry_count)
        return false;
    return true;
}

// The views of the bulk tables.
void map_bulk_tables(const SectionView (&views)[SIDECAR_SECTION_COUNT], const MetadataCounts& k,
                     ViewportMappedTables& m) {
    // Stands in for a section without data, so the tables receive a non-null address even then;
    // the counts say how much may be read.
    static const uint8_t empty = 0;
    const auto at = [&](uint32_t section) { return views[section - 1].data ? views[section - 1].data : &empty; };
    m.geometry = at(SectionGeometry);
    m.placements = at(SectionPlacements);
    m.coordinates = at(SectionCoordinates);
    m.ring_ends = at(SectionRingEnds);
    m.mesh_vertices = at(SectionMeshVertices);
    m.triangles = at(SectionTriangles);
    m.edges = at(SectionEdges);
    m.placement_offsets = at(SectionPlacementOffsets);
    m.grid_bins = at(SectionGrid);
    // The entries begin right after the bins, matching the lower limit that read_chunk_descriptors
    // sets for part 2.
    m.grid_entries = at(SectionGrid) + 8 * k.bin_count;
    m.geometry_count = k.geometry_count;
    m.placement_count = k.placement_count;
    m.coordinate_stored = k.coordinate_stored;
    m.ring_end_stored = k.ring_end_stored;
    m.mesh_vertex_stored = k.mesh_stored;
    m.triangle_stored = k.triangle_stored;
    m.edge_stored = k.edge_stored;
    // Totals are kept beside the stored counts because they differ by the elements that g accounts
    // for; only the stored number exists in the mapped section.
    m.coordinate_total = k.coordinate_total;
    m.ring_end_total = k.ring_end_total;
    m.mesh_vertex_total = k.mesh_total;
    m.triangle_total = k.triangle_total;
    m.edge_total = k.edge_total;
    m.grid_bin_count = k.bin_count;
    m.grid_entry_count = k.entry_count;
    m.placement_offset_count = k.offset_count;
}

// Needs the cells and layers from read_records. The readers share one cursor and must run in this
// order: the head supplies the counts for the rest, and the descriptor reader finally checks that
// the section is used up.
bool read_metadata(const SectionView (&views)[SIDECAR_SECTION_COUNT], ViewportScene& scene) {
    SidecarCursor c(views[15]);
    MetadataCounts counts;
    std::vector<ViewportRange> layer_ranges;
    if (!read_metadata_head(c, views[15], scene, counts) || !read_cell_index(c, counts, scene, layer_ranges) ||
        !read_cell_layer_lists(c, layer_ranges, scene))
        return false;
    auto validation = std::make_shared<ViewportSceneValidation>();
    if (!read_chunk_descriptors(c, views, counts, *validation)) return false;
    // The tables are set only after the descriptors have confirmed that the section sizes agree
    // with the counts.
    map_bulk_tables(views, counts, scene.mapped);
    scene.validation = std::move(validation);
    return true;
}

// Compares what the separate sections say about each other. It runs after read_metadata because
// the geometry and placement totals come from scene.mapped.
bool check_consistency(ViewportScene& scene, const std::string& top_name) {
    const uint64_t n = scene.cells.size();
    if (n == 0 || scene.top_cell >= n || scene.cells[scene.top_cell].name != top_name || scene.cell_grids.size() != n ||
        scene.cell_layer_lists.size() != n)
        return false;
    uint64_t geometry = 0, placements = 0, labels = 0, ports = 0;
    for (uint64_t i = 0; i < n; i++) {
        const ViewportCell& cell = scene.cells[i];
        // Accepts a range only if it starts at the running end and fits the total, then moves the
        // end along. With a running end of 5 and a total of 8, start 5 with count 3 passes and
        // leaves 8; count 4 is refused.
        const auto step = [](const ViewportRange& range, uint64_t& running, uint64_t total) {
            if (range.start != running || range.count > total - std::min(total, range.start) || range.start > total)
                return false;
            running += range.count;
            return true;
        };
        // The counter is fresh for each cell and the total is 0, so only an empty connection range
        // starting at 0 is accepted.
        uint64_t connections = 0;
        if (!step(cell.geometry_range, geometry, scene.mapped.geometry_count) ||
            !step(cell.placement_range, placements, scene.mapped.placement_count) ||
            !step(cell.label_range, labels, scene.labels.size()) || !step(cell.port_range, ports, scene.ports.size()) ||
            !step(cell.connection_range, connections, 0))
            return false;
        // step() has already kept the range inside the label table, so the sum and the indexing
        // stay in bounds. Each label must name the cell whose range holds it.
        for (uint64_t k = cell.label_range.start; k < cell.label_range.start + cell.label_range.count; k++)
            if (scene.labels[k].cell != i || scene.labels[k].layer >= scene.layers.size()) return false;
        for (uint64_t k = cell.port_range.start; k < cell.port_range.start + cell.port_range.count; k++)
            if (scene.ports[k].cell != i) return false;
    }
    // Records left over after the last cell would belong to no cell, so they refuse the file.
    return geometry == scene.mapped.geometry_count && placements == scene.mapped.placement_count &&
           labels == scene.labels.size() && ports == scene.ports.size();
}

// Replaces the slots read from the file. Cells are offered in index order with one budget passed
// through the calls, and those taken are numbered without gaps: taken, refused, taken gives 0, -1,
// 1.
void assign_slots(ViewportScene& scene) {
    uint64_t budget = GEOMETRY_SLOT_BUDGET, slot = 0;
    for (uint64_t i = 0; i < scene.cells.size(); i++) {
        const uint64_t n = scene.cells[i].geometry_range.count, r = scene.cell_layer_run_counts[i],
                       t = scene.cell_triangle_counts[i], e = scene.cell_edge_counts[i];
        scene.cells[i].geometry_slot = take_geometry_slot(n, r, t, e, budget) ? int64_t(slot++) : -1;
    }
}

}  // namespace

std::shared_ptr<ViewportScene> open_viewport_scene_sidecar(const std::shared_ptr<ViewportSidecarMapping>& mapping,
                                                           const ViewportSourceIdentity& identity,
                                                           const std::string* top_cell, uint64_t fingerprint) {
    if (!mapping) return nullptr;
    SectionView views[SIDECAR_SECTION_COUNT];
    if (!read_sidecar_section_table(*mapping, views)) return nullptr;
    std::string top_name;
    // The source is compared before a scene is allocated, so a file made for another layout or
    // request costs little to refuse.
    if (!sidecar_source_matches(views[0], identity, top_cell, fingerprint, top_name)) return nullptr;
    auto scene = std::make_shared<ViewportScene>();
    if (!read_records(views, *scene) || !read_metadata(views, *scene) || !check_consistency(*scene, top_name))
        return nullptr;
    assign_slots(*scene);
    // The mapped tables and the chunks hold raw pointers into this mapping, so the scene has to
    // carry it along.
    scene->sidecar = mapping;
    return scene;
}

}  // namespace lumo
