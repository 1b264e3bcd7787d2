#pragma once

// Bins over the placements of the cells that have many, so that a search or a walk that needs the
// placements near a point or a box looks at the listed ones only: a placement is listed in every bin its
// box touches, or in the cell's wide list (met by every query) when it spans many bins or its box is not
// known.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/units.h"

namespace lumo {

class ViewportScene;

// The entry for `cell` in a list sorted by cell, or null.
template <class Entry>
const Entry* find_cell_entry(const std::vector<Entry>& entries, uint64_t cell) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), cell,
                                     [](const Entry& entry, uint64_t c) { return entry.cell < c; });
    return it != entries.end() && it->cell == cell ? &*it : nullptr;
}
struct ViewportCell;
struct ViewportPlacement;

struct ViewportPlacementBins {
    // What a placement's box function says of it: it is never met, always met (the wide list), or met only
    // by queries reaching `box`.
    enum class Reach : uint8_t { never, always, box };
    // Called for each placement whose child exists, has bounds and has instances; sets `box` for Reach::box
    // (finite and ordered).
    using BoxOf = Reach (*)(const ViewportScene& scene, const ViewportPlacement& placement, const ViewportCell& child,
                            DoubleBox& box);

    struct Cell {
        uint64_t cell = 0;
        uint64_t first = 0, count = 0;  // the cell's placement range
        DoubleBox extent{};  // union of the binned placements' boxes
        double inverse_width = 0, inverse_height = 0;
        uint32_t columns = 1, rows = 1;
        uint64_t bin_start = 0;   // into bin_offsets (columns x rows + 1 entries)
        uint64_t wide_start = 0;  // into entries
        uint64_t wide_count = 0;
    };
    std::vector<Cell> cells;  // ascending cell
    std::vector<uint64_t> bin_offsets;
    std::vector<uint64_t> entries;  // placement indices, ascending per list

    static ViewportPlacementBins build(const ViewportScene& scene, BoxOf box_of);
    // The cell's entry, null when its placements are not binned.
    const Cell* find(uint64_t cell) const;
    // The placements of `cell` whose box may hold point p (its coordinates), ascending.
    void candidates(const Cell& cell, const DoublePoint& p, std::vector<uint64_t>& out) const;
    // The placements of `cell` whose box may meet `box`, ascending; false (out unspecified) when the box
    // covers much of the cell, so that every placement is better walked.
    bool candidates(const Cell& cell, const DoubleBox& box, std::vector<uint64_t>& out) const;
};

}  // namespace lumo
