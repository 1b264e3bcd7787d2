// The search of one net: best-first over (cell, direction) states from the source access point to the
// target access point, ordered by path cost plus a distance estimate.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <locale>
#include <new>
#include <sstream>

#include "base/number_format.h"
#include "design/port.h"
#include "routing/optical/optical_router.h"
#include "routing/optical/path_reconstruction.h"
#include "routing/optical/search_state.h"

namespace lumo {

namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes the search time of the result on every exit.
class RouteTimer {
public:
    explicit RouteTimer(OpticalRouterResult& result) : result_(result), start_(now_ns()) {}
    ~RouteTimer() { result_.route_time_us = (now_ns() - start_) / 1000; }

private:
    OpticalRouterResult& result_;
    int64_t start_;
};

// The record and its version when pushed: 16 bytes, so that a sift touches few cache lines.
struct QueueEntry {
    double priority;
    uint32_t record;
    uint32_t version;
};

// Binary heap of entries, smallest priority on top. Equal priorities have no further order, so the routes
// depend on the exact moves of the sifts: they are those of std::push_heap and std::pop_heap of GCC's
// library, step for step (the same on every platform). Entry i is kept at slot i + 1 of a 64-byte aligned
// buffer, so that the two children of an entry share one cache line.
class SearchQueue {
public:
    SearchQueue() { reserve(4096); }
    ~SearchQueue() { ::operator delete(slots_, std::align_val_t(64)); }
    SearchQueue(const SearchQueue&) = delete;
    SearchQueue& operator=(const SearchQueue&) = delete;

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    const QueueEntry& top() const { return slots_[1]; }

    // Inlined: a call per push shows in the profile of short searches.
    [[gnu::always_inline]] void push(QueueEntry value) {
        if (size_ + 1 == capacity_) reserve(2 * capacity_);
        sift_up(size_++, value);
    }

    // Out of line: inside the search loop its walk competes with the loop for registers.
    [[gnu::noinline]] QueueEntry pop() {
        const QueueEntry top_entry = at(0);
        const std::size_t len = --size_;
        if (len == 0) return top_entry;
        const QueueEntry value = at(len);
        const std::size_t last_parent = (len - 1) / 2;
        // The hole moves down to the smaller child until it has none; the hole and the child it takes are
        // at the same index after each step, kept as a byte offset from entry 0 (fewer steps per level).
        constexpr std::size_t E = sizeof(QueueEntry);
        char* const base = reinterpret_cast<char*>(slots_ + 1);
        const auto entry = [base](std::size_t offset) -> QueueEntry& { return *reinterpret_cast<QueueEntry*>(base + offset); };
        std::size_t offset = 0;
        const auto step = [&] {
            std::size_t next = 2 * offset + 2 * E;
            // Without a branch: which child is smaller is a coin toss that a branch would mispredict.
            next -= E * std::size_t(entry(next).priority > entry(next - E).priority);
            entry(offset) = entry(next);
            offset = next;
        };
        // The walk goes down to a leaf. The top levels stay in cache; below them, the two lines of the hole's
        // great-grandchildren are fetched meanwhile.
        const std::size_t top_end = std::min<std::size_t>(last_parent, 512) * E, end = last_parent * E;
        while (offset < top_end) step();
        const std::size_t last_fetching = (capacity_ - 16) / 8 * E;  // 8 * hole + 16 <= capacity_
        while (offset < end) {
            if (offset <= last_fetching) {
                __builtin_prefetch(base + 8 * offset + 7 * E);
                __builtin_prefetch(base + 8 * offset + 11 * E);
            }
            step();
        }
        std::size_t hole = offset / E, child = hole;
        if ((len & 1) == 0 && child == (len - 2) / 2) {
            child = 2 * (child + 1);
            at(hole) = at(child - 1);
            hole = child - 1;
        }
        sift_up(hole, value);
        return top_entry;
    }

private:
    // Moves `value` up from `hole` past every parent of higher priority. The entry comes in registers: read
    // back from the caller's just written copy it would wait for the stores to drain.
    // Walks in slots (entry + 1), where the parent of slot s is s / 2.
    [[gnu::always_inline]] void sift_up(std::size_t hole, QueueEntry value) {
        std::size_t slot = hole + 1;
        while (slot > 1) {
            const std::size_t parent = slot >> 1;
            if (!(slots_[parent].priority > value.priority)) break;
            slots_[slot] = slots_[parent];
            slot = parent;
        }
        slots_[slot] = value;
    }

    QueueEntry* slots_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;  // capacity in slots, the unused slot 0 included

    QueueEntry& at(std::size_t i) { return slots_[i + 1]; }
    void reserve(std::size_t slots) {
        auto* grown = static_cast<QueueEntry*>(::operator new(slots * sizeof(QueueEntry), std::align_val_t(64)));
        if (slots_) std::copy(slots_ + 1, slots_ + 1 + size_, grown + 1);
        ::operator delete(slots_, std::align_val_t(64));
        slots_ = grown;
        capacity_ = slots;
    }
};

std::string user_point(const IntPoint& p) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    write_vector2(out, from_database(p));
    return out.str();
}

std::vector<uint64_t> sorted(const NetSet& nets) {
    std::vector<uint64_t> values(nets.begin(), nets.end());
    std::sort(values.begin(), values.end());
    return values;
}

// Fetches the record and link of the entry on top of the queue, if any.
[[gnu::always_inline]] inline void prefetch_top(const SearchQueue& queue, const StateMap& states) {
    if (queue.empty()) return;
    __builtin_prefetch(&states.records[queue.top().record]);
    __builtin_prefetch(&states.links[queue.top().record]);
}

// The cells of the two ends of a search and the directions travelled there (degrees, multiples of 45).
struct SearchEnds {
    Cell start{};
    Cell goal{};
    int32_t start_direction = 0;
    int32_t goal_direction = 0;
};

// The end states of the terminals on a grid of pitch `g`; a failure message when a direction is not one the
// router takes or a cell is outside the packed key range.
const char* search_ends(const Port& source_terminal, const Port& target_terminal, int64_t g, bool has_bend45,
                        SearchEnds& ends) {
    const double sx = cell_coordinate(source_terminal.center.x, g), sy = cell_coordinate(source_terminal.center.y, g);
    {
        const double theta = source_terminal.input_direction;
        const double turns = std::round((theta + 180.0) / 45.0);
        ends.start_direction = std::isfinite(turns) ? normalize_angle(int32_t(std::fmod(turns, 8.0)) * 45) : 0;
        double r = std::fmod(theta + 180.0, 360.0);
        if (r < 0) r += 360.0;
        if (!(std::fabs(r - ends.start_direction) <= 1e-16))
            return "Source port input direction does not match any accepted routing orientation.";
        if (!has_bend45 && is_diagonal(ends.start_direction))
            return "Source port input direction is diagonal, but diagonal routing is disabled.";
    }
    const double gx = cell_coordinate(target_terminal.center.x, g), gy = cell_coordinate(target_terminal.center.y, g);
    const GridDirection goal = angle_to_direction(target_terminal.input_direction);
    if (!goal.exact) return "Target port input direction does not match any accepted routing orientation.";
    if (!has_bend45 && is_diagonal(goal.angle))
        return "Target port input direction is diagonal, but diagonal routing is disabled.";
    ends.goal_direction = goal.angle;
    const auto in_state_range = [](double v) { return v >= STATE_COORDINATE_MIN && v <= STATE_COORDINATE_MAX; };
    // Checked before narrowing: the search bounds need the cells.
    if (!in_state_range(sx) || !in_state_range(sy) || !in_state_range(gx) || !in_state_range(gy))
        return "Routing endpoint exceeds packed routing-state key range.";
    ends.start = {int32_t(sx), int32_t(sy)};
    ends.goal = {int32_t(gx), int32_t(gy)};
    return nullptr;
}

// The cells searched: the box of both ends and the occupied cells, grown by the router's margin (automatic:
// half the span of the ends plus four bend sizes). A failure message when it leaves the packed key range.
const char* search_bounds(const OpticalRouter& router, const SearchEnds& ends, CellBox& bounds) {
    const int64_t g = router.grid_size, h = g / 2;
    const CellBox occupied = router.grid.occupied_bounds();
    int64_t bx0 = ends.start.x, by0 = ends.start.y, bx1 = ends.start.x, by1 = ends.start.y;
    const auto widen = [&](int64_t x, int64_t y) {
        bx0 = std::min(bx0, x), by0 = std::min(by0, y), bx1 = std::max(bx1, x), by1 = std::max(by1, y);
    };
    widen(ends.goal.x, ends.goal.y);
    if (!occupied.is_empty()) {
        widen(occupied.min.x, occupied.min.y);
        widen(occupied.max.x, occupied.max.y);
    }
    int64_t margin;
    if (router.search_margin >= 0) {
        margin = int64_t(std::floor((double(router.search_margin) + double(h)) / double(g)));
    } else {
        const int64_t span = std::max(std::abs(int64_t(ends.goal.x) - ends.start.x),
                                      std::abs(int64_t(ends.goal.y) - ends.start.y));
        const ComponentStamp<2>& bend = router.bend90_stamp;
        margin = span / 2 + 4 * int64_t(std::max(bend.size.x, bend.size.y));
    }
    margin = std::min<int64_t>(margin, int64_t(1) << 40);
    bx0 -= margin, by0 -= margin, bx1 += margin, by1 += margin;
    if (!state_packable(bx0) || !state_packable(by0) || !state_packable(bx1) || !state_packable(by1))
        return "Routing search bounds exceed packed routing-state key range.";
    bounds = {{int32_t(bx0), int32_t(by0)}, {int32_t(bx1), int32_t(by1)}};
    return nullptr;
}

// The access region of a route end: the cells of the direct connection from `from` to `to` as a footprint
// (empty without cells), checked for the marks of other nets (OpticalRouter::check_port_access). False when
// strict and something blocks.
bool port_access(const OpticalRouter& router, const Port& from, const Port& to, const SBendFactory& maker, bool strict,
                 NetSet& blocking, NetSet& violating, std::vector<Cell>& cells, PlacedFootprint& access) {
    router.direct_connection_cells(from, to, maker, cells);
    if (!cells.empty()) access = make_footprint(cells);
    return router.check_port_access(cells, strict, blocking, violating);
}

// The failure message of a search that found no path, naming the ends that lie inside or too close to an
// obstacle.
std::string no_path_message(const OpticalRouter& router, int32_t iterations, const SearchEnds& ends,
                            const Port& source_terminal, const Port& target_terminal) {
    std::ostringstream message;
    message.imbue(std::locale::classic());
    message << "No path found after " << iterations << " iterations.";
    const auto& footprints = router.clearance_footprints;
    const bool source_blocked = router.endpoint_obstructed(footprints, ends.start, ends.start_direction, true);
    const bool target_blocked = router.endpoint_obstructed(footprints, ends.goal, ends.goal_direction, false);
    if (source_blocked && target_blocked) {
        message << " The source and target ports near " << user_point(source_terminal.center) << " and "
                << user_point(target_terminal.center) << " appear to be inside or too close to an obstacle.";
    } else if (source_blocked || target_blocked) {
        message << " The " << (source_blocked ? "source" : "target") << " port near "
                << user_point(source_blocked ? source_terminal.center : target_terminal.center)
                << " appears to be inside or too close to an obstacle.";
    }
    if (source_blocked || target_blocked)
        message << " Check endpoint placement, set 'collision_layers' to only the layers intended to block "
                   "routing, or set 'include_port_references_as_obstacles' to false.";
    return message.str();
}

// The open states of one search: records, queue and the result's counters, with the relaxation of the moves
// out of an expanded state.
struct SearchFrontier {
    StateMap& states;
    SearchQueue& queue;
    const SearchEstimate& estimate;
    OpticalRouterResult& result;
    double crossing_cost;
    int64_t max_crossings;
    bool strict;

    // Records the move out of the record `index` (of cost `expanded_cost`) when it reaches its state more
    // cheaply than the known record, or at equal cost with a better rank, and queues it. Inlined: it is the
    // body of the search's inner loop.
    [[gnu::always_inline]] inline void relax(const CandidateMove& move, uint32_t index, double expanded_cost);
};

inline void SearchFrontier::relax(const CandidateMove& move, uint32_t index, double expanded_cost) {
    result.candidates[std::size_t(move.kind)]++;
    const SearchRecord& parent = states.records[index];
    const int32_t crossings = parent.crossings + move.crossings;
    if (max_crossings >= 0 && crossings > max_crossings) {
        result.crossing_limit_candidates++;
        return;
    }
    double cost = expanded_cost + move.cost;
    uint32_t conflicts = parent.conflicts;
    if (!strict && !move.conflict_nets.empty()) {
        std::vector<uint64_t> nets = states.conflict_lists[parent.conflicts];
        for (uint64_t net : move.conflict_nets) cost += (insert_sorted_unique(nets, net) ? 10.0 : 0.1) * crossing_cost;
        if (!nets.empty()) {
            conflicts = uint32_t(states.conflict_lists.size());
            states.conflict_lists.push_back(std::move(nets));
        }
    }
    const KnownState known_state = states.known(move.key, move.entry);
    const uint32_t known = known_state.index;
    const double known_cost = known_state.cost;
    // The cost alone decides unless it is exactly equal; the record is made only for a move that may replace
    // the known one.
    if (known != NO_RECORD && !(cost <= known_cost)) {
        result.dominated_candidates++;
        return;
    }
    const int32_t bends90 = parent.bends90 + (move.kind == MoveKind::bend90 ? 1 : 0);
    const int32_t bends45 = parent.bends45 + (move.kind == MoveKind::bend45 ? 1 : 0);
    const int32_t straight_run = move.kind == MoveKind::straight && move.crossings == 0 ? parent.straight_run + 1 : 0;
    // The new record, made where it is stored.
    // Captures by value: a closure of references would keep the values in memory.
    const auto make_record = [key = move.key, cost, crossed_net = move.crossed_net, index, kind = move.kind, bends90,
                              bends45, crossings, straight_run, move_crossings = move.crossings, conflicts] {
        return SearchRecord{key,       cost,         crossed_net,    index,     kind,  bends90, bends45,
                            crossings, straight_run, move_crossings, conflicts, false, 0};
    };
    if (known != NO_RECORD && !(cost < known_cost)) {
        // Equal costs: the ranks decide when both have one.
        const uint32_t rank = search_rank(crossings, bends90, bends45);
        if (rank != NO_RANK && known_state.rank != NO_RANK ? !(rank < known_state.rank)
                                                           : !search_record_better(make_record(), states.records[known])) {
            result.dominated_candidates++;
            return;
        }
    }
    const uint32_t epoch = states.links[index].prefix_epoch == states.epoch ? states.epoch : 0;
    const auto make_link = [&links = states.links, index, footprint = move.footprint, placement = move.placement,
                            epoch] __attribute__((always_inline)) {
        return next_path_link(links[index], index, footprint, placement, epoch);
    };
    states.records[index].has_children = true;
    uint32_t pushed = known;
    double pushed_cost = cost;
    uint32_t version = 0;
    if (known == NO_RECORD) {
        pushed = states.emplace(move.entry, make_record, make_link);
    } else {
        SearchRecord& old = states.records[known];
        const bool had_children = old.has_children;
        // Entries of the old cost become stale; one of an equal cost stays valid.
        version = old.version + (cost < known_cost ? 1 : 0);
        old = make_record();
        old.version = version;
        PathLink& link = states.links[known];
        link = make_link();
        if (had_children) {
            // Paths through the old record change: prefix boxes made before are no longer trusted.
            states.epoch++;
            link.prefix_epoch = 0;
            old.has_children = true;
        }
        states.update(known);
    }
    result.accepted[std::size_t(move.kind)]++;
    queue.push({estimate.priority(move.cell, move.direction, pushed_cost, bends90 + bends45), pushed, version});
    result.queue_pushes++;
    result.max_queue_size = std::max<int64_t>(result.max_queue_size, int64_t(queue.size()));
}

// The path to the record `found` and its counts into the result: a success unless the path cannot be rebuilt.
// The violating nets are those its conflicts were paid for and those of the access regions.
void take_path(OpticalRouter& router, StateMap& states, uint32_t start_record, uint32_t found, const NetSet& violating,
               OpticalRouterResult& result) {
    const int64_t rebuild_start = now_ns();
    if (!rebuild_path(router, states, start_record, found, result)) return;
    const SearchRecord& goal_record = states.records[found];
    result.num_bends_90 = goal_record.bends90;
    result.num_bends_45 = goal_record.bends45;
    result.num_crossings = goal_record.crossings;
    result.total_cost = goal_record.cost;
    result.failure_message.clear();
    result.success = true;
    result.reconstruct_time_us = (now_ns() - rebuild_start) / 1000;
    result.blocking_nets.clear();
    std::vector<uint64_t> nets = states.conflict_lists[goal_record.conflicts];
    for (uint64_t net : violating) insert_sorted_unique(nets, net);
    result.violating_nets = std::move(nets);
    // Makes an S-bend template (with its port names) when none was made yet.
    if (router.s_bend_ports[0].empty()) router.s_bend_stamp(2 * router.grid_size);
}

}  // namespace

// The steps: the end states, the search bounds, the port access regions, the seeded search (best first until
// the goal is expanded, the iterations run out, a stop is requested or the goal proves unreachable), then the
// path or the failure. The loop stays here whole: its locals are those of the hot path.
OpticalRouterResult OpticalRouter::route(const Port& source_terminal, const Port& target_terminal,
                                         const Port& source_net_port, const Port& target_net_port,
                                         const SBendFactory& s_bend_maker, int64_t max_crossings, bool strict,
                                         const SearchHeartbeat& heartbeat) {
    OpticalRouterResult result;
    RouteTimer timer(result);
    const int64_t setup_start = now_ns();
    if (max_crossings != 0 && crossing_stamp.size == Cell{0, 0}) max_crossings = 0;

    SearchEnds ends;
    CellBox bounds;
    const char* failure = search_ends(source_terminal, target_terminal, grid_size, has_bend45, ends);
    if (!failure) failure = search_bounds(*this, ends, bounds);
    if (failure) {
        result.failure_message = failure;
        return result;
    }
    const Cell start_cell = ends.start, goal_cell = ends.goal;
    const int32_t start_direction = ends.start_direction, goal_direction = ends.goal_direction;
    const StateKey start_key = state_key(start_cell, start_direction / 45);
    const StateKey goal_key = state_key(goal_cell, goal_direction / 45);

    NetSet blocking, violating;
    std::vector<Cell> access_cells;
    PlacedFootprint source_access, target_access;
    if (!port_access(*this, source_net_port,
                     Port(cell_to_point(start_cell), start_direction, 0, source_net_port.spec, true,
                          !source_net_port.inverted, context),
                     s_bend_maker, strict, blocking, violating, access_cells, source_access) ||
        !port_access(*this,
                     Port(cell_to_point(goal_cell), goal_direction + 180, 0, target_net_port.spec, true,
                          !target_net_port.inverted, context),
                     target_net_port, s_bend_maker, strict, blocking, violating, access_cells, target_access)) {
        result.failure_message = "No path found after 0 iterations.";
        result.blocking_nets = sorted(blocking);
        return result;
    }

    // Seeding.
    StateMap states(bounds, 4096, !has_bend45);
    SearchContext search;
    search.states = &states;
    search.start_key = start_key;
    search.goal_key = goal_key;
    search.source_access = source_access.empty() ? nullptr : &source_access;
    search.target_access = target_access.empty() ? nullptr : &target_access;
    TilePresence presence;
    if (grid.tile_presence(bounds, std::size_t(1) << 22, presence)) search.tiles = &presence;
    search.extra_costs = has_extra_costs();
    const SearchEstimate estimate = search_estimate(goal_cell, goal_direction, bounds, strict, max_crossings, search);
    SearchRecord seed;
    seed.key = start_key;
    PathLink seed_link;
    seed_link.prefix_epoch = states.epoch;
    const uint32_t start_record = states.insert(seed, seed_link);
    search.start = start_record;
    SearchQueue queue;
    queue.push({estimate.priority(start_cell, start_direction, 0.0, 0), start_record, 0});
    result.queue_pushes = 1;
    result.max_queue_size = 1;
    result.setup_time_us = (now_ns() - setup_start) / 1000;
    const int64_t search_start = now_ns();

    const std::array<CellBox, 8> reach = move_reach();
    CellBox any_reach = CellBox::empty();
    for (const CellBox& box : reach) any_reach.merge(box);
    FreeBlocks free_blocks(grid, search.tiles, bounds, any_reach);
    CandidateBuffer buffer;
    SearchFrontier frontier{states, queue, estimate, result, crossing_stamp.cost, max_crossings, strict};
    const int32_t crossing_run = crossing_stamp.port_cells[1].x - 1;
    uint32_t found = NO_RECORD;
    int64_t iterations = 0;
    // A search that goes on long is asked now and then whether its goal can be reached at all (a target
    // walled in by routed nets and reserved regions would otherwise be searched around to the end); the
    // question gets a quarter of the iterations made so far. An answer that did not run out of its share
    // is final: the grid does not change during the search.
    int64_t next_reach_check = reach_check_first > 0 ? reach_check_first : -1;
    // The probe resumes where it stopped; its sealing nets gather over its calls.
    ReachProgress reach_progress;
    NetSet sealing;

    while (iterations < max_iterations && !queue.empty()) {
        iterations++;
        if (iterations % 256 == 0) {
            if (heartbeat) heartbeat(int32_t(std::min<int64_t>(iterations, INT32_MAX)));
            if (stop_requested && stop_requested()) break;
        }
        if (iterations == next_reach_check) {
            next_reach_check = next_reach_check > INT64_MAX / 4 ? -1 : next_reach_check * 4;
            bool out_of_budget = false;
            if (goal_unreachable(goal_cell, goal_direction, bounds, strict, max_crossings, search,
                                 std::size_t(iterations / 4), sealing, &out_of_budget, &reach_progress)) {
                blocking.insert(sealing.begin(), sealing.end());
                break;
            }
            if (!out_of_budget) next_reach_check = -1;
        }
        const QueueEntry entry = queue.pop();
        // The next entry on top is most likely the next one expanded.
        prefetch_top(queue, states);
        const uint32_t index = entry.record;
        // The version rises exactly when the cost falls: an older entry has a higher cost than the record.
        if (entry.version != states.records[index].version) {
            result.stale_queue_pops++;
            continue;
        }
        const StateKey expanded_key = states.records[index].key;
        const double expanded_cost = states.records[index].cost;
        // The path overlap tests of the moves start at the parent's link.
        if (const uint32_t up = states.links[index].parent; up != NO_RECORD) __builtin_prefetch(&states.links[up]);
        if (expanded_key == goal_key) {
            found = index;
            break;
        }
        const Cell cell = state_cell(expanded_key);
        const int32_t direction = state_angle(expanded_key);
        const CellBox& moves = reach[direction_index(direction)];
        if (!placed_inside(moves, cell, search.free_box)) search.free_box = free_blocks.box_of(cell);
        refresh_prefix_boxes(states, index);
        search.expanded_key = expanded_key;
        search.expanded = index;
        buffer.count = 0;
        expand_moves(buffer, cell, direction, max_crossings != 0 && states.records[index].straight_run >= crossing_run,
                     goal_cell, goal_direction, bounds, strict, blocking, search, moves);
        for (std::size_t i = 0; i < buffer.count; i++) {
            const CandidateMove& move = buffer.moves[i];
            if (move.footprint) frontier.relax(move, index, expanded_cost);
        }
        // A move pushed may have become the top.
        prefetch_top(queue, states);
    }

    const int64_t search_end = now_ns();
    result.search_time_us = (search_end - search_start) / 1000;
    result.graph_nodes = int64_t(states.size());
    result.iterations = int32_t(std::min<int64_t>(iterations, INT32_MAX));

    if (found == NO_RECORD) {
        result.failure_message = no_path_message(*this, result.iterations, ends, source_terminal, target_terminal);
        result.blocking_nets = sorted(blocking);
        result.violating_nets = sorted(violating);
        return result;
    }

    take_path(*this, states, start_record, found, violating, result);
    return result;
}

}  // namespace lumo
