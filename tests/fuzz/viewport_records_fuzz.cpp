// Fuzz driver for the element accessors of a scene whose tables lie in mapped bytes: geometry and placement
// records, implicit rectangles and stored buffers, read at every index and past the ends. The views are
// exactly as long as their counts say, so that a read outside them is caught by the sanitizers.
//
// Input: 16 count bytes (geometry and placement records, then stored and total counts of the five
// buffers, grid bins and entries, placement offsets), then the bytes of the views in that order; missing
// bytes are zeros.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_driver.h"
#include "viewport/scene/mapped_scene.h"
#include "viewport/scene/viewport_scene.h"

namespace {

using namespace lumo;

struct View {
    std::vector<uint8_t> bytes;
    const uint8_t* data() const { return bytes.empty() ? nullptr : bytes.data(); }
};

void run(const std::string& input) {
    uint8_t counts[16] = {};
    std::memcpy(counts, input.data(), std::min<std::size_t>(16, input.size()));
    std::size_t position = 16;
    // A view of `count` elements of `width` bytes, taken from the input (zeros past its end).
    const auto take = [&](uint64_t count, std::size_t width) {
        View view;
        view.bytes.assign(count * width, 0);
        if (position < input.size() && !view.bytes.empty())
            std::memcpy(view.bytes.data(), input.data() + position, std::min(view.bytes.size(), input.size() - position));
        position += view.bytes.size();
        return view;
    };
    const uint64_t geometry_count = counts[0] % 9, placement_count = counts[1] % 5;
    uint64_t stored[5], total[5];
    for (int k = 0; k < 5; k++) {
        stored[k] = counts[2 + k] % 33;
        total[k] = stored[k] + counts[7 + k] % 33;
    }
    const uint64_t bins = counts[12] % 9, entries = counts[13] % 9, offsets = counts[14] % 5;

    const View geometry = take(geometry_count, MAPPED_GEOMETRY_RECORD_SIZE);
    const View placements = take(placement_count, MAPPED_PLACEMENT_RECORD_SIZE);
    const unsigned widths[5] = {16, 8, 16, 24, 16};
    View buffers[5];
    for (int k = 0; k < 5; k++) buffers[k] = take(stored[k], widths[k]);
    const View grid_bins = take(bins, 8), grid_entries = take(entries, 16), placement_offsets = take(offsets, 16);

    ViewportScene scene;
    scene.cells.resize(2);
    scene.cell_levels = {0, 1};
    scene.validation = std::make_shared<ViewportSceneValidation>();
    ViewportMappedTables& m = scene.mapped;
    // A scene with records has a geometry view even when it is empty of bytes.
    static const uint8_t nothing = 0;
    m.geometry = geometry.data() ? geometry.data() : &nothing;
    m.geometry_count = geometry_count;
    m.coordinates = buffers[0].data();
    m.ring_ends = buffers[1].data();
    m.mesh_vertices = buffers[2].data();
    m.triangles = buffers[3].data();
    m.edges = buffers[4].data();
    m.coordinate_stored = stored[0];
    m.ring_end_stored = stored[1];
    m.mesh_vertex_stored = stored[2];
    m.triangle_stored = stored[3];
    m.edge_stored = stored[4];
    m.coordinate_total = total[0];
    m.ring_end_total = total[1];
    m.mesh_vertex_total = total[2];
    m.triangle_total = total[3];
    m.edge_total = total[4];
    m.placements = placements.data() ? placements.data() : &nothing;
    m.placement_count = placement_count;
    m.grid_bins = grid_bins.data() ? grid_bins.data() : &nothing;
    m.grid_bin_count = bins;
    m.grid_entries = grid_entries.data() ? grid_entries.data() : &nothing;
    m.grid_entry_count = entries;
    m.placement_offsets = placement_offsets.data() ? placement_offsets.data() : &nothing;
    m.placement_offset_count = offsets;

    for (uint64_t i = 0; i <= geometry_count; i++) {
        const ViewportGeometry record = scene.geometry(i);
        lumo::fuzz::check(i < geometry_count || record.source_type == ViewportSourceType::Polygon,
                          "a geometry index past the end gives the failure value");
    }
    for (uint64_t i = 0; i <= total[0]; i++) scene.coordinate(i);
    for (uint64_t i = 0; i <= total[1]; i++) scene.ring_end(i);
    for (uint64_t i = 0; i <= total[2]; i++) scene.mesh_vertex(i);
    for (uint64_t i = 0; i <= total[3]; i++) scene.triangle(i);
    for (uint64_t i = 0; i <= total[4]; i++) scene.edge(i);
    for (uint64_t i = 0; i <= bins; i++) scene.grid_bin(i);
    for (uint64_t i = 0; i <= entries; i++) scene.grid_entry(i);
    for (uint64_t i = 0; i <= offsets; i++) scene.placement_offset(i);
    for (uint64_t i = 0; i <= placement_count; i++) {
        const ViewportPlacement placement = scene.placement(i);
        IntPoint origin;
        scene.placement_element_origin(placement, 0, 0, 0, origin);
        scene.placement_element_origin(placement, placement.columns ? placement.columns - 1 : 0,
                                       placement.rows ? placement.rows - 1 : 0, placement.offset_range.count, origin);
    }
    // The last reads were past the ends: the scene has failed, and stays failed.
    lumo::fuzz::check(!scene.is_valid(), "a failed access marks the scene");
    lumo::fuzz::count_surface(geometry_count ? "geometry" : "empty");
}

void put(std::string& out, uint64_t value, int bytes = 8) {
    for (int i = 0; i < bytes; i++) out.push_back(char(value >> (8 * i)));
}

std::vector<std::string> seeds() {
    // Two implicit rectangles, then a stored pentagon (the ranges of a well-formed file).
    std::string counts(16, '\0');
    counts[0] = 3;
    counts[2] = 5;  // stored coordinates
    counts[7] = 8;  // coordinates of the rectangles
    counts[3] = 1;
    counts[8] = 2;
    counts[9] = 8;
    counts[10] = 4;
    counts[11] = 8;
    std::string records;
    const uint64_t code = 0b11100100 | uint64_t(0b11100100) << 8 | uint64_t(0b100100) << 16 | uint64_t(0b111000) << 22 |
                          uint64_t(0x3E94) << 28;
    for (uint64_t r = 0; r < 2; r++) {
        put(records, 0);
        put(records, 0);
        put(records, 0, 4);
        put(records, (r << 1) | 1, 4);
        for (uint64_t v : {r * 20, uint64_t(0), r * 20 + 10, uint64_t(5)}) put(records, v);
        for (uint64_t v : {4 * r, code, r, uint64_t(1), 4 * r, uint64_t(4), 2 * r, uint64_t(2), 4 * r, uint64_t(4),
                           uint64_t(0)})
            put(records, v);
    }
    put(records, 0);
    put(records, 0);
    put(records, 2, 4);
    put(records, 4, 4);
    for (uint64_t v : {uint64_t(0), uint64_t(0), uint64_t(4), uint64_t(4)}) put(records, v);
    for (uint64_t v : {uint64_t(8), uint64_t(5), uint64_t(2), uint64_t(1), uint64_t(8), uint64_t(0), uint64_t(4),
                       uint64_t(0), uint64_t(8), uint64_t(0), uint64_t(0)})
        put(records, v);
    std::string coordinates;
    for (uint64_t i = 0; i < 5; i++) {
        put(coordinates, 100 + i);
        put(coordinates, i);
    }
    std::string ring_end;
    put(ring_end, 13);
    std::string placement_seed(16, '\0');
    placement_seed[1] = 1;
    std::string placement;
    put(placement, 0);
    put(placement, 1);
    put(placement, 5);
    put(placement, 7);
    put(placement, 0);
    put(placement, 0x3FF0000000000000ull);  // scaling 1.0
    put(placement, 0);
    put(placement, 3, 4);
    put(placement, 2, 4);
    put(placement, 10);
    put(placement, 20);
    put(placement, 0, 4);
    put(placement, 0, 4);
    for (int k = 0; k < 6; k++) put(placement, 0);
    put(placement, 0);
    put(placement, 0);
    put(placement, 0);
    return {counts + records + coordinates + ring_end, placement_seed + placement, std::string(16, '\x07')};
}

}  // namespace

LUMORA_FUZZ_DRIVER("viewport_records_fuzz", seeds, run)
