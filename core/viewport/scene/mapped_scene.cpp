/*
 * Turns the little-endian bytes of mapped geometry and placement records into the scene's
 * structures, and reads single 64-bit values out of mapped tables. The geometry decoder picks its
 * fields by fixed offset, while the placement decoder walks its record with a cursor, so there the
 * order of the reads is the layout. Both return false for a malformed record, and the placement
 * may by then be partly written, so its contents count only after true. No state is kept between
 * calls.
 */
#include "viewport/scene/mapped_scene.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <span>

#include "base/byte_cursor.h"

namespace lumo {

namespace {

uint64_t load_u64(const uint8_t* bytes) { return load_le64(bytes); }

uint64_t read_u64(ByteCursor& cursor) {
    uint8_t bytes[8];
    cursor.read(bytes, 8);
    return load_u64(bytes);
}

uint32_t read_u32(ByteCursor& cursor) {
    uint8_t bytes[4];
    cursor.read(bytes, 4);
    // Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would
    // not fit a signed int. Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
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

// Both values are read before either is tested, so the cursor moves 16 bytes whatever the result.
bool read_finite_pair(ByteCursor& cursor, DoublePoint& p) {
    p.x = read_f64(cursor);
    p.y = read_f64(cursor);
    return std::isfinite(p.x) && std::isfinite(p.y);
}

}  // namespace

bool decode_sidecar_geometry(const uint8_t* bytes, ViewportGeometry& record, uint32_t& flags) {
    // Fixed offsets of the 144-byte record (the caller hands whole records of a checked view).
    const auto u64 = [bytes](unsigned offset) { return load_le64(bytes + offset); };
    // A range is its start followed by its count, so the one at 56 has its count at 64 and the
    // next begins at 72.
    const auto range = [&](unsigned offset) { return ViewportRange{u64(offset), u64(offset + 8)}; };
    const uint32_t source_type = load_le32(bytes + 16);
    flags = load_le32(bytes + 20);
    // Tested before the cast below, so no value above 3 reaches the enum. The flags are already
    // set by then, the record is still untouched.
    if (source_type > 3) return false;
    record.cell = u64(0);
    record.layer = u64(8);
    record.source_type = ViewportSourceType(source_type);
    record.implicit_rectangle = (flags & 1u) != 0;
    record.bounds.min = {int64_t(u64(24)), int64_t(u64(32))};
    record.bounds.max = {int64_t(u64(40)), int64_t(u64(48))};
    record.coordinate_range = range(56);
    record.rectangle_code = 0;
    if (record.implicit_rectangle) {
        // The code has to be taken out of the count before the count is overwritten with 4.
        record.rectangle_code = record.coordinate_range.count;
        record.coordinate_range.count = 4;
    }
    record.ring_range = range(72);
    record.mesh_vertex_range = range(88);
    record.triangle_range = range(104);
    record.edge_range = range(120);
    record.source_offset = u64(136);
    return true;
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
    // The flags are compared as whole words, so a stored 2 is refused instead of passing as true.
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
    // The fields read above add up to 160 bytes, exactly the span given to the cursor. A field
    // added here needs the record size changed with it.
    return cursor.ok();
}

uint64_t mapped_u64(const uint8_t* view, uint64_t index, unsigned width, unsigned field) {
    // Element 2 of width 24, field 1, lies at byte 2 * 24 + 8 = 56. Nothing is checked against the
    // end of the view.
    return load_u64(view + index * width + 8u * field);
}

int64_t mapped_i64(const uint8_t* view, uint64_t index, unsigned width, unsigned field) {
    return std::bit_cast<int64_t>(mapped_u64(view, index, width, field));
}

double mapped_f64(const uint8_t* view, uint64_t index, unsigned width, unsigned field) {
    return std::bit_cast<double>(mapped_u64(view, index, width, field));
}

}  // namespace lumo
