#pragma once

// The 64-bit FNV-1a hash and the step that mixes two hashes: keys of layer maps and connectivity caches,
// checksums of scene files.

#include <cstddef>
#include <cstdint>

namespace lumo {

constexpr uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;

// Continues an FNV-1a 64 hash from `state` over `size` bytes.
uint64_t fnv1a64(const void* bytes, std::size_t size, uint64_t state = FNV_OFFSET_BASIS);

constexpr uint64_t hash_combine(uint64_t seed, uint64_t value) {
    return seed ^ (value + 0x517cc1b727220a95ull + (seed << 6) + (seed >> 2));
}

}  // namespace lumo
