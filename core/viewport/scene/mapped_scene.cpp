#include "viewport/scene/mapped_scene.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <span>

#include "base/byte_cursor.h"

namespace lumo {

namespace {

uint64_t load_u64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) value = value << 8 | bytes[i];
    return value;
}

uint64_t read_u64(ByteCursor& cursor) {
    uint8_t bytes[8];
    cursor.read(bytes, 8);
    return load_u64(bytes);
}

uint32_t read_u32(ByteCursor& cursor) {
    uint8_t bytes[4];
    cursor.read(bytes, 4);
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

int64_t read_i64(ByteCursor& cursor) { return std::bit_cast<int64_t>(read_u64(cursor)); }
double read_f64(ByteCursor& cursor) { return std::bit_cast<double>(read_u64(cursor)); }

ViewportRange read_range(ByteCursor& cursor) {
    ViewportRange range;
    range.start = read_u64(cursor);
    range.count = read_u64(cursor);
    return range;
}

IntPoint read_point(ByteCursor& cursor) {
    IntPoint p;
    p.x = read_i64(cursor);
    p.y = read_i64(cursor);
    return p;
}

bool read_finite_pair(ByteCursor& cursor, DoublePoint& p) {
    p.x = read_f64(cursor);
    p.y = read_f64(cursor);
    return std::isfinite(p.x) && std::isfinite(p.y);
}

}  // namespace

bool decode_sidecar_geometry(const uint8_t* bytes, ViewportGeometry& record, uint32_t& flags) {
    ByteCursor cursor(std::span<const uint8_t>(bytes, MAPPED_GEOMETRY_RECORD_SIZE));
    record.cell = read_u64(cursor);
    record.layer = read_u64(cursor);
    const uint32_t source_type = read_u32(cursor);
    flags = read_u32(cursor);
    if (source_type > 3) return false;
    record.source_type = ViewportSourceType(source_type);
    record.implicit_rectangle = (flags & 1u) != 0;
    record.bounds.min = read_point(cursor);
    record.bounds.max = read_point(cursor);
    record.coordinate_range = read_range(cursor);
    record.rectangle_code = 0;
    if (record.implicit_rectangle) {
        record.rectangle_code = record.coordinate_range.count;
        record.coordinate_range.count = 4;
    }
    record.ring_range = read_range(cursor);
    record.mesh_vertex_range = read_range(cursor);
    record.triangle_range = read_range(cursor);
    record.edge_range = read_range(cursor);
    record.source_offset = read_u64(cursor);
    return cursor.ok();
}

bool decode_sidecar_placement(const uint8_t* bytes, ViewportPlacement& placement) {
    ByteCursor cursor(std::span<const uint8_t>(bytes, MAPPED_PLACEMENT_RECORD_SIZE));
    placement.parent_cell = read_u64(cursor);
    placement.child_cell = read_u64(cursor);
    placement.origin = read_point(cursor);
    placement.rotation = read_f64(cursor);
    placement.scaling = read_f64(cursor);
    const uint64_t x_reflection = read_u64(cursor);
    placement.columns = read_u32(cursor);
    placement.rows = read_u32(cursor);
    placement.spacing = read_point(cursor);
    const uint32_t explicit_offsets = read_u32(cursor);
    const uint32_t reserved = read_u32(cursor);
    if (!std::isfinite(placement.rotation) || !std::isfinite(placement.scaling) || x_reflection > 1 ||
        explicit_offsets > 1 || reserved != 0)
        return false;
    placement.x_reflection = x_reflection != 0;
    placement.explicit_offsets = explicit_offsets != 0;
    if (!read_finite_pair(cursor, placement.grid_origin) || !read_finite_pair(cursor, placement.column_step) ||
        !read_finite_pair(cursor, placement.row_step))
        return false;
    placement.offset_range = read_range(cursor);
    placement.source_offset = read_u64(cursor);
    return cursor.ok();
}

uint64_t mapped_u64(const uint8_t* view, uint64_t index, unsigned width, unsigned field) {
    return load_u64(view + index * width + 8u * field);
}

int64_t mapped_i64(const uint8_t* view, uint64_t index, unsigned width, unsigned field) {
    return std::bit_cast<int64_t>(mapped_u64(view, index, width, field));
}

double mapped_f64(const uint8_t* view, uint64_t index, unsigned width, unsigned field) {
    return std::bit_cast<double>(mapped_u64(view, index, width, field));
}

}  // namespace lumo
