/*
 * Turns the enumerators of a routing result into fixed texts, gives the optional port slot its
 * assignments by destroying and rebuilding the held port, and sums the per-kind move counters.
 */
#include "routing/optical/router_results.h"

#include <numeric>

namespace lumo {

const char* path_event_part_name(PathEventKind kind) {
    switch (kind) {
        case PathEventKind::bend90: return "90° bend";
        case PathEventKind::bend45: return "45° bend";
        case PathEventKind::crossing: return "Crossing";
        case PathEventKind::s_bend: return "S bend";
        // Sections land here, as would a value outside the enumeration.
        default: return "Route section";
    }
}

const char* failure_rule_name(FailureRule rule) {
    switch (rule) {
        case FailureRule::none: return "";
        case FailureRule::port_congestion: return "port_congestion";
        case FailureRule::iteration_limit: return "iteration_limit";
        case FailureRule::access_regions: return "access_regions";
        case FailureRule::first_come: return "first_come";
        case FailureRule::crossing_limit: return "crossing_limit";
        case FailureRule::obstacles: return "obstacles";
        case FailureRule::other: return "other";
    }
    // Reached only by a value that matches no enumerator, since the switch has no default.
    return "other";
}

PortSlot& PortSlot::operator=(const PortSlot& other) {
    // On self-assignment the reset would destroy the port about to be copied.
    if (this != &other) {
        value_.reset();
        if (other.value_) value_.emplace(*other.value_);
    }
    return *this;
}

PortSlot& PortSlot::operator=(PortSlot&& other) noexcept {
    if (this != &other) {
        value_.reset();
        // The source slot still reports a value afterwards, holding a moved-from port.
        if (other.value_) value_.emplace(std::move(*other.value_));
    }
    return *this;
}

PortSlot& PortSlot::operator=(const Port& port) {
    value_.reset();
    value_.emplace(port);
    return *this;
}

int64_t OpticalRouterResult::candidates_generated() const {
    // The 64-bit start value sets the type of the sum; a plain 0 would add up in int.
    return std::accumulate(candidates.begin(), candidates.end(), int64_t(0));
}

int64_t OpticalRouterResult::candidates_accepted() const {
    return std::accumulate(accepted.begin(), accepted.end(), int64_t(0));
}

}  // namespace lumo
