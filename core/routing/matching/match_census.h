#pragma once

// The bend census of a group under the bend contract `equal`: the smallest common bend count every net can
// reach with inserts of 4 (trombone) or 6 (staircase) bends, and the common target length that makes every
// insert buildable.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/units.h"
#include "routing/matching/match_inserts.h"

namespace lumo {

// One net of a group: its measured length (objective units), its 90-degree bend count and its end points
// (database units; not used by the census).
struct CensusEntry {
    double length = 0.0;
    int32_t bends = 0;
    IntPoint start{};
    IntPoint end{};
};

struct BendCensus {
    bool ok = false;
    // "bend_count K=<K> T=<T>" when ok, else the reason ("bend_count: ...").
    std::string notes;
    int32_t bend_count = 0;
    double target = 0.0;
    // Bends each net receives, in entry order.
    std::vector<int32_t> added_bends;
};

// Climbs the ladder K = B, B + 2, ... B + 12 (B the largest bend count) and returns the first rung where
// every net's missing bends are representable by inserts and every net that receives none is within
// `tolerance` of the common target.
BendCensus bend_count(const std::vector<CensusEntry>& entries, const BendGeometry& geometry, double tolerance);
// The same census from each net's length and bend count (equal sizes).
BendCensus bend_count(std::span<const double> lengths, std::span<const int32_t> bends, const BendGeometry& geometry,
                      double tolerance);

}  // namespace lumo
