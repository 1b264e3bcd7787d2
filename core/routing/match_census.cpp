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
        if ((entry.bends & 1) != (entries[0].bends & 1)) {
            census.notes = "bend_count: mixed 90-parity group needs 45-degree movers (S-jog/wedge/corner-cut)";
            return census;
        }
        if (entry.bends > highest) highest = entry.bends;
    }
    const std::size_t n = entries.size();
    std::vector<int64_t> added(n);
    std::vector<double> least(n);
    for (int64_t rung = 0; rung <= 6; rung++) {
        // Counted in 64 bits: a rung beyond the 32-bit range is not representable.
        const int64_t k = highest + 2 * rung;
        if (k > std::numeric_limits<int32_t>::max()) break;
        bool representable = true;
        bool receives = false;
        for (std::size_t i = 0; i < n && representable; i++) {
            added[i] = k - entries[i].bends;
            if (added[i] > std::numeric_limits<int32_t>::max()) {
                representable = false;
                break;
            }
            least[i] = min_added_length(static_cast<uint32_t>(added[i]), geometry);
            if (least[i] < 0) representable = false;
            if (added[i] != 0) receives = true;
        }
        if (!representable) continue;
        double target = entries[0].length + least[0];
        for (std::size_t i = 1; i < n; i++)
            if (entries[i].length + least[i] > target) target = entries[i].length + least[i];
        if (receives) target += 0.05;
        bool within = true;
        for (std::size_t i = 0; i < n && within; i++)
            if (added[i] == 0 && !(std::fabs(target - entries[i].length) <= tolerance)) within = false;
        if (!within) continue;
        census.ok = true;
        census.bend_count = static_cast<int32_t>(k);
        census.target = target;
        census.added_bends.assign(added.begin(), added.end());
        std::ostringstream notes;
        notes.imbue(std::locale::classic());
        notes << "bend_count K=" << k << " T=" << target;
        census.notes = notes.str();
        return census;
    }
    census.notes = "bend_count: no representable K ladder rung";
    return census;
}

}  // namespace lumo
