#pragma once

// Conventions shared by the built-in kernels: integer slots read by rounding, flags, counter-based
// random draws, table lookup and on/off bit patterns. Kernels keep everything in their bound arrays, so
// restoring the arrays replays a run exactly.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/math_constants.h"

namespace lumo::kernel {

// An integer slot rounded to the nearest integer, halves away from zero; INT64_MIN for NaN and values
// beyond the 64-bit range (never a valid size or index).
inline int64_t slot_int(double value) {
    if (!(std::fabs(value) < 9.2e18)) return INT64_MIN;
    // Truncation and the exact fraction instead of std::round, which is a library call in the hot loop.
    int64_t whole = static_cast<int64_t>(value);
    const double fraction = value - static_cast<double>(whole);
    if (fraction >= 0.5) whole++;
    else if (fraction <= -0.5) whole--;
    return whole;
}

// A kernel's state array read through the struct of its slots (doubles only, in slot order), which each
// kernel checks with static_assert against the number of slots its layout asks for.
template <class Slots>
inline Slots& state_slots(double* s) {
    static_assert(std::is_standard_layout_v<Slots> && sizeof(Slots) % sizeof(double) == 0);
    return *reinterpret_cast<Slots*>(s);
}

// The number of slots of a slot struct, and the slot number of one of its members (for layout messages).
template <class Slots>
constexpr std::size_t SLOT_COUNT = sizeof(Slots) / sizeof(double);
#define LUMORA_SLOT_OF(Slots, member) (offsetof(Slots, member) / sizeof(double))

// The slots that follow a slot struct in the state array (tables and histories of variable length).
template <class Slots>
inline double* slots_after(Slots& slots) {
    return reinterpret_cast<double*>(&slots) + SLOT_COUNT<Slots>;
}

// A flag slot: set when not 0 (NaN is set).
inline bool slot_flag(double value) { return value != 0; }

// A size or index slot within 0..limit - 1 (a count when limit is the largest count allowed + 1).
inline bool slot_in_range(int64_t value, int64_t limit) { return value >= 0 && value < limit; }

constexpr uint64_t SPLITMIX_GAMMA = 0x9E3779B97F4A7C15ull;

// SplitMix64's output function of the state seed + j * gamma, as a uniform value in [0, 1).
inline double splitmix_uniform(uint64_t seed, uint64_t j) {
    uint64_t z = seed + j * SPLITMIX_GAMMA;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// One standard normal draw from the generator in slots[0] (seed) and slots[1] (counter), both raw 64-bit
// patterns; the counter advances by 2 (Box-Muller over draws counter + 1 and counter + 2).
inline double standard_normal(double* slots) {
    uint64_t seed, counter;
    std::memcpy(&seed, &slots[0], 8);
    std::memcpy(&counter, &slots[1], 8);
    const double u1 = splitmix_uniform(seed, counter + 1);
    const double u2 = splitmix_uniform(seed, counter + 2);
    counter += 2;
    std::memcpy(&slots[1], &counter, 8);
    return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(TWO_PI * u2);
}

// Segment i of an ascending table of n >= 2 x-values holding x, and the fraction within it (outside
// [0, 1] only when extrapolating; otherwise x is first clamped to the table).
inline int64_t table_segment(double& x, const double* xs, int64_t n, bool extrapolate, double& fraction) {
    if (!extrapolate) x = x < xs[0] ? xs[0] : (x > xs[n - 1] ? xs[n - 1] : x);
    int64_t low = 0, high = n;  // number of values not greater than x, by binary search
    while (low < high) {
        const int64_t mid = low + (high - low) / 2;
        if (xs[mid] <= x) low = mid + 1;
        else high = mid;
    }
    int64_t i = low - 1;
    if (i < 0) i = 0;
    if (i > n - 2) i = n - 2;
    fraction = (x - xs[i]) / (xs[i + 1] - xs[i]);
    return i;
}

// Linear lookup in a table of n >= 1 points stored as n x-values then n y-values.
inline double table_lookup(double x, const double* table, int64_t n, bool extrapolate) {
    const double* ys = table + n;
    if (n == 1) return ys[0];
    double fraction = 0;
    const int64_t i = table_segment(x, table, n, extrapolate, fraction);
    return ys[i] + fraction * (ys[i + 1] - ys[i]);
}

// The next bit of an on/off sequence whose register lives in `reg`: a user pattern of `length` values
// (the register holding 2 * index + last bit), or with length 0 always on (type 0) or PRBS7, PRBS15 or
// PRBS31 (types 7, 15, any other). -1 when the register's index lies outside the pattern.
int pattern_bit(double& reg, int64_t type, const double* pattern, int64_t length);

}  // namespace lumo::kernel
