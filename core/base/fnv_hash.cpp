#include "base/fnv_hash.h"

#include <cstring>

namespace lumo {

namespace {

constexpr uint64_t prime_power(unsigned exponent) {
    uint64_t power = 1;
    for (unsigned k = 0; k < exponent; k++) power *= FNV_PRIME;
    return power;
}

}  // namespace

uint64_t fnv1a64(const void* bytes, std::size_t size, uint64_t state) {
    // A zero byte only multiplies by the prime, so a zero word of 8 bytes (common in counts and padding)
    // takes one multiplication by the prime's eighth power instead of eight steps.
    constexpr uint64_t PRIME_8 = prime_power(8);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word == 0) {
            state *= PRIME_8;
            continue;
        }
        for (std::size_t k = 0; k < 8; k++) state = (state ^ p[i + k]) * FNV_PRIME;
    }
    for (; i < size; i++) state = (state ^ p[i]) * FNV_PRIME;
    return state;
}

}  // namespace lumo
