// The hash, element sizes and implicit rectangle codes of scene files.

#include "viewport/sidecar/sidecar_format.h"

#include <algorithm>
#include <cstring>

#include "viewport/scene/viewport_scene.h"

namespace lumo {

// Hashes byte ranges in groups of four and defines the compact code of rectangles whose points
// need not be stored. encode_rectangle_code packs a record into 44 bits of two-bit corner and
// vertex numbers and ends by asking is_valid_rectangle_code, the test also applied to codes read
// from a file. rectangle_ring_box does a similar corner test on a bare ring. These tests rely on
// corners numbered 0 to 3 around the box, as box_corner gives them. `box` and `code` are written
// on success only.
void fnv1a64_ranges(const uint8_t* const* data, const std::size_t* sizes, uint64_t* hashes, std::size_t count) {
    constexpr std::size_t LANES = 4;
    for (std::size_t first = 0; first < count; first += LANES) {
        const std::size_t lanes = std::min(LANES, count - first);
        if (lanes == 1) {
            hashes[first] = fnv1a64(data[first], sizes[first]);
            continue;
        }
        // Missing lanes repeat the first one; their results are dropped.
        const uint8_t* p[LANES];
        // The loop in step covers only the length that all lanes have; fnv1a64 then goes on from
        // each lane's state over the rest. Sizes 10, 7 and 12 give common = 7 and tails of 3, 0
        // and 5 bytes.
        std::size_t common = sizes[first];
        for (std::size_t k = 0; k < LANES; k++) {
            const std::size_t lane = first + (k < lanes ? k : 0);
            p[k] = data[lane];
            common = std::min(common, sizes[lane]);
        }
        uint64_t a = FNV_OFFSET_BASIS, b = FNV_OFFSET_BASIS, c = FNV_OFFSET_BASIS, d = FNV_OFFSET_BASIS;
        for (std::size_t i = 0; i < common; i++) {
            a = (a ^ p[0][i]) * FNV_PRIME;
            b = (b ^ p[1][i]) * FNV_PRIME;
            c = (c ^ p[2][i]) * FNV_PRIME;
            d = (d ^ p[3][i]) * FNV_PRIME;
        }
        const uint64_t states[LANES] = {a, b, c, d};
        for (std::size_t k = 0; k < lanes; k++)
            hashes[first + k] = fnv1a64(p[k] + common, sizes[first + k] - common, states[k]);
    }
}

uint64_t sidecar_element_size(uint32_t section, uint32_t part) {
    if (section == SectionGrid) return part == 1 ? 8 : part == 2 ? 16 : 0;
    if (part != 0) return 0;
    switch (section) {
        case SectionGeometry: return 144;
        case SectionPlacements: return 160;
        case SectionCoordinates:
        case SectionMeshVertices:
        case SectionEdges:
        case SectionPlacementOffsets: return 16;
        case SectionRingEnds: return 8;
        case SectionTriangles: return 24;
        default: return 0;
    }
}

uint64_t sidecar_chunk_capacity(uint32_t section, uint32_t part) {
    const uint64_t size = sidecar_element_size(section, part);
    // Rounding down keeps elements whole: 4194304 / 144 gives 29127 geometry records and leaves 16
    // bytes over. Size 0 marks a pair that is not chunked and must not reach the division.
    return size == 0 ? 0 : SIDECAR_CHUNK_BYTES / size;
}

namespace {

// Unsigned differences modulo 4, so corners 3 and 0 count as neighbours: (0 - 3) & 3 is 1. Equal
// corners give 0 and opposite ones 2, and both fail.
bool neighbours(unsigned a, unsigned b) { return ((a - b) & 3u) == 1 || ((b - a) & 3u) == 1; }

// The side of the box between two neighbouring corners: the smaller corner, 3 for corners 0 and 3.
unsigned side_of(unsigned a, unsigned b) {
    if ((a == 0 && b == 3) || (a == 3 && b == 0)) return 3;
    return std::min(a, b);
}

}  // namespace

bool is_valid_rectangle_code(uint64_t code) {
    // Bits 0 to 7 hold the coordinate corners, 8 to 15 the mesh corners, 16 to 27 two triangles of
    // three vertices and 28 to 43 four edges of two; nothing may be set above.
    if (code >> 44) return false;
    unsigned coordinate[4], mesh[4];
    unsigned seen = 0, seen_mesh = 0;
    for (unsigned k = 0; k < 4; k++) {
        coordinate[k] = rectangle_code_field(code, 2 * k);
        mesh[k] = rectangle_code_field(code, 8 + 2 * k);
        seen |= 1u << coordinate[k];
        seen_mesh |= 1u << mesh[k];
    }
    if (seen != 15u || seen_mesh != 15u) return false;
    for (unsigned k = 0; k < 4; k++)
        if (!neighbours(coordinate[k], coordinate[(k + 1) & 3u])) return false;
    unsigned corners[2] = {0, 0};
    for (unsigned t = 0; t < 2; t++) {
        for (unsigned v = 0; v < 3; v++) corners[t] |= 1u << mesh[rectangle_code_field(code, 16 + 6 * t + 2 * v)];
        if (__builtin_popcount(corners[t]) != 3) return false;
    }
    // Two different sets of three corners share exactly two, which must be opposite. Triangles 0,
    // 1, 2 and 0, 2, 3 give 0111 & 1101 = 0101, a diagonal; 0, 1, 2 and 1, 2, 3 share 0110, a
    // side, and would overlap.
    const unsigned common = corners[0] & corners[1];
    if (corners[0] == corners[1] || (common != 0b0101u && common != 0b1010u)) return false;
    unsigned sides = 0;
    for (unsigned e = 0; e < 4; e++) {
        const unsigned a = mesh[rectangle_code_field(code, 28 + 4 * e)];
        const unsigned b = mesh[rectangle_code_field(code, 30 + 4 * e)];
        if (!neighbours(a, b)) return false;
        sides |= 1u << side_of(a, b);
    }
    return sides == 15u;
}

namespace {

// The corner number of `p` on `box`, or 4 when it is none.
unsigned corner_number(const IntBox& box, const IntPoint& p) {
    for (unsigned c = 0; c < 4; c++)
        if (box_corner(box, c) == p) return c;
    return 4;
}

}  // namespace

bool rectangle_ring_box(const std::vector<IntPoint>& ring, IntBox& box) {
    if (ring.size() != 4) return false;
    IntBox b{ring[0], ring[0]};
    for (const IntPoint& p : ring) {
        b.min.x = std::min(b.min.x, p.x);
        b.min.y = std::min(b.min.y, p.y);
        b.max.x = std::max(b.max.x, p.x);
        b.max.y = std::max(b.max.y, p.y);
    }
    if (!(b.min.x < b.max.x && b.min.y < b.max.y)) return false;
    unsigned corners[4], seen = 0;
    for (unsigned k = 0; k < 4; k++) {
        corners[k] = corner_number(b, ring[k]);
        if (corners[k] > 3) return false;
        seen |= 1u << corners[k];
    }
    if (seen != 15u) return false;
    for (unsigned k = 0; k < 4; k++)
        if (!neighbours(corners[k], corners[(k + 1) & 3u])) return false;
    box = b;
    return true;
}

bool ViewportScene::encode_rectangle_code(const ViewportGeometry& record, uint64_t& code) const {
    if (record.coordinate_range.count != 4 || record.ring_range.count != 1 || record.mesh_vertex_range.count != 4 ||
        record.triangle_range.count != 2 || record.edge_range.count != 4)
        return false;
    if (ring_end(record.ring_range.start) != record.coordinate_range.start + 4) return false;
    uint64_t result = 0;
    for (unsigned k = 0; k < 4; k++) {
        const unsigned c = corner_number(record.bounds, coordinate(record.coordinate_range.start + k));
        if (c > 3) return false;
        result |= uint64_t(c) << (2 * k);
        const DoublePoint m = mesh_vertex(record.mesh_vertex_range.start + k);
        unsigned found = 4;
        for (unsigned n = 0; n < 4 && found > 3; n++) {
            const IntPoint corner = box_corner(record.bounds, n);
            // Compared exactly, as the code keeps no position: a vertex a fraction off its corner
            // could not be restored from it.
            if (m.x == double(corner.x) && m.y == double(corner.y)) found = n;
        }
        if (found > 3) return false;
        result |= uint64_t(found) << (8 + 2 * k);
    }
    const uint64_t base = record.mesh_vertex_range.start;
    const auto local = [&](uint64_t vertex, unsigned bit) {
        // The lower bound comes first because the unsigned difference would wrap. With base 100,
        // vertex 102 becomes 2; anything from 4 up would spill into the next field.
        if (vertex < base || vertex - base >= 4) return false;
        result |= (vertex - base) << bit;
        return true;
    };
    for (unsigned t = 0; t < 2; t++) {
        const ViewportTriangle tri = triangle(record.triangle_range.start + t);
        for (unsigned v = 0; v < 3; v++)
            if (!local(tri[v], 16 + 6 * t + 2 * v)) return false;
    }
    for (unsigned e = 0; e < 4; e++) {
        const ViewportEdge edge_value = edge(record.edge_range.start + e);
        for (unsigned i = 0; i < 2; i++)
            if (!local(edge_value[i], 28 + 4 * e + 2 * i)) return false;
    }
    // The loops prove only that points are corners and indices are local; this turns down repeated
    // corners, a wrong order around the box and a bad split.
    if (!is_valid_rectangle_code(result)) return false;
    code = result;
    return true;
}

}  // namespace lumo
