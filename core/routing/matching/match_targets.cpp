/*
 * Converts the total length each net must reach into the length its own route must end with, by
 * subtracting the net's upstream credit. Offsets are checked and loaded first because the
 * longest-net case already needs them.
 */
#include "routing/matching/match_targets.h"

namespace lumo {

std::vector<double> resolve_targets(const std::vector<double>& lengths, const std::vector<double>& targets,
                                    const std::vector<double>& offsets, ErrorHandler& error) {
    const std::size_t n = lengths.size();
    std::vector<double> credit(n, 0.0);
    if (!offsets.empty()) {
        if (offsets.size() != n) {
            error.set_error("Matching offsets must have one value per net.");
            return {};
        }
        credit = offsets;
    }
    std::vector<double> result(n);
    if (targets.empty()) {
        double longest = 0.0;
        // The first net sets the maximum outright, so negative sums do not lose to the initial 0.
        for (std::size_t i = 0; i < n; i++)
            if (i == 0 || lengths[i] + credit[i] > longest) longest = lengths[i] + credit[i];
        // Lengths 10 and 12 with credits 5 and 0 make longest 15, so the results are 10 and 15.
        for (std::size_t i = 0; i < n; i++) result[i] = longest - credit[i];
    } else if (targets.size() == 1) {
        for (std::size_t i = 0; i < n; i++) result[i] = targets[0] - credit[i];
    } else if (targets.size() == n) {
        for (std::size_t i = 0; i < n; i++) result[i] = targets[i] - credit[i];
    } else {
        error.set_error("Matching targets must be a single value or one value per net.");
        return {};
    }
    return result;
}

}  // namespace lumo
