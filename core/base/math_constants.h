#pragma once

// Multiples of pi as doubles (each the correctly rounded value, so that 2 * PI == TWO_PI exactly).

#include <numbers>

namespace lumo {

inline constexpr double PI = std::numbers::pi;
inline constexpr double TWO_PI = 2 * std::numbers::pi;
inline constexpr double HALF_PI = std::numbers::pi / 2;

}  // namespace lumo
