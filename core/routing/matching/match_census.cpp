#include "routing/matching/match_census.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <charconv>
#include <cstdio>

namespace lumo {

namespace {

// The least added length of a net for its added bends a >= 0, as min_added_length computes it: 0 for none,
// a / 4 trombones for a multiple of 4, a staircase for 6; refused when no insert carries a bends or the
// insert's length is negative.
struct LeastAdded {
    double per_four = 0.0;
    double for_six = 0.0;
    bool fours_refused = false;
    bool six_refused = false;

    // Without branches: the value is meaningless for a refused count.
    double operator()(int64_t added, bool& refused, bool& receives) const {
        const bool four = (added & 3) == 0;
        const bool six = added == 6;
        refused |= (added > std::numeric_limits<int32_t>::max()) | (!four & !six) |
                   (four & (added != 0) & fours_refused) | (six & six_refused);
        receives |= added != 0;
        return added == 0 ? 0.0 : six ? for_six : double(added >> 2) * per_four;
    }
};

struct RungScan {
    bool refused = false;  // some net's missing bends are carried by no insert
    bool receives = false;  // some net misses bends
    // The largest length plus least added length, as the loop "t = reach(0); t = reach(i) if reach(i) > t"
    // finds it (NaN at 0 stays, later NaNs are passed over, the first of equal values is kept).
    double target = 0.0;
};

// One rung k over all nets, in blocks (a block with a refused net ends the scan) and in four independent
// runs of the largest reach.
RungScan scan_rung(std::span<const double> lengths, std::span<const int32_t> bends, int64_t k,
                   const LeastAdded& least) {
    const std::size_t n = lengths.size();
    RungScan scan;
    auto reach = [&](std::size_t i) { return lengths[i] + least(k - bends[i], scan.refused, scan.receives); };
    const double first = reach(0);
    double runs[4] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    constexpr std::size_t BLOCK = 64;
    for (std::size_t start = 1; start < n && !scan.refused; start += BLOCK) {
        const std::size_t stop = std::min(n, start + BLOCK);
        std::size_t i = start;
        for (; i + 4 <= stop; i += 4)
            for (std::size_t r = 0; r < 4; r++) {
                const double v = reach(i + r);
                runs[r] = v > runs[r] ? v : runs[r];
            }
        for (; i < stop; i++) {
            const double v = reach(i);
            runs[0] = v > runs[0] ? v : runs[0];
        }
    }
    if (scan.refused || std::isnan(first)) {
        scan.target = first;
        return scan;
    }
    double largest = first;
    for (const double run : runs) largest = run > largest ? run : largest;
    if (largest == 0) {
        // Zeros of both signs compare equal: the first one met decides.
        bool unused = false;
        largest = first;
        for (std::size_t j = 1; j < n; j++) {
            const double v = lengths[j] + least(k - bends[j], unused, unused);
            if (v > largest) largest = v;
        }
    }
    scan.target = largest;
    return scan;
}

// Bend counts no further than this below the largest are tallied per count, so that each rung of the
// ladder is decided from the tallies instead of another pass over the nets.
constexpr int64_t TALLIED_SPAN = 126;
constexpr std::size_t TALLIES = TALLIED_SPAN / 2 + 1;
static_assert(TALLIES <= 64, "one bit per tally");

// The nets with bend count B - 2 d (B the largest): whether there are any (bit d of present) and their
// longest length (NaN passed over); for the nets at B also their shortest length and whether one is NaN.
struct Tallies {
    double most[TALLIES];
    uint64_t present = 0;
    double fewest = HUGE_VAL;
    bool unknown = false;
};

// Tallies of nets whose counts lie within TALLIED_SPAN of `highest`, at d = (highest - b) / 2; in several
// interleaved sets for large groups, so that nets of one count do not wait on each other.
void tally(std::span<const double> lengths, std::span<const int32_t> bends, int32_t highest, std::size_t count,
           Tallies& out) {
    constexpr std::size_t LANES = 8;
    const std::size_t n = lengths.size();
    const double* length = lengths.data();
    const int32_t* bend = bends.data();
    double most[LANES][TALLIES];
    const std::size_t lanes = n >= 128 ? LANES : 1;
    for (std::size_t lane = 0; lane < lanes; lane++) std::fill_n(most[lane], count, -HUGE_VAL);
    uint64_t present = 0;
    double fewest = HUGE_VAL;
    bool unknown = false;
    auto add = [&](std::size_t lane, std::size_t i) {
        const std::size_t d = static_cast<std::size_t>((int64_t(highest) - bend[i]) >> 1);
        const double v = length[i];
        double& m = most[lane][d];
        m = v > m ? v : m;
        present |= uint64_t(1) << d;
        const bool top = d == 0;
        fewest = (top & (v < fewest)) ? v : fewest;
        unknown |= top & (v != v);
    };
    std::size_t i = 0;
    if (lanes == LANES)
        for (; i + LANES <= n; i += LANES)
            for (std::size_t lane = 0; lane < LANES; lane++) add(lane, i + lane);
    for (; i < n; i++) add(0, i);
    for (std::size_t d = 0; d < count; d++) {
        double m = most[0][d];
        for (std::size_t lane = 1; lane < lanes; lane++) m = most[lane][d] > m ? most[lane][d] : m;
        out.most[d] = m;
    }
    out.present = present;
    out.fewest = fewest;
    out.unknown = unknown;
}

// The scan of rung k from the tallies. The largest reach of a count is its longest net's reach (rounding is
// monotonic); a target of zero, whose sign depends on which net comes first, is left to the full scan.
RungScan tallied_rung(std::span<const double> lengths, std::span<const int32_t> bends, int64_t k, int32_t highest,
                      const Tallies& tallies, std::size_t count, const LeastAdded& least) {
    RungScan scan;
    const int64_t rise = k - highest;
    for (std::size_t d = 0; d < count; d++)
        if (tallies.present >> d & 1) least(rise + 2 * int64_t(d), scan.refused, scan.receives);
    if (scan.refused) return scan;
    bool unused = false;
    const double first = lengths[0] + least(k - bends[0], unused, unused);
    if (std::isnan(first)) {
        scan.target = first;
        return scan;
    }
    double largest = first;
    for (std::size_t d = 0; d < count; d++)
        if (tallies.present >> d & 1) {
            const double v = tallies.most[d] + least(rise + 2 * int64_t(d), unused, unused);
            largest = v > largest ? v : largest;
        }
    if (largest == 0) return scan_rung(lengths, bends, k, least);
    scan.target = largest;
    return scan;
}

}  // namespace

BendCensus bend_count(std::span<const double> lengths, std::span<const int32_t> bends, const BendGeometry& geometry,
                      double tolerance) {
    BendCensus census;
    const std::size_t n = std::min(lengths.size(), bends.size());
    if (n == 0) {
        census.notes = "bend_count: empty group";
        return census;
    }
    int32_t highest = bends[0], lowest = bends[0];
    int32_t mixed = 0;
    for (std::size_t i = 0; i < n; i++) {
        mixed |= (bends[i] ^ bends[0]) & 1;
        highest = bends[i] > highest ? bends[i] : highest;
        lowest = bends[i] < lowest ? bends[i] : lowest;
    }
    if (mixed) {
        census.notes = "bend_count: mixed 90-parity group needs 45-degree movers (S-jog/wedge/corner-cut)";
        return census;
    }
    lengths = lengths.first(n);
    bends = bends.first(n);
    const LeastInsertLengths insert = least_insert_lengths(geometry);
    const double per_four = insert.per_trombone;
    const double for_six = insert.staircase;
    const LeastAdded least{per_four, for_six, per_four < 0, for_six < 0};
    const bool tallied = int64_t(highest) - lowest <= TALLIED_SPAN;
    const std::size_t count = tallied ? static_cast<std::size_t>((int64_t(highest) - lowest) / 2 + 1) : 0;
    Tallies tallies;
    bool first_rung_fails = false;
    if (tallied) {
        tally(lengths, bends, highest, count, tallies);
        // The nets at the largest count receive nothing on the first rung: all within the tolerance of T.
        first_rung_fails = tallies.unknown;
    } else {
        // On the first rung the nets with the most bends receive none and must all lie within the tolerance
        // of a target at least as long as the longest of them: lengths spread wider (or NaN) rule it out.
        double shortest = HUGE_VAL, longest = -HUGE_VAL;
        bool unknown = false;
        for (std::size_t i = 0; i < n; i++)
            if (bends[i] == highest) {
                unknown |= std::isnan(lengths[i]);
                shortest = std::min(shortest, lengths[i]);
                longest = std::max(longest, lengths[i]);
            }
        first_rung_fails = unknown || longest - shortest > tolerance;
    }
    for (int64_t rung = 0; rung <= 6; rung++) {
        // Counted in 64 bits: a rung beyond the 32-bit range is not representable.
        const int64_t k = int64_t(highest) + 2 * rung;
        if (k > std::numeric_limits<int32_t>::max()) break;
        if (rung == 0 && first_rung_fails) continue;
        const RungScan scan = tallied ? tallied_rung(lengths, bends, k, highest, tallies, count, least)
                                      : scan_rung(lengths, bends, k, least);
        if (scan.refused) continue;
        const bool receives = scan.receives;
        double target = scan.target;
        if (receives) target += 0.05;
        bool within = true;
        // Only the nets at the rung's own count receive nothing; |T - length| is largest at the shortest or
        // the longest of them (rounding is monotonic).
        if (k == highest && tallied)
            within = std::fabs(target - tallies.fewest) <= tolerance &&
                     std::fabs(target - tallies.most[0]) <= tolerance;
        else if (k == highest)
            for (std::size_t i = 0; i < n && within; i++)
                if (bends[i] == k && !(std::fabs(target - lengths[i]) <= tolerance)) within = false;
        if (!within) continue;
        census.ok = true;
        census.bend_count = static_cast<int32_t>(k);
        census.target = target;
        census.added_bends.resize(n);
        for (std::size_t i = 0; i < n; i++) census.added_bends[i] = static_cast<int32_t>(k - bends[i]);
        // As a stream in the classic locale writes them: the count, and the target with 6 significant digits.
        char text[96];
        char* end = text + std::snprintf(text, 32, "bend_count K=%lld T=", static_cast<long long>(k));
        end = std::to_chars(end, text + sizeof(text), target, std::chars_format::general, 6).ptr;
        census.notes.assign(text, end);
        return census;
    }
    census.notes = "bend_count: no representable K ladder rung";
    return census;
}

BendCensus bend_count(const std::vector<CensusEntry>& entries, const BendGeometry& geometry, double tolerance) {
    std::vector<double> lengths(entries.size());
    std::vector<int32_t> bends(entries.size());
    for (std::size_t i = 0; i < entries.size(); i++) {
        lengths[i] = entries[i].length;
        bends[i] = entries[i].bends;
    }
    return bend_count(lengths, bends, geometry, tolerance);
}

}  // namespace lumo
