// Fuzz driver for loading direct field files: the input is a direct field file (the seed is one written
// for a small scene of a flat, very wide top cell); whatever loads is checked both at once and on first
// use (as it is and with its checksum made right again), and a field that fails on first use is replaced
// by the one built from the scene.

#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_driver.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/viewport_scene.h"
#include "viewport/sidecar/scene_sidecar.h"
#include "viewport/sidecar/sidecar_format.h"

namespace {

using namespace lumo;

constexpr uint64_t SCENE_CHECKSUM = 0x1234;

// A flat top cell of two records on two layers whose per-cell counts ask for a field; so wide that the
// field has one row.
std::shared_ptr<ViewportScene> flat_scene() {
    auto scene = std::make_shared<ViewportScene>();
    ViewportCell cell;
    cell.name = "TOP";
    cell.geometry_range = {0, 2};
    cell.bounds = {{0, 0}, {1000000, 10}};
    cell.bounds_valid = true;
    scene->cells.push_back(cell);
    scene->layers.resize(2);
    for (uint64_t k = 0; k < 2; k++) {
        ViewportGeometry g;
        g.layer = k;
        g.bounds = k == 0 ? IntBox{{0, 0}, {600000, 10}} : IntBox{{400000, 0}, {1000000, 10}};
        scene->geometry_records.push_back(g);
    }
    scene->cell_layer_lists = {{0, 1}};
    scene->cell_own_bounds = {cell.bounds};
    scene->cell_own_bounds_valid = {1};
    scene->cell_triangle_counts = {600000};
    scene->cell_edge_counts = {0};
    return scene;
}

void load(const std::string& input) {
    static const std::shared_ptr<ViewportScene> scene = flat_scene();
    for (const bool defer : {false, true}) {
        auto mapping = std::make_shared<ViewportSidecarMapping>();
        mapping->data = reinterpret_cast<const uint8_t*>(input.data());
        mapping->size = input.size();
        if (auto field = load_direct_field(mapping, SCENE_CHECKSUM, *scene, defer)) {
            lumo::fuzz::count_surface(defer ? "loaded, checks deferred" : "loaded");
            lumo::fuzz::check(field->width >= 1 && field->height >= 1 && !field->planes.empty(), "a loaded field has a grid");
            ViewportScene holder;
            holder.top_cell = scene->top_cell;
            holder.cells = scene->cells;
            holder.layers = scene->layers;
            holder.geometry_records = scene->geometry_records;
            holder.cell_layer_lists = scene->cell_layer_lists;
            holder.cell_own_bounds = scene->cell_own_bounds;
            holder.cell_own_bounds_valid = scene->cell_own_bounds_valid;
            holder.cell_triangle_counts = scene->cell_triangle_counts;
            holder.cell_edge_counts = scene->cell_edge_counts;
            holder.direct_field = field;
            // Two threads meet the deferred checks; both see the same field.
            const ViewportDirectField* seen = nullptr;
            std::thread other([&] { seen = checked_direct_field(holder); });
            const ViewportDirectField* checked = checked_direct_field(holder);
            other.join();
            lumo::fuzz::check(seen == checked && checked != nullptr, "both threads see one checked field");
            const uint64_t count = uint64_t(checked->width) * checked->height * checked->planes.size();
            if (checked != field.get()) {
                lumo::fuzz::count_surface("replaced on first use");
                lumo::fuzz::check(defer && checked->values.size() == count, "a replacement holds every value");
            }
            for (uint64_t k = 0; k < count; k++) {
                const float value = checked->mapped_values ? std::bit_cast<float>(load_le32(checked->mapped_values + 4 * k))
                                                           : checked->values[k];
                lumo::fuzz::check(std::isfinite(value) && value >= 0, "checked values are finite and not negative");
            }
        }
        mapping->data = nullptr;
    }
}

// The input with its checksum made right again, so that mutations reach the value checks.
void run(const std::string& input) {
    load(input);
    if (input.size() < 40) return;
    std::string sealed = input;
    auto* p = reinterpret_cast<uint8_t*>(sealed.data());
    store_le64(p + 32, fnv1a64(p + 40, sealed.size() - 40));
    load(sealed);
}

std::vector<std::string> seeds() {
    char dir[] = "/tmp/lumora-direct-field-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) return {};
    const std::string path = std::string(dir) + "/seed.lmvl";
    std::vector<std::string> out;
    const auto field = compute_direct_field(*flat_scene());
    if (field && write_direct_field(path, SCENE_CHECKSUM, *field)) {
        std::ifstream in(path, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
    lumo::fuzz::check(!out.empty() && out[0].size() < 20000, "the seed field file is written and small");
    return out;
}

}  // namespace

LUMORA_FUZZ_DRIVER("viewport_direct_field", seeds, run)
