#pragma once

// Pseudo-random binary sequences PRBS7 (x^7 + x^6 + 1), PRBS15 (x^15 + x^14 + 1) and PRBS31
// (x^31 + x^28 + 1): one shift of the register, the new bit entering at bit 0. Register bits at or above
// the width do not matter.

#include <cstdint>

namespace lumo {

constexpr uint64_t prbs7_next(uint64_t state) {
    const uint64_t bit = ((state >> 6) ^ (state >> 5)) & 1;
    return ((state << 1) & 0x7F) | bit;
}

constexpr uint64_t prbs15_next(uint64_t state) {
    const uint64_t bit = ((state >> 14) ^ (state >> 13)) & 1;
    return ((state << 1) & 0x7FFF) | bit;
}

constexpr uint64_t prbs31_next(uint64_t state) {
    const uint64_t bit = ((state >> 30) ^ (state >> 27)) & 1;
    return ((state << 1) & 0x7FFFFFFF) | bit;
}

}  // namespace lumo
