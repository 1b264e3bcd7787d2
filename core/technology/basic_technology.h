#pragma once

// The keywords of the example technology: what each sets, its default and the checks of its value.

#include <array>
#include <cstddef>
#include <string_view>

#include "base/error_handler.h"
#include "technology/technology.h"

namespace lumo {

// The default of a medium keyword: the library material and variant of the optical medium (none: the package's
// default medium), and for the electrical medium one of the given permittivity, a perfect conductor or, when
// neither is given, the package's default medium.
struct BasicMediumDefault {
    const char* material = nullptr;
    const char* variant = nullptr;
    double permittivity = 0.0;
    bool conductor = false;
};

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
    BasicMediumDefault medium_default{};
};

constexpr std::size_t BASIC_TECHNOLOGY_KEYWORDS = 35;

// Media first (core, clad, trench, metal, top, substrate), then the lengths, layers, widths, dilation,
// angle, fill flag, deviations and the cache flag last.
const std::array<BasicTechnologyKeyword, BASIC_TECHNOLOGY_KEYWORDS>& basic_technology_keywords();

// The position of a keyword in the table; BASIC_TECHNOLOGY_KEYWORDS for other names.
std::size_t basic_technology_keyword_index(std::string_view name);

// A random variable of the example technology: its name and the positions of the keywords of its value and of
// its standard deviation.
struct BasicTechnologyVariable {
    const char* name;
    std::size_t value;
    std::size_t deviation;
};

constexpr std::size_t BASIC_TECHNOLOGY_VARIABLES = 6;

// The thicknesses of core, slab, cladding and buried oxide, the mask dilation and the side-wall angle.
const std::array<BasicTechnologyVariable, BASIC_TECHNOLOGY_VARIABLES>& basic_technology_variables();

// Checks the value of a number keyword and stores a length: lengths above zero (not below it for
// LengthOrZero) and at most Z_INF, so that the example's sums fit in database units ("'name' must be
// positive." or "'name' may not be negative."; NaN fails too), the dilation finite and representable
// ("'name' must be finite.", "'name' is out of range."), other numbers finite. Refusals are value errors;
// other kinds pass.
bool set_basic_technology_number(const BasicTechnologyKeyword& keyword, double value,
                                 BasicTechnologyParameters& parameters, ErrorHandler& error);

}  // namespace lumo
