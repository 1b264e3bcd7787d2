#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "geometry/polygon.h"

namespace lumo {

// Measures of a polygon, each computed at most once until the cache is discarded. A value is written by
// the one thread that claims it and read by others only after it is marked ready, so const calls on
// several threads never touch a value while it is written; a thread that loses the claim uses the value
// it computed itself. Discarding or replacing the cache happens only in non-const calls.
struct Polygon::Cache {
    enum Value : uint8_t { Area = 0, Perimeter = 1, Bounds = 2, HoleBounds = 3 };

    Cache() = default;
    // Copies the values that are ready.
    Cache(const Cache& other) {
        const uint8_t ready = other.flags.load(std::memory_order_acquire);
        if (ready & ready_bit(Area)) std::memcpy(area_words, other.area_words, sizeof area_words);
        if (ready & ready_bit(Perimeter)) perimeter = other.perimeter;
        if (ready & ready_bit(Bounds)) bounds = other.bounds;
        if (ready & ready_bit(HoleBounds)) hole_bounds = other.hole_bounds;
        // Copied values are claimed and ready; the others stay free.
        const uint8_t copied = ready & 0x0f;
        flags.store(uint8_t(copied | (copied << 4)), std::memory_order_relaxed);
    }
    Cache& operator=(const Cache&) = delete;

    static constexpr uint8_t ready_bit(Value value) { return uint8_t(1u << value); }
    static constexpr uint8_t claim_bit(Value value) { return uint8_t(0x10u << value); }

    bool ready(Value value) const { return flags.load(std::memory_order_acquire) & ready_bit(value); }
    // True for the one caller that may write the value; it then calls `publish`.
    bool claim(Value value) {
        return !(flags.fetch_or(claim_bit(value), std::memory_order_acquire) & claim_bit(value));
    }
    void publish(Value value) { flags.fetch_or(ready_bit(value), std::memory_order_release); }

    Int128 area() const {
        Int128 value;
        std::memcpy(&value, area_words, sizeof value);
        return value;
    }
    void set_area(Int128 value) { std::memcpy(area_words, &value, sizeof value); }

    // Area held as two words: 8-byte alignment keeps the block at 88 bytes.
    uint64_t area_words[2] = {0, 0};
    int64_t perimeter = 0;
    IntBox bounds{};
    std::vector<IntBox> hole_bounds;
    std::atomic<uint8_t> flags{0};
};

}  // namespace lumo
