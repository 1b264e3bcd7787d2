// The assets packet: resident meshes (section 1), overlay definitions (4), the atlas plan (6) and the
// outlines of small nonresident cells (10).

#include <cmath>
#include <string>
#include <unordered_map>

#include "viewport/requests/atlas.h"
#include "viewport/requests/packet.h"
#include "viewport/requests/transforms.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

// Builds the assets packet of a scene: assets_packet validates the scene, lets four writers
// serialize one section each, and hands the finished buffers to the packet together. A writer
// checks counts and ranges against 32-bit fields and size limits as it goes; on failure it reports
// through the shared ErrorHandler and returns an empty buffer, so the handler, not the buffer,
// decides whether to go on. Scene reads can fail midway, which is why report_validation is asked
// again after them. Coordinates are written in user units, and mesh points as floats relative to
// the centre of their cell.
constexpr uint64_t U32_MAX = 0xFFFFFFFFull;
constexpr uint64_t ASSET_SECTION_LIMIT = 25165824;
// Geometry records that may be examined for outlines over the whole scene; sixteen cells at
// NONRESIDENT_CELL_LIMIT use it up.
constexpr uint64_t NONRESIDENT_GEOMETRY_BUDGET = 1048576;
// Caps both the geometry records and the edges of one cell. A cell beyond either is left out
// without an error.
constexpr uint64_t NONRESIDENT_CELL_LIMIT = 65536;
constexpr uint64_t NONRESIDENT_SECTION_BUDGET = 8388608;
// Largest finite float, held as a double so coordinates can be compared with it before they are
// narrowed.
constexpr double F32_MAX = 3.4028234663852886e38;

// The constant false result lets a caller record the message and leave in one statement.
bool fail_with(ErrorHandler& error, const char* message) {
    error.set_error(message);
    return false;
}

// A layer index outside the table: the scene is reported as failed. A scene held in memory has no failure
// flag, so the message is reported here as well, never an empty result without one.
bool bad_layer(const ViewportScene& scene, ErrorHandler& error) {
    scene.fail();
    if (scene.report_validation(error)) error.set_error("Viewport scene sidecar validation failed.");
    return false;
}

// Decodes each sequence to its code point and accepts only the shortest encoding of a permitted
// value. The empty string is valid.
bool valid_utf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        // The lead byte gives the number of continuation bytes, the first payload bits and the
        // smallest value that needs this length. For C3 A9, extra is 1 and value starts at 3, then
        // becomes 3 << 6 | 0x29 = 0xE9.
        size_t extra;
        uint32_t value, minimum;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, value = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, value = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, value = c & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // Must come before the continuation bytes are read, or a sequence cut off at the end would
        // read past the text. Since i < n, the subtraction cannot wrap.
        if (n - i - 1 < extra) return false;
        for (size_t k = 1; k <= extra; k++) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            value = value << 6 | (s[i + k] & 0x3F);
        }
        // Rejects overlong forms (C0 80 decodes to 0, below its minimum of 0x80), surrogates and
        // values above the Unicode range.
        if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
        i += extra + 1;
    }
    return true;
}

// Gives each distinct string a number in order of first use, so names repeated across cells,
// labels, ports and connections are stored once. An index is also the string's position in
// texts().
class OverlayStringTable {
public:
    bool intern(const std::string& text, ErrorHandler& error) {
        if (index_.count(text)) return true;
        if (!valid_utf8(text)) return fail_with(error, "Viewport overlay string is not valid UTF-8.");
        // Both the number of strings and the running byte total stay within 32 bits, because the
        // section later writes counts, offsets and lengths as 32-bit words.
        if (texts_.size() >= U32_MAX || total_ + text.size() > U32_MAX)
            return fail_with(error, "Viewport overlay string table exceeds the packet limit.");
        index_.emplace(text, uint32_t(texts_.size()));
        // The pointer refers to the key inside the map. An unordered_map keeps its elements in
        // place when it rehashes, so earlier pointers survive later insertions.
        texts_.push_back(&index_.find(text)->first);
        total_ += text.size();
        return true;
    }
    // Throws if the text was never interned, so every string that a record refers to has to pass
    // through intern first.
    uint32_t operator[](const std::string& text) const { return index_.at(text); }
    uint64_t count() const { return texts_.size(); }
    uint64_t bytes() const { return total_; }
    const std::vector<const std::string*>& texts() const { return texts_; }

private:
    std::unordered_map<std::string, uint32_t> index_;
    std::vector<const std::string*> texts_;
    uint64_t total_ = 0;
};

// Writes three floats from 0 to 1, with 255 becoming 1.0. The fourth component is not written.
void append_colour_f32(ViewportBytes& out, const std::array<uint8_t, 4>& c) {
    for (int k = 0; k < 3; k++) append_f32(out, float(c[k]) / 255.0f);
}

}  // namespace

// Works in two passes: the first interns every string, the second writes fixed-size records that
// refer to strings by index. The string directory and the text itself follow the records.
ViewportBytes write_overlay_definitions_section(const ViewportScene& scene, ErrorHandler& error) {
    const uint64_t nc = scene.cells.size(), nl = scene.labels.size(), np = scene.ports.size(),
                   nk = scene.connections.size();
    if (nc > U32_MAX || nl > U32_MAX || np > U32_MAX || nk > U32_MAX) {
        fail_with(error, "Viewport overlay definition count exceeds the packet limit.");
        return {};
    }
    OverlayStringTable table;
    for (const ViewportCell& cell : scene.cells)
        if (!table.intern(cell.name, error)) return {};
    for (const ViewportLabel& label : scene.labels)
        if (!table.intern(label.text, error)) return {};
    for (const ViewportPort& port : scene.ports)
        if (!table.intern(port.name, error)) return {};
    for (const ViewportConnection& connection : scene.connections)
        for (const std::string& name : connection.endpoint_names)
            if (!table.intern(name, error)) return {};
    ViewportBytes out;
    // The factors are the byte sizes of the 12-word header and of one cell, label, port and
    // connection record, then 8 bytes of directory per string. The same four record sizes go into
    // the header, so a changed record layout needs both places updated.
    out.reserve(48 + 32 * nc + 64 * nl + 80 * np + 96 * nk + 8 * table.count() + table.bytes());
    for (uint64_t v : {nc, nl, np, nk, uint64_t(32), uint64_t(64), uint64_t(80), uint64_t(96), table.count(),
                       table.bytes(), uint64_t(0), uint64_t(0)})
        append_u32(out, uint32_t(v));
    for (const ViewportCell& cell : scene.cells) {
        const ViewportRange* ranges[3] = {&cell.label_range, &cell.port_range, &cell.connection_range};
        // Checked for the whole cell before any of its words are written, since the casts below
        // would silently drop high bits.
        for (const ViewportRange* range : ranges)
            if (range->start > U32_MAX || range->count > U32_MAX) {
                fail_with(error, "Viewport overlay cell range exceeds the packet limit.");
                return {};
            }
        append_u32(out, table[cell.name]);
        for (const ViewportRange* range : ranges) {
            append_u32(out, uint32_t(range->start));
            append_u32(out, uint32_t(range->count));
        }
        // All bits set marks a cell without a geometry slot.
        append_u32(out, cell.geometry_slot < 0 ? 0xFFFFFFFFu : uint32_t(cell.geometry_slot));
    }
    for (const ViewportLabel& label : scene.labels) {
        append_u32(out, uint32_t(label.cell));
        append_u32(out, uint32_t(label.layer));
        append_u32(out, table[label.text]);
        append_u32(out, label.x_reflection ? 1 : 0);
        append_f64(out, double(label.origin.x) / DBU_PER_USER_UNIT);
        append_f64(out, double(label.origin.y) / DBU_PER_USER_UNIT);
        append_f64(out, label.rotation);
        append_f64(out, label.scaling);
        append_u32(out, label.anchor);
        // Filler that brings the record to 56 bytes, so the 64-bit source offset starts on a
        // multiple of eight.
        append_u32(out, 0);
        append_u64(out, label.source_offset);
    }
    for (const ViewportPort& port : scene.ports) {
        append_u32(out, uint32_t(port.cell));
        append_u32(out, table[port.name]);
        append_u32(out, uint32_t(port.kind));
        // Independent flags in one word: an electrical, inverted port gives 1 + 4 = 5.
        append_u32(out, (port.electrical ? 1u : 0u) | (port.extended ? 2u : 0u) | (port.inverted ? 4u : 0u));
        for (int64_t v : port.center) append_f64(out, double(v) / DBU_PER_USER_UNIT);
        for (double v : port.input_vector) append_f64(out, v);
        append_f64(out, double(port.width) / DBU_PER_USER_UNIT);
        append_f64(out, double(port.bend_radius) / DBU_PER_USER_UNIT);
    }
    for (const ViewportConnection& c : scene.connections) {
        if (c.definition_id > U32_MAX) {
            fail_with(error, "Viewport connection definition ID exceeds the packet limit.");
            return {};
        }
        append_u32(out, uint32_t(c.cell));
        append_u32(out, uint32_t(c.definition_id));
        append_u32(out, table[c.endpoint_names[0]]);
        append_u32(out, table[c.endpoint_names[1]]);
        // Set when both endpoints lie on exactly the same point. The test uses the stored values,
        // before the division into user units could round them.
        append_u32(out, c.centers[0] == c.centers[2] && c.centers[1] == c.centers[3] ? 1 : 0);
        // Three filler words extend the five before them to 32 bytes, which keeps the doubles on
        // multiples of eight.
        for (int k = 0; k < 3; k++) append_u32(out, 0);
        append_f64(out, c.centers[0] / DBU_PER_USER_UNIT);
        append_f64(out, c.centers[1] / DBU_PER_USER_UNIT);
        append_f64(out, c.normals[0]);
        append_f64(out, c.normals[1]);
        append_f64(out, c.centers[2] / DBU_PER_USER_UNIT);
        append_f64(out, c.centers[3] / DBU_PER_USER_UNIT);
        append_f64(out, c.normals[2]);
        append_f64(out, c.normals[3]);
    }
    // Offsets count from the start of the joined text, which has no terminators. The strings "top"
    // and "in" give the entries (0, 3) and (3, 2).
    uint64_t offset = 0;
    for (const std::string* text : table.texts()) {
        append_u32(out, uint32_t(offset));
        append_u32(out, uint32_t(text->size()));
        offset += text->size();
    }
    for (const std::string* text : table.texts())
        append_bytes(out, reinterpret_cast<const uint8_t*>(text->data()), text->size());
    return out;
}

// A first pass over the geometry only counts, which fixes the start tables and the total size
// before anything is written. Later passes walk the same cells and geometry in the same order, so
// the starts hold only while these loops agree.
ViewportBytes write_asset_geometry_section(const ViewportScene& scene, ErrorHandler& error) {
    struct Run {
        uint64_t layer;
        uint32_t triangles, edges;
    };
    // The tables below are indexed by position in this list, which follows cell order; the number
    // stored in geometry_slot is only tested for its sign.
    std::vector<uint64_t> slot_cells;
    for (uint64_t c = 0; c < scene.cells.size(); c++)
        if (scene.cells[c].geometry_slot >= 0) slot_cells.push_back(c);
    const uint64_t n = slot_cells.size();
    if (n > U32_MAX) {
        fail_with(error, "Viewport asset slot count exceeds the packet limit.");
        return {};
    }
    std::vector<uint64_t> tri_start(n), tri_count(n), edge_start(n), edge_count(n);
    std::vector<std::vector<Run>> runs(n);
    // Running totals over all slots: W triangle corners, E edge ends, V layer runs.
    uint64_t W = 0, E = 0, V = 0;
    for (uint64_t s = 0; s < n; s++) {
        const ViewportCell& cell = scene.cells[slot_cells[s]];
        tri_start[s] = W;
        edge_start[s] = E;
        for (uint64_t g = cell.geometry_range.start; g < cell.geometry_range.start + cell.geometry_range.count; g++) {
            const ViewportGeometry geometry = scene.geometry(g);
            if (!scene.report_validation(error)) return {};
            // Ranges count triangles and edges, while the packet counts vertices: 2 triangles and
            // 5 edges add 6 and 10.
            const uint64_t t = 3 * geometry.triangle_range.count, e = 2 * geometry.edge_range.count;
            W += t;
            E += e;
            if (W > U32_MAX || E > U32_MAX) {
                fail_with(error, "Viewport asset geometry exceeds the packet limit.");
                return {};
            }
            // Only neighbouring geometry of the same layer shares a run, so the layers 4, 4, 7, 4
            // make three runs. Merging across the 7 would break the match between runs and vertex
            // order.
            if (runs[s].empty() || runs[s].back().layer != geometry.layer) {
                runs[s].push_back({geometry.layer, 0, 0});
                V++;
            }
            Run& run = runs[s].back();
            // Tested before adding, so the 32-bit counters cannot wrap. Despite their names, the
            // two fields hold corner and edge-end counts.
            if (run.triangles + t > 0x7FFFFFFFull || run.edges + e > 0x7FFFFFFFull) {
                fail_with(error, "Viewport asset layer run exceeds the packet limit.");
                return {};
            }
            run.triangles += uint32_t(t);
            run.edges += uint32_t(e);
        }
        tri_count[s] = W - tri_start[s];
        edge_count[s] = E - edge_start[s];
    }
    if (V > U32_MAX) {
        fail_with(error, "Viewport asset layer run count exceeds the packet limit.");
        return {};
    }
    // Exact size of the section: a corner or edge end takes 8 bytes of position and 12 of colour,
    // a run 16, a slot 68 over its several tables, and the remaining 16 are the four total words.
    // The counts are at most 32 bits wide here, so the sum cannot overflow.
    const uint64_t size = 16 * V + 20 * W + 20 * E + 68 * n + 16;
    if (size > ASSET_SECTION_LIMIT) {
        fail_with(error, "Viewport asset packet is too large.");
        return {};
    }
    const auto colour_of = [&](uint64_t layer, std::array<uint8_t, 4>& colour) {
        if (layer >= scene.layers.size()) return bad_layer(scene, error);
        colour = scene.layers[layer].color;
        return true;
    };
    ViewportBytes out;
    out.reserve(size);
    append_u32(out, uint32_t(n));
    append_u32(out, uint32_t(W));
    append_u32(out, uint32_t(E));
    for (uint64_t s = 0; s < n; s++) {
        append_u32(out, uint32_t(tri_start[s]));
        append_u32(out, uint32_t(tri_count[s]));
    }
    for (uint64_t s = 0; s < n; s++) {
        append_u32(out, uint32_t(edge_start[s]));
        append_u32(out, uint32_t(edge_count[s]));
    }
    std::vector<DoublePoint> centres(n);
    for (uint64_t s = 0; s < n; s++) {
        const ViewportCell& cell = scene.cells[slot_cells[s]];
        // The centre is kept as a double and everything else as a float offset from it, so detail
        // survives in cells far from the origin.
        const DoublePoint c = centres[s] = box_center_user_units(cell);
        const auto box = cell.bounds_valid ? box_to_user_units(cell.bounds) : std::array<double, 4>{0, 0, 0, 0};
        append_f64(out, c.x);
        append_f64(out, c.y);
        append_f32(out, float(box[0] - c.x));
        append_f32(out, float(box[1] - c.y));
        append_f32(out, float(box[2] - c.x));
        append_f32(out, float(box[3] - c.y));
        append_f32(out, 0.5f);
        std::array<uint8_t, 4> colour;
        // A slot takes the colour of its first run. One without geometry falls back to layer 0,
        // which fails if the scene has no layers.
        if (!colour_of(runs[s].empty() ? 0 : runs[s].front().layer, colour)) return {};
        append_colour_f32(out, colour);
    }
    // Positions and colours of triangle corners (kind 0) or edge ends (kind 1).
    const auto corners = [&](int kind, bool colours) {
        // One call writes one complete stream, so positions and colours are not interleaved and
        // vertex i of one stream belongs to entry i of the other.
        for (uint64_t s = 0; s < n; s++) {
            const ViewportCell& cell = scene.cells[slot_cells[s]];
            for (uint64_t g = cell.geometry_range.start; g < cell.geometry_range.start + cell.geometry_range.count; g++) {
                const ViewportGeometry geometry = scene.geometry(g);
                if (!scene.report_validation(error)) return false;
                const ViewportRange& range = kind == 0 ? geometry.triangle_range : geometry.edge_range;
                if (colours) {
                    std::array<uint8_t, 4> colour;
                    if (!colour_of(geometry.layer, colour)) return false;
                    // The layer colour is repeated for each vertex, so only the range's count is
                    // needed and the mesh is not read.
                    for (uint64_t k = 0; k < range.count * (kind == 0 ? 3 : 2); k++) append_colour_f32(out, colour);
                    continue;
                }
                for (uint64_t k = range.start; k < range.start + range.count; k++) {
                    uint64_t vertices[3];
                    unsigned count;
                    if (kind == 0) {
                        const ViewportTriangle t = scene.triangle(k);
                        vertices[0] = t[0], vertices[1] = t[1], vertices[2] = t[2], count = 3;
                    } else {
                        const ViewportEdge e = scene.edge(k);
                        vertices[0] = e[0], vertices[1] = e[1], count = 2;
                    }
                    for (unsigned v = 0; v < count; v++) {
                        const DoublePoint p = scene.mesh_vertex(vertices[v]);
                        // The centre is subtracted in double precision and only the small
                        // difference is narrowed. Narrowing first would lose the low digits of
                        // large coordinates.
                        append_f32(out, float(p.x / DBU_PER_USER_UNIT - centres[s].x));
                        append_f32(out, float(p.y / DBU_PER_USER_UNIT - centres[s].y));
                    }
                }
                // Vertex reads are checked once per geometry, after its points are appended. That
                // is early enough because a failure discards the whole buffer.
                if (!scene.report_validation(error)) return false;
            }
        }
        return true;
    };
    // This order is the section's layout: triangle positions, triangle colours, edge positions,
    // edge colours. The same start and count pair addresses both streams of a kind.
    if (!corners(0, false) || !corners(0, true) || !corners(1, false) || !corners(1, true)) return {};
    append_u32(out, uint32_t(V));
    // Runs are stored back to back without start offsets; a slot's first run is found by summing
    // the counts of the slots before it.
    for (uint64_t s = 0; s < n; s++) append_u32(out, uint32_t(runs[s].size()));
    for (uint64_t s = 0; s < n; s++)
        for (const Run& run : runs[s]) {
            if (run.layer >= scene.layers.size()) {
                bad_layer(scene, error);
                return {};
            }
            const Layer& layer = scene.layers[run.layer].layer;
            if (layer.layer > 2147483647u || layer.datatype > 2147483647u) {
                fail_with(error, "Viewport layer exceeds the packet limit.");
                return {};
            }
            append_u32(out, layer.layer);
            append_u32(out, layer.datatype);
            append_u32(out, run.triangles);
            append_u32(out, run.edges);
        }
    return out;
}

// Collects edge outlines for cells that have geometry but no slot. Each cell is gathered in local
// lists and added to the shared ones only after it has passed every check, so a cell left out
// leaves no partial records behind.
ViewportBytes write_nonresident_edge_section(const ViewportScene& scene, ErrorHandler& error) {
    struct CellRecord {
        uint32_t cell, first_layer, layer_count, first_segment, segment_count;
        double cx, cy;
    };
    struct LayerRecord {
        uint32_t layer, datatype, first_segment, segment_count, colour;
    };
    std::vector<CellRecord> cell_records;
    std::vector<LayerRecord> layer_records;
    std::vector<float> segments;  // x0 y0 x1 y1
    uint64_t budget = NONRESIDENT_GEOMETRY_BUDGET;
    for (uint64_t c = 0; c < scene.cells.size(); c++) {
        const ViewportCell& cell = scene.cells[c];
        const uint64_t g = cell.geometry_range.count;
        if (g < 1 || g > NONRESIDENT_CELL_LIMIT || cell.geometry_slot >= 0 || c > U32_MAX) continue;
        // Ends the whole search, even if a later, smaller cell would still fit. The budget is
        // charged before the geometry is read, so cells dropped further down use it up too.
        if (g > budget) break;
        budget -= g;
        std::vector<LayerRecord> own;
        uint64_t t = 0, last_layer = ~uint64_t(0);
        bool skip = false;
        // The shared list grows only when a cell is accepted, so this cell's segment numbers are
        // already final. With 100 segments stored, layers of 4 and 6 edges start at 100 and 104.
        const uint64_t segment_base = segments.size() / 4;
        for (uint64_t j = cell.geometry_range.start; j < cell.geometry_range.start + g; j++) {
            const ViewportGeometry geometry = scene.geometry(j);
            if (!scene.report_validation(error)) return {};
            if (geometry.layer >= scene.layers.size()) {
                fail_with(error, "Viewport nonresident edge layer index exceeds the packet limit.");
                return {};
            }
            const ViewportLayer& layer = scene.layers[geometry.layer];
            if (layer.layer.layer > 2147483647u || layer.layer.datatype > 2147483647u) {
                fail_with(error, "Viewport nonresident edge layer exceeds the packet limit.");
                return {};
            }
            const uint64_t e = geometry.edge_range.count;
            if (t + e > NONRESIDENT_CELL_LIMIT) {
                skip = true;
                break;
            }
            // Skipping before last_layer is updated means edgeless geometry does not split a run:
            // layer 3 with 2 edges, layer 5 with none and layer 3 with 4 give one record of 6
            // segments.
            if (e == 0) continue;
            // The first three colour bytes are packed lowest first, so 1, 2, 3 becomes 0x030201.
            if (own.empty() || last_layer != geometry.layer)
                own.push_back({layer.layer.layer, layer.layer.datatype, uint32_t(segment_base + t), 0,
                               uint32_t(layer.color[0]) | uint32_t(layer.color[1]) << 8 |
                                   uint32_t(layer.color[2]) << 16});
            last_layer = geometry.layer;
            own.back().segment_count += uint32_t(e);
            t += e;
        }
        // Projects the section size with this cell included: 16 bytes per segment, 24 per layer
        // record, 40 per cell and 32 for the header. A cell that does not fit is passed over, and
        // later smaller ones are still tried.
        if (skip || t == 0 || cell_records.size() >= U32_MAX || layer_records.size() + own.size() > U32_MAX ||
            segment_base + t > U32_MAX ||
            16 * (segment_base + t) + 24 * (layer_records.size() + own.size()) + 40 * (cell_records.size() + 1) + 32 >
                NONRESIDENT_SECTION_BUDGET)
            continue;
        const DoublePoint centre = box_center_user_units(cell);
        std::vector<float> own_segments;
        own_segments.reserve(4 * t);
        bool finite = true;
        for (uint64_t j = cell.geometry_range.start; j < cell.geometry_range.start + g && finite; j++) {
            const ViewportGeometry geometry = scene.geometry(j);
            for (uint64_t k = geometry.edge_range.start; k < geometry.edge_range.start + geometry.edge_range.count; k++) {
                const ViewportEdge edge = scene.edge(k);
                const DoublePoint p0 = scene.mesh_vertex(edge[0]), p1 = scene.mesh_vertex(edge[1]);
                const double v[4] = {p0.x / DBU_PER_USER_UNIT - centre.x, p0.y / DBU_PER_USER_UNIT - centre.y,
                                     p1.x / DBU_PER_USER_UNIT - centre.x, p1.y / DBU_PER_USER_UNIT - centre.y};
                // Converting a double outside the float range is undefined, so the test comes
                // before the cast. One bad coordinate drops the whole cell.
                for (double x : v)
                    if (!std::isfinite(x) || std::fabs(x) > F32_MAX) finite = false;
                if (!finite) break;
                for (double x : v) own_segments.push_back(float(x));
            }
        }
        // Has to precede the finite test: a failed read that yields odd coordinates must end in an
        // error, not in a quietly dropped cell.
        if (!scene.report_validation(error)) return {};
        if (!finite) continue;
        // Pushed before the layer records are appended, because the current size of that list is
        // the index of this cell's first layer.
        cell_records.push_back({uint32_t(c), uint32_t(layer_records.size()), uint32_t(own.size()),
                                uint32_t(segment_base), uint32_t(t), centre.x, centre.y});
        layer_records.insert(layer_records.end(), own.begin(), own.end());
        segments.insert(segments.end(), own_segments.begin(), own_segments.end());
    }
    ViewportBytes out;
    out.reserve(32 + 40 * cell_records.size() + 24 * layer_records.size() + 4 * segments.size());
    // Record counts come first, then the three record sizes and the two limits that can cause
    // cells to be left out.
    for (uint32_t v : {uint32_t(cell_records.size()), uint32_t(layer_records.size()), uint32_t(segments.size() / 4), 40u,
                       24u, 16u, uint32_t(NONRESIDENT_CELL_LIMIT), uint32_t(NONRESIDENT_SECTION_BUDGET)})
        append_u32(out, v);
    for (const CellRecord& r : cell_records) {
        for (uint32_t v : {r.cell, 1u, r.first_layer, r.layer_count, r.first_segment, r.segment_count}) append_u32(out, v);
        append_f64(out, r.cx);
        append_f64(out, r.cy);
    }
    for (const LayerRecord& r : layer_records)
        for (uint32_t v : {r.layer, r.datatype, r.first_segment, r.segment_count, r.colour, 0u}) append_u32(out, v);
    for (float v : segments) append_f32(out, v);
    return out;
}

// An empty result means failure, with the reason in `error`.
std::vector<uint8_t> ViewportScene::assets(uint64_t generation, ErrorHandler& error) const {
    ViewportPacket packet;
    if (!assets_packet(generation, packet, error)) return {};
    return packet.bytes();
}

// Stops at the first section that fails and leaves the packet unset. The section buffers are
// passed by pointer, so they have to stay alive until packet.set returns.
bool ViewportScene::assets_packet(uint64_t generation, ViewportPacket& packet, ErrorHandler& error) const {
    if (!report_validation(error)) return false;
    ViewportBytes s1 = write_asset_geometry_section(*this, error);
    if (!error.ok()) return false;
    ViewportBytes s4 = write_overlay_definitions_section(*this, error);
    if (!error.ok()) return false;
    ViewportBytes s6 = write_atlas_section(*this, error);
    if (!error.ok()) return false;
    ViewportBytes s10 = write_nonresident_edge_section(*this, error);
    // The extra validation catches a scene that became invalid while the last section was being
    // written.
    if (!error.ok() || !report_validation(error)) return false;
    return packet.set(uint16_t(ViewportPacketKind::assets), 0, generation, {{1, &s1}, {4, &s4}, {6, &s6}, {10, &s10}},
                      error);
}

}  // namespace lumo
