#pragma once

// Exact rationals of arbitrary-precision integers: the units, reals and scales of the layout formats.

#include <cstdint>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/error_handler.h"

namespace lumo::layout {

using BigInt = boost::multiprecision::cpp_int;

// Made by make_rational: lowest terms, positive denominator, zero as 0/1.
struct ExactRational {
    BigInt numerator{0};
    BigInt denominator{1};

    bool operator==(const ExactRational& other) const = default;
};

// numerator / denominator reduced; a zero denominator is "<what> at byte 0: zero denominator".
bool make_rational(const BigInt& numerator, const BigInt& denominator, ExactRational& result, ErrorHandler& error,
                   const std::string& what);

// q / d rounded to nearest, halves up (q >= 0, d > 0).
BigInt big_int_divide_rounded(const BigInt& q, const BigInt& d);

// n / d rounded to nearest, halves away from zero (d != 0).
BigInt big_int_divide_round_away(const BigInt& n, const BigInt& d);

// The value when it fits a signed 64-bit integer.
bool big_int_to_int64(const BigInt& value, int64_t& result);

// value * scale rounded to nearest, halves away from zero; written only on success.
bool scale_to_int64(int64_t value, const ExactRational& scale, int64_t& result, ErrorHandler& error,
                    const std::string& what);

// The exact value of a finite double (mantissa * 2^(exponent - 53), or 0).
ExactRational double_to_rational(double value);

// The double nearest to each of numerator and denominator, divided.
double rational_to_double(const ExactRational& value);

}  // namespace lumo::layout
