/*
 * Carries NaN and the infinities through JSON as texts, in both directions. Readers try the three
 * texts first and leave everything else to the library's conversion, while encode_non_finite
 * rewrites a finished tree in place. Both directions share the same three constants, so what is
 * written here is read back as the same kind of number.
 */
#include "base/json_numbers.h"

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace lumo {

namespace {

constexpr const char* NAN_TEXT = "NaN";
constexpr const char* INFINITY_TEXT = "Infinity";
constexpr const char* NEGATIVE_INFINITY_TEXT = "-Infinity";

// The value of a text standing for a number; false for any other text.
bool non_finite_value(const std::string& text, double& value) {
    if (text == NAN_TEXT)
        value = std::numeric_limits<double>::quiet_NaN();
    else if (text == INFINITY_TEXT)
        value = std::numeric_limits<double>::infinity();
    else if (text == NEGATIVE_INFINITY_TEXT)
        value = -std::numeric_limits<double>::infinity();
    else
        return false;
    return true;
}

// The text of a number that is not finite.
const char* non_finite_text(double number) {
    if (std::isnan(number)) return NAN_TEXT;
    return number > 0 ? INFINITY_TEXT : NEGATIVE_INFINITY_TEXT;
}

}  // namespace

double json_double(const nlohmann::json& value) {
    double result;
    // The match is exact: "nan" or "+Infinity" falls through to get, which throws for a string.
    if (value.is_string() && non_finite_value(value.get_ref<const std::string&>(), result)) return result;
    return value.get<double>();
}

std::vector<double> json_doubles(const nlohmann::json& value) {
    // Called for its exception. The loop below would not raise one by itself, since a lone number
    // iterates as one element and an object as its member values.
    if (!value.is_array()) return value.get<std::vector<double>>();
    std::vector<double> result;
    result.reserve(value.size());
    for (const nlohmann::json& item : value) result.push_back(json_double(item));
    return result;
}

bool json_is_double(const nlohmann::json& value) {
    double unused;
    return value.is_number() || (value.is_string() && non_finite_value(value.get_ref<const std::string&>(), unused));
}

void encode_non_finite(nlohmann::json& record) {
    using Kind = nlohmann::json::value_t;
    // A member is a container to walk later, a number to check, or left as it is.
    std::vector<nlohmann::json*> open;
    auto visit = [&open](nlohmann::json& member) {
        const Kind kind = member.type();
        if (kind == Kind::number_float) {
            const double number = *member.get_ptr<const double*>();
            if (!std::isfinite(number)) member = non_finite_text(number);
        } else if (kind == Kind::array || kind == Kind::object) {
            // The pointer stays valid until it is popped, because the walk replaces values but
            // never adds or removes members.
            open.push_back(&member);
        }
    };
    // Starting with the root also covers a record that is itself a bare number.
    visit(record);
    while (!open.empty()) {
        nlohmann::json& value = *open.back();
        open.pop_back();
        if (value.is_array()) {
            for (nlohmann::json& member : *value.get_ptr<nlohmann::json::array_t*>()) visit(member);
        } else {
            for (auto& member : *value.get_ptr<nlohmann::json::object_t*>()) visit(member.second);
        }
    }
}

}  // namespace lumo
