/*
 * Does the exact arithmetic behind the expansion of repetitions. The header's expand_repetition
 * first checks the copy count, then gets each lattice displacement from lattice_offset and adds it
 * to the base through displaced. Sums are formed in 128 bits or in BigInt and narrowed only once
 * they are known to fit; a failure sets an error and returns false.
 */
#include "layout/repetition.h"

#include <limits>

namespace lumo::layout {

namespace {

using Int128 = __int128;

constexpr Int128 INT64_LOW = std::numeric_limits<int64_t>::min();
constexpr Int128 INT64_HIGH = std::numeric_limits<int64_t>::max();

// The result is written only on success, so a caller's value survives a failed sum.
bool checked_sum(ErrorHandler& error, int64_t a, int64_t b, const char* label, int64_t& result) {
    const Int128 sum = Int128(a) + Int128(b);
    if (sum < INT64_LOW || sum > INT64_HIGH) {
        error.set_error(std::string(label) + " exceeds the supported coordinate range");
        return false;
    }
    result = int64_t(sum);
    return true;
}

}  // namespace

bool to_int64_checked(ErrorHandler& error, const BigInt& value, const char* label, int64_t& result) {
    if (big_int_to_int64(value, result)) return true;
    error.set_error(std::string(label) + " exceeds the supported coordinate range");
    return false;
}

// A zero divisor, a fractional displacement and one out of range all end in the same error at the
// bottom.
bool lattice_offset(ErrorHandler& error, const LayoutRepetition& repetition, uint32_t i, uint32_t j,
                    IntPoint& offset) {
    const uint32_t da = repetition.divisor_a, db = repetition.divisor_b;
    if (da == 1 && db == 1) {
        // |i * step| < 2^95: the sums stay far inside 128 bits.
        const Int128 x = Int128(i) * repetition.step_a.x + Int128(j) * repetition.step_b.x;
        const Int128 y = Int128(i) * repetition.step_a.y + Int128(j) * repetition.step_b.y;
        if (x >= INT64_LOW && x <= INT64_HIGH && y >= INT64_LOW && y <= INT64_HIGH) {
            offset = {int64_t(x), int64_t(y)};
            return true;
        }
    } else if (da != 0 && db != 0) {
        // Both terms are brought over the common divisor before dividing, so fractions may cancel:
        // steps of 1 with both divisors 2 at i = j = 1 give (2 + 2) / 4 = 1, while i = 1, j = 0
        // gives 2 / 4 and is refused.
        const BigInt d = BigInt(da) * db;
        const BigInt nx = BigInt(i) * repetition.step_a.x * db + BigInt(j) * repetition.step_b.x * da;
        const BigInt ny = BigInt(i) * repetition.step_a.y * db + BigInt(j) * repetition.step_b.y * da;
        BigInt qx, rx, qy, ry;
        boost::multiprecision::divide_qr(nx, d, qx, rx);
        boost::multiprecision::divide_qr(ny, d, qy, ry);
        int64_t x, y;
        if (rx == 0 && ry == 0 && big_int_to_int64(qx, x) && big_int_to_int64(qy, y)) {
            offset = {x, y};
            return true;
        }
    }
    error.set_error("layout repetition offset exceeds the supported coordinate range");
    return false;
}

bool translate_points(ErrorHandler& error, const std::vector<IntPoint>& points, const IntPoint& offset,
                      std::vector<IntPoint>& result) {
    // On failure the result keeps its full size but only the points before the failing one are
    // complete.
    result.resize(points.size());
    for (std::size_t k = 0; k < points.size(); k++)
        if (!checked_sum(error, points[k].x, offset.x, "layout translated x coordinate", result[k].x) ||
            !checked_sum(error, points[k].y, offset.y, "layout translated y coordinate", result[k].y))
            return false;
    return true;
}

bool check_expanded_points(ErrorHandler& error, uint64_t points, const LayoutRepetition& repetition) {
    // Dividing the bound avoids an overflowing product: 5 points allow 16777216 / 5 = 3355443
    // copies. Zero points are refused, which also keeps the division valid.
    if (points > 0 && repetition.copy_count() <= MAX_LAYOUT_EXPANSION / points) return true;
    error.set_error("layout expanded point count exceeds the configured bound");
    return false;
}

namespace repetition_detail {

bool check_copy_count(ErrorHandler& error, const LayoutRepetition& repetition) {
    if (repetition.copy_count() <= MAX_LAYOUT_EXPANSION) return true;
    error.set_error("layout repetition count exceeds the configured bound");
    return false;
}

bool displaced(ErrorHandler& error, const IntPoint& base, const IntPoint& offset, IntPoint& result) {
    // When only y is out of range, x has already been written, so the result is usable only on
    // true.
    return checked_sum(error, base.x, offset.x, "layout repeated x coordinate", result.x) &&
           checked_sum(error, base.y, offset.y, "layout repeated y coordinate", result.y);
}

}  // namespace repetition_detail

}  // namespace lumo::layout
