// Fuzz driver for opening scene files and the first-use checks of their chunks: the input is a scene file
// (the seeds are files written by the scene writer); whatever opens is read at every element, past the
// ends and from several threads, and must either give values or fail the scene for good.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_driver.h"
#include "viewport/builder/scene_builder.h"
#include "viewport/scene/mapped_scene.h"
#include "viewport/sidecar/scene_sidecar.h"
#include "viewport/sidecar/sidecar_format.h"

namespace {

using namespace lumo;

const ViewportSourceIdentity IDENTITY{"/fuzz/layout.gds", 100, 200};

// Every element of every table; `past` more beyond each end. Virtual buffers are read up to a bound.
void read_everything(const ViewportScene& scene, uint64_t past) {
    const ViewportMappedTables& m = scene.mapped;
    // Counts are bounded by the section sizes, hence by the input.
    for (uint64_t i = 0; i < m.geometry_count + past; i++) scene.geometry(i);
    for (uint64_t i = 0; i < m.placement_count + past; i++) scene.placement(i);
    for (uint64_t i = 0; i < m.placement_offset_count + past; i++) scene.placement_offset(i);
    for (uint64_t i = 0; i < m.coordinate_total + past && i < 100000; i++) scene.coordinate(i);
    for (uint64_t i = 0; i < m.ring_end_total + past && i < 100000; i++) scene.ring_end(i);
    for (uint64_t i = 0; i < m.mesh_vertex_total + past && i < 100000; i++) scene.mesh_vertex(i);
    for (uint64_t i = 0; i < m.triangle_total + past && i < 100000; i++) scene.triangle(i);
    for (uint64_t i = 0; i < m.edge_total + past && i < 100000; i++) scene.edge(i);
    for (uint64_t i = 0; i < m.grid_bin_count + past; i++) scene.grid_bin(i);
    for (uint64_t i = 0; i < m.grid_entry_count + past; i++) scene.grid_entry(i);
}

// The input with its chunk checksums and header checksum made right again, so that mutations reach the
// checks behind them; unchanged when its table does not describe it.
std::string reseal(std::string bytes) {
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    const uint64_t size = bytes.size();
    if (size < SIDECAR_TABLE_END) return bytes;
    uint64_t offsets[16], sizes[16], position = SIDECAR_TABLE_END;
    for (int i = 0; i < 16; i++) {
        offsets[i] = load_le64(p + 40 + 24 * i + 8);
        sizes[i] = load_le64(p + 40 + 24 * i + 16);
        if (offsets[i] != position || sizes[i] > size - position) return bytes;
        position += sizes[i];
    }
    uint8_t* meta = p + offsets[15];
    if (sizes[15] >= SIDECAR_METADATA_HEAD) {
        const uint64_t chunks = load_le64(meta + 24), cells = load_le64(meta + 32), lists = load_le64(meta + 40);
        if (cells < (uint64_t(1) << 40) && lists < (uint64_t(1) << 40) && chunks < (uint64_t(1) << 40)) {
            const uint64_t first = SIDECAR_METADATA_HEAD + 136 * cells + 8 * lists;
            for (uint64_t k = 0; k < chunks && first + 144 * (k + 1) <= sizes[15]; k++) {
                uint8_t* d = meta + first + 144 * k;
                const uint32_t section = load_le32(d);
                const uint64_t at = load_le64(d + 8), length = load_le64(d + 16);
                if (section < 1 || section > 16 || at > sizes[section - 1] || length > sizes[section - 1] - at) continue;
                store_le64(d + 136, fnv1a64(p + offsets[section - 1] + at, std::size_t(length)));
            }
        }
    }
    uint64_t hash = fnv1a64(p + 40, 384);
    for (int s : {1, 2, 3, 4, 7, 8, 16}) hash = fnv1a64(p + offsets[s - 1], std::size_t(sizes[s - 1]), hash);
    store_le64(p + 32, hash);
    return bytes;
}

void open_and_read(const std::string& input) {
    auto mapping = std::make_shared<ViewportSidecarMapping>();
    mapping->data = reinterpret_cast<const uint8_t*>(input.data());
    mapping->size = input.size();
    {
        std::shared_ptr<ViewportScene> scene = open_viewport_scene_sidecar(mapping, IDENTITY, nullptr, 0);
        if (scene) {
            lumo::fuzz::count_surface("opened");
            std::thread other([&] { read_everything(*scene, 0); });
            read_everything(*scene, 0);
            other.join();
            ErrorHandler error;
            const bool valid = scene->report_validation(error);
            lumo::fuzz::check(valid == error.ok(), "validation result and report agree");
            if (!valid) lumo::fuzz::count_surface("failed on use");
            // Past the ends every table fails the scene, for good.
            read_everything(*scene, 1);
            lumo::fuzz::check(!scene->is_valid() && !scene->ensure_valid(5, 0, 0), "a failed scene stays failed");
        }
    }
    // The input's bytes are not a mapping of this process: nothing to unmap.
    mapping->data = nullptr;
}

void run(const std::string& input) {
    open_and_read(input);
    open_and_read(reseal(input));
}

std::vector<std::string> seeds() {
    char dir[] = "/tmp/lumora-sidecar-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) return {};
    const std::string path = std::string(dir) + "/seed.lmvs";
    ErrorHandler error;
    GeometryContext context;
    context.grid = 1;
    ViewportSceneBuilder builder(nullptr, std::nullopt, context, &error);
    layout::ExactRational one;
    one.numerator = 1;
    one.denominator = 1;
    builder.units(one);
    const uint64_t top = builder.begin_cell("TOP");
    const uint64_t a = builder.begin_cell("A");
    std::vector<IntPoint> box{{0, 0}, {100, 0}, {100, 40}, {0, 40}}, triangle{{0, 0}, {30, 0}, {0, 50}},
        pentagon{{0, 0}, {20, 0}, {25, 10}, {10, 20}, {-5, 10}};
    builder.polygon(top, false, {1, 0}, box, {}, nullptr, 0);
    builder.polygon(top, false, {2, 0}, triangle, {}, nullptr, 0);
    builder.polygon(a, false, {3, 0}, pentagon, {}, nullptr, 0);
    std::vector<IntPoint> at{{5, 5}};
    builder.label(top, {4, 0}, at, "L", 0, 0.0, 1.0, false, {}, nullptr, 0);
    layout::LayoutPlacement grid;
    grid.cell = top;
    grid.name = "A";
    grid.repetition.kind = layout::LayoutRepetition::Lattice;
    grid.repetition.count_a = grid.repetition.count_b = 2;
    grid.repetition.step_a = {50, 0};
    grid.repetition.step_b = {0, 50};
    builder.placement(grid);
    layout::LayoutPlacement list;
    list.cell = top;
    list.name = "A";
    list.repetition.kind = layout::LayoutRepetition::Explicit;
    list.repetition.offsets = {{0, 200}, {30, 300}};
    builder.placement(list);
    std::vector<std::string> out;
    std::shared_ptr<ViewportScene> scene = builder.build_scene(false);
    if (scene && write_viewport_scene_sidecar(builder, path, *scene, IDENTITY, nullptr, 0)) {
        std::ifstream in(path, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
    lumo::fuzz::check(!out.empty() && !out[0].empty(), "the seed scene file is written");
    return out;
}

}  // namespace

LUMORA_FUZZ_DRIVER("viewport_sidecar", seeds, run)
