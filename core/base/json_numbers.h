#pragma once

// Numbers of JSON records that JSON has no number for. A record keeps NaN, +inf and -inf as the texts "NaN",
// "Infinity" and "-Infinity" where a number is expected; every reader of a number takes either form.

#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumo {

// A JSON number, or one of the three texts; any other value raises the library's type error.
double json_double(const nlohmann::json& value);
// An array of such numbers; a value that is no array raises the library's type error.
std::vector<double> json_doubles(const nlohmann::json& value);
// Whether a value is read by json_double.
bool json_is_double(const nlohmann::json& value);

// Replaces, in place, every floating-point number of a record that is not finite by its text (an iterative
// walk: any nesting depth).
void encode_non_finite(nlohmann::json& record);

}  // namespace lumo
