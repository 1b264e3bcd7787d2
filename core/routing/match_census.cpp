/*
 * Finds the lowest bend count that all nets of a group can be brought to, and the common length
 * this implies. It climbs from the highest count present in steps of two, prices the bends each
 * net would have to gain, and takes the longest result as the target. The first count that works
 * is returned with the bends to add per net; otherwise notes tells why there is none.
 */
#include "routing/match_census.h"

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

namespace lumo {

BendCensus bend_count(const std::vector<CensusEntry>& entries, const BendGeometry& geometry, double tolerance) {
    BendCensus census;
    if (entries.empty()) {
        census.notes = "bend_count: empty group";
        return census;
    }
    int64_t highest = entries[0].bends;
    for (const CensusEntry& entry : entries) {
        // Rungs differ by two, so nets of unlike parity could never meet on one.
        if ((entry.bends & 1) != (entries[0].bends & 1)) {
            census.notes = "bend_count: mixed 90-parity group needs 45-degree movers (S-jog/wedge/corner-cut)";
            return census;
        }
        if (entry.bends > highest) highest = entry.bends;
    }
    const std::size_t n = entries.size();
    // The least added length of a net for its added bends, as min_added_length computes it.
    const double e = geometry.excess();
    const double h = geometry.depth_index();
    const double r = geometry.bend_radius;
    const double per_four = 4 * e + 4 * r * h;
    const double for_six = 6 * e + 8 * r * h;
    for (int64_t rung = 0; rung <= 6; rung++) {
        // Counted in 64 bits: a rung beyond the 32-bit range is not representable.
        const int64_t k = highest + 2 * rung;
        if (k > std::numeric_limits<int32_t>::max()) break;
        bool representable = true;
        bool receives = false;
        double target = 0.0;
        for (std::size_t i = 0; i < n; i++) {
            const int64_t added = k - entries[i].bends;
            double least = 0.0;
            if (added != 0) {
                if (added > std::numeric_limits<int32_t>::max()) {
                    representable = false;
                    break;
                }
                // Only multiples of four and exactly six can be added. Nets with 4 and 6 bends
                // fail at 6 (adding 2 and 0) and at 8 (4 and 2), and meet at 10 (6 and 4).
                if (added % 4 == 0) least = double(added / 4) * per_four;
                else if (added == 6) least = for_six;
                else least = -1;
                if (least < 0) {
                    representable = false;
                    break;
                }
                receives = true;
            }
            const double reach = entries[i].length + least;
            if (i == 0 || reach > target) target = reach;
        }
        if (!representable) continue;
        if (receives) target += 0.05;
        bool within = true;
        // Only the nets at the rung's own count receive nothing.
        if (k == highest)
            for (std::size_t i = 0; i < n && within; i++)
                if (entries[i].bends == k && !(std::fabs(target - entries[i].length) <= tolerance)) within = false;
        if (!within) continue;
        census.ok = true;
        census.bend_count = static_cast<int32_t>(k);
        census.target = target;
        census.added_bends.resize(n);
        for (std::size_t i = 0; i < n; i++) census.added_bends[i] = static_cast<int32_t>(k - entries[i].bends);
        std::ostringstream notes;
        // Keeps the number format in the notes independent of the global locale.
        notes.imbue(std::locale::classic());
        notes << "bend_count K=" << k << " T=" << target;
        census.notes = notes.str();
        return census;
    }
    census.notes = "bend_count: no representable K ladder rung";
    return census;
}

}  // namespace lumo
