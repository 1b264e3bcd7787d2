/*
 * Converts points and 0/1 flags to and from JSON, and floating-point points to stream bytes, so
 * that record code shares one format.
 */
#include "storage/record_helpers.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"

namespace lumo {

void point_to_json(nlohmann::json& value, const IntPoint& point) {
    value.push_back(point.x);
    value.push_back(point.y);
}

void double_point_to_json(nlohmann::json& value, const DoublePoint& point) {
    value.push_back(point.x);
    value.push_back(point.y);
}

IntPoint point_from_json(const nlohmann::json& value) {
    return {value.at(0).get<int64_t>(), value.at(1).get<int64_t>()};
}

DoublePoint double_point_from_json(const nlohmann::json& value) {
    return {json_double(value.at(0)), json_double(value.at(1))};
}

// JSON true and 1.0 are refused because neither is stored as an integer. Unsigned is tested first,
// as is_number_integer also holds for unsigned values; 2 or -1 passes its type test and falls
// through to the throw.
bool bool_from_json(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        if (u <= 1) return u == 1;
    } else if (value.is_number_integer()) {
        const int64_t i = value.get<int64_t>();
        if (i == 0 || i == 1) return i == 1;
    }
    throw std::runtime_error("Expected integer 0 or 1.");
}

void write_double_point(std::string& out, const DoublePoint& point) {
    write_double(out, point.x);
    write_double(out, point.y);
}

}  // namespace lumo
