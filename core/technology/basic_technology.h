#pragma once

// The keywords of the example technology: what each sets, its default and the checks of its value.

#include <array>
#include <cstddef>

#include "base/error_handler.h"
#include "technology/technology.h"

namespace lumo {

// One keyword, in argument order: its kind, the member of the parameters it sets (none for the deviations
// of the random variables, the angle, the fill flag and the cache flag) and the default of numbers (user
// units; lengths are kept in database units).
struct BasicTechnologyKeyword {
    enum Kind { Medium, Length, LengthOrZero, Dilation, Float, Flag, LayerName } kind;
    const char* name;
    double number = 0.0;
    int64_t BasicTechnologyParameters::*length = nullptr;
    Layer BasicTechnologyParameters::*layer = nullptr;
    Media BasicTechnologyParameters::*media = nullptr;
};

constexpr std::size_t BASIC_TECHNOLOGY_KEYWORDS = 35;

// Media first (core, clad, trench, metal, top, substrate), then the lengths, layers, widths, dilation,
// angle, fill flag, deviations and the cache flag last.
const std::array<BasicTechnologyKeyword, BASIC_TECHNOLOGY_KEYWORDS>& basic_technology_keywords();

// Checks the value of a number keyword and stores a length: lengths above zero (not below it for
// LengthOrZero) and at most Z_INF, so that the example's sums fit in database units ("'name' must be
// positive." or "'name' may not be negative."; NaN fails too), the dilation finite and representable
// ("'name' must be finite.", "'name' is out of range."), other numbers finite. Refusals are value errors;
// other kinds pass.
bool set_basic_technology_number(const BasicTechnologyKeyword& keyword, double value,
                                 BasicTechnologyParameters& parameters, ErrorHandler& error);

}  // namespace lumo
