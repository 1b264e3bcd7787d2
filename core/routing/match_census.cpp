#include "routing/match_census.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

namespace lumo {

namespace {

// The largest of reach(0) .. reach(n - 1) as the loop "t = reach(0); t = reach(i) if reach(i) > t" finds it
// (NaN at 0 stays, later NaNs are passed over, the first of equal values is kept), in four independent runs.
template <class Reach>
double largest_reach(std::size_t n, const Reach& reach) {
    const double first = reach(0);
    if (std::isnan(first)) return first;
    double runs[4] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    std::size_t i = 1;
    for (; i + 4 <= n; i += 4)
        for (std::size_t r = 0; r < 4; r++) {
            const double v = reach(i + r);
            runs[r] = v > runs[r] ? v : runs[r];
        }
    for (; i < n; i++) {
        const double v = reach(i);
        runs[0] = v > runs[0] ? v : runs[0];
    }
    double largest = first;
    for (const double run : runs) largest = run > largest ? run : largest;
    if (largest != 0) return largest;
    // Zeros of both signs compare equal: the first one met decides.
    largest = first;
    for (std::size_t j = 1; j < n; j++) {
        const double v = reach(j);
        if (v > largest) largest = v;
    }
    return largest;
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
    int32_t highest = bends[0];
    int32_t mixed = 0;
    for (std::size_t i = 0; i < n; i++) {
        mixed |= (bends[i] ^ bends[0]) & 1;
        highest = bends[i] > highest ? bends[i] : highest;
    }
    if (mixed) {
        census.notes = "bend_count: mixed 90-parity group needs 45-degree movers (S-jog/wedge/corner-cut)";
        return census;
    }
    // The least added length of a net for its added bends a, as min_added_length computes it: 0 for none,
    // a / 4 trombones for a multiple of 4, a staircase for 6, no insert (refused) otherwise or when negative.
    const double e = geometry.excess();
    const double h = geometry.depth_index();
    const double r = geometry.bend_radius;
    const double per_four = 4 * e + 4 * r * h;
    const double for_six = 6 * e + 8 * r * h;
    const bool fours_refused = per_four < 0;
    const bool six_refused = for_six < 0;
    for (int64_t rung = 0; rung <= 6; rung++) {
        // Counted in 64 bits: a rung beyond the 32-bit range is not representable.
        const int64_t k = int64_t(highest) + 2 * rung;
        if (k > std::numeric_limits<int32_t>::max()) break;
        bool refused = false;
        bool receives = false;
        for (std::size_t i = 0; i < n; i++) {
            const int64_t added = k - bends[i];
            const bool four = (added & 3) == 0;
            const bool six = added == 6;
            refused |= (added > std::numeric_limits<int32_t>::max()) | (!four & !six) |
                       (four & (added != 0) & fours_refused) | (six & six_refused);
            receives |= added != 0;
        }
        if (refused) continue;
        double target = largest_reach(n, [&](std::size_t i) {
            const int64_t added = k - bends[i];
            const double least = added == 0 ? 0.0 : added == 6 ? for_six : double(added >> 2) * per_four;
            return lengths[i] + least;
        });
        if (receives) target += 0.05;
        bool within = true;
        // Only the nets at the rung's own count receive nothing.
        if (k == highest)
            for (std::size_t i = 0; i < n && within; i++)
                if (bends[i] == k && !(std::fabs(target - lengths[i]) <= tolerance)) within = false;
        if (!within) continue;
        census.ok = true;
        census.bend_count = static_cast<int32_t>(k);
        census.target = target;
        census.added_bends.resize(n);
        for (std::size_t i = 0; i < n; i++) census.added_bends[i] = static_cast<int32_t>(k - bends[i]);
        std::ostringstream notes;
        notes.imbue(std::locale::classic());
        notes << "bend_count K=" << k << " T=" << target;
        census.notes = notes.str();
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
