#pragma once

// Storage in whole cache lines of its own. Kernels stepped on separate threads each read and write their
// tables every sample; a small heap block of one kernel sharing a line with a block of another makes the two
// threads take that line from each other on every sample (false sharing). Blocks from this allocator start
// on a line and fill their last line, so no other block can share them. The processor's prefetchers also
// fetch the other line of an aligned pair and the line after one read in ascending order: blocks therefore
// start on a pair and keep at least one unused line after their data, so that reading a table never pulls
// in a line that another thread writes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace lumo {

constexpr std::size_t CACHE_LINE_BYTES = 64;
// Two lines: what the adjacent-line prefetcher fetches together.
constexpr std::size_t LINE_PAIR_BYTES = 2 * CACHE_LINE_BYTES;

// Bytes plus one unused line, rounded up to whole line pairs.
constexpr std::size_t padded_pairs(std::size_t bytes) {
    return (bytes + CACHE_LINE_BYTES + LINE_PAIR_BYTES - 1) / LINE_PAIR_BYTES * LINE_PAIR_BYTES;
}

// Blocks of `Layout::bytes(n)` bytes aligned to `Layout::ALIGN`, with nothing else in them. The block handed
// out starts at `Layout::place(base, n)` within them, on a line pair; `Layout::base_of` finds the base again.
template <class T, class Layout>
struct BlockAllocator {
    using value_type = T;
    BlockAllocator() = default;
    template <class U>
    BlockAllocator(const BlockAllocator<U, Layout>&) noexcept {}
    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= LINE_PAIR_BYTES, "blocks start on a line pair only");
        if (n > (static_cast<std::size_t>(-1) - 2 * Layout::ALIGN) / sizeof(T)) throw std::bad_array_new_length();
        auto* base = static_cast<std::byte*>(::operator new(Layout::bytes(n * sizeof(T)), std::align_val_t(Layout::ALIGN)));
        return reinterpret_cast<T*>(Layout::place(base, n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept {
        ::operator delete(Layout::base_of(reinterpret_cast<std::byte*>(p)), std::align_val_t(Layout::ALIGN));
    }
    template <class U>
    bool operator==(const BlockAllocator<U, Layout>&) const noexcept {
        return true;
    }
};

struct LinePairLayout {
    static constexpr std::size_t ALIGN = LINE_PAIR_BYTES;
    static constexpr std::size_t bytes(std::size_t used) { return padded_pairs(used); }
    static std::byte* place(std::byte* base, std::size_t) { return base; }
    static std::byte* base_of(std::byte* block) { return block; }
};

template <class T>
using LineAllocator = BlockAllocator<T, LinePairLayout>;

template <class T>
using LineVector = std::vector<T, LineAllocator<T>>;

// Whole memory pages of their own, for blocks read and written in order every sample: the processor's
// stream prefetcher runs ahead of such reads within a page, into whatever else the page holds. A block does
// not start at the page's beginning but on a line pair chosen from the page's address within the room the
// pages leave: blocks that all started at offset 0 would all take the same few sets of the first-level
// cache, which two threads on one physical core share.
constexpr std::size_t PAGE_BYTES = 4096;

struct PageLayout {
    static constexpr std::size_t ALIGN = PAGE_BYTES;
    static constexpr std::size_t bytes(std::size_t used) { return (used + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES; }
    static std::byte* place(std::byte* base, std::size_t used) {
        // Pairs that fit before the pages' end, at most a page's worth.
        const std::size_t choices = std::min((bytes(used) - used) / LINE_PAIR_BYTES + 1, PAGE_BYTES / LINE_PAIR_BYTES);
        const std::uint64_t page = reinterpret_cast<std::uintptr_t>(base) / PAGE_BYTES;
        return base + static_cast<std::size_t>((page * 0x9E3779B97F4A7C15ull) >> 40) % choices * LINE_PAIR_BYTES;
    }
    // The offset is under a page, so the base is the start of the block's page.
    static std::byte* base_of(std::byte* block) {
        return block - reinterpret_cast<std::uintptr_t>(block) % PAGE_BYTES;
    }
};

template <class T>
using PageAllocator = BlockAllocator<T, PageLayout>;

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

// `bytes` zeroed bytes in pages of their own (at least one page), from a line pair; freed with `free_pages`.
inline void* allocate_pages(std::size_t bytes) {
    std::byte* block = PageAllocator<std::byte>().allocate(bytes == 0 ? 1 : bytes);
    std::fill(block, block + bytes, std::byte{0});
    return block;
}
inline void free_pages(void* block) noexcept {
    PageAllocator<std::byte>().deallocate(static_cast<std::byte*>(block), 0);
}

}  // namespace lumo
