#pragma once

// Target lengths of the nets of a matching group from its targets and offsets.

#include <vector>

#include "base/error_handler.h"

namespace lumo {

// One target per net (the length its route must end with), in group order, from the measured lengths and
// the group's targets (none: every net reaches the longest offset plus length; one value: shared; one
// per net) and offsets (none, or one upstream credit per net). Malformed offsets or targets are reported as
// errors ("Matching offsets must have one value per net.", "Matching targets must be a single value or one
// value per net.", offsets examined first) and give an empty vector.
std::vector<double> resolve_targets(const std::vector<double>& lengths, const std::vector<double>& targets,
                                    const std::vector<double>& offsets, ErrorHandler& error);

}  // namespace lumo
