#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace lumo {

// Database units per user unit (micrometre).
constexpr int64_t DATABASE_UNIT = 100000;

template <class T, std::size_t N>
struct Vector;

template <class T>
struct Vector<T, 2> {
    T x{};
    T y{};

    constexpr Vector operator+(const Vector& o) const { return {T(x + o.x), T(y + o.y)}; }
    constexpr Vector operator-(const Vector& o) const { return {T(x - o.x), T(y - o.y)}; }
    constexpr Vector operator-() const { return {T(-x), T(-y)}; }
    constexpr Vector operator*(T s) const { return {T(x * s), T(y * s)}; }
    Vector& operator+=(const Vector& o) {
        x += o.x;
        y += o.y;
        return *this;
    }
    Vector& operator-=(const Vector& o) {
        x -= o.x;
        y -= o.y;
        return *this;
    }
    constexpr bool operator==(const Vector& o) const { return x == o.x && y == o.y; }
    constexpr bool operator!=(const Vector& o) const { return !(*this == o); }
    // Lexicographic order (x first), for sorting and maps.
    constexpr bool operator<(const Vector& o) const { return x < o.x || (x == o.x && y < o.y); }
};

template <class T>
struct Vector<T, 3> {
    T x{};
    T y{};
    T z{};

    constexpr Vector operator+(const Vector& o) const { return {T(x + o.x), T(y + o.y), T(z + o.z)}; }
    constexpr Vector operator-(const Vector& o) const { return {T(x - o.x), T(y - o.y), T(z - o.z)}; }
    constexpr bool operator==(const Vector& o) const { return x == o.x && y == o.y && z == o.z; }
    constexpr bool operator!=(const Vector& o) const { return !(*this == o); }
};

template <class T, std::size_t N>
struct Box;

template <class T>
struct Box<T, 2> {
    Vector<T, 2> min{};
    Vector<T, 2> max{};

    // An accumulating box: the first point added sets both corners.
    static constexpr Box empty() {
        return {{std::numeric_limits<T>::max(), std::numeric_limits<T>::max()},
                {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::lowest()}};
    }
    constexpr bool is_empty() const { return min.x > max.x || min.y > max.y; }
    void add(const Vector<T, 2>& p) {
        if (p.x < min.x) min.x = p.x;
        if (p.y < min.y) min.y = p.y;
        if (p.x > max.x) max.x = p.x;
        if (p.y > max.y) max.y = p.y;
    }
    void merge(const Box& b) {
        if (b.is_empty()) return;
        add(b.min);
        add(b.max);
    }
    constexpr bool operator==(const Box& o) const { return min == o.min && max == o.max; }
    constexpr bool operator!=(const Box& o) const { return !(*this == o); }
};

template <class T>
struct Box<T, 3> {
    Vector<T, 3> min{};
    Vector<T, 3> max{};

    // An accumulating box: the first box merged sets both corners.
    static constexpr Box empty() {
        constexpr T high = std::numeric_limits<T>::max();
        constexpr T low = std::numeric_limits<T>::lowest();
        return {{high, high, high}, {low, low, low}};
    }
    constexpr bool is_empty() const { return min.x > max.x || min.y > max.y || min.z > max.z; }
    // Smallest minima and largest maxima, axis by axis (an empty box changes nothing).
    void merge(const Box& b) {
        if (b.min.x < min.x) min.x = b.min.x;
        if (b.min.y < min.y) min.y = b.min.y;
        if (b.min.z < min.z) min.z = b.min.z;
        if (b.max.x > max.x) max.x = b.max.x;
        if (b.max.y > max.y) max.y = b.max.y;
        if (b.max.z > max.z) max.z = b.max.z;
    }
    constexpr bool operator==(const Box& o) const { return min == o.min && max == o.max; }
    constexpr bool operator!=(const Box& o) const { return !(*this == o); }
};

using IntPoint = Vector<int64_t, 2>;
using DoublePoint = Vector<double, 2>;
using IntPoint3 = Vector<int64_t, 3>;
using IntBox3 = Box<int64_t, 3>;
using IntBox = Box<int64_t, 2>;
using DoubleBox = Box<double, 2>;
using IntRing = std::vector<IntPoint>;

// The one pair of unit conversions. User value (micrometres) to database units: the exact product
// value * 100000 rounded half away from zero. The value must be finite with |value * 100000| < 2^63.
int64_t to_database(double value);
// to_database for the common case: false (out unset) when the product with the unit is not below 2^52 or
// lies exactly half-way between two units. Otherwise the product's rounding error does not matter and it
// rounds like the exact value (half away from zero, without a library call); NaN gives false.
inline bool quick_to_database(double value, int64_t& out) {
    const double p = value * double(DATABASE_UNIT);
    if (!(p < 4503599627370496.0 && p > -4503599627370496.0)) return false;
    const double whole = double(static_cast<int64_t>(p));
    const double rest = p - whole;  // exact
    if (rest == 0.5 || rest == -0.5) return false;
    out = static_cast<int64_t>(rest > 0.5 ? whole + 1 : (rest < -0.5 ? whole - 1 : whole));
    return true;
}
// Database units to the nearest double in user units (ties to even), for every 64-bit value.
double from_database(int64_t value);
inline IntPoint to_database(const DoublePoint& point) { return {to_database(point.x), to_database(point.y)}; }
inline DoublePoint from_database(const IntPoint& point) { return {from_database(point.x), from_database(point.y)}; }
inline DoubleBox from_database(const IntBox& box) { return {from_database(box.min), from_database(box.max)}; }
// Whether to_database accepts the value.
inline bool database_representable(double value) {
    return std::isfinite(value) && std::fabs(value * double(DATABASE_UNIT)) < 9.2e18;
}

// Floor division for a positive divisor.
constexpr int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}

// The multiple of grid nearest to value; halfway goes to the larger multiple.
constexpr int64_t snap_coordinate(int64_t value, int64_t grid) {
    if (grid <= 1) return value;
    const int64_t half = grid / 2;
    if (value > std::numeric_limits<int64_t>::min() / 2 && value < std::numeric_limits<int64_t>::max() / 2 &&
        grid < std::numeric_limits<int64_t>::max() / 2) {
        const int64_t shifted = value + half;
        int64_t q = shifted / grid;
        if (shifted % grid != 0 && shifted < 0) q--;
        return q * grid;
    }
    // value + half may overflow near the top of the range; compute in 128 bits there.
    const __int128 shifted = static_cast<__int128>(value) + half;
    __int128 q = shifted / grid;
    if (shifted % grid != 0 && shifted < 0) q--;
    const __int128 result = q * grid;
    if (result > std::numeric_limits<int64_t>::max()) return result - grid;
    return static_cast<int64_t>(result);
}

inline IntPoint snap_point(const IntPoint& p, int64_t grid) {
    return {snap_coordinate(p.x, grid), snap_coordinate(p.y, grid)};
}

// snap_coordinate with the grid's reciprocal instead of a division, for a value and grid of magnitude
// below 2^52 (not checked): the floor of the estimated quotient is within one of the true one, which one
// correction either way settles.
inline int64_t snap_coordinate_by_inverse(int64_t value, int64_t grid, double inverse) {
    const int64_t shifted = value + grid / 2;
    const double estimate = double(shifted) * inverse;
    int64_t q = int64_t(estimate);
    q -= int64_t(double(q) > estimate);
    const int64_t r = shifted - q * grid;
    q += int64_t(r >= grid) - int64_t(r < 0);
    return q * grid;
}

void snap_points(std::vector<IntPoint>& points, int64_t grid);
void snap_points(std::vector<IntPoint3>& points, int64_t grid);

// Drops consecutive duplicates and a closing point equal to the first; returns the count removed.
std::size_t remove_repeated_vertices(std::vector<IntPoint>& ring);
// The same for a ring whose points before index `first_repeat` differ each from the next: those are not
// looked at (an index at or past the last point drops only a closing repeat).
std::size_t remove_repeated_vertices(std::vector<IntPoint>& ring, std::size_t first_repeat);
// The same, also finding the bounds of the points kept (empty for an empty ring).
std::size_t remove_repeated_vertices(std::vector<IntPoint>& ring, IntBox& box);

inline bool boxes_equal(const IntBox& a, const IntBox& b) { return a.min == b.min && a.max == b.max; }

}  // namespace lumo
