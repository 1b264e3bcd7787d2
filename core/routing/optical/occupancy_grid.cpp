/*
 * Keeps the router's occupancy in a hash map of tiles and holds its counts consistent as nets,
 * obstacles and history are recorded. A cell is occupied while it has a net mark or a block; the
 * change from free to occupied, or back, adjusts occupied_cells and casts or withdraws the cell's
 * halos, which may land in neighbouring tiles and create or erase them. Further marks or blocks on
 * an occupied cell leave the halos alone. Unused tiles are dropped, so the tile pointers in
 * TilePresence and TileLookupCache hold just while the grid is unchanged.
 */
#include "routing/optical/occupancy_grid.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace lumo {

namespace {

// Cell (3, 2) has index 3 + 64 * 2 = 131, so its kind 4 is mark 131 * 5 + 4 = 659; dividing a mark
// by 5 gives the cell index back.
std::size_t mark_of(int32_t index, uint8_t kind) { return std::size_t(index) * OCCUPANCY_KINDS + kind; }

// Tile coordinates of a cell box, for walking it tile by tile.
CellBox tile_box(const CellBox& box) { return {tile_of(box.min), tile_of(box.max)}; }

}  // namespace

std::size_t TileHash::operator()(const Cell& tile) const noexcept {
    // Looked up for every footprint a search places: a multiplicative hash of the packed pair.
    return std::size_t((pack_cell(tile) * 0x9E3779B97F4A7C15ull) >> 17);
}

// ---- marks on one entry ----

void OccupancyTile::add_mark(uint64_t mark, uint8_t kind, uint64_t net) {
    // The three arrays are allocated together, so an empty `owner` stands for all of them being
    // absent, which the readers below rely on.
    if (owner.empty()) {
        owner.assign(std::size_t(TILE_CELLS) * OCCUPANCY_KINDS, 0);
        mark_count.assign(owner.size(), 0);
        shared.assign(owner.size(), 0);
    }
    // An entry has two forms. With one net, `owner` names it and mark_count is its count; with
    // several, `shared` is set, shared_owners holds a count per net and mark_count is their total.
    if (mark_count[mark] == 0) {
        owner[mark] = net;
        mark_count[mark] = 1;
    } else if (shared[mark]) {
        auto& list = shared_owners[mark];
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == net; });
        if (it != list.end()) it->second++;
        else list.emplace_back(net, 1);
        mark_count[mark]++;
    } else if (owner[mark] == net) {
        mark_count[mark]++;
    } else {
        // The first owner takes its count along into the list: net 7 with two marks, joined by net
        // 9, gives {7, 2}, {9, 1} and a total of 3.
        shared_owners[mark] = {{owner[mark], mark_count[mark]}, {net, 1}};
        shared[mark] = 1;
        mark_count[mark]++;
    }
    // The kind must be the one the mark was built from, since the bit set here is what occupied()
    // reads for the cell.
    net_kinds[mark / OCCUPANCY_KINDS] |= uint8_t(1u << kind);
}

bool OccupancyTile::remove_mark(uint64_t mark, uint8_t kind, uint64_t net) {
    // The failing returns come before any count changes, so a caller can skip its own bookkeeping
    // on false.
    if (owner.empty() || mark_count[mark] == 0) return false;
    const auto clear_kind = [&] { net_kinds[mark / OCCUPANCY_KINDS] &= uint8_t(~(1u << kind)); };
    if (shared[mark]) {
        auto found = shared_owners.find(mark);
        if (found == shared_owners.end()) return false;
        auto& list = found->second;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == net; });
        if (it == list.end()) return false;
        mark_count[mark]--;
        if (it->second > 1) {
            it->second--;
            return true;
        }
        list.erase(it);
        // One net left returns the entry to the single form: {7, 2}, {9, 1} without net 9 becomes
        // owner 7 with count 2. The kind bit stays set, as the entry still has marks.
        if (mark_count[mark] > 0 && list.size() == 1) {
            owner[mark] = list[0].first;
            mark_count[mark] = list[0].second;
            shared[mark] = 0;
            // Erased last, because `list` refers into this map element and was still read for the
            // owner and its count.
            shared_owners.erase(found);
        } else if (mark_count[mark] == 0) {
            shared_owners.erase(found);
            shared[mark] = 0;
            owner[mark] = 0;
            clear_kind();
        }
        return true;
    }
    if (owner[mark] != net) return false;
    if (mark_count[mark] > 1) {
        mark_count[mark]--;
    } else {
        mark_count[mark] = 0;
        owner[mark] = 0;
        clear_kind();
    }
    return true;
}

uint64_t OccupancyTile::owner_count(uint64_t mark, uint64_t net) const {
    if (owner.empty() || mark_count[mark] == 0) return 0;
    if (shared[mark]) {
        auto found = shared_owners.find(mark);
        if (found == shared_owners.end()) return 0;
        for (const auto& [key, marks] : found->second)
            if (key == net) return marks;
        return 0;
    }
    return owner[mark] == net ? mark_count[mark] : 0;
}

// Adds to `out` without clearing it, so that a caller can gather the nets of several entries or
// cells in one set.
void OccupancyTile::owners(uint64_t mark, NetSet& out) const {
    if (owner.empty() || mark_count[mark] == 0) return;
    if (shared[mark]) {
        auto found = shared_owners.find(mark);
        if (found != shared_owners.end())
            for (const auto& entry : found->second) out.insert(entry.first);
        return;
    }
    out.insert(owner[mark]);
}

// ---- the grid ----

const OccupancyTile* OccupancyGrid::find(const Cell& tile) const {
    auto it = tiles.find(tile);
    return it == tiles.end() ? nullptr : &it->second;
}

// Looks up without creating, unlike tiles[...], which would insert an empty tile. The pointer
// survives insertions of other tiles but not the erasure of its own.
OccupancyTile* OccupancyGrid::find(const Cell& tile) {
    auto it = tiles.find(tile);
    return it == tiles.end() ? nullptr : &it->second;
}

void OccupancyGrid::erase_if_unused(const Cell& tile) {
    auto it = tiles.find(tile);
    if (it != tiles.end() && it->second.unused()) tiles.erase(it);
}

void OccupancyGrid::update_halo_count(const Cell& cell, uint8_t kind, int32_t change, bool clearance) {
    // Kind 4, the non-directional one, has no halo counts; the arrays have four entries per cell.
    if (kind >= 4 || change == 0) return;
    const Cell t = tile_of(cell);
    const std::size_t at = std::size_t(cell_index(cell)) * 4 + kind;
    if (change > 0) {
        OccupancyTile& tile = tiles[t];
        std::vector<int32_t>& counts = clearance ? tile.crossing_clearance : tile.proximity;
        if (counts.empty()) counts.assign(std::size_t(TILE_CELLS) * 4, 0);
        // halo_entries counts the nonzero entries of both halo arrays together, not the sum of
        // their counts; it keeps a tile without occupied cells alive while a neighbour's halo
        // reaches it.
        if (counts[at] == 0) tile.halo_entries++;
        counts[at]++;
        return;
    }
    OccupancyTile* tile = find(t);
    if (!tile) return;
    std::vector<int32_t>& counts = clearance ? tile->crossing_clearance : tile->proximity;
    if (counts.empty() || counts[at] == 0) return;
    if (--counts[at] == 0) {
        tile->halo_entries--;
        // This can erase the tile that the caller is working on, so a tile pointer held across a
        // withdrawal must be looked up again.
        if (tile->unused()) tiles.erase(t);
    }
}

// For each kind the count goes to the cells up to r steps away on both sides along halo_line(k),
// not to the cell itself. With both radii 2 that is 4 cells for each of 4 kinds of proximity and 4
// cells for kinds 0 and 2 of crossing clearance. Withdrawing must use the radii that were in force
// when casting, or counts would be left behind.
void OccupancyGrid::cast_halos(const Cell& cell, int32_t change) {
    const int32_t r1 = proximity_radius;
    const int32_t r2 = crossing_clearance_radius;
    for (uint8_t k = 0; k < 4 && r1 > 0; k++) {
        const Cell h = halo_line(k);
        for (int32_t i = -r1; i <= r1; i++)
            if (i != 0) update_halo_count(cell - h * i, k, change, false);
    }
    for (uint8_t k : {uint8_t(0), uint8_t(2)}) {
        if (r2 <= 0) break;
        const Cell h = halo_line(k);
        for (int32_t i = -r2; i <= r2; i++)
            if (i != 0) update_halo_count(cell - h * i, k, change, true);
    }
}

void OccupancyGrid::add_owner(const Cell& cell, uint8_t kind, uint64_t net) {
    if (kind >= OCCUPANCY_KINDS) return;
    OccupancyTile& tile = tiles[tile_of(cell)];
    const int32_t index = cell_index(cell);
    // Read before the mark is added: the halos are cast once per occupied cell, however many nets,
    // kinds and blocks it carries.
    const bool was_occupied = tile.occupied(index);
    tile.add_mark(mark_of(index, kind), kind, net);
    if (!was_occupied) {
        tile.occupied_cells++;
        cast_halos(cell, +1);
    }
}

void OccupancyGrid::remove_owner(const Cell& cell, uint8_t kind, uint64_t net) {
    if (kind >= OCCUPANCY_KINDS) return;
    const Cell t = tile_of(cell);
    OccupancyTile* tile = find(t);
    if (!tile) return;
    const int32_t index = cell_index(cell);
    const bool was_occupied = tile->occupied(index);
    if (!tile->remove_mark(mark_of(index, kind), kind, net)) return;
    if (was_occupied && !tile->occupied(index)) {
        // Lowered before the halos are withdrawn, so that the tile can count as unused as soon as
        // its last halo entry goes.
        if (tile->occupied_cells > 0) tile->occupied_cells--;
        cast_halos(cell, -1);
        // Goes by coordinates because cast_halos may already have erased the tile, which leaves
        // `tile` dangling. With no halos it is this call that removes an emptied tile.
        erase_if_unused(t);
    }
}

void OccupancyGrid::add_obstacle_cells(const CellBox& box, const std::vector<uint32_t>& bitmap) {
    if (box.is_empty()) return;
    const int64_t width = int64_t(box.max.x) - box.min.x + 1;
    // Holds the cells that were free until this call and are occupied now; their halos are cast
    // after the walk.
    std::vector<Cell> freed;
    const CellBox tb = tile_box(box);
    for (int32_t ty = tb.min.y; ty <= tb.max.y; ty++) {
        for (int32_t tx = tb.min.x; tx <= tb.max.x; tx++) {
            OccupancyTile* tile = nullptr;
            // The part of the box inside this tile: tile 1 spans cells 64 to 127, so a box from
            // 100 to 200 is walked there from 100 to 127.
            const int32_t y0 = std::max(box.min.y, ty * TILE_SIZE), y1 = std::min(box.max.y, ty * TILE_SIZE + 63);
            const int32_t x0 = std::max(box.min.x, tx * TILE_SIZE), x1 = std::min(box.max.x, tx * TILE_SIZE + 63);
            for (int32_t y = y0; y <= y1; y++) {
                for (int32_t x = x0; x <= x1; x++) {
                    // In a box with minimum corner (10, 20) and width 5, cell (12, 21) has bit 1 *
                    // 5 + 2 = 7. A bitmap that is not empty must cover the whole box, as the word
                    // is read without a range check; an empty one blocks nothing.
                    const uint64_t bit = uint64_t(int64_t(y) - box.min.y) * uint64_t(width) + uint64_t(int64_t(x) - box.min.x);
                    if (bitmap.empty() || !((bitmap[bit / 32] >> (bit % 32)) & 1u)) continue;
                    // Created at the first set bit, so that a tile with no bit set does not enter
                    // the map.
                    if (!tile) tile = &tiles[{tx, ty}];
                    const Cell c{x, y};
                    const std::size_t index = std::size_t(cell_index(c));
                    if (tile->occupied(int32_t(index))) {
                        // Stops at COUNT_LIMIT, since wrapping round to 0 would make a blocked
                        // cell look free. A cell occupied by nets alone goes from 0 to 1 here
                        // without a new halo.
                        if (tile->blocked[index] < COUNT_LIMIT) tile->blocked[index]++;
                    } else {
                        tile->blocked[index] = 1;
                        tile->occupied_cells++;
                        freed.push_back(c);
                    }
                }
            }
        }
    }
    if (proximity_radius > 0 || crossing_clearance_radius > 0)
        for (const Cell& c : freed) cast_halos(c, +1);
}

void OccupancyGrid::block_box(const CellBox& box) {
    if (box.is_empty()) return;
    const int64_t cells = (int64_t(box.max.x) - box.min.x + 1) * (int64_t(box.max.y) - box.min.y + 1);
    // Rounded up to whole words: 70 cells take (70 + 31) / 32 = 3 words, and the 26 surplus bits
    // are not read.
    add_obstacle_cells(box, std::vector<uint32_t>(std::size_t((cells + 31) / 32), ~uint32_t(0)));
}

// The visitor must neither insert nor erase tiles, because one of the two walks iterates the map
// itself. The order of the tiles differs between the walks, so results must not depend on it.
template <class Visit>
void OccupancyGrid::visit_existing(const CellBox& box, Visit&& visit) {
    if (box.is_empty()) return;
    const CellBox tb = tile_box(box);
    const auto visit_tile = [&](const Cell& t, OccupancyTile& tile) {
        const int32_t y0 = std::max(box.min.y, t.y * TILE_SIZE), y1 = std::min(box.max.y, t.y * TILE_SIZE + 63);
        const int32_t x0 = std::max(box.min.x, t.x * TILE_SIZE), x1 = std::min(box.max.x, t.x * TILE_SIZE + 63);
        for (int32_t y = y0; y <= y1; y++)
            for (int32_t x = x0; x <= x1; x++) visit(tile, cell_index({x, y}), Cell{x, y});
    };
    const double span = (double(tb.max.x) - tb.min.x + 1) * (double(tb.max.y) - tb.min.y + 1);
    // Takes the shorter walk: a box over 100 tile positions in a grid of 30 tiles goes through the
    // 30 tiles, otherwise each position is looked up. The product is formed in double so that a
    // huge box cannot overflow it.
    if (span > double(tiles.size())) {
        for (auto& [t, tile] : tiles)
            if (t.x >= tb.min.x && t.x <= tb.max.x && t.y >= tb.min.y && t.y <= tb.max.y) visit_tile(t, tile);
        return;
    }
    for (int32_t ty = tb.min.y; ty <= tb.max.y; ty++)
        for (int32_t tx = tb.min.x; tx <= tb.max.x; tx++)
            if (OccupancyTile* tile = find({tx, ty})) visit_tile({tx, ty}, *tile);
}

void OccupancyGrid::unblock_box(const CellBox& box) {
    std::vector<Cell> freed;
    visit_existing(box, [&](OccupancyTile& tile, int32_t index, const Cell& c) {
        uint16_t& blocked = tile.blocked[std::size_t(index)];
        if (blocked == 0) return;
        blocked--;
        // A cell with blocks left or with net marks is still occupied and keeps its halos.
        if (!tile.occupied(index)) {
            if (tile.occupied_cells > 0) tile.occupied_cells--;
            freed.push_back(c);
        }
    });
    // Left until the walk is over, because withdrawing halos can erase tiles and would invalidate
    // the iteration.
    for (const Cell& c : freed) cast_halos(c, -1);
    // cast_halos erases a tile just when its last halo entry goes, so tiles emptied by losing
    // their blocks, as with zero radii, need this sweep.
    prune_tiles();
}

void OccupancyGrid::clear_box(const CellBox& box) {
    std::vector<Cell> freed;
    visit_existing(box, [&](OccupancyTile& tile, int32_t index, const Cell& c) {
        uint16_t& blocked = tile.blocked[std::size_t(index)];
        if (blocked == 0) return;
        // Drops all stacked blocks at once, where unblock_box takes one; net marks stay, and a
        // cell that has them remains occupied.
        blocked = 0;
        if (!tile.occupied(index)) {
            if (tile.occupied_cells > 0) tile.occupied_cells--;
            freed.push_back(c);
        }
    });
    for (const Cell& c : freed) cast_halos(c, -1);
    prune_tiles();
}

void OccupancyGrid::set_halo_radii(int32_t proximity, int32_t crossing_clearance) {
    proximity = std::max(proximity, 0);
    crossing_clearance = std::max(crossing_clearance, 0);
    if (proximity == proximity_radius && crossing_clearance == crossing_clearance_radius) return;
    // The occupied cells are gathered first, since casting halos inserts tiles and must not happen
    // while the map is iterated.
    std::vector<Cell> occupied;
    for (auto& [t, tile] : tiles) {
        tile.proximity.clear();
        tile.crossing_clearance.clear();
        tile.halo_entries = 0;
        if (tile.occupied_cells == 0) continue;
        // Turns the index back into a cell: index 131 in tile (1, 0) gives local (3, 2), hence
        // cell (67, 2).
        for (int32_t index = 0; index < TILE_CELLS; index++)
            if (tile.occupied(index)) occupied.push_back({t.x * TILE_SIZE + (index & 63), t.y * TILE_SIZE + (index >> 6)});
    }
    // The new radii must be in place before the cast below, which reads them; the old counts were
    // cleared outright, so nothing has to be withdrawn.
    proximity_radius = proximity;
    crossing_clearance_radius = crossing_clearance;
    for (const Cell& c : occupied) cast_halos(c, +1);
    // Removes tiles that existed for old halos alone and get none from the new radii.
    prune_tiles();
}

void OccupancyGrid::add_history(const Cell& cell, int32_t angle) {
    // Directions are the eight multiples of 45 from 0 to 315; another angle, 360 and negatives
    // included, is ignored here and reads as 0 in history_count.
    if (angle < 0 || angle >= 360 || angle % 45 != 0) return;
    OccupancyTile& tile = tiles[tile_of(cell)];
    if (tile.history.empty()) tile.history.assign(std::size_t(TILE_CELLS) * 8, 0);
    uint16_t& count = tile.history[std::size_t(cell_index(cell)) * 8 + direction_index(angle)];
    // Counts nonzero entries, not crossings. No method here lowers it, so a tile with history
    // outlives its marks, blocks and halos.
    if (count == 0) tile.history_entries++;
    if (count < COUNT_LIMIT) count++;
}

CellState OccupancyGrid::cell_state(const Cell& cell) const {
    const OccupancyTile* tile = find(tile_of(cell));
    if (!tile) return {};
    const std::size_t index = std::size_t(cell_index(cell));
    return {tile->net_kinds[index], tile->blocked[index] != 0};
}

// True does not mean that a cell is occupied: a tile may exist for its history or for halos cast
// from a neighbour.
bool OccupancyGrid::any_tile(const CellBox& box) const {
    if (tiles.empty()) return false;
    const CellBox tb = tile_box(box);
    // Over more tile positions than there are tiles, the tiles are walked instead.
    if ((double(tb.max.x) - tb.min.x + 1) * (double(tb.max.y) - tb.min.y + 1) > double(tiles.size())) {
        for (const auto& entry : tiles)
            if (entry.first.x >= tb.min.x && entry.first.x <= tb.max.x && entry.first.y >= tb.min.y &&
                entry.first.y <= tb.max.y)
                return true;
        return false;
    }
    for (int32_t ty = tb.min.y; ty <= tb.max.y; ty++)
        for (int32_t tx = tb.min.x; tx <= tb.max.x; tx++)
            if (tiles.count({tx, ty})) return true;
    return false;
}

bool OccupancyGrid::tile_presence(const CellBox& box, std::size_t limit, TilePresence& out) const {
    if (box.is_empty()) return false;
    const CellBox tb = tile_box(box);
    const double count = (double(tb.max.x) - tb.min.x + 1) * (double(tb.max.y) - tb.min.y + 1);
    if (count > double(limit)) return false;
    // Starts from a fresh object, so boxes measured for an earlier search do not carry over to
    // other tiles.
    out = TilePresence{};
    out.tiles = tb;
    out.present.assign(std::size_t(count), 0);
    const int64_t width = int64_t(tb.max.x) - tb.min.x + 1;
    for (const auto& [t, tile] : tiles)
        if (t.x >= tb.min.x && t.x <= tb.max.x && t.y >= tb.min.y && t.y <= tb.max.y) {
            out.found.push_back(&tile);
            out.origins.push_back({t.x * TILE_SIZE, t.y * TILE_SIZE});
            // Taken after the push, so the size is the tile's index plus one and 0 stays free for
            // absent. With a tile box 3 wide from (4, 7), tile (5, 8) sets entry 1 * 3 + 1 = 4.
            out.present[std::size_t((int64_t(t.y) - tb.min.y) * width + (int64_t(t.x) - tb.min.x))] =
                uint32_t(out.found.size());
        }
    return true;
}

const CellBox& TilePresence::occupied_box(uint32_t k) const {
    // The first call sizes both caches; each tile's 4096 cells are then scanned at most once, when
    // it is first asked for. The box is not refreshed later, and as this const method writes
    // mutable members, threads must not share one object unsynchronized.
    if (measured_.size() != found.size()) {
        measured_.assign(found.size(), 0);
        occupied_.assign(found.size(), CellBox::empty());
    }
    if (!measured_[k]) {
        const OccupancyTile& tile = *found[k];
        CellBox& box = occupied_[k];
        for (int32_t i = 0; i < TILE_CELLS; i++)
            if (tile.occupied(i)) box.add(origins[k] + Cell{i % TILE_SIZE, i / TILE_SIZE});
        measured_[k] = 1;
    }
    return occupied_[k];
}

CellState OccupancyGrid::cell_state_cached(const Cell& cell, TileLookupCache& cache) const {
    const Cell t = tile_of(cell);
    // An absent tile is cached too, as a null `found`, so repeated reads over empty ground skip
    // the hash lookup. The cache must be reset once tiles may have been added or erased.
    if (!cache.valid || cache.tile != t) {
        cache.tile = t;
        cache.valid = true;
        cache.found = find(t);
    }
    if (!cache.found) return {};
    const std::size_t index = std::size_t(cell_index(cell));
    return {cache.found->net_kinds[index], cache.found->blocked[index] != 0};
}

int32_t OccupancyGrid::proximity_count(const Cell& cell, uint8_t kind) const {
    if (proximity_radius <= 0 || kind >= 4) return 0;
    const OccupancyTile* tile = find(tile_of(cell));
    if (!tile || tile->proximity.empty()) return 0;
    return tile->proximity[std::size_t(cell_index(cell)) * 4 + kind];
}

int32_t OccupancyGrid::crossing_clearance_count(const Cell& cell, uint8_t kind) const {
    // cast_halos feeds this array for kinds 0 and 2, so kinds 1 and 3 read 0.
    if (crossing_clearance_radius <= 0 || kind >= 4) return 0;
    const OccupancyTile* tile = find(tile_of(cell));
    if (!tile || tile->crossing_clearance.empty()) return 0;
    return tile->crossing_clearance[std::size_t(cell_index(cell)) * 4 + kind];
}

uint64_t OccupancyGrid::owner_count(const Cell& cell, uint8_t kind, uint64_t net) const {
    if (kind >= OCCUPANCY_KINDS) return 0;
    const OccupancyTile* tile = find(tile_of(cell));
    return tile ? tile->owner_count(mark_of(cell_index(cell), kind), net) : 0;
}

void OccupancyGrid::owners(const Cell& cell, uint8_t kind, NetSet& out) const {
    if (kind >= OCCUPANCY_KINDS) return;
    if (const OccupancyTile* tile = find(tile_of(cell))) tile->owners(mark_of(cell_index(cell), kind), out);
}

// The mask 0x1f has bits 0 to 4 set, one for each of the five kinds.
void OccupancyGrid::all_owners(const Cell& cell, NetSet& out) const { owners_by_mask(out, cell, 0x1f); }

void OccupancyGrid::owners_by_mask(NetSet& out, const Cell& cell, uint8_t mask) const {
    const OccupancyTile* tile = find(tile_of(cell));
    if (!tile) return;
    const int32_t index = cell_index(cell);
    // One tile lookup serves all kinds, and a net that passes the cell in several of them enters
    // the set once.
    for (uint8_t k = 0; k < OCCUPANCY_KINDS; k++)
        if (mask & (1u << k)) tile->owners(mark_of(index, k), out);
}

uint16_t OccupancyGrid::history_count(const Cell& cell, int32_t angle) const {
    if (angle < 0 || angle >= 360 || angle % 45 != 0) return 0;
    const OccupancyTile* tile = find(tile_of(cell));
    if (!tile || tile->history.empty()) return 0;
    return tile->history[std::size_t(cell_index(cell)) * 8 + direction_index(angle)];
}

double OccupancyGrid::history_term(const Cell& cell, int32_t angle, double weight) const {
    if (weight == 0) return 0;
    return double(history_count(cell, angle)) * weight;
}

CellBox OccupancyGrid::occupied_bounds() const {
    CellBox box = CellBox::empty();
    for (const auto& [t, tile] : tiles) {
        if (tile.occupied_cells == 0) continue;
        // Both corners of the tile are added without scanning its cells: tile (-1, 0) contributes
        // (-64, 0) to (-1, 63), even for a single occupied cell.
        box.add({t.x * TILE_SIZE, t.y * TILE_SIZE});
        box.add({t.x * TILE_SIZE + 63, t.y * TILE_SIZE + 63});
    }
    return box;
}

void OccupancyGrid::prune_tiles() {
    for (auto it = tiles.begin(); it != tiles.end();) {
        // erase returns the next iterator; the erased one must not be advanced.
        if (it->second.unused()) it = tiles.erase(it);
        else ++it;
    }
}

void OccupancyGrid::update_port_access(const Cell& cell, uint8_t kind, uint64_t net, bool add) {
    const uint64_t packed = pack_cell(cell);
    if (add) {
        // A missing entry starts at 0 and becomes 1. This map is separate from the tiles:
        // add_owner and remove_owner do not touch it, so the caller has to keep the two in step.
        port_access[packed][{net, kind}]++;
        return;
    }
    auto found = port_access.find(packed);
    if (found == port_access.end()) return;
    auto entry = found->second.find({net, kind});
    if (entry == found->second.end()) return;
    // The last mark removes the entry, and the last entry removes the cell, so iterating
    // port_access meets no zero counts or empty cells. Removing a mark that was not counted does
    // nothing.
    if (entry->second < 2) {
        found->second.erase(entry);
        if (found->second.empty()) port_access.erase(found);
    } else {
        entry->second--;
    }
}

// Takes net before kind, the reverse of update_port_access and owner_count; both are integers, so
// swapped arguments would still compile.
uint64_t OccupancyGrid::port_access_count(const Cell& cell, uint64_t net, uint8_t kind) const {
    auto found = port_access.find(pack_cell(cell));
    if (found == port_access.end()) return 0;
    auto entry = found->second.find({net, kind});
    return entry == found->second.end() ? 0 : entry->second;
}

}  // namespace lumo
