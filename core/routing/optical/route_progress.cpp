/*
 * Turns progress reports into a single console line that is rewritten in place, dropping reports
 * that come too early.
 */
#include "routing/optical/route_progress.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace lumo {

namespace {

int32_t digits(int64_t value) {
    int32_t count = 1;
    for (; value >= 10; value /= 10) count++;
    return count;
}

}  // namespace

std::string RouteProgressPrinter::line(const BatchRouterProgress& progress, int64_t now_ns) {
    // A final report gets past the time limit only if a line is already on screen and needs its
    // newline.
    if (now_ns < next_ns_ && !(progress.finished && printed_)) return {};
    const int32_t total = std::max(progress.total, 0);
    const int32_t done = std::min(std::max(progress.done, 0), total);
    const int32_t remaining = std::max(progress.remaining, 0);
    spinner_ = (spinner_ + 1) % 4;
    if (!progress.finished) next_ns_ = now_ns + interval_ms_ * 1000000;
    // The widths only grow, so that a new line does not come out shorter and leave old characters
    // behind after the carriage return.
    count_width_ = std::max(count_width_, digits(total));
    round_width_ = std::max(round_width_, digits(progress.round));
    printed_ = true;
    static constexpr char SPINNER[4] = {'-', '\\', '|', '/'};
    std::ostringstream out;
    out << "\rRouting: round " << std::setw(round_width_) << progress.round << ", " << std::setw(count_width_) << done
        << "/" << std::setw(count_width_) << total << " nets (" << std::setw(count_width_) << remaining
        << " remaining) ";
    if (progress.finished) out << " \n";
    else out << SPINNER[spinner_];
    return out.str();
}

}  // namespace lumo
