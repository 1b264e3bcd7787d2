#pragma once

// The scene file (".lmvs"): a 40-byte header, a table of 16 sections and the sections one after the other,
// little-endian without padding. Small sections are covered by the header checksum and read on opening;
// bulk sections are cut into chunks of at most 4 MiB, each with its own checksum, checked on first use.
// Shared here: the hash, the section numbers, the chunk capacities and the codes of implicit rectangles.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/fnv_hash.h"
#include "base/units.h"

namespace lumo {

// The hashes of `count` byte ranges (each fnv1a64 from the offset basis), taken four at a time in step on one
// thread: each step waits for its multiplication, so four independent hashes cost little more than one.
void fnv1a64_ranges(const uint8_t* const* data, const std::size_t* sizes, uint64_t* hashes, std::size_t count);

constexpr uint32_t SIDECAR_SECTION_COUNT = 16;
constexpr uint64_t SIDECAR_HEADER_SIZE = 40;
constexpr uint64_t SIDECAR_TABLE_END = 424;
constexpr uint64_t SIDECAR_CHUNK_BYTES = 0x400000;
constexpr uint64_t SIDECAR_METADATA_HEAD = 176;
constexpr uint64_t SIDECAR_CELL_INDEX_SIZE = 136;
constexpr uint64_t SIDECAR_CHUNK_DESCRIPTOR_SIZE = 144;
constexpr uint64_t SIDECAR_MAX_IMPLICIT = 2147483647;

enum ViewportSidecarSection : uint32_t {
    SectionSource = 1,
    SectionRoot = 2,
    SectionCells = 3,
    SectionLayers = 4,
    SectionGeometry = 5,
    SectionPlacements = 6,
    SectionLabels = 7,
    SectionPorts = 8,
    SectionCoordinates = 9,
    SectionRingEnds = 10,
    SectionMeshVertices = 11,
    SectionTriangles = 12,
    SectionEdges = 13,
    SectionPlacementOffsets = 14,
    SectionGrid = 15,
    SectionMetadata = 16,
};

// Element size of a chunked (section, part), 0 for any other pair.
uint64_t sidecar_element_size(uint32_t section, uint32_t part);
// Elements in a full chunk of a chunked (section, part) as the writer cuts them.
uint64_t sidecar_chunk_capacity(uint32_t section, uint32_t part);

// One chunk of a bulk section: where it lies, what it holds and the running counters around it (geometry:
// implicit rectangles, virtual coordinates, ring ends, mesh vertices, triangles, edges; placements: the
// offset count first), with the FNV-1a 64 of its bytes.
struct ViewportChunkDescriptor {
    uint32_t section = 0;
    uint32_t part = 0;
    uint64_t byte_offset = 0;
    uint64_t byte_size = 0;
    uint64_t first_element = 0;
    uint64_t element_count = 0;
    uint64_t start[6] = {};
    uint64_t end[6] = {};
    uint64_t checksum = 0;
};

// Whether `code` is a valid implicit rectangle code: below 2^44, coordinates on four distinct corners
// going round the box, mesh vertices on four distinct corners, two triangles splitting the box along a
// diagonal, and four edges along its four sides.
bool is_valid_rectangle_code(uint64_t code);

// An axis-aligned rectangle of exactly 4 points going round a box of positive width and height.
bool rectangle_ring_box(const std::vector<IntPoint>& ring, IntBox& box);

// Little-endian loads of mapped bytes.
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    return value;
}
inline uint32_t load_le32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, 4);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    return value;
}
inline void store_le64(uint8_t* p, uint64_t value) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(value >> (8 * i));
}
inline void store_le32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(value >> (8 * i));
}

}  // namespace lumo
