#pragma once

// Storage in whole cache lines of its own. Kernels stepped on separate threads each read and write their
// tables every sample; a small heap block of one kernel sharing a line with a block of another makes the two
// threads take that line from each other on every sample (false sharing). Blocks from this allocator start
// on a line and fill their last line, so no other block can share them.

#include <cstddef>
#include <new>
#include <vector>

namespace lumo {

constexpr std::size_t CACHE_LINE_BYTES = 64;

// Bytes rounded up to whole cache lines (at least one).
constexpr std::size_t whole_lines(std::size_t bytes) {
    return bytes == 0 ? CACHE_LINE_BYTES : (bytes + CACHE_LINE_BYTES - 1) / CACHE_LINE_BYTES * CACHE_LINE_BYTES;
}

template <class T>
struct LineAllocator {
    using value_type = T;
    LineAllocator() = default;
    template <class U>
    LineAllocator(const LineAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > (static_cast<std::size_t>(-1) - CACHE_LINE_BYTES) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(whole_lines(n * sizeof(T)), std::align_val_t(CACHE_LINE_BYTES)));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(CACHE_LINE_BYTES)); }
    template <class U>
    bool operator==(const LineAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LineVector = std::vector<T, LineAllocator<T>>;

}  // namespace lumo
