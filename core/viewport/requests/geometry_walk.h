#pragma once

// The walk over the geometries of a cell that its spatial grid places in a box.

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "viewport/requests/query_state.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

// The geometries one walk has visited: a bit per geometry of the cell's range (bits kept per thread and
// cleared word by word when the walk ends, so a walk costs its visits, not the cell's size), a hash set
// for other numbers, for very large ranges, or while an enclosing walk on this thread holds the bits.
class VisitedGeometries {
public:
    static constexpr uint64_t BIT_LIMIT = uint64_t(1) << 26;

    VisitedGeometries(uint64_t start, uint64_t count) : start_(start) {
        Bits& bits = thread_bits();
        if (count <= BIT_LIMIT && !bits.busy) {
            // Grown before taking the bits: a failed resize must not leave them taken for good.
            if (bits.words.size() < (count + 63) / 64) bits.words.resize((count + 63) / 64, 0);
            bits.busy = true;
            bits_ = &bits;
            count_ = count;
        }
    }
    ~VisitedGeometries() {
        if (!bits_) return;
        for (uint64_t w : bits_->touched) bits_->words[w] = 0;
        bits_->touched.clear();
        bits_->busy = false;
    }
    VisitedGeometries(const VisitedGeometries&) = delete;
    VisitedGeometries& operator=(const VisitedGeometries&) = delete;

    // True when g was not visited before.
    bool insert(uint64_t g) {
        if (bits_ && g >= start_ && g - start_ < count_) {
            const uint64_t k = g - start_;
            uint64_t& word = bits_->words[k / 64];
            const uint64_t bit = uint64_t(1) << (k % 64);
            if (word & bit) return false;
            if (word == 0) bits_->touched.push_back(k / 64);
            word |= bit;
            return true;
        }
        return others_.insert(g).second;
    }

private:
    struct Bits {
        std::vector<uint64_t> words;
        std::vector<uint64_t> touched;
        bool busy = false;
    };
    static Bits& thread_bits() {
        static thread_local Bits bits;
        return bits;
    }
    Bits* bits_ = nullptr;
    uint64_t start_ = 0, count_ = 0;
    std::unordered_set<uint64_t> others_;
};

// Calls visit(g) for the geometries of `cell` that its grid places in `box` (cell coordinates, user
// units), each once; false when the scene failed or the visitor asked to stop.
template <class Visit>
bool visit_geometry_in_box(const ViewportScene& scene, uint64_t cell, const DoubleBox& box, Visit&& visit) {
    if (!scene.is_valid() || cell >= scene.cells.size()) return false;
    const ViewportCell& record = scene.cells[cell];
    const ViewportRange& range = record.geometry_range;
    if (range.count == 0) return true;
    const ViewportCellGrid grid = scene.cell_grid(cell);
    if (!scene.is_valid()) return false;
    if (grid.bin_count == 0) {
        for (uint64_t g = range.start; g < range.start + range.count; g++)
            if (!visit(g)) return false;
        return true;
    }
    const DoubleBox bounds = user_box(record.bounds);
    const uint32_t c0 = grid_bin_index(box.min.x, bounds.min.x, bounds.max.x, grid.columns);
    const uint32_t c1 = grid_bin_index(box.max.x, bounds.min.x, bounds.max.x, grid.columns);
    const uint32_t r0 = grid_bin_index(box.min.y, bounds.min.y, bounds.max.y, grid.rows);
    const uint32_t r1 = grid_bin_index(box.max.y, bounds.min.y, bounds.max.y, grid.rows);
    VisitedGeometries seen(range.start, range.count);
    const auto walk = [&](uint64_t entry) {
        while (entry != VIEWPORT_NO_ENTRY) {
            const ViewportGridEntry e = scene.grid_entry(entry);
            if (!scene.is_valid()) return false;
            if (seen.insert(e.geometry) && !visit(e.geometry)) return false;
            entry = e.next;
        }
        return true;
    };
    if (!walk(uint64_t(grid.large_list_head))) return false;
    for (uint32_t row = r0; row <= r1; row++)
        for (uint32_t column = c0; column <= c1; column++) {
            const int64_t head = scene.grid_bin(grid.bin_start + uint64_t(row) * grid.columns + column);
            if (!scene.is_valid()) return false;
            if (!walk(uint64_t(head))) return false;
        }
    return true;
}

}  // namespace lumo
