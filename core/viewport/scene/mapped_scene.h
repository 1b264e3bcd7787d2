#pragma once

// What a scene whose bulk tables lie in a mapped file needs to read them: the fixed-size geometry and
// placement records (little-endian, unaligned) and the sticky failure flag of its validation.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "viewport/scene/viewport_scene.h"
#include "viewport/sidecar/sidecar_format.h"

namespace lumo {

constexpr std::size_t MAPPED_GEOMETRY_RECORD_SIZE = 144;
constexpr std::size_t MAPPED_PLACEMENT_RECORD_SIZE = 160;

// One chunk of a bulk section of a scene file and its check state: 0 unchecked, 1 being checked, 2 valid,
// 3 invalid.
struct ViewportSidecarChunk {
    ViewportChunkDescriptor descriptor;
    const uint8_t* data = nullptr;
    std::atomic<uint8_t> state{0};
};

// Validation state of a mapped scene: `failed` goes from 0 to 1 on the first bad access and stays. With
// `chunked` every element read first checks its chunk (`sections` lists them per section id - 1, by
// first element).
struct ViewportSceneValidation {
    std::atomic<uint8_t> failed{0};
    bool chunked = false;
    std::vector<std::unique_ptr<ViewportSidecarChunk>> chunks;
    std::array<std::vector<ViewportSidecarChunk*>, 16> sections;
};

// Whether the chunk holding `element` of `section` (`part`) is valid, checking it on first use
// (sidecar/sidecar_validation.cpp); a chunk that fails fails the scene.
bool validate_sidecar_element(const ViewportScene& scene, uint32_t section, uint32_t part, uint64_t element);
// Checks the chunks of section `section` not checked yet that hold elements [first, first + count) as the
// section numbers them (grid entries after the bins), on up to `threads` threads (0: every core), so that
// later reads find them checked; a chunk that fails fails the scene.
void check_sidecar_elements(const ViewportScene& scene, uint32_t section, uint64_t first, uint64_t count,
                            unsigned threads);

// A geometry record: cell, layer, source type (at most 3), flags (bit 0 implicit rectangle, bits 1 to 31
// the implicit rectangles before the record), bounds, the five ranges (for an implicit rectangle the
// coordinate count field holds its rectangle code and the count is 4) and the source offset. Gives the
// flags word; false for a malformed record.
bool decode_sidecar_geometry(const uint8_t* bytes, ViewportGeometry& record, uint32_t& flags);

// A placement record: cells, origin, rotation and scaling (finite), x reflection and explicit-offsets
// flags (0 or 1), columns, rows, spacing, a zero reserved word, the grid origin and steps (finite), the
// offset range and the source offset. False for a malformed record.
bool decode_sidecar_placement(const uint8_t* bytes, ViewportPlacement& placement);

// Little-endian values of a mapped buffer at element `index` of `width` bytes, `field` values in.
uint64_t mapped_u64(const uint8_t* view, uint64_t index, unsigned width, unsigned field);
int64_t mapped_i64(const uint8_t* view, uint64_t index, unsigned width, unsigned field);
double mapped_f64(const uint8_t* view, uint64_t index, unsigned width, unsigned field);

}  // namespace lumo
