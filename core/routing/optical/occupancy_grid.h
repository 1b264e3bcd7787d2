#pragma once

// The occupancy of the router's grid: sparse tiles of 64 x 64 cells recording, per cell, which nets pass
// it and how (one entry per occupancy kind), how often obstacles block it, how often displaced routes
// crossed it, and two halo counts that price nearness to occupied cells. A tile exists only while it
// holds occupied cells, history or halo counts; reading an absent tile gives zeros.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "routing/optical/routing_grid.h"

namespace lumo {

constexpr int32_t TILE_SIZE = 64;
constexpr int32_t TILE_CELLS = TILE_SIZE * TILE_SIZE;
// Entries per cell: the four traffic kinds and the non-directional one.
constexpr int32_t OCCUPANCY_KINDS = 5;
constexpr uint16_t COUNT_LIMIT = 65535;

using NetSet = std::unordered_set<uint64_t>;

// Tile of a cell and the cell's index in it (local x + 64 local y).
inline Cell tile_of(const Cell& c) { return {c.x >> 6, c.y >> 6}; }
inline int32_t cell_index(const Cell& c) { return (c.x & 63) + TILE_SIZE * (c.y & 63); }

// The per-net arrays, the history and the halo arrays are allocated on first use, so that a tile of
// obstacles alone costs three bytes per cell.
struct OccupancyTile {
    std::array<uint8_t, TILE_CELLS> net_kinds{};  // bit k: kind k carries a net mark
    std::array<uint16_t, TILE_CELLS> blocked{};   // obstacle blocks, saturating
    std::vector<uint16_t> history;                // empty, or (cell, direction index)
    std::vector<int32_t> proximity;               // empty, or (cell, kind 0 to 3)
    std::vector<int32_t> crossing_clearance;      // empty, or (cell, kind 0 to 3)
    std::vector<uint64_t> owner;                  // empty, or per mark index (cell * 5 + kind)
    std::vector<uint64_t> mark_count;             // empty, or per mark index
    std::vector<uint8_t> shared;                  // empty, or per mark index
    std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> shared_owners;
    uint64_t occupied_cells = 0;
    uint64_t history_entries = 0;
    uint64_t halo_entries = 0;

    bool occupied(int32_t index) const { return net_kinds[std::size_t(index)] != 0 || blocked[std::size_t(index)] != 0; }
    bool unused() const { return occupied_cells == 0 && history_entries == 0 && halo_entries == 0; }
    void add_mark(uint64_t mark, uint8_t kind, uint64_t net);
    // False (nothing changed) when the net has no mark on the entry.
    bool remove_mark(uint64_t mark, uint8_t kind, uint64_t net);
    uint64_t owner_count(uint64_t mark, uint64_t net) const;
    void owners(uint64_t mark, NetSet& out) const;
};

// The tile looked up last by cell_state_cached.
struct TileLookupCache {
    Cell tile{};
    bool valid = false;
    const OccupancyTile* found = nullptr;
};

struct CellState {
    uint8_t mask = 0;  // bit k: kind k carries a net mark
    bool blocked = false;
};

// Which tiles exist over a box of tiles, looked up without hashing during one search (the grid does not
// change while a search runs), with the box of each tile's occupied cells, measured on first use.
struct TilePresence {
    CellBox tiles = CellBox::empty();
    // Per tile of the box: 0 without a tile, else 1 + the index of the tile in `found`.
    std::vector<uint32_t> present;
    std::vector<const OccupancyTile*> found;
    std::vector<Cell> origins;  // first cell of each found tile

    // Whether an occupied cell (blocked or marked) of some tile may lie in the cell box, which must lie
    // inside the covered tiles: false only when none does.
    bool may_meet(const CellBox& box) const {
        const Cell a = tile_of(box.min), b = tile_of(box.max);
        const int64_t width = int64_t(tiles.max.x) - tiles.min.x + 1;
        for (int32_t ty = a.y; ty <= b.y; ty++)
            for (int32_t tx = a.x; tx <= b.x; tx++) {
                const uint32_t k = present[std::size_t((int64_t(ty) - tiles.min.y) * width + (int64_t(tx) - tiles.min.x))];
                if (k == 0) continue;
                const CellBox& o = occupied_box(k - 1);
                if (o.min.x <= box.max.x && box.min.x <= o.max.x && o.min.y <= box.max.y && box.min.y <= o.max.y)
                    return true;
            }
        return false;
    }

private:
    mutable std::vector<CellBox> occupied_;
    mutable std::vector<uint8_t> measured_;
    const CellBox& occupied_box(uint32_t k) const;
};

struct TileHash {
    std::size_t operator()(const Cell& tile) const noexcept;
};

// Marks of nets, obstacle blocks, history and halos on the grid, and the share of each cell's marks that
// comes from end connections (port_access).
class OccupancyGrid {
public:
    std::unordered_map<Cell, OccupancyTile, TileHash> tiles;
    int32_t proximity_radius = 0;
    int32_t crossing_clearance_radius = 0;
    // Packed cell -> (net, kind) -> marks that come from the net's end connections; iterates in key order.
    std::map<uint64_t, std::map<std::pair<uint64_t, uint8_t>, uint64_t>> port_access;

    void add_owner(const Cell& cell, uint8_t kind, uint64_t net);
    void remove_owner(const Cell& cell, uint8_t kind, uint64_t net);
    // One block on every cell of the box (inclusive corners) whose bit is set; the bitmap is row-major
    // from the minimum corner, bit i in bit i % 32 of word i / 32.
    void add_obstacle_cells(const CellBox& box, const std::vector<uint32_t>& bitmap);
    void block_box(const CellBox& box);
    // One block less on every blocked cell of the box.
    void unblock_box(const CellBox& box);
    // No blocks left in the box.
    void clear_box(const CellBox& box);
    // Negative radii count as 0; all halos are cast again when they change.
    void set_halo_radii(int32_t proximity, int32_t crossing_clearance);
    void add_history(const Cell& cell, int32_t angle);

    CellState cell_state(const Cell& cell) const;
    // Whether a tile exists under the box: at most min(tile positions under the box, tiles) lookups.
    bool any_tile(const CellBox& box) const;
    // The tiles under a cell box; false (nothing built) when the box covers more than `limit` tiles.
    bool tile_presence(const CellBox& box, std::size_t limit, TilePresence& out) const;
    CellState cell_state_cached(const Cell& cell, TileLookupCache& cache) const;
    int32_t proximity_count(const Cell& cell, uint8_t kind) const;
    int32_t crossing_clearance_count(const Cell& cell, uint8_t kind) const;
    uint64_t owner_count(const Cell& cell, uint8_t kind, uint64_t net) const;
    void owners(const Cell& cell, uint8_t kind, NetSet& out) const;
    void all_owners(const Cell& cell, NetSet& out) const;
    void owners_by_mask(NetSet& out, const Cell& cell, uint8_t mask) const;
    // 0 for a zero weight or an absent tile; else the history count of (cell, direction) times the weight.
    double history_term(const Cell& cell, int32_t angle, double weight) const;
    uint16_t history_count(const Cell& cell, int32_t angle) const;
    // Box of the tiles holding occupied cells, each tile whole; CellBox::empty() when there is none.
    CellBox occupied_bounds() const;
    void prune_tiles();

    // Counts (add) or uncounts one end-connection mark of (net, kind) on the cell.
    void update_port_access(const Cell& cell, uint8_t kind, uint64_t net, bool add);
    // The end-connection marks of (net, kind) on the cell.
    uint64_t port_access_count(const Cell& cell, uint64_t net, uint8_t kind) const;

private:
    const OccupancyTile* find(const Cell& tile) const;
    OccupancyTile* find(const Cell& tile);
    void erase_if_unused(const Cell& tile);
    // One halo count up (+1) or down (-1); `clearance` picks the crossing-clearance array.
    void update_halo_count(const Cell& cell, uint8_t kind, int32_t change, bool clearance);
    // The halos an occupied cell casts, added (+1) or withdrawn (-1).
    void cast_halos(const Cell& cell, int32_t change);
    // Calls visit(tile, index, cell) for the cells of the box in existing tiles.
    template <class Visit>
    void visit_existing(const CellBox& box, Visit&& visit);
};

}  // namespace lumo
