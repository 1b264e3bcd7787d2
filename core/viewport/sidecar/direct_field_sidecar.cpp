// The direct field of a file-backed scene in its own file (".lmvl" beside the scene file), bound to the
// scene file by that file's header checksum, mapped and checked on every open and rebuilt when refused.
// The checks that read every byte (the checksum over the file, every value finite and not negative) wait
// for the first use of the values when an existing file is opened, so that opening costs no pass over it.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <future>

#include "viewport/scene/direct_field.h"
#include "viewport/sidecar/scene_sidecar.h"
#include "viewport/sidecar/sidecar_writer.h"

namespace lumo {

namespace {

constexpr uint64_t FIELD_HEADER = 112;
constexpr std::size_t FIELD_BLOCK = 1 << 18;
constexpr std::size_t FIELD_PIECE = 1 << 23;

}  // namespace

uint64_t direct_field_file_size(const ViewportDirectField& field) {
    return FIELD_HEADER + 16 * uint64_t(field.planes.size()) +
           4 * uint64_t(field.width) * field.height * field.planes.size();
}

bool write_direct_field_unpublished(ViewportSidecarWriter& writer, const std::string& path, uint64_t scene_checksum,
                                    const ViewportDirectField& field, unsigned threads) {
    const uint64_t plane_size = uint64_t(field.width) * field.height;
    const uint64_t planes = field.planes.size();
    if (planes == 0 || field.values.size() != plane_size * planes) return false;
    const uint64_t values_offset = FIELD_HEADER + 16 * planes;
    const uint64_t file_size = direct_field_file_size(field);
    if (writer.descriptor() < 0 && !writer.open_temporary(path)) return false;
    bool ok = writer.write_bytes("LMVL", 4) && writer.write_version() && writer.write_version() &&
              writer.write_u32(0x01020304) && writer.write_u32(uint32_t(FIELD_HEADER)) && writer.write_u64(file_size) &&
              writer.write_u64(scene_checksum) && writer.write_u64(0);
    writer.hash_header = true;
    ok = ok && writer.write_u64(field.top_cell) && writer.write_box(field.bounds) && writer.write_u32(field.width) &&
         writer.write_u32(field.height) && writer.write_u32(uint32_t(planes)) && writer.write_u32(1) &&
         writer.write_u64(FIELD_HEADER) && writer.write_u64(values_offset);
    for (uint64_t p = 0; p < planes && ok; p++)
        ok = writer.write_u32(field.planes[p]) && writer.write_u32(0) &&
             writer.write_u64(values_offset + 4 * plane_size * p);
    if constexpr (std::endian::native == std::endian::little) {
        // The values in memory are the file's bytes: their checksum is taken on a helper thread while they
        // are written.
        writer.hash_header = false;
        const uint64_t head_hash = writer.header_hash;
        std::future<uint64_t> hashed = std::async(std::launch::async, [&] {
            return fnv1a64(field.values.data(), field.values.size() * 4, head_hash);
        });
        // In pieces on several threads; a writer with write-behind starts the disk writes as it goes.
        ok = ok && writer.write_pieces(reinterpret_cast<const uint8_t*>(field.values.data()), field.values.size() * 4,
                                       FIELD_PIECE, threads);
        writer.header_hash = hashed.get();
    } else {
        // Values in blocks: one checksum step and one buffered write per block instead of per value.
        std::vector<uint8_t> block;
        for (std::size_t first = 0; first < field.values.size() && ok; first += FIELD_BLOCK) {
            const std::size_t count = std::min(FIELD_BLOCK, field.values.size() - first);
            block.resize(4 * count);
            for (std::size_t k = 0; k < count; k++)
                store_le32(block.data() + 4 * k, std::bit_cast<uint32_t>(field.values[first + k]));
            ok = writer.write_bytes(block.data(), block.size());
        }
    }
    writer.hash_header = false;
    return ok && writer.position() == file_size && writer.patch_u64(32, writer.header_hash);
}

bool write_direct_field(const std::string& path, uint64_t scene_checksum, const ViewportDirectField& field) {
    ViewportSidecarWriter writer;
    return write_direct_field_unpublished(writer, path, scene_checksum, field) && writer.publish();
}

namespace {

// The checks over the whole file: the checksum of bytes 40 to the end, every value finite and not
// negative.
bool direct_field_bytes_pass(const uint8_t* p, uint64_t size, const uint8_t* values, uint64_t count) {
    if (load_le64(p + 32) != fnv1a64(p + 40, std::size_t(size - 40))) return false;
    for (uint64_t k = 0; k < count; k++) {
        const float value = std::bit_cast<float>(load_le32(values + 4 * k));
        if (!std::isfinite(value) || value < 0.0f) return false;
    }
    return true;
}

}  // namespace

// With `defer`, the whole-file checks are left to `checked_direct_field`.
std::shared_ptr<ViewportDirectField> load_direct_field(const std::shared_ptr<ViewportSidecarMapping>& mapping,
                                                       uint64_t scene_checksum, const ViewportScene& scene,
                                                       bool defer) {
    if (!mapping || mapping->size < FIELD_HEADER) return nullptr;
    const uint8_t* p = mapping->data;
    const uint64_t size = mapping->size;
    if (std::memcmp(p, "LMVL", 4) != 0 || load_le32(p + 4) != 0x00010001 || load_le32(p + 8) != 0x01020304 ||
        load_le32(p + 12) != FIELD_HEADER || load_le64(p + 16) != size || load_le64(p + 24) != scene_checksum)
        return nullptr;
    const uint64_t top = load_le64(p + 40);
    const IntBox bounds{{int64_t(load_le64(p + 48)), int64_t(load_le64(p + 56))},
                        {int64_t(load_le64(p + 64)), int64_t(load_le64(p + 72))}};
    const uint32_t width = load_le32(p + 80), height = load_le32(p + 84), planes = load_le32(p + 88);
    if (top != scene.top_cell || width < 1 || width > DIRECT_FIELD_MAX_SIDE || height < 1 ||
        height > DIRECT_FIELD_MAX_SIDE || planes < 1 || planes > scene.layers.size() || load_le32(p + 92) != 1 ||
        load_le64(p + 96) != FIELD_HEADER || load_le64(p + 104) != FIELD_HEADER + 16 * uint64_t(planes))
        return nullptr;
    const uint64_t plane_size = uint64_t(width) * height, count = plane_size * planes;
    const uint64_t values_offset = FIELD_HEADER + 16 * uint64_t(planes);
    if (count > DIRECT_FIELD_MAX_VALUES || size != values_offset + 4 * count) return nullptr;
    auto field = make_direct_field();
    if (!scene.plan_direct_field(*field) || !boxes_equal(field->bounds, bounds) || field->width != width ||
        field->height != height || field->planes.size() != planes)
        return nullptr;
    for (uint64_t j = 0; j < planes; j++) {
        const uint8_t* entry = p + FIELD_HEADER + 16 * j;
        if (load_le32(entry) != field->planes[j] || load_le32(entry + 4) != 0 ||
            load_le64(entry + 8) != values_offset + 4 * plane_size * j)
            return nullptr;
    }
    if (defer)
        field->check = std::make_shared<ViewportDirectFieldCheck>();
    else if (!direct_field_bytes_pass(p, size, p + values_offset, count))
        return nullptr;
    field->top_cell = top;
    field->mapped_values = p + values_offset;
    field->mapping = mapping;
    return field;
}

const ViewportDirectField* checked_direct_field(const ViewportScene& scene) {
    const ViewportDirectField* field = scene.direct_field.get();
    if (!field || !field->check) return field;
    ViewportDirectFieldCheck& check = *field->check;
    std::call_once(check.once, [&] {
        try {
            const uint64_t count = uint64_t(field->width) * field->height * field->planes.size();
            if (field->mapping && field->mapped_values &&
                direct_field_bytes_pass(field->mapping->data, field->mapping->size, field->mapped_values, count))
                return;
            check.failed = true;
            // Built from the scene instead, and written over the refused file for the next open.
            check.replacement = compute_direct_field(scene);
            if (check.replacement && !check.path.empty())
                write_direct_field(check.path, check.scene_checksum, *check.replacement);
        } catch (...) {
            check.failed = true;
        }
    });
    return check.failed ? check.replacement.get() : field;
}

std::string direct_field_file_path(const std::string& scene_path) {
    return scene_path.substr(0, scene_path.size() - 5) + ".lmvl";
}

void ViewportScene::attach_direct_field(const std::string& scene_path, uint64_t scene_checksum, bool written_now) {
    try {
        direct_field.reset();
        direct_field_path.clear();
        direct_field_cache_hit = false;
        const std::string path = direct_field_file_path(scene_path);
        const auto load = [&]() {
            auto field = load_direct_field(map_viewport_sidecar(path, true), scene_checksum, *this, true);
            if (field) {
                field->check->path = path;
                field->check->scene_checksum = scene_checksum;
            }
            return field;
        };
        if (auto field = load()) {
            direct_field = std::move(field);
            direct_field_path = path;
            direct_field_cache_hit = !written_now;
            return;
        }
        build_direct_field();
        if (!direct_field || !write_direct_field(path, scene_checksum, *direct_field)) return;
        if (auto field = load()) {
            direct_field = std::move(field);
            direct_field_path = path;
        }
    } catch (...) {
        direct_field_path.clear();
        direct_field_cache_hit = false;
    }
}

}  // namespace lumo
