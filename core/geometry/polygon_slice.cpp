// Cross-sections of polygons along axis-parallel lines.

#include <algorithm>
#include <cmath>
#include <sstream>

#include "geometry/exact.h"
#include "base/number_format.h"
#include "geometry/polygon.h"

namespace lumo {

namespace {

// Points are converted from database units, so the message shows the ring in user units. Callers
// carry on after the report and still return the intervals they could pair.
void report_inconsistency(const Ring& ring, ErrorHandler& error) {
    std::vector<DoublePoint> points;
    points.reserve(ring.size());
    for (const auto& p : ring) points.push_back({from_database(p.x), from_database(p.y)});
    std::ostringstream text;
    text << "Inconsistency detected in cross-section results for polygonal ring ";
    print_points(text, points);
    error.set_error(text.str());
}

}  // namespace

// Crossings go into two lists by direction, up where the boundary passes from negative to positive
// offset and down for the reverse; the sorted lists are then paired into intervals. The pairing
// relies on orientation: counter-clockwise for an outer ring, clockwise for a hole.
std::vector<Interval> ring_cross_section(const Ring& ring, Axis cut, int64_t position, bool is_hole,
                                         ErrorHandler& error) {
    const int axis = static_cast<int>(cut);
    std::vector<Interval> result;
    const std::size_t n = ring.size();
    if (n < 3) return result;
    const int along = 1 - axis;
    auto coordinate = [](const IntPoint& p, int a) { return a == 0 ? p.x : p.y; };
    // Offsets across the line may exceed 64 bits for extreme coordinates.
    auto u = [&](const IntPoint& p) { return Int128(coordinate(p, axis)) - position; };
    auto w = [&](const IntPoint& p) { return coordinate(p, along); };

    std::vector<int64_t> up, down;
    for (std::size_t i = 0; i < n; i++) {
        const IntPoint& q = ring[(i + n - 1) % n];
        const IntPoint& p = ring[i];
        const Int128 uq = u(q), up_ = u(p);
        // Only edges with ends strictly on opposite sides count here; vertices on the line are
        // left to the second loop, so no crossing is counted twice.
        if ((uq < 0 && up_ > 0) || (uq > 0 && up_ < 0)) {
            // The offsets become weights between 0 and 1. With offsets -1 at q and 3 at p, and
            // positions 0 and 8 along the line, the crossing is 3/4 * 0 + 1/4 * 8 = 2.
            const double x = 1.0 / (double(up_) - double(uq));
            const double value = double(up_) * x * double(w(q)) - double(uq) * x * double(w(p));
            (uq < 0 ? up : down).push_back(round_to_int64(value));
        }
    }
    for (std::size_t i = 0; i < n; i++) {
        const IntPoint& p = ring[i];
        if (u(p) != 0) continue;
        const IntPoint& q = ring[(i + n - 1) % n];
        const IntPoint& s = ring[(i + 1) % n];
        const Int128 uq = u(q), us = u(s);
        // Along a cut line of axis 1 the picture is mirrored (x and y swap places), so the
        // comparisons along the line flip; this keeps edges lying on the line inside for both axes.
        const int64_t wp = w(p);
        auto ahead = [&](int64_t other) { return axis == 0 ? other >= wp : other <= wp; };
        auto behind = [&](int64_t other) { return axis == 0 ? other <= wp : other >= wp; };
        // A vertex whose neighbours are both on the same side only touches the line and adds
        // nothing. For a counter-clockwise square from 0 to 10 cut at x = 0, vertex (0, 0) gives
        // up 0 and (0, 10) gives down 10, so the edge yields [0, 10]. The same edge of a clockwise
        // ring yields nothing.
        if (uq < 0) {
            if (us > 0 || (us == 0 && ahead(w(s)))) up.push_back(wp);
        } else if (uq > 0) {
            if (us < 0 || (us == 0 && behind(w(s)))) down.push_back(wp);
        } else {
            if (us > 0 && ahead(w(q)))
                up.push_back(wp);
            else if (us < 0 && behind(w(q)))
                down.push_back(wp);
        }
    }

    bool reported = false;
    if (up.size() != down.size()) {
        report_inconsistency(ring, error);
        reported = true;
    }
    // On a counter-clockwise ring cut at fixed x, up crossings open an interval; at fixed y, down
    // crossings do. A hole runs the other way round, which flips the choice.
    const bool starts_up = (axis == 0) != is_hole;
    std::vector<int64_t>& starts = starts_up ? up : down;
    std::vector<int64_t>& ends = starts_up ? down : up;
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    std::size_t si = 0, ei = 0;
    while (si < starts.size() && ei < ends.size()) {
        const int64_t s = starts[si], e = ends[ei];
        // An end before the current start has no partner, so it is dropped and the start waits for
        // the next end.
        if (e < s) {
            if (!reported) {
                report_inconsistency(ring, error);
                reported = true;
            }
            ei++;
            continue;
        }
        if (s < e) {
            // Touching intervals merge: [0, 3] followed by [3, 7] becomes [0, 7].
            if (!result.empty() && result.back().second >= s)
                result.back().second = e;
            else
                result.emplace_back(s, e);
        }
        si++;
        ei++;
    }
    return result;
}

std::vector<Interval> Polygon::slice(Axis cut, int64_t position, const GeometryContext& context, ErrorHandler& error) {
    const int axis = static_cast<int>(cut);
    std::vector<Interval> result;
    if (!normalize(context)) return result;
    const IntBox box = bounds(context, error);
    const int64_t low = axis == 0 ? box.min.x : box.min.y;
    const int64_t high = axis == 0 ? box.max.x : box.max.y;
    // A line exactly on the border of the box is still cut.
    if (position < low || position > high) return result;
    result = ring_cross_section(vertices, cut, position, false, error);
    if (result.empty()) return result;
    for (const auto& hole : holes) {
        for (const auto& [hl, hh] : ring_cross_section(hole, cut, position, true, error)) {
            for (std::size_t i = 0; i < result.size(); i++) {
                auto [lo, hi] = result[i];
                if (!(lo <= hl && hh <= hi)) continue;
                if (hl == lo && hh == hi) {
                    result.erase(result.begin() + static_cast<std::ptrdiff_t>(i));
                } else if (hl == lo) {
                    result[i] = {hh, hi};
                } else {
                    // Taking [3, 4] out of [0, 10] leaves [0, 3] here and appends [4, 10], so the
                    // result is not necessarily in ascending order.
                    result[i] = {lo, hl};
                    if (hh != hi) result.emplace_back(hh, hi);
                }
                break;
            }
        }
    }
    return result;
}

}  // namespace lumo
