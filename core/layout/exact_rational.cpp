/*
 * Does the exact arithmetic that turns file units and doubles into reduced fractions and scaled
 * 64-bit coordinates. Products and quotients are formed in arbitrary precision, so nothing
 * overflows midway, and the range is checked once at the end, on the rounded result.
 */
#include "layout/exact_rational.h"

#include <cmath>
#include <limits>

namespace lumo::layout {

namespace {

const BigInt INT64_LOW = BigInt(std::numeric_limits<int64_t>::min());
const BigInt INT64_HIGH = BigInt(std::numeric_limits<int64_t>::max());

}  // namespace

bool make_rational(const BigInt& numerator, const BigInt& denominator, ExactRational& result, ErrorHandler& error,
                   const std::string& what) {
    if (denominator == 0) {
        error.set_error_at_byte(what, 0, "zero denominator");
        return false;
    }
    // Works on copies. The sign moves to the numerator and the gcd is then divided out: 6 / -4
    // becomes -6 / 4, then -3 / 2.
    BigInt n = numerator, d = denominator;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    if (n == 0) {
        result = ExactRational{};
        return true;
    }
    const BigInt g = boost::multiprecision::gcd(boost::multiprecision::abs(n), d);
    result.numerator = n / g;
    result.denominator = d / g;
    return true;
}

BigInt big_int_divide_rounded(const BigInt& q, const BigInt& d) {
    BigInt t, r;
    boost::multiprecision::divide_qr(q, d, t, r);
    // The quotient is truncated first: 7 / 2 gives t = 3 and r = 1, and 2 * 1 >= 2 lifts it to 4.
    if (2 * r >= d) ++t;
    return t;
}

BigInt big_int_divide_round_away(const BigInt& n, const BigInt& d) {
    // The sign is set aside because the helper needs non-negative input: -7 / 2 is rounded as 7 /
    // 2 to 4, then negated to -4.
    const bool negative = (n < 0) != (d < 0) && n != 0;
    const BigInt t = big_int_divide_rounded(boost::multiprecision::abs(n), boost::multiprecision::abs(d));
    return negative ? BigInt(-t) : t;
}

bool big_int_to_int64(const BigInt& value, int64_t& result) {
    if (value < INT64_LOW || value > INT64_HIGH) return false;
    result = value.convert_to<int64_t>();
    return true;
}

bool scale_to_int64(int64_t value, const ExactRational& scale, int64_t& result, ErrorHandler& error,
                    const std::string& what) {
    if (scale.denominator == 0) {
        error.set_error_at_byte(what, 0, "zero denominator");
        return false;
    }
    const BigInt product = BigInt(value) * scale.numerator;
    const BigInt rounded = big_int_divide_round_away(product, scale.denominator);
    int64_t scaled;
    if (!big_int_to_int64(rounded, scaled)) {
        error.set_error_at_byte(what, 0, "scaled value is outside the output range");
        return false;
    }
    result = scaled;
    return true;
}

ExactRational double_to_rational(double value) {
    ExactRational result;
    // Infinities and NaN have no fraction and come back as 0/1, like zero.
    if (value == 0 || !std::isfinite(value)) return result;
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent);  // value = fraction * 2^exponent, 0.5 <= |fraction| < 1
    // A double has at most 53 significant bits, so this product is whole and the cast loses
    // nothing. 0.75 gives 0.75 * 2^53 over 2^53, which the gcd reduces to 3/4.
    const int64_t mantissa = int64_t(std::ldexp(fraction, 53));
    const int shift = exponent - 53;
    BigInt n(mantissa), d(1);
    if (shift >= 0)
        n <<= shift;
    else
        d <<= -shift;
    const BigInt g = boost::multiprecision::gcd(boost::multiprecision::abs(n), d);
    result.numerator = n / g;
    result.denominator = d / g;
    return result;
}

double rational_to_double(const ExactRational& value) {
    return value.numerator.convert_to<double>() / value.denominator.convert_to<double>();
}

}  // namespace lumo::layout
