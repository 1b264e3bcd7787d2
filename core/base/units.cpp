#include "base/units.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/checked_units.h"

namespace lumo {

bool refuse_not_finite(const char* name, ErrorHandler& error) {
    return error.refuse(ErrorKind::value, "'" + std::string(name) + "' must be finite.");
}

bool refuse_out_of_range(const char* name, ErrorHandler& error) {
    return error.refuse(ErrorKind::value, "'" + std::string(name) + "' is out of range.");
}

bool checked_points_to_database(const std::vector<DoublePoint>& points, const char* name, std::vector<IntPoint>& out,
                                ErrorHandler& error) {
    out.resize(points.size());
    for (std::size_t i = 0; i < points.size(); i++)
        if (!checked_point_to_database(points[i], name, out[i], error)) {
            out.clear();
            return false;
        }
    return true;
}

int64_t to_database(double value) {
    constexpr double unit = double(DATABASE_UNIT);
    if (int64_t quick; quick_to_database(value, quick)) return quick;
    // value * unit = p + e exactly.
    const double p = value * unit;
    const double e = std::fma(value, unit, -p);
    if (std::fabs(p) >= 4503599627370496.0) {
        // p is a whole number (2^52 and beyond); the fraction is in e.
        const double whole = std::floor(e);
        const double fraction = e - whole;
        const int64_t step = fraction > 0.5 ? 1 : (fraction < 0.5 ? 0 : (p > 0 ? 1 : 0));
        return static_cast<int64_t>(p) + static_cast<int64_t>(whole) + step;
    }
    const double r = std::round(p);
    const double delta = p - r;  // exact: |delta| <= 0.5
    double result = r;
    if (delta == 0.5) {
        // The exact value is r + 0.5 + e.
        if (e > 0 || (e == 0 && r >= 0)) result = r + 1;
    } else if (delta == -0.5) {
        // The exact value is r - 0.5 + e.
        if (e < 0 || (e == 0 && r <= 0)) result = r - 1;
    }
    return static_cast<int64_t>(result);
}

namespace {

// (d * 100000 - value) * 2^16, exact, for |d| >= 2^36 (so that d's last bit is at least 2^-16).
__int128 scaled_error(double d, int64_t value) {
    int exponent = 0;
    const double fraction = std::frexp(d, &exponent);
    const auto mantissa = static_cast<int64_t>(std::ldexp(fraction, 53));
    return (static_cast<__int128>(mantissa) * DATABASE_UNIT << (exponent - 53 + 16)) -
           (static_cast<__int128>(value) << 16);
}

__int128 magnitude(__int128 v) { return v < 0 ? -v : v; }

}  // namespace

double from_database(int64_t value) {
    const double q = double(value) / double(DATABASE_UNIT);
    // Below 2^53 both operands are exact and the division rounds once.
    constexpr int64_t exact = int64_t(1) << 53;
    if (value > -exact && value < exact) return q;
    double best = q;
    __int128 best_error = magnitude(scaled_error(q, value));
    for (const double candidate : {std::nextafter(q, -HUGE_VAL), std::nextafter(q, HUGE_VAL)}) {
        const __int128 error = magnitude(scaled_error(candidate, value));
        int exponent = 0;
        const bool even = (static_cast<int64_t>(std::ldexp(std::frexp(candidate, &exponent), 53)) & 1) == 0;
        if (error < best_error || (error == best_error && even)) {
            best = candidate;
            best_error = error;
        }
    }
    return best;
}

void snap_points(std::vector<IntPoint>& points, int64_t grid) {
    if (grid <= 1) return;
    constexpr int64_t range = int64_t(1) << 52;
    const double inverse = 1.0 / double(grid);
    auto snap = [&](int64_t value) {
        return value > -range && value < range && grid < range ? snap_coordinate_by_inverse(value, grid, inverse)
                                                               : snap_coordinate(value, grid);
    };
    for (auto& p : points) {
        p.x = snap(p.x);
        p.y = snap(p.y);
    }
}

void snap_points(std::vector<IntPoint3>& points, int64_t grid) {
    if (grid <= 1) return;
    for (auto& p : points) {
        p.x = snap_coordinate(p.x, grid);
        p.y = snap_coordinate(p.y, grid);
        p.z = snap_coordinate(p.z, grid);
    }
}

namespace {

// One body for the overloads: with `Bounded`, `box` also gathers the points kept. The points up to
// `first_repeat` stay as they are (the bounded form starts at 0, so its box sees every point kept).
template <bool Bounded>
std::size_t drop_repeated_vertices(std::vector<IntPoint>& ring, IntBox& box, std::size_t first_repeat) {
    if constexpr (Bounded) box = IntBox::empty();
    if (ring.empty()) return 0;
    if constexpr (Bounded) box.add(ring[0]);
    std::size_t kept = std::min(first_repeat, ring.size() - 1) + 1;
    for (std::size_t i = kept; i < ring.size(); i++) {
        const IntPoint p = ring[i];
        if (p == ring[kept - 1]) continue;
        ring[kept++] = p;
        if constexpr (Bounded) box.add(p);
    }
    std::size_t removed = ring.size() - kept;
    ring.resize(kept);
    // A closing point equal to the first leaves the box as it is.
    if (ring.size() >= 2 && ring.back() == ring.front()) {
        ring.pop_back();
        removed++;
    }
    return removed;
}

}  // namespace

std::size_t remove_repeated_vertices(std::vector<IntPoint>& ring) { return remove_repeated_vertices(ring, 0); }

std::size_t remove_repeated_vertices(std::vector<IntPoint>& ring, std::size_t first_repeat) {
    IntBox unused{};
    return drop_repeated_vertices<false>(ring, unused, first_repeat);
}

std::size_t remove_repeated_vertices(std::vector<IntPoint>& ring, IntBox& box) {
    return drop_repeated_vertices<true>(ring, box, 0);
}

}  // namespace lumo
