/*
 * Names path events for display, copies and moves the optional port of a slot, and totals the
 * candidate counts of a router result.
 */
#include "routing/router_results.h"

#include <numeric>

namespace lumo {

const char* path_event_part_name(PathEventKind kind) {
    switch (kind) {
        case PathEventKind::bend90: return "90° bend";
        case PathEventKind::bend45: return "45° bend";
        case PathEventKind::crossing: return "Crossing";
        case PathEventKind::s_bend: return "S bend";
        default: return "Route section";
    }
}

// The old port is destroyed and the new one constructed in place, so no Port is assigned. The
// self-check keeps the source from being destroyed before it is copied.
PortSlot& PortSlot::operator=(const PortSlot& other) {
    if (this != &other) {
        value_.reset();
        if (other.value_) value_.emplace(*other.value_);
    }
    return *this;
}

PortSlot& PortSlot::operator=(PortSlot&& other) noexcept {
    if (this != &other) {
        value_.reset();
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
    // The 64-bit start value makes the whole sum 64-bit, whatever the element type.
    return std::accumulate(candidates.begin(), candidates.end(), int64_t(0));
}

int64_t OpticalRouterResult::candidates_accepted() const {
    return std::accumulate(accepted.begin(), accepted.end(), int64_t(0));
}

}  // namespace lumo
