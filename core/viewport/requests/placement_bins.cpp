/*
 * Builds and queries a uniform grid over the placements of cells that have many of them. The build
 * walks each such cell's range, lets the caller's box function classify the placements, sizes the
 * grid from the union of their boxes and packs all lists into one shared entries array, addressed
 * through bin_offsets. A caller looks up a cell's entry with find and passes it to one of the
 * candidates overloads, which combine the wide list with the bins touched. The scene keeps one
 * lazily built index per use, guarded by a mutex.
 */
#include "viewport/requests/placement_bins.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>

#include "viewport/requests/transforms.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

// Cells with fewer placements are walked whole; a placement over more bins goes to the wide list.
constexpr uint64_t BINNED_PLACEMENTS = 32;
constexpr uint64_t WIDE_BINS = 16;
// Limits the bin arrays of one cell to 1024 x 1024, however many placements it has.
constexpr uint32_t MAX_BINS_PER_AXIS = 1024;
// Lists of a view from this many entries on (and from 1/64 of the cell's placements) are merged through a
// bit set instead of a sort.
constexpr uint64_t MARKED_LISTS = 1024;

// Monotonic in v, so a value inside [lo, hi] falls in a bin between those of lo and hi.
uint32_t bin_of(double v, double lo, double inverse, uint32_t n) {
    // With one bin the inverse may be infinite (zero extent), so it must not enter the arithmetic.
    if (n == 1) return 0;
    const double t = (v - lo) * inverse;
    // Written negated so that NaN also lands in bin 0; together with the clamp below, the cast
    // sees only values in [0, n), as converting others to an integer is undefined.
    if (!(t >= 0)) return 0;
    if (t >= double(n)) return n - 1;
    return uint32_t(t);
}

uint32_t bins_along(double count) {
    if (!(count >= 1)) return 1;
    return uint32_t(std::min<double>(std::ceil(count), MAX_BINS_PER_AXIS));
}

}  // namespace

ViewportPlacementBins ViewportPlacementBins::build(const ViewportScene& scene, BoxOf box_of) {
    ViewportPlacementBins index;
    const uint64_t n = scene.cells.size(), total = scene.placements.size();
    std::vector<Reach> reach;
    std::vector<DoubleBox> boxes;
    std::vector<std::array<uint32_t, 4>> spans;
    for (uint64_t c = 0; c < n; c++) {
        const ViewportRange& range = scene.cells[c].placement_range;
        // The range is tested by subtraction because start + count could wrap. A skipped cell gets
        // no entry, so find returns null for it.
        if (range.count < BINNED_PLACEMENTS || range.start > total || range.count > total - range.start) continue;
        reach.assign(range.count, Reach::never);
        // Boxes and spans may keep values from the previous cell; they are read only for
        // placements whose reach is box.
        boxes.resize(range.count);
        spans.resize(range.count);
        DoubleBox extent{};
        uint64_t binned = 0;
        for (uint64_t k = 0; k < range.count; k++) {
            const ViewportPlacement& P = scene.placements[range.start + k];
            if (P.child_cell >= n) {
                // A placement without an existing child has no box to test, so it goes to the wide
                // list and stays visible to queries.
                reach[k] = Reach::always;
                continue;
            }
            const ViewportCell& child = scene.cells[P.child_cell];
            // Reach stays never here, so a placement with nothing to meet is in no list at all.
            if (!child.bounds_valid || P.instance_count() == 0) continue;
            reach[k] = box_of(scene, P, child, boxes[k]);
            if (reach[k] != Reach::box) continue;
            // The first box replaces the default extent, which would otherwise be merged in as if
            // it were a placement.
            extent = binned++ == 0 ? boxes[k] : box_union(extent, boxes[k]);
        }
        Cell cell;
        cell.cell = c;
        cell.first = range.start;
        cell.count = range.count;
        cell.extent = extent;
        const double w = extent.max.x - extent.min.x, h = extent.max.y - extent.min.y;
        const double side = std::sqrt(double(binned));
        if (std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0) {
            // Aims at about one bin per binned placement, with roughly square bins: 100 placements
            // over 400 x 100 give side 10 and aspect 2, hence 20 columns and 5 rows. The cap at
            // the binned count matters for very thin extents.
            const double aspect = std::sqrt(w / h);
            cell.columns = bins_along(std::min(side * aspect, double(binned)));
            cell.rows = bins_along(std::min(side / aspect, double(binned)));
        } else if (std::isfinite(w) && w > 0 && h == 0) {
            // Placements along a line: bins along it.
            cell.columns = bins_along(double(binned));
        } else if (std::isfinite(h) && h > 0 && w == 0) {
            cell.rows = bins_along(double(binned));
        }
        cell.inverse_width = double(cell.columns) / w;
        cell.inverse_height = double(cell.rows) / h;
        const uint64_t bins = uint64_t(cell.columns) * cell.rows;
        // Wide list first, then the bins' lists (counted, then filled).
        cell.wide_start = index.entries.size();
        // Slot b + 1 counts bin b, so the prefix sum turns slot b into the start of bin b: lists
        // of 2, 0 and 3 entries give 0, 2, 2, 5.
        std::vector<uint64_t> counts(bins + 1, 0);
        for (uint64_t k = 0; k < range.count; k++) {
            if (reach[k] == Reach::box) {
                const DoubleBox& b = boxes[k];
                std::array<uint32_t, 4>& s = spans[k];
                s = {bin_of(b.min.x, extent.min.x, cell.inverse_width, cell.columns),
                     bin_of(b.max.x, extent.min.x, cell.inverse_width, cell.columns),
                     bin_of(b.min.y, extent.min.y, cell.inverse_height, cell.rows),
                     bin_of(b.max.y, extent.min.y, cell.inverse_height, cell.rows)};
                // Bounds the copies of one placement to 16: a span of 4 x 4 is still binned, 17 x
                // 1 becomes wide.
                if (uint64_t(s[1] - s[0] + 1) * (s[3] - s[2] + 1) > WIDE_BINS) reach[k] = Reach::always;
            }
            if (reach[k] == Reach::always) {
                index.entries.push_back(range.start + k);
                continue;
            }
            if (reach[k] != Reach::box) continue;
            const std::array<uint32_t, 4>& s = spans[k];
            for (uint32_t row = s[2]; row <= s[3]; row++)
                for (uint32_t column = s[0]; column <= s[1]; column++) counts[uint64_t(row) * cell.columns + column + 1]++;
        }
        cell.wide_count = index.entries.size() - cell.wide_start;
        cell.bin_start = index.bin_offsets.size();
        const uint64_t base = index.entries.size();
        for (uint64_t b = 0; b < bins; b++) counts[b + 1] += counts[b];
        // Stored before the fill, which advances counts as write cursors. The extra last offset
        // gives the final bin its end.
        for (uint64_t b = 0; b <= bins; b++) index.bin_offsets.push_back(base + counts[b]);
        index.entries.resize(base + counts[bins]);
        // Ascending k keeps each bin's list ascending, which the merge in the point query depends
        // on.
        for (uint64_t k = 0; k < range.count; k++) {
            if (reach[k] != Reach::box) continue;
            const std::array<uint32_t, 4>& s = spans[k];
            for (uint32_t row = s[2]; row <= s[3]; row++)
                for (uint32_t column = s[0]; column <= s[1]; column++)
                    index.entries[base + counts[uint64_t(row) * cell.columns + column]++] = range.start + k;
        }
        index.cells.push_back(cell);
    }
    return index;
}

const ViewportPlacementBins::Cell* ViewportPlacementBins::find(uint64_t cell) const {
    return find_cell_entry(cells, cell);
}

// One bin is enough, because a box holding p was listed in every bin between those of its corners
// and bin_of is monotonic. A placement is either wide or binned, so the merge yields no
// duplicates. A point outside the extent, or with a NaN coordinate, gets the wide list alone.
void ViewportPlacementBins::candidates(const Cell& cell, const DoublePoint& p, std::vector<uint64_t>& out) const {
    const uint64_t* wide = entries.data() + cell.wide_start;
    const DoubleBox& e = cell.extent;
    if (!(e.min.x <= p.x && p.x <= e.max.x && e.min.y <= p.y && p.y <= e.max.y)) {
        out.assign(wide, wide + cell.wide_count);
        return;
    }
    const uint64_t bin = uint64_t(bin_of(p.y, e.min.y, cell.inverse_height, cell.rows)) * cell.columns +
                         bin_of(p.x, e.min.x, cell.inverse_width, cell.columns);
    const uint64_t* first = entries.data() + bin_offsets[cell.bin_start + bin];
    const uint64_t* last = entries.data() + bin_offsets[cell.bin_start + bin + 1];
    out.resize(cell.wide_count + uint64_t(last - first));
    std::merge(wide, wide + cell.wide_count, first, last, out.begin());
}

bool ViewportPlacementBins::candidates(const Cell& cell, const DoubleBox& box, std::vector<uint64_t>& out) const {
    const uint64_t* wide = entries.data() + cell.wide_start;
    const DoubleBox& e = cell.extent;
    out.assign(wide, wide + cell.wide_count);
    if (!boxes_meet(box, e)) return true;
    const uint32_t c0 = bin_of(box.min.x, e.min.x, cell.inverse_width, cell.columns);
    const uint32_t c1 = bin_of(box.max.x, e.min.x, cell.inverse_width, cell.columns);
    const uint32_t r0 = bin_of(box.min.y, e.min.y, cell.inverse_height, cell.rows);
    const uint32_t r1 = bin_of(box.max.y, e.min.y, cell.inverse_height, cell.rows);
    // Gives up above a quarter of the bins: of 100, 25 are still read and 27 are not. A grid of
    // fewer than four bins therefore returns false for any box that meets its extent. The unsigned
    // differences need box.min <= box.max.
    if (4 * uint64_t(c1 - c0 + 1) * (r1 - r0 + 1) > uint64_t(cell.columns) * cell.rows) return false;
    // The bins of a row are consecutive, and so are their lists.
    const auto row_entries = [&](uint32_t row) {
        const uint64_t b = cell.bin_start + uint64_t(row) * cell.columns;
        return std::pair{entries.data() + bin_offsets[b + c0], entries.data() + bin_offsets[b + c1 + 1]};
    };
    // Counts a placement once per bin it is listed in, so this is an upper bound on the distinct
    // ones.
    uint64_t listed = 0;
    for (uint32_t row = r0; row <= r1; row++) {
        const auto [first, last] = row_entries(row);
        listed += uint64_t(last - first);
    }
    // Reading the bit set costs one step per 64 placements of the cell, hence the second test:
    // with 640000 placements, 5000 listed entries are still sorted and 10000 are marked.
    if (listed < MARKED_LISTS || listed < cell.count / 64) {
        for (uint32_t row = r0; row <= r1; row++) {
            const auto [first, last] = row_entries(row);
            out.insert(out.end(), first, last);
        }
        std::sort(out.begin(), out.end());
        // A placement spanning several of the bins read appears once for each.
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return true;
    }
    // Many: marked in a bit set over the cell's placements and read back in order (no sort).
    std::vector<uint64_t> marks((cell.count + 63) / 64, 0);
    // Entries are scene-wide indices, so the cell's first is subtracted: with first 1000,
    // placement 1130 is bit 2 of word 2. Marking twice has no further effect, which removes
    // duplicates.
    const auto mark = [&](uint64_t p) { marks[(p - cell.first) / 64] |= uint64_t(1) << ((p - cell.first) % 64); };
    // The wide placements are in out and must be marked before it is cleared.
    for (uint64_t p : out) mark(p);
    for (uint32_t row = r0; row <= r1; row++) {
        const auto [first, last] = row_entries(row);
        for (const uint64_t* p = first; p != last; p++) mark(*p);
    }
    out.clear();
    out.reserve(listed + cell.wide_count);
    // Takes the lowest set bit and clears it, word by word, so the output is ascending: bits 10100
    // yield 2, then 4.
    for (uint64_t w = 0; w < marks.size(); w++)
        for (uint64_t bits = marks[w]; bits != 0; bits &= bits - 1)
            out.push_back(cell.first + w * 64 + uint64_t(std::countr_zero(bits)));
    return true;
}

// Null tells the caller to do without bins. The build function runs only while the slot of its use
// is empty, so a use must be paired with the same function throughout. It runs under the lock:
// concurrent callers wait for it, and it must not call back into this method on the same scene.
std::shared_ptr<const ViewportPlacementBins> ViewportScene::cached_placement_bins(
    PlacementBinsUse use, ViewportPlacementBins (*build)(const ViewportScene&)) const {
    if (validation || mapped.placements) return nullptr;
    std::lock_guard<std::mutex> lock(placement_bins_mutex_);
    std::shared_ptr<const ViewportPlacementBins>& slot = placement_bins_[size_t(use)];
    if (!slot) slot = std::make_shared<const ViewportPlacementBins>(build(*this));
    return slot;
}

}  // namespace lumo
