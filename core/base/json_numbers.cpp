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

// A number that needs its text takes it; true when the value was such a number.
bool encode_number(nlohmann::json& value) {
    if (!value.is_number_float()) return false;
    const double number = value.get<double>();
    if (std::isnan(number))
        value = NAN_TEXT;
    else if (std::isinf(number))
        value = number > 0 ? INFINITY_TEXT : NEGATIVE_INFINITY_TEXT;
    return true;
}

}  // namespace

double json_double(const nlohmann::json& value) {
    double result;
    if (value.is_string() && non_finite_value(value.get_ref<const std::string&>(), result)) return result;
    return value.get<double>();
}

std::vector<double> json_doubles(const nlohmann::json& value) {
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
    std::vector<nlohmann::json*> open{&record};
    auto visit = [&open](nlohmann::json& member) {
        if (!encode_number(member) && member.is_structured()) open.push_back(&member);
    };
    while (!open.empty()) {
        nlohmann::json& value = *open.back();
        open.pop_back();
        if (value.is_array()) {
            for (nlohmann::json& member : value.get_ref<nlohmann::json::array_t&>()) visit(member);
        } else if (value.is_object()) {
            for (auto& member : value.get_ref<nlohmann::json::object_t&>()) visit(member.second);
        } else {
            encode_number(value);
        }
    }
}

}  // namespace lumo
