#pragma once

// State of one route search: records of the states reached, the candidate moves of one expansion and the
// path overlap test. Used by the search, its move generators and the path reconstruction only.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "routing/optical/occupancy_grid.h"
#include "routing/optical/router_results.h"
#include "routing/optical/routing_grid.h"

namespace lumo {

constexpr uint32_t NO_RECORD = ~uint32_t(0);

// The best known way to reach one state. Records are addressed by index and never move; the parent index
// is the link of the path. What the path overlap test walks is kept apart, in a PathLink of the same index.
struct SearchRecord {
    StateKey key = 0;
    double cost = 0.0;
    int64_t crossed_net = -1;
    uint32_t parent = NO_RECORD;
    MoveKind move_kind = MoveKind::straight;
    int32_t bends90 = 0;
    int32_t bends45 = 0;
    int32_t crossings = 0;
    int32_t straight_run = 0;
    int32_t move_crossings = 0;
    // Index into the search's conflict lists (0: none); relaxed mode only.
    uint32_t conflicts = 0;
    bool has_children = false;
    // Raised whenever the cost falls: a queue entry made at an older version is stale.
    uint32_t version = 0;
};

// Links of a path form blocks of this many, so that a walk back passes a block that lies apart at once.
constexpr uint32_t PATH_BLOCK = 16;

// The part of a record read while walking a path back: small, so that the walks touch little memory.
struct PathLink {
    // The move's kept footprint placed at the parent's cell; null for the start.
    const CellFootprint* footprint = nullptr;
    Cell placement{};
    // Union of the placed footprints' boxes from the start up to this record (the start's empty), and the
    // epoch of the search in which it was last known to describe the current path.
    CellBox prefix_box = CellBox::empty();
    // Union of the placed boxes of this link and its ancestors after `block_start`, the link that ends the
    // previous block; `block_size` links in the block up to this one. Current with `prefix_box`.
    CellBox block_box = CellBox::empty();
    uint32_t block_start = NO_RECORD;
    uint32_t block_size = PATH_BLOCK;  // the start ends a block
    uint32_t parent = NO_RECORD;
    uint32_t prefix_epoch = 0;
};

// One record or link per cache line: the block layout and the staggers of the arrays rely on it.
static_assert(sizeof(void*) != 8 || (sizeof(SearchRecord) == 64 && sizeof(PathLink) == 64));

// The link of a move placing `footprint` at `placement` from the record of link `parent` (index
// `parent_index`): its boxes and block from the parent's, with the given epoch. Every field is set once.
[[gnu::always_inline]] inline PathLink next_path_link(const PathLink& parent, uint32_t parent_index, const CellFootprint* footprint,
                               const Cell& placement, uint32_t epoch) {
    const bool new_block = parent.block_size >= PATH_BLOCK;
    PathLink link{footprint,
                  placement,
                  parent.prefix_box,
                  new_block ? CellBox::empty() : parent.block_box,
                  new_block ? parent_index : parent.block_start,
                  new_block ? 1 : parent.block_size + 1,
                  parent_index,
                  epoch};
    if (footprint && !footprint->cells.empty()) {
        // The placed box is not empty: its corners bound the merge (no per-point tests).
        const CellBox box{footprint->bounds.min + placement, footprint->bounds.max + placement};
        const auto widen = [&box](CellBox& into) __attribute__((always_inline)) {
            into.min.x = std::min(into.min.x, box.min.x);
            into.min.y = std::min(into.min.y, box.min.y);
            into.max.x = std::max(into.max.x, box.max.x);
            into.max.y = std::max(into.max.y, box.max.y);
        };
        widen(link.prefix_box);
        widen(link.block_box);
    }
    return link;
}

// Append-only storage in blocks of 4096 entries: entries never move and growing copies nothing. A block is
// raw memory until entries are appended (a short search touches a few of them only). Blocks start on a
// cache line, so that an entry of 64 bytes is one line, `stagger` lines after the start of the allocation:
// arrays of different staggers read side by side at equal indices do not compete for the same cache sets.
template <class T>
class BlockArray {
    static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= 64);

public:
    explicit BlockArray(std::size_t stagger = 0) : offset_(64 * stagger) {}
    T& operator[](std::size_t i) { return blocks_[i >> SHIFT][i & MASK]; }
    const T& operator[](std::size_t i) const { return blocks_[i >> SHIFT][i & MASK]; }
    std::size_t size() const { return size_; }
    [[gnu::always_inline]] void push_back(const T& value) {
        emplace_back([&] { return value; });
    }
    // Appends the value that `make` returns, made in place.
    template <class Make>
    [[gnu::always_inline]] T& emplace_back(const Make& make) {
        if ((size_ >> SHIFT) == blocks_.size()) add_block();
        T* const slot = new (blocks_[size_ >> SHIFT] + (size_ & MASK)) T(make());
        size_++;
        return *slot;
    }

private:
    [[gnu::noinline]] void add_block() {
        // Room in both lists first: once allocated, the block is published without a throw.
        blocks_.reserve(blocks_.size() + 1);
        owned_.reserve(owned_.size() + 1);
        std::unique_ptr<char, Release> block(
            static_cast<char*>(::operator new(sizeof(T) * BLOCK + offset_, std::align_val_t(64))));
        blocks_.push_back(reinterpret_cast<T*>(block.get() + offset_));
        owned_.push_back(std::move(block));
    }

    struct Release {
        void operator()(char* block) const { ::operator delete(block, std::align_val_t(64)); }
    };
    static constexpr std::size_t SHIFT = 12, BLOCK = std::size_t(1) << SHIFT, MASK = BLOCK - 1;
    std::size_t offset_;
    std::vector<T*> blocks_;
    std::vector<std::unique_ptr<char, Release>> owned_;
    std::size_t size_ = 0;
};

// A set of cells with its box, from a plain list (the port access regions).
struct PlacedFootprint {
    CellBox box{};
    std::vector<uint64_t> keys;  // pack_cell_key, sorted and unique
    bool empty() const { return keys.empty(); }
};
PlacedFootprint make_footprint(const std::vector<Cell>& cells);

constexpr uint32_t NO_RANK = ~uint32_t(0);

// The order of search_record_better among records of equal cost as one number (smaller is better), or
// NO_RANK when a count is too large for it.
inline uint32_t search_rank(int32_t crossings, int32_t bends90, int32_t bends45) {
    const int64_t bends = int64_t(bends90) + bends45;
    if (crossings < 0 || crossings >= 512 || bends90 < 0 || bends45 < 0 || bends >= 2048) return NO_RANK;
    return uint32_t(crossings) << 22 | uint32_t(bends) << 11 | uint32_t(bends90);
}
inline uint32_t search_rank(const SearchRecord& record) {
    return search_rank(record.crossings, record.bends90, record.bends45);
}

// The known record of a state: its index (NO_RECORD for none), cost and rank.
struct KnownState {
    uint32_t index = NO_RECORD;
    double cost = 0.0;
    uint32_t rank = NO_RANK;
};

// The records of a search with an index from state key to record: states whose cells lie in the region
// given at construction are found through pages of 32 x 32 cells (eight directions each, or the four axis
// directions) made on first use; any other state through a hash table. A page entry holds the record's
// cost and rank as well, so that a move is tested against the known record of its state from the entry
// alone.
class StateMap {
public:
    explicit StateMap(std::size_t expected = 1024);
    // With `axis_only`, pages hold the four axis directions; other keys go to the hash table.
    StateMap(const CellBox& region, std::size_t expected, bool axis_only = false);
    // The record index of the key, or NO_RECORD.
    uint32_t find(StateKey key) const { return known(key).index; }
    [[gnu::always_inline]] KnownState known(StateKey key) const {
        if (const PageEntry* entry = page_entry(key))
            return entry->record ? KnownState{entry->record - 1, entry->cost, entry->rank} : KnownState{};
        if (paged(key)) return {};
        const uint32_t index = find_hashed(key);
        if (index == NO_RECORD) return {};
        return {index, records[index].cost, search_rank(records[index])};
    }
    struct PageEntry {
        double cost;
        uint32_t record;  // index + 1; 0 for none (pages start zeroed)
        uint32_t rank;
    };
    // Starts loading the index entry of a paged key; returns it when its page exists (entries never move).
    const PageEntry* prefetch(StateKey key) const {
        const PageEntry* entry = page_entry(key);
        if (entry) __builtin_prefetch(entry);
        return entry;
    }
    // prefetch(state_key(cell, direction_index)) for a direction index in [0, 8), from the cell: fewer steps
    // than from the packed key.
    [[gnu::always_inline]] const PageEntry* prefetch(const Cell& cell, int32_t direction_index) const {
        const uint64_t x = uint64_t(int64_t(cell.x) - page_origin_x_), y = uint64_t(int64_t(cell.y) - page_origin_y_);
        const uint64_t px = x >> PAGE_SHIFT, py = y >> PAGE_SHIFT;
        if (px >= page_columns_ || py >= page_rows_ || (direction_bits_ == 2 && (direction_index & 1))) return nullptr;
        const PageEntry* page = pages_[std::size_t(py * page_columns_ + px)].get();
        if (!page) return nullptr;
        constexpr uint64_t low = (uint64_t(1) << PAGE_SHIFT) - 1;
        const PageEntry* entry = page + ((((y & low) << PAGE_SHIFT | (x & low)) << direction_bits_) |
                                         (uint32_t(direction_index) >> (3 - direction_bits_)));
        __builtin_prefetch(entry);
        return entry;
    }
    // known(key) from the entry that prefetch(key) returned; a page made since is looked up.
    [[gnu::always_inline]] KnownState known(StateKey key, const PageEntry* entry) const {
        if (entry) return entry->record ? KnownState{entry->record - 1, entry->cost, entry->rank} : KnownState{};
        return known(key);
    }
    // Appends a record and its link for a key that has none; returns its index. `entry`, when given, is the
    // key's index entry as prefetch returned it.
    uint32_t insert(const SearchRecord& record, const PathLink& link, const PageEntry* entry = nullptr);
    // insert(make_record(), make_link(), entry), the record and link made in place when the entry is given.
    template <class MakeRecord, class MakeLink>
    [[gnu::always_inline]] uint32_t emplace(const PageEntry* entry, const MakeRecord& make_record,
                                            const MakeLink& make_link) {
        if (!entry) return insert(make_record(), make_link());
        const uint32_t index = uint32_t(records.size());
        const SearchRecord& record = records.emplace_back(make_record);
        links.emplace_back(make_link);
        *const_cast<PageEntry*>(entry) = {record.cost, index + 1, search_rank(record)};
        return index;
    }
    // Takes the cost and counts of record `index` into its index entry after they changed.
    void update(uint32_t index) {
        const SearchRecord& record = records[index];
        const int64_t page = page_of(record.key);
        if (page >= 0 && pages_[std::size_t(page)])
            pages_[std::size_t(page)].get()[entry_in_page(record.key)] = {record.cost, index + 1, search_rank(record)};
    }
    std::size_t size() const { return records.size(); }

    BlockArray<SearchRecord> records;
    BlockArray<PathLink> links{5};
    // Sorted net lists of the relaxed mode; entry 0 is the empty list.
    std::vector<std::vector<uint64_t>> conflict_lists{{}};
    // Raised whenever a record with children gets a new path: prefix boxes computed before describe old paths.
    uint32_t epoch = 1;

private:
    static constexpr int32_t PAGE_SHIFT = 5;
    struct Release {
        void operator()(PageEntry* page) const { std::free(page); }
    };
    struct Slot {
        StateKey key = 0;
        uint32_t index = NO_RECORD;
    };
    // Region of the pages in the biased coordinates of the key (cell + 2^29), in whole pages.
    uint64_t page_x0_ = 0, page_y0_ = 0;
    // The region's first cell (a multiple of the page side).
    int64_t page_origin_x_ = 0, page_origin_y_ = 0;
    uint64_t page_columns_ = 0, page_rows_ = 0;
    // Direction bits of an entry's position: 3, or 2 for the axis directions only.
    uint32_t direction_bits_ = 3;
    std::vector<std::unique_ptr<PageEntry, Release>> pages_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t hashed_ = 0;

    // Page number of a key inside the paged region, or -1.
    int64_t page_of(StateKey key) const {
        const uint64_t px = (key >> 34 >> PAGE_SHIFT) - page_x0_, py = ((key >> 4 & ((uint64_t(1) << 30) - 1)) >> PAGE_SHIFT) - page_y0_;
        if (px >= page_columns_ || py >= page_rows_ || (key & 15) >= 8 || (direction_bits_ == 2 && (key & 1)))
            return -1;
        return int64_t(py * page_columns_ + px);
    }
    bool paged(StateKey key) const { return page_of(key) >= 0; }
    std::size_t entry_in_page(StateKey key) const {
        constexpr uint64_t low = (uint64_t(1) << PAGE_SHIFT) - 1;
        return std::size_t((((key >> 4 & low) << PAGE_SHIFT | (key >> 34 & low)) << direction_bits_) |
                           ((key & 7) >> (3 - direction_bits_)));
    }
    std::size_t page_entries() const { return std::size_t(1) << (2 * PAGE_SHIFT + direction_bits_); }
    // The entry of a paged key whose page exists, else null.
    [[gnu::always_inline]] const PageEntry* page_entry(StateKey key) const {
        const int64_t page = page_of(key);
        if (page < 0 || !pages_[std::size_t(page)]) return nullptr;
        return &pages_[std::size_t(page)].get()[entry_in_page(key)];
    }
    uint32_t find_hashed(StateKey key) const;
    void grow();
};

struct SearchContext {
    StateMap* states = nullptr;
    StateKey start_key = 0;
    StateKey goal_key = 0;
    StateKey expanded_key = 0;
    uint32_t expanded = NO_RECORD;
    uint32_t start = NO_RECORD;
    const PlacedFootprint* source_access = nullptr;
    const PlacedFootprint* target_access = nullptr;
    // Tiles of the search region, when they are few enough to list.
    const TilePresence* tiles = nullptr;
    // Moves are tested without the path searched so far (the port access regions still count).
    bool without_path = false;
    // Cells inside the search bounds where no tile has an occupied cell (empty when none is known): a
    // footprint placed inside needs neither the bounds test nor the grid lookups. The grid and the bounds
    // stay the same during a search, so the box holds for every move of it.
    CellBox free_box = CellBox::empty();
    // Whether moves pay the proximity, crossing clearance and history terms (false: all their weights are 0).
    bool extra_costs = true;
};

// What holds for every straight step and bend of one expansion, found once for all of them: their
// footprints lie inside the free box; they overlap neither the path searched so far nor the port access
// regions. False: tested move by move.
struct ExpansionFacts {
    bool free = false;
    bool clear_of_path = false;
};

struct CandidateMove {
    Cell cell{};
    int32_t direction = 0;
    const CellFootprint* footprint = nullptr;
    Cell placement{};
    double cost = 0.0;
    MoveKind kind = MoveKind::straight;
    int32_t crossings = 0;
    int64_t crossed_net = -1;
    std::vector<uint64_t> conflict_nets;
    StateKey key = 0;
    // The key's index entry when it was looked up with the move (may be null).
    const StateMap::PageEntry* entry = nullptr;
};

struct CandidateBuffer {
    static constexpr std::size_t CAPACITY = 10;
    std::array<CandidateMove, CAPACITY> moves;
    std::size_t count = 0;
    // The next free entry, or null when full.
    CandidateMove* next() { return count < CAPACITY ? &moves[count] : nullptr; }
};

// Whether a new record replaces the known record of its state: a smaller cost; at exactly equal cost fewer
// crossings, then fewer bends, fewer 90-degree bends, fewer 45-degree bends. NaN costs never replace.
inline bool search_record_better(const SearchRecord& candidate, const SearchRecord& known) {
    if (candidate.cost < known.cost) return true;
    if (!(candidate.cost == known.cost)) return false;
    if (candidate.crossings != known.crossings) return candidate.crossings < known.crossings;
    const int64_t a = int64_t(candidate.bends90) + candidate.bends45, b = int64_t(known.bends90) + known.bends45;
    if (a != b) return a < b;
    if (candidate.bends90 != known.bends90) return candidate.bends90 < known.bends90;
    return candidate.bends45 < known.bends45;
}

// Whether `box` placed at `at` lies inside `outer` (an empty `outer` holds nothing).
inline bool placed_inside(const CellBox& box, const Cell& at, const CellBox& outer) {
    return int64_t(box.min.x) + at.x >= outer.min.x && int64_t(box.min.y) + at.y >= outer.min.y &&
           int64_t(box.max.x) + at.x <= outer.max.x && int64_t(box.max.y) + at.y <= outer.max.y;
}
// Whether an occupied cell may lie in the box, which lies inside the search bounds: through `tiles` when
// given, else through the grid's tiles.
bool grid_may_meet(const OccupancyGrid& grid, const TilePresence* tiles, const CellBox& box);

// The blocks of cells of the search bounds around which nothing is occupied: a block is free when its box
// grown by `reach` (the footprints of the moves from a cell, relative to it) lies inside the bounds and no
// occupied cell may lie in it. Blocks are tested on first use; the grid does not change during a search.
class FreeBlocks {
public:
    FreeBlocks(const OccupancyGrid& grid, const TilePresence* tiles, const CellBox& bounds, const CellBox& reach);
    // The grown box of the cell's block when the block is free, else an empty box (for a cell outside the
    // bounds as well).
    CellBox box_of(const Cell& cell) {
        const int64_t bx = (int64_t(cell.x) - bounds_.min.x) >> shift_, by = (int64_t(cell.y) - bounds_.min.y) >> shift_;
        if (bx < 0 || by < 0 || bx >= columns_ || by >= rows_) return CellBox::empty();
        const int64_t x0 = bounds_.min.x + (bx << shift_), y0 = bounds_.min.y + (by << shift_);
        const int64_t side = (int64_t(1) << shift_) - 1;
        const CellBox box{{int32_t(x0 + reach_.min.x), int32_t(y0 + reach_.min.y)},
                          {int32_t(x0 + side + reach_.max.x), int32_t(y0 + side + reach_.max.y)}};
        uint8_t& state = state_.get()[std::size_t(by * columns_ + bx)];
        if (state == 0) state = test(x0, y0, side);
        return state == 1 ? box : CellBox::empty();
    }

private:
    // At most this many blocks: wider bounds take larger blocks (without the tile list, blocks wider than a
    // tile are not made: the grid's tiles would be looked up one by one over them).
    static constexpr int64_t MAX_BLOCKS = int64_t(1) << 22;
    // Without the tile list, a grown box over more tiles than this makes its block not free.
    static constexpr int64_t MAX_TILES_LOOKED_UP = 16;
    struct Release {
        void operator()(uint8_t* states) const { std::free(states); }
    };
    const OccupancyGrid& grid_;
    const TilePresence* tiles_;
    CellBox bounds_, reach_;
    int32_t shift_ = 3;
    int64_t columns_ = 0, rows_ = 0;
    // Per block: 0 untested, 1 free, 2 not free; zeroed on allocation, so that untouched memory stays
    // untouched.
    std::unique_ptr<uint8_t, Release> state_;

    // The state of the block from (x0, y0) with sides of `side` + 1 cells.
    uint8_t test(int64_t x0, int64_t y0, int64_t side) const;
};

// A set of state keys by open addressing; no key has all bits set (direction indices stay below 8).
class StateKeySet {
public:
    explicit StateKeySet(std::size_t expected) {
        std::size_t capacity = 64;
        while (capacity < 2 * expected) capacity *= 2;
        slots_.assign(capacity, EMPTY);
        shift_ = 64 - std::countr_zero(capacity);
    }
    std::size_t size() const { return size_; }
    bool contains(StateKey key) const {
        for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == key) return true;
            if (slots_[i] == EMPTY) return false;
        }
    }
    void insert(StateKey key) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        place(key);
    }

private:
    static constexpr StateKey EMPTY = ~StateKey(0);
    std::vector<StateKey> slots_;
    std::size_t size_ = 0;
    int shift_ = 58;  // 64 - log2(slots)

    // The top bits of the product: each depends on every bit of the key (low bits see only low key bits).
    std::size_t slot(StateKey key) const { return std::size_t((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    void place(StateKey key) {
        for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == key) return;
            if (slots_[i] == EMPTY) {
                slots_[i] = key;
                size_++;
                return;
            }
        }
    }
    void grow() {
        std::vector<StateKey> old(2 * slots_.size(), EMPTY);
        old.swap(slots_);
        shift_--;
        size_ = 0;
        for (StateKey key : old)
            if (key != EMPTY) place(key);
    }
};

// What a reachability probe (OpticalRouter::goal_unreachable) has collected so far, so that a probe that ran
// out of its share resumes with a larger one where it stopped instead of starting again.
struct ReachProgress {
    explicit ReachProgress(std::size_t expected = 1025) : reaching(expected) {}
    StateKeySet reaching;
    std::vector<StateKey> pending;
    bool started = false;
};

// Makes the prefix boxes along the expanded record's path current from the first current link back
// (search_moves.cpp).
void refresh_stale_prefix_boxes(StateMap& states, uint32_t record);
// Makes the prefix boxes along the expanded record's path current; inline for the usual case of a record
// whose box is current already.
[[gnu::always_inline]] inline void refresh_prefix_boxes(StateMap& states, uint32_t record) {
    if (record == NO_RECORD || record == 0 || states.links[record].prefix_epoch == states.epoch) return;
    refresh_stale_prefix_boxes(states, record);
}
// Whether footprint K placed at `at` shares a cell with the path so far (one of the move tests).
bool path_overlaps(const SearchContext& context, const CellFootprint& footprint, const Cell& at, StateKey new_key);
// Inserts into a sorted vector; true when the value was not there.
bool insert_sorted_unique(std::vector<uint64_t>& values, uint64_t value);

}  // namespace lumo
