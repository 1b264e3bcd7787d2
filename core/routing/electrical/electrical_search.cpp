// The single-net search over the router's tracks.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "routing/builder/point_axis.h"
#include "routing/electrical/electrical_router.h"

namespace lumo {

namespace {

constexpr uint64_t GOAL_BIT = uint64_t(1) << 63;
// Charges per width for a track that another group's metal routed in the same pass reaches, and for a via
// beside a shape of such metal: a net detours by up to that many widths rather than meet metal laid
// before it in the pass.
constexpr int64_t REACHED_CHARGE = 256;
constexpr int64_t VIA_CROWDING_CHARGE = 256;
// The cost of a state that a cheaper one dominated (its queue entries are stale), and of no state; the
// charge of a track the search may not use. Costs and charges are otherwise never negative.
constexpr int64_t NO_COST = -1;
constexpr int64_t UNUSABLE_TRACK = -1;
// The parent of a start state.
constexpr int32_t NO_PARENT = -1;

int64_t chebyshev_gap(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo - v : (v > hi ? v - hi : 0); }

// ceil(|dx| * sqrt(2)) in doubles; the conversion truncates, which is the floor of a non-negative value.
int64_t diagonal_distance(int64_t dx) {
    const double length = double(std::llabs(dx)) * SQRT2;
    const int64_t floor = int64_t(length);
    return floor + (double(floor) < length ? 1 : 0);
}

// The point of a track's centre line at a position along it (y for vertical tracks, x for all others).
IntPoint centre_point(int64_t orientation, int64_t position, int64_t along) {
    switch (orientation) {
        case HORIZONTAL: return {along, position};
        case VERTICAL: return {position, along};
        case RISING: return {along, along - position};
        default: return {along, position - along};
    }
}

bool on_centre_line(const RoutingTrack& track, const IntPoint& p) {
    return line_position(track.orientation, p) == track.position;
}

}  // namespace

// What one search needs per track, and its states and queue. The router keeps it between searches so that
// its memory is reused.
struct SearchMemory {
    // A state's point is the net's start for a start state (parent NO_PARENT) and otherwise the point of its
    // track's centre line at `position` (junctions lie on the centre lines of both their tracks).
    struct State {
        int64_t position;  // along the track
        int64_t cost;
        uint32_t track;
        int32_t parent;
    };
    struct QueueEntry {
        int64_t f;
        int64_t g;
        uint64_t index;
    };
    // Entries leave by the smaller f, then the larger g, then the smaller index. The estimate is consistent,
    // so no entry pushed has an f below that of the entry last taken: entries wait in buckets by the highest
    // bit in which their f differs from that f (a radix heap), and those with the same f in a heap ordered by
    // g and index. A bucket is a list of fixed-size chunks shared through a free list, so the queue holds no
    // more memory than its largest number of waiting entries needs.
    class Queue {
    public:
        bool empty() const { return size_ == 0; }
        void clear() {
            for (int32_t& head : heads_) {
                while (head >= 0) {
                    const int32_t next = chunks_[std::size_t(head)]->next;
                    release(head);
                    head = next;
                }
            }
            level_.clear();
            last_ = 0;
            size_ = 0;
        }
        void push(const QueueEntry& entry) {
            size_++;
            // An estimate off by a rounding step still leaves after the entries already taken.
            const uint64_t f = uint64_t(std::max<int64_t>(entry.f, int64_t(last_)));
            if (f == last_)
                push_level({int64_t(f), entry.g, entry.index});
            else
                append(bucket(f), {f, entry.index});
        }
        // Takes the next entry into `out`; false when none is left. `cost(index)` gives the g of a waiting
        // entry whose f is not its g (a goal entry's g is its f), or -1 when it has gone stale and may be
        // dropped unseen.
        template <class Cost>
        bool pop(QueueEntry& out, const Cost& cost) {
            while (level_.empty()) {
                if (size_ == 0) return false;
                refill(cost);
            }
            std::pop_heap(level_.begin(), level_.end(), later);
            out = level_.back();
            level_.pop_back();
            size_--;
            return true;
        }

    private:
        struct Waiting {
            uint64_t f;
            uint64_t index;
        };
        static constexpr uint32_t CHUNK = 512;
        struct Chunk {
            Waiting entries[CHUNK];
            uint32_t count = 0;
            int32_t next = -1;
        };
        static bool later(const QueueEntry& a, const QueueEntry& b) {
            return a.g < b.g || (a.g == b.g && a.index > b.index);
        }
        std::size_t bucket(uint64_t f) const { return std::size_t(64 - __builtin_clzll(f ^ last_)); }
        void push_level(const QueueEntry& entry) {
            level_.push_back(entry);
            std::push_heap(level_.begin(), level_.end(), later);
        }
        void append(std::size_t b, const Waiting& entry) {
            int32_t head = heads_[b];
            if (head < 0 || chunks_[std::size_t(head)]->count == CHUNK) {
                int32_t fresh;
                if (!free_.empty()) {
                    fresh = free_.back();
                    free_.pop_back();
                } else {
                    if (chunks_.size() >= std::size_t(INT32_MAX)) throw std::bad_alloc();
                    fresh = int32_t(chunks_.size());
                    chunks_.push_back(std::make_unique<Chunk>());
                }
                Chunk& chunk = *chunks_[std::size_t(fresh)];
                chunk.count = 0;
                chunk.next = head;
                heads_[b] = head = fresh;
            }
            Chunk& chunk = *chunks_[std::size_t(head)];
            chunk.entries[chunk.count++] = entry;
        }
        void release(int32_t chunk) { free_.push_back(chunk); }
        // Takes the lowest non-empty bucket: its smallest f becomes the current one, its entries with that f
        // go to the level heap and the others to lower buckets; stale entries are dropped. Called with entries
        // waiting and none at the current level.
        template <class Cost>
        void refill(const Cost& cost) {
            std::size_t b = 1;
            while (heads_[b] < 0) b++;
            int32_t list = heads_[b];
            heads_[b] = -1;
            uint64_t low = UINT64_MAX;
            for (int32_t c = list; c >= 0; c = chunks_[std::size_t(c)]->next) {
                const Chunk& chunk = *chunks_[std::size_t(c)];
                for (uint32_t k = 0; k < chunk.count; k++) low = std::min(low, chunk.entries[k].f);
            }
            last_ = low;
            while (list >= 0) {
                const Chunk& chunk = *chunks_[std::size_t(list)];
                for (uint32_t k = 0; k < chunk.count; k++) {
                    const Waiting& e = chunk.entries[k];
                    const int64_t g = cost(e.index, int64_t(e.f));
                    if (g < 0)
                        size_--;
                    else if (e.f == last_)
                        push_level({int64_t(e.f), g, e.index});
                    else
                        append(bucket(e.f), e);
                }
                const int32_t next = chunk.next;
                release(list);
                list = next;
            }
        }

        std::vector<std::unique_ptr<Chunk>> chunks_;
        std::vector<int32_t> free_;
        std::array<int32_t, 65> heads_ = filled_heads();
        std::vector<QueueEntry> level_;
        uint64_t last_ = 0;
        std::size_t size_ = 0;
        static std::array<int32_t, 65> filled_heads() {
            std::array<int32_t, 65> heads;
            heads.fill(-1);
            return heads;
        }
    };
    // A live (not dominated) state of a track, with what the dominance tests need.
    struct Entry {
        int64_t position;  // along the track
        int64_t cost;
        uint32_t state;
        bool centre;
    };
    // The live states of a track, sorted by position along it (states at one position keep their insertion
    // order). A track rarely holds more than two at a time, so the first few sit in the slot itself and the
    // dominance tests read no other memory.
    class LiveList {
    public:
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        void clear() { size_ = 0; }
        Entry& operator[](std::size_t k) { return data()[k]; }
        void insert(std::size_t at, const Entry& entry) {
            if (size_ == capacity_) grow();
            Entry* d = data();
            for (std::size_t k = size_; k > at; k--) d[k] = d[k - 1];
            d[at] = entry;
            size_++;
        }
        // Removes the entries whose cost is NO_COST, keeping the order of the others.
        void remove_dominated() {
            Entry* d = data();
            std::size_t kept = 0;
            for (std::size_t k = 0; k < size_; k++)
                if (d[k].cost >= 0) d[kept++] = d[k];
            size_ = uint32_t(kept);
        }

    private:
        static constexpr uint32_t INLINE = 3;
        Entry* data() { return spilled_ ? spilled_.get() : held_; }
        void grow() {
            const uint32_t capacity = 2 * capacity_;
            std::unique_ptr<Entry[]> more(new Entry[capacity]);
            std::copy(data(), data() + size_, more.get());
            spilled_ = std::move(more);
            capacity_ = capacity;
        }
        uint32_t size_ = 0;
        uint32_t capacity_ = INLINE;
        Entry held_[INLINE];
        std::unique_ptr<Entry[]> spilled_;
    };
    // What a step onto a track reads first, kept apart from the live states so that the steps a live state
    // already dominates (most of them) read no more than this.
    struct Line {
        int64_t position = 0;
        // The congestion charge of entering the track; UNUSABLE_TRACK when the track cannot be used.
        int64_t charge = UNUSABLE_TRACK;
        // The coordinate along the track of its start point (continuations meet at a start or an end).
        int64_t low = 0;
        // The last state put on the track's centre line (its cost NO_COST for none): a new state it dominates is
        // dominated by a live state (by it, or by the one that dominated it), so it is left out unseen.
        int64_t last_position = 0;
        int64_t last_cost = NO_COST;
        // The search that last put a state on the track: its live states belong to an earlier one otherwise.
        uint32_t live_search = 0;
        int8_t orientation = 0;
        bool goal = false;
    };
    struct Slot {
        LiveList live;
    };

    std::vector<Line> lines;
    std::vector<Slot> slots;
    // Counts the searches (from 1), so that live lists need no clearing between them.
    uint32_t search = 0;
    // States in blocks of fixed size: no block moves as the list grows, and no more than one block
    // stands unused.
    class StateList {
    public:
        static constexpr std::size_t BLOCK_BITS = 14;
        static constexpr std::size_t BLOCK = std::size_t(1) << BLOCK_BITS;
        std::size_t size() const { return size_; }
        void clear() { size_ = 0; }
        State& operator[](std::size_t i) { return blocks_[i >> BLOCK_BITS][i & (BLOCK - 1)]; }
        const State& operator[](std::size_t i) const { return blocks_[i >> BLOCK_BITS][i & (BLOCK - 1)]; }
        void push_back(const State& state) {
            if ((size_ >> BLOCK_BITS) == blocks_.size()) blocks_.push_back(std::make_unique<State[]>(BLOCK));
            (*this)[size_++] = state;
        }

    private:
        std::vector<std::unique_ptr<State[]>> blocks_;
        std::size_t size_ = 0;
    };
    StateList states;
    Queue queue;
    // Per junction (in the order of the router's junction lists): the charge of its via beside other
    // nets' metal, worked out once per search (the search that did so in `via_search`).
    std::vector<uint32_t> via_search;
    std::vector<int64_t> via_charge;

    // Starts a search over `tracks` tracks with `junctions` junctions; the caller fills in every slot.
    void begin(std::size_t tracks, std::size_t junctions) {
        if (slots.size() != tracks || via_search.size() != junctions) {
            slots.clear();
            slots.shrink_to_fit();
            slots.resize(tracks);
            lines.assign(tracks, Line());
            via_search.assign(junctions, 0);
            via_charge.assign(junctions, 0);
            search = 0;
        }
        if (++search == 0) {
            for (Line& line : lines) line.live_search = 0;
            std::fill(via_search.begin(), via_search.end(), 0);
            search = 1;
        }
        states.clear();
        queue.clear();
    }
};

int64_t estimate_distance(const IntBox& box, const IntPoint& target, const std::vector<IntBox>& targets, bool octile) {
    const auto combine = [octile](int64_t dx, int64_t dy) {
        if (octile) return int64_t(double(std::min(dx, dy)) * 0.41421356237309515) + std::max(dx, dy);
        return dx + dy;
    };
    if (targets.empty())
        return combine(chebyshev_gap(target.x, box.min.x, box.max.x), chebyshev_gap(target.y, box.min.y, box.max.y));
    int64_t best = 0;
    bool first = true;
    for (const IntBox& t : targets) {
        const int64_t dx = std::max<int64_t>({0, t.min.x - box.max.x, box.min.x - t.max.x});
        const int64_t dy = std::max<int64_t>({0, t.min.y - box.max.y, box.min.y - t.max.y});
        const int64_t d = combine(dx, dy);
        if (first || d < best) best = d;
        first = false;
    }
    return best;
}

std::vector<int64_t> ElectricalRouter::endpoint_tracks(const IntPoint& point, int64_t layer) const {
    std::vector<int64_t> result;
    const RoutingRule& r = rule(layer);
    const int64_t h = r.width / 2;
    for (std::size_t t = 0; t < tracks.size(); t++) {
        const RoutingTrack& track = tracks[t];
        if (track.layer != layer || !track_usable(t)) continue;
        if (!track.diagonal()) {
            const int64_t along_axis = track.orientation == HORIZONTAL ? 0 : 1;
            const int64_t along = axis_coordinate(point, along_axis);
            const int64_t across = axis_coordinate(point, 1 - along_axis);
            if (entry_orientation != ANY_ENTRY && (track.orientation == entry_orientation || across != track.position))
                continue;
            const int64_t lo = axis_coordinate(track.bounds.min, along_axis);
            const int64_t hi = axis_coordinate(track.bounds.max, along_axis);
            if (along < lo || along > hi) continue;
            if (std::llabs(across - track.position) > r.width + r.spacing) continue;
            const int64_t c0 = std::min(track.position, across) - h, c1 = std::max(track.position, across) + h;
            const IntBox stub = along_axis == 0 ? IntBox{{along - h, c0}, {along + h, c1}}
                                                : IntBox{{c0, along - h}, {c1, along + h}};
            if (!box_clear(stub, layer)) continue;
            bool foreign = false;
            const std::vector<IntPoint> corners = box_corners(stub);
            for (const NetMetal& piece : metal_pieces) {
                if (piece.layer != layer || int64_t(piece.group) == current_group || !boxes_overlap(piece.bounds, stub))
                    continue;
                if (piece.touches(corners, context())) {
                    foreign = true;
                    break;
                }
            }
            if (foreign) continue;
        } else {
            if (entry_orientation != ANY_ENTRY) continue;
            if (!on_centre_line(track, point) || !box_contains(track.bounds, point)) continue;
        }
        result.push_back(int64_t(t));
    }
    return result;
}

std::string ElectricalRouter::describe_blocker(const IntPoint& point, int64_t layer) const {
    const RoutingRule& r = rule(layer);
    const int64_t reach = r.width + 2 * r.spacing;
    const IntBox search{{point.x - reach, point.y - reach}, {point.x + reach, point.y + reach}};
    int64_t best = reach + 1;
    std::string text;
    const auto offer = [&](const IntBox& box, const char* prefix) {
        const int64_t d =
            std::max(chebyshev_gap(point.x, box.min.x, box.max.x), chebyshev_gap(point.y, box.min.y, box.max.y));
        if (d >= best) return;
        best = d;
        text = prefix + std::string(" at ") + routing_point_text(box.min) + " to " + routing_point_text(box.max);
    };
    mesh->visit_obstacles(std::size_t(layer), search, [&](uint32_t i) {
        offer(grow_box(mesh->obstacle_boxes[std::size_t(layer)][i], -r.spacing), "the obstacle");
        return false;
    });
    for (const NetMetal& piece : metal_pieces) {
        if (piece.layer != layer || int64_t(piece.group) == current_group || !boxes_overlap(piece.bounds, search))
            continue;
        const std::string prefix = "net " + std::to_string(piece.group) + "'s metal";
        offer(grow_box(piece.bounds, -r.spacing), prefix.c_str());
    }
    return text;
}

namespace {

// The tracks a net end may use: those through its point, or, with a conductor to join, those whose metal
// band meets the conductor.
std::vector<int64_t> end_tracks(const ElectricalRouter& router, const IntPoint& point, int64_t layer,
                                const std::vector<Polygon>& conductor) {
    if (conductor.empty()) return router.endpoint_tracks(point, layer);
    std::vector<int64_t> found;
    IntPoint join;
    for (std::size_t t = 0; t < router.tracks.size(); t++)
        if (router.tracks[t].layer == layer && router.track_usable(t) &&
            router.tracks[t].conductor_join_point(conductor, point, join, router.context()))
            found.push_back(int64_t(t));
    return found;
}

// The error of a net end that no track reaches, naming what blocks it when something does.
void report_unreachable_end(const ElectricalRouter& router, const ElectricalNet& net, bool start_side,
                            ErrorHandler& error) {
    const std::vector<Polygon>& conductor = start_side ? net.start_conductor : net.end_conductor;
    if (!conductor.empty()) {
        error.set_error("No track reaches the conductor this route was to join.");
        return;
    }
    const IntPoint& point = start_side ? net.start : net.end;
    const std::string blocker = router.describe_blocker(point, start_side ? net.start_layer : net.end_layer);
    error.set_error("Routing endpoint " + routing_point_text(point) + " cannot be reached: " +
                    (blocker.empty() ? std::string("no track runs through it.")
                                     : "no track leaves it clear of " + blocker + "."));
}

// One search of `route_net`: the net, the router's tracks and the scratch memory the search runs in. Its
// steps are members so that the hot ones (`push_state`, `expand`) share this state without copies.
struct NetSearch {
    const ElectricalRouter& router;
    const ElectricalNet& net;
    // Boxes of the end conductor's polygons (none without one): the estimate measures to them.
    const std::vector<IntBox>& end_boxes;
    SearchMemory& memory;

    IntPoint point_of(const SearchMemory::State& state) const {
        if (state.parent < 0) return net.start;
        const RoutingTrack& track = router.tracks[state.track];
        return centre_point(track.orientation, track.position, state.position);
    }
    void prepare_lines(const std::vector<int64_t>& ends);
    void push_state(std::size_t t, const IntPoint& x, int64_t g, int64_t parent);
    int64_t via_crowding(std::size_t type, const IntPoint& z) const;
    void push_goal(uint64_t index, std::size_t t, const IntPoint& point, int64_t g);
    void expand(uint64_t index, const SearchMemory::State& state);
    int64_t search(const std::vector<int64_t>& starts);
    ElectricalRoute trace(int64_t goal_state, std::vector<int64_t>& used_tracks) const;
};

// Usability and the congestion charge of entering a track do not change during one search: worked out
// for every track in one sweep (a search reaches most tracks, and a sweep over the track arrays costs far
// less than reaching them one by one).
void NetSearch::prepare_lines(const std::vector<int64_t>& ends) {
    const ElectricalRouter& r = router;
    for (std::size_t u = 0; u < r.tracks.size(); u++) {
        SearchMemory::Line& s = memory.lines[u];
        const RoutingTrack& track = r.tracks[u];
        s.position = track.position;
        s.last_cost = NO_COST;
        s.low = track.orientation == VERTICAL ? track.bounds.min.y : track.bounds.min.x;
        s.orientation = int8_t(track.orientation);
        s.goal = false;
        s.charge = UNUSABLE_TRACK;
        if (r.track_usable(u)) {
            int64_t others = 0;
            if (u < r.track_groups.size())
                for (int32_t group : r.track_groups[u])
                    if (int64_t(group) != r.current_group) others++;
            if (u < r.reached_groups.size())
                for (int32_t group : r.reached_groups[u])
                    if (int64_t(group) != r.current_group) others += REACHED_CHARGE / 4;
            const int64_t use = u < r.track_use.size() ? int64_t(r.track_use[u] + r.crossing_use[u]) : 0;
            const int64_t history =
                u < r.track_history.size() ? int64_t(r.track_history[u] + r.crossing_history[u]) : 0;
            s.charge = r.rule(track.layer).width * (use * r.penalty_factor + 2 * history + 4 * others);
        }
    }
    for (int64_t t : ends) memory.lines[std::size_t(t)].goal = true;
}

// A new state on track t at x, unless a live state of the track dominates it (reaches x at no more cost);
// live states it dominates leave.
inline void NetSearch::push_state(std::size_t t, const IntPoint& x, int64_t g, int64_t parent) {
    SearchMemory::StateList& states = memory.states;
    SearchMemory::Line& s = memory.lines[t];
    SearchMemory::LiveList& live = memory.slots[t].live;
    if (s.live_search != memory.search) {
        live.clear();
        s.live_search = memory.search;
    }
    const bool slanted = s.orientation >= RISING;
    const bool vertical = s.orientation == VERTICAL;
    const int64_t pos = vertical ? x.y : x.x;
    const int64_t across = vertical ? x.x : x.y;
    // The distance along the track from x to a live state: diagonal tracks measure x alone; states off
    // the centre line (start states) keep their point in the state list.
    const auto distance = [&](const SearchMemory::Entry& e) -> int64_t {
        if (slanted) return diagonal_distance(e.position - x.x);
        int64_t other = s.position;
        if (!e.centre) {
            const IntPoint p = point_of(states[e.state]);
            other = vertical ? p.x : p.y;
        }
        return std::llabs(e.position - pos) + std::llabs(other - across);
    };
    const auto first_at_or_beyond = [&] {
        std::size_t lo = 0, n = live.size();
        while (n > 0) {
            const std::size_t half = n >> 1;
            const bool below = live[lo + half].position < pos;
            lo = below ? lo + half + 1 : lo;
            n = below ? n - half - 1 : half;
        }
        return lo;
    };
    std::size_t first = first_at_or_beyond();
    // Upward from the first state at or beyond pos, then downward from there. States the new one
    // dominates are marked and leave in one compaction, also when the new state turns out to be
    // dominated itself.
    bool removed = false, dominated = false;
    const auto visit = [&](std::size_t k) {
        SearchMemory::Entry& e = live[k];
        const int64_t d = distance(e);
        if (g >= e.cost + d) {
            dominated = true;
            return false;
        }
        if (e.cost >= g + d) {
            e.cost = NO_COST;
            states[e.state].cost = NO_COST;
            removed = true;
            return true;
        }
        return !e.centre;
    };
    for (std::size_t k = first; k < live.size() && visit(k); k++) {
    }
    if (!dominated)
        for (std::size_t k = first; k-- > 0 && visit(k);) {
        }
    if (removed) {
        live.remove_dominated();
        if (!dominated) first = first_at_or_beyond();
    }
    if (dominated) return;
    if (states.size() >= std::size_t(INT32_MAX)) throw std::bad_alloc();
    const uint32_t state_index = uint32_t(states.size());
    states.push_back({pos, g, uint32_t(t), int32_t(parent)});
    // After the states at the same position.
    while (first < live.size() && live[first].position == pos) first++;
    const bool centre = line_position(s.orientation, x) == s.position;
    live.insert(first, {pos, g, state_index, centre});
    if (centre) s.last_position = pos, s.last_cost = g;
    // Measured from the state's point: a consistent estimate (no step lowers g + estimate), which the queue
    // relies on and which keeps the search from spreading along long tracks away from the end.
    memory.queue.push({g + estimate_distance({x, x}, net.end, end_boxes, router.diagonal), g, uint64_t(state_index)});
}

// A via whose footprint comes within the spacing of other groups' routes of this pass is charged per shape
// it meets, like a track that other groups' metal reaches.
int64_t NetSearch::via_crowding(std::size_t type, const IntPoint& z) const {
    const ViaSpec& v = router.vias[type];
    const std::vector<RoutingRule>& rules = router.mesh->rules;
    int64_t charge = 0;
    for (std::size_t l = 0; l < rules.size(); l++) {
        if (((v.metal_layers >> l) & 1u) == 0) continue;
        const int64_t s = rules[l].spacing;
        const IntBox box = grow_box(v.footprint(z), s);
        charge += rules[l].width * VIA_CROWDING_CHARGE *
                  router.routed_metal.count_others(int64_t(l), box, router.current_group);
    }
    return charge;
}

// Queues the end of the route through state `index` on goal track t, at the cost of the last stretch to
// the net's end (or to the end conductor).
void NetSearch::push_goal(uint64_t index, std::size_t t, const IntPoint& point, int64_t g) {
    const RoutingTrack& track = router.tracks[t];
    int64_t total;
    if (!net.end_conductor.empty()) {
        IntPoint join = point;
        track.conductor_join_point(net.end_conductor, point, join, router.context());
        total = g + std::llabs(point.y - join.y) + std::llabs(point.x - join.x);
    } else if (!track.diagonal()) {
        total = g + estimate_distance({point, point}, net.end, {}, router.diagonal) +
                (on_centre_line(track, net.end) ? 0 : 1);
    } else {
        total = g + diagonal_distance(point.x - net.end.x);
    }
    memory.queue.push({total, total, index | GOAL_BIT});
}

// The steps from a state to every partner track of its track, through their junctions.
inline void NetSearch::expand(uint64_t index, const SearchMemory::State& state) {
    const ElectricalRouter& r = router;
    const std::size_t t = state.track;
    const SearchMemory::Line& here = memory.lines[t];
    const IntPoint point = state.parent < 0 ? net.start : centre_point(here.orientation, here.position, state.position);
    const int64_t g = state.cost;
    if (here.goal) push_goal(index, t, point, g);
    const int64_t orientation = here.orientation, position = here.position;
    const bool slanted = orientation >= RISING;
    // A continuation starts where this track ends, or ends where it starts.
    const IntPoint track_start = r.tracks[t].start_point(), track_end = r.tracks[t].end_point();
    const int64_t end_along = orientation == VERTICAL ? track_end.y : track_end.x;
    const std::span<const uint32_t> partners = r.neighbours[t];
    const std::span<const int32_t> partner_vias = r.junction_vias[t];
    const int32_t* partner_groups = t < r.junction_groups.size() ? r.junction_groups[t].data() : nullptr;
    // The partners' lines are fetched a few partners ahead: they lie all over memory.
    constexpr std::size_t AHEAD = 4;
    for (std::size_t k = 0; k < std::min(AHEAD, partners.size()); k++)
        __builtin_prefetch(&memory.lines[partners[k]]);
    for (std::size_t k = 0; k < partners.size(); k++) {
        if (k + AHEAD < partners.size()) __builtin_prefetch(&memory.lines[partners[k + AHEAD]]);
        const std::size_t u = partners[k];
        const SearchMemory::Line& next = memory.lines[u];
        if (next.charge < 0) continue;
        if (partner_groups) {
            const int32_t jg = partner_groups[k];
            if (jg != FREE_JUNCTION && int64_t(jg) != r.current_group) continue;
        }
        IntPoint z;
        if (next.orientation != orientation) {
            const IntPoint x2 = line_intersection_x2(orientation, position, next.orientation, next.position);
            z = {x2.x / 2, x2.y / 2};
        } else {
            z = next.low == end_along ? track_end : track_start;
        }
        if (r.bend_window && next.orientation != orientation) {
            const int64_t c = axis_coordinate(z, r.bend_axis);
            if (c < r.bend_low || c > r.bend_high) continue;
        }
        const int64_t via = partner_vias[k];
        int64_t cost = g + (slanted ? diagonal_distance(z.x - point.x)
                                    : std::llabs(z.x - point.x) + std::llabs(z.y - point.y));
        if (next.orientation != orientation) cost += 1;
        if (via != NO_VIA) {
            cost += net.via_cost;
            if (!r.routed_metal.empty()) {
                const std::size_t j = r.neighbours.offsets[t] + k;
                if (memory.via_search[j] != memory.search) {
                    memory.via_search[j] = memory.search;
                    memory.via_charge[j] = via_crowding(std::size_t(via), z);
                }
                cost += memory.via_charge[j];
            }
        }
        cost += next.charge;
        if (next.last_cost >= 0) {
            const int64_t along = next.orientation == VERTICAL ? z.y : z.x;
            const int64_t d = next.orientation >= RISING ? diagonal_distance(along - next.last_position)
                                                         : std::llabs(along - next.last_position);
            if (cost >= next.last_cost + d) continue;
        }
        push_state(u, z, cost, int64_t(index));
    }
}

// Runs the search from the start tracks; the state the cheapest route ends in, or -1 when none is found.
int64_t NetSearch::search(const std::vector<int64_t>& starts) {
    for (int64_t t : starts) {
        if (memory.lines[std::size_t(t)].charge < 0) continue;
        const int64_t cost =
            net.start_conductor.empty() && !on_centre_line(router.tracks[std::size_t(t)], net.start) ? 1 : 0;
        push_state(std::size_t(t), net.start, cost, NO_PARENT);
    }
    // A plain entry's g is its state's cost, NO_COST once a cheaper state dominated the state (the entry is then
    // stale); a goal entry's g is its f.
    const SearchMemory::StateList& states = memory.states;
    const auto entry_cost = [&](uint64_t index, int64_t f) {
        return (index & GOAL_BIT) != 0 ? f : states[std::size_t(index)].cost;
    };
    SearchMemory::QueueEntry entry{};
    while (memory.queue.pop(entry, entry_cost)) {
        if (entry.index & GOAL_BIT) return int64_t(entry.index & ~GOAL_BIT);
        const SearchMemory::State state = states[std::size_t(entry.index)];
        if (entry.g != state.cost) continue;
        expand(entry.index, state);
    }
    return -1;
}

// The route through the chain of states that ends in `goal_state`, from the net's start (or its start
// conductor) to its end; the tracks of the chain go to `used_tracks`.
ElectricalRoute NetSearch::trace(int64_t goal_state, std::vector<int64_t>& used_tracks) const {
    const SearchMemory::StateList& states = memory.states;
    const std::vector<RoutingTrack>& tracks = router.tracks;
    const GeometryContext& ctx = router.context();
    std::vector<int64_t> chain;
    for (int64_t s = goal_state; s >= 0; s = states[std::size_t(s)].parent) chain.push_back(s);
    std::reverse(chain.begin(), chain.end());
    for (int64_t s : chain) used_tracks.push_back(states[std::size_t(s)].track);

    ElectricalRoute route;
    IntPoint h = net.start;
    const RoutingTrack& first_track = tracks[std::size_t(states[std::size_t(chain[0])].track)];
    if (!net.start_conductor.empty()) {
        IntPoint join;
        if (first_track.conductor_join_point(net.start_conductor, net.start, join, ctx)) h = join;
    }
    route.runs.push_back({h});
    route.run_layers.push_back(net.start_layer);
    for (std::size_t j = 0; j < chain.size(); j++) {
        const SearchMemory::State& state = states[std::size_t(chain[j])];
        const RoutingTrack& track = tracks[std::size_t(state.track)];
        if (j == 0) {
            if (!track.diagonal()) {
                if (track.orientation == HORIZONTAL)
                    h.y = track.position;
                else
                    h.x = track.position;
            }
        } else {
            const RoutingTrack& previous = tracks[std::size_t(states[std::size_t(chain[j - 1])].track)];
            if (!(previous.orientation == track.orientation && previous.layer == track.layer)) h = point_of(state);
        }
        if (route.runs.back().back() != h) route.runs.back().push_back(h);
        // The via of the junction the state was reached through (two tracks meet at one junction at most).
        int64_t via = NO_VIA;
        if (j > 0) {
            const std::size_t from = states[std::size_t(chain[j - 1])].track;
            const std::span<const uint32_t> partners = router.neighbours[from];
            for (std::size_t k = 0; k < partners.size(); k++)
                if (partners[k] == state.track) {
                    via = router.junction_vias[from][k];
                    break;
                }
        }
        if (via != NO_VIA) {
            route.vias.push_back({h, via});
            route.runs.push_back({h});
            route.run_layers.push_back(track.layer);
        }
    }
    const RoutingTrack& last_track = tracks[std::size_t(states[std::size_t(chain.back())].track)];
    auto& run = route.runs.back();
    if (net.end_conductor.empty()) {
        if (!last_track.diagonal()) {
            if (h.x != net.end.x && h.y != net.end.y) {
                if (last_track.orientation == HORIZONTAL)
                    h.x = net.end.x;
                else
                    h.y = net.end.y;
                run.push_back(h);
            }
        }
        if (net.end != h) run.push_back(net.end);
    } else {
        IntPoint join;
        if (last_track.conductor_join_point(net.end_conductor, h, join, ctx)) run.push_back(join);
    }
    for (auto& points : route.runs) {
        simplify_points(points);
        points.erase(std::unique(points.begin(), points.end()), points.end());
    }
    return route;
}

}  // namespace

ElectricalRoute ElectricalRouter::route_net(const ElectricalNet& net, std::vector<int64_t>& used_tracks,
                                            ErrorHandler& error) {
    used_tracks.clear();
    const int64_t layers = int64_t(mesh->rules.size());
    if (net.start_layer < 0 || net.start_layer >= layers || net.end_layer < 0 || net.end_layer >= layers) {
        error.set_error("Routing layer index is out of range.");
        return {};
    }
    std::vector<IntBox> end_boxes;
    for (const Polygon& polygon : net.end_conductor) end_boxes.push_back(polygon.box());
    const std::vector<int64_t> starts = end_tracks(*this, net.start, net.start_layer, net.start_conductor);
    const std::vector<int64_t> ends =
        starts.empty() ? std::vector<int64_t>{} : end_tracks(*this, net.end, net.end_layer, net.end_conductor);
    if (starts.empty() || ends.empty()) {
        report_unreachable_end(*this, net, starts.empty(), error);
        return {};
    }

    if (!search_memory) search_memory = std::make_shared<SearchMemory>();
    search_memory->begin(tracks.size(), neighbours.values.size());
    NetSearch search{*this, net, end_boxes, *search_memory};
    search.prepare_lines(ends);
    const int64_t goal_state = search.search(starts);
    if (goal_state < 0) {
        error.set_error("No electrical route found between the given endpoints.");
        return {};
    }
    return search.trace(goal_state, used_tracks);
}

}  // namespace lumo
