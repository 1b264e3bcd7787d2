// Table access of the viewport scene: counts, element accessors over memory or mapped views, instance
// origins, the failure flag, materialisation and range checks.

#include "viewport/scene/viewport_scene.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "viewport/scene/direct_field.h"
#include "viewport/scene/mapped_scene.h"

namespace lumo {

namespace {

// Buffer kinds of the virtual index spaces, with the elements an implicit rectangle owns of each.
enum BufferKind : unsigned { CoordinateBuffer = 0, RingEndBuffer = 1, MeshVertexBuffer = 2, TriangleBuffer = 3, EdgeBuffer = 4 };
// Indexed by BufferKind, so both must keep the same order. stored_index uses these widths to turn
// virtual positions into stored ones.
constexpr uint64_t IMPLICIT_WIDTH[5] = {4, 1, 4, 2, 4};

const ViewportRange& range_of(const ViewportGeometry& record, unsigned kind) {
    switch (kind) {
        case CoordinateBuffer: return record.coordinate_range;
        case RingEndBuffer: return record.ring_range;
        case MeshVertexBuffer: return record.mesh_vertex_range;
        case TriangleBuffer: return record.triangle_range;
        default: return record.edge_range;
    }
}

bool range_fits(const ViewportRange& range, uint64_t size) {
    // Compares with what is left after the start, because start + count could wrap. An empty range
    // that starts right at the end of the table fits.
    return range.start <= size && range.count <= size - range.start;
}

// 2^63 as a double: rounded grid origins must lie in [-2^63, 2^63).
constexpr double TWO_TO_63 = 9223372036854775808.0;

}  // namespace

// Goes round the box from the minimum corner, along x first. Only the low two bits of `number`
// count.
IntPoint box_corner(const IntBox& box, unsigned number) {
    switch (number & 3u) {
        case 0: return box.min;
        case 1: return {box.max.x, box.min.y};
        case 2: return box.max;
        default: return {box.min.x, box.max.y};
    }
}

ViewportScene::ViewportScene() = default;
ViewportScene::~ViewportScene() = default;

uint64_t ViewportScene::geometry_count() const {
    return mapped.geometry ? mapped.geometry_count : geometry_records.size();
}
uint64_t ViewportScene::placement_count() const {
    return mapped.placements ? mapped.placement_count : placements.size();
}
uint64_t ViewportScene::placement_offset_count() const {
    return mapped.placement_offsets ? mapped.placement_offset_count : placement_offsets.size();
}
// Coordinates, ring ends, mesh vertices, triangles and edges all go by mapped.geometry, not by a
// view of their own. The mapped totals are virtual: they include the elements of implicit
// rectangles, which are computed from the record and not stored.
uint64_t ViewportScene::coordinate_count() const {
    return mapped.geometry ? mapped.coordinate_total : coordinates.size();
}
uint64_t ViewportScene::ring_end_count() const { return mapped.geometry ? mapped.ring_end_total : ring_ends.size(); }
uint64_t ViewportScene::mesh_vertex_count() const {
    return mapped.geometry ? mapped.mesh_vertex_total : mesh_vertices.size();
}
uint64_t ViewportScene::triangle_count() const { return mapped.geometry ? mapped.triangle_total : triangles.size(); }
uint64_t ViewportScene::edge_count() const { return mapped.geometry ? mapped.edge_total : edges.size(); }

// Returns false in every case, so that a caller can write `return fail()`. The flag stays set once
// raised, as nothing here clears it. A scene without a validation object keeps no flag, so there
// only the fallback value or the false result shows the failure.
bool ViewportScene::fail() const {
    if (validation) validation->failed.store(1, std::memory_order_release);
    return false;
}

// The accessors return plain values and no error, so a caller reads what it needs and then asks
// here whether any of those reads failed.
bool ViewportScene::report_validation(ErrorHandler& error) const {
    if (validation && validation->failed.load(std::memory_order_acquire)) {
        error.set_error("Viewport scene sidecar validation failed.");
        return false;
    }
    return true;
}

bool ViewportScene::is_valid() const {
    return !validation || !validation->failed.load(std::memory_order_acquire);
}

// Called before a mapped element is decoded. Once the scene has failed each further check is
// refused, whichever element it is for, and a section number outside 1 to 16 is itself a failure.
bool ViewportScene::ensure_valid(uint32_t section, uint32_t part, uint64_t element) const {
    if (!validation) return true;
    if (validation->failed.load(std::memory_order_acquire)) return false;
    if (section < 1 || section > 16) return fail();
    return validate_sidecar_element(*this, section, part, element);
}

// ---- records ----

bool ViewportScene::mapped_geometry(uint64_t index, ViewportGeometry& record, uint64_t& implicit_before) const {
    // The bounds test comes first, as the index goes straight into the address of the record
    // below.
    if (index >= mapped.geometry_count || !ensure_valid(5, 0, index)) return fail();
    uint32_t flags = 0;
    if (!decode_sidecar_geometry(mapped.geometry + index * MAPPED_GEOMETRY_RECORD_SIZE, record, flags)) {
        record = ViewportGeometry{};
        return fail();
    }
    // The bits above the lowest count the implicit rectangles ahead of this record; stored_index
    // needs that number.
    implicit_before = flags >> 1;
    return true;
}

// What placement() returns when a read fails. Its child is the cell of the highest level, the
// first one on a tie: levels 0, 2, 1, 2 give cell 1. Without levels the child stays at its
// default.
ViewportPlacement ViewportScene::default_placement() const {
    ViewportPlacement placement;
    if (!cell_levels.empty()) {
        uint64_t best = 0;
        for (uint64_t c = 1; c < cell_levels.size(); c++)
            if (cell_levels[c] > cell_levels[best]) best = c;
        placement.child_cell = best;
    }
    return placement;
}

// A failed read still returns a usable value, so only the failure flag tells it from a real
// placement.
ViewportPlacement ViewportScene::placement(uint64_t index) const {
    if (index >= placement_count()) {
        fail();
        return default_placement();
    }
    if (!mapped.placements) return placements[index];
    ViewportPlacement result;
    if (!ensure_valid(6, 0, index) ||
        !decode_sidecar_placement(mapped.placements + index * MAPPED_PLACEMENT_RECORD_SIZE, result)) {
        fail();
        return default_placement();
    }
    return result;
}

IntPoint ViewportScene::placement_offset(uint64_t index) const {
    if (index >= placement_offset_count()) {
        fail();
        // This is also a possible real offset, so placement_element_origin checks is_valid() after
        // the call.
        return {0, 0};
    }
    if (!mapped.placement_offsets) return placement_offsets[index];
    if (!ensure_valid(14, 0, index)) {
        fail();
        return {0, 0};
    }
    // Each offset takes 16 bytes, x first and then y. The accessors below pass the element size
    // and the field number in the same way.
    return {mapped_i64(mapped.placement_offsets, index, 16, 0), mapped_i64(mapped.placement_offsets, index, 16, 1)};
}

// The grids are read from memory for mapped scenes as well; only the bins and entries they point
// to may come from a view.
ViewportCellGrid ViewportScene::cell_grid(uint64_t cell) const {
    if (cell >= cell_grids.size()) {
        fail();
        return {};
    }
    return cell_grids[cell];
}

// Gives the position in the entry table of the first entry of the bin, as build_grid_index stores
// it, or -1 when the read fails.
int64_t ViewportScene::grid_bin(uint64_t index) const {
    const uint64_t count = mapped.grid_bins ? mapped.grid_bin_count : grid_bins.size();
    if (index >= count) {
        fail();
        return -1;
    }
    if (!mapped.grid_bins) return int64_t(grid_bins[index]);
    if (!ensure_valid(15, 1, index)) {
        fail();
        return -1;
    }
    return int64_t(mapped_u64(mapped.grid_bins, index, 8, 0));
}

ViewportGridEntry ViewportScene::grid_entry(uint64_t index) const {
    const uint64_t count = mapped.grid_entries ? mapped.grid_entry_count : grid_entries.size();
    if (index >= count) {
        fail();
        return {};
    }
    if (!mapped.grid_entries) return grid_entries[index];
    // Bins and entries share section 15, with part 1 for the bins and part 2 for the entries.
    if (!ensure_valid(15, 2, index)) {
        fail();
        return {};
    }
    return {mapped_u64(mapped.grid_entries, index, 16, 0), mapped_u64(mapped.grid_entries, index, 16, 1)};
}

// ---- buffers ----

namespace {

// Records this thread used last on one mapped scene: the last record read through `geometry` and the
// last owner found per buffer kind, so that reading a record's elements, or those of the records that
// follow, needs no search. Keyed by the scene's validation object: the weak pointer keeps its control
// block, so no other scene can take its address.
struct OwnerHint {
    bool have = false;
    uint64_t record = 0;
    uint64_t implicit_before = 0;
    ViewportGeometry owner;
};
struct SceneHints {
    std::weak_ptr<ViewportSceneValidation> scene;
    OwnerHint recent;
    std::array<OwnerHint, 5> kinds;
};
// A few scenes per thread, the oldest replaced first.
struct ThreadHints {
    std::array<SceneHints, 4> scenes;
    unsigned next = 0;
};
// Each thread has its own hints, so reading and replacing them takes no lock.
thread_local ThreadHints thread_hints;

SceneHints* hints_for(const std::shared_ptr<ViewportSceneValidation>& validation) {
    if (!validation) return nullptr;
    ThreadHints& hints = thread_hints;
    for (SceneHints& scene : hints.scenes)
        if (!scene.scene.owner_before(validation) && !validation.owner_before(scene.scene))
            return &scene;
    SceneHints& scene = hints.scenes[hints.next];
    hints.next = (hints.next + 1) % hints.scenes.size();
    scene.scene = validation;
    // The slot held records of another scene, so its hints must be dropped before it serves this
    // one.
    scene.recent.have = false;
    for (OwnerHint& hint : scene.kinds) hint.have = false;
    return &scene;
}

void remember(OwnerHint& hint, uint64_t record, uint64_t implicit_before, const ViewportGeometry& owner) {
    hint.have = true;
    hint.record = record;
    hint.implicit_before = implicit_before;
    hint.owner = owner;
}

// Records after a hint tried before a search.
constexpr uint64_t OWNER_WALK_STEPS = 4;

}  // namespace

ViewportGeometry ViewportScene::geometry(uint64_t index) const {
    if (index >= geometry_count()) {
        fail();
        return {};
    }
    if (!mapped.geometry) return geometry_records[index];
    ViewportGeometry record;
    uint64_t implicit_before = 0;
    if (!mapped_geometry(index, record, implicit_before)) return {};
    // A caller often reads a record and then its elements, and virtual_owner finds the owner of
    // those in this hint without a search.
    if (SceneHints* hints = hints_for(validation)) remember(hints->recent, index, implicit_before, record);
    return record;
}

bool ViewportScene::virtual_owner(unsigned kind, uint64_t index, ViewportGeometry& owner,
                                  uint64_t& implicit_before) const {
    const uint64_t totals[5] = {mapped.coordinate_total, mapped.ring_end_total, mapped.mesh_vertex_total,
                                mapped.triangle_total, mapped.edge_total};
    const uint64_t total = totals[kind];
    // Subtracts only after the start test, so nothing wraps, and an empty range holds no index.
    const auto holds = [&](const ViewportGeometry& record) {
        const ViewportRange& range = range_of(record, kind);
        return index >= range.start && index - range.start < range.count;
    };
    SceneHints* hints = hints_for(validation);
    if (hints) {
        // A hint is used without reading the record again, so without this test a scene that has
        // failed would go on answering from hints.
        if (!is_valid()) return false;
        OwnerHint& hint = hints->kinds[kind];
        for (const OwnerHint* known : {&hint, &hints->recent})
            if (known->have && holds(known->owner)) {
                owner = known->owner;
                implicit_before = known->implicit_before;
                // Moves the hint of this kind up to the recent record, so that the walk below
                // starts from there next time.
                if (known != &hint) hint = *known;
                return true;
            }
        // Suits reading in order: when the index has just left the hinted record, its owner is
        // usually among the next few. A record that starts past the index ends the walk, and the
        // search below takes over.
        if (hint.have && index >= range_of(hint.owner, kind).start)
            for (uint64_t step = 1; step <= OWNER_WALK_STEPS && hint.record + step < mapped.geometry_count; step++) {
                if (!mapped_geometry(hint.record + step, owner, implicit_before)) return false;
                const ViewportRange& range = range_of(owner, kind);
                // A range that leaves the virtual table makes the record unusable. The element
                // accessors turn this false into a failure of the scene.
                if (range.start > total || range.count > total - range.start) return false;
                if (holds(owner)) {
                    remember(hint, hint.record + step, implicit_before, owner);
                    return true;
                }
                if (index < range.start) break;
            }
    }
    // Relies on the range starts of one kind not decreasing from record to record. Empty ranges
    // send the search upwards: with starts 0, 4, 4 and counts 4, 0, 6, index 4 first tries record
    // 1, which holds nothing, and then finds record 2.
    uint64_t lo = 0, hi = mapped.geometry_count;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (!mapped_geometry(mid, owner, implicit_before)) return false;
        const ViewportRange& range = range_of(owner, kind);
        if (range.start > total || range.count > total - range.start) return false;
        if (index < range.start) {
            hi = mid;
        } else if (index - range.start < range.count) {
            if (hints) remember(hints->kinds[kind], mid, implicit_before, owner);
            return true;
        } else {
            lo = mid + 1;
        }
    }
    return false;
}

namespace {

// The stored index of a virtual element of a non-implicit record, or false when it leaves the stored table.
bool stored_index(uint64_t index, uint64_t implicit_before, unsigned kind, uint64_t stored_count, uint64_t& stored) {
    // Each implicit rectangle ahead takes up virtual positions but no storage. With 3 of them
    // ahead, coordinate 20 is stored at 20 - 4 * 3 = 8. An index below the skipped amount
    // contradicts the record and is refused.
    const uint64_t skipped = IMPLICIT_WIDTH[kind] * implicit_before;
    if (index < skipped) return false;
    stored = index - skipped;
    return stored < stored_count;
}

}  // namespace

// The pattern of the five element accessors: take it from memory if there is no geometry view,
// else find the owning record, then compute the element for an implicit rectangle or read it from
// its stored position. A path that yields nothing ends in fail() and a zero value.
IntPoint ViewportScene::coordinate(uint64_t index) const {
    if (!mapped.geometry) {
        if (index < coordinates.size()) return coordinates[index];
        fail();
        return {0, 0};
    }
    ViewportGeometry owner;
    uint64_t k = 0, stored = 0;
    if (index < mapped.coordinate_total && virtual_owner(CoordinateBuffer, index, owner, k)) {
        const uint64_t j = index - owner.coordinate_range.start;
        if (owner.implicit_rectangle) {
            // The code of the rectangle holds the corner numbers of its four coordinates at bits
            // 0, 2, 4 and 6, so the order and starting corner of the ring survive without stored
            // points.
            if (j < 4) return box_corner(owner.bounds, rectangle_code_field(owner.rectangle_code, 2 * unsigned(j)));
        } else if (stored_index(index, k, CoordinateBuffer, mapped.coordinate_stored, stored) &&
                   ensure_valid(9, 0, stored)) {
            return {mapped_i64(mapped.coordinates, stored, 16, 0), mapped_i64(mapped.coordinates, stored, 16, 1)};
        }
    }
    fail();
    return {0, 0};
}

uint64_t ViewportScene::ring_end(uint64_t index) const {
    if (!mapped.geometry) {
        if (index < ring_ends.size()) return ring_ends[index];
        fail();
        return 0;
    }
    ViewportGeometry owner;
    uint64_t k = 0, stored = 0;
    if (index < mapped.ring_end_total && virtual_owner(RingEndBuffer, index, owner, k)) {
        if (owner.implicit_rectangle) {
            // An implicit rectangle has one ring, which ends after its last coordinate:
            // coordinates from 40 with a count of 4 give 44. The value is a position in the
            // virtual coordinate table, not relative to the record.
            if (index == owner.ring_range.start) return owner.coordinate_range.start + owner.coordinate_range.count;
        } else if (stored_index(index, k, RingEndBuffer, mapped.ring_end_stored, stored) &&
                   ensure_valid(10, 0, stored)) {
            return mapped_u64(mapped.ring_ends, stored, 8, 0);
        }
    }
    fail();
    return 0;
}

DoublePoint ViewportScene::mesh_vertex(uint64_t index) const {
    if (!mapped.geometry) {
        if (index < mesh_vertices.size()) return mesh_vertices[index];
        fail();
        return {0, 0};
    }
    ViewportGeometry owner;
    uint64_t k = 0, stored = 0;
    if (index < mapped.mesh_vertex_total && virtual_owner(MeshVertexBuffer, index, owner, k)) {
        const uint64_t j = index - owner.mesh_vertex_range.start;
        if (owner.implicit_rectangle) {
            // Mesh vertices have corner numbers of their own, at bits 8 to 14, so their order may
            // differ from that of the coordinates.
            if (j < 4) {
                const IntPoint corner =
                    box_corner(owner.bounds, rectangle_code_field(owner.rectangle_code, 8 + 2 * unsigned(j)));
                return {double(corner.x), double(corner.y)};
            }
        } else if (stored_index(index, k, MeshVertexBuffer, mapped.mesh_vertex_stored, stored) &&
                   ensure_valid(11, 0, stored)) {
            return {mapped_f64(mapped.mesh_vertices, stored, 16, 0), mapped_f64(mapped.mesh_vertices, stored, 16, 1)};
        }
    }
    fail();
    return {0, 0};
}

ViewportTriangle ViewportScene::triangle(uint64_t index) const {
    if (!mapped.geometry) {
        if (index < triangles.size()) return triangles[index];
        fail();
        return {0, 0, 0};
    }
    ViewportGeometry owner;
    uint64_t k = 0, stored = 0;
    if (index < mapped.triangle_total && virtual_owner(TriangleBuffer, index, owner, k)) {
        const uint64_t t = index - owner.triangle_range.start;
        if (owner.implicit_rectangle) {
            if (t < 2) {
                const uint64_t m = owner.mesh_vertex_range.start;
                // The first triangle has its corners at bits 16, 18 and 20, the second at 22, 24
                // and 26. They count from the first mesh vertex of the record, so `m` is added to
                // get virtual vertex indices.
                const unsigned bit = 16 + 6 * unsigned(t);
                return {m + rectangle_code_field(owner.rectangle_code, bit),
                        m + rectangle_code_field(owner.rectangle_code, bit + 2),
                        m + rectangle_code_field(owner.rectangle_code, bit + 4)};
            }
        } else if (stored_index(index, k, TriangleBuffer, mapped.triangle_stored, stored) &&
                   ensure_valid(12, 0, stored)) {
            return {mapped_u64(mapped.triangles, stored, 24, 0), mapped_u64(mapped.triangles, stored, 24, 1),
                    mapped_u64(mapped.triangles, stored, 24, 2)};
        }
    }
    fail();
    return {0, 0, 0};
}

ViewportEdge ViewportScene::edge(uint64_t index) const {
    if (!mapped.geometry) {
        if (index < edges.size()) return edges[index];
        fail();
        return {0, 0};
    }
    ViewportGeometry owner;
    uint64_t k = 0, stored = 0;
    if (index < mapped.edge_total && virtual_owner(EdgeBuffer, index, owner, k)) {
        const uint64_t e = index - owner.edge_range.start;
        if (owner.implicit_rectangle) {
            if (e < 4) {
                const uint64_t m = owner.mesh_vertex_range.start;
                // Each edge takes two fields, its start and its end, from bit 28 on; the last
                // edge, e = 3, reads bits 40 and 42.
                const unsigned bit = 28 + 4 * unsigned(e);
                return {m + rectangle_code_field(owner.rectangle_code, bit),
                        m + rectangle_code_field(owner.rectangle_code, bit + 2)};
            }
        } else if (stored_index(index, k, EdgeBuffer, mapped.edge_stored, stored) && ensure_valid(13, 0, stored)) {
            return {mapped_u64(mapped.edges, stored, 16, 0), mapped_u64(mapped.edges, stored, 16, 1)};
        }
    }
    fail();
    return {0, 0};
}

// ---- instance origins ----

bool ViewportScene::placement_element_origin(const ViewportPlacement& placement, uint32_t column, uint32_t row,
                                             uint64_t instance, IntPoint& origin) const {
    // Explicit placements go by `instance` alone and ignore column and row; grids do the reverse.
    if (placement.explicit_offsets) {
        const ViewportRange& range = placement.offset_range;
        // The second test keeps range.start + instance from wrapping to a low index that would
        // look valid.
        if (instance >= range.count || range.start > std::numeric_limits<uint64_t>::max() - instance) return fail();
        const IntPoint offset = placement_offset(range.start + instance);
        if (!is_valid()) return false;
        // The sum of two 64-bit values fits in 128 bits, so it can be formed first and tested
        // against the 64-bit range afterwards.
        const __int128 x = __int128(placement.origin.x) + offset.x;
        const __int128 y = __int128(placement.origin.y) + offset.y;
        constexpr __int128 low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
        if (x < low || x > high || y < low || y > high) return fail();
        origin = {int64_t(x), int64_t(y)};
        return true;
    }
    if (column >= placement.columns || row >= placement.rows) return fail();
    const auto place = [&](double grid_origin, double column_step, double row_step, int64_t& out) {
        // The order of the additions is part of the result, since regrouping floating-point sums
        // can change the last bits and so the rounding. For example, origin 10.25 and step 2.5 at
        // column 3, row 0 give 7.5 + 10.25 = 17.75, which rounds to 18.
        double value = double(column) * column_step;
        value += grid_origin;
        value += double(row) * row_step;
        value = std::round(value);
        // Tested before the cast, because converting a double outside the int64_t range is
        // undefined behaviour. 2^63 itself is excluded, as the largest int64_t is one less.
        if (!std::isfinite(value) || value < -TWO_TO_63 || value >= TWO_TO_63) return false;
        out = int64_t(value);
        return true;
    };
    // Both axes go into a local first, so `origin` is left unchanged when either of them fails.
    IntPoint result;
    if (!place(placement.grid_origin.x, placement.column_step.x, placement.row_step.x, result.x) ||
        !place(placement.grid_origin.y, placement.column_step.y, placement.row_step.y, result.y))
        return fail();
    origin = result;
    return true;
}

// ---- materialisation ----

namespace {

// Copies a mapped table into its vector through the element accessor on the first call; later
// calls find it filled and return it. Without a view the vector already is the table. A failed
// read adds its fallback value, so the length always matches and the caller has to check the
// failure flag.
template <class T, class Read>
const std::vector<T>& materialize(std::vector<T>& table, bool has_view, uint64_t total, Read read) {
    if (has_view && table.empty() && total > 0) {
        table.reserve(total);
        for (uint64_t i = 0; i < total; i++) table.push_back(read(i));
    }
    return table;
}

}  // namespace

// The result includes the coordinates of implicit rectangles, so virtual indices such as those in
// coordinate_range apply to it directly. The same holds for the four element tables below.
const std::vector<IntPoint>& ViewportScene::materialize_coordinates() {
    return materialize(coordinates, mapped.geometry != nullptr, coordinate_count(),
                       [&](uint64_t i) { return coordinate(i); });
}
const std::vector<uint64_t>& ViewportScene::materialize_ring_ends() {
    return materialize(ring_ends, mapped.geometry != nullptr, ring_end_count(), [&](uint64_t i) { return ring_end(i); });
}
const std::vector<DoublePoint>& ViewportScene::materialize_mesh_vertices() {
    return materialize(mesh_vertices, mapped.geometry != nullptr, mesh_vertex_count(),
                       [&](uint64_t i) { return mesh_vertex(i); });
}
const std::vector<ViewportTriangle>& ViewportScene::materialize_triangles() {
    return materialize(triangles, mapped.geometry != nullptr, triangle_count(), [&](uint64_t i) { return triangle(i); });
}
const std::vector<ViewportEdge>& ViewportScene::materialize_edges() {
    return materialize(edges, mapped.geometry != nullptr, edge_count(), [&](uint64_t i) { return edge(i); });
}
const std::vector<ViewportPlacement>& ViewportScene::materialize_placements() {
    return materialize(placements, mapped.placements != nullptr, placement_count(),
                       [&](uint64_t i) { return placement(i); });
}

// ---- range checks ----

bool ViewportScene::check_range(ViewportTable table, const ViewportRange& range, ErrorHandler& error) const {
    // Sizes come from the count methods, so one check serves memory and mapped tables, and for
    // geometry elements it covers the virtual positions.
    uint64_t size = 0;
    switch (table) {
        case ViewportTable::Geometry: size = geometry_count(); break;
        case ViewportTable::Placements: size = placement_count(); break;
        case ViewportTable::PlacementOffsets: size = placement_offset_count(); break;
        case ViewportTable::Labels: size = labels.size(); break;
        case ViewportTable::Ports: size = ports.size(); break;
        case ViewportTable::Connections: size = connections.size(); break;
        case ViewportTable::Coordinates: size = coordinate_count(); break;
        case ViewportTable::RingEnds: size = ring_end_count(); break;
        case ViewportTable::MeshVertices: size = mesh_vertex_count(); break;
        case ViewportTable::Triangles: size = triangle_count(); break;
        case ViewportTable::Edges: size = edge_count(); break;
    }
    if (range_fits(range, size)) return true;
    error.set_error("Viewport scene range exceeds its table.");
    return false;
}

// Stops at the first range or index that does not fit and leaves the message in `error`. The top
// cell has to exist, so a scene without cells is refused.
bool ViewportScene::check_tables(ErrorHandler& error) const {
    if (cells.empty() || top_cell >= cells.size()) {
        error.set_error("Viewport scene range exceeds its table.");
        return false;
    }
    for (const ViewportCell& cell : cells)
        if (!check_range(ViewportTable::Geometry, cell.geometry_range, error) ||
            !check_range(ViewportTable::Placements, cell.placement_range, error) ||
            !check_range(ViewportTable::Labels, cell.label_range, error) ||
            !check_range(ViewportTable::Ports, cell.port_range, error) ||
            !check_range(ViewportTable::Connections, cell.connection_range, error))
            return false;
    const ViewportRange layer_table{0, layers.size()}, cell_table{0, cells.size()};
    // For single indices, which must lie strictly below the size; check_range would also accept an
    // empty range at the end.
    const auto inside = [&](uint64_t index, const ViewportRange& table) {
        if (index < table.count) return true;
        error.set_error("Viewport scene range exceeds its table.");
        return false;
    };
    // Records in a view are not visited here, which spares reading the whole file; they are
    // checked one by one through ensure_valid as they are read. The same goes for the placements
    // below.
    if (!mapped.geometry)
        for (const ViewportGeometry& record : geometry_records)
            if (!inside(record.cell, cell_table) || !inside(record.layer, layer_table) ||
                !check_range(ViewportTable::Coordinates, record.coordinate_range, error) ||
                !check_range(ViewportTable::RingEnds, record.ring_range, error) ||
                !check_range(ViewportTable::MeshVertices, record.mesh_vertex_range, error) ||
                !check_range(ViewportTable::Triangles, record.triangle_range, error) ||
                !check_range(ViewportTable::Edges, record.edge_range, error))
                return false;
    if (!mapped.placements)
        for (const ViewportPlacement& placement : placements)
            if (!inside(placement.parent_cell, cell_table) || !inside(placement.child_cell, cell_table) ||
                !check_range(ViewportTable::PlacementOffsets, placement.offset_range, error))
                return false;
    // Labels have no mapped form in these accessors, so they are checked for each scene.
    for (const ViewportLabel& label : labels)
        if (!inside(label.cell, cell_table) || !inside(label.layer, layer_table)) return false;
    return true;
}

}  // namespace lumo
