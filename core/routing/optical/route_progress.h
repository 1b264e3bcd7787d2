#pragma once

// The progress line of a batch of routes: nothing during the first second, then at most one line every
// 500 ms, refreshed in place with a carriage return, and a newline after the final report when a line was
// printed.

#include <cstdint>
#include <string>

#include "routing/optical/batch_router.h"

namespace lumo {

class RouteProgressPrinter {
public:
    // `created_ns`: the monotonic clock (nanoseconds) when routing begins.
    explicit RouteProgressPrinter(int64_t created_ns) : next_ns_(created_ns + 1000000000) {}

    // The text to write for a report at time `now_ns` ("\rRouting: round 1, 3/8 nets (5 remaining) |"), or
    // empty when nothing is printed.
    std::string line(const BatchRouterProgress& progress, int64_t now_ns);

private:
    int64_t interval_ms_ = 500;
    int64_t next_ns_;
    int32_t count_width_ = 1;
    int32_t spinner_ = 0;
    int32_t round_width_ = 1;
    bool printed_ = false;
};

}  // namespace lumo
