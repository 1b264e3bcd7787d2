// The proof that a search cannot succeed: the states from which some sequence of moves reaches the goal
// state, collected backwards from the goal with the search's own move generators. Moves are the search's
// moves without the path overlap test and without the limits that depend on the path (the crossing count,
// the straight run before a crossing), so every move the search can take is among them: when the start is
// not among the collected states, the search fails whatever it does.

#include <optional>
#include <vector>

#include "routing/optical/optical_router.h"
#include "routing/optical/search_state.h"

namespace lumo {

namespace {

// S-bend offsets tried per state at most; wider reaches leave the question undecided.
constexpr int64_t S_BEND_OFFSETS = 128;

bool packable(int64_t x, int64_t y) { return state_packable(x) && state_packable(y); }

}  // namespace

bool OpticalRouter::goal_unreachable(const Cell& goal, int32_t goal_direction, const CellBox& bounds, bool strict,
                                     int64_t max_crossings, const SearchContext& search, std::size_t budget,
                                     NetSet& sealing, bool* out_of_budget, ReachProgress* progress) {
    if (out_of_budget) *out_of_budget = false;
    SearchContext probe = search;
    probe.without_path = true;
    std::optional<ReachProgress> fresh;
    if (!progress) progress = &fresh.emplace(std::min<std::size_t>(budget, 1024) + 1);
    StateKeySet& reaching = progress->reaching;
    std::vector<StateKey>& pending = progress->pending;
    if (!progress->started) {
        reaching.insert(search.goal_key);
        pending.push_back(search.goal_key);
        progress->started = true;
    }
    CandidateBuffer buffer;
    const int64_t g = grid_size;
    const int64_t s_bend_offsets = bend_radius > 0 ? (2 * bend_radius - 1) / g : 0;  // k g < 2 radius
    bool undecided = false;
    // The share ran out while a target's sources were tried: the target goes back on the stack, so that a
    // resumed probe tries its remaining sources next, as a probe started afresh with a larger share would.
    bool ran_out = false;

    // Whether the move made by `generate` from (s, direction) ends in `target`; such states join the set.
    const auto try_source = [&](int64_t sx, int64_t sy, int32_t direction, StateKey target, const auto& generate) {
        if (undecided || !packable(sx, sy)) return;
        const Cell s{int32_t(sx), int32_t(sy)};
        if (s.x < bounds.min.x || s.x > bounds.max.x || s.y < bounds.min.y || s.y > bounds.max.y) return;
        const StateKey key = state_key(s, direction / 45);
        if (reaching.contains(key)) return;
        probe.expanded_key = key;
        buffer.count = 0;
        generate(s);
        bool reaches = false;
        for (std::size_t i = 0; i < buffer.count; i++) reaches = reaches || (buffer.moves[i].footprint && buffer.moves[i].key == target);
        if (!reaches) return;
        if (key == search.start_key || reaching.size() >= budget) {
            ran_out = key != search.start_key;
            if (out_of_budget) *out_of_budget = ran_out;
            undecided = true;
            return;
        }
        reaching.insert(key);
        pending.push_back(key);
    };

    // The states from which a move reaches `target` join the set.
    const auto expand_target = [&](StateKey target) {
        const Cell t = state_cell(target);
        const int32_t d = state_angle(target);
        const auto from = [&](const Cell& step) { return std::pair<int64_t, int64_t>{int64_t(t.x) - step.x, int64_t(t.y) - step.y}; };

        {
            const auto [sx, sy] = from(clearance_footprints[direction_index(d)].origin);
            try_source(sx, sy, d, target, [&](const Cell& s) { expand_straight(buffer, s, d, bounds, strict, sealing, probe); });
        }
        for (const int32_t turn : {90, -90, 45, -45}) {
            const bool is_90 = turn == 90 || turn == -90;
            if (!is_90 && !has_bend45) continue;
            const int32_t e = ((d - turn) % 360 + 360) % 360;
            if (is_90 && !is_axis(e)) continue;
            const ComponentStamp<2>& stamp = is_90 ? bend90_stamp : bend45_stamp;
            const auto [sx, sy] = from(stamp.clearances[turn_index(e, turn > 0)].origin);
            try_source(sx, sy, e, target,
                       [&](const Cell& s) { expand_bend(buffer, s, e, turn, bounds, strict, sealing, probe); });
        }
        if (max_crossings != 0 && is_axis(d)) {
            const auto [sx, sy] = from(crossing_passages[axis_index(d)].passage);
            try_source(sx, sy, d, target, [&](const Cell& s) { expand_crossing(buffer, s, d, bounds, strict, sealing, probe); });
        }
        if (allow_s_bends && s_bend_factory && is_axis(d) && d == goal_direction) {
            // S-bends end short of the goal, less than two radii beside its line.
            const Cell rest = rotate_into_frame(d, goal - t);
            const double reach = std::floor((4.0 * double(bend_radius) + double(g / 2)) / double(g));
            if (rest.x < 0 || double(rest.x) > reach || std::abs(int64_t(rest.y)) >= s_bend_offsets) return;
            if (s_bend_offsets > S_BEND_OFFSETS) {
                undecided = true;
                return;
            }
            for (int64_t k = 1; k <= s_bend_offsets && !undecided; k++) {
                const ComponentStamp<2>* stamp = s_bend_stamp(k * g);
                if (!stamp) continue;
                for (const int sense : {0, 1}) {
                    const auto [sx, sy] = from(stamp->clearances[turn_index(d, sense == 1)].origin);
                    try_source(sx, sy, d, target, [&](const Cell& s) {
                        expand_s_bend(buffer, s, d, goal, goal_direction, bounds, strict, sealing, probe);
                    });
                }
            }
        }
    };
    while (!pending.empty() && !undecided) {
        const StateKey target = pending.back();
        pending.pop_back();
        expand_target(target);
        if (ran_out) pending.push_back(target);
    }
    return !undecided;
}

}  // namespace lumo
