// The moves of a route search: straight steps, bends, crossings and S-bends placed at the expanded cell,
// tested against the search bounds, the path searched so far and the occupancy grid.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>

#include "routing/optical/optical_router.h"
#include "routing/optical/search_state.h"

namespace lumo {

namespace {

// Bounds are inclusive, so boxes that share only an edge column or row meet: x ranges 0..3 and
// 3..5 do, 0..3 and 4..5 do not.
bool boxes_meet(const CellBox& a, const CellBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

CellBox placed_box(const CellFootprint& footprint, const Cell& at) {
    return {footprint.bounds.min + at, footprint.bounds.max + at};
}

// Whether `footprint` placed at `at` shares a cell with `placed`. The box test throws out most
// pairs cheaply; the rest take one binary search per cell, which relies on `placed.keys` being
// sorted as make_footprint leaves them.
bool overlaps_placed(const PlacedFootprint& placed, const CellFootprint& footprint, const Cell& at) {
    if (placed.empty() || footprint.cells.empty() || !boxes_meet(placed.box, placed_box(footprint, at))) return false;
    for (const Cell& c : footprint.cells)
        if (std::binary_search(placed.keys.begin(), placed.keys.end(), pack_cell_key(c + at))) return true;
    return false;
}

// Bits 20 and up of the product, which the slots take, depend on the key's bits below them only: x (the
// key's high bits) is folded in first.
uint64_t hash_key(StateKey key) { return (key ^ key >> 32) * 0x9E3779B97F4A7C15ull; }

}  // namespace

// Builds the lookup form that overlaps_placed searches: cells in absolute coordinates, packed to
// keys, sorted and without duplicates. Anything that adds keys later must keep that order, or the
// binary search misses cells.
PlacedFootprint make_footprint(const std::vector<Cell>& cells) {
    PlacedFootprint placed;
    placed.box = cell_bounds(cells);
    placed.keys.reserve(cells.size());
    for (const Cell& c : cells) placed.keys.push_back(pack_cell_key(c));
    std::sort(placed.keys.begin(), placed.keys.end());
    placed.keys.erase(std::unique(placed.keys.begin(), placed.keys.end()), placed.keys.end());
    return placed;
}

// `values` must already be in rising order. Returns false and leaves the vector alone when the
// value is present; otherwise it goes in at its place, at the cost of shifting the tail.
bool insert_sorted_unique(std::vector<uint64_t>& values, uint64_t value) {
    auto it = std::lower_bound(values.begin(), values.end(), value);
    if (it != values.end() && *it == value) return false;
    values.insert(it, value);
    return true;
}

// ---- state map ----

StateMap::StateMap(std::size_t expected) {
    // The capacity stays a power of two because `mask_` picks a slot by a bitwise and, and it
    // holds at least twice the expected keys. For 100 expected it doubles from 16 up to 256, as
    // 128 is still below 200.
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    // The table is made on the first key outside the pages (most searches have none).
    mask_ = capacity - 1;
}

// Sets up the hash table first, then lays out pages over `region`. Each early return leaves the
// map without pages, so that its keys go to the hash table.
StateMap::StateMap(const CellBox& region, std::size_t expected, bool axis_only) : StateMap(expected) {
    if (region.is_empty() || !state_packable(region.min.x) || !state_packable(region.min.y) ||
        !state_packable(region.max.x) || !state_packable(region.max.y))
        return;
    // Offsets are taken from STATE_COORDINATE_MIN so that they are not negative before the
    // unsigned shift; the packable test above guarantees that. The shift rounds down to whole
    // pages, and the last page is included, hence the + 1 in the counts below.
    const uint64_t x0 = uint64_t(int64_t(region.min.x) - STATE_COORDINATE_MIN) >> PAGE_SHIFT;
    const uint64_t y0 = uint64_t(int64_t(region.min.y) - STATE_COORDINATE_MIN) >> PAGE_SHIFT;
    const uint64_t x1 = uint64_t(int64_t(region.max.x) - STATE_COORDINATE_MIN) >> PAGE_SHIFT;
    const uint64_t y1 = uint64_t(int64_t(region.max.y) - STATE_COORDINATE_MIN) >> PAGE_SHIFT;
    // Beyond 2^18 pages (16384 x 16384 cells) the directory alone would weigh; such searches use the hash table.
    if (double(x1 - x0 + 1) * double(y1 - y0 + 1) > double(1 << 18)) return;
    page_x0_ = x0, page_y0_ = y0;
    // The origin is the first cell of the first page, turned back into grid coordinates; it can
    // lie below `region.min` by less than a page.
    page_origin_x_ = int64_t(x0 << PAGE_SHIFT) + STATE_COORDINATE_MIN;
    page_origin_y_ = int64_t(y0 << PAGE_SHIFT) + STATE_COORDINATE_MIN;
    page_columns_ = x1 - x0 + 1, page_rows_ = y1 - y0 + 1;
    // Two bits tell the four axis directions apart, three the eight steps of 45 degrees.
    direction_bits_ = axis_only ? 2 : 3;
    // Only the directory is made here, with null pointers; insert allocates a page when the first
    // record falls into it.
    pages_.resize(std::size_t(page_columns_ * page_rows_));
}

// Linear probing from the hashed slot until the key or an unused slot turns up. The loop has no
// other end: it relies on insert keeping at least half of the slots unused.
uint32_t StateMap::find_hashed(StateKey key) const {
    if (slots_.empty()) return NO_RECORD;
    for (std::size_t i = hash_key(key) >> 20 & mask_;; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.index == NO_RECORD) return NO_RECORD;
        if (slot.key == key) return slot.index;
    }
}

// Appends the record and its link under one shared index, then enters that index in a page or in
// the hash table. Nothing here looks for an earlier record of the same key, so the caller must
// have done so.
uint32_t StateMap::insert(const SearchRecord& record, const PathLink& link, const PageEntry* entry) {
    const uint32_t index = uint32_t(records.size());
    // A caller that already holds the page entry of this key passes it and saves the page lookup.
    // The index is stored plus one because a zeroed entry means no record: record 0 is stored as
    // 1.
    if (entry) {
        records.push_back(record);
        links.push_back(link);
        *const_cast<PageEntry*>(entry) = {record.cost, index + 1, search_rank(record)};
        return index;
    }
    // A negative page number means that the key lies outside the pages and belongs in the hash
    // table.
    const int64_t page = page_of(record.key);
    if (page >= 0) {
        auto& entries = pages_[std::size_t(page)];
        if (!entries) {
            // Zeroed: an entry without a record reads 0.
            entries.reset(static_cast<PageEntry*>(std::calloc(page_entries(), sizeof(PageEntry))));
            // Thrown before anything is appended, so `records` and `links` keep equal lengths when
            // memory runs out.
            if (!entries) throw std::bad_alloc();
        }
        records.push_back(record);
        links.push_back(link);
        entries.get()[entry_in_page(record.key)] = {record.cost, index + 1, search_rank(record)};
        return index;
    }
    if (slots_.empty()) slots_.assign(mask_ + 1, Slot{});
    // The new key is counted before the test, so the table doubles before it is more than half
    // full: with 16 slots the ninth key makes 18 > 16 and grows it to 32. This must come before
    // the probe below, since growing changes `mask_` and moves the slots.
    if ((++hashed_) * 2 > slots_.size()) grow();
    records.push_back(record);
    links.push_back(link);
    for (std::size_t i = hash_key(record.key) >> 20 & mask_;; i = (i + 1) & mask_) {
        if (slots_[i].index == NO_RECORD) {
            slots_[i] = {record.key, index};
            return index;
        }
    }
}

// Doubles the table and enters every used slot again, because a wider mask sends keys to other
// slots. Keys in the old table are distinct, so the probe looks for an unused slot without
// comparing keys. Record indices do not change.
void StateMap::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.index == NO_RECORD) continue;
        for (std::size_t i = hash_key(slot.key) >> 20 & mask_;; i = (i + 1) & mask_) {
            if (slots_[i].index == NO_RECORD) {
                slots_[i] = slot;
                break;
            }
        }
    }
}

// ---- path overlap ----

void refresh_stale_prefix_boxes(StateMap& states, uint32_t record) {
    // Collects the records with prefix boxes of an older epoch, from `record` back towards the
    // start, then rebuilds their links in the opposite order. The walk ends at the first link of
    // the current epoch, whose boxes can be built on as they are.
    BlockArray<PathLink>& links = states.links;
    std::vector<uint32_t> chain;
    uint32_t r = record;
    // Bounded walk: a parent link can only form a loop with costs that do not grow along the path.
    for (std::size_t steps = 0; r != NO_RECORD && r != 0 && links[r].prefix_epoch != states.epoch &&
                                steps <= links.size();
         steps++) {
        chain.push_back(r);
        r = links[r].parent;
    }
    // A path without a loop cannot hold more records than there are links. For a loop the links
    // stay stale, which walk_path copes with by testing such links one by one.
    if (chain.size() > links.size()) return;
    // The start: an empty prefix that ends a block.
    static const PathLink start_link;
    const PathLink* parent = (r == NO_RECORD || r == 0) ? &start_link : &links[r];
    // From the start's side outwards: each link is computed from its parent's, so the parent must
    // be current first.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        PathLink& link = links[*it];
        // Parent, footprint and placement are kept; the rest is derived anew and stamped with the
        // current epoch, so that a later refresh stops here.
        link = next_path_link(*parent, link.parent, link.footprint, link.placement, states.epoch);
        parent = &link;
    }
}

namespace {

// Walks the path searched so far back from the expanded record's parent, past the links whose prefix and
// block boxes lie apart from `box`: whether `meets` holds for a link reached; `cut_off` when the walk is
// longer than the records (a loop of parent links).
template <class Meets>
[[gnu::always_inline]] inline bool walk_path(const SearchContext& context, const CellBox& box, bool cut_off,
                                             const Meets& meets) {
    const StateMap& states = *context.states;
    const BlockArray<PathLink>& links = states.links;
    // The walk begins at the parent: the expanded record's own footprint is left out, since the
    // new move is joined on to it at the expanded cell.
    uint32_t r = links[context.expanded].parent;
    for (std::size_t steps = 0; r != NO_RECORD && r != context.start; steps++) {
        // More steps than links means that the parents form a loop. The caller chooses the answer
        // through `cut_off`, because the cautious answer differs between the two uses.
        if (steps > links.size()) return cut_off;
        const PathLink& link = links[r];
        // The boxes can be used only when they were built in the current epoch. A stale link gets
        // no shortcut: its own footprint is tested and the walk goes on to its parent.
        if (link.prefix_epoch == states.epoch) {
            // Nothing of this record's path, back to the start, comes near.
            if (!boxes_meet(link.prefix_box, box)) return false;
            // Nothing of its block comes near: on to the link before the block.
            if (!boxes_meet(link.block_box, box)) {
                r = link.block_start;
                continue;
            }
        }
        if (meets(link)) return true;
        r = link.parent;
    }
    return false;
}

// The body of path_overlaps, inlined into the move tests.
[[gnu::always_inline]] inline bool overlaps_path(const SearchContext& context, const CellFootprint& footprint,
                                                 const Cell& at, StateKey new_key) {
    if (footprint.cells.empty()) return false;
    // The access region of the source port is open only to moves that leave the start state.
    // Below, that of the target port is open only to a move that arrives in the goal state.
    if (context.expanded_key != context.start_key && context.source_access &&
        overlaps_placed(*context.source_access, footprint, at))
        return true;
    if (new_key != context.goal_key && context.target_access && overlaps_placed(*context.target_access, footprint, at))
        return true;
    if (context.without_path) return false;
    // A walk cut off by a loop counts as no overlap here. The box test inside walk_path uses the
    // whole footprint's box; only links that pass it are compared cell by cell.
    return walk_path(context, placed_box(footprint, at), false, [&](const PathLink& link) {
        return link.footprint && footprints_meet(*link.footprint, link.placement, footprint, at);
    });
}

// Whether no footprint inside `box` can share a cell with the port access regions or the path searched so
// far, whatever its new state: the tests of overlaps_path for a box. False as well when the walk is cut off.
bool path_clear(const SearchContext& context, const CellBox& box) {
    // As in overlaps_path, the source's region does not count while the start itself is expanded.
    if (context.expanded_key != context.start_key && context.source_access && !context.source_access->empty() &&
        boxes_meet(context.source_access->box, box))
        return false;
    // No exception for the goal here: the box stands for several moves whose new states are not
    // known yet. A false result rejects nothing, it only makes add_candidate test each move by
    // itself.
    if (context.target_access && !context.target_access->empty() && boxes_meet(context.target_access->box, box))
        return false;
    if (context.without_path) return true;
    // Compares boxes instead of cells, so it may report a meeting where no cell is shared, but
    // does not miss one. A cut-off walk counts as a meeting, which again leads to the separate
    // tests.
    return !walk_path(context, box, true, [&](const PathLink& link) {
        return link.footprint && !link.footprint->cells.empty() &&
               boxes_meet(placed_box(*link.footprint, link.placement), box);
    });
}

// `reach` placed at the cell, clamped to the cell range.
[[gnu::always_inline]] inline CellBox placed_reach(const CellBox& reach, const Cell& at) {
    // Summed in 64 bits, because a cell near the end of the int32 range plus the reach would
    // overflow.
    const auto clamp = [](int64_t v) {
        return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    };
    return {{clamp(int64_t(reach.min.x) + at.x), clamp(int64_t(reach.min.y) + at.y)},
            {clamp(int64_t(reach.max.x) + at.x), clamp(int64_t(reach.max.y) + at.y)}};
}

}  // namespace

bool path_overlaps(const SearchContext& context, const CellFootprint& footprint, const Cell& at, StateKey new_key) {
    return overlaps_path(context, footprint, at, new_key);
}

// ---- moves ----

bool grid_may_meet(const OccupancyGrid& grid, const TilePresence* tiles, const CellBox& box) {
    // True only means that the box may hold something; grid_admits then tests the cells. The
    // search's own tile list, when there is one, replaces the lookup in the grid.
    return tiles ? tiles->may_meet(box) : grid.any_tile(box);
}

FreeBlocks::FreeBlocks(const OccupancyGrid& grid, const TilePresence* tiles, const CellBox& bounds,
                       const CellBox& reach)
    : grid_(grid), tiles_(tiles), bounds_(bounds), reach_(reach) {
    // Without a table when there is nothing to cover. The same holds below when no tile list is
    // given and a block would be wider than a tile.
    if (bounds.is_empty() || reach.is_empty()) return;
    const int64_t width = int64_t(bounds.max.x) - bounds.min.x + 1, height = int64_t(bounds.max.y) - bounds.min.y + 1;
    // Blocks of 2^shift_ cells along an extent, rounded up: 100 cells at a shift of 3 give (99 >>
    // 3) + 1 = 13. The loop below widens the blocks until the table fits MAX_BLOCKS.
    const auto blocks = [&](int64_t extent) { return ((extent - 1) >> shift_) + 1; };
    while (blocks(width) * blocks(height) > MAX_BLOCKS) shift_++;
    if (!tiles && (int64_t(1) << shift_) > TILE_SIZE) return;
    // One byte per block, zeroed. `test` returns 1 for free and 2 for not free, so 0 stays
    // distinct from both answers.
    state_.reset(static_cast<uint8_t*>(std::calloc(std::size_t(blocks(width) * blocks(height)), 1)));
    if (!state_) throw std::bad_alloc();
    columns_ = blocks(width), rows_ = blocks(height);
}

// Whether moves from any cell between (x0, y0) and `side` cells further on are free of bounds and
// grid alike. The block is widened by the reach on each side and tested as one box, so one
// occupied tile nearby makes the whole block not free.
uint8_t FreeBlocks::test(int64_t x0, int64_t y0, int64_t side) const {
    const int64_t min_x = x0 + reach_.min.x, min_y = y0 + reach_.min.y;
    const int64_t max_x = x0 + side + reach_.max.x, max_y = y0 + side + reach_.max.y;
    // A block whose reach leaves the bounds is not free, even if some of its cells are; their
    // moves take the ordinary tests. Passing this test also means that the corners fit into int32
    // when they are narrowed below.
    if (min_x < bounds_.min.x || min_y < bounds_.min.y || max_x > bounds_.max.x || max_y > bounds_.max.y) return 2;
    // Without the tile list a box over many tiles (a wide reach) is not looked up tile by tile: not free.
    const auto tiles = [](int64_t lo, int64_t hi) { return (hi >> 6) - (lo >> 6) + 1; };
    // Tiles are 64 cells wide here: cells 60 to 130 touch (130 >> 6) - (60 >> 6) + 1 = 3 of them.
    if (!tiles_ && tiles(min_x, max_x) * tiles(min_y, max_y) > MAX_TILES_LOOKED_UP) return 2;
    return grid_may_meet(grid_, tiles_, {{int32_t(min_x), int32_t(min_y)}, {int32_t(max_x), int32_t(max_y)}}) ? 2 : 1;
}

// The cost of arriving at `at` in `direction`, on top of the move's own price. Each term is looked
// up only if its weight is not zero, which spares the grid lookups for weights not in use.
[[gnu::noinline]] double OpticalRouter::extra_cost(const Cell& at, int32_t direction) const {
    double cost = 0;
    if (proximity_cost != 0 && proximity_distance > 0)
        cost += proximity_cost * grid.proximity_count(at, occupancy_kind(direction));
    // Only axis directions have a crossing clearance. Without this test a diagonal would be
    // counted as vertical by the choice below.
    if (crossing_clearance_cost != 0 && is_axis(direction)) {
        const TrafficKind kind = direction == 0 || direction == 180 ? TrafficKind::horizontal : TrafficKind::vertical;
        cost += crossing_clearance_cost * grid.crossing_clearance_count(at, kind_index(kind));
    }
    if (history_cost != 0) cost += grid.history_term(at, direction, history_cost);
    return cost;
}

// Tests the cells of a placed footprint against the grid. A blocked cell rejects it in either mode
// and puts the owners into `blocking`. Cells marked by other nets reject it when `strict`;
// otherwise it is admitted and those nets are returned in `nets`.
[[gnu::noinline]] bool OpticalRouter::grid_admits(const CellFootprint& collision, const Cell& cell, bool strict, NetSet& blocking,
                                const SearchContext& search, std::vector<uint64_t>* nets) const {
    // Cleared before the early return: the vector belongs to a buffer slot that may still hold the
    // nets of another candidate.
    if (nets) nets->clear();
    // Footprints over cells without tiles (most of the grid) meet nothing.
    if (!grid_may_meet(grid, search.tiles, placed_box(collision, cell))) return true;
    // Made on the first conflict only, as most footprints have none.
    std::optional<NetSet> conflicts;
    TileLookupCache cache;
    for (const Cell& c : collision.cells) {
        const Cell q = cell + c;
        const CellState state = grid.cell_state_cached(q, cache);
        if (state.blocked) {
            grid.owners_by_mask(blocking, q, state.mask);
            return false;
        }
        if (state.mask) {
            if (!conflicts) conflicts.emplace();
            grid.owners_by_mask(*conflicts, q, state.mask);
        }
    }
    // Decided after the loop, so that `blocking` receives the nets of all cells and not just those
    // of the first one met.
    if (conflicts && strict) {
        blocking.insert(conflicts->begin(), conflicts->end());
        return false;
    }
    // Sorted, so that the order does not depend on how the set iterates.
    if (conflicts && nets) {
        nets->assign(conflicts->begin(), conflicts->end());
        std::sort(nets->begin(), nets->end());
    }
    return true;
}

// Inline (used in this file only): the move tests are compiled into each move generator.
[[gnu::always_inline]] inline void OpticalRouter::add_candidate(
    CandidateBuffer& buffer, const CellFootprint& collision, const CellFootprint& kept, const Cell& cell,
    const Cell& next, int32_t next_direction, double base_cost, MoveKind kind, const CellBox& bounds, bool strict,
    NetSet& blocking, const SearchContext& search, ExpansionFacts facts) const {
    // A footprint inside the free box skips both the bounds test and the grid test, so that box
    // must lie within the bounds and hold no occupied cell.
    const bool free = facts.free || placed_inside(collision.bounds, cell, search.free_box);
    if (!free && !collision.fits_in_bounds(cell, bounds)) return;
    // The key holds only packable coordinates and direction indices 0 to 7, so this has to come
    // before state_key.
    if (!state_packable(next.x) || !state_packable(next.y) || next_direction < 0 || next_direction >= 360) return;
    const StateKey key = state_key(next, next_direction / 45);
    // Its record is looked up once the footprint is tested (searches with records only).
    const StateMap::PageEntry* entry = search.states ? search.states->prefetch(next, next_direction / 45) : nullptr;
    // The path test comes before the grid test, so a move that runs into its own path adds no nets
    // to `blocking`.
    if (!facts.clear_of_path && overlaps_path(search, collision, cell, key)) return;
    // The slot is not taken until `count` goes up at the end; a candidate rejected in between
    // leaves it for the next one. With no slot left the grid test still runs, so that `blocking`
    // is filled, and the move is dropped after it.
    CandidateMove* move = buffer.next();
    if (!free && !grid_admits(collision, cell, strict, blocking, search, move ? &move->conflict_nets : nullptr)) return;
    if (!move) return;
    // grid_admits, which clears the nets otherwise, was skipped.
    if (free) move->conflict_nets.clear();
    move->cell = next;
    move->direction = next_direction;
    // Points at the router's template and copies nothing, so the template must stay in place as
    // long as the move is used. The path keeps `kept`, while the tests above used `collision`.
    move->footprint = &kept;
    move->placement = cell;
    move->cost = base_cost + (search.extra_costs ? extra_cost(next, next_direction) : 0.0);
    move->kind = kind;
    move->crossings = 0;
    move->crossed_net = -1;
    move->key = key;
    move->entry = entry;
    buffer.count++;
}

[[gnu::always_inline]] inline void OpticalRouter::straight_move(CandidateBuffer& buffer, const Cell& cell,
                                                                int32_t direction, const CellBox& bounds, bool strict,
                                                                NetSet& blocking, const SearchContext& search,
                                                                ExpansionFacts facts) const {
    const std::size_t k = direction_index(direction);
    // The clearance footprint is tested and the step footprint is kept for the path. Its `origin`
    // is the offset to the cell that the move arrives at.
    const CellFootprint& collision = clearance_footprints[k];
    const double cost = is_diagonal(direction) ? straight_cost * SQRT2 : straight_cost;
    add_candidate(buffer, collision, step_footprints[k], cell, cell + collision.origin, direction, cost,
                  MoveKind::straight, bounds, strict, blocking, search, facts);
}

[[gnu::always_inline]] inline void OpticalRouter::bend_move(CandidateBuffer& buffer, const Cell& cell,
                                                            int32_t direction, int32_t turn, const CellBox& bounds,
                                                            bool strict, NetSet& blocking,
                                                            const SearchContext& search, ExpansionFacts facts) const {
    // Any turn other than 90 or -90 takes the 45-degree template. The new direction is brought
    // back into [0, 360): 270 with a turn of 90 gives 360 and becomes 0, 0 with a turn of -45
    // becomes 315.
    const bool is_90 = turn == 90 || turn == -90;
    const ComponentStamp<2>& stamp = is_90 ? bend90_stamp : bend45_stamp;
    const std::size_t index = turn_index(direction, turn > 0);
    const CellFootprint& collision = stamp.clearances[index];
    // The direction lies in [0, 360) and the turn in [-90, 90].
    const int32_t sum = direction + turn, turned = sum < 0 ? sum + 360 : sum >= 360 ? sum - 360 : sum;
    add_candidate(buffer, collision, stamp.footprints[index], cell, cell + collision.origin, turned, stamp.cost,
                  is_90 ? MoveKind::bend90 : MoveKind::bend45, bounds, strict, blocking, search, facts);
}

// For a single move, where nothing has been worked out for the whole expansion: the empty facts
// make add_candidate run its own tests. expand_bend does the same.
void OpticalRouter::expand_straight(CandidateBuffer& buffer, const Cell& cell, int32_t direction, const CellBox& bounds,
                                    bool strict, NetSet& blocking, const SearchContext& search) const {
    straight_move(buffer, cell, direction, bounds, strict, blocking, search, {});
}

void OpticalRouter::expand_bend(CandidateBuffer& buffer, const Cell& cell, int32_t direction, int32_t turn,
                                const CellBox& bounds, bool strict, NetSet& blocking, const SearchContext& search) const {
    bend_move(buffer, cell, direction, turn, bounds, strict, blocking, search, {});
}

// For each direction index, the box around the clearance footprints of the straight step and of
// the bends that expand_moves can place. Crossings and S-bends are not covered, so facts derived
// from this box must not be applied to them.
std::array<CellBox, 8> OpticalRouter::move_reach() const {
    std::array<CellBox, 8> reach;
    for (std::size_t k = 0; k < 8; k++) {
        reach[k] = CellBox::empty();
        const auto add = [&](const CellFootprint& footprint) {
            if (!footprint.cells.empty()) reach[k].merge(footprint.bounds);
        };
        add(clearance_footprints[k]);
        for (std::size_t turn = 0; turn < 2; turn++) {
            // Even indices are the axis directions, the only ones that start a 90-degree bend.
            // Each direction has two templates, one per side.
            if (k % 2 == 0) add(bend90_stamp.clearances[2 * k + turn]);
            if (has_bend45) add(bend45_stamp.clearances[2 * k + turn]);
        }
        if (reach[k].is_empty()) reach[k] = CellBox{};
    }
    return reach;
}

// One function for the whole expansion, with the tests of the straight step and the bends inlined. The
// direction is a constant of each copy of the body, so that the template indices and turns fold away.
void OpticalRouter::expand_moves(CandidateBuffer& buffer, const Cell& cell, int32_t direction, bool crossing,
                                 const Cell& goal, int32_t goal_direction, const CellBox& bounds, bool strict,
                                 NetSet& blocking, const SearchContext& search, const CellBox& reach) {
    const auto expand = [&]<int32_t D>(std::integral_constant<int32_t, D>) __attribute__((always_inline)) {
        ExpansionFacts facts;
        // Both facts are worked out once for the box around all bends and the straight step, and
        // then spare each of them its own tests. `reach` must therefore be the box that move_reach
        // gives for this direction; a smaller one would let untested footprints through.
        facts.free = placed_inside(reach, cell, search.free_box);
        facts.clear_of_path = path_clear(search, placed_reach(reach, cell));
        straight_move(buffer, cell, D, bounds, strict, blocking, search, facts);
        // Crossings and S-bends get no facts, because their footprints can extend beyond `reach`.
        if (crossing && is_axis(D)) expand_crossing(buffer, cell, D, bounds, strict, blocking, search);
        if (is_axis(D)) {
            bend_move(buffer, cell, D, 90, bounds, strict, blocking, search, facts);
            bend_move(buffer, cell, D, -90, bounds, strict, blocking, search, facts);
        }
        if (has_bend45) {
            bend_move(buffer, cell, D, 45, bounds, strict, blocking, search, facts);
            bend_move(buffer, cell, D, -45, bounds, strict, blocking, search, facts);
        }
        if (allow_s_bends) expand_s_bend(buffer, cell, D, goal, goal_direction, bounds, strict, blocking, search);
    };
    // Turns the run-time direction into the compile-time constant that the body is built for. For
    // any other value a build without assertions adds no moves.
    switch (direction) {
    case 0: return expand(std::integral_constant<int32_t, 0>());
    case 45: return expand(std::integral_constant<int32_t, 45>());
    case 90: return expand(std::integral_constant<int32_t, 90>());
    case 135: return expand(std::integral_constant<int32_t, 135>());
    case 180: return expand(std::integral_constant<int32_t, 180>());
    case 225: return expand(std::integral_constant<int32_t, 225>());
    case 270: return expand(std::integral_constant<int32_t, 270>());
    case 315: return expand(std::integral_constant<int32_t, 315>());
    default: assert(!"a search direction is a multiple of 45 below 360"); return;
    }
}

// A quick test of the cell in the middle of the passage, which turns down most places before the
// whole footprint is looked at. `crossed` is set only when the result is true.
bool OpticalRouter::find_crossed_net(const CrossingPassage& passage, const Cell& at, bool strict, NetSet& blocking,
                                     int64_t& crossed) const {
    const Cell centre = at + passage.centre;
    const CellState state = grid.cell_state(centre);
    if (state.blocked) {
        grid.owners_by_mask(blocking, centre, state.mask);
        return false;
    }
    // Strict search wants exactly the marks of a net running across. An empty cell fails here as
    // well, and adds no nets to `blocking`.
    if (state.mask != passage.crossed_mask && strict) {
        grid.owners_by_mask(blocking, centre, state.mask);
        return false;
    }
    NetSet owners;
    grid.owners(centre, kind_index(passage.crossed_kind), owners);
    // No owner means that there is nothing to cross; with several it is not clear which net would
    // be crossed.
    if (owners.size() != 1) return false;
    crossed = int64_t(*owners.begin());
    return true;
}

[[gnu::noinline]] void OpticalRouter::expand_crossing(CandidateBuffer& buffer, const Cell& cell, int32_t direction, const CellBox& bounds,
                                    bool strict, NetSet& blocking, const SearchContext& search) const {
    // Does not go through add_candidate, because a crossing is meant to lie over another net:
    // instead of asking for empty cells, each cell is compared with the marks that a straight
    // guide running across would leave there.
    const CrossingPassage& passage = crossing_passages[axis_index(direction)];
    const CellFootprint& collision = passage.footprint;
    if (!collision.fits_in_bounds(cell, bounds)) return;
    int64_t crossed = -1;
    if (!find_crossed_net(passage, cell, strict, blocking, crossed)) return;
    const Cell next = cell + passage.passage;
    if (!state_packable(next.x) || !state_packable(next.y)) return;
    const StateKey key = state_key(next, direction / 45);
    if (path_overlaps(search, collision, cell, key)) return;
    std::optional<NetSet> conflicts;
    // Starts with the net found at the centre and gathers the owners along the centre line in the
    // loop. If a second net turns up, the set grows to two and the move is dropped after the loop.
    NetSet crossed_set{uint64_t(crossed)};
    TileLookupCache cache;
    for (std::size_t i = 0; i < passage.footprint_cells.size(); i++) {
        const Cell q = cell + passage.footprint_cells[i];
        const CellState state = grid.cell_state_cached(q, cache);
        if (state.blocked) {
            grid.owners_by_mask(blocking, q, state.mask);
            return;
        }
        // Marks other than the expected ones are a conflict, missing marks included. Strict search
        // gives up at the first such cell; otherwise the owners are collected and handed on with
        // the move.
        if (state.mask != passage.cell_masks[i]) {
            NetSet found;
            grid.owners_by_mask(found, q, state.mask);
            if (strict) {
                blocking.insert(found.begin(), found.end());
                return;
            }
            if (!conflicts) conflicts.emplace();
            conflicts->insert(found.begin(), found.end());
        }
        if (passage.on_centre_line[i]) grid.owners_by_mask(crossed_set, q, passage.cell_masks[i]);
    }
    if (crossed_set.size() != 1) return;
    CandidateMove* move = buffer.next();
    if (!move) return;
    move->cell = next;
    move->direction = direction;
    // The whole passage was tested, but the path keeps only its line.
    move->footprint = &passage.line;
    move->placement = cell;
    move->cost = crossing_stamp.cost + extra_cost(next, direction);
    move->kind = MoveKind::crossing;
    move->crossings = 1;
    move->crossed_net = int64_t(*crossed_set.begin());
    move->conflict_nets.clear();
    if (conflicts) {
        move->conflict_nets.assign(conflicts->begin(), conflicts->end());
        std::sort(move->conflict_nets.begin(), move->conflict_nets.end());
    }
    move->key = key;
    // No page entry was looked up, so StateMap::insert finds the place from the key.
    move->entry = nullptr;
    buffer.count++;
}

[[gnu::noinline]] void OpticalRouter::expand_s_bend(CandidateBuffer& buffer, const Cell& cell, int32_t direction, const Cell& goal,
                                  int32_t goal_direction, const CellBox& bounds, bool strict, NetSet& blocking,
                                  const SearchContext& search) {
    // An S-bend leaves in the direction it entered, so it is tried only when the route already
    // travels in the goal's axis direction.
    if (!s_bend_factory || !is_axis(direction) || direction != goal_direction) return;
    const Cell ahead = rotate_into_frame(direction, goal - cell);
    // In this frame x counts cells ahead and y cells to the side. There is nothing to do for a
    // goal behind or level with the cell, nor for one straight ahead.
    if (ahead.x <= 0 || ahead.y == 0) return;
    const int64_t h = grid_size / 2;
    // The furthest distance ahead, in cells, at which S-bends are tried: four radii rounded to the
    // nearest cell. A grid size of 10 and a radius of 100 give floor(405 / 10) = 40.
    const double reach = std::floor((4.0 * double(bend_radius) + double(h)) / double(grid_size));
    if (double(ahead.x) > reach) return;
    // The lateral offset as a length, which selects the template: 7 cells at a grid size of 10
    // give 70, within the limit of twice the radius, 200.
    const int64_t o = int64_t(ahead.y) * grid_size;
    if (!(std::fabs(double(o)) < 2.0 * double(bend_radius))) return;
    const ComponentStamp<2>* stamp = s_bend_stamp(o);
    if (!stamp) return;
    const std::size_t index = turn_index(direction, o > 0);
    const CellFootprint& collision = stamp->clearances[index];
    const Cell next = cell + collision.origin;
    const int32_t u = rotate_into_frame(direction, collision.origin).x;
    const Cell rest = rotate_into_frame(direction, goal - next);
    // The bend must move ahead, must not pass the goal and must bring the route nearer to the
    // goal's line. With the goal at (30, 5), a bend of (24, 5) leaves (6, 0) for straight steps;
    // one of (32, 5) is turned down.
    if (u <= 0 || u > ahead.x || rest.x < 0 || std::abs(rest.y) >= std::abs(ahead.y)) return;
    add_candidate(buffer, collision, stamp->footprints[index], cell, next, direction, stamp->cost, MoveKind::s_bend,
                  bounds, strict, blocking, search, {});
}

// Whether blocked cells leave no room for a straight piece at an end of the route. The footprint
// is tested one step behind the cell, then at the cell itself or, without `include_own_cell`, two
// steps behind. Marks of other nets do not count, and a direction that is no multiple of 45 in
// range gives false.
bool OpticalRouter::endpoint_obstructed(const std::array<CellFootprint, 8>& footprints, const Cell& cell,
                                        int32_t direction, bool include_own_cell) const {
    if (direction < 0 || direction >= 360 || direction % 45 != 0) return false;
    const Cell u = direction_step(direction);
    const CellFootprint& footprint = footprints[direction_index(direction)];
    const auto blocked_at = [&](const Cell& at) {
        for (const Cell& c : footprint.cells)
            if (grid.cell_state(at + c).blocked) return true;
        return false;
    };
    if (blocked_at(cell - u)) return true;
    return blocked_at(include_own_cell ? cell : cell - u * 2);
}

// Finds the nets present on `cells` with more than their port access there. A net passes if, for
// each kind, all its marks on the cell are access marks: 3 marks with 3 access marks pass, 3 with
// 2 make it violating.
bool OpticalRouter::check_port_access(const std::vector<Cell>& cells, bool strict, NetSet& blocking,
                                      NetSet& violating) const {
    NetSet present;
    for (const Cell& c : cells) {
        present.clear();
        grid.all_owners(c, present);
        for (uint64_t net : present) {
            for (uint8_t k = 0; k < OCCUPANCY_KINDS; k++) {
                const uint64_t marks = grid.owner_count(c, k, net);
                if (marks > 0 && grid.port_access_count(c, net, k) < marks) {
                    violating.insert(net);
                    if (strict) blocking.insert(net);
                    // One kind is enough to list the net.
                    break;
                }
            }
        }
    }
    // Looks at the whole set, so nets that were in `blocking` before the call also make a strict
    // check fail.
    return !(strict && !blocking.empty());
}

}  // namespace lumo
